#include <immintrin.h>

#include "kavriserver/gpu/raid_math.h"
#include "kavriserver/gpu/raid_x86.h"

namespace kavri::raid::x86 {
namespace {

bool avx512_gfni_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("gfni");
}

}  // namespace
}  // namespace kavri::raid::x86

// From here on, code is generated for AVX-512 (F and BW) with GFNI.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,gfni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,gfni")
#endif

namespace kavri::raid::x86 {
namespace {

#include "kavriserver/gpu/raid_avx512_regs.inc"

struct Avx512Gfni : Avx512Regs {
  using Const = __m512i;  // the affine matrix of the factor in every 64-bit lane
  static Reg mul2(Reg a) {
    const Reg m2 = _mm512_set1_epi64(static_cast<long long>(gf_affine_matrix(2)));
    return _mm512_gf2p8affine_epi64_epi8(a, m2, 0);
  }
  static Reg mul2_xor(Reg q, Reg d) { return bxor(mul2(q), d); }
  static Const make_const(uint8_t c) {
    return _mm512_set1_epi64(static_cast<long long>(kGfFactorTables.affine[c]));
  }
  static Reg mul(Reg a, Const c) { return _mm512_gf2p8affine_epi64_epi8(a, c, 0); }
};

#include "kavriserver/gpu/raid_kernels.inc"

using VariantOps = Avx512Gfni;
#include "kavriserver/gpu/raid_x86_entry.inc"

}  // namespace
}  // namespace kavri::raid::x86

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace kavri::raid::x86 {
constinit const Impl kAvx512Gfni{"avx512_gfni", avx512_gfni_supported, generate, update, recover, check};
}  // namespace kavri::raid::x86
