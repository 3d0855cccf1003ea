/*
 * Exercises OpalDrive as a host would: raw ComPackets go in through security_send and replies come
 * back through security_receive. Requests are built byte by byte by small helpers and replies are
 * decoded at fixed offsets, so the checks do not depend on the encoder in tcg_stream. A typical
 * test discovers or opens a session, sends a Set that carries the session numbers, then compares
 * the reply with drive.locked() and drive.stats(). Each send needs a receive after it to collect
 * the answer, because a reply stays pending in the drive until it is fetched.
 */
#include "sim/opal/opal_drive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kComId = 0x1000;  // the default Opal 2.0 base ComID

// The first three bytes are widened before shifting, since a plain uint8_t promotes to int and a
// top byte of 0x80 or more would not fit after a shift by 24.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Stores v most significant byte first; 257 becomes 00 00 01 01. The vector must already reach at
// + 4, as nothing is grown here.
void put32(Bytes* b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*b)[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// A host ComPacket around one payload, laid out by the byte offsets of the Core.
Bytes frame(uint16_t comid, uint32_t tsn, uint32_t hsn, const Bytes& payload) {
  // Rounds the payload up to a multiple of four. The two outer lengths count the padding while the
  // innermost one at offset 52 does not. For the one-byte payload FA, padded is 4, the frame is 60
  // bytes, and the three lengths are 40, 16 and 1.
  const size_t padded = (payload.size() + 3) & ~size_t{3};
  Bytes b(56 + padded, 0);
  b[4] = static_cast<uint8_t>(comid >> 8);
  b[5] = static_cast<uint8_t>(comid);
  // Each length counts what follows its own field: 36 is the 24-byte Packet header plus the
  // 12-byte SubPacket header, and the 12 at offset 40 is the SubPacket header alone.
  put32(&b, 16, static_cast<uint32_t>(36 + padded));
  put32(&b, 20, tsn);
  put32(&b, 24, hsn);
  put32(&b, 40, static_cast<uint32_t>(12 + padded));
  put32(&b, 52, static_cast<uint32_t>(payload.size()));
  std::memcpy(b.data() + 56, payload.data(), payload.size());
  return b;
}

// These UIDs are complete tokens: 0xA8 is the short-atom header for an 8-byte sequence, so each
// constant adds 9 bytes to a payload.
const Bytes kSmUid = {0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF};
const Bytes kStartSession = {0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x02};
const Bytes kSyncSession = {0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03};
const Bytes kLockingSp = {0xA8, 0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
const Bytes kAdmin1 = {0xA8, 0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
const Bytes kGlobalRange = {0xA8, 0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
const Bytes kSet = {0xA8, 0, 0, 0, 0x06, 0, 0, 0, 0x17};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes count up from the seed, so 0x40 gives 0x40 to 0x5F. Seed 0x41 gives a credential of the
// right length that differs in every position.
Bytes credential_bytes(uint8_t seed) {
  Bytes c(32);
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(seed + i);
  return c;
}

// StartSession [HSN 257, LockingSP, Write 1, HostChallenge = challenge, Admin1].
Bytes start_session(const Bytes& challenge) {
  // The 82 01 01 atom is the host session number 257, which later packets must repeat. The
  // challenge uses a medium atom, D0 plus one length byte, so it may be at most 255 bytes long; 32
  // bytes give D0 20.
  return cat({{0xF8}, kSmUid, kStartSession, {0xF0, 0x82, 0x01, 0x01}, kLockingSp, {0x01},
              {0xF2, 0x00, 0xD0, static_cast<uint8_t>(challenge.size())}, challenge, {0xF3},
              {0xF2, 0x03}, kAdmin1, {0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}});
}

// Set Locking_GlobalRange Values = [ReadLocked = r, WriteLocked = w].
Bytes set_global_range(uint8_t r, uint8_t w) {
  // F2 and F3 bracket a name and its value: name 1 holds the list of column values, in which 7 is
  // ReadLocked and 8 is WriteLocked. r and w are placed as bare tiny atoms, so they must stay
  // below 64.
  return cat({{0xF8}, kGlobalRange, kSet,
               {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, r, 0xF3, 0xF2, 0x08, w, 0xF3, 0xF1, 0xF3, 0xF1,
                0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}});
}

// Reads the header fields of a reply by offset. All of them need at least 56 bytes in the buffer,
// and payload() also needs the SubPacket length to fit in what was allocated. An empty ComPacket
// has length 0 there and gives an empty payload.
struct Reply {
  OpalSecurityResult result;
  Bytes bytes;
  uint32_t compacket_length() const { return be32(bytes.data() + 16); }
  uint32_t outstanding() const { return be32(bytes.data() + 8); }
  uint32_t min_transfer() const { return be32(bytes.data() + 12); }
  uint32_t tsn() const { return be32(bytes.data() + 20); }
  uint32_t hsn() const { return be32(bytes.data() + 24); }
  uint32_t subpacket_length() const { return be32(bytes.data() + 52); }
  Bytes payload() const {
    const uint32_t n = subpacket_length();
    return Bytes(bytes.begin() + 56, bytes.begin() + 56 + n);
  }
};

// The buffer is zeroed first, so any byte the drive leaves alone reads as 0. alloc is both the
// buffer size and the transfer length told to the drive.
Reply receive(OpalDrive& drive, uint16_t comid, uint32_t alloc = 4096) {
  Reply r;
  r.bytes.assign(alloc, 0);
  r.result = drive.security_receive(1, comid, r.bytes.data(), alloc);
  return r;
}

// The ComID travels twice, here as the command's protocol-specific field and inside the frame. A
// test that uses another ComID has to pass it to both frame() and send().
OpalSecurityResult send(OpalDrive& drive, const Bytes& data, uint16_t comid = kComId) {
  return drive.security_send(1, comid, data.data(), static_cast<uint32_t>(data.size()));
}

// Sets just the Admin1 credential, to the bytes that credential_bytes(0x40) produces; the rest
// keeps the defaults of OpalDriveConfig.
OpalDriveConfig locked_config() {
  OpalDriveConfig c;
  const Bytes cred = credential_bytes(0x40);
  std::copy(cred.begin(), cred.end(), c.admin1_credential.begin());
  return c;
}

// Feature code -> descriptor data, walked by the Level 0 layout.
std::map<uint16_t, Bytes> features(const Bytes& d0) {
  std::map<uint16_t, Bytes> out;
  // The length at offset 0 does not count its own four bytes, hence the + 4. Descriptors begin
  // after the 48-byte header, each with a 2-byte code, a version byte and a length byte that
  // covers the data alone.
  const size_t end = be32(d0.data()) + 4;
  for (size_t at = 48; at + 4 <= end;) {
    const uint16_t code = static_cast<uint16_t>((d0[at] << 8) | d0[at + 1]);
    const size_t len = d0[at + 3];
    out[code] = Bytes(d0.begin() + at + 4, d0.begin() + at + 4 + len);
    at += 4 + len;
  }
  // The map sorts by feature code, so callers compare codes in ascending order, whatever order the
  // descriptors had in the buffer.
  return out;
}

TEST(SimOpalDrive, DiscoveryReportsDescriptorsAndLockState) {
  struct Case {
    const char* name;
    bool opal1, opal2, enterprise, locking_enabled, locked;
    std::vector<uint16_t> codes;
    uint8_t locking_byte;
  };
  // In the locking byte, bit 0 is supported, bit 1 enabled, bit 2 locked and bit 3 media
  // encryption. Locked gives 0x0F and unlocked drops bit 2 to 0x0B. With locking not enabled the
  // byte is 0x09 although the range is configured as locked.
  const Case cases[] = {
      {"opal2 locked", false, true, false, true, true, {1, 2, 3, 0x202, 0x203}, 0x0F},
      {"opal2 unlocked", false, true, false, true, false, {1, 2, 3, 0x202, 0x203}, 0x0B},
      {"locking not enabled", false, true, false, false, true, {1, 2, 3, 0x202, 0x203}, 0x09},
      {"no ssc", false, false, false, true, true, {1, 2, 3}, 0x0F},
      {"enterprise only", false, false, true, true, true, {1, 2, 3, 0x100}, 0x0F},
      {"all three", true, true, true, true, true, {1, 2, 3, 0x100, 0x200, 0x202, 0x203}, 0x0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpalDriveConfig cfg;
    cfg.opal1 = c.opal1;
    cfg.opal2 = c.opal2;
    cfg.enterprise = c.enterprise;
    cfg.locking_enabled = c.locking_enabled;
    cfg.read_locked = cfg.write_locked = c.locked;
    OpalDrive drive(cfg);
    // Protocol 1 with ComID 1 is Level 0 Discovery, which needs no session and no prior send.
    Reply r = receive(drive, 1, 2048);
    ASSERT_EQ(r.result.status, OpalSecurityResult::Status::kOk);
    EXPECT_EQ(be32(r.bytes.data() + 4), 1u);  // revision
    EXPECT_EQ(r.result.bytes, be32(r.bytes.data()) + 4);
    auto f = features(r.bytes);
    std::vector<uint16_t> codes;
    for (auto& [code, data] : f) codes.push_back(code);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(f[2][0], c.locking_byte);
    // The first two data bytes of an SSC descriptor are its base ComID, and each SSC reports a
    // different one.
    if (c.opal2) {
      EXPECT_EQ(f[0x203][0] << 8 | f[0x203][1], 0x1000);
    }
    if (c.opal1) {
      EXPECT_EQ(f[0x200][0] << 8 | f[0x200][1], 0x07FE);
    }
    if (c.enterprise) {
      EXPECT_EQ(f[0x100][0] << 8 | f[0x100][1], 0x0FFE);
    }
    // Feature 3 is Geometry, whose descriptor carries 0x1C data bytes.
    EXPECT_EQ(f[3].size(), 28u);
  }
}

// Walks one session from start to end: open it with the credential, clear both locks, close it,
// then find nothing more to fetch.
TEST(SimOpalDrive, UnlockSessionWithTheRightCredential) {
  OpalDrive drive(locked_config());
  ASSERT_TRUE(drive.locked());

  ASSERT_EQ(send(drive, frame(kComId, 0, 0, start_session(credential_bytes(0x40)))).status,
            OpalSecurityResult::Status::kOk);
  Reply sync = receive(drive, kComId);
  // The SyncSession reply travels outside any session, so its packet header has zero session
  // numbers; the numbers themselves are in the payload.
  EXPECT_EQ(sync.tsn(), 0u);
  EXPECT_EQ(sync.hsn(), 0u);
  // 82 01 01 echoes host session 257, and 84 00 00 10 07 is the drive's session number 0x1007 in a
  // four-byte atom. The later packets in this test use that pair.
  const Bytes expect_sync = cat({{0xF8}, kSmUid, kSyncSession,
                                 {0xF0, 0x82, 0x01, 0x01, 0x84, 0x00, 0x00, 0x10, 0x07, 0xF1, 0xF9,
                                  0xF0, 0x00, 0x00, 0x00, 0xF1}});
  EXPECT_EQ(sync.payload(), expect_sync);
  EXPECT_EQ(sync.compacket_length() % 4, 0u);
  EXPECT_TRUE(drive.stats().session_open);

  // The range unlocks only through this Set. Opening the session with the right credential does
  // not change the lock state by itself.
  send(drive, frame(kComId, 0x1007, 257, set_global_range(0, 0)));
  Reply set = receive(drive, kComId);
  EXPECT_EQ(set.tsn(), 0x1007u);
  EXPECT_EQ(set.hsn(), 257u);
  EXPECT_EQ(set.payload(), (Bytes{0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}));
  EXPECT_FALSE(drive.locked());

  // FA is End of Session, sent as a bare token without a call or a status list; the drive answers
  // with the same token.
  send(drive, frame(kComId, 0x1007, 257, {0xFA}));
  EXPECT_EQ(receive(drive, kComId).payload(), Bytes{0xFA});
  OpalDriveStats s = drive.stats();
  EXPECT_EQ(s.sessions_started, 1u);
  EXPECT_EQ(s.sessions_ended, 1u);
  EXPECT_EQ(s.sets_applied, 1u);
  EXPECT_FALSE(s.session_open);
  // Nothing left to fetch: an empty ComPacket.
  Reply empty = receive(drive, kComId);
  EXPECT_EQ(empty.compacket_length(), 0u);
  EXPECT_EQ(empty.outstanding(), 0u);
}

// The order matters: two failures use up the limit, the third attempt shows the lockout, and the
// power cycle then clears the count so that the right credential works again.
TEST(SimOpalDrive, WrongCredentialsCountUpToTheTryLimitAndAPowerCycleResets) {
  OpalDriveConfig cfg = locked_config();
  cfg.try_limit = 2;
  OpalDrive drive(cfg);
  // Returns the status byte of a refusal. It sits at index 23: the call token, two 9-byte UIDs, F0
  // F1, F9 and F0 take 0 to 22. A value-returning lambda cannot use ASSERT, so a short payload
  // yields 0xFF instead of an out-of-range read.
  auto attempt = [&](const Bytes& challenge) {
    send(drive, frame(kComId, 0, 0, start_session(challenge)));
    Bytes p = receive(drive, kComId).payload();
    // Refusals carry no session numbers: Call SMUID SyncSession [ ] EndOfData [ status 0 0 ]
    EXPECT_EQ(p.size(), 27u);
    return p.size() >= 24 ? p[23] : 0xFF;
  };
  EXPECT_EQ(attempt(credential_bytes(0x41)), kTcgNotAuthorized);
  // Parentheses make 31 copies of 0x40, so this challenge is one byte short as well as different
  // in content. It counts as a failed try like any other.
  EXPECT_EQ(attempt(Bytes(31, 0x40)), kTcgNotAuthorized);
  EXPECT_EQ(drive.stats().tries, 2u);
  // Even the right credential is refused once the limit is reached. That refusal adds to
  // sessions_refused, now 3, but not to failed_auth, which stays at 2.
  EXPECT_EQ(attempt(credential_bytes(0x40)), kTcgAuthorityLockedOut);
  EXPECT_EQ(drive.stats().failed_auth, 2u);
  EXPECT_EQ(drive.stats().sessions_refused, 3u);

  drive.power_cycle();
  EXPECT_EQ(drive.stats().tries, 0u);
  send(drive, frame(kComId, 0, 0, start_session(credential_bytes(0x40))));
  EXPECT_EQ(receive(drive, kComId).payload().size(), 35u);  // SyncSession with HSN and TSN
  EXPECT_TRUE(drive.stats().session_open);
  // A second session while one is open is refused.
  EXPECT_EQ(attempt(credential_bytes(0x40)), kTcgSpBusy);
  // A power cycle ends the session and relocks an unlocked range.
  send(drive, frame(kComId, 0x1007, 257, set_global_range(0, 0)));
  receive(drive, kComId);
  EXPECT_FALSE(drive.locked());
  drive.power_cycle();
  EXPECT_TRUE(drive.locked());
  EXPECT_FALSE(drive.stats().session_open);
}

// Covers two levels of refusal: a session the drive turns down in its reply, and a command that
// fails before there is any reply.
TEST(SimOpalDrive, SessionsToOtherSpsOrOnDrivesWithoutOpalAreRefused) {
  struct Case {
    const char* name;
    OpalDriveConfig cfg;
    uint16_t comid;
  };
  OpalDriveConfig enterprise = locked_config();
  enterprise.opal2 = false;
  enterprise.enterprise = true;
  OpalDriveConfig inactive = locked_config();
  inactive.locking_enabled = false;
  // Both drives hold the right credential, so the refusal comes from the missing or inactive
  // Locking SP. failed_auth stays 0, so such a refusal uses up no try.
  for (const Case& c : {Case{"enterprise only", enterprise, 0x0FFE},
                        Case{"locking sp inactive", inactive, kComId}}) {
    SCOPED_TRACE(c.name);
    OpalDrive drive(c.cfg);
    send(drive, frame(c.comid, 0, 0, start_session(credential_bytes(0x40))), c.comid);
    Bytes p = receive(drive, c.comid).payload();
    ASSERT_EQ(p.size(), 27u);
    EXPECT_EQ(p[23], kTcgInvalidParameter);
    EXPECT_EQ(drive.stats().failed_auth, 0u);
  }
  // A ComID the drive does not serve, or another protocol, fails the command itself.
  OpalDrive drive(locked_config());
  Bytes buf(512);
  // 0x0FFE is the ComID reported for Enterprise, which this Opal 2.0 drive does not answer.
  EXPECT_EQ(drive.security_receive(1, 0x0FFE, buf.data(), 512).status,
            OpalSecurityResult::Status::kInvalidField);
  EXPECT_EQ(drive.security_receive(2, 1, buf.data(), 512).status,
            OpalSecurityResult::Status::kInvalidField);
  // With this knob even discovery, which otherwise needs no session, fails with an invalid field.
  OpalDriveConfig none = locked_config();
  none.no_security_protocol = true;
  OpalDrive bare(none);
  EXPECT_EQ(bare.security_receive(1, 1, buf.data(), 512).status,
            OpalSecurityResult::Status::kInvalidField);
}

// The session opens normally here; the refusal applies to the Set alone, and the range must remain
// locked after it.
TEST(SimOpalDrive, SetIsRefusedOnRequestAndOutsideAWriteSession) {
  OpalDriveConfig cfg = locked_config();
  cfg.refuse_set_status = kTcgNotAuthorized;
  OpalDrive drive(cfg);
  send(drive, frame(kComId, 0, 0, start_session(credential_bytes(0x40))));
  receive(drive, kComId);
  send(drive, frame(kComId, 0x1007, 257, set_global_range(0, 0)));
  // In a method result the status is at index 4, after F0 F1 for the empty result list, F9 and F0.
  EXPECT_EQ(receive(drive, kComId).payload()[4], kTcgNotAuthorized);
  EXPECT_TRUE(drive.locked());
  // A packet for another session is dropped and leaves nothing to fetch.
  send(drive, frame(kComId, 0x1008, 257, set_global_range(0, 0)));
  EXPECT_EQ(receive(drive, kComId).compacket_length(), 0u);
  EXPECT_EQ(drive.stats().dropped_packets, 1u);
}

// Shows that the reply survives both the busy answers and a buffer that is too small: the last
// receive still gets all 35 bytes.
TEST(SimOpalDrive, BusyDriveAndShortAllocationKeepTheReplyPending) {
  OpalDriveConfig cfg = locked_config();
  cfg.busy_receives = 2;
  OpalDrive drive(cfg);
  send(drive, frame(kComId, 0, 0, start_session(credential_bytes(0x40))));
  // A busy drive returns an empty ComPacket with a nonzero outstanding count, which tells the host
  // to ask again. Zero there would mean that nothing is coming.
  for (int i = 0; i < 2; ++i) {
    Reply r = receive(drive, kComId);
    EXPECT_EQ(r.compacket_length(), 0u);
    EXPECT_NE(r.outstanding(), 0u);
  }
  // The 35-byte payload is padded to 36, so 92 bytes are needed and 64 cannot hold them. The drive
  // reports the size and sends no part of the reply.
  Reply small = receive(drive, kComId, 64);
  EXPECT_EQ(small.compacket_length(), 0u);
  EXPECT_EQ(small.min_transfer(), 92u);  // 56 + 36 payload bytes
  EXPECT_EQ(small.outstanding(), 92u);
  EXPECT_EQ(receive(drive, kComId).payload().size(), 35u);
}

// Each fault applies to one kind of reply. The first four rows damage the Set result; the last
// aims at SyncSession, so the Set result must come back intact.
TEST(SimOpalDrive, ReplyFaultsBreakTheChosenReply) {
  struct Case {
    OpalReplyFault fault;
    OpalReplyKind kind;
    uint32_t length;
    Bytes set_payload;  // the Set reply's payload as it comes back
  };
  const Bytes ok = {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  const Case cases[] = {
      {OpalReplyFault::kTruncatedList, OpalReplyKind::kMethodResult, 0, {0xF0}},
      {OpalReplyFault::kStrayToken, OpalReplyKind::kMethodResult, 0,
       {0xF0, 0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}},
      {OpalReplyFault::kNoEndOfData, OpalReplyKind::kMethodResult, 0,
       {0xF0, 0xF1, 0xF0, 0x00, 0x00, 0x00, 0xF1}},
      {OpalReplyFault::kStatusNotTiny, OpalReplyKind::kMethodResult, 0,
       {0xF0, 0xF1, 0xF9, 0xF0, 0x82, 0x00, 0x00, 0x00, 0x00, 0xF1}},
      {OpalReplyFault::kStrayToken, OpalReplyKind::kSyncSession, 0, ok},  // other reply kind
  };
  for (const Case& c : cases) {
    OpalDriveConfig cfg = locked_config();
    cfg.fault = c.fault;
    cfg.fault_reply = c.kind;
    OpalDrive drive(cfg);
    send(drive, frame(kComId, 0, 0, start_session(credential_bytes(0x40))));
    receive(drive, kComId);
    // In the last row the SyncSession reply was damaged, yet this Set is answered normally: the
    // fault changes the bytes sent back, not the session inside the drive.
    send(drive, frame(kComId, 0x1007, 257, set_global_range(0, 0)));
    EXPECT_EQ(receive(drive, kComId).payload(), c.set_payload);
  }

  OpalDriveConfig cfg = locked_config();
  cfg.fault = OpalReplyFault::kComPacketLength;
  // With the 20 bytes of ComPacket header, 4077 makes 4097, one more than the 4096 bytes that
  // receive() allocates.
  cfg.fault_length = 4077;
  cfg.tsn_atom_width = 8;
  OpalDrive drive(cfg);
  send(drive, frame(kComId, 0, 0, start_session(credential_bytes(0x40))));
  Reply r = receive(drive, kComId);
  EXPECT_EQ(r.compacket_length(), 4077u);
  // The same session number 0x1007, now in an eight-byte atom. The search covers the whole buffer,
  // so the check does not depend on the atom's offset.
  const Bytes tsn8 = {0x88, 0, 0, 0, 0, 0, 0, 0x10, 0x07};
  EXPECT_TRUE(std::search(r.bytes.begin(), r.bytes.end(), tsn8.begin(), tsn8.end()) != r.bytes.end());
}

TEST(SimOpalDrive, CredentialFromPasswordIsPbkdf2HmacSha1) {
  // RFC 6070: "password" / "salt", 4096 iterations; the first 20 bytes of a longer output
  // are the same first block.
  const std::string salt = "salt";
  auto c = OpalDrive::credential_from_password(
      "password", std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), 4096);
  const Bytes expect = {0x4b, 0x00, 0x79, 0x01, 0xb7, 0x65, 0x48, 0x9a, 0xbe, 0xad,
                        0x49, 0xd9, 0x26, 0xf7, 0x21, 0xd0, 0x65, 0xa4, 0x29, 0xc1};
  // The comparison runs over the 20 expected bytes alone, since the derived credential is longer
  // than that.
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), c.begin()));
}

// Hammers the drives from several threads and judges by the counters alone. Two threads share a
// drive, so either may fetch the reply meant for the other, and replies are therefore not checked.
TEST(SimOpalDrive, ParallelHostsOnOneDriveAndOnManyDrives) {
  std::vector<std::unique_ptr<OpalDrive>> drives;
  for (int i = 0; i < 4; ++i) drives.push_back(std::make_unique<OpalDrive>(locked_config()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; t % 4 puts threads
    // 0 and 4 on drive 0.
    threads.emplace_back([&, t] {
      OpalDrive& drive = *drives[t % 4];
      for (int i = 0; i < 200; ++i) {
        receive(drive, 1, 2048);
        send(drive, frame(kComId, 0, 0, start_session(credential_bytes(0x40))));
        receive(drive, kComId);
        (void)drive.locked();
        (void)drive.stats();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& d : drives) {
    const OpalDriveStats s = d->stats();
    // Two threads per drive at 200 rounds each make 400. A lost update in the drive's counters
    // would show up here.
    EXPECT_EQ(s.discoveries, 400u);
    EXPECT_EQ(s.sessions_started, 1u);  // the first one stays open; the rest are busy
  }
}

}  // namespace
}  // namespace sim
