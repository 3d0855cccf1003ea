/*
 * Checks the row lock's bit table from the host, first with pairs of runs taken one after the
 * other, then with threads competing for overlapping runs. Each test starts from a table of its
 * own, whose zeroed bits mean that no row is held. The tests look at the table's words directly as
 * well as at the results, so a bit left behind by a refused or released run shows up even when
 * later calls happen to succeed.
 */
#include "kavriserver/gpu/row_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace kavri::gpu {
namespace {

struct Rows {
  uint32_t dg;
  uint64_t first;
  uint32_t rows;
};

// A run held, then a second run tried: whether the second is refused.
TEST(RowLock, RunsConflictOnlyWhenTheyShareARowOfOneGroup) {
  struct Case {
    const char* name;
    Rows held;
    Rows tried;
    bool refused;
  };
  const Case cases[] = {
      {"same row", {0, 7, 1}, {0, 7, 1}, true},
      {"overlap at the end", {1, 100, 40}, {1, 139, 5}, true},
      {"contains", {2, 10, 300}, {2, 200, 1}, true},
      {"adjacent below", {0, 50, 10}, {0, 40, 10}, false},
      {"adjacent above", {0, 50, 10}, {0, 60, 10}, false},
      {"same rows, other group", {0, 7, 64}, {3, 7, 64}, false},
      {"across the table's end", {0, kRowLockBuckets - 3, 6}, {0, kRowLockBuckets + 2, 1}, true},
      {"across a word, disjoint", {1, 30, 3}, {1, 33, 40}, false},
      {"longest runs", {0, 0, kRowLockMaxRows}, {0, kRowLockMaxRows - 1, kRowLockMaxRows}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // make_unique value-initialises the table, so each case begins with all its bits clear and
    // cannot inherit a run from the case before.
    auto locks = std::make_unique<RowLocks>();
    ASSERT_TRUE(row_lock_try(*locks, c.held.dg, c.held.first, c.held.rows));
    EXPECT_EQ(row_lock_try(*locks, c.tried.dg, c.tried.first, c.tried.rows), !c.refused);
    // A refused run keeps nothing: once the first is given back, the table is empty.
    if (!c.refused) row_lock_release(*locks, c.tried.dg, c.tried.first, c.tried.rows);
    row_lock_release(*locks, c.held.dg, c.held.first, c.held.rows);
    for (uint32_t w = 0; w < kRowLockWords; ++w) ASSERT_EQ(locks->bits[w], 0u) << "word " << w;
    // With both runs given back, the tried run must succeed, which shows that an earlier refusal
    // came from the held run and not from the run itself.
    EXPECT_TRUE(row_lock_try(*locks, c.tried.dg, c.tried.first, c.tried.rows));
  }
}

TEST(RowLock, RefusesRunsItCannotHold) {
  auto locks = std::make_unique<RowLocks>();
  EXPECT_FALSE(row_lock_try(*locks, 0, 0, 0));
  // One row above the limit, 1025, is refused before a bit is touched.
  EXPECT_FALSE(row_lock_try(*locks, 0, 0, kRowLockMaxRows + 1));
  for (uint32_t w = 0; w < kRowLockWords; ++w) ASSERT_EQ(locks->bits[w], 0u);
}

// Holders on several threads over overlapping runs: no row ever has two holders, and
// everything taken is given back.
TEST(RowLock, NoTwoHoldersOfARowAcrossThreads) {
  auto locks = std::make_unique<RowLocks>();
  constexpr uint32_t kRows = 96;
  std::vector<std::atomic<int>> holders(kRows);
  std::atomic<bool> twice{false};
  std::atomic<uint64_t> taken{0};
  auto worker = [&](uint32_t seed) {
    uint32_t x = seed;
    for (int i = 0; i < 4000; ++i) {
      x = x * 1103515245u + 12345u;
      const uint32_t first = (x >> 8) % kRows;
      const uint32_t rows = 1 + (x >> 20) % 8;
      // The holder counts cover 96 rows, so a run such as first 95 with 2 rows is dropped before
      // it could index past them.
      if (first + rows > kRows) continue;
      if (!row_lock_try(*locks, 1, first, rows)) continue;
      taken.fetch_add(1);
      for (uint32_t r = first; r < first + rows; ++r) {
        // fetch_add returns the count before the addition: anything but 0 means another thread
        // holds this row at the same moment.
        if (holders[r].fetch_add(1) != 0) twice = true;
      }
      // The counts go down before the lock is released. In the other order the next holder could
      // still find a count of 1 and report a clash that never happened.
      for (uint32_t r = first; r < first + rows; ++r) holders[r].fetch_sub(1);
      row_lock_release(*locks, 1, first, rows);
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) threads.emplace_back(worker, 17 + t * 31);
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(twice.load());
  // Without a single successful take the other checks would pass while proving nothing.
  EXPECT_GT(taken.load(), 0u);
  for (uint32_t w = 0; w < kRowLockWords; ++w) ASSERT_EQ(locks->bits[w], 0u);
}

}  // namespace
}  // namespace kavri::gpu
