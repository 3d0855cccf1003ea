#pragma once

// The one door from product code to Win32: the Windows SDK on Windows, the simulated
// machine's stand-in elsewhere. Product code includes this, never a header of sim/.
//
// Beyond the Windows names, one function exists on both sides:
//   int crt_system(const char* command)   the C runtime's system()

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <setupapi.h>
#include <newdev.h>
#include <devpkey.h>
#include <shlobj.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <intrin.h>  // __cpuid
// The SDK's "interface" macro would turn every use of the word into "struct".
#undef interface

#include <cstdlib>

inline int crt_system(const char* command) { return std::system(command); }

#else

#include "sim/win32/win32.h"
#include "sim/win32/win32_passthrough.h"  // SCSI and ATA pass-through codes and structures
#include "sim/win32/win32_disk_control.h"  // disk layout, cache and attribute requests

#endif
