/*
 * Fills in a record's PDO name from its interface path. The path is checked and widened, its
 * interface is opened in a temporary device list, and the setupapi_read helpers then supply the
 * device and its property. Once the list exists, every outcome passes through rc to the single
 * cleanup at the end.
 */
#include "kavriserver/platform/pdo_name.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "kavriserver/platform/setupapi_read.h"
#include "kavriserver/platform/text_conv.h"

namespace kavri {

int get_pdo_name(KAVRI_BLK_CREATE_PARAM* param) {
  // Has to come first, as the conversion is given no length and relies on the terminator.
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
  constexpr size_t kChars = sizeof(param->pdo_name) / sizeof(WCHAR);
  WideString name;
  if (!SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &itf)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    rc = -2;
  } else if (read_interface_device(set, &itf, &device) != ERROR_SUCCESS) {
    rc = -22;  // logged with its error
  } else {
    // From here a failure leaves the field zeroed; earlier failures leave it untouched. The zeros
    // also terminate the name, which is copied without a terminator.
    std::memset(param->pdo_name, 0, sizeof(param->pdo_name));
    if (const DWORD error = read_string_property(set, &device, DEVPKEY_Device_PDOName, sizeof(param->pdo_name), &name);
        error != ERROR_SUCCESS) {
      spdlog::error("SetupDiGetDeviceProperty failed: {}", error);
      // A 512-byte field holds 256 code units, so 255 is the longest name accepted.
      rc = -22;
    } else if (name.size() >= kChars) {
      // The driver reads the name up to its terminator inside the field.
      spdlog::error("get_pdo_name: the PDO name of {} does not end inside its {} bytes", param->path,
                    sizeof(param->pdo_name));
      rc = -22;
    } else {
      std::memcpy(param->pdo_name, name.data(), name.size() * sizeof(WCHAR));
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

}  // namespace kavri
