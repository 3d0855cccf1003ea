#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace sim {

// The machine's clock, behind Sleep, the tick counts, the performance counter, the system
// and local time, and timed waits.
//
// Two modes:
// - real time (the default machine of a server run): uptime follows the host's steady
//   clock from the machine's creation, wall time the host's clock; Sleep sleeps.
// - virtual time (test machines): time stands still until something moves it. Sleep(ms)
//   moves it forward by ms and returns at once, a timed wait that would time out moves it
//   to its deadline, and a test moves it with advance(). A retry loop of 20 x 1 s then
//   runs in microseconds and leaves the clock 20 s later.
//
// Thread-safe. Switching modes keeps uptime continuous.
class Clock {
 public:
  // 2024-01-01 00:00:00 UTC: where the wall clock of virtual time starts.
  static constexpr int64_t kVirtualEpochUnixNs = 1704067200LL * 1000000000LL;

  explicit Clock(bool virtual_time);

  bool virtual_time() const;
  void set_virtual_time(bool on);

  // Time since the machine was created (the tick counts start at 0).
  std::chrono::nanoseconds uptime() const;
  // Nanoseconds since 1970-01-01 00:00:00 UTC.
  int64_t unix_time_ns() const;

  // Virtual time only (ignored in real time): moves uptime and wall time forward.
  void advance(std::chrono::nanoseconds by);
  // Virtual time only (ignored in real time): sets the wall clock; uptime is unchanged.
  void set_unix_time_ns(int64_t ns);

  // Sleep(ms): real time sleeps, virtual time advances.
  void sleep(std::chrono::milliseconds ms);

 private:
  // Real-time reads take no lock (the kernels read the clock in every round): both are
  // written under mutex_, real_start_ns_ only while virtual_ is set, and virtual_ last.
  mutable std::mutex mutex_;
  std::atomic<bool> virtual_;
  std::atomic<int64_t> real_start_ns_;  // the host's steady clock at uptime 0
  int64_t virtual_uptime_ns_ = 0;                    // guarded by mutex_
  int64_t virtual_wall_base_ns_ = kVirtualEpochUnixNs;  // wall time at uptime 0; mutex_
};

}  // namespace sim
