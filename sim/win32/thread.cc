// Threads of the process, its id, and the case-blind comparison of wide texts.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "sim/win32/call.h"
#include "sim/win32/state.h"
#include "sim/win32/win32.h"

using sim::win32::Call;

namespace {

std::atomic<DWORD> g_next_thread_id{0x1000};

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id) {
  Call call("CreateThread", "");
  if (call.faulted()) return nullptr;
  if (!start || creation_flags != 0) return call.fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  auto state = std::make_shared<sim::win32::ProcessState>();
  state->id = g_next_thread_id.fetch_add(4);
  try {
    // Detached, as a Windows thread is independent of its handles; the handle is
    // signalled as the thread's last act.
    std::thread([state, start, parameter] {
      state->exit_code = start(parameter);
      state->ended->set();
    }).detach();
  } catch (const std::system_error&) {
    return call.fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
  }
  if (thread_id) *thread_id = state->id;
  const bool inherit = attributes && attributes->bInheritHandle;
  return call.machine().handles().insert(std::make_shared<sim::win32::ThreadObject>(state), inherit);
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (;; ++a, ++b) {
    const char16_t x = lower(*a);
    const char16_t y = lower(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == u'\0') return 0;
  }
}
