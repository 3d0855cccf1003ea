#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>

namespace sim {

// One allocation of simulated physical memory: the address devices use and the address
// the host uses for the same bytes.
struct DmaRegion {
  uint64_t paddr = 0;
  uint8_t* host = nullptr;
  uint64_t size = 0;  // whole pages
};

// The simulated machine's physical memory: an arena of page-aligned, zero-filled regions,
// each with a simulated physical address. Everything a device reaches by DMA (queues,
// PRP lists, data buffers, register pages that another party maps) is allocated here, and
// a device turns a physical address back into a host pointer with translate(), which
// refuses any range that is not wholly inside one live region. A DMA with a wrong address
// therefore fails instead of touching host memory.
//
// Physical addresses are handed out upwards from kBase and never reused, with an unmapped
// page between neighbours: an overrun past a region's end and a stale address of a
// released region both fail to translate.
//
// Thread-safe: translate() takes a shared lock and runs concurrently with itself;
// allocate() and release() take it exclusively. The host pointer of a region stays valid
// until release(); whoever releases a region makes sure no device still transfers into it.
class PhysicalMemory {
 public:
  static constexpr uint64_t kPageSize = 4096;
  // Not 0 (callers treat a zero physical address as "none") and above 4 GiB, so that an
  // address cut to 32 bits somewhere fails to translate.
  static constexpr uint64_t kBase = 0x10'0000'0000;

  PhysicalMemory() = default;
  // Unmaps every region still allocated.
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  // A new region of `size` bytes rounded up to whole pages; the host memory is zero and
  // is committed lazily, so large pools cost nothing until touched. The physical address
  // is a multiple of `alignment` (a power of two, at least kPageSize), for devices whose
  // memory page is larger than 4 KiB.
  // 0; -EINVAL when size is 0 or absurdly large or the alignment is not valid; -ENOMEM
  // when the host refuses the memory.
  int allocate(uint64_t size, DmaRegion* out, uint64_t alignment = kPageSize);

  // Unmaps the region that begins at `paddr`. 0, or -ENOENT when no region begins there.
  int release(uint64_t paddr);

  // The host address of [paddr, paddr + len) when that whole range lies inside one live
  // region, else nullptr. len 0 asks about the single address paddr.
  uint8_t* translate(uint64_t paddr, uint64_t len) const;

  // Calls `fn` with the host address of [paddr, paddr + len) while the region cannot be
  // released, for devices whose transfer may race the release of a buffer; false, without
  // calling it, when translate() would fail. `fn` must not allocate or release.
  bool access(uint64_t paddr, uint64_t len, const std::function<void(uint8_t*)>& fn) const;

  // The other way: the physical address of the host bytes [host, host + len) when that
  // whole range lies inside one live region, else 0 (never a valid address). len 0 asks
  // about the single byte at host. For drivers that hand a device the physical addresses of
  // a buffer they reach by host address.
  uint64_t physical(const void* host, uint64_t len) const;

  // Bytes held by live regions.
  uint64_t allocated_bytes() const;

 private:
  struct Region {
    uint8_t* host;
    uint64_t size;
  };

  mutable std::shared_mutex mutex_;
  std::map<uint64_t, Region> regions_;  // by physical start; guarded by mutex_
  std::map<uintptr_t, uint64_t> by_host_;  // host start -> physical start; guarded by mutex_
  uint64_t next_paddr_ = kBase;         // guarded by mutex_
  uint64_t allocated_ = 0;              // guarded by mutex_
};

}  // namespace sim
