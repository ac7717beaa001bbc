#include "text/float_parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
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

std::optional<double> parse_float(std::string_view s) {
  static constexpr double kPow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7, 1e8,
                                      1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i < s.size() && !is_digit(s[i]) && s[i] != '.') {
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
  size_t j = i;
  size_t digits = 0;
  size_t fraction = 0;
  uint64_t units = 0;
  while (j < s.size() && is_digit(s[j])) {
    units = units * 10 + static_cast<uint64_t>(s[j] - '0');
    ++j, ++digits;
  }
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && is_digit(s[j])) {
      units = units * 10 + static_cast<uint64_t>(s[j] - '0');
      ++j, ++digits, ++fraction;
    }
  }
  if (digits == 0) return std::nullopt;
  const size_t mantissa_end = j;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exponent_digits = 0;
    while (j < s.size() && is_digit(s[j])) ++j, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (j != s.size()) return std::nullopt;
  double v = 0;
  // Digits that make an exact double, without exponent: one correctly
  // rounded division gives the value.
  if (mantissa_end == s.size() && digits <= 16 && units <= (uint64_t{1} << 53)) {
    v = static_cast<double>(units) / kPow10[fraction];
    return negative ? -v : v;
  }
  const auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    const std::string_view mantissa = s.substr(i, mantissa_end - i);
    const std::string_view exponent =
        mantissa_end < s.size() ? s.substr(mantissa_end + 1) : std::string_view();
    v = overflows(mantissa, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace keldo::text
