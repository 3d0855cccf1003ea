/*
 * Validates the driver's description of shared memory, maps it, and hands out triples of host, GPU
 * and physical addresses. DMASpace::create checks the pool reply, maps the pools and records their
 * offsets, maps the preallocated table through DMAHostBuffers, then optionally builds a
 * DMABar1Region and gives its page addresses to the driver. Each mapping is recorded as soon as it
 * succeeds, so the destructors can undo a half-finished creation. The queue getters look up the
 * host buffer first, which also checks the range, and then prefer the BAR1 buffer at the same
 * position if one was carved.
 */
#include "kavriserver/gpu/dma_space.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "kavriserver/gpu/bar1_requests.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "port/cuda.h"
#include "port/win32.h"

namespace kavri {

namespace {

constexpr uint64_t kPoolPage = 4096;
constexpr uint64_t kBar1Page = 65536;
// Serves both as the largest 64-bit address in the overflow check and as the marker for a node
// whose pool is not mapped.
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint32_t kMaxNodes = 128;

// An empty text matches none of the non-empty parts, so a processor without a brand string belongs
// to no platform list.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != text.npos; });
}

// The page table of one pool: (pages - pt_start) pages at pt_paddr, inside [paddr, paddr +
// pages x 4096). Overflow-safe.
bool page_table_inside(uint64_t paddr, uint32_t pages, uint32_t pt_start, uint64_t pt_paddr) {
  // Needs pt_start <= pages, or the 32-bit subtraction below wraps; dma_pool_valid checks that
  // first. With 16 pages and pt_start 12, size is 65536 and pt_size 16384, so the table may start
  // at most 49152 bytes into the pool.
  const uint64_t size = uint64_t{pages} * kPoolPage;
  const uint64_t pt_size = uint64_t{pages - pt_start} * kPoolPage;
  if (paddr > kAllOnes - size) return false;
  // Only differences are compared, never pt_paddr + pt_size, because that sum could wrap. The
  // second test keeps the subtraction in the third from going below zero.
  return pt_paddr >= paddr && pt_paddr - paddr <= size && size - (pt_paddr - paddr) >= pt_size;
}

}  // namespace

// --- the pool reply ----------------------------------------------------------------------

uint64_t prealloc_buffer_size(size_t index) {
  using T = KAVRI_PREALLOC_TABLE;
  // The comparisons after this one use only upper bounds, so they depend on the classes lying in
  // the table in this order and on the IPC page being handled first.
  if (index == T::kIpcPage) return kIpcPageSize;
  if (index < T::kDgCq) return kDgSqSize;
  if (index < T::kPdSq) return kDgCqSize;
  if (index < T::kPdCq) return kPdSqSize;
  if (index < T::kPages) return kPdCqSize;
  if (index < kPreallocUsed) return kDmaPageSize;
  return 0;
}

bool dma_pool_valid(const KAVRI_DMA_Pool& pool, std::string* why) {
  // Bounds the loop over node_id below, so it has to come before any entry is read.
  if (pool.node_nr > kMaxNodes) {
    *why = "node_nr " + std::to_string(pool.node_nr) + " is above 128";
    return false;
  }
  if (pool.kern_pt_start > pool.kern_pages) {
    *why = "kern_pt_start " + std::to_string(pool.kern_pt_start) + " is above kern_pages " +
           std::to_string(pool.kern_pages);
    return false;
  }
  if (pool.gpu_pt_start > pool.gpu_pages) {
    *why = "gpu_pt_start " + std::to_string(pool.gpu_pt_start) + " is above gpu_pages " +
           std::to_string(pool.gpu_pages);
    return false;
  }
  bool seen[kMaxNodes] = {};
  for (uint32_t i = 0; i < pool.node_nr; ++i) {
    const uint32_t n = pool.node_id[i];
    const std::string entry = "node_id[" + std::to_string(i) + "] = " + std::to_string(n);
    // n indexes seen and the per-node address arrays, so its range is checked before either use.
    if (n >= kMaxNodes) {
      *why = entry + " is above 127";
      return false;
    }
    // A repeated node would make DMASpace::create map the same pools twice and overwrite the
    // offsets, and unmap_pools would then release them twice.
    if (seen[n]) {
      *why = entry + " is listed twice";
      return false;
    }
    seen[n] = true;
    if (!page_table_inside(pool.kern_paddr[n], pool.kern_pages, pool.kern_pt_start, pool.kern_pt_paddr[n])) {
      *why = fmt::format("{}: kernel pool page table at {:#x} is not inside its pool {:#x} of {} pages", entry,
                         pool.kern_pt_paddr[n], pool.kern_paddr[n], pool.kern_pages);
      return false;
    }
    if (!page_table_inside(pool.gpu_paddr[n], pool.gpu_pages, pool.gpu_pt_start, pool.gpu_pt_paddr[n])) {
      *why = fmt::format("{}: GPU pool page table at {:#x} is not inside its pool {:#x} of {} pages", entry,
                         pool.gpu_pt_paddr[n], pool.gpu_paddr[n], pool.gpu_pages);
      return false;
    }
  }
  return true;
}

// --- the processor -----------------------------------------------------------------------

std::string cpu_brand_string() {
  int regs[4] = {};
  __cpuid(regs, static_cast<int>(0x80000000u));
  // Leaf 0x80000000 returns the highest extended leaf in EAX; below 0x80000004 the three brand
  // leaves cannot all be read.
  if (static_cast<uint32_t>(regs[0]) < 0x80000004u) return {};
  // Three leaves of 16 bytes give 48 characters; the 49th byte stays zero and ends the string even
  // if the processor fills all 48.
  char brand[49] = {};
  for (uint32_t leaf = 0; leaf < 3; ++leaf) {
    __cpuid(regs, static_cast<int>(0x80000002u + leaf));
    std::memcpy(brand + 16 * leaf, regs, 16);
  }
  std::string text(brand);
  // Some processors pad the brand with blanks in front.
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

bool cpu_is_amd_bar1_platform() {
  return contains_any(cpu_brand_string(), {"Threadripper PRO 39", "Threadripper PRO 59", "EPYC"});
}

bool cpu_is_xeon_scalable() {
  return contains_any(cpu_brand_string(),
                      {"Xeon(R) Platinum 83", "Xeon(R) Gold 63", "Xeon(R) Gold 53", "Xeon(R) Silver 43",
                       "Xeon(R) Platinum 84", "Xeon(R) Gold 64", "Xeon(R) Gold 54", "Xeon(R) Silver 44"});
}

uint32_t bar1_region_flags() {
  // 0x196 | 0x61 is 0x1F7: the Xeon set plus bits 0, 5 and 6. The three results need 3354, 1032
  // and 772 units in bar1_region_units, all below kBar1MaxUnits.
  if (cpu_is_amd_bar1_platform()) return 0x196 | 0x61;
  return cpu_is_xeon_scalable() ? 0x196 : 0x194;
}

// --- the host buffers --------------------------------------------------------------------

std::unique_ptr<DMAHostBuffers> DMAHostBuffers::create(std::shared_ptr<GPUDevice> gpu,
                                                       const KAVRI_PREALLOC_TABLE& table) {
  // Owned from the start, so an early return runs the destructor on the entries filled so far.
  std::unique_ptr<DMAHostBuffers> host(new DMAHostBuffers(std::move(gpu)));
  using T = KAVRI_PREALLOC_TABLE;
  // The mapping order: the IPC page, the drive-group pairs, the physical-drive pairs, the
  // pages.
  std::vector<size_t> order;
  order.reserve(kPreallocUsed);
  order.push_back(T::kIpcPage);
  for (size_t i = 0; i < 512; ++i) {
    order.push_back(T::kDgSq + i);
    order.push_back(T::kDgCq + i);
  }
  for (size_t j = 0; j < 2080; ++j) {
    order.push_back(T::kPdSq + j);
    order.push_back(T::kPdCq + j);
  }
  for (size_t k = T::kPages; k < kPreallocUsed; ++k) order.push_back(k);
  for (const size_t index : order) {
    const DMABuffer b = host->gpu_->map_host_memory(table.paddr[index], prealloc_buffer_size(index), true);
    if (b.phys_addr == 0) {
      spdlog::error("Failed to map preallocated buffer {} at {:#x} ({} bytes)", index, table.paddr[index],
                    prealloc_buffer_size(index));
      return nullptr;  // the destructor releases what was mapped
    }
    // Stored only after the mapping succeeded; entries not reached stay zero, which is how
    // release_all knows to skip them.
    host->buffers_[index] = b;
  }
  return host;
}

DMAHostBuffers::~DMAHostBuffers() { release_all(); }

void DMAHostBuffers::release_all() {
  // Starts at 1 because entry 0 is the IPC page, which must stay mapped.
  for (size_t i = 1; i < kPreallocUsed; ++i) {
    if (buffers_[i].phys_addr == 0) continue;
    gpu_->unmap_host_memory(buffers_[i].phys_addr, prealloc_buffer_size(i));
    // Clearing the entry makes a second call harmless, since a zero physical address is skipped.
    buffers_[i] = DMABuffer{};
  }
}

// --- the BAR1 window ---------------------------------------------------------------------

int bar1_dma_alloc(GPUDevice& dev, uint64_t* gpu_addr, uint64_t length, std::vector<Bar1Page>* pages) {
  static constexpr const char* kName = "bar1_dma_alloc";
  if (!dev.bar1_support()) return -12;
  if (length < kBar1Page) {
    spdlog::error("{}: Allocation length is too small: {}", kName, length);
    return -22;
  }
  if (length % kBar1Page != 0) {
    spdlog::error("{}: Allocation length is not aligned: {}", kName, length);
    return -22;
  }
  const uint64_t count = length / kBar1Page;
  std::vector<uint64_t> paddrs;
  std::vector<Bar1Page> list;
  // Both host arrays are sized before any GPU memory is taken, so a failure here has nothing to
  // undo. Filling list later then needs no allocation while the memory is pinned.
  try {
    paddrs.resize(count);
    list.resize(count);
  } catch (const std::exception&) {  // no memory, or a length beyond any vector
    spdlog::error("{}: Can not allocate PIN request", kName);
    return -12;
  }
  CUdeviceptr ptr = 0;
  if (const CUresult rc = cuMemAlloc_v2(&ptr, length); rc != CUDA_SUCCESS) {
    spdlog::error("{}: Failed to allocate device memory: {}", kName, static_cast<int>(rc));
    return -12;
  }
  // Pinning and the page list both work in whole 64 KiB pages counted from ptr, so the start must
  // lie on a page boundary.
  if (ptr % kBar1Page != 0) {
    spdlog::error("{}: Allocated pointer is not aligned: {:x}", kName, static_cast<uint64_t>(ptr));
    cuMemFree_v2(ptr);
    return -14;
  }
  // Makes CUDA memory operations on this allocation synchronous. Peers reach the memory through
  // BAR1 outside CUDA's own ordering, so a copy must not still be in flight when the call returns.
  unsigned int sync = 1;
  if (const CUresult rc = cuPointerSetAttribute(&sync, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, ptr); rc != CUDA_SUCCESS) {
    spdlog::error("{}: Failed to set pointer attribute: {}", kName, static_cast<int>(rc));
    cuMemFree_v2(ptr);
    return -14;
  }
  Bar1Requests& req = bar1_requests();
  const KavriHandlePtr handle = dev.handle();
  // Fills paddrs with one physical address per 64 KiB page. On failure nothing is pinned, so
  // freeing the memory is the only cleanup.
  if (const int rc = req.pin(handle, ptr, length, paddrs.data()); rc != 0) {
    spdlog::error("{}: Failed to pin GPU pages", kName);
    cuMemFree_v2(ptr);
    return rc;
  }
  const uint64_t base = dev.bar1_base();
  const uint64_t size = dev.bar1_size();
  int rc = 0;
  for (uint64_t i = 0; i < count && rc == 0; ++i) {
    // For a window of 0x100000 bytes the last accepted page starts at base + 0xF0000. Testing size
    // < kBar1Page first keeps size - kBar1Page from wrapping.
    const uint64_t p = paddrs[i];
    // base <= p and p + 65536 <= base + size, without overflow.
    if (p < base || size < kBar1Page || p - base > size - kBar1Page) {
      spdlog::error("{}: Invalid bar1 range: {:x}+{} not in {:x}+{}", kName, p, kBar1Page, base, size);
      rc = -1;
      break;
    }
    uint64_t host = 0;
    if (req.host_map(handle, p, &host) != 0 || host == 0) {
      spdlog::error("{}: Unable to map bar1 range: {:x}+{} for host", kName, p, kBar1Page);
      rc = -1;
      break;
    }
    // GPU addresses are contiguous within the allocation, so page i is ptr + i x 65536; host and
    // physical addresses come page by page and need not be contiguous.
    list[i] = Bar1Page{host, static_cast<uint64_t>(ptr) + i * kBar1Page, p};
  }
  // The un-pin has to come before the free, since pinned pages may still be reached by a device.
  if (rc != 0) {
    if (req.unpin(handle, ptr, length) != 0) {
      // Still pinned: the device may reach the memory, so it is kept.
      spdlog::error("{}: Failed to un-PIN GPU pages", kName);
    } else {
      cuMemFree_v2(ptr);
    }
    return rc;
  }
  *gpu_addr = ptr;
  *pages = std::move(list);
  // The outputs are written only on this path, so a caller's zero GPU address still means that it
  // owns no window.
  return 0;
}

// The length must be the one that was allocated; DMABar1Region recomputes it from units_.
void bar1_dma_free(GPUDevice& dev, uint64_t gpu_addr, uint64_t length) {
  if (bar1_requests().unpin(dev.handle(), gpu_addr, length) != 0) {
    spdlog::error("{}: Failed to un-PIN GPU pages", "bar1_dma_free");
    return;
  }
  cuMemFree_v2(static_cast<CUdeviceptr>(gpu_addr));
}

// Each weight must equal the number of pages carve takes for that bit, or carve would index past
// pages_. For example, 2080 buffers of 32768 bytes fit two to a page, giving 1040. Bits above 8
// add nothing.
uint32_t bar1_region_units(uint32_t flags) {
  static constexpr uint32_t kUnits[9] = {1040, 260, 512, 128, 1, 514, 768, 256, 3};
  uint32_t total = 0;
  for (uint32_t bit = 0; bit < 9; ++bit) total += (flags >> bit & 1u) ? kUnits[bit] : 0;
  return total;
}

namespace {

// Cuts `count` buffers of `size` bytes out of the pages from *page on: buffers follow each
// other inside a page and move to the next page where the offset reaches 65536.
void carve_bar1_pool(const std::vector<Bar1Page>& pages, size_t* page, uint64_t size, std::vector<DMABuffer>* out) {
  // The size must divide 65536, or a buffer would run over the end of its page into one whose host
  // address may be unrelated. With 16384 the offsets run 0, 16384, 32768, 49152, then the next
  // page starts at 0.
  uint64_t offset = 0;
  for (DMABuffer& b : *out) {
    const Bar1Page& p = pages[*page];
    b = DMABuffer{p.host_addr + offset, p.gpu_addr + offset, p.phys_addr + offset};
    offset += size;
    if (offset >= kBar1Page) {
      offset = 0;
      ++*page;
    }
  }
  // A partly used last page is left behind, so the next class begins on a fresh page.
  if (offset != 0) ++*page;
}

DMABuffer whole_page(const Bar1Page& p) { return DMABuffer{p.host_addr, p.gpu_addr, p.phys_addr}; }

}  // namespace

std::unique_ptr<DMABar1Region> DMABar1Region::create(std::shared_ptr<GPUDevice> gpu, uint32_t flags) {
  const uint32_t units = bar1_region_units(flags);
  // Setting all nine bits needs 3482 units and is refused here. Flags of 0 pass this test but give
  // a zero length, which bar1_dma_alloc rejects, so the result is null as well.
  if (units >= kBar1MaxUnits) {
    spdlog::warn("Insufficient BAR1 window: {}", units);
    return nullptr;
  }
  std::unique_ptr<DMABar1Region> region(new DMABar1Region(std::move(gpu)));
  // On failure gpu_addr_ stays 0, and the destructor then frees nothing.
  if (bar1_dma_alloc(*region->gpu_, &region->gpu_addr_, uint64_t{units} * kBar1Page, &region->pages_) != 0) {
    return nullptr;
  }
  region->flags_ = flags;
  region->units_ = units;
  region->page_paddrs_.reserve(region->pages_.size());
  for (const Bar1Page& p : region->pages_) region->page_paddrs_.push_back(p.phys_addr);
  region->carve(flags);
  return region;
}

// One page cursor runs through the blocks in bit order, so each block's position depends on the
// flags before it. With 0x196, pd_cq_ takes pages 0-259, dg_sq_ 260-771, the group pages 772, big_
// 773-1028 and the counters 1029-1031.
void DMABar1Region::carve(uint32_t flags) {
  size_t page = 0;
  if (flags & 0x001) carve_bar1_pool(pages_, &page, kPdSqSize, &pd_sq_);
  if (flags & 0x002) carve_bar1_pool(pages_, &page, kPdCqSize, &pd_cq_);
  if (flags & 0x004) carve_bar1_pool(pages_, &page, kDgSqSize, &dg_sq_);
  if (flags & 0x008) carve_bar1_pool(pages_, &page, kDgCqSize, &dg_cq_);
  // Four 4096-byte pages share one 64 KiB page, the last at offset 12288; the remainder of that
  // page is unused.
  if (flags & 0x010) {
    const Bar1Page& p = pages_[page++];
    for (uint64_t i = 0; i < dg_pages_.size(); ++i) {
      dg_pages_[i] = DMABuffer{p.host_addr + i * kDmaPageSize, p.gpu_addr + i * kDmaPageSize,
                               p.phys_addr + i * kDmaPageSize};
    }
  }
  // Only the first GPU address is kept, because the whole window is one contiguous allocation on
  // the GPU side. The skip must match the 514 units counted for bit 5, as 768 must for bit 6.
  if (flags & 0x020) {
    pdprp_base_ = pages_[page].gpu_addr;
    page += 514;
  }
  if (flags & 0x040) {
    pdp2p_base_ = pages_[page].gpu_addr;
    page += 768;
  }
  if (flags & 0x080) {
    for (DMABuffer& b : big_) b = whole_page(pages_[page++]);
  }
  if (flags & 0x100) {
    for (DMABuffer& c : counters_) {
      c = whole_page(pages_[page++]);
      auto* bytes = reinterpret_cast<uint8_t*>(c.host_addr);
      // The 11 records of 5720 bytes end at 62920, exactly where the two 8-byte clock words begin,
      // for 62936 bytes in total. The clock words are therefore cleared too, so the request starts
      // equal to last_clock_request_.
      std::memset(bytes, 0, kCounterPageBytes);
      for (size_t r = 0; r < kCounterRecords; ++r) {
        auto* words = reinterpret_cast<uint64_t*>(bytes + r * kCounterRecordBytes);
        words[0] = words[1] = words[2] = 1;
        words[6] = 2;
      }
    }
    // All three pages get the records, but only the first one's clock words are used.
    clock_request_ = reinterpret_cast<uint64_t*>(counters_[0].host_addr + kClockRequestOffset);
    clock_answer_ = reinterpret_cast<uint64_t*>(counters_[0].host_addr + kClockAnswerOffset);
  }
}

DMABar1Region::~DMABar1Region() {
  if (gpu_addr_ != 0) bar1_dma_free(*gpu_, gpu_addr_, uint64_t{units_} * kBar1Page);
}

// Polled by the host. The request word is read before the clock, so a request arriving in between
// differs from the remembered value and is answered on the next call.
void DMABar1Region::publish_gpu_clock(bool force) {
  if (clock_request_ == nullptr) return;
  const uint64_t request = std::atomic_ref<uint64_t>(*clock_request_).load(std::memory_order_acquire);
  if (!force && request == last_clock_request_) return;
  const uint32_t clock = gpu_->get_sm_clock();
  // A zero clock counts as a failed read. The request is not remembered, so the next call tries
  // again.
  if (clock == 0) return;
  last_clock_request_ = request;
  std::atomic_ref<uint64_t>(*clock_answer_).store(clock, std::memory_order_release);
}

namespace {

// Queue numbers start at 1: group 2 with 65 queues and qid 1 is entry 130. Without the upper
// check, qid 66 of group 0 would return the first queue of group 1.
DMABuffer table_entry(const std::vector<DMABuffer>& table, uint32_t group, uint32_t per_group, uint32_t qid) {
  if (qid < 1 || qid > per_group) return {};
  const uint64_t i = uint64_t{group} * per_group + qid - 1;
  return i < table.size() ? table[i] : DMABuffer{};
}

}  // namespace

// The tables hold 32 x 65 = 2080 and 4 x 128 = 512 entries. A class whose flag was not set keeps
// its initial zeros, so these lookups return zeros for it.
DMABuffer DMABar1Region::pd_sq(uint32_t instance, uint32_t qid) const { return table_entry(pd_sq_, instance, 65, qid); }
DMABuffer DMABar1Region::pd_cq(uint32_t instance, uint32_t qid) const { return table_entry(pd_cq_, instance, 65, qid); }
DMABuffer DMABar1Region::dg_sq(uint32_t dg, uint32_t qid) const { return table_entry(dg_sq_, dg, 128, qid); }
DMABuffer DMABar1Region::dg_cq(uint32_t dg, uint32_t qid) const { return table_entry(dg_cq_, dg, 128, qid); }
DMABuffer DMABar1Region::dg_page(uint32_t dg) const { return dg < dg_pages_.size() ? dg_pages_[dg] : DMABuffer{}; }

// --- the space ---------------------------------------------------------------------------

namespace {

// Unmaps both pools of every node whose offsets were set.
void unmap_pools(GPUDevice& gpu, const KAVRI_DMA_Pool& pool, const DmaAddrOffs& offs) {
  const uint32_t nodes = std::min(pool.node_nr, kMaxNodes);
  for (uint32_t i = 0; i < nodes; ++i) {
    const uint32_t n = pool.node_id[i];
    if (n >= kMaxNodes) continue;
    // Index 0 is set together with 1, and 2 together with 3, so testing one of each pair is
    // enough. If only the kernel pool of a node was mapped, only that one is released.
    if (offs[0][n] != kAllOnes) gpu.unmap_host_memory(pool.kern_paddr[n], uint64_t{pool.kern_pages} * kPoolPage);
    if (offs[2][n] != kAllOnes) gpu.unmap_host_memory(pool.gpu_paddr[n], uint64_t{pool.gpu_pages} * kPoolPage);
  }
}

}  // namespace

std::shared_ptr<DMASpace> DMASpace::create(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<GPUDevice> gpu) {
  std::unique_ptr<KAVRI_DMA_Pool> pool(new (std::nothrow) KAVRI_DMA_Pool{});
  std::unique_ptr<DmaAddrOffs> offs(new (std::nothrow) DmaAddrOffs);
  if (!pool || !offs) {
    spdlog::error("Failed to allocate required metadata");
    return nullptr;
  }
  // Done before the first mapping, because the destructor reads these markers to decide what to
  // unmap.
  for (auto& column : *offs) column.fill(kAllOnes);
  // A separate copy, because handle is moved into the space below while later driver calls still
  // need it.
  const KavriHandlePtr h = handle;
  if (ioctl_dmapool_get(h, pool.get()) != 0) {
    spdlog::error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  // Checked while nothing is mapped yet; the loop below uses the node numbers and sizes without
  // testing them again.
  if (std::string why; !dma_pool_valid(*pool, &why)) {
    spdlog::error("Refused the DMA pool from kernel: {}; the RAID driver must be reinstalled or updated", why);
    return nullptr;
  }

  std::shared_ptr<DMASpace> space(new DMASpace);
  space->handle_ = std::move(handle);
  space->gpu_ = std::move(gpu);
  GPUDevice& dev = *space->gpu_;
  // From here on a failure returns null and the destructor releases what was mapped.
  space->pool_ = std::move(pool);
  space->addr_offs_ = std::move(offs);
  const KAVRI_DMA_Pool& p = *space->pool_;
  DmaAddrOffs& o = *space->addr_offs_;
  for (uint32_t i = 0; i < p.node_nr; ++i) {
    const uint32_t n = p.node_id[i];
    const DMABuffer kern = dev.map_host_memory(p.kern_paddr[n], uint64_t{p.kern_pages} * kPoolPage, true);
    if (kern.phys_addr == 0) {
      spdlog::error("Failed to map Kern DMA pools from kernel");
      return nullptr;
    }
    // Unsigned wrap-around is intended. With GPU address 0x5000 and physical 0x9000 the offset is
    // 0xFFFFFFFFFFFFC000, and adding it to 0x9010 gives 0x5010. Storing it before the GPU pool is
    // mapped lets the destructor release this pool if that mapping fails.
    o[0][n] = kern.gpu_addr - kern.phys_addr;
    o[1][n] = kern.host_addr - kern.phys_addr;
    spdlog::debug("DMA Kern pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}",
                  n, p.kern_pages, kern.phys_addr, kern.host_addr, kern.gpu_addr);
    const DMABuffer gpu_pool = dev.map_host_memory(p.gpu_paddr[n], uint64_t{p.gpu_pages} * kPoolPage, true);
    if (gpu_pool.phys_addr == 0) {
      spdlog::error("Failed to map GPU DMA pools from kernel");
      return nullptr;
    }
    o[2][n] = gpu_pool.gpu_addr - gpu_pool.phys_addr;
    o[3][n] = gpu_pool.host_addr - gpu_pool.phys_addr;
    spdlog::debug("DMA GPU pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}",
                  n, p.gpu_pages, gpu_pool.phys_addr, gpu_pool.host_addr, gpu_pool.gpu_addr);
  }

  // Needed only while the host buffers are being mapped; DMAHostBuffers keeps the resulting
  // addresses, not the table.
  std::unique_ptr<KAVRI_PREALLOC_TABLE> table(new (std::nothrow) KAVRI_PREALLOC_TABLE{});
  if (!table || ioctl_prealloc_get(h, table.get()) != 0) {
    spdlog::error("Failed to get DMA addrs from kernel");
    return nullptr;
  }
  space->host_ = DMAHostBuffers::create(space->gpu_, *table);
  if (!space->host_) return nullptr;

  // With BAR1 support a failed region fails the whole creation; there is no fallback to host
  // memory alone.
  if (dev.bar1_support()) {
    space->bar1_ = DMABar1Region::create(space->gpu_, bar1_region_flags());
    if (!space->bar1_) return nullptr;
    const std::vector<uint64_t>& paddrs = space->bar1_->page_paddrs();
    if (bar1_requests().set_dma_addrs(h, paddrs.data(), paddrs.size()) != 0) {
      spdlog::error("Failed to set DMA bar1 addrs to kernel");
      return nullptr;
    }
    // Set only after the driver accepted the addresses, so the destructor withdraws them only in
    // that case.
    space->bar1_published_ = true;
  }
  return space;
}

// The driver's copy of the window addresses is withdrawn before bar1_ frees that memory, so it
// does not keep addresses of freed pages. The pools go last, while pool_ and addr_offs_ still
// exist. The null tests cover a space abandoned during creation.
DMASpace::~DMASpace() {
  host_.reset();
  if (bar1_published_) bar1_requests().clear_dma_addrs(handle_);
  bar1_.reset();
  if (gpu_ && pool_ && addr_offs_) unmap_pools(*gpu_, *pool_, *addr_offs_);
}

DMABuffer DMASpace::get_ipc_page() const { return host_->entry(KAVRI_PREALLOC_TABLE::kIpcPage); }

DMABuffer DMASpace::get_pd_page(uint32_t instance) const {
  // The limit matters although the table goes on: entries 32-35 after kPages are the drive-group
  // pages.
  return instance < 32 ? host_->entry(KAVRI_PREALLOC_TABLE::kPages + instance) : DMABuffer{};
}

namespace {

// The host entry of queue qid (1-per_group) of group `group` (0-groups-1) in the class at
// `first`; zeros out of range.
DMABuffer host_queue(const DMAHostBuffers& host, size_t first, uint32_t group, uint32_t groups, uint32_t per_group,
                     uint32_t qid) {
  if (group >= groups || qid < 1 || qid > per_group) return {};
  // Group 3, queue 128 of a 4 x 128 class gives first + 511, the last entry of that class.
  return host.entry(first + size_t{group} * per_group + qid - 1);
}

// A zero physical address means the region's flags left this class out, so the host buffer is
// used.
DMABuffer prefer(const DMABuffer& bar1, const DMABuffer& host) { return bar1.phys_addr != 0 ? bar1 : host; }

}  // namespace

// The host lookup comes first because it also checks the range: zeros there end the call before
// BAR1 is consulted. With flags 0x194 or 0x196 bit 0 is clear, so the result is the host buffer
// even when a region exists.
DMABuffer DMASpace::get_pd_sq_mem(uint32_t instance, uint32_t qid, bool force_host) const {
  const DMABuffer host = host_queue(*host_, KAVRI_PREALLOC_TABLE::kPdSq, instance, 32, 65, qid);
  if (host.phys_addr == 0 || force_host || !bar1_) return host;
  return prefer(bar1_->pd_sq(instance, qid), host);
}

DMABuffer DMASpace::get_pd_cq_mem(uint32_t instance, uint32_t qid, bool force_host) const {
  const DMABuffer host = host_queue(*host_, KAVRI_PREALLOC_TABLE::kPdCq, instance, 32, 65, qid);
  if (host.phys_addr == 0 || force_host || !bar1_) return host;
  return prefer(bar1_->pd_cq(instance, qid), host);
}

DMABuffer DMASpace::get_dg_sq_mem(uint32_t dg, uint32_t qid) const {
  const DMABuffer host = host_queue(*host_, KAVRI_PREALLOC_TABLE::kDgSq, dg, 4, 128, qid);
  if (host.phys_addr == 0 || !bar1_) return host;
  return prefer(bar1_->dg_sq(dg, qid), host);
}

// None of the values from bar1_region_flags has bit 3 set, so with those flags the region's entry
// is zero and host memory is returned.
DMABuffer DMASpace::get_dg_cq_mem(uint32_t dg, uint32_t qid) const {
  const DMABuffer host = host_queue(*host_, KAVRI_PREALLOC_TABLE::kDgCq, dg, 4, 128, qid);
  if (host.phys_addr == 0 || !bar1_) return host;
  return prefer(bar1_->dg_cq(dg, qid), host);
}

DMABuffer DMASpace::get_dg_page(uint32_t dg) const {
  if (dg >= 4) return {};
  // The 36 pages hold 32 per-drive pages followed by one for each of the 4 drive groups.
  const DMABuffer host = host_->entry(KAVRI_PREALLOC_TABLE::kPages + 32 + dg);
  return bar1_ ? prefer(bar1_->dg_page(dg), host) : host;
}

}  // namespace kavri
