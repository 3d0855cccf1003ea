// The toolkit build's link check: a program that launches the example module's kernel and
// calls the driver API and NVML, linked as kavri_server is (static runtime, stub driver
// library, NVML). It is built, not run: there is no GPU here.

#include <cstdio>

#include "port/cuda.h"

void kavri_example_fill(unsigned* out, unsigned value);

int main() {
  if (nvmlInit_v2() != NVML_SUCCESS) std::puts("no NVML");
  CUdevice device = 0;
  if (cuDeviceGet(&device, 0) != CUDA_SUCCESS) std::puts("no driver");
  unsigned* out = nullptr;
  unsigned value = 1;
  if (cudaMalloc(reinterpret_cast<void**>(&out), 64) != cudaSuccess) return 1;
  void* args[] = {&out, &value};
  const cudaError_t rc = cudaLaunchKernel(reinterpret_cast<const void*>(kavri_example_fill), dim3(1), dim3(64),
                                          args, 0, nullptr);
  std::printf("%s\n", cudaGetErrorString(rc));
  return cudaDeviceSynchronize() == cudaSuccess ? 0 : 1;
}
