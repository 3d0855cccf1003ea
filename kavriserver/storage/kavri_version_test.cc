/*
 * Checks version packing and parsing with tables of cases, the process exit for parts out of
 * range, the layout and order of unique ids, and the bounds of random_u64. The id tests each
 * create a ScopedMachine and set its clock or faults before asking for ids, so they run on virtual
 * time. They take an id apart by shifting: the millisecond count starts at bit 22 and the tag
 * fills the low six bits.
 */
#include "kavriserver/storage/kavri_version.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <memory>
#include <chrono>
#include <vector>

#include "kavriserver/storage/bugcheck.h"
#include "kavriserver/storage/unique_id.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

// 999 as an 8-bit exit status.
constexpr int kBugcheckExit = 999 & 0xFF;

// Death tests read standard error; the default logger writes to standard output.
void log_to_stderr() {
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("death", std::make_shared<spdlog::sinks::stderr_sink_st>()));
}

TEST(Version, PackAndText) {
  struct Case {
    uint64_t major, minor, patch, build;
    uint64_t packed;
    const char* text;
  };
  const Case cases[] = {
      {1, 2, 3, 0, 0x010200030000ULL, "1.2.3-0"},
      {0, 0, 0, 0, 0, "0.0.0-0"},
      {255, 255, 65535, 65535, 0xFFFFFFFFFFFFULL, "255.255.65535-65535"},
      {1, 3, 0, 17, 0x010300000011ULL, "1.3.0-17"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_version(c.major, c.minor, c.patch, c.build), c.packed) << c.text;
    // Formats the expected constant rather than the result of pack_version, so a packing error
    // does not also show up as a text error.
    EXPECT_EQ(version_string(c.packed), c.text);
  }
  // The text ignores bits above the packed fields.
  EXPECT_EQ(version_string(0xFFFF010200030000ULL), "1.2.3-0");
}

TEST(Version, RunningVersionTexts) {
  struct Case {
    const char* text;
    int64_t packed;
  };
  const Case cases[] = {
      {"1.2.3-0", 0x010200030000LL},
      {"1.2.3-rc1-45", 0x01020003002DLL},      // the suffix runs to the last "-<digits>"
      {"1.2.3-4-5", 0x010200030005LL},
      {"2.0.1beta-7+local", 0x020000010007LL},  // a suffix after the build is allowed
      {"1.2.3-70000", 0x01020003FFFFLL},        // builds above 65535 are clamped
      {"1.2.3-99999999999999999999999", 0x01020003FFFFLL},
      {"1.2.3", -1},
      {"1.2-3", -1},
      {"v1.2.3-4", -1},
      {"1.2.3-x", -1},
      {"", -1},
      {"1.2.3-4\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(get_running_version(c.text), c.packed) << c.text;

  const int64_t running = get_running_version();
  // Has to stop the test here: -1 cast to unsigned in the next check would be huge and pass.
  ASSERT_GT(running, 0) << kavri_version_text();
  EXPECT_GE(static_cast<uint64_t>(running), 0x010200030000ULL);
}

TEST(VersionDeathTest, PartsOutOfRangeStopTheProcess) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a forked copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The comma expression runs in the child process, so the logger swap leaves the parent's logger
  // alone.
  EXPECT_EXIT((log_to_stderr(), pack_version(256, 0, 0, 0)), ::testing::ExitedWithCode(kBugcheckExit),
              "BUGCHECK FAILED: kavri_version : 35");
  EXPECT_EXIT((log_to_stderr(), pack_version(1, 256, 0, 0)), ::testing::ExitedWithCode(kBugcheckExit),
              "BUGCHECK FAILED: kavri_version : 36");
  EXPECT_EXIT((log_to_stderr(), pack_version(1, 2, 65536, 0)), ::testing::ExitedWithCode(kBugcheckExit),
              "BUGCHECK FAILED: kavri_version : 37");
  EXPECT_EXIT((log_to_stderr(), pack_version(1, 2, 3, 65536)), ::testing::ExitedWithCode(kBugcheckExit),
              "BUGCHECK FAILED: kavri_version : 38");
  // Only a malformed compiled-in text can get there: the build number is clamped first.
  EXPECT_EXIT((log_to_stderr(), get_running_version("300.1.1-1")), ::testing::ExitedWithCode(kBugcheckExit),
              "BUGCHECK FAILED: kavri_version : 35");
}

// Seconds since 1970 at local midnight on 1 January 2021. tm_year counts from 1900, and the zeroed
// tm_mon means January. mktime reads the fields as local time, so the result depends on the time
// zone.
int64_t base_2021_local() {
  std::tm date{};
  date.tm_year = 121;
  date.tm_mday = 1;
  date.tm_isdst = 0;
  return static_cast<int64_t>(std::mktime(&date));
}

constexpr int64_t kNsPerMs = 1000000;

TEST(UniqueId, LayoutAndOneIdPerMillisecond) {
  sim::ScopedMachine machine;  // virtual time: the clock moves only when asked
  // Past any id an earlier test of this process issued.
  machine->clock().advance(std::chrono::hours(24));
  const int64_t now_ns = machine->clock().unix_time_ns();
  // Works in 100 ns ticks: nanoseconds are divided by 100 and the base seconds multiplied by
  // 10000000, then 10000 ticks make a millisecond. A clock 1.5 s past the base gives 15000000 /
  // 10000 = 1500.
  const int64_t expected_ms = (now_ns / 100 - base_2021_local() * 10000000) / 10000;

  std::vector<int64_t> millis;
  // 0x7F is wider than the six-bit tag field; its low bits, 0x3F, are what the id must carry.
  for (int tag : {kUniqueIdPd, kUniqueIdDg, kUniqueIdVd, 0x7F}) {
    const uint64_t id = make_unique_id(tag);
    EXPECT_EQ(id & 0x3F, static_cast<uint64_t>(tag & 0x3F));
    EXPECT_EQ((id >> 14) & 0xFF, 0u) << "bits 21..14 must be zero";
    millis.push_back(static_cast<int64_t>(id >> 22));
  }
  // All four asked for in one millisecond: each waited for the next one.
  EXPECT_EQ(millis, (std::vector<int64_t>{expected_ms, expected_ms + 1, expected_ms + 2, expected_ms + 3}));
}

TEST(UniqueId, StaysIncreasingWhenTheClockIsBefore2021OrStepsBack) {
  sim::ScopedMachine machine;
  uint64_t last = make_unique_id(kUniqueIdPd);
  // Captures last by reference, so the first id after each clock change is compared with the final
  // id issued before it.
  auto expect_increasing = [&](const char* when) {
    for (int i = 0; i < 3; ++i) {
      const uint64_t id = make_unique_id(kUniqueIdVd);
      EXPECT_GT(id >> 22, last >> 22) << when;
      EXPECT_EQ(id & 0x3F, 2u);
      last = id;
    }
  };
  // 3600 * 1000 ms * kNsPerMs is one hour in nanoseconds.
  machine->clock().set_unix_time_ns(machine->clock().unix_time_ns() - 3600LL * 1000 * kNsPerMs);
  expect_increasing("an hour back");
  machine->clock().set_unix_time_ns(1262304000LL * 1000 * kNsPerMs);  // 2010
  expect_increasing("before 2021");
  machine->clock().set_unix_time_ns(0);
  expect_increasing("at 1970");
}

TEST(UniqueId, AnUnreadablePerformanceCounterDoesNotStopIds) {
  sim::ScopedMachine machine;
  // Both faults are in place before the first id is requested, so neither id can rely on a working
  // counter.
  machine->faults().fail_always("QueryPerformanceFrequency", 87);
  machine->faults().fail_always("QueryPerformanceCounter", 87);
  const uint64_t first = make_unique_id(kUniqueIdDg);
  const uint64_t second = make_unique_id(kUniqueIdDg);
  EXPECT_GT(second >> 22, first >> 22);
  EXPECT_EQ(second & 0x3F, 1u);
}

// Both bounds are inclusive. The values are random, so a pass covers only the 1000 samples drawn.
TEST(RandomU64, StaysWithinItsBounds) {
  for (int i = 0; i < 1000; ++i) {
    const uint64_t value = random_u64();
    EXPECT_GE(value, uint64_t{1} << 61);
    EXPECT_LE(value, uint64_t{1} << 62);
  }
}

}  // namespace
}  // namespace kavri
