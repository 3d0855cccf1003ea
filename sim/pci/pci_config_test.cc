/*
 * Checks the configuration spaces through whole machines: a test builds one from a description,
 * reads the registers back and compares them with numbers written out by hand. machine_with
 * supplies a fixed set of three controllers, so that a test varies the "pci" key alone. The first
 * test looks at the default machine, the second at a described one, the third at writes and a
 * restart in the same root, and the last at refusals from the parser and from the build.
 */
#include "sim/pci/pci_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/machine/description.h"
#include "sim/machine/machine.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/temp_root_test_util.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json controller(uint32_t segment, uint32_t bus, const std::string& serial) {
  return json{{"serial", serial},
              {"pci", {{"segment", segment}, {"bus", bus}, {"device", 0}, {"function", 0}}},
              {"namespaces", json::array({json{{"blocks", 2048}, {"lba_shift", 9}}})}};
}

// A null `pci` leaves the key out, while an empty array is kept and so reaches the parser. The
// third controller sits in domain 0x10000, which needs a fifth hex digit.
json machine_with(json pci) {
  json d{{"format", 1},
         {"nvme_controllers", json::array({controller(0, 1, "A"), controller(0, 2, "B"), controller(0x10000, 3, "C")})}};
  if (!pci.is_null()) d["pci"] = std::move(pci);
  return d;
}

uint32_t read(PciConfigSpaces& pci, const PciAddress& a, uint32_t offset, int width) {
  // A start value no register read here is expected to hold, so a failed read does not pass for
  // zero.
  uint32_t v = 0xDEADBEEF;
  EXPECT_TRUE(pci.read(a, offset, width, &v)) << pci_device_name(a) << " +" << offset;
  return v;
}

TEST(PciConfigTest, EverySlotPortHasItsSpaceWithThePciExpressCapabilityBehindOthers) {
  ScopedMachine m;
  PciConfigSpaces& pci = m->pci();
  ASSERT_EQ(pci.slot_count(), m->storage().controller_count());
  ASSERT_GT(pci.slot_count(), 0u);
  EXPECT_EQ(pci.sysfs_path(), m.root() + "/sim/pci");
  for (size_t i = 0; i < pci.slot_count(); ++i) {
    SCOPED_TRACE(i);
    const PciAddress a = pci.slot_address(i);
    EXPECT_EQ(a.domain, 0u);
    EXPECT_EQ(a.device, 2 + i);
    char name[32];
    // Spelled out with its own format string rather than pci_device_name, so that a mistake in the
    // latter would show.
    std::snprintf(name, sizeof(name), "0000:00:%02zx.0", 2 + i);
    EXPECT_EQ(pci.config_path(a), m.root() + "/sim/pci/devices/" + name + "/config");
    EXPECT_EQ(fs::file_size(pci.config_path(a)), kPciConfigSize);
    EXPECT_EQ(read(pci, a, 0x00, 4), 0x000C1B36u);
    EXPECT_EQ(read(pci, a, 0x06, 2) & 0x10, 0x10u) << "capability list";
    EXPECT_EQ(read(pci, a, 0x19, 1), m->nvme().desc(i).pci.bus) << "secondary bus";
    // The list: 0x40 (power management) -> 0x48 (MSI) -> 0x60 (PCI Express), the last.
    std::vector<std::pair<uint32_t, uint32_t>> chain;
    // The walk stops at a zero link; the limit of 8 entries ends it should the links ever form a
    // loop.
    for (uint32_t at = read(pci, a, 0x34, 1); at != 0 && chain.size() < 8; at = read(pci, a, at + 1, 1)) {
      chain.emplace_back(at, read(pci, a, at, 1));
    }
    EXPECT_EQ(chain, (std::vector<std::pair<uint32_t, uint32_t>>{{0x40, 0x01}, {0x48, 0x05}, {0x60, 0x10}}));
    EXPECT_EQ(read(pci, a, kPciSlotPcieCap + 2, 2), 0x0142u) << "root port, slot implemented";
    const uint32_t caps = pci.slot_capabilities(i);
    // 0x7A is 0x62 for power controller and hot-plug plus 0x08 and 0x10 for the two indicators;
    // the mask leaves out the slot number.
    EXPECT_EQ(caps & 0x7F, 0x7Au) << "both indicators, power controller, hot-plug";
    EXPECT_EQ(caps >> 19, i + 1) << "physical slot number";
    EXPECT_EQ(pci.slot_control(i), kPciSlotControlPowerOn);
    EXPECT_EQ(pci.attention_indicator(i), PciIndicator::kOff);
    EXPECT_EQ(pci.power_indicator(i), PciIndicator::kOn);
  }
  uint32_t v = 0;
  EXPECT_FALSE(pci.read(kPciDieVariantDevice, 0, 2, &v)) << "the default machine has no die-variant register";
}

TEST(PciConfigTest, IndicatorsByKeySeventeenBitDomainsAndTheDieVariantRegister) {
  // The slot-wide list has attention alone. Slot 0 inherits it, slot 1 overrides it with nothing,
  // and slot 2 ends up with power but not attention, since an entry's list replaces the default
  // instead of adding to it.
  ScopedMachine m(machine_with(json{{"slot_indicators", json::array({"attention"})},
                                    {"slots", json::array({json{{"controller", 1}, {"indicators", json::array()}},
                                                           json{{"controller", 2}, {"indicators", {"power"}}}})},
                                    {"die_variant_register", 0x40}}));
  PciConfigSpaces& pci = m->pci();
  ASSERT_EQ(pci.slot_count(), 3u);
  EXPECT_EQ(pci.slot_capabilities(0) & 0x18, 0x08u);
  EXPECT_EQ(pci.slot_capabilities(1) & 0x18, 0x00u);
  EXPECT_EQ(pci.slot_capabilities(2) & 0x18, 0x10u);
  // An indicator the slot lacks starts at 00b; the other bits are the power-on ones.
  EXPECT_EQ(pci.slot_control(0), kPciSlotControlPowerOn & ~0x0300);
  // 0x11E8 less both indicator fields is 0x1028.
  EXPECT_EQ(pci.slot_control(1), kPciSlotControlPowerOn & ~0x03C0);
  EXPECT_EQ(pci.power_indicator(2), PciIndicator::kOn);
  EXPECT_EQ(pci.attention_indicator(2), PciIndicator::kReserved);

  // The third controller has its port at device 2 + 2 = 4, in a domain beyond 16 bits.
  const PciAddress far = pci.slot_address(2);
  EXPECT_EQ(far.domain, 0x10000u);
  EXPECT_EQ(pci.config_path(far), m.root() + "/sim/pci/devices/10000:00:04.0/config");
  EXPECT_TRUE(fs::exists(pci.config_path(far)));

  EXPECT_EQ(pci.config_path(kPciDieVariantDevice), m.root() + "/sim/pci/devices/0000:ff:1e.3/config");
  EXPECT_EQ(read(pci, kPciDieVariantDevice, 0, 2), 0x8086u);
  EXPECT_EQ(read(pci, kPciDieVariantDevice, 0x06, 2) & 0x10, 0u) << "no capability list";
  EXPECT_EQ(read(pci, kPciDieVariantDevice, kPciDieVariantOffset, 1), 0x40u);
}

TEST(PciConfigTest, WritesShowOnTheSlotAndARestartBuildsTheSpacesAfresh) {
  test_util::TempRoot root;
  ASSERT_FALSE(root.path().empty());
  const json first = machine_with(json{{"die_variant_register", 0xC0}});
  Machine::Options options;
  options.virtual_time = true;
  options.description = &first;
  std::string error;
  auto m = Machine::create(root.path(), options, &error);
  ASSERT_TRUE(m) << error;
  // What the LED manager writes: attention blink (byte +0x18 bits 7:6), power off (+0x19 bits 1:0).
  ASSERT_TRUE(m->pci().write(m->pci().slot_address(1), kPciSlotControl, 1, 0xA8));
  // Two one-byte writes change one field each: 0xE8 to 0xA8 sets bits 7:6 to 2, 0x11 to 0x13 sets
  // bits 9:8 to 3. Neither may disturb the other byte, hence 0x13A8 below.
  ASSERT_TRUE(m->pci().write(m->pci().slot_address(1), kPciSlotControl + 1, 1, 0x13));
  EXPECT_EQ(m->pci().attention_indicator(1), PciIndicator::kBlink);
  EXPECT_EQ(m->pci().power_indicator(1), PciIndicator::kOff);
  EXPECT_EQ(m->pci().slot_control(1), 0x13A8);
  EXPECT_EQ(m->pci().slot_control(0), kPciSlotControlPowerOn) << "the other slots keep theirs";
  uint32_t v = 0;
  EXPECT_FALSE(m->pci().write(m->pci().slot_address(1), kPciConfigSize - 1, 2, 0)) << "past the end";
  EXPECT_FALSE(m->pci().read(m->pci().slot_address(1), 0, 3, &v)) << "width 3";
  EXPECT_FALSE(m->pci().read(PciAddress{0, 9, 9, 1}, 0, 1, &v)) << "no such device";
  // The first machine is gone before the second starts in the same root, so what is seen next
  // comes from the second's own start.
  m.reset();

  const json second = machine_with(json{{"slot_indicators", json::array()}});
  options.description = &second;
  m = Machine::create(root.path(), options, &error);
  ASSERT_TRUE(m) << error;
  // 0x1028 rather than the 0x13A8 written above shows that the file was rebuilt, not reused.
  EXPECT_EQ(m->pci().slot_control(1), kPciSlotControlPowerOn & ~0x03C0) << "the new description's power-on state";
  EXPECT_FALSE(fs::exists(m->pci().config_path(kPciDieVariantDevice))) << "a device the new description lacks is gone";
}

TEST(PciConfigTest, TheDescriptionRefusesWhatItDoesNotKnow) {
  // A case is one "pci" value with the exact message expected, so rewording an error means
  // changing it here too.
  struct Case {
    const char* name;
    json pci;
    const char* error;
  };
  const Case cases[] = {
      {"unknown key", json{{"slot_led", true}}, "pci: unknown key \"slot_led\""},
      {"not an object", json::array(), "\"pci\" must be an object"},
      {"indicator name", json{{"slot_indicators", {"fault"}}}, "pci: \"slot_indicators\": a list of \"attention\" and \"power\""},
      {"slot without controller", json{{"slots", json::array({json{{"indicators", json::array()}}})}},
       "pci.slots[0]: \"controller\" is missing"},
      {"slot key", json{{"slots", json::array({json{{"controller", 0}, {"colour", "red"}}})}},
       "pci.slots[0]: unknown key \"colour\""},
      {"slot twice", json{{"slots", json::array({json{{"controller", 0}}, json{{"controller", 0}}})}},
       "pci.slots[1]: controller 0 is given twice"},
      {"register beyond a byte", json{{"die_variant_register", 256}}, "pci: \"die_variant_register\" must be a byte (0-255)"},
      {"negative register", json{{"die_variant_register", -1}}, "pci: \"die_variant_register\" must be a byte (0-255)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Description d;
    std::string error;
    // Goes through the parser of the whole description, which also pins that the "pci" message
    // comes out with nothing added.
    EXPECT_FALSE(parse_description(machine_with(c.pci), &d, &error));
    EXPECT_EQ(error, c.error);
  }
  // A slot of a controller the machine does not have is refused when the machine is built.
  test_util::TempRoot root;
  // Index 3 is one past the last of the three controllers. The entry is well formed, so the
  // refusal has to come from comparing it with the ports.
  const json d = machine_with(json{{"slots", json::array({json{{"controller", 3}}})}});
  Machine::Options options;
  options.description = &d;
  std::string error;
  EXPECT_FALSE(Machine::create(root.path(), options, &error));
  EXPECT_NE(error.find("pci.slots: no NVMe controller 3"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
