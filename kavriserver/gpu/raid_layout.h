#pragma once

// Where a drive group's 4 KiB blocks live on its members: the layout the drive-group
// kernels serve and everything that reads members directly (a rebuild, a check, a test's
// decoder) must agree on. Pure arithmetic, the same on the host and the device.
//
// Words: n members in member order (IPCDGSlot::members; member order is layout order), w
// data members per row, p parity members per row (1 RAID5, 2 RAID6, else 0). A row is one
// 4 KiB block per data member: row r holds group blocks r*w .. r*w + w - 1, block b is data
// index k = b mod w of row r = b / w. Positions on a member are member blocks; a member
// block m is the member's LBAs m << (12 - LBA shift) onwards.
//
// Worked tables, five members (RAID10 needs an even count: four), Dk = group block k:
//
//   RAID0, n = 5, w = 5             member 0   1    2    3    4
//     member block 0                       D0  D1   D2   D3   D4
//     member block 1                       D5  D6   D7   D8   D9
//
//   RAID1, n = 5, w = 1: block b on every member at member block b.
//
//   RAID10, n = 4, w = 4, H = block_num / 4; pairs (0,3) (1,2)
//                                   member 0    1    2    3
//     member block 0                       D0   D1   D2   D3
//     member block 1                       D4   D5   D6   D7
//     member block H                       D3'  D2'  D1'  D0'   (Dk' the copy of Dk)
//     member block H + 1                   D7'  D6'  D5'  D4'
//
//   RAID5, n = 5, w = 4             member 0    1    2    3    4
//     row 0                                D0   D1   D2   D3   P
//     row 1                                D5   D6   D7   P    D4
//     row 2                                D10  D11  P    D8   D9
//     row 3                                D15  P    D12  D13  D14
//     row 4                                P    D16  D17  D18  D19     (row 5 as row 0)
//
//   RAID6, n = 5, w = 3             member 0    1    2    3    4
//     row 0                                Q    D0   D1   D2   P
//     row 1                                D3   D4   D5   P    Q
//     row 2                                D7   D8   P    Q    D6
//     row 3                                D11  P    Q    D9   D10
//     row 4                                P    Q    D12  D13  D14     (row 5 as row 0)
//
// Fixed by the stored format's rules (drive groups written by any release must read back):
//   - a row is one block per data member, w = data_pd_count: RAID0 n, RAID1 1, RAID10 n,
//     RAID5 n - 1, RAID6 n - 2; row r holds blocks r*w .. r*w + w - 1 (the head stripe, the
//     virtual drives' stripe alignment and the check's event offsets count in these rows);
//   - member order is layout order; RAID0 block b is on member b mod n at b / n; RAID1 block b
//     is on every member at b; RAID10 pairs member j with n - 1 - j;
//   - positions (sync_pos, rebuild_pos) are 512-byte sectors of a member; a RAID10 resync
//     and check end at half a member (the first copies, member blocks below H).
// Our choice, frozen once released (stored data depend on it; a change needs a layout
// version of its own):
//   - RAID10: block b on member b mod n at b / n, its copy on the partner n - 1 - (b mod n)
//     at H + b / n with H = block_num / n. The first copies fill the lower half of every
//     member, so a resync that walks the lower halves reaches every pair; each member
//     supplies 2H blocks, what sizing asks of it.
//   - RAID5/6 rotation, measured: P of row r on member n - 1 - (r mod n), Q on the member
//     after P (mod n), data index k on member (P + p + k) mod n: parity walks one member
//     down per row and data continue after it, wrapping. Measured by the fewest distinct
//     members that n consecutive data blocks touch (one stripe's worth of a sequential
//     transfer), five members: RAID5 5, RAID6 4; data in member order around the parity:
//     4 and 3; parity walking up a member per row: 3 and 3. For every n this placement is
//     at least as good as both (raid_layout_test measures it), and every member holds each
//     parity once in n rows.
//   - Q's coefficient of a data block is g^k with k its data index in the row (raid_math.h).
//   - A member block is synced below a position when the whole block is: m < pos / 8.

#include <cstdint>

#include "kavriserver/gpu/gpu_compat.h"

namespace kavri::gpu {

// kvapi::DriveGroupMode values as IPCDGSlot::mode carries them.
inline constexpr uint16_t kModeRaid0 = 1;
inline constexpr uint16_t kModeRaid1 = 2;
inline constexpr uint16_t kModeRaid10 = 3;
inline constexpr uint16_t kModeRaid5 = 4;
inline constexpr uint16_t kModeRaid6 = 5;

inline constexpr uint32_t kLayoutMaxMembers = 32;
inline constexpr uint32_t kLayoutBlockShift = 12;  // 4 KiB blocks
inline constexpr uint32_t kSectorsPerBlock = 8;

// A member's role in a row: a data index 0..w-1, or one of these.
inline constexpr int32_t kRoleP = -1;
inline constexpr int32_t kRoleQ = -2;

struct MemberBlock {
  uint32_t member;
  uint64_t block;
};

// The member counts a drive group of `mode` can have (the group's own creation checks them;
// the kernels refuse a slot outside them).
KAVRI_HD constexpr bool layout_valid(uint16_t mode, uint32_t n) {
  if (n > kLayoutMaxMembers) return false;
  switch (mode) {
    case kModeRaid0: return n >= 1;
    case kModeRaid1: return n >= 2;
    case kModeRaid10: return n >= 2 && n % 2 == 0;
    case kModeRaid5: return n >= 3;
    case kModeRaid6: return n >= 4;
    default: return false;
  }
}

KAVRI_HD constexpr uint32_t parity_members(uint16_t mode) {
  return mode == kModeRaid6 ? 2u : mode == kModeRaid5 ? 1u : 0u;
}

// w; 0 for an invalid layout.
KAVRI_HD constexpr uint32_t data_members(uint16_t mode, uint32_t n) {
  if (!layout_valid(mode, n)) return 0;
  return mode == kModeRaid1 ? 1u : n - parity_members(mode);
}

KAVRI_HD constexpr bool is_parity_mode(uint16_t mode) { return mode == kModeRaid5 || mode == kModeRaid6; }
KAVRI_HD constexpr bool is_mirror_mode(uint16_t mode) { return mode == kModeRaid1 || mode == kModeRaid10; }

// RAID10's H: where the copies start on every member.
KAVRI_HD constexpr uint64_t raid10_half(uint64_t block_num, uint32_t n) { return n == 0 ? 0 : block_num / n; }

// Member blocks each member must hold for `block_num` group blocks (sizing's required
// sectors / 8); 0 for an invalid layout.
KAVRI_HD constexpr uint64_t member_blocks(uint16_t mode, uint32_t n, uint64_t block_num) {
  const uint32_t w = data_members(mode, n);
  if (w == 0) return 0;
  if (mode == kModeRaid10) return 2 * raid10_half(block_num, n);
  return block_num / w;
}

// Group blocks the layout places: whole rows within what every member must hold. Blocks from
// here up to block_num (a group size that is not a whole number of rows) have no place.
KAVRI_HD constexpr uint64_t placed_blocks(uint16_t mode, uint32_t n, uint64_t block_num) {
  const uint32_t w = data_members(mode, n);
  if (w == 0) return 0;
  if (mode == kModeRaid10) return raid10_half(block_num, n) * n;
  return block_num / w * w;
}

KAVRI_HD constexpr uint32_t p_member(uint32_t n, uint64_t row) { return n - 1 - static_cast<uint32_t>(row % n); }
KAVRI_HD constexpr uint32_t q_member(uint32_t n, uint64_t row) { return (p_member(n, row) + 1) % n; }

// The member of data index k of row `row` (every mode but RAID1, whose one data block is on
// every member).
KAVRI_HD constexpr uint32_t data_member(uint16_t mode, uint32_t n, uint64_t row, uint32_t k) {
  if (!is_parity_mode(mode)) return k;
  return (p_member(n, row) + parity_members(mode) + k) % n;
}

// Inverse of data_member() and p_member()/q_member(): what `member` holds in row `row`.
KAVRI_HD constexpr int32_t member_role(uint16_t mode, uint32_t n, uint64_t row, uint32_t member) {
  if (!is_parity_mode(mode)) return mode == kModeRaid1 ? 0 : static_cast<int32_t>(member);
  const uint32_t from_p = (member + n - p_member(n, row)) % n;
  if (from_p == 0) return kRoleP;
  if (from_p == 1 && mode == kModeRaid6) return kRoleQ;
  return static_cast<int32_t>(from_p - parity_members(mode));
}

// Where group block b is read from when every member is in sync (RAID1: member 0's copy;
// RAID10: the first copy).
KAVRI_HD constexpr MemberBlock place_block(uint16_t mode, uint32_t n, uint64_t b) {
  if (mode == kModeRaid1) return MemberBlock{0, b};
  const uint32_t w = data_members(mode, n);
  const uint64_t row = b / w;
  return MemberBlock{data_member(mode, n, row, static_cast<uint32_t>(b % w)), row};
}

KAVRI_HD constexpr uint32_t raid10_partner(uint32_t n, uint32_t member) { return n - 1 - member; }

// The second copy of RAID10 block b.
KAVRI_HD constexpr MemberBlock raid10_copy(uint32_t n, uint64_t block_num, uint64_t b) {
  return MemberBlock{raid10_partner(n, static_cast<uint32_t>(b % n)), raid10_half(block_num, n) + b / n};
}

// What RAID10 member block m of member j holds: the group block, either copy.
KAVRI_HD constexpr uint64_t raid10_block_at(uint32_t n, uint64_t block_num, uint32_t member, uint64_t m) {
  const uint64_t h = raid10_half(block_num, n);
  return m < h ? m * n + member : (m - h) * n + raid10_partner(n, member);
}

// Member LBAs of member block m, and of `blocks` member blocks, for an LBA shift of 9..12.
KAVRI_HD constexpr uint64_t member_lba(uint64_t m, uint32_t lba_shift) { return m << (kLayoutBlockShift - lba_shift); }
KAVRI_HD constexpr uint64_t member_lbas(uint64_t blocks, uint32_t lba_shift) {
  return blocks << (kLayoutBlockShift - lba_shift);
}
KAVRI_HD constexpr bool lba_shift_valid(uint32_t lba_shift) { return lba_shift >= 9 && lba_shift <= kLayoutBlockShift; }

// Whether member block m lies wholly below a position in 512-byte member sectors (a sync or
// rebuild position; all ones: everything is below).
KAVRI_HD constexpr bool below_position(uint64_t m, uint64_t pos_sectors) { return m < pos_sectors / kSectorsPerBlock; }

}  // namespace kavri::gpu
