// The one strict UTF-8 decoder: the quoted form, trimming and the readers'
// fault messages all read sequences with it, so they agree on what is valid.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace keldo::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// Returns the length of the sequence at p, or 0 when the bytes there do not
// start one; then `fault` is the length of the maximal start of a sequence
// that cannot continue (1 to 3), or 0 when the input ends inside a start that
// could.
size_t decode_sequence(const unsigned char* p, size_t avail, char32_t& cp, size_t& fault);

inline size_t decode_sequence(const unsigned char* p, size_t avail, char32_t& cp) {
  size_t fault;
  return decode_sequence(p, avail, cp, fault);
}

// The first fault of a byte text that is not valid UTF-8: where the sequence
// starts and the length of its maximal start (0 when the input ends inside it).
struct Utf8Fault {
  size_t index;
  size_t length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

}  // namespace keldo::text
