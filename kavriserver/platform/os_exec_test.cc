/*
 * Runs os_exec against a simulated machine. Tests register fake programs in m_ with their output,
 * exit code and an optional callback, start command lines through run(), then check the result,
 * the collected text, the log or the handles left open. A command with no registered program fails
 * to launch.
 */
#include "kavriserver/platform/os_exec.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/platform/log_capture_test_util.h"
#include "port/win32.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::err;

// The by-value string gives os_exec a writable buffer that lives for the whole call.
int run(std::string command, std::string* out) { return os_exec(command.data(), out); }

class OsExecTest : public ::testing::Test {
 protected:
  sim::ScopedMachine m_;
  test_util::LogCapture log_;
};

// Covers two ways to get -40: a missing program (Windows error 2) and a pipe that cannot be made
// (error 8). The preset text in out would expose a clear() done before the launch succeeded.
TEST_F(OsExecTest, MissingProgramFailsWithMinus40) {
  std::string out = "unchanged";
  EXPECT_EQ(run("dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1", &out), -40);
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(log_.has(debug, "os_exec (dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1)\n"));
  EXPECT_TRUE(log_.has(err, "os_exec launch failed. (2)\n"));
  EXPECT_EQ(m_->handles().size(), 3u) << "both pipe ends closed";

  m_->faults().fail_nth("CreatePipe", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(run("anything", &out), -40);
  EXPECT_TRUE(log_.has(err, "Create stdout pipe pair failed.(8)\n"));
}

// The program exits with 1, yet os_exec returns 0.
TEST_F(OsExecTest, ExitCodeDoesNotMatterOutputDoes) {
  m_->programs().add("dmsetup", sim::FakeProgram{"1\n", 1, nullptr});
  std::string out;
  EXPECT_EQ(run("dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1", &out), 0);
  EXPECT_EQ(out, "1\n");
  const auto runs = m_->journal().calls("CreateProcessA");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].detail, "dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1");
  EXPECT_EQ(m_->handles().size(), 3u) << "every handle closed again";
}

TEST_F(OsExecTest, MoreOutputThanThePipeHoldsDoesNotDeadlock) {
  std::string big(1 << 20, '\0');
  // The bytes run from 33 to 33 + 89 = 122, so no zero cuts a piece. As 90 is no multiple of 64,
  // neighbouring pieces differ and a repeated one would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('!' + i % 90);
  m_->programs().add("chatty", sim::FakeProgram{big, 0, nullptr});
  std::string out;
  ASSERT_EQ(run("chatty", &out), 0);
  EXPECT_EQ(out.size(), big.size());
  EXPECT_TRUE(out == big);
}

TEST_F(OsExecTest, EachPieceEndsAtItsFirstZeroByte) {
  // The explicit length 7 keeps the text behind the embedded zero. The output is 7 + 64 = 71
  // bytes, read as 64 and 7.
  m_->programs().add("nul", sim::FakeProgram{std::string("abc\0def", 7) + std::string(64, 'y'), 0, nullptr});
  std::string out;
  ASSERT_EQ(run("nul", &out), 0);
  // The first 64-byte piece is cut at its zero byte; the second holds the last 7 bytes.
  EXPECT_EQ(out, "abc" + std::string(7, 'y'));
}

TEST_F(OsExecTest, HostProgramsAreNeverRun) {
  // A "dmsetup" of the host, first on the search path, that leaves a mark when it runs.
  const fs::path bin = fs::path(m_.root()) / "host-bin";
  fs::create_directories(bin);
  const fs::path marker = bin / "ran";
  {
    std::ofstream script(bin / "dmsetup");
    script << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  }
  // Without execute permission the script could not run anyway, and the missing marker would prove
  // nothing.
  fs::permissions(bin / "dmsetup", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  std::string out;
  const int result = run("dmsetup create dg0vd0 --table \"0 8 stripecache 2 a b 0\"", &out);
  EXPECT_EQ(crt_system("dmsetup remove dg0vd0"), 9009);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(result, -40);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OsExecTest, PipeEndsDoNotLeakIntoOtherChildren) {
  std::promise<void> running, release;
  std::shared_future<void> released = release.get_future().share();
  m_->programs().add("hold", sim::FakeProgram{"held", 0, [&](sim::ProgramRun&) {
                                                running.set_value();
                                                released.wait();
                                              }});
  std::vector<std::string> probe_inherited;
  m_->programs().add("probe", sim::FakeProgram{"probed", 0, [&](sim::ProgramRun& run) {
                                                 probe_inherited = run.inherited;
                                               }});
  std::string held_out;
  int held_result = 1;
  std::thread holder([&] { held_result = run("hold", &held_out); });
  // Ensures hold is running before probe starts. launch_mutex then keeps probe from launching
  // until the parent has closed its copy of hold's write end.
  running.get_future().wait();

  // While "hold" runs, another command starts: its child must get its own pipe's write
  // end and no end of the first command's pipe.
  std::string probe_out;
  EXPECT_EQ(run("probe", &probe_out), 0);
  EXPECT_EQ(probe_out, "probed");
  // Must precede join(): holder stays inside os_exec until hold ends, and hold waits for this
  // signal.
  release.set_value();
  holder.join();
  EXPECT_EQ(held_result, 0);
  EXPECT_EQ(held_out, "held");
  size_t write_ends = 0, read_ends = 0;
  for (const auto& kind : probe_inherited) {
    write_ends += kind == "pipe write end";
    read_ends += kind == "pipe read end";
  }
  // The one write end is probe's own stdout; read ends lose their inherit flag before any launch.
  EXPECT_EQ(write_ends, 1u);
  EXPECT_EQ(read_ends, 0u);
}

}  // namespace
}  // namespace kavri
