// Hot plug through the machine's own notifications: controllers and disks leave and come
// back (or arrive bound, or change driver), the machine announces it on its event thread,
// and the console-mode device window hands it to an initialised service with the real
// drives, drive groups, RAID driver, storage stack and GPU engine. Only the LED control is
// a fake; the RAID driver's service requests go to a recording sink.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/service/hotplug_test_fixture.h"

namespace kavri {
namespace {

using namespace hotplug_test;

// The same events through the console window and through the service's control handler.
class HotPlugModeTest : public HotPlugTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool service_mode() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, HotPlugModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Service" : "Console"; });

// Pulled and returned through the machine: each drive kind's state, events, kick and record,
// and a member's group recovering.
TEST_P(HotPlugModeTest, PullAndReturn) {
  sim::StorageStack& storage = machine_->storage();
  struct Row {
    std::string what;
    std::function<void(bool present)> move;
    std::string guid;
    int32_t back_state;  // the state after the return
    int32_t dg;          // a drive-group member's group (both moves kick), else -1
    bool initialising;   // the group is still being initialised when the member leaves
  };
  const std::vector<Row> rows = {
      {"member, RAID driver", [&](bool p) { storage.set_controller_present(kMember, p); }, nqn(kMember),
       kvapi::PDS_REBUILD, 0, false},
      {"loose, RAID driver", [&](bool p) { storage.set_controller_present(kLoose, p); }, nqn(kLoose),
       kvapi::PDS_UNCONFIGURED_GOOD, -1, false},
      {"loose, back on the inbox driver",
       [&](bool p) { storage.set_controller_present(kLoose, p, /*on_inbox=*/true); }, nqn(kLoose),
       kvapi::PDS_UNCONFIGURED_GOOD, -1, false},
      {"keyed drive, back locked", [&](bool p) { storage.set_controller_present(kKeyed, p); }, nqn(kKeyed),
       kvapi::PDS_UNCONFIGURED_GOOD, -1, false},
      // SCSI disks cannot be zeroed by deallocation, so their group is still initialising: it
      // is offline while a member is out, and its slot marks no member. The member may still
      // have missed a write under way when it left, so it comes back rebuilding from the copy
      // that stayed, and the group recovers rather than fail.
      {"SCSI member, group initialising",
       [&](bool p) { storage.set_disk_present(sim::widen(scsi_path(kScsiMember)), p); }, wwid(kScsiMember),
       kvapi::PDS_REBUILD, 1, true},
      {"SCSI loose", [&](bool p) { storage.set_disk_present(sim::widen(scsi_path(kScsiLoose)), p); },
       wwid(kScsiLoose), kvapi::PDS_UNCONFIGURED_GOOD, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool kicks = row.dg >= 0;
    const int32_t id = pd_of(row.guid);
    const std::string key = std::to_string(id);
    const size_t removed_before = events(10010).size();
    const size_t plugged_before = events(10009).size();
    if (row.initialising) {
      ASSERT_NE(dg_flags(row.dg) & kvapi::DGF_INIT, 0u);
    }

    uint64_t version = requested_version();
    row.move(false);
    settle();
    EXPECT_EQ(state_of(row.guid), kvapi::PDS_MISSING);
    EXPECT_EQ(stored(id).guid(), row.guid);
    EXPECT_EQ(events(10010).size(), removed_before + 1);
    EXPECT_EQ(events(10010).back(), key);
    EXPECT_EQ(requested_version() > version, kicks);

    version = requested_version();
    row.move(true);
    settle();
    EXPECT_EQ(state_of(row.guid), row.back_state) << pd_state_name(state_of(row.guid));
    EXPECT_EQ(events(10009).size(), plugged_before + 1);
    EXPECT_EQ(events(10009).back(), key);
    EXPECT_EQ(requested_version() > version, kicks);
    EXPECT_EQ(events(10010).size(), removed_before + 1) << "a return records no removal";
    if (kicks) {
      const int32_t state = wait_dg_state(row.dg, {kvapi::DGS_RECOVERY, kvapi::DGS_OPTIMAL});
      EXPECT_TRUE(state == kvapi::DGS_RECOVERY || state == kvapi::DGS_OPTIMAL) << dg_state_name(state);
      EXPECT_EQ(dg_flags(row.dg) & (kvapi::DGF_INCONSISTENT | kvapi::DGF_INIT), 0u);
    }
  }
  EXPECT_FALSE(on_inbox(nqn(kLoose))) << "bound again on its return";
  ASSERT_TRUE(machine_->nvme().opal_drive(kKeyed));
  EXPECT_FALSE(machine_->nvme().opal_drive(kKeyed)->locked()) << "unlocked after its hot plug";
}

// A drive the stored configuration holds whose controller is on the inbox driver: start-up
// binds it, and the machine announces the binding while start-up runs.
class StartUpBindTest : public HotPlugModeTest {
 protected:
  void seed_configuration() override {
    seeded_ = config_->add_pd(nqn(kUnmanaged), kvapi::PDT_NVME_PCI, 0, -1, 10000, 0, 0);
    ASSERT_GE(seeded_, 0);
    ASSERT_EQ(config_->write(), 0);
    ASSERT_TRUE(on_inbox(nqn(kUnmanaged)));
  }
  int32_t seeded_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Modes, StartUpBindTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Service" : "Console"; });

// In console mode the window is there before start-up: the binding's event waits for the
// service lock and finds the drive present once start-up is done, which is only logged. In
// service mode device events are registered after start-up, and it reaches nobody.
TEST_P(StartUpBindTest, ReachesTheHandlersInConsoleModeOnly) {
  const std::string guid = nqn(kUnmanaged);
  EXPECT_FALSE(on_inbox(guid)) << "bound by start-up";
  EXPECT_EQ(pd_of(guid), seeded_);
  EXPECT_NE(state_of(guid), kvapi::PDS_MISSING);
  EXPECT_EQ(count_logged("PD" + std::to_string(seeded_) + ": ignore hotplug event in state"),
            service_mode() ? 0u : 1u);
  EXPECT_TRUE(events(10009).empty());
}

// What the events find that is not a plain removal or return.
TEST_F(HotPlugTest, EventsThatFindNoPlainDrive) {
  sim::StorageStack& storage = machine_->storage();

  // A controller bound by someone else is given back to the inbox driver.
  std::string error;
  ASSERT_TRUE(storage.set_bound(kUnmanaged, true, &error)) << error;
  settle();
  EXPECT_TRUE(log_.has(spdlog::level::debug, "Got PD added event of unknown NVMe: " + nqn(kUnmanaged)));
  EXPECT_TRUE(on_inbox(nqn(kUnmanaged)));
  // Its disk's return (an NVMe disk on the inbox driver, no block-device drive of it) is
  // ignored, and the lock is free after that early return.
  EXPECT_TRUE(log_.has(spdlog::level::debug, "ignore nvme disk"));
  EXPECT_TRUE(rpc_answers());

  // The driver's removal of a drive already missing, its text with trailing blanks.
  storage.set_controller_present(kLoose, false);
  settle();
  const size_t removed = events(10010).size();
  const uint64_t version = requested_version();
  EXPECT_EQ(raise_driver_event(1, nqn(kLoose) + "   "), 1);
  EXPECT_TRUE(log_.has(spdlog::level::warn, "PD" + std::to_string(pd_of(nqn(kLoose))) + ": already missing"));
  EXPECT_EQ(events(10010).size(), removed);
  // The driver's arrival of a drive that is present is only logged.
  EXPECT_EQ(raise_driver_event(0, nqn(kMember)), 1);
  EXPECT_TRUE(log_.has(spdlog::level::debug,
                       "PD" + std::to_string(pd_of(nqn(kMember))) + ": ignore hotplug event in state online"));
  EXPECT_EQ(requested_version(), version);
  EXPECT_EQ(state_of(nqn(kMember)), kvapi::PDS_ONLINE);
  EXPECT_TRUE(rpc_answers());
}

// A disk arrival for a drive thought present: removed and plugged again, 10009 only; a
// member comes back rebuilding (writes may have missed it) and its group recovers, a loose
// drive comes back as it was.
TEST_F(HotPlugTest, ArrivalOfADriveThoughtPresent) {
  struct Row {
    size_t disk;
    int32_t back_state;
    bool kicks;
  };
  for (const Row& row : {Row{kScsiMember, kvapi::PDS_REBUILD, true}, Row{kScsiLoose, kvapi::PDS_UNCONFIGURED_GOOD, false}}) {
    SCOPED_TRACE(scsi_path(row.disk));
    const std::string guid = wwid(row.disk);
    const size_t removed = events(10010).size();
    const size_t plugged = events(10009).size();
    const uint64_t version = requested_version();
    EXPECT_EQ(sim::win32::broadcast_device_interface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK,
                                                     sim::widen(scsi_path(row.disk))),
              1);
    EXPECT_TRUE(log_.has(spdlog::level::warn,
                         "PD" + std::to_string(pd_of(guid)) + ": hotplugged while not removed previously; remove it first"));
    EXPECT_EQ(state_of(guid), row.back_state) << pd_state_name(state_of(guid));
    EXPECT_EQ(events(10010).size(), removed);
    EXPECT_EQ(events(10009).size(), plugged + 1);
    EXPECT_EQ(requested_version() > version, row.kicks);
    EXPECT_EQ(stored(pd_of(guid)).guid(), guid);
    if (row.kicks) {
      const int32_t state = wait_dg_state(1, {kvapi::DGS_RECOVERY, kvapi::DGS_OPTIMAL});
      EXPECT_TRUE(state == kvapi::DGS_RECOVERY || state == kvapi::DGS_OPTIMAL) << dg_state_name(state);
      EXPECT_EQ(dg_flags(1) & kvapi::DGF_INCONSISTENT, 0u);
    }
  }
}

// Drives that come back but cannot serve stay missing, without 10009 or a kick.
TEST_F(HotPlugTest, ReturnsThatStayMissing) {
  sim::StorageStack& storage = machine_->storage();
  struct Row {
    std::string what;
    size_t ctrl;
    std::function<void()> prepare;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"a key that no longer opens the drive", kKeyed,
       [&] {
         std::lock_guard<std::mutex> lock(service_->service_lock);
         service_->pds.at(nqn(kKeyed))->sed_key = "wrong-key";
       },
       "SED unlock failed"},
      // As after a start without it: the kernels run with 65 queues and a virtual drive
      // keeps that count.
      {"fewer queues than the kernels run with", kFewQueues,
       [&] {
         ASSERT_TRUE(create_vd(0).ok());
         std::lock_guard<std::mutex> lock(service_->service_lock);
         service_->pd_io_queue_count = 65;
       },
       "too few io queues 8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string guid = nqn(row.ctrl);
    storage.set_controller_present(row.ctrl, false);
    settle();
    row.prepare();
    const size_t plugged = events(10009).size();
    const uint64_t version = requested_version();
    storage.set_controller_present(row.ctrl, true);
    settle();
    EXPECT_EQ(state_of(guid), kvapi::PDS_MISSING);
    EXPECT_TRUE(logged(row.logged));
    EXPECT_EQ(events(10009).size(), plugged);
    EXPECT_EQ(requested_version(), version);
    EXPECT_EQ(stored(pd_of(guid)).guid(), guid);
  }
  std::lock_guard<std::mutex> lock(service_->service_lock);
  EXPECT_EQ(service_->pd_io_queue_count, 65u);
}

}  // namespace
}  // namespace kavri
