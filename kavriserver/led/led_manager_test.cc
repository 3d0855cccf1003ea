/*
 * Runs KavriLedManager against a simulated machine and checks what reaches the hardware model: the
 * power and attention indicators of PCI slots, and the drive states held by a simulated BMC. A
 * test usually builds a LedConfig from the machine's slots, hands it to set_config, reports a
 * drive through set_pd_state_led, locate_pd or release_pd_led, then compares the indicators with
 * the expected pair. Configuration has to come first, since it registers the slots that later
 * calls look up by packed location. The manager's own maps and the captured log are checked too,
 * for effects the indicators cannot show. The last two tests run the lighter's thread for real;
 * the special-pattern test plays its phases by hand.
 */
#include "kavriserver/led/led_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavriserver/led/ipmi.h"
#include "kavriserver/led/pci_access.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/process_globals.h"
#include "sim/bmc/bmc.h"
#include "sim/machine/scoped_machine.h"
#include "sim/pci/pci_config.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using sim::PciIndicator;
using test_util::LogCapture;

// The serial is made from the bus number alone, so controllers in one machine need different buses
// to have different serials, even across domains.
json controller(uint32_t segment, uint32_t bus) {
  return json{{"serial", "S" + std::to_string(bus)},
              {"pci", {{"segment", segment}, {"bus", bus}, {"device", 0}, {"function", 0}}},
              {"namespaces", json::array({json{{"blocks", 2048}, {"lba_shift", 9}}})}};
}

// `n` slots in domain 0, then one in domain 0x10000; slot 1 has only a power indicator.
json machine(size_t n = 2) {
  // With the default n of 2 the controllers sit on buses 1 and 2 of domain 0 and on bus 3 of
  // domain 0x10000. Tests therefore use index 0 for an ordinary slot, 1 for the slot lacking an
  // attention indicator and 2 for the high domain.
  json controllers = json::array();
  for (size_t i = 0; i < n; ++i) controllers.push_back(controller(0, static_cast<uint32_t>(1 + i)));
  controllers.push_back(controller(0x10000, static_cast<uint32_t>(1 + n)));
  return json{{"format", 1},
              {"nvme_controllers", controllers},
              {"pci", {{"slots", json::array({json{{"controller", 1}, {"indicators", json::array({"power"})}}})}}}};
}

// Packs a location the way PciBdf does. The domain is widened to 64 bits before the shift, because
// a domain such as 0x10000 would be shifted out of 32 bits: domain 0x10000, bus 3, device 0,
// function 0 gives 0x10000030000.
uint64_t key_of(const sim::PciAddress& a) {
  return (uint64_t{a.domain} << 24) | (a.bus << 16) | (a.device << 8) | a.function;
}

// A configuration of every slot of the machine, built-in tables.
kvapi::LedConfig slots_config(sim::ScopedMachine& m) {
  kvapi::LedConfig c;
  // Domains and locations are two parallel lists matched by index, so both get an entry in each
  // round. The key is split at bit 24: 0x10000030000 becomes domain 0x10000 and location 0x030000.
  for (size_t i = 0; i < m->pci().slot_count(); ++i) {
    const uint64_t key = key_of(m->pci().slot_address(i));
    c.add_led_domain(static_cast<uint32_t>(key >> 24));
    c.add_led_bdf(static_cast<uint32_t>(key & 0xFFFFFF));
  }
  return c;
}

// Both indicators of a slot as one value, so that a single comparison also catches a change in the
// indicator a test was not aiming at.
struct Shown {
  PciIndicator power;
  PciIndicator attention;
  bool operator==(const Shown&) const = default;
};
// Lets a failed gtest comparison print the indicator values in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "power " << int(s.power) << " attention " << int(s.attention);
}
Shown shown(sim::ScopedMachine& m, size_t slot) {
  return {m->pci().power_indicator(slot), m->pci().attention_indicator(slot)};
}
constexpr PciIndicator kOn = PciIndicator::kOn;
constexpr PciIndicator kOff = PciIndicator::kOff;
constexpr PciIndicator kBlink = PciIndicator::kBlink;

// gtest builds a new fixture for each test, so the machine starts afresh and indicator changes do
// not carry over from one test to the next.
class LedManagerTest : public ::testing::Test {
 protected:
  PdLedInfo drive(size_t slot, int state = kvapi::PDS_ONLINE) {
    PdLedInfo info;
    // The slot and the controller are separate locations: slot_key names the port whose Slot
    // Control register is driven, while ctrl_location names the drive itself. The latter relies on
    // machine() numbering buses from 1, so slot 0 gives 0x010000.
    info.slot_key = static_cast<int64_t>(key_of(m->pci().slot_address(slot)));
    info.ctrl_location = static_cast<uint64_t>(1 + slot) << 16;
    info.dev_path = "\\\\?\\drive" + std::to_string(slot);
    info.state = state;
    return info;
  }
  uint64_t key(size_t slot) { return key_of(m->pci().slot_address(slot)); }

  sim::ScopedMachine m{machine()};
};

// One manager goes through all the states on one slot, so each case also checks that the previous
// pattern is fully replaced. Offline after failed, for example, must turn the attention indicator
// off again.
TEST_F(LedManagerTest, DriveStatesShowTheirPatterns) {
  KavriLedManager led(false);
  led.set_config(slots_config(m));
  struct Case {
    int state;
    int pattern;
    Shown shows;
  };
  const Case cases[] = {
      {kvapi::PDS_UNKNOWN, kvapi::LP_NORMAL, {kOff, kOff}},
      {kvapi::PDS_ONLINE, kvapi::LP_NORMAL, {kOff, kOff}},
      {kvapi::PDS_HOTSPARE, kvapi::LP_HOTSPARE, {kBlink, kOff}},
      {kvapi::PDS_FAILED, kvapi::LP_FAILURE, {kOff, kOn}},
      {kvapi::PDS_OFFLINE, kvapi::LP_NORMAL, {kOff, kOff}},
      {kvapi::PDS_REBUILD, kvapi::LP_REBUILD, {kOn, kOn}},
      {kvapi::PDS_MISSING, kvapi::LP_FAILURE, {kOff, kOn}},
      {kvapi::PDS_UNCONFIGURED_GOOD, kvapi::LP_NORMAL, {kOff, kOff}},
      {kvapi::PDS_UNCONFIGURED_BAD, kvapi::LP_FAILURE, {kOff, kOn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    led.set_pd_state_led(drive(0, c.state));
    EXPECT_EQ(led.slot_patterns().at(key(0)), c.pattern);
    EXPECT_EQ(shown(m, 0), c.shows);
  }
  // Slot 2 lies in domain 0x10000, so this also shows that a location wider than 32 bits reaches
  // the right port.
  led.locate_pd(drive(2));
  EXPECT_EQ(shown(m, 2), (Shown{kOn, kOff}));
  // The other bits of Slot Control are the port's: its interrupt enables stay.
  EXPECT_EQ(m->pci().slot_control(0) & ~0x03C0u, sim::kPciSlotControlPowerOn & ~0x03C0u);

  uint32_t slot = 0;
  EXPECT_EQ(led.get_slot_by_bdf(key(2), &slot), 0);
  EXPECT_EQ(slot, 2u);
  // An unknown location returns -2 and also overwrites the output with all ones, so the 2 left by
  // the lookup before it cannot be mistaken for an answer.
  EXPECT_EQ(led.get_slot_by_bdf(0x0909, &slot), -2);
  EXPECT_EQ(slot, 0xFFFFFFFFu);
}

TEST_F(LedManagerTest, RoutesByVendorAndSlot) {
  sim::Bmc& bmc = sim::machine_bmc(m->root());
  bmc.set_presence(sim::Bmc::Presence::kPresent);
  // Bus 1 here is the same location that drive(0) carries in ctrl_location. That match is what
  // leads the controller route to the drive at 3, 9.
  bmc.add_drive({0, 1, 0, 0}, 3, 9);
  ipmi_forget_server_type();
  struct Case {
    const char* vendor;
    bool via_controller;
  };
  // The vendor must match to the last character: without the final dot the slot's own registers
  // are used, just as for an empty vendor.
  for (const Case c : {Case{"Dell Inc.", true}, Case{"Dell Inc", false}, Case{"", false}}) {
    SCOPED_TRACE(c.vendor);
    KavriLedManager led(false);
    kvapi::LedConfig config = slots_config(m);
    config.set_vendor(c.vendor);
    led.set_config(config);
    // Both outputs are sampled before the change, so each case can prove that the route not taken
    // was left alone as well as that the other one was used.
    const auto bay_before = bmc.drive_state(3, 9);
    const Shown slot_before = shown(m, 0);
    led.set_pd_state_led(drive(0, kvapi::PDS_FAILED));
    EXPECT_EQ(bmc.drive_state(3, 9), c.via_controller ? std::optional<uint16_t>(0x22) : bay_before);
    EXPECT_EQ(shown(m, 0), c.via_controller ? slot_before : (Shown{kOff, kOn}));
    led.release_pd_led(drive(0));
    EXPECT_EQ(shown(m, 0), c.via_controller ? slot_before : (Shown{kOff, kOff}));
    // Release drops the drive's entry from both maps whichever route was taken; an entry left
    // behind would be written again at the next change.
    EXPECT_TRUE(led.slot_patterns().empty());
    EXPECT_TRUE(led.dev_patterns().empty());
    if (c.via_controller) {
      EXPECT_EQ(bmc.drive_state(3, 9), 0x02);
    }
  }
  // A drive without a slot location: recorded by its path only.
  KavriLedManager led(false);
  led.set_config(slots_config(m));
  PdLedInfo no_slot = drive(0, kvapi::PDS_REBUILD);
  // A slot_key of -1 stands for no slot location, which leaves dev_path as the key under which the
  // pattern is kept.
  no_slot.slot_key = -1;
  LogCapture log;
  led.set_pd_state_led(no_slot);
  EXPECT_EQ(led.path_patterns().at(no_slot.dev_path), kvapi::LP_REBUILD);
  EXPECT_TRUE(log.has(spdlog::level::info, "Set slot N/A LED (" + no_slot.dev_path + ") to pattern rebuild"));
  EXPECT_EQ(shown(m, 0), (Shown{kOff, kOff}));
  ipmi_forget_server_type();
}

TEST_F(LedManagerTest, ConfiguredValuesAndPatternsExceptOnBuiltInDomains) {
  KavriLedManager led(false);
  kvapi::LedConfig c = slots_config(m);
  c.set_use_conf_addr(true);
  c.set_use_conf_pattern(true);
  // Power "on" written as blink, and with the power-controller bit (1: slot power off) and
  // attention "on" with interrupt-enable bits: only the indicator bits may reach the port.
  (*c.mutable_pwr_state())[kvapi::LS_OFF] = 3;
  (*c.mutable_pwr_state())[kvapi::LS_ON] = 0x04 | 2;
  (*c.mutable_pwr_state())[kvapi::LS_BLINK] = 1;
  (*c.mutable_attn_state())[kvapi::LS_OFF] = 0xC0;
  (*c.mutable_attn_state())[kvapi::LS_ON] = 0x40 | 0x3F;
  (*c.mutable_attn_state())[kvapi::LS_BLINK] = 0x80;
  // Everything is set to off first and failure then to on and on. The built-in failure pattern is
  // off and on, so the power indicator alone tells which table was used.
  for (int p = kvapi::LP_NORMAL; p <= kvapi::LP_HOTSPARE; ++p) {
    (*c.mutable_pattern())[p].set_pwr(kvapi::LS_OFF);
    (*c.mutable_pattern())[p].set_attn(kvapi::LS_OFF);
  }
  (*c.mutable_pattern())[kvapi::LP_FAILURE].set_pwr(kvapi::LS_ON);
  (*c.mutable_pattern())[kvapi::LP_FAILURE].set_attn(kvapi::LS_ON);
  LogCapture log;
  led.set_config(c);
  // The two are power on, 0x06, and attention on, 0x7F. Attention values 0xC0 and 0x80 raise no
  // warning because they lie wholly inside the attention bits.
  EXPECT_EQ(log.count_from(spdlog::level::warn), 2u);  // the two values with other bits
  // The choice is made per slot when the configuration is applied: domain 0x10000 keeps the
  // built-in tables although both use_conf flags are set.
  EXPECT_TRUE(led.led_regs().at(key(2)).use_default);
  EXPECT_FALSE(led.led_regs().at(key(0)).use_default);

  led.set_pd_state_led(drive(0, kvapi::PDS_FAILED));
  led.set_pd_state_led(drive(2, kvapi::PDS_FAILED));
  // Failure asks for power on, whose 0x06 is cut to 2 and so shows as blinking; attention on,
  // 0x7F, is cut to 0x40 and shows as on.
  EXPECT_EQ(shown(m, 0), (Shown{kBlink, kOn}));  // configured pattern and values
  EXPECT_EQ(shown(m, 2), (Shown{kOff, kOn}));    // domain 0x10000: the built-in tables
  const uint16_t control = m->pci().slot_control(0);
  EXPECT_EQ(control & 0x0400, 0);  // slot power stays on
  EXPECT_EQ(control & 0x3F, sim::kPciSlotControlPowerOn & 0x3F);

  // A later configuration missing values keeps those in force.
  kvapi::LedConfig partial;
  // This configuration lists no slots, yet slot 0 still responds below: slots registered earlier
  // stay registered.
  partial.set_use_conf_addr(true);
  partial.set_use_conf_pattern(true);
  (*partial.mutable_pattern())[kvapi::LP_FAILURE].set_pwr(kvapi::LS_BLINK);
  log.clear();
  led.set_config(partial);
  // Six warnings are for the missing values, three states for each of the two indicators, and four
  // for the patterns other than failure.
  EXPECT_EQ(log.count_from(spdlog::level::warn), 6u + 4u);
  led.set_pd_state_led(drive(0, kvapi::PDS_FAILED));
  EXPECT_EQ(shown(m, 0), (Shown{kOn, kOff}));  // blink is written as 01b now; attention: the pair's default
}

TEST_F(LedManagerTest, SlotsWithoutIndicatorsOrRegistersAreSkipped) {
  KavriLedManager led(false);
  kvapi::LedConfig c = slots_config(m);
  c.add_led_bdf(0x090900);  // no domain and no device
  c.add_led_domain(0);
  c.add_led_bdf(0x0A0000);  // one domain short
  LogCapture log;
  led.set_config(c);
  EXPECT_TRUE(log.has(spdlog::level::warn, "Failed to query led reg of 00000:09:09.0"));
  // Pairing by index gives four entries: the three machine slots and 0x090900, which takes the
  // domain added after it. 0x0A0000 has no domain at its index and is dropped. The entry at
  // 0x090900 exists although its register could not be read, which its loaded flag records.
  EXPECT_EQ(led.led_regs().size(), 4u);
  // Slot 1 has a power indicator but no attention indicator, and that is enough to count as
  // unsupported.
  EXPECT_FALSE(led.led_regs().at(key(1)).supported);
  EXPECT_FALSE(led.led_regs().at(0x090900).loaded);

  const uint16_t before = m->pci().slot_control(1);
  led.set_pd_state_led(drive(1, kvapi::PDS_FAILED));
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "BDF (" + pci_location_text(key(1)) + ") led is not supported, skip update led state with failure"));
  EXPECT_EQ(m->pci().slot_control(1), before);
  // A skipped slot gets no recorded pattern either, so later rewrites of the recorded slots will
  // not try it.
  EXPECT_TRUE(led.slot_patterns().empty());
  // A location that no configuration named can be registered directly, with the slot number given
  // by the second argument.
  led.query_led_reg(0x0B0000, 7);
  uint32_t slot = 0;
  EXPECT_EQ(led.get_slot_by_bdf(0x0B0000, &slot), 0);
  EXPECT_EQ(slot, 7u);
}

TEST_F(LedManagerTest, ResetPatternIsWrittenFirstAndEveryChangeRewritesAllSlots) {
  KavriLedManager led(false);
  kvapi::LedConfig c = slots_config(m);
  c.set_reset_pattern_before_set("Locate");
  led.set_config(c);
  EXPECT_EQ(led.reset_pattern(), kvapi::LP_LOCATE);
  // Gives slot 0 a recorded pattern before the log capture starts, so the lines captured later
  // come from the change to slot 2 alone.
  led.set_pd_state_led(drive(0, kvapi::PDS_REBUILD));
  LogCapture log;
  led.set_pd_state_led(drive(2, kvapi::PDS_FAILED));
  std::vector<std::string> writes;
  for (const auto& l : log.lines()) {
    // The opening parenthesis matters: it keeps the register writes and leaves out the summary
    // lines, which begin with "Set slot".
    if (l.text.rfind("Set (", 0) == 0 && l.text.find("LED state with") != std::string::npos) writes.push_back(l.text);
  }
  const std::string k0 = pci_location_text(key(0));
  const std::string k2 = pci_location_text(key(2));
  // Slot 2 first gets the reset pattern, locate, which is on and off. Then the recorded patterns
  // are written: rebuild again on slot 0, whose state did not change, and failure on slot 2.
  EXPECT_EQ(writes, (std::vector<std::string>{"Set (" + k2 + ") LED state with ON OFF",
                                              "Set (" + k0 + ") LED state with ON ON",
                                              "Set (" + k2 + ") LED state with OFF ON"}));
  EXPECT_EQ(shown(m, 2), (Shown{kOff, kOn}));

  kvapi::LedConfig none = slots_config(m);
  // A configuration that names no reset pattern clears the earlier one, unlike missing indicator
  // values, which stay in force.
  led.set_config(none);
  EXPECT_EQ(led.reset_pattern(), kvapi::LP_NONE);
}

TEST_F(LedManagerTest, SpecialPatternsExpandAndPlayPhaseByPhase) {
  struct Case {
    std::vector<std::tuple<int, int, uint32_t>> steps;  // type, state, ms
    std::vector<LedPhase> phases;
  };
  // The steps in the table give the enums as plain numbers: type 0 is power and 1 attention; state
  // 0 is off, 1 on and 2 blink.
  const LedPhase on{kvapi::LT_PWR, kvapi::LS_ON};
  const LedPhase off{kvapi::LT_PWR, kvapi::LS_OFF};
  const LedPhase attn{kvapi::LT_ATTN, kvapi::LS_BLINK};
  // A step fills ms / 125 phases, rounded down, and the sequence repeats until eight phases are
  // filled. In the third case 124 ms gives none, 375 gives three and 130 gives one, so a cycle of
  // four is played twice. A step too long for the eight phases is cut off there.
  const Case cases[] = {
      {{{0, 1, 250}, {0, 0, 125}}, {on, on, off, on, on, off, on, on}},
      {{{0, 1, 1000}}, {on, on, on, on, on, on, on, on}},
      {{{0, 1, 124}, {1, 2, 375}, {0, 0, 130}}, {attn, attn, attn, off, attn, attn, attn, off}},
      {{{0, 1, 600}, {0, 0, 600}}, {on, on, on, on, off, off, off, off}},
      {{{0, 1, 4294967295u}}, {on, on, on, on, on, on, on, on}},
      {{{0, 1, 100}}, {}},  // no phase: not stored
      {{}, {}},
  };
  for (const Case& c : cases) {
    KavriLedManager led(false);
    kvapi::LedConfig config;
    for (const auto& [type, state, ms] : c.steps) {
      auto* s = (*config.mutable_special_pattern())[kvapi::LP_LOCATE].add_pattern_steps();
      s->set_type(static_cast<kvapi::LedType>(type));
      s->set_stat(static_cast<kvapi::LedState>(state));
      s->set_ms(ms);
    }
    (*config.mutable_special_pattern())[kvapi::LP_LOCATE];
    // Indexing the map just before this creates a locate entry even when there are no steps, so
    // the last case tests an empty pattern and not an absent one.
    led.set_config(config);
    const auto phases = led.special_phases();
    if (c.phases.empty()) {
      EXPECT_TRUE(phases.empty());
    } else {
      EXPECT_EQ(phases.at(kvapi::LP_LOCATE), c.phases);
    }
  }

  // Played on the slot: locate hands the LED to the lighter; a state change takes it back.
  KavriLedManager led(false);
  kvapi::LedConfig config = slots_config(m);
  for (const auto& [state, ms] : {std::pair{kvapi::LS_ON, 250u}, std::pair{kvapi::LS_OFF, 125u}}) {
    auto* s = (*config.mutable_special_pattern())[kvapi::LP_LOCATE].add_pattern_steps();
    s->set_type(kvapi::LT_PWR);
    s->set_stat(state);
    s->set_ms(ms);
  }
  led.set_config(config);
  // Constructed with false, the manager starts no lighter even though a special pattern is
  // configured. The phases below can then be played by hand, without timing.
  EXPECT_FALSE(led.lighter_running());
  // Failure leaves the attention indicator on. The phases drive power alone, yet each expects
  // attention off, so the steady pattern must not show through.
  led.set_pd_state_led(drive(0, kvapi::PDS_FAILED));
  led.locate_pd(drive(0));
  EXPECT_EQ(led.lit_patterns().at(key(0)), kvapi::LP_LOCATE);
  const PciIndicator expected[] = {kOn, kOn, kOff, kOn, kOn, kOff, kOn, kOn};
  for (int p = 0; p < 8; ++p) {
    led.play_lighter_phase(p);
    EXPECT_EQ(shown(m, 0), (Shown{expected[p], kOff})) << "phase " << p;
  }
  led.set_pd_state_led(drive(0, kvapi::PDS_FAILED));
  EXPECT_TRUE(led.lit_patterns().empty());
  EXPECT_EQ(shown(m, 0), (Shown{kOff, kOn}));
  // Once the slot has been taken back, a phase that still gets played must not touch it.
  led.play_lighter_phase(0);
  EXPECT_EQ(shown(m, 0), (Shown{kOff, kOn}));
}

TEST_F(LedManagerTest, AtMostThirtyTwoSlotsFromTheOffset) {
  KavriLedManager led(false);
  kvapi::LedConfig c;
  // None of these locations needs a device behind it, since slots are registered and numbered even
  // when their register cannot be read.
  for (uint32_t i = 0; i < 40; ++i) {
    c.add_led_domain(0);
    c.add_led_bdf(0x200000 + (i << 8));
  }
  c.set_slot_id_offset(5);
  led.set_config(c);
  const auto regs = led.led_regs();
  ASSERT_EQ(regs.size(), 32u);
  // Numbering follows the order of the list: the first location gets 5, and the last one kept,
  // 0x201F00, gets 36.
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(regs.at(0x200000 + (i << 8)).slot, static_cast<int>(5 + i));
}

// Slot numbers are int32: an offset whose slots would pass it changes nothing; the last
// one it holds is taken.
TEST_F(LedManagerTest, SlotNumbersBeyondInt32AreRefused) {
  KavriLedManager led(false);
  kvapi::LedConfig c;
  for (uint32_t i = 0; i < 2; ++i) {
    c.add_led_domain(0);
    c.add_led_bdf(0x200000 + (i << 8));
  }
  // The first slot would still fit at 0x7FFFFFFF; it is the second that passes the limit. The
  // range check therefore has to consider the last slot and not just the offset.
  c.set_slot_id_offset(0x7FFFFFFF);
  EXPECT_EQ(led.set_config(c), -22);
  // The refusal comes before anything is stored, so the first slot is not registered either and
  // the manager stays unconfigured.
  EXPECT_TRUE(led.led_regs().empty());
  EXPECT_FALSE(led.configured());
  std::string why;
  EXPECT_FALSE(led_config_acceptable(c, &why));
  EXPECT_EQ(why, "slot_id_offset 2147483647 numbers the last of 2 slots 2147483648, above 2147483647");

  // One lower, the two slots get 0x7FFFFFFE and 0x7FFFFFFF, so both fit.
  c.set_slot_id_offset(0x7FFFFFFE);
  EXPECT_TRUE(led_config_acceptable(c, &why));
  ASSERT_EQ(led.set_config(c), 0);
  EXPECT_EQ(led.led_regs().at(0x200100).slot, 0x7FFFFFFF);
}

TEST_F(LedManagerTest, ConfiguredFlagEnableCommandAndInitAll) {
  sim::Bmc& bmc = sim::machine_bmc(m->root());
  bmc.set_presence(sim::Bmc::Presence::kPresent);
  KavriLedManager led(false);
  EXPECT_FALSE(led.configured());
  kvapi::LedConfig c = slots_config(m);
  // The text "null" counts as no command: the configuration is accepted, but nothing is sent to
  // the BMC and no enabled line is logged.
  c.set_enabled_cmd("null");
  LogCapture log;
  led.set_config(c);
  EXPECT_TRUE(led.configured());
  EXPECT_TRUE(log.has(spdlog::level::info, "LED config set"));
  EXPECT_FALSE(log.has(spdlog::level::info, "LED config enabled"));
  EXPECT_TRUE(bmc.requests().empty());

  c.set_enabled_cmd("ipmitool raw 0x30 0x12 0x01");
  c.set_init_all_led(true);
  // Lights slot 0 before the configuration with init_all_led is applied, so that the return to
  // normal is a visible change.
  led.set_pd_state_led(drive(0, kvapi::PDS_FAILED));
  led.set_config(c);
  EXPECT_TRUE(log.has(spdlog::level::info, "LED config enabled"));
  EXPECT_EQ(bmc.requests().size(), 1u);
  EXPECT_EQ(shown(m, 0), (Shown{kOff, kOff}));  // every slot back to normal

  // With no bytes after "raw" there is no request to build, so enabling fails with an error in the
  // log.
  c.set_enabled_cmd("ipmitool raw");
  led.set_config(c);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to enable LED. Command: ipmitool raw"));

  led.clear_config();
  EXPECT_FALSE(led.configured());
  led.set_pd_state_led(drive(0, kvapi::PDS_FAILED));  // the tables stay
  EXPECT_EQ(shown(m, 0), (Shown{kOff, kOn}));
}

// Adds a single step of 500 ms, or four phases, which repeats to keep attention on through all
// eight. Taking the configuration by value leaves the caller's copy unchanged.
kvapi::LedConfig with_locate_special(kvapi::LedConfig c) {
  auto* s = (*c.mutable_special_pattern())[kvapi::LP_LOCATE].add_pattern_steps();
  s->set_type(kvapi::LT_ATTN);
  s->set_stat(kvapi::LS_ON);
  s->set_ms(500);
  return c;
}

TEST_F(LedManagerTest, DestructionStopsTheLighterAndPutsSlotsBack) {
  // Real time: the lighter's wait lasts 125 ms unless the destructor ends it.
  m->clock().set_virtual_time(false);
  for (const bool hooks : {false, true}) {
    SCOPED_TRACE(hooks);
    // Held in an optional so that it can be destroyed in the middle of a round. It has to exist
    // before instance() is called, so that the manager is held by it.
    std::optional<ProcessGlobals> globals;
    if (hooks) globals.emplace();
    // Watches the manager without keeping it alive, so expiry shows that the last owner has gone.
    std::weak_ptr<KavriLedManager> weak;
    {
      std::shared_ptr<KavriLedManager> led = KavriLedManager::instance();
      weak = led;
      led->set_config(with_locate_special(slots_config(m)));
      led->set_config(with_locate_special(slots_config(m)));  // still one lighter
      EXPECT_TRUE(led->lighter_running());
      // Slot 0 gets a steady pattern and slot 2 is handed to the lighter, so the checks at the end
      // cover both ways a slot can be lit.
      led->set_pd_state_led(drive(0, kvapi::PDS_FAILED));
      led->locate_pd(drive(2));
    }
    // With the hook list the hooks release the manager; without one it went with its last
    // user.
    if (hooks) {
      EXPECT_FALSE(weak.expired());
      globals.reset();
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(shown(m, 0), (Shown{kOff, kOff}));
    EXPECT_EQ(shown(m, 2), (Shown{kOff, kOff}));
  }
}

TEST_F(LedManagerTest, ParallelDriveInitsAndConfigurationWhileTheLighterPlays) {
  sim::ScopedMachine big(machine(8));
  auto led = std::make_shared<KavriLedManager>();
  led->set_config(with_locate_special(slots_config(big)));
  std::vector<std::thread> drives;
  // The 32 threads share nine slots, eight in domain 0 and one in the high domain, so each slot is
  // driven by three or four threads at once.
  for (size_t t = 0; t < 32; ++t) {
    drives.emplace_back([&, t] {
      const size_t s = t % big->pci().slot_count();
      const uint64_t k = key_of(big->pci().slot_address(s));
      led->query_led_reg(k, -1);
      uint32_t slot = 0;
      led->get_slot_by_bdf(k, &slot);
      PdLedInfo info;
      info.slot_key = static_cast<int64_t>(k);
      info.state = t % 2 ? kvapi::PDS_ONLINE : kvapi::PDS_HOTSPARE;
      led->set_pd_state_led(info);
      // Each thread ends with locate, so the last operation on a slot is a locate however the
      // threads interleave. That makes the final count of lit slots predictable.
      led->locate_pd(info);
    });
  }
  // Reconfigures from the main thread while the drive threads work. Slots already handed to the
  // lighter must survive this, or the count below would fall short.
  for (int i = 0; i < 20; ++i) led->set_config(with_locate_special(slots_config(big)));
  for (auto& d : drives) d.join();
  EXPECT_TRUE(led->lighter_running());
  EXPECT_EQ(led->lit_patterns().size(), big->pci().slot_count() - 1);  // all but the slot without attention
  // The lighter is still running here, so the destructor has to end its thread while it is in use.
  led.reset();
}

}  // namespace
}  // namespace kavri
