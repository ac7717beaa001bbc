#include "text/float_text.hpp"

#include "text/pow10_table.hpp"

#include <array>
#include <bit>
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

constexpr uint64_t kMask63 = (uint64_t{1} << 63) - 1;
constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
constexpr int kMinBinaryExponent = -1074;

// floor(q * log10(2)), floor(q * log10(2) + log10(3/4)) and floor(e * log2(10))
// by fixed-point products; tools/gen_pow10_table.py checks them over every
// exponent met here.
int floor_log10_pow2(int q) { return static_cast<int>((q * int64_t{661971961083}) >> 41); }
int floor_log10_three_quarters_pow2(int q) {
  return static_cast<int>((q * int64_t{661971961083} - int64_t{274743187321}) >> 41);
}
int floor_log2_pow10(int e) { return static_cast<int>((e * int64_t{913124641741}) >> 38); }

// floor(g * cp / 2^127), with its lowest bit set when the bits below are not
// all zero; g is a little above the power of ten it stands for, and the bits
// dropped here are never more than that excess, so a product that is an
// integer stays one and the rest keep their odd bit.
[[gnu::always_inline]] inline uint64_t round_to_odd(const tables::ScaledPow10& g, uint64_t cp) {
  using u128 = unsigned __int128;
  const auto x1 = static_cast<uint64_t>((static_cast<u128>(g.low) * cp) >> 64);
  const u128 y = static_cast<u128>(g.high) * cp;
  const auto y0 = static_cast<uint64_t>(y);
  const auto y1 = static_cast<uint64_t>(y >> 64);
  const uint64_t z = (y0 >> 1) + x1;
  const uint64_t floor = y1 + (z >> 63);
  return floor | (((z & kMask63) + kMask63) >> 63);
}

// The shortest decimal digits * 10^exponent (trailing zeros not yet dropped)
// that reads back as c * 2^q, the nearest one among several, ties to an even
// last digit. Every value is scaled by 4 to keep the interval's half-units
// whole: vb is v, vbl and vbr the bounds of the values that read back as v,
// all times 4 * 10^-k.
[[gnu::always_inline]] inline Decimal scaled_decimal(int q, uint64_t c) {
  // An odd c reads back only from inside its interval, an even one from its
  // bounds too.
  const uint64_t out = c & 1;
  const uint64_t cb = c << 2;
  const uint64_t cbr = cb + 2;
  uint64_t cbl;
  int k;
  if (c != kHiddenBit || q == kMinBinaryExponent) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    // At a power of two the gap below is half the gap above.
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const tables::ScaledPow10& g = tables::kScaledPow10[k - tables::kPow10Min];
  const uint64_t vb = round_to_odd(g, cb << h);
  const uint64_t vbl = round_to_odd(g, cbl << h);
  const uint64_t vbr = round_to_odd(g, cbr << h);
  // The interval is 1 to 10 units of 10^k wide: it holds s or s + 1, and at
  // most one multiple of 10, which is then the shortest. The choice is made
  // without branches: which case holds is as good as random for full
  // precision values, and a mispredicted branch costs more than the
  // arithmetic of every case.
  const uint64_t s = vb >> 2;
  const uint64_t s10 = s / 10;
  const uint64_t sp10 = s10 * 10;
  const uint64_t tp10 = sp10 + 10;
  const bool upin = vbl + out <= sp10 << 2;
  const bool wpin = (tp10 << 2) + out <= vbr;
  const uint64_t t = s + 1;
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  // When both s and t read back: the nearer one, the even one on a tie.
  const auto cmp = static_cast<int64_t>(vb - ((s + t) << 1));
  const bool s_nearer = (cmp < 0) | ((cmp == 0) & ((s & 1) == 0));
  const bool take_s = (uin & !win) | ((uin == win) & s_nearer);
  const uint64_t near = t - static_cast<uint64_t>(take_s);
  // The multiple of 10 is given as its tenth, at the next power of ten.
  const uint64_t shorter = s10 + 1 - static_cast<uint64_t>(upin);
  const bool use_shorter = (s >= 10) & (upin != wpin);
  return {use_shorter ? shorter : near, k + static_cast<int>(use_shorter)};
}

// As shortest_decimal, zero giving 0 * 10^0, and the digits possibly with
// trailing zeros.
[[gnu::always_inline]] inline Decimal decimal_with_zeros(uint64_t bits) {
  const uint64_t fraction = bits & (kHiddenBit - 1);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0) {
    if (fraction == 0) return {0, 0};
    return scaled_decimal(kMinBinaryExponent, fraction);
  }
  const int shift = 1075 - biased;
  const uint64_t c = kHiddenBit | fraction;
  // An integer below 2^53 is its own shortest digits: its neighbours are
  // at most one apart, so no other integer, and no shorter number, reads
  // back as it.
  if (shift > 0 && shift < 53) {
    const uint64_t integer = c >> shift;
    if (integer << shift == c) return {integer, 0};
  }
  return scaled_decimal(-shift, c);
}

uint64_t double_bits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The two digits of n < 100.
char* put_pair(char* w, uint32_t n) {
  std::memcpy(w, &kDigitPairs[2 * n], 2);
  return w + 2;
}

constexpr uint64_t kPow10Int[] = {1,
                                  10,
                                  100,
                                  1000,
                                  10000,
                                  100000,
                                  1000000,
                                  10000000,
                                  100000000,
                                  1000000000,
                                  10000000000,
                                  100000000000,
                                  1000000000000,
                                  10000000000000,
                                  100000000000000,
                                  1000000000000000,
                                  10000000000000000,
                                  100000000000000000};

// Number of decimal digits of 0 < n < 10^17.
int digit_count(uint64_t n) {
  const int bits = 64 - __builtin_clzll(n);
  const int guess = (bits * 1233) >> 12;
  return guess + (n >= kPow10Int[guess] ? 1 : 0);
}

// The 17 digits of n < 10^17 at w, leading zeros included. Its first nine
// and last eight digits are each taken from the top, in fixed point with 57
// fraction bits: the first nine as high / 10^8, the last eight as
// low / 10^6, whose integer part is the first digit or pair and whose
// fraction times 100 gives the next pair. The multipliers are 10^-8 and
// 10^-6 rounded up, so the fixed-point values run over by less than
// 10^9 / 2^57 < 10^-8 and 10^8 / 2^57 < 10^-9: less than the gap of 10^-8
// between the exact fraction and the next whole value, and each product by
// 100 grows the gap as much as the excess.
void put_seventeen(char* w, uint64_t n) {
  constexpr int kShift = 57;
  constexpr uint64_t kFraction = (uint64_t{1} << kShift) - 1;
  const uint64_t high = n / 100000000;
  uint64_t a = high * ((uint64_t{1} << kShift) / 100000000 + 1);
  uint64_t b = (n - high * 100000000) * ((uint64_t{1} << kShift) / 1000000 + 1);
  const auto next_pair = [](uint64_t& x) {
    x = (x & kFraction) * 100;
    return static_cast<uint32_t>(x >> kShift);
  };
  w[0] = static_cast<char>('0' + (a >> kShift));
  put_pair(w + 9, static_cast<uint32_t>(b >> kShift));
  put_pair(w + 1, next_pair(a));
  put_pair(w + 11, next_pair(b));
  put_pair(w + 3, next_pair(a));
  put_pair(w + 13, next_pair(b));
  put_pair(w + 5, next_pair(a));
  put_pair(w + 15, next_pair(b));
  put_pair(w + 7, next_pair(a));
}

// The 17 digits at p less their trailing zeros; p[0] is not a zero. Eight
// digits are looked at in one word: those that are '0' give zero bytes, and
// the last nonzero byte ends the digits.
int significant_count(const char* p) {
  constexpr uint64_t kZeros = 0x3030303030303030;
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t word;
    std::memcpy(&word, p + 9, 8);
    word ^= kZeros;
    if (word != 0) return 17 - (__builtin_clzll(word) >> 3);
    std::memcpy(&word, p + 1, 8);
    word ^= kZeros;
    if (word != 0) return 9 - (__builtin_clzll(word) >> 3);
    return 1;
  } else {
    int end = 17;
    while (p[end - 1] == '0') --end;
    return end;
  }
}

// The shortest decimal of finite v with its digits as 17 places: d17 holds
// the digits then zeros, value = d.dddd * 10^exponent.
struct Digits17 {
  uint64_t d17;
  int exponent;
  // The number of digits when the last is not a zero, else 0: the digits
  // then end where significant_count finds. Knowing it here spares reading
  // back the text just written, which would wait on its stores.
  int count;
};

[[gnu::always_inline]] inline Digits17 digits17(uint64_t magnitude_bits) {
  const Decimal dec = decimal_with_zeros(magnitude_bits);
  const int n = digit_count(dec.digits);
  return {dec.digits * kPow10Int[17 - n], dec.exponent + n - 1, dec.digits % 10 != 0 ? n : 0};
}

ShortestDigits shortest_digits(double v, char (&buf)[kDigitsBuffer]) {
  const uint64_t bits = double_bits(v);
  ShortestDigits d;
  d.negative = (bits >> 63) != 0;
  d.digits = buf;
  if ((bits << 1) == 0) {
    buf[0] = '0';
    d.count = 1;
    d.exponent = 0;
    return d;
  }
  const Digits17 x = digits17(bits & ~(uint64_t{1} << 63));
  put_seventeen(buf, x.d17);
  d.count = significant_count(buf);
  d.exponent = x.exponent;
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
    } else if (integer < 1000) {
      *w++ = static_cast<char>('0' + integer / 100);
      w = put_pair(w, static_cast<uint32_t>(integer % 100));
    } else {
      w = std::to_chars(w, w + 24, integer).ptr;
    }
    *w++ = '.';
    if (fraction == 0) {
      *w++ = '0';
      return w;
    }
    if constexpr (std::endian::native == std::endian::little) {
      // The six decimals and two zeros in one word; the last decimal that is
      // not a zero ends the text, found in the word without reading back.
      const uint64_t digits = eight_digits_le(fraction * 100);
      std::memcpy(w, &digits, 8);
      const uint64_t nonzero = digits ^ 0x3030303030303030;
      return w + 8 - (__builtin_clzll(nonzero) >> 3);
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

// The float text of a finite double that put_short_decimal does not take,
// kept out of line so that the short path does not pay for its registers.
[[gnu::noinline]] char* write_shortest(char* w, double v) {
  const uint64_t bits = double_bits(v);
  if (bits >> 63) *w++ = '-';
  if ((bits << 1) == 0) {
    std::memcpy(w, "0.0", 3);
    return w + 3;
  }
  // The 17 digit places are written straight to w, and the point put in
  // by moving the digits after it up by one in a 16-byte block; the
  // places past the digits are zeros, which integral values use.
  const Digits17 x = digits17(bits & ~(uint64_t{1} << 63));
  char block[16];
  if (x.exponent >= -4 && x.exponent < 0) {
    std::memcpy(w, "0.000", 5);
    w += 1 - x.exponent;
    put_seventeen(w, x.d17);
    return w + (x.count != 0 ? x.count : significant_count(w));
  }
  put_seventeen(w, x.d17);
  const int count = x.count != 0 ? x.count : significant_count(w);
  if (x.exponent >= 0 && x.exponent < 16) {
    const int integer_digits = x.exponent + 1;
    if (count <= integer_digits) {
      w += integer_digits;
      std::memcpy(w, ".0", 2);
      return w + 2;
    }
    std::memcpy(block, w + integer_digits, 16);
    std::memcpy(w + integer_digits + 1, block, 16);
    w[integer_digits] = '.';
    return w + count + 1;
  }
  if (count > 1) {
    std::memcpy(block, w + 1, 16);
    std::memcpy(w + 2, block, 16);
    w[1] = '.';
    w += count + 1;
  } else {
    w += 1;
  }
  *w++ = 'e';
  int e = x.exponent;
  if (e < 0) {
    *w++ = '-';
    e = -e;
  }
  const auto u = static_cast<uint32_t>(e);
  if (u < 10) {
    *w++ = static_cast<char>('0' + u);
    return w;
  }
  if (u >= 100) *w++ = static_cast<char>('0' + u / 100);
  return put_pair(w, u % 100);
}

}  // namespace

Decimal shortest_decimal(double v) {
  Decimal d = decimal_with_zeros(double_bits(v) & ~(uint64_t{1} << 63));
  while (d.digits % 10 == 0) {
    d.digits /= 10;
    ++d.exponent;
  }
  return d;
}

char* write_float(char* w, double v) {
  // The short form turns away NaN and the infinities by its range check.
  if (char* end = put_short_decimal(w, v)) return end;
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
  return write_shortest(w, v);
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
