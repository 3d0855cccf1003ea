// Drive groups on the simulated machine: state rules, construction over NVMe drives with
// their deallocation, sizing, the virtual-drive bookkeeping, the queue-pair records and the
// staged IPC slot.
#include "kavriserver/storage/drive_group.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_catalogue.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/service_deps.h"
#include "kavriserver/platform/nvme_inventory.h"
#include "kavriserver/storage/block_drives.h"
#include "kavriserver/storage/nvme_pci_drive.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "kavriserver/storage/member_drive_test_util.h"
#include "kavriserver/storage/physical_drive.h"
#include "kavriserver/storage/virtual_drive.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

using test_util::LogCapture;
using test_util::MemberDrive;
constexpr uint64_t kNone = ~uint64_t{0};


using Members = KavriDriveGroup::Members;

// Members from a text, one letter each: o online, r rebuilding, x failed, m missing; the
// upper-case letters R, X, M are the same with PDF_DEGRADED (being rebuilt).
Members members_of(const std::string& text) {
  Members out;
  int id = 0;
  for (const char c : text) {
    int32_t s = kvapi::PDS_ONLINE;
    switch (std::tolower(c)) {
      case 'r': s = kvapi::PDS_REBUILD; break;
      case 'x': s = kvapi::PDS_FAILED; break;
      case 'm': s = kvapi::PDS_MISSING; break;
      default: break;
    }
    const uint32_t f = std::isupper(c) ? static_cast<uint32_t>(kvapi::PDF_DEGRADED) : 0u;
    out.push_back(std::make_shared<MemberDrive>(id++, s, f));
  }
  return out;
}

std::shared_ptr<KavriDriveGroup> group(int32_t mode, Members members, uint32_t flags = 0, uint64_t blocks = 1000,
                                       IPCPage* ipc = nullptr, CCScheduler* cc = nullptr, int32_t dg_id = 1) {
  return std::make_shared<KavriDriveGroup>(dg_id, mode, blocks, std::move(members), ipc, nullptr, flags, 77, kNone,
                                           kvapi::RBS_NORMAL, cc);
}

// A consistency-check scheduler with a task the test sets.
class TaskCC : public CCScheduler {
 public:
  void save_task() override {}
  const kvapi::CCTask& task() const override { return task_; }
  bool get_dg_cc_error(int dg_id) const override { return errors.count(dg_id) != 0; }
  void clear_dg_cc_error(int dg_id) override { errors.erase(dg_id); }
  void dg_deleted(int) override {}
  kvapi::CCTask task_;
  std::set<int> errors;
};

class DriveGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_util::bind_test_cc_events();
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
    dma_ = DMASpace::create(handle_, gpu_);
    ASSERT_TRUE(dma_);
    ipc_ = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(dma_->get_ipc_page().host_addr));
    ASSERT_NE(ipc_, nullptr);
  }
  void TearDown() override {
    KavriEventDB::release_instance();
    dma_.reset();
    gpu_.reset();
  }

  sim::ScopedMachine machine_{test_util::gpu_machine_description()};
  LogCapture log_;
  std::shared_ptr<KavriWinHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  IPCPage* ipc_ = nullptr;
};

// Groups over member drives of the test's own: the machine gives the event database a home.
class DriveGroupLogic : public ::testing::Test {
 protected:
  void SetUp() override { test_util::bind_test_cc_events(); }
  void TearDown() override { KavriEventDB::release_instance(); }
  sim::ScopedMachine machine_{test_util::gpu_machine_description()};
  LogCapture log_;
};

// ---- State rules --------------------------------------------------------------------------

TEST_F(DriveGroupLogic, StateTable) {
  constexpr uint32_t I = kvapi::DGF_INIT, S = kvapi::DGF_RESYNC, Z = kvapi::DGF_ZERO_INIT,
                     C = kvapi::DGF_INCONSISTENT, R = kvapi::DGF_RESCUE;
  struct Case {
    int32_t mode;
    const char* members;
    uint32_t flags;
    int32_t state;
    uint32_t flags_after;
  };
  const Case cases[] = {
      // RAID0: any member down takes it offline; a member being rebuilt fails it.
      {kvapi::DGM_RAID0, "oo", 0, kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID0, "ox", 0, kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID0, "oX", I, kvapi::DGS_FAILED, C},
      {kvapi::DGM_RAID0, "oo", I | Z, kvapi::DGS_INIT, I | Z},
      {kvapi::DGM_RAID0, "or", R, kvapi::DGS_RESCUE, R},
      // A resync flag on a RAID0 cannot be served: logged, the result kept.
      {kvapi::DGM_RAID0, "oo", S, kvapi::DGS_OPTIMAL, S},
      // RAID1.
      {kvapi::DGM_RAID1, "ox", 0, kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID1, "oox", 0, kvapi::DGS_PARTIALLY_DEGRADED, 0},
      {kvapi::DGM_RAID1, "xx", 0, kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID1, "XX", 0, kvapi::DGS_FAILED, C},
      {kvapi::DGM_RAID1, "oR", 0, kvapi::DGS_RECOVERY, 0},
      {kvapi::DGM_RAID1, "oX", I, kvapi::DGS_FAILED, C},
      {kvapi::DGM_RAID1, "ox", I, kvapi::DGS_OFFLINE, I},
      {kvapi::DGM_RAID1, "ox", S, kvapi::DGS_DEGRADED, 0},  // one copy left: nothing to resync
      {kvapi::DGM_RAID1, "oo", S, kvapi::DGS_RESYNC, S},
      {kvapi::DGM_RAID1, "oox", S, kvapi::DGS_RESYNC, S},
      // RAID10: members j and n-1-j mirror each other.
      {kvapi::DGM_RAID10, "xoox", 0, kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID10, "XooX", 0, kvapi::DGS_FAILED, C},
      {kvapi::DGM_RAID10, "xxoo", 0, kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID10, "xooo", 0, kvapi::DGS_PARTIALLY_DEGRADED, 0},
      {kvapi::DGM_RAID10, "rooo", 0, kvapi::DGS_RECOVERY, 0},
      {kvapi::DGM_RAID10, "oooo", I, kvapi::DGS_INIT, I},
      {kvapi::DGM_RAID10, "Xooo", I, kvapi::DGS_FAILED, C},
      {kvapi::DGM_RAID10, "xooo", I, kvapi::DGS_OFFLINE, I},
      {kvapi::DGM_RAID10, "xooo", S, kvapi::DGS_RESYNC, S},
      // RAID5 and RAID6.
      {kvapi::DGM_RAID5, "ooo", 0, kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID5, "oox", 0, kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID5, "oxx", 0, kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID5, "ooR", 0, kvapi::DGS_RECOVERY, 0},
      {kvapi::DGM_RAID5, "oooX", S, kvapi::DGS_FAILED, C},
      {kvapi::DGM_RAID5, "ooo", S, kvapi::DGS_RESYNC, S},
      {kvapi::DGM_RAID5, "ooo", I | Z, kvapi::DGS_INIT, I | Z},
      // A resync owed after a zeroing initialisation waits for it.
      {kvapi::DGM_RAID5, "ooo", I | Z | S, kvapi::DGS_INIT, I | Z | S},
      {kvapi::DGM_RAID1, "oo", I | Z | S, kvapi::DGS_INIT, I | Z | S},
      {kvapi::DGM_RAID6, "oooox", 0, kvapi::DGS_PARTIALLY_DEGRADED, 0},
      {kvapi::DGM_RAID6, "oooxx", 0, kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID6, "ooxxx", 0, kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID6, "oooXX", 0, kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID6, "ooXXX", 0, kvapi::DGS_FAILED, C},
      // Rescue.
      {kvapi::DGM_RAID5, "ooxx", R, kvapi::DGS_FAILED, R | C},
      {kvapi::DGM_RAID5, "ooo", R, kvapi::DGS_RESCUE, R},
      {kvapi::DGM_RAID5, "ooo", R | C, kvapi::DGS_RESCUE, R | C},
      // Inconsistent without rescue: failed whatever the members, the flags untouched.
      {kvapi::DGM_RAID1, "oo", C | I, kvapi::DGS_FAILED, C | I},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dg_mode_name(c.mode)) + " " + c.members + " flags " + std::to_string(c.flags));
    auto dg = group(c.mode, members_of(c.members), c.flags);
    dg->sync_restart = true;
    EXPECT_EQ(dg->update_state(), c.state) << dg_state_name(c.state);
    EXPECT_EQ(dg->state, c.state);
    EXPECT_EQ(dg->flags, c.flags_after);
    EXPECT_FALSE(dg->sync_restart);
  }
}

// A change records the new state's event with the old state's text; no change, no event.
TEST_F(DriveGroupTest, AStateChangeRecordsOneEvent) {
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  Members m = members_of("oo");
  auto dg = group(kvapi::DGM_RAID1, m);
  ASSERT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  std::vector<EventRow> rows;
  ASSERT_EQ(db->list_events(0, ~uint64_t{0} >> 1, 0, &rows), 0);
  const size_t before = rows.size();
  m[1]->state = kvapi::PDS_FAILED;
  EXPECT_EQ(dg->update_state(), kvapi::DGS_DEGRADED);
  EXPECT_EQ(dg->update_state(), kvapi::DGS_DEGRADED);
  rows.clear();
  ASSERT_EQ(db->list_events(0, ~uint64_t{0} >> 1, 0, &rows), 0);
  ASSERT_EQ(rows.size(), before + 1);
  const EventRow& last = rows.back();
  EXPECT_EQ(last.event_type, static_cast<uint64_t>(dg_state_event_code(kvapi::DGS_DEGRADED)));
  EXPECT_EQ(last.event_keys.at("dg_id"), "1");
  EXPECT_EQ(last.event_keys.at("st_old"), dg_state_name(kvapi::DGS_OPTIMAL));
}

// ---- Construction over NVMe drives --------------------------------------------------------

// A drive whose member flag the test sets.
class FlaggedNvmeDrive : public NVMePCIDrive {
 public:
  using NVMePCIDrive::NVMePCIDrive;
  bool is_member_flag_set() override { return member_flag; }
  bool member_flag = false;
};

// Controllers 0, 3, 4, 5 deallocate to zeros; 1 has Dataset Management whose deallocated
// blocks need not read as zeros; 2 has none. Controller 5, on the inbox driver, has a
// second namespace whose deallocated blocks need not read as zeros, for a fabric drive.
class DriveGroupCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_util::bind_test_cc_events();
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
    dma_ = DMASpace::create(handle_, gpu_);
    ASSERT_TRUE(dma_);
    ipc_ = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(dma_->get_ipc_page().host_addr));
  }
  void TearDown() override {
    KavriEventDB::release_instance();
    dma_.reset();
    gpu_.reset();
  }
  std::shared_ptr<FlaggedNvmeDrive> drive(size_t controller) {
    kvapi::PhysicalDriveConfig cfg;
    cfg.set_pd_type(kvapi::PDT_NVME_PCI);
    cfg.set_guid(machine_->nvme().nqn(controller));
    cfg.set_pd_id(static_cast<int32_t>(controller));
    cfg.set_dg_id(-1);
    return std::make_shared<FlaggedNvmeDrive>(handle_, dma_, gpu_, nullptr, ipc_, cfg);
  }
  static int io(KavriPhysicalDrive& pd, uint32_t type, std::vector<uint8_t>& data) {
    KAVRI_INTERNAL_IO_PARAM request{};
    request.type = type;
    request.buffer = reinterpret_cast<uint64_t>(data.data());
    request.offset = 4096 * 10;
    request.length = data.size();
    return pd.internal_io(request);
  }

  // A fabric drive on namespace 2 of controller 5.
  std::shared_ptr<NVMeFabricDrive> fabric_on_second_namespace() {
    NvmeInventory inventory;
    EXPECT_EQ(list_disk_info(&inventory), 0);
    const auto ctrl = inventory.ctrls.find(machine_->nvme().nqn(5));
    if (ctrl == inventory.ctrls.end() || ctrl->second.namespaces.count(2) == 0) return nullptr;
    kvapi::PhysicalDriveConfig cfg;
    cfg.set_pd_type(kvapi::PDT_NVME_FABRIC);
    cfg.set_guid(ctrl->second.namespaces.at(2).wwid);
    cfg.set_pd_id(5);
    cfg.set_dg_id(-1);
    cfg.set_timeout_ms(3000);
    auto pd = std::make_shared<NVMeFabricDrive>(handle_, dma_, gpu_, nullptr, ipc_, cfg);
    return pd->init_fabric_drive(0) == 0 ? pd : nullptr;
  }

  sim::ScopedMachine machine_{test_util::gpu_machine_description([](nlohmann::json& d) {
    d["nvme_controllers"][1]["dealloc_reads_zero"] = false;
    d["nvme_controllers"][2]["dataset_management"] = false;
    nlohmann::json second = d["nvme_controllers"][5]["namespaces"][0];
    second.erase("image");
    second["dealloc_reads_zero"] = false;
    d["nvme_controllers"][5]["namespaces"].push_back(second);
  })};
  LogCapture log_;
  std::shared_ptr<KavriWinHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  IPCPage* ipc_ = nullptr;
};

// Stored flags, position, init type, member flag, new or rebuilt group and the members'
// controllers decide the flags, the position and whether the members are deallocated. A
// pattern written before survives on every member that may not be deallocated.
TEST_F(DriveGroupCreateTest, FlagsPositionAndDeallocation) {
  constexpr uint32_t I = kvapi::DGF_INIT, S = kvapi::DGF_RESYNC, Z = kvapi::DGF_ZERO_INIT,
                     D = kvapi::DGF_DIRTY, C = kvapi::DGF_INCONSISTENT;
  struct Case {
    const char* name;
    int32_t mode;
    std::vector<size_t> controllers;
    uint32_t flags;
    uint64_t pos;
    kvapi::DriveGroupInitType init;
    bool new_group;
    uint32_t flags_after;
    uint64_t pos_after;
    std::vector<bool> zeroed;  // per member
    bool offline_last = false;  // the last member is taken offline first
    bool member_flag = false;
    bool fabric_last = false;  // a last member: the fabric drive on namespace 2 of controller 5
  };
  const kvapi::DriveGroupInitType DEF = kvapi::DGIT_DEFAULT, FG = kvapi::DGIT_FOREGROUND;
  const std::vector<Case> cases = {
      {"new, both read zeros", kvapi::DGM_RAID1, {0, 3}, I, 0, DEF, true, D, kNone, {true, true}},
      {"new, one with Dataset Management alone", kvapi::DGM_RAID1, {0, 1}, I, 0, DEF, true, I | D, 0,
       {true, false}},
      {"new, one without Dataset Management", kvapi::DGM_RAID1, {0, 2}, I, 0, DEF, true, I | D, 0, {true, false}},
      {"new, one offline", kvapi::DGM_RAID1, {0, 3}, I, 0, DEF, true, I | D, 0, {true, false}, true},
      {"new, a fabric member whose own namespace does not read zeros", kvapi::DGM_RAID1, {0}, I, 0, DEF, true,
       I | D, 0, {true, false}, false, false, true},
      {"new, foreground", kvapi::DGM_RAID1, {0, 3}, I, 0, FG, true, I | Z | D, 0, {false, false}},
      {"new, a member flag", kvapi::DGM_RAID1, {0, 3}, I, 0, DEF, true, I | Z | D, 0, {false, false}, false, true},
      {"new, from a position", kvapi::DGM_RAID1, {0, 3}, I, 8, DEF, true, I | D, 8, {false, false}},
      {"rebuilt, initialising", kvapi::DGM_RAID1, {0, 3}, I, 0, DEF, false, I | D, 0, {false, false}},
      {"rebuilt after an unclean stop, initialising", kvapi::DGM_RAID5, {0, 3, 4}, I | D, 500, DEF, false, I | D,
       0, {false, false, false}},
      {"rebuilt after an unclean stop", kvapi::DGM_RAID1, {0, 3}, D, kNone, DEF, false, S | D, 0, {false, false}},
      // Below the position a zeroing reached, rows may hold writes: the zeroing goes on from
      // it and a resync follows.
      {"rebuilt after an unclean stop, zeroing", kvapi::DGM_RAID5, {0, 3, 4}, I | Z | D, 500, FG, false,
       I | Z | S | D, 500, {false, false, false}},
      {"rebuilt after an unclean stop, zeroing from the start", kvapi::DGM_RAID1, {0, 3}, I | Z | D, 0, FG, false,
       I | Z | D, 0, {false, false}},
      {"RAID0 after an unclean stop", kvapi::DGM_RAID0, {0, 3}, D, kNone, DEF, false, D, 0, {false, false}},
      {"clean stop", kvapi::DGM_RAID1, {0, 3}, 0, kNone, DEF, false, D, kNone, {false, false}},
      {"inconsistent", kvapi::DGM_RAID1, {0, 3}, C | D | I, 300, DEF, true, C | D | I, 300, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KavriDriveGroup::Members members;
    std::vector<uint8_t> pattern(8192, 0x5A);
    for (size_t ctrl : c.controllers) {
      auto pd = drive(ctrl);
      ASSERT_EQ(pd->state, kvapi::PDS_UNCONFIGURED_GOOD) << ctrl;
      pd->join_dg(0, false);
      ASSERT_EQ(pd->state, kvapi::PDS_ONLINE);
      pd->member_flag = c.member_flag;
      ASSERT_EQ(io(*pd, KAVRI_INTERNAL_IO_WRITE, pattern), 0);
      members.push_back(pd);
    }
    if (c.fabric_last) {
      auto pd = fabric_on_second_namespace();
      ASSERT_TRUE(pd);
      pd->join_dg(0, false);
      ASSERT_EQ(pd->state, kvapi::PDS_ONLINE);
      ASSERT_EQ(io(*pd, KAVRI_INTERNAL_IO_WRITE, pattern), 0);
      members.push_back(pd);
    }
    if (c.offline_last) {
      ASSERT_GE(members.back()->set_marker(kvapi::PDM_OFFLINE), 0);
    }
    auto dg = KavriDriveGroup::create(0, c.mode, 1000, members, ipc_, handle_, c.flags, 9, c.pos, c.init, 4,
                                      c.new_group, nullptr);
    ASSERT_TRUE(dg);
    EXPECT_EQ(dg->flags & ~static_cast<uint32_t>(C), c.flags_after & ~static_cast<uint32_t>(C));
    EXPECT_EQ(dg->flags & C, c.flags_after & C);
    EXPECT_EQ(dg->sync_pos, c.pos_after);
    for (size_t i = 0; i < members.size(); ++i) {
      std::vector<uint8_t> back(8192, 0xEE);
      if (members[i]->state == kvapi::PDS_OFFLINE) continue;  // its pattern was checked by its drive
      ASSERT_EQ(io(*members[i], KAVRI_INTERNAL_IO_READ, back), 0);
      EXPECT_EQ(back, c.zeroed[i] ? std::vector<uint8_t>(8192, 0) : pattern) << "member " << i;
    }
    if (c.name == std::string("new, one with Dataset Management alone")) {
      // The kernels initialise it: not zero-initialising, from position 0.
      EXPECT_EQ(dg->state, kvapi::DGS_INIT);
      EXPECT_EQ(ipc_->dg_slots_staged[0].sync_pos, 0u);
      EXPECT_EQ(ipc_->dg_slots_staged[0].zero_init, 0);
    }
    for (auto& pd : members) pd->leave_dg();
  }
}

// Modes outside 1-5, counts the mode does not allow, and more than 32 members are refused.
TEST_F(DriveGroupLogic, ImpossibleGroupsAreRefused) {
  struct Case {
    int32_t mode;
    size_t n;
  };
  for (const Case c : {Case{0, 2}, Case{6, 4}, Case{kvapi::DGM_RAID0, 0}, Case{kvapi::DGM_RAID1, 1},
                       Case{kvapi::DGM_RAID10, 3}, Case{kvapi::DGM_RAID5, 2}, Case{kvapi::DGM_RAID6, 3},
                       Case{kvapi::DGM_RAID0, 33}}) {
    Members m;
    for (size_t i = 0; i < c.n; ++i) m.push_back(std::make_shared<MemberDrive>(static_cast<int32_t>(i), kvapi::PDS_ONLINE));
    EXPECT_FALSE(KavriDriveGroup::create(0, c.mode, 1000, m, nullptr, nullptr, 0, 1, kNone, kvapi::DGIT_DEFAULT, 4,
                                         true, nullptr))
        << c.mode << " x " << c.n;
  }
  Members m32;
  for (int i = 0; i < 32; ++i) m32.push_back(std::make_shared<MemberDrive>(i, kvapi::PDS_ONLINE));
  EXPECT_TRUE(KavriDriveGroup::create(0, kvapi::DGM_RAID0, 1000, m32, nullptr, nullptr, 0, 1, kNone,
                                      kvapi::DGIT_DEFAULT, 4, true, nullptr));
}

// ---- Sizing ---------------------------------------------------------------------------------

// Every mode and allowed member count from 1 to 32, with members of one block and larger.
TEST_F(DriveGroupLogic, SizingByModeCountAndSize) {
  for (int32_t mode = kvapi::DGM_RAID0; mode <= kvapi::DGM_RAID6; ++mode) {
    for (size_t n = 1; n <= 32; ++n) {
      if (!dg_member_count_allowed(mode, n)) continue;
      // Data members per stripe, counted apart from the product.
      const uint64_t d = mode == kvapi::DGM_RAID1 ? 1 : mode == kvapi::DGM_RAID5 ? n - 1 : mode == kvapi::DGM_RAID6 ? n - 2 : n;
      for (const uint64_t member_blocks : {uint64_t{1}, uint64_t{1000}}) {
        // The capacity of members of `member_blocks` blocks.
        const uint64_t blocks = mode == kvapi::DGM_RAID1 ? member_blocks
                                : mode == kvapi::DGM_RAID10 ? member_blocks * n / 2
                                                            : member_blocks * d;
        SCOPED_TRACE(dg_mode_name(mode) + " x " + std::to_string(n) + ", " + std::to_string(blocks) + " blocks");
        Members m;
        for (size_t i = 0; i < n; ++i) m.push_back(std::make_shared<MemberDrive>(static_cast<int32_t>(i), kvapi::PDS_ONLINE));
        auto dg = group(mode, m, kvapi::DGF_SKIP_HEAD_STRIPE, blocks);
        EXPECT_EQ(dg->data_pd_count(), static_cast<int32_t>(d));
        // Every member supplies its whole share.
        EXPECT_EQ(dg->pd_required_sects(), member_blocks * 8);
        EXPECT_EQ(dg->sync_end_pos(), mode == kvapi::DGM_RAID10 ? member_blocks * 8 / 2 : member_blocks * 8);
        // The head stripe's reserve never passes the capacity.
        EXPECT_EQ(dg->used_blocks, std::min(d, blocks));
        EXPECT_EQ(dg->used_blocks + dg->free_blocks, dg->block_num);
        const uint64_t unit = d * 4096;
        EXPECT_EQ(dg->align_vd_size(3 * unit), 3 * d);
        EXPECT_EQ(dg->align_vd_size(3 * unit + 1), 4 * d);
        EXPECT_EQ(dg->align_vd_size(0), 0u);
        const uint64_t top = std::numeric_limits<uint64_t>::max();
        const uint64_t stripes = top / unit + (top % unit != 0 ? 1 : 0);
        EXPECT_EQ(dg->align_vd_size(top), stripes * d) << "no wrap near 2^64";
      }
    }
  }
}

// ---- Virtual-drive bookkeeping --------------------------------------------------------------

kvapi::VirtualDriveConfig vd_record(int32_t vd_id, uint64_t offset, uint64_t blocks) {
  kvapi::VirtualDriveConfig r;
  r.set_dg_id(1);
  r.set_vd_id(vd_id);
  r.set_nqn("nqn.2021-01.test:vd" + std::to_string(vd_id));
  r.set_model("Kavri VD");
  r.set_serial("00000000000000AB");
  r.set_fw_rev("1.0");
  r.set_block_offset(offset);
  r.set_block_num(blocks);
  r.set_cache_dg_vd_id(-1);
  return r;
}

TEST_F(DriveGroupLogic, CreateVdRefusesBadRecordsBeforeTheCountersMove) {
  // RAID5 of three: the head stripe keeps two blocks back.
  auto dg = group(kvapi::DGM_RAID5, members_of("ooo"), kvapi::DGF_SKIP_HEAD_STRIPE, 100);
  ASSERT_EQ(dg->used_blocks, 2u);
  struct Case {
    const char* name;
    kvapi::VirtualDriveConfig record;
  };
  std::vector<Case> bad;
  auto named = [&](const char* name, auto edit) {
    kvapi::VirtualDriveConfig r = vd_record(0, 2, 10);
    edit(r);
    bad.push_back({name, r});
  };
  named("nqn 223", [](auto& r) { r.set_nqn(std::string(223, 'n')); });
  named("model 41", [](auto& r) { r.set_model(std::string(41, 'm')); });
  named("serial 21", [](auto& r) { r.set_serial(std::string(21, '1')); });
  named("fw_rev 9", [](auto& r) { r.set_fw_rev(std::string(9, 'f')); });
  named("empty nqn", [](auto& r) { r.set_nqn(""); });
  named("offset 0 over the head stripe", [](auto& r) { r.set_block_offset(0); });
  named("no blocks", [](auto& r) { r.set_block_num(0); });
  named("more than free", [](auto& r) { r.set_block_num(99); });
  for (const Case& c : bad) {
    EXPECT_EQ(dg->create_vd(c.record), nullptr) << c.name;
    EXPECT_EQ(dg->used_blocks, 2u) << c.name;
    EXPECT_EQ(dg->free_blocks, 98u) << c.name;
    EXPECT_TRUE(dg->vds.empty()) << c.name;
  }
  kvapi::VirtualDriveConfig longest = vd_record(0, 2, 10);
  longest.set_nqn(std::string(222, 'n'));
  longest.set_model(std::string(40, 'm'));
  longest.set_serial(std::string(20, '1'));
  longest.set_fw_rev(std::string(8, 'f'));
  KavriVirtualDrive* vd0 = dg->create_vd(longest);
  ASSERT_NE(vd0, nullptr);
  EXPECT_EQ(vd0, dg->find_vd(0));
  EXPECT_EQ(dg->used_blocks, 12u);
  EXPECT_EQ(dg->free_blocks, 88u);
  EXPECT_EQ(dg->max_vd_id, 0);

  // The same id again, even at the right offset, is refused and moves nothing.
  EXPECT_EQ(dg->create_vd(vd_record(0, 12, 10)), nullptr);
  EXPECT_EQ(dg->used_blocks, 12u);
  // The rest of the group exactly.
  KavriVirtualDrive* vd1 = dg->create_vd(vd_record(1, 12, 88));
  ASSERT_NE(vd1, nullptr);
  EXPECT_EQ(dg->free_blocks, 0u);
  EXPECT_EQ(dg->max_vd_id, 1);

  // Which drive holds a block: none in the head stripe or past the last.
  EXPECT_EQ(dg->find_vd_at(0), nullptr);
  EXPECT_EQ(dg->find_vd_at(1), nullptr);
  EXPECT_EQ(dg->find_vd_at(2), vd0);
  EXPECT_EQ(dg->find_vd_at(11), vd0);
  EXPECT_EQ(dg->find_vd_at(12), vd1);
  EXPECT_EQ(dg->find_vd_at(99), vd1);
  EXPECT_EQ(dg->find_vd_at(100), nullptr);

  // A group with drives is not deleted.
  dg->delete_dg();
  EXPECT_EQ(dg->members.size(), 3u);

  EXPECT_EQ(dg->delete_vd(5), -1);
  EXPECT_EQ(dg->check_vd(5), -1);
  EXPECT_EQ(dg->stop_vd(5), -1);
  EXPECT_EQ(dg->delete_vd(1), 0);
  EXPECT_EQ(dg->delete_vd(0), 0);
  EXPECT_EQ(dg->used_blocks, 2u);
  EXPECT_EQ(dg->free_blocks, 98u);
  EXPECT_EQ(dg->max_vd_id, -1);
}

// ---- Serial -----------------------------------------------------------------------------------

TEST_F(DriveGroupLogic, SerialIsTheFnv1aHashOfModeMembersIdAndSize) {
  auto dg = group(kvapi::DGM_RAID5, members_of("ooo"));
  bool leading_zero = false;
  for (uint64_t k = 0; k < 2000; ++k) {
    // Sizes whose leading digits vary, so that the hash's top digit does too.
    const uint64_t size = k * 0x9E3779B97F4A7C15ull;
    std::string text = "4";
    for (const auto& pd : dg->members) text += pd->guid;
    text += "3" + std::to_string(size);
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    char expected[17];
    std::snprintf(expected, sizeof(expected), "%016llX", static_cast<unsigned long long>(h));
    const std::string serial = dg->make_vd_serial(3, size);
    ASSERT_EQ(serial, expected) << size;
    ASSERT_EQ(serial.size(), 16u);
    leading_zero |= serial[0] == '0';
  }
  EXPECT_TRUE(leading_zero) << "some serial in the range starts with a zero, kept";
}

// ---- Queue-pair records and the slot -------------------------------------------------------

TEST_F(DriveGroupTest, QueueRecordsOfGroupTwo) {
  std::memset(nvme_qps, 0xFF, sizeof(nvme_qps));
  auto dg = group(kvapi::DGM_RAID1, members_of("oo"), 0, 1000, ipc_, nullptr, 2);
  const DMABuffer page = dma_->get_dg_page(2);
  std::memset(reinterpret_cast<void*>(page.host_addr), 0xAB, 4096);
  std::set<int> records = {1};
  dg->setup_qps(*dma_, records);
  std::set<int> expected = {1};
  for (int i = 2336; i <= 2463; ++i) expected.insert(i);
  EXPECT_EQ(records, expected);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(page.host_addr)[4095], 0) << "the doorbell page is zeroed";
  const NvmeQueuePair& first = nvme_qps[2336];
  const DMABuffer sq = dma_->get_dg_sq_mem(2, 1);
  EXPECT_EQ(first.qid, 1);
  EXPECT_EQ(first.sq_db_host, page.host_addr + 8);
  EXPECT_EQ(first.cq_db_host, page.host_addr + 12);
  EXPECT_EQ(first.sq_db_gpu, page.gpu_addr + 8);
  EXPECT_EQ(first.sq_paddr, sq.phys_addr);
  EXPECT_EQ(first.cq_paddr, dma_->get_dg_cq_mem(2, 1).phys_addr);
  EXPECT_EQ(first.cq_phase, 1);
  EXPECT_EQ(first.reserved_62, 0xFF);
  for (uint8_t b : first.reserved_64) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(nvme_qps[2463].qid, 128);
  EXPECT_EQ(nvme_qps[2463].cq_db_host, page.host_addr + (2 * 128 + 1) * 4);
  EXPECT_EQ(nvme_qps[2335].qid, 0xFFFF);
  EXPECT_EQ(nvme_qps[2464].qid, 0xFFFF);
}

TEST_F(DriveGroupTest, TheStagedSlot) {
  TaskCC cc;
  Members m = members_of("ooo");
  auto* a = static_cast<MemberDrive*>(m[0].get());
  a->member_flag = true;
  a->dblfw_forced = true;
  a->qlen = 10;
  a->lba_shift = 12;
  a->pd_type = kvapi::PDT_NVME_PCI;
  auto dg = group(kvapi::DGM_RAID5, m, 0, 1000, ipc_, &cc, 1);
  dg->sync_pos = 640;
  dg->update_ipc_slot();
  IPCDGSlot& slot = ipc_->dg_slots_staged[1];
  EXPECT_EQ(slot.mode, kvapi::DGM_RAID5);
  EXPECT_EQ(slot.state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(slot.member_count, 3);
  EXPECT_EQ(slot.block_num, 1000u);
  EXPECT_EQ(slot.sync_pos, 640u);
  EXPECT_EQ(slot.zero_init, 0);
  EXPECT_EQ(slot.cc_policy, 0);
  EXPECT_EQ(slot.rebuild_speed, kvapi::RBS_NORMAL);
  EXPECT_EQ(slot.members[0].instance, 0);
  EXPECT_EQ(slot.members[0].type_flags, kvapi::PDT_NVME_PCI | 0x80 | 0x40);
  EXPECT_EQ(slot.members[0].qlen_lbashift, 0xCA);
  EXPECT_EQ(slot.members[0].nsid, 1u);
  EXPECT_EQ(slot.members[1].type_flags, kvapi::PDT_FAKE);

  // A check running here: its policy and position; running on another group: none.
  kvapi::CCSubTask* other = cc.task_.add_sub_tasks();
  other->set_dg_id(0);
  other->set_cur_pos(5);
  kvapi::CCSubTask* here = cc.task_.add_sub_tasks();
  here->set_dg_id(1);
  here->set_cur_pos(4096);
  cc.task_.set_running(true);
  cc.task_.set_policy(kvapi::CCP_STOP_ON_ERROR);
  cc.task_.set_cur_idx(1);
  dg->update_ipc_slot();
  EXPECT_EQ(slot.cc_policy, kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(slot.sync_pos, 4096u);
  cc.task_.set_cur_idx(0);
  dg->update_ipc_slot();
  EXPECT_EQ(slot.cc_policy, 0);
  EXPECT_EQ(slot.sync_pos, 640u);

  // Zero-initialising: flag and the highest speed whatever the group's own.
  dg->flags = kvapi::DGF_INIT | kvapi::DGF_ZERO_INIT;
  dg->update_ipc_slot();
  EXPECT_EQ(slot.state, kvapi::DGS_INIT);
  EXPECT_EQ(slot.zero_init, 1);
  EXPECT_EQ(slot.rebuild_speed, 16);
  dg->flags = 0;

  // A member down is marked to be rebuilt; the group degraded is still served.
  m[2]->state = kvapi::PDS_FAILED;
  dg->update_ipc_slot();
  EXPECT_EQ(slot.state, kvapi::DGS_DEGRADED);
  EXPECT_TRUE(m[2]->flags & kvapi::PDF_DEGRADED);
  EXPECT_EQ(m[2]->rebuild_pos, 0u);
  EXPECT_FALSE(m[1]->flags & kvapi::PDF_DEGRADED);

  // Inactive: no members counted, the old entries kept.
  m[1]->state = kvapi::PDS_FAILED;
  dg->update_ipc_slot();
  EXPECT_EQ(dg->state, kvapi::DGS_OFFLINE);
  EXPECT_EQ(slot.member_count, 0);
  EXPECT_EQ(slot.state, kvapi::DGS_DEGRADED);
  EXPECT_EQ(slot.members[0].qlen_lbashift, 0xCA);
}

// ---- Members, completion and deletion -----------------------------------------------------

TEST_F(DriveGroupTest, MemberChangesCompletionAndDeletion) {
  TaskCC cc;
  Members m = members_of("ooo");
  for (auto& pd : m) pd->join_dg(1, false);
  auto dg = group(kvapi::DGM_RAID5, m, 0, 1000, ipc_, &cc, 1);
  auto stranger = std::make_shared<MemberDrive>(9, kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(dg->replace_pd(stranger, stranger), -2);
  EXPECT_EQ(dg->remove_pd(stranger), -2);
  EXPECT_EQ(dg->find_pd_by_instance(2), m[2]);
  EXPECT_EQ(dg->find_pd_by_instance(9), nullptr);

  // A new drive whose reset keeps failing stays out; the group is unchanged.
  auto refusing = std::make_shared<MemberDrive>(8, kvapi::PDS_UNCONFIGURED_GOOD);
  refusing->reset_answer = -5;
  EXPECT_NE(dg->replace_pd(m[1], refusing), 0);
  EXPECT_EQ(dg->members[1], m[1]);
  EXPECT_EQ(refusing->dg_id, -1);

  auto spare = std::make_shared<MemberDrive>(7, kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(dg->replace_pd(m[1], spare), 0);
  EXPECT_EQ(dg->members[1], spare);
  EXPECT_EQ(spare->dg_id, 1);
  EXPECT_EQ(m[1]->dg_id, -1);
  EXPECT_EQ(dg->remove_pd(spare), 1);
  EXPECT_EQ(dg->members.size(), 2u);
  dg->insert_pd(spare, 1);
  EXPECT_EQ(dg->members[1], spare);

  // The end of a sync: nothing due any more, rebuilt members cleared, the check error gone.
  spare->set_rebuild_pos(0);
  dg->flags = kvapi::DGF_INIT | kvapi::DGF_ZERO_INIT | kvapi::DGF_DIRTY;
  dg->sync_pos = 10;
  cc.errors = {1, 2};
  dg->complete_sync();
  EXPECT_EQ(dg->flags, static_cast<uint32_t>(kvapi::DGF_DIRTY));
  EXPECT_EQ(dg->sync_pos, kNone);
  EXPECT_EQ(cc.errors, std::set<int>{2});
  // A member that came back during the sync keeps the position for the restart.
  dg->sync_restart = true;
  dg->sync_pos = 0;
  dg->complete_sync();
  EXPECT_EQ(dg->sync_pos, 0u);

  cc.errors = {1};
  dg->delete_dg();
  EXPECT_TRUE(dg->members.empty());
  EXPECT_EQ(m[0]->dg_id, -1);
  EXPECT_EQ(ipc_->dg_slots_staged[1].member_count, 0);
  EXPECT_TRUE(cc.errors.empty());
}

// A zeroing initialisation that owes a resync becomes that resync when it ends, from 0. A new
// member during the resync starts it again from 0 (no progress of the run under way is taken
// until the restart); the RAID1 resync's progress then moves the member's position with it,
// and its end brings the member online. A new member during a zeroing: the zeroing goes on
// from its position, owing a resync.
TEST_F(DriveGroupLogic, SyncsOwedToRebuildingMembers) {
  constexpr uint32_t I = kvapi::DGF_INIT, S = kvapi::DGF_RESYNC, Z = kvapi::DGF_ZERO_INIT, D = kvapi::DGF_DIRTY;
  TaskCC cc;
  Members m = members_of("ooo");
  for (auto& pd : m) pd->join_dg(1, false);
  auto dg = group(kvapi::DGM_RAID1, m, I | Z | S | D, 1000, nullptr, &cc);
  dg->sync_pos = 800;
  cc.errors = {1};
  EXPECT_EQ(dg->update_state(), kvapi::DGS_INIT);
  dg->sync_progress(1200);
  EXPECT_EQ(dg->sync_pos, 1200u);
  dg->complete_sync();
  EXPECT_EQ(dg->flags, S | D);
  EXPECT_EQ(dg->sync_pos, 0u);
  EXPECT_EQ(cc.errors, std::set<int>{1});
  EXPECT_EQ(dg->update_state(), kvapi::DGS_RESYNC);
  dg->sync_progress(640);
  EXPECT_EQ(dg->sync_pos, 640u);

  // A new member replaces member 2.
  auto fresh = std::make_shared<MemberDrive>(7, kvapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_EQ(dg->remove_pd(m[2]), 2);
  dg->insert_pd(fresh, 2);
  ASSERT_EQ(fresh->state, kvapi::PDS_REBUILD);
  dg->restart_sync_for_new_member();
  EXPECT_EQ(dg->sync_pos, 0u);
  dg->sync_progress(720);
  EXPECT_EQ(dg->sync_pos, 0u);
  EXPECT_EQ(fresh->rebuild_pos, 0u);
  EXPECT_EQ(dg->update_state(), kvapi::DGS_RESYNC);
  dg->sync_progress(320);
  EXPECT_EQ(dg->sync_pos, 320u);
  EXPECT_EQ(fresh->rebuild_pos, 320u);
  dg->sync_progress(8000);
  dg->complete_sync();
  EXPECT_EQ(dg->flags, D);
  EXPECT_EQ(dg->sync_pos, kNone);
  EXPECT_EQ(fresh->state, kvapi::PDS_ONLINE);
  EXPECT_TRUE(cc.errors.empty());

  dg->flags = I | Z | D;
  dg->sync_pos = 96;
  dg->restart_sync_for_new_member();
  EXPECT_EQ(dg->flags, I | Z | S | D);
  EXPECT_EQ(dg->sync_pos, 96u);
  // No sync under way: nothing changes.
  dg->flags = D;
  dg->sync_pos = kNone;
  dg->sync_restart = false;
  dg->restart_sync_for_new_member();
  EXPECT_EQ(dg->sync_pos, kNone);
  EXPECT_FALSE(dg->sync_restart);

  // RAID10: a sync unit writes both halves of a member; its position is left to the rebuild.
  Members r10 = members_of("oooo");
  for (size_t i = 0; i < r10.size(); ++i) r10[i]->join_dg(2, i == 1);
  auto dg10 = group(kvapi::DGM_RAID10, r10, S | D, 1000, nullptr, nullptr, 2);
  dg10->sync_progress(400);
  EXPECT_EQ(dg10->sync_pos, 400u);
  EXPECT_EQ(r10[1]->rebuild_pos, 0u);
}

// A RAID5/6 member back from an absence during an initialisation or resync: the group
// recovers (the member is rebuilt below the position, its slot carrying the position), and
// once the member is online the sync goes on from where it was. Where rows below the position
// may not hold whole parity (the position back at 0 after an unclean stop or a new member, a
// resync owed after a zeroing initialisation) or the member failed, the group fails as before;
// while another member is out, or more are rebuilt than the parity covers, it waits offline.
TEST_F(DriveGroupTest, AParityMemberBackDuringASync) {
  constexpr uint32_t I = kvapi::DGF_INIT, S = kvapi::DGF_RESYNC, Z = kvapi::DGF_ZERO_INIT,
                     C = kvapi::DGF_INCONSISTENT;
  struct Case {
    int32_t mode;
    const char* members;
    uint32_t flags;
    uint64_t sync_pos;
    int32_t state;
    uint32_t flags_after;
  };
  const Case cases[] = {
      {kvapi::DGM_RAID5, "ooR", S, 4096, kvapi::DGS_RECOVERY, S},
      {kvapi::DGM_RAID6, "oRooR", I, 4096, kvapi::DGS_RECOVERY, I},
      {kvapi::DGM_RAID5, "Rooo", I | Z, 4096, kvapi::DGS_RECOVERY, I | Z},
      {kvapi::DGM_RAID5, "ooR", S, 0, kvapi::DGS_FAILED, C},
      {kvapi::DGM_RAID5, "ooR", I | Z | S, 4096, kvapi::DGS_FAILED, C},
      {kvapi::DGM_RAID5, "ooX", S, 4096, kvapi::DGS_FAILED, C},
      {kvapi::DGM_RAID5, "oRR", S, 4096, kvapi::DGS_OFFLINE, S},
      {kvapi::DGM_RAID6, "oRmoo", S, 4096, kvapi::DGS_OFFLINE, S},
      {kvapi::DGM_RAID6, "omRoo", I, 4096, kvapi::DGS_OFFLINE, I},
      {kvapi::DGM_RAID5, "ooM", S, 4096, kvapi::DGS_OFFLINE, S},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dg_mode_name(c.mode)) + " " + c.members + " flags " + std::to_string(c.flags) + " at " +
                 std::to_string(c.sync_pos));
    Members m = members_of(c.members);
    auto dg = std::make_shared<KavriDriveGroup>(1, c.mode, 1000, m, ipc_, nullptr, c.flags, 77, c.sync_pos,
                                                kvapi::RBS_NORMAL, nullptr);
    EXPECT_EQ(dg->state, c.state) << dg_state_name(dg->state);
    EXPECT_EQ(dg->flags, c.flags_after);
    if (c.state != kvapi::DGS_RECOVERY) continue;
    const IPCDGSlot& slot = ipc_->dg_slots_staged[1];
    EXPECT_EQ(slot.state, kvapi::DGS_RECOVERY);
    EXPECT_EQ(slot.sync_pos, c.sync_pos);
    // Rebuilt: the sync goes on from the position.
    for (auto& pd : m) {
      if (pd->state != kvapi::PDS_REBUILD) continue;
      pd->state = kvapi::PDS_ONLINE;
      pd->flags &= ~static_cast<uint32_t>(kvapi::PDF_DEGRADED);
    }
    dg->update_ipc_slot();
    EXPECT_EQ(dg->state, (c.flags & I) ? kvapi::DGS_INIT : kvapi::DGS_RESYNC);
    EXPECT_EQ(slot.sync_pos, c.sync_pos);
  }
  // A recovery with no sync owed carries no position, whatever the group kept.
  auto plain = group(kvapi::DGM_RAID5, members_of("ooR"), 0, 1000, ipc_, nullptr, 2);
  plain->sync_pos = 4096;
  plain->update_ipc_slot();
  EXPECT_EQ(plain->state, kvapi::DGS_RECOVERY);
  EXPECT_EQ(ipc_->dg_slots_staged[2].sync_pos, kNone);
}

// Only members whose write cache is on are flushed.
TEST_F(DriveGroupTest, FlushVwc) {
  Members m = members_of("oox");
  static_cast<MemberDrive*>(m[0].get())->vwc = 1;
  static_cast<MemberDrive*>(m[2].get())->vwc = 1;  // not active: not asked
  auto dg = group(kvapi::DGM_RAID5, m);
  EXPECT_EQ(dg->flush_vwc(), -1) << "the member's flush has no drive under it";
  EXPECT_TRUE(log_.has(spdlog::level::info, "DG1: flush vwc-on PD0"));
  EXPECT_TRUE(log_.has(spdlog::level::debug, "DG1: PD1 vwc not enabled; skip flush"));
  EXPECT_FALSE(log_.has(spdlog::level::info, "DG1: flush vwc-on PD2"));
  static_cast<MemberDrive*>(m[0].get())->vwc = 0;
  EXPECT_EQ(dg->flush_vwc(), 0);
}

}  // namespace
}  // namespace kavri
