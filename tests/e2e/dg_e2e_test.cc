// The real kavri_server binary on a temporary machine root: drives, a RAID5 drive group and
// a virtual drive built over gRPC, kept across a restart, deleted, gone after another; and a
// group creation killed after it deallocated its members.
#include <signal.h>

#include <cstring>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/storage/metadata.h"
#include "tests/e2e/e2e_server.h"

namespace {

namespace fs = std::filesystem;
using e2e::call;
using e2e::exit_code;
using e2e::kAddress;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::read_file;
using e2e::kavri_sim;
using e2e::Server;
using e2e::Tool;
using namespace std::chrono_literals;

// The configuration a drive's metadata holds: the header at the first byte past its usable
// sectors, the configuration in the next block. False when there is none.
bool metadata_config(const fs::path& image, uint64_t sector_num, kvapi::KavriConfig* config) {
  // A file that can't be opened needs no check of its own: the seek and the read below then fail
  // too, and the function returns false.
  std::ifstream in(image, std::ios::binary);
  kavri::KavriMetaHeader header{};
  // sector_num counts sectors of 512 bytes, so a drive with 2048 usable sectors has its header at
  // byte 1048576 of the image.
  in.seekg(static_cast<std::streamoff>(sector_num * 512));
  if (!in.read(reinterpret_cast<char*>(&header), sizeof(header))) return false;
  // The magic has to match before config_len is used, because that length sizes the buffer below.
  // On an image without metadata it would be whatever bytes lie there.
  if (std::memcmp(header.magic, kavri::kMetaMagic, sizeof(kavri::kMetaMagic)) != 0) return false;
  std::string bytes(header.config_len, '\0');
  // The block's offset counts from the start of the metadata, not of the image, so the drive's
  // usable bytes are added again.
  in.seekg(static_cast<std::streamoff>(sector_num * 512 + kavri::kMetaBlocks[kavri::KAVRI_META_CONFIG].offset));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  return config->ParseFromString(bytes);
}

// One snapshot of what the API reports, taken whole so that two of them can be compared across a
// restart. dg0 and vd0 stay default messages when there is no group or no virtual drive.
struct Listing {
  kvapi::PhysicalDriveListReply pds;
  kvapi::DriveGroupListReply dgs;
  kvapi::DriveGroupDescribeReply dg0;
  kvapi::VirtualDriveListReply vds;
  kvapi::VirtualDriveDescribeReply vd0;
};

// Failed calls are recorded with EXPECT, not ASSERT, since the function has to return a value; a
// caller may get a partly filled snapshot in a test that has already failed.
Listing list_all(grpc::Channel* channel) {
  Listing l;
  kvapi::PhysicalDriveListRequest pds;
  pds.set_all(true);
  EXPECT_TRUE(call(channel, "PhysicalDriveList", pds, &l.pds).ok());
  kvapi::DriveGroupListRequest dgs;
  dgs.set_all(true);
  EXPECT_TRUE(call(channel, "DriveGroupList", dgs, &l.dgs).ok());
  kvapi::VirtualDriveListRequest vds;
  vds.set_all(true);
  EXPECT_TRUE(call(channel, "VirtualDriveList", vds, &l.vds).ok());
  // The describe requests leave their ids unset, which reads as 0: group 0, and virtual drive 0 of
  // group 0. They are sent only when the lists are not empty, so a snapshot of an empty server
  // doesn't fail on them.
  if (l.dgs.drive_groups_size() != 0) {
    kvapi::DriveGroupDescribeRequest dg0;
    EXPECT_TRUE(call(channel, "DriveGroupDescribe", dg0, &l.dg0).ok());
  }
  if (l.vds.virtual_drives_size() != 0) {
    kvapi::VirtualDriveDescribeRequest vd0;
    EXPECT_TRUE(call(channel, "VirtualDriveDescribe", vd0, &l.vd0).ok());
  }
  return l;
}

// Three boots of one Server object on the same root. The first builds and takes the reference
// snapshot, the second compares with it and then deletes everything, the third must find nothing.
// pd_ids, first and first_file live outside the loop because the second boot needs what the first
// one stored in them.
TEST(DgE2eTest, ARaid5GroupAndAVirtualDriveOverTheApiSurviveARestartAndGo) {
  Server server;
  const fs::path conf = server.install_folder() / "conf" / "kavri.conf";
  std::vector<std::string> nqns;
  std::vector<uint32_t> pd_ids;
  Listing first;
  kvapi::KavriConfig first_file;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    server.start({"debug"});
    // The log keeps the lines of earlier boots, so boot number run waits for the line to appear
    // run times. Waiting for one line in the second boot would succeed at once on the first boot's
    // line, before the server listens.
    ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, static_cast<size_t>(run),
                                          kStartLimit))
        << server.service_log() << server.stderr_text();
    auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());

    if (run == 1) {
      kvapi::NVMeDriveListReply offered;
      ASSERT_TRUE(call(channel.get(), "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
      ASSERT_GE(offered.nvme_drives_size(), 3);
      kvapi::PhysicalDriveCreateRequest create;
      for (int i = 0; i < 3; ++i) {
        nqns.push_back(offered.nvme_drives(i).nqn());
        create.add_nvme_devs(nqns.back());
      }
      kvapi::PhysicalDriveCreateReply made;
      ASSERT_TRUE(call(channel.get(), "PhysicalDriveCreate", create, &made).ok());
      // Each drive has its own result code in the reply, so an OK status for the call alone
      // doesn't show that every drive was made.
      for (const auto& pd : made.pds()) {
        ASSERT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
        pd_ids.push_back(static_cast<uint32_t>(pd.pd_id()));
      }

      kvapi::DriveGroupCreateRequest dg;
      dg.set_mode(kvapi::DGM_RAID5);
      for (uint32_t id : pd_ids) dg.add_pd_ids(id);
      kvapi::DriveGroupCreateReply dg_made;
      grpc::Status status = call(channel.get(), "DriveGroupCreate", dg, &dg_made);
      ASSERT_TRUE(status.ok()) << status.error_message() << server.service_log();
      // The requests and map lookups further on use the number 0 for the group, and likewise for
      // the virtual drive, so both ids are pinned here.
      EXPECT_EQ(dg_made.dg_id(), 0);

      kvapi::VirtualDriveCreateRequest vd;
      vd.set_dg_id(0);
      vd.set_size(1ull << 30);
      kvapi::VirtualDriveCreateReply vd_made;
      status = call(channel.get(), "VirtualDriveCreate", vd, &vd_made);
      ASSERT_TRUE(status.ok()) << status.error_message() << server.service_log();
      EXPECT_EQ(vd_made.vd_id(), 0);

      // Taken after both creations, this is the state the second boot has to reproduce.
      first = list_all(channel.get());
      ASSERT_EQ(first.dgs.drive_groups_size(), 1);
      EXPECT_EQ(first.dgs.drive_groups(0).state(), kvapi::DGS_OPTIMAL);
      EXPECT_EQ(first.dgs.drive_groups(0).vd_num(), 1);
      ASSERT_EQ(first.vds.virtual_drives_size(), 1);
      // The size was asked for in bytes and is reported in blocks of 4096: 1 GiB is 262144 blocks.
      EXPECT_EQ(first.vds.virtual_drives(0).block_num(), (1ull << 30) / 4096);
      EXPECT_FALSE(first.vd0.virtual_drive().nqn().empty());
      ASSERT_EQ(first.pds.physical_drives_size(), 3);
      for (const auto& pd : first.pds.physical_drives()) {
        EXPECT_EQ(pd.dg_id(), 0);
        EXPECT_EQ(pd.state(), kvapi::PDS_ONLINE);
      }
    } else if (run == 2) {
      const Listing again = list_all(channel.get());
      // Comparing the serialized replies covers every field that is set, also those this test
      // never names, so a new field that changes over a restart makes this fail. DebugString makes
      // the difference readable.
      EXPECT_EQ(again.dgs.SerializeAsString(), first.dgs.SerializeAsString()) << again.dgs.DebugString();
      EXPECT_EQ(again.dg0.SerializeAsString(), first.dg0.SerializeAsString()) << again.dg0.DebugString();
      EXPECT_EQ(again.vds.SerializeAsString(), first.vds.SerializeAsString()) << again.vds.DebugString();
      EXPECT_EQ(again.vd0.SerializeAsString(), first.vd0.SerializeAsString()) << again.vd0.DebugString();
      EXPECT_EQ(again.pds.SerializeAsString(), first.pds.SerializeAsString()) << again.pds.DebugString();
      // The start-up saved the configuration again: the same stored identity.
      kvapi::KavriConfig restarted;
      ASSERT_TRUE(restarted.ParseFromString(read_file(conf)));
      ASSERT_EQ(restarted.dg_map().count(0), 1u);
      // first_file was read after the first boot had stopped, so equal values mean that the start
      // loaded the identities and didn't generate new ones.
      EXPECT_EQ(restarted.dg_map().at(0).uuid(), first_file.dg_map().at(0).uuid());
      const kvapi::VirtualDriveConfig& vd_record = restarted.dg_map().at(0).virtual_drives_map().at(0);
      const kvapi::VirtualDriveConfig& vd_first = first_file.dg_map().at(0).virtual_drives_map().at(0);
      EXPECT_EQ(vd_record.serial(), vd_first.serial());
      EXPECT_EQ(vd_record.nqn(), vd_first.nqn());
      EXPECT_EQ(vd_record.uuid(), vd_first.uuid());

      // Deleted in order: the virtual drive, the group, the drives.
      kvapi::VirtualDriveDeleteRequest vd;
      // Deletions also report failures item by item, so after each call both the status and the
      // list of failed ids are checked.
      vd.set_dg_id(0);
      vd.add_vd_ids(0);
      kvapi::VirtualDriveDeleteReply vd_gone;
      ASSERT_TRUE(call(channel.get(), "VirtualDriveDelete", vd, &vd_gone).ok());
      EXPECT_EQ(vd_gone.failed_vds_size(), 0);
      kvapi::DriveGroupDeleteRequest dg;
      dg.add_dg_ids(0);
      kvapi::DriveGroupDeleteReply dg_gone;
      ASSERT_TRUE(call(channel.get(), "DriveGroupDelete", dg, &dg_gone).ok());
      EXPECT_EQ(dg_gone.failed_dgs_size(), 0);
      kvapi::PhysicalDriveDeleteRequest pds;
      for (uint32_t id : pd_ids) pds.add_pd_ids(id);
      kvapi::PhysicalDriveDeleteReply pds_gone;
      ASSERT_TRUE(call(channel.get(), "PhysicalDriveDelete", pds, &pds_gone).ok());
      EXPECT_EQ(pds_gone.failed_pds_size(), 0);
    } else {
      const Listing none = list_all(channel.get());
      EXPECT_EQ(none.pds.physical_drives_size(), 0);
      EXPECT_EQ(none.dgs.drive_groups_size(), 0);
      EXPECT_EQ(none.vds.virtual_drives_size(), 0);
    }

    channel.reset();
    server.signal(SIGINT);
    // The configuration file and the images are read only once the process has exited, so no write
    // of the server can still change them.
    ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();

    // What the stop left: the configuration file and each member's metadata.
    kvapi::KavriConfig file;
    ASSERT_TRUE(file.ParseFromString(read_file(conf)));
    if (run == 1) {
      ASSERT_EQ(file.dg_map().count(0), 1u);
      const kvapi::DriveGroupConfig& dg = file.dg_map().at(0);
      EXPECT_EQ(dg.mode(), kvapi::DGM_RAID5);
      EXPECT_EQ(dg.physical_drives_map_size(), 3);
      ASSERT_EQ(dg.virtual_drives_map().count(0), 1u);
      // The stored records are compared with the replies taken while the server ran: what clients
      // were told is what went to disk.
      EXPECT_EQ(dg.virtual_drives_map().at(0).nqn(), first.vd0.virtual_drive().nqn());
      EXPECT_EQ(dg.virtual_drives_map().at(0).uuid(), first.vd0.virtual_drive().uuid());
      EXPECT_EQ(dg.uuid(), first.dg0.drive_group().uuid());
      first_file = file;
      for (const auto& pd : first.pds.physical_drives()) {
        // The machine's images are named by the controllers' order: KVSIM000n is nvme{n}n1.
        const std::string serial = pd.guid().substr(pd.guid().size() - 1);
        // A GUID ending in 2 leads to nvme/nvme2n1.img. Only the last character is used, so this
        // works for serials that differ in one digit.
        const fs::path image = server.root() / "nvme" / ("nvme" + serial + "n1.img");
        kvapi::KavriConfig stored;
        // Each member carries its own copy of the configuration, so all three images are read,
        // each at the sector count the API gave for that drive.
        ASSERT_TRUE(metadata_config(image, pd.sector_num(), &stored)) << image;
        ASSERT_EQ(stored.dg_map().count(0), 1u) << image;
        EXPECT_EQ(stored.dg_map().at(0).uuid(), dg.uuid()) << image;
        EXPECT_EQ(stored.dg_map().at(0).virtual_drives_map().at(0).serial(), dg.virtual_drives_map().at(0).serial());
      }
    } else if (run == 2) {
      EXPECT_TRUE(file.dg_map().empty());
      EXPECT_TRUE(file.pd_map_v3().empty());
    } else {
      EXPECT_TRUE(file.dg_map().empty());
    }
  }
}

// PhysicalDriveEdit on the real binary: a global spare, a member located (its slot shows the
// locate pattern while it is on, its own pattern after) and a member marked bad.
TEST(DgE2eTest, EditAssignsASpareLocatesAndMarksAMemberBad) {
  Server server;
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, 1, kStartLimit))
      << server.service_log() << server.stderr_text();
  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
  // Power indicator bits 9:8 and attention bits 7:6 of slot 0's Slot Control (KVSIM0001).
  const auto slot0 = [&] {
    // The register is two bytes, low byte first, at 0x78 and 0x79, so at least 0x7A bytes are
    // needed. The -1 for a shorter file lies outside the 0 to 15 a real reading can give.
    const std::string config = read_file(server.root() / "sim" / "pci" / "devices" / "0000:00:02.0" / "config");
    if (config.size() < 0x7A) return -1;
    const int control = static_cast<uint8_t>(config[0x78]) | (static_cast<uint8_t>(config[0x79]) << 8);
    // Bits 9:6 come out as one number: a control value of 0x01C0 gives 7, which is 01 for power
    // and 11 for attention.
    return (control >> 6) & 0xF;
  };
  const auto edit = [&](uint32_t pd_id, const std::string& attr, const std::string& val) {
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(static_cast<int32_t>(pd_id));
    req.set_attr(attr);
    req.set_val(val);
    kvapi::PhysicalDriveEditReply reply;
    return call(channel.get(), "PhysicalDriveEdit", req, &reply);
  };
  // Returns a copy of the drive, since the reply it comes from ends with the lambda.
  const auto describe = [&](uint32_t pd_id) {
    kvapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(static_cast<int32_t>(pd_id));
    kvapi::PhysicalDriveDescribeReply reply;
    EXPECT_TRUE(call(channel.get(), "PhysicalDriveDescribe", req, &reply).ok());
    return reply.physical_drive();
  };

  kvapi::PhysicalDriveCreateRequest create;
  // The drives are named outright and not taken from the offered list, because the slot checked
  // below belongs to one particular serial.
  for (int i = 1; i <= 4; ++i) create.add_nvme_devs("nqn.2024-01.org.kavri.sim:nvme:KVSIM000" + std::to_string(i));
  kvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(call(channel.get(), "PhysicalDriveCreate", create, &made).ok());
  const std::vector<uint32_t> ids = e2e::made_pd_ids(made);
  // Stops here if any check so far has failed, before ids is indexed up to 3.
  ASSERT_FALSE(HasFailure());
  kvapi::DriveGroupCreateRequest dg;
  dg.set_mode(kvapi::DGM_RAID5);
  // The fourth drive stays out of the group so that it can become the spare.
  for (int i = 0; i < 3; ++i) dg.add_pd_ids(ids[static_cast<size_t>(i)]);
  kvapi::DriveGroupCreateReply dg_made;
  grpc::Status status = call(channel.get(), "DriveGroupCreate", dg, &dg_made);
  ASSERT_TRUE(status.ok()) << status.error_message() << server.service_log();

  status = edit(ids[3], "hotspare", "global");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(describe(ids[3]).attrs().at("hotspare"), "global");
  EXPECT_EQ(describe(ids[3]).state(), kvapi::PDS_HOTSPARE);

  // The slot's own pattern is read before locating starts and serves as the reference for both
  // checks: different while it is on, equal again after the stop. If the register couldn't be
  // read, both readings would be -1 and the first check would fail.
  const int before = slot0();
  ASSERT_TRUE(edit(ids[0], "locating", "start").ok());
  EXPECT_NE(server.service_log().find("PD" + std::to_string(ids[0]) + ": Start locating"), std::string::npos);
  EXPECT_NE(server.service_log().find("Set slot 0 LED (00000:00:02.0) to pattern locate"), std::string::npos)
      << server.service_log();
  EXPECT_NE(slot0(), before);
  EXPECT_EQ(describe(ids[0]).attrs().at("locating"), "true");
  ASSERT_TRUE(edit(ids[0], "locating", "stop").ok());
  EXPECT_EQ(slot0(), before);
  EXPECT_EQ(describe(ids[0]).attrs().at("locating"), "false");

  ASSERT_TRUE(edit(ids[1], "marker", "bad").ok());
  EXPECT_EQ(describe(ids[1]).state(), kvapi::PDS_FAILED);
  kvapi::DriveGroupDescribeReply group;
  ASSERT_TRUE(call(channel.get(), "DriveGroupDescribe", kvapi::DriveGroupDescribeRequest(), &group).ok());
  // Only the loss of the optimal state is required; which state follows is left open.
  EXPECT_NE(group.drive_group().state(), kvapi::DGS_OPTIMAL);

  channel.reset();
  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

// A group's creation deallocates its members whole, their metadata with them, and saves the
// configuration only at its end: killed in between, the members must still carry the
// configuration the file has, and come back at the next start as they were.
TEST(DgE2eTest, ACreationKilledAfterItsDeallocationLeavesTheMembersOnline) {
  Server server;
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log(std::string("Server listening on ") + kAddress, kStartLimit))
      << server.service_log() << server.stderr_text();
  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
  kvapi::NVMeDriveListReply offered;
  ASSERT_TRUE(call(channel.get(), "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
  ASSERT_GE(offered.nvme_drives_size(), 3);
  kvapi::PhysicalDriveCreateRequest create;
  for (int i = 0; i < 3; ++i) create.add_nvme_devs(offered.nvme_drives(i).nqn());
  kvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(call(channel.get(), "PhysicalDriveCreate", create, &made).ok());
  kvapi::DriveGroupCreateRequest dg;
  dg.set_mode(kvapi::DGM_RAID5);
  for (const auto& pd : made.pds()) {
    ASSERT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
    dg.add_pd_ids(static_cast<uint32_t>(pd.pd_id()));
  }

  // The creation's save of the configuration file (its replacing rename) waits: the
  // members are deallocated by then, and the process is killed there.
  const Tool::Result hold = kavri_sim(server, {"hold", "MoveFileExW", "1", "600"});
  // The hold has to be in place before the creation is sent, or the rename could go through before
  // there is anything to stop it.
  ASSERT_EQ(hold.status, 0) << hold.out << hold.err;
  // The call blocks while the rename is held, so it runs on its own thread and this one stays free
  // to poll and to kill. It uses channel and dg by reference; both are declared earlier and so
  // outlive the future.
  std::future<grpc::Status> created = std::async(std::launch::async, [&] {
    kvapi::DriveGroupCreateReply reply;
    return call(channel.get(), "DriveGroupCreate", dg, &reply);
  });
  bool held = false;
  // At least two minutes of polling before giving up: 2400 waits of 50 ms, plus the time the tool
  // itself takes.
  for (int i = 0; i < 2400 && !held; ++i) {
    held = kavri_sim(server, {"held"}).out.find("held MoveFileExW") != std::string::npos;
    if (!held) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(held) << server.service_log();
  ASSERT_NE(server.service_log().find("DG0: Create DG0 end"), std::string::npos) << "deallocated by now";
  server.signal(SIGKILL);
  // The process died by a signal and has no exit status of its own, which exit_code reports as -1.
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), -1);
  EXPECT_FALSE(created.get().ok()) << "the call ended with the process";

  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count("Server listening on ", 2, kStartLimit))
      << server.service_log() << server.stderr_text();
  const std::string log = server.service_log();
  // Cut at the last start line, so that only messages of the boot after the kill are searched.
  const std::string second_run = log.substr(log.rfind("Kavri Server starting"));
  EXPECT_EQ(second_run.find("invalid metadata header"), std::string::npos) << second_run;
  kvapi::PhysicalDriveListRequest all;
  all.set_all(true);
  kvapi::PhysicalDriveListReply listed;
  ASSERT_TRUE(call(channel.get(), "PhysicalDriveList", all, &listed).ok());
  ASSERT_EQ(listed.physical_drives_size(), 3);
  for (const auto& pd : listed.physical_drives()) {
    // The drives must look as they did before the creation was tried: usable, and in no group,
    // which is -1 because 0 is a real group id.
    EXPECT_EQ(pd.state(), kvapi::PDS_UNCONFIGURED_GOOD) << pd.guid();
    EXPECT_EQ(pd.dg_id(), -1) << pd.guid();
  }
  // And the group can be made from them now.
  kvapi::DriveGroupCreateReply again;
  // The same request is sent again, so this also needs the drives to have kept their ids over the
  // kill.
  const grpc::Status s = call(channel.get(), "DriveGroupCreate", dg, &again);
  EXPECT_TRUE(s.ok()) << s.error_message() << server.service_log();

  channel.reset();
  server.signal(SIGINT);
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

}  // namespace
