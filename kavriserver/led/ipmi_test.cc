/*
 * Runs the IPMI code against a simulated machine whose controller records the requests it gets and
 * can be told how to reply. Most tests call the public functions and compare the recorded
 * requests, the copied data or the resulting drive state; the last one talks to the simulated WMI
 * objects directly. The fixture checks after each test that no COM object and no COM
 * initialisation is left over, so a missed release on any tested path fails the test.
 */
#include "kavriserver/led/ipmi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavriserver/platform/log_capture_test_util.h"
#include "port/win32.h"
#include "sim/bmc/bmc.h"
#include "sim/machine/scoped_machine.h"
#include "sim/win32/com_state.h"

namespace kavri {
namespace {

using test_util::LogCapture;
using Bytes = std::vector<uint8_t>;

// The cached server type is process-wide and would carry over from one test to the next, so it is
// dropped both before and after each of them.
class IpmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipmi_forget_server_type();
    bmc().set_presence(sim::Bmc::Presence::kPresent);
  }
  void TearDown() override {
    // Every request leaves nothing open behind it.
    EXPECT_EQ(sim::com_live_objects(), 0);
    EXPECT_EQ(sim::com_initialised_count(), 0);
    ipmi_forget_server_type();
  }
  sim::Bmc& bmc() { return sim::machine_bmc(m->root()); }
  // Reduces the recorded requests to pairs of network function and command, in the order sent, for
  // tests that care about the sequence and not the data.
  std::vector<std::pair<uint8_t, uint8_t>> sent() {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const auto& r : bmc().requests()) out.emplace_back(r.netfn, r.command);
    return out;
  }

  sim::ScopedMachine m;
};

TEST_F(IpmiTest, RawCommandLinesBecomeRequests) {
  struct Case {
    const char* text;
    int result;
    std::vector<Bytes> requests;  // netfn, command, data...
  };
  const Case cases[] = {
      {"ipmitool raw 0x30 0x12 0x00 0x34 && ipmitool raw 0x06 0x01", 0, {{0x30, 0x12, 0x00, 0x34}, {0x06, 0x01}}},
      {"ipmitool raw 0x30 0x12 0x34", 0, {{0x30, 0x12, 0x34}}},
      {"0x30 0x12 0x34", 0, {{0x30, 0x12, 0x34}}},
      {"0x30 0x12 & 0x06 0x01 &&& 0x06 0x02", 0, {{0x30, 0x12}, {0x06, 0x01}, {0x06, 0x02}}},
      // Only the lower-case words are skipped: IPMITOOL has no digits.
      {"IPMITOOL raw 0x06 0x01", -22, {}},
      // 0X is no hexadecimal prefix: decimal, and the conversion stops at X.
      {"raw 0X30 0x01 12abc", 0, {{0x00, 0x01, 12}}},
      {"raw 6 1 300 0x1ff", 0, {{0x06, 0x01, 0x2C, 0xFF}}},
      // A piece that forms no request is skipped; the others are still sent.
      {"ipmitool raw && 0x06 0x01", -22, {{0x06, 0x01}}},
      {"ipmitool raw 0x06 && 0x06 0x02", -22, {{0x06, 0x02}}},
      {"0x06 -1 && 0x06 0x03", -22, {{0x06, 0x03}}},
      {"   &&  0x06 0x01  ", 0, {{0x06, 0x01}}},
      {"   ", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The controller's record spans the whole test, so it is emptied to leave only the requests of
    // this line.
    bmc().clear_requests();
    EXPECT_EQ(run_ipmitool_raw(c.text), c.result);
    std::vector<Bytes> got;
    // Puts each request back into the flat form of the table, so one comparison covers the count,
    // the order and every byte.
    for (const auto& r : bmc().requests()) {
      Bytes b{r.netfn, r.command};
      b.insert(b.end(), r.data.begin(), r.data.end());
      got.push_back(b);
      EXPECT_EQ(r.responder, 0x20);
      EXPECT_EQ(r.lun, 0);
    }
    EXPECT_EQ(got, c.requests);
  }
}

// Makes the first call of one step fail per round. The list goes on past the open to GetMethod,
// Put and ExecMethod, where ipmi_send_raw has to close a connection that was fully opened.
TEST_F(IpmiTest, EveryFailedOpenStepLeavesNothingOpen) {
  const char* steps[] = {"CoInitializeEx",
                         "CoCreateInstance",
                         "IWbemLocator::ConnectServer",
                         "CoSetProxyBlanket",
                         "IWbemServices::GetObject",
                         "IWbemServices::CreateInstanceEnum",
                         "IEnumWbemClassObject::Next",
                         "IWbemClassObject::Get",
                         "IWbemClassObject::GetMethod",
                         "IWbemClassObject::Put",
                         "IWbemServices::ExecMethod"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    m->faults().fail_nth(step, 1, static_cast<uint32_t>(WBEM_E_FAILED));
    uint8_t response[8];
    EXPECT_EQ(ipmi_send_raw(0x20, 0, 0x06, 0x01, 0, nullptr, sizeof(response), response), -1);
    EXPECT_EQ(sim::com_live_objects(), 0);
    EXPECT_EQ(sim::com_initialised_count(), 0);
    // Removes the fault, so the next round fails at its own step and not at an earlier one again.
    m->faults().clear();
  }
  // Without a controller: no class, or the class without an instance.
  for (const auto presence : {sim::Bmc::Presence::kAbsent, sim::Bmc::Presence::kClassOnly}) {
    // With the class alone, the open gets as far as asking for the first instance and finds none.
    bmc().set_presence(presence);
    EXPECT_EQ(run_ipmitool_raw("0x06 0x01"), -1);
    EXPECT_EQ(sim::com_live_objects(), 0);
    EXPECT_EQ(sim::com_initialised_count(), 0);
  }
  // Covers all the rounds above: none of the failures let a request reach the controller.
  EXPECT_TRUE(bmc().requests().empty());
}

// The data length is the smallest of three limits: the reported size less one, the capacity, and
// the array's length less one. A reported 7 with room for 4 copies 4 bytes; a reported 200 over a
// two-element array copies 1.
TEST_F(IpmiTest, ResponseCopiesNoMoreThanTheArrayAndTheCapacityHold) {
  struct Case {
    const char* what;
    Bytes array;  // completion code first
    int32_t reported;
    int capacity;
    Bytes data;
  };
  const Case cases[] = {
      {"size 0", {0x00}, 0, 8, {}},
      {"size 1: the completion code alone", {0x00}, 1, 8, {}},
      {"short", {0x00, 0xA1, 0xA2}, 3, 8, {0xA1, 0xA2}},
      {"over capacity", {0x00, 1, 2, 3, 4, 5, 6}, 7, 4, {1, 2, 3, 4}},
      {"size above the array", {0x00, 0xB1}, 200, 64, {0xB1}},
      {"size 1 with an empty array", {}, 1, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Bmc::Reply reply;
    reply.completion = c.array.empty() ? 0 : c.array[0];
    reply.array = c.array;
    reply.reported_size = c.reported;
    bmc().script_reply(reply);
    // Exactly the capacity, so ASan sees a write past it.
    std::vector<uint8_t> response(static_cast<size_t>(c.capacity));
    // Starts at -1, so the cases without data show that the length really was written as 0.
    int len = -1;
    EXPECT_EQ(ipmi_send_raw(0x20, 0, 0x06, 0x01, 0, nullptr, c.capacity, response.data(), &len), 0);
    // Has to stop the test on a mismatch, because the next line uses len to form an iterator into
    // the buffer.
    ASSERT_EQ(len, static_cast<int>(c.data.size()));
    EXPECT_EQ(Bytes(response.begin(), response.begin() + len), c.data);
  }
}

TEST_F(IpmiTest, DriveStateGoesToTheBayOfTheDrive) {
  struct Case {
    uint8_t type;
    bool set;
  };
  // The controller refuses a sub-command that is not its type's: the state is set only
  // when the right one was sent.
  for (const Case c : {Case{0x31, true}, Case{0x10, true}, Case{0x21, true}, Case{0x12, false}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // A machine of its own per case keeps drives and recorded requests apart; the cached type must
    // be dropped as well, or the second case would run with the first one's.
    sim::ScopedMachine local;
    ipmi_forget_server_type();
    sim::Bmc& b = sim::machine_bmc(local->root());
    b.set_presence(sim::Bmc::Presence::kPresent);
    b.set_server_type(c.type);
    // The address matches the call below, bus 0x3B, device 2, function 1; the last two numbers are
    // the bay and slot that drive_state is asked about.
    b.add_drive({0, 0x3B, 2, 1}, 1, 4);
    LogCapture log;
    ipmi_set_drive_state(0x3B, 2, 1, 0x0A);
    EXPECT_EQ(b.drive_state(1, 4), c.set ? std::optional<uint16_t>(0x0A) : std::nullopt);
    if (!c.set) {
      EXPECT_TRUE(log.has(spdlog::level::debug, "Unable to determine Dell Server type"));
      // The one request is the type query: an unknown type stops the sequence before the lookup.
      EXPECT_EQ(b.requests().size(), 1u);
    }
    EXPECT_EQ(sim::com_live_objects(), 0);
  }
}

TEST_F(IpmiTest, ServerTypeIsReadOnceAndRefusalsSetNothing) {
  bmc().set_server_type(0x41);
  bmc().add_drive({0, 5, 0, 0}, 2, 7);
  ipmi_set_drive_state(5, 0, 0, 0x22);
  // A code above 0xFF shows that the high byte is sent too; 0x02 alone would be read back
  // otherwise.
  ipmi_set_drive_state(5, 0, 0, 0x102);
  EXPECT_EQ(bmc().drive_state(2, 7), 0x102);
  EXPECT_EQ(ipmi_server_type(), 0x41);
  // One type query, then a find and a set for each of the two calls.
  const std::vector<std::pair<uint8_t, uint8_t>> expected{{0x06, 0x59}, {0x30, 0xD5}, {0x30, 0xD5}, {0x30, 0xD5},
                                                          {0x30, 0xD5}};
  EXPECT_EQ(sent(), expected);

  // A drive the controller does not know: bay FF, nothing set.
  LogCapture log;
  bmc().clear_requests();
  ipmi_set_drive_state(9, 0, 0, 0x22);
  // The type is already known here, so the single request is the find.
  EXPECT_EQ(bmc().requests().size(), 1u);
  EXPECT_EQ(log.count_from(spdlog::level::err), 1u);

  // A refused find (completion code C1, no data) sets nothing and reads no byte.
  bmc().set_completion_code(0x30, 0xD5, 0xC1);
  bmc().clear_requests();
  ipmi_set_drive_state(5, 0, 0, 0x06);
  EXPECT_EQ(bmc().requests().size(), 1u);
  // Still the state from the start of the test, so the refused lookup led to no set.
  EXPECT_EQ(bmc().drive_state(2, 7), 0x102);

  // A reply too short to hold bay and slot, by its returned count.
  bmc().set_completion_code(0x30, 0xD5, 0);
  bmc().script_reply({0, {0, 1, 2, 3, 4, 5, 6}, 7});
  // The scripted array holds the completion code and six data bytes, so the length is 6 and bytes
  // 7 and 8 of the response were not delivered.
  bmc().clear_requests();
  ipmi_set_drive_state(5, 0, 0, 0x06);
  EXPECT_EQ(bmc().requests().size(), 1u);
  EXPECT_EQ(bmc().drive_state(2, 7), 0x102);
}

TEST_F(IpmiTest, ShortSystemInfoReplyKeepsTheTypeUnknown) {
  // Three elements leave two data bytes, far short of index 10, where the type is read.
  bmc().script_reply({0, {0, 0x11, 0x02}, 3});
  LogCapture log;
  ipmi_set_drive_state(5, 0, 0, 0x22);
  EXPECT_TRUE(log.has(spdlog::level::debug, "Unable to issue IPMI command GetSystemInfo"));
  EXPECT_EQ(ipmi_server_type(), 0);
}

// Shows why the request code picks its variant types with care: an integer is refused for the byte
// parameter but accepted for the data size, and an unknown name gives an error of its own.
TEST_F(IpmiTest, InParametersTakeOnlyTheirTypes) {
  IWbemLocator* locator = nullptr;
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED) >= 0, true);
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<LPVOID*>(&locator)),
            S_OK);
  IWbemServices* services = nullptr;
  BSTR ns = SysAllocString(u"ROOT\\WMI");
  ASSERT_EQ(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), S_OK);
  SysFreeString(ns);
  IWbemClassObject* cls = nullptr;
  BSTR name = SysAllocString(u"Microsoft_IPMI");
  ASSERT_EQ(services->GetObject(name, 0, nullptr, &cls, nullptr), S_OK);
  SysFreeString(name);
  IWbemClassObject* in = nullptr;
  ASSERT_EQ(cls->GetMethod(u"RequestResponse", 0, &in, nullptr), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 6;
  EXPECT_EQ(in->Put(u"NetworkFunction", 0, &v, 0), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(in->Put(u"RequestDataSize", 0, &v, 0), S_OK);
  EXPECT_EQ(in->Put(u"NoSuchParameter", 0, &v, 0), WBEM_E_NOT_FOUND);
  // These objects are held without a guard, so each is released by hand before COM ends; TearDown
  // counts what is left.
  in->Release();
  cls->Release();
  services->Release();
  locator->Release();
  CoUninitialize();
}

}  // namespace
}  // namespace kavri
