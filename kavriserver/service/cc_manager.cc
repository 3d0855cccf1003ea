#include "kavriserver/service/cc_manager.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/kavri_config.h"

namespace kavri {

namespace {

std::shared_ptr<CCManager> g_cc_manager;  // the process-wide instance

}  // namespace

std::shared_ptr<CCManager> CCManager::instance() {
  SingletonLock lock;
  if (g_cc_manager) return g_cc_manager;
  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  if (!config) return nullptr;
  g_cc_manager = std::make_shared<CCManager>(std::move(config));
  add_shutdown_hook([] { CCManager::release_instance(); });
  return g_cc_manager;
}

void CCManager::release_instance() {
  std::shared_ptr<CCManager> dropped = std::move(g_cc_manager);
}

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
  spdlog::debug("CCManager initialized");
}

void CCManager::save_task() { *conf_->mutable_cur_task() = task_; }

}  // namespace kavri
