#include "sim/cuda/api_check.h"
#include "sim/cuda/api_list.h"
#include "sim/cuda/cuda.h"

// Taking the address as exactly this type picks the one declaration with this signature.
template <class F>
using KavriFunction = F*;
#define KAVRI_SIGNATURE(name, type) [[maybe_unused]] const KavriFunction<type> kavri_signature_##name = &::name;
KAVRI_CUDA_FUNCTIONS(KAVRI_SIGNATURE)
KAVRI_NVML_FUNCTIONS(KAVRI_SIGNATURE)

std::map<std::string, long long> kavri_api_check::ours() {
  std::map<std::string, long long> m;
#define KAVRI_VALUE(name) m[#name] = static_cast<long long>(name);
  KAVRI_CUDA_RUNTIME_CONSTANTS(KAVRI_VALUE)
  KAVRI_CUDA_DRIVER_CONSTANTS(KAVRI_VALUE)
  KAVRI_NVML_CONSTANTS(KAVRI_VALUE)
  return m;
}
