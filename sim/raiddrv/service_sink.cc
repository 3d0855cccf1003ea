/*
 * Checks miniport service requests, plays them against an in-memory table of drive groups and
 * virtual drives, and keeps a record of what was asked and answered. process_service_request
 * validates the envelope first, because apply reads its payload at fixed offsets without checking
 * sizes again. Changing the table and appending the record happen under one hold of mutex_, so the
 * recorded order is the order in which the states changed. The request is completed after the lock
 * is released, and the accessors hand out copies taken under the same lock.
 */
#include "sim/raiddrv/service_sink.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "sim/raiddrv/driver_wire.h"

namespace sim {

namespace {

using namespace raiddrv;

// Windows errors the Win32 stand-in does not name; the ones the miniport's statuses become.
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorBadCommand = 22;
constexpr uint32_t kErrorResourceDataNotFound = 1812;

// Takes exactly n bytes, so embedded NULs and padding survive; a caller that wants the text cut
// passes the shorter length.
std::string text_field(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The smallest payload of each request the miniport serves; -1 for codes it does not know.
int64_t minimum_payload(uint32_t code) {
  // These minimums are what keep apply's reads inside the payload: 8 for a resume, which reads a
  // 64-bit word, and 4 for requests that read only an id or a key. The result is signed so that
  // "unknown" stays distinct from the legitimate minimum of 0.
  switch (code) {
    case kDgCreate:
      return 16;
    case kVdCreate:
      return 392;
    case kVdResume:
      return 8;
    case kDestroyAll:
      return 0;
    case kDgDestroy:
    case kVdDestroy:
    case kVdPause:
    case kVdCheck:
    case kDgReset:
      return 4;
    default:
      return -1;
  }
}

}  // namespace

// Decodes into a local and moves it to *out at the very end, so a payload that is too short leaves
// *out untouched.
bool decode_vd_create(const std::vector<uint8_t>& payload, DecodedVdCreate* out) {
  if (payload.size() < kVdCreateSize) return false;
  const uint8_t* p = payload.data();
  DecodedVdCreate d;
  d.start_block = get64(p + kVdStart);
  d.blocks = get64(p + kVdBlocks);
  d.dg_id = get32(p + kVdDg);
  d.vd_id = get32(p + kVdId);
  d.optimal = get32(p + kVdOptimal);
  d.transfer_kib = get32(p + kVdTransferKib);
  d.data_minus_one = get32(p + kVdDataMinusOne);
  const auto* nqn = p + kVdNqn;
  // The search is bounded by the field. A NUL at offset 20 gives a 20-character name; without a
  // NUL the whole field is taken and nqn_terminated stays false.
  const auto* nul = static_cast<const uint8_t*>(std::memchr(nqn, 0, kVdNqnSize));
  d.nqn_terminated = nul != nullptr;
  d.nqn = text_field(nqn, nul != nullptr ? static_cast<size_t>(nul - nqn) : kVdNqnSize);
  d.model = text_field(p + kVdModel, kVdModelSize);
  d.serial = text_field(p + kVdSerial, kVdSerialSize);
  d.fw_rev = text_field(p + kVdFwRev, kVdFwRevSize);
  std::memcpy(d.nguid.data(), p + kVdNguid, d.nguid.size());
  std::memcpy(d.eui64.data(), p + kVdEui64, d.eui64.size());
  d.transfer_shift = p[kVdShift];
  d.redundant = p[kVdRedundant];
  d.reserved = p[kVdRedundant + 1];
  d.no_forced_dblfw = p[kVdNoForcedDblfw];
  *out = std::move(d);
  return true;
}

// The caller holds mutex_ and has checked the payload against minimum_payload. Each refusal
// returns before the table is written, so a nonzero result means unchanged states.
uint32_t RecordingServiceSink::apply(uint32_t code, const std::vector<uint8_t>& payload) {
  const uint8_t* p = payload.data();
  auto refuse = [code](uint32_t error, const char* why) {
    spdlog::debug("raid driver sim: service request {:#x} refused: {}", code, why);
    return error;
  };
  // Drive group and virtual drive of a key; false when out of range.
  auto split_key = [](uint32_t key, uint32_t* dg, uint32_t* vd) {
    *dg = key >> 16;
    *vd = key & 0xFFFF;
    // Key 0x00020005 is group 2, drive 5; key 0x00040000 names group 4 and is refused.
    return *dg < kDriveGroups && *vd < kVdsPerGroup;
  };
  uint32_t dg = 0;
  uint32_t vd = 0;
  switch (code) {
    case kDgCreate: {
      dg = get32(p + kDgCreateId);
      if (dg >= kDriveGroups) return refuse(ERROR_INVALID_PARAMETER, "drive group out of range");
      if (dgs_[dg].state != Word::kFree) return refuse(ERROR_GEN_FAILURE, "drive group exists");
      // A destroy only marks the group free, so the old block count and drive records are wiped
      // here, when the id is used again.
      dgs_[dg] = DgWords{};
      dgs_[dg].state = Word::kActive;
      dgs_[dg].blocks = get64(p + kDgCreateBlocks);
      return 0;
    }
    case kDgDestroy:
    case kDgReset: {
      dg = get32(p);
      if (dg >= kDriveGroups) return refuse(ERROR_INVALID_PARAMETER, "drive group out of range");
      if (dgs_[dg].state != Word::kActive) return refuse(kErrorNotReady, "drive group not active");
      // A reset shares the range and state checks with the destroy but changes nothing.
      if (code == kDgReset) return 0;
      for (const VdWords& v : dgs_[dg].vds) {
        if (v.state != Word::kFree) return refuse(ERROR_GEN_FAILURE, "drive group still has virtual drives");
      }
      // Only the state word changes: dg_blocks still answers the old size until the group is
      // created again.
      dgs_[dg].state = Word::kFree;
      return 0;
    }
    case kVdCreate: {
      DecodedVdCreate d;
      // The result can be dropped: the caller has already refused creation payloads below 392
      // bytes.
      decode_vd_create(payload, &d);
      if (d.dg_id >= kDriveGroups || d.vd_id >= kVdsPerGroup) {
        return refuse(ERROR_INVALID_PARAMETER, "virtual drive out of range");
      }
      if (dgs_[d.dg_id].state != Word::kActive) return refuse(kErrorResourceDataNotFound, "drive group not active");
      VdWords& v = dgs_[d.dg_id].vds[d.vd_id];
      if (v.state != Word::kFree) return refuse(ERROR_GEN_FAILURE, "virtual drive exists");
      v = VdWords{};
      v.state = Word::kActive;
      // Read before d is moved into the record on the next line.
      v.group_optimal = d.optimal;
      v.created = std::move(d);
      return 0;
    }
    case kVdDestroy:
    case kVdPause:
    case kVdResume:
    case kVdCheck: {
      if (!split_key(get32(p), &dg, &vd)) return refuse(ERROR_INVALID_PARAMETER, "virtual drive out of range");
      if (code == kVdCheck) return 0;
      VdWords& v = dgs_[dg].vds[vd];
      // Creation needs an active group and a group cannot be destroyed while it holds drives, so
      // an active drive implies an active group.
      const bool active = dgs_[dg].state == Word::kActive && v.state == Word::kActive;
      if (code == kVdDestroy) {
        if (v.state != Word::kActive) return refuse(ERROR_GEN_FAILURE, "virtual drive not active");
        // The creation record and the optimal word stay readable through vd() after the destroy.
        v.state = Word::kFree;
        v.paused = false;
        return 0;
      }
      if (!active) return refuse(kErrorBadCommand, "virtual drive not active");
      if (code == kVdPause) {
        v.paused = true;
      } else {
        v.paused = false;
        // The upper half of the 64-bit word becomes the new optimal word: 0x0000000100020005 gives
        // 1.
        v.group_optimal = static_cast<uint32_t>(get64(p) >> 32);
      }
      return 0;
    }
    case kDestroyAll:
      // Unlike the single destroys, this also forgets sizes and creation records.
      for (DgWords& g : dgs_) g = DgWords{};
      return 0;
    default:
      return refuse(ERROR_INVALID_FUNCTION, "unknown");
  }
}

// Each path through here completes the request exactly once.
void RecordingServiceSink::process_service_request(std::shared_ptr<IoRequest> request) {
  const auto in = request->input();
  // Comes first because the two header reads and the later subtraction of kSvcPayload rely on it;
  // a shorter input would make that subtraction wrap.
  if (in.size() < kSvcPayload) {
    spdlog::debug("raid driver sim: service request of {} bytes refused", in.size());
    request->complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  const uint32_t code = get32(in.data() + kSvcCode);
  const uint32_t length = get32(in.data() + kSvcLength);
  const int64_t minimum = minimum_payload(code);
  if (minimum < 0) {
    spdlog::debug("raid driver sim: service request {:#x} is not a miniport request", code);
    request->complete(ERROR_INVALID_FUNCTION, 0);
    return;
  }
  // With the payload at offset 8, a 24-byte input can carry 16 bytes: a DG_CREATE of length 16
  // passes, while 17 is refused as beyond the input.
  if (length < minimum || length > in.size() - kSvcPayload) {
    spdlog::debug("raid driver sim: service request {:#x} with payload {} in {} bytes refused", code, length,
                  in.size());
    request->complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  RecordedServiceRequest r;
  r.code = code;
  r.payload.assign(in.begin() + kSvcPayload, in.begin() + kSvcPayload + length);
  // A 20-byte input with length 4 gives a 4-byte payload and an 8-byte tail.
  r.tail.assign(in.begin() + kSvcPayload + length, in.end());
  r.buffer_size = in.size();
  uint32_t error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = apply(code, r.payload);
    r.error = error;
    requests_.push_back(std::move(r));
  }
  // Completed outside mutex_, so a completion that calls back into the accessors does not
  // deadlock.
  if (error != 0) {
    request->complete(error, 0);
    return;
  }
  // An output shorter than the input receives only its first bytes, and the completion reports
  // that smaller count.
  const size_t back = std::min(in.size(), request->output().size());
  if (back > 0) std::memcpy(request->output().data(), in.data(), back);
  request->complete(0, static_cast<DWORD>(back));
}

std::vector<RecordedServiceRequest> RecordingServiceSink::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RecordingServiceSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

RecordingServiceSink::Word RecordingServiceSink::dg_state(uint32_t dg_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An id out of range reads as free, the same as a group that was not created.
  return dg_id < kDriveGroups ? dgs_[dg_id].state : Word::kFree;
}

uint64_t RecordingServiceSink::dg_blocks(uint32_t dg_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dg_id < kDriveGroups ? dgs_[dg_id].blocks : 0;
}

RecordingServiceSink::VdWords RecordingServiceSink::vd(uint32_t dg_id, uint32_t vd_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dg_id >= kDriveGroups || vd_id >= kVdsPerGroup) return VdWords{};
  return dgs_[dg_id].vds[vd_id];
}

std::vector<uint32_t> RecordingServiceSink::active_groups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < kDriveGroups; ++i) {
    if (dgs_[i].state == Word::kActive) out.push_back(i);
  }
  return out;
}

std::vector<uint32_t> RecordingServiceSink::active_vds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < kDriveGroups; ++i) {
    for (uint32_t j = 0; j < kVdsPerGroup; ++j) {
      // Packs the key the way split_key takes it apart: group 2, drive 5 gives 0x20005. The result
      // is in ascending key order.
      if (dgs_[i].vds[j].state == Word::kActive) out.push_back(i << 16 | j);
    }
  }
  return out;
}

}  // namespace sim
