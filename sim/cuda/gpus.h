#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/cuda/cuda.h"
#include "sim/machine/clock.h"
#include "sim/machine/gpu_description.h"

// The handles the stand-in gives out.
struct CUstream_st {
  bool legacy = false;    // the legacy default stream (the null stream)
  bool blocking = true;   // waits for, and is waited for by, the legacy default stream
  uint64_t id = 0;
};
struct CUctx_st {
  int device = 0;
};
struct nvmlDevice_st {
  int device = 0;
};

namespace sim::gpu {

// One warp of a running grid. A warp is stepped by whoever claims it; `done` and `held`
// are read without the claim.
struct Warp {
  KavriWarpCoord at{};
  void* state = nullptr;
  std::atomic<bool> claimed{false};
  std::atomic<bool> done{false};
  std::atomic<bool> held{false};
};

struct Op;

struct Grid {
  const void* func = nullptr;
  KavriKernelEntry entry{};
  std::unique_ptr<Warp[]> warps;
  size_t warp_count = 0;
  std::atomic<size_t> remaining{0};
  void* states = nullptr;  // one block of 16-byte aligned warp states
  Op* op = nullptr;        // guarded by Gpus::mutex_
  ~Grid();
};

// One piece of stream work: a copy or fill (`work`, run when it may start) or a grid.
struct Op {
  uint64_t seq = 0;
  std::shared_ptr<CUstream_st> stream;
  bool started = false;
  bool done = false;
  std::function<void()> work;
  std::shared_ptr<Grid> grid;
};

struct DeviceState {
  GpuDesc desc;
  unsigned flags = 0;
  size_t stack_limit = 1024;
  size_t printf_fifo = 1 << 20;
  size_t heap_limit = 8 << 20;
  int primary_retains = 0;
  int compute_mode = 0;  // NVML_COMPUTEMODE_DEFAULT
  uint32_t locked_min = 0, locked_max = 0;  // 0: not locked
  int driver_model = 1, pending_driver_model = 1;
  CUctx_st ctx;
  nvmlDevice_st nvml;
};

struct Allocation {
  size_t size = 0;
  int device = 0;
  bool sync_memops = false;
};

struct Registration {
  size_t size = 0;
  unsigned flags = 0;
};

struct FuncAttributes {
  int max_dynamic_shared = 48 * 1024;
  int carveout = -1;
};

// The wake-up of the runner threads. Rung by whatever may have written memory the kernels
// poll (the host putting an entry in a queue they serve, a device posting completions), so
// that a runner waiting out its back-off steps a round now instead. Shared by the machine's
// devices, which may ring it after the runners have stopped.
class RunnerBell {
 public:
  void ring();
  uint64_t rings() const { return rings_.load(std::memory_order_seq_cst); }
  // Waits at most `limit` for a ring after `seen` (or for stop()); the rings seen.
  uint64_t wait(uint64_t seen, std::chrono::microseconds limit);
  // Wakes every waiter, now and from now on, until restart().
  void stop();
  void restart();

 private:
  std::atomic<uint64_t> rings_{0};
  std::atomic<int> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mutex_
};

// The GPUs of one machine: their state, the device memory, host registrations, streams and
// the grid runner. Everything is guarded by mutex_; warps are stepped outside it.
class Gpus {
 public:
  // `clock`: the machine's, which its runner threads read as the devices' global timer
  // (null: every read looks for the current machine's).
  explicit Gpus(GpuSetDesc desc, std::shared_ptr<RunnerBell> bell = std::make_shared<RunnerBell>(),
                const Clock* clock = nullptr);
  ~Gpus();
  Gpus(const Gpus&) = delete;
  Gpus& operator=(const Gpus&) = delete;

  // The clock of the GPUs whose runner this thread is; null on every other thread.
  static const Clock* runner_clock();

  // Stops the runner threads; waits still blocked answer cudaErrorCudartUnloading.
  void shut_down();
  // At process exit: stops the runner threads of every machine.
  static void stop_all_runners();

  uint64_t serial() const { return serial_; }
  int driver_version() const { return driver_version_; }

  std::mutex mutex_;
  std::condition_variable cv_;  // an op ended, or the machine did
  std::vector<DeviceState> devices_;
  std::map<uintptr_t, Allocation> allocations_;
  std::map<uintptr_t, Registration> registrations_;
  std::map<CUstream_st*, std::shared_ptr<CUstream_st>> streams_;
  std::shared_ptr<CUstream_st> legacy_;
  std::map<const void*, FuncAttributes> func_attributes_;
  std::set<std::tuple<const void*, unsigned, unsigned>> holds_;
  bool driver_initialised_ = false;
  int nvml_inits_ = 0;
  uint64_t device_bytes_ = 0;

  // ---- streams (mutex_ held where the name says _locked) ----
  // The stream a handle names (null and cudaStreamLegacy: the legacy stream); null if the
  // handle is not a live stream.
  std::shared_ptr<CUstream_st> stream_locked(cudaStream_t handle);
  // Queues an op and starts what may start.
  std::shared_ptr<Op> enqueue_locked(std::shared_ptr<CUstream_st> stream, std::function<void()> work,
                                     std::shared_ptr<Grid> grid);
  // True when no op queued before `before` is left on the stream (or, for the legacy
  // stream, on it and the blocking streams). stream null: every stream.
  bool stream_idle_locked(const CUstream_st* stream, uint64_t before) const;
  uint64_t next_seq_locked() const { return next_seq_; }
  // Blocks until `ready` holds; in deterministic mode the waiting thread steps the grids.
  cudaError_t wait_locked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);

  // ---- memory ----
  // True when [p, p + n) lies inside device memory: an allocation, a registered host range
  // or a device variable.
  bool device_range_locked(const void* p, size_t n) const;
  bool registered_locked(const void* p, size_t n) const;

  // ---- the runner ----
  void launched_locked(const std::shared_ptr<Grid>& grid);
  void set_deterministic(bool on);
  bool deterministic();
  // 0: every round steps the grids in launch order and their warps in index order; else
  // each round draws the order of grids and of warps from a generator seeded with `seed`.
  void set_warp_order(uint64_t seed);
  // Runner threads of the threaded mode (at least 1); running ones are restarted.
  void set_runner_threads(size_t n);
  // Rings the runners' bell (above).
  void ring() { bell_->ring(); }
  const std::shared_ptr<RunnerBell>& bell() const { return bell_; }
  // Called by a runner thread after each of its rounds, outside every lock of the GPUs: the
  // machine's devices look there for doorbells the kernels wrote. Set before the first
  // launch; empty: nothing.
  void set_round_hook(std::function<void()> hook);
  size_t step_round();
  size_t running_grids(const void* func);
  void hold(const void* func, unsigned block, unsigned warp, bool held);

 private:
  void advance_locked();
  void complete_grid_locked(Grid* grid);
  // Steps the grid's warps in index order, or in `order` (a permutation of the indexes).
  size_t step_grid(Grid& grid, const std::vector<uint32_t>* order);
  void start_runner_locked();
  void stop_runner();
  void runner_main();

  const uint64_t serial_;
  const int driver_version_;
  const Clock* const clock_;
  std::deque<std::shared_ptr<Op>> pending_;  // not done, in queue order
  uint64_t next_seq_ = 1;
  uint64_t next_stream_id_ = 1;
  std::vector<std::shared_ptr<Grid>> running_;
  bool deterministic_ = false;
  uint64_t order_seed_ = 0;       // guarded by mutex_
  std::mt19937_64 order_rng_;     // guarded by mutex_
  bool ended_ = false;
  bool runner_wanted_ = false;  // a grid was launched in threaded mode
  std::atomic<bool> runner_stop_{false};
  std::atomic<uint64_t> activity_{0};
  std::condition_variable runner_cv_;
  const std::shared_ptr<RunnerBell> bell_;
  std::function<void()> round_hook_;  // guarded by mutex_
  std::vector<std::thread> runners_;
  size_t runner_threads_ = 2;  // guarded by mutex_
};

// The process-wide registry of the CPU build's kernels and device variables.
const KavriKernelEntry* find_kernel(const void* func);
// The variable that holds [p, p + n); its start, size and name.
bool find_variable(const void* p, size_t n, uintptr_t* start = nullptr, size_t* size = nullptr,
                   const char** name = nullptr);

}  // namespace sim::gpu
