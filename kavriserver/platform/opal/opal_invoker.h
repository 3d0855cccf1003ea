#pragma once

#include <cstdint>

#include "port/win32.h"

namespace kavri {

// Windows error codes the Opal client reports besides those of the transfers themselves.
inline constexpr DWORD kOpalErrorNotConnected = 1167;    // ERROR_DEVICE_NOT_CONNECTED
inline constexpr DWORD kOpalErrorMethodFailed = 1359;    // ERROR_INTERNAL_ERROR: Set refused
inline constexpr DWORD kOpalErrorSessionRefused = 1380;  // ERROR_LOGON_TYPE_NOT_GRANTED
inline constexpr DWORD kOpalErrorChallenge = 6000;       // ERROR_ENCRYPTION_FAILED

// Moves TCG security-protocol transfers to and from one drive: a send carries a command,
// a receive fetches a reply or the Level 0 Discovery data.
//
// Three ways per direction: the RAID kernel driver's own security requests (addressed by
// the drive's instance in that driver), SCSI SECURITY PROTOCOL OUT / IN and ATA TRUSTED
// SEND / RECEIVE (on the device the transport itself opened). The self-encrypting-drive
// client uses only the driver's requests.
//
// States: closed (built on a handle that is not valid, or after Close) and open (after an
// Open that succeeded). Every transfer returns a Windows error code: 0 on success,
// kOpalErrorNotConnected when the transport is not open (nothing is sent), otherwise the
// code of the failed request. A transport is used by one thread at a time.
class COpalInvoker {
 public:
  virtual ~COpalInvoker() = default;

  // 0 or a Windows error code.
  virtual DWORD Open() = 0;
  virtual void Close() = 0;

  virtual DWORD AtaTrustedSend(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) = 0;
  virtual DWORD ScsiSecurityOut(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) = 0;
  // Sends `length` bytes of `data` to the driver's drive `instance`.
  virtual DWORD DriverSecuritySend(int instance, const void* data, DWORD length,
                                   uint8_t protocol, uint16_t comid) = 0;
  virtual DWORD AtaTrustedReceive(void* buffer, DWORD length, uint8_t protocol,
                                  uint16_t comid) = 0;
  virtual DWORD ScsiSecurityIn(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) = 0;
  // Receives at most `length` bytes from the driver's drive `instance` into `buffer`;
  // bytes the drive does not send are left as they were.
  virtual DWORD DriverSecurityReceive(int instance, void* buffer, DWORD length,
                                      uint8_t protocol, uint16_t comid) = 0;
};

}  // namespace kavri
