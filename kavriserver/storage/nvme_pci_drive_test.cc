// The NVMe-over-PCIe drive on the simulated machine: the RAID driver stand-in, the storage
// stack, the DMA space and the GPU are real; only the slot LEDs are a recording fake.
#include "kavriserver/storage/nvme_pci_drive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/led/led_control.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_binding.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/nvme_storage.h"
#include "kavriserver/platform/opal/opal_test_support.h"
#include "kavriserver/platform/paths.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/nvme/controller.h"
#include "sim/opal/opal_nvme.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using test_util::LogCapture;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

constexpr char kAmdBrand[] = "AMD EPYC 7543 32-Core Processor";

// Records the LED calls a drive makes; every registered key is slot 7.
class RecordingLed : public LedControl {
 public:
  int set_config(const kvapi::LedConfig&) override { return 0; }
  void query_led_reg(uint64_t key, int slot) override { add("query " + hex(key) + " " + std::to_string(slot)); }
  int get_slot_by_bdf(uint64_t key, uint32_t* slot) override {
    add("slot " + hex(key));
    *slot = 7;
    return 0;
  }
  void set_pd_state_led(const PdLedInfo& info) override { add("state " + text(info)); }
  void locate_pd(const PdLedInfo& info) override { add("locate " + text(info)); }
  void set_pd_led_pattern(const PdLedInfo& info, kvapi::LedPattern) override { add("pattern " + text(info)); }
  void release_pd_led(const PdLedInfo& info) override { add("release " + text(info)); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  static std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
    return buf;
  }
  static std::string text(const PdLedInfo& info) {
    return hex(static_cast<uint64_t>(info.slot_key)) + " " + std::to_string(info.state);
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The RAID driver's requests in the order they were sent, by name.
std::string request_name(uint32_t code) {
  switch (code) {
    case IOCTL_PCI_NVME_QUERY: return "query";
    case IOCTL_PCI_NVME_DEALLOC: return "dealloc";
    case IOCTL_PCI_NVME_RESET: return "reset";
    case IOCTL_DBLFW_SETUP: return "dblfw_setup";
    case IOCTL_DBLFW_CLEAR: return "dblfw_clear";
    case IOCTL_FORCEKMEM_SET: return "forcekmem";
    case IOCTL_PCI_INTERNAL_IO: return "internal_io";
    case IOCTL_SEC_SEND: return "sec_send";
    case IOCTL_SEC_RECV: return "sec_recv";
    case IOCTL_PCI_NVME_CTRLER_DISABLE: return "disable";
    case IOCTL_MEM_MAP: return "mem_map";
    case IOCTL_MEM_UNMAP: return "mem_unmap";
    default: return "";
  }
}

class NvmeDriveTest : public ::testing::Test {
 protected:
  explicit NvmeDriveTest(const std::function<void(nlohmann::json&)>& edit = {})
      : m(test_util::gpu_machine_description(edit)) {}

  void SetUp() override {
    test_util::bind_test_cc_events();
    handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    gpu = GPUDevice::create(handle, 0);
    ASSERT_TRUE(gpu);
    dma = DMASpace::create(handle, gpu);
    ASSERT_TRUE(dma);
    ipc = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(dma->get_ipc_page().host_addr));
    ASSERT_NE(ipc, nullptr);
    m->journal().clear();
  }
  void TearDown() override {
    dma.reset();
    gpu.reset();
  }

  sim::RaidDriver& driver() { return *m->raid_driver(); }

  kvapi::PhysicalDriveConfig config(size_t controller, uint32_t flags = 0) {
    kvapi::PhysicalDriveConfig cfg;
    cfg.set_pd_type(kvapi::PDT_NVME_PCI);
    cfg.set_guid(m->nvme().nqn(controller));
    cfg.set_pd_id(static_cast<int32_t>(controller) + 2);
    cfg.set_dg_id(-1);
    cfg.set_flags(flags);
    return cfg;
  }
  std::unique_ptr<NVMePCIDrive> make(const kvapi::PhysicalDriveConfig& cfg) {
    return std::make_unique<NVMePCIDrive>(handle, dma, gpu, led, ipc, cfg);
  }
  std::unique_ptr<NVMePCIDrive> make(size_t controller, uint32_t flags = 0) { return make(config(controller, flags)); }

  // What the driver and the binding were asked, in order: driver requests by name, and
  // "bind" / "unbind" for driver installs.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const sim::JournalEntry& e : m->journal().entries()) {
      if (e.function == "DiInstallDevice") {
        out.push_back(e.detail.find("Kavri NVMe Controller") != std::string::npos ? "bind" : "unbind");
      } else if (e.function == "DeviceIoControl") {
        // "<handle> <code> <in> <out>"
        const size_t out_at = e.detail.rfind(' ');
        const size_t in_at = e.detail.rfind(' ', out_at - 1);
        const size_t code_at = e.detail.rfind(' ', in_at - 1);
        const auto code = static_cast<uint32_t>(std::stoul(e.detail.substr(code_at + 1, in_at - code_at - 1), nullptr, 16));
        const std::string name = request_name(code);
        if (!name.empty()) out.push_back(name);
      }
    }
    return out;
  }
  size_t count(const std::string& step) {
    size_t n = 0;
    for (const auto& s : steps()) n += s == step ? 1 : 0;
    return n;
  }

  void write_settings(const std::string& text) {
    std::ofstream(m.host(server_conf_path()), std::ios::binary | std::ios::trunc) << text;
  }
  // Rewrites bytes of every NVMe query reply: a u16 or u32 at its offset.
  void edit_query(std::function<void(KAVRI_NVME_QUERY_PARAM&)> edit) {
    driver().set_reply_hook(IOCTL_PCI_NVME_QUERY, [edit](std::span<uint8_t> reply) {
      if (reply.size() < sizeof(KAVRI_NVME_QUERY_PARAM)) return;
      KAVRI_NVME_QUERY_PARAM q;
      std::memcpy(&q, reply.data(), sizeof(q));
      edit(q);
      std::memcpy(reply.data(), &q, sizeof(q));
    });
  }

  // Waits (host time, bounded) until the SMART worker waits in round `round`.
  static ::testing::AssertionResult worker_in_round(SmartWorkerState& s, int64_t round) {
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard<std::mutex> lock(s.smart_mutex);
        if (s.waiting_round == round) return ::testing::AssertionSuccess();
        if (s.waiting_round > round) return ::testing::AssertionFailure() << "worker already in " << s.waiting_round;
      }
      std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionFailure() << "worker never waited in round " << round;
  }
  // Lets the worker go from round `from` to `to`, one second of machine time a round.
  ::testing::AssertionResult run_rounds(SmartWorkerState& s, int64_t from, int64_t to) {
    for (int64_t r = from; r < to; ++r) {
      if (auto ok = worker_in_round(s, r); !ok) return ok;
      m->clock().advance(1s);
    }
    return worker_in_round(s, to);
  }
  static ::testing::AssertionResult worker_ended(SmartWorkerState& s) {
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard<std::mutex> lock(s.smart_mutex);
        if (s.ended) return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionFailure() << "the worker did not end";
  }
  void set_temperature(size_t controller, int celsius) {
    sim::NvmeHealth h;
    h.temperature_kelvin = static_cast<uint16_t>(celsius + 273);
    m->nvme().controller(controller).set_health(h);
  }

  // One capture for the whole test: the SMART workers log from their own threads, and the
  // logger must not change under them.
  LogCapture log;
  sim::ScopedMachine m;
  std::shared_ptr<KavriWinHandle> handle;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> dma;
  std::shared_ptr<RecordingLed> led = std::make_shared<RecordingLed>();
  IPCPage* ipc = nullptr;
};

using Steps = std::vector<std::string>;

// A drive on controller 1 binds, queries and takes over everything the driver and the
// storage stack report; its worker starts paused.
TEST_F(NvmeDriveTest, ConstructionBindsQueriesAndTakesOverTheController) {
  m->set_cpu_brand(kAmdBrand);
  log.clear();
  auto cfg = config(1);
  cfg.set_restricted_nr_sects(1001);
  auto drive = make(cfg);

  EXPECT_EQ(steps(), (Steps{"bind", "query"})) << "no forwarding, no key: bind and query only";
  EXPECT_TRUE(m->nvme().bound_to_raid(1));
  EXPECT_EQ(drive->state, kvapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_GE(drive->instance, 0);
  const auto inst = driver().instance(static_cast<uint32_t>(drive->instance));
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->controller, 1u);
  EXPECT_EQ(drive->nrq, 64);
  EXPECT_EQ(drive->qlen, 9);
  EXPECT_EQ(drive->lba_shift, 9);
  EXPECT_EQ(drive->sector_num, 1000u) << "restricted, rounded down to a multiple of 8";
  EXPECT_EQ(drive->nsid, 1u);
  EXPECT_EQ(drive->model.size(), 40u);
  EXPECT_EQ(drive->model.substr(0, m->nvme().desc(1).config.model.size()), m->nvme().desc(1).config.model);
  EXPECT_FALSE(drive->dblfw);
  EXPECT_EQ(drive->get_db_stride(), 4);

  std::string bound_path;
  ASSERT_EQ(get_devpath_by_nqn(drive->guid, &bound_path, true), 0);
  EXPECT_EQ(drive->devpath, bound_path);
  PciBdf slot = 0, ctrl = 0;
  ASSERT_EQ(get_slot_bdf_by_nqn(drive->guid, &slot, true), 0);
  ASSERT_EQ(get_bdf_by_nqn(drive->guid, &ctrl, true), 0);
  EXPECT_EQ(drive->slot_location, slot);
  EXPECT_EQ(drive->ctrl_location, ctrl);
  EXPECT_EQ(drive->slot, 7);
  const std::vector<std::string> leds = led->calls();
  ASSERT_GE(leds.size(), 2u);
  EXPECT_EQ(leds[0], "query " + RecordingLed::hex(slot) + " -1");
  EXPECT_EQ(leds[1], "slot " + RecordingLed::hex(slot));

  EXPECT_TRUE(drive->smart_valid);
  EXPECT_EQ(drive->temperature, 35);
  EXPECT_TRUE(drive->support & NVME_SUPPORT_VWC);
  EXPECT_EQ(ipc->pd_state[drive->instance], static_cast<uint32_t>(kvapi::PDS_UNCONFIGURED_GOOD));
  {
    std::lock_guard<std::mutex> lock(drive->smart_state->smart_mutex);
    EXPECT_TRUE(drive->smart_state->smart_running);
    EXPECT_TRUE(drive->smart_state->smart_paused) << "the worker starts paused";
    EXPECT_EQ(drive->smart_state->devpath, bound_path);
  }
  EXPECT_TRUE(log.has(info, "PD3 created: guid " + drive->guid + " state " + pd_state_name(drive->state) +
                                " nrq 64 qlen 9 lba 9 to " + std::to_string(drive->timeout_ms)));

  // Restricted above the namespace: the namespace counts.
  auto cfg2 = config(2);
  cfg2.set_restricted_nr_sects(uint64_t{1} << 40);
  auto big = make(cfg2);
  EXPECT_EQ(big->sector_num, (4ull << 30) / 512 - (64ull << 20) / 512);
}

// A drive that cannot bind is missing, without worker; one whose query keeps failing is
// missing and unbound, and still has its worker.
TEST_F(NvmeDriveTest, BindOrQueryFailureLeavesTheDriveMissing) {
  log.clear();
  auto cfg = config(0);
  cfg.set_guid("nqn.2024-01.org.kavri.sim:nvme:nobody");
  auto unknown = make(cfg);
  EXPECT_EQ(unknown->state, kvapi::PDS_MISSING);
  EXPECT_FALSE(unknown->smart_thread.joinable());
  EXPECT_EQ(count("query"), 0u);

  driver().add_fault({IOCTL_PCI_NVME_QUERY, 0, ERROR_GEN_FAILURE});
  auto failing = make(0);
  EXPECT_EQ(failing->state, kvapi::PDS_MISSING);
  EXPECT_EQ(failing->instance, -1);
  EXPECT_FALSE(m->nvme().bound_to_raid(0)) << "given back to the inbox driver";
  EXPECT_TRUE(failing->smart_thread.joinable()) << "the worker starts, paused";
  EXPECT_TRUE(log.has(err, "nvme " + failing->guid + " failed to query info"));
  EXPECT_TRUE(log.has(err, failing->guid + ": init_drive failed"));
}

// Attempts: max(20, timeout_ms / 1000 rounded up), one second of machine time apart.
TEST_F(NvmeDriveTest, QueryAttemptsFollowTheTimeout) {
  driver().add_fault({IOCTL_PCI_NVME_QUERY, 0, ERROR_GEN_FAILURE});
  struct Case {
    uint32_t timeout_ms;
    size_t attempts;
  };
  for (const Case c : {Case{0, 20}, Case{20000, 20}, Case{20001, 21}, Case{30000, 30}, Case{30001, 31}}) {
    m->journal().clear();
    auto cfg = config(0);
    cfg.set_timeout_ms(c.timeout_ms);
    const uint64_t before = steady_seconds();
    auto drive = make(cfg);
    EXPECT_EQ(count("query"), c.attempts) << c.timeout_ms;
    EXPECT_EQ(steady_seconds() - before, c.attempts) << c.timeout_ms;
    EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
  }
}

// A query that fails 19 times succeeds on the last of 20 attempts.
TEST_F(NvmeDriveTest, AQueryThatAnswersOnTheLastAttemptCounts) {
  driver().add_fault({IOCTL_PCI_NVME_QUERY, 1, ERROR_GEN_FAILURE, sim::RaidCompletion::kAtOnce, 19});
  auto drive = make(0);
  EXPECT_EQ(count("query"), 20u);
  EXPECT_NE(drive->state, kvapi::PDS_MISSING);
}

// Limits: the first one a reply misses gives the controller back (missing, unbound,
// init_drive 0); the rows after the first pass.
TEST_F(NvmeDriveTest, ControllerLimits) {
  m->set_cpu_brand(kAmdBrand);
  struct Case {
    const char* name;
    std::function<void(KAVRI_NVME_QUERY_PARAM&)> edit;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"mdts 31", [](auto& q) { q.mdts_pages = 31; }, "has too small MDTS: 31 pages"},
      {"mdts 32", [](auto& q) { q.mdts_pages = 32; }, nullptr},
      {"mpsmin 1", [](auto& q) { q.mpsmin = 1; }, "MPSMIN is not zero(1)"},
      {"7 entries log2", [](auto& q) { q.qlen_shift = 7; }, "has too small queue len: 7"},
      {"3 queues", [](auto& q) { q.nr_io_queues = 3; }, "supports too few I/O queues: 3"},
      {"lba shift 10", [](auto& q) { q.lba_shift = 10; }, "LBA shift not supported: 10"},
      {"lba shift 12", [](auto& q) { q.lba_shift = 12; }, nullptr},
      {"stride 32, 65 queues", [](auto& q) { q.db_stride = 32; q.nr_io_queues = 65; }, "doorbell stride 32 too large"},
      {"stride 32, 63 queues", [](auto& q) { q.db_stride = 32; q.nr_io_queues = 63; }, nullptr},
      // Only the first 65 queues are rung: 128 offered at stride 16 end at byte 2100.
      {"stride 16, 128 queues", [](auto& q) { q.db_stride = 16; q.nr_io_queues = 128; }, nullptr},
      {"stride 32, 128 queues", [](auto& q) { q.db_stride = 32; q.nr_io_queues = 128; }, "doorbell stride 32 too large"},
      {"stride 64, 65535 queues", [](auto& q) { q.db_stride = 64; q.nr_io_queues = 65535; }, "doorbell stride 64 too large"},
      {"20 entries log2", [](auto& q) { q.qlen_shift = 20; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_query(c.edit);
    log.clear();
    auto drive = make(0);
    if (!c.error) {
      EXPECT_NE(drive->state, kvapi::PDS_MISSING);
      EXPECT_TRUE(m->nvme().bound_to_raid(0));
      drive.reset();
      ASSERT_EQ(unbind_nvme_by_nqn(m->nvme().nqn(0)), 0);
      continue;
    }
    EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
    EXPECT_EQ(drive->instance, -1);
    EXPECT_EQ(drive->nrq, 0);
    EXPECT_FALSE(m->nvme().bound_to_raid(0));
    EXPECT_TRUE(log.has(err, "nvme " + drive->guid + " " + c.error));
    EXPECT_FALSE(log.has(err, drive->guid + ": init_drive failed")) << "a limit is not a query failure";
    // Called again on a bound controller, init_drive answers 0.
    ASSERT_EQ(bind_nvme_by_nqn(drive->guid), 0);
    EXPECT_EQ(drive->init_drive(1), 0);
    EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
    EXPECT_FALSE(m->nvme().bound_to_raid(0));
  }
  driver().set_reply_hook(IOCTL_PCI_NVME_QUERY, nullptr);
}

TEST_F(NvmeDriveTest, QueueLengthIsCappedAt15) {
  edit_query([](auto& q) { q.qlen_shift = 20; });
  auto drive = make(0);
  EXPECT_EQ(drive->qlen, 15);
}

// With forwarding (any source) the stride is the forwarding page's, whatever the
// controller's: a large stride is accepted.
TEST_F(NvmeDriveTest, ALargeStrideIsAcceptedWithForwarding) {
  edit_query([](auto& q) {
    q.db_stride = 32;
    q.nr_io_queues = 65;
  });
  auto drive = make(0);  // the default processor is a Xeon: forwarding by the settings
  EXPECT_TRUE(drive->dblfw);
  EXPECT_NE(drive->state, kvapi::PDS_MISSING);
  EXPECT_EQ(drive->get_db_stride(), 4);
}

// Forwarding: the drive's flag, the settings (both keys) against the processor brand, or
// the driver.
TEST_F(NvmeDriveTest, DoorbellForwardingSources) {
  struct Case {
    const char* brand;
    const char* settings;  // null: no settings file
    uint32_t flags;
    bool driver_forces;
    bool dblfw, forced;
    const char* line;
  };
  const char* xeon = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz";
  const char* core = "Intel(R) Core(TM) i9-12900K";
  const std::vector<Case> cases = {
      {kAmdBrand, nullptr, kvapi::PDF_DBLFWD, false, true, true, "PD2: Manually enabled doorbell forwarding"},
      {xeon, nullptr, 0, false, true, false, "PD2: Enabled doorbell forwarding by config on Intel Xeon platform"},
      {xeon, "[global]\nintel_auto_dblfwd=false\n", 0, false, false, false, nullptr},
      {core, nullptr, 0, false, false, false, nullptr},
      {kAmdBrand, "[global]\nall_auto_dblfwd=true\n", 0, false, true, false, "PD2: Enabled doorbell forwarding by config"},
      {core, "[global]\nall_auto_dblfwd=1\nintel_auto_dblfwd=false\n", 0, false, true, false,
       "PD2: Enabled doorbell forwarding by config"},
      {kAmdBrand, nullptr, 0, true, true, true, "PD2 forced doorbell forward by driver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " " + (c.settings ? c.settings : "-") + " " + std::to_string(c.flags));
    m->set_cpu_brand(c.brand);
    if (c.settings) {
      write_settings(c.settings);
    } else {
      std::remove(m.host(server_conf_path()).c_str());
    }
    if (c.driver_forces) {
      edit_query([](auto& q) { q.dblfw_forced = 1; });
    } else {
      driver().set_reply_hook(IOCTL_PCI_NVME_QUERY, nullptr);
    }
    m->journal().clear();
    log.clear();
    auto drive = make(0, c.flags);
    EXPECT_NE(drive->state, kvapi::PDS_MISSING);
    EXPECT_EQ(drive->dblfw, c.dblfw);
    EXPECT_EQ(drive->dblfw_forced, c.forced);
    if (c.line) {
      EXPECT_TRUE(log.has(info, c.line));
    }
    // Only the drive's own flag asks for kernel memory, before the query.
    const Steps expected = c.flags & kvapi::PDF_DBLFWD ? Steps{"bind", "forcekmem", "query"} : Steps{"bind", "query"};
    EXPECT_EQ(steps(), expected);
    if (c.flags & kvapi::PDF_DBLFWD) {
      EXPECT_TRUE(driver().forced_kernel_memory(drive->guid));
    }
    if (c.dblfw) {
      const DMABuffer page = dma->get_pd_page(static_cast<uint32_t>(drive->instance));
      EXPECT_EQ(drive->get_doorbells().host_addr, page.host_addr);
      EXPECT_EQ(drive->get_db_stride(), 4);
    }
    drive.reset();
    ASSERT_EQ(unbind_nvme_by_nqn(m->nvme().nqn(0)), 0);
  }
}

// Without forwarding the register page at BAR0 + 0x1000 is mapped once (MEM_MAP ledger),
// queued for release by unmap_doorbell and released when the GPU thread flushes.
TEST_F(NvmeDriveTest, DoorbellRegistersAreMappedAndReleased) {
  m->set_cpu_brand(kAmdBrand);
  m->nvme().controller(0);  // stride 4
  auto drive = make(0);
  ASSERT_FALSE(drive->dblfw);
  const uint64_t registers = drive->query.bar0_paddr + 0x1000;
  ASSERT_NE(drive->query.bar0_paddr, 0u);
  auto mapped = [&] {
    size_t n = 0;
    for (const auto& mm : driver().mappings()) n += mm.paddr == registers && mm.length == 0x1000 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(mapped(), 0u);
  EXPECT_EQ(drive->get_doorbells().phys_addr, 0u);
  drive->map_doorbell();
  drive->map_doorbell();
  EXPECT_EQ(mapped(), 1u) << "mapped once";
  const DMABuffer doorbells = drive->get_doorbells();
  EXPECT_EQ(doorbells.phys_addr, registers);
  EXPECT_NE(doorbells.gpu_addr, 0u);
  // As memory: the GPU's range starts at the mapping itself.
  EXPECT_EQ(gpu->mappings().at(registers).host_addr, gpu->mappings().at(registers).process_addr);

  drive->unmap_doorbell();
  EXPECT_EQ(drive->get_doorbells().phys_addr, 0u);
  EXPECT_EQ(gpu->unmap_queue().count(registers), 1u);
  EXPECT_EQ(mapped(), 1u) << "usable until the GPU thread flushes";
  gpu->flush_unmap_queue();
  EXPECT_EQ(mapped(), 0u);

  // A present drive's destructor queues mapped registers; one never mapped queues none.
  drive->map_doorbell();
  drive.reset();
  EXPECT_EQ(gpu->unmap_queue().count(registers), 1u);
  gpu->flush_unmap_queue();
  auto other = make(1);
  other.reset();
  EXPECT_TRUE(gpu->unmap_queue().empty());
}

TEST_F(NvmeDriveTest, AFailedRegisterMappingMakesTheDriveMissing) {
  m->set_cpu_brand(kAmdBrand);
  auto drive = make(0);
  driver().add_fault({IOCTL_MEM_MAP, 0, ERROR_GEN_FAILURE});
  drive->map_doorbell();
  EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
  EXPECT_EQ(drive->get_doorbells().phys_addr, 0u);
}

// With forwarding, map_doorbell sets the forwarding up for the drive's drive group; a
// drive in none is refused and missing.
TEST_F(NvmeDriveTest, ForwardingNeedsADriveGroup) {
  log.clear();
  auto lone = make(0);
  ASSERT_TRUE(lone->dblfw);
  lone->map_doorbell();
  EXPECT_TRUE(log.has(err, "PD2 incorrect DG id: -1"));
  EXPECT_EQ(lone->state, kvapi::PDS_MISSING);
  EXPECT_EQ(count("dblfw_setup"), 0u);

  auto cfg = config(1);
  cfg.set_dg_id(2);
  auto member = make(cfg);
  member->map_doorbell();
  EXPECT_NE(member->state, kvapi::PDS_MISSING);
  auto inst = driver().instance(static_cast<uint32_t>(member->instance));
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->forwarding);
  EXPECT_EQ(inst->forwarding_queues, 64u);
  EXPECT_EQ(inst->forwarding_dg, 2u);
  member->unmap_doorbell();
  EXPECT_FALSE(driver().instance(static_cast<uint32_t>(member->instance))->forwarding);

  driver().add_fault({IOCTL_DBLFW_SETUP, 1, ERROR_GEN_FAILURE});
  member->map_doorbell();
  EXPECT_EQ(member->state, kvapi::PDS_MISSING);
}

// A reset pauses the worker and clears the forwarding; success sets it up again and lets
// the worker read; a failed reset leaves it paused.
TEST_F(NvmeDriveTest, ResetPausesTheWorker) {
  auto cfg = config(0);
  cfg.set_dg_id(1);
  auto drive = make(cfg);
  ASSERT_TRUE(drive->dblfw);
  auto paused = [&] {
    std::lock_guard<std::mutex> lock(drive->smart_state->smart_mutex);
    return drive->smart_state->smart_paused;
  };
  m->journal().clear();
  ASSERT_EQ(drive->do_reset(), 0);
  EXPECT_EQ(steps(), (Steps{"dblfw_clear", "reset", "dblfw_setup"}));
  EXPECT_FALSE(paused());
  EXPECT_EQ(driver().instance(static_cast<uint32_t>(drive->instance))->dg_id, 1u);

  driver().add_fault({IOCTL_PCI_NVME_RESET, 1, ERROR_GEN_FAILURE});
  log.clear();
  EXPECT_LT(drive->do_reset(), 0);
  EXPECT_TRUE(paused());
  EXPECT_TRUE(log.has(err, "Failed to reset PD2"));
  drive->resume_smart();
  EXPECT_FALSE(paused());
}

TEST_F(NvmeDriveTest, DisableClearsForwardingAndStopsTheController) {
  auto drive = make(0);
  m->journal().clear();
  EXPECT_EQ(drive->do_disable(), 0);
  EXPECT_EQ(steps(), (Steps{"dblfw_clear", "disable"}));
  driver().add_fault({IOCTL_PCI_NVME_CTRLER_DISABLE, 1, ERROR_GEN_FAILURE});
  EXPECT_LT(drive->do_disable(), 0);
}

// Controller 1 has Dataset Management without reporting that deallocated blocks read as
// zeros.
class NvmeDeallocTest : public NvmeDriveTest {
 protected:
  NvmeDeallocTest() : NvmeDriveTest([](nlohmann::json& d) { d["nvme_controllers"][1]["dealloc_reads_zero"] = false; }) {}
};

// Deallocation needs deallocated blocks to read as zeros; afterwards they do.
TEST_F(NvmeDeallocTest, DeallocNeedsBlocksThatReadAsZeros) {
  auto drive = make(0);
  ASSERT_TRUE(drive->support & NVME_SUPPORT_DEALLOC_ZEROES);
  std::vector<uint8_t> data(8192, 0x5A);
  KAVRI_INTERNAL_IO_PARAM io{};
  io.type = KAVRI_INTERNAL_IO_WRITE;
  io.buffer = reinterpret_cast<uint64_t>(data.data());
  io.offset = 4096 * 100;
  io.length = data.size();
  ASSERT_EQ(drive->internal_io(io), 0);
  EXPECT_EQ(io.pd_id, 2u);
  EXPECT_EQ(io.instance, static_cast<uint32_t>(drive->instance));

  EXPECT_EQ(drive->dealloc(), 0);
  std::vector<uint8_t> back(8192, 0xEE);
  io.type = KAVRI_INTERNAL_IO_READ;
  io.buffer = reinterpret_cast<uint64_t>(back.data());
  ASSERT_EQ(drive->internal_io(io), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(8192, 0));

  // Dataset Management alone is not enough: nothing is sent.
  auto dsm_only = make(1);
  EXPECT_TRUE(dsm_only->support & NVME_SUPPORT_DSM);
  EXPECT_FALSE(dsm_only->support & NVME_SUPPORT_DEALLOC_ZEROES);
  m->journal().clear();
  EXPECT_EQ(dsm_only->dealloc(), -129);
  EXPECT_EQ(count("dealloc"), 0u);

  driver().add_fault({IOCTL_PCI_NVME_DEALLOC, 1, ERROR_GEN_FAILURE});
  EXPECT_LT(drive->dealloc(), 0);
  ASSERT_EQ(drive->hot_remove(), 0);
  EXPECT_EQ(drive->dealloc(), -19);
}

// The volatile write cache: read and switched off through the storage stack.
TEST_F(NvmeDriveTest, VolatileWriteCache) {
  auto drive = make(0);
  uint8_t on = 9;
  ASSERT_EQ(drive->get_vwc(&on), 0);
  EXPECT_EQ(on, 1);
  ASSERT_EQ(drive->set_vwc(0), 0);
  EXPECT_TRUE(drive->flags & kvapi::PDF_VWC_OFF);
  ASSERT_EQ(drive->get_vwc(&on), 0);
  EXPECT_EQ(on, 0);

  drive->support &= ~NVME_SUPPORT_VWC;
  on = 9;
  EXPECT_EQ(drive->get_vwc(&on), 0);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(drive->set_vwc(0), -129);

  // A drive stored with its cache off switches it off again when it is set up.
  auto cfg = config(1, kvapi::PDF_VWC_OFF);
  auto off = make(cfg);
  ASSERT_EQ(off->get_vwc(&on), 0);
  EXPECT_EQ(on, 0);
}

// Removal and return without the controller leaving: the instance goes and comes back.
TEST_F(NvmeDriveTest, HotRemoveAndHotPlug) {
  log.clear();
  auto drive = make(0);
  const int32_t inst = drive->instance;
  EXPECT_EQ(drive->hot_plug(), -103) << "present already";
  EXPECT_EQ(drive->instance, inst);
  ASSERT_EQ(drive->hot_remove(), 0);
  EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
  EXPECT_EQ(drive->instance, -1);
  EXPECT_EQ(drive->hot_remove(), -103);
  EXPECT_TRUE(log.has(spdlog::level::warn, "PD2 hotremoved in missing state missing"));

  ASSERT_EQ(drive->hot_plug(), 0);
  EXPECT_EQ(drive->state, kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(drive->instance, inst);
  EXPECT_TRUE(log.has(info, "PD2 hotplugged, state " + pd_state_name(kvapi::PDS_UNCONFIGURED_GOOD)));
}

// The LED follows the drive's flags; a missing drive's destructor sends no driver request
// but still releases its LED, and stops its worker.
TEST_F(NvmeDriveTest, LedsAndTheMissingDrivesDestructor) {
  auto drive = make(0);
  drive->update_led();
  drive->flags |= kvapi::PDF_LOCATING;
  drive->update_led();
  std::vector<std::string> calls = led->calls();
  const std::string info = RecordingLed::hex(drive->slot_location) + " " + std::to_string(drive->state);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "state " + info);
  EXPECT_EQ(calls.back(), "locate " + info);

  ASSERT_EQ(drive->hot_remove(), 0);
  const uint64_t slot_location = drive->slot_location;
  auto state = drive->smart_state;
  m->journal().clear();
  drive.reset();
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(led->calls().back(), "release " + RecordingLed::hex(slot_location) + " " +
                                     std::to_string(kvapi::PDS_MISSING));
  std::lock_guard<std::mutex> lock(state->smart_mutex);
  EXPECT_TRUE(state->ended);
}

// A drive without an LED control makes no LED call and keeps slot -1.
TEST_F(NvmeDriveTest, NoLedControlNoSlot) {
  led.reset();
  auto drive = make(0);
  EXPECT_EQ(drive->slot, -1);
  EXPECT_NE(drive->slot_location, 0xFFFFFFFFu);
  drive->update_led();
}

// Removal and return of the controller itself: requests fail while it is away; after
// the hot plug the drive has its instance, queues and data back.
TEST_F(NvmeDriveTest, TheControllerLeavesAndReturns) {
  auto cfg = config(0);
  cfg.set_dg_id(0);
  auto drive = make(cfg);
  const int32_t inst = drive->instance;
  ASSERT_EQ(drive->do_reset(), 0);
  std::vector<uint8_t> data(4096, 0x3C);
  KAVRI_INTERNAL_IO_PARAM io{};
  io.type = KAVRI_INTERNAL_IO_WRITE;
  io.buffer = reinterpret_cast<uint64_t>(data.data());
  io.offset = 1 << 20;
  io.length = data.size();
  ASSERT_EQ(drive->internal_io(io), 0);

  ASSERT_TRUE(m->storage().set_controller_present(0, false));
  std::vector<uint8_t> back(4096, 0);
  io.type = KAVRI_INTERNAL_IO_READ;
  io.buffer = reinterpret_cast<uint64_t>(back.data());
  EXPECT_LT(drive->internal_io(io), 0);
  EXPECT_LT(drive->do_reset(), 0);
  ASSERT_EQ(drive->hot_remove(), 0);
  EXPECT_EQ(drive->dealloc(), -19);

  ASSERT_TRUE(m->storage().set_controller_present(0, true));
  ASSERT_EQ(drive->hot_plug(), 0);
  EXPECT_EQ(drive->instance, inst);
  EXPECT_NE(drive->state, kvapi::PDS_MISSING);
  ASSERT_EQ(drive->do_reset(), 0);
  ASSERT_EQ(drive->internal_io(io), 0);
  EXPECT_EQ(back, data);
}

// --- the SMART worker, on machine time --------------------------------------------------

// Reads on every 32nd one-second round while not paused; a failed reset pauses it, the
// next successful one lets it read again. The health pass takes the last log.
TEST_F(NvmeDriveTest, SmartWorkerReadsEvery32ndRoundAndNeverWhilePaused) {
  auto cfg = config(0);
  cfg.set_dg_id(0);
  auto drive = make(cfg);
  SmartWorkerState& s = *drive->smart_state;
  auto last = [&] {
    std::lock_guard<std::mutex> lock(s.smart_mutex);
    return std::pair<bool, int>(s.worker_smart_new, s.worker_temperature);
  };
  ASSERT_TRUE(worker_in_round(s, 0));
  set_temperature(0, 50);
  drive->resume_smart();
  ASSERT_TRUE(run_rounds(s, 0, 31));
  EXPECT_FALSE(last().first) << "nothing read in rounds 1 to 31";
  ASSERT_TRUE(run_rounds(s, 31, 32));
  EXPECT_EQ(last(), std::make_pair(true, 50));
  EXPECT_EQ(drive->temperature, 35) << "the drive's copy waits for the health pass";
  EXPECT_FALSE(drive->check_smart());
  EXPECT_EQ(drive->temperature, 50);
  EXPECT_TRUE(drive->smart_valid);
  EXPECT_EQ(drive->smart[1] | drive->smart[2] << 8, 323);

  set_temperature(0, 60);
  driver().add_fault({IOCTL_PCI_NVME_RESET, 1, ERROR_GEN_FAILURE});
  ASSERT_LT(drive->do_reset(), 0);
  ASSERT_TRUE(run_rounds(s, 32, 65));
  EXPECT_EQ(last().second, 50) << "paused: round 64 read nothing";

  ASSERT_EQ(drive->do_reset(), 0);
  ASSERT_TRUE(run_rounds(s, 65, 97));
  EXPECT_EQ(last().second, 60);
  EXPECT_FALSE(drive->check_smart());
  EXPECT_EQ(drive->temperature, 60);
}

// Lets the worker of `drive` start a read at round 32 that the machine holds.
#define START_HELD_READ(drive)                                   \
  do {                                                           \
    m->storage().hold_smart_reads(0, true);                      \
    ASSERT_TRUE(worker_in_round(*(drive)->smart_state, 0));      \
    (drive)->resume_smart();                                     \
    ASSERT_TRUE(run_rounds(*(drive)->smart_state, 0, 31));       \
    m->clock().advance(1s);                                      \
    ASSERT_TRUE(m->storage().wait_smart_reads_held(0, 1, 20s));  \
  } while (0)

// A read running for 60 s is not yet a failure; at 61 s the health pass removes the drive.
// Destroying it then returns although the read still hangs; the read's late return ends
// the worker, which keeps nothing of it.
TEST_F(NvmeDriveTest, AHangingSmartReadRemovesTheDrive) {
  auto drive = make(0);
  START_HELD_READ(drive);
  const auto begun = static_cast<uint32_t>(steady_seconds());
  {
    std::lock_guard<std::mutex> lock(drive->smart_state->smart_mutex);
    EXPECT_EQ(drive->smart_state->smart_stamp, begun);
  }
  m->clock().advance(60s);
  EXPECT_FALSE(drive->check_smart());
  EXPECT_NE(drive->state, kvapi::PDS_MISSING);
  m->clock().advance(1s);
  EXPECT_TRUE(drive->check_smart());
  EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
  EXPECT_EQ(drive->instance, -1);
  EXPECT_TRUE(log.has(err, "PD2: Failed to update S.M.A.R.T. (timedout)"));
  EXPECT_FALSE(drive->check_smart()) << "a missing drive is not checked";

  std::shared_ptr<SmartWorkerState> state = drive->smart_state;
  drive.reset();  // would hang here if it waited for the read
  {
    std::lock_guard<std::mutex> lock(state->smart_mutex);
    EXPECT_FALSE(state->smart_running);
    EXPECT_FALSE(state->ended);
  }
  EXPECT_EQ(m->storage().release_smart_reads(0), 1u);
  ASSERT_TRUE(worker_ended(*state));
  std::lock_guard<std::mutex> lock(state->smart_mutex);
  EXPECT_FALSE(state->worker_smart_new) << "a result after the drive went is dropped";
  EXPECT_EQ(state->smart_stamp, 0u);
}

// A read begun in the machine's first second (here: the 32-bit stamp's second 0) still
// counts as a read in progress and times out.
TEST_F(NvmeDriveTest, AReadBegunAtSecondZeroTimesOut) {
  auto drive = make(0);
  m->storage().hold_smart_reads(0, true);
  SmartWorkerState& s = *drive->smart_state;
  ASSERT_TRUE(worker_in_round(s, 0));
  drive->resume_smart();
  // Round 32 begins when the seconds reach 2^32.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(m->clock().uptime());
  m->clock().advance(std::chrono::seconds((int64_t{1} << 32) - 31) - now);
  ASSERT_TRUE(run_rounds(s, 1, 31));
  m->clock().advance(1s);
  ASSERT_TRUE(m->storage().wait_smart_reads_held(0, 1, 20s));
  ASSERT_EQ(static_cast<uint32_t>(steady_seconds()), 0u);
  {
    std::lock_guard<std::mutex> lock(s.smart_mutex);
    EXPECT_EQ(s.smart_stamp, 1u);
  }
  EXPECT_FALSE(drive->check_smart());
  // Stamped one second late: 61 s after its stamp.
  m->clock().advance(62s);
  EXPECT_TRUE(drive->check_smart());
  EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
  m->storage().release_smart_reads(0);
}

// A hot plug while the worker's read hangs rewrites the drive's path beside it; the read's
// result arrives afterwards and the health pass takes it.
TEST_F(NvmeDriveTest, HotPlugDuringASmartRead) {
  auto drive = make(0);
  START_HELD_READ(drive);
  m->storage().hold_smart_reads(0, false);  // only the worker's read stays held
  ASSERT_TRUE(m->storage().set_controller_present(0, false));
  ASSERT_EQ(drive->hot_remove(), 0);
  ASSERT_TRUE(m->storage().set_controller_present(0, true));
  set_temperature(0, 44);
  ASSERT_EQ(drive->hot_plug(), 0);
  EXPECT_NE(drive->state, kvapi::PDS_MISSING);
  EXPECT_EQ(drive->temperature, 44) << "init_drive's own read";
  EXPECT_FALSE(drive->check_smart()) << "the worker's read is still in its first second";

  set_temperature(0, 45);
  EXPECT_EQ(m->storage().release_smart_reads(0), 1u);
  ASSERT_TRUE(worker_in_round(*drive->smart_state, 32));
  EXPECT_FALSE(drive->check_smart());
  EXPECT_EQ(drive->temperature, 45);
}

// The driver's instance id indexes the IPC page's per-instance arrays: an id beyond them
// is refused as a limit, and the page stays as it was.
TEST_F(NvmeDriveTest, AnInstanceBeyondTheArraysIsRefused) {
  std::vector<uint8_t> page_before(kIpcPageSize);
  std::memcpy(page_before.data(), ipc, kIpcPageSize);
  driver().choose_instance_id(sim::RaidIdSource::kNvmeQuery, 32);
  auto drive = make(0);
  EXPECT_EQ(drive->state, kvapi::PDS_MISSING);
  EXPECT_EQ(drive->instance, -1);
  EXPECT_FALSE(m->nvme().bound_to_raid(0)) << "given back as on a limit";
  EXPECT_FALSE(log.has(err, drive->guid + ": init_drive failed"));
  drive.reset();
  EXPECT_EQ(std::memcmp(page_before.data(), ipc, kIpcPageSize), 0);
}

// --- self-encrypting drives --------------------------------------------------------------

// Controller 0 is a locked self-encrypting drive whose password is opal_test::kKey.
class NvmeSedTest : public NvmeDriveTest {
 protected:
  NvmeSedTest()
      : NvmeDriveTest([](nlohmann::json& d) { d["nvme_controllers"][0]["opal"] = {{"password", opal_test::kKey}}; }) {}

  bool locked() { return m->nvme().opal_drive(0)->locked(); }
  // The binding, the query, then security requests only (none without `traffic`).
  void expect_unlock_steps(bool traffic) {
    Steps all = steps();
    if (!all.empty() && all.front() == "bind") all.erase(all.begin());  // bound already, or not
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "query");
    for (size_t i = 1; i < all.size(); ++i) EXPECT_TRUE(all[i] == "sec_send" || all[i] == "sec_recv") << all[i];
    EXPECT_EQ(all.size() > 1, traffic);
  }
};

// The stored key unlocks the drive after the query; a wrong key leaves it missing without
// worker; without a key nothing is asked of the drive; a drive whose query failed is not
// unlocked but has its worker. After a restart the drive is locked again and the key
// opens it again.
TEST_F(NvmeSedTest, UnlockByTheStoredKey) {
  struct Case {
    const char* name;
    const char* key;
    bool query_fails;
    bool missing, worker, locked_after, traffic;
  };
  const Case cases[] = {
      {"no key", "", false, false, true, true, false},
      {"wrong key", "not the key", false, true, false, true, true},
      {"query fails", opal_test::kKey, true, true, true, true, false},
      {"right key", opal_test::kKey, false, false, true, false, true},
  };
  ASSERT_TRUE(locked());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.query_fails) driver().add_fault({IOCTL_PCI_NVME_QUERY, 0, ERROR_GEN_FAILURE});
    m->journal().clear();
    log.clear();
    auto cfg = config(0);
    cfg.set_sed_key(c.key);
    auto drive = make(cfg);
    EXPECT_EQ(drive->state == kvapi::PDS_MISSING, c.missing);
    EXPECT_EQ(drive->smart_thread.joinable(), c.worker);
    EXPECT_EQ(locked(), c.locked_after);
    if (!c.query_fails) expect_unlock_steps(c.traffic);
    EXPECT_EQ(count("sec_send") + count("sec_recv") > 0, c.traffic);
    EXPECT_EQ(log.has(err, drive->guid + ": SED unlock failed"), std::string(c.name) == "wrong key");
    drive.reset();
    driver().clear_faults();
  }

  // A restart: the same root, a new boot.
  dma.reset();
  gpu.reset();
  handle.reset();
  m->shut_down();
  sim::Machine::Options options;
  options.virtual_time = true;
  std::string error;
  std::shared_ptr<sim::Machine> second = sim::Machine::create(m.root(), options, &error);
  ASSERT_TRUE(second) << error;
  std::shared_ptr<sim::Machine> first = sim::install(second);
  {
    ASSERT_TRUE(second->nvme().opal_drive(0)->locked());
    handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    gpu = GPUDevice::create(handle, 0);
    ASSERT_TRUE(gpu);
    dma = DMASpace::create(handle, gpu);
    ASSERT_TRUE(dma);
    ipc = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(dma->get_ipc_page().host_addr));
    auto cfg = config(0);
    cfg.set_sed_key(opal_test::kKey);
    auto drive = make(cfg);
    EXPECT_NE(drive->state, kvapi::PDS_MISSING);
    EXPECT_FALSE(second->nvme().opal_drive(0)->locked());
    drive.reset();
    dma.reset();
    gpu.reset();
    handle.reset();
  }
  second->shut_down();
  sim::install(first);
}

}  // namespace
}  // namespace kavri
