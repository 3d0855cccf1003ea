// Start-up's LED step with the real LED manager and the machine's LED files: a configuration
// read from the files is applied and stored, read again while it is marked auto_import,
// and one set by hand is applied as it is; a failed read applies nothing.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/led/led_config_files.h"
#include "kavriserver/led/led_manager.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/scoped_machine.h"
#include "sim/pci/pci_config.h"

namespace kavri {
namespace {

constexpr char kMachineVendor[] = "Kavri Simulated Systems";

TEST(LedStartupTest, StoredRecordDecidesWhetherTheFilesAreRead) {
  struct Case {
    const char* what;
    std::optional<kvapi::LedConfig> record;  // the stored LED record, if any
    int load_result;                         // what the file loader answers
    int loads;                               // times it is called
    bool applied;
    const char* stored_vendor;               // nullptr: no record afterwards
  };
  kvapi::LedConfig automatic;
  automatic.set_auto_import(true);
  automatic.set_vendor("older files");
  kvapi::LedConfig by_hand;
  by_hand.set_vendor("set by hand");
  const Case cases[] = {
      {"no record: the files", std::nullopt, 0, 1, true, kMachineVendor},
      {"auto_import: the files again", automatic, 0, 1, true, kMachineVendor},
      {"set by hand: applied as stored", by_hand, 0, 0, true, "set by hand"},
      {"the files fail: nothing applied", std::nullopt, -5, 1, false, nullptr},
      {"the files fail: the record kept", automatic, -5, 1, false, "older files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::ScopedMachine machine(test_util::gpu_machine_description());
    RollbackList hooks;
    shutdown_cleaner.store(&hooks);
    auto config = std::make_shared<KavriConfig>();
    if (c.record) *config->record().mutable_led_conf() = *c.record;
    auto led = std::make_shared<KavriLedManager>(false);
    int loads = 0;
    ServiceDeps deps = product_service_deps();
    // No worker: its cycles would run the machine's virtual clock on by a second each.
    deps.worker_thread = nullptr;
    deps.led_manager = [led]() -> std::shared_ptr<LedControl> { return led; };
    deps.load_led_config = [&](kvapi::LedConfig* loaded) {
      ++loads;
      const int rc = load_led_config(*loaded);
      return c.load_result != 0 ? c.load_result : rc;
    };
    auto service = std::make_unique<KavriService>(open_kernel_interface(), config, 4, deps);
    ASSERT_EQ(service->init(), 0);

    EXPECT_EQ(loads, c.loads);
    EXPECT_EQ(led->configured(), c.applied);
    if (c.stored_vendor) {
      ASSERT_TRUE(config->record().has_led_conf());
      EXPECT_EQ(config->record().led_conf().vendor(), c.stored_vendor);
    } else {
      EXPECT_FALSE(config->record().has_led_conf());
    }
    // The machine's files register its slots and put them to normal (both indicators off);
    // nothing else touches them.
    const bool from_files = c.applied && c.loads == 1;
    EXPECT_EQ(led->led_regs().size(), from_files ? machine->pci().slot_count() : 0u);
    EXPECT_EQ(machine->pci().power_indicator(0), from_files ? sim::PciIndicator::kOff : sim::PciIndicator::kOn);

    service->stop();
    EXPECT_TRUE(KavriService::destroy(std::move(service)));
    hooks.run_all();
    shutdown_cleaner.store(nullptr);
  }
}

}  // namespace
}  // namespace kavri
