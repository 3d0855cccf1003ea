/*
 * Frames each CUDA or NVML call and keeps per-thread CUDA state. The constructor looks up a fault,
 * the caller sets the returned code, and the destructor journals it.
 */
#include "sim/cuda/call.h"

namespace sim::gpu {

Call::Call(const char* function, std::string detail)
    : machine_(sim::current()), function_(function), detail_(std::move(detail)) {
  fault_ = machine_->faults().check(function).error;
  // Journals the fault even if no result is set.
  code_ = fault_;
}

Call::~Call() { machine_->journal().record(function_, std::move(detail_), code_); }

cudaError_t Call::runtime(cudaError_t result) {
  code_ = static_cast<uint32_t>(result);
  if (result != cudaSuccess) thread_state(gpus()).last_error = result;
  return result;
}

ThreadState& thread_state(const Gpus& gpus) {
  thread_local ThreadState state;
  if (state.machine != gpus.serial()) state = ThreadState{gpus.serial(), 0, false, cudaSuccess};
  return state;
}

}  // namespace sim::gpu
