/*
 * Runs the settings parser, the flat-key store and the boolean reader built on them against files
 * placed at server_conf_path() on a simulated machine. The table test checks what a file's text
 * does to three settings. The other two look at the raw flat keys and at a file that is absent. A
 * settings object reads its file while it is built or loaded, so each test puts the text in place
 * first.
 */
#include "kavriserver/storage/server_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "kavriserver/platform/paths.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

class ServerConfigTest : public ::testing::Test {
 protected:
  // Binary mode keeps "\r\n" and "\n" as given, and the temporary stream closes at the end of the
  // statement, so the text is complete on disk before a reader opens it.
  void put_settings(const std::string& text) {
    std::ofstream(machine_.host(server_conf_path()), std::ios::binary) << text;
  }

  // GoogleTest builds a new fixture for each test, so a file put by one test is not there for the
  // next.
  sim::ScopedMachine machine_;
};

TEST_F(ServerConfigTest, SettingsFileTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no settings file
    bool all_auto_dblfwd;
    bool intel_auto_dblfwd;
    const char* root_ca;
  };
  // Columns after the text: expected all_auto_dblfwd, intel_auto_dblfwd, root_ca. With no usable
  // entry they are false, true and the default path.
  const Case cases[] = {
      {"no file: defaults", std::nullopt, false, true, "/etc/kavri/ssl/ca.crt"},
      {"empty file", "", false, true, "/etc/kavri/ssl/ca.crt"},
      {"blanks, carriage returns", "[global]\r\n  all_auto_dblfwd = true \r\n", true, true, "/etc/kavri/ssl/ca.crt"},
      {"numbers", "[global]\nall_auto_dblfwd=1\nintel_auto_dblfwd=0\n", true, false, "/etc/kavri/ssl/ca.crt"},
      {"words", "[global]\nall_auto_dblfwd=false\nintel_auto_dblfwd=true\n", false, true, "/etc/kavri/ssl/ca.crt"},
      {"first occurrence wins", "[global]\nall_auto_dblfwd=true\nall_auto_dblfwd=false\n", true, true,
       "/etc/kavri/ssl/ca.crt"},
      {"inner blanks go, '=' in the value stays", "[global]\nroot_ca = C:/my dir/ca.crt=x\n", false, true,
       "C:/mydir/ca.crt=x"},
      {"comments and blank lines only", "# all_auto_dblfwd=true\n\n   \n\t\n#[global]\n", false, true,
       "/etc/kavri/ssl/ca.crt"},
      {"commented entry", "[global]\n#all_auto_dblfwd=true\n", false, true, "/etc/kavri/ssl/ca.crt"},
      {"key before any section", "all_auto_dblfwd=true\n[global]\n", false, true, "/etc/kavri/ssl/ca.crt"},
      {"other section", "[local]\nall_auto_dblfwd=true\n", false, true, "/etc/kavri/ssl/ca.crt"},
      {"section switches back", "[local]\nx=1\n[ global ]\nall_auto_dblfwd=1\n", true, true,
       "/etc/kavri/ssl/ca.crt"},
      {"malformed lines ignored", "[global\n=true\nall_auto_dblfwd\n[global]\nall_auto_dblfwd=true", true, true,
       "/etc/kavri/ssl/ca.crt"},
      {"not a boolean keeps the default", "[global]\nall_auto_dblfwd=yes\nintel_auto_dblfwd=TRUE\n", false, true,
       "/etc/kavri/ssl/ca.crt"},
      {"empty value keeps the default", "[global]\nintel_auto_dblfwd=\n", false, true, "/etc/kavri/ssl/ca.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one machine, so the previous row's file has to go; removing an absent file is
    // no error.
    std::filesystem::remove(machine_.host(server_conf_path()));
    if (c.file) put_settings(*c.file);
    KavriServerConfig config;
    EXPECT_EQ(config.get_bool("all_auto_dblfwd"), c.all_auto_dblfwd);
    EXPECT_EQ(config.get_bool("intel_auto_dblfwd"), c.intel_auto_dblfwd);
    // KavriServerConfig hands out booleans only, so the path text is read from a second store with
    // the same defaults. The result of load() is left unchecked because it is false for the row
    // without a file.
    IniConfig ini(KavriServerConfig::default_settings());
    ini.load(server_conf_path());
    EXPECT_EQ(ini.get("global", "root_ca"), c.root_ca);
  }
}

TEST_F(ServerConfigTest, FlatKeysAndUnknownKeys) {
  // "[]" is a section line with an empty name, so the key after it gets the flat key
  // "-empty_section", just like a key before any section.
  put_settings("lonely=1\n[global]\nnew_key=v\n[]\nempty_section=2\n");
  std::map<std::string, std::string> parsed;
  ASSERT_TRUE(IniConfig::parse(server_conf_path(), parsed));
  EXPECT_EQ(parsed, (std::map<std::string, std::string>{
                        {"-lonely", "1"}, {"global-new_key", "v"}, {"-empty_section", "2"}}));

  IniConfig ini({{"global", {{"a", "true"}}}});
  EXPECT_TRUE(ini.load(server_conf_path()));
  EXPECT_EQ(ini.get("global", "new_key"), "v");  // keys no reader knows are kept too
  EXPECT_EQ(ini.get("", "lonely"), "1");
  EXPECT_EQ(ini.get_bool("global", "a"), std::optional<bool>(true));
  // This read also adds the key with an empty text, so the next line sees "" and still gets
  // nullopt.
  EXPECT_EQ(ini.get("global", "absent"), "");
  EXPECT_EQ(ini.get_bool("global", "absent"), std::nullopt);
}

// No file is put here, so both parse() and load() must fail and the default must survive.
TEST_F(ServerConfigTest, UnreadableFileKeepsTheStore) {
  IniConfig ini({{"global", {{"a", "1"}}}});
  std::map<std::string, std::string> parsed;
  EXPECT_FALSE(IniConfig::parse(server_conf_path(), parsed));
  EXPECT_FALSE(ini.load(server_conf_path()));
  EXPECT_EQ(ini.get("global", "a"), "1");
}

}  // namespace
}  // namespace kavri
