// Decoding of device broadcasts by their byte offsets, and where each event goes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/device_events.h"

namespace kavri {
namespace {

using Kind = DeviceEvent::Kind;

// Differs from KAVRI_EVENT_GUID in the last byte alone (0x3A against 0x39), so a comparison that
// covers only part of the GUID fails the test.
constexpr GUID kOtherGuid = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x3A}};

// Records built byte by byte, as the system hands them over: the first u32 is the size
// the record claims; the buffer may be longer (bytes after the record must not be read).
class Record {
 public:
  // The size covers the 56 fixed bytes, the text and the optional NUL: "nqn.a" with its NUL gives
  // 56 + 5 + 1 = 62. The NUL is not written here, as the constructor has already zeroed the
  // record. Type 6 is DBT_DEVTYP_HANDLE.
  static Record driver_event(const GUID& guid, int32_t code, const std::string& text, bool terminated) {
    Record r(56 + text.size() + (terminated ? 1 : 0));
    r.put<uint32_t>(4, 6);
    r.put(32, guid);
    // The name offset field, which the decoder does not read. Its -1 would show up as the code if
    // the decoder read at 48 instead of 52.
    r.put<int32_t>(48, -1);
    r.put<int32_t>(52, code);
    std::memcpy(r.bytes_.data() + 56, text.data(), text.size());
    return r;
  }
  // Sizes count bytes, two for each UTF-16 unit, so an empty path with its terminator makes a
  // record of 28 + 2 = 30 bytes. Type 5 is DBT_DEVTYP_DEVICEINTERFACE.
  static Record disk_interface(const std::u16string& path, bool terminated) {
    Record r(28 + 2 * (path.size() + (terminated ? 1 : 0)));
    r.put<uint32_t>(4, 5);
    // The class GUID fills bytes 12 to 27, right up to where the path starts.
    r.put(12, GUID_DEVINTERFACE_DISK);
    std::memcpy(r.bytes_.data() + 28, path.data(), 2 * path.size());
    return r;
  }
  // Claims exactly the given size. In a record without a terminator, the first 'Z' follows the
  // text directly, so a decoder that reads too far returns extra characters and the comparison
  // fails.
  explicit Record(size_t size) : bytes_(size + kSlack, 0) {
    put<uint32_t>(0, static_cast<uint32_t>(size));
    // What lies beyond the record: readable garbage without a terminator.
    std::memset(bytes_.data() + size, 'Z', kSlack);
  }
  template <typename T>
  void put(size_t offset, const T& value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(value));
  }
  // Changes only the claimed size. The buffer keeps its length and contents, so a shortened record
  // still has readable data beyond its claimed end.
  void set_size(uint32_t size) { put<uint32_t>(0, size); }
  const void* data() const { return bytes_.data(); }

 private:
  static constexpr size_t kSlack = 16;
  std::vector<uint8_t> bytes_;
};

TEST(DeviceEventDecodeTest, Table) {
  struct Case {
    const char* name;
    WPARAM event_type;
    Record record;
    Kind kind;
    bool driver_guid;
    int code;
    std::string text;
  };
  // Long enough that a fixed buffer of 256 characters would cut it short.
  const std::string long_nqn(300, 'q');
  // Code 2 is non-zero on purpose: if the decoder read it despite the short size, the expected
  // code of 0 would not match.
  Record short_driver = Record::driver_event(KAVRI_EVENT_GUID, 2, "", false);
  short_driver.set_size(55);  // the code would end past the record
  Record short_interface = Record::disk_interface(u"", true);
  // One byte below the 28 that an interface record needs.
  short_interface.set_size(27);
  Record odd_interface = Record::disk_interface(u"\\\\?\\ab", false);
  // The path has 6 units, so the claimed size is 28 + 12 + 1 = 41. The last unit starts at 38; at
  // 40 the loop's test 40 + 1 < 41 fails. Byte 40 is already a 'Z' of the slack, so reading it
  // would lengthen the path.
  odd_interface.set_size(28 + 2 * 6 + 1);  // half a unit at the end is not read
  Record unknown_type(32);
  unknown_type.put<uint32_t>(4, 2);  // a volume

  // The columns after the record are the expected decoding. Ignored rows expect every field but
  // event_type at its default. In the narrowing row, U+0141 keeps its low byte 0x41 and so becomes
  // 'A'.
  const Case cases[] = {
      {"code 0 added", DBT_CUSTOMEVENT, Record::driver_event(KAVRI_EVENT_GUID, 0, "nqn.a", true), Kind::kDriverEvent,
       true, 0, "nqn.a"},
      {"code 1 removed", DBT_CUSTOMEVENT, Record::driver_event(KAVRI_EVENT_GUID, 1, "nqn.b", true),
       Kind::kDriverEvent, true, 1, "nqn.b"},
      {"code 2 reset", DBT_CUSTOMEVENT, Record::driver_event(KAVRI_EVENT_GUID, 2, "nqn.c", true), Kind::kDriverEvent,
       true, 2, "nqn.c"},
      {"code 3 error", DBT_CUSTOMEVENT, Record::driver_event(KAVRI_EVENT_GUID, 3, "nqn.d", true), Kind::kDriverEvent,
       true, 3, "nqn.d"},
      {"another GUID", DBT_CUSTOMEVENT, Record::driver_event(kOtherGuid, 0, "nqn.a", true), Kind::kDriverEvent, false,
       0, "nqn.a"},
      {"NQN without NUL ends at the record", DBT_CUSTOMEVENT,
       Record::driver_event(KAVRI_EVENT_GUID, 0, long_nqn, false), Kind::kDriverEvent, true, 0, long_nqn},
      {"no NQN at all", DBT_CUSTOMEVENT, Record::driver_event(KAVRI_EVENT_GUID, 1, "", false), Kind::kDriverEvent,
       true, 1, ""},
      {"driver record too short for its code", DBT_CUSTOMEVENT, short_driver, Kind::kIgnored, false, 0, ""},
      {"handle event that is not custom", DBT_DEVICEARRIVAL, Record::driver_event(KAVRI_EVENT_GUID, 0, "n", true),
       Kind::kIgnored, false, 0, ""},
      {"disk arrival", DBT_DEVICEARRIVAL, Record::disk_interface(u"\\\\?\\scsi#disk&ven_nvme#1", true),
       Kind::kDiskInterface, false, 0, "\\\\?\\scsi#disk&ven_nvme#1"},
      {"path without NUL ends at the record", DBT_DEVICEREMOVECOMPLETE,
       Record::disk_interface(u"\\\\?\\scsi#disk#2", false), Kind::kDiskInterface, false, 0, "\\\\?\\scsi#disk#2"},
      {"units narrowed to their low byte", DBT_DEVICEARRIVAL, Record::disk_interface(u"\\\\?\\\u0141x", true),
       Kind::kDiskInterface, false, 0, "\\\\?\\\x41x"},
      {"half a unit is not read", DBT_DEVICEARRIVAL, odd_interface, Kind::kDiskInterface, false, 0, "\\\\?\\ab"},
      {"interface record too short", DBT_DEVICEARRIVAL, short_interface, Kind::kIgnored, false, 0, ""},
      {"other device type", DBT_DEVICEARRIVAL, unknown_type, Kind::kIgnored, false, 0, ""},
  };
  for (const Case& c : cases) {
    const DeviceEvent e = decode_device_event(c.event_type, c.record.data());
    EXPECT_EQ(e.kind, c.kind) << c.name;
    // Checked for ignored records too: the event type is passed through whatever the record holds.
    EXPECT_EQ(e.event_type, c.event_type) << c.name;
    EXPECT_EQ(e.driver_guid, c.driver_guid) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.text, c.text) << c.name;
  }
  // Tested apart from the table because a Record always has a buffer and cannot stand for null
  // data.
  EXPECT_EQ(decode_device_event(DBT_CUSTOMEVENT, nullptr).kind, Kind::kIgnored);
}

// Records every call in order.
class RecordingTarget : public DeviceEventTarget {
 public:
  // One string for each call, with its arguments, so a single vector comparison checks which
  // handlers ran, in what order and with what values.
  std::vector<std::string> calls;
  int handle_pd_event(int code, const std::string& nqn) override {
    calls.push_back("pd_event " + std::to_string(code) + " " + nqn);
    return 0;
  }
  int handle_disk_removed(const std::string& path) override {
    calls.push_back("disk_removed " + path);
    return 0;
  }
  int handle_nvme_subsys_added(const std::string& id) override {
    calls.push_back("subsys_added " + id);
    return 0;
  }
  int handle_disk_added(const std::string& path) override {
    calls.push_back("disk_added " + path);
    return 0;
  }
};

// The defaults suit the interface cases, where dispatch looks at neither the GUID flag nor the
// code.
DeviceEvent event(Kind kind, WPARAM type, std::string text, bool guid = true, int code = 0) {
  DeviceEvent e;
  e.kind = kind;
  e.event_type = type;
  e.text = std::move(text);
  e.driver_guid = guid;
  e.code = code;
  return e;
}

TEST(DeviceEventDispatchTest, EachEventReachesItsHandlers) {
  // The probe knows an NVMe disk (its NQN) and another disk (its WWID) and refuses this
  // system's own virtual-drive disks.
  const ProbeDiskPath probe = [](const std::string& path, std::string* id, int* type) {
    if (path == "nvme-disk") {
      *id = "nqn.x";
      *type = 1;
      return 0;
    }
    if (path == "scsi-disk") {
      *id = "naa.5000";
      *type = 3;
      return 0;
    }
    // Any negative result counts as a refusal in dispatch, so "vd-disk" yields no subsys_added
    // call but still reaches disk_added.
    return -22;
  };
  struct Case {
    const char* name;
    DeviceEvent event;
    std::vector<std::string> calls;
  };
  // The WWID row shows that dispatch passes on whatever identifier the probe returns, NVMe or not.
  // DBT_DEVICEQUERYREMOVE is neither arrival nor removal, so it expects no calls.
  const Case cases[] = {
      {"driver event", event(Kind::kDriverEvent, DBT_CUSTOMEVENT, "nqn.x", true, 0), {"pd_event 0 nqn.x"}},
      {"driver error event", event(Kind::kDriverEvent, DBT_CUSTOMEVENT, "nqn.y", true, 3), {"pd_event 3 nqn.y"}},
      {"another GUID", event(Kind::kDriverEvent, DBT_CUSTOMEVENT, "nqn.x", false, 0), {}},
      {"NVMe disk arrives", event(Kind::kDiskInterface, DBT_DEVICEARRIVAL, "nvme-disk"),
       {"subsys_added nqn.x", "disk_added nvme-disk"}},
      {"other disk arrives", event(Kind::kDiskInterface, DBT_DEVICEARRIVAL, "scsi-disk"),
       {"subsys_added naa.5000", "disk_added scsi-disk"}},
      {"own virtual-drive disk arrives", event(Kind::kDiskInterface, DBT_DEVICEARRIVAL, "vd-disk"),
       {"disk_added vd-disk"}},
      {"disk removed", event(Kind::kDiskInterface, DBT_DEVICEREMOVECOMPLETE, "nvme-disk"),
       {"disk_removed nvme-disk"}},
      {"other interface event", event(Kind::kDiskInterface, DBT_DEVICEQUERYREMOVE, "nvme-disk"), {}},
      {"ignored", event(Kind::kIgnored, DBT_DEVICEARRIVAL, "nvme-disk"), {}},
  };
  for (const Case& c : cases) {
    // A fresh target for each case keeps calls from carrying over into the next comparison.
    RecordingTarget target;
    dispatch_device_event(c.event, &target, probe);
    EXPECT_EQ(target.calls, c.calls) << c.name;
  }
}

TEST(DeviceEventDispatchTest, LogLinesAndNoTarget) {
  test_util::LogCapture log;
  // Both the target and the probe are empty here, so the test also shows that dispatch gets by
  // without either.
  dispatch_device_event(event(Kind::kDriverEvent, DBT_CUSTOMEVENT, "nqn.x", true, 1), nullptr, {});
  // The event type is logged in decimal: DBT_CUSTOMEVENT is 0x8006, which is 32774.
  EXPECT_TRUE(log.has(spdlog::level::debug, "HandleDeviceEvent: evType 32774 nqn nqn.x"));
  EXPECT_TRUE(log.has(spdlog::level::info, "KAVRI event 1 nqn nqn.x"));
  // Drops the info line of the first event; otherwise the zero count below would fail.
  log.clear();
  dispatch_device_event(event(Kind::kDriverEvent, DBT_CUSTOMEVENT, "nqn.x", false, 1), nullptr, {});
  EXPECT_EQ(log.count_from(spdlog::level::info), 0u);
  // The null target returns before the probe is consulted, leaving the debug line as the only
  // effect.
  dispatch_device_event(event(Kind::kDiskInterface, DBT_DEVICEARRIVAL, "disk"), nullptr, {});
  EXPECT_TRUE(log.has(spdlog::level::debug, "HandleDeviceEvent: evType 32768 devpath disk"));
}

TEST(PowerEventTest, SuspendAndResumeAreLoggedOnly) {
  test_util::LogCapture log;
  HandlePowerEvent(PBT_APMSUSPEND, nullptr);
  HandlePowerEvent(PBT_APMRESUMESUSPEND, nullptr);
  // Neither suspend nor resume, so it must add no line; the count of two below proves that.
  HandlePowerEvent(PBT_APMPOWERSTATUSCHANGE, nullptr);
  const auto lines = log.lines();
  // ASSERT rather than EXPECT, because the checks after it index into lines and must not run if
  // one is missing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "HandlePowerEvent PBT_APMSUSPEND");
  EXPECT_EQ(lines[1].text, "HandlePowerEvent PBT_APMRESUMESUSPEND");
  EXPECT_EQ(lines[1].level, spdlog::level::debug);
}

}  // namespace
}  // namespace kavri
