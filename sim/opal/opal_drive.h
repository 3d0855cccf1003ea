#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sim/opal/tcg_stream.h"

namespace sim {

// A self-encrypting drive's TCG side (the TPer), as the security-protocol commands of a
// storage interface reach it: NVMe Security Send/Receive, SCSI SECURITY PROTOCOL OUT/IN
// and ATA TRUSTED SEND/RECEIVE all come down to security_send() and security_receive().
//
// What it serves:
// - Level 0 Discovery: protocol 1, ComID 1 (receive only): the TPer, Locking and Geometry
//   descriptors and the SSC descriptors the drive is configured with, each with its base
//   ComID.
// - On the base ComID of an advertised SSC (protocol 1), synchronous ComPackets:
//   * the session manager's StartSession (TSN 0, HSN 0) to the Opal Locking SP as Admin1
//     with a HostChallenge, answered by SyncSession. The challenge must equal the 32-byte
//     credential of Admin1. A wrong one is refused with NOT_AUTHORIZED and counted; once
//     the try limit is reached every attempt is refused with AUTHORITY_LOCKED_OUT until
//     the next power cycle. Anybody may open a read-only session without a challenge.
//   * Set on Locking_GlobalRange (Values: ReadLockEnabled 5, WriteLockEnabled 6,
//     ReadLocked 7, WriteLocked 8) inside a write session of Admin1.
//   * EndOfSession, answered with EndOfSession.
//   One session at a time; a second StartSession gets SP_BUSY. Packets for a session that
//   is not open are dropped (the next receive finds nothing).
// - Each reply is fetched by the next receive on the same ComID. With nothing to return,
//   or while the drive is "busy", a receive returns an empty ComPacket (length 0); a reply
//   larger than the allocation length stays pending and the empty ComPacket names the
//   size in OutstandingData and MinTransfer.
//
// Knobs (OpalDriveConfig, changeable at any time with configure()) make it locked or not,
// drop the Opal SSC, make it Enterprise-only, answer only after N receives, refuse Set,
// and break one kind of reply in one of the ways of OpalReplyFault.
//
// Thread-safe: every call takes the drive's mutex; drives are independent of each other.
// The model never sleeps and has no time-outs.

// Status codes of TCG method results.
inline constexpr uint8_t kTcgSuccess = 0x00;
inline constexpr uint8_t kTcgNotAuthorized = 0x01;
inline constexpr uint8_t kTcgSpBusy = 0x03;
inline constexpr uint8_t kTcgInvalidParameter = 0x0C;
inline constexpr uint8_t kTcgAuthorityLockedOut = 0x12;
inline constexpr uint8_t kTcgFail = 0x3F;

// How one kind of reply is broken on purpose.
enum class OpalReplyFault {
  kNone,
  kComPacketLength,  // the ComPacket length field is replaced by OpalDriveConfig::fault_length
  kSubPacketLength,  // the SubPacket length field is replaced by fault_length
  kTruncatedList,    // the payload stops inside its first list; the lengths agree with the cut
  kStrayToken,       // an EndName token stands where the first value of the first list is due
  kNoEndOfData,      // the EndOfData token is missing
  kStatusNotTiny,    // the status is a 2-byte integer atom (82 00 00) instead of a tiny atom
};

// Which replies a fault applies to.
enum class OpalReplyKind {
  kSyncSession,   // the session manager's answer to StartSession
  kMethodResult,  // the answer to a method inside a session (Set)
};

struct OpalDriveConfig {
  // SSC descriptors in Level 0 Discovery. The session manager serves the Opal Locking SP
  // only when one of the Opal SSCs is advertised.
  bool opal2 = true;
  bool opal1 = false;
  bool enterprise = false;
  uint16_t opal2_base_comid = 0x1000;
  uint16_t opal1_base_comid = 0x07FE;
  uint16_t enterprise_base_comid = 0x0FFE;
  // Every security command fails (a drive without the security-protocol commands).
  bool no_security_protocol = false;

  // Locking: the Locking SP is active (LockingEnabled) and the global range's lock state.
  bool locking_enabled = true;
  bool read_lock_enabled = true;
  bool write_lock_enabled = true;
  bool read_locked = true;
  bool write_locked = true;
  // Global range state after a power cycle (LockOnReset = power cycle).
  bool lock_on_reset = true;

  // Admin1 of the Locking SP and its C_PIN try limit (0: no limit).
  std::array<uint8_t, 32> admin1_credential{};
  uint32_t try_limit = 5;

  // The TPer session number of the next session; each session takes the next number.
  uint32_t first_tsn = 0x1007;
  // Value bytes of the TPer session number in SyncSession (0: the shortest encoding; 1 to
  // 15: a short atom of that many bytes).
  uint32_t tsn_atom_width = 4;

  // Each reply is preceded by this many empty ComPackets (a drive that is still working).
  uint32_t busy_receives = 0;
  // Set answers with this status instead of doing it (0: Set works).
  uint8_t refuse_set_status = 0;

  OpalReplyFault fault = OpalReplyFault::kNone;
  OpalReplyKind fault_reply = OpalReplyKind::kSyncSession;
  uint32_t fault_length = 0;
};

// What a security command returns to the storage interface that carried it.
struct OpalSecurityResult {
  enum class Status {
    kOk,
    kInvalidField,  // unsupported protocol or ComID, or no security commands at all
  };
  Status status = Status::kOk;
  uint32_t bytes = 0;  // bytes placed in the receive buffer
};

// What the drive saw and did, for tests.
struct OpalDriveStats {
  uint64_t sends = 0;
  uint64_t receives = 0;
  uint64_t discoveries = 0;
  uint64_t sessions_started = 0;
  uint64_t sessions_refused = 0;
  uint64_t sessions_ended = 0;
  uint64_t failed_auth = 0;     // counted Admin1 failures since creation
  uint32_t tries = 0;           // Admin1 failures since the last success or power cycle
  uint64_t set_calls = 0;       // Set methods received in a session
  uint64_t sets_applied = 0;
  uint64_t dropped_packets = 0;
  bool session_open = false;
};

class OpalDrive {
 public:
  explicit OpalDrive(const OpalDriveConfig& config = OpalDriveConfig{});

  // The 32-byte Admin1 credential that a host proves with HostChallenge when the drive's
  // password was set as PBKDF2-HMAC-SHA1(password, salt, iterations): how a drive is
  // prepared by the tool that sets its password.
  static std::array<uint8_t, 32> credential_from_password(std::string_view password,
                                                          std::span<const uint8_t> salt,
                                                          uint32_t iterations = 75000);

  OpalSecurityResult security_send(uint8_t protocol, uint16_t comid, const uint8_t* data,
                                   uint32_t length);
  OpalSecurityResult security_receive(uint8_t protocol, uint16_t comid, uint8_t* buffer,
                                      uint32_t allocation_length);

  // Drops any session and pending reply, resets the try counter and applies LockOnReset.
  void power_cycle();

  void configure(const OpalDriveConfig& config);
  OpalDriveConfig config() const;
  OpalDriveStats stats() const;
  // Level 0 "Locked": the Locking SP is active and the global range is read- or
  // write-locked.
  bool locked() const;

 public:
  // A reply's payload before framing, with where its parts are so that a fault can break
  // a given part.
  struct Reply {
    std::vector<uint8_t> bytes;
    size_t first_list = 0;   // offset of the first StartList
    size_t end_of_data = 0;  // offset of EndOfData
    size_t status = 0;       // offset of the status value (after the status StartList)
    bool breakable = true;
  };

 private:
  struct Session {
    uint32_t hsn = 0;
    uint32_t tsn = 0;
    bool write = false;
    bool admin1 = false;
  };
  struct Pending {
    uint16_t comid = 0;
    std::vector<uint8_t> compacket;
    uint32_t busy_left = 0;
  };

  bool locked_locked() const;
  bool comid_served(uint16_t comid) const;
  std::vector<uint8_t> discovery_locked() const;
  void handle_compacket(uint16_t comid, std::span<const uint8_t> data);
  std::optional<Reply> start_session_locked(const std::vector<TcgToken>& tokens);
  Reply method_locked(const std::vector<TcgToken>& tokens);
  std::vector<uint8_t> frame_locked(uint16_t comid, uint32_t tsn, uint32_t hsn, Reply reply,
                                    OpalReplyKind kind) const;

  mutable std::mutex mutex_;
  OpalDriveConfig config_;             // guarded by mutex_
  OpalDriveStats stats_;               // guarded by mutex_
  std::optional<Session> session_;     // guarded by mutex_
  std::optional<Pending> pending_;     // guarded by mutex_
  uint32_t next_tsn_;                  // guarded by mutex_
};

}  // namespace sim
