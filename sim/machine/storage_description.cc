/*
 * Turns the storage lists and the system information of a JSON machine description into plain
 * structs, checking them on the way. The public functions walk a list or object and hand its
 * entries to a parser per kind, which uses small readers for single values. Readers leave a
 * field's default in place when its key is absent. A failure travels upwards as a text, and the
 * list levels put their name and index in front, as in "scsi_disks[0]: identifiers[2]: not an
 * object".
 */
#include "sim/machine/storage_description.h"

#include <initializer_list>
#include <limits>

namespace sim {

namespace {

using json = nlohmann::json;

// True means a key outside the allowed list was found, and *bad then names it. Parsers call this
// before reading values, so a misspelt optional key is reported instead of silently leaving a
// default.
bool unknown_key(const json& j, std::initializer_list<const char*> allowed, std::string* bad) {
  for (const auto& [k, v] : j.items()) {
    bool known = false;
    for (const char* a : allowed) known = known || k == a;
    if (!known) {
      *bad = k;
      return true;
    }
  }
  return false;
}

// An absent key counts as success and leaves *out alone. The returns with a comma store the reason
// first and then yield false.
bool read_string(const json& j, const char* key, std::string* out, std::string* why) {
  const auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return *why = std::string("\"") + key + "\" must be a string", false;
  *out = it->get<std::string>();
  return true;
}

bool read_u64(const json& j, const char* key, uint64_t max, uint64_t* out, std::string* why) {
  const auto it = j.find(key);
  if (it == j.end()) return true;
  // The JSON library keeps a parsed 5 as unsigned, but a 5 put in from a C++ int as signed, so
  // signed values of 0 or more are taken too. Fractions and negative numbers are refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
    return *why = std::string("\"") + key + "\" must be a number of 0 or more", false;
  }
  const uint64_t v = it->get<uint64_t>();
  if (v > max) return *why = std::string("\"") + key + "\" is too large", false;
  *out = v;
  return true;
}

// Takes two digits per byte, in either case: "0aF1" gives 0x0A and 0xF1. On a bad digit *out may
// already hold the bytes before it, so callers must use it only after true.
bool hex_bytes(const std::string& text, std::vector<uint8_t>* out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool parse_identifier(const json& j, DiskIdentifierDesc* id, std::string* why) {
  std::string bad;
  if (!j.is_object()) return *why = "not an object", false;
  if (unknown_key(j, {"type", "text", "hex", "association"}, &bad)) return *why = "unknown key \"" + bad + "\"", false;
  const auto type = j.find("type");
  if (type == j.end()) return *why = "\"type\" is missing", false;
  if (type->is_string()) {
    const std::string t = type->get<std::string>();
    if (t == "vendor_id") {
      id->type = 1;
    } else if (t == "eui64") {
      id->type = 2;
    } else if (t == "naa") {
      id->type = 3;
    } else if (t == "scsi_name") {
      id->type = 8;
    } else {
      return *why = "unknown identifier type \"" + t + "\"", false;
    }
  } else {
    // A number gives the type directly, up to 255, for kinds that have no name above.
    uint64_t v = 0;
    if (!read_u64(j, "type", 255, &v, why)) return false;
    id->type = static_cast<uint32_t>(v);
  }
  uint64_t assoc = 0;
  if (!read_u64(j, "association", 3, &assoc, why)) return false;
  id->association = static_cast<uint32_t>(assoc);
  const auto text = j.find("text");
  const auto hex = j.find("hex");
  // The two sides are equal when both keys are absent or both are present, and either case is
  // refused.
  if ((text == j.end()) == (hex == j.end())) return *why = "give exactly one of \"text\" and \"hex\"", false;
  if (text != j.end()) {
    if (!text->is_string()) return *why = "\"text\" must be a string", false;
    const std::string s = text->get<std::string>();
    id->bytes.assign(s.begin(), s.end());
    id->code_set = 2;
  } else {
    if (!hex->is_string() || !hex_bytes(hex->get<std::string>(), &id->bytes)) {
      return *why = "\"hex\" must be an even number of hexadecimal digits", false;
    }
    id->code_set = 1;
  }
  // storage_id_descriptor() stores the entry size in 16 bits: 16 + 0xFF00 is 65296, which still
  // fits.
  if (id->bytes.size() > 0xFF00) return *why = "identifier too long", false;
  return true;
}

bool parse_disk(const json& j, ScsiDiskDesc* d, std::string* why) {
  std::string bad;
  if (!j.is_object()) return *why = "not an object", false;
  if (unknown_key(j, {"vendor", "product", "revision", "serial", "blocks", "lba_shift", "image", "friendly_name",
                      "identifiers"},
                  &bad)) {
    return *why = "unknown key \"" + bad + "\"", false;
  }
  // read_u64() writes 64 bits, so the shift takes a detour through a local that starts at the
  // default.
  uint64_t shift = d->lba_shift;
  // The chain stops at the first failure, so the reason belongs to the first bad field in this
  // order. With at most 2^40 blocks of 4096 bytes a disk has 2^52 bytes, far from overflowing 64
  // bits.
  if (!read_string(j, "vendor", &d->vendor, why) || !read_string(j, "product", &d->product, why) ||
      !read_string(j, "revision", &d->revision, why) || !read_string(j, "serial", &d->serial, why) ||
      !read_u64(j, "blocks", uint64_t{1} << 40, &d->blocks, why) || !read_u64(j, "lba_shift", 12, &shift, why) ||
      !read_string(j, "image", &d->image, why) || !read_string(j, "friendly_name", &d->friendly_name, why)) {
    return false;
  }
  if (shift != 9 && shift != 12) return *why = "\"lba_shift\" must be 9 or 12", false;
  if (d->blocks == 0) return *why = "\"blocks\" must not be 0", false;
  d->lba_shift = static_cast<uint32_t>(shift);
  if (d->vendor.empty() || d->product.empty()) return *why = "\"vendor\" and \"product\" must not be empty", false;
  if (const auto ids = j.find("identifiers"); ids != j.end()) {
    if (!ids->is_array()) return *why = "\"identifiers\" must be a list", false;
    for (size_t i = 0; i < ids->size(); ++i) {
      DiskIdentifierDesc id;
      std::string w;
      // The inner reason needs its own string, since the index is put in front of it.
      if (!parse_identifier((*ids)[i], &id, &w)) return *why = "identifiers[" + std::to_string(i) + "]: " + w, false;
      d->identifiers.push_back(std::move(id));
    }
  }
  return true;
}

bool parse_volume(const json& j, VolumeDesc* v, std::string* why) {
  std::string bad;
  if (!j.is_object()) return *why = "not an object", false;
  if (unknown_key(j, {"guid", "mount_points", "extents"}, &bad)) return *why = "unknown key \"" + bad + "\"", false;
  if (!read_string(j, "guid", &v->guid, why)) return false;
  // 38 is the 36 characters of a GUID's text plus the two braces. An absent key leaves the string
  // empty and fails here as well.
  if (v->guid.size() != 38 || v->guid.front() != '{' || v->guid.back() != '}') {
    return *why = "\"guid\" must be a GUID in braces", false;
  }
  if (const auto mp = j.find("mount_points"); mp != j.end()) {
    if (!mp->is_array()) return *why = "\"mount_points\" must be a list", false;
    for (const auto& m : *mp) {
      // The shortest accepted mount point is a drive root such as "C:\", three characters long.
      if (!m.is_string() || m.get<std::string>().size() < 3 || m.get<std::string>().back() != '\\') {
        return *why = "a mount point is a path ending in a backslash", false;
      }
      v->mount_points.push_back(m.get<std::string>());
    }
  }
  // Unlike the mount points, the extents must be given, though the list may be empty.
  const auto ex = j.find("extents");
  if (ex == j.end() || !ex->is_array()) return *why = "\"extents\" must be a list", false;
  for (size_t i = 0; i < ex->size(); ++i) {
    const json& e = (*ex)[i];
    VolumeExtentDesc extent;
    std::string w;
    if (!e.is_object() || unknown_key(e, {"disk", "offset", "length"}, &bad) ||
        !read_string(e, "disk", &extent.disk, &w) ||
        !read_u64(e, "offset", std::numeric_limits<int64_t>::max(), &extent.offset, &w) ||
        !read_u64(e, "length", std::numeric_limits<int64_t>::max(), &extent.length, &w)) {
      // w is empty when the entry is no object or has an unknown key, and the general text is used
      // then.
      return *why = "extents[" + std::to_string(i) + "]: " + (w.empty() ? "not a valid extent" : w), false;
    }
    // This looks at the prefix alone; StorageStack::create() reads the index and checks that the
    // disk exists. A missing "disk" is empty and fails here.
    if (extent.disk.rfind("scsi:", 0) != 0 && extent.disk.rfind("nvme:", 0) != 0) {
      return *why = "extents[" + std::to_string(i) + "]: \"disk\" must be scsi:<i> or nvme:<i>", false;
    }
    v->extents.push_back(std::move(extent));
  }
  return true;
}

}  // namespace

// Parsed disks are appended to *out, so after a failure it still holds those before the bad entry.
bool parse_scsi_disks(const json& j, std::vector<ScsiDiskDesc>* out, std::string* error) {
  if (!j.is_array()) return *error = "\"scsi_disks\" must be a list", false;
  for (size_t i = 0; i < j.size(); ++i) {
    ScsiDiskDesc d;
    std::string why;
    if (!parse_disk(j[i], &d, &why)) return *error = "scsi_disks[" + std::to_string(i) + "]: " + why, false;
    out->push_back(std::move(d));
  }
  return true;
}

// Appends in the same way as parse_scsi_disks(); the volumes keep the order of the list.
bool parse_volumes(const json& j, std::vector<VolumeDesc>* out, std::string* error) {
  if (!j.is_array()) return *error = "\"volumes\" must be a list", false;
  for (size_t i = 0; i < j.size(); ++i) {
    VolumeDesc v;
    std::string why;
    if (!parse_volume(j[i], &v, &why)) return *error = "volumes[" + std::to_string(i) + "]: " + why, false;
    out->push_back(std::move(v));
  }
  return true;
}

// Fields go straight into *out, so a failure at a later field leaves the earlier ones changed.
bool parse_system_info(const json& j, SystemInfoDesc* out, std::string* error) {
  std::string bad, why;
  if (!j.is_object()) return *error = "\"system_info\" must be an object", false;
  if (unknown_key(j, {"manufacturer", "model", "product_version", "bios_version"}, &bad)) {
    return *error = "system_info: unknown key \"" + bad + "\"", false;
  }
  if (!read_string(j, "manufacturer", &out->manufacturer, &why) || !read_string(j, "model", &out->model, &why) ||
      !read_string(j, "product_version", &out->product_version, &why) ||
      !read_string(j, "bios_version", &out->bios_version, &why)) {
    return *error = "system_info: " + why, false;
  }
  return true;
}

}  // namespace sim
