// Escaped copies 32 bytes a step, for the writers whose forms write each of a
// few bytes as two: where the processor has AVX2 (asked once, at the first
// call of has_avx2), a step with escapes is spread whole by byte shuffles,
// whatever the number of its escapes. In prose, escapes come in clusters
// ("\n\n", a quoted word, a path); found one after the other, each would cost
// a mispredicted branch and a load that waits on the last one. Each writer
// keeps its baseline SSE2 loop for other processors, and builds with
// KELDO_BASELINE_SIMD use only that loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/byte_scan.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KELDO_BASELINE_SIMD)
#define KELDO_ESCAPE_AVX2 1
#include <immintrin.h>
#endif

namespace keldo::text {

#if defined(KELDO_ESCAPE_AVX2)

inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The two bytes each escaped byte of a form is written as, by the byte's low
// four bits, which differ among the escaped bytes of every form here.
struct EscapePairs {
  alignas(16) char first[16];
  alignas(16) char second[16];
};

namespace detail {

// For each mask of the escaped bytes among eight, the byte shuffle that
// spreads them to their escaped form: byte k, followed by byte 8 + k (its
// pair's second byte) when k is escaped; and the form's length.
struct SpreadTable {
  alignas(16) uint8_t shuffle[256][16] = {};
  uint8_t length[256] = {};
  constexpr SpreadTable() {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned at = 0;
      for (unsigned k = 0; k < 8; ++k) {
        shuffle[m][at++] = static_cast<uint8_t>(k);
        if (m >> k & 1) shuffle[m][at++] = static_cast<uint8_t>(8 + k);
      }
      length[m] = static_cast<uint8_t>(at);
    }
  }
};
inline constexpr SpreadTable kSpread{};

template <char... Cs>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i matches(__m256i x) {
  __m256i m = _mm256_setzero_si256();
  ((m = _mm256_or_si256(m, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(Cs)))), ...);
  return m;
}

// Sixteen bytes x, whose escaped bytes are flagged in `escaped` and are the
// bits of m, written at dst with each escaped byte as its pair; returns the
// end. Sixteen bytes are stored from each half's start.
[[gnu::target("avx2"), gnu::always_inline]] inline char* spread_step(char* dst, __m128i x, __m128i escaped,
                                                                     unsigned m, const EscapePairs& pairs) {
  const __m128i nibbles = _mm_and_si128(x, _mm_set1_epi8(15));
  const __m128i first_of =
      _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(pairs.first)), nibbles);
  const __m128i first = _mm_blendv_epi8(x, first_of, escaped);
  const __m128i second =
      _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(pairs.second)), nibbles);
  const unsigned low = m & 0xFF;
  const unsigned high = m >> 8 & 0xFF;
  const __m128i low_half =
      _mm_shuffle_epi8(_mm_unpacklo_epi64(first, second),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.shuffle[low])));
  const __m128i high_half =
      _mm_shuffle_epi8(_mm_unpackhi_epi64(first, second),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.shuffle[high])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), low_half);
  dst += kSpread.length[low];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), high_half);
  return dst + kSpread.length[high];
}

}  // namespace detail

// The escaped copy of p[i, n) at dst, up to the last whole step of sixteen
// bytes: each byte Cs as its two bytes of `pairs`, every other byte as it
// is. Advances i and returns the end. dst needs room for twice what it
// copies and sixteen bytes more, which whole-step stores may write past the
// end.
template <char... Cs>
[[gnu::target("avx2")]] char* escape_steps_avx2(char* dst, const char* p, size_t n, size_t& i,
                                                const EscapePairs& pairs) {
  while (i + 32 <= n) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), x);
    const __m256i escaped = detail::matches<Cs...>(x);
    const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(escaped));
    i += 32;
    if (m == 0) {
      dst += 32;
      continue;
    }
    dst = detail::spread_step(dst, _mm256_castsi256_si128(x), _mm256_castsi256_si128(escaped), m & 0xFFFF,
                              pairs);
    dst = detail::spread_step(dst, _mm256_extracti128_si256(x, 1), _mm256_extracti128_si256(escaped, 1),
                              m >> 16, pairs);
  }
  if (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i escaped = match_bytes16<Cs...>(x);
    dst = detail::spread_step(dst, x, escaped, static_cast<unsigned>(_mm_movemask_epi8(escaped)), pairs);
    i += 16;
  }
  return dst;
}

#endif

}  // namespace keldo::text
