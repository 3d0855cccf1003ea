#pragma once

// The SetupAPI driver functions of the Win32 subset (included by win32_storage.h): the
// compatible-driver list of a device, its details, and DiInstallDevice, which installs one
// of them on the device. x64 layouts.

#include <cstddef>

inline constexpr DWORD SPDIT_NODRIVER = 0x00000000;
inline constexpr DWORD SPDIT_CLASSDRIVER = 0x00000001;
inline constexpr DWORD SPDIT_COMPATDRIVER = 0x00000002;
inline constexpr DWORD LINE_LEN = 256;

using PBOOL = BOOL*;
using DWORDLONG = uint64_t;

struct SP_DRVINFO_DATA_V2_W {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;
  WCHAR Description[LINE_LEN];
  WCHAR MfgName[LINE_LEN];
  WCHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  DWORDLONG DriverVersion;
};
using SP_DRVINFO_DATA_W = SP_DRVINFO_DATA_V2_W;
using PSP_DRVINFO_DATA_W = SP_DRVINFO_DATA_W*;

struct SP_DRVINFO_DETAIL_DATA_W {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  ULONG_PTR Reserved;
  WCHAR SectionName[LINE_LEN];
  WCHAR InfFileName[MAX_PATH];
  WCHAR DrvDescription[LINE_LEN];
  WCHAR HardwareID[1];  // a list of texts, each ended by a zero, the list by another
};
using PSP_DRVINFO_DETAIL_DATA_W = SP_DRVINFO_DETAIL_DATA_W*;

static_assert(sizeof(SP_DRVINFO_DATA_V2_W) == 1568 && offsetof(SP_DRVINFO_DATA_V2_W, Description) == 16 &&
              offsetof(SP_DRVINFO_DATA_V2_W, DriverDate) == 1552);
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1584 && offsetof(SP_DRVINFO_DETAIL_DATA_W, Reserved) == 24 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, InfFileName) == 544 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, DrvDescription) == 1064 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) == 1576);

// Builds the device's compatible-driver list (SPDIT_COMPATDRIVER; a class-driver list is
// empty): for an NVMe controller the inbox driver and the RAID driver's package, for any
// other device nothing.
BOOL SetupDiBuildDriverInfoList(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data, DWORD driver_type);
// The member_index-th driver of a built list; ERROR_NO_MORE_ITEMS at the end and for a
// list that was not built. cbSize must be sizeof(SP_DRVINFO_DATA_V2_W).
BOOL SetupDiEnumDriverInfoW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data, DWORD driver_type,
                            DWORD member_index, PSP_DRVINFO_DATA_W driver_info_data);
// Without a buffer: the size needed, ERROR_INSUFFICIENT_BUFFER. With one, cbSize must be
// the structure's own size and the buffer at least that large; a buffer too small for the
// hardware ids gets the fixed part and ERROR_INSUFFICIENT_BUFFER.
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                 PSP_DRVINFO_DATA_W driver_info_data, PSP_DRVINFO_DETAIL_DATA_W detail,
                                 DWORD detail_size, PDWORD required_size);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data, DWORD driver_type);
// Forgets an interface opened into the set; its device stays.
BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO device_info_set, PSP_DEVICE_INTERFACE_DATA device_interface_data);
// Installs a driver of the device's list on it: the controller moves to that driver (its
// disk comes or goes, the binding survives a restart of the machine). *need_reboot is what
// the machine was told to answer (StorageStack::set_install_needs_reboot).
BOOL DiInstallDevice(HWND parent, HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                     PSP_DRVINFO_DATA_W driver_info_data, DWORD flags, PBOOL need_reboot);
