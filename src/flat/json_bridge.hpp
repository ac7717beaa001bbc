// Payload text to and from JSON through the host's json module, which is
// imported at every call so that callers can replace it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "flat/payload.hpp"
#include "py/ref.hpp"

namespace keldo::flat {

// json.loads(json_str) must give a list; it is written as a payload with no
// meta names, the context used computed when a window is given, and no budget
// check or ids.
PayloadText json_to_agent_payload(PyObject* json_str, std::optional<std::string_view> thread_id,
                                  std::optional<uint64_t> context_window);

// The records of a payload as json.dumps text (indent=2 when pretty).
py::Ref agent_payload_to_json(std::string_view payload, bool pretty);

// (json_bytes, keldo_bytes, saving_pct) for the payload written from json_str.
py::Ref compare_sizes(PyObject* json_str);

}  // namespace keldo::flat
