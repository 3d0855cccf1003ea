// PhysicalDriveEdit and PhysicalDriveReplace over real gRPC on 127.0.0.1:0, against the
// hot-plug fixture's service: real drives, drive groups, RAID driver, storage stack and GPU
// engine of the simulated machine, its device events handled as they come.
#include <algorithm>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "kavriserver/service/hotplug_test_fixture.h"
#include "kavriserver/service/text_util.h"

namespace kavri {
namespace {

using namespace hotplug_test;

// Sends edit and replace requests through a gRPC stub to a service running on a simulated machine,
// then compares the status returned with what the service holds in memory, what its configuration
// file holds and which driver each controller is on. Small helpers send one request or read one of
// these views, and the tests chain them, so a later step often relies on the state an earlier one
// left. Several helpers take service_lock themselves, and std::mutex is not recursive, so a test
// must not call those while it holds the lock.
class PdEditTest : public HotPlugTest {
 protected:
  grpc::Status edit(int32_t pd_id, const std::string& attr, const std::string& val) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id);
    req.set_attr(attr);
    req.set_val(val);
    kvapi::PhysicalDriveEditReply reply;
    return stub_->PhysicalDriveEdit(&context, req, &reply);
  }
  // The device text goes out exactly as given, trailing blanks included, so a test can show that
  // the service trims them. It may be an identifier or a device path; the service resolves the two
  // differently.
  grpc::Status replace(int32_t old_pd, const std::string& new_dev) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(old_pd);
    req.set_new_dev_id(new_dev);
    kvapi::PhysicalDriveReplaceReply reply;
    const grpc::Status s = stub_->PhysicalDriveReplace(&context, req, &reply);
    settle();  // the bindings' events, handled before the test looks
    return s;
  }
  // The drive's role as the describe call reports it. The attribute must be present even for a
  // drive with no role, where it is empty, since at() does not accept a missing key.
  std::string spare_text(int32_t pd_id) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(pd_id);
    kvapi::PhysicalDriveDescribeReply reply;
    EXPECT_TRUE(stub_->PhysicalDriveDescribe(&context, req, &reply).ok());
    return reply.physical_drive().attrs().at("hotspare");
  }
  // The configuration file's hot-spare lists, as "group:pd_id" words.
  std::vector<std::string> stored_spares() {
    // Parsed from the file on disk and not from the service's memory, so a change that was never
    // saved does not show up here. A global spare is stored under group -1: drive 5 gives "-1:5".
    std::string bytes;
    EXPECT_EQ(read_whole_file(kavri_conf_path(), &bytes, false), 0);
    kvapi::KavriConfig record;
    EXPECT_TRUE(record.ParseFromString(bytes));
    std::vector<std::string> words;
    for (const auto& [dg, list] : record.hotspares()) {
      for (const std::string& guid : list.pd_guids()) {
        words.push_back(std::to_string(dg) + ":" + std::to_string(pd_of(guid)));
      }
    }
    // Protobuf maps have no defined iteration order, so the words are sorted before a test
    // compares them with a fixed list.
    std::sort(words.begin(), words.end());
    return words;
  }
  // The drive map is keyed by guid, so an id is found by walking it under the lock. An id that no
  // drive has gives an empty string.
  std::string guid_of(int32_t pd_id) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    for (const auto& [guid, pd] : service_->pds) {
      if (pd->pd_id == pd_id) return guid;
    }
    return {};
  }
  // Asks the group itself for the size a member needs, so the expected "too small" texts follow
  // the fixture's sizes instead of repeating a number.
  uint64_t required(int32_t dg_id) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    return service_->dgs.at(dg_id)->pd_required_sects();
  }
  std::vector<int32_t> members(int32_t dg_id) {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    std::vector<int32_t> ids;
    // An empty slot becomes -1 instead of being skipped, so comparing two of these lists checks
    // each member's position as well as its id.
    for (const auto& pd : service_->dgs.at(dg_id)->members) ids.push_back(pd ? pd->pd_id : -1);
    return ids;
  }
};

// Each request against a drive in a given state: the answer, and what it changed.
TEST_F(PdEditTest, RequestsByDriveState) {
  const int32_t member = pd_of(nqn(kMember));
  const int32_t loose = pd_of(nqn(kLoose));
  const int32_t scsi_loose = pd_of(wwid(kScsiLoose));
  // A state of 0 marks a row whose drive does not exist, so nothing is looked up after the
  // request.
  struct Row {
    int32_t pd_id;
    std::string attr, val;
    grpc::StatusCode code;
    std::string text;
    int32_t state;  // the drive's state after the request
    bool kicks;
  };
  const auto id = [](int32_t pd) { return "PD" + std::to_string(pd); };
  // The rows run in order against the same drives and build on each other: the second "offline" is
  // refused only because the row before it took the member offline, and "online" then leads to a
  // rebuild. Marker names match in either case ("OFFLINE" is accepted), while attribute names and
  // the locating values must match exactly, so "MARKER" and "START" are refused.
  const std::vector<Row> rows = {
      {99, "marker", "offline", grpc::StatusCode::NOT_FOUND, "PD99 not found", 0, false},
      {loose, "MARKER", "offline", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: MARKER",
       kvapi::PDS_UNCONFIGURED_GOOD, false},
      {loose, "marker", "sideways", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker", kvapi::PDS_UNCONFIGURED_GOOD,
       false},
      {loose, "marker", "good", grpc::StatusCode::FAILED_PRECONDITION, id(loose) + " not in valid state: unconfigured good",
       kvapi::PDS_UNCONFIGURED_GOOD, false},
      {loose, "locating", "START", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: START",
       kvapi::PDS_UNCONFIGURED_GOOD, false},
      {member, "hotspare", "global", grpc::StatusCode::FAILED_PRECONDITION, id(member) + " not in valid state: online",
       kvapi::PDS_ONLINE, false},
      // An unconfigured drive marked bad: written, no kick.
      {scsi_loose, "marker", "bad", grpc::StatusCode::OK, "", kvapi::PDS_UNCONFIGURED_BAD, false},
      {scsi_loose, "marker", "good", grpc::StatusCode::OK, "", kvapi::PDS_UNCONFIGURED_GOOD, false},
      // A member taken out of service and back: each kicks.
      {member, "marker", "OFFLINE", grpc::StatusCode::OK, "", kvapi::PDS_OFFLINE, true},
      {member, "marker", "offline", grpc::StatusCode::FAILED_PRECONDITION, id(member) + " not in valid state: offline",
       kvapi::PDS_OFFLINE, false},
      {member, "marker", "online", grpc::StatusCode::OK, "", kvapi::PDS_REBUILD, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.pd_id) + " " + row.attr + " " + row.val);
    const uint64_t version = requested_version();
    const grpc::Status s = edit(row.pd_id, row.attr, row.val);
    EXPECT_EQ(s.error_code(), row.code);
    EXPECT_EQ(s.error_message(), row.text);
    // Comparing the two booleans catches both a missing kick and an unwanted one. A marker change
    // on a drive that is in no group returns before the kick, so only the member's accepted
    // changes raise the version.
    EXPECT_EQ(requested_version() > version, row.kicks);
    if (row.state == 0) continue;
    const std::string guid = guid_of(row.pd_id);
    EXPECT_EQ(state_of(guid), row.state) << pd_state_name(state_of(guid));
    // Only an accepted request saves the drive, so the flags in the stored record are compared
    // with the live drive's in that case alone.
    if (s.ok()) {
      EXPECT_EQ(stored(row.pd_id).flags(), drive(guid)->flags) << "the record written";
    }
  }
}

TEST_F(PdEditTest, HotspareListsAndLocate) {
  const int32_t loose = pd_of(nqn(kLoose));
  struct Row {
    std::string val;
    std::string described;
    std::vector<std::string> stored;
  };
  const std::string p = std::to_string(loose);
  // Each value replaces the drive's whole list, because the service removes the drive from the
  // spares before adding it again. "0, 2" therefore leaves only group 0, "global" then drops that
  // group, and "0x1" is read as hexadecimal and gives group 1.
  const std::vector<Row> rows = {
      {"0, 2", "0", {"0:" + p}},  // 2 names no group
      {"global", "global", {"-1:" + p}},
      {"0x1", "1", {"1:" + p}},
      {"none", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.val);
    const grpc::Status s = edit(loose, "hotspare", row.val);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(spare_text(loose), row.described);
    EXPECT_EQ(stored_spares(), row.stored);
    // The drive's state follows its list: with at least one entry it is a hot spare, with none it
    // is unconfigured good again.
    EXPECT_EQ(state_of(nqn(kLoose)), row.stored.empty() ? kvapi::PDS_UNCONFIGURED_GOOD : kvapi::PDS_HOTSPARE);
  }
  EXPECT_TRUE(log_.has(spdlog::level::warn, "Invalid DG ID for hotspare: 2"));

  // A token that is no number is refused, named, and the roles stay; the empty value is none.
  ASSERT_TRUE(edit(loose, "hotspare", "1").ok());
  // Long enough that the refusal has to quote it in the shortened form client_value() gives, which
  // is why the expected token below goes through that function too.
  const std::string long_token(70000, '9');
  struct Refused {
    std::string val, token;
  };
  // One bad token refuses the whole value, even next to a valid one as in "1, banana", whereas a
  // well-formed number that names no group is only skipped with a warning. "08" fails because a
  // leading 0 means octal, which has no digit 8; "0x" and "+" have no digits at all; the tab in
  // "\t1" is not a separator, so it stays in the token; "global" counts only when it stands alone.
  const std::vector<Refused> refused = {
      {"banana", "banana"}, {"DG0", "DG0"},  {"0x", "0x"},         {"1, banana", "banana"},
      {"08", "08"},         {"\t1", "\t1"}, {"+", "+"},           {"global, 1", "global"},
      {"1 " + long_token + "x", client_value(long_token + "x")},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(log_safe(client_value(row.val)));
    // Cleared for each row, so the warning checked below can only come from this request.
    log_.clear();
    const grpc::Status s = edit(loose, "hotspare", row.val);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "Hot-spare value \"" + row.token +
                                     "\" is no drive-group id: give \"global\", \"none\", or drive-group ids such "
                                     "as \"0, 2\"; nothing was changed");
    EXPECT_TRUE(log_.has(spdlog::level::warn, "PhysicalDriveEdit: " + log_safe(s.error_message())));
    // Group 1 was set before the loop, and every refusal must leave it in place both in the reply
    // and in the file.
    EXPECT_EQ(spare_text(loose), "1");
    EXPECT_EQ(stored_spares(), std::vector<std::string>{"1:" + p});
  }
  ASSERT_TRUE(edit(loose, "hotspare", "").ok());
  EXPECT_EQ(spare_text(loose), "");
  EXPECT_TRUE(stored_spares().empty());
  EXPECT_EQ(state_of(nqn(kLoose)), kvapi::PDS_UNCONFIGURED_GOOD);

  const std::string devpath = drive(nqn(kLoose))->devpath;
  ASSERT_TRUE(edit(loose, "locating", "start").ok());
  EXPECT_NE(stored(loose).flags() & kvapi::PDF_LOCATING, 0u);
  ASSERT_TRUE(edit(loose, "locating", "stop").ok());
  EXPECT_EQ(stored(loose).flags() & kvapi::PDF_LOCATING, 0u);
  // Only the last two LED calls are compared, since earlier steps may have made calls of their
  // own. Starting asks for the locate pattern and stopping sets the LED back to the drive's state.
  // The size check comes first because end() - 2 needs two entries.
  const std::vector<std::string> calls = leds_->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"locate " + devpath, "state " + devpath}));
}

// Every refusal of a replacement in the order the checks run, each changing nothing.
TEST_F(PdEditTest, ReplaceRefusalsInCheckOrder) {
  const int32_t member = pd_of(nqn(kMember));
  const int32_t loose = pd_of(nqn(kLoose));
  const int32_t scsi_member = pd_of(wwid(kScsiMember));
  // The raw bytes of the file, so the comparison after the loop notices any rewrite, even one that
  // changes a single field.
  const std::string file_before = [] {
    std::string bytes;
    read_whole_file(kavri_conf_path(), &bytes, false);
    return bytes;
  }();
  // Has the form of a device path but names no disk, so it takes the path lookup and not the
  // identifier lookup, and gets that branch's text.
  const std::string absent_path = "\\\\?\\scsi#disk&ven_none&prod_absent#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  struct Row {
    int32_t old_pd;
    std::string new_dev;
    grpc::StatusCode code;
    std::string text;
  };
  const std::string long_id(65536, 'w');
  // Each row passes the checks before the one it is meant to hit, so a change in the order of the
  // checks shows up as a different text. kTiny gives 0 sectors because a device below 128 MiB
  // counts as having none. kScsiShort offers 327680 sectors of 512 bytes, which is 160 MiB, after
  // 64 MiB are kept for metadata. The last row reaches the state check only because the member is
  // still online.
  const std::vector<Row> before_offline = {
      // No identifier holds a control byte: refused before any lookup could log it.
      {member, "nqn.2024-01.org.kavri.test:hp:\x1b[2J", grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid device identifier \"nqn.2024-01.org.kavri.test:hp:\x1b[2J\": it holds control characters; give "
       "the device's identifier or path as NVMeDriveList or SCSIDriveList shows it"},
      {member, long_id, grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid device identifier \"" + std::string(kClientValueBytes, 'w') +
           "... (65536 bytes)\": it is longer than any device's; give the device's identifier or path as "
           "NVMeDriveList or SCSIDriveList shows it"},
      {member, absent_path, grpc::StatusCode::NOT_FOUND, "Not found device path " + absent_path},
      {member, "nqn.2024-01.org.kavri.test:hp:absent", grpc::StatusCode::NOT_FOUND,
       "Not found device guid nqn.2024-01.org.kavri.test:hp:absent"},
      {member, scsi_path(kScsiMounted), grpc::StatusCode::FAILED_PRECONDITION,
       "Device " + wwid(kScsiMounted) + " is busy"},
      {99, nqn(kSpare), grpc::StatusCode::NOT_FOUND, "PD99 not found"},
      {member, scsi_path(kScsiShort) + " \t\r\n", grpc::StatusCode::UNAVAILABLE,
       "New device " + scsi_path(kScsiShort) + " type SCSI not match PD" + std::to_string(member) + " type NVME_PCI"},
      {loose, nqn(kSpare), grpc::StatusCode::FAILED_PRECONDITION,
       "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" desired PD"},
      {member, nqn(kTiny), grpc::StatusCode::FAILED_PRECONDITION, nqn(kTiny) + " is too small (0 < " + std::to_string(required(0)) + ")"},
      // Whole it would pass; its drive keeps its last 64 MiB.
      {scsi_member, scsi_path(kScsiShort), grpc::StatusCode::FAILED_PRECONDITION,
       scsi_path(kScsiShort) + " is too small (327680 < " + std::to_string(required(1)) + ")"},
      {scsi_member, wwid(kScsiLoose), grpc::StatusCode::ALREADY_EXISTS,
       "New device " + wwid(kScsiLoose) + " has already created"},
      {member, nqn(kSpare), grpc::StatusCode::FAILED_PRECONDITION,
       "PD" + std::to_string(member) + " not in FAILED|OFFLINE|MISSING state"},
  };
  for (const Row& row : before_offline) {
    SCOPED_TRACE(row.new_dev);
    const uint64_t version = requested_version();
    const grpc::Status s = replace(row.old_pd, row.new_dev);
    EXPECT_EQ(s.error_code(), row.code);
    EXPECT_EQ(s.error_message(), row.text);
    EXPECT_EQ(requested_version(), version);
  }
  std::string file_after;
  read_whole_file(kavri_conf_path(), &file_after, false);
  EXPECT_EQ(file_after, file_before);
  // The first row sent an escape byte. The client gets it back unchanged in its error text, but no
  // log line may contain it raw.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << log_safe(line.text);
  // Several rows named this device, yet none may have taken its controller from the inbox driver.
  EXPECT_TRUE(on_inbox(nqn(kSpare)));
  EXPECT_EQ(state_of(nqn(kMember)), kvapi::PDS_ONLINE);

  // The system disk holds the Windows volume: refused as busy before anything else.
  ASSERT_TRUE(edit(scsi_member, "marker", "offline").ok());
  // The busy check runs before the old drive is even looked up, so the expected text is "is busy"
  // and not the "is used by rootfs." of a much later check.
  const std::string system_disk = *get_system_disk_ids().begin();
  const grpc::Status s = replace(scsi_member, system_disk);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "Device " + system_disk + " is busy");
  EXPECT_EQ(members(1)[0], scsi_member);
}

// A replaced member: the same id, index and uuid under the new device, rebuilding; 10008
// then 10007; the old controller back on the inbox driver; the configuration written.
TEST_F(PdEditTest, ReplaceSucceeds) {
  const int32_t member = pd_of(nqn(kMember));
  const std::vector<int32_t> before = members(0);
  const uint64_t uuid = drive(nqn(kMember))->uuid;
  ASSERT_TRUE(edit(member, "marker", "offline").ok());
  // Counted after the member went offline, so the two differences below cover the replacement
  // alone.
  const size_t deleted = events(10008).size();
  const size_t created = events(10007).size();
  const uint64_t version = requested_version();

  const grpc::Status s = replace(member, nqn(kSpare) + "  ");
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_GT(requested_version(), version);
  // The new drive takes over the old id and is inserted at the index the old one left, so the list
  // must be identical and not merely hold the same ids.
  EXPECT_EQ(members(0), before);
  EXPECT_FALSE(drive(nqn(kMember)));
  ASSERT_TRUE(drive(nqn(kSpare)));
  EXPECT_EQ(pd_of(nqn(kSpare)), member);
  // The uuid is handed from the old drive to the creation request, so it survives the change of
  // device although the guid does not.
  EXPECT_EQ(drive(nqn(kSpare))->uuid, uuid);
  EXPECT_EQ(state_of(nqn(kSpare)), kvapi::PDS_REBUILD);
  EXPECT_EQ(drive(nqn(kSpare))->dg_id, 0);
  EXPECT_TRUE(on_inbox(nqn(kMember)));
  EXPECT_EQ(stored(member).guid(), nqn(kSpare));
  EXPECT_EQ(stored(member).uuid(), uuid);
  const std::vector<std::string> del = events(10008), cre = events(10007);
  ASSERT_EQ(del.size(), deleted + 1);
  ASSERT_EQ(cre.size(), created + 1);
  EXPECT_EQ(del.back(), std::to_string(member));
  EXPECT_EQ(cre.back(), std::to_string(member));
}

// The new drive cannot serve (fewer queues than the kernels of a group with a virtual
// drive run with): the creation's answer, and the old drive back at its place in the state
// it had, its record and the queue count as before the call.
TEST_F(PdEditTest, ReplaceRecoversTheOldDrive) {
  // The group needs a virtual drive for the queue count to matter; the creation then refuses a
  // device with fewer queues than the count in use.
  ASSERT_TRUE(create_vd(0).ok());
  const int32_t member = pd_of(nqn(kMember));
  const std::vector<int32_t> before = members(0);
  const uint64_t uuid = drive(nqn(kMember))->uuid;
  ASSERT_TRUE(edit(member, "marker", "offline").ok());
  {
    // The inner scope releases the lock before the replacement is sent; the service takes the same
    // lock in that call and would otherwise wait forever. 65 is above the 8 queues of the new
    // device, so its creation has to fail.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    service_->pd_io_queue_count = 65;  // as after a start without the few-queue drive
  }
  const uint64_t version = requested_version();
  const kvapi::PhysicalDriveConfig record_before = stored(member);

  const grpc::Status s = replace(member, nqn(kSpareFewQueues));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "Failed to prepare PD: too few io queues 8");
  // The recovered drive is offline, so the recovery queues no initialisation for it, and a failed
  // replacement does not kick the GPU thread.
  EXPECT_EQ(requested_version(), version) << "prepared at the next kick";
  EXPECT_EQ(members(0), before);
  ASSERT_TRUE(drive(nqn(kMember)));
  EXPECT_EQ(pd_of(nqn(kMember)), member);
  EXPECT_EQ(drive(nqn(kMember))->uuid, uuid);
  EXPECT_EQ(drive(nqn(kMember))->dg_id, 0);
  EXPECT_FALSE(drive(nqn(kSpareFewQueues)));
  EXPECT_TRUE(on_inbox(nqn(kSpareFewQueues)));
  EXPECT_FALSE(on_inbox(nqn(kMember))) << "bound again by its construction";
  // Compares the whole record field by field, so a recovery that restored the guid but lost a flag
  // or the uuid would still fail here.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stored(member), record_before))
      << stored(member).DebugString();
  // The old drive object is gone by then and a new one is built from the stored record, so the
  // offline mark has to come back from that record.
  EXPECT_EQ(state_of(nqn(kMember)), kvapi::PDS_OFFLINE);
  // Taken only now, because helpers used above lock the same mutex.
  std::lock_guard<std::mutex> lock(service_->service_lock);
  EXPECT_EQ(service_->pd_io_queue_count, 65u);
}

// The root fills between the replacement's check of it and its save: the call says the drive
// is not replaced, and memory, the file and the driver hold the old drive at its place.
TEST_F(PdEditTest, ReplaceWhoseSaveFailsPutsTheOldDriveBack) {
  const int32_t member = pd_of(nqn(kMember));
  const std::vector<int32_t> before = members(0);
  ASSERT_TRUE(edit(member, "marker", "offline").ok());

  // The service inserts the new drive into the group before it writes the configuration, so this
  // failure arrives at the latest point, when the recovery has a new member to take out as well as
  // an old one to put back.
  machine_->faults().fail_nth("WriteFile", 2, ERROR_DISK_FULL);  // the first is the check
  const grpc::Status s = replace(member, nqn(kSpare));
  // Cleared before the checks, so the fault cannot reach anything that runs after the call.
  machine_->faults().clear();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "PD" + std::to_string(member) +
                                   " not replaced: Failed to save the configuration: the file system of the "
                                   "server's root is full; it is back in DG0");
  EXPECT_EQ(members(0), before);
  ASSERT_TRUE(drive(nqn(kMember)));
  EXPECT_EQ(drive(nqn(kMember))->dg_id, 0);
  EXPECT_FALSE(drive(nqn(kSpare)));
  // The new drive was fully created here, so the recovery itself has to release it and unbind its
  // controller.
  EXPECT_TRUE(on_inbox(nqn(kSpare))) << "given back to Windows";
  EXPECT_EQ(stored(member).guid(), nqn(kMember)) << "the file as it was";
  std::lock_guard<std::mutex> lock(service_->service_lock);
  // Looks at the record in memory, which the replacement had already changed. If it were not
  // restored, the next successful save of any other change would write the new device into the
  // file.
  const auto record = service_->config->record().pd_map_v3().find(member);
  ASSERT_NE(record, service_->config->record().pd_map_v3().end());
  EXPECT_EQ(record->second.guid(), nqn(kMember)) << "memory as the file";
}

}  // namespace
}  // namespace kavri
