#include "kavriserver/platform/kavri_handle.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <set>

#include "kavriserver/platform/text_conv.h"

namespace kavri {

namespace {

constexpr DWORD kDetailFixedPart = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
constexpr DWORD kDetailPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

// The device path of one interface, or false when its detail cannot be read.
bool read_device_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* itf, WideString* path) {
  DWORD required = 0;
  // The size query must fail with ERROR_INSUFFICIENT_BUFFER and name at least the fixed
  // part of the structure: anything else leaves no size to trust.
  if (SetupDiGetDeviceInterfaceDetailW(set, itf, nullptr, 0, &required, nullptr) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < kDetailFixedPart) {
    spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
    return false;
  }
  auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(GlobalAlloc(GPTR, required));
  if (detail == nullptr) {
    spdlog::error("Failed to alloc memory for detailed interface data");
    return false;
  }
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  const bool ok = SetupDiGetDeviceInterfaceDetailW(set, itf, detail, required, nullptr, nullptr) != FALSE;
  if (ok) {
    // The path ends at its terminator, and never beyond the buffer.
    const size_t max_chars = (required - kDetailPathOffset) / sizeof(WCHAR);
    size_t n = 0;
    while (n < max_chars && detail->DevicePath[n] != 0) ++n;
    path->assign(detail->DevicePath, n);
  } else {
    spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
  }
  GlobalFree(detail);
  return ok;
}

}  // namespace

KavriWinHandle::~KavriWinHandle() { CloseHandle(handle_); }

std::shared_ptr<KavriWinHandle> open_kernel_interface() {
  std::set<WideString> paths;
  HDEVINFO set =
      SetupDiGetClassDevsW(&KAVRI_CONTROL_INTERFACE_GUID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set != INVALID_HANDLE_VALUE) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
      SP_DEVICE_INTERFACE_DATA itf{};
      itf.cbSize = sizeof(itf);
      if (!SetupDiEnumDeviceInterfaces(set, &device, &KAVRI_CONTROL_INTERFACE_GUID, 0, &itf)) {
        spdlog::error("SetupDiEnumDeviceInterfaces failed");
        continue;
      }
      if ((itf.Flags & SPINT_ACTIVE) == 0) {
        spdlog::debug("Skip inactive interface");
        continue;
      }
      WideString path;
      if (!read_device_path(set, &itf, &path)) continue;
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
  spdlog::error("Failed to CreateFile: {}", GetLastError());
  return nullptr;
}

BOOL overlapped_ioctl(HANDLE device, int code, void* input, int input_size, void* output, int output_size,
                      DWORD* bytes_returned) {
  if (input_size < 0 || output_size < 0) {
    spdlog::error("[{}]DeviceIoControl failed, error{}", code, ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Without an event of its own the request could only be waited for on the device
  // handle, which every other request's completion signals too.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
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
  if (!ok && error == ERROR_IO_PENDING) {
    DWORD transferred = 0;
    ok = GetOverlappedResult(device, &overlapped, &transferred, TRUE);
    if (!ok) {
      error = GetLastError();
      spdlog::error("[{}] GetOverlappedResult failed, error{}", code, error);
    }
  } else if (!ok) {
    spdlog::error("[{}]DeviceIoControl failed, error{}", code, error);
  }
  CloseHandle(event);
  if (!ok) SetLastError(error);
  return ok;
}

bool is_valid_handle(std::shared_ptr<KavriHandle> handle) {
  if (!handle) return false;
  const HANDLE native = handle->get_handle();
  return native != nullptr && native != INVALID_HANDLE_VALUE;
}

}  // namespace kavri
