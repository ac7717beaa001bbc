// The reserved tokens of the text forms: every writer emits them and every
// reader recognises them, so they are spelled once here.
#pragma once

#include <string_view>

namespace keldo::text {

inline constexpr std::string_view kNullToken = "N";
inline constexpr std::string_view kTrueToken = "T";
inline constexpr std::string_view kFalseToken = "F";
// The length-prefixed form of the empty text, which a bare empty token
// cannot carry.
inline constexpr std::string_view kEmptyTextToken = "$0=";

// Single-character forms of the first three, for byte comparisons and
// appends.
inline constexpr char kNullChar = kNullToken[0];
inline constexpr char kTrueChar = kTrueToken[0];
inline constexpr char kFalseChar = kFalseToken[0];

// The words of the non-finite floats, as the float texts spell them.
inline constexpr std::string_view kNanWord = "nan";
inline constexpr std::string_view kInfWord = "inf";
inline constexpr std::string_view kNegativeInfWord = "-inf";

}  // namespace keldo::text
