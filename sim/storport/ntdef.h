#pragma once

// The kernel's base types and the status values the simulated kernel and the RAID driver's
// export library use, as the driver kit declares them (x64). Written for the simulated
// kernel; kernel code reaches it through port/storport.h and port/kavridriver.h.
//
// The integer aliases are the same as those of sim/win32/win32.h, so a translation unit of
// the simulation may include both.

#include <cstdint>

#include "sim/win32/guid_types.h"

using VOID = void;
using PVOID = void*;
using BOOLEAN = uint8_t;
using PBOOLEAN = BOOLEAN*;
using CHAR = char;
using PCHAR = CHAR*;
using PCSTR = const CHAR*;
using UCHAR = uint8_t;
using PUCHAR = UCHAR*;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using SHORT = int16_t;
using USHORT = uint16_t;
using PUSHORT = USHORT*;
using LONG = int32_t;
using PLONG = LONG*;
using ULONG = uint32_t;
using PULONG = ULONG*;
using LONG64 = int64_t;
using PLONG64 = LONG64*;
using ULONG64 = uint64_t;
using PULONG64 = ULONG64*;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using PULONGLONG = ULONGLONG*;
using ULONG_PTR = uint64_t;
using LONG_PTR = int64_t;
using SIZE_T = uint64_t;


static_assert(sizeof(GUID) == 16 && sizeof(LARGE_INTEGER) == 8);
using PLARGE_INTEGER = LARGE_INTEGER*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;

using NTSTATUS = LONG;

inline constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011u);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000Eu);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_DEVICE_ALREADY_ATTACHED = static_cast<NTSTATUS>(0xC0000038u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);

// Device objects are the kernel's; kernel code holds pointers to them.
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
