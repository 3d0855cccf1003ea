#include "sim/machine/clock.h"

#include <thread>

namespace sim {

Clock::Clock(bool virtual_time)
    : virtual_(virtual_time), real_start_(std::chrono::steady_clock::now()) {}

bool Clock::virtual_time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return virtual_;
}

void Clock::set_virtual_time(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on == virtual_) return;
  const auto now = std::chrono::steady_clock::now();
  if (on) {
    virtual_uptime_ns_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - real_start_).count();
    const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    virtual_wall_base_ns_ = wall - virtual_uptime_ns_;
  } else {
    real_start_ = now - std::chrono::nanoseconds(virtual_uptime_ns_);
  }
  virtual_ = on;
}

std::chrono::nanoseconds Clock::uptime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (virtual_) return std::chrono::nanoseconds(virtual_uptime_ns_);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              real_start_);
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
