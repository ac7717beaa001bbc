// The one strict UTF-8 decoder: the quoted form, trimming and the readers'
// fault messages all read sequences with it, so they agree on what is valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Whether every byte of p[0, n) is below 0x80. Short texts, the most common,
// take one or two overlapping word loads instead of a byte loop.
inline bool is_ascii(const char* p, size_t n) {
  constexpr uint64_t kHigh8 = 0x8080808080808080ULL;
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    for (size_t i = 8; i + 8 < n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      a |= w;
    }
    return ((a | b) & kHigh8) == 0;
  }
  if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    return ((x | y) & 0x80808080U) == 0;
  }
  unsigned bits = 0;
  for (size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return bits < 0x80;
}

// The number of bytes of p[0, n) at or above 0x80, a word at a time.
inline size_t count_non_ascii(const char* p, size_t n) {
  constexpr uint64_t kHigh8 = 0x8080808080808080ULL;
  size_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The high bits moved to the bottom of each byte, then summed into the top byte.
    count += static_cast<size_t>((((w & kHigh8) >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < n; ++i) count += static_cast<unsigned char>(p[i]) >> 7;
  return count;
}

inline constexpr size_t kNotUtf8 = static_cast<size_t>(-1);

// Strict UTF-8 (the same sequences as decode_sequence takes) into code
// points, out having room for n of them: the count written, or kNotUtf8 at
// the first byte that does not start a whole valid sequence. p[n, n + 3)
// must be readable and zero: a sequence cut short by the end then fails as
// one with a bad continuation byte, so no step checks how many bytes are
// left. `all` gets the OR of every code point above 0x7F, so that
// all < 0x100 tells a text that Latin-1 holds.
template <class Out>
inline size_t decode_utf8_padded(const unsigned char* p, size_t n, Out* out, uint32_t& all) {
  size_t i = 0;
  size_t k = 0;
  uint32_t bits = 0;
  while (i < n) {
    const uint32_t b0 = p[i];
    uint32_t cp;
    if (b0 < 0x80) {
      cp = b0;
      i += 1;
    } else if (b0 < 0xE0) {
      const uint32_t c1 = p[i + 1] ^ 0x80u;
      if (b0 < 0xC2 || c1 > 0x3F) return kNotUtf8;
      cp = ((b0 & 0x1F) << 6) | c1;
      i += 2;
    } else if (b0 < 0xF0) {
      const uint32_t c1 = p[i + 1] ^ 0x80u;
      const uint32_t c2 = p[i + 2] ^ 0x80u;
      cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      // Bad continuation bytes, overlong forms and the surrogates' range.
      if ((c1 | c2) > 0x3F || cp < 0x800 || cp - 0xD800 < 0x800) return kNotUtf8;
      i += 3;
    } else {
      const uint32_t c1 = p[i + 1] ^ 0x80u;
      const uint32_t c2 = p[i + 2] ^ 0x80u;
      const uint32_t c3 = p[i + 3] ^ 0x80u;
      cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (b0 > 0xF4 || (c1 | c2 | c3) > 0x3F || cp - 0x10000 > 0xFFFFF) return kNotUtf8;
      i += 4;
    }
    bits |= cp;
    out[k++] = static_cast<Out>(cp);
  }
  all = bits & ~0x7Fu;
  return k;
}

}  // namespace keldo::text
