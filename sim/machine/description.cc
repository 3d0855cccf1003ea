/*
 * Turns a JSON description of a simulated machine into a Description, and supplies a built-in JSON
 * text for a default machine. parse_description walks the top-level sections in a fixed order,
 * handing devices and programs to the helpers here and larger sections such as NVMe controllers,
 * volumes and GPUs to parsers declared elsewhere. Checking is strict: an unknown key or a value of
 * the wrong type ends the parse with a message saying what was wrong. The result is built in a
 * local object and moved to the caller only at the end, so a failed parse leaves the caller's
 * Description as it was.
 */
#include "sim/machine/description.h"

#include <cstdio>
#include <limits>
#include <set>

#include "sim/machine/utf.h"

namespace sim {

namespace {

using nlohmann::json;

// Pairs a short property name, as a description may write it, with the device property key it
// stands for.
struct NamedKey {
  const char* name;
  const DEVPROPKEY* key;
};

// Names that parse_key accepts in place of the "{fmtid} pid" form. The comparison is exact, so a
// different letter case does not match. A new short name needs only a new row here.
const NamedKey kNamedKeys[] = {
    {"DeviceDesc", &DEVPKEY_Device_DeviceDesc},     {"HardwareIds", &DEVPKEY_Device_HardwareIds},
    {"FriendlyName", &DEVPKEY_Device_FriendlyName}, {"LocationInfo", &DEVPKEY_Device_LocationInfo},
    {"PDOName", &DEVPKEY_Device_PDOName},           {"DriverDesc", &DEVPKEY_Device_DriverDesc},
    {"DriverInfPath", &DEVPKEY_Device_DriverInfPath},
};

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so callers must test the
// sign before using the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` hex digits from the front of `text` and ignores what follows, which lets
// parse_guid pass the whole rest of its string. `*out` is written only on success. At most 16
// digits fit in the result; the callers ask for 8, 4 or 2.
bool parse_hex(std::string_view text, size_t digits, uint64_t* out) {
  if (text.size() < digits) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int h = hex_value(text[i]);
    if (h < 0) return false;
    // Each digit shifts the earlier ones up by four bits: "1B36" goes 0x1, 0x1B, 0x1B3, 0x1B36.
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *out = v;
  return true;
}

// Accepts a short name from kNamedKeys or a GUID in braces, one space and a decimal id. On failure
// `key` may already hold the fmtid, so the caller must drop it.
bool parse_key(const std::string& name, DEVPROPKEY* key) {
  for (const auto& nk : kNamedKeys) {
    if (name == nk.name) {
      *key = *nk.key;
      return true;
    }
  }
  // "{fmtid} pid"
  if (name.size() < 40 || name[38] != ' ') return false;
  // The GUID text with its braces takes characters 0 to 37, the space is at 38 and the id starts
  // at 39, which is why the shortest valid name has 40 characters.
  if (!parse_guid(std::string_view(name).substr(0, 38), &key->fmtid)) return false;
  const std::string pid = name.substr(39);
  // Digits only, and at most ten of them, keeps std::stoull from throwing: the largest text,
  // 9999999999, fits in 64 bits. The 32-bit limit is then checked on the number itself, so
  // 4294967295 passes and 4294967296 does not.
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const uint64_t v = std::stoull(pid);
  if (v > std::numeric_limits<uint32_t>::max()) return false;
  key->pid = static_cast<DEVPROPID>(v);
  return true;
}

// Looks for a key of `object` that is not in `allowed` and puts the first one found in `*bad`. An
// empty object passes, and a missing key is not noticed, so required keys are checked by the
// callers. They also make sure first that the value is an object.
bool only_keys(const json& object, std::initializer_list<const char*> allowed, std::string* bad) {
  for (const auto& [k, v] : object.items()) {
    bool known = false;
    for (const char* a : allowed) known = known || k == a;
    if (!known) {
      *bad = k;
      return false;
    }
  }
  return true;
}

// Takes a whole number from 0 to 4294967295 and leaves `*out` alone otherwise. The second test
// admits non-negative values that the JSON library holds as signed, as it may for a document built
// in code. Fractions are refused even when whole, so 1.0 fails.
bool get_u32(const json& j, uint32_t* out) {
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) return false;
  const uint64_t v = j.get<uint64_t>();
  if (v > std::numeric_limits<uint32_t>::max()) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Fills `d` as it goes, so after a failure it may be half filled and must be discarded;
// parse_description passes a fresh one for each entry. Only "instance_id" is required, and an
// absent optional key leaves the field at its default.
bool parse_device(const json& j, DeviceDesc* d, std::string* why) {
  std::string bad;
  // The comma form used throughout stores the message first and then returns false, since
  // assignment binds tighter than the comma.
  if (!j.is_object()) return *why = "not an object", false;
  if (!only_keys(j, {"instance_id", "parent", "setup_class", "present", "pci", "properties", "interfaces"},
                 &bad)) {
    return *why = "unknown key \"" + bad + "\"", false;
  }
  const auto id = j.find("instance_id");
  if (id == j.end() || !id->is_string()) return *why = "\"instance_id\" must be a string", false;
  d->instance_id = widen(id->get<std::string>());
  if (const auto p = j.find("parent"); p != j.end()) {
    if (!p->is_string()) return *why = "\"parent\" must be a string", false;
    // Any string is taken; whether the parent is itself among the listed devices is not looked at
    // here.
    d->parent = widen(p->get<std::string>());
  }
  if (const auto c = j.find("setup_class"); c != j.end()) {
    // The type test must come first, because get<std::string>() throws on a value that is not a
    // string. The temporary string lives until the whole condition is evaluated, so the view
    // parse_guid receives stays valid.
    if (!c->is_string() || !parse_guid(c->get<std::string>(), &d->setup_class)) {
      return *why = "\"setup_class\" must be a GUID text", false;
    }
  }
  if (const auto p = j.find("present"); p != j.end()) {
    if (!p->is_boolean()) return *why = "\"present\" must be true or false", false;
    d->present = p->get<bool>();
  }
  if (const auto p = j.find("pci"); p != j.end()) {
    if (!p->is_object() || !only_keys(*p, {"segment", "bus", "device", "function"}, &bad)) {
      return *why = "\"pci\" must be an object of segment, bus, device and function", false;
    }
    // Filled apart from `d` and assigned after the loop, so the device gets a location only when
    // each number given was valid. A field left out keeps the value PciLocation starts with.
    PciLocation loc;
    const std::pair<const char*, uint32_t*> fields[] = {
        {"segment", &loc.segment}, {"bus", &loc.bus}, {"device", &loc.device}, {"function", &loc.function}};
    for (const auto& [name, field] : fields) {
      const auto f = p->find(name);
      if (f != p->end() && !get_u32(*f, field)) {
        return *why = std::string("\"pci\": \"") + name + "\" must be an unsigned number", false;
      }
    }
    d->pci = loc;
  }
  if (const auto props = j.find("properties"); props != j.end()) {
    if (!props->is_object()) return *why = "\"properties\" must be an object", false;
    for (const auto& [name, value] : props->items()) {
      DEVPROPKEY key{};
      if (!parse_key(name, &key)) return *why = "unknown property \"" + name + "\"", false;
      // The JSON type picks the property type: a string, a 32-bit number or a list of strings. A
      // number such as -1 or 4294967296 fails get_u32, is no array either, and ends in the error
      // below.
      if (value.is_string()) {
        d->properties.emplace_back(key, PropertyValue::string(widen(value.get<std::string>())));
      } else if (uint32_t n; get_u32(value, &n)) {
        d->properties.emplace_back(key, PropertyValue::uint32(n));
      } else if (value.is_array()) {
        // An empty array is valid and gives an empty string list.
        std::vector<std::u16string> texts;
        for (const auto& t : value) {
          if (!t.is_string()) return *why = "property \"" + name + "\": a list holds strings only", false;
          texts.push_back(widen(t.get<std::string>()));
        }
        d->properties.emplace_back(key, PropertyValue::string_list(texts));
      } else {
        return *why = "property \"" + name + "\": a string, an unsigned number or a list of strings",
               false;
      }
    }
  }
  if (const auto itfs = j.find("interfaces"); itfs != j.end()) {
    if (!itfs->is_array()) return *why = "\"interfaces\" must be a list", false;
    for (const auto& itf : *itfs) {
      if (!itf.is_object() || !only_keys(itf, {"class", "path", "active"}, &bad)) {
        return *why = "an interface must be an object of class, path and active", false;
      }
      // Added to the device only after its checks pass. "class" and "path" are required, while
      // "active" may be left out and then keeps its default.
      DeviceInterfaceDesc desc;
      const auto c = itf.find("class");
      if (c == itf.end() || !c->is_string() || !parse_guid(c->get<std::string>(), &desc.interface_class)) {
        return *why = "interface \"class\" must be a GUID text", false;
      }
      const auto p = itf.find("path");
      if (p == itf.end() || !p->is_string()) return *why = "interface \"path\" must be a string", false;
      desc.path = widen(p->get<std::string>());
      if (const auto a = itf.find("active"); a != itf.end()) {
        if (!a->is_boolean()) return *why = "interface \"active\" must be true or false", false;
        desc.active = a->get<bool>();
      }
      d->interfaces.push_back(std::move(desc));
    }
  }
  return true;
}

// Reads one program entry. "output" and "exit_code" are optional and keep FakeProgram's defaults
// when absent.
bool parse_program(const json& j, std::string* name, FakeProgram* p, std::string* why) {
  std::string bad;
  if (!j.is_object() || !only_keys(j, {"name", "output", "exit_code"}, &bad)) {
    return *why = "a program must be an object of name, output and exit_code", false;
  }
  const auto n = j.find("name");
  if (n == j.end() || !n->is_string() || n->get<std::string>().empty()) {
    return *why = "program \"name\" must be a non-empty string", false;
  }
  *name = n->get<std::string>();
  // The name is already stored at this point, so the messages from here on can say which program
  // is wrong.
  if (const auto o = j.find("output"); o != j.end()) {
    if (!o->is_string()) return *why = "program \"" + *name + "\": \"output\" must be a string", false;
    p->output = o->get<std::string>();
  }
  if (const auto e = j.find("exit_code"); e != j.end()) {
    // Exit codes are unsigned here: -1 is refused and has to be written as 4294967295.
    if (!get_u32(*e, &p->exit_code)) {
      return *why = "program \"" + *name + "\": \"exit_code\" must be an unsigned number", false;
    }
  }
  return true;
}

}  // namespace

// Parses the 38-character form with braces and hyphens, in either letter case. `*out` is written
// only when the whole text is valid.
bool parse_guid(std::string_view t, GUID* out) {
  // Checking the length and the fixed punctuation first makes the substr offsets below valid and
  // leaves only the hex digits to verify.
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-') {
    return false;
  }
  uint64_t v;
  GUID g{};
  if (!parse_hex(t.substr(1), 8, &v)) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!parse_hex(t.substr(10), 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!parse_hex(t.substr(15), 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // Where each byte of Data4 starts in the text. The step from 22 to 25 jumps over the hyphen at
  // 24.
  const size_t byte_pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!parse_hex(t.substr(byte_pos[i]), 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return true;
}

// Writes upper-case hex, so a GUID read by parse_guid from lower-case text comes back in capitals.
// The text is 38 characters plus the terminator, which fits the buffer of 40.
std::string format_guid(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

// On failure returns false with the reason in `*error` and does not touch `*out`. "format" is the
// one required key; other sections may be absent.
bool parse_description(const json& j, Description* out, std::string* error) {
  std::string bad, why;
  Description d;
  if (!j.is_object()) return *error = "the description is not a JSON object", false;
  if (!only_keys(j, {"format", "product_installed", "devices", "programs", "nvme_controllers", "raid_driver",
                     "lumport", "scsi_disks", "volumes", "system_info", "cpu_brand", "gpus", "pci"},
                 &bad)) {
    return *error = "unknown key \"" + bad + "\"", false;
  }
  const auto format = j.find("format");
  // The type is tested before get<int64_t>(), which would throw on a string. A format written as
  // 1.0 is refused because it is not an integer.
  if (format == j.end() || !format->is_number_integer() || format->get<int64_t>() != kDescriptionFormat) {
    return *error = "\"format\" must be " + std::to_string(kDescriptionFormat), false;
  }
  if (const auto p = j.find("product_installed"); p != j.end()) {
    if (!p->is_boolean()) return *error = "\"product_installed\" must be true or false", false;
    d.product_installed = p->get<bool>();
  }
  if (const auto devs = j.find("devices"); devs != j.end()) {
    if (!devs->is_array()) return *error = "\"devices\" must be a list", false;
    // Counted by index so that the message can point at the entry, for example: devices[1]:
    // "instance_id" must be a string.
    for (size_t i = 0; i < devs->size(); ++i) {
      DeviceDesc desc;
      if (!parse_device((*devs)[i], &desc, &why)) {
        return *error = "devices[" + std::to_string(i) + "]: " + why, false;
      }
      d.devices.push_back(std::move(desc));
    }
  }
  if (const auto progs = j.find("programs"); progs != j.end()) {
    if (!progs->is_array()) return *error = "\"programs\" must be a list", false;
    std::set<std::string> seen;
    for (size_t i = 0; i < progs->size(); ++i) {
      std::string name;
      FakeProgram p;
      if (!parse_program((*progs)[i], &name, &p, &why)) {
        return *error = "programs[" + std::to_string(i) + "]: " + why, false;
      }
      // Duplicates are judged by ProgramTable::key, not by the raw text, so two spellings that
      // give the same key count as one program. The check has to run before `name` is moved into
      // the list.
      if (!seen.insert(ProgramTable::key(name)).second) {
        return *error = "programs[" + std::to_string(i) + "]: \"" + name + "\" is given twice", false;
      }
      d.programs.emplace_back(std::move(name), std::move(p));
    }
  }
  if (const auto nvme = j.find("nvme_controllers"); nvme != j.end()) {
    // The section parsers in other files get `error` directly, so no prefix is added to their
    // message here.
    if (!parse_nvme_controllers(*nvme, &d.nvme_controllers, error)) return false;
  }
  if (const auto driver = j.find("raid_driver"); driver != j.end()) {
    // Created before parsing, so an empty object still means that the driver is described, while
    // an absent key leaves raid_driver unset. "lumport" below follows the same rule.
    d.raid_driver.emplace();
    if (!parse_raid_driver(*driver, &*d.raid_driver, error)) return false;
  }
  if (const auto lumport = j.find("lumport"); lumport != j.end()) {
    if (!lumport->is_object()) return *error = "\"lumport\" must be an object of registry values", false;
    d.lumport.emplace();
    for (const auto& [name, value] : lumport->items()) {
      // Names are free here, apart from the empty one, because they are registry values and not a
      // fixed set of keys. The type and sign are settled first so that get<uint64_t>() in the next
      // test reads a non-negative whole number.
      const bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
      if (name.empty() || !whole || value.get<uint64_t>() > 0xFFFFFFFFu) {
        return *error = "\"lumport\": \"" + name + "\" must be a named value from 0 to 4294967295", false;
      }
      (*d.lumport)[name] = static_cast<uint32_t>(value.get<uint64_t>());
    }
  }
  if (const auto disks = j.find("scsi_disks"); disks != j.end()) {
    if (!parse_scsi_disks(*disks, &d.storage.scsi_disks, error)) return false;
  }
  if (const auto volumes = j.find("volumes"); volumes != j.end()) {
    if (!parse_volumes(*volumes, &d.storage.volumes, error)) return false;
  }
  if (const auto info = j.find("system_info"); info != j.end()) {
    if (!parse_system_info(*info, &d.storage.system_info, error)) return false;
  }
  if (const auto brand = j.find("cpu_brand"); brand != j.end()) {
    if (!brand->is_string() || brand->get<std::string>().size() > kMaxCpuBrand ||
        brand->get<std::string>().find('\0') != std::string::npos) {
      return *error = "\"cpu_brand\" must be a text of at most " + std::to_string(kMaxCpuBrand) + " bytes", false;
    }
    d.cpu_brand = brand->get<std::string>();
  }
  if (const auto gpus = j.find("gpus"); gpus != j.end()) {
    if (!parse_gpus(*gpus, &d.gpus, error)) return false;
  }
  if (const auto pci = j.find("pci"); pci != j.end()) {
    if (!parse_pci_description(*pci, &d.pci, error)) return false;
  }
  *out = std::move(d);
  return true;
}

// Parsed once, on the first call, and shared by reference afterwards. It is plain JSON, which a
// caller still has to pass through parse_description. In the raw string a double backslash is
// JSON's own escape for one. The numbers depend on each other: the volume's offset and length add
// up to 68719476736, which is 512 bytes for each of the 134217728 blocks of the first disk, so
// changing one means changing the others.
const json& default_description() {
  static const json kDefault = json::parse(R"json({
  "format": 1,
  "product_installed": true,
  "devices": [
    {
      "instance_id": "ACPI\\PNP0A08\\0",
      "setup_class": "{4D36E97D-E325-11CE-BFC1-08002BE10318}",
      "properties": { "DeviceDesc": "PCI Express Root Complex" }
    },
    {
      "instance_id": "PCI\\VEN_1B36&DEV_000C&SUBSYS_00001B36&REV_00\\3&2411E6FE&0&08",
      "parent": "ACPI\\PNP0A08\\0",
      "setup_class": "{4D36E97D-E325-11CE-BFC1-08002BE10318}",
      "pci": { "segment": 0, "bus": 0, "device": 1, "function": 0 },
      "properties": { "DeviceDesc": "PCI Express Root Port" }
    }
  ],
  "programs": [
    { "name": "diskperf.exe", "output": "", "exit_code": 0 },
    { "name": "taskkill.exe", "output": "", "exit_code": 0 }
  ],
  "nvme_controllers": [
    { "serial": "KVSIM0001", "subnqn": "nqn.2024-01.org.kavri.sim:nvme:KVSIM0001",
      "pci": { "segment": 0, "bus": 1, "device": 0, "function": 0 }, "binding": "inbox",
      "namespaces": [ { "blocks": 8388608, "lba_shift": 9, "image": "nvme/nvme1n1.img" } ] },
    { "serial": "KVSIM0002", "subnqn": "nqn.2024-01.org.kavri.sim:nvme:KVSIM0002",
      "pci": { "segment": 0, "bus": 2, "device": 0, "function": 0 }, "binding": "inbox",
      "namespaces": [ { "blocks": 8388608, "lba_shift": 9, "image": "nvme/nvme2n1.img" } ] },
    { "serial": "KVSIM0003", "subnqn": "nqn.2024-01.org.kavri.sim:nvme:KVSIM0003",
      "pci": { "segment": 0, "bus": 3, "device": 0, "function": 0 }, "binding": "inbox",
      "namespaces": [ { "blocks": 8388608, "lba_shift": 9, "image": "nvme/nvme3n1.img" } ] },
    { "serial": "KVSIM0004", "subnqn": "nqn.2024-01.org.kavri.sim:nvme:KVSIM0004",
      "pci": { "segment": 0, "bus": 4, "device": 0, "function": 0 }, "binding": "inbox",
      "namespaces": [ { "blocks": 8388608, "lba_shift": 9, "image": "nvme/nvme4n1.img" } ] },
    { "serial": "KVSIM0005", "subnqn": "nqn.2024-01.org.kavri.sim:nvme:KVSIM0005",
      "pci": { "segment": 0, "bus": 5, "device": 0, "function": 0 }, "binding": "inbox",
      "namespaces": [ { "blocks": 8388608, "lba_shift": 9, "image": "nvme/nvme5n1.img" } ] },
    { "serial": "KVSIM0006", "subnqn": "nqn.2024-01.org.kavri.sim:nvme:KVSIM0006",
      "pci": { "segment": 0, "bus": 6, "device": 0, "function": 0 }, "binding": "inbox",
      "namespaces": [ { "blocks": 8388608, "lba_shift": 9, "image": "nvme/nvme6n1.img" } ] }
  ],
  "raid_driver": {},
  "lumport": {},
  "scsi_disks": [
    { "vendor": "Msft", "product": "Virtual Disk", "serial": "KVSYS0001", "blocks": 134217728,
      "image": "disks/system.img",
      "identifiers": [ { "type": "vendor_id", "text": "MSFT    Virtual Disk    KVSYS0001" },
                       { "type": "naa", "hex": "600224800000000000000000000000a1" } ] },
    { "vendor": "Msft", "product": "Virtual Disk", "serial": "KVDAT0001", "blocks": 8388608,
      "image": "disks/data1.img",
      "identifiers": [ { "type": "vendor_id", "text": "MSFT    Virtual Disk    KVDAT0001" },
                       { "type": "naa", "hex": "600224800000000000000000000000b1" } ] }
  ],
  "volumes": [
    { "guid": "{4b7c2a10-0c1d-4e8f-9a6b-5d3e2f1a0b9c}", "mount_points": ["C:\\"],
      "extents": [ { "disk": "scsi:0", "offset": 1048576, "length": 68718428160 } ] }
  ],
  "system_info": { "manufacturer": "Kavri Simulated Systems", "model": "KV-SIM-1",
                   "product_version": "1.0", "bios_version": "KVSIM.1.00" }
})json");
  return kDefault;
}

}  // namespace sim
