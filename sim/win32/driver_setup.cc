// The SetupAPI driver functions over the storage stack: compatible-driver lists and
// DiInstallDevice, whose effect is the binding of an NVMe controller.

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/win32/call.h"
#include "sim/win32/state.h"
#include "sim/win32/win32.h"

using sim::win32::Call;
using sim::win32::DevInfoSet;

namespace {

// Byte offset of the variable part of the detail record. SetupDiGetDriverInfoDetailW adds the size
// of the hardware id text to it, so tail padding of the structure is not counted.
constexpr DWORD kDetailFixed = offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID);

// The driver lists built, by machine, set and device. A list is dropped by
// SetupDiDestroyDriverInfoList; one that a caller never destroys stays, as a leak would.
std::mutex built_mutex;
std::set<std::tuple<const sim::Machine*, HDEVINFO, uint32_t>> built;  // guarded by built_mutex

// Takes built_mutex itself, and std::mutex is not recursive, so a caller must not hold the lock
// already. The answer describes the moment of the lookup; the lock is released on return.
bool is_built(const sim::Machine& m, HDEVINFO set, uint32_t devinst) {
  std::lock_guard<std::mutex> lock(built_mutex);
  return built.count({&m, set, devinst}) != 0;
}

// The device of a SP_DEVINFO_DATA that belongs to the set: its instance id, or an error.
DWORD device_of(sim::Machine& m, HDEVINFO handle, PSP_DEVINFO_DATA data, uint32_t* devinst, std::u16string* id) {
  // lookup_as gives null both for an unknown handle and for a handle of another kind, so one test
  // covers the two.
  const auto set = m.handles().lookup_as<DevInfoSet>(handle);
  if (!set) return ERROR_INVALID_HANDLE;
  if (!data) return ERROR_INVALID_PARAMETER;  // drivers of the set's class: not served
  // The caller's size field is checked before Reserved is read, since a structure of another size
  // may not have that field in the same place.
  if (data->cbSize != sizeof(SP_DEVINFO_DATA)) return ERROR_INVALID_USER_BUFFER;
  *devinst = static_cast<uint32_t>(data->Reserved);
  // Reserved carries the device instance number but lies in the caller's memory, so it counts only
  // if the set really holds that device.
  if (!set->contains(*devinst)) return ERROR_INVALID_PARAMETER;
  // Membership in the set does not prove that the device tree still knows the device, hence a
  // second lookup with its own error.
  const auto info = m.devices().device(*devinst);
  if (!info) return ERROR_NO_SUCH_DEVINST;
  *id = info->instance_id;
  // Both outputs are meaningful only with this 0. On some errors devinst has already been written
  // with a number that was then refused.
  return 0;
}

// Copies at most capacity - 1 characters and always ends the text: with a capacity of 4, "oem42"
// becomes "oem". The capacity counts WCHARs, not bytes, and must be at least 1, because capacity -
// 1 would wrap at 0.
void copy_text(const std::u16string& text, WCHAR* out, size_t capacity) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

// The driver a SP_DRVINFO_DATA names (its Reserved is the index + 1), or null.
const sim::StorageStack::DriverPackage* driver_of(const std::vector<sim::StorageStack::DriverPackage>& drivers,
                                                  const SP_DRVINFO_DATA_W* data) {
  // The size is tested first; until it matches, Reserved is not read.
  if (!data || data->cbSize != sizeof(SP_DRVINFO_DATA_V2_W)) return nullptr;
  // Numbering from 1 makes a zeroed structure name no driver. With two drivers, Reserved 2 gives
  // drivers[1], while 0 and 7 give null.
  if (data->Reserved == 0 || data->Reserved > drivers.size()) return nullptr;
  // The pointer leads into the caller's vector, so it is valid only as long as that vector lives
  // unchanged.
  return &drivers[data->Reserved - 1];
}

// The driver that a SP_DRVINFO_DATA names in the device's built list: 0 with its package
// (and the device's instance id), or the error the calling function fails with.
DWORD selected_driver(sim::Machine& m, HDEVINFO set, PSP_DEVINFO_DATA device, const SP_DRVINFO_DATA_W* driver,
                      std::u16string* id, sim::StorageStack::DriverPackage* out) {
  uint32_t devinst = 0;
  if (const DWORD e = device_of(m, set, device, &devinst, id); e != 0) return e;
  // A driver entry kept from an earlier enumeration is refused once its list has been destroyed.
  if (!is_built(m, set, devinst)) return ERROR_INVALID_PARAMETER;
  // The packages are fetched anew on each call; `built` records only that a list exists. An entry
  // therefore keeps its meaning only while compatible_drivers returns the same order for the
  // device.
  const auto drivers = m.storage().compatible_drivers(*id);
  // d points into the local vector above, which is why the package is copied out before returning.
  const auto* d = driver_of(drivers, driver);
  if (!d) return ERROR_INVALID_PARAMETER;
  *out = *d;
  return 0;
}

}  // namespace

// Marks the device's list as built without computing it; enumeration fetches the packages later. A
// class driver list is accepted but not recorded, so enumerating it ends at once with
// ERROR_NO_MORE_ITEMS.
BOOL SetupDiBuildDriverInfoList(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data, DWORD driver_type) {
  Call call("SetupDiBuildDriverInfoList", std::to_string(driver_type));
  if (call.faulted()) return FALSE;
  if (driver_type != SPDIT_COMPATDRIVER && driver_type != SPDIT_CLASSDRIVER) {
    return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  uint32_t devinst = 0;
  std::u16string id;
  if (const DWORD e = device_of(call.machine(), device_info_set, device_info_data, &devinst, &id); e != 0) {
    return call.fail(e, FALSE);
  }
  call.set_detail(std::to_string(driver_type) + " " + sim::narrow(id));
  if (driver_type == SPDIT_COMPATDRIVER) {
    // The set holds a key once, so building twice is the same as building once, and a single
    // destroy undoes both.
    std::lock_guard<std::mutex> lock(built_mutex);
    built.insert({&call.machine(), device_info_set, devinst});
  }
  return TRUE;
}

// Returns one driver per call by index. The caller counts up from 0 until ERROR_NO_MORE_ITEMS, and
// hands the filled structure on to SetupDiGetDriverInfoDetailW or DiInstallDevice, which find the
// package again through Reserved.
BOOL SetupDiEnumDriverInfoW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data, DWORD driver_type,
                            DWORD member_index, PSP_DRVINFO_DATA_W driver_info_data) {
  Call call("SetupDiEnumDriverInfoW", std::to_string(member_index));
  if (call.faulted()) return FALSE;
  sim::Machine& m = call.machine();
  uint32_t devinst = 0;
  std::u16string id;
  if (const DWORD e = device_of(m, device_info_set, device_info_data, &devinst, &id); e != 0) {
    return call.fail(e, FALSE);
  }
  if (!driver_info_data) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  if (driver_info_data->cbSize != sizeof(SP_DRVINFO_DATA_V2_W)) return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  // A list that was not built looks like an empty one: the caller gets the same error as at the
  // end of an enumeration.
  if (driver_type != SPDIT_COMPATDRIVER || !is_built(m, device_info_set, devinst)) {
    return call.fail(ERROR_NO_MORE_ITEMS, FALSE);
  }
  const auto drivers = m.storage().compatible_drivers(id);
  // The index is tested before the output is touched, so the call that ends an enumeration leaves
  // the caller's last entry intact.
  if (member_index >= drivers.size()) return call.fail(ERROR_NO_MORE_ITEMS, FALSE);
  const auto& d = drivers[member_index];
  // The size is saved across the memset. Were it left at 0, a caller reusing the structure for the
  // next index would fail the size check above.
  const DWORD size = driver_info_data->cbSize;
  std::memset(driver_info_data, 0, sizeof(*driver_info_data));
  driver_info_data->cbSize = size;
  driver_info_data->DriverType = SPDIT_COMPATDRIVER;
  // The link back to the package, index + 1 as driver_of expects: the entry for index 0 stores 1.
  driver_info_data->Reserved = member_index + 1;
  copy_text(d.description, driver_info_data->Description, LINE_LEN);
  copy_text(d.description, driver_info_data->MfgName, LINE_LEN);
  copy_text(d.provider, driver_info_data->ProviderName, LINE_LEN);
  call.set_detail(std::to_string(member_index) + " " + sim::narrow(d.description));
  return TRUE;
}

// Works in two steps for the caller: a first call with no buffer learns the size, a second one
// with a buffer of that size gets the paths, the description and the hardware id.
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                 PSP_DRVINFO_DATA_W driver_info_data, PSP_DRVINFO_DETAIL_DATA_W detail,
                                 DWORD detail_size, PDWORD required_size) {
  Call call("SetupDiGetDriverInfoDetailW", std::to_string(detail_size));
  if (call.faulted()) return FALSE;
  sim::Machine& m = call.machine();
  std::u16string id;
  sim::StorageStack::DriverPackage driver;
  if (const DWORD e = selected_driver(m, device_info_set, device_info_data, driver_info_data, &id, &driver); e != 0) {
    return call.fail(e, FALSE);
  }
  const auto* d = &driver;
  // The 2 extra characters are the id's own terminator and the empty string that ends a list of
  // strings. An id of 13 characters needs 15 WCHARs, so 30 bytes after the fixed part.
  const DWORD needed = kDetailFixed + static_cast<DWORD>((d->hardware_id.size() + 2) * sizeof(WCHAR));
  // Stored before the buffer is judged, so that a call failing for lack of space still tells the
  // size.
  if (required_size) *required_size = needed;
  // No buffer with size 0 is the size query, which answers ERROR_INSUFFICIENT_BUFFER; no buffer
  // with another size contradicts itself.
  if (!detail) {
    if (detail_size != 0) return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
    return call.fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  // cbSize is the size of the bare structure, detail_size that of the whole buffer. The second
  // must cover the structure before its fixed fields are written.
  if (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W) || detail_size < sizeof(SP_DRVINFO_DETAIL_DATA_W)) {
    return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  detail->InfDate = FILETIME{};
  detail->CompatIDsOffset = 0;
  detail->CompatIDsLength = 0;
  detail->Reserved = 0;
  copy_text(d->section, detail->SectionName, LINE_LEN);
  copy_text(d->inf_path, detail->InfFileName, MAX_PATH);
  copy_text(d->description, detail->DrvDescription, LINE_LEN);
  // This test comes after the fixed fields on purpose of the contract: a caller passing just the
  // bare structure gets the names and the INF path, although the call fails.
  if (detail_size < needed) return call.fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  // Copies the id with its terminator; the next line adds the second zero. For 13 characters that
  // is 14 WCHARs copied and index 14 cleared, exactly the 15 counted in `needed`.
  std::memcpy(detail->HardwareID, d->hardware_id.c_str(), (d->hardware_id.size() + 1) * sizeof(WCHAR));
  detail->HardwareID[d->hardware_id.size() + 1] = 0;
  return TRUE;
}

// Forgets that the list was built, after the same device checks as the other calls. Erasing an
// absent key does nothing, so destroying a list that was not built also succeeds.
BOOL SetupDiDestroyDriverInfoList(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data, DWORD driver_type) {
  Call call("SetupDiDestroyDriverInfoList", std::to_string(driver_type));
  if (call.faulted()) return FALSE;
  uint32_t devinst = 0;
  std::u16string id;
  if (const DWORD e = device_of(call.machine(), device_info_set, device_info_data, &devinst, &id); e != 0) {
    return call.fail(e, FALSE);
  }
  std::lock_guard<std::mutex> lock(built_mutex);
  built.erase({&call.machine(), device_info_set, devinst});
  return TRUE;
}

BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO device_info_set, PSP_DEVICE_INTERFACE_DATA device_interface_data) {
  Call call("SetupDiDeleteDeviceInterfaceData", sim::win32::handle_text(device_info_set));
  if (call.faulted()) return FALSE;
  if (!call.machine().handles().lookup_as<DevInfoSet>(device_info_set)) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if (!device_interface_data) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  if (device_interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return call.fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  return TRUE;
}

// Resolves the chosen entry to its package, finds the controller behind the device and binds it as
// the package's raid flag says. The list must be built and still present when this is called.
BOOL DiInstallDevice(HWND parent, HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                     PSP_DRVINFO_DATA_W driver_info_data, DWORD flags, PBOOL need_reboot) {
  // The journal names the driver asked for, also when the call is failed on purpose.
  std::u16string asked;
  // Description is read only once the size matches, and the loop stops at LINE_LEN even if the
  // caller's text has no terminator.
  if (driver_info_data && driver_info_data->cbSize == sizeof(SP_DRVINFO_DATA_V2_W)) {
    for (DWORD i = 0; i < LINE_LEN && driver_info_data->Description[i] != 0; ++i) {
      asked.push_back(driver_info_data->Description[i]);
    }
  }
  Call call("DiInstallDevice", sim::narrow(asked));
  // Cleared before the first failure exit, so a caller that looks at it after a failed call does
  // not read its own old value.
  if (need_reboot) *need_reboot = FALSE;
  if (call.faulted()) return FALSE;
  sim::Machine& m = call.machine();
  std::u16string id;
  sim::StorageStack::DriverPackage driver;
  if (const DWORD e = selected_driver(m, device_info_set, device_info_data, driver_info_data, &id, &driver); e != 0) {
    return call.fail(e, FALSE);
  }
  const auto* d = &driver;
  call.set_detail(sim::narrow(id) + " " + sim::narrow(asked));
  // A device can be in a set without being a controller, a disk for example; it then has no index
  // and cannot be bound.
  const auto index = m.storage().controller_by_instance_id(id);
  if (!index) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  std::string error;
  if (!m.storage().set_bound(*index, d->raid, &error)) return call.fail(ERROR_GEN_FAILURE, FALSE);
  // Asked only after the binding has succeeded; the failures above leave the FALSE stored at the
  // start.
  if (need_reboot) *need_reboot = m.storage().install_needs_reboot() ? TRUE : FALSE;
  return TRUE;
}
