// The lenient readings of flat record dict values that the agent algorithms
// apply: plain dict lookups under the shared host keys (agent/host/keys.hpp),
// and a text or nothing, an integer or nothing, a float or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/host/keys.hpp"
#include "py/host.hpp"
#include "py/ref.hpp"

namespace keldo::flat {

// The binding layer's lenient readings, under the names the algorithms use.
using agent::host_keys;
using agent::HostKeys;
using py::integer_value;
using py::lookup;
using py::lookup_or_absent;
using py::text_value;

inline std::string_view text_or_empty(PyObject* value) {
  return text_value(value).value_or(std::string_view());
}

// The host's float conversion (float, int, __float__, __index__); nothing
// when it fails, its error cleared.
std::optional<double> float_value(PyObject* value);

}  // namespace keldo::flat
