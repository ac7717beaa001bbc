// One host value as one field token and one token back, outside any row.
// These follow their own rules: floats in the plain positional form, any
// object accepted, and a decoder that never refuses a token.
#pragma once

#include <string_view>

#include "py/ref.hpp"

namespace keldo::flat {

// None, booleans, integers that fit 64 bits, anything that converts to a
// double, str, then str() of anything else. Only an exception of the value's
// own str() escapes.
py::Ref encode_agent_field(PyObject* value);

// "T"/"F"/"N", "$0=", then by a one-byte type_char: "b", "f", "d" give their
// value or the token unchanged; any other type_char unquotes a quoted token.
py::Ref decode_agent_field(std::string_view token, std::string_view type_char);

}  // namespace keldo::flat
