#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/storport/adapter.h"

namespace sim::storport {

class VirtualDisk;

// The disk class over an adapter's units: what the storage stack makes of each unit the
// adapter finds. A unit's arrival is followed by INQUIRY, the serial-number and
// identification pages and READ CAPACITY(10) (READ CAPACITY(16) when it answers
// 0xFFFFFFFF); the disk is built from those answers only. It gets the next disk number
// after the storage stack's disks, a device of the disk setup class with the FriendlyName
// "<vendor> <product> SCSI Disk Device" and the PDO name the stack gives ("\Device\000000xx"),
// and is served at its disk interface path
// ("\\?\scsi#disk&ven_<vendor>&prod_<product>#5&kvlumport&0&00<target><lun>#{disk class}")
// and at "\\.\PHYSICALDRIVE<number>". Its arrival and its removal (when the unit goes) are
// broadcast as disk interface events.
//
// A disk answers StorageDeviceProperty and StorageDeviceIdProperty, IOCTL_DISK_GET_LENGTH_INFO
// and IOCTL_STORAGE_GET_DEVICE_NUMBER, and moves whole blocks by offset (ReadFile /
// WriteFile) as READ and WRITE commands (10, or 16 beyond their reach) of at most the
// adapter's MaximumTransferLength each, handed to the adapter's processors in turn.
// IOCTL_SCSI_PASS_THROUGH_DIRECT sends the caller's CDB to the unit as it is.
// IOCTL_DISK_DELETE_DRIVE_LAYOUT zeroes the first and the last five blocks; the cache
// information requests go as MODE SENSE(6) and MODE SELECT(6) of the caching page; the disk
// attributes keep read-only (writes then fail with ERROR_WRITE_PROTECT) and offline
// (sim/win32/win32_disk_control.h).
// FlushFileBuffers on a handle opened for writing sends SYNCHRONIZE CACHE(10).
// Requests on a handle of a disk that went fail with ERROR_DEVICE_NOT_CONNECTED.
class VirtualDisks {
 public:
  struct Info {
    UnitAddress unit;
    uint32_t number = 0;
    std::u16string interface_path;
    std::u16string physical_path;  // "\\.\PHYSICALDRIVEn"
    uint64_t blocks = 0;
    uint32_t block_size = 0;
  };

  // Listens to the adapter's units; the adapter must outlive this object.
  VirtualDisks(Machine& machine, Adapter& adapter);
  // Takes every disk away (no broadcast) and stops listening.
  ~VirtualDisks();
  VirtualDisks(const VirtualDisks&) = delete;
  VirtualDisks& operator=(const VirtualDisks&) = delete;

  std::vector<Info> disks() const;

 private:
  struct Entry {
    Info info;
    std::u16string instance_id;
    std::shared_ptr<VirtualDisk> handler;
  };
  void arrived(UnitAddress unit);
  void departed(UnitAddress unit, bool broadcast);

  Machine& machine_;
  Adapter& adapter_;
  uint32_t first_number_ = 0;  // after the storage stack's disks
  mutable std::mutex mutex_;
  std::map<UnitAddress, Entry> disks_;  // guarded by mutex_
};

}  // namespace sim::storport
