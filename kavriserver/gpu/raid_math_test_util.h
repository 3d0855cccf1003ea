#pragma once

// Buffers and stripes for the parity tests: every block sits in its own mapping with an
// inaccessible page right behind it, so a kernel that reads or writes past the end of a
// block faults instead of passing by luck.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/gpu/raid_impl.h"
#include "kavriserver/gpu/raid_math.h"

namespace kavri::raid::testing {

// `len` bytes that end at a guard page when misalign is 0. A misaligned block starts
// misalign bytes past a 64-byte boundary and ends 64 - misalign bytes before the guard, so
// any whole-vector access past its end still reaches the guard.
class GuardedBlock {
 public:
  GuardedBlock(size_t len, size_t misalign) : len_(len) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t slack = misalign == 0 ? 0 : 64 - misalign;
    const size_t body = (len + slack + page - 1) / page * page;
    map_len_ = body + 2 * page;
    void* m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      ADD_FAILURE() << "mmap of " << map_len_ << " bytes failed";
      return;
    }
    map_ = static_cast<uint8_t*>(m);
    mprotect(map_, page, PROT_NONE);
    mprotect(map_ + page + body, page, PROT_NONE);
    data_ = map_ + page + body - slack - len;
  }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;
  GuardedBlock(GuardedBlock&& o) noexcept { *this = std::move(o); }
  GuardedBlock& operator=(GuardedBlock&& o) noexcept {
    std::swap(map_, o.map_);
    std::swap(map_len_, o.map_len_);
    std::swap(data_, o.data_);
    std::swap(len_, o.len_);
    return *this;
  }
  ~GuardedBlock() {
    if (map_ != nullptr) munmap(map_, map_len_);
  }

  uint8_t* data() const { return data_; }
  size_t len() const { return len_; }
  std::vector<uint8_t> copy() const { return std::vector<uint8_t>(data_, data_ + len_); }

 private:
  uint8_t* map_ = nullptr;
  size_t map_len_ = 0;
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

inline void fill_random(uint8_t* p, size_t len, std::mt19937_64& rng) {
  for (size_t i = 0; i < len; i += 8) {
    const uint64_t v = rng();
    memcpy(p + i, &v, len - i < 8 ? len - i : 8);
  }
}

// k random data blocks plus P (and Q for RAID 6), each guarded, parity not yet computed.
struct TestStripe {
  TestStripe(int k, size_t len, size_t misalign, bool raid6, std::mt19937_64& rng)
      : k(k), len(len), raid6(raid6) {
    for (int i = 0; i < k; ++i) {
      blocks.emplace_back(len, misalign);
      fill_random(blocks.back().data(), len, rng);
      ptrs.push_back(blocks.back().data());
    }
    blocks.emplace_back(len, misalign);  // P
    if (raid6) blocks.emplace_back(len, misalign);
  }

  Stripe stripe() const {
    Stripe s;
    s.data_count = k;
    s.len = len;
    s.data = ptrs.data();
    s.p = blocks[k].data();
    s.q = raid6 ? blocks[k + 1].data() : nullptr;
    return s;
  }
  uint8_t* p() const { return blocks[k].data(); }
  uint8_t* q() const { return raid6 ? blocks[k + 1].data() : nullptr; }
  int block_count() const { return static_cast<int>(blocks.size()); }

  // Blocks by stripe position: data 0..k-1, then P, then Q.
  std::vector<std::vector<uint8_t>> snapshot() const {
    std::vector<std::vector<uint8_t>> out;
    for (const GuardedBlock& b : blocks) out.push_back(b.copy());
    return out;
  }

  int k;
  size_t len;
  bool raid6;
  std::vector<GuardedBlock> blocks;
  std::vector<uint8_t*> ptrs;
};

// Lost-block mask bit of stripe position i (data 0..k-1, P = k, Q = k + 1).
inline uint64_t lost_bit(int k, int i) {
  if (i < k) return uint64_t{1} << i;
  return i == k ? kLostP : kLostQ;
}

// Variants this processor runs, by name: the parameter of the per-variant suites.
inline std::vector<std::string> supported_impl_names() {
  std::vector<std::string> names;
  for (const Impl* i : all_impls()) {
    if (i->supported()) names.push_back(i->name);
  }
  return names;
}

inline const Impl& impl_named(const std::string& name) { return *find_impl(name); }

inline std::string describe(const Impl& impl, int k, size_t len, size_t misalign, bool raid6) {
  return std::string(impl.name) + (raid6 ? " RAID 6" : " RAID 5") + " k=" + std::to_string(k) +
         " len=" + std::to_string(len) + " misalign=" + std::to_string(misalign);
}

// P (and Q) from `impl` equal the reference's.
inline void expect_generate_matches_ref(const Impl& impl, int k, size_t len, size_t misalign,
                                        bool raid6, std::mt19937_64& rng) {
  SCOPED_TRACE(describe(impl, k, len, misalign, raid6));
  TestStripe t(k, len, misalign, raid6, rng);
  ASSERT_EQ(ref::generate(t.stripe()), 0);
  const auto want = t.snapshot();
  fill_random(t.p(), len, rng);
  if (raid6) fill_random(t.q(), len, rng);
  ASSERT_EQ(impl.generate(t.stripe()), 0);
  EXPECT_TRUE(t.snapshot() == want);
}

// Every pattern of up to one (RAID 5) or two (RAID 6) lost blocks, including none: the lost
// blocks are overwritten with noise, recovered, and the whole stripe compared.
inline void expect_recovers_every_pattern(const Impl& impl, int k, size_t len, size_t misalign,
                                          bool raid6, std::mt19937_64& rng) {
  SCOPED_TRACE(describe(impl, k, len, misalign, raid6));
  TestStripe t(k, len, misalign, raid6, rng);
  ASSERT_EQ(ref::generate(t.stripe()), 0);
  const auto want = t.snapshot();
  const int n = t.block_count();
  std::vector<std::vector<int>> patterns = {{}};
  for (int i = 0; i < n; ++i) {
    patterns.push_back({i});
    if (!raid6) continue;
    for (int j = i + 1; j < n; ++j) patterns.push_back({i, j});
  }
  for (const auto& lost : patterns) {
    uint64_t mask = 0;
    for (int i : lost) {
      mask |= lost_bit(k, i);
      fill_random(t.blocks[i].data(), len, rng);
    }
    ASSERT_EQ(impl.recover(t.stripe(), mask), 0) << "mask " << std::hex << mask;
    if (t.snapshot() != want) {
      ADD_FAILURE() << "wrong reconstruction, lost mask " << std::hex << mask;
      for (int i : lost) memcpy(t.blocks[i].data(), want[i].data(), len);
    }
  }
}

// A read-modify-write of `members` gives the parity a full regeneration gives.
inline void expect_update_matches_regeneration(const Impl& impl, int k, size_t len,
                                               size_t misalign, bool raid6,
                                               const std::vector<int>& members,
                                               std::mt19937_64& rng) {
  SCOPED_TRACE(describe(impl, k, len, misalign, raid6) + " members=" +
               std::to_string(members.size()));
  TestStripe t(k, len, misalign, raid6, rng);
  ASSERT_EQ(ref::generate(t.stripe()), 0);
  std::vector<GuardedBlock> fresh;
  std::vector<const uint8_t*> old_ptrs;
  std::vector<const uint8_t*> new_ptrs;
  for (int m : members) {
    fresh.emplace_back(len, misalign);
    fill_random(fresh.back().data(), len, rng);
    old_ptrs.push_back(t.ptrs[m]);
  }
  for (const GuardedBlock& b : fresh) new_ptrs.push_back(b.data());
  Update u;
  u.data_count = k;
  u.len = len;
  u.count = static_cast<int>(members.size());
  u.members = members.data();
  u.old_data = old_ptrs.data();
  u.new_data = new_ptrs.data();
  u.p = t.p();
  u.q = t.q();
  ASSERT_EQ(impl.update(u), 0);
  const auto updated = t.snapshot();

  for (size_t j = 0; j < members.size(); ++j) memcpy(t.ptrs[members[j]], new_ptrs[j], len);
  ASSERT_EQ(ref::generate(t.stripe()), 0);
  const auto want = t.snapshot();
  EXPECT_TRUE(updated[k] == want[k]) << "P";
  if (raid6) {
    EXPECT_TRUE(updated[k + 1] == want[k + 1]) << "Q";
  }
}

inline const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::kConsistent: return "consistent";
    case Verdict::kPMismatch: return "P mismatch";
    case Verdict::kQMismatch: return "Q mismatch";
    case Verdict::kPQMismatch: return "P and Q mismatch";
    case Verdict::kDataCorrupt: return "data corrupt";
  }
  return "?";
}

inline void expect_verdict(const Impl& impl, const Stripe& s, Verdict want, int member,
                           const std::string& what) {
  CheckResult r;
  r.verdict = Verdict::kPQMismatch;
  r.member = -7;
  ASSERT_EQ(impl.check(s, &r), 0) << what;
  EXPECT_EQ(verdict_name(r.verdict), std::string(verdict_name(want))) << what;
  EXPECT_EQ(r.member, member) << what;
}

// One flipped bit in each block in turn, then corruptions no single block explains.
inline void expect_check_names_the_wrong_block(const Impl& impl, int k, size_t len,
                                               size_t misalign, bool raid6,
                                               std::mt19937_64& rng) {
  SCOPED_TRACE(describe(impl, k, len, misalign, raid6));
  TestStripe t(k, len, misalign, raid6, rng);
  ASSERT_EQ(ref::generate(t.stripe()), 0);
  expect_verdict(impl, t.stripe(), Verdict::kConsistent, -1, "clean stripe");

  auto flip = [&](int block, size_t byte, int bit) { t.blocks[block].data()[byte] ^= 1 << bit; };
  for (int b = 0; b < t.block_count(); ++b) {
    const size_t byte = rng() % len;
    const int bit = static_cast<int>(rng() % 8);
    flip(b, byte, bit);
    const std::string what = "bit " + std::to_string(bit) + " of byte " + std::to_string(byte) +
                             " of block " + std::to_string(b);
    if (!raid6 || b == k) {
      expect_verdict(impl, t.stripe(), Verdict::kPMismatch, -1, what);
    } else if (b == k + 1) {
      expect_verdict(impl, t.stripe(), Verdict::kQMismatch, -1, what);
    } else {
      expect_verdict(impl, t.stripe(), Verdict::kDataCorrupt, b, what);
    }
    flip(b, byte, bit);
  }
  if (!raid6) return;

  // Several bytes of one member, at both ends of the block: still that member.
  const int m = static_cast<int>(rng() % k);
  flip(m, 0, 0);
  flip(m, len - 1, 7);
  flip(m, len / 2, 3);
  expect_verdict(impl, t.stripe(), Verdict::kDataCorrupt, m, "three bytes of one member");
  flip(m, 0, 0);
  flip(m, len - 1, 7);
  flip(m, len / 2, 3);

  // Two members at different bytes, and P and Q at different bytes: nobody to name.
  flip(0, 0, 1);
  flip(k - 1, len - 1, 1);
  expect_verdict(impl, t.stripe(), Verdict::kPQMismatch, -1, "first and last member");
  flip(0, 0, 1);
  flip(k - 1, len - 1, 1);
  flip(k, 0, 2);
  flip(k + 1, len - 1, 5);
  expect_verdict(impl, t.stripe(), Verdict::kPQMismatch, -1, "P and Q");
  flip(k, 0, 2);
  flip(k + 1, len - 1, 5);

  // P and Q hit at one byte exactly as member k would be, were there one: there is not.
  const size_t byte = len / 3;
  t.p()[byte] ^= 0x21;
  t.q()[byte] ^= gf_mul(gf_pow2(k), 0x21);
  expect_verdict(impl, t.stripe(), Verdict::kPQMismatch, -1, "P and Q as member k");
  t.p()[byte] ^= 0x21;
  t.q()[byte] ^= gf_mul(gf_pow2(k), 0x21);
  expect_verdict(impl, t.stripe(), Verdict::kConsistent, -1, "restored stripe");
}

}  // namespace kavri::raid::testing
