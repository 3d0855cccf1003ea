#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/opal/opal_invoker.h"
#include "kavriserver/platform/opal/opal_pwd_hash.h"
#include "port/win32.h"

namespace kavri {

// One self-encrypting drive seen as an Opal device, for one call of sed_is_locked or
// sed_unlock: it reads the drive's Level 0 Discovery, finds its ComID, and unlocks the
// global locking range in a session to the Locking SP as Admin1.
//
// States of the drive during UnlockGlobalRange, and what moves it:
//   no session --StartSession with status 0--> open session (TSN known)
//   open session --Set, whatever its outcome--> EndSession --> no session
// A refused StartSession opens nothing and is never ended; a session whose Set failed is
// always ended.
//
// Every exchange sends one zero-filled 4096-byte buffer and then, after a 50 ms pause on
// the machine's clock, receives the reply into it. A drive that is still working answers
// with an empty ComPacket; the receive is then repeated, after the same pause, up to
// kOpalReplyPolls times in all before the empty reply is taken as the answer (and refused
// by the parser).
//
// Not thread-safe: one thread uses a device object; drives are unlocked in parallel with
// one object (and one transport) each.
inline constexpr int kOpalReplyPolls = 20;
inline constexpr DWORD kOpalReplyPauseMs = 50;
inline constexpr uint32_t kOpalUnlockHsn = 0x101;

class CKavriOpalDevice {
 public:
  // The device talks to the RAID driver's drive `instance` through a COpalWinInvoker on
  // the shared driver handle (closed when the handle is not valid: every transfer then
  // fails with kOpalErrorNotConnected). `hasher` derives the host challenge (null:
  // COpalPwdHash_Win32); it must outlive the device.
  CKavriOpalDevice(std::shared_ptr<KavriHandle> handle, int instance, const COpalPwdHash* hasher = nullptr);
  // The same through another transport (tests).
  CKavriOpalDevice(std::unique_ptr<COpalInvoker> transport, int instance,
                   const COpalPwdHash* hasher = nullptr);
  virtual ~CKavriOpalDevice();
  CKavriOpalDevice(const CKavriOpalDevice&) = delete;
  CKavriOpalDevice& operator=(const CKavriOpalDevice&) = delete;

  // Receives Level 0 Discovery (protocol 1, ComID 1, 2048 bytes) and keeps the data of
  // the known feature descriptors. The descriptors are walked within the parameter
  // length and the 2048 bytes, each within its own length; the walk stops at a
  // descriptor of length 0 or one that runs past the end. 0, or the transfer's error
  // (nothing is kept then).
  DWORD Discovery0();
  // The base ComID of the highest SSC found (Opal 2.0 over Opal 1.0 over Enterprise); 0
  // when there is none.
  int GetComID() const;
  // An SSC was found and the Locking feature has LockingEnabled and Locked set.
  bool IsLocked() const;
  // The highest SSC feature code found (0x0203, 0x0200, 0x0100) or 0.
  uint16_t HighestSsc() const { return highest_ssc_; }

  // Opens a session to the SP of `sp_key` as Admin1 with `password` (see
  // CCmdStartSession::SetArgs). Returns 0 when the exchange took place: the drive's
  // answer is then in Status() (kOpalStatusFail for a reply that was not accepted or that
  // carries no usable TPer session number), and *tsn holds the TPer session number when
  // Status() is 0. Otherwise the transfer's error, or kOpalErrorChallenge when the host
  // challenge could not be derived (nothing is sent then).
  DWORD StartSession(uint32_t* tsn, uint32_t hsn, int sp_key, bool write, const char* password);
  // Ends the session; its reply is fetched but not examined.
  void EndSession(uint32_t hsn, uint32_t tsn);
  // Clears ReadLocked and WriteLocked of the global range in a session to the Locking SP
  // as Admin1. 0; the error of StartSession; kOpalErrorSessionRefused when the session
  // was refused; the Set's transfer error or kOpalErrorMethodFailed when the Set was
  // refused or its reply not accepted (the session is ended in both cases).
  DWORD UnlockGlobalRange(const char* password);

  // The method status of the last reply parsed; kOpalStatusFail before any.
  int Status() const { return status_; }

 private:
  DWORD Exchange(uint8_t* buffer, uint32_t length);
  DWORD ReceiveReply(uint8_t* buffer);

  int status_;
  std::array<uint8_t, 12> tper_{};
  std::array<uint8_t, 12> locking_{};
  std::array<uint8_t, 28> geometry_{};
  std::array<uint8_t, 16> enterprise_{};
  std::array<uint8_t, 4> opal1_{};
  std::array<uint8_t, 12> single_user_{};
  std::array<uint8_t, 12> datastore_{};
  std::array<uint8_t, 16> opal2_{};
  uint16_t highest_ssc_ = 0;
  const int instance_;
  std::unique_ptr<COpalInvoker> transport_;
  const COpalPwdHash* hasher_;
};

// Whether the RAID driver's drive `instance` is locked, through the shared driver handle:
// 0 with *locked written, or -13 when its discovery failed (logged "Try SED Discovery0
// failed(<error>)"; 1167 for a handle that is not valid). Each call builds its own device
// object, so drives may be asked in parallel on one handle.
int sed_is_locked(const std::shared_ptr<KavriHandle>& handle, int instance, bool* locked);
// Unlocks the RAID driver's drive `instance` with `key` when its discovery reports it
// locked; a drive that is not locked receives nothing but the discovery. 0, or -13 when
// the discovery failed (logged as in sed_is_locked) or the unlock did not succeed (logged
// "UnlockGlobalRange failed(<result>) (<status>)"). The key is turned into the host
// challenge with kOpalPasswordSalt (opal_command.h): a drive whose password was set with
// another salt does not unlock.
int sed_unlock(const std::shared_ptr<KavriHandle>& handle, int instance, const std::string& key);

// The same on a device built by the caller (tests choose its transport and hasher).
int sed_is_locked(CKavriOpalDevice& device, bool* locked);
int sed_unlock(CKavriOpalDevice& device, const std::string& key);

}  // namespace kavri
