// The LLM form: "L|" and a header naming each column with a one-letter kind,
// then one line of comma-separated value tokens per record; or, for a list
// whose first item is not a dict, one value token per line.
#pragma once

#include <string>
#include <string_view>

#include "py/ref.hpp"

namespace keldo::columnar {

// True when a byte of the UTF-8 text forces quoting: LF, CR, '"', ',', ':',
// '[', ']', '{', '|' or '}'.
bool value_needs_quoting(std::string_view text);

// The LLM form of a host list, written over `out`. Fails with the host's
// exception of a failing str() or lookup, TypeError for a record that is not
// a dict, UnicodeEncodeError for a str without UTF-8, RecursionError for
// values nested too deep; `out` then holds no usable text.
void encode_llm_records(PyObject* items, std::string& out);
std::string encode_llm_records(PyObject* items);
// The same text as a str, made without a UTF-8 copy when the values are
// mostly beyond ASCII.
py::Ref encode_llm_str(PyObject* items);

}  // namespace keldo::columnar
