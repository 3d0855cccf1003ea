// Start-up of the configured drives: the service object builds every stored drive with the
// product's drive factory and metadata check, on the real driver, storage stack, GPU device
// and DMA space of the simulated machine; the consistency-check scheduler and the LED
// control are fakes (the LED control records its calls).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/service_test_doubles.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/temp_root_test_util.h"
#include "sim/machine/utf.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using spdlog::level::err;
using spdlog::level::info;

constexpr char kOpalPassword[] = "startup-sed-password";
constexpr char kAbsentNqn[] = "nqn.2024-01.org.kavri.sim:nvme:KVGONE001";
constexpr char kDataDiskWwid[] = "naa.600224800000000000000000000000B1";  // the default's data disk
constexpr char kForeignWwid[] = "naa.5000C500000000F1";
constexpr uint32_t kPresentQueues = 24;  // controller 0's I/O queues
constexpr uint32_t kLockedQueues = 8;    // controller 2's: a missing drive's count does not count

// Records the pattern calls; every LED key is slot 7.
class RecordingLed : public LedControl {
 public:
  int set_config(const kvapi::LedConfig&) override { return 0; }
  void query_led_reg(uint64_t, int) override {}
  int get_slot_by_bdf(uint64_t, uint32_t* slot) override {
    *slot = 7;
    return 0;
  }
  void set_pd_state_led(const PdLedInfo&) override {}
  void locate_pd(const PdLedInfo&) override {}
  void set_pd_led_pattern(const PdLedInfo& info, kvapi::LedPattern pattern) override {
    std::lock_guard<std::mutex> lock(mutex_);
    patterns_.push_back(std::to_string(info.slot_key) + " " + std::to_string(pattern));
  }
  void release_pd_led(const PdLedInfo&) override {}
  std::vector<std::string> patterns() {
    std::lock_guard<std::mutex> lock(mutex_);
    return patterns_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> patterns_;
};

json scsi_disk(const std::string& serial, const std::string& naa) {
  return json{{"vendor", "ACME"},
              {"product", "Disk " + serial},
              {"serial", serial},
              {"blocks", 1048576},  // 512 MiB
              {"image", "disks/" + serial + ".img"},
              {"identifiers", json::array({json{{"type", "naa"}, {"hex", naa}}})}};
}

// The default machine (small DMA pools): controller 0 with 24 I/O queues, controller 2 a
// locked self-encrypting drive with 8; SCSI disk 2 for a block-device drive, disk 3 for a
// drive whose metadata another system wrote.
json startup_machine() {
  return test_util::gpu_machine_description([](json& d) {
    d["nvme_controllers"][0]["io_queues"] = kPresentQueues;
    d["nvme_controllers"][2]["io_queues"] = kLockedQueues;
    d["nvme_controllers"][2]["opal"] = {{"password", kOpalPassword}};
    d["scsi_disks"].push_back(scsi_disk("KVBLK0001", "5000c500000000b1"));
    d["scsi_disks"].push_back(scsi_disk("KVFOR0001", "5000c500000000f1"));
  });
}

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PdStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const json description = startup_machine();
    boot(&description);
    ASSERT_TRUE(machine_);
    config_ = std::make_shared<KavriConfig>();
    config_->record().set_uuid_low(0x1122334455667788ull);
    config_->record().set_uuid_high(0x99AABBCCDDEEFF00ull);
  }
  void TearDown() override {
    KavriEventDB::release_instance();
    shut_down();
  }

  // The machine of the test's root, from `description` or (null) the root's own.
  void boot(const json* description) {
    sim::Machine::Options options;
    options.description = description;
    options.virtual_time = true;
    std::string error;
    machine_ = sim::Machine::create(root_.path(), options, &error);
    ASSERT_TRUE(machine_) << error;
    previous_ = sim::install(machine_);
  }
  // Destroying the machine powers its controllers off in order: their caches reach the
  // images before the next boot reads them.
  void shut_down() {
    if (!machine_) return;
    machine_->shut_down();
    sim::install(previous_);
    machine_.reset();
  }
  void reboot() {
    shut_down();
    boot(nullptr);
  }

  // Records one drive of the service's configuration under `id`.
  void add(const std::string& guid, kvapi::PhysicalDriveType type, int id) {
    ASSERT_EQ(config_->add_pd(guid, type, 0, id, 3000, 0, 0), id);
  }

  // What an earlier run left on the disks: the service's configuration in the metadata of
  // `ids`, and another system's configuration (another UUID) in that of `foreign_id`'s.
  void write_metadata(const std::vector<int>& ids, int foreign_id) {
    std::shared_ptr<KavriWinHandle> handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    IPCPage ipc{};
    auto build = [&](const kvapi::PhysicalDriveConfig& record) -> std::shared_ptr<KavriPhysicalDrive> {
      std::shared_ptr<KavriPhysicalDrive> pd = create_physical_drive(handle, nullptr, nullptr, nullptr, &ipc, record);
      EXPECT_TRUE(pd && pd_state_is_good(pd->state)) << record.guid();
      return pd;
    };
    {
      KavriConfig other;
      other.record().set_uuid_low(0x0102030405060708ull);
      other.record().set_uuid_high(0x0A0B0C0D0E0F1011ull);
      const kvapi::PhysicalDriveConfig& mine = config_->record().pd_map_v3().at(foreign_id);
      ASSERT_EQ(other.add_pd(mine.guid(), mine.pd_type(), 0, 0, 3000, 0, 0), 0);
      KavriConfig::PdMap pds;
      pds[mine.guid()] = build(other.record().pd_map_v3().at(0));
      ASSERT_EQ(other.write(pds), 0);
    }
    KavriConfig::PdMap pds;
    for (int id : ids) {
      const kvapi::PhysicalDriveConfig& record = config_->record().pd_map_v3().at(id);
      pds[record.guid()] = build(record);
    }
    ASSERT_EQ(config_->write(pds), 0);
  }

  std::unique_ptr<KavriService> make_service(std::shared_ptr<KavriConfig> config) {
    ServiceDeps deps = product_service_deps();
    // No worker: its cycles would run the machine's virtual clock on by a second each.
    deps.worker_thread = nullptr;
    deps.cc_manager = [] { return std::make_shared<test_util::IdleCC>(); };
    deps.led_manager = [this] { return led_; };
    return std::make_unique<KavriService>(open_kernel_interface(), std::move(config), 4, deps);
  }

  // Whether an info line begins with `prefix`.
  bool logged(const std::string& prefix) {
    for (const auto& line : log_.lines()) {
      if (line.level == info && line.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Waits (host time, bounded) until info lines begin with each of `prefixes`.
  bool wait_for_lines(const std::vector<std::string>& prefixes) {
    for (int i = 0; i < 6000; ++i) {
      bool all = true;
      for (const auto& prefix : prefixes) all = all && logged(prefix);
      if (all) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  size_t block_objects() {
    size_t n = 0;
    for (const auto& i : machine_->raid_driver()->instances()) n += i.kind == sim::RaidInstanceInfo::Kind::kBlock;
    return n;
  }

  // The state of the service's drive `guid`; -1 when it has none.
  static int32_t state_of(const KavriService& service, const std::string& guid) {
    const auto found = service.pds.find(guid);
    return found == service.pds.end() ? -1 : found->second->state;
  }
  // Whether every drive of `ids` passed the metadata check.
  bool metadata_valid(const std::vector<int>& ids) {
    bool all = true;
    for (int id : ids) {
      all = all && log_.has(spdlog::level::debug, "PD" + std::to_string(id) + ": config in metadata valid and up-to-date");
    }
    return all;
  }

  sim::test_util::TempRoot root_;
  std::shared_ptr<sim::Machine> machine_;
  std::shared_ptr<sim::Machine> previous_;
  test_util::LogCapture log_;
  std::shared_ptr<RecordingLed> led_ = std::make_shared<RecordingLed>();
  std::shared_ptr<KavriConfig> config_;
};

// Every kind of stored drive is built at once: while the present NVMe drive waits in its
// SMART read the others are built to the end. The absent NVMe drive and the locked one
// whose stored key is wrong are missing, only the locked one (whose slot is known) with
// the missing LED; the drive another system's metadata claims is offline, and so saved:
// after a stop (the drives released in parallel) and a start on the saved file, the same
// states, the metadata of the others still this system's.
TEST_F(PdStartupTest, StoredDrivesAreBuiltInParallelMissingOnesShownAForeignOneOffline) {
  const std::string present = machine_->nvme().nqn(0);
  const std::string locked = machine_->nvme().nqn(2);
  const std::string blk = "kavri.blk:" + sim::narrow(machine_->storage().scsi_disk_path(2));
  const std::string fake = "kavri.fake:0001";
  add(present, kvapi::PDT_NVME_PCI, 0);
  add(kAbsentNqn, kvapi::PDT_NVME_PCI, 1);
  add(locked, kvapi::PDT_NVME_PCI, 2);
  add(kDataDiskWwid, kvapi::PDT_SCSI, 3);
  add(blk, kvapi::PDT_GENERIC_BLK, 4);
  add(fake, kvapi::PDT_FAKE, 5);
  add(kForeignWwid, kvapi::PDT_SCSI, 6);
  ASSERT_EQ(config_->set_sed_key(locked, 0, "not the key"), 0);
  write_metadata({0, 3, 4}, 6);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(block_objects(), 0u) << "the earlier run's drives are gone";
  log_.clear();

  auto service = make_service(config_);
  machine_->storage().hold_smart_reads(0, true);
  int result = 1;
  std::thread init([&] { result = service->init(); });
  const bool held = machine_->storage().wait_smart_reads_held(0, 1, 60s);
  EXPECT_TRUE(held) << "the present NVMe drive reads its SMART log while it is built";
  EXPECT_TRUE(wait_for_lines({"PD3 created: ", "PD4 created: ", "PD5 created: ", "PD6 created: "}))
      << "the other drives are built while the first waits";
  EXPECT_EQ(machine_->storage().held_smart_reads(0), held ? 1u : 0u);
  EXPECT_FALSE(logged("PD0 created: ")) << "still in its SMART read";
  machine_->storage().hold_smart_reads(0, false);
  machine_->storage().release_smart_reads(0);
  init.join();
  ASSERT_EQ(result, 0);

  ASSERT_EQ(service->pds.size(), 7u);
  struct Row {
    std::string guid;
    int32_t state;
  };
  const Row rows[] = {
      {present, kvapi::PDS_UNCONFIGURED_GOOD}, {kAbsentNqn, kvapi::PDS_MISSING},
      {locked, kvapi::PDS_MISSING},            {kDataDiskWwid, kvapi::PDS_UNCONFIGURED_GOOD},
      {blk, kvapi::PDS_UNCONFIGURED_GOOD},     {fake, kvapi::PDS_UNCONFIGURED_GOOD},
      {kForeignWwid, kvapi::PDS_OFFLINE},
  };
  for (const Row& row : rows) EXPECT_EQ(state_of(*service, row.guid), row.state) << row.guid;
  EXPECT_EQ(service->pd_io_queue_count, kPresentQueues) << "the smallest of 65 and the present drives' counts";
  EXPECT_TRUE(log_.has(err, locked + ": SED unlock failed"));
  EXPECT_TRUE(log_.has(info, "PD2 is missing during init, light missing LED"));
  EXPECT_FALSE(log_.has(info, "PD1 is missing during init, light missing LED")) << "no slot known";
  const int64_t locked_slot = static_cast<int64_t>(service->pds.at(locked)->slot_location);
  EXPECT_NE(locked_slot, 0xFFFFFFFF);
  EXPECT_EQ(led_->patterns(), std::vector<std::string>{std::to_string(locked_slot) + " " +
                                                       std::to_string(kvapi::LP_FAILURE)});
  EXPECT_TRUE(log_.has(err, "PD6: config UUID mismatch; mark offline"));
  EXPECT_TRUE(metadata_valid({0, 3, 4}));

  // Saved: the file written at start-up holds the foreign drive disabled.
  kvapi::KavriConfig saved;
  ASSERT_TRUE(saved.ParseFromString(read_host_file(machine_->host_path(kavri_conf_path()))));
  EXPECT_NE(saved.pd_map_v3().at(6).flags() & kvapi::PDF_DISABLED, 0u);
  EXPECT_EQ(saved.pd_map_v3().at(3).flags() & kvapi::PDF_DISABLED, 0u);

  // Stop releases every drive (the block objects of the driver with them).
  EXPECT_EQ(block_objects(), 3u) << "the SCSI and block-device drives'";
  service->stop();
  EXPECT_TRUE(service->pds.empty());
  EXPECT_EQ(block_objects(), 0u);
  EXPECT_TRUE(log_.has(info, "PD0 destroyed: guid " + present));
  EXPECT_TRUE(KavriService::destroy(std::move(service)));
  KavriEventDB::release_instance();

  // A reboot, and a start on what the stop saved: the same states (the locked drive is
  // locked again), the metadata of the others still this system's.
  reboot();
  ASSERT_TRUE(machine_);
  {
    auto reloaded = std::make_shared<KavriConfig>();
    ASSERT_TRUE(reloaded->record().ParseFromString(read_host_file(machine_->host_path(kavri_conf_path()))));
    log_.clear();
    service = make_service(reloaded);
    EXPECT_EQ(service->init(), 0);
    for (const Row& row : rows) EXPECT_EQ(state_of(*service, row.guid), row.state) << row.guid;
    EXPECT_TRUE(metadata_valid({0, 3, 4}));
    EXPECT_TRUE(log_.has(info, "PD2 is missing during init, light missing LED"));
    service->stop();
    EXPECT_TRUE(KavriService::destroy(std::move(service)));
  }
}

// A record of a type the factory builds no drive for (a fabric namespace) fails the start
// with -5; the drives built beside it are released with the other start-up steps, before
// the service object goes.
TEST_F(PdStartupTest, ARecordOfNoDriveTypeFailsTheStartAndReleasesTheOthers) {
  add(machine_->nvme().nqn(0), kvapi::PDT_NVME_PCI, 0);
  add("kavri.fake:0001", kvapi::PDT_FAKE, 1);
  add("kavri.nvmeof:nqn.2024-01.org.example:target:1", kvapi::PDT_NVME_FABRIC_NS, 2);
  auto service = make_service(config_);
  EXPECT_EQ(service->init(), -5);
  EXPECT_TRUE(log_.has(err, "Failed to initialize PD2"));
  EXPECT_TRUE(log_.has(err, "Initialize failed: some PD got error: -5"));
  EXPECT_FALSE(service->initialised.load());
  EXPECT_FALSE(service->gpu_thread_object.joinable());
  EXPECT_TRUE(service->pds.empty());
  EXPECT_TRUE(log_.has(info, "PD1 destroyed"));
  EXPECT_TRUE(logged("PD0 destroyed: "));
  EXPECT_TRUE(KavriService::destroy(std::move(service)));
}

}  // namespace
}  // namespace kavri
