// Reading the values of flat record dicts for the agent algorithms: plain
// dict lookups under keys made once per process, and the lenient readings
// the algorithms apply (a text or nothing, an integer or nothing).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "py/ref.hpp"

namespace keldo::flat {

struct AlgorithmKeys {
  PyObject* type;
  PyObject* id;
  PyObject* thread_id;
  PyObject* step;
  PyObject* priority;
  PyObject* name;
  PyObject* cot_type;
  PyObject* index;
  PyObject* text;
  PyObject* confidence;
  PyObject* key;
  PyObject* value;
  PyObject* ttl;
  PyObject* role;
  PyObject* status;
  // The meta keys copied into made records, in the order they are copied.
  std::array<PyObject*, 4> meta;
};

// Interned host strings, made on first use and kept for the process.
const AlgorithmKeys& algorithm_keys();

// dict[key] through the plain dict lookup: a new reference, empty when the
// key is absent. A lookup that raises (a key's __eq__) is passed on.
py::Ref lookup(PyObject* dict, PyObject* key);
// The same, with a raising lookup treated as an absent key.
py::Ref lookup_or_absent(PyObject* dict, PyObject* key);

// The UTF-8 text of a str (or str subclass) value; nothing for a missing
// value, any other object and a str without a UTF-8 form. Views the value's
// own buffer, so it lives as long as the value.
std::optional<std::string_view> text_value(PyObject* value);
inline std::string_view text_or_empty(PyObject* value) { return text_value(value).value_or(std::string_view()); }

// The host's integer conversion (int, bool, __index__) into signed 64 bits;
// nothing for a missing value, a value it refuses or one out of range. The
// conversion's error is cleared.
std::optional<int64_t> integer_value(PyObject* value);

// The host's float conversion (float, int, __float__, __index__); nothing
// when it fails, its error cleared.
std::optional<double> float_value(PyObject* value);

}  // namespace keldo::flat
