// The worker thread: once a second, under the service lock, the periodic duties over what
// the kernels report in the IPC page; outside the lock, the diagnostic report.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_printf.h"
#include "kavriserver/platform/os_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/physical_drive.h"

namespace kavri {

namespace {

// The kernels write these fields concurrently: one aligned load each.
template <class T>
T load_ipc(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

// Passes skipped while the lock is busy, at most this long (seconds) since the last pass;
// then the worker waits for the lock.
constexpr double kMaxPassGap = 3.0;
// The event table is kept to this many rows (the newest).
constexpr int kEventRowsKept = 1000;

}  // namespace

void KavriService::worker_thread() {
  spdlog::info("worker thread: started");
  if (gpu) gpu->select();
  int64_t last_pass = unix_now_seconds();
  while (worker_running.load()) worker_cycle(last_pass);
}

void KavriService::worker_cycle(int64_t& last_pass) {
  std::unique_lock<std::mutex> lock(service_lock, std::try_to_lock);
  if (!lock.owns_lock() && static_cast<double>(unix_now_seconds() - last_pass) > kMaxPassGap) lock.lock();
  if (lock.owns_lock()) {
    last_pass = unix_now_seconds();
    worker_pass();
    lock.unlock();
  }
  if (deps.diag_report) deps.diag_report(*this);
  if (worker_wake != nullptr) {
    WaitForSingleObject(worker_wake, 1000);
  } else {
    sleep_ms(1000);
  }
  tick.fetch_add(1);
}

void KavriService::worker_pass() {
  // Every duty runs in every pass, whatever the ones before it answered.
  bool restart = check_gpu_pd_state();
  restart = check_progress() || restart;
  restart = replace_failed_pds() || restart;
  restart = cc_tick() || restart;
  restart = check_pd_health() || restart;
  if (restart) kick_gpu_thread(false);
  if ((tick.load() & 7) == 0 && event_db && event_db->count_events() > kEventRowsKept) {
    event_db->purge_events(0, -1);
  }
}

bool KavriService::check_gpu_pd_state() {
  bool changed = false;
  // Which of the members reported missing the kernels could have gone on writing without,
  // judged on the members as they were before this pass: those reported together may have
  // left in any order.
  std::set<const KavriPhysicalDrive*> missed;
  for (const auto& [guid, pd] : pds) {
    if (pd->dg_id < 0 || !pd_state_is_active(pd->state)) continue;
    if (pd->instance < 0 || pd->instance >= kIpcPdInstances) continue;
    if (load_ipc(ipc->pd_state[pd->instance]) == kvapi::PDS_MISSING && writes_go_on_without(*pd)) {
      missed.insert(pd.get());
    }
  }
  bool reasons_logged = false;
  for (const auto& [guid, pd] : pds) {
    if (pd->dg_id < 0 || !pd_state_is_active(pd->state)) continue;
    // The page has a state word for instances 0-31 only.
    if (pd->instance < 0 || pd->instance >= kIpcPdInstances) continue;
    const uint32_t reported = load_ipc(ipc->pd_state[pd->instance]);
    if ((reported == kvapi::PDS_FAILED || reported == kvapi::PDS_MISSING) && !reasons_logged) {
      // The kernels' lines say why they put a member out: the command, its status or age.
      log_gpu_printf();
      reasons_logged = true;
    }
    if (reported == kvapi::PDS_FAILED) {
      spdlog::warn("DG{}/PD{}(Inst:{}) failed reported by GPU", pd->dg_id, pd->pd_id, pd->instance);
      if (pd->set_marker(kvapi::PDM_BAD) > 0) {
        const auto dg = dgs.find(pd->dg_id);
        if (dg != dgs.end()) dg->second->update_ipc_slot();
        config->save_pd(*pd);
        save_member_left();
        changed = true;
      }
    } else if (reported == kvapi::PDS_MISSING) {
      spdlog::warn("DG{}/PD{}(Inst:{}) missing reported by GPU", pd->dg_id, pd->pd_id, pd->instance);
      const int instance = pd->instance;
      // A hung device is still there and may still hold the member commands the kernels
      // gave up: disabled first (unless a kick did already), so it moves no data once the
      // kernels give them back. (A device that is gone refuses, and moves nothing either.)
      fence_member(*pd);
      const int removed = pd->hot_remove();
      if (removed >= 0) {
        spdlog::info("PD{}(Inst:{}): hot-removed", pd->pd_id, instance);
        note_member_left(*pd, missed.count(pd.get()) != 0);
        unmap_pds.push_back(pd);
        config->save_pd(*pd);
        save_member_left();
        changed = true;
      } else {
        spdlog::warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id, instance, removed);
      }
    }
  }
  return changed;
}

bool KavriService::check_progress() {
  const int16_t dg_id = load_ipc(ipc->progress_dg);
  if (dg_id < 0) return false;
  const auto found = dgs.find(dg_id);
  if (found == dgs.end()) return false;
  KavriDriveGroup& dg = *found->second;
  const uint64_t done = load_ipc(ipc->progress_done);
  const uint64_t total = load_ipc(ipc->progress_total);

  if (dg.state == kvapi::DGS_INIT || dg.state == kvapi::DGS_RESYNC) {
    spdlog::debug("DG{}: {} {}/{}", dg.dg_id, dg.state == kvapi::DGS_INIT ? "init" : "resync", done, total);
    dg.sync_progress(done);
    if (done != total) return false;
    dg.complete_sync();
    dg.update_ipc_slot();
    config->save_dg(dg);
    config->write(pds);
    return true;
  }
  if (dg.state != kvapi::DGS_RECOVERY) return false;

  const int32_t count = load_ipc(ipc->rebuild_pd_count);
  if (count < 0 || count > kIpcPdInstances) {
    spdlog::error("DG{}: the kernels report {} rebuilding drives, outside 0-{}; rebuild report ignored", dg.dg_id,
                  count, kIpcPdInstances);
    return false;
  }
  std::vector<std::shared_ptr<KavriPhysicalDrive>> kept;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t instance = load_ipc(ipc->rebuilding_pd[i]);
    std::shared_ptr<KavriPhysicalDrive> pd = dg.find_pd_by_instance(instance);
    if (!pd) {
      spdlog::error("PDInst{}: failed to get rebuild pd", instance);
      continue;
    }
    spdlog::debug("PD{}: rebuild {}/{}", pd->pd_id, done, total);
    if (done == total) {
      pd->clear_rebuild();
    } else {
      pd->set_rebuild_pos(done);
    }
    kept.push_back(std::move(pd));
  }
  if (done != total) return false;
  dg.update_ipc_slot();
  for (const auto& pd : kept) config->save_pd(*pd);
  config->write(pds);
  return true;
}

bool KavriService::cc_tick() {
  if (!cc_manager || !cc_manager->tick(dgs, ipc, gpu.get())) return false;
  config->write(pds);
  return true;
}

bool KavriService::check_pd_health() {
  if ((tick.load() & 31) != 0) return false;
  bool any = false;
  for (const auto& [guid, pd] : pds) {
    const bool was_present = pd->state != kvapi::PDS_MISSING;
    const bool missed = was_present && writes_go_on_without(*pd);
    if (!pd->check_smart()) continue;
    any = true;
    // A member the check removed still has its doorbells mapped for the kernels: it goes
    // the way of one the kernels report missing.
    if (pd->dg_id >= 0 && was_present && pd->state == kvapi::PDS_MISSING) {
      spdlog::info("PD{}(Inst:{}): hot-removed", pd->pd_id, pd->instance);
      note_member_left(*pd, missed);
      unmap_pds.push_back(pd);
      config->save_pd(*pd);
      save_member_left();
    }
  }
  return any;
}

bool KavriService::replace_failed_pds() {
  bool replaced = false;
  for (const auto& [dg_id, dg] : dgs) {
    if (dg->state != kvapi::DGS_DEGRADED && dg->state != kvapi::DGS_PARTIALLY_DEGRADED &&
        dg->state != kvapi::DGS_RECOVERY) {
      continue;
    }
    const uint64_t required = dg->pd_required_sects();
    std::set<std::string> candidates;
    if (hotspares.pick_spare(dg_id, required, &candidates) < 0) continue;
    const KavriDriveGroup::Members members = dg->members;  // a replacement changes the list
    for (const auto& member : members) {
      if (candidates.empty()) break;
      if (pd_state_is_active(member->state)) continue;
      // A replacement that failed may have removed its spare (a reset that keeps failing
      // does): only a candidate that is still a present spare large enough is offered.
      std::shared_ptr<KavriPhysicalDrive> spare;
      while (!candidates.empty() && !spare) {
        const auto found = pds.find(*candidates.begin());
        if (found != pds.end() && found->second->state == kvapi::PDS_HOTSPARE &&
            found->second->sector_num >= required) {
          spare = found->second;
        } else {
          spdlog::warn("DG{}: hotspare {} is no longer usable; not offered again in this pass", dg_id,
                       *candidates.begin());
          candidates.erase(candidates.begin());
        }
      }
      if (!spare) break;
      spdlog::info("DG{}: replace failed PD{} with PD{}", dg_id, member->pd_id, spare->pd_id);
      if (dg->replace_pd(member, spare) != 0) {
        spdlog::error("Failed to replace PD {} with PD{}", member->pd_id, spare->pd_id);
        continue;
      }
      reinit_pds.push_back(spare);
      unmap_pds.push_back(member);
      hotspares.remove_pd(spare->guid);
      hotspares.save(*config);
      config->save_pd(*member);
      config->save_dg(*dg);
      config->write(pds);
      candidates.erase(spare->guid);
      replaced = true;
    }
  }
  return replaced;
}

}  // namespace kavri
