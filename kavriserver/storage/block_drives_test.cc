// SCSI, fabric and block-device drives on the simulated machine: the storage stack finds
// and sizes the devices, the RAID driver stand-in makes and serves their block objects.
// Only the LED control is a recording fake.
#include "kavriserver/storage/block_drives.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/led/led_control.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_inventory.h"
#include "kavriserver/platform/nvme_machine_test_util.h"
#include "kavriserver/platform/nvme_storage.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/description.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using test_util::LogCapture;

constexpr uint64_t kMiB = 1024 * 1024;

// What the drives asked of the LED control.
class RecordingLed : public LedControl {
 public:
  struct Call {
    std::string op;
    PdLedInfo info;
  };
  int set_config(const kvapi::LedConfig&) override { return 0; }
  void query_led_reg(uint64_t, int) override { calls.push_back({"query_led_reg", {}}); }
  int get_slot_by_bdf(uint64_t, uint32_t* slot) override {
    *slot = 0xFFFFFFFF;
    return -2;
  }
  void set_pd_state_led(const PdLedInfo& info) override { calls.push_back({"set_pd_state_led", info}); }
  void locate_pd(const PdLedInfo& info) override { calls.push_back({"locate_pd", info}); }
  void set_pd_led_pattern(const PdLedInfo& info, kvapi::LedPattern) override {
    calls.push_back({"set_pd_led_pattern", info});
  }
  void release_pd_led(const PdLedInfo& info) override { calls.push_back({"release_pd_led", info}); }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.op);
    return out;
  }
  std::vector<Call> calls;
};

json scsi_disk(const std::string& serial, uint64_t blocks, const std::string& naa) {
  return json{{"vendor", "ACME"},
              {"product", "Disk " + serial},
              {"serial", serial},
              {"blocks", blocks},
              {"identifiers", json::array({json{{"type", "naa"}, {"hex", naa}}})}};
}

// SCSI disks 2-5 (after the default's system disk, which holds C:, and its data disk):
// 128 MiB, one sector less, 1 TiB, 129 MiB; a volume of one byte less than 128 MiB on the
// 1 TiB disk; beside the default six NVMe controllers of 4 GiB a seventh with a 1 MiB
// namespace, an eighth with Dataset Management whose deallocated blocks are not reported
// to read as zeros, and two of two 256 MiB namespaces each, where only namespace 1 (the
// ninth) or only namespace 2 (the tenth) reads zeros once deallocated.
constexpr size_t kDisk128 = 2, kDisk1T = 4, kDisk129 = 5;  // SCSI disk indexes
constexpr size_t kSmallCtrl = 6, kDsmCtrl = 7;             // NVMe controller indexes
constexpr size_t kZeroFirstCtrl = 8, kZeroSecondCtrl = 9;
constexpr char kGuid128[] = "naa.5000C50000000128";
constexpr char kGuid127[] = "naa.5000C50000000127";
constexpr char kGuid1T[] = "naa.5000C50000001000";
constexpr char kGuid129[] = "naa.5000C50000000129";

json block_machine() {
  json d = sim::default_description();
  d["scsi_disks"].push_back(scsi_disk("KVB128", 262144, "5000c50000000128"));
  d["scsi_disks"].push_back(scsi_disk("KVB127", 262143, "5000c50000000127"));
  d["scsi_disks"].push_back(scsi_disk("KVB1T", uint64_t{1} << 31, "5000c50000001000"));
  d["scsi_disks"].push_back(scsi_disk("KVB129", 264192, "5000c50000000129"));
  d["volumes"].push_back(json{{"guid", "{5b0c1d2e-0000-4000-8000-000000000127}"},
                              {"mount_points", json::array()},
                              {"extents", json::array({json{{"disk", "scsi:" + std::to_string(kDisk1T)}, {"offset", kMiB},
                                                            {"length", 0x8000000 - 1}}})}});
  d["nvme_controllers"].push_back(
      test_util::nvme_controller(0x3C, "KVSMALL01", "nqn.2024-01.org.kavri.sim:nvme:KVSMALL01"));
  json no_dlfeat = test_util::nvme_controller(0x3D, "KVDSM0001", "nqn.2024-01.org.kavri.sim:nvme:KVDSM0001");
  no_dlfeat["namespaces"][0]["blocks"] = 2 * 262144;  // 256 MiB
  no_dlfeat["dealloc_reads_zero"] = false;
  d["nvme_controllers"].push_back(no_dlfeat);
  for (const bool first_reads_zero : {true, false}) {
    const std::string serial = first_reads_zero ? "KVNSZ0001" : "KVNSZ0002";
    json two = test_util::nvme_controller(first_reads_zero ? 0x3E : 0x3F, serial,
                                          "nqn.2024-01.org.kavri.sim:nvme:" + serial);
    two["namespaces"] = json::array({json{{"blocks", 2 * 262144}, {"dealloc_reads_zero", first_reads_zero}},
                                     json{{"blocks", 2 * 262144}, {"dealloc_reads_zero", !first_reads_zero}}});
    d["nvme_controllers"].push_back(two);
  }
  return d;
}

kvapi::PhysicalDriveConfig record(kvapi::PhysicalDriveType type, const std::string& guid, uint64_t restricted = 0,
                                  uint32_t timeout_ms = 3000) {
  kvapi::PhysicalDriveConfig cfg;
  cfg.set_pd_id(1);
  cfg.set_dg_id(-1);
  cfg.set_pd_type(type);
  cfg.set_guid(guid);
  cfg.set_restricted_nr_sects(restricted);
  cfg.set_timeout_ms(timeout_ms);
  cfg.set_rebuild_pos(~uint64_t{0});
  return cfg;
}

class BlockDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    std::memset(&ipc_, 0, sizeof(ipc_));
    db_ = KavriEventDB::instance();
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    db_.reset();
    KavriEventDB::release_instance();
  }

  // A drive of `cfg`'s type, set up as the factory does (hint 0); *rc is the set-up's result.
  std::unique_ptr<KavriPhysicalDrive> make(const kvapi::PhysicalDriveConfig& cfg, int* rc,
                                           std::shared_ptr<LedControl> led_control = nullptr) {
    if (!led_control) led_control = led_;
    switch (cfg.pd_type()) {
      case kvapi::PDT_SCSI: {
        auto d = std::make_unique<SCSIDrive>(handle_, nullptr, nullptr, led_control, &ipc_, cfg);
        *rc = d->init_scsi_drive(0);
        return d;
      }
      case kvapi::PDT_NVME_FABRIC: {
        auto d = std::make_unique<NVMeFabricDrive>(handle_, nullptr, nullptr, led_control, &ipc_, cfg);
        *rc = d->init_fabric_drive(0);
        return d;
      }
      default: {
        auto d = std::make_unique<BlockDeviceDrive>(handle_, nullptr, nullptr, led_control, &ipc_, cfg);
        *rc = d->init_blk_drive(0);
        return d;
      }
    }
  }

  std::string scsi_path(size_t i) { return sim::narrow(m->storage().scsi_disk_path(i)); }
  std::string nvme_path(size_t i) { return sim::narrow(m->storage().nvme_disk_path(i)); }

  // The WWID the NVMe inventory records for namespace `nsid` of controller i.
  std::string namespace_wwid(size_t i, int nsid = 1) {
    NvmeInventory inventory;
    EXPECT_EQ(list_disk_info(&inventory), 0);
    const auto ctrl = inventory.ctrls.find(m->nvme().nqn(i));
    if (ctrl == inventory.ctrls.end() || ctrl->second.namespaces.count(nsid) == 0) return "";
    return ctrl->second.namespaces.at(nsid).wwid;
  }

  // The driver's block objects.
  std::vector<sim::RaidInstanceInfo> block_objects() {
    std::vector<sim::RaidInstanceInfo> out;
    for (const auto& i : m->raid_driver()->instances()) {
      if (i.kind == sim::RaidInstanceInfo::Kind::kBlock) out.push_back(i);
    }
    return out;
  }

  // Control requests sent to the RAID driver with `code` (0: any of its requests).
  size_t driver_requests(uint32_t code = 0) {
    char text[32];
    std::snprintf(text, sizeof(text), code == 0 ? " 0x424" : " %#x ", code);
    size_t n = 0;
    for (const auto& e : m->journal().calls("DeviceIoControl")) n += e.detail.find(text) != std::string::npos;
    return n;
  }

  sim::ScopedMachine m{block_machine()};
  std::shared_ptr<KavriWinHandle> handle_;
  std::shared_ptr<RecordingLed> led_ = std::make_shared<RecordingLed>();
  IPCPage ipc_;
  std::shared_ptr<KavriEventDB> db_;  // state changes record events
};

// Every drive type sizes its device the same way: 64 MiB stay behind for the metadata, a
// restriction caps the rest, the result is a multiple of 8; below 128 MiB it is refused.
TEST_F(BlockDrivesTest, CapacityTable) {
  const std::string small_wwid = namespace_wwid(kSmallCtrl);
  ASSERT_FALSE(small_wwid.empty());
  const std::string volume = m->storage().volumes().back().name;
  const std::string volume_path = volume.substr(0, volume.size() - 1);  // without the last backslash
  struct Row {
    kvapi::PhysicalDriveType type;
    std::string guid;
    uint64_t restricted;
    int rc;
    uint64_t sectors;
    uint64_t refused_bytes;  // non-zero: refused as too small with this size
  };
  const std::vector<Row> rows = {
      {kvapi::PDT_SCSI, kGuid128, 0, 0, 131072, 0},
      {kvapi::PDT_SCSI, kGuid127, 0, -22, 0, 0x8000000 - 512},
      {kvapi::PDT_SCSI, kGuid1T, 1000, 0, 1000, 0},
      {kvapi::PDT_SCSI, kGuid1T, 1001, 0, 1000, 0},
      {kvapi::PDT_SCSI, kGuid129, 200000, 0, 133120, 0},
      {kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi_path(kDisk128), 0, 0, 131072, 0},
      {kvapi::PDT_GENERIC_BLK, "kavri.blk:" + volume_path, 0, -22, 0, 0x8000000 - 1},
      {kvapi::PDT_NVME_FABRIC, namespace_wwid(0), 0, 0, (4096 - 64) * kMiB / 512, 0},
      {kvapi::PDT_NVME_FABRIC, small_wwid, 0, -22, 0, kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guid + " restricted " + std::to_string(row.restricted));
    LogCapture log;
    int rc = 1;
    auto drive = make(record(row.type, row.guid, row.restricted), &rc);
    EXPECT_EQ(rc, row.rc);
    if (row.rc != 0) {
      EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
      EXPECT_EQ(drive->instance, -1);
      EXPECT_TRUE(block_objects().empty());
      if (row.refused_bytes != 0) {
        EXPECT_TRUE(log.has(spdlog::level::err, "PD1 size too small: " + std::to_string(row.refused_bytes)));
      }
      continue;
    }
    EXPECT_EQ(drive->sector_num, row.sectors);
    EXPECT_NE(drive->state, kvapi::PDS_MISSING);
    EXPECT_EQ(drive->nrq, 65);
    EXPECT_EQ(drive->qlen, 9);
    EXPECT_EQ(drive->lba_shift, 9);
    const auto objects = block_objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(objects[0].id), drive->instance);
    EXPECT_EQ(objects[0].queues, 65u);
    // The object serves the drive's own device.
    const auto disk = m->storage().disk_by_pdo_name(objects[0].pdo_name);
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(block_drive_sectors(disk->bytes, row.restricted), row.sectors);
    drive.reset();
    EXPECT_TRUE(block_objects().empty());
  }
}

// What each type reports of its device.
TEST_F(BlockDrivesTest, IdentityOfEachType) {
  int rc = 1;
  auto scsi = make(record(kvapi::PDT_SCSI, kGuid128), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(scsi->devpath, scsi_path(kDisk128));
  EXPECT_EQ(scsi->model, "Disk KVB128");
  EXPECT_EQ(scsi->state, kvapi::PDS_UNCONFIGURED_GOOD);

  auto blk = make(record(kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi_path(kDisk129)), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(blk->devpath, scsi_path(kDisk129));
  EXPECT_EQ(blk->model, "KAVRI_Generic_Blk");

  auto fabric = make(record(kvapi::PDT_NVME_FABRIC, namespace_wwid(1)), &rc);
  ASSERT_EQ(rc, 0);
  auto& f = static_cast<NVMeFabricDrive&>(*fabric);
  EXPECT_EQ(f.devpath, nvme_path(1));
  EXPECT_EQ(f.inventory_nsid, 1u);
  EXPECT_FALSE(f.model.empty());
  // The namespace's controller deallocates to zeros and has a write cache.
  EXPECT_EQ(f.support & (NVME_SUPPORT_DEALLOC_ZEROES | NVME_SUPPORT_VWC),
            NVME_SUPPORT_DEALLOC_ZEROES | NVME_SUPPORT_VWC);

  // Three block objects, three instances.
  EXPECT_EQ(block_objects().size(), 3u);
  EXPECT_NE(scsi->instance, blk->instance);
  EXPECT_NE(blk->instance, fabric->instance);
  EXPECT_NE(scsi->instance, fabric->instance);
}

// The size of a block device is asked once per started second of the time-out, 1 s apart
// on the machine's clock, until the device answers with a size.
TEST_F(BlockDrivesTest, BlockSizePolls) {
  struct Row {
    uint32_t timeout_ms;
    bool device_exists;
    uint32_t failing_queries;  // length queries of a device that exists
    size_t attempts;
    uint64_t elapsed_ms;
    int rc;
  };
  const std::vector<Row> rows = {
      {0, true, 0, 0, 0, -22},     {1000, false, 0, 1, 0, -22}, {2500, false, 0, 3, 2000, -22},
      {2500, true, 2, 3, 2000, 0}, {2500, true, 3, 3, 2000, -22}, {1, true, 0, 1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("timeout " + std::to_string(row.timeout_ms) + " exists " + std::to_string(row.device_exists) +
                 " failing " + std::to_string(row.failing_queries));
    const std::string path = row.device_exists ? scsi_path(kDisk128) : "\\\\?\\scsi#disk&ven_gone#0#{none}";
    m->journal().clear();
    if (row.failing_queries != 0) {
      ASSERT_TRUE(m->storage().fail_length_queries(sim::widen(path), row.failing_queries));
    }
    const uint64_t before = GetTickCount64();
    int rc = 1;
    auto drive = make(record(kvapi::PDT_GENERIC_BLK, "kavri.blk:" + path, 0, row.timeout_ms), &rc);
    const uint64_t elapsed = GetTickCount64() - before;
    size_t attempts = 0;
    for (const auto& e : m->journal().calls("CreateFileA")) attempts += e.detail == path;
    EXPECT_EQ(attempts, row.attempts);
    EXPECT_EQ(elapsed, row.elapsed_ms);
    EXPECT_EQ(rc, row.rc);
    EXPECT_EQ(drive->state == kvapi::PDS_MISSING, row.rc != 0);
    EXPECT_EQ(block_objects().size(), row.rc == 0 ? 1u : 0u);
    m->storage().fail_length_queries(sim::widen(path), 0);
  }
}

// An id outside the per-instance arrays from BLK_CREATE is given back at once: the block
// object goes, the drive stays missing, and the IPC page is not written.
TEST_F(BlockDrivesTest, InstanceBeyondTheArraysIsRefused) {
  for (const auto& cfg : {record(kvapi::PDT_SCSI, kGuid128), record(kvapi::PDT_NVME_FABRIC, namespace_wwid(0)),
                          record(kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi_path(kDisk129))}) {
    SCOPED_TRACE(cfg.guid());
    std::memset(&ipc_, 0x5A, sizeof(ipc_));
    const IPCPage before = ipc_;
    m->raid_driver()->choose_instance_id(sim::RaidIdSource::kBlkCreate, 32);
    m->journal().clear();
    LogCapture log;
    int rc = 1;
    auto drive = make(cfg, &rc);
    EXPECT_EQ(rc, -22);
    EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
    EXPECT_EQ(drive->instance, -1);
    EXPECT_EQ(driver_requests(IOCTL_BLK_CREATE), 1u);
    EXPECT_EQ(driver_requests(IOCTL_BLK_DESTROY), 1u);
    EXPECT_FALSE(m->raid_driver()->instance(32).has_value());
    EXPECT_TRUE(block_objects().empty());
    EXPECT_EQ(std::memcmp(&ipc_, &before, sizeof(ipc_)), 0);
    EXPECT_GE(log.count_from(spdlog::level::err), 1u);
    // Nothing is left to give back.
    m->journal().clear();
    drive.reset();
    EXPECT_EQ(driver_requests(), 0u);
  }
}

// The fabric drive takes the namespace the inventory records for its identifier; an
// identifier it does not know leaves the drive missing, and the set-up succeeds.
TEST_F(BlockDrivesTest, UnknownFabricIdentifierLeavesTheDriveMissing) {
  LogCapture log;
  m->journal().clear();
  int rc = 1;
  auto drive = make(record(kvapi::PDT_NVME_FABRIC, "eui.00000000deadbeef"), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
  EXPECT_EQ(drive->instance, -1);
  EXPECT_TRUE(drive->devpath.empty());
  EXPECT_EQ(driver_requests(), 0u);
  // Coming back needs the namespace: a hot plug that does not find it fails.
  EXPECT_EQ(drive->hot_plug(), -2);
  EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
  EXPECT_TRUE(log.has(spdlog::level::err, "PD1 hot_plugged: failed to init drive"));
  EXPECT_EQ(drive->dealloc(), 0);  // nothing to deallocate
  EXPECT_TRUE(log.has(spdlog::level::warn, "Cannot dealloc missing PD"));
}

// Deallocation covers the usable sectors, leaves the metadata behind them, and is done
// only where the drive's own namespace reports that deallocated blocks read as zeros:
// Dataset Management alone is not enough, and neither is another namespace of the same
// controller.
TEST_F(BlockDrivesTest, FabricDeallocation) {
  auto write = [](KavriPhysicalDrive& drive, uint64_t offset, uint8_t value) {
    std::vector<uint8_t> data(8192, value);
    KAVRI_INTERNAL_IO_PARAM request{};
    request.type = KAVRI_INTERNAL_IO_WRITE;
    request.buffer = reinterpret_cast<uint64_t>(data.data());
    request.offset = offset;
    request.length = data.size();
    ASSERT_EQ(drive.internal_io(request), 0);
  };
  auto reads = [](const KavriPhysicalDrive& drive, uint64_t offset, uint8_t value) {
    std::vector<uint8_t> data(8192, 0x11);
    EXPECT_EQ(dev_rw_at_offset(drive.devpath, data.data(), offset, data.size(), true), 0);
    for (uint8_t b : data) {
      if (b != value) return false;
    }
    return true;
  };
  struct Case {
    const char* name;
    size_t controller;
    int nsid;
    bool zeroes;  // deallocated and reads zeros; else refused (-129) and untouched
  };
  const Case cases[] = {
      {"namespace 1 that reads zeros", 2, 1, true},
      {"Dataset Management alone", kDsmCtrl, 1, false},
      {"namespace 2 that does not read zeros, behind a namespace 1 that does", kZeroFirstCtrl, 2, false},
      {"namespace 2 that reads zeros, behind a namespace 1 that does not", kZeroSecondCtrl, 2, true},
      {"namespace 1 that does not read zeros, beside a namespace 2 that does", kZeroSecondCtrl, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wwid = namespace_wwid(c.controller, c.nsid);
    ASSERT_FALSE(wwid.empty());
    int rc = 1;
    auto drive = make(record(kvapi::PDT_NVME_FABRIC, wwid), &rc);
    ASSERT_EQ(rc, 0);
    auto& fabric = static_cast<NVMeFabricDrive&>(*drive);
    EXPECT_EQ(fabric.inventory_nsid, static_cast<uint32_t>(c.nsid));
    EXPECT_EQ(drive->devpath, sim::narrow(m->storage().nvme_namespace_disk_path(c.controller, c.nsid)));
    EXPECT_EQ(fabric.support & (NVME_SUPPORT_DSM | NVME_SUPPORT_DEALLOC_ZEROES),
              NVME_SUPPORT_DSM | (c.zeroes ? NVME_SUPPORT_DEALLOC_ZEROES : 0));
    const uint64_t meta = drive->sector_num * 512;
    write(*drive, 0, 0xAB);
    write(*drive, meta - 8192, 0xAC);
    write(*drive, meta, 0xAD);
    const std::string first_ns = sim::narrow(m->storage().nvme_disk_path(c.controller));
    std::vector<uint8_t> other(8192, 0x5C);
    if (c.nsid == 2) {
      ASSERT_EQ(dev_rw_at_offset(first_ns, other.data(), 0, other.size(), false), 0);
    }
    LogCapture log;
    EXPECT_EQ(drive->dealloc(), c.zeroes ? 0 : -129);
    EXPECT_EQ(log.has(spdlog::level::debug, "PD1 does not support dealloc"), !c.zeroes);
    EXPECT_TRUE(reads(*drive, 0, c.zeroes ? 0 : 0xAB));
    EXPECT_TRUE(reads(*drive, meta - 8192, c.zeroes ? 0 : 0xAC));
    EXPECT_TRUE(reads(*drive, meta, 0xAD));
    if (c.nsid == 2) {
      // The controller's other namespace is left alone.
      std::fill(other.begin(), other.end(), 0x11);
      ASSERT_EQ(dev_rw_at_offset(first_ns, other.data(), 0, other.size(), true), 0);
      EXPECT_EQ(other, std::vector<uint8_t>(8192, 0x5C));
    }
  }

  // A device that went away fails the request.
  int rc = 1;
  auto drive = make(record(kvapi::PDT_NVME_FABRIC, namespace_wwid(2)), &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(m->storage().set_disk_present(m->storage().nvme_disk_path(2), false));
  EXPECT_LT(drive->dealloc(), 0);
  ASSERT_TRUE(m->storage().set_disk_present(m->storage().nvme_disk_path(2), true));
}

// What a real save writes into the metadata area, a configuration longer than a block and
// not a whole number of them, passes the check through path I/O.
TEST_F(BlockDrivesTest, SavedConfigurationPassesTheCheck) {
  KavriConfig config;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(config.add_pd("naa.5000C5000000" + std::to_string(1000 + i) + std::string(61, 'x'), kvapi::PDT_SCSI,
                            0, i, 20000, 0, 0),
              i);
  }
  KavriConfig::PdMap pds;
  std::vector<std::shared_ptr<KavriPhysicalDrive>> drives;
  int rc = 1;
  for (const auto& cfg : {record(kvapi::PDT_SCSI, kGuid128), record(kvapi::PDT_NVME_FABRIC, namespace_wwid(0)),
                          record(kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi_path(kDisk129))}) {
    std::shared_ptr<KavriPhysicalDrive> d = make(cfg, &rc);
    ASSERT_EQ(rc, 0);
    drives.push_back(d);
    pds[d->guid] = d;
  }
  ASSERT_EQ(config.write(pds), 0);
  const uint64_t epoch = config.record().config_epoch();
  std::string bytes;
  ASSERT_TRUE(config.record().SerializeToString(&bytes));
  ASSERT_GT(bytes.size(), 4096u);
  ASSERT_NE(bytes.size() % 512, 0u);
  for (const auto& d : drives) {
    SCOPED_TRACE(d->guid);
    EXPECT_EQ(d->check_metadata(epoch, config.record().uuid_high(), config.record().uuid_low()), 0);
    EXPECT_EQ(d->check_metadata(epoch + 1, config.record().uuid_high(), config.record().uuid_low()), -22);
    EXPECT_EQ(d->flags & kvapi::PDF_DISABLED, 0u);
  }
}

// The fabric drive's write cache is the namespace controller's; a drive flagged
// PDF_VWC_OFF switches it off when it is set up.
TEST_F(BlockDrivesTest, FabricWriteCache) {
  int rc = 1;
  auto made = make(record(kvapi::PDT_NVME_FABRIC, namespace_wwid(0)), &rc);
  ASSERT_EQ(rc, 0);
  uint8_t enabled = 7;
  ASSERT_EQ(made->get_vwc(&enabled), 0);
  EXPECT_EQ(enabled, 1);
  ASSERT_EQ(made->set_vwc(0), 0);
  EXPECT_NE(made->flags & kvapi::PDF_VWC_OFF, 0u);
  ASSERT_EQ(made->get_vwc(&enabled), 0);
  EXPECT_EQ(enabled, 0);
  made.reset();

  auto cfg = record(kvapi::PDT_NVME_FABRIC, namespace_wwid(1));
  cfg.set_flags(kvapi::PDF_VWC_OFF);
  auto flagged = make(cfg, &rc);
  ASSERT_EQ(rc, 0);
  bool on = true;
  ASSERT_EQ(nvme_get_vwc_by_path(nvme_path(1), &on), 0);
  EXPECT_FALSE(on);

  // The flush reaches the namespace's controller: what its cache held survives a power cut.
  {
    auto cached = make(record(kvapi::PDT_NVME_FABRIC, namespace_wwid(2)), &rc);
    ASSERT_EQ(rc, 0);
    std::vector<uint8_t> data(8192, 0x6B);
    KAVRI_INTERNAL_IO_PARAM request{};
    request.type = KAVRI_INTERNAL_IO_WRITE;
    request.buffer = reinterpret_cast<uint64_t>(data.data());
    request.offset = 1 << 20;
    request.length = data.size();
    ASSERT_EQ(cached->internal_io(request), 0);
    ASSERT_EQ(cached->flush(), 0);
    m->nvme().controller(2).power_cut();
    std::vector<uint8_t> back(data.size(), 0);
    ASSERT_EQ(dev_rw_at_offset(cached->devpath, back.data(), request.offset, back.size(), true), 0);
    EXPECT_EQ(back, data);
  }

  // Without a cache: reported off, and nothing to switch.
  auto& fabric = static_cast<NVMeFabricDrive&>(*flagged);
  fabric.support = NVME_SUPPORT_DEALLOC_ZEROES;
  enabled = 7;
  EXPECT_EQ(fabric.get_vwc(&enabled), 0);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(fabric.set_vwc(0), -129);

  // A SCSI disk's cache is not asked; a block device has none to ask.
  auto scsi = make(record(kvapi::PDT_SCSI, kGuid128), &rc);
  enabled = 7;
  EXPECT_EQ(scsi->get_vwc(&enabled), 0);
  EXPECT_EQ(enabled, 7);
  EXPECT_EQ(scsi->set_vwc(0), 0);
  auto blk = make(record(kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi_path(kDisk129)), &rc);
  EXPECT_EQ(blk->get_vwc(&enabled), -129);
  EXPECT_EQ(blk->set_vwc(0), -129);
  EXPECT_EQ(scsi->dealloc(), -129);
  EXPECT_EQ(blk->dealloc(), -129);
}

// Internal I/O goes to the device path: any byte range, the bytes around it untouched; a
// flush goes there too; an unknown request type fails with -1.
TEST_F(BlockDrivesTest, PathIoRoundTrip) {
  int rc = 1;
  auto drive = make(record(kvapi::PDT_SCSI, kGuid128), &rc);
  ASSERT_EQ(rc, 0);
  std::vector<uint8_t> around(3 * 4096, 0xEE);
  ASSERT_EQ(dev_rw_at_offset(drive->devpath, around.data(), 4096, around.size(), false), 0);

  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  KAVRI_INTERNAL_IO_PARAM request{};
  request.type = KAVRI_INTERNAL_IO_WRITE;
  request.buffer = reinterpret_cast<uint64_t>(data.data());
  request.offset = 4096 + 100;
  request.length = data.size();
  ASSERT_EQ(drive->internal_io(request), 0);
  EXPECT_EQ(request.pd_id, 1u);
  EXPECT_EQ(request.instance, static_cast<uint32_t>(drive->instance));

  std::vector<uint8_t> back(data.size(), 0);
  request.type = KAVRI_INTERNAL_IO_READ;
  request.buffer = reinterpret_cast<uint64_t>(back.data());
  ASSERT_EQ(drive->internal_io(request), 0);
  EXPECT_EQ(back, data);

  ASSERT_EQ(dev_rw_at_offset(drive->devpath, around.data(), 4096, around.size(), true), 0);
  for (size_t i = 0; i < around.size(); ++i) {
    const bool written = i >= 100 && i < 100 + data.size();
    ASSERT_EQ(around[i], written ? data[i - 100] : 0xEE) << i;
  }

  // The metadata area behind the usable sectors is reached the same way.
  request.type = KAVRI_INTERNAL_IO_WRITE;
  request.buffer = reinterpret_cast<uint64_t>(data.data());
  request.offset = drive->sector_num * 512 + 4096;
  ASSERT_EQ(drive->internal_io(request), 0);
  request.type = KAVRI_INTERNAL_IO_READ;
  request.buffer = reinterpret_cast<uint64_t>(back.data());
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(drive->internal_io(request), 0);
  EXPECT_EQ(back, data);

  LogCapture log;
  request.offset = 128 * kMiB - 4096;  // runs off the end of the device
  EXPECT_EQ(drive->internal_io(request), -5);
  EXPECT_TRUE(log.has(spdlog::level::err, "PD1: Failed to do internal IO: -5"));

  request.type = 7;
  EXPECT_EQ(drive->internal_io(request), -1);
  EXPECT_TRUE(log.has(spdlog::level::err, "Unknown internal req type 7"));
  EXPECT_EQ(drive->flush(), 0);
  EXPECT_FALSE(log.has(spdlog::level::err, "Unknown internal req type 2"));
  // A disk that went away fails the flush.
  ASSERT_TRUE(m->storage().set_disk_present(m->storage().scsi_disk_path(kDisk128), false));
  EXPECT_EQ(drive->flush(), -13);
  EXPECT_TRUE(log.has(spdlog::level::err, "PD1: Failed to flush the write cache: -13"));
  ASSERT_TRUE(m->storage().set_disk_present(m->storage().scsi_disk_path(kDisk128), true));
}

// Removal destroys the block object and makes the drive missing; a second removal is
// refused. While the disk is away the drive cannot come back; once it has returned a hot
// plug sets the drive up again with a new block object over the same data.
TEST_F(BlockDrivesTest, RemovalAndReturn) {
  const std::vector<kvapi::PhysicalDriveConfig> records = {
      record(kvapi::PDT_SCSI, kGuid128),
      record(kvapi::PDT_NVME_FABRIC, namespace_wwid(3)),
      record(kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi_path(kDisk129)),
  };
  const std::vector<std::string> paths = {scsi_path(kDisk128), nvme_path(3), scsi_path(kDisk129)};
  const std::vector<int> away_rc = {-22, -2, -22};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].guid());
    int rc = 1;
    auto drive = make(records[i], &rc);
    ASSERT_EQ(rc, 0);
    const int32_t first = drive->instance;
    ASSERT_EQ(block_objects().size(), 1u);
    std::vector<uint8_t> data(4096, static_cast<uint8_t>(0x40 + i));
    KAVRI_INTERNAL_IO_PARAM request{};
    request.type = KAVRI_INTERNAL_IO_WRITE;
    request.buffer = reinterpret_cast<uint64_t>(data.data());
    request.offset = drive->sector_num * 512;
    request.length = data.size();
    ASSERT_EQ(drive->internal_io(request), 0);

    LogCapture log;
    ASSERT_TRUE(m->storage().set_disk_present(sim::widen(paths[i]), false));
    EXPECT_EQ(drive->hot_remove(), 0);
    EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
    EXPECT_EQ(drive->instance, -1);
    EXPECT_EQ(ipc_.pd_state[first], static_cast<uint32_t>(kvapi::PDS_MISSING));
    EXPECT_TRUE(block_objects().empty());
    m->journal().clear();
    EXPECT_EQ(drive->hot_remove(), -103);
    EXPECT_TRUE(log.has(spdlog::level::warn, "PD1/ hotremoved in missing state"));
    EXPECT_EQ(driver_requests(), 0u);

    EXPECT_EQ(drive->hot_plug(), away_rc[i]);
    EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
    EXPECT_TRUE(block_objects().empty());

    ASSERT_TRUE(m->storage().set_disk_present(sim::widen(paths[i]), true));
    log.clear();
    EXPECT_EQ(drive->hot_plug(), 0);
    std::string plugged = "PD1 hot_plugged: guid " + records[i].guid() + " devpath " + paths[i] +
                          " state unconfigured good";
    if (i == 2) plugged += " nrq 65 qlen 9";
    EXPECT_TRUE(log.has(spdlog::level::info, plugged)) << plugged;
    EXPECT_EQ(drive->state, kvapi::PDS_UNCONFIGURED_GOOD);
    ASSERT_EQ(block_objects().size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(block_objects()[0].id), drive->instance);
    std::vector<uint8_t> back(4096, 0);
    request.type = KAVRI_INTERNAL_IO_READ;
    request.buffer = reinterpret_cast<uint64_t>(back.data());
    ASSERT_EQ(drive->internal_io(request), 0);
    EXPECT_EQ(back, data);
    drive.reset();
    EXPECT_TRUE(block_objects().empty());
  }
}

// Reset is the block object's reset, with the drive's drive group.
TEST_F(BlockDrivesTest, ResetNamesTheDriveGroup) {
  for (auto cfg : {record(kvapi::PDT_SCSI, kGuid128), record(kvapi::PDT_NVME_FABRIC, namespace_wwid(0)),
                   record(kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi_path(kDisk129))}) {
    SCOPED_TRACE(cfg.guid());
    cfg.set_dg_id(2);
    int rc = 1;
    auto drive = make(cfg, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(drive->do_reset(), 0);
    auto object = m->raid_driver()->instance(static_cast<uint32_t>(drive->instance));
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->dg_id, 2u);
    EXPECT_EQ(object->resets, 1u);

    LogCapture log;
    m->raid_driver()->add_fault({IOCTL_BLK_RESET, 1, ERROR_IO_DEVICE});
    EXPECT_EQ(drive->do_reset(), -5);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to reset PD1"));
  }
}

// The SCSI drive's LED shows its state, or the locate pattern while PDF_LOCATING is set;
// the other two types have no LED.
TEST_F(BlockDrivesTest, ScsiLed) {
  int rc = 1;
  auto drive = make(record(kvapi::PDT_SCSI, kGuid128), &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(led_->ops(), std::vector<std::string>{"set_pd_state_led"});  // the state change of the set-up
  EXPECT_EQ(led_->calls[0].info.state, kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(led_->calls[0].info.dev_path, scsi_path(kDisk128));
  EXPECT_EQ(led_->calls[0].info.slot_key, -1);
  drive->flags |= kvapi::PDF_LOCATING;
  drive->update_led();
  EXPECT_EQ(led_->ops().back(), "locate_pd");

  led_->calls.clear();
  auto fabric = make(record(kvapi::PDT_NVME_FABRIC, namespace_wwid(0)), &rc);
  auto blk = make(record(kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi_path(kDisk129)), &rc);
  fabric->update_led();
  blk->update_led();
  fabric.reset();
  blk.reset();
  EXPECT_TRUE(led_->calls.empty());

  // Without an LED control nothing is asked.
  auto dark = std::make_unique<SCSIDrive>(handle_, nullptr, nullptr, nullptr, &ipc_, record(kvapi::PDT_SCSI, kGuid129));
  ASSERT_EQ(dark->init_scsi_drive(0), 0);
  dark->update_led();
  dark.reset();
  EXPECT_TRUE(led_->calls.empty());
}

// A SCSI drive's destructor destroys its block object unless it is missing, and always
// releases its LED.
TEST_F(BlockDrivesTest, ScsiDestructor) {
  int rc = 1;
  auto drive = make(record(kvapi::PDT_SCSI, kGuid128), &rc);
  ASSERT_EQ(rc, 0);
  led_->calls.clear();
  m->journal().clear();
  LogCapture log;
  drive.reset();
  EXPECT_EQ(driver_requests(IOCTL_BLK_DESTROY), 1u);
  EXPECT_TRUE(block_objects().empty());
  ASSERT_EQ(led_->ops(), std::vector<std::string>{"release_pd_led"});
  EXPECT_EQ(led_->calls[0].info.dev_path, scsi_path(kDisk128));
  EXPECT_TRUE(log.has(spdlog::level::info, std::string("PD1 destroyed: guid ") + kGuid128));

  auto missing = make(record(kvapi::PDT_SCSI, "naa.5000C5000000FFFF"), &rc);
  EXPECT_EQ(rc, -22);
  EXPECT_EQ(missing->state, kvapi::PDS_MISSING);
  led_->calls.clear();
  m->journal().clear();
  missing.reset();
  EXPECT_EQ(driver_requests(), 0u);
  ASSERT_EQ(led_->ops(), std::vector<std::string>{"release_pd_led"});
  EXPECT_EQ(led_->calls[0].info.state, kvapi::PDS_MISSING);
}

}  // namespace
}  // namespace kavri
