#pragma once

// The memory that the GPU kernels, the RAID driver and the NVMe drives share.
//
// DMASpace::create asks the RAID driver for its DMA pools (a kernel and a GPU pool per NUMA
// node) and its preallocated buffers (the IPC page, the queue memory of every drive-group
// and physical-drive queue pair, the per-drive and per-group pages), maps each range into
// the process and the GPU through GPUDevice::map_host_memory, and keeps the offsets the
// kernels use to translate physical addresses (addr_offs). Where the GPU offers a BAR1
// window (only when a platform serves the BAR1 requests, bar1_requests.h), part of the
// queue memory is carved out of GPU memory instead (DMABar1Region).
//
// Creation never returns a partly built object: a failure releases what it mapped and
// returns null. The IPC page is the exception by design: once mapped it stays mapped for
// the life of the GPU device (the kernels and the driver may hold its address).
//
// Built once on the initialisation thread; afterwards every getter is read-only and may be
// called from any thread. Getters give a zero DMABuffer for an index out of range.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavriserver/gpu/dma_buffer.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/kdrv_records.h"

namespace kavri {

class GPUDevice;
class KavriWinHandle;

// Address offsets by node number: [0] kernel pool GPU - physical, [1] kernel pool host -
// physical, [2] GPU pool GPU - physical, [3] GPU pool host - physical. All ones for a node
// that is not mapped.
using DmaAddrOffs = std::array<std::array<uint64_t, 128>, 4>;
static_assert(sizeof(DmaAddrOffs) == 4096);

// Sizes of the preallocated buffer classes (the IPC page's, kIpcPageSize, is ipc_page.h's).
inline constexpr uint64_t kDgSqSize = 65536;
inline constexpr uint64_t kDgCqSize = 16384;
inline constexpr uint64_t kPdSqSize = 32768;
inline constexpr uint64_t kPdCqSize = 8192;
inline constexpr uint64_t kDmaPageSize = 4096;
// Entries of the preallocated table that are read: 0-5220.
inline constexpr size_t kPreallocUsed = KAVRI_PREALLOC_TABLE::kPages + 36;

// The buffer size of preallocated table entry `index` (0 past the used entries).
uint64_t prealloc_buffer_size(size_t index);

// True when the driver's pool reply can be mapped as it says; else false with the entry at
// fault in *why: more than 128 nodes, a node number above 127 or listed twice, a page-table
// start above its pool's pages, a page table that does not lie inside its pool, a pool that
// does not fit the 64-bit address space. Sizes are 64-bit throughout.
bool dma_pool_valid(const KAVRI_DMA_Pool& pool, std::string* why);

// --- the processor -----------------------------------------------------------------------

// The processor brand string (CPUID leaves 0x80000002-0x80000004), without its padding;
// empty when the processor has no brand string.
std::string cpu_brand_string();
// The AMD platforms whose BAR1 path takes every region: Threadripper PRO 3900/5900, EPYC.
bool cpu_is_amd_bar1_platform();
// Xeon Scalable of the third and fourth generation.
bool cpu_is_xeon_scalable();
// The BAR1 region flags for this processor: 0x1F7 on the AMD platforms, 0x196 on a Xeon
// Scalable, else 0x194.
uint32_t bar1_region_flags();

// --- the host buffers --------------------------------------------------------------------

// Every preallocated buffer mapped as RAM, by its table index (0-5220).
class DMAHostBuffers {
 public:
  // Maps the IPC page, then each 64 KiB / 16 KiB drive-group pair, each 32 KiB / 8 KiB
  // physical-drive pair, then the 36 pages. The first failure releases every buffer mapped
  // before it except the IPC page and returns null.
  static std::unique_ptr<DMAHostBuffers> create(std::shared_ptr<GPUDevice> gpu, const KAVRI_PREALLOC_TABLE& table);
  // Releases every buffer but the IPC page.
  ~DMAHostBuffers();
  DMAHostBuffers(const DMAHostBuffers&) = delete;
  DMAHostBuffers& operator=(const DMAHostBuffers&) = delete;

  DMABuffer entry(size_t index) const { return index < kPreallocUsed ? buffers_[index] : DMABuffer{}; }

 private:
  explicit DMAHostBuffers(std::shared_ptr<GPUDevice> gpu) : gpu_(std::move(gpu)) {}
  void release_all();

  std::shared_ptr<GPUDevice> gpu_;
  std::vector<DMABuffer> buffers_ = std::vector<DMABuffer>(kPreallocUsed);
};

// --- the BAR1 window ---------------------------------------------------------------------

// One 64 KiB page of GPU memory pinned behind the BAR1 window.
struct Bar1Page {
  uint64_t host_addr = 0;
  uint64_t gpu_addr = 0;
  uint64_t phys_addr = 0;
};

// GPU memory reachable through BAR1: `length` bytes (a multiple of 65536) allocated, pinned
// and mapped page by page for the host. 0 with the GPU address and the pages; -12 without
// BAR1 support or GPU memory; -22 for a bad length; -14 for memory that cannot be used
// (misaligned, attribute refused); the pin request's code; -1 for a page outside the window
// or one the host cannot map. A failure leaves nothing allocated or pinned.
int bar1_dma_alloc(GPUDevice& dev, uint64_t* gpu_addr, uint64_t length, std::vector<Bar1Page>* pages);
// Un-pins and frees the memory; memory whose un-pin fails is kept (the device may still
// reach it).
void bar1_dma_free(GPUDevice& dev, uint64_t gpu_addr, uint64_t length);

// 64 KiB units a flag set needs: bit 0 1040, bit 1 260, bit 2 512, bit 3 128, bit 4 1,
// bit 5 514, bit 6 768, bit 7 256, bit 8 3.
uint32_t bar1_region_units(uint32_t flags);
// A region needs fewer units than this.
inline constexpr uint32_t kBar1MaxUnits = 3425;

// Queue memory carved out of a BAR1 window. Entries the flags leave out are zero; so are
// the counter pages and clock words without bit 8.
class DMABar1Region {
 public:
  static constexpr size_t kCounterPageBytes = 62936;
  static constexpr size_t kCounterRecords = 11;
  static constexpr size_t kCounterRecordBytes = 5720;
  static constexpr size_t kClockRequestOffset = 62920;
  static constexpr size_t kClockAnswerOffset = 62928;

  // Null after a log line when the flags need kBar1MaxUnits or more (nothing allocated) or
  // the window cannot be allocated.
  static std::unique_ptr<DMABar1Region> create(std::shared_ptr<GPUDevice> gpu, uint32_t flags);
  // Frees the window (bar1_dma_free).
  ~DMABar1Region();
  DMABar1Region(const DMABar1Region&) = delete;
  DMABar1Region& operator=(const DMABar1Region&) = delete;

  // Answers the kernels' clock request: unless forced, only when the request word moved
  // since the last answer; the SM clock is written to the answer word when NVML reads it.
  void publish_gpu_clock(bool force);

  uint32_t flags() const { return flags_; }
  uint64_t gpu_addr() const { return gpu_addr_; }
  uint32_t units() const { return units_; }
  const std::vector<Bar1Page>& pages() const { return pages_; }
  // The physical address of every page, in page order (what the driver is given).
  const std::vector<uint64_t>& page_paddrs() const { return page_paddrs_; }

  DMABuffer pd_sq(uint32_t instance, uint32_t qid) const;
  DMABuffer pd_cq(uint32_t instance, uint32_t qid) const;
  DMABuffer dg_sq(uint32_t dg, uint32_t qid) const;
  DMABuffer dg_cq(uint32_t dg, uint32_t qid) const;
  DMABuffer dg_page(uint32_t dg) const;
  DMABuffer big_buffer(size_t i) const { return i < big_.size() ? big_[i] : DMABuffer{}; }  // 256 x 64 KiB
  // GPU addresses of the first pages of the 514-unit and 768-unit areas; 0 without them.
  uint64_t pdprp_base() const { return pdprp_base_; }
  uint64_t pdp2p_base() const { return pdp2p_base_; }
  // The three counter pages; zeros without bit 8.
  const std::array<DMABuffer, 3>& counter_pages() const { return counters_; }

 private:
  explicit DMABar1Region(std::shared_ptr<GPUDevice> gpu) : gpu_(std::move(gpu)) {}
  void carve(uint32_t flags);

  std::shared_ptr<GPUDevice> gpu_;
  uint32_t flags_ = 0;
  uint64_t gpu_addr_ = 0;
  uint32_t units_ = 0;
  std::vector<Bar1Page> pages_;
  std::vector<uint64_t> page_paddrs_;
  std::vector<DMABuffer> pd_sq_ = std::vector<DMABuffer>(2080);
  std::vector<DMABuffer> pd_cq_ = std::vector<DMABuffer>(2080);
  std::vector<DMABuffer> dg_sq_ = std::vector<DMABuffer>(512);
  std::vector<DMABuffer> dg_cq_ = std::vector<DMABuffer>(512);
  std::array<DMABuffer, 4> dg_pages_{};
  std::vector<DMABuffer> big_ = std::vector<DMABuffer>(256);
  uint64_t pdprp_base_ = 0;
  uint64_t pdp2p_base_ = 0;
  std::array<DMABuffer, 3> counters_{};
  // Inside the first counter page; null without bit 8. Written by the kernels (request)
  // and the host (answer): accessed only through atomic references.
  uint64_t* clock_request_ = nullptr;
  uint64_t* clock_answer_ = nullptr;
  uint64_t last_clock_request_ = 0;  // the publishing thread's (the GPU thread)
};

// --- the space ---------------------------------------------------------------------------

class DMASpace {
 public:
  // Null after an error-level log line; nothing but the IPC page stays mapped.
  static std::shared_ptr<DMASpace> create(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<GPUDevice> gpu);
  // Releases the host buffers (not the IPC page), withdraws and frees the BAR1 region, and
  // unmaps both pools of every node.
  ~DMASpace();
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  DMABuffer get_ipc_page() const;
  // The per-drive page of instance 0-31 (always host memory).
  DMABuffer get_pd_page(uint32_t instance) const;
  // Queue memory of instance 0-31, queue 1-65; force_host keeps it out of a BAR1 window.
  DMABuffer get_pd_sq_mem(uint32_t instance, uint32_t qid, bool force_host) const;
  DMABuffer get_pd_cq_mem(uint32_t instance, uint32_t qid, bool force_host) const;
  // Queue memory of drive group 0-3, queue 1-128, and the group's page.
  DMABuffer get_dg_sq_mem(uint32_t dg, uint32_t qid) const;
  DMABuffer get_dg_cq_mem(uint32_t dg, uint32_t qid) const;
  DMABuffer get_dg_page(uint32_t dg) const;

  // The driver's pool reply and the address offsets, as the kernels are given them.
  const KAVRI_DMA_Pool& pool() const { return *pool_; }
  const DmaAddrOffs& addr_offs() const { return *addr_offs_; }
  // Null without BAR1 support.
  DMABar1Region* bar1_region() const { return bar1_.get(); }
  const std::shared_ptr<GPUDevice>& gpu() const { return gpu_; }

 private:
  DMASpace() = default;

  std::shared_ptr<KavriWinHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::unique_ptr<DMABar1Region> bar1_;
  std::unique_ptr<DMAHostBuffers> host_;
  std::unique_ptr<KAVRI_DMA_Pool> pool_;
  std::unique_ptr<DmaAddrOffs> addr_offs_;
  bool bar1_published_ = false;  // the driver holds the window's addresses
};

}  // namespace kavri
