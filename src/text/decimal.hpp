// Decimal integer texts, written and read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldo::text {

// Decimal text of an integer.
void append_i64(std::string& out, int64_t v);
void append_u64(std::string& out, uint64_t v);

// Strict decimal integers: optional sign ("+", and "-" for signed), one or
// more ASCII digits, nothing else; out of range gives nullopt.
std::optional<int64_t> parse_i64(std::string_view s);
std::optional<uint64_t> parse_u64(std::string_view s);

}  // namespace keldo::text
