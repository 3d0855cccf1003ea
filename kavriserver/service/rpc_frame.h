#pragma once

// What every RPC handler shares: the gate texts and the one place where a handler's
// failure becomes a grpc::Status and, when the failure is logged, a log line.

#include <optional>
#include <sstream>
#include <string>

#include <grpcpp/support/status.h>

namespace kavri {

inline constexpr char kGateRebootText[] =
    "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service.";
inline constexpr char kGateNotInitialisedText[] = "Service not activated";

// Whether and how a failure is logged: some failure texts are answered without a log line.
enum class RpcLog { kNone, kWarn, kError };

// The outcome of one call. A handler that fails writes its text into the stream fail()
// returns: status() then logs the method's prefix followed by the text (unless RpcLog::kNone)
// and answers the code with the text alone. Untouched, the outcome is OK.
class RpcOutcome {
 public:
  explicit RpcOutcome(std::string prefix) : prefix_(std::move(prefix)) {}
  RpcOutcome(const RpcOutcome&) = delete;
  RpcOutcome& operator=(const RpcOutcome&) = delete;

  // Marks the call failed with `code` (not OK); the returned stream takes the text. A
  // second failure replaces the code and level and appends its text.
  std::ostream& fail(grpc::StatusCode code, RpcLog log);
  bool failed() const { return code_ != grpc::StatusCode::OK; }
  // Logs the failure (once) and returns the call's status.
  grpc::Status status();

 private:
  const std::string prefix_;
  grpc::StatusCode code_ = grpc::StatusCode::OK;
  RpcLog log_ = RpcLog::kNone;
  bool logged_ = false;
  std::ostringstream text_;
};

// The gating answer for a service that waits for a reboot or is not initialised (nothing
// logged); empty when the call may go on.
std::optional<grpc::Status> gate_status(bool need_reboot, bool initialised);

}  // namespace kavri
