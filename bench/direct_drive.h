#pragma once

// The direct write of the disk benchmarks: one simulated NVMe controller of in-memory 4 KiB
// blocks outside every group, driven through its register page and one I/O queue pair,
// against which the benchmarks set what the drive groups reach.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/memory/physical_memory.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/controller_test_util.h"

namespace bench_direct {

using Clock = std::chrono::steady_clock;

struct Stats {
  bool ok = false;
  double mib_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  double member_cmds = -1;   // member commands per host request (-1: not counted)
  double member_bytes = -1;  // member data bytes per host byte
  // CPU microseconds per request of the whole process (-1: not measured) and, in a build with
  // KAVRI_COST_PROBES, of each layer of sim/machine/cost_probe.h.
  double process_cpu_us = -1;
  std::vector<double> layer_cpu_us;
  double load_avg = -1;  // the host's one-minute load average at the end of the batch
};

inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// One controller of `blocks` blocks outside every group, driven through its register page and
// one I/O queue pair by this thread alone; its I/O stays within the first `span` bytes.
// `write_cache`: whether its volatile write cache is on, as the members it stands beside.
class DirectDrive {
 public:
  DirectDrive(sim::PhysicalMemory& memory, uint64_t blocks, uint64_t span, bool write_cache)
      : memory_(memory), span_(span) {
    sim::NvmeControllerConfig cfg;
    cfg.serial = "KVDIRECT0";
    cfg.write_cache_enabled = write_cache;
    cfg.namespaces[0].blocks = blocks;
    cfg.namespaces[0].lba_shift = 12;
    std::string error;
    ctrl_ = sim::NvmeController::create(cfg, memory, &error);
    if (!ctrl_) {
      std::fprintf(stderr, "the direct drive was not built: %s\n", error.c_str());
      return;
    }
    host_ = std::make_unique<sim::testing::Host>(*ctrl_, memory, true);
    if (!host_->enable()) return;
    q_ = host_->create_pair(1, kQueueEntries);
    for (uint32_t i = 0; i < 32; ++i) {
      slots_.push_back({host_->buffer(128 * 1024), host_->buffer(4096)});
      std::memset(slots_.back().data.host, static_cast<int>(i + 1), 128 * 1024);
    }
    ready_ = true;
  }
  bool ready() const { return ready_; }
  sim::NvmeController& controller() { return *ctrl_; }

  // `once`: every slot's region written once (sequential only), however long it takes.
  Stats run(bool write, uint32_t size, bool random, uint32_t depth, double seconds, bool once = false) {
    Stats s;
    if (!ready_ || depth == 0 || depth > slots_.size()) return s;
    const uint32_t pages = size / 4096;
    const uint64_t slots = span_ / size;
    const uint64_t region = slots / depth;
    std::vector<uint64_t> next(depth);
    for (uint32_t d = 0; d < depth; ++d) next[d] = region * d;
    std::mt19937_64 rng(size + depth);
    std::vector<Clock::time_point> started(depth);
    std::vector<bool> finished(depth, false);
    std::vector<int> slot_of_cid(65536, -1);
    std::vector<double> lat;
    uint64_t ops = 0;
    bool failed = false;
    const auto submit = [&](uint32_t d) {
      const uint64_t slot = random ? rng() % slots : next[d]++;
      if (!random && next[d] >= region * (d + 1)) {
        next[d] = region * d;
        if (once) finished[d] = true;
      }
      const Slot& b = slots_[d];
      uint64_t prp2 = 0;
      if (pages == 2) prp2 = b.data.paddr + 4096;
      if (pages > 2) {
        auto* list = reinterpret_cast<uint64_t*>(b.list.host);
        for (uint32_t p = 1; p < pages; ++p) list[p - 1] = b.data.paddr + uint64_t{p} * 4096;
        prp2 = b.list.paddr;
      }
      slot_of_cid[q_.next_cid] = static_cast<int>(d);
      started[d] = Clock::now();
      host_->submit(q_, sim::testing::rw_sqe(write ? sim::nvme::kIoWrite : sim::nvme::kIoRead,
                                             slot * size / 4096, pages, b.data.paddr, prp2));
    };
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (uint32_t d = 0; d < depth; ++d) submit(d);
    uint32_t in_flight = depth;
    while (in_flight != 0) {
      auto c = host_->peek(q_);
      if (!c) {
        std::this_thread::yield();
        continue;
      }
      host_->ring_cq(q_);
      const int d = slot_of_cid[c->cid];
      if (d < 0 || c->status != 0) failed = true;
      if (d < 0) break;
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started[d]).count());
      ++ops;
      --in_flight;
      if ((once ? !finished[d] : Clock::now() < end) && !failed) {
        submit(static_cast<uint32_t>(d));
        ++in_flight;
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    s.ok = !failed;
    s.mib_s = static_cast<double>(ops) * size / elapsed / (1 << 20);
    s.p50_us = percentile(lat, 0.50);
    s.p99_us = percentile(lat, 0.99);
    s.member_cmds = 1;
    s.member_bytes = 1;
    return s;
  }

 private:
  struct Slot {
    sim::DmaRegion data;
    sim::DmaRegion list;
  };
  static constexpr uint32_t kQueueEntries = 64;

  sim::PhysicalMemory& memory_;
  uint64_t span_;
  std::unique_ptr<sim::NvmeController> ctrl_;
  std::unique_ptr<sim::testing::Host> host_;
  sim::testing::Host::Queue q_;
  std::vector<Slot> slots_;
  bool ready_ = false;
};

}  // namespace bench_direct
