// Escaped copies, for the writers whose forms write each of a few bytes as two
// taken from a table of escapes. Where the processor has AVX2 (asked once),
// 32 bytes a step, a step with escapes spread whole by byte shuffles,
// whatever the number of its escapes: in prose, escapes come in clusters
// ("\n\n", a quoted word, a path); found one after the other, each would cost
// a mispredicted branch and a load that waits on the last one. Elsewhere
// SSE2 steps that copy clean runs whole and write each escape where it is
// found, or a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/byte_scan.hpp"
#include "text/simd.hpp"

namespace keldo::text {

// The two bytes each escaped byte of a form is written as, by the byte's low
// four bits, which differ among the escaped bytes of every form here.
struct EscapePairs {
  alignas(16) char first[16];
  alignas(16) char second[16];

  char* put(char* dst, char c) const {
    dst[0] = first[c & 15];
    dst[1] = second[c & 15];
    return dst + 2;
  }
};

#if defined(KELDO_AVX2)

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
// is. Advances i and returns the end.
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

#if defined(KELDO_SSE2)
namespace detail {

// The bytes of x that may need an escape. For escapes among TAB, LF, CR and
// the backslash, every byte below 14 and the backslash, in three steps
// instead of one compare per escaped byte: the few other control bytes it
// flags are copied as they are.
template <char... Cs>
[[gnu::always_inline]] inline unsigned escape_candidates16(__m128i x) {
  if constexpr (((Cs == '\t' || Cs == '\n' || Cs == '\r' || Cs == '\\') && ...)) {
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(13)), x);
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, backslash)));
  } else {
    return match_mask16<Cs...>(x);
  }
}

}  // namespace detail

// escape_steps_avx2 sixteen bytes a step with SSE2: runs that need nothing go
// in one piece, thirty-two or sixteen bytes a step (the whole-block stores
// run past the last escape into the slack); each escape is written where it
// is found.
template <char... Cs>
inline char* escape_steps_sse2(char* dst, const char* p, size_t n, size_t& i, const EscapePairs& pairs) {
  for (; i + 16 <= n;) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned bits = detail::escape_candidates16<Cs...>(x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
    if (bits == 0 && i + 32 <= n) {
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), y);
      bits = detail::escape_candidates16<Cs...>(y) << 16;
      if (bits == 0) {
        i += 32;
        dst += 32;
        continue;
      }
    } else if (bits == 0) {
      i += 16;
      dst += 16;
      continue;
    }
    const unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
    dst += k;
    i += k;
    const char c = p[i++];
    if (is_one_of<Cs...>(c)) {
      dst = pairs.put(dst, c);
    } else {
      *dst++ = c;
    }
  }
  return dst;
}
#endif

// Room that escaped_copy needs for n bytes: every byte escaped, and the
// sixteen bytes that whole-step stores may write past the end.
constexpr size_t escaped_copy_room(size_t n) { return 2 * n + 16; }

// The copy of p[0, n) at dst with each byte Cs as its two bytes of `pairs`,
// every other byte as it is; returns the end. dst has escaped_copy_room(n).
template <char... Cs>
[[gnu::always_inline]] inline char* escaped_copy(char* dst, const char* p, size_t n,
                                                 const EscapePairs& pairs) {
  size_t i = 0;
#if defined(KELDO_AVX2)
  dst = has_avx2() ? escape_steps_avx2<Cs...>(dst, p, n, i, pairs)
                   : escape_steps_sse2<Cs...>(dst, p, n, i, pairs);
#elif defined(KELDO_SSE2)
  dst = escape_steps_sse2<Cs...>(dst, p, n, i, pairs);
#endif
  for (; i < n; ++i) {
    if (is_one_of<Cs...>(p[i])) {
      dst = pairs.put(dst, p[i]);
    } else {
      *dst++ = p[i];
    }
  }
  return dst;
}

}  // namespace keldo::text
