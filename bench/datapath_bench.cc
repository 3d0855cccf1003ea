// Virtual-drive I/O through lumport and the drive-group kernels against a direct write and
// memcpy, in one run on one real-time simulated machine whose NVMe namespaces live in memory:
//
//   - memcpy of the same request sizes through a working set as large as the I/O span;
//   - the direct write: commands put straight into an I/O queue of one simulated NVMe
//     controller (not part of any group), up to `depth` of them in flight;
//   - a virtual drive's disk (CreateFile, ReadFile, WriteFile on \\.\PHYSICALDRIVEn; lumport
//     loaded at boot, its write cache off, so every write reaches the kernels) over a drive
//     group of NVMe members that the service built and the kernels serve on the CPU grid
//     runner: RAID0 of 4 and of 1, RAID1 of 2, RAID10 of 4, RAID5 of 5, RAID6 of 6. Depth n is
//     n threads, each with its own handle and one request at a time.
//
// Cases: 128 KiB sequential and 4 KiB random, depth 1 and 32, writes; reads at 128 KiB
// depth 32 and 4 KiB depth 1, with every member present and, for the redundant modes, with
// the first member marked failed in the kernels' view of the group (degraded reads); the
// RAID5 and RAID6 128 KiB depth-32 writes again with 1, 2 and 4 grid-runner threads. A mode
// whose first request is not answered within a few seconds is reported "not served yet".
//
// Before the cases of a drive, every block of the span is written once. Each case runs in
// rounds (KAVRI_BENCH_RUNS, default 5) that alternate a batch of the case with a batch of the
// direct write of the same shape (degraded reads: with the optimal reads), so that load
// from other processes falls on both sides of a ratio alike; the table gives each side's
// median round and the ratio's median and spread over the rounds. memcpy runs alone, and
// its rows keep the fastest run.
//
// Never asserted: it prints one table. KAVRI_BENCH_SECONDS sets the seconds per batch
// (default 1); KAVRI_BENCH_MODES, a comma-separated list of the mode names the table uses
// (RAID0x4, RAID0x1, RAID1x2, RAID10x4, RAID5x5, RAID6x6), runs only those.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/bench_disk.h"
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
#include "sim/cuda/control.h"
#include "sim/machine/clock.h"
#include "sim/machine/cost_probe.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/controller_test_util.h"
#include "sim/win32/win32.h"
#include "sim/win32/win32_disk_control.h"

namespace kavri {
namespace {

using bench_direct::DirectDrive;
using bench_direct::percentile;
using bench_direct::Stats;
using bench_disk::disk_io;
using bench_disk::open_disk;
using bench_disk::set_write_cache;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMembers = 11;                     // RAID5 on drives 0-4, RAID6 on 5-10
constexpr uint64_t kMemberBlocks = uint64_t{1} << 18;  // of 4 KiB: 1 GiB, in memory
constexpr uint64_t kSpan = uint64_t{256} << 20;     // every case's offsets stay below it

double seconds_per_case() {
  const char* s = std::getenv("KAVRI_BENCH_SECONDS");
  const double v = s != nullptr ? std::atof(s) : 1.0;
  return v > 0 ? v : 1.0;
}

bool mode_wanted(const char* name) {
  const char* list = std::getenv("KAVRI_BENCH_MODES");
  if (list == nullptr || *list == 0) return true;
  const std::string all = std::string(",") + list + ",";
  return all.find(std::string(",") + name + ",") != std::string::npos;
}

// Rounds per case: each alternates a batch of both sides of the case's ratio.
int runs_per_case() {
  const char* s = std::getenv("KAVRI_BENCH_RUNS");
  const int v = s != nullptr ? std::atoi(s) : 5;
  return v > 0 ? v : 5;
}

template <class Run>
Stats best_of(Run&& run) {
  Stats best;
  for (int i = 0; i < runs_per_case(); ++i) {
    const Stats s = run();
    if (!s.ok) return s;
    if (s.mib_s > best.mib_s) best = s;
  }
  return best;
}

// Both sides of a ratio, measured in alternating batches: each side's median round, and the
// ratio's median and spread over the rounds (of rates, or of p50 latencies).
struct Paired {
  Stats ours;
  Stats ref;
  double ratio = 0;
  double low = 0;
  double high = 0;
};

Stats median_of(std::vector<Stats> v) {
  std::sort(v.begin(), v.end(), [](const Stats& a, const Stats& b) { return a.mib_s < b.mib_s; });
  return v[v.size() / 2];
}

template <class Ours, class Ref>
Paired alternate(Ours&& ours, Ref&& ref, bool by_p50 = false) {
  std::vector<Stats> a, b;
  std::vector<double> ratios;
  Paired p;
  for (int i = 0; i < runs_per_case(); ++i) {
    // The order swaps every round, so that a drift of the load does not favour one side.
    Stats x, y;
    if (i % 2 == 0) {
      x = ours();
      y = ref();
    } else {
      y = ref();
      x = ours();
    }
    if (!x.ok || !y.ok) {
      p.ours = x;
      p.ref = y;
      return p;
    }
    a.push_back(x);
    b.push_back(y);
    const double num = by_p50 ? x.p50_us : x.mib_s;
    const double den = by_p50 ? y.p50_us : y.mib_s;
    ratios.push_back(den > 0 ? num / den : 0);
  }
  p.ours = median_of(a);
  p.ref = median_of(b);
  std::sort(ratios.begin(), ratios.end());
  p.ratio = ratios[ratios.size() / 2];
  p.low = ratios.front();
  p.high = ratios.back();
  return p;
}

// ---- memcpy ------------------------------------------------------------------------------

Stats run_memcpy(uint32_t size, double seconds) {
  std::vector<uint8_t> src(kSpan, 0x5A), dst(kSpan, 0);
  std::vector<double> lat;
  const uint64_t slots = kSpan / size;
  uint64_t ops = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++ops) {
      const uint64_t at = (ops % slots) * size;
      const auto t0 = Clock::now();
      std::memcpy(dst.data() + at, src.data() + at, size);
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Stats s;
  s.ok = dst[size - 1] == 0x5A;
  s.mib_s = static_cast<double>(ops) * size / elapsed / (1 << 20);
  s.p50_us = percentile(lat, 0.50);
  s.p99_us = percentile(lat, 0.99);
  s.member_bytes = 1;
  return s;
}


// ---- CPU time per layer ------------------------------------------------------------------

// The CPU time of every thread of the process so far, in seconds.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

#if defined(KAVRI_COST_PROBES)
// What one probe adds to its layer by itself (the half of each of its two clock reads that
// falls inside it), measured once on empty probes and taken off every layer's time.
double probe_bias_ns() {
  static const double bias = [] {
    constexpr int kProbes = 100000;
    const sim::cost::Snapshot a = sim::cost::snapshot();
    for (int i = 0; i < kProbes; ++i) {
      KAVRI_COST_PROBE(kStandIn);
    }
    const sim::cost::Snapshot b = sim::cost::snapshot();
    return static_cast<double>(b.ns[sim::cost::kStandIn] - a.ns[sim::cost::kStandIn]) / kProbes;
  }();
  return bias;
}
#endif

// The host's one-minute load average (-1 when unknown): CPU time per request holds up on a
// shared host far better than rates, but each figure is given with the load it was taken at.
double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// Fills the CPU time per request of `s` from what the process and the layers spent since
// the marks taken by its constructor.
class CpuMarks {
 public:
  CpuMarks() : process_(process_cpu_seconds()) {}
  void fill(Stats* s, double requests) const {
    s->load_avg = load_average();
    if (requests <= 0) return;
    s->process_cpu_us = (process_cpu_seconds() - process_) * 1e6 / requests;
#if defined(KAVRI_COST_PROBES)
    const sim::cost::Snapshot now = sim::cost::snapshot();
    for (int l = 0; l < sim::cost::kLayerCount; ++l) {
      const double ns = static_cast<double>(now.ns[l] - layers_.ns[l]) -
                        probe_bias_ns() * static_cast<double>(now.probes[l] - layers_.probes[l]);
      s->layer_cpu_us.push_back(std::max(ns, 0.0) / 1e3 / requests);
    }
#endif
  }

 private:
  double process_;
#if defined(KAVRI_COST_PROBES)
  sim::cost::Snapshot layers_ = sim::cost::snapshot();
#endif
};

// ---- the virtual drive -------------------------------------------------------------------

struct MemberCounters {
  uint64_t commands = 0;
  uint64_t bytes = 0;
};

class Bench : public bench_service::ServiceBench {
 public:
  Bench() : ServiceBench("datapath_bench", description(), kMembers) {}

  // Stops the service unless a request is still held in a queue no kernel serves.
  void finish(bool requests_held) {
    if (!requests_held) stop();
  }

  static json description() {
    return test_util::data_path_machine(kMembers, "KVDP", "nqn.2024-01.org.kavri.bench:dp:", kMemberBlocks);
  }

  // A group of `mode` over drives [first, first + n) with one virtual drive of kSpan bytes;
  // its disk's path, or empty.
  std::u16string make_group(int mode, size_t first, size_t n, int32_t* dg_id, int32_t* vd_id) {
    {
      grpc::ClientContext context;
      kvapi::DriveGroupCreateRequest req;
      for (size_t i = first; i < first + n; ++i) req.add_pd_ids(pd_ids_[i]);
      req.set_mode(static_cast<kvapi::DriveGroupMode>(mode));
      kvapi::DriveGroupCreateReply reply;
      const grpc::Status s = stub_->DriveGroupCreate(&context, req, &reply);
      if (!s.ok()) {
        std::fprintf(stderr, "datapath_bench: DriveGroupCreate: %s\n", s.error_message().c_str());
        return {};
      }
      *dg_id = reply.dg_id();
    }
    {
      grpc::ClientContext context;
      kvapi::VirtualDriveCreateRequest req;
      req.set_dg_id(*dg_id);
      req.set_size(kSpan);
      kvapi::VirtualDriveCreateReply reply;
      const grpc::Status s = stub_->VirtualDriveCreate(&context, req, &reply);
      if (!s.ok()) {
        std::fprintf(stderr, "datapath_bench: VirtualDriveCreate: %s\n", s.error_message().c_str());
        return {};
      }
      *vd_id = reply.vd_id();
    }
    std::u16string path = test_util::vd_disk_path(stub_.get(), *dg_id, *vd_id);
    if (path.empty()) std::fprintf(stderr, "datapath_bench: DG%d/VD%d has no disk\n", *dg_id, *vd_id);
    return path;
  }

  void delete_group(int32_t dg_id, int32_t vd_id) {
    {
      grpc::ClientContext context;
      kvapi::VirtualDriveDeleteRequest req;
      req.set_dg_id(static_cast<uint32_t>(dg_id));
      req.add_vd_ids(static_cast<uint32_t>(vd_id));
      req.set_force(true);
      kvapi::VirtualDriveDeleteReply reply;
      stub_->VirtualDriveDelete(&context, req, &reply);
    }
    grpc::ClientContext context;
    kvapi::DriveGroupDeleteRequest req;
    req.add_dg_ids(static_cast<uint32_t>(dg_id));
    kvapi::DriveGroupDeleteReply reply;
    stub_->DriveGroupDelete(&context, req, &reply);
  }

  // The kernels' view of member `m` of the group: failed, or back online.
  void set_member_failed(int32_t dg_id, int m, bool failed) {
    std::atomic_ref<uint8_t>(service_->ipc->dg_slots[dg_id].members[m].state)
        .store(failed ? kvapi::PDS_FAILED : kvapi::PDS_ONLINE, std::memory_order_release);
  }

  // Reads and writes of drives [first, first + n) (a parity update reads before it writes);
  // `reads_only` counts the reads alone.
  MemberCounters counters(size_t first, size_t n, bool reads_only = false) {
    MemberCounters c;
    for (size_t i = first; i < first + n; ++i) {
      sim::NvmeController& ctrl = machine_->nvme().controller(i);
      c.commands += ctrl.io_commands(sim::nvme::kIoRead) + (reads_only ? 0 : ctrl.io_commands(sim::nvme::kIoWrite));
      c.bytes += ctrl.data_bytes(false) + (reads_only ? 0 : ctrl.data_bytes(true));
    }
    return c;
  }
};

// Depth threads, each with its own handle and one request at a time.
Stats run_disk(Bench& bench, const std::u16string& path, size_t first, size_t n, bool write, uint32_t size,
               bool random, uint32_t depth, double seconds, bool once = false) {
  std::atomic<uint64_t> ops{0};
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> lat(depth);
  const MemberCounters before = bench.counters(first, n);
  const CpuMarks cpu;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < depth; ++t) {
    threads.emplace_back([&, t] {
      HANDLE h = open_disk(path);
      if (h == INVALID_HANDLE_VALUE) {
        failed = true;
        return;
      }
      std::vector<uint8_t> buffer(size, static_cast<uint8_t>(t + 1));
      std::mt19937_64 rng(t * 7919 + size);
      const uint64_t slots = kSpan / size;
      const uint64_t region = std::max<uint64_t>(slots / depth, 1);
      uint64_t next = 0;
      while (once ? next < region : Clock::now() < end) {
        const uint64_t slot = random ? rng() % slots : region * t + next++ % region;
        const auto t0 = Clock::now();
        if (!disk_io(h, write, slot * size, buffer.data(), size)) {
          failed = true;
          break;
        }
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++ops;
      }
      CloseHandle(h);
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const MemberCounters after = bench.counters(first, n);
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Stats s;
  s.ok = !failed;
  const double done = static_cast<double>(ops.load());
  s.mib_s = done * size / elapsed / (1 << 20);
  s.p50_us = percentile(all, 0.50);
  s.p99_us = percentile(all, 0.99);
  if (done > 0) {
    s.member_cmds = static_cast<double>(after.commands - before.commands) / done;
    s.member_bytes = static_cast<double>(after.bytes - before.bytes) / (done * size);
  }
  cpu.fill(&s, done);
  return s;
}

// One 4 KiB write at offset 0, waited for a few seconds: false while nothing answers it (the
// request then stays in the group's queue and its thread is left behind).
bool answered(const std::u16string& path) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  std::thread([path, done] {
    HANDLE h = open_disk(path);
    std::vector<uint8_t> buffer(4096, 0xA5);
    const bool ok = h != INVALID_HANDLE_VALUE && disk_io(h, true, 0, buffer.data(), 4096);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    done->set_value(ok);
  }).detach();
  return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get();
}

// ---- the table ---------------------------------------------------------------------------

struct CaseShape {
  const char* name;
  uint32_t size;
  bool random;
  uint32_t depth;
};
constexpr CaseShape kWrites[] = {
    {"128k-seq-qd32", 128 * 1024, false, 32},
    {"128k-seq-qd1", 128 * 1024, false, 1},
    {"4k-rand-qd32", 4096, true, 32},
    {"4k-rand-qd1", 4096, true, 1},
};
constexpr CaseShape kReads[] = {
    {"128k-seq-qd32", 128 * 1024, false, 32},
    {"4k-rand-qd1", 4096, true, 1},
};

void header() {
  std::printf("%-10s %-16s %-6s %10s %9s %9s %8s %8s %10s %8s %11s %8s\n", "target", "case", "op", "MiB/s", "p50 us",
              "p99 us", "cmds/io", "B/B", "ref MiB/s", "/ref", "spread", "/memcpy");
}

// CPU microseconds per request of the process and, with the probes, of its parts: lumport
// (StartIo and completion work), the kernels' steps, and the rest of the process, the
// simulated machine around them (of which "in layers" is what the two called of it); with
// the host's load average.
std::string cpu_text(const Stats& s) {
  char text[256];
  int n = std::snprintf(text, sizeof text, "cpu us/request: process %.1f", s.process_cpu_us);
#if defined(KAVRI_COST_PROBES)
  if (s.layer_cpu_us.size() == sim::cost::kLayerCount) {
    const double lumport = s.layer_cpu_us[sim::cost::kStartIo] + s.layer_cpu_us[sim::cost::kCompletion];
    const double kernels = s.layer_cpu_us[sim::cost::kGridRound];
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                       ", lumport %.2f (startio %.2f, completion %.2f), kernels %.2f, stand-in %.1f (in layers %.2f)",
                       lumport, s.layer_cpu_us[sim::cost::kStartIo], s.layer_cpu_us[sim::cost::kCompletion], kernels,
                       s.process_cpu_us - lumport - kernels, s.layer_cpu_us[sim::cost::kStandIn]);
  }
#endif
  std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "; load %.1f", s.load_avg);
  return text;
}

// A row: the case's median round, its reference's (the direct write of the same shape, or
// for degraded reads the optimal ones), the median ratio of their rates and its spread.
void row(const char* target, const char* name, const char* op, const Paired& p, double copy) {
  const Stats& s = p.ours;
  if (!s.ok || !p.ref.ok) {
    std::printf("%-10s %-16s %-6s %10s\n", target, name, op, "failed");
    return;
  }
  std::printf("%-10s %-16s %-6s %10.1f %9.1f %9.1f", target, name, op, s.mib_s, s.p50_us, s.p99_us);
  if (s.member_cmds >= 0) {
    std::printf(" %8.2f %8.2f", s.member_cmds, s.member_bytes);
  } else {
    std::printf(" %8s %8s", "-", "-");
  }
  char spread[32];
  std::snprintf(spread, sizeof spread, "%.2f-%.2f", p.low, p.high);
  std::printf(" %10.1f %8.2f %11s %8.2f\n", p.ref.mib_s, p.ratio, spread, copy > 0 ? s.mib_s / copy : 0.0);
  if (s.process_cpu_us >= 0) std::printf("%-10s %-16s %-6s   %s\n", "", "", "", cpu_text(s).c_str());
  std::fflush(stdout);
}

void copy_row(const char* name, const Stats& s) {
  std::printf("%-10s %-16s %-6s %10.1f %9.1f %9.1f\n", "memcpy", name, "copy", s.mib_s, s.p50_us, s.p99_us);
}

TEST(DatapathBench, VirtualDrivesAgainstTheDirectWriteAndMemcpy) {
  test_util::LogCapture quiet;
  const double seconds = seconds_per_case();
  Bench bench;
  ASSERT_TRUE(bench.ready());

  std::printf("datapath_bench: %.1f s per batch, %d rounds per case, %llu MiB span, write cache of the virtual drives "
              "off\n",
              seconds, runs_per_case(), static_cast<unsigned long long>(kSpan >> 20));
  std::printf("/ref: the ratio of rates to the row's reference; for 4 KiB depth 1, of p50 latencies\n");
  header();
  Stats copy_4k = best_of([&] { return run_memcpy(4096, seconds); });
  Stats copy_128k = best_of([&] { return run_memcpy(128 * 1024, seconds); });
  copy_row("4k", copy_4k);
  copy_row("128k", copy_128k);
  // The members' write caches are off (the virtual drives' is switched off), so the direct
  // drive's is too.
  DirectDrive direct(bench.machine().memory(), kMemberBlocks, kSpan, false);
  ASSERT_TRUE(direct.ready());
  // Every block of the span written once first, so no case pays for memory touched the first time.
  direct.run(true, 128 * 1024, false, 32, 0, true);
  const auto copy_of = [&](uint32_t size) { return size == 4096 ? copy_4k.mib_s : copy_128k.mib_s; };
  const auto direct_run = [&](bool write, const CaseShape& c) {
    return [&direct, write, c, seconds] { return direct.run(write, c.size, c.random, c.depth, seconds); };
  };

  struct Mode {
    const char* name;
    int mode;
    size_t first;
    size_t n;
    bool redundant;
    bool threads;  // also measured with 1, 2 and 4 runner threads
  };
  const Mode modes[] = {
      {"RAID0x4", kvapi::DGM_RAID0, 0, 4, false, false},   {"RAID0x1", kvapi::DGM_RAID0, 0, 1, false, false},
      {"RAID1x2", kvapi::DGM_RAID1, 0, 2, true, false},    {"RAID10x4", kvapi::DGM_RAID10, 0, 4, true, false},
      {"RAID5x5", kvapi::DGM_RAID5, 0, 5, true, true},     {"RAID6x6", kvapi::DGM_RAID6, 5, 6, true, true},
  };
  bool held = false;
  std::vector<std::string> scaling;
  // What the targets compare: "mode case op" -> the row's figures.
  std::map<std::string, Paired> kept;
  const auto keep = [&](const std::string& target, const CaseShape& c, const char* op, const Paired& p) {
    kept[target + " " + c.name + " " + op] = p;
  };
  for (const Mode& m : modes) {
    if (!mode_wanted(m.name)) continue;
    int32_t dg_id = -1, vd_id = -1;
    const std::u16string path = bench.make_group(m.mode, m.first, m.n, &dg_id, &vd_id);
    if (path.empty()) {
      std::printf("%-10s %s\n", m.name, "no virtual-drive disk");
      continue;
    }
    if (!set_write_cache(path, false)) {
      std::fprintf(stderr, "datapath_bench: %s: write cache not switched off\n", m.name);
    }
    if (!answered(path)) {
      std::printf("%-10s %s\n", m.name, "not served yet");
      held = true;
      continue;
    }
    const auto disk_run = [&](bool write, const CaseShape& c) {
      return [&, write, c] { return run_disk(bench, path, m.first, m.n, write, c.size, c.random, c.depth, seconds); };
    };
    // Against the direct write of the same shape; the 4 KiB depth-1 cases by p50 latency.
    const auto measure = [&](bool write, const CaseShape& c) {
      return alternate(disk_run(write, c), direct_run(write, c), c.depth == 1 && c.size == 4096);
    };
    run_disk(bench, path, m.first, m.n, true, 128 * 1024, false, 32, 0, true);
    for (const CaseShape& c : kWrites) {
      const Paired p = measure(true, c);
      keep(m.name, c, "write", p);
      row(m.name, c.name, "write", p, copy_of(c.size));
    }
    for (const CaseShape& c : kReads) {
      const Paired p = measure(false, c);
      keep(m.name, c, "read", p);
      row(m.name, c.name, "read", p, copy_of(c.size));
    }
    if (m.redundant) {
      // Degraded reads alternate with the optimal ones: the member is marked failed for the
      // degraded batches only.
      uint64_t failed_reads = 0;
      for (const CaseShape& c : kReads) {
        const auto degraded = [&] {
          bench.set_member_failed(dg_id, 0, true);
          const uint64_t before = bench.counters(m.first, 1, true).commands;
          const Stats s = disk_run(false, c)();
          failed_reads += bench.counters(m.first, 1, true).commands - before;
          bench.set_member_failed(dg_id, 0, false);
          return s;
        };
        const Paired p = alternate(degraded, disk_run(false, c));
        keep(m.name, c, "dgrd", p);
        row(m.name, c.name, "dgrd", p, copy_of(c.size));
      }
      std::printf("%-10s reads sent to the failed member: %llu\n", m.name,
                  static_cast<unsigned long long>(failed_reads));
    }
    if (m.threads) {
      const CaseShape& c = kWrites[0];
      std::string line = std::string(m.name) + " 128k-seq-qd32 write by runner threads:";
      for (size_t threads : {1u, 2u, 4u}) {
        sim::gpu::set_runner_threads(threads);
        const Paired p = measure(true, c);
        char part[160];
        std::snprintf(part, sizeof part, "\n  %zu: %.1f MiB/s (/direct %.2f, %.2f-%.2f), member cmds/request %.2f, ",
                      threads, p.ours.ok ? p.ours.mib_s : 0.0, p.ratio, p.low, p.high, p.ours.member_cmds);
        line += part + cpu_text(p.ours);
      }
      sim::gpu::set_runner_threads(2);
      scaling.push_back(line);
    }
    bench.delete_group(dg_id, vd_id);
  }
  for (const std::string& line : scaling) std::printf("%s\n", line.c_str());
#if defined(KAVRI_COST_PROBES)
  {
    // The whole run's seconds, for holding the probes against a profile of the same run.
    const sim::cost::Snapshot t = sim::cost::snapshot();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("whole run, CPU seconds: process %.2f (user %.2f)", process_cpu_seconds(),
                static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6);
    for (int l = 0; l < sim::cost::kLayerCount; ++l) {
      std::printf(", %s %.3f (%llu probes)", sim::cost::layer_name(l), static_cast<double>(t.ns[l]) / 1e9,
                  static_cast<unsigned long long>(t.probes[l]));
    }
    std::printf("\n");
  }
#endif

  // The targets, as the ratios of the rows above (n/a where a row is missing): against
  // each row's reference (median and spread of the alternated rounds), or memcpy's rate.
  struct Target {
    const char* what;
    const char* key;
    bool by_memcpy;
    const char* goal;
  };
  const Target targets[] = {
      {"RAID0x4 / direct", "RAID0x4 128k-seq-qd32 write", false, ">= 2.0"},
      {"RAID10x4 / direct", "RAID10x4 128k-seq-qd32 write", false, ">= 1.0"},
      {"RAID1x2 / direct", "RAID1x2 128k-seq-qd32 write", false, ">= 0.7"},
      {"RAID5x5 / direct", "RAID5x5 128k-seq-qd32 write", false, ">= 1.0"},
      {"RAID6x6 / direct", "RAID6x6 128k-seq-qd32 write", false, ">= 0.8"},
      {"RAID0x1 / direct", "RAID0x1 128k-seq-qd32 write", false, ">= 0.7"},
      {"RAID0x4 / memcpy", "RAID0x4 128k-seq-qd32 write", true, ">= 1.0"},
      {"RAID5x5 / memcpy", "RAID5x5 128k-seq-qd32 write", true, ">= 0.5"},
      {"RAID0x4 4k-qd1 p50 / direct p50", "RAID0x4 4k-rand-qd1 write", false, "<= 4"},
      {"RAID5x5 degraded / optimal", "RAID5x5 128k-seq-qd32 dgrd", false, ">= 0.5"},
  };
  std::printf("targets at 128 KiB depth 32 unless named (median of %d rounds, spread):\n", runs_per_case());
  for (const Target& t : targets) {
    const auto a = kept.find(t.key);
    if (a == kept.end() || !a->second.ours.ok || !a->second.ref.ok || (t.by_memcpy && copy_128k.mib_s <= 0)) {
      std::printf("  %-34s %8s   (target %s)\n", t.what, "n/a", t.goal);
      continue;
    }
    const Paired& p = a->second;
    if (t.by_memcpy) {
      std::printf("  %-34s %8.2f   (target %s)\n", t.what, p.ours.mib_s / copy_128k.mib_s, t.goal);
    } else {
      std::printf("  %-34s %8.2f   %.2f-%.2f (target %s)\n", t.what, p.ratio, p.low, p.high, t.goal);
    }
  }
  std::fflush(stdout);
  if (held) {
    // A request no kernel serves holds the virtual drive's stop: leave without it, taking
    // the machine's temporary root along.
    std::error_code ignored;
    std::filesystem::remove_all(bench.machine().root(), ignored);
    std::fflush(stderr);
    std::_Exit(0);
  }
  bench.finish(false);
}

}  // namespace
}  // namespace kavri
