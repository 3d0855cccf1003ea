// The start-up of a console program with a wide entry point, as the C runtime and the
// console give it on Windows: the console's control events are attached, the command line
// arrives as UTF-16, and the program's `wmain` runs. Linked into programs that define
// `wmain` instead of `main`.

#include <pthread.h>
#include <signal.h>

#include <string>
#include <vector>

#include "sim/machine/utf.h"
#include "sim/win32/host_events.h"
#include "sim/win32/win32.h"

int wmain(int argc, WCHAR* argv[]);

namespace {

// Before any static object of the program is built: building one (the stdout log file
// builds the machine, whose devices start threads) may start threads, and every thread
// must inherit the block, or the kernel could hand a signal to one of them.
__attribute__((constructor(101))) void block_console_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Only the console's own thread ever takes the (blocked) signals.
  sim::win32::attach_console();
  std::vector<std::u16string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(sim::widen(argv[i]));
  std::vector<WCHAR*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const int result = wmain(argc, pointers.data());
  sim::win32::detach_console();
  return result;
}
