#include "agent/field_tokens.hpp"

#include <array>
#include <cstring>

#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/escape_steps.hpp"
#include "text/float_parse.hpp"
#include "text/float_text.hpp"
#include "text/quoted.hpp"
#include "text/reserved.hpp"

namespace keldo::agent {
namespace {

constexpr std::array<bool, 256> kQuoting = [] {
  std::array<bool, 256> t{};
  t['\n'] = true;
  t['\r'] = true;
  t['"'] = true;
  t['\\'] = true;
  t['|'] = true;
  return t;
}();

// The quoting bytes.
size_t find_quoting(const char* p, size_t n) { return text::find_first_of<'"', '\\', '\n', '\r', '|'>(p, n); }

// Nonzero when one of the eight bytes of x is a quoting byte.
constexpr uint64_t quoting_bytes_in(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t highs = 0x8080808080808080u;
  const auto zero_byte = [](uint64_t v) { return (v - ones) & ~v & highs; };
  return zero_byte(x ^ (ones * '\n')) | zero_byte(x ^ (ones * '\r')) | zero_byte(x ^ (ones * '"')) |
         zero_byte(x ^ (ones * '\\')) | zero_byte(x ^ (ones * '|'));
}

// Most strings are short: below sixteen bytes they are tested as two
// overlapping words instead of byte by byte.
bool needs_quoting(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  if (n >= 16) return find_quoting(p, n) != n;
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    return quoting_bytes_in(a) != 0 || quoting_bytes_in(b) != 0;
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return quoting_bytes_in(a | (static_cast<uint64_t>(b) << 32)) != 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (text::is_one_of<'"', '\\', '\n', '\r', '|'>(p[i])) return true;
  }
  return false;
}

// Texts a reader would take for null, a boolean or the empty string.
bool is_reserved(std::string_view text) { return reserved_token_value(text).has_value(); }

}  // namespace

bool is_quoting_byte(unsigned char c) { return kQuoting[c]; }

StringToken plan_string_field(std::string_view text) {
  if (text.empty()) return {text::kEmptyTextToken, false};
  return {text, needs_quoting(text) || is_reserved(text)};
}

namespace {

// '"' as '""', the backslash as two, LF and CR as "\n" and "\r".
constexpr text::EscapePairs kQuotedPairs = [] {
  text::EscapePairs pairs{};
  const auto set = [&](char c, char first, char second) {
    pairs.first[c & 15] = first;
    pairs.second[c & 15] = second;
  };
  set('"', '"', '"');
  set('\\', '\\', '\\');
  set('\n', '\\', 'n');
  set('\r', '\\', 'r');
  return pairs;
}();

// Room that write_quoted_string needs for a text of n bytes: its escaped
// copy and the quotes.
constexpr size_t quoted_string_room(size_t n) { return text::escaped_copy_room(n) + 2; }

// Longest text that writers quote in place with write_quoted_string: past
// it, the room for every byte escaped would be a large part of what a call
// holds, and put_quoted_string appends the pieces instead.
constexpr size_t kQuotedInPlaceLimit = size_t{1} << 16;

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
    char pair[2];
    kQuotedPairs.put(pair, p[at]);
    put(pair, 2);
    run = at + 1;
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (unsigned m = text::match_mask16<'"', '\\', '\n', '\r'>(p + i); m != 0; m &= m - 1) {
      escape(i + static_cast<size_t>(__builtin_ctz(m)));
    }
  }
  for (; i < n; ++i) {
    if (text::is_one_of<'"', '\\', '\n', '\r'>(p[i])) escape(i);
  }
  if (n > run) put(p + run, n - run);
  put("\"", 1);
}

// The quoted form of `text` at `dst`, which has quoted_string_room bytes;
// returns the end of the form. Whole steps are copied and the escapes found
// in them, so a long text is read once.
char* write_quoted_string(char* dst, std::string_view text) {
  *dst++ = '"';
  dst = text::escaped_copy<'"', '\\', '\n', '\r'>(dst, text.data(), text.size(), kQuotedPairs);
  *dst++ = '"';
  return dst;
}

}  // namespace

void put_quoted_column(Buffer& out, std::string_view text) {
  if (text.size() <= kQuotedInPlaceLimit) {
    char* p = out.room(1 + quoted_string_room(text.size()));
    *p = '|';
    out.advance(static_cast<size_t>(write_quoted_string(p + 1, text) - p));
    return;
  }
  out.reserve(out.size() + text.size() + 3);
  out.push('|');
  put_quoted_string(text, [&out](const char* s, size_t n) { out.append({s, n}); });
}

void put_float_column(Buffer& out, double d) {
  char* p = out.room(1 + text::kFloatRoom);
  *p = '|';
  out.advance(static_cast<size_t>(text::write_float(p + 1, d) - p));
}

void put_column(Buffer& out, const FieldView& value) {
  switch (value.kind) {
    case FieldKind::Null:
      return put_null_column(out);
    case FieldKind::Bool:
      return put_bool_column(out, value.boolean);
    case FieldKind::Int:
      return put_int_column(out, value.integer);
    case FieldKind::Float:
      return put_float_column(out, value.real);
    case FieldKind::Str:
      return put_string_column(out, value.text);
  }
}

// A token alone: most are bare texts, numbers and letters, appended as they
// are; a quoted text is its column without the separator.
void encode_string_field(std::string& out, std::string_view text) {
  const StringToken token = plan_string_field(text);
  if (!token.quoted) {
    out.append(token.bare);
    return;
  }
  Buffer column;
  put_quoted_column(column, text);
  out.append(column.view().substr(1));
}

void encode_field_value(std::string& out, const FieldValue& value) {
  switch (value.kind()) {
    case FieldKind::Null:
      out.push_back(text::kNullChar);
      break;
    case FieldKind::Bool:
      out.push_back(value.as_bool() ? text::kTrueChar : text::kFalseChar);
      break;
    case FieldKind::Int:
      text::append_i64(out, value.as_int());
      break;
    case FieldKind::Float:
      text::append_float(out, value.as_float());
      break;
    case FieldKind::Str:
      encode_string_field(out, value.as_str());
      break;
  }
}

FieldView FieldView::of(const FieldValue& v) {
  switch (v.kind()) {
    case FieldKind::Null:
      break;
    case FieldKind::Bool:
      return of_bool(v.as_bool());
    case FieldKind::Int:
      return of_int(v.as_int());
    case FieldKind::Float:
      return of_float(v.as_float());
    case FieldKind::Str:
      return of_text(v.as_str());
  }
  return null();
}

FieldValue FieldView::to_value() const {
  switch (kind) {
    case FieldKind::Null:
      break;
    case FieldKind::Bool:
      return FieldValue::boolean(boolean);
    case FieldKind::Int:
      return FieldValue::integer(integer);
    case FieldKind::Float:
      return FieldValue::real(real);
    case FieldKind::Str:
      return FieldValue::string(std::string(text));
  }
  return FieldValue::null();
}

void append_field_value_text(std::string& out, const FieldValue& value) {
  switch (value.kind()) {
    case FieldKind::Null:
      break;
    case FieldKind::Bool:
      out.push_back(value.as_bool() ? text::kTrueChar : text::kFalseChar);
      break;
    case FieldKind::Int:
      text::append_i64(out, value.as_int());
      break;
    case FieldKind::Float:
      text::append_float(out, value.as_float());
      break;
    case FieldKind::Str:
      out.append(value.as_str());
      break;
  }
}

bool is_quoted_token(std::string_view token) {
  return token.size() >= 2 && token.front() == '"' && token.back() == '"';
}

void append_unquoted(std::string& out, std::string_view inner) {
  const char* p = inner.data();
  const size_t n = inner.size();
  size_t run = 0;
  size_t i = 0;
  while (true) {
    i += text::find_first_of<'"', '\\'>(p + i, n - i);
    if (i >= n) break;
    if (p[i] == '"') {
      if (i + 1 < n && p[i + 1] == '"') {
        out.append(p + run, i + 1 - run);
        i += 2;
        run = i;
      } else {
        ++i;
      }
    } else if (i + 1 < n) {
      const char next = p[i + 1];
      const char decoded = next == 'n' ? '\n' : next == 'r' ? '\r' : next == '\\' ? '\\' : 0;
      if (decoded != 0) {
        out.append(p + run, i - run);
        out.push_back(decoded);
        run = i + 2;
      }
      i += 2;
    } else {
      ++i;
    }
  }
  out.append(p + run, n - run);
}

std::optional<double> parse_float_token(std::string_view token) { return text::parse_float(token); }

std::optional<FieldView> parse_field_token(std::string_view token, char letter, std::string& scratch) {
  if (std::optional<FieldView> v = reserved_token_value(token)) return v;
  if (is_quoted_token(token)) {
    scratch.clear();
    append_unquoted(scratch, token.substr(1, token.size() - 2));
    return FieldView::of_text(scratch);
  }
  switch (letter) {
    case static_cast<char>(FieldType::Bool):
      return std::nullopt;
    case static_cast<char>(FieldType::Int):
      if (const std::optional<int64_t> i = text::parse_i64(token)) return FieldView::of_int(*i);
      return std::nullopt;
    case static_cast<char>(FieldType::Float):
      if (const std::optional<double> d = parse_float_token(token)) return FieldView::of_float(*d);
      return std::nullopt;
    default:
      return FieldView::of_text(token);
  }
}

Result<FieldView> read_field_token(std::string_view token, char letter, std::string& scratch) {
  if (std::optional<FieldView> v = parse_field_token(token, letter, scratch)) return *v;
  // Only the letters of a bool, an int and a float refuse a token.
  std::string m = letter == static_cast<char>(FieldType::Bool)  ? "invalid bool: "
                  : letter == static_cast<char>(FieldType::Int) ? "invalid int: "
                                                                : "invalid float: ";
  text::append_quoted(m, token);
  return AgentError::field_decode(std::move(m));
}

}  // namespace keldo::agent
