/*
 * Builds the install paths by appending a fixed tail to the Program Files folder. Nothing is
 * cached, so each call asks the shell again and may log the fallback again.
 */
#include "kavriserver/platform/paths.h"

#include <spdlog/spdlog.h>

#include "port/win32.h"

namespace kavri {

namespace {

constexpr char kFallbackProgramFiles[] = "C:\\Program Files";

// The tail must start with a backslash, because the folder comes without a trailing one.
std::string in_install_folder(const char* tail) { return program_files_folder() + tail; }

// Copies into out rather than moving, since path is still needed as the return value.
std::string store(std::string path, std::string* out) {
  if (out != nullptr) *out = path;
  return path;
}

}  // namespace

std::string program_files_folder() {
  char folder[MAX_PATH] = {};
  // FALSE asks the shell not to create the folder. An empty answer counts as failure, or the paths
  // would start at the drive's root.
  if (!SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE) || folder[0] == '\0') {
    spdlog::error("Failed to get the Program Files folder; using {}", kFallbackProgramFiles);
    return kFallbackProgramFiles;
  }
  return folder;
}

std::string kavri_conf_path() { return in_install_folder("\\Brennavault\\conf\\kavri.conf"); }
std::string server_conf_path() { return in_install_folder("\\Brennavault\\conf\\kavriserver.conf"); }
std::string event_db_path() { return in_install_folder("\\Brennavault\\conf\\event.db"); }
std::string log_dir_path() { return in_install_folder("\\Brennavault\\logs\\"); }
std::string server_log_path() { return in_install_folder("\\Brennavault\\logs\\kavri_server.log"); }

std::string led_conf_dir_path(std::string* out) {
  return store(in_install_folder("\\Brennavault\\led_conf\\"), out);
}

std::string led_vendor_conf_path(std::string* out) {
  return store(in_install_folder("\\Brennavault\\led_conf\\vendor.yaml"), out);
}

}  // namespace kavri
