#pragma once

// What a request may hold whatever the service holds, checked before a handler takes the
// service lock or looks at a single id: lists no longer than the objects that can exist
// (32 physical drives, 4 drive groups, 8 virtual drives a group), and values that name
// something. A refused request is answered INVALID_ARGUMENT at once, with one log line;
// nothing of it is looked up, changed or logged id by id. The checks are pure: each
// request_refusal returns the refusal's text, empty when the request may go on.

#include <cstddef>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "kavriserver/common/kavriapi.pb.h"

namespace kavri {

// The smallest restricted_size that limits a drive: below it the size reads as 0 sectors,
// which means no limit.
inline constexpr uint64_t kRestrictedSizeUnit = 512;
// The smallest drive a drive group can use, in bytes of its data area (its metadata area
// lies beyond it): two 4 KiB blocks, as a group's first row of blocks holds its head
// stripe and nothing of a virtual drive.
inline constexpr uint64_t kSmallestUsableDriveBytes = 2 * 4096;

std::string request_refusal(const kvapi::PhysicalDriveCreateRequest& req);
std::string request_refusal(const kvapi::PhysicalDriveDeleteRequest& req);
std::string request_refusal(const kvapi::DriveGroupCreateRequest& req);
std::string request_refusal(const kvapi::DriveGroupDeleteRequest& req);
std::string request_refusal(const kvapi::DriveGroupListRequest& req);
std::string request_refusal(const kvapi::VirtualDriveDeleteRequest& req);
std::string request_refusal(const kvapi::VirtualDriveListRequest& req);
std::string request_refusal(const kvapi::CCSetExcludedDGsRequest& req);
std::string request_refusal(const kvapi::CCStartManualTaskRequest& req);
// A hot-spare value: at most one token more than the drive groups that can exist (global
// too), and each a number (hotspare_value_refusal). Other attributes are the handler's.
std::string request_refusal(const kvapi::PhysicalDriveEditRequest& req);
// The new device's identifier, as device_id_refusal.
std::string request_refusal(const kvapi::PhysicalDriveReplaceRequest& req);

// The longest device identifier or path taken: an NQN has at most 223 bytes, a device
// interface path a few hundred. A drive's identifier becomes its guid, kept in the
// configuration and in every drive's metadata.
inline constexpr size_t kMaxDeviceIdBytes = 1024;

// The refusal of a device identifier or path a client gave (trailing blanks and line ends
// already trimmed): empty unless it holds a control byte or is longer than
// kMaxDeviceIdBytes, which none is. A drive's identifier is its guid, in every log line that
// names the drive.
std::string device_id_refusal(const std::string& id);

// The answer to a request refused with `refusal` (a request_refusal): INVALID_ARGUMENT with
// its text, logged once at warning level behind `prefix`, the method's log prefix. Empty
// when `refusal` is, and the request may go on.
std::optional<grpc::Status> refuse_request(const char* prefix, const std::string& refusal);

// The refusal of the hot-spare value `val` of PhysicalDriveEdit: empty for "global", "none",
// the empty value (no role either) and a list whose every token (split at ',' and ' ') is a
// whole number in C's base-0 notation (decimal, 0x hexadecimal, leading-0 octal, an optional
// sign); else the text naming the first token that is not. Whether a number names a drive
// group is the handler's to find.
std::string hotspare_value_refusal(const std::string& val);

}  // namespace kavri
