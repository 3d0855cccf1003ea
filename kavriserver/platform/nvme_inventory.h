#pragma once

// The NVMe disks of the inbox driver, indexed by their controller's NQN and by the WWID
// of each namespace disk.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace kavri {

struct NvmeNsInfo {
  std::string kind;  // "ns"
  int nsid = 0;
  std::string wwid;
  uint64_t size = 0;  // bytes
  std::string dev_path;
};

struct NvmeCtrlPath {
  std::string kind;      // "ctrl"
  std::string location;  // pci_location_text of the controller
  std::string transport; // "pcie"
  std::string dev_path;
  int numa_node = -1;
};

struct NvmeCtrlInfo {
  std::string name;  // left empty by list_disk_info
  std::string nqn;
  std::string model;
  std::string serial;  // 20 bytes as Identify stores them
  std::string fw_rev;  // 8 bytes as Identify stores them
  std::map<int, NvmeNsInfo> namespaces;
  std::map<std::string, NvmeCtrlPath> paths;  // by kind
};

struct NvmeInventory {
  std::map<std::string, NvmeCtrlInfo> ctrls;                    // by NQN
  std::map<std::string, std::pair<std::string, int>> ns_ids;    // WWID -> {NQN, namespace id}
};

// Fills `inventory` (expected fresh) from the NVMe disks of the inbox driver that are not
// disks of this system's virtual drives. A disk whose controller or disk identity, or
// controller location, cannot be read is left out with one message; no entry is ever
// filed under an empty WWID. 0, or the disk listing's negative result.
int list_disk_info(NvmeInventory* inventory);

// The location / NUMA node of the first controller entry (in key order); "" / -1 when
// there is none.
std::string disk_first_ctrl_name(const NvmeCtrlInfo& info);
int disk_first_ctrl_numa(const NvmeCtrlInfo& info);
// True when no controller entry has the transport "pcie" (also when there is none).
bool disk_has_no_pcie_ctrl(const NvmeCtrlInfo& info);

}  // namespace kavri
