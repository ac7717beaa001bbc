// Semantic validation of agent records, reporting the first problem with a
// hint, and the one-record error payload. The enumerated-field tables and
// their message pieces are shared with the dict-level validator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/model.hpp"

namespace keldo::agent {

struct ValidationIssue {
    std::optional<uint64_t> row;
    std::string message;
    std::optional<std::string> field;
    std::optional<std::string> expected;
    std::optional<std::string> got;
    std::optional<std::string> suggestion;
};

// A schema field whose string values must be one of a few words.
struct EnumField {
    RecordType type;
    size_t position;
    std::string_view name;
    // Sorted ascending by bytes; messages list them in this order.
    std::span<const std::string_view> values;

    // Exact membership by bisection.
    bool allows(std::string_view value) const;
};

// msg role, tool/res/plan status and cot cot_type; null for the other types.
const EnumField* enum_field_of(RecordType type);

// ["a", "b", ...] with every value in quoted form.
void append_value_list(std::string& out, const EnumField& field);
// The values joined by `separator`.
void append_joined_values(std::string& out, const EnumField& field, std::string_view separator);
// "Row {row}: field {Q(name)} value {Q(value)} not in {list}".
std::string enum_value_message(uint64_t row, const EnumField& field, std::string_view value);

// Checks the enumerated field of one record: a missing position, null and
// numbers pass; a string must be allowed; a boolean ("T"/"F") always fails.
std::optional<ValidationIssue> check_enum_field(std::span<const FieldValue> fields,
                                                const EnumField& field, uint64_t row);

// The first problem of the records in list order, or none.
std::optional<ValidationIssue> validate_structured(std::span<const AgentRecord> records);

// Decodes a payload text and validates its records; a text that does not
// decode is an issue carrying the decoder's display.
std::optional<ValidationIssue> validate_payload_text(std::string_view text);

inline constexpr std::string_view kErrorPayloadId = "er_val_001";
inline constexpr std::string_view kErrorPayloadCode = "VALIDATION_FAILED";
inline constexpr std::string_view kErrorPayloadSource = "validator";

// One err record carrying `message` in thread `thread_id`, declared count 1.
AgentPayload make_error_payload(std::string_view message, std::string_view thread_id);

}  // namespace keldo::agent
