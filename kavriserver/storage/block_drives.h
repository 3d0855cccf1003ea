#pragma once

// The drives the RAID kernel driver reaches as block devices: a SCSI or SAS disk (its WWID
// is the guid), an NVMe namespace behind a controller that is not on the PCIe bus (the
// namespace's WWID or EUI), and any block device given by path ("kavri.blk:" + path).
//
// For each the driver makes a block object (IOCTL_BLK_CREATE), which gives the drive its
// instance id; the drive then has 65 queues of 512 entries and 512-byte sectors. The last
// 64 MiB of the device stay out of sector_num: the metadata lies there. Internal I/O goes
// to the device path directly, a flush too: FlushFileBuffers on the path writes back the
// device's own cache (a fabric namespace's volatile write cache among them).

#include <cstdint>
#include <memory>

#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/storage/physical_drive.h"

namespace kavri {

// Bytes at the end of every block drive kept for the metadata.
inline constexpr uint64_t PD_META_RESERVE = 0x4000000;
// Smaller devices are refused.
inline constexpr uint64_t kBlockDriveMinBytes = 0x8000000;
// Queues the driver's block object gets.
inline constexpr uint32_t kBlockDriveQueues = 65;

// Usable 512-byte sectors of a device of `bytes` (at least kBlockDriveMinBytes):
// everything before the metadata reserve, capped by `restricted_nr_sects` when that is
// non-zero, rounded down to a multiple of 8.
uint64_t block_drive_sectors(uint64_t bytes, uint64_t restricted_nr_sects);

class SCSIDrive : public KavriPhysicalDrive {
 public:
  SCSIDrive(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<DMASpace> dma, std::shared_ptr<GPUDevice> gpu,
            std::shared_ptr<LedControl> led, IPCPage* ipc, const kvapi::PhysicalDriveConfig& cfg);
  ~SCSIDrive() override;

  // Finds the disk by its WWID, reads its identity and size and makes the block object;
  // `hint` goes to update_state (0 at creation, 1 on hot plug). 0, or -22 with the drive
  // missing.
  int init_scsi_drive(int32_t hint);

  DMABuffer get_doorbells() override;
  int get_db_stride() override { return 4; }
  bool is_member_flag_set() override { return disk_flag != 0; }
  void update_led() override;
  int do_reset() override;
  int dealloc() override { return -129; }
  // A SCSI disk's cache is not asked: the caller's value stays, 0.
  int get_vwc(uint8_t*) override { return 0; }
  int set_vwc(uint8_t) override { return 0; }
  int internal_io(KAVRI_INTERNAL_IO_PARAM& request) override;
  int hot_plug() override;
  int hot_remove() override;

  uint8_t disk_flag = 0;  // as the disk-information query reports it
  KAVRI_BLK_CREATE_PARAM blk{};
};

class NVMeFabricDrive : public KavriPhysicalDrive {
 public:
  NVMeFabricDrive(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<DMASpace> dma,
                  std::shared_ptr<GPUDevice> gpu, std::shared_ptr<LedControl> led, IPCPage* ipc,
                  const kvapi::PhysicalDriveConfig& cfg);
  ~NVMeFabricDrive() override;

  // Finds the namespace in the NVMe inventory and makes the block object. 0 (also when
  // the inventory does not know the guid: the drive is then missing); the inventory's or
  // the block object's failure code; -22 for a namespace below 128 MiB.
  int init_fabric_drive(int32_t hint);

  DMABuffer get_doorbells() override;
  int get_db_stride() override { return 4; }
  bool is_member_flag_set() override { return false; }
  int do_reset() override;
  // Deallocates the usable sectors (not the metadata). 0 for a missing drive; -129
  // unless deallocated blocks read as zeros.
  int dealloc() override;
  int get_vwc(uint8_t* enabled) override;
  int set_vwc(uint8_t enabled) override;
  int internal_io(KAVRI_INTERNAL_IO_PARAM& request) override;
  int hot_plug() override;
  int hot_remove() override;

  KAVRI_BLK_CREATE_PARAM blk{};
  uint64_t support = 0;         // NVME_SUPPORT_* of the namespace's controller
  uint32_t inventory_nsid = 0;  // the namespace id the inventory records
};

class BlockDeviceDrive : public KavriPhysicalDrive {
 public:
  BlockDeviceDrive(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<DMASpace> dma,
                   std::shared_ptr<GPUDevice> gpu, std::shared_ptr<LedControl> led, IPCPage* ipc,
                   const kvapi::PhysicalDriveConfig& cfg);
  ~BlockDeviceDrive() override;

  // Takes the path from the guid, waits for the device's size (one attempt per started
  // second of timeout_ms, 1 s apart) and makes the block object. 0, or -22 with the drive
  // missing.
  int init_blk_drive(int32_t hint);

  DMABuffer get_doorbells() override;
  int get_db_stride() override { return 4; }
  bool is_member_flag_set() override { return disk_flag != 0; }
  int do_reset() override;
  int dealloc() override { return -129; }
  int get_vwc(uint8_t*) override { return -129; }
  int set_vwc(uint8_t) override { return -129; }
  int internal_io(KAVRI_INTERNAL_IO_PARAM& request) override;
  int hot_plug() override;
  int hot_remove() override;

  uint8_t disk_flag = 0;  // never set: a block device reports none
  KAVRI_BLK_CREATE_PARAM blk{};
};

}  // namespace kavri
