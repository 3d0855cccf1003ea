/*
 * Claims the RAID driver's DMA memory from the simulated physical memory and writes the two tables
 * that say where it lies. create() does the allocating, node pools first and preallocated buffers
 * after, through allocate(), which notes each region's address for the destructor to release. The
 * table writers then only read those regions, so their output stays the same for the arena's life.
 */
#include "sim/raiddrv/dma_arena.h"

#include <algorithm>
#include <cstring>

#include "sim/raiddrv/driver_wire.h"

namespace sim::raiddrv {

namespace {

// Lists the physical address of every page of the pool in its page table.
void fill_page_table(const DmaRegion& pool, uint32_t pages) {
  // The table fills the pool's last pages and lists its own pages too: 1024 pages need 1024 x 8
  // bytes, which is 2 pages, so it starts at page 1022.
  uint8_t* table = pool.host + uint64_t{pages - DmaArena::page_table_pages(pages)} * PhysicalMemory::kPageSize;
  for (uint64_t p = 0; p < pages; ++p) put64(table + p * 8, pool.paddr + p * PhysicalMemory::kPageSize);
}

}  // namespace

std::unique_ptr<DmaArena> DmaArena::create(PhysicalMemory& memory, std::vector<uint32_t> nodes, uint32_t kernel_pages,
                                           uint32_t gpu_pages, std::string* error) {
  // Owned from the start, so that an early return below releases, through the destructor, the
  // regions already taken.
  std::unique_ptr<DmaArena> arena(new DmaArena(memory, kernel_pages, gpu_pages));
  std::sort(nodes.begin(), nodes.end());
  for (const uint32_t node : nodes) {
    Pool pool;
    pool.node = node;
    if (arena->allocate(uint64_t{kernel_pages} * PhysicalMemory::kPageSize, &pool.kernel) != 0 ||
        arena->allocate(uint64_t{gpu_pages} * PhysicalMemory::kPageSize, &pool.gpu) != 0) {
      *error = "no memory for the DMA pools of node " + std::to_string(node);
      return nullptr;
    }
    fill_page_table(pool.kernel, kernel_pages);
    fill_page_table(pool.gpu, gpu_pages);
    arena->pools_.push_back(pool);
  }
  // Entries from kUsedEntries on keep an empty region, so buffer() can be asked for any index of
  // the table.
  arena->buffers_.resize(kPreallocEntries);
  for (size_t i = 0; i < kUsedEntries; ++i) {
    if (arena->allocate(prealloc_size(i), &arena->buffers_[i]) != 0) {
      *error = "no memory for preallocated buffer " + std::to_string(i);
      return nullptr;
    }
  }
  return arena;
}

DmaArena::~DmaArena() {
  for (const uint64_t paddr : owned_) memory_.release(paddr);
}

int DmaArena::allocate(uint64_t size, DmaRegion* out) {
  const int rc = memory_.allocate(size, out);
  if (rc == 0) owned_.push_back(out->paddr);
  return rc;
}

void DmaArena::write_pool_table(std::span<uint8_t> out) const {
  std::memset(out.data(), 0, kPoolSize);
  const uint32_t kernel_pt = page_table_pages(kernel_pages_);
  const uint32_t gpu_pt = page_table_pages(gpu_pages_);
  put32(out.data() + kPoolNodeNr, static_cast<uint32_t>(pools_.size()));
  put32(out.data() + kPoolKernPtStart, kernel_pages_ - kernel_pt);
  put32(out.data() + kPoolGpuPtStart, gpu_pages_ - gpu_pt);
  put32(out.data() + kPoolKernPages, kernel_pages_);
  put32(out.data() + kPoolGpuPages, gpu_pages_);
  for (size_t i = 0; i < pools_.size(); ++i) {
    const Pool& p = pools_[i];
    // Ids are packed by position, addresses placed by node number: nodes 0 and 2 put their ids at
    // 36 and 37, their kernel addresses at 168 and 184. Node numbers must be below kMaxNodes.
    out[kPoolNodeId + i] = static_cast<uint8_t>(p.node);
    put64(out.data() + kPoolKernPaddr + 8 * p.node, p.kernel.paddr);
    put64(out.data() + kPoolGpuPaddr + 8 * p.node, p.gpu.paddr);
    put64(out.data() + kPoolKernPtPaddr + 8 * p.node,
          p.kernel.paddr + uint64_t{kernel_pages_ - kernel_pt} * PhysicalMemory::kPageSize);
    put64(out.data() + kPoolGpuPtPaddr + 8 * p.node,
          p.gpu.paddr + uint64_t{gpu_pages_ - gpu_pt} * PhysicalMemory::kPageSize);
  }
}

void DmaArena::write_prealloc_table(std::span<uint8_t> out) const {
  std::memset(out.data(), 0, kPreallocSize);
  for (size_t i = 0; i < kUsedEntries; ++i) put64(out.data() + 8 * i, buffers_[i].paddr);
}

}  // namespace sim::raiddrv
