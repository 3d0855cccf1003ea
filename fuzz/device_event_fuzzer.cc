// Fuzz target: the device broadcasts the service receives. The first input byte picks
// the event type (arrival, removal, the RAID driver's custom event, or another); the rest
// is the record, in a heap buffer of exactly its size. The system hands over a record as
// long as its own size field says, so a size field beyond the buffer is cut to it (and a
// buffer too short for the common header is not a record). The record is decoded and
// dispatched to a target that checks what reaches it, then delivered once more through
// the console window's message handler, as the system does.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "kavriserver/service/device_events.h"

namespace {

constexpr size_t kHeaderSize = 12;  // size, device type, reserved

// Every text a handler receives was in the record, after its fixed fields. (A path unit
// outside ASCII is narrowed to its low byte, which may be 0: Windows' device paths are
// ASCII, so such a text names no device either way.)
class CheckingTarget : public kavri::DeviceEventTarget {
 public:
  explicit CheckingTarget(size_t record_size) : limit_(record_size) {}
  int handle_pd_event(int, const std::string& nqn) override { return check(nqn); }
  int handle_disk_removed(const std::string& path) override { return check(path); }
  int handle_nvme_subsys_added(const std::string& id) override { return id == "probed" ? 0 : trap(); }
  int handle_disk_added(const std::string& path) override { return check(path); }

 private:
  int check(const std::string& text) {
    if (text.size() > limit_) trap();
    return 0;
  }
  static int trap() { __builtin_trap(); }
  size_t limit_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavri::fuzz::MachineInput machine;
  kavri::fuzz::FuzzInput in(data, size);
  static constexpr WPARAM kTypes[] = {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE, DBT_CUSTOMEVENT,
                                      DBT_DEVICEQUERYREMOVE};
  const WPARAM event_type = kTypes[in.u8() % 4];
  std::vector<uint8_t> record = in.rest();
  if (record.size() < kHeaderSize) return 0;
  uint32_t claimed = 0;
  std::memcpy(&claimed, record.data(), sizeof(claimed));
  claimed = static_cast<uint32_t>(std::min<size_t>(claimed, record.size()));
  std::memcpy(record.data(), &claimed, sizeof(claimed));

  const kavri::DeviceEvent event = kavri::decode_device_event(event_type, record.data());
  if (event.event_type != event_type) __builtin_trap();
  if (event.kind == kavri::DeviceEvent::Kind::kIgnored && !event.text.empty()) __builtin_trap();
  if (event.kind == kavri::DeviceEvent::Kind::kDriverEvent && event_type != DBT_CUSTOMEVENT) __builtin_trap();

  CheckingTarget target(claimed);
  kavri::dispatch_device_event(event, &target, [](const std::string&, std::string* id, int* drive_type) {
    *id = "probed";
    *drive_type = 1;
    return 0;
  });
  kavri::ConsoleWndProc(nullptr, WM_DEVICECHANGE, event_type, reinterpret_cast<LPARAM>(record.data()));
  return 0;
}
