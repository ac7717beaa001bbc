// Byte scans shared by the writers and readers: the first of a few bytes,
// sixteen at a time where SSE2 is there.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keldo::text {

template <char... Cs>
constexpr bool is_one_of(char c) {
  return ((c == Cs) || ...);
}

// Position of the first byte of p[0, n) that is one of Cs, or n. Sixteen
// bytes per step where SSE2 is there, the last step overlapping the one
// before: the writers scan every string and the readers every quoted token.
template <char... Cs>
inline size_t find_first_of(const char* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const auto matches = [p](size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      __m128i m = _mm_setzero_si128();
      ((m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(Cs)))), ...);
      return static_cast<unsigned>(_mm_movemask_epi8(m));
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (const unsigned bits = matches(i)) return i + static_cast<size_t>(__builtin_ctz(bits));
    }
    if (i < n) {
      // Bytes before i were found clean, so the first match here is at i or later.
      if (const unsigned bits = matches(n - 16)) {
        return n - 16 + static_cast<size_t>(__builtin_ctz(bits));
      }
    }
    return n;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    if (is_one_of<Cs...>(p[i])) return i;
  }
  return n;
}

}  // namespace keldo::text
