// The power-cut oracle's verdicts over one scripted history: what a block may hold after a
// cut, and what it may not.

#include "sim/raiddrv/power_cut_oracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::raiddrv {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBlock = PowerCutOracle::kBlockSize;

TEST(PowerCutOracleTest, NewestCoveredStampOrALaterOneAndNothingElse) {
  PowerCutOracle o;
  std::vector<Bytes> data;  // what each write sent, by id - 1
  auto write = [&](uint64_t block, uint32_t count, uint32_t writer) {
    data.emplace_back(uint64_t{count} * kBlock);
    const uint64_t id = o.write_sent(block, count, writer, data.back().data());
    EXPECT_EQ(id, data.size());
    return id;
  };
  auto flush = [&] { o.flush_completed(o.flush_sent(), true); };
  // Block `i` of write `id`'s data.
  auto of = [&](uint64_t id, uint32_t i = 0) {
    const Bytes& d = data[id - 1];
    return Bytes(d.begin() + uint64_t{i} * kBlock, d.begin() + uint64_t{i + 1} * kBlock);
  };

  const uint64_t w1 = write(0, 2, 1);  // blocks 0 and 1, covered
  o.acknowledged(w1, true);
  flush();
  const uint64_t w5 = write(2, 1, 5);  // block 2: w5 answered before w6 was sent
  o.acknowledged(w5, false);
  const uint64_t w6 = write(2, 1, 6);
  o.acknowledged(w6, true);
  const uint64_t w7 = write(3, 1, 7);  // block 3: w7 and w8 in flight together
  const uint64_t w8 = write(3, 1, 8);
  o.acknowledged(w8, true);
  o.acknowledged(w7, true);
  const uint64_t failed_flush = o.flush_sent();
  const uint64_t good_flush = o.flush_sent();
  o.flush_completed(failed_flush, false);
  o.flush_completed(good_flush, true);
  const uint64_t w2 = write(0, 1, 2);  // block 0 again, acknowledged, not covered
  o.acknowledged(w2, true);
  const uint64_t w3 = write(1, 1, 3);  // block 1, in flight
  const uint64_t w4 = write(5, 1, 4);  // block 5, acknowledged, not covered
  o.acknowledged(w4, true);
  const uint64_t w9 = write(4, 1, 9);  // block 4: acknowledged, the power goes unflushed
  o.acknowledged(w9, true);
  EXPECT_EQ(o.covered_writes(), 4u);

  Bytes mix = of(w1);
  const Bytes later = of(w2);
  std::copy(later.begin() + kBlock / 2, later.end(), mix.begin() + kBlock / 2);
  Bytes torn = of(w1);
  torn[100] ^= 1;
  const Bytes zeros(kBlock, 0);
  struct Case {
    const char* name;
    uint64_t block;
    Bytes bytes;
    bool allowed;
  };
  const std::vector<Case> before_cut = {
      {"newest covered", 0, of(w1), true},
      {"later, acknowledged", 0, of(w2), true},
      {"nothing where a write is covered", 0, zeros, false},
      {"two writes mixed", 0, mix, false},
      {"a byte changed", 0, torn, false},
      {"another block's stamp", 0, of(w1, 1), false},
      {"a write in flight", 1, of(w3), true},
      {"nothing covered: nothing", 5, zeros, true},
      {"nothing covered: the write", 5, of(w4), true},
      {"a write to another block", 5, of(w2), false},
      {"answered before the covered write was sent", 2, of(w5), false},
      {"the covered write after it", 2, of(w6), true},
      {"in flight with the other: first", 3, of(w7), true},
      {"in flight with the other: second", 3, of(w8), true},
  };
  for (const Case& c : before_cut) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.check(c.block, c.bytes.data()).empty(), c.allowed) << o.check(c.block, c.bytes.data());
  }

  // The cut: w9 is never covered now, and w3, still unanswered, is older than any write sent
  // after the restart. w11 and a flush are answered only after the cut (a host thread that
  // saw the power on just before): those answers count for nothing.
  const uint64_t w11 = write(6, 1, 11);
  const uint64_t late_flush = o.flush_sent();
  o.power_cut();
  o.acknowledged(w11, true);
  o.flush_completed(late_flush, true);
  flush();
  const uint64_t w10 = write(1, 1, 10);
  o.acknowledged(w10, true);
  flush();
  const std::vector<Case> after_cut = {
      {"unflushed before the cut, flushed after", 4, zeros, true},
      {"in flight at the cut, overwritten after", 1, of(w3), false},
      {"written after the cut", 1, of(w10), true},
      {"answered only after the cut, then a flush", 6, zeros, true},
  };
  for (const Case& c : after_cut) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.check(c.block, c.bytes.data()).empty(), c.allowed) << o.check(c.block, c.bytes.data());
  }

  // check_all reads in pieces and names every block that fails.
  const auto errors = o.check_all(6, 4, [&](uint64_t block, uint32_t count) {
    Bytes out;
    for (uint64_t b = block; b < block + count; ++b) {
      const Bytes one = b == 0 ? of(w2) : b == 1 ? of(w10) : b == 2 ? of(w5) : b == 3 ? of(w8) : zeros;
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("block 2 "), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace sim::raiddrv
