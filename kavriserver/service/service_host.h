#pragma once

// The life of the server inside the process: the Windows service entry, its control
// handler and status reports, installation, event-log entries, the console Ctrl-C handler,
// and RunServer, which opens the RAID driver, loads the configuration, builds the service,
// serves the API on the loopback address and tears everything down in reverse order.
//
// Service states as the server run drives them (service_state):
//   1 stopped (initial) -> 2 start pending (ServiceMain or "debug") -> 4 running (after the
//   API server is built) -> 3 stop pending (STOP or PRESHUTDOWN; console mode stays 4)
//   -> 1 stopped (the final report, made after the teardown has run).
// A stop during start-up (state 2) turns the state to 3, so the run never reports running
// and goes straight to its teardown.
//
// Locking:
// - status_mutex covers service_status and checkpoint_counter, and makes "change the
//   state and report it" one step, so no RUNNING report can follow a STOP_PENDING one.
// - host_mutex covers running_service and running_server. The control handlers and the
//   device-event path use them only while holding it; the teardown clears a pointer under
//   it (waiting for any handler still using it) before the object is stopped or destroyed,
//   so a late control or event finds nothing. Lock order: host_mutex, then the service
//   lock or status_mutex.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kavriserver/platform/text_conv.h"
#include "kavriserver/service/device_events.h"
#include "port/win32.h"

namespace kavri {

class KavriService;

// "KavriServer", the name of the service and of its event source, as wide text.
const WideString& service_name();
inline constexpr int kDefaultApiPort = 50056;

// Controls the service announces, already while start or stop is pending.
inline constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN;

// dwWin32ExitCode of the final SERVICE_STOPPED report and RunServer's result, by outcome.
inline constexpr DWORD kExitNoDriver = 55;           // RunServer: -19
inline constexpr DWORD kExitNoConfig = 6;            // RunServer: -9
inline constexpr DWORD kExitNoNotifications = 6;     // RunServer: -22 (service mode)
inline constexpr DWORD kExitNoApiServer = 10048;     // RunServer: -16 (the port is taken)
// The stop could not write the configuration file (it wrote the groups' members, from which
// the next start knows the groups were stopped cleanly); RunServer's result, exit status 251.
inline constexpr int kResultStopNotSaved = -5;
inline constexpr DWORD kExitStopNotSaved = 29;       // ERROR_WRITE_FAULT

// The processor count the kernels serve group queues for, from the RAID driver's answer:
// at most 128, and 128 for a failed request (negative) or no count (0). lumport queues a
// request on its processor's queue, and a queue not served holds the writes it acknowledged
// for ever; serving queues that do not exist costs nothing (their records are not usable).
int kernel_cpu_count(int answered);

// ---- Process-wide state ------------------------------------------------------------------

extern std::atomic<int> api_port;          // 50056 unless "-p" says otherwise
extern std::atomic<bool> console_mode;     // "debug": no reports to the service control manager
extern std::atomic<DWORD> service_state;   // the last state set (see above)
extern std::atomic<SERVICE_STATUS_HANDLE> service_status_handle;  // null in console mode
extern std::atomic<HDEVNOTIFY> disk_notification;
extern std::atomic<HDEVNOTIFY> driver_notification;
extern std::atomic<HWND> console_window;
extern std::atomic<HANDLE> console_thread;
// Set by the console thread once its window exists and its notifications are registered
// (or the window could not be made): the server run posts WM_QUIT only after that.
extern std::atomic<HANDLE> console_window_ready;

extern std::mutex status_mutex;
extern SERVICE_STATUS service_status;  // guarded by status_mutex
extern DWORD checkpoint_counter;       // guarded by status_mutex

extern std::mutex host_mutex;
extern KavriService* running_service;  // guarded by host_mutex
extern grpc::Server* running_server;   // guarded by host_mutex

// ---- What the server run calls outside itself -----------------------------------------------

// By default the storage stack's own: unbind_unused_nvme gives the controllers no
// configured drive uses back to the inbox driver at start, probe_disk_path classifies an
// arriving disk. init_service runs KavriService::init(false). Tests replace them to record
// the calls, or hold init to reach the window between start-up and the RUNNING report.
struct ServiceHostCalls {
  std::function<int(const std::vector<std::string>& guids)> unbind_unused_nvme;
  ProbeDiskPath probe_disk_path;
  std::function<int(KavriService& service)> init_service;
};
ServiceHostCalls& service_host_calls();
// Puts the defaults back.
void reset_service_host_calls();

// ---- The service host ----------------------------------------------------------------------

// Records `state` in service_state and, in service mode, reports it with the check point
// and accepted controls its state calls for (wait hint 0 when running). Takes status_mutex.
void ReportServiceStatus(DWORD state, DWORD exit_code, DWORD wait_hint);

// The service entry: preshutdown time-out 120 s, control handler, START_PENDING, RunServer.
void ServiceMain(DWORD argc, LPWSTR* argv);
// The HandlerEx of the service. Returns NO_ERROR. Once the run has made its final
// SERVICE_STOPPED report, a STOP, PRESHUTDOWN or INTERROGATE still on its way reports
// nothing more.
DWORD ServiceCtrlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// Creates the service "KavriServer" (own process, demand start) for this program.
void InstallService();
// Writes "<function> failed with <last error>" to the event log. The result of
// DeregisterEventSource, or 0 when no event source could be opened.
BOOL ReportServiceEvent(const char* function);

// Console mode: Ctrl-C stops the API server unless the service refuses to stop.
// Returns TRUE for every event.
BOOL ConsoleCtrlHandler(DWORD ctrl_type);

// Gives back to the inbox driver every NVMe controller that no configured drive uses.
void UnbindUnconfiguredNvme();

// The server run. 0 after a normal stop; -19 without the RAID driver; -9 when the
// configuration does not load; -22 when the device notifications cannot be registered
// (service mode); -16 when the API server cannot be built (the port is taken or not valid).
// In service mode the final SERVICE_STOPPED report is made only after every teardown step
// has run.
int RunServer(int argc, WCHAR* argv[]);

}  // namespace kavri
