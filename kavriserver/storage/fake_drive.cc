/*
 * Sets up and tears down a simulated drive whose only resource is an instance id from the RAID
 * driver. The constructor takes the id, fills in fixed properties and reports its outcome through
 * update_state; get_doorbells uses that id to pick a DMA page, and the destructor returns it.
 */
#include "kavriserver/storage/fake_drive.h"

#include <spdlog/spdlog.h>

#include <string>
#include <utility>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/platform/kdrv_ioctl.h"

namespace kavri {

FakeDrive::FakeDrive(std::shared_ptr<KavriWinHandle> handle_in, std::shared_ptr<DMASpace> dma_in,
                     std::shared_ptr<GPUDevice> gpu_in, std::shared_ptr<LedControl> led_in, IPCPage* ipc_in,
                     const kvapi::PhysicalDriveConfig& cfg)
    : KavriPhysicalDrive(std::move(handle_in), std::move(dma_in), std::move(gpu_in), std::move(led_in), ipc_in, cfg) {
  // The constructor arguments were moved into the base class, so the member handle is used here,
  // not handle_in.
  const int id = ioctl_id_alloc(handle);
  if (id < 0) {
    update_state(-1);
    return;
  }
  if (!instance_fits(id)) {
    ioctl_id_free(handle, static_cast<uint32_t>(id));
    update_state(-1);
    return;
  }
  instance = id;
  devpath = "kavridev:fake" + std::to_string(pd_id);
  model = "KAVRI_Fake_PD";
  // Rounds down to whole 4 KiB blocks, 8 sectors of 512 bytes: 1001 becomes 1000. Zero or an
  // oversized value selects the maximum.
  sector_num = restricted_nr_sects >= 1 && restricted_nr_sects <= kFakeDriveMaxSectors
                   ? restricted_nr_sects - restricted_nr_sects % 8
                   : kFakeDriveMaxSectors;
  nrq = 65;
  qlen = 9;
  lba_shift = 9;
  update_state(0);
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id, guid, pd_state_name(state), nrq, qlen);
}

FakeDrive::~FakeDrive() {
  // The state stands for ownership of the id, so only a drive that is not missing frees one.
  if (state != kvapi::PDS_MISSING) {
    ioctl_id_free(handle, static_cast<uint32_t>(instance));
    spdlog::info("PD{} destroyed", pd_id);
  }
}

DMABuffer FakeDrive::get_doorbells() {
  if (!dma || instance < 0) return {};
  return dma->get_pd_page(static_cast<uint32_t>(instance));
}

int FakeDrive::dealloc() {
  spdlog::debug("PD{} supports fake dealloc", pd_id);
  return 0;
}

int FakeDrive::get_vwc(uint8_t* enabled) {
  *enabled = 0;
  return 0;
}

}  // namespace kavri
