// Fuzz target: the configuration file. The input is the file's content, written to where
// the server reads it on the simulated machine; then the process-wide configuration is
// loaded as at the server's start, with the conversion of older layouts and the
// adjustment of records of older servers (whose drive lookups run on the machine's
// storage stack). A load that succeeds leaves a version-4 record with a UUID, stamped with
// at least the running version, and a file that reads back as a version-4 record.

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/rollback_list.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/kavri_version.h"

namespace {

using kavri::fuzz::expect;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kavri::RollbackList* hooks = [] {
    kavri::fuzz::quiet_logs();
    google::protobuf::SetLogHandler(nullptr);  // the parser's complaints about bad text
    auto* list = new kavri::RollbackList;
    kavri::shutdown_cleaner.store(list);
    return list;
  }();
  kavri::fuzz::MachineInput input;
  sim::ScopedMachine& machine = input.machine();
  const std::string host = machine.host(kavri::kavri_conf_path());
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  {
    std::ofstream file(host, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  const std::shared_ptr<kavri::KavriConfig> config = kavri::KavriConfig::instance();
  if (config != nullptr) {
    const kvapi::KavriConfig& record = config->record();
    expect(record.config_ver() == kavri::KAVRI_CONFIG_VER);
    expect(record.uuid_low() != 0 || record.uuid_high() != 0);
    expect(record.kavri_ver() >= static_cast<uint64_t>(kavri::get_running_version()));
    kvapi::KavriConfig saved;
    expect(saved.ParseFromString(read_file(host)) && saved.config_ver() == kavri::KAVRI_CONFIG_VER);
    (void)config->uuid_string();
  }
  hooks->run_all();  // drops the process-wide instance, as a restart does
  return 0;
}
