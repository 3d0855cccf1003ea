/*
 * Drives the simulated kernel through the same calls a miniport makes and checks what comes back.
 * Most tests describe a machine with machine_with, build a Kernel over it and then use free
 * functions such as KeInsertQueueDpc, which take no kernel argument. Callbacks on the simulated
 * processors write into a struct passed as their context, and the test reads it after drain(),
 * once the queued work has finished. Faults are planned through the machine, and time is moved
 * with advance() or by a delay. The last test runs each misuse in a child process, because misuse
 * ends the process.
 */
#include "sim/storport/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "port/kavridriver.h"
#include "port/storport.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/raid_driver.h"

namespace sim::storport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A braced list of integers becomes a JSON array, so {0} describes one node numbered 0 and {3} one
// node numbered 3.
json machine_with(uint32_t processors, json nodes) {
  return json{{"format", 1},
              {"product_installed", false},
              {"raid_driver", {{"processors", processors}, {"numa_nodes", nodes}, {"kernel_pool_pages", 64},
                               {"gpu_pool_pages", 16}}}};
}

TEST(KernelTest, ProcessorsFollowTheDescription) {
  struct Case {
    uint32_t processors;
    json nodes;
    uint32_t node_of_last;
    uint32_t first_of_second_node;  // 0: one node
  };
  // With two nodes the processors split in half: of 200, processors 0 to 99 are on the first node
  // and 100 to 199 on the second. The {3} case shows that the described node number is reported,
  // not its position in the list.
  const Case cases[] = {{6, {0}, 0, 0}, {8, {0, 1}, 1, 4}, {200, {0, 1}, 1, 100}, {200, {3}, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processors);
    ScopedMachine m(machine_with(c.processors, c.nodes));
    Kernel k(m.machine());
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), c.processors);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(0), std::min<uint32_t>(64, c.processors));
    // Groups hold 64 processors, so 200 fill groups 0 to 2 (192) and leave 8 in group 3. The
    // smaller machines have no group 3 and answer 0.
    EXPECT_EQ(KeQueryActiveProcessorCountEx(3), c.processors == 200 ? 8u : 0u);
    PROCESSOR_NUMBER pn{};
    ASSERT_EQ(KeGetProcessorNumberFromIndex(c.processors - 1, &pn), STATUS_SUCCESS);
    // For 200 processors the last index is 199, which is group 3, number 7.
    EXPECT_EQ(pn.Group, (c.processors - 1) / 64);
    EXPECT_EQ(pn.Number, (c.processors - 1) % 64);
    EXPECT_EQ(KeGetProcessorNumberFromIndex(c.processors, &pn), STATUS_INVALID_PARAMETER);

    SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX info{};
    // Too small for the record: the query fails but writes the size it needs into length, and the
    // second query below succeeds with that value.
    ULONG length = 8;
    EXPECT_EQ(KeQueryLogicalProcessorRelationship(&pn, RelationNumaNode, &info, &length),
              static_cast<NTSTATUS>(0xC0000004u));
    EXPECT_EQ(length, sizeof info);
    // pn was also passed to the refused lookup above, so it is filled again before the query that
    // depends on it.
    ASSERT_EQ(KeGetProcessorNumberFromIndex(c.processors - 1, &pn), STATUS_SUCCESS);
    ASSERT_EQ(KeQueryLogicalProcessorRelationship(&pn, RelationNumaNode, &info, &length), STATUS_SUCCESS);
    EXPECT_EQ(info.NumaNode.NodeNumber, c.node_of_last);
    // Checks both sides of the boundary; with 8 processors these are 3 and 4.
    if (c.first_of_second_node != 0) {
      EXPECT_EQ(k.node_of(c.first_of_second_node - 1), c.nodes[0].get<uint32_t>());
      EXPECT_EQ(k.node_of(c.first_of_second_node), c.nodes[1].get<uint32_t>());
    }
  }
}

TEST(KernelTest, QueriesFailAsThePlanSays) {
  ScopedMachine m(machine_with(4, {0}));
  Kernel k(m.machine());
  // The rule counts calls: the first lookup passes and the second gets the planned status.
  m->faults().fail_nth("KeGetProcessorNumberFromIndex", 2, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
  PROCESSOR_NUMBER pn{};
  EXPECT_EQ(KeGetProcessorNumberFromIndex(0, &pn), STATUS_SUCCESS);
  EXPECT_EQ(KeGetProcessorNumberFromIndex(1, &pn), STATUS_UNSUCCESSFUL);
  m->faults().fail_nth("KeQueryLogicalProcessorRelationship", 1, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX info{};
  ULONG length = sizeof info;
  EXPECT_EQ(KeQueryLogicalProcessorRelationship(&pn, RelationNumaNode, &info, &length), STATUS_UNSUCCESSFUL);
}

// Filled by DPCs under the mutex; the test reads it without the lock only after drain().
struct DpcLog {
  std::mutex mutex;
  std::vector<std::pair<int, ULONG>> runs;  // (tag, processor)
  std::vector<KIRQL> irqls;
};

// The DPC's context is the address of this struct, so it must stay in place and outlive any queued
// run.
struct TaggedDpc {
  KDPC dpc;
  int tag;
  DpcLog* log;
};

VOID record_dpc(KDPC* dpc, PVOID context, PVOID, PVOID) {
  auto* t = static_cast<TaggedDpc*>(context);
  std::lock_guard<std::mutex> lock(t->log->mutex);
  t->log->runs.emplace_back(t->tag, KeGetCurrentProcessorNumberEx(nullptr));
  t->log->irqls.push_back(KeGetCurrentIrql());
}

// All three DPCs target processor 2. Tag 0 is queued first, tag 1 is queued and withdrawn, and tag
// 2 is queued last with high importance, so the expected runs are 2, then 0.
TEST(KernelTest, DpcsRunOnceOnTheirProcessorAtDispatchLevelImportantFirst) {
  ScopedMachine m(machine_with(4, {0}));
  Kernel k(m.machine());
  DpcLog log;
  TaggedDpc dpcs[3];
  for (int i = 0; i < 3; ++i) {
    dpcs[i].tag = i;
    dpcs[i].log = &log;
    KeInitializeDpc(&dpcs[i].dpc, record_dpc, &dpcs[i]);
    PROCESSOR_NUMBER pn{0, 2, 0};
    ASSERT_EQ(KeSetTargetProcessorDpcEx(&dpcs[i].dpc, &pn), STATUS_SUCCESS);
  }
  KeSetImportanceDpc(&dpcs[2].dpc, HighImportance);
  // Processors are numbered 0 to 3, so 4 is refused. The DPC must keep its earlier target, as its
  // run on processor 2 shows below.
  PROCESSOR_NUMBER bad{0, 4, 0};
  EXPECT_EQ(KeSetTargetProcessorDpcEx(&dpcs[0].dpc, &bad), STATUS_INVALID_PARAMETER);

  // Processor 2 is busy at dispatch level while the DPCs are queued: the task has started
  // before the first is inserted, so none can run ahead of the important one.
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  // The task captures both flags by reference, so they must live until the processor has left it.
  k.post_to(2, DISPATCH_LEVEL, [&] {
    started.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  while (!started.load()) std::this_thread::yield();
  EXPECT_TRUE(KeInsertQueueDpc(&dpcs[0].dpc, nullptr, nullptr));
  // A queued DPC is not queued twice, which is why tag 0 appears once in the log.
  EXPECT_FALSE(KeInsertQueueDpc(&dpcs[0].dpc, nullptr, nullptr)) << "already queued";
  EXPECT_TRUE(KeInsertQueueDpc(&dpcs[1].dpc, nullptr, nullptr));
  // Removal succeeds only while the DPC is queued; the second attempt finds nothing, and tag 1
  // never runs.
  EXPECT_TRUE(KeRemoveQueueDpc(&dpcs[1].dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpcs[1].dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpcs[2].dpc, nullptr, nullptr));
  // Must come before the drain: the task spins on this flag, and the DPCs behind it cannot run
  // until it returns.
  release.store(true);
  k.drain();
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_EQ(log.runs[0], std::make_pair(2, ULONG{2})) << "high importance runs first";
  EXPECT_EQ(log.runs[1], std::make_pair(0, ULONG{2}));
  EXPECT_EQ(log.irqls, (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL}));
}

struct Shared {
  KSPIN_LOCK lock = 0;
  // A plain long guarded only by the lock, so an update lost to two simultaneous holders would
  // leave the total short.
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
};

VOID count_under_lock(KDPC*, PVOID context, PVOID, PVOID) {
  auto* s = static_cast<Shared*>(context);
  for (int i = 0; i < 200; ++i) {
    // The queue handle belongs to one acquisition and must stay alive until the matching release.
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&s->lock, &h);
    ++s->counter;
    KeReleaseInStackQueuedSpinLock(&h);
  }
}

// Four DPCs, one per processor, take the lock through queue handles while the test thread takes it
// with KeAcquireSpinLock, so both kinds of acquisition must exclude each other.
TEST(KernelTest, SpinLocksExcludeAcrossProcessorsAndRestoreTheLevel) {
  ScopedMachine m(machine_with(4, {0}));
  Kernel k(m.machine());
  Shared s;
  KeInitializeSpinLock(&s.lock);
  // Sized once, because a KDPC must not move after it has been initialised and queued.
  std::vector<KDPC> dpcs(4);
  for (USHORT p = 0; p < 4; ++p) {
    KeInitializeDpc(&dpcs[p], count_under_lock, &s);
    PROCESSOR_NUMBER pn{0, static_cast<UCHAR>(p), 0};
    KeSetTargetProcessorDpcEx(&dpcs[p], &pn);
  }
  for (int round = 0; round < 5; ++round) {
    for (auto& d : dpcs) KeInsertQueueDpc(&d, nullptr, nullptr);
    KIRQL old;
    // Raises the thread to dispatch level and saves its former level in old, which the release
    // needs to restore it.
    KeAcquireSpinLock(&s.lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    ++s.counter;
    KeReleaseSpinLock(&s.lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Each DPC must have left the queue before the next round. Inserting one that is still queued
    // does nothing, and its 200 increments would be missing from the total.
    k.drain();
  }
  // Each round adds 4 * 200 from the DPCs and 1 from this thread, 801 in all, so five rounds give
  // 4005.
  EXPECT_EQ(s.counter, 5 * (4 * 200 + 1));
}

struct Bound {
  std::atomic<int> at_dispatch{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> stop{false};
  // Starts at a number the two-processor machine does not have, so a thread that never stored its
  // processor is noticed.
  std::atomic<ULONG> processor{99};
};

// Detects two contexts inside at once: fetch_add returns the count before the addition, so the
// first to enter sees 0 and a second sees 1 and records an overlap. The yields keep the section
// open long enough for a collision to happen.
void enter(Bound* b) {
  if (b->at_dispatch.fetch_add(1) != 0) b->overlaps.fetch_add(1);
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  b->at_dispatch.fetch_sub(1);
}

VOID bound_thread(PVOID context) {
  auto* b = static_cast<Bound*>(context);
  // The mask 1 << 1 selects processor 1 of group 0, the one the test's DPC also targets.
  GROUP_AFFINITY affinity{KAFFINITY{1} << 1, 0, {}};
  KeSetSystemGroupAffinityThread(&affinity, nullptr);
  b->processor.store(KeGetCurrentProcessorNumberEx(nullptr));
  while (!b->stop.load()) {
    KIRQL old;
    // The level is raised and lowered on each pass, so the processor becomes free between passes
    // and the DPC gets its turn.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    enter(b);
    KeLowerIrql(old);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID dpc_enter(KDPC*, PVOID context, PVOID, PVOID) { enter(static_cast<Bound*>(context)); }

// A thread bound to processor 1 and a DPC for the same processor both call enter() at dispatch
// level. If the kernel let them run together, overlaps would be above zero.
TEST(KernelTest, OneContextPerProcessorAtDispatchLevel) {
  ScopedMachine m(machine_with(2, {0}));
  Kernel k(m.machine());
  Bound b;
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, bound_thread, &b),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  // The waits need the thread object rather than the handle. This reference keeps the object valid
  // after ZwClose and is given back by ObDereferenceObject at the end.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
  KDPC dpc;
  KeInitializeDpc(&dpc, dpc_enter, &b);
  PROCESSOR_NUMBER pn{0, 1, 0};
  KeSetTargetProcessorDpcEx(&dpc, &pn);
  for (int i = 0; i < 300; ++i) {
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // Draining on each pass takes the DPC off the queue, so the next insert queues it again.
    k.drain();
  }
  LARGE_INTEGER zero{};
  // A zero timeout only polls; STATUS_TIMEOUT shows that the thread is still looping.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, 0, &zero), STATUS_TIMEOUT);
  b.stop.store(true);
  // Waits without a limit, so stop has to be set first. It also keeps b alive until the thread has
  // finished with it.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(b.processor.load(), 1u);
  EXPECT_EQ(b.overlaps.load(), 0);
}

// A request's submitter that runs code as a processor's holds that processor as its DPCs do:
// the code never runs beside them, sees that processor at dispatch level, and the thread is
// what it was afterwards; a thread already at dispatch level is refused.
TEST(KernelTest, CodeRunOnTheSubmittersThreadHoldsItsProcessor) {
  ScopedMachine m(machine_with(2, {0}));
  Kernel k(m.machine());
  Bound b;
  KDPC dpc;
  KeInitializeDpc(&dpc, dpc_enter, &b);
  PROCESSOR_NUMBER pn{0, 1, 0};
  KeSetTargetProcessorDpcEx(&dpc, &pn);
  for (int i = 0; i < 100; ++i) {
    // Queued just before run_here, so that the DPC and this thread compete for processor 1.
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    const bool ran = k.run_here(1, [&] {
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 1u);
      enter(&b);
      // The body runs at dispatch level, so a nested call must return false without running its
      // function, even for the other processor.
      EXPECT_FALSE(k.run_here(0, [] { ADD_FAILURE() << "ran at dispatch level"; }));
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    k.drain();
  }
  EXPECT_EQ(b.overlaps.load(), 0);
}

TEST(KernelTest, EventsAndTimedWaitsFollowTheMachineClock) {
  ScopedMachine m(machine_with(1, {0}));
  Kernel k(m.machine());
  KEVENT sync;
  KEVENT notification;
  KeInitializeEvent(&sync, SynchronizationEvent, 0);
  KeInitializeEvent(&notification, NotificationEvent, 0);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, 0, &zero), STATUS_TIMEOUT);
  // KeSetEvent returns the previous state, here 0 for not signalled.
  EXPECT_EQ(KeSetEvent(&sync, IO_NO_INCREMENT, 0), 0);
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, 0, &zero), STATUS_SUCCESS);
  // A successful wait resets a synchronization event, so the next poll times out; the notification
  // event below stays set until it is cleared.
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, 0, &zero), STATUS_TIMEOUT) << "taken once";
  KeSetEvent(&notification, IO_NO_INCREMENT, 0);
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, 0, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&notification), 1) << "stays signalled";
  // Without this the waiter below would return at once with STATUS_SUCCESS.
  KeClearEvent(&notification);

  // A 5 ms wait ends when the clock passes its deadline, not before (the waiter may take
  // its deadline after the first step: it is then later still).
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread waiter([&] {
    LARGE_INTEGER t;
    // A negative time is relative, in units of 100 ns: 50000 units are 5 ms.
    t.QuadPart = -50000;
    result.store(KeWaitForSingleObject(&notification, Executive, KernelMode, 0, &t));
  });
  // Only 4 ms of the 5 have passed, so the wait must still be pending however the two threads
  // interleave. The real sleep gives a wait that ends too early time to show itself.
  k.advance(4ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result.load(), STATUS_PENDING);
  // The waiter may not have started yet: keep moving the clock until it has ended.
  for (int i = 0; i < 100000 && result.load() == STATUS_PENDING; ++i) {
    // Moves virtual time by 1 ms, then pauses in real time so that the waiter thread can run.
    k.advance(1ms);
    std::this_thread::sleep_for(100us);
  }
  waiter.join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);

  const auto start = m->clock().uptime();
  LARGE_INTEGER delay;
  // 100000 units of 100 ns are 10 ms. No advance() is called here: the delay itself moves the
  // clock.
  delay.QuadPart = -10 * 10000;
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, 0, &delay), STATUS_SUCCESS);
  EXPECT_EQ(m->clock().uptime() - start, 10ms) << "a delay moves virtual time";
  LARGE_INTEGER frequency;
  const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  // At 10,000,000 ticks per second one tick is 100 ns, hence the division by 100.
  EXPECT_EQ(now.QuadPart, m->clock().uptime().count() / 100);
}

struct TimerLog {
  std::atomic<int> fired{0};
  std::atomic<int> wrong_level{0};
};

// Counts a wrong level instead of failing on the spot; the test checks the counter at the end.
VOID on_timer(PEX_TIMER, PVOID context) {
  auto* log = static_cast<TimerLog*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) log->wrong_level.fetch_add(1);
  log->fired.fetch_add(1);
}

TEST(KernelTest, PeriodicTimersFireOnTheMachineClockUntilCancelled) {
  ScopedMachine m(machine_with(2, {0}));
  Kernel::Options options;
  // The exact counts below rely on timers moving only when this test calls advance().
  options.timer_thread = false;
  Kernel k(m.machine(), options);
  TimerLog log;
  PEX_TIMER timer = ExAllocateTimer(on_timer, &log, EX_TIMER_HIGH_RESOLUTION);
  ASSERT_NE(timer, nullptr);
  EXT_SET_PARAMETERS parameters;
  ExInitializeSetTimerParameters(&parameters);
  // Returns false because the timer was not set before. The period of 20000 units of 100 ns gives
  // expiries at 0, 2 and 4 ms.
  EXPECT_FALSE(ExSetTimer(timer, 0, 20000, &parameters));  // now, then every 2 ms
  k.drain();
  EXPECT_EQ(log.fired.load(), 1);
  k.advance(1ms);
  k.drain();
  EXPECT_EQ(log.fired.load(), 1);
  // Takes the clock from 1 ms to 4 ms, past the expiries at 2 and 4 ms, so the count goes from 1
  // to 3.
  for (int i = 0; i < 3; ++i) k.advance(1ms);
  k.drain();
  EXPECT_EQ(log.fired.load(), 3);
  // True because the periodic timer was still set; the 10 ms that follow would otherwise add five
  // expiries.
  EXPECT_TRUE(ExCancelTimer(timer, nullptr));
  k.advance(10ms);
  k.drain();
  EXPECT_EQ(log.fired.load(), 3);
  EXPECT_FALSE(ExSetTimer(timer, -10000, 0, &parameters));  // once, 1 ms from now
  k.advance(1ms);
  k.drain();
  EXPECT_EQ(log.fired.load(), 4);
  // Cancels and waits for a running callback, so none can touch log afterwards.
  ExDeleteTimer(timer, 1, 1, nullptr);
  EXPECT_EQ(log.wrong_level.load(), 0);

  // The count starts when the rule is added: the successful allocation above does not use it up,
  // and the next one fails.
  m->faults().fail_nth("ExAllocateTimer", 1, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
  EXPECT_EQ(ExAllocateTimer(on_timer, &log, EX_TIMER_NO_WAKE), nullptr);
}

TEST(KernelTest, PoolLedgerByTagAndInjectedFailures) {
  ScopedMachine m(machine_with(1, {0}));
  Kernel k(m.machine());
  constexpr ULONG kCpun = pool_tag("CPUN");
  constexpr ULONG kDpct = pool_tag("DPCT");
  void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kCpun);
  void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kDpct);
  void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kDpct);
  ASSERT_TRUE(a && b && c);
  // Blocks are aligned to 16 bytes and zeroed up to their last byte.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  EXPECT_EQ(static_cast<uint8_t*>(b)[99], 0);
  // A copy of the ledger, so indexing it cannot add entries to the kernel's own.
  auto by_tag = k.pool_by_tag();
  EXPECT_EQ(by_tag[kCpun].allocations, 1u);
  EXPECT_EQ(by_tag[kDpct].allocations, 2u);
  // The ledger counts the bytes asked for, without rounding: 100 + 8.
  EXPECT_EQ(by_tag[kDpct].bytes, 108u);

  // The rule's name includes the tag, so the CPUN allocation that follows neither fails nor counts
  // towards it.
  m->faults().fail_nth("ExAllocatePoolWithTag DPCT", 1, 1);
  void* d = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kCpun);
  EXPECT_NE(d, nullptr) << "the rule names another tag";
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kDpct), nullptr);
  ExFreePoolWithTag(d, kCpun);
  ExFreePoolWithTag(a, kCpun);
  ExFreePoolWithTag(b, kDpct);
  ExFreePool(c);
  // The allocation that failed must not have left an entry either.
  EXPECT_EQ(k.pool_allocations(), 0u) << "every allocation freed: an empty ledger";
  EXPECT_TRUE(k.pool_by_tag().empty());
}

TEST(KernelTest, DbgPrintExReachesTheCaptureAndTheLog) {
  ScopedMachine m(machine_with(1, {0}));
  Kernel k(m.machine());
  DbgPrintEx(77, 1, "[INFO] KAVRI: %s: %s: Adapter found\n", "DriverEntry", "LumportFindAdapter");
  DbgPrintEx(77, 0, "[ERROR] KAVRI: %s: %s: code 0x%X\n", "a", "b", 0xC000000Du);
  const auto messages = k.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].component, 77u);
  EXPECT_EQ(messages[0].level, 1u);
  EXPECT_EQ(messages[0].text, "[INFO] KAVRI: DriverEntry: LumportFindAdapter: Adapter found\n");
  std::ifstream log(m.root() + "/sim/lumport.log");
  std::stringstream text;
  text << log.rdbuf();
  // The log file holds the formatted texts alone, in call order, without component or level.
  EXPECT_EQ(text.str(), messages[0].text + "[ERROR] KAVRI: a: b: code 0xC000000D\n");
}

TEST(KernelTest, InterlockedListsKeepOrderAndDepth) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  SLIST_ENTRY e[3];
  // A push returns the entry that was first before it, so null means the list was empty.
  EXPECT_EQ(InterlockedPushEntrySList(&head, &e[0]), nullptr);
  EXPECT_EQ(InterlockedPushEntrySList(&head, &e[1]), &e[0]);
  InterlockedPushEntrySList(&head, &e[2]);
  EXPECT_EQ(QueryDepthSList(&head), 3);
  EXPECT_EQ(InterlockedPopEntrySList(&head), &e[2]);
  // Detaches the whole list in one step and returns it newest first: e[1], then e[0].
  PSLIST_ENTRY chain = InterlockedFlushSList(&head);
  ASSERT_EQ(chain, &e[1]);
  EXPECT_EQ(chain->Next, &e[0]);
  EXPECT_EQ(QueryDepthSList(&head), 0);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
  LONG state = 0;
  EXPECT_EQ(InterlockedCompareExchange(&state, 1, 0), 0);
  EXPECT_EQ(InterlockedCompareExchange(&state, 2, 0), 1) << "a swap that does not match leaves the word";
  EXPECT_EQ(state, 1);
}

// The export library's notification reaching per-processor DPCs, the way the miniport
// wires them: block i has key (i / 12) << 12 | 1 << (i % 12) and a DPC on processor i.
struct Blocks {
  // Resized once before use; block_dpc finds a block's index from the address of its DPC in this
  // array.
  std::vector<KDPC> dpcs;
  std::vector<USHORT> keys;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<ULONG, ULONG>> ran;  // (block, processor)
  std::atomic<int> wrong_level{0};
};

// The distance of dpc from the start of the array is the block number. The run is recorded under
// the mutex the test waits with, so its wait cannot miss it.
VOID block_dpc(KDPC* dpc, PVOID context, PVOID, PVOID) {
  auto* b = static_cast<Blocks*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) b->wrong_level.fetch_add(1);
  std::lock_guard<std::mutex> lock(b->mutex);
  b->ran.emplace_back(static_cast<ULONG>(dpc - b->dpcs.data()), KeGetCurrentProcessorNumberEx(nullptr));
  b->cv.notify_all();
}

// The top four bits of argument choose a group of twelve blocks and the low twelve bits are a mask
// within it. For 0x1005 the loop starts at block 12 and queues blocks 12 (key 0x1001) and 14 (key
// 0x1004), but not 13 (key 0x1002). Starting at the group matters: block 0 has key 0x0001, which
// would also match. An argument whose low 16 bits are all set queues nothing.
VOID notify_blocks(PVOID context, PVOID, ULONG argument) {
  auto* b = static_cast<Blocks*>(context);
  if ((argument & 0xFFFF) == 0xFFFF) return;
  for (size_t i = ((argument >> 12) & 0xF) * 12; i < b->dpcs.size(); ++i) {
    if ((b->keys[i] & argument) == b->keys[i]) KeInsertQueueDpc(&b->dpcs[i], nullptr, nullptr);
  }
}

TEST(KernelTest, DriverNotificationsQueueTheDpcsOfTheirProcessors) {
  ScopedMachine m(machine_with(16, {0}));
  Kernel k(m.machine());
  Blocks b;
  b.dpcs.resize(16);
  for (ULONG i = 0; i < 16; ++i) {
    KeInitializeDpc(&b.dpcs[i], block_dpc, &b);
    KeSetImportanceDpc(&b.dpcs[i], HighImportance);
    PROCESSOR_NUMBER pn;
    ASSERT_EQ(KeGetProcessorNumberFromIndex(i, &pn), STATUS_SUCCESS);
    ASSERT_EQ(KeSetTargetProcessorDpcEx(&b.dpcs[i], &pn), STATUS_SUCCESS);
    b.keys.push_back(static_cast<USHORT>((i / 12) << 12 | 1u << (i % 12)));
  }
  // Only the address is used, as the identity that registration and unregistration must share.
  int adapter = 0;
  const KAVRI_VIR_DEVICE device{0, notify_blocks, reinterpret_cast<DEVICE_OBJECT*>(&adapter), &b};
  ASSERT_EQ(kavri_register_vir_device(&device), STATUS_SUCCESS);

  // Completions for queue ids 13 and 15 (indexes 12 and 14) of drive group 2.
  for (ULONG q : {13u, 15u}) {
    auto* cq = static_cast<uint8_t*>(kavri_vir_get_cq_vaddr(2, q));
    // The test makes no call after this store; the notification has to come from whatever watches
    // the queue, hence an atomic store with release order.
    std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(cq + 14)).store(1, std::memory_order_release);
  }
  {
    std::unique_lock<std::mutex> lock(b.mutex);
    // Counts distinct blocks, because one block may run more than once before the other has run.
    ASSERT_TRUE(b.cv.wait_for(lock, std::chrono::seconds(30), [&] {
      std::set<ULONG> blocks;
      for (const auto& r : b.ran) blocks.insert(r.first);
      return blocks.size() == 2;
    }));
  }
  // The miniport consumes the entries; no notification follows.
  for (ULONG q : {13u, 15u}) {
    auto* db = static_cast<uint8_t*>(kavri_vir_get_dbs_vaddr(2));
    // The doorbell for queue q is at byte 8 * q + 4, so 108 for queue 13 and 124 for queue 15.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(db + 8 * q + 4)).store(1, std::memory_order_release);
  }
  // Unregistering comes before the drain so that no later notification queues a DPC; after both,
  // ran can be read without the mutex.
  kavri_unregister_vir_device(reinterpret_cast<DEVICE_OBJECT*>(&adapter));
  k.drain();
  for (const auto& [block, processor] : b.ran) {
    EXPECT_TRUE(block == 12 || block == 14) << block;
    EXPECT_EQ(processor, block);
  }
  EXPECT_EQ(b.wrong_level.load(), 0);
}

using KernelDeathTest = ::testing::Test;

// In the threadsafe style the child process runs this test again from its start up to the
// statement under test. Each statement builds its own Kernel, so the kernel's threads exist in the
// process that is meant to die.
TEST(KernelDeathTest, MisuseStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedMachine m(machine_with(2, {0}));
  EXPECT_DEATH(
      {
        Kernel k(m.machine());
        KSPIN_LOCK lock = 0;
        KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
      },
      "KeReleaseSpinLock at IRQL 0");
  EXPECT_DEATH(
      {
        Kernel k(m.machine());
        k.run_on(1, DISPATCH_LEVEL, [] {
          // A delay is a wait, which is not allowed at dispatch level, where this task runs.
          LARGE_INTEGER d;
          d.QuadPart = -10;
          KeDelayExecutionThread(KernelMode, 0, &d);
        });
      },
      "KeDelayExecutionThread called at IRQL 2");
  EXPECT_DEATH(
      {
        Kernel k(m.machine());
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeLowerIrql(HIGH_LEVEL);
      },
      "above");
  EXPECT_DEATH(
      {
        Kernel k(m.machine());
        void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, pool_tag("GBUF"));
        ExFreePoolWithTag(p, pool_tag("vpd1"));
      },
      "freeing pool of tag GBUF with tag vpd1");
  EXPECT_DEATH(
      {
        Kernel k(m.machine());
        k.run_on(0, PASSIVE_LEVEL, [] {
          // The task starts at passive level and returns without lowering the level again, which
          // the kernel checks when the task ends.
          KIRQL old;
          KeRaiseIrql(DISPATCH_LEVEL, &old);
        });
      },
      "returned at IRQL 2");
}

}  // namespace
}  // namespace sim::storport
