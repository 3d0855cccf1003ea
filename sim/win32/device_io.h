#pragma once

// How a stand-in device serves opens of its path and DeviceIoControl on its handles.
//
// A device registers a DeviceHandler under a path in the machine's DeviceRegistry
// (sim/machine/device_registry.h). CreateFileA/W of that path asks the handler, and every
// DeviceIoControl on the handle becomes one IoRequest handed to DeviceHandler::control().
//
// Buffers follow METHOD_BUFFERED, as the I/O manager does it for every code here: the
// request carries a copy of the caller's input and a zero-filled system buffer of the
// caller's output size; complete() copies the first `bytes` of that buffer back into the
// caller's output buffer (on success only) before it wakes the caller. A device therefore
// never touches the caller's memory, and a request may complete on any thread at any time.
//
// Completion, by what the handler does:
// - completes the request before control() returns: DeviceIoControl returns TRUE (or
//   FALSE with the error), with *bytes_returned set; an OVERLAPPED is completed as well;
// - keeps the request and completes it later: on a handle opened with
//   FILE_FLAG_OVERLAPPED and a call with an OVERLAPPED, DeviceIoControl returns FALSE
//   with ERROR_IO_PENDING and the OVERLAPPED completes through overlapped_complete();
//   otherwise DeviceIoControl blocks until the completion.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sim/win32/win32.h"

namespace sim {

class Machine;

// What CreateFile asked of a device.
struct DeviceOpenRequest {
  DWORD desired_access = 0;
  DWORD share_mode = 0;
  DWORD flags = 0;  // flags and attributes (FILE_FLAG_OVERLAPPED, ...)
};

// One DeviceIoControl on a served device. Thread-safe: complete() may race with anything.
class IoRequest {
 public:
  // For DeviceIoControl: `caller_output` receives the output on successful completion;
  // `overlapped` (may be null) is completed through overlapped_complete().
  IoRequest(Machine& machine, DWORD code, std::span<const uint8_t> input, void* caller_output, DWORD output_size,
            OVERLAPPED* overlapped);
  IoRequest(const IoRequest&) = delete;
  IoRequest& operator=(const IoRequest&) = delete;

  DWORD code() const { return code_; }
  std::span<const uint8_t> input() const { return input_; }
  // The system buffer: as large as the caller's output buffer, zero-filled at the start.
  std::span<uint8_t> output() { return output_; }

  // Ends the request: with error 0 the first `bytes` of output() (at most its size) reach
  // the caller; with an error nothing is copied and `bytes` is still reported. Only the
  // first call counts; later calls are ignored and return false.
  bool complete(DWORD error, DWORD bytes);
  bool completed() const { return done_.load(std::memory_order_acquire); }
  // The serving driver keeps the request to complete it later (its STATUS_PENDING): an
  // overlapped caller then hears ERROR_IO_PENDING however soon the request completes.
  void mark_pending() { pending_.store(true, std::memory_order_release); }
  bool marked_pending() const { return pending_.load(std::memory_order_acquire); }

  // For DeviceIoControl: blocks until complete(); returns the error and the byte count.
  void wait(DWORD* error, DWORD* bytes);
  // Valid once completed().
  DWORD error() const { return error_; }
  DWORD bytes() const { return bytes_; }

 private:
  Machine& machine_;
  const DWORD code_;
  const std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  void* const caller_output_;
  OVERLAPPED* const overlapped_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool claimed_ = false;  // guarded by mutex_: complete() has begun
  std::atomic<bool> done_{false};
  std::atomic<bool> pending_{false};
  DWORD error_ = 0;  // written before done_ is set
  DWORD bytes_ = 0;  // written before done_ is set
};

// A stand-in device behind a path.
class DeviceHandler {
 public:
  virtual ~DeviceHandler() = default;
  // An open of the device's path that passed the share-mode check: 0 to accept it, or the
  // Windows error that CreateFile then fails with. Called with the machine's share-table
  // lock held: it must not open or close files itself.
  virtual DWORD open(const DeviceOpenRequest& request) { return 0; }
  // Serves one request: complete it now, or keep it and complete it later (see above).
  virtual void control(std::shared_ptr<IoRequest> request) = 0;
  // ReadFile / WriteFile on a handle of the device at the handle's position (disks and
  // volumes): 0 with the bytes moved in *done, or the Windows error. Devices that hold no
  // data keep the default, ERROR_INVALID_FUNCTION.
  virtual DWORD read_at(uint64_t offset, std::span<uint8_t> data, size_t* done) { return ERROR_INVALID_FUNCTION; }
  virtual DWORD write_at(uint64_t offset, std::span<const uint8_t> data, size_t* done) {
    return ERROR_INVALID_FUNCTION;
  }
  // The machine is going away: complete whatever is still held (ERROR_OPERATION_ABORTED)
  // and stop every thread. No request arrives afterwards.
  virtual void shut_down() {}
};

}  // namespace sim
