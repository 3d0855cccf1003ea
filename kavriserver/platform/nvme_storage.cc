/*
 * Sends NVMe commands as Windows storage requests and checks the replies before handing data out.
 * The read commands share one path: run_query builds a zeroed request, sends it with the same
 * buffer as input and output, and has nvme_protocol_reply decode the bytes that came back; the
 * caller then applies its own checks and copies the result. Set Features and deallocation build
 * their own requests but use the same send step. The by-path functions wrap these primitives,
 * opening a handle, closing it on each way out and turning an open error into a negative result.
 */
#include "kavriserver/platform/nvme_storage.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavriserver/platform/malloc_buffer.h"
#include "kavriserver/platform/text_conv.h"

namespace kavri {

namespace {

// The query buffer: STORAGE_PROPERTY_QUERY head, the protocol record in its additional
// parameters, then the data area.
constexpr size_t kRecordAt = offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters);
// The data offset in a record counts from the start of the record, not of the buffer, so the data
// area begins at kRecordAt + kDataOffset.
constexpr DWORD kDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
// Equal to the descriptor's size: 8 bytes before the record plus its 40 give 48. Request and reply
// thus keep their data at the same place, which lets one buffer serve for both.
constexpr size_t kHeadSize = kRecordAt + kDataOffset;
constexpr DWORD kDescriptorVersion = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);

using Buffer = MallocBuffer;

// A zeroed query for one protocol-specific request with `length` bytes of data.
Buffer make_query(DWORD data_type, DWORD value, DWORD sub_value, DWORD length, size_t* size) {
  *size = kHeadSize + length;
  // calloc clears the data area and the fields not set below. A null buffer goes back to
  // run_query, which reports it.
  Buffer buffer(static_cast<uint8_t*>(std::calloc(1, *size)));
  if (!buffer) return buffer;
  auto* query = reinterpret_cast<STORAGE_PROPERTY_QUERY*>(buffer.get());
  query->PropertyId = StorageAdapterProtocolSpecificProperty;
  query->QueryType = PropertyStandardQuery;
  auto* data = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA*>(buffer.get() + kRecordAt);
  data->ProtocolType = ProtocolTypeNvme;
  data->DataType = data_type;
  // What the two values mean depends on data_type: for Identify the kind of structure and the
  // namespace id, for a log page its id, for a feature its id and the command's dword 11.
  data->ProtocolDataRequestValue = value;
  data->ProtocolDataRequestSubValue = sub_value;
  data->ProtocolDataOffset = kDataOffset;
  data->ProtocolDataLength = length;
  return buffer;
}

// Sends `buffer` as input and output; false when the request fails (its error is then the
// last error). *returned is the reply's length, never more than the buffer.
bool send(HANDLE handle, DWORD code, void* buffer, size_t size, size_t* returned) {
  DWORD count = 0;
  // The reply overwrites the request in place, so nothing of the request may be relied on
  // afterwards.
  const bool ok = DeviceIoControl(handle, code, buffer, static_cast<DWORD>(size), buffer, static_cast<DWORD>(size),
                                  &count, nullptr) != FALSE;
  *returned = std::min<size_t>(count, size);
  return ok;
}

// Kept apart so that callers can choose their own result: a failed request is -22 for Identify and
// the log page but -5 for a feature, and a missing buffer is -12.
enum class QueryOutcome { kNoBuffer, kRequestFailed, kReplied };

// One protocol-specific query: built, sent and decoded. With kReplied, *reply describes what
// came back; its data points into *buffer.
QueryOutcome run_query(HANDLE handle, DWORD data_type, DWORD value, DWORD sub_value, DWORD length, Buffer* buffer,
                       NvmeProtocolReply* reply) {
  size_t size = 0;
  *buffer = make_query(data_type, value, sub_value, length, &size);
  if (!*buffer) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return QueryOutcome::kNoBuffer;
  }
  size_t returned = 0;
  // Returns before anything else can change the last error, which some callers log. The caller's
  // buffer must outlive the reply, whose data is a view into it.
  if (!send(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer->get(), size, &returned)) return QueryOutcome::kRequestFailed;
  *reply = nvme_protocol_reply(std::span<const uint8_t>(buffer->get(), returned));
  return QueryOutcome::kReplied;
}

}  // namespace

// Decodes in two steps: the fixed descriptor is checked first, then the range it describes. The
// state tells how far that got, so a caller can log a bad header and bad data separately.
NvmeProtocolReply nvme_protocol_reply(std::span<const uint8_t> reply) {
  NvmeProtocolReply out;
  // A reply shorter than the descriptor is turned away before a byte of it is read.
  if (reply.size() < kDescriptorVersion) return out;
  STORAGE_PROTOCOL_DATA_DESCRIPTOR d;
  std::memcpy(&d, reply.data(), sizeof(d));
  if (d.Version != kDescriptorVersion || d.Size != kDescriptorVersion) return out;
  const STORAGE_PROTOCOL_SPECIFIC_DATA& record = d.ProtocolSpecificData;
  // Holds until the range check below passes; the offset, length and dword 0 are filled in even
  // when the data lies outside.
  out.state = NvmeReplyState::kDataOutside;
  out.data_offset = record.ProtocolDataOffset;
  out.data_length = record.ProtocolDataLength;
  out.fixed_return = record.FixedProtocolReturnData;
  // 64-bit sums of 32-bit fields: no wrap-around.
  const uint64_t begin = uint64_t{kRecordAt} + record.ProtocolDataOffset;
  // For a 4096-byte Identify with offset 40, begin is 48 and the end 4144, the full query buffer.
  // A reply of 4143 bytes stays kDataOutside.
  if (begin + record.ProtocolDataLength > reply.size()) return out;
  out.state = NvmeReplyState::kData;
  out.data = reply.subspan(begin, record.ProtocolDataLength);
  return out;
}

// On success the caller owns the handle and must close it; *error is then left unwritten.
HANDLE open_storage_path(const std::string& path, DWORD* error) {
  const WideString wide = to_wide(path.c_str(), CP_UTF8);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The error is saved before logging, because the logger may make system calls that replace it.
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    spdlog::error("Failed to CreateFile {}: {}", path, *error);
  }
  return h;
}

// Asks for structure 1, the controller's own data, which needs no namespace id. `out` is written
// after the last check, so a failure leaves it as it was.
int nvme_identify_ctrl(HANDLE handle, uint8_t out[4096]) {
  Buffer buffer;
  NvmeProtocolReply reply;
  switch (run_query(handle, NVMeDataTypeIdentify, 1, 0, 4096, &buffer, &reply)) {
    case QueryOutcome::kNoBuffer:
      return -12;
    case QueryOutcome::kRequestFailed:
      spdlog::error("Identify Controller: DeviceIoControl failed: {}", GetLastError());
      return -22;
    case QueryOutcome::kReplied:
      break;
  }
  // kData proves that the reply holds as much as it describes, not that this is enough: a
  // described length of 512 would pass the decoder, so the size is tested too.
  if (reply.state != NvmeReplyState::kData || reply.data.size() < 4096) {
    spdlog::error("Get Identify Controller Data - data descriptor header not valid.");
    return -22;
  }
  // The vendor id sits in bytes 0-1 and the number of namespaces in bytes 516-519. A zero in
  // either marks a block that was not really filled in, such as one left zeroed.
  uint16_t vid = 0;
  uint32_t nn = 0;
  std::memcpy(&vid, reply.data.data(), 2);
  std::memcpy(&nn, reply.data.data() + 516, 4);
  if (vid == 0 || nn == 0) {
    spdlog::error("Get Identify Controller Data not valid.");
    return -22;
  }
  std::memcpy(out, reply.data.data(), 4096);
  return 0;
}

// Structure 0 describes one namespace, chosen by passing nsid as the sub-value.
int nvme_identify_ns(HANDLE handle, uint32_t nsid, uint8_t out[4096]) {
  Buffer buffer;
  NvmeProtocolReply reply;
  switch (run_query(handle, NVMeDataTypeIdentify, 0, nsid, 4096, &buffer, &reply)) {
    case QueryOutcome::kNoBuffer:
      return -12;
    case QueryOutcome::kRequestFailed:
      spdlog::error("Identify Namespace: DeviceIoControl failed");
      return -22;
    case QueryOutcome::kReplied:
      break;
  }
  if (reply.state == NvmeReplyState::kNoDescriptor) {
    spdlog::error("Get Identify Namespace Data - data descriptor header not valid.");
    return -22;
  }
  if (reply.state != NvmeReplyState::kData || reply.data_offset > kDataOffset || reply.data.size() < 4096) {
    spdlog::error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(out, reply.data.data(), 4096);
  return 0;
}

// Log page 2 is the SMART / health log. A failed request is returned without a message here,
// unlike in the Identify functions; a bad reply is logged.
int nvme_get_smart_log(HANDLE handle, uint8_t out[512]) {
  Buffer buffer;
  NvmeProtocolReply reply;
  switch (run_query(handle, NVMeDataTypeLogPage, 2, 0, 512, &buffer, &reply)) {
    case QueryOutcome::kNoBuffer:
      return -12;
    case QueryOutcome::kRequestFailed:
      return -22;
    case QueryOutcome::kReplied:
      break;
  }
  if (reply.state != NvmeReplyState::kData || reply.data.size() < 512) {
    spdlog::error("Get SMART Data - data descriptor header not valid.");
    return -22;
  }
  std::memcpy(out, reply.data.data(), 512);
  return 0;
}

// The feature's value arrives in the completion's dword 0, so *result comes from fixed_return. The
// four data bytes are requested and checked but not read.
int nvme_get_feature(HANDLE handle, uint32_t feature, uint32_t cdw11, uint32_t* result) {
  Buffer buffer;
  NvmeProtocolReply reply;
  switch (run_query(handle, NVMeDataTypeFeature, feature, cdw11, 4, &buffer, &reply)) {
    case QueryOutcome::kNoBuffer:
      return -12;
    case QueryOutcome::kRequestFailed:
      spdlog::error("nvme_get_feature: DeviceIoControl failed: {}", GetLastError());
      return -5;
    case QueryOutcome::kReplied:
      break;
  }
  if (reply.state == NvmeReplyState::kNoDescriptor) {
    spdlog::error("nvme_get_featulre: Data descriptor header not valid.");
    return -22;
  }
  // An offset below 40 would place the data inside the record itself.
  if (reply.state != NvmeReplyState::kData || reply.data_offset < kDataOffset || reply.data.size() < 4) {
    spdlog::error("nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and offset.");
    return -22;
  }
  *result = reply.fixed_return;
  return 0;
}

// The new value travels in the record's sub-value field, and the reply is judged by its descriptor
// head alone.
int nvme_set_feature(HANDLE handle, uint32_t feature, uint32_t value) {
  constexpr size_t kSetRecordAt = offsetof(STORAGE_PROPERTY_SET, AdditionalParameters);
  constexpr size_t kSize = kSetRecordAt + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) + 4;
  Buffer buffer(static_cast<uint8_t*>(std::calloc(1, kSize)));
  if (!buffer) {
    spdlog::error("nvme_set_feature: failed to alloc buffer: {}", GetLastError());
    return -12;
  }
  auto* set = reinterpret_cast<STORAGE_PROPERTY_SET*>(buffer.get());
  set->PropertyId = StorageAdapterProtocolSpecificProperty;
  set->SetType = PropertyStandardSet;
  auto* data = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA_EXT*>(buffer.get() + kSetRecordAt);
  data->ProtocolType = ProtocolTypeNvme;
  data->DataType = NVMeDataTypeFeature;
  data->ProtocolDataValue = feature;
  data->ProtocolDataSubValue = value;
  data->ProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
  data->ProtocolDataLength = 4;
  size_t returned = 0;
  if (!send(handle, IOCTL_STORAGE_SET_PROPERTY, buffer.get(), kSize, &returned)) {
    spdlog::error("nvme_set_feature: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  // The buffer is longer than these 8 bytes, so copying before the length check stays inside it.
  // `returned` then tells whether the two words are a reply or leftovers of the request, whose
  // first words lie in the same place.
  uint32_t head[2];
  std::memcpy(head, buffer.get(), sizeof(head));
  if (returned < sizeof(head) || head[0] != kDescriptorVersion || head[1] != kDescriptorVersion) {
    spdlog::error("nvme_set_featulre: Data descriptor header not valid.");
    return -22;
  }
  return 0;
}

int nvme_dealloc(HANDLE handle, uint64_t sectors) {
  // With a range the record is followed by one DEVICE_DATA_SET_RANGE, 8-byte aligned.
  constexpr size_t kRangeAt = (sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) + 7) & ~size_t{7};
  // The attributes take 28 bytes, rounded up to 32 for the range, so a request with a range is 32
  // + 16 = 48 bytes and one for the whole drive 28.
  const size_t size = sectors == 0 ? sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) : kRangeAt + sizeof(DEVICE_DATA_SET_RANGE);
  // The limit is 2^54 - 1 sectors. Times 512 that is 2^63 - 512, so the shift below cannot
  // overflow and the length also fits a signed 64-bit number.
  if (sectors > (~uint64_t{0} >> 10)) {
    spdlog::error("nvme_dealloc: {} sectors do not fit a byte range", sectors);
    return -22;
  }
  Buffer buffer(static_cast<uint8_t*>(std::calloc(1, size)));
  if (!buffer) {
    spdlog::error("nvme_dealloc: failed to alloc buffer: {}", GetLastError());
    return -12;
  }
  auto* attrs = reinterpret_cast<DEVICE_MANAGE_DATA_SET_ATTRIBUTES*>(buffer.get());
  attrs->Size = sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES);
  attrs->Action = DeviceDsmAction_Trim;
  // The flag replaces an explicit range; the range offset and length keep the 0 that calloc gave
  // them.
  if (sectors == 0) {
    attrs->Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
  } else {
    attrs->Flags = DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
    attrs->DataSetRangesOffset = kRangeAt;
    attrs->DataSetRangesLength = sizeof(DEVICE_DATA_SET_RANGE);
    // The range starts at byte 0; 2048 sectors become 1,048,576 bytes.
    DEVICE_DATA_SET_RANGE range{0, sectors << 9};
    std::memcpy(buffer.get() + kRangeAt, &range, sizeof(range));
  }
  size_t returned = 0;
  if (!send(handle, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, buffer.get(), size, &returned)) {
    spdlog::error("nvme_dealloc: DeviceIoControl failed");
    return -22;
  }
  return 0;
}

int nvme_dealloc_by_path(const std::string& path, uint64_t sectors, uint32_t nsid) {
  DWORD error = 0;
  HANDLE h = open_storage_path(path, &error);
  // No handle exists to close here. Windows error 2, file not found, is returned as -2.
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(error);
  const int rc = nvme_dealloc(h, sectors);
  if (rc != 0) spdlog::debug("deallocating namespace {} of {} failed: {}", nsid, path, rc);
  CloseHandle(h);
  return rc;
}

// Collects the flags from two Identify calls that share one 4096-byte buffer, the controller's
// first and then the namespace's.
int nvme_get_support_by_path(const std::string& path, uint64_t* flags, uint32_t nsid) {
  DWORD error = 0;
  HANDLE h = open_storage_path(path, &error);
  // When the path does not open, *flags keeps the caller's value; clearing starts after this
  // point.
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(error);
  *flags = 0;
  std::unique_ptr<uint8_t[]> id(new uint8_t[4096]);
  int rc = nvme_identify_ctrl(h, id.get());
  if (rc < 0) {
    spdlog::error("Failed to identify {}: {}", path, rc);
    CloseHandle(h);
    return rc;
  }
  // Identify fields are little-endian: bytes 0x08, 0x00 at 256 give 0x0008, whose bit 3 reports
  // namespace management.
  const uint16_t oacs = static_cast<uint16_t>(id[256] | (id[257] << 8));
  const uint16_t oncs = static_cast<uint16_t>(id[520] | (id[521] << 8));
  if (oacs & (1u << 3)) *flags |= NVME_SUPPORT_NS_MGMT;
  if (oncs & (1u << 2)) *flags |= NVME_SUPPORT_DSM;
  if (oncs & (1u << 3)) *flags |= NVME_SUPPORT_WRITE_ZEROES;
  if (oncs & (1u << 0)) *flags |= NVME_SUPPORT_COMPARE;
  if (id[525] & 1) *flags |= NVME_SUPPORT_VWC;
  // Overwrites the controller data in `id`, so the controller's flags must have been taken by now.
  // If this fails, they stay set in *flags beside the negative result.
  rc = nvme_identify_ns(h, nsid, id.get());
  if (rc != 0) {
    spdlog::error("Failed to identify {} ns {}: {}", path, nsid, rc);
    CloseHandle(h);
    return rc;
  }
  // The low three bits of byte 33 tell what deallocated blocks read as, and 1 stands for zeroes.
  // The higher bits are masked off, so 0x09 counts as well.
  if ((id[33] & 7) == 1) *flags |= NVME_SUPPORT_DEALLOC_ZEROES;
  CloseHandle(h);
  return 0;
}

// Turns the WWID's digits into bytes, then identifies the controller's namespaces in turn until
// one holds those bytes.
uint32_t nvme_disk_nsid(const std::string& path, const std::string& wwid) {
  // Namespaces looked at, at most: a controller reports up to 2^32 - 1.
  constexpr uint32_t kMostNamespaces = 1024;
  std::vector<uint8_t> named;
  // 16 digits make the 8 bytes of an EUI-64 and 32 the 16 bytes of an NGUID; other lengths leave
  // `named` empty.
  if (wwid.rfind("eui.", 0) == 0 && (wwid.size() == 4 + 16 || wwid.size() == 4 + 32)) {
    for (size_t i = 4; i + 1 < wwid.size(); i += 2) {
      const std::string pair = wwid.substr(i, 2);
      // Checked first because std::stoul would accept a sign or leading blank and throw on a pair
      // without digits. One bad pair discards the bytes gathered so far.
      if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        named.clear();
        break;
      }
      named.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
  }
  // Decided without opening the device, so such a disk gets 1 even if its path could not be
  // opened.
  if (named.empty()) return 1;
  DWORD error = 0;
  HANDLE h = open_storage_path(path, &error);
  if (h == INVALID_HANDLE_VALUE) return 0;
  std::unique_ptr<uint8_t[]> id(new uint8_t[4096]);
  if (nvme_identify_ctrl(h, id.get()) != 0) {
    CloseHandle(h);
    return 0;
  }
  uint32_t count = 0;
  // The namespace count has to be read before the loop reuses `id` for namespace data.
  std::memcpy(&count, id.get() + 516, 4);
  // Also the answer when no namespace matches, including one whose id lies beyond the search
  // limit.
  uint32_t found = 1;
  // EUI-64 at byte 120 of Identify Namespace, NGUID at byte 104.
  const size_t at = named.size() == 8 ? 120 : 104;
  for (uint32_t nsid = 1; nsid <= std::min(count, kMostNamespaces); ++nsid) {
    if (nvme_identify_ns(h, nsid, id.get()) != 0) continue;  // not an active namespace
    // Bytes are compared in stored order: the first two digits after "eui." must equal the first
    // byte of the identifier.
    if (std::memcmp(id.get() + at, named.data(), named.size()) == 0) {
      found = nsid;
      break;
    }
  }
  CloseHandle(h);
  return found;
}

int nvme_get_smart_by_path(const std::string& path, uint8_t out[512]) {
  DWORD error = 0;
  HANDLE h = open_storage_path(path, &error);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(error);
  uint8_t log[512];
  const int rc = nvme_get_smart_log(h, log);
  if (rc == 0) std::memcpy(out, log, sizeof(log));
  CloseHandle(h);
  return rc;
}

int nvme_get_vwc_by_path(const std::string& path, bool* enabled) {
  DWORD error = 0;
  HANDLE h = open_storage_path(path, &error);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(error);
  uint32_t dw0 = 0;
  const int rc = nvme_get_feature(h, kNvmeFeatureVolatileWriteCache, 0, &dw0);
  // Any non-zero dword counts as enabled; *enabled is untouched on failure.
  if (rc == 0) *enabled = dw0 != 0;
  CloseHandle(h);
  return rc;
}

int nvme_set_vwc_by_path(const std::string& path, uint8_t value) {
  DWORD error = 0;
  HANDLE h = open_storage_path(path, &error);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(error);
  // The byte is passed on as it is, not reduced to 0 or 1; in this feature bit 0 switches the
  // cache on.
  const int rc = nvme_set_feature(h, kNvmeFeatureVolatileWriteCache, value);
  CloseHandle(h);
  return rc;
}

}  // namespace kavri
