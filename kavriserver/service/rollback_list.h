#pragma once

#include <functional>
#include <list>
#include <mutex>

namespace kavri {

// A list of undo or shutdown steps, run newest first. Serves as the process-wide
// shutdown-hook list, as the server run's hooks and as the service's undo list.
//
// Every operation holds the list's mutex for its whole duration, and run_all() calls the
// steps under it: a step must not add to or run the same list.
class RollbackList {
 public:
  using Step = std::function<void()>;

  RollbackList() = default;
  RollbackList(const RollbackList&) = delete;
  RollbackList& operator=(const RollbackList&) = delete;
  // Runs what was neither run nor committed.
  ~RollbackList();

  void add(Step step);
  // Calls every step, newest first, then forgets them all.
  void run_all();
  // Forgets every step without calling it.
  void commit();

 private:
  std::mutex mutex_;
  std::list<Step> steps_;  // guarded by mutex_; newest at the front
};

}  // namespace kavri
