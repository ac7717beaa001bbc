// Reading the text records form straight into host objects.
#pragma once

#include <string_view>

#include "py/ref.hpp"

namespace keldo::columnar {

// A new list of new dicts. Unrecognised headers give []; nothing in the text
// raises except a declared count too large for the text that declares it.
py::Ref decode_text_records(std::string_view text);

}  // namespace keldo::columnar
