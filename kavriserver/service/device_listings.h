#pragma once

// The device listings: the NVMe namespaces and SCSI disks of the machine that an operator
// can turn into physical drives. The handlers (NVMeDriveList, NVMeDriveListPath,
// SCSIDriveList) hold the service lock for the whole call and are not gated; they call the
// bodies below.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/nvme_inventory.h"
#include "kavriserver/service/rpc_frame.h"
#include "kavriserver/service/service_deps.h"

namespace kavri {

// One namespace the NVMe listings offer, pointing into the inventory it was selected from.
struct NvmeListEntry {
  // What PhysicalDriveCreate takes for it: the controller's NQN, or the namespace's WWID
  // for a controller without a PCIe path (a fabric controller).
  std::string id;
  const NvmeCtrlInfo* ctrl = nullptr;
  const NvmeNsInfo* ns = nullptr;
};

// The namespaces both NVMe listings show, controllers in NQN order and namespaces in id
// order: every namespace of a fabric controller, and the one namespace of a PCIe
// controller that has exactly one (a PCIe controller with several is never offered: the
// drive takes a whole controller). A namespace is left out when its id is among the
// system disk's identities or is the guid of a managed drive.
std::vector<NvmeListEntry> select_nvme_namespaces(const NvmeInventory& inventory,
                                                  const std::set<std::string>& system_ids, const PdMap& pds);

// The enumerations the listings make; the storage stack's own unless a test fails one.
struct DeviceEnumeration {
  std::function<int(NvmeInventory* inventory)> list_disk_info = [](NvmeInventory* inventory) {
    return kavri::list_disk_info(inventory);
  };
  std::function<int(std::set<std::string>* paths)> scsi_list_disks = [](std::set<std::string>* paths) {
    return kavri::scsi_list_disks(paths);
  };
};

// The bodies of the three handlers; the caller holds the service lock. A failed enumeration
// fails `outcome` with INTERNAL, logged at warn level with the method's prefix.
void list_nvme_drives(const PdMap& pds, const DeviceEnumeration& enumeration, kvapi::NVMeDriveListReply* reply,
                      RpcOutcome& outcome);
void list_nvme_paths(const PdMap& pds, const DeviceEnumeration& enumeration, kvapi::NVMeDriveListPathReply* reply,
                     RpcOutcome& outcome);
// A disk whose identity cannot be read is left out with a warning.
void list_scsi_drives(const PdMap& pds, const DeviceEnumeration& enumeration, kvapi::SCSIDriveListReply* reply,
                      RpcOutcome& outcome);

}  // namespace kavri
