/*
 * Finds and opens the RAID driver's control device and sends it control requests. Opening first
 * gathers the paths of the active interfaces into a sorted set, then tries them in that order
 * until one opens. Each request brings its own event and OVERLAPPED and blocks until it is done,
 * so callers see a synchronous call on an overlapped handle. Failures are reported through the log
 * and the thread's last error.
 */
#include "kavriserver/platform/kavri_handle.h"

#include <spdlog/spdlog.h>

#include <set>

#include "kavriserver/platform/setupapi_read.h"
#include "kavriserver/platform/text_conv.h"

namespace kavri {

KavriWinHandle::~KavriWinHandle() { CloseHandle(handle_); }

std::shared_ptr<KavriWinHandle> open_kernel_interface() {
  // The set sorts the paths and drops duplicates, so the choice does not depend on the order in
  // which Windows lists the devices.
  std::set<WideString> paths;
  HDEVINFO set =
      SetupDiGetClassDevsW(&KAVRI_CONTROL_INTERFACE_GUID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set != INVALID_HANDLE_VALUE) {
    SP_DEVINFO_DATA device{};
    // SetupAPI uses cbSize to recognise the structure's version and rejects a call where it is not
    // set.
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
      SP_DEVICE_INTERFACE_DATA itf{};
      itf.cbSize = sizeof(itf);
      // Index 0 asks for the device's first interface of this class; further ones are not looked
      // at.
      if (!SetupDiEnumDeviceInterfaces(set, &device, &KAVRI_CONTROL_INTERFACE_GUID, 0, &itf)) {
        spdlog::error("SetupDiEnumDeviceInterfaces failed");
        continue;
      }
      if ((itf.Flags & SPINT_ACTIVE) == 0) {
        spdlog::debug("Skip inactive interface");
        continue;
      }
      WideString path;
      if (read_interface_path(set, &itf, &path) != ERROR_SUCCESS) continue;
      spdlog::debug("found path: {}", to_narrow(path.c_str(), CP_UTF8));
      paths.insert(std::move(path));
    }
    SetupDiDestroyDeviceInfoList(set);
  }
  for (const WideString& path : paths) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return std::make_shared<KavriWinHandle>(handle);
  }
  // With no candidate path, no open has set the error, and the number comes from the enumeration,
  // such as 259 at its end.
  spdlog::error("Failed to CreateFile: {}", GetLastError());
  return nullptr;
}

BOOL overlapped_ioctl(HANDLE device, int code, void* input, int input_size, void* output, int output_size,
                      DWORD* bytes_returned) {
  // Cast to DWORD, a size of -1 would become 4294967295 and let the driver reach far past the
  // buffer.
  if (input_size < 0 || output_size < 0) {
    spdlog::error("[{}]DeviceIoControl failed, error{}", code, ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Without an event of its own the request could only be waited for on the device
  // handle, which every other request's completion signals too.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    // Saved before logging, which may itself change the last error.
    const DWORD error = GetLastError();
    spdlog::error("[{}]CreateEvent failed, error{}", code, error);
    SetLastError(error);
    return FALSE;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD at_once = 0;
  BOOL ok = DeviceIoControl(device, static_cast<DWORD>(code), input, static_cast<DWORD>(input_size), output,
                            static_cast<DWORD>(output_size), bytes_returned ? bytes_returned : &at_once, &overlapped);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // ERROR_IO_PENDING means the request was accepted and is still running. The wait below must
  // finish before this function returns, because the driver still uses the OVERLAPPED on this
  // stack.
  if (!ok && error == ERROR_IO_PENDING) {
    DWORD transferred = 0;
    ok = GetOverlappedResult(device, &overlapped, &transferred, TRUE);
    // A request completed later reports its byte count here, not through the call above.
    if (ok && bytes_returned != nullptr) *bytes_returned = transferred;
    if (!ok) {
      error = GetLastError();
      spdlog::error("[{}] GetOverlappedResult failed, error{}", code, error);
    }
  } else if (!ok) {
    spdlog::error("[{}]DeviceIoControl failed, error{}", code, error);
  }
  CloseHandle(event);
  // Set after CloseHandle, which could otherwise replace the request's error.
  if (!ok) SetLastError(error);
  return ok;
}

bool is_valid_handle(std::shared_ptr<KavriHandle> handle) {
  if (!handle) return false;
  const HANDLE native = handle->get_handle();
  return native != nullptr && native != INVALID_HANDLE_VALUE;
}

}  // namespace kavri
