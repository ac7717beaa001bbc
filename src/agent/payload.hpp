// The agent payload text: a magic line, header lines, a record-count line and
// one row per record, every line ending in a line feed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/error.hpp"
#include "agent/fields.hpp"
#include "agent/model.hpp"

namespace keldo::agent {

// Writes the payload text into one allocation of its exact length. The
// header's record_count is ignored: the count line gives records.size().
// A header string value or meta name holding a line feed would split its
// line and forge header lines or rows, so it is refused:
// "header value for '{key}' holds a line break", {key} being the header dict
// key (thread_id, payload_id, ..., meta_fields).
Result<std::string, HeaderError> write_agent_payload(const PayloadHeader& header,
                                                     std::span<const AgentRecord> records);

// The pieces of write_agent_payload, for writers that make their rows one
// record at a time: the refusal of a header value or meta name that holds a
// line feed, if any; and the magic line and header lines, up to and
// including "records: {record_count}", each with its line feed.
std::optional<HeaderError> check_payload_header(const PayloadHeader& header);
void append_payload_head(std::string& out, const PayloadHeader& header, uint64_t record_count);

// Reads the header lines of `text`, which starts right after the magic
// line's line feed and has no trailing line feeds, up to and including the
// first "records: " line. On success `rows` is the text after that line's
// line feed (empty when no row follows). Errors are of kind Parse.
Result<PayloadHeader> parse_payload_header(std::string_view text, std::string_view& rows);

// Reads a whole payload text. Errors are of kind Parse; a row's own error is
// wrapped as "row {i}: {display}".
Result<AgentPayload> parse_agent_payload(std::string_view text);

// The same reading, handing each row's parts to `visitor` as the row is read
// (read_record_row) instead of collecting records. On a failure the parts
// handed over so far are the visitor's to drop.
Result<PayloadHeader> parse_agent_payload(std::string_view text, RecordVisitor& visitor);

}  // namespace keldo::agent
