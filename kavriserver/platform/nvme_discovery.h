#pragma once

// NVMe controllers through SetupAPI: which are bound to the RAID driver and which are on
// the inbox driver, their identity, the device path of the controller with a given NQN,
// its PCI location and that of its slot, and its NUMA node.

#include <cstdint>
#include <set>
#include <string>

#include "kavriserver/platform/text_conv.h"

namespace kavri {

// A PCI location: function in bits 0-7, device in 8-15, bus in 16-23, segment in 24-40.
// 0 means unknown.
using PciBdf = uint64_t;

inline constexpr char kKavriDriverDesc[] = "Kavri NVMe Controller";
inline constexpr char kInboxNvmeInf[] = "stornvme.inf";

// Extra controller facts some callers ask of the identity query. Only queue_len is set,
// to a marker value: the storage stack cannot tell the others, which stay 0.
struct NvmeCtrlCaps {
  uint32_t reserved = 0;
  uint32_t mdts = 0;        // maximum transfer, a power of two of pages; 0: no limit
  uint32_t lba_shift = 0;   // log2 of the LBA data size
  uint32_t mpsmin = 0;      // minimum memory page size exponent
  uint32_t queue_len = 0;   // maximum queue entries; kNvmeCapsUnknownQueueLen: unset
  uint32_t timeout_ms = 0;  // controller ready time-out; 0: unset
};
inline constexpr uint32_t kNvmeCapsUnknownQueueLen = 0xDEADBEEF;

// Adds the storage-port interface paths of the present, active controllers bound to the
// RAID driver (bound) or on the inbox driver (!bound). Always 0.
int kavri_os_nvme_list(std::set<std::string>* paths, bool bound);

// Identity of the controller at a path: NQN (without trailing blanks), model (40 bytes),
// serial (20), firmware (8), capacity of namespace 1 in bytes, transport ("pcie").
// 0; the negated Windows error when the path does not open; the failed identify's result.
// Outputs are written step by step; the capacity last. `caps`, when given, is cleared and
// its queue_len set to kNvmeCapsUnknownQueueLen before anything else.
int kavri_os_nvme_get_info(const std::string& path, std::string* nqn, std::string* model, std::string* serial,
                           std::string* firmware, uint64_t* capacity, std::string* transport,
                           NvmeCtrlCaps* caps = nullptr);

// The NQN a host derives from Identify Controller data (4096 bytes).
std::string nvme_nqn_from_identify(const uint8_t* identify);
// Bytes of namespace 1 from Identify Namespace data (4096 bytes); false when the size
// cannot be told: an LBA data size of 64 or more, or a byte count beyond 64 bits.
bool nvme_capacity_from_identify(const uint8_t* identify_ns, uint64_t* bytes);

// 0 with the path of the first controller (in path order) of the chosen driver whose NQN
// equals `nqn` without its trailing blanks; -2 when none.
int get_devpath_by_nqn(const std::string& nqn, std::string* path, bool bound);
// PCI location of the controller / of its parent (the slot). 0, -2 or -22.
int get_bdf_by_nqn(const std::string& nqn, PciBdf* bdf, bool bound);
int get_slot_bdf_by_nqn(const std::string& nqn, PciBdf* bdf, bool bound);

// A location text as Windows gives it ("PCI bus 3, device 0, function 0") to a PciBdf;
// 0 for a text that does not match or with a number beyond 32 bits. Segment kept to 17
// bits, bus, device and function to 8.
void parse_pci_location(const WideString& text, PciBdf* bdf);
// "sssss:bb:dd.f", lower-case hexadecimal.
std::string pci_location_text(PciBdf bdf);
inline std::string format_bdf(PciBdf bdf) { return pci_location_text(bdf); }

// NUMA node of the controller with that NQN (inbox first, then bound). 0, -2 or a negated
// Windows error.
int get_numa_node_by_nqn(const std::string& nqn, int* node);
// NUMA node of the device at a path; -1 and the negated Windows error on failure.
int get_numa_node_by_path(const std::string& path, int* node);

}  // namespace kavri
