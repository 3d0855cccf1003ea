#pragma once

// NVMe admin commands sent through the Windows storage stack to a controller (or a disk)
// that the inbox driver serves: Identify, the SMART / health log, Get and Set Features and
// deallocation.

#include <cstdint>
#include <span>
#include <string>

#include "port/win32.h"

namespace kavri {

// Optional-command support of a controller, as nvme_get_support_by_path reports it.
inline constexpr uint64_t NVME_SUPPORT_NS_MGMT = 0x01;         // OACS bit 3
inline constexpr uint64_t NVME_SUPPORT_DSM = 0x02;             // ONCS bit 2: Dataset Management
inline constexpr uint64_t NVME_SUPPORT_DEALLOC_ZEROES = 0x04;  // the namespace's DLFEAT reads zeroes
inline constexpr uint64_t NVME_SUPPORT_WRITE_ZEROES = 0x08;    // ONCS bit 3
inline constexpr uint64_t NVME_SUPPORT_COMPARE = 0x10;         // ONCS bit 0
inline constexpr uint64_t NVME_SUPPORT_VWC = 0x20;             // VWC bit 0

inline constexpr uint32_t kNvmeFeatureVolatileWriteCache = 6;

// What a protocol-data reply (the NVMe protocol-specific storage query) holds.
enum class NvmeReplyState {
  kNoDescriptor,  // shorter than the descriptor, or its Version / Size is not 48
  kDataOutside,   // the data it describes does not lie inside the bytes that came back
  kData,
};
struct NvmeProtocolReply {
  NvmeReplyState state = NvmeReplyState::kNoDescriptor;
  // The descriptor's fields (0 with kNoDescriptor): data offset from the start of the
  // protocol record, data length, and the completion's dword 0.
  uint32_t data_offset = 0;
  uint32_t data_length = 0;
  uint32_t fixed_return = 0;
  std::span<const uint8_t> data;  // with kData: inside `reply`, exactly the length described
};
// Decodes the bytes a query returned (the buffer's first bytes, as many as the request
// reported). Reads nothing outside `reply`.
NvmeProtocolReply nvme_protocol_reply(std::span<const uint8_t> reply);

// Primitives on an open handle. 0 on success; -22 when the stack refused the request or
// its reply did not pass the checks; -12 when no request buffer could be allocated; the
// feature commands give -5 when the request itself failed. A reply counts only with the
// bytes the request reported: one too short for the data it describes is refused.
int nvme_identify_ctrl(HANDLE handle, uint8_t out[4096]);
int nvme_identify_ns(HANDLE handle, uint32_t nsid, uint8_t out[4096]);
int nvme_get_smart_log(HANDLE handle, uint8_t out[512]);
int nvme_get_feature(HANDLE handle, uint32_t feature, uint32_t cdw11, uint32_t* result);
int nvme_set_feature(HANDLE handle, uint32_t feature, uint32_t value);
// Deallocates the whole drive, or, with `sectors` not 0, the 512-byte sectors
// [0, sectors).
int nvme_dealloc(HANDLE handle, uint64_t sectors = 0);

// The same through a device path (UTF-8), opened for the call and closed again. A path
// that does not open gives its Windows error negated. Outputs are written on success only,
// except the support flags (cleared first, possibly partly set on failure).
// `nsid` names the namespace in messages only: the storage stack deallocates the
// namespace behind the path.
int nvme_dealloc_by_path(const std::string& path, uint64_t sectors = 0, uint32_t nsid = 1);
// The support flags: the controller's, and DEALLOC_ZEROES from the DLFEAT of namespace
// `nsid`, the one a drive deallocates.
int nvme_get_support_by_path(const std::string& path, uint64_t* flags, uint32_t nsid = 1);
// The namespace id of an NVMe disk: among namespaces 1 to NN of its controller, the one
// whose EUI-64 or NGUID its WWID ("eui." and 16 or 32 hexadecimal digits) names. 1 when the
// WWID names none (a disk without such an identifier is its controller's first namespace);
// 0 when the controller cannot be identified.
uint32_t nvme_disk_nsid(const std::string& path, const std::string& wwid);
int nvme_get_smart_by_path(const std::string& path, uint8_t out[512]);
int nvme_get_vwc_by_path(const std::string& path, bool* enabled);
int nvme_set_vwc_by_path(const std::string& path, uint8_t value);

// Opens a storage device path for the storage queries: read and write, shared read and
// write. Logs "Failed to CreateFile {}: {}" and returns INVALID_HANDLE_VALUE with the
// Windows error in *error on failure.
HANDLE open_storage_path(const std::string& path, DWORD* error);

}  // namespace kavri
