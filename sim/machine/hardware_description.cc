/*
 * Turns the JSON descriptions of NVMe controllers and of a RAID driver into typed structs, and
 * derives a controller's NQN. The small readers share one convention: an absent key succeeds and
 * keeps the field's default, while a bad value returns false with a reason in *why. The public
 * parsers prefix that reason with the entry it belongs to, such as nvme_controllers[2]. Both build
 * into a local value and assign *out as their last step, so a failed parse leaves the caller's
 * data as it was. Unknown keys are errors, so a misspelled name cannot silently fall back to a
 * default.
 */
#include "sim/machine/hardware_description.h"

#include <cstdio>
#include <limits>
#include <set>

#include "sim/machine/json_number.h"
#include "sim/machine/utf.h"

namespace sim {

namespace {

using nlohmann::json;

// Returns true on the bad case, unlike the readers below, and stops at the first key that is not
// in the allowed list. *bad is written only then, so it has no meaning after a false result.
bool unknown_key(const json& object, std::initializer_list<const char*> allowed, std::string* bad) {
  for (const auto& [k, v] : object.items()) {
    bool known = false;
    for (const char* a : allowed) known = known || k == a;
    if (!known) {
      *bad = k;
      return true;
    }
  }
  return false;
}

// Reads an optional unsigned field of at most `max` into *field.
template <typename T>
bool read_uint(const json& obj, const char* name, uint64_t max, T* field, std::string* why) {
  const auto it = obj.find(name);
  // An absent key counts as success and leaves *field untouched, which is how the struct
  // initializers act as the defaults.
  if (it == obj.end()) return true;
  uint64_t v = 0;
  // Values above max are refused here, so the narrowing cast below loses nothing as long as the
  // caller picks a max that T can hold.
  if (!json_uint(*it, max, &v)) {
    *why = std::string("\"") + name + "\" must be an unsigned number up to " + std::to_string(max);
    return false;
  }
  *field = static_cast<T>(v);
  return true;
}

bool read_bool(const json& obj, const char* name, bool* field, std::string* why) {
  const auto it = obj.find(name);
  if (it == obj.end()) return true;
  // Assignment binds tighter than the comma, so this stores the message and then returns false;
  // the same form is used for errors throughout.
  if (!it->is_boolean()) return *why = std::string("\"") + name + "\" must be true or false", false;
  *field = it->get<bool>();
  return true;
}

bool read_string(const json& obj, const char* name, std::string* field, std::string* why) {
  const auto it = obj.find(name);
  if (it == obj.end()) return true;
  if (!it->is_string()) return *why = std::string("\"") + name + "\" must be a string", false;
  *field = it->get<std::string>();
  return true;
}

// The bytes that a text of hexadecimal digit pairs spells; false for any other text.
bool hex_bytes(const json& value, std::string* bytes) {
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Two digits make one byte, so an odd count can never be decoded. An empty text passes and gives
  // zero bytes; callers that need a certain length check it themselves.
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The high digit comes first: "4b" gives 4 and 11, and 4 << 4 | 11 is 0x4b.
    bytes->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// Decodes into a temporary and copies only when exactly N bytes came out, so a failure leaves the
// array as it was. For N = 16 the text must have 32 digits.
template <size_t N>
bool read_hex(const json& obj, const char* name, std::array<uint8_t, N>* field, std::string* why) {
  const auto it = obj.find(name);
  if (it == obj.end()) return true;
  std::string bytes;
  const bool ok = hex_bytes(*it, &bytes) && bytes.size() == N;
  if (ok) std::copy(bytes.begin(), bytes.end(), field->begin());
  if (!ok) *why = std::string("\"") + name + "\" must be " + std::to_string(2 * N) + " hexadecimal digits";
  return ok;
}

// A path under the root: relative, without ".." or empty components.
bool valid_image_path(const std::string& path) {
  // A leading or trailing slash would give an empty component; both are refused up front together
  // with the empty path.
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    // Steps past the slash. After the last component end equals the size, so pos becomes size + 1
    // and the loop ends: "nvme/a.img" checks "nvme", then "a.img", and stops at pos 11.
    pos = end + 1;
  }
  return true;
}

// Fills one namespace on top of the defaults already in *ns. *ns may be partly written when this
// fails, so the caller has to discard it then.
bool parse_namespace(const json& j, NvmeNamespaceConfig* ns, std::string* why) {
  std::string bad;
  if (!j.is_object()) return *why = "a namespace must be an object", false;
  if (unknown_key(j, {"blocks", "lba_shift", "image", "nguid", "eui64", "dealloc_reads_zero"}, &bad)) {
    return *why = "namespace: unknown key \"" + bad + "\"", false;
  }
  // The limit is 2^52 - 1 blocks, so that the byte size still fits 64 bits at the largest block
  // shift: (2^52 - 1) << 12 is below 2^64.
  if (!read_uint(j, "blocks", std::numeric_limits<uint64_t>::max() >> 12, &ns->blocks, why)) return false;
  if (ns->blocks == 0) return *why = "namespace: \"blocks\" must not be 0", false;
  if (!read_uint(j, "lba_shift", 12, &ns->lba_shift, why)) return false;
  // The range check alone would let 10 and 11 through; only 512-byte and 4096-byte blocks are
  // accepted.
  if (ns->lba_shift != 9 && ns->lba_shift != 12) return *why = "namespace: \"lba_shift\" must be 9 or 12", false;
  if (!read_string(j, "image", &ns->image_path, why)) return false;
  // Checked only when the key is present, because the path check refuses an empty path and a
  // namespace without an image is legal.
  if (j.contains("image") && !valid_image_path(ns->image_path)) {
    return *why = "namespace: \"image\" must be a relative path below the root, without \"..\"", false;
  }
  // Assigned only when the key is present, so a namespace that does not mention it keeps the
  // config's initial value instead of an explicit true.
  if (j.contains("dealloc_reads_zero")) {
    bool reads_zero = true;
    if (!read_bool(j, "dealloc_reads_zero", &reads_zero, why)) return false;
    ns->dealloc_reads_zero = reads_zero;
  }
  return read_hex(j, "nguid", &ns->nguid, why) && read_hex(j, "eui64", &ns->eui64, why);
}

// Builds one controller from its entry; index is the zero-based place in the list and supplies the
// default serial and PCI bus. Later steps override earlier ones, so the defaults have to be set
// before the matching keys are read.
bool parse_controller(const json& j, size_t index, NvmeControllerDesc* desc, std::string* why) {
  std::string bad;
  if (!j.is_object()) return *why = "not an object", false;
  if (unknown_key(j,
                  {"serial",
                   "model",
                   "model_hex",
                   "firmware",
                   "vid",
                   "ssvid",
                   "version",
                   "subnqn",
                   "cntlid",
                   "mdts",
                   "mpsmin",
                   "mpsmax",
                   "doorbell_stride_shift",
                   "queue_entries",
                   "timeout_500ms",
                   "io_queues",
                   "dataset_management",
                   "dealloc_reads_zero",
                   "write_zeroes",
                   "volatile_write_cache",
                   "write_cache_enabled",
                   "write_cache_limit",
                   "pci",
                   "numa_node",
                   "binding",
                   "doorbell_forwarding",
                   "opal",
                   "namespaces"},
                  &bad)) {
    return *why = "unknown key \"" + bad + "\"", false;
  }
  NvmeControllerConfig& c = desc->config;
  // The default differs per controller, KVSIM1 for index 0 and KVSIM2 for index 1; an explicit
  // "serial" replaces it in the next step.
  c.serial = "KVSIM" + std::to_string(index + 1);
  if (!read_string(j, "serial", &c.serial, why) || !read_string(j, "model", &c.model, why) ||
      !read_string(j, "firmware", &c.firmware, why) || !read_string(j, "subnqn", &c.subnqn, why) ||
      !read_uint(j, "vid", 0xFFFF, &c.vid, why) || !read_uint(j, "ssvid", 0xFFFF, &c.ssvid, why) ||
      !read_uint(j, "version", 0xFFFFFFFF, &c.version, why) || !read_uint(j, "cntlid", 0xFFFF, &c.cntlid, why) ||
      !read_uint(j, "mdts", 20, &c.mdts, why) || !read_uint(j, "mpsmin", 15, &c.mpsmin, why) ||
      !read_uint(j, "mpsmax", 15, &c.mpsmax, why) ||
      !read_uint(j, "doorbell_stride_shift", 8, &c.doorbell_stride_shift, why) ||
      !read_uint(j, "queue_entries", 65536, &c.max_queue_entries, why) ||
      !read_uint(j, "timeout_500ms", 255, &c.timeout_500ms, why) ||
      !read_uint(j, "io_queues", 65535, &c.max_io_queues, why) ||
      !read_bool(j, "dataset_management", &c.dataset_management, why) ||
      !read_bool(j, "dealloc_reads_zero", &c.dealloc_reads_zero, why) ||
      !read_bool(j, "write_zeroes", &c.write_zeroes, why) ||
      !read_bool(j, "volatile_write_cache", &c.volatile_write_cache, why) ||
      !read_bool(j, "write_cache_enabled", &c.write_cache_enabled, why) ||
      !read_uint(j, "write_cache_limit", uint64_t{1} << 40, &c.write_cache_limit, why) ||
      !read_bool(j, "doorbell_forwarding", &desc->doorbell_forwarding, why)) {
    return false;
  }
  // Comes after the plain strings, so when both keys are given the decoded bytes replace "model".
  // The 40-byte limit matches the model width that controller_nqn uses.
  if (const auto m = j.find("model_hex"); m != j.end()) {
    if (!hex_bytes(*m, &c.model) || c.model.size() > 40) {
      return *why = "\"model_hex\" must be up to 80 hexadecimal digits", false;
    }
  }
  // Read through an unsigned temporary because the field is signed; the limit of 127 keeps the
  // conversion exact.
  uint32_t numa = 0;
  if (!read_uint(j, "numa_node", 127, &numa, why)) return false;
  desc->numa_node = static_cast<int32_t>(numa);
  desc->pci = PciLocation{0, static_cast<uint32_t>(index + 1), 0, 0};
  if (const auto p = j.find("pci"); p != j.end()) {
    if (!p->is_object() || unknown_key(*p, {"segment", "bus", "device", "function"}, &bad)) {
      return *why = "\"pci\" must be an object of segment, bus, device and function", false;
    }
    // A given "pci" object starts again from PciLocation's own defaults, so leaving out "bus"
    // there does not bring back index + 1.
    desc->pci = PciLocation{};
    if (!read_uint(*p, "segment", 0x1FFFF, &desc->pci.segment, why) ||
        !read_uint(*p, "bus", 255, &desc->pci.bus, why) || !read_uint(*p, "device", 31, &desc->pci.device, why) ||
        !read_uint(*p, "function", 7, &desc->pci.function, why)) {
      return *why = "\"pci\": " + *why, false;
    }
  }
  if (const auto o = j.find("opal"); o != j.end()) {
    if (!o->is_object()) return *why = "\"opal\" must be an object", false;
    if (unknown_key(*o, {"password", "locked", "salt", "try_limit"}, &bad)) {
      return *why = "\"opal\": unknown key \"" + bad + "\"", false;
    }
    OpalDesc opal;
    if (!o->contains("password")) return *why = "\"opal\" needs a \"password\"", false;
    if (!read_string(*o, "password", &opal.password, why) || !read_bool(*o, "locked", &opal.locked, why) ||
        !read_string(*o, "salt", &opal.salt, why) || !read_uint(*o, "try_limit", 0xFFFFFFFF, &opal.try_limit, why)) {
      return *why = "\"opal\": " + *why, false;
    }
    // Set only once the whole object has been read; an empty optional means that the controller
    // has no self-encrypting drive.
    desc->opal = std::move(opal);
  }
  if (const auto b = j.find("binding"); b != j.end()) {
    if (!b->is_string() || (*b != "inbox" && *b != "raid"))
      return *why = "\"binding\" must be \"inbox\" or \"raid\"", false;
    desc->bound_to_raid = *b == "raid";
  }
  const auto nss = j.find("namespaces");
  if (nss == j.end() || !nss->is_array() || nss->empty())
    return *why = "\"namespaces\" must be a non-empty list", false;
  // The parsed list replaces whatever the config started with, rather than adding to it.
  c.namespaces.clear();
  for (const auto& n : *nss) {
    NvmeNamespaceConfig ns;
    if (!parse_namespace(n, &ns, why)) return false;
    c.namespaces.push_back(std::move(ns));
  }
  return true;
}

// Gives one fixed spelling per location, used both to detect duplicates and in the error text:
// segment 0, bus 1, device 0, function 0 becomes "00000:01:00.0".
std::string pci_text(const PciLocation& p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%05x:%02x:%02x.%x", p.segment, p.bus, p.device, p.function);
  return buf;
}

}  // namespace

// Parses the list in order and stops at the first bad entry; an empty list is valid and yields no
// controllers.
bool parse_nvme_controllers(const json& j, std::vector<NvmeControllerDesc>* out, std::string* error) {
  if (!j.is_array()) return *error = "\"nvme_controllers\" must be a list", false;
  std::vector<NvmeControllerDesc> descs;
  std::set<std::string> locations;
  for (size_t i = 0; i < j.size(); ++i) {
    NvmeControllerDesc desc;
    std::string why;
    if (!parse_controller(j[i], i, &desc, &why)) {
      return *error = "nvme_controllers[" + std::to_string(i) + "]: " + why, false;
    }
    // Default and explicit locations are compared alike: if the first controller is placed at
    // 00000:02:00.0 and the second has no "pci", the second also lands on bus 2 and is refused.
    if (!locations.insert(pci_text(desc.pci)).second) {
      return *error = "nvme_controllers[" + std::to_string(i) + "]: PCI location " + pci_text(desc.pci) + " is taken",
             false;
    }
    descs.push_back(std::move(desc));
  }
  *out = std::move(descs);
  return true;
}

// Reads the driver's fields over the RaidDriverDesc defaults, then checks the limits that a simple
// maximum cannot express.
bool parse_raid_driver(const json& j, RaidDriverDesc* out, std::string* error) {
  std::string bad, why;
  RaidDriverDesc desc;
  if (!j.is_object()) return *error = "\"raid_driver\" must be an object", false;
  if (unknown_key(j,
                  {"version", "processors", "numa_nodes", "kernel_pool_pages", "gpu_pool_pages", "instance_id",
                   "interface_path", "interface_active"},
                  &bad)) {
    return *error = "raid_driver: unknown key \"" + bad + "\"", false;
  }
  // The struct holds UTF-16 and JSON strings are UTF-8, so the defaults are narrowed first,
  // possibly replaced by the readers, and widened again at the end.
  std::string instance_id = narrow(desc.instance_id);
  std::string path = narrow(desc.interface_path);
  // Pools hold at least one page besides their page table, and stay below 4 GiB.
  if (!read_string(j, "version", &desc.version, &why) || !read_uint(j, "processors", 4096, &desc.processors, &why) ||
      !read_uint(j, "kernel_pool_pages", 1u << 20, &desc.kernel_pool_pages, &why) ||
      !read_uint(j, "gpu_pool_pages", 1u << 20, &desc.gpu_pool_pages, &why) ||
      !read_string(j, "instance_id", &instance_id, &why) || !read_string(j, "interface_path", &path, &why) ||
      !read_bool(j, "interface_active", &desc.interface_active, &why)) {
    return *error = "raid_driver: " + why, false;
  }
  if (desc.version.size() > 63) return *error = "raid_driver: \"version\" longer than 63 bytes", false;
  if (desc.processors == 0) return *error = "raid_driver: \"processors\" must not be 0", false;
  if (desc.kernel_pool_pages < 2 || desc.gpu_pool_pages < 2) {
    return *error = "raid_driver: a pool needs at least 2 pages", false;
  }
  // The vector stays empty when the key is absent; an explicit empty list is an error, so the two
  // cases cannot be confused.
  if (const auto nodes = j.find("numa_nodes"); nodes != j.end()) {
    if (!nodes->is_array() || nodes->empty() || nodes->size() > 128) {
      return *error = "raid_driver: \"numa_nodes\" must be a list of 1 to 128 node numbers", false;
    }
    std::set<uint32_t> seen;
    for (const auto& n : *nodes) {
      uint64_t v = 0;
      // The set only detects repeats, so [0, 1, 0] fails at its third element; the vector keeps
      // the order given in the description.
      if (!json_uint(n, 127, &v) || !seen.insert(static_cast<uint32_t>(v)).second) {
        return *error = "raid_driver: \"numa_nodes\" holds distinct numbers 0 to 127", false;
      }
      desc.numa_nodes.push_back(static_cast<uint32_t>(v));
    }
  }
  desc.instance_id = widen(instance_id);
  desc.interface_path = widen(path);
  *out = std::move(desc);
  return true;
}

// Works on the raw identify strings. A controller reporting version 0 gets the built name even if
// its SUBNQN is filled in.
std::string controller_nqn(const NvmeControllerConfig& c) {
  auto rtrim = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  // When there is no NUL, find returns npos and substr keeps the whole string.
  std::string nqn = rtrim(c.subnqn.substr(0, c.subnqn.find('\0')));
  if (!nqn.empty() && c.version != 0) return nqn;
  char prefix[64];
  std::snprintf(prefix, sizeof(prefix), "nqn.2014.08.org.nvmexpress:%04x%04x", c.vid, c.ssvid);
  auto padded = [](const std::string& s, size_t width) {
    std::string p = s.substr(0, width);
    p.resize(width, ' ');
    return p;
  };
  // Serial and model are cut or padded to fixed widths, so the name has 27 + 8 + 20 + 40 = 95
  // characters before trimming; the blanks between serial and model stay. With VID and SSVID both
  // 31318 the hex part is "7a567a56".
  std::string built = prefix + padded(c.serial, 20) + padded(c.model, 40);
  return rtrim(built.substr(0, built.find('\0')));
}

}  // namespace sim
