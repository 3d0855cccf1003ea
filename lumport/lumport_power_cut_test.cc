// Power cuts: a virtual drive's writes, flushes and the states they pass through, the engine
// behind the queues keeping completed writes in a volatile cache until a flush. The power
// goes at each state once (the write cache on and off), or, under the stress label, at
// random among writes, flushes, write-cache switches, deletions and bus resets; after the
// restart every block read through the drive holds its newest covered write or a later one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumport/lumport.h"
#include "lumport/lumport_test_bytes.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/dg_queue_consumer.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/power_cut_oracle.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/adapter.h"
#include "sim/storport/kernel.h"

#ifndef LUMPORT_POWER_CUTS
#define LUMPORT_POWER_CUTS 0
#endif

namespace {

using nlohmann::json;
using sim::raiddrv::cqe_status;
using sim::raiddrv::DgQueueConsumer;
using sim::raiddrv::PowerCutOracle;
using sim::storport::Adapter;
using sim::storport::SrbRequest;
using sim::storport::SrbResult;
using sim::storport::UnitAddress;
using Bytes = lumport_test::Bytes;
using lumport_test::envelope;
using lumport_test::rw10;
using lumport_test::u32;
using namespace std::chrono_literals;

constexpr uint32_t kProcessors = 8;
constexpr uint64_t kDriveBlocks = 256;
constexpr uint64_t kDriveStart = 64;  // in the group
constexpr UnitAddress kUnit{0, 0, 0};

template <typename T>
T peek(const volatile T& v) {
  return LoadAcquire(&v);
}

template <typename F>
bool eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

enum class FlushKind { kSynchronizeCache, kShutdown, kFlush };

// One life of the machine between power-ons: lumport on the simulated StorPort with drive
// group 0 and its virtual drive 0, the consumer (volatile cache on) behind the queues, its
// images those the last life left.
class Life {
 public:
  explicit Life(DgQueueConsumer::Media media = {}) {
    m_ = std::make_unique<sim::ScopedMachine>(
        json{{"format", 1},
             {"product_installed", false},
             {"raid_driver", {{"processors", kProcessors}, {"kernel_pool_pages", 8192}, {"gpu_pool_pages", 16}}}});
    k_ = std::make_unique<sim::storport::Kernel>(m_->machine());
    a_ = std::make_unique<Adapter>(*k_, DriverEntry);
    consumer_ = std::make_unique<DgQueueConsumer>(*m_->machine().raid_driver(), m_->machine().memory(), std::move(media));
    consumer_->set_volatile_cache(true);
    consumer_->run();
    started_ = a_->start();
    EXPECT_TRUE(started_) << a_->failure();
    if (!started_) return;
    Bytes dg(16, 0);
    const uint64_t group_blocks = 1 << 20;
    std::memcpy(dg.data(), &group_blocks, 8);
    EXPECT_EQ(service(0x42430, dg), STATUS_SUCCESS);
    make_drive();
  }

  // The power goes: what the engine had not made durable is lost; then the host side goes
  // too, as it stands (the removal reaches no engine).
  DgQueueConsumer::Media cut(PowerCutOracle& oracle) {
    powered_.store(false);
    DgQueueConsumer::Media media = consumer_->power_cut();
    oracle.power_cut();
    // Time goes on for the host side left behind (the machines run on virtual time): a
    // deletion waiting for the engine gives up, requests time out.
    clock_runs_ = std::thread([this] {
      while (!gone_.load()) {
        k_->advance(1s);
        std::this_thread::sleep_for(1ms);
      }
    });
    return media;
  }

  ~Life() {
    if (powered_.load()) {
      for (const auto& f : consumer_->faults()) ADD_FAILURE() << f.text;
    }
    if (a_->state() == Adapter::State::kStarted) a_->remove();
    for (std::thread& t : threads_) t.join();
    gone_.store(true);
    if (clock_runs_.joinable()) clock_runs_.join();
    a_.reset();
    k_->drain();
    // Whatever the power left, the released adapter gave everything back.
    EXPECT_EQ(FreeWriteBackEntries(), kWbEntries);
    for (const auto& [tag, use] : k_->pool_by_tag()) {
      ADD_FAILURE() << "pool of tag " << std::hex << tag << std::dec << " left: " << use.allocations << " allocations";
    }
    consumer_.reset();
    k_.reset();
    m_.reset();
  }

  bool powered() const { return powered_.load(); }
  bool started() const { return started_; }
  DgQueueConsumer& consumer() { return *consumer_; }
  Adapter& adapter() { return *a_; }
  sim::storport::Kernel& kernel() { return *k_; }
  ADAPTER_EXTENSION& ext() { return *static_cast<ADAPTER_EXTENSION*>(a_->device_extension()); }
  VD_RECORD& vd() { return ext().dgs[0].vds[0]; }
  // Entries submitted to group 0's queues so far (the sum of their SQ tail doorbells).
  ULONG queued() {
    ULONG sum = 0;
    for (uint32_t q = 0; q < ext().dgs[0].queue_count; ++q) sum += LoadAcquire(ext().dgs[0].queues[q].sq_tail_db);
    return sum;
  }
  // A thread joined once the host side has gone (it may wait on requests until then).
  void spawn(std::function<void()> f) { threads_.emplace_back(std::move(f)); }

  NTSTATUS service(uint32_t code, const Bytes& payload) {
    const Bytes b = envelope(code, payload);
    auto r = a_->service_request(0x4D038, b, static_cast<ULONG>(b.size()));
    return r ? r->status : STATUS_UNSUCCESSFUL;
  }

  void make_drive() {
    Bytes p(392, 0);
    std::memcpy(p.data(), &kDriveStart, 8);
    std::memcpy(p.data() + 8, &kDriveBlocks, 8);
    const uint32_t optimal = 1;
    std::memcpy(p.data() + 24, &optimal, 4);
    std::memcpy(p.data() + 68, "nqn.power-cut", 13);
    p[383] = 9;
    EXPECT_EQ(service(0x42438, p), STATUS_SUCCESS);
    a_->wait_idle();
  }

  // A stamped write; the oracle hears of it before it goes.
  struct Write {
    uint64_t oracle_id = 0;
    Adapter::RequestId request = 0;
  };
  Write write(PowerCutOracle& oracle, uint64_t block, uint32_t count, uint32_t writer, uint32_t processor) {
    SrbRequest r;
    r.unit = kUnit;
    r.cdb = rw10(0x2A, block, count);
    r.data.assign(uint64_t{count} * 4096, 0);
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    Write w;
    w.oracle_id = oracle.write_sent(block, count, writer, r.data.data());
    w.request = a_->submit(r, processor % kProcessors);
    return w;
  }
  // Waits for the answer and tells the oracle, while the power is on; true when it succeeded.
  bool acknowledge(PowerCutOracle& oracle, const Write& w) {
    const auto r = a_->wait(w.request);
    const bool good = r.has_value() && r->srb_status == SRB_STATUS_SUCCESS;
    if (powered()) oracle.acknowledged(w.oracle_id, good);
    return good;
  }

  struct Flush {
    uint64_t oracle_id = 0;
    Adapter::RequestId request = 0;
  };
  Flush flush(PowerCutOracle& oracle, FlushKind kind, uint32_t processor) {
    SrbRequest r;
    r.unit = kUnit;
    r.srb_flags = 0;
    if (kind == FlushKind::kSynchronizeCache) {
      r.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    } else {
      r.function = kind == FlushKind::kShutdown ? SRB_FUNCTION_SHUTDOWN : SRB_FUNCTION_FLUSH;
    }
    Flush f;
    f.oracle_id = oracle.flush_sent();
    f.request = a_->submit(r, processor % kProcessors);
    return f;
  }
  bool complete(PowerCutOracle& oracle, const Flush& f) {
    const auto r = a_->wait(f.request);
    const bool good = r.has_value() && r->srb_status == SRB_STATUS_SUCCESS;
    if (powered()) oracle.flush_completed(f.oracle_id, good);
    return good;
  }

  // MODE SELECT(6) of the caching page.
  bool set_write_cache(bool on) {
    SrbRequest r;
    r.unit = kUnit;
    r.data = Bytes(16, 0);
    r.data[4] = 0x08;
    r.data[5] = 0x0A;
    r.data[6] = on ? 0x04 : 0x00;
    r.cdb = {0x15, 0x10, 0, 0, static_cast<uint8_t>(r.data.size()), 0};
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    const auto result = a_->execute(r);
    return result.has_value() && result->srb_status == SRB_STATUS_SUCCESS;
  }

  Bytes read(uint64_t block, uint32_t count) {
    SrbRequest r;
    r.unit = kUnit;
    r.cdb = rw10(0x28, block, count);
    r.data = Bytes(uint64_t{count} * 4096, 0);
    const auto result = a_->execute(r);
    if (!result.has_value() || result->srb_status != SRB_STATUS_SUCCESS) return {};
    return result->data;
  }

 private:
  std::unique_ptr<sim::ScopedMachine> m_;
  std::unique_ptr<sim::storport::Kernel> k_;
  std::unique_ptr<Adapter> a_;
  std::unique_ptr<DgQueueConsumer> consumer_;
  std::vector<std::thread> threads_;
  std::thread clock_runs_;
  std::atomic<bool> gone_{false};
  std::atomic<bool> powered_{true};
  bool started_ = false;
};

// After the restart: every block of the drive, read through it, as the oracle allows.
void expect_kept(PowerCutOracle& oracle, DgQueueConsumer::Media media) {
  Life after(std::move(media));
  ASSERT_TRUE(after.started());
  const std::vector<std::string> errors =
      oracle.check_all(kDriveBlocks, 64, [&](uint64_t block, uint32_t count) { return after.read(block, count); });
  for (size_t i = 0; i < errors.size() && i < 8; ++i) ADD_FAILURE() << errors[i];
  EXPECT_TRUE(errors.empty()) << errors.size() << " blocks wrong";
}

enum class Cut {
  kAcknowledgedNotFetched,
  kFetchedNotCompleted,
  kCompletedNotFlushed,
  kInRetryList,
  kFlushQueued,
  kFlushFetched,
  kFlushCompletedUnreported,
  kDeletionWaiting,
  kBusResetBehindNewerWrites,
};

const char* name(Cut c) {
  switch (c) {
    case Cut::kAcknowledgedNotFetched: return "acknowledged, not fetched";
    case Cut::kFetchedNotCompleted: return "fetched, not completed";
    case Cut::kCompletedNotFlushed: return "completed, not flushed";
    case Cut::kInRetryList: return "in a retry list";
    case Cut::kFlushQueued: return "a flush queued";
    case Cut::kFlushFetched: return "a flush fetched";
    case Cut::kFlushCompletedUnreported: return "a flush completed, not reported";
    case Cut::kDeletionWaiting: return "a deletion waiting";
    case Cut::kBusResetBehindNewerWrites: return "a bus reset, then newer writes flushed";
  }
  return "";
}

// Every processor writes its stretch of the drive (two writes of 8 blocks at 16p), the
// answers are awaited, then a flush: all covered. Then the writes of the cut, half over the
// covered stretches (4 blocks at 16p + 4) and half where nothing is covered (4 at 128 + 8p),
// are brought to the cut's state and the power goes.
void cut_once(Cut cut, bool write_cache) {
  SCOPED_TRACE(std::string(name(cut)) + (write_cache ? ", write cache on" : ", write cache off"));
  PowerCutOracle oracle;
  DgQueueConsumer::Media media;
  {
    Life life;
    ASSERT_TRUE(life.started());
    DgQueueConsumer& consumer = life.consumer();
    if (!write_cache) {
      ASSERT_TRUE(life.set_write_cache(false));
    }
    ASSERT_EQ(peek(life.vd().wce), write_cache ? 1 : 0);
    consumer.set_delay(1);
    std::vector<Life::Write> covered;
    for (uint32_t p = 0; p < kProcessors; ++p) {
      covered.push_back(life.write(oracle, 16 * p, 8, p, p));
      covered.push_back(life.write(oracle, 16 * p + 8, 8, p, p + 1));
    }
    for (const auto& w : covered) ASSERT_TRUE(life.acknowledge(oracle, w));
    ASSERT_TRUE(life.complete(oracle, life.flush(oracle, FlushKind::kSynchronizeCache, 3)));
    ASSERT_EQ(oracle.covered_writes(), covered.size());
    consumer.set_delay(0);

    auto cut_writes = [&] {
      std::vector<Life::Write> out;
      for (uint32_t p = 0; p < kProcessors; ++p) {
        out.push_back(life.write(oracle, 16 * p + 4, 4, 10 + p, p));
        out.push_back(life.write(oracle, 128 + 8 * p, 4, 10 + p, p));
      }
      return out;
    };
    auto acknowledge_all = [&](const std::vector<Life::Write>& ws) {
      for (const auto& w : ws) ASSERT_TRUE(life.acknowledge(oracle, w));
    };
    // Written, as far as the engine goes: the write-back writes have completed.
    auto written = [&](const std::vector<Life::Write>& ws) {
      acknowledge_all(ws);
      ASSERT_TRUE(eventually([&] { return peek(life.vd().wb_inflight) == 0; }));
      EXPECT_GT(consumer.volatile_blocks(), 0u);
    };
    const size_t n = 2 * kProcessors;
    std::thread deletion;
    bool retries_held = false;

    switch (cut) {
      case Cut::kAcknowledgedNotFetched: {
        consumer.set_stopped(true);
        const uint64_t taken = consumer.taken();
        const auto ws = cut_writes();
        if (write_cache) acknowledge_all(ws);
        EXPECT_EQ(consumer.taken(), taken);
        break;
      }
      case Cut::kFetchedNotCompleted: {
        consumer.set_hold(true);
        const auto ws = cut_writes();
        if (write_cache) acknowledge_all(ws);
        ASSERT_TRUE(eventually([&] { return consumer.held().size() == n; }));
        break;
      }
      case Cut::kCompletedNotFlushed:
        written(cut_writes());
        break;
      case Cut::kInRetryList: {
        if (write_cache) {
          // Write-back writes are submitted again at once after such an error; the requests
          // listed are those that wait for a range the engine's write-back writes hold.
          consumer.set_hold(true);
          acknowledge_all(cut_writes());
          ASSERT_TRUE(eventually([&] { return consumer.held().size() == n; }));
          cut_writes();
          ASSERT_TRUE(eventually([&] { return peek(life.ext().retry_listed) > 0; }));
        } else {
          // Each write fails once and is listed to be submitted again. The retry threads
          // start no pass until after the cut (one under way finishes first), so every one
          // is still listed when the power goes: a pass would submit them again at once,
          // and a write that has failed six times completes with its error, never listed.
          life.kernel().run_on(0, PASSIVE_LEVEL, [&] { BeginDraining(&life.ext()); });
          retries_held = true;
          ASSERT_TRUE(eventually([&] { return peek(life.ext().retry_passes) == 0; }));
          consumer.fail_next(cqe_status(0, 0x04, false), static_cast<uint32_t>(n));
          cut_writes();
          ASSERT_TRUE(eventually([&] { return peek(life.ext().retry_listed) == static_cast<LONG>(n); }));
        }
        break;
      }
      case Cut::kFlushQueued: {
        // Behind write-back writes the engine holds, or in a queue it does not fetch from.
        if (write_cache) {
          consumer.set_hold(true);
          acknowledge_all(cut_writes());
        } else {
          consumer.set_stopped(true);
          cut_writes();
        }
        const auto f = life.flush(oracle, FlushKind::kShutdown, 5);
        if (write_cache) {
          ASSERT_TRUE(eventually([&] { return peek(life.vd().pending_flushes) == 1; }));
        }
        EXPECT_FALSE(life.adapter().done(f.request));
        break;
      }
      case Cut::kFlushFetched: {
        written(cut_writes());
        consumer.set_hold(true);
        life.flush(oracle, FlushKind::kFlush, 6);
        ASSERT_TRUE(eventually([&] {
          const auto held = consumer.held();
          return held.size() == 1 && held[0].opcode == 0x00;
        }));
        break;
      }
      case Cut::kFlushCompletedUnreported: {
        written(cut_writes());
        // The engine serves on this thread: the power goes right after the pass that
        // completes the flush, whatever the host has heard of it by then.
        consumer.halt();
        const uint64_t completed = consumer.completed();
        life.flush(oracle, FlushKind::kSynchronizeCache, 7);
        ASSERT_TRUE(eventually([&] {
          consumer.step();
          return consumer.completed() > completed;
        }));
        EXPECT_EQ(consumer.volatile_blocks(), 0u);
        break;
      }
      case Cut::kDeletionWaiting: {
        consumer.set_hold(true);
        const auto ws = cut_writes();
        if (write_cache) acknowledge_all(ws);
        ASSERT_TRUE(eventually([&] { return consumer.held().size() == n; }));
        deletion = std::thread([&life] { life.service(0x4243C, u32(0)); });
        ASSERT_TRUE(eventually([&] { return peek(life.vd().state) == kStateDeleting; }));
        break;
      }
      case Cut::kBusResetBehindNewerWrites: {
        // The writes fail once and wait in the queues, submitted again and not yet fetched,
        // when the bus is reset; then the same blocks are written again from other
        // processors (whose queues the engine serves first, for half of them) and flushed.
        // Nothing of the older writes may land after the newer ones.
        consumer.halt();
        consumer.fail_next(cqe_status(0, 0x04, false), static_cast<uint32_t>(n));
        const ULONG before = life.queued();
        const auto ws = cut_writes();
        ASSERT_TRUE(eventually([&] { return life.queued() == before + n; }));
        consumer.step();
        ASSERT_TRUE(eventually([&] { return life.queued() == before + 2 * n; }));
        life.kernel().run_on(0, DISPATCH_LEVEL, [&] { LumportResetBus(life.adapter().device_extension(), 0); });
        for (const auto& w : ws) life.acknowledge(oracle, w);
        std::vector<Life::Write> newer;
        for (uint32_t p = 0; p < kProcessors; ++p) {
          newer.push_back(life.write(oracle, 16 * p + 4, 4, 20 + p, kProcessors - 1 - p));
          newer.push_back(life.write(oracle, 128 + 8 * p, 4, 20 + p, kProcessors - 1 - p));
        }
        consumer.run();
        acknowledge_all(newer);
        ASSERT_TRUE(life.complete(oracle, life.flush(oracle, FlushKind::kSynchronizeCache, 2)));
        EXPECT_EQ(consumer.outstanding(), 0u);
        break;
      }
    }
    media = life.cut(oracle);
    if (retries_held) life.kernel().run_on(0, PASSIVE_LEVEL, [&] { EndDraining(&life.ext()); });
    if (deletion.joinable()) deletion.join();
  }
  expect_kept(oracle, std::move(media));
}

TEST(LumportPowerCutTest, EveryCutPointKeepsEveryCoveredWrite) {
  for (bool write_cache : {true, false}) {
    for (Cut cut : {Cut::kAcknowledgedNotFetched, Cut::kFetchedNotCompleted, Cut::kCompletedNotFlushed,
                    Cut::kInRetryList, Cut::kFlushQueued, Cut::kFlushFetched, Cut::kFlushCompletedUnreported,
                    Cut::kDeletionWaiting, Cut::kBusResetBehindNewerWrites}) {
      cut_once(cut, write_cache);
      if (HasFatalFailure()) return;
    }
  }
}

// Random cuts, one seed (KAVRI_SEED, else 1): writers on every processor write and flush
// (all three kinds) at random while the write cache is switched, the drive deleted and made
// again, the bus reset and the engine's order and errors changed; the power goes at a random
// moment, and the next life first reads back the whole drive.
TEST(LumportPowerCutTest, RandomCutsAmongFlushesSwitchesDeletionsAndResets) {
  const char* env = std::getenv("KAVRI_SEED");
  const uint64_t seed = env != nullptr ? std::strtoull(env, nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  PowerCutOracle oracle;
  DgQueueConsumer::Media media;
  const int cuts = LUMPORT_POWER_CUTS > 0 ? LUMPORT_POWER_CUTS : 3;
  for (int round = 0; round < cuts; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", cut " + std::to_string(round));
    Life life(std::move(media));
    ASSERT_TRUE(life.started());
    const std::vector<std::string> errors =
        oracle.check_all(kDriveBlocks, 64, [&](uint64_t block, uint32_t count) { return life.read(block, count); });
    for (size_t i = 0; i < errors.size() && i < 8; ++i) ADD_FAILURE() << errors[i];
    ASSERT_TRUE(errors.empty()) << errors.size() << " blocks wrong";

    DgQueueConsumer& consumer = life.consumer();
    consumer.set_reorder(rng() | 1);
    consumer.set_delay(static_cast<uint32_t>(rng() % 3));
    if (rng() % 3 == 0) life.set_write_cache(false);
    // A flush sent while the drive is deleted and not yet made again reaches no drive and
    // answers success with nothing to write: flushes and that gap exclude each other.
    std::shared_timed_mutex drive_change;
    std::atomic<bool> stop{false};
    for (uint32_t w = 0; w < 4; ++w) {
      const uint64_t writer_seed = rng();
      life.spawn([&life, &oracle, &stop, &drive_change, writer_seed, w] {
        std::mt19937_64 r(writer_seed);
        while (!stop.load() && life.powered()) {
          const uint32_t processor = static_cast<uint32_t>(r() % kProcessors);
          if (r() % 10 == 0) {
            std::shared_lock<std::shared_timed_mutex> lock(drive_change);
            life.complete(oracle, life.flush(oracle, static_cast<FlushKind>(r() % 3), processor));
          } else {
            const uint32_t count = 1 + static_cast<uint32_t>(r() % 8);
            const uint64_t block = r() % (kDriveBlocks - count + 1);
            life.acknowledge(oracle, life.write(oracle, block, count, w, processor));
          }
        }
      });
    }
    // What else happens meanwhile, from a thread of its own so that the power may go in the
    // middle of it (a deletion waiting for its drive's writes, say).
    const uint64_t control_seed = rng();
    std::thread control([&life, &stop, &drive_change, control_seed] {
      std::mt19937_64 r(control_seed);
      while (!stop.load() && life.powered()) {
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 3000));
        if (stop.load() || !life.powered()) break;
        switch (r() % 6) {
          case 0:
            life.set_write_cache(r() % 2 == 0);
            break;
          case 1: {
            std::unique_lock<std::shared_timed_mutex> lock(drive_change, std::defer_lock);
            while (!lock.try_lock_for(1ms)) {
              if (!life.powered()) return;
            }
            if (life.service(0x4243C, u32(0)) == STATUS_SUCCESS) life.make_drive();
            break;
          }
          case 2:
            life.kernel().run_on(0, DISPATCH_LEVEL, [&life] { LumportResetBus(life.adapter().device_extension(), 0); });
            break;
          case 3:
            life.consumer().fail_next(cqe_status(0, 0x04, false), 1 + static_cast<uint32_t>(r() % 5));
            break;
          case 4:
            life.consumer().set_hold(true);
            std::this_thread::sleep_for(std::chrono::microseconds(r() % 2000));
            life.consumer().set_hold(false);
            life.consumer().release_all();
            break;
          default:
            break;
        }
      }
    });
    // The power goes after a random number of the oracle's events, and a little later.
    const uint64_t events = oracle.events() + 20 + rng() % 200;
    eventually([&] { return oracle.events() >= events; });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    media = life.cut(oracle);
    stop.store(true);
    control.join();
  }
  expect_kept(oracle, std::move(media));
  // Over many lives some flush completes before its cut (a few lives may see none).
  if (cuts >= 100) {
    EXPECT_GT(oracle.covered_writes(), 0u);
  }
}

}  // namespace
