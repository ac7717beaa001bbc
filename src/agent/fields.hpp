// Field tokens and record rows: one value as a token, one record as a row of
// "|"-separated columns, and both read back. The token grammar is shared with
// the dict-level codec, which builds its own results from the pieces here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error.hpp"
#include "agent/model.hpp"

namespace keldo::agent {

// Line feed, carriage return, double quote, backslash and "|".
bool is_quoting_byte(unsigned char c);

// String token: "$0=" for the empty text; the quoted form when the text holds
// a quoting byte or is one of the reserved tokens "N", "T", "F" and "$0=" (so
// it reads back as the same string); otherwise the text unchanged.
void encode_string_field(std::string& out, std::string_view text);

// Token of a value by its own kind, whatever field it stands for.
void encode_field_value(std::string& out, const FieldValue& value);

// Text a string meta column stores for a decoded value: Str its text, Bool
// "T"/"F", Null empty, Int decimal, Float its float text ("nan", "inf",
// "-inf" for the non-finite ones).
void append_field_value_text(std::string& out, const FieldValue& value);
std::string field_value_to_text(const FieldValue& value);

// At least two bytes, opening and closing with a double quote.
bool is_quoted_token(std::string_view token);

// Unquotes the text between a quoted token's outer quotes, left to right:
// `""` gives `"`, a lone `"` stays, `\n` `\r` `\\` are decoded, a backslash
// before any other byte is kept together with it, a final backslash stays.
void append_unquoted(std::string& out, std::string_view inner);

// The `f` grammar: an optional sign, then digits with an optional point (at
// least one digit) and an optional exponent, or one of inf, infinity, nan in
// any case. Out-of-range magnitudes give an infinity or the nearest
// subnormal or zero. nullopt when the token does not follow the grammar.
std::optional<double> parse_float_token(std::string_view token);

// Decodes one token under a schema letter. Order: "$0=", the one-byte
// tokens "T", "F", "N", a quoted token, then by letter (`b`, `d`, `f`; any
// other letter reads the token as a string). Errors are of kind FieldDecode.
Result<FieldValue> decode_field_token(std::string_view token, char letter);

// Columns of a row as slices of it; at least one. Rows without a double
// quote split on every "|"; otherwise quoted columns run to their closing
// quote, which they keep. `out` is cleared first.
void split_row_fields(std::string_view row, std::vector<std::string_view>& out);
std::vector<std::string_view> split_row_fields(std::string_view row);

// Appends the record's row (no line end) with one meta column per name.
void encode_record_row(std::string& out, const AgentRecord& record,
                       std::span<const std::string> meta_names);

// encode_record_row in pieces, for writers that take a record's parts from
// elsewhere one at a time: the type name and the three common columns; then
// each field as "|" and its token; then the meta columns, each "|" and its
// token.
void encode_row_head(std::string& out, RecordType type, std::string_view id,
                     std::string_view thread_id, int64_t step);
void encode_row_meta(std::string& out, const RecordMeta& meta,
                     std::span<const std::string> meta_names);

// Reads one row; `columns` is scratch space that callers reading many rows
// can keep between calls.
Result<AgentRecord> decode_record_row(std::string_view row,
                                      std::span<const std::string> meta_names,
                                      std::vector<std::string_view>& columns);
Result<AgentRecord> decode_record_row(std::string_view row,
                                      std::span<const std::string> meta_names);

}  // namespace keldo::agent
