// RAID5 and RAID6 groups on NVMe members, on the CPU grid runner against simulated NVMe
// controllers: how each row is served (plan_row's choices), the member commands a row costs,
// data and parity on the members decoded with the layout decoder against a byte model,
// reads with members missing, the read rules around rebuild and sync positions, a group that
// serves reads only, writes to one row from two queues at once, and writes ahead of an
// initialisation or resync while a member is short.

#include "kavriserver/gpu/parity_io.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/gpu/dg_queue.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/gpu/member_io.h"
#include "kavriserver/gpu/member_test_rig.h"
#include "kavriserver/gpu/raid_layout.h"
#include "kavriserver/gpu/raid_layout_decoder.h"
#include "kavriserver/gpu/raid_math.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/machine/scoped_machine.h"
#include "sim/memory/physical_memory.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/controller_test_util.h"

namespace kavri::gpu {
namespace {

// --- plan_row ---------------------------------------------------------------------------

// Row 0 of five members: RAID5 data 0-3 on members 0-3, P on 4; RAID6 Q on 0, data 0-2 on
// 1-3, P on 4 (raid_layout.h's tables).
TEST(PlanRow, WaysAndReadsByMembersAndPositions) {
  constexpr uint32_t kAll = 0x1F;
  auto without = [](uint32_t bits) { return kAll & ~bits; };
  struct Case {
    const char* name;
    uint16_t mode;
    bool write;
    uint32_t k0, k1;
    uint32_t readable, writable;
    bool parity_valid;
    uint8_t method;
    uint32_t read;
    uint32_t lost;
  };
  const Case cases[] = {
      {"RAID5 full row reads nothing", kModeRaid5, true, 0, 4, kAll, kAll, true, kRowFull, 0, 0},
      {"RAID5 one block: old data and P (2) beat the other three", kModeRaid5, true, 1, 2, kAll, kAll, true, kRowRmw,
       0x12, 0},
      {"RAID5 three blocks: the other one (1) beats old data and P (4)", kModeRaid5, true, 0, 3, kAll, kAll, true,
       kRowRcw, 0x08, 0},
      {"RAID5 two blocks: a tie goes to reconstruct-write", kModeRaid5, true, 0, 2, kAll, kAll, true, kRowRcw, 0x0C, 0},
      {"RAID5 three blocks, the fourth member missing: read-modify-write", kModeRaid5, true, 0, 3, without(0x08),
       without(0x08), true, kRowRmw, 0x17, 0},
      {"RAID5 one block, its member missing: the others are read", kModeRaid5, true, 1, 2, without(0x02),
       without(0x02), true, kRowRcw, 0x0D, 0},
      {"RAID5 one block, P rebuilding above its position: reconstruct-write", kModeRaid5, true, 1, 2, without(0x10),
       kAll, true, kRowRcw, 0x0D, 0},
      {"RAID5 one block, P missing: the data alone", kModeRaid5, true, 1, 2, without(0x10), without(0x10), true,
       kRowDataOnly, 0, 0},
      {"RAID5 full row with two members missing: no way", kModeRaid5, true, 0, 4, without(0x06), without(0x06), true,
       kRowFail, 0, 0},
      {"RAID6 full row with two members missing", kModeRaid6, true, 0, 3, without(0x06), without(0x06), true, kRowFull,
       0, 0},
      {"RAID5 one block before the resync: never read-modify-write", kModeRaid5, true, 1, 2, kAll, kAll, false,
       kRowRcw, 0x0D, 0},
      {"RAID5 one block, another missing, before the resync: no way", kModeRaid5, true, 1, 2, without(0x01),
       without(0x01), false, kRowFail, 0, 0},
      {"RAID6 one block, a written and an unwritten member missing: rebuild first", kModeRaid6, true, 0, 1,
       without(0x06), without(0x06), true, kRowRebuildWrite, 0x19, 0x06},
      {"RAID5 read, all there: direct", kModeRaid5, false, 0, 4, kAll, kAll, true, kRowDirect, 0, 0},
      {"RAID5 read of a missing block: the row's others rebuild it", kModeRaid5, false, 2, 3, without(0x04),
       without(0x04), true, kRowRebuild, 0x1B, 0x04},
      {"RAID5 read of a missing block before the resync: never rebuilt", kModeRaid5, false, 2, 3, without(0x04),
       without(0x04), false, kRowFail, 0, 0},
      {"RAID5 read with two missing", kModeRaid5, false, 0, 1, without(0x03), without(0x03), true, kRowFail, 0, 0},
      {"RAID6 read of one missing block: P does it, Q is not read", kModeRaid6, false, 0, 1, without(0x02),
       without(0x02), true, kRowRebuild, 0x1C, 0x03},
      {"RAID6 read with two data members missing: P and Q", kModeRaid6, false, 0, 2, without(0x06), without(0x06), true,
       kRowRebuild, 0x19, 0x06},
      {"RAID6 read with three missing", kModeRaid6, false, 0, 1, without(0x0E), without(0x0E), true, kRowFail, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowPlan plan = plan_row(c.mode, 5, 0, c.write, c.k0, c.k1, RowMembers{c.readable, c.writable}, c.parity_valid);
    EXPECT_EQ(plan.method, c.method);
    if (plan.method == kRowFail) continue;
    EXPECT_EQ(plan.read, c.read);
    EXPECT_EQ(plan.lost, c.lost);
    // What is read is never what cannot be.
    EXPECT_EQ(plan.read & ~c.readable, 0u);
  }
}

// --- on the machine ---------------------------------------------------------------------

constexpr uint32_t kPoolPages = 80;
constexpr uint32_t kPoolDataPages = 76;
constexpr uint32_t kGpuPoolPages = 1104;
constexpr uint32_t kGpuPoolDataPages = 1100;
constexpr int kDg = 1;
constexpr int32_t kCpus = 2;
constexpr int32_t kQueues = 2;
constexpr uint32_t kMemberDepth = 64;
constexpr uint64_t kBlock = 4096;

using test_rig::DgQueue;
using test_rig::Member;

static_assert(kCpus == test_rig::KernelRigTest::kRigCpus && kQueues == test_rig::KernelRigTest::kRigQueues);

class ParityIo : public test_rig::KernelRigTest {
 protected:
  ParityIo() : KernelRigTest({kPoolPages, kPoolDataPages, kGpuPoolPages, kGpuPoolDataPages}) {}

  void TearDown() override {
    stop_run();
    members_.clear();
    std::free(page_);
  }

  IPCDGSlot& slot() { return page_->dg_slots[kDg]; }

  // Members in `no_zeroes` (bit m) refuse Write Zeroes.
  void make_group(uint16_t mode, uint32_t n, uint64_t block_num, uint32_t lba_shift = 9, uint32_t no_zeroes = 0) {
    mode_ = mode;
    n_ = n;
    block_num_ = block_num;
    IPCDGSlot& sl = slot();
    sl.mode = mode;
    sl.member_count = static_cast<uint8_t>(n);
    sl.block_num = block_num;
    sl.state = 2;
    for (uint32_t m = 0; m < n; ++m) {
      Member mb;
      sim::NvmeControllerConfig cfg;
      cfg.serial = "KVPAR" + std::to_string(m);
      cfg.start_thread = false;
      cfg.namespaces[0].blocks = 16 * 1024;
      cfg.namespaces[0].lba_shift = lba_shift;
      cfg.write_zeroes = (no_zeroes >> m & 1u) == 0;
      ASSERT_NO_FATAL_FAILURE(test_rig::make_nvme_member(mem_, cfg, kQueues, kMemberDepth, &mb));
      sl.members[m].instance = static_cast<uint8_t>(m);
      sl.members[m].state = 1;
      sl.members[m].type_flags = 1 | 0x80;
      sl.members[m].qlen_lbashift = static_cast<uint8_t>(6 | lba_shift << 4);
      sl.members[m].nsid = 1;
      page_->rebuild_pos[m] = 0;
      test_rig::put_nvme_member_records(static_cast<int>(m), mb);
      members_.push_back(std::move(mb));
    }
    test_rig::write_dg_queues(kDg, dgq_, doorbell(0));
  }

  void stop_run() { test_rig::stop_kernels(page_, &stream1_, &stream2_, 1000, [this] { round(); }); }

  void round() {
    sim::gpu::step_round();
    for (Member& m : members_) m.ctrl->poll_once();
  }

  // Puts one group command in queue qid, data in kernel-pool pages from first_page on,
  // `offset` bytes into the first (the PRP list in page list_page); its CID.
  uint16_t submit(uint32_t qid, uint8_t opcode, uint64_t slba, uint32_t blocks, uint32_t first_page = 0,
                  uint32_t offset = 0, uint32_t list_page = kPoolDataPages - 1) {
    DgQueue& q = dgq_[qid - 1];
    const uint32_t pages = run_pages(blocks, offset);
    uint64_t prp2 = 0;
    if (pages == 2) prp2 = kpaddr(first_page + 1);
    if (pages > 2) {
      uint64_t* list = reinterpret_cast<uint64_t*>(kpage(list_page));
      for (uint32_t i = 1; i < pages; ++i) list[i - 1] = kpaddr(first_page + i);
      prp2 = reinterpret_cast<uintptr_t>(kpage(list_page)) | 1;
    }
    return test_rig::put_command(q, doorbell(2 * qid), opcode, kpaddr(first_page) + offset, prp2, slba, blocks - 1);
  }

  // The status of the next completion of queue qid.
  uint16_t wait(uint32_t qid, uint16_t cid) {
    DgQueue& q = dgq_[qid - 1];
    for (int i = 0; i < 400; ++i) {
      uint16_t done_cid = 0, status = 0;
      if (!test_rig::take_completion(q, doorbell(2 * qid + 1), &done_cid, &status)) {
        round();
        continue;
      }
      EXPECT_EQ(done_cid, cid);
      return status;
    }
    ADD_FAILURE() << "no completion";
    return 0xFFFF;
  }

  uint16_t run_cmd(uint32_t qid, uint8_t opcode, uint64_t slba, uint32_t blocks, uint32_t first_page = 0,
                   uint32_t offset = 0) {
    return wait(qid, submit(qid, opcode, slba, blocks, first_page, offset));
  }

  uint64_t count(uint32_t m, uint8_t opcode) const { return members_[m].ctrl->io_commands(opcode); }
  uint64_t total(uint8_t opcode) const {
    uint64_t t = 0;
    for (uint32_t m = 0; m < members_.size(); ++m) t += count(m, opcode);
    return t;
  }

  // Member block mblock of member m, straight from its controller.
  std::vector<uint8_t> member_block(uint32_t m, uint64_t mblock) {
    std::vector<uint8_t> bytes(kBlock);
    sim::NvmeCompletion done{};
    EXPECT_EQ(test_rig::member_block_io(*members_[m].ctrl, kOpRead, mblock, bytes.data(), &done), 0);
    return bytes;
  }

  // Every row of the placed area decoded from the member images: data equal to the model on
  // the members in `check` (bit m), and P and Q those of the row's data where their members
  // are in `check`.
  void expect_images(const std::vector<uint8_t>& model, uint32_t check = ~0u) {
    test::LayoutDecoder dec(mode_, n_, block_num_);
    const uint32_t w = dec.width();
    for (uint64_t row = 0; row < block_num_ / w; ++row) {
      std::vector<std::vector<uint8_t>> data(w);
      std::vector<uint8_t> p(kBlock), q(kBlock);
      std::vector<uint8_t*> ptrs(w);
      for (uint32_t k = 0; k < w; ++k) {
        data[k].assign(model.begin() + static_cast<ptrdiff_t>((row * w + k) * kBlock),
                       model.begin() + static_cast<ptrdiff_t>((row * w + k + 1) * kBlock));
        ptrs[k] = data[k].data();
      }
      const raid::Stripe stripe{static_cast<int>(w), kBlock, ptrs.data(), p.data(), mode_ == kModeRaid6 ? q.data() : nullptr};
      if (is_parity_mode(mode_)) {
        ASSERT_EQ(raid::ref::generate(stripe), 0);
      }
      for (uint32_t m = 0; m < n_; ++m) {
        if ((check >> m & 1u) == 0) continue;
        const test::LayoutDecoder::Cell cell = dec.cell(m, row);
        const std::vector<uint8_t> got = member_block(m, row);
        const uint8_t* want = cell.block == test::LayoutDecoder::kP   ? p.data()
                              : cell.block == test::LayoutDecoder::kQ ? q.data()
                                                                      : data[cell.block - row * w].data();
        ASSERT_EQ(std::memcmp(got.data(), want, kBlock), 0) << "row " << row << " member " << m << " cell "
                                                             << cell.block;
      }
    }
  }

  // A seeded write of `blocks` blocks at slba through queue qid, kept in the model.
  void write_random(std::mt19937_64& rng, std::vector<uint8_t>& model, uint32_t qid, uint64_t slba, uint32_t blocks,
                    uint32_t offset, uint16_t expect = kStatusSuccess) {
    uint8_t* data = kpage(0) + offset;
    for (uint64_t b = 0; b < blocks * kBlock; ++b) data[b] = static_cast<uint8_t>(rng());
    if (expect == kStatusSuccess) std::memcpy(&model[slba * kBlock], data, blocks * kBlock);
    ASSERT_EQ(run_cmd(qid, kOpWrite, slba, blocks, 0, offset), expect);
  }

  void expect_reads(const std::vector<uint8_t>& model, uint32_t step) {
    for (uint64_t slba = 0; slba < block_num_ / step * step; slba += step) {
      const uint32_t offset = slba % 3 == 1 ? 1024 : 0;
      std::memset(kpage(0), 0xEE, (step + 1) * kBlock);
      ASSERT_EQ(run_cmd(2, kOpRead, slba, step, 0, offset), kStatusSuccess) << "blocks from " << slba;
      ASSERT_EQ(std::memcmp(kpage(0) + offset, &model[slba * kBlock], step * kBlock), 0) << "blocks from " << slba;
    }
  }

  std::vector<Member> members_;
  uint16_t mode_ = 0;
  uint32_t n_ = 0;
  uint64_t block_num_ = 0;
};

TEST_F(ParityIo, MemberCommandsOfFullAndPartialRows) {
  struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    uint64_t slba;
    uint32_t blocks;
    uint32_t offset;
    uint64_t reads, writes;
  };
  // Five members: RAID5 rows of 4, RAID6 rows of 3. A member takes one command for its
  // blocks of consecutive rows, data and parity together.
  const Case cases[] = {
      {"RAID5 full row", kModeRaid5, 5, 8, 4, 0, 0, 5},
      {"RAID5 full row, data inside a page", kModeRaid5, 5, 8, 4, 512, 0, 5},
      {"RAID5 one block: read-modify-write", kModeRaid5, 5, 9, 1, 0, 2, 2},
      {"RAID5 three blocks: reconstruct-write", kModeRaid5, 5, 8, 3, 0, 1, 4},
      {"RAID6 full row", kModeRaid6, 5, 3, 3, 0, 0, 5},
      {"RAID6 one block: the other two (2) beat old data, P and Q (3)", kModeRaid6, 5, 4, 1, 0, 2, 3},
      {"RAID6 two blocks: the third", kModeRaid6, 5, 3, 2, 0, 1, 4},
      {"RAID5 two rows and a block: one command a member", kModeRaid5, 5, 0, 9, 0, 2, 5},
      {"RAID5 of five, 128 KiB on whole rows: one window, one command a member", kModeRaid5, 5, 32, 32, 0, 0, 5},
      {"RAID6 of six, 128 KiB on whole rows", kModeRaid6, 6, 32, 32, 0, 0, 6},
      {"RAID5 of five, 128 KiB of data inside a page", kModeRaid5, 5, 32, 32, 512, 0, 5},
      // Rows 0 and 2 partial (reconstruct-write reads members 0 and 1 in each, apart), row 1
      // full.
      {"RAID5 a full row between two partial ones", kModeRaid5, 5, 2, 8, 0, 4, 5},
      // 35 rows of two data blocks: 35 blocks a member, a command of 32 and one of 3.
      {"RAID5 of three, more than a member command takes", kModeRaid5, 3, 0, 70, 0, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.n, 600);
    start_run();
    std::memset(kpage(0), 0x3C, (c.blocks + 1) * kBlock);
    EXPECT_EQ(run_cmd(1, kOpWrite, c.slba, c.blocks, 0, c.offset), kStatusSuccess);
    EXPECT_EQ(total(kOpRead), c.reads);
    EXPECT_EQ(total(kOpWrite), c.writes);
    stop_run();
    std::vector<uint8_t> model(600 * kBlock, 0);
    std::memset(&model[c.slba * kBlock], 0x3C, c.blocks * kBlock);
    expect_images(model);
    members_.clear();
  }
}

// Random writes against a byte model; the member images decode to the model with parity
// right; then reads with one (RAID5) or two (RAID6) members failed, and writes while they are
// out, read back.
TEST_F(ParityIo, DataAndParityAgainstAModelAndDegradedReads) {
  struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    uint32_t lba_shift;
    std::vector<uint32_t> failed;
  };
  const Case cases[] = {
      {"RAID5 of 3", kModeRaid5, 3, 9, {1}},
      {"RAID5 of 5", kModeRaid5, 5, 12, {4}},
      {"RAID6 of 4", kModeRaid6, 4, 9, {0, 2}},
      {"RAID6 of 6", kModeRaid6, 6, 9, {5, 1}},
  };
  constexpr uint64_t kBlocks = 240;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(0x5EED + c.n * 10 + c.mode);
    make_group(c.mode, c.n, kBlocks, c.lba_shift);
    start_run();
    std::vector<uint8_t> model(kBlocks * kBlock, 0);
    for (int i = 0; i < 14; ++i) {
      const uint32_t blocks = 1 + rng() % 40;
      const uint64_t slba = rng() % (kBlocks - blocks + 1);
      const uint32_t offset = rng() % 3 == 0 ? 512 * (1 + rng() % 7) : 0;
      write_random(rng, model, 1 + rng() % kCpus, slba, blocks, offset);
    }
    expect_images(model);
    uint32_t out = 0;
    for (uint32_t f : c.failed) {
      SCOPED_TRACE(f);
      slot().members[f].state = 3;
      out |= 1u << f;
      expect_reads(model, 7);
      for (int i = 0; i < 4; ++i) {
        const uint32_t blocks = 1 + rng() % 12;
        write_random(rng, model, 1, rng() % (kBlocks - blocks + 1), blocks, 0);
      }
      expect_reads(model, 11);
    }
    // One more member out than the level survives: what needs it fails with DNR.
    uint32_t extra = 0;
    while ((out >> extra & 1u) != 0) ++extra;
    slot().members[extra].state = 3;
    uint32_t failing = 0;
    for (uint64_t slba = 0; slba < 20; ++slba) failing += run_cmd(2, kOpRead, slba, 1) == kStatusSuccess ? 0 : 1;
    EXPECT_GT(failing, 0u);
    stop_run();
    expect_images(model, ~out & ~(1u << extra));
    members_.clear();
  }
}

// A rebuilding member is read below its rebuild position and rebuilt from the others above
// it; in an initialisation, rows from the sync position on are never rebuilt (the read fails
// with DNR) and take reconstruct-write.
TEST_F(ParityIo, ReadRulesAroundRebuildAndSyncPositions) {
  make_group(kModeRaid5, 4, 300);
  start_run();
  std::mt19937_64 rng(77);
  std::vector<uint8_t> model(300 * kBlock, 0);
  write_random(rng, model, 1, 0, 40, 0);
  // Member 1 rebuilding up to member block 6 (48 sectors); rows of 3 blocks.
  slot().members[1].state = kPdStateRebuild;
  page_->rebuild_pos[1] = 48;
  struct Read {
    uint64_t slba;
    bool from_member1;
  };
  for (const Read& r : {Read{3 * 5, true}, Read{3 * 6, false}, Read{3 * 8, false}}) {
    SCOPED_TRACE(r.slba);
    // The block of row slba / 3 on member 1.
    uint64_t b = r.slba;
    while (place_block(kModeRaid5, 4, b).member != 1) ++b;
    const uint64_t before = count(1, kOpRead);
    ASSERT_EQ(run_cmd(1, kOpRead, b, 1), kStatusSuccess);
    EXPECT_EQ(std::memcmp(kpage(0), &model[b * kBlock], kBlock), 0);
    EXPECT_EQ(count(1, kOpRead) - before, r.from_member1 ? 1u : 0u);
  }
  // A write above the position still goes to the rebuilding member, and reads back.
  write_random(rng, model, 2, 27, 2, 0);
  // Initialisation at row 10 (80 sectors), member 1 missing.
  slot().members[1].state = 6;
  slot().state = 7;
  slot().sync_pos = 80;
  uint64_t below = 0, above = 3 * 10;
  while (place_block(kModeRaid5, 4, below).member != 1) ++below;
  while (place_block(kModeRaid5, 4, above).member != 1) ++above;
  EXPECT_EQ(run_cmd(1, kOpRead, below, 1), kStatusSuccess);
  EXPECT_EQ(std::memcmp(kpage(0), &model[below * kBlock], kBlock), 0);
  EXPECT_EQ(run_cmd(1, kOpRead, above, 1), kStatusNoCopy);
  // A one-block write above it reads the row's other data (one of them missing: refused).
  const uint64_t reads_before = total(kOpRead);
  uint64_t other = above / 3 * 3;
  while (place_block(kModeRaid5, 4, other).member == 1) ++other;
  EXPECT_EQ(run_cmd(1, kOpWrite, other, 1), kStatusNoCopy);
  EXPECT_EQ(total(kOpRead), reads_before);
  slot().members[1].state = 1;
  const uint64_t row_above = 3 * 11;
  const uint64_t r0 = total(kOpRead);
  write_random(rng, model, 1, row_above, 1, 0);
  EXPECT_EQ(total(kOpRead) - r0, 2u);  // the two other data blocks, not old data and P
  stop_run();
  expect_images(model);
}

TEST_F(ParityIo, MirrorsReadTheFixedSourceBeyondTheResync) {
  make_group(kModeRaid1, 3, 200);
  start_run();
  std::memset(kpage(0), 0x11, 32 * kBlock);
  ASSERT_EQ(run_cmd(1, kOpWrite, 0, 32), kStatusSuccess);
  // Resync at member block 64 (512 sectors): reads beyond take member 0, each time.
  slot().state = 8;
  slot().sync_pos = 512;
  std::memset(kpage(0), 0x22, 32 * kBlock);
  ASSERT_EQ(run_cmd(1, kOpWrite, 100, 32), kStatusSuccess);
  const uint64_t before[3] = {count(0, kOpRead), count(1, kOpRead), count(2, kOpRead)};
  for (uint64_t slba : {100u, 132u, 164u}) ASSERT_EQ(run_cmd(2, kOpRead, slba, 8), kStatusSuccess);
  EXPECT_EQ(count(0, kOpRead) - before[0], 3u);
  EXPECT_EQ(count(1, kOpRead), before[1]);
  EXPECT_EQ(count(2, kOpRead), before[2]);
}

TEST_F(ParityIo, ARescuedGroupServesReadsOnly) {
  for (uint16_t mode : {kModeRaid5, kModeRaid1}) {
    SCOPED_TRACE(mode);
    make_group(mode, 3, 120);
    start_run();
    std::memset(kpage(0), 0x44, kBlock);
    ASSERT_EQ(run_cmd(1, kOpWrite, 5, 1), kStatusSuccess);
    slot().state = 9;
    const uint64_t writes = total(kOpWrite);
    EXPECT_EQ(run_cmd(1, kOpWrite, 5, 1), nvme_status(1, 0x20, true));
    EXPECT_EQ(total(kOpWrite), writes);
    std::memset(kpage(0), 0, kBlock);
    EXPECT_EQ(run_cmd(2, kOpRead, 5, 1), kStatusSuccess);
    EXPECT_EQ(kpage(0)[100], 0x44);
    stop_run();
    members_.clear();
  }
}

// Write Zeroes: members that take it get Write Zeroes, one that refuses it (the command is
// optional) zero pages written; parity follows, full rows read nothing.
TEST_F(ParityIo, WriteZeroesReachesEveryMemberAndKeepsParity) {
  struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    uint32_t no_zeroes;
  };
  const Case cases[] = {
      {"RAID1, member 1 refuses", kModeRaid1, 2, 0x2},
      {"RAID5, member 2 refuses", kModeRaid5, 5, 0x4},
      {"RAID6, all take it", kModeRaid6, 5, 0},
  };
  constexpr uint64_t kBlocks = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(31 + c.mode);
    make_group(c.mode, c.n, kBlocks, 9, c.no_zeroes);
    start_run();
    std::vector<uint8_t> model(kBlocks * kBlock, 0);
    for (uint64_t slba = 0; slba < kBlocks; slba += 40) write_random(rng, model, 1, slba, 40, 0);
    const uint32_t refuser = static_cast<uint32_t>(std::countr_zero(c.no_zeroes | 1u << 31));
    const uint64_t before_writes = c.no_zeroes == 0 ? 0 : count(refuser, kOpWrite);
    const uint64_t before_reads = total(kOpRead);
    // Whole rows only (RAID5 rows of 4, RAID6 of 3, RAID1 of 1): nothing is read.
    ASSERT_EQ(run_cmd(2, kOpWriteZeroes, 24, 36), kStatusSuccess);
    std::memset(&model[24 * kBlock], 0, 36 * kBlock);
    EXPECT_EQ(total(kOpRead), before_reads);
    EXPECT_GT(total(kOpWriteZeroes), 0u);
    if (c.no_zeroes != 0) {
      EXPECT_GT(count(refuser, kOpWrite), before_writes);
    }
    // A part of a row, and a range ending inside one.
    ASSERT_EQ(run_cmd(1, kOpWriteZeroes, 61, 1), kStatusSuccess);
    std::memset(&model[61 * kBlock], 0, kBlock);
    ASSERT_EQ(run_cmd(1, kOpWriteZeroes, 70, 33), kStatusSuccess);
    std::memset(&model[70 * kBlock], 0, 33 * kBlock);
    expect_reads(model, 8);
    stop_run();
    expect_images(model);
    members_.clear();
  }
}

// A member command of a parity job fails: with DNR the member is failed and the job goes on
// without it (reads planned again, writes sent again), without DNR it is retried; every
// byte reads back and the members left hold data and parity.
TEST_F(ParityIo, MemberFaultsInTheMiddleOfAJob) {
  struct Case {
    const char* name;
    uint8_t opcode;     // the command served
    uint64_t slba;
    uint32_t blocks;
    uint64_t at_block;  // the fault hits the member of this block (or of row `slba / 3`'s P)
    bool on_parity;
    uint8_t member_op;  // the member command that fails
    bool dnr;
  };
  // RAID5 of four: rows of three.
  const Case cases[] = {
      {"reconstruct-write: a read of another block fails", kOpWrite, 16, 1, 15, false, kOpRead, true},
      {"direct read fails", kOpRead, 30, 6, 31, false, kOpRead, true},
      {"full row: a data write fails", kOpWrite, 45, 3, 46, false, kOpWrite, true},
      {"full row: the parity write fails once", kOpWrite, 45, 3, 0, true, kOpWrite, false},
      // Rows 10-17 in one window: each member's data and parity in one command.
      {"whole rows: a member's command of data and parity fails", kOpWrite, 30, 24, 31, false, kOpWrite, true},
      {"whole rows and partial ones: one member's command fails once", kOpWrite, 31, 25, 0, true, kOpWrite, false},
      {"a long write whose partial row's read fails", kOpWrite, 32, 24, 30, false, kOpRead, true},
  };
  constexpr uint64_t kBlocks = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(5);
    make_group(kModeRaid5, 4, kBlocks);
    start_run();
    std::vector<uint8_t> model(kBlocks * kBlock, 0);
    for (uint64_t slba = 0; slba < kBlocks; slba += 40) write_random(rng, model, 1, slba, 40, 0);
    const uint32_t member = c.on_parity ? p_member(4, c.slba / 3) : place_block(kModeRaid5, 4, c.at_block).member;
    sim::NvmeFault f;
    f.opcode = c.member_op;
    f.nth = 1;
    f.status = ::sim::nvme::make_status(::sim::nvme::kSctGeneric, ::sim::nvme::kScInternalError, c.dnr);
    members_[member].ctrl->add_fault(f);
    if (c.opcode == kOpWrite) {
      write_random(rng, model, 2, c.slba, c.blocks, 0);
    } else {
      ASSERT_EQ(run_cmd(2, kOpRead, c.slba, c.blocks), kStatusSuccess);
      EXPECT_EQ(std::memcmp(kpage(0), &model[c.slba * kBlock], c.blocks * kBlock), 0);
    }
    EXPECT_EQ(page_->pd_state[member], c.dnr ? 3u : 0u);
    expect_reads(model, 9);
    stop_run();
    expect_images(model, c.dnr ? ~(1u << member) : ~0u);
    members_.clear();
    page_->pd_state[member] = 0;
  }
}

// A GPU pool of 24 data pages: 6 of PRP lists, the page of zeros, one job of 17 scratch
// pages, as many rows of a window as fit (a partial row of five members takes 5 pages); ten
// members' write of data inside a page (19 pages a row at most: P, the blocks read, the
// copies) cannot be served, nor Write Zeroes to a member refusing it without a page of zeros.
TEST_F(ParityIo, ASmallGpuPoolServesTheRowsItsPagesHold) {
  KAVRI_DMA_Pool pool{};
  ASSERT_EQ(cudaMemcpyFromSymbol(&pool, s().dma_pool, sizeof pool), cudaSuccess);
  pool.gpu_pt_start = 24;
  ASSERT_EQ(cudaMemcpyToSymbol(s().dma_pool, &pool, sizeof pool), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(s().f81, dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  make_group(kModeRaid5, 5, 200);
  start_run();
  std::mt19937_64 rng(12);
  std::vector<uint8_t> model(200 * kBlock, 0);
  for (int i = 0; i < 6; ++i) {
    const uint32_t blocks = 1 + rng() % 30;
    const uint64_t slba = rng() % (200 - blocks + 1);
    // Two queues at once share the one job.
    for (uint64_t x = 0; x < blocks * kBlock; ++x) kpage(0)[x] = static_cast<uint8_t>(rng());
    std::memcpy(&model[slba * kBlock], kpage(0), blocks * kBlock);
    const uint16_t a = submit(1, kOpWrite, slba, blocks, 0, 0, 74);
    const uint16_t b = submit(2, kOpRead, 0, 4, 40, 0, 75);
    ASSERT_EQ(wait(1, a), kStatusSuccess);
    ASSERT_EQ(wait(2, b), kStatusSuccess);
  }
  slot().members[3].state = 3;
  expect_reads(model, 10);
  stop_run();
  expect_images(model, ~(1u << 3));
  members_.clear();
  make_group(kModeRaid5, 10, 200);
  start_run();
  EXPECT_EQ(run_cmd(1, kOpWrite, 0, 1, 0, 512), kStatusNoCopy);
  EXPECT_EQ(total(kOpRead) + total(kOpWrite), 0u);
  // Page-aligned data: 10 pages a row at most, served.
  std::memset(kpage(0), 0x5A, kBlock);
  EXPECT_EQ(run_cmd(1, kOpWrite, 0, 1), kStatusSuccess);
  stop_run();
  members_.clear();
  // Three data pages, all PRP lists: no page of zeros, so a member refusing Write Zeroes
  // cannot be zeroed; the group command says so instead of reporting it done.
  pool.gpu_pt_start = 3;
  ASSERT_EQ(cudaMemcpyToSymbol(s().dma_pool, &pool, sizeof pool), cudaSuccess);
  make_group(kModeRaid1, 2, 200, 9, /*no_zeroes=*/0x2);
  start_run();
  EXPECT_EQ(run_cmd(1, kOpWriteZeroes, 0, 4), kStatusNoCopy);
}

// Writes to different blocks of the same rows from two queues at once: the row lock keeps
// each row's read-modify-write apart, so parity ends right.
TEST_F(ParityIo, WritesToOneRowFromTwoQueues) {
  make_group(kModeRaid5, 5, 400);
  start_run();
  std::mt19937_64 rng(9);
  std::vector<uint8_t> model(400 * kBlock, 0);
  for (int i = 0; i < 30; ++i) {
    const uint64_t row = rng() % 100;
    const uint64_t a = row * 4 + rng() % 2;
    const uint64_t b = row * 4 + 2 + rng() % 2;
    for (uint64_t x = 0; x < kBlock; ++x) {
      kpage(10)[x] = static_cast<uint8_t>(rng());
      kpage(20)[x] = static_cast<uint8_t>(rng());
    }
    std::memcpy(&model[a * kBlock], kpage(10), kBlock);
    std::memcpy(&model[b * kBlock], kpage(20), kBlock);
    const uint16_t ca = submit(1, kOpWrite, a, 1, 10, 0, 30);
    const uint16_t cb = submit(2, kOpWrite, b, 1, 20, 0, 31);
    ASSERT_EQ(wait(1, ca), kStatusSuccess);
    ASSERT_EQ(wait(2, cb), kStatusSuccess);
  }
  stop_run();
  expect_images(model);
}


// An initialisation or resync at row 10 with a member short: a write reaching a row at or
// past the position is refused whole (nothing goes to the members), whether the member is out
// when the write comes or fails under it; rows below keep being written and read back.
TEST_F(ParityIo, WritesAheadOfASyncWithAMemberShortAreRefused) {
  enum Short { kNone, kOut, kFails };
  struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    uint16_t state;  // 7 initialisation, 8 resync
    uint64_t row;    // the write's first row; rows of three data blocks
    uint32_t k0;     // its first data index there
    uint32_t blocks;
    uint32_t slot;   // role of the short member in `row` (3 P, 4 Q)
    Short how;
    uint8_t opcode;
    bool served;
  };
  const Case cases[] = {
      {"RAID5 initialising, full row above, a data member out", kModeRaid5, 4, 7, 12, 0, 3, 1, kOut, kOpWrite, false},
      {"RAID5 resync, one block above, P out (the data would go alone)", kModeRaid5, 4, 8, 12, 0, 1, 3, kOut, kOpWrite,
       false},
      {"RAID6 resync, one block above, Q out", kModeRaid6, 5, 8, 12, 1, 1, 4, kOut, kOpWrite, false},
      {"RAID6 initialising, Write Zeroes of a row above, a data member out", kModeRaid6, 5, 7, 12, 0, 3, 0, kOut,
       kOpWriteZeroes, false},
      {"RAID5 resync, a write across the position", kModeRaid5, 4, 8, 9, 0, 6, 2, kOut, kOpWrite, false},
      {"RAID5 initialising, full row above, a data member's write fails", kModeRaid5, 4, 7, 12, 0, 3, 1, kFails,
       kOpWrite, false},
      {"RAID5 resync, one block below, P out: served", kModeRaid5, 4, 8, 4, 0, 1, 3, kOut, kOpWrite, true},
      {"RAID6 initialising, full row below, a data member out: served", kModeRaid6, 5, 7, 4, 0, 3, 1, kOut, kOpWrite,
       true},
      {"RAID5 initialising, full row below, a data member's write fails: served", kModeRaid5, 4, 7, 4, 0, 3, 1,
       kFails, kOpWrite, true},
      {"RAID6 resync, one block above, every member there: served", kModeRaid6, 5, 8, 12, 2, 1, 0, kNone, kOpWrite,
       true},
  };
  constexpr uint64_t kBlocks = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    make_group(c.mode, c.n, kBlocks);
    start_run();
    std::vector<uint8_t> model(kBlocks * kBlock, 0);
    for (uint64_t slba = 0; slba < kBlocks; slba += 40) write_random(rng, model, 1, slba, 40, 0);
    slot().state = c.state;
    slot().sync_pos = 10 * 8;  // row 10, in 512-byte sectors
    const uint32_t member = slot_member(c.mode, c.n, c.row, c.slot);
    if (c.how == kOut) slot().members[member].state = kPdStateMissing;
    if (c.how == kFails) {
      sim::NvmeFault f;
      f.opcode = kOpWrite;
      f.nth = 1;
      f.status = ::sim::nvme::make_status(::sim::nvme::kSctGeneric, ::sim::nvme::kScInternalError, true);
      members_[member].ctrl->add_fault(f);
    }
    const uint64_t slba = c.row * 3 + c.k0;
    const uint64_t writes = total(kOpWrite) + total(kOpWriteZeroes);
    if (c.opcode == kOpWriteZeroes) {
      ASSERT_EQ(run_cmd(2, kOpWriteZeroes, slba, c.blocks), c.served ? kStatusSuccess : kStatusNoCopy);
      if (c.served) std::memset(&model[slba * kBlock], 0, c.blocks * kBlock);
    } else {
      write_random(rng, model, 2, slba, c.blocks, 0, c.served ? kStatusSuccess : kStatusNoCopy);
    }
    if (c.how == kOut && !c.served) {
      EXPECT_EQ(total(kOpWrite) + total(kOpWriteZeroes), writes);
    }
    if (c.served) {
      // Back through the group: rows below the position are rebuilt where the member is short.
      ASSERT_EQ(run_cmd(1, kOpRead, slba, c.blocks), kStatusSuccess);
      EXPECT_EQ(std::memcmp(kpage(0), &model[slba * kBlock], c.blocks * kBlock), 0);
    }
    stop_run();
    members_.clear();
    page_->pd_state[member] = 0;
  }
}

}  // namespace
}  // namespace kavri::gpu
