#pragma once

// The simulated machine a fuzz target's inputs run on: one for the whole process, built
// on first use in a temporary root and removed when the process exits, with the logger
// off so that millions of inputs do not fill the terminal.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "port/win32.h"
#include "sim/win32/device_io.h"

#include "sim/machine/scoped_machine.h"

namespace kavri::fuzz {

inline void quiet_logs() { spdlog::set_level(spdlog::level::off); }

inline sim::ScopedMachine& fuzz_machine() {
  static sim::ScopedMachine machine;
  return machine;
}

// One input's time on the machine. At its end the machine's call journal is emptied: what
// the input's calls allocated is then freed within the input, so that libFuzzer's leak
// check (which runs after every input that ends with more allocations than it freed)
// stays quiet instead of scanning the whole heap after each input.
class MachineInput {
 public:
  MachineInput() : machine_(fuzz_machine()) { quiet_logs(); }
  ~MachineInput() { machine_->journal().clear(); }
  MachineInput(const MachineInput&) = delete;
  MachineInput& operator=(const MachineInput&) = delete;

  sim::ScopedMachine& machine() { return machine_; }

 private:
  sim::ScopedMachine& machine_;
};

// A device of the machine that answers each control request with the next entry of the
// input: a byte whose low bit fails the request, then a reply (two length bytes and the
// bytes, cut to the request's output buffer; the returned count is what was copied).
class ScriptedDevice : public sim::DeviceHandler {
 public:
  void control(std::shared_ptr<sim::IoRequest> request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool fail = (input_->u8() & 1) != 0;
    const std::vector<uint8_t> reply = input_->chunk();
    const size_t n = std::min(reply.size(), request->output().size());
    if (n > 0) std::memcpy(request->output().data(), reply.data(), n);
    request->complete(fail ? ERROR_GEN_FAILURE : 0, static_cast<DWORD>(n));
  }
  void set_input(FuzzInput* input) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_ = input;
  }

 private:
  std::mutex mutex_;
  FuzzInput* input_ = nullptr;  // guarded by mutex_
};

}  // namespace kavri::fuzz
