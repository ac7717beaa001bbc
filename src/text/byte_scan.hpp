// Byte scans shared by the writers and readers: the first of a few bytes,
// sixteen at a time where SSE2 is there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keldo::text {

// n bytes copied with fixed-size moves, two that may overlap for each size up
// to 32 bytes, rather than a library call: most texts written and read here
// are a few dozen bytes. The two ranges must not overlap.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, size_t n) {
  const auto both = [&](auto word) {
    std::memcpy(&word, from, sizeof word);
    std::memcpy(to, &word, sizeof word);
    std::memcpy(&word, from + n - sizeof word, sizeof word);
    std::memcpy(to + n - sizeof word, &word, sizeof word);
  };
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    both(std::array<uint64_t, 2>{});
  } else if (n >= 8) {
    both(uint64_t{});
  } else if (n >= 4) {
    both(uint32_t{});
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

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

#if defined(__SSE2__)
// The bytes of x that are one of Cs, as 0xFF bytes among zeros.
template <char... Cs>
inline __m128i match_bytes16(__m128i x) {
  __m128i m = _mm_setzero_si128();
  ((m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(Cs)))), ...);
  return m;
}

// The same as the bits of a mask.
template <char... Cs>
inline unsigned match_mask16(__m128i x) {
  return static_cast<unsigned>(_mm_movemask_epi8(match_bytes16<Cs...>(x)));
}

// The same for the sixteen bytes at p.
template <char... Cs>
inline unsigned match_mask16(const char* p) {
  return match_mask16<Cs...>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

// Number of bytes of p[0, n) that are one of Cs, sixteen bytes per step
// where SSE2 is there: the readers count the rows of a payload before they
// read them.
template <char... Cs>
inline size_t count_of(const char* p, size_t n) {
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Each byte lane counts its matches (a match is 0xFF, so subtracting it
  // adds one) for at most 255 steps, then the lanes are summed.
  while (i + 16 <= n) {
    __m128i lanes = _mm_setzero_si128();
    const size_t steps = (n - i) / 16 < 255 ? (n - i) / 16 : 255;
    for (size_t s = 0; s < steps; ++s, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i m = _mm_setzero_si128();
      ((m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(Cs)))), ...);
      lanes = _mm_sub_epi8(lanes, m);
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += is_one_of<Cs...>(p[i]) ? 1 : 0;
  return count;
}

// Whether any byte of p[0, n) is one of Cs: for the many short texts that
// the writers check, eight to fifteen bytes take one step (two overlapping
// eight-byte loads), fewer go byte by byte.
template <char... Cs>
inline bool contains_any_of(const char* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) return find_first_of<Cs...>(p, n) != n;
  if (n >= 8) {
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(Cs)))), ...);
    return _mm_movemask_epi8(m) != 0;
  }
#endif
  bool found = false;
  for (size_t i = 0; i < n; ++i) found |= is_one_of<Cs...>(p[i]);
  return found;
}

// Position of the first byte of p[0, n) at or above 0x80, or n: sixteen bytes
// per step where SSE2 is there (the high bits are the movemask), else eight
// (a word's high bits); the UTF-8 check passes over ASCII runs with it.
inline size_t first_non_ascii(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const unsigned bits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (bits != 0) return i + static_cast<size_t>(__builtin_ctz(bits));
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
#endif
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
  }
  return n;
}

// The decimal digits that start the eight bytes at p (which must all be
// readable): their count, zero to eight, with their value in `value`. One
// word at a time on little-endian targets, the number readers' digit runs.
inline size_t leading_digits8(const char* p, uint64_t& value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr uint64_t kZeros = 0x3030303030303030ULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  // A byte is a digit when its high half is 3 and adding 6 keeps it so; a
  // carry out of a byte that is not a digit reaches only the bytes after it.
  const uint64_t other = ((w & kHigh) ^ kZeros) | (((w + 0x0606060606060606ULL) & kHigh) ^ kZeros);
  const size_t count = other == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(other)) / 8;
  if (count == 0) {
    value = 0;
    return 0;
  }
  // The digits' values moved to the top bytes, the ones before them zeros,
  // read as eight digits: pairs, then fours, then all eight.
  uint64_t d = (w - kZeros) << (8 * (8 - count));
  d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFULL;
  d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFULL;
  value = (d * 10000 + (d >> 32)) & 0xFFFFFFFFULL;
  return count;
#else
  size_t count = 0;
  uint64_t v = 0;
  while (count < 8 && static_cast<unsigned char>(p[count] - '0') < 10) {
    v = v * 10 + static_cast<uint64_t>(p[count] - '0');
    ++count;
  }
  value = v;
  return count;
#endif
}

}  // namespace keldo::text
