#pragma once

// The IPC page: the one 4096-byte block through which kavri_server's threads and the
// persistent GPU kernels talk. It is the first buffer of the RAID driver's preallocated
// memory; the host reaches it through its user address, the kernels through the GPU
// address its host registration gives. Layout only: little-endian, every byte accounted
// for, the same on the host and the device.
//
// Nothing here is guarded by a lock shared with the GPU: both sides touch every field as a
// single aligned load or store of its width through an atomic reference (device_atomic.h),
// never as plain memory.
//
// Who writes what:
//   dg_slots            the GPU thread, copying the staged slots before a run; the kernels read
//   dg_slots_staged     the drive-group slot update; the GPU thread reads
//   requested_version   each kick adds one
//   applied_version     the GPU thread, after copying the staged slots; the kernels return as
//                       soon as the two versions differ
//   pd_state            drive state updates; the kernels (failed, missing)
//   rebuild_pos         drive rebuild bookkeeping (all ones: none); the kernels read
//   rebuilding_pd, rebuild_pd_count, progress_done, progress_total   the kernels
//   progress_dg         the kernels; the host sets -1 at start-up and after every run
//   cc_events_ready     the kernels set it once event records wait in the event list; the
//                       consistency-check manager sets it back to 0 after taking them
//   *_stamps            the host arms them with the time in seconds; a live warp writes 0
//   *_flags             the host zeroes them before a run; their meaning is the kernels'
//   primary_block_count the host, before a run
//   dma_errors          the host zeroes them before a run; the kernels count per instance
//   assert_code         the kernels, once; the host zeroes it at start-up
//   assert_reported     the diagnostic report; the host zeroes it at start-up
//   pd_fenced           the host: bit i once instance i's controller is disabled, so it moves
//                       no data for the member commands the kernels gave up on it; zeroed
//                       before a run; the kernels read

#include <cstddef>
#include <cstdint>

namespace kavri {

inline constexpr int kIpcDgSlots = 4;         // drive groups 0-3
inline constexpr int kIpcMembers = 32;        // members of one slot
inline constexpr int kIpcPdInstances = 32;    // physical-drive instances 0-31
inline constexpr int kIpcPrimaryBlocks = 20;  // the primary grid's largest block count
inline constexpr int kIpcPrimaryWarps = 6;    // warps of a primary block (192 threads)
inline constexpr int kIpcSecondaryBlocks = 4;
inline constexpr int kIpcSecondaryWarps = 32;  // warps of a secondary block (1024 threads)
inline constexpr size_t kIpcPageSize = 4096;

// Bits of IPCMember::type_flags above the drive type.
inline constexpr uint8_t kIpcMemberForceDoorbellForward = 0x40;
inline constexpr uint8_t kIpcMemberFlagSet = 0x80;

struct IPCMember {
  uint8_t instance;       // physical-drive instance 0-31
  uint8_t state;          // kvapi::PhysicalDriveState
  uint8_t type_flags;     // kvapi::PhysicalDriveType in the low bits, plus the bits above
  uint8_t qlen_lbashift;  // queue-length code in bits 0-3, LBA shift in bits 4-7
  uint32_t nsid;          // NVMe namespace id
};

struct IPCDGSlot {
  uint16_t mode;          // kvapi::DriveGroupMode
  uint16_t state;         // kvapi::DriveGroupState
  uint8_t member_count;   // valid members; 0: the slot is inactive
  uint8_t cc_policy;      // 0, or the kvapi::CCPolicy of the running consistency check
  uint8_t zero_init;      // 1 with DGF_ZERO_INIT
  uint8_t rebuild_speed;  // kvapi::RebuildSpeed
  uint64_t block_num;     // size in 4 KiB blocks
  uint64_t sync_pos;      // position of the running initialisation, resync or check
  IPCMember members[kIpcMembers];  // in member order
};

struct IPCPage {
  IPCDGSlot dg_slots[kIpcDgSlots];
  IPCDGSlot dg_slots_staged[kIpcDgSlots];
  uint64_t requested_version;
  uint64_t applied_version;
  uint32_t pd_state[kIpcPdInstances];
  uint64_t rebuild_pos[kIpcPdInstances];
  uint8_t rebuilding_pd[kIpcPdInstances];
  uint64_t progress_done;
  uint64_t progress_total;
  int16_t progress_dg;  // -1: none
  uint16_t cc_events_ready;
  int32_t rebuild_pd_count;
  uint32_t primary_stamps[kIpcPrimaryBlocks][kIpcPrimaryWarps];
  uint32_t secondary_stamps[kIpcSecondaryBlocks][kIpcSecondaryWarps];
  uint8_t primary_flags[kIpcPrimaryBlocks];
  uint8_t secondary_flags[kIpcSecondaryBlocks * kIpcSecondaryWarps];
  uint32_t primary_block_count;
  uint32_t dma_errors[kIpcPdInstances];
  uint32_t assert_code;
  uint8_t assert_reported;
  uint8_t reserved0[3];
  uint32_t pd_fenced;
  uint8_t reserved[116];
};

static_assert(sizeof(IPCMember) == 8);
static_assert(offsetof(IPCMember, instance) == 0 && offsetof(IPCMember, state) == 1 &&
              offsetof(IPCMember, type_flags) == 2 && offsetof(IPCMember, qlen_lbashift) == 3 &&
              offsetof(IPCMember, nsid) == 4);

static_assert(sizeof(IPCDGSlot) == 280);
static_assert(offsetof(IPCDGSlot, mode) == 0 && offsetof(IPCDGSlot, state) == 2 &&
              offsetof(IPCDGSlot, member_count) == 4 && offsetof(IPCDGSlot, cc_policy) == 5 &&
              offsetof(IPCDGSlot, zero_init) == 6 && offsetof(IPCDGSlot, rebuild_speed) == 7 &&
              offsetof(IPCDGSlot, block_num) == 8 && offsetof(IPCDGSlot, sync_pos) == 16 &&
              offsetof(IPCDGSlot, members) == 24);

static_assert(sizeof(IPCPage) == kIpcPageSize);
static_assert(offsetof(IPCPage, dg_slots) == 0x000 && offsetof(IPCPage, dg_slots_staged) == 0x460 &&
              offsetof(IPCPage, requested_version) == 0x8C0 && offsetof(IPCPage, applied_version) == 0x8C8 &&
              offsetof(IPCPage, pd_state) == 0x8D0 && offsetof(IPCPage, rebuild_pos) == 0x950 &&
              offsetof(IPCPage, rebuilding_pd) == 0xA50 && offsetof(IPCPage, progress_done) == 0xA70 &&
              offsetof(IPCPage, progress_total) == 0xA78 && offsetof(IPCPage, progress_dg) == 0xA80 &&
              offsetof(IPCPage, cc_events_ready) == 0xA82 && offsetof(IPCPage, rebuild_pd_count) == 0xA84 &&
              offsetof(IPCPage, primary_stamps) == 0xA88 && offsetof(IPCPage, secondary_stamps) == 0xC68 &&
              offsetof(IPCPage, primary_flags) == 0xE68 && offsetof(IPCPage, secondary_flags) == 0xE7C &&
              offsetof(IPCPage, primary_block_count) == 0xEFC && offsetof(IPCPage, dma_errors) == 0xF00 &&
              offsetof(IPCPage, assert_code) == 0xF80 && offsetof(IPCPage, assert_reported) == 0xF84 &&
              offsetof(IPCPage, pd_fenced) == 0xF88 && offsetof(IPCPage, reserved) == 0xF8C);

}  // namespace kavri
