/*
 * Picks the LED configuration files that fit the running machine and reads them into one
 * kvapi::LedConfig. load_led_config runs the selection twice, first for the vendor's default file
 * and then for the product file. A selection turns the system vendor text into a folder name
 * through vendor.yaml, finds that folder in a directory listing, and for a product folder goes on
 * through its index. The chosen path goes to the parser, which writes straight into the caller's
 * message, so the product file is laid over the defaults and the order of the two reads matters.
 * Failures come back as negative codes.
 */
#include "kavriserver/led/led_config_files.h"

// gcc 12 with the sanitizers warns of uninitialised members inside std::regex's own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <vector>

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/led/pci_access.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/platform/system_info.h"
#include "kavriserver/gpu/dma_space.h"
#include "port/host_path.h"
#include "port/win32.h"

namespace kavri {

namespace {

// Inclusive limit on the sum of a pattern's rounded steps: eight steps of 125 ms fit exactly.
constexpr uint64_t kMaxSpecialPeriodMs = 1000;

// LoadFile throws a YAML::Exception both for a file it cannot open and for bad syntax, so callers
// handle the two in one catch.
YAML::Node load_yaml(const std::string& windows_path) { return YAML::LoadFile(kavri_host_path(windows_path)); }

// Case-sensitive, and an empty part is found in every text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The expression must cover the whole text: "B1" does not match "B1.2", "B1.*" does. A malformed
// expression throws std::regex_error, which match_led_index_yaml turns into -5.
bool whole_match(const std::string& text, const std::string& expression) {
  return std::regex_match(text, std::regex(expression, std::regex::ECMAScript));
}

// A folder's entries in listing order, through the platform's listing. 0, or the negated
// Windows error of a listing that cannot start (logged). The find handle is closed on
// every way out.
int list_folder(const std::string& folder, std::vector<WIN32_FIND_DATAA>* entries) {
  const std::string search = folder + "\\*";
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(search.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // Read before the log call, which could itself change the thread's last error.
    const DWORD error = GetLastError();
    spdlog::warn("Failed to open {}: {}", search, error);
    return -static_cast<int>(error);
  }
  // FindFirstFileA has already filled in the first entry, so it is stored before the next one is
  // asked for. The entry "." is listed too, and select_led_config_file can match it.
  do {
    entries->push_back(data);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return 0;
}

// The child `key` of a map node (null included); nothing when the node is absent or null
// or has no such child.
// A scalar where a map is expected throws as yaml-cpp does.
std::optional<YAML::Node> child(const YAML::Node& node, const char* key) {
  if (!node.IsDefined() || node.IsNull()) return std::nullopt;
  // On a const node, operator[] looks the key up without inserting it, so probing for optional
  // keys leaves the document unchanged.
  YAML::Node n = node[key];
  if (!n.IsDefined()) return std::nullopt;
  return n;
}

}  // namespace

int get_cpu_sku(std::string& out) {
  // Bus, device and function take one byte each: ff, 1e and 03.
  constexpr PciBdf kDieVariantDevice = 0xFF1E03;  // 0000:ff:1e.3
  try {
    // Declared before the device handle, so the handle is released while the lock is still held.
    std::lock_guard<std::mutex> lock(pci_lock);
    pci_access* access = pci_access_instance();
    PciDeviceHandle dev(access, kDieVariantDevice);
    // An absent device reads all ones, which would say "xcc".
    if (!dev.present()) {
      spdlog::error("No PCI device at {}", pci_location_text(kDieVariantDevice));
      return -2;
    }
    const uint8_t value = pci_read_byte(dev.get(), 0x94);
    // The top two bits decide: 0xC0 gives 3, 0x7F gives 1, and 0x3F (0) and 0x80 (2) both fall to
    // the default.
    switch ((value >> 6) & 3) {
      case 3:
        out = "xcc";
        break;
      case 1:
        out = "mcc";
        break;
      default:
        out = "none";
        break;
    }
    return 0;
  } catch (const std::runtime_error& e) {
    spdlog::error("{}", e.what());
    return -2;
  }
}

int read_led_vendor_list(std::string& out, const std::string& vendor) {
  const std::string dir = led_conf_dir_path();
  // Only a missing folder ends here with -2. A folder without vendor.yaml goes on to load_yaml,
  // whose exception becomes -5.
  if (_access(dir.c_str(), 0) != 0) {
    spdlog::info("Missing vendor list in {}", dir);
    return -2;
  }
  const std::string path = led_vendor_conf_path();
  try {
    const YAML::Node root = load_yaml(path);
    if (const auto vendors = child(root, "vendors")) {
      // The whole table is converted before the search, so one malformed entry gives -5 even when
      // the vendor is listed properly elsewhere. The std::map also sorts the folders, which
      // settles a vendor listed under two of them.
      const auto folders = vendors->as<std::map<std::string, std::vector<std::string>>>();
      for (const auto& [folder, texts] : folders) {
        for (const std::string& text : texts) {
          if (text == vendor) {
            out = folder;
            return 0;
          }
        }
      }
    }
    spdlog::info("Not a LED supported vendor \"{}\"", vendor);
    return -2;
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
}

int match_led_index_yaml(std::string& out, const std::string& folder) {
  const std::string index_path = folder + "\\index.yaml";
  if (_access(index_path.c_str(), 0) != 0) {
    spdlog::warn("Missing index.yaml in {}", folder);
    return -2;
  }
  try {
    const YAML::Node root = load_yaml(index_path);
    // An empty file has a null root and so ends as -22, while a root that is a plain scalar throws
    // and ends as -5.
    const auto index = child(root, "index");
    if (!index) {
      spdlog::warn("Invalid index.yaml header format in {}", folder);
      return -22;
    }
    if (!index->IsMap()) {
      spdlog::warn("Invalid index.yaml index format in {}", folder);
      return -22;
    }
    for (const auto& entry : *index) {
      const YAML::Node& attrs = entry.second;
      // A malformed entry ends the search with -22 even if a later entry would fit, but one that
      // follows a match is never looked at. A non-empty map with none of the three keys below sets
      // no condition and matches every machine.
      if (!attrs.IsMap() || attrs.size() == 0) {
        spdlog::warn("Invalid index.yaml attribute format in {}", folder);
        return -22;
      }
      bool match = true;
      if (const auto sysinfo = child(attrs, "sysinfo")) {
        for (const auto& pair : *sysinfo) {
          const std::string key = pair.first.as<std::string>();
          std::string value;
          const int rc = get_sysinfo(&value, key);
          // A key that cannot be read is an error in the index, not a mismatch, so no later entry
          // is tried.
          if (rc < 0) {
            spdlog::warn("Failed to get sysinfo attr {}, {}", key, std::strerror(-rc));
            return -22;
          }
          // The break leaves only the sysinfo loop. The cpu_sku and cpu_gen checks still run, so a
          // bad cpu_gen expression gives -5 even for an entry already ruled out.
          if (!whole_match(value, pair.second.as<std::string>())) {
            match = false;
            break;
          }
        }
      }
      if (const auto sku = child(attrs, "cpu_sku")) {
        std::string variant;
        const int rc = get_cpu_sku(variant);
        // An unreadable die variant leaves `match` as it was, so the condition then excludes
        // nothing and the first entry that passes its other conditions wins.
        if (rc < 0) {
          spdlog::debug("Failed to get cpu sku {}", std::strerror(-rc));
        } else if (variant != sku->as<std::string>()) {
          match = false;
        }
      }
      if (const auto gen = child(attrs, "cpu_gen")) {
        if (!whole_match(cpu_brand_string(), gen->as<std::string>())) match = false;
      }
      if (match) {
        // The entry's key is the file's stem: "second" in folder X7 gives X7\second.yaml.
        out = folder + "\\" + entry.first.as<std::string>() + ".yaml";
        return 0;
      }
    }
    spdlog::warn("No matched LED config in {}", folder);
    return -2;
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return -5;
  } catch (const std::regex_error& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return -5;
  }
}

int select_led_config_file(std::string& out, bool want_default) {
  std::string vendor;
  std::string product;
  int rc = get_sysinfo(&vendor, "sys_vendor");
  if (rc < 0) return rc;
  // The product name is read for the default file too, so a failure here also stops the default
  // selection.
  rc = get_sysinfo(&product, "product_name");
  if (rc < 0) return rc;
  std::string folder;
  rc = read_led_vendor_list(folder, vendor);
  if (rc < 0) return rc;

  const std::string dir = led_conf_dir_path();
  std::vector<WIN32_FIND_DATAA> entries;
  rc = list_folder(dir, &entries);
  if (rc < 0) return rc;
  std::string vendor_dir;
  for (const WIN32_FIND_DATAA& e : entries) {
    // Exact comparison with the listed names, so vendor.yaml must spell the folder, letter case
    // included, as the listing does.
    if (folder == e.cFileName) {
      // The LED folder's path already ends in a separator; vendor_dir does not, hence the "\\"
      // added to it below.
      vendor_dir = dir + e.cFileName;
      break;
    }
  }
  if (vendor_dir.empty()) return -2;

  if (want_default) {
    const std::string path = vendor_dir + "\\default.yaml";
    // `out` stays empty unless the file exists; load_led_config relies on that to know whether a
    // default was found.
    if (_access(path.c_str(), 0) != 0) return -2;
    out = path;
    return 0;
  }

  entries.clear();
  rc = list_folder(vendor_dir, &entries);
  if (rc < 0) return rc;
  // Files and folders compete in listing order and the first fit wins: for "KV-X750", a folder X7
  // listed before X750.yaml is taken.
  for (const WIN32_FIND_DATAA& e : entries) {
    const std::string name = e.cFileName;
    const std::string path = vendor_dir + "\\" + name;
    struct _stat64i32 st;
    if (_stat64i32(path.c_str(), &st) != 0) {
      spdlog::warn("Failed to stat {}: {}", path, std::strerror(errno));
      continue;
    }
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
      // The entry "." is a folder as well, so a product name with a full stop, such as "KV.1",
      // leads to the vendor folder's own index.yaml.
      if (!contains(product, name)) continue;
      // A fitting folder ends the search whatever its index says: after a -2 from here, later
      // product files are not tried.
      rc = match_led_index_yaml(out, path);
      if (rc == 0 && out.empty()) return -2;
      return rc;
    }
    if ((st.st_mode & _S_IFMT) == _S_IFREG) {
      // The stem ends at the first ".yaml" anywhere in the name, so "x.yaml.bak" counts as a
      // product file with stem "x".
      const size_t yaml = name.find(".yaml");
      if (yaml == std::string::npos) continue;
      if (contains(product, name.substr(0, yaml))) {
        out = path;
        return 0;
      }
    }
  }
  return out.empty() ? -2 : 0;
}

// Each pattern is built in a local message and stored only when it has steps, so a rejected one
// leaves an entry stored earlier, for instance from the default file, as it was.
void parse_special_pattern(kvapi::LedConfig& config, const YAML::Node& node) {
  for (const auto& pair : node) {
    const std::string name = pair.first.as<std::string>();
    const int pattern = led_pattern_from_name(name);
    kvapi::LedPatternSteps steps;
    uint64_t total = 0;
    int n = 0;
    const YAML::Node& list = pair.second;
    if (!list.IsSequence()) {
      spdlog::warn("Unknown format of \"{}\" special pattern", name);
      continue;
    }
    for (const auto& step : list) {
      // A step is a map of one pair, light type to [state, milliseconds], as in {pwr: [on, 100]}.
      if (!step.IsMap() || step.size() != 1) {
        spdlog::warn("Unknown format of \"{}\" special pattern", name);
        steps.Clear();
        break;
      }
      const auto item = *step.begin();
      const YAML::Node& args = item.second;
      if (!args.IsSequence() || args.size() != 2) {
        spdlog::warn("Unmatched arg number of \"{}\" special pattern step{}", name, n);
        steps.Clear();
        break;
      }
      // In 64 bits: a duration near 2^32 must not wrap round to a short step.
      const uint64_t ms = args[1].as<uint64_t>();
      // Rounds up to a multiple of 125: 100 gives 125, 250 stays 250, 0 stays 0. A value over the
      // limit is left as it is, since adding 124 near 2^64 would wrap.
      const uint64_t rounded = ms > kMaxSpecialPeriodMs ? ms : (ms + 124) / 125 * 125;
      kvapi::LedPatternStep* s = steps.add_pattern_steps();
      s->set_type(static_cast<kvapi::LedType>(led_type_from_name(item.first.as<std::string>())));
      s->set_stat(static_cast<kvapi::LedState>(led_state_from_name(args[0].as<std::string>())));
      s->set_ms(static_cast<uint32_t>(rounded > UINT32_MAX ? UINT32_MAX : rounded));
      total += rounded;
      // The rounded values count: nine steps of 100 ms add up to 1125 and are rejected, although
      // they were written as 900.
      if (total > kMaxSpecialPeriodMs) {
        spdlog::warn("\"{}\" special pattern period exceed {}ms", name, kMaxSpecialPeriodMs);
        steps.Clear();
        break;
      }
      ++n;
    }
    // Replaces the whole entry, so of two names for the same pattern the later valid one wins, and
    // steps are never merged.
    if (steps.pattern_steps_size() > 0) (*config.mutable_special_pattern())[pattern] = steps;
  }
}

// Reading a second file into the same config does not treat all fields alike. Scalars are
// overwritten even when the file lacks the key, led_bdf values are appended to those already
// there, special patterns are replaced one by one, and the state and pattern tables change only if
// this file switches them on.
int parse_led_vendor_yaml(kvapi::LedConfig& config, const std::string& path, bool is_default) {
  try {
    const YAML::Node root = load_yaml(path);
    // Set once the file has loaded; a file that cannot be read or parsed leaves config untouched.
    config.set_auto_import(true);
    auto get = [&](const char* key) {
      // A key written as null is present: it reads "null".
      const std::optional<YAML::Node> n = child(root, key);
      if (!n && !is_default) spdlog::warn("Missing LED config key \"{}\"", key);
      return n;
    };
    auto text = [&](const char* key) {
      const auto n = get(key);
      return n ? n->as<std::string>() : std::string();
    };
    config.set_vendor(text("vendor"));
    config.set_product(text("product"));
    config.set_enabled_cmd(text("enabled_cmd"));
    {
      const auto n = get("init_all_led");
      // Unlike the texts above, a null here is no valid value: it throws and the file ends with
      // -5.
      config.set_init_all_led(n ? n->as<bool>() : false);
    }
    {
      const auto n = get("slot_id_offset");
      // The number's prefix sets its base: 0x10 is 16 and 010 is octal 8.
      config.set_slot_id_offset(n ? n->as<uint32_t>() : 0);
    }
    {
      const auto n = get("use_conf_addr");
      config.set_use_conf_addr(n ? n->as<bool>() : false);
    }
    {
      const auto n = get("use_conf_pattern");
      config.set_use_conf_pattern(n ? n->as<bool>() : false);
    }
    if (const auto n = get("led_bdf")) {
      // The low 24 bits hold bus, device and function, the bits above them the domain: 0x10000300
      // gives domain 0x10 and 0x000300. The two lists grow together, so one index addresses the
      // same device in both.
      for (const uint64_t value : n->as<std::vector<uint64_t>>()) {
        config.add_led_domain(static_cast<uint32_t>(value >> 24));
        config.add_led_bdf(static_cast<uint32_t>(value & 0xFFFFFF));
      }
    }
    static const char* const kStates[] = {"off", "on", "blink"};
    if (config.use_conf_addr()) {
      // Fetched without a log line of its own: in a product file each missing value is logged
      // below, six in all when the whole table is absent.
      const auto table = child(root, "led_state");
      for (const char* type : {"pwr", "attn"}) {
        const auto by_state = table ? child(*table, type) : std::nullopt;
        auto& values = std::string(type) == "pwr" ? *config.mutable_pwr_state() : *config.mutable_attn_state();
        for (int s = 0; s < 3; ++s) {
          const auto v = by_state ? child(*by_state, kStates[s]) : std::nullopt;
          if (!v && !is_default) spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", "led_state", type, kStates[s]);
          values[s] = v ? v->as<uint32_t>() : 0;
        }
      }
    }
    if (config.use_conf_pattern()) {
      // The position is the key in the pattern map, so reordering these names would change what
      // the stored entries mean.
      static const char* const kPatterns[] = {"normal", "failure", "rebuild", "locate", "hotspare"};
      const auto table = child(root, "led_pattern");
      for (int p = 0; p < 5; ++p) {
        const auto pair = table ? child(*table, kPatterns[p]) : std::nullopt;
        // Creates the entry even when the file does not name the pattern, so all five keys exist
        // afterwards.
        kvapi::LedPairState& entry = (*config.mutable_pattern())[p];
        for (const char* type : {"pwr", "attn"}) {
          const auto v = pair ? child(*pair, type) : std::nullopt;
          if (!v && !is_default) {
            spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", "led_pattern", kPatterns[p], type);
          }
          const auto state = static_cast<kvapi::LedState>(led_state_from_name(v ? v->as<std::string>() : ""));
          if (std::string(type) == "pwr") {
            entry.set_pwr(state);
          } else {
            entry.set_attn(state);
          }
        }
      }
    }
    if (const auto n = child(root, "special_pattern")) parse_special_pattern(config, *n);
    {
      // Null here is no pattern: "null" would name LP_NORMAL, a reset before every change.
      const auto n = child(root, "reset_pattern_before_set");
      config.set_reset_pattern_before_set(n && !n->IsNull() ? n->as<std::string>() : std::string());
    }
    return 0;
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
}

int load_led_config(kvapi::LedConfig& config) {
  std::string default_path;
  std::string vendor;
  // The vendor text is fetched again only for the log line, but a failure to get it skips the
  // default file as well.
  if (select_led_config_file(default_path, true) == 0 && get_sysinfo(&vendor, "sys_vendor") == 0) {
    spdlog::info("Read {} default LED config", vendor);
    // The result is not used: a default file that fails to parse does not keep the product file
    // from being read.
    parse_led_vendor_yaml(config, default_path, true);
  }
  std::string product_path;
  const int rc = select_led_config_file(product_path, false);
  // With a default file found, any selection error, a malformed index included, ends as 0 and the
  // defaults stand alone.
  if (rc != 0) return default_path.empty() ? rc : 0;
  spdlog::info("Read product LED config: {}", product_path);
  return parse_led_vendor_yaml(config, product_path, false);
}

}  // namespace kavri
