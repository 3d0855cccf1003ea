// Folder listings and the C runtime's file checks on the machine's drives.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/machine/scoped_machine.h"
#include "sim/win32/win32.h"

namespace {

namespace fs = std::filesystem;

// The names a search lists, or the error it fails with as "error N".
std::vector<std::string> list(const std::string& search) {
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(search.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return {"error " + std::to_string(GetLastError())};
  std::vector<std::string> names;
  do {
    names.push_back(std::string(data.cFileName) + ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  } while (FindNextFileA(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  EXPECT_FALSE(FindClose(find));  // closed: the handle is gone
  return names;
}

TEST(FindFilesTest, ListsInNtfsOrderAndChecksFiles) {
  sim::ScopedMachine m;
  const std::string dir = m.host("C:\\Data");
  fs::create_directories(dir + "/X7");
  for (const char* name : {"b.yaml", "X750.yaml", "a_b", "A.yaml.bak"}) std::ofstream(dir + "/" + name) << "x";
  const size_t handles = m->handles().size();

  using Names = std::vector<std::string>;
  // Upper-cased ordinal order: '_' (0x5F) after the letters, "X7" before "X750.YAML".
  EXPECT_EQ(list("C:\\Data\\*"), (Names{"./", "../", "A.yaml.bak", "a_b", "b.yaml", "X7/", "X750.yaml"}));
  EXPECT_EQ(list("C:\\Data\\\\*"), list("C:\\Data\\*"));  // a doubled separator is one
  EXPECT_EQ(list("c:/data/*.YAML"), (Names{"b.yaml", "X750.yaml"}));
  EXPECT_EQ(list("C:\\Data\\x?"), (Names{"X7/"}));
  EXPECT_EQ(list("C:\\Data\\none*"), (Names{"error 2"}));
  EXPECT_EQ(list("C:\\Nowhere\\*"), (Names{"error 3"}));
  EXPECT_EQ(list("C:\\*")[0], "Data/");  // a drive's root has no "." or ".."
  EXPECT_EQ(m->handles().size(), handles);

  struct _stat64i32 st;
  ASSERT_EQ(_stat64i32("C:\\Data\\X7", &st), 0);
  EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFDIR);
  ASSERT_EQ(_stat64i32("C:\\data\\B.YAML", &st), 0);
  EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFREG);
  EXPECT_EQ(st.st_size, 1);
  errno = 0;
  EXPECT_EQ(_stat64i32("C:\\Data\\missing", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(_access("C:\\Data\\", 0), 0);
  EXPECT_EQ(_access("C:\\Data\\b.yaml", 6), 0);
  EXPECT_EQ(_access("C:\\Data\\missing", 0), -1);
  EXPECT_EQ(errno, ENOENT);

  m->faults().fail_nth("FindFirstFileA", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(list("C:\\Data\\*"), (Names{"error 5"}));
}

}  // namespace
