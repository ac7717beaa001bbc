// Which vector paths the kernels of this folder are built with; only they ask.
// A default x86-64 build has the baseline's SSE2 and AVX2 steps taken when the
// processor has them (asked once); KELDO_BASELINE_SIMD keeps SSE2 alone, and
// KELDO_SCALAR_KERNELS builds none, as on a processor without SSE2, so that
// the portable path is compiled and tested here too.
#pragma once

#if defined(__SSE2__) && !defined(KELDO_SCALAR_KERNELS)
#define KELDO_SSE2 1
#include <emmintrin.h>
#endif

#if defined(KELDO_SSE2) && defined(__x86_64__) && defined(__GNUC__) && !defined(KELDO_BASELINE_SIMD)
#define KELDO_AVX2 1
#include <immintrin.h>
#endif

namespace keldo::text {

#if defined(KELDO_AVX2)
inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace keldo::text
