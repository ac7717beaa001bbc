// Reading float texts back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "text/byte_scan.hpp"

namespace keldo::text {

// Strict float texts: an optional "+" or "-", then inf, infinity or nan in
// any letter case, or decimal digits with an optional point and fraction (at
// least one digit in all) and an optional exponent; nothing else. Correctly
// rounded; values beyond the double range become infinities or zeros.
std::optional<double> parse_float(std::string_view s);

namespace detail {
// The powers of ten that doubles hold exactly.
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr size_t kMaxExactPow10 = sizeof(kExactPow10) / sizeof(kExactPow10[0]) - 1;
inline constexpr uint64_t kMaxExactUnits = uint64_t{1} << 53;
inline constexpr uint64_t kPow10Units[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
// The nearest double (ties to even) to ±units / 10^fraction, for units
// above 2^53 and fraction at most kMaxExactPow10, into `value`; false where
// no 128-bit integers are there. Out of line: the callers' loops keep only
// the exact case.
bool round_wide_decimal(uint64_t units, size_t fraction, bool negative, double& value);

// 5^0 to 5^22: with a power of two they make the powers of ten above.
inline constexpr uint64_t kPow5[] = {1ULL,
                                     5ULL,
                                     25ULL,
                                     125ULL,
                                     625ULL,
                                     3125ULL,
                                     15625ULL,
                                     78125ULL,
                                     390625ULL,
                                     1953125ULL,
                                     9765625ULL,
                                     48828125ULL,
                                     244140625ULL,
                                     1220703125ULL,
                                     6103515625ULL,
                                     30517578125ULL,
                                     152587890625ULL,
                                     762939453125ULL,
                                     3814697265625ULL,
                                     19073486328125ULL,
                                     95367431640625ULL,
                                     476837158203125ULL,
                                     2384185791015625ULL};

// The digits at p[i, n) appended to `units` (modulo 2^64): the position past
// them. Eight bytes a step while eight are there.
inline size_t append_digit_run(const char* p, size_t i, size_t n, uint64_t& units) {
  while (i + 8 <= n) {
    uint64_t value = 0;
    const size_t count = leading_digits8(p + i, value);
    units = units * kPow10Units[count] + value;
    i += count;
    if (count < 8) return i;
  }
  while (i < n && static_cast<unsigned char>(p[i] - '0') < 10) {
    units = units * 10 + static_cast<uint64_t>(p[i] - '0');
    ++i;
  }
  return i;
}
}  // namespace detail

namespace detail {
// The digits of a decimal "-ddd.ddd" as an integer over a power of ten.
struct DecimalDigits {
  uint64_t units = 0;
  size_t fraction = 0;  // digits after the point: the power of ten
  bool negative = false;
};

// Reads the decimal that starts p[0, n) when it is an optional "-", digits,
// a point and more digits, nineteen at most and at least one, with no more
// decimals than the exact powers of ten cover: its length, else zero.
inline size_t scan_decimal(const char* p, size_t n, DecimalDigits& d) {
  size_t i = 0;
  d.negative = n > 0 && p[0] == '-';
  if (d.negative) ++i;
  d.units = 0;
  const size_t whole = i;
  while (i < n && static_cast<unsigned char>(p[i] - '0') < 10) {
    d.units = d.units * 10 + static_cast<uint64_t>(p[i] - '0');
    ++i;
  }
  if (i >= n || p[i] != '.') return 0;
  const size_t point = ++i;
  i = append_digit_run(p, i, n, d.units);
  d.fraction = i - point;
  const size_t digits = point - 1 - whole + d.fraction;
  if (digits == 0 || digits > 19 || d.fraction > kMaxExactPow10) return 0;
  return i;
}

// The value of digits whose units a double holds exactly: one correctly
// rounded division of exact doubles.
inline double exact_decimal_value(const DecimalDigits& d) {
  const double v = static_cast<double>(d.units) / kExactPow10[d.fraction];
  return d.negative ? -v : v;
}
}  // namespace detail

// The decimal that starts p[0, n) when it is an optional "-", digits, a
// point and more digits (at least one digit in all) whose value one
// correctly rounded division of exact doubles gives: its length, with its
// value in `value`, which is what parse_float gives for those bytes. Zero
// when the bytes start otherwise (a "+", an exponent's letter or no point
// are left to the caller), or when the digits are too many for that.
inline size_t read_exact_decimal(const char* p, size_t n, double& value) {
  detail::DecimalDigits d;
  const size_t end = detail::scan_decimal(p, n, d);
  if (end == 0 || d.units > detail::kMaxExactUnits) return 0;
  value = detail::exact_decimal_value(d);
  return end;
}

// The decimal that starts p[0, n) as read_exact_decimal reads it, also when
// its digits (nineteen at most) make more than 2^53: their quotient by the
// power of ten, worked out to 128 bits with a note of any remainder, is then
// rounded once to the nearest double (ties to even). Its length, with its
// value in `value`, which is what parse_float gives for those bytes; zero as
// read_exact_decimal, and for those wide digits where no 128-bit integers are
// there.
inline size_t read_decimal(const char* p, size_t n, double& value) {
  detail::DecimalDigits d;
  const size_t end = detail::scan_decimal(p, n, d);
  if (end == 0) return 0;
  if (d.units <= detail::kMaxExactUnits) {
    value = detail::exact_decimal_value(d);
    return end;
  }
  return detail::round_wide_decimal(d.units, d.fraction, d.negative, value) ? end : 0;
}

}  // namespace keldo::text
