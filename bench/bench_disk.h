#pragma once

// A disk of the simulated machine opened as a program opens \\.\PHYSICALDRIVEn, for the
// benchmarks and in-process tests that drive virtual-drive disks.

#include <cstdint>
#include <string>

#include "sim/win32/win32.h"
#include "sim/win32/win32_disk_control.h"

namespace bench_disk {

inline HANDLE open_disk(const std::u16string& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// `size` bytes of the disk at byte `at`, written from or read into `buffer`; false unless
// all of them moved.
inline bool disk_io(HANDLE h, bool write, uint64_t at, uint8_t* buffer, uint32_t size) {
  LONG high = static_cast<LONG>(at >> 32);
  DWORD moved = 0;
  return SetFilePointer(h, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
         (write ? WriteFile(h, buffer, size, &moved, nullptr) : ReadFile(h, buffer, size, &moved, nullptr)) &&
         moved == size;
}

// Turns the disk's write cache on or off; what the cache held is written before the next
// case starts. False when the disk does not open or a control fails.
inline bool set_write_cache(const std::u16string& path, bool on) {
  HANDLE h = open_disk(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  DISK_CACHE_INFORMATION info{};
  DWORD bytes = 0;
  bool ok = DeviceIoControl(h, IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &info, sizeof info, &bytes, nullptr);
  info.WriteCacheEnabled = on;
  ok = ok && DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof info, nullptr, 0, &bytes, nullptr);
  ok = ok && FlushFileBuffers(h);
  CloseHandle(h);
  return ok;
}

}  // namespace bench_disk
