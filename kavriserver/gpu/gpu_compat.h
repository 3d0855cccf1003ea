#pragma once

// Everything the GPU kernels call is compiled twice under nvcc, once for the host and once
// for the device; the default build compiles it once, as plain C++, and runs the kernels on
// the CPU. KAVRI_HD marks those functions.
#if defined(__CUDACC__)
#define KAVRI_HD __host__ __device__
#else
#define KAVRI_HD
#endif
