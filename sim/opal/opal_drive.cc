/*
 * Models the drive as a state machine driven by two calls. security_send() checks protocol and
 * ComID, then handle_compacket() unwraps the frame, routes its tokens to session start, session
 * end or a method, and stores the framed answer in pending_. security_receive() hands that answer
 * out later, or builds discovery data on the spot. These calls share one session, one pending
 * reply and one configuration under mutex_, and the private helpers expect the mutex to be held
 * already. A host has to fetch a reply before it sends the next request, because a new reply
 * replaces an unfetched one.
 */
#include "sim/opal/opal_drive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

using Uid = std::array<uint8_t, 8>;

constexpr Uid kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid kStartSessionUid = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid kSyncSessionUid = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid kOpalLockingSpUid = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
constexpr Uid kAnybodyUid = {0, 0, 0, 0x09, 0, 0, 0, 0x01};
constexpr Uid kAdmin1Uid = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
constexpr Uid kGlobalRangeUid = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
constexpr Uid kSetUid = {0, 0, 0, 0x06, 0, 0, 0, 0x17};

// StartSession's optional parameters and the Locking table's columns that Set may change.
constexpr uint64_t kParamHostChallenge = 0;
constexpr uint64_t kParamHostSigningAuthority = 3;
constexpr uint64_t kSetWhere = 0;
constexpr uint64_t kSetValues = 1;
constexpr uint64_t kColReadLockEnabled = 5;
constexpr uint64_t kColWriteLockEnabled = 6;
constexpr uint64_t kColReadLocked = 7;
constexpr uint64_t kColWriteLocked = 8;

// Frame sizes of the Core: ComPacket header, Packet header, SubPacket header.
constexpr size_t kComPacketHeader = 20;
constexpr size_t kPacketHeader = 24;
constexpr size_t kSubPacketHeader = 12;
// 20 + 24 + 12 = 56, the offset of the first token in a frame and the smallest frame that
// handle_compacket() looks into.
constexpr size_t kPayloadOffset = kComPacketHeader + kPacketHeader + kSubPacketHeader;

// Level 0 Discovery.
constexpr uint8_t kDiscoveryProtocol = 1;
constexpr uint16_t kDiscoveryComId = 1;
constexpr size_t kDiscoveryHeader = 48;

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void put_be64(uint8_t* p, uint64_t v) {
  put_be32(p, static_cast<uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<uint32_t>(v));
}

// The size is compared before the bytes, since std::equal reads uid.size() bytes from the second
// range. A missing value matches no UID.
bool is_uid(const std::optional<std::vector<uint8_t>>& bytes, const Uid& uid) {
  return bytes && bytes->size() == uid.size() && std::equal(uid.begin(), uid.end(), bytes->begin());
}

// One feature descriptor: code, version 1, length, data.
void add_feature(std::vector<uint8_t>* out, uint16_t code, const std::vector<uint8_t>& data) {
  // The position is kept as an index because the resize and the insert may move the vector's
  // storage. The length byte leaves out these four header bytes and can describe at most 255 bytes
  // of data.
  const size_t at = out->size();
  out->resize(at + 4);
  put_be16(out->data() + at, code);
  (*out)[at + 2] = 0x10;
  (*out)[at + 3] = static_cast<uint8_t>(data.size());
  out->insert(out->end(), data.begin(), data.end());
}

std::vector<uint8_t> ssc_data(uint16_t base_comid) {
  std::vector<uint8_t> d(16, 0);
  put_be16(d.data(), base_comid);
  put_be16(d.data() + 2, 1);  // number of ComIDs
  return d;
}

using Payload = OpalDrive::Reply;

// Builds both outcomes of StartSession. Without a tsn the list stays empty, which is the form of a
// refusal, and hsn is not written at all. The offsets are noted while writing so that
// apply_payload_fault() can find the parts without parsing.
Payload sync_session_payload(uint32_t hsn, std::optional<uint32_t> tsn, uint32_t tsn_width,
                             uint8_t status) {
  Payload p;
  TcgWriter w;
  w.control(kTcgCall).bytes(kSmUid).bytes(kSyncSessionUid);
  p.first_list = w.data().size();
  w.start_list();
  if (tsn) {
    w.uint(hsn);
    if (tsn_width == 0) {
      w.uint(*tsn);
    } else {
      w.uint_width(*tsn, tsn_width);
    }
  }
  w.end_list();
  p.end_of_data = w.data().size();
  w.control(kTcgEndOfData);
  // The extra 1 steps over the StartList token that opens the status list.
  p.status = w.data().size() + 1;
  w.status_list(status);
  p.bytes = w.take();
  return p;
}

// The result list is empty, so the payload is StartList, EndList, EndOfData and the status list.
// With one-byte tokens that puts end_of_data at 2 and the status value at 4.
Payload method_result_payload(uint8_t status) {
  Payload p;
  TcgWriter w;
  p.first_list = 0;
  w.start_list().end_list();
  p.end_of_data = w.data().size();
  w.control(kTcgEndOfData);
  p.status = w.data().size() + 1;
  w.status_list(status);
  p.bytes = w.take();
  return p;
}

// Edits the payload before frame_locked() measures it, so the frame's lengths agree with the
// damaged bytes. One fault is applied per reply, which matters because an insertion or removal
// makes the later offsets stale.
void apply_payload_fault(OpalReplyFault fault, Payload* p) {
  std::vector<uint8_t>& b = p->bytes;
  switch (fault) {
    case OpalReplyFault::kTruncatedList:
      // Keeps everything up to and including the first StartList and cuts the rest.
      b.resize(p->first_list + 1);
      break;
    case OpalReplyFault::kStrayToken:
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(p->first_list + 1), kTcgEndName);
      break;
    case OpalReplyFault::kNoEndOfData:
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(p->end_of_data));
      break;
    case OpalReplyFault::kStatusNotTiny: {
      const uint8_t status = b[p->status];
      // 0x82 heads a short atom with two value bytes, so one status byte becomes three.
      const uint8_t wide[3] = {0x82, 0x00, status};
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(p->status));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(p->status), wide, wide + 3);
      break;
    }
    // The two length faults fall through to here; frame_locked() applies them once the headers
    // exist.
    default:
      break;
  }
}

}  // namespace

OpalDrive::OpalDrive(const OpalDriveConfig& config)
    : config_(config), next_tsn_(config.first_tsn == 0 ? 1 : config.first_tsn) {}

std::array<uint8_t, 32> OpalDrive::credential_from_password(std::string_view password,
                                                            std::span<const uint8_t> salt,
                                                            uint32_t iterations) {
  std::array<uint8_t, 32> out{};
  // SHA-1 yields 20 bytes per block, so the 32 bytes are one full block and the first 12 bytes of
  // a second.
  PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                         static_cast<int>(salt.size()), static_cast<int>(iterations),
                         static_cast<int>(out.size()), out.data());
  return out;
}

// Replaces the whole configuration, including the lock state that Set or a power cycle may have
// changed, so a caller that wants to turn one knob should start from config(). An open session and
// a pending reply survive. The session counter restarts only when first_tsn changes; otherwise
// turning another knob would hand out used numbers again.
void OpalDrive::configure(const OpalDriveConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool tsn_changed = config.first_tsn != config_.first_tsn;
  config_ = config;
  // Zero is replaced by 1 because TSN 0 together with HSN 0 addresses the session manager.
  if (tsn_changed) next_tsn_ = config.first_tsn == 0 ? 1 : config.first_tsn;
}

OpalDriveConfig OpalDrive::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

OpalDriveStats OpalDrive::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  OpalDriveStats s = stats_;
  // Filled in on the copy from session_ itself, so there is no second flag to keep in step.
  s.session_open = session_.has_value();
  return s;
}

bool OpalDrive::locked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_locked();
}

// For callers that already hold mutex_, which is not recursive: calling locked() from
// discovery_locked() would lock it twice. A locked flag counts only together with its enable flag,
// so read_locked without read_lock_enabled does not lock the drive.
bool OpalDrive::locked_locked() const {
  const OpalDriveConfig& c = config_;
  return c.locking_enabled &&
         ((c.read_lock_enabled && c.read_locked) || (c.write_lock_enabled && c.write_locked));
}

// Clears the tries that lead to lockout but keeps failed_auth, which counts over the drive's
// lifetime. Session numbers also continue from where they were.
void OpalDrive::power_cycle() {
  std::lock_guard<std::mutex> lock(mutex_);
  session_.reset();
  pending_.reset();
  stats_.tries = 0;
  if (config_.lock_on_reset && config_.locking_enabled) {
    config_.read_locked = true;
    config_.write_locked = true;
  }
}

bool OpalDrive::comid_served(uint16_t comid) const {
  return (config_.opal2 && comid == config_.opal2_base_comid) ||
         (config_.opal1 && comid == config_.opal1_base_comid) ||
         (config_.enterprise && comid == config_.enterprise_base_comid);
}

std::vector<uint8_t> OpalDrive::discovery_locked() const {
  std::vector<uint8_t> out(kDiscoveryHeader, 0);
  put_be32(out.data() + 4, 1);  // data structure revision

  std::vector<uint8_t> tper(12, 0);
  tper[0] = 0x11;  // Sync supported, Streaming supported
  add_feature(&out, 0x0001, tper);

  std::vector<uint8_t> locking(12, 0);
  locking[0] = 0x01 | 0x08;  // Locking supported, media encryption
  // An active, unlocked drive reports 0x09 | 0x02 = 0x0B; a locked one adds 0x04 and reports 0x0F.
  if (config_.locking_enabled) locking[0] |= 0x02;
  if (locked_locked()) locking[0] |= 0x04;
  add_feature(&out, 0x0002, locking);

  std::vector<uint8_t> geometry(28, 0);
  geometry[0] = 0x01;                  // ALIGN
  put_be32(geometry.data() + 8, 512);  // logical block size
  put_be64(geometry.data() + 12, 8);   // alignment granularity
  add_feature(&out, 0x0003, geometry);

  if (config_.enterprise) add_feature(&out, 0x0100, ssc_data(config_.enterprise_base_comid));
  if (config_.opal1) add_feature(&out, 0x0200, ssc_data(config_.opal1_base_comid));
  if (config_.opal2) {
    std::vector<uint8_t> datastore(12, 0);
    put_be16(datastore.data() + 2, 9);          // tables
    put_be32(datastore.data() + 4, 10 << 20);   // total size
    put_be32(datastore.data() + 8, 1);          // alignment
    add_feature(&out, 0x0202, datastore);
    std::vector<uint8_t> opal2 = ssc_data(config_.opal2_base_comid);
    // These fields start at odd offsets, which works because put_be16 stores single bytes.
    put_be16(opal2.data() + 5, 4);  // Locking SP admin authorities
    put_be16(opal2.data() + 7, 8);  // Locking SP user authorities
    add_feature(&out, 0x0203, opal2);
  }
  // Written last, when the size is known, and without counting the field itself. The default
  // configuration gives 48 + 16 + 16 + 32 + 16 + 20 = 148 bytes, so the field holds 144.
  put_be32(out.data(), static_cast<uint32_t>(out.size() - 4));
  return out;
}

OpalSecurityResult OpalDrive::security_receive(uint8_t protocol, uint16_t comid,
                                               uint8_t* buffer, uint32_t allocation_length) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpalSecurityResult result;
  ++stats_.receives;
  if (config_.no_security_protocol || protocol != kDiscoveryProtocol) {
    result.status = OpalSecurityResult::Status::kInvalidField;
    return result;
  }
  std::vector<uint8_t> reply;
  if (comid == kDiscoveryComId) {
    ++stats_.discoveries;
    reply = discovery_locked();
  } else if (comid_served(comid)) {
    // Starts as an empty ComPacket with all lengths zero, which is what the host gets if nothing
    // is pending on this ComID. A reply waiting on another ComID is left alone.
    reply.assign(kComPacketHeader, 0);
    put_be16(reply.data() + 4, comid);
    if (pending_ && pending_->comid == comid) {
      // The busy count runs down before the size is considered: with busy_receives at 2, two
      // receives come back empty and the third can deliver.
      if (pending_->busy_left > 0) {
        --pending_->busy_left;
        put_be32(reply.data() + 8, 1);  // OutstandingData: still working
      } else if (pending_->compacket.size() > allocation_length) {
        // No part of the reply is handed out. It stays pending, and the host can retry with a
        // buffer of the size named here.
        const auto size = static_cast<uint32_t>(pending_->compacket.size());
        put_be32(reply.data() + 8, size);
        put_be32(reply.data() + 12, size);  // MinTransfer
      } else {
        // A reply can be fetched once; the next receive finds nothing.
        reply = std::move(pending_->compacket);
        pending_.reset();
      }
    }
  } else {
    result.status = OpalSecurityResult::Status::kInvalidField;
    return result;
  }
  // This cut takes effect for discovery data and for the 20-byte empty ComPacket, since a pending
  // reply that does not fit is held back above. Cut discovery data keeps the full length in its
  // header.
  result.bytes = static_cast<uint32_t>(std::min<size_t>(reply.size(), allocation_length));
  if (result.bytes > 0) std::memcpy(buffer, reply.data(), result.bytes);
  return result;
}

OpalSecurityResult OpalDrive::security_send(uint8_t protocol, uint16_t comid,
                                            const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpalSecurityResult result;
  ++stats_.sends;
  if (config_.no_security_protocol || protocol != kDiscoveryProtocol || !comid_served(comid)) {
    result.status = OpalSecurityResult::Status::kInvalidField;
    return result;
  }
  // The command succeeds even when the packet is dropped; the host sees that only by receiving no
  // new reply.
  handle_compacket(comid, std::span<const uint8_t>(data, length));
  return result;
}

void OpalDrive::handle_compacket(uint16_t comid, std::span<const uint8_t> data) {
  // Only the first Packet and its first SubPacket are served: the host runs one method at
  // a time. Anything that does not add up is dropped, as the Core lets a TPer do.
  if (data.size() < kPayloadOffset) {
    ++stats_.dropped_packets;
    return;
  }
  const uint8_t* d = data.data();
  // Offsets count from the start of the frame. The Packet header begins at 20, with its length at
  // 20 + 20 = 40, and the SubPacket header at 44, with its length at 44 + 8 = 52.
  const uint32_t compacket_len = get_be32(d + 16);
  const uint32_t tsn = get_be32(d + 20);
  const uint32_t hsn = get_be32(d + 24);
  const uint32_t packet_len = get_be32(d + 40);
  const uint32_t sub_len = get_be32(d + 52);
  const size_t room = data.size() - kComPacketHeader;
  // The order of the tests matters because the lengths are unsigned. compacket_len is known to be
  // at least 36 before 24 is subtracted, and packet_len at least 12 before 12 is; otherwise a
  // small length would wrap round and let a huge one pass.
  if (compacket_len > room || compacket_len < kPacketHeader + kSubPacketHeader ||
      packet_len > compacket_len - kPacketHeader || packet_len < kSubPacketHeader ||
      sub_len > packet_len - kSubPacketHeader) {
    ++stats_.dropped_packets;
    return;
  }
  // Limited to sub_len, so padding after the payload is not read as tokens.
  auto tokens = tcg_tokenize(data.subspan(kPayloadOffset, sub_len));
  if (!tokens || tokens->empty()) {
    ++stats_.dropped_packets;
    return;
  }

  std::optional<Reply> reply;
  OpalReplyKind kind = OpalReplyKind::kMethodResult;
  // Tested before the session, because a host has no session numbers yet when it opens one.
  if (tsn == 0 && hsn == 0) {
    kind = OpalReplyKind::kSyncSession;
    reply = start_session_locked(*tokens);
  } else if (session_ && session_->tsn == tsn && session_->hsn == hsn) {
    if ((*tokens)[0].is_control(kTcgEndOfSession)) {
      session_.reset();
      ++stats_.sessions_ended;
      // Marked as not breakable: it has no list or status, so its offsets would mislead
      // apply_payload_fault().
      reply = Reply{{kTcgEndOfSession}, 0, 0, 0, false};
    } else {
      reply = method_locked(*tokens);
    }
  }
  if (!reply) {
    ++stats_.dropped_packets;
    return;
  }
  // Replaces any reply not yet fetched, whereas the drops above leave it in place. The header
  // repeats the request's numbers, so SyncSession travels under 0/0 and carries the new TSN in its
  // payload. Fault and busy count are fixed here; a later configure() does not alter this reply.
  pending_ = Pending{comid, frame_locked(comid, tsn, hsn, std::move(*reply), kind),
                     config_.busy_receives};
}

// Parses Call SMUID StartSession [HSN SPID Write {name value}...] EndOfData [status...]
// and answers with SyncSession. Nothing: not a call to StartSession.
std::optional<OpalDrive::Reply> OpalDrive::start_session_locked(const std::vector<TcgToken>& tokens) {
  TcgCursor c(tokens);
  if (!c.take_control(kTcgCall) || !is_uid(c.take_bytes(), kSmUid) ||
      !is_uid(c.take_bytes(), kStartSessionUid)) {
    return std::nullopt;
  }
  auto refuse = [&](uint32_t hsn, uint8_t status) {
    ++stats_.sessions_refused;
    return sync_session_payload(hsn, std::nullopt, 0, status);
  };

  std::optional<uint64_t> hsn;
  std::optional<std::vector<uint8_t>> sp;
  std::optional<uint64_t> write;
  std::optional<std::vector<uint8_t>> challenge;
  std::optional<std::vector<uint8_t>> authority;
  // Each assignment is tested for the presence of a value, not for the value itself, so an HSN of
  // 0 or a Write of 0 passes.
  bool ok = c.take_control(kTcgStartList) && (hsn = c.take_uint()) && (sp = c.take_bytes()) &&
            (write = c.take_uint());
  while (ok && c.take_control(kTcgStartName)) {
    const std::optional<uint64_t> name = c.take_uint();
    if (!name) {
      ok = false;
    } else if (*name == kParamHostChallenge) {
      ok = (challenge = c.take_bytes()).has_value();
    } else if (*name == kParamHostSigningAuthority) {
      ok = (authority = c.take_bytes()).has_value();
    } else {
      // Other optional parameters are read past rather than refused.
      ok = c.skip_value();
    }
    ok = ok && c.take_control(kTcgEndName);
  }
  ok = ok && c.take_control(kTcgEndList) && c.take_control(kTcgEndOfData);
  const uint32_t host = hsn && *hsn <= 0xFFFFFFFFu ? static_cast<uint32_t>(*hsn) : 0;
  // ok has to be tested first: only when it is true are hsn and write known to hold values.
  if (!ok || *hsn > 0xFFFFFFFFu || *write > 1) return refuse(host, kTcgInvalidParameter);

  const bool opal = config_.opal1 || config_.opal2;
  if (!opal || !config_.locking_enabled || !is_uid(sp, kOpalLockingSpUid)) {
    return refuse(host, kTcgInvalidParameter);
  }
  // Comes before the credential check, so an attempt made during an open session uses up no try.
  if (session_) return refuse(host, kTcgSpBusy);

  bool admin1 = false;
  if (!authority || is_uid(authority, kAnybodyUid)) {
    // Anybody needs no credential.
  } else if (is_uid(authority, kAdmin1Uid)) {
    // Tested before the credential. With a limit of 5, five wrong challenges get NOT_AUTHORIZED,
    // and the sixth attempt is locked out even if its challenge is right.
    if (config_.try_limit != 0 && stats_.tries >= config_.try_limit) {
      return refuse(host, kTcgAuthorityLockedOut);
    }
    const auto& cred = config_.admin1_credential;
    // A missing challenge or one of the wrong size counts as a failed try too. The size test also
    // keeps std::equal within the challenge.
    if (!challenge || challenge->size() != cred.size() ||
        !std::equal(cred.begin(), cred.end(), challenge->begin())) {
      ++stats_.tries;
      ++stats_.failed_auth;
      return refuse(host, kTcgNotAuthorized);
    }
    stats_.tries = 0;
    admin1 = true;
  } else {
    return refuse(host, kTcgNotAuthorized);
  }

  const uint32_t tsn = next_tsn_;
  // Wraps from 0xFFFFFFFF to 1, leaving out 0.
  next_tsn_ = next_tsn_ == 0xFFFFFFFFu ? 1 : next_tsn_ + 1;
  session_ = Session{host, tsn, *write == 1, admin1};
  ++stats_.sessions_started;
  return sync_session_payload(host, tsn, config_.tsn_atom_width, kTcgSuccess);
}

// Parses Call <object> <method> [args] EndOfData [status] inside the open session and
// answers with the method's result.
OpalDrive::Reply OpalDrive::method_locked(const std::vector<TcgToken>& tokens) {
  // The caller must have matched an open session, because session_ is dereferenced below without a
  // test.
  TcgCursor c(tokens);
  std::optional<std::vector<uint8_t>> object;
  std::optional<std::vector<uint8_t>> method;
  if (!c.take_control(kTcgCall) || !(object = c.take_bytes()) || !(method = c.take_bytes())) {
    return method_result_payload(kTcgInvalidParameter);
  }
  if (!is_uid(object, kGlobalRangeUid) || !is_uid(method, kSetUid)) {
    return method_result_payload(kTcgNotAuthorized);
  }
  // Counted before the refusals below, so set_calls minus sets_applied is the number of Set calls
  // that had no effect.
  ++stats_.set_calls;
  if (config_.refuse_set_status != 0) return method_result_payload(config_.refuse_set_status);
  // Anybody can open a session with Write = 1, so the write flag alone is not enough.
  if (!session_->write || !session_->admin1) return method_result_payload(kTcgNotAuthorized);

  // [ (Where = ...) Values = [ column = value ... ] ]
  OpalDriveConfig next = config_;
  // Changes go into the copy and reach config_ only after the whole call has parsed. ReadLocked =
  // 0 followed by an unknown column therefore changes nothing.
  bool ok = c.take_control(kTcgStartList);
  bool saw_values = false;
  while (ok && c.take_control(kTcgStartName)) {
    const std::optional<uint64_t> name = c.take_uint();
    // A missing name compares unequal to both constants and ends in the refusing branch, as does a
    // second Values.
    if (name == kSetWhere) {
      ok = c.skip_value();
    } else if (name == kSetValues && !saw_values) {
      saw_values = true;
      ok = c.take_control(kTcgStartList);
      while (ok && c.take_control(kTcgStartName)) {
        const std::optional<uint64_t> column = c.take_uint();
        const std::optional<uint64_t> value = c.take_uint();
        ok = column && value && *value <= 1 && c.take_control(kTcgEndName);
        // Leaves before value is dereferenced, since it may be empty here.
        if (!ok) break;
        const bool on = *value == 1;
        switch (*column) {
          case kColReadLockEnabled: next.read_lock_enabled = on; break;
          case kColWriteLockEnabled: next.write_lock_enabled = on; break;
          case kColReadLocked: next.read_locked = on; break;
          case kColWriteLocked: next.write_locked = on; break;
          // This break leaves only the switch; the cleared ok is what ends the loop.
          default: ok = false; break;
        }
      }
      ok = ok && c.take_control(kTcgEndList);
    } else {
      ok = false;
    }
    ok = ok && c.take_control(kTcgEndName);
  }
  // Values is required, but its list may be empty, and such a Set still counts as applied.
  ok = ok && saw_values && c.take_control(kTcgEndList) && c.take_control(kTcgEndOfData);
  if (!ok) return method_result_payload(kTcgInvalidParameter);
  config_ = next;
  ++stats_.sets_applied;
  return method_result_payload(kTcgSuccess);
}

std::vector<uint8_t> OpalDrive::frame_locked(uint16_t comid, uint32_t tsn, uint32_t hsn,
                                             Reply reply, OpalReplyKind kind) const {
  const bool broken = reply.breakable && config_.fault != OpalReplyFault::kNone &&
                      config_.fault_reply == kind;
  // Must run before the size is taken, since it can shorten or lengthen the payload.
  if (broken) apply_payload_fault(config_.fault, &reply);

  const size_t n = reply.bytes.size();
  // Rounds up to a multiple of 4. A 5-byte payload takes 8 bytes, so the Packet length is 12 + 8 =
  // 20, the ComPacket length 24 + 20 = 44 and the frame 64 bytes, while the SubPacket length stays
  // 5.
  const size_t padded = (n + 3) & ~size_t{3};
  const size_t packet_len = kSubPacketHeader + padded;
  std::vector<uint8_t> out(kPayloadOffset + padded, 0);
  uint8_t* d = out.data();
  put_be16(d + 4, comid);
  put_be32(d + 16, static_cast<uint32_t>(kPacketHeader + packet_len));
  put_be32(d + 20, tsn);
  put_be32(d + 24, hsn);
  put_be32(d + 40, static_cast<uint32_t>(packet_len));
  put_be32(d + 52, static_cast<uint32_t>(n));
  std::memcpy(d + kPayloadOffset, reply.bytes.data(), n);
  // Only the field is overwritten. The frame keeps its real size, which is what security_receive()
  // compares with the allocation length.
  if (broken && config_.fault == OpalReplyFault::kComPacketLength) put_be32(d + 16, config_.fault_length);
  if (broken && config_.fault == OpalReplyFault::kSubPacketLength) put_be32(d + 52, config_.fault_length);
  return out;
}

}  // namespace sim
