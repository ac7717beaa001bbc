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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/model.hpp"
#include "text/hash.hpp"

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

// The issue of a string value outside its field's list: expected is the
// values joined by `expected_separator`, the suggestion "Use one of: " and the
// values joined by `hint_separator`.
ValidationIssue enum_value_issue(uint64_t row, const EnumField& field, std::string_view value,
                                 std::string_view expected_separator, std::string_view hint_separator);

// Checks the enumerated field of one record: a missing position, null and
// numbers pass; a string must be allowed; a boolean ("T"/"F") always fails.
std::optional<ValidationIssue> check_enum_field(std::span<const FieldValue> fields, const EnumField& field,
                                                uint64_t row);

// How the empty thread_id and id rules word their messages: "Row {r}: id is
// empty", or (the dict-level validator) followed by " | row={r} |
// field='{name}'" and, for thread_id, the expected and got texts.
enum class EmptyTextMessage { Short, Detailed };

// The rules of one record after another (empty thread_id, empty id, step
// below 1, step going back within a thread, bookkeeping), then the rule of
// results without a tool. The texts passed in must outlive the rules.
class RecordRules {
 public:
  explicit RecordRules(EmptyTextMessage form = EmptyTextMessage::Short) : form_(form) {}

  std::optional<ValidationIssue> check(uint64_t row, RecordType type, std::string_view thread_id,
                                       std::string_view id, int64_t step);
  // Once every record has passed: the first result whose id no tool carries.
  std::optional<ValidationIssue> finish() const;

 private:
  EmptyTextMessage form_;
  std::unordered_map<std::string_view, int64_t, text::KeyedTextHash> last_step_;
  std::unordered_set<std::string_view, text::KeyedTextHash> tool_ids_;
  std::vector<std::pair<std::string_view, uint64_t>> results_;
};

// The first problem of the records in list order, or none.
std::optional<ValidationIssue> validate_structured(std::span<const AgentRecord> records);

// Decodes a payload text and validates its records; a text that does not
// decode is an issue carrying the decoder's display.
std::optional<ValidationIssue> validate_payload_text(std::string_view text);

inline constexpr std::string_view kErrorPayloadId = "er_val_001";
inline constexpr std::string_view kErrorPayloadCode = "VALIDATION_FAILED";
inline constexpr std::string_view kErrorPayloadSource = "validator";
// Where the failure record's values sit among the err fields.
inline constexpr size_t kErrorCodePosition = schema_position(RecordType::Err, "code");
inline constexpr size_t kErrorMessagePosition = schema_position(RecordType::Err, "message");
inline constexpr size_t kErrorSourcePosition = schema_position(RecordType::Err, "source");
inline constexpr size_t kErrorRecoverablePosition = schema_position(RecordType::Err, "recoverable");

// One err record carrying `message` in thread `thread_id`, declared count 1.
AgentPayload make_error_payload(std::string_view message, std::string_view thread_id);

}  // namespace keldo::agent
