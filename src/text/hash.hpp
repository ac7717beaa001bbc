// Hashing for the open-addressing tables and hash maps of every family.
//
// hash_bytes and hash_bytes_wide are fast and not seeded: anyone can make
// many texts with one and the same hash of either, so a table over texts
// from outside either uses keyed_hash, whose key is drawn once per process,
// or bounds the probes that the fast hash costs it and moves to keyed_hash
// past that bound (the string interner). No output may depend on either
// hash: tables are looked up, never walked in slot order to write anything.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace keldo::text {

namespace hash_detail {

inline constexpr uint64_t kMultiplier = 0x517cc1b727220a95ULL;

// One step of the unseeded hashes: rotate, multiply, xor the next word in.
inline uint64_t step(uint64_t h, uint64_t w) { return (std::rotl(h, 5) * kMultiplier) ^ w; }

// The 8 bytes at p as a little-endian word, on any processor.
inline uint64_t word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

}  // namespace hash_detail

// Deterministic 64-bit hash of a byte text: 8 bytes per step, rotate,
// multiply, xor. The multiply carries entropy upwards only: tables index it
// by its top bits.
// The last 1 to 7 bytes go in as one little-endian word padded with zeros.
// They are read without a loop: a text of 8 bytes or more reads its last 8
// and shifts the ones already taken out; a shorter one reads two words of 4
// (or three single bytes) that may overlap.
inline uint64_t hash_bytes(std::string_view s) {
  using hash_detail::step;
  using hash_detail::word;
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
  using hash_detail::kMultiplier;
  using hash_detail::step;
  using hash_detail::word;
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

// SipHash-1-3 under a key drawn once per process, from the system's random
// source at first use: without the key, texts of one hash cannot be made.
struct HashKey {
  uint64_t k0, k1;
};
const HashKey& process_hash_key();

inline uint64_t keyed_hash(std::string_view s) {
  const HashKey& key = process_hash_key();
  uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  auto take = [&](uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) take(hash_detail::word(p + i));
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t k = 0; i + k < n; ++k)
    last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i + k])) << (8 * k);
  take(last);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// keyed_hash for the hash maps whose keys are texts from outside.
struct KeyedTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(keyed_hash(s)); }
};

// Folds the hash of one more part of a composite key into h.
inline size_t hash_combine(size_t h, size_t part) {
  return h ^ (part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace keldo::text
