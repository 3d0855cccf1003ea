// Hot plug: drives and virtual-drive disks that come and go while the service runs. The
// device events (device_events.cc) call the four entry points below on the event thread;
// each takes the service lock for its whole run and does nothing while the service is not
// initialised.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/nvme_binding.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/text_util.h"
#include "kavriserver/storage/physical_drive.h"
#include "port/win32.h"

namespace kavri {

namespace {

constexpr uint64_t kEventPdHotPlugged = 10009;
constexpr uint64_t kEventPdHotRemoved = 10010;
constexpr char kOwnDiskPathPart[] = "scsi#disk&ven_kavri&prod_virtual_drive";
constexpr char kLocalNvmeDiskPrefix[] = "\\\\?\\scsi#disk&ven_nvme";

// "\\.\PHYSICALDRIVE<n>" of the disk at `path`; empty when it cannot be opened or numbered.
std::string physical_drive_path(const std::string& path) {
  HANDLE disk =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    spdlog::debug("Failed to open devpath[{}] LastError={}", path, GetLastError());
    return {};
  }
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  const BOOL got =
      DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(disk);
  if (!got || returned < sizeof(number)) {
    spdlog::debug("Failed to get drive number. LastError={}", error);
    return {};
  }
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool is_mirror(int32_t mode) { return mode == kvapi::DGM_RAID1 || mode == kvapi::DGM_RAID10; }

bool is_online(int32_t state) { return state == kvapi::PDS_ONLINE; }

// Whether the members of `dg` other than `pd` that pass `counts` hold what `pd` holds: another
// copy (a mirror), or no more members failing it than the parity covers. RAID0 keeps no copy.
bool others_cover(const KavriDriveGroup& dg, const KavriPhysicalDrive& pd, bool (*counts)(int32_t state)) {
  const auto& members = dg.members;
  const size_t n = members.size();
  size_t index = 0;
  while (index < n && members[index]->guid != pd.guid) ++index;
  if (index == n) return false;
  switch (dg.mode) {
    case kvapi::DGM_RAID1:
      for (size_t j = 0; j < n; ++j) {
        if (j != index && counts(members[j]->state)) return true;
      }
      return false;
    case kvapi::DGM_RAID10: {
      const size_t partner = n - 1 - index;
      return partner != index && counts(members[partner]->state);
    }
    case kvapi::DGM_RAID5:
    case kvapi::DGM_RAID6: {
      int out = 0;
      for (size_t j = 0; j < n; ++j) {
        if (j != index && !counts(members[j]->state)) ++out;
      }
      return out < dg.parity_count;
    }
    default:
      return false;
  }
}

bool is_parity(int32_t mode) { return mode == kvapi::DGM_RAID5 || mode == kvapi::DGM_RAID6; }

bool syncing(const KavriDriveGroup& dg) { return (dg.flags & (kvapi::DGF_INIT | kvapi::DGF_RESYNC)) != 0; }

// Whether what `pd` holds stayed readable in `dg` while it was away: another copy online (a
// mirror), or no more members out than the parity covers. A parity group under an
// initialisation or resync holds whole parity only below its position: what the member missed
// lies there (writes at or above it are refused while a member is out), so it is rebuilt
// there before the sync goes on, where the group allows it (rebuilds_before_sync).
bool copy_stayed(const KavriDriveGroup& dg, const KavriPhysicalDrive& pd) {
  if (is_parity(dg.mode) && syncing(dg) && !dg.rebuilds_before_sync()) return false;
  return others_cover(dg, pd, is_online);
}

// Whether a parity group's initialisation or resync had not moved while `pd` was away: every
// write reached rows at or above its position, where none is taken while a member is out, so
// the member missed nothing. (At start-up a position of 0 says nothing of this: an unclean
// stop takes it back there.)
bool missed_nothing_before_sync(const KavriDriveGroup& dg, const KavriPhysicalDrive& pd) {
  return is_parity(dg.mode) && syncing(dg) && dg.sync_pos == 0 && !(pd.flags & kvapi::PDF_DEGRADED);
}

// A member back from an absence (or from a removal forced on its arrival) may have missed
// writes: the kernels complete a write that was under way on the member that left from the
// copies left, and go on writing without it while the group is served. Where those copies
// are readable it is marked to be rebuilt from them, so it comes back rebuilding. A member
// that left while writes could go on without it (`missed`) is marked even where nothing
// stayed to rebuild it from: it never comes back online with blocks older than what was
// acknowledged, and the group's state rules keep the group out of service instead. The
// group's slot marks a member only while the group is active, which a group that went
// offline with the member, or a mirror being initialised with a member out, is not. A parity
// group whose initialisation or resync had not moved took no write without it: it comes back
// as it left. True when a copy stayed to rebuild it from.
bool mark_back_for_rebuild(const KavriDriveGroup& dg, KavriPhysicalDrive& pd, bool missed) {
  if (missed_nothing_before_sync(dg, pd)) {
    spdlog::info("DG{}: PD{} missed no write: its group's {} had not moved; it comes back as it left", dg.dg_id,
                 pd.pd_id, (dg.flags & kvapi::DGF_INIT) ? "initialisation" : "resync");
    pd.rebuild_pos = ~uint64_t{0};  // the mark of a member that missed writes goes
    return false;
  }
  const bool stayed = copy_stayed(dg, pd);
  if (!stayed && !missed) return false;
  if (!stayed) {
    spdlog::error("DG{}: PD{} missed writes while it was out and the group holds no whole copy of what it missed; "
                  "it comes back to be rebuilt, and the group stays out of service until that can run",
                  dg.dg_id, pd.pd_id);
  }
  pd.mark_rebuild_if_inactive();
  return stayed;
}

// A mirror being initialised fails with a rebuilding member. The rebuild copies the whole
// member from the copy that stayed, which is what the initialisation would have given it, so
// the initialisation ends there and the group recovers instead.
void end_init_for_rebuild(KavriDriveGroup& dg, const KavriPhysicalDrive& pd) {
  if (!is_mirror(dg.mode) || !(dg.flags & kvapi::DGF_INIT)) return;
  spdlog::info("DG{}: PD{} is rebuilt from the copy that stayed; its initialisation ends", dg.dg_id, pd.pd_id);
  dg.flags &= ~static_cast<uint32_t>(kvapi::DGF_INIT | kvapi::DGF_ZERO_INIT);
  dg.sync_pos = ~uint64_t{0};
}

bool is_active(int32_t state) { return pd_state_is_active(state); }

}  // namespace

bool KavriService::writes_go_on_without(const KavriPhysicalDrive& pd) const {
  if (pd.dg_id < 0) return false;
  const auto found = dgs.find(pd.dg_id);
  if (found == dgs.end()) return false;
  const KavriDriveGroup& dg = *found->second;
  // The kernels serve the group as its slot was last staged; a rescued group takes no writes.
  if (!dg_state_is_active(dg.state) || dg.state == kvapi::DGS_RESCUE) return false;
  return others_cover(dg, pd, is_active);
}

void KavriService::save_member_left() {
  if (const int written = config->write_drives_also_unsaved(pds); written != 0) {
    spdlog::error("A member's leaving could not be saved to {} (error {}); the drives hold it", kavri_conf_path(),
                  -written);
  }
}

void KavriService::note_member_left(KavriPhysicalDrive& pd, bool missed) {
  if (!missed) return;
  spdlog::info("PD{}: left DG{} while it was served; it is rebuilt on its return", pd.pd_id, pd.dg_id);
  // A member already being rebuilt starts over: what it held below its position is stale too.
  pd.rebuild_pos = (pd.flags & kvapi::PDF_DEGRADED) ? 0 : kRebuildMissedWhileOut;
}

void KavriService::mark_returned_members(const KavriDriveGroup::Members& members) {
  for (const auto& pd : members) {
    if (!pd || pd->state == kvapi::PDS_MISSING || (pd->flags & kvapi::PDF_DEGRADED) ||
        pd->rebuild_pos != kRebuildMissedWhileOut) {
      continue;
    }
    spdlog::warn("DG{}: PD{} returned while the service was down after missing writes; it is rebuilt", pd->dg_id,
                 pd->pd_id);
    pd->flags |= kvapi::PDF_DEGRADED;
    pd->rebuild_pos = 0;
    pd->update_state(0);
  }
}

int KavriService::handle_disk_added(const std::string& path) {
  spdlog::debug("{}: {}", "KavriService::handle_disk_added", path);
  std::lock_guard<std::mutex> lock(service_lock);
  if (!initialised.load()) return 0;

  const std::string lowered = lower(path);
  if (lowered.find(kOwnDiskPathPart) != std::string::npos) {
    const std::string disk = physical_drive_path(path);
    if (!disk.empty()) vd_disk_arrived(disk);
  }

  std::string guid;
  uint32_t type = 0;
  if (probe_disk_path(path, &guid, &type) >= 0) {
    spdlog::debug("event thread: guid '{}' ({}) added", guid, path);
    if (type == 1 && lowered.rfind(lower(kLocalNvmeDiskPrefix), 0) == 0) {
      spdlog::debug("event thread: got local nvme disk added");
      const std::string block_guid = "kavri.blk:" + path;
      if (pds.count(block_guid) == 0) {
        spdlog::debug("ignore nvme disk");
        return 0;
      }
      spdlog::debug("event thread: convert guid {} to {}", guid, block_guid);
      guid = block_guid;
    } else if (type == kvapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk added event from NVMe-of disk");
      return 0;
    }
    if (handle_pd_added(guid, false)) kick_gpu_thread(false);
  }
  spdlog::debug("{} exit", "KavriService::handle_disk_added");
  return 0;
}

void KavriService::vd_disk_arrived(const std::string& disk) {
  for (auto& [dg_id, dg] : dgs) {
    for (auto& [vd_id, vd] : dg->vds) {
      if (vd.disk_path() != disk) continue;
      if (dg->state == kvapi::DGS_RESCUE) {
        // The marks wait for the disk's arrival outside rescue.
        vd.set_disk_readonly();
        continue;
      }
      const auto marks = vd_disk_marks.find(vd.vd_key);
      if (marks == vd_disk_marks.end()) continue;
      if (marks->second.clean) {
        vd.clean_disk();
        marks->second.clean = false;
      }
      if (marks->second.write_back) {
        vd.enable_disk_wb();
        marks->second.write_back = false;
      }
      vd_disk_marks.erase(marks);
    }
  }
}

int KavriService::handle_disk_removed(const std::string& path) {
  spdlog::debug("{}: {}", "KavriService::handle_disk_removed", path);
  std::lock_guard<std::mutex> lock(service_lock);
  if (!initialised.load()) return 0;
  for (const auto& [guid, pd] : pds) {
    if (pd->devpath != path) continue;
    if (pd->pd_type == kvapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk removed event from NVMe-of disk");
      return 0;
    }
    const std::string found = guid;  // the map entry stays, but keep the key apart from it
    if (handle_pd_removed(found)) kick_gpu_thread(false);
    spdlog::debug("event thread: guid '{}' ({}) got removed", found, path);
    return 0;
  }
  spdlog::debug("{} exit", "KavriService::handle_disk_removed");
  return 0;
}

int KavriService::handle_pd_event(int code, const std::string& text) {
  std::string guid = text;
  rtrim(guid, " ");
  std::lock_guard<std::mutex> lock(service_lock);
  if (!initialised.load()) return 0;
  switch (code) {
    case kPdEventAdded:
      if (handle_pd_added(guid, true)) kick_gpu_thread(false);
      break;
    case kPdEventRemoved:
      if (handle_pd_removed(guid)) kick_gpu_thread(false);
      break;
    case kPdEventReset:
      spdlog::debug("{}", "KavriService::handle_pd_reset");
      break;
    case kPdEventError:
      spdlog::debug("{}", "KavriService::handle_pd_error");
      break;
    default:
      break;
  }
  return 0;
}

// Only binds: a keyed drive is unlocked by handle_pd_added once its hot plug has given it
// an instance again, as at construction. Unlocking here, before the binding, would have to
// go through an instance the drive does not have yet.
int KavriService::handle_nvme_subsys_added(const std::string& id) {
  const std::string guid = rtrim_copy(id);
  std::lock_guard<std::mutex> lock(service_lock);
  spdlog::debug("{}: {}", "KavriService::handle_nvme_subsys_added", guid);
  if (!initialised.load()) return 0;
  const auto found = pds.find(guid);
  if (found == pds.end() || found->second->pd_type != kvapi::PDT_NVME_PCI) return 0;
  if (found->second->dblfw_forced) ioctl_forcekmem_set(handle, guid);
  bind_nvme_by_nqn(guid);
  return 0;
}

bool KavriService::handle_pd_added(const std::string& guid, bool from_driver) {
  spdlog::debug("{}", "KavriService::handle_pd_added");
  const auto found = pds.find(guid);
  if (found == pds.end()) {
    spdlog::debug("Got PD added event of unknown NVMe: {}", guid);
    unbind_nvme_by_nqn(guid);
    return false;
  }
  const std::shared_ptr<KavriPhysicalDrive> pd = found->second;
  // A drive-group id that names no group (a damaged record) counts as none.
  std::shared_ptr<KavriDriveGroup> dg;
  if (pd->dg_id >= 0) {
    const auto group = dgs.find(pd->dg_id);
    if (group != dgs.end()) {
      dg = group->second;
    } else {
      spdlog::warn("PD{}: DG{} not found; handled as in no DG", pd->pd_id, pd->dg_id);
    }
  }

  bool kick = false;
  bool rebuild = false;
  if (pd->state != kvapi::PDS_MISSING) {
    if (from_driver) {
      spdlog::debug("PD{}: ignore hotplug event in state {}", pd->pd_id, pd_state_name(pd->state));
      return false;
    }
    spdlog::warn("PD{}: hotplugged while not removed previously; remove it first", pd->pd_id);
    const bool missed = writes_go_on_without(*pd);
    // Its controller may still hold member commands: disabled first, so that it moves no
    // data for those the kernels then give back.
    if (pd->dg_id >= 0) pd->fence();
    if (const int rc = pd->hot_remove(); rc < 0) {
      spdlog::warn("PD {}: hot-remove failed: {}", pd->pd_id, rc);
      return false;
    }
    spdlog::info("PD{} hot-removed", pd->pd_id);
    note_member_left(*pd, missed);
    config->save_pd(*pd);
    save_member_left();
    if (dg) {
      unmap_pds.push_back(pd);
      kick = true;
    }
  }

  // Marked while still missing; a drive that stays missing keeps the mark for its return.
  if (dg) {
    const bool missed = !(pd->flags & kvapi::PDF_DEGRADED) && pd->rebuild_pos == kRebuildMissedWhileOut;
    rebuild = mark_back_for_rebuild(*dg, *pd, missed);
  }
  if (const int rc = pd->hot_plug(); rc < 0) {
    spdlog::warn("PD{}: hotplug failed: {}", pd->pd_id, rc);
    return kick;
  }
  if (pd->state == kvapi::PDS_MISSING) {
    spdlog::warn("PD{}: hotplug failed: still missing", pd->pd_id);
    return kick;
  }
  if (pd->pd_type == kvapi::PDT_NVME_PCI) {
    if (const int rc = pd->sed_unlock(); rc < 0) {
      spdlog::error("PD{}: SED unlock failed: {}; the drive stays missing", pd->pd_id, rc);
      pd->hot_remove();
      return kick;
    }
  }
  // The kernels drive every drive with the same number of queues.
  if (static_cast<uint32_t>(pd->nrq) < pd_io_queue_count) {
    if (any_dg_holds_vd()) {
      spdlog::warn("PD{}: too few io queues {} (running with {}); the drive stays missing", pd->pd_id, pd->nrq,
                   pd_io_queue_count);
      pd->hot_remove();
      return kick;
    }
    pd_io_queue_count = static_cast<uint32_t>(pd->nrq);
  }

  if (event_db) event_db->insert_event(kEventPdHotPlugged, {{"pd_id", std::to_string(pd->pd_id)}});
  if (!dg) {
    config->save_pd(*pd);
    config->write(pds);
    return kick;
  }
  if (rebuild) end_init_for_rebuild(*dg, *pd);
  if (dg->state == kvapi::DGS_RESYNC) {
    dg->sync_pos = 0;
    dg->sync_restart = true;
  }
  reinit_pds.push_back(pd);
  config->save_dg(*dg);
  config->write(pds);
  return true;
}

bool KavriService::handle_pd_removed(const std::string& guid) {
  spdlog::debug("{}: guid '{}'", "KavriService::handle_pd_removed", guid);
  const auto found = pds.find(guid);
  if (found == pds.end()) return false;
  const std::shared_ptr<KavriPhysicalDrive> pd = found->second;
  if (pd->state == kvapi::PDS_MISSING) {
    spdlog::warn("PD{}: already missing", pd->pd_id);
    return false;
  }
  const bool missed = writes_go_on_without(*pd);
  // The kernels may have member commands out on it, which its controller will never
  // complete now: fenced before the page says it is missing, so that the run the kick below
  // ends gives them back at once rather than waiting for them for ever.
  if (pd->dg_id >= 0) pd->fence(/*gone=*/true);
  if (const int rc = pd->hot_remove(); rc < 0) {
    spdlog::warn("PD{}: hot-remove failed: {}", pd->pd_id, rc);
    return false;
  }
  note_member_left(*pd, missed);
  if (event_db) event_db->insert_event(kEventPdHotRemoved, {{"pd_id", std::to_string(pd->pd_id)}});
  config->save_pd(*pd);
  save_member_left();
  if (pd->dg_id < 0) return false;
  unmap_pds.push_back(pd);
  return true;
}

}  // namespace kavri
