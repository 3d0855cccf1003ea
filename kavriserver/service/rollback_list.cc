/*
 * Keeps callbacks under a mutex; destroying the list runs those that commit() has not dropped.
 */
#include "kavriserver/service/rollback_list.h"

#include <utility>

namespace kavri {

RollbackList::~RollbackList() { run_all(); }

void RollbackList::add(Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  steps_.push_front(std::move(step));
}

void RollbackList::run_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& step : steps_) step();
  // Without this the destructor would run the steps again.
  steps_.clear();
}

void RollbackList::commit() {
  std::lock_guard<std::mutex> lock(mutex_);
  steps_.clear();
}

}  // namespace kavri
