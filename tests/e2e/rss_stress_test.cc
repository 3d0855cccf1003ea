// The server's resident memory over a long run of an operator's work on the real binary:
// round after round, drives made physical drives, a RAID5 or RAID6 group and a virtual drive
// on them, data written, a member marked bad and rebuilt onto a hot spare, a consistency
// check, then everything deleted again. After each round it prints the round, the minutes
// since the start and the resident size with its anonymous and file-backed parts; after the
// first rounds (the drives' write caches, the kernel's retired requests, the machine's call
// journal and the event database filled to their bounds) it must stay flat.
// KAVRI_RSS_ROUNDS sets the number of rounds (default 40).
//
// Under a sanitizer the curve is printed but not judged: ASan's quarantine holds freed
// memory back and its shadow grows with every address the process ever touched, so its
// resident size says nothing about the server's.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/kavriapi.pb.h"
#include "sim/machine/description.h"
#include "tests/e2e/e2e_server.h"

namespace {

using namespace std::chrono_literals;
using e2e::call;
using e2e::disk_of_size;
using e2e::exit_code;
using e2e::kAddress;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::kavri_sim;
using e2e::Server;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDriveBytes = 256 * kMiB;
constexpr uint64_t kVdBytes = 64 * kMiB;
constexpr auto kJobLimit = 300s;
// Rounds before the baseline: the first ones fill pools and caches that are then reused.
constexpr int kWarmUpRounds = 5;
// Growth allowed from the warm-up's end to the last round: the event database's pages and
// the allocator's slack, not a leak of a group's or a rebuild's buffers (tens of MiB each).
constexpr long kAllowedGrowthKiB = 64 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A process's resident size and its anonymous and file-backed parts, in KiB (-1: unknown).
struct Resident {
  long total = -1;
  long anon = -1;
  long file = -1;
};

Resident resident(pid_t pid) {
  Resident r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const auto field = [&](const char* name, long* out) {
      const size_t n = std::strlen(name);
      if (line.compare(0, n, name) == 0) *out = std::strtol(line.c_str() + n, nullptr, 10);
    };
    field("VmRSS:", &r.total);
    field("RssAnon:", &r.anon);
    field("RssFile:", &r.file);
  }
  return r;
}

template <class Request, class Reply>
Reply must_call(grpc::Channel* channel, const std::string& method, const Request& request) {
  Reply reply;
  const grpc::Status s = call(channel, method, request, &reply);
  EXPECT_TRUE(s.ok()) << method << ": " << s.error_message();
  return reply;
}

kvapi::DriveGroupInfo describe(grpc::Channel* channel, int32_t dg_id) {
  kvapi::DriveGroupDescribeRequest request;
  request.set_dg_id(dg_id);
  return must_call<kvapi::DriveGroupDescribeRequest, kvapi::DriveGroupDescribeReply>(channel, "DriveGroupDescribe",
                                                                                      request)
      .drive_group();
}

kvapi::PhysicalDriveState pd_state(grpc::Channel* channel, int32_t pd_id) {
  kvapi::PhysicalDriveListRequest request;
  request.set_all(true);
  const auto listed =
      must_call<kvapi::PhysicalDriveListRequest, kvapi::PhysicalDriveListReply>(channel, "PhysicalDriveList", request);
  for (const auto& pd : listed.physical_drives()) {
    if (static_cast<int64_t>(pd.pd_id()) == pd_id) return pd.state();
  }
  return kvapi::PDS_UNKNOWN;
}

// True once `done` holds, polled within kJobLimit.
template <class Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kJobLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

void edit_pd(grpc::Channel* channel, int32_t pd_id, const char* attr, const char* val) {
  kvapi::PhysicalDriveEditRequest edit;
  edit.set_pd_id(pd_id);
  edit.set_attr(attr);
  edit.set_val(val);
  must_call<kvapi::PhysicalDriveEditRequest, kvapi::PhysicalDriveEditReply>(channel, "PhysicalDriveEdit", edit);
}

void expect_done(const e2e::Tool::Result& r, const char* what, int round) {
  EXPECT_EQ(r.status, 0) << "round " << round << ": kavri-sim " << what << " (-1: did not end in time)\n"
                         << r.out << r.err;
}

// One round of an operator's work; false when a step did not finish in time.
bool operator_round(Server& server, grpc::Channel* channel, int round) {
  const bool raid6 = round % 2 == 1;
  const int members = raid6 ? 4 : 3;
  const auto offered = must_call<kvapi::NVMeDriveListRequest, kvapi::NVMeDriveListReply>(
      channel, "NVMeDriveList", kvapi::NVMeDriveListRequest());
  if (offered.nvme_drives_size() < members + 1) {
    ADD_FAILURE() << "the machine offers " << offered.nvme_drives_size() << " drives";
    return false;
  }
  kvapi::PhysicalDriveCreateRequest create;
  for (int i = 0; i <= members; ++i) create.add_nvme_devs(offered.nvme_drives(i).nqn());
  const auto made =
      must_call<kvapi::PhysicalDriveCreateRequest, kvapi::PhysicalDriveCreateReply>(channel, "PhysicalDriveCreate", create);
  std::vector<int32_t> ids;
  for (const auto& pd : made.pds()) {
    EXPECT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
    ids.push_back(pd.pd_id());
  }
  if (static_cast<int>(ids.size()) != members + 1) return false;

  kvapi::DriveGroupCreateRequest group;
  group.set_mode(raid6 ? kvapi::DGM_RAID6 : kvapi::DGM_RAID5);
  for (int i = 0; i < members; ++i) group.add_pd_ids(ids[static_cast<size_t>(i)]);
  const int32_t dg_id =
      must_call<kvapi::DriveGroupCreateRequest, kvapi::DriveGroupCreateReply>(channel, "DriveGroupCreate", group).dg_id();
  kvapi::VirtualDriveCreateRequest vd;
  vd.set_dg_id(dg_id);
  vd.set_size(kVdBytes);
  must_call<kvapi::VirtualDriveCreateRequest, kvapi::VirtualDriveCreateReply>(channel, "VirtualDriveCreate", vd);

  std::string disk;
  if (!wait_until([&] { return !(disk = disk_of_size(kavri_sim(server, {"list"}).out, kVdBytes)).empty(); })) {
    ADD_FAILURE() << "no disk of the virtual drive";
    return false;
  }
  const std::string seed = std::to_string(100 + round);
  expect_done(kavri_sim(server, {"write", disk, "0", std::to_string(16 * kMiB), seed}), "write", round);

  // A member marked bad; the spare takes its place and is rebuilt.
  const int32_t spare = ids.back();
  edit_pd(channel, spare, "hotspare", "global");
  edit_pd(channel, ids[0], "marker", "bad");
  if (!wait_until([&] {
        return describe(channel, dg_id).state() == kvapi::DGS_OPTIMAL && pd_state(channel, spare) == kvapi::PDS_ONLINE;
      })) {
    ADD_FAILURE() << "round " << round << ": the rebuild onto PD" << spare << " did not end";
    return false;
  }
  expect_done(kavri_sim(server, {"verify", disk, "0", std::to_string(16 * kMiB), seed}), "verify", round);

  kvapi::CCStartManualTaskRequest check;
  check.add_dg_ids(static_cast<uint32_t>(dg_id));
  check.set_policy(kvapi::CCP_AUTO_FIX);
  must_call<kvapi::CCStartManualTaskRequest, kvapi::Void>(channel, "CCStartManualTask", check);
  if (!wait_until([&] {
        return !must_call<kvapi::Void, kvapi::CCDescribeReply>(channel, "CCDescribe", kvapi::Void())
                    .cur_task()
                    .running();
      })) {
    ADD_FAILURE() << "round " << round << ": the check did not end";
    return false;
  }

  kvapi::VirtualDriveDeleteRequest delete_vd;
  delete_vd.set_dg_id(dg_id);
  delete_vd.add_vd_ids(0);
  EXPECT_EQ((must_call<kvapi::VirtualDriveDeleteRequest, kvapi::VirtualDriveDeleteReply>(channel, "VirtualDriveDelete",
                                                                                         delete_vd)
                 .failed_vds_size()),
            0);
  kvapi::DriveGroupDeleteRequest delete_dg;
  delete_dg.add_dg_ids(dg_id);
  EXPECT_EQ((must_call<kvapi::DriveGroupDeleteRequest, kvapi::DriveGroupDeleteReply>(channel, "DriveGroupDelete",
                                                                                     delete_dg)
                 .failed_dgs_size()),
            0);
  kvapi::PhysicalDriveDeleteRequest delete_pds;
  for (const int32_t id : ids) delete_pds.add_pd_ids(id);
  const auto deleted = must_call<kvapi::PhysicalDriveDeleteRequest, kvapi::PhysicalDriveDeleteReply>(
      channel, "PhysicalDriveDelete", delete_pds);
  EXPECT_EQ(deleted.failed_pds_size(), 0) << deleted.ShortDebugString();
  return !::testing::Test::HasFailure();
}

TEST(RssStressTest, ResidentMemoryStaysFlatOverRoundsOfGroupsRebuildsChecksAndDeletes) {
  const char* rounds_text = std::getenv("KAVRI_RSS_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 40;
  ASSERT_GT(rounds, kWarmUpRounds);

  Server server;
  nlohmann::json machine = sim::default_description();
  for (auto& c : machine.at("nvme_controllers")) c["namespaces"][0]["blocks"] = kDriveBytes / 512;
  server.write_description(machine);
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log("Server listening on ", kStartLimit)) << server.service_log() << server.stderr_text();
  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());

  const auto start = std::chrono::steady_clock::now();
  const auto print = [&](const std::string& when, const Resident& r) {
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
    std::printf("%-9s %6.1f min  RSS %6ld MiB  (anonymous %6ld MiB, files %4ld MiB)\n", when.c_str(), minutes,
                r.total / 1024, r.anon / 1024, r.file / 1024);
    std::fflush(stdout);
  };
  print("start", resident(server.pid()));
  std::vector<long> curve;
  for (int round = 1; round <= rounds; ++round) {
    ASSERT_TRUE(operator_round(server, channel.get(), round)) << server.service_log();
    const Resident r = resident(server.pid());
    ASSERT_GT(r.total, 0);
    print("round " + std::to_string(round), r);
    curve.push_back(r.total);
  }
  const long baseline = curve[kWarmUpRounds - 1];
  const long last = curve.back();
  const long peak = *std::max_element(curve.begin() + kWarmUpRounds, curve.end());
  std::printf("after round %d: %ld MiB; peak after it %ld MiB; last %ld MiB\n", kWarmUpRounds, baseline / 1024,
              peak / 1024, last / 1024);
  if (kSanitized) {
    std::printf("sanitizer build: the resident size is not judged\n");
  } else {
    EXPECT_LE(peak - baseline, kAllowedGrowthKiB)
        << "resident memory grew from " << baseline << " KiB after round " << kWarmUpRounds << " to " << peak
        << " KiB by round " << rounds;
  }

  channel.reset();
  server.signal(SIGINT);
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

}  // namespace
