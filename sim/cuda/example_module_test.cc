/*
 * Launches one kernel as 2 blocks of 256 threads in deterministic mode, so the synchronize call
 * must finish the grid itself before the results are read.
 */
#include <gtest/gtest.h>

#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/machine/scoped_machine.h"

void kavri_example_fill(unsigned* out, unsigned value);

TEST(GpuModuleTest, AModuleBuiltForTheCpuRegistersItsKernel) {
  sim::ScopedMachine m;
  sim::gpu::set_deterministic(true);
  unsigned* out = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 16 * sizeof(unsigned)), cudaSuccess);
  unsigned value = 100;
  void* args[] = {&out, &value};
  ASSERT_EQ(cudaLaunchKernel(kavri_example_fill, dim3(2), dim3(256), args, 0, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // steps the grid on this thread
  // Each element holds the launched value plus its index, so out[5] is 105.
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(out[i], 100 + i);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}
