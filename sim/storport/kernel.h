#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/storport/storport.h"

namespace sim {
class Machine;
class Clock;
}  // namespace sim

namespace sim::storport {

// Kernel code broke the kernel's rules: on Windows a bug check, here the end of the
// process with the reason.
[[noreturn]] void bug_check(const std::string& what);

// One message of DbgPrintEx.
struct DbgMessage {
  ULONG component = 0;
  ULONG level = 0;
  std::string text;
};

// What the pool holds under one tag.
struct PoolUse {
  size_t allocations = 0;
  size_t bytes = 0;
};

struct KernelThread;
struct KernelTimer;
class PdObjects;

// The simulated kernel that kernel code (the virtual miniport) runs on, for the kernel
// services of storport.h. One is current at a time (the newest alive); every kernel call
// acts on it.
//
// Processors: `processors` threads, index i in group i / 64 with number i % 64, on the NUMA
// node nodes[i * nodes.size() / processors] (consecutive blocks per node). A processor
// thread runs the DPCs queued to it and work a test posts to it (run_on). Levels are per
// thread; a thread bound to a processor (a processor thread, a system thread after
// KeSetSystemGroupAffinityThread) holds that processor while it is at dispatch level or
// above, so only one context per processor runs at dispatch level. Other threads (a
// test's, a driver library's) have no processor (KeGetCurrentProcessorNumberEx reports 0)
// and their levels are only checked.
//
// Time: the machine's clock. Timers fire when it reaches their due time (a timer thread
// looks every millisecond of real time; advance() fires them at once); timed waits end
// when it passes their deadline. In virtual time nothing moves the clock but the test and
// KeDelayExecutionThread.
//
// Faults: the machine's plan, by the kernel function's name (storport.h says which); a
// rule's error is the NTSTATUS returned.
//
// Misuse of the kernel (a call at a level it forbids, freeing pool that is not allocated
// or with another tag, a DPC or work item that returns at another level) ends the process
// with the reason, as a bug check would.
class Kernel {
 public:
  struct Options {
    uint32_t processors = 1;
    std::vector<uint32_t> nodes = {0};
    bool timer_thread = true;
  };

  // Processors and nodes from the machine's RAID driver description ("processors",
  // "numa_nodes"); one processor on node 0 without a RAID driver. Messages go to
  // <root>/sim/lumport.log.
  explicit Kernel(Machine& machine);
  Kernel(Machine& machine, const Options& options);
  // Stops the processors and the timer thread. Every system thread must have ended.
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  static Kernel* current();

  Machine& machine() { return machine_; }
  uint32_t processors() const { return static_cast<uint32_t>(node_of_.size()); }
  uint32_t node_of(uint32_t index) const { return node_of_[index]; }

  // Runs fn on processor `index` at `irql` (passive or dispatch level) and waits for it.
  // For tests and the machine, never from kernel code (a processor waiting for itself
  // would never return).
  void run_on(uint32_t index, KIRQL irql, std::function<void()> fn);
  // The same without waiting; kernel code may post.
  void post_to(uint32_t index, KIRQL irql, std::function<void()> fn);
  // Runs fn on the calling thread as processor `index` at dispatch level, as a request's
  // submitter does on its own processor: the thread holds the processor meanwhile (as its
  // processor thread does for a DPC), so fn runs beside no other dispatch-level code of that
  // processor. False, without running fn, when the thread cannot take a processor here: it is
  // above passive level or another kernel's.
  template <class Fn>
  bool run_here(uint32_t index, Fn&& fn) {
    if (!enter_here(index)) return false;
    fn();
    leave_here();
    return true;
  }
  // Waits until no processor has a DPC or work queued or running; for tests, from a thread
  // of their own.
  void drain();

  // Moves the machine clock (virtual time) and fires the timers that are due.
  void advance(std::chrono::nanoseconds by);
  // Fires the timers that are due; the number fired.
  int fire_due_timers();

  // The DPC watchdog budget every DPC sees as used (KeQueryDpcWatchdogInformation).
  void set_watchdog_spent(ULONG ticks);
  static constexpr ULONG kWatchdogLimit = 7680;

  // The RAID driver library's drive objects (kavri_get_pd_object_by_id), installed while
  // this kernel is current.
  PdObjects& pd_objects() { return *pd_objects_; }

  std::map<ULONG, PoolUse> pool_by_tag() const;
  size_t pool_allocations() const;

  std::vector<DbgMessage> messages() const;
  void clear_messages();

  // For the kernel functions.
  struct Processor;
  Processor& processor(uint32_t index) { return *processors_[index]; }
  std::mutex& dispatcher() { return dispatcher_mutex_; }
  std::condition_variable& dispatcher_cv() { return dispatcher_cv_; }
  Clock& clock();
  ULONG watchdog_spent() const;
  PVOID pool_allocate(SIZE_T bytes, ULONG tag);
  void pool_free(PVOID p, ULONG tag, bool check_tag);
  void print(ULONG component, ULONG level, std::string text);
  KernelThread* create_thread(PKSTART_ROUTINE routine, PVOID context);
  void release_thread(KernelThread* thread);
  KernelTimer* create_timer(PEXT_CALLBACK callback, PVOID context);
  bool set_timer(KernelTimer* timer, int64_t due_ns, int64_t period_ns);
  bool cancel_timer(KernelTimer* timer);
  void delete_timer(KernelTimer* timer, bool wait);

 private:
  void run_processor(uint32_t index);
  bool enter_here(uint32_t index);
  void leave_here();
  void run_timers();
  int fire_due_timers_locked();

  Machine& machine_;
  std::unique_ptr<PdObjects> pd_objects_;
  std::vector<uint32_t> node_of_;
  std::vector<std::unique_ptr<Processor>> processors_;
  Kernel* previous_ = nullptr;
  sim::raiddrv::PdObjectProvider pd_provider_;
  const sim::raiddrv::PdObjectProvider* previous_provider_ = nullptr;

  std::mutex dispatcher_mutex_;  // events, thread objects
  std::condition_variable dispatcher_cv_;

  mutable std::mutex pool_mutex_;
  std::map<void*, std::pair<ULONG, size_t>> pool_;  // guarded by pool_mutex_

  mutable std::mutex log_mutex_;
  std::vector<DbgMessage> messages_;  // guarded by log_mutex_
  std::string log_path_;

  std::atomic<ULONG> watchdog_spent_{0};

  std::mutex threads_mutex_;
  std::vector<std::unique_ptr<KernelThread>> threads_;  // guarded by threads_mutex_

  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::vector<std::unique_ptr<KernelTimer>> timers_;  // guarded by timer_mutex_
  bool stop_timers_ = false;                          // guarded by timer_mutex_
  std::thread timer_thread_;

  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  size_t busy_ = 0;  // queued or running DPCs and work items; guarded by idle_mutex_
  friend struct Processor;
  friend class KernelAccess;
};

}  // namespace sim::storport
