/*
 * Checks the scrambling and the compression on their own, then whole reports written through a
 * simulated machine. The fixture fixes the time zone and the clock, so the file name and the stamp
 * are known in advance, and it supplies an IPC page with an assertion pending. Tests pass that
 * page to write_diag_report, mostly with a source whose pools and printf dump are replaced, and
 * then look at the page's flag, the captured log and the files in the log folder.
 */
#include "kavriserver/service/diag_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/diag_report_test_util.h"
#include "port/win32.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

using test_util::gunzip;
using test_util::LogCapture;

TEST(XorshiftScrambleTest, KnownKeysAndTwiceRestoresEveryLength) {
  std::vector<uint8_t> zeros(13, 0);
  xorshift_scramble(zeros.data(), zeros.size(), 1);
  // Seed 1 gives the key 0x40822041, whose bytes appear lowest first in the first word. The five
  // bytes left over take the top of the next key, 0x100041060c, highest first.
  EXPECT_EQ(zeros, (std::vector<uint8_t>{0x41, 0x20, 0x82, 0x40, 0, 0, 0, 0, 0x10, 0x00, 0x41, 0x06, 0x0c}));

  std::mt19937_64 random(25);
  // Lengths 0 to 24 pair every remainder from 0 to 7 with at least two different numbers of whole
  // words.
  for (size_t length = 0; length <= 24; ++length) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    const std::vector<uint8_t> original = bytes;
    const uint64_t seed = random();
    xorshift_scramble(bytes.data(), bytes.size(), seed);
    // A whole word XORed with a nonzero key must change. Shorter inputs may meet key bytes that
    // are all 0, and an empty one has nothing to change.
    if (length >= 8) {
      EXPECT_NE(bytes, original);
    }
    xorshift_scramble(bytes.data(), bytes.size(), seed);
    EXPECT_EQ(bytes, original);
  }
}

TEST(GzipCompressTest, AStreamThatInflatesToItsInputAndTooLongAnInputIsRefused) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919) + ",";
  // Level 0 stores without compressing, so the output is longer than the input and outgrows the
  // first step of half the input plus 1024; this drives the output loop round again.
  for (int level : {-1, 0, 9}) {
    const std::string packed = gzip_compress(reinterpret_cast<const uint8_t*>(text.data()), text.size(), level);
    EXPECT_EQ(gunzip(packed), text) << level;
  }
  EXPECT_EQ(gunzip(gzip_compress(nullptr, 0, -1)), "");
  const uint8_t byte = 0;
  // The length is checked before the data is touched, so a single real byte is enough here.
  EXPECT_THROW(gzip_compress(&byte, 2000000001, -1), std::runtime_error);
  EXPECT_THROW(gzip_compress(&byte, 1, 42), std::runtime_error) << "deflate init failed";
}

class DiagReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (old != nullptr) old_tz_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    // Needs the zone set above: 14:07:09 on 5 March is still winter time, one hour ahead of UTC,
    // so t_ is 1709644029.
    t_ = static_cast<int64_t>(std::mktime(&tm));
    machine_->clock().set_unix_time_ns(t_ * 1'000'000'000);
    ipc_.assert_code = 3;
  }
  // The time zone belongs to the whole process, so it is put back for later tests, or removed if
  // there was none.
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string report_path() { return machine_.host(log_dir_path() + "diagReport-20240305-140709"); }
  std::vector<std::string> report_files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(machine_.host(log_dir_path()))) {
      const std::string name = e.path().filename().string();
      if (name.rfind("diagReport-", 0) == 0) names.push_back(name);
    }
    return names;
  }
  // A source of `bytes` pool bytes that marks its first, ninth and last byte.
  DiagReportSource marked(size_t bytes) {
    // `bytes` must be at least 9, since out[8] is written. The source refers to the fixture
    // through dump_printf and must not outlive it.
    DiagReportSource s;
    s.bytes = bytes;
    s.copy_pools = [bytes](uint8_t* out) {
      out[0] = 0x11;
      out[8] = 0x22;
      out[bytes - 1] = 0x33;
      return 0;
    };
    s.dump_printf = [this] { ++dumps_; };
    return s;
  }

  sim::ScopedMachine machine_;
  std::optional<std::string> old_tz_;
  int64_t t_ = 0;
  int dumps_ = 0;
  // write_diag_report reads and sets fields of the page through std::atomic_ref, which requires
  // suitably aligned objects.
  alignas(8) IPCPage ipc_{};
};

// A report of the full pools' size: named by the local time, the time first, then the
// scrambled gzip stream of the pools; written once per assertion.
TEST_F(DiagReportTest, AReportHoldsThePoolsAndIsWrittenOncePerAssertion) {
  LogCapture log;
  write_diag_report(&ipc_, marked(kDiagPoolsBytes));
  EXPECT_EQ(ipc_.assert_reported, 1);
  EXPECT_EQ(dumps_, 1);
  EXPECT_TRUE(log.has(spdlog::level::err, "GPU assertion occured"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Generating diagnostic report..."));
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "Diagnostic report created: " + log_dir_path() + "diagReport-20240305-140709"));

  std::ifstream in(report_path(), std::ios::binary);
  ASSERT_TRUE(in) << report_path();
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(content.size(), 8u);
  const test_util::DecodedDiagReport report = test_util::decode_diag_report(content);
  EXPECT_EQ(report.stamp, static_cast<uint64_t>(t_));
  const std::optional<std::string>& pools = report.pools;
  ASSERT_TRUE(pools);
  ASSERT_EQ(pools->size(), 140525600u);
  EXPECT_EQ(static_cast<uint8_t>((*pools)[0]), 0x11);
  EXPECT_EQ(static_cast<uint8_t>((*pools)[8]), 0x22);
  EXPECT_EQ(static_cast<uint8_t>(pools->back()), 0x33);
  EXPECT_EQ((*pools)[1], 0) << "zero-filled before the copy";

  // Reported: nothing more, until the flag goes down again.
  log.clear();
  // A second report within the same second would bear the same name, so the file count alone could
  // miss it; the unchanged dumps_ and the empty log show that the call returned early.
  write_diag_report(&ipc_, marked(64));
  EXPECT_EQ(dumps_, 1);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(report_files().size(), 1u);
}

// The product's pieces: the kernels' pools copied from the simulated GPU's symbols.
TEST_F(DiagReportTest, TheKernelsPoolsAreCopiedFromTheGpu) {
  LogCapture log;
  // With the default source nothing is replaced, so this runs the real pool copy, printf dump and
  // compression together.
  write_diag_report(&ipc_);
  EXPECT_EQ(ipc_.assert_reported, 1);
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "Diagnostic report created: " + log_dir_path() + "diagReport-20240305-140709"));
  EXPECT_EQ(report_files().size(), 1u);
}

// Nothing due, and every failure: logged, no file, the flag set, the process goes on.
TEST_F(DiagReportTest, FailuresAreLoggedAndTheAssertionCountsAsReported) {
  // The allocation row throws from copy_pools, which ends in the same handler as a failed buffer
  // allocation. The write row has no `error` because its line contains the path; the branch on
  // `fault` checks it instead.
  struct Case {
    const char* what;
    uint32_t code;
    std::function<void(DiagReportSource&)> edit;
    const char* fault;  // a Win32 call that fails once
    const char* error;  // the error line; none: nothing logged at all
  } cases[] = {
      {"no assertion", 0, nullptr, nullptr, nullptr},
      {"copy fails", 3, [](DiagReportSource& s) { s.copy_pools = [](uint8_t*) { return -1; }; }, nullptr,
       "Failed to get diag report"},
      {"allocation fails", 3, [](DiagReportSource& s) { s.copy_pools = [](uint8_t*) -> int { throw std::bad_alloc(); }; },
       nullptr, "Failed to make diagnostic report: std::bad_alloc"},
      {"compression fails", 3,
       [](DiagReportSource& s) {
         s.compress = [](const uint8_t*, size_t, int) -> std::string { throw std::runtime_error("deflate init failed"); };
       },
       nullptr, "Failed to make diagnostic report: deflate init failed"},
      {"write fails", 3, nullptr, "MoveFileExW", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc_.assert_code = c.code;
    // The previous row may have left the flag at 1, which would make this call return before
    // reaching the failure under test.
    ipc_.assert_reported = 0;
    DiagReportSource source = marked(64);
    if (c.edit) c.edit(source);
    if (c.fault) machine_->faults().fail_nth(c.fault, 1, ERROR_ACCESS_DENIED);
    LogCapture log;
    write_diag_report(&ipc_, source);
    // Rows share one log folder, so a file left by an earlier row would show up here as well.
    EXPECT_TRUE(report_files().empty());
    if (c.code == 0) {
      // With no assertion the flag must stay down, or the next real assertion would go unreported.
      EXPECT_EQ(ipc_.assert_reported, 0);
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_EQ(ipc_.assert_reported, 1);
    if (c.error) {
      EXPECT_TRUE(log.has(spdlog::level::err, c.error));
    }
    EXPECT_FALSE(log.has(spdlog::level::info,
                         "Diagnostic report created: " + log_dir_path() + "diagReport-20240305-140709"));
    if (c.fault) {
      EXPECT_TRUE(log.has(spdlog::level::err, "Failed to write diagnostic report " + log_dir_path() +
                                                  "diagReport-20240305-140709: -5"));
    }
  }
}

}  // namespace
}  // namespace kavri
