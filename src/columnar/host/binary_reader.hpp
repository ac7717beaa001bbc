// Reading the binary records form straight into host objects.
#pragma once

#include <string_view>

#include "py/ref.hpp"

namespace keldo::columnar {

// The records and top-level values of a payload, as a new list. Every
// payload ends in a list or a ValueError (TypeError for an unhashable key).
py::Ref decode_binary_records(std::string_view payload);

}  // namespace keldo::columnar
