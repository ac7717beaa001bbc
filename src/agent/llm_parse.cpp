/*
 * Recovers an agent payload from language-model output. SortedLlmOutput strips fence lines, trims
 * the text, finds the magic line and splits the lines after it into header lines and rows. It
 * keeps views into its own cleaned_ copy. parse_llm_output first hands the rebuilt text, whose
 * record count now matches the rows, to the normal payload parser. If that fails, it decodes each
 * row alone with the first meta line's names and keeps the rows that decode.
 */
#include "agent/llm_parse.hpp"

#include "agent/payload.hpp"
#include "agent/rows.hpp"
#include "agent/validate.hpp"
#include "text/decimal.hpp"
#include "text/lines.hpp"
#include "text/trim.hpp"

namespace keldo::agent {
namespace {

// Both prefixes come from the header table, so sorting and rebuilding compare against the same
// text that append_payload_head writes.
constexpr std::string_view kRecordsKey = header_line(HeaderKey::Records).prefix;
constexpr std::string_view kMetaKey = header_line(HeaderKey::Meta).prefix;

bool is_fence(std::string_view line) { return text::trim(line).starts_with("```"); }

}  // namespace

std::vector<std::string_view> llm_output_lines(std::string_view raw_text) {
  std::vector<std::string_view> lines;
  text::split_lines(raw_text, lines);
  // Fences go before the magic line is searched for, so an opening fence above it or a closing one
  // among the rows never reaches the sorter.
  std::erase_if(lines, is_fence);
  return lines;
}

bool is_row_line(std::string_view trimmed_line) {
  const size_t bar = trimmed_line.find('|');
  const std::string_view head = bar == std::string_view::npos ? trimmed_line : trimmed_line.substr(0, bar);
  return is_record_type(record_type_from_name(text::trim(head)));
}

SortedLlmOutput::SortedLlmOutput(std::string_view raw_text) {
  {
    // The join lives only in this block; cleaned_ keeps the trimmed copy, and every view held
    // afterwards points into cleaned_, not into raw_text.
    const std::vector<std::string_view> kept = llm_output_lines(raw_text);
    size_t size = 0;
    // One byte per line is added for its line feed; the last line needs none, so this reserves one
    // byte more than the join uses.
    for (const std::string_view l : kept) size += l.size() + 1;
    std::string joined;
    joined.reserve(size);
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined.append(kept[i]);
    }
    cleaned_ = std::string(text::trim(joined));
  }
  std::vector<std::string_view> lines;
  text::split_lines(cleaned_, lines);
  size_t i = 0;
  while (i < lines.size() && text::trim(lines[i]) != kAgentMagic) ++i;
  // Without a magic line found_magic_ stays false and both lists stay empty.
  if (i == lines.size()) return;
  found_magic_ = true;
  bool records_section = false;
  // Before a "records: " line, header-prefixed lines and any other non-row text become header
  // lines. After it, only rows are kept, and other text, later header lines included, is dropped.
  // Example: "thread: t1", "note", "records: 9", "msg|...", "junk" gives three header lines and
  // one row.
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = text::trim(lines[i]);
    if (line.empty()) continue;
    if (!records_section && is_header_line(line)) {
      header_lines_.push_back(line);
      records_section = line.starts_with(kRecordsKey);
    } else if (is_row_line(line)) {
      rows_.push_back(line);
    } else if (!records_section) {
      header_lines_.push_back(line);
    }
  }
}

std::string SortedLlmOutput::rebuild() const {
  std::string count;
  text::append_u64(count, rows_.size());
  // The estimate adds the count's length once more for each header line, which covers the replaced
  // records line; it only sizes the reservation.
  size_t size = kAgentMagic.size() + 1 + kRecordsKey.size() + count.size() + 1;
  for (const std::string_view l : header_lines_) size += l.size() + count.size() + 1;
  for (const std::string_view r : rows_) size += r.size() + 1;
  std::string out;
  out.reserve(size);
  out.append(kAgentMagic);
  out.push_back('\n');
  bool counted = false;
  for (const std::string_view l : header_lines_) {
    // The declared number is replaced by the real one, so a model that wrote "records: 3" over two
    // rows yields "records: 2".
    if (l.starts_with(kRecordsKey)) {
      out.append(kRecordsKey);
      out.append(count);
      counted = true;
    } else {
      out.append(l);
    }
    out.push_back('\n');
  }
  // Without a records line the header would never end for the payload parser, so one is added
  // after the other header lines.
  if (!counted) {
    out.append(kRecordsKey);
    out.append(count);
    out.push_back('\n');
  }
  for (const std::string_view r : rows_) {
    out.append(r);
    out.push_back('\n');
  }
  return out;
}

std::vector<std::string> SortedLlmOutput::meta_names(MetaLine which) const {
  const std::string_view* line = nullptr;
  for (const std::string_view& l : header_lines_) {
    if (!l.starts_with(kMetaKey)) continue;
    // The pointer moves to each later meta line unless First stops at the first match, so Last
    // ends on the final one.
    line = &l;
    if (which == MetaLine::First) break;
  }
  std::vector<std::string> names;
  if (!line) return names;
  std::string_view rest = line->substr(kMetaKey.size());
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

Result<AgentPayload, std::string> parse_llm_output(std::string_view raw_text,
                                                   std::optional<std::string_view> thread_id, bool strict) {
  const auto fail = [&](std::string_view failure) -> Result<AgentPayload, std::string> {
    if (strict) return std::string(failure);
    return make_error_payload(failure, thread_id.value_or(kFallbackThread));
  };
  const SortedLlmOutput sorted(raw_text);
  if (!sorted.found_magic()) return fail(kNoMagicLineFailure);
  {
    // The rebuilt text goes through the full parser; when that succeeds its payload is returned
    // unchanged, with the thread from the text, not the argument.
    Result<AgentPayload> decoded = parse_agent_payload(sorted.rebuild());
    if (decoded) return std::move(decoded).value();
  }
  AgentPayload repaired;
  repaired.header.meta_fields = sorted.meta_names(MetaLine::First);
  std::vector<std::string_view> columns;
  for (const std::string_view row : sorted.rows()) {
    // Rows that fail to decode are skipped without a trace; the columns vector is scratch shared
    // by all rows.
    Result<AgentRecord> r = decode_record_row(row, repaired.header.meta_fields, columns);
    if (r) repaired.records.push_back(std::move(r).value());
  }
  if (repaired.records.empty()) return fail(kRepairFailure);
  // Apart from meta names, thread and count, header values from the text are not carried into a
  // repaired payload.
  if (thread_id) repaired.header.thread_id = std::string(*thread_id);
  // The count is the number of rows kept, so five rows with two failing give 3.
  repaired.header.record_count = repaired.records.size();
  return repaired;
}

}  // namespace keldo::agent
