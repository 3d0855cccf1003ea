// The flush_dma module (flush_dma.h).

#include "kavriserver/gpu/flush_dma.h"

#include "kavriserver/gpu/device_atomic.h"

namespace kavri::gpu {

KAVRI_HD void flush_dma_writes() { shared_fence(); }

}  // namespace kavri::gpu
