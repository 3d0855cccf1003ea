#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

// One GPU of the machine description ("gpus": { "devices": [...] }):
//
//   { "name": "Kavri Simulated GPU", "major": 8, "minor": 6, "multiprocessors": 28,
//     "memory_mib": 16384, "uuid": "<32 hex digits>",
//     "pci": { "segment": 0, "bus": 33, "device": 0 },
//     "driver_model": "tcc", "pending_driver_model": "tcc",   // or "wddm", "mcdm"
//     "sm_clock_mhz": 1755, "memory_clock_mhz": 7000, "p2p_tokens": true }
//
// Every key may be left out. "p2p_tokens": the driver answers the peer-to-peer token query
// of a device allocation (what BAR1 support is probed with).
struct GpuDesc {
  std::string name = "Kavri Simulated GPU";
  int major = 8;
  int minor = 6;
  int multiprocessors = 28;
  uint64_t memory_mib = 16384;
  std::array<uint8_t, 16> uuid{};
  uint32_t pci_segment = 0, pci_bus = 0x21, pci_device = 0;
  int driver_model = 1;          // NVML's values: 0 WDDM, 1 TCC, 2 MCDM
  int pending_driver_model = 1;  // what the next reboot gives
  uint32_t sm_clock_mhz = 1755;  // the natural SM clock
  uint32_t memory_clock_mhz = 7000;
  bool p2p_tokens = true;
};

// "gpus": { "driver_version": 13000, "devices": [ ... ] }. Without the key the machine has
// one default GPU (the UUID of GPU i is 4b 56 53 49 4d 47 50 55 00 .. 00 i) and driver
// version 13000; "devices": [] is a machine without a GPU.
struct GpuSetDesc {
  int driver_version = 13000;  // cudaDriverGetVersion: 1000 x major + 10 x minor
  std::vector<GpuDesc> devices;
};

GpuSetDesc default_gpus();
// False with a reason naming the offending entry.
bool parse_gpus(const nlohmann::json& json, GpuSetDesc* out, std::string* error);

}  // namespace sim
