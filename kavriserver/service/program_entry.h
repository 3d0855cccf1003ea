#pragma once

// The program entry of kavri_server: the process-wide state every other part relies on
// (the shutdown-hook list, the singleton mutex, the logger "kavri_server"), then the
// action its first argument asks for, then the teardown in order.

#include <string>

#include "port/win32.h"

namespace kavri {

// What the command line asks for. argv[1] is compared without regard to case:
//   (none), or any other word   hand the process to the service control dispatcher
//   "install" / "uninstall"     create / delete the service "KavriServer"
//   "-v"                        print the build version on standard output
//   "debug"                     run the server in this console, stopped by Ctrl-C
//   "-p" N                      the dispatcher, with API port N (a number from 1 to 65535);
//                               "-p" alone is the dispatcher with the default port
struct ProgramArgs {
  enum class Action { kDispatch, kInstall, kUninstall, kVersion, kDebug, kBadPort };
  Action action = Action::kDispatch;
  int port = 50056;       // kDispatch: the API port
  std::string port_text;  // kBadPort: the text that is not a port
};

ProgramArgs parse_arguments(int argc, const WCHAR* const argv[]);

// The whole program. Returns the process exit code: 0 for the dispatcher, install,
// uninstall and "-v" (whatever their outcome, which they log or print); RunServer's result
// for "debug", or 1 when the Ctrl-C handler cannot be installed; -22 for a port that is not
// one; -12 when the shutdown-hook list cannot be allocated. The logger exists from start-up
// until the teardown, which runs the singletons' release steps first and shuts logging down
// after them.
int program_main(int argc, WCHAR* argv[]);

// "uninstall": deletes the service and prints each outcome on standard output.
void uninstall_service();

// Hands the process to the service control dispatcher (returns when the service has
// stopped); a failure is logged and written to the event log.
void dispatch_service();

}  // namespace kavri
