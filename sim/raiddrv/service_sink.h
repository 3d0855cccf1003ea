#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

// One service request as the recording sink accepted it.
struct RecordedServiceRequest {
  uint32_t code = 0;             // inner control code
  std::vector<uint8_t> payload;  // the payload length's bytes from offset 8
  std::vector<uint8_t> tail;     // whatever followed the payload (8 bytes from the product)
  size_t buffer_size = 0;        // the whole input
};

// The sink until the miniport exists: it checks the envelope the way the miniport's
// service-request handler does and records the payloads.
//
// Refused (nothing recorded):
// - an input below 4 bytes or without a whole length field: ERROR_INVALID_PARAMETER;
// - an inner code that is not a drive-group or virtual-drive request:
//   ERROR_INVALID_FUNCTION;
// - a payload length below the request's minimum (16 for DG_CREATE, 392 for VD_CREATE, 8
//   for VD_RESUME, 4 for the others, none for DESTROY_ALL) or beyond the input:
//   ERROR_INVALID_PARAMETER.
// Accepted requests complete with the whole buffer given back as the output.
//
// Thread-safe.
class RecordingServiceSink : public ServiceRequestSink {
 public:
  void process_service_request(std::shared_ptr<IoRequest> request) override;
  std::vector<RecordedServiceRequest> requests() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedServiceRequest> requests_;  // guarded by mutex_
};

}  // namespace sim
