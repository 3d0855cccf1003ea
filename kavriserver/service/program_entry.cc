/*
 * Takes the process from its entry to its exit code. program_main creates the process globals,
 * then the logger, whose shutdown is a hook in their list; parse_arguments turns the command line
 * into one action and run_action carries it out. That action manages the Windows service entry,
 * prints the version, runs the server in the console, refuses a bad port or hands the thread to
 * the service dispatcher.
 */
#include "kavriserver/service/program_entry.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "kavriserver/platform/console.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/platform/text_conv.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/service_host.h"
#include "kavriserver/storage/kavri_version.h"
#include "port/host_path.h"

namespace kavri {

namespace {

constexpr size_t kLogFileBytes = 104857600;  // 100 MiB per file
// Counts the rotated files beside the live one, so the log takes about 8 x 100 MiB at most.
constexpr size_t kLogFilesKept = 7;
constexpr auto kLogFlushPeriod = std::chrono::seconds(3);

// Ignores case: INSTALL and -V match too.
bool is_word(const WCHAR* arg, const char* word) { return lstrcmpiW(arg, to_wide(word, CP_UTF8).c_str()) == 0; }

// A decimal number from 1 to 65535 and nothing else, or -1.
int parse_port(const WCHAR* text) {
  int value = 0;
  int digits = 0;
  for (const WCHAR* p = text; *p != 0; ++p) {
    // The five-digit limit keeps value at 99999 or less, so it cannot overflow; 00080 gives 80,
    // but 000080 is refused at its sixth digit.
    if (*p < '0' || *p > '9' || ++digits > 5) return -1;
    value = value * 10 + (*p - '0');
  }
  // Empty text has no digits, and 70000 passes the loop but fails the range here.
  return digits > 0 && value >= 1 && value <= 65535 ? value : -1;
}

int run_action(const ProgramArgs& args, int argc, WCHAR* argv[]) {
  switch (args.action) {
    case ProgramArgs::Action::kInstall:
      InstallService();
      spdlog::info("Kavri service installed");
      return 0;
    case ProgramArgs::Action::kUninstall:
      uninstall_service();
      spdlog::info("Kavri service uninstalled");
      return 0;
    case ProgramArgs::Action::kVersion:
      console_printf("%s\n", kavri_version_text());
      return 0;
    case ProgramArgs::Action::kDebug:
      // Installed before the server starts, so Ctrl+C during start-up reaches the handler too.
      if (!SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) {
        spdlog::error("Failed to set control handler");
        return 1;
      }
      console_mode.store(true);
      service_state.store(SERVICE_START_PENDING);
      return RunServer(argc, argv);
    case ProgramArgs::Action::kBadPort:
      // Port 0 would bind a random port no client can find: refused, on the terminal too
      // (standard output is the stdout log file).
      std::fprintf(stderr, "Invalid API port '%s': give a number from 1 to 65535\n", args.port_text.c_str());
      spdlog::error("Invalid API port '{}': give a number from 1 to 65535", args.port_text);
      return -22;
    case ProgramArgs::Action::kDispatch:
      // Must precede the dispatcher, which runs ServiceMain on another thread.
      api_port.store(args.port);
      dispatch_service();
      return 0;
  }
  return 0;
}

}  // namespace

// Only the first word selects the action. With no word, an unknown one, or -p without a value, the
// defaults of ProgramArgs stand.
ProgramArgs parse_arguments(int argc, const WCHAR* const argv[]) {
  ProgramArgs args;
  if (argc < 2 || argv[1] == nullptr) return args;
  const WCHAR* word = argv[1];
  if (is_word(word, "install")) {
    args.action = ProgramArgs::Action::kInstall;
  } else if (is_word(word, "uninstall")) {
    args.action = ProgramArgs::Action::kUninstall;
  } else if (is_word(word, "-v")) {
    args.action = ProgramArgs::Action::kVersion;
  } else if (is_word(word, "debug")) {
    args.action = ProgramArgs::Action::kDebug;
  } else if (is_word(word, "-p") && argc >= 3 && argv[2] != nullptr) {
    const int port = parse_port(argv[2]);
    if (port < 0) {
      args.action = ProgramArgs::Action::kBadPort;
      args.port_text = to_narrow(argv[2], CP_UTF8);
    } else {
      args.port = port;
    }
  }
  return args;
}

void uninstall_service() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    console_printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
    return;
  }
  SC_HANDLE service = OpenServiceW(scm, service_name().c_str(), DELETE);
  if (service == nullptr) {
    // The error is read before CloseServiceHandle, which may overwrite it.
    console_printf("OpenService failed (%d)\n", static_cast<int>(GetLastError()));
    CloseServiceHandle(scm);
    return;
  }
  // This only marks the service for deletion; the entry goes once the service has stopped and its
  // open handles are closed.
  if (DeleteService(service)) {
    console_printf("Service deleted successfully\n");
  } else {
    console_printf("DeleteService failed (%d)\n", static_cast<int>(GetLastError()));
  }
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
}

// Blocks until the service has stopped, so name and table outlive their use. The call fails when
// the process was started from a console instead of by the service control manager.
void dispatch_service() {
  WideString name = service_name();
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    spdlog::error("StartServiceCtrlDispatcher failed: {}", GetLastError());
    ReportServiceEvent("StartServiceCtrlDispatcher");
  }
}

int program_main(int argc, WCHAR* argv[]) {
  // Declared first, so destroyed last: the hooks run after the other locals are gone.
  ProcessGlobals globals;
  if (!globals.ok()) {
    std::fputs("Failed to allocate shutdown cleaner\n", stderr);
    return -12;
  }

  // The console sink writes to standard output, which is the stdout log file by now.
  auto console_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file_sink;
  std::string file_error;
  // A log file that cannot be opened does not stop the program. The message is kept until a logger
  // exists to report it.
  try {
    file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(kavri_host_path(server_log_path()),
                                                                         kLogFileBytes, kLogFilesKept);
  } catch (const spdlog::spdlog_ex& e) {
    file_error = e.what();
  }
  std::vector<spdlog::sink_ptr> sinks{console_sink};
  if (file_sink) sinks.push_back(file_sink);
  auto logger = std::make_shared<spdlog::logger>("kavri_server", sinks.begin(), sinks.end());
  // Added before any singleton exists, so it runs after every singleton's release step:
  // their destructors may still log.
  add_shutdown_hook([] { spdlog::shutdown(); });

  console_sink->set_level(spdlog::level::info);
  if (file_sink) file_sink->set_level(spdlog::level::debug);
  // The logger lets debug lines through and each sink then filters, so they reach the file alone.
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(kLogFlushPeriod);
  // Copies the global level and flush level set above into the logger and registers it, which the
  // periodic flush relies on.
  spdlog::initialize_logger(logger);
  spdlog::set_default_logger(logger);
  if (!file_error.empty()) spdlog::error("Failed to open the service log {}: {}", server_log_path(), file_error);

  // Error level, so that it reaches both sinks whatever their levels.
  spdlog::error("========KavriServer startup!========");

  const int code = run_action(parse_arguments(argc, argv), argc, argv);

  logger.reset();
  file_sink.reset();
  console_sink.reset();
  return code;
}

}  // namespace kavri
