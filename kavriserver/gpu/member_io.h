#pragma once

// Member I/O of the drive-group kernels: how a drive-group command becomes NVMe commands on
// its members' I/O queues. Device and host functions; gpu_queue.cu drives them.
//
// Member queues. Member queue y of physical-drive instance i is record i * 65 + y - 1 of
// nvme_qps. Group queue qid sends to member queue (qid - 1) mod q + 1 of each member, and
// that member queue has one producer, the warp that serves the group queues sharing it. A
// record the host has not written (still its 0xFF fill, or a wrong queue id) keeps the
// member out for the run. The kernels keep their positions in the device copy of the
// record, as for the group queues: byte 0x62 reads 0xFF when the host rewrote it (the queue
// starts over), sq_index2 is the SQ tail, cq_index2 the CQ head, cq_phase the phase
// expected next, the u32 at 0x64 the member commands in flight, the u64 at 0x68 the device
// clock of the queue's last progress. Depth min(2^qlen, 512);
// at most depth - 1 commands are in flight, so neither the SQ nor the CQ can overflow.
//
// Member commands. Blocks of the group command that land on one member at consecutive
// member blocks go in one member command while the data stays expressible by PRPs (page
// aligned data, or group blocks that follow each other) and the command stays within
// kMemberMaxPages pages. Member LBA = member block << (12 - LBA shift). A command of more
// than two pages carries a PRP list of its own: a 256-byte slot of the first node's GPU
// pool (the kernels' own pool; lumport allocates from the kernel pool), freed when the
// command completes. A member command's CID indexes the kernels' map of that member queue
// (member_cid_map) to the group command it belongs to.
//
// Group flushes. A flush goes to every member that takes writes; it succeeds only when the
// members whose flush succeeded still hold a copy of every block of the group. A member
// whose flush fails is retried or taken out as for any member command; with too few
// members left the flush fails (kStatusNoCopy).

#include <cstddef>
#include <cstdint>

#include "kavriserver/gpu/dg_queue.h"
#include "kavriserver/gpu/gpu_compat.h"
#include "kavriserver/gpu/raid_layout.h"

namespace kavri::gpu {

inline constexpr uint32_t kMemberQueueMax = 512;
inline constexpr uint32_t kMemberMaxPages = 32;
inline constexpr uint32_t kPrpSlotBytes = 256;
inline constexpr uint32_t kPrpSlotsPerPage = kPageBytes / kPrpSlotBytes;
inline constexpr uint32_t kPrpSlotsMax = 65536;
inline constexpr int kPdMemberRecords = 2080;

inline constexpr uint8_t kPdStateOnline = 1;
inline constexpr uint8_t kPdStateFailed = 3;
inline constexpr uint8_t kPdStateRebuild = 5;
inline constexpr uint8_t kPdStateMissing = 6;
inline constexpr uint8_t kPdTypeNvmePci = 1;
inline constexpr uint8_t kPdTypeNvmeFabric = 2;
inline constexpr uint8_t kPdTypeScsi = 3;
inline constexpr uint8_t kPdTypeGenericBlock = 5;

// Members with a device: NVMe drives on the bus, and the drives the RAID driver reaches as
// block objects (SCSI disks, NVMe namespaces of controllers not on the bus, block devices).
// A block object's queue pairs look like an NVMe instance's (512 entries, doorbells in the
// instance page at stride 4, 512-byte sectors: the host's record says so) and take Read,
// Write and Flush only, which are all the kernels send; a block object whose disk is gone
// completes with Namespace Not Ready and DNR, which reports the member missing.
KAVRI_HD constexpr bool is_device_member_type(uint8_t type) {
  return type == kPdTypeNvmePci || type == kPdTypeNvmeFabric || type == kPdTypeScsi || type == kPdTypeGenericBlock;
}

// Member faults.
//   - A member command that completes with an error without Do Not Retry sends the group
//     command's member commands out again once none of them is pending, at most
//     kMemberRetries times per group command; the error after that fails the member.
//   - An error with Do Not Retry fails the member at once; Namespace Not Ready with Do Not
//     Retry (a block object whose disk is gone) reports it missing.
//   - A member queue with commands out that completes none of them for kMemberTimeoutNs
//     on the device clock (a hung device: a device that keeps completing commands is
//     slow, not hung, however deep its queue), a member command older than
//     kMemberCommandLimitNs (one the device starves while it serves others), or a
//     controller that answers its doorbell register with all ones (gone), reports the
//     member missing. The kernels then send it nothing more; its commands in flight are
//     given up: each stays charged to what it may still move data to or from (its group
//     command, with that command's data pages, its PRP list slot, its CID, and a parity
//     command's job with its scratch pages and rows) until the device completes it late,
//     the controller reads all ones, the host rewrites the queue's record (it reset the
//     queue), or the host sets the member's bit in pd_fenced (its controller is disabled
//     or has left the bus). The end of a run resolves nothing: it waits for these. Only
//     then does its group command go on without the member; the device never moves data
//     for a command the kernels gave back. The progress of a member queue is checked
//     every kMemberAgeCheckNs.
//   - A member whose pd_fenced bit is set is out at once (reported missing), whatever
//     the slot or the host's pd_state still says: its controller completes nothing more.
//     Behind doorbell forwarding a controller that left never reads all ones, so the
//     host fences every member it takes away while commands may be out on it.
//   - A member whose pd_state the host set to failed or missing (a hot removal, before its
//     kick) is out at once, while the slot still shows it active.
//   - A failed (3) or missing (6) member is reported in pd_state and kept out for the rest
//     of the run; the host rewrites pd_state on every update and may overwrite a report it
//     has not read, so the kernels publish it again while the slot still shows the member
//     online or rebuilding.
//   - A group command whose member commands failed goes out again with the members left:
//     mirrors from another copy; with no copy left (RAID0 included) it completes with
//     kStatusNoCopy (Do Not Retry). It never completes as a success its copies lack.
//   - A Data Transfer Error of a member command counts in dma_errors of its instance.
inline constexpr uint8_t kMemberRetries = 3;
// Half the 10 s a disk request gets above us before its port resets the adapter, so a
// command failed over from a hung member (the host's worker takes the member out within a
// second or two of the report) still completes in time.
inline constexpr uint64_t kMemberTimeoutNs = 5'000'000'000ull;
inline constexpr uint64_t kMemberCommandLimitNs = 6 * kMemberTimeoutNs;
inline constexpr uint64_t kMemberAgeCheckNs = kMemberTimeoutNs / 16;
// The bit of a member_cid_map entry whose command was given up (the entry keeps its group
// command and PRP list slot until the command is resolved).
inline constexpr uint64_t kCidGivenUp = 1ull << 63;

KAVRI_HD constexpr bool member_status_transfer_error(uint16_t status) {
  return ((status >> 9) & 7) == 0 && ((status >> 1) & 0xFF) == 0x04;
}
// Namespace Not Ready with Do Not Retry: the device behind the member is gone.
KAVRI_HD constexpr bool member_status_gone(uint16_t status) {
  return ((status >> 9) & 7) == 0 && ((status >> 1) & 0xFF) == 0x82 && (status & 0x8000) != 0;
}

// Status of a group command none of whose copies can be reached: Internal Error, DNR.
inline constexpr uint16_t kStatusNoCopy = nvme_status(0, 0x06, true);

// Whether members `in` (bit m for member m) of a group of n hold a copy of every block.
KAVRI_HD constexpr bool members_hold_group(uint16_t mode, uint32_t n, uint32_t in) {
  uint32_t out = 0;
  for (uint32_t m = 0; m < n; ++m) {
    if ((in >> m & 1u) != 0) continue;
    if (mode == kModeRaid0) return false;
    if (mode == kModeRaid10 && (in >> raid10_partner(n, m) & 1u) == 0) return false;
    ++out;
  }
  if (mode == kModeRaid1) return out < n;
  if (mode == kModeRaid10) return true;
  return out <= parity_members(mode);
}

// Depth of a member queue by the member's queue-length code; 0 for none usable.
KAVRI_HD constexpr uint32_t member_queue_depth(uint8_t qlen_lbashift) {
  const uint32_t code = qlen_lbashift & 0x0Fu;
  const uint32_t depth = code >= 9 ? kMemberQueueMax : 1u << code;
  return depth < 2 ? 0 : depth;
}
KAVRI_HD constexpr uint32_t member_lba_shift(uint8_t qlen_lbashift) { return qlen_lbashift >> 4; }

// The kernels' positions in a member queue's record.
KAVRI_HD inline uint32_t& mq_sq_tail(NvmeQueuePair& r) { return r.sq_index2; }
KAVRI_HD inline uint32_t& mq_cq_head(NvmeQueuePair& r) { return r.cq_index2; }
KAVRI_HD inline uint32_t& mq_inflight(NvmeQueuePair& r) { return *reinterpret_cast<uint32_t*>(&r.reserved_64[0]); }
// Device clock of the queue's last progress: a completion taken, or the first command put
// in an empty queue.
KAVRI_HD inline uint64_t& mq_progress(NvmeQueuePair& r) { return *reinterpret_cast<uint64_t*>(&r.reserved_64[4]); }
static_assert(offsetof(NvmeQueuePair, reserved_64) + 4 == 0x68);

// One run of group blocks bound for one member: group-command block indices first,
// first + stride, ... (len of them), at member blocks mblock .. mblock + len - 1.
struct MemberRun {
  uint32_t member;
  uint64_t mblock;
  uint32_t first;
  uint32_t stride;
  uint32_t len;
};

// Pages a run's data covers: one per block, one more when the data starts inside a page.
KAVRI_HD constexpr uint32_t run_pages(uint32_t len, uint64_t offset) { return offset == 0 ? len : len + 1; }

// Where each block of a command goes on member `member`, copy `copy` (0 the first copy,
// 1 RAID10's second): true with the member block when that placement lands there.
KAVRI_HD inline bool placement_on(uint16_t mode, uint32_t n, uint64_t block_num, uint64_t b, uint32_t member,
                                  uint32_t copy, uint64_t* mblock) {
  if (mode == kModeRaid1) {
    if (copy != 0) return false;
    *mblock = b;
    return true;
  }
  if (copy == 0) {
    const MemberBlock p = place_block(mode, n, b);
    if (p.member != member) return false;
    *mblock = p.block;
    return true;
  }
  if (mode != kModeRaid10) return false;
  const MemberBlock c = raid10_copy(n, block_num, b);
  if (c.member != member) return false;
  *mblock = c.block;
  return true;
}

// Calls emit(run) for every member command of blocks [slba, slba + blocks) on member
// `member`, copy `copy`, whose blocks `wanted(i)` selects; `offset` is the data's offset
// in its first page. Stops at the first false from emit.
template <class Wanted, class Emit>
KAVRI_HD bool member_runs(uint16_t mode, uint32_t n, uint64_t block_num, uint64_t slba, uint32_t blocks,
                          uint64_t offset, uint32_t member, uint32_t copy, Wanted wanted, Emit emit) {
  MemberRun run{member, 0, 0, 1, 0};
  uint32_t last = 0;
  for (uint32_t i = 0; i < blocks; ++i) {
    uint64_t mb = 0;
    if (!placement_on(mode, n, block_num, slba + i, member, copy, &mb) || !wanted(i)) continue;
    const bool joins = run.len != 0 && mb == run.mblock + run.len && (offset == 0 || i == last + 1) &&
                       (run.len == 1 || i - last == run.stride) && run_pages(run.len + 1, offset) <= kMemberMaxPages;
    if (joins) {
      if (run.len == 1) run.stride = i - last;
      ++run.len;
    } else {
      if (run.len != 0 && !emit(run)) return false;
      run = MemberRun{member, mb, i, 1, 1};
    }
    last = i;
  }
  return run.len == 0 || emit(run);
}

// An NVMe I/O submission entry.
KAVRI_HD inline void write_member_sqe(uint8_t* e, uint8_t opcode, uint16_t cid, uint32_t nsid, uint64_t prp1,
                                      uint64_t prp2, uint64_t slba, uint32_t lbas) {
  uint32_t* dw = reinterpret_cast<uint32_t*>(e);
  for (int i = 0; i < 16; ++i) dw[i] = 0;
  dw[0] = static_cast<uint32_t>(opcode) | static_cast<uint32_t>(cid) << 16;
  dw[1] = nsid;
  dw[6] = static_cast<uint32_t>(prp1);
  dw[7] = static_cast<uint32_t>(prp1 >> 32);
  dw[8] = static_cast<uint32_t>(prp2);
  dw[9] = static_cast<uint32_t>(prp2 >> 32);
  dw[10] = static_cast<uint32_t>(slba);
  dw[11] = static_cast<uint32_t>(slba >> 32);
  dw[12] = lbas == 0 ? 0 : lbas - 1;
}

}  // namespace kavri::gpu
