/*
 * Turns Opal method calls into framed token streams and reads the replies back. A command's setter
 * resets the payload and appends its arguments; Encode then measures the payload, writes the
 * nested ComPacket, Packet and SubPacket headers, and adds payload and padding. Replies take the
 * opposite way: Parse checks the nested lengths and keeps a copy, and the response constructors
 * decode tokens from that copy. Encoders and decoders return 0 on failure, and a status reads as
 * failed until one has been decoded.
 */
#include "kavriserver/platform/opal/opal_command.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "kavriserver/platform/opal/opal_wire.h"

namespace kavri {

namespace {

// StartSession's named parameters and the Locking table columns the client sets.
constexpr int kParamHostChallenge = 0;
constexpr int kParamHostSigningAuthority = 3;
constexpr int kSetValues = 1;
constexpr int kColumnReadLocked = 7;
constexpr int kColumnWriteLocked = 8;

// The session manager's answer method; the client never calls it, so it is not in the
// method table.
constexpr OpalUid kSyncSessionUid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x03};

// The value may be a temporary, or a local list that is gone before the payload is encoded, so the
// pair cannot merely refer to it.
std::unique_ptr<COpalData> name_pair(int name, const COpalData& value) {
  return std::make_unique<COpalNamePair>(COpalDataAtom(name), value);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// COpalMethodStatus
// ---------------------------------------------------------------------------------------

COpalMethodStatus::COpalMethodStatus() { Clear(); }

// Leaves a list of three zeros, the form an outgoing call carries behind its arguments, while
// status_ separately says failed. A reply that is never decoded thus cannot look like success.
void COpalMethodStatus::Clear() {
  COpalList::Clear();
  for (int i = 0; i < 3; ++i) Append(std::make_unique<COpalDataAtom>(0));
  status_ = kOpalStatusFail;
}

uint32_t COpalMethodStatus::DecodeNested(const uint8_t* buffer, uint32_t available, int depth) {
  Clear();
  const uint32_t used = COpalList::DecodeNested(buffer, available, depth);
  // A status is a tiny atom: the byte right after StartList, 0 to 63.
  if (used == 0 || Count() == 0 || buffer[1] > 63) {
    // Drops what was decoded so far and restores the three zeros and the failed status.
    Clear();
    return 0;
  }
  // A tiny atom is its own value, so the raw byte can be used: a list that starts F0 00 has status
  // 0.
  status_ = buffer[1];
  return used;
}

// ---------------------------------------------------------------------------------------
// COpalCmdPayload
// ---------------------------------------------------------------------------------------

uint32_t COpalCmdPayload::GetSize() const {
  // The 2 stands for the Call and EndOfData tokens, which belong to no member.
  return 2 + invoking_.GetSize() + method_.GetSize() + args_.GetSize() + status_.GetSize();
}

// The room is checked once for the whole call, so nothing is written when it does not fit. The
// order of the parts is the wire order that DecodeNested expects.
uint32_t COpalCmdPayload::Encode(uint8_t* buffer, uint32_t room) const {
  if (room < GetSize()) return 0;
  uint32_t at = 0;
  buffer[at++] = kOpalCall;
  at += invoking_.Encode(buffer + at, room - at);
  at += method_.Encode(buffer + at, room - at);
  at += args_.Encode(buffer + at, room - at);
  buffer[at++] = kOpalEndOfData;
  at += status_.Encode(buffer + at, room - at);
  return at;
}

// Leaves status_ alone, so an outgoing call keeps its three zeros; decoding clears it separately.
void COpalCmdPayload::Clear() {
  invoking_.Clear();
  method_.Clear();
  args_.Clear();
}

// Reads the Call token, two UIDs, the argument list, EndOfData and the status list, and returns
// the bytes used. Each part starts where the one before ended, so no check can be moved ahead of
// the part it follows.
uint32_t COpalCmdPayload::DecodeNested(const uint8_t* buffer, uint32_t available, int depth) {
  Clear();
  status_.Clear();
  // Every failure empties all parts, so a caller never sees a call that was decoded halfway.
  auto fail = [this] {
    Clear();
    status_.Clear();
    return 0u;
  };
  if (buffer == nullptr || available == 0 || buffer[0] != kOpalCall) return fail();
  uint32_t at = 1;
  uint32_t used = invoking_.DecodeNested(buffer + at, available - at, depth + 1);
  // A UID is a byte string of exactly 8 bytes; an integer or another length is refused even if it
  // decodes.
  if (used == 0 || !invoking_.IsBytes() || invoking_.ValueLength() != 8) return fail();
  at += used;
  used = method_.DecodeNested(buffer + at, available - at, depth + 1);
  if (used == 0 || !method_.IsBytes() || method_.ValueLength() != 8) return fail();
  at += used;
  used = args_.DecodeNested(buffer + at, available - at, depth + 1);
  if (used == 0) return fail();
  at += used;
  // The arguments may end exactly at the end of the data, so the bound is tested before the token
  // is read.
  if (at >= available || buffer[at] != kOpalEndOfData) return fail();
  ++at;
  used = status_.DecodeNested(buffer + at, available - at, depth + 1);
  if (used == 0) return fail();
  return at + used;
}

// ---------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------

void COpalCommand::ResetPayload() {
  // Clearing first lets one command object be set up again without piling up arguments; the UIDs
  // are then restored from the command's keys.
  payload_.Clear();
  payload_.InvokingUid().SetUid(opal_object_uid(object_key_));
  payload_.MethodUid().SetUid(opal_method_uid(method_key_));
}

uint32_t COpalCommand::GetPayloadSize() const { return payload_.GetSize(); }

uint32_t COpalCommand::EncodePayload(uint8_t* at, uint32_t room) { return payload_.Encode(at, room); }

void COpalCommand::EncodePadding(uint8_t* at, uint32_t pad) { std::memset(at, 0, pad); }

// Returns the bytes written, or 0. The padding and total lengths are stored before the room check,
// so they are up to date even when the buffer is null or too small.
uint32_t COpalCommand::Encode(uint8_t* buffer, uint32_t room) {
  const uint32_t n = GetPayloadSize();
  // A payload of 45 bytes gives (45 + 15) & ~3 = 60, which is the 12-byte SubPacket header, the
  // payload and 3 bytes of padding. The frame is then 60 + 44 = 104 bytes.
  const uint32_t packet_len = (n + 15) & ~3u;  // SubPacket header + payload, to 4 bytes
  pad_length_ = packet_len - n - 12;
  total_length_ = packet_len + 44;
  if (buffer == nullptr || room < total_length_) return 0;

  OpalFrameHeader h;
  // Header fields that are not set below go out as zero.
  std::memset(&h, 0, sizeof(h));
  opal_store_be16(h.compacket.comid, comid_);
  // Each length counts what follows its own header. The ComPacket's includes the 24-byte Packet
  // header, the Packet's includes the padding, and the SubPacket's is the bare payload.
  opal_store_be32(h.compacket.length, packet_len + 24);
  opal_store_be32(h.packet.tsn, tsn_);
  opal_store_be32(h.packet.hsn, hsn_);
  opal_store_be32(h.packet.length, packet_len);
  opal_store_be32(h.subpacket.length, n);
  std::memcpy(buffer, &h, sizeof(h));

  const uint32_t written = EncodePayload(buffer + sizeof(h), room - sizeof(h));
  // The headers already state n bytes, so a command whose payload size and encoding disagree is
  // refused.
  if (written != n) return 0;
  EncodePadding(buffer + sizeof(h) + n, pad_length_);
  return total_length_;
}

// The session number, the SP and the write flag go by position and must come first; the named
// parameters follow. Without a password, or with an empty one, no challenge is sent, but the
// authority still is. An unknown key or a failed derivation returns -1.
int CCmdStartSession::SetArgs(int hsn, int sp_key, int authority_key, bool write,
                              const char* password, const COpalPwdHash* hasher) {
  ResetPayload();
  const uint8_t* sp = opal_object_uid(sp_key);
  const uint8_t* authority = opal_object_uid(authority_key);
  if (sp == nullptr || authority == nullptr) return -1;

  COpalList& args = payload_.Args();
  args.Append(std::make_unique<COpalDataAtom>(COpalDataAtom::Integer(static_cast<uint32_t>(hsn), 4)));
  args.Append(std::make_unique<COpalDataAtom>(sp));
  args.Append(std::make_unique<COpalDataAtom>(write ? 1 : 0));

  if (password != nullptr && password[0] != '\0') {
    // Built on first use and shared by later calls; it serves only when the caller passes no
    // hasher.
    static const COpalPwdHash_Win32 platform_hasher;
    const COpalPwdHash& h = hasher != nullptr ? *hasher : platform_hasher;
    uint8_t challenge[kOpalChallengeSize] = {};
    const int rc = h.DeriveKey(password, static_cast<uint32_t>(std::strlen(password)),
                               kOpalPasswordIterations, kOpalPasswordSalt.data(),
                               static_cast<uint32_t>(kOpalPasswordSalt.size()), challenge,
                               kOpalChallengeSize);
    if (rc != 0) {
      // Removes the arguments appended so far, so no half-built StartSession is left to encode.
      ResetPayload();
      return -1;
    }
    args.Append(name_pair(kParamHostChallenge, COpalDataAtom(challenge, kOpalChallengeSize)));
    // Writing through volatile keeps the compiler from dropping this clearing of an array that is
    // not read again.
    volatile uint8_t* p = challenge;
    for (uint32_t i = 0; i < kOpalChallengeSize; ++i) p[i] = 0;
  }
  args.Append(name_pair(kParamHostSigningAuthority, COpalDataAtom(authority)));
  return 0;
}

// Builds one pair that holds a list of pairs: SetLockState(0, 0) sends name 1 with the list 7 = 0,
// 8 = 0.
void CLockGlobalRange::SetLockState(int read_locked, int write_locked) {
  ResetPayload();
  COpalList values;
  values.Append(name_pair(kColumnReadLocked, COpalDataAtom(read_locked)));
  values.Append(name_pair(kColumnWriteLocked, COpalDataAtom(write_locked)));
  payload_.Args().Append(name_pair(kSetValues, values));
}

// Ending a session is a single token and not a method call, so payload_ is not used.
uint32_t CCmdEndSession::EncodePayload(uint8_t* at, uint32_t room) {
  if (room < 1) return 0;
  at[0] = kOpalEndOfSession;
  return 1;
}

// ---------------------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------------------

bool COpalResponse::Parse(const uint8_t* buffer, uint32_t size) {
  // Emptied before any check, so a refused reply leaves no data from an earlier one. The lengths
  // are then checked from the outermost header inwards.
  copy_.clear();
  data_length_ = 0;
  if (buffer == nullptr || size < kOpalFrameHeaderSize) {
    spdlog::warn("Opal reply refused: {} bytes hold no ComPacket", size);
    return false;
  }
  OpalFrameHeader header;
  // Copied into a local struct because the caller's buffer need not be aligned for it.
  std::memcpy(&header, buffer, sizeof(header));
  const OpalFrameHeader* h = &header;
  const uint32_t compacket_len = opal_load_be32(h->compacket.length);
  // Cannot wrap, since the size check above guarantees a complete frame header.
  const uint32_t room = size - kOpalComPacketHeaderSize;
  if (compacket_len < kOpalMinComPacketLength || compacket_len > room) {
    spdlog::warn("Opal reply refused: ComPacket length {} outside {}..{}", compacket_len,
                 kOpalMinComPacketLength, room);
    return false;
  }
  const uint32_t packet_len = opal_load_be32(h->packet.length);
  if (packet_len < sizeof(OpalSubPacketHeader) || packet_len > compacket_len - sizeof(OpalPacketHeader)) {
    spdlog::warn("Opal reply refused: Packet length {} does not fit ComPacket length {}", packet_len,
                 compacket_len);
    return false;
  }
  const uint32_t sub_len = opal_load_be32(h->subpacket.length);
  // The Packet check above keeps this subtraction from wrapping. A shorter SubPacket is fine, as
  // the rest is padding.
  if (sub_len > packet_len - sizeof(OpalSubPacketHeader)) {
    spdlog::warn("Opal reply refused: SubPacket length {} does not fit Packet length {}", sub_len,
                 packet_len);
    return false;
  }
  // Keeps only the bytes the ComPacket covers, without the unused end of a larger transfer buffer.
  // The response no longer needs the caller's buffer after this.
  copy_.assign(buffer, buffer + kOpalComPacketHeaderSize + compacket_len);
  data_length_ = sub_len;
  return true;
}

COpalSessionResp::COpalSessionResp(const uint8_t* buffer, uint32_t size) {
  // Failures are not thrown: each early return leaves accepted_ unset.
  if (!Parse(buffer, size)) return;
  if (payload_.Decode(Data(), DataLength()) == 0) {
    spdlog::warn("Opal reply refused: no readable SyncSession call");
    return;
  }
  const uint8_t* smuid = opal_object_uid(kOpalSmuid);
  // The session manager answers with a call of its own, so both the object and the method have to
  // match before the arguments mean anything.
  if (!payload_.InvokingUid().Equals(smuid, 8) ||
      !payload_.MethodUid().Equals(kSyncSessionUid.data(), kSyncSessionUid.size())) {
    spdlog::warn("Opal reply refused: the session manager's reply is not SyncSession");
    return;
  }
  accepted_ = true;
}

// The reply must repeat our own session number, which ties it to this request, and give a device
// session number from 1 to 0xFFFFFFFF. On false, *tsn is not touched.
bool COpalSessionResp::GetTSN(uint32_t hsn, uint32_t* tsn) const {
  if (GetStatus() != kOpalStatusSuccess) return false;
  const COpalList& args = payload_.Args();
  const auto* host = dynamic_cast<const COpalDataAtom*>(args.At(0));
  const auto* tper = dynamic_cast<const COpalDataAtom*>(args.At(1));
  uint64_t host_value = 0;
  uint64_t tper_value = 0;
  // The null tests come first because a missing argument, or one that is not an atom, leaves its
  // pointer null.
  if (host == nullptr || tper == nullptr || !host->GetUint(&host_value) || host_value != hsn ||
      !tper->GetUint(&tper_value) || tper_value == 0 || tper_value > 0xFFFFFFFFu) {
    return false;
  }
  *tsn = static_cast<uint32_t>(tper_value);
  return true;
}

COpalMethodResp::COpalMethodResp(const uint8_t* buffer, uint32_t size) {
  if (!Parse(buffer, size)) return;
  const uint8_t* data = Data();
  const uint32_t length = DataLength();
  // A method result carries no call header: it is a result list, EndOfData and a status list.
  // Testing used against length keeps the token read inside the data.
  const uint32_t used = results_.Decode(data, length);
  if (used == 0 || used >= length || data[used] != kOpalEndOfData ||
      status_.Decode(data + used + 1, length - used - 1) == 0) {
    spdlog::warn("Opal reply refused: no readable method result");
    // Results that decoded well are dropped too when the status is unreadable, and the cleared
    // status reads as failed.
    results_.Clear();
    status_.Clear();
  }
}

}  // namespace kavri
