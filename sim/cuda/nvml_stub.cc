// The NVML calls we declare, for linking the toolkit build where the system has no NVML:
// each answers that the library is missing.

#include "sim/cuda/nvml.h"

extern "C" {

nvmlReturn_t nvmlInit_v2(void) { return NVML_ERROR_LIBRARY_NOT_FOUND; }
nvmlReturn_t nvmlShutdown(void) { return NVML_ERROR_LIBRARY_NOT_FOUND; }
const char* nvmlErrorString(nvmlReturn_t) { return "The NVML library was not found"; }
nvmlReturn_t nvmlDeviceGetHandleByUUID(const char*, nvmlDevice_t*) { return NVML_ERROR_LIBRARY_NOT_FOUND; }
nvmlReturn_t nvmlDeviceGetDriverModel(nvmlDevice_t, nvmlDriverModel_t*, nvmlDriverModel_t*) {
  return NVML_ERROR_LIBRARY_NOT_FOUND;
}
nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t, nvmlDriverModel_t, unsigned int) {
  return NVML_ERROR_LIBRARY_NOT_FOUND;
}
nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t, nvmlComputeMode_t) { return NVML_ERROR_LIBRARY_NOT_FOUND; }
nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t, nvmlClockType_t, unsigned int*) {
  return NVML_ERROR_LIBRARY_NOT_FOUND;
}
nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t, unsigned int, unsigned int) {
  return NVML_ERROR_LIBRARY_NOT_FOUND;
}
nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t) { return NVML_ERROR_LIBRARY_NOT_FOUND; }

}  // extern "C"
