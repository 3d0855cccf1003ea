// The consistency-check task over a hand-written IPC page and the GPU's event list: starts,
// progress, completion, the kernels' findings and the stop rules, manual starts and stops,
// a restart, and the drive-group changes that end a sub-task.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/cc_manager.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/rollback_list.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

constexpr int64_t kStart = 1'704'067'200;  // the test machine's clock: 2024-01-01 00:00:00 UTC

CCEventRecord found(uint64_t offset) { return (uint64_t{kvapi::CCE_FOUND_INCONSISTENT} << 56) | offset; }
CCEventRecord repaired(uint64_t offset) { return (uint64_t{kvapi::CCE_REPAIRED} << 56) | offset; }

// A group with virtual drives laid out from `first`, each `vd_blocks` long.
CCGroupView group(int state, int mode, uint64_t end_pos, int data_pd_count = 1,
                  std::vector<std::pair<uint64_t, uint64_t>> vds = {}) {
  CCGroupView v;
  v.state = state;
  v.mode = mode;
  v.sync_end_pos = end_pos;
  v.data_pd_count = data_pd_count;
  if (!vds.empty()) {
    v.find_vd_at = [vds](uint64_t block, int* vd_id, uint64_t* first) {
      for (size_t i = 0; i < vds.size(); ++i) {
        if (block >= vds[i].first && block < vds[i].first + vds[i].second) {
          *vd_id = static_cast<int>(i);
          *first = vds[i].first;
          return true;
        }
      }
      return false;
    };
  }
  return v;
}
CCGroupView optimal_raid1(uint64_t end_pos = 1000) { return group(kvapi::DGS_OPTIMAL, kvapi::DGM_RAID1, end_pos); }

class CCTaskTest : public ::testing::Test {
 protected:
  CCTaskTest() : machine_(test_util::gpu_machine_description()) {}

  void SetUp() override {
    shutdown_cleaner.store(&hooks_);
    test_util::bind_test_cc_events();
    test_util::g_cc_event_nr = 0;
    gpu_ = GPUDevice::create(open_kernel_interface(), 0);
    ASSERT_TRUE(gpu_);
    db_ = KavriEventDB::instance();
    ASSERT_TRUE(db_);
    config_ = KavriConfig::instance();
    ASSERT_TRUE(config_);
    cc_ = std::make_unique<CCManager>(config_);
    ipc_.progress_dg = -1;
  }
  void TearDown() override {
    cc_.reset();
    gpu_.reset();
    db_.reset();
    config_.reset();
    hooks_.run_all();
    shutdown_cleaner.store(nullptr);
  }

  // The events recorded since the last call, each "code key=value ...".
  std::vector<std::string> events() {
    std::vector<EventRow> rows;
    EXPECT_EQ(db_->list_events(0, UINT64_MAX, 0, &rows), 0);
    std::vector<std::string> out;
    for (const EventRow& row : rows) {
      if (row.id <= seen_) continue;
      seen_ = row.id;
      std::string text = std::to_string(row.event_type);
      for (const auto& [k, v] : row.event_keys) text += " " + k + "=" + v;
      out.push_back(text);
    }
    return out;
  }
  // The kernels at work on `dg`.
  void progress(int dg, uint64_t done, uint64_t total) {
    ipc_.progress_dg = static_cast<int16_t>(dg);
    ipc_.progress_done = done;
    ipc_.progress_total = total;
  }
  // The kernels publish a batch of records.
  void publish(const std::vector<CCEventRecord>& records) {
    for (size_t i = 0; i < records.size(); ++i) test_util::g_cc_event_list[i] = records[i];
    test_util::g_cc_event_nr = static_cast<uint32_t>(records.size());
    ipc_.cc_events_ready = 1;
  }
  bool tick() { return cc_->tick(dgs_, &ipc_, *gpu_); }
  const kvapi::CCTask& task() { return cc_->task(); }
  const kvapi::CCSubTask& sub(int i) { return cc_->task().sub_tasks(i); }
  const kvapi::CCTask& stored() { return config_->record().cc_conf().cur_task(); }

  sim::ScopedMachine machine_;
  RollbackList hooks_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<KavriEventDB> db_;
  std::shared_ptr<KavriConfig> config_;
  std::unique_ptr<CCManager> cc_;
  alignas(8) IPCPage ipc_{};
  CCGroupMap dgs_;
  uint64_t seen_ = 0;
};

using Events = std::vector<std::string>;

// Continuous mode over groups 0 (RAID0: never), 1 and 2: the first tick starts the task at
// group 1; progress lands in cur_pos; completion clears the group's mark and starts group 2;
// a group that disappears ends with 20012; the task ends and the next tick starts anew.
TEST_F(CCTaskTest, ScheduledTaskWalksTheGroupsInOrderAndEndsWithTheLast) {
  dgs_[0] = group(kvapi::DGS_OPTIMAL, kvapi::DGM_RAID0, 1000);
  dgs_[1] = optimal_raid1(800);
  dgs_[2] = optimal_raid1(900);
  cc_->set_schedule_mode(kvapi::CCS_CONTINUOUSLY, 0);
  cc_->set_dg_cc_error(1);

  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"20027 dg_id=1"}));
  ASSERT_TRUE(task().running());
  ASSERT_EQ(task().sub_tasks_size(), 2);
  EXPECT_EQ(sub(0).dg_id(), 1u);
  EXPECT_EQ(sub(0).end_pos(), 800u);
  EXPECT_EQ(sub(0).started_epoch(), kStart);
  EXPECT_EQ(sub(1).started_epoch(), 0);
  EXPECT_EQ(task().policy(), kvapi::CCP_STOP_ON_ERROR);
  EXPECT_TRUE(stored().running()) << "a start is stored at once";

  // The kernels have not taken the check up yet, then report another group's job.
  EXPECT_FALSE(tick());
  progress(0, 5, 10);
  EXPECT_FALSE(tick());
  EXPECT_EQ(sub(0).cur_pos(), 0u);

  progress(1, 300, 800);
  EXPECT_FALSE(tick());
  EXPECT_EQ(sub(0).cur_pos(), 300u);
  EXPECT_TRUE(events().empty());

  progress(1, 800, 800);
  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"20030 dg_id=1", "20027 dg_id=2"}));
  EXPECT_FALSE(cc_->get_dg_cc_error(1));
  EXPECT_FALSE(sub(0).aborted());
  EXPECT_NE(sub(0).end_epoch(), 0);
  EXPECT_EQ(task().cur_idx(), 1u);
  EXPECT_EQ(stored().cur_idx(), 1u);

  dgs_.erase(2);
  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"20012 dg_id=2"}));
  EXPECT_TRUE(sub(1).aborted());
  EXPECT_FALSE(task().running());
  EXPECT_NE(task().end_epoch(), 0);
  EXPECT_FALSE(stored().running());

  // Continuous: the next tick starts again.
  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"20027 dg_id=1"}));
  EXPECT_EQ(task().sub_tasks_size(), 1);
}

// A group that leaves the active states during its check ends with 20014 and its state's
// name; the next group then starts, and one that is not active is skipped the same way.
TEST_F(CCTaskTest, AGroupThatIsNoLongerActiveEndsAndTheNextOneStarts) {
  dgs_[0] = optimal_raid1();
  dgs_[1] = group(kvapi::DGS_INIT, kvapi::DGM_RAID5, 100, 2);
  dgs_[2] = group(kvapi::DGS_PARTIALLY_DEGRADED, kvapi::DGM_RAID6, 100, 2);
  ASSERT_EQ(cc_->start_manual_task({}, kvapi::CCP_NONE, dgs_), 0);
  EXPECT_EQ(events(), (Events{"20027 dg_id=0"}));
  dgs_[0].state = kvapi::DGS_DEGRADED;
  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"20014 dg_id=0 dg_st=degraded", "20027 dg_id=1", "20014 dg_id=1 dg_st=init",
                              "20027 dg_id=2"}));
  EXPECT_EQ(task().cur_idx(), 2u);
  EXPECT_TRUE(task().running());
  EXPECT_TRUE(sub(0).aborted());
  EXPECT_TRUE(sub(1).aborted());
}

// The kernels' findings: every record becomes an event with the keys of its group's layout;
// fixed records go on until 65 have accumulated, a batch whose last record is found ends the
// group's check and sets its error mark; a failed fetch leaves the batch for the next tick.
TEST_F(CCTaskTest, FindingsBecomeEventsAndTheStopRulesEndTheGroupsCheck) {
  // RAID1 with virtual drives at blocks 0-99 and 100-299; RAID5 of three (two data
  // members per stripe) with virtual drives at 0-199 and 200-999.
  dgs_[0] = group(kvapi::DGS_OPTIMAL, kvapi::DGM_RAID1, 400, 1, {{0, 100}, {100, 200}});
  dgs_[1] = group(kvapi::DGS_OPTIMAL, kvapi::DGM_RAID5, 500, 2, {{0, 200}, {200, 800}});
  dgs_[2] = optimal_raid1();
  ASSERT_EQ(cc_->start_manual_task({}, kvapi::CCP_AUTO_FIX, dgs_), 0);
  EXPECT_EQ(task().policy(), kvapi::CCP_AUTO_FIX);
  events();

  // A batch for another group, or with the flag down, is left alone.
  progress(1, 10, 400);
  publish({repaired(5)});
  EXPECT_FALSE(tick());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(ipc_.cc_events_ready, 1);

  // RAID1: one fixed record inside VD 1, one outside any VD.
  progress(0, 10, 400);
  publish({repaired(150), repaired(350)});
  EXPECT_FALSE(tick());
  EXPECT_EQ(events(), (Events{"30006 dg_id=0 dg_offset=150 vd_id=1 vd_offset=50", "20028 dg_id=0 dg_offset=350"}));
  EXPECT_EQ(ipc_.cc_events_ready, 0);
  EXPECT_EQ(test_util::g_cc_event_nr, 0u) << "the list is cleared on the GPU";
  EXPECT_EQ(sub(0).nr_cc_errors(), 2u);

  // A failed fetch: logged, the flag and the records stay, the next tick takes them.
  publish({repaired(1)});
  machine_->faults().fail_nth("cudaMemcpyAsync", 1, cudaErrorInvalidValue);
  {
    test_util::LogCapture log;
    EXPECT_FALSE(tick());
    EXPECT_TRUE(log.has(spdlog::level::err, "DG0: Failed to fetch event list"));
  }
  EXPECT_EQ(ipc_.cc_events_ready, 1);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(tick());
  EXPECT_EQ(events(), (Events{"30006 dg_id=0 dg_offset=1 vd_id=0 vd_offset=1"}));

  // 3 so far; 61 more fixed make 64 and the check goes on, one more makes 65: aborted.
  publish(std::vector<CCEventRecord>(61, repaired(7)));
  EXPECT_FALSE(tick());
  EXPECT_EQ(events().size(), 61u);
  EXPECT_EQ(sub(0).nr_cc_errors(), 64u);
  publish({repaired(8)});
  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"30006 dg_id=0 dg_offset=8 vd_id=0 vd_offset=8", "20022 dg_id=0", "20027 dg_id=1"}));
  EXPECT_TRUE(cc_->get_dg_cc_error(0));
  EXPECT_TRUE(sub(0).aborted());

  // RAID5: offsets are stripes, widened to the stripe's blocks; a found record ends the
  // batch: 20021, whatever came before it.
  progress(1, 10, 500);
  publish({repaired(50), found(120), found(600)});
  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"30006 dg_id=1 dg_offset=100~101 vd_id=0 vd_offset=100~101",
                              "30007 dg_id=1 dg_offset=240~241 vd_id=1 vd_offset=40~41",
                              "20029 dg_id=1 dg_offset=1200~1201", "20021 dg_id=1", "20027 dg_id=2"}));
  EXPECT_TRUE(cc_->get_dg_cc_error(1));
  EXPECT_EQ(sub(1).nr_cc_errors(), 3u);
  EXPECT_EQ(ipc_.cc_events_ready, 0);
  EXPECT_EQ(task().cur_idx(), 2u);

  // A found record that is not the batch's last lets the check go on.
  progress(2, 10, 1000);
  publish({found(3), repaired(4)});
  EXPECT_FALSE(tick());
  EXPECT_EQ(events(), (Events{"20029 dg_id=2 dg_offset=3", "20028 dg_id=2 dg_offset=4"}));
  EXPECT_TRUE(task().running());
}

// The kernels publish a batch together with their last progress: the tick takes the batch
// first and completes only once the flag is down, so no record is read as the next group's.
TEST_F(CCTaskTest, AGroupDoesNotCompleteWhileItsRecordsWait) {
  dgs_[0] = optimal_raid1(100);
  dgs_[1] = optimal_raid1(100);
  ASSERT_EQ(cc_->start_manual_task({}, kvapi::CCP_AUTO_FIX, dgs_), 0);
  events();
  // progress_dg names another group while the flag goes up: nothing is taken...
  progress(1, 0, 100);
  ipc_.cc_events_ready = 1;
  progress(0, 100, 100);
  ipc_.cc_events_ready = 1;  // ...and the record lands with the final progress
  test_util::g_cc_event_nr = 0;
  {
    // The fetch finds no records yet (the kernels have not written the count): the group
    // must not complete meanwhile.
    test_util::LogCapture log;
    EXPECT_FALSE(tick());
  }
  EXPECT_EQ(task().cur_idx(), 0u);
  EXPECT_TRUE(events().empty());
  // Once the batch is taken (and the flag is down) the group completes.
  publish({repaired(9)});
  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"20028 dg_id=0 dg_offset=9", "20030 dg_id=0", "20027 dg_id=1"}));
  EXPECT_EQ(sub(0).nr_cc_errors(), 1u);
}

// Manual starts: which groups get a sub-task, and the results.
TEST_F(CCTaskTest, ManualStartTakesTheRequestedGroupsOrEveryGroupNotExcluded) {
  dgs_[0] = group(kvapi::DGS_OPTIMAL, kvapi::DGM_RAID0, 100);
  dgs_[1] = optimal_raid1();
  dgs_[2] = optimal_raid1();
  dgs_[3] = group(kvapi::DGS_INIT, kvapi::DGM_RAID10, 100);
  cc_->set_excluded_dgs({2});
  struct Case {
    std::set<uint32_t> requested;
    int result;
    std::vector<uint32_t> sub_tasks;
  } cases[] = {
      {{2, 2, 0}, 0, {2}},         // excluded, but requested; RAID0 never
      {{}, 0, {1, 3}},             // every group not excluded, inactive ones too
      {{0}, -2, {}},               // only RAID0
      {{7, 9}, -2, {}},            // ids without a group
      {{3, 1, 2}, 0, {1, 2, 3}},   // ascending
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requested));
    ASSERT_EQ(cc_->start_manual_task(c.requested, kvapi::CCP_NONE, dgs_), c.result);
    std::vector<uint32_t> ids;
    for (const kvapi::CCSubTask& s : task().sub_tasks()) ids.push_back(s.dg_id());
    EXPECT_EQ(ids, c.sub_tasks);
    if (c.result == 0) {
      EXPECT_EQ(cc_->start_manual_task({}, kvapi::CCP_NONE, dgs_), -16) << "one task at a time";
      EXPECT_EQ(ids.size(), static_cast<size_t>(task().sub_tasks_size())) << "the running task is unchanged";
      EXPECT_EQ(cc_->stop_current_task(), 0);
    }
  }
  EXPECT_EQ(cc_->stop_current_task(), -2);
}

// A stop aborts the active sub-task only (20011); pending ones end silently; all are removed.
TEST_F(CCTaskTest, StopEndsTheActiveSubTaskOnly) {
  dgs_[0] = optimal_raid1();
  dgs_[1] = optimal_raid1();
  dgs_[2] = optimal_raid1();
  ASSERT_EQ(cc_->start_manual_task({}, kvapi::CCP_STOP_ON_ERROR, dgs_), 0);
  progress(0, 1000, 1000);
  ASSERT_TRUE(tick());
  events();
  EXPECT_EQ(cc_->stop_current_task(), 0);
  EXPECT_EQ(events(), (Events{"20011 dg_id=1"}));
  EXPECT_FALSE(task().running());
  EXPECT_EQ(task().sub_tasks_size(), 0);
  EXPECT_NE(task().end_epoch(), 0);
  EXPECT_FALSE(stored().running());
  EXPECT_EQ(stored().sub_tasks_size(), 0);
}

// A restart continues the stored task where it stood; damaged or hand-made stored tasks are
// taken so that they can neither be read out of bounds nor hold up every later check.
TEST_F(CCTaskTest, AStoredTaskResumesAndADamagedOneIsEnded) {
  dgs_[0] = optimal_raid1(1000);
  dgs_[1] = optimal_raid1(1000);
  ASSERT_EQ(cc_->start_manual_task({}, kvapi::CCP_AUTO_FIX, dgs_), 0);
  progress(0, 400, 1000);
  EXPECT_FALSE(tick());
  cc_->save_task();  // the service's stop
  cc_ = std::make_unique<CCManager>(config_);
  EXPECT_TRUE(task().running());
  EXPECT_EQ(sub(0).cur_pos(), 400u);
  EXPECT_EQ(task().policy(), kvapi::CCP_AUTO_FIX);

  // cur_idx past the sub-tasks: ended at creation, with an error line.
  kvapi::CCTask damaged = task();
  damaged.set_cur_idx(2);
  *config_->record().mutable_cc_conf()->mutable_cur_task() = damaged;
  {
    test_util::LogCapture log;
    cc_ = std::make_unique<CCManager>(config_);
    EXPECT_TRUE(log.has(spdlog::level::err, "Stored CC task has no sub-task 2 of 2: the task is ended"));
  }
  EXPECT_FALSE(task().running());
  EXPECT_NE(task().end_epoch(), 0);
  EXPECT_FALSE(stored().running());
  EXPECT_FALSE(tick()) << "nothing scheduled, nothing read";

  // A running task stored with no policy, or an unknown one, runs stop-on-error.
  for (int policy : {static_cast<int>(kvapi::CCP_NONE), 7}) {
    kvapi::CCTask none = damaged;
    none.set_cur_idx(0);
    none.set_policy(static_cast<kvapi::CCPolicy>(policy));
    *config_->record().mutable_cc_conf()->mutable_cur_task() = none;
    cc_ = std::make_unique<CCManager>(config_);
    EXPECT_EQ(task().policy(), kvapi::CCP_STOP_ON_ERROR);
    EXPECT_EQ(stored().policy(), kvapi::CCP_STOP_ON_ERROR);
    EXPECT_TRUE(task().running());
  }

  // A policy of "none" set by the client is stored as it is, but a task never takes it.
  ASSERT_EQ(cc_->stop_current_task(), 0);
  cc_->set_policy(kvapi::CCP_NONE);
  EXPECT_EQ(config_->record().cc_conf().policy(), kvapi::CCP_NONE);
  ASSERT_EQ(cc_->start_manual_task({}, kvapi::CCP_NONE, dgs_), 0);
  EXPECT_EQ(task().policy(), kvapi::CCP_STOP_ON_ERROR);
}

// A group deleted during its check: the deletion ends the active sub-task (20012), and a
// group re-created under the same id is not handed the old position; the next tick moves on.
TEST_F(CCTaskTest, ADeletedGroupsCheckEndsAtTheDeletion) {
  dgs_[0] = optimal_raid1();
  dgs_[1] = optimal_raid1();
  ASSERT_EQ(cc_->start_manual_task({}, kvapi::CCP_STOP_ON_ERROR, dgs_), 0);
  progress(0, 500, 1000);
  EXPECT_FALSE(tick());
  events();

  cc_->dg_deleted(1);  // not the active one: nothing
  EXPECT_TRUE(events().empty());
  cc_->dg_deleted(0);
  EXPECT_EQ(events(), (Events{"20012 dg_id=0"}));
  EXPECT_TRUE(sub(0).aborted());
  EXPECT_NE(stored().sub_tasks(0).end_epoch(), 0) << "stored at once";
  cc_->dg_deleted(0);
  EXPECT_TRUE(events().empty()) << "once";

  // Re-created and finished at once: the tick neither completes it nor reads its progress.
  progress(0, 1000, 1000);
  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"20027 dg_id=1"}));
  EXPECT_EQ(sub(0).cur_pos(), 500u);
  EXPECT_EQ(task().cur_idx(), 1u);
}

// A scheduled start needs a group that can be checked now: an initialising group alone is
// never started and aborted at every tick.
TEST_F(CCTaskTest, ScheduledStartsWaitForACheckableGroup) {
  dgs_[0] = group(kvapi::DGS_INIT, kvapi::DGM_RAID5, 100, 2);
  dgs_[1] = group(kvapi::DGS_OPTIMAL, kvapi::DGM_RAID0, 100);
  cc_->set_schedule_mode(kvapi::CCS_CONTINUOUSLY, 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(tick());
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(task().running());

  dgs_[0].state = kvapi::DGS_OPTIMAL;
  EXPECT_TRUE(tick());
  EXPECT_EQ(events(), (Events{"20027 dg_id=0"}));

  // An empty map: nothing.
  ASSERT_EQ(cc_->stop_current_task(), 0);
  dgs_.clear();
  EXPECT_FALSE(tick());
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

// Central European time: summer time from the last Sunday of March to the last of October.
constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

class CCScheduleTest : public CCTaskTest {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    old_tz_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", kZone, 1);
    tzset();
    CCTaskTest::SetUp();
    dgs_[0] = optimal_raid1();
  }
  void TearDown() override {
    CCTaskTest::TearDown();
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Seconds since 1970 of a local time in the zone.
  static int64_t local(int year, int mon, int mday, int hour, int min, int sec = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
  }
  void set_now(int64_t epoch) { machine_->clock().set_unix_time_ns(epoch * 1'000'000'000); }

  std::optional<std::string> old_tz_;
};

// Whether a tick starts a task: mode x base x now. The base is a Wednesday, the 15th, at
// 10:30 summer time; local fields are compared, so a winter date matches at 10:30 winter time.
TEST_F(CCScheduleTest, ATickStartsATaskWhenTheLocalTimeMatchesTheBase) {
  const int64_t base = local(2024, 5, 15, 10, 30);
  struct Case {
    int mode;
    int64_t base;
    int64_t now;
    bool starts;
  } cases[] = {
      {kvapi::CCS_OFF, base, local(2024, 6, 5, 10, 30), false},
      {kvapi::CCS_CONTINUOUSLY, base, local(2024, 6, 1, 3, 7), true},
      {kvapi::CCS_CONTINUOUSLY, base, base - 60, false},  // the base lies ahead
      {kvapi::CCS_HOURLY, base, local(2024, 6, 1, 17, 30, 59), true},
      {kvapi::CCS_HOURLY, base, local(2024, 6, 1, 17, 31), false},
      {kvapi::CCS_HOURLY, base, base - 3600, false},
      {kvapi::CCS_DAILY, base, local(2024, 6, 1, 10, 30), true},
      {kvapi::CCS_DAILY, base, local(2024, 6, 1, 11, 30), false},
      {kvapi::CCS_DAILY, base, local(2024, 12, 1, 10, 30), true},  // winter time
      {kvapi::CCS_WEEKLY, base, local(2024, 6, 5, 10, 30), true},   // a Wednesday
      {kvapi::CCS_WEEKLY, base, local(2024, 6, 6, 10, 30), false},  // a Thursday
      {kvapi::CCS_MONTHLY, base, local(2024, 6, 15, 10, 30), true},
      {kvapi::CCS_MONTHLY, base, local(2024, 6, 16, 10, 30), false},
      {kvapi::CCS_MONTHLY, base, local(2024, 6, 15, 9, 30), false},
      {9, base, local(2024, 6, 5, 10, 30), false},                       // unknown mode
      {kvapi::CCS_CONTINUOUSLY, -1, local(2024, 6, 5, 10, 30), false},   // no local time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " now " + std::to_string(c.now));
    cc_->set_schedule_mode(static_cast<kvapi::CCScheduleMode>(c.mode), c.base);
    set_now(c.now);
    EXPECT_EQ(tick(), c.starts);
    EXPECT_EQ(task().running(), c.starts);
    if (c.starts) {
      ASSERT_EQ(cc_->stop_current_task(), 0);
    }
  }
}

// A check that ends within its matching minute starts again at the next tick of that minute.
TEST_F(CCScheduleTest, ACheckEndingWithinItsMinuteStartsAgain) {
  cc_->set_schedule_mode(kvapi::CCS_HOURLY, local(2024, 5, 15, 10, 30));
  set_now(local(2024, 6, 1, 17, 30, 5));
  ASSERT_TRUE(tick());
  progress(0, 1000, 1000);
  ASSERT_TRUE(tick());
  EXPECT_FALSE(task().running());
  set_now(local(2024, 6, 1, 17, 30, 40));
  EXPECT_TRUE(tick());
  EXPECT_TRUE(task().running());
  EXPECT_EQ(events(), (Events{"20027 dg_id=0", "20030 dg_id=0", "20027 dg_id=0"}));
}

TEST_F(CCScheduleTest, NextScheduleEpochPredictsTheNextStartAtMinuteZero) {
  const int64_t wed_1030 = local(2024, 5, 15, 10, 30);
  const int64_t jan31_0920 = local(2024, 1, 31, 9, 20);
  struct Case {
    const char* what;
    int mode;
    int64_t base;
    int64_t now;
    int64_t next;
  } cases[] = {
      {"off", kvapi::CCS_OFF, wed_1030, local(2024, 6, 1, 12, 0), 0},
      {"continuously", kvapi::CCS_CONTINUOUSLY, wed_1030, local(2024, 6, 1, 12, 0), 0},
      {"unknown mode", 9, wed_1030, local(2024, 6, 1, 12, 0), -1},
      {"base ahead", kvapi::CCS_DAILY, wed_1030, wed_1030 - 5, wed_1030},
      {"no local time", kvapi::CCS_DAILY, -1, local(2024, 6, 1, 12, 0), -1},
      {"hourly, base minute 20", kvapi::CCS_HOURLY, jan31_0920, local(2024, 6, 1, 14, 35), local(2024, 6, 1, 15, 0)},
      {"daily before the hour", kvapi::CCS_DAILY, wed_1030, local(2024, 6, 1, 9, 59), local(2024, 6, 1, 10, 0)},
      {"daily at the hour", kvapi::CCS_DAILY, wed_1030, local(2024, 6, 1, 10, 0), local(2024, 6, 2, 10, 0)},
      {"weekly, the base's day before the hour", kvapi::CCS_WEEKLY, wed_1030, local(2024, 6, 5, 9, 15),
       local(2024, 6, 5, 10, 0)},
      {"weekly, the base's day after the hour", kvapi::CCS_WEEKLY, wed_1030, local(2024, 6, 5, 10, 45),
       local(2024, 6, 12, 10, 0)},
      {"weekly, a Friday", kvapi::CCS_WEEKLY, wed_1030, local(2024, 6, 7, 8, 0), local(2024, 6, 12, 10, 0)},
      {"weekly, a Monday", kvapi::CCS_WEEKLY, wed_1030, local(2024, 6, 3, 23, 0), local(2024, 6, 5, 10, 0)},
      {"monthly, the 31st in a 30-day month", kvapi::CCS_MONTHLY, jan31_0920, local(2024, 4, 10, 12, 0),
       local(2024, 5, 31, 9, 0)},
      {"monthly, March 31 past the hour", kvapi::CCS_MONTHLY, jan31_0920, local(2024, 3, 31, 11, 0),
       local(2024, 5, 31, 9, 0)},
      {"monthly, before the day", kvapi::CCS_MONTHLY, wed_1030, local(2024, 6, 2, 12, 0), local(2024, 6, 15, 10, 0)},
      {"monthly, December to January", kvapi::CCS_MONTHLY, wed_1030, local(2024, 12, 20, 12, 0),
       local(2025, 1, 15, 10, 0)},
      // The prediction keeps now's summer-time flag: 10:00 summer time on the day winter
      // time begins is 09:00 winter time.
      {"daily across the change to winter time", kvapi::CCS_DAILY, wed_1030, local(2024, 10, 26, 12, 0),
       local(2024, 10, 27, 9, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cc_->set_schedule_mode(static_cast<kvapi::CCScheduleMode>(c.mode), c.base);
    set_now(c.now);
    EXPECT_EQ(cc_->next_schedule_epoch(), c.next);
  }
}

}  // namespace
}  // namespace kavri
