/*
 * Keeps uptime and wall time either from the host's clocks or from two stored numbers that move
 * only on request. Virtual wall time is a base plus virtual uptime, so moving uptime moves both.
 * Real uptime is the steady clock minus a start point, which a switch back to real time recomputes
 * so that uptime carries on where it stood.
 */
#include "sim/machine/clock.h"

#include <thread>

namespace sim {

namespace {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Clock::Clock(bool virtual_time) : virtual_(virtual_time), real_start_ns_(steady_ns()) {}

bool Clock::virtual_time() const { return virtual_.load(std::memory_order_acquire); }

void Clock::set_virtual_time(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on == virtual_.load(std::memory_order_relaxed)) return;
  const int64_t now = steady_ns();
  if (on) {
    virtual_uptime_ns_ = now - real_start_ns_.load(std::memory_order_relaxed);
    const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    virtual_wall_base_ns_ = wall - virtual_uptime_ns_;
  } else {
    // With the steady clock at 50 s and virtual uptime at 20 s the start becomes 30 s, so the next
    // real reading gives 20 s.
    real_start_ns_.store(now - virtual_uptime_ns_, std::memory_order_relaxed);
  }
  virtual_.store(on, std::memory_order_release);
}

std::chrono::nanoseconds Clock::uptime() const {
  if (!virtual_.load(std::memory_order_acquire)) {
    return std::chrono::nanoseconds(steady_ns() - real_start_ns_.load(std::memory_order_relaxed));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The mode may have changed between the unlocked check and the lock, so it is read again.
  if (virtual_.load(std::memory_order_relaxed)) return std::chrono::nanoseconds(virtual_uptime_ns_);
  return std::chrono::nanoseconds(steady_ns() - real_start_ns_.load(std::memory_order_relaxed));
}

int64_t Clock::unix_time_ns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (virtual_) return virtual_wall_base_ns_ + virtual_uptime_ns_;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Clock::advance(std::chrono::nanoseconds by) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (virtual_ && by.count() > 0) virtual_uptime_ns_ += by.count();
}

void Clock::set_unix_time_ns(int64_t ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the base moves: at uptime 5 s, setting 100 s stores 95 s.
  if (virtual_) virtual_wall_base_ns_ = ns - virtual_uptime_ns_;
}

void Clock::sleep(std::chrono::milliseconds ms) {
  bool is_virtual;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    is_virtual = virtual_;
    if (is_virtual && ms.count() > 0) virtual_uptime_ns_ += std::chrono::nanoseconds(ms).count();
  }
  if (is_virtual || ms.count() == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(ms);
  }
}

}  // namespace sim
