#pragma once

// The consistency-check scheduler: decides when a check runs over which drive groups and
// keeps its whole state in the configuration's cc_conf record, so that a check survives a
// restart. This build holds what start-up and stop use of it: the process-wide instance,
// the state it loads from the record, and save_task.
//
// States of the process-wide instance: empty until the first instance() that finds the
// configuration (a call without one returns empty and the next tries again); then set
// until release_instance(), which drops the process-wide reference.
//
// Locking: instance() runs under the singleton mutex. The object has no lock of its own:
// every call that reads or changes it comes from a holder of the service lock (or from
// start-up and stop, which hold it too).

#include <cstdint>
#include <memory>
#include <set>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/service/service_deps.h"

namespace kavri {

class KavriConfig;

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
  // CCP_NONE becomes CCP_STOP_ON_ERROR, in the manager and in the record. Keeps `config`
  // alive, so the record it writes through outlives it.
  explicit CCManager(std::shared_ptr<KavriConfig> config);

  // Copies the task into the record's cur_task.
  void save_task() override;

  kvapi::CCScheduleMode schedule_mode() const { return schedule_mode_; }
  int64_t base_epoch() const { return base_epoch_; }
  kvapi::CCPolicy policy() const { return policy_; }
  const std::set<uint32_t>& excluded_dgs() const { return excluded_dgs_; }
  const kvapi::CCTask& task() const { return task_; }

 private:
  const std::shared_ptr<KavriConfig> config_;
  kvapi::CCConfig* const conf_;  // inside config_'s record
  kvapi::CCScheduleMode schedule_mode_ = kvapi::CCS_OFF;
  int64_t base_epoch_ = 0;
  kvapi::CCPolicy policy_ = kvapi::CCP_STOP_ON_ERROR;
  std::set<uint32_t> excluded_dgs_;
  kvapi::CCTask task_;
};

}  // namespace kavri
