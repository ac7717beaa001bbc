// Large buffers kept from one call to the next. Fresh pages for every call
// cost more than the encoding done in them (the allocator hands big blocks
// back to the system on free). Every call runs under the interpreter lock,
// which serialises use of the kept buffers.
#pragma once

#include <string>
#include <vector>

#include "columnar/cells.hpp"

namespace keldo::columnar::scratch {

// An empty vector or string with at least this capacity.
std::vector<Cell> cells(size_t capacity);
std::string bytes(size_t capacity);

// Hands buffers back for later calls; too many or too large ones are freed.
void give(std::vector<Cell>&& v);
void give(std::string&& s);
void give(ColumnStore&& store);

}  // namespace keldo::columnar::scratch
