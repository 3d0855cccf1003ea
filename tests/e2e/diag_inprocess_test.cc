// The diagnostic report of a kernel assertion on the real pieces in one process: the
// service (with its worker, started as the binary starts it), the kernels on the CPU grid
// runner and simulated NVMe members in memory. The kernels' run state is broken while they
// initialise a RAID1 group, as a fault on the device would break it; the kernels assert, and
// the worker's cycle writes exactly one report, which decodes to the pools as the assertion
// left them. The process goes on: the API still answers and later cycles write no other
// report.
//
// A service whose kernels asserted is never torn down: it and its threads (the GPU thread
// parked, the drives' SMART workers) are kept until the process exits, and so are the machine
// they run on and the log they write to. This test has a process of its own, which ends
// without running exit-time destructors under those threads, as the product's forced
// shutdown would.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/dg_pools.h"
#include "kavriserver/gpu/gpu_launch.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/api_service_test_util.h"
#include "kavriserver/service/diag_report.h"
#include "kavriserver/service/diag_report_test_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/kavri_config.h"
#include "port/cuda.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kDrives = 2;
constexpr uint64_t kMemberBlocks = uint64_t{1} << 18;  // of 4 KiB: 1 GiB, in memory
// Any wait below; the worker cycles each second. The thread build takes minutes on a loaded
// host to copy, pack and write the 140 MB of pools a report holds.
#if defined(__SANITIZE_THREAD__)
constexpr auto kLimit = 240s;
#else
constexpr auto kLimit = 60s;
#endif

template <class T>
T load(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

// Polls `done` until it holds or `kLimit` passes.
template <class F>
bool wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a service whose kernels asserted runs on, kept to the end of the process.
struct Kept {
  std::unique_ptr<test_util::LogCapture> log;
  std::unique_ptr<sim::ScopedMachine> machine;
};
Kept* g_kept = nullptr;

class DiagInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    (*machine_)->clock().set_virtual_time(false);
    test_util::bind_test_cc_events();
    shutdown_cleaner.store(&hooks_);
    config_ = KavriConfig::instance();
    service_ = std::make_unique<KavriService>(open_kernel_interface(), config_, 8, product_service_deps());
    ASSERT_EQ(service_->init(), 0);
    stub_ = test_util::serve_api(service_.get(), &server_);
    std::vector<std::string> devs;
    for (size_t i = 0; i < kDrives; ++i) devs.push_back((*machine_)->nvme().nqn(i));
    ASSERT_NO_FATAL_FAILURE(test_util::create_drives(stub_.get(), devs, &pd_ids_));
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    bool asserted = false;
    if (service_) {
      service_->stop();
      // A service whose kernels asserted stops nothing; its worker would go on writing the
      // configuration and events.
      asserted = service_->gpu_asserted();
      if (asserted && service_->worker_thread_object.joinable()) {
        service_->worker_running.store(false);
        service_->worker_thread_object.join();
      }
    }
    KavriService::destroy(std::move(service_));
    config_.reset();
    hooks_.run_all();
    shutdown_cleaner.store(nullptr);
    if (asserted) g_kept = new Kept{std::move(log_), std::move(machine_)};
  }

  std::vector<std::string> reports() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(machine_->host(log_dir_path()))) {
      const std::string name = e.path().filename().string();
      if (name.rfind("diagReport-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // Installed before the service's threads start, kept after them when they are kept.
  std::unique_ptr<test_util::LogCapture> log_ = std::make_unique<test_util::LogCapture>();
  std::unique_ptr<sim::ScopedMachine> machine_ = std::make_unique<sim::ScopedMachine>(
      test_util::data_path_machine(kDrives, "KVDG", "nqn.2024-01.org.kavri.test:dg:", kMemberBlocks));
  RollbackList hooks_;
  std::shared_ptr<KavriConfig> config_;
  std::unique_ptr<KavriService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::KavriAPI::Stub> stub_;
  std::vector<uint32_t> pd_ids_;
};

TEST_F(DiagInProcess, AnAssertionDuringAnInitialisationLeavesOneReportOfThePoolsAndTheProcessGoesOn) {
  grpc::ClientContext create_context;
  kvapi::DriveGroupCreateRequest create;
  for (uint32_t id : pd_ids_) create.add_pd_ids(id);
  create.set_mode(kvapi::DGM_RAID1);
  create.set_init_type(kvapi::DGIT_BACKGROUND);
  kvapi::DriveGroupCreateReply made;
  const grpc::Status created = stub_->DriveGroupCreate(&create_context, create, &made);
  ASSERT_TRUE(created.ok()) << created.error_message();
  IPCPage* ipc = service_->ipc;

  // The kernels' initialisation is under way: its progress is published and not at its end.
  ASSERT_TRUE(wait_until([&] {
    return load(ipc->progress_dg) == made.dg_id() && load(ipc->progress_done) > 0 &&
           load(ipc->progress_total) > 0;
  })) << "no initialisation progress";
  void* run_state = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&run_state, gpu_queue_symbols().gpu_run_state), cudaSuccess);
  shared_ref(*reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(run_state) + offsetof(GpuRunState, ready))).store(0);
  ASSERT_TRUE(wait_until([&] { return load(ipc->assert_code) != 0; }));
  EXPECT_EQ(load(ipc->assert_code), kAssertRunNotReady);
  EXPECT_LT(load(ipc->progress_done), load(ipc->progress_total)) << "the job ended before the assertion";

  // The worker's cycle writes the report and then marks the assertion reported.
  ASSERT_TRUE(wait_until([&] { return load(ipc->assert_reported) != 0; })) << "no report";
  std::vector<std::string> names = reports();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(log_->has(spdlog::level::info, "Diagnostic report created: " + log_dir_path() + names[0]));

  std::ifstream in(machine_->host(log_dir_path() + names[0]), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(content.size(), 8u);
  const test_util::DecodedDiagReport report = test_util::decode_diag_report(content);
  EXPECT_EQ(names[0], diag_report_name(static_cast<int64_t>(report.stamp)));
  const std::optional<std::string>& pools = report.pools;
  ASSERT_TRUE(pools.has_value()) << "not a gzip stream once unscrambled";
  ASSERT_EQ(pools->size(), kDiagPoolsBytes);
  // The kernels have returned: the pools are still as the report took them.
  std::vector<uint8_t> now(kDiagPoolsBytes);
  ASSERT_EQ(copy_gpu_diag_pools(now.data()), 0);
  EXPECT_EQ(std::memcmp(pools->data(), now.data(), kDiagPoolsBytes), 0);
  uint32_t magic = 0;
  std::memcpy(&magic, pools->data() + 8, 4);
  EXPECT_EQ(magic, gpu::kRaidCmdPoolMagic);

  // The process goes on: its API answers, and the cycles after the report write no other.
  const uint64_t tick = service_->tick.load();
  ASSERT_TRUE(wait_until([&] { return service_->tick.load() >= tick + 3; }));
  grpc::ClientContext describe_context;
  kvapi::DriveGroupDescribeRequest describe;
  describe.set_dg_id(made.dg_id());
  kvapi::DriveGroupDescribeReply described;
  const grpc::Status answered = stub_->DriveGroupDescribe(&describe_context, describe, &described);
  EXPECT_TRUE(answered.ok()) << answered.error_message();
  EXPECT_EQ(described.drive_group().mode(), kvapi::DGM_RAID1);
  EXPECT_EQ(reports(), names);
}

}  // namespace
}  // namespace kavri

// The kept service's threads still run: the process ends without exit-time destructors
// under them, the kept machine's temporary root removed first.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (kavri::g_kept != nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(kavri::g_kept->machine->root(), ignored);
  }
  std::fflush(nullptr);
  std::_Exit(result);
}
