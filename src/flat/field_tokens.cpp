/*
 * Converts one host value into a single agent field token, and one token back into a host value,
 * outside any row. Encoding tries these in order: None, bool, a C long, a double, a str's UTF-8
 * text, then str() of the object; each failed conversion's error is cleared before the next
 * attempt. Decoding tries reserved tokens first, then the type character, then unquoting.
 */
#include "flat/field_tokens.hpp"

#include <string>

#include "agent/field_tokens.hpp"
#include "agent/host/py_forms.hpp"
#include "flat/rows.hpp"
#include "py/convert.hpp"
#include "py/host.hpp"
#include "text/decimal.hpp"
#include "text/float_text.hpp"
#include "text/reserved.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

}  // namespace

Ref encode_agent_field(PyObject* v) {
  if (v == Py_None) return py::new_str(text::kNullToken);
  if (const std::optional<bool> b = py::bool_value(v))
    return py::new_str(*b ? text::kTrueToken : text::kFalseToken);
  std::string out;
  // -1 is a legal result, so the error indicator decides. An integer too large for long fails here
  // and falls to the float step.
  const long i = PyLong_AsLong(v);
  if (i != -1 || !PyErr_Occurred()) {
    text::append_i64(out, i);
    return py::new_str(out);
  }
  PyErr_Clear();
  const double d = PyFloat_AsDouble(v);
  if (d != -1.0 || !PyErr_Occurred()) {
    text::append_float_plain(out, d);
    return py::new_str(out);
  }
  PyErr_Clear();
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    // A str that cannot be encoded as UTF-8 clears its error and falls to the str() path.
    if (const char* s = PyUnicode_AsUTF8AndSize(v, &n)) {
      agent::encode_string_field(out, {s, static_cast<size_t>(n)});
      return py::new_str(out);
    }
    PyErr_Clear();
  }
  Ref holder;
  std::string scratch;
  const std::string_view text = str_text(v, holder, scratch);
  // An empty text stays empty here: "$0=" stands only for an empty str.
  if (!text.empty()) agent::encode_string_field(out, text);
  return py::new_str(out);
}

Ref decode_agent_field(std::string_view token, std::string_view type_char) {
  if (const std::optional<agent::FieldView> v = agent::reserved_token_value(token))
    return agent::field_view_to_py(*v);
  // A type_char of any other length skips typed parsing.
  if (type_char.size() == 1) {
    switch (type_char[0]) {
      case 'b':
        // An unparseable typed token comes back as the unchanged str rather than raising.
        if (token == "0" || token == "false") return py::new_bool(false);
        if (token == "1" || token == "true") return py::new_bool(true);
        return py::new_str(token);
      case 'f':
        if (const std::optional<double> d = agent::parse_float_token(token)) return py::new_float(*d);
        return py::new_str(token);
      case 'd':
        if (const std::optional<int64_t> i = text::parse_i64(token)) return py::new_int(*i);
        return py::new_str(token);
      default:
        break;
    }
  }
  if (agent::is_quoted_token(token)) {
    std::string s;
    // The two surrounding quote bytes are stripped before unescaping the body.
    agent::append_unquoted(s, token.substr(1, token.size() - 2));
    return py::new_str(s);
  }
  return py::new_str(token);
}

}  // namespace keldo::flat
