// The drive factory, the fake drive and the identifier lookup on the simulated machine:
// the real RAID driver stand-in, storage stack, DMA space and GPU device; only the LED
// control is a recording fake.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/led/led_control.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_inventory.h"
#include "kavriserver/storage/block_drives.h"
#include "kavriserver/storage/fake_drive.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/nvme_pci_drive.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri {
namespace {

// Records every call it receives.
class RecordingLed : public LedControl {
 public:
  // Call names in the order received. Tests compare the list with empty to show that no LED was
  // touched.
  std::vector<std::string> calls;
  int set_config(const kvapi::LedConfig&) override {
    calls.push_back("set_config");
    return 0;
  }
  void query_led_reg(uint64_t, int) override { calls.push_back("query_led_reg"); }
  // Answers as if no slot were known. All ones in the low 32 bits is also what get_led_target
  // turns into slot key -1.
  int get_slot_by_bdf(uint64_t, uint32_t* slot) override {
    calls.push_back("get_slot_by_bdf");
    *slot = ~0u;
    return -2;
  }
  void set_pd_state_led(const PdLedInfo&) override { calls.push_back("set_pd_state_led"); }
  void locate_pd(const PdLedInfo&) override { calls.push_back("locate_pd"); }
  void set_pd_led_pattern(const PdLedInfo&, kvapi::LedPattern) override { calls.push_back("set_pd_led_pattern"); }
  void release_pd_led(const PdLedInfo&) override { calls.push_back("release_pd_led"); }
};

// Builds a stored record for a drive in no group. A restricted value of 0 means no limit on the
// size, as the fake drive's size cases show.
kvapi::PhysicalDriveConfig record(int pd_id, int pd_type, const std::string& guid, uint32_t flags = 0,
                                  uint64_t restricted = 0) {
  kvapi::PhysicalDriveConfig cfg;
  cfg.set_pd_id(pd_id);
  cfg.set_dg_id(-1);
  cfg.set_guid(guid);
  // The cast lets a test store numbers that name no drive type, such as 7 and -1.
  cfg.set_pd_type(static_cast<kvapi::PhysicalDriveType>(pd_type));
  cfg.set_flags(flags);
  // All ones is the position clear_rebuild leaves behind, so the record looks like a drive with no
  // rebuild to resume.
  cfg.set_rebuild_pos(~uint64_t{0});
  cfg.set_timeout_ms(20000);
  cfg.set_restricted_nr_sects(restricted);
  return cfg;
}

// The default machine with the GPU's small pools, NVMe controller 0 on NUMA node 1 and two
// more SCSI disks of 256 MiB (naa.5000C50000000001 and ...02, SCSI disks 1 and 2).
nlohmann::json factory_machine() {
  return test_util::gpu_machine_description([](nlohmann::json& d) {
    d["nvme_controllers"][0]["numa_node"] = 1;
    // n ends the product, the serial and the identifier, which keeps the three in step: "1" gives
    // KVF001 and 5000c50000000001. At 512 bytes a block, 524288 blocks make the 256 MiB.
    for (const char* n : {"1", "2"}) {
      d["scsi_disks"].push_back(
          {{"vendor", "ACME"},
           {"product", std::string("Disk ") + n},
           {"serial", std::string("KVF00") + n},
           {"blocks", 524288},
           {"identifiers", nlohmann::json::array({{{"type", "naa"}, {"hex", std::string("5000c5000000000") + n}}})}});
    }
  });
}

// Brings up a fresh simulated machine and the objects a drive needs for each test. Drives made by
// a test are its locals, so they are gone before TearDown drops the DMA space that holds the IPC
// page.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_util::bind_test_cc_events();
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    // Built in order of need: the GPU device takes the handle, the DMA space takes both, and the
    // IPC page lies in the DMA space. ASSERT stops at the first one missing, so no later step uses
    // a null pointer.
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
    dma_ = DMASpace::create(handle_, gpu_);
    ASSERT_TRUE(dma_);
    ipc_ = reinterpret_cast<IPCPage*>(dma_->get_ipc_page().host_addr);
    ASSERT_NE(ipc_, nullptr);
    // A non-zero pattern makes a stray write of zeros show up as well, which the byte comparison
    // in FakeDriveRefusesAnIdOutsideTheArrays relies on.
    std::memset(ipc_, 0xEE, sizeof(IPCPage));
    db_ = KavriEventDB::instance();
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    // The fixture's own reference goes first, then the shared instance, then the DMA space and the
    // GPU device in the reverse of their creation.
    db_.reset();
    KavriEventDB::release_instance();
    dma_.reset();
    gpu_.reset();
  }

  std::unique_ptr<KavriPhysicalDrive> create(const kvapi::PhysicalDriveConfig& cfg) {
    return create_physical_drive(handle_, dma_, gpu_, led_, ipc_, cfg);
  }
  sim::RaidDriver& driver() { return *machine_->raid_driver(); }

  // The WWID the NVMe inventory records for namespace 1 of controller i.
  std::string namespace_wwid(size_t i) {
    // Lists the machine afresh on each call, so it needs the simulated machine but not the
    // fixture's drives. at() throws when the controller or namespace 1 is absent, which fails the
    // test.
    NvmeInventory inventory;
    EXPECT_EQ(list_disk_info(&inventory), 0);
    return inventory.ctrls.at(machine_->nvme().nqn(i)).namespaces.at(1).wwid;
  }

  // Declared first, so it is built before and destroyed after all the members below that talk to
  // it.
  sim::ScopedMachine machine_{factory_machine()};
  std::shared_ptr<KavriWinHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  IPCPage* ipc_ = nullptr;
  std::shared_ptr<RecordingLed> led_ = std::make_shared<RecordingLed>();
  std::shared_ptr<KavriEventDB> db_;
};

// Each type its class, set up and present; the forwarding flag survives only on NVMe over
// PCIe.
TEST_F(FactoryTest, EachTypeBuildsItsDriveClass) {
  // Disk 2 serves the block case and disk 1 the SCSI case, so the two never open the same device.
  const std::string scsi2 = sim::narrow(machine_->storage().scsi_disk_path(2));
  struct Case {
    int type;
    std::string guid;
    // The lambdas capture nothing, so they convert to plain function pointers and the table needs
    // no std::function.
    bool (*is_class)(KavriPhysicalDrive*);
  };
  // Each row names a different device. The NVMe PCIe row uses controller 0, the one
  // factory_machine places on NUMA node 1, and the fabric row uses a namespace of controller 1.
  const Case cases[] = {
      {kvapi::PDT_NVME_PCI, machine_->nvme().nqn(0),
       [](KavriPhysicalDrive* p) { return dynamic_cast<NVMePCIDrive*>(p) != nullptr; }},
      {kvapi::PDT_NVME_FABRIC, namespace_wwid(1),
       [](KavriPhysicalDrive* p) { return dynamic_cast<NVMeFabricDrive*>(p) != nullptr; }},
      {kvapi::PDT_SCSI, "naa.5000C50000000001",
       [](KavriPhysicalDrive* p) { return dynamic_cast<SCSIDrive*>(p) != nullptr; }},
      {kvapi::PDT_FAKE, "kavri.fake:f",
       [](KavriPhysicalDrive* p) { return dynamic_cast<FakeDrive*>(p) != nullptr; }},
      {kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi2,
       [](KavriPhysicalDrive* p) { return dynamic_cast<BlockDeviceDrive*>(p) != nullptr; }},
  };
  test_util::LogCapture log;
  int pd_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guid);
    // Both flags are asked for on every type: the base constructor must strip the forwarding flag
    // from all but NVMe over PCIe and keep PDF_USED, which makes the state online.
    auto pd = create(record(pd_id++, c.type, c.guid, kvapi::PDF_DBLFWD | kvapi::PDF_USED));
    ASSERT_NE(pd, nullptr);
    EXPECT_TRUE(c.is_class(pd.get()));
    EXPECT_EQ(pd->pd_type, c.type);
    EXPECT_EQ(pd->guid, c.guid);
    EXPECT_EQ((pd->flags & kvapi::PDF_DBLFWD) != 0, c.type == kvapi::PDT_NVME_PCI);
    EXPECT_TRUE(pd->flags & kvapi::PDF_USED);
    EXPECT_NE(pd->state, kvapi::PDS_MISSING);
    EXPECT_GE(pd->instance, 0);
    EXPECT_GT(pd->sector_num, 0u);
    // Only an NVMe drive on the PCIe bus knows its node.
    EXPECT_EQ(pd->get_numa_node(), c.type == kvapi::PDT_NVME_PCI ? 1 : -1);
    // The expected line is put together from the drive's own fields, so it checks the wording and
    // order but not the numbers themselves. "online" follows from PDF_USED.
    const std::string created = "PD" + std::to_string(pd->pd_id) + " created: guid " + c.guid +
                                " state online nrq " + std::to_string(pd->nrq) + " qlen " + std::to_string(pd->qlen);
    if (c.type == kvapi::PDT_GENERIC_BLK) {
      EXPECT_TRUE(log.has(spdlog::level::info, created + " sects " + std::to_string(pd->sector_num)));
    } else if (c.type != kvapi::PDT_NVME_PCI) {
      // This branch covers the fake drive too, although create_physical_drive logs nothing for it:
      // its line has to come from the drive itself.
      EXPECT_TRUE(log.has(spdlog::level::info, created));
    }
  }
  // Every id is given back but the NVMe controller's, which it keeps while it stays bound.
  for (const auto& info : driver().instances()) EXPECT_EQ(info.kind, sim::RaidInstanceInfo::Kind::kNvme) << info.id;
}

// What a save writes is current on every drive type the factory builds; a fake drive
// carries none and passes without being read.
TEST_F(FactoryTest, ASavedConfigurationPassesTheCheckOnEveryType) {
  KavriConfig config;
  KavriConfig::PdMap pds;
  const std::string scsi2 = sim::narrow(machine_->storage().scsi_disk_path(2));
  int pd_id = 0;
  // The same five devices as above but with no flags set, so each starts as unconfigured good.
  for (const auto& [type, guid] : std::vector<std::pair<int, std::string>>{
           {kvapi::PDT_NVME_PCI, machine_->nvme().nqn(0)},
           {kvapi::PDT_NVME_FABRIC, namespace_wwid(1)},
           {kvapi::PDT_SCSI, "naa.5000C50000000001"},
           {kvapi::PDT_FAKE, "kavri.fake:f"},
           {kvapi::PDT_GENERIC_BLK, "kavri.blk:" + scsi2}}) {
    // Held by shared_ptr because the map passed to write() shares the drives; they must stay alive
    // for the checks after the save.
    std::shared_ptr<KavriPhysicalDrive> pd = create(record(pd_id, type, guid));
    ASSERT_NE(pd, nullptr);
    ASSERT_EQ(pd->state, kvapi::PDS_UNCONFIGURED_GOOD) << guid;
    pds[guid] = pd;
    ++pd_id;
  }
  ASSERT_EQ(config.write(pds), 0);
  const kvapi::KavriConfig& saved = config.record();
  for (const auto& [guid, pd] : pds) {
    SCOPED_TRACE(guid);
    const bool fake = pd->pd_type == kvapi::PDT_FAKE;
    EXPECT_EQ(pd->check_metadata(saved.config_epoch(), saved.uuid_high(), saved.uuid_low()), 0);
    // Asking for one epoch less makes the stored configuration the newer one. That is refused with
    // -22 but must not disable the drive. The fake drive answers 0 because check_metadata returns
    // before it reads anything.
    EXPECT_EQ(pd->check_metadata(saved.config_epoch() - 1, saved.uuid_high(), saved.uuid_low()), fake ? 0 : -22);
    EXPECT_EQ(pd->flags & kvapi::PDF_DISABLED, 0u) << "a newer configuration is no reason to go offline";
    // Flipping the lowest bit is enough to make the UUID differ. This check has to come last,
    // because it takes the drive offline and a later check would no longer meet a good drive.
    EXPECT_EQ(pd->check_metadata(saved.config_epoch(), saved.uuid_high(), saved.uuid_low() ^ 1), fake ? 0 : -22);
    EXPECT_EQ((pd->flags & kvapi::PDF_DISABLED) != 0, !fake) << "another array's drive goes offline";
  }
}

TEST_F(FactoryTest, TypesThatNameNoDriveClassBuildNothing) {
  // PDT_NVME_FABRIC_NS is a real type that resolve_pd_guid reports, yet it has no drive class; 7
  // and -1 are plain numbers. The casts give the list a single element type.
  for (const int type : {static_cast<int>(kvapi::PDT_UNKNOWN), static_cast<int>(kvapi::PDT_NVME_FABRIC_NS), 7, -1}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(create(record(1, type, "kavri.nvmeof:x")), nullptr);
  }
  // A null result must leave nothing behind: no driver id taken and no LED call made.
  EXPECT_TRUE(driver().instances().empty());
  EXPECT_TRUE(led_->calls.empty());
}

// A fake drive takes a driver id, reports its size and publishes its state; destroying it
// gives the id back.
TEST_F(FactoryTest, FakeDriveSizesAndLifecycle) {
  struct Case {
    uint64_t restricted;
    uint64_t sectors;
  };
  // A limit of 0 gives the full 0x80000000 sectors, which is 1 TiB at 512 bytes each. 1001 is
  // rounded down to 1000, and a limit one past the full size is cut back to it.
  const Case cases[] = {{0, 0x80000000}, {1000, 1000}, {1001, 1000}, {0x80000000, 0x80000000},
                        {0x80000001, 0x80000000}};
  int pd_id = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restricted);
    auto pd = create(record(pd_id, kvapi::PDT_FAKE, "kavri.fake:disk" + std::to_string(pd_id),
                            kvapi::PDF_DBLFWD | kvapi::PDF_USED, c.restricted));
    ASSERT_NE(pd, nullptr);
    ASSERT_NE(dynamic_cast<FakeDrive*>(pd.get()), nullptr);
    EXPECT_EQ(pd->sector_num, c.sectors);
    EXPECT_EQ(pd->guid, "kavri.fake:disk" + std::to_string(pd_id));
    // The drive adds its pd_id to the device path, "kavridev:fake3" for the first case, while
    // resolve_pd_guid gives the bare "kavridev:fake".
    EXPECT_EQ(pd->devpath, "kavridev:fake" + std::to_string(pd_id));
    EXPECT_EQ(pd->model, "KAVRI_Fake_PD");
    // Equal to kPdQpsPerInstance, so such a drive fills every record its instance owns in the
    // queue-pair table.
    EXPECT_EQ(pd->nrq, 65);
    EXPECT_EQ(pd->qlen, 9);
    EXPECT_EQ(pd->lba_shift, 9);
    // Comparing the whole word also shows that no other flag was added.
    EXPECT_EQ(pd->flags, static_cast<uint32_t>(kvapi::PDF_USED)) << "forwarding dropped";
    EXPECT_EQ(pd->state, kvapi::PDS_ONLINE);
    ASSERT_GE(pd->instance, 0);
    const auto instance = static_cast<uint32_t>(pd->instance);
    const auto info = driver().instance(instance);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, sim::RaidInstanceInfo::Kind::kAllocated);
    // update_state publishes these two. The page was filled with 0xEE, so the values can only come
    // from the drive.
    EXPECT_EQ(ipc_->pd_state[instance], static_cast<uint32_t>(kvapi::PDS_ONLINE));
    EXPECT_EQ(ipc_->rebuild_pos[instance], ~uint64_t{0});

    // The doorbells are the instance's own page in the DMA space, reached by the same host and GPU
    // addresses.
    const DMABuffer page = dma_->get_pd_page(instance);
    EXPECT_EQ(pd->get_doorbells().host_addr, page.host_addr);
    EXPECT_EQ(pd->get_doorbells().gpu_addr, page.gpu_addr);
    EXPECT_EQ(pd->get_db_stride(), 4);
    EXPECT_FALSE(pd->is_member_flag_set());
    // Starts at 7 so that the 0 checked below proves the call wrote it.
    uint8_t vwc = 7;
    EXPECT_EQ(pd->get_vwc(&vwc), 0);
    EXPECT_EQ(vwc, 0);
    // -129 is the answer for an unsupported operation, and path_set_vwc gives the same for a drive
    // without a write cache. dealloc and reset succeed instead.
    EXPECT_EQ(pd->set_vwc(1), -129);
    EXPECT_EQ(pd->dealloc(), 0);
    KAVRI_INTERNAL_IO_PARAM io{};
    EXPECT_EQ(pd->internal_io(io), -129);
    EXPECT_EQ(pd->hot_plug(), -129);
    EXPECT_EQ(pd->hot_remove(), -129);
    EXPECT_EQ(pd->flush(), -129);
    EXPECT_EQ(pd->get_nsid(), 1u);
    EXPECT_EQ(pd->get_numa_node(), -1);
    EXPECT_EQ(pd->reset(), 0);

    // This destroys the drive; pd->reset() just above was the drive's own operation.
    pd.reset();
    EXPECT_FALSE(driver().instance(instance).has_value()) << "the id is given back";
    ++pd_id;
  }
  EXPECT_TRUE(led_->calls.empty()) << "a fake drive has no LED";
}

// An id outside the IPC page's arrays is given back at once and the drive stays missing,
// with no byte of the page written; a refused allocation leaves it missing too, and its
// destruction sends nothing.
TEST_F(FactoryTest, FakeDriveRefusesAnIdOutsideTheArrays) {
  // Taken before any drive exists, to be compared byte for byte at the end.
  std::vector<uint8_t> before(sizeof(IPCPage));
  std::memcpy(before.data(), ipc_, sizeof(IPCPage));

  // 32 is the first id past the valid range 0 to 31, so instance_fits turns it down.
  driver().choose_instance_id(sim::RaidIdSource::kIdAlloc, 32);
  auto pd = create(record(0, kvapi::PDT_FAKE, "kavri.fake:a"));
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->state, kvapi::PDS_MISSING);
  EXPECT_EQ(pd->instance, -1);
  EXPECT_TRUE(driver().instances().empty()) << "id 32 freed";

  // The fault hits this allocation only; the third drive below gets its id normally.
  driver().add_fault({IOCTL_ID_ALLOC, 1, ERROR_GEN_FAILURE});
  auto refused = create(record(1, kvapi::PDT_FAKE, "kavri.fake:b"));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->state, kvapi::PDS_MISSING);
  EXPECT_EQ(refused->instance, -1);
  EXPECT_EQ(refused->sector_num, 0u);
  EXPECT_TRUE(refused->devpath.empty());

  // A later drive is not disturbed by the two: it takes an id and frees only its own.
  auto good = create(record(2, kvapi::PDT_FAKE, "kavri.fake:c"));
  ASSERT_EQ(good->state, kvapi::PDS_UNCONFIGURED_GOOD);
  const auto instance = static_cast<uint32_t>(good->instance);
  // Both failed drives are destroyed while the good one still holds its id, so a wrong free on
  // their part would be caught by the next check.
  pd.reset();
  refused.reset();
  EXPECT_TRUE(driver().instance(instance).has_value());
  good.reset();
  EXPECT_TRUE(driver().instances().empty());

  std::vector<uint8_t> after(sizeof(IPCPage));
  std::memcpy(after.data(), ipc_, sizeof(IPCPage));
  // A state takes 4 bytes and a rebuild position 8, so these are the start offsets of the good
  // drive's two entries. The loop skips those 12 bytes and demands that all others are unchanged.
  const size_t state_at = offsetof(IPCPage, pd_state) + instance * 4;
  const size_t pos_at = offsetof(IPCPage, rebuild_pos) + instance * 8;
  for (size_t i = 0; i < after.size(); ++i) {
    if ((i >= state_at && i < state_at + 4) || (i >= pos_at && i < pos_at + 8)) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
}

// ---- resolve_pd_guid ----

TEST_F(FactoryTest, ResolveIdentifiersByPrefix) {
  const std::string scsi0 = sim::narrow(machine_->storage().scsi_disk_path(0));
  const std::string nvme1 = sim::narrow(machine_->storage().nvme_disk_path(1));
  NvmeInventory inventory;
  ASSERT_EQ(list_disk_info(&inventory), 0);
  const std::string nqn1 = machine_->nvme().nqn(1);
  const std::string wwid1 = inventory.ctrls.at(nqn1).namespaces.at(1).wwid;

  struct Case {
    std::string id;
    int result;
    uint32_t type;   // 99: left as it was
    std::string path;  // "=": left as it was
  };
  // The rows also pin down what a failure leaves behind: an unknown SCSI identifier still sets the
  // type, while unknown NVMe ones touch neither output.
  const Case cases[] = {
      {"kavri.nvmeof:nqn.x:ns1", 0, kvapi::PDT_NVME_FABRIC_NS, "="},
      {"kavri.fake:", 0, kvapi::PDT_FAKE, "kavridev:fake"},
      {"kavri.fake:anything", 0, kvapi::PDT_FAKE, "kavridev:fake"},
      {"kavri.blk:", 0, kvapi::PDT_GENERIC_BLK, ""},
      {"kavri.blk:\\\\?\\some#disk", 0, kvapi::PDT_GENERIC_BLK, "\\\\?\\some#disk"},
      {"naa.600224800000000000000000000000A1", 0, kvapi::PDT_SCSI, scsi0},
      {"t10.NOSUCHDISK", -2, kvapi::PDT_SCSI, "="},
      // Without the point these are NVMe identifiers, and unknown.
      {"naa600224800000000000000000000000A1", -2, 99, "="},
      {"t10", -2, 99, "="},
      {"KAVRI.FAKE:x", -2, 99, "="},
      {nqn1, 0, kvapi::PDT_NVME_PCI, nvme1},
      {"nqn.2024-01.org.kavri.sim:nvme:NOSUCH", -2, 99, "="},
      {wwid1, 0, kvapi::PDT_NVME_PCI, nvme1},
      {"eui.0000000000000000", -2, 99, "="},
  };
  // Every identifier must resolve alike from a ready inventory and from one that resolve_pd_guid
  // lists itself.
  for (const bool given : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id + (given ? " (inventory given)" : " (inventory built)"));
      // Start values that no lookup produces, so an untouched output can be told from a written
      // one.
      std::string path = "=";
      uint32_t type = 99;
      EXPECT_EQ(resolve_pd_guid(c.id, &path, &type, given ? &inventory : nullptr), c.result);
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(path, c.path);
    }
  }
}

// A controller whose entry has no PCIe transport is a fabric drive; one without namespaces
// resolves nothing; an inventory that could not be listed finds nothing.
TEST_F(FactoryTest, ResolveFabricEmptyControllerAndFailedListing) {
  NvmeInventory inventory;
  ASSERT_EQ(list_disk_info(&inventory), 0);
  const std::string nqn2 = machine_->nvme().nqn(2);
  const std::string nqn3 = machine_->nvme().nqn(3);
  NvmeCtrlInfo& fabric = inventory.ctrls.at(nqn2);
  // Every path is changed, so none on PCIe remains. The edit is made in the test's copy, and the
  // simulated machine keeps its controllers.
  for (auto& [kind, path] : fabric.paths) path.transport = "tcp";
  const std::string wwid2 = fabric.namespaces.at(1).wwid;
  const std::string path2 = fabric.namespaces.at(1).dev_path;
  // The controller stays in the map, so the lookup finds it and has to stop at the empty namespace
  // list.
  inventory.ctrls.at(nqn3).namespaces.clear();

  std::string path;
  uint32_t type = 0;
  ASSERT_EQ(resolve_pd_guid(nqn2, &path, &type, &inventory), 0);
  EXPECT_EQ(type, static_cast<uint32_t>(kvapi::PDT_NVME_FABRIC));
  EXPECT_EQ(path, path2);
  // Cleared so that the second lookup has to write the type itself rather than inherit the first
  // one's.
  type = 0;
  ASSERT_EQ(resolve_pd_guid(wwid2, &path, &type, &inventory), 0);
  EXPECT_EQ(type, static_cast<uint32_t>(kvapi::PDT_NVME_FABRIC));
  EXPECT_EQ(path, path2);
  EXPECT_EQ(resolve_pd_guid(nqn3, &path, &type, &inventory), -2);

  // A map entry whose controller or namespace the inventory lacks finds nothing.
  inventory.ns_ids["eui.dangling"] = {"nqn.none", 1};
  // This controller exists but has no namespace 9, which exercises the second step of the lookup;
  // the entry before it fails at the first.
  inventory.ns_ids["eui.dangling2"] = {nqn2, 9};
  EXPECT_EQ(resolve_pd_guid("eui.dangling", &path, &type, &inventory), -2);
  EXPECT_EQ(resolve_pd_guid("eui.dangling2", &path, &type, &inventory), -2);

  // The disk listing reports no failure of its own: an inventory that could not be listed
  // is empty, and nothing in it is found.
  machine_->faults().fail_always("SetupDiGetClassDevsW", ERROR_ACCESS_DENIED);
  path = "=";
  type = 99;
  // The null inventory forces a new listing under the fault. Both identifiers resolved moments ago
  // from the inventory listed earlier, so only the listing can make them unknown.
  EXPECT_EQ(resolve_pd_guid(nqn2, &path, &type, nullptr), -2);
  EXPECT_EQ(resolve_pd_guid(wwid2, &path, &type, nullptr), -2);
  EXPECT_EQ(type, 99u);
  EXPECT_EQ(path, "=");
}

}  // namespace
}  // namespace kavri
