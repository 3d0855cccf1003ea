#pragma once

// The LED configuration files that ship with the server under the installation's
// led_conf folder D:
//
//   D\vendor.yaml              vendors: folder name -> the system-vendor texts it serves
//   D\<folder>\default.yaml    the vendor's defaults
//   D\<folder>\<N>.yaml        a product file, chosen when N occurs in the product name
//   D\<folder>\<S>\index.yaml  a product folder, chosen when S occurs in the product name;
//                              its entries name product files of the same folder, chosen by
//                              system information, processor die variant and brand string
//
// load_led_config picks the files that fit this machine and reads them into one
// kvapi::LedConfig, auto_import set. These run once, on the service's initialisation
// thread, before any drive exists; only get_cpu_sku touches shared state (pci_lock).

#include <string>

#include <yaml-cpp/yaml.h>

#include "kavriserver/common/kavriapi.pb.h"

namespace kavri {

// Fills `config` from the vendor's default file, then this machine's product file.
// The product file's parse result (0 or -5); without a product file 0 when the default
// file was found, else the selection's error.
int load_led_config(kvapi::LedConfig& config);

// The path of the vendor's default.yaml (want_default) or of this machine's product file.
// 0; -2 when nothing fits; a negative Windows error when a folder cannot be listed; or
// the code of read_led_vendor_list / match_led_index_yaml / get_sysinfo.
int select_led_config_file(std::string& out, bool want_default);

// 0 and the folder vendor.yaml gives for the system vendor `vendor` (the first, in
// ascending folder-name order, that lists it exactly); -2 when the LED folder is missing
// or the vendor is not listed; -5 when vendor.yaml is missing or malformed.
int read_led_vendor_list(std::string& out, const std::string& vendor);

// 0 and the product file of the first entry of <folder>\index.yaml that matches this
// machine (its existence is not tested); -2 when index.yaml is missing or nothing matches;
// -22 for a malformed index or an unreadable sysinfo key; -5 for a YAML or regular
// expression error.
int match_led_index_yaml(std::string& out, const std::string& folder);

// 0 and the processor die variant, from bits 7:6 of byte 0x94 of 0000:ff:1e.3: "xcc"
// (11b), "mcc" (01b) or "none"; -2 when the device cannot be read (also when nothing
// answers there). Takes pci_lock.
int get_cpu_sku(std::string& out);

// Reads one vendor (is_default) or product file into `config`; absent keys store their
// defaults, and a product file's absent keys are logged. 0, or -5 on a YAML error (fields
// read before it keep their new values).
int parse_led_vendor_yaml(kvapi::LedConfig& config, const std::string& path, bool is_default);

// Adds the valid special patterns of a special_pattern node; a pattern with a bad step or
// longer than 1000 ms in all adds nothing (logged). Throws as yaml-cpp does for a value
// of the wrong type.
void parse_special_pattern(kvapi::LedConfig& config, const YAML::Node& node);

}  // namespace kavri
