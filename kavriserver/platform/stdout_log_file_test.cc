/*
 * Runs the log file object on a simulated machine with its own clock, files and handles. Each test
 * builds the object itself, then looks at the standard output handle, the text left in the file or
 * the recorded Windows calls. The fixture is made anew for each test, so a folder deleted in one
 * is there again in the next.
 */
#include "kavriserver/platform/stdout_log_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kavriserver/platform/console.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

constexpr char kLog[] = "C:\\Program Files\\Brennavault\\logs\\kavri_server.stdout.log";

// "========[YYYY-MM-DD.HH:MM:SS]========\n"
bool is_banner(const std::string& b) {
  // Each d stands for one decimal digit; the other characters must match exactly, 38 in all with
  // the newline.
  const std::string shape = "========[dddd-dd-dd.dd:dd:dd]========\n";
  if (b.size() != shape.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (shape[i] == 'd' ? (b[i] < '0' || b[i] > '9') : b[i] != shape[i]) return false;
  }
  return true;
}

class StdoutLogFileTest : public ::testing::Test {
 protected:
  std::string log_content() {
    std::ifstream in(m_.host(kLog), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  sim::ScopedMachine m_;
};

TEST_F(StdoutLogFileTest, EachStartAppendsOneBannerAndTakesOverStandardOutput) {
  m_->clock().set_unix_time_ns(int64_t{1718454896} * 1000000000);
  {
    StdoutLogFile first;
    EXPECT_EQ(first.path(), kLog);
    ASSERT_NE(first.handle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), first.handle());
    // "printed 42\n" is 7 + 1 + 2 + 1 = 11 characters.
    EXPECT_EQ(console_printf("%s %d\n", "printed", 42), 11);
  }
  { StdoutLogFile second; }
  const std::string text = log_content();
  const std::string b = text.substr(0, 38);
  ASSERT_TRUE(is_banner(b)) << text;
  // One b stands for both banners, which holds only while the machine's clock stays within the
  // same second across the two constructions.
  EXPECT_EQ(text, b + "printed 42\n" + b);

  SYSTEMTIME local;
  GetLocalTime(&local);
  char date[32];
  std::snprintf(date, sizeof(date), "%04u-%02u-%02u", local.wYear, local.wMonth, local.wDay);
  EXPECT_EQ(b.substr(9, 10), date);
  EXPECT_EQ(m_->handles().size(), 3u) << "destruction closed the file";
}

TEST_F(StdoutLogFileTest, StandardOutputMovesEvenWhenTheLogCannotBeOpened) {
  // OPEN_ALWAYS creates a missing file but not a missing folder, so this makes the open fail.
  fs::remove_all(m_.host("C:\\Program Files\\Brennavault\\logs"));
  StdoutLogFile file;
  EXPECT_EQ(file.handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), INVALID_HANDLE_VALUE);
  const auto opens = m_->journal().calls("CreateFileA");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].error, ERROR_PATH_NOT_FOUND);
  const auto moves = m_->journal().calls("SetStdHandle");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_GT(moves[0].seq, opens[0].seq);
  EXPECT_GE(console_printf("nowhere\n"), 0);
}

}  // namespace
}  // namespace kavri
