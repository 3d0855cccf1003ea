#pragma once

// How a GPU module declares its kernels and device variables, once for both builds.
//
// A kernel is a per-warp state machine: a State type, default-constructible and trivially
// destructible, with
//   void init(const WarpAt& at, Args... args);   // builds the warp's state from the launch
//   bool step(const WarpAt& at);                 // one step; true once the warp returns
// A step never blocks. Lane-parallel work strides over at.lane / at.lanes; a warp's
// decisions (and its writes of shared fields) are lane 0's.
//
//   KAVRI_GLOBAL void f80() { KAVRI_WARP_BODY(SlotCheckWarp); }
//   KAVRI_REGISTER_KERNEL(f80, SlotCheckWarp);
//   KAVRI_GLOBAL void gpu_k2(int32_t cpunr) { KAVRI_WARP_BODY(SecondaryWarp, cpunr); }
//   KAVRI_REGISTER_KERNEL(gpu_k2, SecondaryWarp, int32_t);
//
//   KAVRI_DEVICE_VAR(uint32_t, cc_event_nr);
//   KAVRI_DEVICE_ARRAY(uint64_t, cc_event_list, 8192);
//
// Under nvcc a kernel is a __global__ function whose every thread runs its warp's state
// machine until lane 0 says the warp returns, and a device variable is __device__. The CPU
// build keeps the function as a plain host function that is never called (its address
// names the kernel), registers the State's init and step with the CPU grid runner, and
// makes each device variable a zero-initialised host global registered under its name.
// Registration runs at static initialisation; the registrations stand in the module's own
// translation unit, so they run whenever the module is linked.

#include <cstddef>
#include <cstdint>

#include "kavriserver/gpu/gpu_compat.h"

#if !defined(__CUDACC__)
#include <new>
#include <type_traits>
#include <utility>

#include "port/cuda.h"
#endif

namespace kavri {

// The device's global timer in nanoseconds: on the CPU the simulated machine's clock, so a
// test with virtual time decides when a time-out is due.
KAVRI_HD inline uint64_t device_clock_ns() {
#if defined(__CUDA_ARCH__)
  uint64_t t;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
  return t;
#elif defined(__CUDACC__)
  return 0;  // the toolkit build's host pass: kernels never run on the host there
#else
  return kavriDeviceClockNs();
#endif
}

// Where one warp runs.
struct WarpAt {
  unsigned block;          // blockIdx.x
  unsigned warp;           // warp of the block
  unsigned grid_blocks;    // gridDim.x
  unsigned block_threads;  // blockDim.x
  unsigned lane;           // this thread's lane; 0 on the CPU
  unsigned lanes;          // lanes that run the warp: 32 on the GPU, 1 on the CPU
  KAVRI_HD unsigned thread() const { return warp * 32 + lane; }
};

inline constexpr unsigned kWarpSize = 32;

#if defined(__CUDACC__)

#define KAVRI_GLOBAL __global__
#define KAVRI_DEVICE_VAR(type, name) __device__ type name
#define KAVRI_DEVICE_ARRAY(type, name, count) __device__ type name[count]
#define KAVRI_WARP_BODY(State, ...) ::kavri::run_warp<State>(__VA_ARGS__)
#define KAVRI_REGISTER_KERNEL(name, ...) static_assert(true, "")

// Persistent warps give the memory system a breath between idle steps.
__device__ inline void warp_idle_pause() { __nanosleep(1000); }

template <class State, class... Args>
__device__ void run_warp(Args... args) {
  const WarpAt at{blockIdx.x, threadIdx.x / kWarpSize, gridDim.x, blockDim.x, threadIdx.x % kWarpSize, kWarpSize};
  State state{};
  state.init(at, args...);
  for (;;) {
    // Lane 0 decides for the warp, so no lane returns while another still steps.
    const bool done = __shfl_sync(0xffffffffu, static_cast<int>(state.step(at)), 0) != 0;
    if (done) return;
    warp_idle_pause();
  }
}

#else  // the CPU build

#define KAVRI_GLOBAL
#define KAVRI_DEVICE_VAR(type, name)                                                   \
  type name{};                                                                         \
  [[maybe_unused]] static const bool kavri_var_##name =                                \
      ::kavri::register_device_variable(static_cast<const void*>(&name), sizeof(name), #name)
#define KAVRI_DEVICE_ARRAY(type, name, count)                                          \
  type name[count]{};                                                                  \
  [[maybe_unused]] static const bool kavri_var_##name =                                \
      ::kavri::register_device_variable(static_cast<const void*>(&name), sizeof(name), #name)
#define KAVRI_WARP_BODY(State, ...) static_cast<void>(0)
#define KAVRI_REGISTER_KERNEL(name, ...)                                                \
  [[maybe_unused]] static const bool kavri_kernel_##name =                              \
      ::kavri::register_kernel<__VA_ARGS__>(reinterpret_cast<const void*>(&name), #name)

inline bool register_device_variable(const void* symbol, size_t size, const char* name) {
  return kavriRegisterVariable(symbol, size, name) == cudaSuccess;
}

template <class State, class... Args>
struct KernelGlue {
  static_assert(std::is_trivially_destructible_v<State>, "the runner frees warp states without destroying them");

  static WarpAt warp_at(const KavriWarpCoord& c) { return WarpAt{c.block, c.warp, c.grid_blocks, c.block_threads, 0, 1}; }

  template <size_t... I>
  static void init_with(State* state, const WarpAt& at, void** args, std::index_sequence<I...>) {
    state->init(at, *static_cast<Args*>(args[I])...);
  }
  static void init(void* memory, const KavriWarpCoord& at, void** args) {
    State* state = new (memory) State{};
    init_with(state, warp_at(at), args, std::index_sequence_for<Args...>{});
  }
  static bool step(void* memory, const KavriWarpCoord& at) {
    return std::launder(static_cast<State*>(memory))->step(warp_at(at));
  }
};

template <class State, class... Args>
bool register_kernel(const void* func, const char* name) {
  static_assert(alignof(State) <= 16, "the runner aligns warp states to 16 bytes");
  const KavriKernelEntry entry{name, sizeof(State), &KernelGlue<State, Args...>::init,
                               &KernelGlue<State, Args...>::step};
  return kavriRegisterKernel(func, entry) == cudaSuccess;
}

#endif

}  // namespace kavri
