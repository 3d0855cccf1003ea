#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine/device_tree.h"
#include "sim/machine/gpu_description.h"
#include "sim/machine/hardware_description.h"
#include "sim/machine/programs.h"
#include "sim/machine/storage_description.h"
#include "sim/pci/pci_config.h"

namespace sim {

// The processor brand of a machine whose description names none. At most 47 characters
// (CPUID leaves 0x80000002-0x80000004 carry 48 bytes with the terminator).
inline constexpr const char* kDefaultCpuBrand = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz";
inline constexpr size_t kMaxCpuBrand = 47;

// A machine description: the JSON file <root>/sim/machine.json, or what a test hands to
// its machine. Format (every key but "format" may be left out; unknown keys are refused):
//
//   {
//     "format": 1,
//     "product_installed": true,      // the install folders under Program Files exist
//     "devices": [                    // parents before their children
//       { "instance_id": "PCI\\VEN_1B36&DEV_000C\\0",
//         "parent": "ACPI\\PNP0A08\\0",
//         "setup_class": "{4D36E97D-E325-11CE-BFC1-08002BE10318}",
//         "present": true,
//         "pci": { "segment": 0, "bus": 0, "device": 1, "function": 0 },
//         "properties": { "DriverDesc": "Standard NVM Express Controller",
//                         "HardwareIds": ["PCI\\VEN_1B36&DEV_0010"],
//                         "{A45C254E-DF1C-4EFD-8020-67D146A850E0} 99": 7 },
//         "interfaces": [ { "class": "{...}", "path": "\\\\?\\...", "active": true } ] } ],
//     "programs": [ { "name": "diskperf.exe", "output": "", "exit_code": 0 } ],
//     "nvme_controllers": [ ... ],    // sim/machine/hardware_description.h
//     "raid_driver": { ... },         // present: the machine has the outside RAID driver
//     "lumport": { "CQE_STEP_LIMIT": 3 }, // with "raid_driver": the virtual miniport is loaded
//                                     // at boot; its registry values, name → DWORD
//     "scsi_disks": [ ... ], "volumes": [ ... ], "system_info": { ... }, // storage_description.h
//     "cpu_brand": "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz"  // CPUID's brand string
//     "gpus": { ... },                // sim/machine/gpu_description.h (default: one GPU)
//     "pci": { ... }                  // slot indicators, the die-variant register: sim/pci/pci_config.h
//   }
//
// Property names: DeviceDesc, HardwareIds, FriendlyName, LocationInfo, PDOName,
// DriverDesc, DriverInfPath, or "{fmtid} pid". A string is DEVPROP_TYPE_STRING, an
// unsigned number DEVPROP_TYPE_UINT32, a list of strings DEVPROP_TYPE_STRING_LIST.
struct Description {
  bool product_installed = true;
  std::vector<DeviceDesc> devices;
  std::vector<std::pair<std::string, FakeProgram>> programs;
  std::vector<NvmeControllerDesc> nvme_controllers;
  std::optional<RaidDriverDesc> raid_driver;
  // The virtual miniport's Parameters values (StorPortRegistryRead), by name; present: the
  // machine loads the miniport when it boots (sim/machine/boot.h).
  std::optional<std::map<std::string, uint32_t>> lumport;
  StorageDescription storage;  // "scsi_disks", "volumes", "system_info": storage_description.h
  std::string cpu_brand = kDefaultCpuBrand;
  GpuSetDesc gpus = default_gpus();
  PciDescription pci;
};

inline constexpr int kDescriptionFormat = 1;

// False with a reason (naming the offending entry) when the JSON does not describe a
// machine.
bool parse_description(const nlohmann::json& json, Description* out, std::string* error);

// The machine a fresh root gets: the product installed, a PCI root complex with one root
// port, six NVMe controllers on the inbox driver (one 4 GiB namespace each, sparse images
// under <root>/nvme: four members of a RAID6 drive group, a hot spare and one for a
// replacement), the outside RAID driver with the virtual miniport, a 64 GiB system disk
// with the volume C:\ and a 4 GiB SCSI data disk (sparse images under <root>/disks), and
// the system tools the product runs around driver changes.
const nlohmann::json& default_description();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", either case.
bool parse_guid(std::string_view text, GUID* out);
std::string format_guid(const GUID& guid);

}  // namespace sim
