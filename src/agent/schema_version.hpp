// Schema versions "{major}.{minor}.{patch}", the compatibility report of a
// payload, and padding of short records with their fields' defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model.hpp"

namespace keldo::agent {

struct SchemaVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
};

inline constexpr SchemaVersion kCurrentSchemaVersion = {1, 0, 0};

// Split at the first two dots; each of the three parts is an optional "+"
// and one or more ASCII digits with a value of at most 4294967295.
std::optional<SchemaVersion> parse_schema_version(std::string_view text);

// Both parse and have the same major.
bool schema_versions_compatible(std::string_view a, std::string_view b);

void append_schema_version(std::string& out, const SchemaVersion& v);

struct CompatibilityReport {
  bool compatible;
  std::string payload_version;
  // One per record with fewer fields than its schema, in record order.
  std::vector<std::string> issues;
};

// A missing or malformed schema_version counts as the current one.
CompatibilityReport check_compatibility(const PayloadHeader& header, std::span<const AgentRecord> records);

// The default of a field letter: "", 0, 0.0 or false.
FieldValue default_field_value(FieldType type);

// Pads every record shorter than its schema with the defaults of the missing
// positions; nothing is removed or converted.
void fill_defaults(std::span<AgentRecord> records);

}  // namespace keldo::agent
