// Reading float texts back.
#pragma once

#include <optional>
#include <string_view>

namespace keldo::text {

// Strict float texts: an optional "+" or "-", then inf, infinity or nan in
// any letter case, or decimal digits with an optional point and fraction (at
// least one digit in all) and an optional exponent; nothing else. Correctly
// rounded; values beyond the double range become infinities or zeros.
std::optional<double> parse_float(std::string_view s);

}  // namespace keldo::text
