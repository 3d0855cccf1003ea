// A RAID5 of four rebuilding a 1 GiB member onto a global spare at rebuild speed high,
// against one drive's sequential write rate, in one run on one real-time simulated machine
// whose NVMe namespaces live in memory (4 KiB blocks, each drive 1 GiB for the group and
// 64 MiB for its metadata).
//
//   - the direct write: 128 KiB sequential writes, depth 32, put straight into an I/O queue
//     of one simulated NVMe controller of the same size outside the group, once over the
//     first GiB to touch its memory, then timed over it again;
//   - the rebuild: the kavri service runs in the process with its worker, GPU thread and
//     kernels (the CPU grid runner). Its API makes the five drives, the group (whose members
//     deallocate to zeros, so it needs no initialisation) and a spare, sets the group's
//     rebuild speed to high and marks the first member bad (PhysicalDriveEdit); the worker
//     puts the spare in and the kernels rebuild it. The rate is the member bytes the rebuild
//     covers over the time from the first progress the kernels publish for the group to its
//     total, read from the IPC page as the worker reads it; also the time from the mark to
//     the group back to optimal, which includes the worker's once-a-second passes, and the
//     member commands and bytes of the drives meanwhile. The group holds no virtual drive.
//
// Never asserted: it prints the figures and the ratio rebuilt bytes per second over the
// direct write's rate (the target is at least 0.5).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/direct_drive.h"
#include "bench/service_bench.h"
#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/api_service_test_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/clock.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/nvme_defs.h"

namespace kavri {
namespace {

using bench_direct::DirectDrive;
using Clock = std::chrono::steady_clock;

constexpr size_t kDrives = 5;                                  // four members and the spare
constexpr uint64_t kRebuiltBytes = uint64_t{1} << 30;          // a member's share of the group
constexpr uint64_t kDriveBlocks = (kRebuiltBytes + (uint64_t{64} << 20)) / 4096;
constexpr auto kLimit = std::chrono::minutes(20);

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The kernels' progress as the worker reads it: the group first, then done and total, then
// the group again, so that the three belong together.
struct Progress {
  int16_t dg = -1;
  uint64_t done = 0;
  uint64_t total = 0;
};
Progress read_progress(IPCPage* ipc) {
  for (;;) {
    Progress p;
    p.dg = std::atomic_ref<int16_t>(ipc->progress_dg).load(std::memory_order_acquire);
    p.done = std::atomic_ref<uint64_t>(ipc->progress_done).load(std::memory_order_acquire);
    p.total = std::atomic_ref<uint64_t>(ipc->progress_total).load(std::memory_order_acquire);
    if (std::atomic_ref<int16_t>(ipc->progress_dg).load(std::memory_order_acquire) == p.dg) return p;
  }
}

class Bench : public bench_service::ServiceBench {
 public:
  Bench() : ServiceBench("rebuild_bench", description(), kDrives) {}
  ~Bench() { stop(); }

  IPCPage* ipc() { return service_->ipc; }

  // The RAID driver's GPU pool at the size of a machine's default (64 MiB): the rebuild's
  // scratch, and so the size of its member commands, comes from it.
  static nlohmann::json description() {
    nlohmann::json d =
        test_util::data_path_machine(kDrives, "KVRB", "nqn.2024-01.org.kavri.bench:rb:", kDriveBlocks);
    d["raid_driver"]["gpu_pool_pages"] = 16384;
    return d;
  }
  uint32_t pd_id(size_t i) const { return pd_ids_[i]; }

  // A RAID5 group of the first four drives; its id, or -1.
  int32_t make_group() {
    grpc::ClientContext context;
    kvapi::DriveGroupCreateRequest req;
    for (size_t i = 0; i < 4; ++i) req.add_pd_ids(pd_ids_[i]);
    req.set_mode(kvapi::DGM_RAID5);
    kvapi::DriveGroupCreateReply reply;
    const grpc::Status s = stub_->DriveGroupCreate(&context, req, &reply);
    if (!s.ok()) std::fprintf(stderr, "rebuild_bench: DriveGroupCreate: %s\n", s.error_message().c_str());
    return s.ok() ? reply.dg_id() : -1;
  }

  bool edit_dg(int32_t dg_id, const std::string& attr, const std::string& val) {
    grpc::ClientContext context;
    kvapi::DriveGroupEditRequest req;
    req.set_dg_id(dg_id);
    req.set_attr(attr);
    req.set_val(val);
    kvapi::DriveGroupEditReply reply;
    const grpc::Status s = stub_->DriveGroupEdit(&context, req, &reply);
    // A speed that is already set is refused as such.
    if (!s.ok() && s.error_code() != grpc::StatusCode::FAILED_PRECONDITION) {
      std::fprintf(stderr, "rebuild_bench: DriveGroupEdit %s: %s\n", attr.c_str(), s.error_message().c_str());
      return false;
    }
    return true;
  }

  bool edit_pd(uint32_t pd_id, const std::string& attr, const std::string& val) {
    grpc::ClientContext context;
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(static_cast<int32_t>(pd_id));
    req.set_attr(attr);
    req.set_val(val);
    kvapi::PhysicalDriveEditReply reply;
    const grpc::Status s = stub_->PhysicalDriveEdit(&context, req, &reply);
    if (!s.ok()) std::fprintf(stderr, "rebuild_bench: PhysicalDriveEdit %s: %s\n", attr.c_str(), s.error_message().c_str());
    return s.ok();
  }

  // Commands and data bytes of every drive's I/O queues so far.
  std::pair<uint64_t, uint64_t> member_io() {
    uint64_t commands = 0, bytes = 0;
    for (size_t i = 0; i < kDrives; ++i) {
      sim::NvmeController& ctrl = machine_->nvme().controller(i);
      commands += ctrl.io_commands(sim::nvme::kIoRead) + ctrl.io_commands(sim::nvme::kIoWrite);
      bytes += ctrl.data_bytes(false) + ctrl.data_bytes(true);
    }
    return {commands, bytes};
  }

  kvapi::DriveGroupState state(int32_t dg_id) {
    grpc::ClientContext context;
    kvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(dg_id);
    kvapi::DriveGroupDescribeReply reply;
    return stub_->DriveGroupDescribe(&context, req, &reply).ok() ? reply.drive_group().state() : kvapi::DGS_UNKNOWN;
  }
};

TEST(RebuildBench, ARaid5OfFourRebuildsAMemberAgainstOneDrivesSequentialWrite) {
  test_util::LogCapture quiet;
  Bench bench;
  ASSERT_TRUE(bench.ready());

  DirectDrive direct(bench.machine().memory(), kDriveBlocks, kRebuiltBytes);
  ASSERT_TRUE(direct.ready());
  direct.run(true, 128 * 1024, false, 32, 0, true);
  const bench_direct::Stats one_drive = direct.run(true, 128 * 1024, false, 32, 0, true);
  ASSERT_TRUE(one_drive.ok);

  const int32_t dg_id = bench.make_group();
  ASSERT_GE(dg_id, 0);
  ASSERT_TRUE(bench.edit_dg(dg_id, "rebuild_speed", "high"));
  ASSERT_TRUE(bench.edit_pd(bench.pd_id(4), "hotspare", "global"));

  const auto io_before = bench.member_io();
  const auto marked = Clock::now();
  ASSERT_TRUE(bench.edit_pd(bench.pd_id(0), "marker", "bad"));
  // The rebuild's first published progress, then its total.
  Progress first;
  Clock::time_point started;
  for (;;) {
    const Progress p = read_progress(bench.ipc());
    if (p.dg == dg_id && p.total > 0 && p.done < p.total) {
      first = p;
      started = Clock::now();
      break;
    }
    ASSERT_LT(Clock::now() - marked, kLimit) << "no rebuild started";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Progress last = first;
  while (last.done < last.total) {
    ASSERT_LT(Clock::now() - marked, kLimit) << "the rebuild did not end: " << last.done << " of " << last.total;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const Progress p = read_progress(bench.ipc());
    if (p.dg == dg_id && p.total == first.total) last = p;
  }
  const double rebuild_s = seconds_since(started);
  while (bench.state(dg_id) != kvapi::DGS_OPTIMAL) {
    ASSERT_LT(Clock::now() - marked, kLimit) << "the group did not come back to optimal";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double to_optimal_s = seconds_since(marked);
  const auto io_after = bench.member_io();

  const double rebuilt_mib = static_cast<double>(first.total - first.done) * 512 / (1 << 20);
  const double rebuild_mib_s = rebuilt_mib / rebuild_s;
  std::printf("rebuild_bench: RAID5 of 4, 4 KiB blocks in memory, rebuild speed high\n");
  std::printf("  one drive, 128 KiB sequential write, depth 32: %.1f MiB/s\n", one_drive.mib_s);
  std::printf("  rebuild: %.1f MiB of a %.1f MiB member in %.2f s: %.1f MiB/s\n", rebuilt_mib,
              static_cast<double>(first.total) * 512 / (1 << 20), rebuild_s, rebuild_mib_s);
  std::printf("  from the mark to the group optimal: %.2f s\n", to_optimal_s);
  std::printf("  member commands: %llu, %.1f KiB each, %.2f member bytes per rebuilt byte\n",
              static_cast<unsigned long long>(io_after.first - io_before.first),
              static_cast<double>(io_after.second - io_before.second) /
                  static_cast<double>(std::max<uint64_t>(io_after.first - io_before.first, 1)) / 1024,
              static_cast<double>(io_after.second - io_before.second) / (rebuilt_mib * (1 << 20)));
  std::printf("  rebuild / one drive's write: %.2f (target >= 0.5)\n", rebuild_mib_s / one_drive.mib_s);
  std::fflush(stdout);
}

}  // namespace
}  // namespace kavri
