// Decimal integer texts, written and read strictly.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace keldo::text {

// "00" to "99", two bytes a number.
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// The eight digits of x < 10^8 as eight ASCII bytes in one word, the first
// digit in the lowest byte: both halves of four digits at once, split in
// pairs and then in single digits by multiplications that stand for the
// divisions by 100 and 10 over that range (checked over every x).
inline uint64_t eight_digits_le(uint32_t x) {
  const uint64_t merged = (x / 10000) | (static_cast<uint64_t>(x % 10000) << 32);
  const uint64_t top = ((merged * 10486) >> 20) & ((uint64_t{0x7F} << 32) | 0x7F);
  const uint64_t hundreds = ((merged - 100 * top) << 16) + top;
  uint64_t tens = (hundreds * 103) >> 10;
  tens &= (uint64_t{0xF} << 48) | (uint64_t{0xF} << 32) | (uint64_t{0xF} << 16) | 0xF;
  tens += (hundreds - 10 * tens) << 8;
  return tens + 0x3030303030303030;
}

// The decimal text of v at w, which has room for 24 bytes; returns its end.
// Below 10^8 in magnitude (ids, counts, most ints that records hold) the
// digits come in one word, its leading zeros shifted out, and the word is
// stored whole; longer ones two digits a step from the end.
inline char* write_i64(char* w, int64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    if (v > -100000000 && v < 100000000) {
      *w = '-';
      w += v < 0;
      const uint64_t digits = eight_digits_le(static_cast<uint32_t>(v < 0 ? -v : v));
      const uint64_t nonzero = digits ^ 0x3030303030303030;
      // The leading zeros; zero itself keeps its one digit.
      const int zeros = nonzero == 0 ? 7 : __builtin_ctzll(nonzero) >> 3;
      const uint64_t shifted = digits >> (8 * zeros);
      std::memcpy(w, &shifted, 8);
      return w + 8 - zeros;
    }
  }
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *w++ = '-';
    u = 0 - u;
  }
  // The bit length (times log10(2) ~ 1233 / 4096) tells the count of digits
  // within one; one compare settles it.
  constexpr auto kPowersOfTen = [] {
    std::array<uint64_t, 20> t{};
    uint64_t x = 1;
    for (uint64_t& p : t) {
      p = x;
      x *= 10;
    }
    return t;
  }();
  const unsigned guess = static_cast<unsigned>(std::bit_width(u | 1)) * 1233 >> 12;
  const size_t len = guess + ((u | 1) >= kPowersOfTen[guess]);
  char* p = w + len;
  while (u >= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (u % 100)], 2);
    u /= 100;
  }
  if (u >= 10) {
    std::memcpy(p - 2, &kDigitPairs[2 * u], 2);
  } else {
    p[-1] = static_cast<char>('0' + u);
  }
  return w + len;
}

// Decimal text of an integer.
void append_i64(std::string& out, int64_t v);
void append_u64(std::string& out, uint64_t v);

// Strict decimal integers: optional sign ("+", and "-" for signed), one or
// more ASCII digits, nothing else; out of range gives nullopt.
std::optional<int64_t> parse_i64(std::string_view s);
std::optional<uint64_t> parse_u64(std::string_view s);

}  // namespace keldo::text
