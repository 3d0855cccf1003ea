/*
 * Measures a request's lists and values against fixed limits and words the refusal its client
 * gets. The request_refusal overloads count list entries through too_many, and some go on to check
 * a number or a text. An empty string means accepted at each level, so a caller can hand on the
 * first text that is not empty. refuse_request finally turns such a text into a warning line and
 * an INVALID_ARGUMENT status.
 */
#include "kavriserver/service/request_checks.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <spdlog/spdlog.h>

#include "kavriserver/service/dg_rpcs.h"
#include "kavriserver/service/pd_rpcs.h"
#include "kavriserver/service/text_util.h"

namespace kavri {

namespace {

constexpr char kNothingChanged[] = "; nothing was changed";

// The refusal of a list of `given` entries where at most `most` objects can exist; empty
// when it fits.
std::string too_many(int given, size_t most, const char* entries, const char* objects) {
  // A count equal to the limit fits: 32 drive ids pass, 33 are refused. The sign is tested before
  // the cast, which would turn a negative count into a huge one.
  if (given < 0 || static_cast<size_t>(given) <= most) return {};
  return std::to_string(given) + " " + entries + " given, but at most " + std::to_string(most) + " " + objects +
         " can exist: send at most " + std::to_string(most) + kNothingChanged;
}

constexpr char kDrives[] = "physical drives";
constexpr char kGroups[] = "drive groups";
constexpr char kVirtualDrives[] = "virtual drives in a drive group";
constexpr size_t kPds = static_cast<size_t>(kMaxPhysicalDrives);

// The first non-empty refusal.
std::string first_of(std::initializer_list<std::string> refusals) {
  // The braced list is built before the call, so each check in it has already run; their order
  // decides only which text the client sees.
  for (const std::string& refusal : refusals) {
    if (!refusal.empty()) return refusal;
  }
  return {};
}

}  // namespace

std::string request_refusal(const kvapi::PhysicalDriveCreateRequest& req) {
  std::string refusal = first_of({too_many(req.nvme_devs_size(), kPds, "devices", kDrives),
                                  too_many(req.pd_ids_size(), kPds, "drive ids", kDrives)});
  if (!refusal.empty()) return refusal;
  const uint64_t size = req.restricted_size();
  // Sizes 0 to 511 pass as no limit, 512 to 8191 are refused, and 8192 is the smallest real limit
  // accepted.
  if (size >= kRestrictedSizeUnit && size < kSmallestUsableDriveBytes) {
    return "restricted_size " + std::to_string(size) +
           " leaves a drive no usable block: a drive group takes whole blocks of 4096 bytes from each drive, and "
           "the first holds the group's head stripe (the metadata area lies beyond the size); give at least " +
           std::to_string(kSmallestUsableDriveBytes) + " bytes, or 0 for the whole device" + kNothingChanged;
  }
  return {};
}

std::string request_refusal(const kvapi::PhysicalDriveDeleteRequest& req) {
  return too_many(req.pd_ids_size(), kPds, "drive ids", kDrives);
}

std::string request_refusal(const kvapi::DriveGroupCreateRequest& req) {
  std::string refusal = too_many(req.pd_ids_size(), kPds, "drive ids", kDrives);
  if (!refusal.empty()) return refusal;
  // A protobuf enum field can hold a number its enum does not declare, so the type alone does not
  // bound it.
  if (!kvapi::DriveGroupInitType_IsValid(req.init_type())) {
    return "init_type " + std::to_string(req.init_type()) +
           " names no initialisation: give 0 (default), 1 (background), 2 (foreground) or 3 (force clean)" +
           kNothingChanged;
  }
  return {};
}

std::string request_refusal(const kvapi::DriveGroupDeleteRequest& req) {
  return too_many(req.dg_ids_size(), kMaxDriveGroups, "drive-group ids", kGroups);
}

std::string request_refusal(const kvapi::DriveGroupListRequest& req) {
  return too_many(req.dg_ids_size(), kMaxDriveGroups, "drive-group ids", kGroups);
}

std::string request_refusal(const kvapi::VirtualDriveDeleteRequest& req) {
  return too_many(req.vd_ids_size(), kMaxVirtualDrives, "virtual-drive ids", kVirtualDrives);
}

std::string request_refusal(const kvapi::VirtualDriveListRequest& req) {
  return first_of({too_many(req.dg_ids_size(), kMaxDriveGroups, "drive-group ids", kGroups),
                   too_many(req.vd_ids_size(), kMaxVirtualDrives, "virtual-drive ids", kVirtualDrives)});
}

std::string request_refusal(const kvapi::CCSetExcludedDGsRequest& req) {
  return too_many(req.dg_ids_size(), kMaxDriveGroups, "drive-group ids", kGroups);
}

std::string request_refusal(const kvapi::CCStartManualTaskRequest& req) {
  return too_many(req.dg_ids_size(), kMaxDriveGroups, "drive-group ids", kGroups);
}

std::string request_refusal(const kvapi::PhysicalDriveReplaceRequest& req) {
  // Trimmed first, because a line end left on the identifier would count as a control byte.
  return device_id_refusal(rtrim_copy(req.new_dev_id()));
}

std::string request_refusal(const kvapi::PhysicalDriveEditRequest& req) {
  // The match is exact; any other attribute name passes here unchecked.
  if (req.attr() != "hotspare") return {};
  // Counted before anything is split: a value can be as long as a request.
  const std::string& val = req.val();
  size_t tokens = 0;
  // A token starts at a non-separator that is first or follows a separator: "0, 2" counts two, at
  // indexes 0 and 3. Repeated ids count each time.
  for (size_t i = 0; i < val.size(); ++i) {
    const bool separator = val[i] == ',' || val[i] == ' ';
    if (!separator && (i == 0 || val[i - 1] == ',' || val[i - 1] == ' ')) ++tokens;
  }
  // A drive is a spare for some of the drive groups, or for all (global).
  constexpr size_t kRoles = kMaxDriveGroups + 1;
  static_assert(kMaxDriveGroups == 4, "the refusal's text names the count");
  // Clamped because too_many takes an int: a larger count could turn negative there and pass as
  // fitting.
  const int given = tokens > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(tokens);
  if (std::string refusal = too_many(given, kRoles, "hot-spare tokens", "spare roles (4 drive groups and global)");
      !refusal.empty()) {
    return refusal;
  }
  return hotspare_value_refusal(val);
}

std::string device_id_refusal(const std::string& id) {
  // Control bytes are reported ahead of length; 1024 bytes still pass, 1025 do not.
  const char* why = has_control_byte(id)         ? "it holds control characters"
                    : id.size() > kMaxDeviceIdBytes ? "it is longer than any device's"
                                                    : nullptr;
  if (why == nullptr) return {};
  return "Invalid device identifier \"" + client_value(id) + "\": " + why +
         "; give the device's identifier or path as NVMeDriveList or SCSIDriveList shows it";
}

std::optional<grpc::Status> refuse_request(const char* prefix, const std::string& refusal) {
  if (refusal.empty()) return std::nullopt;
  // The log line gets the text through log_safe, while the status carries it unaltered.
  spdlog::warn("{}{}", prefix, log_safe(refusal));
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, refusal);
}

std::string hotspare_value_refusal(const std::string& val) {
  // These words must be the entire value: in "0,global" the token "global" is refused as no
  // number.
  if (val == "global" || val == "none") return {};
  std::vector<std::string> tokens;
  str_split(val, ", ", tokens);
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    // strtol would also skip leading blanks and read "0x" or "08" as 0.
    const char first = token[0];
    const bool starts_a_number = (first >= '0' && first <= '9') || first == '-' || first == '+';
    char* end = nullptr;
    std::strtol(token.c_str(), &end, 0);
    // The number must use up the token: "0x1F" passes, "08" stops at the 8 and is refused, and a
    // lone "-" leaves end at the start.
    if (starts_a_number && end != token.c_str() && *end == '\0') continue;
    return "Hot-spare value \"" + client_value(token) +
           "\" is no drive-group id: give \"global\", \"none\", or drive-group ids such as \"0, 2\"" + kNothingChanged;
  }
  return {};
}

}  // namespace kavri
