/*
 * Schedules the work queued on simulated GPU streams and runs the kernels' warps on the CPU. An
 * operation enters pending_ in sequence order; advance_locked runs plain work in place and moves a
 * grid to running_, where rounds step its warps until the last one finishes and later work can
 * start. The rounds come from runner threads, or in deterministic mode from the thread that waits.
 * Methods ending in _locked expect mutex_ to be held, while stepping expects it free. Kernels and
 * variables live in a process-wide registry with its own mutex.
 */
#include "sim/cuda/gpus.h"
#include "sim/machine/cost_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace sim::gpu {

namespace {

constexpr auto kMinBackoff = std::chrono::microseconds(20);
// Persistent grids never complete, so while they run every round looks idle: a longer wait
// here is a longer latency for each hand-off between the host and the kernels.
constexpr auto kMaxBackoff = std::chrono::microseconds(100);

std::atomic<uint64_t> g_serial{1};

// Every live Gpus, for the exit handler. Never destroyed, so that it outlives every
// static that might still end a machine during exit.
struct LiveSet {
  std::mutex mutex;
  std::set<Gpus*> live;
};
LiveSet& live_set() {
  static LiveSet* set = new LiveSet;
  return *set;
}

void at_exit() { Gpus::stop_all_runners(); }

struct Registry {
  std::mutex mutex;
  std::map<const void*, KavriKernelEntry> kernels;
  struct Variable {
    size_t size;
    const char* name;
  };
  std::map<uintptr_t, Variable> variables;
};
// Built on first use and never destroyed, so modules can register from static initialisers in
// whatever order those run.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Names are compared by content, because two modules may hold separate copies of the same text. A
// null name equals an empty one.
bool same_entry(const KavriKernelEntry& a, const KavriKernelEntry& b) {
  return a.state_size == b.state_size && a.init == b.init && a.step == b.step &&
         std::strcmp(a.name ? a.name : "", b.name ? b.name : "") == 0;
}

}  // namespace

Grid::~Grid() { std::free(states); }

// The pointer stays valid after the lock is released: registration only adds entries, and map
// nodes do not move.
const KavriKernelEntry* find_kernel(const void* func) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.kernels.find(func);
  return it == r.kernels.end() ? nullptr : &it->second;
}

bool find_variable(const void* p, size_t n, uintptr_t* start, size_t* size, const char** name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = r.variables.upper_bound(a);
  if (it == r.variables.begin()) return false;
  --it;
  // Offsets are subtracted rather than ends added, so a huge n cannot wrap round. With a variable
  // at 1000 of size 64, p = 1040 gives offset 40: n = 24 fits the 24 bytes left and n = 25 does
  // not.
  if (a - it->first > it->second.size || n > it->second.size - (a - it->first)) return false;
  if (start) *start = it->first;
  if (size) *size = it->second.size;
  if (name) *name = it->second.name;
  return true;
}

// Counts the ring first and then looks for sleepers, the mirror of wait(), so at least one side
// sees the other. Passing through the mutex makes sure a waiter that has just checked its
// condition is really asleep before the notify.
void RunnerBell::ring() {
  rings_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard<std::mutex> lock(mutex_); }
  cv_.notify_one();
}

// Returns the current ring count, to be passed as seen next time. A ring that came between two
// calls makes the second return at once.
uint64_t RunnerBell::wait(uint64_t seen, std::chrono::microseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted before the ring count is read (under the lock the ringer takes before it
  // notifies), so that a ring is either seen here or wakes the wait.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  cv_.wait_for(lock, limit, [&] { return stopped_ || rings_.load(std::memory_order_seq_cst) != seen; });
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  return rings_.load(std::memory_order_seq_cst);
}

// The flag stays set, so later waits return immediately until restart() clears it.
void RunnerBell::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void RunnerBell::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
}

Gpus::Gpus(GpuSetDesc desc, std::shared_ptr<RunnerBell> bell, const Clock* clock)
    : serial_(g_serial.fetch_add(1)), driver_version_(desc.driver_version), clock_(clock), bell_(std::move(bell)) {
  for (size_t i = 0; i < desc.devices.size(); ++i) {
    DeviceState d;
    d.desc = desc.devices[i];
    d.driver_model = d.desc.driver_model;
    d.pending_driver_model = d.desc.pending_driver_model;
    d.ctx.device = static_cast<int>(i);
    d.nvml.device = static_cast<int>(i);
    devices_.push_back(std::move(d));
  }
  legacy_ = std::make_shared<CUstream_st>();
  legacy_->legacy = true;
  legacy_->blocking = false;
  LiveSet& set = live_set();
  std::lock_guard<std::mutex> lock(set.mutex);
  set.live.insert(this);
}

// The runners are joined first because they use this object. Grids and operations are dropped
// before the device memory their kernels may point into is freed.
Gpus::~Gpus() {
  shut_down();
  {
    LiveSet& set = live_set();
    std::lock_guard<std::mutex> lock(set.mutex);
    set.live.erase(this);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_.clear();
  pending_.clear();
  for (auto& [address, a] : allocations_) std::free(reinterpret_cast<void*>(address));
  allocations_.clear();
}

// stop_runner takes mutex_ itself, so it has to come before the lock here. Once ended_ is set, no
// runner starts again and unfinished waits return cudaErrorCudartUnloading.
void Gpus::shut_down() {
  stop_runner();
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

void Gpus::stop_all_runners() {
  LiveSet& set = live_set();
  std::lock_guard<std::mutex> lock(set.mutex);
  for (Gpus* g : set.live) {
    g->stop_runner();
    std::lock_guard<std::mutex> glock(g->mutex_);
    g->ended_ = true;
    g->cv_.notify_all();
  }
}

std::shared_ptr<CUstream_st> Gpus::stream_locked(cudaStream_t handle) {
  if (handle == nullptr || handle == cudaStreamLegacy) return legacy_;
  const auto it = streams_.find(handle);
  return it == streams_.end() ? nullptr : it->second;
}

// Plain work may already be done when this returns. It runs with mutex_ held, so it must not call
// anything that takes that mutex.
std::shared_ptr<Op> Gpus::enqueue_locked(std::shared_ptr<CUstream_st> stream, std::function<void()> work,
                                         std::shared_ptr<Grid> grid) {
  auto op = std::make_shared<Op>();
  op->seq = next_seq_++;
  op->stream = std::move(stream);
  op->work = std::move(work);
  op->grid = std::move(grid);
  // A raw back pointer: pending_ keeps the operation alive until complete_grid_locked removes it
  // and clears this.
  if (op->grid) op->grid->op = op.get();
  pending_.push_back(op);
  advance_locked();
  return op;
}

// Tells whether nothing numbered below before is still pending on the stream, or on any stream
// when it is null. The early break relies on pending_ being in sequence order. For the legacy
// stream, earlier work on blocking streams counts as well.
bool Gpus::stream_idle_locked(const CUstream_st* stream, uint64_t before) const {
  for (const auto& op : pending_) {
    if (op->seq >= before) break;
    if (!stream || op->stream.get() == stream) return false;
    if (stream->legacy && op->stream->blocking) return false;
  }
  return true;
}

// Starts every operation that no earlier pending one blocks. Order holds within a stream, and
// between the legacy stream and blocking streams in both directions. With a grid on blocking
// stream A, then legacy work, then work on blocking stream B, only the grid starts: the legacy
// work waits for A, and B waits for the legacy work.
void Gpus::advance_locked() {
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < pending_.size(); ++i) {
      Op& op = *pending_[i];
      if (op.started) continue;
      bool may_start = true;
      for (size_t j = 0; j < i && may_start; ++j) {
        const CUstream_st& earlier = *pending_[j]->stream;
        if (&earlier == op.stream.get()) may_start = false;
        if (op.stream->legacy && earlier.blocking) may_start = false;
        if (op.stream->blocking && earlier.legacy) may_start = false;
      }
      if (!may_start) continue;
      op.started = true;
      activity_.fetch_add(1, std::memory_order_relaxed);
      // A started grid stays in pending_ so that it goes on blocking later work. Starting it frees
      // nothing, so the scan continues without a restart.
      if (op.grid) {
        running_.push_back(op.grid);
        runner_cv_.notify_all();
        continue;
      }
      if (op.work) op.work();
      op.done = true;
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      // Removing finished work shifts the indexes and may unblock operations already passed over,
      // so the scan starts again from the front.
      changed = true;
      break;
    }
  }
  cv_.notify_all();
}

// The caller must hold its own reference to the grid, since both erasures drop one and the grid is
// still written to afterwards.
void Gpus::complete_grid_locked(Grid* grid) {
  for (size_t i = 0; i < running_.size(); ++i) {
    if (running_[i].get() == grid) {
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].get() == grid->op) {
      pending_[i]->done = true;
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  grid->op = nullptr;
  activity_.fetch_add(1, std::memory_order_relaxed);
  advance_locked();
}

// The condition is tested with the lock held, and before ended_, so a wait whose work is finished
// still succeeds during shutdown.
cudaError_t Gpus::wait_locked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  while (!ready()) {
    if (ended_) return cudaErrorCudartUnloading;
    if (deterministic_) {
      // Stepping takes mutex_ to snapshot the grids and again to complete one, so it would
      // deadlock if the lock were kept. The short sleep below avoids spinning when nothing could
      // be stepped, as when all remaining warps are held.
      lock.unlock();
      const size_t stepped = step_round();
      lock.lock();
      if (stepped == 0 && !ready() && !ended_) cv_.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  return cudaSuccess;
}

bool Gpus::registered_locked(const void* p, size_t n) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = registrations_.upper_bound(a);
  if (it == registrations_.begin()) return false;
  --it;
  return a - it->first <= it->second.size && n <= it->second.size - (a - it->first);
}

// Accepts a range lying wholly inside one allocation, one registration or one module variable. A
// range that spans two neighbours is refused, and so is null, even with n of zero.
bool Gpus::device_range_locked(const void* p, size_t n) const {
  if (!p) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = allocations_.upper_bound(a);
  if (it != allocations_.begin()) {
    --it;
    if (a - it->first <= it->second.size && n <= it->second.size - (a - it->first)) return true;
  }
  return registered_locked(p, n) || find_variable(p, n);
}

// ---- the runner ----

void Gpus::launched_locked(const std::shared_ptr<Grid>& grid) {
  for (size_t i = 0; i < grid->warp_count; ++i) {
    Warp& w = grid->warps[i];
    w.held.store(holds_.count({grid->func, w.at.block, w.at.warp}) != 0, std::memory_order_relaxed);
  }
  if (!deterministic_) {
    runner_wanted_ = true;
    start_runner_locked();
  }
}

void Gpus::start_runner_locked() {
  // Does nothing if runners exist already, which lets each launch call it. The stop flag and the
  // bell are reset before the threads are created, or the new ones would leave at once.
  if (!runners_.empty() || ended_) return;
  // Registered after the program's globals exist, so the handler runs before they go. Not
  // under the live set's lock: the exit handler takes that lock before mutex_.
  static std::atomic<bool> handler_installed{false};
  if (!handler_installed.exchange(true)) std::atexit(at_exit);
  runner_stop_.store(false);
  bell_->restart();
  for (size_t i = 0; i < runner_threads_; ++i) runners_.emplace_back([this] { runner_main(); });
}

// The threads are swapped out under the lock but joined outside it, because a runner may need
// mutex_ to finish its round. A runner, and so the round hook, must not call this: it would join
// itself.
void Gpus::stop_runner() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(runners_);
    runner_stop_.store(true);
    runner_cv_.notify_all();
  }
  bell_->stop();
  for (auto& t : threads) t.join();
}

void Gpus::set_deterministic(bool on) {
  if (on) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set before the runners stop, so that a launch in between cannot start them again.
      deterministic_ = true;
    }
    stop_runner();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  deterministic_ = false;
  // A launch in deterministic mode does not set runner_wanted_, so grids still running are checked
  // for too.
  if (runner_wanted_ || !running_.empty()) start_runner_locked();
  cv_.notify_all();
}

void Gpus::set_runner_threads(size_t n) {
  stop_runner();
  std::lock_guard<std::mutex> lock(mutex_);
  runner_threads_ = std::max<size_t>(n, 1);
  if (!deterministic_ && (runner_wanted_ || !running_.empty())) start_runner_locked();
}

bool Gpus::deterministic() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deterministic_;
}

// Steps each available warp once and returns how many were stepped, not how many finished. A given
// order must be a permutation of the warp indexes.
size_t Gpus::step_grid(Grid& grid, const std::vector<uint32_t>* order) {
  size_t stepped = 0;
  for (size_t j = 0; j < grid.warp_count; ++j) {
    Warp& w = grid.warps[order != nullptr ? (*order)[j] : j];
    if (w.done.load(std::memory_order_acquire) || w.held.load(std::memory_order_acquire)) continue;
    // The claim keeps two threads from stepping one warp at the same time. Done is read again
    // after it, because another runner may have finished the warp since the first check.
    if (w.claimed.exchange(true, std::memory_order_acquire)) continue;
    if (!w.done.load(std::memory_order_relaxed)) {
      ++stepped;
      if (grid.entry.step(w.state, w.at)) {
        w.done.store(true, std::memory_order_release);
        // fetch_sub returns the old value, so just one thread sees 1: with two warps left, the
        // first to finish gets 2 and the second gets 1 and completes the grid.
        if (grid.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          std::lock_guard<std::mutex> lock(mutex_);
          complete_grid_locked(&grid);
        }
      }
    }
    w.claimed.store(false, std::memory_order_release);
  }
  return stepped;
}

// A seed of 0 turns shuffling off. Setting the same seed again restarts the same sequence of
// random draws.
void Gpus::set_warp_order(uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  order_seed_ = seed;
  order_rng_.seed(seed);
}

size_t Gpus::step_round() {
  // These shared pointers keep a grid alive through the round even if it completes midway. A grid
  // that starts during the round waits for the next one.
  std::vector<std::shared_ptr<Grid>> grids;
  std::vector<std::vector<uint32_t>> orders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    grids = running_;
    if (order_seed_ != 0) {
      std::shuffle(grids.begin(), grids.end(), order_rng_);
      // Built after the grids are shuffled, so that orders[i] belongs to grids[i].
      for (const auto& g : grids) {
        std::vector<uint32_t> order(g->warp_count);
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), order_rng_);
        orders.push_back(std::move(order));
      }
    }
  }
  size_t stepped = 0;
  KAVRI_COST_PROBE(kGridRound);
  for (size_t i = 0; i < grids.size(); ++i) stepped += step_grid(*grids[i], orders.empty() ? nullptr : &orders[i]);
  return stepped;
}

void Gpus::set_round_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  round_hook_ = std::move(hook);
}

namespace {
// The kernels read the global timer in every round; the runner finds its machine's clock here
// instead of looking the machine up each time.
thread_local const Clock* t_runner_clock = nullptr;
}  // namespace

// Null on threads that are not runners, including one stepping grids in deterministic mode.
const Clock* Gpus::runner_clock() { return t_runner_clock; }

void Gpus::runner_main() {
  t_runner_clock = clock_;
#if defined(__linux__)
  // The back-off waits are tens of microseconds: without this the system adds 50 to each.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
#endif
  auto backoff = kMinBackoff;
  uint64_t seen = activity_.load(std::memory_order_relaxed);
  uint64_t rung = bell_->rings();
  std::function<void()> hook;
  while (!runner_stop_.load(std::memory_order_acquire)) {
    bool idle;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle = running_.empty();
      if (idle) {
        runner_cv_.wait_for(lock, std::chrono::milliseconds(10),
                            [this] { return runner_stop_.load() || !running_.empty(); });
        backoff = kMinBackoff;
        continue;
      }
      // Each runner copies the hook once and keeps that copy until it exits. It is called without
      // mutex_.
      if (!hook && round_hook_) hook = round_hook_;
    }
    step_round();
    if (hook) hook();
    // activity_ moves when work starts, a grid completes or a hold changes. Without such a change
    // the wait doubles, from 20 to 40, 80 and then 100 microseconds.
    const uint64_t now = activity_.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      backoff = kMinBackoff;
    } else {
      backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::microseconds>(kMaxBackoff));
    }
    const uint64_t was = rung;
    // rung dates from before the round, so a ring during it is not lost: if the count went from 5
    // to 6 meanwhile, wait(5) returns 6 without sleeping.
    rung = bell_->wait(rung, backoff);
    // What rang may take the kernels a few rounds to pass on.
    if (rung != was) backoff = kMinBackoff;
  }
}

// A null func counts all running grids. Those still queued behind other work are left out.
size_t Gpus::running_grids(const void* func) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& g : running_) n += (!func || g->func == func) ? 1 : 0;
  return n;
}

// The set serves later launches and the loop updates grids already running. A step in progress is
// not interrupted; the hold takes effect at the warp's next turn.
void Gpus::hold(const void* func, unsigned block, unsigned warp, bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held) {
    holds_.insert({func, block, warp});
  } else {
    holds_.erase({func, block, warp});
  }
  for (const auto& g : running_) {
    if (g->func != func) continue;
    for (size_t i = 0; i < g->warp_count; ++i) {
      Warp& w = g->warps[i];
      if (w.at.block == block && w.at.warp == warp) w.held.store(held, std::memory_order_release);
    }
  }
  activity_.fetch_add(1, std::memory_order_relaxed);
  cv_.notify_all();
}

}  // namespace sim::gpu

// ---- registration by the modules ----

cudaError_t kavriRegisterKernel(const void* func, const KavriKernelEntry& entry) {
  // Registering an identical entry again succeeds. A different entry for the same function is
  // refused and the first one kept.
  if (!func || !entry.step || !entry.init) return cudaErrorInvalidValue;
  auto& r = sim::gpu::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto [it, inserted] = r.kernels.emplace(func, entry);
  if (!inserted && !sim::gpu::same_entry(it->second, entry)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

cudaError_t kavriRegisterVariable(const void* symbol, size_t size, const char* name) {
  if (!symbol || size == 0) return cudaErrorInvalidValue;
  auto& r = sim::gpu::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const uintptr_t a = reinterpret_cast<uintptr_t>(symbol);
  const auto it = r.variables.find(a);
  if (it != r.variables.end()) return it->second.size == size ? cudaSuccess : cudaErrorInvalidValue;
  // Only the name's pointer is stored, so the text must outlive the registry. A repeated
  // registration compares the size and ignores the name.
  r.variables.emplace(a, sim::gpu::Registry::Variable{size, name ? name : ""});
  return cudaSuccess;
}
