/*
 * Builds an index of the inbox driver's NVMe disks by joining two views of a disk: identity and
 * PCI location from the NVMe side, WWID, model and size from the SCSI side. A disk's path runs
 * through a chain of lookups, and the inventory is written after the last one has passed, so a
 * skipped disk leaves no half-filled entry. The readers below work from a filled controller record
 * and touch no device.
 */
#include "kavriserver/platform/nvme_inventory.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <set>

#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/nvme_storage.h"

namespace kavri {

int list_disk_info(NvmeInventory* inventory) {
  std::set<std::string> disks;
  const int rc = list_disks(&disks, false, true);
  if (rc < 0) {
    spdlog::error("Failed to list disks");
    return rc;
  }
  for (const std::string& path : disks) {
    std::string nqn, model, serial, firmware, transport;
    uint64_t capacity = 0;
    if (kavri_os_nvme_get_info(path, &nqn, &model, &serial, &firmware, &capacity, &transport) != 0) {
      spdlog::debug("Failed to identify nvme ctrl/ns: {}", path);
      continue;
    }
    PciBdf bdf = 0;
    if (get_bdf_by_nqn(nqn, &bdf, false) != 0) {
      spdlog::warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    // A disk without a known NUMA node is still listed; the reset to -1 drops whatever a failed
    // lookup may have left in numa.
    int numa = -1;
    if (get_numa_node_by_nqn(nqn, &numa) != 0) numa = -1;
    NvmeCtrlPath ctrl{"ctrl", pci_location_text(bdf), transport, path, numa};
    std::string wwid;
    uint8_t flag = 0;
    // An empty WWID is a failure here: it would file the disk under no identity.
    if (scsi_get_dev_info(path, &wwid, &model, &capacity, &flag) != 0 || wwid.empty()) {
      spdlog::warn("Failed to get disk info: {}", path);
      continue;
    }
    // The disk's own namespace: a controller's namespaces are disks of their own.
    const uint32_t nsid = nvme_disk_nsid(path, wwid);
    // 0 means the controller could not be identified; an id above INT32_MAX would not fit the int
    // key of the namespaces map.
    if (nsid == 0 || nsid > static_cast<uint32_t>(INT32_MAX)) {
      spdlog::warn("Failed to identify nvme ctrl/ns: {}", path);
      continue;
    }
    const int ns_id = static_cast<int>(nsid);
    // Disks with the same NQN meet in one entry: the later disk replaces the fields and the path,
    // while namespaces with other ids stay.
    NvmeCtrlInfo& info = inventory->ctrls[nqn];
    info.name.clear();
    info.nqn = nqn;
    info.model = model;
    info.serial = serial;
    info.fw_rev = firmware;
    info.namespaces[ns_id] = NvmeNsInfo{"ns", ns_id, wwid, capacity, path};
    info.paths = {{"ctrl", ctrl}};
    inventory->ns_ids[wwid] = {nqn, ns_id};
  }
  return 0;
}

std::string disk_first_ctrl_name(const NvmeCtrlInfo& info) {
  return info.paths.empty() ? std::string() : info.paths.begin()->second.location;
}

int disk_first_ctrl_numa(const NvmeCtrlInfo& info) {
  return info.paths.empty() ? -1 : info.paths.begin()->second.numa_node;
}

bool disk_has_no_pcie_ctrl(const NvmeCtrlInfo& info) {
  for (const auto& [kind, path] : info.paths) {
    if (path.transport == "pcie") return false;
  }
  return true;
}

}  // namespace kavri
