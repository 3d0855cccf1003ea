/*
 * Prepares device memory for two long-running kernel grids and drives them through one run at a
 * time. init_gpu_resources fills the device symbols, copies the page tables and sets up the pools,
 * which has to happen before a run starts. launch_gpu_kernel then sends changed queue records,
 * arms the watch, runs the set-up kernels and starts each grid on its own stream. It stays in a
 * wait that releases the caller's lock until the page's two versions differ or a kernel asserts,
 * and meanwhile steps the watches for silent warps, clock drops and DMA errors. The IPC page is
 * the state shared with the kernels; the device tables outlive a run and are guarded by their own
 * mutex.
 */
#include "kavriserver/gpu/gpu_launch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/gpu_printf.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "port/win32.h"

namespace kavri {

// Clock limit in MHz that gpu_thermal_step compares against and lowers. Nothing in that step
// raises it again.
std::atomic<uint32_t> gpu_thermal_cap{1200};

namespace {

// Multiprocessors left out when the primary grid is sized, see primary_block_count.
constexpr int kReservedSms = 4;
constexpr int kMaxPrimaryBlocks = kIpcPrimaryBlocks;
constexpr unsigned kSetupBlocks = 4;
constexpr unsigned kSetupThreads = 512;
constexpr unsigned kPrimaryThreads = kIpcPrimaryWarps * 32;      // 192
constexpr unsigned kSecondaryThreads = kIpcSecondaryWarps * 32;  // 1024
// Dynamic shared memory per block, passed at the launch of both grids.
constexpr size_t kGridSharedBytes = 8;
constexpr int kCarveoutPercent = 33;
constexpr uint64_t kPageBytes = 4096;
// A clock below this is not lowered further, so the lowest value gpu_thermal_step can lock is 465
// - 15 = 450 MHz.
constexpr uint32_t kMinThrottleMhz = 465;
constexpr uint32_t kThrottleStepMhz = 15;
constexpr auto kWatchPeriod = std::chrono::milliseconds(500);
constexpr auto kFirstWaitStep = std::chrono::milliseconds(1);
constexpr auto kParkStep = std::chrono::seconds(60);

const char* err_text(cudaError_t e) { return cudaGetErrorString(e); }

// Device allocations of init_gpu_resources.
struct Resources {
  std::mutex mutex;
  // Device addresses kept as integers and indexed by node id, not by position in the pool's node
  // list. 0 means that the node has no table.
  uint64_t kern_tables[kPaddrTableEntries] = {};  // guarded by mutex
  uint64_t gpu_tables[kPaddrTableEntries] = {};   // guarded by mutex
  uint64_t bar1_table = 0;                        // guarded by mutex
};

Resources& resources() {
  static Resources r;
  return r;
}

// The caller holds r.mutex. Each address is zeroed once freed, so a second call frees nothing, and
// a partly filled set left by a failed init is handled the same way.
void free_resources_locked(Resources& r) {
  for (size_t i = 0; i < kPaddrTableEntries; ++i) {
    if (r.kern_tables[i] != 0) cudaFree(reinterpret_cast<void*>(static_cast<uintptr_t>(r.kern_tables[i])));
    if (r.gpu_tables[i] != 0) cudaFree(reinterpret_cast<void*>(static_cast<uintptr_t>(r.gpu_tables[i])));
    r.kern_tables[i] = 0;
    r.gpu_tables[i] = 0;
  }
  if (r.bar1_table != 0) cudaFree(reinterpret_cast<void*>(static_cast<uintptr_t>(r.bar1_table)));
  r.bar1_table = 0;
}

// Logs the caller's text on failure and returns false, so calls can be chained with || and the
// first failure stops the rest.
bool copy_symbol(const void* symbol, const void* src, size_t bytes, const char* failure) {
  const cudaError_t e = cudaMemcpyToSymbol(symbol, src, bytes, 0, cudaMemcpyHostToDevice);
  if (e == cudaSuccess) return true;
  spdlog::error("{}", failure);
  return false;
}

// Copies one node's pool page table (pt_pages pages at host address pt_host) to new device
// memory. 0; -12; -5.
int copy_page_table(uint64_t pt_host, uint64_t pt_pages, uint64_t* device_out) {
  // An empty table is a success that leaves *device_out untouched, which the caller has set to 0.
  if (pt_pages == 0) return 0;
  void* device = nullptr;
  if (cudaMalloc(&device, pt_pages * kPageBytes) != cudaSuccess) {
    spdlog::error("Unable to allocate device memory for a DMA pool page table ({} pages)", pt_pages);
    return -12;
  }
  *device_out = reinterpret_cast<uintptr_t>(device);
  // The address was handed out before this copy, so when the copy fails the caller's cleanup still
  // finds and frees the memory.
  if (cudaMemcpy(device, reinterpret_cast<const void*>(static_cast<uintptr_t>(pt_host)), pt_pages * kPageBytes,
                 cudaMemcpyHostToDevice) != cudaSuccess) {
    spdlog::error("Unable to copy a DMA pool page table to device memory");
    return -5;
  }
  return 0;
}

// Where a node's page table lies in the process: 0 when its pool is not mapped here.
uint64_t page_table_host(uint64_t pt_paddr, uint64_t host_offset) {
  // An offset of all ones marks a pool that is not mapped. Otherwise the unsigned sum gives the
  // host address, for example 0x5000 + 0x1000 = 0x6000, and wrap-around lets an offset reach a
  // lower address as well.
  return host_offset == ~uint64_t{0} ? 0 : pt_paddr + host_offset;
}

// The caller holds r.mutex and has already freed the earlier tables, because the memset below
// would lose their addresses. On failure this returns with whatever it allocated still recorded in
// r, and the caller frees it.
int init_locked(Resources& r, const KAVRI_DMA_Pool& pool, const DmaAddrOffs& addr_offs, const GpuBar1Values& bar1) {
  const GpuQueueSymbols& s = gpu_queue_symbols();
  std::memset(r.kern_tables, 0, sizeof(r.kern_tables));
  std::memset(r.gpu_tables, 0, sizeof(r.gpu_tables));
  // The pool's geometry is checked as the DMA space checks it; here also that each page
  // table lies in a pool this process mapped.
  if (std::string why; !dma_pool_valid(pool, &why)) {
    spdlog::error("KAVRI_DMA_Pool refused: {}", why);
    return -5;
  }
  // The page table fills the last pages of its pool, from pt_start to the end. With 1000 pages and
  // a start of 998 that is 2 pages, or 8192 bytes to copy.
  const uint64_t kern_pt_pages = uint64_t{pool.kern_pages} - pool.kern_pt_start;
  const uint64_t gpu_pt_pages = uint64_t{pool.gpu_pages} - pool.gpu_pt_start;
  for (uint32_t k = 0; k < pool.node_nr; ++k) {
    // k walks the list of nodes while n is the node's id, which indexes the address, offset and
    // table arrays. Ids need not be consecutive.
    const uint8_t n = pool.node_id[k];
    // Row 1 of addr_offs holds the host offsets of the kernel pools, row 3 those of the GPU pools.
    const uint64_t kern_host = page_table_host(pool.kern_pt_paddr[n], addr_offs[1][n]);
    const uint64_t gpu_host = page_table_host(pool.gpu_pt_paddr[n], addr_offs[3][n]);
    // A table of no pages does not need a mapping; only one with something to copy must have a
    // host address.
    if ((kern_pt_pages != 0 && kern_host == 0) || (gpu_pt_pages != 0 && gpu_host == 0)) {
      spdlog::error("KAVRI_DMA_Pool node {}: a page table outside its mapped pool", n);
      return -5;
    }
    int rc = copy_page_table(kern_host, kern_pt_pages, &r.kern_tables[n]);
    if (rc == 0) rc = copy_page_table(gpu_host, gpu_pt_pages, &r.gpu_tables[n]);
    if (rc != 0) return rc;
  }
  // These symbols receive device addresses, so they can be written only after the loop has
  // allocated and filled each table.
  if (!copy_symbol(s.kern_paddr_tbls, r.kern_tables, sizeof(r.kern_tables),
                   "Unable to copy kern_apddr_tbls to device memory") ||
      !copy_symbol(s.gpu_paddr_tbls, r.gpu_tables, sizeof(r.gpu_tables),
                   "Unable to copy gpu_apddr_tbls to device memory") ||
      !copy_symbol(s.bar1_paddr_base, &bar1.paddr_base, 8, "Unable to copy bar1_paddr to device memory") ||
      !copy_symbol(s.bar1_gaddr_base, &bar1.gaddr_base, 8, "Unable to copy bar1_base to device memory") ||
      !copy_symbol(s.bar1_page_nr, &bar1.page_nr, 8, "Unable to copy bar1_pgnr to device memory")) {
    return -5;
  }
  // Zero pages means no BAR1 window: no table is allocated and the 0 in r.bar1_table is what goes
  // to the device below. The division guards the size computation, since page_nr * 8 could
  // otherwise wrap to a small allocation.
  if (bar1.page_nr != 0) {
    if (bar1.paddr_tbl == nullptr || bar1.page_nr > UINT64_MAX / 8) {
      spdlog::error("BAR1 window of {} pages without its page table", bar1.page_nr);
      return -5;
    }
    void* device = nullptr;
    if (cudaMalloc(&device, bar1.page_nr * 8) != cudaSuccess) {
      spdlog::error("Unable to allocate device memory for the BAR1 page table");
      return -12;
    }
    // Recorded before the copy so that a failing copy does not leak the allocation.
    r.bar1_table = reinterpret_cast<uintptr_t>(device);
    if (cudaMemcpy(device, bar1.paddr_tbl, bar1.page_nr * 8, cudaMemcpyHostToDevice) != cudaSuccess) {
      spdlog::error("Unable to copy the BAR1 page table to device memory");
      return -5;
    }
  }
  // The counter pages are optional. When present they are three 8-byte addresses, hence 24 bytes;
  // when null the device symbol is left as it was.
  if (!copy_symbol(s.bar1_paddr_tbl, &r.bar1_table, 8, "Unable to copy bar1_paddr_tbl to device memory") ||
      !copy_symbol(s.bar1_gaddr_pdprp, &bar1.gaddr_pdprp, 8, "Unable to copy bar1_pdprp to device memory") ||
      !copy_symbol(s.bar1_gaddr_pdp2p, &bar1.gaddr_pdp2p, 8, "Unable to copy bar1_pdp2p to device memory") ||
      (bar1.counter_pages != nullptr &&
       !copy_symbol(s.bar1_counter_pages, bar1.counter_pages, 24, "Unable to copy bar1_counter_pages to device memory"))) {
    return -5;
  }
  // The pools are set up once; a device without an image for the kernels fails here.
  cudaGetLastError();
  // The launch reports only errors in starting the kernel. Failures while it runs surface at the
  // synchronize, and the error state was cleared just before so that an older error is not blamed
  // on f81.
  cudaError_t e = cudaLaunchKernel(s.f81, dim3(kSetupBlocks), dim3(kSetupThreads), nullptr, 0, nullptr);
  if (e == cudaSuccess) e = cudaDeviceSynchronize();
  if (e == cudaSuccess) e = cudaGetLastError();
  if (e != cudaSuccess) {
    spdlog::error("Failed to set up the GPU kernels' pools (f81): {}", err_text(e));
    return -5;
  }
  return 0;
}

// The per-run allocations of launch_gpu_kernel; whatever exists is released by release().
struct RunResources {
  cudaStream_t stream1 = nullptr;
  cudaStream_t stream2 = nullptr;
  bool ring = false;

  // Waits for the work on both streams, so calling it while a grid runs blocks until that grid
  // returns. Members that were not set are skipped and the others are reset, which lets every
  // early exit call it whatever stage was reached.
  void release() {
    if (stream1 != nullptr) {
      cudaStreamSynchronize(stream1);
      cudaStreamDestroy(stream1);
    }
    if (stream2 != nullptr) {
      cudaStreamSynchronize(stream2);
      cudaStreamDestroy(stream2);
    }
    stream1 = stream2 = nullptr;
    cudaDeviceSynchronize();
    if (ring) {
      // Comes after the waits because a running kernel may still write to the ring. Taking it
      // withdraws it from the host's dump code before the memory is freed, and the zeros keep the
      // device from holding the freed address.
      const uint64_t start = take_gpu_printf_ring();
      if (start != 0) cudaFree(reinterpret_cast<void*>(static_cast<uintptr_t>(start)));
      const uint64_t zero = 0;
      const uint32_t zero32 = 0;
      const GpuQueueSymbols& s = gpu_queue_symbols();
      cudaMemcpyToSymbol(s.globalPrintfBuffer, &zero, 8, 0, cudaMemcpyHostToDevice);
      cudaMemcpyToSymbol(s.printfBufferPtr, &zero, 8, 0, cudaMemcpyHostToDevice);
      cudaMemcpyToSymbol(s.printfBufferLength, &zero32, 4, 0, cudaMemcpyHostToDevice);
      ring = false;
    }
  }
};

// A run lasts as long as the two versions agree; a difference is the request to end it.
bool versions_equal(IPCPage* ipc) {
  return shared_ref(ipc->requested_version).load() == shared_ref(ipc->applied_version).load();
}

// Either field is enough, so an assertion counts both when its code is set and when it is only
// marked as reported.
bool asserted(IPCPage* ipc) {
  return shared_ref(ipc->assert_code).load() != 0 || shared_ref(ipc->assert_reported).load() != 0;
}

// Arms the watch fields of a run and clears its DMA counters.
void arm_watch(IPCPage* ipc, int n, uint32_t now) {
  // Stamps start at the launch time rather than 0, because 0 means "answered". A warp that does
  // not come up at all is therefore aged from here. Only the n primary blocks of this run are
  // armed.
  for (int b = 0; b < n; ++b) {
    for (int w = 0; w < kIpcPrimaryWarps; ++w) shared_ref(ipc->primary_stamps[b][w]).store(now);
    shared_ref(ipc->primary_flags[b]).store(0);
  }
  for (int b = 0; b < kIpcSecondaryBlocks; ++b) {
    for (int w = 0; w < kIpcSecondaryWarps; ++w) shared_ref(ipc->secondary_stamps[b][w]).store(now);
  }
  for (auto& flag : ipc->secondary_flags) shared_ref(flag).store(0);
  shared_ref(ipc->primary_block_count).store(static_cast<uint32_t>(n));
  for (auto& count : ipc->dma_errors) shared_ref(count).store(0);
  // Orders the stores above ahead of what follows, so the kernels do not start against fields of
  // an earlier run.
  shared_fence();
}

// Waits on `wake` (gpu_lock released) in growing steps of at most the watch period until
// `done` holds or an assertion shows; runs the watches every watch period of machine time.
// True when it ended on an assertion.
template <class Done>
bool watch_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, GpuWatch& watch,
                 uint64_t* next_watch_ms, Done done) {
  // The waits grow 1, 2, 4 ... 256 and then stay at 500 ms. Each call starts again at 1 ms, so a
  // condition that comes true early is seen quickly.
  auto step = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstWaitStep);
  for (;;) {
    // Tested before done(), so when both hold the run counts as asserted.
    if (asserted(watch.ipc)) return true;
    if (done()) return false;
    // Other threads can take gpu_lock only during this wait. An early or spurious wake-up does no
    // harm, as the loop tests everything again.
    wake.wait_for(lock, step);
    step = std::min(step * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kWatchPeriod));
    const uint64_t now_ms = GetTickCount64();
    // The watch has its own deadline, so frequent notifications do not make it run more often. The
    // deadline belongs to the caller and carries over into the next call.
    if (now_ms >= *next_watch_ms) {
      gpu_watch_step(watch, gpu_watch_clock());
      *next_watch_ms = now_ms + static_cast<uint64_t>(kWatchPeriod.count());
    }
  }
}

void default_park(std::unique_lock<std::mutex>& lock, std::condition_variable& wake) {
  // Does not return. The thread stays here, giving up the lock during each wait, so the release at
  // the end of the run is not reached.
  for (;;) wake.wait_for(lock, kParkStep);
}

}  // namespace

// With 4 multiprocessors or fewer the result is 0, which the launch refuses; 5 give 1 block and 10
// give 6, up to the limit of kIpcPrimaryBlocks.
int primary_block_count(int sm_count) { return std::max(0, std::min(sm_count - kReservedSms, kMaxPrimaryBlocks)); }

// Returns 0, -12 when device memory runs out, or -5 for other failures. It may be called again:
// the old tables are freed before new ones are built, and a failure while building them leaves
// none allocated.
int init_gpu_resources(const KAVRI_DMA_Pool& pool, const DmaAddrOffs& addr_offs, const GpuBar1Values& bar1) {
  const GpuQueueSymbols& s = gpu_queue_symbols();
  if (!copy_symbol(s.dma_pool, &pool, kDmaPoolBytes, "Unable to copy KAVRI_DMA_Pool to device memory") ||
      !copy_symbol(s.addr_offs, addr_offs.data(), kAddrOffsBytes, "Unable to copy dmapool_paddr to device memory") ||
      !copy_symbol(s.nvme_qps, nvme_qps, sizeof(nvme_qps), "Unable to copy nvme_qps to device memory")) {
    return -5;
  }
  Resources& r = resources();
  std::lock_guard<std::mutex> lock(r.mutex);
  free_resources_locked(r);
  const int rc = init_locked(r, pool, addr_offs, bar1);
  if (rc != 0) free_resources_locked(r);
  return rc;
}

int init_gpu_resources(const DMASpace& dma) {
  GpuBar1Values bar1;
  // Declared outside the block because bar1.counter_pages may point here until the call at the end
  // has copied the values.
  uint64_t counters[3] = {};
  if (const DMABar1Region* region = dma.bar1_region(); region != nullptr) {
    const std::vector<uint64_t>& pages = region->page_paddrs();
    bar1.paddr_base = pages.empty() ? 0 : pages.front();
    bar1.gaddr_base = region->gpu_addr();
    bar1.page_nr = pages.size();
    bar1.paddr_tbl = pages.data();
    bar1.gaddr_pdprp = region->pdprp_base();
    bar1.gaddr_pdp2p = region->pdp2p_base();
    const auto& pages3 = region->counter_pages();
    // The first page's address decides for all three: when it is 0, counter_pages stays unset and
    // the device symbol is not written.
    if (pages3[0].gpu_addr != 0) {
      for (size_t i = 0; i < 3; ++i) counters[i] = pages3[i].gpu_addr;
      bar1.counter_pages = counters;
    }
  }
  return init_gpu_resources(dma.pool(), dma.addr_offs(), bar1);
}

// Call it when no grid runs, since the device symbols hold the addresses freed here. A repeated
// call finds only zeros.
void free_gpu_resources() {
  Resources& r = resources();
  std::lock_guard<std::mutex> lock(r.mutex);
  free_resources_locked(r);
}

// Sends the listed queue records to the device and removes from the set what arrived, so a failed
// record is tried again by the next call. With {-1, 2, 5} and a failing copy of 5, -1 is dropped
// as invalid, 2 is copied and removed, and the call returns -5 with {5} left. It waits for the
// whole device and so belongs before the grids start.
int update_nvme_qps(std::set<int>& changed) {
  void* device = nullptr;
  if (cudaGetSymbolAddress(&device, gpu_queue_symbols().nvme_qps) != cudaSuccess) {
    spdlog::error("Unable to get symbol address of RAIDCmd pool");
    return -5;
  }
  cudaGetLastError();  // what an earlier call left is not this copy's
  std::vector<int> copied;
  int rc = 0;
  for (auto it = changed.begin(); it != changed.end();) {
    const int k = *it;
    if (k < 0 || static_cast<size_t>(k) >= kNvmeQpRecords) {
      spdlog::error("nvme_qps record {} does not exist; not copied", k);
      // An index out of range could not succeed later either, so it leaves the set at once and
      // does not count as a failure.
      it = changed.erase(it);
      continue;
    }
    if (cudaMemcpy(static_cast<uint8_t*>(device) + static_cast<size_t>(k) * kNvmeQpRecordBytes, &nvme_qps[k],
                   kNvmeQpRecordBytes, cudaMemcpyHostToDevice) != cudaSuccess) {
      spdlog::error("cudaMemcpy launch error");
      rc = -5;
      break;
    }
    copied.push_back(k);
    ++it;
  }
  if (rc == 0) {
    // Until this wait succeeds nothing is removed from the set; an error here keeps all the valid
    // records for another try.
    cudaError_t e = cudaDeviceSynchronize();
    if (e == cudaSuccess) e = cudaGetLastError();
    if (e != cudaSuccess) {
      spdlog::error("cudaMemcpy result error {}", err_text(e));
      return -5;
    }
  }
  for (int k : copied) changed.erase(k);
  return rc;
}

// Asks for a split of on-chip memory between cache and shared memory, which applies to later
// launches and must therefore come before the grids start. The driver treats it as a preference,
// so the attributes are read back for the log. The first error ends the loop.
cudaError_t set_grid_attributes() {
  const GpuQueueSymbols& s = gpu_queue_symbols();
  spdlog::debug("Shared memory ratio = {}", kCarveoutPercent);
  struct Grid {
    const void* func;
    const char* name;
  };
  for (const Grid& g : {Grid{s.gpu_nvme_main, "primary"}, Grid{s.gpu_k2, "secondary"}}) {
    cudaError_t e = cudaFuncSetAttribute(g.func, cudaFuncAttributePreferredSharedMemoryCarveout, kCarveoutPercent);
    cudaFuncAttributes attrs{};
    if (e == cudaSuccess) e = cudaFuncGetAttributes(&attrs, g.func);
    if (e != cudaSuccess) {
      spdlog::debug("Set {} grid attributes {} failed", g.name, static_cast<int>(e));
      return e;
    }
    spdlog::debug("Set {} grid attributes ({}, {}, {})", g.name, attrs.preferredShmemCarveout, attrs.sharedSizeBytes,
                  attrs.maxDynamicSharedSizeBytes);
  }
  return cudaSuccess;
}

// The caller holds gpu_lock, and it is given up only inside the waits. acknowledge() runs exactly
// once on every path: after clean-up when the launch is abandoned, or right after the grids were
// started. An unhandled assertion parks the thread here for good unless the hooks supply a park
// that returns.
void launch_gpu_kernel(GPUDevice& gpu, const DMASpace* dma, std::unique_lock<std::mutex>& gpu_lock,
                       std::condition_variable& wake, const std::function<void()>& acknowledge, IPCPage* ipc,
                       uint64_t ipc_gpu, int cpunr, uint32_t q, std::set<int>& changed,
                       const GpuLaunchHooks& hooks) {
  const GpuQueueSymbols& s = gpu_queue_symbols();
  RunResources run;
  // Releases first, so whoever is waiting for the acknowledgement finds the streams and the ring
  // already gone.
  auto give_up = [&] {
    run.release();
    acknowledge();
  };
  if (cpunr > kNVMeMaxDGQNR) {
    spdlog::error("cpunr({}) > NVMeMaxDGQNR({})", cpunr, kNVMeMaxDGQNR);
    return give_up();
  }
  const int sm_count = gpu_sm_count.load();
  const int n = primary_block_count(sm_count);
  if (n <= 0) {
    spdlog::error("GPU has {} multiprocessors: too few for the primary grid (at least {})", sm_count,
                  kReservedSms + 1);
    return give_up();
  }
  // Done before any grid exists, because the update waits for the device to go idle.
  if (update_nvme_qps(changed) != 0) {
    spdlog::error("Failed to update nvme qps");
    return give_up();
  }
  bool any_active = false;
  // A slot counts as active when it has members. With none there is nothing to serve, which is
  // logged as information and not as an error.
  for (IPCDGSlot& slot : ipc->dg_slots) any_active |= shared_ref(slot.member_count).load() != 0;
  if (!any_active) {
    spdlog::info("No active DGs");
    return give_up();
  }

  GpuWatch watch;
  watch.gpu = &gpu;
  watch.bar1 = dma != nullptr ? dma->bar1_region() : nullptr;
  watch.ipc = ipc;
  watch.primary_blocks = n;
  // Armed before the grids exist; arming later could overwrite the zeros of warps that had already
  // answered.
  arm_watch(ipc, n, gpu_watch_clock());

  if (cudaStreamCreate(&run.stream1) != cudaSuccess) {
    // Cleared because the value of the handle after a failed create is not to be relied on, and
    // release() destroys any handle that is not null.
    run.stream1 = nullptr;
    spdlog::error("Failed to create stream 1");
    return give_up();
  }
  if (cudaStreamCreate(&run.stream2) != cudaSuccess) {
    run.stream2 = nullptr;
    spdlog::error("Failed to create stream 2");
    return give_up();
  }

  void* ring = nullptr;
  if (cudaMalloc(&ring, kPrintfRingBytes) != cudaSuccess) {
    spdlog::error("Failed to init cuPrintf");
    return give_up();
  }
  const uint64_t ring_addr = reinterpret_cast<uintptr_t>(ring);
  // From here release() owns the ring: it takes the address back from the printf code and frees
  // it, so the exits below need no freeing of their own.
  set_gpu_printf_ring(ring_addr, kPrintfRingBytes);
  run.ring = true;
  const uint32_t ring_len = kPrintfRingBytes;
  // The ring is emptied before its address is published. The base and the write pointer both start
  // at its first byte.
  if (cudaMemset(ring, 0, kPrintfRingBytes) != cudaSuccess ||
      cudaMemcpyToSymbol(s.globalPrintfBuffer, &ring_addr, 8, 0, cudaMemcpyHostToDevice) != cudaSuccess ||
      cudaMemcpyToSymbol(s.printfBufferPtr, &ring_addr, 8, 0, cudaMemcpyHostToDevice) != cudaSuccess ||
      cudaMemcpyToSymbol(s.printfBufferLength, &ring_len, 4, 0, cudaMemcpyHostToDevice) != cudaSuccess) {
    spdlog::error("Failed to init cuPrintf");
    return give_up();
  }

  // The kernels get the page's device address; ipc itself is the host's view of the same page.
  IPCPage* ipc_device = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(ipc_gpu));
  int32_t cpus = cpunr;
  int32_t queues = static_cast<int32_t>(q);
  int32_t blocks = n;
  void* f78_args[] = {&ipc_device, &cpus};
  void* f79_args[] = {&queues, &blocks};
  cudaGetLastError();
  // The three set-up kernels share stream1 and so run in this order. The synchronize makes sure
  // that the run state is complete before either grid is launched.
  cudaError_t e = cudaLaunchKernel(s.f78, dim3(kSetupBlocks), dim3(kSetupThreads), f78_args, 0, run.stream1);
  if (e == cudaSuccess) e = cudaLaunchKernel(s.f79, dim3(1), dim3(1), f79_args, 0, run.stream1);
  if (e == cudaSuccess) e = cudaLaunchKernel(s.f80, dim3(kSetupBlocks), dim3(kSetupThreads), nullptr, 0, run.stream1);
  if (e == cudaSuccess) e = cudaStreamSynchronize(run.stream1);
  if (e == cudaSuccess) e = cudaGetLastError();
  if (e != cudaSuccess) {
    spdlog::error("Failed to set up the GPU kernels' run: {}", err_text(e));
    return give_up();
  }

  if (watch.bar1 != nullptr) watch.bar1->publish_gpu_clock(true);

  e = set_grid_attributes();
  if (e != cudaSuccess) {
    spdlog::error("Set grid attribute Error: {}", err_text(e));
    return give_up();
  }

  void* primary_args[] = {&queues};
  e = cudaLaunchKernel(s.gpu_nvme_main, dim3(static_cast<unsigned>(n)), dim3(kPrimaryThreads), primary_args,
                       kGridSharedBytes, run.stream1);
  if (e == cudaSuccess) e = cudaGetLastError();
  if (e != cudaSuccess) {
    spdlog::error("Launch primary grid Error: {}", err_text(e));
    return give_up();
  }
  // From here the primary grid runs: the run goes on to its end whatever happens next.
  void* secondary_args[] = {&cpus};
  e = cudaLaunchKernel(s.gpu_k2, dim3(kIpcSecondaryBlocks), dim3(kSecondaryThreads), secondary_args,
                       kGridSharedBytes, run.stream2);
  if (e == cudaSuccess) e = cudaGetLastError();
  // Only logged: giving up would make release() wait for the primary grid, which runs until the
  // versions differ or something asserts, and would hold back the acknowledgement. With nothing on
  // stream2, its query reports it as done.
  if (e != cudaSuccess) spdlog::error("Launch secondary grid Error: {}", err_text(e));

  acknowledge();
  cudaStreamQuery(run.stream1);
  cudaStreamQuery(run.stream2);

  uint64_t next_watch_ms = GetTickCount64() + static_cast<uint64_t>(kWatchPeriod.count());
  // First phase of the run: wait for a restart request while the watches go on.
  bool parked = watch_until(gpu_lock, wake, watch, &next_watch_ms, [&] { return !versions_equal(ipc); });
  shared_ref(ipc->progress_dg).store(-1);
  auto streams_done = [&] {
    // Only "not ready" means still running. Any other answer, an error included, counts as done,
    // so a failed stream cannot keep the wait going for ever.
    return cudaStreamQuery(run.stream1) != cudaErrorNotReady && cudaStreamQuery(run.stream2) != cudaErrorNotReady;
  };
  // Second phase: the grids have been asked to end, and the watches keep running so that a warp
  // that hangs on the way out is still reported.
  if (!parked) parked = watch_until(gpu_lock, wake, watch, &next_watch_ms, streams_done);
  if (parked) {
    spdlog::error("GPU kernels asserted (code {:#x}): the GPU thread stops", shared_ref(ipc->assert_code).load());
    if (hooks.park) {
      hooks.park(gpu_lock);
    } else {
      default_park(gpu_lock, wake);
    }
    // Only a test's park returns. The kernels return once they see the assertion.
    while (!streams_done()) wake.wait_for(gpu_lock, kFirstWaitStep);
  }
  run.release();
}

// FILETIME counts 100 ns ticks from 1601. For example, 116444736010000000 ticks are 11644473601
// seconds, which gives 1, one second into 1970.
uint32_t gpu_watch_clock() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime;
  constexpr uint64_t kTicksPerSecond = 10000000;
  constexpr uint64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
  return static_cast<uint32_t>(ticks / kTicksPerSecond - kUnixEpochSeconds);
}

bool gpu_watchdog_due(uint32_t s) {
  // The early exit is needed for 0 as well, since 0 % 10 == 0 would make it due. After 3 seconds
  // the reports thin out: every 10 seconds up to 60, every 600 up to 3000, then once an hour. So
  // 60 is due, 70 is not, and 600 is.
  if (s <= 2) return false;
  return s == 3 || (s <= 60 && s % 10 == 0) || (s > 60 && s < 3600 && s % 600 == 0) || (s >= 3600 && s % 3600 == 0);
}

// One round of question and answer per warp: a stamp of 0 was answered and is armed with now, any
// other value is still waiting and keeps its old time, so its age grows. Returns true if at least
// one warp has yet to answer, even when its age is not due for a report.
bool gpu_watchdog_check(IPCPage* ipc, uint32_t now, int primary_blocks) {
  bool pending = false;
  auto check = [&](uint32_t& field, int kernel, int block, int warp) {
    SharedRef<uint32_t> stamp(field);
    const uint32_t value = stamp.load();
    if (value == 0) {
      stamp.store(now);
      return;
    }
    pending = true;
    // The signed difference survives a wrap of the 32-bit clock: now 5 and a stamp of 0xFFFFFFFE
    // give 7. If the clock was set back the age is negative and nothing is reported.
    const int32_t age = static_cast<int32_t>(now - value);
    if (age > 0 && gpu_watchdog_due(static_cast<uint32_t>(age))) {
      spdlog::error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block, warp, age);
    }
  };
  // Keeps a wrong count from indexing outside the stamp array.
  const int blocks = std::clamp(primary_blocks, 0, static_cast<int>(kIpcPrimaryBlocks));
  for (int b = 0; b < blocks; ++b) {
    for (int w = 0; w < kIpcPrimaryWarps; ++w) check(ipc->primary_stamps[b][w], 1, b, w);
  }
  for (int b = 0; b < kIpcSecondaryBlocks; ++b) {
    for (int w = 0; w < kIpcSecondaryWarps; ++w) check(ipc->secondary_stamps[b][w], 2, b, w);
  }
  return pending;
}

// A clock reading below the cap is taken as throttling, and the clock is locked one step under the
// reading. With a cap of 1200 and a reading of 1190, both cap and lock become 1175; a later
// reading of 1175 is no longer below the cap and changes nothing. A reading of 0 is ignored.
void gpu_thermal_step(GPUDevice& gpu, DMABar1Region* bar1) {
  const uint32_t clock = gpu.get_sm_clock();
  const uint32_t cap = gpu_thermal_cap.load();
  if (clock == 0 || clock >= cap || clock < kMinThrottleMhz) return;
  const uint32_t lowered = clock - kThrottleStepMhz;
  gpu_thermal_cap.store(lowered);
  gpu.set_locked_clock(lowered);
  if (bar1 != nullptr) bar1->publish_gpu_clock(true);
  spdlog::warn("GPU Thermal Throttled: Under clock to {} MHz", lowered);
}

// Logs a counter only when it differs from the last value seen, and prints the total, not the
// increase. The snapshot has to live across calls, or the same count would be reported at each
// step.
void gpu_dma_error_step(IPCPage* ipc, std::array<uint32_t, kIpcPdInstances>& snapshot) {
  for (int i = 0; i < kIpcPdInstances; ++i) {
    const uint32_t count = shared_ref(ipc->dma_errors[i]).load();
    if (count == snapshot[i]) continue;
    spdlog::error("PDInst[{}] have {} DMA errors", i, count);
    snapshot[i] = count;
  }
}

void gpu_watch_step(GpuWatch& watch, uint32_t now) {
  gpu_watchdog_check(watch.ipc, now, watch.primary_blocks);
  // Without a GPU device the thermal check is skipped, while the stamp and DMA checks still run.
  if (watch.gpu != nullptr) gpu_thermal_step(*watch.gpu, watch.bar1);
  gpu_dma_error_step(watch.ipc, watch.dma_snapshot);
}

// Fills out with the 4-byte use count at offset 0, the command pool at offset 8 and the parity job
// pool right after it; bytes 4 to 7 are not written. The buffer must hold 8 bytes plus both pools.
// A stream of its own keeps the copies from queuing behind the grids' streams. On -1 the buffer
// may be partly filled.
int copy_gpu_diag_pools(uint8_t* out) {
  const GpuQueueSymbols& s = gpu_queue_symbols();
  cudaStream_t stream = nullptr;
  cudaError_t e = cudaStreamCreate(&stream);
  if (e != cudaSuccess) {
    spdlog::error("Failed to create diag stream, {}", err_text(e));
    return -1;
  }
  int rc = 0;
  e = cudaMemcpyFromSymbolAsync(out, s.raid_pool_used, 4, 0, cudaMemcpyDeviceToHost, stream);
  if (e != cudaSuccess) {
    spdlog::error("Failed to copy RCMD pool used, {}", err_text(e));
    rc = -1;
  }
  if (rc == 0) {
    e = cudaMemcpyFromSymbolAsync(out + 8, s.raid_cmd_pool, kRaidCmdPoolBytes, 0, cudaMemcpyDeviceToHost, stream);
    if (e != cudaSuccess) {
      spdlog::error("Failed to copy RCMD pool, {}", err_text(e));
      rc = -1;
    }
  }
  if (rc == 0) {
    e = cudaMemcpyFromSymbolAsync(out + 8 + kRaidCmdPoolBytes, s.pjob_pool, kPjobPoolBytes, 0, cudaMemcpyDeviceToHost,
                                  stream);
    if (e != cudaSuccess) {
      spdlog::error("Failed to copy Parity Job pool, {}", err_text(e));
      rc = -1;
    }
  }
  // Reached after a failed copy too, because an earlier copy may still be writing into out and the
  // caller may free it on return.
  if (cudaStreamSynchronize(stream) != cudaSuccess) rc = -1;
  cudaStreamDestroy(stream);
  return rc;
}

}  // namespace kavri
