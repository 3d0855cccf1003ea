/*
 * Runs the selection, the die variant check and the parser against a simulated machine whose LED
 * folder holds small YAML files. The selection tests describe a machine, empty its LED folder,
 * write a file tree and compare return codes and chosen paths; the order matters, because the
 * simulated installation brings files of its own. The parser tests share a fixture that writes one
 * file and hands back the Windows path the parser expects. Where log lines matter, a LogCapture is
 * set up before the call under test.
 */
#include "kavriserver/led/led_config_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/paths.h"
#include "sim/machine/scoped_machine.h"
#include "sim/pci/pci_config.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_util::LogCapture;

// "Acme Corp" stands under both folders and "ACME" only under acme, so the first text tests the
// choice between folders and the second avoids it.
const char kVendors[] = "vendors:\n  acme: [\"Acme Corp\", \"ACME\"]\n  zeta: [\"Acme Corp\"]\n";

// Builds the description a ScopedMachine is made from. With a null die_variant the "pci" key is
// left out, and get_cpu_sku then finds no device.
json machine(const std::string& vendor, const std::string& product, bool installed = true,
             json die_variant = nullptr) {
  json d{{"format", 1},
         {"product_installed", installed},
         {"system_info", {{"manufacturer", vendor}, {"model", product}, {"bios_version", "B1.2"}}}};
  if (!die_variant.is_null()) d["pci"] = json{{"die_variant_register", die_variant}};
  return d;
}

// Files under the machine's LED folder, by path relative to it ("acme/default.yaml").
void write_tree(sim::ScopedMachine& m, const std::map<std::string, std::string>& files) {
  // The code under test uses Windows paths; m.host gives the matching folder on the host, where
  // std::filesystem can write.
  const std::string dir = m.host(led_conf_dir_path());
  for (const auto& [rel, text] : files) {
    const fs::path p = fs::path(dir) / rel;
    // For "acme/X7/" the parent path is "acme/X7" itself, so this line alone creates a folder that
    // is to stay empty.
    fs::create_directories(p.parent_path());
    if (rel.back() == '/') continue;  // a folder alone
    std::ofstream(p) << text;
  }
}

// An installation's LED folder, emptied of the files the machine carries for itself.
void clear_led_folder(sim::ScopedMachine& m) {
  const std::string dir = m.host(led_conf_dir_path());
  // Recreated only if it was there before: the machine without an installation must stay without
  // the folder to reach the -2 of read_led_vendor_list.
  if (fs::exists(dir)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
}

// The selected product path relative to the LED folder, or "" when nothing was selected.
std::string relative(const std::string& path) {
  const std::string dir = led_conf_dir_path();
  // rfind with position 0 tests for a prefix. A path outside the folder comes back whole, so that
  // a failed comparison shows it.
  return path.rfind(dir, 0) == 0 ? path.substr(dir.size()) : path;
}

// Each row checks the selection alone and then the full load, since the two codes can differ: a
// chosen file may not exist, and a default file can make up for a missing product file.
TEST(LedConfigFilesTest, SelectionFollowsVendorProductAndIndex) {
  // Against "KV-X750" the first expression, "KV-X7", fails because it must cover the whole name;
  // "KV-X7.*" covers it, so the second entry is taken.
  const std::string sysinfo_index =
      "index:\n  first: {sysinfo: {product_name: \"KV-X7\"}}\n  second: {sysinfo: {product_name: \"KV-X7.*\"}}\n";
  // One machine with its LED folder and the results expected from it. An empty `selected` means
  // the output string must stay empty.
  struct Case {
    const char* what;
    json description;
    std::map<std::string, std::string> files;
    int select_rc;
    const char* selected;  // product file, relative
    int load_rc;
  };
  // Two rows traced: with "default only" no product file fits, so the selection gives -2 while the
  // load gives 0. In the last row "Acme Corp" resolves to acme, which has no folder here, so
  // zeta/Z.yaml is not considered although Z occurs in "KV-Z".
  const Case cases[] = {
      {"no LED folder", machine("Acme Corp", "KV-1", false), {}, -2, "", -2},
      {"vendor.yaml missing", machine("Acme Corp", "KV-1"), {{"acme/default.yaml", ""}}, -5, "", -5},
      {"vendor.yaml malformed", machine("Acme Corp", "KV-1"), {{"vendor.yaml", "vendors: [a, {"}}, -5, "", -5},
      {"vendors not a map of lists", machine("Acme Corp", "KV-1"), {{"vendor.yaml", "vendors: 3\n"}}, -5, "", -5},
      {"vendor not listed", machine("Other Inc.", "KV-1"), {{"vendor.yaml", kVendors}}, -2, "", -2},
      {"listed vendor without its folder", machine("Acme Corp", "KV-1"), {{"vendor.yaml", kVendors}}, -2, "", -2},
      {"default only", machine("Acme Corp", "KV-1"),
       {{"vendor.yaml", kVendors}, {"acme/default.yaml", "vendor: acme\n"}}, -2, "", 0},
      {"product file by stem", machine("ACME", "KV-X750"),
       {{"vendor.yaml", kVendors}, {"acme/default.yaml", ""}, {"acme/X750.yaml", ""}, {"acme/X751.yaml", ""}},
       0, "acme\\X750.yaml", 0},
      {"folder listed before the file wins", machine("ACME", "KV-X750"),
       {{"vendor.yaml", kVendors}, {"acme/X750.yaml", ""}, {"acme/X7/index.yaml", sysinfo_index}},
       0, "acme\\X7\\second.yaml", -5},  // the entry's file is not there
      {"a backup copy is a product file", machine("ACME", "KV-x"),
       {{"vendor.yaml", kVendors}, {"acme/x.yaml.bak", ""}}, 0, "acme\\x.yaml.bak", 0},
      {"a full stop selects the vendor folder's own index", machine("ACME", "KV.1"),
       {{"vendor.yaml", kVendors}, {"acme/index.yaml", "index:\n  dot: {cpu_gen: \".*\"}\n"}},
       0, "acme\\.\\dot.yaml", -5},
      {"product folder without index.yaml", machine("ACME", "KV-X7"),
       {{"vendor.yaml", kVendors}, {"acme/X7/", ""}}, -2, "", -2},
      {"index without its key", machine("ACME", "KV-X7"),
       {{"vendor.yaml", kVendors}, {"acme/X7/index.yaml", "other: 1\n"}}, -22, "", -22},
      {"index not a map", machine("ACME", "KV-X7"),
       {{"vendor.yaml", kVendors}, {"acme/X7/index.yaml", "index: [a]\n"}}, -22, "", -22},
      {"entry without attributes", machine("ACME", "KV-X7"),
       {{"vendor.yaml", kVendors}, {"acme/X7/index.yaml", "index:\n  a: {}\n"}}, -22, "", -22},
      {"unreadable sysinfo key", machine("ACME", "KV-X7"),
       {{"vendor.yaml", kVendors}, {"acme/X7/index.yaml", "index:\n  a: {sysinfo: {NoSuchKey: x}}\n"}}, -22, "", -22},
      {"bad expression", machine("ACME", "KV-X7"),
       {{"vendor.yaml", kVendors}, {"acme/X7/index.yaml", "index:\n  a: {cpu_gen: \"(\"}\n"}}, -5, "", -5},
      {"no entry matches", machine("ACME", "KV-X7"),
       {{"vendor.yaml", kVendors}, {"acme/default.yaml", ""},
        {"acme/X7/index.yaml", "index:\n  a: {sysinfo: {bios_version: B1}}\n"}}, -2, "", 0},
      {"sysinfo matches whole texts", machine("ACME", "KV-X7"),
       {{"vendor.yaml", kVendors}, {"acme/X7/index.yaml", "index:\n  a: {sysinfo: {bios_version: B1, sys_vendor: ACME}}\n"
                                                            "  b: {sysinfo: {bios_version: B1.*, sys_vendor: ACME}}\n"}},
       0, "acme\\X7\\b.yaml", -5},
      {"processor brand string", machine("ACME", "KV-X7"),
       {{"vendor.yaml", kVendors},
        {"acme/X7/index.yaml", "index:\n  amd: {cpu_gen: \".*EPYC.*\"}\n  xeon: {cpu_gen: \".*Xeon.*6338.*\"}\n"}},
       0, "acme\\X7\\xeon.yaml", -5},
      {"first vendor folder in name order", machine("Acme Corp", "KV-Z"),
       {{"vendor.yaml", kVendors}, {"zeta/Z.yaml", ""}}, -2, "", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each row, so no file or handle carries over from the row before.
    sim::ScopedMachine m(c.description);
    clear_led_folder(m);
    write_tree(m, c.files);
    // Counted after the setup and before the first call, so that a difference at the end can only
    // come from the code under test.
    const size_t handles = m->handles().size();
    std::string selected;
    EXPECT_EQ(select_led_config_file(selected, false), c.select_rc);
    EXPECT_EQ(relative(selected), c.selected);
    kvapi::LedConfig config;
    // Runs the selection again by itself, once for the default and once for the product file, so
    // the handle check below covers those listings too.
    EXPECT_EQ(load_led_config(config), c.load_rc);
    // Every way out of a listing closes its search.
    EXPECT_EQ(m->handles().size(), handles);
  }
}

// Covers the five outcomes of the register read, including the absent device, where get_cpu_sku
// fails and yet the selection succeeds.
TEST(LedConfigFilesTest, DieVariantDecidesAnEntryOnlyWhenReadable) {
  // The order counts: when the variant cannot be read, no entry is excluded and "big", the first,
  // is taken.
  const std::string index = "index:\n  big: {cpu_sku: xcc}\n  medium: {cpu_sku: mcc}\n  other: {cpu_sku: none}\n";
  // A null reg describes a machine without the device; any other value is the register byte.
  struct Case {
    json reg;
    const char* selected;
  };
  // Bits 7:6: 11b xcc, 01b mcc, 00b and 10b none; without the device every entry matches.
  for (const Case& c : {Case{0xC0, "acme\\X7\\big.yaml"}, Case{0x7F, "acme\\X7\\medium.yaml"},
                        Case{0x3F, "acme\\X7\\other.yaml"}, Case{0x80, "acme\\X7\\other.yaml"},
                        Case{nullptr, "acme\\X7\\big.yaml"}}) {
    SCOPED_TRACE(c.reg.dump());
    sim::ScopedMachine m(machine("ACME", "KV-X7", true, c.reg));
    clear_led_folder(m);
    write_tree(m, {{"vendor.yaml", kVendors}, {"acme/X7/index.yaml", index}});
    std::string sku;
    EXPECT_EQ(get_cpu_sku(sku), c.reg.is_null() ? -2 : 0);
    std::string selected;
    // Expected for every value: a failed variant read is not passed on as an error of the
    // selection.
    EXPECT_EQ(select_led_config_file(selected, false), 0);
    EXPECT_EQ(relative(selected), c.selected);
  }
}

// The only selection test that keeps the files the simulated installation brings along, so it
// checks them against the simulated hardware.
TEST(LedConfigFilesTest, TheInstallationCarriesFilesForItsMachine) {
  sim::ScopedMachine m;
  kvapi::LedConfig config;
  LogCapture log;
  ASSERT_EQ(load_led_config(config), 0);
  EXPECT_TRUE(log.has(spdlog::level::info, "Read Kavri Simulated Systems default LED config"));
  EXPECT_EQ(config.vendor(), "Kavri Simulated Systems");
  EXPECT_EQ(config.enabled_cmd(), "null");
  EXPECT_TRUE(config.init_all_led());
  // An assertion, because the loop indexes both lists by slot. A device named in the default and
  // the product file would be counted twice, as the parser appends.
  ASSERT_EQ(static_cast<size_t>(config.led_bdf_size()), m->pci().slot_count());
  for (size_t i = 0; i < m->pci().slot_count(); ++i) {
    const sim::PciAddress& a = m->pci().slot_address(i);
    EXPECT_EQ(config.led_domain(static_cast<int>(i)), a.domain);
    // Packs the address as the parser splits it: bus 3b, device 0, function 0 is 0x3b0000.
    EXPECT_EQ(config.led_bdf(static_cast<int>(i)), (a.bus << 16) | (a.device << 8) | a.function);
  }
  // A product file that lacks one of the logged keys would show up here as a warning.
  EXPECT_EQ(log.count_from(spdlog::level::warn), 0u);
}

// Calls the parser directly by path, so neither vendor.yaml nor the machine's names play a part in
// these tests.
class LedFileParseTest : public ::testing::Test {
 protected:
  // Writes through the host path but returns the Windows path, which is what parse_led_vendor_yaml
  // takes. The same name again overwrites the earlier file.
  std::string file(const std::string& name, const std::string& text) {
    write_tree(m, {{name, text}});
    return led_conf_dir_path() + name;
  }
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // machine and files.
  sim::ScopedMachine m;
};

// Reads two files into one config, as load_led_config does, to fix what the second replaces,
// resets or adds to.
TEST_F(LedFileParseTest, ProductFileReplacesScalarsAndAppendsSlots) {
  // The "~" is a YAML null, which a text field reads as "null".
  const std::string def = file("default.yaml",
                               "vendor: acme\nproduct: generic\nenabled_cmd: ~\ninit_all_led: true\n"
                               "slot_id_offset: 0x10\nled_bdf: [0x10000300, 0x3b0000]\n");
  // Leaves out vendor, enabled_cmd and init_all_led, which the default file sets, to show that an
  // absent key resets the field. In led_state, pwr lacks blink, and attn lacks on and blink.
  const std::string prod = file("p.yaml",
                                "product: P1\nslot_id_offset: 010\nuse_conf_addr: yes\n"
                                "led_bdf: [0x10000000100]\nled_state: {pwr: {off: 3, on: 1}, attn: {off: 0xC0}}\n"
                                "reset_pattern_before_set: null\n");
  kvapi::LedConfig c;
  LogCapture log;
  ASSERT_EQ(parse_led_vendor_yaml(c, def, true), 0);
  EXPECT_EQ(log.count_from(spdlog::level::warn), 0u);  // the default file's absent keys are not logged
  EXPECT_EQ(c.enabled_cmd(), "null");
  EXPECT_TRUE(c.init_all_led());
  EXPECT_EQ(c.slot_id_offset(), 0x10u);
  ASSERT_EQ(parse_led_vendor_yaml(c, prod, false), 0);
  EXPECT_TRUE(c.auto_import());
  EXPECT_EQ(c.vendor(), "");  // absent in the product file: empty again
  EXPECT_EQ(c.product(), "P1");
  EXPECT_EQ(c.enabled_cmd(), "");
  // The default file had set this to true; the missing key puts it back to false.
  EXPECT_FALSE(c.init_all_led());
  EXPECT_EQ(c.slot_id_offset(), 8u);  // octal
  // A null here gives an empty text, whereas the null enabled_cmd of the default file read "null".
  EXPECT_EQ(c.reset_pattern_before_set(), "");
  // 0x10000300: domain 0x10, bdf 00:03.0; bit 40 set: domain 0x10000.
  EXPECT_EQ(std::vector<uint32_t>(c.led_domain().begin(), c.led_domain().end()),
            (std::vector<uint32_t>{0x10, 0x0, 0x10000}));
  EXPECT_EQ(std::vector<uint32_t>(c.led_bdf().begin(), c.led_bdf().end()),
            (std::vector<uint32_t>{0x000300, 0x3b0000, 0x000100}));
  EXPECT_EQ(c.pwr_state().at(0), 3u);
  EXPECT_EQ(c.pwr_state().at(1), 1u);
  // The file gives no blink value for pwr, and a missing state is stored as 0.
  EXPECT_EQ(c.pwr_state().at(2), 0u);
  EXPECT_EQ(c.attn_state().at(0), 0xC0u);
  EXPECT_EQ(c.pattern_size(), 0);  // use_conf_pattern false: led_pattern not read
  // Covers both kinds of message: plain top-level keys, and table values with their full path in
  // brackets.
  for (const char* line : {"Missing LED config key \"vendor\"", "Missing LED config key \"enabled_cmd\"",
                           "Missing LED config key \"use_conf_pattern\"",
                           "Missing LED config key \"[led_state][pwr][blink]\"",
                           "Missing LED config key \"[led_state][attn][on]\""}) {
    EXPECT_TRUE(log.has(spdlog::level::warn, line)) << line;
  }
  EXPECT_FALSE(log.has(spdlog::level::warn, "Missing LED config key \"product\""));
  // This key is looked up without the logging helper, so its absence would not be logged either.
  EXPECT_FALSE(log.has(spdlog::level::warn, "Missing LED config key \"reset_pattern_before_set\""));
}

TEST_F(LedFileParseTest, PatternTableIsReadOnlyWhenUsed) {
  kvapi::LedConfig c;
  // "Blink", "ON" and "on" show that state names are read without regard to letter case.
  ASSERT_EQ(parse_led_vendor_yaml(c,
                                  file("a.yaml", "use_conf_pattern: true\nreset_pattern_before_set: Locate\n"
                                                 "led_pattern: {failure: {pwr: Blink, attn: ON}, locate: {pwr: on}}\n"),
                                  true),
            0);
  // The file names two patterns, but an entry is made for each of the five known names.
  ASSERT_EQ(c.pattern_size(), 5);
  EXPECT_EQ(c.pattern().at(1).pwr(), kvapi::LS_BLINK);
  EXPECT_EQ(c.pattern().at(1).attn(), kvapi::LS_ON);
  EXPECT_EQ(c.pattern().at(3).pwr(), kvapi::LS_ON);
  // The locate entry has no attn, and a missing state ends as off; normal, missing altogether,
  // does the same below.
  EXPECT_EQ(c.pattern().at(3).attn(), kvapi::LS_OFF);
  EXPECT_EQ(c.pattern().at(0).pwr(), kvapi::LS_OFF);
  // Kept as written, capital letter included: the parser stores the text without looking the name
  // up.
  EXPECT_EQ(c.reset_pattern_before_set(), "Locate");
}

TEST_F(LedFileParseTest, WrongTypesAreParseErrors) {
  // Each text fails at a different conversion, except "[1, 2", which is never closed and fails
  // while loading. The -5 ms step throws inside parse_special_pattern and is caught by its caller.
  for (const char* text : {"vendor: [a]\n", "init_all_led: 3\n", "slot_id_offset: {a: 1}\n", "led_bdf: 5\n",
                           "use_conf_addr: true\nled_state: {pwr: {off: [1]}}\n", "led_bdf: [1, 2\n",
                           "special_pattern: {locate: [{pwr: [on, -5]}]}\n"}) {
    SCOPED_TRACE(text);
    kvapi::LedConfig c;
    LogCapture log;
    EXPECT_EQ(parse_led_vendor_yaml(c, file("bad.yaml", text), true), -5);
    // One line per failure: the exception ends the parse at the first bad value.
    EXPECT_EQ(log.count_from(spdlog::level::err), 1u);
  }
  kvapi::LedConfig c;
  // A file that does not exist gives the same code, since loading it throws a YAML exception too.
  EXPECT_EQ(parse_led_vendor_yaml(c, led_conf_dir_path() + "missing.yaml", true), -5);
}

// Each row describes the locate pattern in its own way and compares the stored durations and the
// warning. A rejected pattern is no parse error, so the return code stays 0.
TEST_F(LedFileParseTest, SpecialPatterns) {
  // A null `warning` means the log is not checked for that row.
  struct Case {
    const char* what;
    const char* yaml;
    std::vector<uint32_t> locate_ms;  // empty: no locate pattern stored
    const char* warning;
  };
  // Traces: 100 becomes 125 and 250 stays. 950 becomes 1000, and 125 + 1000 = 1125 is over the
  // limit. 1000 stays 1000 and just fits. Steps are numbered from 0, so the bad second step is
  // reported as "step1". In the last row both spellings name one pattern, and {500} shows that its
  // steps were replaced, not joined.
  const Case cases[] = {
      {"rounded up to 125", "locate: [{pwr: [on, 100]}, {PWR: [off, 250]}]", {125, 250}, nullptr},
      {"longer than 1000", "locate: [{pwr: [on, 100]}, {pwr: [off, 950]}]", {}, "\"locate\" special pattern period exceed 1000ms"},
      {"exactly 1000", "locate: [{attn: [on, 1000]}]", {1000}, nullptr},
      {"near 2^32 does not wrap", "locate: [{pwr: [on, 4294967295]}]", {}, "\"locate\" special pattern period exceed 1000ms"},
      {"near 2^64 does not wrap", "locate: [{pwr: [on, 18446744073709551615]}]", {}, "\"locate\" special pattern period exceed 1000ms"},
      {"a plain step", "locate: [pwr]", {}, "Unknown format of \"locate\" special pattern"},
      {"two pairs in a step", "locate: [{pwr: [on, 125], attn: [on, 125]}]", {}, "Unknown format of \"locate\" special pattern"},
      {"three items", "locate: [{pwr: [on, 125]}, {pwr: [on, 125, 1]}]", {}, "Unmatched arg number of \"locate\" special pattern step1"},
      {"later name of the same pattern wins", "LOCATE: [{pwr: [on, 125]}]\nlocate: [{pwr: [off, 500]}]", {500}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A pattern after the broken one is still read.
    std::string yaml = "special_pattern:\n";
    std::istringstream lines(std::string(c.yaml) + "\nfailure: [{attn: [blink, 125]}]");
    // Indents every line, since a row may hold two patterns and both must sit under
    // special_pattern.
    for (std::string line; std::getline(lines, line);) yaml += "  " + line + "\n";
    kvapi::LedConfig config;
    LogCapture log;
    ASSERT_EQ(parse_led_vendor_yaml(config, file("s.yaml", yaml), true), 0);
    std::vector<uint32_t> ms;
    // Tested first because at() on a protobuf map requires the key to be present, and rejected
    // patterns store none.
    if (config.special_pattern().count(kvapi::LP_LOCATE)) {
      for (const auto& s : config.special_pattern().at(kvapi::LP_LOCATE).pattern_steps()) ms.push_back(s.ms());
    }
    EXPECT_EQ(ms, c.locate_ms);
    EXPECT_EQ(config.special_pattern().count(kvapi::LP_FAILURE), 1u);
    if (c.warning) {
      EXPECT_TRUE(log.has(spdlog::level::warn, c.warning));
    }
  }
}

}  // namespace
}  // namespace kavri
