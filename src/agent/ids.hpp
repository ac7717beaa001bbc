// Ids of the records and chunks the algorithms make, numbered from a counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace keldo::agent {

// The prefix, then the counter in decimal padded with zeros to `width`
// digits (more digits when it has more): numbered_id("chunk_", 7, 4) is
// "chunk_0007".
std::string numbered_id(std::string_view prefix, uint64_t counter, size_t width);

}  // namespace keldo::agent
