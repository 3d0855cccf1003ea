// NVML on the simulated machine's GPUs.

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/cuda/call.h"

namespace sim::gpu {

namespace {

// Answers NVML device management calls from the DeviceState records of the simulated machine.
// Apart from the error texts, a call first lets the machine's plan replace its answer with a fault
// code, then takes the GPUs' mutex_ and checks the machine's state before its own work. The device
// calls need an outstanding nvmlInit_v2, counted in nvml_inits_. A handle is the address of the
// nvml member inside a device record: the UUID lookup gives it out and device_of turns it back
// into the record, which the getters read and the setters change.
std::string uuid_text(const GpuDesc& d) {
  char buf[64];
  const auto& u = d.uuid;
  // The text is 40 characters, "GPU-" and 32 hex digits with four dashes, so it fits the buffer
  // with its terminator.
  std::snprintf(buf, sizeof(buf),
                "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
                u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

// The device a handle names, or null. mutex_ held.
DeviceState* device_of(Gpus& g, nvmlDevice_t device) {
  // Handles are compared by address and never dereferenced, so a null or foreign handle simply
  // matches nothing.
  for (auto& d : g.devices_) {
    if (&d.nvml == device) return &d;
  }
  return nullptr;
}

}  // namespace

}  // namespace sim::gpu

using sim::gpu::Call;

extern "C" {

nvmlReturn_t nvmlInit_v2(void) {
  Call call("nvmlInit_v2");
  if (call.faulted()) return call.result(static_cast<nvmlReturn_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  // A machine without GPUs answers as if no driver were loaded, and the count stays as it was.
  if (g.devices_.empty()) return call.result(NVML_ERROR_DRIVER_NOT_LOADED);
  ++g.nvml_inits_;
  return call.result(NVML_SUCCESS);
}

nvmlReturn_t nvmlShutdown(void) {
  Call call("nvmlShutdown");
  if (call.faulted()) return call.result(static_cast<nvmlReturn_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  // Initialisations nest: after two nvmlInit_v2 calls, one shutdown leaves the device calls
  // working and the second ends them. The zero check keeps the count from going negative.
  if (g.nvml_inits_ == 0) return call.result(NVML_ERROR_UNINITIALIZED);
  --g.nvml_inits_;
  return call.result(NVML_SUCCESS);
}

const char* nvmlErrorString(nvmlReturn_t result) {
  switch (result) {
    case NVML_SUCCESS: return "Success";
    case NVML_ERROR_UNINITIALIZED: return "NVML was not initialised";
    case NVML_ERROR_INVALID_ARGUMENT: return "Invalid argument";
    case NVML_ERROR_NOT_SUPPORTED: return "Not supported by this device";
    case NVML_ERROR_NO_PERMISSION: return "Insufficient permissions";
    case NVML_ERROR_ALREADY_INITIALIZED: return "Already initialised";
    case NVML_ERROR_NOT_FOUND: return "Not found";
    case NVML_ERROR_INSUFFICIENT_SIZE: return "Buffer too small";
    case NVML_ERROR_DRIVER_NOT_LOADED: return "The GPU driver is not loaded";
    case NVML_ERROR_LIBRARY_NOT_FOUND: return "The NVML library was not found";
    case NVML_ERROR_GPU_IS_LOST: return "The GPU has fallen off the bus";
    case NVML_ERROR_UNKNOWN: return "Unknown error";
  }
  // Reached for values outside the enumerators above, such as 8, since a caller can pass any
  // integer cast to the type.
  return "Unrecognised NVML error";
}

// Every device call: the plan, initialisation, then the handle.
#define KAVRI_NVML_DEVICE_CALL(name, detail)                                             \
  Call call(name, detail);                                                               \
  if (call.faulted()) return call.result(static_cast<nvmlReturn_t>(call.fault()));       \
  auto& g = call.gpus();                                                                 \
  std::lock_guard<std::mutex> lock(g.mutex_);                                            \
  if (g.nvml_inits_ == 0) return call.result(NVML_ERROR_UNINITIALIZED);                  \
  sim::gpu::DeviceState* d = sim::gpu::device_of(g, device);                             \
  if (!d) return call.result(NVML_ERROR_INVALID_ARGUMENT)

// Written out without the device macro, because there is no handle yet to resolve.
nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  Call call("nvmlDeviceGetHandleByUUID", uuid ? uuid : "(null)");
  if (call.faulted()) return call.result(static_cast<nvmlReturn_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (g.nvml_inits_ == 0) return call.result(NVML_ERROR_UNINITIALIZED);
  if (!uuid || !device) return call.result(NVML_ERROR_INVALID_ARGUMENT);
  for (auto& d : g.devices_) {
    // The whole text must match, "GPU-" prefix included, and the digits are generated in lower
    // case, so an upper-case UUID is not found.
    if (sim::gpu::uuid_text(d.desc) == uuid) {
      *device = &d.nvml;
      return call.result(NVML_SUCCESS);
    }
  }
  return call.result(NVML_ERROR_NOT_FOUND);
}

nvmlReturn_t nvmlDeviceGetDriverModel(nvmlDevice_t device, nvmlDriverModel_t* current, nvmlDriverModel_t* pending) {
  // The macro declares call, g, lock and d in this scope, so mutex_ stays held until the function
  // returns.
  KAVRI_NVML_DEVICE_CALL("nvmlDeviceGetDriverModel", "");
  // Either output may be null when only the other is wanted, but not both.
  if (!current && !pending) return call.result(NVML_ERROR_INVALID_ARGUMENT);
  if (current) *current = static_cast<nvmlDriverModel_t>(d->driver_model);
  if (pending) *pending = static_cast<nvmlDriverModel_t>(d->pending_driver_model);
  return call.result(NVML_SUCCESS);
}

nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t driverModel, unsigned int flags) {
  KAVRI_NVML_DEVICE_CALL("nvmlDeviceSetDriverModel",
                         std::to_string(static_cast<int>(driverModel)) + " flags " + std::to_string(flags));
  // Bit 0 is the only flag accepted; it does not change what is stored.
  if (driverModel < NVML_DRIVER_WDDM || driverModel > NVML_DRIVER_MCDM || (flags & ~1u) != 0) {
    return call.result(NVML_ERROR_INVALID_ARGUMENT);
  }
  d->pending_driver_model = driverModel;
  return call.result(NVML_SUCCESS);
}

nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) {
  KAVRI_NVML_DEVICE_CALL("nvmlDeviceSetComputeMode", std::to_string(static_cast<int>(mode)));
  if (mode < NVML_COMPUTEMODE_DEFAULT || mode > NVML_COMPUTEMODE_EXCLUSIVE_PROCESS) {
    return call.result(NVML_ERROR_INVALID_ARGUMENT);
  }
  d->compute_mode = mode;
  return call.result(NVML_SUCCESS);
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
  KAVRI_NVML_DEVICE_CALL("nvmlDeviceGetClockInfo", std::to_string(static_cast<int>(type)));
  if (!clock) return call.result(NVML_ERROR_INVALID_ARGUMENT);
  switch (type) {
    case NVML_CLOCK_GRAPHICS:
    case NVML_CLOCK_SM: {
      // The lock acts as a ceiling here: with an SM clock of 1980, a locked maximum of 1500 gives
      // 1500, while 2500 still gives 1980.
      uint32_t mhz = d->desc.sm_clock_mhz;
      if (d->locked_max != 0 && d->locked_max < mhz) mhz = d->locked_max;
      *clock = mhz;
      break;
    }
    case NVML_CLOCK_MEM: *clock = d->desc.memory_clock_mhz; break;
    // Derived from the unlocked SM clock, multiplying before dividing: 1980 gives 1584.
    case NVML_CLOCK_VIDEO: *clock = d->desc.sm_clock_mhz * 4 / 5; break;
    default: return call.result(NVML_ERROR_INVALID_ARGUMENT);
  }
  return call.result(NVML_SUCCESS);
}

nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned int minGpuClockMHz,
                                          unsigned int maxGpuClockMHz) {
  KAVRI_NVML_DEVICE_CALL("nvmlDeviceSetGpuLockedClocks",
                         std::to_string(minGpuClockMHz) + "-" + std::to_string(maxGpuClockMHz));
  // Zero is refused because a stored 0 means not locked; with min at most max, the maximum is then
  // nonzero too.
  if (minGpuClockMHz == 0 || minGpuClockMHz > maxGpuClockMHz) return call.result(NVML_ERROR_INVALID_ARGUMENT);
  d->locked_min = minGpuClockMHz;
  d->locked_max = maxGpuClockMHz;
  return call.result(NVML_SUCCESS);
}

nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) {
  KAVRI_NVML_DEVICE_CALL("nvmlDeviceResetGpuLockedClocks", "");
  // Resetting clocks that are not locked succeeds as well.
  d->locked_min = d->locked_max = 0;
  return call.result(NVML_SUCCESS);
}

#undef KAVRI_NVML_DEVICE_CALL

}  // extern "C"
