#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"

namespace sim {

// A test's machine: a fresh root in the host's temporary folder, a description (the
// default one unless given), virtual time, installed as current() for the object's
// lifetime. Destruction shuts the machine down, puts the previous machine back and
// removes the root. Throws std::runtime_error when the machine cannot be built.
class ScopedMachine {
 public:
  ScopedMachine();
  explicit ScopedMachine(const nlohmann::json& description);
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

  Machine& machine() { return *machine_; }
  Machine* operator->() { return machine_.get(); }
  const std::string& root() const { return machine_->root(); }
  // The host path of a Windows path on this machine.
  std::string host(const std::string& windows_path) const { return machine_->host_path(windows_path); }

 private:
  void build(const nlohmann::json* description);

  std::shared_ptr<Machine> machine_;
  std::shared_ptr<Machine> previous_;
};

}  // namespace sim
