// Drives that fail, leave and come back, on the real kavri_server: drive groups built over
// gRPC on a machine of small NVMe drives, a seeded pattern written through the virtual
// drive's disk with kavri-sim, a member marked bad (PhysicalDriveEdit) or pulled and
// re-inserted through the control socket. The worker puts a global spare in or the
// returning member is rebuilt; DriveGroupDescribe and PhysicalDriveList show each step;
// every byte reads back, then again with another member pulled, so the reads can only come
// from what the rebuild wrote; the groups come back whole after a restart. Also a group
// initialised in the background while its virtual drive serves writes.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/kavriapi.pb.h"
#include "sim/machine/description.h"
#include "tests/e2e/e2e_server.h"

namespace {

namespace fs = std::filesystem;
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

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kVdBytes = 64 * kMiB;
constexpr uint64_t kSeed = 2424;
// Each drive 256 MiB (192 MiB of it for a group), so a rebuild of a whole member is short.
constexpr uint64_t kDriveBytes = 256 * kMiB;
constexpr auto kJobLimit = 300s;

struct Range {
  uint64_t offset;
  uint64_t length;
};
// Written before the fault, written while it happens, and the drive's last MiB.
constexpr Range kBefore{0, 16 * kMiB};
constexpr Range kDuring{16 * kMiB, 16 * kMiB};
constexpr Range kTail{kVdBytes - kMiB, kMiB};

std::vector<std::string> range_args(const char* verb, const std::string& disk, const Range& r) {
  return {verb, disk, std::to_string(r.offset), std::to_string(r.length), std::to_string(kSeed)};
}

void write_range(const Server& server, const std::string& disk, const Range& r) {
  const Tool::Result w = kavri_sim(server, range_args("write", disk, r));
  EXPECT_EQ(w.status, 0) << w.out << w.err;
}

void verify_ranges(const Server& server, const std::string& disk, const std::vector<Range>& ranges) {
  for (const Range& r : ranges) {
    const Tool::Result v = kavri_sim(server, range_args("verify", disk, r));
    EXPECT_EQ(v.status, 0) << "at " << r.offset << ": " << v.out << v.err;
  }
}

// The default machine with its six NVMe drives made small.
nlohmann::json small_machine(uint64_t drive_bytes = kDriveBytes) {
  nlohmann::json d = sim::default_description();
  for (auto& c : d.at("nvme_controllers")) c["namespaces"][0]["blocks"] = drive_bytes / 512;
  return d;
}

// A drive taken out of the machine's description: pulled while the machine was off.
void pull_from_description(const Server& server, const std::string& serial) {
  const fs::path path = server.root() / "sim" / "machine.json";
  nlohmann::json machine = nlohmann::json::parse(read_file(path));
  auto& list = machine.at("nvme_controllers");
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c.value("serial", "") == serial; }),
             list.end());
  std::ofstream(path) << machine.dump(2);
}

// What a client sees of the group and its drives at one moment.
struct View {
  kvapi::DriveGroupInfo dg;
  std::map<std::string, kvapi::PhysicalDriveState> state;  // by guid, every drive
  std::map<std::string, int32_t> dg_of;                    // by guid
};

class Rig {
 public:
  explicit Rig(Server& server) : server_(server) {}

  void boot(size_t run) {
    server_.start({"debug"});
    ASSERT_TRUE(server_.wait_for_log_count("Server listening on ", run, kStartLimit))
        << server_.service_log() << server_.stderr_text();
    channel_ = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
  }
  void stop() {
    channel_.reset();
    server_.signal(SIGINT);
    ASSERT_EQ(exit_code(server_.wait_exit(kStopLimit)), 0) << server_.service_log() << server_.stderr_text();
  }
  grpc::Channel* channel() { return channel_.get(); }

  // `count` of the offered NVMe drives become physical drives; their guids in order.
  std::vector<std::string> make_drives(int count) {
    kvapi::NVMeDriveListReply offered;
    EXPECT_TRUE(call(channel(), "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
    std::vector<std::string> guids;
    if (offered.nvme_drives_size() < count) {
      ADD_FAILURE() << "the machine offers " << offered.nvme_drives_size() << " drives";
      return guids;
    }
    kvapi::PhysicalDriveCreateRequest create;
    for (int i = 0; i < count; ++i) create.add_nvme_devs(offered.nvme_drives(i).nqn());
    kvapi::PhysicalDriveCreateReply made;
    EXPECT_TRUE(call(channel(), "PhysicalDriveCreate", create, &made).ok());
    for (const auto& pd : made.pds()) {
      EXPECT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
      ids_[pd.guid()] = pd.pd_id();
      guids.push_back(pd.guid());
    }
    return guids;
  }
  uint32_t id(const std::string& guid) { return ids_.at(guid); }

  // A group of the drives and one virtual drive of kVdBytes on it; its disk's path.
  std::string make_group(kvapi::DriveGroupMode mode, const std::vector<std::string>& guids,
                         kvapi::DriveGroupInitType init = kvapi::DGIT_DEFAULT) {
    kvapi::DriveGroupCreateRequest dg;
    dg.set_mode(mode);
    dg.set_init_type(init);
    for (const auto& g : guids) dg.add_pd_ids(id(g));
    kvapi::DriveGroupCreateReply dg_made;
    grpc::Status status = call(channel(), "DriveGroupCreate", dg, &dg_made);
    EXPECT_TRUE(status.ok()) << status.error_message() << server_.service_log();
    kvapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(dg_made.dg_id());
    vd.set_size(kVdBytes);
    kvapi::VirtualDriveCreateReply vd_made;
    status = call(channel(), "VirtualDriveCreate", vd, &vd_made);
    EXPECT_TRUE(status.ok()) << status.error_message() << server_.service_log();
    return wait_for_disk();
  }

  // The virtual drive's disk arrives with the drive, or with the group at a boot.
  std::string wait_for_disk() {
    std::string disk;
    for (int i = 0; i < 400 && disk.empty(); ++i) {
      const Tool::Result list = kavri_sim(server_, {"list"});
      disk = e2e::disk_of_size(list.out, kVdBytes);
      controller_ = e2e::controllers(list.out);
      if (disk.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(disk.empty()) << "no disk of " << kVdBytes << " bytes" << server_.service_log();
    return disk;
  }

  void edit_pd(const std::string& guid, const std::string& attr, const std::string& val) {
    kvapi::PhysicalDriveEditRequest edit;
    edit.set_pd_id(static_cast<int32_t>(id(guid)));
    edit.set_attr(attr);
    edit.set_val(val);
    kvapi::PhysicalDriveEditReply reply;
    const grpc::Status status = call(channel(), "PhysicalDriveEdit", edit, &reply);
    EXPECT_TRUE(status.ok()) << attr << " " << val << ": " << status.error_message();
  }

  // The drive's NVMe controller pulled out of the machine, or put back; its serial is the
  // end of its guid.
  std::string serial_of(const std::string& guid) const {
    for (const auto& [serial, index] : controller_) {
      if (guid.ends_with(serial)) return serial;
    }
    ADD_FAILURE() << "no controller for " << guid;
    return {};
  }
  void controller(const char* verb, const std::string& guid) {
    const auto found = controller_.find(serial_of(guid));
    ASSERT_NE(found, controller_.end());
    const Tool::Result r = kavri_sim(server_, {verb, "controller", std::to_string(found->second)});
    ASSERT_EQ(r.status, 0) << verb << " " << guid << ": " << r.out << r.err;
  }

  View view() {
    View v;
    kvapi::DriveGroupDescribeRequest describe;
    kvapi::DriveGroupDescribeReply described;
    EXPECT_TRUE(call(channel(), "DriveGroupDescribe", describe, &described).ok());
    v.dg = described.drive_group();
    kvapi::PhysicalDriveListRequest pds;
    pds.set_all(true);
    kvapi::PhysicalDriveListReply listed;
    EXPECT_TRUE(call(channel(), "PhysicalDriveList", pds, &listed).ok());
    for (const auto& pd : listed.physical_drives()) {
      v.state[pd.guid()] = pd.state();
      v.dg_of[pd.guid()] = pd.dg_id();
      ids_[pd.guid()] = pd.pd_id();
    }
    return v;
  }

  // Polls until `done` holds of a view; every view seen goes to `seen` (consecutive equal
  // group states and drive states once). False when time ran out.
  bool wait_until(const std::function<bool(const View&)>& done, std::vector<View>* seen = nullptr,
                  std::chrono::seconds limit = kJobLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      View v = view();
      if (seen != nullptr &&
          (seen->empty() || seen->back().dg.state() != v.dg.state() || seen->back().state != v.state ||
           seen->back().dg.sync_cur_pos() != v.dg.sync_cur_pos())) {
        seen->push_back(v);
      }
      if (done(v)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  Server& server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::map<std::string, uint32_t> ids_;
  std::map<std::string, int> controller_;
};

// The group states of the views in order, each once.
std::vector<kvapi::DriveGroupState> dg_states(const std::vector<View>& seen) {
  std::vector<kvapi::DriveGroupState> states;
  for (const View& v : seen) {
    if (states.empty() || states.back() != v.dg.state()) states.push_back(v.dg.state());
  }
  return states;
}
// One drive's states in order, each once.
std::vector<kvapi::PhysicalDriveState> pd_states(const std::vector<View>& seen, const std::string& guid) {
  std::vector<kvapi::PhysicalDriveState> states;
  for (const View& v : seen) {
    const auto s = v.state.count(guid) ? v.state.at(guid) : kvapi::PDS_UNKNOWN;
    if (states.empty() || states.back() != s) states.push_back(s);
  }
  return states;
}
template <class T, class Name>
std::string names(const std::vector<T>& states, Name name) {
  std::string text;
  for (T s : states) text += (text.empty() ? "" : " ") + name(s);
  return text;
}
std::string dg_trace(const std::vector<View>& seen) {
  return names(dg_states(seen), [](kvapi::DriveGroupState s) { return kvapi::DriveGroupState_Name(s); });
}
std::string pd_trace(const std::vector<View>& seen, const std::string& guid) {
  return names(pd_states(seen, guid), [](kvapi::PhysicalDriveState s) { return kvapi::PhysicalDriveState_Name(s); });
}

// `a` comes before `b` in `states`.
template <class T>
bool in_order(const std::vector<T>& states, T a, T b) {
  const auto first = std::find(states.begin(), states.end(), a);
  return first != states.end() && std::find(first, states.end(), b) != states.end();
}

// A member's controller pulled and put back: the drive goes missing and the group degraded
// while more is written; back, the drive is rebuilt (REBUILD, the group RECOVERY), then
// ONLINE in an OPTIMAL group. With the member that stayed pulled in turn, every byte reads
// from the one rebuilt.
TEST(SpareRebuildE2eTest, ARaid1MemberPulledAndReinsertedIsRebuilt) {
  Server server;
  server.write_description(small_machine());
  Rig rig(server);
  ASSERT_NO_FATAL_FAILURE(rig.boot(1));
  const std::vector<std::string> guids = rig.make_drives(2);
  ASSERT_EQ(guids.size(), 2u);
  const std::string disk = rig.make_group(kvapi::DGM_RAID1, guids);
  ASSERT_FALSE(disk.empty());
  write_range(server, disk, kBefore);

  const std::string& pulled = guids[1];
  ASSERT_NO_FATAL_FAILURE(rig.controller("remove", pulled));
  std::vector<View> seen;
  ASSERT_TRUE(rig.wait_until(
      [&](const View& v) { return v.state.at(pulled) == kvapi::PDS_MISSING && v.dg.state() == kvapi::DGS_DEGRADED; },
      &seen, 60s))
      << dg_trace(seen) << " / " << pd_trace(seen, pulled) << server.service_log();
  write_range(server, disk, kDuring);
  write_range(server, disk, kTail);

  seen.clear();
  ASSERT_NO_FATAL_FAILURE(rig.controller("insert", pulled));
  ASSERT_TRUE(rig.wait_until(
      [&](const View& v) { return v.state.at(pulled) == kvapi::PDS_ONLINE && v.dg.state() == kvapi::DGS_OPTIMAL; },
      &seen))
      << dg_trace(seen) << " / " << pd_trace(seen, pulled) << server.service_log();
  EXPECT_TRUE(in_order(pd_states(seen, pulled), kvapi::PDS_REBUILD, kvapi::PDS_ONLINE)) << pd_trace(seen, pulled);
  EXPECT_TRUE(in_order(dg_states(seen), kvapi::DGS_RECOVERY, kvapi::DGS_OPTIMAL)) << dg_trace(seen);
  verify_ranges(server, disk, {kBefore, kDuring, kTail});

  ASSERT_NO_FATAL_FAILURE(rig.controller("remove", guids[0]));
  ASSERT_TRUE(rig.wait_until([&](const View& v) { return v.state.at(guids[0]) == kvapi::PDS_MISSING; }, nullptr, 60s));
  verify_ranges(server, disk, {kBefore, kDuring, kTail});
  ASSERT_NO_FATAL_FAILURE(rig.stop());
}

struct SpareCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  int lost;  // the member that goes
  bool pull;  // pulled while the writer runs, else marked bad (PhysicalDriveEdit) before it
};

// A global spare takes the place of a member marked bad or pulled during a write: the group
// goes RECOVERY, then OPTIMAL with the spare ONLINE in it. Every byte reads back, after a
// restart too (the pulled drive still out of the machine), and with another of the old
// members pulled after that, so that the spare's rebuilt blocks are read.
void run_spare_case(const SpareCase& c) {
  SCOPED_TRACE(c.name);
  Server server;
  server.write_description(small_machine());
  Rig rig(server);
  ASSERT_NO_FATAL_FAILURE(rig.boot(1));
  std::vector<std::string> guids = rig.make_drives(c.members + 1);
  ASSERT_EQ(guids.size(), static_cast<size_t>(c.members + 1));
  const std::string spare = guids.back();
  guids.pop_back();
  const std::string disk = rig.make_group(c.mode, guids);
  ASSERT_FALSE(disk.empty());
  rig.edit_pd(spare, "hotspare", "global");
  ASSERT_EQ(rig.view().state.at(spare), kvapi::PDS_HOTSPARE);
  write_range(server, disk, kBefore);

  const std::string lost = guids[static_cast<size_t>(c.lost)];
  std::string lost_serial;
  std::vector<View> seen;
  if (c.pull) {
    lost_serial = rig.serial_of(lost);
    Tool writer(server, KAVRI_SIM_TOOL, "writer");
    ASSERT_TRUE(writer.start(range_args("write", disk, kDuring)));
    std::this_thread::sleep_for(300ms);  // into the write
    ASSERT_NO_FATAL_FAILURE(rig.controller("remove", lost));
    const Tool::Result written = writer.wait(300s);
    ASSERT_EQ(written.status, 0) << written.out << written.err << server.service_log();
  } else {
    rig.edit_pd(lost, "marker", "bad");
    write_range(server, disk, kDuring);
  }
  write_range(server, disk, kTail);

  ASSERT_TRUE(rig.wait_until(
      [&](const View& v) {
        return v.dg.state() == kvapi::DGS_OPTIMAL && v.state.at(spare) == kvapi::PDS_ONLINE && v.dg_of.at(lost) < 0;
      },
      &seen))
      << dg_trace(seen) << " / spare " << pd_trace(seen, spare) << " / lost " << pd_trace(seen, lost)
      << server.service_log();
  EXPECT_TRUE(in_order(dg_states(seen), kvapi::DGS_RECOVERY, kvapi::DGS_OPTIMAL)) << dg_trace(seen);
  EXPECT_TRUE(in_order(pd_states(seen, spare), kvapi::PDS_REBUILD, kvapi::PDS_ONLINE)) << pd_trace(seen, spare);
  const View after = rig.view();
  EXPECT_EQ(after.dg_of.at(spare), after.dg.dg_id());
  if (!c.pull) {
    EXPECT_EQ(after.state.at(lost), kvapi::PDS_UNCONFIGURED_BAD);  // failed, and out of the group
  }
  verify_ranges(server, disk, {kBefore, kDuring, kTail});

  ASSERT_NO_FATAL_FAILURE(rig.stop());
  if (c.pull) pull_from_description(server, lost_serial);
  ASSERT_NO_FATAL_FAILURE(rig.boot(2));
  const std::string again = rig.wait_for_disk();
  ASSERT_FALSE(again.empty());
  const View booted = rig.view();
  EXPECT_EQ(booted.dg.state(), kvapi::DGS_OPTIMAL) << booted.dg.DebugString();
  EXPECT_EQ(booted.state.at(spare), kvapi::PDS_ONLINE);
  EXPECT_EQ(booted.dg_of.at(spare), booted.dg.dg_id());
  verify_ranges(server, again, {kBefore, kDuring, kTail});

  // The spare's blocks are needed for every read now.
  const std::string other = guids[static_cast<size_t>(c.lost == 0 ? 1 : 0)];
  ASSERT_NO_FATAL_FAILURE(rig.controller("remove", other));
  ASSERT_TRUE(rig.wait_until([&](const View& v) { return v.state.at(other) == kvapi::PDS_MISSING; }, nullptr, 60s));
  verify_ranges(server, again, {kBefore, kDuring, kTail});
  ASSERT_NO_FATAL_FAILURE(rig.stop());
}

TEST(SpareRebuildE2eTest, AGlobalSpareReplacesARaid1MemberMarkedBad) {
  run_spare_case({"RAID1 of 2, member marked bad", kvapi::DGM_RAID1, 2, 0, false});
}

// The data survives: a RAID5 member's controller pulled while the writer runs, the spare
// rebuilt from parity.
TEST(SpareRebuildE2eTest, AGlobalSpareReplacesARaid5MemberPulledMidWrite) {
  run_spare_case({"RAID5 of 3, member pulled mid-write", kvapi::DGM_RAID5, 3, 1, true});
}

// A RAID1 group created with a background initialisation serves its virtual drive at once:
// while a writer runs, DriveGroupDescribe shows DGS_INIT and a position that moves up
// towards its end, then OPTIMAL. The bytes read back, also from the member it wrote alone.
TEST(SpareRebuildE2eTest, ABackgroundInitialisationMovesWhileTheVirtualDriveIsWritten) {
  Server server;
  // Larger drives, so that the worker's passes see the position move several times.
  server.write_description(small_machine(512 * kMiB));
  Rig rig(server);
  ASSERT_NO_FATAL_FAILURE(rig.boot(1));
  const std::vector<std::string> guids = rig.make_drives(2);
  ASSERT_EQ(guids.size(), 2u);
  const std::string disk = rig.make_group(kvapi::DGM_RAID1, guids, kvapi::DGIT_BACKGROUND);
  ASSERT_FALSE(disk.empty());
  const View created = rig.view();
  ASSERT_EQ(created.dg.state(), kvapi::DGS_INIT) << created.dg.DebugString();
  const uint64_t end = created.dg.sync_end_pos();
  ASSERT_GT(end, 0u);
  // At the lowest speed the initialisation outlasts the writer on any machine.
  kvapi::DriveGroupEditRequest slow;
  slow.set_dg_id(created.dg.dg_id());
  slow.set_attr("rebuild_speed");
  slow.set_val("low");
  kvapi::DriveGroupEditReply edited;
  ASSERT_TRUE(call(rig.channel(), "DriveGroupEdit", slow, &edited).ok());

  Tool writer(server, KAVRI_SIM_TOOL, "writer");
  ASSERT_TRUE(writer.start(range_args("write", disk, kBefore)));
  std::vector<View> seen;
  bool written_during_init = false;
  ASSERT_TRUE(rig.wait_until(
      [&](const View& v) {
        if (!writer.running() && !written_during_init) written_during_init = v.dg.state() == kvapi::DGS_INIT;
        return v.dg.state() == kvapi::DGS_OPTIMAL;
      },
      &seen))
      << dg_trace(seen) << server.service_log();
  EXPECT_EQ(writer.wait(300s).status, 0);
  EXPECT_TRUE(written_during_init) << "the initialisation ended before the writer";
  EXPECT_EQ(dg_trace(seen), "DGS_INIT DGS_OPTIMAL");
  // The positions shown during the initialisation: never back, and one at least inside the
  // range (the service shows a new one each second: a fast machine initialises these drives
  // in under two).
  std::vector<uint64_t> positions;
  for (const View& v : seen) {
    if (v.dg.state() != kvapi::DGS_INIT) continue;
    EXPECT_EQ(v.dg.sync_end_pos(), end);
    if (positions.empty() || positions.back() != v.dg.sync_cur_pos()) positions.push_back(v.dg.sync_cur_pos());
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_GE(std::count_if(positions.begin(), positions.end(), [&](uint64_t p) { return p > 0 && p < end; }), 1)
      << positions.size() << " positions, the last " << positions.back() << " of " << end;

  write_range(server, disk, kTail);
  verify_ranges(server, disk, {kBefore, kTail});
  ASSERT_NO_FATAL_FAILURE(rig.controller("remove", guids[0]));
  ASSERT_TRUE(rig.wait_until([&](const View& v) { return v.state.at(guids[0]) == kvapi::PDS_MISSING; }, nullptr, 60s));
  verify_ranges(server, disk, {kBefore, kTail});
  ASSERT_NO_FATAL_FAILURE(rig.stop());
}

}  // namespace
