#include "text/hash.hpp"

#include <chrono>
#include <random>

namespace keldo::text {

namespace {

HashKey draw_key() {
  try {
    std::random_device source;
    auto word = [&] { return (static_cast<uint64_t>(source()) << 32) ^ source(); };
    return {word(), word()};
  } catch (...) {
    // No random source: the clock and an address still differ from one
    // process to the next, which is all the fallback can give.
    static int here = 0;
    const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return {t * 0x9e3779b97f4a7c15ULL, reinterpret_cast<uintptr_t>(&here) ^ (t >> 17)};
  }
}

}  // namespace

const HashKey& process_hash_key() {
  static const HashKey key = draw_key();
  return key;
}

}  // namespace keldo::text
