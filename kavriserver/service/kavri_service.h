#pragma once

// The service object: the one object that holds the managed system and serves
// kvapi.KavriAPI, and the target of the device events.
//
// States and transitions:
//   constructed (uninitialised) --init() succeeds--> initialised --stop()--> uninitialised
//   --> destroyed. A failed init() leaves it uninitialised with every start-up step undone;
//   init() while initialised returns -103 and changes nothing.
//
// In this build the start-up steps (event database, scheduler, GPU, drives, drive groups,
// threads), the RPC handlers and the hot-plug handlers are not there yet: init() fails
// with -130 and one error line, every RPC answers UNIMPLEMENTED (the generated base's
// answer), and the hot-plug handlers log that they cannot act and return -130.
//
// Locking: service_lock serialises init(), prepare_shutdown() and stop() (and the handlers
// that change the managed objects, when they exist). need_reboot, initialised and
// undo_list are guarded by it. handle, config and cpu_count are constant after
// construction.

#include <memory>
#include <mutex>
#include <string>

#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/service/device_events.h"
#include "kavriserver/service/rollback_list.h"
#include "kavriserver/storage/kavri_config.h"

namespace kavri {

class KavriService : public kvapi::KavriAPI::Service, public DeviceEventTarget {
 public:
  // `cpu_count` is the RAID driver's processor count, 0 to 128.
  KavriService(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<KavriConfig> config, int cpu_count);
  // Runs what is left in the undo list. Any service thread must have ended before.
  ~KavriService() override;
  KavriService(const KavriService&) = delete;
  KavriService& operator=(const KavriService&) = delete;

  // Brings the managed system up from the stored configuration. With caller_holds_lock
  // false it takes service_lock for the whole call; with true the caller holds it.
  // 0; -103 when already initialised; otherwise the failure of the step that failed (here:
  // -130, the start-up steps are not built yet), with every step done so far undone.
  int init(bool caller_holds_lock = false);

  // Whether the service may stop now. Takes service_lock. True while not initialised.
  bool prepare_shutdown();

  // The orderly stop: takes service_lock; nothing to do while not initialised; clears
  // `initialised` and runs the undo list.
  void stop();

  // DeviceEventTarget: not built yet; each logs that the event was not handled and
  // returns -130.
  int handle_pd_event(int code, const std::string& nqn) override;
  int handle_disk_removed(const std::string& path) override;
  int handle_nvme_subsys_added(const std::string& id) override;
  int handle_disk_added(const std::string& path) override;

  std::mutex service_lock;
  bool need_reboot = false;  // guarded by service_lock
  bool initialised = false;  // guarded by service_lock
  RollbackList undo_list;    // guarded by service_lock: start-up steps to undo, newest first

  const std::shared_ptr<KavriWinHandle> handle;
  const std::shared_ptr<KavriConfig> config;
  const int cpu_count;
};

}  // namespace kavri
