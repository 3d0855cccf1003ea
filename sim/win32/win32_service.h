#pragma once

// The Win32 subset of a service host, declared for the simulated machine: the service
// control manager and the event log, threads, console control events, windows with their
// message loop, and device notifications. Included by win32.h; the conventions stated
// there hold here too (x64 layouts checked below, typed constants, WCHAR is char16_t).
//
// Machine-side controls that tests use to play the system's part (send a service
// control, deliver a device event, press Ctrl-C) are in sim/win32/host_events.h.

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------

using UINT_PTR = uint64_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using HINSTANCE = HANDLE;
using HMODULE = HANDLE;
using HMENU = HANDLE;
using HICON = HANDLE;
using HCURSOR = HANDLE;
using HBRUSH = HANDLE;
using HDEVNOTIFY = PVOID;
using PSID = PVOID;

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data,
                                        LPVOID context);
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct SERVICE_PRESHUTDOWN_INFO {
  DWORD dwPreshutdownTimeout;
};

// The header every device broadcast starts with; dbch_size is the size of the whole
// record, variable part included.
struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};

struct DEV_BROADCAST_HANDLE {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
  HANDLE dbch_handle;
  HDEVNOTIFY dbch_hdevnotify;
  GUID dbch_eventguid;
  LONG dbch_nameoffset;
  BYTE dbch_data[1];
};

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
using LPMSG = MSG*;

static_assert(sizeof(SERVICE_STATUS) == 28 && offsetof(SERVICE_STATUS, dwWin32ExitCode) == 12 &&
              offsetof(SERVICE_STATUS, dwCheckPoint) == 20);
static_assert(sizeof(SERVICE_TABLE_ENTRYW) == 16 && offsetof(SERVICE_TABLE_ENTRYW, lpServiceProc) == 8);
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32 &&
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12 &&
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56 && offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 16 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) == 24 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid) == 32 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset) == 48 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_data) == 52);
static_assert(sizeof(WNDCLASSW) == 72 && offsetof(WNDCLASSW, lpfnWndProc) == 8 &&
              offsetof(WNDCLASSW, hInstance) == 24 && offsetof(WNDCLASSW, lpszClassName) == 64);
static_assert(sizeof(MSG) == 48 && offsetof(MSG, wParam) == 16 && offsetof(MSG, lParam) == 24 &&
              offsetof(MSG, time) == 32 && offsetof(MSG, pt) == 36);

// ---------------------------------------------------------------------------------------
// Error codes of this part
// ---------------------------------------------------------------------------------------

inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;

// ---------------------------------------------------------------------------------------
// Process and threads
// ---------------------------------------------------------------------------------------

DWORD GetCurrentProcessId();

// A thread of the process running start(parameter). Its handle is signalled when the
// function has returned (WaitForSingleObject). Flags other than 0 (CREATE_SUSPENDED and
// the like) fail with ERROR_INVALID_PARAMETER; the stack size is ignored.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);

// The module path of the running program as the machine shows it (module must be null):
// "C:\Program Files\Brennavault\<program name>.exe". A buffer too small gets the path cut
// short and terminated, the result is `size` and the last error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);

// Compares two texts without regard to the case of ASCII letters; other characters
// compare by code unit. <0, 0 or >0.
int lstrcmpiW(LPCWSTR a, LPCWSTR b);

// ---------------------------------------------------------------------------------------
// Console control
// ---------------------------------------------------------------------------------------

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

// Adds (add TRUE) or removes a handler of console control events. Handlers are called
// newest first until one returns TRUE; when none does, the process ends as it would
// without handlers. A null handler with add TRUE makes the process ignore Ctrl-C.
// On this platform SIGINT and SIGTERM arrive as CTRL_C_EVENT, on a thread that waits for
// them (the program's start-up blocks both in every thread).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// ---------------------------------------------------------------------------------------
// Service control manager and event log
// ---------------------------------------------------------------------------------------

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x004;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x040;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

inline constexpr DWORD SERVICE_CONTROL_STOP = 0x01;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 0x02;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x03;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x04;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x05;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 0x0B;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 0x0D;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 0x0F;

inline constexpr DWORD SERVICE_CONFIG_PRESHUTDOWN_INFO = 7;

// The services live in a small database under the machine's root (sim/services.json),
// so an installation survives a restart of the machine. Handles are closed with
// CloseServiceHandle; each call checks the access its handle was opened with
// (ERROR_ACCESS_DENIED).
// Only the local machine with its active database (both names null).
SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access);
// ERROR_SERVICE_EXISTS when the name is taken; the manager needs SC_MANAGER_CREATE_SERVICE.
// Only own-process services without a load-order group, tag, dependencies or account.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCWSTR binary_path_name, LPCWSTR load_order_group,
                         LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR service_start_name,
                         LPCWSTR password);
// ERROR_SERVICE_DOES_NOT_EXIST for a name the database does not hold.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access);
// Needs DELETE; removes the service from the database at once. A second deletion through
// a handle still open gives ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service);
// SERVICE_CONFIG_PRESHUTDOWN_INFO only; needs SERVICE_CHANGE_CONFIG.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info);
BOOL CloseServiceHandle(SC_HANDLE object);

// Connects the process to the service control manager and serves its controls on the
// calling thread: the first entry's service main runs on a thread of its own, and each
// control is handed to the handler the service registered, on this thread. Returns TRUE
// once the service has reported SERVICE_STOPPED (its main may still be running then).
// A process the manager did not start (a program run from a console) fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT; see host_events.h for how a test starts one.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* service_start_table);
// Called by the service main. ERROR_SERVICE_NOT_IN_EXE when no dispatcher is connected.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
// Records the status (the manager's view of the service). ERROR_INVALID_DATA for a state
// outside 1..7.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status_handle, LPSERVICE_STATUS status);

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

// The machine's event log: entries are appended to sim/eventlog.jsonl under the root, one
// JSON object per line. Only the local machine (server name null).
HANDLE RegisterEventSourceW(LPCWSTR server_name, LPCWSTR source_name);
BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCWSTR* strings, LPVOID raw_data);
BOOL DeregisterEventSource(HANDLE event_log);

// ---------------------------------------------------------------------------------------
// Windows and messages
// ---------------------------------------------------------------------------------------

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Window classes belong to the process; a name registered twice gives
// ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(const WNDCLASSW* window_class);
// The window belongs to the calling thread, whose message queue receives its messages.
// No window is ever shown; no creation messages are sent.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
// Waits for the next message of the calling thread (for `window` only, unless it is null;
// the filter range is not supported and must be 0, 0). Messages sent from other threads
// (device broadcasts) are handed to the window procedure inside the wait. Returns 0 for
// WM_QUIT, -1 for a window that is not the calling thread's, else nonzero.
BOOL GetMessageW(LPMSG message, HWND window, UINT filter_min, UINT filter_max);
// Nothing to translate here (no keyboard): FALSE.
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);
// 0 for every message.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Queues a message for the window's thread (the calling thread's own queue when the
// window is null).
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);

// ---------------------------------------------------------------------------------------
// Device and power notifications
// ---------------------------------------------------------------------------------------

inline constexpr DWORD DBT_DEVTYP_OEM = 0;
inline constexpr DWORD DBT_DEVTYP_VOLUME = 2;
inline constexpr DWORD DBT_DEVTYP_PORT = 3;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 6;

inline constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr WPARAM DBT_CUSTOMEVENT = 0x8006;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;

inline constexpr WPARAM PBT_APMSUSPEND = 0x0004;
inline constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr WPARAM PBT_APMPOWERSTATUSCHANGE = 0x000A;
inline constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;

// Registers `recipient` (a window of the process, or a service status handle with
// DEVICE_NOTIFY_SERVICE_HANDLE) for the events the filter names: the arrival and removal
// of device interfaces of one class (DEV_BROADCAST_DEVICEINTERFACE_W), or the custom
// events of the device behind an open handle (DEV_BROADCAST_HANDLE). A filter whose size
// is below its structure's or whose type is neither gives ERROR_INVALID_DATA; a handle
// that is not an open device, ERROR_INVALID_HANDLE.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notification_filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);
