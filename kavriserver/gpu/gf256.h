#pragma once

// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and the
// generator g = 2: the field of the RAID-6 Q syndrome. The tables are built by the compiler;
// the device build keeps its own copy in constant memory, because device code may not read
// a host variable.

#include <cstdint>

#include "kavriserver/gpu/gpu_compat.h"

namespace kavri::raid {

inline constexpr unsigned kGfPolynomial = 0x11D;

struct GfTables {
  uint8_t exp[512];  // exp[i] = g^i; doubled so that exp[log a + log b] needs no reduction
  uint8_t log[256];  // log[a] for a != 0; log[0] is 0 and never meaningful
  uint8_t inv[256];  // a * inv[a] = 1 for a != 0; inv[0] is 0
};

KAVRI_HD constexpr GfTables make_gf_tables() {
  GfTables t{};
  unsigned x = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= kGfPolynomial;
  }
  for (int i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  for (int a = 1; a < 256; ++a) t.inv[a] = t.exp[255 - t.log[a]];
  return t;
}

inline constexpr GfTables kGfTables = make_gf_tables();

#if defined(__CUDACC__)
// One copy per translation unit; 1 KiB of constant memory each.
static __constant__ GfTables kGfTablesDevice = make_gf_tables();
#endif

KAVRI_HD inline const GfTables& gf_tables() {
#if defined(__CUDA_ARCH__)
  return kGfTablesDevice;
#else
  return kGfTables;
#endif
}

// Carry-less multiply and reduce, bit by bit: slow, table-free, and the definition the
// tables are checked against.
KAVRI_HD constexpr uint8_t gf_mul_bitwise(uint8_t a, uint8_t b) {
  unsigned r = 0;
  unsigned x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= kGfPolynomial;
  }
  return static_cast<uint8_t>(r);
}

KAVRI_HD inline uint8_t gf_mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const GfTables& t = gf_tables();
  return t.exp[t.log[a] + t.log[b]];
}

// a / b for b != 0.
KAVRI_HD inline uint8_t gf_div(uint8_t a, uint8_t b) {
  if (a == 0) return 0;
  const GfTables& t = gf_tables();
  return t.exp[t.log[a] + 255 - t.log[b]];
}

// g^n for any n >= 0, and g^-n for 0 <= n < 255.
KAVRI_HD inline uint8_t gf_pow2(int n) { return gf_tables().exp[n % 255]; }
KAVRI_HD inline uint8_t gf_pow2_neg(int n) { return gf_tables().exp[(255 - n % 255) % 255]; }
KAVRI_HD inline uint8_t gf_log(uint8_t a) { return gf_tables().log[a]; }
KAVRI_HD inline uint8_t gf_inv(uint8_t a) { return gf_tables().inv[a]; }

namespace gf_internal {

KAVRI_HD constexpr bool tables_agree_with_bitwise() {
  bool seen[256] = {};
  for (int i = 0; i < 255; ++i) {
    const uint8_t e = kGfTables.exp[i];
    if (e == 0 || seen[e]) return false;  // g must generate the whole multiplicative group
    seen[e] = true;
    if (gf_mul_bitwise(e, 2) != kGfTables.exp[i + 1]) return false;
    if (kGfTables.log[e] != i) return false;
  }
  for (int a = 1; a < 256; ++a) {
    if (gf_mul_bitwise(static_cast<uint8_t>(a), kGfTables.inv[a]) != 1) return false;
  }
  return true;
}

}  // namespace gf_internal

static_assert(kGfTables.exp[0] == 1 && kGfTables.exp[1] == 2 && kGfTables.exp[7] == 0x80);
static_assert(kGfTables.exp[8] == 0x1D, "2^8 reduces by the low byte of the polynomial");
static_assert(kGfTables.exp[255] == 1 && kGfTables.exp[256] == 2);
static_assert(kGfTables.log[0x1D] == 8 && kGfTables.log[1] == 0);
static_assert(kGfTables.inv[2] == 0x8E && kGfTables.inv[1] == 1);
static_assert(gf_mul_bitwise(0x80, 2) == 0x1D);
static_assert(gf_internal::tables_agree_with_bitwise());

}  // namespace kavri::raid
