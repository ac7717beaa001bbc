// Record rows: one record as a row of "|"-separated columns (the common
// columns, the type's fields, the meta columns) and the row read back. The
// reading sequence is shared with the dict-level codec, which brings its own
// refusal texts and makes its own values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error.hpp"
#include "agent/field_tokens.hpp"
#include "agent/model.hpp"
#include "text/quoted.hpp"
#include "text/reserved.hpp"

namespace keldo::agent {

// Columns of a row as slices of it; at least one. Rows without a double
// quote split on every "|"; otherwise quoted columns run to their closing
// quote, which they keep. `out` is cleared first.
void split_row_fields(std::string_view row, std::vector<std::string_view>& out);

// Appends the record's row (no line end) with one meta column per name.
void encode_record_row(Buffer& out, const AgentRecord& record, std::span<const std::string> meta_names);

// Reads one row; `columns` is scratch space that callers reading many rows
// can keep between calls.
Result<AgentRecord> decode_record_row(std::string_view row, std::span<const std::string> meta_names,
                                      std::vector<std::string_view>& columns);

// The meta values of one record, texts borrowed.
struct MetaView {
  std::optional<std::string_view> parent_id;
  std::optional<std::string_view> from_agent;
  std::optional<std::string_view> to_agent;
  std::optional<int64_t> priority;

  static MetaView of(const RecordMeta& meta);
  void assign_to(RecordMeta& out) const;
};

// The parts of one record in row order: the common columns, each field, then
// the meta values. Row readers and other record sources hand them over one
// at a time, so that a consumer builds what it needs without an AgentRecord
// in between. Views are valid during the call only.
class RecordVisitor {
 public:
  virtual void common(RecordType type, std::string_view id, std::string_view thread_id, int64_t step) = 0;
  virtual void field(const FieldView& value) = 0;
  virtual void meta(const MetaView& meta) = 0;

 protected:
  ~RecordVisitor() = default;
};

// Hands an AgentRecord's parts to a visitor.
void visit_record(const AgentRecord& record, RecordVisitor& visitor);

// Appends the row (no line end) of each record it visits.
class RowWriter final : public RecordVisitor {
 public:
  RowWriter(Buffer& out, std::span<const std::string> meta_names) : out_(out), meta_names_(meta_names) {}

  void common(RecordType type, std::string_view id, std::string_view thread_id, int64_t step) override;
  void field(const FieldView& value) override;
  void meta(const MetaView& meta) override;

 private:
  Buffer& out_;
  std::span<const std::string> meta_names_;
};

// Builds the record it visits into `record`, reusing its storage.
class RecordBuilder final : public RecordVisitor {
 public:
  AgentRecord record;

  void common(RecordType type, std::string_view id, std::string_view thread_id, int64_t step) override;
  void field(const FieldView& value) override;
  void meta(const MetaView& meta) override;
};

// Storage that a reader of many rows keeps between them: the column slices
// and the unquoted texts of the row being read.
struct RowScratch {
  std::vector<std::string_view> columns;
  std::string id;
  std::string thread_id;
  std::string token;
  // One per string meta field, by MetaField: all four but the last,
  // priority.
  std::array<std::string, kMetaFieldNames.size() - 1> meta;
};

// decode_record_row handing the row's parts to `visitor` as they are read,
// with the same checks in the same order. On a failure the visitor may
// already have received the first parts of the row.
std::optional<AgentError> read_record_row(std::string_view row, std::span<const std::string> meta_names,
                                          RowScratch& scratch, RecordVisitor& visitor);

// The words a row reader's refusals are made of; each reader has its own.
struct RowReadTexts {
  // The whole message for a row that is one empty column; when empty, such
  // a row is read on as one of the unknown type "".
  std::string_view empty_row;
  std::string_view unknown_type;  // + quoted type name
  // + quoted type name + " expects " + n + " fields, got " + m
  std::string_view count_mismatch;
  std::string_view required_null;  // + quoted field name + " is null"
  // When not empty, these and the quoted row end the two messages above.
  std::string_view count_row_sep;
  std::string_view required_row_sep;
};

AgentError row_count_error(std::string_view row, std::string_view type_name, size_t expected, size_t found,
                           const RowReadTexts& texts);
AgentError required_null_error(std::string_view row, std::string_view field, const RowReadTexts& texts);

// The reading sequence of one row: split it, look its type up, check its
// column count, then hand the columns over in row order to `sink`, a
// required field's null token refused before it reaches the sink:
//   sink.common(type, id, thread_id, step)      the three common tokens
//   sink.field(position, column, spec, token)   each field of the type
//   sink.meta(k, column, token)                 each of `meta_count` meta columns
//   sink.finish()
// each returning std::optional<AgentError>, the first error ending the read.
// The reader's own refusals are of kind Parse. A sink decides each token's
// grammar, its refusals and the values it makes.
template <class Sink>
std::optional<AgentError> read_row(std::string_view row, size_t meta_count, const RowReadTexts& texts,
                                   std::vector<std::string_view>& columns, Sink& sink) {
  split_row_fields(row, columns);
  if (!texts.empty_row.empty() && columns.size() == 1 && columns[0].empty()) {
    return AgentError::parse(std::string(texts.empty_row));
  }
  const std::string_view type_name = columns[0];
  const RecordType type = record_type_from_name(type_name);
  if (!is_record_type(type)) {
    std::string m(texts.unknown_type);
    m += text::quoted(type_name);
    return AgentError::parse(std::move(m));
  }
  const RecordSchema& schema = schema_of(type);
  const size_t meta_start = schema.columns_before_meta();
  const size_t expected = meta_start + meta_count;
  if (columns.size() != expected) return row_count_error(row, type_name, expected, columns.size(), texts);
  if (std::optional<AgentError> e = sink.common(type, columns[1], columns[2], columns[3])) return e;
  for (size_t p = 0; p < schema.fields.size(); ++p) {
    const FieldSpec& spec = schema.fields[p];
    const std::string_view token = columns[4 + p];
    if (spec.required && token == text::kNullToken) return required_null_error(row, spec.name, texts);
    if (std::optional<AgentError> e = sink.field(p, 4 + p, spec, token)) return e;
  }
  for (size_t k = 0; k < meta_count; ++k) {
    if (std::optional<AgentError> e = sink.meta(k, meta_start + k, columns[meta_start + k])) return e;
  }
  return sink.finish();
}

}  // namespace keldo::agent
