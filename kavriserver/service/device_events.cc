/*
 * Turns raw device-change records into calls on the running service. HandleDeviceEvent is the way
 * in, and ConsoleWndProc feeds it in console mode: the record is first decoded into a
 * self-contained DeviceEvent, then dispatched to handlers under host_mutex, which guards the
 * running_service pointer. Registration picks its recipient from shared state, so the service
 * status handle or console_window has to be published before RegisterDeviceEvents runs. The two
 * notification handles it obtains are kept in shared variables until unregister_device_events
 * swaps them out.
 */
#include "kavriserver/service/device_events.h"

#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "kavriserver/platform/text_conv.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/service_host.h"

namespace kavri {

namespace {

// Byte offsets of the records as the system delivers them (x64).
constexpr size_t kSizeOffset = 0;
constexpr size_t kDeviceTypeOffset = 4;
constexpr size_t kHandleEventGuidOffset = 32;
constexpr size_t kHandleEventCodeOffset = 52;
constexpr size_t kHandleTextOffset = 56;
constexpr size_t kInterfacePathOffset = 28;


// Copies the value out with memcpy because nothing guarantees that bytes + offset is aligned for
// T. T must be trivially copyable, and the caller checks the bounds.
template <typename T>
T read_at(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

}  // namespace

DeviceEvent decode_device_event(WPARAM event_type, const void* data) {
  DeviceEvent event;
  event.event_type = event_type;
  // The early returns keep the default kind, kIgnored, yet still carry event_type.
  if (data == nullptr) return event;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint32_t size = read_at<uint32_t>(bytes, kSizeOffset);
  if (size < kDeviceTypeOffset + sizeof(uint32_t)) return event;
  const uint32_t device_type = read_at<uint32_t>(bytes, kDeviceTypeOffset);

  if (device_type == DBT_DEVTYP_HANDLE) {
    if (event_type != DBT_CUSTOMEVENT || size < kHandleTextOffset) return event;
    event.kind = DeviceEvent::Kind::kDriverEvent;
    // A foreign GUID still decodes as kDriverEvent, with its code and text, so that dispatch can
    // log it at debug level before dropping it.
    event.driver_guid = read_at<GUID>(bytes, kHandleEventGuidOffset) == KAVRI_EVENT_GUID;
    event.code = read_at<int32_t>(bytes, kHandleEventCodeOffset);
    for (size_t i = kHandleTextOffset; i < size && bytes[i] != 0; ++i) event.text.push_back(static_cast<char>(bytes[i]));
    return event;
  }
  if (device_type == DBT_DEVTYP_DEVICEINTERFACE) {
    if (size < kInterfacePathOffset) return event;
    // Set whatever event_type is; dispatch later acts on arrival and removal alone.
    event.kind = DeviceEvent::Kind::kDiskInterface;
    // Device paths are ASCII: each unit's low byte is the character.
    for (size_t i = kInterfacePathOffset; i + 1 < size; i += 2) {
      const uint16_t unit = read_at<uint16_t>(bytes, i);
      if (unit == 0) break;
      event.text.push_back(static_cast<char>(unit & 0xFF));
    }
    return event;
  }
  return event;
}

// Handler results are discarded. Logging comes before the target check, so an event is traced even
// when no service runs.
void dispatch_device_event(const DeviceEvent& event, DeviceEventTarget* target, const ProbeDiskPath& probe) {
  switch (event.kind) {
    case DeviceEvent::Kind::kDriverEvent:
      spdlog::debug("HandleDeviceEvent: evType {} nqn {}", event.event_type, event.text);
      if (!event.driver_guid) return;
      spdlog::info("KAVRI event {} nqn {}", event.code, event.text);
      if (target != nullptr) target->handle_pd_event(event.code, event.text);
      return;
    case DeviceEvent::Kind::kDiskInterface:
      spdlog::debug("HandleDeviceEvent: evType {} devpath {}", event.event_type, event.text);
      if (target == nullptr) return;
      if (event.event_type == DBT_DEVICEREMOVECOMPLETE) {
        target->handle_disk_removed(event.text);
      } else if (event.event_type == DBT_DEVICEARRIVAL) {
        std::string id;
        int drive_type = 0;
        // An empty probe is tested first, since calling an empty std::function throws. A failed
        // probe skips only the first handler; handle_disk_added still gets the path. The drive
        // type is not used here.
        if (probe && probe(event.text, &id, &drive_type) >= 0) target->handle_nvme_subsys_added(id);
        target->handle_disk_added(event.text);
      }
      return;
    case DeviceEvent::Kind::kIgnored:
      return;
  }
}

BOOL RegisterDeviceEvents(HANDLE device) {
  SERVICE_STATUS_HANDLE status = service_status_handle.load();
  // Console mode wins even if a status handle exists. The flag passed with the recipient has to
  // match its kind, so both are derived from this one choice.
  const bool to_service = status != nullptr && !console_mode.load();
  HANDLE recipient = to_service ? static_cast<HANDLE>(status) : static_cast<HANDLE>(console_window.load());
  const DWORD flags = to_service ? DEVICE_NOTIFY_SERVICE_HANDLE : DEVICE_NOTIFY_WINDOW_HANDLE;

  DEV_BROADCAST_DEVICEINTERFACE_W disks{};
  disks.dbcc_size = sizeof(disks);
  disks.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  disks.dbcc_classguid = GUID_DEVINTERFACE_DISK;
  HDEVNOTIFY disk = RegisterDeviceNotificationW(recipient, &disks, flags);
  if (disk == nullptr) {
    spdlog::error("Failed register disk device interface notify");
    return FALSE;
  }
  // Stored before the second registration is tried, so that unregister_device_events can still
  // release it if that one fails.
  disk_notification.store(disk);

  DEV_BROADCAST_HANDLE driver{};
  driver.dbch_size = sizeof(driver);
  driver.dbch_devicetype = DBT_DEVTYP_HANDLE;
  driver.dbch_handle = device;
  driver.dbch_eventguid = KAVRI_EVENT_GUID;
  driver.dbch_nameoffset = 0;
  HDEVNOTIFY events = RegisterDeviceNotificationW(recipient, &driver, flags);
  if (events == nullptr) {
    spdlog::error("Failed register device interface notify");
    return FALSE;
  }
  driver_notification.store(events);
  return TRUE;
}

void unregister_device_events() {
  // The exchange gives the handle to one caller and leaves null for the others, so concurrent or
  // repeated calls do not unregister it twice.
  if (HDEVNOTIFY n = driver_notification.exchange(nullptr)) UnregisterDeviceNotification(n);
  if (HDEVNOTIFY n = disk_notification.exchange(nullptr)) UnregisterDeviceNotification(n);
}

DWORD HandleDeviceEvent(DWORD event_type, LPVOID data) {
  const DeviceEvent event = decode_device_event(event_type, data);
  // Held until the handlers return, so running_service is used under the same lock it was read
  // under. A handler must not lock host_mutex again on this thread, as std::mutex is not
  // recursive.
  std::lock_guard<std::mutex> host(host_mutex);
  dispatch_device_event(event, running_service, service_host_calls().probe_disk_path);
  return 0;
}

void HandlePowerEvent(DWORD event_type, LPVOID data) {
  if (event_type == PBT_APMSUSPEND) {
    spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
  } else if (event_type == PBT_APMRESUMESUSPEND) {
    spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
  }
}

LRESULT ConsoleWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_POWERBROADCAST:
      HandlePowerEvent(static_cast<DWORD>(wparam), reinterpret_cast<LPVOID>(lparam));
      return 0;
    case WM_DEVICECHANGE:
      // Other codes, such as DBT_DEVNODES_CHANGED, stop here. The handlers run on the window's own
      // thread, so a slow one holds up the message loop.
      if (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE || wparam == DBT_CUSTOMEVENT) {
        HandleDeviceEvent(static_cast<DWORD>(wparam), reinterpret_cast<LPVOID>(lparam));
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

DWORD ConsoleDeviceEventThread(LPVOID device) {
  const WideString class_name = to_wide("ConsoleRegisterDeviceEvents", CP_UTF8);
  const WCHAR no_title[1] = {0};
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = ConsoleWndProc;
  window_class.lpszClassName = class_name.c_str();
  RegisterClassW(&window_class);
  // Without WS_VISIBLE the window stays hidden. It is a top-level window rather than a
  // message-only one, because broadcasts such as WM_POWERBROADCAST do not reach message-only
  // windows.
  HWND window = CreateWindowExW(0, class_name.c_str(), no_title, WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) spdlog::error("Failed to create the device event window: {}", GetLastError());
  // Must precede RegisterDeviceEvents, which loads console_window as its recipient.
  console_window.store(window);
  if (window != nullptr) RegisterDeviceEvents(static_cast<HANDLE>(device));
  // Signalled even when the window could not be created, so a waiting thread is released;
  // console_window is null in that case.
  if (HANDLE ready = console_window_ready.load()) SetEvent(ready);
  if (window == nullptr) return 0;

  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, window, 0, 0);
    // 0 means WM_QUIT and -1 an error, such as a window handle that is no longer valid. A test for
    // non-zero alone would keep looping on -1.
    if (got == 0 || got == -1) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  unregister_device_events();
  return 0;
}

}  // namespace kavri
