/*
 * Turns the "gpus" JSON object into GPU descriptions. parse_gpus() starts from the default set and
 * overrides it key by key; for each list entry parse_gpu() does the same with the default GPU of
 * that position. The first bad or unknown key stops the parse, and a reason from within an entry
 * is passed up with the entry's index in front. The result is built in a local copy, so the
 * caller's value changes only on success.
 */
#include "sim/machine/gpu_description.h"

#include <limits>

#include "sim/machine/json_number.h"

namespace sim {

namespace {

using nlohmann::json;

GpuDesc default_gpu(size_t index) {
  GpuDesc g;
  const uint8_t prefix[8] = {0x4b, 0x56, 0x53, 0x49, 0x4d, 0x47, 0x50, 0x55};  // "KVSIMGPU"
  for (size_t i = 0; i < 8; ++i) g.uuid[i] = prefix[i];
  // The position tells default GPUs apart: index 2 gives a uuid ending in 02 and, below, bus 0x23.
  g.uuid[15] = static_cast<uint8_t>(index);
  g.pci_bus = static_cast<uint32_t>(0x21 + index);
  return g;
}

// Leaves *out untouched when the text is none of the three; the comparison is case-sensitive.
bool driver_model(const json& j, int* out) {
  if (!j.is_string()) return false;
  const std::string s = j.get<std::string>();
  if (s == "wddm") return *out = 0, true;
  if (s == "tcc") return *out = 1, true;
  if (s == "mcdm") return *out = 2, true;
  return false;
}

// Fills *g in place, so after a failure it may hold some of the new values and the caller must
// drop it.
bool parse_gpu(const json& j, size_t index, GpuDesc* g, std::string* why) {
  *g = default_gpu(index);
  if (!j.is_object()) return *why = "not an object", false;
  for (const auto& [key, v] : j.items()) {
    uint64_t n = 0;
    if (key == "name") {
      if (!v.is_string() || v.get<std::string>().size() >= 256) return *why = "\"name\": a text under 256 bytes", false;
      g->name = v.get<std::string>();
    } else if (key == "major" || key == "minor" || key == "multiprocessors") {
      // The cap of 1024 also keeps the cast to int below exact.
      if (!json_uint(v, 1024, &n)) return *why = "\"" + key + "\": an unsigned number up to 1024", false;
      (key == "major" ? g->major : key == "minor" ? g->minor : g->multiprocessors) = static_cast<int>(n);
    } else if (key == "memory_mib") {
      if (!json_uint(v, uint64_t{1} << 30, &n) || n == 0) return *why = "\"memory_mib\": a positive number", false;
      g->memory_mib = n;
    } else if (key == "uuid") {
      // A value that is not a string becomes an empty text and fails the length check, so one
      // message covers both cases.
      const std::string s = v.is_string() ? v.get<std::string>() : std::string();
      if (s.size() != 32 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return *why = "\"uuid\": 32 hexadecimal digits", false;
      }
      // Two digits per byte, in text order: "4b56..." gives 0x4b, then 0x56. The check above
      // leaves stoul nothing to throw on.
      for (size_t i = 0; i < 16; ++i) g->uuid[i] = static_cast<uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
    } else if (key == "pci") {
      if (!v.is_object()) return *why = "\"pci\": an object of segment, bus and device", false;
      for (const auto& [f, fv] : v.items()) {
        uint32_t* field = f == "segment" ? &g->pci_segment : f == "bus" ? &g->pci_bus : f == "device" ? &g->pci_device : nullptr;
        // An unknown key gets a limit here too, but the null field is refused before that limit is
        // used.
        const uint64_t max = f == "segment" ? 0xffff : f == "bus" ? 0xff : 0x1f;
        if (!field) return *why = "\"pci\": unknown key \"" + f + "\"", false;
        if (!json_uint(fv, max, &n)) return *why = "\"pci\": \"" + f + "\" out of range", false;
        *field = static_cast<uint32_t>(n);
      }
    } else if (key == "driver_model" || key == "pending_driver_model") {
      int m = 0;
      if (!driver_model(v, &m)) return *why = "\"" + key + "\": \"wddm\", \"tcc\" or \"mcdm\"", false;
      (key == "driver_model" ? g->driver_model : g->pending_driver_model) = m;
    } else if (key == "sm_clock_mhz" || key == "memory_clock_mhz") {
      if (!json_uint(v, 100000, &n)) return *why = "\"" + key + "\": an unsigned number of MHz", false;
      (key == "sm_clock_mhz" ? g->sm_clock_mhz : g->memory_clock_mhz) = static_cast<uint32_t>(n);
    } else if (key == "p2p_tokens") {
      if (!v.is_boolean()) return *why = "\"p2p_tokens\": true or false", false;
      g->p2p_tokens = v.get<bool>();
    } else {
      return *why = "unknown key \"" + key + "\"", false;
    }
  }
  return true;
}

}  // namespace

GpuSetDesc default_gpus() {
  GpuSetDesc d;
  d.devices.push_back(default_gpu(0));
  return d;
}

bool parse_gpus(const json& j, GpuSetDesc* out, std::string* error) {
  GpuSetDesc d = default_gpus();
  if (!j.is_object()) return *error = "\"gpus\" must be an object of driver_version and devices", false;
  for (const auto& [key, v] : j.items()) {
    if (key == "driver_version") {
      uint64_t n = 0;
      if (!json_uint(v, std::numeric_limits<int>::max(), &n)) {
        return *error = "gpus: \"driver_version\" must be an unsigned number", false;
      }
      d.driver_version = static_cast<int>(n);
    } else if (key == "devices") {
      if (!v.is_array()) return *error = "gpus: \"devices\" must be a list", false;
      // A given list replaces the default GPU instead of adding to it, so an empty list describes
      // a machine without GPUs.
      d.devices.clear();
      for (size_t i = 0; i < v.size(); ++i) {
        GpuDesc g;
        std::string why;
        if (!parse_gpu(v[i], i, &g, &why)) return *error = "gpus.devices[" + std::to_string(i) + "]: " + why, false;
        d.devices.push_back(std::move(g));
      }
    } else {
      return *error = "gpus: unknown key \"" + key + "\"", false;
    }
  }
  *out = std::move(d);
  return true;
}

}  // namespace sim
