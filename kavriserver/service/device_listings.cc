/*
 * Answers the NVMe and SCSI listings by enumerating the disks anew on each call and checking them
 * against the system disk's identities and the managed drives in `pds`. Both NVMe bodies go
 * through one selection, so the same inventory gives the same disks in the same order in either
 * reply. The SCSI body does its own filtering and keeps managed disks, marked as such. An
 * enumeration error ends the call before a row is added to the reply.
 */
#include "kavriserver/service/device_listings.h"

#include <spdlog/spdlog.h>

#include "kavriserver/platform/disk_storage.h"

namespace kavri {

namespace {

// The system disk's identities and the inventory of the inbox NVMe disks, or false with
// `outcome` failed.
bool nvme_selection(const PdMap& pds, const DeviceEnumeration& enumeration, NvmeInventory* inventory,
                    std::vector<NvmeListEntry>* selected, RpcOutcome& outcome) {
  const std::set<std::string> system_ids = get_system_disk_ids();
  const int rc = enumeration.list_disk_info(inventory);
  if (rc < 0) {
    outcome.fail(grpc::StatusCode::INTERNAL, RpcLog::kWarn) << "Failed to get system NVMe device: " << rc;
    return false;
  }
  *selected = select_nvme_namespaces(*inventory, system_ids, pds);
  return true;
}

}  // namespace

std::vector<NvmeListEntry> select_nvme_namespaces(const NvmeInventory& inventory,
                                                  const std::set<std::string>& system_ids, const PdMap& pds) {
  std::vector<NvmeListEntry> selected;
  for (const auto& [nqn, ctrl] : inventory.ctrls) {
    const bool fabric = disk_has_no_pcie_ctrl(ctrl);
    // A PCIe controller with no namespace is dropped here too, not just one with several.
    if (!fabric && ctrl.namespaces.size() != 1) continue;
    for (const auto& [nsid, ns] : ctrl.namespaces) {
      // With namespaces eui.f1 and eui.f2, a tcp controller gives two entries under those WWIDs; a
      // PCIe controller nqn.a holding eui.a1 gives one entry, nqn.a.
      const std::string& id = fabric ? ns.wwid : nqn;
      // Only the chosen id is compared, so a PCIe controller is matched by its NQN and its
      // namespace's WWID plays no part.
      if (system_ids.count(id) != 0 || pds.count(id) != 0) continue;
      selected.push_back(NvmeListEntry{id, &ctrl, &ns});
    }
  }
  return selected;
}

void list_nvme_drives(const PdMap& pds, const DeviceEnumeration& enumeration, kvapi::NVMeDriveListReply* reply,
                      RpcOutcome& outcome) {
  // The selected entries point into this inventory, so it must stay alive and unchanged until the
  // reply is filled.
  NvmeInventory inventory;
  std::vector<NvmeListEntry> selected;
  if (!nvme_selection(pds, enumeration, &inventory, &selected, outcome)) return;
  for (const NvmeListEntry& entry : selected) {
    kvapi::NVMeDrive* drive = reply->add_nvme_drives();
    drive->set_nqn(entry.id);
    drive->set_model(entry.ctrl->model);
    drive->set_serial(entry.ctrl->serial);
    drive->set_fw_rev(entry.ctrl->fw_rev);
    drive->set_dev_path(entry.ns->dev_path);
    drive->set_capacity(entry.ns->size);
    // The selection has already dropped managed drives, so a row that gets here is unbound.
    drive->set_binded(false);
    drive->set_nsid(entry.ns->nsid);
    drive->set_address(disk_first_ctrl_name(*entry.ctrl));
    drive->set_numa_node(disk_first_ctrl_numa(*entry.ctrl));
  }
}

void list_nvme_paths(const PdMap& pds, const DeviceEnumeration& enumeration, kvapi::NVMeDriveListPathReply* reply,
                     RpcOutcome& outcome) {
  NvmeInventory inventory;
  std::vector<NvmeListEntry> selected;
  if (!nvme_selection(pds, enumeration, &inventory, &selected, outcome)) return;
  for (const NvmeListEntry& entry : selected) reply->add_nvme_paths(entry.ns->dev_path);
}

void list_scsi_drives(const PdMap& pds, const DeviceEnumeration& enumeration, kvapi::SCSIDriveListReply* reply,
                      RpcOutcome& outcome) {
  const std::set<std::string> system_ids = get_system_disk_ids();
  std::set<std::string> paths;
  const int rc = enumeration.scsi_list_disks(&paths);
  if (rc < 0) {
    outcome.fail(grpc::StatusCode::INTERNAL, RpcLog::kWarn) << "Failed to get system SCSI device: " << rc;
    return;
  }
  for (const std::string& path : paths) {
    std::string wwid, model;
    uint64_t size = 0;
    uint8_t flag = 0;
    const int info = scsi_get_dev_info(path, &wwid, &model, &size, &flag);
    // One unreadable disk costs only its own row; the rest are still listed.
    if (info < 0) {
      spdlog::warn("Failed to get info of SCSI disk {}: {}", path, info);
      continue;
    }
    // This check comes before add_scsi_drives, which would already put a row in the reply.
    if (system_ids.count(wwid) != 0) continue;
    kvapi::SCSIDrive* drive = reply->add_scsi_drives();
    drive->set_wwid(wwid);
    drive->set_model(model);
    drive->set_dev_path(path);
    drive->set_capacity(size);
    drive->set_binded(pds.count(wwid) != 0);
  }
}

}  // namespace kavri
