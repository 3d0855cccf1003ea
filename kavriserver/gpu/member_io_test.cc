// Drive-group commands on NVMe members, on the CPU grid runner against simulated NVMe
// controllers: the member commands each mode sends (counted by the controllers), data
// written through the group read back from every copy, a member whose queue record the
// host never wrote kept out, and member faults (errors, time-outs, removal) reported in
// pd_state and dma_errors while the group goes on with the copies left. The member queues are created as the RAID driver creates them
// and their records written as the host writes them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/gpu/dg_pools.h"
#include "kavriserver/gpu/dg_queue.h"
#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/gpu_printf.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/gpu/member_io.h"
#include "kavriserver/gpu/member_test_rig.h"
#include "kavriserver/gpu/raid_layout.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/memory/physical_memory.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/controller_test_util.h"
#include "sim/nvme/nvme_defs.h"
#include "sim/raiddrv/block_queues.h"
#include "sim/win32/win32.h"

namespace kavri::gpu {
namespace {

constexpr uint32_t kPoolPages = 80;
constexpr uint32_t kPoolDataPages = 76;
constexpr int kDg = 2;
constexpr int32_t kCpus = 2;
constexpr int32_t kQueues = 2;  // member I/O queues per drive

using test_rig::DgQueue;
using test_rig::Member;

static_assert(kCpus == test_rig::KernelRigTest::kRigCpus && kQueues == test_rig::KernelRigTest::kRigQueues);

class MemberIo : public test_rig::KernelRigTest {
 protected:
  MemberIo() : KernelRigTest({kPoolPages, kPoolDataPages, kPoolPages, kPoolDataPages}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KernelRigTest::SetUp());
    uint64_t ring = 0;
    ASSERT_NO_FATAL_FAILURE(gpu::test_rig::install_printf_ring(&ring_, &ring));
    ring_read_ = ring;
  }

  void TearDown() override {
    stop_run();
    members_.clear();
    blocks_.clear();
    std::free(page_);
    cudaFree(ring_);
  }

  // The kernels' printf lines since the last call (read between runs).
  std::vector<std::string> printf_lines() {
    const uint64_t start = reinterpret_cast<uintptr_t>(ring_);
    uint64_t pos = 0;
    EXPECT_EQ(cudaMemcpyFromSymbol(&pos, s().printfBufferPtr, 8), cudaSuccess);
    std::vector<std::string> lines;
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    read_gpu_printf_records(lines, false, true, start, start + kPrintfRingBytes, ring_read_, pos, stream);
    cudaStreamDestroy(stream);
    ring_read_ = pos;
    return lines;
  }
  // Whether one of `lines` holds every one of `parts`.
  static bool has_line(const std::vector<std::string>& lines, std::initializer_list<std::string_view> parts) {
    for (const std::string& line : lines) {
      bool all = true;
      for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  // A group of `n` NVMe members (instances 0..n-1), each with its I/O queues and records;
  // `unwritten` names a member whose records the host never wrote.
  // `qlen` is the members' queue-length code (2^qlen entries).
  void make_group(uint16_t mode, uint32_t n, uint64_t block_num, int unwritten = -1, uint32_t lba_shift = 9,
                  uint32_t qlen = 6) {
    IPCDGSlot& slot = page_->dg_slots[kDg];
    slot.mode = mode;
    slot.member_count = static_cast<uint8_t>(n);
    slot.block_num = block_num;
    slot.state = 1;
    for (uint32_t m = 0; m < n; ++m) {
      Member mb;
      sim::NvmeControllerConfig cfg;
      cfg.serial = "KVMEM" + std::to_string(m);
      cfg.start_thread = false;
      cfg.now = [this] { return m_->clock().uptime(); };  // the faults' latencies on the test's clock
      cfg.namespaces[0].blocks = 64 * 1024;
      cfg.namespaces[0].lba_shift = lba_shift;
      ASSERT_NO_FATAL_FAILURE(test_rig::make_nvme_member(mem_, cfg, kQueues, 1u << qlen, &mb));
      slot.members[m].instance = static_cast<uint8_t>(m);
      slot.members[m].state = 1;
      slot.members[m].type_flags = 1 | 0x80;
      slot.members[m].qlen_lbashift = static_cast<uint8_t>(qlen | lba_shift << 4);
      slot.members[m].nsid = 1;
      if (static_cast<int>(m) != unwritten) test_rig::put_nvme_member_records(static_cast<int>(m), mb);
      members_.push_back(std::move(mb));
    }
    make_dg_queues();
  }

  // A group whose members are block objects of the RAID driver on the disks with these PDO
  // names (instances 0..), queues and records as the driver and the host make them.
  void make_block_group(uint16_t mode, const std::vector<std::pair<uint8_t, std::u16string>>& disks,
                        uint64_t block_num) {
    IPCDGSlot& slot = page_->dg_slots[kDg];
    slot.mode = mode;
    slot.member_count = static_cast<uint8_t>(disks.size());
    slot.block_num = block_num;
    slot.state = 1;
    constexpr uint32_t kEntries = 512;
    for (uint32_t m = 0; m < disks.size(); ++m) {
      BlockMember b;
      ASSERT_EQ(mem_.allocate(4096, &b.page), 0);
      std::vector<sim::raiddrv::BlockQueues::QueueMemory> queues(kQueues);
      for (auto& q : queues) {
        ASSERT_EQ(mem_.allocate(kEntries * kSqEntryBytes, &q.sq), 0);
        ASSERT_EQ(mem_.allocate(kEntries * kCqEntryBytes, &q.cq), 0);
      }
      b.queues = std::make_unique<sim::raiddrv::BlockQueues>(mem_, m_->storage(), disks[m].second, m, queues,
                                                              b.page.host);
      slot.members[m].instance = static_cast<uint8_t>(m);
      slot.members[m].state = 1;
      slot.members[m].type_flags = disks[m].first;
      slot.members[m].qlen_lbashift = static_cast<uint8_t>(9 | 9 << 4);  // 512 entries, 512-byte sectors
      slot.members[m].nsid = 1;
      for (uint16_t qid = 1; qid <= kQueues; ++qid) {
        put_record(pd_qp_index(static_cast<int>(m), qid),
                   test_rig::block_member_record(b.page.host, queues[qid - 1].sq, queues[qid - 1].cq, qid));
      }
      blocks_.push_back(std::move(b));
    }
    make_dg_queues();
  }

  void make_dg_queues() { test_rig::write_dg_queues(kDg, dgq_, doorbell(0)); }

  // The kick, with the host's fencing of the members reported missing while it waits.
  void stop_run() {
    test_rig::stop_kernels(page_, &stream1_, &stream2_, 1000, [this] {
      test_rig::fence_reported_members(page_, members_);
      round();
    });
  }

  void round() {
    sim::gpu::step_round();
    for (Member& m : members_) m.ctrl->poll_once();
    for (BlockMember& b : blocks_) b.queues->serve_once();
  }

  // Puts one group command in queue qid, data in kernel-pool pages from `first_page` on,
  // starting `offset` bytes into it (page 75 holds the PRP list); its CID.
  uint16_t submit(uint32_t qid, uint8_t opcode, uint64_t slba, uint32_t blocks, uint32_t first_page = 0,
                  uint32_t offset = 0) {
    DgQueue& q = dgq_[qid - 1];
    const uint32_t pages = run_pages(blocks, offset);
    uint64_t prp2 = 0;
    if (pages == 2) prp2 = kpaddr(first_page + 1);
    if (pages > 2) {
      uint64_t* list = reinterpret_cast<uint64_t*>(kpage(kPoolDataPages - 1));
      for (uint32_t i = 1; i < pages; ++i) list[i - 1] = kpaddr(first_page + i);
      prp2 = reinterpret_cast<uintptr_t>(kpage(kPoolDataPages - 1)) | 1;
    }
    return test_rig::put_command(q, doorbell(2 * qid), opcode, kpaddr(first_page) + offset, prp2, slba, blocks - 1);
  }

  // The status of the next completion of queue qid (which must carry `cid`), rounds run
  // until it comes, the machine clock moved on by `tick` each round; 0xFFFF when none came.
  uint16_t wait_cmd(uint32_t qid, uint16_t cid, std::chrono::nanoseconds tick = {}, int rounds = 200) {
    DgQueue& q = dgq_[qid - 1];
    for (int i = 0; i < rounds; ++i) {
      round();
      if (tick.count() != 0) m_->clock().advance(tick);
      uint16_t done_cid = 0, status = 0;
      if (!test_rig::take_completion(q, doorbell(2 * qid + 1), &done_cid, &status)) continue;
      EXPECT_EQ(done_cid, cid);
      return status;
    }
    ADD_FAILURE() << "no completion";
    return 0xFFFF;
  }

  // One group command; its status once done.
  uint16_t run_cmd(uint32_t qid, uint8_t opcode, uint64_t slba, uint32_t blocks, uint32_t first_page = 0,
                   uint32_t offset = 0) {
    return wait_cmd(qid, submit(qid, opcode, slba, blocks, first_page, offset));
  }

  // A RAID1 of two running, member 1 holding every write for an hour, and a one-block write
  // of `fill` in queue 1 that has had three rounds; its CID.
  uint16_t write_with_a_hung_copy(uint8_t fill) {
    make_group(kModeRaid1, 2, 400);
    start_run();
    sim::NvmeFault hang;
    hang.opcode = kOpWrite;
    hang.latency = std::chrono::hours(1);
    members_[1].ctrl->add_fault(hang);
    std::memset(kpage(0), fill, 4096);
    const uint16_t cid = submit(1, kOpWrite, 9, 1);
    for (int i = 0; i < 3; ++i) round();
    return cid;
  }

  // The first completion of queue 1 (read after the run ended): command `cid`, success.
  void expect_first_completion_success(uint16_t cid) {
    const uint8_t* c = dgq_[0].cq.host;
    uint16_t done_cid = 0, status = 0;
    std::memcpy(&done_cid, c + 12, 2);
    std::memcpy(&status, c + 14, 2);
    EXPECT_EQ(done_cid, cid);
    EXPECT_EQ(status, 1u) << "success, phase 1";
  }

  uint32_t pd_state(uint32_t instance) { return std::atomic_ref<uint32_t>(page_->pd_state[instance]).load(); }
  uint32_t dma_errors(uint32_t instance) { return std::atomic_ref<uint32_t>(page_->dma_errors[instance]).load(); }
  // Read between runs (a copy from the device waits for the kernels).
  uint32_t prp_slots_reserved() {
    uint32_t n = 0;
    EXPECT_EQ(cudaMemcpyFromSymbol(&n, s().prp_slots_reserved, sizeof n), cudaSuccess);
    return n;
  }

  uint64_t count(uint32_t m, uint8_t opcode) const { return members_[m].ctrl->io_commands(opcode); }
  uint64_t total(uint8_t opcode) const {
    uint64_t t = 0;
    for (uint32_t m = 0; m < members_.size(); ++m) t += count(m, opcode);
    return t;
  }

  struct BlockMember {
    sim::DmaRegion page;
    std::unique_ptr<sim::raiddrv::BlockQueues> queues;
  };

  std::vector<Member> members_;
  std::vector<BlockMember> blocks_;
  void* ring_ = nullptr;
  uint64_t ring_read_ = 0;
};


TEST_F(MemberIo, MemberCommandsPerModeAndSplitAtThirtyTwoPages) {
  struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    uint64_t slba;
    uint32_t blocks;
    uint32_t offset;
    uint64_t writes;  // member writes in all
  };
  const Case cases[] = {
      {"RAID0 full row", kModeRaid0, 3, 3, 3, 0, 3},
      {"RAID0 two rows, page aligned: one command a member", kModeRaid0, 3, 0, 6, 0, 3},
      {"RAID0 two rows, data inside a page: one command a block", kModeRaid0, 3, 0, 6, 512, 6},
      {"RAID1 40 blocks: 32 + 8 on each member", kModeRaid1, 2, 10, 40, 0, 4},
      {"RAID1 40 blocks inside pages: 31 + 9", kModeRaid1, 2, 10, 40, 512, 4},
      {"RAID10 one block: both copies", kModeRaid10, 4, 5, 1, 0, 2},
      {"RAID10 full row", kModeRaid10, 4, 8, 4, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.n, 4000);
    start_run();
    EXPECT_EQ(run_cmd(1, kOpWrite, c.slba, c.blocks, 0, c.offset), kStatusSuccess);
    EXPECT_EQ(total(kOpWrite), c.writes);
    EXPECT_EQ(total(kOpRead), 0u);
    stop_run();
    members_.clear();
  }
}

// Random writes through the group against a byte model, read back with every member in
// turn failed (mirrors) or all present (RAID0): each copy holds the data.
TEST_F(MemberIo, DataReadsBackFromEveryCopy) {
  struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    uint32_t lba_shift;
  };
  const Case cases[] = {
      {"RAID0", kModeRaid0, 3, 9},
      {"RAID1", kModeRaid1, 3, 12},
      {"RAID10", kModeRaid10, 4, 9},
  };
  constexpr uint64_t kBlocks = 240;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(0xC0FFEE + c.mode);
    make_group(c.mode, c.n, kBlocks, -1, c.lba_shift);
    start_run();
    std::vector<uint8_t> model(kBlocks * 4096, 0);
    for (int i = 0; i < 12; ++i) {
      const uint32_t blocks = 1 + rng() % 40;
      const uint64_t slba = rng() % (kBlocks - blocks + 1);
      const uint32_t offset = (rng() % 3 == 0) ? 512 * (1 + rng() % 7) : 0;
      const uint32_t qid = 1 + rng() % kCpus;
      uint8_t* data = kpage(0) + offset;
      for (uint64_t b = 0; b < blocks * 4096ull; ++b) data[b] = static_cast<uint8_t>(rng());
      std::memcpy(&model[slba * 4096], data, blocks * 4096ull);
      ASSERT_EQ(run_cmd(qid, kOpWrite, slba, blocks, 0, offset), kStatusSuccess) << i;
    }
    EXPECT_EQ(run_cmd(1, kOpFlush, 0, 1), kStatusSuccess);
    EXPECT_EQ(total(kOpFlush), c.n);
    const int rounds = c.mode == kModeRaid0 ? 1 : static_cast<int>(c.n);
    for (int failed = -1; failed < rounds - 1; ++failed) {
      SCOPED_TRACE(failed);
      if (failed >= 0) page_->dg_slots[kDg].members[failed].state = 3;
      for (uint64_t slba = 0; slba < kBlocks; slba += 40) {
        std::memset(kpage(0), 0xEE, 41 * 4096);
        ASSERT_EQ(run_cmd(2, kOpRead, slba, 40, 0, 0), kStatusSuccess);
        ASSERT_EQ(std::memcmp(kpage(0), &model[slba * 4096], 40 * 4096), 0) << "blocks from " << slba;
      }
      if (failed >= 0) page_->dg_slots[kDg].members[failed].state = 1;
    }
    stop_run();
    members_.clear();
  }
}

// A flush taken from one group queue makes durable what writes through another queue
// completed before it: each member flushes after the flush arrived. What was written after
// it is lost at a power cut (the members' write caches are on).
TEST_F(MemberIo, AFlushCoversWritesCompletedOnOtherQueues) {
  make_group(kModeRaid1, 2, 400, -1, 12);
  start_run();
  std::memset(kpage(0), 0xA7, 4 * 4096);
  ASSERT_EQ(run_cmd(2, kOpWrite, 5, 4), kStatusSuccess);
  ASSERT_EQ(run_cmd(1, kOpFlush, 0, 1), kStatusSuccess);
  EXPECT_EQ(count(0, kOpFlush), 1u);
  EXPECT_EQ(count(1, kOpFlush), 1u);
  std::memset(kpage(0), 0xB8, 4 * 4096);
  ASSERT_EQ(run_cmd(2, kOpWrite, 20, 4), kStatusSuccess);
  stop_run();
  for (uint32_t m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    members_[m].ctrl->power_cut();
    ASSERT_TRUE(members_[m].host->enable());
    auto read = [&](uint64_t lba) {
      std::vector<uint8_t> data(4 * 4096);
      uint8_t sqe[64];
      write_member_sqe(sqe, kOpRead, 1, 1, 0, 0, lba, 4);
      sim::NvmeCompletion c;
      EXPECT_EQ(members_[m].ctrl->io(std::span<const uint8_t, 64>(sqe, 64), data, &c), 0);
      EXPECT_EQ(c.status, 0);
      return data;
    };
    EXPECT_EQ(read(5), std::vector<uint8_t>(4 * 4096, 0xA7)) << "flushed";
    EXPECT_EQ(read(20), std::vector<uint8_t>(4 * 4096, 0)) << "written after the flush, lost";
  }
}

// Members the RAID driver reaches as block objects (a SCSI disk and the disk of an NVMe
// controller on the inbox driver): data written through the group reads back from either
// copy, in member commands of at most 32 pages, Read, Write and Flush only; a disk removed
// reports its member missing and the other copy carries on.
TEST_F(MemberIo, BlockMembers) {
  sim::StorageStack& storage = m_->storage();
  make_block_group(kModeRaid1, {{kPdTypeScsi, u"\\Device\\00000031"}, {kPdTypeGenericBlock, u"\\Device\\00000032"}},
                   1000);
  start_run();
  std::vector<uint8_t> data(40 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 4096);
  std::memcpy(kpage(0), data.data(), data.size());
  ASSERT_EQ(run_cmd(1, kOpWrite, 100, 40), kStatusSuccess);
  ASSERT_EQ(run_cmd(2, kOpFlush, 0, 1), kStatusSuccess);
  for (uint32_t m = 0; m < 2; ++m) {
    EXPECT_EQ(blocks_[m].queues->commands(kOpWrite), 2u) << "32 + 8 blocks";
    EXPECT_EQ(blocks_[m].queues->commands(kOpFlush), 1u);
    EXPECT_EQ(blocks_[m].queues->commands(kOpRead), 0u);
  }
  for (uint32_t failed = 0; failed < 2; ++failed) {
    SCOPED_TRACE(failed);
    page_->dg_slots[kDg].members[failed].state = 3;
    std::memset(kpage(0), 0xEE, data.size());
    ASSERT_EQ(run_cmd(2, kOpRead, 100, 40), kStatusSuccess);
    EXPECT_EQ(std::memcmp(kpage(0), data.data(), data.size()), 0);
    page_->dg_slots[kDg].members[failed].state = 1;
  }
  EXPECT_EQ(blocks_[0].queues->commands(kOpRead) + blocks_[1].queues->commands(kOpRead), 4u);
  // On the SCSI disk as an application reads it: group block 100 at byte 100 x 4096.
  HANDLE disk = CreateFileW(storage.scsi_disk_path(1).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  LONG high = 0;
  SetFilePointer(disk, 100 * 4096, &high, FILE_BEGIN);
  std::vector<uint8_t> on_disk(data.size());
  DWORD done = 0;
  EXPECT_TRUE(ReadFile(disk, on_disk.data(), static_cast<DWORD>(on_disk.size()), &done, nullptr));
  CloseHandle(disk);
  EXPECT_EQ(on_disk, data);

  ASSERT_TRUE(storage.set_disk_present(storage.scsi_disk_path(1), false));
  std::memset(kpage(0), 0x6D, 8 * 4096);
  EXPECT_EQ(run_cmd(1, kOpWrite, 100, 8), kStatusSuccess);
  EXPECT_EQ(pd_state(0), 6u);
  std::memset(kpage(0), 0, 8 * 4096);
  EXPECT_EQ(run_cmd(2, kOpRead, 100, 8), kStatusSuccess);
  EXPECT_EQ(kpage(0)[0], 0x6D);
  EXPECT_EQ(kpage(0)[8 * 4096 - 1], 0x6D);
  EXPECT_EQ(blocks_[0].queues->commands(kOpRead), 2u) << "the missing member is left out";
  ASSERT_TRUE(storage.set_disk_present(storage.scsi_disk_path(1), true));
}

// A command needing more member commands than a member queue ever holds is refused, not
// left waiting for room that never comes; the same blocks page aligned fit and go out.
TEST_F(MemberIo, ACommandDeeperThanAMemberQueueIsRefused) {
  make_group(kModeRaid0, 2, 400, -1, 9, /*qlen=*/3);  // 8 entries: 7 commands at most
  start_run();
  EXPECT_EQ(run_cmd(1, kOpWrite, 0, 16, 0, 512), kStatusInvalidField) << "8 one-block commands a member";
  EXPECT_EQ(total(kOpWrite), 0u);
  EXPECT_EQ(run_cmd(1, kOpWrite, 0, 14, 0, 512), kStatusSuccess) << "7 a member";
  EXPECT_EQ(run_cmd(2, kOpWrite, 0, 16, 0, 0), kStatusSuccess);
  EXPECT_EQ(total(kOpWrite), 14u + 2u);
}

TEST_F(MemberIo, AMemberWithoutQueueRecordsIsKeptOut) {
  make_group(kModeRaid1, 2, 1000, /*unwritten=*/1);
  start_run();
  std::memset(kpage(0), 0x5A, 4 * 4096);
  EXPECT_EQ(run_cmd(1, kOpWrite, 7, 4), kStatusSuccess);
  EXPECT_EQ(count(0, kOpWrite), 1u);
  EXPECT_EQ(count(1, kOpWrite), 0u);
  std::memset(kpage(0), 0, 4 * 4096);
  EXPECT_EQ(run_cmd(2, kOpRead, 7, 4), kStatusSuccess);
  EXPECT_EQ(kpage(0)[4 * 4096 - 1], 0x5A);
  // With the other copy failed too, nothing can serve the group: refused, not reported done.
  page_->dg_slots[kDg].members[0].state = 3;
  EXPECT_EQ(run_cmd(1, kOpWrite, 7, 1), kStatusNoCopy);
  EXPECT_EQ(run_cmd(1, kOpRead, 7, 1), kStatusNoCopy);
  EXPECT_EQ(count(0, kOpWrite), 1u);
}

// A fault on one member while a group command is on it: the command's status, the member's
// report and transfer-error count, the member commands it took, and the data the copies
// left hold when the group goes on.
TEST_F(MemberIo, MemberFaults) {
  using namespace sim::nvme;
  enum Kind { kError, kVanish, kHang };
  struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    uint8_t opcode;  // the faulted command's
    uint32_t member;
    Kind kind;
    uint16_t member_status;  // kError: the member's status, for every command (nth 0) or the first
    uint64_t nth;
    uint16_t status;  // the group command's
    uint32_t pd;      // pd_state of the member after it
    uint32_t dma;     // its dma_errors
    uint64_t tries;   // commands of that opcode the member took (kError)
  };
  const uint16_t internal = make_status(kSctGeneric, kScInternalError, false);
  const uint16_t internal_dnr = make_status(kSctGeneric, kScInternalError, true);
  const uint16_t transfer = make_status(kSctGeneric, kScDataTransferError, false);
  const uint16_t media_dnr = make_status(kSctMedia, kScUnrecoveredReadError, true);
  const Case cases[] = {
      {"RAID1 write, transient error: retried, nothing reported", kModeRaid1, 2, kOpWrite, 1, kError, internal, 1,
       kStatusSuccess, 0, 0, 2},
      {"RAID1 write, an error that stays: retried, then failed", kModeRaid1, 2, kOpWrite, 1, kError, internal, 0,
       kStatusSuccess, 3, 0, 1 + kMemberRetries},
      {"RAID1 write, Do Not Retry: failed at once", kModeRaid1, 2, kOpWrite, 0, kError, internal_dnr, 0,
       kStatusSuccess, 3, 0, 1},
      {"RAID1 read, Do Not Retry: the other copy serves it", kModeRaid1, 3, kOpRead, 0, kError, media_dnr, 0,
       kStatusSuccess, 3, 0, 1},
      {"RAID10 read, transfer error: counted and retried", kModeRaid10, 4, kOpRead, 1, kError, transfer, 1,
       kStatusSuccess, 0, 1, 2},
      {"RAID1 write, transfer errors that stay: counted, then failed", kModeRaid1, 3, kOpWrite, 2, kError, transfer,
       0, kStatusSuccess, 3, 1 + kMemberRetries, 1 + kMemberRetries},
      {"RAID0 write, Do Not Retry: no copy left", kModeRaid0, 3, kOpWrite, 1, kError, internal_dnr, 0, kStatusNoCopy,
       3, 0, 1},
      {"RAID1 write, controller removed", kModeRaid1, 2, kOpWrite, 1, kVanish, 0, 0, kStatusSuccess, 6, 0, 0},
      {"RAID10 read, controller removed", kModeRaid10, 4, kOpRead, 2, kVanish, 0, 0, kStatusSuccess, 6, 0, 0},
      {"RAID0 read, controller removed: no copy left", kModeRaid0, 3, kOpRead, 0, kVanish, 0, 0, kStatusNoCopy, 6, 0,
       0},
      {"RAID10 write, member hangs past its time-out: given up, held until its late completion", kModeRaid10, 4,
       kOpWrite, 3, kHang, 0, 0, kStatusSuccess, 6, 0, 0},
      {"RAID1 read, member hangs", kModeRaid1, 2, kOpRead, 0, kHang, 0, 0, kStatusSuccess, 6, 0, 0},
  };
  constexpr uint64_t kSlba = 16;
  constexpr uint32_t kBlocks = 8;
  const auto tick = std::chrono::milliseconds(100);
  const auto kHangFor = std::chrono::nanoseconds(kMemberTimeoutNs) + std::chrono::seconds(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.n, 400);
    start_run();
    std::vector<uint8_t> before(kBlocks * 4096), after(kBlocks * 4096);
    for (size_t i = 0; i < before.size(); ++i) {
      before[i] = static_cast<uint8_t>(i * 7 + 1);
      after[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    std::memcpy(kpage(0), before.data(), before.size());
    ASSERT_EQ(run_cmd(1, kOpWrite, kSlba, kBlocks), kStatusSuccess);
    const uint64_t taken = count(c.member, c.opcode);
    sim::NvmeController& ctrl = *members_[c.member].ctrl;
    if (c.kind == kError) {
      sim::NvmeFault f;
      f.opcode = c.opcode;
      f.nth = c.nth;
      f.status = c.member_status;
      ctrl.add_fault(f);
    } else if (c.kind == kVanish) {
      ctrl.vanish();
    } else {
      sim::NvmeFault f;
      f.opcode = c.opcode;
      f.nth = 1;  // the commands behind it wait their turn
      f.latency = kHangFor;
      ctrl.add_fault(f);
    }
    const bool write = c.opcode == kOpWrite;
    std::memcpy(kpage(0), write ? after.data() : before.data(), after.size());
    if (!write) std::memset(kpage(0), 0xEE, kBlocks * 4096);
    const auto t0 = m_->clock().uptime();
    EXPECT_EQ(wait_cmd(2, submit(2, c.opcode, kSlba, kBlocks), tick), c.status);
    if (c.kind == kHang) {
      // Given up at the time-out, but the group command waits for the device to let go of
      // its pages: the late completion.
      const auto waited = m_->clock().uptime() - t0;
      EXPECT_GE(waited, kHangFor);
      EXPECT_LE(waited, kHangFor + 4 * tick);
    }
    EXPECT_EQ(pd_state(c.member), c.pd);
    EXPECT_EQ(dma_errors(c.member), c.dma);
    if (c.kind == kError) {
      EXPECT_EQ(count(c.member, c.opcode) - taken, c.tries);
    }
    if (c.status == kStatusSuccess) {
      // Every byte reads back through the copies the group has left.
      ctrl.clear_faults();
      std::memset(kpage(0), 0xEE, kBlocks * 4096);
      ASSERT_EQ(run_cmd(1, kOpRead, kSlba, kBlocks), kStatusSuccess);
      EXPECT_EQ(std::memcmp(kpage(0), write ? after.data() : before.data(), after.size()), 0);
    }
    stop_run();
    members_.clear();
    if (c.kind == kError) {
      EXPECT_EQ(prp_slots_reserved(), 0u);
    } else {
      // The PRP lists of commands given up stay taken until the host sets the queues up again.
      make_group(c.mode, c.n, 400);
      start_run();
      round();
      stop_run();
      EXPECT_EQ(prp_slots_reserved(), 0u);
      members_.clear();
    }
    std::memset(page_->pd_state, 0, sizeof page_->pd_state);
    std::memset(page_->dma_errors, 0, sizeof page_->dma_errors);
  }
}

// The host waits for a run to end with no time-out of its own: a run asked to end while a
// member hangs still ends, within the member time-out and the host's disabling of the member
// it reports (which a kick does while it waits), its command served by the other copy.
TEST_F(MemberIo, ARunEndsWithinTheTimeOutOfAHungMember) {
  const uint16_t cid = write_with_a_hung_copy(0x3C);
  std::atomic_ref<uint64_t>(page_->requested_version).fetch_add(1);
  const auto t0 = m_->clock().uptime();
  const auto tick = std::chrono::milliseconds(100);
  for (int i = 0; i < 400 && cudaStreamQuery(stream1_) != cudaSuccess; ++i) {
    test_rig::fence_reported_members(page_, members_);
    round();
    m_->clock().advance(tick);
  }
  ASSERT_EQ(cudaStreamQuery(stream1_), cudaSuccess) << "the run did not end";
  // A tick for the report, one for the host's look at it.
  EXPECT_LE(m_->clock().uptime() - t0, std::chrono::nanoseconds(kMemberTimeoutNs + kMemberAgeCheckNs) + 2 * tick);
  EXPECT_EQ(pd_state(1), 6u);
  expect_first_completion_success(cid);
  EXPECT_EQ(count(0, kOpWrite), 2u) << "the command went out again without the hung copy";
}

// A removal the host saw first: it fences the drive (or the controller is gone and reads
// all ones), sets its pd_state and then kicks. The run that kick ends gives the member's
// commands up at once, not at their time-out. The fence alone is enough, whatever the page
// still says of the drive: behind doorbell forwarding a controller that left never reads all
// ones, and the host may have marked it failed before it fenced it.
TEST_F(MemberIo, AMemberTheHostReportsMissingIsLeftAtOnce) {
  struct Case {
    const char* name;
    bool gone;            // the controller reads all ones
    bool fenced;          // the host disabled it and set its pd_fenced bit
    uint32_t host_state;  // what the host wrote to pd_state, 0 nothing
  };
  const Case cases[] = {
      {"the controller is gone", true, false, 6},
      {"the host disabled the controller", false, true, 6},
      {"the host fenced it, the page still says nothing", false, true, 0},
      {"the host fenced it after marking it failed", false, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t cid = write_with_a_hung_copy(0x4B);
    if (c.gone) members_[1].ctrl->vanish();
    if (c.fenced) {
      members_[1].host->disable();
      std::atomic_ref<uint32_t>(page_->pd_fenced).store(1u << 1);
    }
    if (c.host_state != 0) std::atomic_ref<uint32_t>(page_->pd_state[1]).store(c.host_state);
    std::atomic_ref<uint64_t>(page_->requested_version).fetch_add(1);
    for (int i = 0; i < 50 && cudaStreamQuery(stream1_) != cudaSuccess; ++i) round();
    ASSERT_EQ(cudaStreamQuery(stream1_), cudaSuccess) << "the run waits for the removed member";
    expect_first_completion_success(cid);
    EXPECT_EQ(std::atomic_ref<uint32_t>(page_->pd_state[1]).load(), 6u);
    stop_run();
    members_.clear();
    std::memset(page_->pd_state, 0, sizeof page_->pd_state);
  }
}

// pd_state has a second writer: the host rewrites it on every update and may overwrite a
// report it has not read. The member stays out for the run and its report comes back while
// the slot still shows the member online; once the slot shows it failed, the host's value
// stands.
TEST_F(MemberIo, AReportTheHostOverwritesIsPublishedAgain) {
  make_group(kModeRaid1, 2, 400);
  start_run();
  sim::NvmeFault f;
  f.opcode = kOpWrite;
  f.status = sim::nvme::make_status(sim::nvme::kSctGeneric, sim::nvme::kScInternalError, true);
  members_[1].ctrl->add_fault(f);
  ASSERT_EQ(run_cmd(1, kOpWrite, 3, 2), kStatusSuccess);
  ASSERT_EQ(pd_state(1), 3u);
  members_[1].ctrl->clear_faults();
  std::atomic_ref<uint32_t>(page_->pd_state[1]).store(1);
  ASSERT_EQ(run_cmd(2, kOpWrite, 3, 2), kStatusSuccess);
  EXPECT_EQ(pd_state(1), 3u);
  EXPECT_EQ(count(1, kOpWrite), 1u) << "kept out for the run";
  page_->dg_slots[kDg].members[1].state = 3;
  std::atomic_ref<uint32_t>(page_->pd_state[1]).store(1);
  ASSERT_EQ(run_cmd(1, kOpRead, 3, 2), kStatusSuccess);
  EXPECT_EQ(pd_state(1), 1u);
}

// A member queue stalled past the time-out (its first command held by the device, the ones
// behind it not even fetched): the member is reported missing and its commands given up,
// but each stays charged to its group command until the device lets go of it: it completes
// them late, or the host disabled it. A run asked to end meanwhile (a kick from any path
// before the host saw the report) waits for that too. Whatever the group commands' pages
// hold once they completed (lumport gives them back at once, poisoned, and hands them out
// again) never reaches the member, and no late read lands in them.
TEST_F(MemberIo, ACommandGivenUpNeverMovesDataAfterItsGroupCommandCompleted) {
  constexpr uint8_t kPoison = 0xA5;
  constexpr uint8_t kReused = 0x3E;
  constexpr uint64_t kSlba = 32;  // RAID1 reads of these blocks go to member 1
  constexpr uint32_t kBlocks = 8;
  struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    uint8_t opcode;  // of the command stuck behind the stalled one
    bool kick;       // the run is asked to end at the report, the host disables the member later
  };
  const Case cases[] = {
      {"RAID1, a write queued behind the stall", kModeRaid1, 2, kOpWrite, false},
      {"RAID1, a read queued behind the stall", kModeRaid1, 2, kOpRead, false},
      {"RAID6, a write queued behind the stall", kModeRaid6, 4, kOpWrite, false},
      {"RAID6, a read queued behind the stall", kModeRaid6, 4, kOpRead, false},
      {"RAID1, a write behind the stall, the run ends before the disable", kModeRaid1, 2, kOpWrite, true},
      {"RAID1, a read behind the stall, the run ends before the disable", kModeRaid1, 2, kOpRead, true},
      {"RAID6, a write behind the stall, the run ends before the disable", kModeRaid6, 4, kOpWrite, true},
      {"RAID6, a read behind the stall, the run ends before the disable", kModeRaid6, 4, kOpRead, true},
  };
  // With `kick`: rounds from the report to the host's disable, the stall still on.
  constexpr int kUnfencedRounds = 15;
  const auto tick = std::chrono::milliseconds(100);
  const auto stall = std::chrono::nanoseconds(kMemberTimeoutNs) + std::chrono::seconds(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.n, 400);
    start_run();
    // Member 1's blocks of the command: group blocks on a mirror, rows on RAID6.
    const uint32_t w = data_members(c.mode, c.n);
    const uint64_t first_mblock = c.mode == kModeRaid1 ? kSlba : kSlba / w;
    const uint64_t mblocks = c.mode == kModeRaid1 ? kBlocks : kBlocks / w;
    std::vector<uint8_t> data(kBlocks * 4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11 + 3);
    std::memcpy(kpage(8), data.data(), data.size());
    ASSERT_EQ(run_cmd(2, kOpWrite, kSlba, kBlocks, 8), kStatusSuccess);
    sim::NvmeFault f;
    f.nth = 1;
    f.latency = stall;
    members_[1].ctrl->add_fault(f);
    // On the mirror a command of its own stalls and the one under test waits behind it on
    // the same member queue. A RAID6 command's member commands of one phase go out together
    // (and the rig has one parity job): its own first one on member 1 stalls the others.
    const bool lead = c.mode == kModeRaid1;
    std::memset(kpage(0), 0x77, 4096);
    const uint16_t first = lead ? submit(2, kOpWrite, 3, 1, 0) : 0xFFFF;
    if (c.opcode == kOpWrite) {
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + 9);
      std::memcpy(kpage(8), data.data(), data.size());
    } else {
      std::memset(kpage(8), 0xEE, kBlocks * 4096);
    }
    const uint16_t second = submit(2, c.opcode, kSlba, kBlocks, 8);
    int done = 0;
    bool second_done = false;
    bool reported_before_done = false;
    const int commands = lead ? 2 : 1;
    int kicked_at = -1;  // the round of the kick
    bool fenced = false;
    for (int i = 0; i < 200 && done < commands; ++i) {
      if (c.kick && kicked_at < 0 && pd_state(1) == kPdStateMissing) {
        std::atomic_ref<uint64_t>(page_->requested_version).fetch_add(1);
        kicked_at = i;
      }
      if (kicked_at >= 0 && !fenced && i - kicked_at == kUnfencedRounds) {
        EXPECT_NE(cudaStreamQuery(stream1_), cudaSuccess) << "the run ended with member 1 still enabled";
        test_rig::fence_reported_members(page_, members_);
        fenced = true;
      }
      round();
      m_->clock().advance(tick);
      uint16_t cid = 0, status = 0;
      while (test_rig::take_completion(dgq_[1], doorbell(5), &cid, &status)) {
        ++done;
        EXPECT_EQ(status, kStatusSuccess);
        if (c.kick) {
          EXPECT_TRUE(fenced) << "cid " << cid << " completed before member 1 was disabled";
        }
        if (cid == second) {
          second_done = true;
          if (c.opcode == kOpRead) {
            EXPECT_EQ(std::memcmp(kpage(8), data.data(), data.size()), 0) << "read back";
          }
          // Given back and handed out again.
          std::memset(kpage(8), kPoison, kBlocks * 4096);
          if (c.opcode == kOpRead) std::memset(kpage(8), kReused, kBlocks * 4096);
        } else {
          EXPECT_EQ(cid, first);
          std::memset(kpage(0), kPoison, 4096);
        }
      }
      if (!second_done && pd_state(1) == 6) reported_before_done = true;
    }
    ASSERT_EQ(done, commands);
    EXPECT_TRUE(reported_before_done) << "member 1 reported missing at its time-out";
    if (c.kick) {
      EXPECT_TRUE(fenced) << "the kick came at round " << kicked_at;
    }
    // Well past the stall: the device has done all it will.
    for (int i = 0; i < 50; ++i) {
      round();
      m_->clock().advance(tick);
    }
    if (c.opcode == kOpRead) {
      EXPECT_EQ(kpage(8)[0], kReused);
      EXPECT_EQ(kpage(8)[kBlocks * 4096 - 1], kReused);
    }
    for (uint64_t b = first_mblock; b < first_mblock + mblocks; ++b) {
      std::vector<uint8_t> block(4096);
      sim::NvmeCompletion done_io;
      ASSERT_EQ(test_rig::member_block_io(*members_[1].ctrl, kOpRead, b, block.data(), &done_io), 0);
      EXPECT_FALSE(block == std::vector<uint8_t>(4096, kPoison)) << "freed-page bytes on member 1 block " << b;
    }
    stop_run();
    EXPECT_EQ(prp_slots_reserved(), 0u);
    const std::vector<std::string> lines = printf_lines();
    EXPECT_TRUE(has_line(lines, {"DG2: member 1 (PD instance 1) missing: queue 2: ", " out, none done in 5",
                                 "; oldest cid"}))
        << (lines.empty() ? "no line" : lines.front());
    members_.clear();
    std::memset(page_->pd_state, 0, sizeof page_->pd_state);
  }
}

// A degraded parity read whose PRP list no longer names pool pages by the time its rebuilt
// block is copied out (the list page freed and reused while the kernels held the command):
// the command fails with a data transfer error and a line naming it, instead of the kernels
// writing through the stale entry.
TEST_F(MemberIo, ARebuiltBlockForAPageOutsideThePoolsFailsTheRead) {
  struct Case {
    const char* name;
    uint64_t stale;  // what the list entry of the rebuilt block reads when it is copied out
  };
  const Case cases[] = {
      {"the list page refilled as freed pages are", 0xA5A5A5A5A5A5A000ull},
      {"the list page zeroed", 0},
  };
  // RAID5 of four, rows of three; six blocks from 0 span pages 0-5 through the list in page 75.
  const uint32_t failed = place_block(kModeRaid5, 4, 1).member;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_group(kModeRaid5, 4, 120);
    start_run();
    std::memset(kpage(0), 0x5A, 6 * 4096);
    ASSERT_EQ(run_cmd(1, kOpWrite, 0, 6), kStatusSuccess);
    page_->dg_slots[kDg].members[failed].state = 3;
    std::memset(kpage(0), 0, 6 * 4096);
    const uint16_t cid = submit(2, kOpRead, 0, 6);
    // The kernels take the read and send its member reads; the members have not run them.
    for (int i = 0; i < 3; ++i) sim::gpu::step_round();
    reinterpret_cast<uint64_t*>(kpage(kPoolDataPages - 1))[0] = c.stale;
    EXPECT_EQ(wait_cmd(2, cid), kStatusDataTransfer);
    EXPECT_EQ(kpage(1)[0], 0) << "the rebuilt block went to its old page anyway";
    stop_run();
    const std::vector<std::string> lines = printf_lines();
    EXPECT_TRUE(has_line(lines, {"DG2: queue 2 cid ", " is in no pool; the command fails"}))
        << (lines.empty() ? "no line" : lines.front());
    members_.clear();
    std::memset(page_->pd_state, 0, sizeof page_->pd_state);
  }
}

// A member that keeps completing commands is slow, not hung, however long its queue takes:
// commands that wait their turn behind others past the time-out do not put it out.
TEST_F(MemberIo, ASlowMemberThatKeepsCompletingIsNotTimedOut) {
  make_group(kModeRaid1, 2, 400);
  start_run();
  sim::NvmeFault slow;
  slow.opcode = kOpWrite;
  slow.latency = std::chrono::seconds(1);  // each write in turn: the last one waits 8 s
  members_[1].ctrl->add_fault(slow);
  std::memset(kpage(0), 0x42, 8 * 4096);
  std::vector<uint16_t> cids;
  for (uint32_t i = 0; i < 8; ++i) cids.push_back(submit(1, kOpWrite, 10 * i, 1, i));
  for (const uint16_t cid : cids) EXPECT_EQ(wait_cmd(1, cid, std::chrono::milliseconds(100), 400), kStatusSuccess);
  EXPECT_EQ(pd_state(1), 0u);
  EXPECT_EQ(count(1, kOpWrite), 8u) << "each written once, on member 1 too";
}

// A group flush succeeds only when the members whose flush succeeded hold a copy of every
// block; members whose flush fails for good are failed, and with too few left it fails.
TEST_F(MemberIo, AFlushFailsUnlessTheMembersThatFlushedHoldTheGroup) {
  struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    std::vector<uint32_t> failing;
    uint16_t status;
  };
  const Case cases[] = {
      {"RAID0, one member's flush fails", kModeRaid0, 3, {1}, kStatusNoCopy},
      {"RAID1, one copy's flush fails", kModeRaid1, 2, {0}, kStatusSuccess},
      {"RAID1, both copies' flushes fail", kModeRaid1, 2, {0, 1}, kStatusNoCopy},
      {"RAID10, partners' flushes fail", kModeRaid10, 4, {0, 3}, kStatusNoCopy},
      {"RAID10, one of each pair fails", kModeRaid10, 4, {0, 1}, kStatusSuccess},
      {"RAID5, one member's flush fails", kModeRaid5, 4, {2}, kStatusSuccess},
      {"RAID5, two members' flushes fail", kModeRaid5, 4, {1, 2}, kStatusNoCopy},
      {"RAID6, three members' flushes fail", kModeRaid6, 5, {0, 2, 4}, kStatusNoCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.n, 400);
    start_run();
    ASSERT_EQ(run_cmd(1, kOpFlush, 0, 1), kStatusSuccess) << "all members flush";
    sim::NvmeFault f;
    f.opcode = kOpFlush;
    f.status = sim::nvme::make_status(sim::nvme::kSctGeneric, sim::nvme::kScInternalError, true);
    for (const uint32_t m : c.failing) members_[m].ctrl->add_fault(f);
    EXPECT_EQ(run_cmd(2, kOpFlush, 0, 1), c.status);
    for (const uint32_t m : c.failing) EXPECT_EQ(pd_state(m), 3u) << m;
    stop_run();
    const std::vector<std::string> lines = printf_lines();
    for (const uint32_t m : c.failing) {
      EXPECT_TRUE(has_line(lines, {"DG2: member " + std::to_string(m) + " (PD instance", "failed: member cid",
                                   "of a 0: status 0x800c (do not retry)"}))
          << m << ": " << (lines.empty() ? "no line" : lines.front());
    }
    members_.clear();
    std::memset(page_->pd_state, 0, sizeof page_->pd_state);
  }
}

}  // namespace
}  // namespace kavri::gpu
