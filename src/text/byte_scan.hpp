// Byte scans shared by the writers and readers: the first of a few bytes,
// sixteen at a time where SSE2 is there. Callers name no vector type: each
// scan makes its processor's choice inside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/simd.hpp"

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

#if defined(KELDO_SSE2)
// The bytes of x that are one of Cs, as 0xFF bytes among zeros (or among
// those of m).
template <char... Cs>
[[gnu::always_inline]] inline __m128i match_bytes16(__m128i x, __m128i m = _mm_setzero_si128()) {
  ((m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(Cs)))), ...);
  return m;
}

// The same as the bits of a mask.
template <char... Cs>
[[gnu::always_inline]] inline unsigned match_mask16(__m128i x) {
  return static_cast<unsigned>(_mm_movemask_epi8(match_bytes16<Cs...>(x)));
}
#endif

// The bytes of the sixteen at p that are one of Cs, as the bits of a mask.
template <char... Cs>
[[gnu::always_inline]] inline unsigned match_mask16(const char* p) {
#if defined(KELDO_SSE2)
  return match_mask16<Cs...>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
#else
  unsigned m = 0;
  for (unsigned k = 0; k < 16; ++k) m |= static_cast<unsigned>(is_one_of<Cs...>(p[k])) << k;
  return m;
#endif
}

// Position of the first byte of p[0, n) that is one of Cs, or n. Sixteen
// bytes per step where SSE2 is there, the last step overlapping the one
// before: the writers scan every string and the readers every quoted token.
template <char... Cs>
inline size_t find_first_of(const char* p, size_t n) {
#if defined(KELDO_SSE2)
  if (n >= 16) {
    const auto matches = [p](size_t at) { return match_mask16<Cs...>(p + at); };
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

// Number of bytes of p[0, n) that are one of Cs, sixteen bytes per step
// where SSE2 is there: the readers count the rows of a payload before they
// read them.
template <char... Cs>
inline size_t count_of(const char* p, size_t n) {
  size_t count = 0;
  size_t i = 0;
#if defined(KELDO_SSE2)
  // Each byte lane counts its matches (a match is 0xFF, so subtracting it
  // adds one) for at most 255 steps, then the lanes are summed.
  while (i + 16 <= n) {
    __m128i lanes = _mm_setzero_si128();
    const size_t steps = (n - i) / 16 < 255 ? (n - i) / 16 : 255;
    for (size_t s = 0; s < steps; ++s, i += 16) {
      lanes =
          _mm_sub_epi8(lanes, match_bytes16<Cs...>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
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
#if defined(KELDO_SSE2)
  if (n >= 16) return find_first_of<Cs...>(p, n) != n;
  if (n >= 8) {
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    return match_mask16<Cs...>(x) != 0;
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
#if defined(KELDO_SSE2)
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

// A set of bytes, the one place its members are spelled: scans and tables
// that look for it are derived from it.
template <char... Cs>
struct ByteSet {
  static constexpr std::array<bool, 256> kTable = [] {
    std::array<bool, 256> t{};
    ((t[static_cast<unsigned char>(Cs)] = true), ...);
    return t;
  }();
  static constexpr bool has(char c) { return is_one_of<Cs...>(c); }
  [[gnu::always_inline]] static bool any_in(const char* p, size_t n) { return contains_any_of<Cs...>(p, n); }
#if defined(KELDO_SSE2)
  [[gnu::always_inline]] static __m128i match16(__m128i x, __m128i m = _mm_setzero_si128()) {
    return match_bytes16<Cs...>(x, m);
  }
#endif
};

// The cuts of a line at every Sep, in order, for a reader that slices its
// tokens itself: sixteen bytes are compared in one step where SSE2 is there,
// and the matches of a step are then given out one by one, since the tokens
// between them are short.
template <char Sep>
class SeparatorCuts {
 public:
  explicit SeparatorCuts(std::string_view line) : p_(line.data()), n_(line.size()) {
#if defined(KELDO_SSE2)
    bits_ = n_ > 0 ? block_mask(0) : 0;
#endif
  }

  // Position of the next separator after the last one given, or the size.
  size_t next() {
#if defined(KELDO_SSE2)
    while (bits_ == 0) {
      block_ += 16;
      if (block_ >= n_) return n_;
      bits_ = block_mask(block_);
    }
    const size_t at = block_ + static_cast<size_t>(__builtin_ctz(bits_));
    bits_ &= bits_ - 1;
    return at < n_ ? at : n_;
#else
    const void* q = pos_ < n_ ? std::memchr(p_ + pos_, Sep, n_ - pos_) : nullptr;
    const size_t at = q ? static_cast<size_t>(static_cast<const char*>(q) - p_) : n_;
    pos_ = at + 1;
    return at;
#endif
  }

 private:
#if defined(KELDO_SSE2)
  // The separators of the sixteen bytes at `from`; a step that would pass the
  // line's end takes the line's last sixteen bytes, less those already
  // seen, or reads a copy of a shorter line, so no byte after the line is
  // touched.
  unsigned block_mask(size_t from) const {
    if (n_ - from >= 16) return match_mask16<Sep>(p_ + from);
    if (n_ >= 16) return match_mask16<Sep>(p_ + n_ - 16) >> (from - (n_ - 16));
    char tail[16] = {};
    std::memcpy(tail, p_ + from, n_ - from);
    return match_mask16<Sep>(tail);
  }
  size_t block_ = 0;
  unsigned bits_ = 0;
#else
  size_t pos_ = 0;
#endif
  const char* p_;
  size_t n_;
};

// The pieces of a text cut at every Sep, handed out one at a time. Where
// SSE2 is there the separators are found sixteen bytes a step, kept as the
// bits of a mask that the pieces then use up one by one: a row's cells are
// found in one pass over its line.
template <char Sep>
class SeparatorPieces {
 public:
  explicit SeparatorPieces(std::string_view text) : text_(text) {}

  bool next(std::string_view& piece) {
    if (done_) return false;
#if defined(KELDO_SSE2)
    const size_t n = text_.size();
    while (mask_ == 0) {
      const size_t from = block_ + 16;
      if (from >= n) return last(piece);
      if (from + 16 <= n) {
        mask_ = text::match_mask16<Sep>(text_.data() + from);
      } else if (n >= 16) {
        // The last sixteen bytes, less those the blocks before covered.
        mask_ = text::match_mask16<Sep>(text_.data() + n - 16) >> (from - (n - 16));
      } else {
        for (size_t i = from; i < n; ++i) mask_ |= static_cast<unsigned>(text_[i] == Sep) << (i - from);
      }
      block_ = from;
    }
    const size_t cut = block_ + static_cast<size_t>(__builtin_ctz(mask_));
    mask_ &= mask_ - 1;
#else
    size_t cut = start_;
    while (cut < text_.size() && text_[cut] != Sep) ++cut;
    if (cut == text_.size()) return last(piece);
#endif
    piece = text_.substr(start_, cut - start_);
    start_ = cut + 1;
    return true;
  }

 private:
  bool last(std::string_view& piece) {
    piece = text_.substr(start_);
    done_ = true;
    return true;
  }

  std::string_view text_;
  size_t start_ = 0;
  bool done_ = false;
#if defined(KELDO_SSE2)
  // The separators of the block at block_ not yet used; the first block
  // starts at 0, so block_ starts one step before it.
  unsigned mask_ = 0;
  size_t block_ = static_cast<size_t>(-16);
#endif
};

}  // namespace keldo::text
