// The door into a running machine from another process: the real kavri_server on a
// temporary machine root (tests/e2e/e2e_server.h), and the command kavri-sim run as a
// separate program against its control socket. Every wait is bounded.
#include <string>
#include <vector>

#include "tests/e2e/e2e_server.h"

namespace {

using e2e::exit_code;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::read_file;
using e2e::Server;
using e2e::fs::path;
using namespace std::chrono_literals;

using ToolRun = e2e::Tool::Result;

// The disk path of the listing's line for disk `number`.
std::string disk_path(const std::string& listing, int number) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, disk;
    int n = -1;
    if (words >> kind >> n >> disk && kind == "disk" && n == number) return disk;
  }
  return {};
}

// The `run`th start on this root has gone through (the log keeps every run's lines) and
// its control socket is there.
bool started(Server& server, size_t run) {
  return server.wait_for_log_count("Server listening on ", run, kStartLimit) &&
         e2e::fs::exists(server.root() / "sim" / "control.sock");
}

TEST(ControlE2eTest, TheCommandListsWritesVerifiesAndRemovesOnARunningServer) {
  Server server;
  const path socket = server.root() / "sim" / "control.sock";
  const std::string range[] = {"0x100000", "1049088", "77"};  // 1 MiB + 512 bytes from 1 MiB on
  server.start({"debug"});
  ASSERT_TRUE(started(server, 1)) << server.service_log() << server.stderr_text();

  ToolRun run = kavri_sim(server, {"list"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("controller 0 present inbox KVSIM0001 "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" 4294967296 512 scsi Msft Virtual Disk\n"), std::string::npos) << run.out;
  const std::string nvme = disk_path(run.out, 2);  // controller 0's disk
  ASSERT_NE(nvme.find("ven_nvme"), std::string::npos) << run.out;

  run = kavri_sim(server, {"write", nvme, range[0], range[1], range[2]});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "written 1049088 1048576 " + nvme + "\n");
  run = kavri_sim(server, {"verify", nvme, range[0], range[1], range[2]});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "verified 1049088 1048576 " + nvme + "\n");
  run = kavri_sim(server, {"verify", nvme, range[0], range[1], "78"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("mismatch 1048576 0x", 0), 0u) << run.out;

  // Refusals: exit status 1 and the machine's reason.
  run = kavri_sim(server, {"write", nvme, "4294967296", "512", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("end past its end at 4294967296: give a range inside the disk"), std::string::npos) << run.err;
  run = kavri_sim(server, {"eject", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("unknown command \"eject\""), std::string::npos) << run.err;

  run = kavri_sim(server, {"remove", "controller", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = kavri_sim(server, {"list"});
  EXPECT_NE(run.out.find("controller 0 removed"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(nvme), std::string::npos) << run.out;
  run = kavri_sim(server, {"verify", nvme, range[0], range[1], range[2]});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no disk"), std::string::npos) << run.err;
  run = kavri_sim(server, {"insert", "controller", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = kavri_sim(server, {"verify", nvme, range[0], range[1], range[2]});
  EXPECT_EQ(run.status, 0) << run.err;

  server.signal(SIGINT);
  ASSERT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
  EXPECT_FALSE(e2e::fs::exists(socket)) << "the socket file goes with the machine";

  // Without a machine: the command says so.
  run = kavri_sim(server, {"list"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("is the machine running?"), std::string::npos) << run.err;

  // The next boot of the same machine still holds the pattern.
  server.start({"debug"});
  ASSERT_TRUE(started(server, 2)) << server.service_log() << server.stderr_text();
  run = kavri_sim(server, {"verify", nvme, range[0], range[1], range[2]});
  EXPECT_EQ(run.status, 0) << run.err;
  server.signal(SIGINT);
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

}  // namespace
