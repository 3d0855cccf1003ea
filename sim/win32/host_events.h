#pragma once

// The system's side of a service host, for tests (and for the process start-up of
// programs on this platform): what the service control manager, the console and the
// plug-and-play manager do to a process. Everything acts on the current machine.
//
// Waits here are real-time bounded: a recipient that never answers makes the call give
// up after `timeout` instead of hanging the test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/win32/win32.h"

namespace sim::win32 {

// ---- Service control manager ------------------------------------------------------------

// Starts the installed service `name` the way the manager does: the next
// StartServiceCtrlDispatcherW of this process connects and runs the service's main.
// False with a reason when the service is not installed or a start is already pending.
bool start_service(const std::u16string& name, std::string* error);

// Sends a control to the connected service and waits for its handler to return. The
// handler's result, or: ERROR_SERVICE_NOT_ACTIVE when no service is connected or it has
// no handler yet; ERROR_INVALID_SERVICE_CONTROL when its last status does not accept the
// control (STOP, PRESHUTDOWN, POWEREVENT, SHUTDOWN; INTERROGATE and DEVICEEVENT always
// pass); ERROR_SERVICE_REQUEST_TIMEOUT when the handler has not returned in time (it goes
// on running, with its own copy of the data).
DWORD send_service_control(DWORD control, DWORD event_type = 0, const std::vector<uint8_t>& event_data = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Every status the services of this machine reported, oldest first, and the service
// they came from.
struct ReportedStatus {
  std::u16string service;
  SERVICE_STATUS status;
};
std::vector<ReportedStatus> reported_statuses();

// Called on the reporting thread by every SetServiceStatus, after the status is recorded
// and before the call returns (null: none). What a test uses to see the process's state at
// the moment of a report.
void set_status_observer(std::function<void(const SERVICE_STATUS&)> observer);

// Waits until the main of the last dispatched service has returned. False on timeout.
bool wait_service_main_returned(std::chrono::milliseconds timeout);

// The installed services, as the database under the root holds them.
struct InstalledService {
  std::u16string name;
  std::u16string display_name;
  std::u16string binary_path;
  DWORD service_type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  DWORD preshutdown_timeout_ms = 0;
};
std::vector<InstalledService> installed_services();

// The event log, oldest first.
struct EventLogEntry {
  std::u16string source;
  WORD type = 0;
  WORD category = 0;
  DWORD event_id = 0;
  std::vector<std::u16string> strings;
};
std::vector<EventLogEntry> event_log();

// ---- Console ---------------------------------------------------------------------------

// Delivers a console control event on the calling thread: the process's handlers run
// newest first until one returns TRUE. TRUE when one did (or Ctrl-C is ignored); FALSE
// when none handled it, where the system would end the process (the caller decides).
BOOL raise_console_event(DWORD ctrl_type);

// What a console program's start-up does before its entry point on this platform: blocks
// SIGINT and SIGTERM in the calling thread (so every thread started later inherits the
// block) and starts the thread that waits for them and raises CTRL_C_EVENT for each; an
// event no handler takes ends the process as the signal would. A signal the process
// inherited as ignored stays ignored, as Ctrl-C does for a Windows process started with it
// disabled. detach_console() stops that thread.
void attach_console();
void detach_console();

// ---- Devices and power -------------------------------------------------------------------

// The arrival (DBT_DEVICEARRIVAL) or removal (DBT_DEVICEREMOVECOMPLETE) of a device
// interface, sent as a DEV_BROADCAST_DEVICEINTERFACE_W to every registration for its
// class: a window receives WM_DEVICECHANGE from its own thread's message loop, a service
// SERVICE_CONTROL_DEVICEEVENT. Returns the number of recipients that received it.
int broadcast_device_interface(WPARAM event_type, const GUID& interface_class, const std::u16string& path,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A custom event of the device behind `device_path` (DBT_CUSTOMEVENT with a
// DEV_BROADCAST_HANDLE whose dbch_data holds `data`), to every registration on a handle
// of that device. Returns the number of recipients that received it.
int raise_custom_event(const std::u16string& device_path, const GUID& event_guid, const std::vector<uint8_t>& data,
                       LONG name_offset = -1, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A power broadcast: WM_POWERBROADCAST to every window, SERVICE_CONTROL_POWEREVENT to a
// connected service that accepts it. Returns the number of recipients.
int broadcast_power_event(WPARAM power_event, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Sends `message` to every window of the machine whose thread is alive. Returns the
// number of windows that received it.
int broadcast_window_message(UINT message, WPARAM wparam, LPARAM lparam,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The device notifications registered now.
struct NotificationInfo {
  DWORD device_type = 0;     // DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE
  bool to_service = false;   // a service status handle, else a window
  GUID interface_class{};    // DEVICEINTERFACE registrations
  std::u16string device_path;  // HANDLE registrations: the device behind the handle
};
std::vector<NotificationInfo> device_notifications();

// The windows of the machine, by class name, whose thread is alive.
int live_windows(const std::u16string& class_name);

}  // namespace sim::win32
