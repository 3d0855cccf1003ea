#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/memory/physical_memory.h"

namespace sim::raiddrv {

// The RAID driver's share of physical memory: for every NUMA node a kernel pool and a GPU
// pool (each ending in a page table that lists the physical address of every page of the
// pool), and the preallocated buffers: the IPC page, the drive-group and physical-drive
// queues and the per-drive and per-group pages, each its own region so that running off
// one buffer never reaches the next.
//
// Built once and then read-only: safe to use from any thread. Destruction releases every
// region; whoever destroys it makes sure no device still uses the memory.
class DmaArena {
 public:
  struct Pool {
    uint32_t node = 0;
    DmaRegion kernel;
    DmaRegion gpu;
  };

  // Null with a reason when the memory refuses a region.
  static std::unique_ptr<DmaArena> create(PhysicalMemory& memory, std::vector<uint32_t> nodes, uint32_t kernel_pages,
                                          uint32_t gpu_pages, std::string* error);
  ~DmaArena();
  DmaArena(const DmaArena&) = delete;
  DmaArena& operator=(const DmaArena&) = delete;

  // Pages of a pool's page table, at its end.
  static uint32_t page_table_pages(uint32_t pool_pages) { return (pool_pages + 511) / 512; }

  const std::vector<Pool>& pools() const { return pools_; }
  // Entry `index` of the preallocated table (see driver_wire.h); null region when unused.
  const DmaRegion& buffer(size_t index) const { return buffers_[index]; }

  // The replies of the pool and preallocated-table requests.
  void write_pool_table(std::span<uint8_t> out) const;      // kPoolSize bytes
  void write_prealloc_table(std::span<uint8_t> out) const;  // kPreallocSize bytes

 private:
  DmaArena(PhysicalMemory& memory, uint32_t kernel_pages, uint32_t gpu_pages)
      : memory_(memory), kernel_pages_(kernel_pages), gpu_pages_(gpu_pages) {}
  int allocate(uint64_t size, DmaRegion* out);

  PhysicalMemory& memory_;
  const uint32_t kernel_pages_;
  const uint32_t gpu_pages_;
  std::vector<Pool> pools_;
  std::vector<DmaRegion> buffers_;
  std::vector<uint64_t> owned_;  // physical addresses of every region, for release
};

}  // namespace sim::raiddrv
