// Fuzz target: the server settings file. The input is the file's content, written to
// where the server reads it on the simulated machine; then the settings are loaded the
// way the server does and every default key is read as a boolean.

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/fuzz_machine.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/storage/server_config.h"

namespace {

bool has_blank(const std::string& text) {
  return text.find_first_of(" \t\r\n\v\f") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavri::fuzz::MachineInput input;
  sim::ScopedMachine& machine = input.machine();
  const std::string path = kavri::server_conf_path();
  {
    std::ofstream file(machine.host(path), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  // What the parser keeps: flat keys "<section>-<key>" with a key that is not empty, and
  // neither keys nor values hold white space.
  std::map<std::string, std::string> parsed;
  if (!kavri::IniConfig::parse(path, parsed)) __builtin_trap();
  for (const auto& [key, value] : parsed) {
    if (key.find('-') == std::string::npos || has_blank(key) || has_blank(value)) {
      __builtin_trap();
    }
  }

  kavri::KavriServerConfig config;
  for (const auto& [section, keys] : kavri::KavriServerConfig::default_settings()) {
    for (const auto& [key, value] : keys) (void)config.get_bool(key);
  }
  (void)config.get_bool("no_such_key");
  return 0;
}
