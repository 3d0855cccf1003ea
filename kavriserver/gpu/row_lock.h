#pragma once

// The row lock of the drive-group kernels: while a command writes a parity row (data and the
// row's parity), no other write to that row runs, so parity always matches the data some
// writer left; a read that reconstructs a row from its parity takes it too, and so will the
// background jobs (rebuild, check) that rewrite rows. Device and host functions on a bit
// table in device memory.
//
// A row (drive group d, row r) maps to bucket (r + d * kRowLockGroupStride) mod
// kRowLockBuckets, one bit of the table. A holder takes a run of consecutive rows at once:
// their bits, word by word, each word in one compare-and-swap that only succeeds when none
// of its bits is set. When a bit is taken, the bits already won are given back and the
// caller tries again later (a command waits in its queue): a warp never blocks on the lock
// and two holders never wait for each other. Two rows sharing a bucket only make one wait
// for the other. The holder gives back exactly the run it took.

#include <cstdint>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/gpu_compat.h"

namespace kavri::gpu {

inline constexpr uint32_t kRowLockBuckets = 16384;
inline constexpr uint32_t kRowLockWords = kRowLockBuckets / 32;
inline constexpr uint32_t kRowLockGroupStride = kRowLockBuckets / 4;
// The longest run one holder takes: the rows a command of 512 blocks can touch on the
// narrowest parity group, with room to spare.
inline constexpr uint32_t kRowLockMaxRows = 1024;

struct RowLocks {
  uint32_t bits[kRowLockWords];
};

KAVRI_HD constexpr uint32_t row_lock_bucket(uint32_t dg, uint64_t row) {
  return static_cast<uint32_t>((row + uint64_t{dg} * kRowLockGroupStride) % kRowLockBuckets);
}

namespace row_lock_detail {

// Calls f(word, mask) for the words of the buckets of rows [first, first + rows), in
// bucket order; stops (returning false) at the first false from f.
template <class F>
KAVRI_HD bool for_each_word(uint32_t dg, uint64_t first, uint32_t rows, F f) {
  uint32_t bucket = row_lock_bucket(dg, first);
  uint32_t left = rows;
  while (left != 0) {
    const uint32_t word = bucket / 32;
    const uint32_t bit = bucket % 32;
    const uint32_t take = 32 - bit < left ? 32 - bit : left;
    const uint32_t mask = take == 32 ? 0xFFFFFFFFu : ((1u << take) - 1u) << bit;
    if (!f(word, mask)) return false;
    left -= take;
    bucket = (bucket + take) % kRowLockBuckets;
  }
  return true;
}

KAVRI_HD inline void give_back(RowLocks& locks, uint32_t word, uint32_t mask) {
  SharedRef<uint32_t> ref(locks.bits[word]);
  uint32_t bits = ref.load(kRelaxed);
  while (!ref.compare_exchange(&bits, bits & ~mask)) {
  }
}

}  // namespace row_lock_detail

// Takes rows [first, first + rows) of drive group dg, all or none; false when one of them
// is held (nothing is kept then). rows is 1 .. kRowLockMaxRows.
KAVRI_HD inline bool row_lock_try(RowLocks& locks, uint32_t dg, uint64_t first, uint32_t rows) {
  if (rows == 0 || rows > kRowLockMaxRows) return false;
  uint32_t won_words = 0;
  const bool all = row_lock_detail::for_each_word(dg, first, rows, [&](uint32_t word, uint32_t mask) {
    SharedRef<uint32_t> ref(locks.bits[word]);
    uint32_t bits = ref.load(kRelaxed);
    do {
      if ((bits & mask) != 0) return false;
    } while (!ref.compare_exchange(&bits, bits | mask));
    ++won_words;
    return true;
  });
  if (all) return true;
  uint32_t undo = won_words;
  row_lock_detail::for_each_word(dg, first, rows, [&](uint32_t word, uint32_t mask) {
    if (undo == 0) return false;
    --undo;
    row_lock_detail::give_back(locks, word, mask);
    return true;
  });
  return false;
}

// Gives back a run row_lock_try() took.
KAVRI_HD inline void row_lock_release(RowLocks& locks, uint32_t dg, uint64_t first, uint32_t rows) {
  if (rows == 0 || rows > kRowLockMaxRows) return;
  row_lock_detail::for_each_word(dg, first, rows, [&](uint32_t word, uint32_t mask) {
    row_lock_detail::give_back(locks, word, mask);
    return true;
  });
}

}  // namespace kavri::gpu
