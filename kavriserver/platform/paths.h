#pragma once

#include <string>

namespace kavri {

// Paths inside the install folder, built fresh on every call from the Program Files folder
// as the shell reports it (no trailing separator). When the shell cannot report it, the
// error is logged and "C:\Program Files" is used.
std::string program_files_folder();

std::string kavri_conf_path();    // ...\Brennavault\conf\kavri.conf
std::string server_conf_path();   // ...\Brennavault\conf\kavriserver.conf
std::string event_db_path();      // ...\Brennavault\conf\event.db
std::string log_dir_path();       // ...\Brennavault\logs\  (with the separator)
std::string server_log_path();    // ...\Brennavault\logs\kavri_server.log
// These two serve both kinds of caller: they return the path and, when `out` is given,
// also store it there.
std::string led_conf_dir_path(std::string* out = nullptr);     // ...\Brennavault\led_conf\  (with the separator)
std::string led_vendor_conf_path(std::string* out = nullptr);  // ...\Brennavault\led_conf\vendor.yaml

}  // namespace kavri
