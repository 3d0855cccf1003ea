#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

// The storage part of a machine description: SCSI disks, volumes and what the firmware
// tells of the machine. (The NVMe controllers are "nvme_controllers"; each namespace of a
// controller on the inbox driver is a disk as well.)
//
//   "scsi_disks": [
//     { "vendor": "Msft", "product": "Virtual Disk", "revision": "1.0", "serial": "KVSYS0001",
//       "blocks": 134217728, "lba_shift": 9,        // 9 or 12
//       "image": "disks/system.img",                // relative to the root; left out: memory
//       "friendly_name": "Msft Virtual Disk SCSI Disk Device",
//       "identifiers": [                            // the device identification page, in order
//         { "type": "naa", "hex": "600224800000000000000000000000a1" },
//         { "type": "vendor_id", "text": "MSFT    Virtual Disk" },
//         { "type": "eui64", "hex": "0011223344556677" },
//         { "type": "scsi_name", "text": "iqn.2024-01.org.example:disk1" },
//         { "type": 5, "hex": "00000001", "association": 1 } ] } ],
//   "volumes": [
//     { "guid": "{6b29fc40-ca47-1067-b31d-00dd010662da}", "mount_points": ["C:\\"],
//       "extents": [ { "disk": "scsi:0", "offset": 1048576, "length": 68718428160 } ] } ],
//   "system_info": { "manufacturer": "Kavri", "model": "KV-1000", "product_version": "1.0",
//                    "bios_version": "KV1.00" }
//
// An extent names its disk as "scsi:<index>" or "nvme:<controller index>" (namespace 1).
// A "friendly_name" beginning with "kavri" marks a disk of the product's own virtual
// drives; a "vendor" of "KAVRI" gives the matching path ("ven_kavri").
struct DiskIdentifierDesc {
  uint32_t type = 0;      // 1 vendor id, 2 EUI-64, 3 NAA, 8 SCSI name string, or any
  uint32_t code_set = 1;  // 1 binary, 2 ASCII, 3 UTF-8
  uint32_t association = 0;
  std::vector<uint8_t> bytes;
};

struct ScsiDiskDesc {
  std::string vendor = "KVSIM";
  std::string product = "Virtual Disk";
  std::string revision = "1.0";
  std::string serial;
  uint64_t blocks = 2 * 1024 * 1024;
  uint32_t lba_shift = 9;
  std::string image;
  std::string friendly_name;  // empty: "<vendor> <product> SCSI Disk Device"
  std::vector<DiskIdentifierDesc> identifiers;
};

struct VolumeExtentDesc {
  std::string disk;  // "scsi:<i>" or "nvme:<i>"
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct VolumeDesc {
  std::string guid;  // "{...}"; the volume is "\\?\Volume{...}\"
  std::vector<std::string> mount_points;  // "C:\" ...
  std::vector<VolumeExtentDesc> extents;
};

struct SystemInfoDesc {
  std::string manufacturer;     // null in WMI when empty
  std::string model;
  std::string product_version;
  std::string bios_version;
};

struct StorageDescription {
  std::vector<ScsiDiskDesc> scsi_disks;
  std::vector<VolumeDesc> volumes;
  SystemInfoDesc system_info;
};

// Each false with a reason naming the offending entry.
bool parse_scsi_disks(const nlohmann::json& json, std::vector<ScsiDiskDesc>* out, std::string* error);
bool parse_volumes(const nlohmann::json& json, std::vector<VolumeDesc>* out, std::string* error);
bool parse_system_info(const nlohmann::json& json, SystemInfoDesc* out, std::string* error);

}  // namespace sim
