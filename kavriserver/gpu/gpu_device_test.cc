/*
 * Runs GPUDevice against a simulated machine and checks both what it returns and what it leaves
 * behind. A test builds the machine, binds the consistency-check symbols, opens the kernel
 * interface and then creates the device, in that order, because creation needs the other three.
 * Failures are injected by call name and call number through faults(). The effects are then read
 * from the simulated GPU's ledger, the RAID driver's list of mappings, the call journal and the
 * captured log. The mapping tests compare the device's own map, the driver's list and CUDA's
 * registrations, since a leak can show in one and not in the others.
 */
#include "kavriserver/gpu/gpu_device.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>
#include <cstring>
#include <string>

#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/log_capture_test_util.h"

namespace kavri {
namespace {

using test_util::FakeBar1Window;
using test_util::LogCapture;

// Replaces the "gpus" entry as a whole, so the machine has a single GPU described by the given
// keys. The default driver version, 13000, lies above 11039, the last version for which BAR1 is
// ruled out without a probe.
nlohmann::json one_gpu(const nlohmann::json& gpu, int driver_version = 13000) {
  return test_util::gpu_machine_description([&](nlohmann::json& d) {
    d["gpus"] = {{"driver_version", driver_version}, {"devices", {gpu}}};
  });
}

class GpuDeviceTest : public ::testing::Test {
 protected:
  explicit GpuDeviceTest(const nlohmann::json& description = test_util::gpu_machine_description()) : m_(description) {
    // GPUDevice::create fails while these symbols are unbound, so they are bound before a test can
    // call it.
    test_util::bind_test_cc_events();
    handle_ = open_kernel_interface();
  }
  // The handle is checked here because ASSERT macros cannot be used in a constructor; a fatal
  // failure in SetUp also skips the test body.
  void SetUp() override { ASSERT_TRUE(handle_); }
  std::shared_ptr<GPUDevice> create() { return GPUDevice::create(handle_, 0); }
  sim::RaidDriver& driver() { return *m_->raid_driver(); }

  // Declared before handle_, so it is destroyed after it: the simulated driver still exists when
  // the handle closes.
  sim::ScopedMachine m_;
  std::shared_ptr<KavriWinHandle> handle_;
};

TEST_F(GpuDeviceTest, CreationSetsTheDeviceUpAndDestructionReleasesTheContext) {
  LogCapture log;
  auto dev = create();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->pci_domain(), 0u);
  EXPECT_EQ(dev->pci_bus(), 0x21u);
  EXPECT_EQ(dev->uuid(), "GPU-4b565349-4d47-5055-0000-000000000000");
  EXPECT_TRUE(log.has(spdlog::level::info, "GPU PCI Device: 0000:21:00.0"));
  EXPECT_EQ(gpu_sm_count.load(), 28);
  EXPECT_EQ(gpu_cc_major.load(), 8);
  EXPECT_NE(dev->cc_event_nr_addr(), 0u);
  EXPECT_NE(dev->cc_event_list_addr(), 0u);
  // BAR1: the driver has no page-release bug and the device gives tokens, but this
  // platform's driver refuses the window.
  EXPECT_TRUE(log.has(spdlog::level::info, "GPU BAR1 support: true"));
  // The probe and the window set-up are separate steps. The info line reports the probe's success,
  // and the failed set-up afterwards turns bar1_support() back to false.
  EXPECT_TRUE(log.has(spdlog::level::warn, "Failed to setup bar1 support, disable bar1 support"));
  EXPECT_FALSE(dev->bar1_support());

  // A copy taken while the device lives. It does not follow later changes, which is why the last
  // check calls ledger() again after the reset.
  const sim::gpu::Ledger l = sim::gpu::ledger();
  EXPECT_EQ(l.primary_context_retains, 1);
  // Masked with the flag, so other device flags may be set as well.
  EXPECT_EQ(l.device_flags & cudaDeviceMapHost, cudaDeviceMapHost);
  EXPECT_GE(l.stack_limit, 4096u);
  EXPECT_EQ(l.compute_mode, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);
  EXPECT_EQ(l.device_allocations, 0u) << "the BAR1 probe frees its allocation";
  EXPECT_EQ(dev->select(), 0);
  dev.reset();
  EXPECT_EQ(sim::gpu::ledger().primary_context_retains, 0);
}

// Each creation step failing on its own: no device, and every retain of the primary
// context released again.
TEST_F(GpuDeviceTest, AFailureAtEachStepReturnsNothingAndKeepsRetainsBalanced) {
  // One injected failure: the nth call of this name, counted from when the fault is armed, returns
  // error, and creation must log an error line that starts with text.
  struct Case {
    const char* call;
    uint64_t nth;
    uint32_t error;
    const char* text;
  };
  // Creation calls cudaSetDevice and cudaGetSymbolAddress twice each, and nth tells the steps
  // apart. Both cudaSetDevice steps log the same text, while the first symbol call reports
  // cc_event_nr and the second cc_event_list.
  const Case cases[] = {
      {"cudaSetDevice", 1, cudaErrorInvalidDevice, "Failed to set current CUDA device"},
      {"cudaSetDeviceFlags", 1, cudaErrorSetOnActiveProcess, "Failed to set device flag: "},
      {"cudaSetDevice", 2, cudaErrorInvalidDevice, "Failed to set current CUDA device"},
      {"cuDeviceGet", 1, 101, "Failed to get CUdevice"},
      {"cuDevicePrimaryCtxRetain", 1, 2, "Failed to retain primary context"},
      {"cudaGetDeviceProperties", 1, cudaErrorInvalidDevice, "Failed to get CUDA device properties"},
      {"nvmlDeviceGetHandleByUUID", 1, NVML_ERROR_NOT_FOUND, "Failed to get NVML Device"},
      {"cudaDeviceGetLimit", 1, cudaErrorInvalidValue, "Unable to get Stack Size"},
      {"cudaDeviceSetLimit", 1, cudaErrorInvalidValue, "Unable to set Stack Size"},
      {"cudaGetSymbolAddress", 1, cudaErrorInvalidSymbol, "Unable to get symbol address of cc_event_nr, "},
      {"cudaGetSymbolAddress", 2, cudaErrorInvalidSymbol, "Unable to get symbol address of cc_event_list, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    LogCapture log;
    // Drops a fault left from the previous row, so that a single step fails in each pass.
    m_->faults().clear();
    m_->faults().fail_nth(c.call, c.nth, c.error);
    EXPECT_FALSE(create());
    bool logged = false;
    for (const auto& line : log.lines()) {
      // rfind with position 0 is a starts-with test; some of the messages go on with details that
      // the table leaves out.
      logged = logged || (line.level == spdlog::level::err && line.text.rfind(c.text, 0) == 0);
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(sim::gpu::ledger().primary_context_retains, 0);
  }
  // Tolerated: the compute mode and the BAR1 probe.
  m_->faults().clear();
  m_->faults().fail_nth("nvmlDeviceSetComputeMode", 1, NVML_ERROR_NO_PERMISSION);
  // Makes the BAR1 probe fail partway. Creation goes on without BAR1, and the probe must still
  // free the memory it allocated, which the ledger check below confirms.
  m_->faults().fail_nth("cuPointerGetAttribute", 1, 1);
  LogCapture log;
  auto dev = create();
  ASSERT_TRUE(dev);
  EXPECT_TRUE(log.has(spdlog::level::info, "Failed to set Exclusive Process Compute Mode"));
  EXPECT_TRUE(log.has(spdlog::level::info, "GPU BAR1 support: false"));
  EXPECT_EQ(sim::gpu::ledger().device_allocations, 0u);
}

// The parameter is major, minor and whether creation should accept them. The machine depends on
// the parameter, so the test builds its own instead of using the GpuDeviceTest fixture.
class GpuDeviceShapeTest : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

// Compute capability majors 6, 7 and 8 pass; others are refused after the values are
// published.
TEST_P(GpuDeviceShapeTest, ComputeCapabilityGate) {
  const auto [major, minor, accepted] = GetParam();
  sim::ScopedMachine m(one_gpu({{"major", major}, {"minor", minor}, {"multiprocessors", 22}}));
  test_util::bind_test_cc_events();
  LogCapture log;
  auto dev = GPUDevice::create(open_kernel_interface(), 0);
  EXPECT_EQ(dev != nullptr, accepted);
  // Checked for refused devices too, as the two globals are set before the capability check. The
  // 22 differs from the 28 of the default machine, so a value left by a default-machine test would
  // not pass.
  EXPECT_EQ(gpu_sm_count.load(), 22);
  EXPECT_EQ(gpu_cc_major.load(), major);
  if (!accepted) {
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "Unsupported compute capability: " + std::to_string(major) + "." + std::to_string(minor)));
  }
  dev.reset();
  EXPECT_EQ(sim::gpu::ledger().primary_context_retains, 0);
}
// 5.2 and 9.0 lie just outside the accepted majors on either side.
INSTANTIATE_TEST_SUITE_P(Majors, GpuDeviceShapeTest,
                         ::testing::Values(std::make_tuple(5, 2, false), std::make_tuple(6, 1, true),
                                           std::make_tuple(7, 5, true), std::make_tuple(8, 9, true),
                                           std::make_tuple(9, 0, false)));

// Drivers up to 11039 release pinned pages wrongly: no probe, no BAR1. From 11040 the
// probe decides, and then the window set-up.
TEST(GpuDeviceBar1Test, DriverVersionProbeAndWindow) {
  // tokens says whether the device hands out peer-to-peer tokens, window whether a fake BAR1
  // window is installed, and support is the expected outcome.
  struct Case {
    int version;
    bool tokens;
    bool window;
    bool support;
  };
  // Each of the first three rows takes away one condition and keeps the other two: the driver
  // version, then the window, then the tokens. The last row meets all three and is the one that
  // gets BAR1.
  for (const Case c : {Case{11039, true, true, false}, Case{11040, true, false, false}, Case{11040, false, true, false},
                       Case{11040, true, true, true}}) {
    SCOPED_TRACE(c.version);
    sim::ScopedMachine m(one_gpu({{"p2p_tokens", c.tokens}}, c.version));
    test_util::bind_test_cc_events();
    std::unique_ptr<FakeBar1Window> window;
    // Must be in place before create, which does the window set-up. Being declared after the
    // machine, it is removed before the machine at the end of each pass.
    if (c.window) window = std::make_unique<FakeBar1Window>();
    LogCapture log;
    auto dev = GPUDevice::create(open_kernel_interface(), 0);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->bar1_support(), c.support);
    EXPECT_EQ(log.has(spdlog::level::info, "Driver have page release bug: 11039"), c.version == 11039);
    // The probe's allocation shows whether it ran: not at all for 11039, once for 11040 even when
    // the tokens are refused.
    EXPECT_EQ(m->journal().count("cuMemAlloc_v2"), c.version == 11039 ? 0u : 1u);
    if (c.support) {
      EXPECT_EQ(dev->bar1_base(), FakeBar1Window::kBase);
      EXPECT_EQ(dev->bar1_size(), FakeBar1Window::kSize);
    } else {
      // The OR is 0 only when both base and size are 0.
      EXPECT_EQ(dev->bar1_base() | dev->bar1_size(), 0u);
    }
    if (window) {
      // Set-up is attempted only after a successful probe: 0 times for 11039 and for the row
      // without tokens, once for the last row.
      EXPECT_EQ(window->setups, c.version > 11039 && c.tokens ? 1 : 0);
    }
  }
}

TEST(GpuDeviceTccTest, DriverModel) {
  // A null fault means that no call fails; reboot is the expected value of need_reboot.
  struct Case {
    const char* model;
    const char* fault;
    bool result;
    bool reboot;
  };
  // Only WDDM is switched. MCDM counts as another model and is accepted as it stands. The last
  // three rows fail the model's setting, its reading, and the device properties call.
  for (const Case c : {Case{"tcc", nullptr, true, false}, Case{"mcdm", nullptr, true, false},
                       Case{"wddm", nullptr, true, true}, Case{"wddm", "nvmlDeviceSetDriverModel", false, false},
                       Case{"tcc", "nvmlDeviceGetDriverModel", false, false},
                       Case{"tcc", "cudaGetDeviceProperties", false, false}}) {
    SCOPED_TRACE(std::string(c.model) + " " + (c.fault ? c.fault : ""));
    // The pending model starts equal to the current one, so a change in it can only come from the
    // switch.
    sim::ScopedMachine m(one_gpu({{"driver_model", c.model}, {"pending_driver_model", c.model}}));
    if (c.fault) m->faults().fail_nth(c.fault, 1, 999);
    // Starts true, so the rows that expect false also prove that the function writes the flag,
    // including when it fails.
    bool reboot = true;
    EXPECT_EQ(ensure_gpu_tcc_mode(0, &reboot), c.result);
    EXPECT_EQ(reboot, c.reboot);
    if (c.reboot) {
      EXPECT_EQ(sim::gpu::ledger().pending_driver_model, 1) << "TCC after the next boot";
      EXPECT_EQ(sim::gpu::ledger().driver_model, 0);
    }
  }
}

TEST_F(GpuDeviceTest, ClockThroughNvmlByUuidWithNvmlInitialisedOnce) {
  auto dev = create();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->get_sm_clock(), 1755u);
  dev->set_locked_clock(1500);
  EXPECT_EQ(dev->get_sm_clock(), 1500u);
  // Equal minimum and maximum pin the clock to one frequency instead of giving it a range.
  EXPECT_EQ(sim::gpu::ledger().locked_min_mhz, 1500u);
  EXPECT_EQ(sim::gpu::ledger().locked_max_mhz, 1500u);
  // Creation and the three clock calls above share one NVML initialisation.
  EXPECT_EQ(sim::gpu::ledger().nvml_inits, 1);

  LogCapture log;
  m_->faults().fail_nth("nvmlDeviceGetClockInfo", 1, NVML_ERROR_UNKNOWN);
  EXPECT_EQ(dev->get_sm_clock(), 0u);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get GPU clock"));
  // The device is looked up by UUID for each operation, so a failed lookup spoils this one call
  // and the next works again. It returns 0 like a failed clock read; only the log line tells the
  // two apart.
  m_->faults().fail_nth("nvmlDeviceGetHandleByUUID", 1, NVML_ERROR_NOT_FOUND);
  EXPECT_EQ(dev->get_sm_clock(), 0u);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get NVML Device"));
  m_->faults().fail_nth("nvmlDeviceSetGpuLockedClocks", 1, NVML_ERROR_NO_PERMISSION);
  dev->set_locked_clock(1400);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to set GPU clock"));
  // A refused lock leaves the earlier one at 1500 in force.
  EXPECT_EQ(dev->get_sm_clock(), 1500u);
}

class GpuMappingTest : public GpuDeviceTest {
 protected:
  void SetUp() override {
    GpuDeviceTest::SetUp();
    dev_ = create();
    ASSERT_TRUE(dev_);
    const sim::raiddrv::DmaArena* arena = driver().arena();
    ASSERT_NE(arena, nullptr);
    ram_ = arena->buffer(1025).paddr;  // a 32 KiB buffer
    // Stands for a device's register range (two pages): only the registration differs.
    regs_ = arena->buffer(1).paddr;
  }
  // Asks the ledger again on each call, so the result reflects the registrations at that moment.
  std::vector<sim::gpu::HostRegistration> registrations() { return sim::gpu::ledger().host_registrations; }

  // A member of the derived fixture, so it is destroyed before the base's handle and machine,
  // which its destructor still needs.
  std::shared_ptr<GPUDevice> dev_;
  uint64_t ram_ = 0;
  uint64_t regs_ = 0;
};

TEST_F(GpuMappingTest, MappingTwiceReturnsTheFirstAndCancelsAQueuedRelease) {
  const DMABuffer a = dev_->map_host_memory(ram_, 32768, true);
  ASSERT_EQ(a.phys_addr, ram_);
  // The host address must be the place where the simulated memory holds this physical range, not a
  // copy of it.
  EXPECT_EQ(a.host_addr, reinterpret_cast<uintptr_t>(m_->memory().translate(ram_, 32768)));
  EXPECT_NE(a.gpu_addr, 0u);
  ASSERT_EQ(registrations().size(), 1u);
  EXPECT_EQ(registrations()[0].size, 32768u);
  EXPECT_EQ(registrations()[0].flags, cudaHostRegisterPortable | cudaHostRegisterMapped);

  dev_->queue_unmap(ram_, 32768);
  EXPECT_EQ(dev_->unmap_queue().size(), 1u);
  EXPECT_EQ(dev_->mappings().size(), 1u) << "a queued mapping stays usable";
  // Same address and length while the release is queued: the same addresses come back and the
  // queue entry goes. The flush below then has nothing to release, so the mapping survives it.
  const DMABuffer b = dev_->map_host_memory(ram_, 32768, true);
  EXPECT_EQ(b.host_addr, a.host_addr);
  EXPECT_EQ(b.gpu_addr, a.gpu_addr);
  EXPECT_TRUE(dev_->unmap_queue().empty());
  dev_->flush_unmap_queue();
  EXPECT_EQ(dev_->mappings().size(), 1u);
  EXPECT_EQ(driver().mappings().size(), 1u);

  LogCapture log;
  // 4096 against the mapped 32768: a live mapping is neither shrunk nor replaced, and the caller
  // gets zeros.
  const DMABuffer c = dev_->map_host_memory(ram_, 4096, true);
  EXPECT_EQ(c.host_addr | c.gpu_addr | c.phys_addr, 0u);
  EXPECT_EQ(dev_->mappings().at(ram_).length, 32768u) << "the first mapping is untouched";
  EXPECT_EQ(driver().mappings().size(), 1u);

  dev_->queue_unmap(ram_, 32768);
  dev_->flush_unmap_queue();
  EXPECT_TRUE(dev_->mappings().empty());
  EXPECT_TRUE(driver().mappings().empty());
  EXPECT_TRUE(registrations().empty());
  // The mapping is gone by now, so there is nothing to queue and an error is logged.
  dev_->queue_unmap(ram_, 32768);
  EXPECT_TRUE(log.has(spdlog::level::err, "Physical address not mapped"));
}

// A device register range longer than a page: the GPU sees only its second page, and the
// release names the mapping the driver made.
TEST_F(GpuMappingTest, ARegisterRangeOf8192BytesRegistersItsSecondPage) {
  const uint64_t mapped = reinterpret_cast<uintptr_t>(m_->memory().translate(regs_, 8192));
  ASSERT_NE(mapped, 0u);
  // Both release paths are tried, because each must undo the CUDA registration at mapped + 4096
  // and the driver's mapping at mapped, two different addresses.
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "at once");
    const DMABuffer b = dev_->map_host_memory(regs_, 8192, false);
    ASSERT_EQ(b.phys_addr, regs_);
    EXPECT_EQ(b.host_addr, mapped + 4096);
    ASSERT_EQ(registrations().size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(registrations()[0].address), mapped + 4096);
    EXPECT_EQ(registrations()[0].size, 4096u);
    // 7 is portable (1), mapped (2) and I/O memory (4). RAM is registered with the first two only;
    // the third marks device registers.
    EXPECT_EQ(registrations()[0].flags, 7u);
    ASSERT_EQ(driver().mappings().size(), 1u);
    // The driver maps the full 8192 bytes from the start, while CUDA knows only the second 4096.
    // The release therefore needs the driver's address kept apart from the registered one, as
    // host_addr would name the wrong place.
    EXPECT_EQ(driver().mappings()[0].user, mapped);
    EXPECT_EQ(driver().mappings()[0].length, 8192u);
    if (queued) {
      dev_->queue_unmap(regs_, 8192);
      dev_->flush_unmap_queue();
    } else {
      dev_->unmap_host_memory(regs_, 8192);
    }
    EXPECT_TRUE(dev_->mappings().empty());
    EXPECT_TRUE(driver().mappings().empty());
    EXPECT_TRUE(registrations().empty());
  }
  // A single register page is registered whole.
  const DMABuffer one = dev_->map_host_memory(regs_, 4096, false);
  // 4096 is the boundary: the range is not longer than a page, so there is no offset and the host
  // address is the mapping itself.
  EXPECT_EQ(one.host_addr, mapped);
  dev_->unmap_host_memory(regs_, 4096);
  EXPECT_TRUE(driver().mappings().empty());
}

TEST_F(GpuMappingTest, AFailedMappingLeavesNothingMapped) {
  struct Case {
    const char* call;
    const char* text;
  };
  // The two calls fail at different depths. When cudaHostRegister fails, only the driver's mapping
  // has to be undone; when cudaHostGetDevicePointer fails, the registration has to be undone as
  // well.
  for (const Case c : {Case{"cudaHostRegister", "Can not register host address: "},
                       Case{"cudaHostGetDevicePointer", "Failed to get device pointer for: "}}) {
    SCOPED_TRACE(c.call);
    LogCapture log;
    m_->faults().fail_nth(c.call, 1, cudaErrorInvalidValue);
    const DMABuffer b = dev_->map_host_memory(ram_, 32768, true);
    EXPECT_EQ(b.host_addr | b.gpu_addr | b.phys_addr, 0u);
    bool logged = false;
    for (const auto& line : log.lines()) logged = logged || line.text.rfind(c.text, 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(dev_->mappings().empty());
    EXPECT_TRUE(driver().mappings().empty());
    EXPECT_TRUE(registrations().empty());
  }
  LogCapture log;
  // Here the driver's own mapping fails, the step before CUDA is involved, so there must be no
  // registration.
  driver().add_fault({IOCTL_MEM_MAP, 1, ERROR_GEN_FAILURE});
  const DMABuffer b = dev_->map_host_memory(ram_, 32768, true);
  EXPECT_EQ(b.phys_addr, 0u);
  EXPECT_TRUE(log.has(spdlog::level::err, "GPUDevice: failed to mmap " + fmt::format("{}", reinterpret_cast<void*>(ram_))));
  EXPECT_TRUE(registrations().empty());
}

TEST_F(GpuMappingTest, DestructionReleasesQueuedMappingsAndKeepsTheOthers) {
  ASSERT_NE(dev_->map_host_memory(ram_, 32768, true).phys_addr, 0u);
  ASSERT_NE(dev_->map_host_memory(regs_, 4096, false).phys_addr, 0u);
  dev_->queue_unmap(regs_, 4096);
  dev_.reset();
  // The destructor flushes the queue and does not walk the remaining mappings. regs_ was queued
  // and is released; ram_ was not and stays in the driver's list, so an owner has to release or
  // queue its mapping before the device goes.
  ASSERT_EQ(driver().mappings().size(), 1u);
  EXPECT_EQ(driver().mappings()[0].paddr, ram_);
  EXPECT_EQ(sim::gpu::ledger().primary_context_retains, 0);
}

// Drive tasks, the RPC threads and the GPU thread map, queue, flush and unmap at once.
TEST_F(GpuMappingTest, ConcurrentMappingQueueingAndFlushing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<bool> stop{false};
  // Flushes without pause, so releases fall between the workers' map, queue and unmap calls.
  std::thread flusher([&] {
    while (!stop.load()) dev_->flush_unmap_queue();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Each thread its own 32 KiB buffers.
      for (int r = 0; r < kRounds; ++r) {
        // Eight buffers per thread with no overlap: thread 0 uses 1025 to 1032, thread 3 uses 1049
        // to 1056. Round r + 8 returns to the buffer of round r, so a buffer may be mapped again
        // while its release is still queued.
        const uint64_t phys = driver().arena()->buffer(1025 + t * 8 + r % 8).paddr;
        const DMABuffer b = dev_->map_host_memory(phys, 32768, true);
        EXPECT_EQ(b.phys_addr, phys);
        // r and r % 8 have the same parity, so a given buffer is either always queued or always
        // unmapped at once. Remapping a queued one must work whether the flusher has released it
        // yet or not.
        if (r % 2 == 0) {
          dev_->queue_unmap(phys, 32768);
        } else {
          dev_->unmap_host_memory(phys, 32768);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The flusher stops only after the workers are done, so it competes with them to the end. Its
  // last pass may come before the last queueing, hence the extra flush after the join.
  stop.store(true);
  flusher.join();
  dev_->flush_unmap_queue();
  EXPECT_TRUE(dev_->mappings().empty());
  EXPECT_TRUE(driver().mappings().empty());
  EXPECT_TRUE(registrations().empty());
}

TEST_F(GpuDeviceTest, EventListOfNoneFullAndTooMany) {
  auto dev = create();
  ASSERT_TRUE(dev);
  // count and records start with values no call here would return, so the checks show that a
  // failing fetch overwrites both.
  uint32_t count = 99;
  CCEventRecord* records = reinterpret_cast<CCEventRecord*>(1);

  {
    LogCapture log;
    test_util::g_cc_event_nr = 0;
    EXPECT_EQ(fetch_event_list(*dev, &count, &records), -5);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(log.count_from(spdlog::level::warn), 0u) << "no events is not an error";
  }
  // Puts i % 7 in the event byte and i in the offset bits: record 8 becomes event 1 at offset 8.
  // Records 99, 100 and 8191 are non-zero, which the clearing checks below rely on.
  for (uint32_t i = 0; i < kCcEventListMax; ++i) test_util::g_cc_event_list[i] = (uint64_t{i % 7} << 56) | i;
  test_util::g_cc_event_nr = kCcEventListMax;
  // 8192 is the largest count accepted; one more is refused in the next block.
  ASSERT_EQ(fetch_event_list(*dev, &count, &records), 0);
  ASSERT_EQ(count, kCcEventListMax);
  EXPECT_EQ(std::memcmp(records, test_util::g_cc_event_list, sizeof(test_util::g_cc_event_list)), 0);
  {
    LogCapture log;
    test_util::g_cc_event_nr = kCcEventListMax + 1;
    EXPECT_EQ(fetch_event_list(*dev, &count, &records), -5);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(records, nullptr);
    EXPECT_TRUE(log.has(spdlog::level::err, "Reported invalid event number: 8193"));
  }
  // Successful and refused fetches alike must have destroyed their streams.
  EXPECT_EQ(sim::gpu::ledger().live_streams, 0u);

  {
    LogCapture log;
    const size_t streams_before = m_->journal().count("cudaStreamCreate");
    EXPECT_EQ(clear_event_list(*dev, kCcEventListMax + 1), -22);
    EXPECT_TRUE(log.has(spdlog::level::err, "Invalid event number: 8193"));
    EXPECT_EQ(m_->journal().count("cudaStreamCreate"), streams_before) << "the GPU is not touched";
    // The refused clear leaves the count at 8193 and the last record as written; it does not clamp
    // n to 8192.
    EXPECT_EQ(test_util::g_cc_event_nr, kCcEventListMax + 1);
    EXPECT_EQ(test_util::g_cc_event_list[8191], (uint64_t{8191 % 7} << 56) | 8191);
  }
  // Clears records 0 to 99 and sets the whole count to 0, although the count was 8193 and later
  // records keep their contents.
  EXPECT_EQ(clear_event_list(*dev, 100), 0);
  EXPECT_EQ(test_util::g_cc_event_nr, 0u);
  EXPECT_EQ(test_util::g_cc_event_list[99], 0u);
  EXPECT_NE(test_util::g_cc_event_list[100], 0u) << "only the first n records are cleared";
  EXPECT_EQ(clear_event_list(*dev, kCcEventListMax), 0);
  EXPECT_EQ(test_util::g_cc_event_list[8191], 0u);

  // A failed copy ends the operation with its stream destroyed.
  test_util::g_cc_event_nr = 3;
  // With a count of 3 the fetch gets past its first copy and fails at the second. The caller must
  // still see 0, not the 3 already read.
  m_->faults().fail_nth("cudaMemcpyAsync", 2, cudaErrorIllegalAddress);
  EXPECT_EQ(fetch_event_list(*dev, &count, &records), -5);
  EXPECT_EQ(count, 0u);
  m_->faults().fail_nth("cudaMemcpyAsync", 1, cudaErrorIllegalAddress);
  EXPECT_EQ(clear_event_list(*dev, 3), -5);
  // Fails before a stream exists, so there is none to destroy.
  m_->faults().fail_nth("cudaStreamCreate", 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(fetch_event_list(*dev, &count, &records), -5);
  EXPECT_EQ(sim::gpu::ledger().live_streams, 0u);
}

TEST(GpuUuidTest, LowerCaseGroupsOf4222And6) {
  const std::array<uint8_t, 16> uuid = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x0A, 0xB0,
                                        0xC0, 0xFF, 0xEE, 0x12, 0x34, 0x56, 0x78, 0x9A};
  // Bytes below 0x10 keep their leading zero: 0x00, 0x01, 0x0A and 0xB0 become 0001-0ab0. Without
  // the padding the groups would change length and the text would no longer match the UUID that
  // NVML looks up.
  EXPECT_EQ(gpu_uuid_string(uuid), "GPU-deadbeef-0001-0ab0-c0ff-ee123456789a");
  EXPECT_EQ(gpu_uuid_string(std::array<uint8_t, 16>{}), "GPU-00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace kavri
