/*
 * Turns the description's "pci" object into configuration space files and gives access to their
 * registers afterwards. The parser checks the JSON and fills a PciDescription; create then clears
 * the devices folder, builds each 4096-byte image in memory and writes it out, one per distinct
 * slot port address plus the processor device when described. From then on the registers live in
 * the files: read and write open them per call and cache nothing, so changes made by another
 * process show at once.
 */
#include "sim/pci/pci_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

namespace sim {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Space = std::array<uint8_t, kPciConfigSize>;

void put16(Space& s, uint32_t offset, uint16_t v) {
  s[offset] = static_cast<uint8_t>(v);
  s[offset + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(Space& s, uint32_t offset, uint32_t v) {
  put16(s, offset, static_cast<uint16_t>(v));
  put16(s, offset + 2, static_cast<uint16_t>(v >> 16));
}

// Builds a bridge header, a chain of three capabilities and the slot registers for the port above
// controller `index`. Registers not set here stay zero.
Space slot_port_space(const PciSlotPort& port, size_t index, const PciSlotIndicators& indicators) {
  Space s{};
  put16(s, 0x00, 0x1B36);  // vendor
  put16(s, 0x02, 0x000C);  // device: a PCI Express root port
  put16(s, 0x04, 0x0007);  // command: I/O, memory, bus master
  put16(s, 0x06, 0x0010);  // status: capability list
  s[0x0A] = 0x04;          // class: PCI-to-PCI bridge
  s[0x0B] = 0x06;
  s[0x0E] = 0x01;  // header type 1
  s[0x19] = static_cast<uint8_t>(port.secondary_bus);
  s[0x1A] = static_cast<uint8_t>(port.secondary_bus);
  s[0x34] = 0x40;
  // Power management, then MSI, then PCI Express: the one the LEDs need is not the first.
  s[0x40] = 0x01;
  // The second byte of a capability is the offset of the next: 0x40 leads to 0x48, that to 0x60,
  // and the zero there ends the walk.
  s[0x41] = 0x48;
  put16(s, 0x42, 0x0003);
  put16(s, 0x44, 0x0008);
  s[0x48] = 0x05;
  s[0x49] = static_cast<uint8_t>(kPciSlotPcieCap);
  put16(s, 0x4A, 0x0080);
  const uint32_t cap = kPciSlotPcieCap;
  s[cap] = 0x10;
  s[cap + 1] = 0x00;
  put16(s, cap + 0x02, 0x0142);  // version 2, root port, slot implemented
  put32(s, cap + 0x04, 0x00008000);
  put32(s, cap + 0x0C, (port.address.device << 24) | 0x00100043);  // port number, x4 at 8 GT/s
  put16(s, cap + 0x12, 0x2043);                                    // link up, x4 at 8 GT/s
  // With both indicators and index 0 this grows to 0x62 + 0x08 + 0x10 = 0x7A, and slot number 1 in
  // bits 19 and up adds 0x00080000.
  uint32_t slot_caps = 0x62;                                       // power controller, hot-plug
  if (indicators.attention) slot_caps |= 0x08;
  if (indicators.power) slot_caps |= 0x10;
  slot_caps |= static_cast<uint32_t>((index + 1) & 0x1FFF) << 19;
  put32(s, kPciSlotCapabilities, slot_caps);
  // An absent indicator has its two bits cleared: 0x11E8 becomes 0x1128 without attention, 0x10E8
  // without power and 0x1028 without either.
  uint16_t control = kPciSlotControlPowerOn;
  if (!indicators.attention) control &= static_cast<uint16_t>(~0x00C0);
  if (!indicators.power) control &= static_cast<uint16_t>(~0x0300);
  put16(s, kPciSlotControl, control);
  put16(s, kPciSlotStatus, 0x0040);  // presence detect state
  return s;
}

Space die_variant_space(uint8_t value) {
  Space s{};
  put16(s, 0x00, 0x8086);
  put16(s, 0x02, 0x344F);
  s[0x0A] = 0x80;  // class: other system peripheral
  s[0x0B] = 0x08;
  s[kPciDieVariantOffset] = value;
  return s;
}

bool write_space(const fs::path& devices, const PciAddress& a, const Space& s, std::string* error) {
  const fs::path folder = devices / pci_device_name(a);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return *error = "cannot create " + folder.string() + ": " + ec.message(), false;
  const fs::path file = folder / "config";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return *error = "cannot write " + file.string() + ": " + std::strerror(errno), false;
  const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  // Buffered bytes may reach the file no sooner than fclose, so a full disk can show up here.
  // Closing comes before the check so that the handle is released on failure too.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return *error = "cannot write " + file.string(), false;
  return true;
}

// The list replaces what the caller had: it starts from both absent, so [] means none and a
// repeated name changes nothing. `out` is written on success alone.
bool get_indicators(const json& j, PciSlotIndicators* out, std::string* why) {
  if (!j.is_array()) return *why = "a list of \"attention\" and \"power\"", false;
  PciSlotIndicators ind{false, false};
  for (const auto& name : j) {
    if (name == "attention") {
      ind.attention = true;
    } else if (name == "power") {
      ind.power = true;
    } else {
      return *why = "a list of \"attention\" and \"power\"", false;
    }
  }
  *out = ind;
  return true;
}

// Parsed JSON text gives non-negative integers the unsigned type, but a value built in code from
// an int is signed, so both are taken when not below zero. 64 passes as either; -1, 1.5 and "64"
// do not.
bool get_uint(const json& j, uint64_t max, uint64_t* out) {
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) return false;
  const uint64_t v = j.get<uint64_t>();
  if (v > max) return false;
  *out = v;
  return true;
}

bool parse_slot(const json& j, PciDescription* d, std::string* why) {
  if (!j.is_object()) return *why = "not an object of controller and indicators", false;
  std::optional<uint64_t> controller;
  // An entry without "indicators" keeps the slot-wide default, so that must be in `d` before this
  // runs.
  PciSlotIndicators ind = d->slot_indicators;
  for (const auto& [key, v] : j.items()) {
    if (key == "controller") {
      uint64_t n = 0;
      if (!get_uint(v, 0xFFFF, &n)) return *why = "\"controller\": an NVMe controller index", false;
      controller = n;
    } else if (key == "indicators") {
      std::string what;
      if (!get_indicators(v, &ind, &what)) return *why = "\"indicators\": " + what, false;
    } else {
      return *why = "unknown key \"" + key + "\"", false;
    }
  }
  if (!controller) return *why = "\"controller\" is missing", false;
  // emplace leaves an existing entry alone and reports false, which is how a second entry for the
  // same controller is caught.
  if (!d->slots.emplace(static_cast<size_t>(*controller), ind).second) {
    return *why = "controller " + std::to_string(*controller) + " is given twice", false;
  }
  return true;
}

bool bad_address(const PciAddress& a) { return a.domain > 0x1FFFF || a.bus > 0xFF || a.device > 0x1F || a.function > 7; }

bool same(const PciAddress& a, const PciAddress& b) {
  return std::tie(a.domain, a.bus, a.device, a.function) == std::tie(b.domain, b.bus, b.device, b.function);
}

}  // namespace

// Collects into a local description and hands it over at the end, so a refused one leaves `out`
// untouched. An empty object is valid and gives the defaults.
bool parse_pci_description(const json& j, PciDescription* out, std::string* error) {
  PciDescription d;
  if (!j.is_object()) return *error = "\"pci\" must be an object", false;
  // The slot-wide default first, so that a slot entry starts from it whatever the key order.
  if (const auto all = j.find("slot_indicators"); all != j.end()) {
    std::string why;
    if (!get_indicators(*all, &d.slot_indicators, &why)) return *error = "pci: \"slot_indicators\": " + why, false;
  }
  for (const auto& [key, v] : j.items()) {
    if (key == "slot_indicators") continue;
    if (key == "slots") {
      if (!v.is_array()) return *error = "pci: \"slots\" must be a list", false;
      for (size_t i = 0; i < v.size(); ++i) {
        std::string why;
        if (!parse_slot(v[i], &d, &why)) return *error = "pci.slots[" + std::to_string(i) + "]: " + why, false;
      }
    } else if (key == "die_variant_register") {
      uint64_t n = 0;
      if (!get_uint(v, 0xFF, &n)) return *error = "pci: \"die_variant_register\" must be a byte (0-255)", false;
      d.die_variant_register = static_cast<uint8_t>(n);
    } else {
      return *error = "pci: unknown key \"" + key + "\"", false;
    }
  }
  *out = std::move(d);
  return true;
}

std::string pci_device_name(const PciAddress& a) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04x:%02x:%02x.%x", a.domain, a.bus, a.device, a.function);
  return buf;
}

std::unique_ptr<PciConfigSpaces> PciConfigSpaces::create(std::string dir, const PciDescription& description,
                                                         std::vector<PciSlotPort> slot_ports, std::string* error) {
  const fs::path devices = fs::path(dir) / "devices";
  std::error_code ec;
  // Removing the whole folder first drops devices of an earlier run that the new description
  // lacks. A folder that does not exist yet is no error to remove_all.
  fs::remove_all(devices, ec);
  if (ec) return *error = "cannot remove " + devices.string() + ": " + ec.message(), nullptr;
  fs::create_directories(devices, ec);
  if (ec) return *error = "cannot create " + devices.string() + ": " + ec.message(), nullptr;
  std::vector<PciAddress> written;
  for (size_t i = 0; i < slot_ports.size(); ++i) {
    const PciSlotPort& port = slot_ports[i];
    if (bad_address(port.address)) return *error = "slot port " + std::to_string(i) + ": PCI address out of range", nullptr;
    // Controllers may share a port. The first one's index decides the slot number and indicators
    // in that space; later ones are skipped.
    bool seen = false;
    for (const PciAddress& w : written) seen = seen || same(w, port.address);
    if (seen) continue;
    const auto it = description.slots.find(i);
    const PciSlotIndicators& ind = it != description.slots.end() ? it->second : description.slot_indicators;
    if (!write_space(devices, port.address, slot_port_space(port, i, ind), error)) return nullptr;
    written.push_back(port.address);
  }
  // The parser does not know how many controllers there are, so the indexes are checked here: with
  // three ports, 0 to 2 are accepted.
  for (const auto& [index, ind] : description.slots) {
    if (index >= slot_ports.size()) {
      return *error = "pci.slots: no NVMe controller " + std::to_string(index), nullptr;
    }
  }
  if (description.die_variant_register) {
    if (!write_space(devices, kPciDieVariantDevice, die_variant_space(*description.die_variant_register), error)) {
      return nullptr;
    }
  }
  return std::unique_ptr<PciConfigSpaces>(new PciConfigSpaces(std::move(dir), std::move(slot_ports)));
}

std::string PciConfigSpaces::config_path(const PciAddress& address) const {
  return dir_ + "/devices/" + pci_device_name(address) + "/config";
}

bool PciConfigSpaces::read(const PciAddress& address, uint32_t offset, int width, uint32_t* value) const {
  // Comparing with the size less the width avoids a sum that could overflow: for width 4 the last
  // offset accepted is 4092, for width 1 it is 4095. `value` keeps its content on failure.
  if ((width != 1 && width != 2 && width != 4) || offset > kPciConfigSize - static_cast<uint32_t>(width)) return false;
  const int fd = ::open(config_path(address).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t bytes[4] = {};
  const ssize_t n = ::pread(fd, bytes, static_cast<size_t>(width), offset);
  ::close(fd);
  if (n != width) return false;
  uint32_t v = 0;
  // The highest byte goes in first, so 36 1B in the file gives 0x1B36 whatever the byte order of
  // the host.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes[i];
  *value = v;
  return true;
}

bool PciConfigSpaces::write(const PciAddress& address, uint32_t offset, int width, uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || offset > kPciConfigSize - static_cast<uint32_t>(width)) return false;
  // Without O_CREAT, a device that has no space fails here instead of gaining a file.
  const int fd = ::open(config_path(address).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t bytes[4];
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  const ssize_t n = ::pwrite(fd, bytes, static_cast<size_t>(width), offset);
  ::close(fd);
  return n == width;
}

uint32_t PciConfigSpaces::slot_capabilities(size_t controller) const {
  uint32_t v = 0;
  return read(slot_address(controller), kPciSlotCapabilities, 4, &v) ? v : 0;
}

uint16_t PciConfigSpaces::slot_control(size_t controller) const {
  uint32_t v = 0;
  return read(slot_address(controller), kPciSlotControl, 2, &v) ? static_cast<uint16_t>(v) : 0;
}

// Bits 7:6 of Slot Control: 0x13A8 gives 2, kBlink. An unreadable file counts as 0 and so looks
// like a slot without the indicator, kReserved.
PciIndicator PciConfigSpaces::attention_indicator(size_t controller) const {
  return static_cast<PciIndicator>((slot_control(controller) >> 6) & 3);
}

PciIndicator PciConfigSpaces::power_indicator(size_t controller) const {
  return static_cast<PciIndicator>((slot_control(controller) >> 8) & 3);
}

}  // namespace sim
