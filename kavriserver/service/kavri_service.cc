#include "kavriserver/service/kavri_service.h"

#include <utility>

#include <spdlog/spdlog.h>

namespace kavri {

namespace {

// "Not supported here": the part that would do this is not in this build.
constexpr int kNotBuilt = -130;

}  // namespace

KavriService::KavriService(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<KavriConfig> config,
                           int cpu_count)
    : handle(std::move(handle)), config(std::move(config)), cpu_count(cpu_count) {}

KavriService::~KavriService() = default;

int KavriService::init(bool caller_holds_lock) {
  std::unique_lock<std::mutex> lock(service_lock, std::defer_lock);
  if (!caller_holds_lock) lock.lock();
  // Whatever fails below undoes every start-up step registered so far. Declared after the
  // lock, so the undo runs while the lock is still held.
  RollbackList undo_on_failure;
  undo_on_failure.add([this] { undo_list.run_all(); });
  if (initialised) {
    undo_on_failure.commit();
    return -103;
  }
  spdlog::error("Failed to initialize the service: its start-up steps are not built yet");
  return kNotBuilt;
}

bool KavriService::prepare_shutdown() {
  std::lock_guard<std::mutex> lock(service_lock);
  return true;
}

void KavriService::stop() {
  std::lock_guard<std::mutex> lock(service_lock);
  if (!initialised) return;
  initialised = false;
  undo_list.run_all();
}

int KavriService::handle_pd_event(int code, const std::string& nqn) {
  spdlog::warn("PD event {} of {} not handled: hot-plug handling is not built yet", code, nqn);
  return kNotBuilt;
}

int KavriService::handle_disk_removed(const std::string& path) {
  spdlog::warn("Removal of disk {} not handled: hot-plug handling is not built yet", path);
  return kNotBuilt;
}

int KavriService::handle_nvme_subsys_added(const std::string& id) {
  spdlog::warn("Arrival of {} not handled: hot-plug handling is not built yet", id);
  return kNotBuilt;
}

int KavriService::handle_disk_added(const std::string& path) {
  spdlog::warn("Arrival of disk {} not handled: hot-plug handling is not built yet", path);
  return kNotBuilt;
}

}  // namespace kavri
