/*
 * Checks decoded agent records row by row and reports the first problem as a ValidationIssue with
 * a message, field, expected value, received value and suggestion. RecordRules keeps state across
 * rows: the last step seen in each thread, the ids of tool rows, and the ids and rows of res rows.
 * For that reason, check must run once per row in record order, and finish runs after the last
 * row. validate_structured combines those rules with a sorted table of enum fields per record
 * type. validate_payload_text parses text first, and make_error_payload builds a payload with one
 * error record.
 */
#include "agent/validate.hpp"

#include <algorithm>
#include <array>

#include "agent/payload.hpp"
#include "text/decimal.hpp"
#include "text/quoted.hpp"
#include "text/reserved.hpp"

namespace keldo::agent {
namespace {

// Each list must stay in ascending order because allows uses binary search; the static_assert
// below enforces this at compile time.
constexpr std::string_view kRoles[] = {"assistant", "system", "user"};
constexpr std::string_view kToolStatus[] = {"done", "error", "pending", "running"};
constexpr std::string_view kResStatus[] = {"done", "error", "timeout"};
constexpr std::string_view kPlanStatus[] = {"active", "done", "pending", "skipped"};
constexpr std::string_view kCotTypes[] = {"compute", "conclude", "observe", "plan", "verify"};

// consteval forces schema_position to be evaluated at compile time, so each table position is
// fixed when the program is built.
consteval EnumField enum_field(RecordType type, std::string_view name,
                               std::span<const std::string_view> values) {
  return {type, schema_position(type, name), name, values};
}

// enum_field_of returns the first entry whose type matches, so only one entry per record type is
// ever consulted.
constexpr std::array<EnumField, 5> kEnumFields = {{
    enum_field(RecordType::Msg, "role", kRoles),
    enum_field(RecordType::Tool, "status", kToolStatus),
    enum_field(RecordType::Res, "status", kResStatus),
    enum_field(RecordType::Plan, "status", kPlanStatus),
    enum_field(RecordType::Cot, "cot_type", kCotTypes),
}};

constexpr bool enum_values_are_sorted() {
  for (const EnumField& f : kEnumFields) {
    if (!std::is_sorted(f.values.begin(), f.values.end())) return false;
  }
  return true;
}
static_assert(enum_values_are_sorted());

// Produces text such as "Row 7: ". finish passes "row" to get the lowercase form.
void append_row_prefix(std::string& out, std::string_view word, uint64_t row) {
  out.append(word);
  out.push_back(' ');
  text::append_u64(out, row);
  out.append(": ");
}

ValidationIssue issue(uint64_t row, std::string message, std::string_view field, std::string_view expected,
                      std::string got, std::string_view suggestion) {
  return {row,
          std::move(message),
          std::string(field),
          std::string(expected),
          std::move(got),
          std::string(suggestion)};
}

constexpr std::string_view kNonEmpty = "non-empty string";
constexpr std::string_view kEmpty = "empty string";

// detail_values adds the expected and got texts to the Detailed form, and check passes true only
// for thread_id. Row 3 with an empty id gives "Row 3: id is empty | row=3 | field='id'".
ValidationIssue empty_text_issue(uint64_t row, std::string_view field, std::string_view suggestion,
                                 EmptyTextMessage form, bool detail_values) {
  std::string m;
  append_row_prefix(m, "Row", row);
  m.append(field);
  m.append(" is empty");
  if (form == EmptyTextMessage::Detailed) {
    m.append(" | row=");
    text::append_u64(m, row);
    m.append(" | field='");
    m.append(field);
    m.push_back('\'');
    if (detail_values) {
      m.append(" | expected='");
      m.append(kNonEmpty);
      m.append("' | got='");
      m.append(kEmpty);
      m.push_back('\'');
    }
  }
  return issue(row, std::move(m), field, kNonEmpty, std::string(kEmpty), suggestion);
}

std::string decimal(int64_t v) {
  std::string s;
  text::append_i64(s, v);
  return s;
}

}  // namespace

bool EnumField::allows(std::string_view value) const {
  return std::binary_search(values.begin(), values.end(), value);
}

const EnumField* enum_field_of(RecordType type) {
  for (const EnumField& f : kEnumFields) {
    if (f.type == type) return &f;
  }
  return nullptr;
}

void append_value_list(std::string& out, const EnumField& field) {
  out.push_back('[');
  for (size_t i = 0; i < field.values.size(); ++i) {
    if (i > 0) out.append(", ");
    text::append_quoted(out, field.values[i]);
  }
  out.push_back(']');
}

void append_joined_values(std::string& out, const EnumField& field, std::string_view separator) {
  for (size_t i = 0; i < field.values.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(field.values[i]);
  }
}

std::string enum_value_message(uint64_t row, const EnumField& field, std::string_view value) {
  std::string m;
  append_row_prefix(m, "Row", row);
  m.append("field ");
  text::append_quoted(m, field.name);
  m.append(" value ");
  text::append_quoted(m, value);
  m.append(" not in ");
  append_value_list(m, field);
  return m;
}

ValidationIssue enum_value_issue(uint64_t row, const EnumField& field, std::string_view value,
                                 std::string_view expected_separator, std::string_view hint_separator) {
  std::string expected;
  append_joined_values(expected, field, expected_separator);
  std::string suggestion = "Use one of: ";
  append_joined_values(suggestion, field, hint_separator);
  return ValidationIssue{row,
                         enum_value_message(row, field, value),
                         std::string(field.name),
                         std::move(expected),
                         std::string(value),
                         std::move(suggestion)};
}

std::optional<ValidationIssue> check_enum_field(std::span<const FieldValue> fields, const EnumField& field,
                                                uint64_t row) {
  // A record too short to have a value at this position passes this check.
  if (field.position >= fields.size()) return std::nullopt;
  const FieldValue& v = fields[field.position];
  switch (v.kind()) {
    // Null and numeric values are not compared with the list, so they pass.
    case FieldKind::Null:
    case FieldKind::Int:
    case FieldKind::Float:
      return std::nullopt;
    // A boolean issue sets only the row, message and field, with the value written as the true or
    // false token. expected, got and suggestion keep their defaults.
    case FieldKind::Bool: {
      ValidationIssue i;
      i.row = row;
      i.message = enum_value_message(row, field, v.as_bool() ? text::kTrueToken : text::kFalseToken);
      i.field = std::string(field.name);
      return i;
    }
    case FieldKind::Str:
      break;
  }
  const std::string& s = v.as_str();
  if (field.allows(s)) return std::nullopt;
  // A role of "bot" gives expected "assistant / system / user" and the suggestion "Use one of:
  // assistant, system, user".
  return enum_value_issue(row, field, s, " / ", ", ");
}

std::optional<ValidationIssue> RecordRules::check(uint64_t row, RecordType type, std::string_view thread_id,
                                                  std::string_view id, int64_t step) {
  // Checks run in a fixed order (thread_id, id, step sign, step order) and the first failure
  // returns, so a row with both texts empty reports only thread_id.
  if (thread_id.empty()) {
    return empty_text_issue(row, "thread_id", "Set thread_id to a unique thread identifier", form_, true);
  }
  if (id.empty()) {
    return empty_text_issue(row, "id", "Set id to a unique record identifier", form_, false);
  }
  if (step < 1) {
    std::string m;
    append_row_prefix(m, "Row", row);
    m.append("step must be positive integer, got ");
    text::append_i64(m, step);
    return issue(row, std::move(m), "step", "positive integer >= 1", decimal(step),
                 "step starts at 1 and increments monotonically");
  }
  // A new thread starts at 0, which any step that passed the check above exceeds. Equal steps
  // pass: in a thread with steps 1, 3, 3, 2, the fourth row fails with expected ">= 3" and got
  // "2".
  auto [last, fresh] = last_step_.try_emplace(thread_id, 0);
  if (step < last->second) {
    std::string m;
    append_row_prefix(m, "Row", row);
    m.append("step ");
    text::append_i64(m, step);
    m.append(" is less than previous step ");
    text::append_i64(m, last->second);
    m.append(" in thread ");
    text::append_quoted(m, thread_id);
    return issue(row, std::move(m), "step", ">= " + decimal(last->second), decimal(step),
                 "steps must be non-decreasing within a thread");
  }
  last->second = step;
  // Ids are recorded only for rows that passed every check above. Whether each res has a matching
  // tool is decided in finish.
  if (type == RecordType::Tool) {
    tool_ids_.insert(id);
  } else if (type == RecordType::Res) {
    results_.emplace_back(id, row);
  }
  return std::nullopt;
}

std::optional<ValidationIssue> RecordRules::finish() const {
  // Scans res rows in the order they were seen and reports the first one whose id no tool row
  // carried, wherever that tool row appears among the records.
  for (const auto& [id, row] : results_) {
    if (tool_ids_.contains(id)) continue;
    const std::string q = text::quoted(id);
    ValidationIssue i;
    append_row_prefix(i.message, "row", row);
    i.message.append("res id ");
    i.message.append(q);
    i.message.append(" has no matching tool row");
    // The message names the row; the issue has none, as it concerns a pair.
    i.field = "id";
    i.expected = "tool row with id=" + q;
    i.got = "no matching tool row";
    i.suggestion = "Add a tool row with id=" + q + " before the res row";
    return i;
  }
  return std::nullopt;
}

std::optional<ValidationIssue> validate_structured(std::span<const AgentRecord> records) {
  RecordRules rules;
  // Rows are numbered from 1. The first issue, from the rules or from the enum table, ends the
  // scan, so finish runs only when every row has passed.
  for (size_t i = 0; i < records.size(); ++i) {
    const AgentRecord& r = records[i];
    const uint64_t row = i + 1;
    if (auto found = rules.check(row, r.type, r.thread_id, r.id, r.step)) return found;
    if (const EnumField* f = enum_field_of(r.type)) {
      if (auto found = check_enum_field(r.fields, *f, row)) return found;
    }
  }
  return rules.finish();
}

std::optional<ValidationIssue> validate_payload_text(std::string_view text) {
  Result<AgentPayload> decoded = parse_agent_payload(text);
  // A parse failure produces an issue whose message is the error's display text; row, field,
  // expected and got keep their defaults.
  if (!decoded) {
    ValidationIssue i;
    i.message = decoded.error().display();
    i.suggestion = "Check payload structure and header lines";
    return i;
  }
  return validate_structured(decoded.value().records);
}

AgentPayload make_error_payload(std::string_view message, std::string_view thread_id) {
  AgentPayload p;
  p.header.record_count = 1;
  AgentRecord r;
  r.type = RecordType::Err;
  r.id = std::string(kErrorPayloadId);
  r.thread_id = std::string(thread_id);
  r.step = 1;
  // Resizing creates every field position of the Err schema before the four named ones are set;
  // the other positions keep a default-constructed FieldValue.
  r.fields.resize(schema_of(RecordType::Err).fields.size());
  r.fields[kErrorCodePosition] = FieldValue::string(std::string(kErrorPayloadCode));
  r.fields[kErrorMessagePosition] = FieldValue::string(std::string(message));
  r.fields[kErrorSourcePosition] = FieldValue::string(std::string(kErrorPayloadSource));
  r.fields[kErrorRecoverablePosition] = FieldValue::boolean(false);
  p.records.push_back(std::move(r));
  return p;
}

}  // namespace keldo::agent
