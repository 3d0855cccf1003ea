// The real kavri_server binary on drives whose volatile write caches are on: what the API
// answered OK is on the drives and in the file. A kill -9 of the server is a power cut of
// its machine (the caches live in its process): drives created and made spares come back
// usable, a group creation cut at any of its steps leaves every member in the group or as
// it was, a member's replacement cut at any of its steps or failing its save leaves the
// new drive in the member's place or the old member as it was, calls on a full root answer
// what they stored, and a stop that cannot save exits with its own status.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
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
#ifndef REPLACEMENT_CUT_STEP
// The same for a member's replacement, whose new drive's creation alone makes a few hundred
// requests (every one under stress); its save is cut at its own points besides.
#define REPLACEMENT_CUT_STEP 60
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
constexpr uint64_t kVdBytes = 64ull << 20;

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
  kvapi::PhysicalDriveInfo drive(uint32_t id) {
    kvapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(static_cast<int32_t>(id));
    kvapi::PhysicalDriveDescribeReply reply;
    call(channel_.get(), "PhysicalDriveDescribe", req, &reply);
    return reply.physical_drive();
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
  grpc::Status replace_pd(uint32_t old_id, const std::string& new_dev) {
    kvapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(static_cast<int32_t>(old_id));
    req.set_new_dev_id(new_dev);
    kvapi::PhysicalDriveReplaceReply reply;
    return call(channel_.get(), "PhysicalDriveReplace", req, &reply);
  }
  grpc::Status delete_pd(uint32_t id) {
    kvapi::PhysicalDriveDeleteRequest req;
    req.add_pd_ids(id);
    kvapi::PhysicalDriveDeleteReply reply;
    const grpc::Status s = call(channel_.get(), "PhysicalDriveDelete", req, &reply);
    if (s.ok() && reply.failed_pds_size() != 0) return {grpc::StatusCode::UNKNOWN, reply.failed_pds(0).error_message()};
    return s;
  }
  grpc::Status create_vd(int32_t dg_id, uint64_t bytes) {
    kvapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(dg_id);
    vd.set_size(bytes);
    kvapi::VirtualDriveCreateReply reply;
    return call(channel_.get(), "VirtualDriveCreate", vd, &reply);
  }
  // The group of `dg_id` as described; a state of 0 (DGS_UNKNOWN) when the call fails.
  kvapi::DriveGroupInfo group(int32_t dg_id) {
    kvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(dg_id);
    kvapi::DriveGroupDescribeReply reply;
    call(channel_.get(), "DriveGroupDescribe", req, &reply);
    return reply.drive_group();
  }
  // The NVMe devices of the machine that are no managed drive, by NQN.
  std::vector<std::string> free_nvme_devices() {
    kvapi::NVMeDriveListReply offered;
    EXPECT_TRUE(call(channel_.get(), "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
    const kvapi::PhysicalDriveListReply managed = drives();
    std::vector<std::string> free;
    for (const auto& dev : offered.nvme_drives()) {
      const bool taken = std::any_of(managed.physical_drives().begin(), managed.physical_drives().end(),
                                     [&](const auto& pd) { return pd.guid() == dev.nqn(); });
      if (!taken) free.push_back(dev.nqn());
    }
    return free;
  }
  // The path of the virtual drive's disk of `bytes` bytes once the machine lists it (a few
  // listings after the drive is made or started), or "".
  std::string disk_of_size(uint64_t bytes) {
    std::string disk;
    for (int i = 0; i < 50 && disk.empty(); ++i) {
      disk = e2e::disk_of_size(sim({"list"}).out, bytes);
      if (disk.empty()) std::this_thread::sleep_for(50ms);
    }
    return disk;
  }
  // The controller index of the drive of `guid` in the machine's listing (its serial ends
  // the GUID), or -1; `serial` gets the serial.
  int controller_of(const std::string& guid, std::string* serial = nullptr) {
    for (const auto& [s, index] : e2e::controllers(sim({"list"}).out)) {
      if (guid.ends_with(s)) {
        if (serial != nullptr) *serial = s;
        return index;
      }
    }
    return -1;
  }
  // The stored configuration file as it is now.
  kvapi::KavriConfig stored() const {
    kvapi::KavriConfig file;
    EXPECT_TRUE(file.ParseFromString(e2e::read_file(server_.install_folder() / "conf" / "kavri.conf")));
    return file;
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

// ---- A member's replacement ----------------------------------------------------------------

// A RAID1 DG0 of two drives with a virtual drive, its second member marked offline; a third
// drive managed and in no group, and an NVMe device of the machine that is no drive: what a
// replacement of the offline member starts from.
struct OfflineMember {
  uint32_t old_id = 0;  // the member marked offline
  std::string old_guid;
  uint32_t free_id = 0;  // a drive in no group
  std::string new_dev;   // the device the replacement takes
};

void set_up_offline_member(Life& life, OfflineMember* m) {
  const std::vector<uint32_t> ids = life.create_drives(3);
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(life.create_group(kvapi::DGM_RAID1, {ids[0], ids[1]}).ok());
  const grpc::Status vd = life.create_vd(0, kVdBytes);
  ASSERT_TRUE(vd.ok()) << vd.error_message();
  ASSERT_TRUE(life.edit_pd(ids[1], "marker", "offline").ok());
  ASSERT_EQ(life.drive(ids[1]).state(), kvapi::PDS_OFFLINE);
  bool degraded = false;
  for (int i = 0; i < 600 && !degraded; ++i) {
    degraded = life.group(0).state() == kvapi::DGS_DEGRADED;
    if (!degraded) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(degraded) << life.this_run_log();
  const std::vector<std::string> free = life.free_nvme_devices();
  ASSERT_FALSE(free.empty());
  m->old_id = ids[1];
  m->old_guid = life.drive(ids[1]).guid();
  m->free_id = ids[2];
  m->new_dev = free[0];
}

// Group 0's members in the stored file (index to GUID) and the GUID of each stored drive.
std::map<int32_t, std::string> stored_members(const kvapi::KavriConfig& file) {
  std::map<int32_t, std::string> members;
  if (const auto dg = file.dg_map().find(0); dg != file.dg_map().end()) {
    for (const auto& [index, guid] : dg->second.physical_drives_map()) members[index] = guid;
  }
  return members;
}
std::map<int32_t, std::string> stored_drives(const kvapi::KavriConfig& file) {
  std::map<int32_t, std::string> drives;
  for (const auto& [id, record] : file.pd_map_v3()) drives[id] = record.guid();
  return drives;
}

// Every read method of the API answers: the service was activated.
void expect_serving(Life& life) {
  kvapi::PhysicalDriveListRequest all_pds;
  all_pds.set_all(true);
  kvapi::DriveGroupListRequest all_dgs;
  all_dgs.set_all(true);
  kvapi::DriveGroupDescribeRequest dg0;
  dg0.set_dg_id(0);
  kvapi::VirtualDriveListRequest all_vds;
  all_vds.set_all(true);
  kvapi::VirtualDriveListIDRequest vds_of_dg0;
  vds_of_dg0.set_dg_id(0);
  const kvapi::NVMeDriveListRequest nvme;
  const kvapi::PhysicalDriveListIDRequest pd_ids;
  const kvapi::DriveGroupListIDRequest dg_ids;
  const struct {
    const char* method;
    const google::protobuf::Message* request;
  } calls[] = {
      {"NVMeDriveList", &nvme},         {"PhysicalDriveList", &all_pds}, {"PhysicalDriveListID", &pd_ids},
      {"DriveGroupList", &all_dgs},     {"DriveGroupListID", &dg_ids},   {"DriveGroupDescribe", &dg0},
      {"VirtualDriveList", &all_vds},   {"VirtualDriveListID", &vds_of_dg0},
  };
  for (const auto& c : calls) {
    std::string reply;
    const grpc::Status s =
        e2e::unary(life.channel(), std::string("/kvapi.KavriAPI/") + c.method, c.request->SerializeAsString(), &reply);
    EXPECT_TRUE(s.ok()) << c.method << ": " << s.error_code() << " " << s.error_message();
  }
  kvapi::ServiceStatusReply status;
  EXPECT_TRUE(call(life.channel(), "ServiceStatus", kvapi::ServiceStatusRequest(), &status).ok());
  EXPECT_TRUE(status.service_ready());
}

// A replacement whose final save fails (the root's file system full at that moment; the
// up-front check's rename went through) answers that the member was not replaced and is
// back; the next save, of an unrelated change, and a power cut after it find the group as
// it was: the old member in its state, the new device no drive, the service serving.
TEST(DurabilityE2eTest, AReplacementWhoseFinalSaveFailsLeavesTheOldMemberAcrossAPowerCut) {
  Life life;
  ASSERT_NO_FATAL_FAILURE(life.boot());
  OfflineMember m;
  ASSERT_NO_FATAL_FAILURE(set_up_offline_member(life, &m));
  const kvapi::DriveGroupInfo group_before = life.group(0);
  const kvapi::PhysicalDriveInfo old_before = life.drive(m.old_id);
  const kvapi::KavriConfig file_before = life.stored();
  ASSERT_EQ(stored_members(file_before).at(1), m.old_guid);
  const auto expect_as_before = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const kvapi::DriveGroupInfo group = life.group(0);
    EXPECT_EQ(std::vector<int32_t>(group.pd_ids().begin(), group.pd_ids().end()),
              std::vector<int32_t>(group_before.pd_ids().begin(), group_before.pd_ids().end()));
    const kvapi::PhysicalDriveInfo old_pd = life.drive(m.old_id);
    EXPECT_EQ(old_pd.guid(), m.old_guid);
    EXPECT_EQ(old_pd.state(), old_before.state());
    EXPECT_EQ(old_pd.dg_id(), 0);
    const kvapi::PhysicalDriveListReply listed = life.drives();
    for (const auto& pd : listed.physical_drives()) EXPECT_NE(pd.guid(), m.new_dev) << "a managed drive";
    const kvapi::KavriConfig file = life.stored();
    EXPECT_EQ(stored_members(file), stored_members(file_before));
    EXPECT_EQ(stored_drives(file), stored_drives(file_before));
  };

  // The first rename from now is the replacement's check that the file can be saved, the
  // second its final save.
  ASSERT_EQ(life.sim({"fail", "MoveFileExW", "2", "112"}).status, 0);
  const grpc::Status replaced = life.replace_pd(m.old_id, m.new_dev);
  EXPECT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error_message().find("not replaced"), std::string::npos) << replaced.error_message();
  EXPECT_NE(replaced.error_message().find("it is back in DG0"), std::string::npos) << replaced.error_message();
  ASSERT_EQ(life.sim({"clear", "faults"}).status, 0);
  expect_as_before("after the failed replacement");

  // An unrelated change saved (not a global spare: it would be taken for the degraded group).
  ASSERT_TRUE(life.edit_pd(m.free_id, "locating", "start").ok());
  expect_as_before("after the next save");
  life.cut();

  ASSERT_NO_FATAL_FAILURE(life.boot());
  const std::string started = life.this_run_log();
  EXPECT_EQ(started.find("KavriService init returned"), std::string::npos) << started;
  expect_metadata_found(started, /*blank_allowed=*/true);
  expect_serving(life);
  expect_as_before("after the power cut");
  EXPECT_EQ(life.stop(), 0) << life.server().service_log();
}

// Where a replacement is cut: at a driver request, or at its final save's rename (held
// there, or let through and the driver requests after it held).
struct ReplacementCut {
  std::string where;
  std::string function;  // the call held
  int nth = 0;
  int seconds = 30;
  bool after_rename = false;
};

// The replacement of the offline member cut at its nth driver request (the new drive's
// creation, the old one's deletion, the metadata of the save) until it no longer reaches
// the nth and replaces the member, then at its final save's rename: after each restart no
// drive is offline but the old member, and either the new drive is the member at its place
// and the old one gone, or the old member is there as it was and the new device in no
// group. Each cut starts from the state the last left: a replaced member is marked offline
// in its turn and the device it replaced is the next one offered; a new device left a drive
// in no group is deleted. The save is cut with a device offered for the first time.
TEST(DurabilityE2eTest, AReplacementCutAtAnyRequestLeavesNoDriveOffline) {
  Life life;
  ASSERT_NO_FATAL_FAILURE(life.boot());
  OfflineMember m;
  ASSERT_NO_FATAL_FAILURE(set_up_offline_member(life, &m));
  std::string old_dev = m.old_guid;  // the offline member's device
  std::string new_dev = m.new_dev;   // the device offered in its place
  // Devices no drive was made of yet, whose metadata area reads as zeros: a cut save offers
  // one, since a device that was a member holds metadata of this configuration still.
  std::vector<std::string> blank = life.free_nvme_devices();
  std::erase(blank, new_dev);

  std::vector<ReplacementCut> cuts;
  for (int nth = 1; nth < 1000; nth += REPLACEMENT_CUT_STEP) {
    cuts.push_back({"at driver request " + std::to_string(nth), "DeviceIoControl", nth, 30, false});
  }
  // The first rename from now is the check that the file can be saved, the second the save.
  cuts.push_back({"while the final save's rename waits", "MoveFileExW", 2, 30, false});
  cuts.push_back({"after the final save's rename, before the metadata writes", "MoveFileExW", 2, 8, true});

  // The new drive in the old member's place: it goes offline in its turn, and the device it
  // replaced is offered next.
  const auto expect_replaced = [&](const kvapi::PhysicalDriveInfo& member) {
    EXPECT_TRUE(member.state() == kvapi::PDS_REBUILD || member.state() == kvapi::PDS_ONLINE)
        << kvapi::PhysicalDriveState_Name(member.state());
    ASSERT_TRUE(life.edit_pd(m.old_id, "marker", "offline").ok());
    std::swap(old_dev, new_dev);
  };
  int made = 0;
  bool swept = false;
  for (const ReplacementCut& cut : cuts) {
    if (swept && cut.function == "DeviceIoControl") continue;
    SCOPED_TRACE("cut " + cut.where);
    if (cut.function == "MoveFileExW" && !blank.empty()) {
      new_dev = blank.back();
      blank.pop_back();
    }
    const Tool::Result hold = life.sim({"hold", cut.function, std::to_string(cut.nth), std::to_string(cut.seconds)});
    ASSERT_EQ(hold.status, 0) << hold.out << hold.err;
    std::future<grpc::Status> replaced =
        std::async(std::launch::async, [&, id = m.old_id, dev = new_dev] { return life.replace_pd(id, dev); });
    bool held = false;
    while (!held && replaced.wait_for(20ms) != std::future_status::ready) {
      held = life.sim({"held"}).out.find("held " + cut.function) != std::string::npos;
    }
    if (held && cut.after_rename) {
      // The rename goes on once its hold ends; the driver requests after it wait: the first
      // metadata write of each member and whatever the drives' health threads ask meanwhile
      // (one each), so no metadata reaches a drive.
      for (int n = 1; n <= 6; ++n) {
        ASSERT_EQ(life.sim({"hold", "DeviceIoControl", std::to_string(n), "60"}).status, 0);
      }
      bool renamed = false;
      while (!renamed && replaced.wait_for(20ms) != std::future_status::ready) {
        const std::map<int32_t, std::string> members = stored_members(life.stored());
        renamed = members.count(1) != 0 && members.at(1) == new_dev;
      }
      EXPECT_TRUE(renamed) << "the replacement ended before its save was cut";
      held = renamed;
    }
    if (!held) {
      // The replacement ended before the point: the sweep is over, the member replaced.
      const grpc::Status s = replaced.get();
      ASSERT_EQ(cut.function, "DeviceIoControl") << s.error_message() << "\n" << life.this_run_log();
      EXPECT_TRUE(s.ok()) << s.error_message() << "\n" << life.this_run_log();
      ASSERT_EQ(life.sim({"clear", "faults"}).status, 0);
      swept = true;
      const kvapi::PhysicalDriveInfo member = life.drive(m.old_id);
      EXPECT_EQ(member.guid(), new_dev);
      ASSERT_NO_FATAL_FAILURE(expect_replaced(member));
      continue;
    }
    life.cut();
    replaced.get();
    ++made;

    ASSERT_NO_FATAL_FAILURE(life.boot());
    const std::string started = life.this_run_log();
    EXPECT_EQ(started.find("invalid metadata header"), std::string::npos) << started;
    EXPECT_EQ(started.find("KavriService init returned"), std::string::npos) << started;
    const kvapi::PhysicalDriveListReply listed = life.drives();
    for (const auto& pd : listed.physical_drives()) {
      if (pd.guid() != old_dev) {
        EXPECT_NE(pd.state(), kvapi::PDS_OFFLINE) << pd.guid() << "\n" << started;
      }
    }
    const auto listed_as = [&](const std::string& guid) -> const kvapi::PhysicalDriveAbstract* {
      for (const auto& pd : listed.physical_drives()) {
        if (pd.guid() == guid) return &pd;
      }
      return nullptr;
    };
    const kvapi::DriveGroupInfo group = life.group(0);
    ASSERT_EQ(group.pd_ids_size(), 2) << started;
    EXPECT_EQ(group.pd_ids(1), static_cast<int32_t>(m.old_id)) << "the replaced member keeps its id";
    const kvapi::PhysicalDriveInfo member = life.drive(m.old_id);
    if (member.guid() == new_dev) {
      EXPECT_EQ(listed_as(old_dev), nullptr) << "the old member is still a drive";
      ASSERT_NO_FATAL_FAILURE(expect_replaced(member));
    } else {
      // Not replaced: the old member as it was, the new device in no group.
      EXPECT_EQ(member.guid(), old_dev) << started;
      EXPECT_EQ(member.state(), kvapi::PDS_OFFLINE) << started;
      if (const kvapi::PhysicalDriveAbstract* left = listed_as(new_dev)) {
        EXPECT_EQ(left->dg_id(), -1);
        const grpc::Status deleted = life.delete_pd(static_cast<uint32_t>(left->pd_id()));
        ASSERT_TRUE(deleted.ok()) << deleted.error_message();
      }
    }
    if (HasFailure()) break;  // the next cut would not start from a known state
  }
  EXPECT_TRUE(swept) << "the replacement never ran to its end";
  EXPECT_GE(made, 4);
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

// A degraded RAID5 (a member pulled) with a virtual drive, written before and after the
// pull, stopped on a full root: the stop exits 251 with an error naming the file, and the
// next start, with room again, finds in the members' metadata that the group was stopped
// cleanly: it comes back degraded and serving (rebuilding the member if it is back in the
// machine, which missed the writes after the pull), not failed for a crash, and every
// acknowledged byte reads back. Also when the root was full already at the pull, so that the
// file never learnt of it: the members hold it.
TEST(DurabilityE2eTest, ADegradedRaid5StoppedOnAFullRootComesBackDegraded) {
  struct Range {
    uint64_t offset, length;
    int seed;
    bool after_pull;
  };
  const Range ranges[] = {
      {0, 1 << 20, 11, false},
      {33ull << 20, 512 << 10, 12, false},
      {(1 << 20) + 4096, 1 << 20, 13, true},
      {kVdBytes - (256 << 10), 256 << 10, 14, true},
  };
  const struct {
    const char* name;
    bool member_back;  // the pulled member is in the machine again at the start
    bool full_at_pull;  // the configuration file cannot be replaced from before the pull on
  } cases[] = {
      {"the pulled member still out at the start", false, false},
      {"the pulled member back at the start", true, false},
      {"pulled on a full root, back at the start", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
    const grpc::Status vd = life.create_vd(0, kVdBytes);
    ASSERT_TRUE(vd.ok()) << vd.error_message();
    std::string disk = life.disk_of_size(kVdBytes);
    ASSERT_FALSE(disk.empty()) << life.sim({"list"}).out;
    const auto write = [&](bool after_pull) {
      for (const Range& r : ranges) {
        if (r.after_pull != after_pull) continue;
        const Tool::Result w = life.sim(
            {"write", disk, std::to_string(r.offset), std::to_string(r.length), std::to_string(r.seed)});
        ASSERT_EQ(w.status, 0) << w.out << w.err;
      }
      const Tool::Result f = life.sim({"flush", disk});
      ASSERT_EQ(f.status, 0) << f.out << f.err;
    };
    ASSERT_NO_FATAL_FAILURE(write(false));

    // The configuration file's rename fails (the disks' writes go on).
    if (c.full_at_pull) {
      ASSERT_EQ(life.sim({"fail", "MoveFileExW", "0", "112"}).status, 0);
    }
    // The member of the last drive leaves the machine.
    std::string pulled_serial;
    const int pulled_index = life.controller_of(life.drive(ids[2]).guid(), &pulled_serial);
    ASSERT_GE(pulled_index, 0);
    ASSERT_EQ(life.sim({"remove", "controller", std::to_string(pulled_index)}).status, 0);
    bool degraded = false;
    for (int i = 0; i < 600 && !degraded; ++i) {
      degraded = group_state() == kvapi::DGS_DEGRADED;
      if (!degraded) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(degraded) << life.server().service_log();
    ASSERT_NO_FATAL_FAILURE(write(true));
    if (!c.member_back) {
      const fs::path machine = life.server().root() / "sim" / "machine.json";
      nlohmann::json description = nlohmann::json::parse(e2e::read_file(machine));
      auto& controllers = description.at("nvme_controllers");
      controllers.erase(std::remove_if(controllers.begin(), controllers.end(),
                                       [&](const auto& ctrl) { return ctrl.value("serial", "") == pulled_serial; }),
                        controllers.end());
      life.server().write_description(description);
    }

    // Every file write fails from now on, the virtual drive's too: the data are written.
    ASSERT_EQ(life.sim({"fail", "WriteFile", "0", "112"}).status, 0);
    EXPECT_EQ(life.stop(), 251) << life.server().service_log();
    const std::string stopped = life.this_run_log();
    EXPECT_NE(stopped.find("kavri.conf at the stop (error 112)"), std::string::npos) << stopped;

    ASSERT_NO_FATAL_FAILURE(life.boot());
    const std::string started = life.this_run_log();
    EXPECT_NE(started.find("started as stopped cleanly"), std::string::npos) << started;
    if (c.full_at_pull) {
      EXPECT_NE(started.find("out of DG0 in the drives' last save, which the configuration file missed"),
                std::string::npos)
          << started;
    }
    const kvapi::DriveGroupState state = group_state();
    if (c.member_back) {
      EXPECT_TRUE(state == kvapi::DGS_DEGRADED || state == kvapi::DGS_RECOVERY)
          << kvapi::DriveGroupState_Name(state) << "\n" << started;
    } else {
      EXPECT_EQ(kvapi::DriveGroupState_Name(state), "DGS_DEGRADED") << started;
    }
    disk = life.disk_of_size(kVdBytes);
    ASSERT_FALSE(disk.empty()) << "the virtual drive is not presented\n" << started;
    for (const Range& r : ranges) {
      const Tool::Result v =
          life.sim({"verify", disk, std::to_string(r.offset), std::to_string(r.length), std::to_string(r.seed)});
      EXPECT_EQ(v.status, 0) << r.offset << ": " << v.out << v.err;
    }
    EXPECT_EQ(life.stop(), 0) << life.server().service_log();
  }
}

}  // namespace
