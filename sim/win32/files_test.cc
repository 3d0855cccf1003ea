/*
 * Runs the simulated Win32 file calls against real files on the host and checks both their results
 * and the last error they leave. Every test gets a machine of its own from the fixture. Its host()
 * turns a Windows path into the host file behind it, so a test can prepare a file directly, act on
 * it through a Win32 call and then look at the bytes on disk. The last error is shared state that
 * the next call may overwrite, so it is read right after the call it belongs to.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sim/machine/scoped_machine.h"
#include "sim/machine/utf.h"
#include "sim/win32/win32.h"

namespace {

namespace fs = std::filesystem;

// Short names for access and share masks, so that a row of the case tables fits on one line.
constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ;
constexpr DWORD SW = FILE_SHARE_WRITE;
constexpr DWORD SD = FILE_SHARE_DELETE;

std::string slurp(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream s;
  // An empty or missing file inserts nothing, which sets a failure flag on s, but str() still
  // returns "". Tests that care whether a file exists therefore ask the filesystem instead.
  s << in.rdbuf();
  return s.str();
}

class Win32FilesTest : public ::testing::Test {
 protected:
  HANDLE open(const char* path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    return CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // 0 when the open succeeded (and is closed again), else its error.
  DWORD try_open(const char* path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    HANDLE h = open(path, access, share, disposition);
    // The error is read before anything else runs, since another call could replace it.
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
  }
  void put(const char* path, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, so the content is written and
    // the file closed before the next Win32 call.
    std::ofstream(m_.host(path), std::ios::binary) << content;
  }
  std::string content(const char* path) { return slurp(m_.host(path)); }
  std::u16string wide(const char* text) { return sim::widen(text); }

  sim::ScopedMachine m_;
};

TEST_F(Win32FilesTest, EveryOpenObeysTheShareModesOfTheOpensBefore) {
  put("C:\\f.txt", "data");
  struct Case {
    // Sharing is checked both ways: the second access must be allowed by the first share, and the
    // first access by the second share. expected is the error of the second open, 0 for success.
    DWORD first_access, first_share, second_access, second_share, expected;
  } cases[] = {
      {R, SR, R, SR, 0},
      {R, SR, W, SR | SW, ERROR_SHARING_VIOLATION},       // the first does not share writing
      {R, SR | SW, W, SR, 0},                             // each allows what the other does
      {RW, SR | SW, R, SR, ERROR_SHARING_VIOLATION},      // the second does not share writing
      {R, 0, R, SR | SW | SD, ERROR_SHARING_VIOLATION},   // no sharing at all
      {0, 0, RW, 0, 0},                                   // opens without data access do not count
      {RW, 0, 0, 0, 0},
      {R, SR | SD, DELETE, SR | SW | SD, 0},
      {R, SR, DELETE, SR | SW | SD, ERROR_SHARING_VIOLATION},
      {W, SW, W, SW, 0},
      {R, SR, R, 0, ERROR_SHARING_VIOLATION},             // the way the whole-file reader opens
  };
  for (const auto& c : cases) {
    // This handle stays open during the second open, unlike one from try_open(), which closes its
    // own.
    HANDLE first = open("C:\\f.txt", c.first_access, c.first_share);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The path differs in case on purpose: both spellings must reach the same file and thus the
    // same share state.
    EXPECT_EQ(try_open("C:\\F.TXT", c.second_access, c.second_share), c.expected)
        << std::hex << c.first_access << "/" << c.first_share << " then " << c.second_access << "/" << c.second_share;
    CloseHandle(first);
    // The same open now succeeds, which shows that the refusal came from the first handle and not
    // from the access asked for. It also leaves nothing open for the next row.
    EXPECT_EQ(try_open("C:\\f.txt", c.second_access, c.second_share), 0u) << "after the first open closed";
  }
  // CREATE_ALWAYS is refused before it truncates anything.
  HANDLE reader = open("C:\\f.txt", R, SR);
  // The reader shares reading but not writing, so this open must fail; the content check below
  // proves that the data survived.
  EXPECT_EQ(try_open("C:\\f.txt", W, 0, CREATE_ALWAYS), ERROR_SHARING_VIOLATION);
  CloseHandle(reader);
  EXPECT_EQ(content("C:\\f.txt"), "data");
}

TEST_F(Win32FilesTest, DispositionsAndMissingPathsGiveWindowsResults) {
  put("C:\\f.txt", "data");
  fs::create_directories(m_.host("C:\\dir"));
  // Rows run in order on the same files. The row that truncates f.txt comes last, and the
  // CREATE_NEW row for new1.txt needs that file not to exist yet. An error of 0 means the open
  // succeeds, and then last_error_on_success is compared.
  struct Case {
    const char* path;
    DWORD access, disposition, error, last_error_on_success;
  } cases[] = {
      {"C:\\f.txt", W, CREATE_NEW, ERROR_FILE_EXISTS, 0},
      {"C:\\new1.txt", W, CREATE_NEW, 0, 0},
      {"C:\\new2.txt", W, CREATE_ALWAYS, 0, 0},
      {"C:\\new3.txt", R, OPEN_ALWAYS, 0, 0},
      {"C:\\f.txt", R, OPEN_ALWAYS, 0, ERROR_ALREADY_EXISTS},
      {"C:\\missing.txt", R, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, 0},
      {"C:\\nodir\\missing.txt", R, OPEN_EXISTING, ERROR_PATH_NOT_FOUND, 0},
      {"C:\\nodir\\new.txt", W, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND, 0},
      {"C:\\f.txt\\x", R, OPEN_EXISTING, ERROR_PATH_NOT_FOUND, 0},
      {"C:\\dir", R, OPEN_EXISTING, ERROR_ACCESS_DENIED, 0},
      {"C:\\f.txt", R, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER, 0},
      {"C:\\f.txt", R, 9, ERROR_INVALID_PARAMETER, 0},
      {"\\\\server\\share\\f.txt", R, OPEN_EXISTING, ERROR_BAD_NETPATH, 0},
      {"C:\\f.txt", W, CREATE_ALWAYS, 0, ERROR_ALREADY_EXISTS},
  };
  for (const auto& c : cases) {
    // A marker value: a successful open must replace it, with 0 or ERROR_ALREADY_EXISTS, so an
    // open that left the last error alone would be caught.
    SetLastError(12345);
    HANDLE h = open(c.path, c.access, 0, c.disposition);
    if (c.error != 0) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
      EXPECT_EQ(GetLastError(), c.error) << c.path;
    } else {
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.path;
      EXPECT_EQ(GetLastError(), c.last_error_on_success) << c.path;
      CloseHandle(h);
    }
  }
  EXPECT_EQ(content("C:\\f.txt"), "") << "CREATE_ALWAYS truncates";
  EXPECT_TRUE(fs::exists(m_.host("C:\\new1.txt")));
  // The failed CREATE_ALWAYS under nodir must not have created the parent folder.
  EXPECT_FALSE(fs::exists(m_.host("C:\\nodir")));
}

TEST_F(Win32FilesTest, ReadsWritesAndTheFilePointer) {
  HANDLE h = open("C:\\f.bin", RW, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // The data holds a NUL byte, so lengths are passed explicitly here and in the comparison below;
  // a C string would stop after "hello".
  ASSERT_TRUE(WriteFile(h, "hello\0world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  LONG high = 0;
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), 0u);
  char buf[32] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(std::string(buf, n), std::string("hello\0world", 11));
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file is a successful read of nothing";

  // Five back from the end of 11 bytes is position 6.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  high = 1;
  // The high part goes in and comes out through the pointer, and the return value is the low part:
  // 1 * 2^32 + 16 returns 16.
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1) << "4 GiB + 16";
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 11u) << "a position past the end does not grow the file";
  EXPECT_TRUE(FlushFileBuffers(h));
  // A non-null OVERLAPPED is refused; buf merely supplies a pointer that is not null.
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, reinterpret_cast<OVERLAPPED*>(buf)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(h);

  HANDLE ro = open("C:\\f.bin", R, SR);
  EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing needs write access, just as writing does.
  EXPECT_FALSE(FlushFileBuffers(ro));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(ro);
  // ro still holds the old value. Nothing is opened in between, so it cannot name a newer handle,
  // and both calls must report it as invalid.
  EXPECT_FALSE(CloseHandle(ro));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFile(ro, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A short transfer from the fault plan reports success with fewer bytes.
  HANDLE w = open("C:\\short.bin", W, 0, CREATE_ALWAYS);
  // WriteFile already ran twice in this test, so the 1 counts from here: the next write is cut to
  // 3 of its 6 bytes.
  m_->faults().limit_transfer("WriteFile", 1, 3);
  ASSERT_TRUE(WriteFile(w, "abcdef", 6, &n, nullptr));
  EXPECT_EQ(n, 3u);
  CloseHandle(w);
  EXPECT_EQ(content("C:\\short.bin"), "abc");
}

TEST_F(Win32FilesTest, MoveAndDeleteRespectOpenFiles) {
  put("C:\\a.txt", "A");
  put("C:\\b.txt", "B");
  const auto a = wide("C:\\a.txt"), b = wide("C:\\b.txt"), c = wide("C:\\c.txt");
  // Without MOVEFILE_REPLACE_EXISTING an existing target stops the move.
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // This open does not share deletion, which moving the source requires.
  HANDLE src = open("C:\\a.txt", R, SR);
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(src);
  // An open target blocks its replacement even when it shares everything, and the error differs
  // from that of a blocked source.
  HANDLE dst = open("C:\\b.txt", R, SR | SW | SD);
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(dst);

  // A source opened with FILE_SHARE_DELETE may move; the open handle follows the file.
  src = open("C:\\a.txt", R, SR | SD);
  EXPECT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(content("C:\\b.txt"), "A");
  EXPECT_FALSE(fs::exists(m_.host("C:\\a.txt")));
  char ch = 0;
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(src, &ch, 1, &n, nullptr));
  EXPECT_EQ(ch, 'A');
  CloseHandle(src);

  // a.txt went away with the successful move, so now the source is missing. In the next check the
  // source exists and the target's folder is missing.
  EXPECT_FALSE(MoveFileExW(a.c_str(), c.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(b.c_str(), wide("C:\\nodir\\c.txt").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Deletion follows the same rule as moving: an open without FILE_SHARE_DELETE blocks it.
  HANDLE held = open("C:\\b.txt", R, SR);
  EXPECT_FALSE(DeleteFileW(b.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(held);
  EXPECT_TRUE(DeleteFileW(b.c_str()));
  EXPECT_FALSE(DeleteFileW(b.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32FilesTest, StandardOutputFollowsSetStdHandle) {
  struct stat before;
  // Device and inode identify the file behind descriptor 1, to be compared once the inner machine
  // is gone.
  ASSERT_EQ(fstat(1, &before), 0);
  const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  {
    // A second machine inside the fixture's one, with its own drives: the log is looked up through
    // inner.host(), not m_.
    sim::ScopedMachine inner;
    HANDLE log = CreateFileA("C:\\out.log", RW, SR, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, log));
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), log);
    std::printf("into the log\n");
    // stdout is buffered, so the text must be flushed before the handle changes, or it would go to
    // the next target.
    std::fflush(stdout);
    // INVALID_HANDLE_VALUE is accepted as standard output. What is printed then is dropped, which
    // the exact comparison of the log shows.
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), INVALID_HANDLE_VALUE);
    std::printf("nowhere\n");
    std::fflush(stdout);
    EXPECT_EQ(slurp(inner.host("C:\\out.log")), "into the log\n");
    CloseHandle(log);
  }
  // The machine gave the process its standard output back.
  struct stat after;
  ASSERT_EQ(fstat(1, &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), console);
  EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
}

TEST_F(Win32FilesTest, DeviceInterfacesOpenByPathWithShareModes) {
  std::string error;
  sim::DeviceDesc dev;
  dev.instance_id = u"PCI\\DEV\\0";
  // The last field tells whether the interface is active: {x} can be opened, {y} cannot.
  dev.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT, u"\\\\?\\pci#dev#0#{x}", true});
  dev.interfaces.push_back({GUID_DEVINTERFACE_DISK, u"\\\\?\\pci#dev#0#{y}", false});
  ASSERT_TRUE(m_->devices().add(dev, &error)) << error;

  // Interface paths ignore case too: this one was registered in lower case.
  HANDLE h = open("\\\\?\\PCI#DEV#0#{X}", RW, SR, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The open handle shares reading but not writing, so a second read-write open fails just as it
  // does for a file.
  EXPECT_EQ(try_open("\\\\?\\pci#dev#0#{x}", RW, SR | SW), ERROR_SHARING_VIOLATION);
  char buf[4];
  DWORD n;
  EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(h);
  // h is closed by now, so this error comes from the interface's state and not from sharing.
  EXPECT_EQ(try_open("\\\\?\\pci#dev#0#{y}", RW, SR | SW), ERROR_FILE_NOT_FOUND) << "inactive interface";
  EXPECT_EQ(try_open("\\\\?\\pci#nothing", RW, SR | SW), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32FilesTest, ProgramFilesFolder) {
  char path[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_PROGRAM_FILES, FALSE));
  EXPECT_STREQ(path, "C:\\Program Files");
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, 0x0024, FALSE));
  // The count starts here, so the two calls above do not use up the fault. It hits a request that
  // succeeded before.
  m_->faults().fail_nth("SHGetSpecialFolderPathA", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_PROGRAM_FILES, FALSE));
}

}  // namespace
