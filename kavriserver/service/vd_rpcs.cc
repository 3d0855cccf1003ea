// The virtual-drive methods (see dg_rpcs.h).
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/service/dg_rpcs.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/locked_call.h"
#include "kavriserver/service/request_checks.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/virtual_drive.h"
#include "kavriserver/service/text_util.h"

namespace kavri {

namespace {

constexpr uint64_t kBlockBytes = 4096;
constexpr uint64_t kMinStripeCacheBytes = uint64_t{1} << 30;
// The device-name prefix of the system's own virtual-drive block devices.
constexpr char kOwnBlockDevicePrefix[] = "/dev/kvd";

// Key under which vd_caches and cache_users hold a drive. vd_caches leads from a drive to its
// cache drive, cache_users from a cache drive back to the drive it serves; both entries and the
// cache_vd and cache_user pointers are set and cleared together.
int key_of(int32_t dg_id, int32_t vd_id) {
  return static_cast<int>(kavri_vd_key(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd_id)));
}

std::string vd_name(int32_t dg_id, int32_t vd_id) {
  return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
}

}  // namespace

// ---- VirtualDriveCreate -----------------------------------------------------------------------

grpc::Status KavriService::VirtualDriveCreate(grpc::ServerContext*, const kvapi::VirtualDriveCreateRequest* req,
                                              kvapi::VirtualDriveCreateReply* rep) {
  // The drive is built up in stages: a config record, the drive object, its disk marks, the start,
  // and last the save to storage. A failure at any stage undoes the ones before it, so the order
  // of the undo steps follows from how far the call got.
  return locked_call("CreateVD: ", kGated, [&](RpcOutcome& outcome) {
    const int32_t dg_id = req->dg_id();
    const auto found = dgs.find(dg_id);
    if (found == dgs.end()) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "DG" << dg_id << " not found";
      return;
    }
    KavriDriveGroup& dg = *found->second;
    if (dg.vds.size() >= kMaxVirtualDrives) {
      outcome.fail(grpc::StatusCode::RESOURCE_EXHAUSTED, RpcLog::kError)
          << "DG" << dg_id << ": Exceed max VD number " << kMaxVirtualDrives;
      return;
    }
    // all_size takes everything that is free and wins over a size given along with it.
    uint64_t blocks = req->all_size() ? dg.free_blocks : 0;
    if (!req->all_size() && req->size() != 0) {
      // The requested size is in bytes, while align_vd_size answers in blocks, the unit of
      // free_blocks. The error text turns the free space back into bytes: 1000 free blocks are
      // reported as 4096000.
      blocks = dg.align_vd_size(req->size());
      if (blocks > dg.free_blocks) {
        outcome.fail(grpc::StatusCode::RESOURCE_EXHAUSTED, RpcLog::kError)
            << "DG" << dg_id << ": No enough size, free = " << dg.free_blocks * kBlockBytes
            << ", need = " << req->size();
        return;
      }
    }
    // Reached with 0 when all_size meets a full group, and also when the request gave neither
    // all_size nor a size.
    if (blocks == 0) {
      outcome.fail(grpc::StatusCode::RESOURCE_EXHAUSTED, RpcLog::kError)
          << "DG" << dg_id << ": No enough size, free = 0";
      return;
    }

    // Taken before add_vd changes the config, so that a failed save has the state without the new
    // drive to go back to.
    const kvapi::KavriConfig before = config->snapshot();
    // The new drive begins at used_blocks, the end of the space already in use.
    const kvapi::VirtualDriveConfig* added = config->add_vd(dg, dg.used_blocks, blocks);
    if (added == nullptr) {
      outcome.fail(grpc::StatusCode::INTERNAL, RpcLog::kNone);
      return;
    }
    // A copy, because added points at a record the config owns, while the id is still needed after
    // erase_vd or save_config may have changed the config.
    const kvapi::VirtualDriveConfig record = *added;
    KavriVirtualDrive* vd = dg.create_vd(record);
    if (vd == nullptr) {
      config->erase_vd(dg_id, record.vd_id());
      outcome.fail(grpc::StatusCode::INTERNAL, RpcLog::kNone);
      return;
    }
    // Both marks are set anew, so what a deleted drive of the same key left never acts.
    VdDiskMarks& marks = vd_disk_marks[vd->vd_key];
    marks.write_back = true;
    marks.clean = !req->force_clean();
    // A drive that does not start now is started by a later kick; its disk arrives with
    // whatever it held, so its layout is kept.
    if (vd->start() < 0) marks.clean = false;
    if (!save_config(outcome, before)) {
      // Nothing of the drive was stored: it goes again.
      if (vd->stop() != 0) spdlog::error("{}: could not be stopped after its creation failed", vd_name(dg_id, record.vd_id()));
      // The marks go first: their key is read from the drive, which delete_vd then destroys.
      vd_disk_marks.erase(vd->vd_key);
      dg.delete_vd(record.vd_id());
      return;
    }
    rep->set_vd_id(record.vd_id());
    // Recorded only once the drive is stored, so a creation that was rolled back leaves no event.
    if (event_db) {
      event_db->insert_event(kEventVdCreated,
                             {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(record.vd_id())}});
    }
  });
}

// ---- VirtualDriveDelete -----------------------------------------------------------------------

grpc::Status KavriService::VirtualDriveDelete(grpc::ServerContext*, const kvapi::VirtualDriveDeleteRequest* req,
                                              kvapi::VirtualDriveDeleteReply* rep) {
  constexpr char kPrefix[] = "DeleteVD: ";
  if (auto refused = refuse_request(kPrefix, request_refusal(*req))) return *refused;
  // Each id is handled completely, save included, before the next one. An id that cannot be
  // deleted is listed in the reply and the loop goes on, so the call itself can succeed with some
  // or all ids refused; only an unknown group, or a failed save before anything was deleted, fails
  // the whole call.
  return locked_call(kPrefix, kGated, [&](RpcOutcome& outcome) {
    const auto dg_id = static_cast<int32_t>(req->dg_id());
    const auto found = dgs.find(dg_id);
    if (found == dgs.end()) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << "DG" << dg_id << " not found";
      return;
    }
    KavriDriveGroup& dg = *found->second;
    bool deleted_any = false;
    for (int index = 0; index < req->vd_ids_size(); ++index) {
      const uint32_t requested = req->vd_ids(index);
      const auto vd_id = static_cast<int32_t>(requested);
      // Refuses one id without touching outcome. The id goes back exactly as the client sent it,
      // unsigned, not as the signed vd_id used for the lookups.
      const auto refuse = [&](grpc::StatusCode code, const std::string& text) {
        spdlog::warn("{}{}", kPrefix, log_safe(text));
        kvapi::FailedIDStatus* failed = rep->add_failed_vds();
        failed->set_id(requested);
        failed->set_code(static_cast<uint32_t>(code));
        failed->set_error_message(text);
      };
      KavriVirtualDrive* vd = dg.find_vd(vd_id);
      if (vd == nullptr) {
        refuse(grpc::StatusCode::NOT_FOUND, "VD" + std::to_string(vd_id) + " not found in DG" + std::to_string(dg_id));
        continue;
      }
      const int key = key_of(dg_id, vd_id);
      // A drive serving as a cache must first be released by the drive that uses it; deleting it
      // here would leave that drive's cache_vd pointing at a destroyed object.
      const auto user = cache_users.find(key);
      if (user != cache_users.end()) {
        refuse(grpc::StatusCode::FAILED_PRECONDITION, vd_name(dg_id, vd_id) + " is a cache VD for " +
                                                          vd_name(user->second->dg_id, user->second->vd_id));
        continue;
      }
      // Only the drive with the highest id may go. max_vd_id is read again for each id, so the
      // order of the ids in the request matters: a lower id listed ahead of the highest one is
      // refused.
      if (vd_id != dg.max_vd_id) {
        refuse(grpc::StatusCode::FAILED_PRECONDITION, "Need to delete from last VD" + std::to_string(dg.max_vd_id));
        continue;
      }
      // force skips only this check; stop_vd below can still refuse the drive as busy.
      if (!req->force() && dg.check_vd(vd_id) < 0) {
        refuse(grpc::StatusCode::FAILED_PRECONDITION, "VD" + std::to_string(vd_id) + " is busy");
        continue;
      }
      // The miniport first: it keeps a drive whose acknowledged write-back writes are still
      // on their way to the members, and then nothing here changes either.
      if (dg.stop_vd(vd_id) != 0) {
        refuse(grpc::StatusCode::FAILED_PRECONDITION, "VD" + std::to_string(vd_id) + " is busy");
        continue;
      }
      // One snapshot per id, taken after the earlier deletions were stored, so restoring it brings
      // back this drive alone.
      const kvapi::KavriConfig before = config->snapshot();
      config->erase_vd(dg_id, vd_id);
      if (const int written = config->write(pds); written != 0) {
        config->restore(before);
        // Still stored, so it runs again.
        if (vd->start() < 0) spdlog::error("{}{} could not be started again", kPrefix, vd_name(dg_id, vd_id));
        // With nothing deleted yet the call can simply fail. After a deletion it has to succeed,
        // because the reply is what tells the client which ids are still there: if 5 was deleted
        // and the save for 4 fails in a request for 5, 4, 3, then 4 and 3 are listed as failed.
        if (!deleted_any) {
          fail_save(outcome, written);
          return;
        }
        // The drives deleted before stay deleted and stored: this one and the rest are
        // answered as not deleted.
        const std::string why = save_failure_text(written);
        spdlog::error("{}{}; VD{} and the ids after it are not deleted", kPrefix, why, vd_id);
        for (int rest = index; rest < req->vd_ids_size(); ++rest) {
          kvapi::FailedIDStatus* failed = rep->add_failed_vds();
          failed->set_id(req->vd_ids(rest));
          failed->set_code(static_cast<uint32_t>(save_failure_code(written)));
          failed->set_error_message("VD" + std::to_string(req->vd_ids(rest)) + " not deleted: " + why);
        }
        return;
      }
      deleted_any = true;
      // Runs only after the save succeeded, since until then the drive may have to start again
      // with its cache. The cache drive itself stays and, with cache_user and its cache_users
      // entry cleared, can be deleted or given to another drive.
      if (KavriVirtualDrive* cache = vd->cache_vd; cache != nullptr) {
        if (!dg_state_is_active(cache->state())) cache->stop();
        vd->remove_stripe_cache(/*check_flush=*/false);
        vd->cache_vd = nullptr;
        vd_caches.erase(key);
        cache->cache_user = nullptr;
        cache_users.erase(key_of(cache->dg_id, cache->vd_id));
      }
      vd->warn_if_running();
      // The group holds its drives by value, so vd is dangling from here on and only the ids may
      // be used.
      dg.delete_vd(vd_id);
      if (event_db) {
        event_db->insert_event(kEventVdDeleted,
                               {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
      }
    }
  });
}

// ---- The queries ------------------------------------------------------------------------------

grpc::Status KavriService::VirtualDriveList(grpc::ServerContext*, const kvapi::VirtualDriveListRequest* req,
                                            kvapi::VirtualDriveListReply* rep) {
  if (auto refused = refuse_request("VirtualDriveList: ", request_refusal(*req))) return *refused;
  return locked_call("VirtualDriveList: ", kGated, [&](RpcOutcome&) {
    // An empty filter matches everything, and all overrides both filters. The two are applied
    // independently: groups 0 and 1 with drive 2 list DG0/VD2 and DG1/VD2, and ids that match
    // nothing are passed over without an error.
    const bool all_dgs = req->all() || req->dg_ids().empty();
    const bool all_vds = req->all() || req->vd_ids().empty();
    const std::set<int32_t> dg_ids(req->dg_ids().begin(), req->dg_ids().end());
    const std::set<int32_t> vd_ids(req->vd_ids().begin(), req->vd_ids().end());
    for (auto& [dg_id, dg] : dgs) {
      if (!all_dgs && dg_ids.count(dg_id) == 0) continue;
      for (auto& [vd_id, vd] : dg->vds) {
        if (!all_vds && vd_ids.count(vd_id) == 0) continue;
        kvapi::VirtualDriveAbstract* out = rep->add_virtual_drives();
        out->set_dg_id(vd.dg_id);
        out->set_vd_id(vd.vd_id);
        out->set_uuid(vd.uuid);
        out->set_block_num(vd.block_num);
        out->set_state(vd.state());
        out->set_dev_path(vd.display_devpath());
        out->set_exported(vd.exported != 0);
      }
    }
  });
}

grpc::Status KavriService::VirtualDriveListID(grpc::ServerContext*, const kvapi::VirtualDriveListIDRequest* req,
                                              kvapi::VirtualDriveListIDReply* rep) {
  return locked_call("VirtualDriveListID: ", kGated, [&](RpcOutcome&) {
    const auto found = dgs.find(static_cast<int32_t>(req->dg_id()));
    // An unknown group answers with an empty list and success, unlike VirtualDriveDescribe, which
    // answers NOT_FOUND.
    if (found == dgs.end()) return;
    for (const auto& [vd_id, vd] : found->second->vds) rep->add_vd_ids(static_cast<uint32_t>(vd_id));
  });
}

grpc::Status KavriService::VirtualDriveDescribe(grpc::ServerContext*, const kvapi::VirtualDriveDescribeRequest* req,
                                                kvapi::VirtualDriveDescribeReply* rep) {
  return locked_call("VirtualDriveDescribe: ", kGated, [&](RpcOutcome& outcome) {
    const auto found = dgs.find(req->dg_id());
    if (found == dgs.end()) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << "DG" << req->dg_id() << " not found";
      return;
    }
    const KavriVirtualDrive* vd = found->second->find_vd(req->vd_id());
    if (vd == nullptr) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << vd_name(req->dg_id(), req->vd_id()) << " not found";
      return;
    }
    kvapi::VirtualDriveInfo* out = rep->mutable_virtual_drive();
    out->set_dg_id(req->dg_id());
    out->set_vd_id(req->vd_id());
    out->set_uuid(vd->uuid);
    out->set_block_num(vd->block_num);
    out->set_state(vd->state());
    out->set_dev_path(vd->display_devpath());
    out->set_nqn(vd->nqn);
    out->set_model(vd->model);
  });
}

// ---- VirtualDriveEdit -------------------------------------------------------------------------

grpc::Status KavriService::VirtualDriveEdit(grpc::ServerContext*, const kvapi::VirtualDriveEditRequest* req,
                                            kvapi::VirtualDriveEditReply*) {
  // The one attribute accepted is stripecache. The value "none" detaches the cache; any other
  // value is taken as the disk path of the drive to attach as cache. Detaching is handled first
  // and returns, so the checks on state and export further down apply to attaching only.
  return locked_call("EditVD: ", kGated, [&](RpcOutcome& outcome) {
    const int32_t dg_id = req->dg_id();
    const int32_t vd_id = req->vd_id();
    const int key = key_of(dg_id, vd_id);
    // Some refusals are logged behind a spelling of their own.
    const auto refuse_edit_vd = [&](grpc::StatusCode code, const std::string& text) {
      // The line is written here, so outcome gets kNone to keep the refusal from being logged a
      // second time.
      spdlog::error("Edit VD: {}", log_safe(text));
      outcome.fail(code, RpcLog::kNone) << text;
    };

    const auto found = dgs.find(dg_id);
    if (found == dgs.end()) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << "DG" << dg_id << " not found";
      return;
    }
    KavriVirtualDrive* target = found->second->find_vd(vd_id);
    if (target == nullptr) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << vd_name(dg_id, vd_id) << " not found";
      return;
    }
    if (req->attr() != "stripecache") {
      refuse_edit_vd(grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute " + client_value(req->attr()));
      return;
    }
    const std::string& value = req->value();

    if (value == "none") {
      KavriVirtualDrive* cache = target->cache_vd;
      if (cache == nullptr) {
        outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "No stripe cache configured";
        return;
      }
      float progress = 0;
      int result = 0;
      // force drops the cache without looking at what is still unflushed. Otherwise the flush is
      // started first, and the removal goes ahead only if that succeeded, with check_flush set so
      // that it can report unfinished data.
      if (req->force()) {
        result = target->remove_stripe_cache(/*check_flush=*/false);
      } else {
        result = target->start_cache_flush();
        if (result == 0) result = target->remove_stripe_cache(/*check_flush=*/true, &progress);
      }
      // A result of -11 is the unfinished flush: nothing has been detached, so the same request
      // can be sent again later. progress is a fraction, so 0.5 is shown as 50%.
      if (result == -11) {
        outcome.fail(grpc::StatusCode::INTERNAL, RpcLog::kError)
            << "Cached data have not been completely flushed: " << progress * 100.0f << "%";
        return;
      }
      if (result < 0) {
        outcome.fail(grpc::StatusCode::INTERNAL, RpcLog::kError) << "Failed to remove stripe cache";
        return;
      }
      // The four links are cleared before save_vd, which takes the drive as it now stands, without
      // its cache. The local pointer cache keeps the old partner for the way back if the save
      // fails.
      target->cache_vd = nullptr;
      vd_caches.erase(key);
      cache->cache_user = nullptr;
      cache_users.erase(key_of(cache->dg_id, cache->vd_id));
      const kvapi::KavriConfig before = config->snapshot();
      config->save_vd(*target);
      if (!save_config(outcome, before)) {
        // Still stored with its cache: the cache is set up again, its contents kept.
        target->cache_vd = cache;
        // wipe is false because the cache may hold the only copy of recent writes after a forced
        // removal. If this fails, the drive is left without a cache and the two maps stay as they
        // were cleared above.
        if (target->setup_stripe_cache(/*wipe=*/false) < 0) {
          target->cache_vd = nullptr;
          spdlog::error("Edit VD: {}: its stripe cache could not be set up again", vd_name(dg_id, vd_id));
          return;
        }
        cache->cache_user = target;
        cache_users[key_of(cache->dg_id, cache->vd_id)] = target;
        vd_caches[key] = cache;
      }
      return;
    }

    // Read once, so that the state named in the refusal is the one that was checked.
    const kvapi::DriveGroupState state = target->state();
    if (!dg_state_is_active(state)) {
      outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
          << vd_name(dg_id, vd_id) << " not in active state: " << dg_state_name(state);
      return;
    }
    if (target->cache_vd != nullptr) {
      outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
          << vd_name(dg_id, vd_id) << " has configured stripe-cache already";
      return;
    }
    if (target->exported != 0) {
      outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
          << vd_name(dg_id, vd_id) << " can not configure stripe-cache that is already exported.";
      return;
    }
    // The first drive of each drive group whose disk is `value`; a later group's replaces an
    // earlier one's.
    KavriVirtualDrive* match = nullptr;
    for (auto& [other_dg_id, other_dg] : dgs) {
      for (auto& [other_vd_id, vd] : other_dg->vds) {
        // Drives are compared by the disk path they have now, not by id. An exported match ends
        // the whole request at once, even if another group also has a match.
        if (vd.disk_path() != value) continue;
        if (vd.exported != 0) {
          outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kWarn)
              << client_value(value) << " can not configure stripe-cache that is already exported.";
          return;
        }
        // Compares addresses, which works because target points at the very object held in the
        // group's map.
        if (&vd == target) {
          refuse_edit_vd(grpc::StatusCode::FAILED_PRECONDITION, "Cannot add self as the stripe cache");
          return;
        }
        match = &vd;
        break;
      }
    }
    if (match == nullptr) {
      refuse_edit_vd(grpc::StatusCode::FAILED_PRECONDITION,
                     "Failed to find the corresponding VD of " + client_value(value));
      return;
    }
    // A cache drive serves one drive at a time: cache_user has room for a single owner, and a
    // second one would overwrite it.
    if (match->cache_user != nullptr) {
      outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
          << client_value(value) << " has already been set as the strip-cache for "
          << vd_name(match->cache_user->dg_id, match->cache_user->vd_id);
      return;
    }
    const kvapi::DriveGroupState match_state = match->state();
    if (!dg_state_is_active(match_state)) {
      refuse_edit_vd(grpc::StatusCode::FAILED_PRECONDITION,
                     vd_name(match->dg_id, match->vd_id) + " is not in active state: " + dg_state_name(match_state));
      return;
    }
    uint64_t bytes = 0;
    if (get_dev_total_size(value, &bytes) < 0) {
      // errno is saved at once, because building the message can itself change it.
      const int error = errno;
      outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
          << "Failed to open " << client_value(value) << ": " << std::strerror(error);
      return;
    }
    // The limit is 1073741824 bytes, or 262144 blocks of 4096; a drive of exactly that size is
    // accepted.
    if (bytes < kMinStripeCacheBytes) {
      outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
          << "sripe cache cannot be smaller than 1 GiB";
      return;
    }
    // The size query tells nothing of rotation: no cache device is taken for a hard disk.
    if (value.find(kOwnBlockDevicePrefix) == std::string::npos) {
      outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
          << client_value(value) << " is not a KAVRI virtual drive";
      return;
    }
    // Set before setup_stripe_cache, which is given no cache argument, and taken back if the setup
    // fails. The links from the other side follow only after it succeeded.
    target->cache_vd = match;
    // wipe is true because the disk is new to this drive: whatever it held before does not belong
    // to target.
    if (target->setup_stripe_cache(/*wipe=*/true) < 0) {
      target->cache_vd = nullptr;
      outcome.fail(grpc::StatusCode::INTERNAL, RpcLog::kError) << "Failed to add stripe cache";
      return;
    }
    match->cache_user = target;
    cache_users[key_of(match->dg_id, match->vd_id)] = target;
    vd_caches[key] = match;
    const kvapi::KavriConfig before = config->snapshot();
    config->save_vd(*target);
    if (!save_config(outcome, before)) {
      // The undo does not check the flush, and it runs while cache_vd is still set; the links are
      // cleared after it. The request then ends with both drives unpaired, as the stored config
      // has them.
      target->remove_stripe_cache(/*check_flush=*/false);
      target->cache_vd = nullptr;
      vd_caches.erase(key);
      match->cache_user = nullptr;
      cache_users.erase(key_of(match->dg_id, match->vd_id));
    }
  });
}

}  // namespace kavri
