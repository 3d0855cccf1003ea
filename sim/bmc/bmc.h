#pragma once

// The machine's management controller, as the Windows IPMI driver shows it in WMI
// (class Microsoft_IPMI of ROOT\WMI, method RequestResponse: sim/win32/com.cc). Absent by
// default; a test makes it present and describes its drive bays:
//
//   sim::Bmc& bmc = sim::machine_bmc(m->root());
//   bmc.set_presence(sim::Bmc::Presence::kPresent);
//   bmc.set_server_type(0x31);
//   bmc.add_drive({0, 3, 0, 0}, /*bay=*/1, /*slot=*/4);
//
// It answers:
//   06/59 Get System Info Parameters (data 00 DD 02 00): 12 data bytes, byte 10 the server
//         type;
//   30/D5 drive-bay commands, with the sub-command that belongs to the server type
//         (0x07/0x04 for 0x10 and 0x11, 0x17/0x14 for 0x20 and 0x21, 0x37/0x34 for the
//         others; another gives completion code 0xCC):
//         01 S 06 00 00 00 bus devfn   bay and slot of the drive at bus:dev.fn, data bytes
//                                      7 and 8 (FF FF for a drive it does not know);
//         00 T 0E 00 00 00 0E 00 bay slot lo hi 00*8
//                                      sets the bay's drive state (lo | hi << 8);
//   anything else: completion code 0xC1 (invalid command).
// A chosen completion code for a command replaces the answer (no data), and a scripted
// reply is returned as it is by the next request, whatever it asks. Every request is kept.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct BmcAddress {
  uint32_t domain = 0;
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
  auto operator<=>(const BmcAddress&) const = default;
};

class Bmc {
 public:
  enum class Presence {
    kAbsent,     // no Microsoft_IPMI class: no IPMI driver
    kClassOnly,  // the class without an instance: the driver found no controller
    kPresent,
  };

  struct Request {
    uint8_t netfn = 0;
    uint8_t command = 0;
    uint8_t lun = 0;
    uint8_t responder = 0;
    std::vector<uint8_t> data;
  };
  // What RequestResponse gives back: the completion code is array element 0, and
  // ResponseDataSize is `reported_size` (normally the array's length).
  struct Reply {
    uint8_t completion = 0;
    std::vector<uint8_t> array;
    int32_t reported_size = 0;
  };

  void set_presence(Presence presence);
  Presence presence() const;
  void set_server_type(uint8_t type);
  // The drive at the controller location `at` sits in bay `bay`, slot `slot`.
  void add_drive(BmcAddress at, uint8_t bay, uint8_t slot);
  // Every later request of netfn/command completes with `code` (no data); 0 undoes it.
  void set_completion_code(uint8_t netfn, uint8_t command, uint8_t code);
  // The next request gets this reply, whatever it asks.
  void script_reply(Reply reply);

  // Answers one request (called by the WMI stand-in).
  Reply handle(const Request& request);

  std::vector<Request> requests() const;
  void clear_requests();
  // The drive state last set for bay/slot; nothing when none was set.
  std::optional<uint16_t> drive_state(uint8_t bay, uint8_t slot) const;

 private:
  Reply answer(const Request& request);  // mutex_ held

  mutable std::mutex mutex_;
  Presence presence_ = Presence::kAbsent;
  uint8_t server_type_ = 0x31;
  std::map<BmcAddress, std::pair<uint8_t, uint8_t>> drives_;
  std::map<std::pair<uint8_t, uint8_t>, uint8_t> completion_codes_;
  std::deque<Reply> scripted_;
  std::vector<Request> requests_;
  std::map<std::pair<uint8_t, uint8_t>, uint16_t> states_;
};

// The management controller of the machine whose root folder is `root`, made (absent) on
// first use; it stays for the rest of the process.
Bmc& machine_bmc(const std::string& root);

}  // namespace sim
