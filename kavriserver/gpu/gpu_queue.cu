// The gpu_queue module: the kernels the host launches and the device variables it fills.
// Contract: gpu_modules.h. The persistent kernels keep their watchdog stamps alive and
// return when the host restarts them.
//
// The split between the grids: the primary grid (gpu_nvme_main) serves the drive-group
// queues, each queue by one warp (serve_queues says which), which takes its entries,
// checks them and completes them (dg_queue.h has the protocol). The secondary grid (gpu_k2) has no queue of its own yet.
//
// Drive groups served: those of the run's served slots whose layout is valid
// (raid_layout.h) and whose members are fake drives (no device; their part completes at
// once, reads as zeros) or drives with a device (NVMe, or the RAID driver's block objects:
// SCSI, fabric and block drives; member_io.h; RAID5/6 through parity jobs, parity_io.h and
// parity_cmd.inc). Groups with other members are not fetched from: their entries wait in
// their queues.

#include <cstdint>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/device_module.h"
#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/device_signals.h"
#include "kavriserver/gpu/dg_jobs.h"
#include "kavriserver/gpu/dg_pools.h"
#include "kavriserver/gpu/dg_queue.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/gpu/member_io.h"
#include "kavriserver/gpu/parity_io.h"
#include "kavriserver/gpu/raid_layout.h"
#include "kavriserver/gpu/raid_math.h"
#if !defined(__CUDACC__)
#include "kavriserver/gpu/raid_impl.h"
#endif
#include "kavriserver/gpu/row_lock.h"
#include "kavriserver/storage/nvme_queue_pair.h"

namespace kavri::gpu {

// --- device variables the host touches --------------------------------------------------
KAVRI_DEVICE_ARRAY(uint64_t, dma_pool, kDmaPoolBytes / 8);
KAVRI_DEVICE_ARRAY(uint64_t, addr_offs, kAddrOffsBytes / 8);
KAVRI_DEVICE_ARRAY(NvmeQueuePair, nvme_qps, kNvmeQpRecords);
KAVRI_DEVICE_ARRAY(uint64_t, kern_paddr_tbls, kPaddrTableEntries);
KAVRI_DEVICE_ARRAY(uint64_t, gpu_paddr_tbls, kPaddrTableEntries);
KAVRI_DEVICE_VAR(uint64_t, bar1_paddr_base);
KAVRI_DEVICE_VAR(uint64_t, bar1_gaddr_base);
KAVRI_DEVICE_VAR(uint64_t, bar1_page_nr);
KAVRI_DEVICE_VAR(uint64_t, bar1_paddr_tbl);
KAVRI_DEVICE_VAR(uint64_t, bar1_gaddr_pdprp);
KAVRI_DEVICE_VAR(uint64_t, bar1_gaddr_pdp2p);
KAVRI_DEVICE_ARRAY(uint64_t, bar1_counter_pages, 3);
KAVRI_DEVICE_VAR(uint64_t, globalPrintfBuffer);
KAVRI_DEVICE_VAR(uint64_t, printfBufferPtr);
KAVRI_DEVICE_VAR(uint32_t, printfBufferLength);
KAVRI_DEVICE_VAR(uint32_t, cc_event_nr);
KAVRI_DEVICE_ARRAY(uint64_t, cc_event_list, kCcEventCapacity);
KAVRI_DEVICE_VAR(uint32_t, raid_pool_used);
// The two large pools stay zero-filled (untouched pages) until the kernels use them.
KAVRI_DEVICE_ARRAY(uint64_t, raid_cmd_pool, kRaidCmdPoolBytes / 8);
KAVRI_DEVICE_ARRAY(uint64_t, pjob_pool, kPjobPoolBytes / 8);
// Member commands in flight, by member queue record and CID: (group command index + 1) in
// the low half, (PRP list slot + 1) in the high half; 0 for a free CID.
KAVRI_DEVICE_ARRAY(uint64_t, member_cid_map, size_t{kPdMemberRecords} * kMemberQueueMax);
// The GPU pool's PRP list slots: one bit per slot in use, and the slots in use or reserved.
KAVRI_DEVICE_ARRAY(uint32_t, prp_slot_bitmap, kPrpSlotsMax / 32);
KAVRI_DEVICE_VAR(uint32_t, prp_slots_reserved);
// The state the kernels reported for each physical-drive instance in this run: 0 none,
// 3 failed, 6 missing (member_io.h, member faults). f78 clears it.
KAVRI_DEVICE_ARRAY(uint32_t, member_out, kIpcPdInstances);
// The parity rows being written (row_lock.h).
KAVRI_DEVICE_VAR(RowLocks, row_locks);
// Physical-drive instances that refused Write Zeroes in this run (they get zero pages
// written instead). f78 clears it.
KAVRI_DEVICE_ARRAY(uint32_t, zeroes_refused, kIpcPdInstances);
// The run's background job (dg_jobs.h, bg_job.inc).
KAVRI_DEVICE_VAR(BgJob, bg_job);

// --- the kernels' own -------------------------------------------------------------------
KAVRI_DEVICE_VAR(GpuRunState, gpu_run_state);

static_assert(sizeof(NvmeQueuePair) == kNvmeQpRecordBytes);
static_assert(kRaidCmdPoolBytes % 8 == 0 && kPjobPoolBytes % 8 == 0 && kDmaPoolBytes % 8 == 0);

namespace {

KAVRI_HD inline PrintfRing printf_ring() { return PrintfRing{&globalPrintfBuffer, &printfBufferPtr, &printfBufferLength}; }

KAVRI_HD inline IPCPage* run_ipc() {
  return reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(shared_ref(gpu_run_state.ipc).load()));
}

KAVRI_HD inline bool first_warp(const WarpAt& at) { return at.block == 0 && at.warp == 0 && at.lane == 0; }

KAVRI_HD inline void* cmd_pool() { return static_cast<void*>(&raid_cmd_pool[0]); }

KAVRI_HD inline void parity_setup();
KAVRI_HD inline void cc_setup();
// The background job's choice at f80 and its reset at f78 (bg_job.inc).
KAVRI_HD inline void bg_job_choose(IPCPage* ipc, uint32_t served);
KAVRI_HD inline void bg_job_reset();

// f81: the pools start empty (their heads written, no record in use).
struct PoolSetupWarp {
  KAVRI_HD void init(const WarpAt&) {}
  KAVRI_HD bool step(const WarpAt& at) {
    if (first_warp(at)) {
      RaidCmdPoolHead* head = raid_cmd_head(cmd_pool());
      head->magic = kRaidCmdPoolMagic;
      head->version = kDgPoolsLayoutVersion;
      head->record_bytes = kRaidCmdRecordBytes;
      head->records = kRaidCmdRecords;
      head->fetched = 0;
      head->completed = 0;
      uint32_t* bitmap = raid_cmd_bitmap(cmd_pool());
      for (uint32_t i = 0; i < kRaidCmdRecords / 32; ++i) bitmap[i] = 0;
      PjobPoolHead* jobs = reinterpret_cast<PjobPoolHead*>(&pjob_pool[0]);
      jobs->magic = kPjobPoolMagic;
      jobs->version = kDgPoolsLayoutVersion;
      jobs->record_bytes = kPjobRecordBytes;
      jobs->records = kPjobRecords;
      jobs->used = 0;
      jobs->scratch_pages = kPjobScratchPages;
      shared_ref(raid_pool_used).store(0);
      uint64_t* cids = &member_cid_map[0];
      for (size_t i = 0; i < size_t{kPdMemberRecords} * kMemberQueueMax; ++i) cids[i] = 0;
      uint32_t* slots = &prp_slot_bitmap[0];
      for (uint32_t i = 0; i < kPrpSlotsMax / 32; ++i) slots[i] = 0;
      shared_ref(prp_slots_reserved).store(0);
      for (uint32_t i = 0; i < kRowLockWords; ++i) shared_ref(row_locks.bits[i]).store(0, kRelaxed);
      parity_setup();
      cc_setup();
      shared_ref(gpu_run_state.pools_ready).store(kPoolsReady);
    }
    return true;
  }
};

// f78: where the IPC page is and how many processors submit; the run is not ready until f80.
struct RunSetupWarp {
  IPCPage* ipc;
  int32_t cpunr;
  KAVRI_HD void init(const WarpAt&, IPCPage* page, int32_t cpus) {
    ipc = page;
    cpunr = cpus;
  }
  KAVRI_HD bool step(const WarpAt& at) {
    if (first_warp(at)) {
      shared_ref(gpu_run_state.ready).store(0);
      shared_ref(gpu_run_state.served_slots).store(0);
      shared_ref(gpu_run_state.ipc).store(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ipc)));
      shared_ref(gpu_run_state.cpunr).store(static_cast<uint32_t>(cpunr));
      for (int i = 0; i < kIpcPdInstances; ++i) shared_ref(member_out[i]).store(0);
      for (int i = 0; i < kIpcPdInstances; ++i) shared_ref(zeroes_refused[i]).store(0);
      bg_job_reset();
    }
    return true;
  }
};

// f79: the run's shape.
struct ShapeSetupWarp {
  int32_t q;
  int32_t n;
  KAVRI_HD void init(const WarpAt&, int32_t queues, int32_t blocks) {
    q = queues;
    n = blocks;
  }
  KAVRI_HD bool step(const WarpAt& at) {
    if (first_warp(at)) {
      shared_ref(gpu_run_state.io_queues).store(static_cast<uint32_t>(q));
      shared_ref(gpu_run_state.primary_blocks).store(static_cast<uint32_t>(n));
    }
    return true;
  }
};

// Whether slot i can be served as the host wrote it; a refusal is a printf line. The slots
// are host input: checked, never asserted.
KAVRI_HD inline bool slot_servable(IPCPage* ipc, int i, const WarpAt& at) {
  IPCDGSlot& slot = ipc->dg_slots[i];
  const uint32_t members = shared_ref(slot.member_count).load();
  if (members > static_cast<uint32_t>(kIpcMembers)) {
    device_printf(printf_ring(), at.block, at.thread(), "DG%d: slot not served: %u members", i, members);
    return false;
  }
  for (uint32_t m = 0; m < members; ++m) {
    const uint32_t instance = shared_ref(slot.members[m].instance).load();
    // A failed or missing member needs no instance (a drive not found at start-up has none).
    const uint8_t state = shared_ref(slot.members[m].state).load();
    if (state == kPdStateFailed || state == kPdStateMissing) continue;
    if (instance >= static_cast<uint32_t>(kIpcPdInstances)) {
      device_printf(printf_ring(), at.block, at.thread(), "DG%d: slot not served: member %u instance %u", i, m,
                    instance);
      return false;
    }
  }
  return true;
}

// f80: which slots this run serves; then the run is ready.
struct SlotCheckWarp {
  KAVRI_HD void init(const WarpAt&) {}
  KAVRI_HD bool step(const WarpAt& at) {
    if (!first_warp(at)) return true;
    IPCPage* ipc = run_ipc();
    if (ipc == nullptr) return true;
    uint32_t served = 0;
    for (int i = 0; i < kIpcDgSlots; ++i) {
      if (shared_ref(ipc->dg_slots[i].member_count).load() == 0) continue;
      if (slot_servable(ipc, i, at)) served |= 1u << i;
    }
    shared_ref(gpu_run_state.served_slots).store(served);
    bg_job_choose(ipc, served);
    shared_ref(gpu_run_state.ready).store(kRunReady);
    return true;
  }
};

// What every persistent warp does each step before its own work: returns true when the
// warp returns (no IPC page, an assertion, broken run state, a version change), after
// keeping its stamp alive.
template <class Check>
KAVRI_HD bool persistent_step(const WarpAt& at, uint32_t* stamp_of_block0, unsigned warps_per_block,
                              unsigned max_blocks, Check check_args) {
  IPCPage* ipc = run_ipc();
  if (ipc == nullptr) return true;
  if (kernels_asserted(ipc)) return true;
  if (at.lane != 0) return false;
  const PrintfRing ring = printf_ring();
  const uint32_t ready = shared_ref(gpu_run_state.ready).load();
  if (ready != kRunReady) {
    device_assert_fail(ipc, ring, at, kAssertRunNotReady, "GPU run state not ready: %x", ready);
    return true;
  }
  const uint32_t pools = shared_ref(gpu_run_state.pools_ready).load();
  if (pools != kPoolsReady) {
    device_assert_fail(ipc, ring, at, kAssertPoolsNotReady, "GPU pools not set up: %x", pools);
    return true;
  }
  if (at.block >= max_blocks || at.warp >= warps_per_block) {
    device_assert_fail(ipc, ring, at, kAssertGridShape, "GPU grid shape: block %u warp %u", at.block, at.warp);
    return true;
  }
  if (!check_args(ipc, ring)) return true;
  const uint32_t served = shared_ref(gpu_run_state.served_slots).load();
  if ((served & ~((1u << kIpcDgSlots) - 1)) != 0) {
    device_assert_fail(ipc, ring, at, kAssertServedSlots, "GPU served slots: %x", served);
    return true;
  }
  SharedRef<uint32_t> stamp(stamp_of_block0[at.block * warps_per_block + at.warp]);
  if (stamp.load(kRelaxed) != 0) stamp.store(0);
  return shared_ref(ipc->requested_version).load() != shared_ref(ipc->applied_version).load();
}


// --- the drive-group queues -------------------------------------------------------------

// A record of raid_cmd_pool for a command just taken; nullptr when the pool is full.
KAVRI_HD inline RaidCmd* cmd_alloc(uint32_t* index) {
  uint32_t* bitmap = raid_cmd_bitmap(cmd_pool());
  for (uint32_t w = 0; w < kRaidCmdRecords / 32; ++w) {
    SharedRef<uint32_t> word(bitmap[w]);
    uint32_t bits = word.load(kRelaxed);
    while (bits != 0xFFFFFFFFu) {
      uint32_t bit = 0;
      while ((bits >> bit & 1u) != 0) ++bit;
      if (word.compare_exchange(&bits, bits | 1u << bit)) {
        *index = w * 32 + bit;
        shared_ref(raid_pool_used).fetch_add(1);
        return raid_cmd_record(cmd_pool(), *index);
      }
    }
  }
  return nullptr;
}

KAVRI_HD inline void cmd_free(uint32_t index) {
  RaidCmd* cmd = raid_cmd_record(cmd_pool(), index);
  cmd->state = kCmdFree;
  SharedRef<uint32_t> word(raid_cmd_bitmap(cmd_pool())[index / 32]);
  uint32_t bits = word.load(kRelaxed);
  while (!word.compare_exchange(&bits, bits & ~(1u << (index % 32)))) {
  }
  shared_ref(raid_pool_used).fetch_add(static_cast<uint32_t>(-1));
}

KAVRI_HD inline const DmaPoolView& pool_view() { return *reinterpret_cast<const DmaPoolView*>(&dma_pool[0]); }
KAVRI_HD inline const AddrOffsView& offs_view() { return *reinterpret_cast<const AddrOffsView*>(&addr_offs[0]); }

// What a served group needs of its slot for one step.
struct MemberView {
  uint8_t instance;
  uint8_t state;
  uint8_t type;
  uint8_t lba_shift;
  uint32_t depth;
  uint32_t nsid;
  uint64_t rebuild_pos;  // sectors; bounds a rebuilding member only
};

struct GroupView {
  uint16_t mode;
  uint16_t state;  // kvapi::DriveGroupState
  uint32_t members;
  uint64_t block_num;
  uint64_t sync_pos;  // sectors of a member, for an initialisation or resync
  bool zero_init;     // the initialisation zeroes
  uint64_t placed;
  bool all_fake;
  MemberView member[kIpcMembers];
};

inline constexpr uint8_t kPdTypeFake = 4;
inline constexpr uint8_t kPdTypeMask = 0x3F;

KAVRI_HD constexpr bool state_writable(uint8_t state) { return state == kPdStateOnline || state == kPdStateRebuild; }
KAVRI_HD constexpr bool state_readable(uint8_t state) { return state == kPdStateOnline; }

inline constexpr uint16_t kDgStateInit = 7;
inline constexpr uint16_t kDgStateResync = 8;
inline constexpr uint16_t kDgStateRescue = 9;
// Writes to a group that serves reads only: Namespace is Write Protected, DNR.
inline constexpr uint16_t kStatusReadOnly = nvme_status(1, 0x20, true);

// Whether a RAID5/6 group in recovery owes an initialisation or resync that goes on once its
// rebuilding members are rebuilt: the host gives such a slot the sync position (all ones when
// none is owed). Its rebuilding members are members back from an absence during that sync;
// no write at or above the position was taken without them, so their blocks there are as
// current as the others', and the rebuild ends at the position.
KAVRI_HD inline bool recovering_before_sync(const GroupView& g) {
  return g.state == kDgsRecovery && is_parity_mode(g.mode) && g.sync_pos != ~0ull;
}

// Whether member m's block mblock holds what the group wrote: an online member, or a
// rebuilding one below its rebuild position (or, before an owed sync, at or above the sync
// position). (The position bounds a rebuilding member only: hosts write 0 for the others.)
KAVRI_HD inline bool block_readable(const GroupView& g, uint32_t m, uint64_t mblock) {
  const MemberView& v = g.member[m];
  if (state_readable(v.state)) return true;
  if (v.state != kPdStateRebuild) return false;
  return below_position(mblock, v.rebuild_pos) || (recovering_before_sync(g) && !below_position(mblock, g.sync_pos));
}

// Whether an initialisation or resync has yet to reach member block mblock (one running, or
// one owed after a rebuild): there the copies or parity are not in sync.
KAVRI_HD inline bool syncing_at(const GroupView& g, uint64_t mblock) {
  const bool sync = g.state == kDgStateInit || g.state == kDgStateResync || recovering_before_sync(g);
  return sync && !below_position(mblock, g.sync_pos);
}

// The group of slot d as the kernels can serve it now; false when they cannot (members of a
// kind they do not serve yet: their entries wait).
KAVRI_HD inline bool group_view(IPCPage* ipc, int d, GroupView* g) {
  IPCDGSlot& slot = ipc->dg_slots[d];
  g->mode = shared_ref(slot.mode).load(kRelaxed);
  g->members = shared_ref(slot.member_count).load(kRelaxed);
  g->block_num = shared_ref(slot.block_num).load(kRelaxed);
  g->state = shared_ref(slot.state).load(kRelaxed);
  g->sync_pos = shared_ref(slot.sync_pos).load(kRelaxed);
  g->zero_init = shared_ref(slot.zero_init).load(kRelaxed) != 0;
  if (!layout_valid(g->mode, g->members)) return false;
  g->all_fake = true;
  for (uint32_t m = 0; m < g->members; ++m) {
    IPCMember& in = slot.members[m];
    MemberView& v = g->member[m];
    v.instance = shared_ref(in.instance).load(kRelaxed);
    v.state = shared_ref(in.state).load(kRelaxed);
    v.type = static_cast<uint8_t>(shared_ref(in.type_flags).load(kRelaxed) & kPdTypeMask);
    const uint8_t ql = shared_ref(in.qlen_lbashift).load(kRelaxed);
    v.lba_shift = static_cast<uint8_t>(member_lba_shift(ql));
    v.depth = lba_shift_valid(v.lba_shift) ? member_queue_depth(ql) : 0;
    v.nsid = shared_ref(in.nsid).load(kRelaxed);
    v.rebuild_pos = v.instance < static_cast<uint8_t>(kIpcPdInstances)
                        ? shared_ref(ipc->rebuild_pos[v.instance]).load(kRelaxed)
                        : 0;
    if (v.instance < static_cast<uint8_t>(kIpcPdInstances)) {
      const uint32_t out = shared_ref(member_out[v.instance]).load(kRelaxed);
      if (out != 0) {
        // Reported failed or missing in this run: kept out. The host may have overwritten
        // the report unread; while the slot still shows the member active it is published
        // again.
        SharedRef<uint32_t> reported(ipc->pd_state[v.instance]);
        if (state_writable(v.state) && reported.load(kRelaxed) != out) reported.store(out);
        v.state = static_cast<uint8_t>(out);
      } else if (state_writable(v.state)) {
        // The host found the drive gone or failed (a hot removal) and will take it out at
        // its next kick: it is out from now on, so a run the kick ends does not wait for
        // its commands' time-out.
        const uint32_t host = shared_ref(ipc->pd_state[v.instance]).load(kRelaxed);
        if (host == kPdStateMissing || host == kPdStateFailed) v.state = static_cast<uint8_t>(host);
      }
    }
    if (v.type == kPdTypeFake) continue;
    // A failed or missing member takes no command, whatever its kind (a drive not found at
    // start-up has none): it never holds the group up.
    if (!is_device_member_type(v.type) && (v.state == kPdStateFailed || v.state == kPdStateMissing)) continue;
    if (!is_device_member_type(v.type)) return false;
    g->all_fake = false;
  }
  // Parity groups are served on NVMe members alone: a mix with fake drives waits.
  if (!g->all_fake && is_parity_mode(g->mode)) {
    for (uint32_t m = 0; m < g->members; ++m) {
      if (g->member[m].type == kPdTypeFake) return false;
    }
  }
  g->placed = placed_blocks(g->mode, g->members, g->block_num);
  return true;
}

// The status a command completes with: input checks first (nothing is touched for a
// refused command), then the work. Members are fake: writes, flushes, write zeroes and
// deallocations complete at once; reads fill their pages with zeros, which the kernels can
// only do in pool pages (elsewhere the read bounces through lumport's retry).
KAVRI_HD inline uint16_t execute_on_fake_members(const GroupView& g, const DgEntry& e) {
  if (!is_known_opcode(e.opcode)) return kStatusInvalidOpcode;
  if (e.opcode == kOpFlush) return kStatusSuccess;
  if ((e.cdw12 >> 16) != 0 && is_data_opcode(e.opcode)) return kStatusInvalidField;
  const uint32_t blocks = entry_blocks(e);
  if (blocks > kMaxCmdBlocks) return kStatusInvalidField;
  if (!range_inside(e.slba, blocks, g.placed)) return kStatusLbaOutOfRange;
  if (!is_data_opcode(e.opcode)) return kStatusSuccess;
  const DmaPoolView& pool = pool_view();
  const AddrOffsView& offs = offs_view();
  bool all_in_pools = true;
  const uint16_t bad = walk_prps(pool, offs, e, [&](uint64_t paddr, uint64_t length) {
    if (pool_gpu_address(pool, offs, paddr, length) == 0) all_in_pools = false;
    return true;
  });
  if (bad != 0) return bad;
  if (e.opcode == kOpWrite) return kStatusSuccess;
  if (!all_in_pools) return kStatusRetryBounced;
  walk_prps(pool, offs, e, [&](uint64_t paddr, uint64_t length) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pool_gpu_address(pool, offs, paddr, length)));
    for (uint64_t i = 0; i < length; ++i) bytes[i] = 0;
    return true;
  });
  return kStatusSuccess;
}

inline constexpr uint32_t kFetchPerStep = 64;

// --- member queues ----------------------------------------------------------------------

KAVRI_HD inline void prp_slot_free(uint32_t slot);

// The PRP list slot of a member_cid_map entry, if it has one, given back.
KAVRI_HD inline void cid_slot_free(uint64_t entry) {
  const uint32_t slot = static_cast<uint32_t>((entry & ~kCidGivenUp) >> 32);
  if (slot != 0) prp_slot_free(slot - 1);
}

// Member queue mq (1-based) of member m as the kernels may use it now; nullptr keeps the
// member out. A record the host rewrote (between runs) starts over: the CIDs and PRP list
// slots of its old commands are returned. (No command given up outlives its run: a run
// ends only once they are resolved.)
KAVRI_HD inline NvmeQueuePair* member_queue(const GroupView& g, uint32_t m, uint32_t mq) {
  const MemberView& v = g.member[m];
  if (!is_device_member_type(v.type) || v.depth == 0 || v.instance >= static_cast<uint8_t>(kIpcPdInstances)) return nullptr;
  if (mq == 0 || mq > static_cast<uint32_t>(kPdQpsPerInstance)) return nullptr;
  NvmeQueuePair& r = nvme_qps[v.instance * kPdQpsPerInstance + static_cast<int>(mq) - 1];
  if (!dg_record_usable(r, mq)) return nullptr;
  if (r.reserved_62 != kRecordKernelOwned) {
    uint64_t* map = &member_cid_map[size_t(&r - &nvme_qps[0]) * kMemberQueueMax];
    for (uint32_t cid = 0; cid < kMemberQueueMax; ++cid) {
      if (map[cid] != 0) cid_slot_free(map[cid]);
      map[cid] = 0;
    }
    mq_sq_tail(r) = 0;
    mq_cq_head(r) = 0;
    mq_inflight(r) = 0;
    mq_progress(r) = 0;
    r.cq_phase = 1;
    r.reserved_62 = kRecordKernelOwned;
  }
  return &r;
}

// The first node's GPU pool, where the kernels keep their PRP lists.
struct PrpArea {
  uint64_t paddr;
  uint64_t gpu_off;
  uint32_t slots;
};

KAVRI_HD inline PrpArea prp_area() {
  const DmaPoolView& pool = pool_view();
  const AddrOffsView& offs = offs_view();
  PrpArea a{0, 0, 0};
  if (pool.node_nr == 0) return a;
  const uint8_t node = pool.node_id[0];
  if (node >= 128 || pool.gpu_paddr[node] == 0 || offs.offs[2][node] == ~0ull) return a;
  a.paddr = pool.gpu_paddr[node];
  a.gpu_off = offs.offs[2][node];
  const uint64_t slots = uint64_t{prp_list_pages(pool.gpu_pt_start)} * kPrpSlotsPerPage;
  a.slots = slots < kPrpSlotsMax ? static_cast<uint32_t>(slots) : kPrpSlotsMax;
  return a;
}

KAVRI_HD inline bool prp_slots_reserve(uint32_t n, uint32_t total) {
  if (n == 0) return true;
  const uint32_t before = shared_ref(prp_slots_reserved).fetch_add(n);
  if (before + n <= total) return true;
  shared_ref(prp_slots_reserved).fetch_add(static_cast<uint32_t>(-static_cast<int32_t>(n)));
  return false;
}

// A reserved slot; always found.
KAVRI_HD inline uint32_t prp_slot_take(uint32_t total) {
  for (uint32_t w = 0; w * 32 < total; ++w) {
    SharedRef<uint32_t> word(prp_slot_bitmap[w]);
    uint32_t bits = word.load(kRelaxed);
    while (bits != 0xFFFFFFFFu) {
      uint32_t bit = 0;
      while ((bits >> bit & 1u) != 0) ++bit;
      if (w * 32 + bit >= total) break;
      if (word.compare_exchange(&bits, bits | 1u << bit)) return w * 32 + bit;
    }
  }
  return ~0u;
}

KAVRI_HD inline void prp_slot_free(uint32_t slot) {
  SharedRef<uint32_t> word(prp_slot_bitmap[slot / 32]);
  uint32_t bits = word.load(kRelaxed);
  while (!word.compare_exchange(&bits, bits & ~(1u << (slot % 32)))) {
  }
  shared_ref(prp_slots_reserved).fetch_add(static_cast<uint32_t>(-1));
}

// The data pages of a checked group command, page i of its transfer.
struct DataPages {
  uint64_t prp1;
  uint64_t prp2;
  const uint64_t* list;  // GPU address of lumport's list, for three pages or more
  uint32_t count;
  KAVRI_HD uint64_t page(uint32_t i) const {
    if (i == 0) return prp1 & ~(kPageBytes - 1);
    if (count == 2) return prp2;
    return list[i - 1];
  }
};

// Completes group command `index` on its group queue (whose warp is the caller).
KAVRI_HD inline void parity_release(RaidCmd* cmd);
KAVRI_HD inline void bg_write_unlock(RaidCmd* cmd);
KAVRI_HD inline bool bg_write_lock(const GroupView& g, RaidCmd* cmd);
KAVRI_HD inline bool bg_zeroing_ahead(const GroupView& g, uint32_t dg, uint64_t last);

KAVRI_HD inline void complete_cmd(uint32_t index, uint32_t* warp_inflight) {
  RaidCmd* cmd = raid_cmd_record(cmd_pool(), index);
  NvmeQueuePair& r = nvme_qps[kDgQpBase + cmd->dg * kDgQpsPerGroup + cmd->qid - 1];
  uint8_t* cq = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r.cq_gpu));
  cmd->state = kCmdDone;
  parity_release(cmd);
  bg_write_unlock(cmd);
  write_cqe(cq, dg_cq_tail(r), static_cast<uint16_t>(dg_sq_head(r)), cmd->qid, cmd->cid, cmd->status, r.cq_phase);
  dg_cq_tail(r) = (dg_cq_tail(r) + 1) % kDgQueueDepth;
  if (dg_cq_tail(r) == 0) r.cq_phase ^= 1;
  --dg_inflight(r);
  shared_ref(raid_cmd_head(cmd_pool())->completed).fetch_add(1, kRelaxed);
  cmd_free(index);
  --*warp_inflight;
}

// Puts one member command in member queue r: a free CID, its map entry, the entry at the
// tail (the doorbell is rung by the caller).
KAVRI_HD inline void member_submit(NvmeQueuePair& r, uint32_t depth, uint32_t cmd_index, uint32_t prp_slot,
                                   uint8_t opcode, uint32_t nsid, uint64_t prp1, uint64_t prp2, uint64_t slba,
                                   uint32_t lbas) {
  const uint32_t record = static_cast<uint32_t>(&r - &nvme_qps[0]);
  uint64_t* map = &member_cid_map[size_t{record} * kMemberQueueMax];
  uint32_t cid = mq_sq_tail(r);
  while (map[cid] != 0) cid = (cid + 1) % depth;
  map[cid] = uint64_t{cmd_index + 1} | (prp_slot == ~0u ? 0 : uint64_t{prp_slot + 1} << 32);
  uint8_t* sq = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r.sq_gpu));
  write_member_sqe(sq + uint64_t{mq_sq_tail(r)} * kSqEntryBytes, opcode, static_cast<uint16_t>(cid), nsid, prp1,
                   prp2, slba, lbas);
  mq_sq_tail(r) = (mq_sq_tail(r) + 1) % depth;
  if (mq_inflight(r)++ == 0) mq_progress(r) = device_clock_ns();
}

KAVRI_HD inline void member_doorbell(NvmeQueuePair& r) {
  shared_ref(*reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(r.sq_db_gpu))).store(mq_sq_tail(r));
}

// How a group command started on members.
inline constexpr int kStartDone = 0;     // status known, nothing in flight
inline constexpr int kStartPending = 1;  // member commands in flight
inline constexpr int kStartWait = 2;     // no room now: the entry stays in its SQ

// The member copy group block b of a read is taken from; false when none can serve it. A
// copy is read where it holds what the group wrote (block_readable). Where an initialisation
// or resync has yet to pass, the copies are not in sync: the one fixed source it copies from
// (RAID1: the first member that can be read; RAID10: the first copy, else its partner)
// serves the read.
KAVRI_HD inline bool read_source(const GroupView& g, uint64_t b, uint32_t raid1_member, NvmeQueuePair* const* mqs,
                                 uint32_t* member, uint32_t* copy) {
  // Rows not synced yet are read from an online copy only, as the job copies them from one.
  const bool unsynced = syncing_at(g, g.mode == kModeRaid1 ? b : b / g.members);
  auto readable = [&](uint32_t m, uint64_t mblock) {
    return (g.member[m].type == kPdTypeFake ? state_readable(g.member[m].state) : mqs[m] != nullptr) &&
           block_readable(g, m, mblock) && (!unsynced || state_readable(g.member[m].state));
  };
  if (g.mode == kModeRaid1) {
    const uint32_t from = syncing_at(g, b) ? 0 : raid1_member;
    for (uint32_t k = 0; k < g.members; ++k) {
      const uint32_t m = (from + k) % g.members;
      if (readable(m, b)) {
        *member = m;
        *copy = 0;
        return true;
      }
    }
    return false;
  }
  const MemberBlock p = place_block(g.mode, g.members, b);
  if (readable(p.member, p.block)) {
    *member = p.member;
    *copy = 0;
    return true;
  }
  if (g.mode == kModeRaid10) {
    const MemberBlock c = raid10_copy(g.members, g.block_num, b);
    if (readable(c.member, c.block)) {
      *member = c.member;
      *copy = 1;
      return true;
    }
  }
  return false;
}

// PRP2 of a member command of `npages` pages whose page k is page_of(k): none, the second
// page, or a list in a PRP list slot (the caller reserved one; *slot takes it, else ~0u).
template <class PageOf>
KAVRI_HD inline uint64_t prp2_of(uint32_t npages, const PrpArea& area, uint32_t* slot, PageOf page_of) {
  *slot = ~0u;
  if (npages < 2) return 0;
  if (npages == 2) return page_of(1);
  *slot = prp_slot_take(area.slots);
  const uint64_t paddr = area.paddr + uint64_t{*slot} * kPrpSlotBytes;
  uint64_t* list = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(paddr + area.gpu_off));
  for (uint32_t k = 1; k < npages; ++k) list[k - 1] = page_of(k);
  return paddr;
}

// Member command of `run` (blocks of the command's data pages) on member queue r, with a PRP
// list slot when it spans more than two pages (the caller reserved it).
KAVRI_HD inline void submit_run(NvmeQueuePair& r, const MemberView& v, uint32_t index, uint8_t opcode,
                                const MemberRun& run, uint64_t offset, const DataPages& pages, const PrpArea& area) {
  const uint32_t npages = run_pages(run.len, offset);
  auto page_of = [&](uint32_t k) {
    // Page k of the run: blocks follow each other when the data starts inside a page (then
    // stride is 1).
    return offset == 0 ? pages.page(run.first + k * run.stride) : pages.page(run.first + k);
  };
  const uint64_t prp1 = page_of(0) + offset;
  uint32_t slot = ~0u;
  const uint64_t prp2 = prp2_of(npages, area, &slot, page_of);
  member_submit(r, v.depth, index, slot, opcode, v.nsid, prp1, prp2, member_lba(run.mblock, v.lba_shift),
                static_cast<uint32_t>(member_lbas(run.len, v.lba_shift)));
}

#include "kavriserver/gpu/parity_cmd.inc"

// Starts a checked Read or Write on a group with device members: which member copies take
// part, then (when every member queue and the PRP list slots have room for all of it) its
// member commands. Fake members' part is done at once (a read of theirs is zeros).
KAVRI_HD inline int start_data_cmd(const GroupView& g, const DgEntry& e, NvmeQueuePair* const* mqs, uint32_t index,
                                   RaidCmd* cmd) {
  const bool zeroes = e.opcode == kOpWriteZeroes;
  const bool write = e.opcode == kOpWrite || zeroes;
  if (write && g.state == kDgStateRescue) return (cmd->status = kStatusReadOnly), kStartDone;
  if (is_parity_mode(g.mode)) return parity_start(g, e, mqs, index, cmd);
  if (zeroes && scratch_area().zero_paddr == 0) {
    // No page of zeros (a GPU pool too small for one): only members that take Write Zeroes
    // can be zeroed.
    for (uint32_t m = 0; m < g.members; ++m) {
      const MemberView& v = g.member[m];
      if (mqs[m] != nullptr && state_writable(v.state) && !member_takes_zeroes(v)) {
        return (cmd->status = kStatusNoCopy), kStartDone;
      }
    }
  }
  const uint32_t blocks = entry_blocks(e);
  const uint64_t offset = zeroes ? 0 : e.prp1 & (kPageBytes - 1);
  const DmaPoolView& pool = pool_view();
  const AddrOffsView& offs = offs_view();
  DataPages pages{e.prp1, e.prp2, nullptr, run_pages(blocks, offset)};
  if (pages.count > 2 && !zeroes) {
    const uint64_t list = prp_list_paddr(pool, offs, e.prp2);
    pages.list = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(pool_gpu_address(pool, offs, list, kPageBytes)));
  }
  const uint32_t raid1_member = static_cast<uint32_t>((e.slba / kMemberMaxPages) % g.members);
  auto takes_part = [&](uint32_t m, uint32_t c, uint32_t i) {
    if (write) return state_writable(g.member[m].state) && (g.member[m].type == kPdTypeFake || mqs[m] != nullptr);
    uint32_t sm = 0, sc = 0;
    return read_source(g, e.slba + i, raid1_member, mqs, &sm, &sc) && sm == m && sc == c;
  };
  // Every block needs a copy to go to or come from.
  bool zero_fill = false;
  for (uint32_t i = 0; i < blocks; ++i) {
    bool served = false;
    for (uint32_t m = 0; m < g.members && !served; ++m) {
      for (uint32_t c = 0; c < 2 && !served; ++c) {
        uint64_t mb = 0;
        if (!placement_on(g.mode, g.members, g.block_num, e.slba + i, m, c, &mb) || !takes_part(m, c, i)) continue;
        served = true;
        if (!write && g.member[m].type == kPdTypeFake) zero_fill = true;
      }
    }
    if (!served) {
      cmd->status = kStatusNoCopy;
      return kStartDone;
    }
  }
  if (zero_fill) {
    bool all_in_pools = true;
    walk_prps(pool, offs, e, [&](uint64_t paddr, uint64_t length) {
      if (pool_gpu_address(pool, offs, paddr, length) == 0) all_in_pools = false;
      return true;
    });
    if (!all_in_pools) {
      cmd->status = kStatusRetryBounced;
      return kStartDone;
    }
  }
  // Room: member commands per member queue, PRP list slots.
  const PrpArea area = prp_area();
  uint32_t lists = 0;
  for (uint32_t m = 0; m < g.members; ++m) {
    if (g.member[m].type == kPdTypeFake || mqs[m] == nullptr) continue;
    uint32_t cmds = 0;
    for (uint32_t c = 0; c < 2; ++c) {
      member_runs(g.mode, g.members, g.block_num, e.slba, blocks, offset, m, c,
                  [&](uint32_t i) { return takes_part(m, c, i); },
                  [&](const MemberRun& run) {
                    ++cmds;
                    if (run_needs_list(g.member[m], e.opcode, run.len, offset)) ++lists;
                    return true;
                  });
    }
    // More member commands than the member queue ever holds would wait for ever: refused.
    if (cmds > g.member[m].depth - 1) return (cmd->status = kStatusInvalidField), kStartDone;
    if (mq_inflight(*mqs[m]) + cmds > g.member[m].depth - 1) return kStartWait;
  }
  if (lists != 0 && area.slots == 0) {
    cmd->status = kStatusNoCopy;
    return kStartDone;
  }
  if (write && !bg_write_lock(g, cmd)) return kStartWait;
  if (!prp_slots_reserve(lists, area.slots)) {
    bg_write_unlock(cmd);
    return kStartWait;
  }
  // Submission.
  for (uint32_t m = 0; m < g.members; ++m) {
    const MemberView& v = g.member[m];
    if (v.type == kPdTypeFake && !write) {
      for (uint32_t i = 0; i < blocks; ++i) {
        if (!takes_part(m, 0, i) && !takes_part(m, 1, i)) continue;
        uint64_t at = offset + uint64_t{i} * kPageBytes;
        for (uint64_t left = kPageBytes; left != 0;) {
          const uint64_t in_page = at % kPageBytes;
          const uint64_t piece = kPageBytes - in_page < left ? kPageBytes - in_page : left;
          const uint64_t paddr = pages.page(static_cast<uint32_t>(at / kPageBytes)) + in_page;
          uint8_t* bytes = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pool_gpu_address(pool, offs, paddr, piece)));
          for (uint64_t k = 0; k < piece; ++k) bytes[k] = 0;
          at += piece;
          left -= piece;
        }
      }
      continue;
    }
    if (v.type == kPdTypeFake || mqs[m] == nullptr) continue;
    NvmeQueuePair& r = *mqs[m];
    bool any = false;
    for (uint32_t c = 0; c < 2; ++c) {
      member_runs(g.mode, g.members, g.block_num, e.slba, blocks, offset, m, c,
                  [&](uint32_t i) { return takes_part(m, c, i); },
                  [&](const MemberRun& run) {
                    if (zeroes) {
                      submit_zero_run(r, v, index, run, area);
                    } else {
                      submit_run(r, v, index, e.opcode, run, offset, pages, area);
                    }
                    ++cmd->members_pending;
                    any = true;
                    return true;
                  });
    }
    if (any) member_doorbell(r);
  }
  return cmd->members_pending == 0 ? kStartDone : kStartPending;
}

// Starts a group command on a group with device members; kStartWait leaves the entry in its
// SQ. The input checks come first: nothing is touched for a refused command.
KAVRI_HD inline int start_on_members(const GroupView& g, const DgEntry& e, NvmeQueuePair* const* mqs, uint32_t index,
                                     RaidCmd* cmd) {
  cmd->status = kStatusSuccess;
  cmd->members_pending = 0;
  if (!is_known_opcode(e.opcode)) return (cmd->status = kStatusInvalidOpcode), kStartDone;
  if (e.opcode == kOpFlush) {
    // The members it goes to must hold a copy of every block (those whose flush failed are
    // out by now, or it is retried on all of them).
    uint32_t flushed = 0;
    for (uint32_t m = 0; m < g.members; ++m) {
      const bool takes = g.member[m].type == kPdTypeFake || mqs[m] != nullptr;
      if (takes && state_readable(g.member[m].state)) flushed |= 1u << m;
    }
    if (!members_hold_group(g.mode, g.members, flushed)) return (cmd->status = kStatusNoCopy), kStartDone;
    for (uint32_t m = 0; m < g.members; ++m) {
      if (mqs[m] != nullptr && state_writable(g.member[m].state) && mq_inflight(*mqs[m]) + 1 > g.member[m].depth - 1) {
        return kStartWait;
      }
    }
    for (uint32_t m = 0; m < g.members; ++m) {
      if (mqs[m] == nullptr || !state_writable(g.member[m].state)) continue;
      member_submit(*mqs[m], g.member[m].depth, index, ~0u, kOpFlush, g.member[m].nsid, 0, 0, 0, 0);
      member_doorbell(*mqs[m]);
      ++cmd->members_pending;
    }
    return cmd->members_pending == 0 ? kStartDone : kStartPending;
  }
  if ((e.cdw12 >> 16) != 0 && is_data_opcode(e.opcode)) return (cmd->status = kStatusInvalidField), kStartDone;
  const uint32_t blocks = entry_blocks(e);
  if (blocks > kMaxCmdBlocks) return (cmd->status = kStatusInvalidField), kStartDone;
  if (!range_inside(e.slba, blocks, g.placed)) return (cmd->status = kStatusLbaOutOfRange), kStartDone;
  // Deallocation is advice the members may ignore. Write Zeroes carries no data pages.
  if (e.opcode == kOpDatasetMgmt) return kStartDone;
  if (e.opcode == kOpWriteZeroes) return start_data_cmd(g, e, mqs, index, cmd);
  const uint16_t bad = walk_prps(pool_view(), offs_view(), e, [](uint64_t, uint64_t) { return true; });
  if (bad != 0) return (cmd->status = bad), kStartDone;
  return start_data_cmd(g, e, mqs, index, cmd);
}

// What a primary warp keeps between its steps.
struct WarpWork {
  uint32_t inflight;        // group commands this warp took and has not completed
  uint32_t restart_head;    // its commands in kCmdRestart, a list through next_restart
  bool check_age;           // this step looks for member queues past their time-out
  uint64_t next_age_check;  // device clock
};

// Reports member m of group slot d failed or missing for the rest of the run (missing
// replaces failed, nothing else replaces a report) and keeps it out of this step's view. A
// new report is a printf line: `format` takes the group, the member and its instance, then
// `why`, and says why the member is out (the command and its status, or its age).
template <class... Why>
KAVRI_HD inline void report_member(GroupView& g, int d, uint32_t m, uint8_t state, const WarpAt& at,
                                   const char* format, const Why&... why) {
  MemberView& v = g.member[m];
  if (v.instance >= static_cast<uint8_t>(kIpcPdInstances)) return;
  SharedRef<uint32_t> out(member_out[v.instance]);
  uint32_t before = out.load();
  while (before != kPdStateMissing && before != state) {
    if (out.compare_exchange(&before, state)) {
      device_printf(printf_ring(), at.block, at.thread(), format, d, m, static_cast<uint32_t>(v.instance), why...);
      before = state;
      break;
    }
  }
  IPCPage* ipc = run_ipc();
  if (ipc != nullptr) shared_ref(ipc->pd_state[v.instance]).store(before);
  v.state = static_cast<uint8_t>(before);
}

#include "kavriserver/gpu/bg_job.inc"
#include "kavriserver/gpu/cc_job.inc"

// Group command `index`, whose member commands have all completed or been given up: done,
// or its member commands go out again with the members left (waiting for room when there
// is none now: then true, and the command is on the warp's restart list).
KAVRI_HD inline bool member_round_done(const GroupView& g, uint32_t index, uint32_t mq, WarpWork* w) {
  RaidCmd* cmd = raid_cmd_record(cmd_pool(), index);
  if (cmd->qid == kBgQid) {  // a step of the background job
    bg_cmd_round(index, w);
    return false;
  }
  if (cmd->restart == 0 && cmd->pjob == 0) {
    complete_cmd(index, &w->inflight);
    return false;
  }
  NvmeQueuePair* mqs[kIpcMembers] = {};
  for (uint32_t m = 0; m < g.members; ++m) mqs[m] = member_queue(g, m, mq);
  const DgEntry e{cmd->opcode, cmd->cid, cmd->prp1, cmd->prp2, cmd->slba, cmd->blocks - 1};
  const uint16_t status = cmd->status;
  cmd->submitted = device_clock_ns();
  // A parity command goes on with its next phase or window (parity_cmd.inc).
  const int started = cmd->pjob != 0 ? parity_continue(g, mqs, index, cmd) : start_on_members(g, e, mqs, index, cmd);
  if (started == kStartWait) {
    cmd->status = status;
    if (cmd->state != kCmdRestart) {
      cmd->state = kCmdRestart;
      cmd->next_restart = 0;
      uint32_t* link = &w->restart_head;
      while (*link != 0) link = &raid_cmd_record(cmd_pool(), *link - 1)->next_restart;
      *link = index + 1;
    }
    return true;
  }
  cmd->restart = 0;
  cmd->state = kCmdMembers;
  if (started == kStartDone) complete_cmd(index, &w->inflight);
  return false;
}

// A member command's error: counted, retried or the member failed; the group command goes
// out again once none of its member commands is pending.
KAVRI_HD inline void member_error(GroupView& g, int d, uint32_t m, RaidCmd* cmd, uint16_t cid, uint16_t status,
                                  const WarpAt& at) {
  if (member_status_transfer_error(status) && g.member[m].instance < static_cast<uint8_t>(kIpcPdInstances)) {
    IPCPage* ipc = run_ipc();
    if (ipc != nullptr) shared_ref(ipc->dma_errors[g.member[m].instance]).fetch_add(1);
  }
  // The member command is named by its CID and its group command's opcode.
  const uint32_t op = cmd->opcode;
  const uint32_t id = cid;
  const uint32_t st = status;
  if (member_status_gone(status)) {
    report_member(g, d, m, kPdStateMissing, at,
                  "DG%d: member %u (PD instance %u) missing: member cid %u of a %#x: status %#x (its device is gone)",
                  id, op, st);
  } else if (status_dnr(status)) {
    report_member(g, d, m, kPdStateFailed, at,
                  "DG%d: member %u (PD instance %u) failed: member cid %u of a %#x: status %#x (do not retry)", id, op,
                  st);
  } else if (cmd->retries >= kMemberRetries) {
    report_member(g, d, m, kPdStateFailed, at,
                  "DG%d: member %u (PD instance %u) failed: member cid %u of a %#x: status %#x after %u retries", id,
                  op, st, static_cast<uint32_t>(cmd->retries));
  } else if (cmd->restart == 0) {
    ++cmd->retries;
  }
  cmd->restart = 1;
}

// The member command of map entry `entry` is resolved (done, or the device can no longer
// move its data): its CID and PRP list slot go back, and its group command goes on once
// none of its member commands is pending.
KAVRI_HD inline uint32_t member_cmd_resolved(NvmeQueuePair& r, uint64_t* map, uint32_t cid) {
  const uint64_t entry = map[cid];
  map[cid] = 0;
  --mq_inflight(r);
  cid_slot_free(entry);
  return static_cast<uint32_t>(entry) - 1;
}

// Every member command in flight on member queue r is given up (its member is out): none
// goes to the device again, but each stays charged to its group command, PRP list slot and
// CID until it is resolved (release_given_up).
KAVRI_HD inline void give_up_member_queue(NvmeQueuePair& r, uint32_t depth) {
  uint64_t* map = &member_cid_map[size_t(&r - &nvme_qps[0]) * kMemberQueueMax];
  for (uint32_t cid = 0; cid < depth; ++cid) {
    const uint64_t entry = map[cid];
    if (entry == 0 || (entry & kCidGivenUp) != 0) continue;
    map[cid] = entry | kCidGivenUp;
    raid_cmd_record(cmd_pool(), static_cast<uint32_t>(entry) - 1)->restart = 1;
  }
}

// True once the host has disabled member m's controller (`pd_fenced`): it holds none of the
// commands it was given before, so those given up on it can be resolved.
KAVRI_HD inline bool member_fenced(const GroupView& g, uint32_t m) {
  const uint8_t instance = g.member[m].instance;
  if (instance >= static_cast<uint8_t>(kIpcPdInstances)) return false;
  IPCPage* ipc = run_ipc();
  return ipc != nullptr && (shared_ref(ipc->pd_fenced).load(kAcquire) >> instance & 1u) != 0;
}

// The commands given up on member queue r resolved at once: the device can no longer move
// their data (it is gone, or the host disabled it).
KAVRI_HD inline void release_given_up(NvmeQueuePair& r, const GroupView& g, uint32_t depth, uint32_t mq, WarpWork* w) {
  uint64_t* map = &member_cid_map[size_t(&r - &nvme_qps[0]) * kMemberQueueMax];
  for (uint32_t cid = 0; cid < depth; ++cid) {
    if ((map[cid] & kCidGivenUp) == 0) continue;
    const uint32_t index = member_cmd_resolved(r, map, cid);
    RaidCmd* cmd = raid_cmd_record(cmd_pool(), index);
    if (--cmd->members_pending == 0) member_round_done(g, index, mq, w);
  }
}

// Member m's queue r past its time-out: no completion for kMemberTimeoutNs with commands
// out, or a command out for kMemberCommandLimitNs. Reported missing with what was waited
// for.
KAVRI_HD inline void check_member_age(NvmeQueuePair& r, GroupView& g, int d, uint32_t m, uint32_t mq,
                                      const WarpAt& at) {
  const uint64_t now = device_clock_ns();
  const uint64_t* map = &member_cid_map[size_t(&r - &nvme_qps[0]) * kMemberQueueMax];
  const uint64_t idle = now - mq_progress(r);
  uint32_t oldest_cid = ~0u;
  uint64_t oldest = 0;
  for (uint32_t cid = 0; cid < g.member[m].depth; ++cid) {
    const uint64_t entry = map[cid];
    if (entry == 0 || (entry & kCidGivenUp) != 0) continue;
    const uint64_t age = now - raid_cmd_record(cmd_pool(), static_cast<uint32_t>(entry) - 1)->submitted;
    if (oldest_cid == ~0u || age > oldest) {
      oldest = age;
      oldest_cid = cid;
    }
  }
  if (oldest_cid == ~0u || (idle <= kMemberTimeoutNs && oldest <= kMemberCommandLimitNs)) return;
  // A record holds 256 bytes: the age of the oldest command is said when it, not the
  // queue's silence, is the reason.
  const unsigned long long ms = (idle > kMemberTimeoutNs ? idle : oldest) / 1000000;
  report_member(g, d, m, kPdStateMissing, at,
                idle > kMemberTimeoutNs ? "DG%d: member %u (PD instance %u) missing: queue %u: %u out, none done in "
                                          "%llu ms; oldest cid %u"
                                        : "DG%d: member %u (PD instance %u) missing: queue %u: %u out, one for "
                                          "%llu ms: cid %u",
                mq, mq_inflight(r), ms, oldest_cid);
}

// Takes every completion member m's queue mq holds: a group command learns the outcome and
// is done (or goes out again) with its last member command. A member gone, fenced by the
// host or past its time-out is reported missing and its commands given up; a late
// completion of one of them, the controller reading all ones, or the host's fence resolves
// them. Nothing else does, not even the end of the run: that waits for them, as the host
// fences every member it takes away, and every one reported missing, while it waits for a
// run to end.
KAVRI_HD inline void poll_member_queue(NvmeQueuePair& r, GroupView& g, int d, uint32_t m, uint32_t mq, WarpWork* w,
                                       const WarpAt& at) {
  if (mq_inflight(r) == 0) return;
  const uint32_t depth = g.member[m].depth;
  uint64_t* map = &member_cid_map[size_t(&r - &nvme_qps[0]) * kMemberQueueMax];
  SharedRef<uint32_t> cq_doorbell(*reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(r.cq_db_gpu)));
  const bool gone = cq_doorbell.load() == 0xFFFFFFFFu;
  // A controller behind doorbell forwarding never reads all ones: the host's fence is then
  // the only word that it is gone or disabled. Either way it completes nothing more, so the
  // member is out at once, whatever state the slot or the host still shows for it.
  const bool fenced = !gone && member_fenced(g, m);
  if (gone) {
    report_member(g, d, m, kPdStateMissing, at,
                  "DG%d: member %u (PD instance %u) missing: its controller reads all ones (removed), %u commands "
                  "out on queue %u",
                  mq_inflight(r), mq);
  } else if (fenced) {
    report_member(g, d, m, kPdStateMissing, at,
                  "DG%d: member %u (PD instance %u) missing: the host disabled its controller, %u commands out on "
                  "queue %u",
                  mq_inflight(r), mq);
  }
  if (g.member[m].state == kPdStateMissing) {
    give_up_member_queue(r, depth);
    if (gone || fenced) {
      release_given_up(r, g, depth, mq, w);
      return;
    }
  }
  const uint8_t* cq = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.cq_gpu));
  bool took = false;
  while (mq_inflight(r) != 0) {
    const uint8_t* e = cq + uint64_t{mq_cq_head(r)} * kCqEntryBytes;
    // CID, phase and status share the entry's last dword, which the device stores last and
    // whole: one acquire load of it orders what the device did before (its reads of the
    // entry's pages, PRP list and submission entry) before the reuse of any of them.
    const uint32_t dw3 = shared_ref(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(e + 12))).load(kAcquire);
    const uint16_t status = static_cast<uint16_t>(dw3 >> 16);
    if ((status & 1u) != r.cq_phase) break;
    const uint16_t cid = static_cast<uint16_t>(dw3 & 0xFFFFu);
    mq_cq_head(r) = (mq_cq_head(r) + 1) % depth;
    if (mq_cq_head(r) == 0) r.cq_phase ^= 1;
    took = true;
    if (cid >= depth) continue;
    const bool given_up = (map[cid] & kCidGivenUp) != 0;
    if (map[cid] == 0) continue;  // no command of ours: the controller's fault, nothing to complete
    const uint32_t index = member_cmd_resolved(r, map, cid);
    RaidCmd* cmd = raid_cmd_record(cmd_pool(), index);
    const uint16_t member_status = static_cast<uint16_t>(status & ~1u);
    if (given_up) {
      // Done late: the member is out already, its group command goes on without it.
    } else if (member_status != 0 && zeroes_refused_by(g.member[m], cmd, member_status)) {
      cmd->restart = 1;  // the member gets zero pages written instead
    } else if (member_status != 0) {
      member_error(g, d, m, cmd, cid, member_status, at);
    }
    if (--cmd->members_pending == 0) member_round_done(g, index, mq, w);
  }
  if (took) {
    cq_doorbell.store(mq_cq_head(r));
    mq_progress(r) = device_clock_ns();
  }
  if (w->check_age && mq_inflight(r) != 0 && g.member[m].state != kPdStateMissing) {
    check_member_age(r, g, d, m, mq, at);
    if (g.member[m].state != kPdStateMissing) return;
    give_up_member_queue(r, depth);
    if (member_fenced(g, m)) release_given_up(r, g, depth, mq, w);
  }
}

// The commands of group slot d waiting for room to go out again, in the order they began
// to wait.
KAVRI_HD inline void restart_waiting(const GroupView& g, int d, uint32_t q, WarpWork* w) {
  uint32_t* link = &w->restart_head;
  while (*link != 0) {
    const uint32_t index = *link - 1;
    RaidCmd* cmd = raid_cmd_record(cmd_pool(), index);
    if (cmd->dg != d) {
      link = &cmd->next_restart;
      continue;
    }
    const uint32_t next = cmd->next_restart;
    if (member_round_done(g, index, (cmd->qid - 1u) % q + 1, w)) {
      // Still no room: the later ones wait. A parity command may wait for rows that a later
      // one holds, so those are not held up by it.
      if (cmd->pjob == 0) return;
      link = &cmd->next_restart;
      continue;
    }
    *link = next;
  }
}

// One pass over queue qid of group d by its warp: member completions were taken before;
// entries are taken while there is room for them.
KAVRI_HD inline void serve_dg_queue(int d, uint32_t qid, uint32_t q, const GroupView& g, bool fetch, WarpWork* w) {
  NvmeQueuePair& r = nvme_qps[kDgQpBase + d * kDgQpsPerGroup + static_cast<int>(qid) - 1];
  if (!dg_record_usable(r, qid)) return;
  if (r.reserved_62 != kRecordKernelOwned) {
    // The host set the queue up again: start it over.
    dg_sq_head(r) = 0;
    dg_cq_tail(r) = 0;
    dg_inflight(r) = 0;
    r.cq_phase = 1;
    r.reserved_62 = kRecordKernelOwned;
  }
  if (!fetch) return;
  const uint32_t tail = shared_ref(*reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(r.sq_db_gpu))).load();
  const uint32_t cq_head = shared_ref(*reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(r.cq_db_gpu))).load();
  if (tail >= kDgQueueDepth || cq_head >= kDgQueueDepth) return;
  NvmeQueuePair* mqs[kIpcMembers] = {};
  if (!g.all_fake) {
    const uint32_t mq = (qid - 1) % q + 1;
    for (uint32_t m = 0; m < g.members; ++m) mqs[m] = member_queue(g, m, mq);
  }
  uint8_t* sq = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r.sq_gpu));
  RaidCmdPoolHead* head = raid_cmd_head(cmd_pool());
  for (uint32_t n = 0; n < kFetchPerStep && dg_sq_head(r) != tail; ++n) {
    const uint32_t unreleased = (dg_cq_tail(r) + kDgQueueDepth - cq_head) % kDgQueueDepth;
    if (unreleased + dg_inflight(r) >= kDgQueueDepth - 1) break;
    uint32_t index = 0;
    RaidCmd* cmd = cmd_alloc(&index);
    if (cmd == nullptr) break;
    const uint32_t slot = dg_sq_head(r);
    uint8_t* entry = sq + uint64_t{slot} * kSqEntryBytes;
    const bool withdrawn = !take_dg_entry(entry);
    const DgEntry e = read_dg_entry(entry);
    cmd->dg = static_cast<uint8_t>(d);
    cmd->qid = static_cast<uint16_t>(qid);
    cmd->cid = e.cid;
    cmd->sq_slot = static_cast<uint16_t>(slot);
    cmd->opcode = e.opcode;
    cmd->blocks = entry_blocks(e);
    cmd->slba = e.slba;
    cmd->prp1 = e.prp1;
    cmd->prp2 = e.prp2;
    cmd->pjob = 0;
    cmd->retries = 0;
    cmd->restart = 0;
    cmd->rows_locked = 0;
    cmd->next_restart = 0;
    cmd->submitted = device_clock_ns();
    cmd->state = kCmdFetched;
    int started = kStartDone;
    if (withdrawn) {
      cmd->status = kStatusWithdrawn;
    } else if (g.all_fake) {
      cmd->status = execute_on_fake_members(g, e);
    } else {
      started = start_on_members(g, e, mqs, index, cmd);
      if (started == kStartWait) {
        cmd_free(index);
        break;
      }
    }
    dg_sq_head(r) = (slot + 1) % kDgQueueDepth;
    ++dg_inflight(r);
    ++w->inflight;
    cmd->started = cmd->submitted;
    shared_ref(head->fetched).fetch_add(1, kRelaxed);
    if (started == kStartPending) {
      cmd->state = kCmdMembers;
      continue;
    }
    complete_cmd(index, &w->inflight);
  }
}

// Every queue of the served groups that falls to this warp. lumport submits to the queue of
// its processor, so a group's queues 1 .. min(cpunr, 128) are served. Queue qid of group d
// sends to its members' I/O queue (qid - 1) mod q + 1, and each member queue has one
// producer: the group queues that share a member queue fall to the same warp, which also
// takes that member queue's completions. Without `fetch` (the run is ending) only
// completions are taken.
KAVRI_HD inline void serve_queues(IPCPage* ipc, const WarpAt& at, uint32_t q, bool fetch, WarpWork* w) {
  const uint32_t served = shared_ref(gpu_run_state.served_slots).load();
  const uint32_t cpus = shared_ref(gpu_run_state.cpunr).load();
  const uint32_t warps = at.grid_blocks * (at.block_threads / kWarpSize);
  const uint32_t me = at.block * (at.block_threads / kWarpSize) + at.warp;
  if (warps == 0 || q == 0) return;
  const uint64_t now = device_clock_ns();
  w->check_age = now >= w->next_age_check;
  if (w->check_age) w->next_age_check = now + kMemberAgeCheckNs;
  const uint32_t queues = cpus < static_cast<uint32_t>(kDgQpsPerGroup) ? cpus : static_cast<uint32_t>(kDgQpsPerGroup);
  for (int d = 0; d < kIpcDgSlots; ++d) {
    if ((served >> d & 1u) == 0) continue;
    GroupView g{};
    if (!group_view(ipc, d, &g)) continue;
    if (!g.all_fake) {
      for (uint32_t mq = 1; mq <= q && mq <= queues; ++mq) {
        if ((static_cast<uint32_t>(d) * q + mq - 1) % warps != me) continue;
        for (uint32_t m = 0; m < g.members; ++m) {
          NvmeQueuePair* r = member_queue(g, m, mq);
          if (r != nullptr) poll_member_queue(*r, g, d, m, mq, w, at);
        }
      }
      if (shared_ref(the_job().dg).load(kRelaxed) == d && static_cast<uint32_t>(d) * q % warps == me) {
        // The job's owner: the warp of member queue 1 (bg_job.inc).
        NvmeQueuePair* mqs[kIpcMembers] = {};
        for (uint32_t m = 0; m < g.members; ++m) mqs[m] = member_queue(g, m, 1);
        bg_job_step(g, mqs, fetch, w);
      }
      if (w->restart_head != 0) restart_waiting(g, d, q, w);
    }
    for (uint32_t qid = 1; qid <= queues; ++qid) {
      const uint32_t member_queue_index = (qid - 1) % q;
      if ((static_cast<uint32_t>(d) * q + member_queue_index) % warps == me) {
        serve_dg_queue(d, qid, q, g, fetch, w);
      }
    }
  }
}

struct PrimaryWarp {
  int32_t q;
  WarpWork work;
  KAVRI_HD void init(const WarpAt&, int32_t queues) {
    q = queues;
    work = WarpWork{0, 0, false, 0};
  }
  KAVRI_HD bool step(const WarpAt& at) {
    IPCPage* ipc = run_ipc();
    uint32_t* stamps = ipc == nullptr ? nullptr : &ipc->primary_stamps[0][0];
    const bool done =
        persistent_step(at, stamps, kIpcPrimaryWarps, kIpcPrimaryBlocks, [&](IPCPage* page, const PrintfRing& ring) {
          const uint32_t blocks = shared_ref(gpu_run_state.primary_blocks).load();
          const uint32_t queues = shared_ref(gpu_run_state.io_queues).load();
          if (blocks != at.grid_blocks || queues != static_cast<uint32_t>(q)) {
            device_assert_fail(page, ring, at, kAssertRunArgs, "GPU primary grid: %u blocks, q %d; run has %u, %u",
                               at.grid_blocks, q, blocks, queues);
            return false;
          }
          return true;
        });
    if (at.lane != 0) return done;
    // A run that ends stops fetching and returns once what it took has completed (a hung
    // member's commands are given up at their time-out and resolved once the host disabled
    // it); entries not taken wait for the next run.
    if (done) {
      if (work.inflight == 0 || ipc == nullptr || kernels_asserted(ipc)) return true;
      serve_queues(ipc, at, static_cast<uint32_t>(q), false, &work);
      return work.inflight == 0;
    }
    serve_queues(ipc, at, static_cast<uint32_t>(q), true, &work);
    return false;
  }
};

struct SecondaryWarp {
  int32_t cpunr;
  KAVRI_HD void init(const WarpAt&, int32_t cpus) { cpunr = cpus; }
  KAVRI_HD bool step(const WarpAt& at) {
    IPCPage* ipc = run_ipc();
    uint32_t* stamps = ipc == nullptr ? nullptr : &ipc->secondary_stamps[0][0];
    return persistent_step(at, stamps, kIpcSecondaryWarps, kIpcSecondaryBlocks,
                           [&](IPCPage* page, const PrintfRing& ring) {
                             const uint32_t cpus = shared_ref(gpu_run_state.cpunr).load();
                             if (cpus != static_cast<uint32_t>(cpunr)) {
                               device_assert_fail(page, ring, at, kAssertRunArgs,
                                                  "GPU secondary grid: cpunr %d; run has %u", cpunr, cpus);
                               return false;
                             }
                             return true;
                           });
  }
};

}  // namespace

KAVRI_GLOBAL void f81() { KAVRI_WARP_BODY(PoolSetupWarp); }
KAVRI_GLOBAL void f78(IPCPage* ipc, int32_t cpunr) { KAVRI_WARP_BODY(RunSetupWarp, ipc, cpunr); }
KAVRI_GLOBAL void f79(int32_t q, int32_t n) { KAVRI_WARP_BODY(ShapeSetupWarp, q, n); }
KAVRI_GLOBAL void f80() { KAVRI_WARP_BODY(SlotCheckWarp); }
KAVRI_GLOBAL void gpu_nvme_main(int32_t q) { KAVRI_WARP_BODY(PrimaryWarp, q); }
KAVRI_GLOBAL void gpu_k2(int32_t cpunr) { KAVRI_WARP_BODY(SecondaryWarp, cpunr); }

KAVRI_REGISTER_KERNEL(f81, PoolSetupWarp);
KAVRI_REGISTER_KERNEL(f78, RunSetupWarp, IPCPage*, int32_t);
KAVRI_REGISTER_KERNEL(f79, ShapeSetupWarp, int32_t, int32_t);
KAVRI_REGISTER_KERNEL(f80, SlotCheckWarp);
KAVRI_REGISTER_KERNEL(gpu_nvme_main, PrimaryWarp, int32_t);
KAVRI_REGISTER_KERNEL(gpu_k2, SecondaryWarp, int32_t);

}  // namespace kavri::gpu

namespace kavri {

namespace {
// GPUDevice reads and clears the event list through these.
[[maybe_unused]] const bool cc_events_bound = (bind_cc_event_symbols(&gpu::cc_event_nr, &gpu::cc_event_list), true);
}  // namespace

const GpuQueueSymbols& gpu_queue_symbols() {
  using namespace gpu;
  static const GpuQueueSymbols symbols{
      reinterpret_cast<const void*>(&f78),
      reinterpret_cast<const void*>(&f79),
      reinterpret_cast<const void*>(&f80),
      reinterpret_cast<const void*>(&f81),
      reinterpret_cast<const void*>(&gpu_nvme_main),
      reinterpret_cast<const void*>(&gpu_k2),
      &dma_pool,
      &addr_offs,
      &gpu::nvme_qps,
      &kern_paddr_tbls,
      &gpu_paddr_tbls,
      &bar1_paddr_base,
      &bar1_gaddr_base,
      &bar1_page_nr,
      &bar1_paddr_tbl,
      &bar1_gaddr_pdprp,
      &bar1_gaddr_pdp2p,
      &bar1_counter_pages,
      &globalPrintfBuffer,
      &printfBufferPtr,
      &printfBufferLength,
      &cc_event_nr,
      &cc_event_list,
      &raid_pool_used,
      &raid_cmd_pool,
      &pjob_pool,
      &member_cid_map,
      &prp_slot_bitmap,
      &prp_slots_reserved,
      &member_out,
      &gpu_run_state,
      &bg_job,
  };
  return symbols;
}

}  // namespace kavri
