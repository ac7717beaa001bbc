// Float texts that the writers append: the float form every text form uses
// and the plain positional form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace keldo::text {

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

// value = digits * 10^exponent.
struct Decimal {
  uint64_t digits;
  int exponent;
};

// The shortest decimal that reads back as |v| (finite and nonzero), the
// nearest to it among several, ties to an even last digit; the digits have
// no trailing zero.
Decimal shortest_decimal(double v);

// Float text form of a double: shortest round trip, ".0" on integral
// values, exponent form when |v| >= 1e16 or |v| < 1e-4 (zero excepted).
// NaN is "nan" and the infinities "inf" and "-inf", here and in the plain
// form below: every form of the module writes them so.
void append_float(std::string& out, double v);
// The same text written at w, which must have kFloatRoom bytes of room (the
// text and the slack of its whole-block copies); returns its end.
inline constexpr size_t kFloatRoom = 64;
char* write_float(char* w, double v);

// Shortest round-trip digits in plain positional form: no ".0" on integral
// values and never an exponent (1e16 -> "10000000000000000", 1e-5 -> "0.00001").
void append_float_plain(std::string& out, double v);

}  // namespace keldo::text
