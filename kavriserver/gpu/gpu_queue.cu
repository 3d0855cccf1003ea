// The gpu_queue module: the kernels the host launches and the device variables it fills.
// Contract: gpu_modules.h. The persistent kernels keep their watchdog stamps alive and
// return when the host restarts them.
//
// The split between the grids: the primary grid (gpu_nvme_main) serves the drive-group
// queues, each queue by one warp (serve_queues says which), which takes its entries,
// checks them and completes them (dg_queue.h has the protocol). The secondary grid (gpu_k2) has no queue of its own yet.
//
// Drive groups served: those of the run's served slots whose layout is valid
// (raid_layout.h) and whose members are all fake drives (they have no device; their part
// completes at once, reads as zeros). Groups with other members are not fetched from: their
// entries wait in their queues.

#include <cstdint>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/device_module.h"
#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/device_signals.h"
#include "kavriserver/gpu/dg_pools.h"
#include "kavriserver/gpu/dg_queue.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/gpu/raid_layout.h"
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
struct GroupView {
  uint16_t mode;
  uint32_t members;
  uint64_t block_num;
  uint64_t placed;
};

inline constexpr uint8_t kPdTypeFake = 4;
inline constexpr uint8_t kPdTypeMask = 0x3F;

// The group of slot d as the kernels can serve it now; false when they cannot.
KAVRI_HD inline bool group_view(IPCPage* ipc, int d, GroupView* g) {
  IPCDGSlot& slot = ipc->dg_slots[d];
  g->mode = shared_ref(slot.mode).load(kRelaxed);
  g->members = shared_ref(slot.member_count).load(kRelaxed);
  g->block_num = shared_ref(slot.block_num).load(kRelaxed);
  if (!layout_valid(g->mode, g->members)) return false;
  for (uint32_t m = 0; m < g->members; ++m) {
    if ((shared_ref(slot.members[m].type_flags).load(kRelaxed) & kPdTypeMask) != kPdTypeFake) return false;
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

// One pass over queue qid of group d by its warp.
KAVRI_HD inline void serve_dg_queue(int d, uint32_t qid, const GroupView& g) {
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
  const uint32_t tail = shared_ref(*reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(r.sq_db_gpu))).load();
  const uint32_t cq_head = shared_ref(*reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(r.cq_db_gpu))).load();
  if (tail >= kDgQueueDepth || cq_head >= kDgQueueDepth) return;
  const uint8_t* sq = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.sq_gpu));
  uint8_t* cq = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r.cq_gpu));
  RaidCmdPoolHead* head = raid_cmd_head(cmd_pool());
  for (uint32_t n = 0; n < kFetchPerStep && dg_sq_head(r) != tail; ++n) {
    const uint32_t unreleased = (dg_cq_tail(r) + kDgQueueDepth - cq_head) % kDgQueueDepth;
    if (unreleased + dg_inflight(r) >= kDgQueueDepth - 1) break;
    uint32_t index = 0;
    RaidCmd* cmd = cmd_alloc(&index);
    if (cmd == nullptr) break;
    const uint32_t slot = dg_sq_head(r);
    const DgEntry e = read_dg_entry(sq + uint64_t{slot} * kSqEntryBytes);
    dg_sq_head(r) = (slot + 1) % kDgQueueDepth;
    ++dg_inflight(r);
    cmd->state = kCmdFetched;
    cmd->dg = static_cast<uint8_t>(d);
    cmd->qid = static_cast<uint16_t>(qid);
    cmd->cid = e.cid;
    cmd->sq_slot = static_cast<uint16_t>(slot);
    cmd->opcode = e.opcode;
    cmd->blocks = entry_blocks(e);
    cmd->slba = e.slba;
    cmd->prp1 = e.prp1;
    cmd->prp2 = e.prp2;
    cmd->started = device_clock_ns();
    shared_ref(head->fetched).fetch_add(1, kRelaxed);
    cmd->status = execute_on_fake_members(g, e);
    cmd->state = kCmdDone;
    write_cqe(cq, dg_cq_tail(r), static_cast<uint16_t>(dg_sq_head(r)), static_cast<uint16_t>(qid), cmd->cid,
              cmd->status, r.cq_phase);
    dg_cq_tail(r) = (dg_cq_tail(r) + 1) % kDgQueueDepth;
    if (dg_cq_tail(r) == 0) r.cq_phase ^= 1;
    --dg_inflight(r);
    shared_ref(head->completed).fetch_add(1, kRelaxed);
    cmd_free(index);
  }
}

// Every queue of the served groups that falls to this warp. lumport submits to the queue of
// its processor, so a group's queues 1 .. min(cpunr, 128) are served. Queue qid of group d
// will send to its members' I/O queue (qid - 1) mod q + 1, and each member queue has one
// producer: the group queues that share a member queue fall to the same warp.
KAVRI_HD inline void serve_queues(IPCPage* ipc, const WarpAt& at, uint32_t q) {
  const uint32_t served = shared_ref(gpu_run_state.served_slots).load();
  const uint32_t cpus = shared_ref(gpu_run_state.cpunr).load();
  const uint32_t warps = at.grid_blocks * (at.block_threads / kWarpSize);
  const uint32_t me = at.block * (at.block_threads / kWarpSize) + at.warp;
  if (warps == 0 || q == 0) return;
  const uint32_t queues = cpus < static_cast<uint32_t>(kDgQpsPerGroup) ? cpus : static_cast<uint32_t>(kDgQpsPerGroup);
  for (int d = 0; d < kIpcDgSlots; ++d) {
    if ((served >> d & 1u) == 0) continue;
    GroupView g{};
    if (!group_view(ipc, d, &g)) continue;
    for (uint32_t qid = 1; qid <= queues; ++qid) {
      const uint32_t member_queue = (qid - 1) % q;
      if ((static_cast<uint32_t>(d) * q + member_queue) % warps == me) serve_dg_queue(d, qid, g);
    }
  }
}

struct PrimaryWarp {
  int32_t q;
  KAVRI_HD void init(const WarpAt&, int32_t queues) { q = queues; }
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
    // Every command taken completes within the step that took it, so a warp that returns
    // leaves nothing in flight; entries not taken wait for the next run.
    if (done || at.lane != 0) return done;
    serve_queues(ipc, at, static_cast<uint32_t>(q));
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
      &gpu_run_state,
  };
  return symbols;
}

}  // namespace kavri
