#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/win32/win32.h"

namespace sim {

struct PciLocation {
  uint32_t segment = 0;   // 0..0x1FFFF
  uint32_t bus = 0;       // 0..255
  uint32_t device = 0;    // 0..31
  uint32_t function = 0;  // 0..7
};

// The location text a device on a PCI bus reports as DEVPKEY_Device_LocationInfo:
// "PCI bus 3, device 0, function 0", with "PCI segment 1 bus 3, ..." for a segment other
// than 0.
std::u16string pci_location_text(const PciLocation& pci);

// A property value as SetupDiGetDevicePropertyW returns it: its type and its bytes.
struct PropertyValue {
  DEVPROPTYPE type = 0;
  std::vector<uint8_t> bytes;

  static PropertyValue string(std::u16string_view text);  // UTF-16 with its terminator
  static PropertyValue uint32(uint32_t value);
  static PropertyValue string_list(const std::vector<std::u16string>& texts);
};

struct DeviceInterfaceDesc {
  GUID interface_class{};
  std::u16string path;  // "\\?\..." as SetupAPI reports it
  bool active = true;
};

struct DeviceDesc {
  std::u16string instance_id;  // unique, compared without regard to case
  std::u16string parent;       // the parent's instance id; empty for a root device
  GUID setup_class{};
  bool present = true;
  std::optional<PciLocation> pci;
  // Stored properties. DEVPKEY_Device_Parent and DEVPKEY_Device_InstanceId come from the
  // tree itself, and DEVPKEY_Device_LocationInfo from `pci` unless given here.
  std::vector<std::pair<DEVPROPKEY, PropertyValue>> properties;
  std::vector<DeviceInterfaceDesc> interfaces;
};

// What the stand-ins see of a device or an interface: copies, taken under the tree's lock.
struct DeviceInfo {
  uint32_t devinst = 0;  // the device node number (SP_DEVINFO_DATA.DevInst), from 1
  std::u16string instance_id;
  std::u16string parent;
  GUID setup_class{};
  bool present = true;
  std::optional<PciLocation> pci;
};

struct InterfaceInfo {
  uint64_t id = 0;  // unique within the machine, from 1
  uint32_t devinst = 0;
  GUID interface_class{};
  std::u16string path;
  bool active = true;
  bool device_present = true;
};

// The machine's devices in the order they were added (parents before children), with
// their interfaces and properties. Later parts of the machine (controllers, disks, the
// RAID driver) add their devices here; the SetupAPI stand-in enumerates them.
// Thread-safe.
class DeviceTree {
 public:
  // False with a reason when the instance id or an interface path is empty or taken, the
  // parent is unknown, a PCI location is out of range, or a derived property is given.
  bool add(const DeviceDesc& desc, std::string* error);
  // Removes the device and every device below it. False when there is no such device.
  bool remove(std::u16string_view instance_id);
  bool set_present(std::u16string_view instance_id, bool present);
  bool set_property(std::u16string_view instance_id, const DEVPROPKEY& key, PropertyValue value);
  bool set_interface_active(std::u16string_view path, bool active);

  std::vector<uint32_t> devices() const;
  std::optional<DeviceInfo> device(uint32_t devinst) const;
  std::optional<DeviceInfo> find_device(std::u16string_view instance_id) const;
  std::vector<InterfaceInfo> interfaces(uint32_t devinst) const;
  std::optional<InterfaceInfo> interface_by_id(uint64_t id) const;
  std::optional<InterfaceInfo> find_interface(std::u16string_view path) const;
  // A stored or derived property; nullopt when the device has no such property or the
  // device is gone.
  std::optional<PropertyValue> property(uint32_t devinst, const DEVPROPKEY& key) const;

 private:
  struct Interface {
    uint64_t id;
    DeviceInterfaceDesc desc;
  };
  struct Device {
    uint32_t devinst;
    DeviceDesc desc;
    std::vector<Interface> interfaces;
  };

  const Device* find_locked(std::u16string_view instance_id) const;
  Device* find_locked(std::u16string_view instance_id);
  const Device* by_devinst_locked(uint32_t devinst) const;
  static DeviceInfo info_of(const Device& d);
  static InterfaceInfo info_of(const Device& d, const Interface& i);

  mutable std::mutex mutex_;
  std::vector<Device> devices_;  // guarded by mutex_
  uint32_t next_devinst_ = 1;    // guarded by mutex_
  uint64_t next_interface_ = 1;  // guarded by mutex_
};

bool same_key(const DEVPROPKEY& a, const DEVPROPKEY& b);

}  // namespace sim
