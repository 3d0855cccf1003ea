// Randomised load on 8 processors: reads and writes from every processor (through the write
// cache while it is on), an engine thread that completes out of order and sometimes with
// errors, flushes, write-cache switches, drive deletion and re-creation and bus resets
// meanwhile. At quiescence every count is 0, every page and write-back entry is back and no
// range is locked. The default
// run is short; the "stress" build runs longer (LUMPORT_STRESS_ROUNDS).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "lumport/lumport.h"
#include "lumport/lumport_test_bytes.h"
#include "lumport/test_engine.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/adapter.h"
#include "sim/storport/kernel.h"

#ifndef LUMPORT_STRESS_ROUNDS
#define LUMPORT_STRESS_ROUNDS 30
#endif

namespace {

using nlohmann::json;
using sim::storport::Adapter;
using sim::storport::SrbRequest;
using Bytes = lumport_test::Bytes;
using lumport_test::envelope;
using namespace std::chrono_literals;

constexpr uint32_t kProcessors = 8;
constexpr uint64_t kDriveBlocks = 32;

// Drives whose data always goes through pool pages (redundant, not optimal): a drained
// command's pages stay out until the engine lets go of them, so the engine may still move
// data after any drain.
Bytes vd_create(uint32_t vd) {
  Bytes p(392, 0);
  const uint64_t start = vd * kDriveBlocks;
  std::memcpy(p.data(), &start, 8);
  std::memcpy(p.data() + 8, &kDriveBlocks, 8);
  std::memcpy(p.data() + 20, &vd, 4);
  std::memcpy(p.data() + 68, "nqn.stress", 10);
  p[383] = 3;
  p[384] = 1;
  return p;
}

TEST(LumportStressTest, RandomLoadEndsWithEveryCountAndPageBack) {
  sim::ScopedMachine m(json{{"format", 1},
                            {"product_installed", false},
                            {"raid_driver", {{"processors", kProcessors}, {"kernel_pool_pages", 4096}, {"gpu_pool_pages", 16}}}});
  sim::storport::Kernel k(m.machine());
  auto a = std::make_unique<Adapter>(k, DriverEntry);
  ASSERT_TRUE(a->start()) << a->failure();
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(a->device_extension());
  auto service = [&](uint32_t code, const Bytes& payload) {
    const Bytes b = envelope(code, payload);
    auto r = a->service_request(0x4D038, b, static_cast<ULONG>(b.size()));
    return r ? r->status : STATUS_UNSUCCESSFUL;
  };
  Bytes dg(16, 0);
  const uint64_t group_blocks = 3 * kDriveBlocks;
  std::memcpy(dg.data(), &group_blocks, 8);
  ASSERT_EQ(service(0x42430, dg), STATUS_SUCCESS);
  ASSERT_EQ(service(0x42438, vd_create(0)), STATUS_SUCCESS);
  ASSERT_EQ(service(0x42438, vd_create(1)), STATUS_SUCCESS);

  // The engine: takes commands from every queue and completes them in random order, one in
  // ten with an error (half of them with Do Not Retry).
  lumport_test::TestEngine engine(m.machine().memory());
  std::atomic<bool> stop{false};
  std::thread engine_thread([&] {
    std::mt19937 rng(1234);
    std::vector<std::pair<uint32_t, lumport_test::TestEngine::Command>> pending;
    for (;;) {
      const bool last = stop.load();
      for (uint32_t qid = 1; qid <= kProcessors; ++qid) {
        for (const auto& c : engine.fetch(0, qid, 0)) pending.emplace_back(qid, c);
      }
      if (pending.empty()) {
        if (last) break;
        std::this_thread::sleep_for(50us);
        continue;
      }
      const size_t i = rng() % pending.size();
      const auto [qid, c] = pending[i];
      pending.erase(pending.begin() + static_cast<long>(i));
      engine.transfer(c);
      const uint32_t roll = rng() % 20;
      const uint16_t status = roll == 0 ? 0x8000 | 0x81 << 1 : roll == 1 ? 0x82 << 1 : 0;
      engine.complete(0, qid, c.cid, status);
    }
  });

  // The machine's time passes (a millisecond per millisecond slept, slower when the host is
  // loaded): the retry threads' periodic passes and the polling timers run on it. A request
  // put on a retry list just after the completion that would have woken the threads waits
  // for the next periodic pass; on a clock that stood still it waited for the next deletion
  // to move it.
  std::atomic<bool> stop_clock{false};
  std::thread clock([&] {
    while (!stop_clock.load()) {
      k.advance(1ms);
      std::this_thread::sleep_for(1ms);
    }
  });

  // Control requests overlap the main thread's: a third drive comes and goes, and its
  // group's deletion is tried (and refused) meanwhile.
  std::atomic<bool> stop_control{false};
  std::atomic<int> control_errors{0};
  std::thread control([&] {
    while (!stop_control.load()) {
      if (service(0x42438, vd_create(2)) != STATUS_SUCCESS) control_errors.fetch_add(1);
      if (service(0x42434, Bytes{0, 0, 0, 0}) != static_cast<NTSTATUS>(0xC0000708u)) control_errors.fetch_add(1);
      if (service(0x4243C, Bytes{2, 0, 0, 0}) != STATUS_SUCCESS) control_errors.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  });

  std::mt19937 rng(99);
  for (int round = 0; round < LUMPORT_STRESS_ROUNDS; ++round) {
    std::vector<Adapter::RequestId> ids;
    for (int i = 0; i < 24; ++i) {
      SrbRequest r;
      const bool write = rng() % 2;
      const uint32_t block = rng() % (kDriveBlocks - 2);
      const uint8_t count = static_cast<uint8_t>(1 + rng() % 2);
      r.unit = {0, 0, static_cast<UCHAR>(rng() % 2)};
      r.cdb = {static_cast<uint8_t>(write ? 0x2A : 0x28), 0, 0, 0, 0, static_cast<uint8_t>(block), 0, 0, count, 0};
      r.data = Bytes(count * 4096u, static_cast<uint8_t>(round));
      r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
      ids.push_back(a->submit(r, rng() % kProcessors));
    }
    switch (rng() % 4) {
      case 0:
        EXPECT_EQ(service(0x4243C, Bytes{1, 0, 0, 0}), STATUS_SUCCESS);
        EXPECT_EQ(service(0x42438, vd_create(1)), STATUS_SUCCESS);
        break;
      case 1:
        k.run_on(rng() % kProcessors, DISPATCH_LEVEL, [&] { LumportResetBus(adapter, 0); });
        break;
      case 2: {
        // A flush behind the writes: it waits for the write-back writes before it.
        SrbRequest sync;
        sync.unit = {0, 0, static_cast<UCHAR>(rng() % 2)};
        sync.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        sync.srb_flags = 0;
        ids.push_back(a->submit(sync, rng() % kProcessors));
        break;
      }
      default: {
        // The write cache goes off or on under the writes.
        SrbRequest select;
        select.unit = {0, 0, static_cast<UCHAR>(rng() % 2)};
        select.cdb = {0x15, 0x10, 0, 0, 16, 0};
        select.data = Bytes(16, 0);
        select.data[4] = 0x08;
        select.data[5] = 0x0A;
        select.data[6] = (rng() % 2) ? 0x04 : 0x00;
        select.srb_flags = SRB_FLAGS_DATA_OUT;
        ids.push_back(a->submit(select, rng() % kProcessors));
        break;
      }
    }
    for (Adapter::RequestId id : ids) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!a->done(id) && std::chrono::steady_clock::now() < deadline) {
        a->reissue_busy();
        std::this_thread::sleep_for(100us);
      }
      auto result = a->wait(id);
      ASSERT_TRUE(result.has_value()) << "round " << round;
    }
  }
  stop_control.store(true);
  control.join();
  EXPECT_EQ(control_errors.load(), 0);
  // Quiescence: the engine answers every command it took, late ones included.
  stop.store(true);
  engine_thread.join();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (m.machine().raid_driver()->dll().pages_out(0) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(m.machine().raid_driver()->dll().pages_out(0), 0u);
  EXPECT_EQ(std::atomic_ref<LONG>(const_cast<LONG&>(adapter->inflight)).load(), 0);
  for (ULONG q = 0; q < adapter->dgs[0].queue_count; ++q) {
    EXPECT_EQ(std::atomic_ref<LONG>(const_cast<LONG&>(adapter->dgs[0].queues[q].inflight)).load(), 0) << q;
  }
  for (ULONG v = 0; v < 2; ++v) {
    const VD_RECORD& vd = adapter->dgs[0].vds[v];
    EXPECT_EQ(std::atomic_ref<LONG>(const_cast<LONG&>(vd.direct_inflight)).load(), 0) << v;
    EXPECT_EQ(std::atomic_ref<LONG>(const_cast<LONG&>(vd.wb_inflight)).load(), 0) << v;
    EXPECT_EQ(std::atomic_ref<LONG>(const_cast<LONG&>(vd.pending_flushes)).load(), 0) << v;
    for (ULONG w = 0; w < 4; ++w) {
      EXPECT_EQ(std::atomic_ref<LONG>(const_cast<LONG&>(vd.range_locks->words[w])).load(), 0) << v << " " << w;
    }
  }
  EXPECT_EQ(FreeWriteBackEntries(), kWbEntries);
  EXPECT_EQ(std::atomic_ref<LONG>(const_cast<LONG&>(adapter->retry_listed)).load(), 0);
  stop_clock.store(true);
  clock.join();
  a->remove();
  a.reset();
  k.drain();
  EXPECT_TRUE(k.pool_by_tag().empty());
  EXPECT_EQ(m.machine().raid_driver()->dll().pages_out(0), 0u);
  EXPECT_EQ(m.machine().raid_driver()->dll().lists_out(), 0u);
}

}  // namespace
