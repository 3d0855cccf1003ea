#include "kavriserver/service/process_globals.h"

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

}  // namespace kavri
