// The drive-group queues as the persistent kernels serve them, on the CPU grid runner: the
// queue protocol (completion once, phase last and wrapping, SQ head reported, a full CQ
// respected, positions kept across runs until the host rewrites a record), the checks every
// entry passes before anything is touched, and the pools' heads. The queues and records are
// written here as the host and lumport write them; the groups' members are fake drives.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/dg_pools.h"
#include "kavriserver/gpu/dg_queue.h"
#include "kavriserver/gpu/gpu_launch.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/gpu_printf.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/gpu/member_test_rig.h"
#include "kavriserver/gpu/raid_layout.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/machine/scoped_machine.h"

namespace kavri::gpu {
namespace {

static_assert(offsetof(DmaPoolView, kern_paddr) == offsetof(KAVRI_DMA_Pool, kern_paddr) &&
              offsetof(DmaPoolView, gpu_pt_paddr) == offsetof(KAVRI_DMA_Pool, gpu_pt_paddr) &&
              offsetof(DmaPoolView, node_id) == offsetof(KAVRI_DMA_Pool, node_id) &&
              offsetof(DmaPoolView, kern_pt_start) == offsetof(KAVRI_DMA_Pool, kern_pt_start));

constexpr uint64_t kPoolPaddr = 0x40000000;  // the kernel pool's physical base
constexpr uint32_t kPoolPages = 64;
constexpr uint32_t kPoolDataPages = 60;       // the rest is its page table
constexpr uint64_t kOutsidePaddr = 0x90000000;  // a page of no pool

struct Cqe {
  uint16_t sq_head;
  uint16_t sq_id;
  uint16_t cid;
  uint16_t status;  // without the phase
};

// One drive-group queue pair in host memory, as the host sets it up and lumport uses it.
struct HostQueue {
  uint8_t* sq = nullptr;
  uint8_t* cq = nullptr;
  uint32_t tail = 0;
  uint32_t head = 0;
  uint8_t phase = 1;
};

class DgQueues : public ::testing::Test {
 protected:
  static constexpr int kBlocks = 2;
  // lumport has a queue per processor; the members' I/O queues are fewer.
  static constexpr int kCpus = 4;
  static constexpr int kQueues = 2;
  static constexpr int kDg = 1;

  void SetUp() override { start(true); }

  void start(bool deterministic) {
    sim::gpu::set_deterministic(deterministic);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    page_ = test_rig::new_ipc_page();
    pool_ = static_cast<uint8_t*>(std::aligned_alloc(4096, kPoolPages * 4096));
    std::memset(pool_, 0, kPoolPages * 4096);
    doorbells_ = static_cast<uint32_t*>(std::aligned_alloc(4096, 4096));
    std::memset(doorbells_, 0, 4096);
    for (HostQueue& q : queues_) {
      q.sq = static_cast<uint8_t*>(std::aligned_alloc(4096, kDgQueueDepth * kSqEntryBytes));
      q.cq = static_cast<uint8_t*>(std::aligned_alloc(4096, kDgQueueDepth * kCqEntryBytes));
    }
    uint64_t ring = 0;
    ASSERT_NO_FATAL_FAILURE(gpu::test_rig::install_printf_ring(&ring_, &ring));
    set_gpu_printf_ring(ring, kPrintfRingBytes);

    KAVRI_DMA_Pool pool{};
    pool.node_nr = 1;
    pool.kern_pt_start = kPoolDataPages;
    pool.kern_pages = kPoolPages;
    pool.node_id[0] = 0;
    pool.kern_paddr[0] = kPoolPaddr;
    uint64_t offs[4][128];
    std::memset(offs, 0xFF, sizeof offs);
    offs[0][0] = reinterpret_cast<uintptr_t>(pool_) - kPoolPaddr;
    offs[1][0] = offs[0][0];
    ASSERT_EQ(cudaMemcpyToSymbol(s().dma_pool, &pool, sizeof pool), cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(s().addr_offs, offs, sizeof offs), cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(s().f81, dim3(4), dim3(512), nullptr, 0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    set_group(kModeRaid5, 3, 1000);
    write_records();
  }

  void TearDown() override {
    stop_run();
    take_gpu_printf_ring();
    cudaFree(ring_);
    for (HostQueue& q : queues_) {
      std::free(q.sq);
      std::free(q.cq);
    }
    std::free(doorbells_);
    std::free(pool_);
    std::free(page_);
  }

  static const GpuQueueSymbols& s() { return gpu_queue_symbols(); }

  void set_group(uint16_t mode, uint8_t members, uint64_t block_num, uint8_t type = 4) {
    IPCDGSlot& slot = page_->dg_slots[kDg];
    slot.mode = mode;
    slot.member_count = members;
    slot.block_num = block_num;
    for (uint8_t m = 0; m < members; ++m) {
      slot.members[m].instance = m;
      slot.members[m].state = 1;
      slot.members[m].type_flags = type;
    }
  }

  // The host's set-up of the group's queues: zeroed memory and doorbells, records as the
  // host writes them (0x62 keeps the table's 0xFF fill), copied to the device.
  void write_records() {
    std::memset(doorbells_, 0, 4096);
    for (uint32_t qid = 1; qid <= kCpus; ++qid) {
      HostQueue& q = queues_[qid - 1];
      std::memset(q.sq, 0, kDgQueueDepth * kSqEntryBytes);
      std::memset(q.cq, 0, kDgQueueDepth * kCqEntryBytes);
      q.tail = q.head = 0;
      q.phase = 1;
      const NvmeQueuePair r =
          test_rig::queue_record(static_cast<uint16_t>(qid), 0x1000, 0x1000, q.sq, q.cq,
                                 reinterpret_cast<uintptr_t>(&doorbells_[2 * qid]),
                                 reinterpret_cast<uintptr_t>(&doorbells_[2 * qid + 1]));
      ASSERT_EQ(cudaMemcpyToSymbol(s().nvme_qps, &r, sizeof r, dg_qp_index(kDg, static_cast<int>(qid)) * sizeof r),
                cudaSuccess);
    }
  }

  void start_run() {
    IPCPage* ipc = page_;
    int32_t cpus = kCpus, queues = kQueues, blocks = kBlocks;
    void* f78_args[] = {&ipc, &cpus};
    void* f79_args[] = {&queues, &blocks};
    ASSERT_EQ(cudaLaunchKernel(s().f78, dim3(4), dim3(512), f78_args, 0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(s().f79, dim3(1), dim3(1), f79_args, 0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(s().f80, dim3(4), dim3(512), nullptr, 0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&stream1_), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&stream2_), cudaSuccess);
    void* primary[] = {&queues};
    void* secondary[] = {&cpus};
    ASSERT_EQ(cudaLaunchKernel(s().gpu_nvme_main, dim3(kBlocks), dim3(192), primary, 8, stream1_), cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(s().gpu_k2, dim3(4), dim3(1024), secondary, 8, stream2_), cudaSuccess);
  }

  void stop_run() {
    if (stream1_ == nullptr) return;
    std::atomic_ref<uint64_t>(page_->requested_version).fetch_add(1);
    ASSERT_EQ(cudaStreamSynchronize(stream1_), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream2_), cudaSuccess);
    cudaStreamDestroy(stream1_);
    cudaStreamDestroy(stream2_);
    stream1_ = stream2_ = nullptr;
    page_->applied_version = page_->requested_version;
  }

  void rounds(int n = 4) {
    for (int i = 0; i < n; ++i) sim::gpu::step_round();
  }

  // lumport's side: an entry at the SQ tail, then the tail doorbell.
  void submit(uint32_t qid, uint8_t opcode, uint16_t cid, uint64_t slba, uint32_t cdw12, uint64_t prp1 = 0,
              uint64_t prp2 = 0) {
    HostQueue& q = queues_[qid - 1];
    uint8_t* e = q.sq + q.tail * kSqEntryBytes;
    std::memset(e, 0, kSqEntryBytes);
    e[0] = opcode;
    std::memcpy(e + 2, &cid, 2);
    const uint32_t nsid = 1;
    std::memcpy(e + 4, &nsid, 4);
    std::memcpy(e + 24, &prp1, 8);
    std::memcpy(e + 32, &prp2, 8);
    std::memcpy(e + 40, &slba, 8);
    std::memcpy(e + 48, &cdw12, 4);
    q.tail = (q.tail + 1) % kDgQueueDepth;
    std::atomic_ref<uint32_t>(doorbells_[2 * qid]).store(q.tail, std::memory_order_release);
  }

  // lumport's polling: every entry of the current phase, then the CQ head doorbell.
  std::vector<Cqe> reap(uint32_t qid, size_t limit = kDgQueueDepth) {
    HostQueue& q = queues_[qid - 1];
    std::vector<Cqe> out;
    while (out.size() < limit) {
      uint8_t* e = q.cq + q.head * kCqEntryBytes;
      const uint16_t status = std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + 14)).load(std::memory_order_acquire);
      if ((status & 1) != q.phase) break;
      Cqe c{};
      std::memcpy(&c.sq_head, e + 8, 2);
      std::memcpy(&c.sq_id, e + 10, 2);
      std::memcpy(&c.cid, e + 12, 2);
      c.status = static_cast<uint16_t>(status & ~1u);
      out.push_back(c);
      q.head = (q.head + 1) % kDgQueueDepth;
      if (q.head == 0) q.phase ^= 1;
    }
    std::atomic_ref<uint32_t>(doorbells_[2 * qid + 1]).store(q.head, std::memory_order_release);
    return out;
  }

  uint8_t* pool_page(uint32_t page) { return pool_ + uint64_t{page} * 4096; }
  static uint64_t pool_paddr(uint32_t page) { return kPoolPaddr + uint64_t{page} * 4096; }
  // A PRP list pointer as kavri_alloc_pages hands it out: host address | (node + 1).
  uint64_t list_pointer(uint32_t page) { return reinterpret_cast<uintptr_t>(pool_page(page)) | 1; }

  // Reads a device variable while the persistent kernels run: on a stream that does not
  // wait for them (a copy on the legacy stream would wait for the grids to end).
  void read_beside_the_kernels(void* dst, const void* symbol, size_t bytes, size_t offset = 0) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbolAsync(dst, symbol, bytes, offset, cudaMemcpyDeviceToHost, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  }
  NvmeQueuePair device_record(uint32_t qid) {
    NvmeQueuePair r{};
    read_beside_the_kernels(&r, s().nvme_qps, sizeof r, dg_qp_index(kDg, static_cast<int>(qid)) * sizeof r);
    return r;
  }
  RaidCmdPoolHead pool_head() {
    RaidCmdPoolHead h{};
    read_beside_the_kernels(&h, s().raid_cmd_pool, sizeof h);
    return h;
  }
  uint32_t pool_used() {
    uint32_t used = 0;
    read_beside_the_kernels(&used, s().raid_pool_used, 4);
    return used;
  }

  sim::ScopedMachine m_;
  IPCPage* page_ = nullptr;
  uint8_t* pool_ = nullptr;
  uint32_t* doorbells_ = nullptr;
  HostQueue queues_[kCpus];
  void* ring_ = nullptr;
  cudaStream_t stream1_ = nullptr;
  cudaStream_t stream2_ = nullptr;
};

TEST_F(DgQueues, CommandsCompleteOnceWithTheSqHeadAndReadsOfFakeMembersAreZeros) {
  for (uint32_t p = 0; p < 10; ++p) std::memset(pool_page(p), 0xAA, 4096);
  // The PRP list in page 9 names pages 3-7.
  uint64_t* list = reinterpret_cast<uint64_t*>(pool_page(9));
  for (uint32_t i = 0; i < 5; ++i) list[i] = pool_paddr(3 + i);
  start_run();
  submit(1, kOpWrite, 0x4001, 10, 0, pool_paddr(0));
  submit(1, kOpRead, 0x0002, 20, 1, pool_paddr(1), pool_paddr(2));
  submit(1, kOpRead, 0x0803, 30, 4, pool_paddr(8) + 512, list_pointer(9));
  submit(1, kOpFlush, 0x0004, 0, 0);
  rounds();
  const std::vector<Cqe> done = reap(1);
  ASSERT_EQ(done.size(), 4u);
  const uint16_t cids[] = {0x4001, 0x0002, 0x0803, 0x0004};
  for (size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i].cid, cids[i]);
    EXPECT_EQ(done[i].status, kStatusSuccess) << i;
    EXPECT_EQ(done[i].sq_id, 1u);
    EXPECT_EQ(done[i].sq_head, i + 1);
  }
  // The write left its page alone; the reads zeroed exactly their bytes.
  EXPECT_EQ(pool_page(0)[0], 0xAA);
  for (uint32_t p = 1; p <= 6; ++p) {
    for (size_t b = 0; b < 4096; b += 511) EXPECT_EQ(pool_page(p)[b], 0) << "page " << p << " byte " << b;
  }
  EXPECT_EQ(pool_page(8)[511], 0xAA);
  EXPECT_EQ(pool_page(8)[512], 0);
  // Five blocks from byte 512 of page 8 end 512 bytes into the last page of the list.
  EXPECT_EQ(pool_page(7)[511], 0);
  EXPECT_EQ(pool_page(7)[512], 0xAA);
  EXPECT_TRUE(reap(1).empty());
  EXPECT_EQ(pool_used(), 0u);
  const RaidCmdPoolHead head = pool_head();
  EXPECT_EQ(head.magic, kRaidCmdPoolMagic);
  EXPECT_EQ(head.fetched, 4u);
  EXPECT_EQ(head.completed, 4u);
  EXPECT_EQ(device_record(1).reserved_62, kRecordKernelOwned);
}

// lumport takes back an entry by setting the withdrawn flag in its first word, which the
// kernels' taking of the entry races: a withdrawn entry completes with Do Not Retry and
// touches nothing; an entry taken carries the taken flag, so it can no longer be withdrawn.
TEST_F(DgQueues, AWithdrawnEntryCompletesUntouchedAndATakenOneCannotBeWithdrawn) {
  for (uint32_t p = 0; p < 2; ++p) std::memset(pool_page(p), 0xAA, 4096);
  start_run();
  auto first_word = [&](uint32_t slot) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(queues_[0].sq + slot * kSqEntryBytes));
  };
  auto withdraw = [&](uint32_t slot) {
    uint32_t placed = first_word(slot).load() & ~(kEntryTaken | kEntryWithdrawn);
    return first_word(slot).compare_exchange_strong(placed, placed | kEntryWithdrawn);
  };
  submit(1, kOpRead, 0x0011, 10, 0, pool_paddr(0));
  ASSERT_TRUE(withdraw(0));
  submit(1, kOpRead, 0x0012, 20, 0, pool_paddr(1));
  rounds();
  const std::vector<Cqe> done = reap(1);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].cid, 0x0011);
  EXPECT_EQ(done[0].status, kStatusWithdrawn);
  EXPECT_TRUE(status_dnr(done[0].status));
  EXPECT_EQ(done[1].cid, 0x0012);
  EXPECT_EQ(done[1].status, kStatusSuccess);
  EXPECT_EQ(done[1].sq_head, 2u);
  EXPECT_EQ(pool_page(0)[0], 0xAA);
  EXPECT_EQ(pool_page(1)[0], 0);
  EXPECT_NE(first_word(1).load() & kEntryTaken, 0u);
  EXPECT_FALSE(withdraw(1));
  EXPECT_EQ(pool_used(), 0u);
}

TEST_F(DgQueues, RefusedEntriesNameTheReasonWithDoNotRetryAndTouchNothing) {
  set_group(kModeRaid5, 3, 1001);  // 1000 blocks are whole rows
  const uint64_t list_outside = (reinterpret_cast<uintptr_t>(pool_) + 4096ull * kPoolPages) | 1;
  uint64_t* misaligned_list = reinterpret_cast<uint64_t*>(pool_page(9));
  misaligned_list[0] = pool_paddr(3);
  misaligned_list[1] = pool_paddr(4) + 8;
  struct Case {
    const char* name;
    uint8_t opcode;
    uint64_t slba;
    uint32_t cdw12;
    uint64_t prp1;
    uint64_t prp2;
    uint16_t status;
  };
  const uint64_t page = pool_paddr(1);
  const Case cases[] = {
      {"unknown opcode", 0x7F, 0, 0, page, 0, kStatusInvalidOpcode},
      {"past the end", kOpRead, 999, 1, page, pool_paddr(2), kStatusLbaOutOfRange},
      {"block without a place", kOpWrite, 1000, 0, page, 0, kStatusLbaOutOfRange},
      {"wrapping range", kOpRead, ~0ull - 1, 3, page, list_pointer(9), kStatusLbaOutOfRange},
      {"513 blocks", kOpRead, 0, 512, page, list_pointer(9), kStatusInvalidField},
      {"count above 16 bits", kOpRead, 0, 0x10000, page, 0, kStatusInvalidField},
      {"PRP1 not dword aligned", kOpRead, 0, 0, page + 2, 0, kStatusInvalidField},
      {"PRP2 data page not aligned", kOpRead, 0, 1, page, pool_paddr(2) + 16, kStatusInvalidField},
      {"list pointer without its pool", kOpRead, 0, 2, page, pool_paddr(9), kStatusInvalidField},
      {"list page outside the pool", kOpRead, 0, 2, page, list_outside, kStatusInvalidField},
      {"list page in the page table", kOpRead, 0, 2, page, list_pointer(kPoolDataPages), kStatusInvalidField},
      {"list entry not aligned", kOpRead, 0, 2, page, list_pointer(9), kStatusInvalidField},
      {"read into pages of no pool", kOpRead, 0, 0, kOutsidePaddr, 0, kStatusRetryBounced},
  };
  for (uint32_t p = 1; p < kPoolDataPages; ++p) {
    if (p != 9) std::memset(pool_page(p), 0xAA, 4096);
  }
  start_run();
  uint16_t cid = 0;
  for (const Case& c : cases) submit(2, c.opcode, cid++, c.slba, c.cdw12, c.prp1, c.prp2);
  rounds();
  const std::vector<Cqe> done = reap(2);
  ASSERT_EQ(done.size(), std::size(cases));
  for (size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i].cid, i) << cases[i].name;
    EXPECT_EQ(done[i].status, cases[i].status) << cases[i].name;
  }
  EXPECT_FALSE(status_dnr(kStatusRetryBounced));
  for (uint32_t p = 1; p < kPoolDataPages; ++p) {
    if (p == 9) continue;
    for (size_t b = 0; b < 4096; b += 64) ASSERT_EQ(pool_page(p)[b], 0xAA) << "page " << p << " byte " << b;
  }
  // A write into pages of no pool touches nothing of the kernels' and succeeds.
  submit(2, kOpWrite, 0x77, 0, 0, kOutsidePaddr, 0);
  rounds();
  const std::vector<Cqe> write = reap(2);
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(write[0].status, kStatusSuccess);
}

TEST_F(DgQueues, AFullCompletionQueueHoldsBackEntriesAndThePhaseFlipsAtTheWrap) {
  start_run();
  // 1023 entries fill the CQ up to one below its head; the next entry waits in the SQ.
  for (uint32_t i = 0; i < kDgQueueDepth - 1; ++i) submit(3, kOpFlush, static_cast<uint16_t>(i), 0, 0);
  rounds(40);
  submit(3, kOpFlush, 5000, 0, 0);
  rounds(4);
  EXPECT_EQ(device_record(3).sq_index2, kDgQueueDepth - 1) << "the entry past a full CQ was taken";
  uint16_t last_status = 0;
  std::memcpy(&last_status, queues_[2].cq + (kDgQueueDepth - 1) * kCqEntryBytes + 14, 2);
  EXPECT_EQ(last_status, 0u) << "the CQ slot before the head was written";
  std::set<uint16_t> seen;
  std::vector<Cqe> got = reap(3);
  ASSERT_EQ(got.size(), kDgQueueDepth - 1);
  for (const Cqe& c : got) EXPECT_TRUE(seen.insert(c.cid).second) << c.cid;
  // Released: the held entry completes in the last slot, then the phase flips.
  rounds(4);
  for (uint32_t i = 0; i < 10; ++i) submit(3, kOpFlush, static_cast<uint16_t>(6000 + i), 0, 0);
  rounds(4);
  got = reap(3);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0].cid, 5000);
  EXPECT_EQ(got[0].sq_head, 0u);
  for (const Cqe& c : got) EXPECT_TRUE(seen.insert(c.cid).second) << c.cid;
  EXPECT_EQ(queues_[2].phase, 0u);
  EXPECT_EQ(got.back().sq_head, 10u);
  EXPECT_EQ(device_record(3).cq_phase, 0u);
}

TEST_F(DgQueues, PositionsSurviveARestartUntilTheHostRewritesTheRecords) {
  start_run();
  for (uint16_t i = 0; i < 5; ++i) submit(1, kOpWrite, i, i, 0, pool_paddr(1));
  rounds();
  EXPECT_EQ(reap(1).size(), 5u);
  stop_run();
  // Entries submitted between runs wait for the next run, which goes on where this one was.
  for (uint16_t i = 5; i < 8; ++i) submit(1, kOpWrite, i, i, 0, pool_paddr(1));
  start_run();
  rounds();
  std::vector<Cqe> got = reap(1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].cid, 5u);
  EXPECT_EQ(got[2].sq_head, 8u);
  stop_run();
  // The host set the queues up again: the kernels start over at slot 0 with phase 1.
  write_records();
  start_run();
  submit(1, kOpWrite, 0x99, 0, 0, pool_paddr(1));
  rounds();
  got = reap(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cid, 0x99u);
  EXPECT_EQ(got[0].sq_head, 1u);
}

TEST_F(DgQueues, GroupsTheKernelsCannotServeYetKeepTheirEntries) {
  struct Case {
    const char* name;
    uint16_t mode;
    uint8_t members;
    uint8_t type;
    int fake_member;  // a member of type 4 among the others; -1: none
  };
  const Case cases[] = {
      {"a member of no type the kernels know", kModeRaid1, 2, 6, -1},
      {"a RAID5 of NVMe members and a fake drive", kModeRaid5, 3, 1, 2},
      {"a RAID10 of three", kModeRaid10, 3, 4, -1},
      {"an unknown mode", 7, 3, 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_group(c.mode, c.members, 100, c.type);
    if (c.fake_member >= 0) page_->dg_slots[kDg].members[c.fake_member].type_flags = 4;
    write_records();
    start_run();
    submit(1, kOpFlush, 1, 0, 0);
    rounds();
    EXPECT_TRUE(reap(1).empty());
    EXPECT_EQ(device_record(1).sq_index2, 0u);
    stop_run();
  }
}

// The runner's own threads against a submitter and a poller per queue: every command
// completes once.
class DgQueuesThreaded : public DgQueues {
 protected:
  void SetUp() override { start(false); }
};

TEST_F(DgQueuesThreaded, EveryCommandCompletesOnceWhileRunnerThreadsServe) {
  start_run();
  constexpr uint32_t kPerQueue = 3000;
  std::vector<std::thread> threads;
  std::map<uint16_t, int> counts[2];
  for (uint32_t qid = 1; qid <= 2; ++qid) {
    threads.emplace_back([this, qid, &counts] {
      uint32_t sent = 0, got = 0, inflight = 0;
      while (got < kPerQueue) {
        while (sent < kPerQueue && inflight < 900) {
          submit(qid, kOpWrite, static_cast<uint16_t>(sent % 2048), sent % 1000, 0, pool_paddr(qid));
          ++sent;
          ++inflight;
        }
        for (const Cqe& c : reap(qid)) {
          ++counts[qid - 1][c.cid];
          EXPECT_EQ(c.status, kStatusSuccess);
          ++got;
          --inflight;
        }
        std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& per_queue : counts) {
    ASSERT_EQ(per_queue.size(), 2048u);
    for (const auto& [cid, n] : per_queue) EXPECT_EQ(n, cid < kPerQueue % 2048 ? 2 : 1) << cid;
  }
}

}  // namespace
}  // namespace kavri::gpu
