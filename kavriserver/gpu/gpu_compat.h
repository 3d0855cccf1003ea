#pragma once

// Everything the GPU kernels call is compiled twice under nvcc, once for the host and once
// for the device; the default build compiles it once, as plain C++, and runs the kernels on
// the CPU. KAVRI_HD marks those functions.
#if defined(__CUDACC__)
#define KAVRI_HD __host__ __device__
#else
#define KAVRI_HD
#endif

// The same, for a function that must be inlined into its caller however many copies of it
// a translation unit holds (a step of a vector loop, whose call would cost more than it).
#if defined(__CUDACC__)
#define KAVRI_HD_INLINE __host__ __device__ __forceinline__
#else
#define KAVRI_HD_INLINE inline __attribute__((always_inline))
#endif
