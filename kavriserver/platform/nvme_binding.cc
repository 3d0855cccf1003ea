/*
 * Changes a controller's driver by choosing one entry of the compatible-driver list that Windows
 * builds for the device and installing it. The calls that take an NQN first turn it into an
 * interface path through the discovery code, before bind_lock is taken. change_driver_locked then
 * puts the system commands around bind_nvme_ctrl, with the lock held from the first command to the
 * last. The mutex is not recursive: code that already holds it must call change_driver_locked, not
 * change_driver.
 */
#include "kavriserver/platform/nvme_binding.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <vector>

#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/setupapi_read.h"
#include "kavriserver/service/text_util.h"

namespace kavri {

namespace {

// Serialises every driver change made with the command sequence.
std::mutex bind_lock;

// Compared as a whole path, ignoring case, with the INF file name of a compatible driver; this is
// how the unbind direction finds its driver.
constexpr char kInboxInfPath[] = "C:\\Windows\\INF\\stornvme.inf";

bool equal_nocase(const WCHAR* a, const char* b) {
  const WideString wide = to_wide(b, CP_UTF8);
  return lstrcmpiW(a, wide.c_str()) == 0;
}

// The command sequence around one change; the caller holds bind_lock.
int change_driver_locked(const std::string& path, bool bind) {
  crt_system("diskperf.exe -N >nul 2>&1");
  crt_system("taskkill /F /IM taskmgr* >nul 2>&1");
  crt_system("taskkill /F /IM wmiapsrv* >nul 2>&1");
  const int rc = bind_nvme_ctrl(to_wide(path.c_str(), CP_UTF8), bind);
  crt_system("diskperf.exe -Y >nul 2>&1");
  return rc;
}

int change_driver(const std::string& nqn, const std::string& path, bool bind) {
  int rc;
  {
    // The lock covers the commands and the install together; the result is logged after it is
    // released.
    std::lock_guard<std::mutex> lock(bind_lock);
    rc = change_driver_locked(path, bind);
  }
  const char* what = bind ? "bind" : "unbind";
  if (rc < 0) {
    spdlog::error("{} {} failed", what, nqn);
  } else {
    // Also reached when the controller already had the wanted driver, since bind_nvme_ctrl returns
    // 0 for that.
    spdlog::debug("{} {} done", what, nqn);
  }
  return rc;
}

// Installs the chosen compatible driver of a device; the driver list is built here and
// destroyed before returning.
int install_driver(HDEVINFO set, SP_DEVINFO_DATA* device, bool bind) {
  if (!SetupDiBuildDriverInfoList(set, device, SPDIT_COMPATDRIVER)) {
    spdlog::error("SetupDiBuildDriverInfoList failed: {}", GetLastError());
    return -22;
  }
  int rc = 0;
  bool chosen = false;
  SP_DRVINFO_DATA_W driver{};
  // SetupAPI rejects a structure whose cbSize is not set beforehand.
  driver.cbSize = sizeof(driver);
  for (DWORD index = 0; SetupDiEnumDriverInfoW(set, device, SPDIT_COMPATDRIVER, index, &driver); ++index) {
    DWORD required = 0;
    // With no buffer this call only reports the size needed. It is expected to fail, so its result
    // is not looked at.
    SetupDiGetDriverInfoDetailW(set, device, &driver, nullptr, 0, &required);
    // At least the fixed structure is allocated, so that writing cbSize stays in bounds even when
    // `required` is still 0.
    std::vector<uint8_t> storage(std::max<size_t>(required, sizeof(SP_DRVINFO_DETAIL_DATA_W)), 0);
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(storage.data());
    // cbSize is the size of the fixed structure, not of the longer buffer; the buffer's size goes
    // in as an argument.
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    if (!SetupDiGetDriverInfoDetailW(set, device, &driver, detail, static_cast<DWORD>(storage.size()), nullptr)) {
      spdlog::error("SetupDiGetDriverInfoDetail failed: {}", GetLastError());
      rc = -22;
      break;
    }
    spdlog::debug("Compat Driver: {}", to_narrow(driver.Description, CP_UTF8));
    // Binding goes by the driver's description, unbinding by its INF path. Stopping at the first
    // match leaves `driver` holding the entry that DiInstallDevice is given below.
    chosen = bind ? equal_nocase(driver.Description, kKavriDriverDesc) : equal_nocase(detail->InfFileName, kInboxInfPath);
    if (chosen) break;
    driver.cbSize = sizeof(driver);
  }
  if (rc == 0 && !chosen) {
    // Nothing installed: the controller is not where the caller needs it.
    spdlog::error("No compatible driver to {} found", bind ? "bind to kavri" : "unbind from kavri");
    rc = -22;
  }
  if (rc == 0) {
    spdlog::debug("Set driver to {}", to_narrow(driver.Description, CP_UTF8));
    BOOL reboot = FALSE;
    if (!DiInstallDevice(nullptr, set, device, &driver, 0, &reboot)) {
      spdlog::error("DiInstallDevice failed: {}", GetLastError());
      rc = -22;
    } else if (reboot) {
      // A pending reboot counts as success: rc stays 0 and only this message tells of it.
      spdlog::info("Please reboot to finish!!!\n");
    }
  }
  SetupDiDestroyDriverInfoList(set, device, SPDIT_COMPATDRIVER);
  return rc;
}

// The device of a storage-port interface path in `set`, and its driver description.
int open_device(HDEVINFO set, const WideString& path, SP_DEVINFO_DATA* device, WideString* desc) {
  SP_DEVICE_INTERFACE_DATA itf{};
  itf.cbSize = sizeof(itf);
  if (!SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &itf)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    return -2;
  }
  // Only the SP_DEVINFO_DATA is wanted.
  if (read_interface_device(set, &itf, device) != ERROR_SUCCESS) return -22;
  // Only the interface entry is dropped; the device stays in the set, where the property read
  // below and the later install need it.
  SetupDiDeleteDeviceInterfaceData(set, &itf);
  if (const DWORD error = read_string_property(set, device, DEVPKEY_Device_DriverDesc, 8192, desc);
      error != ERROR_SUCCESS) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", error);
    return -22;
  }
  return 0;
}

}  // namespace

int bind_nvme_ctrl(WideString path, bool bind) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  WideString desc;
  int rc = open_device(set, path, &device, &desc);
  if (rc == 0) {
    // The state is read from the driver's description, the same text install_driver looks for when
    // binding.
    const bool bound = lstrcmpiW(desc.c_str(), to_wide(kKavriDriverDesc, CP_UTF8).c_str()) == 0;
    spdlog::debug("Current driver '{}'; kavri_binded={}, {}", to_narrow(desc.c_str(), CP_UTF8), bound,
                  bind ? "bind to kavri" : "unbind from kavri");
    // Equal flags mean nothing to do: bind=true on a controller with the RAID driver, or
    // bind=false on one without it, leaves rc at 0 and installs nothing.
    if (bind == bound) {
      spdlog::debug("Driver already binded");
    } else {
      rc = install_driver(set, &device, bind);
    }
  }
  if (rc == 0) {
    spdlog::debug("Setting driver done");
  } else {
    spdlog::debug("Setting driver failed");
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

int bind_nvme_by_nqn(const std::string& nqn) {
  spdlog::debug("bind {}", nqn);
  std::string path;
  // Inbox controllers are searched first. The second search only tells an already bound controller
  // from an unknown one, and for an unknown one the first search's code is returned.
  const int rc = get_devpath_by_nqn(nqn, &path, false);
  if (rc == 0) return change_driver(nqn, path, true);
  if (get_devpath_by_nqn(nqn, &path, true) == 0) {
    spdlog::debug("nqn {} binded to kavri", nqn);
    return 0;
  }
  spdlog::error("Failed to get devpath of nqn {}", nqn);
  return rc;
}

int unbind_nvme_by_path(const std::string& nqn, const std::string& path) {
  spdlog::debug("unbind {}", nqn);
  return change_driver(nqn, path, false);
}

int unbind_nvme_by_nqn(const std::string& nqn) {
  spdlog::debug("unbind {}", nqn);
  std::string path;
  const int rc = get_devpath_by_nqn(nqn, &path, true);
  if (rc != 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return change_driver(nqn, path, false);
}

int unbind_unused_nvme(const std::vector<std::string>& configured_ids) {
  std::lock_guard<std::mutex> lock(bind_lock);
  // Decided on the NQN each controller reports now: a path found by an earlier lookup
  // would hand back a configured controller that did not answer that lookup.
  std::set<std::string> configured;
  // Taken by value because rtrim changes the string in place.
  for (std::string id : configured_ids) {
    rtrim(id, " ");
    configured.insert(std::move(id));
  }
  std::set<std::string> bound;
  kavri_os_nvme_list(&bound, true);
  for (const std::string& path : bound) {
    // A controller that does not answer now may be a configured drive: leave it.
    std::string nqn, model, serial, firmware, transport;
    uint64_t capacity = 0;
    // This reads namespace 1 too, so a controller whose capacity cannot be read also fails here
    // and stays bound, even if its NQN was readable.
    const int rc = kavri_os_nvme_get_info(path, &nqn, &model, &serial, &firmware, &capacity, &transport);
    if (rc != 0) {
      spdlog::warn("Leave {} bound: its identity cannot be read ({})", path, rc);
      continue;
    }
    if (configured.count(nqn) != 0) continue;
    spdlog::debug("unbind unused {} ({})", nqn, path);
    // The lock is already held, hence the _locked form. A failed change is logged and the pass
    // goes on with the next controller.
    if (change_driver_locked(path, false) < 0) {
      spdlog::error("unbind {} failed", nqn);
    } else {
      spdlog::debug("unbind {} done", nqn);
    }
  }
  return 0;
}

}  // namespace kavri
