/*
 * Finds the machine's disks and reads their identity, model and size through Windows storage
 * requests, and also flushes them and moves raw data. Disk paths come from SetupAPI; a path is
 * opened, queried with a DeviceIoControl call, and the reply is handed to a parser that takes only
 * bytes and a length. Most functions return 0 or a negative error number and fill their output
 * arguments only on success. The one piece of shared state is the set of system disk identities,
 * which is filled under its own mutex and then reused.
 */
#include "kavriserver/platform/disk_storage.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kavriserver/platform/malloc_buffer.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/setupapi_read.h"
#include "kavriserver/platform/text_conv.h"

namespace kavri {

namespace {

// Serves as both input and output length of a property query. Callers cut the reply length to it,
// so the parsers stay inside the allocation.
constexpr size_t kQueryBufferSize = 1036;
constexpr size_t kMaxWwid = 255;

using Buffer = MallocBuffer;

// Copies instead of casting, because a reply's fields need not be aligned for a direct 32-bit
// read.
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// A property query in a zeroed buffer, sent with the same buffer as input and output.
// False when the request fails; *returned is the reply's length.
bool query_property(HANDLE handle, DWORD property, uint8_t* buffer, DWORD* returned) {
  // Only two fields are set, so the rest of the request relies on the caller's zeroed buffer. The
  // reply then overwrites the request.
  auto* query = reinterpret_cast<STORAGE_PROPERTY_QUERY*>(buffer);
  query->PropertyId = property;
  query->QueryType = PropertyStandardQuery;
  *returned = 0;
  return DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer, static_cast<DWORD>(kQueryBufferSize), buffer,
                         static_cast<DWORD>(kQueryBufferSize), returned, nullptr) != FALSE;
}

// Takes a UTF-8 path. The caller owns the handle and must close it; on failure it is
// INVALID_HANDLE_VALUE and GetLastError holds the reason.
HANDLE open_disk_w(const std::string& path) {
  const WideString wide = to_wide(path.c_str(), CP_UTF8);
  return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Each byte becomes two digits, leading zero included, so 0A FF gives "0AFF" and the length of the
// text depends only on n.
std::string hex_upper(const uint8_t* p, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof(buf), "%02hhX", p[i]);
    out += buf;
  }
  return out;
}

// The identifier's bytes up to its first zero, as the text of a name.
std::string text_bytes(const uint8_t* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  return std::string(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : n);
}

// A text shorter than the prefix does not match. The casts keep tolower away from negative values,
// which it does not accept.
bool begins_with_nocase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::mutex system_disk_mutex;
std::set<std::string> system_disk_ids;  // guarded by system_disk_mutex; filled once

}  // namespace

// Returns -12 when memory runs out, -22 when the request fails or the reply is malformed, and -2
// when the disk names no product.
int scsi_get_dev_model(HANDLE handle, std::string* model) {
  Buffer buffer(static_cast<uint8_t*>(std::calloc(1, kQueryBufferSize)));
  if (!buffer) {
    spdlog::error("scsi_get_dev_model: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!query_property(handle, StorageDeviceProperty, buffer.get(), &returned)) {
    spdlog::error("scsi_get_dev_model: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  return model_from_device_descriptor(buffer.get(), std::min<size_t>(returned, kQueryBufferSize), model);
}

// Works on bytes alone, without a handle. limit is the number of valid bytes at d, and *model
// changes only on success.
int model_from_device_descriptor(const uint8_t* d, size_t limit, std::string* model) {
  // A reply that reaches ProductRevisionOffset holds all of ProductIdOffset, the field just before
  // it, which is read next.
  if (limit < offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset) ||
      rd32(d) != sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
    spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
    return -22;
  }
  const uint32_t product = rd32(d + offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset));
  if (product == 0) {
    spdlog::error("scsi_get_dev_model: no product id found");
    return -2;
  }
  // The offset comes from the device. At least one byte must follow it within the reply, otherwise
  // limit - product would be zero or wrap round.
  if (product >= limit) {
    spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
    return -22;
  }
  // A text without its terminator ends with the reply; the disk's bytes are made UTF-8.
  *model = valid_utf8(text_bytes(d + product, limit - product));
  return 0;
}

// Walks the identifiers and keeps one as the WWID. A later acceptable one replaces an earlier one,
// with two exceptions: a vendor id replaces nothing but another vendor id, and an EUI-64 is passed
// over once an NAA name was taken. So vendor id, EUI-64, NAA ends with the NAA name, and NAA
// followed by EUI-64 keeps the NAA name. Without a usable identifier it returns -2 and leaves
// *wwid alone.
int wwid_from_id_descriptor(const uint8_t* d, size_t size, std::string* wwid) {
  constexpr size_t kIdsAt = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
  constexpr size_t kIdHead = offsetof(STORAGE_IDENTIFIER, Identifier);
  if (size < kIdsAt || rd32(d) != 16) {
    spdlog::error("scsi_get_dev_wwid: data descriptor header not valid.");
    return -22;
  }
  const uint32_t count = rd32(d + 8);
  if (count == 0) return -2;
  std::string taken;
  uint32_t last_type = 0;
  bool naa_taken = false;
  size_t at = kIdsAt;
  for (uint32_t i = 0; i < count; ++i) {
    // The fixed head must lie inside the reply before its fields are read. Breaking off, here and
    // below, keeps what was taken so far.
    if (at + kIdHead > size) {
      spdlog::warn("scsi_get_dev_wwid: identifier {} lies outside the reply", i);
      break;
    }
    const uint8_t* id = d + at;
    const uint32_t type = rd32(id + 4);
    const uint16_t length = rd16(id + 8);
    const uint16_t next = rd16(id + 10);
    const uint32_t association = rd32(id + 12);
    // The head is 16 bytes, so an 8-byte identifier at offset 12 needs a reply of at least 36
    // bytes.
    if (at + kIdHead + length > size) {
      spdlog::warn("scsi_get_dev_wwid: identifier {} of {} bytes lies outside the reply", i, length);
      break;
    }
    const uint8_t* bytes = id + kIdHead;
    std::string text;
    bool accept = false;
    // Identifiers that belong to a port or target are skipped, since they do not name the disk
    // itself.
    if (association == StorageIdAssocDevice) {
      switch (type) {
        case StorageIdTypeVendorId:
          // Weakest choice: it is used only until an identifier of another type has been taken.
          if (taken.empty() || last_type == StorageIdTypeVendorId) {
            text = "t10." + valid_utf8(text_bytes(bytes, length));
            accept = true;
          }
          break;
        case StorageIdTypeEUI64:
          if (!naa_taken && (length == 8 || length == 12 || length == 16)) {
            // Hexadecimal: the raw bytes would end early at a zero byte (two disks that
            // differ only after it would share a WWID) and are not UTF-8, which the
            // configuration and every API message carrying the WWID require.
            text = "eui." + hex_upper(bytes, length);
            accept = true;
          }
          break;
        case StorageIdTypeFCPHName:
          // Accepted whatever was taken before. The text is "naa." with 16 or 32 digits.
          if (length == 8 || length == 16) {
            text = "naa." + hex_upper(bytes, length);
            accept = true;
          }
          break;
        case StorageIdTypeScsiNameString:
          text = valid_utf8(text_bytes(bytes, length));
          accept = true;
          break;
        default:
          break;
      }
    }
    // Passed over whole, not shortened, because two long names could become equal once cut. An
    // identifier taken earlier stays in force.
    if (accept && text.size() > kMaxWwid) {
      spdlog::warn("scsi_get_dev_wwid: identifier {} is longer than {} characters; passed over", i, kMaxWwid);
      accept = false;
    }
    if (accept) {
      taken = text;
      last_type = type;
      // Stays set even if a SCSI name string replaces the NAA name later, so an EUI-64 after that
      // is still refused.
      naa_taken = naa_taken || type == StorageIdTypeFCPHName;
    }
    // A distance of 0, or one shorter than the head, would repeat or overlap this identifier.
    if (next < kIdHead) break;  // no way on to the next identifier
    at += next;
  }
  if (taken.empty()) return -2;
  *wwid = taken;
  return 0;
}

// Sends the query and leaves the choice to wwid_from_id_descriptor. Returns -12 without memory,
// -22 for a failed request or bad header, and -2 when no identifier fits.
int scsi_get_dev_wwid(HANDLE handle, std::string* wwid) {
  Buffer buffer(static_cast<uint8_t*>(std::calloc(1, kQueryBufferSize)));
  if (!buffer) {
    spdlog::error("scsi_get_dev_wwid: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!query_property(handle, StorageDeviceIdProperty, buffer.get(), &returned)) {
    spdlog::error("scsi_get_dev_wwid: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  return wwid_from_id_descriptor(buffer.get(), std::min<size_t>(returned, kQueryBufferSize), wwid);
}

int scsi_get_dev_size(HANDLE handle, uint64_t* bytes) {
  GET_LENGTH_INFORMATION info{};
  DWORD returned = 0;
  // A call that succeeds with a short reply counts as failed too, so *bytes is not set from a
  // partly filled structure.
  if (!DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned, nullptr) ||
      returned < sizeof(info)) {
    return -5;
  }
  *bytes = static_cast<uint64_t>(info.Length.QuadPart);
  return 0;
}

// Asks for identity, model and size on one handle. Size and identity are required, while a missing
// model is only logged. If both required ones fail, the size error is returned.
int scsi_get_dev_info(const std::string& path, std::string* wwid, std::string* model, uint64_t* size,
                      uint8_t* flag) {
  *flag = 0;
  HANDLE h = open_disk_w(path);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved at once, because logging may make system calls that replace the last error.
    const DWORD error = GetLastError();
    spdlog::error("Failed to CreateFile {}: {}", path, error);
    // Here the result is the negated Windows error number, for example -2 for a file not found;
    // the later returns use this file's own numbers.
    return -static_cast<int>(error);
  }
  const int wwid_rc = scsi_get_dev_wwid(h, wwid);
  if (wwid_rc != 0) spdlog::warn("Faid to get WWID of {}: {}", path, wwid_rc);
  const int model_rc = scsi_get_dev_model(h, model);
  if (model_rc != 0) spdlog::warn("Faid to get model of {}: {}", path, model_rc);
  const int rc = scsi_get_dev_size(h, size);
  if (rc != 0) spdlog::error("Faid to get size of {}: {}", path, rc);
  CloseHandle(h);
  if (rc != 0) return rc;
  // A disk without an identity cannot be told from another one.
  if (wwid_rc != 0) return wwid_rc < 0 ? wwid_rc : -2;
  return 0;
}

// Adds to paths, without clearing it, the present disks that match both filters: own asks for a
// friendly name beginning with "kavri", nvme for an NVMe vendor part in the path. A disk whose
// name or path cannot be read is left out. The result is 0 in every case, even if the device list
// could not be opened.
int list_disks(std::set<std::string>* paths, bool own, bool nvme) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiGetClassDevs failed: {}", GetLastError());
    return 0;
  }
  SP_DEVINFO_DATA device{};
  // SetupAPI checks cbSize and rejects the structure if it is not set; the same holds for the
  // interface data below.
  device.cbSize = sizeof(device);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    WideString name;
    if (read_string_property(set, &device, DEVPKEY_Device_FriendlyName, 8192, &name) != ERROR_SUCCESS) continue;
    // Skips the disk when its kind differs from the one asked for: with own false a "KAVRI ..."
    // disk is dropped, with own true all the others are.
    if (begins_with_nocase(to_narrow(name.c_str(), CP_UTF8), "kavri") != own) continue;
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof(itf);
    // Index 0 asks for the device's first disk interface only, so a device adds at most one path.
    if (!SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_DISK, 0, &itf)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    WideString wide;
    if (read_interface_path(set, &itf, &wide) != ERROR_SUCCESS) continue;
    const std::string path = to_narrow(wide.c_str(), CP_UTF8);
    const bool is_nvme = path.find("ven_nvme") != std::string::npos || path.find("VEN_NVME") != std::string::npos;
    if (is_nvme == nvme) paths->insert(path);
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

int scsi_list_disks(std::set<std::string>* paths) { return list_disks(paths, false, false); }

// Picks the way to identify a disk from the start of its device path, ignoring case: NVMe paths go
// to the NVMe query, this product's own disks are refused with -22, and the rest are treated as
// SCSI. *drive_type is set before the query, so it holds a value even when that query fails, but
// not when -22 comes from the refusal.
int probe_disk_path(const std::string& path, std::string* id, uint32_t* drive_type) {
  if (begins_with_nocase(path, "\\\\?\\scsi#disk&ven_nvme")) {
    *drive_type = kDriveTypeNvmePci;
    std::string model, serial, firmware, transport;
    uint64_t capacity = 0;
    const int rc = kavri_os_nvme_get_info(path, id, &model, &serial, &firmware, &capacity, &transport);
    return rc < 0 ? rc : 0;
  }
  if (begins_with_nocase(path, "\\\\?\\scsi#disk&ven_kavri")) return -22;
  *drive_type = kDriveTypeScsi;
  std::string model;
  uint64_t size = 0;
  uint8_t flag = 0;
  const int rc = scsi_get_dev_info(path, id, &model, &size, &flag);
  return rc < 0 ? rc : 0;
}

// Collects the numbers of all disks that carry a volume, then looks up the number of the disk at
// path. If that disk cannot be opened or gives no number, the answer is true.
bool is_disk_in_use(const std::string& path, uint32_t drive_type) {
  std::set<DWORD> in_use;
  std::vector<char> name(1024, 0);
  HANDLE search = FindFirstVolumeA(name.data(), static_cast<DWORD>(name.size()));
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string volume(name.data(), strnlen(name.data(), name.size()));
      // Volume names are listed with a trailing backslash. With it CreateFile would open the root
      // folder, not the volume, and the extents request needs the volume.
      if (!volume.empty() && volume.back() == '\\') volume.pop_back();
      // Access 0 is enough to ask for the extents and does not need the right to read the volume.
      HANDLE h = CreateFileA(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        spdlog::error("open {} failed. last error = 0x{:08X}", volume, GetLastError());
        // In a do-while loop this jumps to the condition, so the search moves on to the next
        // volume.
        continue;
      }
      std::vector<uint8_t> out(1024, 0);
      DWORD returned = 0;
      if (!DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out.data(),
                           static_cast<DWORD>(out.size()), &returned, nullptr)) {
        spdlog::error("{} IOCTL failed. last error = 0x{:08X}", volume, GetLastError());
      } else if (returned >= offsetof(VOLUME_DISK_EXTENTS, Extents)) {
        const uint32_t count = rd32(out.data());
        for (uint32_t i = 0; i < count; ++i) {
          const size_t at = offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT);
          // The count is followed only as far as the bytes returned. With an 8-byte head and 24
          // bytes for each extent, the 1024-byte buffer has room for 42.
          if (at + sizeof(DISK_EXTENT) > returned) break;
          // The disk number is the first field of an extent. A volume that spans several disks
          // adds each of them, and the set drops repeats.
          in_use.insert(rd32(out.data() + at));
        }
      }
      CloseHandle(h);
    } while (FindNextVolumeA(search, name.data(), static_cast<DWORD>(name.size())));
    FindVolumeClose(search);
  }
  HANDLE disk =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    spdlog::error("open {} failed. last error = 0x{:08X}", path, GetLastError());
    return true;  // unknown counts as in use: it might be the Windows disk
  }
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  const bool got = DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                                   &returned, nullptr) != FALSE &&
                   returned >= sizeof(number);
  // Logged before CloseHandle, which could change the last error.
  if (!got) spdlog::error("{} IOCTL failed. last error = 0x{:08X}", path, GetLastError());
  CloseHandle(disk);
  if (!got) return true;
  return in_use.count(number.DeviceNumber) != 0;
}

// Returns -13 if the disk cannot be opened and otherwise the result of scsi_get_dev_size; *bytes
// is set only on success.
int get_dev_total_size(const std::string& path, uint64_t* bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  const int rc = scsi_get_dev_size(h, bytes);
  CloseHandle(h);
  if (rc != 0) {
    spdlog::error("Faid to get size of {}: {}", path, rc);
    return rc;
  }
  spdlog::debug("Got total size of {} => {}", path, *bytes);
  return 0;
}

// FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE although no data is
// written. Returns -13 if the open fails and -5 if the flush fails.
int dev_flush(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  const bool flushed = FlushFileBuffers(h) != FALSE;
  // Fetched before CloseHandle, which could overwrite it.
  const DWORD error = flushed ? 0 : GetLastError();
  CloseHandle(h);
  if (!flushed) {
    spdlog::error("Failed to flush the write cache of {}: {}", path, error);
    return -5;
  }
  return 0;
}

// Moves length bytes between buffer and the disk at offset, and returns 0 only if everything was
// moved. After an error in a long transfer, the pieces before it have already been moved.
int dev_rw_at_offset(const std::string& path, void* buffer, uint64_t offset, uint64_t length, bool read) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  // Closes the handle on each return below, the early error returns included.
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  // A newly opened handle already stands at 0, so the seek is needed only for other offsets.
  if (offset != 0) {
    // The offset is passed in two halves: 0x180000000 becomes high 1 and low 0x80000000. The call
    // writes the high half of the new position back into high.
    LONG high = static_cast<LONG>(offset >> 32);
    const DWORD low = SetFilePointer(h, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
    const uint64_t reached = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
    // A low half of 0xFFFFFFFF can be a valid position as well as the error value, so the last
    // error decides between them.
    if ((low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) || reached != offset) {
      spdlog::error("SetFilePointer failed. desired offset({}), actual offset({})", offset, reached);
      return -5;
    }
  }
  constexpr uint64_t kBounce = 4096;
  std::vector<uint8_t> bounce;
  uint8_t* data = static_cast<uint8_t*>(buffer);
  uint64_t total = length;
  // Raw disk access works in whole sectors, so a short transfer goes through a zeroed 4096-byte
  // block. A 512-byte write therefore puts 4096 bytes on the disk, the last 3584 of them zero.
  if (length < kBounce) {
    bounce.assign(kBounce, 0);
    if (!read) std::memcpy(bounce.data(), buffer, length);
    data = bounce.data();
    total = kBounce;
  }
  // Long transfers go in pieces: one call moves at most 32 bits of length.
  constexpr uint64_t kPiece = 1ull << 30;
  // The file position advances with each call, so no further seek is needed. A transfer of 2.5 GiB
  // runs as pieces of 1, 1 and 0.5 GiB.
  for (uint64_t done = 0; done < total;) {
    const DWORD piece = static_cast<DWORD>(std::min(kPiece, total - done));
    DWORD moved = 0;
    const BOOL ok = read ? ReadFile(h, data + done, piece, &moved, nullptr) : WriteFile(h, data + done, piece, &moved, nullptr);
    if (!ok || moved != piece) {
      // A call that succeeds but moves too little leaves no error code, so it is reported as the
      // end of the file.
      const DWORD error = ok ? ERROR_HANDLE_EOF : GetLastError();
      if (read) {
        spdlog::error("Failed to read offset({})-({})bytes => {}", offset + done, moved, error);
      } else {
        spdlog::error("Failed to write offset({})-({})bytes => {}", offset + done, moved, error);
      }
      return -5;
    }
    done += piece;
  }
  // Reached only after a full read, so a failed short read leaves the caller's buffer unchanged.
  // Only the requested bytes are copied.
  if (read && length < kBounce) std::memcpy(buffer, bounce.data(), length);
  return 0;
}

// Opens the disks from scsi_list_disks in path order and stops at the first whose WWID is exactly
// equal; the looser wwid_equal is not applied. Returns -2 and leaves *path alone if none matches.
int scsi_get_devpath_by_wwid(const std::string& wwid, std::string* path) {
  std::set<std::string> paths;
  scsi_list_disks(&paths);
  for (const std::string& p : paths) {
    HANDLE h = open_disk_w(p);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string found;
    scsi_get_dev_wwid(h, &found);
    CloseHandle(h);
    spdlog::info("scsi_get_dev_wwid: {}: {}", p, found);
    // The query's result is not looked at: a failed one leaves found empty, and an empty WWID
    // matches nothing here.
    if (!found.empty() && found == wwid) {
      *path = p;
      return 0;
    }
  }
  return -2;
}

// Searches only this product's own disks that are not NVMe. *out is set in every case: to the
// physical drive name, to the device path if the drive number cannot be had, or to "N/A" without a
// match.
void get_physical_drive_by_wwid(const std::string& wwid, std::string* out) {
  std::set<std::string> paths;
  list_disks(&paths, true, false);
  for (const std::string& p : paths) {
    HANDLE h = open_disk_w(p);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string found;
    // The disk's WWID must be the first argument, because wwid_equal is not symmetric.
    if (scsi_get_dev_wwid(h, &found) != 0 || !wwid_equal(found, wwid)) {
      CloseHandle(h);
      continue;
    }
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned, nullptr) &&
        returned >= sizeof(number)) {
      *out = "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
    } else {
      spdlog::error("error: {}", GetLastError());
      *out = p;
    }
    CloseHandle(h);
    return;
  }
  *out = "N/A";
}

bool wwid_equal(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // A name reported as iqn.* matches the same name given as nqn.*.
  if (!a.empty() && !b.empty() && a[0] == 'i' && a.compare(1, std::string::npos, b, 1, std::string::npos) == 0) {
    return true;
  }
  // Lets a match b without a's first 12 characters: "t10.AAAAAAAAdisk7" matches "disk7", but not
  // with the arguments exchanged.
  return a.size() >= 12 && a.compare(12, std::string::npos, b) == 0;
}

// Searching backwards from position 0 can only match at the very start, so this is a prefix test.
bool is_win32_device_path(const std::string& path) { return path.rfind("\\\\?\\", 0) == 0; }

// Goes from the Windows folder to its volume and from there to the volume's name, which both the
// NVMe and the SCSI query then try to identify. The caller gets a copy, so it can use the set
// without the lock.
std::set<std::string> get_system_disk_ids() {
  // One filling for all threads: the first caller does the work, the others wait for it.
  std::lock_guard<std::mutex> lock(system_disk_mutex);
  // Only a set with entries counts as filled. If an earlier call failed or found no identity, the
  // whole search runs again.
  if (!system_disk_ids.empty()) return system_disk_ids;
  std::vector<WCHAR> windows(MAX_PATH, 0);
  if (GetWindowsDirectoryW(windows.data(), MAX_PATH) == 0) {
    spdlog::error("Failed to get Windows directory");
    return {};
  }
  spdlog::debug("win path: {}\n", to_narrow(windows.data(), CP_UTF8));
  std::vector<WCHAR> volume_path(MAX_PATH, 0);
  if (!GetVolumePathNameW(windows.data(), volume_path.data(), MAX_PATH)) {
    spdlog::error("Failed to get windows volume path: {}", GetLastError());
    return {};
  }
  spdlog::debug("vol path: {}", to_narrow(volume_path.data(), CP_UTF8));
  std::vector<WCHAR> volume_name(MAX_PATH, 0);
  if (!GetVolumeNameForVolumeMountPointW(volume_path.data(), volume_name.data(), MAX_PATH)) {
    spdlog::error("Failed to get windows volume name: {}", GetLastError());
    return {};
  }
  std::string volume = to_narrow(volume_name.data(), CP_UTF8);
  // The queries open the volume as a device, which needs the name without the backslash.
  if (!volume.empty()) volume.pop_back();  // its trailing backslash
  spdlog::debug("vol name: {}", volume);
  std::string nqn, model, serial, firmware, transport;
  uint64_t capacity = 0;
  // Failure is not logged here, as a system disk that is not NVMe is normal. The SCSI query
  // follows in either case, so the set can hold two identities for one disk.
  if (kavri_os_nvme_get_info(volume, &nqn, &model, &serial, &firmware, &capacity, &transport) == 0) {
    spdlog::debug("got nqn {}", nqn);
    if (!nqn.empty()) system_disk_ids.insert(nqn);
  }
  std::string wwid;
  uint64_t size = 0;
  uint8_t flag = 0;
  if (scsi_get_dev_info(volume, &wwid, &model, &size, &flag) == 0) {
    spdlog::debug("got wwid {}", wwid);
    system_disk_ids.insert(wwid);
  }
  return system_disk_ids;
}

// Replaces the contents of *out, so entries it held before are lost.
void get_system_disk_ids(std::set<std::string>* out) { *out = get_system_disk_ids(); }

}  // namespace kavri
