/*
 * Generates three YAML files from the machine's maker, model and slot ports. The two files in the
 * sim folder are written first and vendor.yaml last; since an existing vendor.yaml makes later
 * calls return at once, a run that failed before reaching it is attempted again.
 */
#include "sim/machine/led_files.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

namespace fs = std::filesystem;

// A YAML double-quoted text.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Escapes the two characters that would end or alter a double-quoted text: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool write(const fs::path& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Pushes buffered data out so that a late write error shows in the stream state tested next.
  out.flush();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

// The keys both files share.
std::string common_keys(const SystemInfoDesc& info, const std::string& product) {
  return "vendor: " + quoted(info.manufacturer) + "\nproduct: " + quoted(product) +
         "\nenabled_cmd: null\ninit_all_led: true\nslot_id_offset: 0\nuse_conf_addr: false\n"
         "use_conf_pattern: false\n";
}

}  // namespace

bool write_led_files(const std::string& led_conf_dir, const SystemInfoDesc& info,
                     const std::vector<PciAddress>& slot_ports, std::string* error) {
  const fs::path dir(led_conf_dir);
  std::error_code ec;
  // Skipping counts as success. The model becomes a file name, so one with a character that
  // Windows forbids there is skipped too.
  if (fs::exists(dir / "vendor.yaml", ec) || info.manufacturer.empty() || info.model.empty() ||
      info.model.find_first_of("<>:\"/\\|?*") != std::string::npos) {
    return true;
  }
  fs::create_directories(dir / "sim", ec);
  if (ec) {
    *error = "cannot create " + (dir / "sim").string() + ": " + ec.message();
    return false;
  }
  std::ostringstream product;
  product << common_keys(info, info.model) << "led_bdf:\n";
  std::vector<unsigned long long> written;
  for (const PciAddress& a : slot_ports) {
    // Packs the address into one number, with the domain widened first so its shift cannot
    // overflow: domain 1, bus 2, device 3, function 1 gives 0x1020301.
    const unsigned long long key =
        (static_cast<unsigned long long>(a.domain) << 24) | (a.bus << 16) | (a.device << 8) | a.function;
    if (std::find(written.begin(), written.end(), key) != written.end()) continue;  // a port above two
    written.push_back(key);
    char line[64];
    std::snprintf(line, sizeof(line), "  - 0x%llx\n", key);
    product << line;
  }
  // Replaces the text without led_bdf, as a key with no entries would read as null in YAML.
  if (slot_ports.empty()) product.str(common_keys(info, info.model));
  return write(dir / "sim" / "default.yaml", common_keys(info, "default"), error) &&
         write(dir / "sim" / (info.model + ".yaml"), product.str(), error) &&
         write(dir / "vendor.yaml", "vendors:\n  sim: [" + quoted(info.manufacturer) + "]\n", error);
}

}  // namespace sim
