/*
 * Plays the controller's side of each exchange. Tests store drives, presence, server type and
 * forced results through the setters; handle() then logs a request and picks its reply, first from
 * the scripted queue, then from the forced completion codes, and last by computing one in
 * answer(). The object's state sits behind one mutex, which the public methods take and answer()
 * expects to be held. Bay states are kept apart from the drives, so a state can be set for a bay
 * that has no drive.
 */
#include "sim/bmc/bmc.h"

#include <memory>
#include <utility>

namespace sim {

namespace {

constexpr uint8_t kInvalidCommand = 0xC1;
constexpr uint8_t kInvalidDataField = 0xCC;
constexpr uint8_t kRequestDataLength = 0xC7;

// The code goes in front of the data and is counted in the size: 12 data bytes make a 13-byte
// array, and data[10] is read at array[11].
Bmc::Reply reply_of(uint8_t completion, std::vector<uint8_t> data) {
  Bmc::Reply r;
  r.completion = completion;
  data.insert(data.begin(), completion);
  r.array = std::move(data);
  r.reported_size = static_cast<int32_t>(r.array.size());
  return r;
}

// The drive-bay sub-commands (find, set) of a server type.
std::pair<uint8_t, uint8_t> sub_commands(uint8_t type) {
  if (type == 0x10 || type == 0x11) return {0x07, 0x04};
  if (type == 0x20 || type == 0x21) return {0x17, 0x14};
  return {0x37, 0x34};
}

}  // namespace

void Bmc::set_presence(Presence presence) {
  std::lock_guard<std::mutex> lock(mutex_);
  presence_ = presence;
}

Bmc::Presence Bmc::presence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presence_;
}

void Bmc::set_server_type(uint8_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_type_ = type;
}

void Bmc::add_drive(BmcAddress at, uint8_t bay, uint8_t slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  drives_[at] = {bay, slot};
}

void Bmc::set_completion_code(uint8_t netfn, uint8_t command, uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (code == 0) {
    completion_codes_.erase({netfn, command});
  } else {
    completion_codes_[{netfn, command}] = code;
  }
}

void Bmc::script_reply(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_.push_back(std::move(reply));
}

Bmc::Reply Bmc::handle(const Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged before a reply is chosen, so scripted and forced replies leave their request in the
  // list too.
  requests_.push_back(request);
  if (!scripted_.empty()) {
    Reply r = std::move(scripted_.front());
    scripted_.pop_front();
    return r;
  }
  if (const auto it = completion_codes_.find({request.netfn, request.command}); it != completion_codes_.end()) {
    return reply_of(it->second, {});
  }
  return answer(request);
}

// Must not call the public methods: the mutex is not recursive and handle() already holds it.
Bmc::Reply Bmc::answer(const Request& request) {
  const std::vector<uint8_t>& d = request.data;
  if (request.netfn == 0x06 && request.command == 0x59) {
    if (d.size() != 4) return reply_of(kRequestDataLength, {});
    if (d[1] != 0xDD || d[2] != 0x02) return reply_of(kInvalidDataField, {});
    std::vector<uint8_t> data(12, 0);
    data[0] = 0x11;  // parameter revision
    data[1] = 0x02;
    data[10] = server_type_;
    return reply_of(0, std::move(data));
  }
  // The length test guards d[0] below; a request without data falls through to 0xC1, not to a
  // length error.
  if (request.netfn == 0x30 && request.command == 0xD5 && !d.empty()) {
    const auto [find_sub, set_sub] = sub_commands(server_type_);
    if (d[0] == 0x01) {
      if (d.size() != 8) return reply_of(kRequestDataLength, {});
      if (d[1] != find_sub || d[2] != 0x06) return reply_of(kInvalidDataField, {});
      std::vector<uint8_t> data(9, 0);
      data[7] = 0xFF;
      data[8] = 0xFF;
      // The last byte holds the device in its upper five bits and the function in its lower three:
      // 0x1A is device 3, function 2.
      const BmcAddress at{0, d[6], static_cast<uint32_t>(d[7] >> 3), static_cast<uint32_t>(d[7] & 7)};
      // The request carries no domain, so it is left out of the match; among drives that differ
      // just there, map order picks the lowest domain.
      for (const auto& [where, bay_slot] : drives_) {
        if (where.bus == at.bus && where.device == at.device && where.function == at.function) {
          data[7] = bay_slot.first;
          data[8] = bay_slot.second;
          break;
        }
      }
      return reply_of(0, std::move(data));
    }
    if (d[0] == 0x00) {
      if (d.size() != 20) return reply_of(kRequestDataLength, {});
      if (d[1] != set_sub || d[2] != 0x0E || d[6] != 0x0E) return reply_of(kInvalidDataField, {});
      // Low byte first: 0x34 then 0x12 stores 0x1234, replacing an earlier state of the same bay
      // and slot.
      states_[{d[8], d[9]}] = static_cast<uint16_t>(d[10] | (d[11] << 8));
      return reply_of(0, {0x00});
    }
    return reply_of(kInvalidDataField, {});
  }
  return reply_of(kInvalidCommand, {});
}

std::vector<Bmc::Request> Bmc::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void Bmc::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

std::optional<uint16_t> Bmc::drive_state(uint8_t bay, uint8_t slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = states_.find({bay, slot});
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

Bmc& machine_bmc(const std::string& root) {
  static std::mutex& registry_mutex = *new std::mutex;
  // Never destroyed, so a returned reference stays valid even while static objects are torn down.
  static auto& registry = *new std::map<std::string, std::unique_ptr<Bmc>>;
  std::lock_guard<std::mutex> lock(registry_mutex);
  std::unique_ptr<Bmc>& slot = registry[root];
  if (!slot) slot = std::make_unique<Bmc>();
  return *slot;
}

}  // namespace sim
