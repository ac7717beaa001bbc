// Python-facing functions of the typed agent protocol: payloads, rows,
// fields, the protocol's constants and token counting.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/py_forms.hpp"
#include "agent/payload.hpp"
#include "agent/rows.hpp"
#include "agent/token_count.hpp"
#include "py/binding.hpp"
#include "py/collector_pause.hpp"
#include "py/registry.hpp"

namespace keldo {
namespace {

using py::Ref;

// Caps the reservation in encode_payload: at 128 bytes a row, 1 << 18 = 262,144 rows come to 32
// MiB, so even a list of a million rows reserves no more than that.
constexpr uint64_t kReservedRows = uint64_t{1} << 18;

// None gives an empty span; otherwise the span views the caller's vector, so it is valid only
// while that optional lives, as in the calls below that use it within one statement.
std::span<const std::string> names_or_none(const std::optional<std::vector<std::string>>& names) {
  if (!names) return {};
  return *names;
}

// Each record is written as soon as it is read, so no list of records is
// kept. The header lines go first with the list's length as the count; user
// code run by the conversions may change that length, and then they are
// written again.
Ref encode_payload(PyObject* header, PyObject* records) {
  const agent::PayloadHeader h = agent::header_from_dict(header);
  const agent::PayloadHeadValues values = agent::head_values(h);
  // Read before any record is converted, so this is the count the first head states.
  const uint64_t listed = static_cast<uint64_t>(PyList_Size(records));
  std::string head;
  agent::append_payload_head(head, values, listed);
  agent::Buffer text;
  // Room for rows of 128 bytes, for a bounded number of them: a list can
  // hold many references to one small dict. The text grows past it.
  text.reserve(head.size() + 128 * std::min<uint64_t>(listed, kReservedRows));
  text.append(head);
  const uint64_t count = agent::write_record_rows(text, records, h.meta_fields);
  // The header values are checked only after the rows are written, so a bad record's error is
  // raised ahead of a bad header's.
  if (std::optional<agent::HeaderError> e = agent::check_payload_head(values)) {
    throw py::ValueError(std::move(e->message));
  }
  // Only a changed length needs more: a list of 3 that shrank to 2 gets its head written again
  // with 2, and the rows that followed the first head are copied after it.
  if (count == listed) return py::new_str(text.view());
  std::string recounted;
  agent::append_payload_head(recounted, values, count);
  recounted.append(text.view().substr(head.size()));
  return py::new_str(recounted);
}

// Each record becomes its dict as soon as its row is read.
Ref decode_payload(std::string_view text) {
  py::CollectorPause pause;  // a dict and its nested values per row
  Ref records = py::new_list(0);
  // Appends each record's dict to the list as its row is parsed, sharing repeated short texts; on
  // a parse failure the dicts made so far are released with the list.
  agent::RecordDictMaker maker(records.get());
  agent::Result<agent::PayloadHeader> header = agent::parse_agent_payload(text, maker);
  if (!header) throw py::RuntimeError(header.error().display());
  return agent::payload_to_dict(header.value(), records.get());
}

Ref agent_magic() { return py::new_str(agent::kAgentMagic); }

Ref agent_version() { return py::new_str(agent::kAgentVersion); }

// A new list on every call, in the order of kMetaFieldNames; record_types likewise follows
// kSchemas.
Ref meta_field_names() {
  Ref list = py::new_list(0);
  for (const std::string_view name : agent::kMetaFieldNames) {
    py::list_append(list.get(), py::new_str(name).get());
  }
  return list;
}

Ref record_types() {
  Ref list = py::new_list(0);
  for (const agent::RecordSchema& schema : agent::kSchemas) {
    py::list_append(list.get(), py::new_str(schema.name).get());
  }
  return list;
}

// A name that record_type_from_name does not know fails is_record_type and raises ValueError;
// otherwise the count is the schema's columns before the meta columns.
Ref field_count(std::string_view record_type) {
  const agent::RecordType type = agent::record_type_from_name(record_type);
  if (!agent::is_record_type(type)) {
    throw py::ValueError("unknown type: " + std::string(record_type));
  }
  return py::new_uint(agent::schema_of(type).columns_before_meta());
}

// Converts by field_value_from_py's rules, so an unsupported type raises ValueError before
// anything is encoded.
Ref encode_field(PyObject* value) {
  const agent::FieldValue v = agent::field_value_from_py(value);
  std::string out;
  agent::encode_field_value(out, v);
  return py::new_str(out);
}

// One row with no line feed, unlike the rows write_record_rows writes for a payload; a None
// meta_fields passes an empty span.
Ref encode_record(PyObject* record, std::optional<std::vector<std::string>> meta_fields) {
  agent::Buffer out;
  agent::write_record_row(out, record, names_or_none(meta_fields));
  return py::new_str(out.view());
}

Ref decode_record(std::string_view line, std::optional<std::vector<std::string>> meta_fields) {
  // No list and no text sharing: only one record is made, and its dict stays in the maker until
  // take hands it over.
  agent::RecordDictMaker maker(nullptr, false);
  agent::RowScratch scratch;
  if (std::optional<agent::AgentError> e =
          agent::read_record_row(line, names_or_none(meta_fields), scratch, maker)) {
    throw py::RuntimeError(e->display());
  }
  return maker.take();
}

constexpr auto kOwnPiece = agent::NonAsciiRule::OwnPiece;

Ref count_tokens(std::string_view text) { return py::new_uint(agent::count_tokens_exact<kOwnPiece>(text)); }

Ref count_tokens_with_overhead(std::string_view text, uint64_t per_record_overhead) {
  return py::new_uint(agent::count_tokens_with_overhead(text, per_record_overhead, kOwnPiece));
}

Ref estimate_tokens(std::string_view text) { return py::new_uint(agent::estimate_tokens(text)); }

// Each binding gives the Python name and each argument's expected host type, in the order the C++
// function takes them.
inline constexpr auto encode_payload_fn =
    py::fn<&encode_payload>("encode_payload_py", py::arg<py::Dict>("header"), py::arg<py::List>("records"));
inline constexpr auto decode_payload_fn =
    py::fn<&decode_payload>("decode_payload_py", py::arg<py::Str>("text"));
inline constexpr auto agent_magic_fn = py::fn<&agent_magic>("agent_magic");
inline constexpr auto agent_version_fn = py::fn<&agent_version>("agent_version");
inline constexpr auto meta_field_names_fn = py::fn<&meta_field_names>("meta_field_names_py");
inline constexpr auto record_types_fn = py::fn<&record_types>("record_types_py");
inline constexpr auto field_count_fn =
    py::fn<&field_count>("field_count_py", py::arg<py::Str>("record_type"));
inline constexpr auto encode_field_fn = py::fn<&encode_field>("encode_field_py", py::arg<py::Any>("value"));
// meta_fields defaults to None, which reaches encode_record as an empty optional.
inline constexpr auto encode_record_fn = py::fn<&encode_record>(
    "encode_record_py", py::arg<py::Dict>("record"), py::arg<py::StrSeq>("meta_fields", py::none_default));
inline constexpr auto decode_record_fn = py::fn<&decode_record>(
    "decode_record_py", py::arg<py::Str>("line"), py::arg<py::StrSeq>("meta_fields", py::none_default));
inline constexpr auto count_tokens_fn = py::fn<&count_tokens>("count_tokens_py", py::arg<py::Str>("text"));
// per_record_overhead is 3 when the Python caller leaves it out.
inline constexpr auto count_tokens_with_overhead_fn = py::fn<&count_tokens_with_overhead>(
    "count_tokens_with_overhead_py", py::arg<py::Str>("text"), py::arg<py::U64>("per_record_overhead", 3));
inline constexpr auto estimate_tokens_fn =
    py::fn<&estimate_tokens>("estimate_tokens_py", py::arg<py::Str>("text"));

}  // namespace

// All thirteen bindings above, as method definitions for the caller to register.
std::vector<PyMethodDef*> agent_functions() {
  return {
      py::function_def<count_tokens_fn>(),     py::function_def<count_tokens_with_overhead_fn>(),
      py::function_def<estimate_tokens_fn>(),  py::function_def<encode_field_fn>(),
      py::function_def<encode_record_fn>(),    py::function_def<decode_record_fn>(),
      py::function_def<encode_payload_fn>(),   py::function_def<decode_payload_fn>(),
      py::function_def<agent_magic_fn>(),      py::function_def<agent_version_fn>(),
      py::function_def<meta_field_names_fn>(), py::function_def<record_types_fn>(),
      py::function_def<field_count_fn>(),
  };
}

}  // namespace keldo
