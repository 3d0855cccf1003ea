#pragma once

#include <cstdint>

namespace kavri {

// One buffer as the host, the GPU and the devices see it. All three zero means none
// (also the result of a failed allocation or mapping).
struct DMABuffer {
  uint64_t host_addr = 0;  // host virtual address
  uint64_t gpu_addr = 0;   // GPU virtual address
  uint64_t phys_addr = 0;  // physical (bus) address
};

}  // namespace kavri
