/*
 * Reads interface details and string properties from SetupAPI with bounds on everything returned.
 * Both interface reads start with size_query; read_interface_path goes on to a second, sized call,
 * while read_interface_device needs only the device that the query fills in. Path and property
 * text both end up in bounded_text, which stops at a terminator or at the given length.
 */
#include "kavriserver/platform/setupapi_read.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kavri {

namespace {

constexpr DWORD kDetailFixedPart = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
constexpr size_t kDetailPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

// The size query. It must fail with ERROR_INSUFFICIENT_BUFFER and name at least the fixed
// part of the structure: anything else leaves no size, and no device, to trust.
DWORD size_query(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* itf, DWORD* required, SP_DEVINFO_DATA* device) {
  *required = 0;
  // Success without a buffer sets no error to pass on, so a fixed code stands for it.
  if (SetupDiGetDeviceInterfaceDetailW(set, itf, nullptr, 0, required, device)) return ERROR_INVALID_DATA;
  const DWORD error = GetLastError();
  if (error != ERROR_INSUFFICIENT_BUFFER) return error;
  return *required < kDetailFixedPart ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

// The text in `chars` code units at `text` (no alignment assumed), up to its terminator.
WideString bounded_text(const uint8_t* text, size_t chars) {
  // Copying each unit with memcpy avoids a misaligned WCHAR read from the byte buffer.
  WideString out;
  for (size_t i = 0; i < chars; ++i) {
    WCHAR c;
    std::memcpy(&c, text + i * sizeof(WCHAR), sizeof(WCHAR));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

WideString interface_path_from_detail(const uint8_t* detail, size_t size) {
  // Also keeps the subtraction below from wrapping. With the path at offset 4, a size of 9 gives
  // (9 - 4) / 2 = 2 units and drops the odd byte.
  if (size <= kDetailPathOffset) return WideString();
  return bounded_text(detail + kDetailPathOffset, (size - kDetailPathOffset) / sizeof(WCHAR));
}

DWORD read_interface_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* itf, WideString* path, SP_DEVINFO_DATA* device) {
  DWORD required = 0;
  DWORD error = size_query(set, itf, &required, nullptr);
  if (error != ERROR_SUCCESS) {
    spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
    return error;
  }
  auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(GlobalAlloc(GPTR, required));
  if (detail == nullptr) {
    // Saved before logging, which could change the thread's last error.
    error = GetLastError();
    spdlog::error("Failed to alloc memory for detailed interface data");
    return error;
  }
  // SetupAPI expects the size of the fixed structure here, not the allocated size in required.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (SetupDiGetDeviceInterfaceDetailW(set, itf, detail, required, nullptr, device)) {
    *path = interface_path_from_detail(reinterpret_cast<const uint8_t*>(detail), required);
  } else {
    error = GetLastError();
    spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
  }
  // Reached after success and failure of the sized read alike; the path has already been copied
  // out. On success error still holds ERROR_SUCCESS from the size query.
  GlobalFree(detail);
  return error;
}

DWORD read_interface_device(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* itf, SP_DEVINFO_DATA* device) {
  DWORD required = 0;
  const DWORD error = size_query(set, itf, &required, device);
  if (error != ERROR_SUCCESS) spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", error);
  return error;
}

DWORD read_string_property(HDEVINFO set, SP_DEVINFO_DATA* device, const DEVPROPKEY& key, size_t max_bytes,
                           WideString* text) {
  // A value larger than max_bytes makes the call fail instead of being truncated, and text stays
  // unchanged on failure.
  std::vector<uint8_t> buffer(max_bytes, 0);
  DEVPROPTYPE type = 0;
  DWORD reported = static_cast<DWORD>(max_bytes);
  if (!SetupDiGetDevicePropertyW(set, device, &key, &type, buffer.data(), static_cast<DWORD>(max_bytes), &reported,
                                 0)) {
    return GetLastError();
  }
  // Checked before decoding, so a number is not taken for characters. The length below is the
  // smaller of reported and max_bytes: 5 reported bytes give 2 units.
  if (type != DEVPROP_TYPE_STRING) return ERROR_INVALID_DATA;
  *text = bounded_text(buffer.data(), std::min<size_t>(reported, max_bytes) / sizeof(WCHAR));
  return ERROR_SUCCESS;
}

}  // namespace kavri
