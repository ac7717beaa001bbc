#include "py/text_result.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "py/host.hpp"

namespace keldo::py {
namespace {

// The number of characters of UTF-8 text (its bytes that do not continue a
// sequence) and its largest byte, which tells the widest character: below
// 0x80 all ASCII, below 0xC4 nothing past U+00FF, below 0xF0 nothing past
// U+FFFF.
struct Profile {
  size_t chars;
  unsigned top;
};

Profile profile(const unsigned char* p, size_t n) {
  size_t continuing = 0;
  unsigned top = 0;
  size_t i = 0;
#if defined(__SSE2__)
  __m128i high = _mm_setzero_si128();
  while (i + 16 <= n) {
    // Each lane counts its continuation bytes (0x80 to 0xBF, below -64 as
    // signed bytes) for at most 255 steps, then the lanes are summed.
    __m128i lanes = _mm_setzero_si128();
    const size_t steps = (n - i) / 16 < 255 ? (n - i) / 16 : 255;
    for (size_t s = 0; s < steps; ++s, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      high = _mm_max_epu8(high, x);
      lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(x, _mm_set1_epi8(-64)));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    continuing += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                  static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
  high = _mm_max_epu8(high, _mm_srli_si128(high, 8));
  high = _mm_max_epu8(high, _mm_srli_si128(high, 4));
  high = _mm_max_epu8(high, _mm_srli_si128(high, 2));
  high = _mm_max_epu8(high, _mm_srli_si128(high, 1));
  top = static_cast<unsigned>(_mm_cvtsi128_si32(high)) & 0xFF;
#endif
  for (; i < n; ++i) {
    top = p[i] > top ? p[i] : top;
    continuing += (p[i] & 0xC0) == 0x80 ? 1 : 0;
  }
  return {n - continuing, top};
}

// Whether a few spread samples of the text hold a byte past ASCII: text that
// shows none goes to the host's decoder, whose ASCII path is as fast as the
// profile would be.
bool samples_non_ascii(const unsigned char* p, size_t n) {
  constexpr size_t kSamples = 8;
  constexpr size_t kSample = 64;
  if (n <= kSamples * kSample) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] >= 0x80) return true;
    return false;
  }
  const size_t stride = (n - kSample) / (kSamples - 1);
  for (size_t s = 0; s < kSamples; ++s) {
    const unsigned char* q = p + s * stride;
    uint64_t any = 0;
    for (size_t i = 0; i < kSample; i += 8) {
      uint64_t w;
      std::memcpy(&w, q + i, 8);
      any |= w;
    }
    if (any & 0x8080808080808080ULL) return true;
  }
  return false;
}

bool continues(unsigned char c) { return (c & 0xC0) == 0x80; }

// Valid UTF-8 whose characters are all below U+0100 as Latin-1 bytes;
// false for text that is not valid UTF-8 or holds a wider character.
bool to_latin1(const unsigned char* p, size_t n, unsigned char* out, size_t chars) {
  size_t i = 0;
  size_t o = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(x));
      if (bits == 0) {
        if (o + 16 > chars) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), x);
        i += 16;
        o += 16;
        continue;
      }
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(bits));
      if (o + plain > chars) return false;
      std::memcpy(out + o, p + i, plain);
      i += plain;
      o += plain;
    }
#endif
    if (o >= chars) return false;
    const unsigned char c = p[i];
    if (c < 0x80) {
      out[o++] = c;
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < n && continues(p[i + 1])) {
      out[o++] = static_cast<unsigned char>(((c & 0x03) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    } else {
      return false;
    }
  }
  return o == chars;
}

// One sequence at p[i] (of n bytes), checked in full: false for a stray or
// missing continuation byte, an overlong form, a surrogate or a value past
// U+10FFFF.
bool decode_one(const unsigned char* p, size_t n, size_t& i, uint32_t& cp) {
  const unsigned char c = p[i];
  if (c < 0x80) {
    cp = c;
    i += 1;
    return true;
  }
  const size_t length = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (length == 0 || n - i < length) return false;
  uint32_t v = c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if (!continues(p[i + k])) return false;
    v = (v << 6) | (p[i + k] & 0x3F);
  }
  constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kLeast[length] || v > 0x10FFFF || (v & 0xFFFFF800) == 0xD800) return false;
  cp = v;
  i += length;
  return true;
}

// Valid UTF-8 as code points; false for text that is not valid UTF-8 or that
// holds other than `chars` characters. `out` has room for sixteen code points
// past `chars`: an ASCII block is widened whole. Characters of one length
// come in runs (a word in one script), so each run takes a loop of its own;
// the last bytes go one checked sequence a step, so that the loops read no
// byte past the end. Every character written starts at a byte that is not a
// continuation byte, so no more than `chars` are written before the check.
bool to_code_points(const unsigned char* p, size_t n, uint32_t* out, size_t chars) {
  size_t i = 0;
  size_t o = 0;
  const size_t end = n >= 4 ? n - 3 : 0;
  while (i < end) {
    const unsigned char c = p[i];
    if (c < 0x80) {
#if defined(__SSE2__)
      if (i + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(x));
        const __m128i zero = _mm_setzero_si128();
        const __m128i lo = _mm_unpacklo_epi8(x, zero);
        const __m128i hi = _mm_unpackhi_epi8(x, zero);
        auto* w = reinterpret_cast<__m128i*>(out + o);
        _mm_storeu_si128(w, _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(w + 1, _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(w + 2, _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(w + 3, _mm_unpackhi_epi16(hi, zero));
        // The bytes before the first non-ASCII one are kept; the rest are
        // written over by what follows.
        const size_t plain = bits == 0 ? 16 : static_cast<size_t>(__builtin_ctz(bits));
        i += plain;
        o += plain;
        continue;
      }
#endif
      out[o++] = c;
      ++i;
    } else if (c < 0xE0) {
      if (c < 0xC2) return false;
      do {
        if (!continues(p[i + 1])) return false;
        out[o++] = (static_cast<uint32_t>(p[i] & 0x1F) << 6) | (p[i + 1] & 0x3F);
        i += 2;
      } while (i < end && static_cast<unsigned char>(p[i] - 0xC2) < 0x1E);
    } else if (c < 0xF0) {
      do {
        if (!continues(p[i + 1]) || !continues(p[i + 2])) return false;
        const uint32_t cp = (static_cast<uint32_t>(p[i] & 0x0F) << 12) |
                            (static_cast<uint32_t>(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
        if (cp < 0x800 || (cp & 0xF800) == 0xD800) return false;
        out[o++] = cp;
        i += 3;
      } while (i < end && (p[i] & 0xF0) == 0xE0);
    } else {
      if (c > 0xF4) return false;
      do {
        if (!continues(p[i + 1]) || !continues(p[i + 2]) || !continues(p[i + 3])) return false;
        const uint32_t cp = (static_cast<uint32_t>(p[i] & 0x07) << 18) |
                            (static_cast<uint32_t>(p[i + 1] & 0x3F) << 12) |
                            (static_cast<uint32_t>(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return false;
        out[o++] = cp;
        i += 4;
      } while (i < end && (p[i] & 0xF8) == 0xF0);
    }
  }
  while (i < n) {
    if (o >= chars || !decode_one(p, n, i, out[o])) return false;
    ++o;
  }
  return o == chars;
}

// The wide copy's buffer, kept from one call to the next: fresh pages for
// every call cost as much as the widening. Calls hold the interpreter lock and
// nothing in between runs host code, so one buffer serves them all.
class WideBuffer {
 public:
  uint32_t* take(size_t n) {
    if (n > capacity_) {
      data_.reset();
      data_ = std::make_unique_for_overwrite<uint32_t[]>(n);
      capacity_ = n;
    }
    return data_.get();
  }
  // A buffer past this size is not kept.
  void done() {
    if (capacity_ > kKept) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  static constexpr size_t kKept = size_t{16} << 20;
  std::unique_ptr<uint32_t[]> data_;
  size_t capacity_ = 0;
};

WideBuffer& wide_buffer() {
  static WideBuffer buffer;
  return buffer;
}

}  // namespace

Ref new_text_result(std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  if (n < 64 || !samples_non_ascii(p, n)) return new_str(utf8);
  const Profile f = profile(p, n);
  if (f.top < 0x80) return new_str(utf8);
  if (f.top < 0xC4) {
    // The decoder's Latin-1 buffer is as long as the text's bytes; this copy
    // and the result are as long as its characters.
    auto latin1 = std::make_unique_for_overwrite<unsigned char[]>(f.chars);
    if (!to_latin1(p, n, latin1.get(), f.chars)) return new_str(utf8);
    return check(PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(latin1.get()),
                                        static_cast<Py_ssize_t>(f.chars), nullptr));
  }
  if constexpr (sizeof(wchar_t) == 4) {
    // The decoder holds a buffer of the text's length in bytes in the final
    // width, and one in a narrower width while it widens: at least three
    // bytes per byte of text for characters up to U+FFFF, five past it. The
    // wide copy takes four per character, the result two or four.
    const bool beyond_bmp = f.top >= 0xF0;
    const size_t wide_bytes = f.chars * (beyond_bmp ? 8 : 6);
    if (wide_bytes > n * (beyond_bmp ? 5 : 3)) return new_str(utf8);
    WideBuffer& buffer = wide_buffer();
    uint32_t* wide = buffer.take(f.chars + 16);
    const bool widened = to_code_points(p, n, wide, f.chars);
    PyObject* result = widened ? PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(wide),
                                                        static_cast<Py_ssize_t>(f.chars))
                               : nullptr;
    buffer.done();
    return widened ? check(result) : new_str(utf8);
  }
  return new_str(utf8);
}

}  // namespace keldo::py
