#include <immintrin.h>

#include "kavriserver/gpu/raid_math.h"
#include "kavriserver/gpu/raid_x86.h"

namespace kavri::raid::x86 {
namespace {

bool avx512_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

}  // namespace
}  // namespace kavri::raid::x86

// From here on, code is generated for AVX-512 (F and BW).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
#endif

namespace kavri::raid::x86 {
namespace {

#include "kavriserver/gpu/raid_avx512_regs.inc"

struct Avx512 : Avx512Regs {
  struct Const {
    __m512i lo;  // c * n for the low nibble n, in every 128-bit lane
    __m512i hi;  // c * (n << 4)
  };
  static Reg reduction(Reg a) {
    const Reg poly = _mm512_set1_epi8(static_cast<char>(kGfPolynomial & 0xFF));
    return _mm512_maskz_mov_epi8(_mm512_movepi8_mask(a), poly);
  }
  static Reg mul2(Reg a) { return bxor(_mm512_add_epi8(a, a), reduction(a)); }
  static Reg mul2_xor(Reg q, Reg d) { return bxor3(_mm512_add_epi8(q, q), reduction(q), d); }
  static Const make_const(uint8_t c) {
    // The masked form: GCC 12 warns on the plain broadcast's undefined pass-through.
    const auto* n = reinterpret_cast<const __m128i*>(kGfFactorTables.nibbles[c]);
    return {_mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(n)),
            _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(n + 1))};
  }
  static Reg mul(Reg a, const Const& c) {
    const Reg nib = _mm512_set1_epi8(0x0F);
    const Reg lo = _mm512_and_si512(a, nib);
    const Reg hi = _mm512_and_si512(_mm512_srli_epi16(a, 4), nib);
    return bxor(_mm512_shuffle_epi8(c.lo, lo), _mm512_shuffle_epi8(c.hi, hi));
  }
};

#include "kavriserver/gpu/raid_kernels.inc"

using VariantOps = Avx512;
#include "kavriserver/gpu/raid_x86_entry.inc"

}  // namespace
}  // namespace kavri::raid::x86

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace kavri::raid::x86 {
constinit const Impl kAvx512{"avx512", avx512_supported, generate, update, recover, check};
}  // namespace kavri::raid::x86
