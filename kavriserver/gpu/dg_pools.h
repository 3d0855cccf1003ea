#pragma once

// The drive-group kernels' two pools, as device memory holds them and the diagnostic report
// decodes them (layout only; little-endian; the same on the host and the device).
//
// raid_cmd_pool (kRaidCmdPoolBytes): every command the kernels fetched from a drive-group
// queue and have not completed yet, one RaidCmd record each. raid_pool_used counts the
// records in use. A full pool stops fetching until a command completes.
//
//   0x0000   RaidCmdPoolHead
//   0x1000   allocation bitmap, one bit per record (bit i of word i / 32)
//   0x4000   kRaidCmdRecords records of 128 bytes
//
// pjob_pool (kPjobPoolBytes): parity jobs (a command's read-modify-write, reconstruct-write or
// reconstruction; the record is parity_io.h's Pjob, state 0 when free).
//
//   0               PjobPoolHead (24 bytes)
//   24              kPjobRecords job records of 4096 bytes
//   24 + 2 MiB      kPjobRecords areas of kPjobScratchPages pages each, unused: member
//                   commands cannot reach device memory here, so a job's kPjobScratchPages
//                   scratch pages are in the kernels' GPU pool (parity_io.h)
//
// f81 writes both heads and clears the bitmaps; a head without its magic means f81 has not
// run. Records are owned by the warp that serves the record's queue; the diagnostic report
// reads them only after the kernels asserted or returned.

#include <cstddef>
#include <cstdint>

#include "kavriserver/gpu/gpu_compat.h"
#include "kavriserver/gpu/gpu_modules.h"

namespace kavri::gpu {

inline constexpr uint32_t kRaidCmdPoolMagic = 0x50434D52;  // "RMCP" read as bytes
inline constexpr uint32_t kPjobPoolMagic = 0x424F4A50;     // "PJOB"
inline constexpr uint32_t kDgPoolsLayoutVersion = 1;

inline constexpr size_t kRaidCmdHeadBytes = 0x4000;
inline constexpr size_t kRaidCmdBitmapOffset = 0x1000;
inline constexpr size_t kRaidCmdRecordBytes = 128;
inline constexpr uint32_t kRaidCmdRecords = 32768;

inline constexpr size_t kPjobHeadBytes = 24;
inline constexpr size_t kPjobRecordBytes = 4096;
inline constexpr uint32_t kPjobRecords = 512;
inline constexpr uint32_t kPjobScratchPages = 64;
inline constexpr size_t kPjobScratchOffset = kPjobHeadBytes + size_t{kPjobRecords} * kPjobRecordBytes;

static_assert(kRaidCmdHeadBytes + size_t{kRaidCmdRecords} * kRaidCmdRecordBytes == kRaidCmdPoolBytes);
static_assert(kRaidCmdBitmapOffset + kRaidCmdRecords / 8 <= kRaidCmdHeadBytes);
static_assert(kPjobScratchOffset + size_t{kPjobRecords} * kPjobScratchPages * 4096 == kPjobPoolBytes);

struct RaidCmdPoolHead {
  uint32_t magic;         // kRaidCmdPoolMagic
  uint32_t version;       // kDgPoolsLayoutVersion
  uint32_t record_bytes;  // kRaidCmdRecordBytes
  uint32_t records;       // kRaidCmdRecords
  uint64_t fetched;       // commands fetched since f81
  uint64_t completed;     // completion entries posted since f81
};
static_assert(sizeof(RaidCmdPoolHead) == 32);

// RaidCmd::state
inline constexpr uint8_t kCmdFree = 0;
inline constexpr uint8_t kCmdFetched = 1;   // taken from its SQ, checks passed or pending
inline constexpr uint8_t kCmdMembers = 2;   // member commands outstanding
inline constexpr uint8_t kCmdDone = 3;      // status known, completion entry not posted yet
inline constexpr uint8_t kCmdRestart = 4;   // its member commands wait for room to go out again

struct RaidCmd {
  uint8_t state;         // kCmd*
  uint8_t dg;            // drive group 0-3
  uint16_t qid;          // its drive-group queue, 1-128
  uint16_t cid;
  uint16_t sq_slot;      // its submission-queue entry
  uint8_t opcode;
  uint8_t retries;       // member retries spent
  uint16_t status;       // completion status half-word, without the phase bit
  uint32_t blocks;       // 4 KiB blocks (count - 1 + 1)
  uint64_t slba;         // first drive-group block
  uint64_t prp1;
  uint64_t prp2;
  uint32_t members_pending;
  uint32_t pjob;         // parity job index + 1; 0: none
  uint64_t started;      // device clock at fetch
  uint64_t run;          // requested_version of the run that fetched it
  uint64_t submitted;    // device clock when its member commands last went out
  uint32_t next_restart;  // the next command of its warp waiting in kCmdRestart, index + 1; 0: none
  uint8_t restart;       // 1: its member commands go out again once none is pending; still 1
                         // while they are issued again (some may have landed: a parity
                         // write then takes reconstruct-write, never read-modify-write)
  uint8_t rows_locked;   // 1: a write holding its rows from a background job's steps
  uint8_t reserved[50];
};
static_assert(sizeof(RaidCmd) == kRaidCmdRecordBytes);
static_assert(offsetof(RaidCmd, qid) == 2 && offsetof(RaidCmd, cid) == 4 && offsetof(RaidCmd, sq_slot) == 6 &&
              offsetof(RaidCmd, opcode) == 8 && offsetof(RaidCmd, status) == 10 && offsetof(RaidCmd, blocks) == 12 &&
              offsetof(RaidCmd, slba) == 16 && offsetof(RaidCmd, prp1) == 24 && offsetof(RaidCmd, prp2) == 32 &&
              offsetof(RaidCmd, members_pending) == 40 && offsetof(RaidCmd, pjob) == 44 &&
              offsetof(RaidCmd, started) == 48 && offsetof(RaidCmd, run) == 56 && offsetof(RaidCmd, submitted) == 64 &&
              offsetof(RaidCmd, next_restart) == 72 && offsetof(RaidCmd, restart) == 76 &&
              offsetof(RaidCmd, rows_locked) == 77 && offsetof(RaidCmd, reserved) == 78);

struct PjobPoolHead {
  uint32_t magic;         // kPjobPoolMagic
  uint32_t version;       // kDgPoolsLayoutVersion
  uint32_t record_bytes;  // kPjobRecordBytes
  uint32_t records;       // kPjobRecords
  uint32_t used;
  uint32_t scratch_pages;  // kPjobScratchPages per job
};
static_assert(sizeof(PjobPoolHead) == kPjobHeadBytes);

KAVRI_HD inline RaidCmdPoolHead* raid_cmd_head(void* pool) { return static_cast<RaidCmdPoolHead*>(pool); }
KAVRI_HD inline uint32_t* raid_cmd_bitmap(void* pool) {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pool) + kRaidCmdBitmapOffset);
}
KAVRI_HD inline RaidCmd* raid_cmd_record(void* pool, uint32_t i) {
  return reinterpret_cast<RaidCmd*>(static_cast<uint8_t*>(pool) + kRaidCmdHeadBytes + size_t{i} * kRaidCmdRecordBytes);
}

}  // namespace kavri::gpu
