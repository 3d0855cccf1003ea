// Window classes, windows and their threads' message queues, device notifications and
// the broadcasts that reach them.

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/machine/machine.h"
#include "sim/machine/utf.h"
#include "sim/win32/call.h"
#include "sim/win32/host_events.h"
#include "sim/win32/host_state.h"
#include "sim/win32/state.h"
#include "sim/win32/win32.h"

using sim::win32::Call;
using sim::win32::handle_text;
using sim::win32::HostState;
using sim::win32::MessageQueue;
using sim::win32::Notification;
using sim::win32::SentMessage;
using sim::win32::WindowRecord;

namespace {

// Returns a copy of the record, so the host mutex is free again before a caller runs the window
// procedure or waits on the queue. A procedure may call PostMessageW or
// RegisterDeviceNotificationW, which take that same non-recursive mutex. An unknown handle gives
// nullopt.
std::optional<WindowRecord> find_window(HostState& host, HWND window) {
  std::lock_guard<std::mutex> lock(host.mutex);
  const auto it = host.windows.find(reinterpret_cast<uintptr_t>(window));
  if (it == host.windows.end()) return std::nullopt;
  return it->second;
}

bool queue_dead(MessageQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  return queue.dead;
}

// The size of T decides how many bytes are written, which is why callers cast a size_t to DWORD
// for a four-byte field. The caller must have sized the buffer to hold offset + sizeof(T); memcpy
// spares the target any alignment requirement.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

}  // namespace

ATOM RegisterClassW(const WNDCLASSW* window_class) {
  // The call's text is built before the arguments are checked, so the null tests are needed here
  // as well as below.
  Call call("RegisterClassW", window_class && window_class->lpszClassName
                                  ? sim::narrow(window_class->lpszClassName) : "");
  if (call.faulted()) return 0;
  if (!window_class || !window_class->lpszClassName || !window_class->lpfnWndProc) {
    return call.fail(ERROR_INVALID_PARAMETER, ATOM{0});
  }
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  // CreateWindowExW folds its class name the same way, so names that fold alike denote one class
  // and registering the second of them fails.
  const std::u16string key = sim::win32::fold(window_class->lpszClassName);
  if (host->classes.count(key)) return call.fail(ERROR_CLASS_ALREADY_EXISTS, ATOM{0});
  host->classes.emplace(key, window_class->lpfnWndProc);
  // The class is already in the map when its size is read, so the first atom is 0xC001 and the
  // second 0xC002.
  return static_cast<ATOM>(0xC000 + host->classes.size());
}

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  // Class atoms (values below 0x10000) are not supported: only names.
  const bool named = reinterpret_cast<uintptr_t>(class_name) >= 0x10000;
  // An atom is a small number in a pointer's place, so the text may be read only once the value is
  // known to be a real pointer.
  Call call("CreateWindowExW", named ? sim::narrow(class_name) : "");
  if (call.faulted()) return nullptr;
  if (!named) return call.fail(ERROR_CANNOT_FIND_WND_CLASS, HWND{nullptr});
  // Only top-level windows exist here; a message-only parent is a non-null value too and is
  // refused with the rest.
  if (parent != nullptr) return call.fail(ERROR_INVALID_WINDOW_HANDLE, HWND{nullptr});
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  const auto it = host->classes.find(sim::win32::fold(class_name));
  if (it == host->classes.end()) return call.fail(ERROR_CANNOT_FIND_WND_CLASS, HWND{nullptr});
  const uintptr_t value = host->new_value();
  // The record ties the window to the queue of the creating thread. Posted and sent messages go
  // there, and GetMessageW accepts the handle as a filter only on that thread.
  host->windows.emplace(value, WindowRecord{reinterpret_cast<HWND>(value), class_name, it->second,
                                            sim::win32::this_thread_queue()});
  return reinterpret_cast<HWND>(value);
}

// Returns 1 for a message, 0 for WM_QUIT and -1 for a failure. A loop that tests only for nonzero
// would take -1 for a message.
BOOL GetMessageW(LPMSG message, HWND window, UINT filter_min, UINT filter_max) {
  Call call("GetMessageW", handle_text(window));
  if (call.faulted()) return -1;
  if (!message) return call.fail(ERROR_INVALID_PARAMETER, BOOL{-1});
  if (filter_min != 0 || filter_max != 0) return call.fail(ERROR_NOT_SUPPORTED, BOOL{-1});
  auto queue = sim::win32::this_thread_queue();
  if (window) {
    auto host = sim::win32::host_state();
    const auto record = find_window(*host, window);
    // Comparing the queue pointers shows whether the window belongs to the calling thread; another
    // thread's window is refused like an unknown one.
    if (!record || record->queue != queue) return call.fail(ERROR_INVALID_WINDOW_HANDLE, BOOL{-1});
  }
  std::unique_lock<std::mutex> lock(queue->mutex);
  for (;;) {
    // Sent messages go first and are handled inside this call: their procedure runs here, on the
    // window's own thread, and the caller sees only posted messages. A thread that stops calling
    // GetMessageW therefore stops answering senders.
    if (!queue->sent.empty()) {
      // This shared pointer keeps the message and its payload alive while the procedure runs, even
      // if the sender has given up waiting and dropped its own.
      const std::shared_ptr<SentMessage> sent = queue->sent.front();
      queue->sent.pop_front();
      // The procedure must run unlocked: a PostMessageW from inside it to a window of this thread
      // locks the same queue mutex and would deadlock.
      lock.unlock();
      const LRESULT result = sent->proc(sent->window, sent->message, sent->wparam, sent->lparam);
      lock.lock();
      // The result is stored before done is set, and both under the queue mutex, so a thread that
      // sees done under that lock also sees the final result. All waiters are woken because this
      // condition variable also serves the wait at the end of the loop.
      sent->result = result;
      sent->done = sent->delivered = true;
      queue->cv.notify_all();
      // The queue may have changed while it was unlocked, so the search starts again and the
      // remaining sent messages run before a posted one is taken.
      continue;
    }
    // A window filter takes only that window's messages: a WM_QUIT posted to the thread
    // (PostQuitMessage) does not end a loop that waits for one window.
    for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
      // With a filter, messages for other windows stay queued in their order for a later call.
      if (window && it->hwnd != window) continue;
      *message = *it;
      // The message has been copied out by now; erasing invalidates the iterator, so nothing may
      // read through it afterwards. For WM_QUIT the copy still carries the exit code in wParam.
      queue->posted.erase(it);
      return message->message == WM_QUIT ? 0 : 1;
    }
    // Waiting releases the mutex so that others can add messages. There is no timeout, and a
    // wakeup without a suitable message just leads to another pass.
    queue->cv.wait(lock);
  }
}

// No character messages are made from key messages, so the answer is that nothing was translated.
BOOL TranslateMessage(const MSG* message) { return FALSE; }

LRESULT DispatchMessageW(const MSG* message) {
  Call call("DispatchMessageW", message ? std::to_string(message->message) : "");
  if (call.faulted() || !message) return 0;
  // Messages without a window, such as WM_QUIT or those posted with a null handle, have no
  // procedure to run and are dropped without an error.
  if (!message->hwnd) return 0;
  auto host = sim::win32::host_state();
  const auto record = find_window(*host, message->hwnd);
  if (!record) return call.fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT{0});
  // The procedure comes from the copied record and runs on the calling thread with no lock held,
  // so it may call back into these functions.
  return record->proc(message->hwnd, message->message, message->wParam, message->lParam);
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) { return 0; }

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Call call("PostMessageW", handle_text(window) + " " + std::to_string(message));
  if (call.faulted()) return FALSE;
  MSG msg{};
  msg.hwnd = window;
  msg.message = message;
  msg.wParam = wparam;
  msg.lParam = lparam;
  msg.time = GetTickCount();
  // A null window means the calling thread's own queue. GetMessageW returns such a message only
  // when called without a window filter.
  if (!window) {
    sim::win32::this_thread_queue()->post(msg);
    return TRUE;
  }
  auto host = sim::win32::host_state();
  const auto record = find_window(*host, window);
  // The record of a window can outlast its queue, so a dead queue is reported as an invalid window
  // too.
  if (!record || queue_dead(*record->queue)) return call.fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  record->queue->post(msg);
  return TRUE;
}

// The quit message has a null hwnd and goes to the calling thread's queue, so it must be called on
// the thread whose loop is to end.
void PostQuitMessage(int exit_code) {
  MSG msg{};
  msg.message = WM_QUIT;
  msg.wParam = static_cast<WPARAM>(exit_code);
  msg.time = GetTickCount();
  sim::win32::this_thread_queue()->post(msg);
}

// ---------------------------------------------------------------------------------------
// Device notifications

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notification_filter, DWORD flags) {
  Call call("RegisterDeviceNotificationW", handle_text(recipient));
  if (call.faulted()) return nullptr;
  // A window recipient is the absence of the service bit, not a bit of its own, so flags of 0 are
  // valid and mean a window.
  if ((flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != 0) {
    return call.fail(ERROR_INVALID_PARAMETER, HDEVNOTIFY{nullptr});
  }
  if (!notification_filter) return call.fail(ERROR_INVALID_DATA, HDEVNOTIFY{nullptr});
  // The common header is read first, because its type decides which structure follows and its size
  // whether that structure is complete.
  DEV_BROADCAST_HDR header;
  std::memcpy(&header, notification_filter, sizeof(header));

  Notification n;
  n.to_service = (flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0;
  n.recipient = recipient;
  n.device_type = header.dbch_devicetype;
  if (header.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    if (header.dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) return call.fail(ERROR_INVALID_DATA, HDEVNOTIFY{nullptr});
    std::memcpy(&n.interface_class,
                static_cast<const uint8_t*>(notification_filter) + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                sizeof(GUID));
    // With this set the stored class GUID is ignored when broadcasts are matched, but the filter
    // must still have its full size.
    n.all_classes = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
  } else if (header.dbch_devicetype == DBT_DEVTYP_HANDLE) {
    if (header.dbch_size < sizeof(DEV_BROADCAST_HANDLE)) return call.fail(ERROR_INVALID_DATA, HDEVNOTIFY{nullptr});
    std::memcpy(&n.device_handle,
                static_cast<const uint8_t*>(notification_filter) + offsetof(DEV_BROADCAST_HANDLE, dbch_handle),
                sizeof(HANDLE));
    // The handle is resolved to its path now, and raise_custom_event later matches on the path.
    // The handle itself is kept to be given back in the event record.
    auto device = call.machine().handles().lookup_as<sim::win32::DeviceObject>(n.device_handle);
    if (!device) return call.fail(ERROR_INVALID_HANDLE, HDEVNOTIFY{nullptr});
    n.device_path = device->path;
  } else {
    return call.fail(ERROR_INVALID_DATA, HDEVNOTIFY{nullptr});
  }

  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  const uintptr_t key = reinterpret_cast<uintptr_t>(recipient);
  // The recipient check and the insertion share one lock, so the recipient is still registered
  // when the notification is added. Service recipients are looked up among status handles, others
  // among windows.
  if (n.to_service ? host->status_handles.count(key) == 0 : host->windows.count(key) == 0) {
    return call.fail(n.to_service ? ERROR_INVALID_HANDLE : ERROR_INVALID_WINDOW_HANDLE, HDEVNOTIFY{nullptr});
  }
  n.id = reinterpret_cast<HDEVNOTIFY>(host->new_value());
  host->notifications.push_back(n);
  return n.id;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  Call call("UnregisterDeviceNotification", handle_text(handle));
  if (call.faulted()) return FALSE;
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  // A second call with the same handle removes nothing and fails. A broadcast already running
  // works on its own copy of the list and can still deliver to the removed registration.
  const size_t removed = std::erase_if(host->notifications, [&](const Notification& n) { return n.id == handle; });
  if (removed == 0) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

// ---------------------------------------------------------------------------------------
// The system's side

namespace sim::win32 {

namespace {

// Asks whether the control reached the handler, not whether the handler agreed: any other error
// code, such as ERROR_CALL_NOT_IMPLEMENTED, still counts as delivered.
bool delivered(DWORD result) {
  return result != ERROR_SERVICE_NOT_ACTIVE && result != ERROR_SERVICE_REQUEST_TIMEOUT &&
         result != ERROR_INVALID_SERVICE_CONTROL;
}

// Sends `message` with a copy of `payload` (lparam points at it when it is not empty).
bool send_to_window(const WindowRecord& window, UINT message, WPARAM wparam, LPARAM lparam,
                    const std::vector<uint8_t>& payload, std::chrono::milliseconds timeout) {
  auto sent = std::make_shared<SentMessage>();
  sent->window = window.hwnd;
  sent->message = message;
  sent->wparam = wparam;
  // The payload is copied first, because lparam must point into the message's own copy. The
  // receiving thread shares ownership of the message, so the pointer stays valid there even after
  // the sender times out.
  sent->payload = payload;
  sent->lparam = payload.empty() ? lparam : reinterpret_cast<LPARAM>(sent->payload.data());
  return window.queue->send(sent, window.proc, timeout);
}

// Delivers one device broadcast to one registration.
bool deliver(HostState& host, const Notification& n, WPARAM event_type, const std::vector<uint8_t>& image,
             std::chrono::milliseconds timeout) {
  if (n.to_service) {
    std::shared_ptr<Dispatcher> d;
    {
      // The lock covers just the lookup; the service's handler may itself register or unregister
      // notifications, which needs this mutex.
      std::lock_guard<std::mutex> lock(host.mutex);
      const auto it = host.status_handles.find(reinterpret_cast<uintptr_t>(n.recipient));
      if (it != host.status_handles.end()) d = it->second;
    }
    return delivered(send_control(d, SERVICE_CONTROL_DEVICEEVENT, static_cast<DWORD>(event_type), image, timeout));
  }
  // A window that is no longer known makes the delivery count as failed rather than stopping the
  // broadcast.
  const auto window = find_window(host, n.recipient);
  return window && send_to_window(*window, WM_DEVICECHANGE, event_type, 0, image, timeout);
}

// Returns a copy so that no lock is held during deliveries, which can each last up to the timeout
// and may change the list. Such changes take effect from the next broadcast.
std::vector<Notification> registrations(HostState& host) {
  std::lock_guard<std::mutex> lock(host.mutex);
  return host.notifications;
}

}  // namespace

int broadcast_device_interface(WPARAM event_type, const GUID& interface_class, const std::u16string& path,
                               std::chrono::milliseconds timeout) {
  auto host = host_state();
  const size_t name_offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  // The zero fill supplies the name's terminator and the reserved field. The name starts at byte
  // 28, so a path of 10 characters gives 28 + 11 * 2 = 50 bytes, which is also the size written at
  // offset 0.
  std::vector<uint8_t> image(name_offset + (path.size() + 1) * sizeof(char16_t), 0);
  put(image, 0, static_cast<DWORD>(image.size()));
  put(image, 4, DBT_DEVTYP_DEVICEINTERFACE);
  put(image, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid), interface_class);
  std::memcpy(image.data() + name_offset, path.data(), path.size() * sizeof(char16_t));
  int count = 0;
  for (const Notification& n : registrations(*host)) {
    if (n.device_type != DBT_DEVTYP_DEVICEINTERFACE) continue;
    if (!n.all_classes && n.interface_class != interface_class) continue;
    // Recipients are served one after another and the timeout is given to each anew, so the total
    // wait grows with the number that do not answer.
    count += deliver(*host, n, event_type, image, timeout) ? 1 : 0;
  }
  return count;
}

int raise_custom_event(const std::u16string& device_path, const GUID& event_guid, const std::vector<uint8_t>& data,
                       LONG name_offset, std::chrono::milliseconds timeout) {
  auto host = host_state();
  const size_t data_offset = offsetof(DEV_BROADCAST_HANDLE, dbch_data);
  int count = 0;
  // The record is built anew for each registration, because it carries that registration's own
  // device handle and notification handle.
  for (const Notification& n : registrations(*host)) {
    if (n.device_type != DBT_DEVTYP_HANDLE || !sim::iequals(n.device_path, device_path)) continue;
    // The record is at least the structure's size; dbch_size counts only what is there.
    std::vector<uint8_t> image(std::max(sizeof(DEV_BROADCAST_HANDLE), data_offset + data.size()), 0);
    put(image, 0, static_cast<DWORD>(data_offset + data.size()));
    put(image, 4, DBT_DEVTYP_HANDLE);
    put(image, offsetof(DEV_BROADCAST_HANDLE, dbch_handle), n.device_handle);
    put(image, offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify), n.id);
    put(image, offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid), event_guid);
    put(image, offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset), name_offset);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(image.data() + data_offset, data.data(), data.size());
    count += deliver(*host, n, DBT_CUSTOMEVENT, image, timeout) ? 1 : 0;
  }
  return count;
}

int broadcast_window_message(UINT message, WPARAM wparam, LPARAM lparam, std::chrono::milliseconds timeout) {
  auto host = host_state();
  std::vector<WindowRecord> windows;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    // The records are copied so that procedures can create windows or post messages while the
    // broadcast runs; windows created meanwhile are not included.
    for (const auto& [value, w] : host->windows) windows.push_back(w);
  }
  int count = 0;
  for (const WindowRecord& w : windows) {
    // A dead queue is skipped up front, so no send is started for a window whose queue has ended.
    if (queue_dead(*w.queue)) continue;
    count += send_to_window(w, message, wparam, lparam, {}, timeout) ? 1 : 0;
  }
  return count;
}

int broadcast_power_event(WPARAM power_event, std::chrono::milliseconds timeout) {
  // Windows are served first, and before the host mutex is taken below, since this call locks it
  // itself. The service adds at most one to the count: two windows and a service that all receive
  // the event give 3.
  int count = broadcast_window_message(WM_POWERBROADCAST, power_event, 0, timeout);
  std::shared_ptr<Dispatcher> d;
  {
    auto host = host_state();
    std::lock_guard<std::mutex> lock(host->mutex);
    d = host->dispatcher;
  }
  if (d && delivered(send_control(d, SERVICE_CONTROL_POWEREVENT, static_cast<DWORD>(power_event), {}, timeout))) {
    ++count;
  }
  return count;
}

std::vector<NotificationInfo> device_notifications() {
  std::vector<NotificationInfo> out;
  // The loop runs over a list returned by value, so it stays valid once the temporary host pointer
  // is gone.
  for (const Notification& n : registrations(*host_state())) {
    out.push_back(NotificationInfo{n.device_type, n.to_service, n.interface_class, n.device_path});
  }
  return out;
}

int live_windows(const std::u16string& class_name) {
  auto host = host_state();
  std::vector<WindowRecord> windows;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    for (const auto& [value, w] : host->windows) {
      if (fold(w.class_name) == fold(class_name)) windows.push_back(w);
    }
  }
  int count = 0;
  // Queues are checked after the host mutex is released, so the two locks are not nested here. A
  // recorded window counts as live as long as its queue is not dead.
  for (const WindowRecord& w : windows) count += queue_dead(*w.queue) ? 0 : 1;
  return count;
}

}  // namespace sim::win32
