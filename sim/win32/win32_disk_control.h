/*
 * Pairs each get or set control code with the fixed-size record it carries, and the build stops if
 * a size or a checked offset drifts from the x64 layout.
 */
#pragma once

// The disk class's control requests on a disk's layout, cache and attributes, with their
// x64 layouts. The disks of virtual drives serve them (sim/storport/virtual_disks.h).

#include <cstddef>

#include "sim/win32/win32.h"

// In the CTL_CODE layout bits 14-15 hold the access the handle needs: 0xC100 gives 3 (read and
// write), 0x40D4 gives 1 (read), 0x00F0 gives 0 (any).
inline constexpr DWORD IOCTL_DISK_DELETE_DRIVE_LAYOUT = 0x0007C100;
inline constexpr DWORD IOCTL_DISK_GET_CACHE_INFORMATION = 0x000740D4;
inline constexpr DWORD IOCTL_DISK_SET_CACHE_INFORMATION = 0x0007C0D8;
inline constexpr DWORD IOCTL_DISK_GET_DISK_ATTRIBUTES = 0x000700F0;
inline constexpr DWORD IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x0007C0F4;

using DISK_CACHE_RETENTION_PRIORITY = int;

struct DISK_CACHE_INFORMATION {
  BOOLEAN ParametersSavable;
  BOOLEAN ReadCacheEnabled;
  BOOLEAN WriteCacheEnabled;
  DISK_CACHE_RETENTION_PRIORITY ReadRetentionPriority;
  DISK_CACHE_RETENTION_PRIORITY WriteRetentionPriority;
  USHORT DisablePrefetchTransferLength;
  BOOLEAN PrefetchScalar;
  // PrefetchScalar picks the member: nonzero means ScalarPrefetch, zero BlockPrefetch. The union
  // starts at byte 16, and its 6 bytes are padded to make 24.
  union {
    struct {
      USHORT Minimum;
      USHORT Maximum;
      USHORT MaximumBlocks;
    } ScalarPrefetch;
    struct {
      USHORT Minimum;
      USHORT Maximum;
    } BlockPrefetch;
  };
};
static_assert(sizeof(DISK_CACHE_INFORMATION) == 24 && offsetof(DISK_CACHE_INFORMATION, ReadRetentionPriority) == 4);

inline constexpr ULONGLONG DISK_ATTRIBUTE_OFFLINE = 0x1;
inline constexpr ULONGLONG DISK_ATTRIBUTE_READ_ONLY = 0x2;

struct GET_DISK_ATTRIBUTES {
  DWORD Version;
  DWORD Reserved1;
  ULONGLONG Attributes;
};
static_assert(sizeof(GET_DISK_ATTRIBUTES) == 16);

struct SET_DISK_ATTRIBUTES {
  DWORD Version;
  BOOLEAN Persist;
  BOOLEAN Reserved1[3];
  ULONGLONG Attributes;
  // Only attributes whose bit is set here change: mask 0x1 with Attributes 0 brings a disk online
  // and leaves its read-only state alone.
  ULONGLONG AttributesMask;
  DWORD Reserved2[4];
};
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40 && offsetof(SET_DISK_ATTRIBUTES, Attributes) == 8);
