// Hostile requests against the real kavri_server: a million ids in every method that takes a
// list, answered within the call with one log line each and nothing changed; control bytes
// in every string field of a request that reaches a log, which must reach neither log raw;
// and a 64 KiB value repeated in a refusal, cut so that the answer's text reaches the client.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kavriserver/common/kavriapi.pb.h"
#include "tests/e2e/e2e_server.h"

namespace {

namespace fs = std::filesystem;
using e2e::call;
using e2e::exit_code;
using e2e::kAddress;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::Server;

constexpr int kMillion = 1'000'000;

// Control bytes a client could use to forge or hide log lines: an escape sequence, a line
// end followed by a line of its own, a NUL.
constexpr char kInjectedBytes[] = "\x1b[31m\r\nERROR forged line\0tail";
const std::string kInjected(kInjectedBytes, sizeof(kInjectedBytes) - 1);

// A method of the API called by name; only the answer's status is of interest.
template <class Request, class Reply = kvapi::Void>
grpc::Status send(grpc::Channel* channel, const std::string& method, const Request& req) {
  Reply reply;
  return call(channel, method, req, &reply);
}

class HostileE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start({"debug"});
    ASSERT_TRUE(server_.wait_for_log(std::string("Server listening on ") + kAddress, kStartLimit))
        << server_.service_log() << server_.stderr_text();
    channel_ = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    channel_.reset();
    server_.signal(SIGINT);
    EXPECT_EQ(exit_code(server_.wait_exit(kStopLimit)), 0) << server_.stderr_text();
  }

  // One NVMe drive made, a RAID0 group of it and a virtual drive, so that the edits reach
  // their attribute and value checks.
  void make_group() {
    kvapi::NVMeDriveListReply offered;
    ASSERT_TRUE(call(channel_.get(), "NVMeDriveList", kvapi::NVMeDriveListRequest(), &offered).ok());
    ASSERT_GE(offered.nvme_drives_size(), 1);
    kvapi::PhysicalDriveCreateRequest create;
    create.add_nvme_devs(offered.nvme_drives(0).nqn());
    kvapi::PhysicalDriveCreateReply made;
    ASSERT_TRUE(call(channel_.get(), "PhysicalDriveCreate", create, &made).ok());
    ASSERT_EQ(made.pds(0).code(), 0) << made.pds(0).error_message();
    pd_id_ = made.pds(0).pd_id();
    kvapi::DriveGroupCreateRequest dg;
    dg.set_mode(kvapi::DGM_RAID0);
    dg.add_pd_ids(static_cast<uint32_t>(pd_id_));
    kvapi::DriveGroupCreateReply dg_made;
    const grpc::Status status = call(channel_.get(), "DriveGroupCreate", dg, &dg_made);
    ASSERT_TRUE(status.ok()) << status.error_message();
    kvapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(dg_made.dg_id());
    vd.set_size(1ull << 20);
    kvapi::VirtualDriveCreateReply vd_made;
    ASSERT_TRUE(call(channel_.get(), "VirtualDriveCreate", vd, &vd_made).ok());
  }

  // What a client can see of the system: every listing.
  std::string listings() {
    std::string all;
    kvapi::PhysicalDriveListRequest pds;
    pds.set_all(true);
    kvapi::PhysicalDriveListReply pd_list;
    EXPECT_TRUE(call(channel_.get(), "PhysicalDriveList", pds, &pd_list).ok());
    kvapi::DriveGroupListRequest dgs;
    dgs.set_all(true);
    kvapi::DriveGroupListReply dg_list;
    EXPECT_TRUE(call(channel_.get(), "DriveGroupList", dgs, &dg_list).ok());
    kvapi::VirtualDriveListRequest vds;
    vds.set_all(true);
    kvapi::VirtualDriveListReply vd_list;
    EXPECT_TRUE(call(channel_.get(), "VirtualDriveList", vds, &vd_list).ok());
    kvapi::CCDescribeReply cc;
    EXPECT_TRUE(call(channel_.get(), "CCDescribe", kvapi::Void(), &cc).ok());
    cc.clear_next_schedule_epoch();
    return pd_list.SerializeAsString() + dg_list.SerializeAsString() + vd_list.SerializeAsString() +
           cc.SerializeAsString();
  }

  uint64_t log_bytes() const {
    const fs::path logs = server_.install_folder() / "logs";
    return fs::file_size(logs / "kavri_server.log") + fs::file_size(logs / "kavri_server.stdout.log");
  }

  Server server_;
  std::shared_ptr<grpc::Channel> channel_;
  int32_t pd_id_ = -1;
};

// Every list a request carries, a million entries long (short ones, so that the message
// stays within gRPC's 4 MiB): refused INVALID_ARGUMENT within the call where the objects
// cannot be that many, with one log line for the request; the methods that do nothing with
// their list answer as they do for any. Nothing changes, and the logs grow by a few lines,
// not a line an id.
TEST_F(HostileE2eTest, AMillionIdsInEveryListTakingMethod) {
  ASSERT_NO_FATAL_FAILURE(make_group());
  const std::string before = listings();
  const uint64_t logged_before = log_bytes();
  const auto ids = [](auto add) {
    for (int i = 0; i < kMillion; ++i) add(i);
  };
  struct Row {
    std::string what;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string line;  // the log line's text (after the prefix); empty when none is written
  };
  grpc::Channel* c = channel_.get();
  const auto too_many = [](const std::string& entries, int most, const std::string& objects) {
    return std::to_string(kMillion) + " " + entries + " given, but at most " + std::to_string(most) + " " + objects +
           " can exist: send at most " + std::to_string(most) + "; nothing was changed";
  };
  const std::vector<Row> rows = {
      {"PhysicalDriveCreate nvme_devs",
       [&] {
         kvapi::PhysicalDriveCreateRequest req;
         ids([&](int) { req.add_nvme_devs("x"); });
         return send<kvapi::PhysicalDriveCreateRequest, kvapi::PhysicalDriveCreateReply>(c, "PhysicalDriveCreate", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "PDCreate: " + too_many("devices", 32, "physical drives")},
      {"PhysicalDriveCreate pd_ids",
       [&] {
         kvapi::PhysicalDriveCreateRequest req;
         req.add_nvme_devs("x");
         ids([&](int i) { req.add_pd_ids(i); });
         return send<kvapi::PhysicalDriveCreateRequest, kvapi::PhysicalDriveCreateReply>(c, "PhysicalDriveCreate", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "PDCreate: " + too_many("drive ids", 32, "physical drives")},
      {"PhysicalDriveDelete",
       [&] {
         kvapi::PhysicalDriveDeleteRequest req;
         ids([&](int i) { req.add_pd_ids(static_cast<uint32_t>(i)); });
         return send<kvapi::PhysicalDriveDeleteRequest, kvapi::PhysicalDriveDeleteReply>(c, "PhysicalDriveDelete", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "DeletePD: " + too_many("drive ids", 32, "physical drives")},
      {"DriveGroupCreate",
       [&] {
         kvapi::DriveGroupCreateRequest req;
         req.set_mode(kvapi::DGM_RAID0);
         ids([&](int i) { req.add_pd_ids(static_cast<uint32_t>(i)); });
         return send<kvapi::DriveGroupCreateRequest, kvapi::DriveGroupCreateReply>(c, "DriveGroupCreate", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "CreateDG: " + too_many("drive ids", 32, "physical drives")},
      {"DriveGroupDelete",
       [&] {
         kvapi::DriveGroupDeleteRequest req;
         ids([&](int i) { req.add_dg_ids(static_cast<uint32_t>(i)); });
         return send<kvapi::DriveGroupDeleteRequest, kvapi::DriveGroupDeleteReply>(c, "DriveGroupDelete", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "DeleteDG: " + too_many("drive-group ids", 4, "drive groups")},
      {"DriveGroupList",
       [&] {
         kvapi::DriveGroupListRequest req;
         ids([&](int i) { req.add_dg_ids(i); });
         return send<kvapi::DriveGroupListRequest, kvapi::DriveGroupListReply>(c, "DriveGroupList", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "ListDG: " + too_many("drive-group ids", 4, "drive groups")},
      {"VirtualDriveDelete",
       [&] {
         kvapi::VirtualDriveDeleteRequest req;
         ids([&](int i) { req.add_vd_ids(static_cast<uint32_t>(i)); });
         return send<kvapi::VirtualDriveDeleteRequest, kvapi::VirtualDriveDeleteReply>(c, "VirtualDriveDelete", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "DeleteVD: " + too_many("virtual-drive ids", 8, "virtual drives in a drive group")},
      {"VirtualDriveList",
       [&] {
         kvapi::VirtualDriveListRequest req;
         ids([&](int i) { req.add_vd_ids(i); });
         return send<kvapi::VirtualDriveListRequest, kvapi::VirtualDriveListReply>(c, "VirtualDriveList", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "VirtualDriveList: " + too_many("virtual-drive ids", 8, "virtual drives in a drive group")},
      {"CCSetExcludedDGs",
       [&] {
         kvapi::CCSetExcludedDGsRequest req;
         ids([&](int i) { req.add_dg_ids(static_cast<uint32_t>(i)); });
         return send(c, "CCSetExcludedDGs", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "CCSetExcludedDGs: " + too_many("drive-group ids", 4, "drive groups")},
      {"CCStartManualTask",
       [&] {
         kvapi::CCStartManualTaskRequest req;
         ids([&](int i) { req.add_dg_ids(static_cast<uint32_t>(i)); });
         return send(c, "CCStartManualTask", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "CCStartManualTask: " + too_many("drive-group ids", 4, "drive groups")},
      {"PhysicalDriveEdit hotspare",
       [&] {
         kvapi::PhysicalDriveEditRequest req;
         req.set_pd_id(pd_id_);
         req.set_attr("hotspare");
         ids([&](int) { req.mutable_val()->append("9,"); });
         return send<kvapi::PhysicalDriveEditRequest, kvapi::PhysicalDriveEditReply>(c, "PhysicalDriveEdit", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "PhysicalDriveEdit: " + too_many("hot-spare tokens", 5, "spare roles (4 drive groups and global)")},
      {"ConfigEdit LED slots",
       [&] {
         kvapi::ConfigEditRequest req;
         req.set_type(kvapi::CT_LED);
         ids([&](int i) { req.mutable_led_conf()->add_led_bdf(static_cast<uint32_t>(i)); });
         return send<kvapi::ConfigEditRequest, kvapi::ConfigEditReply>(c, "ConfigEdit", req);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "ConfigEdit: LED config refused: 1000000 slot locations and 0 domains given; at most 32 slots; nothing was "
       "changed"},
      // The target methods keep nothing: their lists are read by no one.
      {"NVMeoFTargetDelete",
       [&] {
         kvapi::NVMeoFTargetDeleteRequest req;
         ids([&](int i) { req.add_port_ids(i); });
         return send<kvapi::NVMeoFTargetDeleteRequest, kvapi::NVMeoFTargetDeleteReply>(c, "NVMeoFTargetDelete", req);
       },
       grpc::StatusCode::OK, ""},
      {"NVMeoFTargetExport",
       [&] {
         kvapi::NVMeoFTargetExportRequest req;
         ids([&](int i) { req.add_port_ids(i); });
         return send<kvapi::NVMeoFTargetExportRequest, kvapi::NVMeoFTargetExportReply>(c, "NVMeoFTargetExport", req);
       },
       grpc::StatusCode::OK, ""},
      {"NVMeoFTargetUnexport",
       [&] {
         kvapi::NVMeoFTargetUnexportRequest req;
         ids([&](int i) { req.add_port_ids(i); });
         return send<kvapi::NVMeoFTargetUnexportRequest, kvapi::NVMeoFTargetUnexportReply>(c, "NVMeoFTargetUnexport",
                                                                                           req);
       },
       grpc::StatusCode::OK, ""},
      {"RemoteTargetDisconnect",
       [&] {
         kvapi::RemoteTargetDisconnectRequest req;
         ids([&](int i) { req.add_target_ids(static_cast<uint32_t>(i)); });
         return send<kvapi::RemoteTargetDisconnectRequest, kvapi::RemoteTargetDisconnectReply>(
             c, "RemoteTargetDisconnect", req);
       },
       grpc::StatusCode::UNIMPLEMENTED, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const grpc::Status s = row.call();
    EXPECT_EQ(s.error_code(), row.code) << s.error_message();
    if (row.line.empty()) continue;
    const size_t colon = row.line.find(": ");
    EXPECT_EQ(s.error_message(), row.line.substr(colon + 2));
    EXPECT_EQ(Server::occurrences(server_.service_log(), row.line + "\n"), 1u) << "one line in the service log";
    EXPECT_EQ(Server::occurrences(server_.stdout_log(), row.line + "\n"), 1u) << "one line in the stdout log";
  }
  EXPECT_EQ(listings(), before) << "nothing changed";
  // Twelve refusals, each a line of about 200 bytes in each log; a line an id would be tens
  // of megabytes.
  EXPECT_LT(log_bytes() - logged_before, 64u * 1024) << server_.service_log().substr(0, 4096);
}

// Control bytes in every string field of a request that reaches a log, and a 64 KiB value
// repeated by a refusal. Neither log holds a raw escape, carriage return or NUL afterwards,
// nor a forged line; the refusals name their value cut to 256 bytes.
TEST_F(HostileE2eTest, ClientTextReachesTheLogsEscapedAndTheAnswersCut) {
  ASSERT_NO_FATAL_FAILURE(make_group());
  grpc::Channel* c = channel_.get();
  const std::string bad = "bad" + kInjected;
  std::vector<std::pair<std::string, grpc::Status>> answers;
  const auto sent = [&](const std::string& what, const grpc::Status& s) { answers.emplace_back(what, s); };

  {
    kvapi::PhysicalDriveCreateRequest req;
    for (const std::string& dev : {"nqn.2024-01.org.kavri:" + bad, "naa.5000" + bad, "kavri.fake:" + bad,
                                   "kavri.blk:\\\\.\\PHYSICALDRIVE9" + bad, "\\\\?\\scsi#disk" + bad, bad}) {
      req.add_nvme_devs(dev);
    }
    kvapi::PhysicalDriveCreateReply reply;
    const grpc::Status s = call(c, "PhysicalDriveCreate", req, &reply);
    sent("PhysicalDriveCreate", s);
    ASSERT_EQ(reply.pds_size(), req.nvme_devs_size());
    for (const auto& r : reply.pds()) EXPECT_EQ(r.code(), grpc::StatusCode::INVALID_ARGUMENT) << r.error_message();
  }
  {
    kvapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(pd_id_);
    req.set_new_dev_id(bad);
    sent("PhysicalDriveReplace", send<kvapi::PhysicalDriveReplaceRequest, kvapi::PhysicalDriveReplaceReply>(
                                     c, "PhysicalDriveReplace", req));
  }
  for (const auto& [attr, val] : std::vector<std::pair<std::string, std::string>>{
           {bad, bad}, {"marker", bad}, {"hotspare", bad}, {"hotspare", "1, " + bad}, {"locating", bad}}) {
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id_);
    req.set_attr(attr);
    req.set_val(val);
    sent("PhysicalDriveEdit " + attr,
         send<kvapi::PhysicalDriveEditRequest, kvapi::PhysicalDriveEditReply>(c, "PhysicalDriveEdit", req));
  }
  for (const auto& [attr, val] : std::vector<std::pair<std::string, std::string>>{
           {bad, bad}, {"rebuild_speed", bad}, {"locating", bad}, {"rescue_mode", bad}, {"marker", bad}}) {
    kvapi::DriveGroupEditRequest req;
    req.set_attr(attr);
    req.set_val(val);
    sent("DriveGroupEdit " + attr,
         send<kvapi::DriveGroupEditRequest, kvapi::DriveGroupEditReply>(c, "DriveGroupEdit", req));
  }
  for (const auto& [attr, value] :
       std::vector<std::pair<std::string, std::string>>{{bad, bad}, {"stripecache", bad}}) {
    kvapi::VirtualDriveEditRequest req;
    req.set_attr(attr);
    req.set_value(value);
    sent("VirtualDriveEdit " + attr,
         send<kvapi::VirtualDriveEditRequest, kvapi::VirtualDriveEditReply>(c, "VirtualDriveEdit", req));
  }
  {
    // The unused names and descriptions of the creations, and the methods that keep nothing.
    kvapi::DriveGroupCreateRequest dg;
    dg.set_name(bad);
    dg.set_description(bad);
    dg.set_mode(kvapi::DGM_RAID0);
    dg.add_pd_ids(31);
    sent("DriveGroupCreate",
         send<kvapi::DriveGroupCreateRequest, kvapi::DriveGroupCreateReply>(c, "DriveGroupCreate", dg));
    kvapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(3);
    vd.set_name(bad);
    vd.set_description(bad);
    sent("VirtualDriveCreate",
         send<kvapi::VirtualDriveCreateRequest, kvapi::VirtualDriveCreateReply>(c, "VirtualDriveCreate", vd));
    kvapi::RemoteTargetConnectRequest remote;
    remote.set_trans_type(bad);
    remote.set_trans_addr(bad);
    remote.set_addr_fam(bad);
    remote.set_srvc_id(bad);
    sent("RemoteTargetConnect",
         send<kvapi::RemoteTargetConnectRequest, kvapi::RemoteTargetConnectReply>(c, "RemoteTargetConnect", remote));
  }
  {
    // SED keys: a guid with control bytes, and one whose key cannot be kept with it (the key
    // scrambled with the guid is no UTF-8), which is refused with a line naming the guid.
    kvapi::ConfigEditRequest req;
    req.set_type(kvapi::CT_SED);
    (*(*req.mutable_sed_conf()->mutable_key_map())["\x1b\x7f" + bad].mutable_range_key())[0] = "\xC3\xA9";
    sent("ConfigEdit SED", send<kvapi::ConfigEditRequest, kvapi::ConfigEditReply>(c, "ConfigEdit", req));
    kvapi::ConfigDeleteRequest del;
    del.set_type(kvapi::CT_SED);
    del.mutable_sed_req()->set_guid(bad);
    sent("ConfigDelete SED", send<kvapi::ConfigDeleteRequest, kvapi::ConfigDeleteReply>(c, "ConfigDelete", del));
  }
  {
    // The LED file's strings; its enable command is run, and refused as no IPMI command.
    kvapi::ConfigEditRequest req;
    req.set_type(kvapi::CT_LED);
    kvapi::LedConfig& led = *req.mutable_led_conf();
    led.set_vendor(bad);
    led.set_product(bad);
    led.set_enabled_cmd("ipmitool raw " + bad + " && " + bad);
    led.set_reset_pattern_before_set(bad);
    sent("ConfigEdit LED", send<kvapi::ConfigEditRequest, kvapi::ConfigEditReply>(c, "ConfigEdit", req));
  }
  for (const auto& [what, s] : answers) {
    EXPECT_NE(s.error_code(), grpc::StatusCode::INTERNAL) << what << ": " << s.error_message();
    EXPECT_NE(s.error_code(), grpc::StatusCode::UNAVAILABLE) << what << ": " << s.error_message();
  }
  ASSERT_TRUE(server_.wait_for_log(
      "Failed to enable LED. Command: ipmitool raw bad\\x1b[31m\\r\\nERROR forged line\\x00tail", kStartLimit))
      << "the enable command's line, escaped";
  EXPECT_NE(server_.service_log().find("Cannot store the SED key of \\x1b\\x7fbad\\x1b"), std::string::npos);

  // A 64 KiB value in a refusal: its text reaches the client, the value cut.
  {
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id_);
    req.set_attr(std::string(65536, 'a'));
    const grpc::Status s =
        send<kvapi::PhysicalDriveEditRequest, kvapi::PhysicalDriveEditReply>(c, "PhysicalDriveEdit", req);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "Unknown attribute: " + std::string(256, 'a') + "... (65536 bytes)");
  }

  for (const auto& [name, text] : {std::pair<std::string, std::string>{"kavri_server.log", server_.service_log()},
                                   {"kavri_server.stdout.log", server_.stdout_log()}}) {
    SCOPED_TRACE(name);
    EXPECT_GT(text.size(), 0u);
    for (const char raw : {'\x1b', '\r', '\0'}) {
      const size_t at = text.find(raw);
      EXPECT_EQ(at, std::string::npos) << "byte " << static_cast<int>(raw) << " near: "
                                       << (at == std::string::npos ? "" : text.substr(at < 80 ? 0 : at - 80, 160));
    }
    EXPECT_EQ(text.find("\nERROR forged line"), std::string::npos) << "a line forged";
  }
}

}  // namespace
