// The real kavri_server binary on a simulated machine of its own (a temporary
// KAVRI_SIM_ROOT per test), reached with a stock gRPC client on 127.0.0.1:50056.
// Every wait is bounded: a child that does not do what it should in time is killed and the
// test fails.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/description.h"
#include "tests/e2e/e2e_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::exit_code;
using e2e::kAddress;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::read_file;
using e2e::Server;
using e2e::unary;

// list_services "*" on the reflection service, as raw bytes both ways: field 7 of the
// request; the reply carries each service's full name as a string.
std::string list_services(grpc::Channel* channel) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  auto stream = std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel,
          grpc::internal::RpcMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                    grpc::internal::RpcMethod::BIDI_STREAMING),
          &context));
  grpc::Slice slice(std::string("\x3a\x01*", 3));
  grpc::ByteBuffer out(&slice, 1);
  grpc::ByteBuffer in;
  std::string bytes;
  if (stream->Write(out) && stream->Read(&in)) {
    std::vector<grpc::Slice> slices;
    if (in.Dump(&slices).ok()) {
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  stream->WritesDone();
  stream->Finish();
  return bytes;
}

// Start-up completes on the default machine: the scheduler, the GPU device and DMA space,
// the GPU resources and both threads. Under SIGINT the server runs twice on the same root.
TEST(ServerE2eTest, DebugStartsUpServesTheApiAndStopsOnSigintOrSigterm) {
  // A terminal's Ctrl-C, and a SIGTERM: both reach the server as a console Ctrl-C.
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    Server server;
    const size_t runs = sig == SIGINT ? 2 : 1;
    for (size_t run = 1; run <= runs; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      server.start({"debug"});
      ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, run, kStartLimit))
          << server.service_log() << server.stderr_text();

      auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
      std::string reply;
      grpc::Status status = unary(channel.get(), "/grpc.health.v1.Health/Check", "", &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(reply, std::string("\x08\x01", 2));  // SERVING
      // By the API's name too, as a stock probe asks (HealthCheckRequest field 1).
      status = unary(channel.get(), "/grpc.health.v1.Health/Check", std::string("\x0a\x0ekvapi.KavriAPI", 16), &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(reply, std::string("\x08\x01", 2));

      const std::string services = list_services(channel.get());
      EXPECT_NE(services.find("kvapi.KavriAPI"), std::string::npos);
      EXPECT_NE(services.find("grpc.health.v1.Health"), std::string::npos);

      status = unary(channel.get(), "/kvapi.KavriAPI/Version", "", &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      kvapi::VersionReply version;
      ASSERT_TRUE(version.ParseFromString(reply));
      EXPECT_EQ(version.gpu_type(), 10);
      EXPECT_FALSE(version.server_version().empty());
      EXPECT_FALSE(version.kmod_version().empty()) << "the default machine has the RAID driver";
      EXPECT_TRUE(version.uuid_low() != 0 || version.uuid_high() != 0) << "a new configuration gets a UUID";

      kvapi::PingRequest ping;
      ping.set_seed(0);
      status = unary(channel.get(), "/kvapi.KavriAPI/Ping", ping.SerializeAsString(), &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      kvapi::PingReply pong;
      ASSERT_TRUE(pong.ParseFromString(reply));
      EXPECT_EQ(pong.seed(), 0xCCCCCCCCu);

      status = unary(channel.get(), "/kvapi.KavriAPI/ServiceStatus", "", &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      kvapi::ServiceStatusReply service_status;
      ASSERT_TRUE(service_status.ParseFromString(reply));
      EXPECT_TRUE(service_status.service_ready());
      EXPECT_TRUE(service_status.controller_available());
      EXPECT_FALSE(service_status.need_reboot());

      // Initialised: the gate lets the methods through.
      status = unary(channel.get(), "/kvapi.KavriAPI/PhysicalDriveEdit", "", &reply);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << "no drive 0";
      EXPECT_EQ(status.error_message(), "PD0 not found");
      status = unary(channel.get(), "/kvapi.KavriAPI/PhysicalDriveList", "", &reply);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << "no drive group 0";
      EXPECT_EQ(status.error_message(), "DG0 not found");
      status = unary(channel.get(), "/kvapi.KavriAPI/CCStopCurrentTask", "", &reply);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(status.error_message(), "Failed to stop current CC: No running CC task.");
      status = unary(channel.get(), "/kvapi.KavriAPI/RemoteTargetList", "", &reply);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(status.error_message(), "Feature not supported for Windows");

      // Under SIGTERM the client stays connected through the stop, as an operator's shell
      // does; the stop must not wait for it to go.
      if (sig == SIGINT) channel.reset();
      server.signal(sig);
      EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
      channel.reset();

      // This run's part of the log.
      const std::string whole = server.service_log();
      size_t from = 0;
      for (size_t i = 1; i < run; ++i) from = whole.find("========KavriServer startup!========", from) + 1;
      const std::string log = whole.substr(whole.find("========KavriServer startup!========", from));
      const size_t listening = log.find("Server listening on 127.0.0.1:50056");
      const size_t shutting = log.find("Shutting down...");
      ASSERT_NE(listening, std::string::npos);
      ASSERT_NE(shutting, std::string::npos);
      EXPECT_LT(listening, shutting);
      EXPECT_NE(log.find("Kavri Server starting v"), std::string::npos);
      EXPECT_NE(log.find("CCManager initialized"), std::string::npos);
      EXPECT_EQ(log.find("Failed to initialize CC manager"), std::string::npos);
      EXPECT_EQ(log.find("KavriService init returned"), std::string::npos) << log;
      const size_t started = log.find("gpu thread: started");
      const size_t exited = log.find("gpu thread: exited");
      // The thread is started before the server listens, but without a drive group
      // nothing waits for it, so its first line may follow the listening line.
      EXPECT_NE(started, std::string::npos);
      EXPECT_LT(started, exited);
      EXPECT_NE(exited, std::string::npos) << "the GPU thread ended and was joined";
      EXPECT_LT(shutting, exited);
      // Each step of the stop that waits is logged with the time it took.
      for (const char* step : {"shutting down the API server (waits for the calls in progress)",
                               "ending the device event thread",
                               "waiting for the worker's pass to end", "stopping the GPU kernels",
                               "writing the configuration", "stopping the service"}) {
        EXPECT_NE(log.find(std::string("Stop: ") + step), std::string::npos) << step << "\n" << log;
        EXPECT_NE(log.find(std::string("Stop: ") + step + ": done in "), std::string::npos) << step;
      }
      // The console sink writes into the stdout log, after its banner.
      const std::string out = server.stdout_log();
      EXPECT_EQ(out.rfind("========[", 0), 0u);
      EXPECT_NE(out.find("Shutting down..."), std::string::npos);
    }
  }
}

TEST(ServerE2eTest, FailuresBeforeTheServerExistEndWithTheirExitStatus) {
  struct Case {
    const char* name;
    std::function<void(Server&)> prepare;
    int status;  // the result as an 8-bit exit status
    const char* line;
  };
  const Case cases[] = {
      {"no RAID driver",
       [](Server& s) {
         nlohmann::json d = sim::default_description();
         d.erase("raid_driver");
         s.write_description(d);
       },
       256 - 19, "Failed to open kavri kernel interface"},
      {"configuration does not parse",
       [](Server& s) {
         fs::create_directories(s.install_folder() / "conf");
         std::ofstream(s.install_folder() / "conf" / "kavri.conf") << "this is not a configuration";
       },
       256 - 9, "Failed to initialize kavri config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    c.prepare(server);
    server.start({"debug"});
    EXPECT_EQ(exit_code(server.wait_exit(kStartLimit)), c.status) << server.service_log() << server.stderr_text();
    EXPECT_NE(server.service_log().find(c.line), std::string::npos) << server.service_log();
  }
}

TEST(ServerE2eTest, APortAlreadyTakenIsAClearErrorAndNoHang) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A connection of an earlier run may linger on the port (TIME_WAIT); a listener blocks
  // the server all the same.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(50056);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << "port 50056 is in use";
  ASSERT_EQ(::listen(fd, 1), 0);

  Server server;
  server.start({"debug"});
  const int status = exit_code(server.wait_exit(kStartLimit));
  ::close(fd);
  EXPECT_EQ(status, 256 - 16) << server.service_log() << server.stderr_text();
  const std::string log = server.service_log();
  EXPECT_NE(log.find("Failed to start the API server on 127.0.0.1:50056: the port is taken or not valid"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Shutting down..."), std::string::npos);
}

TEST(ServerE2eTest, WithoutAServiceManagerAndWithABadPort) {
  {
    Server server;
    server.start({});
    EXPECT_EQ(exit_code(server.wait_exit(kStartLimit)), 0) << server.stderr_text();
    EXPECT_NE(server.service_log().find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos);
    EXPECT_NE(read_file(server.root() / "sim" / "eventlog.jsonl").find("StartServiceCtrlDispatcher failed with 1063"),
              std::string::npos);
  }
  {
    Server server;
    server.start({"-p", "abc"});
    EXPECT_EQ(exit_code(server.wait_exit(kStartLimit)), 256 - 22);
    EXPECT_NE(server.stderr_text().find("Invalid API port 'abc': give a number from 1 to 65535"), std::string::npos);
  }
}

// The default machine over the API: six NVMe drives offered and the SCSI data disk (not
// the system disk); an NVMe drive and the data disk made physical drives; both listed, and
// after a Ctrl-C and a restart on the same root listed again with the same ids and states,
// the managed NVMe drive no longer offered.
TEST(ServerE2eTest, DrivesOfTheDefaultMachineAreCreatedAndComeBackAfterARestart) {
  Server server;
  std::string nqn;
  const std::string data_wwid = "naa.600224800000000000000000000000B1";
  std::vector<std::pair<uint32_t, int>> created;  // pd_id, state
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    server.start({"debug"});
    ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, run, kStartLimit))
        << server.service_log() << server.stderr_text();
    auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
    std::string reply;

    grpc::Status status = unary(channel.get(), "/kvapi.KavriAPI/NVMeDriveList", "", &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    kvapi::NVMeDriveListReply nvme;
    ASSERT_TRUE(nvme.ParseFromString(reply));
    status = unary(channel.get(), "/kvapi.KavriAPI/SCSIDriveList", "", &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    kvapi::SCSIDriveListReply scsi;
    ASSERT_TRUE(scsi.ParseFromString(reply));
    ASSERT_EQ(scsi.scsi_drives_size(), 1) << "the data disk only";
    EXPECT_EQ(scsi.scsi_drives(0).wwid(), data_wwid);
    EXPECT_EQ(scsi.scsi_drives(0).capacity(), 4ull << 30);
    EXPECT_EQ(scsi.scsi_drives(0).binded(), run == 2);

    if (run == 1) {
      ASSERT_EQ(nvme.nvme_drives_size(), 6);
      for (const auto& d : nvme.nvme_drives()) EXPECT_EQ(d.capacity(), 4ull << 30) << d.nqn();
      nqn = nvme.nvme_drives(0).nqn();
      kvapi::PhysicalDriveCreateRequest create;
      create.add_nvme_devs(nqn);
      create.add_nvme_devs(data_wwid);
      status = unary(channel.get(), "/kvapi.KavriAPI/PhysicalDriveCreate", create.SerializeAsString(), &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      kvapi::PhysicalDriveCreateReply made;
      ASSERT_TRUE(made.ParseFromString(reply));
      ASSERT_EQ(made.pds_size(), 2);
      for (const auto& pd : made.pds()) EXPECT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
    } else {
      EXPECT_EQ(nvme.nvme_drives_size(), 5);
      for (const auto& d : nvme.nvme_drives()) EXPECT_NE(d.nqn(), nqn) << "managed, so not offered";
    }

    kvapi::PhysicalDriveListRequest list;
    list.set_all(true);
    status = unary(channel.get(), "/kvapi.KavriAPI/PhysicalDriveList", list.SerializeAsString(), &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    kvapi::PhysicalDriveListReply pds;
    ASSERT_TRUE(pds.ParseFromString(reply));
    ASSERT_EQ(pds.physical_drives_size(), 2);
    std::vector<std::pair<uint32_t, int>> listed;
    std::set<std::string> guids;
    for (const auto& pd : pds.physical_drives()) {
      listed.emplace_back(pd.pd_id(), pd.state());
      guids.insert(pd.guid());
      EXPECT_EQ(pd.state(), kvapi::PDS_UNCONFIGURED_GOOD) << pd.guid();
    }
    EXPECT_EQ(guids, (std::set<std::string>{nqn, data_wwid}));
    if (run == 1) {
      created = listed;
    } else {
      EXPECT_EQ(listed, created) << "the same ids and states after the restart";
    }

    channel.reset();
    server.signal(SIGINT);
    ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
  }
}

// A controller whose model is not UTF-8 ("Bad" 0xFF 0xFE "Model"): a stock client still
// reads the offered drives and, once the drive is made, the physical drives; the bytes
// that are not text arrive as U+FFFD.
TEST(ServerE2eTest, AModelThatIsNotUtf8IsListedAsValidText) {
  const std::string nqn = "nqn.2024-01.org.kavri.sim:nvme:KVSIM0002";
  const std::string shown = "Bad\xEF\xBF\xBD\xEF\xBF\xBDModel";
  nlohmann::json machine = sim::default_description();
  auto& ctrl = machine["nvme_controllers"][1];
  ASSERT_EQ(ctrl["subnqn"], nqn);
  ctrl.erase("model");
  ctrl["model_hex"] = "426164FFFE4D6F64656C";
  Server server;
  server.write_description(machine);
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log(std::string("Server listening on ") + kAddress, kStartLimit))
      << server.service_log() << server.stderr_text();
  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
  std::string reply;

  grpc::Status status = unary(channel.get(), "/kvapi.KavriAPI/NVMeDriveList", "", &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  kvapi::NVMeDriveListReply offered;
  ASSERT_TRUE(offered.ParseFromString(reply));
  ASSERT_EQ(offered.nvme_drives_size(), 6);
  bool found = false;
  for (const auto& d : offered.nvme_drives()) {
    if (d.nqn() != nqn) continue;
    found = true;
    EXPECT_EQ(d.model(), shown);
  }
  EXPECT_TRUE(found) << nqn << " is offered";

  kvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(nqn);
  status = unary(channel.get(), "/kvapi.KavriAPI/PhysicalDriveCreate", create.SerializeAsString(), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  kvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(made.ParseFromString(reply));
  ASSERT_EQ(made.pds_size(), 1);
  EXPECT_EQ(made.pds(0).code(), 0) << made.pds(0).error_message();

  kvapi::PhysicalDriveListRequest list;
  list.set_all(true);
  status = unary(channel.get(), "/kvapi.KavriAPI/PhysicalDriveList", list.SerializeAsString(), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  kvapi::PhysicalDriveListReply pds;
  ASSERT_TRUE(pds.ParseFromString(reply));
  ASSERT_EQ(pds.physical_drives_size(), 1);
  EXPECT_EQ(pds.physical_drives(0).guid(), nqn);
  // The driver reports the model's 40 bytes, blank-padded.
  EXPECT_EQ(pds.physical_drives(0).model().rfind(shown, 0), 0u) << pds.physical_drives(0).model();

  channel.reset();
  server.signal(SIGINT);
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

// A controller that is a locked self-encrypting drive: with its key written to the root's
// configuration first, it is created present and is present again after a restart; a
// second one whose stored key is wrong is refused (code 9) and given back to the inbox
// driver, so it is offered again. Once its stored key no longer opens it, the first is left
// locked at start-up and its slot shows failure.
TEST(ServerE2eTest, ALockedDriveIsCreatedWithItsStoredKeyRefusedWithAWrongOneAndLeftLockedFailsItsSlot) {
  Server server;
  nlohmann::json d = sim::default_description();
  d["nvme_controllers"][0]["opal"] = {{"password", "e2e-right-key"}};
  d["nvme_controllers"][1]["opal"] = {{"password", "e2e-other-key"}};
  server.write_description(d);
  const std::string right = "nqn.2024-01.org.kavri.sim:nvme:KVSIM0001";
  const std::string wrong = "nqn.2024-01.org.kavri.sim:nvme:KVSIM0002";

  // A first run makes the configuration; the keys go into it while the server is down.
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, 1, kStartLimit))
      << server.service_log() << server.stderr_text();
  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log();
  const fs::path conf = server.install_folder() / "conf" / "kavri.conf";
  auto store_keys = [&](const std::vector<std::pair<std::string, std::string>>& keys) {
    kavri::KavriConfig config;
    ASSERT_TRUE(config.record().ParseFromString(read_file(conf)));
    for (const auto& [nqn, key] : keys) ASSERT_EQ(config.set_sed_key(nqn, 0, key), 0) << nqn;
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << config.record().SerializeAsString();
  };
  ASSERT_NO_FATAL_FAILURE(store_keys({{right, "e2e-right-key"}, {wrong, "not-the-key"}}));

  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    server.start({"debug"});
    ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, run, kStartLimit))
        << server.service_log() << server.stderr_text();
    auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
    std::string reply;
    grpc::Status status;
    if (run == 2) {
      kvapi::PhysicalDriveCreateRequest create;
      create.add_nvme_devs(right);
      create.add_nvme_devs(wrong);
      status = unary(channel.get(), "/kvapi.KavriAPI/PhysicalDriveCreate", create.SerializeAsString(), &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      kvapi::PhysicalDriveCreateReply made;
      ASSERT_TRUE(made.ParseFromString(reply));
      ASSERT_EQ(made.pds_size(), 2);
      for (const auto& pd : made.pds()) {
        EXPECT_EQ(pd.code(), pd.reqname() == right ? 0 : 9) << pd.reqname() << ": " << pd.error_message();
      }
    }
    status = unary(channel.get(), "/kvapi.KavriAPI/NVMeDriveList", "", &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    kvapi::NVMeDriveListReply nvme;
    ASSERT_TRUE(nvme.ParseFromString(reply));
    std::set<std::string> offered;
    for (const auto& drive : nvme.nvme_drives()) offered.insert(drive.nqn());
    EXPECT_EQ(offered.count(wrong), 1u) << "back on the inbox driver";
    EXPECT_EQ(offered.count(right), 0u);

    kvapi::PhysicalDriveListRequest list;
    list.set_all(true);
    status = unary(channel.get(), "/kvapi.KavriAPI/PhysicalDriveList", list.SerializeAsString(), &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    kvapi::PhysicalDriveListReply pds;
    ASSERT_TRUE(pds.ParseFromString(reply));
    ASSERT_EQ(pds.physical_drives_size(), 1);
    EXPECT_EQ(pds.physical_drives(0).guid(), right);
    EXPECT_EQ(pds.physical_drives(0).state(), kvapi::PDS_UNCONFIGURED_GOOD) << "unlocked by its stored key";

    channel.reset();
    server.signal(SIGINT);
    ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
  }

  // The stored drive left locked at start-up (its stored key no longer opens it) is missing,
  // and its slot shows failure: attention on, power off.
  ASSERT_NO_FATAL_FAILURE(store_keys({{right, "not-the-key"}}));
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, 4, kStartLimit))
      << server.service_log() << server.stderr_text();
  EXPECT_NE(server.service_log().find("Set slot 0 LED (00000:00:02.0) to pattern failure"), std::string::npos)
      << server.service_log();
  const std::string slot = read_file(server.root() / "sim" / "pci" / "devices" / "0000:00:02.0" / "config");
  ASSERT_GE(slot.size(), 0x7Au);
  const int control = static_cast<uint8_t>(slot[0x78]) | (static_cast<uint8_t>(slot[0x79]) << 8);
  EXPECT_EQ((control >> 6) & 3, 1) << "attention on";
  EXPECT_EQ((control >> 8) & 3, 3) << "power off";
  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

// The slot indicators after start-up: the machine's LED files are read and applied, every
// slot is put to the normal pattern (off, off), and a drive created over the API shows its
// state on its slot.
TEST(ServerE2eTest, SlotsShowTheirDrivesStates) {
  Server server;
  // Power indicator bits 9:8 and attention bits 7:6 of a slot port's Slot Control.
  auto indicators = [&](int slot) {
    char name[32];
    std::snprintf(name, sizeof(name), "0000:00:%02x.0", 2 + slot);
    const std::string config = read_file(server.root() / "sim" / "pci" / "devices" / name / "config");
    if (config.size() < 0x7A) return -1;
    const int control = static_cast<uint8_t>(config[0x78]) | (static_cast<uint8_t>(config[0x79]) << 8);
    return (control >> 6) & 0xF;
  };
  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, 1, kStartLimit))
      << server.service_log() << server.stderr_text();
  const std::string log = server.service_log();
  EXPECT_NE(log.find("Read Kavri Simulated Systems default LED config"), std::string::npos) << log;
  EXPECT_NE(log.find("Read product LED config: "), std::string::npos);
  EXPECT_NE(log.find("LED config set"), std::string::npos);
  for (int slot = 0; slot < 6; ++slot) EXPECT_EQ(indicators(slot), 0xF) << "slot " << slot << ": both off";

  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
  std::string reply;
  // The configuration in force is the one read from the machine's files: its vendor and
  // product and one slot port per drive slot.
  kvapi::ConfigDescribeRequest describe;
  describe.set_type(kvapi::CT_LED);
  grpc::Status status =
      unary(channel.get(), "/kvapi.KavriAPI/ConfigDescribe", describe.SerializeAsString(), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  kvapi::ConfigDescribeReply described;
  ASSERT_TRUE(described.ParseFromString(reply));
  ASSERT_TRUE(described.has_led_conf());
  EXPECT_EQ(described.led_conf().vendor(), "Kavri Simulated Systems");
  EXPECT_EQ(described.led_conf().product(), "KV-SIM-1");
  EXPECT_GE(described.led_conf().led_bdf_size(), 6);

  kvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs("nqn.2024-01.org.kavri.sim:nvme:KVSIM0003");
  status = unary(channel.get(), "/kvapi.KavriAPI/PhysicalDriveCreate", create.SerializeAsString(), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  kvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(made.ParseFromString(reply));
  ASSERT_EQ(made.pds_size(), 1);
  EXPECT_EQ(made.pds(0).code(), 0) << made.pds(0).error_message();
  EXPECT_NE(server.service_log().find("Set slot 2 LED (00000:00:04.0) to pattern normal"), std::string::npos)
      << server.service_log();
  EXPECT_EQ(indicators(2), 0xF);

  channel.reset();
  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

// Consistency-check settings, drive keys and the event log over the API of the real binary:
// what is set survives a restart on the same root, a deleted key is gone from the file.
TEST(ServerE2eTest, CheckScheduleDriveKeysAndEventsAnswerAndSurviveARestart) {
  Server server;
  constexpr uint64_t kBase = 1767261600;  // a Thursday, 2026
  auto call = [](grpc::Channel* channel, const char* method, const google::protobuf::Message& request,
                 google::protobuf::Message* reply) {
    std::string bytes;
    grpc::Status status = unary(channel, method, request.SerializeAsString(), &bytes);
    if (status.ok() && reply != nullptr) {
      EXPECT_TRUE(reply->ParseFromString(bytes)) << method;
    }
    return status;
  };
  auto sed_guids = [&](grpc::Channel* channel) {
    kvapi::ConfigDescribeRequest describe;
    describe.set_type(kvapi::CT_SED);
    kvapi::ConfigDescribeReply reply;
    EXPECT_TRUE(call(channel, "/kvapi.KavriAPI/ConfigDescribe", describe, &reply).ok());
    return std::vector<std::string>(reply.sed_reply().guids().begin(), reply.sed_reply().guids().end());
  };
  auto check_settings = [&](grpc::Channel* channel) {
    kvapi::CCDescribeReply cc;
    EXPECT_TRUE(call(channel, "/kvapi.KavriAPI/CCDescribe", kvapi::Void(), &cc).ok());
    EXPECT_EQ(cc.schedule_mode(), kvapi::CCS_WEEKLY);
    EXPECT_EQ(cc.schedule_base_epoch(), static_cast<int64_t>(kBase));
    EXPECT_EQ(cc.cc_policy(), kvapi::CCP_AUTO_FIX);
    EXPECT_GT(cc.next_schedule_epoch(), static_cast<int64_t>(kBase));
  };

  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, 1, kStartLimit))
      << server.service_log() << server.stderr_text();
  {
    auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
    kvapi::Void none;
    kvapi::CCSetScheduleModeRequest mode;
    mode.set_mode(kvapi::CCS_WEEKLY);
    mode.set_base_epoch(kBase);
    ASSERT_TRUE(call(channel.get(), "/kvapi.KavriAPI/CCSetScheduleMode", mode, &none).ok());
    kvapi::CCSetPolicyRequest policy;
    policy.set_policy(kvapi::CCP_AUTO_FIX);
    ASSERT_TRUE(call(channel.get(), "/kvapi.KavriAPI/CCSetPolicy", policy, &none).ok());
    check_settings(channel.get());

    kvapi::ConfigEditRequest edit;
    edit.set_type(kvapi::CT_SED);
    (*(*edit.mutable_sed_conf()->mutable_key_map())["nqn.e2e.key"].mutable_range_key())[0] = "e2e-secret";
    grpc::Status status = call(channel.get(), "/kvapi.KavriAPI/ConfigEdit", edit, nullptr);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(sed_guids(channel.get()), std::vector<std::string>{"nqn.e2e.key"});

    // The catalogue, the events start-up wrote, and a purge of every row.
    kvapi::EventJsonReply catalogue;
    ASSERT_TRUE(call(channel.get(), "/kvapi.KavriAPI/EventJson", kvapi::EventJsonRequest(), &catalogue).ok());
    EXPECT_FALSE(catalogue.eventjson_map().empty());
    kvapi::EventListRequest list;
    list.set_endtime(UINT64_MAX);
    kvapi::EventListReply events;
    ASSERT_TRUE(call(channel.get(), "/kvapi.KavriAPI/EventList", list, &events).ok());
    kvapi::EventDeleteRequest purge;
    purge.set_epoch(INT64_MAX);
    purge.set_entries(0);
    ASSERT_TRUE(call(channel.get(), "/kvapi.KavriAPI/EventDelete", purge, &none).ok());
    ASSERT_TRUE(call(channel.get(), "/kvapi.KavriAPI/EventList", list, &events).ok());
    EXPECT_EQ(events.event_list_size(), 0);
  }
  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();

  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log_count(std::string("Server listening on ") + kAddress, 2, kStartLimit))
      << server.service_log() << server.stderr_text();
  {
    auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
    check_settings(channel.get());
    EXPECT_EQ(sed_guids(channel.get()), std::vector<std::string>{"nqn.e2e.key"});
    kvapi::ConfigDeleteRequest remove;
    remove.set_type(kvapi::CT_SED);
    remove.mutable_sed_req()->set_guid("nqn.e2e.key");
    grpc::Status status = call(channel.get(), "/kvapi.KavriAPI/ConfigDelete", remove, nullptr);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(sed_guids(channel.get()).empty());
  }
  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
  // The file the server left: the schedule kept, the key gone.
  kavri::KavriConfig stored;
  ASSERT_TRUE(stored.record().ParseFromString(read_file(server.install_folder() / "conf" / "kavri.conf")));
  EXPECT_EQ(stored.record().cc_conf().schedule_mode(), kvapi::CCS_WEEKLY);
  EXPECT_EQ(stored.record().cc_conf().base_epoch(), kBase);
  EXPECT_EQ(stored.record().sed_conf().key_map().count("nqn.e2e.key"), 0u);
}

}  // namespace
