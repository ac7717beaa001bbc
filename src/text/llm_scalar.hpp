// What one token of the LLM form means: under a column's kind letter, and at
// a nested position (a list item, a dict key or value, a bare-value line, a
// column of kind "m"). Every reader path of the form asks here, fast paths
// included, so a token reads the same wherever it stands; the host side only
// turns the result into an object.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "text/decimal.hpp"
#include "text/float_parse.hpp"
#include "text/reserved.hpp"

namespace keldo::text {

// The letter of the positions that read a token by its own look: nested
// values, bare-value lines and columns of kind "m".
inline constexpr char kNestedLetter = 'm';

// What a reader does with each meaning a token can have: a sink type with
// these members, each giving the reader's value (all of one type):
//   null(), boolean(bool), integer(int64_t), number(double);
//   text(t): the token's bytes as they are (the empty token gives the empty
//   text); empty_text(); quoted(t): the bytes between the quotes of t, each
//   doubled quote read as one;
//   at nested positions only: empty_list(), empty_dict(), list(t) for
//   "[...]" (items cut at "|", each read at a nested position) and dict(t)
//   for "{...}" (entries cut at ",", keys and values read at nested
//   positions).
// The grammar calls the member where the meaning is known, so a reader pays
// for no result to look at again.

namespace llm_detail {

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// An integer token of at most eighteen digits after an optional "-" (no
// more can overflow): its value, which is what parse_i64 gives for it.
inline bool read_short_integer(std::string_view t, int64_t& out) {
  const size_t n = t.size();
  size_t i = n > 0 && t[0] == '-' ? 1 : 0;
  if (i >= n || n - i > 18) return false;
  int64_t v = 0;
  for (; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(t[i]) - static_cast<unsigned>('0');
    if (d > 9) return false;
    v = v * 10 + static_cast<int64_t>(d);
  }
  out = t[0] == '-' ? -v : v;
  return true;
}

// The non-finite words as the float texts spell them (other spellings are
// parse_float's); nothing for other tokens.
inline std::optional<double> non_finite_word(std::string_view t) {
  if (t == kNanWord) return std::numeric_limits<double>::quiet_NaN();
  if (t == kInfWord) return std::numeric_limits<double>::infinity();
  if (t == kNegativeInfWord) return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// An optional "+" or "-" and digits that fit in 64 bits give the integer,
// else the float syntax gives a float, else the token is a text.
template <typename Sink>
auto number_or_text(std::string_view t, const Sink& sink) {
  if (auto v = parse_i64(t)) return sink.integer(*v);
  if (auto v = parse_float(t)) return sink.number(*v);
  return sink.text(t);
}

// The rarer shapes of a column's tokens, out of the row loop; a sink is a
// small value, passed in registers. Integers beyond eighteen digits and
// floats that are no plain decimal are cold, which keeps the loop's
// registers for the common tokens.
// A one-byte token is a digit or a text: a lone sign is no integer.
template <typename Sink>
[[gnu::noinline, gnu::cold]] auto integer_or_text(std::string_view t, Sink sink) {
  if (t.size() != 1)
    if (auto v = parse_i64(t)) return sink.integer(*v);
  return sink.text(t);
}

template <typename Sink>
[[gnu::noinline, gnu::cold]] auto float_or_text(std::string_view t, Sink sink) {
  if (auto v = non_finite_word(t)) return sink.number(*v);
  if (t == kNullToken) return sink.null();
  if (auto v = parse_float(t)) return sink.number(*v);
  return sink.text(t);
}

// A text token of two bytes or more that starts with '"' or '$'.
template <typename Sink>
[[gnu::noinline]] auto marked_text(std::string_view t, Sink sink) {
  if (t == kEmptyTextToken) return sink.empty_text();
  if (t.back() == '"' && t.front() == '"') return sink.quoted(t);
  return sink.text(t);
}

}  // namespace llm_detail

// A token of at least two bytes that begins and ends with a double quote.
inline bool is_quoted_token(std::string_view t) {
  return t.size() >= 2 && t.front() == '"' && t.back() == '"';
}

// The decimal with a point that starts p[0, n) (read_decimal's grammar): its
// length, else zero. A token made of exactly those bytes reads at a nested
// position as a number of that value, so a scan that meets an item before it
// knows where the item ends may take it from here.
inline size_t read_llm_leading_decimal(const char* p, size_t n, double& value) {
  return read_decimal(p, n, value);
}

// The meaning of token `t` under kind letter `Letter` ("b", "d", "f", "n",
// "s", or kNestedLetter for the nested reading, which any other letter
// gets), given to `sink`.
template <char Letter, typename Sink>
[[gnu::always_inline]] inline auto read_llm_scalar(std::string_view t, const Sink& sink) {
  using namespace llm_detail;
  const size_t n = t.size();
  if constexpr (Letter == 'b') {
    if (n == 1) {
      if (t[0] == kTrueChar) return sink.boolean(true);
      if (t[0] == kFalseChar) return sink.boolean(false);
    }
    return sink.null();
  } else if constexpr (Letter == 'n') {
    return sink.null();
  } else if constexpr (Letter == 'd') {
    // No float is tried: a token that is no integer stays a text.
    if (n == 1 && t[0] == kNullChar) return sink.null();
    int64_t v = 0;
    if (read_short_integer(t, v)) return sink.integer(v);
    return integer_or_text(t, sink);
  } else if constexpr (Letter == 'f') {
    double v = 0;
    if (n != 0 && read_llm_leading_decimal(t.data(), n, v) == n) return sink.number(v);
    return float_or_text(t, sink);
  } else if constexpr (Letter == 's') {
    if (n == 1 && t[0] == kNullChar) return sink.null();
    if (n > 1 && (t.front() == '"' || t.front() == kEmptyTextToken[0])) return marked_text(t, sink);
    return sink.text(t);
  } else {
    // A token that starts like a number can be nothing else but "-inf" or a
    // text: only all-digit ones can be integers, and a decimal with a point
    // is read without the general float syntax.
    if (n != 0 && (is_digit(t[0]) || (t[0] == '-' && n > 1 && t[1] != 'i'))) {
      const size_t start = t[0] == '-' ? 1 : 0;
      size_t i = start;
      uint64_t units = 0;  // modulo 2^64: read only up to eighteen digits
      while (i < n && is_digit(t[i])) units = units * 10 + static_cast<uint64_t>(t[i++] - '0');
      if (i == n) {
        // Eighteen digits cannot overflow; more are left to parse_i64.
        if (n - start <= 18)
          return sink.integer(start ? -static_cast<int64_t>(units) : static_cast<int64_t>(units));
        if (auto wide = parse_i64(t)) return sink.integer(*wide);
      } else {
        double number = 0;
        if (read_llm_leading_decimal(t.data(), n, number) == n) return sink.number(number);
      }
      if (auto parsed = parse_float(t)) return sink.number(*parsed);
      return sink.text(t);
    }
    if (n == 1) {
      if (t[0] == kNullChar) return sink.null();
      if (t[0] == kTrueChar) return sink.boolean(true);
      if (t[0] == kFalseChar) return sink.boolean(false);
    }
    if (t == "{}") return sink.empty_dict();
    if (t == "[]") return sink.empty_list();
    if (t == kEmptyTextToken) return sink.empty_text();
    if (auto v = non_finite_word(t)) return sink.number(*v);
    if (is_quoted_token(t)) return sink.quoted(t);
    if (n >= 2 && t.front() == '[' && t.back() == ']') return sink.list(t);
    if (n >= 2 && t.front() == '{' && t.back() == '}') return sink.dict(t);
    return number_or_text(t, sink);
  }
}

}  // namespace keldo::text
