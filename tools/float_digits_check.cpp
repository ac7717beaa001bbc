// Checks the module's shortest float digits against std::to_chars over the
// doubles most likely to go wrong and over random ones, and the float texts
// the writers append against the same texts made from std::to_chars.
//
// Build and run (tests/test_float_digits.py does so on a small sample):
//   g++ -O2 -std=c++20 -pthread -Isrc tools/float_digits_check.cpp src/text/float_text.cpp -o check
//   ./check RANDOM_BITS RANDOM_UNIT [SEED [DIVISOR]]
// RANDOM_BITS doubles are drawn uniformly over the bit patterns of finite
// doubles and RANDOM_UNIT uniformly over the 2^53 multiples of 2^-53 in [0, 1),
// as random.random() gives them. DIVISOR (1 by default) thins the fixed
// groups for a quick run: their random and exhaustive parts take 1/DIVISOR
// of their doubles. Exit status 0 when every double agrees.

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "text/float_text.hpp"

namespace {

using keldo::text::Decimal;

std::atomic<uint64_t> g_checked{0};
std::atomic<uint64_t> g_wrong{0};
std::mutex g_print;
uint64_t g_divisor = 1;

// n thinned for a quick run.
uint64_t part(uint64_t n) { return n / g_divisor; }

double from_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

uint64_t to_bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// The digits of std::to_chars's shortest scientific text, parsed: "-d.ddde+XX".
struct Reference {
  bool negative;
  std::string digits;
  int exponent;  // of d.ddd
};

Reference reference(double v) {
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  *end = 0;
  Reference r;
  const char* p = buf;
  r.negative = *p == '-';
  if (r.negative) ++p;
  while (*p != 'e') {
    if (*p != '.') r.digits.push_back(*p);
    ++p;
  }
  r.exponent = std::atoi(p + 1);
  return r;
}

std::string positional(const Reference& r, bool point_zero) {
  std::string s = r.negative ? "-" : "";
  const int n = static_cast<int>(r.digits.size());
  if (r.exponent >= 0) {
    const int integer_digits = r.exponent + 1;
    if (n <= integer_digits) {
      s += r.digits + std::string(static_cast<size_t>(integer_digits - n), '0');
      if (point_zero) s += ".0";
    } else {
      s += r.digits.substr(0, static_cast<size_t>(integer_digits)) + "." +
           r.digits.substr(static_cast<size_t>(integer_digits));
    }
  } else {
    s += "0." + std::string(static_cast<size_t>(-r.exponent - 1), '0') + r.digits;
  }
  return s;
}

std::string expected_float_text(const Reference& r) {
  if (r.exponent >= -4 && r.exponent < 16) return positional(r, true);
  std::string s = r.negative ? "-" : "";
  s += r.digits[0];
  if (r.digits.size() > 1) s += "." + r.digits.substr(1);
  return s + "e" + std::to_string(r.exponent);
}

void report(const char* what, double v, const std::string& want, const std::string& got) {
  if (g_wrong.fetch_add(1) >= 20) return;
  std::lock_guard<std::mutex> lock(g_print);
  std::printf("WRONG %s bits=%016llx want %s got %s\n", what, static_cast<unsigned long long>(to_bits(v)),
              want.c_str(), got.c_str());
}

// full: also the three texts, not the digits alone.
void check(double v, bool full) {
  if (!std::isfinite(v)) return;
  g_checked.fetch_add(1, std::memory_order_relaxed);
  const Reference r = reference(v);
  if (v != 0) {
    const Decimal d = keldo::text::shortest_decimal(v);
    const std::string got = std::to_string(d.digits);
    const int got_exponent = d.exponent + static_cast<int>(got.size()) - 1;
    if (got != r.digits || got_exponent != r.exponent) {
      report("digits", v, r.digits + "e" + std::to_string(r.exponent),
             got + "*10^" + std::to_string(d.exponent));
      return;
    }
  }
  if (!full) return;
  char buf[keldo::text::kFloatRoom];
  const std::string text(buf, static_cast<size_t>(keldo::text::write_float(buf, v) - buf));
  const std::string want = expected_float_text(r);
  if (text != want) report("write_float", v, want, text);
  std::string appended = "x";
  keldo::text::append_float(appended, v);
  if (appended != "x" + want) report("append_float", v, "x" + want, appended);
  std::string plain = "y";
  keldo::text::append_float_plain(plain, v);
  const std::string want_plain = "y" + positional(r, false);
  if (plain != want_plain) report("append_float_plain", v, want_plain, plain);
}

void check_both_signs(double v, bool full) {
  check(v, full);
  check(-v, full);
}

// Runs body(begin, end, rng) over [0, count) in one slice per thread.
void parallel(uint64_t count, uint64_t seed, const std::function<void(uint64_t, uint64_t, Rng&)>& body) {
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([=, &body] {
      Rng rng{seed * 0x100000001B3ull + t};
      body(count * t / threads, count * (t + 1) / threads, rng);
    });
  }
  for (auto& th : pool) th.join();
}

constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;

void edges_of_every_exponent(uint64_t seed) {
  parallel(2047, seed, [](uint64_t begin, uint64_t end, Rng& rng) {
    for (uint64_t biased = begin; biased < end; ++biased) {
      const uint64_t base = biased << 52;
      for (uint64_t f :
           {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, kFractionMask, kFractionMask - 1,
            kFractionMask - 2, uint64_t{1} << 51, (uint64_t{1} << 51) - 1, (uint64_t{1} << 51) + 1}) {
        check_both_signs(from_bits(base | f), true);
      }
      for (uint64_t i = 0; i < part(20000); ++i)
        check(from_bits(base | (rng.next() & kFractionMask)), i < 2000);
      // Few significant bits: the values nearest to round decimals.
      for (uint64_t i = 0; i < part(2000); ++i) {
        const int low_zeros = static_cast<int>(rng.next() % 52);
        check(from_bits(base | ((rng.next() & kFractionMask) >> low_zeros << low_zeros)), true);
      }
    }
  });
}

void subnormals(uint64_t seed) {
  // Every subnormal of up to 2^22 units, the 2^22 largest and those around each power of two.
  parallel(part(uint64_t{1} << 22), seed, [](uint64_t begin, uint64_t end, Rng&) {
    for (uint64_t f = begin; f < end; ++f) {
      check(from_bits(f), true);
      check(from_bits(kFractionMask - f), true);
    }
  });
  for (int b = 0; b < 53; ++b) {
    const uint64_t p = uint64_t{1} << b;
    for (int64_t d = -3; d <= 3; ++d)
      check_both_signs(from_bits((p + static_cast<uint64_t>(d)) & ((uint64_t{1} << 53) - 1)), true);
  }
  check(5e-324, true);
  check(DBL_MIN, true);
  check(DBL_MAX, true);
  check(-DBL_MAX, true);
  check(std::nextafter(DBL_MIN, 0.0), true);
}

void powers_of_ten() {
  for (int e = -330; e <= 310; ++e) {
    const std::string text = "1e" + std::to_string(e);
    const double p = std::strtod(text.c_str(), nullptr);
    if (p == 0 || std::isinf(p)) continue;
    double up = p, down = p;
    check_both_signs(p, true);
    for (int i = 0; i < 8; ++i) {
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, 0.0);
      check_both_signs(up, true);
      check_both_signs(down, true);
    }
    // Round decimals of each decade: 2e-5, 5e-5, 25e-5, 125e-5 and so on.
    for (int m : {2, 3, 5, 7, 9, 25, 125, 625, 999, 1001, 3125, 99999}) {
      const std::string t = std::to_string(m) + "e" + std::to_string(e);
      check_both_signs(std::strtod(t.c_str(), nullptr), true);
    }
  }
}

void integers(uint64_t seed) {
  parallel(part(10000000), seed, [](uint64_t begin, uint64_t end, Rng&) {
    for (uint64_t i = begin; i < end; ++i) check(static_cast<double>(i), true);
  });
  parallel(part(8000000), seed + 1, [](uint64_t begin, uint64_t end, Rng& rng) {
    for (uint64_t i = begin; i < end; ++i) {
      const uint64_t n = rng.next() >> (rng.next() % 64);
      check_both_signs(static_cast<double>(n), true);
    }
  });
  for (int b = 0; b < 64; ++b) {
    const uint64_t p = uint64_t{1} << b;
    for (int64_t d = -5; d <= 5; ++d) check(static_cast<double>(p + static_cast<uint64_t>(d)), true);
  }
  check(18446744073709551615.0, true);
}

// Doubles read from random decimals of 1 to 19 significant digits: their
// shortest forms have every length up to 17; those of 17 digits and more,
// ending in 5, fall on or near halfway points.
void decimals_of_each_length(uint64_t seed) {
  parallel(part(19 * 200000), seed, [](uint64_t begin, uint64_t end, Rng& rng) {
    for (uint64_t i = begin; i < end; ++i) {
      const int length = static_cast<int>(i % 19) + 1;
      std::string digits;
      digits.push_back(static_cast<char>('1' + rng.next() % 9));
      for (int k = 1; k < length; ++k) digits.push_back(static_cast<char>('0' + rng.next() % 10));
      if (length >= 17 && (i & 1)) digits.back() = '5';
      const int e = static_cast<int>(rng.next() % 660) - 345;
      const std::string text = digits + "e" + std::to_string(e);
      check(std::strtod(text.c_str(), nullptr), (i % 4) == 0);
    }
  });
}

// Exact ties between the two nearest shortest candidates: doubles of
// 2^40 to 2^53 with a few fraction bits, whose value times a power of ten
// can end in exactly one half.
void ties(uint64_t seed) {
  parallel(part(4000000), seed, [](uint64_t begin, uint64_t end, Rng& rng) {
    for (uint64_t i = begin; i < end; ++i) {
      const uint64_t biased = 1075 - 1 - rng.next() % 20;
      check(from_bits((biased << 52) | (rng.next() & kFractionMask)), (i % 8) == 0);
    }
  });
}

// Every block of eight digits, as the last eight digits of 16-digit integers
// and as the eight after the first of 9-digit ones.
void eight_digit_blocks(uint64_t seed) {
  parallel(part(100000000), seed, [](uint64_t begin, uint64_t end, Rng&) {
    for (uint64_t i = begin; i < end; ++i) {
      check(static_cast<double>(4000000000000000 + i), true);
      check(static_cast<double>(100000000 + i), true);
    }
  });
}

void random_bits(uint64_t count, uint64_t seed) {
  parallel(count, seed, [](uint64_t begin, uint64_t end, Rng& rng) {
    for (uint64_t i = begin; i < end; ++i) {
      uint64_t b;
      do b = rng.next();
      while (((b >> 52) & 0x7FF) == 0x7FF);
      check(from_bits(b), (i % 16) == 0);
    }
  });
}

void random_unit(uint64_t count, uint64_t seed) {
  parallel(count, seed, [](uint64_t begin, uint64_t end, Rng& rng) {
    for (uint64_t i = begin; i < end; ++i) {
      check(static_cast<double>(rng.next() >> 11) * 0x1p-53, (i % 16) == 0);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RANDOM_BITS RANDOM_UNIT [SEED [DIVISOR]]\n", argv[0]);
    return 2;
  }
  const uint64_t bits_count = std::strtoull(argv[1], nullptr, 10);
  const uint64_t unit_count = std::strtoull(argv[2], nullptr, 10);
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  if (argc > 4) g_divisor = std::max<uint64_t>(1, std::strtoull(argv[4], nullptr, 10));
  const std::pair<const char*, std::function<void()>> groups[] = {
      {"edges of every exponent", [&] { edges_of_every_exponent(seed); }},
      {"subnormals", [&] { subnormals(seed); }},
      {"powers of ten", [] { powers_of_ten(); }},
      {"integers", [&] { integers(seed); }},
      {"decimals of each length", [&] { decimals_of_each_length(seed); }},
      {"ties", [&] { ties(seed); }},
      {"blocks of eight digits", [&] { eight_digit_blocks(seed); }},
      {"random bit patterns", [&] { random_bits(bits_count, seed); }},
      {"random in [0, 1)", [&] { random_unit(unit_count, seed); }},
  };
  for (const auto& [name, run] : groups) {
    const uint64_t before = g_checked.load();
    run();
    std::printf("%s: %llu doubles\n", name, static_cast<unsigned long long>(g_checked.load() - before));
    std::fflush(stdout);
  }
  const uint64_t wrong = g_wrong.load();
  std::printf("checked %llu doubles, %llu wrong\n", static_cast<unsigned long long>(g_checked.load()),
              static_cast<unsigned long long>(wrong));
  return wrong == 0 ? 0 : 1;
}
