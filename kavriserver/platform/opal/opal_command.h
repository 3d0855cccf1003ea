#pragma once

// The TCG methods the self-encrypting-drive client sends (StartSession to the session
// manager, Set on the global locking range, the end of a session), each framed as one
// ComPacket / Packet / SubPacket, and the two kinds of reply it reads (the session
// manager's SyncSession and a method's result).
//
// Replies come from a drive: their parsers check the framing against the receive buffer
// before they copy anything, and every token decoder is bounded (opal_data.h). A reply
// that is not accepted reads as status kOpalStatusFail; nothing here throws.

#include <array>
#include <cstdint>
#include <vector>

#include "kavriserver/platform/opal/opal_data.h"
#include "kavriserver/platform/opal/opal_pwd_hash.h"

namespace kavri {

inline constexpr int kOpalStatusSuccess = 0x00;
inline constexpr int kOpalStatusFail = 0x3F;

// The method status list [status 0 0] of a call or a result.
//
// Holds three 1-byte zero atoms after construction and after Clear (so it encodes as
// F0 00 00 00 F1) and the status kOpalStatusFail until a list is decoded.
class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus();
  COpalMethodStatus(const COpalMethodStatus& other) = default;

  int Status() const { return status_; }

  void Clear() override;
  // Decodes the list; the status is its first element, which must be a tiny atom (one
  // byte, 0 to 63). Anything else consumes nothing and leaves the cleared list.
  uint32_t DecodeNested(const uint8_t* buffer, uint32_t available, int depth) override;

 private:
  int status_ = kOpalStatusFail;
};

// One method invocation: Call, invoking UID, method UID, [arguments], EndOfData, [status].
class COpalCmdPayload : public COpalData {
 public:
  COpalDataAtom& InvokingUid() { return invoking_; }
  COpalDataAtom& MethodUid() { return method_; }
  COpalList& Args() { return args_; }
  const COpalDataAtom& InvokingUid() const { return invoking_; }
  const COpalDataAtom& MethodUid() const { return method_; }
  const COpalList& Args() const { return args_; }
  const COpalMethodStatus& Status() const { return status_; }

  uint32_t Encode(uint8_t* buffer, uint32_t room) const override;
  uint32_t GetSize() const override;
  // Empties the two UIDs and the arguments; the status list is left as it is.
  void Clear() override;
  // Both UIDs must be 8-byte strings and EndOfData must follow the arguments. Anything
  // else consumes nothing and leaves the payload cleared with status kOpalStatusFail.
  uint32_t DecodeNested(const uint8_t* buffer, uint32_t available, int depth) override;

 private:
  COpalDataAtom invoking_;
  COpalDataAtom method_;
  COpalList args_;
  COpalMethodStatus status_;
};

// A command framed into a caller's buffer.
class COpalCommand {
 public:
  virtual ~COpalCommand() = default;

  // Writes the 56 header bytes, the payload and its zero pad: Packet length + 44 bytes,
  // the count returned. Writes nothing and returns 0 when they do not fit `room`.
  uint32_t Encode(uint8_t* buffer, uint32_t room);

  COpalCmdPayload& Payload() { return payload_; }
  uint32_t ComId() const { return comid_; }
  uint32_t Hsn() const { return hsn_; }
  uint32_t Tsn() const { return tsn_; }

 protected:
  COpalCommand(uint32_t comid, uint32_t hsn, uint32_t tsn, int object_key, int method_key)
      : comid_(comid), hsn_(hsn), tsn_(tsn), object_key_(object_key), method_key_(method_key) {}

  // Sets the invoking and method UIDs from the keys and empties the arguments.
  void ResetPayload();

  virtual uint32_t EncodePayload(uint8_t* at, uint32_t room);
  virtual void EncodePadding(uint8_t* at, uint32_t pad);
  virtual uint32_t GetPayloadSize() const;

  COpalCmdPayload payload_;
  uint32_t pad_length_ = 0;
  uint32_t total_length_ = 0;
  const uint32_t comid_;
  const uint32_t hsn_;
  const uint32_t tsn_;
  const int object_key_;
  const int method_key_;
};

// The salt of the host challenge: the 20 ASCII bytes "KAVRI-OPAL-SALT-0001". A drive
// unlocks only if its Admin1 password was set to PBKDF2-HMAC-SHA1(key, this salt, 75000
// iterations, 32 bytes) by whatever prepared it; a drive prepared with another salt does
// not unlock with the right key.
inline constexpr std::array<uint8_t, 20> kOpalPasswordSalt = {
    'K', 'A', 'V', 'R', 'I', '-', 'O', 'P', 'A', 'L', '-', 'S', 'A', 'L', 'T', '-', '0', '0', '0', '1'};
inline constexpr uint32_t kOpalPasswordIterations = 75000;
inline constexpr uint32_t kOpalChallengeSize = 32;

// StartSession, sent to the session manager (TSN 0, HSN 0).
class CCmdStartSession : public COpalCommand {
 public:
  explicit CCmdStartSession(uint32_t comid) : COpalCommand(comid, 0, 0, kOpalSmuid, kOpalStartSession) {}

  // Arguments: HSN as a 4-byte integer, the SP's UID, Write; then, when `password` is
  // neither null nor empty, HostChallenge = PBKDF2-HMAC-SHA1(password, kOpalPasswordSalt,
  // kOpalPasswordIterations) of kOpalChallengeSize bytes; then HostSigningAuthority = the
  // authority's UID. `hasher` derives the challenge (null: COpalPwdHash_Win32).
  // 0, or -1 when the challenge cannot be derived or a key is not in its table: the
  // command is then left without arguments and must not be sent (an unusable challenge
  // would cost the drive's authority a counted failed attempt).
  int SetArgs(int hsn, int sp_key, int authority_key, bool write, const char* password,
              const COpalPwdHash* hasher = nullptr);
};

// Set on Locking_GlobalRange inside a session.
class CLockGlobalRange : public COpalCommand {
 public:
  CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint32_t comid)
      : COpalCommand(comid, hsn, tsn, kOpalLockingGlobalRange, kOpalSet) {}

  // Arguments: Values = [ReadLocked = read_locked, WriteLocked = write_locked], each a
  // 1-byte integer.
  void SetLockState(int read_locked, int write_locked);
};

// The end of a session: the single token EndOfSession.
class CCmdEndSession : public COpalCommand {
 public:
  CCmdEndSession(uint32_t hsn, uint32_t tsn, uint32_t comid) : COpalCommand(comid, hsn, tsn, 0, 0) {}
  virtual ~CCmdEndSession() = default;

 protected:
  uint32_t EncodePayload(uint8_t* at, uint32_t room) override;
  uint32_t GetPayloadSize() const override { return 1; }
};

// A reply, parsed from a receive buffer.
class COpalResponse {
 public:
  virtual ~COpalResponse() = default;

  // The status of the reply's status list; kOpalStatusFail for a reply not accepted.
  virtual int GetStatus() const = 0;
  // The framing was accepted (see Parse).
  bool Framed() const { return !copy_.empty(); }

 protected:
  COpalResponse() = default;

  // Copies the ComPacket at the start of `buffer` (at most `size` bytes may be read)
  // after checking, in this order, that: the ComPacket header fits; its length is at
  // least 36 (room for a Packet and a SubPacket header) and its ComPacket fits the
  // buffer (length + 20 <= size); the Packet length fits the ComPacket and holds a
  // SubPacket header; the SubPacket length fits the Packet. The payload is the
  // SubPacket's bytes, without its pad. false (with a log line) when refused.
  bool Parse(const uint8_t* buffer, uint32_t size);

  const uint8_t* Data() const { return copy_.data() + kDataOffset; }
  uint32_t DataLength() const { return data_length_; }

 private:
  static constexpr uint32_t kDataOffset = 56;
  std::vector<uint8_t> copy_;
  uint32_t data_length_ = 0;
};

// The session manager's answer to StartSession: Call SMUID SyncSession [HSN TSN] ...
class COpalSessionResp : public COpalResponse {
 public:
  COpalSessionResp(const uint8_t* buffer, uint32_t size);

  int GetStatus() const override { return accepted_ ? payload_.Status().Status() : kOpalStatusFail; }
  const COpalCmdPayload& Payload() const { return payload_; }

  // The TPer session number: SyncSession's second argument, an unsigned integer atom of
  // 1 to 8 bytes whose value is 1 to 0xFFFFFFFF, when the first argument equals `hsn`
  // and the status is success. false for anything else.
  bool GetTSN(uint32_t hsn, uint32_t* tsn) const;

 private:
  COpalCmdPayload payload_;
  bool accepted_ = false;  // a SyncSession call from the session manager was decoded
};

// A method's result: [results] EndOfData [status].
class COpalMethodResp : public COpalResponse {
 public:
  COpalMethodResp(const uint8_t* buffer, uint32_t size);

  int GetStatus() const override { return status_.Status(); }
  const COpalList& Results() const { return results_; }

 private:
  COpalList results_;
  COpalMethodStatus status_;
};

}  // namespace kavri
