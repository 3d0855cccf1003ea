/*
 * Exercises PhysicalMemory: ranges at and around region borders, both directions of translation,
 * zero filling and reuse of addresses, and lookups that run beside releases. Each test builds its
 * own arena, so addresses start anew and no test depends on another. The range tests are tables
 * whose rows carry the expected result and a name for the failure message; the two threaded tests
 * share flags and counts between threads through atomics.
 */
#include "sim/memory/physical_memory.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sim {
namespace {

constexpr uint64_t kPage = PhysicalMemory::kPageSize;

TEST(PhysicalMemoryTest, TranslateAcceptsOnlyRangesInsideOneRegion) {
  PhysicalMemory mem;
  DmaRegion a;
  DmaRegion b;
  ASSERT_EQ(mem.allocate(3 * kPage - 100, &a), 0);
  ASSERT_EQ(mem.allocate(kPage, &b), 0);
  ASSERT_EQ(a.size, 3 * kPage);
  ASSERT_NE(a.paddr, 0u);
  EXPECT_EQ(a.paddr % kPage, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.host) % kPage, 0u);
  const uint64_t a_end = a.paddr + a.size;

  struct Case {
    const char* name;
    uint64_t paddr;
    uint64_t len;
    uint8_t* expected;
  };
  // Region a takes three pages and the unmapped page after it puts b four pages above a.paddr, so
  // b.paddr - 1 lies in the gap and belongs to neither region.
  const Case cases[] = {
      {"first byte", a.paddr, 1, a.host},
      {"whole region", a.paddr, a.size, a.host},
      {"inside", a.paddr + 100, 200, a.host + 100},
      {"last byte", a_end - 1, 1, a.host + a.size - 1},
      {"zero length inside", a.paddr + 5, 0, a.host + 5},
      {"one past the end", a.paddr, a.size + 1, nullptr},
      {"starts at the end", a_end, 1, nullptr},
      {"zero length at the end", a_end, 0, nullptr},
      {"just before the start", a.paddr - 1, 1, nullptr},
      {"runs from a into the next region", b.paddr - 1, 2, nullptr},
      {"second region", b.paddr, kPage, b.host},
      {"address 0", 0, 1, nullptr},
      {"top of the address space", UINT64_MAX, 1, nullptr},
      {"length that would wrap", a.paddr + 1, UINT64_MAX, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mem.translate(c.paddr, c.len), c.expected) << c.name;
    // Stays null unless access calls the function, so the last check also proves that a refused
    // range does not reach it.
    uint8_t* seen = nullptr;
    EXPECT_EQ(mem.access(c.paddr, c.len, [&](uint8_t* host) { seen = host; }), c.expected != nullptr) << c.name;
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

// A release that meets a running access waits for it, so a device copying into a buffer its
// driver is releasing touches no unmapped memory; afterwards the range is gone.
TEST(PhysicalMemoryTest, ReleaseWaitsForARunningAccess) {
  PhysicalMemory mem;
  DmaRegion r;
  ASSERT_EQ(mem.allocate(4 * kPage, &r), 0);
  std::atomic<bool> released{false};
  std::thread releaser;
  ASSERT_TRUE(mem.access(r.paddr, r.size, [&](uint8_t* host) {
    // Started inside the callback, when access already holds the shared lock, so the release has
    // to wait. Joining the thread here would deadlock; that is left until access has returned.
    releaser = std::thread([&] {
      EXPECT_EQ(mem.release(r.paddr), 0);
      released.store(true);
    });
    // Fifty sleeps of 100 microseconds give the release at least 5 ms to slip in; if it did, the
    // memset would write to unmapped memory.
    for (int round = 0; round < 50; ++round) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::memset(host, round, r.size);
    }
    EXPECT_FALSE(released.load());
  }));
  releaser.join();
  EXPECT_TRUE(released.load());
  EXPECT_FALSE(mem.access(r.paddr, 1, [](uint8_t*) { ADD_FAILURE() << "called for a released region"; }));
}

TEST(PhysicalMemoryTest, PhysicalIsTranslateTheOtherWay) {
  PhysicalMemory mem;
  DmaRegion a;
  DmaRegion b;
  ASSERT_EQ(mem.allocate(3 * kPage, &a), 0);
  ASSERT_EQ(mem.allocate(kPage, &b), 0);
  int outside = 0;

  struct Case {
    const char* name;
    const void* host;
    uint64_t len;
    uint64_t expected;
  };
  const Case cases[] = {
      {"first byte", a.host, 1, a.paddr},
      {"whole region", a.host, a.size, a.paddr},
      {"a page inside", a.host + kPage + 8, kPage - 8, a.paddr + kPage + 8},
      {"zero length at the last byte", a.host + a.size - 1, 0, a.paddr + a.size - 1},
      {"one past the end", a.host, a.size + 1, 0},
      {"last byte and the next", a.host + a.size - 1, 2, 0},
      {"second region", b.host, kPage, b.paddr},
      {"host memory of no region", &outside, 1, 0},
      {"null", nullptr, 0, 0},
      {"length that would wrap", a.host + 1, UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    const uint64_t paddr = mem.physical(c.host, c.len);
    EXPECT_EQ(paddr, c.expected) << c.name;
    // Zero is the answer for no region, so the round trip is tried just for rows that found one.
    if (paddr != 0) {
      EXPECT_EQ(mem.translate(paddr, c.len), c.host) << c.name;
    }
  }

  uint8_t* const released = b.host;
  ASSERT_EQ(mem.release(b.paddr), 0);
  EXPECT_EQ(mem.physical(released, 1), 0u) << "a released region's memory has no physical address";
}

TEST(PhysicalMemoryTest, RegionsAreZeroAndAddressesAreNeverReused) {
  PhysicalMemory mem;
  DmaRegion a;
  ASSERT_EQ(mem.allocate(2 * kPage, &a), 0);
  EXPECT_EQ(mem.allocated_bytes(), 2 * kPage);
  for (uint64_t i = 0; i < a.size; ++i) ASSERT_EQ(a.host[i], 0) << i;
  // Dirties the pages so that the zero check on b would catch old contents handed out again.
  std::memset(a.host, 0xAB, a.size);

  ASSERT_EQ(mem.release(a.paddr), 0);
  EXPECT_EQ(mem.release(a.paddr), -ENOENT);
  EXPECT_EQ(mem.translate(a.paddr, 1), nullptr) << "a stale address must not reach anything";
  EXPECT_EQ(mem.allocated_bytes(), 0u);

  DmaRegion b;
  ASSERT_EQ(mem.allocate(2 * kPage, &b), 0);
  EXPECT_GT(b.paddr, a.paddr);
  for (uint64_t i = 0; i < b.size; ++i) ASSERT_EQ(b.host[i], 0) << i;

  DmaRegion aligned;
  // By now the next free address is six pages above kBase; aligning to 64 pages moves it up to
  // page 64.
  ASSERT_EQ(mem.allocate(kPage, &aligned, 64 * kPage), 0);
  EXPECT_EQ(aligned.paddr % (64 * kPage), 0u);
  EXPECT_NE(mem.translate(aligned.paddr, kPage), nullptr);

  DmaRegion unused;
  EXPECT_EQ(mem.allocate(0, &unused), -EINVAL);
  // Three pages is no power of two (12288 & 12287 leaves 8192); 2048 on the next line is one, but
  // smaller than a page.
  EXPECT_EQ(mem.allocate(kPage, &unused, 3 * kPage), -EINVAL);
  EXPECT_EQ(mem.allocate(kPage, &unused, 2048), -EINVAL);
  EXPECT_EQ(mem.release(b.paddr + kPage), -ENOENT) << "only a region's start releases it";
}

TEST(PhysicalMemoryTest, TranslateRunsBesideAllocation) {
  PhysicalMemory mem;
  DmaRegion stable;
  ASSERT_EQ(mem.allocate(kPage, &stable), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> misses{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Counts a wrong answer instead of stopping, so the readers keep running until the main
        // thread sets stop.
        if (mem.translate(stable.paddr + 8, 8) != stable.host + 8) misses.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    DmaRegion r;
    ASSERT_EQ(mem.allocate(kPage * (1 + i % 4), &r), 0);
    r.host[0] = 1;
    ASSERT_EQ(mem.release(r.paddr), 0);
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace sim
