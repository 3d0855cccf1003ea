// SetupAPI enumeration over the machine's device tree.

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "sim/machine/description.h"
#include "sim/machine/device_tree.h"
#include "sim/machine/utf.h"
#include "sim/win32/call.h"
#include "sim/win32/state.h"
#include "sim/win32/win32.h"

using sim::win32::Call;
using sim::win32::DevInfoSet;

namespace {

// Byte offset of the path text inside the detail structure. Buffer sizes are built from this
// offset and not from sizeof, which also counts the one declared character and any padding after
// it.
constexpr DWORD kDetailHeader = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

std::string guid_text(const GUID* guid) { return guid ? sim::format_guid(*guid) : std::string("(null)"); }

// The prefix must fit into the text before the comparison is made, so a shorter text never matches
// and an empty prefix matches everything.
bool starts_with_ci(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && sim::iequals(text.substr(0, prefix.size()), prefix);
}

// Writes the class and both device fields but leaves cbSize as the caller set it. Reserved carries
// the device number back into later calls, which read it there and not from DevInst. If the device
// has left the tree, the class becomes a zero GUID and the number is still returned.
void fill_devinfo(sim::Machine& m, uint32_t devinst, SP_DEVINFO_DATA* data) {
  const auto info = m.devices().device(devinst);
  data->ClassGuid = info ? info->setup_class : GUID{};
  data->DevInst = devinst;
  data->Reserved = devinst;
}

// Reserved keeps the interface id, which SetupDiGetDeviceInterfaceDetailW uses to find the
// interface again.
void fill_interface(const sim::InterfaceInfo& itf, SP_DEVICE_INTERFACE_DATA* data) {
  data->InterfaceClassGuid = itf.interface_class;
  // An interface counts as active only while its device is present. Active and present gives
  // SPINT_ACTIVE, inactive and present gives 0, and an absent device gives SPINT_REMOVED alone,
  // even if the interface is marked active.
  data->Flags = (itf.active && itf.device_present ? SPINT_ACTIVE : 0) | (itf.device_present ? 0 : SPINT_REMOVED);
  data->Reserved = itf.id;
}

}  // namespace

// Walks the device tree once and stores the matching device numbers in a new set, so devices that
// start to match later do not appear in it. When nothing matches, the result is still a valid
// handle, to an empty set. The caller releases it with SetupDiDestroyDeviceInfoList.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND parent, DWORD flags) {
  Call call("SetupDiGetClassDevsW", guid_text(class_guid) + " " + std::to_string(flags));
  // Every entry point asks this before it looks at the handle or validates arguments. Functions
  // that return a set report failure as INVALID_HANDLE_VALUE, not as null.
  if (call.faulted()) return INVALID_HANDLE_VALUE;
  const bool all_classes = (flags & DIGCF_ALLCLASSES) != 0;
  if (!all_classes && !class_guid) return call.fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  sim::Machine& m = call.machine();
  // The added backslash makes the enumerator match a whole first component: "PCI" becomes "PCI\",
  // which accepts "PCI\VEN_1B36..." but not an id that starts with "PCIX\".
  const std::u16string prefix = enumerator ? std::u16string(enumerator) + u"\\" : std::u16string();
  auto set = std::make_shared<DevInfoSet>();
  for (const uint32_t devinst : m.devices().devices()) {
    const auto info = m.devices().device(devinst);
    if (!info) continue;
    if ((flags & DIGCF_PRESENT) && !info->present) continue;
    if (enumerator && !starts_with_ci(info->instance_id, prefix)) continue;
    bool member = all_classes;
    // With DIGCF_DEVICEINTERFACE the GUID names an interface class, and one matching interface is
    // enough, active or not. Without it the GUID is compared with the device's setup class. The
    // dereference is valid in both branches because a null GUID was refused above unless all
    // classes were asked for.
    if (!member && (flags & DIGCF_DEVICEINTERFACE)) {
      for (const auto& itf : m.devices().interfaces(devinst)) member = member || itf.interface_class == *class_guid;
    } else if (!member) {
      member = info->setup_class == *class_guid;
    }
    if (member) set->add(devinst);
  }
  return m.handles().insert(std::move(set), false);
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND parent) {
  Call call("SetupDiCreateDeviceInfoList", guid_text(class_guid));
  if (call.faulted()) return INVALID_HANDLE_VALUE;
  return call.machine().handles().insert(std::make_shared<DevInfoSet>(), false);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO device_info_set) {
  Call call("SetupDiDestroyDeviceInfoList", sim::win32::handle_text(device_info_set));
  if (call.faulted()) return FALSE;
  auto& handles = call.machine().handles();
  // The typed lookup comes first, so a live handle to some other object, such as an event, is
  // refused and stays open. The result of the removal is tested too, so a handle that disappears
  // between the two steps also reports ERROR_INVALID_HANDLE.
  if (!handles.lookup_as<DevInfoSet>(device_info_set) || !handles.remove(device_info_set)) {
    return call.fail(ERROR_INVALID_HANDLE, FALSE);
  }
  return TRUE;
}

// Callers count member_index up from 0 until the call fails with ERROR_NO_MORE_ITEMS. They must
// set cbSize beforehand, since a structure of another size is refused before it is written.
BOOL SetupDiEnumDeviceInfo(HDEVINFO device_info_set, DWORD member_index, PSP_DEVINFO_DATA device_info_data) {
  Call call("SetupDiEnumDeviceInfo", std::to_string(member_index));
  if (call.faulted()) return FALSE;
  const auto set = call.machine().handles().lookup_as<DevInfoSet>(device_info_set);
  if (!set) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if (!device_info_data) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  if (device_info_data->cbSize != sizeof(SP_DEVINFO_DATA)) return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  uint32_t devinst;
  {
    // The lock covers the bounds check and the read together, so the list cannot change between
    // them. It is released before the device tree is consulted.
    std::lock_guard<std::mutex> lock(set->mutex);
    if (member_index >= set->devinsts.size()) return call.fail(ERROR_NO_MORE_ITEMS, FALSE);
    devinst = set->devinsts[member_index];
  }
  fill_devinfo(call.machine(), devinst, device_info_data);
  return TRUE;
}

// Finds the interface by counting matches across the chosen devices, so member_index is a position
// among interfaces of the requested class, not among devices.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                 const GUID* interface_class_guid, DWORD member_index,
                                 PSP_DEVICE_INTERFACE_DATA device_interface_data) {
  Call call("SetupDiEnumDeviceInterfaces", guid_text(interface_class_guid) + " " + std::to_string(member_index));
  if (call.faulted()) return FALSE;
  sim::Machine& m = call.machine();
  const auto set = m.handles().lookup_as<DevInfoSet>(device_info_set);
  if (!set) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if (!interface_class_guid || !device_interface_data) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  if (device_interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  std::vector<uint32_t> devices;
  if (device_info_data) {
    if (device_info_data->cbSize != sizeof(SP_DEVINFO_DATA)) return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
    // The device comes from Reserved, so the structure has to be one that an earlier call filled.
    // The membership test then refuses a device taken from a different set.
    const auto devinst = static_cast<uint32_t>(device_info_data->Reserved);
    if (!set->contains(devinst)) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
    devices.push_back(devinst);
  } else {
    // The list is copied under the lock so that the walk over the tree below runs without holding
    // it.
    std::lock_guard<std::mutex> lock(set->mutex);
    devices = set->devinsts;
  }
  DWORD seen = 0;
  for (const uint32_t devinst : devices) {
    for (const auto& itf : m.devices().interfaces(devinst)) {
      if (itf.interface_class != *interface_class_guid) continue;
      // The counter advances on matching interfaces only. For index 1 with two devices of one
      // match each, the first compares 0 with 1 and goes on, and the second compares 1 with 1 and
      // is returned.
      if (seen++ == member_index) {
        fill_interface(itf, device_interface_data);
        return TRUE;
      }
    }
  }
  return call.fail(ERROR_NO_MORE_ITEMS, FALSE);
}

// Supports the usual two calls: one with a null buffer to learn the size, then one with a buffer
// of that size. The interface is found through the id in Reserved, so the structure must have been
// filled by an enumeration or open call.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO device_info_set, PSP_DEVICE_INTERFACE_DATA device_interface_data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detail_size,
                                      PDWORD required_size, PSP_DEVINFO_DATA device_info_data) {
  Call call("SetupDiGetDeviceInterfaceDetailW", std::to_string(detail_size));
  if (call.faulted()) return FALSE;
  sim::Machine& m = call.machine();
  const auto set = m.handles().lookup_as<DevInfoSet>(device_info_set);
  if (!set) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if (!device_interface_data) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  if (device_interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  if (device_info_data && device_info_data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  const auto itf = m.devices().interface_by_id(device_interface_data->Reserved);
  if (!itf) return call.fail(ERROR_NO_SUCH_DEVICE_INTERFACE, FALSE);
  // The interface may exist on the machine and still be refused, because its device has to belong
  // to this set.
  if (!set->contains(itf->devinst)) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  call.set_detail(std::to_string(detail_size) + " " + sim::narrow(itf->path));

  // The size is in bytes and includes the terminating null. With a header of 4 bytes, a path of 10
  // characters needs 4 + 11 * 2 = 26. It is reported before the buffer is checked, so calls that
  // fail below still deliver it.
  const DWORD needed = kDetailHeader + static_cast<DWORD>((itf->path.size() + 1) * sizeof(WCHAR));
  if (required_size) *required_size = needed;
  if (!detail) {
    if (detail_size != 0) return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
    // The size query still describes the device: callers use it to get SP_DEVINFO_DATA.
    if (device_info_data) fill_devinfo(m, itf->devinst, device_info_data);
    return call.fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  // cbSize must hold the fixed size of the structure, whatever the length of the buffer. The
  // buffer length goes in detail_size and must leave room for at least the terminator.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || detail_size < kDetailHeader + sizeof(WCHAR)) {
    return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  // Filled before the size test, so a buffer that is too short still yields the device while
  // DevicePath stays untouched.
  if (device_info_data) fill_devinfo(m, itf->devinst, device_info_data);
  if (detail_size < needed) return call.fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(detail->DevicePath, itf->path.c_str(), (itf->path.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

// Copies the raw bytes of a property and reports their type. Type and size are written before the
// buffer size is tested, so a caller can pass a null buffer of size 0 first and allocate from the
// answer.
BOOL SetupDiGetDevicePropertyW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                               const DEVPROPKEY* property_key, DEVPROPTYPE* property_type, PBYTE buffer,
                               DWORD buffer_size, PDWORD required_size, DWORD flags) {
  Call call("SetupDiGetDevicePropertyW",
            property_key ? guid_text(&property_key->fmtid) + " " + std::to_string(property_key->pid) : "(null)");
  if (call.faulted()) return FALSE;
  sim::Machine& m = call.machine();
  const auto set = m.handles().lookup_as<DevInfoSet>(device_info_set);
  if (!set) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if (flags != 0) return call.fail(ERROR_INVALID_FLAGS, FALSE);
  if (!device_info_data || !property_key || !property_type) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  if (device_info_data->cbSize != sizeof(SP_DEVINFO_DATA) || (!buffer && buffer_size > 0)) {
    return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  const auto devinst = static_cast<uint32_t>(device_info_data->Reserved);
  if (!set->contains(devinst)) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  // A set keeps the number of a device that has since left the tree, so membership alone does not
  // prove that the device exists.
  if (!m.devices().device(devinst)) return call.fail(ERROR_NO_SUCH_DEVINST, FALSE);
  const auto value = m.devices().property(devinst, *property_key);
  if (!value) return call.fail(ERROR_NOT_FOUND, FALSE);
  *property_type = value->type;
  const auto size = static_cast<DWORD>(value->bytes.size());
  if (required_size) *required_size = size;
  if (buffer_size < size) return call.fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  // A property with no bytes succeeds even with a null buffer, and the test keeps that null
  // pointer away from memcpy.
  if (size > 0) std::memcpy(buffer, value->bytes.data(), size);
  return TRUE;
}

BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO device_info_set, PCWSTR device_path, DWORD open_flags,
                                 PSP_DEVICE_INTERFACE_DATA device_interface_data) {
  Call call("SetupDiOpenDeviceInterfaceW", device_path ? sim::narrow(device_path) : "(null)");
  if (call.faulted()) return FALSE;
  sim::Machine& m = call.machine();
  const auto set = m.handles().lookup_as<DevInfoSet>(device_info_set);
  if (!set) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if (!device_path) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  if ((open_flags & ~DIODI_NO_ADD) != 0) return call.fail(ERROR_INVALID_FLAGS, FALSE);
  if (device_interface_data && device_interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  const auto itf = m.devices().find_interface(device_path);
  if (!itf) return call.fail(ERROR_NO_SUCH_DEVICE_INTERFACE, FALSE);
  // With DIODI_NO_ADD the set stays as it was. The interface data is still filled, but
  // SetupDiGetDeviceInterfaceDetailW refuses it on this set unless the device was already a
  // member.
  if (!(open_flags & DIODI_NO_ADD)) set->add(itf->devinst);
  if (device_interface_data) fill_interface(*itf, device_interface_data);
  return TRUE;
}

BOOL SetupDiOpenDeviceInfoW(HDEVINFO device_info_set, PCWSTR device_instance_id, HWND parent, DWORD open_flags,
                            PSP_DEVINFO_DATA device_info_data) {
  Call call("SetupDiOpenDeviceInfoW", device_instance_id ? sim::narrow(device_instance_id) : "(null)");
  if (call.faulted()) return FALSE;
  sim::Machine& m = call.machine();
  const auto set = m.handles().lookup_as<DevInfoSet>(device_info_set);
  if (!set) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if (!device_instance_id) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  if ((open_flags & ~(DIOD_INHERIT_CLASSDRVS | DIOD_CANCEL_REMOVE)) != 0) return call.fail(ERROR_INVALID_FLAGS, FALSE);
  if (device_info_data && device_info_data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  const auto info = m.devices().find_device(device_instance_id);
  if (!info) return call.fail(ERROR_NO_SUCH_DEVINST, FALSE);
  // The device joins the set whether or not it is present, and from then on the returned data
  // passes the membership checks of later calls on this set.
  set->add(info->devinst);
  if (device_info_data) fill_devinfo(m, info->devinst, device_info_data);
  return TRUE;
}
