// The README's walkthrough with a stock gRPC client (Python with Debian's grpc and protobuf
// packages), its blocks read from README.md at test time and run as written against the real
// kavri_server (tests/readme/run_walkthrough.py), so that the README cannot drift from what
// the user sees. The machine is the default one with its NVMe drives made 640 MiB (three
// still hold the walkthrough's 1 GiB virtual drive), so that the two rebuilds of the
// walkthrough, each of a whole member, are short.
#include <signal.h>

#include <iostream>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/machine/description.h"
#include "tests/e2e/e2e_server.h"

namespace {

using namespace std::chrono_literals;
using e2e::exit_code;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::Server;
using e2e::Tool;

constexpr char kPython[] = "/usr/bin/python3";
constexpr uint64_t kDriveBytes = 640ull << 20;
// Two rebuilds of a member under the sanitizers, with room for a loaded machine.
constexpr auto kWalkthroughLimit = 1200s;

TEST(ReadmeE2eTest, TheStockClientWalkthroughShowsWhatTheReadmeSays) {
  Server server;
  {
    Tool probe(server, kPython, "probe");
    const Tool::Result found = probe.run({"-c", "import grpc, google.protobuf"});
    ASSERT_EQ(found.status, 0) << "the walkthrough needs Debian's python3-grpcio and python3-protobuf "
                                  "(scripts/setup.sh installs them): "
                               << found.err;
  }
  nlohmann::json machine = sim::default_description();
  for (auto& c : machine.at("nvme_controllers")) c["namespaces"][0]["blocks"] = kDriveBytes / 512;
  server.write_description(machine);

  server.start({"debug"});
  ASSERT_TRUE(server.wait_for_log("Server listening on ", kStartLimit)) << server.service_log() << server.stderr_text();

  Tool walkthrough(server, kPython, "walkthrough");
  const Tool::Result run = walkthrough.run({KAVRI_SOURCE_DIR "/tests/readme/run_walkthrough.py",
                                            KAVRI_SOURCE_DIR "/README.md", KAVRI_SOURCE_DIR, KAVRI_SIM_TOOL,
                                            (server.root() / "work").string()},
                                           kWalkthroughLimit);
  EXPECT_EQ(run.status, 0) << run.out << run.err << server.service_log();
  std::cout << run.out;

  server.signal(SIGINT);
  EXPECT_EQ(exit_code(server.wait_exit(kStopLimit)), 0) << server.service_log() << server.stderr_text();
}

}  // namespace
