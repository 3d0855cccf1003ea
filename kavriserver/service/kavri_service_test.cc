#include "kavriserver/service/kavri_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>

#include "kavriserver/common/api_server.h"
#include "kavriserver/common/enum_names.h"
#include "kavriserver/common/kavriapi_methods.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "kavriserver/storage/physical_drive.h"
#include "kavriserver/storage/kavri_version.h"
#include "kavriserver/storage/virtual_drive.h"
#include "kavriserver/platform/kdrv_records.h"
#include "sim/cuda/control.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/raiddrv/service_sink.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Waits until the GPU thread has parked after an assertion: from then on it no longer looks
// at the IPC page, which goes with the test's machine.
void wait_until_parked(const test_util::LogCapture& log) {
  for (;;) {
    for (const auto& line : log.lines()) {
      if (line.text.rfind("GPU kernels asserted", 0) == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

size_t count_lines(const test_util::LogCapture& log, spdlog::level::level_enum level, const std::string& text) {
  size_t n = 0;
  for (const auto& line : log.lines()) n += line.level == level && line.text == text ? 1 : 0;
  return n;
}

// What the fakes did, in order.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  // The entries that start with one of `prefixes`, in order.
  std::vector<std::string> only(const std::set<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      for (const auto& p : prefixes) {
        if (e.rfind(p, 0) == 0) {
          out.push_back(e);
          break;
        }
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class FakeCC : public CCScheduler {
 public:
  explicit FakeCC(Journal& j) : j_(j) {}
  ~FakeCC() override { j_.add("cc.released"); }
  void save_task() override { j_.add("cc.save_task"); }
  const kvapi::CCTask& task() const override { return task_; }
  bool get_dg_cc_error(int) const override { return false; }
  void clear_dg_cc_error(int) override {}
  void dg_deleted(int) override {}
  kvapi::CCTask task_;
  Journal& j_;
};

class FakeLed : public LedControl {
 public:
  explicit FakeLed(Journal& j) : j_(j) {}
  int set_config(const kvapi::LedConfig&) override {
    j_.add("led.set_config");
    return 0;
  }
  void query_led_reg(uint64_t, int) override {}
  int get_slot_by_bdf(uint64_t, uint32_t* slot) override {
    *slot = 0xFFFFFFFFu;
    return -2;
  }
  void set_pd_state_led(const PdLedInfo&) override {}
  void locate_pd(const PdLedInfo&) override {}
  void set_pd_led_pattern(const PdLedInfo& info, kvapi::LedPattern pattern) override {
    j_.add("led.pattern key" + std::to_string(info.slot_key) + " " + info.dev_path + " " + std::to_string(pattern));
  }
  void release_pd_led(const PdLedInfo&) override {}
  Journal& j_;
};

class FakeDrive : public KavriPhysicalDrive {
 public:
  FakeDrive(Journal& j, const kvapi::PhysicalDriveConfig& cfg)
      : KavriPhysicalDrive(nullptr, nullptr, nullptr, nullptr, nullptr, cfg), j_(j) {}
  ~FakeDrive() override { j_.add("pd.released " + guid); }
  DMABuffer get_doorbells() override { return {}; }
  int get_db_stride() override { return 4; }
  // Asked when the drive group writes its slot.
  bool is_member_flag_set() override {
    if (!dg_destroy_list.empty()) j_.add("pd.slot " + guid + " destroy_list" + destroy_list());
    return false;
  }
  void map_doorbell() override { j_.add("pd.map_doorbell " + guid); }
  void unmap_doorbell() override { j_.add("pd.unmap_doorbell " + guid); }
  int do_disable() override {
    j_.add("pd.disable " + guid);
    return 0;
  }
  int do_reset() override {
    j_.add("pd.reset " + guid);
    return 0;
  }
  void reset_qps(std::set<int>& records) override {
    j_.add("pd.reset_qps " + guid);
    records.insert(pd_id * 65);
  }
  int dealloc() override { return 0; }
  // Asked by the flush of the write caches after each kick: with the drive groups still
  // to destroy, if any.
  int get_vwc(uint8_t*) override {
    j_.add("pd.get_vwc " + guid + (dg_destroy_list.empty() ? "" : " destroy_list" + destroy_list()));
    return 0;
  }
  int set_vwc(uint8_t) override { return 0; }
  int internal_io(KAVRI_INTERNAL_IO_PARAM&) override { return -5; }
  int hot_plug() override { return 0; }
  int hot_remove() override { return 0; }
  static std::string destroy_list() {
    std::string text;
    for (int id : dg_destroy_list) text += " " + std::to_string(id);
    return text;
  }
  Journal& j_;
};

// The RAID driver's service requests, journaled as what they do: "DG<d>.start" (create),
// ".stop" (destroy), ".reset"; "DG<d>/VD<v>.start", ".stop", ".resume". A request whose
// entry is in `refuse` fails. Keeps which drive groups the driver holds.
class JournalSink : public sim::ServiceRequestSink {
 public:
  explicit JournalSink(Journal& j) : j_(j) {}
  void process_service_request(std::shared_ptr<sim::IoRequest> request) override {
    const auto in = request->input();
    uint32_t code = 0, length = 0;
    std::memcpy(&code, in.data(), 4);
    std::memcpy(&length, in.data() + 4, 4);
    const uint8_t* p = in.data() + 8;
    auto u32 = [&](size_t at) {
      uint32_t v;
      std::memcpy(&v, p + at, 4);
      return v;
    };
    const auto vd = [](uint32_t key) {
      return "DG" + std::to_string(key >> 16) + "/VD" + std::to_string(key & 0xFFFF);
    };
    std::string entry;
    switch (code) {
      case IOCTL_DG_CREATE: entry = "DG" + std::to_string(u32(8)) + ".start"; break;
      case IOCTL_DG_DESTROY: entry = "DG" + std::to_string(u32(0)) + ".stop"; break;
      case IOCTL_DG_RESET: entry = "DG" + std::to_string(u32(0)) + ".reset"; break;
      case IOCTL_VD_CREATE: entry = vd(u32(16) << 16 | u32(20)) + ".start"; break;
      case IOCTL_VD_DESTROY: entry = vd(u32(0)) + ".stop"; break;
      case IOCTL_VD_RESUME: entry = vd(u32(0)) + ".resume"; break;
      default: entry = "svc " + std::to_string(code); break;
    }
    j_.add(entry);
    bool refused;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      payloads_[entry].assign(p, p + std::min<size_t>(length, in.size() - 8));
      refused = refuse.count(entry) != 0;
      if (!refused && code == IOCTL_DG_CREATE) live_.insert(static_cast<int>(u32(8)));
      if (!refused && code == IOCTL_DG_DESTROY) live_.erase(static_cast<int>(u32(0)));
    }
    if (refused) {
      request->complete(ERROR_GEN_FAILURE, 0);
      return;
    }
    const size_t back = std::min(in.size(), request->output().size());
    if (back > 0) std::memcpy(request->output().data(), in.data(), back);
    request->complete(0, static_cast<DWORD>(back));
  }
  std::set<int> live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }
  // The payload of the last request journaled as `entry`.
  std::vector<uint8_t> payload(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = payloads_.find(entry);
    return it == payloads_.end() ? std::vector<uint8_t>{} : it->second;
  }
  std::set<std::string> refuse;  // set before init

 private:
  Journal& j_;
  mutable std::mutex mutex_;
  std::set<int> live_;  // guarded by mutex_
  std::map<std::string, std::vector<uint8_t>> payloads_;  // guarded by mutex_
};

// How the fake GPU thread behaves after its first run.

struct Harness {
  Journal journal;
  std::shared_ptr<JournalSink> sink = std::make_shared<JournalSink>(journal);
  std::set<int32_t> failing_pds;  // pd ids whose creation fails

  // Every part present and working.
  ServiceDeps deps() {
    ServiceDeps p;
    p.event_db = [] { return KavriEventDB::instance(); };
    p.cc_manager = [this] { return std::make_shared<FakeCC>(journal); };
    p.ensure_gpu_tcc_mode = [](int, std::atomic<bool>*) { return true; };
    // The real GPU device, DMA space and GPU resources, each release journaled.
    const ServiceDeps product = product_service_deps();
    p.create_gpu = [this, product](const std::shared_ptr<KavriWinHandle>& handle, int ordinal) {
      // The driver's service requests go to the journal from the start-up on.
      sim::current()->raid_driver()->set_service_sink(sink);
      return journaled(product.create_gpu(handle, ordinal), "gpu.released");
    };
    p.create_dma = [this, product](const std::shared_ptr<KavriWinHandle>& handle,
                                   const std::shared_ptr<GPUDevice>& gpu) {
      return journaled(product.create_dma(handle, gpu), "dma.released");
    };
    p.init_gpu_resources = product.init_gpu_resources;
    p.free_gpu_resources = [this, product] {
      product.free_gpu_resources();
      journal.add("gpu_resources.freed");
    };
    p.led_manager = [this] { return std::make_shared<FakeLed>(journal); };
    p.load_led_config = [](kvapi::LedConfig* c) {
      c->set_auto_import(true);
      return 0;
    };
    p.create_physical_drive = [this](KavriService&, const kvapi::PhysicalDriveConfig& r)
        -> std::shared_ptr<KavriPhysicalDrive> {
      if (failing_pds.count(r.pd_id())) return nullptr;
      auto pd = std::make_shared<FakeDrive>(journal, r);
      pd->state = r.guid() == "B" ? kvapi::PDS_MISSING : kvapi::PDS_ONLINE;  // B is absent
      pd->nrq = r.pd_id() == 1 ? 16 : r.pd_id() == 2 ? 4 : 32;
      pd->pd_type = kvapi::PDT_NVME_PCI;
      pd->slot = 7;
      pd->slot_location = 0x00010000;
      return pd;
    };
    p.gpu_thread = [this](KavriService& s) {
      s.gpu_thread();
      journal.add("gpu.ended");
    };
    p.worker_thread = [this](KavriService& s) {
      while (s.worker_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      journal.add("worker.ended");
    };
    return p;
  }

  // `object`, whose release is journaled as `entry` once its last holder lets go.
  template <class T>
  std::shared_ptr<T> journaled(std::shared_ptr<T> object, const std::string& entry) {
    if (!object) return nullptr;
    T* raw = object.get();
    return std::shared_ptr<T>(raw, [this, entry, object](T*) mutable {
      object.reset();
      journal.add(entry);
    });
  }
};

void add_pd(kvapi::KavriConfig& c, int32_t id, const std::string& guid) {
  kvapi::PhysicalDriveConfig& r = (*c.mutable_pd_map_v3())[id];
  r.set_pd_id(id);
  r.set_guid(guid);
}

// A drive group of `mode` with `vds` virtual drives of 100 blocks each, back to back.
kvapi::DriveGroupConfig& add_dg(kvapi::KavriConfig& c, int32_t id, std::vector<std::string> guids, int vds,
                                uint32_t flags = 0, kvapi::DriveGroupMode mode = kvapi::DGM_RAID0) {
  kvapi::DriveGroupConfig& r = (*c.mutable_dg_map())[id];
  r.set_dg_id(id);
  r.set_mode(mode);
  r.set_block_num(10000);
  r.set_flags(flags);
  r.set_sync_pos(~uint64_t{0});
  r.set_rebuild_speed(kvapi::RBS_NORMAL);
  for (size_t i = 0; i < guids.size(); ++i) (*r.mutable_physical_drives_map())[static_cast<int>(i)] = guids[i];
  for (int v = 0; v < vds; ++v) {
    auto& vd = (*r.mutable_virtual_drives_map())[v];
    vd.set_dg_id(id);
    vd.set_vd_id(v);
    vd.set_nqn("nqn.2021-01.test:dg" + std::to_string(id) + "vd" + std::to_string(v));
    vd.set_model("Kavri Virtual Drive");
    vd.set_serial("00000000000000A" + std::to_string(v));
    vd.set_fw_rev("1.0");
    vd.set_block_offset(100 * static_cast<uint64_t>(v));
    vd.set_block_num(100);
    vd.set_cache_dg_vd_id(-1);
  }
  return r;
}

// Drives A (online, 16 queues), B (missing, 4 queues: not counted), C (online, 32 queues);
// DG0 = {A} with VD0 and VD1, VD0 the stripe cache of VD1, dirty; DG1 = {C}, dirty and
// inconsistent.
void standard_config(kvapi::KavriConfig& c) {
  add_pd(c, 1, "A");
  add_pd(c, 2, "B");
  add_pd(c, 3, "C");
  auto& dg0 = add_dg(c, 0, {"A"}, 2, kvapi::DGF_DIRTY);
  (*dg0.mutable_virtual_drives_map())[1].set_cache_dg_vd_id(0 << 16 | 0);
  add_dg(c, 1, {"C"}, 0, kvapi::DGF_DIRTY | kvapi::DGF_INCONSISTENT);
}

class KavriServiceInitTest : public ::testing::Test {
 protected:
  void TearDown() override { KavriEventDB::release_instance(); }

  std::unique_ptr<KavriService> make(const ServiceDeps& deps) {
    auto config = std::make_shared<KavriConfig>();
    standard_config(config->record());
    return std::make_unique<KavriService>(open_kernel_interface(), config, 4, deps);
  }

  sim::ScopedMachine machine_{test_util::gpu_machine_description()};
  test_util::LogCapture log_;
  Harness h_;
};

// Each step that can fail: its code and line, the steps done before it undone newest
// first, and the gate closed.
TEST_F(KavriServiceInitTest, AFailedStepGivesItsCodeAndUndoesTheStepsBeforeItNewestFirst) {
  const std::vector<std::string> all_undone = {"gpu_resources.freed", "dma.released", "gpu.released", "cc.released"};
  struct Case {
    const char* name;
    std::function<void(ServiceDeps&, Harness&, kvapi::KavriConfig&)> arrange;
    int code;
    std::string line;
    std::vector<std::string> undone;
    bool reboot = false;
  };
  const std::vector<Case> cases = {
      {"event database", [](ServiceDeps& p, Harness&, kvapi::KavriConfig&) { p.event_db = [] { return nullptr; }; },
       -22, "Failed to initialize event DB", {}},
      {"scheduler", [](ServiceDeps& p, Harness&, kvapi::KavriConfig&) { p.cc_manager = nullptr; }, -22,
       "Failed to initialize CC manager", {}},
      {"driver model unreadable",
       [](ServiceDeps& p, Harness&, kvapi::KavriConfig&) {
         p.ensure_gpu_tcc_mode = [](int, std::atomic<bool>*) { return false; };
       },
       -22, "", {"cc.released"}},
      {"switched to TCC",
       [](ServiceDeps& p, Harness&, kvapi::KavriConfig&) {
         p.ensure_gpu_tcc_mode = [](int, std::atomic<bool>* reboot) {
           reboot->store(true);
           return true;
         };
       },
       -22, "", {"cc.released"}, true},
      {"GPU device", [](ServiceDeps& p, Harness&, kvapi::KavriConfig&) { p.create_gpu = nullptr; }, -22,
       "Failed to get GPU device", {"cc.released"}},
      {"DMA space", [](ServiceDeps& p, Harness&, kvapi::KavriConfig&) { p.create_dma = nullptr; }, -12,
       "Failed to setup host DMA memory", {"gpu.released", "cc.released"}},
      {"GPU resources",
       [](ServiceDeps& p, Harness&, kvapi::KavriConfig&) { p.init_gpu_resources = [](DMASpace&) { return -14; }; },
       -12, "Failed to init GPU device resources", {"dma.released", "gpu.released", "cc.released"}},
      {"drive task", [](ServiceDeps&, Harness& h, kvapi::KavriConfig&) { h.failing_pds = {3}; }, -5,
       "Initialize failed: some PD got error: -5", all_undone},
      {"member without drive",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) { add_dg(c, 2, {"A", "nowhere"}, 0); }, -5,
       "Device not found: guid = nowhere", all_undone},
      {"member index outside the group",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) {
         auto& dg = add_dg(c, 2, {"A"}, 0);
         dg.mutable_physical_drives_map()->clear();
         (*dg.mutable_physical_drives_map())[5] = "A";
       },
       -22, "DG2: member index 5 outside the drive group of 1 members", all_undone},
      {"drive group refused",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) { (*c.mutable_dg_map())[0].set_mode(kvapi::DGM_UNKNOWN); },
       -22, "DG0: the stored drive group could not be built", all_undone},
      {"second drive group not started",
       [](ServiceDeps&, Harness& h, kvapi::KavriConfig&) { h.sink->refuse = {"DG1.start"}; }, -5,
       "Failed to create DG1: -5", all_undone},
      {"virtual-drive keys not 0..n-1",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) {
         auto& dg = add_dg(c, 2, {"B"}, 0);
         (*dg.mutable_virtual_drives_map())[3].set_cache_dg_vd_id(-1);
       },
       -22, "DG2: virtual drive 0 missing from its 1 stored records", all_undone},
      {"virtual drive refused",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) {
         (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[1].set_block_offset(7);
       },
       -22, "DG0: the stored virtual drive 1 could not be built", all_undone},
      {"drive-group id outside 0-3",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) { add_dg(c, 4, {"B"}, 0); }, -22,
       "DG4: a drive-group id outside 0-3; correct the stored record", all_undone},
      {"a drive twice in one group",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) { add_dg(c, 2, {"B", "B"}, 0); }, -22,
       "DG2: drive B is stored as a member twice (in this or another drive group); correct the stored record",
       all_undone},
      {"a drive in two groups",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) { add_dg(c, 2, {"A"}, 0); }, -22,
       "DG2: drive A is stored as a member twice (in this or another drive group); correct the stored record",
       all_undone},
      {"a virtual drive its own stripe cache",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) {
         (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[1].set_cache_dg_vd_id(0 << 16 | 1);
       },
       -22, "DG0/VD1: its stripe cache DG0/VD1 is the drive itself; correct the stored record", all_undone},
      {"a cache serving two drives",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) {
         auto& dg = add_dg(c, 2, {"B"}, 1);
         (*dg.mutable_virtual_drives_map())[0].set_cache_dg_vd_id(0 << 16 | 0);
       },
       -22, "DG2/VD0: its stripe cache DG0/VD0 is the cache of another drive; correct the stored record",
       all_undone},
      {"a cache that has a cache",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) {
         add_dg(c, 2, {"B"}, 1);
         (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[0].set_cache_dg_vd_id(2 << 16 | 0);
       },
       -22, "DG0/VD0: it is the stripe cache of another drive and cannot have one (DG2/VD0); correct the stored "
       "record",
       all_undone},
      {"stripe cache naming no virtual drive",
       [](ServiceDeps&, Harness&, kvapi::KavriConfig& c) {
         (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[1].set_cache_dg_vd_id(3 << 16 | 1);
       },
       -22, "DG0/VD1: its stripe cache DG3/VD1 does not exist", all_undone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScopedMachine machine(test_util::gpu_machine_description());  // a fresh driver and GPU
    Harness h;
    ServiceDeps deps = h.deps();
    auto config = std::make_shared<KavriConfig>();
    standard_config(config->record());
    c.arrange(deps, h, config->record());
    log_.clear();
    auto service = std::make_unique<KavriService>(open_kernel_interface(), config, 4, deps);
    EXPECT_EQ(service->init(), c.code);
    if (!c.line.empty()) {
      EXPECT_TRUE(log_.has(err, c.line));
    }
    EXPECT_EQ(h.journal.only({"gpu_resources.", "dma.", "gpu.released", "cc."}), c.undone);
    EXPECT_TRUE(h.sink->live().empty()) << "every drive group started is destroyed again";
    EXPECT_TRUE(service->dgs.empty());
    EXPECT_FALSE(service->initialised.load());
    EXPECT_FALSE(service->event_db);
    EXPECT_FALSE(service->gpu_thread_object.joinable());
    EXPECT_EQ(service->need_reboot.load(), c.reboot);
    const kvapi::DriveGroupListRequest every;
    kvapi::DriveGroupListReply reply;
    const grpc::Status gated = service->DriveGroupList(nullptr, &every, &reply);
    EXPECT_EQ(gated.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(gated.error_message(), c.reboot ? kGateRebootText : kGateNotInitialisedText);
    EXPECT_TRUE(service->prepare_shutdown());
    service->stop();  // not initialised: nothing
    EXPECT_TRUE(KavriService::destroy(std::move(service)));
    KavriEventDB::release_instance();
  }
}

TEST_F(KavriServiceInitTest, ASuccessfulInitBuildsEverythingAndASecondIsRefused) {
  auto service = make(h_.deps());
  (*service->config->record().mutable_hotspares())[-1].add_pd_guids("B");
  ASSERT_EQ(service->init(), 0);
  EXPECT_TRUE(service->initialised.load());
  EXPECT_EQ(service->pds.size(), 3u);
  EXPECT_EQ(service->pd_io_queue_count, 16u) << "the smallest of the present drives' counts";
  EXPECT_TRUE(log_.has(info, "PD2 is missing during init, light missing LED"));
  EXPECT_EQ(h_.journal.only({"led.pattern"}), std::vector<std::string>{"led.pattern key65536  1"});
  EXPECT_EQ(service->dgs.size(), 2u);
  EXPECT_TRUE(service->reinit_pds.empty()) << "prepared by the run of the kick";
  EXPECT_EQ(h_.journal.only({"pd.reset_qps"}).size(), 2u);
  ASSERT_EQ(service->cache_users.size(), 1u);
  EXPECT_EQ(service->vd_caches.count(0 << 16 | 1), 1u);
  KavriVirtualDrive* cache = service->dgs.at(0)->find_vd(0);
  KavriVirtualDrive* served = service->dgs.at(0)->find_vd(1);
  ASSERT_TRUE(cache && served);
  EXPECT_EQ(served->cache_vd, cache);
  EXPECT_EQ(cache->cache_user, served);
  EXPECT_EQ(service->cache_users.at(0), served);
  EXPECT_EQ(service->vd_caches.at(1), cache);
  // DG0 serves its drives; DG1, inconsistent, is failed and its slot inactive.
  EXPECT_EQ(h_.journal.only({"DG"}), (std::vector<std::string>{"DG0.start", "DG1.start", "DG0.reset",
                                                                "DG0/VD0.start", "DG0/VD1.start"}));
  // The stored spare list is loaded: the absent B is a spare, still missing.
  EXPECT_EQ(service->hotspares.spares.count("B"), 1u);
  EXPECT_NE(service->pds.at("B")->flags & kvapi::PDF_HOTSPARE, 0u);
  EXPECT_EQ(service->pds.at("B")->state, kvapi::PDS_MISSING);
  EXPECT_EQ(count_lines(log_, debug, "gpu thread: launch gpu kernel"), 1u) << "one kick for the DGs";
  EXPECT_EQ(sim::gpu::running_grids(), 2u) << "the kernels serve the drive groups";
  // The IPC page: cleared, no drive group's job running.
  const uint8_t* page = reinterpret_cast<const uint8_t*>(service->ipc);
  int16_t progress_dg = 0;
  std::memcpy(&progress_dg, page + kIpcProgressDg, sizeof(progress_dg));
  EXPECT_EQ(progress_dg, -1);
  EXPECT_EQ(service->ipc->progress_total, 0u);
  EXPECT_EQ(page[kIpcAssertReported + 1], 0);

  log_.clear();
  EXPECT_EQ(service->init(), -103);
  EXPECT_EQ(log_.count_from(debug), 0u);
  EXPECT_EQ(h_.journal.only({"gpu_resources.", "dma.", "cc.released"}), std::vector<std::string>{});
  service->stop();
  EXPECT_TRUE(service->hotspares.spares.empty()) << "the table lets the drives go with the service";
  EXPECT_TRUE(KavriService::destroy(std::move(service)));
}

// The stored groups rebuilt with the product's scheduler and the real GPU thread: a RAID5
// with two virtual drives left dirty by an unclean stop, and a clean RAID1. The groups are
// created in the driver at start-up, reset and their drives created after the kick with
// their stored identity; the dirty RAID5 resyncs from the start. A clean stop destroys the
// drives before their group and saves the groups clean; the same root again gives the same
// groups, drives and identities, and the resync goes on.
TEST_F(KavriServiceInitTest, StoredGroupsAreRebuiltAndAgainAfterACleanStop) {
  RollbackList hooks;
  shutdown_cleaner.store(&hooks);
  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_TRUE(config);
  // Drives A to F, all online but B (the harness's missing drive, in no group).
  for (int i = 0; i < 6; ++i) add_pd(config->record(), i + 1, std::string(1, static_cast<char>('A' + i)));
  add_dg(config->record(), 0, {"A", "C", "D"}, 2, kvapi::DGF_DIRTY, kvapi::DGM_RAID5);
  add_dg(config->record(), 1, {"E", "F"}, 0, 0, kvapi::DGM_RAID1);
  ServiceDeps deps = h_.deps();
  deps.cc_manager = product_service_deps().cc_manager;

  struct Seen {
    std::vector<std::string> requests;
    std::vector<uint8_t> vd1;
    int32_t state0, state1;
    uint32_t flags0;
  };
  std::vector<Seen> runs;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start");
    h_.journal.clear();
    // The restart comes on a machine of its own: the GPU keeps the first run's IPC page
    // registered as long as the process lives.
    std::optional<sim::ScopedMachine> restarted;
    if (run == 1) restarted.emplace(test_util::gpu_machine_description());
    auto service = std::make_unique<KavriService>(open_kernel_interface(), config, 4, deps);
    ASSERT_EQ(service->init(), 0);
    ASSERT_EQ(service->dgs.size(), 2u);
    Seen seen;
    seen.requests = h_.journal.only({"DG"});
    seen.vd1 = h_.sink->payload("DG0/VD1.start");
    seen.state0 = service->dgs.at(0)->state;
    seen.state1 = service->dgs.at(1)->state;
    seen.flags0 = service->dgs.at(0)->flags;
    EXPECT_EQ(service->dgs.at(0)->sync_pos, 0u);
    EXPECT_EQ(service->ipc->dg_slots[0].member_count, 3);
    EXPECT_EQ(service->ipc->dg_slots[1].member_count, 2);
    h_.journal.clear();
    service->stop();
    EXPECT_EQ(h_.journal.only({"DG"}), (std::vector<std::string>{"DG0/VD0.stop", "DG0/VD1.stop", "DG0.stop",
                                                                  "DG1.stop"}));
    EXPECT_TRUE(h_.sink->live().empty());
    EXPECT_EQ(config->record().dg_map().at(0).flags() & kvapi::DGF_DIRTY, 0u);
    EXPECT_EQ(config->record().dg_map().at(1).flags(), 0u);
    EXPECT_TRUE(KavriService::destroy(std::move(service)));
    runs.push_back(seen);
  }
  const std::vector<std::string> expected = {"DG0.start",     "DG1.start",     "DG0.reset",
                                             "DG1.reset",     "DG0/VD0.start", "DG0/VD1.start"};
  EXPECT_EQ(runs[0].requests, expected);
  EXPECT_EQ(runs[1].requests, expected);
  // Resyncing after the unclean stop, and still after the clean one (it did not finish).
  EXPECT_EQ(runs[0].state0, kvapi::DGS_RESYNC);
  EXPECT_TRUE(runs[0].flags0 & kvapi::DGF_RESYNC);
  EXPECT_EQ(runs[1].state0, kvapi::DGS_RESYNC);
  EXPECT_EQ(runs[0].state1, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(runs[1].state1, kvapi::DGS_OPTIMAL);
  // The drive's stored identity, and the same after the restart.
  ASSERT_EQ(runs[0].vd1.size(), 392u);
  const auto& vd1 = runs[0].vd1;
  uint64_t offset = 0, blocks = 0;
  std::memcpy(&offset, vd1.data(), 8);
  std::memcpy(&blocks, vd1.data() + 8, 8);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(blocks, 100u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vd1.data() + 68)), "nqn.2021-01.test:dg0vd1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vd1.data() + 331), 20), "00000000000000A1    ");
  EXPECT_EQ(runs[1].vd1, runs[0].vd1);
  hooks.run_all();
  shutdown_cleaner.store(nullptr);
}

TEST_F(KavriServiceInitTest, WithoutDriveGroupsBothThreadsRunAndNoKickIsSent) {
  auto config = std::make_shared<KavriConfig>();
  add_pd(config->record(), 1, "A");
  auto service = std::make_unique<KavriService>(open_kernel_interface(), config, 4, h_.deps());
  ASSERT_EQ(service->init(), 0);
  EXPECT_TRUE(service->gpu_thread_object.joinable());
  EXPECT_TRUE(service->worker_thread_object.joinable());
  service->stop();
  EXPECT_EQ(h_.journal.only({"gpu.restart", "gpu.ended", "worker."}),
            (std::vector<std::string>{"worker.ended", "gpu.ended"}));
}

TEST_F(KavriServiceInitTest, DestroyedWithoutAStopItEndsItsThreadsAndUndoesItsSteps) {
  auto service = make(h_.deps());
  ASSERT_EQ(service->init(), 0);
  EXPECT_TRUE(KavriService::destroy(std::move(service)));
  EXPECT_EQ(h_.journal.only({"worker.", "gpu.ended", "gpu_resources.", "dma.", "gpu.released", "cc.released"}),
            (std::vector<std::string>{"worker.ended", "gpu.ended", "gpu_resources.freed", "dma.released",
                                      "gpu.released", "cc.released"}));
}

// A GPU thread that acknowledged the shutdown kick but has not returned yet is joined, not
// left behind to touch the service after it is gone.
TEST_F(KavriServiceInitTest, AGpuThreadSlowToLeaveAfterTheShutdownKickIsJoinedBeforeTheUndo) {
  ServiceDeps deps = h_.deps();
  deps.gpu_thread = [body = deps.gpu_thread, this](KavriService& s) {
    body(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h_.journal.add("gpu.left");
  };
  auto service = make(deps);
  ASSERT_EQ(service->init(), 0);
  EXPECT_TRUE(KavriService::destroy(std::move(service)));
  EXPECT_EQ(h_.journal.only({"gpu.left", "gpu_resources.", "dma.released"}),
            (std::vector<std::string>{"gpu.left", "gpu_resources.freed", "dma.released"}));
}

// The started virtual drives go before the shutdown kick, while the kernels still serve
// them; the drive groups after it. The dirty mark is saved cleared unless inconsistent.
TEST_F(KavriServiceInitTest, StopEndsEverythingInOrder) {
  auto service = make(h_.deps());
  ASSERT_EQ(service->init(), 0);
  log_.clear();
  service->stop();
  const std::vector<std::string> expected = {
      "worker.ended",
      "DG0/VD0.stop",
      "DG0/VD1.stop",
      "gpu.ended",
      "DG0.stop",
      "DG1.stop",
      "cc.save_task",
      "pd.released A",
      "pd.released B",
      "pd.released C",
      "gpu_resources.freed",
      "dma.released",
      "gpu.released",
      "cc.released",
  };
  std::vector<std::string> seen = h_.journal.only({"worker.", "DG0.stop", "DG1.stop", "DG0/VD", "gpu.e", "cc.",
                                                   "pd.released", "gpu_resources", "dma.", "gpu.released"});
  // What init did comes first; keep the stop's part. The drives are released in
  // parallel: any order among them.
  seen.erase(seen.begin(), std::find(seen.begin(), seen.end(), "worker.ended"));
  ASSERT_EQ(seen.size(), expected.size());
  std::sort(seen.begin() + 7, seen.begin() + 10);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(h_.sink->live().empty());
  // The stripe cache was never set up (its disks never came): nothing to remove.
  EXPECT_FALSE(log_.has(warn, "Failed to remove cache of DG0/VD1"));
  EXPECT_EQ(service->config->record().dg_map().at(0).flags(), 0u);
  EXPECT_EQ(service->config->record().dg_map().at(1).flags(),
            static_cast<uint32_t>(kvapi::DGF_DIRTY | kvapi::DGF_INCONSISTENT));
  EXPECT_FALSE(service->initialised.load());
  EXPECT_TRUE(service->pds.empty());
  EXPECT_TRUE(service->dgs.empty());
  kvapi::PhysicalDriveListReply reply;
  EXPECT_EQ(service->PhysicalDriveList(nullptr, nullptr, &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
}

// The product's scheduler: taken at init over the process-wide configuration, its task
// saved into the configuration at stop, released by the undo list and the shutdown hooks.
TEST_F(KavriServiceInitTest, TheProductsSchedulerIsTakenAtInitAndSavesItsTaskAtStop) {
  RollbackList hooks;
  shutdown_cleaner.store(&hooks);
  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_TRUE(config);
  kvapi::CCTask* task = config->record().mutable_cc_conf()->mutable_cur_task();
  task->set_started_epoch(1234);
  task->add_sub_tasks()->set_dg_id(2);
  const kvapi::CCTask stored = *task;
  ServiceDeps deps = h_.deps();
  deps.cc_manager = product_service_deps().cc_manager;
  auto service = std::make_unique<KavriService>(open_kernel_interface(), config, 4, deps);
  ASSERT_EQ(service->init(), 0);
  EXPECT_TRUE(log_.has(debug, "CCManager initialized"));
  EXPECT_EQ(config->record().cc_conf().policy(), kvapi::CCP_STOP_ON_ERROR);
  config->record().mutable_cc_conf()->clear_cur_task();  // as if changed behind the manager
  service->stop();
  EXPECT_EQ(config->record().cc_conf().cur_task().SerializeAsString(), stored.SerializeAsString());
  EXPECT_TRUE(KavriService::destroy(std::move(service)));
  hooks.run_all();
  shutdown_cleaner.store(nullptr);
}

TEST_F(KavriServiceInitTest, PrepareShutdownRefusesWhileAVirtualDriveIsBusyOrAfterAnAssertion) {
  auto service = make(h_.deps());
  EXPECT_TRUE(service->prepare_shutdown()) << "not initialised";
  ASSERT_EQ(service->init(), 0);
  EXPECT_TRUE(service->prepare_shutdown());
  {
    // VD0 is the stripe cache of VD1: with the mapping up, whose state cannot be read here,
    // the pair may be in use.
    std::lock_guard<std::mutex> lock(service->service_lock);
    service->dgs.at(0)->find_vd(1)->cache_active = true;
  }
  EXPECT_FALSE(service->prepare_shutdown());
  EXPECT_TRUE(log_.has(warn, "DG0/VD0 busy; Abort shutdown!"));

  // No kernel runs from here on (no active group), so nothing takes the flags below for a
  // real assertion.
  {
    std::lock_guard<std::mutex> lock(service->service_lock);
    service->pds.at("A")->state = kvapi::PDS_FAILED;  // DG0 offline
    ASSERT_EQ(service->kick_gpu_thread(false), 0);
  }
  ASSERT_EQ(sim::gpu::running_grids(), 0u);
  for (const size_t offset : {kIpcAssertCode, kIpcAssertReported}) {
    log_.clear();
    uint8_t* page = reinterpret_cast<uint8_t*>(service->ipc);
    std::atomic_ref<uint8_t>(page[offset]).store(1);
    EXPECT_FALSE(service->prepare_shutdown());
    EXPECT_TRUE(log_.has(warn, "GPU Asserted: Force shutdown required."));
    EXPECT_FALSE(log_.has(warn, "DG0/VD0 busy; Abort shutdown!")) << "the assertion is checked first";
    std::atomic_ref<uint8_t>(page[offset]).store(0);
  }
  service->stop();
}

// A stop after a GPU assertion touches nothing; one whose shutdown kick meets an
// assertion does not wait forever. Either way the GPU thread cannot be joined, and the
// object with its threads is kept instead of destroyed.
// One machine per case: a kept service's kernels stay on the GPU of its machine.
class KeptServiceTest : public KavriServiceInitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptServiceTest, AfterAGpuAssertionTheServiceAndItsThreadsAreKept) {
  {
    const bool assert_before_stop = GetParam();
    SCOPED_TRACE(assert_before_stop ? "asserted before the stop" : "asserted at the shutdown kick");
    // The kept threads outlive this test: their harness is never freed either.
    auto* h = new Harness;
    auto service = make(h->deps());
    ASSERT_EQ(service->init(), 0);
    std::thread asserter;
    if (assert_before_stop) {
      std::atomic_ref<uint8_t>(service->ipc->assert_reported).store(1);
    } else {
      // A warp that never returns keeps the run from ending; the kernels assert while the
      // shutdown kick waits for it.
      sim::gpu::hold_warp(gpu_queue_symbols().gpu_nvme_main, 0, 0);
      asserter = std::thread([page = service->ipc] {
        while (std::atomic_ref<uint64_t>(page->requested_version).load() ==
               std::atomic_ref<uint64_t>(page->applied_version).load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::atomic_ref<uint32_t>(page->assert_code).store(0xDEAD);
      });
    }
    service->stop();
    if (asserter.joinable()) asserter.join();
    EXPECT_TRUE(log_.has(warn, "GPU Asserted: Force shutdown required."));
    EXPECT_TRUE(service->initialised.load());
    EXPECT_EQ(service->pds.size(), 3u);
    EXPECT_EQ(service->dgs.size(), 2u);
    EXPECT_EQ(h->journal.only({"DG0.stop", "pd.released", "cc.save_task", "gpu_resources."}),
              std::vector<std::string>{});
    // Stopped before the kick, the worker has ended only when the assertion came later.
    EXPECT_EQ(h->journal.only({"worker."}),
              assert_before_stop ? std::vector<std::string>{} : std::vector<std::string>{"worker.ended"});
    EXPECT_EQ(log_.has(warn, "kick gpu thread: GPU asserted, no acknowledgement"), !assert_before_stop);

    wait_until_parked(log_);
    KavriService* kept = service.get();
    EXPECT_FALSE(KavriService::destroy(std::move(service)));
    EXPECT_TRUE(log_.has(err, "GPU Asserted: the service and its threads are kept until the process exits"));
    EXPECT_TRUE(kept->gpu_thread_object.joinable());
    EXPECT_FALSE(kept->gpu_thread_ended.load());
    sim::gpu::release_warp(gpu_queue_symbols().gpu_nvme_main, 0, 0);
  }
}
INSTANTIATE_TEST_SUITE_P(BeforeOrAtTheShutdownKick, KeptServiceTest, ::testing::Bool());

// ---- The GPU thread and the kick ----------------------------------------------------------

// Drives A (online), B (missing), C (online); DG0 = RAID5 {A, B, C} with VD0 and VD1; the real GPU
// device, DMA space and kernels on the threaded grid runner.
class GpuThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dg_destroy_list.clear();
    KavriEventDB::release_instance();
  }

  std::unique_ptr<KavriService> make(Harness& h) {
    auto config = std::make_shared<KavriConfig>();
    add_pd(config->record(), 1, "A");
    add_pd(config->record(), 2, "B");
    add_pd(config->record(), 3, "C");
    add_dg(config->record(), 0, {"A", "B", "C"}, 2, 0, kvapi::DGM_RAID5);
    return std::make_unique<KavriService>(open_kernel_interface(), config, 4, h.deps());
  }
  int kick(KavriService& s, bool shutdown = false) {
    std::lock_guard<std::mutex> lock(s.service_lock);
    return s.kick_gpu_thread(shutdown);
  }
  static uint64_t version(uint64_t& field) { return std::atomic_ref<uint64_t>(field).load(); }

  sim::ScopedMachine machine_{test_util::gpu_machine_description()};
  test_util::LogCapture log_;
};

// The kick at init activates the slot (0 -> 3 members): one reset and queue set-up, the
// online drives prepared, the kernels started, then the post-kick work. A second kick gives
// a second run without either; a group that is no longer active leaves no kernel running
// and its started virtual drives are stopped.
TEST_F(GpuThreadTest, EachKickIsOneRunAndANewlyActiveSlotIsResetAndSetUpOnce) {
  Harness h;
  auto service = make(h);
  std::memset(nvme_qps, 0xFF, sizeof(nvme_qps));
  ASSERT_EQ(service->init(), 0);
  std::vector<std::string> seen =
      h.journal.only({"DG0.reset", "pd.get_vwc", "pd.disable", "pd.map", "pd.reset", "DG0/VD"});
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen[0], "DG0.reset");
  EXPECT_EQ(nvme_qps[dg_qp_index(0, 1)].qid, 1) << "the group's queue records are set up";
  EXPECT_EQ(nvme_qps[dg_qp_index(0, 128)].qid, 128);
  // The two drives are prepared in parallel, each in its own order.
  std::vector<std::string> prepared(seen.begin() + 1, seen.begin() + 9);
  for (const std::string guid : {"A", "C"}) {
    std::vector<std::string> mine;
    for (const auto& e : prepared) {
      if (e.back() == guid[0]) mine.push_back(e.substr(0, e.find(' ')));
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"pd.disable", "pd.map_doorbell", "pd.reset", "pd.reset_qps"})) << guid;
  }
  // The write caches of the active members are looked at, then the drives started.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 9, seen.end()),
            (std::vector<std::string>{"pd.get_vwc A", "pd.get_vwc C", "DG0/VD0.start", "DG0/VD1.start"}));
  EXPECT_TRUE(service->reinit_pds.empty());
  EXPECT_EQ(service->ipc->dg_slots[0].member_count, 3);
  EXPECT_EQ(service->dgs.at(0)->state, kvapi::DGS_DEGRADED);
  EXPECT_EQ(sim::gpu::running_grids(), 2u);

  h.journal.clear();
  EXPECT_EQ(kick(*service), 0);
  EXPECT_EQ(h.journal.only({"DG0.reset", "pd.", "DG0/VD"}),
            (std::vector<std::string>{"pd.get_vwc A", "pd.get_vwc C", "DG0/VD0.resume", "DG0/VD1.resume"}));
  EXPECT_EQ(version(service->ipc->requested_version), 2u);
  EXPECT_EQ(version(service->ipc->applied_version), 2u);
  EXPECT_EQ(count_lines(log_, debug, "gpu thread: launch gpu kernel"), 2u);
  EXPECT_EQ(count_lines(log_, debug, "gpu thread: gpu kernel exited"), 1u);
  EXPECT_EQ(sim::gpu::running_grids(), 2u);

  {
    std::lock_guard<std::mutex> lock(service->service_lock);
    service->pds.at("A")->state = kvapi::PDS_FAILED;  // two members down: offline
  }
  h.journal.clear();
  EXPECT_EQ(kick(*service), 0);
  EXPECT_TRUE(log_.has(info, "No active DGs"));
  EXPECT_EQ(sim::gpu::running_grids(), 0u);
  EXPECT_EQ(h.journal.only({"DG0/VD"}), (std::vector<std::string>{"DG0/VD0.stop", "DG0/VD1.stop"}));
  service->stop();
  EXPECT_TRUE(log_.has(info, "gpu thread: exited"));
}

TEST_F(GpuThreadTest, AKickWhileTheThreadDoesNotRunChangesAndLogsNothing) {
  Harness h;
  auto service = make(h);
  {
    std::lock_guard<std::mutex> lock(service->service_lock);
    EXPECT_EQ(service->kick_gpu_thread(false), 0) << "never started";
  }
  ASSERT_EQ(service->init(), 0);
  service->stop();
  log_.clear();
  h.journal.clear();
  EXPECT_EQ(kick(*service), 0);
  EXPECT_EQ(log_.count_from(spdlog::level::trace), 0u);
  EXPECT_TRUE(h.journal.entries().empty());
}

// Drive groups left for destruction are destroyed in the RAID driver only once the run that
// served them has stopped and the next was acknowledged: the run's preparation still sees
// them listed, the kick's flush afterwards no longer.
TEST_F(GpuThreadTest, DestroysWaitForTheAcknowledgement) {
  Harness h;
  auto service = make(h);
  ASSERT_EQ(service->init(), 0);
  dg_destroy_list = {3};
  const size_t requests = machine_->journal().count("DeviceIoControl");
  h.journal.clear();
  EXPECT_EQ(kick(*service), 0);
  EXPECT_EQ(h.journal.only({"pd.slot", "pd.get_vwc"}),
            (std::vector<std::string>{"pd.slot A destroy_list 3", "pd.slot B destroy_list 3", "pd.slot C destroy_list 3", "pd.get_vwc A",
                                      "pd.get_vwc C"}));
  EXPECT_TRUE(dg_destroy_list.empty());
  EXPECT_GE(machine_->journal().count("DeviceIoControl"), requests + 1);
  service->stop();
}

// A shutdown kick while the kernels run ends the run, then the thread.
TEST_F(GpuThreadTest, AShutdownDuringARunEndsTheRunThenTheThread) {
  Harness h;
  auto service = make(h);
  ASSERT_EQ(service->init(), 0);
  ASSERT_EQ(sim::gpu::running_grids(), 2u);
  service->stop();
  EXPECT_EQ(sim::gpu::running_grids(), 0u);
  EXPECT_TRUE(log_.has(debug, "gpu thread: gpu kernel exited"));
  EXPECT_TRUE(log_.has(info, "gpu thread: exited"));
  EXPECT_TRUE(service->gpu_thread_ended.load());
  EXPECT_FALSE(service->gpu_thread_object.joinable()) << "joined";
}

// A GPU assertion while the thread waits for the kernels to stop after a kick: that kick
// and two more from two threads during the park come back with -5; each flushes the write
// caches; nothing is destroyed or started; the stop changes nothing and the object is kept.
TEST_F(GpuThreadTest, AfterAnAssertionKicksReturnMinusFiveAndKeepTheDestroyList) {
  auto* h = new Harness;  // the parked thread outlives the test
  auto service = make(*h);
  ASSERT_EQ(service->init(), 0);
  dg_destroy_list = {3};
  h->journal.clear();
  sim::gpu::hold_warp(gpu_queue_symbols().gpu_nvme_main, 0, 0);
  int results[3] = {1, 1, 1};
  std::thread first([&] { results[0] = kick(*service); });
  // The kick has been taken in: the thread waits for the held kernel.
  while (version(service->ipc->requested_version) == version(service->ipc->applied_version)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic_ref<uint32_t>(service->ipc->assert_code).store(7);
  first.join();
  std::thread second([&] { results[1] = kick(*service); });
  std::thread third([&] { results[2] = kick(*service); });
  second.join();
  third.join();
  EXPECT_EQ(results[0], -5);
  EXPECT_EQ(results[1], -5);
  EXPECT_EQ(results[2], -5);
  std::vector<std::string> flushes(6, "pd.get_vwc A destroy_list 3");
  for (size_t i = 1; i < 6; i += 2) flushes[i] = "pd.get_vwc C destroy_list 3";
  EXPECT_EQ(h->journal.only({"DG0.", "DG0/VD", "pd.get_vwc", "pd.disable", "pd.reset"}), flushes);
  EXPECT_EQ(dg_destroy_list, std::vector<int>{3});
  EXPECT_TRUE(log_.has(warn, "kick gpu thread: GPU asserted, no acknowledgement"));

  wait_until_parked(log_);
  log_.clear();
  service->stop();
  EXPECT_TRUE(log_.has(warn, "GPU Asserted: Force shutdown required."));
  EXPECT_TRUE(service->initialised.load());
  EXPECT_EQ(service->dgs.size(), 1u);
  EXPECT_FALSE(KavriService::destroy(std::move(service)));
  sim::gpu::release_warp(gpu_queue_symbols().gpu_nvme_main, 0, 0);
  dg_destroy_list.clear();
}

// The product's entries with a stand-in drive: start-up passes the scheduler and every GPU
// step, the kicks run the real kernels, the stop ends them, and what is left held of the
// GPU and the driver is the IPC page alone (it lives as long as the process).
TEST_F(GpuThreadTest, ProductEntriesStartTheKernelsAndTheStopLeavesOnlyTheIpcPage) {
  RollbackList hooks;
  shutdown_cleaner.store(&hooks);
  Harness h;
  const sim::gpu::Ledger before = sim::gpu::ledger();
  const size_t mappings_before = machine_->raid_driver()->mappings().size();
  ServiceDeps deps = product_service_deps();
  deps.worker_thread = nullptr;  // no passes: their cycles would run the virtual clock on
  const ServiceDeps fakes = h.deps();
  deps.led_manager = fakes.led_manager;
  deps.create_physical_drive = fakes.create_physical_drive;
  deps.check_metadata = nullptr;  // the stand-in drive has no blocks to read metadata from
  auto config = std::make_shared<KavriConfig>();
  add_pd(config->record(), 1, "A");
  add_dg(config->record(), 0, {"A"}, 1);
  auto service = std::make_unique<KavriService>(open_kernel_interface(), config, 4, deps);
  ASSERT_EQ(service->init(), 0);
  EXPECT_TRUE(log_.has(debug, "CCManager initialized"));
  EXPECT_TRUE(log_.has(info, "gpu thread: started"));
  EXPECT_EQ(sim::gpu::running_grids(), 2u);
  EXPECT_EQ(kick(*service), 0);
  EXPECT_EQ(sim::gpu::running_grids(), 2u);
  service->stop();
  EXPECT_EQ(sim::gpu::running_grids(), 0u);
  EXPECT_TRUE(log_.has(info, "gpu thread: exited"));

  const sim::gpu::Ledger after = sim::gpu::ledger();
  EXPECT_EQ(after.live_streams, before.live_streams);
  EXPECT_EQ(after.device_allocations, before.device_allocations);
  ASSERT_EQ(after.host_registrations.size(), before.host_registrations.size() + 1);
  EXPECT_EQ(after.primary_context_retains, before.primary_context_retains);
  const std::vector<sim::RaidMemoryMapping> mappings = machine_->raid_driver()->mappings();
  ASSERT_EQ(mappings.size(), mappings_before + 1);
  EXPECT_EQ(mappings.back().length, kIpcPageSize);
  EXPECT_TRUE(KavriService::destroy(std::move(service)));
  hooks.run_all();
  shutdown_cleaner.store(nullptr);
}

// The product's drive entries: a stored fake drive is built over the service's driver
// handle, DMA space and IPC page, passes the metadata check without being taken offline
// (it carries no metadata), and gives its driver id back when the service stops.
TEST_F(GpuThreadTest, ProductEntriesBuildAStoredFakeDriveThatStaysOnline) {
  RollbackList hooks;
  shutdown_cleaner.store(&hooks);
  auto config = std::make_shared<KavriConfig>();
  kvapi::PhysicalDriveConfig& r = (*config->record().mutable_pd_map_v3())[2];
  r.set_pd_id(2);
  r.set_guid("kavri.fake:one");
  r.set_pd_type(kvapi::PDT_FAKE);
  r.set_dg_id(-1);
  r.set_restricted_nr_sects(4096);
  ServiceDeps deps = product_service_deps();
  deps.worker_thread = nullptr;  // no passes: their cycles would run the virtual clock on
  auto service = std::make_unique<KavriService>(open_kernel_interface(), config, 4, deps);
  ASSERT_EQ(service->init(), 0);

  ASSERT_EQ(service->pds.count("kavri.fake:one"), 1u);
  std::shared_ptr<KavriPhysicalDrive> pd = service->pds.at("kavri.fake:one");
  EXPECT_EQ(pd->state, kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->flags & kvapi::PDF_DISABLED, 0u);
  EXPECT_EQ(pd->sector_num, 4096u);
  EXPECT_EQ(pd->dma, service->dma);
  ASSERT_GE(pd->instance, 0);
  const auto instance = static_cast<uint32_t>(pd->instance);
  EXPECT_EQ(std::atomic_ref<uint32_t>(service->ipc->pd_state[instance]).load(),
            static_cast<uint32_t>(kvapi::PDS_UNCONFIGURED_GOOD));
  EXPECT_TRUE(machine_->raid_driver()->instance(instance).has_value());
  EXPECT_EQ(config->record().pd_map_v3().at(2).flags() & kvapi::PDF_DISABLED, 0u);

  pd.reset();
  service->stop();
  EXPECT_FALSE(machine_->raid_driver()->instance(instance).has_value());
  EXPECT_TRUE(KavriService::destroy(std::move(service)));
  hooks.run_all();
  shutdown_cleaner.store(nullptr);
}

// ---- The RPC frame -----------------------------------------------------------------------

grpc::Status call(grpc::Channel* channel, const std::string& method, const std::string& request,
                  std::string* reply) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  const std::string path = "/kvapi.KavriAPI/" + method;
  const grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel, grpc::internal::RpcMethod(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &context, req, &resp);
  reply->clear();
  std::vector<grpc::Slice> slices;
  if (status.ok() && resp.Dump(&slices).ok()) {
    for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return status;
}

class RpcFrameTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<KavriWinHandle> handle, ServiceDeps deps) {
    config_ = std::make_shared<KavriConfig>();
    config_->record().set_uuid_low(0x1122334455667788ull);
    config_->record().set_uuid_high(0x99AABBCCDDEEFF00ull);
    service_ = std::make_unique<KavriService>(std::move(handle), config_, 4, std::move(deps));
    int port = 0;
    server_ = start_api_server(service_.get(), "127.0.0.1:0", &port);
    ASSERT_TRUE(server_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    KavriService::destroy(std::move(service_));
    KavriEventDB::release_instance();
  }

  sim::ScopedMachine machine_;
  test_util::LogCapture log_;
  std::shared_ptr<KavriConfig> config_;
  std::unique_ptr<KavriService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Every method before initialisation, as a client sees it: the ungated ones answer, the
// gated ones answer UNAVAILABLE with the gate's text (the reboot text after a switch to
// TCC), and nothing is logged for them.
TEST_F(RpcFrameTest, GateTableOverEveryMethodBeforeInitialisation) {
  start(open_kernel_interface(), ServiceDeps{});
  const std::set<std::string> ok = {"Version", "Ping", "ServiceStatus", "NVMeoFTargetCreate", "NVMeoFTargetDelete",
                                    "NVMeoFTargetExport", "NVMeoFTargetUnexport", "NVMeoFTargetList",
                                    "NVMeoFTargetDescribe", "NVMeDriveList", "NVMeDriveListPath", "SCSIDriveList"};
  const std::set<std::string> remote = {"RemoteTargetConnect", "RemoteTargetDisconnect", "RemoteTargetList"};
  // Ungated, but without any event database open it has no catalogue to give.
  const std::set<std::string> ungated_without_db = {"EventJson"};
  std::vector<std::string> methods;
#define KAVRI_NAME(name) methods.push_back(#name);
  KAVRI_API_METHODS(KAVRI_NAME)
#undef KAVRI_NAME
  ASSERT_EQ(methods.size(), 46u);
  // The listings identify the system disk once per process, logging that it is no NVMe disk.
  get_system_disk_ids();

  for (const bool reboot : {false, true}) {
    service_->need_reboot.store(reboot);
    log_.clear();
    size_t gated = 0;
    for (const std::string& m : methods) {
      SCOPED_TRACE(m + (reboot ? " (reboot pending)" : ""));
      std::string reply;
      const grpc::Status s = call(channel_.get(), m, "", &reply);
      if (ok.count(m)) {
        EXPECT_TRUE(s.ok()) << s.error_message();
        if (m.rfind("NVMeoF", 0) == 0) {
          EXPECT_EQ(reply, "");
        }
      } else if (remote.count(m)) {
        EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(s.error_message(), "Feature not supported for Windows");
      } else if (ungated_without_db.count(m)) {
        EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(s.error_message(), kGateNotInitialisedText);
      } else {
        ++gated;
        EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(s.error_message(), reboot ? kGateRebootText : kGateNotInitialisedText);
      }
    }
    EXPECT_EQ(gated, 30u);
    for (const auto& line : log_.lines()) EXPECT_LT(line.level, warn) << line.text;
  }
}

TEST_F(RpcFrameTest, VersionPingAndServiceStatusAnswerWithoutTheLock) {
  start(open_kernel_interface(), ServiceDeps{});
  ASSERT_TRUE(service_->handle);
  // The lock held elsewhere (a long operation) delays none of them.
  std::lock_guard<std::mutex> busy(service_->service_lock);
  std::string bytes;
  ASSERT_TRUE(call(channel_.get(), "Version", "", &bytes).ok());
  kvapi::VersionReply version;
  ASSERT_TRUE(version.ParseFromString(bytes));
  EXPECT_EQ(version.server_version(), kavri_version_text());
  EXPECT_EQ(version.gpu_type(), 10);
  EXPECT_EQ(version.uuid_low(), 0x1122334455667788ull);
  EXPECT_EQ(version.uuid_high(), 0x99AABBCCDDEEFF00ull);
  EXPECT_FALSE(version.kmod_version().empty());

  for (const auto& [seed, answer] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 0xCCCCCCCCu}, {0xCCCCCCCCu, 0}, {0x12345678u, 0x12345678u ^ 0xCCCCCCCCu}}) {
    kvapi::PingRequest ping;
    ping.set_seed(seed);
    ASSERT_TRUE(call(channel_.get(), "Ping", ping.SerializeAsString(), &bytes).ok());
    kvapi::PingReply pong;
    ASSERT_TRUE(pong.ParseFromString(bytes));
    EXPECT_EQ(pong.seed(), answer);
  }

  for (const bool reboot : {false, true}) {
    service_->need_reboot.store(reboot);
    ASSERT_TRUE(call(channel_.get(), "ServiceStatus", "", &bytes).ok());
    kvapi::ServiceStatusReply status;
    ASSERT_TRUE(status.ParseFromString(bytes));
    EXPECT_FALSE(status.service_ready());
    EXPECT_TRUE(status.controller_available());
    EXPECT_EQ(status.need_reboot(), reboot);
  }
}

TEST_F(RpcFrameTest, VersionWithoutTheDriverLeavesItsVersionEmpty) {
  start(nullptr, ServiceDeps{});
  std::string bytes;
  ASSERT_TRUE(call(channel_.get(), "Version", "", &bytes).ok());
  kvapi::VersionReply version;
  ASSERT_TRUE(version.ParseFromString(bytes));
  EXPECT_EQ(version.kmod_version(), "");
  EXPECT_EQ(version.gpu_type(), 10);
}

TEST(RpcOutcomeTest, AFailureBecomesOneStatusAndOneLogLineUnlessItIsNotLogged) {
  test_util::LogCapture log;
  {
    RpcOutcome outcome("CreateDG: ");
    EXPECT_TRUE(outcome.status().ok());
    outcome.fail(grpc::StatusCode::UNAVAILABLE, RpcLog::kError) << "Failed to create DG" << 2 << " in kernel module";
    const grpc::Status s = outcome.status();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), "Failed to create DG2 in kernel module");
    outcome.status();
  }
  EXPECT_TRUE(log.has(err, "CreateDG: Failed to create DG2 in kernel module"));
  EXPECT_EQ(log.count_from(debug), 1u);
  {
    RpcOutcome outcome("ListDG: ");
    outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kNone) << "DG7 not found";
    EXPECT_EQ(outcome.status().error_message(), "DG7 not found");
  }
  EXPECT_EQ(log.count_from(debug), 1u);
}

}  // namespace
}  // namespace kavri
