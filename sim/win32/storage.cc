// The storage stack's calls: NUMA node of a device handle, volumes, the Windows directory.

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/win32/call.h"
#include "sim/win32/state.h"
#include "sim/win32/win32.h"

// Answers storage queries from the simulated machine's state: the NUMA node behind a device
// handle, volume enumeration, mount point lookups and the Windows directory. Each function opens a
// Call and returns its failure value at once if that call is faulted. An enumeration begins in
// FindFirstVolumeA, which puts a VolumeSearch in the handle table; FindNextVolumeA advances it
// under its mutex, and FindVolumeClose removes it.
BOOL GetNumaNodeNumberFromHandle(HANDLE file, USHORT* node_number) {
  sim::win32::Call call("GetNumaNodeNumberFromHandle", sim::win32::handle_text(file));
  if (call.faulted()) return FALSE;
  if (!node_number) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  const auto object = call.machine().handles().lookup(file);
  if (!object) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  const auto* dev = dynamic_cast<const sim::win32::DeviceObject*>(object.get());
  const auto* numa = dev ? dynamic_cast<const sim::NumaDevice*>(dev->handler.get()) : nullptr;
  if (!numa) return call.fail(ERROR_INVALID_FUNCTION, FALSE);
  *node_number = numa->numa_node();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// An open FindFirstVolumeA search: the names still to hand out.
class VolumeSearch : public sim::Object {
 public:
  const char* kind() const override { return "volume search"; }
  std::vector<std::string> names;
  // Index of the name FindNextVolumeA hands out next; it equals names.size() once the list is used
  // up.
  size_t next = 0;
  std::mutex mutex;
};

// length includes the terminator, so a 3-character name needs 4. On false nothing has been
// written.
bool copy_name(const std::string& name, LPSTR out, DWORD length) {
  if (name.size() + 1 > length) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

bool copy_wide(const std::u16string& text, LPWSTR out, DWORD length) {
  if (text.size() + 1 > length) return false;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace

HANDLE FindFirstVolumeA(LPSTR volume_name, DWORD buffer_length) {
  sim::win32::Call call("FindFirstVolumeA", "");
  if (call.faulted()) return INVALID_HANDLE_VALUE;
  if (!volume_name) return call.fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  auto search = std::make_shared<VolumeSearch>();
  // Names are copied up front, so the search walks a fixed list even if the machine's volumes
  // change between calls.
  for (const auto& v : call.machine().storage().volumes()) search->names.push_back(v.name);
  if (search->names.empty()) return call.fail(ERROR_NO_MORE_FILES, INVALID_HANDLE_VALUE);
  // Done before the handle is inserted, so a short buffer leaves no search to close.
  if (!copy_name(search->names[0], volume_name, buffer_length)) {
    return call.fail(ERROR_FILENAME_EXCED_RANGE, INVALID_HANDLE_VALUE);
  }
  search->next = 1;
  call.set_detail(search->names[0]);
  return call.machine().handles().insert(search, false);
}

BOOL FindNextVolumeA(HANDLE find_volume, LPSTR volume_name, DWORD buffer_length) {
  sim::win32::Call call("FindNextVolumeA", sim::win32::handle_text(find_volume));
  if (call.faulted()) return FALSE;
  const auto search = call.machine().handles().lookup_as<VolumeSearch>(find_volume);
  if (!search) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if (!volume_name) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  // Held over the end check, copy and increment, so threads sharing the handle can't get the same
  // name twice.
  std::lock_guard<std::mutex> lock(search->mutex);
  if (search->next >= search->names.size()) return call.fail(ERROR_NO_MORE_FILES, FALSE);
  // A short buffer leaves next unchanged, so a retry with a larger one gets the same name.
  if (!copy_name(search->names[search->next], volume_name, buffer_length)) {
    return call.fail(ERROR_FILENAME_EXCED_RANGE, FALSE);
  }
  ++search->next;
  return TRUE;
}

BOOL FindVolumeClose(HANDLE find_volume) {
  sim::win32::Call call("FindVolumeClose", sim::win32::handle_text(find_volume));
  if (call.faulted()) return FALSE;
  // The typed lookup keeps this call from removing a handle of another kind.
  if (!call.machine().handles().lookup_as<VolumeSearch>(find_volume)) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  call.machine().handles().remove(find_volume);
  return TRUE;
}

BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path_name, DWORD buffer_length) {
  const std::string name = file_name ? sim::narrow(file_name) : std::string();
  sim::win32::Call call("GetVolumePathNameW", name);
  if (call.faulted()) return FALSE;
  if (!file_name || !volume_path_name) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  // The longest mount point the path begins with (a path equal to a mount point without
  // its backslash counts too).
  std::string best;
  for (const auto& v : call.machine().storage().volumes()) {
    for (const std::string& mp : v.mount_points) {
      const std::string bare = mp.substr(0, mp.size() - 1);
      // Mount points are taken to end in a backslash, which keeps the match on whole folder names:
      // "C:\Data\" covers "C:\Data\x" but not "C:\Database". For "C:\Data\x", "C:\" (3) also
      // matches, and the longer "C:\Data\" (8) wins.
      const bool under = name.size() >= mp.size() && sim::iequals(std::string_view(name).substr(0, mp.size()), mp);
      if ((under || sim::iequals(name, bare)) && mp.size() > best.size()) best = mp;
    }
  }
  if (best.empty()) return call.fail(ERROR_FILE_NOT_FOUND, FALSE);
  if (!copy_wide(sim::widen(best), volume_path_name, buffer_length)) return call.fail(ERROR_FILENAME_EXCED_RANGE, FALSE);
  return TRUE;
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volume_mount_point, LPWSTR volume_name, DWORD buffer_length) {
  const std::string mount = volume_mount_point ? sim::narrow(volume_mount_point) : std::string();
  sim::win32::Call call("GetVolumeNameForVolumeMountPointW", mount);
  if (call.faulted()) return FALSE;
  if (!volume_mount_point || !volume_name || mount.empty() || mount.back() != '\\') {
    return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  for (const auto& v : call.machine().storage().volumes()) {
    for (const std::string& mp : v.mount_points) {
      // The whole text must match, ignoring case; a folder below a mount point is not resolved to
      // its volume.
      if (!sim::iequals(mp, mount)) continue;
      if (!copy_wide(sim::widen(v.name), volume_name, buffer_length)) {
        return call.fail(ERROR_FILENAME_EXCED_RANGE, FALSE);
      }
      return TRUE;
    }
  }
  return call.fail(ERROR_FILE_NOT_FOUND, FALSE);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  sim::win32::Call call("GetWindowsDirectoryW", "");
  if (call.faulted()) return 0;
  const std::u16string dir = sim::widen(sim::StorageStack::kWindowsDirectory);
  // The two results count differently: the size needed includes the terminator, the length copied
  // does not. For a 10-character directory, size 10 returns 11 and writes nothing, while size 11
  // copies and returns 10.
  if (!buffer || size < dir.size() + 1) return static_cast<UINT>(dir.size() + 1);
  std::memcpy(buffer, dir.c_str(), (dir.size() + 1) * sizeof(WCHAR));
  return static_cast<UINT>(dir.size());
}
