// Folder listings of the machine's drives and the C runtime's _access and _stat64i32.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/machine/paths.h"
#include "sim/win32/call.h"
#include "sim/win32/win32.h"

using sim::win32::Call;
using sim::win32::handle_text;

namespace {

struct FoundEntry {
  std::string name;
  DWORD attributes = 0;
  uint64_t size = 0;
};

// A snapshot of the matching entries, taken when the search starts. Files created or deleted later
// do not change what it returns. The list is const, so the position is all the mutex has to guard.
class FindSearch : public sim::Object {
 public:
  explicit FindSearch(std::vector<FoundEntry> entries) : entries_(std::move(entries)) {}
  const char* kind() const override { return "find"; }
  // The next entry; false at the end.
  bool next(FoundEntry* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The position stays at the end, so further calls keep returning false.
    if (next_ >= entries_.size()) return false;
    *out = entries_[next_++];
    return true;
  }

 private:
  std::mutex mutex_;
  const std::vector<FoundEntry> entries_;
  size_t next_ = 0;  // guarded by mutex_
};

// Changes ASCII letters only and leaves other bytes, such as those of UTF-8 text, as they are,
// whatever the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_text(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = upper(c);
  return out;
}

// * and ?, without regard to case.
bool wildcard_match(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') {
    // Tries the rest of the pattern at every tail of the name, including the empty one, so * may
    // match nothing. For "*.YAML" and "b.yaml" the tail "b.yaml" fails and ".yaml" matches.
    for (const char* n = name;; ++n) {
      if (wildcard_match(pattern + 1, n)) return true;
      if (*n == '\0') return false;
    }
  }
  // Both ? and a plain character need a character to consume: "x?" matches "X7" but not "X".
  if (*name == '\0') return false;
  if (*pattern == '?' || upper(*pattern) == upper(*name)) return wildcard_match(pattern + 1, name + 1);
  return false;
}

void fill(const FoundEntry& e, WIN32_FIND_DATAA* data) {
  // Clears the fields not set below and supplies the terminator for cFileName, since strncpy adds
  // none when a name fills all MAX_PATH - 1 characters.
  std::memset(data, 0, sizeof(*data));
  data->dwFileAttributes = e.attributes;
  // The size is split into 32-bit halves: 4 GiB + 16 gives high 1 and low 16.
  data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(e.size);
  std::strncpy(data->cFileName, e.name.c_str(), MAX_PATH - 1);
}

// Splits "folder\pattern" at the last separator; the folder of "pattern" alone is "".
void split_search(const std::string& path, std::string* folder, std::string* pattern) {
  // The separator stays with the folder: "C:\*" splits into "C:\" and "*", so the folder still
  // names the drive's root.
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) {
    *folder = "";
    *pattern = path;
    return;
  }
  *folder = path.substr(0, cut + 1);
  *pattern = path.substr(cut + 1);
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR file_name, LPWIN32_FIND_DATAA find_data) {
  Call call("FindFirstFileA", file_name ? file_name : "(null)");
  // A planned fault comes before the argument checks, so it applies to any call.
  if (call.faulted()) return INVALID_HANDLE_VALUE;
  if (!file_name || !find_data) return call.fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::string folder;
  std::string pattern;
  split_search(file_name, &folder, &pattern);
  // A path that ends in a separator names no entry to look for.
  if (pattern.empty()) return call.fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::string host;
  // A bare pattern searches ".", the current folder.
  const DWORD mapped = sim::map_windows_path(call.machine().root(), folder.empty() ? "." : folder, &host);
  if (mapped != 0) return call.fail(mapped, INVALID_HANDLE_VALUE);
  std::error_code ec;
  if (!std::filesystem::is_directory(host, ec)) return call.fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

  std::vector<FoundEntry> listed;
  for (const auto& item : std::filesystem::directory_iterator(host, ec)) {
    FoundEntry e;
    e.name = item.path().filename().string();
    // Kept apart from ec, so trouble with one item is not taken for a failure of the whole
    // listing.
    std::error_code item_ec;
    if (item.is_directory(item_ec)) {
      e.attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
      e.attributes = FILE_ATTRIBUTE_ARCHIVE;
      e.size = item.file_size(item_ec);
    }
    listed.push_back(std::move(e));
  }
  // Must come before equivalent() below, which reuses ec. When the folder cannot be opened, the
  // loop above runs zero times and ends up here.
  if (ec) return call.fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // The host returns entries in no set order; sorting makes the listing repeatable.
  std::sort(listed.begin(), listed.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return upper_text(a.name) < upper_text(b.name); });
  // A drive's root folder (<root>/X) has no "." and "..".
  const std::string drive_root = std::filesystem::path(host).parent_path().string();
  // Compares the folders themselves and not their spelling, so another way of writing the root's
  // path still counts.
  const bool in_drive_root = std::filesystem::equivalent(drive_root, call.machine().root(), ec);
  std::vector<FoundEntry> entries;
  if (!in_drive_root) {
    for (const char* dots : {".", ".."}) {
      // The dot entries are filtered like the others but come ahead of the sorted names: "*" lists
      // both, "x?" neither.
      if (wildcard_match(pattern.c_str(), dots)) entries.push_back(FoundEntry{dots, FILE_ATTRIBUTE_DIRECTORY, 0});
    }
  }
  for (FoundEntry& e : listed) {
    if (wildcard_match(pattern.c_str(), e.name.c_str())) entries.push_back(std::move(e));
  }
  if (entries.empty()) return call.fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  auto search = std::make_shared<FindSearch>(std::move(entries));
  FoundEntry first;
  // The list is not empty here, so this succeeds. It uses up the first entry, and FindNextFileA
  // goes on with the second.
  search->next(&first);
  fill(first, find_data);
  // Inserted after the last check that can fail, so a failed search leaves no handle behind.
  HANDLE handle = call.machine().handles().insert(search, false);
  call.set_detail(std::string(file_name) + " -> " + handle_text(handle));
  return handle;
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA find_data) {
  Call call("FindNextFileA", handle_text(find));
  if (call.faulted()) return FALSE;
  auto search = call.machine().handles().lookup_as<FindSearch>(find);
  if (!search || !find_data) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  FoundEntry e;
  // Reaching the end does not close the search; the caller still has to call FindClose.
  if (!search->next(&e)) return call.fail(ERROR_NO_MORE_FILES, FALSE);
  fill(e, find_data);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  Call call("FindClose", handle_text(find));
  if (call.faulted()) return FALSE;
  auto& handles = call.machine().handles();
  // The type check keeps this call from removing a handle that belongs to something other than a
  // search.
  if (!handles.lookup_as<FindSearch>(find)) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  handles.remove(find);
  return TRUE;
}

int _access(const char* path, int mode) {
  Call call("_access", (path ? std::string(path) : "(null)") + " " + std::to_string(mode));
  if (call.faulted()) {
    // errno is ENOENT whatever error the fault plan chose.
    errno = ENOENT;
    return -1;
  }
  // Accepts 0, 2, 4 and 6. Mode 1, for example, leaves a bit outside the mask and gives EINVAL.
  if (!path || (mode & ~6) != 0) {
    errno = EINVAL;
    return call.fail(ERROR_INVALID_PARAMETER, -1);
  }
  std::string host;
  struct stat st;
  // stat runs only if the path could be mapped, since host is not usable otherwise. Both failures
  // are reported alike, as a missing file.
  if (sim::map_windows_path(call.machine().root(), path, &host) != 0 || ::stat(host.c_str(), &st) != 0) {
    errno = ENOENT;
    return call.fail(ERROR_FILE_NOT_FOUND, -1);
  }
  // 2 asks for writing and 4 for reading, so 6 asks for both. With 0 the successful stat above is
  // already the answer.
  const int want = ((mode & 2) ? W_OK : 0) | ((mode & 4) ? R_OK : 0);
  if (want != 0 && ::access(host.c_str(), want) != 0) {
    errno = EACCES;
    return call.fail(ERROR_ACCESS_DENIED, -1);
  }
  return 0;
}

int _stat64i32(const char* path, struct _stat64i32* buffer) {
  Call call("_stat64i32", path ? path : "(null)");
  if (call.faulted()) {
    errno = ENOENT;
    return -1;
  }
  if (!path || !buffer) {
    errno = EINVAL;
    return call.fail(ERROR_INVALID_PARAMETER, -1);
  }
  std::string host;
  struct stat st;
  if (sim::map_windows_path(call.machine().root(), path, &host) != 0 || ::stat(host.c_str(), &st) != 0) {
    errno = ENOENT;
    return call.fail(ERROR_FILE_NOT_FOUND, -1);
  }
  // Fields that are not filled in below read as zero.
  std::memset(buffer, 0, sizeof(*buffer));
  // Reading is always granted, and writing follows the host owner's write bit for all three
  // classes: host mode 0644 gives 0666, and 0400 gives 0444. Execute bits are not reported.
  buffer->st_mode = static_cast<uint16_t>((S_ISDIR(st.st_mode) ? _S_IFDIR : _S_IFREG) | 0444 |
                                          ((st.st_mode & S_IWUSR) ? 0222 : 0));
  buffer->st_nlink = 1;
  buffer->st_size = static_cast<int32_t>(st.st_size);
  // Times are whole seconds; the host's nanoseconds are dropped.
  buffer->st_atime64 = st.st_atim.tv_sec;
  buffer->st_mtime64 = st.st_mtim.tv_sec;
  buffer->st_ctime64 = st.st_ctim.tv_sec;
  return 0;
}
