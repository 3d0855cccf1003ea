/*
 * Exercises process start, anonymous pipes and crt_system through the Windows calls, on a
 * simulated machine that each test gets anew from the fixture. Tests register fake programs with
 * an output, an exit code and an optional function that sees and may change the run, then start
 * them with a chosen standard output and read the pipe. The order of calls matters: a test has to
 * close its own write end before draining, because the pipe ends only when no writer is left.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/machine/scoped_machine.h"
#include "sim/win32/win32.h"

namespace {

std::string slurp(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  struct Started {
    BOOL ok;
    DWORD error;
    PROCESS_INFORMATION pi;
  };
  // The command is taken by value because CreateProcessA wants a writable buffer.
  Started start(std::string command, HANDLE out, BOOL inherit) {
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdOutput = out;
    Started s{};
    s.ok = CreateProcessA(nullptr, command.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr, &si, &s.pi);
    // Read at once, before another call can replace the thread's last error.
    s.error = s.ok ? 0 : GetLastError();
    return s;
  }
  std::string drain(HANDLE read_end) {
    std::string out;
    char buf[100];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof(buf), &n, nullptr)) out.append(buf, n);
    // The loop stops at any read failure, so this makes sure it was the end of the pipe and not
    // some other error.
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    return out;
  }
  void finish(const Started& s) {
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(s.pi.hProcess);
    CloseHandle(s.pi.hThread);
  }

  sim::ScopedMachine m_;
};

TEST_F(ProcessTest, OnlyFakeProgramsStart) {
  Started s = start("dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1", nullptr, FALSE);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(crt_system("dmsetup remove dg0vd1 >nul 2>&1"), 9009);
  const auto runs = m_->journal().calls("CreateProcessA");
  // An assertion rather than an expectation, since the next lines index the result. The count also
  // shows that crt_system is not recorded as a CreateProcessA call.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].detail, "dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1");
  EXPECT_EQ(runs[0].error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(m_->journal().calls("crt_system").at(0).detail, "dmsetup remove dg0vd1 >nul 2>&1");

  // The default machine knows the system tools; their names match without regard to
  // case, path or extension.
  EXPECT_EQ(crt_system("diskperf.exe -N >nul 2>&1"), 0);
  EXPECT_EQ(crt_system("\"C:\\Windows\\System32\\TaskKill.EXE\" /F /IM taskmgr* >nul 2>&1"), 0);
}

TEST_F(ProcessTest, ChildWritesThroughTheInheritedPipeAndEndsIt) {
  std::vector<std::string> inherited;
  // The lambda fills a local of the test by reference while the child runs, so the test reads it
  // only after finish() has waited. Dropping five characters removes "echo " from the command
  // line.
  m_->programs().add("echo", sim::FakeProgram{"", 3, [&](sim::ProgramRun& run) {
                                                inherited = run.inherited;
                                                run.output = run.command_line.substr(5);
                                              }});
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  ASSERT_TRUE(SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0));
  Started s = start("echo hello there", wr, TRUE);
  ASSERT_TRUE(s.ok) << s.error;
  CloseHandle(wr);
  EXPECT_EQ(drain(rd), "hello there");
  finish(s);
  EXPECT_EQ(inherited, std::vector<std::string>{"pipe write end"}) << "the read end was made non-inheritable";
  EXPECT_EQ(crt_system("echo x >nul"), 3);

  // Without inheritance the child has no standard output: what it writes is lost.
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  // The write end itself is inheritable here; it is the FALSE for inherit that keeps it from the
  // child.
  s = start("echo lost", wr, FALSE);
  ASSERT_TRUE(s.ok);
  finish(s);
  EXPECT_TRUE(inherited.empty());
  CloseHandle(wr);
  EXPECT_EQ(drain(rd), "");
  CloseHandle(rd);
}

TEST_F(ProcessTest, FullPipeBlocksTheWriterUntilTheReaderReads) {
  // Far more than the 512 bytes requested for the pipe, so the child cannot finish until drain()
  // has read; calling finish() first would hang.
  const std::string big(300000, 'x');
  m_->programs().add("big", sim::FakeProgram{big, 0, nullptr});
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 512));
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  Started s = start("big", wr, TRUE);
  ASSERT_TRUE(s.ok);
  CloseHandle(wr);
  EXPECT_EQ(drain(rd), big);
  finish(s);
  CloseHandle(rd);

  // A writer whose reader has gone fails; so does reading the wrong end.
  ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 0));
  char c = 0;
  DWORD n = 0;
  // Both ends are still open here, so the error comes from using the wrong end and not from a
  // broken pipe.
  EXPECT_FALSE(ReadFile(wr, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(rd);
  EXPECT_FALSE(WriteFile(wr, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(wr);

  // A machine that goes away while a child waits on a full pipe ends that child.
  {
    // Nobody reads this pipe, so the child is still blocked when the scope ends. The check is that
    // destroying the machine returns at all; the handles are left open on purpose of that.
    sim::ScopedMachine inner;
    inner->programs().add("big", sim::FakeProgram{big, 0, nullptr});
    ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 512));
    s = start("big", wr, TRUE);
    ASSERT_TRUE(s.ok);
  }
}

TEST_F(ProcessTest, SystemRunsToTheEndAndHonoursRedirection) {
  m_->programs().add("tool", sim::FakeProgram{"tool output\n", 7, [](sim::ProgramRun& run) {
                                                // The temporary stream is closed at the end of the
                                                // statement, so the marker is complete on disk once
                                                // the function returns.
                                                std::ofstream(run.machine.host_path("C:\\marker")) << run.command_line;
                                              }});
  HANDLE log = CreateFileA("C:\\stdout.log", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  // Standard output is the log file for both runs below, so an empty log after the first shows
  // that >nul took effect, and the second shows that output does arrive without it.
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, log));
  EXPECT_EQ(crt_system("tool -a >nul 2>&1"), 7);
  EXPECT_EQ(slurp(m_.host("C:\\marker")), "tool -a >nul 2>&1") << "the effect ran before system returned";
  EXPECT_EQ(slurp(m_.host("C:\\stdout.log")), "");
  EXPECT_EQ(crt_system("tool -b"), 7);
  EXPECT_EQ(slurp(m_.host("C:\\stdout.log")), "tool output\n");
  EXPECT_NE(crt_system(nullptr), 0);
  CloseHandle(log);
}

}  // namespace
