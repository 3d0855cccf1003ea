/*
 * Passes test controls on to the GPUs of whichever machine is current at the call. Most functions
 * are plain forwards; stream_busy, ledger and set_sm_clock instead take the Gpus mutex themselves,
 * because they touch its fields or call its _locked helpers directly.
 */
#include "sim/cuda/control.h"

#include "sim/cuda/gpus.h"
#include "sim/machine/machine.h"

namespace sim::gpu {

void set_deterministic(bool on) { current()->gpus().set_deterministic(on); }

void set_warp_order(uint64_t seed) { current()->gpus().set_warp_order(seed); }

void set_runner_threads(size_t n) { current()->gpus().set_runner_threads(n); }

size_t step_round() { return current()->gpus().step_round(); }

// Checks for running grids before each round, so max_rounds 0 steps nothing and just reports. A
// held warp uses up the rounds and gives false.
bool run_until_idle(size_t max_rounds) {
  Gpus& g = current()->gpus();
  for (size_t i = 0; i < max_rounds && g.running_grids(nullptr) != 0; ++i) g.step_round();
  return g.running_grids(nullptr) == 0;
}

void hold_warp(const void* func, unsigned block, unsigned warp) { current()->gpus().hold(func, block, warp, true); }

void release_warp(const void* func, unsigned block, unsigned warp) {
  current()->gpus().hold(func, block, warp, false);
}

size_t running_grids(const void* func) { return current()->gpus().running_grids(func); }

bool stream_busy(cudaStream_t stream) {
  Gpus& g = current()->gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  // A handle that resolves to no stream reads as not busy.
  const auto s = g.stream_locked(stream);
  return s && !g.stream_idle_locked(s.get(), g.next_seq_locked());
}

int Ledger::preferred_carveout(const void* func) const {
  for (const auto& [f, c] : carveouts) {
    if (f == func) return c;
  }
  return -1;
}

// Copies everything under one lock, so the figures belong to the same moment. Machine-wide counts
// are filled for any device number; an out-of-range one leaves the per-device fields at their
// defaults.
Ledger ledger(int device) {
  Gpus& g = current()->gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  Ledger l;
  l.live_streams = g.streams_.size();
  l.device_allocations = g.allocations_.size();
  l.device_bytes = g.device_bytes_;
  for (const auto& [a, r] : g.registrations_) {
    l.host_registrations.push_back({reinterpret_cast<const void*>(a), r.size, r.flags});
  }
  l.nvml_inits = g.nvml_inits_;
  for (const auto& [f, a] : g.func_attributes_) l.carveouts.emplace_back(f, a.carveout);
  if (device >= 0 && static_cast<size_t>(device) < g.devices_.size()) {
    const DeviceState& d = g.devices_[static_cast<size_t>(device)];
    l.primary_context_retains = d.primary_retains;
    l.device_flags = d.flags;
    l.stack_limit = d.stack_limit;
    l.compute_mode = d.compute_mode;
    l.locked_min_mhz = d.locked_min;
    l.locked_max_mhz = d.locked_max;
    l.driver_model = d.driver_model;
    l.pending_driver_model = d.pending_driver_model;
  }
  return l;
}

void set_sm_clock(int device, uint32_t mhz) {
  Gpus& g = current()->gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (device >= 0 && static_cast<size_t>(device) < g.devices_.size()) {
    g.devices_[static_cast<size_t>(device)].desc.sm_clock_mhz = mhz;
  }
}

}  // namespace sim::gpu

uint64_t kavriDeviceClockNs(void) {
  // A clock from runner_clock() takes precedence, and sim::current() is then not consulted.
  const sim::Clock* clock = sim::gpu::Gpus::runner_clock();
  if (clock != nullptr) return static_cast<uint64_t>(clock->uptime().count());
  return static_cast<uint64_t>(sim::current()->clock().uptime().count());
}
