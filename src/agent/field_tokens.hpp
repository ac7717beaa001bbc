// Field tokens: one value as a token and one token read back. The token
// grammar is shared with the dict-level codec, which builds its own results
// from the pieces here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/error.hpp"
#include "agent/model.hpp"
#include "text/byte_scan.hpp"
#include "text/reserved.hpp"

namespace keldo::agent {

// Line feed, carriage return, double quote, backslash and "|".
bool is_quoting_byte(unsigned char c);

// String token: "$0=" for the empty text; the quoted form when the text holds
// a quoting byte or is one of the reserved tokens "N", "T", "F" and "$0=" (so
// it reads back as the same string); otherwise the text unchanged.
void encode_string_field(std::string& out, std::string_view text);

// How a text is written as a string token: `bare` as it is (the text, or
// "$0=" for the empty text), or, when `quoted`, the quoted form of the text.
struct StringToken {
  std::string_view bare;
  bool quoted = false;
};
StringToken plan_string_field(std::string_view text);

// The two bytes an escaped byte of a quoted text is written as.
inline const char* quoted_escape(char c) {
  switch (c) {
    case '"':
      return "\"\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    default:
      return "\\r";
  }
}

// Room that write_quoted_string needs for a text of n bytes: every byte
// escaped, the quotes, and sixteen bytes it may write past its end.
constexpr size_t quoted_string_room(size_t n) { return 2 * n + 2 + 16; }

// Longest text that writers quote in place with write_quoted_string: past
// it, the room for every byte escaped would be a large part of what a call
// holds, and put_quoted_string appends the pieces instead.
constexpr size_t kQuotedInPlaceLimit = size_t{1} << 16;

// Writes the quoted form of `text` at `dst`, which has quoted_string_room
// bytes; returns the end of the form. Sixteen bytes are copied a step and
// the escapes found in them, so a long text is read once.
char* write_quoted_string(char* dst, std::string_view text);

// The quoted form of a text handed over in pieces, `put(data, size)`: each
// run that needs no escape in one piece, between the escapes' two bytes, in
// one scan. Its size is the text's plus two plus one per escaped byte.
template <class Put>
void put_quoted_string(std::string_view text, Put&& put) {
  put("\"", 1);
  const char* p = text.data();
  const size_t n = text.size();
  size_t run = 0;
  const auto escape = [&](size_t at) {
    if (at > run) put(p + run, at - run);
    put(quoted_escape(p[at]), 2);
    run = at + 1;
  };
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    for (unsigned m = text::match_mask16<'"', '\\', '\n', '\r'>(p + i); m != 0; m &= m - 1) {
      escape(i + static_cast<size_t>(__builtin_ctz(m)));
    }
  }
#endif
  for (; i < n; ++i) {
    if (text::is_one_of<'"', '\\', '\n', '\r'>(p[i])) escape(i);
  }
  if (n > run) put(p + run, n - run);
  put("\"", 1);
}

// Token of a value by its own kind, whatever field it stands for.
void encode_field_value(std::string& out, const FieldValue& value);

// Text a string meta column stores for a decoded value: Str its text, Bool
// "T"/"F", Null empty, Int decimal, Float its float text ("nan", "inf",
// "-inf" for the non-finite ones).
void append_field_value_text(std::string& out, const FieldValue& value);

// At least two bytes, opening and closing with a double quote.
bool is_quoted_token(std::string_view token);

// Unquotes the text between a quoted token's outer quotes, left to right:
// `""` gives `"`, a lone `"` stays, `\n` `\r` `\\` are decoded, a backslash
// before any other byte is kept together with it, a final backslash stays.
void append_unquoted(std::string& out, std::string_view inner);

// The `f` grammar, that of every strict float text (text::parse_float):
// nullopt when the token does not follow it.
std::optional<double> parse_float_token(std::string_view token);

// A field value whose text, for a string, is borrowed: what the row reader
// finds before anything is copied, and what writers take from values held
// elsewhere (host objects, slices of a row).
struct FieldView {
  FieldKind kind = FieldKind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;

  static FieldView null() { return {}; }
  static FieldView of_bool(bool b) { return {FieldKind::Bool, b, 0, 0, {}}; }
  static FieldView of_int(int64_t i) { return {FieldKind::Int, false, i, 0, {}}; }
  static FieldView of_float(double d) { return {FieldKind::Float, false, 0, d, {}}; }
  static FieldView of_text(std::string_view s) { return {FieldKind::Str, false, 0, 0, s}; }
  static FieldView of(const FieldValue& v);
  FieldValue to_value() const;
};

// The value a reserved token stands for: "T" and "F" the booleans, "N" null,
// "$0=" the empty text; nullopt for every other token.
inline std::optional<FieldView> reserved_token_value(std::string_view token) {
  if (token.size() == 1) {
    switch (token[0]) {
      case text::kTrueChar:
        return FieldView::of_bool(true);
      case text::kFalseChar:
        return FieldView::of_bool(false);
      case text::kNullChar:
        return FieldView::null();
      default:
        return std::nullopt;
    }
  }
  if (token == text::kEmptyTextToken) return FieldView::of_text({});
  return std::nullopt;
}

// The token grammar of decode_field_token without copying: a string's text is
// a view into the token, or into `scratch` when the token was quoted. nullopt
// when the token does not follow its letter's grammar, for each reader to
// word its own refusal.
std::optional<FieldView> parse_field_token(std::string_view token, char letter, std::string& scratch);

// parse_field_token with this codec's refusals: "invalid bool: {token}",
// "invalid int: ..." or "invalid float: ...", the token quoted.
Result<FieldView> read_field_token(std::string_view token, char letter, std::string& scratch);

}  // namespace keldo::agent
