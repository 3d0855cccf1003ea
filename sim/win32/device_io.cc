// DeviceIoControl and the requests it hands to served devices.

#include "sim/win32/device_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/machine/device_registry.h"
#include "sim/machine/machine.h"
#include "sim/win32/call.h"
#include "sim/win32/overlapped.h"
#include "sim/win32/state.h"

namespace sim {

// The input is copied because an overlapped caller's call may return while the device still holds
// the request.
IoRequest::IoRequest(Machine& machine, DWORD code, std::span<const uint8_t> input, void* caller_output,
                     DWORD output_size, OVERLAPPED* overlapped)
    : machine_(machine),
      code_(code),
      input_(input.begin(), input.end()),
      output_(output_size, 0),
      caller_output_(caller_output),
      overlapped_(overlapped) {}

// Completion takes two steps. claimed_ picks one winner among racing callers, then the copy and
// the results are written without the mutex, and done_ publishes them. A loser returns false at
// once, possibly before the winner has finished.
bool IoRequest::complete(DWORD error, DWORD bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_) return false;
    claimed_ = true;
  }
  // A device that reports 10 bytes for an 8-byte output buffer is cut to 8, which bounds the copy
  // and the reported count.
  bytes = static_cast<DWORD>(std::min<size_t>(bytes, output_.size()));
  if (error == 0 && bytes > 0 && caller_output_ != nullptr) std::memcpy(caller_output_, output_.data(), bytes);
  error_ = error;
  bytes_ = bytes;
  // Once the OVERLAPPED is complete the caller may return and free it and its buffers:
  // nothing of the caller's is touched after this.
  if (overlapped_ != nullptr) win32::overlapped_complete(machine_, overlapped_, error, bytes);
  {
    // Setting done_ under the mutex keeps the wake-up from being lost between a waiter's check of
    // the predicate and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    done_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  return true;
}

// Returns at once if the request was completed before the wait began, because the predicate is
// tested first.
void IoRequest::wait(DWORD* error, DWORD* bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return done_.load(std::memory_order_acquire); });
  *error = error_;
  *bytes = bytes_;
}

}  // namespace sim

namespace {

std::string request_text(HANDLE device, DWORD code, DWORD in_size, DWORD out_size) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), " %#x %u %u", code, in_size, out_size);
  return sim::win32::handle_text(device) + buf;
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size, LPVOID out_buffer,
                     DWORD out_buffer_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped) {
  sim::win32::Call call("DeviceIoControl", request_text(device, io_control_code, in_buffer_size, out_buffer_size));
  // Cleared up front so that every early failure, and the pending return, leaves a count of zero.
  if (bytes_returned) *bytes_returned = 0;
  if (call.faulted()) return FALSE;
  // A null buffer is accepted only with size zero. This comes before the handle lookup, so a bad
  // buffer on a bad handle reports ERROR_NOACCESS.
  if ((!in_buffer && in_buffer_size > 0) || (!out_buffer && out_buffer_size > 0)) {
    return call.fail(ERROR_NOACCESS, FALSE);
  }
  sim::Machine& m = call.machine();
  const auto object = m.handles().lookup(device);
  if (!object) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  const auto* dev = dynamic_cast<const sim::win32::DeviceObject*>(object.get());
  if (!dev || !dev->handler) return call.fail(ERROR_INVALID_FUNCTION, FALSE);
  // The handle carries the registration it was opened under, so serving the same path again does
  // not revive it.
  if (!m.device_registry().registered(dev->registration)) return call.fail(ERROR_DEVICE_NOT_CONNECTED, FALSE);
  // The access bits of the code name what the handle must have been opened for.
  const DWORD required = (io_control_code >> 14) & 3;
  // FILE_ANY_ACCESS leaves both bits clear and passes on any handle; a code with FILE_WRITE_ACCESS
  // needs a handle opened for writing.
  if (((required & FILE_READ_ACCESS) && !dev->mode.read) || ((required & FILE_WRITE_ACCESS) && !dev->mode.write)) {
    return call.fail(ERROR_ACCESS_DENIED, FALSE);
  }
  // An OVERLAPPED passed on a handle opened without FILE_FLAG_OVERLAPPED is ignored, and the call
  // blocks.
  const bool asynchronous = dev->overlapped && overlapped != nullptr;
  if (!asynchronous && !bytes_returned) return call.fail(ERROR_INVALID_PARAMETER, FALSE);

  // Must come before control(), which may complete the OVERLAPPED before it returns.
  if (asynchronous) sim::win32::overlapped_start(m, overlapped);
  // Shared ownership lets the device keep the request after this call has returned.
  auto request = std::make_shared<sim::IoRequest>(
      m, io_control_code,
      std::span<const uint8_t>(static_cast<const uint8_t*>(in_buffer), in_buffer ? in_buffer_size : 0), out_buffer,
      out_buffer ? out_buffer_size : 0, asynchronous ? overlapped : nullptr);
  dev->handler->control(request);

  DWORD error = 0;
  DWORD bytes = 0;
  if (!asynchronous) {
    request->wait(&error, &bytes);
  } else {
    // A request marked pending reports ERROR_IO_PENDING even if it is already complete; the caller
    // then takes the result from the OVERLAPPED.
    if (request->marked_pending() || !request->completed()) return call.fail(ERROR_IO_PENDING, FALSE);
    error = request->error();
    bytes = request->bytes();
  }
  if (bytes_returned) *bytes_returned = bytes;
  if (error != 0) return call.fail(error, FALSE);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
