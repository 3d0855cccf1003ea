// The consistency-check, configuration and event methods. Each holds the service lock for
// its whole run; all but EventJson answer UNAVAILABLE while the service waits for a reboot or
// is not initialised. "Store the configuration" is KavriConfig::write with the drives (the
// file and the metadata of the eligible drives); when the file cannot be written the call
// fails and what it changed is taken back.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/led/led_manager.h"
#include "kavriserver/service/cc_manager.h"
#include "kavriserver/service/dg_rpcs.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/request_checks.h"
#include "kavriserver/service/text_util.h"

namespace kavri {

namespace {

// The service holds the process-wide scheduler; tests may hand it another CCScheduler, which
// has no CC methods.
CCManager* cc_of(const std::shared_ptr<CCScheduler>& scheduler) { return dynamic_cast<CCManager*>(scheduler.get()); }

// The latest schedule base taken: the last second of year 9999, which every C runtime can
// still convert to a local time.
constexpr uint64_t kLatestBaseEpoch = 253402300799ULL;
// The self-encrypting-drive keys one edit may store: a key per drive the system can hold
// and per locking range a drive can have.
constexpr int kMaxSedGuids = 32;
constexpr int kMaxSedRanges = 16;

// Shared by the methods that expand KAVRI_CC_FRAME; it is the answer when the service's scheduler
// is empty or is not a CCManager.
constexpr char kNoScheduler[] = "The consistency-check scheduler is not running; restart the service";

}  // namespace

// A macro rather than a function, because it declares lock, outcome and cc in the method itself
// and may return from it. The lock comes first and lasts until the method returns, so the flags,
// the manager and the configuration are all used under it. Code after the frame can rely on cc not
// being null.
#define KAVRI_CC_FRAME(prefix)                                                                 \
  std::lock_guard<std::mutex> lock(service_lock);                                              \
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;     \
  RpcOutcome outcome(prefix);                                                                  \
  CCManager* cc = cc_of(cc_manager);                                                           \
  if (cc == nullptr) {                                                                         \
    outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError) << kNoScheduler;       \
    return outcome.status();                                                                   \
  }

// ---- Consistency checks ---------------------------------------------------------------------

grpc::Status KavriService::CCDescribe(grpc::ServerContext*, const kvapi::Void*, kvapi::CCDescribeReply* rep) {
  KAVRI_CC_FRAME("CCDescribe: ");
  rep->set_schedule_mode(cc->schedule_mode());
  rep->set_schedule_base_epoch(cc->base_epoch());
  // The ids come from a set, so the reply lists them in ascending order.
  for (uint32_t id : cc->excluded_dgs()) rep->add_excluded_dgs(id);
  rep->set_cc_policy(cc->policy());
  rep->set_next_schedule_epoch(cc->next_schedule_epoch());
  // The reply gets its own copy of the task, and the uuids below are filled in only there; the
  // manager's task stays unchanged.
  kvapi::CCTask& task = *rep->mutable_cur_task();
  task = cc->task();
  const CCGroupMap views = cc_group_views(dgs);
  for (kvapi::CCSubTask& sub : *task.mutable_sub_tasks()) {
    const auto it = views.find(static_cast<int>(sub.dg_id()));
    // A sub-task whose group no longer exists keeps the dg_uuid it was copied with.
    if (it != views.end()) sub.set_dg_uuid(it->second.uuid);
  }
  return outcome.status();
}

grpc::Status KavriService::CCSetScheduleMode(grpc::ServerContext*, const kvapi::CCSetScheduleModeRequest* req,
                                             kvapi::Void*) {
  KAVRI_CC_FRAME("CCSetScheduleMode: ");
  // Enum fields can carry numbers that the schema does not name, and the manager's setter stores
  // whatever it is given, so the check has to happen here.
  if (!kvapi::CCScheduleMode_IsValid(req->mode())) {
    outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn) << "Unknown schedule mode " << req->mode();
    return outcome.status();
  }
  // This must precede the cast to a signed value: a number above the signed 64-bit maximum would
  // turn negative and then count as a base in the past.
  if (req->base_epoch() > kLatestBaseEpoch) {
    outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn)
        << "Schedule base " << req->base_epoch() << " is out of range: give seconds since 1970 up to "
        << kLatestBaseEpoch;
    return outcome.status();
  }
  const kvapi::CCScheduleMode mode_before = cc->schedule_mode();
  const int64_t base_before = cc->base_epoch();
  // Both the record and the manager's own fields change below. The snapshot serves for the record,
  // the two values above for the manager.
  const kvapi::KavriConfig before = config->snapshot();
  cc->set_schedule_mode(req->mode(), static_cast<int64_t>(req->base_epoch()));
  // The manager keeps its own copies of mode and base, so after a failed save they are put back
  // through the same setter, which writes the record's fields as well.
  if (!save_config(outcome, before)) cc->set_schedule_mode(mode_before, base_before);
  return outcome.status();
}

grpc::Status KavriService::CCSetPolicy(grpc::ServerContext*, const kvapi::CCSetPolicyRequest* req, kvapi::Void*) {
  KAVRI_CC_FRAME("CCSetPolicy: ");
  // CCP_NONE is a named value and passes. It is stored as it is, while a task started with it runs
  // as stop-on-error.
  if (!kvapi::CCPolicy_IsValid(req->policy())) {
    outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn) << "Unknown CC policy " << req->policy();
    return outcome.status();
  }
  const kvapi::CCPolicy policy_before = cc->policy();
  const kvapi::KavriConfig before = config->snapshot();
  // A running task keeps the policy it was started with; the new value applies to tasks started
  // later.
  cc->set_policy(req->policy());
  if (!save_config(outcome, before)) cc->set_policy(policy_before);
  return outcome.status();
}

grpc::Status KavriService::CCSetExcludedDGs(grpc::ServerContext*, const kvapi::CCSetExcludedDGsRequest* req,
                                            kvapi::Void*) {
  // The request itself is checked before the service lock is taken, so a refused one does not wait
  // for other calls.
  if (auto refused = refuse_request("CCSetExcludedDGs: ", request_refusal(*req))) return *refused;
  KAVRI_CC_FRAME("CCSetExcludedDGs: ");
  // Every id is checked before the first change, so one bad id leaves the whole exclusion list as
  // it was. An id in range is accepted even if no such group exists at the moment.
  for (uint32_t id : req->dg_ids()) {
    if (id >= kMaxDriveGroups) {
      outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn)
          << "DG" << id << " cannot exist: drive-group ids are 0 to " << kMaxDriveGroups - 1 << "; nothing was changed";
      return outcome.status();
    }
  }
  const std::set<uint32_t> excluded_before = cc->excluded_dgs();
  const kvapi::KavriConfig before = config->snapshot();
  // The request replaces the whole list instead of adding to it, so an empty request removes all
  // exclusions. Repeated ids collapse in the set.
  cc->set_excluded_dgs(std::set<uint32_t>(req->dg_ids().begin(), req->dg_ids().end()));
  if (!save_config(outcome, before)) cc->set_excluded_dgs(excluded_before);
  return outcome.status();
}

grpc::Status KavriService::CCStartManualTask(grpc::ServerContext*, const kvapi::CCStartManualTaskRequest* req,
                                             kvapi::Void*) {
  if (auto refused = refuse_request("CCStartManualTask: ", request_refusal(*req))) return *refused;
  KAVRI_CC_FRAME("CCStartManualTask: ");
  // Taken before the start, because start_manual_task replaces the sub-task list and the manager's
  // task cannot be rebuilt from what is left.
  const kvapi::CCTask task_before = cc->task();
  const kvapi::KavriConfig before = config->snapshot();
  // The policy needs no check of its own: CCP_NONE selects the manager's policy, and start_task
  // turns anything but auto-fix into stop-on-error.
  const int rc = cc->start_manual_task(std::set<uint32_t>(req->dg_ids().begin(), req->dg_ids().end()), req->policy(),
                                       cc_group_views(dgs));
  // -16 is told apart so that the client learns that a task is running; any other negative result
  // means that no group was left to check.
  if (rc == -16) {
    outcome.fail(grpc::StatusCode::ALREADY_EXISTS, RpcLog::kError)
        << "Failed to start manual CC: Another CC task is running.";
  } else if (rc < 0) {
    outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "Failed to start manual CC: No suitable DGs for CC.";
  } else if (save_config(outcome, before)) {
    // The thread is kicked only after the configuration has been stored, so a start that is about
    // to be taken back is not announced to it.
    kick_gpu_thread(false);
  } else {
    cc->restore_task(task_before);
  }
  return outcome.status();
}

grpc::Status KavriService::CCStopCurrentTask(grpc::ServerContext*, const kvapi::Void*, kvapi::Void*) {
  KAVRI_CC_FRAME("CCStopCurrentTask: ");
  // Stopping empties the sub-task list, so the full task is kept for restore_task in case the save
  // fails.
  const kvapi::CCTask task_before = cc->task();
  const kvapi::KavriConfig before = config->snapshot();
  if (cc->stop_current_task() < 0) {
    outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "Failed to stop current CC: No running CC task.";
  } else if (save_config(outcome, before)) {
    // As with a start, the thread hears of the stop only once it has been stored.
    kick_gpu_thread(false);
  } else {
    cc->restore_task(task_before);
  }
  return outcome.status();
}

#undef KAVRI_CC_FRAME

// ---- Configuration --------------------------------------------------------------------------

#define KAVRI_LOCKED_GATED_FRAME(prefix)                                                   \
  std::lock_guard<std::mutex> lock(service_lock);                                          \
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused; \
  RpcOutcome outcome(prefix)

namespace {

void unknown_type(RpcOutcome& outcome, int type) {
  // The number is printed because a type without a case here may have no name in the schema
  // either.
  outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kNone) << "Unknown config type: " << type;
}

}  // namespace

grpc::Status KavriService::ConfigDescribe(grpc::ServerContext*, const kvapi::ConfigDescribeRequest* req,
                                          kvapi::ConfigDescribeReply* rep) {
  KAVRI_LOCKED_GATED_FRAME("ConfigDescribe: ");
  switch (req->type()) {
    case kvapi::CT_LED:
      // The reply depends on the manager as well as the record: without a manager, or with one
      // that is not configured, the call answers NOT_FOUND even if the record holds LED settings.
      if (!led_manager || !led_manager->configured()) {
        outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kNone) << "LED config does not exist";
        break;
      }
      *rep->mutable_led_conf() = config->record().led_conf();
      break;
    case kvapi::CT_SED:
      // Only the guids go into the reply. The keys stay on the server, so a client can see which
      // drives have one but cannot read it back.
      for (const auto& [guid, keys] : config->record().sed_conf().key_map()) rep->mutable_sed_reply()->add_guids(guid);
      break;
    default: unknown_type(outcome, req->type());
  }
  return outcome.status();
}

grpc::Status KavriService::ConfigEdit(grpc::ServerContext*, const kvapi::ConfigEditRequest* req,
                                      kvapi::ConfigEditReply*) {
  KAVRI_LOCKED_GATED_FRAME("ConfigEdit: ");
  // Taken before the type is looked at, so each branch can undo a partial change from the same
  // starting point.
  const kvapi::KavriConfig before = config->snapshot();
  switch (req->type()) {
    case kvapi::CT_LED: {
      // A refused configuration must return before the LED manager or the record is touched, as
      // the message promises that nothing was changed.
      if (std::string why; !led_config_acceptable(req->led_conf(), &why)) {
        outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn) << "LED config refused: " << why
                                                                        << "; nothing was changed";
        return outcome.status();
      }
      if (led_manager) led_manager->set_config(req->led_conf());
      // Copied before set_led_config overwrites the record; a reference would show the new
      // settings by the time they are needed for going back.
      const kvapi::LedConfig led_before = config->record().led_conf();
      // led_conf() yields default settings when none are stored, so presence is noted separately.
      // It decides between giving the manager its old settings and clearing it.
      const bool had_led = config->record().has_led_conf();
      config->set_led_config(req->led_conf());
      // The save is attempted with or without a manager; the manager's presence only decides
      // whether there is something besides the record to put back.
      if (!save_config(outcome, before) && led_manager) {
        if (had_led) {
          led_manager->set_config(led_before);
        } else {
          led_manager->clear_config();
        }
      }
      break;
    }
    case kvapi::CT_SED: {
      // Every key or none: a refused key leaves the stored keys as they were.
      if (req->sed_conf().key_map_size() > kMaxSedGuids) {
        outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn)
            << "SED keys for " << req->sed_conf().key_map_size() << " drives refused: at most " << kMaxSedGuids
            << " at once; no key was stored";
        return outcome.status();
      }
      // Sizes are checked in a pass of their own, so an oversized entry is refused before any key
      // has been stored and nothing needs undoing.
      for (const auto& [guid, keys] : req->sed_conf().key_map()) {
        if (keys.range_key_size() > kMaxSedRanges) {
          outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn)
              << "SED keys for " << keys.range_key_size() << " ranges of one drive refused: at most " << kMaxSedRanges
              << "; no key was stored";
          return outcome.status();
        }
      }
      for (const auto& [guid, keys] : req->sed_conf().key_map()) {
        for (const auto& [range, key] : keys.range_key()) {
          if (config->set_sed_key(guid, range, key) == 0) continue;
          // Keys stored earlier in this loop are already in the record. If the third of three
          // drives is refused, the snapshot takes the first two out again.
          config->restore(before);
          outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kNone)
              << "SED key of \"" << client_value(guid) << "\" range " << range
              << " refused: give a non-empty guid and a key of UTF-8 text that this guid can keep; no key was stored";
          return outcome.status();
        }
      }
      // The result is not needed here: a failure is already noted in outcome, and no object
      // outside the configuration holds a copy to put back.
      save_config(outcome, before);
      break;
    }
    default: unknown_type(outcome, req->type());
  }
  return outcome.status();
}

grpc::Status KavriService::ConfigDelete(grpc::ServerContext*, const kvapi::ConfigDeleteRequest* req,
                                        kvapi::ConfigDeleteReply*) {
  KAVRI_LOCKED_GATED_FRAME("ConfigDelete: ");
  const kvapi::KavriConfig before = config->snapshot();
  switch (req->type()) {
    case kvapi::CT_LED:
      config->record().clear_led_conf();
      // The manager is cleared only after the deletion has been stored. Until then it keeps its
      // settings, so a failed save leaves nothing to undo in it.
      if (save_config(outcome, before) && led_manager) led_manager->clear_config();
      break;
    case kvapi::CT_SED: {
      const kvapi::SedDeleteRequest& sed = req->sed_req();
      // Only the exact value 1 selects every key; with any other value the request is about the
      // one guid it names.
      const bool all = sed.flags() == 1;
      // Deleting a single key that is not stored is an error, while deleting all of them succeeds
      // even when the map is already empty.
      if (!all && !config->has_sed_key(sed.guid(), 0)) {
        outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kNone)
            << client_value(sed.guid()) << " not found in SED key map";
        break;
      }
      if (all) {
        config->record().mutable_sed_conf()->mutable_key_map()->clear();
      } else {
        config->delete_sed_key(sed.guid(), 0);
      }
      // The drive records carry the clear key to the file and the drives' metadata.
      for (auto& [pd_id, record] : *config->record().mutable_pd_map_v3()) {
        // Matching goes by guid and not by the map's id, so each record carrying that guid loses
        // its key.
        if (all || record.guid() == sed.guid()) record.clear_sed_key();
      }
      // The keys and the drive records were both changed inside the configuration, so one save
      // covers them and the snapshot covers both if it fails.
      save_config(outcome, before);
      break;
    }
    default: unknown_type(outcome, req->type());
  }
  return outcome.status();
}

// ---- Events ---------------------------------------------------------------------------------

grpc::Status KavriService::EventList(grpc::ServerContext*, const kvapi::EventListRequest* req,
                                     kvapi::EventListReply* rep) {
  KAVRI_LOCKED_GATED_FRAME("EventList: ");
  std::vector<EventRow> rows;
  // A missing database and a failed query get the same answer. The rows are gathered locally
  // first, so a failed call adds no events to the reply.
  if (!event_db || event_db->list_events(req->starttime(), req->endtime(), req->severity(), &rows) != 0) {
    outcome.fail(grpc::StatusCode::INTERNAL, RpcLog::kNone) << "Failed to retrieve events from Event DB";
    spdlog::error("Failed to retrieve events from Event DB");
    return outcome.status();
  }
  for (const EventRow& row : rows) {
    kvapi::EventInfo& info = *rep->add_event_list();
    info.set_id(row.id);
    info.set_epoch(row.epoch);
    // The stored number is passed on as it is; a severity that the schema does not name reaches
    // the client as that number.
    info.set_severity(static_cast<kvapi::EventSeverity>(row.severity));
    info.set_message_version(row.message_version);
    info.set_event_type(row.event_type);
    info.mutable_event_keys()->insert(row.event_keys.begin(), row.event_keys.end());
  }
  return outcome.status();
}

grpc::Status KavriService::EventDelete(grpc::ServerContext*, const kvapi::EventDeleteRequest* req, kvapi::Void*) {
  KAVRI_LOCKED_GATED_FRAME("EventDelete: ");
  // Only a negative result is a failure, so a purge that removed nothing still succeeds.
  if (!event_db || event_db->purge_events(req->epoch(), req->entries()) < 0) {
    outcome.fail(grpc::StatusCode::INTERNAL, RpcLog::kNone) << "Failed to purge events from Event DB";
    spdlog::error("Failed to purge events from Event DB");
  }
  return outcome.status();
}

#undef KAVRI_LOCKED_GATED_FRAME

// Not gated: the catalogue answers while the service is not initialised. Without the
// service's database (its start-up failed before opening it) the process-wide one is used
// when it is open; none is ever opened here.
grpc::Status KavriService::EventJson(grpc::ServerContext*, const kvapi::EventJsonRequest*,
                                     kvapi::EventJsonReply* rep) {
  // The lock is still needed without the gate, because event_db is read under it.
  std::lock_guard<std::mutex> lock(service_lock);
  // The shared pointer keeps the database alive until the reply is filled.
  std::shared_ptr<KavriEventDB> db = event_db ? event_db : KavriEventDB::existing();
  if (!db) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kGateNotInitialisedText);
  // The entries are copied here and again into the reply, so the reply does not refer to the
  // database after the method returns.
  const std::map<std::string, kvapi::EventJsonEntity> types(db->catalogue().begin(), db->catalogue().end());
  for (const auto& [name, entity] : types) (*rep->mutable_eventjson_map())[name] = entity;
  return grpc::Status::OK;
}

}  // namespace kavri
