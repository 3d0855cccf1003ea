// A GPU module as the product writes them, once for nvcc and for the CPU: the kernel
// kavri_example_fill(out, value) writes value + its global warp index into out[that index]
// after two steps. The helper's test builds it both ways.

#include "port/cuda.h"

#if defined(__CUDACC__)
#define KAVRI_EXAMPLE_HD __host__ __device__
#else
#define KAVRI_EXAMPLE_HD
#endif

namespace {

struct FillState {
  unsigned* out;
  unsigned value;
  unsigned index;
  unsigned steps;
};

KAVRI_EXAMPLE_HD void fill_init(FillState* s, unsigned block, unsigned warp, unsigned block_threads, unsigned* out,
                                unsigned value) {
  s->out = out;
  s->value = value;
  s->index = block * ((block_threads + 31) / 32) + warp;
  s->steps = 0;
}

KAVRI_EXAMPLE_HD bool fill_step(FillState* s) {
  if (++s->steps < 2) return false;
  s->out[s->index] = s->value + s->index;
  return true;
}

}  // namespace

#if defined(__CUDACC__)

__global__ void kavri_example_fill(unsigned* out, unsigned value) {
  if (threadIdx.x % 32 != 0) return;  // one lane carries the warp's state machine
  FillState s;
  fill_init(&s, blockIdx.x, threadIdx.x / 32, blockDim.x, out, value);
  while (!fill_step(&s)) {
  }
}

#else

// The kernel's name for launches; the CPU build never calls it.
void kavri_example_fill(unsigned*, unsigned) {}

namespace {

const bool registered = [] {
  KavriKernelEntry entry{
      "kavri_example_fill", sizeof(FillState),
      [](void* state, const KavriWarpCoord& at, void** args) {
        fill_init(static_cast<FillState*>(state), at.block, at.warp, at.block_threads,
                  *static_cast<unsigned**>(args[0]), *static_cast<unsigned*>(args[1]));
      },
      [](void* state, const KavriWarpCoord&) { return fill_step(static_cast<FillState*>(state)); }};
  return kavriRegisterKernel(kavri_example_fill, entry) == cudaSuccess;
}();

}  // namespace

#endif
