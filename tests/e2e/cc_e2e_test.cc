// A consistency check of the real kavri_server, end to end: a drive group of small members
// is built over gRPC and a seeded pattern written through its virtual drive's disk; with the
// server stopped, one byte of one member's image is flipped where it holds a block of the
// pattern; after the restart a manual check under STOP_ON_ERROR reports that row as found
// inconsistent in the virtual drive, stops with the stop-on-error event and marks the group's
// cc_error; a check under AUTO_FIX reports the row fixed and completes, which clears
// cc_error; a third check finds nothing.
#include <signal.h>

#include <cstdint>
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
#include "sim/machine/description.h"
#include "tests/e2e/e2e_server.h"

namespace {

namespace fs = std::filesystem;
using e2e::call;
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

constexpr uint64_t kMemberSectors = uint64_t{256} << 11;  // 256 MiB of 512-byte sectors
constexpr uint64_t kVdBytes = uint64_t{64} << 20;
constexpr uint64_t kWritten = uint64_t{8} << 20;  // the pattern: the drive's first 8 MiB
constexpr uint64_t kSeed = 2512;
constexpr auto kCheckLimit = 300s;  // a whole check of the small group, sanitizer builds included

constexpr uint64_t kEvCcAbortedStopOnError = 20021;
constexpr uint64_t kEvCcCompleted = 20030;
constexpr uint64_t kEvDgInconsistFixed = 20028;
constexpr uint64_t kEvDgInconsistFound = 20029;
constexpr uint64_t kEvVdInconsistFixed = 30006;
constexpr uint64_t kEvVdInconsistFound = 30007;

// The default machine with every NVMe namespace kMemberSectors long: a check walks it whole.
nlohmann::json small_drives_machine() {
  nlohmann::json d = sim::default_description();
  for (auto& controller : d.at("nvme_controllers")) controller.at("namespaces")[0]["blocks"] = kMemberSectors;
  return d;
}

std::vector<kvapi::EventInfo> events_after(grpc::Channel* channel, uint64_t after_id) {
  kvapi::EventListRequest list;
  list.set_endtime(UINT64_MAX);
  kvapi::EventListReply reply;
  const grpc::Status s = call(channel, "EventList", list, &reply);
  EXPECT_TRUE(s.ok()) << s.error_message();
  std::vector<kvapi::EventInfo> out;
  for (const auto& e : reply.event_list()) {
    if (e.id() > after_id) out.push_back(e);
  }
  return out;
}

// The events after `after_id` once one of type `code` is among them; empty when none came in
// time.
std::vector<kvapi::EventInfo> wait_for_event(grpc::Channel* channel, uint64_t after_id, uint64_t code) {
  const auto deadline = std::chrono::steady_clock::now() + kCheckLimit;
  for (;;) {
    std::vector<kvapi::EventInfo> events = events_after(channel, after_id);
    for (const auto& e : events) {
      if (e.event_type() == code) return events;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(200ms);
  }
}

uint64_t last_event_id(grpc::Channel* channel) {
  const std::vector<kvapi::EventInfo> all = events_after(channel, 0);
  return all.empty() ? 0 : all.back().id();
}

std::string describe_events(const std::vector<kvapi::EventInfo>& events) {
  std::string text;
  for (const auto& e : events) text += e.ShortDebugString() + "\n";
  return text;
}

// The types of `events` that are consistency-check findings, in order.
std::vector<kvapi::EventInfo> findings(const std::vector<kvapi::EventInfo>& events) {
  std::vector<kvapi::EventInfo> out;
  for (const auto& e : events) {
    const uint64_t t = e.event_type();
    if (t == kEvDgInconsistFound || t == kEvDgInconsistFixed || t == kEvVdInconsistFound ||
        t == kEvVdInconsistFixed) {
      out.push_back(e);
    }
  }
  return out;
}

void start_check(grpc::Channel* channel, int32_t dg_id, kvapi::CCPolicy policy) {
  kvapi::CCStartManualTaskRequest start;
  start.add_dg_ids(static_cast<uint32_t>(dg_id));
  start.set_policy(policy);
  kvapi::Void none;
  const grpc::Status s = call(channel, "CCStartManualTask", start, &none);
  ASSERT_TRUE(s.ok()) << s.error_message();
}

kvapi::DriveGroupInfo describe_group(grpc::Channel* channel, int32_t dg_id) {
  kvapi::DriveGroupDescribeRequest describe;
  describe.set_dg_id(dg_id);
  kvapi::DriveGroupDescribeReply described;
  EXPECT_TRUE(call(channel, "DriveGroupDescribe", describe, &described).ok());
  return described.drive_group();
}

// Where the byte is flipped: a member's image, the byte's offset there, and the row (member
// block) and group block it lies in.
struct Flip {
  fs::path image;
  uint64_t at = 0;
  uint64_t row = 0;
  uint64_t group_block = 0;
};

// A data cell of the last member in the middle of the written range.
Flip choose_flip(const Server& server, uint16_t mode, int32_t dg_id, uint64_t* vd_start, uint32_t* width) {
  kvapi::KavriConfig file;
  EXPECT_TRUE(file.ParseFromString(read_file(server.install_folder() / "conf" / "kavri.conf")));
  const kvapi::DriveGroupConfig& dg = file.dg_map().at(dg_id);
  *vd_start = dg.virtual_drives_map().at(0).block_offset();
  const uint32_t n = static_cast<uint32_t>(dg.physical_drives_map().size());
  const LayoutDecoder decoder(mode, n, dg.block_num());
  *width = decoder.width();
  const uint32_t m = n - 1;
  const std::string& guid = dg.physical_drives_map().at(static_cast<int32_t>(m));
  const uint64_t target = *vd_start + kWritten / 4096 / 2;
  for (uint64_t mb = 0; mb < dg.block_num(); ++mb) {
    const LayoutDecoder::Cell cell = decoder.cell(m, mb);
    if (cell.block < 0 || static_cast<uint64_t>(cell.block) < target) continue;
    // The drive of serial KVSIM000k (the end of its GUID) has the image nvme/nvme{k}n1.img.
    return Flip{server.root() / "nvme" / ("nvme" + guid.substr(guid.size() - 1) + "n1.img"), mb * 4096 + 1234, mb,
                static_cast<uint64_t>(cell.block)};
  }
  ADD_FAILURE() << "no data cell of member " << m << " past group block " << target;
  return {};
}

void flip_byte(const Flip& flip) {
  std::fstream image(flip.image, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(image) << flip.image;
  image.seekg(static_cast<std::streamoff>(flip.at));
  char byte = 0;
  ASSERT_TRUE(image.get(byte));
  byte = static_cast<char>(byte ^ 0x5A);
  image.seekp(static_cast<std::streamoff>(flip.at));
  ASSERT_TRUE(image.put(byte));
}

struct ModeCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
};

void run_case(const ModeCase& c) {
  SCOPED_TRACE(c.name);
  Server server;
  server.write_description(small_drives_machine());
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count("Server listening on ", 1, kStartLimit))
      << server.service_log() << server.stderr_text();
  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());

  kvapi::NVMeDriveListReply offered;
  ASSERT_TRUE(call(channel.get(), "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
  ASSERT_GE(offered.nvme_drives_size(), c.members);
  kvapi::PhysicalDriveCreateRequest create;
  for (int i = 0; i < c.members; ++i) create.add_nvme_devs(offered.nvme_drives(i).nqn());
  kvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(call(channel.get(), "PhysicalDriveCreate", create, &made).ok());
  kvapi::DriveGroupCreateRequest group;
  group.set_mode(c.mode);
  for (const auto& pd : made.pds()) {
    ASSERT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
    group.add_pd_ids(pd.pd_id());
  }
  kvapi::DriveGroupCreateReply group_made;
  grpc::Status status = call(channel.get(), "DriveGroupCreate", group, &group_made);
  ASSERT_TRUE(status.ok()) << status.error_message() << server.service_log();
  const int32_t dg_id = group_made.dg_id();
  kvapi::VirtualDriveCreateRequest vd;
  vd.set_dg_id(dg_id);
  vd.set_size(kVdBytes);
  kvapi::VirtualDriveCreateReply vd_made;
  status = call(channel.get(), "VirtualDriveCreate", vd, &vd_made);
  ASSERT_TRUE(status.ok()) << status.error_message() << server.service_log();
  // Initialised: its members read zeros from the start, a consistent group.
  EXPECT_EQ(describe_group(channel.get(), dg_id).state(), kvapi::DGS_OPTIMAL);

  std::string disk;
  for (int i = 0; i < 200 && disk.empty(); ++i) {
    disk = disk_of_size(kavri_sim(server, {"list"}).out, kVdBytes);
    if (disk.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(disk.empty()) << "no disk of " << kVdBytes << " bytes";
  const Tool::Result written = kavri_sim(server, {"write", disk, "0", std::to_string(kWritten), std::to_string(kSeed)});
  ASSERT_EQ(written.status, 0) << written.out << written.err;

  channel.reset();
  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
  uint64_t vd_start = 0;
  uint32_t width = 0;
  const Flip flip = choose_flip(server, static_cast<uint16_t>(c.mode), dg_id, &vd_start, &width);
  ASSERT_FALSE(flip.image.empty());
  ASSERT_NO_FATAL_FAILURE(flip_byte(flip));

  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count("Server listening on ", 2, kStartLimit))
      << server.service_log() << server.stderr_text();
  channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());

  // The event keys of the flipped row: its group blocks, and the same in the virtual drive.
  const bool striped = width > 1;
  const auto range = [&](uint64_t from) {
    return striped ? std::to_string(from) + "~" + std::to_string(from + width - 1) : std::to_string(from);
  };
  const uint64_t row_block = flip.row * width;
  const std::map<std::string, std::string> row_keys{{"dg_id", std::to_string(dg_id)},
                                                    {"dg_offset", range(row_block)},
                                                    {"vd_id", std::to_string(vd_made.vd_id())},
                                                    {"vd_offset", range(row_block - vd_start)}};
  const auto keys_of = [](const kvapi::EventInfo& e) {
    return std::map<std::string, std::string>(e.event_keys().begin(), e.event_keys().end());
  };

  // Stop on error: the row is found, then the check stops and marks the group.
  uint64_t mark = last_event_id(channel.get());
  ASSERT_NO_FATAL_FAILURE(start_check(channel.get(), dg_id, kvapi::CCP_STOP_ON_ERROR));
  std::vector<kvapi::EventInfo> events = wait_for_event(channel.get(), mark, kEvCcAbortedStopOnError);
  ASSERT_FALSE(events.empty()) << describe_events(events_after(channel.get(), mark)) << server.service_log();
  std::vector<kvapi::EventInfo> found = findings(events);
  ASSERT_EQ(found.size(), 1u) << describe_events(events);
  EXPECT_EQ(found[0].event_type(), kEvVdInconsistFound);
  EXPECT_EQ(keys_of(found[0]), row_keys);
  EXPECT_EQ(events.back().event_type(), kEvCcAbortedStopOnError) << describe_events(events);
  EXPECT_TRUE(describe_group(channel.get(), dg_id).cc_error());
  kvapi::CCDescribeReply cc;
  ASSERT_TRUE(call(channel.get(), "CCDescribe", kvapi::Void(), &cc).ok());
  EXPECT_FALSE(cc.cur_task().running());
  ASSERT_EQ(cc.cur_task().sub_tasks_size(), 1);
  EXPECT_EQ(cc.cur_task().sub_tasks(0).nr_cc_errors(), 1u);

  // Auto-fix: the same row fixed, the check completes and the mark goes.
  mark = events.back().id();
  ASSERT_NO_FATAL_FAILURE(start_check(channel.get(), dg_id, kvapi::CCP_AUTO_FIX));
  events = wait_for_event(channel.get(), mark, kEvCcCompleted);
  ASSERT_FALSE(events.empty()) << describe_events(events_after(channel.get(), mark)) << server.service_log();
  found = findings(events);
  ASSERT_EQ(found.size(), 1u) << describe_events(events);
  EXPECT_EQ(found[0].event_type(), kEvVdInconsistFixed);
  EXPECT_EQ(keys_of(found[0]), row_keys);
  EXPECT_FALSE(describe_group(channel.get(), dg_id).cc_error());

  // Clean: a check finds nothing.
  mark = events.back().id();
  ASSERT_NO_FATAL_FAILURE(start_check(channel.get(), dg_id, kvapi::CCP_STOP_ON_ERROR));
  events = wait_for_event(channel.get(), mark, kEvCcCompleted);
  ASSERT_FALSE(events.empty()) << describe_events(events_after(channel.get(), mark)) << server.service_log();
  EXPECT_EQ(findings(events).size(), 0u) << describe_events(events);
  EXPECT_FALSE(describe_group(channel.get(), dg_id).cc_error());

  channel.reset();
  server.signal(SIGINT);
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

TEST(CcE2eTest, AFlippedByteIsFoundThenFixedThenTheGroupChecksClean) {
  run_case({"RAID1 of 2", kvapi::DGM_RAID1, 2});
  run_case({"RAID5 of 3", kvapi::DGM_RAID5, 3});
}

}  // namespace
