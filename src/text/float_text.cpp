#include "text/float_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace keldo::text {
namespace {

// Digits are copied and zeros filled in whole fixed-size blocks, which
// compile to a few wide moves; every buffer keeps a block of slack past the
// longest text it holds, and the bytes beyond the count are never appended.
constexpr size_t kBlock = 32;
constexpr size_t kDigitsBuffer = 64;

// Shortest round-trip digits of a finite double: value = d.ddd * 10^exponent.
// The digits point into the caller's buffer.
struct ShortestDigits {
  const char* digits;
  int count;
  int exponent;
  bool negative;
};

ShortestDigits shortest_digits(double v, char (&buf)[kDigitsBuffer]) {
  char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  ShortestDigits d;
  char* p = buf;
  d.negative = *p == '-';
  if (d.negative) ++p;
  // "d.ddd": moving the first digit onto the point makes the digits contiguous.
  if (p[1] == '.') {
    p[1] = p[0];
    ++p;
  }
  // The exponent has two digits, or three from 1e100 and below 1e-99.
  const bool three_digits = end[-4] == '+' || end[-4] == '-';
  const char* e = end - (three_digits ? 5 : 4);
  d.digits = p;
  d.count = static_cast<int>(e - p);
  const bool negative_exponent = e[1] == '-';
  int x = (end[-2] - '0') * 10 + (end[-1] - '0');
  if (three_digits) x += (end[-3] - '0') * 100;
  d.exponent = negative_exponent ? -x : x;
  return d;
}

char* copy_digits(char* w, const char* digits, int count) {
  std::memcpy(w, digits, kBlock);
  return w + count;
}

char* fill_zeros(char* w, int count) {
  for (int k = 0; k < count; k += static_cast<int>(kBlock)) std::memset(w + k, '0', kBlock);
  return w + count;
}

char* write_positional(char* w, const ShortestDigits& d, bool point_zero) {
  if (d.exponent >= 0) {
    const int integer_digits = d.exponent + 1;
    if (d.count <= integer_digits) {
      w = copy_digits(w, d.digits, d.count);
      w = fill_zeros(w, integer_digits - d.count);
      if (point_zero) {
        *w++ = '.';
        *w++ = '0';
      }
    } else {
      w = copy_digits(w, d.digits, integer_digits);
      *w++ = '.';
      w = copy_digits(w, d.digits + integer_digits, d.count - integer_digits);
    }
  } else {
    *w++ = '0';
    *w++ = '.';
    w = fill_zeros(w, -d.exponent - 1);
    w = copy_digits(w, d.digits, d.count);
  }
  return w;
}

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("nan");
  } else if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
  } else {
    return false;
  }
  return true;
}

constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// The two digits of n < 100.
char* put_pair(char* w, uint32_t n) {
  std::memcpy(w, &kDigitPairs[2 * n], 2);
  return w + 2;
}

// Values with few decimals (prices, rounded measures) are most of the floats
// that records carry. For 1e-4 <= |v| < 2^40 the shortest digits are those of
// m / 10^k for the smallest k at which the nearest integer m to |v| * 10^k
// reads back as |v|: the values that read back lie within far less than one
// unit of m, so m is the only candidate at that k. False when no k <= 6 works.
char* put_short_decimal(char* w, double v) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  const double a = std::fabs(v);
  if (!(a >= 1e-4 && a < 1099511627776.0)) return nullptr;
  // A value that k <= 6 decimals give back lies this close to a multiple of
  // 1e-6 too: one test turns away full-precision values.
  const double micro = a * 1e6;
  if (micro < 1099511627776.0) {
    const double whole = (micro + 4503599627370496.0) - 4503599627370496.0;
    if (std::fabs(micro - whole) > 0x1p-10) return nullptr;
    // Below 2^40 at most one integer lies this close to |v| * 10^k for each
    // k <= 6, so a text with k decimals reads back as |v| exactly when the
    // one with six does: the shortest is that of six decimals with its
    // trailing zeros dropped.
    if (whole / 1e6 != a) return nullptr;
    if (std::signbit(v)) *w++ = '-';
    const auto units = static_cast<uint64_t>(whole);
    const uint64_t integer = units / 1000000;
    const auto fraction = static_cast<uint32_t>(units - integer * 1000000);
    if (integer < 10) {
      *w++ = static_cast<char>('0' + integer);
    } else if (integer < 100) {
      w = put_pair(w, static_cast<uint32_t>(integer));
    } else {
      w = std::to_chars(w, w + 24, integer).ptr;
    }
    *w++ = '.';
    if (fraction == 0) {
      *w++ = '0';
      return w;
    }
    // The six decimals in pairs, then the trailing zeros dropped (the last
    // nonzero decimal ends the text).
    const uint32_t rest = fraction % 10000;
    put_pair(w, fraction / 10000);
    put_pair(w + 2, rest / 100);
    put_pair(w + 4, rest % 100);
    int k = 6;
    while (w[k - 1] == '0') --k;
    return w + k;
  }
  for (int k = 0; k <= 6; ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= 1099511627776.0) return nullptr;
    // Adding and taking away 2^52 rounds to the nearest integer.
    const double m = (scaled + 4503599627370496.0) - 4503599627370496.0;
    // Only an integer this close to |v| * 10^k can read back as |v|.
    if (std::fabs(scaled - m) > 0x1p-10 || m / kPow10[k] != a) continue;
    if (std::signbit(v)) *w++ = '-';
    const auto units = static_cast<uint64_t>(m);
    const auto scale = static_cast<uint64_t>(kPow10[k]);
    w = std::to_chars(w, w + 24, units / scale).ptr;
    *w++ = '.';
    if (k == 0) {
      *w++ = '0';
    } else {
      uint64_t fraction = units % scale;
      for (int i = k - 1; i >= 0; --i) {
        w[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      w += k;
    }
    return w;
  }
  return nullptr;
}

}  // namespace

char* write_float(char* w, double v) {
  if (std::isnan(v)) {
    std::memcpy(w, "nan", 3);
    return w + 3;
  }
  if (std::isinf(v)) {
    if (v < 0) {
      std::memcpy(w, "-inf", 4);
      return w + 4;
    }
    std::memcpy(w, "inf", 3);
    return w + 3;
  }
  if (char* end = put_short_decimal(w, v)) return end;
  char digits[kDigitsBuffer];
  const ShortestDigits d = shortest_digits(v, digits);
  if (d.negative) *w++ = '-';
  if (d.exponent >= -4 && d.exponent < 16) return write_positional(w, d, true);
  *w++ = d.digits[0];
  if (d.count > 1) {
    *w++ = '.';
    w = copy_digits(w, d.digits + 1, d.count - 1);
  }
  *w++ = 'e';
  return std::to_chars(w, w + 8, d.exponent).ptr;
}

void append_float(std::string& out, double v) {
  char buf[kFloatRoom];
  out.append(buf, static_cast<size_t>(write_float(buf, v) - buf));
}

void append_float_plain(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  char digits[kDigitsBuffer];
  const ShortestDigits d = shortest_digits(v, digits);
  // Room for a sign, "0.", up to 323 zeros and 17 digits, and the slack.
  char buf[352 + kBlock];
  char* w = buf;
  if (d.negative) *w++ = '-';
  w = write_positional(w, d, false);
  out.append(buf, static_cast<size_t>(w - buf));
}

}  // namespace keldo::text
