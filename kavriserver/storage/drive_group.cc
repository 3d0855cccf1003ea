/*
 * Keeps a RAID group's members, virtual drives, sync position and flags consistent, and publishes
 * them through a slot of the IPC page. create settles the flags and starting position and builds
 * the object, start registers it with the kernel module, and delete_dg releases the members once
 * no virtual drive is left. update_state derives the group state from the members and the flags,
 * and may itself change the flags. update_ipc_slot runs it and then stages the result, so it has
 * to follow a change of members, flags or position before the slot shows that change. Virtual
 * drives are stacked end to end in blocks of 4096 bytes.
 */
#include "kavriserver/storage/drive_group.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_catalogue.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/service/service_deps.h"
#include "kavriserver/service/task_group.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "kavriserver/storage/physical_drive.h"
#include "kavriserver/storage/virtual_drive.h"

namespace kavri {

namespace {

// The flags of an owed or running sync; complete_sync and a fall to the failed state clear them
// together.
constexpr uint32_t kSyncFlags = kvapi::DGF_INIT | kvapi::DGF_RESYNC | kvapi::DGF_ZERO_INIT;

// Number of lost members the parity can stand in for. Mirrors get 0 because update_state judges
// them by their copies instead.
int32_t parity_count_of(int32_t mode) {
  if (mode == kvapi::DGM_RAID6) return 2;
  if (mode == kvapi::DGM_RAID5) return 1;
  return 0;
}

bool is_online(const KavriPhysicalDrive& pd) { return pd.state == kvapi::PDS_ONLINE; }
bool is_rebuilding(const KavriPhysicalDrive& pd) { return pd.state == kvapi::PDS_REBUILD; }
// Independent of the drive's state, so update_state asks is_online first and looks at this flag
// only for members that are not online.
bool is_flagged(const KavriPhysicalDrive& pd) { return (pd.flags & kvapi::PDF_DEGRADED) != 0; }

}  // namespace

// An odd RAID10 is refused because its members are paired: 4 pass, 5 do not. An unknown mode
// allows no count, which makes create refuse it.
bool dg_member_count_allowed(int32_t mode, size_t n) {
  switch (mode) {
    case kvapi::DGM_RAID0: return n >= 1;
    case kvapi::DGM_RAID1: return n >= 2;
    case kvapi::DGM_RAID10: return n >= 2 && n % 2 == 0;
    case kvapi::DGM_RAID5: return n >= 3;
    case kvapi::DGM_RAID6: return n >= 4;
    default: return false;
  }
}

// A member that is not online gives -2 without being touched; create skips the initialisation only
// when the wait over these tasks returns 0.
int dg_dealloc_task(const std::shared_ptr<KavriPhysicalDrive>& pd) {
  if (pd->state != kvapi::PDS_ONLINE) return -2;
  return pd->dealloc();
}

// The result is 0 whatever the reset gives, so a member's reset does not stop create.
int dg_reset_member_task(const std::shared_ptr<KavriPhysicalDrive>& pd) {
  if (pd->pd_type != kvapi::PDT_NVME_PCI) pd->reset();
  return 0;
}

int pd_flush_task(std::shared_ptr<KavriPhysicalDrive> pd) { return pd->flush(); }

// Works on flags and sync_pos as its own copies and hands the settled values to the constructor.
// Returns null for a member count the mode or the IPC slot cannot take, before any drive is
// touched. The kernel module learns of the group only through start().
std::shared_ptr<KavriDriveGroup> KavriDriveGroup::create(int32_t dg_id, int32_t mode, uint64_t block_num,
                                                         Members members, IPCPage* ipc,
                                                         std::shared_ptr<KavriWinHandle> handle, uint32_t flags,
                                                         uint64_t uuid, uint64_t sync_pos,
                                                         kvapi::DriveGroupInitType init_type, int32_t rebuild_speed,
                                                         bool new_group, CCScheduler* cc) {
  if (!dg_member_count_allowed(mode, members.size()) || members.size() > static_cast<size_t>(kIpcMembers)) {
    spdlog::error("DG{}: cannot build a {} group of {} members (1-32 members as the mode allows); check its record",
                  dg_id, dg_mode_name(mode), members.size());
    return nullptr;
  }
  spdlog::info("DG{}: Create DG{} start", dg_id, dg_id);

  // An inconsistent group keeps its flags and position as they were given; update_state reports it
  // as failed unless rescue is set.
  if (!(flags & kvapi::DGF_INCONSISTENT)) {
    if ((flags & kvapi::DGF_DIRTY) && (flags & kvapi::DGF_INIT) && (flags & kvapi::DGF_ZERO_INIT)) {
      // The previous run did not stop cleanly during a zeroing initialisation: rows below
      // its position may hold writes, so it goes on from there, and a resync from the
      // beginning follows it.
      if (sync_pos != 0) flags |= kvapi::DGF_RESYNC;
    } else if (flags & kvapi::DGF_DIRTY) {
      // The previous run did not stop cleanly: the sync starts again from the beginning.
      sync_pos = 0;
      // RAID0 has no second copy or parity to bring in line. A group still in INIT needs no extra
      // flag, since its initialisation now runs again from 0.
      if (!(flags & kvapi::DGF_INIT) && mode != kvapi::DGM_RAID0) flags |= kvapi::DGF_RESYNC;
    }
    // Set for as long as the group runs: a later create that is handed this flag takes the run as
    // not cleanly stopped.
    flags |= kvapi::DGF_DIRTY;
  }

  // A single member with its flag set is enough to rule out the shortcut by deallocation below.
  bool noflag = true;
  for (const auto& pd : members) {
    if (pd->is_member_flag_set()) noflag = false;
  }

  if (flags & kvapi::DGF_INIT) {
    // Only a group created now may be zeroed by deallocation: a rebuilt group whose
    // initialisation has not finished already carries data on its members.
    if (new_group && sync_pos == 0 && init_type == kvapi::DGIT_DEFAULT && noflag) {
      TaskGroup tasks;
      for (const auto& pd : members) {
        tasks.add([pd] { return dg_dealloc_task(pd); });
      }
      if (tasks.wait() == 0) {
        // Every member now reads zeros: no initialisation pass is needed.
        sync_pos = ~0ull;
        // Both flags go along with the position set to the end; with INIT left on, update_state
        // would still report an initialisation.
        flags &= ~static_cast<uint32_t>(kvapi::DGF_INIT | kvapi::DGF_ZERO_INIT);
      }
    }
    // Reached with INIT still set when deallocation was not tried or did not succeed. A default
    // initialisation whose members all have the flag clear stays a non-zeroing one here.
    if ((flags & kvapi::DGF_INIT) &&
        (init_type == kvapi::DGIT_FOREGROUND || (init_type == kvapi::DGIT_DEFAULT && !noflag))) {
      flags |= kvapi::DGF_ZERO_INIT;
    }
  }

  {
    TaskGroup tasks;
    for (const auto& pd : members) {
      tasks.add([pd] { return dg_reset_member_task(pd); });
    }
    // The resets have to end before the member list is moved into the new group.
    tasks.wait();
  }

  spdlog::info("DG{}: Create DG{} end", dg_id, dg_id);
  return std::make_shared<KavriDriveGroup>(dg_id, mode, block_num, std::move(members), ipc, std::move(handle), flags,
                                           uuid, sync_pos, rebuild_speed, cc);
}

// The whole capacity starts as free; the reserve below and create_vd then move blocks from
// free_blocks to used_blocks by equal amounts.
KavriDriveGroup::KavriDriveGroup(int32_t dg_id_in, int32_t mode_in, uint64_t block_num_in, Members members_in,
                                 IPCPage* ipc_in, std::shared_ptr<KavriWinHandle> handle_in, uint32_t flags_in,
                                 uint64_t uuid_in, uint64_t sync_pos_in, int32_t rebuild_speed_in, CCScheduler* cc_in)
    : dg_id(dg_id_in),
      mode(mode_in),
      parity_count(parity_count_of(mode_in)),
      block_num(block_num_in),
      free_blocks(block_num_in),
      members(std::move(members_in)),
      ipc(ipc_in),
      handle(std::move(handle_in)),
      flags(flags_in),
      rebuild_speed(rebuild_speed_in),
      sync_pos(sync_pos_in),
      uuid(uuid_in),
      cc(cc_in) {
  any_dblfw_forced = std::any_of(members.begin(), members.end(), [](const auto& pd) { return pd->dblfw_forced; });
  if (flags & kvapi::DGF_SKIP_HEAD_STRIPE) {
    // The first stripe is kept out of every virtual drive; never more than there is.
    const int32_t stripe = data_pd_count();
    // A RAID5 of 5 members has 4 data members, so 4 blocks are set aside and the first virtual
    // drive has to start behind them. An unknown mode gives -1 and reserves nothing.
    const uint64_t reserve = std::min<uint64_t>(stripe > 0 ? static_cast<uint64_t>(stripe) : 0, free_blocks);
    used_blocks += reserve;
    free_blocks -= reserve;
  }
  // Comes last because it evaluates the state from the members and flags set above.
  update_ipc_slot();
}

KavriDriveGroup::~KavriDriveGroup() = default;

// Registers the group with the kernel module. Any nonzero result is a failure and is passed on to
// the caller.
int KavriDriveGroup::start() {
  spdlog::info("DG{}: Start DG{} start", dg_id, dg_id);
  KAVRI_DG_CREATE_PARAM param{};
  // Counted in blocks of 4096 bytes, not in bytes.
  param.capacity = block_num;
  param.dg_id = static_cast<uint32_t>(dg_id);
  if (const int rc = ioctl_dg_create(handle, param); rc != 0) {
    spdlog::error("DG{}: Can not create DG in kernel module: {}", dg_id, rc);
    return rc;
  }
  spdlog::info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id, dg_id, dg_mode_name(mode), block_num * 4096);
  return 0;
}

int KavriDriveGroup::stop() {
  spdlog::info("DG{}: Stop DG{} start", dg_id, dg_id);
  if (const int rc = ioctl_dg_destroy(handle, static_cast<uint32_t>(dg_id)); rc != 0) {
    spdlog::error("DG{}: Can not destroy DG in kernel module", dg_id);
    return rc;
  }
  spdlog::info("DG{}: Stop DG{} end", dg_id, dg_id);
  return 0;
}

// Unlike start and stop, only a negative result counts as a failure here; a positive one is turned
// into 0.
int KavriDriveGroup::reset() {
  spdlog::info("DG{}: Reset DG{} start", dg_id, dg_id);
  if (const int rc = ioctl_dg_reset(handle, static_cast<uint32_t>(dg_id)); rc < 0) {
    spdlog::error("DG{}: Can not reset DG in kernel module", dg_id);
    return rc;
  }
  spdlog::info("DG{}: Reset DG{} end", dg_id, dg_id);
  return 0;
}

// Does nothing but log while virtual drives remain, so delete those first. Afterwards the group
// has no members, and size calculations such as pd_required_sects have to cope with that.
void KavriDriveGroup::delete_dg() {
  spdlog::info("DG{}: Delete DG{} start", dg_id, dg_id);
  if (!vds.empty()) {
    spdlog::error("DG{}: Deleting DG which contains VD", dg_id);
    return;
  }
  for (const auto& pd : members) pd->leave_dg();
  members.clear();
  // A count of 0 marks the slot as unused, the same way update_ipc_slot shows an inactive group.
  if (ipc && dg_id >= 0 && dg_id < kIpcDgSlots) ipc->dg_slots_staged[dg_id].member_count = 0;
  if (cc) cc->clear_dg_cc_error(dg_id);
  spdlog::info("DG{}: Delete DG{} end", dg_id, dg_id);
}

// Works in three steps: the rules of the mode give a first result from the members, the rescue,
// init and resync flags then adjust it, and a change is stored and logged as an event. It is not a
// plain query: it ends a pending sync_restart and can clear sync flags or set INCONSISTENT.
int32_t KavriDriveGroup::update_state() {
  const bool rescue = (flags & kvapi::DGF_RESCUE) != 0;
  const bool init = (flags & kvapi::DGF_INIT) != 0;
  const bool resync = (flags & kvapi::DGF_RESYNC) != 0;
  const auto n = static_cast<int>(members.size());
  int32_t result = kvapi::DGS_OPTIMAL;
  // Tells whether some redundancy is left in a degraded group. Parity modes start with true and
  // lose it as members drop out; mirrors start with false and gain it from two online copies.
  bool partial = mode == kvapi::DGM_RAID5 || mode == kvapi::DGM_RAID6;
  bool in_sync = false;
  // From here on sync_progress accepts positions again; until this evaluation, reports of the pass
  // before a restart are ignored.
  sync_restart = false;

  // Where the evaluation goes after the mode rules: the whole tail, the tail from the
  // initialisation step (skipping rescue), or only the final step.
  enum class Next { kRescue, kInit, kFinal };
  Next next = Next::kRescue;
  bool loop_done = true;
  bool precheck_failed = false;

  // The verdict stands whatever the members look like now, so they are not examined and the flags
  // stay untouched.
  if ((flags & kvapi::DGF_INCONSISTENT) && !rescue) {
    result = kvapi::DGS_FAILED;
    precheck_failed = true;
    next = Next::kFinal;
    loop_done = false;
  } else if (mode == kvapi::DGM_RAID0) {
    // Without redundancy one absent member takes the group down. Flagged means failed, which
    // sticks through INCONSISTENT; unflagged means offline, which ends when the member is online
    // again.
    for (const auto& pd : members) {
      if (is_online(*pd)) continue;
      if (rescue) {
        if (!is_rebuilding(*pd)) result = kvapi::DGS_OFFLINE;
      } else if (is_flagged(*pd)) {
        result = kvapi::DGS_FAILED;
        next = Next::kInit;
        loop_done = false;
        break;
      } else {
        result = kvapi::DGS_OFFLINE;
      }
    }
  } else if (mode == kvapi::DGM_RAID1) {
    // synced counts online and rebuilding members together: two of them are enough for a resync to
    // have a source and a target.
    int online = 0, synced = 0, flagged = 0, bad = 0;
    for (const auto& pd : members) {
      if (is_online(*pd)) {
        ++online;
        ++synced;
        if (online >= 2) partial = in_sync = true;
        continue;
      }
      if (is_rebuilding(*pd)) {
        ++synced;
        if (synced >= 2) in_sync = true;
      }
      if (!rescue && is_flagged(*pd)) {
        ++flagged;
        if (init) {
          result = kvapi::DGS_FAILED;
          next = Next::kInit;
          loop_done = false;
          break;
        }
      }
      if (!(rescue && result != kvapi::DGS_OFFLINE && is_rebuilding(*pd))) {
        ++bad;
        // An initialisation needs all members. The loop goes on so that a flagged member further
        // along can still turn offline into failed.
        if (init) {
          result = kvapi::DGS_OFFLINE;
          continue;
        }
      }
      // A mirror fails only when no copy is left. With 3 members and one missing, bad is 1 and two
      // are online, so the result is degraded and becomes partially degraded below.
      if (flagged == n) {
        result = kvapi::DGS_FAILED;
        loop_done = false;
        break;
      }
      if (bad == n) {
        result = kvapi::DGS_OFFLINE;
        loop_done = false;
        break;
      }
      // Recovery sticks: a missing member seen after a rebuilding one does not lower the result to
      // degraded.
      result = is_rebuilding(*pd) || result == kvapi::DGS_RECOVERY ? kvapi::DGS_RECOVERY : kvapi::DGS_DEGRADED;
    }
  } else if (mode == kvapi::DGM_RAID10) {
    // Members j and n-1-j mirror each other; a middle member of an odd count is not looked at.
    for (int j = 0; j < n / 2; ++j) {
      const KavriPhysicalDrive& a = *members[j];
      const KavriPhysicalDrive& b = *members[n - 1 - j];
      if (init) {
        if (is_flagged(a) || is_flagged(b)) {
          result = kvapi::DGS_FAILED;
          loop_done = false;
          break;
        }
        if (!(is_online(a) && is_online(b))) {
          result = kvapi::DGS_OFFLINE;
          continue;
        }
      }
      // One intact pair is enough for partial: with 4 members and member 3 gone, pair 0-3 is
      // degraded, pair 1-2 is whole, and the group ends as partially degraded.
      if (is_online(a) && is_online(b)) {
        partial = in_sync = true;
      } else if (is_online(a) || is_online(b)) {
        const KavriPhysicalDrive& down = is_online(a) ? b : a;
        if (is_rebuilding(down) || result == kvapi::DGS_RECOVERY) {
          result = kvapi::DGS_RECOVERY;
          in_sync = true;
        } else {
          result = kvapi::DGS_DEGRADED;
        }
      } else if (rescue && !is_rebuilding(a) && !is_rebuilding(b)) {
        result = kvapi::DGS_OFFLINE;
      } else {
        // Both halves of a pair are out, so its data cannot be served. It is failed only if both
        // are flagged; otherwise one of them may come back with current data.
        result = is_flagged(a) && is_flagged(b) ? kvapi::DGS_FAILED : kvapi::DGS_OFFLINE;
        loop_done = false;
        break;
      }
    }
  } else if (mode == kvapi::DGM_RAID5 || mode == kvapi::DGM_RAID6) {
    int down = 0, flagged = 0, bad = 0;
    const bool back_before_sync = rebuilds_before_sync();
    for (const auto& pd : members) {
      if (is_online(*pd)) continue;
      ++down;
      // RAID6 with one member down keeps partial, as one more loss is covered; the second clears
      // it. RAID5 clears it at the first.
      if (down >= parity_count) partial = false;
      if (back_before_sync && (is_rebuilding(*pd) || (is_flagged(*pd) && pd->state == kvapi::PDS_MISSING))) {
        // Back from an absence during the sync: rebuilt below the position first (recovery),
        // unless another member is out (one that left again is awaited: its blocks at and
        // above the position are still current) or more are rebuilt than the parity covers.
        if (++bad > parity_count) {
          result = kvapi::DGS_OFFLINE;
          loop_done = false;
          break;
        }
        result = is_rebuilding(*pd) && result != kvapi::DGS_OFFLINE ? kvapi::DGS_RECOVERY : kvapi::DGS_OFFLINE;
        continue;
      }
      if (!rescue && is_flagged(*pd)) {
        ++flagged;
        if (init || resync) {
          result = kvapi::DGS_FAILED;
          next = Next::kInit;
          loop_done = false;
          break;
        }
      }
      if (!(rescue && result != kvapi::DGS_OFFLINE && is_rebuilding(*pd))) {
        ++bad;
        if (init || resync) {
          result = kvapi::DGS_OFFLINE;
          continue;
        }
      }
      // Checked before bad, so failed wins over offline. In a RAID6 with three members down, three
      // flagged ones give failed, while two flagged and one unflagged give offline.
      if (flagged > parity_count) {
        result = kvapi::DGS_FAILED;
        loop_done = false;
        break;
      }
      if (bad > parity_count) {
        result = kvapi::DGS_OFFLINE;
        loop_done = false;
        break;
      }
      result = is_rebuilding(*pd) || result == kvapi::DGS_RECOVERY ? kvapi::DGS_RECOVERY : kvapi::DGS_DEGRADED;
    }
  } else {
    spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
  }

  if (loop_done && result == kvapi::DGS_DEGRADED && partial) result = kvapi::DGS_PARTIALLY_DEGRADED;

  // Rescue replaces the ordinary states: offline becomes failed and all others, optimal included,
  // become rescue.
  if (next == Next::kRescue && rescue) {
    result = result == kvapi::DGS_OFFLINE ? kvapi::DGS_FAILED : kvapi::DGS_RESCUE;
  }
  if (next != Next::kFinal) {
    // Only a complete group shows the init state; recovery, offline and failed stay visible during
    // an initialisation.
    if (init && result == kvapi::DGS_OPTIMAL) result = kvapi::DGS_INIT;
    // A resync owed after a zeroing initialisation waits for it.
    if (resync && !init && result != kvapi::DGS_FAILED && result != kvapi::DGS_OFFLINE &&
        result != kvapi::DGS_RESCUE) {
      if (mode == kvapi::DGM_RAID5 || mode == kvapi::DGM_RAID6) {
        // Parity cannot be brought in line while a member is missing; members back from an
        // absence are rebuilt first (recovery), and the resync goes on after.
        if (result != kvapi::DGS_RECOVERY) result = result == kvapi::DGS_OPTIMAL ? kvapi::DGS_RESYNC : kvapi::DGS_FAILED;
      } else if (in_sync) {
        result = kvapi::DGS_RESYNC;
      } else if (result == kvapi::DGS_DEGRADED) {
        // One copy left: nothing to resync.
        flags &= ~static_cast<uint32_t>(kvapi::DGF_RESYNC);
      } else {
        spdlog::error("Unexpected DG{} state: {}", dg_id, result);
      }
    }
  }
  // Makes the failure last: the next call takes the first branch even if the members have come
  // back. A failure found by that branch has nothing to add.
  if (result == kvapi::DGS_FAILED && !precheck_failed) {
    flags &= ~kSyncFlags;
    flags |= kvapi::DGF_INCONSISTENT;
  }

  // Repeated evaluations with the same outcome log no event; one is written per change.
  if (result == state) return result;
  const int32_t old_state = state;
  state = result;
  if (auto db = KavriEventDB::instance()) {
    db->insert_event(static_cast<uint64_t>(static_cast<int64_t>(dg_state_event_code(result))),
                     {{"dg_id", std::to_string(dg_id)}, {"st_old", dg_state_name(old_state)}});
  }
  return result;
}

// True when rebuilding members must catch up below the sync position before the sync goes on. This
// needs a parity group with exactly one of INIT and RESYNC set and a position strictly between
// start and end: at 0 nothing has been synced yet, and at ~0 nothing is left.
bool KavriDriveGroup::rebuilds_before_sync() const {
  if ((mode != kvapi::DGM_RAID5 && mode != kvapi::DGM_RAID6) || (flags & kvapi::DGF_RESCUE)) return false;
  const bool init = (flags & kvapi::DGF_INIT) != 0;
  const bool resync = (flags & kvapi::DGF_RESYNC) != 0;
  // A zeroing initialisation that owes a resync follows an unclean stop or a new member: rows
  // below its position may be torn.
  if (init == resync) return false;
  return sync_pos != 0 && sync_pos != ~0ull;
}

void KavriDriveGroup::complete_sync() {
  const bool zeroed = (flags & kvapi::DGF_INIT) && (flags & kvapi::DGF_ZERO_INIT);
  if (zeroed && (flags & kvapi::DGF_RESYNC)) {
    // The zeroing is done; the resync it owes starts. Its rebuilding members got no
    // zeroes below where the zeroing started: they stay rebuilding for the resync.
    spdlog::info("DG{}: zeroing initialisation done; resync from the beginning", dg_id);
    flags &= ~static_cast<uint32_t>(kvapi::DGF_INIT | kvapi::DGF_ZERO_INIT);
    sync_pos = 0;
    return;
  }
  if (!sync_restart) sync_pos = ~0ull;
  flags &= ~kSyncFlags;
  // The finished pass covered these members as well, so they no longer need a rebuild of their
  // own.
  for (const auto& pd : members) {
    if (pd->state == kvapi::PDS_REBUILD) pd->clear_rebuild();
  }
  if (cc) cc->clear_dg_cc_error(dg_id);
}

// Takes the position a running sync has reached; the restart check keeps a late report of the old
// pass from overwriting the position chosen for the new one.
void KavriDriveGroup::sync_progress(uint64_t done) {
  if (sync_restart) return;
  sync_pos = done;
  // A RAID10 sync writes a member's two halves at once, which one position cannot tell; a
  // zeroing initialisation starts where it was, not below a rebuilding member's position.
  if (mode != kvapi::DGM_RAID1 || (flags & kvapi::DGF_ZERO_INIT)) return;
  for (const auto& pd : members) {
    // Positions only move up: with done at 1200 a member at 1000 is raised to 1200, while one at
    // 1500 keeps its place.
    if (pd->state == kvapi::PDS_REBUILD && pd->rebuild_pos < done) pd->set_rebuild_pos(done);
  }
}

// Makes a sync under way cover a member that has just come in. A zeroing initialisation keeps its
// position and owes a resync from 0 afterwards; any other sync goes back to 0 at once. Without a
// sync nothing changes.
void KavriDriveGroup::restart_sync_for_new_member() {
  if (!(flags & (kvapi::DGF_INIT | kvapi::DGF_RESYNC))) return;
  if ((flags & kvapi::DGF_INIT) && (flags & kvapi::DGF_ZERO_INIT)) {
    flags |= kvapi::DGF_RESYNC;
  } else {
    sync_pos = 0;
  }
  sync_restart = true;
}

int KavriDriveGroup::flush_vwc() {
  TaskGroup tasks;
  for (const auto& pd : members) {
    if (!pd_state_is_active(pd->state)) continue;
    // Starts at 0 so that a query that leaves it unset counts as cache off and the drive is
    // skipped.
    uint8_t enabled = 0;
    pd->get_vwc(&enabled);
    if (enabled == 1) {
      spdlog::info("DG{}: flush vwc-on PD{}", dg_id, pd->pd_id);
      tasks.add([pd] { return pd_flush_task(pd); });
    } else {
      spdlog::debug("DG{}: PD{} vwc not enabled; skip flush", dg_id, pd->pd_id);
    }
  }
  return tasks.wait() != 0 ? -1 : 0;
}

// The position in the list matters, since RAID10 pairs members by index. State and IPC slot stay
// as they were until update_ipc_slot runs.
void KavriDriveGroup::insert_pd(std::shared_ptr<KavriPhysicalDrive> pd, int index) {
  pd->join_dg(dg_id, true);
  pd->reset();
  // An index out of range is pulled in: with 4 members, 9 appends and -1 inserts at the front.
  const auto at = std::clamp<ptrdiff_t>(index, 0, static_cast<ptrdiff_t>(members.size()));
  members.insert(members.begin() + at, std::move(pd));
}

// Matches by guid, not by pointer, and returns the index the member had, which insert_pd accepts
// to fill the same place. Later members move down by one. -2 means not a member and cannot be
// mistaken for an index.
int KavriDriveGroup::remove_pd(const std::shared_ptr<KavriPhysicalDrive>& pd) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i]->guid != pd->guid) continue;
    pd->leave_dg();
    members.erase(members.begin() + static_cast<ptrdiff_t>(i));
    return static_cast<int>(i);
  }
  return -2;
}

// The new drive takes over the old one's index, so the layout and RAID10 pairs stay the same.
int KavriDriveGroup::replace_pd(const std::shared_ptr<KavriPhysicalDrive>& old_pd,
                                std::shared_ptr<KavriPhysicalDrive> new_pd) {
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m->guid == old_pd->guid; });
  if (it == members.end()) return -2;
  new_pd->join_dg(dg_id, true);
  // Done while the old drive is still a member: if the reset fails, the new one leaves again and
  // the group is as before.
  if (const int rc = new_pd->reset(); rc != 0) {
    new_pd->leave_dg();
    return rc;
  }
  old_pd->leave_dg();
  *it = std::move(new_pd);
  return 0;
}

std::shared_ptr<KavriPhysicalDrive> KavriDriveGroup::find_pd_by_instance(int32_t instance) const {
  for (const auto& pd : members) {
    if (pd->instance == instance) return pd;
  }
  return nullptr;
}

// Checks the whole record before changing anything, so a refusal leaves the group untouched. The
// returned pointer leads into vds and must not be used after delete_vd has erased the entry.
KavriVirtualDrive* KavriDriveGroup::create_vd(const kvapi::VirtualDriveConfig& record) {
  const int32_t vd_id = record.vd_id();
  spdlog::info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id, vd_id, vd_id, record.block_num(),
               record.block_num() * 4096);
  // Empty strings are refused too. 40, 20 and 8 bytes are the widths of the model, serial and
  // firmware fields in NVMe controller identify data.
  const auto fits = [](const std::string& s, size_t max) { return !s.empty() && s.size() <= max; };
  if (!fits(record.nqn(), 222) || !fits(record.model(), 40) || !fits(record.serial(), 20) ||
      !fits(record.fw_rev(), 8)) {
    spdlog::error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  // Drives are stacked without gaps, so records have to be replayed in order of offset. With 4
  // blocks reserved and a first drive of 1000, the next must start at 1004.
  if (record.block_offset() != used_blocks) {
    spdlog::error("DG{}: VD{} block offset {} != {}", dg_id, vd_id, record.block_offset(), used_blocks);
    return nullptr;
  }
  if (record.block_num() == 0 || record.block_num() > free_blocks) {
    spdlog::error("DG{}: VD{} of {} blocks does not fit the {} free blocks; give it a size from 1 block to the free space",
                  dg_id, vd_id, record.block_num(), free_blocks);
    return nullptr;
  }
  // try_emplace would hand back the existing entry, and its blocks would then be counted a second
  // time.
  if (vds.count(vd_id) != 0) {
    spdlog::error("DG{}: VD{} exists already; its record is used twice", dg_id, vd_id);
    return nullptr;
  }
  auto [it, inserted] = vds.try_emplace(vd_id, this, record, handle);
  KavriVirtualDrive& vd = it->second;
  spdlog::info("VD{}: offb {} lenb {}", vd_id, record.block_offset(), record.block_num());
  free_blocks -= record.block_num();
  used_blocks += record.block_num();
  max_vd_id = std::max(max_vd_id, vd_id);
  spdlog::info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id, vd_id, dg_id, free_blocks,
               free_blocks * 4096);
  return &vd;
}

int KavriDriveGroup::delete_vd(int32_t vd_id) {
  spdlog::info("DG{}: Delete VD{} start", dg_id, vd_id);
  auto it = vds.find(vd_id);
  if (it == vds.end()) {
    spdlog::error("DG{}: Can not remove nonexistent VD{}", dg_id, vd_id);
    return -1;
  }
  // Read the size before the erase below destroys the drive. The blocks go back to the end of the
  // used range and max_vd_id steps down by one, which fits the removal of the last drive.
  free_blocks += it->second.block_num;
  used_blocks -= it->second.block_num;
  max_vd_id -= 1;
  vds.erase(it);
  spdlog::info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id, vd_id, free_blocks * 4096);
  return 0;
}

int KavriDriveGroup::check_vd(int32_t vd_id) {
  auto it = vds.find(vd_id);
  if (it == vds.end()) {
    spdlog::error("DG{}: Can not check nonexistent VD{}", dg_id, vd_id);
    return -1;
  }
  return it->second.check();
}

// The drive stays in vds and keeps its blocks; only delete_vd gives them back.
int KavriDriveGroup::stop_vd(int32_t vd_id) {
  auto it = vds.find(vd_id);
  if (it == vds.end()) {
    spdlog::error("DG{}: Can not stop nonexistent VD{}", dg_id, vd_id);
    return -1;
  }
  return it->second.stop();
}

KavriVirtualDrive* KavriDriveGroup::find_vd(int32_t vd_id) {
  auto it = vds.find(vd_id);
  return it == vds.end() ? nullptr : &it->second;
}

// The same mode, member guids in the same order, id and size give the same serial. Changing the
// text or its order gives different serials for the same drives.
std::string KavriDriveGroup::make_vd_serial(int32_t vd_id, uint64_t size) const {
  std::string text = std::to_string(mode);
  for (const auto& pd : members) text += pd->guid;
  text += std::to_string(vd_id);
  text += std::to_string(size);
  // 64-bit FNV-1a: XOR first, then multiply, wrapping at 2^64. The 16 hex digits stay within the
  // 20 bytes create_vd allows for a serial.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:016X}", hash);
}

// RAID10 answers with all its members although half hold copies; pd_required_sects makes up for
// that by doubling the blocks. Unknown modes give -1 and a parity group without members goes
// negative, so callers test the sign.
int32_t KavriDriveGroup::data_pd_count() const {
  const auto n = static_cast<int32_t>(members.size());
  switch (mode) {
    case kvapi::DGM_RAID0: return n;
    case kvapi::DGM_RAID1: return 1;
    case kvapi::DGM_RAID10: return n;
    case kvapi::DGM_RAID5: return n - 1;
    case kvapi::DGM_RAID6: return n - 2;
    default: return -1;
  }
}

// Space each member must offer, in 512-byte sectors, 8 to a block. 1000 blocks on a RAID5 of 5
// need 1000 / 4 * 8 = 2000 sectors; on a RAID10 of 4 they need 2000 / 4 * 8 = 4000.
uint64_t KavriDriveGroup::pd_required_sects() const {
  const uint64_t n = members.size();
  // A group without members (deleted) needs nothing of a drive.
  const auto per = [](uint64_t blocks, uint64_t d) { return d == 0 ? 0 : blocks / d * 8; };
  switch (mode) {
    case kvapi::DGM_RAID0: return per(block_num, n);
    case kvapi::DGM_RAID1: return block_num * 8;
    case kvapi::DGM_RAID10: return per(block_num * 2, n);
    // The test on n keeps the unsigned subtraction from wrapping to a huge divisor for a group
    // without members.
    case kvapi::DGM_RAID5: return per(block_num, n >= 1 ? n - 1 : 0);
    case kvapi::DGM_RAID6: return per(block_num, n >= 2 ? n - 2 : 0);
    default:
      spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
      return 0;
  }
}

// A RAID10 resync handles both halves of a member at once, so its position runs over half the
// length: 4000 required sectors end at 2000. Zeroing runs over the full length.
uint64_t KavriDriveGroup::sync_end_pos() const {
  const uint64_t required = pd_required_sects();
  if (mode == kvapi::DGM_RAID10 && !(flags & kvapi::DGF_ZERO_INIT)) return required >> 1;
  return required;
}

// Takes bytes but returns blocks, rounded up to whole rows of data members. On a RAID5 of 5 a row
// is 16384 bytes, so 20000 bytes become 2 rows, returned as 8 blocks. A return of 0 means a size
// of 0 or no usable data members.
uint64_t KavriDriveGroup::align_vd_size(uint64_t size) const {
  const int32_t data = data_pd_count();
  if (data <= 0) {
    spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
    return 0;
  }
  const uint64_t unit = static_cast<uint64_t>(data) * 4096;
  uint64_t q = size / unit;
  if (size % unit != 0) {
    ++q;
    // Near the top of the range the rounded size passes 2^64 bytes: logged exactly.
    const unsigned __int128 aligned = static_cast<unsigned __int128>(q) * unit;
    spdlog::info("Align VD size from {} bytes to {} bytes", size, fmt::to_string(aligned));
  }
  return q * static_cast<uint64_t>(data);
}

// Relies on offsets rising with the ids, as it walks down from the highest. With drives at 4-1003
// and 1004-2003, block 500 passes the second and lands in the first, block 2500 stops at once, and
// block 2 matches none.
KavriVirtualDrive* KavriDriveGroup::find_vd_at(uint64_t block) {
  for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
    KavriVirtualDrive& vd = it->second;
    if (block >= vd.block_offset + vd.block_num) return nullptr;
    if (block >= vd.block_offset) return &vd;
  }
  return nullptr;
}

void KavriDriveGroup::setup_qps(DMASpace& dma, std::set<int>& record_indices) {
  if (dg_id < 0 || dg_id >= kMaxDgs) {
    spdlog::error("DG{}: no queue-pair records for this id", dg_id);
    return;
  }
  const auto dg = static_cast<uint32_t>(dg_id);
  const DMABuffer page = dma.get_dg_page(dg);
  // The drive group's doorbells live in this host page.
  if (page.host_addr != 0) zero_shared_memory(page.host_addr, 4096);
  // Numbering starts at 1, as queue 0 is the admin queue in NVMe. All queue pairs of the group
  // share the one doorbell page.
  for (int qid = 1; qid <= kDgQpsPerGroup; ++qid) {
    const DMABuffer sq = dma.get_dg_sq_mem(dg, static_cast<uint32_t>(qid));
    const DMABuffer cq = dma.get_dg_cq_mem(dg, static_cast<uint32_t>(qid));
    const int index = dg_qp_index(dg_id, qid);
    init_nvme_qp(nvme_qps[index], static_cast<uint16_t>(qid), 4, page, sq, cq, 0);
    // Adds to the caller's set without clearing it, so the indices of several groups can be
    // collected in one.
    record_indices.insert(index);
  }
}

// Evaluates the state even when there is no IPC page or the id has no slot, so a call also brings
// state and events up to date.
void KavriDriveGroup::update_ipc_slot() {
  const int32_t s = update_state();
  if (!ipc || dg_id < 0 || dg_id >= kIpcDgSlots) return;
  IPCDGSlot& slot = ipc->dg_slots_staged[dg_id];
  slot.mode = static_cast<uint16_t>(mode);
  slot.block_num = block_num;
  // With the count at 0 the remaining fields are not refreshed and may hold values of an earlier
  // state.
  if (!dg_state_is_active(s)) {
    slot.member_count = 0;
    return;
  }
  const size_t count = std::min<size_t>(members.size(), kIpcMembers);
  slot.member_count = static_cast<uint8_t>(count);
  slot.state = static_cast<uint16_t>(s);
  // A group in recovery carries a position only when a sync goes on after the rebuild (it
  // bounds the rebuild and what the rebuilding members serve).
  const bool sync_owed = (flags & (kvapi::DGF_INIT | kvapi::DGF_RESYNC)) != 0;
  slot.sync_pos = s == kvapi::DGS_RECOVERY && !sync_owed ? ~0ull : sync_pos;
  slot.zero_init = (flags & kvapi::DGF_ZERO_INIT) ? 1 : 0;
  slot.cc_policy = 0;
  // While a consistency check is working on this group, the slot carries the check's policy and
  // position in place of the sync position. The index is tested first because it may have run past
  // the last sub-task.
  if (cc && (s == kvapi::DGS_OPTIMAL || s == kvapi::DGS_PARTIALLY_DEGRADED)) {
    const kvapi::CCTask& task = cc->task();
    if (task.running() && static_cast<int>(task.cur_idx()) < task.sub_tasks_size()) {
      const kvapi::CCSubTask& sub = task.sub_tasks(static_cast<int>(task.cur_idx()));
      if (sub.dg_id() == static_cast<uint32_t>(dg_id) && sub.end_epoch() == 0) {
        slot.cc_policy = static_cast<uint8_t>(task.policy());
        slot.sync_pos = sub.cur_pos();
      }
    }
  }
  // A zeroing initialisation uses the fixed value 16 and ignores the configured rebuild speed.
  slot.rebuild_speed = static_cast<uint8_t>((flags & kvapi::DGF_ZERO_INIT) ? 16 : rebuild_speed);
  for (size_t j = 0; j < count; ++j) {
    KavriPhysicalDrive& pd = *members[j];
    IPCMember& entry = slot.members[j];
    entry.instance = static_cast<uint8_t>(pd.instance);
    entry.state = static_cast<uint8_t>(pd.state);
    uint8_t type_flags = static_cast<uint8_t>(pd.pd_type);
    if (pd.is_member_flag_set()) type_flags |= kIpcMemberFlagSet;
    if (pd.dblfw_forced) type_flags |= kIpcMemberForceDoorbellForward;
    entry.type_flags = type_flags;
    // Two values share the byte: qlen 4 with lba_shift 12 gives 0x04 | 0xC0 = 0xC4. Each has four
    // bits, so a shift above 15 would not fit.
    entry.qlen_lbashift = static_cast<uint8_t>((pd.qlen & 0xF) | (pd.lba_shift << 4));
    entry.nsid = pd.get_nsid();
    // Runs after the entry is filled, so a change of the drive's state made here reaches the slot
    // only at the next staging.
    pd.mark_rebuild_if_inactive();
  }
}

}  // namespace kavri
