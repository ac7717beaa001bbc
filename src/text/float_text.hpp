// Float texts that the writers append: the float form every text form uses
// and the plain positional form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "text/decimal.hpp"

namespace keldo::text {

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
