// The host side of the kernels on the simulated machine: the DMA tables' copy, whole runs
// of the persistent kernels (threaded runner), every early end of a run, the queue-record
// copies, the watches as tables, the printf ring reader and the diagnostic copy.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/dg_pools.h"
#include "kavriserver/gpu/gpu_launch.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/gpu_printf.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/machine/description.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

// Writes a u32 of a device variable while the persistent kernels run. Device memory is host
// memory here: the store is atomic, as the kernels' own loads are.
void write_beside_the_kernels(const void* symbol, const uint32_t* src, size_t bytes, size_t offset) {
  // The store below writes one 32-bit word, so any other size is refused. A failed ASSERT returns
  // from this helper only; the calling test goes on.
  ASSERT_EQ(bytes, 4u);
  void* device = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&device, symbol), cudaSuccess);
  shared_ref(*reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(device) + offset)).store(*src);
}

using test_util::LogCapture;

// The whole "gpus" entry of the default description is replaced, so the machine has one GPU.
// json::array keeps the one-element brace list an array holding one object.
nlohmann::json machine_with_sms(int multiprocessors) {
  nlohmann::json d = sim::default_description();
  d["gpus"] = {{"devices", nlohmann::json::array({{{"multiprocessors", multiprocessors}}})}};
  return d;
}

// Matches a substring at any log level, for messages whose tail, such as an error text, the test
// does not fix.
bool has_line(const LogCapture& log, const std::string& part) {
  for (const auto& line : log.lines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

// A machine with its GPU device, the kernels' tables copied (f81 ran) and an IPC page
// registered with the GPU; runs go through launch_gpu_kernel.
class GpuRun {
 public:
  explicit GpuRun(int multiprocessors = 28) : m_(machine_with_sms(multiprocessors)) {
    gpu_ = GPUDevice::create(open_kernel_interface(), 0);
    EXPECT_TRUE(gpu_);
    page_ = static_cast<IPCPage*>(std::aligned_alloc(4096, sizeof(IPCPage)));
    // Zeroed slots have member_count 0 and count as inactive, so a test must give a slot members
    // before a run can start.
    std::memset(page_, 0, sizeof(IPCPage));
    EXPECT_EQ(cudaHostRegister(page_, sizeof(IPCPage), cudaHostRegisterPortable | cudaHostRegisterMapped), cudaSuccess);
    // The page has two addresses: the tests read and write page_, while the kernels are given the
    // device pointer kept in page_gpu_.
    void* device = nullptr;
    EXPECT_EQ(cudaHostGetDevicePointer(&device, page_, 0), cudaSuccess);
    page_gpu_ = reinterpret_cast<uintptr_t>(device);
    // With node_nr 0 the pool lists no node, so no page table is copied and the offsets filled
    // below are not needed to reach one.
    KAVRI_DMA_Pool pool{};
    DmaAddrOffs offs;
    for (auto& row : offs) row.fill(~uint64_t{0});
    EXPECT_EQ(init_gpu_resources(pool, offs, GpuBar1Values{}), 0);
    // Taken after the tables are on the GPU, so their allocations belong to the baseline and
    // expect_nothing_left sees only what a run leaves.
    baseline_ = sim::gpu::ledger();
  }
  ~GpuRun() {
    // The order matters: the tables and the page's registration go while the simulated machine
    // still exists, and the page is unregistered before its memory is freed.
    free_gpu_resources();
    cudaHostUnregister(page_);
    std::free(page_);
  }

  IPCPage* page() { return page_; }
  GPUDevice& gpu() { return *gpu_; }
  sim::ScopedMachine& machine() { return m_; }
  const sim::gpu::Ledger& baseline() const { return baseline_; }
  int acks() const { return acks_; }

  // A run that is expected to give up: it returns on this thread, acknowledged once.
  void run_to_give_up(int cpunr, std::set<int>& changed) {
    // launch_gpu_kernel expects the lock held on entry. Nobody kicks here, so a run that did start
    // would not return and the test would hang instead of failing the EXPECT.
    std::unique_lock<std::mutex> lock(mutex_);
    const int before = acks_;
    launch_gpu_kernel(*gpu_, nullptr, lock, wake_, [this] { ++acks_; }, page_, page_gpu_, cpunr, 65, changed);
    EXPECT_EQ(acks_, before + 1);
  }

  // A run on a thread of its own; `while_running` sees it acknowledged, then a kick ends it.
  void run_and_kick(int cpunr, std::set<int>& changed, const std::function<void()>& while_running,
                    GpuLaunchHooks hooks = {}) {
    int before = 0;
    {
      // Read before the thread starts. Read later, the count could already include this run's
      // acknowledgement, and the wait below would never end.
      std::lock_guard<std::mutex> lock(mutex_);
      before = acks_;
    }
    // The lambda captures locals and parameters by reference, which is valid because done.get()
    // joins the run before this method returns.
    std::future<void> done = std::async(std::launch::async, [&] {
      std::unique_lock<std::mutex> lock(mutex_);
      // Called with mutex_ held, so the increment needs no lock of its own.
      launch_gpu_kernel(*gpu_, nullptr, lock, wake_, [this] {
        ++acks_;
        ack_.notify_all();
      }, page_, page_gpu_, cpunr, 65, changed, hooks);
    });
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate covers an acknowledgement that came before this wait as well as a spurious
      // wake-up. A given-up run acknowledges too, so a test that needs the grids running must
      // check that in while_running.
      ack_.wait(lock, [&] { return acks_ > before; });
    }
    // Called without the lock, because the run needs it to come back from its timed waits and do
    // its watching.
    while_running();
    {
      // The version changes under the lock the run holds between its check and its wait, so the
      // kick cannot fall between the two and be missed. The running kernels share the page, hence
      // the atomic add.
      std::lock_guard<std::mutex> lock(mutex_);
      shared_ref(page_->requested_version).fetch_add(1);
      wake_.notify_all();
    }
    // Joins the run and rethrows anything it threw. After this the tests may read the page and the
    // changed set with plain loads.
    done.get();
  }

  // Streams and device allocations must be back at the baseline, and no grid of any kernel may
  // still run.
  void expect_nothing_left() {
    const sim::gpu::Ledger now = sim::gpu::ledger();
    EXPECT_EQ(now.live_streams, baseline_.live_streams);
    EXPECT_EQ(now.device_allocations, baseline_.device_allocations);
    EXPECT_EQ(sim::gpu::running_grids(), 0u);
  }

 private:
  // Declared first so that it is built before the GPU device and destroyed after it.
  sim::ScopedMachine m_;
  std::shared_ptr<GPUDevice> gpu_;
  IPCPage* page_ = nullptr;
  uint64_t page_gpu_ = 0;
  sim::gpu::Ledger baseline_;
  // Stands for the caller's gpu_lock. The run waits on wake_, the test on ack_, both with this
  // mutex.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ack_;
  int acks_ = 0;  // guarded by mutex_
};

TEST(GpuLaunch, PrimaryBlocksLeaveFourMultiprocessorsAndStopAtTwenty) {
  // 5 gives 5 - 4 = 1, the smallest run; 24 gives 20, the first to reach the limit, and 132 stays
  // there. At 4 the difference is 0, and at 3 it would be negative but must still give 0.
  const std::pair<int, int> cases[] = {{0, 0}, {3, 0}, {4, 0}, {5, 1}, {22, 18}, {24, 20}, {30, 20}, {132, 20}};
  for (const auto& [sms, blocks] : cases) EXPECT_EQ(primary_block_count(sms), blocks) << sms;
}

TEST(GpuLaunch, ARunHasTheShapesOfItsGpuAndEndsAtAKick) {
  // 3 and 4 are too few for a run, 22 gives 18 primary blocks, below the limit, and 30 gives the
  // limited 20.
  for (const int sms : {3, 4, 22, 30}) {
    SCOPED_TRACE(sms);
    GpuRun run(sms);
    run.page()->dg_slots[0].member_count = 2;
    std::set<int> changed;
    LogCapture log;
    if (sms <= 4) {
      run.run_to_give_up(8, changed);
      EXPECT_TRUE(has_line(log, "too few for the primary grid"));
    } else {
      run.run_and_kick(8, changed, [&] {
        EXPECT_EQ(sim::gpu::running_grids(gpu_queue_symbols().gpu_nvme_main), 1u);
        EXPECT_EQ(sim::gpu::running_grids(gpu_queue_symbols().gpu_k2), 1u);
        EXPECT_EQ(run.page()->primary_block_count, static_cast<uint32_t>(primary_block_count(sms)));
        const sim::gpu::Ledger l = sim::gpu::ledger();
        EXPECT_EQ(l.preferred_carveout(gpu_queue_symbols().gpu_nvme_main), 33);
        EXPECT_EQ(l.preferred_carveout(gpu_queue_symbols().gpu_k2), 33);
        // One stream for each persistent grid.
        EXPECT_EQ(l.live_streams, run.baseline().live_streams + 2);
      });
      // The run writes -1 when it ends. assert_code still 0 shows that it ended by the kick and
      // not by an assertion.
      EXPECT_EQ(run.page()->progress_dg, -1);
      EXPECT_EQ(run.page()->assert_code, 0u);
    }
    run.expect_nothing_left();
  }
}

TEST(GpuLaunch, CpunrAboveTheKernelsLimitIsRefusedAndNoSlotMeansNoRun) {
  GpuRun run;
  std::set<int> changed;
  LogCapture log;
  run.run_to_give_up(8, changed);  // no active slot
  EXPECT_TRUE(log.has(spdlog::level::info, "No active DGs"));
  // With a slot active, the processor count is the only reason left for the next run to give up.
  run.page()->dg_slots[3].member_count = 1;
  run.run_to_give_up(129, changed);
  EXPECT_TRUE(log.has(spdlog::level::err, "cpunr(129) > NVMeMaxDGQNR(128)"));
  // 128 itself is allowed: the limit refuses only larger counts.
  run.run_and_kick(128, changed, [] { EXPECT_EQ(sim::gpu::running_grids(), 2u); });
  run.expect_nothing_left();
}

// Reads record k back from the GPU's copy of the table, not from the host's. EXPECT is used
// because ASSERT cannot return from a function with a value; after a failed copy the zeroed record
// is returned.
NvmeQueuePair device_record(int k) {
  NvmeQueuePair r{};
  EXPECT_EQ(cudaMemcpyFromSymbol(&r, gpu_queue_symbols().nvme_qps, sizeof(r), static_cast<size_t>(k) * sizeof(r)),
            cudaSuccess);
  return r;
}

TEST(GpuLaunch, OnlyChangedRecordsAreCopiedAndAGivenUpRunKeepsThemForTheNext) {
  GpuRun run;
  run.page()->dg_slots[0].member_count = 2;
  const NvmeQueuePair untouched = device_record(7);
  nvme_qps[5].qid = 42;
  nvme_qps[7].qid = 43;  // changed on the host, not listed: stays as it was on the GPU
  nvme_qps[2000].qid = 44;
  // 5 and 2000 are records of the table; 2592 and -1 lie outside it and must be dropped without a
  // copy.
  std::set<int> changed = {5, 2000, 2592, -1};

  run.run_to_give_up(129, changed);  // given up before the copy
  // The processor count is checked before the set is looked at, so even the indexes outside the
  // table are still there.
  EXPECT_EQ(changed, (std::set<int>{-1, 5, 2000, 2592}));
  EXPECT_NE(device_record(5).qid, 42);

  // A copy that fails half-way keeps what it did not copy.
  run.machine()->faults().fail_nth("cudaMemcpy", 2, cudaErrorInvalidValue);
  // In ascending order -1 is dropped, 5 is the first copy and succeeds, and 2000 is the second and
  // fails. So 2000 stays, and 2592 stays because it was not reached.
  run.run_to_give_up(8, changed);
  EXPECT_EQ(changed, (std::set<int>{2000, 2592}));
  EXPECT_EQ(device_record(5).qid, 42);

  // The injected fault was used up by the run before, so 2000 is copied now and 2592 dropped,
  // which leaves the set empty.
  run.run_and_kick(8, changed, [] {});
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(device_record(2000).qid, 44);
  // Record 7 differs on the host, but a copy of the whole table would be needed to bring that
  // here; only listed indexes may move.
  EXPECT_EQ(device_record(7).qid, untouched.qid);
  run.expect_nothing_left();
}

TEST(GpuLaunch, AFailureAtEachCudaCallOfTheStartLeavesNoStreamRingOrGrid) {
  struct Case {
    const char* function;
    uint64_t nth;
  };
  // The position picks the step that fails. Launches 1 to 3 are the set-up kernels and 4 is the
  // primary grid; the two cudaFuncSetAttribute calls are the carveouts of the two kernels. Launch
  // 5, the secondary grid, is left out because by then the run no longer gives up.
  const Case cases[] = {
      {"cudaStreamCreate", 1},   {"cudaStreamCreate", 2},     {"cudaMalloc", 1},
      {"cudaMemset", 1},         {"cudaMemcpyToSymbol", 1},   {"cudaMemcpyToSymbol", 2},
      {"cudaMemcpyToSymbol", 3}, {"cudaLaunchKernel", 1},     {"cudaLaunchKernel", 2},
      {"cudaLaunchKernel", 3},   {"cudaStreamSynchronize", 1}, {"cudaFuncSetAttribute", 1},
      {"cudaFuncSetAttribute", 2}, {"cudaFuncGetAttributes", 1}, {"cudaLaunchKernel", 4},
      {"cudaGetSymbolAddress", 1},
  };
  GpuRun run;
  run.page()->dg_slots[1].member_count = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    std::set<int> changed;
    run.machine()->faults().clear();
    // Calls are counted from here, so those the fixture made while it was built do not shift the
    // position.
    run.machine()->faults().fail_nth(c.function, c.nth, cudaErrorLaunchFailure);
    run.run_to_give_up(8, changed);
    run.expect_nothing_left();
  }
  run.machine()->faults().clear();
}

TEST(GpuLaunch, AFailedSecondaryLaunchStillEndsTheRunningPrimaryGrid) {
  GpuRun run;
  run.page()->dg_slots[0].member_count = 2;
  std::set<int> changed;
  LogCapture log;
  // Three set-up kernels and the primary grid come first, so the fifth launch is the secondary
  // grid.
  run.machine()->faults().fail_nth("cudaLaunchKernel", 5, cudaErrorLaunchFailure);
  // The run is acknowledged and waits for a kick even with one grid, so run_to_give_up would hang
  // here.
  run.run_and_kick(8, changed, [] {
    EXPECT_EQ(sim::gpu::running_grids(gpu_queue_symbols().gpu_nvme_main), 1u);
    EXPECT_EQ(sim::gpu::running_grids(gpu_queue_symbols().gpu_k2), 0u);
  });
  EXPECT_TRUE(has_line(log, "Launch secondary grid Error"));
  run.expect_nothing_left();
}

TEST(GpuLaunch, TheWatchRunsOnTheMachinesClockWhileTheKernelsRun) {
  GpuRun run;
  run.page()->dg_slots[0].member_count = 2;
  std::set<int> changed;
  LogCapture log;
  const std::string held = "GPU Kernel 1 Block 0 Warp 1 no response over 3 seconds";
  // Held before the launch, so this warp cannot answer even the first stamp it is given.
  sim::gpu::hold_warp(gpu_queue_symbols().gpu_nvme_main, 0, 1);
  // A warp answers by setting its stamp to zero. Primary stamps are checked only for the blocks
  // this run launched; the held warp is skipped.
  auto others_answered = [&] {
    IPCPage* page = run.page();
    for (int b = 0; b < static_cast<int>(shared_ref(page->primary_block_count).load()); ++b) {
      for (int w = 0; w < kIpcPrimaryWarps; ++w) {
        if ((b != 0 || w != 1) && shared_ref(page->primary_stamps[b][w]).load() != 0) return false;
      }
    }
    for (auto& block : page->secondary_stamps) {
      for (auto& stamp : block) {
        if (shared_ref(stamp).load() != 0) return false;
      }
    }
    return true;
  };
  run.run_and_kick(8, changed, [&] {
    // Waits up to 2000 * 5 ms = 10 s of real time. If the clock moved before the other warps had
    // answered, their stamps would age by 3 s too and be reported beside the held one.
    for (int i = 0; i < 2000 && !others_answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(others_answered());
    // 3 is itself a reported age and the next one is 10, so a larger jump such as 4 s could pass
    // without a line.
    run.machine()->clock().advance(std::chrono::seconds(3));
    // The watch looks within its next wait step (at most half a second).
    for (int i = 0; i < 2000 && !has_line(log, held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(has_line(log, held));
    // The primary grid cannot finish while a warp is held, and the end of the run waits for its
    // stream.
    sim::gpu::release_warp(gpu_queue_symbols().gpu_nvme_main, 0, 1);
  });
  // Only the held warp: the others answered their stamps.
  for (const auto& line : log.lines()) {
    if (line.text.find("no response") != std::string::npos) {
      EXPECT_EQ(line.text, held);
    }
  }
  run.expect_nothing_left();
}

TEST(GpuLaunch, AnAssertionParksTheThreadWithTheLockReleased) {
  GpuRun run;
  run.page()->dg_slots[0].member_count = 2;
  std::set<int> changed;
  LogCapture log;
  std::promise<void> parked;
  std::promise<void> resume;
  GpuLaunchHooks hooks;
  // The park gets the lock held and must hold it again when it returns, since the run goes on to
  // its end with it.
  hooks.park = [&](std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    parked.set_value();
    resume.get_future().wait();
    lock.lock();
  };
  std::future<void> park_seen = parked.get_future();
  run.run_and_kick(8, changed, [&] {
    const uint32_t broken = 0;
    // Clearing `ready` under the running kernels makes them assert with kAssertRunNotReady, which
    // the host then finds in the page.
    write_beside_the_kernels(gpu_queue_symbols().gpu_run_state, &broken, 4, offsetof(GpuRunState, ready));
    park_seen.wait();  // the kick below takes the lock: the park released it
    EXPECT_EQ(shared_ref(run.page()->assert_code).load(), kAssertRunNotReady);
    // Without this the park would not return, and run_and_kick would block in done.get() after its
    // kick.
    resume.set_value();
  }, hooks);
  EXPECT_TRUE(has_line(log, "GPU kernels asserted"));
  run.expect_nothing_left();
}

TEST(GpuWatch, WatchdogAgesThatAreReported) {
  std::vector<uint32_t> reported;
  for (uint32_t s = 0; s <= 7300; ++s) {
    if (gpu_watchdog_due(s)) reported.push_back(s);
  }
  // 3 comes first, then the tens to 60. From 70 to 590 nothing is due, then the multiples of 600
  // up to 3000, then whole hours: 4200 is a multiple of 600 but past the hour, so it is absent.
  const std::vector<uint32_t> expected = {3, 10, 20, 30, 40, 50, 60, 600, 1200, 1800, 2400, 3000, 3600, 7200};
  EXPECT_EQ(reported, expected);
}

TEST(GpuWatch, TheThermalCapOnlyFallsAndNeverBelowTheFloor) {
  GpuRun run;
  // The cap belongs to the whole process, so it is set here and put back at the end; otherwise the
  // result would depend on which tests ran before.
  gpu_thermal_cap.store(1200);
  struct Step {
    uint32_t natural;  // the GPU's own clock; it reads min(natural, locked)
    uint32_t cap;      // afterwards
    bool logged;
  };
  // The steps build on each other. 1100 is below 1200, so the cap and the lock become 1100 - 15 =
  // 1085. The next reading is min(1100, 1085) = 1085, which is not below the cap, so the cap does
  // not creep down by 15 at each step. 464 misses the 465 MHz minimum by one and is ignored, while
  // 700 gives 685.
  const Step steps[] = {
      {1755, 1200, false},  // above the cap
      {1100, 1085, true},   // below: cap and lock at clock - 15
      {1100, 1085, false},  // reads the locked 1085: not below the cap
      {464, 1085, false},   // below the floor
      {700, 685, true},
      {0, 685, false},      // no reading
  };
  LogCapture log;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.natural);
    log.clear();
    sim::gpu::set_sm_clock(0, s.natural);
    gpu_thermal_step(run.gpu(), nullptr);
    EXPECT_EQ(gpu_thermal_cap.load(), s.cap);
    EXPECT_EQ(log.has(spdlog::level::warn, "GPU Thermal Throttled: Under clock to " + std::to_string(s.cap) + " MHz"),
              s.logged);
    if (s.logged) {
      EXPECT_EQ(sim::gpu::ledger().locked_max_mhz, s.cap);
    }
  }
  gpu_thermal_cap.store(1200);
}

TEST(GpuWatch, DmaErrorCountsAreLoggedOncePerChange) {
  alignas(8) static IPCPage page;
  // The page is static and would keep its counts if the test were repeated in one process.
  std::memset(&page, 0, sizeof(page));
  std::array<uint32_t, kIpcPdInstances> snapshot{};
  struct Step {
    std::vector<std::pair<int, uint32_t>> counts;
    std::vector<std::string> lines;
  };
  // Counts stay in the page from step to step, and so does the snapshot. A line means the count
  // differs from the snapshot, not that it grew: 3 to 5 is logged, an unchanged 3 is not, and 5 to
  // 0 is logged again. In the last step instance 31 still holds 1 and stays silent.
  const Step steps[] = {
      {{}, {}},
      {{{3, 3}}, {"PDInst[3] have 3 DMA errors"}},
      {{{3, 3}}, {}},
      {{{3, 5}, {31, 1}}, {"PDInst[3] have 5 DMA errors", "PDInst[31] have 1 DMA errors"}},
      {{{3, 0}}, {"PDInst[3] have 0 DMA errors"}},
  };
  LogCapture log;
  for (const Step& s : steps) {
    log.clear();
    for (const auto& [i, c] : s.counts) page.dma_errors[i] = c;
    gpu_dma_error_step(&page, snapshot);
    std::vector<std::string> got;
    for (const auto& l : log.lines()) got.push_back(l.text);
    EXPECT_EQ(got, s.lines);
  }
}

TEST(GpuPrintfRing, RecordsAreReadAcrossTheEndOfTheRingUntilOneIsNotARecord) {
  sim::ScopedMachine m;
  sim::gpu::set_deterministic(true);
  void* ring = nullptr;
  ASSERT_EQ(cudaMalloc(&ring, 4 * kPrintfRecordSize), cudaSuccess);
  ASSERT_EQ(cudaMemset(ring, 0, 4 * kPrintfRecordSize), cudaSuccess);
  uint64_t start = reinterpret_cast<uintptr_t>(ring);
  // The ring has four slots and the writer starts at slot 2, so the three records land in slots 2,
  // 3 and, past the end, 0.
  uint64_t pos = start + 2 * kPrintfRecordSize;
  uint32_t length = 4 * kPrintfRecordSize;
  const PrintfRing writer{&start, &pos, &length};
  device_printf(writer, 1, 2, "r%d", 2);
  device_printf(writer, 1, 3, "r%d", 3);
  device_printf(writer, 4, 5, "r%d", 0);
  const uint64_t end = start + length;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);

  std::vector<std::string> lines;
  // Reads from slot 2 up to but not including slot 1, across the end: slots 2, 3 and 0. The first
  // flag adds the "[1, 2]: " prefix; the second, which clears records as they are read, is off, so
  // all three stay in the ring.
  EXPECT_EQ(read_gpu_printf_records(lines, true, false, start, end, start + 2 * kPrintfRecordSize,
                                    start + kPrintfRecordSize, stream),
            3u);
  EXPECT_EQ(lines, (std::vector<std::string>{"[1, 2]: r2", "[1, 3]: r3", "[4, 5]: r0"}));

  // Cleared as read: a second read finds nothing; an unmarked record ends a read.
  lines.clear();
  // Slot 0 is still marked, so it is read again, this time without its prefix, and cleared.
  EXPECT_EQ(read_gpu_printf_records(lines, false, true, start, end, start, start + kPrintfRecordSize, stream), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{"r0"}));
  lines.clear();
  // The range covers slots 0 to 2. Slot 0 is now unmarked and ends the read at once, although slot
  // 2 still holds a record.
  EXPECT_EQ(read_gpu_printf_records(lines, false, false, start, end, start, start + 3 * kPrintfRecordSize, stream),
            0u);

  // A corrupt record is reported and ends the read; addresses outside the ring read nothing.
  pos = start;
  // The writer is back at the start, so these go to slots 0 and 1. The second is intact and must
  // still not be read once the first is found corrupt.
  device_printf(writer, 0, 0, "%d", 1);
  device_printf(writer, 0, 0, "after");
  uint8_t* first = static_cast<uint8_t*>(ring);
  first[8] = 0xFF;
  first[9] = 0xFF;  // slot length far above 256
  // The corrupt record counts as one and gives the error text in place of its own.
  EXPECT_EQ(read_gpu_printf_records(lines, false, false, start, end, start, end, stream), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{"Corrupt printf buffer data - aborting"}));
  // One byte into a record is not a slot boundary, and the next call starts beyond the end of the
  // ring; both must return before touching a record.
  EXPECT_EQ(read_gpu_printf_records(lines, false, false, start, end, start + 1, end, stream), 0u);
  EXPECT_EQ(read_gpu_printf_records(lines, false, false, start, end, end + kPrintfRecordSize, end, stream), 0u);

  // Without a ring the dump says so.
  take_gpu_printf_ring();
  LogCapture log;
  dump_gpu_printf();
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get assert info, 52"));
  cudaStreamDestroy(stream);
  cudaFree(ring);
}

TEST(GpuDiag, ThePoolsAreCopiedWholeAndAFailedCopyIsReported) {
  GpuRun run;
  const uint32_t used = 7;
  const uint64_t last = 0x1122334455667788;
  ASSERT_EQ(cudaMemcpyToSymbol(gpu_queue_symbols().raid_pool_used, &used, 4), cudaSuccess);
  // Writes the last eight bytes of the pool, so a copy that stops short is noticed.
  ASSERT_EQ(cudaMemcpyToSymbol(gpu_queue_symbols().pjob_pool, &last, 8, kPjobPoolBytes - 8), cudaSuccess);
  // The 0xEE fill keeps bytes that were not copied from passing as zeros from the GPU.
  std::vector<uint8_t> out(kDiagPoolsBytes, 0xEE);
  ASSERT_EQ(copy_gpu_diag_pools(out.data()), 0);
  uint32_t got_used = 0;
  uint64_t got_last = 0;
  std::memcpy(&got_used, out.data(), 4);
  // The parity job pool is the last part of the layout, so its last eight bytes are also the last
  // of the buffer.
  std::memcpy(&got_last, out.data() + kDiagPoolsBytes - 8, 8);
  EXPECT_EQ(got_used, used);
  EXPECT_EQ(got_last, last);
  // The command pool follows the count, its head as f81 wrote it.
  uint32_t got_magic = 0;
  std::memcpy(&got_magic, out.data() + 8, 4);
  EXPECT_EQ(got_magic, gpu::kRaidCmdPoolMagic);

  struct Case {
    const char* function;
    uint64_t nth;
    const char* text;
  };
  // The copies run in the order count, command pool, parity job pool, so the position of the
  // failing call decides the message.
  const Case cases[] = {
      {"cudaStreamCreate", 1, "Failed to create diag stream, "},
      {"cudaMemcpyFromSymbolAsync", 1, "Failed to copy RCMD pool used, "},
      {"cudaMemcpyFromSymbolAsync", 2, "Failed to copy RCMD pool, "},
      {"cudaMemcpyFromSymbolAsync", 3, "Failed to copy Parity Job pool, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    run.machine()->faults().clear();
    run.machine()->faults().fail_nth(c.function, c.nth, cudaErrorInvalidValue);
    EXPECT_EQ(copy_gpu_diag_pools(out.data()), -1);
    EXPECT_TRUE(has_line(log, c.text));
    // The report's own stream must be destroyed after a failed copy as well.
    run.expect_nothing_left();
  }
  run.machine()->faults().clear();
}

TEST(GpuResources, PageTablesAreCopiedFromTheMappedPoolsAndFailuresLeaveNoCopy) {
  GpuRun run;
  // The fixture has already copied its tables. They are freed first so that `before` holds none,
  // and any table left by a failure shows as a difference.
  free_gpu_resources();
  const sim::gpu::Ledger before = sim::gpu::ledger();
  // Node 2's kernel pool: 8 pages at a physical address of its own, its page table the last
  // two; the "mapping" is a host buffer.
  std::vector<uint64_t> pool_memory(8 * 512);
  // Each word holds its own index. A page is 512 words, so page p begins with p * 512 and a copy
  // shows which pages it came from.
  for (size_t i = 0; i < pool_memory.size(); ++i) pool_memory[i] = i;
  const uint64_t phys = 0x40000000;
  KAVRI_DMA_Pool pool{};
  pool.node_nr = 1;
  pool.node_id[0] = 2;
  pool.kern_pages = 8;
  pool.kern_pt_start = 6;
  pool.kern_paddr[2] = phys;
  // The table's address and kern_pt_start must agree: page 6 of the pool is at 0x40000000 + 6 *
  // 4096 = 0x40006000.
  pool.kern_pt_paddr[2] = phys + 6 * 4096;
  DmaAddrOffs offs;
  for (auto& row : offs) row.fill(~uint64_t{0});
  // Added to a physical address, the offset gives the host address: phys + (buffer - phys) =
  // buffer. Unsigned wrap-around makes this hold even when the buffer lies below phys. The second
  // index is the node number.
  offs[1][2] = reinterpret_cast<uintptr_t>(pool_memory.data()) - phys;

  ASSERT_EQ(init_gpu_resources(pool, offs, GpuBar1Values{}), 0);
  uint64_t tables[128] = {};
  ASSERT_EQ(cudaMemcpyFromSymbol(tables, gpu_queue_symbols().kern_paddr_tbls, sizeof(tables)), cudaSuccess);
  ASSERT_NE(tables[2], 0u);
  // Node 0 is not in the pool's list, so its entry stays zero.
  EXPECT_EQ(tables[0], 0u);
  std::vector<uint64_t> copy(2 * 512);
  ASSERT_EQ(cudaMemcpy(copy.data(), reinterpret_cast<void*>(tables[2]), 2 * 4096, cudaMemcpyDeviceToHost), cudaSuccess);
  // The copy holds pages 6 and 7: the first word is 6 * 512 = 3072 and the last 8 * 512 - 1 =
  // 4095.
  EXPECT_EQ(copy.front(), 6u * 512);
  EXPECT_EQ(copy.back(), 8u * 512 - 1);
  free_gpu_resources();
  EXPECT_EQ(sim::gpu::ledger().device_allocations, before.device_allocations);

  struct Case {
    const char* name;
    const char* function;  // a CUDA call to fail, or null
    void (*breaks)(KAVRI_DMA_Pool& p);
    int rc;
  };
  // Moving the table up one page makes it pages 7 and 8 of a pool that ends with page 7. A start
  // of 9 is past all 8 pages, node numbers end at 127, and 128 nodes are the most a pool may list.
  // An rc of 0 is only a mark for the case handled apart below.
  const Case cases[] = {
      {"allocation", "cudaMalloc", nullptr, -12},
      {"table copy", "cudaMemcpy", nullptr, -5},
      {"f81", "cudaLaunchKernel", nullptr, -5},
      {"last symbol copy", nullptr, nullptr, 0},
      {"page table outside its pool", nullptr, [](KAVRI_DMA_Pool& p) { p.kern_pt_paddr[2] += 4096; }, -5},
      {"page table start past the pool", nullptr, [](KAVRI_DMA_Pool& p) { p.kern_pt_start = 9; }, -5},
      {"node number 128", nullptr, [](KAVRI_DMA_Pool& p) { p.node_id[0] = 128; }, -5},
      {"129 nodes", nullptr, [](KAVRI_DMA_Pool& p) { p.node_nr = 129; }, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KAVRI_DMA_Pool broken = pool;
    if (c.breaks != nullptr) c.breaks(broken);
    run.machine()->faults().clear();
    if (c.function != nullptr) run.machine()->faults().fail_nth(c.function, 1, cudaErrorMemoryAllocation);
    if (c.rc == 0) {
      // The last copy of the BAR1 values: every table copy before it is freed again.
      run.machine()->faults().fail_nth("cudaMemcpyToSymbol", 11, cudaErrorInvalidValue);
      // The expected result is -5 here, not the 0 in the case table.
      EXPECT_EQ(init_gpu_resources(broken, offs, GpuBar1Values{}), -5);
    } else {
      EXPECT_EQ(init_gpu_resources(broken, offs, GpuBar1Values{}), c.rc);
    }
    EXPECT_EQ(sim::gpu::ledger().device_allocations, before.device_allocations);
  }
  // The fixture's destructor calls free_gpu_resources once more, which is allowed with nothing
  // allocated.
  run.machine()->faults().clear();
}

}  // namespace
}  // namespace kavri
