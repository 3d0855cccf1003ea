// The gpu_if module: the device's entry points on single words of drive memory, kept as
// kernels so that they can be called on their own; the host never launches them.
//   read_ptr (from, to)       copies the word at `from` to `to`
//   set_dbl (doorbell, value) rings a doorbell after the writes before it are visible

#include <cstdint>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/device_module.h"
#include "kavriserver/gpu/flush_dma.h"
#include "kavriserver/gpu/gpu_modules.h"

namespace kavri::gpu {

namespace {

struct ReadPtrWarp {
  uint32_t* from;
  uint32_t* to;
  KAVRI_HD void init(const WarpAt&, uint32_t* src, uint32_t* dst) {
    from = src;
    to = dst;
  }
  KAVRI_HD bool step(const WarpAt& at) {
    if (at.block == 0 && at.warp == 0 && at.lane == 0 && from != nullptr && to != nullptr) {
      shared_ref(*to).store(shared_ref(*from).load());
    }
    return true;
  }
};

struct SetDoorbellWarp {
  uint32_t* doorbell;
  uint32_t value;
  KAVRI_HD void init(const WarpAt&, uint32_t* db, uint32_t v) {
    doorbell = db;
    value = v;
  }
  KAVRI_HD bool step(const WarpAt& at) {
    if (at.block == 0 && at.warp == 0 && at.lane == 0 && doorbell != nullptr) {
      flush_dma_writes();
      shared_ref(*doorbell).store(value);
    }
    return true;
  }
};

}  // namespace

KAVRI_GLOBAL void read_ptr(uint32_t* from, uint32_t* to) { KAVRI_WARP_BODY(ReadPtrWarp, from, to); }
KAVRI_GLOBAL void set_dbl(uint32_t* doorbell, uint32_t value) { KAVRI_WARP_BODY(SetDoorbellWarp, doorbell, value); }

KAVRI_REGISTER_KERNEL(read_ptr, ReadPtrWarp, uint32_t*, uint32_t*);
KAVRI_REGISTER_KERNEL(set_dbl, SetDoorbellWarp, uint32_t*, uint32_t);

}  // namespace kavri::gpu

namespace kavri {

const GpuIfSymbols& gpu_if_symbols() {
  static const GpuIfSymbols symbols{reinterpret_cast<const void*>(&gpu::read_ptr),
                                    reinterpret_cast<const void*>(&gpu::set_dbl)};
  return symbols;
}

}  // namespace kavri
