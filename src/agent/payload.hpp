// The agent payload text: a magic line, header lines, a record-count line and
// one row per record, every line ending in a line feed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/error.hpp"
#include "agent/model.hpp"
#include "agent/rows.hpp"

namespace keldo::agent {

// A header number as its sign and magnitude, so that a signed and an
// unsigned 64-bit value are both written and compared exactly as given.
struct HeaderNumber {
  bool negative = false;
  uint64_t magnitude = 0;

  static HeaderNumber from_signed(int64_t v) {
    return {v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)};
  }
  static HeaderNumber from_unsigned(uint64_t v) { return {false, v}; }
  bool below(uint64_t v) const { return negative || magnitude < v; }
};

// The values of the header lines as a writer hands them over, borrowed.
using PayloadHeadValues = HeaderFields<std::string_view, HeaderNumber, std::span<const std::string>>;

PayloadHeadValues head_values(const PayloadHeader& header);

// The head of a payload text, for writers that make their rows one record at
// a time. A header string value or meta name holding a line feed would split
// its line and forge header lines or rows, so it is refused: "header value
// for '{key}' holds a line break", {key} being the header dict key
// (thread_id, payload_id, ..., meta_fields). Then the magic line and header
// lines, up to and including "records: {record_count}", each with its line
// feed.
std::optional<HeaderError> check_payload_head(const PayloadHeadValues& values);
void append_payload_head(std::string& out, const PayloadHeadValues& values, uint64_t record_count);

// Whether a line starts with the prefix of a header line: "thread: ",
// "context_window: ", ..., "meta: " or "records: ".
bool is_header_line(std::string_view line);

// How a "meta: " line that names fields outside the four is refused: by its
// first such name, or by all of them.
enum class UnknownMetaPolicy { FirstName, AllNames };

// The words a payload reader's refusals are made of; each reader has its own.
struct PayloadReadTexts {
  std::string_view too_short;           // the whole message
  std::string_view bad_magic;           // + quoted magic + ", got " + quoted line
  std::string_view bad_context_window;  // + quoted line
  std::string_view bad_context_used;    // + quoted line
  std::string_view bad_record_count;    // + quoted line
  // FirstName: + the quoted name; AllNames: + "[" + the quoted names
  // joined by ", " + "]".
  std::string_view unknown_meta;
  UnknownMetaPolicy unknown_meta_policy;
  std::string_view count_mismatch;  // + declared + ", found " + found
  std::string_view blank_row;       // + the row's number, from 1
};

// A payload reader's refusal, for the caller to raise as its own error.
struct PayloadReadError {
  std::string message;
};

// Header lines one at a time. Each line's effect depends only on the line and
// what came before it, so a reader fed line by line ends in the same state as
// one that reads all the lines at once. A line that starts with no header
// prefix is passed over.
class HeaderLineReader {
 public:
  explicit HeaderLineReader(const PayloadReadTexts& texts) : texts_(&texts) {}

  // True once the "records: " line has been read.
  Result<bool, PayloadReadError> feed(std::string_view line);
  const PayloadHeader& header() const& { return header_; }
  PayloadHeader&& header() && { return std::move(header_); }

 private:
  std::optional<PayloadReadError> read_meta(std::string_view list);

  const PayloadReadTexts* texts_;
  PayloadHeader header_;
};

std::optional<PayloadReadError> check_magic_line(std::string_view line, const PayloadReadTexts& texts);

// Reads the header lines of `text`, which starts right after the magic
// line's line feed and has no trailing line feeds, up to and including the
// first "records: " line ("records: not found" when there is none). On
// success `rows` is the text after that line's line feed (empty when no row
// follows).
Result<PayloadHeader, PayloadReadError> read_payload_header(std::string_view text, std::string_view& rows,
                                                            const PayloadReadTexts& texts);

// The same from a whole payload text: trailing line feeds dropped, then the
// magic line and the header lines.
Result<PayloadHeader, PayloadReadError> read_payload_head(std::string_view text, std::string_view& rows,
                                                          const PayloadReadTexts& texts);

// The refusal of a row count that is not the declared one, if any; and of a
// blank row.
std::optional<PayloadReadError> check_row_count(uint64_t declared, uint64_t found,
                                                const PayloadReadTexts& texts);
PayloadReadError blank_row_error(uint64_t row, const PayloadReadTexts& texts);

// Reads a whole payload text. Errors are of kind Parse; a row's own error is
// wrapped as "row {i}: {display}".
Result<AgentPayload> parse_agent_payload(std::string_view text);

// The same reading, handing each row's parts to `visitor` as the row is read
// (read_record_row) instead of collecting records. On a failure the parts
// handed over so far are the visitor's to drop.
Result<PayloadHeader> parse_agent_payload(std::string_view text, RecordVisitor& visitor);

}  // namespace keldo::agent
