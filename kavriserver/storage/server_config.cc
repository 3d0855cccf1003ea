/*
 * Holds server settings as text, with built-in defaults overlaid by the values of an INI file.
 * IniConfig parses the file and keeps a mutex-guarded map under flat "section-key" names.
 * KavriServerConfig seeds it, loads the file once at construction and falls back to its own copy
 * of the defaults when a value is not a boolean.
 */
#include "kavriserver/storage/server_config.h"

#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

#include "kavriserver/platform/files.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/text_util.h"

namespace kavri {

namespace {

std::string flat_key(const std::string& section, const std::string& key) { return section + "-" + key; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

}  // namespace

IniConfig::IniConfig(const IniDefaults& defaults) {
  for (const auto& [section, keys] : defaults) {
    for (const auto& [key, value] : keys) store_[flat_key(section, key)] = value;
  }
}

// Parsing goes into a separate map first, so an unreadable file leaves the store untouched and the
// lock is not held during file access. Keys missing from the file keep their earlier values.
bool IniConfig::load(const std::string& path) {
  std::map<std::string, std::string> parsed;
  if (!parse(path, parsed)) return false;
  std::lock_guard lock(mutex_);
  for (auto& [key, value] : parsed) store_[key] = std::move(value);
  return true;
}

bool IniConfig::parse(const std::string& path, std::map<std::string, std::string>& out) {
  std::string text;
  if (read_whole_file(path, &text, true) != 0) return false;
  std::vector<std::string> lines;
  str_split(text, "\n", lines);
  std::string section;
  for (const std::string& raw : lines) {
    std::string line;
    line.reserve(raw.size());
    // Blanks go everywhere, not just at the ends: "enable_ssl = true\r" becomes "enable_ssl=true",
    // and a value cannot contain spaces.
    for (char c : raw) {
      if (!is_blank(c)) line.push_back(c);
    }
    if (line.empty() || line[0] == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // emplace keeps the first of duplicate keys. An empty value, as in "root_ca=", is stored and
    // replaces the default.
    out.emplace(flat_key(section, line.substr(0, eq)), line.substr(eq + 1));
  }
  return true;
}

// Looking up an unknown key inserts an empty string, so even this read changes the map and needs
// the lock.
std::string IniConfig::get(const std::string& section, const std::string& key) {
  std::lock_guard lock(mutex_);
  return store_[flat_key(section, key)];
}

std::optional<bool> IniConfig::get_bool(const std::string& section, const std::string& key) {
  const std::string text = get(section, key);
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

IniDefaults KavriServerConfig::default_settings() {
  return {{"global",
           {{"enable_ssl", "false"},
            {"root_ca", "/etc/kavri/ssl/ca.crt"},
            {"server_crt", "/etc/kavri/ssl/server.crt"},
            {"server_key", "/etc/kavri/ssl/server.key"},
            {"enable_ctlr_breaker", "false"},
            {"target_ctlr_id", "0"},
            {"intel_auto_dblfwd", "true"},
            {"all_auto_dblfwd", "false"}}}};
}

// ini_ is built from defaults_, so defaults_ must be declared first in the class. A failed load is
// not fatal; the defaults stay in force.
KavriServerConfig::KavriServerConfig() : defaults_(default_settings()), ini_(defaults_) {
  if (!ini_.load(server_conf_path())) spdlog::debug("[KavriServerConfig] fail to load config");
}

// With "intel_auto_dblfwd=yes" the text is no boolean, so the built-in "true" is returned with a
// warning. A key without a default yields false.
bool KavriServerConfig::get_bool(const std::string& key) {
  if (const std::optional<bool> value = ini_.get_bool("global", key)) return *value;
  bool fallback = false;
  const auto section = defaults_.find("global");
  if (section != defaults_.end()) {
    const auto entry = section->second.find(key);
    if (entry != section->second.end()) fallback = entry->second == "true" || entry->second == "1";
  }
  spdlog::warn("[KavriServerConfig] {} = \"{}\" is not a boolean; using {}", key, ini_.get("global", key),
               fallback);
  return fallback;
}

}  // namespace kavri
