#include "text/float_parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace keldo::text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether a decimal text whose double is out of range is too large (rather
// than too small): its leading digit stands above the units place.
bool overflows(std::string_view mantissa, std::string_view exponent) {
  int64_t place = 0;  // power of ten of the first significant digit
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  const size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) {
    place = static_cast<int64_t>(whole.size() - lead) - 1;
  } else {
    const size_t first = fraction.find_first_not_of('0');
    place = -static_cast<int64_t>(first == std::string_view::npos ? 0 : first) - 1;
  }
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
  int64_t e = 0;
  for (const char c : exponent) {
    if (e < (int64_t{1} << 40)) e = e * 10 + (c - '0');
  }
  return (negative ? place - e : place + e) > 0;
}

}  // namespace

namespace detail {

bool round_wide_decimal(uint64_t units, size_t fraction, bool negative, double& value) {
#if defined(__SIZEOF_INT128__)
  // units / 10^f = (units * 2^64 / 5^f) * 2^-(64 + f). As units > 2^53 and
  // 5^f < 2^52, the quotient q lies in [2^65, 2^128): 53 of its bits are
  // kept, the ones below them and the remainder decide the rounding.
  using u128 = unsigned __int128;
  const uint64_t divisor = kPow5[fraction];
  const u128 numerator = static_cast<u128>(units) << 64;
  const u128 q = numerator / divisor;
  const bool remainder = q * divisor != numerator;
  const int shift = 64 - __builtin_clzll(static_cast<uint64_t>(q >> 64)) + 64 - 53;
  uint64_t mantissa = static_cast<uint64_t>(q >> shift);
  const u128 below = q & ((static_cast<u128>(1) << shift) - 1);
  const u128 half = static_cast<u128>(1) << (shift - 1);
  if (below > half || (below == half && (remainder || (mantissa & 1) != 0))) ++mantissa;
  int exponent = 52 + shift - 64 - static_cast<int>(fraction);
  if (mantissa == uint64_t{1} << 53) {
    mantissa >>= 1;
    ++exponent;
  }
  const uint64_t bits = (negative ? uint64_t{1} << 63 : 0) | static_cast<uint64_t>(exponent + 1023) << 52 |
                        (mantissa & ((uint64_t{1} << 52) - 1));
  std::memcpy(&value, &bits, sizeof value);
  return true;
#else
  (void)units, (void)fraction, (void)negative, (void)value;
  return false;
#endif
}

}  // namespace detail

std::optional<double> parse_float(std::string_view s) {
  const char* const p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) {
    negative = p[i] == '-';
    ++i;
  }
  if (i < n && !is_digit(p[i]) && p[i] != '.') {
    const std::string_view word = s.substr(i);
    if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
      const double inf = std::numeric_limits<double>::infinity();
      return negative ? -inf : inf;
    }
    if (equals_ignoring_case(word, "nan")) {
      return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    }
    return std::nullopt;
  }
  const size_t start = i;
  // One pass checks the grammar and gathers the digits; past 19 of them the
  // units no longer matter (only the exact case below reads them).
  uint64_t units = 0;
  size_t digits = 0;
  while (i < n && is_digit(p[i])) {
    units = units * 10 + static_cast<uint64_t>(p[i] - '0');
    ++i, ++digits;
  }
  size_t fraction = 0;
  if (i < n && p[i] == '.') {
    const size_t point = ++i;
    while (i < n && is_digit(p[i])) {
      units = units * 10 + static_cast<uint64_t>(p[i] - '0');
      ++i;
    }
    fraction = i - point;
    digits += fraction;
  }
  if (digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  int64_t scale_exponent = 0;
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) {
      exponent_negative = p[i] == '-';
      ++i;
    }
    const size_t exponent_start = i;
    while (i < n && is_digit(p[i])) {
      if (scale_exponent < (int64_t{1} << 40)) scale_exponent = scale_exponent * 10 + (p[i] - '0');
      ++i;
    }
    if (i == exponent_start) return std::nullopt;
    if (exponent_negative) scale_exponent = -scale_exponent;
  }
  if (i != n) return std::nullopt;
  double v = 0;
  // Digits that make an exact double, scaled by a power of ten that is one
  // too: one correctly rounded multiplication or division gives the value.
  if (digits <= 19 && units <= detail::kMaxExactUnits) {
    const int64_t scale = scale_exponent - static_cast<int64_t>(fraction);
    constexpr auto kMax = static_cast<int64_t>(detail::kMaxExactPow10);
    if (scale >= 0 && scale <= kMax) {
      v = static_cast<double>(units) * detail::kExactPow10[scale];
      return negative ? -v : v;
    }
    if (scale < 0 && scale >= -kMax) {
      v = static_cast<double>(units) / detail::kExactPow10[-scale];
      return negative ? -v : v;
    }
  }
  const auto r = std::from_chars(p + start, p + n, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    const std::string_view mantissa = s.substr(start, mantissa_end - start);
    const std::string_view exponent =
        mantissa_end < s.size() ? s.substr(mantissa_end + 1) : std::string_view();
    v = overflows(mantissa, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != p + n) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace keldo::text
