// The gpu_queue module: the kernels the host launches and the device variables it fills.
// The persistent kernels are idle servers of the drive-group slots here: they keep their
// watchdog stamps alive and return when the host restarts them. Contract: gpu_modules.h.

#include <cstdint>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/device_module.h"
#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/device_signals.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/ipc_page.h"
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

// f81: the pools start empty.
struct PoolSetupWarp {
  KAVRI_HD void init(const WarpAt&) {}
  KAVRI_HD bool step(const WarpAt& at) {
    if (first_warp(at)) {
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

struct PrimaryWarp {
  int32_t q;
  KAVRI_HD void init(const WarpAt&, int32_t queues) { q = queues; }
  KAVRI_HD bool step(const WarpAt& at) {
    IPCPage* ipc = run_ipc();
    uint32_t* stamps = ipc == nullptr ? nullptr : &ipc->primary_stamps[0][0];
    return persistent_step(at, stamps, kIpcPrimaryWarps, kIpcPrimaryBlocks, [&](IPCPage* page, const PrintfRing& ring) {
      const uint32_t blocks = shared_ref(gpu_run_state.primary_blocks).load();
      const uint32_t queues = shared_ref(gpu_run_state.io_queues).load();
      if (blocks != at.grid_blocks || queues != static_cast<uint32_t>(q)) {
        device_assert_fail(page, ring, at, kAssertRunArgs, "GPU primary grid: %u blocks, q %d; run has %u, %u",
                           at.grid_blocks, q, blocks, queues);
        return false;
      }
      return true;
    });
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
