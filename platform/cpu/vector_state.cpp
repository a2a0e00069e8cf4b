#include "platform/cpu/vector_state.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace psdsplit {

namespace {

// Compiled for AVX but only ever called where the processor has it.
__attribute__((target("avx"))) void zero_upper() { _mm256_zeroupper(); }

bool has_avx() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

}  // namespace

void settle_vector_state() {
  if (has_avx()) zero_upper();
}

}  // namespace psdsplit

#else

namespace psdsplit {

void settle_vector_state() {}

}  // namespace psdsplit

#endif
