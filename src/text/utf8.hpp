// The one strict UTF-8 decoder: the quoted form, trimming and the readers'
// fault messages all read sequences with it, so they agree on what is valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "text/byte_scan.hpp"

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

// Appends `bytes`, UTF-8 with lone surrogates passed through as ED A0..BF xx
// (bytes that strict UTF-8 never holds), with `per_surrogate` U+FFFD in place
// of each surrogate.
void append_replacing_surrogates(std::string& out, std::string_view bytes, size_t per_surrogate);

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
// left, and a run of sequences of one length stops at the zero after the
// text. `latin1` tells whether every code point is below 0x100.
//
// Short texts mostly hold one script, so their sequences come in runs of
// one length: each run is read by a loop of its own, whose steps then take
// no branch on the length.
template <class Out>
inline size_t decode_utf8_padded(const unsigned char* p, size_t n, Out* out, bool& latin1) {
  size_t i = 0;
  size_t k = 0;
  // The OR of the lead bytes of two-byte sequences (C2 and C3 start those
  // below 0x100), and 0x100 once a longer sequence is met.
  uint32_t leads = 0;
  while (i < n) {
    uint32_t b0 = p[i];
    if (b0 < 0x80) {
      // The zero after the text is ASCII too: the run checks the end.
      do {
        out[k++] = static_cast<Out>(b0);
        b0 = p[++i];
      } while (b0 < 0x80 && i < n);
    } else if (b0 < 0xE0) {
      if (b0 < 0xC2) return kNotUtf8;
      do {
        const uint32_t c1 = p[i + 1] ^ 0x80u;
        if (c1 > 0x3F) return kNotUtf8;
        leads |= b0;
        out[k++] = static_cast<Out>(((b0 & 0x1F) << 6) | c1);
        i += 2;
        b0 = p[i];
      } while (b0 - 0xC2 < 0x1E);
    } else if (b0 < 0xF0) {
      leads = 0x100;
      do {
        const uint32_t c1 = p[i + 1] ^ 0x80u;
        const uint32_t c2 = p[i + 2] ^ 0x80u;
        const uint32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
        // Bad continuation bytes, then overlong forms (cp >> 11 == 0) and
        // the surrogates' range (cp >> 11 == 0x1B) in one test.
        if ((c1 | c2) > 0x3F || ((0x08000001u >> (cp >> 11)) & 1)) return kNotUtf8;
        out[k++] = static_cast<Out>(cp);
        i += 3;
        b0 = p[i];
      } while ((b0 & 0xF0) == 0xE0);
    } else {
      leads = 0x100;
      do {
        const uint32_t c1 = p[i + 1] ^ 0x80u;
        const uint32_t c2 = p[i + 2] ^ 0x80u;
        const uint32_t c3 = p[i + 3] ^ 0x80u;
        const uint32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
        if (b0 > 0xF4 || (c1 | c2 | c3) > 0x3F || cp - 0x10000 > 0xFFFFF) return kNotUtf8;
        out[k++] = static_cast<Out>(cp);
        i += 4;
        b0 = p[i];
      } while ((b0 & 0xF8) == 0xF0);
    }
  }
  latin1 = leads <= 0xC3;
  return k;
}

#if defined(KELDO_SSE2)
// The n <= 16 bytes at p in the low bytes of a register, zeros above: built
// from loads that stay inside the text, in registers, so that no store has
// to be read back by a wider load.
inline __m128i load_short16(const char* p, size_t n) {
  uint64_t lo = 0;
  uint64_t hi = 0;
  if (n >= 8) {
    std::memcpy(&lo, p, 8);
    if (n > 8) {
      std::memcpy(&hi, p + n - 8, 8);
      hi >>= 8 * (16 - n);
    }
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    lo = a | uint64_t{b} << (8 * (n - 4));
  } else {
    for (size_t i = 0; i < n; ++i) lo |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// A text of at most sixteen bytes (v as load_short16 gives it) that is
// two-byte sequences only, as most short words of the alphabets past
// Latin-1 are: its n / 2 code points into out[0, 8) in one step, and whether
// all are below 0x100 in `latin1`. False, with nothing written, for any
// other text.
inline bool decode_two_byte_text16(__m128i v, size_t n, uint32_t* out, bool& latin1) {
  // With the top bit flipped, continuation bytes are 0x00 to 0x3F and the
  // leads C2 to DF are 0x42 to 0x5F, as signed bytes; every other byte is
  // neither, the zeros after the text too.
  const __m128i x = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));
  const __m128i cont =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-1)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x40)));
  const __m128i lead =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x41)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x60)));
  const unsigned in_text = (1u << n) - 1;
  if ((n & 1) != 0 || static_cast<unsigned>(_mm_movemask_epi8(lead)) != (0x5555u & in_text) ||
      static_cast<unsigned>(_mm_movemask_epi8(cont)) != (0xAAAAu & in_text))
    return false;
  // Each sequence is one 16-bit lane, its lead in the low byte.
  const __m128i cps = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x1F)), 6),
                                   _mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(0x3F)));
  // Below 0x100 is a lead of C2 or C3, bits 2 to 4 clear.
  const __m128i high = _mm_and_si128(v, _mm_set1_epi16(0x1C));
  latin1 = _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(cps, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(cps, zero));
  return true;
}
#endif

// decode_two_byte_text16 for the n bytes at p, where the processor has
// vectors; false for a longer text, or on other processors, whose callers
// then decode as for any other text.
inline bool decode_two_byte_short(const char* p, size_t n, uint32_t* out, bool& latin1) {
#if defined(KELDO_SSE2)
  return n <= 16 && decode_two_byte_text16(load_short16(p, n), n, out, latin1);
#else
  (void)p, (void)n, (void)out, (void)latin1;
  return false;
#endif
}

}  // namespace keldo::text
