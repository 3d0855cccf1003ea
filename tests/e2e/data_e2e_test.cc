// Data through a virtual drive of the real kavri_server, end to end: drives, a drive group
// and a virtual drive built over gRPC; a seeded pattern written through the virtual drive's
// disk with kavri-sim (through lumport, the group's queues, the kernels and the members'
// queues), in some runs while one member's controller is removed through the control
// socket; every byte verified through the disk; after an orderly stop the images of the
// members left, decoded with the layout decoder, hold the pattern; the next boot (a removed
// member still out of the machine, listed missing) every byte still reads back.
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/gpu/raid_layout_decoder.h"
#include "sim/machine/control_protocol.h"
#include "tests/e2e/e2e_server.h"

namespace {

namespace fs = std::filesystem;
using e2e::call;
using e2e::controllers;
using e2e::disk_of_size;
using e2e::exit_code;
using e2e::kAddress;
using e2e::kavri_sim;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::read_file;
using e2e::Server;
using e2e::Tool;
using kavri::gpu::test::LayoutDecoder;
using namespace std::chrono_literals;

constexpr uint64_t kVdBytes = 96ull << 20;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSeed = 2210;

struct Range {
  uint64_t offset;
  uint64_t length;
};

// The pattern's ranges: the start of the drive and its last MiB.
const Range kRanges[] = {{0, 16 * kMiB}, {kVdBytes - kMiB, kMiB}};

struct Built {
  std::vector<std::string> guids;  // member order
  std::string disk;
  std::map<std::string, int> controller;
};

Built build_group(Server& server, grpc::Channel* channel, kvapi::DriveGroupMode mode, int members) {
  Built b;
  kvapi::NVMeDriveListReply offered;
  EXPECT_TRUE(call(channel, "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
  if (offered.nvme_drives_size() < members) {
    ADD_FAILURE() << "the machine offers " << offered.nvme_drives_size() << " drives";
    return b;
  }
  kvapi::PhysicalDriveCreateRequest create;
  for (int i = 0; i < members; ++i) create.add_nvme_devs(offered.nvme_drives(i).nqn());
  kvapi::PhysicalDriveCreateReply made;
  EXPECT_TRUE(call(channel, "PhysicalDriveCreate", create, &made).ok());
  kvapi::DriveGroupCreateRequest dg;
  dg.set_mode(mode);
  for (const auto& pd : made.pds()) {
    EXPECT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
    dg.add_pd_ids(pd.pd_id());
  }
  kvapi::DriveGroupCreateReply dg_made;
  grpc::Status status = call(channel, "DriveGroupCreate", dg, &dg_made);
  EXPECT_TRUE(status.ok()) << status.error_message() << server.service_log();
  kvapi::VirtualDriveCreateRequest vd;
  vd.set_dg_id(dg_made.dg_id());
  vd.set_size(kVdBytes);
  kvapi::VirtualDriveCreateReply vd_made;
  status = call(channel, "VirtualDriveCreate", vd, &vd_made);
  EXPECT_TRUE(status.ok()) << status.error_message() << server.service_log();

  kvapi::DriveGroupDescribeRequest describe;
  describe.set_dg_id(dg_made.dg_id());
  kvapi::DriveGroupDescribeReply described;
  EXPECT_TRUE(call(channel, "DriveGroupDescribe", describe, &described).ok());
  EXPECT_EQ(described.drive_group().state(), kvapi::DGS_OPTIMAL) << described.DebugString();
  kvapi::PhysicalDriveListRequest pds;
  pds.set_all(true);
  kvapi::PhysicalDriveListReply listed;
  EXPECT_TRUE(call(channel, "PhysicalDriveList", pds, &listed).ok());
  std::map<uint32_t, std::string> guid_of;
  for (const auto& pd : listed.physical_drives()) guid_of[pd.pd_id()] = pd.guid();
  for (uint32_t id : dg.pd_ids()) b.guids.push_back(guid_of[id]);

  // The virtual drive's disk arrives with the drive; give it a moment.
  for (int i = 0; i < 200 && b.disk.empty(); ++i) {
    const Tool::Result list = kavri_sim(server, {"list"});
    b.disk = disk_of_size(list.out, kVdBytes);
    b.controller = controllers(list.out);
    if (b.disk.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(b.disk.empty()) << "no disk of " << kVdBytes << " bytes";
  return b;
}

void verify_all(const Server& server, const std::string& disk) {
  for (const Range& r : kRanges) {
    const Tool::Result v =
        kavri_sim(server, {"verify", disk, std::to_string(r.offset), std::to_string(r.length), std::to_string(kSeed)});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
}

// Every cell of the members' images (those still in the machine) that holds a block of the
// virtual drive's ranges holds the pattern.
void check_images(const Server& server, uint16_t mode, const std::string& absent) {
  kvapi::KavriConfig file;
  ASSERT_TRUE(file.ParseFromString(read_file(server.install_folder() / "conf" / "kavri.conf")));
  ASSERT_EQ(file.dg_map().count(0), 1u);
  const kvapi::DriveGroupConfig& dg = file.dg_map().at(0);
  ASSERT_EQ(dg.virtual_drives_map().count(0), 1u);
  const uint64_t vd_start = dg.virtual_drives_map().at(0).block_offset();
  const uint32_t n = static_cast<uint32_t>(dg.physical_drives_map().size());
  const LayoutDecoder decoder(mode, n, dg.block_num());
  uint64_t checked = 0;
  std::vector<uint8_t> block(4096), expect(4096);
  for (uint32_t m = 0; m < n; ++m) {
    const std::string& guid = dg.physical_drives_map().at(static_cast<int32_t>(m));
    if (guid == absent) continue;
    // The drive of serial KVSIM000k (the end of its GUID) has the image nvme/nvme{k}n1.img.
    const fs::path image = server.root() / "nvme" / ("nvme" + guid.substr(guid.size() - 1) + "n1.img");
    std::ifstream in(image, std::ios::binary);
    ASSERT_TRUE(in) << image;
    // The member blocks that can hold the ranges: all of them for RAID1 and RAID10's second
    // copies, else the rows the ranges cover.
    for (uint64_t mb = 0; mb < dg.block_num(); ++mb) {
      const LayoutDecoder::Cell cell = decoder.cell(m, mb);
      if (cell.block < 0) continue;
      const uint64_t b = static_cast<uint64_t>(cell.block);
      if (b < vd_start) continue;
      const uint64_t at = (b - vd_start) * 4096;
      bool inside = false;
      for (const Range& r : kRanges) inside |= at >= r.offset && at < r.offset + r.length;
      if (!inside) continue;
      in.seekg(static_cast<std::streamoff>(mb * 4096));
      ASSERT_TRUE(in.read(reinterpret_cast<char*>(block.data()), 4096)) << image << " block " << mb;
      sim::fill_control_pattern(kSeed, at, expect);
      ASSERT_EQ(block, expect) << image << " member block " << mb << " (group block " << b
                               << (cell.second_copy ? ", second copy" : "") << ")";
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

// The removed member's controller taken out of the machine's description: a drive pulled
// while the machine was off.
void pull_from_description(const Server& server, const std::string& serial) {
  const fs::path path = server.root() / "sim" / "machine.json";
  nlohmann::json machine = nlohmann::json::parse(read_file(path));
  auto& list = machine.at("nvme_controllers");
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->value("serial", "") == serial) {
      list.erase(it);
      break;
    }
  }
  std::ofstream(path) << machine.dump(2);
}

struct ModeCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  int removed;                       // the member removed mid-write, -1 none
  kvapi::DriveGroupState degraded;  // the group's state after the restart
};

void run_case(const ModeCase& c) {
  SCOPED_TRACE(c.name);
  Server server;
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count("Server listening on ", 1, kStartLimit))
      << server.service_log() << server.stderr_text();
  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
  const Built b = build_group(server, channel.get(), c.mode, c.members);
  ASSERT_FALSE(b.disk.empty());

  std::string absent;
  Tool writer(server, KAVRI_SIM_TOOL, "writer");
  const Range& first = kRanges[0];
  ASSERT_TRUE(writer.start({"write", b.disk, std::to_string(first.offset), std::to_string(first.length),
                            std::to_string(kSeed)}));
  std::string absent_serial;
  if (c.removed >= 0) {
    absent = b.guids[static_cast<size_t>(c.removed)];
    int index = -1;
    for (const auto& [serial, i] : b.controller) {
      if (absent.ends_with(serial)) absent_serial = serial, index = i;
    }
    ASSERT_GE(index, 0) << absent;
    // Into the write: the writer has started its transfers.
    std::this_thread::sleep_for(300ms);
    const Tool::Result removed = kavri_sim(server, {"remove", "controller", std::to_string(index)});
    EXPECT_EQ(removed.status, 0) << removed.err;
  }
  const Tool::Result written = writer.wait(300s);
  ASSERT_EQ(written.status, 0) << written.out << written.err << server.service_log();
  for (size_t i = 1; i < std::size(kRanges); ++i) {
    const Range& r = kRanges[i];
    const Tool::Result w =
        kavri_sim(server, {"write", b.disk, std::to_string(r.offset), std::to_string(r.length), std::to_string(kSeed)});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
  }
  verify_all(server, b.disk);
  // No request above waited past its time-out for the removed member's commands.
  EXPECT_EQ(read_file(server.root() / "sim" / "lumport.log").find("LumportResetBus"), std::string::npos)
      << server.service_log();

  channel.reset();
  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
  check_images(server, static_cast<uint16_t>(c.mode), absent);
  if (c.removed >= 0) pull_from_description(server, absent_serial);

  // The next boot, the member still out of the machine: the group is built again without it
  // and the pattern still reads back through the disk.
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count("Server listening on ", 2, kStartLimit))
      << server.service_log() << server.stderr_text();
  std::string disk;
  for (int i = 0; i < 200 && disk.empty(); ++i) {
    disk = disk_of_size(kavri_sim(server, {"list"}).out, kVdBytes);
    if (disk.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(disk.empty()) << server.service_log();
  verify_all(server, disk);
  // The group runs without the member, which is listed as missing.
  auto again = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
  kvapi::DriveGroupDescribeReply described;
  EXPECT_TRUE(call(again.get(), "DriveGroupDescribe", kvapi::DriveGroupDescribeRequest(), &described).ok());
  EXPECT_EQ(described.drive_group().state(), c.degraded) << described.DebugString();
  kvapi::PhysicalDriveListRequest pds;
  pds.set_all(true);
  kvapi::PhysicalDriveListReply listed;
  EXPECT_TRUE(call(again.get(), "PhysicalDriveList", pds, &listed).ok());
  int missing = 0;
  for (const auto& pd : listed.physical_drives()) {
    EXPECT_EQ(pd.state(), pd.guid() == absent ? kvapi::PDS_MISSING : kvapi::PDS_ONLINE) << pd.DebugString();
    missing += pd.state() == kvapi::PDS_MISSING;
  }
  EXPECT_EQ(missing, c.removed >= 0 ? 1 : 0);
  again.reset();
  server.signal(SIGINT);
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

TEST(DataE2eTest, EveryModeKeepsTheBytesAcrossARestart) {
  run_case({"RAID1 of 2", kvapi::DGM_RAID1, 2, -1, kvapi::DGS_OPTIMAL});
  run_case({"RAID10 of 4", kvapi::DGM_RAID10, 4, -1, kvapi::DGS_OPTIMAL});
  run_case({"RAID5 of 5", kvapi::DGM_RAID5, 5, -1, kvapi::DGS_OPTIMAL});
  run_case({"RAID6 of 5", kvapi::DGM_RAID6, 5, -1, kvapi::DGS_OPTIMAL});
}

// A member's controller removed while the writer runs: the group goes on without it (the
// kernels give its commands up as soon as the host marks it missing, well within the disk
// requests' own time-out, so lumport never has to reset its bus), every byte reads back, and
// after a restart without the drive it is listed missing and the bytes still read back.
TEST(DataE2eTest, AMemberRemovedMidWriteStaysOutAndEveryByteReadsBack) {
  run_case({"RAID1 of 2", kvapi::DGM_RAID1, 2, 0, kvapi::DGS_DEGRADED});
  run_case({"RAID10 of 4", kvapi::DGM_RAID10, 4, 2, kvapi::DGS_PARTIALLY_DEGRADED});
  run_case({"RAID5 of 5", kvapi::DGM_RAID5, 5, 1, kvapi::DGS_DEGRADED});
  run_case({"RAID6 of 5", kvapi::DGM_RAID6, 5, 3, kvapi::DGS_PARTIALLY_DEGRADED});
}

}  // namespace
