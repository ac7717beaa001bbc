// Hashing for the open-addressing tables and hash maps of every family.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace keldo::text {

// Deterministic 64-bit hash of a byte text: 8 bytes per step, rotate,
// multiply, xor. The multiply carries entropy upwards only: tables index it
// by its top bits.
// The last 1 to 7 bytes go in as one little-endian word padded with zeros.
// They are read without a loop: a text of 8 bytes or more reads its last 8
// and shifts the ones already taken out; a shorter one reads two words of 4
// (or three single bytes) that may overlap.
inline uint64_t hash_bytes(std::string_view s) {
  constexpr uint64_t kMultiplier = 0x517cc1b727220a95ULL;
  auto step = [](uint64_t h, uint64_t w) { return (std::rotl(h, 5) * kMultiplier) ^ w; };
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
  };
  auto half = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return static_cast<uint64_t>(w);
  };
  auto byte = [](char c) { return static_cast<uint64_t>(static_cast<unsigned char>(c)); };
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = step(h, word(p + i));
  const size_t rest = n - i;
  if (rest != 0) {
    uint64_t w;
    if (n >= 8) {
      w = word(p + n - 8) >> (8 * (8 - rest));
    } else if (rest >= 4) {
      w = half(p) | (half(p + rest - 4) << (8 * (rest - 4)));
    } else {
      w = byte(p[0]) | (byte(p[rest / 2]) << (8 * (rest / 2))) | (byte(p[rest - 1]) << (8 * (rest - 1)));
    }
    h = step(h, w);
  }
  return step(h, 0xff);
}

// The same kind of hash for long texts: four lanes step side by side over 16
// bytes each, so that the multiplies do not wait on each other; a lane
// multiplies once per 16 bytes, the second word going in after the multiply
// and through it at the next step. The lanes then fold into one as hash_bytes
// folds its words. Not equal to hash_bytes: a table uses one or the other for
// every key.
inline uint64_t hash_bytes_wide(std::string_view s) {
  constexpr uint64_t kMultiplier = 0x517cc1b727220a95ULL;
  auto step = [](uint64_t h, uint64_t w) { return (std::rotl(h, 5) * kMultiplier) ^ w; };
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
  };
  if (s.size() < 64) return hash_bytes(s);
  uint64_t lanes[4] = {0, 1, 2, 3};
  size_t i = 0;
  for (; i + 64 <= s.size(); i += 64) {
    for (int k = 0; k < 4; ++k) {
      const char* p = s.data() + i + 16 * k;
      lanes[k] = ((std::rotl(lanes[k], 5) ^ word(p)) * kMultiplier) ^ word(p + 8);
    }
  }
  uint64_t h = step(step(step(step(0, lanes[0]), lanes[1]), lanes[2]), lanes[3]);
  return step(hash_bytes(s.substr(i)), h);
}

// Folds the hash of one more part of a composite key into h.
inline size_t hash_combine(size_t h, size_t part) {
  return h ^ (part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace keldo::text
