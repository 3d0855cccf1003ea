#pragma once

// The device notifications the machine's own changes raise (a controller or disk leaving
// or coming back, a controller changing driver), delivered in the order they were posted
// on a thread of their own, never inside the call that caused them: the caller may hold
// locks that a recipient's handler takes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class DeviceNotices {
 public:
  DeviceNotices() = default;
  ~DeviceNotices();
  DeviceNotices(const DeviceNotices&) = delete;
  DeviceNotices& operator=(const DeviceNotices&) = delete;

  // Queues one delivery; the thread starts with the first one. Nothing after stop().
  void post(std::function<void()> delivery);
  // Waits (host time, at most `limit`) until nothing is left to deliver, also what a
  // recipient's handler caused while it ran (a binding's event, say).
  bool wait_delivered(std::chrono::milliseconds limit);
  // Drops what is still queued, waits for the delivery under way and ends the thread.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  uint64_t posted_ = 0;                      // guarded by mutex_
  uint64_t delivered_ = 0;                   // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;
};

}  // namespace sim
