#pragma once

// The host side of the persistent kernels: the one-time copy of the DMA tables to the GPU,
// a run of the two persistent grids (launch, watch, end), and the copies a diagnostic
// report takes. Free functions; the GPU thread is their only caller except where said.
//
// A run (launch_gpu_kernel), on the GPU thread with gpu_lock held except in its waits:
//   give up (acknowledged, nothing left behind): cpunr above 128, a GPU with 4
//     multiprocessors or fewer, a failed queue-record copy, no active slot, a failure of
//     any CUDA call before a persistent grid runs;
//   start: stamps armed, two streams, the printf ring, the set-up kernels (f78, f79, f80)
//     checked, the primary grid (n = min(multiprocessors - 4, 20) blocks of 192 threads)
//     and the secondary grid (4 blocks of 1024); acknowledged. Once the primary grid runs
//     the run goes on to its end even if the secondary launch fails.
//   watch: while the versions are equal and nothing asserted, wait on `wake` (the lock
//     released) in steps of at most 0.5 s; every 0.5 s of machine time the watches run.
//   end: progress_dg = -1; the streams are waited for the same way (watching, looking for
//     an assertion); then streams, ring and device synchronised and freed.
//   assertion: park; the default park waits on `wake` in 60 s steps for ever, the lock
//     released, so kicks still get in (and see the assertion). A park that returns (tests)
//     lets the run end as above.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/ipc_page.h"
#include "port/cuda.h"

namespace kavri {

class GPUDevice;

// The largest processor count the kernels serve.
inline constexpr int kNVMeMaxDGQNR = 128;
// Blocks of the primary grid: min(sm_count - 4, 20); 0 when the GPU has too few
// multiprocessors for a run.
int primary_block_count(int sm_count);

// The BAR1 values the kernels are given (all zero without a BAR1 window).
struct GpuBar1Values {
  uint64_t paddr_base = 0;
  uint64_t gaddr_base = 0;
  uint64_t page_nr = 0;
  const uint64_t* paddr_tbl = nullptr;       // page_nr physical addresses
  uint64_t gaddr_pdprp = 0;
  uint64_t gaddr_pdp2p = 0;
  const uint64_t* counter_pages = nullptr;   // three addresses, or null
};

// Copies the pool reply, the address offsets, the host queue-record table, each node's
// two pool page tables and the BAR1 values to the GPU, then runs f81. 0; -5 (a copy, a
// pool reply whose page tables cannot be read as it says, or f81 failed); -12 (device
// memory). A failure leaves no page-table copy behind. Logged at error level.
int init_gpu_resources(const KAVRI_DMA_Pool& pool, const DmaAddrOffs& addr_offs, const GpuBar1Values& bar1);
// The same with the values of the DMA space (its BAR1 region's, when it has one).
int init_gpu_resources(const DMASpace& dma);
// Frees what init_gpu_resources allocated. Safe to call when nothing is allocated.
void free_gpu_resources();

// Copies the records of `changed` (indexes of nvme_qps) from the host table to the GPU in
// ascending order and removes from the set every record it copied; indexes outside the
// table are dropped with a log line. 0; -5 (the records not copied stay in the set).
int update_nvme_qps(std::set<int>& changed);

// Asks for a 33 % shared-memory carveout for both persistent kernels. cudaSuccess or the
// CUDA error.
cudaError_t set_grid_attributes();

struct GpuLaunchHooks {
  // Called after an assertion with gpu_lock held; empty: wait for ever.
  std::function<void(std::unique_lock<std::mutex>& gpu_lock)> park;
};

// One run of the persistent kernels (see above). `acknowledge` wakes the kickers (called
// with gpu_lock held, once per run). Returns when the run has ended; after an assertion
// only if the park returns. `dma` may be null (no BAR1 clock to publish).
void launch_gpu_kernel(GPUDevice& gpu, const DMASpace* dma, std::unique_lock<std::mutex>& gpu_lock,
                       std::condition_variable& wake, const std::function<void()>& acknowledge, IPCPage* ipc,
                       uint64_t ipc_gpu, int cpunr, uint32_t q, std::set<int>& changed,
                       const GpuLaunchHooks& hooks = {});

// --- the watches ------------------------------------------------------------------------

// The machine's time in seconds since 1970, low 32 bits: what the stamps hold.
uint32_t gpu_watch_clock();

// Whether a stamp `age` seconds old is reported now: at 3 s; every 10 s up to 60 s; every
// 600 s below an hour; every hour after.
bool gpu_watchdog_due(uint32_t age);
// Re-arms answered stamps with `now` and reports the others that are due ("GPU Kernel {}
// Block {} Warp {} no response over {} seconds"). True when a stamp is still unanswered.
bool gpu_watchdog_check(IPCPage* ipc, uint32_t now, int primary_blocks);

// The process-wide clock cap in MHz; it starts at 1200 and only decreases.
extern std::atomic<uint32_t> gpu_thermal_cap;
// Lowers the cap to clock - 15 when the SM clock (non-zero, at least 465 MHz) is below it,
// locks the clocks there and publishes the clock through the BAR1 region when there is one.
void gpu_thermal_step(GPUDevice& gpu, DMABar1Region* bar1);

// Logs each instance whose DMA error count changed since `snapshot`, and takes it in.
void gpu_dma_error_step(IPCPage* ipc, std::array<uint32_t, kIpcPdInstances>& snapshot);

// The three watches of one time-out.
struct GpuWatch {
  GPUDevice* gpu = nullptr;
  DMABar1Region* bar1 = nullptr;
  IPCPage* ipc = nullptr;
  int primary_blocks = 0;
  std::array<uint32_t, kIpcPdInstances> dma_snapshot{};
};
void gpu_watch_step(GpuWatch& watch, uint32_t now);

// --- the diagnostic report ----------------------------------------------------------------

// Copies raid_pool_used to out[0], raid_cmd_pool to out[8] and pjob_pool after it
// (kDiagPoolsBytes in all) on a stream of its own. 0; -1 (logged).
int copy_gpu_diag_pools(uint8_t* out);

}  // namespace kavri
