// Errors, handles, memory, events and waits, overlapped results, time.

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "sim/win32/call.h"
#include "sim/win32/overlapped.h"
#include "sim/win32/state.h"
#include "sim/win32/win32.h"

using sim::win32::Call;
using sim::win32::handle_text;

namespace {

// One slot per thread, as on Windows: a failure on one thread does not show up in another's
// GetLastError. Call writes it through SetLastError, and success leaves the old value in place.
thread_local DWORD t_last_error = 0;

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixOffset = 116444736000000000LL;

// The date fields come from whole seconds and the milliseconds separately from the nanoseconds:
// 1234567890 ns gives second 1 and 234 ms. struct tm counts years from 1900 and months from 0,
// hence the two additions.
void to_systemtime(int64_t unix_ns, bool local, SYSTEMTIME* out) {
  const time_t seconds = static_cast<time_t>(unix_ns / 1000000000LL);
  struct tm tm {};
  if (local) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  out->wYear = static_cast<WORD>(tm.tm_year + 1900);
  out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out->wDay = static_cast<WORD>(tm.tm_mday);
  out->wHour = static_cast<WORD>(tm.tm_hour);
  out->wMinute = static_cast<WORD>(tm.tm_min);
  out->wSecond = static_cast<WORD>(tm.tm_sec);
  out->wMilliseconds = static_cast<WORD>((unix_ns / 1000000LL) % 1000);
}

}  // namespace

DWORD GetLastError() { return t_last_error; }

void SetLastError(DWORD error) { t_last_error = error; }

BOOL CloseHandle(HANDLE object) {
  Call call("CloseHandle", handle_text(object));
  if (call.faulted()) return FALSE;
  auto& handles = call.machine().handles();
  // Device information sets live in the same handle table but are not closed here, so they are
  // refused before anything is removed.
  if (!handles.lookup(object) || handles.lookup_as<sim::win32::DevInfoSet>(object)) {
    return call.fail(ERROR_INVALID_HANDLE, FALSE);
  }
  // The object (a file, a pipe end) closes when its last holder lets go, outside any lock.
  auto closed = handles.remove(object);
  // Lookup and removal are separate steps, so another thread may have closed the handle in
  // between; an empty result is then reported like an unknown handle.
  if (!closed) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags) {
  Call call("SetHandleInformation", handle_text(object));
  if (call.faulted()) return FALSE;
  // Inheritance is the one flag supported; a mask with another bit set is refused before the
  // handle is looked at.
  if ((mask & ~HANDLE_FLAG_INHERIT) != 0) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  auto& handles = call.machine().handles();
  if (handles.lookup_as<sim::win32::DevInfoSet>(object)) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if ((mask & HANDLE_FLAG_INHERIT) &&
      !handles.set_inheritable(object, (flags & HANDLE_FLAG_INHERIT) != 0)) {
    return call.fail(ERROR_INVALID_HANDLE, FALSE);
  }
  // With a mask of 0 nothing is changed and set_inheritable is never called, so this lookup is
  // what rejects a bad handle.
  if (!handles.lookup(object)) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  Call call("GlobalAlloc", std::to_string(bytes));
  if (call.faulted()) return nullptr;
  // Blocks are fixed: the handle is the address itself, which is why GlobalFree can pass it
  // straight to free.
  if (flags & GMEM_MOVEABLE) return call.fail(ERROR_INVALID_PARAMETER, HGLOBAL{nullptr});
  // A request for 0 bytes gets a one-byte block, because malloc(0) may return null and callers
  // would take that for a failure.
  const size_t size = bytes == 0 ? 1 : bytes;
  void* memory = (flags & GMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (!memory) return call.fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL{nullptr});
  return memory;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  Call call("GlobalFree", handle_text(memory));
  // Returning the handle is how GlobalFree reports failure; the block is still allocated and still
  // belongs to the caller.
  if (call.faulted()) return memory;
  std::free(memory);
  return nullptr;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  Call call("CreateEventW", "");
  if (call.faulted()) return nullptr;
  if (name) return call.fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
  // Signal takes the auto-reset flag first, the opposite of manual_reset.
  auto signal = std::make_shared<sim::win32::Signal>(!manual_reset, initial_state != FALSE);
  const bool inherit = attributes && attributes->bInheritHandle;
  return call.machine().handles().insert(std::make_shared<sim::win32::EventObject>(std::move(signal)), inherit);
}

BOOL SetEvent(HANDLE event) {
  Call call("SetEvent", handle_text(event));
  if (call.faulted()) return FALSE;
  auto e = call.machine().handles().lookup_as<sim::win32::EventObject>(event);
  if (!e) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  e->signal->set();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  Call call("WaitForSingleObject", handle_text(object));
  if (call.faulted()) return WAIT_FAILED;
  auto w = call.machine().handles().lookup_as<sim::win32::WaitableObject>(object);
  if (!w) return call.fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  return w->signal->wait(milliseconds, call.machine().clock());
}

// The file handle only goes into the journal; the outcome is read from the OVERLAPPED alone, so
// the tests can pass null.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred, BOOL wait) {
  Call call("GetOverlappedResult", handle_text(file));
  if (call.faulted()) return FALSE;
  if (!overlapped || !bytes_transferred) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  // The acquire loads pair with the release store in overlapped_complete: once the status is no
  // longer pending, the byte count written before it is visible too.
  std::atomic_ref<ULONG_PTR> status(overlapped->Internal);
  if (status.load(std::memory_order_acquire) == sim::win32::kStatusPending) {
    if (!wait) return call.fail(ERROR_IO_INCOMPLETE, FALSE);
    auto event = call.machine().handles().lookup_as<sim::win32::EventObject>(overlapped->hEvent);
    if (!event) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
    // The status decides, not the event: if something else sets the event early, the loop goes
    // back to waiting.
    while (status.load(std::memory_order_acquire) == sim::win32::kStatusPending) {
      event->signal->wait(INFINITE, call.machine().clock());
    }
  }
  *bytes_transferred = static_cast<DWORD>(overlapped->InternalHigh);
  const ULONG_PTR outcome = status.load(std::memory_order_acquire);
  // The low 16 bits carry the Win32 error: 0xC007045D gives 0x45D, which is 1117, ERROR_IO_DEVICE.
  // The byte count has been stored by then, so a failed request still reports its partial
  // transfer.
  if (outcome != 0) return call.fail(static_cast<DWORD>(outcome & 0xFFFF), FALSE);
  return TRUE;
}

namespace sim::win32 {

// Call this before the request can complete: the reset at the end would otherwise wipe out the
// completion's signal and leave a waiter blocked.
void overlapped_start(Machine& machine, OVERLAPPED* overlapped) {
  overlapped->InternalHigh = 0;
  std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(kStatusPending, std::memory_order_release);
  if (auto event = machine.handles().lookup_as<EventObject>(overlapped->hEvent)) event->signal->reset();
}

void overlapped_complete(Machine& machine, OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
  // The event is looked up first because the waiter may reuse or release the OVERLAPPED as soon as
  // the status changes. After the store below, only this local reference is used.
  auto event = machine.handles().lookup_as<EventObject>(overlapped->hEvent);
  overlapped->InternalHigh = bytes;
  const ULONG_PTR outcome = error == 0 ? 0 : (0xC0070000u | (error & 0xFFFF));
  std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(outcome, std::memory_order_release);
  if (event) event->signal->set();
}

}  // namespace sim::win32

// Waits on the machine's clock. The fault plan is consulted, but a planned error does not skip the
// sleep.
void Sleep(DWORD milliseconds) {
  Call call("Sleep", std::to_string(milliseconds));
  call.machine().clock().sleep(std::chrono::milliseconds(milliseconds));
}

// The cast wraps to 0 after 2^32 ms, about 49.7 days of uptime.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
  return static_cast<ULONGLONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sim::current()->clock().uptime()).count());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  Call call("QueryPerformanceCounter", "");
  if (call.faulted()) return FALSE;
  if (!count) return call.fail(ERROR_NOACCESS, FALSE);
  // Uptime in units of 100 ns, to match the 10000000 ticks per second that
  // QueryPerformanceFrequency reports.
  count->QuadPart = call.machine().clock().uptime().count() / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  Call call("QueryPerformanceFrequency", "");
  if (call.faulted()) return FALSE;
  if (!frequency) return call.fail(ERROR_NOACCESS, FALSE);
  frequency->QuadPart = 10000000;  // 100-ns ticks
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  // One second after the Unix epoch gives 10000000 + 116444736000000000 = 116444736010000000,
  // which is then split into two 32-bit halves.
  const int64_t ticks = sim::current()->clock().unix_time_ns() / 100 + kFileTimeUnixOffset;
  time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  time->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

void GetSystemTime(LPSYSTEMTIME time) { to_systemtime(sim::current()->clock().unix_time_ns(), false, time); }

void GetLocalTime(LPSYSTEMTIME time) { to_systemtime(sim::current()->clock().unix_time_ns(), true, time); }
