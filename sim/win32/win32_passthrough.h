#pragma once

// The pass-through part of the Win32 subset (included by port/win32.h after win32.h): the
// SCSI and ATA pass-through control codes a disk or an NVMe controller opened by path
// answers, and their request structures with the x64 layouts.

#include <cstddef>
#include <cstdint>

#include "sim/win32/win32.h"

using UCHAR = uint8_t;

inline constexpr DWORD IOCTL_SCSI_PASS_THROUGH_DIRECT =
    CTL_CODE(IOCTL_SCSI_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_ATA_PASS_THROUGH_DIRECT =
    CTL_CODE(IOCTL_SCSI_BASE, 0x040C, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x4D014 && IOCTL_ATA_PASS_THROUGH_DIRECT == 0x4D030);

// DataIn of SCSI_PASS_THROUGH_DIRECT.
inline constexpr UCHAR SCSI_IOCTL_DATA_OUT = 0;
inline constexpr UCHAR SCSI_IOCTL_DATA_IN = 1;
inline constexpr UCHAR SCSI_IOCTL_DATA_UNSPECIFIED = 2;

// AtaFlags of ATA_PASS_THROUGH_DIRECT.
inline constexpr USHORT ATA_FLAGS_DRDY_REQUIRED = 0x01;
inline constexpr USHORT ATA_FLAGS_DATA_IN = 0x02;
inline constexpr USHORT ATA_FLAGS_DATA_OUT = 0x04;

// A SCSI command with the data at DataBuffer in the caller's memory; the structure is the
// input and the output of the request, and the sense data are written at SenseInfoOffset
// from its start (inside the caller's output buffer).
struct SCSI_PASS_THROUGH_DIRECT {
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
using PSCSI_PASS_THROUGH_DIRECT = SCSI_PASS_THROUGH_DIRECT*;

// An ATA command with the data at DataBuffer in the caller's memory. Task-file bytes:
// Features, Sector Count, LBA Low, LBA Mid, LBA High, Device, Command (Status on return),
// reserved.
struct ATA_PASS_THROUGH_DIRECT {
  USHORT Length;
  USHORT AtaFlags;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR ReservedAsUchar;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  ULONG ReservedAsUlong;
  PVOID DataBuffer;
  UCHAR PreviousTaskFile[8];
  UCHAR CurrentTaskFile[8];
};
using PATA_PASS_THROUGH_DIRECT = ATA_PASS_THROUGH_DIRECT*;

static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56 && offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == 8 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == 16 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 32 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);
static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == 48 && offsetof(ATA_PASS_THROUGH_DIRECT, DataTransferLength) == 8 &&
              offsetof(ATA_PASS_THROUGH_DIRECT, TimeOutValue) == 12 &&
              offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer) == 24 &&
              offsetof(ATA_PASS_THROUGH_DIRECT, PreviousTaskFile) == 32 &&
              offsetof(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile) == 40);
