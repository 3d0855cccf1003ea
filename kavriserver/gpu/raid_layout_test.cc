/*
 * Checks the RAID layout functions from several independent directions. Hand-worked tables pin the
 * rotation for small groups, then a decoder that walks the rows is compared cell by cell with the
 * layout functions for the valid member counts. Further tests prove that placed, mirrored and
 * parity blocks fill the members exactly, match sizing, and spread sequential transfers. The tests
 * share only the mode list and keep no state between them, so they can run in any order.
 */
#include "kavriserver/gpu/raid_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kavriserver/gpu/raid_layout_decoder.h"

namespace kavri::gpu {
namespace {

using test::LayoutDecoder;

struct ModeCase {
  uint16_t mode;
  const char* name;
};
// The mode value goes straight to LayoutDecoder, whose switch uses plain numbers 1 to 5, so these
// constants must carry the same numbering or the decoder would walk a different level.
constexpr ModeCase kModes[] = {{kModeRaid0, "RAID0"},
                               {kModeRaid1, "RAID1"},
                               {kModeRaid10, "RAID10"},
                               {kModeRaid5, "RAID5"},
                               {kModeRaid6, "RAID6"}};

// One cell of a worked table: "D<k>", "P", "Q", or "D<k>'" for a RAID10 second copy.
std::string cell(uint16_t mode, uint32_t n, uint64_t block_num, uint64_t row, uint32_t member) {
  if (mode == kModeRaid10) {
    // The lower half of a RAID10 member holds first copies and the upper half second copies, so
    // the row alone decides the prime mark. With n=4 and 40 blocks the half is 10, so row 10 on
    // member 0 reads D3'.
    const uint64_t b = raid10_block_at(n, block_num, member, row);
    return "D" + std::to_string(b) + (row >= raid10_half(block_num, n) ? "'" : "");
  }
  // Every mirror holds the same block at the same place, so the member does not enter into it.
  if (mode == kModeRaid1) return "D" + std::to_string(row);
  const int32_t role = member_role(mode, n, row, member);
  if (role == kRoleP) return "P";
  if (role == kRoleQ) return "Q";
  // Here role is the index of the data block within its row, which is why the parity roles must
  // have returned already. RAID5 with n=5, row 1, member 4 has role 0 and gives 1 * 4 + 0, so D4.
  return "D" + std::to_string(row * data_members(mode, n) + static_cast<uint64_t>(role));
}

TEST(RaidLayoutTest, WorkedFiveMemberTables) {
  struct Table {
    uint16_t mode;
    uint32_t n;
    uint64_t block_num;
    std::vector<std::pair<uint64_t, std::vector<std::string>>> rows;  // member block, cells
  };
  // Row 5 of the parity tables is there to show the rotation starting over after n=5 rows. The
  // RAID10 rows jump from 1 to 10 because 40 / 4 = 10 is where the second copies begin, in
  // reversed member order.
  const Table tables[] = {
      {kModeRaid0, 5, 10, {{0, {"D0", "D1", "D2", "D3", "D4"}}, {1, {"D5", "D6", "D7", "D8", "D9"}}}},
      {kModeRaid1, 5, 10, {{3, {"D3", "D3", "D3", "D3", "D3"}}}},
      {kModeRaid10,
       4,
       40,
       {{0, {"D0", "D1", "D2", "D3"}},
        {1, {"D4", "D5", "D6", "D7"}},
        {10, {"D3'", "D2'", "D1'", "D0'"}},
        {11, {"D7'", "D6'", "D5'", "D4'"}}}},
      {kModeRaid5,
       5,
       40,
       {{0, {"D0", "D1", "D2", "D3", "P"}},
        {1, {"D5", "D6", "D7", "P", "D4"}},
        {2, {"D10", "D11", "P", "D8", "D9"}},
        {3, {"D15", "P", "D12", "D13", "D14"}},
        {4, {"P", "D16", "D17", "D18", "D19"}},
        {5, {"D20", "D21", "D22", "D23", "P"}}}},
      {kModeRaid6,
       5,
       30,
       {{0, {"Q", "D0", "D1", "D2", "P"}},
        {1, {"D3", "D4", "D5", "P", "Q"}},
        {2, {"D7", "D8", "P", "Q", "D6"}},
        {3, {"D11", "P", "Q", "D9", "D10"}},
        {4, {"P", "Q", "D12", "D13", "D14"}},
        {5, {"Q", "D15", "D16", "D17", "P"}}}},
  };
  for (const Table& t : tables) {
    for (const auto& [row, cells] : t.rows) {
      for (uint32_t m = 0; m < t.n; ++m) {
        EXPECT_EQ(cell(t.mode, t.n, t.block_num, row, m), cells[m])
            << "mode " << t.mode << " member block " << row << " member " << m;
      }
    }
  }
}

// The layout functions against the decoder, which walks rows as the table describes them
// (parity one member down per row, data after it) instead of computing them.
TEST(RaidLayoutTest, AgreesWithTheRowWalkingDecoderForEveryMemberCount) {
  for (const ModeCase& mc : kModes) {
    for (uint32_t n = 1; n <= kLayoutMaxMembers; ++n) {
      if (!layout_valid(mc.mode, n)) continue;
      SCOPED_TRACE(std::string(mc.name) + " n=" + std::to_string(n));
      const uint32_t w = data_members(mc.mode, n);
      // Three full rotations and two rows more, so the wrap is crossed repeatedly; n=5 gives 17
      // rows. Making block_num a whole number of rows means the decoder never reports an empty
      // cell in this walk.
      const uint64_t rows = 3ull * n + 2;
      const uint64_t block_num = rows * w;
      const LayoutDecoder dec(mc.mode, n, block_num);
      for (uint64_t row = 0; row < rows; ++row) {
        for (uint32_t m = 0; m < n; ++m) {
          const LayoutDecoder::Cell c = dec.cell(m, row);
          if (mc.mode == kModeRaid1) {
            ASSERT_EQ(c.block, static_cast<int64_t>(row));
            continue;
          }
          if (mc.mode == kModeRaid10) {
            // With block_num = rows * n, half a member is exactly `rows` blocks, so this walk sees
            // first copies only. The second copies are covered by the loop over placed blocks
            // below.
            ASSERT_EQ(c.block, static_cast<int64_t>(raid10_block_at(n, block_num, m, row)));
            continue;
          }
          const int32_t role = member_role(mc.mode, n, row, m);
          if (c.block == LayoutDecoder::kP) {
            ASSERT_EQ(role, kRoleP) << "row " << row << " member " << m;
            ASSERT_EQ(p_member(n, row), m);
          } else if (c.block == LayoutDecoder::kQ) {
            ASSERT_EQ(role, kRoleQ) << "row " << row << " member " << m;
            ASSERT_EQ(q_member(n, row), m);
          } else {
            // Checks the mapping in both directions: from cell to block, then from block back to
            // cell. For RAID5 with n=5, row 2, member 3 the decoder says block 8, which is 2 * 4 +
            // role 0, and place_block(8) must return member 3, block 2.
            ASSERT_EQ(static_cast<int64_t>(row * w) + role, c.block) << "row " << row << " member " << m;
            ASSERT_EQ(data_member(mc.mode, n, row, static_cast<uint32_t>(role)), m);
            const MemberBlock at = place_block(mc.mode, n, static_cast<uint64_t>(c.block));
            ASSERT_EQ(at.member, m);
            ASSERT_EQ(at.block, row);
          }
        }
      }
      if (mc.mode == kModeRaid10) {
        for (uint64_t b = 0; b < placed_blocks(mc.mode, n, block_num); ++b) {
          const MemberBlock first = place_block(mc.mode, n, b);
          const MemberBlock second = raid10_copy(n, block_num, b);
          // Both locations must decode to the same group block and lie on different members, or
          // one failed drive would take both copies. For n=4 there are 14 rows, so block 0 sits at
          // member 0 block 0 and at member 3 block 14.
          ASSERT_EQ(dec.cell(first.member, first.block).block, static_cast<int64_t>(b));
          ASSERT_EQ(dec.cell(second.member, second.block).block, static_cast<int64_t>(b));
          ASSERT_NE(first.member, second.member);
        }
      }
    }
  }
}

// Every placed block (and every parity block) has a member block of its own inside what
// sizing asks each member to supply, also for group sizes that are no whole rows.
TEST(RaidLayoutTest, PlacedBlocksFitTheMembersWithoutOverlap) {
  // Size 0 must pass with nothing placed and nothing required; 1 and 7 are smaller than one row of
  // the wider groups, and the odd sizes leave a partial row at the end.
  const uint64_t sizes[] = {0, 1, 7, 97, 240, 1001};
  for (const ModeCase& mc : kModes) {
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 13u, 32u}) {
      if (!layout_valid(mc.mode, n)) continue;
      for (uint64_t block_num : sizes) {
        SCOPED_TRACE(std::string(mc.name) + " n=" + std::to_string(n) + " blocks=" + std::to_string(block_num));
        const uint64_t per_member = member_blocks(mc.mode, n, block_num);
        const uint64_t placed = placed_blocks(mc.mode, n, block_num);
        const uint32_t w = data_members(mc.mode, n);
        ASSERT_LE(placed, block_num);
        // Only an incomplete last row may be dropped. RAID1 has w=1, so it may drop nothing at
        // all.
        ASSERT_LT(block_num - placed, static_cast<uint64_t>(mc.mode == kModeRaid10 ? n : w));
        std::set<std::pair<uint32_t, uint64_t>> used;
        // A failed ASSERT in here returns from the lambda, not from the test, so the loops go on.
        // The set insert fails on a repeated position, which is how an overlap shows up.
        auto take = [&](MemberBlock at) {
          ASSERT_LT(at.member, n);
          ASSERT_LT(at.block, per_member);
          ASSERT_TRUE(used.insert({at.member, at.block}).second) << "member " << at.member << " block " << at.block;
        };
        for (uint64_t b = 0; b < placed; ++b) {
          if (mc.mode == kModeRaid1) {
            for (uint32_t m = 0; m < n; ++m) take(MemberBlock{m, b});
            continue;
          }
          take(place_block(mc.mode, n, b));
          if (mc.mode == kModeRaid10) take(raid10_copy(n, block_num, b));
        }
        if (is_parity_mode(mc.mode)) {
          // Parity is one block per whole row rather than per data block, so the row count comes
          // from the placed blocks divided by the row width.
          for (uint64_t row = 0; row < placed / w; ++row) {
            take(MemberBlock{p_member(n, row), row});
            if (mc.mode == kModeRaid6) take(MemberBlock{q_member(n, row), row});
          }
        }
        // Nothing is left unused: every member block sizing asks for holds something.
        ASSERT_EQ(used.size(), per_member * n);
      }
    }
  }
}

// Sizing's required sectors per member are what the layout uses (kavriserver's sizing rules).
TEST(RaidLayoutTest, MemberBlocksMatchTheSizingRules) {
  struct Case {
    uint16_t mode;
    uint32_t n;
    uint64_t block_num;
    uint64_t required_sectors;
  };
  // 1000 and 1001 blocks on RAID5 with n=3 need the same 4000 sectors, because the odd block fills
  // no row of two.
  const Case cases[] = {
      {kModeRaid5, 3, 1000, 4000}, {kModeRaid5, 3, 1001, 4000}, {kModeRaid10, 4, 1000, 4000},
      {kModeRaid1, 3, 1000, 8000}, {kModeRaid0, 4, 1000, 2000},  {kModeRaid6, 6, 1000, 2000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(member_blocks(c.mode, c.n, c.block_num) * kSectorsPerBlock, c.required_sectors)
        << "mode " << c.mode << " n " << c.n << " blocks " << c.block_num;
  }
  // A RAID10 resync of the first copies ends at half a member.
  EXPECT_EQ(raid10_half(1000, 4) * kSectorsPerBlock, 2000u);
}

// Why the RAID5/6 rotation is what it is: fewest distinct members that n consecutive data
// blocks touch, against two other placements.
uint32_t fewest_members_per_window(uint32_t n, uint32_t parity, int kind) {
  // Lists the member of each data block in group order, then takes the minimum over all windows of
  // n blocks. Kind 0 is the real layout; 1 and 2 are the alternatives.
  const uint32_t w = n - parity;
  std::vector<uint32_t> seq;
  // The placements repeat after n rows, so four rotations include the windows that straddle a
  // wrap.
  for (uint64_t row = 0; row < 4ull * n; ++row) {
    std::vector<bool> is_parity(n, false);
    for (uint32_t i = 0; i < parity; ++i) {
      const uint32_t pm = kind == 2 ? static_cast<uint32_t>(row % n) : p_member(n, row);
      is_parity[(pm + i) % n] = true;
    }
    if (kind == 0) {
      for (uint32_t k = 0; k < w; ++k) seq.push_back(data_member(parity == 2 ? kModeRaid6 : kModeRaid5, n, row, k));
    } else if (kind == 1) {  // data in member order around the parity
      for (uint32_t m = 0; m < n; ++m)
        if (!is_parity[m]) seq.push_back(m);
    } else {  // parity walking up a member per row, data after it
      const uint32_t pm = static_cast<uint32_t>(row % n);
      // With n=5 and one parity this yields 1 2 3 4, then 2 3 4 0, so the window 2 3 4 2 3 touches
      // just three members.
      for (uint32_t k = 0; k < w; ++k) seq.push_back((pm + parity + k) % n);
    }
  }
  // Slide a window of n blocks along the sequence, counting members in it.
  std::vector<uint32_t> in_window(n, 0);
  uint32_t distinct = 0;
  uint32_t fewest = n;
  for (size_t i = 0; i < seq.size(); ++i) {
    if (in_window[seq[i]]++ == 0) ++distinct;
    // Drops the block that has just left the window, so that it holds seq[i-n+1] to seq[i]. The
    // minimum is read only once n blocks are in, as a partial window would count too few.
    if (i >= n && --in_window[seq[i - n]] == 0) --distinct;
    if (i + 1 >= n) fewest = std::min(fewest, distinct);
  }
  return fewest;
}

TEST(RaidLayoutTest, RotationSpreadsSequentialTransfersAtLeastAsWellAsTheAlternatives) {
  EXPECT_EQ(fewest_members_per_window(5, 1, 0), 5u);
  EXPECT_EQ(fewest_members_per_window(5, 2, 0), 4u);
  EXPECT_EQ(fewest_members_per_window(5, 1, 1), 4u);
  EXPECT_EQ(fewest_members_per_window(5, 2, 1), 3u);
  EXPECT_EQ(fewest_members_per_window(5, 1, 2), 3u);
  EXPECT_EQ(fewest_members_per_window(5, 2, 2), 3u);
  for (uint32_t parity : {1u, 2u}) {
    for (uint32_t n = 2 + parity; n <= kLayoutMaxMembers; ++n) {
      const uint32_t ours = fewest_members_per_window(n, parity, 0);
      // With P alone each row's data starts on the member where the previous row had P, so the
      // sequence runs round without a gap. With Q as well, one member is skipped at each row
      // boundary, which costs one distinct member.
      EXPECT_EQ(ours, n - (parity - 1)) << "n " << n << " parity " << parity;
      EXPECT_GE(ours, fewest_members_per_window(n, parity, 1)) << "n " << n;
      EXPECT_GE(ours, fewest_members_per_window(n, parity, 2)) << "n " << n;
    }
  }
  // Each member holds P (and Q) once every n rows.
  for (uint32_t n = 3; n <= kLayoutMaxMembers; ++n) {
    std::map<uint32_t, int> p, q;
    for (uint64_t row = 0; row < n; ++row) {
      ++p[p_member(n, row)];
      ++q[q_member(n, row)];
    }
    // n rows that produce n different keys leave exactly one row for each member.
    EXPECT_EQ(p.size(), n);
    EXPECT_EQ(q.size(), n);
  }
}

TEST(RaidLayoutTest, CountsLbasAndPositions) {
  struct Valid {
    uint16_t mode;
    uint32_t n;
    bool ok;
  };
  // Pairs sit on either side of each limit: the smallest count per level, 32 against 33 members,
  // and mode numbers 0 and 6 just outside the range.
  const Valid valid[] = {{kModeRaid0, 0, false},  {kModeRaid0, 1, true},   {kModeRaid1, 1, false},
                         {kModeRaid1, 2, true},   {kModeRaid10, 3, false}, {kModeRaid10, 2, true},
                         {kModeRaid5, 2, false},  {kModeRaid5, 3, true},   {kModeRaid6, 3, false},
                         {kModeRaid6, 4, true},   {kModeRaid5, 32, true},  {kModeRaid0, 33, false},
                         {0, 4, false},           {6, 4, false}};
  for (const Valid& v : valid) {
    EXPECT_EQ(layout_valid(v.mode, v.n), v.ok) << "mode " << v.mode << " n " << v.n;
    // data_members returns 0 for an invalid layout, so its result must be checked before it is
    // used as a divisor.
    EXPECT_EQ(data_members(v.mode, v.n) != 0, v.ok) << "mode " << v.mode << " n " << v.n;
  }
  EXPECT_EQ(data_members(kModeRaid6, 32), 30u);
  EXPECT_EQ(data_members(kModeRaid10, 4), 4u);
  EXPECT_EQ(data_members(kModeRaid1, 3), 1u);

  // The shift is the log2 of the LBA size. At 12 a 4096-byte block is one LBA, so block 3 is LBA
  // 3; at 9 it is eight LBAs, giving 24.
  EXPECT_EQ(member_lba(3, 12), 3u);
  EXPECT_EQ(member_lba(3, 9), 24u);
  EXPECT_EQ(member_lbas(32, 9), 256u);
  EXPECT_FALSE(lba_shift_valid(8));
  EXPECT_TRUE(lba_shift_valid(9));
  EXPECT_TRUE(lba_shift_valid(12));
  EXPECT_FALSE(lba_shift_valid(13));

  struct Pos {
    uint64_t m;
    uint64_t pos;
    bool below;
  };
  // A block counts as below only when its end, (m + 1) * 8, does not exceed the position: block 1
  // needs 16, and 15 is not enough. The last entry is the largest block whose end, 2^64 - 8, still
  // fits in 64 bits.
  const Pos pos[] = {{0, 0, false}, {0, 7, false},   {0, 8, true},         {1, 15, false},
                     {1, 16, true}, {5, ~0ull, true}, {~0ull / 8 - 1, ~0ull, true}};
  for (const Pos& p : pos) EXPECT_EQ(below_position(p.m, p.pos), p.below) << p.m << " below " << p.pos;
}

}  // namespace
}  // namespace kavri::gpu
