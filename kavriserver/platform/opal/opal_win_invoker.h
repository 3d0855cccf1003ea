#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/opal/opal_invoker.h"
#include "port/win32.h"

namespace kavri {

// The Windows transport of the Opal client: the RAID driver's IOCTL_SEC_SEND /
// IOCTL_SEC_RECV on the shared driver handle, and SCSI SECURITY PROTOCOL OUT / IN and ATA
// TRUSTED SEND / RECEIVE through the storage stack's pass-through codes on a device the
// transport opened by path (or on the handle it was given).
//
// States: closed and open.
//   built on a shared handle: open when the handle is valid, closed otherwise (Open then
//     fails with kOpalErrorNotConnected and every transfer answers it, sending nothing);
//   built on a path: closed until Open opens the path (overlapped, shared read/write);
//   Close: drops a handle the transport opened itself and leaves it closed; a shared
//     handle is never closed here and the transport stays open on it.
//
// Every request goes through Ioctl with an event and an OVERLAPPED of its own, so requests
// on a shared handle complete independently of each other's. Used by one thread at a time;
// the shared handle may be used by other threads meanwhile.
class COpalWinInvoker : public COpalInvoker {
 public:
  // Transfer time-out of the pass-through ways, in seconds.
  static constexpr ULONG kPassThroughTimeoutSeconds = 3;

  // On the shared handle (may be null); calls Open.
  explicit COpalWinInvoker(std::shared_ptr<KavriHandle> handle);
  // On a device path (a disk's interface path, \\.\PhysicalDriveN); Open opens it.
  explicit COpalWinInvoker(std::string path);
  ~COpalWinInvoker() override;
  COpalWinInvoker(const COpalWinInvoker&) = delete;
  COpalWinInvoker& operator=(const COpalWinInvoker&) = delete;

  // 0 when the transport is open afterwards. kOpalErrorNotConnected for a shared handle
  // that is not valid; the error of CreateFileA for a path that does not open.
  DWORD Open() override;
  void Close() override;
  bool IsOpen() const { return open_; }

  // The SCSI and ATA ways move `length` bytes between `buffer` and the device the
  // transport's handle opened; the ATA count is in 512-byte blocks (length / 512). The
  // sense data and the returned task file are not examined.
  DWORD AtaTrustedSend(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) override;
  DWORD ScsiSecurityOut(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) override;
  // One IOCTL_SEC_SEND of length + 16 bytes: the 12-byte KAVRI_SECURITY_CMD, the data and
  // 4 zero bytes. ERROR_NOT_ENOUGH_MEMORY when that buffer cannot be had (nothing sent).
  DWORD DriverSecuritySend(int instance, const void* data, DWORD length, uint8_t protocol,
                           uint16_t comid) override;
  DWORD AtaTrustedReceive(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) override;
  DWORD ScsiSecurityIn(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) override;
  // One IOCTL_SEC_RECV of 16 bytes (the header with transfer length 0 and 4 zero bytes)
  // with `buffer` as its output.
  DWORD DriverSecurityReceive(int instance, void* buffer, DWORD length, uint8_t protocol,
                              uint16_t comid) override;

  // Sends one control request on the transport's handle and waits for it without a time
  // limit. 0; kOpalErrorNotConnected when the handle is not valid; the error of
  // CreateEventW (the request is not sent: it could only be waited for on the shared
  // handle, which every other request's completion signals too); otherwise the error of
  // DeviceIoControl or GetOverlappedResult. `bytes_returned` may be null.
  DWORD Ioctl(DWORD code, void* input, DWORD input_size, void* output, DWORD output_size,
              DWORD* bytes_returned);

 private:
  DWORD ScsiSecurity(bool in, void* buffer, DWORD length, uint8_t protocol, uint16_t comid);
  DWORD AtaTrusted(bool in, void* buffer, DWORD length, uint8_t protocol, uint16_t comid);

  const std::string path_;  // empty: built on a shared handle
  std::shared_ptr<KavriHandle> handle_;
  const bool shared_;
  bool open_ = false;
};

}  // namespace kavri
