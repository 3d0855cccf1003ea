#pragma once

// The RAID driver's requests of the GPU BAR1 path, behind one narrow interface: the window
// set-up probe, the pinning of GPU pages, the host mapping of a window page and the hand-over
// of the window's addresses. The driver of this platform offers none of them, so the
// product binds every request to kdrv_not_supported (-1); tests bind a window of their own
// to run the BAR1 paths of GPUDevice and DMASpace.
//
// Results: 0 on success, a negative code on failure. The binding is process-wide; change it
// only while no GPUDevice or DMASpace is being created or destroyed.

#include <cstddef>
#include <cstdint>

#include "kavriserver/platform/kdrv_ioctl.h"

namespace kavri {

class Bar1Requests {
 public:
  virtual ~Bar1Requests() = default;
  // Opens the BAR1 window of the GPU at PCI domain:bus:device; 0 with the window's physical
  // base and size in bytes.
  virtual int setup(const KavriHandlePtr& handle, uint32_t domain, uint32_t bus, uint32_t device, uint64_t* base,
                    uint64_t* size) = 0;
  // Pins length bytes (a multiple of 65536) of GPU memory at gpu_addr; 0 with the physical
  // address of each 64 KiB page in paddrs[0 .. length / 65536).
  virtual int pin(const KavriHandlePtr& handle, uint64_t gpu_addr, uint64_t length, uint64_t* paddrs) = 0;
  virtual int unpin(const KavriHandlePtr& handle, uint64_t gpu_addr, uint64_t length) = 0;
  // Maps the one 64 KiB window page at phys_addr for the host; 0 with its host address.
  virtual int host_map(const KavriHandlePtr& handle, uint64_t phys_addr, uint64_t* host_addr) = 0;
  // Gives the driver the physical addresses of the window's pages, and takes them back.
  virtual int set_dma_addrs(const KavriHandlePtr& handle, const uint64_t* paddrs, size_t pages) = 0;
  virtual int clear_dma_addrs(const KavriHandlePtr& handle) = 0;
};

// The bound requests: the platform's (every one kdrv_not_supported) unless a test bound
// others.
Bar1Requests& bar1_requests();

// Binds `requests` (null: the platform's again) and returns the one bound before. The
// caller keeps `requests` alive while it is bound.
Bar1Requests* bind_bar1_requests(Bar1Requests* requests);

}  // namespace kavri
