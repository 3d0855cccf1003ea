#include "kavriserver/service/cc_manager.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>

#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/rollback_list.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

using google::protobuf::util::MessageDifferencer;

class CCManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { shutdown_cleaner.store(&hooks_); }
  void TearDown() override {
    hooks_.run_all();
    shutdown_cleaner.store(nullptr);
  }
  // Drops the process-wide instances, as the end of a server process would.
  void restart() { hooks_.run_all(); }

  sim::ScopedMachine machine_;
  test_util::LogCapture log_;
  RollbackList hooks_;
};

// A stored state comes back after a restart, except that a policy of "none" reads as
// stop-on-error and is written back into the record.
TEST_F(CCManagerTest, TheStoredStateIsLoadedAndAStoredPolicyOfNoneBecomesStopOnError) {
  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_TRUE(config);
  kvapi::CCConfig& stored = *config->record().mutable_cc_conf();
  stored.set_schedule_mode(kvapi::CCS_WEEKLY);
  stored.set_base_epoch(1'700'000'000);
  stored.set_policy(kvapi::CCP_NONE);
  stored.add_excluded_dgs(3);
  stored.add_excluded_dgs(1);
  kvapi::CCTask& task = *stored.mutable_cur_task();
  task.set_running(true);
  task.set_policy(kvapi::CCP_AUTO_FIX);
  task.set_cur_idx(1);
  task.add_sub_tasks()->set_dg_id(0);
  task.add_sub_tasks()->set_dg_id(2);
  task.mutable_sub_tasks(1)->set_cur_pos(4096);
  const kvapi::CCTask saved_task = task;
  ASSERT_EQ(config->write(), 0);
  config.reset();
  restart();

  const std::shared_ptr<CCManager> cc = CCManager::instance();
  ASSERT_TRUE(cc);
  EXPECT_TRUE(log_.has(spdlog::level::debug, "CCManager initialized"));
  EXPECT_EQ(cc->schedule_mode(), kvapi::CCS_WEEKLY);
  EXPECT_EQ(cc->base_epoch(), 1'700'000'000);
  EXPECT_EQ(cc->policy(), kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(cc->excluded_dgs(), (std::set<uint32_t>{1, 3}));
  EXPECT_TRUE(MessageDifferencer::Equals(cc->task(), saved_task));
  config = KavriConfig::instance();
  EXPECT_EQ(config->record().cc_conf().policy(), kvapi::CCP_STOP_ON_ERROR) << "written back";

  // One instance: later calls share it, and nothing is logged again.
  log_.clear();
  EXPECT_EQ(CCManager::instance(), cc);
  EXPECT_FALSE(log_.has(spdlog::level::debug, "CCManager initialized"));

  // save_task puts the manager's task back into the record, whatever the record held.
  config->record().mutable_cc_conf()->clear_cur_task();
  cc->save_task();
  EXPECT_TRUE(MessageDifferencer::Equals(config->record().cc_conf().cur_task(), saved_task));

  // The shutdown hooks drop the instance; the next call builds a new one.
  restart();
  const std::shared_ptr<CCManager> again = CCManager::instance();
  ASSERT_TRUE(again);
  EXPECT_NE(again, cc);
}

TEST_F(CCManagerTest, AConfigurationWithoutItsRecordGetsOneAndWithoutAConfigurationThereIsNoManager) {
  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_TRUE(config);
  config->record().clear_cc_conf();
  const std::shared_ptr<CCManager> cc = CCManager::instance();
  ASSERT_TRUE(cc);
  EXPECT_TRUE(config->record().has_cc_conf());
  EXPECT_EQ(config->record().cc_conf().policy(), kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(cc->schedule_mode(), kvapi::CCS_OFF);
  EXPECT_FALSE(cc->task().running());
  EXPECT_EQ(cc->task().sub_tasks_size(), 0);

  // A configuration that cannot be loaded: no manager, and the next call tries again.
  config.reset();
  restart();
  std::ofstream(machine_.host(kavri_conf_path()), std::ios::binary | std::ios::trunc) << "not a configuration";
  EXPECT_FALSE(CCManager::instance());
  std::ofstream(machine_.host(kavri_conf_path()), std::ios::binary | std::ios::trunc);  // empty: a new one
  EXPECT_TRUE(CCManager::instance());
}

}  // namespace
}  // namespace kavri
