// How long one lighter phase takes with 32 lit slots, as a fraction of its 125 ms period.
// Prints the figure; asserts nothing about time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "kavriserver/led/led_manager.h"
#include "sim/machine/scoped_machine.h"
#include "sim/pci/pci_config.h"

namespace kavri {
namespace {

using json = nlohmann::json;

// The machine, the slot ports and the manager are all set up before the clock starts, so the
// figure covers only calls to play_lighter_phase. The manager is built without its lighter thread,
// which would otherwise take the same lock and write the same slots during the measurement.
TEST(LedLighterBench, PhaseWithThirtyTwoLitSlots) {
  json controllers = json::array();
  for (uint32_t i = 0; i < 40; ++i) {
    controllers.push_back(json{{"serial", "B" + std::to_string(i)},
                               {"pci", {{"segment", i / 20}, {"bus", 1 + i}, {"device", 0}, {"function", 0}}},
                               {"namespaces", json::array({json{{"blocks", 2048}, {"lba_shift", 9}}})}});
  }
  sim::ScopedMachine m(json{{"format", 1}, {"nvme_controllers", controllers}});
  // 32 distinct slot ports (a segment has 30; the storage stack shares them beyond).
  std::set<uint64_t> keys;
  // Several table entries may name the same port, so the set counts distinct keys and the loop
  // ends at 32 of them or at the end of the table.
  for (size_t i = 0; i < m->pci().slot_count() && keys.size() < 32; ++i) {
    const sim::PciAddress& a = m->pci().slot_address(i);
    keys.insert((uint64_t{a.domain} << 24) | (a.bus << 16) | (a.device << 8) | a.function);
  }
  ASSERT_EQ(keys.size(), 32u);
  KavriLedManager led(false);
  kvapi::LedConfig c;
  for (const uint64_t key : keys) {
    // Splits the key the way set_config joins it: the domain above bit 24, bus, device and
    // function in the low 24 bits.
    c.add_led_domain(static_cast<uint32_t>(key >> 24));
    c.add_led_bdf(static_cast<uint32_t>(key & 0xFFFFFF));
  }
  // 250 ms is two 125 ms phases, so the steps expand to on, on, off, off, played twice in a cycle.
  for (const auto& [state, ms] : {std::pair{kvapi::LS_ON, 250u}, std::pair{kvapi::LS_OFF, 250u}}) {
    auto* s = (*c.mutable_special_pattern())[kvapi::LP_LOCATE].add_pattern_steps();
    s->set_type(kvapi::LT_PWR);
    s->set_stat(state);
    s->set_ms(ms);
  }
  led.set_config(c);
  for (const uint64_t key : keys) {
    PdLedInfo info;
    info.slot_key = static_cast<int64_t>(key);
    led.locate_pd(info);
  }
  // A slot without both indicators is skipped by locate_pd and would make the figure too low.
  ASSERT_EQ(led.lit_patterns().size(), 32u);

  // 80 rounds are ten full eight-phase cycles, so on and off phases weigh equally.
  constexpr int kRounds = 80;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) led.play_lighter_phase(i % 8);
  const double per_phase_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;
  std::printf("lighter phase, 32 lit slots: %.3f ms = %.4f of the 125 ms period (target <= 0.05)\n", per_phase_ms,
              per_phase_ms / 125.0);
}

}  // namespace
}  // namespace kavri
