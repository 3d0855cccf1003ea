#pragma once

// RAID 5 and RAID 6 arithmetic of the drive-group kernels: parity generation, read-modify-
// write updates, reconstruction of every one- and two-failure pattern, and the consistency
// check. The same source runs in the GPU kernels and on the CPU.
//
// A stripe is k data members D_0..D_{k-1} (2 <= k <= 31) of `len` bytes each, len a non-zero
// multiple of 64, plus P = D_0 ^ ... ^ D_{k-1} and, for RAID 6, Q = sum of g^i * D_i over
// GF(2^8) (gf256.h). Members are reached through an array of pointers, so a stripe can be
// assembled from any buffers: no alignment is required on the CPU; device buffers must be
// 8-byte aligned.
//
// Two implementations live here, both callable from host and device code and both free of
// exceptions, heap, RTTI and standard containers:
//   ref::   byte by byte, straight from the definitions. The yardstick every other variant
//           is tested against; too slow for the data path.
//   word::  64 bits at a time, the path the kernels run. The x86 variants (raid_impl.h) run
//           the same stripe kernels (raid_kernels.inc) on vector registers.
//
// Entry points, the same in ref:: and word:: (and, without Lanes, in every Impl):
//   generate(stripe)         writes P, and Q when the stripe has one.
//   update(update)           read-modify-write of P (and Q) for the changed members.
//   recover(stripe, lost)    rebuilds in place the blocks named by `lost` (bit i for data
//                            member i, kLostP, kLostQ) from the others. The contents of lost
//                            blocks are ignored; the other blocks are only read.
//   check(stripe, &acc)      recomputes the parity and adds what differs from the stored
//                            parity to acc; finish(acc, k) says what is wrong.
//
// Every entry point takes `Lanes`: the block is cut into units of the implementation's step
// and lane i of n handles units i, i+n, i+2n... A warp passes {lane, 32}; the CPU passes the
// default {0, 1}. The calls of all lanes together cover the stripe exactly once, and no
// lane reads what another lane writes, so lanes need no synchronisation. Check results of
// lanes are combined with merge().
//
// Results: 0, or kErrInvalid (-22) when the arguments describe no valid stripe, update or
// failure pattern; nothing is written then.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kavriserver/gpu/gf256.h"
#include "kavriserver/gpu/gpu_compat.h"

namespace kavri::raid {

inline constexpr int kMinDataMembers = 2;
inline constexpr int kMaxDataMembers = 31;
inline constexpr size_t kBlockQuantum = 64;
inline constexpr int kErrInvalid = -22;

// Bits of a lost-block mask: bit i (i < k) is data member i.
inline constexpr uint64_t kLostP = uint64_t{1} << 32;
inline constexpr uint64_t kLostQ = uint64_t{1} << 33;

struct Stripe {
  int data_count = 0;             // k
  size_t len = 0;                 // bytes per member
  uint8_t* const* data = nullptr; // k member pointers; written only by recover()
  uint8_t* p = nullptr;           // P block
  uint8_t* q = nullptr;           // Q block; nullptr for RAID 5
};

// New parity for `count` members of a stripe that change from old_data[j] to new_data[j]
// (member index members[j]): P and Q are read as the old parity and overwritten with the
// new one. The other members are not read.
struct Update {
  int data_count = 0;  // k of the stripe, bounds the member indexes
  size_t len = 0;
  int count = 0;                          // 1..k distinct members
  const int* members = nullptr;
  const uint8_t* const* old_data = nullptr;
  const uint8_t* const* new_data = nullptr;
  uint8_t* p = nullptr;  // in: old P, out: new P
  uint8_t* q = nullptr;  // in: old Q, out: new Q; nullptr for RAID 5
};

struct Lanes {
  uint32_t index = 0;
  uint32_t count = 1;
};

// What a consistency check found, and what a repair would rebuild with recover().
enum class Verdict : uint8_t {
  kConsistent,    // stored parity matches the data
  kPMismatch,     // only P differs: rebuild P (RAID 5: P or a data member is wrong, which
                  // P alone cannot tell; rebuilding P is the only repair there is)
  kQMismatch,     // only Q differs: rebuild Q
  kPQMismatch,    // both differ and no single data member explains it: P and Q, or more
                  // than one member, are wrong
  kDataCorrupt,   // both differ exactly as one corrupt data member would make them:
                  // rebuild `member`
};

struct CheckResult {
  Verdict verdict = Verdict::kConsistent;
  int member = -1;  // with kDataCorrupt: the data member to rebuild
};

// What one lane saw of the syndromes dp = P ^ P' and dq = Q ^ Q' (P', Q' recomputed). A
// single corrupt member z with error e gives dp = e and dq = g^z * e at every corrupt byte,
// so log(dq) - log(dp) is the same z everywhere and neither syndrome is ever zero alone.
struct CheckAccum {
  bool p_differs = false;
  bool q_differs = false;
  bool one_sided = false;  // some byte where exactly one of dp, dq is non-zero
  int16_t z = -1;          // -1: no byte with both non-zero yet; -2: such bytes disagree
};

KAVRI_HD inline void check_byte(CheckAccum& a, uint8_t dp, uint8_t dq) {
  if ((dp | dq) == 0) return;
  a.p_differs |= dp != 0;
  a.q_differs |= dq != 0;
  if (dp == 0 || dq == 0) {
    a.one_sided = true;
    return;
  }
  const int16_t z = static_cast<int16_t>((gf_log(dq) + 255 - gf_log(dp)) % 255);
  if (a.z == -1) {
    a.z = z;
  } else if (a.z != z) {
    a.z = -2;
  }
}

KAVRI_HD inline CheckAccum merge(const CheckAccum& a, const CheckAccum& b) {
  CheckAccum r;
  r.p_differs = a.p_differs || b.p_differs;
  r.q_differs = a.q_differs || b.q_differs;
  r.one_sided = a.one_sided || b.one_sided;
  if (a.z == -1) {
    r.z = b.z;
  } else if (b.z == -1 || b.z == a.z) {
    r.z = a.z;
  } else {
    r.z = -2;
  }
  return r;
}

KAVRI_HD inline CheckResult finish(const CheckAccum& a, int data_count) {
  CheckResult r;
  if (!a.p_differs && !a.q_differs) return r;
  if (!a.q_differs) {
    r.verdict = Verdict::kPMismatch;
  } else if (!a.p_differs) {
    r.verdict = Verdict::kQMismatch;
  } else if (!a.one_sided && a.z >= 0 && a.z < data_count) {
    r.verdict = Verdict::kDataCorrupt;
    r.member = a.z;
  } else {
    r.verdict = Verdict::kPQMismatch;
  }
  return r;
}

namespace detail {

KAVRI_HD inline int popcount(uint64_t m) {
  int n = 0;
  for (; m != 0; m &= m - 1) ++n;
  return n;
}

KAVRI_HD inline int lowest_bit(uint64_t m) {
  int i = 0;
  while (!(m >> i & 1)) ++i;
  return i;
}

}  // namespace detail

KAVRI_HD inline int validate(const Stripe& s, Lanes l) {
  if (l.count == 0 || l.index >= l.count) return kErrInvalid;
  if (s.data_count < kMinDataMembers || s.data_count > kMaxDataMembers) return kErrInvalid;
  if (s.len == 0 || s.len % kBlockQuantum != 0) return kErrInvalid;
  if (s.data == nullptr || s.p == nullptr) return kErrInvalid;
  for (int i = 0; i < s.data_count; ++i) {
    if (s.data[i] == nullptr) return kErrInvalid;
  }
  return 0;
}

KAVRI_HD inline int validate(const Update& u, Lanes l) {
  if (l.count == 0 || l.index >= l.count) return kErrInvalid;
  if (u.data_count < kMinDataMembers || u.data_count > kMaxDataMembers) return kErrInvalid;
  if (u.len == 0 || u.len % kBlockQuantum != 0) return kErrInvalid;
  if (u.count < 1 || u.count > u.data_count) return kErrInvalid;
  if (u.members == nullptr || u.old_data == nullptr || u.new_data == nullptr || u.p == nullptr) {
    return kErrInvalid;
  }
  uint32_t seen = 0;
  for (int j = 0; j < u.count; ++j) {
    const int m = u.members[j];
    if (m < 0 || m >= u.data_count || (seen >> m & 1)) return kErrInvalid;
    seen |= uint32_t{1} << m;
    if (u.old_data[j] == nullptr || u.new_data[j] == nullptr) return kErrInvalid;
  }
  return 0;
}

// How a lost-block mask is rebuilt. x < y are data members.
enum class RecoverKind : uint8_t {
  kNothing,
  kRegenP,
  kRegenQ,
  kRegenPQ,
  kDataFromP,         // D_x = P ^ the other members
  kDataFromPRegenQ,   // the same, then Q from all members
  kDataFromQ,         // P is lost too: D_x = (Q ^ Q without x) / g^x, then P
  kTwoData,           // D_x and D_y from P and Q
};

struct RecoverPlan {
  RecoverKind kind = RecoverKind::kNothing;
  int x = -1;
  int y = -1;
};

// RAID 5 survives one lost block, RAID 6 any two; a mask naming Q of a RAID 5 stripe, a data
// member >= k, or more blocks than the level survives is invalid.
KAVRI_HD inline int plan_recover(const Stripe& s, uint64_t lost, Lanes l, RecoverPlan* plan) {
  const int rc = validate(s, l);
  if (rc != 0) return rc;
  const bool raid6 = s.q != nullptr;
  const uint64_t data_bits = (uint64_t{1} << s.data_count) - 1;
  const uint64_t allowed = data_bits | kLostP | (raid6 ? kLostQ : 0);
  if ((lost & ~allowed) != 0) return kErrInvalid;
  if (detail::popcount(lost) > (raid6 ? 2 : 1)) return kErrInvalid;

  const uint64_t data_lost = lost & data_bits;
  const bool p_lost = (lost & kLostP) != 0;
  const bool q_lost = (lost & kLostQ) != 0;
  RecoverPlan r;
  switch (detail::popcount(data_lost)) {
    case 0:
      r.kind = p_lost ? (q_lost ? RecoverKind::kRegenPQ : RecoverKind::kRegenP)
                      : (q_lost ? RecoverKind::kRegenQ : RecoverKind::kNothing);
      break;
    case 1:
      r.x = detail::lowest_bit(data_lost);
      r.kind = p_lost ? RecoverKind::kDataFromQ
                      : (q_lost ? RecoverKind::kDataFromPRegenQ : RecoverKind::kDataFromP);
      break;
    default:
      r.x = detail::lowest_bit(data_lost);
      r.y = detail::lowest_bit(data_lost & (data_lost - 1));
      r.kind = RecoverKind::kTwoData;
      break;
  }
  *plan = r;
  return 0;
}

// ---------------------------------------------------------------------------------------
// The reference: one byte at a time, Q as the plain sum of g^i * D_i, reconstruction by
// solving the two syndrome equations directly. Deliberately shares no code path with the
// stripe kernels below beyond argument checks.
namespace ref {

inline constexpr size_t kLaneUnit = 8;

KAVRI_HD inline int generate(const Stripe& s, Lanes l = {}) {
  const int rc = validate(s, l);
  if (rc != 0) return rc;
  for (size_t u = l.index * kLaneUnit; u < s.len; u += l.count * kLaneUnit) {
    for (size_t b = u; b < u + kLaneUnit; ++b) {
      uint8_t p = 0;
      uint8_t q = 0;
      for (int i = 0; i < s.data_count; ++i) {
        const uint8_t d = s.data[i][b];
        p ^= d;
        q ^= gf_mul(gf_pow2(i), d);
      }
      s.p[b] = p;
      if (s.q != nullptr) s.q[b] = q;
    }
  }
  return 0;
}

KAVRI_HD inline int update(const Update& up, Lanes l = {}) {
  const int rc = validate(up, l);
  if (rc != 0) return rc;
  for (size_t u = l.index * kLaneUnit; u < up.len; u += l.count * kLaneUnit) {
    for (size_t b = u; b < u + kLaneUnit; ++b) {
      uint8_t p = up.p[b];
      uint8_t q = up.q != nullptr ? up.q[b] : 0;
      for (int j = 0; j < up.count; ++j) {
        const uint8_t delta = up.old_data[j][b] ^ up.new_data[j][b];
        p ^= delta;
        q ^= gf_mul(gf_pow2(up.members[j]), delta);
      }
      up.p[b] = p;
      if (up.q != nullptr) up.q[b] = q;
    }
  }
  return 0;
}

KAVRI_HD inline int recover(const Stripe& s, uint64_t lost, Lanes l = {}) {
  RecoverPlan plan;
  const int rc = plan_recover(s, lost, l, &plan);
  if (rc != 0) return rc;
  const int x = plan.x;
  const int y = plan.y;
  for (size_t u = l.index * kLaneUnit; u < s.len; u += l.count * kLaneUnit) {
    for (size_t b = u; b < u + kLaneUnit; ++b) {
      // Sums over the members that survive.
      uint8_t p = 0;
      uint8_t q = 0;
      for (int i = 0; i < s.data_count; ++i) {
        if (i == x || i == y) continue;
        p ^= s.data[i][b];
        q ^= gf_mul(gf_pow2(i), s.data[i][b]);
      }
      switch (plan.kind) {
        case RecoverKind::kNothing:
          break;
        case RecoverKind::kRegenP:
          s.p[b] = p;
          break;
        case RecoverKind::kRegenQ:
          s.q[b] = q;
          break;
        case RecoverKind::kRegenPQ:
          s.p[b] = p;
          s.q[b] = q;
          break;
        case RecoverKind::kDataFromP:
        case RecoverKind::kDataFromPRegenQ: {
          const uint8_t dx = s.p[b] ^ p;
          s.data[x][b] = dx;
          if (plan.kind == RecoverKind::kDataFromPRegenQ) s.q[b] = q ^ gf_mul(gf_pow2(x), dx);
          break;
        }
        case RecoverKind::kDataFromQ: {
          // Q ^ q = g^x * D_x
          const uint8_t dx = gf_div(s.q[b] ^ q, gf_pow2(x));
          s.data[x][b] = dx;
          s.p[b] = p ^ dx;
          break;
        }
        case RecoverKind::kTwoData: {
          // sp = D_x + D_y, sq = g^x D_x + g^y D_y  =>  D_x = (sq + g^y sp) / (g^x + g^y)
          const uint8_t sp = s.p[b] ^ p;
          const uint8_t sq = s.q[b] ^ q;
          const uint8_t dx =
              gf_div(sq ^ gf_mul(gf_pow2(y), sp), static_cast<uint8_t>(gf_pow2(x) ^ gf_pow2(y)));
          s.data[x][b] = dx;
          s.data[y][b] = sp ^ dx;
          break;
        }
      }
    }
  }
  return 0;
}

// Adds this lane's bytes to *acc (which the caller initialises, once for all lanes).
KAVRI_HD inline int check(const Stripe& s, CheckAccum* acc, Lanes l = {}) {
  const int rc = validate(s, l);
  if (rc != 0) return rc;
  for (size_t u = l.index * kLaneUnit; u < s.len; u += l.count * kLaneUnit) {
    for (size_t b = u; b < u + kLaneUnit; ++b) {
      uint8_t p = 0;
      uint8_t q = 0;
      for (int i = 0; i < s.data_count; ++i) {
        p ^= s.data[i][b];
        q ^= gf_mul(gf_pow2(i), s.data[i][b]);
      }
      check_byte(*acc, s.p[b] ^ p, s.q != nullptr ? s.q[b] ^ q : 0);
    }
  }
  return 0;
}

}  // namespace ref

// ---------------------------------------------------------------------------------------
// 64-bit words: eight field elements per register, multiplication by g as shift-and-reduce
// on all eight bytes at once.
struct Word64 {
  using Reg = uint64_t;
  using Const = uint8_t;
  static constexpr size_t kWidth = 8;
#if defined(__CUDA_ARCH__)
  // One word per lane and step keeps a warp's loads on consecutive addresses.
  static constexpr size_t kBigStep = 8;
#else
  static constexpr size_t kBigStep = 64;
#endif
  static constexpr size_t kSmallStep = 8;
  static constexpr size_t kBigStepNarrow = kBigStep;
  static constexpr size_t kXorBigStep = kBigStep;
  static constexpr size_t kXorBigStepNarrow = kBigStep;
  static constexpr int kXorFixedMax = 0;

  KAVRI_HD static Reg load(const uint8_t* p) {
#if defined(__CUDA_ARCH__)
    return *reinterpret_cast<const uint64_t*>(p);
#else
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
#endif
  }
  KAVRI_HD static Reg load_once(const uint8_t* p) { return load(p); }
  KAVRI_HD static void store(uint8_t* p, Reg v) {
#if defined(__CUDA_ARCH__)
    *reinterpret_cast<uint64_t*>(p) = v;
#else
    memcpy(p, &v, sizeof v);
#endif
  }
  KAVRI_HD static void stream(uint8_t* p, Reg v) { store(p, v); }
  KAVRI_HD static void fence() {}
  KAVRI_HD static Reg zero() { return 0; }
  KAVRI_HD static Reg bxor(Reg a, Reg b) { return a ^ b; }
  KAVRI_HD static Reg bxor3(Reg a, Reg b, Reg c) { return a ^ b ^ c; }
  KAVRI_HD static Reg bor(Reg a, Reg b) { return a | b; }
  KAVRI_HD static bool nonzero(Reg a) { return a != 0; }
  KAVRI_HD static Reg mul2(Reg a) {
    const uint64_t high = (a >> 7) & 0x0101010101010101ull;
    return ((a << 1) & 0xFEFEFEFEFEFEFEFEull) ^ (high * (kGfPolynomial & 0xFF));
  }
  KAVRI_HD static Reg mul2_xor(Reg q, Reg d) { return mul2(q) ^ d; }
  KAVRI_HD static Const make_const(uint8_t c) { return c; }
  // Horner over the bits of c; c is the same for every lane, so the branch is uniform.
  KAVRI_HD static Reg mul(Reg a, Const c) {
    Reg r = 0;
    for (int b = 7; b >= 0; --b) {
      r = mul2(r);
      if (c >> b & 1) r ^= a;
    }
    return r;
  }
};

namespace detail {
#include "kavriserver/gpu/raid_kernels.inc"
}  // namespace detail

namespace word {

KAVRI_HD inline int generate(const Stripe& s, Lanes l = {}) {
  return detail::Kernels<Word64>::generate(s, l);
}
KAVRI_HD inline int update(const Update& u, Lanes l = {}) {
  return detail::Kernels<Word64>::update(u, l);
}
KAVRI_HD inline int recover(const Stripe& s, uint64_t lost, Lanes l = {}) {
  return detail::Kernels<Word64>::recover(s, lost, l);
}
KAVRI_HD inline int check(const Stripe& s, CheckAccum* acc, Lanes l = {}) {
  return detail::Kernels<Word64>::check(s, acc, l);
}

}  // namespace word

}  // namespace kavri::raid
