#pragma once

// Device and power notifications: the arrival and removal of disk interfaces and the RAID
// driver's own events, received by the service control handler (service mode) or by a
// hidden window on a thread of its own (console mode), decoded by their byte offsets and
// handed to the service's hot-plug handlers.

#include <functional>
#include <string>

#include "port/win32.h"

namespace kavri {

// The event GUID of the RAID driver's custom events on its control device.
inline constexpr GUID KAVRI_EVENT_GUID = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

// Event codes of the RAID driver's custom event.
inline constexpr int kPdEventAdded = 0;
inline constexpr int kPdEventRemoved = 1;
inline constexpr int kPdEventReset = 2;
inline constexpr int kPdEventError = 3;

// The hot-plug handlers that device events reach. Each takes the service lock itself, so
// an event waits while an RPC, start-up or a worker pass holds it. Results are the
// handlers' own; the event path ignores them.
class DeviceEventTarget {
 public:
  virtual ~DeviceEventTarget() = default;
  virtual int handle_pd_event(int code, const std::string& nqn) = 0;
  virtual int handle_disk_removed(const std::string& path) = 0;
  virtual int handle_nvme_subsys_added(const std::string& id) = 0;
  virtual int handle_disk_added(const std::string& path) = 0;
};

// probe_disk_path: 0 with the identifier (an NVMe disk's NQN, any other disk's WWID) and
// the drive type of a disk interface path; negative when the path is not a disk to manage
// (-22 for a disk of this system's own virtual drives) or cannot be identified.
using ProbeDiskPath = std::function<int(const std::string& path, std::string* id, int* drive_type)>;

// One device broadcast, decoded.
struct DeviceEvent {
  enum class Kind {
    kIgnored,        // a device type, an event type or a record this service does not handle
    kDriverEvent,    // DBT_CUSTOMEVENT on a handle: the RAID driver's event (if the GUID is its own)
    kDiskInterface,  // arrival or removal of a device interface
  };
  Kind kind = Kind::kIgnored;
  WPARAM event_type = 0;
  bool driver_guid = false;  // kDriverEvent: the event GUID is KAVRI_EVENT_GUID
  int code = 0;              // kDriverEvent: the event code
  std::string text;          // the NQN (kDriverEvent) or the device path (kDiskInterface)
};

// Decodes the record a device broadcast points at. Every read stays inside the record's
// own size (its first u32): a driver event needs 56 bytes (the code ends at 56) and its NQN
// ends at the first NUL or at that size; a device interface record needs 28 bytes and its
// path ends at the first NUL or at that size, each UTF-16 unit narrowed to its low byte.
// Records too short for their fields, and null data, decode as kIgnored.
DeviceEvent decode_device_event(WPARAM event_type, const void* data);

// Logs the event as the service sees it and calls the handlers: a driver event with the
// driver's GUID reaches handle_pd_event; a disk removal handle_disk_removed; a disk arrival
// handle_nvme_subsys_added with the probed identifier (when the probe succeeds) and then
// handle_disk_added. A null target (no service is running) drops the event after logging.
void dispatch_device_event(const DeviceEvent& event, DeviceEventTarget* target, const ProbeDiskPath& probe);

// Registers the disk-interface notification into `disk_notification` and the RAID driver's
// event notification on `device` into `driver_notification`, for the service status handle
// in service mode, else for `console_window`. FALSE when either fails (logged); a disk
// registration that succeeded stays registered.
BOOL RegisterDeviceEvents(HANDLE device);

// Decodes one device event and hands it to the running service (see dispatch_device_event);
// a late event that finds no service is dropped. Returns 0.
DWORD HandleDeviceEvent(DWORD event_type, LPVOID data);

// Logs suspend and resume at debug level; nothing else.
void HandlePowerEvent(DWORD event_type, LPVOID data);

// Console mode: registers a window class and a hidden window, publishes it as
// `console_window`, registers the device events for it, signals that it is ready, and runs
// its message loop until WM_QUIT; then unregisters both notifications. `device` is the RAID
// driver's control-device HANDLE. Returns 0.
DWORD ConsoleDeviceEventThread(LPVOID device);
LRESULT ConsoleWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Unregisters the driver notification, then the disk notification, each at most once
// whoever calls it (the console thread, the stop control, the server run's teardown).
void unregister_device_events();

}  // namespace kavri
