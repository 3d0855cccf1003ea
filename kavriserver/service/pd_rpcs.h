#pragma once

// The physical-drive methods: PhysicalDriveCreate, PhysicalDriveDelete, PhysicalDriveList,
// PhysicalDriveListID and PhysicalDriveDescribe (KavriService members, in pd_rpcs.cc), and
// the pure pieces they are made of.
//
// Creation builds the accepted drives in parallel, one task each; deletion releases them in
// parallel. Both hold the service lock for the whole call (the replacement of a failed
// drive, which holds it already, goes through KavriService::create_pds_lock_held and
// delete_pds_lock_held). The tasks of one call share a mutex for every touch of the
// configuration, the drive map, the queue count and the event database.

#include <cstdint>
#include <set>
#include <string>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/platform/nvme_discovery.h"

namespace kavri {

// Every accepted drive gets this controller time-out unless the identity query gave one.
inline constexpr uint32_t kPdCreateTimeoutMs = 20000;
// Drive ids run from 0 to this - 1.
inline constexpr int32_t kMaxPhysicalDrives = 32;

// Empty when the controller suits the engine, else the reason: a transfer limit of 2 to 16
// pages, a minimum page size above 4 KiB, fewer than 256 queue entries, a sector size other
// than 512 or 4096 bytes. A record without a queue length (kNvmeCapsUnknownQueueLen) passes.
std::string check_nvme_caps(const NvmeCtrlCaps& caps);

// The reply's SMART log from a drive's last SMART / health log page (512 bytes,
// little-endian) and its composite temperature in degrees Celsius, sent as its 16 bits read
// unsigned (-23 travels as 65513).
void fill_smart_log(const uint8_t* page, int16_t temperature, kvapi::NVMeSMARTLog* log);

// The drive groups a spare serves, ascending, joined by ", ", -1 written "global".
std::string hotspare_text(const std::set<int32_t>& dg_ids);

}  // namespace kavri
