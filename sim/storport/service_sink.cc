#include "sim/storport/service_sink.h"

#include <algorithm>
#include <cstring>

#include "sim/win32/win32.h"

namespace sim::storport {

namespace {

// Windows errors the Win32 stand-in does not name.
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorBadCommand = 22;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorResourceDataNotFound = 1812;

}  // namespace

uint32_t windows_error_of(NTSTATUS status) {
  struct Row {
    uint32_t status;
    uint32_t error;
  };
  static constexpr Row kTable[] = {
      {0xC0000010u, ERROR_INVALID_FUNCTION},         // invalid device request
      {0xC000000Du, ERROR_INVALID_PARAMETER},        // invalid parameter
      {0xC0000023u, ERROR_INSUFFICIENT_BUFFER},      // buffer too small
      {0xC000009Au, ERROR_NO_SYSTEM_RESOURCES},      // insufficient resources
      {0xC000009Du, kErrorNotReady},                 // device not connected
      {0xC0000184u, kErrorBadCommand},               // invalid device state
      {0xC0000089u, kErrorResourceDataNotFound},     // resource data not found
      {0xC000000Eu, ERROR_FILE_NOT_FOUND},           // no such device
      {0x80000011u, kErrorBusy},                     // device busy
      {0xC0000002u, ERROR_NOT_SUPPORTED},            // not implemented
      {0xC00000BBu, ERROR_NOT_SUPPORTED},            // not supported
  };
  if (NT_SUCCESS(status)) return 0;
  for (const Row& r : kTable) {
    if (r.status == static_cast<uint32_t>(status)) return r.error;
  }
  return ERROR_GEN_FAILURE;
}

void AdapterServiceSink::process_service_request(std::shared_ptr<IoRequest> request) {
  const std::span<uint8_t> out = request->output();
  const std::optional<ServiceResult> r =
      adapter_.service_request(request->code(), request->input(), static_cast<ULONG>(out.size()));
  if (!r) {
    request->complete(ERROR_GEN_FAILURE, 0);
    return;
  }
  const uint32_t error = windows_error_of(r->status);
  if (error != 0) {
    request->complete(error, 0);
    return;
  }
  const size_t bytes = std::min<size_t>({r->information, out.size(), r->buffer.size()});
  if (bytes > 0) std::memcpy(out.data(), r->buffer.data(), bytes);
  request->complete(0, static_cast<DWORD>(bytes));
}

}  // namespace sim::storport
