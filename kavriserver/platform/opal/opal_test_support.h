#pragma once

// Test-only helpers of the Opal client's tests: a transport that hands the driver's
// security transfers straight to a simulated drive, a memoising password hash, and the
// error lines of a log capture.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/opal/opal_command.h"
#include "kavriserver/platform/opal/opal_invoker.h"
#include "kavriserver/platform/opal/opal_pwd_hash.h"
#include "sim/opal/opal_drive.h"

namespace kavri::opal_test {

// What a SimOpalTransport did, shared with the test after the device took the transport.
struct TransferLog {
  struct Transfer {
    bool send = false;
    int instance = 0;
    uint8_t protocol = 0;
    uint16_t comid = 0;
    uint32_t length = 0;
    DWORD result = 0;
  };

  std::vector<Transfer> transfers() const {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
  size_t sends() const {
    size_t n = 0;
    for (const Transfer& t : transfers()) n += t.send ? 1 : 0;
    return n;
  }
  // The nth transfer from now on (1 = the next) fails with `error` without reaching the
  // drive.
  void fail_nth(uint64_t nth, DWORD error) {
    std::lock_guard<std::mutex> lock(mutex);
    fail_at = list.size() + nth;
    fail_error = error;
  }

  mutable std::mutex mutex;
  std::vector<Transfer> list;  // guarded by mutex
  uint64_t fail_at = 0;        // 1-based index into list; 0: none
  DWORD fail_error = 0;
};

// The driver's security requests, delivered to one simulated drive. A drive that refuses
// a command (unsupported protocol or ComID) fails the transfer with ERROR_IO_DEVICE.
class SimOpalTransport : public COpalInvoker {
 public:
  static constexpr DWORD kErrorIoDevice = 1117;
  static constexpr DWORD kErrorNotSupported = 50;

  SimOpalTransport(sim::OpalDrive* drive, std::shared_ptr<TransferLog> log, bool open = true)
      : drive_(drive), log_(std::move(log)), open_(open) {}

  DWORD Open() override { return open_ ? 0 : kOpalErrorNotConnected; }
  void Close() override { open_ = false; }
  DWORD AtaTrustedSend(void*, DWORD, uint8_t, uint16_t) override { return kErrorNotSupported; }
  DWORD ScsiSecurityOut(void*, DWORD, uint8_t, uint16_t) override { return kErrorNotSupported; }
  DWORD AtaTrustedReceive(void*, DWORD, uint8_t, uint16_t) override { return kErrorNotSupported; }
  DWORD ScsiSecurityIn(void*, DWORD, uint8_t, uint16_t) override { return kErrorNotSupported; }

  DWORD DriverSecuritySend(int instance, const void* data, DWORD length, uint8_t protocol,
                           uint16_t comid) override {
    return transfer(true, instance, const_cast<void*>(data), length, protocol, comid);
  }
  DWORD DriverSecurityReceive(int instance, void* buffer, DWORD length, uint8_t protocol,
                              uint16_t comid) override {
    return transfer(false, instance, buffer, length, protocol, comid);
  }

 private:
  DWORD transfer(bool send, int instance, void* buffer, DWORD length, uint8_t protocol,
                 uint16_t comid) {
    TransferLog::Transfer t{send, instance, protocol, comid, length, 0};
    bool fail = false;
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      fail = log_->fail_at == log_->list.size() + 1;
      if (fail) t.result = log_->fail_error;
    }
    if (!open_) {
      t.result = kOpalErrorNotConnected;
    } else if (!fail) {
      auto* bytes = static_cast<uint8_t*>(buffer);
      const sim::OpalSecurityResult r = send ? drive_->security_send(protocol, comid, bytes, length)
                                             : drive_->security_receive(protocol, comid, bytes, length);
      if (r.status != sim::OpalSecurityResult::Status::kOk) t.result = kErrorIoDevice;
    }
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->list.push_back(t);
    return t.result;
  }

  sim::OpalDrive* drive_;
  std::shared_ptr<TransferLog> log_;
  bool open_;
};

// COpalPwdHash_Win32 that remembers its results: the 75000-iteration derivation runs once
// per password in a test program instead of once per unlock.
class CachingPwdHash : public COpalPwdHash {
 public:
  int DeriveKey(const char* password, uint32_t password_len, uint32_t iterations,
                const uint8_t* salt, uint32_t salt_len, uint8_t* out,
                uint32_t out_len) const override {
    const Key key{std::string(password, password_len), iterations,
                  std::string(reinterpret_cast<const char*>(salt), salt_len), out_len};
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      std::vector<uint8_t> value(out_len);
      const int rc = real_.DeriveKey(password, password_len, iterations, salt, salt_len, value.data(), out_len);
      if (rc != 0) return rc;
      it = cache_.emplace(key, std::move(value)).first;
    }
    std::copy(it->second.begin(), it->second.end(), out);
    return 0;
  }

 private:
  using Key = std::tuple<std::string, uint32_t, std::string, uint32_t>;
  COpalPwdHash_Win32 real_;
  mutable std::mutex mutex_;
  mutable std::map<Key, std::vector<uint8_t>> cache_;  // guarded by mutex_
};

// The key the prepared drives' Admin1 passwords were set with.
inline constexpr char kKey[] = "correct horse battery staple";

// One derivation per key for the whole test program.
inline const CachingPwdHash& hasher() {
  static const CachingPwdHash* const h = new CachingPwdHash();
  return *h;
}

// A drive whose Admin1 password was set with kKey and the client's salt, by the drive
// model's own PBKDF2 (OpenSSL), not by the client's.
inline sim::OpalDriveConfig prepared_drive() {
  static const std::array<uint8_t, 32> credential = sim::OpalDrive::credential_from_password(
      kKey, std::span<const uint8_t>(kOpalPasswordSalt.data(), kOpalPasswordSalt.size()));
  sim::OpalDriveConfig c;
  c.admin1_credential = credential;
  return c;
}

// What an unlock ends in when the nth of its seven transfers fails with error 31.
struct TransferFailureCase {
  int nth;  // 1 discovery, 2/3 StartSession send/receive, 4/5 Set, 6/7 EndSession
  int result;
  const char* error;  // the one error line, or null
  bool unlocked;
  uint64_t ended;  // sessions the drive saw ended
};
inline constexpr TransferFailureCase kTransferFailureCases[] = {
    {1, -13, "Try SED Discovery0 failed(31)", false, 0},
    {2, -13, "UnlockGlobalRange failed(31) (63)", false, 0},
    {3, -13, "UnlockGlobalRange failed(31) (63)", false, 0},
    {4, -13, "UnlockGlobalRange failed(31) (0)", false, 1},
    {5, -13, "UnlockGlobalRange failed(31) (0)", true, 1},  // the Set took effect, its reply was lost
    {6, 0, nullptr, true, 0},                                 // the end of the session is not examined
    {7, 0, nullptr, true, 1},
};

// The texts a capture saw at error level, in order.
inline std::vector<std::string> error_lines(const test_util::LogCapture& capture) {
  std::vector<std::string> out;
  for (const test_util::LogLine& l : capture.lines()) {
    if (l.level == spdlog::level::err) out.push_back(l.text);
  }
  return out;
}

// Runs `unlock_with` once for every malformed-reply knob of the simulated drive on each of
// the two replies an unlock parses (SyncSession, the Set's result), with `prepared` carrying
// the fault, and checks what every such unlock must end in: -13, one error line naming the
// reply, and the session still ended when only the Set's reply was unreadable.
// `unlock_with` returns the unlock's result and the drive it ran against.
inline void check_every_malformed_reply(
    const sim::OpalDriveConfig& prepared,
    const std::function<std::pair<int, const sim::OpalDrive*>(const sim::OpalDriveConfig&)>& unlock_with) {
  using sim::OpalReplyFault;
  using sim::OpalReplyKind;
  struct Knob {
    OpalReplyFault fault;
    uint32_t length;
  };
  const Knob knobs[] = {
      {OpalReplyFault::kComPacketLength, 0},          {OpalReplyFault::kComPacketLength, 35},
      {OpalReplyFault::kComPacketLength, 4077},       {OpalReplyFault::kComPacketLength, 0xFFFFFFFF},
      {OpalReplyFault::kSubPacketLength, 0},          {OpalReplyFault::kSubPacketLength, 4000},
      {OpalReplyFault::kSubPacketLength, 0xFFFFFFFF}, {OpalReplyFault::kTruncatedList, 0},
      {OpalReplyFault::kStrayToken, 0},               {OpalReplyFault::kNoEndOfData, 0},
      {OpalReplyFault::kStatusNotTiny, 0},
  };
  for (OpalReplyKind kind : {OpalReplyKind::kSyncSession, OpalReplyKind::kMethodResult}) {
    for (const Knob& k : knobs) {
      SCOPED_TRACE(::testing::Message() << "reply " << static_cast<int>(kind) << " fault "
                                        << static_cast<int>(k.fault) << " length " << k.length);
      test_util::LogCapture logs;
      sim::OpalDriveConfig cfg = prepared;
      cfg.fault = k.fault;
      cfg.fault_reply = kind;
      cfg.fault_length = k.length;
      const auto [result, drive] = unlock_with(cfg);
      EXPECT_EQ(result, -13);
      const bool at_set = kind == OpalReplyKind::kMethodResult;
      EXPECT_EQ(error_lines(logs), std::vector<std::string>{at_set ? "UnlockGlobalRange failed(1359) (63)"
                                                                : "UnlockGlobalRange failed(1380) (63)"});
      ASSERT_NE(drive, nullptr);
      EXPECT_EQ(drive->stats().sessions_ended, at_set ? 1u : 0u);
    }
  }
}

}  // namespace kavri::opal_test
