// The real kavri_server binary on drives whose volatile write caches are on: what the API
// answered OK is on the drives and in the file. A kill -9 of the server is a power cut of
// its machine (the caches live in its process): drives created and made spares come back
// usable, a group creation cut at any of its steps leaves every member in the group or as
// it was, calls on a full root answer what they stored, and a stop that cannot save exits
// with its own status.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/kavriapi.pb.h"
#include "sim/machine/description.h"
#include "tests/e2e/e2e_server.h"

#ifndef DURABILITY_CUT_STEP
// Every how many driver requests of a group's creation one cut falls (1 under stress).
#define DURABILITY_CUT_STEP 5
#endif

namespace {

namespace fs = std::filesystem;
using e2e::call;
using e2e::exit_code;
using e2e::kavri_sim;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::Server;
using e2e::Tool;
using namespace std::chrono_literals;

constexpr uint64_t kDriveSectors = 256ull << 11;  // 256 MiB: 192 MiB usable behind the metadata reserve

nlohmann::json cached_machine() {
  nlohmann::json d = sim::default_description();
  for (auto& c : d.at("nvme_controllers")) {
    c["namespaces"][0]["blocks"] = kDriveSectors;
    c["volatile_write_cache"] = true;
    c["write_cache_enabled"] = true;
    c["write_cache_limit"] = 64 << 20;  // nothing destages on its own in these runs
  }
  return d;
}

class Life {
 public:
  Life() { server_.write_description(cached_machine()); }
  ~Life() {
    channel_.reset();
    if (running_) {
      server_.signal(SIGKILL);
      server_.wait_exit(kStopLimit);
    }
  }

  void boot() {
    server_.start({"debug"});
    running_ = true;
    ++runs_;
    ASSERT_TRUE(server_.wait_for_log_count("Server listening on ", runs_, kStartLimit))
        << server_.service_log() << server_.stderr_text();
    channel_ = grpc::CreateChannel(e2e::kAddress, grpc::InsecureChannelCredentials());
  }
  // The power goes.
  void cut() {
    server_.signal(SIGKILL);
    EXPECT_EQ(exit_code(server_.wait_exit(kStopLimit)), -1);
    running_ = false;
  }
  // Ctrl-C; the exit status.
  int stop() {
    server_.signal(SIGINT);
    running_ = false;
    return exit_code(server_.wait_exit(kStopLimit));
  }
  // The service log of the current (last) run.
  std::string this_run_log() const {
    const std::string log = server_.service_log();
    const size_t at = log.rfind("Kavri Server starting");
    return at == std::string::npos ? log : log.substr(at);
  }

  std::vector<uint32_t> create_drives(int count) {
    kvapi::NVMeDriveListReply offered;
    EXPECT_TRUE(call(channel_.get(), "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
    kvapi::PhysicalDriveCreateRequest create;
    for (int i = 0; i < count && i < offered.nvme_drives_size(); ++i) create.add_nvme_devs(offered.nvme_drives(i).nqn());
    kvapi::PhysicalDriveCreateReply made;
    EXPECT_TRUE(call(channel_.get(), "PhysicalDriveCreate", create, &made).ok());
    return e2e::made_pd_ids(made);
  }
  kvapi::PhysicalDriveListReply drives() {
    kvapi::PhysicalDriveListRequest all;
    all.set_all(true);
    kvapi::PhysicalDriveListReply listed;
    EXPECT_TRUE(call(channel_.get(), "PhysicalDriveList", all, &listed).ok());
    return listed;
  }
  kvapi::DriveGroupListReply groups() {
    kvapi::DriveGroupListRequest all;
    all.set_all(true);
    kvapi::DriveGroupListReply listed;
    EXPECT_TRUE(call(channel_.get(), "DriveGroupList", all, &listed).ok());
    return listed;
  }
  grpc::Status edit_pd(uint32_t id, const std::string& attr, const std::string& val) {
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(static_cast<int32_t>(id));
    req.set_attr(attr);
    req.set_val(val);
    kvapi::PhysicalDriveEditReply reply;
    return call(channel_.get(), "PhysicalDriveEdit", req, &reply);
  }
  grpc::Status create_group(kvapi::DriveGroupMode mode, const std::vector<uint32_t>& ids) {
    kvapi::DriveGroupCreateRequest dg;
    dg.set_mode(mode);
    for (uint32_t id : ids) dg.add_pd_ids(id);
    kvapi::DriveGroupCreateReply reply;
    return call(channel_.get(), "DriveGroupCreate", dg, &reply);
  }
  grpc::Status delete_group(uint32_t id, kvapi::DriveGroupDeleteReply* reply) {
    kvapi::DriveGroupDeleteRequest req;
    req.add_dg_ids(id);
    return call(channel_.get(), "DriveGroupDelete", req, reply);
  }
  Tool::Result sim(const std::vector<std::string>& args) { return kavri_sim(server_, args); }
  grpc::Channel* channel() { return channel_.get(); }
  Server& server() { return server_; }

 private:
  Server server_;
  std::shared_ptr<grpc::Channel> channel_;
  size_t runs_ = 0;
  bool running_ = false;
};

// What the start said of the drives' metadata: nothing, when every header it read was the
// one the last acknowledged save wrote. A call cut in its course may have left a drive in no
// group deallocated whole (`blank_allowed`), which the start takes for no metadata yet.
void expect_metadata_found(const std::string& run_log, bool blank_allowed = false) {
  EXPECT_EQ(run_log.find("invalid metadata header"), std::string::npos) << run_log;
  if (!blank_allowed) {
    EXPECT_EQ(run_log.find("no metadata on the drive yet"), std::string::npos) << "a first header not flushed";
  }
}

// Drives created and one made a spare, then the power goes two seconds later: every drive
// comes back with its metadata, the spare a spare, and a group can be made of the others.
TEST(DurabilityE2eTest, DrivesCreatedAndASpareSurviveAPowerCutSecondsLater) {
  Life life;
  ASSERT_NO_FATAL_FAILURE(life.boot());
  const std::vector<uint32_t> ids = life.create_drives(3);
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(life.edit_pd(ids[2], "hotspare", "global").ok());
  std::this_thread::sleep_for(2s);
  life.cut();

  ASSERT_NO_FATAL_FAILURE(life.boot());
  expect_metadata_found(life.this_run_log());
  const kvapi::PhysicalDriveListReply listed = life.drives();
  ASSERT_EQ(listed.physical_drives_size(), 3);
  for (const auto& pd : listed.physical_drives()) {
    const bool spare = pd.pd_id() == ids[2];
    EXPECT_EQ(pd.state(), spare ? kvapi::PDS_HOTSPARE : kvapi::PDS_UNCONFIGURED_GOOD) << pd.guid();
  }
  const grpc::Status made = life.create_group(kvapi::DGM_RAID1, {ids[0], ids[1]});
  EXPECT_TRUE(made.ok()) << made.error_message();
  EXPECT_EQ(life.stop(), 0) << life.server().service_log();
}

// A RAID5 creation cut at its nth driver request (the members' deallocation, their metadata
// written back and flushed, the group's start, its save): after the restart each member is
// either in the group with the others or usable as it was, never offline; a group that was
// made is deleted and the power cut again, which leaves the drives free. The sweep ends at the
// first n the creation no longer reaches, which makes the group.
TEST(DurabilityE2eTest, AGroupCreationCutAtAnyRequestLeavesEveryMemberUsable) {
  Life life;
  ASSERT_NO_FATAL_FAILURE(life.boot());
  const std::vector<uint32_t> ids = life.create_drives(3);
  ASSERT_EQ(ids.size(), 3u);
  int cuts = 0;
  for (int nth = 1; nth < 400; nth += DURABILITY_CUT_STEP) {
    SCOPED_TRACE("cut at driver request " + std::to_string(nth));
    const Tool::Result hold = life.sim({"hold", "DeviceIoControl", std::to_string(nth), "30"});
    ASSERT_EQ(hold.status, 0) << hold.out << hold.err;
    std::future<grpc::Status> created =
        std::async(std::launch::async, [&] { return life.create_group(kvapi::DGM_RAID5, ids); });
    bool held = false;
    while (!held && created.wait_for(20ms) != std::future_status::ready) {
      held = life.sim({"held"}).out.find("held DeviceIoControl") != std::string::npos;
    }
    if (!held) {
      // The creation ended before its nth request: no more points to cut at.
      const grpc::Status s = created.get();
      EXPECT_TRUE(s.ok()) << s.error_message() << "\n" << life.this_run_log();
      ASSERT_TRUE(life.sim({"clear", "faults"}).status == 0);
      break;
    }
    life.cut();
    created.get();
    ++cuts;

    ASSERT_NO_FATAL_FAILURE(life.boot());
    expect_metadata_found(life.this_run_log(), /*blank_allowed=*/true);
    const kvapi::PhysicalDriveListReply listed = life.drives();
    ASSERT_EQ(listed.physical_drives_size(), 3);
    const kvapi::DriveGroupListReply groups = life.groups();
    ASSERT_LE(groups.drive_groups_size(), 1);
    const bool grouped = groups.drive_groups_size() == 1;
    for (const auto& pd : listed.physical_drives()) {
      EXPECT_EQ(pd.state(), grouped ? kvapi::PDS_ONLINE : kvapi::PDS_UNCONFIGURED_GOOD) << pd.guid();
      EXPECT_EQ(pd.dg_id(), grouped ? groups.drive_groups(0).dg_id() : -1) << pd.guid();
    }
    if (grouped) {
      // Taken apart for the next cut, which then starts from a fresh start too: the deletion
      // was answered OK, so the power cut after it finds the drives free.
      kvapi::DriveGroupDeleteReply reply;
      ASSERT_TRUE(life.delete_group(static_cast<uint32_t>(groups.drive_groups(0).dg_id()), &reply).ok());
      ASSERT_EQ(reply.failed_dgs_size(), 0);
      life.cut();
      ASSERT_NO_FATAL_FAILURE(life.boot());
      expect_metadata_found(life.this_run_log());
      EXPECT_EQ(life.groups().drive_groups_size(), 0);
      const kvapi::PhysicalDriveListReply freed = life.drives();
      for (const auto& pd : freed.physical_drives()) {
        EXPECT_EQ(pd.state(), kvapi::PDS_UNCONFIGURED_GOOD) << pd.guid();
      }
    }
  }
  EXPECT_GE(cuts, 3);
  EXPECT_EQ(life.groups().drive_groups_size(), 1) << "made by the creation no cut reached";
  EXPECT_EQ(life.stop(), 0) << life.server().service_log();
}

// The root full (every write of a file fails with ERROR_DISK_FULL): a group's and a drive's
// deletion are refused with the reason and change nothing, after a power cut too; with room
// again they go, and stay gone after another.
TEST(DurabilityE2eTest, DeletionsOnAFullRootAnswerWhatTheyStored) {
  Life life;
  ASSERT_NO_FATAL_FAILURE(life.boot());
  const std::vector<uint32_t> ids = life.create_drives(4);
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_TRUE(life.create_group(kvapi::DGM_RAID1, {ids[0], ids[1]}).ok());
  const uint32_t dg_id = static_cast<uint32_t>(life.groups().drive_groups(0).dg_id());
  const auto delete_pd = [&] {
    kvapi::PhysicalDriveDeleteRequest req;
    req.add_pd_ids(ids[3]);
    kvapi::PhysicalDriveDeleteReply reply;
    return call(life.channel(), "PhysicalDriveDelete", req, &reply);
  };

  ASSERT_EQ(life.sim({"fail", "WriteFile", "0", "112"}).status, 0);
  kvapi::DriveGroupDeleteReply reply;
  const grpc::Status group_kept = life.delete_group(dg_id, &reply);
  EXPECT_EQ(group_kept.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(group_kept.error_message(),
            "Failed to save the configuration: the file system of the server's root is full; nothing was changed");
  const grpc::Status drive_kept = delete_pd();
  EXPECT_EQ(drive_kept.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(life.groups().drive_groups_size(), 1);
  EXPECT_EQ(life.drives().physical_drives_size(), 4);
  life.cut();

  ASSERT_NO_FATAL_FAILURE(life.boot());
  expect_metadata_found(life.this_run_log());
  ASSERT_EQ(life.groups().drive_groups_size(), 1);
  const kvapi::PhysicalDriveListReply listed = life.drives();
  ASSERT_EQ(listed.physical_drives_size(), 4);
  for (const auto& pd : listed.physical_drives()) {
    EXPECT_EQ(pd.state(), pd.dg_id() >= 0 ? kvapi::PDS_ONLINE : kvapi::PDS_UNCONFIGURED_GOOD) << pd.guid();
  }
  ASSERT_TRUE(life.delete_group(dg_id, &reply).ok());
  ASSERT_TRUE(delete_pd().ok());
  life.cut();

  ASSERT_NO_FATAL_FAILURE(life.boot());
  expect_metadata_found(life.this_run_log());
  EXPECT_EQ(life.groups().drive_groups_size(), 0);
  EXPECT_EQ(life.drives().physical_drives_size(), 3);
  EXPECT_EQ(life.stop(), 0) << life.server().service_log();
}

// A degraded RAID5 (a member pulled, and still out at the next start) stopped on a full root:
// the stop exits 251 with an error naming the file, and the next start, with room again,
// finds in the members' metadata that the group was stopped cleanly: it comes back degraded
// and serving, not failed for a crash.
TEST(DurabilityE2eTest, ADegradedRaid5StoppedOnAFullRootComesBackDegraded) {
  Life life;
  ASSERT_NO_FATAL_FAILURE(life.boot());
  const std::vector<uint32_t> ids = life.create_drives(3);
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(life.create_group(kvapi::DGM_RAID5, ids).ok());
  const auto group_state = [&] {
    const kvapi::DriveGroupListReply groups = life.groups();
    return groups.drive_groups_size() == 1 ? groups.drive_groups(0).state() : kvapi::DGS_OFFLINE;
  };
  ASSERT_EQ(group_state(), kvapi::DGS_OPTIMAL) << "its members deallocated: nothing to initialise";

  // The member of the last drive leaves the machine, and stays out of it.
  std::string pulled_serial;
  int pulled_index = -1;
  const std::string guid = life.drives().physical_drives(2).guid();
  for (const auto& [serial, index] : e2e::controllers(life.sim({"list"}).out)) {
    if (guid.ends_with(serial)) {
      pulled_serial = serial;
      pulled_index = index;
    }
  }
  ASSERT_GE(pulled_index, 0) << guid;
  ASSERT_EQ(life.sim({"remove", "controller", std::to_string(pulled_index)}).status, 0);
  bool degraded = false;
  for (int i = 0; i < 600 && !degraded; ++i) {
    degraded = group_state() == kvapi::DGS_DEGRADED;
    if (!degraded) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(degraded) << life.server().service_log();
  const fs::path machine = life.server().root() / "sim" / "machine.json";
  nlohmann::json description = nlohmann::json::parse(e2e::read_file(machine));
  auto& controllers = description.at("nvme_controllers");
  controllers.erase(std::remove_if(controllers.begin(), controllers.end(),
                                   [&](const auto& c) { return c.value("serial", "") == pulled_serial; }),
                    controllers.end());
  life.server().write_description(description);

  ASSERT_EQ(life.sim({"fail", "WriteFile", "0", "112"}).status, 0);
  EXPECT_EQ(life.stop(), 251) << life.server().service_log();
  const std::string stopped = life.this_run_log();
  EXPECT_NE(stopped.find("kavri.conf at the stop (error 112)"), std::string::npos) << stopped;

  ASSERT_NO_FATAL_FAILURE(life.boot());
  const std::string started = life.this_run_log();
  EXPECT_NE(started.find("started as stopped cleanly"), std::string::npos) << started;
  EXPECT_EQ(group_state(), kvapi::DGS_DEGRADED) << started;
  EXPECT_EQ(life.stop(), 0) << life.server().service_log();
}

}  // namespace
