#include <immintrin.h>

#include "kavriserver/gpu/raid_math.h"
#include "kavriserver/gpu/raid_x86.h"

namespace kavri::raid::x86 {
namespace {

bool avx2_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace
}  // namespace kavri::raid::x86

// From here on, code is generated for AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace kavri::raid::x86 {
namespace {

#include "kavriserver/gpu/raid_avx2_regs.inc"

struct Avx2 : Avx2Regs {
  struct Const {
    __m256i lo;  // c * n for the low nibble n, in both 128-bit halves
    __m256i hi;  // c * (n << 4)
  };
  // Bytes whose top bit is set pick up the reduction; BLENDV selects on exactly that bit.
  static Reg mul2(Reg a) {
    const Reg poly = _mm256_set1_epi8(static_cast<char>(kGfPolynomial & 0xFF));
    return bxor(_mm256_add_epi8(a, a), _mm256_blendv_epi8(zero(), poly, a));
  }
  static Reg mul2_xor(Reg q, Reg d) { return bxor(mul2(q), d); }
  static Const make_const(uint8_t c) {
    const auto* n = reinterpret_cast<const __m128i*>(kGfFactorTables.nibbles[c]);
    return {_mm256_broadcastsi128_si256(_mm_loadu_si128(n)),
            _mm256_broadcastsi128_si256(_mm_loadu_si128(n + 1))};
  }
  static Reg mul(Reg a, const Const& c) {
    const Reg nib = _mm256_set1_epi8(0x0F);
    const Reg lo = _mm256_and_si256(a, nib);
    const Reg hi = _mm256_and_si256(_mm256_srli_epi16(a, 4), nib);
    return bxor(_mm256_shuffle_epi8(c.lo, lo), _mm256_shuffle_epi8(c.hi, hi));
  }
};

#include "kavriserver/gpu/raid_kernels.inc"

using VariantOps = Avx2;
#include "kavriserver/gpu/raid_x86_entry.inc"

}  // namespace
}  // namespace kavri::raid::x86

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace kavri::raid::x86 {
constinit const Impl kAvx2{"avx2", avx2_supported, generate, update, recover, check};
}  // namespace kavri::raid::x86
