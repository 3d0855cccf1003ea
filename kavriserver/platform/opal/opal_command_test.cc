/*
 * Checks the exact bytes the Opal commands encode to, and which replies the two parsers accept or
 * refuse. For commands, `encode` runs one into a zeroed buffer, `expect_headers` checks the
 * framing, and `payload_of` cuts out the payload for a byte comparison; `FakeHash` replaces the
 * key derivation so that the challenge is a known pattern. For replies, `reply` wraps a payload in
 * consistent headers, and tables of cases then alter the payload or a length field to provoke
 * refusals.
 */
#include "kavriserver/platform/opal/opal_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kavriserver/platform/opal/opal_test_support.h"

namespace kavri {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian read. The bytes are widened to uint32_t before the shift, because a byte of 0x80 or
// more shifted by 24 as an int would reach the sign bit.
uint32_t be32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A UID as it appears on the wire: an 8-byte string atom, whose header is 0xA0 + 8. `u` is read
// without a null check, so the key it was looked up with must be in its table.
Bytes uid(const uint8_t* u) { return cat({{0xA8}, Bytes(u, u + 8)}); }

// A hash that records its arguments and answers with a fixed pattern.
class FakeHash : public COpalPwdHash {
 public:
  int DeriveKey(const char* password, uint32_t password_len, uint32_t iterations,
                const uint8_t* salt, uint32_t salt_len, uint8_t* out, uint32_t out_len) const override {
    // The arguments are recorded before `fail` is looked at, so a failing derivation still shows
    // what it was asked for. The fields are mutable because DeriveKey is const.
    seen_password = std::string(password, password_len);
    seen_iterations = iterations;
    seen_salt = Bytes(salt, salt + salt_len);
    if (fail) return -1;
    // The same pattern as challenge(), 0xC0 to 0xDF for 32 bytes; the two must change together.
    for (uint32_t i = 0; i < out_len; ++i) out[i] = static_cast<uint8_t>(0xC0 + i);
    return 0;
  }
  bool fail = false;
  mutable std::string seen_password;
  mutable uint32_t seen_iterations = 0;
  mutable Bytes seen_salt;
};

Bytes challenge() {
  Bytes c(32);
  for (uint32_t i = 0; i < 32; ++i) c[i] = static_cast<uint8_t>(0xC0 + i);
  return c;
}

struct Frame {
  Bytes bytes;
  uint32_t written;
};
// `room` is the limit Encode is told about, while the buffer stays at 4096 bytes, so `room` must
// not exceed that. The zero fill lets a test see that a refused encode wrote nothing.
Frame encode(COpalCommand& cmd, uint32_t room = 4096) {
  Frame f{Bytes(4096, 0), 0};
  f.written = cmd.Encode(f.bytes.data(), room);
  return f;
}

// The header fields of an encoded command.
void expect_headers(const Frame& f, uint32_t comid, uint32_t tsn, uint32_t hsn, uint32_t payload) {
  // The Packet length is the 12-byte SubPacket header plus the payload rounded up to 4 bytes. A
  // payload of 91 pads to 92 and gives 104; (91 + 15) & ~3 does both steps at once.
  const uint32_t packet = (payload + 15) & ~3u;
  EXPECT_EQ(f.written, packet + 44);
  EXPECT_EQ(be32(f.bytes, 0), 0u);
  EXPECT_EQ(f.bytes[4] << 8 | f.bytes[5], static_cast<int>(comid));
  EXPECT_EQ(f.bytes[6] << 8 | f.bytes[7], 0);
  EXPECT_EQ(be32(f.bytes, 8), 0u);
  EXPECT_EQ(be32(f.bytes, 12), 0u);
  EXPECT_EQ(be32(f.bytes, 16), packet + 24);
  EXPECT_EQ(be32(f.bytes, 20), tsn);
  EXPECT_EQ(be32(f.bytes, 24), hsn);
  EXPECT_EQ(be32(f.bytes, 40), packet);
  EXPECT_EQ(f.bytes[50] << 8 | f.bytes[51], 0);
  EXPECT_EQ(be32(f.bytes, 52), payload);
  for (uint32_t i = 56 + payload; i < f.written; ++i) EXPECT_EQ(f.bytes[i], 0) << "pad byte " << i;
}

// Sized by the SubPacket length at offset 52, which excludes the pad, so the comparison covers
// payload bytes alone.
Bytes payload_of(const Frame& f) { return Bytes(f.bytes.begin() + 56, f.bytes.begin() + 56 + be32(f.bytes, 52)); }

TEST(OpalCommand, StartSessionFrames) {
  FakeHash hash;
  CCmdStartSession with(0x1000);
  ASSERT_EQ(with.SetArgs(0x101, kOpalLockingSp, kOpalAdmin1, true, "key", &hash), 0);
  EXPECT_EQ(hash.seen_password, "key");
  EXPECT_EQ(hash.seen_iterations, 75000u);
  EXPECT_EQ(hash.seen_salt, Bytes(kOpalPasswordSalt.begin(), kOpalPasswordSalt.end()));

  Frame f = encode(with);
  // 91 bytes = Call (1), two UID atoms (18), the argument list (66) and EndOfData with the status
  // list (6). The list is its two tokens, the HSN (5), the SP (9), Write (1), HostChallenge (37)
  // and HostSigningAuthority (12).
  expect_headers(f, 0x1000, 0, 0, 91);
  EXPECT_EQ(f.written, 148u);
  EXPECT_EQ(be32(f.bytes, 16), 128u);
  EXPECT_EQ(be32(f.bytes, 40), 104u);
  // The challenge is 32 bytes, too long for a short atom, hence the two-byte header D0 20. The
  // optional arguments are name pairs: 0x00 names HostChallenge and 0x03 names
  // HostSigningAuthority.
  const Bytes expect = cat({{0xF8}, uid(opal_object_uid(kOpalSmuid)), uid(opal_method_uid(kOpalStartSession)),
                            {0xF0, 0x84, 0x00, 0x00, 0x01, 0x01}, uid(opal_object_uid(kOpalLockingSp)), {0x01},
                            {0xF2, 0x00, 0xD0, 0x20}, challenge(), {0xF3},
                            {0xF2, 0x03}, uid(opal_object_uid(kOpalAdmin1)), {0xF3},
                            {0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}});
  EXPECT_EQ(payload_of(f), expect);

  // One byte short of room: nothing written.
  Frame small = encode(with, 147);
  EXPECT_EQ(small.written, 0u);
  EXPECT_EQ(small.bytes, Bytes(4096, 0));

  // Without a password: no HostChallenge, still HostSigningAuthority; nothing derived.
  for (const char* password : {static_cast<const char*>(nullptr), ""}) {
    FakeHash unused;
    CCmdStartSession without(0x07FE);
    ASSERT_EQ(without.SetArgs(0x101, kOpalLockingSp, kOpalAdmin1, false, password, &unused), 0);
    EXPECT_EQ(unused.seen_iterations, 0u);
    Frame g = encode(without);
    // 37 bytes fewer than with a password: the pair's two tokens, its one-byte name, the two-byte
    // atom header and the 32 bytes of challenge.
    expect_headers(g, 0x07FE, 0, 0, 54);
    EXPECT_EQ(g.written, 112u);
    const Bytes p = payload_of(g);
    // Offset 34 follows Call (1), the two UIDs (18), StartList (1), the HSN (5) and the SP (9).
    EXPECT_EQ(p[34], 0x00);  // Write 0
    EXPECT_EQ(Bytes(p.begin() + 35, p.begin() + 37), (Bytes{0xF2, 0x03}));
  }
}

TEST(OpalCommand, StartSessionWithoutAChallengeIsNotBuilt) {
  FakeHash hash;
  hash.fail = true;
  CCmdStartSession cmd(0x1000);
  EXPECT_EQ(cmd.SetArgs(0x101, kOpalLockingSp, kOpalAdmin1, true, "key", &hash), -1);
  EXPECT_EQ(cmd.Payload().Args().Count(), 0u);
  // Keys outside the tables are refused as well.
  FakeHash ok;
  // 99 is beyond the 35 object UIDs, so the lookup yields null. The hash would have succeeded
  // here, which leaves the key as the reason for the -1.
  EXPECT_EQ(cmd.SetArgs(0x101, 99, kOpalAdmin1, true, "key", &ok), -1);
}

TEST(OpalCommand, SetAndEndSessionFrames) {
  // The constructor takes HSN, TSN, ComID, whereas expect_headers takes ComID, TSN, HSN. The three
  // values differ so that a swap shows up.
  CLockGlobalRange set(0x101, 0x1007, 0x1000);
  set.SetLockState(0, 0);
  Frame f = encode(set);
  expect_headers(f, 0x1000, 0x1007, 0x101, 40);
  EXPECT_EQ(f.written, 96u);
  EXPECT_EQ(be32(f.bytes, 40), 52u);
  // Name 0x01 (Values) holds a list of two pairs, 0x07 for ReadLocked and 0x08 for WriteLocked.
  // Zero fits a tiny atom, so both values take one byte.
  EXPECT_EQ(payload_of(f), cat({{0xF8}, uid(opal_object_uid(kOpalLockingGlobalRange)), uid(opal_method_uid(kOpalSet)),
                                {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1,
                                 0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}}));

  CCmdEndSession end(0x101, 0x1007, 0x1000);
  Frame e = encode(end);
  // The payload is one token with no UIDs or status list; three pad bytes bring it to 4, so the
  // Packet length is 16 and the whole frame 60.
  expect_headers(e, 0x1000, 0x1007, 0x101, 1);
  EXPECT_EQ(e.written, 60u);
  EXPECT_EQ(be32(e.bytes, 16), 40u);
  EXPECT_EQ(be32(e.bytes, 40), 16u);
  EXPECT_EQ(e.bytes[56], 0xFA);
  // Pad bytes are written even over a dirty buffer.
  Bytes dirty(60, 0xEE);
  EXPECT_EQ(end.Encode(dirty.data(), 60), 60u);
  EXPECT_EQ(Bytes(dirty.begin() + 57, dirty.end()), Bytes(3, 0));
}

// A reply ComPacket around `payload`, in a buffer of exactly its size.
Bytes reply(const Bytes& payload) {
  // The lengths nest: SubPacket = payload without pad, Packet = padded payload + 12, ComPacket =
  // that + 24. The ComPacket thus ends exactly at the end of the buffer, and raising a length by
  // one breaks a limit.
  const size_t padded = (payload.size() + 3) & ~size_t{3};
  Bytes b(56 + padded, 0);
  b[4] = 0x10;
  put32(b, 16, static_cast<uint32_t>(36 + padded));
  put32(b, 40, static_cast<uint32_t>(12 + padded));
  put32(b, 52, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 56);
  return b;
}

const Bytes kSm = {0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF};
// The SyncSession method UID, spelled out because OpalMethodUidTable has no row for it.
const Bytes kSync = {0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03};
const Bytes kOk = {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};

// `args` is the inside of the argument list, without its list tokens. `tail` replaces EndOfData
// and the status list, for replies that refuse the session or are malformed.
Bytes sync_session(const Bytes& args, const Bytes& tail = kOk) {
  return reply(cat({{0xF8}, kSm, kSync, {0xF0}, args, {0xF1}, tail}));
}

TEST(OpalCommand, GetTsnTable) {
  const Bytes hsn4 = {0x84, 0x00, 0x00, 0x01, 0x01};
  struct Case {
    const char* name;
    Bytes reply;
    bool ok;
    uint32_t tsn;
  };
  // The HSN is compared by value and not by width, so 82 01 01 matches 257 just as 84 00 00 01 01
  // does. A 9-byte integer is still a decodable atom, but GetUint stops at 8 bytes.
  const Case cases[] = {
      {"4-byte atoms", sync_session(cat({hsn4, {0x84, 0x00, 0x00, 0x10, 0x07}})), true, 4103},
      {"2-byte atoms", sync_session({0x82, 0x01, 0x01, 0x82, 0x10, 0x07}), true, 4103},
      {"8-byte TSN", sync_session(cat({hsn4, {0x88, 0, 0, 0, 0, 0, 0, 0x10, 0x07}})), true, 4103},
      {"tiny TSN", sync_session(cat({hsn4, {0x05}})), true, 5},
      {"TSN equal to the HSN", sync_session(cat({hsn4, hsn4})), true, 257},
      {"9-byte TSN", sync_session(cat({hsn4, {0x89, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x07}})), false, 0},
      {"8-byte TSN above 32 bits", sync_session(cat({hsn4, {0x88, 0, 0, 0, 1, 0, 0, 0x10, 0x07}})), false, 0},
      {"TSN 0", sync_session(cat({hsn4, {0x00}})), false, 0},
      {"TSN as bytes", sync_session(cat({hsn4, {0xA4, 0x00, 0x00, 0x10, 0x07}})), false, 0},
      {"another HSN", sync_session({0x84, 0x00, 0x00, 0x01, 0x02, 0x84, 0x00, 0x00, 0x10, 0x07}), false, 0},
      {"HSN only", sync_session(hsn4), false, 0},
      {"no arguments", sync_session({}), false, 0},
      {"TSN is a list", sync_session(cat({hsn4, {0xF0, 0xF1}})), false, 0},
      {"refused", sync_session(cat({hsn4, {0x84, 0x00, 0x00, 0x10, 0x07}}), {0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}), false, 0},
      {"no EndOfData", sync_session(cat({hsn4, {0x84, 0x00, 0x00, 0x10, 0x07}}), {0xF0, 0x00, 0x00, 0x00, 0xF1}), false, 0},
      {"not from the session manager",
       reply(cat({{0xF8}, uid(opal_object_uid(kOpalThisSp)), kSync, {0xF0}, hsn4, {0x05, 0xF1}, kOk})), false, 0},
      {"not SyncSession",
       reply(cat({{0xF8}, kSm, uid(opal_method_uid(kOpalStartSession)), {0xF0}, hsn4, {0x05, 0xF1}, kOk})), false, 0},
      {"no Call", reply(cat({{0xF0}, hsn4, {0x05, 0xF1}, kOk})), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const COpalSessionResp resp(c.reply.data(), static_cast<uint32_t>(c.reply.size()));
    // A sentinel: a refused reply must leave the caller's variable untouched.
    uint32_t tsn = 0xDEAD;
    EXPECT_EQ(resp.GetTSN(257, &tsn), c.ok);
    if (c.ok) {
      EXPECT_EQ(tsn, c.tsn);
      EXPECT_EQ(resp.GetStatus(), 0);
    } else {
      EXPECT_EQ(tsn, 0xDEADu);
    }
  }
}

TEST(OpalCommand, MethodReplyStatusAndFraming) {
  const Bytes ok = reply({0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
  struct Case {
    const char* name;
    Bytes buffer;
    int status;
  };
  // Copies the good reply and alters the copy, so a case differs from `ok` in just the field it
  // names.
  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes b = ok;
    change(b);
    return b;
  };
  // `ok` is 64 bytes, with lengths 44, 20 and 8. The "past" cases go one byte over a limit:
  // ComPacket 45 (45 + 20 > 64), Packet 21 (21 + 24 > 44), SubPacket 9 (9 + 12 > 20). A length of
  // all ones would wrap to 19 if 20 were added in 32 bits, and so look as if it fitted.
  const Case cases[] = {
      {"success", ok, 0},
      {"results before EndOfData", reply({0xF0, 0x01, 0xA1, 0x02, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}), 0},
      {"status 1", reply({0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0x00, 0xF1}), 1},
      {"no EndOfData", reply({0xF0, 0xF1, 0xF0, 0x00, 0x00, 0x00, 0xF1}), 0x3F},
      {"status not a tiny atom", reply({0xF0, 0xF1, 0xF9, 0xF0, 0x82, 0x00, 0x00, 0x00, 0x00, 0xF1}), 0x3F},
      {"status is a signed tiny atom", reply({0xF0, 0xF1, 0xF9, 0xF0, 0x40, 0x00, 0x00, 0xF1}), 0x3F},
      {"empty status list", reply({0xF0, 0xF1, 0xF9, 0xF0, 0xF1}), 0x3F},
      {"status list truncated", reply({0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00}), 0x3F},
      {"results truncated", reply({0xF0}), 0x3F},
      {"stray token in results", reply({0xF0, 0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}), 0x3F},
      {"no result list", reply({0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}), 0x3F},
      {"results only", reply({0xF0, 0xF1}), 0x3F},
      {"ComPacket length 0", with([](Bytes& b) { put32(b, 16, 0); }), 0x3F},
      {"ComPacket length 35", with([](Bytes& b) { put32(b, 16, 35); }), 0x3F},
      {"ComPacket past the buffer", with([](Bytes& b) { put32(b, 16, static_cast<uint32_t>(b.size()) - 19); }), 0x3F},
      {"ComPacket length 4077", with([](Bytes& b) { put32(b, 16, 4077); }), 0x3F},
      {"ComPacket length all ones", with([](Bytes& b) { put32(b, 16, 0xFFFFFFFF); }), 0x3F},
      {"Packet past the ComPacket", with([](Bytes& b) { put32(b, 40, be32(b, 16) - 23); }), 0x3F},
      {"Packet too short", with([](Bytes& b) { put32(b, 40, 11); }), 0x3F},
      {"SubPacket past the Packet", with([](Bytes& b) { put32(b, 52, be32(b, 40) - 11); }), 0x3F},
      {"SubPacket length all ones", with([](Bytes& b) { put32(b, 52, 0xFFFFFFFF); }), 0x3F},
      {"SubPacket cuts the status", with([](Bytes& b) { put32(b, 52, 6); }), 0x3F},
      {"shorter than its headers", Bytes(ok.begin(), ok.begin() + 55), 0x3F},
      {"ComPacket header only", Bytes(ok.begin(), ok.begin() + 20), 0x3F},
  };
  test_util::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is exactly as long as the bytes: a read past them is an ASan report.
    const COpalMethodResp resp(c.buffer.data(), static_cast<uint32_t>(c.buffer.size()));
    EXPECT_EQ(resp.GetStatus(), c.status);
  }
  // A full-size receive buffer accepts a ComPacket length of 4076 and refuses 4077.
  Bytes big(4096, 0);
  const Bytes body = {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  std::copy(ok.begin(), ok.end(), big.begin());
  // 4076 + 20 fills the 4096 bytes exactly, and 4052 is 4076 less the 24-byte Packet header. The
  // SubPacket length is still 8, so the zeros behind the status list are treated as pad.
  put32(big, 16, 4076);
  put32(big, 40, 4052);
  EXPECT_EQ(COpalMethodResp(big.data(), 4096).GetStatus(), 0);
  put32(big, 16, 4077);
  EXPECT_EQ(COpalMethodResp(big.data(), 4096).GetStatus(), 0x3F);
  EXPECT_FALSE(log.lines().empty());
}

}  // namespace
}  // namespace kavri
