#include "kavriserver/platform/pdo_name.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "kavriserver/platform/text_conv.h"

namespace kavri {

int get_pdo_name(KAVRI_BLK_CREATE_PARAM* param) {
  if (std::memchr(param->path, 0, sizeof(param->path)) == nullptr) {
    spdlog::error("get_pdo_name: the device path does not end inside its {} bytes", sizeof(param->path));
    return -22;
  }
  const WideString path = to_wide(param->path, CP_UTF8);
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  int rc = 0;
  SP_DEVICE_INTERFACE_DATA itf{};
  itf.cbSize = sizeof(itf);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  DEVPROPTYPE type = 0;
  if (!SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &itf)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    rc = -2;
  } else if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, nullptr, &device) &&
             GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    // Only the SP_DEVINFO_DATA is wanted: the size query that fails for want of a buffer
    // still fills it.
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
    rc = -22;
  } else {
    std::memset(param->pdo_name, 0, sizeof(param->pdo_name));
    if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_PDOName, &type,
                                   reinterpret_cast<PBYTE>(param->pdo_name), sizeof(param->pdo_name), nullptr, 0) ||
        type != DEVPROP_TYPE_STRING) {
      spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

}  // namespace kavri
