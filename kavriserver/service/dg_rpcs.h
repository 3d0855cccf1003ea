#pragma once

// The drive-group and virtual-drive methods: DriveGroupCreate, DriveGroupDelete,
// DriveGroupList, DriveGroupListID, DriveGroupDescribe, DriveGroupEdit (dg_rpcs.cc) and
// VirtualDriveCreate, VirtualDriveDelete, VirtualDriveList, VirtualDriveListID,
// VirtualDriveDescribe, VirtualDriveEdit (vd_rpcs.cc), KavriService members, and the pure
// pieces they are made of.
//
// Every one holds the service lock for its whole call and answers the gate first. The
// methods that act on a list of ids (DriveGroupDelete, VirtualDriveDelete) answer OK and
// report each refused id in the reply, logged at warning level. DriveGroupCreate,
// DriveGroupDelete and some edits kick the GPU thread and wait, still under the lock, for
// its acknowledgement; a deleted drive group is destroyed in the RAID driver only after
// that acknowledgement, when the kernels that served it have stopped.

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace kavri {

class KavriPhysicalDrive;

// Event codes the methods record.
inline constexpr uint64_t kEventDgCreated = 20009;
inline constexpr uint64_t kEventDgDeleted = 20010;
inline constexpr uint64_t kEventVdCreated = 30002;
inline constexpr uint64_t kEventVdDeleted = 30003;

// At most this many drive groups, and virtual drives in one drive group.
inline constexpr size_t kMaxDriveGroups = 4;
inline constexpr size_t kMaxVirtualDrives = 8;

// Whether `members` may form a drive group of `mode` (a kvapi::DriveGroupMode): the count
// fits the mode (RAID0 at least 1, RAID1 at least 2, RAID10 an even number of at least 2,
// RAID5 at least 3, RAID6 at least 4, any other mode never), no drive is listed twice (it
// would hold two members' blocks of every stripe), and every member is unconfigured-good.
// On false exactly one failure text, the first rule broken, has been written to `text`.
bool validate_dg_members(int mode, const std::vector<std::shared_ptr<KavriPhysicalDrive>>& members,
                         std::ostream& text);

}  // namespace kavri
