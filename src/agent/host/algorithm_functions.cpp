// Python-facing functions of the agent protocol's algorithms: chunking,
// validation, compression, memory operations, schema versions, parsing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chunk.hpp"
#include "agent/compress.hpp"
#include "agent/host/keys.hpp"
#include "agent/host/py_forms.hpp"
#include "agent/llm_parse.hpp"
#include "agent/memory.hpp"
#include "agent/schema_version.hpp"
#include "agent/validate.hpp"
#include "py/binding.hpp"
#include "py/registry.hpp"

namespace keldo {
namespace {

using agent::AgentPayload;
using agent::AgentRecord;
using py::Ref;

// None stands for an absent string, so each optional part of an issue becomes a key holding either
// a str or None.
Ref optional_str(const std::optional<std::string>& s) { return s ? py::new_str(*s) : py::none(); }

// Builds {"valid": ..., "error": ...}: with no issue, valid is True and error None; otherwise
// valid is False and error is a dict of message, row, field, expected, got and suggestion, each
// absent part as None. For an issue at row 3 with no field, error holds "row": 3 and "field":
// None.
Ref validation_result(const std::optional<agent::ValidationIssue>& issue) {
  Ref result = py::new_dict();
  py::dict_set(result.get(), "valid", py::new_bool(!issue).get());
  if (!issue) {
    py::dict_set(result.get(), "error", py::none().get());
    return result;
  }
  Ref error = py::new_dict();
  py::dict_set(error.get(), "message", py::new_str(issue->message).get());
  py::dict_set(error.get(), "row", (issue->row ? py::new_uint(*issue->row) : py::none()).get());
  py::dict_set(error.get(), "field", optional_str(issue->field).get());
  py::dict_set(error.get(), "expected", optional_str(issue->expected).get());
  py::dict_set(error.get(), "got", optional_str(issue->got).get());
  py::dict_set(error.get(), "suggestion", optional_str(issue->suggestion).get());
  py::dict_set(result.get(), "error", error.get());
  return result;
}

// Dicts of the records at `positions`, in the order the positions give: positions [2, 0] yield
// record 2's dict, then record 0's; a position listed twice yields two dicts.
Ref records_at(std::span<const AgentRecord> records, std::span<const size_t> positions) {
  Ref list = py::new_list(0);
  for (const size_t i : positions) py::list_append(list.get(), agent::record_to_dict(records[i]).get());
  return list;
}

// A value the dict holds under `key`, by its own entries, or null; a lookup
// that raises is passed on.
Ref own_entry(PyObject* dict, const char* key) {
  Ref name = py::new_str(key);
  return py::lookup(dict, name.get());
}

// Turns one chunk dict back into a payload: the chunk must be a dict whose own "header" entry is a
// dict and whose own "records" entry is a list; the first check that fails raises a ValueError
// naming it, before anything later is read.
AgentPayload payload_from_chunk_dict(PyObject* chunk) {
  if (!PyDict_Check(chunk)) throw py::ValueError("each chunk must be a dict");
  AgentPayload p;
  Ref header = own_entry(chunk, "header");
  if (!header) throw py::ValueError("missing 'header'");
  if (!PyDict_Check(header.get())) throw py::ValueError("'header' must be a dict");
  p.header = agent::header_from_dict(header.get());
  Ref records = own_entry(chunk, "records");
  if (!records) throw py::ValueError("missing 'records'");
  if (!PyList_Check(records.get())) throw py::ValueError("'records' must be a list");
  p.records = agent::records_from_list(records.get());
  return p;
}

// validation

Ref validate_payload_from_parts(PyObject* header, PyObject* records) {
  // The parsed header is discarded and only the records reach validate_structured, so the header
  // matters here only through what its conversion raises.
  agent::header_from_dict(header);
  const std::vector<AgentRecord> rs = agent::records_from_list(records);
  return validation_result(agent::validate_structured(rs));
}

// Validates the payload text directly and reports in the same dict shape as
// validate_payload_from_parts.
Ref validate_payload_str(std::string_view text) {
  return validation_result(agent::validate_payload_text(text));
}

// The error payload for `msg` under `thread_id`, returned in the dict form of a payload.
Ref make_error_payload(std::string_view msg, std::string_view thread_id) {
  return agent::payload_to_dict(agent::make_error_payload(msg, thread_id));
}

// chunking

Ref chunk_payload(PyObject* records, uint64_t budget, std::optional<std::string_view> thread_id,
                  std::optional<std::vector<std::string>> meta_fields, uint64_t overlap,
                  std::optional<std::string_view> parent_payload_id,
                  std::optional<std::string_view> session_id) {
  // Records are converted once; each chunk names its records by position into `rs`, so every
  // output list is built from this one vector.
  const std::vector<AgentRecord> rs = agent::records_from_list(records);
  agent::ChunkOptions<uint64_t> options;
  options.budget = budget;
  options.thread_id = thread_id;
  // Without meta_fields the options keep their own default.
  if (meta_fields) options.meta_fields = *meta_fields;
  options.overlap = overlap;
  options.parent_payload_id = parent_payload_id;
  options.session_id = session_id;
  const std::vector<agent::Chunk> chunks = agent::chunk_payload(rs, options);
  const agent::HostKeys& k = agent::host_keys();
  Ref out = py::new_list(0);
  for (const agent::Chunk& c : chunks) {
    // The chunk's header dict, whose context-window entry is then overwritten with this chunk's
    // own budget.
    Ref header = agent::header_to_dict(c.header);
    // Setting an existing key keeps its place among the keys.
    py::dict_set(header.get(), k.header_key(agent::HeaderKey::ContextWindow), py::new_uint(c.budget).get());
    // Each output item is a dict of the header, then the records, under the host's key names.
    Ref payload = py::new_dict();
    py::dict_set(payload.get(), k.header, header.get());
    py::dict_set(payload.get(), k.records, records_at(rs, c.records).get());
    py::list_append(out.get(), payload.get());
  }
  return out;
}

// Rebuilds a payload from every chunk dict in list order and merges them into one record list; the
// first malformed chunk raises and nothing is merged.
Ref merge_chunks(PyObject* chunks) {
  std::vector<AgentPayload> payloads;
  for (Py_ssize_t i = 0; i < PyList_Size(chunks); ++i) {
    // PyList_GetItem returns a borrowed reference, hence Ref::borrow.
    Ref item = Ref::borrow(PyList_GetItem(chunks, i));
    payloads.push_back(payload_from_chunk_dict(item.get()));
  }
  return agent::records_to_list(agent::merge_chunks(std::move(payloads)));
}

// compression

Ref compress_context(PyObject* records, std::string_view strategy, int64_t keep_priority,
                     std::optional<std::vector<std::string>> keep_types, std::optional<uint64_t> window_size,
                     bool preserve_cot) {
  // The records are converted before the strategy is looked up, so a bad record is reported ahead
  // of an unknown strategy name.
  std::vector<AgentRecord> rs = agent::records_from_list(records);
  const std::optional<agent::CompressionStrategy> s = agent::compression_strategy_from_name(strategy);
  // An unknown name raises ValueError "unknown strategy: <name>" and nothing is compressed.
  if (!s) throw py::ValueError("unknown strategy: " + std::string(strategy));
  agent::CompressionOptions options;
  options.strategy = *s;
  options.keep_priority = keep_priority;
  // The span views *keep_types, which outlives `options` for the rest of this call.
  if (keep_types) options.keep_types = std::span<const std::string>(*keep_types);
  options.window_size = window_size;
  options.preserve_cot = preserve_cot;
  // rs is moved into compress_context and not read afterwards.
  return agent::records_to_list(agent::compress_context(std::move(rs), options));
}

Ref summarize_as_mem(PyObject* records) {
  const std::vector<AgentRecord> rs = agent::records_from_list(records);
  // The records summarize_as_mem builds, as a list of dicts.
  return agent::records_to_list(agent::summarize_as_mem(rs));
}

// memory

Ref dedup_mem(PyObject* records) {
  const std::vector<AgentRecord> rs = agent::records_from_list(records);
  // dedup_mem answers with positions, which records_at turns into dicts of the kept records in the
  // order it gives.
  return records_at(rs, agent::dedup_mem(rs));
}

Ref get_latest_mem(PyObject* records, std::string_view key) {
  const std::vector<AgentRecord> rs = agent::records_from_list(records);
  const std::optional<size_t> found = agent::get_latest_mem(rs, key);
  // None when get_latest_mem finds no record for `key`; otherwise the dict of the record at the
  // position it returns.
  return found ? agent::record_to_dict(rs[*found]) : py::none();
}

Ref extract_subgraph(PyObject* records, std::optional<std::string_view> thread_id,
                     std::optional<int64_t> step_min, std::optional<int64_t> step_max,
                     std::optional<std::vector<std::string>> types) {
  const std::vector<AgentRecord> rs = agent::records_from_list(records);
  std::optional<std::span<const std::string>> type_names;
  // A missing type list means no type filter; the span views *types, which lives as long as
  // `filter`.
  if (types) type_names = std::span<const std::string>(*types);
  const agent::SubgraphFilter filter(thread_id, step_min, step_max, type_names);
  Ref out = py::new_list(0);
  // Matching records keep their input order.
  for (const AgentRecord& r : rs) {
    if (filter.matches(r)) py::list_append(out.get(), agent::record_to_dict(r).get());
  }
  return out;
}

// schema versions

Ref schema_version_current() {
  // The current schema version as text, also used for check_compatibility's current_version.
  std::string v;
  agent::append_schema_version(v, agent::kCurrentSchemaVersion);
  return py::new_str(v);
}

Ref schema_version_parse(std::string_view s) {
  const std::optional<agent::SchemaVersion> v = agent::parse_schema_version(s);
  if (!v) return py::none();
  // A tuple (major, minor, patch) of Python ints, or None for text that parse_schema_version
  // refuses.
  Ref t = py::check(PyTuple_New(3));
  const uint32_t parts[] = {v->major, v->minor, v->patch};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    // PyTuple_SetItem takes over the reference, so each int is released into the tuple rather than
    // kept by its Ref.
    PyTuple_SetItem(t.get(), i, py::new_uint(parts[i]).release());
  }
  return t;
}

Ref schema_version_compatible(std::string_view a, std::string_view b) {
  // Compatibility of two version texts, as a Python bool.
  return py::new_bool(agent::schema_versions_compatible(a, b));
}

Ref check_compatibility(PyObject* header, PyObject* records) {
  const agent::PayloadHeader h = agent::header_from_dict(header);
  const std::vector<AgentRecord> rs = agent::records_from_list(records);
  const agent::CompatibilityReport report = agent::check_compatibility(h, rs);
  Ref out = py::new_dict();
  py::dict_set(out.get(), "compatible", py::new_bool(report.compatible).get());
  py::dict_set(out.get(), "payload_version", py::new_str(report.payload_version).get());
  // current_version comes from schema_version_current, not from the report.
  py::dict_set(out.get(), "current_version", schema_version_current().get());
  Ref issues = py::new_list(0);
  // Each issue string of the report becomes one entry of the issues list, in report order.
  for (const std::string& i : report.issues) py::list_append(issues.get(), py::new_str(i).get());
  py::dict_set(out.get(), "issues", issues.get());
  return out;
}

Ref fill_defaults(PyObject* header, PyObject* records) {
  // The header is converted and discarded as in validate_payload_from_parts; fill_defaults then
  // changes the records in place and they are returned as new dicts.
  agent::header_from_dict(header);
  std::vector<AgentRecord> rs = agent::records_from_list(records);
  agent::fill_defaults(rs);
  return agent::records_to_list(rs);
}

// language-model output

Ref parse_llm_output(std::string_view raw_text, std::optional<std::string_view> thread_id, bool strict) {
  // The error side is a plain string here, raised as RuntimeError; a success becomes the payload's
  // dict form.
  agent::Result<AgentPayload, std::string> r = agent::parse_llm_output(raw_text, thread_id, strict);
  if (!r) throw py::RuntimeError(std::move(r).error());
  return agent::payload_to_dict(r.value());
}

// Each binding names the Python function, the type of each argument and its default;
// py::none_default makes an argument optional with None.
inline constexpr auto validate_payload_from_parts_fn = py::fn<&validate_payload_from_parts>(
    "validate_payload_from_parts", py::arg<py::Dict>("header"), py::arg<py::List>("records"));
inline constexpr auto validate_payload_str_fn =
    py::fn<&validate_payload_str>("validate_payload_str_py", py::arg<py::Str>("text"));
// overlap defaults to 1; thread_id, meta_fields and the two ids default to None.
inline constexpr auto chunk_payload_fn = py::fn<&chunk_payload>(
    "chunk_payload_py", py::arg<py::List>("records"), py::arg<py::U64>("budget"),
    py::arg<py::Str>("thread_id", py::none_default), py::arg<py::StrSeq>("meta_fields", py::none_default),
    py::arg<py::U64>("overlap", 1), py::arg<py::Str>("parent_payload_id", py::none_default),
    py::arg<py::Str>("session_id", py::none_default));
inline constexpr auto merge_chunks_fn = py::fn<&merge_chunks>("merge_chunks_py", py::arg<py::List>("chunks"));
inline constexpr auto make_error_payload_fn = py::fn<&make_error_payload>(
    "make_error_payload_py", py::arg<py::Str>("msg"), py::arg<py::Str>("thread_id"));
// Defaults: strategy "completed_sequences", keep_priority 3, no keep_types or window_size,
// preserve_cot False.
inline constexpr auto compress_context_fn = py::fn<&compress_context>(
    "compress_context_py", py::arg<py::List>("records"),
    py::arg<py::Str>("strategy", std::string_view("completed_sequences")),
    py::arg<py::I64>("keep_priority", 3), py::arg<py::StrSeq>("keep_types", py::none_default),
    py::arg<py::U64>("window_size", py::none_default), py::arg<py::Bool>("preserve_cot", false));
inline constexpr auto summarize_as_mem_fn =
    py::fn<&summarize_as_mem>("summarize_as_mem_py", py::arg<py::List>("records"));
inline constexpr auto dedup_mem_fn = py::fn<&dedup_mem>("dedup_mem_py", py::arg<py::List>("records"));
inline constexpr auto get_latest_mem_fn =
    py::fn<&get_latest_mem>("get_latest_mem_py", py::arg<py::List>("records"), py::arg<py::Str>("key"));
inline constexpr auto extract_subgraph_fn = py::fn<&extract_subgraph>(
    "extract_subgraph_py", py::arg<py::List>("records"), py::arg<py::Str>("thread_id", py::none_default),
    py::arg<py::I64>("step_min", py::none_default), py::arg<py::I64>("step_max", py::none_default),
    py::arg<py::StrSeq>("types", py::none_default));
inline constexpr auto schema_version_current_fn =
    py::fn<&schema_version_current>("schema_version_current_py");
inline constexpr auto schema_version_parse_fn =
    py::fn<&schema_version_parse>("schema_version_parse_py", py::arg<py::Str>("s"));
inline constexpr auto schema_version_compatible_fn = py::fn<&schema_version_compatible>(
    "schema_version_compatible_py", py::arg<py::Str>("a"), py::arg<py::Str>("b"));
inline constexpr auto check_compatibility_fn = py::fn<&check_compatibility>(
    "check_compatibility_py", py::arg<py::Dict>("header"), py::arg<py::List>("records"));
inline constexpr auto fill_defaults_fn =
    py::fn<&fill_defaults>("fill_defaults_py", py::arg<py::Dict>("header"), py::arg<py::List>("records"));
// strict defaults to False and thread_id to None.
inline constexpr auto parse_llm_output_fn = py::fn<&parse_llm_output>(
    "parse_llm_output_py", py::arg<py::Str>("raw_text"), py::arg<py::Str>("thread_id", py::none_default),
    py::arg<py::Bool>("strict", false));

}  // namespace

// The definitions of all sixteen bindings above, each listed once; the registry receives them in
// this order.
std::vector<PyMethodDef*> agent_algorithm_functions() {
  return {
      py::function_def<validate_payload_from_parts_fn>(),
      py::function_def<validate_payload_str_fn>(),
      py::function_def<chunk_payload_fn>(),
      py::function_def<merge_chunks_fn>(),
      py::function_def<make_error_payload_fn>(),
      py::function_def<compress_context_fn>(),
      py::function_def<summarize_as_mem_fn>(),
      py::function_def<dedup_mem_fn>(),
      py::function_def<get_latest_mem_fn>(),
      py::function_def<extract_subgraph_fn>(),
      py::function_def<schema_version_current_fn>(),
      py::function_def<schema_version_parse_fn>(),
      py::function_def<schema_version_compatible_fn>(),
      py::function_def<check_compatibility_fn>(),
      py::function_def<fill_defaults_fn>(),
      py::function_def<parse_llm_output_fn>(),
  };
}

}  // namespace keldo
