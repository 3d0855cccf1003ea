/*
 * Finds NVMe controllers by listing storage-port interfaces by their driver, then opening them and
 * sending Identify commands to learn which is which. A search by NQN goes through that list until
 * a controller reports the wanted name; nothing is cached, so each search costs device I/O. The
 * PCI location lookups start from such a search and then read device properties, while the NUMA
 * lookup opens the path it found. Failures are negative numbers, some of them negated Windows
 * error codes. Device lists and handles are released by hand, so a new early return must release
 * them too.
 */
#include "kavriserver/platform/nvme_discovery.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "kavriserver/platform/nvme_storage.h"
#include "kavriserver/platform/setupapi_read.h"
#include "kavriserver/platform/text_conv.h"
#include "kavriserver/service/text_util.h"

namespace kavri {

namespace {

// The device of an interface path in a fresh list; -2 / -22 with the message logged.
int open_interface_device(const std::string& path, HDEVINFO* set, SP_DEVINFO_DATA* device) {
  *set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  // INVALID_HANDLE_VALUE in *set tells the caller that there is nothing to destroy. After a later
  // failure the list is valid and the caller still has to destroy it.
  if (*set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  const WideString wide = to_wide(path.c_str(), CP_UTF8);
  SP_DEVICE_INTERFACE_DATA itf{};
  itf.cbSize = sizeof(itf);
  device->cbSize = sizeof(*device);
  if (!SetupDiOpenDeviceInterfaceW(*set, wide.c_str(), 0, &itf)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    return -2;
  }
  // Only the SP_DEVINFO_DATA is wanted.
  return read_interface_device(*set, &itf, device) == ERROR_SUCCESS ? 0 : -22;
}

constexpr size_t kLocationBytes = 512;

}  // namespace

int kavri_os_nvme_list(std::set<std::string>* paths, bool bound) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiGetClassDevs failed: {}", GetLastError());
    // The result is 0 here too: the caller sees no paths, and a search by NQN then ends with -2.
    return 0;
  }
  const WideString kavri_desc = to_wide(kKavriDriverDesc, CP_UTF8);
  const WideString inbox_inf = to_wide(kInboxNvmeInf, CP_UTF8);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    WideString desc;
    WideString inf;
    if (read_string_property(set, &device, DEVPKEY_Device_DriverDesc, 4096, &desc) != ERROR_SUCCESS ||
        read_string_property(set, &device, DEVPKEY_Device_DriverInfPath, 4096, &inf) != ERROR_SUCCESS) {
      continue;
    }
    // The two cases are not opposites: bound controllers are known by driver description, inbox
    // ones by INF name, so a controller on some third driver is in neither list.
    const bool match = bound ? lstrcmpiW(desc.c_str(), kavri_desc.c_str()) == 0
                             : lstrcmpiW(inf.c_str(), inbox_inf.c_str()) == 0;
    if (!match) continue;
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof(itf);
    // Only the device's first storage-port interface, index 0, is considered.
    if (!SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_STORAGEPORT, 0, &itf)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    if (!(itf.Flags & SPINT_ACTIVE)) {
      spdlog::debug("Skip inactive interface");
      continue;
    }
    WideString path;
    if (read_interface_path(set, &itf, &path) != ERROR_SUCCESS) continue;
    paths->insert(to_narrow(path.c_str(), CP_UTF8));
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// Takes the NQN the controller reports, or builds one from its vendor IDs, serial and model when
// that field is blank or the version field is 0. `id` must hold the whole Identify Controller
// data, as the NQN field alone reaches byte 1023.
std::string nvme_nqn_from_identify(const uint8_t* id) {
  const char* subnqn = reinterpret_cast<const char*>(id + 768);
  // The field may fill its 256 bytes without a terminator, so the length is bounded.
  std::string nqn(subnqn, strnlen(subnqn, 256));
  rtrim(nqn, " ");
  uint32_t version = 0;
  std::memcpy(&version, id + 80, 4);
  if (nqn.empty() || version == 0) {
    uint16_t vid = 0;
    uint16_t ssvid = 0;
    std::memcpy(&vid, id, 2);
    std::memcpy(&ssvid, id + 2, 2);
    char built[256] = {};
    // Prefix and IDs take 35 characters: IDs 0x1234 and 0x00ab end it with "123400ab". Serial and
    // model add 60 bytes, 95 in all, so the zeroed buffer stays terminated.
    const int n = std::snprintf(built, sizeof(built), "nqn.2014.08.org.nvmexpress:%04x%04x", vid, ssvid);
    std::memcpy(built + n, id + 4, 20);        // serial number, padding kept
    std::memcpy(built + n + 20, id + 24, 40);  // model number
    nqn.assign(built, strnlen(built, sizeof(built)));
  }
  rtrim(nqn, " ");
  return nqn;
}

// Block count times block size. With ns[26] = 1 the exponent is byte 128 + 4 + 2 = 134; if it
// holds 12, 1000 blocks give 1000 << 12 = 4096000 bytes. *bytes is left alone on refusal.
bool nvme_capacity_from_identify(const uint8_t* ns, uint64_t* bytes) {
  uint64_t nsze = 0;
  std::memcpy(&nsze, ns, 8);
  const uint8_t format = ns[26] & 0x0F;
  uint32_t lbads = ns[128 + 4 * format + 2];
  // An exponent of 0 is taken as 9, that is 512-byte blocks. The check below refuses 64 and up
  // before it shifts, since such a shift of a 64-bit value is undefined; with 12 it allows at most
  // 2^52 - 1 blocks.
  if (lbads == 0) lbads = 9;
  // Refused when the byte count does not fit 64 bits: a wrapped size would be small.
  if (lbads >= 64 || nsze > (~uint64_t{0} >> lbads)) return false;
  *bytes = nsze << lbads;
  return true;
}

int kavri_os_nvme_get_info(const std::string& path, std::string* nqn, std::string* model, std::string* serial,
                           std::string* firmware, uint64_t* capacity, std::string* transport, NvmeCtrlCaps* caps) {
  if (caps != nullptr) {
    *caps = NvmeCtrlCaps{};
    caps->queue_len = kNvmeCapsUnknownQueueLen;
  }
  DWORD error = 0;
  HANDLE h = open_storage_path(path, &error);
  // The Windows error is returned negated, so callers can meet values other than -2 and -22.
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(error);
  std::unique_ptr<uint8_t[]> id(new uint8_t[4096]);
  int rc = nvme_identify_ctrl(h, id.get());
  if (rc < 0) {
    CloseHandle(h);
    return rc;
  }
  // The controller's texts are whatever bytes it holds: made UTF-8 here, before they name
  // a drive or reach a reply.
  const auto text = [&id](size_t at, size_t length) {
    return valid_utf8(std::string_view(reinterpret_cast<const char*>(id.get() + at), length));
  };
  *nqn = valid_utf8(nvme_nqn_from_identify(id.get()));
  *model = text(24, 40);
  *serial = text(4, 20);
  *firmware = text(64, 8);
  *transport = "pcie";
  // Reuses the buffer, so the controller's texts must have been taken out before this call. If it
  // fails, the texts are already set while the capacity is not.
  rc = nvme_identify_ns(h, 1, id.get());
  if (rc != 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    CloseHandle(h);
    return rc;
  }
  uint64_t bytes = 0;
  if (!nvme_capacity_from_identify(id.get(), &bytes)) {
    spdlog::error("Failed to identify {} ns: LBA data size not supported", path);
    CloseHandle(h);
    return -22;
  }
  *capacity = bytes;
  CloseHandle(h);
  return 0;
}

// Writes *path only on a match. A controller that cannot be read is skipped, so -2 means that none
// answered with this NQN, not that no such controller exists.
int get_devpath_by_nqn(const std::string& nqn, std::string* path, bool bound) {
  std::string wanted = nqn;
  rtrim(wanted, " ");
  std::set<std::string> paths;
  const int rc = kavri_os_nvme_list(&paths, bound);
  if (rc < 0) {
    spdlog::error("kavri_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const std::string& p : paths) {
    std::string found, model, serial, firmware, transport;
    uint64_t capacity = 0;
    const int r = kavri_os_nvme_get_info(p, &found, &model, &serial, &firmware, &capacity, &transport);
    if (r != 0) {
      spdlog::debug("kavri_os_nvme_get_info failed: {}", r);
      continue;
    }
    // Trailing blanks are gone on both sides; the comparison is exact otherwise, including case.
    // If two controllers report the same NQN, the first in path order wins.
    if (found == wanted) {
      *path = p;
      return 0;
    }
  }
  return -2;
}

int get_bdf_by_nqn(const std::string& nqn, PciBdf* bdf, bool bound) {
  std::string path;
  int rc = get_devpath_by_nqn(nqn, &path, bound);
  if (rc != 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA device{};
  rc = open_interface_device(path, &set, &device);
  WideString location;
  if (rc == 0) {
    if (const DWORD error = read_string_property(set, &device, DEVPKEY_Device_LocationInfo, kLocationBytes, &location);
        error != ERROR_SUCCESS) {
      spdlog::error("SetupDiGetDeviceProperty failed: {}", error);
      rc = -22;
    }
  }
  // A location that does not fit the pattern is no error here: *bdf becomes 0 and the result is
  // still 0.
  if (rc == 0) parse_pci_location(location, bdf);
  if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// Gives the location of the device's parent, not of the controller. The first device list yields
// the parent's instance ID, and a second one opens the parent to read its location.
int get_slot_bdf_by_nqn(const std::string& nqn, PciBdf* bdf, bool bound) {
  std::string path;
  int rc = get_devpath_by_nqn(nqn, &path, bound);
  if (rc != 0) {
    spdlog::error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA device{};
  rc = open_interface_device(path, &set, &device);
  WideString parent;
  if (rc == 0) {
    if (const DWORD error = read_string_property(set, &device, DEVPKEY_Device_Parent, kLocationBytes, &parent);
        error != ERROR_SUCCESS) {
      spdlog::warn("SetupDiGetDeviceProperty failed: {}", error);
      rc = -22;
    }
  }
  if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  if (rc != 0) return rc;

  set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  SP_DEVINFO_DATA slot{};
  slot.cbSize = sizeof(slot);
  WideString location;
  // The parent is known by instance ID and not by interface path, which is why
  // open_interface_device does not serve here.
  if (!SetupDiOpenDeviceInfoW(set, parent.c_str(), nullptr, 0, &slot)) {
    spdlog::error("SetupDiOpenDeviceInfoW failed: {}", GetLastError());
    rc = -2;
  } else if (const DWORD error = read_string_property(set, &slot, DEVPKEY_Device_LocationInfo, kLocationBytes, &location);
             error != ERROR_SUCCESS) {
    spdlog::warn("Get parent device location info failed: {}", error);
    rc = -22;
  } else {
    parse_pci_location(location, bdf);
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// "PCI bus 3, device 0, function 1" gives the runs 3, 0, 1; an empty segment is put in front and
// the result is 0x030001. Text that does not match leaves *bdf at 0.
void parse_pci_location(const WideString& text, PciBdf* bdf) {
  *bdf = 0;
  // The location text is ASCII; anything else cannot match the pattern either way.
  std::string narrow;
  for (WCHAR c : text) {
    if (c > 0x7F) return;
    narrow.push_back(static_cast<char>(c));
  }
  // The pattern ^PCI[^0-9]*(\d*)[^0-9]+(\d+)[^0-9]+(\d+)[^0-9]+(\d+)$ by hand: after
  // "PCI" the text is runs of digits between runs of other characters and must end in
  // digits; four runs are segment, bus, device, function; with three the segment is empty,
  // which needs something other than a digit right after "PCI".
  if (narrow.compare(0, 3, "PCI") != 0) return;
  std::vector<std::string> runs;
  bool leading_other = false;
  for (size_t i = 3; i < narrow.size();) {
    const bool digit = narrow[i] >= '0' && narrow[i] <= '9';
    size_t j = i;
    while (j < narrow.size() && (narrow[j] >= '0' && narrow[j] <= '9') == digit) ++j;
    if (digit) {
      runs.push_back(narrow.substr(i, j - i));
    } else if (i == 3) {
      // Set only when the character right after "PCI" is not a digit; "PCI1 2 3" therefore has
      // three runs but does not match.
      leading_other = true;
    }
    i = j;
  }
  const bool ends_in_digit = !narrow.empty() && narrow.back() >= '0' && narrow.back() <= '9';
  if (!ends_in_digit) return;
  if (runs.size() == 3 && leading_other) {
    // The empty run has no digits to add, so the segment stays 0.
    runs.insert(runs.begin(), std::string());
  } else if (runs.size() != 4) {
    return;
  }
  uint64_t v[4] = {};
  for (int i = 0; i < 4; ++i) {
    for (char c : runs[i]) {
      v[i] = v[i] * 10 + static_cast<uint64_t>(c - '0');
      // Checked after each digit, so the value is below 2^32 before the next multiplication by ten
      // and cannot wrap in 64 bits.
      if (v[i] > 0xFFFFFFFFu) {
        spdlog::warn("PCI location {} has a number out of range", narrow);
        return;
      }
    }
  }
  *bdf = ((v[0] & 0x1FFFF) << 24) | ((v[1] & 0xFF) << 16) | ((v[2] & 0xFF) << 8) | (v[3] & 0xFF);
}

// Prints in hexadecimal, while the location text is read as decimal: 0x030001 becomes
// "00000:03:00.1", and bus 16 is shown as "10". Five digits hold the 17-bit segment.
std::string pci_location_text(PciBdf bdf) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%05x:%02x:%02x.%x", static_cast<unsigned>((bdf >> 24) & 0x1FFFF),
                static_cast<unsigned>((bdf >> 16) & 0xFF), static_cast<unsigned>((bdf >> 8) & 0xFF),
                static_cast<unsigned>(bdf & 0xFF));
  return buf;
}

int get_numa_node_by_nqn(const std::string& nqn, int* node) {
  std::string path;
  // The controller may be on either driver; the bound ones are searched only if the inbox search
  // fails.
  if (get_devpath_by_nqn(nqn, &path, false) != 0 && get_devpath_by_nqn(nqn, &path, true) != 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return -2;
  }
  return get_numa_node_by_path(path, node);
}

// The node is set to -1 first, so that is what the caller finds after a failure.
int get_numa_node_by_path(const std::string& path, int* node) {
  *node = -1;
  DWORD error = 0;
  HANDLE h = open_storage_path(path, &error);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(error);
  USHORT number = 0;
  int rc = 0;
  if (GetNumaNodeNumberFromHandle(h, &number)) {
    *node = number;
  } else {
    // Read before CloseHandle, which could replace the thread's last error.
    rc = -static_cast<int>(GetLastError());
  }
  CloseHandle(h);
  return rc;
}

}  // namespace kavri
