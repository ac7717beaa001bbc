// Python-facing functions of the dict-level agent family.
#include "flat/algorithm_functions.hpp"
#include "flat/field_tokens.hpp"
#include "flat/json_bridge.hpp"
#include "flat/payload.hpp"
#include "flat/rows.hpp"
#include "py/binding.hpp"
#include "py/collector_pause.hpp"
#include "py/registry.hpp"

namespace keldo {

namespace flat {

// A str parameter whose body needs the object itself; converted and refused
// exactly like the str kind.
struct StrObject {
  using type = PyObject*;
  using default_type = std::nullptr_t;
};

// Runs the str conversion only for its checks and refusals. The converted text is discarded and
// the original object is passed on, so the body receives the very str.
inline void convert(StrObject, PyObject* v, PyObject*& out) {
  std::string_view text;
  convert(py::Str{}, v, text);
  out = v;
}

}  // namespace flat

namespace {

using py::Ref;

using MetaNames = std::optional<std::vector<std::string>>;

// None becomes an empty span. Otherwise the span points into the optional's vector, so it is valid
// only while that argument lives.
std::span<const std::string> names_of(const MetaNames& names) {
  return names ? std::span<const std::string>(*names) : std::span<const std::string>();
}

// Writes one record dict as one row into a fresh buffer with the given meta columns, and returns
// its text as a str with no line feed added.
Ref encode_agent_record(PyObject* rec, MetaNames meta_fields) {
  const flat::MetaColumns meta(names_of(meta_fields));
  agent::Buffer row;
  flat::RowWriter(row, meta).write(rec);
  return py::new_str(row.view());
}

// Reads one row back into a record dict. A reader error propagates without a row number, unlike
// whole-payload decoding, which prefixes one.
Ref decode_agent_record(std::string_view line, MetaNames meta_fields) {
  const flat::MetaColumns meta(names_of(meta_fields));
  flat::RowReader reader(meta);
  return reader.read(line);
}

// Copies the binding's arguments into PayloadOptions. meta_names spans meta_fields, a parameter
// that outlives the write.
Ref encode_agent_payload(PyObject* records, std::optional<std::string_view> thread_id,
                         std::optional<int64_t> context_window, MetaNames meta_fields, bool auto_context,
                         bool enforce_budget, std::optional<std::string_view> payload_id,
                         std::optional<std::string_view> parent_payload_id,
                         std::optional<std::string_view> agent_id, std::optional<std::string_view> session_id,
                         std::optional<std::string_view> schema_version, bool auto_payload_id) {
  flat::PayloadOptions options;
  options.thread_id = thread_id;
  // The window is taken as signed and passed through from_signed, so a negative value reaches the
  // writer instead of being refused by the binding.
  if (context_window) options.context_window = flat::ContextWindow::from_signed(*context_window);
  options.meta_names = names_of(meta_fields);
  options.auto_context = auto_context;
  options.enforce_budget = enforce_budget;
  options.payload_id = payload_id;
  options.parent_payload_id = parent_payload_id;
  options.agent_id = agent_id;
  options.session_id = session_id;
  options.schema_version = schema_version;
  options.auto_payload_id = auto_payload_id;
  return py::new_str(flat::write_agent_payload(records, options).text());
}

// The readers of whole payloads build a dict and its nested values per row.
Ref decode_agent_payload(std::string_view text) {
  // The pause is held for the whole decode and ends when this function returns.
  py::CollectorPause pause;
  // Only the records are returned; the parsed header is dropped.
  return std::move(flat::parse_agent_payload(text).records);
}

Ref decode_agent_stream(PyObject* lines) {
  py::CollectorPause pause;
  return flat::decode_agent_stream(lines);
}

// Thin wrappers that give the flat implementations the names the binding table below refers to.
Ref encode_agent_field(PyObject* value) { return flat::encode_agent_field(value); }

Ref decode_agent_field(std::string_view token, std::string_view type_char) {
  return flat::decode_agent_field(token, type_char);
}

// Here context_window is unsigned, unlike encode_agent_payload's signed one.
Ref from_json(PyObject* json_str, std::optional<std::string_view> thread_id,
              std::optional<uint64_t> context_window) {
  return py::new_str(flat::json_to_agent_payload(json_str, thread_id, context_window).text());
}

Ref to_json(std::string_view payload, bool pretty) { return flat::agent_payload_to_json(payload, pretty); }

Ref compare_sizes(PyObject* json_str) { return flat::compare_sizes(json_str); }

// Each *_fn pairs a function with its Python name, argument kinds and defaults. The argument kinds
// convert and refuse values before the body runs.
inline constexpr auto from_json_fn =
    py::fn<&from_json>("from_json", py::arg<flat::StrObject>("json_str"),
                       py::arg<py::Str>("thread_id", py::none_default),
                       py::arg<py::U64>("context_window", py::none_default))
        .describe(
            "Convert a JSON string of records to KELDO-AGENT payload.\n"
            "Records must be a JSON array of objects with \"type\", \"id\", \"thread_id\", \"step\" fields.");
inline constexpr auto to_json_fn =
    py::fn<&to_json>("to_json", py::arg<py::Str>("payload"), py::arg<py::Bool>("pretty", false))
        .describe("Convert a KELDO-AGENT payload to a JSON string.");
inline constexpr auto compare_sizes_fn =
    py::fn<&compare_sizes>("compare_sizes", py::arg<flat::StrObject>("json_str"))
        .describe("Compare sizes: returns (json_bytes, keldo_bytes, saving_pct)");
// py::Any lets any object reach encode_agent_field, which has its own fallbacks.
inline constexpr auto encode_agent_field_fn =
    py::fn<&encode_agent_field>("encode_agent_field", py::arg<py::Any>("value"))
        .describe("Encode a single KELDO-AGENT field value to its string representation.");
inline constexpr auto decode_agent_field_fn =
    py::fn<&decode_agent_field>("decode_agent_field", py::arg<py::Str>("token"),
                                py::arg<py::Str>("type_char"))
        .describe("Decode a single KELDO-AGENT field token.");
// The native record and payload functions take meta_fields as a str sequence or None.
inline constexpr auto encode_agent_record_fn =
    py::fn<&encode_agent_record>("encode_agent_record_native", py::arg<py::Dict>("rec"),
                                 py::arg<py::StrSeq>("meta_fields", py::none_default))
        .describe(
            "Take the optional meta field names as a plain list of names and write the record's row with "
            "them.");
inline constexpr auto decode_agent_record_fn =
    py::fn<&decode_agent_record>("decode_agent_record_native", py::arg<py::Str>("line"),
                                 py::arg<py::StrSeq>("meta_fields", py::none_default));
// The defaults are: auto_context true, enforce_budget and auto_payload_id false, and every id and
// the window None.
inline constexpr auto encode_agent_payload_fn = py::fn<&encode_agent_payload>(
    "encode_agent_payload_native", py::arg<py::List>("records"),
    py::arg<py::Str>("thread_id", py::none_default), py::arg<py::I64>("context_window", py::none_default),
    py::arg<py::StrSeq>("meta_fields", py::none_default), py::arg<py::Bool>("auto_context", true),
    py::arg<py::Bool>("enforce_budget", false), py::arg<py::Str>("payload_id", py::none_default),
    py::arg<py::Str>("parent_payload_id", py::none_default), py::arg<py::Str>("agent_id", py::none_default),
    py::arg<py::Str>("session_id", py::none_default), py::arg<py::Str>("schema_version", py::none_default),
    py::arg<py::Bool>("auto_payload_id", false));
inline constexpr auto decode_agent_payload_fn =
    py::fn<&decode_agent_payload>("decode_agent_payload_native", py::arg<py::Str>("text"));
inline constexpr auto decode_agent_stream_fn =
    py::fn<&decode_agent_stream>("decode_agent_stream_native", py::arg<py::List>("lines"));

}  // namespace

// Returns this file's function definitions first, followed by every entry from
// flat_algorithm_functions.
std::vector<PyMethodDef*> flat_functions() {
  std::vector<PyMethodDef*> all = {
      py::function_def<from_json_fn>(),
      py::function_def<to_json_fn>(),
      py::function_def<compare_sizes_fn>(),
      py::function_def<encode_agent_field_fn>(),
      py::function_def<decode_agent_field_fn>(),
      py::function_def<encode_agent_record_fn>(),
      py::function_def<decode_agent_record_fn>(),
      py::function_def<encode_agent_payload_fn>(),
      py::function_def<decode_agent_payload_fn>(),
      py::function_def<decode_agent_stream_fn>(),
  };
  for (PyMethodDef* d : flat_algorithm_functions()) all.push_back(d);
  return all;
}

}  // namespace keldo
