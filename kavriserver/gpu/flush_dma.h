#pragma once

// The flush_dma module: device functions that order the kernels' writes to host and drive
// memory before a drive is told about them. No kernel of its own.

#include "kavriserver/gpu/gpu_compat.h"

namespace kavri::gpu {

// Makes every write this thread issued before it visible to the host and to the drives
// (PCIe peers) before any write it issues after it: the fence between filling a queue
// entry and ringing its doorbell.
KAVRI_HD void flush_dma_writes();

}  // namespace kavri::gpu
