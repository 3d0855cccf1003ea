// Virtual-drive disk throughput against the direct write: 4 KiB random and 128 KiB
// sequential I/O at depth 1 and 32 through a virtual drive's disk (CreateFile, ReadFile,
// WriteFile on \\.\PHYSICALDRIVEn; lumport loaded at boot, the queue consumer serving the
// drive group into memory) with the drive's write cache on and off, and the same I/O written
// straight to a simulated NVMe disk of the storage stack (in memory). Depth n is n threads,
// each with its own handle and one request at a time. Never asserted: it prints a table.
//
// Usage: lumport_bench [seconds per case, default 1]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_disk.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/raiddrv/dg_queue_consumer.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/lumport_boot.h"
#include "sim/storport/virtual_disks.h"
#include "sim/win32/win32.h"
#include "sim/win32/win32_disk_control.h"

namespace {

using bench_disk::open_disk;
using bench_disk::set_write_cache;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// With 4 KiB requests this gives 262144 slots, with 128 KiB requests 8192. It must stay within the
// disks: the simulated NVMe namespace below has 2^20 blocks of 4 KiB, which is 4 GiB.
constexpr uint64_t kSpanBytes = uint64_t{1} << 30;  // offsets stay in the first GiB

struct Result {
  double mib_per_s = 0;
  double iops = 0;
};

// Starts one thread per unit of depth and adds their finished requests into one shared counter. A
// thread that fails ends alone while the others run on to the deadline, so after a failure the
// result still holds the rate of what did complete.
Result run_case(const std::u16string& path, bool write, uint32_t size, bool random, uint32_t depth, double seconds) {
  std::atomic<uint64_t> ops{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < depth; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference, which holds because every thread is joined before the function
    // returns.
    threads.emplace_back([&, t] {
      HANDLE h = open_disk(path);
      if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "lumport_bench: open failed: %u\n", static_cast<unsigned>(GetLastError()));
        failed = true;
        return;
      }
      std::vector<uint8_t> buffer(size, static_cast<uint8_t>(t + 1));
      // The seed depends only on thread and request size, so the direct, cache-on and cache-off
      // runs of a case draw the same offset sequences, while threads differ from one another.
      std::mt19937_64 rng(t * 7919 + size);
      const uint64_t slots = kSpanBytes / size;
      // Sequential threads each get their own stretch: 8192 slots at depth 32 make 256 slots, or
      // 32 MiB, and thread 3 starts at slot 768.
      const uint64_t region = slots / depth;
      uint64_t next = region * t;
      while (Clock::now() < end) {
        // Sequential slots wrap inside the thread's region: with 256 slots, thread 1 goes from 256
        // to 511 and then back to 256. The max keeps the modulo from dividing by zero if a region
        // has no slots. Random slots span the whole range, so threads may hit the same one.
        const uint64_t slot = random ? rng() % slots : region * t + (next++ - region * t) % std::max<uint64_t>(region, 1);
        const uint64_t at = slot * size;
        // SetFilePointer overwrites this with the high half of the new position, so it is set
        // afresh for every request.
        LONG high = static_cast<LONG>(at >> 32);
        DWORD moved = 0;
        const BOOL ok = SetFilePointer(h, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                        (write ? WriteFile(h, buffer.data(), size, &moved, nullptr)
                               : ReadFile(h, buffer.data(), size, &moved, nullptr));
        if (!ok || moved != size) {
          std::fprintf(stderr, "lumport_bench: I/O failed: %u, %u bytes\n", static_cast<unsigned>(GetLastError()),
                       static_cast<unsigned>(moved));
          failed = true;
          break;
        }
        ++ops;
      }
      CloseHandle(h);
    });
  }
  for (auto& t : threads) t.join();
  // Taken after the joins, because requests begun just before the deadline finish after it. Thread
  // start and opening the disk are included.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "lumport_bench: I/O on %s failed\n", std::string(path.begin(), path.end()).c_str());
  Result r;
  r.iops = static_cast<double>(ops.load()) / elapsed;
  // For example, 8000 requests per second of 4096 bytes are 31.25 MiB/s.
  r.mib_per_s = r.iops * size / (1 << 20);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  sim::ScopedMachine m(json{
      {"format", 1},
      {"product_installed", false},
      {"nvme_controllers",
       {{{"serial", "BENCH0"},
         {"subnqn", "nqn.2024-01.org.kavri.sim:nvme:BENCH0"},
         {"pci", {{"segment", 0}, {"bus", 1}, {"device", 0}, {"function", 0}}},
         {"binding", "inbox"},
         {"namespaces", {{{"blocks", 1 << 20}, {"lba_shift", 12}}}}}}},
      {"raid_driver", {{"processors", 8}, {"kernel_pool_pages", 65536}, {"gpu_pool_pages", 16}}},
      {"lumport", json::object()}});
  auto loaded = sim::storport::loaded_lumport(m.machine());
  if (loaded == nullptr || loaded->disks == nullptr) {
    std::fprintf(stderr, "lumport_bench: lumport did not load\n");
    return 1;
  }
  // Declared after the machine whose driver and memory it is given, so it is destroyed first.
  sim::raiddrv::DgQueueConsumer consumer(*m.machine().raid_driver(), m.machine().memory());
  consumer.run();
  auto handle = kavri::open_kernel_interface();
  kavri::KAVRI_DG_CREATE_PARAM dg{};
  dg.capacity = uint64_t{1} << 20;
  kavri::KAVRI_VD_CREATE_PARAM vd{};
  vd.block_num = uint64_t{1} << 20;
  vd.state_flag = 1;
  vd.io_size_kib = 4;
  // Copies the 27 characters without the terminator; the rest of the field stays zero from the
  // initialisation above.
  std::memcpy(vd.nqn, "nqn.2024-01.org.kavri:bench", 27);
  // NVMe identity strings are padded with spaces, not zeros.
  std::memset(vd.model, ' ', sizeof vd.model);
  std::memset(vd.serial, ' ', sizeof vd.serial);
  std::memset(vd.fw_rev, ' ', sizeof vd.fw_rev);
  vd.transfer_shift = 9;
  // The order matters: a null handle stops the chain before either call, and the drive is created
  // only once its group exists.
  if (handle == nullptr || kavri::ioctl_dg_create(handle, dg) != 0 || kavri::ioctl_vd_create(handle, vd) != 0) {
    std::fprintf(stderr, "lumport_bench: the virtual drive was not made\n");
    return 1;
  }
  // Lets the adapter finish its pending work before the disk list is read, as the new drive's disk
  // is looked up there.
  loaded->adapter->wait_idle();
  const auto disks = loaded->disks->disks();
  if (disks.empty()) {
    std::fprintf(stderr, "lumport_bench: no virtual-drive disk\n");
    return 1;
  }
  const std::u16string virtual_disk = disks[0].physical_path;
  const std::u16string nvme_disk = m.machine().storage().nvme_disk_path(0);

  struct Case {
    const char* name;
    uint32_t size;
    bool random;
    uint32_t depth;
  };
  const Case cases[] = {{"4k-random-qd1", 4096, true, 1},
                        {"4k-random-qd32", 4096, true, 32},
                        {"128k-seq-qd1", 128 * 1024, false, 1},
                        {"128k-seq-qd32", 128 * 1024, false, 32}};
  std::printf("%-16s %-6s %12s %12s %12s %12s %10s %10s\n", "case", "op", "direct MiB/s", "wb-on MiB/s", "wb-off MiB/s",
              "wb-on IOPS", "on/direct", "on/off");
  for (const Case& c : cases) {
    for (bool write : {true, false}) {
      const Result direct = run_case(nvme_disk, write, c.size, c.random, c.depth, seconds);
      set_write_cache(virtual_disk, true);
      const Result on = run_case(virtual_disk, write, c.size, c.random, c.depth, seconds);
      set_write_cache(virtual_disk, false);
      const Result off = run_case(virtual_disk, write, c.size, c.random, c.depth, seconds);
      // Leaves the cache on after each row, including the last.
      set_write_cache(virtual_disk, true);
      // With 4000 direct, 3000 cache-on and 1500 cache-off, the ratios print as 0.75 and 2.00;
      // on/off prints 0.00 if the cache-off run moved nothing.
      std::printf("%-16s %-6s %12.1f %12.1f %12.1f %12.0f %10.2f %10.2f\n", c.name, write ? "write" : "read",
                  direct.mib_per_s, on.mib_per_s, off.mib_per_s, on.iops, on.mib_per_s / direct.mib_per_s,
                  off.mib_per_s > 0 ? on.mib_per_s / off.mib_per_s : 0.0);
      std::fflush(stdout);
    }
  }
  // Halted before its faults are read. They are only printed and leave the exit code at 0.
  consumer.halt();
  for (const auto& f : consumer.faults()) std::fprintf(stderr, "consumer: %s\n", f.text.c_str());
  return 0;
}
