/*
 * Finds out whether a drive is locked and unlocks its global range by exchanging TCG commands over
 * a transport. Discovery0 comes first: it stores the drive's feature descriptors and picks the
 * highest SSC, from which GetComID and IsLocked then answer. Unlocking opens a session, sets the
 * range's lock state and ends the session, each step being one send followed by polling for the
 * reply. Outcomes travel in two places: return codes carry transport and local failures, while
 * status_ carries the drive's own answer, so a caller has to look at both.
 */
#include "kavriserver/platform/opal/opal_device.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kavriserver/platform/opal/opal_command.h"
#include "kavriserver/platform/opal/opal_data.h"
#include "kavriserver/platform/opal/opal_win_invoker.h"
#include "kavriserver/platform/opal/opal_wire.h"

namespace kavri {

namespace {

constexpr uint8_t kTcgProtocol = 1;
// Only discovery uses this fixed ComID; session traffic goes to the one the drive reports.
constexpr uint16_t kDiscoveryComId = 1;
constexpr uint32_t kDiscoveryLength = 2048;
// Every send and receive after discovery moves this many bytes, and ReceiveReply zeroes as many,
// so a buffer passed to it must be at least this large.
constexpr uint32_t kExchangeLength = 4096;

constexpr uint16_t kFeatureTper = 0x0001;
constexpr uint16_t kFeatureLocking = 0x0002;
constexpr uint16_t kFeatureGeometry = 0x0003;
// The numeric order of the three SSC codes matters: Discovery0 prefers the largest, so a drive
// reporting both 0x0200 and 0x0203 is addressed as Opal 2.
constexpr uint16_t kFeatureEnterprise = 0x0100;
constexpr uint16_t kFeatureOpal1 = 0x0200;
constexpr uint16_t kFeatureSingleUser = 0x0201;
constexpr uint16_t kFeatureDataStore = 0x0202;
constexpr uint16_t kFeatureOpal2 = 0x0203;

constexpr uint8_t kLockingEnabled = 0x02;
constexpr uint8_t kLocked = 0x04;

// Stores a descriptor's data in a fixed field: longer data is cut to N bytes, shorter data is
// padded with zeros. If a feature appears twice, the later one replaces the earlier. `data` must
// hold `length` bytes, which the caller checks.
template <size_t N>
void keep(std::array<uint8_t, N>& field, const uint8_t* data, uint32_t length) {
  field.fill(0);
  std::memcpy(field.data(), data, std::min<size_t>(N, length));
}

}  // namespace

// status_ starts as a failure, so a status read before any session cannot pass for success.
CKavriOpalDevice::CKavriOpalDevice(std::unique_ptr<COpalInvoker> transport, int instance,
                                   const COpalPwdHash* hasher)
    : status_(kOpalStatusFail), instance_(instance), transport_(std::move(transport)),
      hasher_(hasher) {}

CKavriOpalDevice::CKavriOpalDevice(std::shared_ptr<KavriHandle> handle, int instance, const COpalPwdHash* hasher)
    : CKavriOpalDevice(std::make_unique<COpalWinInvoker>(std::move(handle)), instance, hasher) {}

CKavriOpalDevice::~CKavriOpalDevice() = default;

DWORD CKavriOpalDevice::Discovery0() {
  std::vector<uint8_t> buf(kDiscoveryLength, 0);
  const DWORD rc =
      transport_->DriverSecurityReceive(instance_, buf.data(), kDiscoveryLength, kTcgProtocol, kDiscoveryComId);
  if (rc != 0) return rc;

  // Cleared only after the receive succeeded: a failed call keeps the previous results, while a
  // feature absent from the new reply does not linger from an older one.
  tper_.fill(0);
  locking_.fill(0);
  geometry_.fill(0);
  enterprise_.fill(0);
  opal1_.fill(0);
  single_user_.fill(0);
  datastore_.fill(0);
  opal2_.fill(0);
  highest_ssc_ = 0;

  // The parameter length counts the bytes after its own field.
  const uint32_t param_len = opal_load_be32(buf.data());
  // Compared before adding, so a huge length cannot wrap: 0xFFFFFFFF gives 2048, and 100 gives
  // 104.
  const uint32_t end = param_len > kDiscoveryLength - 4 ? kDiscoveryLength : param_len + 4;
  uint32_t at = sizeof(OpalLevel0Header);
  while (at + sizeof(OpalFeatureHeader) <= end) {
    const uint8_t* d = buf.data() + at;
    const uint16_t code = opal_load_be16(d);
    const uint32_t len = d[3];
    // The buffer was zero-filled, so a zero length marks the unused tail.
    if (len == 0) break;
    // The loop condition guarantees that the subtraction does not go below zero. Features stored
    // before a bad one are kept, and the call still returns 0.
    if (len > end - at - sizeof(OpalFeatureHeader)) {
      spdlog::warn("Level 0 Discovery of drive {}: feature {:#06x} of {} bytes runs past byte {}",
                   instance_, code, len, end);
      break;
    }
    const uint8_t* data = d + sizeof(OpalFeatureHeader);
    switch (code) {
      case kFeatureTper: keep(tper_, data, len); break;
      case kFeatureLocking: keep(locking_, data, len); break;
      case kFeatureGeometry: keep(geometry_, data, len); break;
      case kFeatureEnterprise: keep(enterprise_, data, len); break;
      case kFeatureOpal1: keep(opal1_, data, len); break;
      case kFeatureSingleUser: keep(single_user_, data, len); break;
      case kFeatureDataStore: keep(datastore_, data, len); break;
      case kFeatureOpal2: keep(opal2_, data, len); break;
      default: break;
    }
    if ((code == kFeatureEnterprise || code == kFeatureOpal1 || code == kFeatureOpal2) &&
        code > highest_ssc_) {
      highest_ssc_ = code;
    }
    at += sizeof(OpalFeatureHeader) + len;
  }
  return 0;
}

// The ComID is the first big-endian 16-bit word of the chosen SSC's data: bytes 07 FE give 0x07FE.
// It is 0 until discovery has found an SSC.
int CKavriOpalDevice::GetComID() const {
  switch (highest_ssc_) {
    case kFeatureEnterprise: return opal_load_be16(enterprise_.data());
    case kFeatureOpal1: return opal_load_be16(opal1_.data());
    case kFeatureOpal2: return opal_load_be16(opal2_.data());
    default: return 0;
  }
}

// Both bits must be set: 0x07 counts as locked, 0x03 (enabled but not locked) does not. Without a
// Locking feature the byte is zero and the answer is false.
bool CKavriOpalDevice::IsLocked() const {
  return highest_ssc_ != 0 && (locking_[0] & (kLockingEnabled | kLocked)) == (kLockingEnabled | kLocked);
}

DWORD CKavriOpalDevice::ReceiveReply(uint8_t* buffer) {
  const auto comid = static_cast<uint16_t>(GetComID());
  for (int poll = 0; poll < kOpalReplyPolls; ++poll) {
    Sleep(kOpalReplyPauseMs);
    // The buffer still holds the command just sent, or the previous poll's packet; zeroing it
    // keeps those bytes from being taken for a reply.
    std::memset(buffer, 0, kExchangeLength);
    const DWORD rc = transport_->DriverSecurityReceive(instance_, buffer, kExchangeLength, kTcgProtocol, comid);
    if (rc != 0) return rc;
    // An empty ComPacket: the drive has nothing for us yet.
    if (opal_load_be32(buffer + offsetof(OpalComPacketHeader, length)) != 0) return 0;
  }
  spdlog::warn("Opal drive {} sent no reply in {} receives", instance_, kOpalReplyPolls);
  // Running out of polls is not a transport error: the caller gets the last, empty packet and
  // judges it by its status.
  return 0;
}

// Sends the command encoded in `buffer` (the whole zero-filled buffer travels) and
// receives the reply into it.
DWORD CKavriOpalDevice::Exchange(uint8_t* buffer, uint32_t length) {
  if (length == 0) return kOpalErrorMethodFailed;  // cannot happen: our commands fit
  const DWORD rc = transport_->DriverSecuritySend(instance_, buffer, kExchangeLength, kTcgProtocol,
                                                  static_cast<uint16_t>(GetComID()));
  if (rc != 0) return rc;
  return ReceiveReply(buffer);
}

// Returns non-zero when the challenge cannot be derived (nothing is sent then) or the transport
// fails. A refusal by the drive returns 0 and shows only in status_. *tsn is non-zero only if a
// session was opened.
DWORD CKavriOpalDevice::StartSession(uint32_t* tsn, uint32_t hsn, int sp_key, bool write,
                                     const char* password) {
  *tsn = 0;
  CCmdStartSession cmd(static_cast<uint32_t>(GetComID()));
  if (cmd.SetArgs(static_cast<int>(hsn), sp_key, kOpalAdmin1, write, password, hasher_) != 0) {
    spdlog::error("Opal drive {}: the host challenge could not be derived", instance_);
    status_ = kOpalStatusFail;
    return kOpalErrorChallenge;
  }
  std::vector<uint8_t> buf(kExchangeLength, 0);
  const DWORD rc = Exchange(buf.data(), cmd.Encode(buf.data(), kExchangeLength));
  if (rc != 0) return rc;

  const COpalSessionResp resp(buf.data(), kExchangeLength);
  status_ = resp.GetStatus();
  // Later commands must carry the drive's session number, so a success without one is turned into
  // a failure.
  if (status_ == kOpalStatusSuccess && !resp.GetTSN(hsn, tsn)) {
    spdlog::warn("Opal drive {}: SyncSession carries no usable TPer session number", instance_);
    status_ = kOpalStatusFail;
    *tsn = 0;
  }
  return 0;
}

void CKavriOpalDevice::EndSession(uint32_t hsn, uint32_t tsn) {
  CCmdEndSession cmd(hsn, tsn, static_cast<uint32_t>(GetComID()));
  std::vector<uint8_t> buf(kExchangeLength, 0);
  // The result is dropped and status_ is left alone, so the outcome of the method before it
  // survives.
  Exchange(buf.data(), cmd.Encode(buf.data(), kExchangeLength));
}

DWORD CKavriOpalDevice::UnlockGlobalRange(const char* password) {
  uint32_t tsn = 0;
  DWORD rc = StartSession(&tsn, kOpalUnlockHsn, kOpalLockingSp, true, password);
  if (rc != 0) return rc;
  // No session was opened, so there is none to end.
  if (status_ != kOpalStatusSuccess) return kOpalErrorSessionRefused;

  CLockGlobalRange set(kOpalUnlockHsn, tsn, static_cast<uint32_t>(GetComID()));
  set.SetLockState(0, 0);
  std::vector<uint8_t> buf(kExchangeLength, 0);
  rc = Exchange(buf.data(), set.Encode(buf.data(), kExchangeLength));
  if (rc == 0) {
    const COpalMethodResp resp(buf.data(), kExchangeLength);
    status_ = resp.GetStatus();
    if (status_ != kOpalStatusSuccess) rc = kOpalErrorMethodFailed;
  }
  // Reached after a failed exchange or a refused method too, so an opened session does not stay
  // open on the drive; rc keeps the earlier result.
  EndSession(kOpalUnlockHsn, tsn);
  return rc;
}

// `locked` may be null when only the discovery matters, and it is left untouched on failure.
int sed_is_locked(CKavriOpalDevice& device, bool* locked) {
  const DWORD rc = device.Discovery0();
  if (rc != 0) {
    spdlog::error("Try SED Discovery0 failed({})", rc);
    return -13;
  }
  if (locked != nullptr) *locked = device.IsLocked();
  return 0;
}

int sed_unlock(CKavriOpalDevice& device, const std::string& key) {
  const DWORD rc = device.Discovery0();
  if (rc != 0) {
    spdlog::error("Try SED Discovery0 failed({})", rc);
    return -13;
  }
  // An unlocked drive counts as success without the key being tried, so 0 does not prove that the
  // key is right.
  if (!device.IsLocked()) return 0;
  const DWORD result = device.UnlockGlobalRange(key.c_str());
  if (result != 0 || device.Status() != kOpalStatusSuccess) {
    spdlog::error("UnlockGlobalRange failed({}) ({})", result, device.Status());
    return -13;
  }
  return 0;
}

// The device lives for this one call, so discovery is repeated each time and no state carries
// over.
int sed_is_locked(const std::shared_ptr<KavriHandle>& handle, int instance, bool* locked) {
  CKavriOpalDevice device(handle, instance);
  return sed_is_locked(device, locked);
}

int sed_unlock(const std::shared_ptr<KavriHandle>& handle, int instance, const std::string& key) {
  CKavriOpalDevice device(handle, instance);
  return sed_unlock(device, key);
}

}  // namespace kavri
