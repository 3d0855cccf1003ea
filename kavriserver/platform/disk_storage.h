#pragma once

// Disks and volumes through the Windows storage stack: listing the disks, their identity
// (WWID, model, size), classifying a disk path, finding a disk again by its WWID, whether a
// disk holds a mounted volume, the identities of the disk that holds Windows, and byte
// transfers at an offset.

#include <cstdint>
#include <set>
#include <string>

#include "port/win32.h"

namespace kavri {

// Drive types probe_disk_path reports (kvapi::PhysicalDriveType values).
inline constexpr uint32_t kDriveTypeNvmePci = 1;
inline constexpr uint32_t kDriveTypeScsi = 3;

// Queries on an open disk handle. 0; -2 no product id / no usable identifier; -22 the
// request failed or its reply is not valid; -12 no buffer; the size query gives -5.
int scsi_get_dev_model(HANDLE handle, std::string* model);
int scsi_get_dev_wwid(HANDLE handle, std::string* wwid);
int scsi_get_dev_size(HANDLE handle, uint64_t* bytes);

// The model (product id) of a device descriptor reply (`size` bytes returned), as
// scsi_get_dev_model reads it. 0, -2 or -22.
int model_from_device_descriptor(const uint8_t* reply, size_t size, std::string* model);
// The WWID of a device identification reply (`size` bytes returned), as
// scsi_get_dev_wwid builds it. 0, -2 or -22.
int wwid_from_id_descriptor(const uint8_t* reply, size_t size, std::string* wwid);

// Identity of the disk at a path; the flag is always 0. The size query's result, the
// negated Windows error when the path does not open, or -2 when the disk has no usable
// identifier (an empty identity is never reported as success).
int scsi_get_dev_info(const std::string& path, std::string* wwid, std::string* model, uint64_t* size,
                      uint8_t* flag);

// Present disks whose virtual-drive test (FriendlyName begins with "kavri") equals `own`
// and whose NVMe test (path contains "ven_nvme" / "VEN_NVME") equals `nvme`. Always 0.
int list_disks(std::set<std::string>* paths, bool own, bool nvme);
// Disks that are neither NVMe disks nor disks of this system's virtual drives.
int scsi_list_disks(std::set<std::string>* paths);

// Type and identity of a disk path: an NVMe disk (type 1, its controller's NQN), -22 for a
// disk of this system's virtual drives, else a SCSI disk (type 3, its WWID).
int probe_disk_path(const std::string& path, std::string* id, uint32_t* drive_type);

// True when the disk holds part of a mounted volume, and also when the disk cannot be
// opened or asked for its number: the caller must then not take it over. The drive type
// is not used.
bool is_disk_in_use(const std::string& path, uint32_t drive_type = 0);

int get_dev_total_size(const std::string& path, uint64_t* bytes);
// Reads or writes `length` bytes at `offset`. A length below 4096 moves one 4096-byte block
// through a zeroed bounce buffer (a write pads with zeros). 0, -13 (cannot open), -5
// (positioning failed, or a transfer failed or moved fewer bytes than asked).
int dev_rw_at_offset(const std::string& path, void* buffer, uint64_t offset, uint64_t length, bool read);
// Writes back what the device behind `path` caches (FlushFileBuffers on the disk, which the
// storage stack turns into the device's own flush or SYNCHRONIZE CACHE). 0, -13 (cannot
// open), -5 (the flush failed).
int dev_flush(const std::string& path);

int scsi_get_devpath_by_wwid(const std::string& wwid, std::string* path);
// "\\.\PHYSICALDRIVE<n>" of this system's virtual-drive disk with that WWID; "N/A" when none.
void get_physical_drive_by_wwid(const std::string& wwid, std::string* out);
bool wwid_equal(const std::string& disk_wwid, const std::string& wanted);
bool is_win32_device_path(const std::string& path);

// The NQNs / WWIDs of the disk that holds the Windows directory, found on the first call
// that succeeds and kept for the life of the process.
std::set<std::string> get_system_disk_ids();
void get_system_disk_ids(std::set<std::string>* out);

}  // namespace kavri
