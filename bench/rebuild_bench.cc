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
// Rounds (KAVRI_BENCH_RUNS, default 5) alternate a pass of the direct write with a rebuild,
// so that load from other processes falls on both sides of the ratio alike: the drive
// rebuilt in one round is marked bad in the next, and the drive it replaced, marked good
// and made the global spare again, is rebuilt in its place.
//
// Never asserted: it prints each round's figures and the ratio rebuilt bytes per second over
// the direct write's rate (the target is at least 0.5), with its median and spread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

int rounds() {
  const char* s = std::getenv("KAVRI_BENCH_RUNS");
  const int v = s != nullptr ? std::atoi(s) : 5;
  return v > 0 ? v : 5;
}

struct Round {
  double direct_mib_s = 0;
  double rebuild_mib_s = 0;
  double rebuilt_mib = 0;
  double rebuild_s = 0;
  double to_optimal_s = 0;
  uint64_t commands = 0;
  uint64_t bytes = 0;
};

// Marks drive `victim` bad and waits for the rebuild onto the spare and the group back to
// optimal; false (with the reason printed) when it does not happen within the limit.
bool rebuild(Bench& bench, int32_t dg_id, size_t victim, Round* r) {
  const auto io_before = bench.member_io();
  const auto marked = Clock::now();
  if (!bench.edit_pd(bench.pd_id(victim), "marker", "bad")) return false;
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
    if (Clock::now() - marked > kLimit) {
      std::printf("  no rebuild started\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Progress last = first;
  while (last.done < last.total) {
    if (Clock::now() - marked > kLimit) {
      std::printf("  the rebuild did not end: %llu of %llu\n", static_cast<unsigned long long>(last.done),
                  static_cast<unsigned long long>(last.total));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const Progress p = read_progress(bench.ipc());
    if (p.dg == dg_id && p.total == first.total) last = p;
  }
  r->rebuild_s = seconds_since(started);
  while (bench.state(dg_id) != kvapi::DGS_OPTIMAL) {
    if (Clock::now() - marked > kLimit) {
      std::printf("  the group did not come back to optimal\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r->to_optimal_s = seconds_since(marked);
  const auto io_after = bench.member_io();
  r->commands = io_after.first - io_before.first;
  r->bytes = io_after.second - io_before.second;
  r->rebuilt_mib = static_cast<double>(first.total - first.done) * 512 / (1 << 20);
  r->rebuild_mib_s = r->rebuilt_mib / r->rebuild_s;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

TEST(RebuildBench, ARaid5OfFourRebuildsAMemberAgainstOneDrivesSequentialWrite) {
  test_util::LogCapture quiet;
  Bench bench;
  ASSERT_TRUE(bench.ready());

  // The spare writes with its write cache on, as it came; so does the direct drive.
  DirectDrive direct(bench.machine().memory(), kDriveBlocks, kRebuiltBytes, true);
  ASSERT_TRUE(direct.ready());
  direct.run(true, 128 * 1024, false, 32, 0, true);
  const auto direct_pass = [&](Round* r) {
    const bench_direct::Stats s = direct.run(true, 128 * 1024, false, 32, 0, true);
    r->direct_mib_s = s.ok ? s.mib_s : 0;
    return s.ok;
  };

  const int32_t dg_id = bench.make_group();
  ASSERT_GE(dg_id, 0);
  ASSERT_TRUE(bench.edit_dg(dg_id, "rebuild_speed", "high"));
  ASSERT_TRUE(bench.edit_pd(bench.pd_id(4), "hotspare", "global"));

  std::printf("rebuild_bench: RAID5 of 4, 4 KiB blocks in memory, rebuild speed high, %d rounds\n", rounds());
  std::printf("  %-5s %12s %12s %8s %10s %12s %10s %10s\n", "round", "direct MiB/s", "rebuild MiB/s", "ratio",
              "rebuild s", "to optimal s", "cmds", "KiB/cmd");
  std::vector<Round> done;
  size_t victim = 0, spare = 4;
  for (int i = 0; i < rounds(); ++i) {
    Round r;
    if (i > 0) {
      // The drive the last round replaced comes back as the spare.
      if (!bench.edit_pd(bench.pd_id(spare), "marker", "good") ||
          !bench.edit_pd(bench.pd_id(spare), "hotspare", "global")) {
        break;
      }
    }
    // The order swaps every round, so that a drift of the load does not favour one side.
    if (i % 2 == 0 && !direct_pass(&r)) break;
    if (!rebuild(bench, dg_id, victim, &r)) break;
    if (i % 2 != 0 && !direct_pass(&r)) break;
    std::printf("  %-5d %12.1f %12.1f %8.2f %10.2f %12.2f %10llu %10.1f\n", i, r.direct_mib_s, r.rebuild_mib_s,
                r.rebuild_mib_s / r.direct_mib_s, r.rebuild_s, r.to_optimal_s,
                static_cast<unsigned long long>(r.commands),
                static_cast<double>(r.bytes) / static_cast<double>(std::max<uint64_t>(r.commands, 1)) / 1024);
    std::fflush(stdout);
    done.push_back(r);
    std::swap(victim, spare);
  }
  ASSERT_FALSE(done.empty());
  std::vector<double> ratios, per_mib, bytes_per_byte, rates, directs;
  for (const Round& r : done) {
    ratios.push_back(r.rebuild_mib_s / r.direct_mib_s);
    per_mib.push_back(static_cast<double>(r.commands) / r.rebuilt_mib);
    bytes_per_byte.push_back(static_cast<double>(r.bytes) / (r.rebuilt_mib * (1 << 20)));
    rates.push_back(r.rebuild_mib_s);
    directs.push_back(r.direct_mib_s);
  }
  std::printf("  median of %zu rounds: one drive's 128 KiB depth-32 write %.1f MiB/s, rebuild %.1f MiB/s\n",
              done.size(), median(directs), median(rates));
  std::printf("  member commands per rebuilt MiB: %.1f, member bytes per rebuilt byte: %.2f\n", median(per_mib),
              median(bytes_per_byte));
  std::printf("  rebuild / one drive's write: %.2f, spread %.2f-%.2f (target >= 0.5)\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  std::fflush(stdout);
}

}  // namespace
}  // namespace kavri
