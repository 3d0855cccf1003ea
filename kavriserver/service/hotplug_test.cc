// Hot plug through the machine's own notifications: controllers and disks leave and come
// back (or arrive bound, or change driver), the machine announces it on its event thread,
// and the console-mode device window hands it to an initialised service with the real
// drives, drive groups, RAID driver, storage stack and GPU engine. Only the LED control is
// a fake; the RAID driver's service requests go to a recording sink.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/platform/kdrv_records.h"
#include "sim/storport/lumport_boot.h"
#include "sim/win32/win32_disk_control.h"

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

// A RAID5 member pulled during a resync and put back. The first time the resync has not
// moved: no write was taken without the member (writes at or above the position are refused
// while a member is out), so it comes back online and the resync goes on. The second time the
// resync has a position: the member missed writes below it and comes back rebuilding, and the
// group recovers (the rebuild ends at the position, then the resync goes on) rather than fail.
TEST_F(HotPlugTest, AParityMemberBackDuringAResync) {
  sim::StorageStack& storage = machine_->storage();
  ASSERT_NO_FATAL_FAILURE(test_util::create_drives(stub_.get(), {nqn(kUnmanaged), nqn(kSpare)}));
  settle();
  const int32_t dg = create_dg({pd_of(nqn(kLoose)), pd_of(nqn(kUnmanaged)), pd_of(nqn(kSpare))}, kvapi::DGM_RAID5);
  ASSERT_EQ(dg, 2);
  const std::string guid = nqn(kSpare);
  struct Row {
    const char* what;
    uint64_t sync_pos;
    int32_t back_state;
    int32_t dg_state;
  };
  const Row rows[] = {
      {"the resync had not moved", 0, kvapi::PDS_ONLINE, kvapi::DGS_RESYNC},
      {"the resync had a position", 4096, kvapi::PDS_REBUILD, kvapi::DGS_RECOVERY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      std::lock_guard<std::mutex> lock(service_->service_lock);
      KavriDriveGroup& group = *service_->dgs.at(dg);
      group.flags |= kvapi::DGF_RESYNC;
      group.sync_pos = row.sync_pos;
      group.update_ipc_slot();
      ASSERT_EQ(group.state, kvapi::DGS_RESYNC);
    }
    storage.set_controller_present(kSpare, false);
    settle();
    EXPECT_EQ(state_of(guid), kvapi::PDS_MISSING);
    EXPECT_EQ(wait_dg_state(dg, {kvapi::DGS_OFFLINE}), kvapi::DGS_OFFLINE);
    storage.set_controller_present(kSpare, true);
    settle();
    EXPECT_EQ(state_of(guid), row.back_state) << pd_state_name(state_of(guid));
    const int32_t state = wait_dg_state(dg, {row.dg_state});
    EXPECT_EQ(state, row.dg_state) << dg_state_name(state);
    EXPECT_EQ(dg_flags(dg) & (kvapi::DGF_RESYNC | kvapi::DGF_INCONSISTENT), static_cast<uint32_t>(kvapi::DGF_RESYNC));
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(service_->dgs.at(dg)->sync_pos, row.sync_pos);
    const auto pd = service_->pds.at(guid);
    EXPECT_EQ(pd->rebuild_pos, row.back_state == kvapi::PDS_REBUILD ? 0 : ~uint64_t{0});
  }
}

// Stands in for lumport at a group's reset: once its side of the queues is empty, lumport
// places a command in the group's first queue and rings its doorbell (its retry threads
// send the write-back writes the reset took back at once); then the request goes on to the
// recording sink.
class SubmitOnReset : public sim::ServiceRequestSink {
 public:
  static constexpr uint16_t kCid = 0x4123;  // a write-back entry's CID

  SubmitOnReset(std::shared_ptr<sim::ServiceRequestSink> next, DMASpace& dma, uint32_t dg)
      : next_(std::move(next)), dma_(dma), dg_(dg) {}

  void process_service_request(std::shared_ptr<sim::IoRequest> request) override {
    const auto in = request->input();
    uint32_t code = 0, dg = ~0u;
    if (in.size() >= 12) {
      std::memcpy(&code, in.data(), 4);
      std::memcpy(&dg, in.data() + 8, 4);
    }
    if (code == IOCTL_DG_RESET && dg == dg_) {
      uint8_t entry[64] = {};
      entry[0] = 0x00;  // Flush: no data pages
      std::memcpy(entry + 2, &kCid, 2);
      const uint32_t nsid = 1;
      std::memcpy(entry + 4, &nsid, 4);
      auto* sq = reinterpret_cast<uint8_t*>(dma_.get_dg_sq_mem(dg_, 1).host_addr);
      std::memcpy(sq, entry, sizeof entry);
      auto* doorbell = reinterpret_cast<uint32_t*>(dma_.get_dg_page(dg_).host_addr + 8);
      std::atomic_ref<uint32_t>(*doorbell).store(1, std::memory_order_release);
      ++resets_;
    }
    next_->process_service_request(std::move(request));
  }
  int resets() const { return resets_.load(); }

 private:
  std::shared_ptr<sim::ServiceRequestSink> next_;
  DMASpace& dma_;
  const uint32_t dg_;
  std::atomic<int> resets_{0};
};

// A group's queues start over when its slot becomes served (here at its creation): what
// lumport places once its reset is done is served. The service sets the queues up before
// lumport's reset, never after it, so that nothing lumport placed is wiped (an acknowledged
// write-back write would never be written, and the kernels would take the wiped entries as
// Flushes of CID 0 and complete a request lumport holds under that CID).
TEST_F(HotPlugTest, WhatLumportPlacesAfterAGroupResetIsServed) {
  constexpr uint32_t kDg = 2;
  auto submitter = std::make_shared<SubmitOnReset>(sink_, *service_->dma, kDg);
  machine_->raid_driver()->set_service_sink(submitter);
  ASSERT_EQ(create_dg({pd_of(nqn(kLoose)), pd_of(nqn(kFewQueues))}), static_cast<int32_t>(kDg));
  settle();
  ASSERT_EQ(submitter->resets(), 1);
  const auto* cq = reinterpret_cast<const uint8_t*>(service_->dma->get_dg_cq_mem(kDg, 1).host_addr);
  auto status_of = [&](uint32_t slot) {
    return std::atomic_ref<const uint16_t>(*reinterpret_cast<const uint16_t*>(cq + slot * 16 + 14))
        .load(std::memory_order_acquire);
  };
  bool completed = false;
  for (int i = 0; i < 3000 && !completed; ++i) {
    completed = (status_of(0) & 1) != 0;
    if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  machine_->raid_driver()->set_service_sink(sink_);
  ASSERT_TRUE(completed) << "the command placed after the reset was never served";
  uint16_t cid = 0;
  std::memcpy(&cid, cq + 12, 2);
  EXPECT_EQ(cid, SubmitOnReset::kCid);
  EXPECT_EQ(status_of(0) & 0xFFFE, 0) << "the Flush failed";
  EXPECT_EQ(status_of(1), 0) << "a completion of a command lumport never placed";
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

// The machine with the virtual miniport: each virtual drive's disk arrives through the device
// events, and its arrival does what the drive's creation left to it (what is seen here is
// which drive's marks an arrival takes, and the disk's attributes).
class VdDiskArrivalTest : public HotPlugTest {
 protected:
  VdDiskArrivalTest() : HotPlugTest(hp_machine(/*lumport=*/true), /*lumport=*/true) {}
  // The disks come and go on the miniport's own timing, on the machine clock: real time.
  void SetUp() override {
    machine_->clock().set_virtual_time(false);
    HotPlugTest::SetUp();
  }

  // The disk of the drive `vd_id` of group `dg_id` once it arrived and its creation's marks
  // were taken.
  std::u16string created_disk(int32_t dg_id, int32_t vd_id) {
    const std::u16string disk = test_util::vd_disk_path(stub_.get(), dg_id, vd_id);
    EXPECT_FALSE(disk.empty()) << "DG" << dg_id << "/VD" << vd_id << " has no disk";
    bool taken = false;
    for (int i = 0; i < 3000 && !taken; ++i) {
      taken = !marked(dg_id, vd_id);
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(taken) << "DG" << dg_id << "/VD" << vd_id << "'s marks were not taken";
    return disk;
  }
  bool marked(int32_t dg_id, int32_t vd_id) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    return service_->vd_disk_marks.count(kavri_vd_key(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd_id))) != 0;
  }
  // Both marks again, as the drive's creation sets them.
  void mark(int32_t dg_id, int32_t vd_id) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    service_->vd_disk_marks[kavri_vd_key(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd_id))] = {true, true};
  }
  // The system announces `disk` ("\\.\PHYSICALDRIVEn") again at its interface path; the
  // handler has run when this returns.
  void announce(const std::u16string& disk) {
    std::u16string interface_path;
    const auto loaded = sim::storport::loaded_lumport(machine_.machine());
    ASSERT_TRUE(loaded && loaded->disks);
    for (const auto& d : loaded->disks->disks()) {
      if (d.physical_path == disk) interface_path = d.interface_path;
    }
    ASSERT_FALSE(interface_path.empty());
    EXPECT_EQ(sim::win32::broadcast_device_interface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, interface_path), 1);
  }
  // Whether the disk is there and keeps the read-only attribute.
  static bool read_only(const std::u16string& disk) {
    HANDLE h = CreateFileW(disk.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    GET_DISK_ATTRIBUTES attributes{};
    DWORD returned = 0;
    const bool got = DeviceIoControl(h, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &attributes, sizeof(attributes),
                                     &returned, nullptr);
    CloseHandle(h);
    return got && (attributes.Attributes & DISK_ATTRIBUTE_READ_ONLY) != 0;
  }
};

// Drives of the same id in two groups: DG1/VD0's disk arrival takes its own marks, and
// DG0/VD0's disk arriving again while DG1/VD0's marks wait takes none of them (they would
// clean DG0/VD0's layout).
TEST_F(VdDiskArrivalTest, AnArrivalTakesOnlyItsOwnDrivesMarks) {
  ASSERT_TRUE(create_vd(0).ok());
  const std::u16string first = created_disk(0, 0);
  ASSERT_TRUE(create_vd(1).ok());
  const std::u16string second = created_disk(1, 0);
  ASSERT_NE(second, first);

  mark(1, 0);
  announce(first);
  EXPECT_TRUE(marked(1, 0)) << "taken by another drive's disk";
  EXPECT_FALSE(marked(0, 0));
  EXPECT_FALSE(read_only(first));
  announce(second);
  EXPECT_FALSE(marked(1, 0));
}

// The disk hands each command to the next processor in turn, and the miniport puts it in
// that processor's queue of the group: writes from every processor of the machine, taken by
// the write-back cache, are all written. The flush after them succeeds, each reads back, and
// the drive's deletion finds none still on its way (a queue the kernels do not serve would
// keep them, acknowledged, for good).
TEST_F(VdDiskArrivalTest, WritesFromEveryProcessorAreWritten) {
  ASSERT_TRUE(create_vd(0).ok());
  const std::string disk = sim::narrow(created_disk(0, 0));
  const uint32_t processors = machine_->raid_driver()->desc().processors;
  auto block = [](uint32_t i) { return std::vector<uint8_t>(4096, static_cast<uint8_t>(0x40 + i)); };
  // Two rounds: whatever processor the disk's turn stands at, each one takes a write.
  for (uint32_t i = 0; i < 2 * processors; ++i) {
    std::vector<uint8_t> data = block(i);
    ASSERT_EQ(dev_rw_at_offset(disk, data.data(), uint64_t{16 + i} * 4096, data.size(), false), 0) << "write " << i;
  }
  ASSERT_EQ(dev_flush(disk), 0);
  for (uint32_t i = 0; i < 2 * processors; ++i) {
    std::vector<uint8_t> data(4096, 0);
    ASSERT_EQ(dev_rw_at_offset(disk, data.data(), uint64_t{16 + i} * 4096, data.size(), true), 0) << "read " << i;
    EXPECT_EQ(data, block(i)) << "block " << i;
  }
  grpc::ClientContext context;
  kvapi::VirtualDriveDeleteRequest req;
  req.set_dg_id(0);
  req.add_vd_ids(0);
  kvapi::VirtualDriveDeleteReply reply;
  const grpc::Status s = stub_->VirtualDriveDelete(&context, req, &reply);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(reply.failed_vds_size(), 0) << "kept: write-back writes still on their way";
}

// A disk that arrives while its group is in rescue mode: made read-only, its marks kept for
// an arrival outside rescue. The disk leaves with the failed group and comes back with rescue
// mode, its creation's marks still waiting.
TEST_F(VdDiskArrivalTest, ARescueDiskIsReadOnlyAndKeepsItsMarks) {
  ASSERT_TRUE(create_vd(1).ok());
  ASSERT_FALSE(read_only(created_disk(1, 0)));
  // A member marked bad while the group initialises fails it; rescue mode brings it back.
  {
    grpc::ClientContext context;
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_of(wwid(kScsiMember + 1)));
    req.set_attr("marker");
    req.set_val("bad");
    kvapi::PhysicalDriveEditReply reply;
    const grpc::Status s = stub_->PhysicalDriveEdit(&context, req, &reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  ASSERT_EQ(wait_dg_state(1, {kvapi::DGS_FAILED}), kvapi::DGS_FAILED);
  settle();
  mark(1, 0);
  {
    grpc::ClientContext context;
    kvapi::DriveGroupEditRequest req;
    req.set_dg_id(1);
    req.set_attr("rescue_mode");
    req.set_val("on");
    kvapi::DriveGroupEditReply reply;
    const grpc::Status s = stub_->DriveGroupEdit(&context, req, &reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  ASSERT_EQ(wait_dg_state(1, {kvapi::DGS_RESCUE}), kvapi::DGS_RESCUE);

  bool done = false;
  for (int i = 0; i < 1500 && !done; ++i) {
    done = read_only(test_util::vd_disk_path(stub_.get(), 1, 0));
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(done) << "the disk came back writable, or not at all";
  settle();
  EXPECT_TRUE(marked(1, 0));
}

}  // namespace
}  // namespace kavri
