#pragma once

// GUID, LARGE_INTEGER, TRUE and FALSE, and the miniport service-request control code, which both the Win32
// stand-in (sim/win32/win32.h) and the simulated kernel (sim/storport/ntdef.h) declare; a
// file may include both.

#include <cstdint>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

union LARGE_INTEGER {
  struct {
    uint32_t LowPart;
    int32_t HighPart;
  } u;
  int64_t QuadPart;
};
static_assert(sizeof(GUID) == 16 && sizeof(LARGE_INTEGER) == 8);

inline constexpr int TRUE = 1;
inline constexpr int FALSE = 0;

// The control code that carries a service request to a miniport (device type
// IOCTL_SCSI_BASE, function 0x040E, buffered, read and write access).
inline constexpr uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;
