// How long PhysicalDriveCreate takes for six NVMe controllers against one, when each
// controller's SMART read during the drive's construction takes a second: the drives of one
// request are built in parallel, so six should take about as long as one. A real-time
// machine; prints the figures and never fails on them.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/clock.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"

namespace kavri {
namespace {

using json = nlohmann::json;

constexpr size_t kControllers = 7;

json bench_machine() {
  return test_util::gpu_machine_description([](json& d) {
    json ctrls = json::array();
    for (size_t i = 0; i < kControllers; ++i) {
      const std::string serial = "KVBENCH" + std::to_string(i);
      ctrls.push_back({{"serial", serial},
                       {"subnqn", "nqn.2024-01.org.kavri.test:bench:" + serial},
                       {"pci", {{"segment", 0}, {"bus", 0x21 + static_cast<int>(i)}, {"device", 0}, {"function", 0}}},
                       {"binding", "inbox"},
                       {"namespaces", json::array({json{{"blocks", 524288}, {"lba_shift", 9}}})}});
    }
    d["nvme_controllers"] = ctrls;
  });
}

TEST(PdCreateBench, SixDrivesAgainstOne) {
  test_util::LogCapture quiet;
  sim::ScopedMachine machine(bench_machine());
  machine->clock().set_virtual_time(false);
  test_util::bind_test_cc_events();
  RollbackList hooks;
  shutdown_cleaner.store(&hooks);
  auto config = KavriConfig::instance();
  ASSERT_TRUE(config);
  auto service = std::make_unique<KavriService>(open_kernel_interface(), config, 4, product_service_deps());
  ASSERT_EQ(service->init(), 0);
  int port = 0;
  auto server = start_api_server(service.get(), "127.0.0.1:0", &port);
  ASSERT_TRUE(server);
  auto stub = kvapi::KavriAPI::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  // Each controller's first SMART read (the one of the drive's construction) is answered a
  // second after it arrives; later ones (the drive's worker) are not held.
  const auto timed_create = [&](const std::vector<size_t>& ctrls) {
    std::vector<std::thread> delays;
    for (size_t i : ctrls) {
      machine->storage().hold_smart_reads(i, true);
      delays.emplace_back([&machine, i] {
        if (!machine->storage().wait_smart_reads_held(i, 1, std::chrono::minutes(2))) return;
        machine->storage().hold_smart_reads(i, false);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        machine->storage().release_smart_reads(i);
      });
    }
    kvapi::PhysicalDriveCreateRequest req;
    for (size_t i : ctrls) req.add_nvme_devs(machine->nvme().nqn(i));
    kvapi::PhysicalDriveCreateReply reply;
    grpc::ClientContext context;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = stub->PhysicalDriveCreate(&context, req, &reply);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : delays) t.join();
    size_t created = 0;
    for (const auto& r : reply.pds()) created += r.code() == 0 ? 1 : 0;
    std::printf("%zu requested, %zu created (%s): %.2f s\n", ctrls.size(), created,
                status.ok() ? "OK" : status.error_message().c_str(), seconds);
    return seconds;
  };
  const double one = timed_create({0});
  const double six = timed_create({1, 2, 3, 4, 5, 6});
  std::printf("six / one = %.2f (target 1.5 or less)\n", one > 0 ? six / one : 0.0);

  server->Shutdown();
  service->stop();
  KavriService::destroy(std::move(service));
  config.reset();
  hooks.run_all();
  shutdown_cleaner.store(nullptr);
}

}  // namespace
}  // namespace kavri
