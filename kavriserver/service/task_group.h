#pragma once

#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace kavri {

// Runs int-returning tasks in parallel, one thread each, starting each the moment it is
// added. wait() joins them all and reports the result of the last task, in order of
// addition, that returned non-zero (0 when every task returned 0).
//
// A group lives on the stack of the operation using it and is waited for before it is
// destroyed. wait() holds the group's mutex throughout, so add() from another thread
// blocks until the group is empty again.
class TaskGroup {
 public:
  using Task = std::function<int()>;

  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins tasks that were never waited for rather than letting a joinable thread end the
  // process; their results are lost.
  ~TaskGroup();

  // Throws std::system_error when the thread cannot be started.
  void add(Task task);

  // Joins every task, then returns the last non-zero result. When tasks threw, every
  // thread is still joined first and the exception of the first task (in order of
  // addition) that threw is rethrown.
  int wait();

 private:
  struct Entry {
    std::future<int> result;
    std::thread thread;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;  // guarded by mutex_, in order of addition
};

}  // namespace kavri
