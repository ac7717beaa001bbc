/*
 * Parses and prints "{major}.{minor}.{patch}" schema versions, compares versions by major alone,
 * and checks records against their type's field count. check_compatibility falls back to
 * kCurrentSchemaVersion when the header's version is absent or unparsable, then adds one issue for
 * each record that has fewer fields than its schema. fill_defaults appends the defaults that
 * default_field_value gives for the missing positions, so the same records then produce no issues.
 */
#include "agent/schema_version.hpp"

#include "text/decimal.hpp"

namespace keldo::agent {
namespace {

std::optional<uint32_t> parse_part(std::string_view s) {
  // One leading "+" is dropped before the digit check, so "+7" reads as 7, while "++7" and a lone
  // "+" fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // The bound is checked after each digit, so v is below 2^32 before the next multiply by 10 and
    // the 64-bit value cannot wrap. "4294967296" fails on its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<SchemaVersion> parse_schema_version(std::string_view text) {
  const size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = parse_part(text.substr(0, first));
  const auto minor = parse_part(text.substr(first + 1, second - first - 1));
  const auto patch = parse_part(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SchemaVersion{*major, *minor, *patch};
}

bool schema_versions_compatible(std::string_view a, std::string_view b) {
  const auto va = parse_schema_version(a);
  const auto vb = parse_schema_version(b);
  return va && vb && va->major == vb->major;
}

void append_schema_version(std::string& out, const SchemaVersion& v) {
  text::append_u64(out, v.major);
  out.push_back('.');
  text::append_u64(out, v.minor);
  out.push_back('.');
  text::append_u64(out, v.patch);
}

CompatibilityReport check_compatibility(const PayloadHeader& header, std::span<const AgentRecord> records) {
  std::optional<SchemaVersion> v;
  if (header.schema_version) v = parse_schema_version(*header.schema_version);
  const SchemaVersion version = v.value_or(kCurrentSchemaVersion);
  CompatibilityReport report;
  report.compatible = version.major == kCurrentSchemaVersion.major;
  append_schema_version(report.payload_version, version);
  for (const AgentRecord& r : records) {
    const size_t expected = schema_of(r.type).fields.size();
    // Records with at least as many fields as the schema pass, so longer records are not reported.
    if (r.fields.size() >= expected) continue;
    std::string m = "record ";
    m.append(r.id);
    m.append(" (");
    m.append(record_type_name(r.type));
    m.append("): expected ");
    text::append_u64(m, expected);
    m.append(" fields, got ");
    text::append_u64(m, r.fields.size());
    report.issues.push_back(std::move(m));
  }
  return report;
}

FieldValue default_field_value(FieldType type) {
  switch (type) {
    case FieldType::Str:
      return FieldValue::string({});
    case FieldType::Int:
      return FieldValue::integer(0);
    case FieldType::Float:
      return FieldValue::real(0.0);
    case FieldType::Bool:
      return FieldValue::boolean(false);
  }
  // Reached only for a FieldType value outside the four cases.
  return FieldValue::null();
}

void fill_defaults(std::span<AgentRecord> records) {
  for (AgentRecord& r : records) {
    const auto schema = schema_of(r.type).fields;
    for (size_t p = r.fields.size(); p < schema.size(); ++p) {
      r.fields.push_back(default_field_value(schema[p].type));
    }
  }
}

}  // namespace keldo::agent
