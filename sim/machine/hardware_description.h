#pragma once

#include <cstdint>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/machine/device_tree.h"
#include "sim/nvme/controller.h"

namespace sim {

// One NVMe controller of the machine description ("nvme_controllers"):
//
//   { "serial": "KVSIM0001", "model": "Kavri Simulated NVMe", "firmware": "1.0",
//     "vid": 31318, "ssvid": 31318, "version": 66560, "subnqn": "nqn....", "cntlid": 1,
//     "mdts": 5, "mpsmin": 0, "mpsmax": 4, "doorbell_stride_shift": 0,
//     "queue_entries": 1024, "timeout_500ms": 20, "io_queues": 64,
//     "dataset_management": true, "dealloc_reads_zero": true, "write_zeroes": true,
//     "volatile_write_cache": true, "write_cache_enabled": true, "write_cache_limit": 67108864,
//     "pci": { "segment": 0, "bus": 1, "device": 0, "function": 0 }, "numa_node": 0,
//     "binding": "inbox",                 // or "raid": bound to the RAID driver at first boot
//     "doorbell_forwarding": false,       // the RAID driver requires doorbell forwarding
//     "opal": { "password": "secret", "locked": true, "salt": "KAVRI-OPAL-SALT-0001",
//               "try_limit": 5 },           // a self-encrypting drive, attached at every boot
//     "namespaces": [ { "blocks": 8388608, "lba_shift": 9, "image": "nvme/nvme1n1.img",
//                       "nguid": "<32 hex digits>", "eui64": "<16 hex digits>",
//                       "dealloc_reads_zero": true } ] }
//
// Every key but "namespaces" may be left out (the controller model's defaults; "pci"
// defaults to bus 1 + the controller's index). A namespace "image" is a path relative to
// the machine's root (a sparse file that keeps its data across restarts of the machine);
// without it the namespace lives in memory. PCI locations must differ between controllers.
// "model_hex" gives the model's bytes as hexadecimal digits (up to 40 bytes) in place of
// "model", for a model that is not text (a device's bytes need not be UTF-8).
// "dataset_management" gives ONCS bit 2 and, with it, DLFEAT 1 (deallocated blocks read as
// zeros); "dealloc_reads_zero": false keeps Dataset Management but reports DLFEAT 0, for
// every namespace, or for one namespace when given there.
// A self-encrypting drive behind the controller ("opal"): its Admin1 password was set as
// PBKDF2-HMAC-SHA1(password, salt, 75000 iterations, 32 bytes); `locked`: the global range
// is read- and write-locked at every boot (LockOnReset), else unlocked; `try_limit`: Admin1
// failures before it locks out (0: none). Only "password" is required.
struct OpalDesc {
  std::string password;
  bool locked = true;
  std::string salt = "KAVRI-OPAL-SALT-0001";  // the product's fixed salt
  uint32_t try_limit = 5;
};

struct NvmeControllerDesc {
  NvmeControllerConfig config;  // namespace image paths still relative to the root
  PciLocation pci;
  int32_t numa_node = 0;
  bool bound_to_raid = false;  // the binding at first boot; the machine's state keeps changes
  bool doorbell_forwarding = false;
  std::optional<OpalDesc> opal;
};

// The outside RAID driver ("raid_driver"); the key's presence puts the driver in the
// machine, every field may be left out:
//
//   { "version": "3.2.0.0-sim", "processors": 16, "numa_nodes": [0, 1],
//     "kernel_pool_pages": 16384, "gpu_pool_pages": 16384,
//     "instance_id": "ROOT\\KAVRIRAID\\0000", "interface_path": "\\\\?\\root#kavriraid#...",
//     "interface_active": true }
//
// "numa_nodes" left out: node 0 and every node of the NVMe controllers.
struct RaidDriverDesc {
  std::string version = "3.2.0.0-sim";
  uint32_t processors = 16;
  std::vector<uint32_t> numa_nodes;
  uint32_t kernel_pool_pages = 16384;  // 64 MiB per node
  uint32_t gpu_pool_pages = 16384;
  std::u16string instance_id = u"ROOT\\KAVRIRAID\\0000";
  std::u16string interface_path = u"\\\\?\\root#kavriraid#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";
  bool interface_active = true;
};

// False with a reason (naming the offending entry).
bool parse_nvme_controllers(const nlohmann::json& json, std::vector<NvmeControllerDesc>* out, std::string* error);
bool parse_raid_driver(const nlohmann::json& json, RaidDriverDesc* out, std::string* error);

// The NQN a host derives from Identify Controller: SUBNQN up to its first NUL without
// trailing blanks; when that is empty or the version is 0,
// "nqn.2014.08.org.nvmexpress:" + VID and SSVID as four lower-case hex digits each + the
// 20 serial bytes + the 40 model bytes (blank padded), without trailing blanks.
std::string controller_nqn(const NvmeControllerConfig& config);

}  // namespace sim
