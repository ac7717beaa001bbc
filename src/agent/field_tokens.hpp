// Field tokens: one value as a token and one token read back. The token
// grammar is shared with the dict-level codec, which builds its own results
// from the pieces here.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/buffer.hpp"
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

// Token of a value by its own kind, whatever field it stands for.
void encode_field_value(std::string& out, const FieldValue& value);

// A column of a row, "|" and its token, written in place at the end of a
// row writer's buffer (a very long text in pieces): the row writers of both
// implementations write through these. Inline but for quoted texts and
// floats: rows are mostly short bare texts, small ints and single letters.
void put_quoted_column(Buffer& out, std::string_view text);
void put_float_column(Buffer& out, double d);

inline void put_string_column(Buffer& out, std::string_view text) {
  const StringToken token = plan_string_field(text);
  if (token.quoted) return put_quoted_column(out, text);
  char* p = out.room(1 + token.bare.size());
  *p = '|';
  text::copy_short(p + 1, token.bare.data(), token.bare.size());
  out.advance(1 + token.bare.size());
}

inline void put_int_column(Buffer& out, int64_t x) {
  char* p = out.room(1 + 20);
  *p = '|';
  out.advance(static_cast<size_t>(std::to_chars(p + 1, p + 21, x).ptr - p));
}

inline void put_letter_column(Buffer& out, char letter) {
  char* p = out.room(2);
  p[0] = '|';
  p[1] = letter;
  out.advance(2);
}
inline void put_null_column(Buffer& out) { put_letter_column(out, text::kNullChar); }
inline void put_bool_column(Buffer& out, bool b) {
  put_letter_column(out, b ? text::kTrueChar : text::kFalseChar);
}

// The column of a value by its own kind.
struct FieldView;
void put_column(Buffer& out, const FieldView& value);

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
