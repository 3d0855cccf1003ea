// Files of the machine's drives, device opens, standard handles, shell folders.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "sim/machine/paths.h"
#include "sim/machine/utf.h"
#include "sim/win32/call.h"
#include "sim/win32/flushable_device.h"
#include "sim/win32/state.h"
#include "sim/win32/win32.h"

using sim::Machine;
using sim::win32::Call;
using sim::win32::handle_text;
using sim::win32::ShareMode;
using sim::win32::ShareTable;

namespace {

// Identifies a file by device and inode rather than by path, so two hard links to one file share
// their entry. The leading 1 keeps files apart from the device keys, which start with 2 or 3.
ShareTable::Key file_key(const struct stat& st) {
  return ShareTable::Key{1, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Gives "/" for a name directly under the root and for a name without a slash: "/r/c/a.txt"
// becomes "/r/c", "/a.txt" becomes "/".
std::string parent_of(const std::string& host) {
  const auto slash = host.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : host.substr(0, slash);
}

// Follows symbolic links, so a link to a folder counts as one; a failing stat means no.
bool is_dir(const std::string& host) {
  struct stat st;
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing file: ERROR_FILE_NOT_FOUND when its folder exists, ERROR_PATH_NOT_FOUND when not.
DWORD missing_error(const std::string& host) {
  return is_dir(parent_of(host)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// errno of an open/rename -> Windows error, telling a missing folder from a missing file.
DWORD path_error(int err, const std::string& host) {
  // ENOENT alone does not say which part of the path is missing, so the parent is looked at. Other
  // codes map directly.
  if (err == ENOENT) return missing_error(host);
  return sim::win32::error_from_errno(err);
}

// Opens a device path in two lookups: the device tree says whether the interface is there, the
// registry whether a handler serves it. A path may be in both, and then the tree decides if it can
// be opened.
HANDLE open_device(Call& call, const std::string& name, DWORD access, DWORD share, bool inherit, DWORD flags) {
  Machine& m = call.machine();
  const std::u16string path = sim::widen(name);
  const auto itf = m.devices().find_interface(path);
  const auto served = m.device_registry().find(path);
  // A path of the tree opens while its interface is active; a served path outside the
  // tree while it is registered.
  if (itf ? !itf->active || !itf->device_present : !served) {
    return call.fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  const ShareMode mode = ShareMode::of(access, share);
  // The first number separates interface ids from registry ids, so an equal id in both does not
  // make two devices share one entry.
  const ShareTable::Key key = itf ? ShareTable::Key{2, itf->id, 0} : ShareTable::Key{3, served->id, 0};
  auto shares = m.win32().shares();
  std::shared_ptr<sim::win32::DeviceObject> device;
  {
    // Held over the check, the handler's open and the record, so two conflicting opens cannot both
    // pass the check.
    std::lock_guard<std::mutex> lock(shares->mutex());
    if (!shares->allows(key, mode)) return call.fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
    if (served) {
      // The handler is asked after the sharing check and before anything is recorded, so its
      // refusal leaves no trace in the share table.
      if (const DWORD err = served->handler->open(sim::DeviceOpenRequest{access, share, flags}); err != 0) {
        return call.fail(err, INVALID_HANDLE_VALUE);
      }
    }
    // Without a registered handler the object gets a null one. Such a handle can be opened, but
    // ReadFile answers it with ERROR_INVALID_FUNCTION.
    device = std::make_shared<sim::win32::DeviceObject>(
        key, itf ? itf->path : served->path, mode, (flags & FILE_FLAG_OVERLAPPED) != 0, shares,
        served ? served->id : 0, served ? served->handler : nullptr);
    // Opens that ask for no data access are checked against the table but not entered in it.
    if (mode.has_data_access()) shares->record(key, device.get(), mode);
  }
  SetLastError(ERROR_SUCCESS);
  return m.handles().insert(std::move(device), inherit);
}

// Common body of CreateFileA and CreateFileW, which differ here just in the name they log and in
// how they convert the path. Device paths branch off early; the rest are mapped to a host file,
// checked for sharing and opened.
HANDLE create_file(const char* function, const std::string& name, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags) {
  Call call(function, name);
  if (call.faulted()) return INVALID_HANDLE_VALUE;
  // The five dispositions are consecutive values, so a range test is enough.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    return call.fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  const bool inherit = attributes && attributes->bInheritHandle;
  if (sim::is_device_path(name)) return open_device(call, name, access, share, inherit, flags);

  Machine& m = call.machine();
  std::string host;
  if (const uint32_t err = sim::map_windows_path(m.root(), name, &host); err != 0) {
    return call.fail(err, INVALID_HANDLE_VALUE);
  }
  const ShareMode mode = ShareMode::of(access, share);
  // Truncation is a write, so it is refused here before the file is looked at.
  if (disposition == TRUNCATE_EXISTING && !mode.write) return call.fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

  int oflags = O_CLOEXEC | O_NOCTTY;
  // An open with neither read nor write access becomes O_RDONLY, as a descriptor needs some mode.
  // The FileObject keeps the requested mode, and ReadFile refuses by that, not by the descriptor.
  oflags |= (mode.read && mode.write) ? O_RDWR : mode.write ? O_WRONLY : O_RDONLY;

  auto shares = m.win32().shares();
  std::shared_ptr<sim::win32::FileObject> file;
  bool existed = false;
  {
    // Held from the look at the file to the record of the open: no other open of this
    // machine can slip in between.
    std::lock_guard<std::mutex> lock(shares->mutex());
    struct stat st;
    existed = ::stat(host.c_str(), &st) == 0;
    if (existed) {
      if (S_ISDIR(st.st_mode)) return call.fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
      if (disposition == CREATE_NEW) return call.fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
      // Must come before ::open: with O_TRUNC set, an open that is then refused for sharing would
      // already have emptied the file.
      if (!shares->allows(file_key(st), mode)) return call.fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
      if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) oflags |= O_TRUNC;
      // Truncating needs a descriptor that may write, even for an open without write access.
      if ((oflags & O_TRUNC) && !mode.write) oflags = (oflags & ~O_ACCMODE) | O_RDWR;
    } else {
      // errno is still that of the stat above. ENOENT and ENOTDIR mean the file is missing;
      // anything else, such as a denied folder, is a real failure.
      if (errno != ENOENT && errno != ENOTDIR) return call.fail(path_error(errno, host), INVALID_HANDLE_VALUE);
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        return call.fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : missing_error(host), INVALID_HANDLE_VALUE);
      }
      // The file was absent a moment ago. O_EXCL makes the open fail if a process outside this
      // lock has created it since, instead of opening a file whose sharing was not checked.
      oflags |= O_CREAT | O_EXCL;
    }
    const int fd = ::open(host.c_str(), oflags, 0644);
    if (fd < 0) return call.fail(path_error(errno, host), INVALID_HANDLE_VALUE);
    // Reads the identity from the open descriptor: a file just created had no stat result before,
    // and the share key needs its device and inode.
    if (::fstat(fd, &st) != 0) {
      // Saved because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return call.fail(sim::win32::error_from_errno(err), INVALID_HANDLE_VALUE);
    }
    // The descriptor goes to the FileObject here; up to this point an error exit had to close it
    // by hand.
    file = std::make_shared<sim::win32::FileObject>(fd, host, mode, file_key(st), shares);
    if (mode.has_data_access()) shares->record(file_key(st), file.get(), mode);
  }
  // An existing file is reported through the last error of a successful call. A caller of
  // CREATE_ALWAYS or OPEN_ALWAYS tells a new file from an old one this way, so the success value
  // must be set too.
  const bool reports_existing = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return m.handles().insert(std::move(file), inherit);
}

// SetFilePointer on a device handle (a disk or a volume): its own position, which the
// device's reads and writes start from; FILE_END is not offered.
DWORD seek_device(Call& call, sim::win32::DeviceObject& d, LONG distance_low, PLONG distance_high, DWORD move_method) {
  // The low half is made unsigned before it is joined, or its sign would spill into the high half:
  // high 1 and low 0 give 4294967296, high -1 and low -16 give -16. Without a high part the low
  // one is a signed distance by itself.
  const int64_t distance = distance_high
                               ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                                      static_cast<uint32_t>(distance_low))
                               : static_cast<int64_t>(distance_low);
  int64_t base = 0;
  if (move_method == FILE_CURRENT) {
    base = static_cast<int64_t>(d.position.load());
  } else if (move_method != FILE_BEGIN) {
    return call.fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  // Tested before the addition, because signed overflow is undefined. A negative distance needs no
  // such test with a base of 0 or more.
  if (distance > 0 && base > INT64_MAX - distance) return call.fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  const int64_t target = base + distance;
  if (target < 0) return call.fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  // Without a high part the result must fit the return value, and 0xFFFFFFFF is the failure code,
  // so 4294967294 is the last position allowed.
  if (!distance_high && target > 0xFFFFFFFELL) return call.fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  // Stored after the checks, so a failed seek leaves the position where it was.
  d.position.store(static_cast<uint64_t>(target));
  if (distance_high) *distance_high = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(target & 0xFFFFFFFF);
}

}  // namespace

HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security_attributes,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file) {
  return create_file("CreateFileA", file_name ? file_name : "", desired_access, share_mode, security_attributes,
                     creation_disposition, flags_and_attributes);
}

HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security_attributes,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file) {
  return create_file("CreateFileW", file_name ? sim::narrow(file_name) : std::string(), desired_access, share_mode,
                     security_attributes, creation_disposition, flags_and_attributes);
}

// Chooses by the kind of object behind the handle. Files and consoles yield a descriptor for the
// loop at the end, while pipes and devices do their own read and return directly.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped) {
  Call call("ReadFile", handle_text(file) + " " + std::to_string(bytes_to_read));
  // Cleared ahead of the failure exits, so a failed call reports 0 bytes unless a part was really
  // read.
  if (bytes_read) *bytes_read = 0;
  if (call.faulted()) return FALSE;
  if (overlapped || !bytes_read || (!buffer && bytes_to_read > 0)) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  DWORD want = bytes_to_read;
  // The call's decision may lower the amount, which gives the caller a successful but short read.
  if (call.decision().max_bytes) want = std::min(want, *call.decision().max_bytes);
  const auto object = call.machine().handles().lookup(file);
  if (!object) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  char* out = static_cast<char*>(buffer);
  int fd = -1;
  if (auto* f = dynamic_cast<sim::win32::FileObject*>(object.get())) {
    // Checked against the mode asked for at the open, as the descriptor may allow more: truncating
    // without read access can open it read-write.
    if (!f->mode.read) return call.fail(ERROR_ACCESS_DENIED, FALSE);
    fd = f->fd;
  } else if (auto* c = dynamic_cast<sim::win32::ConsoleObject*>(object.get())) {
    fd = c->fd;
  } else if (auto* r = dynamic_cast<sim::win32::PipeReadEnd*>(object.get())) {
    size_t got = 0;
    const DWORD err = r->pipe->read(out, want, &got);
    if (err != 0) return call.fail(err, FALSE);
    *bytes_read = static_cast<DWORD>(got);
    return TRUE;
  } else if (auto* d = dynamic_cast<sim::win32::DeviceObject*>(object.get())) {
    if (!d->handler) return call.fail(ERROR_INVALID_FUNCTION, FALSE);
    if (!d->mode.read) return call.fail(ERROR_ACCESS_DENIED, FALSE);
    size_t got = 0;
    // Reads from the handle's own position, the one SetFilePointer moves on a device. The position
    // advances by what was delivered, and that count is reported even when the handler returns an
    // error.
    const DWORD err = d->handler->read_at(d->position.load(), std::span<uint8_t>(reinterpret_cast<uint8_t*>(out), want), &got);
    d->position.fetch_add(got);
    *bytes_read = static_cast<DWORD>(got);
    if (err != 0) return call.fail(err, FALSE);
    return TRUE;
  } else if (dynamic_cast<sim::win32::PipeWriteEnd*>(object.get())) {
    // The write end is a valid handle used in the wrong direction, hence a different error from
    // that of an unknown object.
    return call.fail(ERROR_ACCESS_DENIED, FALSE);
  } else {
    return call.fail(ERROR_INVALID_HANDLE, FALSE);
  }
  size_t got = 0;
  // One read may deliver less than asked, so the loop goes on until the amount is complete, the
  // input ends or an error comes. A signal that interrupts the read just repeats it.
  while (got < want) {
    const ssize_t n = ::read(fd, out + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      *bytes_read = static_cast<DWORD>(got);
      return call.fail(sim::win32::error_from_errno(errno), FALSE);
    }
    // The end of the file is a success with fewer bytes, possibly 0: reading 100 bytes with 30
    // left returns TRUE and 30.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *bytes_read = static_cast<DWORD>(got);
  return TRUE;
}

// Checks the arguments and leaves the choice by object kind to write_to. The count is stored
// before the error is examined, so a partial write is visible to the caller.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written, LPOVERLAPPED overlapped) {
  Call call("WriteFile", handle_text(file) + " " + std::to_string(bytes_to_write));
  if (bytes_written) *bytes_written = 0;
  if (call.faulted()) return FALSE;
  if (overlapped || !bytes_written || (!buffer && bytes_to_write > 0)) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  DWORD count = bytes_to_write;
  if (call.decision().max_bytes) count = std::min(count, *call.decision().max_bytes);
  const auto object = call.machine().handles().lookup(file);
  if (!object) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  size_t written = 0;
  const DWORD err = sim::win32::write_to(*object, buffer, count, &written);
  *bytes_written = static_cast<DWORD>(written);
  if (err != 0) return call.fail(err, FALSE);
  return TRUE;
}

// Devices keep their position in the object and go to seek_device; files use the descriptor's
// offset, which ReadFile continues from. The target is computed and checked in full before the
// offset moves.
DWORD SetFilePointer(HANDLE file, LONG distance_low, PLONG distance_high, DWORD move_method) {
  Call call("SetFilePointer", handle_text(file));
  if (call.faulted()) return INVALID_SET_FILE_POINTER;
  const auto object = call.machine().handles().lookup(file);
  // An unknown handle gives a null object, which fails this cast and the next one, and so ends as
  // ERROR_INVALID_HANDLE.
  if (auto* d = dynamic_cast<sim::win32::DeviceObject*>(object.get())) {
    return seek_device(call, *d, distance_low, distance_high, move_method);
  }
  const auto f = std::dynamic_pointer_cast<sim::win32::FileObject>(object);
  if (!f) return call.fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
  // The halves are joined as in seek_device: high 0 with low -1 is 4294967295, while low -1
  // without a high part is one byte back.
  const int64_t distance = distance_high
                               ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                                      static_cast<uint32_t>(distance_low))
                               : static_cast<int64_t>(distance_low);
  int64_t base = 0;
  if (move_method == FILE_CURRENT) {
    base = ::lseek(f->fd, 0, SEEK_CUR);
  } else if (move_method == FILE_END) {
    struct stat st;
    // The size comes from fstat and not from a seek to the end, which would already move the
    // offset. With 100 bytes, a distance of -30 leads to 70, while -101 fails and leaves the
    // offset unchanged.
    base = ::fstat(f->fd, &st) == 0 ? st.st_size : -1;
  } else if (move_method != FILE_BEGIN) {
    return call.fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  // A negative base means that lseek or fstat failed, and errno still holds the reason. It has to
  // be tested before the arithmetic uses it.
  if (base < 0) return call.fail(sim::win32::error_from_errno(errno), INVALID_SET_FILE_POINTER);
  if ((distance > 0 && base > INT64_MAX - distance)) return call.fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  const int64_t target = base + distance;
  if (target < 0) return call.fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  // Without distance_high the caller cannot receive the upper half, and a low half of 0xFFFFFFFF
  // would look like a failure.
  if (!distance_high && target > 0xFFFFFFFELL) return call.fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  if (::lseek(f->fd, target, SEEK_SET) < 0) {
    return call.fail(sim::win32::error_from_errno(errno), INVALID_SET_FILE_POINTER);
  }
  // The upper half goes back through the same pointer it came from: position 0x100000010 stores 1
  // here and returns 0x10.
  if (distance_high) *distance_high = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  // A low part of 0xFFFFFFFF is a valid position: callers tell it from a failure by a
  // last error of NO_ERROR.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(target & 0xFFFFFFFF);
}

// Files go to fsync; pipes and consoles succeed with nothing to do. A device counts only if its
// handler can flush, and other objects, like an unknown handle, end at the last line.
BOOL FlushFileBuffers(HANDLE file) {
  Call call("FlushFileBuffers", handle_text(file));
  if (call.faulted()) return FALSE;
  const auto object = call.machine().handles().lookup(file);
  if (auto* f = dynamic_cast<sim::win32::FileObject*>(object.get())) {
    if (!f->mode.write) return call.fail(ERROR_ACCESS_DENIED, FALSE);
    if (::fsync(f->fd) != 0) return call.fail(sim::win32::error_from_errno(errno), FALSE);
    return TRUE;
  }
  if (dynamic_cast<sim::win32::PipeWriteEnd*>(object.get()) || dynamic_cast<sim::win32::ConsoleObject*>(object.get())) {
    return TRUE;
  }
  // A disk that writes back through its device (a virtual drive's: SYNCHRONIZE CACHE).
  if (auto* d = dynamic_cast<sim::win32::DeviceObject*>(object.get())) {
    // The handler may be null for a device that nothing serves; the cast then gives null and the
    // call falls through to the error.
    if (auto* flushable = dynamic_cast<sim::FlushableDevice*>(d->handler.get())) {
      if (!d->mode.write) return call.fail(ERROR_ACCESS_DENIED, FALSE);
      const DWORD error = flushable->flush();
      return error == 0 ? TRUE : call.fail(error, FALSE);
    }
  }
  return call.fail(ERROR_INVALID_HANDLE, FALSE);
}

// Renames inside the machine's root while holding the share table's lock, so that no open of this
// machine comes between the checks and the rename.
BOOL MoveFileExW(LPCWSTR existing_file_name, LPCWSTR new_file_name, DWORD flags) {
  const std::string from = existing_file_name ? sim::narrow(existing_file_name) : std::string();
  const std::string to = new_file_name ? sim::narrow(new_file_name) : std::string();
  Call call("MoveFileExW", from + " -> " + to);
  if (call.faulted()) return FALSE;
  // Flags outside these three are refused rather than ignored.
  if ((flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) != 0) {
    return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  Machine& m = call.machine();
  std::string src, dst;
  if (const uint32_t err = sim::map_windows_path(m.root(), from, &src); err != 0) return call.fail(err, FALSE);
  if (const uint32_t err = sim::map_windows_path(m.root(), to, &dst); err != 0) return call.fail(err, FALSE);
  auto shares = m.win32().shares();
  {
    std::lock_guard<std::mutex> lock(shares->mutex());
    struct stat src_st;
    // lstat looks at the name itself: a symbolic link is moved as a link, not its target.
    if (::lstat(src.c_str(), &src_st) != 0) return call.fail(path_error(errno, src), FALSE);
    // Renaming needs delete access to the source.
    if (!shares->allows(file_key(src_st), ShareMode::of(DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))) {
      return call.fail(ERROR_SHARING_VIOLATION, FALSE);
    }
    struct stat dst_st;
    if (::lstat(dst.c_str(), &dst_st) == 0) {
      // Both names may lead to one file, when a file is moved onto itself or onto a hard link.
      // That is not a replacement, so the flag and the open check do not apply.
      const bool same = dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino;
      if (!same) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return call.fail(ERROR_ALREADY_EXISTS, FALSE);
        // rename would replace an open file without complaint on the host, so the share table must
        // be asked first. Folders are not replaced at all.
        if (S_ISDIR(dst_st.st_mode) || shares->is_open(file_key(dst_st))) return call.fail(ERROR_ACCESS_DENIED, FALSE);
      }
    } else if (!is_dir(parent_of(dst))) {
      return call.fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) return call.fail(path_error(errno, dst), FALSE);
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // The new name is an entry of the destination folder, so that folder is what must be synced to
    // make the rename last. The rename itself is already done when this step fails.
    const int dir = ::open(parent_of(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return call.fail(sim::win32::error_from_errno(errno), FALSE);
    const int rc = ::fsync(dir);
    // Taken before close, which may change errno.
    const int err = errno;
    ::close(dir);
    if (rc != 0) return call.fail(sim::win32::error_from_errno(err), FALSE);
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR file_name) {
  const std::string name = file_name ? sim::narrow(file_name) : std::string();
  Call call("DeleteFileW", name);
  if (call.faulted()) return FALSE;
  Machine& m = call.machine();
  std::string host;
  if (const uint32_t err = sim::map_windows_path(m.root(), name, &host); err != 0) return call.fail(err, FALSE);
  auto shares = m.win32().shares();
  // Held to the end of the function, so the file cannot be opened between the sharing check and
  // the unlink.
  std::lock_guard<std::mutex> lock(shares->mutex());
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return call.fail(path_error(errno, host), FALSE);
  if (S_ISDIR(st.st_mode)) return call.fail(ERROR_ACCESS_DENIED, FALSE);
  // Treated like an open for DELETE that shares everything, so an existing open that does not
  // permit deletion blocks it.
  if (!shares->allows(file_key(st), ShareMode::of(DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))) {
    return call.fail(ERROR_SHARING_VIOLATION, FALSE);
  }
  if (::unlink(host.c_str()) != 0) return call.fail(path_error(errno, host), FALSE);
  return TRUE;
}

namespace {

// Turns the three standard handle constants into the slots 0 to 2 of the machine's state, with -1
// for other values. Both functions below must test for -1 before using it as an index.
int std_index(DWORD which) {
  if (which == STD_INPUT_HANDLE) return 0;
  if (which == STD_OUTPUT_HANDLE) return 1;
  if (which == STD_ERROR_HANDLE) return 2;
  return -1;
}

}  // namespace

// Stores the handle as given, without looking it up; a bad one shows when it is used.
BOOL SetStdHandle(DWORD std_handle, HANDLE handle) {
  Call call("SetStdHandle", std::to_string(static_cast<int32_t>(std_handle)) + " " + handle_text(handle));
  if (call.faulted()) return FALSE;
  const int index = std_index(std_handle);
  if (index < 0) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  call.machine().win32().set_std_handle(index, handle);
  return TRUE;
}

HANDLE GetStdHandle(DWORD std_handle) {
  Call call("GetStdHandle", std::to_string(static_cast<int32_t>(std_handle)));
  if (call.faulted()) return INVALID_HANDLE_VALUE;
  const int index = std_index(std_handle);
  if (index < 0) return call.fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  return call.machine().win32().std_handle(index);
}

BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create) {
  Call call("SHGetSpecialFolderPathA", std::to_string(csidl));
  if (call.faulted() || !path) return FALSE;
  // The low byte is the folder number and the bits above it are flags, so they are masked off
  // before the comparison.
  if ((csidl & 0xFF) != CSIDL_PROGRAM_FILES) return FALSE;
  static constexpr char kProgramFiles[] = "C:\\Program Files";
  // sizeof counts the terminator, so 17 bytes are written for the 16 characters. The function
  // takes no buffer size; the caller must provide the room.
  std::memcpy(path, kProgramFiles, sizeof(kProgramFiles));
  if (create) {
    std::error_code ec;
    // An existing folder is no error for create_directories. The path is already in the caller's
    // buffer if the creation fails.
    std::filesystem::create_directories(call.machine().host_path(kProgramFiles), ec);
    if (ec) return FALSE;
  }
  return TRUE;
}
