/*
 * Exercises the simulated CUDA and NVML calls from the host side, with three small kernels that
 * are registered before any test runs. The CudaTest fixture gives each test its own machine in
 * deterministic mode, where grids advance through step_round, run_until_idle or a waiting host
 * call, so exact round counts can be checked. The description tests build machines from edited
 * JSON, and the threaded tests leave the runner threads on. Since device memory is host memory
 * here, the tests read results straight through device pointers.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/cuda/control.h"
#include "sim/cuda/cuda.h"
#include "sim/machine/description.h"
#include "sim/machine/scoped_machine.h"

namespace {

// ---- test kernels, as a module of the CPU build registers them ----

// stamp(int* out, int steps): warp w of block b writes b * 1000 + w + 1 into
// out[b * warps_per_block + w] after `steps` steps.
void stamp() {}
// One warp's progress: where to write, how many steps are left and its slot in out. The runner
// allocates it by the size given at registration.
struct StampState {
  int* out;
  int steps_left;
  unsigned index;
};
// Arguments arrive as pointers to the values, hence the extra dereference. The division rounds up
// so that a partly filled warp counts: with 33 threads a block has 2 warps, and warp 1 of block 1
// gets index 1 * 2 + 1 = 3.
void stamp_init(void* s, const KavriWarpCoord& at, void** args) {
  auto* st = static_cast<StampState*>(s);
  st->out = *static_cast<int**>(args[0]);
  st->steps_left = *static_cast<int*>(args[1]);
  st->index = at.block * ((at.block_threads + 31) / 32) + at.warp;
}
// Counts down before testing, so steps = 3 answers false twice and writes on the third step.
// Values of 1 and below finish on the first step. The stored value is at least 1, which lets a
// test tell a finished warp from zeroed memory.
bool stamp_step(void* s, const KavriWarpCoord& at) {
  auto* st = static_cast<StampState*>(s);
  if (--st->steps_left > 0) return false;
  std::atomic_ref<int>(st->out[st->index]).store(static_cast<int>(at.block * 1000 + at.warp + 1),
                                                  std::memory_order_release);
  return true;
}

// poll(std::atomic<int>* stop): every warp returns once *stop is non-zero.
void poll() {}
// The state is nothing but the flag's pointer, which is why it is registered with sizeof(void*).
// The flag itself stays with the test and must outlive the grid.
void poll_init(void* s, const KavriWarpCoord&, void** args) {
  *static_cast<std::atomic<int>**>(s) = *static_cast<std::atomic<int>**>(args[0]);
}
// The acquire load pairs with the release store by which the threaded tests set the flag.
bool poll_step(void* s, const KavriWarpCoord&) {
  return (*static_cast<std::atomic<int>**>(s))->load(std::memory_order_acquire) != 0;
}

// order(uint32_t* log, uint32_t* next): each warp writes its index at the next place of
// the log on its first step, and returns.
void order() {}
struct OrderState {
  uint32_t* log;
  uint32_t* next;
};
void order_init(void* s, const KavriWarpCoord&, void** args) {
  auto* st = static_cast<OrderState*>(s);
  st->log = *static_cast<uint32_t**>(args[0]);
  st->next = *static_cast<uint32_t**>(args[1]);
}
// The atomic increment gives every warp a place of its own, so the log write can be a plain one.
// The log needs room for as many entries as the launch has warps.
bool order_step(void* s, const KavriWarpCoord& at) {
  auto* st = static_cast<OrderState*>(s);
  const uint32_t place = std::atomic_ref<uint32_t>(*st->next).fetch_add(1);
  st->log[place] = at.block * ((at.block_threads + 31) / 32) + at.warp;
  return true;
}

// A device variable of the module.
struct Table {
  uint64_t words[16];
};
Table device_table;

// Runs during static initialisation, after device_table is in place, so the kernels and the symbol
// are known before a test launches or copies anything. The state sizes given here must match what
// the init functions write.
const bool registered = [] {
  kavriRegisterKernel(stamp, KavriKernelEntry{"stamp", sizeof(StampState), stamp_init, stamp_step});
  kavriRegisterKernel(poll, KavriKernelEntry{"poll", sizeof(void*), poll_init, poll_step});
  kavriRegisterKernel(order, KavriKernelEntry{"order", sizeof(OrderState), order_init, order_step});
  kavriRegisterVariable(&device_table, sizeof(device_table), "device_table");
  return true;
}();

// The array holds addresses of this function's own parameters, which end when it returns. That
// works because the init functions read the arguments inside cudaLaunchKernel.
cudaError_t launch_stamp(dim3 grid, dim3 block, int* out, int steps, cudaStream_t s = nullptr) {
  void* args[] = {&out, &steps};
  return cudaLaunchKernel(stamp, grid, block, args, 0, s);
}

// Blocks of 64 threads have 2 warps each, so the default launch has 4 warps. The grid keeps
// running until the test sets the flag.
cudaError_t launch_poll(std::atomic<int>* stop, cudaStream_t s, unsigned blocks = 2) {
  void* args[] = {&stop};
  return cudaLaunchKernel(poll, dim3(blocks), dim3(64), args, 8, s);
}

// The machine is a member, so it exists before SetUp switches its GPUs to deterministic mode, and
// gtest builds a new fixture for each test.
class CudaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registered);
    sim::gpu::set_deterministic(true);
  }
  sim::ScopedMachine m_;
};

TEST_F(CudaTest, LaunchShapesGiveOneStateMachinePerWarpBuiltFromTheArguments) {
  struct Case {
    unsigned grid, block, warps;
  };
  // The expected warps are grid * ceil(block / 32): 3 blocks of 33 threads give 3 * 2 = 6, and 20
  // blocks of 192 give 20 * 6 = 120. The smallest shape comes back after larger ones to launch the
  // same kernel again at another size.
  const Case cases[] = {{1, 1, 1}, {3, 33, 6}, {4, 512, 64}, {1, 1, 1}, {20, 192, 120}, {4, 1024, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.grid << " x " << c.block);
    int* out = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), c.warps * sizeof(int)), cudaSuccess);
    // Zeroed first, because a zero is how the test recognises a slot no warp has written.
    ASSERT_EQ(cudaMemset(out, 0, c.warps * sizeof(int)), cudaSuccess);
    ASSERT_EQ(launch_stamp(dim3(c.grid), dim3(c.block), out, 3), cudaSuccess);
    EXPECT_EQ(sim::gpu::running_grids(stamp), 1u);
    // With steps = 3, each of the three rounds steps every warp once and the grid ends with the
    // third.
    EXPECT_EQ(sim::gpu::step_round(), c.warps);
    EXPECT_EQ(sim::gpu::step_round(), c.warps);
    EXPECT_EQ(out[0], 0) << "no warp returns before its third step";
    EXPECT_EQ(sim::gpu::step_round(), c.warps);
    EXPECT_EQ(sim::gpu::running_grids(), 0u);
    const unsigned per_block = c.warps / c.grid;
    for (unsigned i = 0; i < c.warps; ++i) {
      // Splits the flat index back into block and warp. For 3 x 33, slot 5 is block 2, warp 1, so
      // it holds 2 * 1000 + 1 + 1 = 2002.
      EXPECT_EQ(out[i], static_cast<int>((i / per_block) * 1000 + i % per_block + 1)) << i;
    }
    EXPECT_EQ(cudaFree(out), cudaSuccess);
  }
}

TEST_F(CudaTest, BadLaunchesFailAndLeaveTheErrorForGetLastError) {
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 64), cudaSuccess);
  struct Case {
    dim3 grid, block;
    cudaError_t error;
  };
  // An empty grid, an empty block, a block one thread above the accepted 1024, and a grid with a
  // second dimension.
  const Case cases[] = {{dim3(0), dim3(32), cudaErrorInvalidConfiguration},
                        {dim3(1), dim3(0), cudaErrorInvalidConfiguration},
                        {dim3(1), dim3(1025), cudaErrorInvalidConfiguration},
                        {dim3(1, 2), dim3(32), cudaErrorInvalidConfiguration}};
  for (const Case& c : cases) {
    EXPECT_EQ(launch_stamp(c.grid, c.block, out, 1), c.error);
    EXPECT_EQ(cudaGetLastError(), c.error);
    // The first read returned the error and reset it, so the second finds success.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  void* args[] = {&out};
  // The address is registered, but as a variable and not as a kernel, so the launch has no
  // function to run.
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&device_table), dim3(1), dim3(32), args, 0, nullptr),
            cudaErrorInvalidDeviceFunction);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // The handle still has its old value after the destroy, and the launch must refuse it.
  EXPECT_EQ(launch_stamp(dim3(1), dim3(32), out, 1, s), cudaErrorInvalidResourceHandle);
  // None of the refused launches may leave a grid behind.
  EXPECT_EQ(sim::gpu::running_grids(), 0u);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST_F(CudaTest, AStreamRunsItsWorkInOrderAndAnswersNotReadyWhileBusy) {
  std::atomic<int> stop{0};
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  uint64_t* dev = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dev), 8), cudaSuccess);
  alignas(8) static uint64_t pinned = 0;
  ASSERT_EQ(cudaHostRegister(&pinned, sizeof(pinned), cudaHostRegisterMapped), cudaSuccess);
  pinned = 0x1122;

  // The kernel occupies the stream first, so the copy queued next cannot run until the flag is set
  // and a round is stepped.
  ASSERT_EQ(launch_poll(&stop, s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(dev, &pinned, 8, cudaMemcpyHostToDevice, s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is an answer, not an error";
  EXPECT_TRUE(sim::gpu::stream_busy(s));
  // The fresh allocation was never filled, so the test can only say that the copied value is not
  // there yet.
  EXPECT_NE(*dev, 0x1122u) << "the copy waits for the kernel before it";
  // The flag is still zero, so this round steps the warps without ending the grid, and the stream
  // stays busy.
  sim::gpu::step_round();
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);

  stop = 1;
  // One round is enough: every poll warp sees the flag and returns, and the copy behind the grid
  // completes in the same round.
  sim::gpu::step_round();
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  EXPECT_EQ(*dev, 0x1122u);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(&pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

TEST_F(CudaTest, TheLegacyStreamAndCreatedStreamsWaitForEachOther) {
  std::atomic<int> stop1{0}, stop2{0};
  cudaStream_t s1 = nullptr, s2 = nullptr, free_running = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&free_running, cudaStreamNonBlocking), cudaSuccess);
  uint8_t* dev = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dev), 4), cudaSuccess);
  // Zeroes make it visible below which of the queued memsets have run.
  ASSERT_EQ(cudaMemset(dev, 0, 4), cudaSuccess);

  // Builds a chain: the grid on s1 holds back the legacy stream, which in turn holds back s2. The
  // non-blocking stream stays outside it.
  ASSERT_EQ(launch_poll(&stop1, s1), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(dev, 1, 1, nullptr), cudaSuccess);  // waits for s1's kernel
  ASSERT_EQ(cudaMemsetAsync(dev + 1, 2, 1, s2), cudaSuccess);    // waits for the legacy memset
  ASSERT_EQ(cudaMemsetAsync(dev + 2, 3, 1, free_running), cudaSuccess);  // waits for nothing
  EXPECT_EQ(dev[0], 0);
  EXPECT_EQ(dev[1], 0);
  // This memset took effect without a round being stepped, as nothing stood before it.
  EXPECT_EQ(dev[2], 3);
  EXPECT_TRUE(sim::gpu::stream_busy(nullptr));
  EXPECT_TRUE(sim::gpu::stream_busy(s2));

  // A created stream's kernel does not wait for another created stream's.
  ASSERT_EQ(launch_poll(&stop2, free_running), cudaSuccess);
  EXPECT_EQ(sim::gpu::running_grids(poll), 2u);

  // Ending the grid on s1 releases the whole chain within one round: first the legacy memset, then
  // the one on s2. The other grid polls stop2 and goes on.
  stop1 = 1;
  sim::gpu::step_round();
  EXPECT_EQ(dev[0], 1);
  EXPECT_EQ(dev[1], 2);
  EXPECT_FALSE(sim::gpu::stream_busy(s2));
  EXPECT_TRUE(sim::gpu::stream_busy(free_running));
  stop2 = 1;
  // No round is stepped by the test here; in deterministic mode the synchronising call steps them
  // itself until the remaining grid returns.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (cudaStream_t s : {s1, s2, free_running}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

TEST_F(CudaTest, CopiesWithPageableHostMemory) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 4 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(out, 0, 4 * sizeof(int)), cudaSuccess);

  // Host to device from pageable memory: the source is taken at the call.
  int source = 7;
  // One block of 32 threads is one warp, which writes 1 into out[0] on its fifth step. Slot 3 is
  // left to the copy that follows.
  ASSERT_EQ(launch_stamp(dim3(1), dim3(32), out, 5, s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(out + 3, &source, sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
  // Changed while the copy is still queued. Reading 7 back later shows that the copy used the
  // value from the time of the call.
  source = 8;
  EXPECT_TRUE(sim::gpu::stream_busy(s));

  // Device to pageable host memory: returns once done, after the work queued before it.
  int copy[4] = {};
  // The wait happens inside this call, which steps the rounds the stamp kernel still needs. That
  // is why copy[0] already holds the stamp below.
  ASSERT_EQ(cudaMemcpyAsync(copy, out, sizeof(copy), cudaMemcpyDeviceToHost, s), cudaSuccess);
  EXPECT_FALSE(sim::gpu::stream_busy(s));
  EXPECT_EQ(copy[0], 1);
  EXPECT_EQ(copy[3], 7);

  // Into registered memory the copy stays asynchronous.
  alignas(16) static int pinned[4];
  ASSERT_EQ(cudaHostRegister(pinned, sizeof(pinned), 0), cudaSuccess);
  ASSERT_EQ(launch_stamp(dim3(1), dim3(32), out, 5, s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned, out, sizeof(pinned), cudaMemcpyDeviceToHost, s), cudaSuccess);
  // The stamp needs five steps and none has been made, so a copy that had waited would show up
  // here as a ready stream.
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(pinned[3], 7);
  EXPECT_EQ(cudaHostUnregister(pinned), cudaSuccess);

  // Copies check their device side.
  int host[4] = {};
  // The destination is an ordinary stack array, which is no device range, so naming it as the
  // device side fails.
  EXPECT_EQ(cudaMemcpy(host, copy, sizeof(host), cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // The allocation holds 4 ints, and reading 5 would run past its end.
  EXPECT_EQ(cudaMemcpy(host, out, 5 * sizeof(int), cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(host, out, sizeof(host), static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemcpy(host, out, sizeof(host), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
  // A second free of the same pointer is an error, not a no-op.
  EXPECT_EQ(cudaFree(out), cudaErrorInvalidValue);
}

TEST_F(CudaTest, HostRegistrationKeepsALedger) {
  alignas(4096) static unsigned char page[3 * 4096];
  ASSERT_EQ(cudaHostRegister(page, 2 * 4096, cudaHostRegisterPortable | cudaHostRegisterMapped), cudaSuccess);
  // Both the same range and a range that merely overlaps are refused. The next call covers pages 1
  // and 2, of which page 1 is already registered.
  EXPECT_EQ(cudaHostRegister(page, 2 * 4096, 3), cudaErrorHostMemoryAlreadyRegistered);
  EXPECT_EQ(cudaHostRegister(page + 4096, 2 * 4096, 3), cudaErrorHostMemoryAlreadyRegistered);
  EXPECT_EQ(cudaGetLastError(), cudaErrorHostMemoryAlreadyRegistered);
  // Starts exactly where the first range ends, so the two touch without overlapping and both may
  // stand.
  ASSERT_EQ(cudaHostRegister(page + 2 * 4096, 4096, 7), cudaSuccess);

  const auto ledger = sim::gpu::ledger();
  ASSERT_EQ(ledger.host_registrations.size(), 2u);
  EXPECT_EQ(ledger.host_registrations[0].address, page);
  EXPECT_EQ(ledger.host_registrations[0].size, 2 * 4096u);
  EXPECT_EQ(ledger.host_registrations[1].flags, 7u);

  void* dev = nullptr;
  // Any address inside a registered range will do, and the device address equals the host address.
  EXPECT_EQ(cudaHostGetDevicePointer(&dev, page + 100, 0), cudaSuccess);
  EXPECT_EQ(dev, page + 100);
  int stack_value = 0;
  EXPECT_EQ(cudaHostGetDevicePointer(&dev, &stack_value, 0), cudaErrorInvalidValue);
  // Unregistering is stricter than the lookup above: it wants the start of the range, and an
  // address inside it is not found.
  EXPECT_EQ(cudaHostUnregister(page + 4096), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(cudaHostUnregister(page), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(page), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(cudaHostUnregister(page + 2 * 4096), cudaSuccess);
  EXPECT_TRUE(sim::gpu::ledger().host_registrations.empty());
}

TEST_F(CudaTest, ThePrimaryContextIsCounted) {
  CUdevice dev = -1;
  EXPECT_EQ(cuDeviceGet(&dev, 0), CUDA_ERROR_NOT_INITIALIZED) << "nothing initialised the driver yet";
  // The first runtime call also initialises the driver API, so the same cuDeviceGet succeeds
  // afterwards.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  ASSERT_EQ(cuDeviceGet(&dev, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuDeviceGet(&dev, 1), CUDA_ERROR_INVALID_DEVICE);
  CUcontext a = nullptr, b = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&a, dev), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&b, dev), CUDA_SUCCESS);
  // Retaining twice hands out the same context and only raises the count, so two releases are
  // needed to bring it back to 0.
  EXPECT_EQ(a, b);
  EXPECT_EQ(sim::gpu::ledger().primary_context_retains, 2);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(dev), CUDA_SUCCESS);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(dev), CUDA_SUCCESS);
  EXPECT_EQ(sim::gpu::ledger().primary_context_retains, 0);
  // With the count at 0 there is nothing left to release.
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(dev), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(CudaTest, DeviceVariablesAreSymbols) {
  Table in{};
  for (int i = 0; i < 16; ++i) in.words[i] = 100 + i;
  ASSERT_EQ(cudaMemcpyToSymbol(device_table, &in, sizeof(in)), cudaSuccess);
  EXPECT_EQ(device_table.words[15], 115u);
  uint64_t word = 5;
  // Offset 120 plus 8 bytes ends exactly at the table's 128 bytes and is accepted. The next call
  // would reach 136 and is refused.
  ASSERT_EQ(cudaMemcpyToSymbol(device_table, &word, 8, 8 * 15), cudaSuccess);
  EXPECT_EQ(cudaMemcpyToSymbol(device_table, &word, 16, 8 * 15), cudaErrorInvalidValue);
  uint64_t back[2] = {};
  // Starts at byte 112, so it reads words 14 and 15: the untouched 114 and the 5 just written.
  ASSERT_EQ(cudaMemcpyFromSymbol(back, device_table, 16, 8 * 14), cudaSuccess);
  EXPECT_EQ(back[0], 114u);
  EXPECT_EQ(back[1], 5u);
  void* address = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&address, device_table), cudaSuccess);
  EXPECT_EQ(address, &device_table);
  // The address of a variable is not a symbol (as with the toolkit's C++ forms).
  Table* pointer = &device_table;
  // The template takes the address of its argument, so this looks up the address of the local
  // pointer, which nobody registered. The local table in the next call fails for the same reason.
  EXPECT_EQ(cudaGetSymbolAddress(&address, pointer), cudaErrorInvalidSymbol);
  EXPECT_EQ(cudaMemcpyToSymbol(in, &word, 8), cudaErrorInvalidSymbol);
  // A symbol is device memory for the other copies.
  EXPECT_EQ(cudaMemcpy(&device_table.words[0], &word, 8, cudaMemcpyHostToDevice), cudaSuccess);
  // Two successful copies and two refused ones: the journal also counts calls that failed.
  EXPECT_EQ(m_->journal().count("cudaMemcpyToSymbol"), 4u);
}

TEST_F(CudaTest, AHeldWarpIsNotSteppedUntilReleased) {
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 8 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(out, 0, 8 * sizeof(int)), cudaSuccess);
  // Held before the launch, so the hold must apply to a grid that does not exist yet. Blocks of
  // 128 threads have 4 warps, which puts warp 2 of block 1 at slot 1 * 4 + 2 = 6.
  sim::gpu::hold_warp(stamp, 1, 2);
  ASSERT_EQ(launch_stamp(dim3(2), dim3(128), out, 1), cudaSuccess);
  // The other seven warps return in the first round, but the held one keeps the grid running, so
  // the 50 rounds end without success.
  EXPECT_FALSE(sim::gpu::run_until_idle(50));
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[5], 1002);
  EXPECT_EQ(out[7], 1004);
  // Nothing is left to step: the other warps have returned and the held one is skipped.
  EXPECT_EQ(sim::gpu::step_round(), 0u);
  sim::gpu::release_warp(stamp, 1, 2);
  EXPECT_TRUE(sim::gpu::run_until_idle(1));
  EXPECT_EQ(out[6], 1003);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST_F(CudaTest, ASeededWarpOrderIsAShuffleThatTheSameSeedReplays) {
  auto warps_in_order = [](uint64_t seed) {
    // Setting a seed starts its generator afresh, even when the seed is the one already in use.
    // The replay below depends on that.
    sim::gpu::set_warp_order(seed);
    // 4 blocks of 512 threads make 4 * 16 = 64 warps, one log entry each.
    std::vector<uint32_t> seen(64);
    uint32_t count = 0;
    uint32_t* log = seen.data();
    uint32_t* next = &count;
    void* args[] = {&log, &next};
    EXPECT_EQ(cudaLaunchKernel(order, dim3(4), dim3(512), args, 0, nullptr), cudaSuccess);
    // The warps write into this function's locals, so the grid has to finish before it returns.
    // One round does it, since each warp returns on its first step.
    EXPECT_TRUE(sim::gpu::run_until_idle(1));
    EXPECT_EQ(count, 64u);
    return seen;
  };
  std::vector<uint32_t> in_order(64);
  for (uint32_t i = 0; i < 64; ++i) in_order[i] = i;
  EXPECT_EQ(warps_in_order(0), in_order);
  const std::vector<uint32_t> a = warps_in_order(7);
  EXPECT_NE(a, in_order);
  // A shuffle must still step each warp exactly once, with none lost or repeated.
  EXPECT_TRUE(std::is_permutation(a.begin(), a.end(), in_order.begin()));
  EXPECT_EQ(warps_in_order(7), a) << "the same seed replays the same order";
  EXPECT_NE(warps_in_order(8), a);
  sim::gpu::set_warp_order(0);
}

TEST_F(CudaTest, TheDeviceClockIsTheMachinesClock) {
  const uint64_t t0 = kavriDeviceClockNs();
  // The test moves the clock by hand, so the difference is exactly 5 s in nanoseconds and needs no
  // tolerance.
  m_->clock().advance(std::chrono::seconds(5));
  EXPECT_EQ(kavriDeviceClockNs(), t0 + 5'000'000'000ull);
}

TEST_F(CudaTest, FaultsFailACallWithItsOwnCodeAndNoEffect) {
  // The rule hits the first call of that name; the second cudaStreamCreate goes through.
  m_->faults().fail_nth("cudaStreamCreate", 1, cudaErrorMemoryAllocation);
  m_->faults().fail_nth("cuDevicePrimaryCtxRetain", 1, CUDA_ERROR_OUT_OF_MEMORY);
  cudaStream_t s = nullptr;
  EXPECT_EQ(cudaStreamCreate(&s), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  // The failed call must not have created a stream behind the error.
  EXPECT_EQ(sim::gpu::ledger().live_streams, 0u);
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  EXPECT_EQ(sim::gpu::ledger().live_streams, 1u);
  CUcontext ctx = nullptr;
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(sim::gpu::ledger().primary_context_retains, 0);
  const auto calls = m_->journal().calls("cudaStreamCreate");
  ASSERT_EQ(calls.size(), 2u);
  // The journal holds the injected code for the first call and 0 for the second, in call order.
  EXPECT_EQ(calls[0].error, static_cast<uint32_t>(cudaErrorMemoryAllocation));
  EXPECT_EQ(calls[1].error, 0u);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
}

TEST_F(CudaTest, NvmlNeedsInitialisationAndReportsTheClock) {
  nvmlDevice_t dev = nullptr;
  const char* uuid = "GPU-4b565349-4d47-5055-0000-000000000000";
  EXPECT_EQ(nvmlDeviceGetHandleByUUID(uuid, &dev), NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(nvmlShutdown(), NVML_ERROR_UNINITIALIZED);
  ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
  EXPECT_EQ(nvmlDeviceGetHandleByUUID("GPU-00000000-0000-0000-0000-000000000000", &dev), NVML_ERROR_NOT_FOUND);
  ASSERT_EQ(nvmlDeviceGetHandleByUUID(uuid, &dev), NVML_SUCCESS);

  // Both start at the value that is not expected, so the checks below prove that the call wrote
  // them.
  nvmlDriverModel_t current = NVML_DRIVER_WDDM, pending = NVML_DRIVER_WDDM;
  ASSERT_EQ(nvmlDeviceGetDriverModel(dev, &current, &pending), NVML_SUCCESS);
  EXPECT_EQ(current, NVML_DRIVER_WDM);
  EXPECT_EQ(pending, NVML_DRIVER_WDM);
  ASSERT_EQ(nvmlDeviceSetDriverModel(dev, NVML_DRIVER_WDDM, nvmlFlagForce), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetDriverModel(dev, &current, &pending), NVML_SUCCESS);
  EXPECT_EQ(current, NVML_DRIVER_WDM) << "a new model waits for the reboot";
  EXPECT_EQ(pending, NVML_DRIVER_WDDM);

  ASSERT_EQ(nvmlDeviceSetComputeMode(dev, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS), NVML_SUCCESS);
  EXPECT_EQ(sim::gpu::ledger().compute_mode, 3);

  unsigned clock = 0;
  ASSERT_EQ(nvmlDeviceGetClockInfo(dev, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
  EXPECT_EQ(clock, 1755u);
  // The reported clock is the smaller of the natural and the locked one: min(1755, 1200) = 1200,
  // and after the natural clock drops, min(900, 1200) = 900.
  ASSERT_EQ(nvmlDeviceSetGpuLockedClocks(dev, 1200, 1200), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetClockInfo(dev, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
  EXPECT_EQ(clock, 1200u);
  sim::gpu::set_sm_clock(0, 900);  // hot: the natural clock falls below the lock
  ASSERT_EQ(nvmlDeviceGetClockInfo(dev, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
  EXPECT_EQ(clock, 900u);
  // The minimum lies above the maximum.
  EXPECT_EQ(nvmlDeviceSetGpuLockedClocks(dev, 1300, 1200), NVML_ERROR_INVALID_ARGUMENT);

  ASSERT_EQ(nvmlShutdown(), NVML_SUCCESS);
  // The handle was obtained before the shutdown, but without an initialised library it is of no
  // use.
  EXPECT_EQ(nvmlDeviceGetClockInfo(dev, NVML_CLOCK_SM, &clock), NVML_ERROR_UNINITIALIZED);
}

TEST(CudaDescriptionTest, GpusComeFromTheDescription) {
  nlohmann::json d = sim::default_description();
  // Replaces the whole gpus entry of the default description, so the fields checked below come
  // from this text.
  d["gpus"] = {{"driver_version", 11039},
               {"devices",
                {{{"major", 7}, {"minor", 5}, {"multiprocessors", 22}, {"uuid", "00112233445566778899aabbccddeeff"},
                  {"pci", {{"segment", 1}, {"bus", 0x65}, {"device", 3}}}, {"driver_model", "wddm"},
                  {"p2p_tokens", false}}}}};
  sim::ScopedMachine m(d);
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.major, 7);
  EXPECT_EQ(prop.minor, 5);
  EXPECT_EQ(prop.multiProcessorCount, 22);
  EXPECT_EQ(prop.pciDomainID, 1);
  EXPECT_EQ(prop.pciBusID, 0x65);
  EXPECT_EQ(prop.pciDeviceID, 3);
  EXPECT_EQ(prop.tccDriver, 0);
  // Plain char may be signed, in which case 0xff would compare as -1 without the cast.
  EXPECT_EQ(static_cast<unsigned char>(prop.uuid.bytes[15]), 0xffu);
  int version = 0;
  ASSERT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, 11039);

  ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
  nvmlDevice_t dev = nullptr;
  // The same id as in the description, now in NVML's form with prefix and dashes.
  ASSERT_EQ(nvmlDeviceGetHandleByUUID("GPU-00112233-4455-6677-8899-aabbccddeeff", &dev), NVML_SUCCESS);
  nvmlDriverModel_t current = NVML_DRIVER_WDM, pending = NVML_DRIVER_WDM;
  ASSERT_EQ(nvmlDeviceGetDriverModel(dev, &current, &pending), NVML_SUCCESS);
  EXPECT_EQ(current, NVML_DRIVER_WDDM);

  // The peer-to-peer token query that BAR1 support is probed with.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  CUdeviceptr p = 0;
  // The allocation needs a current context, which the cudaSetDevice call has just provided on this
  // thread.
  ASSERT_EQ(cuMemAlloc_v2(&p, 1024), CUDA_SUCCESS);
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  EXPECT_EQ(cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, p), CUDA_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  EXPECT_EQ(sim::gpu::ledger().device_allocations, 0u);
}

TEST(CudaDescriptionTest, AMachineWithoutGpusAndBadDescriptions) {
  nlohmann::json d = sim::default_description();
  d["gpus"] = {{"devices", nlohmann::json::array()}};
  {
    sim::ScopedMachine m(d);
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    // The count is written even though the call returns an error: it was -1 before.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
    EXPECT_EQ(nvmlInit_v2(), NVML_ERROR_DRIVER_NOT_LOADED);
  }
  // A malformed id, an unknown driver model, a bus number above the 8-bit maximum of 255 and an
  // unknown key. Building the machine must throw for each.
  const nlohmann::json bad[] = {
      {{"devices", {{{"uuid", "xyz"}}}}},
      {{"devices", {{{"driver_model", "tdr"}}}}},
      {{"devices", {{{"pci", {{"bus", 256}}}}}}},
      {{"cores", 2}},
  };
  for (const auto& b : bad) {
    d["gpus"] = b;
    EXPECT_THROW(sim::ScopedMachine m(d), std::runtime_error) << b.dump();
  }
}

TEST(CudaThreadedTest, RunnerThreadsRunGridsWhileHostThreadsCopy) {
  // No switch to deterministic mode here, so runner threads step the grids and the test never
  // calls step_round.
  sim::ScopedMachine m;
  std::atomic<int> stop{0};
  cudaStream_t s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
  ASSERT_EQ(launch_poll(&stop, s1, 20), cudaSuccess);
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 128 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(out, 0, 128 * sizeof(int), s2), cudaSuccess);
  // 4 blocks of 1024 threads are 128 warps, one per slot. The endless grid on s1 must not keep s2
  // from finishing.
  ASSERT_EQ(launch_stamp(dim3(4), dim3(1024), out, 10, s2), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
  for (int i = 0; i < 128; ++i) ASSERT_NE(out[i], 0) << i;

  // Host threads copy through their own streams while the persistent grid runs.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      cudaStream_t s = nullptr;
      ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
      void* dev = nullptr;
      ASSERT_EQ(cudaMalloc(&dev, 4096), cudaSuccess);
      std::vector<unsigned char> in(4096, static_cast<unsigned char>(t + 1)), back(4096);
      for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(cudaMemcpyAsync(dev, in.data(), in.size(), cudaMemcpyHostToDevice, s), cudaSuccess);
        // Blocks until the data has arrived, because the target is pageable memory. The buffers
        // can therefore be compared at once, without synchronising the stream.
        ASSERT_EQ(cudaMemcpyAsync(back.data(), dev, back.size(), cudaMemcpyDeviceToHost, s), cudaSuccess);
        ASSERT_EQ(back, in);
      }
      ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
      ASSERT_EQ(cudaFree(dev), cudaSuccess);
    });
  }
  for (auto& t : threads) t.join();
  // The endless grid went on through all the copying.
  EXPECT_EQ(cudaStreamQuery(s1), cudaErrorNotReady);
  stop.store(1, std::memory_order_release);
  EXPECT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(sim::gpu::running_grids(), 0u);
  EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s2), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST(CudaThreadedTest, TheRunnerThreadCountChangesWhileAGridRuns) {
  sim::ScopedMachine m;
  std::atomic<int> stop{0};
  cudaStream_t s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
  ASSERT_EQ(launch_poll(&stop, s1, 20), cudaSuccess);
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 128 * sizeof(int)), cudaSuccess);
  for (size_t threads : {1u, 4u, 0u}) {
    SCOPED_TRACE(threads);
    sim::gpu::set_runner_threads(threads);  // 0 runs one
    // Zeroed again on each pass, so stamps from the previous thread count cannot pass for new
    // ones.
    ASSERT_EQ(cudaMemsetAsync(out, 0, 128 * sizeof(int), s2), cudaSuccess);
    ASSERT_EQ(launch_stamp(dim3(4), dim3(1024), out, 10, s2), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
    for (int i = 0; i < 128; ++i) ASSERT_NE(out[i], 0) << i;
    // The grid on s1 has survived the change of runner threads.
    EXPECT_EQ(cudaStreamQuery(s1), cudaErrorNotReady);
  }
  stop.store(1, std::memory_order_release);
  EXPECT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
  sim::gpu::set_runner_threads(2);
  EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s2), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST(CudaThreadedTest, AMachineEndsWithAGridRunning) {
  // Declared outside the machine's scope because the warps read the flag until the machine's end
  // stops the runner.
  std::atomic<int> stop{0};
  {
    sim::ScopedMachine m;
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(launch_poll(&stop, s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  }
  SUCCEED() << "the machine's end stopped the runner";
}

TEST(CudaExitDeathTest, AGridRunningAtExitNeitherBlocksNorAbortsIt) {
  // This style starts the test program anew for the child, so it does not inherit threads from a
  // fork. Inside, a detached thread waits on a grid that never ends while the process exits. Code
  // 7 means that exit went through, and code 1 that the setup failed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<int> never{0};
        static sim::ScopedMachine m;  // ends during exit, after the runner was stopped
        cudaStream_t s = nullptr;
        if (cudaStreamCreate(&s) != cudaSuccess || launch_poll(&never, s) != cudaSuccess) std::_Exit(1);
        std::thread waiter([s] { cudaStreamSynchronize(s); });
        waiter.detach();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
