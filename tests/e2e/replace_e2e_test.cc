// PhysicalDriveReplace of the real kavri_server, killed in the middle: a RAID1 member pulled
// out of the machine, its replacement asked for over gRPC, and the process killed (SIGKILL)
// while the new drive's creation waits in its binding (held through the control socket). The
// old drive was already deleted in memory by then; the configuration on disk still names it
// in its group, and the next run comes up initialised with the old drive in its group and no
// trace of the new device.
#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kavriserver/common/kavriapi.pb.h"
#include "tests/e2e/e2e_server.h"

namespace {

using e2e::call;
using e2e::exit_code;
using e2e::kAddress;
using e2e::kavri_sim;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::read_file;
using e2e::Server;
using e2e::Tool;
using namespace std::chrono_literals;

// The controller index of the drive of `guid` in kavri-sim's listing (its serial ends the
// GUID), or -1.
int controller_of(const std::string& listing, const std::string& guid) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, presence, binding, serial;
    int index = -1;
    if (words >> kind >> index >> presence >> binding >> serial && kind == "controller" && guid.ends_with(serial)) {
      return index;
    }
  }
  return -1;
}

kvapi::KavriConfig stored_configuration(const Server& server) {
  kvapi::KavriConfig file;
  EXPECT_TRUE(file.ParseFromString(read_file(server.install_folder() / "conf" / "kavri.conf")));
  return file;
}

// The drive of `pd_id` as the server describes it; its state stays 0 when the call fails.
kvapi::PhysicalDriveInfo describe_pd(grpc::Channel* channel, int32_t pd_id) {
  kvapi::PhysicalDriveDescribeRequest req;
  req.set_pd_id(pd_id);
  kvapi::PhysicalDriveDescribeReply reply;
  call(channel, "PhysicalDriveDescribe", req, &reply);
  return reply.physical_drive();
}

// What the stored configuration says of group 0 and the drives: its member GUIDs in order,
// and the GUID recorded under each drive id.
struct Stored {
  std::vector<std::string> members;
  std::map<int32_t, std::string> drives;
};
Stored stored(const Server& server) {
  const kvapi::KavriConfig file = stored_configuration(server);
  Stored s;
  if (file.dg_map().count(0) != 0) {
    const auto& map = file.dg_map().at(0).physical_drives_map();
    for (int32_t i = 0; i < static_cast<int32_t>(map.size()); ++i) {
      s.members.push_back(map.count(i) ? map.at(i) : std::string("(none)"));
    }
  }
  for (const auto& [id, record] : file.pd_map_v3()) s.drives[id] = record.guid();
  return s;
}

TEST(ReplaceE2E, KilledWhileTheNewDriveIsCreatedTheNextRunHasTheOldDriveInItsGroup) {
  Server server;
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count("Server listening on ", 1, kStartLimit))
      << server.service_log() << server.stderr_text();
  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());

  kvapi::NVMeDriveListReply offered;
  ASSERT_TRUE(call(channel.get(), "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
  ASSERT_GE(offered.nvme_drives_size(), 3);
  const std::string old_guid = offered.nvme_drives(0).nqn();
  const std::string new_guid = offered.nvme_drives(2).nqn();
  kvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(old_guid);
  create.add_nvme_devs(offered.nvme_drives(1).nqn());
  kvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(call(channel.get(), "PhysicalDriveCreate", create, &made).ok());
  ASSERT_EQ(made.pds_size(), 2);
  kvapi::DriveGroupCreateRequest dg;
  dg.set_mode(kvapi::DGM_RAID1);
  for (const auto& pd : made.pds()) {
    ASSERT_EQ(pd.code(), 0) << pd.error_message();
    dg.add_pd_ids(pd.pd_id());
  }
  const int32_t old_id = static_cast<int32_t>(made.pds(0).pd_id());
  kvapi::DriveGroupCreateReply dg_made;
  ASSERT_TRUE(call(channel.get(), "DriveGroupCreate", dg, &dg_made).ok()) << server.service_log();
  ASSERT_EQ(dg_made.dg_id(), 0);
  const Stored before = stored(server);
  ASSERT_EQ(before.members.size(), 2u);
  EXPECT_EQ(before.members[0], old_guid);

  // The member leaves the machine and is reported missing.
  const int index = controller_of(kavri_sim(server, {"list"}).out, old_guid);
  ASSERT_GE(index, 0) << old_guid;
  ASSERT_EQ(kavri_sim(server, {"remove", "controller", std::to_string(index)}).status, 0);
  bool missing = false;
  for (int i = 0; i < 600 && !missing; ++i) {
    missing = describe_pd(channel.get(), old_id).state() == kvapi::PDS_MISSING;
    if (!missing) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(missing) << server.service_log();

  // The replacement's creation binds the new controller: the first binding from now waits.
  const Tool::Result hold = kavri_sim(server, {"hold", "DiInstallDevice", "1", "600"});
  ASSERT_EQ(hold.status, 0) << hold.out << hold.err;
  std::future<grpc::Status> replaced = std::async(std::launch::async, [&] {
    kvapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(old_id);
    req.set_new_dev_id(new_guid);
    kvapi::PhysicalDriveReplaceReply reply;
    return call(channel.get(), "PhysicalDriveReplace", req, &reply);
  });
  bool held = false;
  for (int i = 0; i < 1200 && !held; ++i) {
    held = kavri_sim(server, {"held"}).out.find("held DiInstallDevice") != std::string::npos;
    if (!held) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(held) << server.service_log();
  // The old drive is gone from memory by now; the file still has it in its group.
  EXPECT_NE(server.service_log().find("Replace with " + new_guid), std::string::npos);
  const Stored at_kill = stored(server);
  EXPECT_EQ(at_kill.members, before.members);
  EXPECT_EQ(at_kill.drives, before.drives);

  server.signal(SIGKILL);
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), -1);
  EXPECT_FALSE(replaced.get().ok()) << "the call ended with the process";

  // The next run: initialised (its drive-group calls answer), the old drive in its group.
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count("Server listening on ", 2, kStartLimit))
      << server.service_log() << server.stderr_text();
  const std::string log = server.service_log();
  const std::string second_run = log.substr(log.rfind("Kavri Server starting"));
  EXPECT_EQ(second_run.find("KavriService init returned"), std::string::npos) << second_run;
  kvapi::DriveGroupDescribeRequest describe;
  describe.set_dg_id(0);
  kvapi::DriveGroupDescribeReply described;
  const grpc::Status s = call(channel.get(), "DriveGroupDescribe", describe, &described);
  ASSERT_TRUE(s.ok()) << s.error_message() << second_run;
  ASSERT_EQ(described.drive_group().pd_ids_size(), 2);
  EXPECT_EQ(described.drive_group().pd_ids(0), old_id);
  const kvapi::PhysicalDriveInfo old_drive = describe_pd(channel.get(), old_id);
  EXPECT_EQ(old_drive.guid(), old_guid);
  EXPECT_EQ(old_drive.dg_id(), 0);
  kvapi::PhysicalDriveListRequest all;
  all.set_all(true);
  kvapi::PhysicalDriveListReply listed;
  ASSERT_TRUE(call(channel.get(), "PhysicalDriveList", all, &listed).ok());
  for (const auto& pd : listed.physical_drives()) EXPECT_NE(pd.guid(), new_guid);
  const Stored after = stored(server);
  EXPECT_EQ(after.members, before.members);
  EXPECT_EQ(after.drives, before.drives);

  channel.reset();
  server.signal(SIGINT);
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

}  // namespace
