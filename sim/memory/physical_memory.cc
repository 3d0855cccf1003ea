/*
 * Hands out host mappings under simulated physical addresses and looks them up in both directions.
 * Two ordered maps describe the same regions, one by physical start and one by host start;
 * allocate and release change them together under the exclusive lock, so a lookup can follow an
 * entry of one into the other. A lookup finds the last region that starts at or before an address
 * and then checks that the range fits.
 */
#include "sim/memory/physical_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <mutex>

namespace sim {

namespace {

// Far beyond any machine we simulate; keeps the address arithmetic below from wrapping.
constexpr uint64_t kMaxRegion = uint64_t{1} << 44;

}  // namespace

PhysicalMemory::~PhysicalMemory() {
  for (auto& [paddr, region] : regions_) munmap(region.host, region.size);
}

int PhysicalMemory::allocate(uint64_t size, DmaRegion* out, uint64_t alignment) {
  if (size == 0 || size > kMaxRegion) return -EINVAL;
  if (alignment < kPageSize || alignment > kMaxRegion || (alignment & (alignment - 1)) != 0) {
    return -EINVAL;
  }
  // Rounds up to whole pages: 12188 bytes become 12288. The size limit checked above keeps the sum
  // from wrapping.
  const uint64_t rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
  void* host = mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (host == MAP_FAILED) return -ENOMEM;

  std::unique_lock lock(mutex_);
  const uint64_t paddr = (next_paddr_ + alignment - 1) & ~(alignment - 1);
  // One unmapped page after every region: an access running off the end hits no neighbour.
  next_paddr_ = paddr + rounded + kPageSize;
  regions_.emplace(paddr, Region{static_cast<uint8_t*>(host), rounded});
  by_host_.emplace(reinterpret_cast<uintptr_t>(host), paddr);
  allocated_ += rounded;
  *out = DmaRegion{paddr, static_cast<uint8_t*>(host), rounded};
  return 0;
}

int PhysicalMemory::release(uint64_t paddr) {
  Region region;
  {
    std::unique_lock lock(mutex_);
    auto it = regions_.find(paddr);
    if (it == regions_.end()) return -ENOENT;
    // Copied out so that the memory can be unmapped after the lock is dropped; by then the entry
    // is gone and no lookup can reach it.
    region = it->second;
    regions_.erase(it);
    by_host_.erase(reinterpret_cast<uintptr_t>(region.host));
    allocated_ -= region.size;
  }
  munmap(region.host, region.size);
  return 0;
}

uint8_t* PhysicalMemory::translate(uint64_t paddr, uint64_t len) const {
  std::shared_lock lock(mutex_);
  auto it = regions_.upper_bound(paddr);
  if (it == regions_.begin()) return nullptr;
  --it;
  const uint64_t offset = paddr - it->first;
  const uint64_t size = it->second.size;
  if (offset >= size) return nullptr;
  // Compares with what is left of the region, because paddr + len could wrap for a huge len and
  // seem to fit.
  if (len > size - offset) return nullptr;
  return it->second.host + offset;
}

bool PhysicalMemory::access(uint64_t paddr, uint64_t len, const std::function<void(uint8_t*)>& fn) const {
  std::shared_lock lock(mutex_);
  auto it = regions_.upper_bound(paddr);
  if (it == regions_.begin()) return false;
  --it;
  const uint64_t offset = paddr - it->first;
  const uint64_t size = it->second.size;
  if (offset >= size || len > size - offset) return false;
  // Runs with the shared lock still held, which makes a release wait until fn returns.
  fn(it->second.host + offset);
  return true;
}

uint64_t PhysicalMemory::physical(const void* host, uint64_t len) const {
  const uintptr_t address = reinterpret_cast<uintptr_t>(host);
  std::shared_lock lock(mutex_);
  auto it = by_host_.upper_bound(address);
  if (it == by_host_.begin()) return 0;
  --it;
  const uint64_t offset = address - it->first;
  const uint64_t size = regions_.at(it->second).size;
  if (offset >= size) return 0;
  if (len > size - offset) return 0;
  return it->second + offset;
}

uint64_t PhysicalMemory::allocated_bytes() const {
  std::shared_lock lock(mutex_);
  return allocated_;
}

}  // namespace sim
