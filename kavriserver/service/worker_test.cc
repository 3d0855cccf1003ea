// The worker's cycles and duties on the machine's clock, without its thread: a service
// whose drives, drive groups, IPC page, configuration and event database are real, with a
// scripted consistency-check scheduler and diagnostic report. Kicks are counted by the
// page's requested version (the GPU thread counts as ended, so a kick is answered at once).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/files.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/os_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/service_test_doubles.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

using spdlog::level::err;
using spdlog::level::warn;

constexpr uint64_t kSectors = 1 << 20;  // 512 MiB: fits every group below

// A drive whose reset, removal and health check the test scripts. Its instance is its id.
class TestDrive : public test_util::StubDrive {
 public:
  TestDrive(int32_t id, IPCPage* page) : StubDrive(kvapi::PhysicalDriveConfig{}, page) {
    pd_id = id;
    dg_id = -1;
    instance = id;
    guid = "kavri.fake:pd" + std::to_string(10 + id);  // guid order is id order
    pd_type = kvapi::PDT_FAKE;
    sector_num = kSectors;
    update_state(0);
  }
  int do_reset() override { return reset_result; }
  int do_disable() override {
    disabled_while_present = state != kvapi::PDS_MISSING;
    ++disables;
    kick_at_disable = std::atomic_ref<uint64_t>(ipc->requested_version).load();
    return disable_result;
  }
  int hot_remove() override {
    fenced_at_remove = (std::atomic_ref<uint32_t>(ipc->pd_fenced).load() >> instance & 1u) != 0;
    if (remove_result >= 0) update_state(-1);
    return remove_result;
  }
  int hot_plug() override {
    update_state(1);
    return 0;
  }
  // Answers true when it removed the drive, as a health read that hangs does.
  bool check_smart() override {
    ++smart_checks;
    if (!smart_removes) return false;
    update_state(-1);
    return true;
  }

  int reset_result = 0;
  int remove_result = 0;
  int disable_result = 0;
  bool disabled_while_present = false;
  int disables = 0;
  uint64_t kick_at_disable = 0;  // the page's requested version when last disabled
  bool fenced_at_remove = false;  // its pd_fenced bit was set when it was last removed
  bool smart_removes = false;
  int smart_checks = 0;
};

class FakeCC : public test_util::IdleCC {
 public:
  bool tick(const std::map<int, std::shared_ptr<KavriDriveGroup>>&, IPCPage*, GPUDevice*) override {
    times.push_back(unix_now_seconds());
    return answer;
  }
  bool answer = false;
  std::vector<int64_t> times;  // machine seconds of each tick
};

// One report call: the cycle's tick, the passes run before it, and whether another thread
// could take the service lock meanwhile.
struct Report {
  uint64_t tick;
  size_t passes;
  bool lock_free;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_.progress_dg = -1;
    config_ = std::make_shared<KavriConfig>();
    ServiceDeps deps;
    deps.diag_report = [this](KavriService& s) {
      const bool free = std::async(std::launch::async, [&s] {
                          if (!s.service_lock.try_lock()) return false;
                          s.service_lock.unlock();
                          return true;
                        }).get();
      std::lock_guard<std::mutex> lock(reports_mutex_);
      reports_.push_back({s.tick.load(), cc_->times.size(), free});
    };
    service_ = std::make_unique<KavriService>(nullptr, config_, 4, deps);
    service_->ipc = &page_;
    service_->event_db = KavriEventDB::instance();
    ASSERT_TRUE(service_->event_db);
    service_->cc_manager = cc_;
    service_->gpu_running.store(true);
  }
  void TearDown() override {
    service_.reset();
    KavriEventDB::release_instance();
  }

  std::shared_ptr<TestDrive> add_drive(int32_t id) {
    auto pd = std::make_shared<TestDrive>(id, &page_);
    service_->pds[pd->guid] = pd;
    EXPECT_EQ(config_->add_pd(pd->guid, kvapi::PDT_FAKE, 0, id, 0, 0, 0), id);
    return pd;
  }
  // A group of `mode` over the drives, each joined (rebuilding where `rebuilding` says).
  std::shared_ptr<KavriDriveGroup> add_group(int32_t dg_id, int32_t mode,
                                             const std::vector<std::shared_ptr<TestDrive>>& drives,
                                             uint32_t flags = 0, uint64_t sync_pos = ~0ull,
                                             const std::set<int32_t>& rebuilding = {}) {
    KavriDriveGroup::Members members;
    for (const auto& pd : drives) {
      pd->join_dg(dg_id, rebuilding.count(pd->pd_id) != 0);
      members.push_back(pd);
    }
    auto dg = std::make_shared<KavriDriveGroup>(dg_id, mode, 1000, members, &page_, nullptr, flags, 1, sync_pos,
                                                kvapi::RBS_NORMAL, nullptr);
    service_->dgs[dg_id] = dg;
    config_->save_dg(*dg);
    return dg;
  }
  void fail(const std::shared_ptr<TestDrive>& pd) {
    pd->flags |= kvapi::PDF_ERROR;
    pd->update_state(0);
  }
  // One pass under the lock; the kicks it sent.
  uint64_t pass() {
    const uint64_t before = kicks();
    std::lock_guard<std::mutex> lock(service_->service_lock);
    service_->worker_pass();
    return kicks() - before;
  }
  uint64_t kicks() { return std::atomic_ref<uint64_t>(page_.requested_version).load(); }
  void report_state(int32_t instance, uint32_t state) {
    std::atomic_ref<uint32_t>(page_.pd_state[instance]).store(state);
  }
  void report_progress(int16_t dg_id, uint64_t done, uint64_t total) {
    page_.progress_dg = dg_id;
    page_.progress_done = done;
    page_.progress_total = total;
  }
  kvapi::KavriConfig stored() const {
    std::string bytes;
    EXPECT_EQ(read_whole_file(kavri_conf_path(), &bytes, false), 0);
    kvapi::KavriConfig record;
    EXPECT_TRUE(record.ParseFromString(bytes));
    return record;
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(reports_mutex_);
    return reports_;
  }

  sim::ScopedMachine machine_;
  test_util::LogCapture log_;
  IPCPage page_{};
  std::shared_ptr<KavriConfig> config_;
  std::shared_ptr<FakeCC> cc_ = std::make_shared<FakeCC>();
  std::mutex reports_mutex_;
  std::vector<Report> reports_;
  std::unique_ptr<KavriService> service_;
};

// While something else holds the lock, cycles skip their pass until more than 3 s went by
// since the last one, then wait for it; the pass runs as soon as the lock is free. The
// report comes in every cycle, after the pass, without the lock.
TEST_F(WorkerTest, ABusyLockSkipsPassesForThreeSecondsThenIsWaitedFor) {
  const int64_t start = unix_now_seconds();
  std::unique_lock<std::mutex> held(service_->service_lock);
  std::thread worker([this, start] {
    int64_t last_pass = start;
    for (int i = 0; i < 5; ++i) service_->worker_cycle(last_pass);
  });
  // Cycles 0-3 (0 to 3 s after the last pass) skip; cycle 4 waits.
  while (reports().size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  machine_->clock().advance(std::chrono::seconds(6));  // the holder keeps it 10 s in all
  EXPECT_TRUE(cc_->times.empty());
  held.unlock();
  worker.join();

  EXPECT_EQ(cc_->times, std::vector<int64_t>{start + 10}) << "one pass, at once when the lock came free";
  const std::vector<Report> seen = reports();
  ASSERT_EQ(seen.size(), 5u);
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i].tick, i);
    EXPECT_EQ(seen[i].passes, i < 4 ? 0u : 1u) << i;
  }
  EXPECT_TRUE(seen[4].lock_free);
  EXPECT_EQ(service_->tick.load(), 5u);
  EXPECT_EQ(unix_now_seconds(), start + 11);
}

// Two duties that report a change give one kick; every duty runs and every drive is asked
// whatever the others answered; the next pass finds nothing more to do.
TEST_F(WorkerTest, TwoChangesInOnePassGiveOneKickAndEveryDutyRuns) {
  auto a = add_drive(0), b = add_drive(1), c = add_drive(2), d = add_drive(3), spare = add_drive(4);
  add_group(0, kvapi::DGM_RAID1, {a, b});
  add_group(1, kvapi::DGM_RAID1, {c, d});
  report_state(0, kvapi::PDS_FAILED);
  report_state(2, kvapi::PDS_FAILED);
  cc_->answer = true;
  const uint64_t epoch = config_->record().config_epoch();

  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(a->state, kvapi::PDS_FAILED);
  EXPECT_EQ(c->state, kvapi::PDS_FAILED) << "the second drive is looked at too";
  EXPECT_TRUE(log_.has(warn, "DG0/PD0(Inst:0) failed reported by GPU"));
  EXPECT_TRUE(log_.has(warn, "DG1/PD2(Inst:2) failed reported by GPU"));
  EXPECT_EQ(service_->dgs.at(0)->state, kvapi::DGS_DEGRADED) << "the slot restaged";
  EXPECT_EQ(cc_->times.size(), 1u);
  for (const auto& pd : {a, b, c, d, spare}) EXPECT_EQ(pd->smart_checks, 1) << pd->pd_id;
  EXPECT_EQ(stored().pd_map_v3().at(0).flags() & kvapi::PDF_ERROR, static_cast<uint32_t>(kvapi::PDF_ERROR));
  EXPECT_EQ(config_->record().config_epoch(), epoch + 3) << "two drives, then the check";

  // Tick 1: the failed drives are no longer active, the check changes nothing, no health.
  service_->tick = 1;
  cc_->answer = false;
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(config_->record().config_epoch(), epoch + 3);
  EXPECT_EQ(a->smart_checks, 1);
}

// Health on every 32nd tick, tick 0 included. A member the check removes is queued for its
// doorbells to be unmapped and stored, as one the kernels report missing; others are not.
TEST_F(WorkerTest, HealthIsCheckedEvery32TicksAndARemovedMemberIsUnmapped) {
  auto member = add_drive(0), other = add_drive(1), loose = add_drive(2);
  add_group(0, kvapi::DGM_RAID1, {member, other});
  for (const uint64_t t : {1u, 31u, 33u, 96u + 8u}) {
    service_->tick = t;
    pass();
  }
  EXPECT_EQ(member->smart_checks, 0);
  int expected = 0;
  for (const uint64_t t : {0u, 32u, 64u}) {
    service_->tick = t;
    EXPECT_EQ(pass(), 0u) << t;
    EXPECT_EQ(member->smart_checks, ++expected) << t;
  }

  member->smart_removes = true;
  loose->smart_removes = true;
  service_->tick = 96;
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(other->smart_checks, 4) << "every drive, whatever the earlier answers";
  ASSERT_EQ(service_->unmap_pds.size(), 1u);
  EXPECT_EQ(service_->unmap_pds[0], member);
  EXPECT_EQ(stored().pd_map_v3().at(0).dg_id(), 0);
}

// The event table is kept to its newest 1000 rows on ticks that are multiples of 8 only.
TEST_F(WorkerTest, TheEventTableIsPurgedAbove1000RowsOnEveryEighthTick) {
  for (int i = 0; i < 1001; ++i) {
    ASSERT_EQ(service_->event_db->insert_event(10008, {{"pd_id", std::to_string(i % 32)}}), 0);
  }
  for (const uint64_t t : {1u, 9u, 12u}) {
    service_->tick = t;
    pass();
    EXPECT_EQ(service_->event_db->count_events(), 1001) << t;
  }
  service_->tick = 16;
  pass();
  EXPECT_EQ(service_->event_db->count_events(), 1000);
}

// A drive reported missing is removed, queued for unmapping and stored; a removal that
// fails is logged and the pass goes on. Only members in an active state are looked at,
// and only instances the page has a word for.
TEST_F(WorkerTest, DrivesReportedMissingAreRemovedAndQueued) {
  auto a = add_drive(0), b = add_drive(1), c = add_drive(2), d = add_drive(3), e = add_drive(4);
  auto high = add_drive(5);
  add_group(0, kvapi::DGM_RAID5, {a, b, c});
  add_group(1, kvapi::DGM_RAID1, {d, high});
  high->instance = kIpcPdInstances;  // beyond the page's state words
  // Its word would lie where rebuild_pos[0] is: say "failed" there.
  std::atomic_ref<uint64_t>(page_.rebuild_pos[0]).store(kvapi::PDS_FAILED);
  a->remove_result = -19;
  report_state(0, kvapi::PDS_MISSING);
  report_state(1, kvapi::PDS_MISSING);
  report_state(4, kvapi::PDS_MISSING);  // in no group

  EXPECT_EQ(pass(), 1u);
  EXPECT_TRUE(log_.has(warn, "DG0/PD0(Inst:0) missing reported by GPU"));
  EXPECT_TRUE(log_.has(warn, "PD0(Inst:0): hot-remove failed: -19"));
  EXPECT_EQ(a->state, kvapi::PDS_ONLINE);
  EXPECT_EQ(b->state, kvapi::PDS_MISSING);
  EXPECT_TRUE(b->disabled_while_present) << "its controller stopped before the drive is dropped";
  EXPECT_TRUE(log_.has(spdlog::level::info, "PD1(Inst:1): hot-removed"));
  EXPECT_EQ(e->state, kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(high->state, kvapi::PDS_ONLINE);
  ASSERT_EQ(service_->unmap_pds.size(), 1u);
  EXPECT_EQ(service_->unmap_pds[0], b);

  // Removed once: the next pass sees a drive that is not active.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(service_->unmap_pds.size(), 1u);
}

// A kick from any path ends the kernels' run, which gives back the member commands given up
// on a member reported missing: before it asks for that, every such member's controller is
// disabled and the page says so, once a run, whatever the host made of the drive meanwhile
// (marked offline, or out of its group: the run still has it as a member); one that refuses
// is logged once and left unmarked. The worker's later pass does not disable it again.
TEST_F(WorkerTest, AKickDisablesTheMembersReportedMissingBeforeTheRunEnds) {
  auto a = add_drive(0), b = add_drive(1), c = add_drive(2), d = add_drive(3), loose = add_drive(4);
  auto offline = add_drive(6);
  add_group(0, kvapi::DGM_RAID1, {a, b});
  add_group(1, kvapi::DGM_RAID5, {c, d, add_drive(5)});
  add_group(2, kvapi::DGM_RAID1, {offline, add_drive(7)});
  ASSERT_EQ(offline->set_marker(kvapi::PDM_OFFLINE), 3);
  c->disable_result = -5;
  report_state(1, kvapi::PDS_MISSING);
  report_state(2, kvapi::PDS_MISSING);
  report_state(4, kvapi::PDS_MISSING);  // its group deleted in this run
  report_state(6, kvapi::PDS_MISSING);
  const auto kick = [this] {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    return service_->kick_gpu_thread(false);
  };
  const uint64_t before = kicks();
  ASSERT_EQ(kick(), 0);
  EXPECT_EQ(kicks(), before + 1);
  EXPECT_EQ(b->disables, 1);
  EXPECT_EQ(b->kick_at_disable, before) << "disabled before the run was asked to end";
  EXPECT_EQ(c->disables, 1);
  EXPECT_EQ(loose->disables, 1);
  EXPECT_EQ(offline->disables, 1);
  EXPECT_EQ(a->disables + d->disables, 0);
  EXPECT_EQ(std::atomic_ref<uint32_t>(page_.pd_fenced).load(), (1u << 1) | (1u << 4) | (1u << 6))
      << "the refusal is not told";
  EXPECT_TRUE(log_.has(warn, "PD1(Inst:1): controller disabled: reported missing by GPU, it moves no data for the "
                             "commands it held, which are given back"));
  const std::string refused = "PD2(Inst:2): reported missing by GPU, but its controller cannot be disabled (-5): the "
                              "commands it holds keep their pages until it completes them or is gone";
  EXPECT_TRUE(log_.has(warn, refused));

  // Another kick in the same run: the disabled one is left alone, the refusal tried again
  // without a second line.
  log_.clear();
  ASSERT_EQ(kick(), 0);
  EXPECT_EQ(b->disables, 1);
  EXPECT_EQ(c->disables, 2);
  EXPECT_FALSE(log_.has(warn, refused));

  // The worker's pass takes them out without disabling b again.
  pass();
  EXPECT_EQ(b->state, kvapi::PDS_MISSING);
  EXPECT_EQ(b->disables, 1);
}

// A member the host learns has left the bus (its removal notice) may have commands out that
// its controller will never complete: it is fenced before the page says it is missing (when
// the kernels give those commands up), even when its controller no longer answers the
// disable, so the run the following kick ends gives them back instead of waiting for them.
// A drive in no group has none and is left alone.
TEST_F(WorkerTest, ARemovalNoticeFencesTheMemberBeforeThePageSaysItIsMissing) {
  struct Case {
    const char* name;
    bool member;
    int disable_result;  // the controller's answer to the disable
  };
  const Case cases[] = {
      {"a member whose controller answers", true, 0},
      {"a member whose controller is gone", true, -19},
      {"a drive in no group", false, 0},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pd = add_drive(id);
    if (c.member) add_group(id, kvapi::DGM_RAID1, {pd, add_drive(id + 1)});
    pd->disable_result = c.disable_result;
    const int instance = pd->instance;
    bool kicked = false;
    {
      std::lock_guard<std::mutex> lock(service_->service_lock);
      kicked = service_->handle_pd_removed(pd->guid);
    }
    EXPECT_EQ(kicked, c.member);
    EXPECT_EQ(pd->state, kvapi::PDS_MISSING);
    EXPECT_EQ(std::atomic_ref<uint32_t>(page_.pd_state[instance]).load(), uint32_t{kvapi::PDS_MISSING});
    EXPECT_EQ(pd->disables, c.member ? 1 : 0);
    EXPECT_EQ(pd->disabled_while_present, c.member) << "disabled before the page said it is missing";
    EXPECT_EQ(pd->fenced_at_remove, c.member);
    EXPECT_EQ((std::atomic_ref<uint32_t>(page_.pd_fenced).load() >> instance & 1u) != 0, c.member);
    id += 2;
  }
}

// Initialisation and resync progress moves the sync position unless the group keeps it
// (until its next state update); the end completes the sync and stores the group.
TEST_F(WorkerTest, InitAndResyncProgress) {
  auto a = add_drive(0), b = add_drive(1), c = add_drive(2);
  auto dg = add_group(0, kvapi::DGM_RAID5, {a, b, c}, kvapi::DGF_INIT, 0);
  ASSERT_EQ(dg->state, kvapi::DGS_INIT);

  report_progress(0, 100, 1000);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(dg->sync_pos, 100u);
  dg->sync_restart = true;
  report_progress(0, 200, 1000);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(dg->sync_pos, 100u) << "kept while the mark stands";
  dg->update_state();
  EXPECT_FALSE(dg->sync_restart);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(dg->sync_pos, 200u);

  // No job (-1) and a job of a group that is not there change nothing.
  for (const int16_t none : {int16_t{-1}, int16_t{3}}) {
    report_progress(none, 1000, 1000);
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(dg->state, kvapi::DGS_INIT);
  }

  report_progress(0, 1000, 1000);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(dg->flags & kvapi::DGF_INIT, 0u);
  EXPECT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(stored().dg_map().at(0).sync_pos(), ~0ull);
  EXPECT_EQ(stored().dg_map().at(0).flags() & kvapi::DGF_INIT, 0u);

  // A resync ends the same way.
  dg->flags |= kvapi::DGF_RESYNC;
  dg->sync_pos = 0;
  dg->update_ipc_slot();
  ASSERT_EQ(dg->state, kvapi::DGS_RESYNC);
  report_progress(0, 500, 500);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(stored().dg_map().at(0).flags() & kvapi::DGF_RESYNC, 0u);
}

// Rebuild progress for each rebuilding member the kernels name; an instance that is no
// member is logged; a count outside 0-32 is not read at all.
TEST_F(WorkerTest, RebuildProgress) {
  auto a = add_drive(0), b = add_drive(1), c = add_drive(2), d = add_drive(3);
  auto dg = add_group(0, kvapi::DGM_RAID6, {a, b, c, d}, 0, ~0ull, {1, 3});
  ASSERT_EQ(dg->state, kvapi::DGS_RECOVERY);
  page_.rebuilding_pd[0] = 3;
  page_.rebuilding_pd[1] = 9;
  page_.rebuilding_pd[2] = 1;

  for (const int32_t bad : {-1, 33}) {
    page_.rebuild_pd_count = bad;
    report_progress(0, 1000, 1000);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(log_.has(err, "DG0: the kernels report " + std::to_string(bad) +
                                  " rebuilding drives, outside 0-32; rebuild report ignored"));
    EXPECT_EQ(b->state, kvapi::PDS_REBUILD);
  }

  page_.rebuild_pd_count = 3;
  report_progress(0, 400, 1000);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(b->rebuild_pos, 400u);
  EXPECT_EQ(d->rebuild_pos, 400u);
  EXPECT_TRUE(log_.has(err, "PDInst9: failed to get rebuild pd"));

  report_progress(0, 1000, 1000);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(b->state, kvapi::PDS_ONLINE);
  EXPECT_EQ(d->state, kvapi::PDS_ONLINE);
  EXPECT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(stored().pd_map_v3().at(3).flags() & kvapi::PDF_DEGRADED, 0u);
}

// Only degraded, partially degraded and recovering groups get spares.
TEST_F(WorkerTest, SparesReplaceMembersOfDegradedGroupsOnly) {
  struct Case {
    int32_t state;
    bool replaced;
  } cases[] = {{kvapi::DGS_OPTIMAL, false},  {kvapi::DGS_OFFLINE, false},
               {kvapi::DGS_FAILED, false},   {kvapi::DGS_DEGRADED, true},
               {kvapi::DGS_PARTIALLY_DEGRADED, true}, {kvapi::DGS_RECOVERY, true}};
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto a = add_drive(id), b = add_drive(id + 1), spare = add_drive(id + 2);
    id += 3;
    auto dg = add_group(0, kvapi::DGM_RAID1, {a, b});
    fail(b);
    service_->hotspares.add_pd(spare, {0});
    dg->state = c.state;
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(service_->replace_failed_pds(), c.replaced);
    EXPECT_EQ(dg->members[1] == spare, c.replaced);
    service_->hotspares.remove_dg(0);
  }
}

// Two failed members and one spare: the first in member order gets it, the second waits.
// The change is in the configuration file and the table; a rebuilding member is left alone.
TEST_F(WorkerTest, OneSpareReplacesTheFirstFailedMember) {
  auto a = add_drive(0), b = add_drive(1), c = add_drive(2), d = add_drive(3), spare = add_drive(4);
  auto dg = add_group(0, kvapi::DGM_RAID6, {a, b, c, d});
  fail(b);
  fail(d);
  dg->update_ipc_slot();
  ASSERT_EQ(dg->state, kvapi::DGS_DEGRADED);
  service_->hotspares.add_pd(spare, {-1});

  EXPECT_EQ(pass(), 1u);
  EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: replace failed PD1 with PD4"));
  EXPECT_EQ(dg->members[1], spare);
  EXPECT_EQ(dg->members[3], d);
  EXPECT_EQ(spare->state, kvapi::PDS_REBUILD);
  EXPECT_EQ(b->dg_id, -1);
  EXPECT_EQ(service_->reinit_pds, std::vector<std::shared_ptr<KavriPhysicalDrive>>{spare});
  EXPECT_EQ(service_->unmap_pds, std::vector<std::shared_ptr<KavriPhysicalDrive>>{b});
  EXPECT_TRUE(service_->hotspares.spares.empty());

  const kvapi::KavriConfig file = stored();
  EXPECT_EQ(file.dg_map().at(0).physical_drives_map().at(1), spare->guid);
  EXPECT_EQ(file.pd_map_v3().at(4).dg_id(), 0);
  EXPECT_NE(file.pd_map_v3().at(4).flags() & kvapi::PDF_DEGRADED, 0u);
  EXPECT_EQ(file.pd_map_v3().at(4).flags() & kvapi::PDF_HOTSPARE, 0u);
  EXPECT_EQ(file.pd_map_v3().at(1).dg_id(), -1);
  ASSERT_EQ(file.hotspares().count(-1), 1u);
  EXPECT_EQ(file.hotspares().at(-1).pd_guids_size(), 0);

  // No spare left: nothing more, no kick.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(dg->members[3], d);

  // A new spare: the rebuilding member (the first spare) is left alone, the second failed
  // member gets it.
  auto second = add_drive(5);
  service_->hotspares.add_pd(second, {0});
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(dg->members[1], spare);
  EXPECT_EQ(dg->members[3], second);
}

// A spare whose reset fails is removed by the reset; the next failed member must not get
// that absent drive but the next spare.
TEST_F(WorkerTest, ASpareLostInAFailedReplacementIsNotOfferedAgain) {
  auto a = add_drive(0), b = add_drive(1), c = add_drive(2), d = add_drive(3);
  auto broken = add_drive(4), good = add_drive(5);
  auto dg = add_group(0, kvapi::DGM_RAID6, {a, b, c, d});
  fail(b);
  fail(d);
  dg->update_ipc_slot();
  broken->reset_result = -5;
  service_->hotspares.add_pd(broken, {-1});
  service_->hotspares.add_pd(good, {-1});

  EXPECT_EQ(pass(), 1u);
  EXPECT_TRUE(log_.has(err, "Failed to replace PD 1 with PD4"));
  EXPECT_EQ(broken->state, kvapi::PDS_MISSING);
  EXPECT_EQ(broken->dg_id, -1);
  EXPECT_EQ(dg->members[1], b) << "left for the next pass";
  EXPECT_EQ(dg->members[3], good);
  for (const auto& m : dg->members) EXPECT_NE(m->state, kvapi::PDS_MISSING) << m->pd_id;
  EXPECT_EQ(service_->hotspares.spares.count(broken->guid), 1u) << "still listed, skipped while absent";
}

// Members the kernels report missing, then back through the hot-plug handler: a member that
// left while the group could still be written without it never comes back online, whatever
// the group's state meanwhile (here no kick restages a slot, which would mark it otherwise);
// one that left when no write could go on without it comes back as it was.
TEST_F(WorkerTest, MembersThatMissedWritesComeBackToBeRebuilt) {
  struct Case {
    const char* name;
    int32_t mode;
    uint32_t members;
    uint32_t flags;
    std::vector<std::vector<int32_t>> passes;  // members reported missing, pass by pass
    std::vector<int32_t> back;                 // members returning, in order
    std::vector<int32_t> back_state;           // their states once all are back
    std::vector<int32_t> group;                // acceptable group states then
    uint64_t sync_pos = ~0ull;                 // the position of the group's initialisation or resync
  };
  const int32_t online = kvapi::PDS_ONLINE, rebuild = kvapi::PDS_REBUILD;
  const std::vector<Case> cases = {
      {"RAID1 optimal", kvapi::DGM_RAID1, 2, 0, {{0}}, {0}, {rebuild}, {kvapi::DGS_RECOVERY}},
      // A parity group under a sync takes no write at or above its position while a member is
      // out: one whose sync had not moved missed nothing; below the position a member is
      // rebuilt before the sync goes on.
      {"RAID5 under resync, not moved", kvapi::DGM_RAID5, 3, kvapi::DGF_RESYNC, {{1}}, {1}, {online},
       {kvapi::DGS_RESYNC}, 0},
      {"RAID5 under resync", kvapi::DGM_RAID5, 3, kvapi::DGF_RESYNC, {{1}}, {1}, {rebuild}, {kvapi::DGS_RECOVERY},
       4096},
      {"RAID6 initialising, not moved", kvapi::DGM_RAID6, 4, kvapi::DGF_INIT, {{2}}, {2}, {online}, {kvapi::DGS_INIT},
       0},
      {"RAID6 initialising", kvapi::DGM_RAID6, 4, kvapi::DGF_INIT, {{2}}, {2}, {rebuild}, {kvapi::DGS_RECOVERY}, 4096},
      {"RAID6 losing three one pass after another: the last missed nothing", kvapi::DGM_RAID6, 4, 0, {{0}, {1}, {2}},
       {2, 0, 1}, {online, rebuild, rebuild}, {kvapi::DGS_RECOVERY}},
      {"RAID6 losing three in one pass: any of them may have left first", kvapi::DGM_RAID6, 4, 0, {{0, 1, 2}},
       {0, 1, 2}, {rebuild, rebuild, rebuild}, {kvapi::DGS_FAILED}},
      {"RAID5 losing a second member: no write went on without it", kvapi::DGM_RAID5, 3, 0, {{0}, {1}}, {1, 0},
       {online, rebuild}, {kvapi::DGS_RECOVERY}},
      {"RAID1 initialising: rebuilt from the copy that stayed", kvapi::DGM_RAID1, 2, kvapi::DGF_INIT, {{1}}, {1},
       {rebuild}, {kvapi::DGS_RECOVERY}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->dgs.clear();
    service_->pds.clear();
    service_->unmap_pds.clear();
    service_->reinit_pds.clear();
    page_ = IPCPage{};
    page_.progress_dg = -1;
    for (int32_t id = 0; id < 4; ++id) config_->erase_pd(id);
    std::vector<std::shared_ptr<TestDrive>> drives;
    for (uint32_t i = 0; i < c.members; ++i) drives.push_back(add_drive(static_cast<int32_t>(i)));
    auto dg = add_group(0, c.mode, drives, c.flags, c.sync_pos);
    for (const auto& pass_reports : c.passes) {
      for (int32_t m : pass_reports) report_state(m, kvapi::PDS_MISSING);
      pass();
      for (int32_t m : pass_reports) ASSERT_EQ(drives[static_cast<size_t>(m)]->state, kvapi::PDS_MISSING);
      std::lock_guard<std::mutex> lock(service_->service_lock);
      dg->update_state();
    }
    for (int32_t m : c.back) {
      std::lock_guard<std::mutex> lock(service_->service_lock);
      EXPECT_TRUE(service_->handle_pd_added(drives[static_cast<size_t>(m)]->guid, true));
      dg->update_state();
    }
    for (size_t i = 0; i < c.back.size(); ++i) {
      EXPECT_EQ(drives[static_cast<size_t>(c.back[i])]->state, c.back_state[i]) << "PD" << c.back[i];
    }
    EXPECT_NE(std::find(c.group.begin(), c.group.end(), dg->state), c.group.end()) << dg_state_name(dg->state);
  }
}

// The mark of a member that missed writes is stored with it: a member that is present again
// when the service starts comes back to be rebuilt.
TEST_F(WorkerTest, TheMarkOutlivesARestart) {
  auto a = add_drive(0), b = add_drive(1), c = add_drive(2);
  auto dg = add_group(0, kvapi::DGM_RAID5, {a, b, c});
  report_state(1, kvapi::PDS_MISSING);
  EXPECT_EQ(pass(), 1u);
  const uint64_t mark = stored().pd_map_v3().at(1).rebuild_pos();
  EXPECT_NE(mark, ~0ull);
  // As a start-up finds it: present, its stored flags and position.
  b->update_state(1);
  ASSERT_EQ(b->state, kvapi::PDS_ONLINE);
  ASSERT_EQ(b->rebuild_pos, mark);
  std::lock_guard<std::mutex> lock(service_->service_lock);
  service_->mark_returned_members(dg->members);
  EXPECT_EQ(b->state, kvapi::PDS_REBUILD);
  EXPECT_EQ(b->rebuild_pos, 0u);
  EXPECT_EQ(a->state, kvapi::PDS_ONLINE);
}

}  // namespace
}  // namespace kavri
