// What makes a text of the LLM form quoted: one set of bytes, and the scans
// that look for it in UTF-8 and in code points (with the lone surrogates,
// which UTF-8 cannot carry, in the same step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/byte_scan.hpp"
#include "text/simd.hpp"

namespace keldo::text {

// The bytes that force a text of the LLM form into quotes.
using LlmQuotingBytes = ByteSet<'\n', '\r', '"', ',', ':', '[', ']', '{', '|', '}'>;

// Whether the UTF-8 text holds a byte that forces quoting: eight bytes or
// more in vector steps, shorter ones through the table without branches.
[[gnu::always_inline]] inline bool llm_text_needs_quoting(std::string_view text) {
  if (text.size() >= 8) return LlmQuotingBytes::any_in(text.data(), text.size());
  bool found = false;
  for (unsigned char c : text) found |= LlmQuotingBytes::kTable[c];
  return found;
}

// What a scan of code points found: a code point that forces quoting, a
// lone surrogate.
inline constexpr unsigned kSpecialFound = 1;
inline constexpr unsigned kSurrogate = 2;
// Code points a scan reads in one step.
inline constexpr size_t kScanStep = 16;

namespace detail {

[[gnu::always_inline]] inline bool forces_quoting(char32_t c) {
  return c < 0x80 && LlmQuotingBytes::kTable[c];
}
[[gnu::always_inline]] inline bool is_surrogate(char32_t c) { return c - 0xD800u < 0x800u; }

#if defined(KELDO_SSE2)
// A step of kScanStep code points: its surrogates as 0xFF bytes among zeros,
// and its code points packed to bytes, ASCII as it is and everything else at
// 0x80 or above (saturating packs).
struct CodePointStep {
  __m128i surrogates;
  __m128i bytes;
};

[[gnu::always_inline]] inline CodePointStep load_code_points(const char32_t* w) {
  // c - 0xD800 < 0x800 as unsigned, in signed compares: both sides moved by INT32_MIN.
  const __m128i to_signed = _mm_set1_epi32(static_cast<int>(0x80000000u - 0xD800u));
  const __m128i limit = _mm_set1_epi32(static_cast<int>(0x80000000u + 0x800u));
  const auto* p = reinterpret_cast<const __m128i*>(w);
  const __m128i x0 = _mm_loadu_si128(p), x1 = _mm_loadu_si128(p + 1);
  const __m128i x2 = _mm_loadu_si128(p + 2), x3 = _mm_loadu_si128(p + 3);
  const auto surrogates = [&](__m128i x) { return _mm_cmplt_epi32(_mm_add_epi32(x, to_signed), limit); };
  return {_mm_packs_epi16(_mm_packs_epi32(surrogates(x0), surrogates(x1)),
                          _mm_packs_epi32(surrogates(x2), surrogates(x3))),
          _mm_packus_epi16(_mm_packs_epi32(x0, x1), _mm_packs_epi32(x2, x3))};
}

[[gnu::always_inline]] inline unsigned mask_of(__m128i x) {
  return static_cast<unsigned>(_mm_movemask_epi8(x));
}
#endif

}  // namespace detail

// Whether code points w[0, len) hold one that forces quoting (kSpecialFound)
// or a lone surrogate (kSurrogate). Reads whole steps of kScanStep units: the
// units past len must be readable, their values are ignored.
inline unsigned scan_code_points(const char32_t* w, size_t len) {
#if defined(KELDO_SSE2)
  for (size_t at = 0; at < len; at += kScanStep) {
    const detail::CodePointStep step = detail::load_code_points(w + at);
    const size_t left = len - at;
    const unsigned keep = left >= kScanStep ? 0xFFFFu : (1u << left) - 1;
    unsigned found = (detail::mask_of(step.surrogates) & keep) ? kSurrogate : 0;
    // Only ASCII can force quoting: steps without any skip the compares.
    if (~detail::mask_of(step.bytes) & keep) {
      if (detail::mask_of(LlmQuotingBytes::match16(step.bytes)) & keep) found |= kSpecialFound;
    }
    if (found) {
      for (at += kScanStep; at < len && found != (kSpecialFound | kSurrogate); ++at) {
        if (detail::forces_quoting(w[at])) found |= kSpecialFound;
        if (detail::is_surrogate(w[at])) found |= kSurrogate;
      }
      return found;
    }
  }
  return 0;
#else
  unsigned found = 0;
  for (size_t i = 0; i < len; ++i) {
    if (detail::forces_quoting(w[i])) found |= kSpecialFound;
    if (detail::is_surrogate(w[i])) found |= kSurrogate;
  }
  return found;
#endif
}

// One bit for each of the kScanStep code points at w that forces quoting or
// is a surrogate.
[[gnu::always_inline]] inline unsigned step_marks(const char32_t* w) {
#if defined(KELDO_SSE2)
  const detail::CodePointStep step = detail::load_code_points(w);
  return detail::mask_of(LlmQuotingBytes::match16(step.bytes, step.surrogates));
#else
  unsigned marks = 0;
  for (size_t i = 0; i < kScanStep; ++i) {
    if (detail::forces_quoting(w[i]) || detail::is_surrogate(w[i])) marks |= 1u << i;
  }
  return marks;
#endif
}

// scan_code_points for len <= kScanStep, without branches: the lengths and
// scripts of short values follow no pattern a branch could learn.
[[gnu::always_inline]] inline unsigned scan_short(const char32_t* w, size_t len) {
#if defined(KELDO_SSE2)
  const detail::CodePointStep step = detail::load_code_points(w);
  const unsigned keep = (1u << len) - 1;
  return ((detail::mask_of(step.surrogates) & keep) != 0 ? kSurrogate : 0) |
         ((detail::mask_of(LlmQuotingBytes::match16(step.bytes)) & keep) != 0 ? kSpecialFound : 0);
#else
  return scan_code_points(w, len);
#endif
}

}  // namespace keldo::text
