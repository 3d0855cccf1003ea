#include <immintrin.h>

#include "kavriserver/gpu/raid_math.h"
#include "kavriserver/gpu/raid_x86.h"

namespace kavri::raid::x86 {
namespace {

bool avx2_gfni_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
}

}  // namespace
}  // namespace kavri::raid::x86

// From here on, code is generated for AVX2 with GFNI.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,gfni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,gfni")
#endif

namespace kavri::raid::x86 {
namespace {

#include "kavriserver/gpu/raid_avx2_regs.inc"

struct Avx2Gfni : Avx2Regs {
  using Const = __m256i;  // the affine matrix of the factor in every 64-bit lane
  static Reg mul2(Reg a) {
    const Reg m2 = _mm256_set1_epi64x(static_cast<long long>(gf_affine_matrix(2)));
    return _mm256_gf2p8affine_epi64_epi8(a, m2, 0);
  }
  static Reg mul2_xor(Reg q, Reg d) { return bxor(mul2(q), d); }
  // Multiplication by a fixed factor is linear over GF(2), so one 8x8 bit matrix handles all 256
  // byte values without a nibble split.
  static Const make_const(uint8_t c) {
    return _mm256_set1_epi64x(static_cast<long long>(kGfFactorTables.affine[c]));
  }
  static Reg mul(Reg a, Const c) { return _mm256_gf2p8affine_epi64_epi8(a, c, 0); }
};

#include "kavriserver/gpu/raid_kernels.inc"

using VariantOps = Avx2Gfni;
#include "kavriserver/gpu/raid_x86_entry.inc"

}  // namespace
}  // namespace kavri::raid::x86

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace kavri::raid::x86 {
constinit const Impl kAvx2Gfni{"avx2_gfni", avx2_gfni_supported, generate, update, recover, check};
}  // namespace kavri::raid::x86
