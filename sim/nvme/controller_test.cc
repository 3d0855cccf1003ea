/*
 * Drives the simulated NVMe controller from both sides: a fake host that sets registers, rings
 * doorbells and posts entries in simulated memory, and direct calls that skip the queues. A test
 * starts a controller and enables it through the host, then creates queue pairs, submits commands
 * and checks completions, stored bytes and counters. Data written by one path is often read back
 * by the other, which shows that both reach the same storage. Where a test calls poll_once() and
 * moves now_ns_ by hand, it decides when the controller works and how late it is; the last test
 * uses a controller thread instead. The order is fixed by the protocol: registers before enable,
 * enable before queues, and queues created again after a reset.
 */
#include "sim/nvme/controller.h"

#include <cerrno>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "sim/nvme/controller_test_util.h"

namespace sim::testing {
namespace {

using namespace std::chrono_literals;

class NvmeQueueTest : public ControllerFixture {};

// Ten flushes go one at a time through a queue pair of 4 entries, so both rings wrap twice. The
// phase tag tells the host which entries are new, so it has to flip at each wrap of the completion
// queue.
TEST_F(NvmeQueueTest, QueuesWrapAndThePhaseTagInverts) {
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_TRUE(host_->enable(/*admin_entries=*/4));
  Host::Queue q = host_->create_pair(1, 4);
  // The admin queue of 4 entries wraps as well (two commands created the pair).
  for (int i = 0; i < 3; ++i) {
    // Two creation commands plus these three make five, one more than the admin queue has entries,
    // so the last one depends on a correct wrap there too.
    EXPECT_EQ(host_->run_admin(make_sqe(nvme::kAdminGetFeatures, 0, 6)).status, 0);
  }
  for (uint16_t i = 0; i < 10; ++i) {
    const Cqe c = host_->run(q, make_sqe(nvme::kIoFlush, 1));
    EXPECT_EQ(c.status, 0);
    // Command ids count up from 0 per queue, so the id shows that this completion belongs to the
    // command just sent and is not a stale entry.
    EXPECT_EQ(c.cid, i);
    EXPECT_EQ(c.sq_id, 1);
    // The reported head is the slot after the consumed entry, modulo the queue size: 1, 2, 3, then
    // 0 for i = 3.
    EXPECT_EQ(c.sq_head, (i + 1) % 4);
    // Entries 0 to 3 carry phase 1, entries 4 to 7 phase 0, and entries 8 and 9 phase 1 again.
    EXPECT_EQ(c.phase, (i / 4) % 2 == 0) << "entry " << i;
  }
}

// The submission queue is larger than the completion queue, so six commands can be pending while
// there is room for three answers. The controller has to hold back and not overwrite entries the
// host has not released.
TEST_F(NvmeQueueTest, FullCompletionQueueWaitsForTheHeadDoorbell) {
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_TRUE(host_->enable());
  Host::Queue q = host_->create_pair(1, /*sq_entries=*/8, /*cq_entries=*/4);
  for (int i = 0; i < 6; ++i) host_->submit(q, make_sqe(nvme::kIoFlush, 1));
  for (int i = 0; i < 3; ++i) ctrl_->poll_once();

  // A queue of 4 holds 3 completions; the fourth waits and no more commands are taken.
  for (uint16_t i = 0; i < 3; ++i) {
    // A successful peek moves the host on to the next entry but does not ring the head doorbell.
    // The controller therefore still regards all three slots as occupied after this loop.
    auto c = host_->peek(q);
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(c->cid, i);
    EXPECT_EQ(c->sq_head, i + 1);
  }
  // With the head at 0 and the tail at 3, one more entry would bring the tail back to 0, which
  // would look like an empty queue. That is why one slot stays unused.
  EXPECT_FALSE(host_->peek(q));
  ctrl_->poll_once();
  EXPECT_FALSE(host_->peek(q));

  // The host says it consumed only the first entry: one more fits, and slot 0 keeps the
  // entry the host has not acknowledged.
  host_->set_reg32(nvme::cq_head_doorbell(1, ctrl_->doorbell_stride()), 1);
  // With head 1 and tail 3, one entry fits in slot 3 and the tail wraps to 0. The next would make
  // the tail equal to the head, so the queue is full again after a single completion.
  for (int i = 0; i < 3; ++i) ctrl_->poll_once();
  auto c = host_->peek(q);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cid, 3);
  EXPECT_EQ(c->sq_head, 4);
  // Slot 3 still belongs to the first pass through the ring, so its phase is 1.
  EXPECT_TRUE(c->phase);
  EXPECT_FALSE(host_->peek(q));
  EXPECT_EQ(nvme::get16(q.cq.host + nvme::kCqeCid), 0) << "slot 0 was overwritten";

  host_->ring_cq(q);  // head 0: everything consumed
  for (int i = 0; i < 3; ++i) ctrl_->poll_once();
  // Commands 4 and 5 land in slots 0 and 1 on the second pass, hence the inverted phase. The
  // submission head is counted modulo 8, not 4, and reads 5 and 6.
  for (uint16_t i = 4; i < 6; ++i) {
    c = host_->peek(q);
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(c->cid, i);
    EXPECT_EQ(c->sq_head, (i + 1) % 8);
    EXPECT_FALSE(c->phase);
  }
}

// A doorbell value that cannot be a valid ring position stops the controller with the fatal status
// bit. Disabling it clears that state, and a new enable has to succeed.
TEST_F(NvmeQueueTest, InvalidDoorbellValuesAreFatalUntilReset) {
  struct Case {
    const char* name;
    // Performs the bad doorbell write, along with the commands needed to make the controller
    // notice it.
    std::function<void(Host&, Host::Queue&, NvmeController&)> act;
  };
  const Case cases[] = {
      {"SQ tail beyond the queue",
       [](Host& h, Host::Queue&, NvmeController& c) {
         // A queue of 8 entries has tail positions 0 to 7, so 8 is the first value out of range.
         h.set_reg32(nvme::sq_tail_doorbell(1, c.doorbell_stride()), 8);
       }},
      {"CQ head past the last completion",
       [](Host& h, Host::Queue& q, NvmeController& c) {
         h.run(q, make_sqe(nvme::kIoFlush, 1));
         // Position 3 exists in a queue of 4, but at most two completions are posted in this case,
         // so the host cannot have consumed up to there. The flush that follows gives the
         // controller another completion to post.
         h.set_reg32(nvme::cq_head_doorbell(1, c.doorbell_stride()), 3);
         h.submit(q, make_sqe(nvme::kIoFlush, 1));
       }},
      {"CQ head beyond the queue",
       [](Host& h, Host::Queue& q, NvmeController& c) {
         // The fourth completion needs room, so the controller reads the head.
         for (int i = 0; i < 4; ++i) h.submit(q, make_sqe(nvme::kIoFlush, 1));
         // Valid heads for 4 entries are 0 to 3.
         h.set_reg32(nvme::cq_head_doorbell(1, c.doorbell_stride()), 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new controller, so a fatal state left by one cannot make the next one pass.
    ASSERT_NO_FATAL_FAILURE(start(config()));
    ASSERT_TRUE(host_->enable());
    Host::Queue q = host_->create_pair(1, /*sq_entries=*/8, /*cq_entries=*/4);
    c.act(*host_, q, *ctrl_);
    EXPECT_EQ(host_->wait_csts(nvme::kCstsFatal), nvme::kCstsFatal);
    host_->disable();
    EXPECT_EQ(host_->reg32(nvme::kRegCsts), 0u);
    ASSERT_TRUE(host_->enable());
  }
}

// Each row spoils one part of an otherwise valid admin queue set-up. The controller has to answer
// the enable with the fatal bit and not with ready.
TEST_F(NvmeQueueTest, EnableRefusesABadSetUp) {
  struct Case {
    const char* name;
    // Both admin queue sizes, each stored as entries minus one: the completion queue in the upper
    // half, the submission queue in the lower. 0x000F000F means 16 and 16; 0x000F0000 leaves a
    // submission queue of one entry, which could not tell full from empty.
    uint32_t aqa;
    int64_t asq_shift;  // added to a valid admin queue address
    uint64_t acq;       // 0: a valid one
    uint32_t cc;
  };
  // Besides the enable bit, this sets the entry sizes as powers of two: 2^6 = 64 bytes for
  // submissions and 2^4 = 16 for completions. The rows below add to it: 5 in the page size field
  // asks for 4096 << 5 = 128 KiB pages, and 1 in the field at bit 4 selects a different command
  // set.
  const uint32_t good_cc = nvme::kCcEnable | (6u << 16) | (4u << 20);
  const Case cases[] = {
      {"admin SQ not page aligned", 0x000F000F, 64, 0, good_cc},
      {"admin CQ outside memory", 0x000F000F, 0, 0x1000, good_cc},
      {"admin SQ of one entry", 0x000F0000, 0, 0, good_cc},
      {"memory page above MPSMAX", 0x000F000F, 0, 0, good_cc | (5u << 7)},
      {"another command set", 0x000F000F, 0, 0, good_cc | (1u << 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(config()));
    // Sixteen entries of 64 bytes take 1024 bytes, so even shifted by 64 the queue lies inside
    // this buffer. The misalignment is then the sole reason for the refusal.
    const DmaRegion sq = host_->buffer(2 * 4096);
    const DmaRegion cq = host_->buffer(4096);
    host_->set_reg32(nvme::kRegAqa, c.aqa);
    host_->set_reg64(nvme::kRegAsq, sq.paddr + c.asq_shift);
    host_->set_reg64(nvme::kRegAcq, c.acq != 0 ? c.acq : cq.paddr);
    // The enable bit is written last because the controller takes the queue sizes and addresses
    // from the other registers when it is enabled.
    host_->set_reg32(nvme::kRegCc, c.cc);
    // Waiting for either bit lets a wrongly accepted set-up end the wait as well; the comparison
    // then fails because ready is set.
    EXPECT_EQ(host_->wait_csts(nvme::kCstsReady | nvme::kCstsFatal), nvme::kCstsFatal);
    host_->disable();
    EXPECT_EQ(host_->reg32(nvme::kRegCsts), 0u);
    EXPECT_TRUE(host_->enable()) << "a correct set-up after the reset works";
  }
}

// A controller reset removes the I/O queues but, unlike a power cut, keeps the data written before
// it.
TEST_F(NvmeQueueTest, ResetDropsQueuesAndAllowsThemAgain) {
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  const auto data = pattern(4096, 1);
  ASSERT_EQ(write_queued(0, data).status, 0);
  // Queue commands need an enabled controller, even on the direct path.
  host_->disable();
  const DmaRegion mem = host_->buffer(4096);
  // The command itself is well formed: queue id 2, 15 for 16 entries, and the contiguous flag set.
  // The disabled controller is what makes it fail, with a sequence error.
  EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminCreateIoCq, 0, (15u << 16) | 2, 1, 0, mem.paddr))
                .status,
            nvme::make_status(nvme::kSctGeneric, nvme::kScCommandSequenceError, true));
  ASSERT_TRUE(host_->enable());
  // Using id 1 again succeeds only if the reset dropped the old pair, since creating a queue whose
  // id is in use is refused.
  q1_ = host_->create_pair(1, 16);
  EXPECT_EQ(read_queued(0, 8), data);
}

// --- data transfer ---------------------------------------------------------------------

struct Shape {
  const char* name;
  // Memory page size as a shift: the page is 4096 << mps bytes, so 1 gives 8 KiB.
  uint32_t mps;
  uint32_t nsid;  // 1: 512-byte blocks, 2: 4096-byte blocks
  uint32_t blocks;
  // Where the data begins inside the first page; later pages are filled from their start.
  uint32_t first_offset;
  // Makes the PRP list continue in a second list page.
  bool chained;
};

// A data buffer scattered over separately allocated pages, described by PRPs.
struct ScatteredBuffer {
  uint64_t prp1 = 0;
  // Stays 0 for one page, is the second data page for two, and points to a list for more.
  uint64_t prp2 = 0;
  std::vector<DmaRegion> pages;
  std::vector<std::pair<uint8_t*, uint32_t>> pieces;  // the bytes the command covers
};

// Allocates one page per piece and builds the PRPs for them. With 4096-byte pages, 4096 bytes at
// offset 3584 become a piece of 512 bytes and one of 3584, so PRP2 is a plain page address. The
// length must not be zero, because the first page is used unconditionally.
ScatteredBuffer scatter(Host& host, uint32_t page_size, uint64_t len, uint32_t first_offset,
                        bool chained) {
  ScatteredBuffer b;
  uint64_t left = len;
  uint32_t offset = first_offset;
  while (left > 0) {
    b.pages.push_back(host.buffer(page_size));
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, page_size - offset));
    b.pieces.emplace_back(b.pages.back().host + offset, n);
    left -= n;
    // Only PRP1 may point into the middle of a page, so the remaining pages start at 0.
    offset = 0;
  }
  b.prp1 = b.pages[0].paddr + first_offset;
  if (b.pages.size() == 2) b.prp2 = b.pages[1].paddr;
  if (b.pages.size() > 2) {
    const DmaRegion list = host.buffer(page_size);
    const DmaRegion list2 = host.buffer(page_size);
    uint8_t* slot = list.host;
    b.prp2 = list.paddr;
    if (chained) {
      // Two slots at the end of the first list page: one page, then the next list page
      // (which only makes sense when more than two pages follow PRP1).
      EXPECT_GT(b.pages.size(), 3u);
      // Starting 16 bytes before the end leaves two 8-byte slots. When more entries remain than
      // fit, the last slot of a list page is read as the address of the next list page, so this
      // reaches the chaining case without hundreds of data pages.
      slot = list.host + page_size - 16;
      b.prp2 = list.paddr + page_size - 16;
      nvme::put64(slot, b.pages[1].paddr);
      nvme::put64(slot + 8, list2.paddr);
      slot = list2.host;
    }
    // In the chained form page 1 already has its slot in the first list page, so the second list
    // starts with page 2.
    for (size_t i = chained ? 2 : 1; i < b.pages.size(); ++i, slot += 8) {
      nvme::put64(slot, b.pages[i].paddr);
    }
  }
  // The filler makes stray writes beside the pieces visible. The list pages are not in this vector
  // and keep their entries.
  for (const DmaRegion& p : b.pages) std::memset(p.host, 0xCC, p.size);
  return b;
}

// Each shape is written through the queue and read directly, then written directly and read
// through the queue. An error in the PRP walk cannot cancel itself out, because the direct path
// uses no PRPs.
TEST_F(NvmeQueueTest, DataMovesByEveryPrpShapeAndMatchesTheDirectPath) {
  // The rows cover the ways a transfer can meet page boundaries. The largest one, 256 * 512 =
  // 131072 bytes at offset 512, needs 33 pages: 3584 bytes, 31 full pages and a last 512 bytes.
  const Shape shapes[] = {
      {"one page", 0, 1, 8, 0, false},
      {"part of a page at an offset", 0, 1, 2, 1024, false},
      {"offset spills into PRP2", 0, 1, 8, 3584, false},
      {"PRP1 and PRP2", 0, 2, 2, 0, false},
      {"PRP list", 0, 2, 6, 0, false},
      {"chained PRP list", 0, 2, 6, 0, true},
      {"largest transfer", 0, 1, 256, 512, false},
      {"8 KiB memory pages", 1, 2, 8, 4096, true},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    NvmeControllerConfig cfg = config();
    ASSERT_NO_FATAL_FAILURE(start(cfg));
    ASSERT_TRUE(host_->enable(16, s.mps));
    Host::Queue q = host_->create_pair(1, 16);
    const uint32_t shift = s.nsid == 1 ? 9 : 12;
    const uint64_t len = uint64_t{s.blocks} << shift;
    const uint32_t page_size = 4096u << s.mps;
    const uint64_t lba = 5;

    // Host → drive through the queue, checked on the direct path.
    ScatteredBuffer out = scatter(*host_, page_size, len, s.first_offset, s.chained);
    const auto data = pattern(len, s.blocks);
    size_t at = 0;
    for (auto [p, n] : out.pieces) {
      std::memcpy(p, data.data() + at, n);
      at += n;
    }
    Cqe c = host_->run(q, rw_sqe(nvme::kIoWrite, lba, s.blocks, out.prp1, out.prp2, 0, s.nsid));
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(read_direct(lba, s.blocks, s.nsid), data);

    // Drive → host: written directly, read through the queue into the same shape; bytes
    // beside the pieces stay untouched.
    const auto data2 = pattern(len, s.blocks + 100);
    write_direct(lba, data2, s.nsid);
    // New pages full of filler, so bytes from the first half of the test cannot pass as the result
    // of the read.
    ScatteredBuffer in = scatter(*host_, page_size, len, s.first_offset, s.chained);
    c = host_->run(q, rw_sqe(nvme::kIoRead, lba, s.blocks, in.prp1, in.prp2, 0, s.nsid));
    ASSERT_EQ(c.status, 0);
    std::vector<uint8_t> got;
    for (auto [p, n] : in.pieces) got.insert(got.end(), p, p + n);
    EXPECT_EQ(got, data2);
    // With an offset, byte 0 of the first page lies before the data and must still be filler;
    // without one it is the first data byte.
    EXPECT_EQ(in.pages[0].host[0], s.first_offset != 0 ? 0xCC : data2[0]);
    const auto [last, last_len] = in.pieces.back();
    // The byte after the last piece is inside its page only if the piece starts at offset 0 and is
    // shorter than the page. A last piece that is also the first is left out, since its offset
    // could put that byte beyond the page.
    if (last_len < page_size && last != in.pages[0].host + s.first_offset) {
      EXPECT_EQ(last[last_len], 0xCC) << "past the end of the last piece";
    }
  }
}

// Zeroing has to hide both the durable copy of a block and a newer cached one. Blocks next to the
// zeroed ranges must keep their data.
TEST_F(NvmeQueueTest, WriteZeroesAndDeallocateReadBackZeros) {
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  const auto data = pattern(32 * 512, 7);
  // FUA makes these 32 blocks durable at once, so the next write leaves blocks 4 and 5 with a
  // different cached version on top.
  write_direct(0, data, 1, nvme::kCdw12Fua);
  write_direct(4, pattern(2 * 512, 8));  // cached over the durable copy

  // Covers blocks 2 to 5: two with just a durable copy and two that are also cached.
  EXPECT_EQ(host_->run(q1_, rw_sqe(nvme::kIoWriteZeroes, 2, 4)).status, 0);
  const DmaRegion ranges = host_->buffer(4096);
  auto put_range = [&](int i, uint64_t lba, uint32_t blocks) {
    nvme::put32(ranges.host + i * 16 + nvme::kDsmRangeBlocks, blocks);
    nvme::put64(ranges.host + i * 16 + nvme::kDsmRangeSlba, lba);
  };
  put_range(0, 10, 3);
  put_range(1, 20, 1);
  put_range(2, 30, 0);  // empty ranges are allowed and do nothing
  // The range count is stored minus one, so 2 means the three ranges above.
  EXPECT_EQ(host_->run(q1_, make_sqe(nvme::kIoDatasetManagement, 1, 2, nvme::kDsmDeallocate, 0,
                                     ranges.paddr))
                .status,
            0);
  // Without the deallocate attribute the ranges are hints only.
  put_range(0, 0, 32);
  EXPECT_EQ(host_->run(q1_, make_sqe(nvme::kIoDatasetManagement, 1, 0, 0, 0, ranges.paddr)).status,
            0);
  EXPECT_EQ(direct_io(rw_sqe(nvme::kIoWriteZeroes, 31, 1)).status, 0);
  // Queued and direct commands both count, by opcode.
  EXPECT_EQ(ctrl_->io_commands(nvme::kIoWriteZeroes), 2u);
  EXPECT_EQ(ctrl_->io_commands(nvme::kIoDatasetManagement), 2u);
  // Has to come before the read-backs below, which are counted as reads themselves.
  EXPECT_EQ(ctrl_->io_commands(nvme::kIoRead), 0u);

  auto expected = data;
  // Blocks 2 to 5 and 31 come from write zeroes, 10 to 12 and 20 from deallocate. Block 30 is
  // missing because its range was empty.
  for (uint64_t lba : {2, 3, 4, 5, 10, 11, 12, 20, 31}) {
    std::fill(expected.begin() + lba * 512, expected.begin() + (lba + 1) * 512, 0);
  }
  EXPECT_EQ(read_queued(0, 16), std::vector<uint8_t>(expected.begin(), expected.begin() + 8192));
  EXPECT_EQ(read_direct(0, 32), expected);
}

// All rows share one controller and its queues, so a rejected command must also leave them usable
// for the next row. The do-not-retry flag is checked along with the status code.
TEST_F(NvmeQueueTest, BadCommandsGetTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  const DmaRegion buf = host_->buffer(2 * 4096);
  const DmaRegion ranges = host_->buffer(4096);
  nvme::put32(ranges.host + nvme::kDsmRangeBlocks, 4);
  // Four blocks from 8190 would end at 8194, past the 8192 blocks of the namespace.
  nvme::put64(ranges.host + nvme::kDsmRangeSlba, 8190);
  Sqe fused = make_sqe(nvme::kIoFlush, 1);
  fused[nvme::kSqeFlags] = 1;
  Sqe sgl = make_sqe(nvme::kAdminIdentify, 0, 1, 0, 0, buf.paddr);
  // Bit 6 selects an SGL data pointer. Like the fused bit above, it falls in the mask 0xC3 that
  // uses_unsupported_flags() tests.
  sgl[nvme::kSqeFlags] = 0x40;

  constexpr uint8_t G = nvme::kSctGeneric;
  constexpr uint8_t S = nvme::kSctCommandSpecific;
  struct Case {
    const char* name;
    bool admin;
    Sqe sqe;
    uint8_t sct;
    uint8_t sc;
    bool dnr;
  };
  // Most rows sit just past a limit: block 8191 plus 2, 257 blocks where 256 are allowed, or 1024
  // in the size field for 1025 entries. The write at UINT64_MAX catches a range check that adds
  // first, because the sum wraps to 0. The PRP outside memory is the one error here that may be
  // retried.
  const Case cases[] = {
      {"read past the last block", false, rw_sqe(nvme::kIoRead, 8191, 2, buf.paddr), G,
       nvme::kScLbaOutOfRange, true},
      {"write at the top of the LBA space", false,
       rw_sqe(nvme::kIoWrite, UINT64_MAX, 1, buf.paddr), G, nvme::kScLbaOutOfRange, true},
      {"write zeroes past the end", false, rw_sqe(nvme::kIoWriteZeroes, 8192, 1), G,
       nvme::kScLbaOutOfRange, true},
      {"deallocate past the end", false,
       make_sqe(nvme::kIoDatasetManagement, 1, 0, nvme::kDsmDeallocate, 0, ranges.paddr), G,
       nvme::kScLbaOutOfRange, true},
      {"namespace 0", false, rw_sqe(nvme::kIoRead, 0, 1, buf.paddr, 0, 0, 0), G,
       nvme::kScInvalidNamespace, true},
      {"namespace 3", false, rw_sqe(nvme::kIoRead, 0, 1, buf.paddr, 0, 0, 3), G,
       nvme::kScInvalidNamespace, true},
      {"unknown I/O opcode", false, make_sqe(0x7F, 1), G, nvme::kScInvalidOpcode, true},
      {"one block beyond MDTS", false, rw_sqe(nvme::kIoRead, 0, 257, buf.paddr), G,
       nvme::kScInvalidField, true},
      {"PRP1 not dword aligned", false, rw_sqe(nvme::kIoRead, 0, 1, buf.paddr + 2), G,
       nvme::kScInvalidPrpOffset, true},
      {"PRP1 outside memory", false, rw_sqe(nvme::kIoRead, 0, 1, 0x1000), G,
       nvme::kScDataTransferError, false},
      {"fused command", false, fused, G, nvme::kScInvalidField, true},
      {"SGL data pointer", true, sgl, G, nvme::kScInvalidField, true},
      {"unknown admin opcode", true, make_sqe(0xC0), G, nvme::kScInvalidOpcode, true},
      {"SQ on a missing CQ", true,
       make_sqe(nvme::kAdminCreateIoSq, 0, (15u << 16) | 2, (9u << 16) | 1, 0, buf.paddr), S,
       nvme::kScCompletionQueueInvalid, true},
      {"CQ above CAP.MQES", true,
       make_sqe(nvme::kAdminCreateIoCq, 0, (1024u << 16) | 2, 1, 0, buf.paddr), S,
       nvme::kScInvalidQueueSize, true},
      {"CQ id in use", true, make_sqe(nvme::kAdminCreateIoCq, 0, (15u << 16) | 1, 1, 0, buf.paddr),
       S, nvme::kScInvalidQueueId, true},
      {"CQ id above the queue count", true,
       make_sqe(nvme::kAdminCreateIoCq, 0, (15u << 16) | 65, 1, 0, buf.paddr), S,
       nvme::kScInvalidQueueId, true},
      {"CQ that is not contiguous", true,
       make_sqe(nvme::kAdminCreateIoCq, 0, (15u << 16) | 2, 0, 0, buf.paddr), G,
       nvme::kScInvalidField, true},
      {"delete a CQ an SQ still uses", true, make_sqe(nvme::kAdminDeleteIoCq, 0, 1), S,
       nvme::kScInvalidQueueDeletion, true},
      {"delete the admin SQ", true, make_sqe(nvme::kAdminDeleteIoSq, 0, 0), S,
       nvme::kScInvalidQueueId, true},
      {"security receive without security", true,
       make_sqe(nvme::kAdminSecurityReceive, 0, 1u << 24, 512, 0, buf.paddr), G,
       nvme::kScInvalidOpcode, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cqe got = c.admin ? host_->run_admin(c.sqe) : host_->run(q1_, c.sqe);
    EXPECT_EQ(nvme::status_sct(got.status), c.sct);
    EXPECT_EQ(nvme::status_sc(got.status), c.sc);
    EXPECT_EQ(nvme::status_dnr(got.status), c.dnr);
  }
  // The direct path refuses a buffer shorter than the transfer.
  std::vector<uint8_t> small(100);
  // The data port compares the transfer length with the 100 bytes offered and fails before
  // anything is copied.
  EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminIdentify, 0, 1), small).status,
            nvme::make_status(G, nvme::kScDataTransferError, true));
  // After all that the queues still work.
  EXPECT_EQ(host_->run(q1_, make_sqe(nvme::kIoFlush, 1)).status, 0);
}

// --- faults ------------------------------------------------------------------------------

class NvmeFaultTest : public ControllerFixture, public ::testing::WithParamInterface<bool> {};

// Fault rules are matched by opcode, block range and count. The parameter is the do-not-retry
// flag, which has to reach the host unchanged.
TEST_P(NvmeFaultTest, InjectedErrorsHitTheRightCommandsAndMoveNoData) {
  const bool dnr = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  const uint16_t media = nvme::make_status(nvme::kSctMedia, nvme::kScUnrecoveredReadError, dnr);
  // The rule skips the first matching read, fails the second and is then spent.
  ctrl_->add_fault(NvmeFault{.opcode = nvme::kIoRead, .nth = 2, .status = media});
  const DmaRegion buf = host_->buffer(4096);
  EXPECT_EQ(host_->run(q1_, rw_sqe(nvme::kIoRead, 0, 1, buf.paddr)).status, 0);
  EXPECT_EQ(host_->run(q1_, rw_sqe(nvme::kIoRead, 0, 1, buf.paddr)).status, media);
  EXPECT_EQ(host_->run(q1_, rw_sqe(nvme::kIoRead, 0, 1, buf.paddr)).status, 0) << "used up";
  EXPECT_EQ(ctrl_->io_commands(nvme::kIoRead), 3u) << "a faulted command counts as given";
  EXPECT_EQ(ctrl_->data_bytes(false), 2u * 512) << "a faulted command moves no data";

  const uint16_t internal = nvme::make_status(nvme::kSctGeneric, nvme::kScInternalError, dnr);
  // Without nth the rule applies to each write that touches blocks 100 to 107. The writes below
  // cover 96 to 99, 104 to 107, 107 alone and 108 to 111, so both edges are tested from inside and
  // outside.
  ctrl_->add_fault(NvmeFault{
      .opcode = nvme::kIoWrite, .lba_first = 100, .lba_count = 8, .status = internal});
  const auto data = pattern(4 * 512, 3);
  EXPECT_EQ(write_queued(96, data).status, 0) << "touching the range from below";
  EXPECT_EQ(write_queued(104, data).status, internal);
  EXPECT_EQ(write_queued(104, data).status, internal) << "nth 0 stays";
  std::vector<uint8_t> one(data.begin(), data.begin() + 512);
  EXPECT_EQ(direct_io(rw_sqe(nvme::kIoWrite, 107, 1), one).status, internal)
      << "the direct path counts too";
  EXPECT_EQ(write_queued(108, data).status, 0) << "touching the range from above";
  // Two writes of 4 blocks each executed, which gives 4096 bytes.
  EXPECT_EQ(ctrl_->data_bytes(true), 2u * data.size()) << "only the two writes that executed";
  EXPECT_EQ(read_direct(104, 4), std::vector<uint8_t>(4 * 512, 0)) << "a failed write moved data";

  ctrl_->add_fault(NvmeFault{.admin = true, .opcode = nvme::kAdminIdentify, .nth = 1,
                             .status = internal});
  std::vector<uint8_t> id(4096);
  EXPECT_EQ(direct_io(make_sqe(nvme::kAdminIdentify, 1), id).status,
            nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidOpcode, true))
      << "an admin rule does not hit an I/O command of the same opcode";
  // The rule for the first match still fires here, so the I/O command before it did not use it up.
  EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminIdentify, 0, 1), id).status, internal);
  EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminIdentify, 0, 1), id).status, 0);

  ctrl_->clear_faults();
  EXPECT_EQ(write_queued(104, data).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Dnr, NvmeFaultTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dnr" : "Retry"; });

// Without hold, a delayed command stays invisible to the host until its time while other queues
// continue. The test moves the clock by hand, so the limit can be checked exactly.
TEST_F(NvmeQueueTest, InjectedLatencyHoldsTheCompletionUntilItsTime) {
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  Host::Queue q2 = host_->create_pair(2, 16);
  const auto data = pattern(512, 9);
  write_direct(3, data);
  ctrl_->add_fault(NvmeFault{.opcode = nvme::kIoRead, .latency = 5ms});

  const DmaRegion buf = host_->buffer(4096);
  host_->submit(q1_, rw_sqe(nvme::kIoRead, 3, 1, buf.paddr));
  host_->submit(q2, make_sqe(nvme::kIoFlush, 1));
  for (int i = 0; i < 3; ++i) ctrl_->poll_once();
  EXPECT_TRUE(host_->peek(q2)) << "other queues go on";
  EXPECT_FALSE(host_->peek(q1_));
  // At 4 of 5 ms the completion must still be missing; one more millisecond reaches the deadline,
  // which counts as due.
  now_ns_ += std::chrono::nanoseconds(4ms).count();
  ctrl_->poll_once();
  EXPECT_FALSE(host_->peek(q1_));
  now_ns_ += std::chrono::nanoseconds(1ms).count();
  ctrl_->poll_once();
  auto c = host_->peek(q1_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.host, buf.host + 512), data);

  // The direct path waits through the configured sleep.
  EXPECT_EQ(read_direct(3, 1), data);
  // The sum is exactly one latency: the rule still applied to the direct read, and the queued read
  // waited by the clock without sleeping.
  EXPECT_EQ(slept_ns_.load(), std::chrono::nanoseconds(5ms).count());
}

// A held command moves its data only at its time, after later ones of its own queue and of
// others overtook it; a reset meanwhile drops it unexecuted.
TEST_F(NvmeQueueTest, AHeldWriteLandsAtItsTimeAfterLaterWrites) {
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  Host::Queue q2 = host_->create_pair(2, 16);
  const auto old_bytes = pattern(512, 1), new_bytes = pattern(512, 2), other = pattern(512, 3);
  // Limited to the first match, so the two writes submitted after it are not held.
  ctrl_->add_fault(NvmeFault{.opcode = nvme::kIoWrite, .nth = 1, .latency = 5ms, .hold = true});
  const DmaRegion a = host_->buffer(4096), b = host_->buffer(4096), c = host_->buffer(4096);
  std::memcpy(a.host, old_bytes.data(), 512);
  std::memcpy(b.host, new_bytes.data(), 512);
  std::memcpy(c.host, other.data(), 512);
  host_->submit(q1_, rw_sqe(nvme::kIoWrite, 7, 1, a.paddr));
  host_->submit(q1_, rw_sqe(nvme::kIoWrite, 8, 1, c.paddr));
  // Targets the same block as the held write, so the final content shows which of the two ran
  // last.
  host_->submit(q2, rw_sqe(nvme::kIoWrite, 7, 1, b.paddr));
  for (int i = 0; i < 3; ++i) ctrl_->poll_once();
  ASSERT_EQ(ctrl_->held_commands().size(), 1u);
  EXPECT_EQ(ctrl_->held_commands()[0].slba, 7u);
  EXPECT_EQ(read_direct(7, 1), new_bytes) << "the later write on another queue went first";
  EXPECT_EQ(read_direct(8, 1), other) << "the later write on its own queue went first";
  // This is the answer to the block 8 write, which completes although an earlier command of the
  // same queue is still open.
  auto done = host_->peek(q1_);
  ASSERT_TRUE(done);
  now_ns_ += std::chrono::nanoseconds(5ms).count();
  ctrl_->poll_once();
  EXPECT_TRUE(ctrl_->held_commands().empty());
  EXPECT_EQ(read_direct(7, 1), old_bytes) << "the held write landed last";

  // The first rule was spent on its one match, so a second hold needs a new one.
  ctrl_->add_fault(NvmeFault{.opcode = nvme::kIoWrite, .nth = 1, .latency = 5ms, .hold = true});
  host_->submit(q2, rw_sqe(nvme::kIoWrite, 9, 1, a.paddr));
  ctrl_->poll_once();
  ASSERT_EQ(ctrl_->held_commands().size(), 1u);
  ctrl_->power_cut();
  EXPECT_TRUE(ctrl_->held_commands().empty());
  EXPECT_EQ(read_direct(9, 1), std::vector<uint8_t>(512, 0)) << "a dropped command moved no data";
}

// A stalled I/O path takes nothing from its queues until the stall ends: a write's data is
// read from the host's buffer then, as it is by that time, and a reset meanwhile drops the
// command with its queue. Admin commands are served throughout.
TEST_F(NvmeQueueTest, AStalledIoPathMovesDataOnlyWhenTheStallEnds) {
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  const auto before = pattern(512, 1), late = pattern(512, 2);
  write_direct(7, pattern(512, 0));
  // The stall lasts 10 ms on the test's clock, so polling alone cannot end it.
  ctrl_->stall_io(10ms);
  const DmaRegion buf = host_->buffer(4096);
  std::memcpy(buf.host, before.data(), before.size());
  host_->submit(q1_, rw_sqe(nvme::kIoWrite, 7, 1, buf.paddr));
  for (int i = 0; i < 3; ++i) ctrl_->poll_once();
  EXPECT_FALSE(host_->peek(q1_));
  EXPECT_EQ(host_->run_admin(make_sqe(nvme::kAdminGetFeatures, 0, 6)).status, 0) << "admin goes on";
  std::memcpy(buf.host, late.data(), late.size());  // the host reuses the page
  now_ns_ += std::chrono::nanoseconds(10ms).count();
  ctrl_->poll_once();
  auto c = host_->peek(q1_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 0);
  EXPECT_EQ(read_direct(7, 1), late);

  // Stalled again, then reset: the queue goes with the command, nothing is written.
  ctrl_->stall_io(10ms);
  host_->submit(q1_, rw_sqe(nvme::kIoWrite, 7, 1, buf.paddr));
  // The buffer now differs from what block 7 holds. If the dropped write ran after all, the last
  // read would return these bytes.
  std::memcpy(buf.host, before.data(), before.size());
  host_->disable();
  ASSERT_TRUE(host_->enable());
  q1_ = host_->create_pair(1, 16);
  // Passes the end of the stall, so a command that had survived the reset would now be executed.
  now_ns_ += std::chrono::nanoseconds(10ms).count();
  for (int i = 0; i < 3; ++i) ctrl_->poll_once();
  EXPECT_EQ(read_direct(7, 1), late);
}

// Models a device that is gone from the bus: register reads give all ones, and a command submitted
// just before gets no completion.
TEST_F(NvmeQueueTest, AVanishedControllerReadsAllOnesAndAnswersNothing) {
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  ASSERT_EQ(write_queued(0, pattern(512, 1)).status, 0);
  const DmaRegion buf = host_->buffer(4096);
  host_->submit(q1_, rw_sqe(nvme::kIoRead, 0, 1, buf.paddr));
  ctrl_->vanish();
  EXPECT_TRUE(ctrl_->vanished());
  EXPECT_EQ(host_->reg32(nvme::kRegCsts), 0xFFFFFFFFu);
  EXPECT_EQ(host_->reg64(nvme::kRegCap), ~uint64_t{0});
  EXPECT_EQ(ctrl_->poll_once(), 0);
  EXPECT_FALSE(host_->peek(q1_));

  NvmeCompletion c;
  std::vector<uint8_t> data(4096);
  // The failure is the return value and not an NVMe status, because no controller is left to
  // complete the command.
  EXPECT_EQ(ctrl_->admin(make_sqe(nvme::kAdminIdentify, 0, 1), data, &c), -ENODEV);
  EXPECT_EQ(ctrl_->io(rw_sqe(nvme::kIoRead, 0, 1), data, &c), -ENODEV);
  ctrl_->power_cut();
  EXPECT_EQ(host_->reg32(nvme::kRegCsts), 0xFFFFFFFFu) << "gone is gone";
}

// --- power and persistence --------------------------------------------------------------

enum class Cache { kOn, kSwitchedOff, kAbsent };

class NvmePowerCutTest : public ControllerFixture, public ::testing::WithParamInterface<Cache> {};

// Four writes of 8 blocks each differ in how they are protected: flushed, plain, FUA and plain on
// the direct path. With the cache on, the two plain ones read back as zeros after the cut; with it
// off or absent, all four survive.
TEST_P(NvmePowerCutTest, OnlyUnflushedCachedWritesAreLost) {
  NvmeControllerConfig cfg = config();
  cfg.volatile_write_cache = GetParam() != Cache::kAbsent;
  ASSERT_NO_FATAL_FAILURE(start_ready(cfg));
  if (GetParam() == Cache::kSwitchedOff) {
    // Feature 6 is the volatile write cache, and the value 0 turns it off.
    ASSERT_EQ(host_->run_admin(make_sqe(nvme::kAdminSetFeatures, 0, 6, 0)).status, 0);
  }
  const auto a = pattern(4096, 1), b = pattern(4096, 2), c = pattern(4096, 3),
             d = pattern(4096, 4);
  ASSERT_EQ(write_queued(0, a).status, 0);
  ASSERT_EQ(host_->run(q1_, make_sqe(nvme::kIoFlush, 1)).status, 0);
  ASSERT_EQ(write_queued(8, b).status, 0);
  ASSERT_EQ(write_queued(16, c, nvme::kCdw12Fua).status, 0);
  write_direct(24, d);

  ctrl_->power_cut();
  // The cut also resets the registers, so the host has to enable the controller and create its
  // queues again.
  EXPECT_EQ(host_->reg32(nvme::kRegCsts), 0u);
  EXPECT_EQ(host_->reg32(nvme::kRegCc), 0u);
  ASSERT_TRUE(host_->enable());
  q1_ = host_->create_pair(1, 16);

  const bool lost = GetParam() == Cache::kOn;
  const std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(read_queued(0, 8), a) << "flushed";
  EXPECT_EQ(read_queued(8, 8), lost ? zeros : b);
  EXPECT_EQ(read_queued(16, 8), c) << "FUA";
  EXPECT_EQ(read_direct(24, 8), lost ? zeros : d);

  std::vector<uint8_t> log(512);
  // Asks for log page 2, the health log. The length is given in dwords minus one: 127 means 128
  // dwords, or 512 bytes.
  ASSERT_EQ(direct_admin(make_sqe(nvme::kAdminGetLogPage, 0xFFFFFFFF, 2 | (127u << 16)), log)
                .status,
            0);
  EXPECT_EQ(nvme::get64(log.data() + nvme::kSmartUnsafeShutdowns), 1u);
  // One cycle for the first start and one for the power coming back after the cut.
  EXPECT_EQ(nvme::get64(log.data() + nvme::kSmartPowerCycles), 2u);
  if (GetParam() != Cache::kAbsent) {
    // Switching the cache off lasts until power is lost, so even that variant reads 1 here.
    EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminGetFeatures, 0, 6)).dw0, 1u)
        << "the cache comes back on with power";
  }
}

INSTANTIATE_TEST_SUITE_P(Cache, NvmePowerCutTest,
                         ::testing::Values(Cache::kOn, Cache::kSwitchedOff, Cache::kAbsent),
                         [](const auto& info) {
                           switch (info.param) {
                             case Cache::kOn: return "On";
                             case Cache::kSwitchedOff: return "SwitchedOff";
                             default: return "Absent";
                           }
                         });

// A shutdown request has to make cached data durable, so that a power cut after it loses nothing.
TEST_F(NvmeQueueTest, ShutdownNotificationWritesTheCacheBack) {
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  const auto b = pattern(4096, 2);
  ASSERT_EQ(write_queued(8, b).status, 0);
  // Sets the shutdown field to 1, a normal shutdown, and keeps the other bits of the register as
  // they are.
  host_->set_reg32(nvme::kRegCc, host_->reg32(nvme::kRegCc) | (1u << 14));
  // The mask 0xC selects the shutdown status. The loop is bounded, so a controller that does not
  // react fails the test and does not hang it.
  for (int i = 0; i < 100 && (host_->reg32(nvme::kRegCsts) & 0xC) == 0; ++i) ctrl_->poll_once();
  EXPECT_EQ(host_->reg32(nvme::kRegCsts) & 0xC, nvme::kCstsShutdownComplete);
  ctrl_->power_cut();
  // Reads directly without enabling again: plain I/O on this path does not need an enabled
  // controller.
  EXPECT_EQ(read_direct(8, 8), b);
}

// The image file outlives the controller. An orderly restart keeps cached data, while a restart
// after a power cut finds just what was durable.
TEST_F(NvmeQueueTest, SparseFileNamespaceSurvivesTheController) {
  NvmeControllerConfig cfg = config();
  cfg.namespaces[0].image_path = (dir_ / "ns1.img").string();
  const auto x = pattern(4096, 5), y = pattern(4096, 6);

  ASSERT_NO_FATAL_FAILURE(start_ready(cfg));
  ASSERT_EQ(write_queued(0, x).status, 0);  // cached; an orderly power-off writes it back
  ASSERT_NO_FATAL_FAILURE(start_ready(cfg));
  EXPECT_EQ(read_queued(0, 8), x);

  ASSERT_EQ(write_queued(8, y).status, 0);
  ctrl_->power_cut();
  ASSERT_NO_FATAL_FAILURE(start_ready(cfg));
  EXPECT_EQ(read_queued(0, 8), x);
  EXPECT_EQ(read_queued(8, 8), std::vector<uint8_t>(4096, 0)) << "lost with the power";
  // The file has the full 4 MiB of the namespace although few blocks were written.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "ns1.img"), 8192u * 512);
}

// --- concurrency -------------------------------------------------------------------------

TEST_F(NvmeQueueTest, FourQueuePairsDirectCallsAndTheControllerThreadTogether) {
  NvmeControllerConfig cfg = config();
  cfg.start_thread = true;
  // Replaces the hand-driven clock and sleep, which nothing would advance while the controller
  // runs on its own thread.
  cfg.now = nullptr;
  cfg.sleep = nullptr;
  ASSERT_NO_FATAL_FAILURE(start(cfg));
  ASSERT_TRUE(host_->enable());
  std::vector<Host::Queue> queues;
  // All pairs exist before the threads start, because each thread keeps a reference into this
  // vector and growing it could move the elements.
  for (uint16_t qid = 1; qid <= 4; ++qid) queues.push_back(host_->create_pair(qid, 8));

  constexpr int kCommands = 40;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Host::Queue& q = queues[t];
      const DmaRegion buf = host_->buffer(4096);
      // The first wrong answer ends the thread: a broken controller fails the test at
      // once instead of making every later command wait out the host's patience.
      for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < kCommands; ++k) {
          // Thread t uses blocks 1024 * t to 1024 * t + 319, and the direct calls use 6000 to
          // 6039. With no overlap, each read has one correct answer whatever the timing.
          const uint64_t lba = 1024u * t + 8u * k;
          // The seed depends on thread and command, so the read pass can rebuild the expected
          // bytes, and data from another thread or position does not match.
          const auto data = pattern(4096, t * 1000 + k);
          if (pass == 0) std::memcpy(buf.host, data.data(), data.size());
          const uint8_t op = pass == 0 ? nvme::kIoWrite : nvme::kIoRead;
          const Cqe c = host_->run(q, rw_sqe(op, lba, 8, buf.paddr));
          // The queue id in the completion must be the thread's own, which catches answers posted
          // to the wrong queue.
          if (c.status != 0 || c.sq_id != t + 1 ||
              (pass == 1 && std::memcmp(buf.host, data.data(), data.size()) != 0)) {
            bad.fetch_add(1);
            return;
          }
        }
      }
    });
  }
  // Meanwhile the storage-stack path asks for identity and health and does its own I/O.
  std::vector<uint8_t> id(4096), log(512);
  for (int k = 0; k < kCommands; ++k) {
    EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminIdentify, 0, 1), id).status, 0);
    EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminGetLogPage, 0, 2 | (127u << 16)), log).status, 0);
    const auto data = pattern(512, k);
    write_direct(6000 + k, data);
    EXPECT_EQ(read_direct(6000 + k, 1), data);
  }
  // The threads use locals of this test by reference and may still add to the error count, so they
  // have to end before it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace sim::testing
