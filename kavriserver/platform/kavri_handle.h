#pragma once

#include <memory>

#include "port/win32.h"

namespace kavri {

// The device interface class under which the outside RAID kernel driver registers its
// control device.
inline constexpr GUID KAVRI_CONTROL_INTERFACE_GUID = {
    0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};

// An open device: the driver's control device, or a drive the Opal client opened by path.
// Held by std::shared_ptr; the native handle closes when the last holder lets go.
class KavriHandle {
 public:
  virtual HANDLE get_handle() const = 0;
  virtual ~KavriHandle() = default;
};

// Owns one native handle that opened successfully and closes it on destruction.
class KavriWinHandle : public KavriHandle {
 public:
  explicit KavriWinHandle(HANDLE handle) : handle_(handle) {}
  HANDLE get_handle() const override { return handle_; }
  ~KavriWinHandle() override;
  KavriWinHandle(const KavriWinHandle&) = delete;
  KavriWinHandle& operator=(const KavriWinHandle&) = delete;

 private:
  const HANDLE handle_;
};

// Opens the driver's control device: of the present, active interfaces of
// KAVRI_CONTROL_INTERFACE_GUID, the first path in code-unit order that opens for reading
// and writing (shared, overlapped). Empty, after logging "Failed to CreateFile: {}" with
// the last Windows error, when none opens. Interfaces whose detail cannot be read are
// skipped with a log line.
std::shared_ptr<KavriWinHandle> open_kernel_interface();

// Sends one control request on `device` with an event and an OVERLAPPED of its own and
// waits, without a time limit, until it completes. `input` and `output` may be null with
// size 0; `bytes_returned` (may be null) receives the output's byte count, whether the
// request completed at once or later. Nonzero on success. On failure the error is logged
// with the code in decimal and GetLastError() is the request's error; a request whose event cannot be created is not
// sent at all (negative sizes neither). Thread-safe: concurrent requests on one handle
// complete independently.
BOOL overlapped_ioctl(HANDLE device, int code, void* input, int input_size, void* output, int output_size,
                      DWORD* bytes_returned);

// True when the handle object exists and its native handle is neither null nor
// INVALID_HANDLE_VALUE.
bool is_valid_handle(std::shared_ptr<KavriHandle> handle);

}  // namespace kavri
