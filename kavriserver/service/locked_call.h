#pragma once

// The frame of the handlers that lock, shared by the files that define handlers.
// service_lock is taken before anything of the service is read and held until the status
// is built.

#include <mutex>
#include <utility>

#include "kavriserver/service/kavri_service.h"

namespace kavri {

// locked_call's `gated` for the handlers refused while the service needs a reboot or is
// not yet initialised.
inline constexpr bool kGated = true;

template <class Body>
grpc::Status KavriService::locked_call(const char* prefix, bool gated, Body&& body) {
  std::lock_guard<std::mutex> lock(service_lock);
  if (gated) {
    if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  }
  RpcOutcome outcome(prefix);
  body(outcome);
  return outcome.status();
}

}  // namespace kavri
