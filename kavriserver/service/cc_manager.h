#pragma once

// The consistency-check scheduler: decides when a check runs over which drive groups, hands
// the kernels one group at a time through the IPC page, turns the kernels' findings into
// events, and keeps its whole state in the configuration's cc_conf record, so that a check
// survives a restart.
//
// States of the process-wide instance: empty until the first instance() that finds the
// configuration (a call without one returns empty and the next tries again); then set
// until release_instance(), which drops the process-wide reference.
//
// The task: idle (running false) -> running with cur_idx k -> running with a later cur_idx
// (each group done, aborted or skipped moves on) -> finished (running false, end_epoch set)
// or stopped (running false, no sub-tasks, end_epoch set). A sub-task: pending (started_epoch
// 0) -> active (started, end_epoch 0) -> ended (end_epoch set). A task always carries
// CCP_STOP_ON_ERROR or CCP_AUTO_FIX: a slot's cc_policy 0 means "no check", so a task of
// any other policy value would never run and would hold up every later check.
//
// Times are the machine clock's seconds since 1970 (UTC); schedules compare local
// broken-down times of the process's time zone.
//
// Locking: instance() runs under the singleton mutex. The object has no lock of its own:
// every call that reads or changes it comes from a holder of the service lock (or from
// start-up and stop, which hold it too). The kernels write the progress fields, the ready
// flag and the event list; the manager reads them without a lock and writes only the flag.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/service/service_deps.h"

namespace kavri {

class GPUDevice;
class KavriConfig;
class KavriDriveGroup;
struct IPCPage;

// What the scheduler reads of one drive group.
struct CCGroupView {
  int state = kvapi::DGS_UNKNOWN;  // kvapi::DriveGroupState
  int mode = kvapi::DGM_UNKNOWN;   // kvapi::DriveGroupMode
  uint64_t sync_end_pos = 0;       // where a check of the group ends
  int data_pd_count = 1;           // data members of one stripe
  uint64_t uuid = 0;
  // The virtual drive that holds drive-group block `block`: true with its id and its first
  // drive-group block. Empty: the group holds none.
  std::function<bool(uint64_t block, int* vd_id, uint64_t* first_block)> find_vd_at;
};
using CCGroupMap = std::map<int, CCGroupView>;

// The service's drive groups as the scheduler reads them.
CCGroupMap cc_group_views(const std::map<int, std::shared_ptr<KavriDriveGroup>>& dgs);

// Ends sub-task `sub` now (end_epoch, aborted) and records event `code` with `keys`, or with
// the one key dg_id when `keys` is empty.
void end_cc_subtask(bool aborted, kvapi::CCSubTask& sub, uint64_t code,
                    const std::map<std::string, std::string>& keys = {});

class CCManager : public CCScheduler {
 public:
  // The process-wide instance. The first call takes the configuration's instance
  // (KavriConfig::instance), creates its cc_conf when absent, builds the manager from it
  // and registers release_instance() in the shutdown-hook list when that list exists.
  // Empty when there is no configuration.
  static std::shared_ptr<CCManager> instance();
  // Drops the process-wide reference. Takes no lock: it runs among the shutdown hooks,
  // possibly after the singleton mutex is gone.
  static void release_instance();

  // Builds the manager over `config`'s cc_conf (created when absent). A stored policy of
  // CCP_NONE becomes CCP_STOP_ON_ERROR, in the manager and in the record; so does a stored
  // task's policy when it is neither stop-on-error nor auto-fix. A stored running task
  // whose cur_idx is not below its sub-task count is ended (an error line). Keeps `config`
  // alive, so the record it writes through outlives it.
  explicit CCManager(std::shared_ptr<KavriConfig> config);

  // One scheduler step over the drive groups, the IPC page and the GPU's event list. True
  // when the task changed so that the caller must write the configuration and restart the
  // kernels.
  bool tick(const CCGroupMap& dgs, IPCPage* ipc, GPUDevice& gpu);
  // The same step over the service's drive groups; false without a GPU device.
  bool tick(const std::map<int, std::shared_ptr<KavriDriveGroup>>& dgs, IPCPage* ipc, GPUDevice* gpu) override;
  // Starts a check of `dg_ids` (empty: every group not excluded) with `policy` (CCP_NONE:
  // the manager's). 0; -16 while a task runs; -2 when no group qualifies (the previous
  // task then has no sub-tasks).
  int start_manual_task(const std::set<uint32_t>& dg_ids, kvapi::CCPolicy policy, const CCGroupMap& dgs);
  // 0 when a running task was stopped (its active sub-task ends with 20011); -2 when none
  // runs.
  int stop_current_task();

  // Puts `task` back as the current task, in the record too: a start or stop whose save
  // failed is taken back this way.
  void restore_task(const kvapi::CCTask& task);

  // Stored in the manager and in the record at once; not validated.
  void set_excluded_dgs(const std::set<uint32_t>& dg_ids);
  void set_policy(kvapi::CCPolicy policy);
  void set_schedule_mode(kvapi::CCScheduleMode mode, int64_t base_epoch);

  // The next scheduled start: 0 for CCS_OFF and CCS_CONTINUOUSLY, the base while it lies
  // ahead, -1 for an unknown mode or a base the C runtime cannot convert to local time.
  // Predictions use minute 0 of the base's hour.
  int64_t next_schedule_epoch() const;

  // CCScheduler.
  void save_task() override;
  const kvapi::CCTask& task() const override { return task_; }
  bool get_dg_cc_error(int dg_id) const override;
  void set_dg_cc_error(int dg_id);
  void clear_dg_cc_error(int dg_id) override;
  void dg_deleted(int dg_id) override;

  kvapi::CCScheduleMode schedule_mode() const { return schedule_mode_; }
  int64_t base_epoch() const { return base_epoch_; }
  kvapi::CCPolicy policy() const { return policy_; }
  const std::set<uint32_t>& excluded_dgs() const { return excluded_dgs_; }

 private:
  // Whether a scheduled start is due at `now`.
  bool schedule_due(int64_t now) const;
  // Fills the task's sub-tasks: every group but RAID0 ones and those `skip` names.
  void build_sub_tasks(const CCGroupMap& dgs, const std::function<bool(int dg_id)>& skip);
  // Starts the task built by build_sub_tasks.
  void start_task(int64_t now, kvapi::CCPolicy policy);
  // Takes a batch of the kernels' event records; true when it ended the sub-task.
  bool collect_cc_events(const CCGroupMap& dgs, IPCPage* ipc, GPUDevice& gpu);
  // Moves on to the next sub-task whose group can be checked, or ends the task.
  void finish_task(const CCGroupMap& dgs);

  const std::shared_ptr<KavriConfig> config_;
  kvapi::CCConfig* const conf_;  // inside config_'s record
  kvapi::CCScheduleMode schedule_mode_ = kvapi::CCS_OFF;
  int64_t base_epoch_ = 0;
  kvapi::CCPolicy policy_ = kvapi::CCP_STOP_ON_ERROR;
  std::set<uint32_t> excluded_dgs_;
  kvapi::CCTask task_;
};

}  // namespace kavri
