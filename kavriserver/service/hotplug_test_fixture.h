#pragma once

// The fixture of the hot-plug and physical-drive edit tests: an initialised service with
// the real drives, drive groups, RAID driver, storage stack and GPU engine of the simulated
// machine, its device events arriving as the server run sets them up: through the
// console-mode window, made before start-up, or (`service_mode()`) through the service's
// control handler, registered once start-up is done. Only the LED control is a recording
// fake; the RAID driver's service requests go to a recording sink.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_binding.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/common/enum_names.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/api_service_test_util.h"
#include "kavriserver/service/device_events.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/service_host.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/raiddrv/service_sink.h"
#include "sim/win32/host_events.h"

namespace kavri {
namespace hotplug_test {

using json = nlohmann::json;
using test_util::LogCapture;

// Records what the edit asks of the LEDs.
class RecordingLeds : public LedControl {
 public:
  int set_config(const kvapi::LedConfig&) override { return 0; }
  void query_led_reg(uint64_t, int) override {}
  int get_slot_by_bdf(uint64_t, uint32_t* slot) override {
    *slot = ~0u;
    return -2;
  }
  void set_pd_state_led(const PdLedInfo& info) override { note("state " + info.dev_path); }
  void locate_pd(const PdLedInfo& info) override { note("locate " + info.dev_path); }
  void set_pd_led_pattern(const PdLedInfo&, kvapi::LedPattern) override {}
  void release_pd_led(const PdLedInfo&) override {}
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

inline std::string nqn_of(const std::string& serial) { return "nqn.2024-01.org.kavri.test:hp:" + serial; }

inline json nvme(int bus, const std::string& serial) { return test_util::nvme_controller(bus, serial, nqn_of(serial)); }

inline json scsi(const std::string& serial, const std::string& naa_hex) {
  return test_util::scsi_disk("Data Disk", serial, naa_hex);
}

// NVMe controllers: 0 and 1 the members of a RAID1 (drive group 0), 2 a drive in no group,
// 3 a keyed self-encrypting drive, 4 a drive with 8 I/O queues; never managed: 5, 6 (a
// replacement), 7 (a 32 MiB namespace), 8 (8 I/O queues). SCSI disks: 0 the system disk, 1
// and 2 the members of a RAID1 (drive group 1), 3 a drive in no group; never managed: 4 (a
// replacement 32 MiB short), 5 (holds a mounted volume).
constexpr size_t kMember = 0;
constexpr size_t kLoose = 2;
constexpr size_t kKeyed = 3;
constexpr size_t kFewQueues = 4;
constexpr size_t kUnmanaged = 5;
constexpr size_t kSpare = 6;
constexpr size_t kTiny = 7;
constexpr size_t kSpareFewQueues = 8;
constexpr size_t kScsiMember = 1;
constexpr size_t kScsiLoose = 3;
constexpr size_t kScsiShort = 4;
constexpr size_t kScsiMounted = 5;
constexpr char kKey[] = "right-key";

// `lumport`: with the virtual miniport, so virtual drives get their disks.
inline json hp_machine(bool lumport = false) {
  return test_util::gpu_machine_description([lumport](json& d) {
    d["nvme_controllers"] = json::array();
    for (int i = 0; i < 9; ++i) {
      json c = nvme(0x31 + i, "KVHP000" + std::to_string(i));
      if (i == static_cast<int>(kKeyed)) c["opal"] = {{"password", kKey}, {"locked", true}};
      if (i == static_cast<int>(kFewQueues) || i == static_cast<int>(kSpareFewQueues)) c["io_queues"] = 8;
      if (i == static_cast<int>(kTiny)) c["namespaces"][0]["blocks"] = 65536;
      d["nvme_controllers"].push_back(c);
    }
    const json system_disk = d["scsi_disks"][0];
    json short_disk = scsi("KVHPS004", "5000c50000000014");
    short_disk["blocks"] = 524288 - 65536;
    d["scsi_disks"] = json::array({system_disk, scsi("KVHPS001", "5000c50000000011"),
                                   scsi("KVHPS002", "5000c50000000012"), scsi("KVHPS003", "5000c50000000013"),
                                   short_disk, scsi("KVHPS005", "5000c50000000015")});
    const json system_volume = d["volumes"][0];
    d["volumes"] = json::array(
        {system_volume,
         json{{"guid", "{7d2b1c40-5e6f-4a8b-9c0d-1e2f3a4b5c6e}"},
              {"mount_points", json::array({"F:\\"})},
              {"extents", json::array({json{{"disk", "scsi:5"}, {"offset", 1048576}, {"length", 1048576}}})}}});
    if (!lumport) d.erase("lumport");
  });
}

// The service's main as the service control manager runs it: it registers the service's
// control handler, so that device events reach the service through it, and returns when the
// fixture ends.
class ServiceMainStandIn {
 public:
  static ServiceMainStandIn*& current() {
    static ServiceMainStandIn* running = nullptr;
    return running;
  }
  static void main(DWORD, LPWSTR*) {
    ServiceMainStandIn& self = *current();
    service_status_handle.store(RegisterServiceCtrlHandlerExW(service_name().c_str(), ServiceCtrlHandler, nullptr));
    std::unique_lock<std::mutex> lock(self.mutex_);
    self.registered_ = true;
    self.changed_.notify_all();
    self.changed_.wait(lock, [&] { return self.done_; });
  }
  // Starts the service and waits for its handler; false when it did not come.
  bool start() {
    current() = this;
    InstallService();
    std::string error;
    if (!sim::win32::start_service(service_name(), &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    dispatcher_ = std::thread([] {
      static WCHAR name[] = u"KavriServer";
      SERVICE_TABLE_ENTRYW table[] = {{name, &ServiceMainStandIn::main}, {nullptr, nullptr}};
      StartServiceCtrlDispatcherW(table);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return registered_; }) &&
           service_status_handle.load() != nullptr;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    if (dispatcher_.joinable()) dispatcher_.join();
    service_status_handle.store(nullptr);
    current() = nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool registered_ = false;  // guarded by mutex_
  bool done_ = false;        // guarded by mutex_
  std::thread dispatcher_;
};

class HotPlugTest : public ::testing::Test {
 protected:
  HotPlugTest() : HotPlugTest(hp_machine(), false) {}
  // `lumport`: the machine loads the virtual miniport, which serves the RAID driver's
  // service requests (the test binary links its loader).
  HotPlugTest(const json& description, bool lumport) : machine_(description), lumport_(lumport) {}

  // Device events through the service's control handler rather than the console window.
  virtual bool service_mode() const { return false; }
  // What the stored configuration holds before the service starts.
  virtual void seed_configuration() {}

  void SetUp() override {
    test_util::bind_test_cc_events();
    shutdown_cleaner.store(&hooks_);
    if (!lumport_) machine_->raid_driver()->set_service_sink(sink_);
    config_ = KavriConfig::instance();
    ASSERT_TRUE(config_);
    ASSERT_EQ(config_->set_sed_key(nqn(kKeyed), 0, kKey), 0);
    ASSERT_NO_FATAL_FAILURE(seed_configuration());
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    // The processor count the RAID driver gives, as the server run passes it: the kernels
    // serve that many queues of each group, and the miniport puts a request in the queue of
    // the processor it arrives on.
    const int cpus = ioctl_cpunr_get(handle_);
    ASSERT_GT(cpus, 0);
    service_ = std::make_unique<KavriService>(handle_, config_, cpus, test_util::deps_without_worker(leds_));
    {
      std::lock_guard<std::mutex> host(host_mutex);
      running_service = service_.get();
    }
    if (service_mode()) {
      console_mode.store(false);
      ASSERT_TRUE(service_main_.start());
    } else {
      // Console mode, as the server run sets it up: the device window comes before start-up.
      console_mode.store(true);
      window_ = std::thread([this] { ConsoleDeviceEventThread(handle_->get_handle()); });
      for (int i = 0; i < 500 && console_window.load() == nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_NE(console_window.load(), nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(start_up());

    std::vector<std::string> devs;
    for (size_t i = 0; i < kUnmanaged; ++i) devs.push_back(nqn(i));
    for (size_t i : {kScsiMember, kScsiMember + 1, kScsiLoose}) devs.push_back(scsi_path(i));
    ASSERT_NO_FATAL_FAILURE(test_util::create_drives(stub_.get(), devs));
    // The bindings' own events find the drives present: ignored.
    settle();
    ASSERT_EQ(create_dg({pd_of(nqn(0)), pd_of(nqn(1))}), 0);
    ASSERT_EQ(create_dg({pd_of(wwid(kScsiMember)), pd_of(wwid(kScsiMember + 1))}), 1);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    if (HWND window = console_window.load()) PostMessageW(window, WM_QUIT, 0, 0);
    if (window_.joinable()) window_.join();
    console_window.store(nullptr);
    console_mode.store(false);
    unregister_device_events();
    service_main_.stop();
    {
      std::lock_guard<std::mutex> host(host_mutex);
      running_service = nullptr;
    }
    if (service_) service_->stop();
    KavriService::destroy(std::move(service_));
    handle_.reset();
    config_.reset();
    hooks_.run_all();
    shutdown_cleaner.store(nullptr);
  }

  // Start-up and the API. In service mode the device events are registered after start-up,
  // as the server run does; what the machine announced before reaches nobody.
  void start_up() {
    ASSERT_EQ(service_->init(), 0);
    if (service_mode()) {
      settle();
      ASSERT_TRUE(RegisterDeviceEvents(handle_->get_handle()));
    }
    stub_ = test_util::serve_api(service_.get(), &server_);
    ASSERT_TRUE(server_);
  }
  int32_t create_dg(const std::vector<int32_t>& ids, kvapi::DriveGroupMode mode = kvapi::DGM_RAID1) {
    grpc::ClientContext context;
    kvapi::DriveGroupCreateRequest req;
    for (int32_t id : ids) req.add_pd_ids(static_cast<uint32_t>(id));
    req.set_mode(mode);
    kvapi::DriveGroupCreateReply reply;
    const grpc::Status s = stub_->DriveGroupCreate(&context, req, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return reply.dg_id();
  }
  grpc::Status create_vd(int32_t dg_id) {
    grpc::ClientContext context;
    kvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg_id);
    req.set_size(16 << 20);
    kvapi::VirtualDriveCreateReply reply;
    return stub_->VirtualDriveCreate(&context, req, &reply);
  }
  // Waits until the machine's announcements so far have been handled.
  void settle() { ASSERT_TRUE(machine_->storage().device_notices().wait_delivered(std::chrono::seconds(60))); }

  std::string nqn(size_t i) { return machine_->nvme().nqn(i); }
  std::string scsi_path(size_t i) { return sim::narrow(machine_->storage().scsi_disk_path(i)); }
  std::string wwid(size_t i) {
    std::string id;
    uint32_t type = 0;
    EXPECT_EQ(probe_disk_path(scsi_path(i), &id, &type), 0);
    return id;
  }
  bool on_inbox(const std::string& id) const { return test_util::on_inbox(id); }
  std::shared_ptr<KavriPhysicalDrive> drive(const std::string& guid) {
    return test_util::managed_drive(*service_, guid);
  }
  int32_t pd_of(const std::string& guid) {
    auto pd = drive(guid);
    return pd ? pd->pd_id : -1;
  }
  int32_t state_of(const std::string& guid) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    return service_->pds.at(guid)->state;
  }
  // Waits until drive group `dg_id` is in one of `states`; its state then (the last seen on
  // time-out).
  int32_t wait_dg_state(int32_t dg_id, const std::set<int32_t>& states) {
    int32_t state = kvapi::DGS_UNKNOWN;
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard<std::mutex> lock(service_->service_lock);
        state = service_->dgs.at(dg_id)->state;
      }
      if (states.count(state) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return state;
  }
  uint32_t dg_flags(int32_t dg_id) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    return service_->dgs.at(dg_id)->flags;
  }
  uint64_t requested_version() {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    return std::atomic_ref<uint64_t>(service_->ipc->requested_version).load();
  }
  // The pd_id keys of the stored events of `code`, in order.
  std::vector<std::string> events(uint64_t code) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    std::vector<EventRow> rows;
    EXPECT_EQ(service_->event_db->list_events(0, ~uint64_t{0} >> 1, 0, &rows), 0);
    std::vector<std::string> ids;
    for (const EventRow& row : rows) {
      if (row.event_type == code) ids.push_back(row.event_keys.at("pd_id"));
    }
    return ids;
  }
  // The state stored in the configuration file for a drive.
  kvapi::PhysicalDriveConfig stored(int32_t pd_id) const {
    std::string bytes;
    EXPECT_EQ(read_whole_file(kavri_conf_path(), &bytes, false), 0);
    kvapi::KavriConfig record;
    EXPECT_TRUE(record.ParseFromString(bytes));
    const auto found = record.pd_map_v3().find(pd_id);
    return found == record.pd_map_v3().end() ? kvapi::PhysicalDriveConfig{} : found->second;
  }
  size_t count_logged(const std::string& part) const {
    size_t count = 0;
    for (const auto& line : log_.lines()) {
      if (line.text.find(part) != std::string::npos) ++count;
    }
    return count;
  }
  bool logged(const std::string& part) const { return count_logged(part) != 0; }
  bool rpc_answers() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    kvapi::PhysicalDriveListIDRequest req;
    kvapi::PhysicalDriveListIDReply reply;
    return stub_->PhysicalDriveListID(&context, req, &reply).ok();
  }
  std::vector<uint8_t> driver_event(int32_t code, const std::string& text) {
    std::vector<uint8_t> data(4, 0);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(static_cast<uint32_t>(code) >> (8 * i));
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
    return data;
  }
  int raise_driver_event(int32_t code, const std::string& text) {
    return sim::win32::raise_custom_event(machine_->raid_driver()->desc().interface_path,
                                          sim::StorageStack::kRaidEventGuid, driver_event(code, text));
  }

  sim::ScopedMachine machine_;
  const bool lumport_;
  std::shared_ptr<sim::RecordingServiceSink> sink_ = std::make_shared<sim::RecordingServiceSink>();
  LogCapture log_;
  RollbackList hooks_;
  std::shared_ptr<KavriConfig> config_;
  std::shared_ptr<RecordingLeds> leds_ = std::make_shared<RecordingLeds>();
  std::shared_ptr<KavriWinHandle> handle_;
  std::unique_ptr<KavriService> service_;
  std::thread window_;
  ServiceMainStandIn service_main_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::KavriAPI::Stub> stub_;
};

}  // namespace hotplug_test
}  // namespace kavri
