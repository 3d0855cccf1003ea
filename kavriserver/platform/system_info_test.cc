/*
 * Drives get_sysinfo against a simulated WMI provider whose answers come from a JSON machine
 * description. The tests cover the key table, a failure injected into each COM step, and the two
 * ways in which earlier COM use in the process or thread matters. Values start as "before", so an
 * untouched output can be told from one set to empty. TearDown checks the COM balance after each
 * test, so a test that initialises COM itself must also end it.
 */
#include "kavriserver/platform/system_info.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kavriserver/platform/log_capture_test_util.h"
#include "sim/machine/description.h"
#include "sim/machine/scoped_machine.h"
#include "sim/win32/com_state.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using test_util::LogCapture;

class SystemInfoTest : public ::testing::Test {
 protected:
  static json description() {
    json d = sim::default_description();
    d["system_info"] = json{{"manufacturer", "Acme Systems"}, {"model", "AX-1"}, {"bios_version", "AX.1.07"}};
    return d;  // no product version: null in WMI
  }
  // After every call: COM ended as often as it began, every object released.
  void TearDown() override {
    EXPECT_EQ(sim::com_initialised_count(), 0);
    EXPECT_EQ(sim::com_live_objects(), objects_before);
  }
  sim::ScopedMachine m{description()};
  // Declared after m, so the count is taken once the machine exists and includes any objects it
  // made.
  int64_t objects_before = sim::com_live_objects();
};

TEST_F(SystemInfoTest, KeyTable) {
  struct Case {
    std::string key;
    int rc;
    std::string value;
  } cases[] = {
      {"sys_vendor", 0, "Acme Systems"},
      {"product_name", 0, "AX-1"},
      {"bios_version", 0, "AX.1.07"},
      {"product_version", 0, ""},      // a null value
      {"Name", 0, "KVSIM"},            // any other key is a property of Win32_ComputerSystem
      {"NumberOfProcessors", 0, "16"}, // an integer
      {"SYS_VENDOR", -1, "before"},    // not a key of the table, and no property either
  };
  for (const Case& c : cases) {
    std::string value = "before";
    EXPECT_EQ(get_sysinfo(&value, c.key), c.rc) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  const auto queries = m->journal().calls("IWbemServices::ExecQuery");
  // One query for each case, in table order, so the indexes below are case indexes. The unknown
  // key is queried too and fails only when its property is read.
  ASSERT_EQ(queries.size(), 7u);
  EXPECT_EQ(queries[2].detail, "SELECT * FROM Win32_BIOS");
  EXPECT_EQ(queries[3].detail, "SELECT * FROM Win32_ComputerSystemProduct");
  EXPECT_EQ(queries[6].detail, "SELECT * FROM Win32_ComputerSystem");
  EXPECT_EQ(m->journal().calls("IWbemClassObject::Get").back().detail, "SYS_VENDOR");
}

TEST_F(SystemInfoTest, EachFailingComStep) {
  // E_FAIL is 0x80004005; as a signed 32-bit number it is -0x7fffbffb, which gives the odd
  // "0x-7fffbffb" in the messages.
  const HRESULT kFail = E_FAIL;
  struct Case {
    const char* function;
    std::string message;
  } cases[] = {
      {"CoInitializeEx", "Failed to initialize COM library. Error code = 0x-7fffbffb"},
      {"CoInitializeSecurity", "Failed to initialize security. Error code = 0x-7fffbffb"},
      {"CoCreateInstance", "Failed to create IWbemLocator object. Error code = 0x-7fffbffb"},
      {"IWbemLocator::ConnectServer", "Could not connect. Error code = 0x-7fffbffb"},
      {"CoSetProxyBlanket", "Could not set proxy blanket. Error code = 0x-7fffbffb"},
      {"IWbemServices::ExecQuery", "Query for operating system name failed.. Error code = 0x-7fffbffb"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Fails only the next call of that function, so the steps before it succeed and their cleanup
    // is put to the test.
    m->faults().fail_nth(c.function, 1, static_cast<uint32_t>(kFail));
    std::string value = "before";
    EXPECT_EQ(get_sysinfo(&value, "sys_vendor"), -1) << c.function;
    EXPECT_EQ(value, "before") << c.function;
    EXPECT_TRUE(log.has(spdlog::level::err, c.message)) << c.function;
    EXPECT_EQ(sim::com_initialised_count(), 0) << c.function;
    EXPECT_EQ(sim::com_live_objects(), objects_before) << c.function;
  }
  // A result set without objects leaves the value alone.
  m->faults().fail_nth("IEnumWbemClassObject::Next", 1, static_cast<uint32_t>(kFail));
  std::string value = "before";
  // The loop in wmi_query ends when no object is handed over, and its result is still 0 then.
  EXPECT_EQ(get_sysinfo(&value, "sys_vendor"), 0);
  EXPECT_EQ(value, "before");
}

// This thread keeps COM running with security set while a second thread asks, so the second
// thread's own CoInitializeSecurity comes too late.
TEST_F(SystemInfoTest, SecuritySetElsewhereInTheProcessIsNoFailure) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            S_OK);
  std::string value;
  // A start value that get_sysinfo never returns shows that the thread really assigned its result.
  int rc = 1;
  std::thread other([&] { rc = get_sysinfo(&value, "product_name"); });
  other.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(value, "AX-1");
  EXPECT_EQ(m->journal().calls("CoInitializeSecurity").back().error, ERROR_INVALID_FUNCTION);  // RPC_E_TOO_LATE
  CoUninitialize();
}

TEST_F(SystemInfoTest, AThreadOfASingleThreadedApartmentCannotAsk) {
  LogCapture log;
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  std::string value = "before";
  EXPECT_EQ(get_sysinfo(&value, "sys_vendor"), -1);
  // RPC_E_CHANGED_MODE, 0x80010106, printed as a signed number: a thread in a single-threaded
  // apartment cannot join the multithreaded one.
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to initialize COM library. Error code = 0x-7ffefefa"));
  // One call is enough, because the failed CoInitializeEx inside get_sysinfo added nothing to the
  // thread's count.
  CoUninitialize();
  EXPECT_EQ(get_sysinfo(&value, "sys_vendor"), 0);  // the thread left its apartment
  EXPECT_EQ(value, "Acme Systems");
}

}  // namespace
}  // namespace kavri
