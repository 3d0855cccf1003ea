#pragma once

// The GPU platform: the CUDA runtime, the CUDA driver API and NVML.
//
// With -DKAVRI_CUDA=ON (KAVRI_CUDA_TOOLKIT defined) these are the toolkit's headers, and
// NVML's own header when the system has one, else our declarations of the NVML calls we
// make. Otherwise they are the simulated machine's GPUs (sim/cuda/cuda.h): the same names
// and values, implemented on the CPU, plus the registration calls through which the CPU
// build of the GPU modules announces its kernels and device variables.

#if defined(KAVRI_CUDA_TOOLKIT)
#include <cuda.h>
#include <cuda_runtime.h>
#if defined(KAVRI_HAVE_NVML_H)
#include <nvml.h>
#else
#include "sim/cuda/nvml.h"
#endif
#else
#include "sim/cuda/cuda.h"
#endif
