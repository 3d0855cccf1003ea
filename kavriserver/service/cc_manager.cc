/*
 * Advances consistency checks as a state machine, one drive group at a time and one step per tick
 * call. An idle manager builds a list of sub-tasks from the group views, on schedule or by a
 * manual start, and marks the first one started. Later ticks read the kernels' records and
 * progress from the IPC page, end the active sub-task and let finish_task pick the next. task_ is
 * the working copy: it reaches the configuration record through save_task, and the caller then has
 * to write that record out.
 */
#include "kavriserver/service/cc_manager.h"

#include <atomic>
#include <ctime>
#include <utility>

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/os_util.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/virtual_drive.h"
#include "port/win32.h"

namespace kavri {

namespace {

std::shared_ptr<CCManager> g_cc_manager;  // the process-wide instance

// The 200xx codes are recorded with group keys. 30006 and 30007 take the place of 20028 and 20029
// when the block lies inside a virtual drive, and then vd_id and vd_offset are recorded too.
constexpr uint64_t kEvAbortedManually = 20011;
constexpr uint64_t kEvAbortedDgDeletion = 20012;
constexpr uint64_t kEvAbortedDgInactive = 20014;
constexpr uint64_t kEvAbortedStopOnError = 20021;
constexpr uint64_t kEvAbortedInconsist = 20022;
constexpr uint64_t kEvCcStart = 20027;
constexpr uint64_t kEvDgInconsistFixed = 20028;
constexpr uint64_t kEvDgInconsistFound = 20029;
constexpr uint64_t kEvCcCompleted = 20030;
constexpr uint64_t kEvVdInconsistFixed = 30006;
constexpr uint64_t kEvVdInconsistFound = 30007;

// Records accumulated in one group's check before it is aborted.
constexpr uint32_t kMaxCcErrors = 65;

// Local broken-down time of `epoch`; false when the C runtime cannot convert it (the
// product's runtime refuses negative times).
bool local_time(int64_t epoch, std::tm* out) {
  if (epoch < 0) return false;
  const std::time_t t = static_cast<std::time_t>(epoch);
  return localtime_r(&t, out) != nullptr;
}

void record_event(uint64_t code, const std::map<std::string, std::string>& keys) {
  // When existing() returns no database the event is dropped and the check carries on, so no step
  // of the scheduler depends on an event having been stored.
  if (std::shared_ptr<KavriEventDB> db = KavriEventDB::existing()) db->insert_event(code, keys);
}

void record_dg_event(uint64_t code, uint32_t dg_id) { record_event(code, {{"dg_id", std::to_string(dg_id)}}); }

// These two states are the only ones in which a group may start or go on being checked; in any
// other state its sub-task is ended as inactive.
bool checkable(int state) { return state == kvapi::DGS_OPTIMAL || state == kvapi::DGS_PARTIALLY_DEGRADED; }

// The policy a task runs with: the kernels take a slot's cc_policy 0 as "no check".
kvapi::CCPolicy task_policy(int policy) {
  // Every value but auto-fix maps to stop-on-error, so CCP_NONE and numbers outside the enum also
  // give a task that runs.
  return policy == kvapi::CCP_AUTO_FIX ? kvapi::CCP_AUTO_FIX : kvapi::CCP_STOP_ON_ERROR;
}

template <class T>
T load_ipc(T& field) {
  // The page's fields are plain integers that the kernels change concurrently; the acquire load
  // makes each read whole and keeps later reads from moving ahead of it.
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

}  // namespace

CCGroupMap cc_group_views(const std::map<int, std::shared_ptr<KavriDriveGroup>>& dgs) {
  CCGroupMap views;
  for (const auto& [id, dg] : dgs) {
    CCGroupView& v = views[id];
    v.state = dg->state;
    v.mode = dg->mode;
    v.sync_end_pos = dg->sync_end_pos();
    v.data_pd_count = dg->data_pd_count();
    v.uuid = dg->uuid;
    // The lambda keeps a raw pointer, not a share in the group, so a view must not be used after
    // its group is gone. The callers build the views for one call and drop them afterwards.
    KavriDriveGroup* group = dg.get();
    v.find_vd_at = [group](uint64_t block, int* vd_id, uint64_t* first_block) {
      KavriVirtualDrive* vd = group->find_vd_at(block);
      // On a miss both outputs stay untouched, so the caller may read them only after a true
      // result.
      if (vd == nullptr) return false;
      *vd_id = vd->vd_id;
      *first_block = vd->block_offset;
      return true;
    };
  }
  return views;
}

void end_cc_subtask(bool aborted, kvapi::CCSubTask& sub, uint64_t code,
                    const std::map<std::string, std::string>& keys) {
  // Only the sub-task and the event are handled here. The task is not saved and cur_idx does not
  // move, so callers in this class follow up with save_task or finish_task.
  sub.set_end_epoch(unix_now_seconds());
  sub.set_aborted(aborted);
  if (keys.empty()) {
    record_dg_event(code, sub.dg_id());
  } else {
    record_event(code, keys);
  }
}

std::shared_ptr<CCManager> CCManager::instance() {
  SingletonLock lock;
  if (g_cc_manager) return g_cc_manager;
  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  // Nothing is stored on this path, so a later call can still succeed once a configuration exists.
  if (!config) return nullptr;
  g_cc_manager = std::make_shared<CCManager>(std::move(config));
  add_shutdown_hook([] { CCManager::release_instance(); });
  return g_cc_manager;
}

void CCManager::release_instance() {
  // The global is already empty when the old manager loses this reference at the end of the scope.
  // Others who hold the pointer keep the object alive until they let go.
  std::shared_ptr<CCManager> dropped = std::move(g_cc_manager);
}

// config_ must stay declared before conf_: members are initialised in declaration order, and conf_
// is reached through config_ after the move.
CCManager::CCManager(std::shared_ptr<KavriConfig> config)
    : config_(std::move(config)), conf_(config_->record().mutable_cc_conf()) {
  schedule_mode_ = conf_->schedule_mode();
  base_epoch_ = static_cast<int64_t>(conf_->base_epoch());
  policy_ = conf_->policy();
  if (policy_ == kvapi::CCP_NONE) {
    policy_ = kvapi::CCP_STOP_ON_ERROR;
    conf_->set_policy(policy_);
  }
  excluded_dgs_.insert(conf_->excluded_dgs().begin(), conf_->excluded_dgs().end());
  task_ = conf_->cur_task();
  // Finished tasks are left as they were stored; only a running one is still handed to the kernels
  // and needs a policy they act on.
  if (task_.running() && task_.policy() != task_policy(task_.policy())) {
    task_.set_policy(task_policy(task_.policy()));
    save_task();
  }
  // cur_idx is used as an index into the sub-tasks, so it must lie below their count while a task
  // runs. With two sub-tasks, for instance, 0 and 1 are valid and a stored 2 ends the task here.
  if (task_.running() && task_.cur_idx() >= static_cast<uint32_t>(task_.sub_tasks_size())) {
    spdlog::error("Stored CC task has no sub-task {} of {}: the task is ended", task_.cur_idx(),
                  task_.sub_tasks_size());
    task_.set_running(false);
    task_.set_end_epoch(unix_now_seconds());
    save_task();
  }
  spdlog::debug("CCManager initialized");
}

void CCManager::save_task() { *conf_->mutable_cur_task() = task_; }

void CCManager::restore_task(const kvapi::CCTask& task) {
  task_ = task;
  save_task();
}

bool CCManager::get_dg_cc_error(int dg_id) const {
  const auto& marks = conf_->dg_cc_error();
  const auto it = marks.find(static_cast<uint32_t>(dg_id));
  // A cleared mark stays in the map as false, so finding the key is not enough and the value has
  // to be tested too.
  return it != marks.end() && it->second;
}

void CCManager::set_dg_cc_error(int dg_id) { (*conf_->mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = true; }

void CCManager::clear_dg_cc_error(int dg_id) {
  (*conf_->mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = false;
}

void CCManager::dg_deleted(int dg_id) {
  if (!task_.running() || task_.cur_idx() >= static_cast<uint32_t>(task_.sub_tasks_size())) return;
  kvapi::CCSubTask& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  // Only the active sub-task is ended here. A pending one for the deleted group stays in the list
  // until finish_task reaches it, finds no such group and ends it.
  if (sub.dg_id() != static_cast<uint32_t>(dg_id) || sub.end_epoch() != 0) return;
  // cur_idx stays on the ended sub-task; the next tick notices its end_epoch and moves on, since
  // no group views are at hand here.
  end_cc_subtask(true, sub, kEvAbortedDgDeletion);
  save_task();
}

void CCManager::set_excluded_dgs(const std::set<uint32_t>& dg_ids) {
  excluded_dgs_ = dg_ids;
  conf_->clear_excluded_dgs();
  // The set gives the record its ids in ascending order and without duplicates.
  for (uint32_t id : excluded_dgs_) conf_->add_excluded_dgs(id);
}

void CCManager::set_policy(kvapi::CCPolicy policy) {
  policy_ = policy;
  conf_->set_policy(policy);
}

void CCManager::set_schedule_mode(kvapi::CCScheduleMode mode, int64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  conf_->set_schedule_mode(mode);
  conf_->set_base_epoch(static_cast<uint64_t>(base_epoch));
}

bool CCManager::schedule_due(int64_t now) const {
  std::tm now_tm{};
  std::tm base_tm{};
  if (!local_time(now, &now_tm) || !local_time(base_epoch_, &base_tm)) return false;
  // A base in the future holds back every mode, continuous checking included.
  if (now < base_epoch_) return false;
  // Seconds are not compared, so a start is due during the whole matching minute. With a weekly
  // base on a Wednesday at 03:30:20, each tick from 03:30:00 to 03:30:59 on a later Wednesday
  // qualifies.
  const bool minute = now_tm.tm_min == base_tm.tm_min;
  const bool hour = minute && now_tm.tm_hour == base_tm.tm_hour;
  switch (schedule_mode_) {
    case kvapi::CCS_CONTINUOUSLY: return true;
    case kvapi::CCS_HOURLY: return minute;
    case kvapi::CCS_DAILY: return hour;
    case kvapi::CCS_WEEKLY: return hour && now_tm.tm_wday == base_tm.tm_wday;
    // The day must match exactly, so a base on the 31st is due only in months that have 31 days.
    case kvapi::CCS_MONTHLY: return hour && now_tm.tm_mday == base_tm.tm_mday;
    default: return false;
  }
}

// The old list is dropped first, even if no group then qualifies; callers must check for an empty
// result before start_task. Sub-tasks follow ascending group id, the order of the map.
void CCManager::build_sub_tasks(const CCGroupMap& dgs, const std::function<bool(int dg_id)>& skip) {
  task_.clear_sub_tasks();
  for (const auto& [id, dg] : dgs) {
    if (dg.mode == kvapi::DGM_RAID0) {
      spdlog::debug("DG{}: CC cannot run on RAID0", id);
      continue;
    }
    if (skip(id)) continue;
    kvapi::CCSubTask& sub = *task_.add_sub_tasks();
    sub.set_dg_id(static_cast<uint32_t>(id));
    // The end position is fixed when the list is built, not when the group's turn comes.
    sub.set_end_pos(dg.sync_end_pos);
  }
}

// Needs at least one sub-task, because the first is started unconditionally. Its group may be in a
// state that rules out a check; the next tick then ends it and moves on.
void CCManager::start_task(int64_t now, kvapi::CCPolicy policy) {
  spdlog::info("Scheduling new CC task");
  task_.set_running(true);
  task_.set_started_epoch(now);
  task_.set_end_epoch(0);
  task_.set_policy(task_policy(policy));
  task_.set_cur_idx(0);
  task_.mutable_sub_tasks(0)->set_started_epoch(now);
  save_task();
  record_dg_event(kEvCcStart, task_.sub_tasks(0).dg_id());
}

bool CCManager::tick(const CCGroupMap& dgs, IPCPage* ipc, GPUDevice& gpu) {
  const int64_t now = unix_now_seconds();
  if (!task_.running()) {
    if (!schedule_due(now) || dgs.empty()) return false;
    build_sub_tasks(dgs, [this](int id) {
      if (excluded_dgs_.count(static_cast<uint32_t>(id)) == 0) return false;
      spdlog::debug("DG{}: excluded from CC", id);
      return true;
    });
    // A scheduled start needs a group that can be checked now; otherwise a group that is
    // initialising or rebuilding would be started and aborted at every matching tick.
    bool any_checkable = false;
    for (const kvapi::CCSubTask& sub : task_.sub_tasks()) {
      // at() cannot throw here, since the sub-tasks were just built from this same map.
      any_checkable = any_checkable || checkable(dgs.at(static_cast<int>(sub.dg_id())).state);
    }
    if (!any_checkable) {
      task_.clear_sub_tasks();
      return false;
    }
    start_task(now, policy_);
    return true;
  }

  if (task_.cur_idx() >= static_cast<uint32_t>(task_.sub_tasks_size())) {
    finish_task(dgs);
    return true;
  }
  // A sub-task ended outside a tick (its group was deleted): take up the next one.
  if (task_.sub_tasks(static_cast<int>(task_.cur_idx())).end_epoch() != 0) {
    finish_task(dgs);
    return true;
  }
  // Findings are taken before the group's state and progress are judged, so they are still
  // recorded for a group that has just become inactive. True means finish_task has already moved
  // cur_idx, and the rest of this step would act on a different sub-task.
  if (collect_cc_events(dgs, ipc, gpu)) return true;

  kvapi::CCSubTask& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  const auto it = dgs.find(static_cast<int>(sub.dg_id()));
  if (it == dgs.end()) {
    end_cc_subtask(true, sub, kEvAbortedDgDeletion);
    finish_task(dgs);
    return true;
  }
  if (!checkable(it->second.state)) {
    end_cc_subtask(true, sub, kEvAbortedDgInactive,
                   {{"dg_id", std::to_string(sub.dg_id())}, {"dg_st", dg_state_name(it->second.state)}});
    finish_task(dgs);
    return true;
  }
  const int16_t progress_dg = load_ipc(ipc->progress_dg);
  // A negative id, or one left from another group, means that the progress fields do not describe
  // the active sub-task yet.
  if (progress_dg < 0 || progress_dg != static_cast<int>(sub.dg_id())) return false;
  const uint64_t done = load_ipc(ipc->progress_done);
  const uint64_t total = load_ipc(ipc->progress_total);
  // The position changes only in task_ and reaches the record with the next save_task; progress
  // alone does not make tick ask for a configuration write.
  sub.set_cur_pos(done);
  spdlog::debug("DG{}: CC progress {}/{}", progress_dg, done, total);
  if (done != total) return false;
  // Records published together with the last progress are taken first, at the next tick;
  // completing now would leave them to be read as the next group's.
  if (load_ipc(ipc->cc_events_ready) != 0) return false;
  end_cc_subtask(false, sub, kEvCcCompleted);
  // A check that ran to its end removes the mark left by an earlier aborted one.
  clear_dg_cc_error(static_cast<int>(sub.dg_id()));
  finish_task(dgs);
  return true;
}

bool CCManager::tick(const std::map<int, std::shared_ptr<KavriDriveGroup>>& dgs, IPCPage* ipc, GPUDevice* gpu) {
  return gpu != nullptr && tick(cc_group_views(dgs), ipc, *gpu);
}

bool CCManager::collect_cc_events(const CCGroupMap& dgs, IPCPage* ipc, GPUDevice& gpu) {
  kvapi::CCSubTask& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  const int16_t progress_dg = load_ipc(ipc->progress_dg);
  if (progress_dg < 0 || progress_dg != static_cast<int>(sub.dg_id())) return false;
  if (load_ipc(ipc->cc_events_ready) == 0) return false;
  const auto it = dgs.find(progress_dg);
  if (it == dgs.end()) return false;
  const CCGroupView& dg = it->second;

  uint32_t count = 0;
  CCEventRecord* records = nullptr;
  // On failure the ready flag stays set, so the batch is tried again at the next tick, and tick
  // cannot complete the group in the meantime.
  if (fetch_event_list(gpu, &count, &records) != 0) {
    spdlog::error("DG{}: Failed to fetch event list", progress_dg);
    return false;
  }
  const bool striped = dg.mode == kvapi::DGM_RAID5 || dg.mode == kvapi::DGM_RAID6;
  // On RAID5 and RAID6 a record counts blocks per data member, so one record stands for width
  // group blocks. With three data members, record offset 100 becomes group blocks 300~302; in a
  // virtual drive starting at block 256 that is 44~46. Other modes use the offset as it is.
  const uint64_t width = striped ? static_cast<uint64_t>(dg.data_pd_count) : 1;
  bool last_found = false;
  for (uint32_t i = 0; i < count; ++i) {
    // The low 56 bits hold the offset and the top 8 bits the kind of finding.
    const uint64_t offset = (records[i] & ((1ULL << 56) - 1)) * width;
    const bool found = (records[i] >> 56) == kvapi::CCE_FOUND_INCONSISTENT;
    last_found = found;
    const auto range = [&](uint64_t from) {
      return striped ? std::to_string(from) + "~" + std::to_string(from + width - 1) : std::to_string(from);
    };
    std::map<std::string, std::string> keys{{"dg_id", std::to_string(sub.dg_id())}, {"dg_offset", range(offset)}};
    int vd_id = 0;
    uint64_t first_block = 0;
    uint64_t code = found ? kEvDgInconsistFound : kEvDgInconsistFixed;
    if (dg.find_vd_at && dg.find_vd_at(offset, &vd_id, &first_block)) {
      keys["vd_id"] = std::to_string(vd_id);
      keys["vd_offset"] = range(offset - first_block);
      code = found ? kEvVdInconsistFound : kEvVdInconsistFixed;
    }
    record_event(code, keys);
  }
  // Fixed and unfixed findings both count, and the sum carries over from batch to batch: 60
  // earlier records plus a batch of 5 reach the limit of 65.
  sub.set_nr_cc_errors(sub.nr_cc_errors() + count);

  bool ended = false;
  // The last record of the batch decides: an inconsistency that was found and not fixed there ends
  // the check, whatever the count.
  if (last_found) {
    end_cc_subtask(true, sub, kEvAbortedStopOnError);
    set_dg_cc_error(progress_dg);
    finish_task(dgs);
    ended = true;
  } else if (sub.nr_cc_errors() >= kMaxCcErrors) {
    end_cc_subtask(true, sub, kEvAbortedInconsist);
    set_dg_cc_error(progress_dg);
    finish_task(dgs);
    ended = true;
  }
  clear_event_list(gpu, count);
  // The flag goes to 0 last, after the records have become events and the list has been cleared,
  // so 0 means that the batch is fully used up.
  std::atomic_ref<uint16_t>(ipc->cc_events_ready).store(0, std::memory_order_release);
  return ended;
}

void CCManager::finish_task(const CCGroupMap& dgs) {
  const int64_t now = unix_now_seconds();
  // Passes over groups that cannot be checked, giving each its start and abort events. With groups
  // 0 to 3 and cur_idx 0, if group 1 is gone and group 2 is inactive, both end here and cur_idx
  // becomes 3. An index at or past the last sub-task skips the loop and ends the task.
  for (int i = static_cast<int>(task_.cur_idx()) + 1; i < task_.sub_tasks_size(); ++i) {
    kvapi::CCSubTask& next = *task_.mutable_sub_tasks(i);
    next.set_started_epoch(now);
    record_dg_event(kEvCcStart, next.dg_id());
    const auto it = dgs.find(static_cast<int>(next.dg_id()));
    if (it == dgs.end()) {
      end_cc_subtask(true, next, kEvAbortedDgDeletion);
      continue;
    }
    if (checkable(it->second.state)) {
      task_.set_running(true);
      task_.set_cur_idx(static_cast<uint32_t>(i));
      save_task();
      return;
    }
    end_cc_subtask(true, next, kEvAbortedDgInactive,
                   {{"dg_id", std::to_string(next.dg_id())}, {"dg_st", dg_state_name(it->second.state)}});
  }
  task_.set_running(false);
  task_.set_end_epoch(now);
  save_task();
  spdlog::info("CC task finished");
}

int CCManager::start_manual_task(const std::set<uint32_t>& dg_ids, kvapi::CCPolicy policy, const CCGroupMap& dgs) {
  if (task_.running()) return -16;
  if (policy == kvapi::CCP_NONE) policy = policy_;
  build_sub_tasks(dgs, [&](int id) {
    const uint32_t key = static_cast<uint32_t>(id);
    // An explicit list overrides the exclusions: a group named here is checked even when it is in
    // excluded_dgs_. Exclusions count only for an empty list.
    if (!dg_ids.empty()) {
      if (dg_ids.count(key) != 0) return false;
      spdlog::debug("DG{}: not included in manual CC", id);
      return true;
    }
    if (excluded_dgs_.count(key) == 0) return false;
    spdlog::debug("DG{}: excluded from CC", id);
    return true;
  });
  if (task_.sub_tasks_size() == 0) return -2;
  start_task(unix_now_seconds(), policy);
  return 0;
}

int CCManager::stop_current_task() {
  if (!task_.running()) return -2;
  task_.set_running(false);
  for (kvapi::CCSubTask& sub : *task_.mutable_sub_tasks()) {
    // Pending sub-tasks get no event; they just disappear when the list is cleared below.
    if (sub.started_epoch() > 0 && sub.end_epoch() == 0) end_cc_subtask(true, sub, kEvAbortedManually);
  }
  task_.clear_sub_tasks();
  task_.set_end_epoch(unix_now_seconds());
  save_task();
  return 0;
}

int64_t CCManager::next_schedule_epoch() const {
  if (schedule_mode_ == kvapi::CCS_OFF || schedule_mode_ == kvapi::CCS_CONTINUOUSLY) return 0;
  const int64_t now = unix_now_seconds();
  if (now < base_epoch_) return base_epoch_;
  std::tm next{};
  std::tm base{};
  if (!local_time(now, &next) || !local_time(base_epoch_, &base)) return -1;
  next.tm_sec = 0;
  // The fields may now run past their ranges, such as hour 24 or day 32, because mktime carries
  // them over into the next day or month.
  next.tm_min = 0;
  switch (schedule_mode_) {
    case kvapi::CCS_HOURLY: next.tm_hour += 1; break;
    case kvapi::CCS_DAILY:
      // With a base hour of 3 and a local time of 14:20 on 10 May, the result is 03:00 on 11 May.
      if (next.tm_hour >= base.tm_hour) next.tm_mday += 1;
      next.tm_hour = base.tm_hour;
      break;
    case kvapi::CCS_WEEKLY: {
      // Weekdays count from Sunday as 0. On a Friday with a Tuesday base d is 3 and 4 days are
      // added; on a Monday with a Thursday base d is -3 and 3 days are added.
      const int d = next.tm_wday - base.tm_wday;
      if (d > 0) {
        next.tm_mday += 7 - d;
      } else if (d < 0) {
        next.tm_mday -= d;
      } else if (next.tm_hour >= base.tm_hour) {
        next.tm_mday += 7;
      }
      next.tm_hour = base.tm_hour;
      break;
    }
    case kvapi::CCS_MONTHLY: {
      if (next.tm_mday > base.tm_mday || (next.tm_mday == base.tm_mday && next.tm_hour >= base.tm_hour)) {
        next.tm_mon += 1;
      }
      next.tm_mday = base.tm_mday;
      next.tm_hour = base.tm_hour;
      // The month so computed, as a count of months, to compare with the converted time's.
      const int64_t months = static_cast<int64_t>(next.tm_year) * 12 + next.tm_mon;
      // A copy is converted because mktime normalises its argument, and the retry below needs the
      // original day and month.
      std::tm converted = next;
      const std::time_t t = std::mktime(&converted);
      // After 31 January the next month gives 31 February, which converts to a day in March; the
      // later month shows the overflow, and 31 March is returned instead. One retry is enough,
      // since no two months in a row lack the same day.
      if (static_cast<int64_t>(converted.tm_year) * 12 + converted.tm_mon <= months) return static_cast<int64_t>(t);
      // The base's day does not exist in that month: the same day of the month after.
      next.tm_mon += 1;
      break;
    }
    default: return -1;
  }
  return static_cast<int64_t>(std::mktime(&next));
}

}  // namespace kavri
