#pragma once

// Internals of the service-host stand-in: the per-machine state behind the service
// control manager, the event log, console handlers, windows, message queues and device
// notifications. Not for the product.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/win32/win32.h"

namespace sim {
class Machine;
}

namespace sim::win32 {

// One message sent (not posted) to a window of another thread: the sender waits until the
// window's thread has run the window procedure on it, or the thread has ended.
struct SentMessage {
  HWND window = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  WNDPROC proc = nullptr;
  std::vector<uint8_t> payload;  // lparam points into it when the message carries a record
  bool done = false;             // guarded by the queue's mutex
  bool delivered = false;        // guarded by the queue's mutex
  LRESULT result = 0;            // guarded by the queue's mutex
};

// The message queue of one thread. Created when the thread first needs it; marked dead
// when the thread ends, which releases every sender still waiting.
class MessageQueue {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<MSG> posted;                            // guarded by mutex
  std::deque<std::shared_ptr<SentMessage>> sent;     // guarded by mutex
  bool dead = false;                                 // guarded by mutex

  void post(const MSG& message);
  // Runs the window procedure on the queue's thread (directly when called from it);
  // false when the thread is gone or did not take the message in time.
  bool send(const std::shared_ptr<SentMessage>& message, WNDPROC proc, std::chrono::milliseconds timeout);
  void kill();
};

// The calling thread's queue, created on first use.
std::shared_ptr<MessageQueue> this_thread_queue();

struct WindowRecord {
  HWND hwnd = nullptr;
  std::u16string class_name;
  WNDPROC proc = nullptr;
  std::shared_ptr<MessageQueue> queue;
};

// A control on its way to the service's handler, run on the dispatcher's thread.
struct ControlRequest {
  DWORD control = 0;
  DWORD event_type = 0;
  std::vector<uint8_t> data;
  bool done = false;    // guarded by the dispatcher's mutex
  DWORD result = 0;     // guarded by the dispatcher's mutex
};

// A connected service: what StartServiceCtrlDispatcherW serves until the service stops.
class Dispatcher {
 public:
  explicit Dispatcher(std::u16string name) : name(std::move(name)) {}
  const std::u16string name;

  std::mutex mutex;
  std::condition_variable cv;
  LPHANDLER_FUNCTION_EX handler = nullptr;        // guarded by mutex
  LPVOID context = nullptr;                       // guarded by mutex
  std::optional<SERVICE_STATUS> status;           // guarded by mutex: the last report
  std::deque<std::shared_ptr<ControlRequest>> queue;  // guarded by mutex
  bool stopped = false;                           // guarded by mutex: SERVICE_STOPPED reported
  bool main_returned = false;                     // guarded by mutex
  bool serving = true;                            // guarded by mutex: the dispatcher loop runs
};

struct Notification {
  HDEVNOTIFY id = nullptr;
  bool to_service = false;
  HANDLE recipient = nullptr;     // a window, or a service status handle
  DWORD device_type = 0;
  bool all_classes = false;
  GUID interface_class{};
  HANDLE device_handle = nullptr;  // HANDLE registrations: the handle and its device's path
  std::u16string device_path;
};

struct ScHandle {
  bool manager = false;
  DWORD access = 0;
  std::u16string service;  // service handles: the name it was opened with
};

// Per-machine state. One mutex covers everything; it is never held while calling into
// the program (window procedures, handlers, service mains).
class HostState {
 public:
  explicit HostState(std::string root) : root(std::move(root)) {}
  const std::string root;

  std::mutex mutex;

  // Service control manager.
  std::optional<std::u16string> pending_start;                    // guarded by mutex
  std::shared_ptr<Dispatcher> dispatcher;                         // guarded by mutex: connected one
  std::shared_ptr<Dispatcher> last_dispatcher;                    // guarded by mutex
  std::map<uintptr_t, std::shared_ptr<Dispatcher>> status_handles;  // guarded by mutex
  std::map<uintptr_t, ScHandle> sc_handles;                       // guarded by mutex
  std::map<uintptr_t, std::u16string> event_sources;              // guarded by mutex
  std::vector<std::pair<std::u16string, SERVICE_STATUS>> statuses;  // guarded by mutex
  std::function<void(const SERVICE_STATUS&)> status_observer;     // guarded by mutex

  // Console.
  std::vector<PHANDLER_ROUTINE> console_handlers;  // guarded by mutex; newest last
  bool ignore_ctrl_c = false;                      // guarded by mutex

  // Windows and notifications.
  std::map<std::u16string, WNDPROC> classes;             // guarded by mutex; key folded to lower case
  std::map<uintptr_t, WindowRecord> windows;             // guarded by mutex
  std::vector<Notification> notifications;               // guarded by mutex

  // Handle values of this part (not kernel handles: CloseHandle does not know them).
  uintptr_t next_value = 0x40000;  // guarded by mutex
  uintptr_t new_value() { return next_value += 8; }

  std::string services_file() const { return root + "/sim/services.json"; }
  std::string event_log_file() const { return root + "/sim/eventlog.jsonl"; }
};

// The state of the current machine, made on first use.
std::shared_ptr<HostState> host_state();

// ASCII lower case of a wide text, for names compared without regard to case.
std::u16string fold(std::u16string_view text);

// Sends a control to `dispatcher` and waits (see send_service_control).
DWORD send_control(const std::shared_ptr<Dispatcher>& dispatcher, DWORD control, DWORD event_type,
                   std::vector<uint8_t> data, std::chrono::milliseconds timeout);

}  // namespace sim::win32
