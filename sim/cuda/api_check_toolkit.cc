// Compiled with the toolkit's headers instead of ours.

#include <cuda.h>
#include <cuda_runtime_api.h>

#include "sim/cuda/api_check.h"
#include "sim/cuda/api_list.h"

#if defined(KAVRI_HAVE_NVML_H)
#include <nvml.h>
#endif

// Taking the address as exactly this type picks the one declaration with this signature.
template <class F>
using KavriFunction = F*;
#define KAVRI_SIGNATURE(name, type) [[maybe_unused]] const KavriFunction<type> kavri_signature_##name = &::name;
KAVRI_CUDA_FUNCTIONS(KAVRI_SIGNATURE)
#if defined(KAVRI_HAVE_NVML_H)
KAVRI_NVML_FUNCTIONS(KAVRI_SIGNATURE)
#endif

std::map<std::string, long long> kavri_api_check::toolkit() {
  std::map<std::string, long long> m;
#define KAVRI_VALUE(name) m[#name] = static_cast<long long>(name);
  KAVRI_CUDA_RUNTIME_CONSTANTS(KAVRI_VALUE)
  KAVRI_CUDA_DRIVER_CONSTANTS(KAVRI_VALUE)
#if defined(KAVRI_HAVE_NVML_H)
  KAVRI_NVML_CONSTANTS(KAVRI_VALUE)
#endif
  return m;
}
