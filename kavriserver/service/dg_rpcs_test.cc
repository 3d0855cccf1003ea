// The drive-group and virtual-drive methods over real gRPC on 127.0.0.1:0, against an
// initialised service with the real drives, configuration, events, GPU thread and
// consistency-check scheduler of the simulated machine. The RAID driver's service requests
// go to a recording sink the test installs; only the LED control and the hot-spare table are
// fakes.
#include "kavriserver/service/dg_rpcs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/files.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/cc_manager.h"
#include "kavriserver/service/api_service_test_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/text_util.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/metadata.h"
#include "kavriserver/storage/namespace_drive_test_util.h"
#include "kavriserver/storage/physical_drive.h"
#include "kavriserver/storage/virtual_drive.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/driver_wire.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/raiddrv/service_sink.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using test_util::LogCapture;
namespace wire = sim::raiddrv;

// ---- validate_dg_members ------------------------------------------------------------------------

TEST(ValidateDgMembersTest, CountThenRepeatThenState) {
  // The table runs against one pool of eight drives: 0 to 5 are unconfigured-good, 6 is online and
  // 7 is a hot spare. Pool index and drive id are the same number, so a row's members can be
  // matched directly with the drive its expected text names.
  constexpr int32_t kGood = kvapi::PDS_UNCONFIGURED_GOOD;
  std::vector<std::shared_ptr<KavriPhysicalDrive>> pool;
  const auto drive = [](int32_t id, int32_t state) {
    return std::make_shared<testing::NamespaceDrive>(testing::NamespaceDrive::record(id, kvapi::PDT_NVME_PCI), 8, state);
  };
  for (int32_t i = 0; i < 6; ++i) pool.push_back(drive(i, kGood));
  pool.push_back(drive(6, kvapi::PDS_ONLINE));
  pool.push_back(drive(7, kvapi::PDS_HOTSPARE));
  struct Row {
    int mode;
    std::vector<int> members;  // indexes into pool
    std::string text;          // empty: accepted
  };
  const std::vector<Row> rows = {
      {kvapi::DGM_RAID0, {}, "Invalid number of PDs for RAID0: 0"},
      {kvapi::DGM_RAID0, {0}, ""},
      {kvapi::DGM_RAID1, {0}, "Invalid number of PDs for RAID1: 1"},
      {kvapi::DGM_RAID1, {0, 1, 2}, ""},
      {kvapi::DGM_RAID10, {0, 1, 2}, "Invalid number of PDs for RAID10: 3"},
      {kvapi::DGM_RAID10, {0, 1, 2, 3}, ""},
      {kvapi::DGM_RAID5, {0, 1}, "Invalid number of PDs for RAID5: 2"},
      {kvapi::DGM_RAID5, {0, 1, 2}, ""},
      {kvapi::DGM_RAID6, {0, 1, 2}, "Invalid number of PDs for RAID6: 3"},
      {kvapi::DGM_RAID6, {0, 1, 2, 3}, ""},
      {0, {0, 1, 2}, "Invalid number of PDs for UNKNOWN: 3"},
      {6, {0, 1, 2}, "Invalid number of PDs for UNKNOWN: 3"},
      // A drive listed twice, also when another member is in a bad state after it.
      {kvapi::DGM_RAID5, {0, 1, 0}, "PD0 listed more than once"},
      {kvapi::DGM_RAID5, {2, 1, 2, 7}, "PD2 listed more than once"},
      // The count before the repeat: RAID1 of one drive twice is a count of two.
      {kvapi::DGM_RAID10, {0, 0, 1}, "Invalid number of PDs for RAID10: 3"},
      // The first member in a bad state.
      {kvapi::DGM_RAID5, {0, 7, 6}, "PD7 guid nqn.2024-01.test:drive7 not in valid state: hotspare"},
      {kvapi::DGM_RAID0, {6}, "PD6 guid nqn.2024-01.test:drive6 not in valid state: online"},
  };
  for (const Row& row : rows) {
    std::vector<std::shared_ptr<KavriPhysicalDrive>> members;
    for (int i : row.members) members.push_back(pool[static_cast<size_t>(i)]);
    std::ostringstream text;
    const bool accepted = validate_dg_members(row.mode, members, text);
    // An empty expected text stands for acceptance, so this line checks the verdict. The next one
    // checks the exact words, and also that an accepted list writes nothing to the stream.
    EXPECT_EQ(accepted, row.text.empty()) << row.text;
    EXPECT_EQ(text.str(), row.text);
  }
  // 33 members of RAID0 never reach the GPU slot's 32 entries: one is a repeat.
  std::vector<std::shared_ptr<KavriPhysicalDrive>> many(pool.begin(), pool.begin() + 6);
  while (many.size() < 33) many.push_back(pool[many.size() % 6]);
  std::ostringstream text;
  EXPECT_FALSE(validate_dg_members(kvapi::DGM_RAID0, many, text));
  EXPECT_EQ(text.str(), "PD0 listed more than once");
}

// ---- Fakes of what is not built yet -------------------------------------------------------------

class RecordingLed : public LedControl {
 public:
  // A fake that records just the two calls the locating edit makes. The remaining methods accept
  // their arguments and do nothing, so tests can look at `calls` without other LED traffic in it.
  int set_config(const kvapi::LedConfig&) override { return 0; }
  void query_led_reg(uint64_t, int) override {}
  int get_slot_by_bdf(uint64_t, uint32_t* slot) override {
    *slot = ~0u;
    // Answers that no slot is known in both ways a caller may look at: the slot number is all ones
    // and the result is negative.
    return -2;
  }
  void set_pd_state_led(const PdLedInfo&) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("state");
  }
  void locate_pd(const PdLedInfo&) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("locate");
  }
  void set_pd_led_pattern(const PdLedInfo&, kvapi::LedPattern) override {}
  void release_pd_led(const PdLedInfo&) override {}
  // The handlers call in on the server's threads.
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // Guards `calls`. It is public because the edit test clears the list directly and has to hold
  // this lock while doing so.
  std::mutex mutex;
  std::vector<std::string> calls;
};

// ---- The machine --------------------------------------------------------------------------------

constexpr size_t kDrives = 8;

// The serial is part of the NQN, so each simulated controller gets an identity of its own.
json nvme(int bus, const std::string& serial) {
  return test_util::nvme_controller(bus, serial, "nqn.2024-01.org.kavri.test:dg:" + serial);
}

// Replaces the controllers of the stock description with kDrives of its own, on buses 0x21 to 0x28
// and with serials KVDG0000 to KVDG0007. The order matters: tests match pd_ids_[i] with nqn(i).
json dg_machine() {
  return test_util::gpu_machine_description([](json& d) {
    d["nvme_controllers"] = json::array();
    for (size_t i = 0; i < kDrives; ++i) {
      d["nvme_controllers"].push_back(nvme(0x21 + static_cast<int>(i), "KVDG000" + std::to_string(i)));
    }
    d.erase("lumport");
  });
}

// The decoded service requests.
struct SinkEntry {
  uint32_t code;
  std::vector<uint8_t> payload;
};

// Reads little-endian and treats bytes past the end as zero instead of reading beyond the payload.
// Eight bytes asked for at offset 8 of a 12-byte payload give the last four bytes as the low half
// and zeros above.
uint64_t get64(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && at + i < bytes.size(); ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
  return v;
}
// Keeps the low half of the 64-bit read. This also works on the last four bytes of a payload,
// because get64 stops at the end.
uint32_t get32(const std::vector<uint8_t>& bytes, size_t at) { return static_cast<uint32_t>(get64(bytes, at)); }

// The recording sink, noting for each request the IPC page's applied version at the time it
// arrived: a request sent after a kick's acknowledgement sees the kick's version applied.
class VersionedSink : public sim::RecordingServiceSink {
 public:
  void process_service_request(std::shared_ptr<sim::IoRequest> request) override {
    // The miniport's answer for a drive whose acknowledged write-back writes are still
    // being written: busy, nothing changed.
    const auto in = request->input();
    // The length is compared first, since the code can only be read from a request that holds a
    // full header.
    if (refuse_vd_destroy.load() && in.size() >= wire::kSvcPayload &&
        get_le32(in.data() + wire::kSvcCode) == wire::kVdDestroy) {
      // The request is completed here and never passed on, so a refused destroy shows up neither
      // in requests() nor in versions().
      request->complete(kErrorBusy, 0);
      return;
    }
    // The page is null until SetUp has started the service; requests that arrive before then are
    // noted with version 0.
    IPCPage* page = ipc.load();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Noted before the request is handed to the base class, so that the version is the one in
      // force on arrival. One entry is added per recorded request, which lets tests pair sent[i]
      // with versions[i].
      versions_.push_back(page == nullptr ? 0 : std::atomic_ref<uint64_t>(page->applied_version).load());
    }
    sim::RecordingServiceSink::process_service_request(std::move(request));
  }
  std::vector<uint64_t> versions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return versions_;
  }
  // Both lists are emptied together. An entry left in only one of them would shift the pairing of
  // requests and versions for the rest of the test.
  void clear_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    versions_.clear();
    clear();
  }
  // Written by the test's thread and read where driver requests are processed, hence atomic.
  std::atomic<IPCPage*> ipc{nullptr};
  std::atomic<bool> refuse_vd_destroy{false};
  static constexpr DWORD kErrorBusy = 170;  // ERROR_BUSY, as the miniport's busy status arrives

 private:
  static uint32_t get_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }

  mutable std::mutex mutex_;
  std::vector<uint64_t> versions_;
};

// Brings up a simulated machine, the service, a gRPC server and eight managed drives for each
// test. Its helpers either send one request through the stub or read evidence from the file, the
// metadata, the events and the driver's sink. Many of the readers take service_lock themselves, so
// a test must not call those while it holds the lock, nor make a call whose handler waits for it.
class DgRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_util::bind_test_cc_events();
    // The global points at a member of this fixture, so TearDown has to run the collected hooks
    // and reset the pointer before the fixture is destroyed.
    shutdown_cleaner.store(&hooks_);
    // Installed before the service exists, so the driver requests of the start and of the drive
    // creation land in the sink too. The clear_all that ends SetUp drops them, and each test
    // starts with empty lists.
    machine_->raid_driver()->set_service_sink(sink_);
    config_ = KavriConfig::instance();
    ASSERT_TRUE(config_);
    ServiceDeps deps = test_util::deps_without_worker(led_);
    service_ = std::make_unique<KavriService>(open_kernel_interface(), config_, 4, deps);
    ASSERT_EQ(service_->init(), 0);
    // Possible only after init, when the service has its page; from here on the sink can note
    // applied versions.
    sink_->ipc.store(service_->ipc);
    stub_ = test_util::serve_api(service_.get(), &server_);
    ASSERT_TRUE(server_);
    std::vector<std::string> devs;
    for (size_t i = 0; i < kDrives; ++i) devs.push_back(machine_->nvme().nqn(i));
    ASSERT_NO_FATAL_FAILURE(test_util::create_drives(stub_.get(), devs, &pd_ids_));
    sink_->clear_all();
  }
  void TearDown() override {
    // The server goes first so that no handler is still running when the service stops. The null
    // tests are needed because one test shuts the server down itself and a failed SetUp may not
    // have reached this far.
    if (server_) server_->Shutdown();
    server_.reset();
    if (service_) service_->stop();
    KavriService::destroy(std::move(service_));
    config_.reset();
    hooks_.run_all();
    shutdown_cleaner.store(nullptr);
  }

  // ---- Calls ----
  grpc::Status create_dg(int mode, const std::vector<uint32_t>& ids, int32_t* dg_id = nullptr,
                         kvapi::DriveGroupInitType init = kvapi::DGIT_DEFAULT) {
    grpc::ClientContext context;
    kvapi::DriveGroupCreateRequest req;
    for (uint32_t id : ids) req.add_pd_ids(id);
    req.set_mode(static_cast<kvapi::DriveGroupMode>(mode));
    req.set_init_type(init);
    // Name and description are filled in on each creation so that RoadOfOneRequest can show that
    // neither is stored.
    req.set_name("ignored name");
    req.set_description("ignored description");
    kvapi::DriveGroupCreateReply reply;
    const grpc::Status s = stub_->DriveGroupCreate(&context, req, &reply);
    // Written whatever the status. A refused call leaves the reply empty and the id 0, which is
    // also the first group's id, so the status has to be looked at before the id.
    if (dg_id != nullptr) *dg_id = reply.dg_id();
    return s;
  }
  int32_t raid5(const std::vector<uint32_t>& ids) {
    int32_t id = -1;
    const grpc::Status s = create_dg(kvapi::DGM_RAID5, ids, &id);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return id;
  }
  // Expects the call itself to succeed, with refused ids listed in the reply. Tests in which the
  // save fails send the request by hand, since the whole call then answers an error.
  kvapi::DriveGroupDeleteReply delete_dgs(const std::vector<uint32_t>& ids) {
    grpc::ClientContext context;
    kvapi::DriveGroupDeleteRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    kvapi::DriveGroupDeleteReply reply;
    const grpc::Status s = stub_->DriveGroupDelete(&context, req, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return reply;
  }
  grpc::Status describe_dg(int32_t id, kvapi::DriveGroupInfo* info) {
    grpc::ClientContext context;
    kvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(id);
    kvapi::DriveGroupDescribeReply reply;
    const grpc::Status s = stub_->DriveGroupDescribe(&context, req, &reply);
    *info = reply.drive_group();
    return s;
  }
  grpc::Status edit_dg(int32_t id, const std::string& attr, const std::string& val) {
    grpc::ClientContext context;
    kvapi::DriveGroupEditRequest req;
    req.set_dg_id(id);
    req.set_attr(attr);
    req.set_val(val);
    kvapi::DriveGroupEditReply reply;
    return stub_->DriveGroupEdit(&context, req, &reply);
  }
  grpc::Status create_vd(int32_t dg_id, uint64_t size, bool all_size = false, bool force_clean = false,
                         int32_t* vd_id = nullptr) {
    grpc::ClientContext context;
    kvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg_id);
    req.set_size(size);
    req.set_all_size(all_size);
    req.set_force_clean(force_clean);
    kvapi::VirtualDriveCreateReply reply;
    const grpc::Status s = stub_->VirtualDriveCreate(&context, req, &reply);
    if (vd_id != nullptr) *vd_id = reply.vd_id();
    return s;
  }
  grpc::Status delete_vds(uint32_t dg_id, const std::vector<uint32_t>& ids, bool force,
                          kvapi::VirtualDriveDeleteReply* reply) {
    grpc::ClientContext context;
    // Unlike delete_dgs this passes the status back, because an unknown group fails the whole call
    // while an unknown drive is only listed in the reply.
    kvapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(dg_id);
    for (uint32_t id : ids) req.add_vd_ids(id);
    req.set_force(force);
    return stub_->VirtualDriveDelete(&context, req, reply);
  }
  grpc::Status edit_pd(uint32_t pd_id, const std::string& attr, const std::string& val) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(static_cast<int32_t>(pd_id));
    req.set_attr(attr);
    req.set_val(val);
    kvapi::PhysicalDriveEditReply reply;
    return stub_->PhysicalDriveEdit(&context, req, &reply);
  }
  grpc::Status edit_vd(int32_t dg_id, int32_t vd_id, const std::string& attr, const std::string& value,
                       bool force = false) {
    grpc::ClientContext context;
    kvapi::VirtualDriveEditRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    req.set_attr(attr);
    req.set_value(value);
    req.set_force(force);
    kvapi::VirtualDriveEditReply reply;
    return stub_->VirtualDriveEdit(&context, req, &reply);
  }

  // ---- Evidence ----
  std::vector<SinkEntry> requests() const {
    std::vector<SinkEntry> out;
    for (const auto& r : sink_->requests()) out.push_back({r.code, r.payload});
    return out;
  }
  std::vector<uint32_t> request_codes() const {
    std::vector<uint32_t> codes;
    // Codes alone, in order of arrival, for tests that care about what was sent but not about the
    // payloads.
    for (const auto& r : sink_->requests()) codes.push_back(r.code);
    return codes;
  }
  // Raw bytes instead of a parsed record, so that comparing them before and after a refused call
  // catches any difference in the stored file.
  std::string file_bytes() const {
    std::string bytes;
    EXPECT_EQ(read_whole_file(kavri_conf_path(), &bytes, false), 0);
    return bytes;
  }
  kvapi::KavriConfig stored() const {
    kvapi::KavriConfig record;
    EXPECT_TRUE(record.ParseFromString(file_bytes()));
    return record;
  }
  // The configuration in a drive's metadata; false when it has none that parses.
  bool metadata_config(KavriPhysicalDrive& pd, kvapi::KavriConfig* record) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    KavriMetaHeader header{};
    if (pd.read_metadata(KAVRI_META_HEADER, &header, sizeof(header)) != 0) return false;
    // The magic is checked before the length is used. Metadata that reads as zeros would otherwise
    // give a length of 0, and an empty string parses as a valid empty record.
    if (std::memcmp(header.magic, kMetaMagic, sizeof(kMetaMagic)) != 0) return false;
    std::string config(header.config_len, '\0');
    if (pd.read_metadata(KAVRI_META_CONFIG, config.data(), config.size()) != 0) return false;
    return record->ParseFromString(config);
  }
  // Takes no lock, which is what allows tests to call it while they already hold service_lock.
  std::string drive_guid(uint32_t pd_id) {
    std::string guid;
    EXPECT_EQ(config_->get_pd_guid(static_cast<int32_t>(pd_id), &guid), 0);
    return guid;
  }
  // Searches by number because pds is keyed by guid. It takes service_lock, so it cannot be called
  // with the lock held; null means that no managed drive has the id.
  std::shared_ptr<KavriPhysicalDrive> drive(uint32_t pd_id) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    for (const auto& [guid, pd] : service_->pds) {
      if (pd->pd_id == static_cast<int32_t>(pd_id)) return pd;
    }
    return nullptr;
  }
  // The keys of the stored events of `code`, as "dg_id[/vd_id]", in order.
  std::vector<std::string> events(uint64_t code) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    std::vector<EventRow> rows;
    EXPECT_EQ(service_->event_db->list_events(0, ~uint64_t{0} >> 1, 0, &rows), 0);
    std::vector<std::string> keys;
    for (const EventRow& row : rows) {
      // Filtered here and not in the query: list_events is asked for everything and rows of other
      // codes are skipped.
      if (row.event_type != code) continue;
      std::string key = row.event_keys.at("dg_id");
      if (row.event_keys.count("vd_id") != 0) key += "/" + row.event_keys.at("vd_id");
      keys.push_back(key);
    }
    return keys;
  }
  size_t event_count() {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    std::vector<EventRow> rows;
    EXPECT_EQ(service_->event_db->list_events(0, ~uint64_t{0} >> 1, 0, &rows), 0);
    return rows.size();
  }
  // Two equal readings are the tests' evidence that the GPU thread took nothing new in between,
  // and a higher second reading is their evidence of a kick.
  uint64_t applied_version() {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    return std::atomic_ref<uint64_t>(service_->ipc->applied_version).load();
  }
  template <class Fn>
  auto with_dg(int32_t dg_id, Fn&& fn) {
    // The lock is held for as long as `fn` runs, so `fn` must not call a helper that takes it. The
    // plain auto return type hands the result back by value, and at() throws for a group that does
    // not exist.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    return fn(*service_->dgs.at(dg_id));
  }
  KavriService::VdDiskMarks marks(int32_t dg_id, int32_t vd_id) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    const auto found = service_->vd_disk_marks.find(kavri_vd_key(dg_id, vd_id));
    // A key without an entry gives default marks, so callers cannot tell a drive that was never
    // created from one whose marks have their default values.
    return found == service_->vd_disk_marks.end() ? KavriService::VdDiskMarks{} : found->second;
  }

  // Declared first and therefore destroyed last, after the configuration, the service and the
  // server that work on this machine.
  sim::ScopedMachine machine_{dg_machine()};
  std::shared_ptr<VersionedSink> sink_ = std::make_shared<VersionedSink>();
  LogCapture log_;
  RollbackList hooks_;
  std::shared_ptr<KavriConfig> config_;
  std::shared_ptr<RecordingLed> led_ = std::make_shared<RecordingLed>();
  std::unique_ptr<KavriService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::KavriAPI::Stub> stub_;
  std::vector<uint32_t> pd_ids_;
};

// ---- DriveGroupCreate ---------------------------------------------------------------------------

// The road of one request, step by step in its evidence.
TEST_F(DgRpcTest, RoadOfOneRequest) {
  // Read before the creation, so that the sink's notes can be placed before or after the kick.
  const uint64_t version = applied_version();
  int32_t dg_id = -1;
  const grpc::Status s = create_dg(kvapi::DGM_RAID5, {pd_ids_[0], pd_ids_[1], pd_ids_[2]}, &dg_id);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(dg_id, 0);
  EXPECT_GT(applied_version(), version) << "the GPU thread took the new slot";

  // The RAID driver: the group created with its block count, then reset by the kick.
  const kvapi::KavriConfig file = stored();
  ASSERT_EQ(file.dg_map().count(0), 1u);
  const kvapi::DriveGroupConfig& record = file.dg_map().at(0);
  std::vector<SinkEntry> sent = requests();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, wire::kDgCreate);
  // In the creation payload the block count lies at offset 0 and the group id at offset 8; the
  // reset payload starts with the group id.
  EXPECT_EQ(get64(sent[0].payload, 0), record.block_num());
  EXPECT_EQ(get32(sent[0].payload, 8), 0u);
  EXPECT_EQ(sent[1].code, wire::kDgReset);
  EXPECT_EQ(get32(sent[1].payload, 0), 0u);
  const std::vector<uint64_t> versions = sink_->versions();
  // The two entries pair with sent[0] and sent[1]. Creation saw the version read at the start of
  // the test and the reset saw a newer one, which proves the order of start, save and kick in the
  // handler.
  EXPECT_EQ(versions[0], version) << "created before the kick";
  EXPECT_GT(versions[1], version) << "reset by the GPU thread taking the new slot";

  // Stored: the group (no name or description whatever was asked) and its members, in the
  // file and in every member's metadata.
  EXPECT_EQ(record.mode(), kvapi::DGM_RAID5);
  EXPECT_EQ(record.name(), "");
  EXPECT_EQ(record.description(), "");
  ASSERT_EQ(record.physical_drives_map_size(), 3);
  // The group's drive map is keyed by position, so it is read with i, while pd_map_v3 is keyed by
  // drive id and is read with pd_ids_[i].
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(file.pd_map_v3().at(static_cast<int32_t>(pd_ids_[i])).dg_id(), 0) << i;
    kvapi::KavriConfig meta;
    ASSERT_TRUE(metadata_config(*drive(pd_ids_[i]), &meta)) << i;
    EXPECT_EQ(meta.dg_map().at(0).physical_drives_map().at(static_cast<int32_t>(i)), record.physical_drives_map().at(static_cast<int32_t>(i)));
    EXPECT_EQ(meta.pd_map_v3().at(static_cast<int32_t>(pd_ids_[i])).dg_id(), 0) << i;
  }
  EXPECT_EQ(events(kEventDgCreated), std::vector<std::string>{"0"});
  EXPECT_TRUE(log_.has(spdlog::level::info, "Binding PD" + std::to_string(pd_ids_[0]) + " -> DG0"));

  // What Describe and List show.
  kvapi::DriveGroupInfo info;
  ASSERT_TRUE(describe_dg(0, &info).ok());
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.uuid(), record.uuid());
  EXPECT_EQ(info.mode(), kvapi::DGM_RAID5);
  EXPECT_EQ(info.block_num(), record.block_num());
  EXPECT_EQ(info.free_block_num() + info.used_block_num(), info.block_num());
  // RAID5 on three drives has two data members, so one stripe is two blocks, and that much is in
  // use before the first virtual drive exists.
  EXPECT_EQ(info.used_block_num(), 2u) << "the head stripe";
  EXPECT_EQ(info.state(), kvapi::DGS_OPTIMAL) << "deallocated members read zeros";
  EXPECT_EQ(std::vector<int32_t>(info.pd_ids().begin(), info.pd_ids().end()),
            (std::vector<int32_t>{static_cast<int32_t>(pd_ids_[0]), static_cast<int32_t>(pd_ids_[1]),
                                  static_cast<int32_t>(pd_ids_[2])}));
  EXPECT_EQ(info.vd_num(), 0);
  ASSERT_EQ(info.attrs_size(), 1);
  EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
  EXPECT_FALSE(info.is_rescue_mode_enabled());
  EXPECT_FALSE(info.cc_running());
  EXPECT_FALSE(info.cc_error());
  {
    // The scope ends before the next describe_dg, whose handler needs this lock and would
    // otherwise wait for the test itself.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(info.rebuilding_dg_id(), std::atomic_ref<int16_t>(service_->ipc->progress_dg).load());
    EXPECT_EQ(info.sync_end_pos(), service_->dgs.at(0)->sync_end_pos());
    EXPECT_EQ(info.sync_cur_pos(), service_->dgs.at(0)->sync_pos);
    // What the current slot and the manager say, as they change.
    service_->ipc->dg_slots[0].cc_policy = 1;
    // Set behind the handlers' backs, together with the slot's cc_policy. The next Describe has to
    // show both, which proves that it reads the slot and the manager on each call instead of
    // keeping a copy in the group.
    std::dynamic_pointer_cast<CCManager>(service_->cc_manager)->set_dg_cc_error(0);
  }
  ASSERT_TRUE(describe_dg(0, &info).ok());
  EXPECT_TRUE(info.cc_running());
  EXPECT_TRUE(info.cc_error());
}

// Every refusal before anything changes: code, text, log line, and nothing written, sent,
// recorded or kicked.
TEST_F(DgRpcTest, CreateRefusals) {
  // A drive already in a group.
  ASSERT_EQ(raid5({pd_ids_[5], pd_ids_[6], pd_ids_[7]}), 0);
  // Drops what creating the setup group sent, so that the later check for an empty sink speaks
  // only of the refused calls.
  sink_->clear_all();
  log_.clear();
  const std::string bytes = file_bytes();
  const size_t event_rows = event_count();
  const uint64_t version = applied_version();
  const std::string p0 = std::to_string(pd_ids_[0]);
  const std::string p5 = std::to_string(pd_ids_[5]);
  struct Row {
    int mode;
    std::vector<uint32_t> ids;
    grpc::StatusCode code;
    std::string text;
  };
  // Each row breaks one rule or puts two in competition. In the second, drive 31 is unknown and
  // mode 0 is invalid as well, and the unknown drive wins because ids are resolved before the mode
  // is judged.
  const std::vector<Row> rows = {
      {kvapi::DGM_RAID5, {pd_ids_[0], 40, pd_ids_[1]}, grpc::StatusCode::NOT_FOUND, "Failed to get PD40 guid"},
      // A missing drive before a bad mode.
      {0, {pd_ids_[0], 31}, grpc::StatusCode::NOT_FOUND, "Failed to get PD31 guid"},
      {kvapi::DGM_RAID0, {}, grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID0: 0"},
      {0, {pd_ids_[0], pd_ids_[1]}, grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for UNKNOWN: 2"},
      {kvapi::DGM_RAID6, {pd_ids_[0], pd_ids_[1], pd_ids_[2]}, grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID6: 3"},
      {kvapi::DGM_RAID10, {pd_ids_[0], pd_ids_[1], pd_ids_[2]}, grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID10: 3"},
      {kvapi::DGM_RAID1, {pd_ids_[0]}, grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID1: 1"},
      {kvapi::DGM_RAID5, {pd_ids_[0], pd_ids_[1], pd_ids_[0]}, grpc::StatusCode::FAILED_PRECONDITION,
       "PD" + p0 + " listed more than once"},
      {kvapi::DGM_RAID5, {pd_ids_[0], pd_ids_[5], pd_ids_[1]}, grpc::StatusCode::FAILED_PRECONDITION,
       "PD" + p5 + " guid " + machine_->nvme().nqn(5) + " not in valid state: online"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const grpc::Status s = create_dg(row.mode, row.ids);
    EXPECT_EQ(s.error_code(), row.code);
    EXPECT_EQ(s.error_message(), row.text);
    // The log line is the answer's text behind the method's prefix; the client gets the text
    // alone.
    EXPECT_TRUE(log_.has(spdlog::level::err, "CreateDG: " + row.text));
  }
  {
    // A stored drive whose drive is not managed.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // An entry in the record without a drive in pds passes the first lookup, from id to guid, and
    // fails at the second. Writing it straight into the record is the way to reach that answer
    // here.
    kvapi::PhysicalDriveConfig ghost;
    ghost.set_pd_id(30);
    ghost.set_guid("kavri.fake:ghost");
    (*config_->record().mutable_pd_map_v3())[30] = ghost;
  }
  grpc::Status s = create_dg(kvapi::DGM_RAID1, {pd_ids_[0], 30});
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "PD30 not in physical_drives");
  {
    // Taken out again so that the creations that follow do not store it.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    config_->record().mutable_pd_map_v3()->erase(30);
  }

  EXPECT_EQ(file_bytes(), bytes);
  EXPECT_TRUE(sink_->requests().empty());
  EXPECT_EQ(event_count(), event_rows);
  EXPECT_EQ(applied_version(), version);
  // Drives 0 to 4 were named by refused requests or left alone, and each has to be as free as
  // before.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(drive(pd_ids_[i])->state, kvapi::PDS_UNCONFIGURED_GOOD) << i;

  // Four groups: refused before anything else is looked at, not logged.
  for (int i = 0; i < 3; ++i) {
    int32_t id = -1;
    // One-drive RAID0 groups are the cheapest way to fill the table. With group 0 from the setup
    // they take ids 1 to 3 and reach the limit of four.
    ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, {pd_ids_[static_cast<size_t>(i)]}, &id).ok());
    EXPECT_EQ(id, i + 1);
  }
  log_.clear();
  // Mode 0 and drive 40 would each be refused on their own, so getting the answer about the limit
  // shows that the limit is tested first.
  s = create_dg(0, {40});
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "Only support four DGs currently");
  EXPECT_EQ(log_.count_from(spdlog::level::warn), 0u);
}

// The driver refuses the group: UNAVAILABLE, the members back as they were with their
// metadata readable, nothing recorded or kicked, and the id free for the next creation.
TEST_F(DgRpcTest, RefusedStartIsUndone) {
  const uint64_t version = applied_version();
  sim::RaidDriverFault fault;
  fault.code = wire::kMiniportServiceIrp;
  // The first service request after this is the group's creation, so the fault strikes in
  // dg->start().
  fault.nth = 1;
  fault.error = ERROR_GEN_FAILURE;
  machine_->raid_driver()->add_fault(fault);
  const grpc::Status s = create_dg(kvapi::DGM_RAID5, {pd_ids_[0], pd_ids_[1], pd_ids_[2]});
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Failed to create DG0 in kernel module");
  EXPECT_TRUE(log_.has(spdlog::level::err, "CreateDG: Failed to create DG0 in kernel module"));
  EXPECT_TRUE(log_.has(spdlog::level::info, "Restore PD" + std::to_string(pd_ids_[0]) + " state"));
  EXPECT_TRUE(events(kEventDgCreated).empty());
  // An unchanged version shows that the refused creation returned before the kick.
  EXPECT_EQ(applied_version(), version);
  // The fault answers before the request gets as far as the sink, so not even the attempt is
  // recorded.
  EXPECT_TRUE(sink_->requests().empty());
  const kvapi::KavriConfig file = stored();
  EXPECT_TRUE(file.dg_map().empty());
  for (size_t i = 0; i < 3; ++i) {
    auto pd = drive(pd_ids_[i]);
    EXPECT_EQ(pd->state, kvapi::PDS_UNCONFIGURED_GOOD) << i;
    EXPECT_EQ(pd->dg_id, -1) << i;
    EXPECT_EQ(file.pd_map_v3().at(static_cast<int32_t>(pd_ids_[i])).dg_id(), -1) << i;
    // The members were deallocated while the group was built: their metadata is back.
    kvapi::KavriConfig meta;
    ASSERT_TRUE(metadata_config(*pd, &meta)) << i;
    EXPECT_TRUE(meta.dg_map().empty()) << i;
    // The metadata holds the configuration of the whole machine, all eight drives, and not only
    // the entries of the three members.
    EXPECT_EQ(meta.pd_map_v3().size(), kDrives) << i;
  }
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_TRUE(service_->dgs.empty());
  }
  // Getting id 0 again shows that the restored record no longer reserves it, and the success shows
  // that the three drives are free to join.
  EXPECT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
}

// ---- DriveGroupDelete ---------------------------------------------------------------------------

TEST_F(DgRpcTest, DeleteAnswersPerId) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  ASSERT_EQ(raid5({pd_ids_[3], pd_ids_[4], pd_ids_[5]}), 1);
  // One virtual drive is enough to make group 0 undeletable, while group 1 stays empty and can go.
  ASSERT_TRUE(create_vd(0, 1 << 20).ok());

  // All refused: nothing written, recorded, sent or kicked.
  const std::string bytes = file_bytes();
  const uint64_t version = applied_version();
  sink_->clear_all();
  kvapi::DriveGroupDeleteReply reply = delete_dgs({3, 0});
  ASSERT_EQ(reply.failed_dgs_size(), 2);
  // Refusals carry the gRPC codes as numbers: 5 is NOT_FOUND and 9 is FAILED_PRECONDITION.
  EXPECT_EQ(reply.failed_dgs(0).code(), 5u);
  EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG3 not found");
  EXPECT_EQ(reply.failed_dgs(1).code(), 9u);
  EXPECT_EQ(reply.failed_dgs(1).error_message(), "DG0 still has 1VD(s)");
  EXPECT_TRUE(log_.has(spdlog::level::warn, "DeleteDG: DG0 still has 1VD(s)"));
  EXPECT_EQ(file_bytes(), bytes);
  EXPECT_EQ(applied_version(), version);
  EXPECT_TRUE(events(kEventDgDeleted).empty());
  EXPECT_TRUE(sink_->requests().empty());
  // An empty list is a successful call that does nothing.
  EXPECT_TRUE(delete_dgs({}).failed_dgs().empty());

  // A spare of DG1 only, and one of DG1 and of every group.
  const std::shared_ptr<KavriPhysicalDrive> dg1_spare = drive(pd_ids_[6]);
  const std::shared_ptr<KavriPhysicalDrive> shared_spare = drive(pd_ids_[7]);
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // The roles are set directly in the table, where -1 stands for every group. Deleting group 1
    // must take role 1 from both drives and leave the -1 of the second alone.
    service_->hotspares.add_pd(dg1_spare, {1});
    service_->hotspares.add_pd(shared_spare, {-1, 1});
  }

  // [absent, holding a virtual drive, deletable, deletable again]: one deletion.
  reply = delete_dgs({2, 0, 1, 1});
  ASSERT_EQ(reply.failed_dgs_size(), 3);
  EXPECT_EQ(reply.failed_dgs(0).id(), 2u);
  EXPECT_EQ(reply.failed_dgs(0).code(), 5u);
  EXPECT_EQ(reply.failed_dgs(1).id(), 0u);
  EXPECT_EQ(reply.failed_dgs(1).code(), 9u);
  EXPECT_EQ(reply.failed_dgs(2).id(), 1u);
  EXPECT_EQ(reply.failed_dgs(2).code(), 5u);
  EXPECT_EQ(reply.failed_dgs(2).error_message(), "DG1 not found");
  EXPECT_EQ(events(kEventDgDeleted), std::vector<std::string>{"1"});
  // DG1's spare roles went with it, in the table, on the drives and in the file.
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(dg1_spare->state, kvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(shared_spare->state, kvapi::PDS_HOTSPARE);
    std::set<int32_t> roles;
    // A result of -2 means that the drive has no entry left: its single role went with the group.
    // The other drive keeps its global role and stays a hot spare.
    EXPECT_EQ(service_->hotspares.get_pd_dgs(dg1_spare->guid, &roles), -2);
    ASSERT_EQ(service_->hotspares.get_pd_dgs(shared_spare->guid, &roles), 0);
    EXPECT_EQ(roles, std::set<int32_t>{-1});
  }
  const kvapi::KavriConfig after = stored();
  // One list is left in the file, the global one under key -1; the list of group 1 is gone
  // altogether and not merely empty.
  ASSERT_EQ(after.hotspares().size(), 1u);
  EXPECT_EQ(std::vector<std::string>(after.hotspares().at(-1).pd_guids().begin(), after.hotspares().at(-1).pd_guids().end()),
            std::vector<std::string>{shared_spare->guid});
  EXPECT_GT(applied_version(), version);
  // Destroyed once, after the kick's acknowledgement: the kick's version was applied then.
  const std::vector<SinkEntry> sent = requests();
  const std::vector<uint64_t> versions = sink_->versions();
  // The loop below reads both lists with one index, so they must have the same length.
  ASSERT_EQ(sent.size(), versions.size());
  size_t destroys = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].code != wire::kDgDestroy) continue;
    // Counted over all requests, because the repeated id must not lead to a second destroy.
    ++destroys;
    EXPECT_EQ(get32(sent[i].payload, 0), 1u);
    EXPECT_GT(versions[i], version) << "sent before the GPU thread took the slots without group 1";
  }
  EXPECT_EQ(destroys, 1u);
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // The queue filled by the handler is empty once the call has answered, so the destroy happened
    // within the call.
    EXPECT_TRUE(dg_destroy_list.empty());
    EXPECT_EQ(service_->dgs.count(1), 0u);
  }
  const kvapi::KavriConfig file = stored();
  EXPECT_EQ(file.dg_map().count(1), 0u);
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(drive(pd_ids_[i])->state, kvapi::PDS_UNCONFIGURED_GOOD) << i;
    EXPECT_EQ(file.pd_map_v3().at(static_cast<int32_t>(pd_ids_[i])).dg_id(), -1) << i;
  }
}

// ---- Queries and edit of drive groups -----------------------------------------------------------

TEST_F(DgRpcTest, ListAndListId) {
  // Clears the output before filling it, so that a refused call leaves an empty list and not the
  // ids of the call before.
  const auto list = [&](bool all, const std::vector<int32_t>& ids, std::vector<int32_t>* listed) {
    grpc::ClientContext context;
    kvapi::DriveGroupListRequest req;
    req.set_all(all);
    for (int32_t id : ids) req.add_dg_ids(id);
    kvapi::DriveGroupListReply reply;
    const grpc::Status s = stub_->DriveGroupList(&context, req, &reply);
    listed->clear();
    for (const auto& dg : reply.drive_groups()) listed->push_back(dg.dg_id());
    return s;
  };
  const auto list_ids = [&] {
    grpc::ClientContext context;
    kvapi::DriveGroupListIDReply reply;
    EXPECT_TRUE(stub_->DriveGroupListID(&context, kvapi::DriveGroupListIDRequest(), &reply).ok());
    return std::vector<uint32_t>(reply.dg_ids().begin(), reply.dg_ids().end());
  };
  std::vector<int32_t> listed;
  EXPECT_TRUE(list(true, {}, &listed).ok());
  EXPECT_TRUE(listed.empty());
  EXPECT_TRUE(list_ids().empty());

  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID1, {pd_ids_[3], pd_ids_[4]}).ok());
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, {pd_ids_[5]}).ok());
  // Deleting the middle group leaves a gap. The ids 0 and 2 that follow can only come from the
  // groups themselves and not from a running count.
  ASSERT_TRUE(delete_dgs({1}).failed_dgs().empty());
  EXPECT_EQ(list_ids(), (std::vector<uint32_t>{0, 2}));

  struct Row {
    bool all;
    std::vector<int32_t> ids;
    bool ok;
    std::vector<int32_t> listed;
  };
  const std::vector<Row> rows = {
      {true, {}, true, {0, 2}},
      {true, {1, 7}, true, {0, 2}},  // `all` ignores the ids, absent ones too
      {false, {}, true, {}},
      {false, {2, 0}, true, {0, 2}},  // in id order
      {false, {2}, true, {2}},
      {false, {0, 1}, false, {}},
  };
  for (const Row& row : rows) {
    // The last row asks for group 0, which exists, and group 1, which does not. Nothing is listed,
    // not even group 0, because the handler checks all ids before it adds an entry.
    const grpc::Status s = list(row.all, row.ids, &listed);
    EXPECT_EQ(s.ok(), row.ok) << row.ids.size();
    if (!row.ok) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(s.error_message(), "DG1 not found");
      EXPECT_TRUE(log_.has(spdlog::level::warn, "ListDG: DG1 not found"));
    }
    EXPECT_EQ(listed, row.listed);
  }
  kvapi::DriveGroupInfo info;
  const grpc::Status s = describe_dg(1, &info);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG1 not found");
  EXPECT_TRUE(log_.has(spdlog::level::warn, "DriveGroupDescribe: DG1 not found"));
}

// Goes through the attributes twice: first the refusals on a healthy group, which must leave the
// file byte for byte the same, then accepted edits with their effect on the file, on the GPU
// thread and on the LEDs.
TEST_F(DgRpcTest, EditAttributes) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  struct Row {
    std::string attr, val;
    grpc::StatusCode code;
    std::string text;
    std::string log;  // warning line; empty: none
  };
  // "HiGh" is refused as already set, which shows two things at once: speeds are compared without
  // regard to case, and a new group starts at high. "Start" and "Rebuild_speed" fail because other
  // values and all attribute names are compared exactly.
  const std::vector<Row> rows = {
      {"Rebuild_speed", "low", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: Rebuild_speed", ""},
      {"rebuild_speed", "FAST", grpc::StatusCode::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: fast",
       "DriveGroupEdit: invalid speed value: fast"},
      {"rebuild_speed", "HiGh", grpc::StatusCode::FAILED_PRECONDITION, "DriveGroupEdit: rebuild_speed is already high",
       "DriveGroupEdit: rebuild_speed is already high"},
      {"locating", "Start", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: Start", ""},
      {"rescue_mode", "off", grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: off", ""},
      {"rescue_mode", "on", grpc::StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state", ""},
      {"marker", "forced_online", grpc::StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state", ""},
      {"marker", "online", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: online", ""},
  };
  const std::string bytes = file_bytes();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attr + "=" + row.val);
    log_.clear();
    const grpc::Status s = edit_dg(0, row.attr, row.val);
    EXPECT_EQ(s.error_code(), row.code);
    EXPECT_EQ(s.error_message(), row.text);
    if (row.log.empty()) {
      // These refusals pass RpcLog::kNone, so nothing at warning level or above may appear.
      EXPECT_EQ(log_.count_from(spdlog::level::warn), 0u);
    } else {
      EXPECT_TRUE(log_.has(spdlog::level::warn, row.log));
      // The speed refusals log themselves and then fail with kNone. A count of two would mean that
      // the outcome logged the same text again.
      EXPECT_EQ(log_.count_from(spdlog::level::warn), 1u) << "logged once";
    }
  }
  EXPECT_EQ(file_bytes(), bytes) << "a refused edit changes nothing";
  grpc::Status s = edit_dg(3, "locating", "start");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(log_.has(spdlog::level::warn, "DriveGroupEdit: DG3 not found"));

  // The speed of an optimal group: stored, no kick; of an initialising one: kicked.
  uint64_t version = applied_version();
  ASSERT_TRUE(edit_dg(0, "rebuild_speed", "Normal").ok());
  // The GPU thread needs the new speed only while a group is initialising, resyncing or
  // rebuilding, and an optimal group does none of these.
  EXPECT_EQ(applied_version(), version);
  EXPECT_EQ(stored().dg_map().at(0).rebuild_speed(), kvapi::RBS_NORMAL);
  EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: rebuild speed changed to normal"));
  for (int32_t state : {kvapi::DGS_RECOVERY, kvapi::DGS_INIT, kvapi::DGS_RESYNC}) {
    with_dg(0, [&](KavriDriveGroup& dg) {
      // The state is set by hand, since the test needs the handler to see it and not a real
      // rebuild to run.
      dg.state = state;
      return 0;
    });
    version = applied_version();
    // Each pass has to ask for a speed that differs from the current one or it would be refused.
    // Starting from normal, the three states ask for high, low and normal in turn.
    ASSERT_TRUE(edit_dg(0, "rebuild_speed", state == kvapi::DGS_INIT ? "low" : state == kvapi::DGS_RECOVERY ? "high" : "normal").ok());
    EXPECT_GT(applied_version(), version) << state;
  }

  // Locating: the LED told for every member, the mark stored.
  {
    // Drops LED calls from earlier steps. The lock is needed because handlers append to the list
    // from the server's threads.
    std::lock_guard<std::mutex> lock(led_->mutex);
    led_->calls.clear();
  }
  ASSERT_TRUE(edit_dg(0, "locating", "start").ok());
  // One call for each of the three members and no other.
  EXPECT_EQ(led_->recorded(), std::vector<std::string>(3, "locate"));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(stored().pd_map_v3().at(static_cast<int32_t>(pd_ids_[i])).flags() & kvapi::PDF_LOCATING, 0u) << i;
  }
  {
    std::lock_guard<std::mutex> lock(led_->mutex);
    led_->calls.clear();
  }
  ASSERT_TRUE(edit_dg(0, "locating", "stop").ok());
  EXPECT_EQ(led_->recorded(), std::vector<std::string>(3, "state"));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored().pd_map_v3().at(static_cast<int32_t>(pd_ids_[i])).flags() & kvapi::PDF_LOCATING, 0u) << i;
  }

  // Rescue and marker on a group marked inconsistent.
  with_dg(0, [&](KavriDriveGroup& dg) {
    // Sets only the flag, which is the condition both edits test. The members stay online, so
    // forcing the group online later finds nothing in its way.
    dg.flags |= kvapi::DGF_INCONSISTENT;
    return 0;
  });
  version = applied_version();
  ASSERT_TRUE(edit_dg(0, "rescue_mode", "on").ok());
  // Turning rescue mode on kicks the GPU thread, so the version has to move.
  EXPECT_GT(applied_version(), version);
  EXPECT_NE(stored().dg_map().at(0).flags() & kvapi::DGF_RESCUE, 0u);
  kvapi::DriveGroupInfo info;
  ASSERT_TRUE(describe_dg(0, &info).ok());
  EXPECT_TRUE(info.is_rescue_mode_enabled());
  s = edit_dg(0, "rescue_mode", "on");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "DG0 is already in rescue mode");
  // The three members can carry the group, so clearing the flag does not end in the failed state
  // and the edit is stored.
  ASSERT_TRUE(edit_dg(0, "marker", "forced_online").ok());
  EXPECT_EQ(stored().dg_map().at(0).flags() & kvapi::DGF_INCONSISTENT, 0u);
}

// ---- VirtualDriveCreate -------------------------------------------------------------------------

TEST_F(DgRpcTest, VirtualDriveSizes) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);  // two data members: 8 KiB stripes
  // Reads the live count under the lock each time, because the rows below depend on how many
  // blocks the earlier ones took.
  const auto free_blocks = [&] { return with_dg(0, [](KavriDriveGroup& dg) { return dg.free_blocks; }); };
  struct Row {
    std::string what;
    uint64_t size;
    bool all_size;
    grpc::StatusCode code;
    uint64_t blocks;  // sent in VD_CREATE
  };
  // The later rows count on the two small drives before them. 10000 bytes are rounded up to 16384,
  // which is four blocks of 4096, and 16384 is four blocks as well, so free0 - 8 blocks are left.
  // One byte more than that is refused, and 4095 bytes less rounds up to exactly that amount.
  const uint64_t free0 = free_blocks();
  const std::vector<Row> rows = {
      {"zero", 0, false, grpc::StatusCode::RESOURCE_EXHAUSTED, 0},
      {"unaligned", 10000, false, grpc::StatusCode::OK, 4},
      {"aligned", 16384, false, grpc::StatusCode::OK, 4},
      {"near 2^64", UINT64_MAX, false, grpc::StatusCode::RESOURCE_EXHAUSTED, 0},
      {"one over", (free0 - 8) * 4096 + 1, false, grpc::StatusCode::RESOURCE_EXHAUSTED, 0},
      {"aligned equal to free", (free0 - 8) * 4096 - 4095, false, grpc::StatusCode::OK, free0 - 8},
  };
  // Advances only for accepted rows, so refused requests must not use up an id.
  int32_t expected_vd = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sink_->clear_all();
    log_.clear();
    // Taken for each row, so that a refusal can be shown to leave the count alone and a success to
    // lower it by exactly the row's blocks.
    const uint64_t before = free_blocks();
    int32_t vd_id = -1;
    const grpc::Status s = create_vd(0, row.size, row.all_size, false, &vd_id);
    EXPECT_EQ(s.error_code(), row.code) << s.error_message();
    if (row.code != grpc::StatusCode::OK) {
      const std::string text = row.size == 0 ? "DG0: No enough size, free = 0"
                                             : "DG0: No enough size, free = " + std::to_string(before * 4096) +
                                                   ", need = " + std::to_string(row.size);
      EXPECT_EQ(s.error_message(), text);
      EXPECT_TRUE(log_.has(spdlog::level::err, "CreateVD: " + text));
      EXPECT_EQ(free_blocks(), before);
      continue;
    }
    EXPECT_EQ(vd_id, expected_vd++);
    const std::vector<SinkEntry> sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, wire::kVdCreate);
    // The creation payload has the first block at offset 0 and the number of blocks at offset 8.
    EXPECT_EQ(get64(sent[0].payload, 8), row.blocks);
    // The used count already includes the new drive. Taking its blocks off again gives the place
    // where it must begin, so drives lie end to end behind the blocks in use.
    EXPECT_EQ(get64(sent[0].payload, 0), with_dg(0, [](KavriDriveGroup& dg) { return dg.used_blocks; }) - row.blocks);
    // The rounding is logged only when it changes the size: the row of 16384 bytes must stay
    // silent.
    EXPECT_EQ(log_.has(spdlog::level::info, "Align VD size from 10000 bytes to 16384 bytes"), row.size == 10000);
    EXPECT_EQ(free_blocks(), before - row.blocks);
  }
  EXPECT_EQ(free_blocks(), 0u);
  // With no block free, asking for everything that is left is refused and does not create an empty
  // drive.
  grpc::Status s = create_vd(0, 0, true);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "DG0: No enough size, free = 0");
  EXPECT_EQ(events(kEventVdCreated), (std::vector<std::string>{"0/0", "0/1", "0/2"}));
  const kvapi::KavriConfig file = stored();
  EXPECT_EQ(file.dg_map().at(0).virtual_drives_map_size(), 3);
}

// all_size takes exactly the free blocks; the ninth drive is refused.
TEST_F(DgRpcTest, AllSizeAndTheNinthDrive) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  // Seven drives of one stripe each, so that the all_size drive is the eighth and last that a
  // group may have.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(create_vd(0, 8192).ok()) << i;
  const uint64_t free = with_dg(0, [](KavriDriveGroup& dg) { return dg.free_blocks; });
  sink_->clear_all();
  int32_t vd_id = -1;
  // The size of 12345 is there to be ignored: with all_size set it is neither used nor rounded,
  // which the check on the log line below confirms.
  ASSERT_TRUE(create_vd(0, 12345, /*all_size=*/true, false, &vd_id).ok());
  EXPECT_EQ(vd_id, 7);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(get64(requests()[0].payload, 8), free);
  EXPECT_FALSE(log_.has(spdlog::level::info, "Align VD size from 12345 bytes to 16384 bytes"));
  // The group now lacks both blocks and a free place. The next refusal names the number of drives,
  // so that limit is tested before the size.
  EXPECT_EQ(with_dg(0, [](KavriDriveGroup& dg) { return dg.free_blocks; }), 0u);
  const grpc::Status s = create_vd(0, 8192);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "DG0: Exceed max VD number 8");
  EXPECT_EQ(create_vd(3, 8192).error_message(), "DG3 not found");
}

// The disk marks: per VD key, set anew at each creation, the clean mark withdrawn when the
// drive does not start; a drive of a zero-initialising group is recorded, not started.
TEST_F(DgRpcTest, DiskMarksAndStarts) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  int32_t dg1 = -1;
  // Foreground initialisation is what makes this the zero-initialising group, whose virtual drives
  // are recorded but not started.
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID5, {pd_ids_[3], pd_ids_[4], pd_ids_[5]}, &dg1, kvapi::DGIT_FOREGROUND).ok());
  ASSERT_EQ(dg1, 1);

  ASSERT_TRUE(create_vd(0, 8192).ok());
  EXPECT_TRUE(marks(0, 0).clean);
  EXPECT_TRUE(marks(0, 0).write_back);
  // DG1/VD0 with force_clean: only its own marks.
  sink_->clear_all();
  ASSERT_TRUE(create_vd(1, 8192, false, /*force_clean=*/true).ok());
  // The creation still answers OK. An empty sink is the evidence that the driver was not asked to
  // start the drive.
  EXPECT_TRUE(sink_->requests().empty()) << "a zero-initialising group starts nothing";
  EXPECT_FALSE(marks(1, 0).clean);
  EXPECT_TRUE(marks(1, 0).write_back);
  EXPECT_TRUE(marks(0, 0).clean) << "DG1/VD0 leaves DG0/VD0's marks alone";
  EXPECT_FALSE(with_dg(1, [](KavriDriveGroup& dg) { return dg.find_vd(0)->started; }));

  // A refused VD_CREATE: OK, recorded, clean mark withdrawn; a later kick starts it.
  sim::RaidDriverFault fault;
  // Strikes the next service request to the miniport, which is the VD_CREATE of the creation
  // below.
  fault.code = wire::kMiniportServiceIrp;
  fault.nth = 1;
  fault.error = ERROR_GEN_FAILURE;
  machine_->raid_driver()->add_fault(fault);
  int32_t vd_id = -1;
  // Unlike a group, a virtual drive that the driver refuses is still created: the call succeeds,
  // the event is stored, and the drive waits unstarted for a later kick.
  ASSERT_TRUE(create_vd(0, 8192, false, false, &vd_id).ok());
  EXPECT_EQ(vd_id, 1);
  EXPECT_FALSE(marks(0, 1).clean);
  EXPECT_TRUE(marks(0, 1).write_back);
  EXPECT_EQ(events(kEventVdCreated).back(), "0/1");
  EXPECT_FALSE(with_dg(0, [](KavriDriveGroup& dg) { return dg.find_vd(1)->started; }));
  ASSERT_TRUE(edit_dg(1, "locating", "start").ok());  // anything that does not kick
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // The lock is held around the kick, as it is in the handlers.
    service_->kick_gpu_thread(false);
  }
  // The fault struck just once, so the kick finds the drive unstarted and succeeds in starting it.
  EXPECT_TRUE(with_dg(0, [](KavriDriveGroup& dg) { return dg.find_vd(1)->started; }));

  // A deleted drive's marks never act: the next creation of its key sets both anew.
  kvapi::VirtualDriveDeleteReply reply;
  // Drive 1 is the last of group 0, so it may be deleted, and the next creation gets the same id
  // and with it the same key for the marks.
  ASSERT_TRUE(delete_vds(0, {1}, false, &reply).ok());
  EXPECT_FALSE(marks(0, 1).clean) << "deletion leaves the marks";
  ASSERT_TRUE(create_vd(0, 8192).ok());
  EXPECT_TRUE(marks(0, 1).clean);
}

// ---- VirtualDriveDelete -------------------------------------------------------------------------

TEST_F(DgRpcTest, DeleteVirtualDrives) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_vd(0, 8192).ok());
  kvapi::VirtualDriveDeleteReply reply;
  grpc::Status s = delete_vds(2, {0}, false, &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG2 not found");
  EXPECT_TRUE(log_.has(spdlog::level::warn, "DeleteVD: DG2 not found"));

  // [0, 1]: 0 is not the last; then [2, 1, 1, 0]: 1 deleted once.
  sink_->clear_all();
  // The list is worked through in order. 0 is refused because 2 is the last drive, 2 goes, 1 is
  // now the last and goes too, and the second 1 finds nothing.
  ASSERT_TRUE(delete_vds(0, {0, 2, 1, 1}, false, &reply).ok());
  ASSERT_EQ(reply.failed_vds_size(), 2);
  EXPECT_EQ(reply.failed_vds(0).id(), 0u);
  EXPECT_EQ(reply.failed_vds(0).code(), 9u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "Need to delete from last VD2");
  EXPECT_EQ(reply.failed_vds(1).id(), 1u);
  EXPECT_EQ(reply.failed_vds(1).code(), 5u);
  EXPECT_EQ(reply.failed_vds(1).error_message(), "VD1 not found in DG0");
  EXPECT_TRUE(log_.has(spdlog::level::warn, "DeleteVD: VD1 not found in DG0"));
  EXPECT_EQ(events(kEventVdDeleted), (std::vector<std::string>{"0/2", "0/1"}));
  std::vector<uint32_t> codes = request_codes();
  // Exactly two destroys reach the driver; the refused entries send nothing.
  EXPECT_EQ(codes, (std::vector<uint32_t>{wire::kVdDestroy, wire::kVdDestroy}));
  EXPECT_EQ(stored().dg_map().at(0).virtual_drives_map_size(), 1);

  reply.Clear();
  ASSERT_TRUE(delete_vds(0, {}, false, &reply).ok());
  EXPECT_TRUE(reply.failed_vds().empty());

  // A cache drive is refused even with force; the pair comes from a stored record.
  ASSERT_TRUE(create_vd(0, 8192).ok());
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    KavriDriveGroup& dg = *service_->dgs.at(0);
    KavriVirtualDrive* served = dg.find_vd(0);
    KavriVirtualDrive* cache = dg.find_vd(1);
    // The pair is linked in four places: a pointer on each drive and one entry in each map.
    // cache_users is keyed by the cache drive and gives the drive it serves, while vd_caches is
    // keyed by the served drive and gives its cache.
    served->cache_vd = cache;
    cache->cache_user = served;
    service_->cache_users[static_cast<int>(kavri_vd_key(0, 1))] = served;
    service_->vd_caches[static_cast<int>(kavri_vd_key(0, 0))] = cache;
  }
  // Drive 1 is the last of its group and force is set, so its role as a cache is the only thing
  // left that can refuse it.
  ASSERT_TRUE(delete_vds(0, {1}, true, &reply).ok());
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).code(), 9u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "DG0/VD1 is a cache VD for DG0/VD0");
}

// A drive the miniport keeps (acknowledged write-back writes still on their way) is answered
// busy and nothing of it changes; once the writes have landed the same call deletes it.
TEST_F(DgRpcTest, DeletionTheMiniportRefusesChangesNothing) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  ASSERT_TRUE(create_vd(0, 8192).ok());
  ASSERT_TRUE(create_vd(0, 8192).ok());
  const std::string file_before = file_bytes();
  const size_t events_before = event_count();
  // Free and used blocks are read as a pair under one lock, so they belong to the same moment.
  const auto blocks = [&] {
    return with_dg(0, [](KavriDriveGroup& dg) { return std::make_pair(dg.free_blocks, dg.used_blocks); });
  };
  const auto blocks_before = blocks();

  sink_->refuse_vd_destroy.store(true);
  kvapi::VirtualDriveDeleteReply reply;
  // Force is set to show that it does not override the miniport's answer.
  ASSERT_TRUE(delete_vds(0, {1}, /*force=*/true, &reply).ok());
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).id(), 1u);
  // The driver's busy error arrives as FAILED_PRECONDITION, listed for the one drive, while the
  // call as a whole succeeds.
  EXPECT_EQ(reply.failed_vds(0).code(), 9u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "VD1 is busy");
  EXPECT_EQ(file_bytes(), file_before) << "the stored configuration is unchanged";
  EXPECT_EQ(event_count(), events_before) << "no deletion recorded";
  EXPECT_EQ(blocks(), blocks_before) << "the blocks stay the drive's";
  // The drive must still be the last one as well as being present, or the repeated deletion below
  // would be refused for its position.
  EXPECT_TRUE(with_dg(0, [](KavriDriveGroup& dg) { return dg.find_vd(1) != nullptr && dg.max_vd_id == 1; }));
  // Read now because the drive is gone after the deletion, and its size is what the free count has
  // to grow by.
  const uint64_t vd_blocks = with_dg(0, [](KavriDriveGroup& dg) { return dg.find_vd(1)->block_num; });

  sink_->refuse_vd_destroy.store(false);
  reply.Clear();
  ASSERT_TRUE(delete_vds(0, {1}, false, &reply).ok());
  EXPECT_TRUE(reply.failed_vds().empty());
  EXPECT_EQ(stored().dg_map().at(0).virtual_drives_map().count(1), 0u);
  EXPECT_EQ(events(kEventVdDeleted), (std::vector<std::string>{"0/1"}));
  EXPECT_EQ(blocks().first, blocks_before.first + vd_blocks);
}

// A group whose virtual drive the miniport keeps at the stop is stored dirty and resyncs at
// the next start; a group whose drives all stopped is stored clean.
TEST_F(DgRpcTest, StopKeepsAGroupDirtyWhileTheMiniportKeepsItsDrive) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  ASSERT_EQ(raid5({pd_ids_[3], pd_ids_[4], pd_ids_[5]}), 1);
  ASSERT_TRUE(create_vd(0, 8192).ok());
  ASSERT_TRUE(create_vd(1, 8192).ok());
  ASSERT_TRUE(with_dg(0, [](KavriDriveGroup& dg) { return dg.flags & kvapi::DGF_DIRTY; }));
  // Only group 0's drive is kept: refuse it, let group 1's go first.
  {
    // Group 1 loses its drive before the sink starts to refuse, so it has nothing left that could
    // fail to stop.
    kvapi::VirtualDriveDeleteReply reply;
    ASSERT_TRUE(delete_vds(1, {0}, false, &reply).ok());
    ASSERT_TRUE(reply.failed_vds().empty());
  }
  std::map<int32_t, KavriDriveGroup::Members> members_of;
  // Copied while the groups still exist; the members are needed to build both groups again after
  // the stop.
  for (int32_t dg_id : {0, 1}) members_of[dg_id] = with_dg(dg_id, [](KavriDriveGroup& dg) { return dg.members; });
  sink_->refuse_vd_destroy.store(true);
  // The server is shut down first, so that no call can be in progress while the test stops the
  // service directly. TearDown calls stop a second time.
  if (server_) server_->Shutdown();
  server_.reset();
  service_->stop();
  EXPECT_TRUE(log_.has(spdlog::level::err, "DG0/VD0 could not be stopped; DG0 stays dirty and resyncs at the next start"));
  const kvapi::KavriConfig file = stored();
  EXPECT_NE(file.dg_map().at(0).flags() & kvapi::DGF_DIRTY, 0u);
  EXPECT_EQ(file.dg_map().at(1).flags() & kvapi::DGF_DIRTY, 0u);

  // The next start builds each group from its record as here: group 0 resyncs from the
  // start, group 1 does not. (A start in this process would need a machine of its own: the
  // GPU keeps the first run's IPC page.)
  for (const auto& [dg_id, members] : members_of) {
    const kvapi::DriveGroupConfig& record = file.dg_map().at(dg_id);
    // Built from the stored record alone, with no page, handle or check manager and with new_group
    // false, the way a start reads a group that already exists.
    const auto rebuilt =
        KavriDriveGroup::create(dg_id, record.mode(), record.block_num(), members, nullptr, nullptr, record.flags(),
                                record.uuid(), record.sync_pos(), kvapi::DGIT_DEFAULT, record.rebuild_speed(),
                                /*new_group=*/false, nullptr);
    ASSERT_TRUE(rebuilt) << dg_id;
    // The dirty flag in the record is what turns into a resync: group 0 was stored dirty and gets
    // it, group 1 was stored clean and does not.
    EXPECT_EQ((rebuilt->flags & kvapi::DGF_RESYNC) != 0, dg_id == 0) << dg_id;
    if (dg_id == 0) {
      EXPECT_EQ(rebuilt->sync_pos, 0u) << "resynced from the start";
    }
  }
}

// With the file system under the root full every change is refused and taken back; what
// was acknowledged once the space is back is in the file and the metadata a restart reads.
TEST_F(DgRpcTest, AFullRootAcknowledgesNothingItCannotStore) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  ASSERT_TRUE(create_vd(0, 8192).ok());
  const std::string file_before = file_bytes();
  // Three event lists compared as one value, to show that a refused change records no creation or
  // deletion.
  const auto recorded = [&] {
    return std::vector<std::vector<std::string>>{events(kEventDgCreated), events(kEventVdCreated),
                                                 events(kEventVdDeleted)};
  };
  const auto recorded_before = recorded();
  const uint32_t spare = pd_ids_[6];

  const auto set_policy = [&](kvapi::CCPolicy policy) {
    grpc::ClientContext context;
    kvapi::CCSetPolicyRequest req;
    req.set_policy(policy);
    kvapi::Void none;
    return stub_->CCSetPolicy(&context, req, &none);
  };
  const auto cc_policy = [&] {
    grpc::ClientContext context;
    kvapi::CCDescribeReply reply;
    EXPECT_TRUE(stub_->CCDescribe(&context, kvapi::Void(), &reply).ok());
    return reply.cc_policy();
  };
  const auto set_sed_key = [&] {
    grpc::ClientContext context;
    kvapi::ConfigEditRequest req;
    req.set_type(kvapi::CT_SED);
    (*(*req.mutable_sed_conf()->mutable_key_map())["nqn.sed"].mutable_range_key())[0] = "key";
    kvapi::ConfigEditReply reply;
    return stub_->ConfigEdit(&context, req, &reply);
  };
  const kvapi::CCPolicy policy_before = cc_policy();
  // Picks whichever policy is not the present one, so that a change that slipped through would be
  // visible in cc_policy().
  const kvapi::CCPolicy other_policy =
      policy_before == kvapi::CCP_AUTO_FIX ? kvapi::CCP_STOP_ON_ERROR : kvapi::CCP_AUTO_FIX;

  // Lasts until faults().clear(), so each save in the rows below fails, not only the next one.
  machine_->faults().fail_always("WriteFile", ERROR_DISK_FULL);
  struct Row {
    const char* what;
    std::function<grpc::Status()> call;
  };
  const Row rows[] = {
      {"DriveGroupCreate", [&] { return create_dg(kvapi::DGM_RAID5, {pd_ids_[3], pd_ids_[4], pd_ids_[5]}); }},
      {"VirtualDriveCreate", [&] { return create_vd(0, 8192); }},
      {"VirtualDriveDelete",
       [&] {
         kvapi::VirtualDriveDeleteReply reply;
         return delete_vds(0, {0}, false, &reply);
       }},
      {"hot spare", [&] { return edit_pd(spare, "hotspare", "global"); }},
      {"CC policy", [&] { return set_policy(other_policy); }},
      {"SED key", set_sed_key},
      {"PhysicalDriveDelete",
       [&] {
         grpc::ClientContext context;
         kvapi::PhysicalDriveDeleteRequest req;
         req.add_pd_ids(pd_ids_[7]);
         kvapi::PhysicalDriveDeleteReply reply;
         return stub_->PhysicalDriveDelete(&context, req, &reply);
       }},
  };
  for (const Row& row : rows) {
    const grpc::Status s = row.call();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << row.what;
    // One text for all seven methods, built from the same failure text and the same promise, so a
    // client can treat a failed save alike wherever it meets one.
    EXPECT_EQ(s.error_message(),
              "Failed to save the configuration: the file system of the server's root is full; nothing was changed")
        << row.what;
  }
  // Nothing of them in memory, in the miniport or in the events.
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(service_->dgs.size(), 1u);
    EXPECT_EQ(service_->dgs.at(0)->vds.size(), 1u);
    // The spare table is held in memory apart from the record, so it needs a check of its own.
    EXPECT_TRUE(service_->hotspares.spares.empty());
    EXPECT_TRUE(service_->config->record().sed_conf().key_map().empty());
  }
  EXPECT_TRUE(drive(pd_ids_[7])) << "not deleted";
  for (uint32_t id : {pd_ids_[3], pd_ids_[4], pd_ids_[5], spare}) {
    EXPECT_EQ(drive(id)->state, kvapi::PDS_UNCONFIGURED_GOOD) << "PD" << id;
    EXPECT_EQ(drive(id)->dg_id, -1) << "PD" << id;
  }
  EXPECT_EQ(cc_policy(), policy_before);
  // The new group had already been started in the driver when its save failed. Finding only group
  // 0 active shows that the handler stopped it again.
  EXPECT_EQ(sink_->active_groups(), (std::vector<uint32_t>{0}));
  // The key combines group and drive id. An entry for drive 0 of group 0 shows that the refused
  // deletion left the drive running.
  EXPECT_EQ(sink_->active_vds(), (std::vector<uint32_t>{kavri_vd_key(0, 0)})) << "VD0 runs again";
  EXPECT_EQ(recorded(), recorded_before) << "no creation or deletion recorded";

  // The space is back: the same calls are acknowledged, and stored.
  machine_->faults().clear();
  // After all the refused calls the stored file must still be the one from before them, byte for
  // byte.
  EXPECT_EQ(file_bytes(), file_before);
  int32_t vd_id = -1;
  ASSERT_TRUE(create_vd(0, 8192, false, false, &vd_id).ok());
  ASSERT_TRUE(edit_pd(spare, "hotspare", "global").ok());
  ASSERT_TRUE(set_policy(other_policy).ok());
  ASSERT_TRUE(set_sed_key().ok());
  // What the next start reads: the file, and the same in every member's metadata.
  const kvapi::KavriConfig file = stored();
  EXPECT_EQ(file.dg_map().at(0).virtual_drives_map().count(vd_id), 1u);
  ASSERT_EQ(file.hotspares().count(-1), 1u);
  EXPECT_EQ(file.hotspares().at(-1).pd_guids_size(), 1);
  EXPECT_EQ(file.cc_conf().policy(), other_policy);
  EXPECT_EQ(file.sed_conf().key_map().count("nqn.sed"), 1u);
  kvapi::KavriConfig meta;
  ASSERT_TRUE(metadata_config(*drive(pd_ids_[0]), &meta));
  // The whole records are compared and not just the changed fields, since a start may read either
  // copy.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(meta, file));
}

// The root runs out of space at each write of a method in turn (the nth WriteFile, for n
// from 1 until a call makes fewer writes): a method answered OK has its change in the file
// (what a restart reads), one answered an error has none of it (the whole stored record as
// before the call, also after a later save of something else), a partial answer names
// exactly what stayed; and memory always holds what the file holds.
TEST_F(DgRpcTest, EveryMutatingMethodAnswersEachSave) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  std::vector<std::string> guids;
  {
    // The lock can be held here only because drive_guid does not take it.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    for (uint32_t id : pd_ids_) guids.push_back(drive_guid(id));
  }
  const auto guid_of = [&](size_t i) { return guids.at(i); };
  // Looks for a two-member group by the guids in its first two positions and ignores its id,
  // because the id may differ from one creation to the next. The order of a and b matters.
  const auto has_group_of = [&](const kvapi::KavriConfig& c, size_t a, size_t b) {
    for (const auto& [id, dg] : c.dg_map()) {
      if (dg.physical_drives_map().size() == 2 && dg.physical_drives_map().at(0) == guid_of(a) &&
          dg.physical_drives_map().at(1) == guid_of(b)) {
        return true;
      }
    }
    return false;
  };
  const auto pd_flags = [&](const kvapi::KavriConfig& c, size_t i) {
    const auto found = c.pd_map_v3().find(static_cast<int32_t>(pd_ids_[i]));
    // All bits set stands for a drive without an entry. pd7_stored tests for exactly this value,
    // so that an absent drive is not mistaken for one with no flags.
    return found == c.pd_map_v3().end() ? ~0u : found->second.flags();
  };
  const auto spare_listed = [&](const kvapi::KavriConfig& c, size_t i) {
    const auto list = c.hotspares().find(-1);
    if (list == c.hotspares().end()) return false;
    for (const auto& guid : list->second.pd_guids()) {
      if (guid == guid_of(i)) return true;
    }
    return false;
  };
  const auto vd_count = [](const kvapi::KavriConfig& c) { return c.dg_map().at(0).virtual_drives_map().size(); };
  const auto create_pd7 = [&] {
    grpc::ClientContext context;
    kvapi::PhysicalDriveCreateRequest req;
    req.add_nvme_devs(machine_->nvme().nqn(7));
    req.add_pd_ids(static_cast<int32_t>(pd_ids_[7]));
    kvapi::PhysicalDriveCreateReply reply;
    const grpc::Status s = stub_->PhysicalDriveCreate(&context, req, &reply);
    // One entry answers for the one drive: the call itself is OK.
    if (s.ok() && (reply.pds_size() != 1 || reply.pds(0).code() != 0)) {
      return grpc::Status(static_cast<grpc::StatusCode>(reply.pds(0).code()), reply.pds(0).error_message());
    }
    return s;
  };
  const auto delete_pd7 = [&] {
    grpc::ClientContext context;
    kvapi::PhysicalDriveDeleteRequest req;
    req.add_pd_ids(pd_ids_[7]);
    kvapi::PhysicalDriveDeleteReply reply;
    return stub_->PhysicalDriveDelete(&context, req, &reply);
  };
  const auto pd7_stored = [&](const kvapi::KavriConfig& c) { return pd_flags(c, 7) != ~0u; };
  // Drive 4's id given to machine drive `device`.
  const auto replace_pd4 = [&](size_t device) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(static_cast<int32_t>(pd_ids_[4]));
    req.set_new_dev_id(machine_->nvme().nqn(device));
    kvapi::PhysicalDriveReplaceReply reply;
    return stub_->PhysicalDriveReplace(&context, req, &reply);
  };
  // Group 0 is the fixed one, so another id can only be the group of drives 3 and 4. All bits set
  // means that there is none at present.
  const auto dg_with_3_4 = [&] {
    const kvapi::KavriConfig file = stored();
    for (const auto& [id, dg] : file.dg_map()) {
      if (id != 0) return static_cast<uint32_t>(id);
    }
    return ~0u;
  };

  // `done` looks at a stored record and says whether the call's change is in it. It must be false
  // after `prepare` and must equal the status after the call, which lets one loop test all the
  // methods.
  struct Row {
    const char* what;
    std::function<void()> prepare;          // the state the call starts from (room on the root)
    std::function<grpc::Status()> call;
    std::function<bool(const kvapi::KavriConfig&)> done;
  };
  const Row rows[] = {
      {"DriveGroupCreate", [&] {
         if (dg_with_3_4() != ~0u) delete_dgs({dg_with_3_4()});
       },
       [&] { return create_dg(kvapi::DGM_RAID1, {pd_ids_[3], pd_ids_[4]}); },
       [&](const kvapi::KavriConfig& c) { return has_group_of(c, 3, 4); }},
      {"DriveGroupDelete",
       [&] {
         // `prepare` runs again before each attempt, and the attempt before may or may not have
         // left its change behind. It therefore looks at the file first and acts only if something
         // has to be put right.
         if (dg_with_3_4() == ~0u) {
           ASSERT_TRUE(create_dg(kvapi::DGM_RAID1, {pd_ids_[3], pd_ids_[4]}).ok());
         }
       },
       [&] {
         grpc::ClientContext context;
         kvapi::DriveGroupDeleteRequest req;
         req.add_dg_ids(dg_with_3_4());
         kvapi::DriveGroupDeleteReply reply;
         return stub_->DriveGroupDelete(&context, req, &reply);
       },
       [&](const kvapi::KavriConfig& c) { return !has_group_of(c, 3, 4) && (pd_flags(c, 3) & kvapi::PDF_USED) == 0; }},
      {"VirtualDriveCreate", [&] {
         // Deletes from the highest id down, because only the last virtual drive of a group may
         // go.
         for (size_t n = vd_count(stored()); n > 0; --n) {
           kvapi::VirtualDriveDeleteReply r;
           ASSERT_TRUE(delete_vds(0, {static_cast<uint32_t>(n - 1)}, true, &r).ok());
         }
       },
       [&] { return create_vd(0, 8192); }, [&](const kvapi::KavriConfig& c) { return vd_count(c) == 1; }},
      {"DriveGroupEdit rebuild_speed", [&] { edit_dg(0, "rebuild_speed", "high"); },
       [&] { return edit_dg(0, "rebuild_speed", "low"); },
       [&](const kvapi::KavriConfig& c) { return c.dg_map().at(0).rebuild_speed() == kvapi::RBS_LOW; }},
      {"DriveGroupEdit locating", [&] { edit_dg(0, "locating", "stop"); },
       [&] { return edit_dg(0, "locating", "start"); },
       [&](const kvapi::KavriConfig& c) { return (pd_flags(c, 0) & kvapi::PDF_LOCATING) != 0; }},
      {"PhysicalDriveEdit hotspare", [&] { edit_pd(pd_ids_[5], "hotspare", "none"); },
       [&] { return edit_pd(pd_ids_[5], "hotspare", "global"); },
       [&](const kvapi::KavriConfig& c) { return spare_listed(c, 5); }},
      {"PhysicalDriveEdit locating", [&] { edit_pd(pd_ids_[5], "locating", "stop"); },
       [&] { return edit_pd(pd_ids_[5], "locating", "start"); },
       [&](const kvapi::KavriConfig& c) { return (pd_flags(c, 5) & kvapi::PDF_LOCATING) != 0; }},
      {"PhysicalDriveEdit marker", [&] { edit_pd(pd_ids_[6], "marker", "online"); },
       [&] { return edit_pd(pd_ids_[6], "marker", "offline"); },
       [&](const kvapi::KavriConfig& c) { return (pd_flags(c, 6) & kvapi::PDF_DISABLED) != 0; }},
      {"PhysicalDriveDelete", [&] {
         if (!pd7_stored(stored())) {
           ASSERT_TRUE(create_pd7().ok());
         }
       }, delete_pd7,
       [&](const kvapi::KavriConfig& c) { return !pd7_stored(c); }},
      {"PhysicalDriveCreate", [&] {
         if (pd7_stored(stored())) {
           ASSERT_TRUE(delete_pd7().ok());
         }
       }, create_pd7,
       pd7_stored},
      // The offline member of a RAID1 of drives 3 and 4 replaced by drive 7's device (after a
      // replacement a write's failure did not stop, replaced back first). Last: it takes that
      // device.
      {"PhysicalDriveReplace", [&] {
         if (pd7_stored(stored())) {
           ASSERT_TRUE(delete_pd7().ok());
         }
         if (dg_with_3_4() == ~0u) {
           ASSERT_TRUE(create_dg(kvapi::DGM_RAID1, {pd_ids_[3], pd_ids_[4]}).ok());
         }
         if ((pd_flags(stored(), 4) & kvapi::PDF_DISABLED) == 0) {
           ASSERT_TRUE(edit_pd(pd_ids_[4], "marker", "offline").ok());
         }
         // A replacement that succeeded leaves drive 7's device in the group. Drive 4's own device
         // is put back and the drive set offline again, so that each attempt starts from the same
         // two members.
         if (has_group_of(stored(), 3, 7)) {
           ASSERT_TRUE(replace_pd4(4).ok());
           ASSERT_TRUE(edit_pd(pd_ids_[4], "marker", "offline").ok());
         }
       },
       [&] { return replace_pd4(7); }, [&](const kvapi::KavriConfig& c) { return has_group_of(c, 3, 7); }},
  };
  // Works on its own copy of the record. The epoch is set to 0 on both sides so that a difference
  // in that counter alone does not count as a change.
  const auto without_epoch = [](kvapi::KavriConfig c) {
    c.set_config_epoch(0);
    return c;
  };
  for (const Row& row : rows) {
    // Has no upper bound: it ends at the first attempt in which no write failed. For a method with
    // three writes, the first three passes each fail one and the fourth runs through.
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(row.what) + ", write " + std::to_string(nth) + " fails");
      // Clears the fault of the pass before, since `prepare` makes calls that have to be saved.
      machine_->faults().clear();
      ASSERT_NO_FATAL_FAILURE(row.prepare());
      const kvapi::KavriConfig file_before = stored();
      // Guards the test itself: if the change were already stored, a call that did nothing would
      // look like a success.
      ASSERT_FALSE(row.done(file_before));
      bool fired = false;
      machine_->faults().fail_nth("WriteFile", nth, ERROR_DISK_FULL);
      // Records whether the nth write took place at all, which is how the loop learns that the
      // method makes fewer writes.
      machine_->faults().on_call("WriteFile", nth, [&] { fired = true; });
      const grpc::Status s = row.call();
      machine_->faults().clear();
      const kvapi::KavriConfig file = stored();
      // The central rule in one line: the change is in the file exactly when the call answered OK.
      EXPECT_EQ(row.done(file), s.ok()) << s.error_message();
      if (!s.ok()) {
        EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
      }
      {
        std::lock_guard<std::mutex> lock(service_->service_lock);
        // Compared under the lock, because config_ is the record that the handlers and the
        // service's threads work on.
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(without_epoch(config_->record()),
                                                                       without_epoch(file)))
            << "memory and file agree";
      }
      if (!s.ok()) {
        // Nothing of a refused call is stored, now or by the next save of something else (a
        // drive's locate mark turned and turned back: two saves that change nothing in the end).
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(without_epoch(file), without_epoch(file_before)))
            << "the file as before the call";
        // Starts from the mark as stored, so that the first edit really turns it and the second
        // returns it to where it was.
        const bool locating = (pd_flags(file_before, 2) & kvapi::PDF_LOCATING) != 0;
        ASSERT_TRUE(edit_pd(pd_ids_[2], "locating", locating ? "stop" : "start").ok());
        ASSERT_TRUE(edit_pd(pd_ids_[2], "locating", locating ? "start" : "stop").ok());
        EXPECT_TRUE(
            google::protobuf::util::MessageDifferencer::Equals(without_epoch(stored()), without_epoch(file_before)))
            << "the file as before the call after a later save";
      }
      if (!fired) {
        // Without a failed write there was no reason to refuse, so an error here would have
        // another cause than the one under test.
        EXPECT_TRUE(s.ok()) << "no write failed: " << s.error_message();
        break;
      }
    }
  }
  // VirtualDriveDelete of [1, 0] with the second save failing: VD1 deleted and stored, VD0
  // answered as not deleted.
  machine_->faults().clear();
  for (size_t n = vd_count(stored()); n < 2; ++n) ASSERT_TRUE(create_vd(0, 8192).ok());
  kvapi::VirtualDriveDeleteReply reply;
  // Each drive of the list is saved on its own, so the first write belongs to drive 1 and the
  // second to drive 0.
  machine_->faults().fail_nth("WriteFile", 2, ERROR_DISK_FULL);
  const grpc::Status s = delete_vds(0, {1, 0}, false, &reply);
  machine_->faults().clear();
  // The first deletion is already stored and cannot be taken back, so the call answers OK and
  // lists drive 0 as refused.
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).id(), 0u);
  EXPECT_EQ(reply.failed_vds(0).code(), static_cast<uint32_t>(grpc::StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_EQ(reply.failed_vds(0).error_message(),
            "VD0 not deleted: Failed to save the configuration: the file system of the server's root is full");
  const kvapi::KavriConfig file = stored();
  EXPECT_EQ(file.dg_map().at(0).virtual_drives_map().count(1), 0u);
  EXPECT_EQ(file.dg_map().at(0).virtual_drives_map().count(0), 1u);
  // Memory has to agree with the file: drive 0 is still in the group and drive 1 is not.
  EXPECT_EQ(with_dg(0, [](KavriDriveGroup& dg) { return dg.vds.size(); }), 1u);
}

// A stop whose configuration write fails says so: an error naming the file and what it
// means, and the failed write's code for the exit status.
TEST_F(DgRpcTest, AStopThatCannotSaveSaysSo) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  machine_->faults().fail_always("WriteFile", ERROR_DISK_FULL);
  // The result is the negative error of the failed write, the same -112 that the handlers explain
  // as a full file system.
  EXPECT_EQ(service_->stop(), -112);
  machine_->faults().clear();
  const std::string said = "The configuration could not be written to " + kavri_conf_path() + " at the stop (error 112)";
  const auto lines = log_.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
    // rfind with position 0 matches only at the start, so the line must begin with the expected
    // text. The advice about free room may stand anywhere after it.
    return l.level == spdlog::level::err && l.text.rfind(said, 0) == 0 && l.text.find("Free room") != std::string::npos;
  }));
  EXPECT_NE(stored().dg_map().at(0).flags() & kvapi::DGF_DIRTY, 0u)
      << "the file still has it running (the members' metadata holds the stop: DurabilityE2eTest)";
  // The second stop has nothing left to do and returns 0, so TearDown can call stop once more
  // without trouble.
  EXPECT_EQ(service_->stop(), 0) << "stopped: nothing more to save";
}

// Numbers a client may send that the arithmetic behind them cannot take: each is answered
// (refused, or taken without wrapping onto something else) and the server keeps serving.
TEST_F(DgRpcTest, HostileNumbersAreAnsweredAndTheServerKeepsServing) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  const std::string file_before = file_bytes();
  const auto led = [&](uint32_t offset, int slots, std::function<void(kvapi::LedConfig&)> more = nullptr) {
    // Returns a callable that the table runs later. It captures by copy, because offset, slots and
    // more are gone by then.
    return [=, this] {
      grpc::ClientContext context;
      kvapi::ConfigEditRequest req;
      req.set_type(kvapi::CT_LED);
      kvapi::LedConfig& c = *req.mutable_led_conf();
      c.set_slot_id_offset(offset);
      for (int i = 0; i < slots; ++i) {
        c.add_led_bdf(0x010000u + static_cast<uint32_t>(i));
        c.add_led_domain(0);
      }
      // An empty function is the default and means that the request stays as built above.
      if (more) more(c);
      kvapi::ConfigEditReply reply;
      return stub_->ConfigEdit(&context, req, &reply);
    };
  };
  const auto schedule = [&](int mode, uint64_t base) {
    // The mode is passed as an int and cast, so that numbers outside the enum, such as 77, can be
    // sent.
    return [=, this] {
      grpc::ClientContext context;
      kvapi::CCSetScheduleModeRequest req;
      req.set_mode(static_cast<kvapi::CCScheduleMode>(mode));
      req.set_base_epoch(base);
      kvapi::Void none;
      return stub_->CCSetScheduleMode(&context, req, &none);
    };
  };
  struct Row {
    const char* what;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string text;  // the start of the answer's text
  };
  const Row rows[] = {
      {"LED offset whose second slot passes int32", led(0x7FFFFFFF, 2), grpc::StatusCode::INVALID_ARGUMENT,
       "LED config refused: slot_id_offset 2147483647 numbers the last of 2 slots 2147483648, above 2147483647"},
      {"LED 33 slots", led(0, 33), grpc::StatusCode::INVALID_ARGUMENT,
       "LED config refused: 33 slot locations and 33 domains given; at most 32 slots"},
      {"LED special pattern 99", led(0, 1, [](kvapi::LedConfig& c) { (*c.mutable_special_pattern())[99]; }),
       grpc::StatusCode::INVALID_ARGUMENT, "LED config refused: special pattern 99 is not a pattern number 0-4"},
      {"LED indicator state -1", led(0, 1, [](kvapi::LedConfig& c) { (*c.mutable_pwr_state())[-1] = 1; }),
       grpc::StatusCode::INVALID_ARGUMENT, "LED config refused: indicator state -1 is not a state number 0-2"},
      {"schedule base past year 9999", schedule(kvapi::CCS_DAILY, ~uint64_t{0}), grpc::StatusCode::INVALID_ARGUMENT,
       "Schedule base 18446744073709551615 is out of range"},
      {"schedule mode 77", schedule(77, 0), grpc::StatusCode::INVALID_ARGUMENT, "Unknown schedule mode 77"},
      {"policy 42",
       [&] {
         grpc::ClientContext context;
         kvapi::CCSetPolicyRequest req;
         req.set_policy(static_cast<kvapi::CCPolicy>(42));
         kvapi::Void none;
         return stub_->CCSetPolicy(&context, req, &none);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Unknown CC policy 42"},
      {"an excluded group beyond the last id",
       [&] {
         grpc::ClientContext context;
         kvapi::CCSetExcludedDGsRequest req;
         // 0 and 1 are valid ids, and 4 is the first beyond the range of 0 to 3. One bad entry has
         // to refuse the whole list.
         for (uint32_t id : {0u, 1u, 4u}) req.add_dg_ids(id);
         kvapi::Void none;
         return stub_->CCSetExcludedDGs(&context, req, &none);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "DG4 cannot exist: drive-group ids are 0 to 3"},
      {"SED keys of 33 drives",
       [&] {
         grpc::ClientContext context;
         kvapi::ConfigEditRequest req;
         req.set_type(kvapi::CT_SED);
         for (int i = 0; i < 33; ++i) {
           (*(*req.mutable_sed_conf()->mutable_key_map())["nqn." + std::to_string(i)].mutable_range_key())[0] = "k";
         }
         kvapi::ConfigEditReply reply;
         return stub_->ConfigEdit(&context, req, &reply);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "SED keys for 33 drives refused: at most 32 at once"},
      {"virtual drive of 2^64 - 1 bytes", [&] { return create_vd(0, ~uint64_t{0}); },
       grpc::StatusCode::RESOURCE_EXHAUSTED, "DG0: No enough size"},
      {"group mode 99", [&] { return create_dg(99, {pd_ids_[3], pd_ids_[4], pd_ids_[5]}); },
       grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for UNKNOWN: 3"},
      {"group id -2^31", [&] { return edit_dg(INT32_MIN, "rebuild_speed", "low"); }, grpc::StatusCode::NOT_FOUND,
       "DG-2147483648 not found"},
  };
  for (const Row& row : rows) {
    const grpc::Status s = row.call();
    EXPECT_EQ(s.error_code(), row.code) << row.what << ": " << s.error_message();
    // Compares only as many characters as the row gives, because some answers go on with details
    // such as the free size.
    EXPECT_EQ(s.error_message().substr(0, row.text.size()), row.text) << row.what;
  }
  // Covers all the rows at once, since none of them may have reached a save.
  EXPECT_EQ(file_bytes(), file_before) << "nothing refused was stored";

  // The last slot number int32 holds is taken.
  EXPECT_TRUE(led(0x7FFFFFFE, 2)().ok());
  // A spare's group id that wraps to 0 in 32 bits names no group.
  {
    // 4294967296 is 2 to the power of 32, so its low 32 bits are zero. Cut to 32 bits without a
    // check it would make the drive a spare of group 0.
    ASSERT_TRUE(edit_pd(pd_ids_[6], "hotspare", "4294967296").ok());
    std::lock_guard<std::mutex> lock(service_->service_lock);
    std::set<int32_t> roles;
    // The result is not looked at, because a drive without a role is a fine outcome here; `roles`
    // then stays empty and the check below holds.
    service_->hotspares.get_pd_dgs(drive_guid(pd_ids_[6]), &roles);
    EXPECT_EQ(roles.count(0), 0u);
  }
  // Text of a request reaches the log with its control characters escaped.
  ASSERT_TRUE(create_vd(0, 8192).ok());
  // The line break in the name would start a line of its own in the log. The expected text has a
  // backslash and an n in its place, so the request stays on one line.
  EXPECT_EQ(edit_vd(0, 0, "x\nERROR forged", "v").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(log_.has(spdlog::level::err, "Edit VD: Unknown VD attribute x\\nERROR forged"));
  kvapi::DriveGroupInfo info;
  EXPECT_TRUE(describe_dg(0, &info).ok()) << "still serving";
}

// Lists longer than the objects that can exist, in every method that takes one (a hot-spare
// value's tokens too), refused whole before the service lock (here the test holds it): one log line each, nothing looked
// up, changed or logged id by id. One entry over the limit is refused as a million are; a
// list at the limit goes on to the handler. An initialisation type outside its enum is
// refused the same way.
TEST_F(DgRpcTest, OversizedRequestsAreRefusedWholeBeforeTheLock) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  ASSERT_TRUE(create_vd(0, 8192).ok());
  // Ids from 100 on: no object has one, so a list at the limit changes nothing either.
  const auto fill = [](int n, auto add) {
    // Calls `add` n times with ids from 100 on. Rows that need no id ignore the argument and use
    // the call only as a counter.
    for (int i = 0; i < n; ++i) add(100 + i);
  };
  // Only so that a call waiting for the lock fails instead of hanging.
  const auto deadline = [](grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  };
  // `limit` is the longest list the method accepts. `entries` and `objects` are the words its
  // refusal uses, so the loop can build the full text for any count.
  struct Row {
    std::string method, prefix, entries, objects;
    int limit;
    std::function<grpc::Status(int)> call;  // with that many entries
  };
  const std::vector<Row> rows = {
      {"PhysicalDriveCreate devices", "PDCreate: ", "devices", "physical drives", 32,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::PhysicalDriveCreateRequest req;
         // Short, so that a million of them fit a message.
         fill(n, [&](int) { req.add_nvme_devs("x"); });
         kvapi::PhysicalDriveCreateReply reply;
         return stub_->PhysicalDriveCreate(&context, req, &reply);
       }},
      {"PhysicalDriveCreate ids", "PDCreate: ", "drive ids", "physical drives", 32,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::PhysicalDriveCreateRequest req;
         fill(n, [&](int id) { req.add_pd_ids(id); });
         kvapi::PhysicalDriveCreateReply reply;
         return stub_->PhysicalDriveCreate(&context, req, &reply);
       }},
      {"PhysicalDriveEdit hotspare", "PhysicalDriveEdit: ", "hot-spare tokens",
       "spare roles (4 drive groups and global)", 5,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::PhysicalDriveEditRequest req;
         req.set_pd_id(static_cast<int32_t>(pd_ids_[7]));
         req.set_attr("hotspare");
         // A number that names no group, twice a byte, so that a million of them fit a message.
         fill(n, [&](int) { req.mutable_val()->append("9,"); });
         kvapi::PhysicalDriveEditReply reply;
         return stub_->PhysicalDriveEdit(&context, req, &reply);
       }},
      {"PhysicalDriveDelete", "DeletePD: ", "drive ids", "physical drives", 32,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::PhysicalDriveDeleteRequest req;
         fill(n, [&](int id) { req.add_pd_ids(static_cast<uint32_t>(id)); });
         kvapi::PhysicalDriveDeleteReply reply;
         return stub_->PhysicalDriveDelete(&context, req, &reply);
       }},
      {"DriveGroupCreate", "CreateDG: ", "drive ids", "physical drives", 32,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::DriveGroupCreateRequest req;
         req.set_mode(kvapi::DGM_RAID0);
         fill(n, [&](int id) { req.add_pd_ids(static_cast<uint32_t>(id)); });
         kvapi::DriveGroupCreateReply reply;
         return stub_->DriveGroupCreate(&context, req, &reply);
       }},
      {"DriveGroupDelete", "DeleteDG: ", "drive-group ids", "drive groups", 4,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::DriveGroupDeleteRequest req;
         fill(n, [&](int id) { req.add_dg_ids(static_cast<uint32_t>(id)); });
         kvapi::DriveGroupDeleteReply reply;
         return stub_->DriveGroupDelete(&context, req, &reply);
       }},
      {"DriveGroupList", "ListDG: ", "drive-group ids", "drive groups", 4,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::DriveGroupListRequest req;
         fill(n, [&](int id) { req.add_dg_ids(id); });
         kvapi::DriveGroupListReply reply;
         return stub_->DriveGroupList(&context, req, &reply);
       }},
      {"VirtualDriveDelete", "DeleteVD: ", "virtual-drive ids", "virtual drives in a drive group", 8,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::VirtualDriveDeleteRequest req;
         fill(n, [&](int id) { req.add_vd_ids(static_cast<uint32_t>(id)); });
         kvapi::VirtualDriveDeleteReply reply;
         return stub_->VirtualDriveDelete(&context, req, &reply);
       }},
      {"VirtualDriveList groups", "VirtualDriveList: ", "drive-group ids", "drive groups", 4,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::VirtualDriveListRequest req;
         fill(n, [&](int id) { req.add_dg_ids(id); });
         kvapi::VirtualDriveListReply reply;
         return stub_->VirtualDriveList(&context, req, &reply);
       }},
      {"VirtualDriveList drives", "VirtualDriveList: ", "virtual-drive ids", "virtual drives in a drive group", 8,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::VirtualDriveListRequest req;
         fill(n, [&](int id) { req.add_vd_ids(id); });
         kvapi::VirtualDriveListReply reply;
         return stub_->VirtualDriveList(&context, req, &reply);
       }},
      {"CCSetExcludedDGs", "CCSetExcludedDGs: ", "drive-group ids", "drive groups", 4,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::CCSetExcludedDGsRequest req;
         fill(n, [&](int id) { req.add_dg_ids(static_cast<uint32_t>(id)); });
         kvapi::Void none;
         return stub_->CCSetExcludedDGs(&context, req, &none);
       }},
      {"CCStartManualTask", "CCStartManualTask: ", "drive-group ids", "drive groups", 4,
       [&](int n) {
         grpc::ClientContext context;
         deadline(context);
         kvapi::CCStartManualTaskRequest req;
         fill(n, [&](int id) { req.add_dg_ids(static_cast<uint32_t>(id)); });
         kvapi::Void none;
         return stub_->CCStartManualTask(&context, req, &none);
       }},
  };
  // Uses drives 3 to 5, which are free and valid for RAID5, so that the initialisation type alone
  // decides the answer.
  const auto init_type = [&](int type) {
    grpc::ClientContext context;
    deadline(context);
    kvapi::DriveGroupCreateRequest req;
    req.set_mode(kvapi::DGM_RAID5);
    for (size_t i = 3; i < 6; ++i) req.add_pd_ids(pd_ids_[i]);
    req.set_init_type(static_cast<kvapi::DriveGroupInitType>(type));
    kvapi::DriveGroupCreateReply reply;
    return stub_->DriveGroupCreate(&context, req, &reply);
  };

  const std::string file_before = file_bytes();
  const size_t events_before = event_count();
  sink_->clear_all();
  {
    // Held by the test during all the refused calls. A handler that asked for the lock first could
    // not answer, and the client would see its deadline pass instead of the expected refusal.
    std::lock_guard<std::mutex> busy(service_->service_lock);
    for (const Row& row : rows) {
      // A million entries and one over the limit must get the same answer, which rules out a check
      // that only notices extreme sizes.
      for (const int n : {1'000'000, row.limit + 1}) {
        SCOPED_TRACE(row.method + " x " + std::to_string(n));
        log_.clear();
        const grpc::Status s = row.call(n);
        const std::string text = std::to_string(n) + " " + row.entries + " given, but at most " +
                                 std::to_string(row.limit) + " " + row.objects + " can exist: send at most " +
                                 std::to_string(row.limit) + "; nothing was changed";
        EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(s.error_message(), text);
        // Refusing the list entry by entry would write a line for each id; one line shows that it
        // was refused as a whole.
        ASSERT_EQ(log_.lines().size(), 1u) << "one line for the request";
        EXPECT_EQ(log_.lines()[0].level, spdlog::level::warn);
        EXPECT_EQ(log_.lines()[0].text, row.prefix + text);
      }
    }
    // -1 and 4 lie directly outside the valid range of 0 to 3 on either side, and 99 is far away
    // from it.
    for (const int type : {-1, 4, 99}) {
      SCOPED_TRACE("init_type " + std::to_string(type));
      log_.clear();
      const grpc::Status s = init_type(type);
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(s.error_message(), "init_type " + std::to_string(type) +
                                       " names no initialisation: give 0 (default), 1 (background), 2 (foreground) "
                                       "or 3 (force clean); nothing was changed");
      EXPECT_EQ(log_.lines().size(), 1u);
    }
  }
  EXPECT_EQ(file_bytes(), file_before);
  EXPECT_EQ(event_count(), events_before);
  EXPECT_TRUE(requests().empty()) << "nothing sent to the RAID driver";
  {
    // Taken again after the block above has released it, as file_bytes and event_count are called
    // in between and event_count needs the lock itself.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(service_->dgs.size(), 1u);
    EXPECT_EQ(service_->dgs.at(0)->vds.size(), 1u);
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " at the limit");
    const grpc::Status s = row.call(row.limit);
    // At the limit the call may still be refused for another reason, for instance because no such
    // id exists. The only thing tested is that the refusal is not the one about size.
    EXPECT_EQ(s.error_message().find("can exist: send at most"), std::string::npos) << s.error_message();
  }
  // Type 3 is valid and the drives are free, so this creation succeeds and shows that the earlier
  // refusals did not touch them.
  ASSERT_TRUE(init_type(kvapi::DGIT_FORCE_CLEAN).ok()) << "the last type there is";
}

// A refusal that repeats a client's value repeats at most 256 bytes of it: a 64 KiB value
// would not fit the header that carries the answer's text.
TEST_F(DgRpcTest, LongClientValuesAreRepeatedCut) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  ASSERT_TRUE(create_vd(0, 8192).ok());
  const std::string value(65536, 'v');
  // The form a cut value must take: its first kClientValueBytes bytes, then dots, then the full
  // length, so that the reader can tell how much was left out.
  const std::string shown = std::string(kClientValueBytes, 'v') + "... (65536 bytes)";
  struct Row {
    std::string what;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"PhysicalDriveEdit attribute", [&] { return edit_pd(pd_ids_[6], value, "start"); },
       grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + shown},
      {"PhysicalDriveEdit locating", [&] { return edit_pd(pd_ids_[6], "locating", value); },
       grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + shown},
      {"DriveGroupEdit attribute", [&] { return edit_dg(0, value, "low"); }, grpc::StatusCode::INVALID_ARGUMENT,
       "Unknown attribute: " + shown},
      {"DriveGroupEdit speed", [&] { return edit_dg(0, "rebuild_speed", value); },
       grpc::StatusCode::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: " + shown},
      {"DriveGroupEdit locating", [&] { return edit_dg(0, "locating", value); }, grpc::StatusCode::INVALID_ARGUMENT,
       "Unknown value: " + shown},
      {"DriveGroupEdit rescue", [&] { return edit_dg(0, "rescue_mode", value); }, grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid value: " + shown},
      {"VirtualDriveEdit attribute", [&] { return edit_vd(0, 0, value, "none"); },
       grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute " + shown},
      {"VirtualDriveEdit stripe cache", [&] { return edit_vd(0, 0, "stripecache", value); },
       grpc::StatusCode::FAILED_PRECONDITION, "Failed to find the corresponding VD of " + shown},
      {"ConfigDelete SED guid",
       [&] {
         grpc::ClientContext context;
         kvapi::ConfigDeleteRequest req;
         req.set_type(kvapi::CT_SED);
         req.mutable_sed_req()->set_guid(value);
         kvapi::ConfigDeleteReply reply;
         return stub_->ConfigDelete(&context, req, &reply);
       },
       grpc::StatusCode::NOT_FOUND, shown + " not found in SED key map"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const grpc::Status s = row.call();
    EXPECT_EQ(s.error_code(), row.code);
    EXPECT_EQ(s.error_message(), row.text);
  }
  // Checks the log as well as the answer: a line with the whole 65536-byte value would be far
  // above this bound.
  for (const auto& line : log_.lines()) EXPECT_LT(line.text.size(), 1024u) << line.text.substr(0, 80);
}

// ---- Queries and edit of virtual drives ---------------------------------------------------------

TEST_F(DgRpcTest, ListAndDescribeVirtualDrives) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  ASSERT_EQ(raid5({pd_ids_[3], pd_ids_[4], pd_ids_[5]}), 1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(create_vd(0, 8192).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_vd(1, 8192).ok());
  struct Row {
    bool all;
    std::vector<int32_t> dgs, vds;
    std::vector<std::string> listed;
  };
  // An empty list of groups or drives sets no limit, and `all` overrides both lists. In the fifth
  // row groups 3 and 0 are crossed with drives 1 and 5; group 3 and drive 5 do not exist, so 0/1
  // alone is left.
  const std::vector<Row> rows = {
      {true, {1}, {2}, {"0/0", "0/1", "1/0", "1/1", "1/2"}},
      {false, {}, {}, {"0/0", "0/1", "1/0", "1/1", "1/2"}},
      {false, {1}, {0}, {"1/0"}},
      {false, {}, {0}, {"0/0", "1/0"}},
      {false, {3, 0}, {1, 5}, {"0/1"}},
      {false, {2}, {}, {}},
  };
  for (const Row& row : rows) {
    grpc::ClientContext context;
    kvapi::VirtualDriveListRequest req;
    req.set_all(row.all);
    for (int32_t id : row.dgs) req.add_dg_ids(id);
    for (int32_t id : row.vds) req.add_vd_ids(id);
    kvapi::VirtualDriveListReply reply;
    ASSERT_TRUE(stub_->VirtualDriveList(&context, req, &reply).ok());
    std::vector<std::string> listed;
    for (const auto& vd : reply.virtual_drives()) {
      listed.push_back(std::to_string(vd.dg_id()) + "/" + std::to_string(vd.vd_id()));
    }
    EXPECT_EQ(listed, row.listed);
    // Ids that match nothing are left out without an error, unlike DriveGroupList, which refuses
    // an unknown group.
    EXPECT_TRUE(reply.failed_vd_ids().empty());
  }
  const auto list_ids = [&](uint32_t dg_id) {
    grpc::ClientContext context;
    kvapi::VirtualDriveListIDRequest req;
    req.set_dg_id(dg_id);
    kvapi::VirtualDriveListIDReply reply;
    EXPECT_TRUE(stub_->VirtualDriveListID(&context, req, &reply).ok());
    return std::vector<uint32_t>(reply.vd_ids().begin(), reply.vd_ids().end());
  };
  EXPECT_EQ(list_ids(1), (std::vector<uint32_t>{0, 1, 2}));
  // A group that does not exist gives an empty list with an OK status.
  EXPECT_TRUE(list_ids(3).empty());

  const auto describe = [&](int32_t dg_id, int32_t vd_id, kvapi::VirtualDriveInfo* info) {
    grpc::ClientContext context;
    kvapi::VirtualDriveDescribeRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    kvapi::VirtualDriveDescribeReply reply;
    const grpc::Status s = stub_->VirtualDriveDescribe(&context, req, &reply);
    *info = reply.virtual_drive();
    return s;
  };
  kvapi::VirtualDriveInfo info;
  ASSERT_TRUE(describe(1, 2, &info).ok());
  const kvapi::VirtualDriveConfig record = stored().dg_map().at(1).virtual_drives_map().at(2);
  EXPECT_EQ(info.dg_id(), 1);
  EXPECT_EQ(info.vd_id(), 2);
  EXPECT_EQ(info.uuid(), record.uuid());
  EXPECT_EQ(info.nqn(), record.nqn());
  EXPECT_EQ(info.model(), record.model());
  // 8192 bytes are two blocks of 4096.
  EXPECT_EQ(info.block_num(), 2u);
  EXPECT_EQ(info.state(), kvapi::DGS_OPTIMAL);
  // First shows that the stored record has a serial, so that the empty one in the answer is the
  // handler's doing and not for want of a value.
  EXPECT_FALSE(record.serial().empty());
  EXPECT_EQ(info.serial(), "") << "not shown although the drive has one";
  EXPECT_EQ(info.fw_rev(), "");
  grpc::Status s = describe(1, 3, &info);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG1/VD3 not found");
  EXPECT_TRUE(log_.has(spdlog::level::warn, "VirtualDriveDescribe: DG1/VD3 not found"));
  s = describe(2, 0, &info);
  // The group is looked up before the drive, so the text names only the group.
  EXPECT_EQ(s.error_message(), "DG2 not found");
}

// The stripe-cache edit's refusals in the order they are checked.
TEST_F(DgRpcTest, EditRefusalChain) {
  ASSERT_EQ(raid5({pd_ids_[0], pd_ids_[1], pd_ids_[2]}), 0);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(create_vd(0, 8192).ok());
  // Read before the table runs; a path of N/A means there is no disk to name, and the checks that
  // need one are then passed over.
  const std::string other = with_dg(0, [](KavriDriveGroup& dg) { return dg.find_vd(1)->disk_path(); });
  const std::string self = with_dg(0, [](KavriDriveGroup& dg) { return dg.find_vd(0)->disk_path(); });
  struct Row {
    int32_t dg, vd;
    std::string attr, value;
    grpc::StatusCode code;
    std::string text;
    std::string log;
  };
  const std::vector<Row> rows = {
      {3, 0, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "DG3 not found", "EditVD: DG3 not found"},
      {0, 5, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "DG0/VD5 not found", "EditVD: DG0/VD5 not found"},
      {0, 0, "StripeCache", "none", grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute StripeCache",
       "Edit VD: Unknown VD attribute StripeCache"},
      {0, 0, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "No stripe cache configured",
       "EditVD: No stripe cache configured"},
      {0, 0, "stripecache", "/dev/kvd9", grpc::StatusCode::FAILED_PRECONDITION,
       "Failed to find the corresponding VD of /dev/kvd9", "Edit VD: Failed to find the corresponding VD of /dev/kvd9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    log_.clear();
    const grpc::Status s = edit_vd(row.dg, row.vd, row.attr, row.value);
    EXPECT_EQ(s.error_code(), row.code);
    EXPECT_EQ(s.error_message(), row.text);
    // The two rows with an unknown group or drive are logged as warnings and the others as errors.
    // They are recognised by group 3 and drive 5, the ids that do not exist.
    EXPECT_TRUE(log_.has(row.dg == 3 || row.vd == 5 ? spdlog::level::warn : spdlog::level::err, row.log));
  }
  // A disk of the system's own drives that is no "/dev/kvd" device: refused at the size or
  // device-name check, whichever its disk reaches; never attached.
  if (other != "N/A") {
    grpc::Status s = edit_vd(0, 0, "stripecache", self);
    EXPECT_EQ(s.error_message(), "Cannot add self as the stripe cache");
    s = edit_vd(0, 0, "stripecache", other);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  }
  // After all the refusals neither map may hold an entry, so no half-made pairing was left behind.
  std::lock_guard<std::mutex> lock(service_->service_lock);
  EXPECT_TRUE(service_->vd_caches.empty());
  EXPECT_TRUE(service_->cache_users.empty());
}

// ---- Clients at once ----------------------------------------------------------------------------

// Clients creating, listing and deleting groups and drives at once: every call answers, and
// the service ends consistent with the configuration.
TEST_F(DgRpcTest, ClientsAtOnce) {
  std::atomic<int> failures{0};
  // Each client gets two neighbouring drives that no other client uses, 0 and 1 up to 6 and 7. At
  // most four groups exist at a time, just the limit, so a refusal would be a real failure.
  const auto worker = [&](size_t first) {
    for (int round = 0; round < 3; ++round) {
      int32_t dg_id = -1;
      const grpc::Status s =
          create_dg(kvapi::DGM_RAID1, {pd_ids_[first], pd_ids_[first + 1]}, &dg_id);
      if (!s.ok()) {
        ++failures;
        // Without a group the remaining steps of the round have nothing to work on, so the failure
        // is counted once and the next round begins.
        continue;
      }
      if (!create_vd(dg_id, 8192).ok()) ++failures;
      kvapi::DriveGroupListReply listed;
      {
        grpc::ClientContext context;
        kvapi::DriveGroupListRequest req;
        req.set_all(true);
        if (!stub_->DriveGroupList(&context, req, &listed).ok()) ++failures;
      }
      kvapi::VirtualDriveDeleteReply vd_reply;
      // An OK status is not enough here, since a refused drive is reported inside the reply. The
      // drive is always 0, because each round starts with an empty group.
      if (!delete_vds(static_cast<uint32_t>(dg_id), {0}, false, &vd_reply).ok() || vd_reply.failed_vds_size() != 0) {
        ++failures;
      }
      // Fails if the virtual drive is still there, so the order of the two deletions matters.
      if (delete_dgs({static_cast<uint32_t>(dg_id)}).failed_dgs_size() != 0) ++failures;
    }
  };
  std::vector<std::thread> clients;
  for (size_t i = 0; i < 4; ++i) clients.emplace_back(worker, i * 2);
  for (auto& t : clients) t.join();
  // Counted in an atomic and checked here, after all the threads have been joined, so a failure in
  // any client is included.
  EXPECT_EQ(failures.load(), 0);
  // Four clients with three rounds each make twelve groups, and as many deletions.
  EXPECT_EQ(events(kEventDgCreated).size(), 12u);
  EXPECT_EQ(events(kEventDgDeleted).size(), 12u);
  EXPECT_TRUE(stored().dg_map().empty());
  // Taken only after the event checks, because events() locks it too.
  std::lock_guard<std::mutex> lock(service_->service_lock);
  EXPECT_TRUE(service_->dgs.empty());
  for (const auto& [guid, pd] : service_->pds) EXPECT_EQ(pd->state, kvapi::PDS_UNCONFIGURED_GOOD) << guid;
}

}  // namespace
}  // namespace kavri
