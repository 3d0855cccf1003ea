#pragma once

#include <memory>

#include "sim/raiddrv/service_sink.h"
#include "sim/storport/adapter.h"

namespace sim::storport {

// The Windows error a caller of DeviceIoControl sees for a request the miniport completed
// with `status`: 0 for success statuses, the system's mapping for those the miniport
// answers with, ERROR_GEN_FAILURE for any other.
uint32_t windows_error_of(NTSTATUS status);

// The RAID driver's service requests (IOCTL_MINIPORT_PROCESS_SERVICE_IRP) delivered to an
// adapter: each becomes an IRP handed to HwProcessServiceRequest at passive level on the
// caller's thread; when the miniport completes it, the caller gets the IRP's status as a
// Windows error and, on success, the first Information bytes of the system buffer (at most
// its output buffer). A request the miniport does not complete within the adapter's wait
// fails with ERROR_GEN_FAILURE. Install with RaidDriver::set_service_sink; the adapter must
// outlive the sink's use.
class AdapterServiceSink : public ServiceRequestSink {
 public:
  explicit AdapterServiceSink(Adapter& adapter) : adapter_(adapter) {}
  void process_service_request(std::shared_ptr<IoRequest> request) override;

 private:
  Adapter& adapter_;
};

}  // namespace sim::storport
