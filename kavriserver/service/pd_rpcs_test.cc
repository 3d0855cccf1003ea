// The physical-drive methods over real gRPC on 127.0.0.1:0, against an initialised service
// with the real drives, RAID driver, storage stack and GPU engine of the simulated machine.
// Only the drive groups, the hot-spare table and the LED control are fakes.
#include "kavriserver/service/pd_rpcs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/files.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/cc_manager.h"
#include "kavriserver/service/api_service_test_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/service_test_doubles.h"
#include "kavriserver/service/text_util.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/fake_drive.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/metadata.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/nvme_bus.h"
#include "sim/nvme/controller.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using test_util::LogCapture;

// ---- Pure pieces ------------------------------------------------------------------------------

TEST(CheckNvmeCapsTest, FirstMatchWins) {
  // The rows show the order of the checks as well as their limits. The transfer limit comes first,
  // then the minimum page size, the queue length and last the sector size, so a row that breaks
  // several limits names the earliest.
  struct Row {
    uint32_t mdts, lba_shift, mpsmin, queue_len;
    std::string reason;
  };
  // mdts and lba_shift are powers of two: mdts 1 is 2 pages and 4 is 16 pages, both refused, while
  // 5 (32 pages) and 0 go on to the next check. An lba_shift of 9 or 12 gives 512 or 4096 bytes. A
  // shift of 70 does not fit a 64-bit number, so its message keeps the power, "2^70". A queue
  // length of 255 fails and 256 passes.
  const std::vector<Row> rows = {
      {1, 7, 3, kNvmeCapsUnknownQueueLen, ""},  // unset queue length: nothing else is looked at
      {1, 7, 3, 16, "MDTS is too small: 2 pages"},
      {4, 9, 0, 1024, "MDTS is too small: 16 pages"},
      {5, 7, 2, 16, "MPSMIN is not supported: 2"},
      {0, 7, 0, 255, "queue len is too small: 255"},
      {0, 10, 0, 256, "LBA size is not supported: 1024"},
      {0, 70, 0, 256, "LBA size is not supported: 2^70"},
      {0, 9, 0, 256, ""},
      {5, 12, 0, 4096, ""},
  };
  for (const Row& row : rows) {
    NvmeCtrlCaps caps;
    caps.mdts = row.mdts;
    caps.lba_shift = row.lba_shift;
    caps.mpsmin = row.mpsmin;
    caps.queue_len = row.queue_len;
    EXPECT_EQ(check_nvme_caps(caps), row.reason) << row.mdts << " " << row.lba_shift << " " << row.queue_len;
  }
}

// Every mapped field of the log page has bytes of its own; the temperature comes from the
// drive's value, not bytes 1-2.
TEST(SmartLogTest, EveryFieldFromItsBytes) {
  uint8_t page[512];
  // 7 is odd, so the pattern takes 256 different values before it repeats. The fields checked here
  // end at byte 231, within the first run, so one read from a neighbouring offset gets other bytes
  // and fails.
  for (size_t i = 0; i < sizeof(page); ++i) page[i] = static_cast<uint8_t>(i * 7 + 1);
  // Bytes 1 and 2 now read 0x0141 = 321 kelvin, which is 48 degrees Celsius. A fill that copied
  // them unconverted would send 321 instead of the 48 passed in.
  page[1] = 0x41;
  page[2] = 0x01;
  kvapi::NVMeSMARTLog log;
  fill_smart_log(page, 48, &log);
  // Reads n bytes at `at`, lowest byte first, independently of the code under test. Each byte is
  // widened to 64 bits before the shift, because shifts up to 56 would overflow an int.
  const auto le = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{page[at + i]} << (8 * i);
    return v;
  };
  EXPECT_EQ(log.critical_warning(), page[0]);
  EXPECT_EQ(log.temperature(), 48u);
  EXPECT_EQ(log.available_spare(), page[3]);
  EXPECT_EQ(log.spare_thresh(), page[4]);
  EXPECT_EQ(log.percent_used(), page[5]);
  EXPECT_EQ(log.endurance_group_critical_warning_summary(), page[6]);
  // Each of these counters takes 16 bytes of the page and is sent as two 64-bit halves, the low
  // half at the lower offset: data units read has its low half at byte 32 and its high half at
  // byte 40.
  const std::vector<std::pair<uint64_t, size_t>> wide = {
      {log.data_units_read_low(), 32},      {log.data_units_read_high(), 40},
      {log.data_units_written_low(), 48},   {log.data_units_written_high(), 56},
      {log.host_reads_low(), 64},           {log.host_reads_high(), 72},
      {log.host_writes_low(), 80},          {log.host_writes_high(), 88},
      {log.controller_busy_time_low(), 96}, {log.controller_busy_time_high(), 104},
      {log.power_cycles_low(), 112},        {log.power_cycles_high(), 120},
      {log.power_on_hours_low(), 128},      {log.power_on_hours_high(), 136},
      {log.unsafe_shutdown_low(), 144},     {log.unsafe_shutdown_high(), 152},
      {log.media_errors_low(), 160},        {log.media_errors_high(), 168},
      {log.number_of_error_log_entries_low(), 176}, {log.number_of_error_log_entries_high(), 184}};
  for (const auto& [value, at] : wide) EXPECT_EQ(value, le(at, 8)) << at;
  // These are 4-byte fields. The offsets jump from 196 to 216, and the bytes from 200 to 215 are
  // not compared with anything here.
  const std::vector<std::pair<uint32_t, size_t>> narrow = {
      {log.warning_composite_temperature_time(), 192},   {log.critical_composite_temperature_time(), 196},
      {log.thermal_temperature_1_transition_count(), 216}, {log.thermal_temperature_2_transition_count(), 220},
      {log.thermal_temperature_1_total_time(), 224},     {log.thermal_temperature_2_total_time(), 228}};
  for (const auto& [value, at] : narrow) EXPECT_EQ(value, le(at, 4)) << at;

  // -23 in 16 bits is 0xFFE9, or 65513. Widening the signed value straight to 32 bits would give
  // 4294967273. The same log object is filled a second time, so the new temperature must replace
  // the 48.
  fill_smart_log(page, -23, &log);
  EXPECT_EQ(log.temperature(), 65513u) << "the 16 bits read unsigned";
}

// ---- Fakes of what is not built yet ---------------------------------------------------------

class RecordingLed : public LedControl {
 public:
  // Nothing passed to this fake is kept: it accepts any configuration and its other setters do
  // nothing, so no test here can check LED calls through it.
  int set_config(const kvapi::LedConfig&) override { return 0; }
  void query_led_reg(uint64_t, int) override {}
  int get_slot_by_bdf(uint64_t, uint32_t* slot) override {
    *slot = ~0u;
    // The lookup fails for any address and leaves an all-ones slot number, so this fake never
    // supplies a real slot.
    return -2;
  }
  void set_pd_state_led(const PdLedInfo&) override {}
  void locate_pd(const PdLedInfo&) override {}
  void set_pd_led_pattern(const PdLedInfo&, kvapi::LedPattern) override {}
  void release_pd_led(const PdLedInfo&) override {}
};

// A member of the drive groups below that no drive list holds.
class GroupMember : public test_util::StubDrive {
 public:
  // Sets just the fields that the tests' drive groups need. The guid follows from the id, for
  // example "member20", so the two members of a group differ.
  GroupMember(int32_t id, int32_t drive_state) {
    pd_id = id;
    guid = "member" + std::to_string(id);
    state = drive_state;
  }
};

// A degraded RAID10 of two members, 375 blocks, synchronising at 1000, with `vds` virtual
// drives: each member must supply 3000 sectors, the sync ends at 1500.
std::shared_ptr<KavriDriveGroup> test_dg(int id, int vds) {
  // One online and one failed member make the group degraded, which ListFiltersAndOrder expects as
  // DGS_DEGRADED. The configuration has no record of ids 20 and 21, so DeleteTable can use 20 as
  // an unknown id.
  KavriDriveGroup::Members members = {std::make_shared<GroupMember>(20, kvapi::PDS_ONLINE),
                                      std::make_shared<GroupMember>(21, kvapi::PDS_FAILED)};
  // 375 blocks of 4096 bytes are 375 * 8 = 3000 sectors of 512 bytes, the rebuild end that
  // ListFiltersAndOrder expects. The 1000 comes back there as the current sync position.
  auto dg = std::make_shared<KavriDriveGroup>(id, kvapi::DGM_RAID10, 375, members, nullptr, nullptr, 0, 1, 1000,
                                              kvapi::RBS_NORMAL, nullptr);
  // Each virtual drive takes 10 blocks starting at 10 * v, so number 0 has blocks 0 to 9 and
  // number 1 would start at 10 without overlap. The tests pass 0 or 1: what matters to the queue
  // count rule is whether a group has a virtual drive.
  for (int v = 0; v < vds; ++v) {
    kvapi::VirtualDriveConfig r;
    r.set_dg_id(id);
    r.set_vd_id(v);
    r.set_nqn("nqn.2021-01.test:vd" + std::to_string(v));
    r.set_model("VD");
    r.set_serial("00000000000000A1");
    r.set_fw_rev("1");
    r.set_block_offset(10 * static_cast<uint64_t>(v));
    r.set_block_num(10);
    // ASSERT macros need a function returning void, so a failed creation is recorded here and the
    // group is still returned.
    EXPECT_NE(dg->create_vd(r), nullptr);
  }
  return dg;
}

// ---- The machine ------------------------------------------------------------------------------

std::string nqn_of(const std::string& serial) { return "nqn.2024-01.org.kavri.test:pd:" + serial; }

// The controller's NQN ends in its serial number, so each controller described here has its own.
// The tests read the names back from the machine through nqn(i).
json nvme(int bus, const std::string& serial) { return test_util::nvme_controller(bus, serial, nqn_of(serial)); }

json scsi(const std::string& product, const std::string& serial, const std::string& naa_hex) {
  return test_util::scsi_disk(product, serial, naa_hex);
}

// NVMe controllers: 0 and 1 plain, 2 a locked self-encrypting drive, 3 with 8 I/O queues.
// SCSI disks: 0 the system disk, 1 and 3 data disks, 2 a data disk holding a mounted
// volume, 4 a disk of the product's own virtual drives.
constexpr size_t kLockedCtrl = 2;
// These constants are positions in the arrays that pd_machine builds. Adding a controller or disk
// anywhere but at the end shifts them.
constexpr size_t kFewQueuesCtrl = 3;
constexpr size_t kDataDisk = 1;
constexpr size_t kMountedDisk = 2;
constexpr size_t kOtherDisk = 3;
constexpr size_t kOwnDisk = 4;

// Starts from the GPU machine's description, which the service needs to initialise, and replaces
// its controllers, disks and volumes. The callback edits the description in place.
json pd_machine() {
  return test_util::gpu_machine_description([](json& d) {
    json locked = nvme(0x13, "KVPD0003");
    // The drive opens with "right-key". CreateMixesEveryFailureWithSuccesses stores a different
    // key for it, so the unlock during creation fails.
    locked["opal"] = {{"password", "right-key"}, {"locked", true}};
    json few = nvme(0x14, "KVPD0004");
    // 8 I/O queues are well below the 65 that the service starts with, so accepting this
    // controller must lower the shared count.
    few["io_queues"] = 8;
    d["nvme_controllers"] = json::array({nvme(0x11, "KVPD0001"), nvme(0x12, "KVPD0002"), locked, few});
    // Built like the other disks, then given the vendor and friendly name of the product's virtual
    // drives. Creation refuses it as an invalid device path.
    json own = scsi("Virtual Drive", "KVVD0001", "6002248000000000000000000000c001");
    own["vendor"] = "KAVRI";
    own["friendly_name"] = "Kavri Virtual Drive SCSI Disk Device";
    // Copied out before the assignment below replaces the array it comes from. The system disk
    // stays at index 0, so the system volume taken from the base description still refers to it.
    const json system_disk = d["scsi_disks"][0];
    d["scsi_disks"] = json::array({system_disk, scsi("Data Disk", "KVPDS001", "5000c50000000001"),
                                   scsi("Mounted Disk", "KVPDS002", "5000c50000000002"),
                                   scsi("Other Disk", "KVPDS003", "5000c50000000003"), own});
    const json system_volume = d["volumes"][0];
    // "scsi:2" has to stay the index in kMountedDisk, because this extent is what makes that disk
    // busy. The volume covers 1 MiB, starting 1 MiB into the disk.
    d["volumes"] = json::array(
        {system_volume,
         json{{"guid", "{7d2b1c40-5e6f-4a8b-9c0d-1e2f3a4b5c6d}"},
              {"mount_points", json::array({"E:\\"})},
              {"extents", json::array({json{{"disk", "scsi:2"}, {"offset", 1048576}, {"length", 1048576}}})}}});
  });
}

// Every test gets its own simulated machine, service and gRPC server. The tests act through the
// stub and then look behind it, at the service's members, the stored file and the disks. Service
// state is read under service_lock, a std::mutex that cannot be taken twice by one thread, so
// events() and epoch(), which lock it themselves, must not be called while a test holds it. RPCs
// that need the lock would wait on the test as well.
class PdRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_util::bind_test_cc_events();
    // Set before the service exists, so the list is in place for anything that start-up registers.
    // TearDown runs it and clears the pointer, because hooks_ dies with the fixture.
    shutdown_cleaner.store(&hooks_);
    config_ = KavriConfig::instance();
    // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs. That is why
    // TearDown checks server_ and service_ before using them.
    ASSERT_TRUE(config_);
    ServiceDeps deps = test_util::deps_without_worker(led_);
    service_ = std::make_unique<KavriService>(open_kernel_interface(), config_, 4, deps);
    ASSERT_EQ(service_->init(), 0);
    // The server begins to take calls here, after init() has succeeded, so no RPC meets a
    // half-initialised service.
    stub_ = test_util::serve_api(service_.get(), &server_);
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    // The order matters. Shutting the server down first waits for calls in progress, so none is
    // inside the service while it stops. The service goes before the fixture's reference to the
    // configuration, and the hooks run when both are gone.
    if (server_) server_->Shutdown();
    server_.reset();
    if (service_) service_->stop();
    KavriService::destroy(std::move(service_));
    config_.reset();
    hooks_.run_all();
    shutdown_cleaner.store(nullptr);
  }

  // Failures of single drives travel in the reply entries while the call itself succeeds, hence
  // the check for an OK status. A test that expects the whole request to be refused has to call
  // the stub directly, as HostileEntriesAndSizes does.
  kvapi::PhysicalDriveCreateReply create(const kvapi::PhysicalDriveCreateRequest& req) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveCreateReply reply;
    const grpc::Status s = stub_->PhysicalDriveCreate(&context, req, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return reply;
  }
  // `ids` may be shorter than `devs`: ids are matched to devices by position, and a device without
  // one gets the lowest free id.
  kvapi::PhysicalDriveCreateReply create(const std::vector<std::string>& devs, const std::vector<int32_t>& ids = {}) {
    kvapi::PhysicalDriveCreateRequest req;
    for (const auto& d : devs) req.add_nvme_devs(d);
    for (int32_t id : ids) req.add_pd_ids(id);
    return create(req);
  }
  // Drives that could not be deleted are listed in the reply's failed_pds and the status stays OK,
  // so an empty list means that every id was deleted.
  kvapi::PhysicalDriveDeleteReply remove(const std::vector<uint32_t>& ids) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveDeleteRequest req;
    for (uint32_t id : ids) req.add_pd_ids(id);
    kvapi::PhysicalDriveDeleteReply reply;
    const grpc::Status s = stub_->PhysicalDriveDelete(&context, req, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return reply;
  }
  // Returns the status instead of checking it, because an unknown group is an expected error.
  // `ids` is emptied first, so nothing from an earlier call remains after a failure; `out` is for
  // tests that need whole entries.
  grpc::Status list(int32_t dg_id, bool all, bool free, std::vector<uint32_t>* ids,
                    kvapi::PhysicalDriveListReply* out = nullptr) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveListRequest req;
    req.set_dg_id(dg_id);
    req.set_all(all);
    req.set_free(free);
    kvapi::PhysicalDriveListReply reply;
    const grpc::Status s = stub_->PhysicalDriveList(&context, req, &reply);
    ids->clear();
    for (const auto& pd : reply.physical_drives()) ids->push_back(pd.pd_id());
    if (out != nullptr) *out = reply;
    return s;
  }
  // Returns the status so that tests can expect NOT_FOUND. `info` is overwritten in either case,
  // so after a failed call it no longer holds the previous drive.
  grpc::Status describe(int32_t pd_id, kvapi::PhysicalDriveInfo* info) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(pd_id);
    kvapi::PhysicalDriveDescribeReply reply;
    const grpc::Status s = stub_->PhysicalDriveDescribe(&context, req, &reply);
    *info = reply.physical_drive();
    return s;
  }

  std::string nqn(size_t i) { return machine_->nvme().nqn(i); }
  std::string disk_path(size_t i) { return sim::narrow(machine_->storage().scsi_disk_path(i)); }
  // Asks the platform layer for the disk's identifier instead of writing it out, so expected texts
  // hold the same form as the replies. Model, size and flag are read because the call needs
  // somewhere to put them.
  std::string wwid(size_t i) {
    std::string id, model;
    uint64_t size = 0;
    uint8_t flag = 0;
    EXPECT_EQ(scsi_get_dev_info(disk_path(i), &id, &model, &size, &flag), 0);
    return id;
  }
  bool on_inbox(const std::string& id) const { return test_util::on_inbox(id); }
  // The result is empty when no such drive is managed. It shares ownership, so a test that is
  // about to delete the drive should let go of it first.
  std::shared_ptr<KavriPhysicalDrive> drive(const std::string& guid) {
    return test_util::managed_drive(*service_, guid);
  }
  // The drive ids of the configuration file on disk.
  std::set<int32_t> ids_in_file() const {
    // Reads the file instead of config_, so a test sees what was really saved and not just what
    // changed in memory.
    std::string bytes;
    EXPECT_EQ(read_whole_file(kavri_conf_path(), &bytes, false), 0);
    kvapi::KavriConfig stored;
    EXPECT_TRUE(stored.ParseFromString(bytes));
    std::set<int32_t> ids;
    for (const auto& [id, r] : stored.pd_map_v3()) ids.insert(id);
    return ids;
  }
  // The drive ids of the configuration in a drive's metadata; empty when it has none.
  static std::set<int32_t> ids_in_metadata(KavriPhysicalDrive& pd) {
    // Reads in two steps, because the length of the stored configuration is known only from the
    // header. Any failed step gives the empty set, so a failed read looks the same as no metadata.
    KavriMetaHeader header{};
    std::set<int32_t> ids;
    if (pd.read_metadata(KAVRI_META_HEADER, &header, sizeof(header)) != 0) return ids;
    // Checked before config_len is used: without the magic there is no header, and the length
    // would be arbitrary bytes deciding the size of the string.
    if (std::memcmp(header.magic, kMetaMagic, sizeof(kMetaMagic)) != 0) return ids;
    std::string config(header.config_len, '\0');
    if (pd.read_metadata(KAVRI_META_CONFIG, config.data(), config.size()) != 0) return ids;
    kvapi::KavriConfig stored;
    if (!stored.ParseFromString(config)) return ids;
    for (const auto& [id, r] : stored.pd_map_v3()) ids.insert(id);
    return ids;
  }
  // The "pd_id" keys of the stored events of `code`, in order.
  std::vector<std::string> events(uint64_t code) {
    // Held for the whole query, as for other reads of service state. The caller must not hold it
    // already.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    std::vector<EventRow> rows;
    // The upper bound is 2^63 - 1, the largest signed 64-bit value, so the range leaves out no
    // event.
    EXPECT_EQ(service_->event_db->list_events(0, ~uint64_t{0} >> 1, 0, &rows), 0);
    std::vector<std::string> ids;
    for (const EventRow& row : rows) {
      // at() throws when the key is missing, so an event of this code without a "pd_id" fails the
      // test instead of being skipped.
      if (row.event_type == code) ids.push_back(row.event_keys.at("pd_id"));
    }
    return ids;
  }
  // DeleteTable compares two of these values to count configuration writes: one write raises the
  // epoch by one.
  uint64_t epoch() {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    return config_->record().config_epoch();
  }

  // Members are destroyed in reverse order, so the machine, declared first, outlives the service,
  // the server and the log capture that may still use it.
  sim::ScopedMachine machine_{pd_machine()};
  LogCapture log_;
  RollbackList hooks_;
  std::shared_ptr<KavriConfig> config_;
  std::shared_ptr<RecordingLed> led_ = std::make_shared<RecordingLed>();
  std::unique_ptr<KavriService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::KavriAPI::Stub> stub_;
};

// One row for each entry of the request, in request order. `reqname` is the name as echoed in the
// reply. `guid` is the identifier the device was resolved to and is empty when it was not
// resolved: a SCSI path resolves to the disk's WWID, while a "kavri.blk:" name stays as it is.
struct Expected {
  std::string reqname;
  std::string guid;
  // The numbers agree with gRPC's status codes: 3 invalid argument, 5 not found, 6 already exists,
  // 8 resource exhausted, 9 failed precondition.
  int32_t code;
  std::string text;
  bool created;
};

void expect_results(const kvapi::PhysicalDriveCreateReply& reply, const std::vector<Expected>& expected) {
  // Stops before the loop when the sizes differ, since an index past the reply's end would be
  // invalid. It leaves only this helper and the calling test goes on.
  ASSERT_EQ(reply.pds_size(), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& r = reply.pds(static_cast<int>(i));
    SCOPED_TRACE("entry " + std::to_string(i) + " " + expected[i].reqname);
    EXPECT_EQ(r.reqname(), expected[i].reqname);
    EXPECT_EQ(r.guid(), expected[i].guid);
    EXPECT_EQ(r.code(), expected[i].code);
    EXPECT_EQ(r.error_message(), expected[i].text);
    // A created drive is checked for having some id, not a particular one; which id is given is
    // the subject of WantedIds. A refused entry must carry -1, as 0 is a valid id.
    if (expected[i].created) {
      EXPECT_GE(r.pd_id(), 0);
    } else {
      EXPECT_EQ(r.pd_id(), -1);
    }
  }
}

// ---- PhysicalDriveCreate ----------------------------------------------------------------------

// One request with every failure the storage stack and the drives can give beside the
// successes; afterwards the configuration file, the drives' metadata and the events hold
// exactly the created drives, and the failed controllers are back on the inbox driver.
TEST_F(PdRpcTest, CreateMixesEveryFailureWithSuccesses) {
  // The machine's drive opens with "right-key", so this stored key makes its creation fail after
  // the controller has already been taken over.
  ASSERT_EQ(config_->set_sed_key(nqn(kLockedCtrl), 0, "wrong-key"), 0);
  const std::string own_path = disk_path(kOwnDisk);
  const std::string system_wwid = *get_system_disk_ids().begin();
  const std::string fabric = "kavri.nvmeof:nqn.2024-01.org.kavri.test:remote/1";
  // The first entry ends in white space, which must be trimmed: the reply echoes the bare NQN and
  // the later plain nqn(0) counts as its duplicate. The newline after "kavri.fake:one" goes the
  // same way.
  const std::vector<std::string> devs = {
      nqn(0) + " \t\r\n", own_path, "nqn.2024-01.org.kavri.test:pd:absent", nqn(0), system_wwid,
      wwid(kMountedDisk), wwid(kDataDisk), nqn(kLockedCtrl), "kavri.fake:one\n", fabric, disk_path(kOtherDisk)};
  const kvapi::PhysicalDriveCreateReply reply = create(devs);
  expect_results(
      reply,
      {{nqn(0), nqn(0), 0, "", true},
       {own_path, "", 5, "Invalid device path " + own_path, false},
       {"nqn.2024-01.org.kavri.test:pd:absent", "", 5, "Invalid GUID nqn.2024-01.org.kavri.test:pd:absent", false},
       {nqn(0), nqn(0), 9, "Device " + nqn(0) + " is being created (duplicated operation).", false},
       {system_wwid, system_wwid, 9, "Device " + system_wwid + " is used by rootfs.", false},
       {wwid(kMountedDisk), wwid(kMountedDisk), 9, "Device " + wwid(kMountedDisk) + " is busy", false},
       {wwid(kDataDisk), wwid(kDataDisk), 0, "", true},
       {nqn(kLockedCtrl), nqn(kLockedCtrl), 9, "Failed to create PD with \"" + nqn(kLockedCtrl) + "\"", false},
       {"kavri.fake:one", "kavri.fake:one", 0, "", true},
       // Not asked whether its disk is busy: it names none. No drive class builds it yet.
       {fabric, fabric, 9, "Failed to create PD with \"" + fabric + "\"", false},
       {disk_path(kOtherDisk), wwid(kOtherDisk), 0, "", true}});
  // Each refusal is also logged as a warning with exactly the text sent to the client.
  for (const auto& r : reply.pds()) {
    if (r.code() != 0) {
      EXPECT_TRUE(log_.has(spdlog::level::warn, "PDCreate: " + r.error_message())) << r.error_message();
    }
  }

  std::set<int32_t> created;
  for (const auto& r : reply.pds()) {
    if (r.code() == 0) created.insert(r.pd_id());
  }
  // The four are the first controller, the data disk, the fake drive and the other disk. The count
  // is fixed before the set is used as the expected value in the checks below.
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(ids_in_file(), created);
  std::vector<std::string> created_events = events(10007);
  // The drives are built in parallel, so their events may be stored in any order. Both lists are
  // sorted as text, where "10" comes before "2", which is harmless because both sides use the same
  // order.
  std::sort(created_events.begin(), created_events.end());
  std::vector<std::string> expected_events;
  for (int32_t id : created) expected_events.push_back(std::to_string(id));
  std::sort(expected_events.begin(), expected_events.end());
  EXPECT_EQ(created_events, expected_events);
  for (const std::string& guid : {nqn(0), wwid(kDataDisk), wwid(kOtherDisk)}) {
    auto pd = drive(guid);
    ASSERT_TRUE(pd) << guid;
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // Each drive must list the whole set, including drives that finished after it, so its metadata
    // has to be written once the last drive is in the configuration. The fake drive is left out of
    // this loop.
    EXPECT_EQ(ids_in_metadata(*pd), created) << guid;
    EXPECT_EQ(pd->state, kvapi::PDS_UNCONFIGURED_GOOD) << guid;
  }
  EXPECT_FALSE(on_inbox(nqn(0)));
  EXPECT_TRUE(on_inbox(nqn(kLockedCtrl))) << "given back after its failed unlock";
  EXPECT_FALSE(drive(nqn(kLockedCtrl)));

  // A drive already managed, by its identifier and by another name of its disk.
  expect_results(create({wwid(kDataDisk), "kavri.blk:" + disk_path(kOtherDisk)}),
                 {{wwid(kDataDisk), wwid(kDataDisk), 6, "Device " + wwid(kDataDisk) + " has already been created", false},
                  {"kavri.blk:" + disk_path(kOtherDisk), "kavri.blk:" + disk_path(kOtherDisk), 6,
                   "Device kavri.blk:" + disk_path(kOtherDisk) + " has already been created", false}});
  EXPECT_EQ(ids_in_file(), created);
}

// The wanted ids: missing (the lowest free), -1, below -1 and 32 (refused as no free id),
// one another drive holds, and no id left once 32 drives exist.
TEST_F(PdRpcTest, WantedIds) {
  // Traced in order: "a" gets 5 and "b" with -1 gets 0. "c" (-2) and "d" (32) are out of range,
  // and "e" wants 5, which "a" holds. "f" has no wanted id and gets 1, the lowest still free.
  // Three drives exist afterwards.
  const kvapi::PhysicalDriveCreateReply first =
      create({"kavri.fake:a", "kavri.fake:b", "kavri.fake:c", "kavri.fake:d", "kavri.fake:e", "kavri.fake:f"},
             {5, -1, -2, 32, 5});
  ASSERT_EQ(first.pds_size(), 6);
  EXPECT_EQ(first.pds(0).pd_id(), 5);
  EXPECT_EQ(first.pds(1).pd_id(), 0);
  for (int i : {2, 3}) {
    EXPECT_EQ(first.pds(i).code(), 8);
    EXPECT_EQ(first.pds(i).error_message(), "Exceed max PD number: 32");
  }
  EXPECT_EQ(first.pds(4).code(), 6);
  EXPECT_EQ(first.pds(4).error_message(), "PD5 already exists");
  EXPECT_EQ(first.pds(5).code(), 0) << "no wanted id: the lowest free";
  EXPECT_EQ(first.pds(5).pd_id(), 1);

  std::vector<std::string> more;
  // 3 drives exist already, so 29 more make exactly 32. They must take the gaps around id 5 as
  // well, or the last ones would find no id.
  for (int i = 0; i < 29; ++i) more.push_back("kavri.fake:more" + std::to_string(i));
  const kvapi::PhysicalDriveCreateReply full = create(more);
  for (int i = 0; i < 29; ++i) EXPECT_EQ(full.pds(i).code(), 0) << i;
  const kvapi::PhysicalDriveCreateReply over = create({"kavri.fake:over"});
  EXPECT_EQ(over.pds(0).code(), 8);
  EXPECT_EQ(over.pds(0).error_message(), "Exceed max PD number: 32");
  // The refused drive left nothing behind: the file and the drive map both stay at 32.
  EXPECT_EQ(ids_in_file().size(), 32u);
  std::lock_guard<std::mutex> lock(service_->service_lock);
  EXPECT_EQ(service_->pds.size(), 32u);
}

// Entries holding control bytes are refused each before any lookup, so no log line carries
// them, and a long entry is repeated cut. A restricted_size that leaves a drive no usable
// block (its first 4 KiB block is a group's head stripe) refuses the whole request, answered
// before the service lock: here while the test holds it.
TEST_F(PdRpcTest, HostileEntriesAndSizes) {
  const std::string esc = "kavri.fake:\x1b[31mred";
  // Written raw to the log, the line break would start a second line that looks like a genuine
  // error.
  const std::string forged = "nqn.2024-01.org.kavri.test:pd:x\r\nERROR forged";
  static constexpr char kNul[] = "kavri.blk:\\\\.\\PHYSICALDRIVE1\0tail";
  // The length is passed explicitly because the constructor taking a plain C string would stop at
  // the embedded zero byte and lose "tail". sizeof also counts the terminating zero, hence the -
  // 1.
  const std::string nul(kNul, sizeof(kNul) - 1);
  // "kavri.fake:" has 11 characters, so the entry is 11 + 65536 = 65547 bytes long, the size the
  // refusal quotes.
  const std::string long_id = "kavri.fake:" + std::string(65536, 'L');
  // The reply repeats the entry with its raw bytes. The log gets the same message through
  // log_safe, which is what the check further down looks for.
  const auto refusal = [](const std::string& id) {
    return "Invalid device identifier \"" + id +
           "\": it holds control characters; give the device's identifier or path as NVMeDriveList or "
           "SCSIDriveList shows it";
  };
  // The cut message shows kClientValueBytes bytes of the entry, prefix included, which leaves
  // kClientValueBytes - 11 letters. The last entry is valid and must still be created, so bad
  // neighbours do not stop a request.
  expect_results(create({esc, forged, nul, long_id, "kavri.fake:plain"}),
                 {{esc, "", 3, refusal(esc), false},
                  {forged, "", 3, refusal(forged), false},
                  {nul, "", 3, refusal(nul), false},
                  {long_id, "", 3,
                   "Invalid device identifier \"kavri.fake:" + std::string(kClientValueBytes - 11, 'L') +
                       "... (65547 bytes)\": it is longer than any device's; give the device's identifier or path "
                       "as NVMeDriveList or SCSIDriveList shows it",
                   false},
                  {"kavri.fake:plain", "kavri.fake:plain", 0, "", true}});
  EXPECT_TRUE(log_.has(spdlog::level::warn, "PDCreate: " + log_safe(refusal(forged))));
  for (const auto& line : log_.lines()) {
    for (const char raw : {'\x1b', '\r', '\0'}) {
      EXPECT_EQ(line.text.find(raw), std::string::npos) << log_safe(line.text);
    }
    // A line feed is not among the single bytes searched for above; the forged line is looked for
    // as a whole instead.
    EXPECT_EQ(line.text.find("\nERROR forged"), std::string::npos) << log_safe(line.text);
  }

  struct SizeRow {
    uint64_t bytes;
    bool refused;
    uint64_t sectors;  // of the drive made
  };
  // The size is cut to whole blocks of 4096 bytes. 4096 and 8191 both give one block, which the
  // head stripe uses up, so they are refused. 8192 gives two blocks, or 16 sectors, and 12288 +
  // 1000 = 13288 gives three, or 24 sectors, with the rest dropped. 511 is less than one sector,
  // which counts as 0 and so as no limit.
  const SizeRow sizes[] = {
      {512, true, 0}, {4096, true, 0}, {8191, true, 0},
      {511, false, kFakeDriveMaxSectors},  // below one sector: no limit
      {8192, false, 16}, {12288 + 1000, false, 24},
  };
  for (const SizeRow& row : sizes) {
    SCOPED_TRACE(row.bytes);
    kvapi::PhysicalDriveCreateRequest req;
    // The size is part of the name, so each row creates a new drive and never meets one left by an
    // earlier row.
    const std::string guid = "kavri.fake:size" + std::to_string(row.bytes);
    req.add_nvme_devs(guid);
    req.set_restricted_size(row.bytes);
    if (!row.refused) {
      const kvapi::PhysicalDriveCreateReply made = create(req);
      ASSERT_EQ(made.pds(0).code(), 0) << made.pds(0).error_message();
      ASSERT_TRUE(drive(guid));
      EXPECT_EQ(drive(guid)->sector_num, row.sectors);
      continue;
    }
    const std::set<int32_t> stored_before = ids_in_file();
    // Clears the lines of earlier rows, so the count below covers this request alone.
    log_.clear();
    grpc::Status s;
    {
      // The test keeps the lock while the call runs, so an answer proves that the size was refused
      // before the service tried to take it.
      std::lock_guard<std::mutex> busy(service_->service_lock);
      grpc::ClientContext context;
      // Only so that a call waiting for the lock fails instead of hanging.
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
      kvapi::PhysicalDriveCreateReply reply;
      s = stub_->PhysicalDriveCreate(&context, req, &reply);
      EXPECT_EQ(reply.pds_size(), 0);
    }
    // The call itself fails here, unlike a refused device, and the reply has no entries.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(),
              "restricted_size " + std::to_string(row.bytes) +
                  " leaves a drive no usable block: a drive group takes whole blocks of 4096 bytes from each drive, "
                  "and the first holds the group's head stripe (the metadata area lies beyond the size); give at "
                  "least 8192 bytes, or 0 for the whole device; nothing was changed");
    EXPECT_EQ(log_.lines().size(), 1u) << "one line for the request";
    EXPECT_FALSE(drive(guid));
    EXPECT_EQ(ids_in_file(), stored_before);
  }
}

// A SCSI disk with forwarding and no metadata asked: forwarding is only for NVMe over PCIe,
// so only PDF_NO_METADATA stays, and nothing is written past its usable sectors.
TEST_F(PdRpcTest, ScsiWithForwardingAndNoMetadata) {
  kvapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs(wwid(kDataDisk));
  req.set_door_bell_forward(true);
  req.set_no_metadata(true);
  // The extra 511 bytes are less than a sector and fall away: 100 MiB is 100 * 2048 = 204800
  // sectors of 512 bytes. That is also a whole number of 4096-byte blocks, so the drive's usable
  // size stays the same.
  req.set_restricted_size(100ull * 1024 * 1024 + 511);
  const kvapi::PhysicalDriveCreateReply reply = create(req);
  ASSERT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  const int32_t id = reply.pds(0).pd_id();
  auto pd = drive(wwid(kDataDisk));
  ASSERT_TRUE(pd);
  std::lock_guard<std::mutex> lock(service_->service_lock);
  // This is a reference into the live configuration, so the lock has to stay held while it is
  // used.
  const kvapi::PhysicalDriveConfig& record = config_->record().pd_map_v3().at(id);
  // Equality, not a bit test: it also shows that the requested forwarding flag was dropped.
  EXPECT_EQ(record.flags(), static_cast<uint32_t>(kvapi::PDF_NO_METADATA));
  EXPECT_EQ(record.restricted_nr_sects(), 100u * 2048);
  EXPECT_EQ(record.timeout_ms(), kPdCreateTimeoutMs);
  EXPECT_EQ(pd->sector_num, 100u * 2048);
  // The buffer starts as 0xEE so that the zeros counted below must have come from the disk. The
  // read starts right behind the usable sectors, where metadata would otherwise be.
  std::vector<uint8_t> area(8192, 0xEE);
  ASSERT_EQ(dev_rw_at_offset(disk_path(kDataDisk), area.data(), pd->sector_num * 512, area.size(), true), 0);
  EXPECT_EQ(std::count(area.begin(), area.end(), 0), static_cast<long>(area.size())) << "no metadata written";
}

// A client's `replace` changes nothing: the mounted disk is refused and the call waits for
// the service lock. The replacement's own entry takes the disk.
TEST_F(PdRpcTest, AClientsReplaceIsIgnored) {
  kvapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs(wwid(kMountedDisk));
  req.set_replace(true);
  kvapi::PhysicalDriveCreateReply reply = create(req);
  EXPECT_EQ(reply.pds(0).code(), 9);
  EXPECT_EQ(reply.pds(0).error_message(), "Device " + wwid(kMountedDisk) + " is busy");

  // Declared outside the block on purpose. The destructor of a future from std::async waits for
  // its task; inside the block it would run before the lock is released, and the call would wait
  // for that lock for ever.
  std::future<kvapi::PhysicalDriveCreateReply> waiting;
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // A device that nothing stands against, so the one thing that can delay this call is the lock.
    // The task uses `req` by reference, so it must not change again before get().
    req.clear_nvme_devs();
    req.add_nvme_devs("kavri.fake:waits");
    waiting = std::async(std::launch::async, [&] { return create(req); });
    // Not a measurement: a call that took no lock would have its answer by now.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(service_->pds.count("kavri.fake:waits"), 0u);
  }
  EXPECT_EQ(waiting.get().pds(0).code(), 0);

  kvapi::PhysicalDriveCreateRequest own;
  own.add_nvme_devs(wwid(kMountedDisk));
  kvapi::PhysicalDriveCreateReply taken;
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // This entry point expects its caller to hold the service lock and does not take it. The
    // request does not set `replace`: the way in is what lets the mounted disk through.
    ASSERT_TRUE(service_->create_pds_lock_held(own, &taken).ok());
  }
  EXPECT_EQ(taken.pds(0).code(), 0) << taken.pds(0).error_message();
}

// The drives of one request are built in parallel: with one controller's query held by the
// driver, the others are built, entered and saved before it answers.
TEST_F(PdRpcTest, DrivesAreBuiltInParallel) {
  // Holds back one controller query, so one of the two NVMe drives stays in construction until
  // release_held. The SCSI disk and the other controller are not affected.
  machine_->raid_driver()->add_fault({0x42410 /*PCI_NVME_QUERY*/, 1, 0, sim::RaidCompletion::kHeld, 1});
  // Runs in another thread because the call cannot return while one of its drives is held.
  auto call = std::async(std::launch::async, [&] { return create({nqn(0), nqn(1), wwid(kDataDisk)}); });
  while (machine_->raid_driver()->held_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The other two run to their end (their creation events) while the third waits.
  const auto finished = [&] {
    // Counts log lines because the reply comes only when every drive is done and so cannot show
    // how far the single drives are.
    size_t n = 0;
    for (const auto& line : log_.lines()) n += line.text.find("has been successfully created") != std::string::npos;
    return n;
  };
  while (finished() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Two drives finish while the third is held, so the waiting task cannot be holding the mutex
  // that the tasks share for the configuration and the drive map. The call as a whole is still
  // open.
  EXPECT_EQ(finished(), 2u);
  EXPECT_EQ(machine_->raid_driver()->held_count(), 1u);
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(machine_->raid_driver()->release_held(0));
  const kvapi::PhysicalDriveCreateReply reply = call.get();
  for (const auto& r : reply.pds()) EXPECT_EQ(r.code(), 0) << r.guid() << ": " << r.error_message();
  EXPECT_EQ(ids_in_file().size(), 3u);
}

// With a virtual drive in service the kernels' queue count cannot be lowered: a drive with
// fewer queues is refused, leaves no record and its controller is given back. Without one
// the drive is created and lowers the count.
TEST_F(PdRpcTest, QueueCountRule) {
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // The count before any drive exists. The tests below measure the 8 queues of the small
    // controller against it.
    ASSERT_EQ(service_->pd_io_queue_count, 65u);
    // Group 2 has one virtual drive, which is what forbids lowering the count.
    service_->dgs[2] = test_dg(2, 1);
  }
  kvapi::PhysicalDriveCreateReply reply = create({nqn(kFewQueuesCtrl)});
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), 9);
  EXPECT_EQ(reply.pds(0).error_message(), "Failed to prepare PD: too few io queues 8");
  // The refusal comes after the controller was taken over, so the undo is checked in each place:
  // the file, the inbox driver, the queue count and the drive map.
  EXPECT_TRUE(ids_in_file().empty());
  EXPECT_TRUE(on_inbox(nqn(kFewQueuesCtrl)));
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(service_->pd_io_queue_count, 65u);
    EXPECT_TRUE(service_->pds.empty());
    // The same group without a virtual drive, so the request refused above must now succeed and
    // bring the count from 65 to 8.
    service_->dgs[2] = test_dg(2, 0);
  }
  reply = create({nqn(kFewQueuesCtrl)});
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  std::lock_guard<std::mutex> lock(service_->service_lock);
  EXPECT_EQ(service_->pd_io_queue_count, 8u);
  // Takes the fake group out before TearDown stops the service.
  service_->dgs.clear();
}

// One disk by its WWID and by "kavri.blk:" with its path, in one request: the second is a
// repetition of the first.
TEST_F(PdRpcTest, OneDiskByTwoNamesInOneRequest) {
  // The two names are different strings for one disk, so the duplicate can be found only by
  // comparing the disks behind them.
  const std::string blk = "kavri.blk:" + disk_path(kDataDisk);
  expect_results(create({wwid(kDataDisk), blk}),
                 {{wwid(kDataDisk), wwid(kDataDisk), 0, "", true},
                  {blk, blk, 9, "Device " + blk + " is being created (duplicated operation).", false}});
  // The other way round: the drive is now stored under its "kavri.blk:" name, and a later request
  // by WWID must still find it.
  expect_results(create({"kavri.blk:" + disk_path(kOtherDisk)}),
                 {{"kavri.blk:" + disk_path(kOtherDisk), "kavri.blk:" + disk_path(kOtherDisk), 0, "", true}});
  expect_results(create({wwid(kOtherDisk)}),
                 {{wwid(kOtherDisk), wwid(kOtherDisk), 6, "Device " + wwid(kOtherDisk) + " has already been created",
                   false}});
}

// ---- PhysicalDriveDelete ----------------------------------------------------------------------

TEST_F(PdRpcTest, DeleteTable) {
  // Fixed ids, so that the delete request below can be read directly: 1 is the controller, 2 the
  // data disk, 3 the disk to be set offline, 4 the group member and 5 the spare.
  const kvapi::PhysicalDriveCreateReply made =
      create({nqn(0), wwid(kDataDisk), wwid(kOtherDisk), "kavri.fake:member", "kavri.fake:spare"}, {1, 2, 3, 4, 5});
  for (const auto& r : made.pds()) ASSERT_EQ(r.code(), 0) << r.guid() << ": " << r.error_message();
  auto scsi_offline = drive(wwid(kOtherDisk));
  uint64_t offline_area = 0;
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // A recorded drive without an object, a member of a drive group, a spare, and a drive
    // whose state allows no writing.
    ASSERT_EQ(config_->add_pd("kavri.fake:ghost", kvapi::PDT_FAKE, 0, 9, 20000, 0, 0), 9);
    service_->dgs[0] = test_dg(0, 0);
    // Marks the drive as belonging to group 0, which is enough to block its deletion although the
    // fake group's own member list does not hold it.
    service_->pds.at("kavri.fake:member")->join_dg(0, false);
    // -1 stands for the global spare list, whose stored entry is looked at again after the
    // deletion.
    service_->hotspares.add_pd(service_->pds.at("kavri.fake:spare"), {-1});
    ASSERT_GE(scsi_offline->set_marker(kvapi::PDM_OFFLINE), 0);
    ASSERT_EQ(scsi_offline->state, kvapi::PDS_OFFLINE);
    // The position of the metadata is noted now, because the drive object will be gone when the
    // disk is read after the deletion.
    offline_area = scsi_offline->sector_num * 512;
  }
  // Gives up the test's reference, so the deletion is not left with a drive object that somebody
  // else keeps alive.
  scsi_offline.reset();
  const uint64_t epoch_before = epoch();
  log_.clear();

  // The second 1 fails because the first already removed its record, so the ids take effect one
  // after the other. 20 has no record, 9 has a record but no object and 4 is in use, which makes
  // four failures. 1, 2, 5 and 3 are deleted.
  const kvapi::PhysicalDriveDeleteReply reply = remove({20, 9, 4, 1, 1, 2, 5, 3});
  ASSERT_EQ(reply.failed_pds_size(), 4);
  const std::vector<std::tuple<uint32_t, uint32_t, std::string>> failed = {
      {20, 5, "PD20 not in kavri config"},
      {9, 5, "PD9 not in physical_drives"},
      {4, 9, "PD4 is still used by DG0"},
      {1, 5, "PD1 not in kavri config"}};
  for (size_t i = 0; i < failed.size(); ++i) {
    const auto& f = reply.failed_pds(static_cast<int>(i));
    EXPECT_EQ(f.id(), std::get<0>(failed[i]));
    EXPECT_EQ(f.code(), std::get<1>(failed[i]));
    EXPECT_EQ(f.error_message(), std::get<2>(failed[i]));
    EXPECT_TRUE(log_.has(spdlog::level::warn, "DeletePD: " + std::get<2>(failed[i])));
  }
  // Four drives are removed with a single write, so the file never holds a state in which just
  // part of the request is done.
  EXPECT_EQ(epoch(), epoch_before + 1) << "one configuration write, before any metadata is wiped";
  EXPECT_EQ(events(10008), (std::vector<std::string>{"1", "2", "5", "3"}));
  // 9 stays: a record without a drive object is reported as a failure and is not tidied away.
  EXPECT_EQ(ids_in_file(), (std::set<int32_t>{4, 9}));
  EXPECT_TRUE(on_inbox(nqn(0)));
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(service_->pds.size(), 1u);
    EXPECT_EQ(service_->pds.count("kavri.fake:member"), 1u);
    // The deleted spare left the table and the stored global list, which stays, empty.
    EXPECT_TRUE(service_->hotspares.spares.empty());
    ASSERT_EQ(config_->record().hotspares().size(), 1u);
    EXPECT_EQ(config_->record().hotspares().at(-1).pd_guids_size(), 0);
  }
  // The metadata of a drive whose state allows no writing stays (the wipe of a good one:
  // DeleteWipesTheMetadataOfAGoodDrive).
  std::vector<uint8_t> kept(4096, 0);
  // Read through the disk itself, since the drive is no longer managed.
  ASSERT_EQ(dev_rw_at_offset(disk_path(kOtherDisk), kept.data(), offline_area, kept.size(), true), 0);
  EXPECT_EQ(std::memcmp(kept.data(), kMetaMagic, sizeof(kMetaMagic)), 0) << "an offline drive keeps its metadata";

  // An empty request writes the configuration too.
  const uint64_t before_empty = epoch();
  // The epoch rises although there is nothing to delete, so it cannot be used to tell that drives
  // changed.
  EXPECT_EQ(remove({}).failed_pds_size(), 0);
  EXPECT_EQ(epoch(), before_empty + 1);
  std::lock_guard<std::mutex> lock(service_->service_lock);
  service_->dgs.clear();
}

// The metadata of a deleted drive in a good state is zeroed: creating it again finds no
// trace of the old configuration.
TEST_F(PdRpcTest, DeleteWipesTheMetadataOfAGoodDrive) {
  const kvapi::PhysicalDriveCreateReply made = create({wwid(kDataDisk)});
  ASSERT_EQ(made.pds(0).code(), 0);
  uint64_t area = 0;
  {
    // The inner block drops this reference before the drive is deleted. Only the byte offset of
    // the metadata is kept.
    auto pd = drive(wwid(kDataDisk));
    std::lock_guard<std::mutex> lock(service_->service_lock);
    area = pd->sector_num * 512;
  }
  std::vector<uint8_t> bytes(4096, 0);
  ASSERT_EQ(dev_rw_at_offset(disk_path(kDataDisk), bytes.data(), area, bytes.size(), true), 0);
  // Makes sure that metadata was there beforehand. Without this, the zeros found after the
  // deletion could simply be a disk never written.
  ASSERT_EQ(std::memcmp(bytes.data(), kMetaMagic, sizeof(kMetaMagic)), 0);
  EXPECT_EQ(remove({static_cast<uint32_t>(made.pds(0).pd_id())}).failed_pds_size(), 0);
  ASSERT_EQ(dev_rw_at_offset(disk_path(kDataDisk), bytes.data(), area, bytes.size(), true), 0);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 4096);
}

// Deleting the drive with the fewest queues raises the count to the smallest of 65 and the
// remaining present drives'; with a virtual drive anywhere it stays.
TEST_F(PdRpcTest, DeleteRecomputesTheQueueCount) {
  // The controller brings 8 queues and the fake drive 65, so the count starts at the smaller, 8.
  const kvapi::PhysicalDriveCreateReply made = create({nqn(kFewQueuesCtrl), "kavri.fake:q"});
  for (const auto& r : made.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    ASSERT_EQ(service_->pd_io_queue_count, 8u);
    service_->dgs[1] = test_dg(1, 1);
  }
  const uint32_t few = static_cast<uint32_t>(made.pds(0).pd_id());
  EXPECT_EQ(remove({few}).failed_pds_size(), 0);
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(service_->pd_io_queue_count, 8u) << "a virtual drive keeps it";
    // Without the group there is no virtual drive left, so the second deletion is free to raise
    // the count.
    service_->dgs.clear();
  }
  EXPECT_TRUE(on_inbox(nqn(kFewQueuesCtrl)));
  ASSERT_EQ(create({nqn(kFewQueuesCtrl)}).pds(0).code(), 0);
  // `few` is still the right id, because the drive created again takes the lowest free one, which
  // the first deletion gave back.
  EXPECT_EQ(remove({few}).failed_pds_size(), 0);
  std::lock_guard<std::mutex> lock(service_->service_lock);
  EXPECT_EQ(service_->pd_io_queue_count, 65u) << "the fake drive's 65 queues";
}

// ---- The queries ----------------------------------------------------------------------------

TEST_F(PdRpcTest, ListFiltersAndOrder) {
  std::vector<uint32_t> ids;
  // No group exists yet. With neither `all` nor `free` set, the group id is looked up and an
  // unknown one is an error.
  grpc::Status s = list(0, false, false, &ids);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG0 not found");

  // The ids deliberately do not ascend, so the expected {3, 1, 2} shows that the lists are not
  // sorted by drive id.
  ASSERT_EQ(create({"kavri.fake:a", "kavri.fake:b", "kavri.fake:c"}, {3, 1, 2}).pds_size(), 3);
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    service_->dgs[0] = test_dg(0, 0);
    service_->pds.at("kavri.fake:b")->join_dg(0, false);
    service_->pds.at("kavri.fake:c")->join_dg(5, false);  // a group the service does not have
    service_->pds.at("kavri.fake:a")->flags |= kvapi::PDF_LOCATING;
    // Stored atomically because the field is a plain integer in a structure shared with other
    // readers. The value comes back below as the rebuilding group.
    std::atomic_ref<int16_t>(service_->ipc->progress_dg).store(2);
  }
  struct Row {
    int32_t dg_id;
    bool all, free;
    std::vector<uint32_t> expected;
  };
  // `all` wins over the group id, even for the unknown group 7. `free` gives the drives in no
  // group plus those of the named one: {3, 1} for group 0 and just {3} for -1. Neither flag gives
  // the members of group 0. Drive 2 belongs to group 5, so it appears only with `all`.
  for (const Row& row : std::vector<Row>{{0, true, false, {3, 1, 2}},
                                         {7, true, false, {3, 1, 2}},
                                         {0, false, true, {3, 1}},
                                         {-1, false, true, {3}},
                                         {0, false, false, {1}}}) {
    kvapi::PhysicalDriveListReply reply;
    ASSERT_TRUE(list(row.dg_id, row.all, row.free, &ids, &reply).ok());
    EXPECT_EQ(ids, row.expected) << row.dg_id << row.all << row.free;
  }
  kvapi::PhysicalDriveListReply reply;
  ASSERT_TRUE(list(0, true, false, &ids, &reply).ok());
  const auto& a = reply.physical_drives(0);
  EXPECT_EQ(a.guid(), "kavri.fake:a");
  EXPECT_TRUE(a.is_locating());
  EXPECT_EQ(a.dg_id(), -1);
  // A drive without a group has an unknown group state and all-ones positions, because 0 would be
  // a valid position.
  EXPECT_EQ(a.dg_state(), kvapi::DGS_UNKNOWN);
  EXPECT_EQ(a.sync_cur_pos(), ~uint64_t{0});
  EXPECT_EQ(a.sync_end_pos(), ~uint64_t{0});
  EXPECT_EQ(a.rebuild_end_pos(), ~uint64_t{0});
  // Comes from the progress field set above and not from the drive, which belongs to no group.
  EXPECT_EQ(a.rebuilding_dg_id(), 2);
  EXPECT_EQ(a.numa_node(), -1);
  EXPECT_EQ(a.slot_id(), -1);
  EXPECT_NE(a.uuid(), 0u);
  EXPECT_EQ(a.sector_num(), kFakeDriveMaxSectors);
  const auto& b = reply.physical_drives(1);
  EXPECT_FALSE(b.is_locating());
  EXPECT_EQ(b.dg_id(), 0);
  // State and positions are those of test_dg: one failed member, synchronising at 1000 of 1500,
  // and 3000 sectors for a rebuild.
  EXPECT_EQ(b.dg_state(), kvapi::DGS_DEGRADED);
  EXPECT_EQ(b.sync_cur_pos(), 1000u);
  EXPECT_EQ(b.sync_end_pos(), 1500u);
  EXPECT_EQ(b.rebuild_end_pos(), 3000u);
  const auto& c = reply.physical_drives(2);
  // The drive's own group id is passed on although the service has no such group; only what would
  // come from the group is unknown.
  EXPECT_EQ(c.dg_id(), 5);
  EXPECT_EQ(c.dg_state(), kvapi::DGS_UNKNOWN) << "no such group";

  // A ClientContext serves a single call, so this one cannot share another's.
  grpc::ClientContext context;
  kvapi::PhysicalDriveListIDReply id_reply;
  ASSERT_TRUE(stub_->PhysicalDriveListID(&context, kvapi::PhysicalDriveListIDRequest(), &id_reply).ok());
  EXPECT_EQ(std::vector<uint32_t>(id_reply.pd_ids().begin(), id_reply.pd_ids().end()),
            (std::vector<uint32_t>{3, 1, 2}));
  std::lock_guard<std::mutex> lock(service_->service_lock);
  service_->dgs.clear();
}

TEST_F(PdRpcTest, Describe) {
  const kvapi::PhysicalDriveCreateReply made = create({nqn(0), wwid(kDataDisk)}, {4, 6});
  for (const auto& r : made.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  uint8_t page[512];
  // The bytes fall from 255, unlike the pattern of SmartLogTest, and overwrite what the drive read
  // from its controller. The values below can therefore come only from this page.
  for (size_t i = 0; i < sizeof(page); ++i) page[i] = static_cast<uint8_t>(255 - i);
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    KavriPhysicalDrive& pd = *service_->pds.at(nqn(0));
    std::memcpy(pd.smart, page, sizeof(page));
    // Deliberately at odds with bytes 1 and 2 of the page, so the reply shows which of the two was
    // used.
    pd.temperature = -23;  // 250 K
    // Given out of order; the text must come out ascending, -1 first, as "global, 0, 2". Becoming
    // a spare also changes the state that is described below.
    service_->hotspares.add_pd(service_->pds.at(nqn(0)), {2, -1, 0});
  }
  kvapi::PhysicalDriveInfo info;
  ASSERT_TRUE(describe(4, &info).ok());
  EXPECT_EQ(info.pd_id(), 4);
  EXPECT_EQ(info.guid(), nqn(0));
  EXPECT_EQ(info.state(), kvapi::PDS_HOTSPARE);
  EXPECT_EQ(info.numa_node(), 0);
  EXPECT_EQ(info.attrs().size(), 2u);
  EXPECT_EQ(info.attrs().at("hotspare"), "global, 0, 2");
  EXPECT_EQ(info.attrs().at("locating"), "false");
  EXPECT_EQ(info.smart_log().temperature(), 65513u);
  EXPECT_EQ(info.smart_log().critical_warning(), page[0]);
  // Bytes 228 to 231 hold 27, 26, 25 and 24, so the value is 0x18191A1B, lowest byte first.
  EXPECT_EQ(info.smart_log().thermal_temperature_2_total_time(),
            uint32_t{page[228]} | uint32_t{page[229]} << 8 | uint32_t{page[230]} << 16 | uint32_t{page[231]} << 24);

  // A SCSI disk has no SMART log; a drive that is no spare has no spare roles.
  ASSERT_TRUE(describe(6, &info).ok());
  EXPECT_EQ(info.attrs().at("hotspare"), "");
  // Fields left at zero are not serialised, so one comparison with the empty string covers the
  // whole log.
  EXPECT_EQ(info.smart_log().SerializeAsString(), "") << "all zero";

  // The construction's own read: a controller at 250 K reports -23 degrees, sent as 65513.
  sim::NvmeHealth cold;
  cold.temperature_kelvin = 250;
  cold.available_spare = 42;
  // Has to come before the creation, because the construction of the drive reads the health log.
  // Unlike the first drive, nothing is written into this one by hand, so the way from kelvin to
  // the reply is covered: 250 - 273 = -23.
  machine_->nvme().controller(1).set_health(cold);
  ASSERT_EQ(create({nqn(1)}, {7}).pds(0).code(), 0);
  ASSERT_TRUE(describe(7, &info).ok());
  EXPECT_EQ(info.smart_log().temperature(), 65513u);
  EXPECT_EQ(info.smart_log().available_spare(), 42u);

  // 8 has no record at all, while 9 is given a record without a drive object. The client gets the
  // same answer for both. The lock is released before describe() is called.
  for (const int32_t id : {8, 9}) {
    if (id == 9) {
      std::lock_guard<std::mutex> lock(service_->service_lock);
      ASSERT_EQ(config_->add_pd("kavri.fake:ghost", kvapi::PDT_FAKE, 0, 9, 20000, 0, 0), 9);
    }
    const grpc::Status s = describe(id, &info);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "PD" + std::to_string(id) + " not found");
  }
}

}  // namespace
}  // namespace kavri
