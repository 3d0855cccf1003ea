/*
 * Gathers a handler's failure code, log level and text into one gRPC status.
 */
#include "kavriserver/service/rpc_frame.h"

#include <spdlog/spdlog.h>

#include "kavriserver/service/text_util.h"

namespace kavri {

std::ostream& RpcOutcome::fail(grpc::StatusCode code, RpcLog log) {
  code_ = code;
  log_ = log;
  return text_;
}

grpc::Status RpcOutcome::status() {
  if (!failed()) return grpc::Status::OK;
  const std::string text = text_.str();
  // A repeated call answers the same failure without a second log line.
  if (!logged_) {
    logged_ = true;
    if (log_ == RpcLog::kWarn) spdlog::warn("{}{}", prefix_, log_safe(text));
    if (log_ == RpcLog::kError) spdlog::error("{}{}", prefix_, log_safe(text));
  }
  return grpc::Status(code_, text);
}

std::optional<grpc::Status> gate_status(bool need_reboot, bool initialised) {
  // Tested first, so a service that is also uninitialised still tells its client to reboot.
  if (need_reboot) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kGateRebootText);
  if (!initialised) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kGateNotInitialisedText);
  return std::nullopt;
}

}  // namespace kavri
