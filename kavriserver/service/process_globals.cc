/*
 * Publishes the shutdown-hook list and the singleton mutex through atomics while a ProcessGlobals
 * object lives. Each release store pairs with an acquire load, so a reader that sees a pointer
 * also sees the finished object.
 */
#include "kavriserver/service/process_globals.h"

#include <new>
#include <utility>

namespace kavri {

std::atomic<RollbackList*> shutdown_cleaner{nullptr};
std::atomic<std::recursive_mutex*> singleton_mutex{nullptr};

bool add_shutdown_hook(RollbackList::Step step) {
  RollbackList* list = shutdown_cleaner.load(std::memory_order_acquire);
  if (list == nullptr) return false;
  list->add(std::move(step));
  return true;
}

// nothrow turns a failed allocation into a null list_ instead of an exception.
ProcessGlobals::ProcessGlobals() : list_(new (std::nothrow) RollbackList) {
  if (list_ == nullptr) return;
  shutdown_cleaner.store(list_, std::memory_order_release);
  singleton_mutex.store(&mutex_, std::memory_order_release);
  list_->add([] {
    shutdown_cleaner.store(nullptr, std::memory_order_release);
    singleton_mutex.store(nullptr, std::memory_order_release);
  });
}

ProcessGlobals::~ProcessGlobals() {
  if (list_ == nullptr) return;
  list_->run_all();
  // A step added while the hooks ran is run by the list's own destruction.
  delete list_;
}

}  // namespace kavri
