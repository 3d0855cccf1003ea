/*
 * Hands callbacks one at a time, in posting order, to a worker thread that the first post()
 * starts. wait_delivered() compares two running totals instead of looking at the queue, so a
 * callback still executing counts as outstanding.
 */
#include "sim/machine/device_notices.h"

#include <utility>

namespace sim {

DeviceNotices::~DeviceNotices() { stop(); }

void DeviceNotices::post(std::function<void()> delivery) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(delivery));
  ++posted_;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
}

bool DeviceNotices::wait_delivered(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return delivered_ == posted_ || stopping_; });
}

void DeviceNotices::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Dropped deliveries count as delivered, so the totals still agree once the one under way
    // ends.
    delivered_ += queue_.size();
    queue_.clear();
    thread = std::move(thread_);
    wake_.notify_all();
    idle_.notify_all();
  }
  if (thread.joinable()) thread.join();
}

void DeviceNotices::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::function<void()> delivery = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Runs unlocked, so that a handler may itself call post().
    delivery();
    lock.lock();
    ++delivered_;
    idle_.notify_all();
  }
}

}  // namespace sim
