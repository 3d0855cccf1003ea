#pragma once

// The drive-group kernels' background jobs: what a run rebuilds, initialises or resyncs, and
// where; how far it has got. Device and host functions; the engine that runs a job is
// bg_job.inc, included by gpu_queue.cu.
//
// One job at a time, chosen once per run when the run's slots are checked (f80): a rebuild
// before an initialisation or resync, the lowest group first. The slot's state chooses: a
// group in recovery rebuilds its rebuilding members, one initialising initialises, one
// resyncing resyncs; with none of these, a group whose slot carries a cc_policy is checked
// (cc_job.inc). A run completes at most one job: the host ends it (the group's sync or
// the members' rebuild) and starts the next run, which chooses the next job.
//
// Positions. A job walks units: member blocks of 4 KiB, unit u covering member sectors
// [8u, 8u + 8); in a RAID5/6 group unit u is row u. The total, in member sectors, is the group's sync end (initialisation and
// resync) or the sectors each member supplies (rebuild); a job walks units [0, ceil(total /
// 8)). A RAID5/6 rebuild in a group that owes an initialisation or resync (its slot carries
// the sync position) ends at that position: above it parity is not made yet, and the members
// it rebuilds came back with current blocks there; the sync goes on from there once they are
// online. It starts at the slot's sync position, or for a rebuild at the lowest rebuild
// position of its members, rounded down to a unit; a resync or an initialisation by copy or
// parity starts no higher than any rebuilding member's position (it writes them too). Slot input is checked, never trusted: a
// start at the total completes at once (after a flush of the members the job writes); one
// past it (all ones included) starts at 0, since a full pass loses nothing.
//
// Progress on the IPC page. The host reads progress_dg, progress_done and progress_total as
// separate loads and completes the job when done equals total, so a job publishes dg -1,
// then done, then the total, then dg: a host that sees the group sees that job's total. done
// is a low-water mark (every unit below it complete, in sectors), moved only after a flush
// of the members written, so the position the host keeps (the sync position, a member's
// rebuild position, which also says what that member serves) never passes a block that is
// not durable on every member that takes it. done = total once the last unit is complete
// and flushed; it stays so to the run's end.

#include <cstdint>

#include "kavriserver/gpu/gpu_compat.h"
#include "kavriserver/gpu/raid_layout.h"

namespace kavri::gpu {

// kvapi::DriveGroupState values the jobs look at.
inline constexpr uint16_t kDgsRecovery = 5;
inline constexpr uint16_t kDgsInit = 7;
inline constexpr uint16_t kDgsResync = 8;

// BgJob::kind
inline constexpr uint8_t kJobNone = 0;
inline constexpr uint8_t kJobRebuild = 1;
inline constexpr uint8_t kJobInit = 2;
inline constexpr uint8_t kJobResync = 3;
inline constexpr uint8_t kJobCheck = 4;  // a consistency check (cc_job.inc)

// Sectors each member must supply for a group of `block_num` blocks; 0 for an invalid
// layout.
KAVRI_HD constexpr uint64_t pd_required_sects(uint16_t mode, uint32_t n, uint64_t block_num) {
  if (!layout_valid(mode, n)) return 0;
  if (mode == kModeRaid10) return block_num * 2 / n * kSectorsPerBlock;
  return block_num / data_members(mode, n) * kSectorsPerBlock;
}

// Where an initialisation or resync ends, in member sectors: a RAID10 sync without zeroing
// walks the first copies only (the lower half of every member).
KAVRI_HD constexpr uint64_t sync_end_pos(uint16_t mode, uint32_t n, uint64_t block_num, bool zero_init) {
  const uint64_t required = pd_required_sects(mode, n, block_num);
  return mode == kModeRaid10 && !zero_init ? required >> 1 : required;
}

KAVRI_HD constexpr uint64_t units_of(uint64_t sectors) {
  return sectors / kSectorsPerBlock + (sectors % kSectorsPerBlock != 0 ? 1 : 0);
}

// Where a job of `total` sectors starts for a position from the slot: the unit, and whether
// the job is complete already (the position is the total).
struct JobStart {
  uint64_t unit;
  bool at_end;
};

KAVRI_HD constexpr JobStart job_start(uint64_t pos, uint64_t total) {
  if (pos > total) return JobStart{0, false};
  if (pos == total) return JobStart{units_of(total), true};
  return JobStart{pos / kSectorsPerBlock, false};
}

// progress_done for a low-water mark in units: sectors, never past the total.
KAVRI_HD constexpr uint64_t done_sectors(uint64_t unit, uint64_t total) {
  const uint64_t s = unit * kSectorsPerBlock;
  return s < total ? s : total;
}

// Background member commands in flight at most, by the slot's rebuild speed (1 low, 4
// normal, 16 high; other values are taken as the nearest of these bounds' range).
inline constexpr uint32_t kBgCmdsPerSpeed = 2;
KAVRI_HD constexpr uint32_t bg_cmd_bound(uint8_t speed) {
  const uint32_t s = speed == 0 ? 1u : speed > 16 ? 16u : speed;
  return s * kBgCmdsPerSpeed;
}

// The job's state, a device variable of the kernels (bg_job.inc runs it; tests read it
// between runs).
inline constexpr uint32_t kBgSteps = 16;       // steps at a time at most
inline constexpr uint32_t kBgStepPages = 32;   // units a step takes at most: an item's member
                                               // command of up to 32 pages (128 KiB)

// BgStep::phase
inline constexpr uint8_t kStepIdle = 0;
inline constexpr uint8_t kStepRead = 1;
inline constexpr uint8_t kStepWrite = 2;
inline constexpr uint8_t kStepFlush = 3;
inline constexpr uint8_t kStepCompute = 4;  // reads are in: the owner warp works on the scratch pages

struct BgStep {
  uint8_t phase;   // kStep*
  uint8_t locked;  // 1: holds the rows of its units
  uint16_t reserved;
  uint32_t cmd;    // its RaidCmd record, index + 1
  uint32_t count;  // units
  uint32_t reserved2;
  uint64_t writes; // write items the compute phase chose (sent again after a failed round)
  uint64_t todo;   // items of the phase not sent yet (a RAID10 check reads 2n)
  uint64_t first;  // first unit (a flush: the low-water mark it makes durable)
};

// BgJob::state
inline constexpr uint8_t kBgNone = 0;
inline constexpr uint8_t kBgRunning = 1;
inline constexpr uint8_t kBgDone = 2;     // done = total published
inline constexpr uint8_t kBgStopped = 3;  // cannot go on in this run (a source lost, no scratch)

struct BgJob {
  uint8_t kind;      // kJob*
  uint8_t state;     // kBg*
  uint8_t zero;      // an initialisation that writes zeroes
  uint8_t prepared;  // the owner warp worked out sources, targets and scratch
  int32_t dg;
  uint16_t mode;
  uint16_t speed;
  uint32_t members;
  uint64_t block_num;
  uint64_t total;    // sectors
  uint64_t end;      // units
  uint64_t limit;    // units holding placed blocks: the rest need no work
  uint64_t next;     // the next unit a step takes
  uint64_t flushed;  // the low-water mark published
  uint32_t bound;    // background member commands in flight at most
  uint32_t reads;    // read items (bit: member or column; RAID5/6: member)
  uint32_t writes;   // write items (RAID5/6 rebuild: members; resync, initialisation: every member
                     // may take a row's parity)
  uint32_t lost;     // RAID5/6 rebuild: members whose blocks are rebuilt from the others
  uint32_t second;   // RAID10 columns whose fixed source is the second copy
  uint32_t source;   // RAID1's fixed source member
  uint32_t written;  // members the job writes (flushed before done moves)
  uint32_t per_step; // units a step takes
  uint32_t steps;    // steps at a time
  uint32_t scratch;  // its first parity-job record (scratch pages), index + 1; 0: none
  uint32_t scratch_records;  // consecutive records from there, their pages one run
  uint32_t most_inflight;  // the most member commands it had in flight
  BgStep step[kBgSteps];
  BgStep flush;
};

}  // namespace kavri::gpu
