// The drive groups' queues on the simulated kernel and the RAID driver's export library:
// set-up and removal, PRP construction, submission limits, polling and notification.
// Requests that would complete stay out of these tests (completion goes through StorPort).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumport/lumport.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/kernel.h"

namespace {

using nlohmann::json;

// Each test picks its processor count and the NUMA nodes the processors are spread over; with no
// list given, all of them sit on node 0.
json machine_with(uint32_t processors, json nodes = {0}) {
  return json{{"format", 1},
              {"product_installed", false},
              {"raid_driver", {{"processors", processors}, {"numa_nodes", nodes}, {"kernel_pool_pages", 2048},
                               {"gpu_pool_pages", 16}}}};
}

// Builds the 16-byte create request: the group's size in blocks at offset 0, its id at offset 8,
// and the last four bytes left zero.
std::vector<uint8_t> dg_payload(uint32_t id, uint64_t blocks) {
  std::vector<uint8_t> p(16, 0);
  std::memcpy(p.data(), &blocks, 8);
  std::memcpy(p.data() + 8, &id, 4);
  return p;
}

// Searches every message kept since the kernel was made, not just the newest, so a text that an
// earlier step already logged also counts as found. Matching is by substring, so a test may quote
// just the part it cares about.
bool logged(sim::storport::Kernel& k, const std::string& text) {
  for (const auto& m : k.messages()) {
    if (m.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// Gives each test an adapter extension built by hand, without the StorPort start-up path. boot()
// must run before anything else in a test body, since the members are null until then. TearDown()
// then requires that every kernel pool allocation has been given back.
class LumportQueueTest : public ::testing::Test {
 protected:
  void boot(uint32_t processors, json nodes = {0}) {
    m_ = std::make_unique<sim::ScopedMachine>(machine_with(processors, nodes));
    k_ = std::make_unique<sim::storport::Kernel>(m_->machine());
    // With automatic notification off, completion entries are looked at just when a test calls the
    // poll routine or the notify callback itself, which keeps the expected head positions exact.
    m_->machine().raid_driver()->dll().set_auto_notify(false);
    adapter_ = std::make_unique<ADAPTER_EXTENSION>();
    SetTuningDefaults(adapter_.get());
    KeInitializeEvent(&adapter_->control_lock, SynchronizationEvent, true);
    ASSERT_TRUE(SetupProcessorBlocks(adapter_.get()));
  }

  void TearDown() override {
    if (adapter_ != nullptr) {
      // The status is ignored because most groups are free at this point and a free group refuses
      // deletion. A group whose vd_count is not zero would be refused too and keep its queues, so
      // a test that raises the count has to put it back.
      for (ULONG d = 0; d < kMaxDriveGroups; ++d) kavri_destroy_dg(adapter_.get(), d);
      k_->drain();
      FreeDeviceExtension(adapter_.get());
    }
    if (k_ != nullptr) {
      // Has to come after the extension's own allocations are freed and before the kernel that
      // keeps the tally is destroyed.
      EXPECT_TRUE(k_->pool_by_tag().empty());
    }
    // The adapter goes first, then the kernel, then the machine the kernel was built on. The null
    // pointers left behind make a second TearDown() do nothing.
    adapter_.reset();
    k_.reset();
    m_.reset();
  }

  sim::raiddrv::KavriDriverDll& dll() { return m_->machine().raid_driver()->dll(); }

  std::unique_ptr<sim::ScopedMachine> m_;
  std::unique_ptr<sim::storport::Kernel> k_;
  std::unique_ptr<ADAPTER_EXTENSION> adapter_;
};

// Checks that there is one queue per processor up to 128, and that each queue's id, memory,
// doorbell, notify key and processor block all agree on the same index.
TEST_F(LumportQueueTest, DriveGroupQueuesFollowTheProcessors) {
  struct Case {
    uint32_t processors;
    uint32_t queues;
  };
  for (const Case c : {Case{6, 6}, Case{200, 128}}) {
    SCOPED_TRACE(c.processors);
    boot(c.processors, {0, 1});
    EXPECT_EQ(adapter_->block_count, c.queues);
    // Every processor has its node, also beyond the blocks.
    EXPECT_EQ(adapter_->cpu_node[0], 0u);
    // With 200 processors this reads entry 199, well past the 128 blocks.
    EXPECT_EQ(adapter_->cpu_node[c.processors - 1], 1u);

    const auto p = dg_payload(2, 1 << 20);
    ASSERT_EQ(kavri_create_dg(adapter_.get(), p.data()), STATUS_SUCCESS);
    DG_RECORD& dg = adapter_->dgs[2];
    EXPECT_EQ(dg.state, kStateActive);
    ASSERT_EQ(dg.queue_count, c.queues);
    for (ULONG i = 0; i < dg.queue_count; ++i) {
      const DG_QUEUE& q = dg.queues[i];
      ASSERT_EQ(q.queue_id, i + 1);
      EXPECT_EQ(q.sq, kavri_vir_get_sq_vaddr(2, i + 1));
      EXPECT_EQ(q.cq, kavri_vir_get_cq_vaddr(2, i + 1));
      // Queue ids start at 1, and each queue owns 8 bytes of the doorbell page: queue 1 is at
      // offset 8, queue 2 at offset 16.
      EXPECT_EQ(reinterpret_cast<const volatile void*>(q.sq_tail_db),
                static_cast<uint8_t*>(kavri_vir_get_dbs_vaddr(2)) + 8 * (i + 1));
      // The key holds a bank of twelve queues in its upper bits and one bit for the queue within
      // the bank. Queue index 14 gives bank 1, bit 2, so 0x1004; index 127 gives bank 10, bit 7,
      // so 0xA080.
      EXPECT_EQ(q.notify_key, (i / 12) << 12 | 1u << (i % 12));
      // Queue i is the one queue of block i.
      const CPU_BLOCK& b = adapter_->blocks[i];
      ASSERT_EQ(b.queues.Flink, &q.link);
      // The queue's link leads straight back to the list head, so nothing else is on the block's
      // list.
      EXPECT_EQ(q.link.Flink, &b.queues);
    }
    EXPECT_EQ(kavri_create_dg(adapter_.get(), p.data()), static_cast<NTSTATUS>(0xC0000708u));
    EXPECT_TRUE(logged(*k_, "can't create DG2 , current state=2"));
    ASSERT_EQ(kavri_destroy_dg(adapter_.get(), 2), STATUS_SUCCESS);
    EXPECT_EQ(dg.state, kStateFree);
    // A list head that points at itself is an empty list: deletion has unlinked the queue from its
    // block.
    EXPECT_EQ(adapter_->blocks[0].queues.Flink, &adapter_->blocks[0].queues);
    EXPECT_EQ(adapter_->dg_count, 0);
    // Called by hand so that the next case boots from nothing. The test framework calls it again
    // after the body, when the pointers are already null.
    TearDown();
  }
}

TEST_F(LumportQueueTest, DriveGroupRequestsRefuseBadIdsStatesAndMissingQueues) {
  boot(4);
  const auto four = dg_payload(4, 100);
  EXPECT_EQ(kavri_create_dg(adapter_.get(), four.data()), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(logged(*k_, "[ERROR] KAVRI: kavri_ioctls: kavri_create_dg: Invalid DG ID: 4\n"));
  EXPECT_EQ(kavri_destroy_dg(adapter_.get(), 1), static_cast<NTSTATUS>(0xC000009Du));
  EXPECT_TRUE(logged(*k_, "can't delete DG1, current state=0"));
  EXPECT_EQ(kavri_reset_dg(adapter_.get(), 1), static_cast<NTSTATUS>(0xC000009Du));
  EXPECT_EQ(kavri_reset_dg(adapter_.get(), 9), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(logged(*k_, "kavri_reset_dg: Invalid DG ID: 9"));

  // A drive group with a drive is not deleted.
  const auto one = dg_payload(1, 100);
  ASSERT_EQ(kavri_create_dg(adapter_.get(), one.data()), STATUS_SUCCESS);
  // The count alone is what the refusal is tested on; no drive is actually made.
  adapter_->dgs[1].vd_count = 1;
  EXPECT_EQ(kavri_destroy_dg(adapter_.get(), 1), static_cast<NTSTATUS>(0xC0000708u));
  EXPECT_TRUE(logged(*k_, "Still has 1 VDs"));
  EXPECT_EQ(adapter_->dgs[1].state, kStateActive);
  // Without this, TearDown() could not delete group 1, and its queue array would show up as pool
  // left behind.
  adapter_->dgs[1].vd_count = 0;

  // No pool for the queue array, then no queue memory from the library: nothing changes.
  m_->machine().faults().fail_nth("ExAllocatePoolWithTag DGQS", 1, 1);
  const auto zero = dg_payload(0, 100);
  EXPECT_EQ(kavri_create_dg(adapter_.get(), zero.data()), static_cast<NTSTATUS>(0xC00001ADu));
  EXPECT_EQ(adapter_->dgs[0].state, kStateFree);
  // The one group counted is group 1, created above; the failed creation of group 0 added nothing.
  EXPECT_EQ(adapter_->dg_count, 1);
}

// A completion entry as the engine writes it: the status word (with the phase) last.
void post_cqe(DG_QUEUE& q, uint32_t slot, uint16_t cid, uint16_t sq_head, uint16_t status) {
  uint8_t* e = q.cq + 16 * slot;
  // Clears just the first 14 bytes. The status word keeps its old phase until the release store
  // below, so a poller that sees the new phase also sees the SQ head and command id written before
  // it.
  std::memset(e, 0, 14);
  std::memcpy(e + 8, &sq_head, 2);
  std::memcpy(e + 12, &cid, 2);
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + 14)).store(status, std::memory_order_release);
}

// The cast is there because atomic_ref needs a non-const object; the word is only read.
uint32_t doorbell(const volatile ULONG* db) { return std::atomic_ref<ULONG>(*const_cast<ULONG*>(db)).load(); }

// A virtual drive made by hand, without the bus change a real creation announces.
VD_RECORD& active_vd(ADAPTER_EXTENSION& adapter, uint32_t dg_id, uint32_t vd_id, uint64_t capacity) {
  // Fills in the record directly and leaves the group's vd_count alone, so the group can still be
  // deleted in TearDown(). The group itself need not have been created: the PRP tests use just its
  // address.
  VD_RECORD& vd = adapter.dgs[dg_id].vds[vd_id];
  vd.dg_id = dg_id;
  vd.vd_id = vd_id;
  vd.capacity = capacity;
  vd.xfer_shift = 9;
  vd.dg = &adapter.dgs[dg_id];
  vd.group_optimal = 1;
  vd.state = kStateActive;
  return vd;
}

// Runs every mix of size, alignment, redundancy, direction and group_optimal, and works out
// independently whether the data must go through pool pages and which addresses the two PRP fields
// should carry.
TEST_F(LumportQueueTest, PrpsComeFromTheBufferOrFromPoolPages) {
  boot(2, {0, 1});
  VD_RECORD& vd = active_vd(*adapter_, 0, 0, 1 << 20);
  for (uint32_t pages : {1u, 2u, 3u, 512u}) {
    for (bool aligned : {true, false}) {
      for (uint8_t redundant : {0, 1}) {
        for (bool write : {false, true}) {
          for (uint32_t optimal : {1u, 0u}) {
            SCOPED_TRACE(testing::Message() << pages << " pages aligned " << aligned << " redundant " << int(redundant)
                                            << " write " << write << " optimal " << optimal);
            vd.redundant = redundant;
            vd.group_optimal = optimal;
            sim::DmaRegion region;
            // One page more than the transfer, so that a buffer starting 512 bytes in still fits.
            ASSERT_EQ(m_->machine().memory().allocate(uint64_t{pages + 1} * 4096, &region), 0);
            auto ext = std::make_unique<SRB_EXT>();
            ext->adapter = adapter_.get();
            ext->vd = &vd;
            ext->dg = &adapter_->dgs[0];
            ext->pool_index = 1;
            ext->is_write = write;
            const uint32_t offset = aligned ? 0 : 512;
            ext->data = region.host + offset;
            ext->data_length = pages * 4096;
            for (uint32_t i = 0; i < ext->data_length; ++i) ext->data[i] = static_cast<uint8_t>(i * 7 + pages);

            ULONG64 prp1 = 0;
            ULONG64 prp2 = 0;
            ASSERT_TRUE(BuildPrpForIo(ext.get(), &prp1, &prp2));
            // A copy in pool pages is expected for a misaligned buffer, for a write to a redundant
            // drive, and for a read from a redundant drive whose group_optimal is 0. Otherwise the
            // caller's buffer is addressed directly.
            const bool bounce = !aligned || (redundant && write) || (redundant && !write && optimal == 0);
            EXPECT_EQ(ext->bounced != 0, bounce);
            EXPECT_EQ(ext->data_pages, pages);
            // A transfer of more than two pages takes one further page for the PRP list. Three
            // pages hold 4 when bounced and 1 when not; 512 pages hold 513 or 1.
            EXPECT_EQ(ext->pool_pages_held, (bounce ? pages : 0) + (pages > 2 ? 1 : 0));
            EXPECT_EQ(dll().pages_out(1), ext->pool_pages_held);

            std::vector<uint64_t> expected;
            for (uint32_t i = 0; i < pages; ++i) {
              if (bounce) {
                expected.push_back(m_->machine().memory().physical(ext->pool_pages[i], 4096));
                if (write) {
                  const uint32_t piece = std::min<uint32_t>(4096, ext->data_length - i * 4096);
                  EXPECT_EQ(std::memcmp(ext->pool_pages[i], ext->data + i * 4096, piece), 0);
                }
              } else {
                // A misaligned buffer is always bounced, so the offset is 0 whenever this branch
                // is reached.
                expected.push_back(region.paddr + offset + uint64_t{i} * 4096);
              }
            }
            EXPECT_EQ(prp1, expected[0]);
            if (pages == 1) {
              EXPECT_EQ(prp2, 0u);
            }
            if (pages == 2) {
              EXPECT_EQ(prp2, expected[1]);
            }
            if (pages > 2) {
              // The list page by its host address with the pool index + 1 in its low bits.
              EXPECT_EQ(prp2 & 0xFFF, 2u);
              const auto* list = reinterpret_cast<const uint64_t*>(prp2 & ~uint64_t{0xFFF});
              // The list page is the last one held, after any data pages.
              EXPECT_EQ(static_cast<const void*>(list), ext->pool_pages[ext->pool_pages_held - 1]);
              // The first page is in prp1, so the list starts with the second: three pages fill
              // list[0] and list[1], and entries 2 to 511 must be zero. Even 512 pages use 511
              // entries, which leaves list[511] zero.
              for (uint32_t i = 1; i < pages; ++i) ASSERT_EQ(list[i - 1], expected[i]) << i;
              for (uint32_t i = pages - 1; i < 512; ++i) ASSERT_EQ(list[i], 0u) << i;
            }
            ReturnPoolPages(ext.get());
            EXPECT_EQ(dll().pages_out(1), 0u);
            EXPECT_EQ(dll().lists_out(), 0u);
            m_->machine().memory().release(region.paddr);
          }
        }
      }
    }
  }
}

// Makes each step of the PRP construction fail in turn and checks that the pages and lists taken
// by the earlier steps are returned.
TEST_F(LumportQueueTest, PrpFailuresGiveEveryPageBack) {
  boot(1);
  VD_RECORD& vd = active_vd(*adapter_, 0, 0, 1 << 20);
  // Redundant plus write forces the bounce path although the buffer is page aligned, so both pool
  // pages and a list page are needed for the five pages of data.
  vd.redundant = 1;
  sim::DmaRegion region;
  ASSERT_EQ(m_->machine().memory().allocate(8 * 4096, &region), 0);
  auto ext = std::make_unique<SRB_EXT>();
  ext->adapter = adapter_.get();
  ext->vd = &vd;
  ext->is_write = 1;
  ext->data = region.host;
  ext->data_length = 5 * 4096;
  ULONG64 prp1;
  ULONG64 prp2;
  for (const char* rule : {"kavri_alloc_pages", "BuildPhyAddrListFromDmaPool"}) {
    SCOPED_TRACE(rule);
    m_->machine().faults().fail_nth(rule, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(BuildPrpForIo(ext.get(), &prp1, &prp2));
    EXPECT_EQ(ext->pool_pages_held, 0u);
    // pool_index is zero in the value-initialized extension, so pool 0 is the one to watch.
    EXPECT_EQ(dll().pages_out(0), 0u);
    m_->machine().faults().clear();
  }
  // The list page is the second allocation.
  m_->machine().faults().fail_nth("kavri_alloc_pages", 2, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(BuildPrpForIo(ext.get(), &prp1, &prp2));
  EXPECT_EQ(dll().pages_out(0), 0u);
  EXPECT_EQ(dll().lists_out(), 0u);
  m_->machine().faults().clear();
  // Neither redundant nor misaligned now, so the buffer's own addresses are wanted and the lookup
  // by virtual address is the step that fails.
  vd.redundant = 0;
  ext->data = region.host;
  m_->machine().faults().fail_nth("BuildPhyAddrListByVa", 1, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(BuildPrpForIo(ext.get(), &prp1, &prp2));
  EXPECT_TRUE(logged(*k_, "[ERROR] KAVRI: PrpTranslate: BuildPrpForIo: failed to build physical address list of srbDataBuf by VA\n"));
  EXPECT_TRUE(logged(*k_, "failed to build physical address list of srbDataBuf from DMA"));
  m_->machine().memory().release(region.paddr);
}

// Two separate limits are tested: the count of commands in flight, which a forced submission may
// pass, and the room in the ring.
TEST_F(LumportQueueTest, SubmissionStopsAt1016CountedCommandsAndAFullRing) {
  boot(1);
  const auto p = dg_payload(0, 1 << 20);
  ASSERT_EQ(kavri_create_dg(adapter_.get(), p.data()), STATUS_SUCCESS);
  VD_RECORD& vd = active_vd(*adapter_, 0, 0, 1 << 20);
  DG_QUEUE& q = adapter_->dgs[0].queues[0];
  // Indexed by command id, 0 to 1017. The queue's slots point into this vector, so it must not be
  // resized while commands are outstanding.
  std::vector<SRB_EXT> exts(1018);
  auto submit = [&](uint16_t cid, bool forced) {
    SRB_EXT& e = exts[cid];
    // Command id 3 is submitted twice, so whatever its first submission left in the extension has
    // to go.
    std::memset(&e, 0, sizeof e);
    e.adapter = adapter_.get();
    e.dg = &adapter_->dgs[0];
    e.vd = &vd;
    e.cid = cid;
    e.sqe[0] = 0x02;
    std::memcpy(e.sqe + 2, &cid, 2);
    return SubmitNvmeCommand(&e, &q, forced);
  };
  for (uint16_t cid = 0; cid < 1016; ++cid) ASSERT_EQ(submit(cid, false), 0) << cid;
  EXPECT_EQ(submit(1016, false), kSrbBusy);
  EXPECT_TRUE(logged(*k_, "DG Queue[1] too full: sq_tail=1016, cq_head=0, inflight=1016"));
  // A forced command gets past the limit and takes a ring entry, moving the tail to 1017, but is
  // not counted: the three counters below stay at 1016.
  EXPECT_EQ(submit(1017, true), 0);
  EXPECT_EQ(doorbell(q.sq_tail_db), 1017u);
  EXPECT_EQ(q.inflight, 1016);
  EXPECT_EQ(vd.direct_inflight, 1016);
  EXPECT_EQ(adapter_->inflight, 1016);
  uint16_t cid_in_sq;
  // Submission entries are 64 bytes with the command id at byte 2, so entry 1000 starts at byte
  // 64000.
  std::memcpy(&cid_in_sq, q.sq + 64 * 1000 + 2, 2);
  EXPECT_EQ(cid_in_sq, 1000);
  EXPECT_EQ(q.direct_slots[1000], &exts[1000]);

  // Nothing completes here: empty the slots and counts by hand.
  for (auto& slot : q.direct_slots) slot = nullptr;
  // With the counts at zero, the refusal below can come only from the ring being full. The emptied
  // slots also matter later: the vector they pointed into is gone before TearDown() deletes the
  // group.
  q.inflight = 0;
  vd.direct_inflight = 0;
  adapter_->inflight = 0;
  // Tail one below the head: the ring is full whatever the counts say.
  q.sq_tail = 5;
  q.sq_head = 6;
  EXPECT_EQ(submit(3, false), kSrbBusy);
  // A refused command must leave no trace: no slot taken and nothing counted.
  EXPECT_EQ(q.direct_slots[3], nullptr);
  EXPECT_EQ(q.inflight, 0);
}

// Entries that match no request must still be consumed, or they would block the queue. The second
// half sets the head near the end of the ring to test the wrap.
TEST_F(LumportQueueTest, PollingConsumesStrayEntriesAndWrapsThePhase) {
  boot(1);
  const auto p = dg_payload(0, 1 << 20);
  ASSERT_EQ(kavri_create_dg(adapter_.get(), p.data()), STATUS_SUCCESS);
  DG_QUEUE& q = adapter_->dgs[0].queues[0];
  // Three ids that lead nowhere, each by a different path: 7 names an empty direct slot, 0x8001
  // lies outside the slots, and 0x4005 names a write-back entry that is not in use.
  post_cqe(q, 0, 7, 1, 1);
  post_cqe(q, 1, 0x8001, 2, 1);
  post_cqe(q, 2, 0x4005, 3, 1);
  EXPECT_EQ(PollDgCplQueue(&q, 64), 3u);
  EXPECT_TRUE(logged(*k_, "[ERROR] KAVRI: DgCompletion: PollDgCplQueue: CompleteCqe() can't find SrbExt : queue[1] CID=7\n"));
  EXPECT_TRUE(logged(*k_, "CID=8001 outside the slots"));
  EXPECT_TRUE(logged(*k_, "CompleteCqe_WB() can't find WB Entry : queue[1] cid=4005"));
  EXPECT_EQ(doorbell(q.cq_head_db), 3u);
  // Taken from the SQ head field of the last entry consumed.
  EXPECT_EQ(q.sq_head, 3);
  EXPECT_EQ(PollDgCplQueue(&q, 64), 0u);

  // The limit holds; past entry 1023 the phase flips.
  q.cq_head = 1022;
  // Entries 1022 and 1023 end the lap with phase 1; entry 0 begins the next lap, where a new entry
  // carries phase 0.
  post_cqe(q, 1022, 10, 0, 1);
  post_cqe(q, 1023, 11, 0, 1);
  post_cqe(q, 0, 12, 0, 0);
  post_cqe(q, 1, 13, 0, 1);  // the old phase: not new
  EXPECT_EQ(PollDgCplQueue(&q, 1), 1u);
  // Takes entry 1023, wraps, takes entry 0 and stops at entry 1, whose phase is still 1. The head
  // ends at 1 with phase 0 expected.
  EXPECT_EQ(PollDgCplQueue(&q, 64), 2u);
  EXPECT_EQ(q.cq_head, 1);
  EXPECT_EQ(q.phase, 0);
  EXPECT_EQ(doorbell(q.cq_head_db), 1u);
}

// Gives every queue one waiting entry and then checks which heads have moved, which shows exactly
// the blocks a mask selected.
TEST_F(LumportQueueTest, NotificationsPollOnlyTheBlocksOfTheirMask) {
  boot(16);
  const auto p = dg_payload(3, 1 << 20);
  ASSERT_EQ(kavri_create_dg(adapter_.get(), p.data()), STATUS_SUCCESS);
  DG_RECORD& dg = adapter_->dgs[3];
  for (ULONG i = 0; i < dg.queue_count; ++i) post_cqe(dg.queues[i], 0, 100, 0, 1);
  // Bank 15 would cover blocks 180 to 191, which do not exist with 16 processors, so this mask
  // must poll nothing.
  CplNotifyCallback(adapter_.get(), nullptr, 0xFFFF);
  // Bank 1 with bits 0 and 2 selects blocks 12 + 0 and 12 + 2.
  CplNotifyCallback(adapter_.get(), nullptr, 0x1005);
  // Polling is looked at only after the kernel has run its deferred work.
  k_->drain();
  for (ULONG i = 0; i < dg.queue_count; ++i) EXPECT_EQ(dg.queues[i].cq_head, (i == 12 || i == 14) ? 1 : 0) << i;
  // A removed adapter polls nothing.
  adapter_->removed = 1;
  CplNotifyCallback(adapter_.get(), nullptr, 0x0001);
  k_->drain();
  // Mask 0x0001 selects block 0, whose entry has been waiting since the start, so an unmoved head
  // shows that the removed flag stopped the poll.
  EXPECT_EQ(dg.queues[0].cq_head, 0);
}

// Stands outside the fixture because boot() reaches for the RAID driver's library, which this
// machine does not have.
TEST(LumportQueueNoDriverTest, NoQueueMemoryLeavesTheGroupFree) {
  sim::ScopedMachine m(json{{"format", 1}, {"product_installed", false}});
  sim::storport::Kernel k(m.machine());
  auto adapter = std::make_unique<ADAPTER_EXTENSION>();
  SetTuningDefaults(adapter.get());
  ASSERT_TRUE(SetupProcessorBlocks(adapter.get()));
  const auto p = dg_payload(0, 100);
  // The same status as when the pool for the queue array runs out.
  EXPECT_EQ(kavri_create_dg(adapter.get(), p.data()), static_cast<NTSTATUS>(0xC00001ADu));
  EXPECT_EQ(adapter->dgs[0].state, kStateFree);
  EXPECT_EQ(adapter->dg_count, 0);
  FreeDeviceExtension(adapter.get());
  // Creation got as far as asking for queue memory, so anything it had allocated before that must
  // have been freed again.
  EXPECT_TRUE(k.pool_by_tag().empty());
}

}  // namespace
