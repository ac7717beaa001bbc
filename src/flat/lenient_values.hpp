// Reading the values of flat record dicts for the agent algorithms: plain
// dict lookups under keys made once per process, and the lenient readings
// the algorithms apply (a text or nothing, an integer or nothing).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "py/host.hpp"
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

// The binding layer's lenient readings, under the names the algorithms use.
using py::integer_value;
using py::lookup;
using py::lookup_or_absent;
using py::text_value;

inline std::string_view text_or_empty(PyObject* value) { return text_value(value).value_or(std::string_view()); }

// The host's float conversion (float, int, __float__, __index__); nothing
// when it fails, its error cleared.
std::optional<double> float_value(PyObject* value);

}  // namespace keldo::flat
