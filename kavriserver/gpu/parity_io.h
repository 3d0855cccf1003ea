#pragma once

// RAID5/6 I/O of the drive-group kernels: how each row of a group command is served, and the
// parity job that carries a command through its reads, its arithmetic and its writes.
// Device and host functions; gpu_queue.cu drives them (parity_cmd.inc).
//
// A command is served in windows of consecutive rows, one window at a time: the rows of a
// window are planned, their reads go out together, then the parity arithmetic, then their
// writes. Each row takes one of these ways (plan_row):
//   writes   full row: the row's data is all new, nothing is read;
//            read-modify-write: old data of the written blocks and old parity are read;
//            reconstruct-write: the row's other data blocks are read;
//            rebuild-write: everything readable is read, the blocks that are not are rebuilt
//              from parity, then parity is made from the whole row (only when neither of the
//              two above can run: a missing member among the blocks they would read);
//            data only: no parity member takes writes, the data goes alone;
//            none: more of the row's members take no writes than it has parity members;
//            the cheaper of read-modify-write and reconstruct-write by reads (ties go to
//            reconstruct-write); a member that cannot be read is never read.
//   reads    direct: every block read from its member into the command's pages;
//            rebuild: the row's readable blocks are read, the rest rebuilt from parity and
//              copied into the command's pages (those must lie in the pools).
// A member's block of a row is readable when the member is online (a rebuilding member: below
// its rebuild position). Parity of a row is valid unless an initialisation or resync has not
// reached the row yet: such rows are never rebuilt and never read-modify-written.
//
// The arithmetic runs in the lane that owns the command's queue: raid_math.h's word path in
// the device build (one lane: the warp's other lanes do not take part in its steps yet), the
// fastest implementation raid_impl.h has for the processor in the CPU build.
//
// A window's rows are held in the row lock (row_lock.h) from its plan to its last write when
// the window writes or rebuilds; a window that only reads directly takes no lock.
//
// Scratch: each job owns kPjobScratchPages pages of the kernels' GPU pool (fewer when the pool
// is small: at least what one row of the group takes, else a parity command completes with
// DNR; where member commands can reach them). A window's rows take the pages they need, one
// after the other (Pjob::page_base): P (and Q) first when the row has parity work, then a page
// per data index when it reads or rebuilds data blocks, then a page per data index for new
// data that does not start on a page boundary (copied there, so that every block a member
// takes lies in a page of its own). A full row of page-aligned data takes only its parity
// pages, so a window holds many rows: a 128 KiB write of a group of five or six members is
// one window.
//
// Member commands of a window's phase. Each member takes one command for all the blocks it
// reads or writes in consecutive rows of the window (a member holds one block of a row, at
// member block = row), data and parity alike, with a PRP list of their pages, up to
// kMemberMaxPages pages a command; only the direct reads of a read command go by the data's
// own runs (member_io.h).

#include <cstdint>

#include "kavriserver/gpu/dg_pools.h"
#include "kavriserver/gpu/gpu_compat.h"
#include "kavriserver/gpu/raid_layout.h"

namespace kavri::gpu {

// RowPlan::method
inline constexpr uint8_t kRowFail = 0;         // no way to serve the row: the command fails with DNR
inline constexpr uint8_t kRowDirect = 1;       // read: straight into the command's pages
inline constexpr uint8_t kRowRebuild = 2;      // read: rebuilt from parity in scratch
inline constexpr uint8_t kRowFull = 3;         // write: the whole row
inline constexpr uint8_t kRowRmw = 4;          // write: read-modify-write
inline constexpr uint8_t kRowRcw = 5;          // write: reconstruct-write
inline constexpr uint8_t kRowRebuildWrite = 6; // write: rebuild the missing blocks, then as full
inline constexpr uint8_t kRowDataOnly = 7;     // write: no parity member takes writes

// What the members allow in one row: bit m for member m.
struct RowMembers {
  uint32_t readable;
  uint32_t writable;
};

struct RowPlan {
  uint8_t method;
  uint8_t k0;     // data indices [k0, k1) of the row the command covers
  uint8_t k1;
  uint8_t reserved;
  uint32_t read;  // members whose block is read into scratch
  uint32_t lost;  // members whose block is rebuilt in scratch
};
static_assert(sizeof(RowPlan) == 12);

KAVRI_HD constexpr int pop32(uint32_t m) {
  int c = 0;
  for (; m != 0; m &= m - 1) ++c;
  return c;
}

// The member holding role slot s of row `row` (s < w data index, w P, w + 1 Q).
KAVRI_HD constexpr uint32_t slot_member(uint16_t mode, uint32_t n, uint64_t row, uint32_t s) {
  const uint32_t w = data_members(mode, n);
  if (s < w) return data_member(mode, n, row, s);
  return s == w ? p_member(n, row) : q_member(n, row);
}

// How row `row` serves a command covering its data indices [k0, k1).
KAVRI_HD inline RowPlan plan_row(uint16_t mode, uint32_t n, uint64_t row, bool write, uint32_t k0, uint32_t k1,
                                 RowMembers rm, bool parity_valid) {
  const uint32_t w = data_members(mode, n);
  const uint32_t p = parity_members(mode);
  RowPlan plan{kRowFail, static_cast<uint8_t>(k0), static_cast<uint8_t>(k1), 0, 0, 0};
  uint32_t covered = 0;  // members of the covered data blocks
  uint32_t others = 0;   // members of the row's other data blocks
  uint32_t parity = 0;   // parity members
  for (uint32_t s = 0; s < w + p; ++s) {
    const uint32_t bit = 1u << slot_member(mode, n, row, s);
    if (s >= w) {
      parity |= bit;
    } else if (s >= k0 && s < k1) {
      covered |= bit;
    } else {
      others |= bit;
    }
  }
  const uint32_t all = covered | others | parity;
  const uint32_t unreadable = all & ~rm.readable;
  auto rebuildable = [&]() { return parity_valid && static_cast<uint32_t>(pop32(unreadable)) <= p; };
  // RAID6 with one block to rebuild needs P or Q, not both: Q is left unread.
  auto trim = [&](uint32_t lost) {
    if (p == 2 && pop32(lost) < 2) {
      const uint32_t q = 1u << q_member(n, row);
      if ((lost & q) == 0 && (lost & (1u << p_member(n, row))) == 0) lost |= q;
    }
    return lost;
  };
  if (!write) {
    if ((covered & ~rm.readable) == 0) {
      plan.method = kRowDirect;
      return plan;
    }
    if (!rebuildable()) return plan;
    plan.method = kRowRebuild;
    plan.lost = trim(unreadable);
    plan.read = all & ~plan.lost;
    return plan;
  }
  // More members out of the row than parity covers: what lands there could not be read back.
  if (static_cast<uint32_t>(pop32(all & ~rm.writable)) > p) return plan;
  const uint32_t parity_out = parity & rm.writable;
  if (k1 - k0 == w) {
    plan.method = kRowFull;
    return plan;
  }
  if (parity_out == 0) {
    plan.method = kRowDataOnly;
    return plan;
  }
  const bool rcw = (others & ~rm.readable) == 0;
  const bool rmw = parity_valid && (covered & ~rm.readable) == 0 && (parity_out & ~rm.readable) == 0;
  const int rcw_reads = pop32(others);
  const int rmw_reads = pop32(covered) + pop32(parity_out);
  if (rcw && (!rmw || rcw_reads <= rmw_reads)) {
    plan.method = kRowRcw;
    plan.read = others;
  } else if (rmw) {
    plan.method = kRowRmw;
    plan.read = covered | parity_out;
  } else if (rebuildable()) {
    plan.method = kRowRebuildWrite;
    plan.lost = trim(unreadable);
    plan.read = all & ~plan.lost;
  }
  return plan;
}

// A parity job: a record of pjob_pool (dg_pools.h), owned by the warp of its command's queue.
inline constexpr uint32_t kPjobFree = 0;
inline constexpr uint32_t kPjobInUse = 1;
// Pjob::phase
inline constexpr uint8_t kPhasePlan = 0;   // the window's rows are planned and locked next
inline constexpr uint8_t kPhaseRead = 1;   // its reads go out / are out
inline constexpr uint8_t kPhaseWrite = 2;  // its writes go out / are out
inline constexpr uint8_t kPhaseDone = 3;   // the window is done
inline constexpr uint32_t kPjobWindowRows = 64;
inline constexpr uint32_t kPrpListPagesMax = 4096;  // 65536 slots of 256 bytes

struct Pjob {
  uint32_t state;        // kPjobFree, kPjobInUse (taken by compare-and-swap)
  uint32_t cmd;          // its group command's index in raid_cmd_pool
  uint8_t phase;         // kPhase*
  uint8_t issued;        // 1 while the phase's member commands are out
  uint8_t locked;        // 1 while the window's rows are held
  uint8_t in_pools;      // 1 when every page of the command lies in the pools
  uint32_t window_rows;  // rows of the current window
  uint64_t window_first; // its first row
  uint64_t row_end;      // one past the command's last row
  RowPlan plan[kPjobWindowRows];
  uint16_t page_base[kPjobWindowRows];  // each row's first scratch page in the job's pages
};
static_assert(sizeof(Pjob) <= kPjobRecordBytes);

KAVRI_HD inline Pjob* pjob_record(void* pool, uint32_t i) {
  return reinterpret_cast<Pjob*>(static_cast<uint8_t*>(pool) + kPjobHeadBytes + size_t{i} * kPjobRecordBytes);
}

// Pages at the start of the kernels' GPU pool (of `data_pages` data pages) that hold the
// PRP lists of member commands, in 256-byte slots; the jobs' scratch pages follow.
KAVRI_HD constexpr uint32_t prp_list_pages(uint32_t data_pages) {
  const uint32_t quarter = data_pages / 4 == 0 ? data_pages : data_pages / 4;
  return quarter < kPrpListPagesMax ? quarter : kPrpListPagesMax;
}

// Whether a row served by `method` reads or rebuilds data blocks into scratch.
KAVRI_HD constexpr bool row_reads_data(uint8_t method) {
  return method == kRowRebuild || method == kRowRmw || method == kRowRcw || method == kRowRebuildWrite;
}
// Whether it has parity pages: read or rebuilt from (a rebuild read), or made (a write).
KAVRI_HD constexpr bool row_has_parity(uint8_t method) {
  return method != kRowFail && method != kRowDirect && method != kRowDataOnly;
}
KAVRI_HD constexpr bool row_writes(uint8_t method) { return method >= kRowFull; }
// The first of a row's pages for new data copies.
KAVRI_HD constexpr uint32_t row_copy_page(uint8_t method, uint32_t w, uint32_t p) {
  return (row_has_parity(method) ? p : 0) + (row_reads_data(method) ? w : 0);
}
// Scratch pages a row takes; `copies`: the new data does not start on a page boundary.
KAVRI_HD constexpr uint32_t row_scratch_pages(uint8_t method, uint32_t w, uint32_t p, bool copies) {
  return row_copy_page(method, w, p) + (copies && row_writes(method) ? w : 0);
}
// The most a row of a group of w data and p parity members can take.
KAVRI_HD constexpr uint32_t row_scratch_pages_max(uint32_t w, uint32_t p) { return p + 2 * w; }

}  // namespace kavri::gpu
