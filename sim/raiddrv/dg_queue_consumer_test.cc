// The test engine behind the drive groups' queues: over hand-made submission entries (PRP
// forms, heads and phases, its controls, the faults it reports), then behind lumport.

#include "sim/raiddrv/dg_queue_consumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumport/lumport.h"
#include "port/kavridriver.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/dma_arena.h"
#include "sim/raiddrv/driver_wire.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/adapter.h"
#include "sim/storport/kernel.h"

namespace sim::raiddrv {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Kind = DgQueueConsumer::FaultKind;

// Blocks and memory pages have the same size here: a transfer of n blocks is n * kPage bytes, so
// at offset 0 it needs exactly n PRP page addresses.
constexpr uint64_t kPage = 4096;

// Two processors on two NUMA nodes give the driver a pool for each, so data pages can be taken
// from pool 1 while PRP lists come from pool 0.
json consumer_machine() {
  return json{{"format", 1},
              {"product_installed", false},
              {"raid_driver",
               {{"processors", 2}, {"numa_nodes", {0, 1}}, {"kernel_pool_pages", 1030}, {"gpu_pool_pages", 16}}}};
}

// i * 31 alone repeats every 256 bytes, which would make all pages equal; the i / 4096 term adds
// one per page, so swapped or repeated pages show up in a comparison. Page 1 of seed 7 therefore
// equals page 0 of seed 8, so choose seeds with that in mind.
Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + i / 4096);
  return b;
}

// Bytes 8 to 15 of a 16-byte completion entry. Because status keeps the phase in bit 0, success
// reads as 1 in the first round through the queue and as 0 in the second.
struct Cqe {
  uint16_t sq_head = 0;
  uint16_t sqid = 0;
  uint16_t cid = 0;
  uint16_t status = 0;  // with the phase bit
};

// Drives the consumer without a thread: tests write submission entries, ring the doorbell and call
// step() themselves, so the number of completions each pass returns is exact and can be asserted.
class DgQueueConsumerTest : public ::testing::Test {
 protected:
  DgQueueConsumerTest()
      : m_(consumer_machine()), driver_(*m_->raid_driver()), consumer_(driver_, m_->memory()) {}

  // The body runs before the members are destroyed, so m_ and its memory still exist when the
  // buffers are released.
  ~DgQueueConsumerTest() override {
    for (const sim::DmaRegion& r : regions_) m_->memory().release(r.paddr);
  }

  // A data buffer of its own in physical memory, as a request's data buffer is.
  sim::DmaRegion buffer(uint64_t pages) {
    sim::DmaRegion r;
    EXPECT_EQ(m_->memory().allocate(pages * kPage, &r), 0);
    // Recording the region hands its release to the destructor; a test must not release it as
    // well.
    regions_.push_back(r);
    return r;
  }

  // Pages of a pool and their physical addresses.
  std::vector<uint64_t> pool_pages(uint32_t pool, uint32_t count, std::vector<PVOID>* hosts) {
    hosts->assign(count, nullptr);
    EXPECT_EQ(kavri_alloc_pages(pool, count, hosts->data()), STATUS_SUCCESS);
    // The driver allocates this list, so it has to go back through FreePhyAddrList once its
    // entries are copied; the pages themselves stay with the caller, who frees them through hosts.
    PULONG64 list = nullptr;
    EXPECT_EQ(BuildPhyAddrListFromDmaPool(&list, count, pool, hosts->data()), STATUS_SUCCESS);
    std::vector<uint64_t> out(list, list + count);
    FreePhyAddrList(list);
    return out;
  }

  // Builds a 64-byte NVMe submission entry in place but does not announce it; the consumer sees it
  // only after ring(). Clearing the entry first matters when a slot is used again after a wrap.
  void sqe(uint32_t dg, uint32_t q, uint32_t slot, uint8_t opcode, uint16_t cid, uint64_t prp1 = 0, uint64_t prp2 = 0,
           uint64_t slba = 0, uint32_t blocks = 1) {
    auto* e = static_cast<uint8_t*>(kavri_vir_get_sq_vaddr(dg, q)) + 64 * slot;
    std::memset(e, 0, 64);
    e[0] = opcode;
    std::memcpy(e + 2, &cid, 2);
    const uint32_t nsid = 1;
    std::memcpy(e + 4, &nsid, 4);
    std::memcpy(e + 24, &prp1, 8);
    std::memcpy(e + 32, &prp2, 8);
    std::memcpy(e + 40, &slba, 8);
    // The block count is zero-based in the entry: 3 blocks are stored as 2, and the default of 1
    // as 0. Passing 0 blocks would wrap to 0xFFFFFFFF.
    const uint32_t nlb = blocks - 1;
    std::memcpy(e + 48, &nlb, 4);
  }

  // The doorbells are plain driver memory, so atomic_ref supplies the atomic access. Its default
  // ordering also keeps the entry bytes written earlier ahead of the doorbell store for a reader
  // that synchronizes with it.
  static std::atomic_ref<uint32_t> doorbell(uint32_t dg, uint32_t offset) {
    auto* db = static_cast<uint8_t*>(kavri_vir_get_dbs_vaddr(dg));
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(db + offset));
  }
  // Each queue has 8 bytes in the group's doorbell page, the SQ tail first and the CQ head 4 bytes
  // later: queue 1 uses offsets 8 and 12. The tail is the slot after the last entry, so ringing 1
  // announces slot 0.
  static void ring(uint32_t dg, uint32_t q, uint32_t tail) { doorbell(dg, 8 * q).store(tail); }
  static void cq_head(uint32_t dg, uint32_t q, uint32_t head) { doorbell(dg, 8 * q + 4).store(head); }

  // Copies the entry as it stands without looking at the phase, so it means something only after a
  // step() that is known to have posted to this slot.
  static Cqe cqe(uint32_t dg, uint32_t q, uint32_t slot) {
    const auto* e = static_cast<const uint8_t*>(kavri_vir_get_cq_vaddr(dg, q)) + 16 * slot;
    Cqe c;
    std::memcpy(&c.sq_head, e + 8, 2);
    std::memcpy(&c.sqid, e + 10, 2);
    std::memcpy(&c.cid, e + 12, 2);
    std::memcpy(&c.status, e + 14, 2);
    return c;
  }

  // A one-command round on queue 1 of group 0 (slot `slot`): its completion entry.
  Cqe one(uint32_t slot, uint8_t opcode, uint16_t cid, uint64_t prp1, uint64_t prp2, uint64_t slba, uint32_t blocks) {
    // Slots must be used in order with nothing else pending. The completion lands in the CQ slot
    // of the same number only because each earlier command on this queue posted exactly one entry.
    sqe(0, 1, slot, opcode, cid, prp1, prp2, slba, blocks);
    ring(0, 1, slot + 1);
    EXPECT_EQ(consumer_.step(), 1);
    return cqe(0, 1, slot);
  }

  // Declaration order matters: driver_ and consumer_ refer into the machine, so m_ is constructed
  // before them and destroyed after them.
  ScopedMachine m_;
  RaidDriver& driver_;
  DgQueueConsumer consumer_;
  std::vector<sim::DmaRegion> regions_;
};

// Every PRP form the miniport builds moves the bytes both ways: PRP1 alone, PRP1 and PRP2,
// a PRP list by a pool page's tagged host address or by a physical address, PRP1 with an
// offset; data in request buffers or in pool pages of either node.
TEST_F(DgQueueConsumerTest, WritesAndReadsMoveDataThroughEveryPrpForm) {
  // kNone leaves PRP2 as the second page's address, or 0 for a single page; the other two make
  // PRP2 point to a list, by tagged host address or by physical address.
  enum class List { kNone, kTagged, kPhysical };
  struct Case {
    const char* name;
    uint32_t blocks;
    bool pool_data;  // data in pool pages of node 1, else in a buffer
    uint32_t offset; // of PRP1 in its page (buffer data only)
    List list;
  };
  // An offset can add a page: one block at offset 512 touches two pages and still needs no list,
  // while three blocks at offset 2048 touch four pages, so the list has three entries.
  const Case cases[] = {
      {"one page", 1, false, 0, List::kNone},         {"two pages", 2, false, 0, List::kNone},
      {"tagged list", 3, false, 0, List::kTagged},    {"physical list", 5, false, 0, List::kPhysical},
      {"pool pages", 4, true, 0, List::kTagged},      {"offset spans two pages", 1, false, 512, List::kNone},
      {"offset and list", 3, false, 2048, List::kTagged},
  };
  uint32_t slot = 0;
  uint64_t lba = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t length = uint64_t{c.blocks} * kPage;
    // Rounds up to whole pages: for offset 512 and one block, (512 + 4096 + 4095) / 4096 = 2.
    const uint64_t pages = (c.offset + length + kPage - 1) / kPage;
    std::vector<PVOID> hosts;
    std::vector<uint64_t> addresses;
    uint8_t* data = nullptr;
    sim::DmaRegion buf;
    if (c.pool_data) {
      addresses = pool_pages(1, static_cast<uint32_t>(pages), &hosts);
    } else {
      buf = buffer(pages);
      data = buf.host + c.offset;
      for (uint64_t i = 0; i < pages; ++i) addresses.push_back(buf.paddr + i * kPage);
      // Only PRP1 may carry an offset; the addresses of the later pages stay page aligned.
      addresses[0] += c.offset;
    }
    const Bytes written = pattern(length, static_cast<uint8_t>(slot));
    // Pool pages need not be adjacent, so the pattern is spread page by page over their host
    // addresses. These cases have offset 0, which makes pages * kPage equal to the length.
    auto fill = [&](const Bytes& bytes) {
      if (c.pool_data) {
        for (size_t i = 0; i < pages; ++i) std::memcpy(hosts[i], bytes.data() + i * kPage, kPage);
      } else {
        std::memcpy(data, bytes.data(), bytes.size());
      }
    };
    auto contents = [&] {
      Bytes out(length);
      if (c.pool_data) {
        for (size_t i = 0; i < pages; ++i) std::memcpy(out.data() + i * kPage, hosts[i], kPage);
      } else {
        std::memcpy(out.data(), data, length);
      }
      return out;
    };
    // With two pages PRP2 is simply the second page; for more, the list branch below replaces this
    // value.
    uint64_t prp2 = pages > 1 ? addresses[1] : 0;
    std::vector<PVOID> list_page;
    if (c.list != List::kNone) {
      const std::vector<uint64_t> list_paddr = pool_pages(0, 1, &list_page);
      std::memset(list_page[0], 0, kPage);
      // PRP1 already covers the first page, so the list starts at addresses[1] and holds pages - 1
      // entries: four pages give three entries, 24 bytes.
      std::memcpy(list_page[0], addresses.data() + 1, 8 * (pages - 1));
      // A page-aligned host address has its low bits free for the tag. The value 1 goes with pool
      // 0, which this list page comes from; DmaOutsideLiveBuffersAndPagesIsReported puts 2 on such
      // a page and expects a refusal.
      prp2 = c.list == List::kTagged ? reinterpret_cast<uint64_t>(list_page[0]) | 1 : list_paddr[0];
    }

    fill(written);
    Cqe w = one(slot, 0x01, static_cast<uint16_t>(0x10 + slot), addresses[0], prp2, lba, c.blocks);
    EXPECT_EQ(w.status, 1) << "success, phase 1";
    EXPECT_EQ(w.cid, 0x10 + slot);
    EXPECT_EQ(w.sqid, 1);
    EXPECT_EQ(w.sq_head, slot + 1);
    EXPECT_EQ(consumer_.read_image(0, lba, c.blocks), written);
    ++slot;

    // Clearing the data first makes sure the pattern found afterwards was brought back by the read
    // and not left over from the write.
    fill(Bytes(length, 0));
    Cqe r = one(slot, 0x02, static_cast<uint16_t>(0x10 + slot), addresses[0], prp2, lba, c.blocks);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(contents(), written);
    ++slot;

    // The message is evaluated only when the check fails, so faults()[0] is not touched on an
    // empty list.
    EXPECT_TRUE(consumer_.faults().empty()) << consumer_.faults()[0].text;
    // Data pages came from pool 1 and the list page from pool 0; each goes back to its own pool,
    // and only after both commands have completed.
    if (!hosts.empty()) kavri_free_pages(1, static_cast<uint32_t>(hosts.size()), hosts.data());
    if (!list_page.empty()) kavri_free_pages(0, 1, list_page.data());
    // Moving on by the case's length gives each case blocks of its own, so a read cannot pass on
    // data an earlier case wrote.
    lba += c.blocks;
  }
  EXPECT_EQ(consumer_.read_image(0, 0, 1), Bytes(kPage, 0)) << "blocks never written read as zeros";
  EXPECT_EQ(consumer_.read_image(1, 100, 1), Bytes(kPage, 0)) << "each group has an image of its own";
  // A flush completes; an unknown opcode fails with Do Not Retry.
  EXPECT_EQ(one(slot, 0x00, 0x40, 0, 0, 0, 1).status, 1);
  // The status constants leave out the phase bit; the queue is still in its first round, so the
  // tests add 1.
  EXPECT_EQ(one(slot + 1, 0x09, 0x41, 0, 0, 0, 1).status, DgQueueConsumer::kInvalidOpcode | 1);
}

// Completions wait for room by the CQ head doorbell, wrap with the phase, and report the SQ
// head as far as commands were taken.
TEST_F(DgQueueConsumerTest, CompletionsRespectTheHeadsAndFlipThePhase) {
  // A queue other than the usual first one, so that doorbell offsets and entry addresses computed
  // from the group and queue numbers are exercised too.
  const uint32_t dg = 2;
  const uint32_t q = 70;
  for (uint32_t slot = 0; slot < 1023; ++slot) sqe(dg, q, slot, 0x00, static_cast<uint16_t>(slot));
  // The queue has 1024 slots. A tail equal to the head means empty, so at most 1023 entries can be
  // announced at a time.
  ring(dg, q, 1023);
  EXPECT_EQ(consumer_.step(), 1023) << "a completion queue holds depth - 1 entries";
  EXPECT_EQ(cqe(dg, q, 1022).cid, 1022);
  EXPECT_EQ(cqe(dg, q, 1022).sq_head, 1023);
  EXPECT_EQ(cqe(dg, q, 1022).sqid, q);

  sqe(dg, q, 1023, 0x00, 1023);
  sqe(dg, q, 0, 0x00, 2000);
  ring(dg, q, 1);  // the SQ wraps
  // With the SQ head at 1023 and the tail at 1, both commands are taken, slots 1023 and 0. Their
  // completions must wait: posting to CQ slot 1023 would move the CQ tail round to 0, equal to the
  // head, and a full queue would look empty.
  EXPECT_EQ(consumer_.step(), 0) << "no room until the miniport moves its CQ head";
  EXPECT_EQ(consumer_.outstanding(), 2u);
  cq_head(dg, q, 1);
  EXPECT_EQ(consumer_.step(), 1);
  Cqe last = cqe(dg, q, 1023);
  EXPECT_EQ(last.cid, 1023);
  EXPECT_EQ(last.status, 1) << "slot 1023 is still of the first round";
  // The SQ head counts commands taken, not completed: both were taken in the pass that posted
  // nothing, so it already reads 1 although CID 2000 is still waiting.
  EXPECT_EQ(last.sq_head, 1);
  // Head 1 freed just slot 1023. Filling slot 0 would bring the CQ tail to 1, the head again, so
  // the second completion waits for the next head move.
  EXPECT_EQ(consumer_.step(), 0) << "slot 0 is the one before the head";
  cq_head(dg, q, 900);
  EXPECT_EQ(consumer_.step(), 1);
  Cqe wrapped = cqe(dg, q, 0);
  EXPECT_EQ(wrapped.cid, 2000);
  EXPECT_EQ(wrapped.status, 0) << "the second round has phase 0";
  EXPECT_EQ(consumer_.outstanding(), 0u);
  EXPECT_EQ(consumer_.completed(), 1025u);
  EXPECT_TRUE(consumer_.faults().empty());

  // A group whose queues are set up again starts over once announced.
  std::memset(kavri_vir_get_cq_vaddr(dg, q), 0, 16 * 1024);
  std::memset(kavri_vir_get_dbs_vaddr(dg), 0, kPage);
  // Clearing the memory is not enough, since the consumer keeps its own positions and phase. Its
  // SQ head would still be 1, so the new tail of 1 would announce nothing; after the reset slot 0
  // is taken and completed with phase 1 again.
  consumer_.reset(dg);
  sqe(dg, q, 0, 0x00, 7);
  ring(dg, q, 1);
  EXPECT_EQ(consumer_.step(), 1);
  EXPECT_EQ(cqe(dg, q, 0).cid, 7);
  EXPECT_EQ(cqe(dg, q, 0).status, 1);
  EXPECT_EQ(cqe(dg, q, 0).sq_head, 1);
}

// All commands are flushes on one queue, with the CID equal to the submission slot. The CIDs read
// back from consecutive CQ slots therefore show the completion order directly, and the CQ position
// carries over from one control to the next.
TEST_F(DgQueueConsumerTest, DelayHoldReorderAndStopControlWhenCommandsComplete) {
  auto cids = [&](uint32_t from, uint32_t count) {
    std::vector<uint16_t> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(cqe(0, 1, from + i).cid);
    return out;
  };
  uint32_t tail = 0;
  // Writes the whole batch before ringing once, so a single pass can take all of it; the reorder
  // check needs its eight commands due together.
  auto submit = [&](uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++tail) sqe(0, 1, tail, 0x00, static_cast<uint16_t>(tail));
    ring(0, 1, tail);
  };

  consumer_.set_delay(2);
  submit(1);
  EXPECT_EQ(consumer_.step(), 0);
  EXPECT_EQ(consumer_.step(), 0);
  EXPECT_EQ(consumer_.step(), 1) << "two passes after the one that took it";
  consumer_.set_delay(0);

  consumer_.set_hold(true);
  submit(3);  // CIDs 1, 2, 3
  EXPECT_EQ(consumer_.step(), 0);
  EXPECT_EQ(consumer_.held().size(), 3u);
  EXPECT_EQ(consumer_.outstanding(), 3u);
  consumer_.set_hold(false);
  // Turning hold off affects only commands taken later; those already held stay until they are
  // released.
  EXPECT_EQ(consumer_.step(), 0) << "held until released";
  // The argument is a position in the held list, not a CID: position 2 among CIDs 1, 2, 3 is CID
  // 3, which is why 3 is posted first below. With two commands left, position 2 is out of range
  // and the second call returns false. Released commands are posted by the next step().
  ASSERT_TRUE(consumer_.release(2));
  EXPECT_FALSE(consumer_.release(2));
  EXPECT_EQ(consumer_.step(), 1);
  consumer_.set_hold(false);
  consumer_.release_all();
  EXPECT_EQ(consumer_.step(), 2);
  EXPECT_EQ(cids(1, 3), (std::vector<uint16_t>{3, 1, 2}));

  consumer_.set_reorder(7);
  submit(8);  // CIDs 4..11
  EXPECT_EQ(consumer_.step(), 8);
  std::vector<uint16_t> order = cids(4, 8);
  // First that no command is lost or doubled, then that the order really changed. The
  // three-iterator form reads as many elements from the second range as the first has, so both
  // must have eight.
  EXPECT_TRUE(std::is_permutation(order.begin(), order.end(), std::vector<uint16_t>{4, 5, 6, 7, 8, 9, 10, 11}.begin()));
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
  consumer_.set_reorder(0);

  consumer_.set_stopped(true);
  const uint64_t before = consumer_.taken();
  submit(1);
  EXPECT_EQ(consumer_.step(), 0);
  EXPECT_EQ(consumer_.taken(), before) << "a stopped engine takes nothing";
  consumer_.set_stopped(false);
  // The entry announced while the engine was stopped stays in the queue and is served on the first
  // pass afterwards. The 1 + 3 + 8 earlier completions put it in CQ slot 12.
  EXPECT_EQ(consumer_.step(), 1);
  EXPECT_EQ(cqe(0, 1, 12).cid, 12);
}

// A chosen status, with or without Do Not Retry, moves no data; a completion for a CID no
// command carries is posted as asked.
TEST_F(DgQueueConsumerTest, ChosenStatusesAndBogusCids) {
  sim::DmaRegion buf = buffer(1);
  const Bytes data = pattern(kPage, 3);
  std::memcpy(buf.host, data.data(), kPage);
  struct Case {
    uint16_t status;
  };
  uint32_t slot = 0;
  for (const Case c : {Case{cqe_status(0, 0x06, false)}, Case{cqe_status(2, 0x81, true)}}) {
    // Arms a failure for one command only; the loop arms it anew each time, and the write after
    // the loop shows that nothing lingers.
    consumer_.fail_next(c.status);
    EXPECT_EQ(one(slot, 0x01, static_cast<uint16_t>(slot), buf.paddr, 0, 5, 1).status, c.status | 1);
    EXPECT_EQ(consumer_.read_image(0, 5, 1), Bytes(kPage, 0)) << "a failed write moves nothing";
    ++slot;
  }
  EXPECT_EQ(one(slot, 0x01, 9, buf.paddr, 0, 5, 1).status, 1) << "only the next command fails";
  EXPECT_EQ(consumer_.read_image(0, 5, 1), data);
  ++slot;

  // Injected entries are posted by the next step() and take CQ slots like real ones, so from here
  // on CQ and SQ slots no longer match and one() could not be used. Without a status the entry
  // reports success.
  consumer_.inject_completion(0, 1, 0x7FF);
  consumer_.inject_completion(0, 1, 0x4ABC, cqe_status(0, 0x04, false));
  EXPECT_EQ(consumer_.step(), 2);
  EXPECT_EQ(cqe(0, 1, slot).cid, 0x7FF);
  EXPECT_EQ(cqe(0, 1, slot).status, 1);
  EXPECT_EQ(cqe(0, 1, slot + 1).cid, 0x4ABC);
  EXPECT_EQ(cqe(0, 1, slot + 1).status, cqe_status(0, 0x04, false) | 1);
  // No submission was consumed, so the reported SQ head stays at 3, the number of commands sent so
  // far.
  EXPECT_EQ(cqe(0, 1, slot + 1).sq_head, slot);
  EXPECT_EQ(consumer_.completed(), 3u) << "injected entries complete no command";
  EXPECT_TRUE(consumer_.faults().empty());
}

// With the volatile cache a completed write is read at once but durable only once a flush
// taken after its completion has completed; a power cut keeps what is durable, serves nothing
// more, and hands the durable images to the restarted machine's consumer.
TEST_F(DgQueueConsumerTest, VolatileCacheKeepsOnlyFlushedWritesThroughAPowerCut) {
  consumer_.set_volatile_cache(true);
  sim::DmaRegion buf = buffer(4);
  const Bytes x = pattern(kPage, 1), y = pattern(kPage, 2), z = pattern(kPage, 3), w = pattern(kPage, 4);
  for (int i = 0; i < 4; ++i) std::memcpy(buf.host + i * kPage, (i == 0 ? x : i == 1 ? y : i == 2 ? z : w).data(), kPage);
  const Bytes zeros(kPage, 0);
  uint32_t slot = 0;
  // Queues a command without stepping, for cases where several must be taken in one pass or held;
  // single() below does the full round. Both advance the same slot counter, so they can be mixed.
  auto next = [&](uint8_t opcode, uint64_t paddr, uint64_t lba) {
    sqe(0, 1, slot, opcode, static_cast<uint16_t>(slot), paddr, 0, lba, 1);
    ring(0, 1, ++slot);
  };

  auto single = [&](uint8_t opcode, uint64_t paddr, uint64_t lba) {
    const uint32_t s = slot++;
    return one(s, opcode, static_cast<uint16_t>(s), paddr, 0, lba, 1).status;
  };

  // Switched off, the cache writes itself out: W at block 7 is durable.
  EXPECT_EQ(single(0x01, buf.paddr + 3 * kPage, 7), 1);
  EXPECT_EQ(consumer_.volatile_blocks(), 1u);
  consumer_.set_volatile_cache(false);
  EXPECT_EQ(consumer_.volatile_blocks(), 0u);
  consumer_.set_volatile_cache(true);

  // Block 1: X written and flushed, then Y written over it and not flushed.
  EXPECT_EQ(single(0x01, buf.paddr, 1), 1);
  EXPECT_EQ(single(0x00, 0, 0), 1);
  EXPECT_EQ(single(0x01, buf.paddr + kPage, 1), 1);
  EXPECT_EQ(consumer_.read_image(0, 1, 1), y) << "reads see the cache";
  EXPECT_EQ(consumer_.volatile_blocks(), 1u);

  // Block 2: Z is taken before the flush and completes after the flush was taken, in the same
  // pass as it: the flush covers Y, not Z.
  consumer_.set_hold(true);
  next(0x01, buf.paddr + 2 * kPage, 2);
  next(0x00, 0, 0);
  // This pass fixes what the flush covers: Y has completed, while Z has only been taken and is
  // held. Both complete together in the next productive pass.
  EXPECT_EQ(consumer_.step(), 0);
  consumer_.set_hold(false);
  consumer_.release_all();
  EXPECT_EQ(consumer_.step(), 2);
  EXPECT_EQ(cqe(0, 1, slot - 1).status, 1) << "the flush succeeded";
  // The one block left is Z at block 2; Y at block 1 has become durable.
  EXPECT_EQ(consumer_.volatile_blocks(), 1u);

  // Block 3: W completed and covered by a flush that fails: not durable either.
  EXPECT_EQ(single(0x01, buf.paddr + 3 * kPage, 3), 1);
  consumer_.fail_next(cqe_status(0, 0x06, false));
  EXPECT_EQ(single(0x00, 0, 0), cqe_status(0, 0x06, false) | 1);
  // Z at block 2 and W at block 3. A failed flush makes nothing durable, though it covered both.
  EXPECT_EQ(consumer_.volatile_blocks(), 2u);

  // A command taken but not completed when the power goes is lost with the cache.
  consumer_.set_hold(true);
  next(0x01, buf.paddr, 4);
  EXPECT_EQ(consumer_.step(), 0);
  // Hold is still on, so the write to block 4 has been taken but not completed. The durable images
  // leave the consumer here as a value that the restarted one takes over.
  DgQueueConsumer::Media media = consumer_.power_cut();
  EXPECT_EQ(consumer_.outstanding(), 0u);
  EXPECT_EQ(consumer_.volatile_blocks(), 0u);
  // Blocks 1 to 7 in order: Y was flushed; 2 and 3 were only in the cache; 4 never completed; 5
  // and 6 were never written; W at 7 became durable when the cache was switched off.
  const Bytes expected[] = {y, zeros, zeros, zeros, zeros, zeros, w};
  for (uint64_t lba = 1; lba <= 7; ++lba) {
    SCOPED_TRACE(lba);
    EXPECT_EQ(consumer_.read_image(0, lba, 1), expected[lba - 1]);
  }
  const uint64_t taken = consumer_.taken();
  next(0x02, buf.paddr, 1);
  EXPECT_EQ(consumer_.step(), 0);
  EXPECT_EQ(consumer_.taken(), taken) << "nothing is served after the power cut";

  // Both consumers share the driver's queues, which is possible because the first serves nothing
  // after its power cut.
  DgQueueConsumer restarted(driver_, m_->memory(), std::move(media));
  EXPECT_EQ(restarted.read_image(0, 1, 7), [&] {
    Bytes b;
    for (const Bytes& e : expected) b.insert(b.end(), e.begin(), e.end());
    return b;
  }());
  restarted.set_volatile_cache(true);
  // Goes straight to the durable image, past the cache, even though the cache has just been
  // switched on.
  restarted.write_image(0, 9, w);
  EXPECT_EQ(restarted.volatile_blocks(), 0u) << "what a test puts in the image is durable";
  EXPECT_TRUE(consumer_.faults().empty());
}

// DMA that reaches no live buffer or pool page, and malformed PRPs, are reported and fail the
// command with Do Not Retry, touching nothing.
TEST_F(DgQueueConsumerTest, DmaOutsideLiveBuffersAndPagesIsReported) {
  const DmaArena& arena = *driver_.arena();
  std::vector<PVOID> out_hosts;
  // These stay out for the whole test, so a fault in a case is caused by the one address that case
  // gets wrong.
  const std::vector<uint64_t> out = pool_pages(0, 2, &out_hosts);  // [0] data, [1] list
  std::vector<PVOID> freed_hosts;
  const std::vector<uint64_t> freed = pool_pages(0, 1, &freed_hosts);
  // The address still lies inside pool 0 but no longer belongs to a page handed out. That is
  // kDmaNotOut, as opposed to kDmaOutside for memory that is neither a live buffer nor a pool
  // page.
  kavri_free_pages(0, 1, freed_hosts.data());
  sim::DmaRegion gone;
  ASSERT_EQ(m_->memory().allocate(kPage, &gone), 0);
  ASSERT_EQ(m_->memory().release(gone.paddr), 0);
  sim::DmaRegion live = buffer(2);
  const DmaRegion& pool0 = arena.pools()[0].kernel;
  // The last page of the pool's region lies within its bounds but is not one handed out for data,
  // so it also counts as kDmaNotOut.
  const uint64_t page_table = pool0.paddr + pool0.size - kPage;
  const uint64_t sq = kavri_vir_get_sq_paddr(1, 3);
  const uint64_t tagged_list = reinterpret_cast<uint64_t>(out_hosts[1]) | 1;

  struct Case {
    const char* name;
    uint64_t prp1;
    uint64_t prp2;
    uint32_t blocks;
    Kind kind;
    uint16_t status;
    std::vector<uint64_t> list = {};  // the entries of the list page out_hosts[1]
  };
  const uint16_t dte = DgQueueConsumer::kDataTransferError;
  const uint16_t prp = DgQueueConsumer::kPrpOffsetInvalid;
  // Two pages use PRP2 as a data address, so a tagged pointer there is malformed; from three pages
  // on it must name a list. A list page holds 4096 / 8 = 512 entries, and 600 blocks would need
  // 599.
  const Case cases[] = {
      {"pool page given back", freed[0], 0, 1, Kind::kDmaNotOut, dte},
      {"page table", page_table, 0, 1, Kind::kDmaNotOut, dte},
      {"released buffer", gone.paddr, 0, 1, Kind::kDmaOutside, dte},
      {"queue memory", sq, 0, 1, Kind::kDmaOutside, dte},
      {"IPC page", arena.buffer(kIpcIndex).paddr, 0, 1, Kind::kDmaOutside, dte},
      {"past a buffer's end", live.paddr + kPage, live.paddr + 2 * kPage, 2, Kind::kDmaOutside, dte},
      {"PRP1 not dword aligned", live.paddr + 2, 0, 1, Kind::kBadPrp, prp},
      {"list pointer where a data page goes", out[0], tagged_list, 2, Kind::kBadPrp, prp},
      {"list pointer of another pool", out[0], tagged_list + 1, 3, Kind::kBadPrp, prp},
      {"list page given back", out[0], reinterpret_cast<uint64_t>(freed_hosts[0]) | 1, 3, Kind::kDmaNotOut, dte},
      {"list entry not aligned", out[0], tagged_list, 3, Kind::kBadPrp, prp, {live.paddr, live.paddr + 8}},
      {"list entry outside", out[0], tagged_list, 3, Kind::kDmaOutside, dte, {live.paddr, gone.paddr}},
      {"list longer than its page", out[0], tagged_list, 600, Kind::kBadPrp, prp},
  };
  uint32_t slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the entries of the previous case, which would otherwise be read as this one's list.
    std::memset(out_hosts[1], 0, kPage);
    if (!c.list.empty()) std::memcpy(out_hosts[1], c.list.data(), 8 * c.list.size());
    EXPECT_EQ(one(slot, 0x01, static_cast<uint16_t>(slot), c.prp1, c.prp2, 40, c.blocks).status, c.status | 1);
    // Taking the faults also empties the record, so each case sees only its own.
    const auto faults = consumer_.take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, c.kind) << faults[0].text;
    EXPECT_EQ(faults[0].cid, slot);
    EXPECT_NE(faults[0].text.find("group 0 queue 1"), std::string::npos) << faults[0].text;
    // Some cases start with a good page, such as the list whose second entry is bad; even then no
    // part of the write may reach the image.
    EXPECT_EQ(consumer_.read_image(0, 40, 3), Bytes(3 * kPage, 0));
    ++slot;
  }
  kavri_free_pages(0, 2, out_hosts.data());
}

TEST_F(DgQueueConsumerTest, ReusedOutstandingCidsAndBadDoorbellsAreReported) {
  consumer_.set_hold(true);
  sqe(0, 1, 0, 0x00, 0x21);
  sqe(0, 1, 1, 0x00, 0x22);
  sqe(0, 1, 2, 0x00, 0x21);
  ring(0, 1, 3);
  // All three commands are taken and held, so CID 0x21 is still outstanding when entry 2 brings it
  // again. The fault is reported on taking, not on completion.
  consumer_.step();
  auto faults = consumer_.take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, Kind::kReusedCid);
  EXPECT_EQ(faults[0].cid, 0x21);
  EXPECT_NE(faults[0].text.find("SQ entry 2"), std::string::npos) << faults[0].text;
  consumer_.set_hold(false);
  consumer_.release_all();
  EXPECT_EQ(consumer_.step(), 3) << "served all the same";
  sqe(0, 1, 3, 0x00, 0x21);
  ring(0, 1, 4);
  EXPECT_EQ(consumer_.step(), 1);
  EXPECT_TRUE(consumer_.faults().empty()) << "a completed CID may come again";

  // A valid tail is a slot number from 0 to 1023, so 1024 is refused. The fault shuts the queue
  // for good: the valid tail rung below is ignored without a second report.
  ring(3, 128, 1024);
  EXPECT_EQ(consumer_.step(), 0);
  faults = consumer_.take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, Kind::kBadDoorbell);
  EXPECT_EQ(faults[0].queue, 128u);
  ring(3, 128, 1);
  EXPECT_EQ(consumer_.step(), 0) << "the queue is no longer served";
  EXPECT_TRUE(consumer_.faults().empty());
}

// --- behind lumport -------------------------------------------------------------------------

Bytes envelope(uint32_t code, const Bytes& payload) {
  Bytes b(8 + payload.size() + 8, 0);
  const uint32_t length = static_cast<uint32_t>(payload.size());
  std::memcpy(b.data(), &code, 4);
  std::memcpy(b.data() + 4, &length, 4);
  std::memcpy(b.data() + 8, payload.data(), payload.size());
  return b;
}

// A 10-byte READ or WRITE command block; SCSI fields are big-endian, unlike the NVMe entries.
// Block 4000 (0x0FA0) becomes 00 00 0F A0 in bytes 2 to 5, and count 96 becomes 00 60 in bytes 7
// and 8.
Bytes rw10(uint8_t op, uint32_t block, uint16_t count) {
  return {op, 0, static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16), static_cast<uint8_t>(block >> 8),
          static_cast<uint8_t>(block), 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0};
}

// lumport on the simulated StorPort with one virtual drive (group 0, start block 64) and the
// consumer behind its queues.
class DgQueueConsumerLumportTest : public ::testing::Test {
 protected:
  // The drive's block 0 is block 64 of the group's image, so block 10 of the drive is read back at
  // image block 74.
  static constexpr uint64_t kStart = 64;

  DgQueueConsumerLumportTest()
      : m_(consumer_machine()),
        kernel_(std::make_unique<storport::Kernel>(m_.machine())),
        adapter_(std::make_unique<storport::Adapter>(*kernel_, DriverEntry)),
        consumer_(*m_->raid_driver(), m_->memory()) {}

  // The group is set up before the drive placed in it: the drive takes blocks 64 to 4159 of the
  // group's 1048576. Payload fields not written stay zero.
  void SetUp() override {
    ASSERT_TRUE(adapter_->start()) << adapter_->failure();
    Bytes dg(16, 0);
    const uint64_t group_blocks = 1 << 20;
    std::memcpy(dg.data(), &group_blocks, 8);
    ASSERT_EQ(service(0x42430, dg), STATUS_SUCCESS);
    Bytes vd(392, 0);
    const uint64_t capacity = 4096;
    const uint32_t optimal = 1;
    std::memcpy(vd.data(), &kStart, 8);
    std::memcpy(vd.data() + 8, &capacity, 8);
    std::memcpy(vd.data() + 24, &optimal, 4);
    const std::string nqn = "nqn.2024-01.org.kavri:consumer";
    std::memcpy(vd.data() + 68, nqn.data(), nqn.size());
    std::memset(vd.data() + 291, ' ', 60);
    vd[383] = 9;
    ASSERT_EQ(service(0x42438, vd), STATUS_SUCCESS);
    adapter_->wait_idle();
  }

  // The adapter is removed while the consumer can still answer what reaches its queues; only then
  // is the consumer halted. The page and list counts are checked last, after the kernel has
  // drained, so that late frees are not taken for leaks.
  void TearDown() override {
    adapter_->remove();
    consumer_.halt();
    adapter_.reset();
    kernel_->drain();
    EXPECT_EQ(m_->raid_driver()->dll().pages_out(0), 0u);
    EXPECT_EQ(m_->raid_driver()->dll().lists_out(), 0u);
  }

  NTSTATUS service(uint32_t code, const Bytes& payload) {
    const Bytes b = envelope(code, payload);
    auto r = adapter_->service_request(0x4D038, b, static_cast<ULONG>(b.size()));
    // A request that brings no result back is turned into a failure status, so the callers'
    // comparison with STATUS_SUCCESS catches it.
    return r ? r->status : STATUS_UNSUCCESSFUL;
  }

  // For a read, data only sets the size and first contents of the buffer; the direction flag
  // follows from the opcode, where 0x2A is the write.
  static storport::SrbRequest rw(uint8_t op, uint32_t block, uint16_t count, Bytes data, uint32_t offset) {
    storport::SrbRequest r;
    r.unit = {0, 0, 0};
    r.cdb = rw10(op, block, count);
    r.data = std::move(data);
    r.data_offset = offset;
    r.srb_flags = op == 0x2A ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    return r;
  }

  ScopedMachine m_;
  std::unique_ptr<storport::Kernel> kernel_;
  std::unique_ptr<storport::Adapter> adapter_;
  DgQueueConsumer consumer_;
};

// A virtual drive's writes and reads through StartIo reach the group's image at the drive's
// start block and come back, through PRP lists and bounce pages alike.
TEST_F(DgQueueConsumerLumportTest, WritesAndReadsOfAVirtualDriveReachTheImage) {
  // execute() waits for its request, so the consumer has to serve the queues on its own here;
  // stepping by hand would never get a turn.
  consumer_.run();
  struct Case {
    uint32_t block;
    uint16_t count;
    uint32_t offset;  // of the data buffer in its page: not 0 bounces through pool pages
    uint32_t processor;
  };
  // The last case ends exactly at the drive's capacity, 4000 + 96 = 4096, and its offset of 512
  // sends it through bounce pages.
  for (const Case c : {Case{0, 1, 0, 0}, Case{10, 3, 0, 1}, Case{4000, 96, 512, 0}}) {
    SCOPED_TRACE(testing::Message() << "block " << c.block << " count " << c.count);
    const Bytes data = pattern(uint64_t{c.count} * kPage, static_cast<uint8_t>(c.block));
    auto wr = adapter_->execute(rw(0x2A, c.block, c.count, data, c.offset), c.processor);
    ASSERT_TRUE(wr.has_value());
    EXPECT_EQ(wr->srb_status, SRB_STATUS_SUCCESS);
    // The write cache acknowledged it; a SYNCHRONIZE CACHE completes once it is written.
    storport::SrbRequest sync;
    sync.unit = {0, 0, 0};
    sync.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    sync.srb_flags = 0;
    auto sr = adapter_->execute(sync, c.processor);
    ASSERT_TRUE(sr.has_value());
    EXPECT_EQ(sr->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(consumer_.read_image(0, kStart + c.block, c.count), data);

    auto rr = adapter_->execute(rw(0x28, c.block, c.count, Bytes(data.size(), 0), c.offset), c.processor);
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(rr->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(rr->data, data);
  }
  EXPECT_EQ(consumer_.outstanding(), 0u);
  for (const auto& f : consumer_.faults()) ADD_FAILURE() << f.text;
}

// A bus reset leaves the reads the engine holds to finish: they complete into their buffers
// (one read directly, one through bounce pages) when the engine completes them. An entry not
// yet taken is withdrawn: answered at once, and the consumer completes it moving nothing.
TEST_F(DgQueueConsumerLumportTest, ABusResetLeavesTakenReadsToFinishAndWithdrawsTheRest) {
  consumer_.write_image(0, kStart, pattern(3 * kPage, 7));
  // Hold must be on before the reads are submitted, or the first pass could complete them ahead of
  // the reset.
  consumer_.set_hold(true);
  auto direct = adapter_->submit(rw(0x28, 0, 1, Bytes(kPage, 0), 0));
  auto bounced = adapter_->submit(rw(0x28, 1, 1, Bytes(kPage, 0), 512));
  // Submission may reach the queue late, so the test polls, stepping by hand, for at least three
  // seconds before it gives up. The passes take the reads and hold them.
  for (int i = 0; i < 30000 && consumer_.held().size() < 2; ++i) {
    consumer_.step();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_EQ(consumer_.held().size(), 2u);
  auto* doorbells = static_cast<uint8_t*>(kavri_vir_get_dbs_vaddr(0));
  std::atomic_ref<uint32_t> sq_tail(*reinterpret_cast<uint32_t*>(doorbells + 8));
  auto withdrawn = adapter_->submit(rw(0x28, 2, 1, Bytes(kPage, 0), 0));
  // No step() runs here, so the third read stays in the queue untaken. Tail 3 proves that its
  // entry is there, after the two held ones; resetting earlier could miss it.
  for (int i = 0; i < 30000 && sq_tail.load() != 3; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_EQ(sq_tail.load(), 3u);
  BOOLEAN reset = false;
  kernel_->run_on(0, DISPATCH_LEVEL, [&] { reset = LumportResetBus(adapter_->device_extension(), 0); });
  EXPECT_TRUE(reset);
  auto r = adapter_->wait(withdrawn);
  ASSERT_TRUE(r.has_value());
  // The two top bits of an SRB status are flags, so they are masked off before comparing.
  EXPECT_EQ(r->srb_status & 0x3F, SRB_STATUS_BUS_RESET);
  EXPECT_FALSE(adapter_->done(direct));
  EXPECT_FALSE(adapter_->done(bounced));

  consumer_.set_hold(false);
  consumer_.release_all();
  // The two held reads plus the withdrawn entry, which this pass takes for the first time.
  EXPECT_EQ(consumer_.step(), 3);
  EXPECT_EQ(consumer_.outstanding(), 0u);
  for (const auto& f : consumer_.take_faults()) ADD_FAILURE() << f.text;
  const Bytes image = pattern(3 * kPage, 7);
  uint32_t block = 0;
  for (auto id : {direct, bounced}) {
    r = adapter_->wait(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data, Bytes(image.begin() + block * kPage, image.begin() + (block + 1) * kPage));
    ++block;
  }
  // The withdrawn entry's completion frees its CID.
  std::atomic_ref<uint32_t> cq_head(*reinterpret_cast<uint32_t*>(doorbells + 8 + 4));
  // CQ head 3 shows that the miniport has processed all three completions, including the one for
  // the withdrawn entry, before another read is sent.
  for (int i = 0; i < 30000 && cq_head.load() != 3; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_EQ(cq_head.load(), 3u);
  // From here the consumer serves by itself, as the blocking execute() needs; reading block 2
  // again shows that the queue still works after the reset.
  consumer_.run();
  auto again = adapter_->execute(rw(0x28, 2, 1, Bytes(kPage, 0), 0));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(again->data, Bytes(image.begin() + 2 * kPage, image.end()));
}

}  // namespace
}  // namespace sim::raiddrv
