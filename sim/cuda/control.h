#pragma once

// Test controls of the simulated GPUs of the current machine (sim::current()).
//
// The grid runner. Threaded mode (the default): from the first launch until the machine
// ends, a few runner threads step the warps of every running grid round-robin, backing off
// from 20 us to 100 us between rounds while nothing is launched or completed; the machine's
// devices end a back-off when they write what the kernels poll (Gpus::ring()). Deterministic
// mode: nothing runs until someone steps rounds; a host call that waits on the GPU
// (synchronisation, a blocking copy) steps rounds itself on the waiting thread until what
// it waits for is done, so a single-threaded test cannot deadlock on run-to-completion
// kernels. A held warp is never stepped (its grid then never completes).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/cuda/cuda.h"

namespace sim::gpu {

void set_deterministic(bool on);
// The order in which a round steps: 0 (the default) grids in launch order and each grid's
// warps by index; any other seed draws both orders afresh every round from a generator
// seeded with it, so a deterministic test can try other interleavings and replay one.
void set_warp_order(uint64_t seed);
// The number of runner threads of the threaded mode (default 2, at least 1); running
// runner threads are stopped and the new number started.
void set_runner_threads(size_t n);
// Steps every unfinished, unheld warp of every running grid once; the number stepped.
size_t step_round();
// Rounds until no grid runs (at most max_rounds); true when none runs.
bool run_until_idle(size_t max_rounds);

// Holds (or releases) warp `warp` of block `block` of every grid of `func`, running or
// launched later.
void hold_warp(const void* func, unsigned block, unsigned warp);
void release_warp(const void* func, unsigned block, unsigned warp);
template <class F>
void hold_warp(F* func, unsigned block, unsigned warp) {
  hold_warp(reinterpret_cast<const void*>(func), block, warp);
}
template <class F>
void release_warp(F* func, unsigned block, unsigned warp) {
  release_warp(reinterpret_cast<const void*>(func), block, warp);
}

// Running grids (started, not all warps returned), of one kernel or of all (null).
size_t running_grids(const void* func = nullptr);
template <class F>
size_t running_grids(F* func) {
  return running_grids(reinterpret_cast<const void*>(func));
}
// True while work queued on the stream (null: the legacy stream) is not done.
bool stream_busy(cudaStream_t stream);

struct HostRegistration {
  const void* address;
  size_t size;
  unsigned flags;
};

// What the product holds of a GPU, and what it set.
struct Ledger {
  size_t live_streams = 0;          // created, not destroyed
  size_t device_allocations = 0;    // cudaMalloc and cuMemAlloc_v2, not freed
  uint64_t device_bytes = 0;
  std::vector<HostRegistration> host_registrations;  // by address
  int primary_context_retains = 0;  // cuDevicePrimaryCtxRetain less releases
  unsigned device_flags = 0;
  size_t stack_limit = 0;
  int nvml_inits = 0;               // nvmlInit_v2 less nvmlShutdown
  int compute_mode = 0;
  uint32_t locked_min_mhz = 0, locked_max_mhz = 0;  // 0: not locked
  int driver_model = 0, pending_driver_model = 0;
  int preferred_carveout(const void* func) const;   // -1 unless set
  std::vector<std::pair<const void*, int>> carveouts;
};
Ledger ledger(int device = 0);

// The natural SM clock from now on (the reported one is min(natural, locked)).
void set_sm_clock(int device, uint32_t mhz);

}  // namespace sim::gpu
