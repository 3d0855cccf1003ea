/*
 * Runs the path, read, write, handle and sleep helpers against a simulated Windows machine and
 * checks results, file contents and log lines. Tests prepare and inspect files directly on the
 * host side, while the helpers under test are given Windows paths. Faults armed on the machine
 * make a chosen API call fail or fall short, and the journal tells which calls were made and with
 * what arguments. The helpers return 0 on success and a negative number on failure, in many cases
 * the Windows error negated.
 */
#include "kavriserver/platform/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/os_util.h"
#include "kavriserver/platform/paths.h"
#include "port/win32.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

constexpr char kConf[] = "C:\\Program Files\\Brennavault\\conf\\kavri.conf";

// GoogleTest builds a new fixture for each test, so files, armed faults, journal entries and
// captured log lines do not carry over from one test to the next.
class FilesTest : public ::testing::Test {
 protected:
  std::string host(const std::string& path) { return m_.host(path); }
  // Writes through the host's own stream, so an armed CreateFileA or WriteFile fault is not used
  // up here. Binary mode keeps "\r\n" and NUL bytes as given, and an existing file is truncated
  // first.
  void put(const std::string& path, const std::string& content) {
    std::ofstream(host(path), std::ios::binary) << content;
  }
  // A missing file also gives an empty string, so tests that must tell it from an empty file ask
  // exists() as well.
  std::string content(const std::string& path) {
    std::ifstream in(host(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& path) { return fs::exists(host(path)); }
  // Standard output goes to a file of the machine (the machine gives it back at the end).
  std::string console_to(const std::string& path) {
    // The handle stays open because standard output goes on using it; FILE_SHARE_READ lets the
    // test read the file meanwhile.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, h);
    return path;
  }

  sim::ScopedMachine m_;
  test_util::LogCapture log_;
};

TEST_F(FilesTest, PathsFollowTheProgramFilesFolder) {
  const std::string base = "C:\\Program Files\\Brennavault\\";
  EXPECT_EQ(kavri_conf_path(), base + "conf\\kavri.conf");
  EXPECT_EQ(server_conf_path(), base + "conf\\kavriserver.conf");
  EXPECT_EQ(event_db_path(), base + "conf\\event.db");
  EXPECT_EQ(log_dir_path(), base + "logs\\");
  EXPECT_EQ(server_log_path(), base + "logs\\kavri_server.log");
  std::string out;
  EXPECT_EQ(led_conf_dir_path(&out), base + "led_conf\\");
  EXPECT_EQ(out, base + "led_conf\\");
  EXPECT_EQ(led_vendor_conf_path(&out), base + "led_conf\\vendor.yaml");
  EXPECT_EQ(out, base + "led_conf\\vendor.yaml");
  EXPECT_EQ(led_vendor_conf_path(), base + "led_conf\\vendor.yaml");
  EXPECT_EQ(log_.count_from(debug), 0u);

  // The folder lookup fails for this one call. The path must still come out the same, at the cost
  // of one error line.
  m_->faults().fail_nth("SHGetSpecialFolderPathA", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(kavri_conf_path(), base + "conf\\kavri.conf");
  EXPECT_EQ(log_.count_from(err), 1u);
}

TEST_F(FilesTest, ReadCases) {
  std::string big;
  // The pattern repeats every 26 bytes, which does not divide 4096, so a chunk that is lost,
  // doubled or misplaced changes the content. 10000 bytes also end in a partial chunk.
  for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  put("C:\\empty", "");
  put("C:\\crlf", "key=value\r\n");
  put("C:\\blank", " \t\r\n \n");
  // The length 5 is passed because a plain C string would end at the first NUL; the read must
  // return the NULs inside and at the end.
  put("C:\\nul", std::string("a\0b\0\0", 5));
  put("C:\\lead", "  x  ");
  put("C:\\big", big);
  // "unchanged" in the last column means that a failed open leaves the caller's string alone.
  // Trimming works on the end only: "  x  " becomes "  x", and a file of nothing but blanks
  // becomes empty.
  struct Case {
    const char* path;
    bool trim;
    int result;
    std::string out;
  } cases[] = {
      {"C:\\missing", false, -2, "unchanged"},
      {"C:\\nodir\\missing", false, -3, "unchanged"},
      {"C:\\empty", false, 0, ""},
      {"C:\\empty", true, 0, ""},
      {"C:\\crlf", true, 0, "key=value"},
      {"C:\\crlf", false, 0, "key=value\r\n"},
      {"C:\\blank", true, 0, ""},
      {"C:\\nul", false, 0, std::string("a\0b\0\0", 5)},
      {"C:\\lead", true, 0, "  x"},
      {"C:\\big", false, 0, big},
      {"C:\\", false, -5, "unchanged"},  // a folder
  };
  for (const auto& c : cases) {
    log_.clear();
    std::string out = "unchanged";
    EXPECT_EQ(read_whole_file(c.path, &out, c.trim), c.result) << c.path;
    EXPECT_EQ(out, c.out) << c.path;
    EXPECT_EQ(log_.count_from(info), 0u) << c.path << ": failures to read are logged at debug level only";
  }
  log_.clear();
  std::string out;
  EXPECT_EQ(read_whole_file("C:\\missing", &out, false), -2);
  EXPECT_TRUE(log_.has(debug, "Failed to open file C:\\missing: 2"));

  // A file that another open holds without letting others read is refused.
  HANDLE held = CreateFileA("C:\\crlf", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  out = "unchanged";
  // 32 is ERROR_SHARING_VIOLATION: the open above shares nothing, so a second open is refused.
  EXPECT_EQ(read_whole_file("C:\\crlf", &out, false), -32);
  EXPECT_EQ(out, "unchanged");
  CloseHandle(held);

  // A read that fails keeps what was read before it.
  m_->faults().fail_nth("ReadFile", 2, ERROR_IO_DEVICE);
  EXPECT_EQ(read_whole_file("C:\\big", &out, false), -1117);
  // The file is read in pieces of 4096 bytes. The first piece arrives, the second ReadFile fails
  // with 1117, and the caller gets the error together with those 4096 bytes. The fault counts
  // calls from the moment it is armed, not those of the cases before.
  EXPECT_EQ(out, big.substr(0, 4096));
}

TEST_F(FilesTest, WriteReplacesTheWholeContent) {
  // The old text is longer than the new one, so a write that did not drop the old content would
  // leave a tail behind.
  put(kConf, "the old configuration, longer than the new one");
  ASSERT_EQ(write_whole_file(kConf, "new"), 0);
  EXPECT_EQ(content(kConf), "new");
  EXPECT_FALSE(exists(std::string(kConf) + ".kavri-tmp"));
  ASSERT_EQ(write_whole_file(kConf, std::string("\0\1", 2)), 0);
  EXPECT_EQ(content(kConf), std::string("\0\1", 2));
  ASSERT_EQ(write_whole_file("C:\\Program Files\\Brennavault\\conf\\fresh", ""), 0);
  EXPECT_TRUE(exists("C:\\Program Files\\Brennavault\\conf\\fresh"));

  const auto replace = m_->journal().calls("MoveFileExW");
  ASSERT_FALSE(replace.empty());
  // The content is written to a ".kavri-tmp" file beside the target and then moved over it. Empty
  // content takes the same route and still creates the file.
  EXPECT_EQ(replace.back().detail,
            "C:\\Program Files\\Brennavault\\conf\\fresh.kavri-tmp -> C:\\Program Files\\Brennavault\\conf\\fresh");

  // A leftover of a writer that stopped half-way is replaced by the next write.
  put(std::string(kConf) + ".kavri-tmp", "half");
  ASSERT_EQ(write_whole_file(kConf, "next"), 0);
  EXPECT_EQ(content(kConf), "next");
  EXPECT_FALSE(exists(std::string(kConf) + ".kavri-tmp"));
}

// Each step of the write fails in turn. In every case the target must keep its old content and the
// temporary file must be gone.
TEST_F(FilesTest, FailedWriteKeepsTheOldFile) {
  struct Case {
    const char* function;
    uint32_t error;        // 0: a short write instead
    int result;
    const char* logged;    // error-level line, or null
  } cases[] = {
      {"CreateFileA", ERROR_ACCESS_DENIED, -5, nullptr},
      {"WriteFile", ERROR_DISK_FULL, -112, "Failed to write file C:\\Program Files\\Brennavault\\conf\\kavri.conf: 112"},
      {"WriteFile", 0, -5, "Failed to write file C:\\Program Files\\Brennavault\\conf\\kavri.conf: 2 of 11 bytes written"},
      {"FlushFileBuffers", ERROR_IO_DEVICE, -5, "Failed to flush file C:\\Program Files\\Brennavault\\conf\\kavri.conf: 1117"},
      {"MoveFileExW", ERROR_ACCESS_DENIED, -5, "Failed to replace file C:\\Program Files\\Brennavault\\conf\\kavri.conf: 5"},
  };
  const std::string console = console_to("C:\\console.txt");
  for (const auto& c : cases) {
    put(kConf, "old content");
    log_.clear();
    if (c.error != 0) {
      m_->faults().fail_nth(c.function, 1, c.error);
    } else {
      // WriteFile reports success here but takes only 2 of the 11 bytes of "new content", so the
      // writer has to compare the count and not just the return value.
      m_->faults().limit_transfer(c.function, 1, 2);
    }
    EXPECT_EQ(write_whole_file(kConf, "new content"), c.result) << c.function;
    EXPECT_EQ(content(kConf), "old content") << c.function;
    EXPECT_FALSE(exists(std::string(kConf) + ".kavri-tmp")) << c.function;
    if (c.logged) {
      EXPECT_TRUE(log_.has(err, c.logged)) << c.function;
    }
  }
  // The C library may still hold the text in its buffer, so it is flushed before the file is read.
  // Only the CreateFileA case prints this line, which is why its error-level entry in the table is
  // null.
  std::fflush(stdout);
  EXPECT_EQ(content(console), "Failed to CreateFile\n");

  // A missing folder is the open's error.
  EXPECT_EQ(write_whole_file("C:\\nodir\\x.conf", "x"), -3);
}

// A writer that stops at any step (a crash, a power cut) leaves the old content or the new
// one, never an empty or partial file; the next write cleans up after it.
TEST_F(FilesTest, WriterKilledBetweenStepsNeverLeavesAnEmptyFile) {
  // The API calls that one write makes, in their order.
  const char* steps[] = {"CreateFileA", "WriteFile", "FlushFileBuffers", "CloseHandle", "MoveFileExW"};
  for (const bool had_old : {true, false}) {
    for (const char* step : steps) {
      if (had_old) {
        put(kConf, "old content");
      } else {
        fs::remove(host(kConf));
      }
      // The child gets its own copy of the machine's memory but shares the host files. The
      // callback is therefore armed in the child alone, while the files it leaves behind are there
      // for the parent to read.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The callback ends the process before the step takes effect, so even at MoveFileExW the
        // old file is still in place. _exit runs no destructors or exit handlers, so the child
        // does not tear down the machine or the test run it was copied from.
        m_->faults().on_call(step, 1, [] { _exit(42); });
        write_whole_file(kConf, "new content");
        // Reached only when the write never made the call named by the step; the check for status
        // 42 then fails.
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 42) << step << ": the writer reached the step";
      std::string out;
      const int read = read_whole_file(kConf, &out, false);
      if (had_old) {
        EXPECT_EQ(read, 0) << step;
        EXPECT_EQ(out, "old content") << step;
      } else {
        EXPECT_EQ(read, -2) << step << ": no file rather than an empty one";
      }
      ASSERT_EQ(write_whole_file(kConf, "next"), 0) << step;
      EXPECT_EQ(content(kConf), "next");
      EXPECT_FALSE(exists(std::string(kConf) + ".kavri-tmp"));
    }
  }
}

TEST_F(FilesTest, WriteZerosAt) {
  const char* path = "C:\\cache.img";
  put(path, "previous content");
  // A length of 0 writes nothing, yet opening the file has already emptied it.
  ASSERT_EQ(write_file_at(path, 0, 0), 0);
  EXPECT_EQ(content(path), "") << "the file is truncated and the pointer move alone does not grow it";
  ASSERT_EQ(write_file_at(path, 0, 4096), 0);
  EXPECT_EQ(content(path), std::string(4096, '\0'));

  m_->journal().clear();
  ASSERT_EQ(write_file_at(path, 100, 10000), 0);
  EXPECT_EQ(fs::file_size(host(path)), 10100u);
  const auto writes = m_->journal().calls("WriteFile");
  // 10000 bytes go out as 4096 + 4096 + 1808, and with the offset of 100 the file ends at 10100.
  // The journal's detail carries the byte count after its first space.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].detail.substr(writes[2].detail.find(' ') + 1), "1808");

  const uint64_t four_gib = uint64_t{1} << 32;
  // The offset needs more than 32 bits. If its upper half were lost, the byte would land at 16 and
  // the file would be 17 bytes long.
  ASSERT_EQ(write_file_at(path, four_gib + 16, 1), 0);
  EXPECT_EQ(fs::file_size(host(path)), four_gib + 17);

  log_.clear();
  // Offsets must fit a signed 64-bit number. 2^63 does not fit by itself; 2^63 - 1 does, but one
  // more byte would end at 2^63, so the sum is checked too.
  EXPECT_EQ(write_file_at(path, uint64_t{1} << 63, 0), -22);
  EXPECT_EQ(write_file_at(path, (uint64_t{1} << 63) - 1, 1), -22);
  EXPECT_EQ(log_.count_from(err), 2u);

  log_.clear();
  m_->faults().fail_nth("SetFilePointer", 1, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(write_file_at(path, 512, 512), -87);
  EXPECT_TRUE(log_.has(err, "Failed to seek file to 512"));
  // The second of two 4096-byte writes takes only 100 bytes. A short write has no Windows error of
  // its own, so the result is -5.
  m_->faults().limit_transfer("WriteFile", 2, 100);
  EXPECT_EQ(write_file_at(path, 0, 8192), -5);
  m_->faults().fail_nth("WriteFile", 1, ERROR_DISK_FULL);
  EXPECT_EQ(write_file_at(path, 0, 8192), -112);
  EXPECT_TRUE(log_.has(err, "Failed to write file C:\\cache.img: 112"));

  const std::string console = console_to("C:\\console.txt");
  EXPECT_EQ(write_file_at("C:\\nodir\\cache.img", 0, 4096), -3);
  std::fflush(stdout);
  EXPECT_EQ(content(console), "Failed to CreateFile\n");
  EXPECT_EQ(m_->handles().size(), 4u) << "every handle opened was closed (3 standard handles + console file)";
}

TEST_F(FilesTest, CloseHandleAndSleep) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Takes the handle's address so that it can overwrite it with INVALID_HANDLE_VALUE, which makes
  // a second call do nothing.
  close_handle(&h);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(m_->journal().count("CloseHandle"), 1u);
  close_handle(&h);
  HANDLE null_handle = nullptr;
  close_handle(&null_handle);
  EXPECT_EQ(null_handle, nullptr);
  EXPECT_EQ(m_->journal().count("CloseHandle"), 1u) << "nothing to close twice";

  const ULONGLONG start = GetTickCount64();
  sleep_s(20);
  // The equality is exact because the machine's clock moves by just the time slept.
  EXPECT_EQ(GetTickCount64() - start, 20000u);
  sleep_ms(250);
  // A negative time becomes Sleep(0). Converted to a DWORD, -3000 ms would be a wait of about 49
  // days.
  sleep_s(-3);
  EXPECT_EQ(GetTickCount64() - start, 20250u);
  const auto sleeps = m_->journal().calls("Sleep");
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0].detail, "20000");
  EXPECT_EQ(sleeps[2].detail, "0");
}

}  // namespace
}  // namespace kavri
