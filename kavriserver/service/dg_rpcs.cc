/*
 * Creates, deletes, lists, describes and edits drive groups for API clients. Each handler runs its
 * body as a lambda handed to locked_call and reports through the RpcOutcome it receives; create,
 * delete and list first put the request through request_refusal, outside that call. The handlers
 * share the service's dgs and pds maps and the configuration record. A change takes a snapshot of
 * the record, alters it and saves it, and on a failed save both the record and the objects in
 * memory are put back. Events, LED calls and the GPU kick follow a successful save, so a refused
 * call causes none of them.
 */
#include "kavriserver/service/dg_rpcs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/locked_call.h"
#include "kavriserver/service/request_checks.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/physical_drive.h"
#include "kavriserver/service/text_util.h"

namespace kavri {

namespace {

std::string dg_name(int32_t id) { return "DG" + std::to_string(id); }

// Appends {id, code, text} to a reply's failed ids and logs the text behind `prefix`.
template <class Entries>
void refuse_id(Entries* entries, const char* prefix, uint32_t id, grpc::StatusCode code, const std::string& text) {
  // Only the log line passes through log_safe; the reply carries the text as it was composed.
  spdlog::warn("{}{}", prefix, log_safe(text));
  kvapi::FailedIDStatus* failed = entries->Add();
  failed->set_id(id);
  // The code travels as a bare number, so NOT_FOUND reaches the client as 5 and
  // FAILED_PRECONDITION as 9.
  failed->set_code(static_cast<uint32_t>(code));
  failed->set_error_message(text);
}

// The fields DriveGroupAbstract and DriveGroupInfo share.
template <class Message>
void fill_dg(const KavriDriveGroup& dg, int16_t progress_dg, bool cc_running, bool cc_error, Message* out) {
  out->set_dg_id(dg.dg_id);
  out->set_uuid(dg.uuid);
  // The cast relies on dg.mode using the numbering of the API enum; state below does the same.
  out->set_mode(static_cast<kvapi::DriveGroupMode>(dg.mode));
  out->set_block_num(dg.block_num);
  out->set_free_block_num(dg.free_blocks);
  out->set_used_block_num(dg.used_blocks);
  out->set_state(static_cast<kvapi::DriveGroupState>(dg.state));
  // The ids keep the order of dg.members, so a client can read a drive's position in the group
  // from them.
  for (const auto& pd : dg.members) out->add_pd_ids(pd->pd_id);
  out->set_vd_num(static_cast<int32_t>(dg.vds.size()));
  out->set_sync_cur_pos(dg.sync_pos);
  out->set_sync_end_pos(dg.sync_end_pos());
  // This value belongs to the whole service and not to this group: a list of three groups repeats
  // the same number in each entry.
  out->set_rebuilding_dg_id(progress_dg);
  out->set_cc_running(cc_running);
  out->set_cc_error(cc_error);
}

// Stores `pd` in the record as leave_dg leaves it: in no group, not rebuilding.
void store_as_left(KavriConfig& config, const KavriPhysicalDrive& pd) {
  // Only the record is altered here. The drive object keeps its state, so a save that fails
  // afterwards leaves no drive to roll back.
  auto& records = *config.record().mutable_pd_map_v3();
  const auto found = records.find(pd.pd_id);
  // A drive without an entry is passed over; find is used so that no empty entry is created for
  // it.
  if (found == records.end()) return;
  found->second.set_dg_id(-1);
  // Clears exactly two bits of the drive's flags and keeps the others, for example a PDF_LOCATING
  // mark. The cast makes the mask unsigned before it is inverted.
  found->second.set_flags(pd.flags & ~static_cast<uint32_t>(kvapi::PDF_USED | kvapi::PDF_DEGRADED));
  found->second.set_rebuild_pos(0);
  found->second.set_timeout_ms(pd.timeout_ms);
}

std::string lower_copy(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The text promises that nothing was changed, and the callers make it true: save_config restores
// the record before coming here, and the handlers restore their objects once it returns false.
void KavriService::fail_save(RpcOutcome& outcome, int written) {
  outcome.fail(save_failure_code(written), RpcLog::kError) << save_failure_text(written) << "; nothing was changed";
}

// Separates a shortage of room, -112 or -27, from other failures: those two become
// RESOURCE_EXHAUSTED, while for example -5 becomes INTERNAL.
grpc::StatusCode KavriService::save_failure_code(int written) {
  return written == -112 || written == -27 ? grpc::StatusCode::RESOURCE_EXHAUSTED : grpc::StatusCode::INTERNAL;
}

// Expects a negative error. The two shortages are spelled out in words and others show the
// positive number: -5 gives "Failed to save the configuration (error 5)".
std::string KavriService::save_failure_text(int written) {
  std::string text = "Failed to save the configuration";
  if (written == -112) {
    text += ": the file system of the server's root is full";
  } else if (written == -27) {
    text += ": it would not fit the drives' metadata area";
  } else {
    text += " (error " + std::to_string(-written) + ")";
  }
  return text;
}

// The snapshot must have been taken before the caller touched the record, because a failed write
// puts the record back to it. Drives, groups and the spare table are not handled here: after false
// the caller has to return them to their earlier values itself.
bool KavriService::save_config(RpcOutcome& outcome, const kvapi::KavriConfig& before) {
  const int written = config->write(pds);
  if (written == 0) return true;
  config->restore(before);
  fail_save(outcome, written);
  return false;
}

// Tries a save of the record as it stands, without handing over the drives, and returns the record
// to its snapshot if the write fails. On false the outcome already holds the failure, so the
// caller only has to return.
bool KavriService::config_saveable(RpcOutcome& outcome) {
  const kvapi::KavriConfig before = config->snapshot();
  const int written = config->write();
  if (written == 0) return true;
  config->restore(before);
  fail_save(outcome, written);
  return false;
}

bool validate_dg_members(int mode, const std::vector<std::shared_ptr<KavriPhysicalDrive>>& members,
                         std::ostream& text) {
  const size_t n = members.size();
  bool fits = false;
  switch (mode) {
    case kvapi::DGM_RAID0: fits = n >= 1; break;
    case kvapi::DGM_RAID1: fits = n >= 2; break;
    case kvapi::DGM_RAID10: fits = n >= 2 && n % 2 == 0; break;
    case kvapi::DGM_RAID5: fits = n >= 3; break;
    case kvapi::DGM_RAID6: fits = n >= 4; break;
    default: fits = false; break;
  }
  if (!fits) {
    text << "Invalid number of PDs for " << dg_mode_name(mode) << ": " << n;
    return false;
  }
  // Drives are compared by object address. That works because the create handler takes them from
  // pds, where the same guid gives the same object.
  std::set<const KavriPhysicalDrive*> seen;
  for (const auto& pd : members) {
    if (!seen.insert(pd.get()).second) {
      text << "PD" << pd->pd_id << " listed more than once";
      return false;
    }
  }
  // A second pass instead of a check inside the first, so that a repeated drive is reported ahead
  // of a bad state even if the drive in the bad state stands earlier in the list.
  for (const auto& pd : members) {
    if (pd->state != kvapi::PDS_UNCONFIGURED_GOOD) {
      text << "PD" << pd->pd_id << " guid " << pd->guid << " not in valid state: " << pd_state_name(pd->state);
      return false;
    }
  }
  return true;
}

// ---- DriveGroupCreate -------------------------------------------------------------------------

grpc::Status KavriService::DriveGroupCreate(grpc::ServerContext*, const kvapi::DriveGroupCreateRequest* req,
                                            kvapi::DriveGroupCreateReply* rep) {
  // Answered before the service lock is asked for, so an oversized request does not wait behind a
  // running call.
  if (auto refused = refuse_request("CreateDG: ", request_refusal(*req))) return *refused;
  return locked_call("CreateDG: ", kGated, [&](RpcOutcome& outcome) {
    // Comes before any drive is looked up, so a full service gives this answer whatever the
    // request names. The text spells the limit out as a word and has to change together with
    // kMaxDriveGroups.
    if (dgs.size() >= kMaxDriveGroups) {
      outcome.fail(grpc::StatusCode::RESOURCE_EXHAUSTED, RpcLog::kNone) << "Only support four DGs currently";
      return;
    }
    KavriDriveGroup::Members members;
    for (int i = 0; i < req->pd_ids_size(); ++i) {
      const auto id = static_cast<int32_t>(req->pd_ids(i));
      std::string guid;
      // An id is resolved in two steps, from number to guid in the configuration and from guid to
      // managed drive in pds. Either step can fail alone, and the first id that fails ends the
      // call.
      if (config->get_pd_guid(id, &guid) < 0) {
        outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "Failed to get PD" << id << " guid";
        return;
      }
      const auto found = pds.find(guid);
      if (found == pds.end()) {
        outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "PD" << id << " not in physical_drives";
        return;
      }
      spdlog::debug("Create DG disk[{}] with guid: {}", i, guid);
      // Request order and repeats are kept on purpose; validate_dg_members judges the list as the
      // client sent it.
      members.push_back(found->second);
    }
    std::ostringstream refusal;
    if (!validate_dg_members(req->mode(), members, refusal)) {
      outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError) << refusal.str();
      return;
    }

    // Has to precede add_dg, the first change of the record, since undo and save_config both
    // return to this snapshot.
    const kvapi::KavriConfig before = config->snapshot();
    // Holds a copy of the new entry, so the values used below do not depend on the entry staying
    // in place while the record is worked on.
    const kvapi::DriveGroupConfig record = *config->add_dg(req->mode(), req->init_type(), members);
    const int32_t dg_id = record.dg_id();
    for (const auto& pd : members) {
      // The drives join before the group object exists. That is why undo has to release them one
      // by one when no group came back.
      pd->join_dg(dg_id, /*rebuild=*/false);
      spdlog::info("Binding PD{} -> DG{}", pd->pd_id, dg_id);
    }
    // Mode, block count, flags, uuid and sync position come from the record entry and not from the
    // request, so that the running group and its stored description start out equal.
    std::shared_ptr<KavriDriveGroup> dg =
        KavriDriveGroup::create(dg_id, record.mode(), record.block_num(), members, ipc, handle, record.flags(),
                                record.uuid(), record.sync_pos(), req->init_type(), record.rebuild_speed(),
                                /*new_group=*/true, cc_manager.get());
    // Building the group may have deallocated the members' whole namespaces, their
    // metadata area with them: they get the stored configuration back at once, so that a
    // stop before this call ends finds them as the file knows them. (Until then a member's
    // metadata reads as zeros, which a start takes for a drive without metadata yet: it
    // is in no group in the file.)
    const int rewritten = dg ? config->rewrite_metadata(members) : 0;
    // Every change of the call taken back; the members' metadata already matches the file.
    const auto undo = [&] {
      // A built group is relied on to release its own members; without one the drives that joined
      // above have to leave by hand.
      if (dg) {
        dg->delete_dg();
      } else {
        for (const auto& pd : members) pd->leave_dg();
      }
      for (const auto& pd : members) spdlog::info("Restore PD{} state", pd->pd_id);
      config->restore(before);
    };
    // The checks above leave create nothing to refuse; should it refuse all the same, the
    // call is undone as a refused start.
    if (rewritten != 0) {
      undo();
      outcome.fail(grpc::StatusCode::UNAVAILABLE, RpcLog::kError)
          << "DG" << dg_id << " not created: the metadata of its members could not be written back (error "
          << -rewritten << "); check the drives and try again";
      return;
    }
    // The null test comes first, so start is called only on a group that exists.
    if (!dg || dg->start() != 0) {
      undo();
      outcome.fail(grpc::StatusCode::UNAVAILABLE, RpcLog::kError)
          << "Failed to create DG" << dg_id << " in kernel module";
      return;
    }

    // The group is running by now, so its present values are copied into the record ahead of the
    // one save that decides whether the creation counts.
    config->save_dg(*dg);
    if (!save_config(outcome, before)) {
      // Taken back in reverse order: the driver lets go of the group before undo dissolves it. A
      // stop that fails is logged and the rollback goes on.
      if (dg->stop() != 0) spdlog::error("DG{}: could not be taken back from the kernel module", dg_id);
      undo();
      return;
    }
    if (event_db) event_db->insert_event(kEventDgCreated, {{"dg_id", std::to_string(dg_id)}});
    // The queue and the map are filled before the kick, so that the new group is already in place
    // when the GPU thread is woken.
    for (const auto& pd : dg->members) reinit_pds.push_back(pd);
    dgs[dg_id] = dg;
    kick_gpu_thread(/*shutdown=*/false);
    rep->set_dg_id(dg_id);
  });
}

// ---- DriveGroupDelete -------------------------------------------------------------------------

grpc::Status KavriService::DriveGroupDelete(grpc::ServerContext*, const kvapi::DriveGroupDeleteRequest* req,
                                            kvapi::DriveGroupDeleteReply* rep) {
  constexpr char kPrefix[] = "DeleteDG: ";
  if (auto refused = refuse_request(kPrefix, request_refusal(*req))) return *refused;
  return locked_call(kPrefix, kGated, [&](RpcOutcome& outcome) {
    std::vector<std::shared_ptr<KavriDriveGroup>> doomed;
    std::set<int32_t> taken;
    // This pass only sorts the ids and alters nothing. With DG0 holding a virtual drive and DG1
    // empty, the list 0, 1, 1 leaves one group in doomed and two refusals in the reply.
    for (uint32_t requested : req->dg_ids()) {
      const auto id = static_cast<int32_t>(requested);
      const auto found = dgs.find(id);
      // A repeated id finds its drive group already taken: answered as an absent one.
      if (found == dgs.end() || taken.count(id) != 0) {
        refuse_id(rep->mutable_failed_dgs(), kPrefix, requested, grpc::StatusCode::NOT_FOUND,
                  dg_name(id) + " not found");
        continue;
      }
      if (!found->second->vds.empty()) {
        refuse_id(rep->mutable_failed_dgs(), kPrefix, requested, grpc::StatusCode::FAILED_PRECONDITION,
                  dg_name(id) + " still has " + std::to_string(found->second->vds.size()) + "VD(s)");
        continue;
      }
      taken.insert(id);
      // The shared pointer keeps the group alive after it has been erased from dgs further down.
      doomed.push_back(found->second);
    }
    // With nothing to delete the call still answers OK, carrying its refusals, and neither saves
    // nor kicks.
    if (doomed.empty()) return;
    // A deletion cannot be taken back: the configuration without the groups is saved
    // first, the groups go only once it is stored.
    const kvapi::KavriConfig before = config->snapshot();
    // remove_dg alters the table in memory, which config->restore does not cover, so the table
    // needs a copy of its own.
    const HotspareTable spares_before = hotspares;
    for (const auto& dg : doomed) {
      hotspares.remove_dg(dg->dg_id);
      for (const auto& pd : dg->members) store_as_left(*config, *pd);
      config->erase_dg(dg->dg_id);
    }
    hotspares.save(*config);
    if (!save_config(outcome, before)) {
      hotspares.restore(spares_before);
      return;
    }

    for (const auto& dg : doomed) {
      const int32_t id = dg->dg_id;
      // Taken before delete_dg, so the drives are still at hand whatever happens to the group's
      // own list.
      const KavriDriveGroup::Members copy = dg->members;
      // A check of the group that is under way ends with it (its record goes with the next
      // save; a check found naming no group ends there too).
      if (cc_manager) cc_manager->dg_deleted(id);
      dg_destroy_list.push_back(id);
      dg->delete_dg();
      dgs.erase(id);
      for (const auto& pd : copy) {
        unmap_pds.push_back(pd);
        // Brings the record in line with the drive as it now is. No write follows, because the
        // saved file already has the drive in no group.
        config->save_pd(*pd);
      }
      if (event_db) event_db->insert_event(kEventDgDeleted, {{"dg_id", std::to_string(id)}});
    }
    // One kick serves the whole list, however many groups were deleted.
    kick_gpu_thread(/*shutdown=*/false);
  });
}

// ---- The queries ------------------------------------------------------------------------------

grpc::Status KavriService::DriveGroupList(grpc::ServerContext*, const kvapi::DriveGroupListRequest* req,
                                          kvapi::DriveGroupListReply* rep) {
  if (auto refused = refuse_request("ListDG: ", request_refusal(*req))) return *refused;
  return locked_call("ListDG: ", kGated, [&](RpcOutcome& outcome) {
    const std::set<int32_t> wanted(req->dg_ids().begin(), req->dg_ids().end());
    // One unknown id refuses the whole list before an entry is added. With `all` set the ids are
    // not looked at.
    if (!req->all()) {
      for (int32_t id : req->dg_ids()) {
        if (dgs.count(id) == 0) {
          outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << dg_name(id) << " not found";
          return;
        }
      }
    }
    // The page is shared with the GPU thread, hence the atomic load. Reading it once gives each
    // entry of the reply the same value.
    const int16_t progress = std::atomic_ref<int16_t>(ipc->progress_dg).load();
    // The loop follows the map and not the request, so groups come out in id order and an id given
    // twice is listed once.
    for (const auto& [id, dg] : dgs) {
      if (!req->all() && wanted.count(id) == 0) continue;
      fill_dg(*dg, progress, ipc->dg_slots[id].cc_policy != 0, cc_manager && cc_manager->get_dg_cc_error(id),
              rep->add_drive_groups());
    }
  });
}

grpc::Status KavriService::DriveGroupListID(grpc::ServerContext*, const kvapi::DriveGroupListIDRequest*,
                                            kvapi::DriveGroupListIDReply* rep) {
  return locked_call("DriveGroupListID: ", kGated, [&](RpcOutcome&) {
    for (const auto& [id, dg] : dgs) rep->add_dg_ids(static_cast<uint32_t>(id));
  });
}

grpc::Status KavriService::DriveGroupDescribe(grpc::ServerContext*, const kvapi::DriveGroupDescribeRequest* req,
                                              kvapi::DriveGroupDescribeReply* rep) {
  return locked_call("DriveGroupDescribe: ", kGated, [&](RpcOutcome& outcome) {
    const auto found = dgs.find(req->dg_id());
    if (found == dgs.end()) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << dg_name(req->dg_id()) << " not found";
      return;
    }
    const KavriDriveGroup& dg = *found->second;
    kvapi::DriveGroupInfo* out = rep->mutable_drive_group();
    fill_dg(dg, std::atomic_ref<int16_t>(ipc->progress_dg).load(), ipc->dg_slots[dg.dg_id].cc_policy != 0,
            cc_manager && cc_manager->get_dg_cc_error(dg.dg_id), out);
    (*out->mutable_attrs())["rebuild_speed"] = rebuild_speed_name(dg.rebuild_speed);
    out->set_is_rescue_mode_enabled((dg.flags & kvapi::DGF_RESCUE) != 0);
  });
}

// ---- DriveGroupEdit ---------------------------------------------------------------------------

grpc::Status KavriService::DriveGroupEdit(grpc::ServerContext*, const kvapi::DriveGroupEditRequest* req,
                                          kvapi::DriveGroupEditReply*) {
  return locked_call("DriveGroupEdit: ", kGated, [&](RpcOutcome& outcome) {
    const auto found = dgs.find(req->dg_id());
    if (found == dgs.end()) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << dg_name(req->dg_id()) << " not found";
      return;
    }
    KavriDriveGroup& dg = *found->second;
    // Attribute names are compared exactly, case included. Each branch below returns, so reaching
    // the end means that no name matched.
    const std::string& attr = req->attr();
    const std::string& val = req->val();

    if (attr == "rebuild_speed") {
      static const std::map<std::string, int32_t> kSpeeds = {
          {"low", kvapi::RBS_LOW}, {"normal", kvapi::RBS_NORMAL}, {"high", kvapi::RBS_HIGH}};
      // Only the speed is folded to lower case, so "HiGh" counts as "high"; the values of the
      // other attributes must match exactly.
      const std::string speed = lower_copy(val);
      const auto known = kSpeeds.find(speed);
      // These two refusals carry the method's name in the answer too; logged once.
      if (known == kSpeeds.end()) {
        const std::string text = "DriveGroupEdit: invalid speed value: " + client_value(speed);
        spdlog::warn("{}", log_safe(text));
        outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kNone) << text;
        return;
      }
      if (known->second == dg.rebuild_speed) {
        const std::string text = "DriveGroupEdit: rebuild_speed is already " + speed;
        spdlog::warn("{}", text);
        outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kNone) << text;
        return;
      }
      const int32_t speed_before = dg.rebuild_speed;
      const kvapi::KavriConfig before = config->snapshot();
      // The group changes first because save_dg copies from it; speed_before takes the change back
      // if the save fails.
      dg.rebuild_speed = known->second;
      config->save_dg(dg);
      if (!save_config(outcome, before)) {
        dg.rebuild_speed = speed_before;
        return;
      }
      // A running initialisation, resync or rebuild takes the speed from the slot.
      if (dg.state == kvapi::DGS_RECOVERY || dg.state == kvapi::DGS_INIT || dg.state == kvapi::DGS_RESYNC) {
        kick_gpu_thread(/*shutdown=*/false);
      }
      spdlog::info("DG{}: rebuild speed changed to {}", dg.dg_id, speed);
      return;
    }

    if (attr == "locating") {
      const bool start = val == "start";
      if (!start && val != "stop") {
        outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kNone) << "Unknown value: " << client_value(val);
        return;
      }
      if (start) {
        spdlog::info("DG{}: Start locating", dg.dg_id);
      } else {
        spdlog::info("DG{}: Stop locating", dg.dg_id);
      }
      const kvapi::KavriConfig before = config->snapshot();
      // Holds one flags word per member, matched by position. The restore below relies on
      // dg.members not changing in between, which the lock held for the call ensures.
      std::vector<uint32_t> flags_before;
      for (const auto& pd : dg.members) {
        flags_before.push_back(pd->flags);
        pd->mark_locating(start);
        config->save_pd(*pd);
      }
      if (!save_config(outcome, before)) {
        for (size_t i = 0; i < dg.members.size(); ++i) dg.members[i]->flags = flags_before[i];
        return;
      }
      // The LEDs are touched only once the marks are stored, so a refused edit never lights a
      // drive. Stopping hands the LED back to the display of the drive's state.
      for (const auto& pd : dg.members) {
        if (!led_manager) break;
        if (start) {
          led_manager->locate_pd(pd->get_led_target());
        } else {
          led_manager->set_pd_state_led(pd->get_led_target());
        }
      }
      return;
    }

    if (attr == "rescue_mode" || attr == "marker") {
      const bool rescue = attr == "rescue_mode";
      if (rescue && val != "on") {
        outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kNone) << "Invalid value: " << client_value(val);
        return;
      }
      if (!rescue && val != "forced_online") {
        outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kNone) << "Unknown value: " << client_value(val);
        return;
      }
      // Both attributes apply only to a group flagged DGF_INCONSISTENT, the flag that the refusal
      // describes as the failed state.
      if ((dg.flags & kvapi::DGF_INCONSISTENT) == 0) {
        outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kNone) << dg_name(dg.dg_id)
                                                                           << " is not in failed state";
        return;
      }
      if (rescue && (dg.flags & kvapi::DGF_RESCUE) != 0) {
        outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kNone) << dg_name(dg.dg_id)
                                                                           << " is already in rescue mode";
        return;
      }
      const uint32_t flags_before = dg.flags;
      if (rescue) {
        dg.flags |= kvapi::DGF_RESCUE;
      } else {
        dg.flags &= ~static_cast<uint32_t>(kvapi::DGF_INCONSISTENT);
        // Forced online, a group whose members cannot carry it fails again at once: said
        // so, with the members in the way, instead of an answer that changes nothing.
        if (dg.update_state() == kvapi::DGS_FAILED) {
          dg.flags = flags_before;
          std::ostream& text = outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kWarn);
          text << dg_name(dg.dg_id) << " cannot be forced online: it stays failed with";
          for (const auto& pd : dg.members) {
            if (pd->state != kvapi::PDS_ONLINE) text << " PD" << pd->pd_id << " " << pd_state_name(pd->state);
          }
          text << "; bring those drives back or mark them good first";
          return;
        }
      }
      const kvapi::KavriConfig before = config->snapshot();
      config->save_dg(dg);
      if (!save_config(outcome, before)) {
        dg.flags = flags_before;
        // Forcing online has recomputed the state with the flag cleared, so it is computed again
        // from the restored flags.
        dg.update_state();
        return;
      }
      kick_gpu_thread(/*shutdown=*/false);
      return;
    }

    outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kNone) << "Unknown attribute: " << client_value(attr);
  });
}

}  // namespace kavri
