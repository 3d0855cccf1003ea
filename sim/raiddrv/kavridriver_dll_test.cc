/*
 * Drives the exported kavri and address-list functions against a simulated machine and compares
 * each result with the arena's own buffers and the library's ledger counts. The fixture gives each
 * test a fresh machine with two NUMA nodes, so page counts start from zero and the queues start
 * empty. The page and list tests follow memory from hand-out to give-back, refusals included. In
 * the notification tests the helpers play both outside parties: post() writes completions as the
 * engine would, set_cq_head() consumes them as the miniport would, and Notes collects the
 * resulting calls. Exact call counts depend on stopping the automatic passes before a device is
 * registered.
 */
#include "sim/raiddrv/kavridriver_dll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "port/kavridriver.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/driver_wire.h"
#include "sim/raiddrv/raid_driver.h"

namespace sim {
namespace {

using namespace raiddrv;
using nlohmann::json;

constexpr uint64_t kPage = 4096;
// 1030 pages: a page table of 3 pages, 1027 pages to hand out.
constexpr uint32_t kPoolPages = 1030;
// The usable pages are page numbers 0 to 1026, and the page table starts at page 1027. A host
// offset below kUsable * kPage therefore separates pages that may be handed out from the table.
constexpr uint32_t kUsable = 1027;

json dll_machine() {
  // The nested braces become a JSON object only where every element is a pair that starts with a
  // string; {0, 1} has no such pairs and so becomes an array of node numbers.
  return json{{"format", 1},
              {"product_installed", false},
              {"raid_driver", {{"numa_nodes", {0, 1}}, {"kernel_pool_pages", kPoolPages}, {"gpu_pool_pages", 16}}}};
}

class KavriDriverDllTest : public ::testing::Test {
 protected:
  KavriDriverDllTest() : m_(dll_machine()), driver_(*m_->raid_driver()), arena_(*driver_.arena()) {}

  const DmaArena::Pool& pool(uint32_t node) {
    for (const DmaArena::Pool& p : arena_.pools()) {
      if (p.node == node) return p;
    }
    // The function returns a reference and has no null to offer, so an unknown node ends the test
    // here instead of giving a later check a bad pool.
    throw std::runtime_error("no pool");
  }

  // Must stay declared before the two references: members are initialised in declaration order,
  // and both are obtained through the machine.
  ScopedMachine m_;
  RaidDriver& driver_;
  const DmaArena& arena_;
};

TEST_F(KavriDriverDllTest, QueuesAndDoorbellsAreTheArenasDriveGroupBuffers) {
  struct Case {
    ULONG dg;
    ULONG q;
    bool valid;
  };
  // Covers both ends of the valid ranges, groups 0 to 3 and queue ids 1 to 128, and the first
  // values outside them. With group 0xFFFFFFFF, 128 * dg wraps in 32 bits to -128, so a range
  // check made only on the computed index could miss it.
  const Case cases[] = {{0, 1, true}, {0, 128, true}, {1, 13, true}, {3, 1, true}, {3, 128, true},
                        {4, 1, false}, {0, 0, false}, {0, 129, false}, {0xFFFFFFFF, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dg " << c.dg << " q " << c.q);
    if (!c.valid) {
      EXPECT_EQ(kavri_vir_get_sq_vaddr(c.dg, c.q), nullptr);
      EXPECT_EQ(kavri_vir_get_sq_paddr(c.dg, c.q), 0u);
      EXPECT_EQ(kavri_vir_get_cq_vaddr(c.dg, c.q), nullptr);
      EXPECT_EQ(kavri_vir_get_cq_paddr(c.dg, c.q), 0u);
      continue;
    }
    // Queue ids start at 1, hence the - 1: group 1, queue 13 is buffer 128 + 12 = 140 past the
    // first.
    const DmaRegion& sq = arena_.buffer(kDgSqIndex + 128 * c.dg + c.q - 1);
    const DmaRegion& cq = arena_.buffer(kDgCqIndex + 128 * c.dg + c.q - 1);
    EXPECT_EQ(kavri_vir_get_sq_vaddr(c.dg, c.q), sq.host);
    EXPECT_EQ(kavri_vir_get_sq_paddr(c.dg, c.q), sq.paddr);
    EXPECT_EQ(kavri_vir_get_cq_vaddr(c.dg, c.q), cq.host);
    EXPECT_EQ(kavri_vir_get_cq_paddr(c.dg, c.q), cq.paddr);
    // The ring needs 1024 entries of 64 bytes for submissions and of 16 bytes for completions; the
    // buffer may be larger.
    EXPECT_GE(sq.size, 1024u * 64);
    EXPECT_GE(cq.size, 1024u * 16);
  }
  // Matching the arena's buffers does not show that the groups are kept apart, so the set proves
  // that the four doorbell pages are distinct.
  std::set<void*> pages;
  for (ULONG d = 0; d < 4; ++d) {
    EXPECT_EQ(kavri_vir_get_dbs_vaddr(d), arena_.buffer(kPageIndex + 32 + d).host);
    pages.insert(kavri_vir_get_dbs_vaddr(d));
  }
  EXPECT_EQ(pages.size(), 4u);
  EXPECT_EQ(kavri_vir_get_dbs_vaddr(4), nullptr);
}

TEST_F(KavriDriverDllTest, PagesComeFromTheNodesKernelPoolPoisonedAndCounted) {
  const DmaArena::Pool& p0 = pool(0);
  std::vector<PVOID> pages(5);
  ASSERT_EQ(kavri_alloc_pages(0, 5, pages.data()), STATUS_SUCCESS);
  EXPECT_EQ(driver_.dll().pages_out(0), 5u);
  EXPECT_EQ(driver_.dll().pages_out(1), 0u);
  std::set<PVOID> distinct(pages.begin(), pages.end());
  EXPECT_EQ(distinct.size(), 5u);
  for (PVOID page : pages) {
    const auto* bytes = static_cast<const uint8_t*>(page);
    // The cast to unsigned turns an address below the pool into a huge offset, so the upper bound
    // check below catches that side too.
    const uint64_t offset = static_cast<uint64_t>(bytes - p0.kernel.host);
    EXPECT_EQ(offset % kPage, 0u);
    EXPECT_LT(offset, uint64_t{kUsable} * kPage) << "never a page of the page table or beyond";
    EXPECT_EQ(bytes[0], KavriDriverDll::kPoison);
    EXPECT_EQ(bytes[kPage - 1], KavriDriverDll::kPoison);
  }

  // The physical addresses are the pool's, so an engine reaches the same bytes, and the
  // host addresses decode by the pool's offset (PRP2 = address | pool + 1).
  PULONG64 list = nullptr;
  ASSERT_EQ(BuildPhyAddrListFromDmaPool(&list, 5, 0, pages.data()), STATUS_SUCCESS);
  for (size_t i = 0; i < 5; ++i) {
    const uint64_t offset = static_cast<uint64_t>(static_cast<uint8_t*>(pages[i]) - p0.kernel.host);
    EXPECT_EQ(list[i], p0.kernel.paddr + offset);
    EXPECT_EQ(m_->memory().translate(list[i], kPage), pages[i]);
  }
  EXPECT_EQ(driver_.dll().lists_out(), 1u);
  FreePhyAddrList(list);
  FreePhyAddrList(nullptr);
  EXPECT_EQ(driver_.dll().lists_out(), 0u);

  // A page of another pool or one already given back does not make a list.
  std::vector<PVOID> other(1);
  ASSERT_EQ(kavri_alloc_pages(1, 1, other.data()), STATUS_SUCCESS);
  EXPECT_GE(static_cast<uint8_t*>(other[0]), pool(1).kernel.host);
  // A non-null start value shows that the failing call itself clears the output.
  list = reinterpret_cast<PULONG64>(1);
  EXPECT_EQ(BuildPhyAddrListFromDmaPool(&list, 1, 0, other.data()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(list, nullptr);

  // Clears the poison left from the hand-out, so that the poison found after the free can only
  // come from the free.
  std::memset(pages[0], 0, kPage);
  kavri_free_pages(0, 5, pages.data());
  EXPECT_EQ(static_cast<uint8_t*>(pages[0])[0], KavriDriverDll::kPoison) << "a freed page reads as poison";
  EXPECT_EQ(driver_.dll().pages_out(0), 0u);
  EXPECT_EQ(BuildPhyAddrListFromDmaPool(&list, 1, 0, pages.data()), STATUS_INVALID_PARAMETER);
  kavri_free_pages(1, 1, other.data());
  EXPECT_EQ(driver_.dll().pages_out(1), 0u);
}

TEST_F(KavriDriverDllTest, ExhaustionAndBadRequestsTakeNothing) {
  std::vector<PVOID> all(kUsable);
  // Leaves exactly one of the 1027 pages free, so the request for two below could be met by half.
  // The free count must still be 1 afterwards.
  ASSERT_EQ(kavri_alloc_pages(1, kUsable - 1, all.data()), STATUS_SUCCESS);
  PVOID more[2] = {reinterpret_cast<PVOID>(1), nullptr};
  EXPECT_EQ(kavri_alloc_pages(1, 2, more), STATUS_INSUFFICIENT_RESOURCES) << "all or nothing";
  EXPECT_EQ(more[0], nullptr);
  EXPECT_EQ(driver_.dll().pages_free(1), 1u);
  ASSERT_EQ(kavri_alloc_pages(1, 1, more), STATUS_SUCCESS);
  // The failing calls from here on get more + 1, because a failed allocation nulls its output and
  // more[0] holds the last page, which is given back at the end.
  EXPECT_EQ(kavri_alloc_pages(1, 1, more + 1), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(driver_.dll().pages_out(0), 0u) << "another node's pool is untouched";

  EXPECT_EQ(kavri_alloc_pages(2, 1, more + 1), STATUS_INVALID_PARAMETER) << "no pool of node 2";
  EXPECT_EQ(kavri_alloc_pages(0, 0, more + 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(kavri_alloc_pages(0, 1, nullptr), STATUS_INVALID_PARAMETER);

  // The count starts when the fault is set, not at the start of the test: the calls above do not
  // use it up. Pool 0 is full of free pages, so the failure can only be the injected one.
  m_->faults().fail_nth("kavri_alloc_pages", 1, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
  PVOID injected[1] = {reinterpret_cast<PVOID>(1)};
  EXPECT_EQ(kavri_alloc_pages(0, 1, injected), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(injected[0], nullptr);
  EXPECT_EQ(driver_.dll().pages_out(0), 0u);

  // Only the first kUsable - 1 entries of the array were filled; the remaining page is in more[0]
  // and goes back separately.
  kavri_free_pages(1, kUsable - 1, all.data());
  kavri_free_pages(1, 1, more);
  EXPECT_EQ(driver_.dll().pages_out(1), 0u);
  EXPECT_EQ(driver_.dll().pages_free(1), kUsable);
}

using KavriDriverDllDeathTest = KavriDriverDllTest;

TEST_F(KavriDriverDllDeathTest, GivingBackWhatIsNotOutStopsTheSystem) {
  // In this style the child process runs the test again from its start and builds its own machine.
  // A plain fork would copy only the calling thread, while locks held by other threads would stay
  // held. What the statements take or free does not change the parent's pools.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PVOID page[1];
        kavri_alloc_pages(0, 1, page);
        kavri_free_pages(0, 1, page);
        kavri_free_pages(0, 1, page);
      },
      "is not out from pool 0");
  // The page is out, but from pool 0: each ledger answers only for its own pool, and the message
  // names the pool passed in.
  EXPECT_DEATH(
      {
        PVOID page[1];
        kavri_alloc_pages(0, 1, page);
        kavri_free_pages(1, 1, page);
      },
      "is not out from pool 1");
  // The first page of the page table lies inside the pool's region but is never handed out, so
  // being in range is not enough.
  EXPECT_DEATH(
      {
        PVOID page[1] = {static_cast<uint8_t*>(pool(0).kernel.host) + uint64_t{kUsable} * kPage};
        kavri_free_pages(0, 1, page);
      },
      "is not out");
  // The address of a stack array was never recorded in the list ledger.
  EXPECT_DEATH(
      {
        ULONG64 list[1];
        FreePhyAddrList(list);
      },
      "did not build");
}

TEST_F(KavriDriverDllTest, AddressListsOfHostBuffersFollowTheirRegion) {
  DmaRegion buffer;
  ASSERT_EQ(m_->memory().allocate(3 * kPage, &buffer), 0);
  struct Case {
    const char* name;
    uint64_t offset;
    ULONG pages;
    bool ok;
  };
  // The count is of pages touched, beginning with the page that holds the offset. Offset 100 with
  // 3 pages ends in the region's last page, while kPage + 8 with 3 pages would need pages 1, 2 and
  // 3 of a region that has only 0 to 2.
  const Case cases[] = {{"aligned, all pages", 0, 3, true},
                        {"offset in the first page", 100, 3, true},
                        {"one page", 2 * kPage, 1, true},
                        {"past the region's end", 0, 4, false},
                        {"offset, past the end", kPage + 8, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PULONG64 list = nullptr;
    const NTSTATUS status = BuildPhyAddrListByVa(&list, buffer.host + c.offset, c.pages, 1);
    if (!c.ok) {
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(list[0], buffer.paddr + c.offset);
    // Only the first entry keeps the offset within its page. For offset 100 the list is paddr +
    // 100, paddr + 4096, paddr + 8192.
    for (ULONG i = 1; i < c.pages; ++i) EXPECT_EQ(list[i], buffer.paddr + (c.offset & ~(kPage - 1)) + i * kPage);
    FreePhyAddrList(list);
  }
  std::vector<uint8_t> heap(kPage);
  PULONG64 list = nullptr;
  EXPECT_EQ(BuildPhyAddrListByVa(&list, heap.data(), 1, 0), STATUS_INVALID_PARAMETER)
      << "memory outside the machine's physical memory has no physical address";
  EXPECT_EQ(driver_.dll().lists_out(), 0u);
  m_->memory().release(buffer.paddr);
}

// Records every notification.
struct Notes {
  std::mutex mutex;
  std::condition_variable cv;
  // Each value holds the group from bit 12 up and the mask of its 12 queue indexes below. Index
  // 127 is group 10, remainder 7, which gives 0xA000 | 0x080 = 0xA080.
  std::vector<ULONG> args;
  void* context = nullptr;

  // Runs on whichever thread makes the pass, with the library's registration lock held. It must
  // not register or unregister a device, which would wait for that same lock.
  static VOID routine(PVOID context, PVOID reserved, ULONG argument) {
    Notes* n = static_cast<Notes*>(context);
    std::lock_guard<std::mutex> lock(n->mutex);
    n->context = context;
    n->args.push_back(argument);
    n->cv.notify_all();
  }
  std::vector<ULONG> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(args, {});
  }
};

// The pointer serves only as an identity: the same storage gives the same device for registering
// and unregistering, and it must outlive the registration.
DEVICE_OBJECT* fake_device(int& storage) { return reinterpret_cast<DEVICE_OBJECT*>(&storage); }

// The engine's side: a completion entry with the phase bit at slot `slot`.
void post(ULONG dg, ULONG q, uint32_t slot, int phase) {
  auto* cq = static_cast<uint8_t*>(kavri_vir_get_cq_vaddr(dg, q));
  // The phase is bit 0 of the 16-bit word at byte 14 of the 16-byte entry. The store is atomic
  // because the notification thread may be reading the entry at the same time.
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(cq + 16 * slot + 14))
      .store(static_cast<uint16_t>(phase & 1), std::memory_order_release);
}
void set_cq_head(ULONG dg, ULONG q, uint32_t head) {
  auto* db = static_cast<uint8_t*>(kavri_vir_get_dbs_vaddr(dg));
  // Each queue has 8 bytes of doorbells with the completion head in the upper 4, so queue 13's
  // head is at byte 108.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(db + 8 * q + 4)).store(head, std::memory_order_release);
}

TEST_F(KavriDriverDllTest, NotificationNamesTheQueuesWithUnconsumedEntries) {
  Notes notes;
  int adapter = 0;
  // Passes keep no memory of what they reported, so a background pass would repeat calls and upset
  // the exact lists expected below.
  driver_.dll().set_auto_notify(false);
  const KAVRI_VIR_DEVICE device{0, &Notes::routine, fake_device(adapter), &notes};
  ASSERT_EQ(kavri_register_vir_device(&device), STATUS_SUCCESS);
  EXPECT_EQ(kavri_register_vir_device(&device), STATUS_DEVICE_ALREADY_ATTACHED);
  EXPECT_EQ(driver_.dll().notify_once(), 0) << "fresh queues are empty";

  // Queue index 12 of drive group 1 and index 14 of drive group 0: group 1, bits 0 and 2,
  // one call for both drive groups.
  post(1, 13, 0, 1);
  post(0, 15, 0, 1);
  EXPECT_EQ(driver_.dll().notify_once(), 1);
  EXPECT_EQ(notes.take(), std::vector<ULONG>{0x1005});
  EXPECT_EQ(notes.context, &notes);

  set_cq_head(1, 13, 1);  // consumed
  post(2, 1, 0, 1);       // queue index 0: group 0, bit 0
  post(3, 128, 0, 1);     // queue index 127: group 10, bit 7
  // Queue 15 of group 0 was not consumed, so it is named again as 0x1004 beside the two new
  // entries. Queue 13 has left the mask: its head is now at slot 1, whose phase 0 differs from
  // slot 0's phase 1.
  EXPECT_EQ(driver_.dll().notify_once(), 3);
  EXPECT_EQ(notes.take(), (std::vector<ULONG>{0x0001, 0x1004, 0xA080}));

  // Across the wrap of the ring: lap one ends at slot 1023 with phase 1, lap two writes
  // phase 0 from slot 0.
  set_cq_head(0, 15, 1);
  set_cq_head(2, 1, 1);
  set_cq_head(3, 128, 1);
  for (uint32_t slot = 1; slot < 1024; ++slot) post(0, 2, slot, 1);
  post(0, 2, 0, 1);
  // The entry at slot 1023 has phase 1, as does slot 1022, so it counts as new.
  set_cq_head(0, 2, 1023);
  EXPECT_EQ(driver_.dll().notify_once(), 1);
  EXPECT_EQ(notes.take(), std::vector<ULONG>{0x0002});
  // At index 0 the comparison is with slot 1023 and the phases must differ. Both are 1 here, so
  // the queue reads as empty until the second lap writes phase 0.
  set_cq_head(0, 2, 0);  // all of lap one consumed; slot 0 still holds lap one's entry
  EXPECT_EQ(driver_.dll().notify_once(), 0);
  post(0, 2, 0, 0);
  EXPECT_EQ(driver_.dll().notify_once(), 1);
  EXPECT_EQ(notes.take(), std::vector<ULONG>{0x0002});
  // Slot 1 still has phase 1 from the first lap while slot 0 now has 0, so nothing is new.
  set_cq_head(0, 2, 1);
  EXPECT_EQ(driver_.dll().notify_once(), 0);
  set_cq_head(0, 2, 5000);  // a head outside the ring is no queue to notify
  EXPECT_EQ(driver_.dll().notify_once(), 0);

  kavri_unregister_vir_device(fake_device(adapter));
  post(1, 1, 0, 1);
  EXPECT_EQ(driver_.dll().notify_once(), 0) << "nothing after unregistration";
  EXPECT_TRUE(notes.take().empty());
  // The refused second registration is journaled too, which makes two.
  EXPECT_EQ(m_->journal().count("kavri_register_vir_device"), 2u);
  EXPECT_EQ(m_->journal().count("kavri_unregister_vir_device"), 1u);
}

TEST_F(KavriDriverDllTest, RegistrationRefusalsAndTheNotificationThread) {
  Notes notes;
  int adapter = 0;
  EXPECT_EQ(kavri_register_vir_device(nullptr), STATUS_INVALID_PARAMETER);
  const KAVRI_VIR_DEVICE no_routine{0, nullptr, fake_device(adapter), &notes};
  EXPECT_EQ(kavri_register_vir_device(&no_routine), STATUS_INVALID_PARAMETER);
  // The injected failure must leave nothing registered, or the same device could not register
  // successfully afterwards.
  m_->faults().fail_nth("kavri_register_vir_device", 1, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
  const KAVRI_VIR_DEVICE device{0, &Notes::routine, fake_device(adapter), &notes};
  EXPECT_EQ(kavri_register_vir_device(&device), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(driver_.dll().registered());

  ASSERT_EQ(kavri_register_vir_device(&device), STATUS_SUCCESS);
  post(0, 40, 0, 1);  // queue index 39: group 3, bit 3
  {
    // This lock must be released before unregistering. Unregistering waits for a running routine,
    // and the routine needs this mutex, so holding it would deadlock.
    std::unique_lock<std::mutex> lock(notes.mutex);
    // The predicate also covers a call made before the wait began. The head never moves, so the
    // thread may call repeatedly, and only the first value is checked.
    ASSERT_TRUE(notes.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !notes.args.empty(); }));
    EXPECT_EQ(notes.args.front(), 0x3008u);
  }
  kavri_unregister_vir_device(fake_device(adapter));
  // Discards calls made before unregistration finished; since that waits for a running
  // notification, none can be added later.
  notes.take();
  // The entry is still there: a thread that kept notifying would call again.
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(notes.take().empty());
}

}  // namespace
}  // namespace sim
