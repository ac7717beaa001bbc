/*
 * Writes 64-bit integers as decimal text with std::to_chars and reads them back strictly;
 * parse_i64 and parse_u64 strip at most one sign and pass the remaining digits, with the largest
 * magnitude they allow, to parse_digits.
 */
#include "text/decimal.hpp"

#include <charconv>
#include <limits>

namespace keldo::text {
namespace {

// An empty run, such as a lone sign, gives nullopt; bytes below '0' wrap to large unsigned values,
// so the d > 9 test rejects them too. Overflow is caught before it happens: with limit
// 9223372036854775807, v 922337203685477580 takes a 7 but not an 8.
std::optional<uint64_t> parse_digits(std::string_view s, size_t i, uint64_t limit) {
  if (i >= s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - static_cast<unsigned>('0');
    if (d > 9) return std::nullopt;
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void append_i64(std::string& out, int64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64_t, or a sign and 19 digits.
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

std::optional<int64_t> parse_i64(std::string_view s) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const bool negative = !s.empty() && s[0] == '-';
  const size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // A negative limit one higher lets "-9223372036854775808" parse.
  const std::optional<uint64_t> magnitude = parse_digits(s, start, negative ? kMax + 1 : kMax);
  if (!magnitude) return std::nullopt;
  // Conversion of an unsigned value is modular, which gives INT64_MIN for 2^63.
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  // A leading '-' is not stripped, so "-0" gives nullopt.
  const size_t start = (!s.empty() && s[0] == '+') ? 1 : 0;
  return parse_digits(s, start, std::numeric_limits<uint64_t>::max());
}

}  // namespace keldo::text
