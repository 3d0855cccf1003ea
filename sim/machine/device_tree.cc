/*
 * Keeps the device nodes in one flat vector in which a parent precedes its children: add() ensures
 * this by refusing a parent it cannot find, and remove() relies on it to gather a subtree in one
 * pass. Links between devices are instance id strings, while callers mostly refer to devices by
 * the numbers that add() hands out in rising order. Public methods read and change the vector
 * under one mutex and return copies, so nothing they return points into it. Helpers with _locked
 * in their name expect the lock to be held already.
 */
#include "sim/machine/device_tree.h"

#include <algorithm>
#include <cstring>

#include "sim/machine/utf.h"

namespace sim {

bool same_key(const DEVPROPKEY& a, const DEVPROPKEY& b) { return a.pid == b.pid && a.fmtid == b.fmtid; }

std::u16string pci_location_text(const PciLocation& pci) {
  std::string text = "PCI ";
  if (pci.segment != 0) text += "segment " + std::to_string(pci.segment) + " ";
  text += "bus " + std::to_string(pci.bus) + ", device " + std::to_string(pci.device) +
          ", function " + std::to_string(pci.function);
  return widen(text);
}

PropertyValue PropertyValue::string(std::u16string_view text) {
  PropertyValue v;
  v.type = DEVPROP_TYPE_STRING;
  // One unit more than the text, left zero as the terminator: "AB" gives 3 units, 6 bytes.
  v.bytes.resize((text.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(v.bytes.data(), text.data(), text.size() * sizeof(char16_t));
  return v;
}

PropertyValue PropertyValue::uint32(uint32_t value) {
  PropertyValue v;
  v.type = DEVPROP_TYPE_UINT32;
  v.bytes.resize(sizeof(value));
  std::memcpy(v.bytes.data(), &value, sizeof(value));
  return v;
}

PropertyValue PropertyValue::string_list(const std::vector<std::u16string>& texts) {
  std::u16string joined;
  for (const auto& t : texts) {
    joined += t;
    joined.push_back(0);
  }
  // The extra zero ends the list: {"A", "BC"} becomes A 0 B C 0 0, 6 units or 12 bytes. An empty
  // list is a lone zero, 2 bytes.
  joined.push_back(0);
  PropertyValue v;
  v.type = DEVPROP_TYPE_STRING_LIST;
  v.bytes.resize(joined.size() * sizeof(char16_t));
  std::memcpy(v.bytes.data(), joined.data(), v.bytes.size());
  return v;
}

// The pointer leads into devices_ and holds only until the vector changes, so it must not be kept
// past the lock.
const DeviceTree::Device* DeviceTree::find_locked(std::u16string_view instance_id) const {
  for (const auto& d : devices_) {
    if (iequals(d.desc.instance_id, instance_id)) return &d;
  }
  return nullptr;
}

DeviceTree::Device* DeviceTree::find_locked(std::u16string_view instance_id) {
  for (auto& d : devices_) {
    if (iequals(d.desc.instance_id, instance_id)) return &d;
  }
  return nullptr;
}

const DeviceTree::Device* DeviceTree::by_devinst_locked(uint32_t devinst) const {
  for (const auto& d : devices_) {
    if (d.devinst == devinst) return &d;
  }
  return nullptr;
}

DeviceInfo DeviceTree::info_of(const Device& d) {
  return DeviceInfo{d.devinst, d.desc.instance_id, d.desc.parent, d.desc.setup_class, d.desc.present,
                    d.desc.pci};
}

InterfaceInfo DeviceTree::info_of(const Device& d, const Interface& i) {
  return InterfaceInfo{i.id, d.devinst, i.desc.interface_class, i.desc.path, i.desc.active,
                       d.desc.present};
}

// Checks everything before it changes anything, so a refused description leaves the tree and both
// counters as they were. error may be null.
bool DeviceTree::add(const DeviceDesc& desc, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "device \"" + narrow(desc.instance_id) + "\": " + why;
    return false;
  };
  std::lock_guard<std::mutex> lock(mutex_);
  if (desc.instance_id.empty()) return fail("empty instance id");
  if (find_locked(desc.instance_id)) return fail("instance id already in the tree");
  const Device* parent = desc.parent.empty() ? nullptr : find_locked(desc.parent);
  if (!desc.parent.empty() && !parent) return fail("unknown parent \"" + narrow(desc.parent) + "\"");
  if (desc.pci && (desc.pci->segment > 0x1FFFF || desc.pci->bus > 255 || desc.pci->device > 31 ||
                   desc.pci->function > 7)) {
    return fail("PCI location out of range");
  }
  for (const auto& [key, value] : desc.properties) {
    // property() answers these two from the tree before it looks at stored values, so a stored one
    // would never be read.
    if (same_key(key, DEVPKEY_Device_Parent) || same_key(key, DEVPKEY_Device_InstanceId)) {
      return fail("Parent and InstanceId follow from the tree and cannot be set");
    }
  }
  for (size_t i = 0; i < desc.interfaces.size(); ++i) {
    const auto& path = desc.interfaces[i].path;
    if (path.empty()) return fail("empty interface path");
    // Only earlier entries of the same description need comparing here; the loop after this one
    // covers devices already in the tree, inactive interfaces included.
    for (size_t j = 0; j < i; ++j) {
      if (iequals(desc.interfaces[j].path, path)) return fail("interface path given twice");
    }
    for (const auto& d : devices_) {
      for (const auto& itf : d.interfaces) {
        if (iequals(itf.desc.path, path)) {
          return fail("interface path \"" + narrow(path) + "\" already in the tree");
        }
      }
    }
  }
  Device d{next_devinst_++, desc, {}};
  // The interfaces live in d.interfaces together with their numbers; emptying the description's
  // own list leaves a single copy whose active flag can change.
  d.desc.interfaces.clear();
  // parent points into devices_, so it must be read before the push_back below, which may move the
  // elements.
  if (parent) d.desc.parent = parent->desc.instance_id;  // as the tree spells it
  for (const auto& itf : desc.interfaces) d.interfaces.push_back(Interface{next_interface_++, itf});
  devices_.push_back(std::move(d));
  return true;
}

bool DeviceTree::remove(std::u16string_view instance_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Device* root = find_locked(instance_id);
  if (!root) return false;
  // Children always follow their parent, so one forward pass collects the subtree.
  std::vector<std::u16string> doomed{root->desc.instance_id};
  // With B under A and C under B, removing A picks up B first and then C, whose parent is by then
  // in doomed. The ids are copies, since the erase below shifts the elements.
  for (const auto& d : devices_) {
    if (d.desc.parent.empty()) continue;
    const bool below = std::any_of(doomed.begin(), doomed.end(),
                                   [&](const std::u16string& id) { return iequals(d.desc.parent, id); });
    if (below) doomed.push_back(d.desc.instance_id);
  }
  std::erase_if(devices_, [&](const Device& d) {
    return std::any_of(doomed.begin(), doomed.end(),
                       [&](const std::u16string& id) { return iequals(d.desc.instance_id, id); });
  });
  return true;
}

// Changes this node alone; devices below it keep their own flag. Its interfaces keep their active
// flag too and report the new state through device_present.
bool DeviceTree::set_present(std::u16string_view instance_id, bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device* d = find_locked(instance_id);
  if (!d) return false;
  d->desc.present = present;
  return true;
}

bool DeviceTree::set_property(std::u16string_view instance_id, const DEVPROPKEY& key,
                              PropertyValue value) {
  // Needs no lock, as only the key is looked at. LocationInfo is allowed: a stored value takes
  // precedence over the text made from pci.
  if (same_key(key, DEVPKEY_Device_Parent) || same_key(key, DEVPKEY_Device_InstanceId)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Device* d = find_locked(instance_id);
  if (!d) return false;
  for (auto& [k, v] : d->desc.properties) {
    if (same_key(k, key)) {
      v = std::move(value);
      return true;
    }
  }
  d->desc.properties.emplace_back(key, std::move(value));
  return true;
}

bool DeviceTree::set_interface_active(std::u16string_view path, bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& d : devices_) {
    for (auto& itf : d.interfaces) {
      if (iequals(itf.desc.path, path)) {
        itf.desc.active = active;
        return true;
      }
    }
  }
  return false;
}

// A snapshot: a device may be removed before the caller uses its number, and device() then gives
// nullopt.
std::vector<uint32_t> DeviceTree::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> out;
  out.reserve(devices_.size());
  for (const auto& d : devices_) out.push_back(d.devinst);
  return out;
}

std::optional<DeviceInfo> DeviceTree::device(uint32_t devinst) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Device* d = by_devinst_locked(devinst);
  if (!d) return std::nullopt;
  return info_of(*d);
}

std::optional<DeviceInfo> DeviceTree::find_device(std::u16string_view instance_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Device* d = find_locked(instance_id);
  if (!d) return std::nullopt;
  return info_of(*d);
}

std::vector<InterfaceInfo> DeviceTree::interfaces(uint32_t devinst) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<InterfaceInfo> out;
  const Device* d = by_devinst_locked(devinst);
  if (!d) return out;
  for (const auto& itf : d->interfaces) out.push_back(info_of(*d, itf));
  return out;
}

std::optional<InterfaceInfo> DeviceTree::interface_by_id(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : devices_) {
    for (const auto& itf : d.interfaces) {
      if (itf.id == id) return info_of(d, itf);
    }
  }
  return std::nullopt;
}

std::optional<InterfaceInfo> DeviceTree::find_interface(std::u16string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : devices_) {
    for (const auto& itf : d.interfaces) {
      if (iequals(itf.desc.path, path)) return info_of(d, itf);
    }
  }
  return std::nullopt;
}

std::optional<PropertyValue> DeviceTree::property(uint32_t devinst, const DEVPROPKEY& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Device* d = by_devinst_locked(devinst);
  if (!d) return std::nullopt;
  if (same_key(key, DEVPKEY_Device_InstanceId)) return PropertyValue::string(d->desc.instance_id);
  if (same_key(key, DEVPKEY_Device_Parent)) {
    // A root device has no parent property at all, rather than an empty one.
    if (d->desc.parent.empty()) return std::nullopt;
    return PropertyValue::string(d->desc.parent);
  }
  for (const auto& [k, v] : d->desc.properties) {
    if (same_key(k, key)) return v;
  }
  // Reached only when no stored LocationInfo was found, so the PCI text is a fallback.
  if (same_key(key, DEVPKEY_Device_LocationInfo) && d->desc.pci) {
    return PropertyValue::string(pci_location_text(*d->desc.pci));
  }
  return std::nullopt;
}

}  // namespace sim
