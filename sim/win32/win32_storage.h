/*
 * Lays out the input and reply buffers of Windows storage control calls at their exact byte
 * offsets. A caller picks a control code, fills the fixed front of a record, puts variable data
 * behind it, and finds data in the reply through the offsets and lengths stored there. Several
 * records end in a one-element array that marks where such data starts, so buffers are sized from
 * that member's offset rather than from sizeof. The static_asserts stop the build when a layout
 * drifts. Types such as DWORD and LARGE_INTEGER must already be declared where this header is
 * included.
 */
#pragma once

// The storage-stack part of the Win32 subset (included by win32.h): the control codes and
// records the product sends to NVMe controllers, disks and volumes, with their x64
// layouts, and the NUMA query of a device handle.

#include <cstddef>
#include <cstdint>

inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_MORE_DATA = 234;

// ---------------------------------------------------------------------------------------
// Control codes
// ---------------------------------------------------------------------------------------

inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
// A control code packs the device type from bit 16, the required access from bit 14, the function
// from bit 2 and the transfer method in the lowest two bits. In 0x002D93FC the access bits are 2,
// so the handle needs write access; 0x0007405C has 1 there, read access, while 0x002D1080 has 0
// and works on a handle opened without either.
inline constexpr DWORD IOCTL_STORAGE_SET_PROPERTY = 0x002D93FC;
inline constexpr DWORD IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES = 0x002D9404;
inline constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
inline constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
inline constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;

// ---------------------------------------------------------------------------------------
// Property queries
// ---------------------------------------------------------------------------------------

using STORAGE_PROPERTY_ID = DWORD;
inline constexpr STORAGE_PROPERTY_ID StorageDeviceProperty = 0;
inline constexpr STORAGE_PROPERTY_ID StorageAdapterProperty = 1;
inline constexpr STORAGE_PROPERTY_ID StorageDeviceIdProperty = 2;
// The adapter form addresses the controller and the device form the disk behind the handle, so the
// choice has to match the kind of handle the query is sent to.
inline constexpr STORAGE_PROPERTY_ID StorageAdapterProtocolSpecificProperty = 49;
inline constexpr STORAGE_PROPERTY_ID StorageDeviceProtocolSpecificProperty = 50;

using STORAGE_QUERY_TYPE = DWORD;
inline constexpr STORAGE_QUERY_TYPE PropertyStandardQuery = 0;
// Asks whether the property is supported, without fetching its descriptor.
inline constexpr STORAGE_QUERY_TYPE PropertyExistsQuery = 1;

using STORAGE_SET_TYPE = DWORD;
inline constexpr STORAGE_SET_TYPE PropertyStandardSet = 0;

using STORAGE_PROTOCOL_TYPE = DWORD;
inline constexpr STORAGE_PROTOCOL_TYPE ProtocolTypeNvme = 3;

using STORAGE_PROTOCOL_NVME_DATA_TYPE = DWORD;
inline constexpr STORAGE_PROTOCOL_NVME_DATA_TYPE NVMeDataTypeUnknown = 0;
inline constexpr STORAGE_PROTOCOL_NVME_DATA_TYPE NVMeDataTypeIdentify = 1;
inline constexpr STORAGE_PROTOCOL_NVME_DATA_TYPE NVMeDataTypeLogPage = 2;
inline constexpr STORAGE_PROTOCOL_NVME_DATA_TYPE NVMeDataTypeFeature = 3;

// A protocol query places a STORAGE_PROTOCOL_SPECIFIC_DATA at AdditionalParameters, offset 8, so
// the fixed input takes 8 + 40 = 48 bytes. Adding 40 to sizeof would give 52, because the one-byte
// array is padded to a multiple of 4.
struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
};

struct STORAGE_PROPERTY_SET {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_SET_TYPE SetType;
  BYTE AdditionalParameters[1];
};

struct STORAGE_PROTOCOL_SPECIFIC_DATA {
  STORAGE_PROTOCOL_TYPE ProtocolType;
  DWORD DataType;
  // The meaning depends on DataType: for Identify it is the CNS value, for a log page the log
  // identifier, for a feature the feature identifier.
  DWORD ProtocolDataRequestValue;
  DWORD ProtocolDataRequestSubValue;
  // With the payload directly behind this record the value is 40. In a reply the record itself
  // sits 8 bytes into the descriptor, so that payload begins at byte 48 of the buffer.
  DWORD ProtocolDataOffset;  // from the start of this record
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataRequestSubValue2;
  DWORD ProtocolDataRequestSubValue3;
  DWORD ProtocolDataRequestSubValue4;
};
using PSTORAGE_PROTOCOL_SPECIFIC_DATA = STORAGE_PROTOCOL_SPECIFIC_DATA*;

// The form used when setting a property, with one more sub-value and reserved space. It is 16
// DWORDs or 64 bytes long, so data placed directly behind it has ProtocolDataOffset 64, not 40.
struct STORAGE_PROTOCOL_SPECIFIC_DATA_EXT {
  STORAGE_PROTOCOL_TYPE ProtocolType;
  DWORD DataType;
  DWORD ProtocolDataValue;
  DWORD ProtocolDataSubValue;
  DWORD ProtocolDataOffset;
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataSubValue2;
  DWORD ProtocolDataSubValue3;
  DWORD ProtocolDataSubValue4;
  DWORD ProtocolDataSubValue5;
  DWORD Reserved[5];
};

// Version and Size fill the 8 bytes that PropertyId and QueryType take in the query, so the
// protocol record has the same offset in both and one buffer can serve as input and output.
struct STORAGE_PROTOCOL_DATA_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
};
using PSTORAGE_PROTOCOL_DATA_DESCRIPTOR = STORAGE_PROTOCOL_DATA_DESCRIPTOR*;

using STORAGE_BUS_TYPE = DWORD;
inline constexpr STORAGE_BUS_TYPE BusTypeScsi = 1;
inline constexpr STORAGE_BUS_TYPE BusTypeSas = 0xA;
inline constexpr STORAGE_BUS_TYPE BusTypeNvme = 0x11;

struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  // This and the next three offsets count bytes from the start of the descriptor to a
  // zero-terminated ASCII string; 0 means the device gave none. The strings lie behind the fixed
  // part, so the buffer must be larger than the 40-byte structure for them to be returned.
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  STORAGE_BUS_TYPE BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};

using STORAGE_IDENTIFIER_CODE_SET = DWORD;
inline constexpr STORAGE_IDENTIFIER_CODE_SET StorageIdCodeSetBinary = 1;
inline constexpr STORAGE_IDENTIFIER_CODE_SET StorageIdCodeSetAscii = 2;
inline constexpr STORAGE_IDENTIFIER_CODE_SET StorageIdCodeSetUtf8 = 3;

using STORAGE_IDENTIFIER_TYPE = DWORD;
inline constexpr STORAGE_IDENTIFIER_TYPE StorageIdTypeVendorSpecific = 0;
inline constexpr STORAGE_IDENTIFIER_TYPE StorageIdTypeVendorId = 1;
inline constexpr STORAGE_IDENTIFIER_TYPE StorageIdTypeEUI64 = 2;
inline constexpr STORAGE_IDENTIFIER_TYPE StorageIdTypeFCPHName = 3;
inline constexpr STORAGE_IDENTIFIER_TYPE StorageIdTypeScsiNameString = 8;

using STORAGE_ASSOCIATION_TYPE = DWORD;
inline constexpr STORAGE_ASSOCIATION_TYPE StorageIdAssocDevice = 0;
inline constexpr STORAGE_ASSOCIATION_TYPE StorageIdAssocPort = 1;

// A variable-length entry: IdentifierSize bytes follow the 16-byte front, so an 8-byte EUI-64
// takes 24 bytes. The next entry is reached by adding NextOffset to the start of this one, not by
// adding sizeof.
struct STORAGE_IDENTIFIER {
  STORAGE_IDENTIFIER_CODE_SET CodeSet;
  STORAGE_IDENTIFIER_TYPE Type;
  WORD IdentifierSize;
  WORD NextOffset;  // from the start of this identifier
  STORAGE_ASSOCIATION_TYPE Association;
  BYTE Identifier[1];
};

// The first identifier starts at byte 12. NumberOfIdentifiers bounds the walk through the entries,
// since their differing lengths rule out array indexing.
struct STORAGE_DEVICE_ID_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  DWORD NumberOfIdentifiers;
  BYTE Identifiers[1];
};

// ---------------------------------------------------------------------------------------
// Data-set management (deallocation)
// ---------------------------------------------------------------------------------------

using DEVICE_DATA_MANAGEMENT_SET_ACTION = DWORD;
inline constexpr DEVICE_DATA_MANAGEMENT_SET_ACTION DeviceDsmAction_Trim = 1;
// Applies the action to the whole device, in place of a list of ranges.
inline constexpr DWORD DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE = 0x00000001;
inline constexpr DWORD DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED = 0x80000000;

// Both offsets count from the start of this structure. It is 28 bytes long, but a range holds
// 64-bit fields and needs 8-byte alignment, so the first range belongs at offset 32. Two ranges
// then give DataSetRangesLength 32 and a buffer of 64 bytes.
struct DEVICE_MANAGE_DATA_SET_ATTRIBUTES {
  DWORD Size;
  DEVICE_DATA_MANAGEMENT_SET_ACTION Action;
  DWORD Flags;
  DWORD ParameterBlockOffset;
  DWORD ParameterBlockLength;
  DWORD DataSetRangesOffset;
  DWORD DataSetRangesLength;
};

struct DEVICE_DATA_SET_RANGE {
  LONGLONG StartingOffset;  // bytes
  ULONGLONG LengthInBytes;
};

// ---------------------------------------------------------------------------------------
// Disks and volumes
// ---------------------------------------------------------------------------------------

struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};

using DEVICE_TYPE = DWORD;
inline constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x00000007;

// DeviceNumber is unique only within its DeviceType, so two handles refer to the same disk only
// when both fields agree.
struct STORAGE_DEVICE_NUMBER {
  DEVICE_TYPE DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};

struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};

// The 64-bit fields of DISK_EXTENT put Extents at offset 8, so n extents need 8 + 24 * n bytes: 32
// for one, 56 for two. A volume that spans more extents than the buffer holds is answered with
// ERROR_MORE_DATA.
struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};

static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40);
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) == 64);
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == 48);
static_assert(offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) == 8);
static_assert(offsetof(STORAGE_PROPERTY_SET, AdditionalParameters) == 8);
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40 && offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);
static_assert(offsetof(STORAGE_IDENTIFIER, IdentifierSize) == 8 && offsetof(STORAGE_IDENTIFIER, NextOffset) == 10 &&
              offsetof(STORAGE_IDENTIFIER, Association) == 12 && offsetof(STORAGE_IDENTIFIER, Identifier) == 16);
static_assert(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == 12);
static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) == 28 && sizeof(DEVICE_DATA_SET_RANGE) == 16);
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
static_assert(sizeof(DISK_EXTENT) == 24 && offsetof(VOLUME_DISK_EXTENTS, Extents) == 8);

// ---------------------------------------------------------------------------------------
// Volumes and the Windows directory
// ---------------------------------------------------------------------------------------

// The machine's volumes ("\\?\Volume{guid}\"), in the order of the description; the
// search handle is closed with FindVolumeClose. The end is ERROR_NO_MORE_FILES; a name
// that does not fit is ERROR_FILENAME_EXCED_RANGE.
HANDLE FindFirstVolumeA(LPSTR volume_name, DWORD buffer_length);
BOOL FindNextVolumeA(HANDLE find_volume, LPSTR volume_name, DWORD buffer_length);
BOOL FindVolumeClose(HANDLE find_volume);
// The mount point ("C:\") of the volume a path lies on.
BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path_name, DWORD buffer_length);
// The volume name ("\\?\Volume{guid}\") of a mount point, which must end in a backslash.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volume_mount_point, LPWSTR volume_name, DWORD buffer_length);
// "C:\Windows": its length without the terminator, or the size needed when the buffer is
// too small.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

// The NUMA node of the device behind a handle: the node the simulated device reports.
// Handles of other objects fail with ERROR_INVALID_FUNCTION.
BOOL GetNumaNodeNumberFromHandle(HANDLE file, USHORT* node_number);

#include "sim/win32/win32_driver_setup.h"  // compatible drivers and DiInstallDevice
#include "sim/win32/win32_com.h"  // COM and WMI (ROOT\CIMV2)
