#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/win32/device_io.h"

namespace sim {

// Where the RAID driver delivers the miniport's service requests
// (IOCTL_MINIPORT_PROCESS_SERVICE_IRP on its handle). The sink owns the request from then
// on and completes it, at once or later, from any thread. The miniport stand-in plugs
// itself in here.
class ServiceRequestSink {
 public:
  virtual ~ServiceRequestSink() = default;
  virtual void process_service_request(std::shared_ptr<IoRequest> request) = 0;
};

// A virtual drive as the creation payload describes it, decoded by offset. Texts are cut
// at their NUL (the NQN) or kept whole with their blank padding (model, serial, firmware).
struct DecodedVdCreate {
  uint64_t start_block = 0;
  uint64_t blocks = 0;
  uint32_t dg_id = 0;
  uint32_t vd_id = 0;
  uint32_t optimal = 0;
  uint32_t transfer_kib = 0;
  uint32_t data_minus_one = 0;
  std::string nqn;
  bool nqn_terminated = false;  // a NUL within the field
  std::string model;
  std::string serial;
  std::string fw_rev;
  std::array<uint8_t, 16> nguid{};
  std::array<uint8_t, 8> eui64{};
  uint8_t transfer_shift = 0;
  uint8_t redundant = 0;
  uint8_t reserved = 0;  // offset 385
  uint8_t no_forced_dblfw = 0;
};
// Decodes a creation payload; false when it is shorter than 392 bytes.
bool decode_vd_create(const std::vector<uint8_t>& payload, DecodedVdCreate* out);

// One service request as the recording sink took it.
struct RecordedServiceRequest {
  uint32_t code = 0;             // inner control code
  std::vector<uint8_t> payload;  // the payload length's bytes from offset 8
  std::vector<uint8_t> tail;     // whatever followed the payload (8 bytes from the product)
  size_t buffer_size = 0;        // the whole input
  uint32_t error = 0;            // the Windows error it completed with; 0 accepted
};

// The sink until the miniport is loaded (and for tests that read what was sent). It checks
// the envelope the way the miniport's service-request handler does, decodes every payload
// by offset (driver_wire.h) and keeps the miniport's state words: per drive group and per
// virtual drive free or active, a drive's paused flag and its group-optimal word.
//
// Refused, nothing recorded:
// - an input below 4 bytes or without a whole length field: ERROR_INVALID_PARAMETER;
// - an inner code that is not a drive-group or virtual-drive request:
//   ERROR_INVALID_FUNCTION;
// - a payload length below the request's minimum (16 for DG_CREATE, 392 for VD_CREATE, 8
//   for VD_RESUME, 4 for the others, none for DESTROY_ALL) or beyond the input:
//   ERROR_INVALID_PARAMETER.
// Refused by the state words, recorded with the error, nothing changed (the errors the
// miniport's statuses become):
// - a drive-group id above 3 or a virtual-drive id above 7: ERROR_INVALID_PARAMETER;
// - DG_CREATE of an active group, VD_CREATE of an active drive, VD_DESTROY of a drive that
//   is not active, DG_DESTROY of a group that still holds drives: ERROR_GEN_FAILURE;
// - DG_DESTROY or DG_RESET of a group that is not active: ERROR_NOT_READY;
// - VD_CREATE in a group that is not active: ERROR_RESOURCE_DATA_NOT_FOUND;
// - VD_PAUSE or VD_RESUME of a drive that is not active: ERROR_BAD_COMMAND.
// DESTROY_ALL frees everything; VD_CHECK of any drive answers 0.
// Accepted requests complete with the whole buffer given back as the output.
//
// Thread-safe.
class RecordingServiceSink : public ServiceRequestSink {
 public:
  enum class Word : uint32_t { kFree = 0, kActive = 2 };
  struct VdWords {
    Word state = Word::kFree;
    bool paused = false;
    uint32_t group_optimal = 0;  // from the creation, replaced by every resume
    DecodedVdCreate created;     // the last accepted creation
  };

  void process_service_request(std::shared_ptr<IoRequest> request) override;
  std::vector<RecordedServiceRequest> requests() const;
  // Forgets the recorded requests; the state words stay.
  void clear();

  Word dg_state(uint32_t dg_id) const;
  uint64_t dg_blocks(uint32_t dg_id) const;
  VdWords vd(uint32_t dg_id, uint32_t vd_id) const;
  // The drive groups and virtual drives (keys) that are active.
  std::vector<uint32_t> active_groups() const;
  std::vector<uint32_t> active_vds() const;

 private:
  struct DgWords {
    Word state = Word::kFree;
    uint64_t blocks = 0;
    std::array<VdWords, 8> vds;
  };
  // The Windows error of the request against the state words, which it changes when 0.
  uint32_t apply(uint32_t code, const std::vector<uint8_t>& payload);

  mutable std::mutex mutex_;
  std::vector<RecordedServiceRequest> requests_;  // guarded by mutex_
  std::array<DgWords, 4> dgs_;                    // guarded by mutex_
};

}  // namespace sim
