// The idle kernels on the deterministic grid runner: the set-up kernels, the stamps of
// every warp, the end of both grids after a restart, assertions on broken kernel state,
// slots the kernels refuse, and the watchdog's view of a warp that stops answering.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/gpu_launch.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/gpu_printf.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/gpu/member_test_rig.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

// Writes a device variable while the persistent kernels run: on a stream that does not wait
// for them (a copy on the legacy stream would wait for the grids to end).
void write_beside_the_kernels(const void* symbol, const void* src, size_t bytes, size_t offset) {
  // The source is copied asynchronously, so the synchronize must come before the return: callers
  // may pass the address of a local or of a loop variable, and the stream is destroyed right
  // after.
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbolAsync(symbol, src, bytes, offset, cudaMemcpyHostToDevice, stream), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

using test_util::LogCapture;

class GpuKernels : public ::testing::Test {
 protected:
  // The expected assertion texts further down spell these numbers out ("3 blocks, q 65", "cpunr
  // 16"), so a change here has to be made there too.
  static constexpr int kBlocks = 3;
  static constexpr int kCpus = 16;
  static constexpr int kQueues = 65;

  // Leaves a registered page, its device address, a printf ring and the pools set up by f81, with
  // no kernel running. The wait at the end matters because the tests go on to write the page and
  // launch further kernels.
  void SetUp() override {
    sim::gpu::set_deterministic(true);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    page_ = gpu::test_rig::new_ipc_page();
    ASSERT_EQ(cudaHostRegister(page_, sizeof(IPCPage), cudaHostRegisterPortable | cudaHostRegisterMapped), cudaSuccess);
    void* device = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&device, page_, 0), cudaSuccess);
    page_gpu_ = static_cast<IPCPage*>(device);
    uint64_t ring = 0;
    ASSERT_NO_FATAL_FAILURE(gpu::test_rig::install_printf_ring(&ring_, &ring));
    set_gpu_printf_ring(ring, kPrintfRingBytes);
    ASSERT_EQ(cudaLaunchKernel(s().f81, dim3(4), dim3(512), nullptr, 0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }

  // The order counts: the kernels must have ended before the ring and the page they write to go
  // away, the ring is withdrawn from the dump code before it is freed, and the page is
  // unregistered before its host memory is released.
  void TearDown() override {
    // Whatever still runs ends at a restart.
    ++page_->requested_version;
    EXPECT_TRUE(sim::gpu::run_until_idle(8));
    take_gpu_printf_ring();
    cudaFree(ring_);
    cudaHostUnregister(page_);
    std::free(page_);
  }

  static const GpuQueueSymbols& s() { return gpu_queue_symbols(); }

  // An active slot with `members` members on instances 0, 1, ...
  void set_slot(int i, uint8_t members) {
    IPCDGSlot& slot = page_->dg_slots[i];
    slot.mode = 4;
    slot.member_count = members;
    // The count is stored as given, but the loop stops at the end of the member array. A test can
    // therefore ask for an impossible count such as 33 without writing past the slot.
    for (uint8_t m = 0; m < members && m < kIpcMembers; ++m) slot.members[m].instance = m;
  }

  // Runs f78, f79 and f80 in the order a real launch uses and waits for them. Call it before
  // launch_grids: the device-wide wait at its end would otherwise wait for grids that run until a
  // restart.
  void setup_run(int cpunr = kCpus, int q = kQueues, int n = kBlocks) {
    IPCPage* ipc = page_gpu_;
    int32_t cpus = cpunr, queues = q, blocks = n;
    void* f78_args[] = {&ipc, &cpus};
    void* f79_args[] = {&queues, &blocks};
    ASSERT_EQ(cudaLaunchKernel(s().f78, dim3(4), dim3(512), f78_args, 0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(s().f79, dim3(1), dim3(1), f79_args, 0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(s().f80, dim3(4), dim3(512), nullptr, 0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }

  // Each grid gets a stream of its own, because work on one stream runs in order and the second
  // grid would wait for the first to end. The thread counts are 6 and 32 warps of 32 threads, and
  // each block gets 8 bytes of dynamic shared memory.
  void launch_grids(int cpunr = kCpus, int q = kQueues, int n = kBlocks) {
    ASSERT_EQ(cudaStreamCreate(&stream1_), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&stream2_), cudaSuccess);
    int32_t queues = q, cpus = cpunr;
    void* primary[] = {&queues};
    void* secondary[] = {&cpus};
    ASSERT_EQ(cudaLaunchKernel(s().gpu_nvme_main, dim3(n), dim3(192), primary, 8, stream1_), cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(s().gpu_k2, dim3(4), dim3(1024), secondary, 8, stream2_), cudaSuccess);
  }

  // Tests call this once the grids have ended. Each handle is checked, so it also copes with a
  // launch_grids that stopped after the first stream.
  void end_streams() {
    if (stream1_ != nullptr) cudaStreamDestroy(stream1_);
    if (stream2_ != nullptr) cudaStreamDestroy(stream2_);
    stream1_ = stream2_ = nullptr;
  }

  // This copy goes through the legacy stream and would wait for running grids, so the tests read
  // the state between setup_run and launch_grids.
  GpuRunState run_state() {
    GpuRunState state{};
    EXPECT_EQ(cudaMemcpyFromSymbol(&state, s().gpu_run_state, sizeof(state)), cudaSuccess);
    return state;
  }

  // Plays the watchdog's part: a nonzero stamp asks a warp to answer, and the warp answers by
  // writing 0. Primary blocks from n on keep what they had, while the secondary blocks are all
  // armed.
  void arm_stamps(uint32_t value, int n = kBlocks) {
    for (int b = 0; b < n; ++b) {
      for (auto& stamp : page_->primary_stamps[b]) stamp = value;
    }
    for (auto& block : page_->secondary_stamps) {
      for (auto& stamp : block) stamp = value;
    }
  }

  sim::ScopedMachine m_;
  // Two addresses of the same page: the tests read and write through page_, the kernels are handed
  // page_gpu_.
  IPCPage* page_ = nullptr;
  IPCPage* page_gpu_ = nullptr;
  void* ring_ = nullptr;
  cudaStream_t stream1_ = nullptr;
  cudaStream_t stream2_ = nullptr;
};

// The arguments 128, 12 and 7 differ from the fixture's defaults and from each other, so a swapped
// or ignored kernel argument shows up in the state.
TEST_F(GpuKernels, SetUpKernelsLeaveTheRunState) {
  set_slot(0, 3);
  setup_run(128, 12, 7);
  const GpuRunState state = run_state();
  EXPECT_EQ(state.ipc, reinterpret_cast<uintptr_t>(page_gpu_));
  EXPECT_EQ(state.cpunr, 128u);
  EXPECT_EQ(state.io_queues, 12u);
  EXPECT_EQ(state.primary_blocks, 7u);
  EXPECT_EQ(state.served_slots, 1u);
  EXPECT_EQ(state.ready, kRunReady);
  EXPECT_EQ(state.pools_ready, kPoolsReady);
}

TEST_F(GpuKernels, EveryWarpStampsAndBothGridsEndAfterARestart) {
  set_slot(2, 4);
  setup_run();
  launch_grids();
  arm_stamps(1234, kIpcPrimaryBlocks);
  // One round steps each running warp once: 3 * 6 primary and 4 * 32 secondary warps make 146.
  // Stamps were armed for the largest possible primary grid, so the blocks beyond the third must
  // still hold 1234.
  EXPECT_EQ(sim::gpu::step_round(), static_cast<size_t>(kBlocks * 6 + 4 * 32));
  for (int b = 0; b < kIpcPrimaryBlocks; ++b) {
    for (int w = 0; w < kIpcPrimaryWarps; ++w) {
      EXPECT_EQ(page_->primary_stamps[b][w], b < kBlocks ? 0u : 1234u) << b << "/" << w;
    }
  }
  for (int b = 0; b < kIpcSecondaryBlocks; ++b) {
    for (int w = 0; w < kIpcSecondaryWarps; ++w) EXPECT_EQ(page_->secondary_stamps[b][w], 0u) << b << "/" << w;
  }
  // Idle: they keep running until the versions differ, then return within a round.
  for (int i = 0; i < 5; ++i) sim::gpu::step_round();
  EXPECT_EQ(sim::gpu::running_grids(), 2u);
  // The grids run while the requested and applied versions agree; raising one of them is the whole
  // restart signal.
  ++page_->requested_version;
  sim::gpu::step_round();
  EXPECT_EQ(sim::gpu::running_grids(), 0u);
  EXPECT_FALSE(sim::gpu::stream_busy(stream1_));
  EXPECT_FALSE(sim::gpu::stream_busy(stream2_));
  EXPECT_EQ(page_->assert_code, 0u);
  end_streams();
}

TEST_F(GpuKernels, BrokenKernelStateAssertsEveryWarpReturnsAndTheMessageIsLogged) {
  struct Case {
    const char* name;
    size_t offset;  // in GpuRunState
    uint32_t value;
    uint32_t code;
    const char* message;
  };
  // Each row overwrites one 32-bit field. The "blocks" and "cpunr" rows share an assertion code,
  // so only the message tells which grid noticed. The slot value is printed in hex, which is why
  // 0x10 appears as 10.
  const Case cases[] = {
      {"not ready", offsetof(GpuRunState, ready), 0, kAssertRunNotReady, "GPU run state not ready: 0"},
      {"pools", offsetof(GpuRunState, pools_ready), 1, kAssertPoolsNotReady, "GPU pools not set up: 1"},
      {"blocks", offsetof(GpuRunState, primary_blocks), 5, kAssertRunArgs,
       "GPU primary grid: 3 blocks, q 65; run has 5, 65"},
      {"cpunr", offsetof(GpuRunState, cpunr), 9, kAssertRunArgs, "GPU secondary grid: cpunr 16; run has 9"},
      {"served slots", offsetof(GpuRunState, served_slots), 0x10, kAssertServedSlots, "GPU served slots: 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page_->assert_code = 0;
    // Each pass needs an intact state again, since the one before left a broken field behind.
    // Hence f81 and setup_run run ahead of the grids, and the assertion code is cleared first.
    ASSERT_EQ(cudaLaunchKernel(s().f81, dim3(4), dim3(512), nullptr, 0, nullptr), cudaSuccess);
    set_slot(0, 2);
    setup_run();
    launch_grids();
    sim::gpu::step_round();
    ASSERT_EQ(sim::gpu::running_grids(), 2u);
    // The field is broken only after a round with both grids running, so it is the running warps,
    // not the launch, that have to notice it.
    write_beside_the_kernels(s().gpu_run_state, &c.value, 4, c.offset);
    EXPECT_TRUE(sim::gpu::run_until_idle(3));
    EXPECT_EQ(page_->assert_code, c.code);
    LogCapture log;
    dump_gpu_printf();
    bool found = false;
    for (const auto& line : log.lines()) found |= line.text.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << "no line with: " << c.message;
    end_streams();
  }
}

TEST_F(GpuKernels, ASlotTheHostWroteWrongIsNotServedAndNothingAsserts) {
  set_slot(0, 3);
  set_slot(1, 33);
  set_slot(2, 2);
  // Replaces the instance that set_slot filled in. Slot 1 is refused for its count and slot 2 for
  // this member, which leaves slot 0 as the one served.
  page_->dg_slots[2].members[1].instance = 32;
  setup_run();
  EXPECT_EQ(run_state().served_slots, 1u);
  launch_grids();
  for (int i = 0; i < 3; ++i) sim::gpu::step_round();
  EXPECT_EQ(sim::gpu::running_grids(), 2u);
  EXPECT_EQ(page_->assert_code, 0u);
  LogCapture log;
  dump_gpu_printf();
  EXPECT_TRUE(log.has(spdlog::level::err, "[0, 0]: DG1: slot not served: 33 members"));
  EXPECT_TRUE(log.has(spdlog::level::err, "[0, 0]: DG2: slot not served: member 1 instance 32"));
  // A dump shows each record once.
  log.clear();
  dump_gpu_printf();
  EXPECT_EQ(log.count_from(spdlog::level::err), 0u);
  ++page_->requested_version;
  EXPECT_TRUE(sim::gpu::run_until_idle(2));
  end_streams();
}

TEST_F(GpuKernels, AHeldWarpIsReportedAtThreeAndTenSeconds) {
  set_slot(0, 2);
  setup_run();
  // Held before the launch, so this warp does not answer even once and its stamp stays at t0
  // through the loop.
  sim::gpu::hold_warp(s().gpu_nvme_main, 1, 2);
  launch_grids();
  const uint32_t t0 = 1000000;
  arm_stamps(t0);
  LogCapture log;
  const std::string held = "GPU Kernel 1 Block 1 Warp 2 no response over";
  // Each pass lets the other warps answer, then runs the check at a later time. The held warp's
  // age is counted from t0, so 3, 10 and 20 are reported, while 4, 9 and 11 fall between the
  // reporting times.
  for (uint32_t age : {1u, 2u, 3u, 4u, 9u, 10u, 11u, 20u}) {
    sim::gpu::step_round();
    log.clear();
    EXPECT_TRUE(gpu_watchdog_check(page_, t0 + age, kBlocks)) << age;
    const bool due = age == 3 || age == 10 || age == 20;
    EXPECT_EQ(log.has(spdlog::level::err, held + " " + std::to_string(age) + " seconds"), due) << age;
    EXPECT_EQ(log.count_from(spdlog::level::err), due ? 1u : 0u) << age;  // nobody else
  }
  // The others were re-armed by the watch and answered again.
  sim::gpu::step_round();
  EXPECT_EQ(page_->primary_stamps[0][0], 0u);
  EXPECT_EQ(page_->primary_stamps[1][2], t0);
  sim::gpu::release_warp(s().gpu_nvme_main, 1, 2);
  sim::gpu::step_round();
  // An age of 30 would be due for a report if the warp were still silent. False means that each
  // watched stamp was 0, the released warp's included.
  EXPECT_FALSE(gpu_watchdog_check(page_, t0 + 30, kBlocks));
  end_streams();
}

}  // namespace
}  // namespace kavri
