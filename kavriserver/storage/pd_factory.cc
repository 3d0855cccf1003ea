// The factory that builds a drive from its stored record, and the lookup of the device
// behind an identifier a user gave.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/nvme_inventory.h"
#include "kavriserver/service/text_util.h"
#include "kavriserver/storage/block_drives.h"
#include "kavriserver/storage/fake_drive.h"
#include "kavriserver/storage/nvme_pci_drive.h"
#include "kavriserver/storage/physical_drive.h"

namespace kavri {

// The record's type alone picks the class. Fabric, SCSI and block drives are set up in two steps,
// construction and then their init call, whose failure only drops the log line. A non-null result
// therefore says nothing about the drive being usable: look at its state. The references are moved
// into the drive, while ipc stays a plain pointer.
std::unique_ptr<KavriPhysicalDrive> create_physical_drive(std::shared_ptr<KavriWinHandle> handle,
                                                          std::shared_ptr<DMASpace> dma,
                                                          std::shared_ptr<GPUDevice> gpu,
                                                          std::shared_ptr<LedControl> led, IPCPage* ipc,
                                                          const kvapi::PhysicalDriveConfig& cfg) {
  // A drive whose set-up failed is returned all the same (missing): the caller decides.
  auto created = [](const KavriPhysicalDrive& pd) {
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd.pd_id, pd.guid, pd_state_name(pd.state), pd.nrq,
                 pd.qlen);
  };
  switch (cfg.pd_type()) {
    case kvapi::PDT_NVME_PCI:
      return std::make_unique<NVMePCIDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(led), ipc,
                                            cfg);
    case kvapi::PDT_NVME_FABRIC: {
      auto pd = std::make_unique<NVMeFabricDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(led),
                                                  ipc, cfg);
      if (pd->init_fabric_drive(0) == 0) created(*pd);
      return pd;
    }
    case kvapi::PDT_SCSI: {
      auto pd =
          std::make_unique<SCSIDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(led), ipc, cfg);
      if (pd->init_scsi_drive(0) == 0) created(*pd);
      return pd;
    }
    case kvapi::PDT_FAKE:
      return std::make_unique<FakeDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(led), ipc, cfg);
    case kvapi::PDT_GENERIC_BLK: {
      auto pd = std::make_unique<BlockDeviceDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(led),
                                                   ipc, cfg);
      // Block drives write their own line instead of calling created(), because theirs also
      // carries the sector count.
      if (pd->init_blk_drive(0) == 0) {
        spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", pd->pd_id, pd->guid,
                     pd_state_name(pd->state), pd->nrq, pd->qlen, pd->sector_num);
      }
      return pd;
    }
    // PDT_NVME_FABRIC_NS ends here as well, so a type reported by resolve_pd_guid can still give
    // null.
    default:
      return nullptr;
  }
}

namespace {

// rfind with position 0 can match only at the very start, so the rest of the text is not searched;
// a text shorter than the prefix gives false.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Prefixes are matched with case. The prefixed kinds set *pd_type before any lookup, so it is
// changed even when a SCSI lookup then fails; the NVMe kinds write both outputs only on success.
// Returns 0, -2 for an unknown NVMe identifier, or the error of the lookup or listing.
int resolve_pd_guid(const std::string& id, std::string* path, uint32_t* pd_type, const NvmeInventory* inventory) {
  if (starts_with(id, "kavri.nvmeof:")) {
    *pd_type = kvapi::PDT_NVME_FABRIC_NS;
    // *path is left as the caller had it.
    return 0;
  }
  if (starts_with(id, "kavri.fake:")) {
    *pd_type = kvapi::PDT_FAKE;
    *path = "kavridev:fake";
    return 0;
  }
  // The prefix is 10 characters long, so "kavri.blk:X" gives the path "X". The bare prefix gives
  // an empty path and still returns 0; nothing here checks that the device exists.
  if (starts_with(id, "kavri.blk:")) {
    *pd_type = kvapi::PDT_GENERIC_BLK;
    *path = id.substr(10);
    return 0;
  }
  if (starts_with(id, "t10.") || starts_with(id, "naa.")) {
    *pd_type = kvapi::PDT_SCSI;
    return scsi_get_devpath_by_wwid(id, path);
  }

  // Declared outside the if because ctrl and ns point into it until the outputs are written.
  NvmeInventory built;
  if (inventory == nullptr) {
    const int result = list_disk_info(&built);
    if (result != 0) return result;
    inventory = &built;
  }
  const NvmeCtrlInfo* ctrl = nullptr;
  const NvmeNsInfo* ns = nullptr;
  if (starts_with(id, "nqn.")) {
    const auto found = inventory->ctrls.find(id);
    // The empty check also guards begin() below, which must not be dereferenced on an empty map.
    if (found == inventory->ctrls.end() || found->second.namespaces.empty()) return -2;
    ctrl = &found->second;
    ns = &ctrl->namespaces.begin()->second;
  } else {
    // Two steps: the namespace identifier gives the controller's NQN and a namespace key, which
    // are then looked up in ctrls. owner is dereferenced further down only when found is valid,
    // which implies that owner is too.
    const auto owner = inventory->ns_ids.find(id);
    const auto found = owner == inventory->ns_ids.end() ? inventory->ctrls.end()
                                                        : inventory->ctrls.find(owner->second.first);
    if (found != inventory->ctrls.end()) {
      const auto namespace_entry = found->second.namespaces.find(owner->second.second);
      if (namespace_entry != found->second.namespaces.end()) {
        ctrl = &found->second;
        ns = &namespace_entry->second;
      }
    }
    if (ns == nullptr) {
      spdlog::error("Cannot find the WWID: {}", log_safe(id));
      return -2;
    }
  }
  *pd_type = disk_has_no_pcie_ctrl(*ctrl) ? kvapi::PDT_NVME_FABRIC : kvapi::PDT_NVME_PCI;
  *path = ns->dev_path;
  return 0;
}

}  // namespace kavri
