/*
 * Lays out the request blocks that carry work to a miniport and gives it one set of accessors for
 * two incompatible forms. The SCSI, WMI and Plug and Play blocks share an 88-byte layout with
 * fixed fields. The storage request block instead reaches its address and its CDB, WMI or Plug and
 * Play data through offsets from its own start. Both forms keep Function and SrbStatus at bytes 2
 * and 3, so an accessor can test Function first and then pick the field or search the extended
 * data. The static_asserts pin offsets that the casts between these types rely on.
 */
#pragma once

// Request blocks as StorPort hands them to a miniport: the SCSI request block and the
// storage request block with its address and extended data, the WMI and Plug and Play
// forms, their functions, statuses and flags; the miniport I/O control header and the
// firmware records that travel behind it; SCSI status codes. x64 layouts. Included by
// sim/storport/storport.h; include that.

#include <cstddef>
#include <cstring>

#include "sim/storport/storport.h"

// --- functions ----------------------------------------------------------------------------

inline constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
inline constexpr UCHAR SRB_FUNCTION_CLAIM_DEVICE = 0x01;
inline constexpr UCHAR SRB_FUNCTION_IO_CONTROL = 0x02;
inline constexpr UCHAR SRB_FUNCTION_RECEIVE_EVENT = 0x03;
inline constexpr UCHAR SRB_FUNCTION_RELEASE_QUEUE = 0x04;
inline constexpr UCHAR SRB_FUNCTION_ATTACH_DEVICE = 0x05;
inline constexpr UCHAR SRB_FUNCTION_RELEASE_DEVICE = 0x06;
inline constexpr UCHAR SRB_FUNCTION_SHUTDOWN = 0x07;
inline constexpr UCHAR SRB_FUNCTION_FLUSH = 0x08;
inline constexpr UCHAR SRB_FUNCTION_ABORT_COMMAND = 0x10;
inline constexpr UCHAR SRB_FUNCTION_RELEASE_RECOVERY = 0x11;
inline constexpr UCHAR SRB_FUNCTION_RESET_BUS = 0x12;
inline constexpr UCHAR SRB_FUNCTION_RESET_DEVICE = 0x13;
inline constexpr UCHAR SRB_FUNCTION_TERMINATE_IO = 0x14;
inline constexpr UCHAR SRB_FUNCTION_FLUSH_QUEUE = 0x15;
inline constexpr UCHAR SRB_FUNCTION_REMOVE_DEVICE = 0x16;
inline constexpr UCHAR SRB_FUNCTION_WMI = 0x17;
inline constexpr UCHAR SRB_FUNCTION_LOCK_QUEUE = 0x18;
inline constexpr UCHAR SRB_FUNCTION_UNLOCK_QUEUE = 0x19;
inline constexpr UCHAR SRB_FUNCTION_RESET_LOGICAL_UNIT = 0x20;
inline constexpr UCHAR SRB_FUNCTION_POWER = 0x24;
inline constexpr UCHAR SRB_FUNCTION_PNP = 0x25;
// In the Function byte this value tells which layout the block has, not what to do.
// SrbIsStorageRequestBlock tests for it, so a block of the 88-byte forms must not carry it.
inline constexpr UCHAR SRB_FUNCTION_STORAGE_REQUEST_BLOCK = 0x28;

// --- statuses -----------------------------------------------------------------------------

inline constexpr UCHAR SRB_STATUS_PENDING = 0x00;
inline constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
inline constexpr UCHAR SRB_STATUS_ABORTED = 0x02;
inline constexpr UCHAR SRB_STATUS_ABORT_FAILED = 0x03;
inline constexpr UCHAR SRB_STATUS_ERROR = 0x04;
inline constexpr UCHAR SRB_STATUS_BUSY = 0x05;
inline constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
inline constexpr UCHAR SRB_STATUS_INVALID_PATH_ID = 0x07;
inline constexpr UCHAR SRB_STATUS_NO_DEVICE = 0x08;
inline constexpr UCHAR SRB_STATUS_TIMEOUT = 0x09;
inline constexpr UCHAR SRB_STATUS_SELECTION_TIMEOUT = 0x0A;
inline constexpr UCHAR SRB_STATUS_COMMAND_TIMEOUT = 0x0B;
inline constexpr UCHAR SRB_STATUS_MESSAGE_REJECTED = 0x0D;
inline constexpr UCHAR SRB_STATUS_BUS_RESET = 0x0E;
inline constexpr UCHAR SRB_STATUS_PARITY_ERROR = 0x0F;
inline constexpr UCHAR SRB_STATUS_REQUEST_SENSE_FAILED = 0x10;
inline constexpr UCHAR SRB_STATUS_NO_HBA = 0x11;
inline constexpr UCHAR SRB_STATUS_DATA_OVERRUN = 0x12;
inline constexpr UCHAR SRB_STATUS_UNEXPECTED_BUS_FREE = 0x13;
inline constexpr UCHAR SRB_STATUS_PHASE_SEQUENCE_FAILURE = 0x14;
inline constexpr UCHAR SRB_STATUS_BAD_SRB_BLOCK_LENGTH = 0x15;
inline constexpr UCHAR SRB_STATUS_REQUEST_FLUSHED = 0x16;
inline constexpr UCHAR SRB_STATUS_INVALID_LUN = 0x20;
inline constexpr UCHAR SRB_STATUS_INVALID_TARGET_ID = 0x21;
inline constexpr UCHAR SRB_STATUS_BAD_FUNCTION = 0x22;
inline constexpr UCHAR SRB_STATUS_ERROR_RECOVERY = 0x23;
inline constexpr UCHAR SRB_STATUS_NOT_POWERED = 0x24;
inline constexpr UCHAR SRB_STATUS_LINK_DOWN = 0x25;
inline constexpr UCHAR SRB_STATUS_INSUFFICIENT_RESOURCES = 0x26;
inline constexpr UCHAR SRB_STATUS_THROTTLED_REQUEST = 0x27;
inline constexpr UCHAR SRB_STATUS_INTERNAL_ERROR = 0x30;
// This and the next value are bits added to a status, not statuses of their own. The codes above
// end at 0x30, which leaves 0x40 and 0x80 free for them.
inline constexpr UCHAR SRB_STATUS_QUEUE_FROZEN = 0x40;
inline constexpr UCHAR SRB_STATUS_AUTOSENSE_VALID = 0x80;
// Strips the two flag bits so that a status can be compared with the codes above: 0x84 (an error
// with sense data) and 0xC4 (the queue frozen as well) both give 0x04, SRB_STATUS_ERROR. The
// operators work on int, hence the cast back to a byte.
inline constexpr UCHAR SRB_STATUS(UCHAR status) {
  return static_cast<UCHAR>(status & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN));
}

// --- flags --------------------------------------------------------------------------------

inline constexpr ULONG SRB_FLAGS_QUEUE_ACTION_ENABLE = 0x00000002;
inline constexpr ULONG SRB_FLAGS_DISABLE_DISCONNECT = 0x00000004;
inline constexpr ULONG SRB_FLAGS_DISABLE_SYNCH_TRANSFER = 0x00000008;
inline constexpr ULONG SRB_FLAGS_BYPASS_FROZEN_QUEUE = 0x00000010;
inline constexpr ULONG SRB_FLAGS_DISABLE_AUTOSENSE = 0x00000020;
inline constexpr ULONG SRB_FLAGS_DATA_IN = 0x00000040;
inline constexpr ULONG SRB_FLAGS_DATA_OUT = 0x00000080;
// Zero, so it cannot be tested with a bitwise and. A request without data is one where both
// direction bits, 0xC0 together, are clear.
inline constexpr ULONG SRB_FLAGS_NO_DATA_TRANSFER = 0x00000000;
inline constexpr ULONG SRB_FLAGS_UNSPECIFIED_DIRECTION = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
inline constexpr ULONG SRB_FLAGS_NO_QUEUE_FREEZE = 0x00000100;
inline constexpr ULONG SRB_FLAGS_ADAPTER_CACHE_ENABLE = 0x00000200;

inline constexpr UCHAR SRB_SIMPLE_TAG_REQUEST = 0x20;

// --- SCSI status --------------------------------------------------------------------------

inline constexpr UCHAR SCSISTAT_GOOD = 0x00;
inline constexpr UCHAR SCSISTAT_CHECK_CONDITION = 0x02;
inline constexpr UCHAR SCSISTAT_CONDITION_MET = 0x04;
inline constexpr UCHAR SCSISTAT_BUSY = 0x08;
inline constexpr UCHAR SCSISTAT_RESERVATION_CONFLICT = 0x18;
inline constexpr UCHAR SCSISTAT_QUEUE_FULL = 0x28;

// --- the SCSI request block ---------------------------------------------------------------

struct SCSI_REQUEST_BLOCK {
  // Two bytes of Length and ten single-byte fields bring SrbFlags to offset 12. Three ULONGs then
  // end at 24, where the five pointers start, and those run to 64.
  USHORT Length;  // sizeof(SCSI_REQUEST_BLOCK)
  UCHAR Function;
  UCHAR SrbStatus;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR QueueTag;
  UCHAR QueueAction;
  // How many bytes of Cdb are in use; the array itself holds 16, so longer commands need a storage
  // request block.
  UCHAR CdbLength;
  UCHAR SenseInfoBufferLength;
  ULONG SrbFlags;
  ULONG DataTransferLength;
  ULONG TimeOutValue;  // seconds
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;
  PVOID SrbExtension;
  // Three names for the same four bytes at offset 64: storing one overwrites the others.
  union {
    ULONG InternalStatus;
    ULONG QueueSortKey;
    ULONG LinkTimeoutValue;
  };
  // Holds Cdb at offset 72. A byte array needs no alignment, so without this field it would start
  // at 68.
  ULONG Reserved;
  UCHAR Cdb[16];
};
using PSCSI_REQUEST_BLOCK = SCSI_REQUEST_BLOCK*;
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88 && offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12 &&
              offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24 && offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56 &&
              offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72);

// The WMI form of the SCSI request block (Function SRB_FUNCTION_WMI).
struct SCSI_WMI_REQUEST_BLOCK {
  USHORT Length;
  UCHAR Function;
  UCHAR SrbStatus;
  // Lies at offset 4, where the SCSI form has ScsiStatus, so SrbSetScsiStatus on a WMI block would
  // overwrite the minor function.
  UCHAR WMISubFunction;  // the WMI minor function (IRP_MN_*)
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR Reserved1;
  UCHAR WMIFlags;  // SRB_WMI_FLAGS_ADAPTER_REQUEST
  UCHAR Reserved2[2];
  ULONG SrbFlags;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  // Shares offset 32 with the SCSI form's SenseInfoBuffer. SrbGetSenseInfoBuffer does not look at
  // the function and would return this pointer for a WMI block.
  PVOID DataPath;  // the GUID of the data block
  PVOID Reserved3;
  PVOID OriginalRequest;
  PVOID SrbExtension;
  ULONG Reserved4;
  ULONG Reserved6;
  UCHAR Reserved5[16];
};
using PSCSI_WMI_REQUEST_BLOCK = SCSI_WMI_REQUEST_BLOCK*;
static_assert(sizeof(SCSI_WMI_REQUEST_BLOCK) == 88 && offsetof(SCSI_WMI_REQUEST_BLOCK, DataBuffer) == 24 &&
              offsetof(SCSI_WMI_REQUEST_BLOCK, DataPath) == 32 && offsetof(SCSI_WMI_REQUEST_BLOCK, SrbExtension) == 56);

inline constexpr UCHAR SRB_WMI_FLAGS_ADAPTER_REQUEST = 0x01;

// The 32-bit base type is part of the layout: the action fills bytes 8 to 11 of the Plug and Play
// block and bytes 12 to 15 of SRBEX_DATA_PNP.
enum STOR_PNP_ACTION : int32_t {
  StorStartDevice = 0x0,
  StorRemoveDevice = 0x2,
  StorStopDevice = 0x4,
  StorQueryCapabilities = 0x9,
  StorQueryResourceRequirements = 0xB,
  StorFilterResourceRequirements = 0xD,
  StorSurpriseRemoval = 0x17,
};

// The Plug and Play form of the SCSI request block (Function SRB_FUNCTION_PNP).
struct SCSI_PNP_REQUEST_BLOCK {
  USHORT Length;
  UCHAR Function;
  UCHAR SrbStatus;
  UCHAR PnPSubFunction;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  // Covers the bytes that are QueueTag, QueueAction, CdbLength and SenseInfoBufferLength in the
  // SCSI form, so those accessors mean nothing here. SrbGetQueueTag, for instance, would return 9
  // for StorQueryCapabilities.
  STOR_PNP_ACTION PnPAction;
  ULONG SrbFlags;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;
  PVOID SrbExtension;
  ULONG SrbPnPFlags;  // SRB_PNP_FLAGS_ADAPTER_REQUEST
  ULONG Reserved;
  UCHAR Reserved4[16];
};
using PSCSI_PNP_REQUEST_BLOCK = SCSI_PNP_REQUEST_BLOCK*;
static_assert(sizeof(SCSI_PNP_REQUEST_BLOCK) == 88 && offsetof(SCSI_PNP_REQUEST_BLOCK, PnPAction) == 8 &&
              offsetof(SCSI_PNP_REQUEST_BLOCK, DataBuffer) == 24 && offsetof(SCSI_PNP_REQUEST_BLOCK, SrbPnPFlags) == 64);

inline constexpr ULONG SRB_PNP_FLAGS_ADAPTER_REQUEST = 0x00000001;

// --- the storage request block ------------------------------------------------------------

inline constexpr ULONG SRB_SIGNATURE = 0x53524258;  // "SRBX"
inline constexpr ULONG STORAGE_REQUEST_BLOCK_VERSION_1 = 0x10;

inline constexpr USHORT STOR_ADDRESS_TYPE_UNKNOWN = 0;
inline constexpr USHORT STOR_ADDRESS_TYPE_BTL8 = 1;
// Counts Path, Target, Lun and Reserved, not the eight bytes of Type, Port and AddressLength
// before them.
inline constexpr ULONG STOR_ADDR_BTL8_ADDRESS_LENGTH = 4;

// The generic view of an address: read Type here, then cast to the matching structure. The fields
// take 12 bytes and the alignment rounds the size up to 16, the room SrbGetPathTargetLun asks for.
struct alignas(8) STOR_ADDRESS {
  USHORT Type;
  USHORT Port;
  ULONG AddressLength;
  UCHAR AddressData[4];
};
using PSTOR_ADDRESS = STOR_ADDRESS*;

struct alignas(8) STOR_ADDR_BTL8 {
  USHORT Type;  // STOR_ADDRESS_TYPE_BTL8
  USHORT Port;
  ULONG AddressLength;  // STOR_ADDR_BTL8_ADDRESS_LENGTH
  UCHAR Path;
  UCHAR Target;
  UCHAR Lun;
  UCHAR Reserved;
};
using PSTOR_ADDR_BTL8 = STOR_ADDR_BTL8*;
static_assert(sizeof(STOR_ADDR_BTL8) == 16 && offsetof(STOR_ADDR_BTL8, Path) == 8 && sizeof(STOR_ADDRESS) == 16);

enum SRBEXDATATYPE : uint32_t {
  SrbExDataTypeUnknown = 0,
  SrbExDataTypeBidirectional = 1,
  SrbExDataTypeScsiCdb16 = 0x40,
  SrbExDataTypeScsiCdb32 = 0x41,
  SrbExDataTypeScsiCdbVar = 0x42,
  SrbExDataTypeWmi = 0x60,
  SrbExDataTypePower = 0x61,
  SrbExDataTypePnP = 0x62,
  SrbExDataTypeIoInfo = 0x80,
};

// The common start of the extended data records. Type and Length sit at offsets 0 and 4 in each
// record type below, so SrbGetSrbExDataByType can read Type through this structure before the
// caller casts to the real one.
struct alignas(8) SRBEX_DATA {
  SRBEXDATATYPE Type;
  ULONG Length;  // bytes after Type and Length
  UCHAR Data[8];
};
using PSRBEX_DATA = SRBEX_DATA*;

struct alignas(8) SRBEX_DATA_SCSI_CDB16 {
  SRBEXDATATYPE Type;  // SrbExDataTypeScsiCdb16
  ULONG Length;        // SRBEX_DATA_SCSI_CDB16_LENGTH
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR CdbLength;
  UCHAR Reserved;
  ULONG Reserved1;
  PVOID SenseInfoBuffer;
  UCHAR Cdb[16];
};
using PSRBEX_DATA_SCSI_CDB16 = SRBEX_DATA_SCSI_CDB16*;
// The 40 bytes of the record less the 8 of Type and Length. The other length constants are derived
// the same way: 56 - 8 = 48 for the 32-byte CDB and 24 - 8 = 16 for WMI and Plug and Play.
inline constexpr ULONG SRBEX_DATA_SCSI_CDB16_LENGTH = 32;
static_assert(sizeof(SRBEX_DATA_SCSI_CDB16) == 40 && offsetof(SRBEX_DATA_SCSI_CDB16, SenseInfoBuffer) == 16 &&
              offsetof(SRBEX_DATA_SCSI_CDB16, Cdb) == 24);

struct alignas(8) SRBEX_DATA_SCSI_CDB32 {
  SRBEXDATATYPE Type;  // SrbExDataTypeScsiCdb32
  ULONG Length;        // SRBEX_DATA_SCSI_CDB32_LENGTH
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR CdbLength;
  UCHAR Reserved;
  ULONG Reserved1;
  PVOID SenseInfoBuffer;
  UCHAR Cdb[32];
};
using PSRBEX_DATA_SCSI_CDB32 = SRBEX_DATA_SCSI_CDB32*;
inline constexpr ULONG SRBEX_DATA_SCSI_CDB32_LENGTH = 48;
static_assert(sizeof(SRBEX_DATA_SCSI_CDB32) == 56 && offsetof(SRBEX_DATA_SCSI_CDB32, Cdb) == 24);

// Not a longer version of the two records above: CdbLength is a ULONG at offset 12 and
// SenseInfoBuffer lies at 24 instead of 16, so it needs a cast of its own. A 64-byte CDB gives a
// Length of 24 + 64 = 88 and a record of 96 bytes.
struct alignas(8) SRBEX_DATA_SCSI_CDB_VAR {
  SRBEXDATATYPE Type;  // SrbExDataTypeScsiCdbVar
  ULONG Length;        // 24 + CdbLength
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR Reserved[2];
  ULONG CdbLength;
  ULONG Reserved1[2];
  PVOID SenseInfoBuffer;
  UCHAR Cdb[1];  // CdbLength bytes
};
using PSRBEX_DATA_SCSI_CDB_VAR = SRBEX_DATA_SCSI_CDB_VAR*;
inline constexpr ULONG SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN = 24;
static_assert(offsetof(SRBEX_DATA_SCSI_CDB_VAR, CdbLength) == 12 &&
              offsetof(SRBEX_DATA_SCSI_CDB_VAR, SenseInfoBuffer) == 24 && offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) == 32);

struct alignas(8) SRBEX_DATA_WMI {
  SRBEXDATATYPE Type;  // SrbExDataTypeWmi
  ULONG Length;        // SRBEX_DATA_WMI_LENGTH
  UCHAR WMISubFunction;
  UCHAR WMIFlags;
  UCHAR Reserved[2];
  ULONG Reserved1;
  PVOID DataPath;
};
using PSRBEX_DATA_WMI = SRBEX_DATA_WMI*;
inline constexpr ULONG SRBEX_DATA_WMI_LENGTH = 16;
static_assert(sizeof(SRBEX_DATA_WMI) == 24 && offsetof(SRBEX_DATA_WMI, DataPath) == 16);

struct alignas(8) SRBEX_DATA_PNP {
  SRBEXDATATYPE Type;  // SrbExDataTypePnP
  ULONG Length;        // SRBEX_DATA_PNP_LENGTH
  UCHAR PnPSubFunction;
  UCHAR Reserved[3];
  STOR_PNP_ACTION PnPAction;
  ULONG SrbPnPFlags;
  ULONG Reserved1;
};
using PSRBEX_DATA_PNP = SRBEX_DATA_PNP*;
inline constexpr ULONG SRBEX_DATA_PNP_LENGTH = 16;
static_assert(sizeof(SRBEX_DATA_PNP) == 24 && offsetof(SRBEX_DATA_PNP, PnPAction) == 12);

// Function is SRB_FUNCTION_STORAGE_REQUEST_BLOCK, the request's own function is
// SrbFunction. The unit's address lies at AddressOffset, extended data record i at
// SrbExDataOffset[i] (offsets from the block's start). RequestTag is the queue tag;
// MiniportContext is the SRB extension.
struct STORAGE_REQUEST_BLOCK {
  USHORT Length;
  // Must stay at offset 2, with SrbStatus at 3, as in SCSI_REQUEST_BLOCK: the form test and the
  // status accessors read both kinds of block through that type.
  UCHAR Function;
  UCHAR SrbStatus;
  ULONG ReservedUlong1;
  ULONG Signature;  // SRB_SIGNATURE
  ULONG Version;    // STORAGE_REQUEST_BLOCK_VERSION_1
  // The limit against which the accessors check AddressOffset and the record offsets. If it covers
  // only the fixed part, the address and the records are treated as absent.
  ULONG SrbLength;  // the block with its address and extended data
  ULONG SrbFunction;
  ULONG SrbFlags;
  ULONG ReservedUlong2;
  ULONG RequestTag;
  USHORT RequestPriority;
  USHORT RequestAttribute;
  ULONG TimeOutValue;  // seconds
  ULONG SystemStatus;
  ULONG ZeroGuard1;
  ULONG AddressOffset;
  // Bounds the record search. With 0 there is no CDB and no sense buffer, and the SCSI status
  // reads as SCSISTAT_GOOD.
  ULONG NumSrbExData;
  ULONG DataTransferLength;
  PVOID DataBuffer;
  PVOID ZeroGuard2;
  PVOID OriginalRequest;
  PVOID ClassContext;
  PVOID PortContext;
  PVOID MiniportContext;
  STORAGE_REQUEST_BLOCK* NextSrb;
  // Further entries follow in place past the declared one. The array starts at 120 and the
  // structure is padded to 128, so two entries fit inside sizeof; with three it ends at 132, and
  // the address and records must start after that.
  ULONG SrbExDataOffset[1];  // NumSrbExData entries
};
using PSTORAGE_REQUEST_BLOCK = STORAGE_REQUEST_BLOCK*;
static_assert(offsetof(STORAGE_REQUEST_BLOCK, Signature) == 8 && offsetof(STORAGE_REQUEST_BLOCK, SrbFunction) == 20 &&
              offsetof(STORAGE_REQUEST_BLOCK, RequestTag) == 32 && offsetof(STORAGE_REQUEST_BLOCK, AddressOffset) == 52 &&
              offsetof(STORAGE_REQUEST_BLOCK, DataTransferLength) == 60 &&
              offsetof(STORAGE_REQUEST_BLOCK, DataBuffer) == 64 && offsetof(STORAGE_REQUEST_BLOCK, MiniportContext) == 104 &&
              offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) == 120);

// --- miniport I/O control and firmware ------------------------------------------------------

// The header of an SRB_FUNCTION_IO_CONTROL request's data buffer.
struct SRB_IO_CONTROL {
  // The payload starts HeaderLength bytes into the buffer, and Length does not include the header:
  // a buffer of 156 bytes has 156 - 28 = 128 after it.
  ULONG HeaderLength;  // sizeof(SRB_IO_CONTROL)
  // Eight characters with no terminator. "NvmeMini" fills the field, so compare it by length, not
  // as a C string.
  UCHAR Signature[8];
  ULONG Timeout;
  ULONG ControlCode;
  ULONG ReturnCode;
  ULONG Length;  // bytes after the header
};
using PSRB_IO_CONTROL = SRB_IO_CONTROL*;
static_assert(sizeof(SRB_IO_CONTROL) == 28 && offsetof(SRB_IO_CONTROL, ControlCode) == 16 &&
              offsetof(SRB_IO_CONTROL, ReturnCode) == 20);

// Goes into SRB_IO_CONTROL::ControlCode. The device control request that carries the buffer uses
// IOCTL_SCSI_MINIPORT.
inline constexpr ULONG IOCTL_SCSI_MINIPORT_FIRMWARE = 0x001B0780;
// IOCTL_MINIPORT_PROCESS_SERVICE_IRP (0x4D038) comes with ntdef.h.
inline constexpr ULONG IOCTL_SCSI_MINIPORT = 0x0004D008;

// Behind the SRB_IO_CONTROL header of a firmware request.
struct FIRMWARE_REQUEST_BLOCK {
  ULONG Version;
  ULONG Size;
  ULONG Function;
  ULONG Flags;
  // The header and this block take 28 + 24 = 52 bytes, so data placed below 52 would overlap them.
  // The first multiple of 8 from there is 56, which suits the 64-bit fields of
  // STORAGE_FIRMWARE_DOWNLOAD.
  ULONG DataBufferOffset;  // from the SRB_IO_CONTROL header's start
  ULONG DataBufferLength;
};
using PFIRMWARE_REQUEST_BLOCK = FIRMWARE_REQUEST_BLOCK*;
static_assert(sizeof(FIRMWARE_REQUEST_BLOCK) == 24);

inline constexpr ULONG FIRMWARE_REQUEST_BLOCK_STRUCTURE_VERSION = 1;
inline constexpr ULONG FIRMWARE_FUNCTION_GET_INFO = 1;
inline constexpr ULONG FIRMWARE_FUNCTION_DOWNLOAD = 2;
inline constexpr ULONG FIRMWARE_FUNCTION_ACTIVATE = 3;
// These codes belong in SRB_IO_CONTROL::ReturnCode and must not be mixed with SRB statuses:
// success is 0 here but 1 there, and 1 here is an error.
inline constexpr ULONG FIRMWARE_STATUS_SUCCESS = 0x0;
inline constexpr ULONG FIRMWARE_STATUS_ERROR = 0x1;
inline constexpr ULONG FIRMWARE_STATUS_ILLEGAL_REQUEST = 0x2;
inline constexpr ULONG FIRMWARE_STATUS_INVALID_PARAMETER = 0x3;
inline constexpr ULONG FIRMWARE_STATUS_INPUT_BUFFER_TOO_BIG = 0x4;
inline constexpr ULONG FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL = 0x5;

inline constexpr ULONG STORAGE_FIRMWARE_INFO_STRUCTURE_VERSION_V2 = 2;
inline constexpr ULONG STORAGE_FIRMWARE_DOWNLOAD_STRUCTURE_VERSION = 1;
inline constexpr ULONG STORAGE_FIRMWARE_DOWNLOAD_STRUCTURE_VERSION_V2 = 2;
inline constexpr ULONG STORAGE_FIRMWARE_ACTIVATE_STRUCTURE_VERSION = 1;
inline constexpr ULONG STORAGE_FIRMWARE_SLOT_INFO_V2_REVISION_LENGTH = 16;

struct STORAGE_FIRMWARE_SLOT_INFO_V2 {
  UCHAR SlotNumber;
  BOOLEAN ReadOnly;
  UCHAR Reserved[6];
  // A revision of 16 characters leaves no room for a terminating null, so readers must stop at the
  // array's length.
  UCHAR Revision[STORAGE_FIRMWARE_SLOT_INFO_V2_REVISION_LENGTH];
};
static_assert(sizeof(STORAGE_FIRMWARE_SLOT_INFO_V2) == 24);

// Followed by SlotCount slot records, of which the structure declares one. The whole answer takes
// 24 + 24 * SlotCount bytes: 48 for one slot, 96 for three.
struct STORAGE_FIRMWARE_INFO_V2 {
  ULONG Version;
  ULONG Size;
  BOOLEAN UpgradeSupport;
  UCHAR SlotCount;
  UCHAR ActiveSlot;
  UCHAR PendingActivateSlot;
  BOOLEAN FirmwareShared;
  UCHAR Reserved[3];
  ULONG ImagePayloadAlignment;
  ULONG ImagePayloadMaxSize;
  STORAGE_FIRMWARE_SLOT_INFO_V2 Slot[1];
};
using PSTORAGE_FIRMWARE_INFO_V2 = STORAGE_FIRMWARE_INFO_V2*;
static_assert(sizeof(STORAGE_FIRMWARE_INFO_V2) == 48 && offsetof(STORAGE_FIRMWARE_INFO_V2, Slot) == 24);

struct STORAGE_FIRMWARE_DOWNLOAD {
  ULONG Version;
  ULONG Size;
  ULONGLONG Offset;
  ULONGLONG BufferSize;
  // The image bytes start at 24 and run on past the declared one. Compute sizes from this offset
  // and not from sizeof, which alignment rounds up to 32.
  UCHAR ImageBuffer[1];
};
using PSTORAGE_FIRMWARE_DOWNLOAD = STORAGE_FIRMWARE_DOWNLOAD*;
static_assert(offsetof(STORAGE_FIRMWARE_DOWNLOAD, ImageBuffer) == 24);

struct STORAGE_FIRMWARE_ACTIVATE {
  ULONG Version;
  ULONG Size;
  UCHAR SlotToActivate;
  UCHAR Reserved0[3];
};
using PSTORAGE_FIRMWARE_ACTIVATE = STORAGE_FIRMWARE_ACTIVATE*;
static_assert(sizeof(STORAGE_FIRMWARE_ACTIVATE) == 12);

// --- unit capabilities (a unit's Plug and Play query) --------------------------------------

inline constexpr USHORT STOR_DEVICE_CAPABILITIES_EX_VERSION_1 = 1;

// The capability bits are the u32 at offset 4.
struct STOR_DEVICE_CAPABILITIES_EX {
  USHORT Version;
  USHORT Size;
  // Ten single bits and 22 reserved ones fill exactly one ULONG. Bits are assigned from the lowest
  // up, so Removable is 0x10 and SurpriseRemovalOK is 0x100 in the combined value.
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved1 : 22;
  ULONG Address;
  ULONG UINumber;
};
using PSTOR_DEVICE_CAPABILITIES_EX = STOR_DEVICE_CAPABILITIES_EX*;
static_assert(sizeof(STOR_DEVICE_CAPABILITIES_EX) == 16);

// --- helpers for either form ----------------------------------------------------------------
//
// A request block handed to HwStartIo is one of the SCSI_REQUEST_BLOCK forms or a
// STORAGE_REQUEST_BLOCK (Function SRB_FUNCTION_STORAGE_REQUEST_BLOCK); these read and write
// its common fields whichever it is.

inline bool SrbIsStorageRequestBlock(const void* srb) {
  // The cast holds for either form because Function is at the same offset in both. The block must
  // not be null.
  return static_cast<const SCSI_REQUEST_BLOCK*>(srb)->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
}

// The extended data record of that type, or null.
inline PSRBEX_DATA SrbGetSrbExDataByType(PSTORAGE_REQUEST_BLOCK srb, SRBEXDATATYPE type) {
  // Walks the offset table in order and returns the first match, so a second record of the same
  // type is not seen.
  for (ULONG i = 0; i < srb->NumSrbExData; ++i) {
    const ULONG offset = srb->SrbExDataOffset[i];
    // An offset inside the fixed part, or one whose Type and Length would end past SrbLength, is
    // skipped and the search goes on, so an unused entry of 0 does no harm. In a block of 184
    // bytes with its address at 128, a 40-byte CDB record at 144 passes: 152 is within 184.
    if (offset < sizeof(STORAGE_REQUEST_BLOCK) || offset + 8 > srb->SrbLength) continue;
    auto* d = reinterpret_cast<PSRBEX_DATA>(reinterpret_cast<PUCHAR>(srb) + offset);
    if (d->Type == type) return d;
  }
  return nullptr;
}

// Gives the operation itself for both forms, so a storage request block yields its SrbFunction and
// not the 0x28 that marks its layout.
inline ULONG SrbGetSrbFunction(PVOID srb) {
  return SrbIsStorageRequestBlock(srb) ? static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->SrbFunction
                                       : static_cast<PSCSI_REQUEST_BLOCK>(srb)->Function;
}

// Needs no form test, since SrbStatus is at offset 3 in both. The flag bits come back too; pass
// the value through SRB_STATUS before comparing it.
inline UCHAR SrbGetSrbStatus(PVOID srb) { return static_cast<PSCSI_REQUEST_BLOCK>(srb)->SrbStatus; }
// Replaces the whole byte. To report sense data, the caller must include
// SRB_STATUS_AUTOSENSE_VALID in the value.
inline VOID SrbSetSrbStatus(PVOID srb, UCHAR status) { static_cast<PSCSI_REQUEST_BLOCK>(srb)->SrbStatus = status; }

// The form test matters: offset 24, the SCSI form's DataBuffer, holds SrbFlags and a reserved
// field in a storage request block, which would come back as a pointer.
inline PVOID SrbGetDataBuffer(PVOID srb) {
  return SrbIsStorageRequestBlock(srb) ? static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->DataBuffer
                                       : static_cast<PSCSI_REQUEST_BLOCK>(srb)->DataBuffer;
}

inline ULONG SrbGetDataTransferLength(PVOID srb) {
  return SrbIsStorageRequestBlock(srb) ? static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->DataTransferLength
                                       : static_cast<PSCSI_REQUEST_BLOCK>(srb)->DataTransferLength;
}

// In a storage request block, the bytes of the SCSI form's length field are SrbLength. Writing
// through the wrong form would change the limit used to check the address and record offsets.
inline VOID SrbSetDataTransferLength(PVOID srb, ULONG length) {
  if (SrbIsStorageRequestBlock(srb)) {
    static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->DataTransferLength = length;
  } else {
    static_cast<PSCSI_REQUEST_BLOCK>(srb)->DataTransferLength = length;
  }
}

// The SRB_FLAGS_* bits have the same meaning in both forms, but the SCSI form's offset 12 is
// Version in the other.
inline ULONG SrbGetSrbFlags(PVOID srb) {
  return SrbIsStorageRequestBlock(srb) ? static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->SrbFlags
                                       : static_cast<PSCSI_REQUEST_BLOCK>(srb)->SrbFlags;
}

// The tag is 8 bits wide in the SCSI form and 32 in the storage form, so code that indexes by tag
// must not cut the result to a byte.
inline ULONG SrbGetQueueTag(PVOID srb) {
  return SrbIsStorageRequestBlock(srb) ? static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->RequestTag
                                       : static_cast<PSCSI_REQUEST_BLOCK>(srb)->QueueTag;
}

// The SRB extension (HW_INITIALIZATION_DATA::SrbExtensionSize bytes).
inline PVOID SrbGetMiniportContext(PVOID srb) {
  // Both pointers are set by whoever built the block; this only selects the field and returns null
  // if that is what it holds.
  return SrbIsStorageRequestBlock(srb) ? static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->MiniportContext
                                       : static_cast<PSCSI_REQUEST_BLOCK>(srb)->SrbExtension;
}

// Path, target and LUN; false when a storage request block carries no BTL8 address.
inline bool SrbGetPathTargetLun(PVOID srb, PUCHAR path, PUCHAR target, PUCHAR lun) {
  if (!SrbIsStorageRequestBlock(srb)) {
    auto* s = static_cast<PSCSI_REQUEST_BLOCK>(srb);
    *path = s->PathId;
    *target = s->TargetId;
    *lun = s->Lun;
    return true;
  }
  auto* s = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
  // The full 16 bytes of the address must lie between the fixed part and SrbLength. An
  // AddressOffset of 0 fails the first test. The sum is computed in 64 bits, so a huge offset
  // cannot wrap around and pass.
  if (s->AddressOffset < sizeof(STORAGE_REQUEST_BLOCK) || s->AddressOffset + sizeof(STOR_ADDR_BTL8) > s->SrbLength) {
    return false;
  }
  auto* a = reinterpret_cast<PSTOR_ADDR_BTL8>(reinterpret_cast<PUCHAR>(s) + s->AddressOffset);
  // Other address types give the bytes after the header another meaning. On this and the earlier
  // failure the three outputs are left as they were, so callers must check the result before using
  // them.
  if (a->Type != STOR_ADDRESS_TYPE_BTL8) return false;
  *path = a->Path;
  *target = a->Target;
  *lun = a->Lun;
  return true;
}

// The CDB and its length; null for a request without one.
inline PUCHAR SrbGetCdb(PVOID srb, PULONG cdb_length) {
  if (!SrbIsStorageRequestBlock(srb)) {
    auto* s = static_cast<PSCSI_REQUEST_BLOCK>(srb);
    if (cdb_length != nullptr) *cdb_length = s->CdbLength;
    // The CDB is embedded in the block, so this branch returns a pointer into it even if CdbLength
    // is 0. The pointer lives only as long as the block.
    return s->Cdb;
  }
  auto* s = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
  // The types are tried in a fixed order, 16, 32, then variable, whatever their order in the
  // offset table. The sense and status accessors below use the same order, so they all work on the
  // same record.
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb16)) {
    auto* c = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(d);
    if (cdb_length != nullptr) *cdb_length = c->CdbLength;
    return c->Cdb;
  }
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb32)) {
    auto* c = reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(d);
    if (cdb_length != nullptr) *cdb_length = c->CdbLength;
    return c->Cdb;
  }
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdbVar)) {
    auto* c = reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(d);
    // A full ULONG in this record, unlike the byte in the other two, so lengths over 255 survive.
    if (cdb_length != nullptr) *cdb_length = c->CdbLength;
    return c->Cdb;
  }
  // A request without a CDB record, such as WMI or Plug and Play, gets length 0 along with the
  // null, so a caller that looks only at the length also sees no command.
  if (cdb_length != nullptr) *cdb_length = 0;
  return nullptr;
}

// The buffer pointer lives in the CDB record of a storage request block, not in the block itself,
// so null can mean either that no such record exists or that the record names no buffer.
inline PVOID SrbGetSenseInfoBuffer(PVOID srb) {
  if (!SrbIsStorageRequestBlock(srb)) return static_cast<PSCSI_REQUEST_BLOCK>(srb)->SenseInfoBuffer;
  auto* s = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb16)) return reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(d)->SenseInfoBuffer;
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb32)) return reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(d)->SenseInfoBuffer;
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdbVar)) {
    return reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(d)->SenseInfoBuffer;
  }
  return nullptr;
}

inline UCHAR SrbGetSenseInfoBufferLength(PVOID srb) {
  if (!SrbIsStorageRequestBlock(srb)) return static_cast<PSCSI_REQUEST_BLOCK>(srb)->SenseInfoBufferLength;
  auto* s = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb16)) {
    return reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(d)->SenseInfoBufferLength;
  }
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb32)) {
    return reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(d)->SenseInfoBufferLength;
  }
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdbVar)) {
    return reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(d)->SenseInfoBufferLength;
  }
  // Matches the null from SrbGetSenseInfoBuffer when there is no CDB record, so a copy limited by
  // this length moves nothing.
  return 0;
}

inline UCHAR SrbGetScsiStatus(PVOID srb) {
  if (!SrbIsStorageRequestBlock(srb)) return static_cast<PSCSI_REQUEST_BLOCK>(srb)->ScsiStatus;
  auto* s = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb16)) return reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(d)->ScsiStatus;
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb32)) return reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(d)->ScsiStatus;
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdbVar)) return reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(d)->ScsiStatus;
  // Without a CDB record there is nowhere to keep a SCSI status, so GOOD here does not show that
  // the request succeeded; SrbStatus tells that.
  return SCSISTAT_GOOD;
}

// Changes the SCSI status only. The SRB status is separate and has to be set with SrbSetSrbStatus.
inline VOID SrbSetScsiStatus(PVOID srb, UCHAR status) {
  if (!SrbIsStorageRequestBlock(srb)) {
    static_cast<PSCSI_REQUEST_BLOCK>(srb)->ScsiStatus = status;
    return;
  }
  auto* s = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
  // If none of the three records is present the status is dropped without notice, and
  // SrbGetScsiStatus goes on returning SCSISTAT_GOOD.
  if (auto* d = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb16)) {
    reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(d)->ScsiStatus = status;
  } else if (auto* d32 = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdb32)) {
    reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(d32)->ScsiStatus = status;
  } else if (auto* dv = SrbGetSrbExDataByType(s, SrbExDataTypeScsiCdbVar)) {
    reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(dv)->ScsiStatus = status;
  }
}
