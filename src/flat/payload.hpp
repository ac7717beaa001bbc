// Agent payload text written from a list of record dicts and header values,
// and read back into record dicts, whole or line by line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/buffer.hpp"
#include "agent/model.hpp"
#include "agent/payload.hpp"
#include "py/ref.hpp"

namespace keldo::flat {

// A context window as its sign and magnitude: the payload writer takes a
// signed 64-bit window, the JSON bridge an unsigned one, and both are written
// and compared exactly as given.
using ContextWindow = agent::HeaderNumber;

struct PayloadOptions {
  std::optional<std::string_view> thread_id;
  std::optional<ContextWindow> context_window;
  std::span<const std::string> meta_names;
  bool auto_context = true;
  bool enforce_budget = false;
  std::optional<std::string_view> payload_id;
  std::optional<std::string_view> parent_payload_id;
  std::optional<std::string_view> agent_id;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> schema_version;
  bool auto_payload_id = false;
};

// The payload text, held at the end of a buffer whose front was kept free for
// the header lines.
struct PayloadText {
  agent::Buffer buffer;
  size_t start = 0;

  std::string_view text() const { return buffer.view().substr(start); }
};

// A fresh payload id: str(uuid_module.uuid4()), the module's attribute
// looked up at each call.
py::Ref new_uuid_text(PyObject* uuid_module);

// Writes the payload text of `records` (a list). Rows first, then the payload
// id, the context used, the budget check and the text. Throws the row
// writer's errors, the host's for uuid and the budget exception class, and
// ValueError "header value for '{key}' holds a line break" for a header value
// or meta name that would split its line.
PayloadText write_agent_payload(PyObject* records, const PayloadOptions& options);

struct ParsedPayload {
  py::Ref records;  // list of record dicts
  agent::PayloadHeader header;
};

// Reads a whole payload text; throws ValueError with the reader's texts.
ParsedPayload parse_agent_payload(std::string_view text);

// Reads the items of `lines` (a list of str) in order until the declared
// number of rows has been read or the items run out.
py::Ref decode_agent_stream(PyObject* lines);

}  // namespace keldo::flat
