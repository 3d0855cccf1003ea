#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

// The hand-edited server settings file: key=value lines under [section] lines. The
// server only reads it.
namespace kavri {

// Section -> key -> value.
using IniDefaults = std::map<std::string, std::map<std::string, std::string>>;

// A store of settings under flat keys "<section>-<key>" (keys before any section line
// have an empty section, so their flat key starts with "-"). Every operation holds the
// store's mutex.
class IniConfig {
 public:
  // The store starts with every default under its flat key.
  explicit IniConfig(const IniDefaults& defaults);

  // Parses the file at `path` (a Windows path) and writes every entry it holds into the
  // store, replacing or adding. False, with the store unchanged, when the file cannot be
  // read.
  bool load(const std::string& path);

  // Reads `path` whole, trailing white space cut, into `out`: white space is removed
  // from every line wherever it stands, lines starting with '#' are comments, "[name]"
  // starts a section, "key=value" (with '=' not first) is an entry whose value is
  // everything after the first '='; of a flat key given twice the first counts; every
  // other line is ignored. False when the file cannot be read.
  static bool parse(const std::string& path, std::map<std::string, std::string>& out);

  // The text under (section, key); a key absent from the store reads as "" and is added
  // to it as such.
  std::string get(const std::string& section, const std::string& key);
  // The boolean under (section, key): "true" and "1" are true, "false" and "0" false;
  // any other text (an absent key included) gives nullopt.
  std::optional<bool> get_bool(const std::string& section, const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> store_;  // guarded by mutex_
};

// The server's settings: the defaults below, overridden by the settings file at
// server_conf_path(). Built afresh by each user, nothing is shared.
//
//   [global] enable_ssl=false  root_ca=/etc/kavri/ssl/ca.crt
//            server_crt=/etc/kavri/ssl/server.crt  server_key=/etc/kavri/ssl/server.key
//            enable_ctlr_breaker=false  target_ctlr_id=0
//            intel_auto_dblfwd=true  all_auto_dblfwd=false
class KavriServerConfig {
 public:
  // Loads the settings file; a file that cannot be read leaves every default in force.
  KavriServerConfig();

  // The "global" setting `key` as a boolean. A text that is none of the four boolean
  // words is logged and the default of the key counts (false for a key without one), so
  // a typing slip never flips a setting.
  bool get_bool(const std::string& key);

  static IniDefaults default_settings();

 private:
  IniDefaults defaults_;
  IniConfig ini_;
};

}  // namespace kavri
