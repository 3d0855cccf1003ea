#pragma once

// The x86 vector variants of the parity arithmetic. Each lives in its own translation unit
// whose code generation is switched to its instruction set after its includes, so nothing
// shared (inline functions of raid_math.h, the standard library) is ever compiled for a
// set the processor might lack. Only raid_impl.cc reaches them, through these entries.

#include <cstddef>
#include <cstdint>

#include "kavriserver/gpu/gf256.h"
#include "kavriserver/gpu/raid_impl.h"

namespace kavri::raid::x86 {

extern const Impl kAvx2;       // AVX2: nibble tables through byte shuffles
extern const Impl kAvx2Gfni;   // AVX2 registers, GFNI affine products
extern const Impl kAvx512;     // AVX-512BW: nibble tables, mask-register reduction
extern const Impl kAvx512Gfni; // AVX-512BW registers, GFNI affine products

// Stripes (data and parity) of at least this size have their parity generated with
// streaming stores; a little more than the L2 cache of one core of current x86 servers.
inline constexpr size_t kStreamParityBytes = size_t{1} << 20;

// Multiplication by c is linear over GF(2)^8, so GF2P8AFFINEQB can do it with an 8x8 bit
// matrix, whatever the polynomial (the instruction's own multiply is tied to 0x11B). Byte
// 7-i of the matrix selects the input bits whose images under c have bit i set.
// The images of the basis vectors: img[b] = c * 2^b.
struct GfImages {
  uint8_t img[8];
};

constexpr GfImages gf_images(uint8_t c) {
  GfImages r{};
  unsigned x = c;
  for (int b = 0; b < 8; ++b) {
    r.img[b] = static_cast<uint8_t>(x);
    x <<= 1;
    if (x & 0x100) x ^= kGfPolynomial;
  }
  return r;
}

constexpr uint64_t gf_affine_matrix(uint8_t c) {
  const GfImages im = gf_images(c);
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int b = 0; b < 8; ++b) {
      if (im.img[b] >> i & 1) row |= uint64_t{1} << b;
    }
    m |= row << (8 * (7 - i));
  }
  return m;
}

// c * n by linearity: the XOR of the images of n's bits.
constexpr uint8_t gf_mul_by_images(const GfImages& im, unsigned n) {
  uint8_t r = 0;
  for (int b = 0; b < 8; ++b) {
    if (n >> b & 1) r ^= im.img[b];
  }
  return r;
}

static_assert(gf_affine_matrix(1) == 0x0102040810204080ull, "identity");
static_assert(gf_affine_matrix(0) == 0);

// Per-factor constants, built by the compiler: a reconstruction or update prepares its
// factors on every call, and building them at run time would cost more than a 4 KiB block.
struct GfFactorTables {
  uint64_t affine[256];       // gf_affine_matrix(c)
  uint8_t nibbles[256][32];   // c * n for n = 0..15, then c * (n << 4)
};

constexpr GfFactorTables make_gf_factor_tables() {
  GfFactorTables t{};
  for (int c = 0; c < 256; ++c) {
    const auto f = static_cast<uint8_t>(c);
    const GfImages im = gf_images(f);
    t.affine[c] = gf_affine_matrix(f);
    for (unsigned n = 0; n < 16; ++n) {
      t.nibbles[c][n] = gf_mul_by_images(im, n);
      t.nibbles[c][16 + n] = gf_mul_by_images(im, n << 4);
    }
  }
  return t;
}

alignas(64) inline constexpr GfFactorTables kGfFactorTables = make_gf_factor_tables();

static_assert(kGfFactorTables.affine[1] == 0x0102040810204080ull);
static_assert(kGfFactorTables.nibbles[2][1] == 2 && kGfFactorTables.nibbles[2][16 + 8] == 0x1D);
static_assert(kGfFactorTables.nibbles[0x8E][2] == 1, "0x8E is the inverse of 2");
static_assert(kGfFactorTables.nibbles[0xC3][16 + 0xA] == gf_mul_bitwise(0xC3, 0xA0));

}  // namespace kavri::raid::x86
