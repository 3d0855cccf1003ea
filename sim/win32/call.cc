/*
 * Asks the fault plan once, on construction, so that a planned error is already the last error
 * when the function body starts; the destructor journals the outcome on whichever path the
 * function returns.
 */
#include "sim/win32/call.h"

#include <cstdio>

namespace sim::win32 {

Call::Call(const char* function, std::string detail)
    : machine_(current()), function_(function), detail_(std::move(detail)) {
  decision_ = machine_->faults().check(function_);
  if (decision_.error != 0) {
    faulted_ = true;
    error_ = decision_.error;
    SetLastError(decision_.error);
  }
}

Call::~Call() { machine_->journal().record(function_, std::move(detail_), error_); }

std::string handle_text(const void* handle) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
  return buf;
}

}  // namespace sim::win32
