#pragma once

// The simulated machine a fuzz target's inputs run on: one for the whole process, built
// on first use in a temporary root and removed when the process exits, with the logger
// off so that millions of inputs do not fill the terminal.

#include <spdlog/spdlog.h>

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

}  // namespace kavri::fuzz
