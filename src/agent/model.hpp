// Vocabulary of the typed agent protocol: record types, the schema table,
// field values, records and payload headers. Both agent implementations read
// the same schema table, so it is constant data usable at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace keldo::agent {

inline constexpr std::string_view kAgentMagic = "KELDO-AGENT v1";
inline constexpr std::string_view kAgentVersion = "1.0.0";

enum class RecordType : uint8_t {
  Msg = 0,
  Tool = 1,
  Res = 2,
  Plan = 3,
  Obs = 4,
  Err = 5,
  Mem = 6,
  Rag = 7,
  Hyp = 8,
  Cot = 9,
  // What a lookup of a name that is none of the ten gives; no record holds it.
  Unknown = 10,
};

inline constexpr size_t kRecordTypeCount = 10;

enum class FieldType : char {
  Str = 's',
  Int = 'd',
  Float = 'f',
  Bool = 'b',
};

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required;
};

struct RecordSchema {
  RecordType type;
  std::string_view name;
  std::span<const FieldSpec> fields;

  // Columns before the meta columns: the four common ones and the fields.
  // Also the index of a row's first meta column.
  constexpr size_t columns_before_meta() const { return 4 + fields.size(); }
};

namespace schema_rows {
using enum FieldType;
inline constexpr FieldSpec kMsg[] = {
    {"role", Str, true},   {"turn", Int, true},     {"content", Str, true},
    {"tokens", Int, true}, {"flagged", Bool, true},
};
inline constexpr FieldSpec kTool[] = {
    {"name", Str, true},
    {"args", Str, true},
    {"status", Str, true},
};
inline constexpr FieldSpec kRes[] = {
    {"name", Str, true},
    {"data", Str, false},
    {"status", Str, true},
    {"latency_ms", Int, true},
};
inline constexpr FieldSpec kPlan[] = {
    {"index", Int, true},
    {"description", Str, true},
    {"status", Str, true},
};
inline constexpr FieldSpec kObs[] = {
    {"source", Str, true},
    {"content", Str, true},
    {"confidence", Float, true},
};
inline constexpr FieldSpec kErr[] = {
    {"code", Str, true},
    {"message", Str, true},
    {"source", Str, true},
    {"recoverable", Bool, true},
};
inline constexpr FieldSpec kMem[] = {
    {"key", Str, true},
    {"value", Str, true},
    {"confidence", Float, true},
    {"ttl", Int, false},
};
inline constexpr FieldSpec kRag[] = {
    {"rank", Int, true},  {"score", Float, true}, {"source", Str, true},
    {"chunk", Str, true}, {"used", Bool, true},
};
inline constexpr FieldSpec kHyp[] = {
    {"statement", Str, true},
    {"evidence", Str, true},
    {"score", Float, true},
    {"accepted", Bool, true},
};
inline constexpr FieldSpec kCot[] = {
    {"index", Int, true},
    {"cot_type", Str, true},
    {"text", Str, true},
    {"confidence", Float, true},
};
}  // namespace schema_rows

// Indexed by type code.
inline constexpr std::array<RecordSchema, kRecordTypeCount> kSchemas = {{
    {RecordType::Msg, "msg", schema_rows::kMsg},
    {RecordType::Tool, "tool", schema_rows::kTool},
    {RecordType::Res, "res", schema_rows::kRes},
    {RecordType::Plan, "plan", schema_rows::kPlan},
    {RecordType::Obs, "obs", schema_rows::kObs},
    {RecordType::Err, "err", schema_rows::kErr},
    {RecordType::Mem, "mem", schema_rows::kMem},
    {RecordType::Rag, "rag", schema_rows::kRag},
    {RecordType::Hyp, "hyp", schema_rows::kHyp},
    {RecordType::Cot, "cot", schema_rows::kCot},
}};

// The most fields any type has: what arrays sized per field hold at most.
inline constexpr size_t kMaxFieldCount = [] {
  size_t n = 0;
  for (const RecordSchema& s : kSchemas) n = s.fields.size() > n ? s.fields.size() : n;
  return n;
}();

// Exact, case-sensitive match against the ten names; Unknown otherwise.
constexpr RecordType record_type_from_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 4) return RecordType::Unknown;
  for (const RecordSchema& s : kSchemas) {
    if (s.name == name) return s.type;
  }
  return RecordType::Unknown;
}

constexpr bool is_record_type(RecordType t) { return static_cast<uint8_t>(t) < kRecordTypeCount; }

// Only for the ten real types.
constexpr const RecordSchema& schema_of(RecordType t) { return kSchemas[static_cast<uint8_t>(t)]; }

// Empty for Unknown.
constexpr std::string_view record_type_name(RecordType t) {
  return is_record_type(t) ? schema_of(t).name : std::string_view();
}

// Position of a field by name within one type's schema.
constexpr std::optional<size_t> field_position(RecordType t, std::string_view field) {
  const auto fields = schema_of(t).fields;
  for (size_t p = 0; p < fields.size(); ++p) {
    if (fields[p].name == field) return p;
  }
  return std::nullopt;
}

// The position of a field the code itself names, for constants: a name the
// schema does not hold stops the build there.
consteval size_t schema_position(RecordType t, std::string_view field) {
  return field_position(t, field).value();
}

enum class MetaField : uint8_t {
  ParentId = 0,
  FromAgent = 1,
  ToAgent = 2,
  Priority = 3,
};

// Canonical order.
inline constexpr std::array<std::string_view, 4> kMetaFieldNames = {"parent_id", "from_agent", "to_agent",
                                                                    "priority"};

static_assert(static_cast<size_t>(MetaField::Priority) == kMetaFieldNames.size() - 1,
              "the string meta fields come before priority");

constexpr std::optional<MetaField> meta_field_from_name(std::string_view name) {
  for (size_t k = 0; k < kMetaFieldNames.size(); ++k) {
    if (kMetaFieldNames[k] == name) return static_cast<MetaField>(k);
  }
  return std::nullopt;
}

// Kinds in the order of the variant's alternatives.
enum class FieldKind : uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, Str = 4 };

struct FieldValue {
  std::variant<std::monostate, bool, int64_t, double, std::string> v;

  FieldValue() = default;
  static FieldValue null() { return {}; }
  static FieldValue boolean(bool b) { return FieldValue(std::in_place_index<1>, b); }
  static FieldValue integer(int64_t i) { return FieldValue(std::in_place_index<2>, i); }
  static FieldValue real(double d) { return FieldValue(std::in_place_index<3>, d); }
  static FieldValue string(std::string s) { return FieldValue(std::in_place_index<4>, std::move(s)); }

  FieldKind kind() const { return static_cast<FieldKind>(v.index()); }
  bool is_null() const { return v.index() == 0; }
  bool as_bool() const { return std::get<1>(v); }
  int64_t as_int() const { return std::get<2>(v); }
  double as_float() const { return std::get<3>(v); }
  const std::string& as_str() const { return std::get<4>(v); }
  std::string& as_str() { return std::get<4>(v); }

 private:
  template <size_t I, class T>
  FieldValue(std::in_place_index_t<I> i, T&& x) : v(i, std::forward<T>(x)) {}
};

struct RecordMeta {
  std::optional<std::string> parent_id;
  std::optional<std::string> from_agent;
  std::optional<std::string> to_agent;
  std::optional<int64_t> priority;
};

struct AgentRecord {
  RecordType type = RecordType::Msg;
  std::string id;
  std::string thread_id;
  int64_t step = 0;
  // Not tied to the schema's length or letters: writers write what is here.
  std::vector<FieldValue> fields;
  RecordMeta meta;
};

// The header lines of a payload text in their order, each with its key in a
// header dict and the prefix that starts its line. Readers, writers and the
// host keys take them from here.
enum class HeaderKey : uint8_t {
  Thread,
  ContextWindow,
  ContextUsed,
  PayloadId,
  ParentPayloadId,
  AgentId,
  SessionId,
  SchemaVersion,
  Meta,
  Records,
};

struct HeaderLine {
  HeaderKey key;
  std::string_view dict_key;
  std::string_view prefix;
};

inline constexpr std::array<HeaderLine, 10> kHeaderLines = {{
    {HeaderKey::Thread, "thread_id", "thread: "},
    {HeaderKey::ContextWindow, "context_window", "context_window: "},
    {HeaderKey::ContextUsed, "context_used", "context_used: "},
    {HeaderKey::PayloadId, "payload_id", "payload_id: "},
    {HeaderKey::ParentPayloadId, "parent_payload_id", "parent_payload_id: "},
    {HeaderKey::AgentId, "agent_id", "agent_id: "},
    {HeaderKey::SessionId, "session_id", "session_id: "},
    {HeaderKey::SchemaVersion, "schema_version", "schema_version: "},
    {HeaderKey::Meta, "meta_fields", "meta: "},
    {HeaderKey::Records, "record_count", "records: "},
}};

consteval bool header_lines_in_key_order() {
  for (size_t k = 0; k < kHeaderLines.size(); ++k) {
    if (static_cast<size_t>(kHeaderLines[k].key) != k) return false;
  }
  return true;
}
static_assert(header_lines_in_key_order(), "kHeaderLines is indexed by HeaderKey");

constexpr const HeaderLine& header_line(HeaderKey key) { return kHeaderLines[static_cast<size_t>(key)]; }

// The values of the header lines but the record count: owned as a reader
// stores them (PayloadHeader) or borrowed as a writer hands them over
// (PayloadHeadValues, in payload.hpp).
template <class Text, class Number, class Names>
struct HeaderFields {
  std::optional<Text> thread_id;
  std::optional<Number> context_window;
  std::optional<Number> context_used;
  std::optional<Text> payload_id;
  std::optional<Text> parent_payload_id;
  std::optional<Text> agent_id;
  std::optional<Text> session_id;
  std::optional<Text> schema_version;
  Names meta_fields;
};

// Calls f(key, value of each header...) for every header line but the record
// count, in the order of the lines: the one place that ties a line to its
// member.
template <class F, class... Headers>
constexpr void for_each_header_value(F&& f, Headers&... h) {
  f(HeaderKey::Thread, h.thread_id...);
  f(HeaderKey::ContextWindow, h.context_window...);
  f(HeaderKey::ContextUsed, h.context_used...);
  f(HeaderKey::PayloadId, h.payload_id...);
  f(HeaderKey::ParentPayloadId, h.parent_payload_id...);
  f(HeaderKey::AgentId, h.agent_id...);
  f(HeaderKey::SessionId, h.session_id...);
  f(HeaderKey::SchemaVersion, h.schema_version...);
  f(HeaderKey::Meta, h.meta_fields...);
}

struct PayloadHeader : HeaderFields<std::string, int64_t, std::vector<std::string>> {
  // Readers store the declared count; writers write the actual one.
  uint64_t record_count = 0;
};

struct AgentPayload {
  PayloadHeader header;
  std::vector<AgentRecord> records;
};

}  // namespace keldo::agent
