#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/cuda/gpus.h"
#include "sim/machine/machine.h"

namespace sim::gpu {

// The frame of one CUDA or NVML stand-in call: takes the current machine, asks the fault
// plan (a rule's error is the call's own error code) and journals the call when it ends
// with the code it returned (0 on success).
//
//   Call call("cudaMalloc", detail);
//   if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
class Call {
 public:
  Call(const char* function, std::string detail = {});
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Machine& machine() { return *machine_; }
  Gpus& gpus() { return machine_->gpus(); }
  bool faulted() const { return fault_ != 0; }
  uint32_t fault() const { return fault_; }
  void set_detail(std::string detail) { detail_ = std::move(detail); }

  // A runtime call's result: notes it for the journal and, when it is an error, as the
  // calling thread's last error.
  cudaError_t runtime(cudaError_t result);
  // A driver API or NVML call's result: noted for the journal only.
  template <typename T>
  T result(T r) {
    code_ = static_cast<uint32_t>(r);
    return r;
  }

 private:
  std::shared_ptr<Machine> machine_;
  const char* function_;
  std::string detail_;
  uint32_t fault_ = 0;
  uint32_t code_ = 0;
};

// The calling thread's CUDA state on the current machine (reset when the machine changes).
struct ThreadState {
  uint64_t machine = 0;
  int device = 0;
  bool context = false;  // a runtime call made the device's primary context current here
  cudaError_t last_error = cudaSuccess;
};
ThreadState& thread_state(const Gpus& gpus);

}  // namespace sim::gpu
