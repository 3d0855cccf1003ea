/*
 * Builds a machine in a new temporary folder and installs it as the current one. Both constructors
 * go through build(), which keeps the machine it replaced so that the destructor can put it back.
 */
#include "sim/machine/scoped_machine.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "sim/machine/description.h"

namespace sim {

ScopedMachine::ScopedMachine() { build(nullptr); }

ScopedMachine::ScopedMachine(const nlohmann::json& description) { build(&description); }

void ScopedMachine::build(const nlohmann::json* description) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavri-sim-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp writes the final name into this buffer.
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary machine root");
  Machine::Options options;
  options.description = description ? description : &default_description();
  options.virtual_time = true;
  std::string error;
  machine_ = Machine::create(buf.data(), options, &error);
  if (!machine_) {
    // The destructor does not run when a constructor throws, so the folder is removed here.
    std::error_code ec;
    std::filesystem::remove_all(buf.data(), ec);
    throw std::runtime_error("cannot build the test machine: " + error);
  }
  previous_ = install(machine_);
}

ScopedMachine::~ScopedMachine() {
  machine_->shut_down();
  install(previous_);
  // Copied, because the reset may destroy the machine that holds the string.
  const std::string root = machine_->root();
  machine_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace sim
