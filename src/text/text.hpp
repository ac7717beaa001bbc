// Text helpers shared by every writer and reader: number texts, the quoted
// form used in messages, Unicode trimming and strict decimal parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldo::text {

// Float text form of a double: shortest round trip, ".0" on integral
// values, exponent form when |v| >= 1e16 or |v| < 1e-4 (zero excepted).
// NaN is "nan" and the infinities "inf" and "-inf", here and in the plain
// form below: every form of the module writes them so.
void append_float(std::string& out, double v);
std::string float_text(double v);

// Shortest round-trip digits in plain positional form: no ".0" on integral
// values and never an exponent (1e16 -> "10000000000000000", 1e-5 -> "0.00001").
void append_float_plain(std::string& out, double v);

// Decimal text of an integer.
void append_i64(std::string& out, int64_t v);
void append_u64(std::string& out, uint64_t v);

// Quoted form of a UTF-8 text, surrounding double quotes included.
void append_quoted(std::string& out, std::string_view utf8);
std::string quoted(std::string_view utf8);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim(std::string_view utf8);
bool is_white_space(char32_t cp);

// Strict decimal integers: optional sign ("+", and "-" for signed), one or
// more ASCII digits, nothing else; out of range gives nullopt.
std::optional<int64_t> parse_i64(std::string_view s);
std::optional<uint64_t> parse_u64(std::string_view s);

// Strict float texts: an optional "+" or "-", then inf, infinity or nan in
// any letter case, or decimal digits with an optional point and fraction (at
// least one digit in all) and an optional exponent; nothing else. Correctly
// rounded; values beyond the double range become infinities or zeros.
std::optional<double> parse_float(std::string_view s);

// UTF-8 decoding of one code point at s[i]; advances i. Invalid bytes decode
// as U+FFFD and advance by one byte.
char32_t decode_utf8(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);

}  // namespace keldo::text
