#pragma once

// PCI configuration spaces of the machine: the root ports the storage stack puts above its
// NVMe controllers (the drive slots) and, when described, the processor device at
// 0000:ff:1e.3. They are files in the layout libpci's Linux sysfs method reads,
//
//   <dir>/devices/<domain>:<bus>:<dev>.<fn>/config     (4096 bytes each)
//
// with the domain in at least four lower-case hex digits (five for 0x10000 and above),
// bus and device in two, the function in one. The product's libpci is pointed at <dir>
// (sysfs.path), reads and writes these files itself; tests read and steer them here.
// Every start of the machine writes them afresh from the description, so a slot's
// indicators are back to their power-on state after a restart.
//
// Layout of a slot port (a type 1 header, vendor 1B36, device 000C, class 060400):
//   0x34 capability pointer 0x40
//   0x40 power management (id 01) -> 0x48 MSI (id 05) -> 0x60 PCI Express (id 10), last
//   0x60 + 0x02 PCI Express Capabilities: version 2, root port, slot implemented
//   0x60 + 0x14 Slot Capabilities: power controller present, hot-plug surprise and capable,
//               attention indicator present (bit 3) and power indicator present (bit 4) as
//               described, physical slot number (bits 19-31) = controller index + 1
//   0x60 + 0x18 Slot Control: presence-detect-changed, hot-plug-interrupt and link-state-
//               changed enables, attention indicator off, power indicator on (0x11E8);
//               an indicator the slot lacks starts at 00b
//   0x60 + 0x1A Slot Status: presence detect state
// The processor device (vendor 8086) has no capability list; byte 0x94 is the described
// value. Nothing here refuses a write: what libpci writes stays in the file.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct PciAddress {
  uint32_t domain = 0;    // 0..0x1FFFF
  uint32_t bus = 0;       // 0..255
  uint32_t device = 0;    // 0..31
  uint32_t function = 0;  // 0..7
};

// Indicator Control values of Slot Control (bits 7:6 attention, 9:8 power).
enum class PciIndicator : uint8_t { kReserved = 0, kOn = 1, kBlink = 2, kOff = 3 };

struct PciSlotIndicators {
  bool attention = true;
  bool power = true;
};

// The description's "pci" key (every key may be left out; unknown keys are refused):
//
//   "pci": { "slot_indicators": ["attention", "power"],              // every slot port
//            "slots": [ { "controller": 1, "indicators": ["power"] } ],  // one slot port
//            "die_variant_register": 64 }   // byte 0x94 of 0000:ff:1e.3; without it the
//                                           // machine has no such device
//
// An indicator listed is present in Slot Capabilities; [] gives a slot without indicators.
struct PciDescription {
  PciSlotIndicators slot_indicators;
  std::map<size_t, PciSlotIndicators> slots;  // by NVMe controller index
  std::optional<uint8_t> die_variant_register;
};

// False with a reason naming the offending entry.
bool parse_pci_description(const nlohmann::json& json, PciDescription* out, std::string* error);

// One root port above an NVMe controller.
struct PciSlotPort {
  PciAddress address;
  uint32_t secondary_bus = 0;  // the controller's bus
};

inline constexpr uint32_t kPciConfigSize = 4096;
inline constexpr uint32_t kPciSlotPcieCap = 0x60;
inline constexpr uint32_t kPciSlotCapabilities = kPciSlotPcieCap + 0x14;
inline constexpr uint32_t kPciSlotControl = kPciSlotPcieCap + 0x18;
inline constexpr uint32_t kPciSlotStatus = kPciSlotPcieCap + 0x1A;
inline constexpr uint16_t kPciSlotControlPowerOn = 0x11E8;
inline constexpr PciAddress kPciDieVariantDevice{0, 0xFF, 0x1E, 3};
inline constexpr uint32_t kPciDieVariantOffset = 0x94;

// "dddd:bb:dd.f" as the folder of a device is named.
std::string pci_device_name(const PciAddress& address);

class PciConfigSpaces {
 public:
  // Removes <dir>/devices and writes the spaces again: one per slot port (index i is NVMe
  // controller i; a port whose address an earlier one has is not written twice) and the
  // processor device when described. Null with a reason when a file cannot be written.
  static std::unique_ptr<PciConfigSpaces> create(std::string dir, const PciDescription& description,
                                                 std::vector<PciSlotPort> slot_ports, std::string* error);

  // What libpci's sysfs.path is set to.
  const std::string& sysfs_path() const { return dir_; }
  std::string config_path(const PciAddress& address) const;

  size_t slot_count() const { return slot_ports_.size(); }
  // The port above NVMe controller `controller` (which must be below slot_count()).
  const PciAddress& slot_address(size_t controller) const { return slot_ports_[controller].address; }

  // Width 1, 2 or 4 bytes, little-endian, within the 4096 bytes. False when the device has
  // no configuration space (or its file is gone), or for another width or range.
  bool read(const PciAddress& address, uint32_t offset, int width, uint32_t* value) const;
  bool write(const PciAddress& address, uint32_t offset, int width, uint32_t value);

  // What slot port `controller` shows, read from its file now; 0 when unreadable.
  uint32_t slot_capabilities(size_t controller) const;
  uint16_t slot_control(size_t controller) const;
  PciIndicator attention_indicator(size_t controller) const;
  PciIndicator power_indicator(size_t controller) const;

 private:
  PciConfigSpaces(std::string dir, std::vector<PciSlotPort> slot_ports)
      : dir_(std::move(dir)), slot_ports_(std::move(slot_ports)) {}

  const std::string dir_;
  const std::vector<PciSlotPort> slot_ports_;
};

}  // namespace sim
