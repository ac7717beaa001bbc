/*
 * Reads and writes the text form of a payload: magic line, header lines, a "records: " line, then
 * one row per line. Writing borrows the header as PayloadHeadValues and appends lines through
 * for_each_header_value, so their order and prefixes follow kHeaderLines. Reading goes from
 * read_payload_head to read_payload_header, which feeds lines to HeaderLineReader until the
 * records line. parse_agent_payload then checks the row count and passes each row to
 * read_record_row, which reports to a RecordVisitor. Error wording comes from a PayloadReadTexts
 * table handed down the read functions.
 */
#include "agent/payload.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/rows.hpp"
#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/quoted.hpp"
#include "text/trim.hpp"

namespace keldo::agent {
namespace {

// FirstName makes the first unknown meta name an error at once instead of collecting all of them.
constexpr PayloadReadTexts kTexts = {
    .too_short = "payload too short",
    .bad_magic = "bad magic: expected ",
    .bad_context_window = "bad context_window: ",
    .bad_context_used = "bad context_used: ",
    .bad_record_count = "bad record count: ",
    .unknown_meta = "unknown meta field: ",
    .unknown_meta_policy = UnknownMetaPolicy::FirstName,
    .count_mismatch = "record count mismatch: declared ",
    .blank_row = "blank line at row ",
};

HeaderError line_break_error(std::string_view dict_key) {
  std::string m = "header value for '";
  m.append(dict_key);
  m.append("' holds a line break");
  return HeaderError{std::move(m)};
}

bool holds_line_feed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

// The overloads are picked by the value's type; an absent value writes no line at all.
void append_line(std::string& out, std::string_view prefix, const std::optional<std::string_view>& value) {
  if (!value) return;
  out.append(prefix);
  out.append(*value);
  out.push_back('\n');
}

void append_line(std::string& out, std::string_view prefix, const std::optional<HeaderNumber>& value) {
  if (!value) return;
  out.append(prefix);
  if (value->negative) out.push_back('-');
  // The sign is written apart from the magnitude, so a negative flag with magnitude 5 gives "-5".
  text::append_u64(out, value->magnitude);
  out.push_back('\n');
}

// These views point into the owned header, so values made from them must not outlive it.
std::optional<std::string_view> borrowed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::optional<HeaderNumber> borrowed(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return HeaderNumber::from_signed(*v);
}

std::span<const std::string> borrowed(const std::vector<std::string>& names) { return names; }

PayloadReadError bad_line(std::string_view what, std::string_view line) {
  std::string m(what);
  text::append_quoted(m, line);
  return PayloadReadError{std::move(m)};
}

const HeaderLine* header_line_of(std::string_view line) {
  // The first table entry whose prefix starts the line wins. Prefixes end in ": ", so "thread:x"
  // without the space is no header line.
  const auto match = std::find_if(kHeaderLines.begin(), kHeaderLines.end(),
                                  [line](const HeaderLine& h) { return line.starts_with(h.prefix); });
  return match == kHeaderLines.end() ? nullptr : &*match;
}

}  // namespace

bool is_header_line(std::string_view line) { return header_line_of(line) != nullptr; }

PayloadHeadValues head_values(const PayloadHeader& header) {
  PayloadHeadValues values;
  // for_each_header_value hands the lambda the borrowed and the owned member of the same line
  // together.
  for_each_header_value([](HeaderKey, auto& value, const auto& owned) { value = borrowed(owned); }, values,
                        header);
  return values;
}

std::optional<HeaderError> check_payload_head(const PayloadHeadValues& values) {
  std::optional<HeaderError> error;
  for_each_header_value(
      [&error](HeaderKey key, const auto& value) {
        using Value = std::remove_cvref_t<decltype(value)>;
        // Once an error is set the remaining lines are not checked, so the first offending line in
        // table order is reported.
        if (error) return;
        // Only text values and meta names can hold a line feed; numbers are not checked.
        if constexpr (std::is_same_v<Value, std::optional<std::string_view>>) {
          if (value && holds_line_feed(*value)) error = line_break_error(header_line(key).dict_key);
        } else if constexpr (std::is_same_v<Value, std::span<const std::string>>) {
          if (std::any_of(value.begin(), value.end(), holds_line_feed)) {
            error = line_break_error(header_line(key).dict_key);
          }
        }
      },
      values);
  return error;
}

void append_payload_head(std::string& out, const PayloadHeadValues& values, uint64_t record_count) {
  out.append(kAgentMagic);
  out.push_back('\n');
  for_each_header_value(
      [&out](HeaderKey key, const auto& value) {
        using Value = std::remove_cvref_t<decltype(value)>;
        const std::string_view prefix = header_line(key).prefix;
        if constexpr (std::is_same_v<Value, std::span<const std::string>>) {
          // An empty meta list writes no meta line. Names are joined by bare commas, as in
          // "parent_id,priority".
          if (value.empty()) return;
          out.append(prefix);
          for (size_t k = 0; k < value.size(); ++k) {
            if (k > 0) out.push_back(',');
            out.append(value[k]);
          }
          out.push_back('\n');
        } else {
          append_line(out, prefix, value);
        }
      },
      values);
  // The records line is always written last, with the count the caller gives, whatever the header
  // stored.
  out.append(header_line(HeaderKey::Records).prefix);
  text::append_u64(out, record_count);
  out.push_back('\n');
}

// Returns true only for the records line, which ends the header. Other header lines return false,
// and lines matching no prefix are ignored the same way.
Result<bool, PayloadReadError> HeaderLineReader::feed(std::string_view line) {
  const HeaderLine* match = header_line_of(line);
  if (!match) return false;
  const std::string_view rest = line.substr(match->prefix.size());
  const std::string_view value = text::trim(rest);
  if (match->key == HeaderKey::Records) {
    const std::optional<uint64_t> count = text::parse_u64(value);
    // A count parse_u64 rejects becomes an error quoting the whole line.
    if (!count) return bad_line(texts_->bad_record_count, line);
    header_.record_count = *count;
    return true;
  }
  if (match->key == HeaderKey::Meta) {
    // The untrimmed rest is passed because read_meta trims each piece itself. Meta returns false,
    // so reading continues.
    if (std::optional<PayloadReadError> e = read_meta(rest)) return std::move(*e);
    return false;
  }
  std::optional<PayloadReadError> error;
  // The lambda runs for every member but acts only on the matching key. A repeated line of the
  // same key overwrites the earlier value.
  for_each_header_value(
      [&](HeaderKey key, auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if (key != match->key) return;
        if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
          field.emplace(value);
        } else if constexpr (std::is_same_v<Field, std::optional<int64_t>>) {
          field = text::parse_i64(value);
          // A failed parse leaves the field empty, and the error names which of the two numeric
          // lines was bad.
          if (!field) {
            error = bad_line(
                key == HeaderKey::ContextWindow ? texts_->bad_context_window : texts_->bad_context_used,
                line);
          }
        }
      },
      header_);
  if (error) return std::move(*error);
  return false;
}

// Replaces the meta list from the text after "meta: ", or refuses the names
// outside the four as the policy says.
std::optional<PayloadReadError> HeaderLineReader::read_meta(std::string_view list) {
  // With FirstName the first unknown piece ends reading. Otherwise every unknown piece is gathered
  // and reported in brackets, separated by ", ".
  const bool first_only = texts_->unknown_meta_policy == UnknownMetaPolicy::FirstName;
  std::vector<std::string> names;
  std::vector<std::string_view> unknown;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string_view piece = text::trim(
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      if (meta_field_from_name(piece)) {
        names.emplace_back(piece);
      } else if (first_only) {
        return bad_line(texts_->unknown_meta, piece);
      } else {
        unknown.push_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!unknown.empty()) {
    std::string m(texts_->unknown_meta);
    m.push_back('[');
    for (size_t k = 0; k < unknown.size(); ++k) {
      if (k > 0) m.append(", ");
      text::append_quoted(m, unknown[k]);
    }
    m.push_back(']');
    return PayloadReadError{std::move(m)};
  }
  // The earlier list is replaced only when every name is known; on an error header_.meta_fields is
  // left as it was.
  header_.meta_fields = std::move(names);
  return std::nullopt;
}

std::optional<PayloadReadError> check_magic_line(std::string_view line, const PayloadReadTexts& texts) {
  // The comparison is exact: leading or trailing spaces on the magic line fail it.
  if (line == kAgentMagic) return std::nullopt;
  std::string m(texts.bad_magic);
  text::append_quoted(m, kAgentMagic);
  m.append(", got ");
  text::append_quoted(m, line);
  return PayloadReadError{std::move(m)};
}

Result<PayloadHeader, PayloadReadError> read_payload_header(std::string_view text, std::string_view& rows,
                                                            const PayloadReadTexts& texts) {
  HeaderLineReader reader(texts);
  size_t pos = 0;
  // The <= bound feeds a final line that has no line feed. Empty text feeds one empty line.
  while (pos <= text.size()) {
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    Result<bool, PayloadReadError> read = reader.feed(text.substr(pos, end - pos));
    // Without a line feed, pos becomes text.size() + 1, which ends the loop and is why the rows
    // slice below is guarded.
    pos = end + 1;
    if (!read) return std::move(read).error();
    if (read.value()) {
      rows = pos <= text.size() ? text.substr(pos) : std::string_view();
      return std::move(reader).header();
    }
  }
  // The text ran out without a records line.
  return PayloadReadError{"records: not found"};
}

Result<PayloadHeader, PayloadReadError> read_payload_head(std::string_view text, std::string_view& rows,
                                                          const PayloadReadTexts& texts) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t first_lf = text.find('\n');
  // A text that, after trailing line feeds are stripped, holds only one line has no header to
  // read.
  if (first_lf == std::string_view::npos) return PayloadReadError{std::string(texts.too_short)};
  if (std::optional<PayloadReadError> e = check_magic_line(text.substr(0, first_lf), texts)) {
    return std::move(*e);
  }
  return read_payload_header(text.substr(first_lf + 1), rows, texts);
}

std::optional<PayloadReadError> check_row_count(uint64_t declared, uint64_t found,
                                                const PayloadReadTexts& texts) {
  if (found == declared) return std::nullopt;
  std::string m(texts.count_mismatch);
  text::append_u64(m, declared);
  m.append(", found ");
  text::append_u64(m, found);
  return PayloadReadError{std::move(m)};
}

PayloadReadError blank_row_error(uint64_t row, const PayloadReadTexts& texts) {
  std::string m(texts.blank_row);
  text::append_u64(m, row);
  return PayloadReadError{std::move(m)};
}

Result<PayloadHeader> parse_agent_payload(std::string_view text, RecordVisitor& visitor) {
  std::string_view rows;
  Result<PayloadHeader, PayloadReadError> header = read_payload_head(text, rows, kTexts);
  if (!header) return AgentError::parse(std::move(header.error().message));

  // Rows end without a line feed because trailing ones were stripped, so rows are line feeds plus
  // one: "a\nb" gives 2, empty gives 0.
  const uint64_t found =
      rows.empty() ? 0 : static_cast<uint64_t>(text::count_of<'\n'>(rows.data(), rows.size())) + 1;
  if (std::optional<PayloadReadError> e = check_row_count(header.value().record_count, found, kTexts)) {
    return AgentError::parse(std::move(e->message));
  }

  const std::vector<std::string>& meta_fields = header.value().meta_fields;
  RowScratch scratch;
  size_t pos = 0;
  for (uint64_t i = 1; i <= found; ++i) {
    const size_t lf = rows.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? rows.size() : lf;
    const std::string_view row = rows.substr(pos, end - pos);
    pos = end + 1;
    // Inner blank lines are counted as rows above but rejected here, numbered from 1.
    if (row.empty()) return AgentError::parse(blank_row_error(i, kTexts).message);
    // scratch is reused across rows. A visitor has already seen every earlier row when an error
    // returns, and the message is prefixed with "row i: ".
    if (std::optional<AgentError> e = read_record_row(row, meta_fields, scratch, visitor)) {
      std::string m = "row ";
      text::append_u64(m, i);
      m.append(": ");
      e->append_display(m);
      return AgentError::parse(std::move(m));
    }
  }
  return std::move(header).value();
}

namespace {

// Collects the records of a payload: each is complete once its meta values
// have been handed over.
class RecordCollector final : public RecordVisitor {
 public:
  explicit RecordCollector(std::vector<AgentRecord>& records) : records_(records) {}

  void common(RecordType type, std::string_view id, std::string_view thread_id, int64_t step) override {
    builder_.common(type, id, thread_id, step);
  }
  void field(const FieldView& value) override { builder_.field(value); }
  // meta is taken as the last call for a row, so the record is pushed here.
  void meta(const MetaView& meta) override {
    builder_.meta(meta);
    records_.push_back(std::move(builder_.record));
    // The moved-from record is reset so the next row starts from default fields and meta.
    builder_.record = AgentRecord{};
  }

 private:
  std::vector<AgentRecord>& records_;
  RecordBuilder builder_;
};

}  // namespace

Result<AgentPayload> parse_agent_payload(std::string_view text) {
  AgentPayload payload;
  RecordCollector collector(payload.records);
  // The collector fills payload.records as rows parse; on an error the partly filled payload is
  // dropped.
  Result<PayloadHeader> header = parse_agent_payload(text, collector);
  if (!header) return std::move(header).error();
  payload.header = std::move(header).value();
  return payload;
}

}  // namespace keldo::agent
