// Console control handlers, and SIGINT / SIGTERM turned into console control events.

#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "sim/win32/call.h"
#include "sim/win32/host_events.h"
#include "sim/win32/host_state.h"
#include "sim/win32/win32.h"

using sim::win32::Call;

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  Call call("SetConsoleCtrlHandler", add ? "add" : "remove");
  if (call.faulted()) return FALSE;
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  if (!handler) {
    host->ignore_ctrl_c = add != FALSE;
    return TRUE;
  }
  auto& handlers = host->console_handlers;
  if (add) {
    handlers.push_back(handler);
    return TRUE;
  }
  const auto it = std::find(handlers.rbegin(), handlers.rend(), handler);
  if (it == handlers.rend()) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  handlers.erase(std::next(it).base());
  return TRUE;
}

namespace sim::win32 {

BOOL raise_console_event(DWORD ctrl_type) {
  std::vector<PHANDLER_ROUTINE> handlers;
  bool ignore = false;
  {
    auto host = host_state();
    std::lock_guard<std::mutex> lock(host->mutex);
    handlers = host->console_handlers;
    ignore = host->ignore_ctrl_c;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(ctrl_type)) return TRUE;
  }
  return ctrl_type == CTRL_C_EVENT && ignore ? TRUE : FALSE;
}

namespace {

std::mutex g_console_mutex;
std::thread g_waiter;                 // guarded by g_console_mutex
std::atomic<bool> g_detaching{false};

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The thread the system would create for each console event. Signals are waited for, never
// caught, so no handler code ever runs in a signal context.
void wait_for_signals() {
  const sigset_t set = console_signals();
  // The signals arrive through a descriptor polled with a bound, so that detaching needs no
  // signal of its own (any signal may have been inherited as ignored, and an ignored one
  // never arrives).
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return;
  while (!g_detaching.load(std::memory_order_acquire)) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
    if (raise_console_event(CTRL_C_EVENT)) continue;
    // Nobody took it: end the process as the signal itself would have.
    const int sig = static_cast<int>(info.ssi_signo);
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
  close(fd);
}

}  // namespace

void attach_console() {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  if (g_waiter.joinable()) return;
  const sigset_t set = console_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_detaching.store(false, std::memory_order_release);
  g_waiter = std::thread(wait_for_signals);
}

void detach_console() {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  if (!g_waiter.joinable()) return;
  g_detaching.store(true, std::memory_order_release);
  g_waiter.join();
}

}  // namespace sim::win32
