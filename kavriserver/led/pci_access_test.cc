/*
 * Runs configuration space reads, masked writes and the PCIe capability search against simulated
 * machines. A test describes a machine in JSON, installs it with ScopedMachine, calls the
 * operation under test, and then compares the simulator's registers or configuration file and the
 * captured log with what it expects. Most tests finish with expect_released, which checks that the
 * operation gave back the lock and left nothing in the shared access object. That object and
 * pci_lock belong to the whole process, so leftovers from one operation would reach the next.
 */
#include "kavriserver/led/pci_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavriserver/platform/log_capture_test_util.h"
#include "sim/machine/scoped_machine.h"
#include "sim/pci/pci_config.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_util::LogCapture;

// A PciBdf holds the function in bits 0 to 7, the device from bit 8, the bus from bit 16 and the
// domain from bit 24.
constexpr PciBdf kAbsent = (PciBdf{0} << 24) | (0x09 << 16) | (0x09 << 8) | 1;  // 00000:09:09.1
constexpr PciBdf kDieVariant = 0xFF1E03;                                         // 00000:ff:1e.3

json controller(uint32_t segment, uint32_t bus, const std::string& serial) {
  return json{{"serial", serial},
              {"pci", {{"segment", segment}, {"bus", bus}, {"device", 0}, {"function", 0}}},
              {"namespaces", json::array({json{{"blocks", 2048}, {"lba_shift", 9}}})}};
}

// Two slots in domain 0 and one in domain 0x10000; the die-variant register when given.
json machine(json die_variant = nullptr) {
  // The tests address these controllers by position: slots 0 and 1 are buses 1 and 2 of domain 0,
  // slot 2 is bus 3 of domain 0x10000.
  json d{{"format", 1},
         {"nvme_controllers", json::array({controller(0, 1, "A"), controller(0, 2, "B"), controller(0x10000, 3, "C")})}};
  if (!die_variant.is_null()) d["pci"] = json{{"die_variant_register", die_variant}};
  return d;
}

// The domain is widened to PciBdf before the shift because the result can need more than 32 bits:
// domain 0x10000, bus 3 gives 0x10000030000.
PciBdf location(const sim::PciAddress& a) {
  return (PciBdf{a.domain} << 24) | (a.bus << 16) | (a.device << 8) | a.function;
}

PciBdf slot(sim::ScopedMachine& m, size_t i) { return location(m->pci().slot_address(i)); }

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What each operation must leave behind: the lock free, no scanned device, no device
// handle holding a configuration file open.
void expect_released() {
  // An ASSERT in a helper ends only the helper, so after this failure the calling test carries on,
  // and the unlock below is not reached.
  ASSERT_TRUE(pci_lock.try_lock()) << "pci_lock left held";
  pci_access* access = nullptr;
  // The instance call can throw, for instance when the device folder has been removed. The
  // exception is swallowed so that the unlock at the end still runs; without an object there is
  // nothing to inspect.
  try {
    access = pci_access_instance();
  } catch (...) {
  }
  if (access != nullptr) {
    EXPECT_EQ(access->devices, nullptr) << "scanned devices left in the list";
    EXPECT_EQ(access->cached_dev, nullptr) << "a device handle left open";
  }
  pci_lock.unlock();
}

// The rule is after = (before & ~mask) | value. For the attention indicator, 0xFF & ~0xC0 is 0x3F,
// and with 0x40 that makes 0x7F. For the word, 0x11E8 & ~0x03C0 is 0x1028, and with 0x0140 that
// makes 0x1168. The value is not cut to the mask, so 0xF0 under mask 0x0F arrives whole.
TEST(PciConfigWriteTest, MergesTheValueWithTheCurrentContentsOutsideTheMask) {
  struct Case {
    const char* name;
    uint32_t offset;
    int width;
    uint32_t before;  // written first, with `width` bytes
    uint32_t mask;
    uint32_t value;
    uint32_t after;
  };
  const uint32_t control = sim::kPciSlotControl;
  const Case cases[] = {
      {"attention indicator", control, 1, 0xFF, 0xC0, 0x40, 0x7F},
      {"all-ones mask writes the value unread", control, 1, 0xFF, 0xFFFFFFFF, 0x40, 0x40},
      {"value bits outside the mask are written", control, 1, 0x00, 0x0F, 0xF0, 0xF0},
      {"word", control, 2, 0x11E8, 0x03C0, 0x0140, 0x1168},
      {"long", control, 4, 0x004011E8, 0x000000C0, 0x40, 0x00401168},
      {"long, all-ones mask", control, 4, 0x004011E8, 0xFFFFFFFF, 0x12345678, 0x12345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScopedMachine m(machine());
    const sim::PciAddress a = m->pci().slot_address(0);
    // The starting contents go in through the simulator, so a wrong result can only come from the
    // one pci_config_write below.
    ASSERT_TRUE(m->pci().write(a, c.offset, c.width, c.before));
    LogCapture log;
    pci_config_write(slot(m, 0), c.offset, c.mask, c.value, c.width);
    uint32_t v = 0;
    ASSERT_TRUE(m->pci().read(a, c.offset, c.width, &v));
    EXPECT_EQ(v, c.after);
    EXPECT_EQ(log.count_from(spdlog::level::warn), 0u);
    expect_released();
  }
}

TEST(PciConfigWriteTest, WidthThreeTouchesNothing) {
  // A partial mask has to read before it writes and an all-ones mask does not, so the width must
  // be refused on both routes.
  for (const uint32_t mask : {0xC0u, 0xFFFFFFFFu}) {
    sim::ScopedMachine m(machine());
    const std::string path = m->pci().config_path(m->pci().slot_address(0));
    const std::string before = file_bytes(path);
    LogCapture log;
    pci_config_write(slot(m, 0), sim::kPciSlotControl, mask, 0x40, 3);
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_TRUE(log.has(spdlog::level::err, "Not a supported width: 3"));
    expect_released();
  }
}

// The three widths read the same little-endian register: 0x000C1B36 as a long, its low word
// 0x1B36, its low byte 0x36. Failures come back as 0, so only the log tells them from a register
// that holds 0.
TEST(PciConfigReadTest, ReadsEachWidthZeroExtendedAndZeroOnFailure) {
  sim::ScopedMachine m(machine(0x40));
  EXPECT_EQ(pci_config_read(slot(m, 0), 0, 1), 0x36u);
  EXPECT_EQ(pci_config_read(slot(m, 0), 0, 2), 0x1B36u);
  EXPECT_EQ(pci_config_read(slot(m, 0), 0, 4), 0x000C1B36u);
  EXPECT_EQ(pci_config_read(slot(m, 2), sim::kPciSlotControl, 2), sim::kPciSlotControlPowerOn)
      << "a slot in domain 0x10000";
  EXPECT_EQ(pci_config_read(kDieVariant, sim::kPciDieVariantOffset, 1), 0x40u);
  LogCapture log;
  EXPECT_EQ(pci_config_read(slot(m, 0), 0, 3), 0u);
  EXPECT_TRUE(log.has(spdlog::level::err, "Not a supported width: 3"));
  EXPECT_EQ(pci_config_read(kAbsent, 0, 2), 0u) << "an absent device reads as a failure, not as all ones";
  EXPECT_TRUE(log.has(spdlog::level::err, "No PCI device at 00000:09:09.1"));
  expect_released();
}

TEST(PciFindPcieCapTest, FindsTheCapabilityBehindOthersAndNothingElsewhere) {
  sim::ScopedMachine m(machine(0xC0));
  struct Case {
    const char* name;
    PciBdf at;
    int rc;
  };
  const Case cases[] = {
      {"slot port", slot(m, 0), 0},
      {"slot port in domain 0x10000", slot(m, 2), 0},
      {"no capability list", kDieVariant, -1},
      {"absent device", kAbsent, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pci_cap cap{};
    // A filler address, so that the comparison on success shows the call stored the address
    // itself.
    cap.addr = 0xDEAD;
    EXPECT_EQ(pci_find_pcie_cap(c.at, &cap), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(cap.id, 0x10);
      EXPECT_EQ(cap.type, PCI_CAP_NORMAL);
      EXPECT_EQ(cap.addr, sim::kPciSlotPcieCap) << "behind power management and MSI";
      // The caller gets a copy with no link into libpci's own capability list, which lasts only as
      // long as its device.
      EXPECT_EQ(cap.next, nullptr);
    }
    expect_released();
  }
}

TEST(PciAccessTest, AbsentDevicesAreNeitherReadNorWritten) {
  sim::ScopedMachine m(machine());
  LogCapture log;
  // The first write needs a read to merge and the second does not; each must stop at the missing
  // device and log one line.
  pci_config_write(kAbsent, 0x40, 0xC0, 0x40, 1);
  pci_config_write(kAbsent, 0x40, 0xFFFFFFFF, 0x40, 1);
  EXPECT_FALSE(fs::exists(m.root() + "/sim/pci/devices/0000:09:09.1"));
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.has(spdlog::level::err, "No PCI device at 00000:09:09.1"));
  expect_released();
}

// One line comes from the error handler before it throws and the other from the operation that
// catches the exception, hence two equal lines for each failed call.
TEST(PciAccessTest, LibpciErrorsAreCaughtLoggedTwiceAndTheLockIsFree) {
  sim::ScopedMachine m(machine());
  const std::string path = m->pci().config_path(m->pci().slot_address(0));
  const std::string before = file_bytes(path);
  {
    SCOPED_TRACE("unaligned");
    LogCapture log;
    // The control register lies at 0x78, so this asks for two bytes at the odd position 0x79.
    EXPECT_EQ(pci_config_read(slot(m, 0), sim::kPciSlotControl + 1, 2), 0u);
    const std::string text = "Unaligned read: pos=79, len=2";
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text, text);
    EXPECT_EQ(log.lines()[1].text, text);
    expect_released();
    // The all-ones mask skips the merge, so here it is the write itself that libpci refuses: 0x7a
    // is not a multiple of 4.
    pci_config_write(slot(m, 0), sim::kPciSlotControl + 2, 0xFFFFFFFF, 0, 4);
    EXPECT_TRUE(log.has(spdlog::level::err, "Unaligned write: pos=7a,len=4"));
    pci_config_write(slot(m, 0), sim::kPciSlotControl + 1, 0xFF, 0, 2);
    EXPECT_TRUE(log.has(spdlog::level::err, "Unaligned read: pos=79, len=2")) << "the merge's read";
    EXPECT_EQ(file_bytes(path), before);
    expect_released();
  }
  {
    SCOPED_TRACE("no devices folder");
    fs::remove_all(m.root() + "/sim/pci/devices");
    LogCapture log;
    pci_cap cap{};
    EXPECT_EQ(pci_find_pcie_cap(slot(m, 0), &cap), -1);
    EXPECT_EQ(pci_config_read(slot(m, 0), 0, 2), 0u);
    const std::string text = "Cannot open " + m.root() + "/sim/pci/devices";
    // Two failed operations with two lines each.
    ASSERT_EQ(log.lines().size(), 4u);
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.level, spdlog::level::err);
      EXPECT_EQ(line.text, text);
    }
    expect_released();
  }
}

// The formatted text is 2000 characters and an exclamation mark; both the exception and the single
// log line keep the first 1023, so the mark is lost.
TEST(PciAccessTest, TheErrorHandlerCutsItsTextTo1023Characters) {
  LogCapture log;
  const std::string long_text(2000, 'x');
  // A writable array, because libpci's error callback takes its format as a plain char pointer.
  char format[] = "%s!";
  try {
    pci_error_handler(format, long_text.c_str());
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), long_text.substr(0, 1023));
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, long_text.substr(0, 1023));
}

TEST(PciAccessTest, TheDeviceListStaysEmptyOverManyOperations) {
  sim::ScopedMachine m(machine(0x40));
  for (int i = 0; i < 300; ++i) {
    pci_cap cap{};
    ASSERT_EQ(pci_find_pcie_cap(slot(m, i % 3), &cap), 0);
    ASSERT_EQ(pci_config_read(slot(m, i % 3), 0, 2), 0x1B36u);
    // The value steps through 0x00, 0x40, 0x80 and 0xC0, which all stay inside the mask 0xC0.
    pci_config_write(slot(m, i % 3), sim::kPciSlotControl, 0xC0, (i % 4) << 6, 1);
  }
  expect_released();
}

// Values must come from the machine installed at the moment of the call, not from one an earlier
// pass used. The last two entries both read 0, one with no register described and one with a
// register that holds 0.
TEST(PciAccessTest, EachMachineIsSeenInTurn) {
  const std::pair<json, uint32_t> machines[] = {{0x40, 0x40}, {0xC0, 0xC0}, {nullptr, 0}, {0x00, 0x00}};
  for (const auto& [die_variant, expected] : machines) {
    SCOPED_TRACE(die_variant.dump());
    sim::ScopedMachine m(machine(die_variant));
    EXPECT_EQ(pci_config_read(kDieVariant, sim::kPciDieVariantOffset, 1), expected);
    // A write reaches this machine's slot and no other machine's.
    pci_config_write(slot(m, 1), sim::kPciSlotControl, 0xC0, 0x80, 1);
    EXPECT_EQ(m->pci().attention_indicator(1), sim::PciIndicator::kBlink);
  }
  // A machine installed over another and taken away again.
  sim::ScopedMachine outer(machine(0x40));
  {
    // While it lives, the inner machine hides the outer one; the read after the block shows that
    // the outer one answers again.
    sim::ScopedMachine inner(machine(0xC0));
    EXPECT_EQ(pci_config_read(kDieVariant, sim::kPciDieVariantOffset, 1), 0xC0u);
  }
  EXPECT_EQ(pci_config_read(kDieVariant, sim::kPciDieVariantOffset, 1), 0x40u);
  expect_released();
}

// Eight threads share three slots, so several of them merge into the same register at once. The
// writes set the low two bits of the byte at 0x79 to 1, which the simulator must still report as
// power indicator on.
TEST(PciAccessTest, ParallelOperationsOnSeveralSlots) {
  sim::ScopedMachine m(machine());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const PciBdf at = slot(m, t % 3);
      for (int i = 0; i < 50; ++i) {
        pci_cap cap{};
        EXPECT_EQ(pci_find_pcie_cap(at, &cap), 0);
        EXPECT_EQ(pci_config_read(at, 0, 2), 0x1B36u);
        pci_config_write(at, sim::kPciSlotControl + 1, 0x03, 0x01, 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(m->pci().power_indicator(i), sim::PciIndicator::kOn);
  expect_released();
}

// An object released at exit, made before the access object exists (as the LED manager's
// singleton is), still writes through libpci in its destructor.
TEST(PciAccessExitTest, AnObjectReleasedAtExitStillWritesTheSlot) {
  // In this style the child process starts the test program afresh and runs only this test, so no
  // earlier test has made the access object there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::ScopedMachine m(machine());
  const PciBdf at = slot(m, 0);
  // The static object is built before the first read creates the access object. Exit work runs in
  // reverse order, so its destructor comes after any cleanup that was registered later. Exit codes
  // 3 and 4 tell a failed write at exit from a failed first read.
  EXPECT_EXIT(
      {
        struct LastUser {
          PciBdf at;
          ~LastUser() {
            pci_config_write(at, sim::kPciSlotControl, 0xC0, 0x40, 1);
            // 0x68 is the new 0x40 under mask 0xC0 plus 0x28 kept from the other bits. _Exit is
            // used because calling std::exit again during exit is undefined.
            if (pci_config_read(at, sim::kPciSlotControl, 1) != 0x68) std::_Exit(3);
          }
        };
        static LastUser user{at};
        if (pci_config_read(at, 0, 2) != 0x1B36) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavri
