/*
 * Reads, replaces and zero-fills whole files through synchronous Win32 calls, returning 0 or a
 * negative number. The public functions open with share mode 0, and every return after a
 * successful open closes the handle. Where a Windows error is returned, it is saved before logging
 * or closing, because those calls may change the last error. A replacement runs in a fixed order:
 * write the temporary file, flush, close, move.
 */
#include "kavriserver/platform/files.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <spdlog/spdlog.h>

#include "kavriserver/platform/console.h"
#include "kavriserver/platform/text_conv.h"
#include "kavriserver/service/text_util.h"
#include "port/win32.h"

namespace kavri {

namespace {

// Appended to the full path, so the temporary file lies beside the target. The move needs both on
// one volume, as MOVEFILE_COPY_ALLOWED is not passed.
constexpr char kTempSuffix[] = ".kavri-tmp";
constexpr DWORD kChunk = 4096;

// File calls fail with small Windows errors; anything that does not fit an int is an I/O
// failure as far as the caller can tell.
int negated(DWORD error) { return error <= 0x7FFFFFFF ? -static_cast<int>(error) : -5; }

// Call it only after closing the handle: the file is open without sharing, and the deletion would
// be refused. CP_ACP matches how CreateFileA reads the name.
void discard(const std::string& path) { DeleteFileW(to_wide(path.c_str(), CP_ACP).c_str()); }

}  // namespace

int read_whole_file(const std::string& path, std::string* out, bool trim) {
  if (out == nullptr) return -22;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    spdlog::debug("Failed to open file {}: {}", path, error);
    return negated(error);
  }
  out->clear();
  char buffer[kChunk];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer, sizeof(buffer), &read, nullptr)) {
      const DWORD error = GetLastError();
      spdlog::debug("Failed to read file {}: {}", path, error);
      CloseHandle(file);
      return negated(error);
    }
    // A successful read of 0 bytes marks the end of the file.
    if (read == 0) break;
    out->append(buffer, read);
  }
  // Trimming waits for the whole text, since blanks at the end of one chunk may stand in the
  // middle of the file.
  if (trim) rtrim(*out, " \t\r\n");
  CloseHandle(file);
  return 0;
}

int write_whole_file(const std::string& path, const std::string& data) {
  if (data.size() > std::numeric_limits<DWORD>::max()) {
    spdlog::error("Failed to write file {}: {} bytes do not fit one write", path, data.size());
    return -22;
  }
  const std::string temp = path + kTempSuffix;
  HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    console_printf("Failed to CreateFile\n");
    return negated(error);
  }
  const auto size = static_cast<DWORD>(data.size());
  DWORD written = 0;
  if (!WriteFile(file, data.data(), size, &written, nullptr)) {
    const DWORD error = GetLastError();
    spdlog::error("Failed to write file {}: {}", path, error);
    CloseHandle(file);
    discard(temp);
    return negated(error);
  }
  // WriteFile can succeed with fewer bytes than asked, so the count is checked separately.
  if (written != size) {
    spdlog::error("Failed to write file {}: {} of {} bytes written", path, written, size);
    CloseHandle(file);
    discard(temp);
    return -5;
  }
  // The data must be on the disk before the rename makes them the file's content.
  if (!FlushFileBuffers(file)) {
    spdlog::error("Failed to flush file {}: {}", path, GetLastError());
    CloseHandle(file);
    discard(temp);
    return -5;
  }
  // The move would fail while this handle is open, because it does not share delete access.
  CloseHandle(file);
  if (!MoveFileExW(to_wide(temp.c_str(), CP_ACP).c_str(), to_wide(path.c_str(), CP_ACP).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    spdlog::error("Failed to replace file {}: {}", path, GetLastError());
    discard(temp);
    return -5;
  }
  return 0;
}

int write_file_at(const std::string& path, uint64_t offset, uint64_t length) {
  constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The subtraction cannot wrap once the first test has passed, whereas offset + length could.
  // With offset 2^63 - 1, a length of 1 is already refused.
  if (offset > kMaxPosition || length > kMaxPosition - offset) {
    spdlog::error("Failed to write file {}: {} bytes at offset {} are out of range", path, length, offset);
    return -22;
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    console_printf("Failed to CreateFile\n");
    return negated(error);
  }
  // Offset 0x100000200 splits into high 1 and low 0x200. SetFilePointer also writes the new high
  // part back into this variable.
  LONG high = static_cast<LONG>(offset >> 32);
  // A low part of 0xFFFFFFFF is a valid position; only the last error tells a failure.
  SetLastError(NO_ERROR);
  const DWORD low = SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    const DWORD error = GetLastError();
    spdlog::error("Failed to seek file to {}", offset);
    CloseHandle(file);
    return negated(error);
  }
  static const char kZeros[kChunk] = {};
  // A length of 10000 is written as 4096, 4096 and 1808 bytes. For length 0 nothing is written,
  // and positioning alone does not extend a file.
  for (uint64_t remaining = length; remaining > 0;) {
    const auto chunk = static_cast<DWORD>(std::min<uint64_t>(remaining, kChunk));
    DWORD written = 0;
    if (!WriteFile(file, kZeros, chunk, &written, nullptr)) {
      const DWORD error = GetLastError();
      spdlog::error("Failed to write file {}: {}", path, error);
      CloseHandle(file);
      return negated(error);
    }
    if (written != chunk) {
      spdlog::error("Failed to write file {}: {} of {} bytes written", path, written, chunk);
      CloseHandle(file);
      return -5;
    }
    remaining -= chunk;
  }
  FlushFileBuffers(file);
  CloseHandle(file);
  return 0;
}

}  // namespace kavri
