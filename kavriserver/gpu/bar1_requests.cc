/*
 * Keeps one process-wide pointer to the current request handler, which starts at a built-in object
 * that refuses every call and can be read or swapped atomically.
 */
#include "kavriserver/gpu/bar1_requests.h"

#include <atomic>

namespace kavri {

namespace {

class PlatformBar1Requests final : public Bar1Requests {
 public:
  int setup(const KavriHandlePtr& handle, uint32_t domain, uint32_t bus, uint32_t device, uint64_t* base,
            uint64_t* size) override {
    return kdrv_not_supported(handle, domain, bus, device, base, size);
  }
  int pin(const KavriHandlePtr& handle, uint64_t gpu_addr, uint64_t length, uint64_t* paddrs) override {
    return kdrv_not_supported(handle, gpu_addr, length, paddrs);
  }
  int unpin(const KavriHandlePtr& handle, uint64_t gpu_addr, uint64_t length) override {
    return kdrv_not_supported(handle, gpu_addr, length);
  }
  int host_map(const KavriHandlePtr& handle, uint64_t phys_addr, uint64_t* host_addr) override {
    return kdrv_not_supported(handle, phys_addr, host_addr);
  }
  int set_dma_addrs(const KavriHandlePtr& handle, const uint64_t* paddrs, size_t pages) override {
    return kdrv_not_supported(handle, paddrs, pages);
  }
  int clear_dma_addrs(const KavriHandlePtr& handle) override { return kdrv_not_supported(handle); }
};

PlatformBar1Requests g_platform;
// Never null: it starts at g_platform, and binding null stores g_platform again, so
// bar1_requests() dereferences it unchecked.
std::atomic<Bar1Requests*> g_bound{&g_platform};

}  // namespace

// The acquire load pairs with the release in bind_bar1_requests(), so a thread that sees a new
// pointer also sees that object constructed.
Bar1Requests& bar1_requests() { return *g_bound.load(std::memory_order_acquire); }

Bar1Requests* bind_bar1_requests(Bar1Requests* requests) {
  // Reads the old pointer and stores the new one in one step; passing the result back later
  // restores the earlier binding.
  return g_bound.exchange(requests != nullptr ? requests : &g_platform, std::memory_order_acq_rel);
}

}  // namespace kavri
