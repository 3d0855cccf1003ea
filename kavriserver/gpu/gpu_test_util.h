#pragma once

// For the GPU device and DMA space tests: a machine with the RAID driver and GPUs, the
// driver's handle, the kernels' consistency-check variables (registered with the CUDA
// stand-in as the kernels' module registers its own), and a BAR1 window that a test binds
// in place of the platform's requests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavriserver/gpu/bar1_requests.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/platform/kavri_handle.h"
#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/machine/description.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri::test_util {

// Stand-ins of the kernels' device variables.
inline uint32_t g_cc_event_nr = 0;
inline uint64_t g_cc_event_list[kCcEventListMax] = {};

inline void bind_test_cc_events() {
  static const bool registered = [] {
    kavriRegisterVariable(&g_cc_event_nr, sizeof(g_cc_event_nr), "cc_event_nr");
    kavriRegisterVariable(g_cc_event_list, sizeof(g_cc_event_list), "cc_event_list");
    return true;
  }();
  (void)registered;
  bind_cc_event_symbols(&g_cc_event_nr, g_cc_event_list);
}

// The default machine with small DMA pools; `edit` changes the description first.
inline nlohmann::json gpu_machine_description(const std::function<void(nlohmann::json&)>& edit = {}) {
  nlohmann::json d = sim::default_description();
  d["raid_driver"] = {{"kernel_pool_pages", 64}, {"gpu_pool_pages", 1030}, {"numa_nodes", {0}}};
  if (edit) edit(d);
  return d;
}

// A 64 KiB-paged BAR1 window at a physical base of its own: pins report the pages of the
// window in order of their GPU addresses, the host map of a page is the GPU memory itself
// (device memory is host memory on the stand-in). Knobs make each request fail.
class FakeBar1Window : public Bar1Requests {
 public:
  static constexpr uint64_t kBase = 0x7000000000ull;
  static constexpr uint64_t kSize = 1ull << 32;

  int setup_result = 0;
  int pin_result = 0;
  int unpin_result = 0;
  int set_addrs_result = 0;
  // The pin reports page `outside_page` beyond the window; the host map of the page at
  // index `unmappable_page` of an allocation fails.
  int64_t outside_page = -1;
  int64_t unmappable_page = -1;

  // What the product asked for.
  int setups = 0, pins = 0, unpins = 0, clears = 0;
  std::vector<uint64_t> published;
  std::map<uint64_t, uint64_t> pinned;  // GPU address -> length

  FakeBar1Window() : previous_(bind_bar1_requests(this)) {}
  ~FakeBar1Window() override { bind_bar1_requests(previous_); }

  int setup(const KavriHandlePtr&, uint32_t, uint32_t, uint32_t, uint64_t* base, uint64_t* size) override {
    ++setups;
    if (setup_result != 0) return setup_result;
    *base = kBase;
    *size = kSize;
    return 0;
  }
  int pin(const KavriHandlePtr&, uint64_t gpu_addr, uint64_t length, uint64_t* paddrs) override {
    ++pins;
    if (pin_result != 0) return pin_result;
    for (uint64_t i = 0; i < length / 65536; ++i) {
      paddrs[i] = kBase + next_offset_ + i * 65536;
      if (static_cast<int64_t>(i) == outside_page) paddrs[i] = kBase + kSize;
      page_gpu_[paddrs[i]] = gpu_addr + i * 65536;
    }
    next_offset_ += length;
    host_maps_ = 0;
    pinned[gpu_addr] = length;
    return 0;
  }
  int unpin(const KavriHandlePtr&, uint64_t gpu_addr, uint64_t) override {
    ++unpins;
    if (unpin_result != 0) return unpin_result;
    pinned.erase(gpu_addr);
    return 0;
  }
  int host_map(const KavriHandlePtr&, uint64_t phys, uint64_t* host) override {
    const auto it = page_gpu_.find(phys);
    if (it == page_gpu_.end()) return -1;
    if (unmappable_page >= 0 && host_maps_++ == unmappable_page) return -1;
    *host = it->second;
    return 0;
  }
  int set_dma_addrs(const KavriHandlePtr&, const uint64_t* paddrs, size_t pages) override {
    if (set_addrs_result != 0) return set_addrs_result;
    published.assign(paddrs, paddrs + pages);
    return 0;
  }
  int clear_dma_addrs(const KavriHandlePtr&) override {
    ++clears;
    published.clear();
    return 0;
  }

 private:
  Bar1Requests* previous_;
  uint64_t next_offset_ = 0;
  int64_t host_maps_ = 0;
  std::map<uint64_t, uint64_t> page_gpu_;
};

}  // namespace kavri::test_util
