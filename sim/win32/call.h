#pragma once

#include <memory>
#include <string>

#include "sim/machine/fault_plan.h"
#include "sim/machine/machine.h"
#include "sim/win32/win32.h"

namespace sim::win32 {

// The frame of one stand-in call: takes the current machine, asks the fault plan about
// the call and journals it when it ends, with the error it failed with (0 on success).
//
//   Call call("CloseHandle", detail);
//   if (call.faulted()) return FALSE;             // the plan failed it; last error is set
//   ...
//   if (bad) return call.fail(ERROR_INVALID_HANDLE, FALSE);
class Call {
 public:
  Call(const char* function, std::string detail);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Machine& machine() { return *machine_; }
  bool faulted() const { return faulted_; }
  const FaultPlan::Decision& decision() const { return decision_; }
  void set_detail(std::string detail) { detail_ = std::move(detail); }

  // Sets the last error, notes it for the journal and returns `result`.
  template <typename T>
  T fail(DWORD error, T result) {
    error_ = error;
    SetLastError(error);
    return result;
  }

 private:
  std::shared_ptr<Machine> machine_;
  const char* function_;
  std::string detail_;
  FaultPlan::Decision decision_;
  bool faulted_ = false;
  DWORD error_ = 0;
};

// "0x104": handles in journal details.
std::string handle_text(const void* handle);

}  // namespace sim::win32
