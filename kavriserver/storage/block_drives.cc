/*
 * Brings three kinds of drive up as block objects of the kernel driver and takes them down again.
 * Each init resolves the guid to a device path, checks the size, has the driver create the object,
 * and only then sets instance, geometry and state; a failure on the way ends in update_state(-1).
 * Hot plug runs the same init with hint 1, so it belongs after a hot removal or a failed init: an
 * init replaces the instance id without destroying the object it named. Create, reset and destroy
 * go through the driver handle, while data and flushes go to devpath.
 */
#include "kavriserver/storage/block_drives.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/led/led_control.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/nvme_inventory.h"
#include "kavriserver/platform/nvme_storage.h"
#include "kavriserver/platform/os_util.h"
#include "kavriserver/platform/text_conv.h"

namespace kavri {

// For 128 MiB without a restriction: (134217728 - 67108864) / 512 = 131072 sectors.
uint64_t block_drive_sectors(uint64_t bytes, uint64_t restricted_nr_sects) {
  // The comparison keeps the unsigned subtraction from wrapping: a device no larger than the
  // reserve gets 0 sectors.
  uint64_t sectors = bytes > PD_META_RESERVE ? (bytes - PD_META_RESERVE) / 512 : 0;
  if (restricted_nr_sects != 0) sectors = std::min(sectors, restricted_nr_sects);
  // Rounding comes after the cap, so a restriction is rounded too: 1001 becomes 1000. Eight
  // sectors are 4096 bytes.
  return sectors - sectors % 8;
}

namespace {

bool missing(const KavriPhysicalDrive& pd) { return pd.state == kvapi::PDS_MISSING; }

// Returns an empty buffer for a drive without DMA space or instance; the cast below would turn an
// instance of -1 into a huge page index.
DMABuffer pd_page(const KavriPhysicalDrive& pd) {
  if (!pd.dma || pd.instance < 0) return {};
  return pd.dma->get_pd_page(static_cast<uint32_t>(pd.instance));
}

// The name the driver's block object was made for (its PDO name); empty once the record
// is zeroed.
std::string blk_name(const KAVRI_BLK_CREATE_PARAM& blk) {
  // One element more than pdo_name holds, so the copy stays terminated even when the field is
  // full.
  WCHAR name[sizeof(blk.pdo_name) / sizeof(blk.pdo_name[0]) + 1] = {};
  std::memcpy(name, blk.pdo_name, sizeof(blk.pdo_name));
  return to_narrow(name, CP_UTF8);
}

// The drive's geometry once its block object exists: 65 queues of 512 entries, 512-byte
// sectors.
void set_block_geometry(KavriPhysicalDrive& pd, uint32_t instance, uint64_t bytes) {
  // Call this only with an id that create_block_object accepted, and before update_state, which
  // needs the instance to find the drive's entry in the IPC page.
  pd.instance = static_cast<int32_t>(instance);
  pd.sector_num = block_drive_sectors(bytes, pd.restricted_nr_sects);
  pd.nrq = static_cast<int32_t>(kBlockDriveQueues);
  // Both values below are base-2 logarithms: 1 << 9 = 512.
  pd.qlen = 9;
  pd.lba_shift = 9;
}

// The minimum is twice the metadata reserve, so a device that passes has at least 131072 sectors
// before a restriction applies. The inits ask this before they call the driver, so a refused
// device leaves nothing to undo.
bool big_enough(const KavriPhysicalDrive& pd, uint64_t bytes) {
  if (bytes >= kBlockDriveMinBytes) return true;
  spdlog::error("PD{} size too small: {}", pd.pd_id, bytes);
  return false;
}

// Makes the driver's block object for the drive's devpath. 0 with the object's id in
// `blk`, which fits the per-instance arrays; else the request's failure or -22, with
// `blk` zeroed and no object left behind.
int create_block_object(KavriPhysicalDrive& pd, KAVRI_BLK_CREATE_PARAM& blk) {
  std::memset(&blk, 0, sizeof(blk));
  blk.queues = kBlockDriveQueues;
  // A path exactly as long as the field is refused too, because the last byte must stay zero as
  // the terminator.
  if (pd.devpath.size() >= sizeof(blk.path)) {
    spdlog::error("PD{}: device path {} is longer than the driver takes ({} bytes); the drive stays missing",
                  pd.pd_id, pd.devpath, sizeof(blk.path) - 1);
    return -22;
  }
  // Copies no terminator; the memset above has already supplied it.
  std::memcpy(blk.path, pd.devpath.data(), pd.devpath.size());
  const int rc = ioctl_blk_create(pd.handle, &blk);
  if (rc < 0) {
    spdlog::error("PD{}: the driver made no block device for {}: {}", pd.pd_id, pd.devpath, rc);
    std::memset(&blk, 0, sizeof(blk));
    return rc;
  }
  // The id indexes per-instance arrays, so one that does not fit must not reach pd.instance. The
  // object is destroyed here because no other code learns its id, and later cleanup could not find
  // it.
  if (!pd.instance_fits(blk.instance)) {
    ioctl_blk_destroy(pd.handle, blk.instance);
    std::memset(&blk, 0, sizeof(blk));
    return -22;
  }
  return 0;
}

int block_reset(KavriPhysicalDrive& pd) {
  // The casts pass negative ids as their unsigned wrap: a dg_id of -1 goes out as 0xFFFFFFFF.
  const int rc = ioctl_blk_reset(pd.handle, static_cast<uint32_t>(pd.dg_id), static_cast<uint32_t>(pd.instance));
  if (rc < 0) {
    spdlog::error("Failed to reset PD{}", pd.pd_id);
    return rc;
  }
  return 0;
}

// Destroys the block object of a drive that has one.
void destroy_block_object(KavriPhysicalDrive& pd) {
  // The destructors call this in whatever state the drive is. After a hot removal or a failed init
  // there is no object left, and a second destroy could name an id that the driver has given to
  // another drive.
  if (missing(pd) || pd.instance < 0) return;
  ioctl_blk_destroy(pd.handle, static_cast<uint32_t>(pd.instance));
}

// Works in a fixed order: publish the missing state, destroy the object by its id, then forget the
// id and the record. It leaves devpath and the geometry alone; the next init sets them again.
int block_remove(KavriPhysicalDrive& pd, KAVRI_BLK_CREATE_PARAM& blk) {
  // A repeated removal stops here without a driver request. The name in the warning is empty by
  // then, since the first removal zeroed the record.
  if (missing(pd)) {
    spdlog::warn("PD{}/{} hotremoved in missing state", pd.pd_id, blk_name(blk));
    return -103;
  }
  // The state goes to the IPC page while the instance still names the drive's entry.
  pd.update_state(-1);
  if (pd.instance >= 0) ioctl_blk_destroy(pd.handle, static_cast<uint32_t>(pd.instance));
  pd.instance = -1;
  std::memset(&blk, 0, sizeof(blk));
  return 0;
}

// Moves `length` bytes at byte `offset` of the device. Raw device transfers are whole
// blocks at block boundaries, so a part of a 4 KiB block at either end is read whole and,
// for a write, patched and written back.
int path_transfer(const std::string& path, uint8_t* data, uint64_t offset, uint64_t length, bool read) {
  constexpr uint64_t kBlock = 4096;
  // Written as a subtraction so that the check itself cannot overflow; after it, offset + done
  // cannot wrap in the loop.
  if (length > std::numeric_limits<uint64_t>::max() - offset) return -22;
  std::vector<uint8_t> block;
  // Each round handles a partial head block, the run of whole blocks, or a partial tail. For
  // offset 100 and length 10000: 3996 bytes finish the first block, 4096 go directly from offset
  // 4096, and 1908 remain at offset 8192. A length of 0 does nothing. An error returns at once,
  // and the parts already transferred stay as they are.
  for (uint64_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    const uint64_t skip = at % kBlock;
    const uint64_t left = length - done;
    if (skip == 0 && left >= kBlock) {
      // All whole blocks go in one call straight to or from the caller's memory, without the
      // bounce block.
      const uint64_t whole = left - left % kBlock;
      if (const int rc = dev_rw_at_offset(path, data + done, at, whole, read); rc != 0) return rc;
      done += whole;
      continue;
    }
    const uint64_t part = std::min(kBlock - skip, left);
    block.assign(kBlock, 0);
    // The block is read even for a write, so that the bytes around the caller's part go back
    // unchanged.
    if (const int rc = dev_rw_at_offset(path, block.data(), at - skip, kBlock, true); rc != 0) return rc;
    if (read) {
      std::memcpy(data + done, block.data() + skip, part);
    } else {
      std::memcpy(block.data() + skip, data + done, part);
      if (const int rc = dev_rw_at_offset(path, block.data(), at - skip, kBlock, false); rc != 0) return rc;
    }
    done += part;
  }
  return 0;
}

int path_io(KavriPhysicalDrive& pd, KAVRI_INTERNAL_IO_PARAM& request) {
  // The ids are filled in for the caller before any check, so they are set even when the request
  // then fails.
  request.pd_id = static_cast<uint32_t>(pd.pd_id);
  request.instance = static_cast<uint32_t>(pd.instance);
  // Handled before the length and buffer checks, since a flush uses neither.
  if (request.type == KAVRI_INTERNAL_IO_FLUSH) {
    // The device's write cache is reached through its path, as the writes are.
    const int rc = dev_flush(pd.devpath);
    if (rc != 0) spdlog::error("PD{}: Failed to flush the write cache: {}", pd.pd_id, rc);
    return rc;
  }
  if (request.type != KAVRI_INTERNAL_IO_READ && request.type != KAVRI_INTERNAL_IO_WRITE) {
    spdlog::error("Unknown internal req type {}", request.type);
    return -1;
  }
  // Tested before the buffer, so an empty request succeeds even without one.
  if (request.length == 0) return 0;
  if (request.buffer == 0) {
    spdlog::error("PD{}: internal IO of {} bytes without a buffer", pd.pd_id, request.length);
    return -22;
  }
  // request.buffer carries an address as an integer and is used directly as a pointer in this
  // process, so the memory must stay valid until the call returns.
  const int rc = path_transfer(pd.devpath, reinterpret_cast<uint8_t*>(request.buffer), request.offset,
                               request.length, request.type == KAVRI_INTERNAL_IO_READ);
  if (rc != 0) spdlog::error("PD{}: Failed to do internal IO: {}", pd.pd_id, rc);
  return rc;
}

}  // namespace

// --- SCSI -------------------------------------------------------------------------------

SCSIDrive::SCSIDrive(std::shared_ptr<KavriWinHandle> handle_in, std::shared_ptr<DMASpace> dma_in,
                     std::shared_ptr<GPUDevice> gpu_in, std::shared_ptr<LedControl> led_in, IPCPage* ipc_in,
                     const kvapi::PhysicalDriveConfig& cfg)
    : KavriPhysicalDrive(std::move(handle_in), std::move(dma_in), std::move(gpu_in), std::move(led_in), ipc_in,
                         cfg) {}

// The LED is released even for a missing drive, whereas the block object is destroyed only if the
// drive holds one.
SCSIDrive::~SCSIDrive() {
  destroy_block_object(*this);
  if (led) led->release_pd_led(get_led_target());
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

int SCSIDrive::init_scsi_drive(int32_t hint) {
  // A local receives the path, so a failed lookup leaves devpath with its former value.
  std::string found;
  if (const int rc = scsi_get_devpath_by_wwid(guid, &found); rc != 0) {
    spdlog::error("PD{}: no SCSI disk with WWID {} ({}); the drive stays missing", pd_id, guid, rc);
    update_state(-1);
    return -22;
  }
  devpath = found;
  std::string wwid;
  uint64_t bytes = 0;
  uint8_t flag = 0;
  if (const int rc = scsi_get_dev_info(devpath, &wwid, &model, &bytes, &flag); rc != 0) {
    spdlog::error("PD{}: cannot read the identity of {}: {}; the drive stays missing", pd_id, devpath, rc);
    update_state(-1);
    return -22;
  }
  // Taken over only once the query has succeeded; is_member_flag_set answers from this value.
  disk_flag = flag;
  // The order matters: a device that is too small never reaches the driver. Whatever code the
  // create request returned, the caller sees -22.
  if (!big_enough(*this, bytes) || create_block_object(*this, blk) != 0) {
    update_state(-1);
    return -22;
  }
  set_block_geometry(*this, blk.instance, bytes);
  update_state(hint);
  return 0;
}

DMABuffer SCSIDrive::get_doorbells() { return pd_page(*this); }

// Locating takes precedence over the state. After PDF_LOCATING is cleared, another call is needed
// to show the state again.
void SCSIDrive::update_led() {
  if (!led) return;
  const PdLedInfo info = get_led_target();
  if (flags & kvapi::PDF_LOCATING) {
    led->locate_pd(info);
  } else {
    led->set_pd_state_led(info);
  }
}

int SCSIDrive::do_reset() { return block_reset(*this); }

int SCSIDrive::internal_io(KAVRI_INTERNAL_IO_PARAM& request) { return path_io(*this, request); }

int SCSIDrive::hot_plug() {
  const int rc = init_scsi_drive(1);
  if (rc < 0) {
    spdlog::error("PD{} hot_plugged: failed to initialize drive", pd_id);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath, pd_state_name(state));
  return 0;
}

int SCSIDrive::hot_remove() { return block_remove(*this, blk); }

// --- NVMe over fabrics ------------------------------------------------------------------

NVMeFabricDrive::NVMeFabricDrive(std::shared_ptr<KavriWinHandle> handle_in, std::shared_ptr<DMASpace> dma_in,
                                 std::shared_ptr<GPUDevice> gpu_in, std::shared_ptr<LedControl> led_in,
                                 IPCPage* ipc_in, const kvapi::PhysicalDriveConfig& cfg)
    : KavriPhysicalDrive(std::move(handle_in), std::move(dma_in), std::move(gpu_in), std::move(led_in), ipc_in,
                         cfg) {}

NVMeFabricDrive::~NVMeFabricDrive() {
  destroy_block_object(*this);
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

int NVMeFabricDrive::init_fabric_drive(int32_t hint) {
  // Clears what an earlier init left, so a drive that fails to come back does not keep its old
  // geometry.
  instance = -1;
  nrq = qlen = lba_shift = 0;
  sector_num = 0;
  NvmeInventory inventory;
  if (const int rc = list_disk_info(&inventory); rc != 0) {
    spdlog::error("PD{}: cannot list the NVMe disks: {}; the drive stays missing", pd_id, rc);
    update_state(-1);
    return rc;
  }
  // Both point into the local inventory, so everything needed later is copied into members before
  // this function returns.
  const NvmeNsInfo* ns = nullptr;
  const NvmeCtrlInfo* ctrl = nullptr;
  // The lookup takes two steps: the guid gives a controller key and a namespace id, which then
  // select the controller and its namespace. A gap at any step leaves ns null. ns is set only
  // after ctrl, so testing ns alone covers both.
  if (const auto id = inventory.ns_ids.find(guid); id != inventory.ns_ids.end()) {
    if (const auto c = inventory.ctrls.find(id->second.first); c != inventory.ctrls.end()) {
      ctrl = &c->second;
      if (const auto n = ctrl->namespaces.find(id->second.second); n != ctrl->namespaces.end()) ns = &n->second;
    }
  }
  if (ns == nullptr) {
    spdlog::warn("PD{}: no NVMe namespace with identifier {}; the drive stays missing until it arrives", pd_id,
                 guid);
    update_state(-1);
    return 0;
  }
  devpath = ns->dev_path;
  inventory_nsid = static_cast<uint32_t>(ns->nsid);
  model = ctrl->model;
  spdlog::debug("blk dev: {}", devpath);
  if (!big_enough(*this, ns->size)) {
    update_state(-1);
    return -22;
  }
  if (const int rc = create_block_object(*this, blk); rc != 0) {
    update_state(-1);
    return rc;
  }
  set_block_geometry(*this, blk.instance, ns->size);
  update_state(hint);
  // Cleared so that bits from an earlier init do not linger. A failed query only warns and the
  // drive stays in use; while the deallocation bit is clear, dealloc answers -129.
  support = 0;
  // Whether deallocated blocks read as zeros is the namespace's own: judged by it.
  if (const int rc = nvme_get_support_by_path(devpath, &support, inventory_nsid); rc != 0) {
    spdlog::warn("PD{}: cannot read the optional commands of {}: {}", pd_id, devpath, rc);
  }
  // Must follow the support query, because set_vwc works from those bits. Its result does not
  // change the outcome of the init.
  if (flags & kvapi::PDF_VWC_OFF) set_vwc(0);
  return 0;
}

DMABuffer NVMeFabricDrive::get_doorbells() { return pd_page(*this); }

int NVMeFabricDrive::do_reset() { return block_reset(*this); }

int NVMeFabricDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id);
  // Checked before the support bits, so a missing drive reports success whatever they hold.
  if (missing(*this)) {
    spdlog::warn("Cannot dealloc missing PD");
    return 0;
  }
  // Only a deallocation whose blocks then read as zeros takes the place of initialising
  // them.
  if ((support & NVME_SUPPORT_DEALLOC_ZEROES) == 0) {
    spdlog::debug("PD{} does not support dealloc", pd_id);
    return -129;
  }
  // sector_num bounds the range: a 4 GiB namespace without a restriction gives (4096 - 64) MiB /
  // 512 = 8257536 sectors.
  if (const int rc = nvme_dealloc_by_path(devpath, sector_num, inventory_nsid); rc < 0) {
    spdlog::error("Failed to dealloc PD{}: {}", pd_id, rc);
    return rc;
  }
  spdlog::debug("Dealloc PD{} done", pd_id);
  return 0;
}

// Decides from the support bits stored at init; they are not read from the controller again here.
int NVMeFabricDrive::get_vwc(uint8_t* enabled) { return path_get_vwc(support, enabled); }

int NVMeFabricDrive::set_vwc(uint8_t enabled) { return path_set_vwc(support, enabled); }

int NVMeFabricDrive::internal_io(KAVRI_INTERNAL_IO_PARAM& request) { return path_io(*this, request); }

int NVMeFabricDrive::hot_plug() {
  // A result of 0 covers two outcomes, a drive that is up and a guid that was not found, so the
  // state has to be looked at as well.
  int rc = init_fabric_drive(1);
  // An identifier the inventory does not know leaves the drive missing: it has not come
  // back.
  if (rc == 0 && missing(*this)) rc = -2;
  if (rc < 0) {
    spdlog::error("PD{} hot_plugged: failed to init drive", pd_id);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath, pd_state_name(state));
  return 0;
}

int NVMeFabricDrive::hot_remove() { return block_remove(*this, blk); }

// --- block device -----------------------------------------------------------------------

BlockDeviceDrive::BlockDeviceDrive(std::shared_ptr<KavriWinHandle> handle_in, std::shared_ptr<DMASpace> dma_in,
                                   std::shared_ptr<GPUDevice> gpu_in, std::shared_ptr<LedControl> led_in,
                                   IPCPage* ipc_in, const kvapi::PhysicalDriveConfig& cfg)
    : KavriPhysicalDrive(std::move(handle_in), std::move(dma_in), std::move(gpu_in), std::move(led_in), ipc_in,
                         cfg) {}

BlockDeviceDrive::~BlockDeviceDrive() {
  destroy_block_object(*this);
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

int BlockDeviceDrive::init_blk_drive(int32_t hint) {
  constexpr size_t kPrefix = 10;  // "kavri.blk:"
  instance = -1;
  nrq = qlen = lba_shift = 0;
  sector_num = 0;
  // Only the length of the prefix counts here, its text is not compared. A guid of 10 characters
  // or fewer gives an empty path.
  devpath = guid.size() > kPrefix ? guid.substr(kPrefix) : std::string();
  // The device may still be coming up: one attempt per started second of the time-out.
  const uint64_t attempts = (uint64_t{timeout_ms} + 999) / 1000;
  uint64_t bytes = 0;
  bool sized = false;
  // With timeout_ms 2500, (2500 + 999) / 1000 = 3 attempts with two sleeps between them; 1 ms
  // still gives one attempt, and 0 gives none, so the init fails without asking. The sum is
  // 64-bit, so a large time-out cannot wrap.
  for (uint64_t i = 0; i < attempts && !sized; ++i) {
    // Sleeping before each retry rather than after each attempt avoids a pointless wait once the
    // last one has failed.
    if (i > 0) sleep_s(1);
    // A size of 0 counts as not ready yet, even when the query itself succeeds.
    sized = get_dev_total_size(devpath, &bytes) == 0 && bytes != 0;
  }
  if (!sized) {
    spdlog::error("PD{}: no size of {} within {} ms; the drive stays missing", pd_id, devpath, timeout_ms);
    update_state(-1);
    return -22;
  }
  if (!big_enough(*this, bytes) || create_block_object(*this, blk) != 0) {
    update_state(-1);
    return -22;
  }
  set_block_geometry(*this, blk.instance, bytes);
  // No identity is queried for this type, so each such drive carries the same fixed model name.
  model = "KAVRI_Generic_Blk";
  update_state(hint);
  return 0;
}

DMABuffer BlockDeviceDrive::get_doorbells() { return pd_page(*this); }

int BlockDeviceDrive::do_reset() { return block_reset(*this); }

int BlockDeviceDrive::internal_io(KAVRI_INTERNAL_IO_PARAM& request) { return path_io(*this, request); }

int BlockDeviceDrive::hot_plug() {
  if (const int rc = init_blk_drive(1); rc != 0) return rc;
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id, guid, devpath,
               pd_state_name(state), nrq, qlen);
  return 0;
}

int BlockDeviceDrive::hot_remove() { return block_remove(*this, blk); }

}  // namespace kavri
