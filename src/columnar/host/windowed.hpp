// One binary records payload per window of consecutive records.
#pragma once

#include <cstdint>

#include "py/ref.hpp"

namespace keldo::columnar {

// A new list of bytes, one payload per window of `window_size` records (1
// when 0), each with its own columns, pool and strategies; one bare header
// for an empty list.
py::Ref encode_binary_windows(PyObject* list, uint64_t window_size, uint64_t pool_size_limit);

}  // namespace keldo::columnar
