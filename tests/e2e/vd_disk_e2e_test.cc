// The real kavri_server binary on a temporary machine root whose description loads lumport:
// a virtual drive made over gRPC on a RAID1 group is a disk at \\.\PHYSICALDRIVEn while it
// lives (the machine's control socket lists it, and a pattern written through it reads
// back), and goes with its deletion.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kavriserver/common/kavriapi.pb.h"
#include "sim/machine/control_protocol.h"
#include "tests/e2e/e2e_server.h"

namespace {

namespace fs = std::filesystem;
using e2e::call;
using e2e::exit_code;
using e2e::kAddress;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::read_file;
using e2e::Server;

// The machine's answer to a control request line; fails the test when the exchange fails.
sim::ControlReply control(const Server& server, const std::string& line) {
  sim::ControlReply reply;
  std::string error;
  EXPECT_TRUE(sim::control_exchange((server.root() / "sim" / "control.sock").string(), line, &reply, &error)) << error;
  return reply;
}

// The control socket's listing line of disk `number` (disk <number> <path> <bytes> <block>
// <bus> <model>); empty when it lists none.
std::string listed_disk(const Server& server, const std::string& number) {
  const sim::ControlReply reply = control(server, "list\n");
  EXPECT_TRUE(reply.ok) << reply.error;
  for (const std::string& line : reply.lines) {
    if (line.rfind("disk " + number + " ", 0) == 0) return line;
  }
  return "";
}

// \\.\PHYSICALDRIVEn, n a decimal.
bool physical_drive_path(const std::string& path) {
  const std::string prefix = "\\\\.\\PHYSICALDRIVE";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

kvapi::VirtualDriveListReply list_vds(grpc::Channel* channel) {
  kvapi::VirtualDriveListRequest request;
  request.set_all(true);
  kvapi::VirtualDriveListReply reply;
  EXPECT_TRUE(call(channel, "VirtualDriveList", request, &reply).ok());
  return reply;
}

TEST(VdDiskE2eTest, AVirtualDriveMadeOverTheApiIsAPhysicalDriveUntilDeleted) {
  Server server;
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log(std::string("Server listening on ") + kAddress, kStartLimit))
      << server.service_log() << server.stderr_text();
  EXPECT_NE(read_file(server.root() / "sim" / "lumport.log").find("Adapter found"), std::string::npos)
      << read_file(server.root() / "sim" / "lumport.log");
  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());

  kvapi::NVMeDriveListReply offered;
  ASSERT_TRUE(call(channel.get(), "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
  ASSERT_GE(offered.nvme_drives_size(), 2);
  kvapi::PhysicalDriveCreateRequest create;
  for (int i = 0; i < 2; ++i) create.add_nvme_devs(offered.nvme_drives(i).nqn());
  kvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(call(channel.get(), "PhysicalDriveCreate", create, &made).ok());
  kvapi::DriveGroupCreateRequest dg;
  dg.set_mode(kvapi::DGM_RAID1);
  for (const auto& pd : made.pds()) {
    ASSERT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
    dg.add_pd_ids(pd.pd_id());
  }
  kvapi::DriveGroupCreateReply dg_made;
  grpc::Status status = call(channel.get(), "DriveGroupCreate", dg, &dg_made);
  ASSERT_TRUE(status.ok()) << status.error_message() << server.service_log();

  kvapi::VirtualDriveCreateRequest vd;
  vd.set_dg_id(dg_made.dg_id());
  vd.set_size(256ull << 20);
  kvapi::VirtualDriveCreateReply vd_made;
  status = call(channel.get(), "VirtualDriveCreate", vd, &vd_made);
  ASSERT_TRUE(status.ok()) << status.error_message() << server.service_log();

  // The disk arrives once lumport's unit is probed: the list shows its path.
  kvapi::VirtualDriveListReply listed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    listed = list_vds(channel.get());
    if (listed.virtual_drives_size() == 1 && physical_drive_path(listed.virtual_drives(0).dev_path())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(listed.virtual_drives_size(), 1);
  const std::string path = listed.virtual_drives(0).dev_path();
  ASSERT_TRUE(physical_drive_path(path)) << path << server.service_log();

  // The machine's disk at that path: a pattern written through it (lumport, the group's
  // queues, the kernels, both members) reads back.
  const std::string number = path.substr(path.find_first_of("0123456789"));
  const std::string line = listed_disk(server, number);
  EXPECT_NE(line.find(" " + std::to_string(256ull << 20) + " 4096 "), std::string::npos) << line;
  for (const char* verb : {"write", "verify"}) {
    const sim::ControlReply r = control(server, std::string(verb) + " " + path + " 1048576 131072 77\n");
    EXPECT_TRUE(r.ok) << verb << ": " << r.error << server.service_log();
  }

  kvapi::VirtualDriveDeleteRequest gone;
  gone.set_dg_id(dg_made.dg_id());
  gone.add_vd_ids(vd_made.vd_id());
  kvapi::VirtualDriveDeleteReply gone_reply;
  ASSERT_TRUE(call(channel.get(), "VirtualDriveDelete", gone, &gone_reply).ok());
  EXPECT_EQ(gone_reply.failed_vds_size(), 0);
  EXPECT_EQ(list_vds(channel.get()).virtual_drives_size(), 0);
  // The disk goes with the drive, once the bus is probed again.
  const auto removal_limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!listed_disk(server, number).empty() && std::chrono::steady_clock::now() < removal_limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(listed_disk(server, number), "") << "the disk went with the drive";

  channel.reset();
  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

}  // namespace
