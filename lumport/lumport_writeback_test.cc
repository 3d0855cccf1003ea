// The write-back cache, range locks, retries, flushes and the cache switch, with the queue
// consumer serving the drive groups' queues into its images.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumport/lumport.h"
#include "lumport/lumport_test_bytes.h"
#include "lumport/lumport_test_clock.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/dg_queue_consumer.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/adapter.h"
#include "sim/storport/kernel.h"

namespace {

using nlohmann::json;
using sim::raiddrv::cqe_status;
using sim::raiddrv::DgQueueConsumer;
using sim::storport::Adapter;
using sim::storport::SrbRequest;
using sim::storport::SrbResult;
using sim::storport::UnitAddress;
using Bytes = lumport_test::Bytes;
using lumport_test::envelope;
using lumport_test::rw10;
using lumport_test::u32;
using lumport_test::while_time_passes;
using namespace std::chrono_literals;

constexpr ULONG kServiceIoctl = 0x4D038;
constexpr uint64_t kGroupBlocks = 1 << 20;

Bytes dg_create(uint32_t id, uint64_t blocks) {
  Bytes p(16, 0);
  std::memcpy(p.data(), &blocks, 8);
  std::memcpy(p.data() + 8, &id, 4);
  return p;
}

Bytes vd_create(uint32_t dg, uint32_t vd, uint64_t start, uint64_t capacity) {
  Bytes p(392, 0);
  std::memcpy(p.data(), &start, 8);
  std::memcpy(p.data() + 8, &capacity, 8);
  std::memcpy(p.data() + 16, &dg, 4);
  std::memcpy(p.data() + 20, &vd, 4);
  const uint32_t optimal = 1;
  std::memcpy(p.data() + 24, &optimal, 4);
  std::memcpy(p.data() + 68, "nqn.wb", 6);
  p[383] = 9;
  return p;
}

Bytes pattern(uint32_t blocks, uint8_t seed) {
  Bytes b(static_cast<size_t>(blocks) * 4096);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i / 4096 * 7 + i % 251);
  return b;
}

// Counters the miniport's threads change, read as they do.
template <typename T>
T peek(const volatile T& v) {
  return LoadAcquire(&v);
}

template <typename F>
bool eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Range locks on a bitmap of their own: the pool is the simulated kernel's.
class LumportRangeLockTest : public ::testing::Test {
 protected:
  LumportRangeLockTest()
      : m_(json{{"format", 1}, {"product_installed", false}}), k_(m_.machine()), bitmap_(AllocRangeBitmap()) {}
  ~LumportRangeLockTest() override { PutRangeBitmap(bitmap_); }

  bool bitmap_clear() const {
    for (ULONG i = 0; i < kBitmapWords; i += 1) {
      if (bitmap_->words[i] != 0) return false;
    }
    return true;
  }

  sim::ScopedMachine m_;
  sim::storport::Kernel k_;
  RANGE_BITMAP* bitmap_;
};

TEST_F(LumportRangeLockTest, HeldRangesRefuseEveryOverlapAndNothingElse) {
  struct Case {
    const char* name;
    uint64_t held_block;
    uint32_t held_count;
    uint64_t block;
    uint32_t count;
    bool conflict;
  };
  const uint64_t far = uint64_t{1} << 28;
  const Case cases[] = {
      {"touching", 0, 32, 32, 32, false},
      {"contained", 10, 20, 12, 4, true},
      {"containing", 12, 4, 10, 20, true},
      {"word edge 31", 0, 31, 31, 1, false},
      {"word edge 32", 0, 32, 31, 2, true},
      {"word edge 33", 0, 33, 32, 1, true},
      {"512 blocks", 7, 512, 518, 1, true},
      {"after 512 blocks", 7, 512, 519, 1, false},
      {"count 0", 5, 10, 5, 0, false},
      {"2^28 apart", 0, 1, far, 1, true},
      {"partial", 100, 10, 90, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RANGE_LOCK held[kMaxLockRecords];
    ULONG held_n = 0;
    ASSERT_TRUE(RangeLockAcquire(bitmap_, c.held_block, c.held_count, held, &held_n));
    std::vector<LONG> before(bitmap_->words, bitmap_->words + 64);
    EXPECT_EQ(::RangeLockTest(bitmap_, c.block, c.count), c.conflict);
    RANGE_LOCK mine[kMaxLockRecords];
    ULONG mine_n = 99;
    EXPECT_EQ(RangeLockAcquire(bitmap_, c.block, c.count, mine, &mine_n), !c.conflict);
    if (c.conflict) {
      // A refused range leaves every word as it was.
      EXPECT_EQ(mine_n, 0u);
      EXPECT_EQ(std::vector<LONG>(bitmap_->words, bitmap_->words + 64), before);
    } else {
      RangeLockRelease(mine, mine_n);
    }
    if (c.count == 0) {
      EXPECT_EQ(mine_n, 0u);
    }
    RangeLockRelease(held, held_n);
    EXPECT_TRUE(bitmap_clear());
  }
  // 512 blocks from an odd block take 17 words.
  RANGE_LOCK records[kMaxLockRecords];
  ULONG n = 0;
  ASSERT_TRUE(RangeLockAcquire(bitmap_, 7, 512, records, &n));
  EXPECT_EQ(n, 17u);
  EXPECT_EQ(static_cast<ULONG>(bitmap_->words[0]), 0xFFFFFF80u);
  EXPECT_EQ(static_cast<ULONG>(bitmap_->words[16]), 0x7Fu);
  RangeLockRelease(records, n);
  EXPECT_TRUE(bitmap_clear());
  // Without a bitmap nothing locks and nothing is locked.
  EXPECT_FALSE(RangeLockAcquire(nullptr, 0, 1, records, &n));
  EXPECT_FALSE(::RangeLockTest(nullptr, 0, 1));
}

class WriteBackTest : public ::testing::Test {
 protected:
  void boot(uint32_t processors = 2) {
    m_ = std::make_unique<sim::ScopedMachine>(
        json{{"format", 1},
             {"product_installed", false},
             {"raid_driver", {{"processors", processors}, {"kernel_pool_pages", 8192}, {"gpu_pool_pages", 16}}}});
    k_ = std::make_unique<sim::storport::Kernel>(m_->machine());
    a_ = std::make_unique<Adapter>(*k_, DriverEntry);
    ASSERT_TRUE(a_->start()) << a_->failure();
    consumer_ = std::make_unique<DgQueueConsumer>(*m_->machine().raid_driver(), m_->machine().memory());
    consumer_->run();
  }

  void TearDown() override {
    if (consumer_ != nullptr) {
      consumer_->set_hold(false);
      consumer_->set_stopped(false);
      consumer_->release_all();
    }
    if (a_ != nullptr && a_->state() == Adapter::State::kStarted) a_->remove();
    a_.reset();
    if (consumer_ != nullptr) {
      consumer_->halt();
      EXPECT_TRUE(consumer_->faults().empty()) << consumer_->faults()[0].text;
    }
    if (k_ != nullptr) {
      k_->drain();
      EXPECT_TRUE(k_->pool_by_tag().empty());
      EXPECT_EQ(dll().pages_out(0), 0u);
    }
    consumer_.reset();
    k_.reset();
    m_.reset();
  }

  ADAPTER_EXTENSION& ext() { return *static_cast<ADAPTER_EXTENSION*>(a_->device_extension()); }
  VD_RECORD& vd(uint32_t d = 0, uint32_t v = 0) { return ext().dgs[d].vds[v]; }
  sim::raiddrv::KavriDriverDll& dll() { return m_->machine().raid_driver()->dll(); }

  NTSTATUS service(uint32_t code, const Bytes& payload) {
    const Bytes b = envelope(code, payload);
    auto r = a_->service_request(kServiceIoctl, b, static_cast<ULONG>(b.size()));
    EXPECT_TRUE(r.has_value());
    return r ? r->status : STATUS_UNSUCCESSFUL;
  }

  void make_drive(uint32_t d = 0, uint32_t v = 0, uint64_t capacity = 4096) {
    if (ext().dgs[d].state != kStateActive) {
      ASSERT_EQ(service(0x42430, dg_create(d, kGroupBlocks)), STATUS_SUCCESS);
    }
    ASSERT_EQ(service(0x42438, vd_create(d, v, v * 8192, capacity)), STATUS_SUCCESS);
    a_->wait_idle();
  }

  uint64_t write(UnitAddress unit, uint32_t block, const Bytes& data, uint32_t processor = 0) {
    SrbRequest r;
    r.unit = unit;
    r.cdb = rw10(0x2A, block, static_cast<uint16_t>(data.size() / 4096));
    r.data = data;
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    return a_->submit(r, processor);
  }

  uint64_t read(UnitAddress unit, uint32_t block, uint16_t count, uint32_t processor = 0) {
    SrbRequest r;
    r.unit = unit;
    r.cdb = rw10(0x28, block, count);
    r.data = Bytes(count * 4096u, 0);
    return a_->submit(r, processor);
  }

  uint64_t flush(UnitAddress unit, uint32_t processor = 0) {
    SrbRequest r;
    r.unit = unit;
    r.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    r.srb_flags = 0;
    return a_->submit(r, processor);
  }

  SrbResult wait(uint64_t id) {
    auto r = a_->wait(id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(SrbResult{});
  }

  UCHAR mode_select(UnitAddress unit, Bytes data, uint8_t pf = 0x10, uint8_t parameter_length = 0xFF) {
    SrbRequest r;
    r.unit = unit;
    r.cdb = {0x15, pf, 0, 0, parameter_length == 0xFF ? static_cast<uint8_t>(data.size()) : parameter_length, 0};
    r.data = std::move(data);
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    return a_->execute(r).value_or(SrbResult{}).srb_status;
  }

  static Bytes caching_page(bool wce, uint8_t length = 0x0A) {
    Bytes b(4 + 2 + length, 0);
    b[4] = 0x08;
    b[5] = length;
    b[6] = wce ? 0x04 : 0x00;
    return b;
  }

  // The SQ tail doorbell of group 0's queue of `processor`.
  ULONG sq_tail(uint32_t processor) { return peek(*ext().dgs[0].queues[processor].sq_tail_db); }

  void reset_bus() {
    BOOLEAN reset = false;
    k_->run_on(0, DISPATCH_LEVEL, [&] { reset = LumportResetBus(a_->device_extension(), 0); });
    EXPECT_TRUE(reset);
  }

  // Lets the held command with this CID complete.
  void release_cid(uint16_t cid) {
    const auto held = consumer_->held();
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].cid == cid) {
        ASSERT_TRUE(consumer_->release(i));
        return;
      }
    }
    FAIL() << "no held command with CID " << cid;
  }

  bool logged(const std::string& text) {
    for (const auto& m : k_->messages()) {
      if (m.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Nothing of the cache is left out.
  void expect_quiet() {
    EXPECT_TRUE(eventually([&] { return FreeWriteBackEntries() == kWbEntries; }));
    EXPECT_EQ(peek(ext().inflight), 0);
    for (uint32_t d = 0; d < kMaxDriveGroups; ++d) {
      for (uint32_t v = 0; v < kMaxVirtualDrives; ++v) {
        const VD_RECORD& r = vd(d, v);
        if (peek(r.state) != kStateActive) continue;
        EXPECT_EQ(peek(r.wb_inflight), 0);
        EXPECT_EQ(peek(r.pending_flushes), 0);
        for (ULONG w = 0; w < 2048; ++w) ASSERT_EQ(peek(r.range_locks->words[w]), 0) << w;
      }
    }
    EXPECT_EQ(peek(ext().retry_listed), 0);
  }

  std::unique_ptr<sim::ScopedMachine> m_;
  std::unique_ptr<sim::storport::Kernel> k_;
  std::unique_ptr<Adapter> a_;
  std::unique_ptr<DgQueueConsumer> consumer_;
};

// A write is acknowledged before the engine takes it; a read of its range waits for it and
// sees its data; overlapping writes land in the order they came.
TEST_F(WriteBackTest, WritesAreAcknowledgedAtOnceAndReadsWaitForThem) {
  boot();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  consumer_->set_hold(true);
  const Bytes first = pattern(4, 1);
  SrbResult w = wait(write(unit, 10, first));
  EXPECT_EQ(w.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(peek(vd().wb_inflight), 1);
  EXPECT_EQ(FreeWriteBackEntries(), kWbEntries - 1);
  ASSERT_TRUE(eventually([&] { return consumer_->held().size() == 1; }));
  EXPECT_EQ(consumer_->held()[0].cid, 0x4000 | 4095);  // the first entry taken is the last

  // The overlapping write finds the range locked and goes direct, after the first.
  const Bytes second = pattern(2, 9);
  const auto second_id = write(unit, 12, second);
  const auto early_read = read(unit, 10, 2);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(consumer_->held().size(), 1u);
  EXPECT_FALSE(a_->done(second_id));
  consumer_->set_hold(false);
  consumer_->release_all();
  EXPECT_EQ(wait(second_id).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(wait(early_read).data, Bytes(first.begin(), first.begin() + 2 * 4096));
  const SrbResult r = wait(read(unit, 10, 4));
  EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
  Bytes expected = first;
  std::copy(second.begin(), second.end(), expected.begin() + 2 * 4096);
  EXPECT_EQ(r.data, expected);
  EXPECT_EQ(consumer_->read_image(0, 10, 4), expected);
  // Nothing was lost: flushes still succeed.
  EXPECT_EQ(peek(vd().wb_fault), 0u);
  EXPECT_TRUE(logged("WriteBackIo RangeLock failed. Abort..."));
  EXPECT_EQ(wait(flush(unit)).srb_status, SRB_STATUS_SUCCESS);
  expect_quiet();
}

// 4096 write-back writes in flight (952 a queue at most, so five processors' queues): the
// next write goes direct and completes only when the engine has written it.
TEST_F(WriteBackTest, TheWriteAfterTheLastEntryGoesDirect) {
  boot(5);
  make_drive(0, 0, 8192);
  const UnitAddress unit{0, 0, 0};
  consumer_->set_stopped(true);
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < kWbEntries; ++i) ids.push_back(write(unit, i, pattern(1, static_cast<uint8_t>(i)), i % 5));
  for (auto id : ids) ASSERT_EQ(wait(id).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(FreeWriteBackEntries(), 0u);
  EXPECT_EQ(peek(vd().wb_inflight), static_cast<LONG>(kWbEntries));
  for (uint32_t q = 0; q < 5; ++q) EXPECT_LE(peek(ext().dgs[0].queues[q].inflight), kWbInflightLimit);

  const auto direct = write(unit, kWbEntries, pattern(1, 77), 0);
  EXPECT_TRUE(eventually([&] { return logged("[WARN] KAVRI: WriteBackCache: DoWriteBackIo: Out of WBCache entry! Abort...\n"); }));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(a_->done(direct));
  consumer_->set_stopped(false);
  EXPECT_EQ(wait(direct).srb_status, SRB_STATUS_SUCCESS);
  expect_quiet();
  EXPECT_EQ(consumer_->read_image(0, 4095, 2), [] {
    Bytes b = pattern(1, static_cast<uint8_t>(4095));
    Bytes c = pattern(1, 77);
    b.insert(b.end(), c.begin(), c.end());
    return b;
  }());
}

// A write-back write that fails for good marks the drive: its flushes fail from then on, its
// writes go direct. A persistent error without Do Not Retry ends at the sixth submission.
TEST_F(WriteBackTest, FailedWriteBackWritesFailTheDrivesFlushes) {
  boot();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  struct Case {
    const char* name;
    uint16_t status;
    uint32_t count;
    uint64_t taken;  // commands the engine sees
  };
  for (const Case c : {Case{"do not retry", cqe_status(0, 0x80, true), 1, 1},
                       Case{"persistent", cqe_status(0, 0x04, false), 100, 6},
                       Case{"passing", cqe_status(0, 0x04, false), 2, 3}}) {
    SCOPED_TRACE(c.name);
    make_drive(0, 1);
    const UnitAddress u{0, 0, 1};
    const uint64_t before = consumer_->taken();
    consumer_->fail_next(c.status, c.count);
    EXPECT_EQ(wait(write(u, 0, pattern(1, 3))).srb_status, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] { return peek(vd(0, 1).wb_inflight) == 0; }));
    consumer_->fail_next(0, 0);
    EXPECT_EQ(consumer_->taken() - before, c.taken);
    const bool lost = c.taken != 3;
    EXPECT_EQ(peek(vd(0, 1).wb_fault), lost ? 1u : 0u);
    const SrbResult f = wait(flush(u));
    EXPECT_EQ(f.srb_status & 0x3F, lost ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS);
    if (lost) {
      // Later writes go direct: acknowledged only once written.
      EXPECT_EQ(wait(write(u, 1, pattern(1, 4))).srb_status, SRB_STATUS_SUCCESS);
      EXPECT_EQ(consumer_->read_image(0, 8192 + 1, 1), pattern(1, 4));
      EXPECT_EQ(FreeWriteBackEntries(), kWbEntries);
    }
    ASSERT_EQ(service(0x4243C, u32(1)), STATUS_SUCCESS);
  }
  // A drive made again under the same id starts without the mark.
  make_drive(0, 1);
  EXPECT_EQ(peek(vd(0, 1).wb_fault), 0u);
  EXPECT_TRUE(logged("[ERROR] KAVRI: WriteBackCache: CompleteRequest_WB: [WB] Got nvme status error code = 0x0009 \n"));
  EXPECT_EQ(wait(flush(unit)).srb_status, SRB_STATUS_SUCCESS);
  expect_quiet();
}

// SYNCHRONIZE CACHE, SHUTDOWN and FLUSH: at once without write-back writes in flight, after
// the last of them otherwise; queued ones all complete.
TEST_F(WriteBackTest, FlushesFollowTheWriteBackWritesBeforeThem) {
  boot();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  EXPECT_EQ(wait(flush(unit)).srb_status, SRB_STATUS_SUCCESS);

  consumer_->set_hold(true);
  EXPECT_EQ(wait(write(unit, 0, pattern(2, 5))).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(wait(write(unit, 8, pattern(1, 6), 1)).srb_status, SRB_STATUS_SUCCESS);
  ASSERT_TRUE(eventually([&] { return consumer_->held().size() == 2; }));
  const auto sync = flush(unit, 1);
  SrbRequest shutdown;
  shutdown.unit = unit;
  shutdown.function = SRB_FUNCTION_SHUTDOWN;
  const auto shut = a_->submit(shutdown, 0);
  SrbRequest flush_function = shutdown;
  flush_function.function = SRB_FUNCTION_FLUSH;
  ASSERT_TRUE(eventually([&] { return peek(vd().pending_flushes) == 2; }));
  // A write behind a waiting flush is not cached: it waits for the engine.
  const auto behind = write(unit, 20, pattern(1, 8));
  ASSERT_TRUE(eventually([&] { return consumer_->held().size() == 3; }));
  uint16_t behind_cid = 0;
  for (const auto& c : consumer_->held()) {
    if ((c.cid & 0x4000) == 0) behind_cid = c.cid;
  }
  EXPECT_NE(behind_cid, 0);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(a_->done(sync));
  EXPECT_FALSE(a_->done(shut));
  // The first write-back write done: the flushes still wait for the second.
  release_cid(0x4000 | 4095);
  ASSERT_TRUE(eventually([&] { return peek(vd().wb_inflight) == 1; }));
  EXPECT_EQ(consumer_->held().size(), 2u);
  release_cid(0x4000 | 4094);
  // Now the first flush goes; the second follows when it is done.
  ASSERT_TRUE(eventually([&] {
    const auto held = consumer_->held();
    return held.size() == 2 && (held[0].opcode == 0 || held[1].opcode == 0);
  }));
  consumer_->set_hold(false);
  consumer_->release_all();
  EXPECT_EQ(wait(sync).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(wait(shut).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(wait(behind).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(a_->execute(flush_function).value_or(SrbResult{}).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(consumer_->read_image(0, 0, 2), pattern(2, 5));
  expect_quiet();
}

// Deleting a drive whose write-back writes the engine holds waits for them; while the engine
// does not serve, the deletion is refused once its bound on the machine clock has passed (the
// test moves the clock), and nothing is dropped; while the engine serves, however slowly,
// the deletion waits for it.
TEST_F(WriteBackTest, DeletionKeepsAcknowledgedWrites) {
  boot();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  consumer_->set_stopped(true);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(wait(write(unit, i * 4, pattern(2, 20 + i), i % 2)).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(while_time_passes(*k_, [&] { return service(0x4243C, u32(0)); }), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(logged("DG0/VD0 still has 3 write-back writes in flight; not deleted, try again"));
  EXPECT_EQ(peek(vd().state), kStateActive);
  EXPECT_EQ(peek(vd().paused), 0u);
  EXPECT_FALSE(a_->paused(unit));
  EXPECT_EQ(peek(vd().wb_inflight), 3);
  // The drive still works.
  consumer_->set_stopped(false);
  EXPECT_EQ(wait(read(unit, 0, 2)).data, pattern(2, 20));

  consumer_->set_delay(50);
  EXPECT_EQ(wait(write(unit, 40, pattern(1, 30))).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(service(0x4243C, u32(0)), STATUS_SUCCESS);
  EXPECT_EQ(consumer_->read_image(0, 40, 1), pattern(1, 30));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(consumer_->read_image(0, i * 4, 2), pattern(2, 20 + i));
  EXPECT_EQ(FreeWriteBackEntries(), kWbEntries);
  // The drive's bitmap is gone with it.
  EXPECT_EQ(k_->pool_by_tag().count(pool_tag("RLOK")), 0u);
}

// A write-back write that fails without Do Not Retry while its drive's deletion waits for it
// is submitted again: the deletion completes with the write in the image.
TEST_F(WriteBackTest, AWriteFailingWhileItsDriveIsDeletedIsSubmittedAgain) {
  boot();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  consumer_->set_hold(true);
  consumer_->fail_next(cqe_status(0, 0x04, false), 1);
  EXPECT_EQ(wait(write(unit, 5, pattern(2, 40))).srb_status, SRB_STATUS_SUCCESS);
  ASSERT_TRUE(eventually([&] { return consumer_->held().size() == 1; }));
  NTSTATUS deleted = STATUS_UNSUCCESSFUL;
  std::thread deletion([&] { deleted = service(0x4243C, u32(0)); });
  ASSERT_TRUE(eventually([&] { return peek(vd().state) == kStateDeleting; }));
  consumer_->set_hold(false);
  consumer_->release_all();
  deletion.join();
  EXPECT_EQ(deleted, STATUS_SUCCESS);
  EXPECT_EQ(consumer_->read_image(0, 5, 2), pattern(2, 40));
  EXPECT_EQ(consumer_->taken(), 2u);
  EXPECT_EQ(FreeWriteBackEntries(), kWbEntries);
}

// A write whose HwStartIo found its drive active and has not yet placed its command (stopped
// at the call that maps its data) when the drive's deletion begins. The deletion waits for it
// and, its bound passed with the write still on its way, refuses to go; the write then goes on
// as on any drive: acknowledged, in the engine, and kept by a flush and a deletion after it.
TEST_F(WriteBackTest, ADeletionWaitsForTheRequestsBeingStarted) {
  struct Case {
    const char* name;
    bool write_cache;
    const char* stop_at;
  };
  for (const Case& c : {Case{"write-back", true, "kavri_alloc_pages"}, Case{"direct", false, "BuildPhyAddrListByVa"}}) {
    SCOPED_TRACE(c.name);
    boot();
    make_drive();
    const UnitAddress unit{0, 0, 0};
    if (!c.write_cache) {
      ASSERT_EQ(mode_select(unit, caching_page(false)), SRB_STATUS_SUCCESS);
    }
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    m_->machine().faults().on_call(c.stop_at, 1, [&] {
      entered.set_value();
      opened.wait();
    });
    // HwStartIo may run on the submitting thread, which then stops there.
    uint64_t written = 0;
    std::thread submitter([&] { written = write(unit, 8, pattern(2, 60), 1); });
    entered.get_future().wait();
    EXPECT_EQ(while_time_passes(*k_, [&] { return service(0x4243C, u32(0)); }), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(logged("DG0/VD0 still has 1 requests being started; not deleted, try again"));
    EXPECT_EQ(peek(vd().state), kStateActive);
    open.set_value();
    submitter.join();
    EXPECT_EQ(wait(written).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(wait(flush(unit, 1)).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(service(0x4243C, u32(0)), STATUS_SUCCESS);
    EXPECT_EQ(consumer_->read_image(0, 8, 2), pattern(2, 60));
    EXPECT_EQ(peek(vd().starting), 0);
    TearDown();
    if (HasFailure()) return;
  }
}

// A bus reset completes the requests that wait in retry lists as aborted and the queued
// flushes as reset; acknowledged writes stay and reach the engine.
TEST_F(WriteBackTest, BusResetKeepsWriteBackWritesAndAbortsWaitingRequests) {
  boot(1);
  make_drive();
  const UnitAddress unit{0, 0, 0};
  consumer_->set_hold(true);
  EXPECT_EQ(wait(write(unit, 0, pattern(1, 1))).srb_status, SRB_STATUS_SUCCESS);
  const auto waiting = read(unit, 0, 1);  // the range is locked: a retry list
  ASSERT_TRUE(eventually([&] { return peek(ext().retry_listed) == 1; }));
  const auto sync = flush(unit);
  ASSERT_TRUE(eventually([&] { return peek(vd().pending_flushes) == 1; }));
  BOOLEAN reset = false;
  k_->run_on(0, DISPATCH_LEVEL, [&] { reset = LumportResetBus(a_->device_extension(), 0); });
  EXPECT_TRUE(reset);
  EXPECT_EQ(wait(waiting).srb_status & 0x3F, SRB_STATUS_ABORTED);
  EXPECT_EQ(wait(sync).srb_status & 0x3F, SRB_STATUS_BUS_RESET);
  EXPECT_EQ(peek(vd().wb_inflight), 1);
  consumer_->set_hold(false);
  consumer_->release_all();
  expect_quiet();
  EXPECT_EQ(consumer_->read_image(0, 0, 1), pattern(1, 1));
  EXPECT_EQ(peek(vd().wb_fault), 0u);
}

// A bus reset takes back the entries the engine has not fetched, and they never run: a write
// answered as reset and written again is not overwritten by the old one (a write submitted
// again after an error, whose data sit in pool pages), a read answered as reset moves nothing
// into the buffer that went back with it. What the engine had taken finishes and answers for
// itself. The test steps the engine; it serves queue 1 before queue 2 in a pass.
TEST_F(WriteBackTest, ABusResetWithdrawsWhatTheEngineHasNotFetched) {
  boot();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  ASSERT_EQ(mode_select(unit, caching_page(false)), SRB_STATUS_SUCCESS);  // writes go direct
  consumer_->write_image(0, 9, pattern(1, 90));
  consumer_->write_image(0, 12, pattern(1, 120));
  consumer_->halt();
  // On processor 1 (queue 2): a read the engine takes and holds, a write that fails once and
  // is submitted again, and a read, both not fetched.
  const ULONG tail = sq_tail(1);
  consumer_->set_hold(true);
  const auto taken_read = read(unit, 12, 1, 1);
  ASSERT_TRUE(eventually([&] { return sq_tail(1) == tail + 1; }));
  consumer_->step();
  consumer_->set_hold(false);
  consumer_->fail_next(cqe_status(0, 0x04, false));
  const auto stale_write = write(unit, 7, pattern(1, 1), 1);
  ASSERT_TRUE(eventually([&] { return sq_tail(1) == tail + 2; }));
  consumer_->step();
  ASSERT_TRUE(eventually([&] { return sq_tail(1) == tail + 3; }));
  const auto stale_read = read(unit, 9, 1, 1);
  ASSERT_TRUE(eventually([&] { return sq_tail(1) == tail + 4; }));
  reset_bus();
  EXPECT_EQ(wait(stale_write).srb_status & 0x3F, SRB_STATUS_BUS_RESET);
  EXPECT_EQ(wait(stale_read).srb_status & 0x3F, SRB_STATUS_BUS_RESET);
  EXPECT_FALSE(a_->done(taken_read));
  // The block written again, on processor 0.
  const ULONG tail0 = sq_tail(0);
  const auto newer = write(unit, 7, pattern(1, 2), 0);
  ASSERT_TRUE(eventually([&] { return sq_tail(0) == tail0 + 1; }));
  consumer_->step();
  consumer_->release_all();
  consumer_->step();
  EXPECT_EQ(wait(newer).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(wait(taken_read).data, pattern(1, 120));
  EXPECT_EQ(consumer_->outstanding(), 0u);
  EXPECT_EQ(consumer_->read_image(0, 7, 1), pattern(1, 2));
  for (const auto& f : consumer_->take_faults()) ADD_FAILURE() << f.text;
  consumer_->run();
  expect_quiet();
}

// A retry thread's pass takes at most 65 requests; the rest wait for its next wake, which
// the machine clock brings after the retry interval (2 ms).
TEST_F(WriteBackTest, ARetryPassTakesAtMost65RequestsAWake) {
  boot(1);
  make_drive();
  const UnitAddress unit{0, 0, 0};
  // The thread makes a pass as it starts, before its first wait. Started late (a loaded
  // host), that pass would serve the reads below and the wake meant for them would bring a
  // second pass at once: the test first sees the thread take a wake of its own.
  KEVENT* event = &ext().blocks[0].retry_event;
  KeSetEvent(event, IO_NO_INCREMENT, false);
  ASSERT_TRUE(eventually([&] { return peek(event->Header.SignalState) == 0; }));
  consumer_->set_hold(true);
  EXPECT_EQ(wait(write(unit, 0, pattern(1, 1))).srb_status, SRB_STATUS_SUCCESS);
  ASSERT_TRUE(eventually([&] { return consumer_->held().size() == 1; }));
  std::vector<uint64_t> reads;
  for (int i = 0; i < 70; ++i) reads.push_back(read(unit, 0, 1));  // the range is locked: retry lists
  ASSERT_TRUE(eventually([&] { return peek(ext().retry_listed) == 70; }));
  // The write completes: its completion wakes the thread, whose pass submits 65 reads.
  ASSERT_TRUE(consumer_->release(0));
  ASSERT_TRUE(eventually([&] { return consumer_->held().size() == 65; }))
      << consumer_->held().size() << " held, " << peek(ext().retry_listed) << " listed";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(consumer_->held().size(), 65u);
  EXPECT_EQ(peek(ext().retry_listed), 5);
  k_->advance(2ms);
  ASSERT_TRUE(eventually([&] { return consumer_->held().size() == 70; }));
  m_->machine().clock().set_virtual_time(false);
  consumer_->set_hold(false);
  consumer_->release_all();
  for (auto id : reads) EXPECT_EQ(wait(id).data, pattern(1, 1));
  expect_quiet();
}

// Giving up a drive's retry entries leaves another group's drive of the same id alone.
TEST_F(WriteBackTest, DeletionGivesUpOnlyTheDrivesOwnRetryEntries) {
  boot(1);
  make_drive(0, 1);
  make_drive(2, 1);
  consumer_->set_hold(true);
  const UnitAddress a{0, 0, 1};
  const UnitAddress b{0, 2, 1};
  EXPECT_EQ(wait(write(a, 0, pattern(1, 1))).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(wait(write(b, 0, pattern(1, 2))).srb_status, SRB_STATUS_SUCCESS);
  const auto read_a = read(a, 0, 1);
  const auto read_b = read(b, 0, 1);
  ASSERT_TRUE(eventually([&] { return peek(ext().retry_listed) == 2; }));
  ADAPTER_EXTENSION* adapter = &ext();
  // The drive's own give-up, as its deletion runs it.
  k_->run_on(0, PASSIVE_LEVEL, [&] {
    BeginDraining(adapter);
    GiveupRetryListByVD(adapter, &adapter->dgs[0].vds[1]);
    EndDraining(adapter);
  });
  EXPECT_EQ(wait(read_a).srb_status & 0x3F, SRB_STATUS_ABORTED);
  EXPECT_EQ(peek(ext().retry_listed), 1);
  EXPECT_FALSE(a_->done(read_b));
  consumer_->set_hold(false);
  consumer_->release_all();
  EXPECT_EQ(wait(read_b).data, pattern(1, 2));
  expect_quiet();
}

// MODE SELECT(6): what the caching page asks for, within the data and the parameter list.
TEST_F(WriteBackTest, ModeSelectSwitchesTheCacheByTheLastCachingPage) {
  boot();
  make_drive();
  make_drive(0, 1);
  const UnitAddress unit{0, 0, 0};
  struct Case {
    const char* name;
    Bytes data;
    uint8_t pf;
    uint8_t parameter_length;
    UCHAR status;
    UCHAR wce;  // afterwards
  };
  Bytes two = caching_page(false);
  const Bytes on = caching_page(true);
  two.insert(two.end(), on.begin() + 4, on.end());
  Bytes off_then_short = caching_page(false);
  off_then_short[6] = 0x01;  // RCD set too
  const Case cases[] = {
      {"3 bytes", Bytes(3, 0), 0x10, 0xFF, SRB_STATUS_SUCCESS, 1},
      {"PF clear", caching_page(false), 0x00, 0xFF, SRB_STATUS_INVALID_REQUEST, 1},
      {"page length 0x12", caching_page(false, 0x12), 0x10, 0xFF, SRB_STATUS_SUCCESS, 1},
      {"past the parameter list", caching_page(false), 0x10, 10, SRB_STATUS_SUCCESS, 1},
      {"off", off_then_short, 0x10, 0xFF, SRB_STATUS_SUCCESS, 0},
      {"two pages, the last on", two, 0x10, 0xFF, SRB_STATUS_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mode_select(unit, c.data, c.pf, c.parameter_length) & 0x3F, c.status);
    EXPECT_EQ(peek(vd().wce), c.wce);
  }
  EXPECT_EQ(peek(vd().rcd_clear), 1);
  // A sibling with its cache off keeps "on" from reaching the members: recorded only.
  ASSERT_EQ(mode_select({0, 0, 1}, caching_page(false)) & 0x3F, SRB_STATUS_SUCCESS);
  EXPECT_EQ(mode_select(unit, caching_page(false)) & 0x3F, SRB_STATUS_SUCCESS);
  EXPECT_EQ(mode_select(unit, caching_page(true)) & 0x3F, SRB_STATUS_SUCCESS);
  EXPECT_EQ(peek(vd().wce), 1);
  // With the cache off writes wait for the engine.
  EXPECT_EQ(mode_select(unit, caching_page(false)) & 0x3F, SRB_STATUS_SUCCESS);
  consumer_->set_hold(true);
  const auto w = write(unit, 0, pattern(1, 1));
  ASSERT_TRUE(eventually([&] { return consumer_->held().size() == 1; }));
  EXPECT_LT(consumer_->held()[0].cid, 0x4000);
  EXPECT_FALSE(a_->done(w));
  consumer_->set_hold(false);
  consumer_->release_all();
  EXPECT_EQ(wait(w).srb_status, SRB_STATUS_SUCCESS);
}

}  // namespace
