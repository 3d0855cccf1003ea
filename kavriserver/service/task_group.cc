/*
 * Each added task gets its own thread and a future for its outcome; waiting collects the outcomes
 * in order of addition, joins the threads and empties the list so the group can be reused.
 */
#include "kavriserver/service/task_group.h"

#include <exception>
#include <utility>

namespace kavri {

TaskGroup::~TaskGroup() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

void TaskGroup::add(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::packaged_task<int()> packaged(std::move(task));
  Entry entry;
  entry.result = packaged.get_future();
  entry.thread = std::thread(std::move(packaged));
  entries_.push_back(std::move(entry));
}

int TaskGroup::wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  int result = 0;
  std::exception_ptr first_error;
  for (auto& entry : entries_) {
    try {
      int rc = entry.result.get();
      if (rc != 0) result = rc;
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
    // get() can return before the thread has fully exited, and destroying a joinable std::thread
    // terminates the process, so the join must come before clear().
    if (entry.thread.joinable()) entry.thread.join();
  }
  entries_.clear();
  if (first_error) std::rethrow_exception(first_error);
  return result;
}

}  // namespace kavri
