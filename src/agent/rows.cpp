/*
 * Writes and reads the rows of a payload text, with one record per row and its columns separated
 * by "|". Both directions go through RecordVisitor's calls in order: common, then each field, then
 * meta. visit_record feeds a record to RowWriter, which appends the columns. read_record_row has
 * read_row split a row and a VisitingSink decode each column and pass it on. decode_record_row
 * passes the columns to a RecordBuilder to get a whole AgentRecord. Meta columns follow the
 * header's meta names, one column per name, and decoded text lives in a caller's RowScratch that
 * is reused from row to row.
 */
#include "agent/rows.hpp"

#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/quoted.hpp"
#include "text/reserved.hpp"

namespace keldo::agent {
namespace {

void put_meta_column(Buffer& out, const MetaView& meta, std::string_view name) {
  const std::optional<MetaField> field = meta_field_from_name(name);
  // A name outside the four meta fields still gets a column, written as null, so RowWriter::meta
  // writes exactly one column per name.
  if (!field) return put_null_column(out);
  const std::optional<std::string_view>* text = nullptr;
  switch (*field) {
    case MetaField::ParentId:
      text = &meta.parent_id;
      break;
    case MetaField::FromAgent:
      text = &meta.from_agent;
      break;
    case MetaField::ToAgent:
      text = &meta.to_agent;
      break;
    case MetaField::Priority:
      return meta.priority ? put_int_column(out, *meta.priority) : put_null_column(out);
  }
  return *text ? put_string_column(out, **text) : put_null_column(out);
}

// Assigns into an existing string, so its buffer is reused when the same RecordMeta is filled row
// after row.
void assign_optional(std::optional<std::string>& out, std::optional<std::string_view> s) {
  if (!s) {
    out.reset();
  } else if (out) {
    out->assign(*s);
  } else {
    out.emplace(*s);
  }
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

// The views borrow from meta and stay valid only while it lives unchanged.
MetaView MetaView::of(const RecordMeta& meta) {
  return {view_of(meta.parent_id), view_of(meta.from_agent), view_of(meta.to_agent), meta.priority};
}

void MetaView::assign_to(RecordMeta& out) const {
  assign_optional(out.parent_id, parent_id);
  assign_optional(out.from_agent, from_agent);
  assign_optional(out.to_agent, to_agent);
  out.priority = priority;
}

namespace {

// The split of a row without a double quote, at every "|", in one pass;
// false (with `out` left partly filled) as soon as a double quote turns up.
bool split_plain_row(std::string_view row, std::vector<std::string_view>& out) {
  const char* p = row.data();
  const size_t n = row.size();
  size_t start = 0;
  size_t i = 0;
  // Sixteen bytes per step. Any double quote in the block aborts. Each set bit of the "|" mask,
  // lowest first, closes one field, and bars &= bars - 1 clears the bit just used.
  for (; i + 16 <= n; i += 16) {
    if (text::match_mask16<'"'>(p + i) != 0) return false;
    for (unsigned bars = text::match_mask16<'|'>(p + i); bars != 0; bars &= bars - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(bars));
      out.push_back(row.substr(start, at - start));
      start = at + 1;
    }
  }
  // The last n % 16 bytes, one at a time, by the same rules.
  for (; i < n; ++i) {
    if (p[i] == '"') return false;
    if (p[i] == '|') {
      out.push_back(row.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last bar is always a field: "a|b" gives two fields, "a|" gives "a" and an
  // empty field, and an empty row gives one empty field.
  out.push_back(row.substr(start));
  return true;
}

}  // namespace

void split_row_fields(std::string_view row, std::vector<std::string_view>& out) {
  out.clear();
  if (split_plain_row(row, out)) return;
  // Slow path for a row holding a double quote. A field that starts with a quote runs to its
  // closing quote, quotes included, so a "|" inside it is no separator. For x|"a""b"| the fields
  // are x, then "a""b" with the doubled quote passed over, then an empty one.
  out.clear();
  const size_t n = row.size();
  size_t i = 0;
  while (true) {
    size_t j;
    if (i < n && row[i] == '"') {
      // To the first double quote not followed by another; pairs are passed over.
      j = i + 1;
      while (true) {
        j += text::find_first_of<'"'>(row.data() + j, n - j);
        // An unterminated quote runs the field to the end of the row.
        if (j >= n) break;
        if (j + 1 < n && row[j + 1] == '"') {
          j += 2;
          continue;
        }
        ++j;
        break;
      }
    } else {
      const size_t bar = row.find('|', i);
      j = bar == std::string_view::npos ? n : bar;
    }
    out.push_back(row.substr(i, j - i));
    if (j >= n) return;
    if (row[j] == '|') {
      ++j;
      // A bar that ends the row still yields an empty last field, as the plain split does.
      if (j == n) {
        out.push_back(row.substr(n));
        return;
      }
    }
    i = j;
  }
}

void visit_record(const AgentRecord& record, RecordVisitor& visitor) {
  // The visitor order: common once, each field in turn, then meta once.
  visitor.common(record.type, record.id, record.thread_id, record.step);
  for (const FieldValue& v : record.fields) visitor.field(FieldView::of(v));
  visitor.meta(MetaView::of(record.meta));
}

void RowWriter::common(RecordType type, std::string_view id, std::string_view thread_id, int64_t step) {
  // Written in the order type name, id, thread_id, step, the columns that come first on the
  // reading side too.
  out_.append(record_type_name(type));
  put_string_column(out_, id);
  put_string_column(out_, thread_id);
  put_int_column(out_, step);
}

void RowWriter::field(const FieldView& value) { put_column(out_, value); }

void RowWriter::meta(const MetaView& meta) {
  // One column per header meta name, in the header's order, whatever meta the record holds.
  for (const std::string& name : meta_names_) put_meta_column(out_, meta, name);
}

void RecordBuilder::common(RecordType type, std::string_view id, std::string_view thread_id, int64_t step) {
  record.type = type;
  record.id.assign(id);
  record.thread_id.assign(thread_id);
  record.step = step;
  // fields is cleared because a builder can be reused for many rows; the other members are
  // overwritten in place.
  record.fields.clear();
}

void RecordBuilder::field(const FieldView& value) { record.fields.push_back(value.to_value()); }

void RecordBuilder::meta(const MetaView& meta) { meta.assign_to(record.meta); }

void encode_record_row(Buffer& out, const AgentRecord& record, std::span<const std::string> meta_names) {
  RowWriter writer(out, meta_names);
  visit_record(record, writer);
}

AgentError row_count_error(std::string_view row, std::string_view type_name, size_t expected, size_t found,
                           const RowReadTexts& texts) {
  // The message is count_mismatch, the quoted type name and both counts, so expected 3 and found 2
  // give "... expects 3 fields, got 2". The quoted row is appended after count_row_sep only when
  // that separator is non-empty.
  std::string m(texts.count_mismatch);
  text::append_quoted(m, type_name);
  m.append(" expects ");
  text::append_u64(m, expected);
  m.append(" fields, got ");
  text::append_u64(m, found);
  if (!texts.count_row_sep.empty()) {
    m.append(texts.count_row_sep);
    text::append_quoted(m, row);
  }
  return AgentError::parse(std::move(m));
}

AgentError required_null_error(std::string_view row, std::string_view field, const RowReadTexts& texts) {
  // Built the same way: required_null, the quoted field name, " is null", and the quoted row only
  // when required_row_sep is non-empty.
  std::string m(texts.required_null);
  text::append_quoted(m, field);
  m.append(" is null");
  if (!texts.required_row_sep.empty()) {
    m.append(texts.required_row_sep);
    text::append_quoted(m, row);
  }
  return AgentError::parse(std::move(m));
}

namespace {

// Both row separators are empty, so this codec's count and null-field messages never quote the
// row.
constexpr RowReadTexts kRowTexts = {
    .empty_row = {},
    .unknown_type = "unknown type: ",
    .count_mismatch = "type ",
    .required_null = "required field ",
    .count_row_sep = {},
    .required_row_sep = {},
};

// The type codes read_field_token takes for the common columns: id and thread_id as strings, step
// as an integer.
constexpr char kStr = static_cast<char>(FieldType::Str);
constexpr char kInt = static_cast<char>(FieldType::Int);

// A string common column's text, empty for null; nothing for another kind.
std::optional<std::string_view> common_text(const FieldView& v) {
  // A null id or thread_id reads as empty text, so a null id gives a record whose id is empty.
  if (v.kind == FieldKind::Null) return std::string_view();
  if (v.kind == FieldKind::Str) return v.text;
  return std::nullopt;
}

// This codec's values: tokens read by read_field_token, the common columns
// checked for their kinds, meta columns outside the four passed over, and
// the parts handed to a visitor.
class VisitingSink {
 public:
  VisitingSink(std::span<const std::string> meta_names, RowScratch& scratch, RecordVisitor& visitor)
      : meta_names_(meta_names), scratch_(scratch), visitor_(visitor) {}

  std::optional<AgentError> common(RecordType type, std::string_view id_token, std::string_view thread_token,
                                   std::string_view step_token) {
    // All three tokens are decoded before any kind is checked, so a token that fails to decode is
    // reported before a kind mismatch. id and thread_id each have their own scratch string so both
    // views stay valid up to visitor_.common; step may reuse scratch_.token because only its
    // integer is kept.
    Result<FieldView> id = read_field_token(id_token, kStr, scratch_.id);
    if (!id) return std::move(id).error();
    Result<FieldView> thread_id = read_field_token(thread_token, kStr, scratch_.thread_id);
    if (!thread_id) return std::move(thread_id).error();
    Result<FieldView> step = read_field_token(step_token, kInt, scratch_.token);
    if (!step) return std::move(step).error();

    const std::optional<std::string_view> id_text = common_text(id.value());
    if (!id_text) return AgentError::field_decode("id must be string");
    const std::optional<std::string_view> thread_text = common_text(thread_id.value());
    if (!thread_text) return AgentError::field_decode("thread_id must be string");
    int64_t step_value = 0;
    switch (step.value().kind) {
      // A null step is passed on as 0.
      case FieldKind::Null:
        break;
      case FieldKind::Int:
        step_value = step.value().integer;
        break;
      default:
        return AgentError::field_decode("step must be int");
    }
    visitor_.common(type, *id_text, *thread_text, step_value);
    return std::nullopt;
  }

  std::optional<AgentError> field(size_t, size_t, const FieldSpec& spec, std::string_view token) {
    // scratch_.token is reused for every field, so the visitor must take what it needs from the
    // view before the next field is read.
    Result<FieldView> v = read_field_token(token, static_cast<char>(spec.type), scratch_.token);
    if (!v) return std::move(v).error();
    visitor_.field(v.value());
    return std::nullopt;
  }

  std::optional<AgentError> meta(size_t k, size_t, std::string_view token) {
    // Column k belongs to the k-th header meta name. A null token leaves that field unset, and a
    // name outside the four is passed over without decoding its token.
    if (token == text::kNullToken) return std::nullopt;
    const std::optional<MetaField> field = meta_field_from_name(meta_names_[k]);
    if (!field) return std::nullopt;
    if (*field == MetaField::Priority) {
      Result<FieldView> v = read_field_token(token, kInt, scratch_.token);
      if (!v) return std::move(v).error();
      // A priority that decodes to any kind but Int is dropped without error.
      if (v.value().kind == FieldKind::Int) meta_.priority = v.value().integer;
      return std::nullopt;
    }
    // The three string fields have their own storage, so that a value
    // read earlier stays valid while the others are read.
    std::string& storage = scratch_.meta[static_cast<size_t>(*field)];
    Result<FieldView> v = read_field_token(token, kStr, storage);
    if (!v) return std::move(v).error();
    std::string_view text;
    // A string field keeps text whatever kind it decodes to: a bool becomes the true or false
    // token, and any other kind is rendered into that field's storage, so an integer 7 becomes the
    // text 7.
    switch (v.value().kind) {
      case FieldKind::Str:
        text = v.value().text;
        break;
      case FieldKind::Bool:
        text = v.value().boolean ? text::kTrueToken : text::kFalseToken;
        break;
      default:
        storage.clear();
        append_field_value_text(storage, v.value().to_value());
        text = storage;
        break;
    }
    switch (*field) {
      case MetaField::ParentId:
        meta_.parent_id = text;
        break;
      case MetaField::FromAgent:
        meta_.from_agent = text;
        break;
      case MetaField::ToAgent:
        meta_.to_agent = text;
        break;
      case MetaField::Priority:
        break;
    }
    return std::nullopt;
  }

  std::optional<AgentError> finish() {
    // Meta reaches the visitor only after every meta column is read, since each column fills one
    // part of meta_.
    visitor_.meta(meta_);
    return std::nullopt;
  }

 private:
  std::span<const std::string> meta_names_;
  RowScratch& scratch_;
  RecordVisitor& visitor_;
  // Starts empty for each row, since a new sink is made per row, so meta fields without a column
  // stay nullopt.
  MetaView meta_;
};

}  // namespace

std::optional<AgentError> read_record_row(std::string_view row, std::span<const std::string> meta_names,
                                          RowScratch& scratch, RecordVisitor& visitor) {
  // A fresh sink per row; scratch and its columns vector carry over, so their buffers are reused
  // across rows.
  VisitingSink sink(meta_names, scratch, visitor);
  return read_row(row, meta_names.size(), kRowTexts, scratch.columns, sink);
}

Result<AgentRecord> decode_record_row(std::string_view row, std::span<const std::string> meta_names,
                                      std::vector<std::string_view>& columns) {
  RowScratch scratch;
  // The caller's columns vector is swapped in and swapped back before returning, on failure too,
  // so its capacity survives between calls; the strings of this local scratch do not.
  scratch.columns.swap(columns);
  RecordBuilder builder;
  std::optional<AgentError> error = read_record_row(row, meta_names, scratch, builder);
  scratch.columns.swap(columns);
  if (error) return std::move(*error);
  return std::move(builder.record);
}

}  // namespace keldo::agent
