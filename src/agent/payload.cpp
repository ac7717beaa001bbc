#include "agent/payload.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "agent/rows.hpp"
#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/quoted.hpp"
#include "text/trim.hpp"

namespace keldo::agent {
namespace {

enum class HeaderKey {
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

struct HeaderPrefix {
  std::string_view prefix;
  HeaderKey key;
};

constexpr std::array<HeaderPrefix, 10> kHeaderPrefixes = {{
    {"thread: ", HeaderKey::Thread},
    {"context_window: ", HeaderKey::ContextWindow},
    {"context_used: ", HeaderKey::ContextUsed},
    {"payload_id: ", HeaderKey::PayloadId},
    {"parent_payload_id: ", HeaderKey::ParentPayloadId},
    {"agent_id: ", HeaderKey::AgentId},
    {"session_id: ", HeaderKey::SessionId},
    {"schema_version: ", HeaderKey::SchemaVersion},
    {"meta: ", HeaderKey::Meta},
    {"records: ", HeaderKey::Records},
}};

struct StringHeaderLine {
  std::string_view dict_key;
  std::string_view prefix;
  std::optional<std::string_view> PayloadHeadValues::* field;
};

// In the order of the header lines.
constexpr std::array<StringHeaderLine, 6> kStringHeaderLines = {{
    {"thread_id", "thread: ", &PayloadHeadValues::thread_id},
    {"payload_id", "payload_id: ", &PayloadHeadValues::payload_id},
    {"parent_payload_id", "parent_payload_id: ", &PayloadHeadValues::parent_payload_id},
    {"agent_id", "agent_id: ", &PayloadHeadValues::agent_id},
    {"session_id", "session_id: ", &PayloadHeadValues::session_id},
    {"schema_version", "schema_version: ", &PayloadHeadValues::schema_version},
}};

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

void append_string_line(std::string& out, std::string_view prefix,
                        const std::optional<std::string_view>& value) {
  if (!value) return;
  out.append(prefix);
  out.append(*value);
  out.push_back('\n');
}

void append_number_line(std::string& out, std::string_view prefix, const std::optional<HeaderNumber>& value) {
  if (!value) return;
  out.append(prefix);
  if (value->negative) out.push_back('-');
  text::append_u64(out, value->magnitude);
  out.push_back('\n');
}

std::optional<std::string_view> borrowed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::optional<HeaderNumber> signed_number(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return HeaderNumber::from_signed(*v);
}

PayloadReadError bad_line(std::string_view what, std::string_view line) {
  std::string m(what);
  text::append_quoted(m, line);
  return PayloadReadError{std::move(m)};
}

const HeaderPrefix* header_prefix_of(std::string_view line) {
  const auto match = std::find_if(kHeaderPrefixes.begin(), kHeaderPrefixes.end(),
                                  [line](const HeaderPrefix& p) { return line.starts_with(p.prefix); });
  return match == kHeaderPrefixes.end() ? nullptr : &*match;
}

}  // namespace

bool is_header_line(std::string_view line) { return header_prefix_of(line) != nullptr; }

PayloadHeadValues head_values(const PayloadHeader& header) {
  return {
      .thread_id = borrowed(header.thread_id),
      .context_window = signed_number(header.context_window),
      .context_used = signed_number(header.context_used),
      .payload_id = borrowed(header.payload_id),
      .parent_payload_id = borrowed(header.parent_payload_id),
      .agent_id = borrowed(header.agent_id),
      .session_id = borrowed(header.session_id),
      .schema_version = borrowed(header.schema_version),
      .meta_fields = header.meta_fields,
  };
}

std::optional<HeaderError> check_payload_head(const PayloadHeadValues& values) {
  for (const StringHeaderLine& line : kStringHeaderLines) {
    const std::optional<std::string_view>& value = values.*line.field;
    if (value && holds_line_feed(*value)) return line_break_error(line.dict_key);
  }
  for (const std::string& name : values.meta_fields) {
    if (holds_line_feed(name)) return line_break_error("meta_fields");
  }
  return std::nullopt;
}

void append_payload_head(std::string& out, const PayloadHeadValues& values, uint64_t record_count) {
  out.append(kAgentMagic);
  out.push_back('\n');
  append_string_line(out, "thread: ", values.thread_id);
  append_number_line(out, "context_window: ", values.context_window);
  append_number_line(out, "context_used: ", values.context_used);
  append_string_line(out, "payload_id: ", values.payload_id);
  append_string_line(out, "parent_payload_id: ", values.parent_payload_id);
  append_string_line(out, "agent_id: ", values.agent_id);
  append_string_line(out, "session_id: ", values.session_id);
  append_string_line(out, "schema_version: ", values.schema_version);
  if (!values.meta_fields.empty()) {
    out.append("meta: ");
    for (size_t k = 0; k < values.meta_fields.size(); ++k) {
      if (k > 0) out.push_back(',');
      out.append(values.meta_fields[k]);
    }
    out.push_back('\n');
  }
  out.append("records: ");
  text::append_u64(out, record_count);
  out.push_back('\n');
}

Result<bool, PayloadReadError> HeaderLineReader::feed(std::string_view line) {
  const HeaderPrefix* match = header_prefix_of(line);
  if (!match) return false;
  const std::string_view rest = line.substr(match->prefix.size());
  const std::string_view value = text::trim(rest);
  switch (match->key) {
    case HeaderKey::Thread:
      header_.thread_id.emplace(value);
      break;
    case HeaderKey::ContextWindow:
      header_.context_window = text::parse_i64(value);
      if (!header_.context_window) return bad_line(texts_->bad_context_window, line);
      break;
    case HeaderKey::ContextUsed:
      header_.context_used = text::parse_i64(value);
      if (!header_.context_used) return bad_line(texts_->bad_context_used, line);
      break;
    case HeaderKey::PayloadId:
      header_.payload_id.emplace(value);
      break;
    case HeaderKey::ParentPayloadId:
      header_.parent_payload_id.emplace(value);
      break;
    case HeaderKey::AgentId:
      header_.agent_id.emplace(value);
      break;
    case HeaderKey::SessionId:
      header_.session_id.emplace(value);
      break;
    case HeaderKey::SchemaVersion:
      header_.schema_version.emplace(value);
      break;
    case HeaderKey::Meta:
      if (std::optional<PayloadReadError> e = read_meta(rest)) return std::move(*e);
      break;
    case HeaderKey::Records: {
      const std::optional<uint64_t> count = text::parse_u64(value);
      if (!count) return bad_line(texts_->bad_record_count, line);
      header_.record_count = *count;
      return true;
    }
  }
  return false;
}

// Replaces the meta list from the text after "meta: ", or refuses the names
// outside the four as the policy says.
std::optional<PayloadReadError> HeaderLineReader::read_meta(std::string_view list) {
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
  header_.meta_fields = std::move(names);
  return std::nullopt;
}

std::optional<PayloadReadError> check_magic_line(std::string_view line, const PayloadReadTexts& texts) {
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
  while (pos <= text.size()) {
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    Result<bool, PayloadReadError> read = reader.feed(text.substr(pos, end - pos));
    pos = end + 1;
    if (!read) return std::move(read).error();
    if (read.value()) {
      rows = pos <= text.size() ? text.substr(pos) : std::string_view();
      return std::move(reader).header();
    }
  }
  return PayloadReadError{"records: not found"};
}

Result<PayloadHeader, PayloadReadError> read_payload_head(std::string_view text, std::string_view& rows,
                                                          const PayloadReadTexts& texts) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t first_lf = text.find('\n');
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
    if (row.empty()) return AgentError::parse(blank_row_error(i, kTexts).message);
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
  void meta(const MetaView& meta) override {
    builder_.meta(meta);
    records_.push_back(std::move(builder_.record));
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
  Result<PayloadHeader> header = parse_agent_payload(text, collector);
  if (!header) return std::move(header).error();
  payload.header = std::move(header).value();
  return payload;
}

}  // namespace keldo::agent
