#pragma once

// A drive with no device behind it: the RAID driver hands it an instance id, and it
// reports a chosen size (restricted_nr_sects, else 1 TiB) with 65 queues of 512 entries.
// Its doorbells are its page of the DMA space; it carries no metadata and answers every
// I/O, cache switch and hot-plug operation as unsupported.

#include <memory>

#include "kavriserver/storage/physical_drive.h"

namespace kavri {

// Sectors of a fake drive without a size of its own, or with one beyond it (1 TiB).
inline constexpr uint64_t kFakeDriveMaxSectors = 0x80000000;

class FakeDrive : public KavriPhysicalDrive {
 public:
  // Takes an instance id from the driver and sets the drive up. A refused or unusable id
  // leaves the drive missing (an unusable one is given back).
  FakeDrive(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<DMASpace> dma, std::shared_ptr<GPUDevice> gpu,
            std::shared_ptr<LedControl> led, IPCPage* ipc, const kvapi::PhysicalDriveConfig& cfg);
  // A present drive gives its instance id back.
  ~FakeDrive() override;

  DMABuffer get_doorbells() override;
  int get_db_stride() override { return 4; }
  bool is_member_flag_set() override { return false; }
  int dealloc() override;
  int get_vwc(uint8_t* enabled) override;
  int set_vwc(uint8_t) override { return -129; }
  int internal_io(KAVRI_INTERNAL_IO_PARAM&) override { return -129; }
  int hot_plug() override { return -129; }
  int hot_remove() override { return -129; }
};

}  // namespace kavri
