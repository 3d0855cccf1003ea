#include "sim/raiddrv/service_sink.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "sim/raiddrv/driver_wire.h"

namespace sim {

namespace {

using namespace raiddrv;

// The smallest payload of each request the miniport serves; -1 for codes it does not know.
int64_t minimum_payload(uint32_t code) {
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

void RecordingServiceSink::process_service_request(std::shared_ptr<IoRequest> request) {
  const auto in = request->input();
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
  if (length < minimum || length > in.size() - kSvcPayload) {
    spdlog::debug("raid driver sim: service request {:#x} with payload {} in {} bytes refused", code, length,
                  in.size());
    request->complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  RecordedServiceRequest r;
  r.code = code;
  r.payload.assign(in.begin() + kSvcPayload, in.begin() + kSvcPayload + length);
  r.tail.assign(in.begin() + kSvcPayload + length, in.end());
  r.buffer_size = in.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(r));
  }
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

}  // namespace sim
