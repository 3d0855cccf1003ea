#pragma once

#include <atomic>
#include <mutex>

#include "kavriserver/service/rollback_list.h"

namespace kavri {

// Process-wide state that the program entry creates and publishes before anything else
// runs, and clears when it returns. Both may be null: unit tests run without a program
// entry, so code that registers into them checks first.
//
// shutdown_cleaner: the shutdown-hook list; singletons register their release step in it
//   when first created, and it runs newest first when the program entry returns.
// singleton_mutex: held by every singleton getter while it creates or returns its
//   instance; recursive, so a getter may call another getter.
extern std::atomic<RollbackList*> shutdown_cleaner;
extern std::atomic<std::recursive_mutex*> singleton_mutex;

// Adds `step` to the shutdown-hook list when that list exists. Returns false (and does
// nothing) when it does not.
bool add_shutdown_hook(RollbackList::Step step);

// The program entry's owner of both globals, a local of the entry function.
//
// Construction creates the hook list and the recursive mutex, publishes both and adds the
// first hook, which clears the two globals (so it runs last). ok() is false when the list
// could not be allocated; then nothing is published.
//
// Destruction runs every hook, newest first, while the mutex still exists (a singleton
// getter that runs meanwhile on another thread still finds a live mutex, or none), and
// only then destroys the mutex and the list.
class ProcessGlobals {
 public:
  ProcessGlobals();
  ~ProcessGlobals();
  ProcessGlobals(const ProcessGlobals&) = delete;
  ProcessGlobals& operator=(const ProcessGlobals&) = delete;

  bool ok() const { return list_ != nullptr; }

 private:
  std::recursive_mutex mutex_;
  RollbackList* list_ = nullptr;
};

// Holds the singleton mutex for its lifetime when it exists, nothing otherwise.
class SingletonLock {
 public:
  SingletonLock() : mutex_(singleton_mutex.load(std::memory_order_acquire)) {
    if (mutex_ != nullptr) mutex_->lock();
  }
  ~SingletonLock() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  SingletonLock(const SingletonLock&) = delete;
  SingletonLock& operator=(const SingletonLock&) = delete;

 private:
  std::recursive_mutex* mutex_;
};

}  // namespace kavri
