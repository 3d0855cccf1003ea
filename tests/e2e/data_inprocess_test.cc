// Data through a virtual drive on the real pieces in one process: the service (started as
// the binary starts it, its API on a free port), lumport loaded at boot, the kernels on the
// CPU grid runner and simulated NVMe members in memory. A seeded pattern is written through
// the virtual drive's disk as an application writes it; halfway through, one member's
// controller leaves the machine; every write still succeeds, the kernels report the member
// missing, and every byte reads back from the members left (the drive's write cache off, so
// every write reaches the members).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/bench_disk.h"
#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/api_service_test_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/control_protocol.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/win32/win32.h"
#include "sim/win32/win32_disk_control.h"

namespace kavri {
namespace {

using bench_disk::disk_io;
using bench_disk::open_disk;
using json = nlohmann::json;

constexpr size_t kDrives = 10;
constexpr uint64_t kMemberBlocks = uint64_t{1} << 18;  // of 4 KiB: 1 GiB, in memory
constexpr uint64_t kVdBytes = uint64_t{64} << 20;
constexpr uint32_t kPiece = 1u << 20;
constexpr uint32_t kPieces = 12;
constexpr uint64_t kSeed = 2211;

class DataInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_->clock().set_virtual_time(false);
    test_util::bind_test_cc_events();
    shutdown_cleaner.store(&hooks_);
    config_ = KavriConfig::instance();
    service_ = std::make_unique<KavriService>(open_kernel_interface(), config_, 8, product_service_deps());
    ASSERT_EQ(service_->init(), 0);
    stub_ = test_util::serve_api(service_.get(), &server_);
    std::vector<std::string> devs;
    for (size_t i = 0; i < kDrives; ++i) devs.push_back(machine_->nvme().nqn(i));
    ASSERT_NO_FATAL_FAILURE(test_util::create_drives(stub_.get(), devs, &pd_ids_));
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    if (service_) service_->stop();
    KavriService::destroy(std::move(service_));
    config_.reset();
    hooks_.run_all();
    shutdown_cleaner.store(nullptr);
  }

  static json description() {
    return test_util::data_path_machine(kDrives, "KVIP", "nqn.2024-01.org.kavri.test:ip:", kMemberBlocks);
  }

  // A group of `mode` over drives [first, first + n) with one virtual drive; its disk's path.
  std::u16string make_group(kvapi::DriveGroupMode mode, size_t first, size_t n) {
    grpc::ClientContext c1;
    kvapi::DriveGroupCreateRequest dg;
    for (size_t i = first; i < first + n; ++i) dg.add_pd_ids(pd_ids_[i]);
    dg.set_mode(mode);
    kvapi::DriveGroupCreateReply dg_made;
    grpc::Status s = stub_->DriveGroupCreate(&c1, dg, &dg_made);
    EXPECT_TRUE(s.ok()) << s.error_message();
    grpc::ClientContext c2;
    kvapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(dg_made.dg_id());
    vd.set_size(kVdBytes);
    kvapi::VirtualDriveCreateReply vd_made;
    s = stub_->VirtualDriveCreate(&c2, vd, &vd_made);
    EXPECT_TRUE(s.ok()) << s.error_message();
    std::u16string path = test_util::vd_disk_path(stub_.get(), dg_made.dg_id(), vd_made.vd_id());
    if (path.empty()) ADD_FAILURE() << "the virtual drive has no disk";
    return path;
  }

  // Quiet from before the server's threads start until after they are gone: they log through
  // the default logger this installs.
  test_util::LogCapture quiet_;
  sim::ScopedMachine machine_{description()};
  RollbackList hooks_;
  std::shared_ptr<KavriConfig> config_;
  std::unique_ptr<KavriService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::KavriAPI::Stub> stub_;
  std::vector<uint32_t> pd_ids_;
};

// Without device notifications the kernels learn of the departure only at the member
// time-out, which is well within the disk request's own: the write waiting on the member that
// left completes from the copies left, never through a bus reset.
TEST_F(DataInProcess, AMemberLeavingMidWriteIsKeptOutAndEveryByteReadsBack) {
  struct Case {
    const char* name;
    kvapi::DriveGroupMode mode;
    size_t first;
    size_t n;
    size_t removed;  // drive whose controller leaves
  };
  const Case cases[] = {
      {"RAID1 of 2", kvapi::DGM_RAID1, 0, 2, 0},
      {"RAID10 of 4", kvapi::DGM_RAID10, 2, 4, 4},
      {"RAID6 of 4", kvapi::DGM_RAID6, 6, 4, 7},
  };
  std::vector<uint8_t> piece(kPiece), back(kPiece);
  int removed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string disk = make_group(c.mode, c.first, c.n);
    ASSERT_FALSE(disk.empty());
    HANDLE h = open_disk(disk);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The drive's write cache off: every write reaches the members before it completes.
    DISK_CACHE_INFORMATION info{};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &info, sizeof info, &bytes, nullptr));
    info.WriteCacheEnabled = false;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof info, nullptr, 0, &bytes, nullptr));
    for (uint32_t i = 0; i < kPieces; ++i) {
      if (i == kPieces / 2) {
        ASSERT_TRUE(machine_->storage().set_controller_present(c.removed, false));
      }
      sim::fill_control_pattern(kSeed, uint64_t{i} * kPiece, piece);
      ASSERT_TRUE(disk_io(h, true, uint64_t{i} * kPiece, piece.data(), kPiece)) << "piece " << i;
    }
    EXPECT_TRUE(FlushFileBuffers(h));
    // The kernels' report: one member more missing (this process has no device
    // notifications, so the service learns of the departure from it alone).
    int missing = 0;
    for (size_t k = 0; k < kDrives; ++k) missing += service_->ipc->pd_state[k] == kvapi::PDS_MISSING;
    EXPECT_EQ(missing, ++removed);

    for (uint32_t i = 0; i < kPieces; ++i) {
      sim::fill_control_pattern(kSeed, uint64_t{i} * kPiece, piece);
      std::memset(back.data(), 0, kPiece);
      ASSERT_TRUE(disk_io(h, false, uint64_t{i} * kPiece, back.data(), kPiece)) << "piece " << i;
      ASSERT_EQ(std::memcmp(back.data(), piece.data(), kPiece), 0) << "piece " << i;
    }
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace kavri
