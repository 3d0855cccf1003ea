// One life of a machine for the power-cut test of drive groups (power_cut_group_test.cc):
// the service with its kernels, lumport and the virtual drive's disk in this process, on the
// machine root the test gives, its NVMe members' volatile write caches on.
//
//   power_cut_life <root> <ledger> <action> <mode> <members> <seed> [<lost member>]
//
// A life that cuts runs a seeded workload of stamped writes and flushes through the disk,
// telling the ledger (a file outside the root) what it sends and what is answered, and ends
// with _exit at a seeded point: nothing any cache of this process holds survives, as when the
// power goes. It exits with kCutExit then. A life that checks boots on what the last cut left,
// reads the whole drive twice while the resync runs (a resync already over when the reads
// start is a fault of the case), waits for the resync's end on the IPC page, stops in order
// and checks the members' images; it exits 0 when every property held, else 1 with each
// fault on standard error ("FAIL: ...").
//
// Actions:
//   build-cut-writes   make the drives, the group and its virtual drive; cut among writes
//   build-cut-flush    the same; cut while a flush is on its way to the members
//   build-cut-init-zero, build-cut-init-parity
//                      the same with a group that initialises, by zeroing or by making its
//                      parity (a mirror: its copies) from what the members hold; cut among
//                      writes while the initialisation runs
//   cut-resync         boot on the last cut's leftovers, then cut among writes while the
//                      resync runs; with <lost member>, that member's controller is pulled
//                      while the writes run, and stays out
//   check              boot (without member <lost> when given), read, await the resync's
//                      end (or the initialisation's), stop in order, check the images

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "bench/bench_disk.h"
#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/gpu/gf256.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/gpu/raid_layout_decoder.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/api_service_test_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/machine.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/storage_stack.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/nvme_defs.h"
#include "sim/raiddrv/power_cut_oracle.h"
#include "sim/win32/win32.h"
#include "sim/win32/win32_disk_control.h"
#include "tests/e2e/power_cut_life.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using bench_disk::disk_io;
using bench_disk::open_disk;
using json = nlohmann::json;
using gpu::test::LayoutDecoder;
using sim::raiddrv::PowerCutOracle;
using namespace std::chrono_literals;
using namespace power_cut_life;

constexpr uint32_t kBlock = PowerCutOracle::kBlockSize;
constexpr uint32_t kChunkBlocks = 16;  // a read of the drive
constexpr uint32_t kWriters = 4;
constexpr int kMaxFailures = 12;
// What each member read and write waits before it completes in a life whose job must be
// under way when it cuts or reads (see Life).
constexpr std::chrono::microseconds kJobLifeLatency{2000};

bool job_life(const std::string& action) {
  return action == "check" || action == "cut-resync" || action.rfind("build-cut-init-", 0) == 0;
}

std::atomic<int> g_failures{0};

void fail(const std::string& what) {
  if (g_failures.fetch_add(1) < kMaxFailures) std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

// The service's lines go here (they would bury the verdicts); its warnings and errors follow
// the verdicts when there are any.
test_util::LogCapture* g_log = nullptr;

void dump_log() {
  if (g_failures.load() == 0 || g_log == nullptr) return;
  for (const auto& l : g_log->lines()) {
    if (l.level >= (std::getenv("PC_DEBUG") ? spdlog::level::trace : spdlog::level::warn)) std::fprintf(stderr, "log: %s\n", l.text.c_str());
  }
}

void note(const std::string& what) { std::fprintf(stderr, "life: %s\n", what.c_str()); }

struct Args {
  std::string root;
  std::string ledger;
  std::string action;
  int mode = 0;
  uint32_t members = 0;
  uint64_t seed = 0;
  int lost = -1;
};

// ---- The ledger: the oracle's inputs, in the order it was told them, in a file that outlives
// the life. Replayed, it gives the next life the same oracle (write ids included).

class Ledger {
 public:
  explicit Ledger(const std::string& path) {
    replay(path);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd_ < 0) fail("cannot open the ledger " + path);
  }
  ~Ledger() {
    if (fd_ >= 0) ::close(fd_);
  }

  PowerCutOracle& oracle() { return oracle_; }

  uint64_t write_sent(uint64_t block, uint32_t count, uint32_t writer, uint8_t* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = oracle_.write_sent(block, count, writer, out);
    line("W " + std::to_string(block) + " " + std::to_string(count) + " " + std::to_string(writer));
    return id;
  }
  void acknowledged(uint64_t id, bool good) {
    std::lock_guard<std::mutex> lock(mutex_);
    oracle_.acknowledged(id, good);
    line("A " + std::to_string(id) + " " + (good ? "1" : "0"));
  }
  uint64_t flush_sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = oracle_.flush_sent();
    line("F");
    return id;
  }
  void flush_completed(uint64_t id, bool good) {
    std::lock_guard<std::mutex> lock(mutex_);
    oracle_.flush_completed(id, good);
    line("C " + std::to_string(id) + " " + (good ? "1" : "0"));
  }

 private:
  // One write(2) a line: the line is in the file whole or not at all when the life ends.
  void line(std::string text) {
    text += '\n';
    if (fd_ >= 0 && ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      fail("cannot append to the ledger");
    }
  }

  void replay(const std::string& path) {
    std::ifstream in(path);
    std::vector<uint8_t> scratch;
    for (std::string text; std::getline(in, text);) {
      std::istringstream words(text);
      std::string kind;
      words >> kind;
      if (kind == "W") {
        uint64_t block = 0;
        uint32_t count = 0, writer = 0;
        words >> block >> count >> writer;
        scratch.resize(uint64_t{count} * kBlock);
        oracle_.write_sent(block, count, writer, scratch.data());
      } else if (kind == "A" || kind == "C") {
        uint64_t id = 0;
        int good = 0;
        words >> id >> good;
        if (kind == "A") {
          oracle_.acknowledged(id, good != 0);
        } else {
          oracle_.flush_completed(id, good != 0);
        }
      } else if (kind == "F") {
        oracle_.flush_sent();
      } else if (kind == "X") {
        oracle_.power_cut();
      }
    }
  }

  std::mutex mutex_;
  PowerCutOracle oracle_;
  int fd_ = -1;
};

// Empty when `bytes` (block `block` of the drive) may be there, judged per member sector: a
// cut during a member's write-back may leave a block part old, part new, each sector of it
// one write's; every sector must then be one the oracle allows.
std::string judge(const PowerCutOracle& oracle, uint64_t block, const uint8_t* bytes) {
  std::string whole = oracle.check(block, bytes);
  if (whole.empty()) return whole;
  std::vector<uint8_t> spread(kBlock);
  for (uint32_t s = 0; s < kBlock; s += kSectorBytes) {
    for (uint32_t k = 0; k < kBlock; k += kSectorBytes) std::memcpy(spread.data() + k, bytes + s, kSectorBytes);
    const std::string sector = oracle.check(block, spread.data());
    if (!sector.empty()) return whole + " (sector " + std::to_string(s / kSectorBytes) + ": " + sector + ")";
  }
  return "";
}

// ---- What a life learns before its machine boots: the stored group and the members' images.

struct Stored {
  uint64_t block_num = 0;
  uint64_t vd_start = 0;  // in group blocks
  std::vector<std::string> guids;  // member order
};

std::optional<Stored> stored_group(const std::string& root) {
  std::ifstream in(fs::path(root) / "C" / "Program Files" / "Brennavault" / "conf" / "kavri.conf", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  kvapi::KavriConfig file;
  if (!in || !file.ParseFromString(bytes.str()) || file.dg_map().count(0) != 1) return std::nullopt;
  const kvapi::DriveGroupConfig& dg = file.dg_map().at(0);
  if (dg.virtual_drives_map().count(0) != 1) return std::nullopt;
  Stored s;
  s.block_num = dg.block_num();
  s.vd_start = dg.virtual_drives_map().at(0).block_offset();
  for (int32_t i = 0; i < static_cast<int32_t>(dg.physical_drives_map().size()); ++i) {
    if (dg.physical_drives_map().count(i) != 1) return std::nullopt;
    s.guids.push_back(dg.physical_drives_map().at(i));
  }
  return s;
}

// The controller of the member whose GUID ends with its serial.
int controller_of(const std::string& guid) {
  for (uint32_t i = 0; i < kControllers; ++i) {
    if (guid.ends_with(serial(i))) return static_cast<int>(i);
  }
  return -1;
}

using Image = std::vector<uint8_t>;

Image read_image(const std::string& root, int controller) {
  std::ifstream in(fs::path(root) / image_path(static_cast<uint32_t>(controller)), std::ios::binary);
  Image image(kMemberDataBytes, 0);
  in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  image.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return image;
}

const uint8_t* image_block(const Image& image, uint64_t member_block) {
  static const std::vector<uint8_t> zeros(kBlock, 0);  // a sparse file's unwritten tail
  return (member_block + 1) * kBlock <= image.size() ? image.data() + member_block * kBlock : zeros.data();
}

// Where each group block lives: its copies (first copy first) or, for parity groups, its one
// data cell.
struct Place {
  uint32_t member;
  uint64_t member_block;
};
std::map<uint64_t, std::vector<Place>> places(const LayoutDecoder& decoder, uint32_t members, uint64_t block_num) {
  std::map<uint64_t, std::vector<Place>> out;
  const uint64_t rows = block_num;  // member blocks never exceed the group's blocks
  for (uint32_t m = 0; m < members; ++m) {
    for (uint64_t mb = 0; mb < rows; ++mb) {
      const LayoutDecoder::Cell c = decoder.cell(m, mb);
      if (c.block < 0) continue;
      auto& list = out[static_cast<uint64_t>(c.block)];
      if (c.second_copy) {
        list.push_back({m, mb});
      } else {
        list.insert(list.begin(), {m, mb});
      }
    }
  }
  return out;
}

// ---- The running machine and service.

class Life {
 public:
  Life(const Args& args, const json* description) : args_(args) {
    sim::Machine::Options options;
    options.description = description;
    options.virtual_time = true;
    std::string error;
    machine_ = sim::Machine::create(args.root, options, &error);
    if (!machine_) {
      fail("cannot build the machine on " + args.root + ": " + error);
      return;
    }
    machine_->clock().set_virtual_time(false);
    if (job_life(args.action)) {
      // This life cuts or reads while the group's job runs: every member read and write
      // completes a little late, so that the job (a few hundred commands a member of up to
      // 128 KiB) outlasts the boot on an idle host too.
      for (size_t c = 0; c < machine_->nvme().size(); ++c) {
        for (uint8_t op : {sim::nvme::kIoRead, sim::nvme::kIoWrite}) {
          machine_->nvme().controller(c).add_fault(sim::NvmeFault{.opcode = op, .latency = kJobLifeLatency});
        }
      }
    }
    previous_ = sim::install(machine_);
    test_util::bind_test_cc_events();
    shutdown_cleaner.store(&hooks_);
    config_ = KavriConfig::instance();
    service_ = std::make_unique<KavriService>(open_kernel_interface(), config_, 8, product_service_deps());
    if (service_->init() != 0) {
      fail("the service did not start");
      return;
    }
    stub_ = test_util::serve_api(service_.get(), &server_);
    up_ = true;
  }

  // The orderly stop: the service stops as the binary's does, then the machine powers off,
  // its controllers writing their caches back.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (server_) server_->Shutdown();
    if (service_) {
      service_->stop();
      KavriService::destroy(std::move(service_));
    }
    config_.reset();
    hooks_.run_all();
    shutdown_cleaner.store(nullptr);
    stub_.reset();
    server_.reset();
    if (machine_) {
      machine_->shut_down();
      sim::install(previous_);
      machine_.reset();
    }
  }

  ~Life() { stop(); }

  bool up() const { return up_; }
  KavriService& service() { return *service_; }
  kvapi::KavriAPI::Stub* stub() { return stub_.get(); }
  sim::Machine& machine() { return *machine_; }

  kvapi::DriveGroupState state() {
    grpc::ClientContext c;
    kvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(0);
    kvapi::DriveGroupDescribeReply reply;
    if (!stub_->DriveGroupDescribe(&c, req, &reply).ok()) return kvapi::DGS_FAILED;
    return reply.drive_group().state();
  }

  struct Progress {
    int16_t dg;
    uint64_t done, total;
  };
  Progress progress() {
    IPCPage* ipc = service_->ipc;
    Progress p;
    p.dg = __atomic_load_n(&ipc->progress_dg, __ATOMIC_ACQUIRE);
    p.done = __atomic_load_n(&ipc->progress_done, __ATOMIC_ACQUIRE);
    p.total = __atomic_load_n(&ipc->progress_total, __ATOMIC_ACQUIRE);
    return p;
  }
  // The resync of group 0 is published and not at its end.
  bool resyncing() {
    const Progress p = progress();
    return p.dg == 0 && p.total > 0 && p.done < p.total;
  }

 private:
  Args args_;
  std::shared_ptr<sim::Machine> machine_, previous_;
  RollbackList hooks_;
  std::shared_ptr<KavriConfig> config_;
  std::unique_ptr<KavriService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::KavriAPI::Stub> stub_;
  bool up_ = false;
  bool stopped_ = false;
};

kvapi::DriveGroupMode api_mode(int mode) {
  switch (mode) {
    case 2: return kvapi::DGM_RAID1;
    case 3: return kvapi::DGM_RAID10;
    case 4: return kvapi::DGM_RAID5;
    case 5: return kvapi::DGM_RAID6;
    default: return kvapi::DGM_RAID0;
  }
}

// Drives of the first `members` controllers, the group over them and its virtual drive.
std::u16string build_group(Life& life, const Args& args, kvapi::DriveGroupInitType init) {
  std::vector<std::string> devs;
  for (uint32_t i = 0; i < args.members; ++i) devs.push_back(nqn(i));
  std::vector<uint32_t> ids;
  kvapi::PhysicalDriveCreateRequest pr;
  for (const auto& d : devs) pr.add_nvme_devs(d);
  {
    grpc::ClientContext c;
    kvapi::PhysicalDriveCreateReply made;
    if (!life.stub()->PhysicalDriveCreate(&c, pr, &made).ok()) return {};
    for (const auto& r : made.pds()) {
      if (r.code() != 0) {
        fail("drive " + r.reqname() + " not made: " + r.error_message());
        return {};
      }
      ids.push_back(static_cast<uint32_t>(r.pd_id()));
    }
  }
  kvapi::DriveGroupCreateRequest dg;
  for (uint32_t id : ids) dg.add_pd_ids(id);
  dg.set_mode(api_mode(args.mode));
  dg.set_init_type(init);
  kvapi::DriveGroupCreateReply dg_made;
  {
    grpc::ClientContext c;
    const grpc::Status s = life.stub()->DriveGroupCreate(&c, dg, &dg_made);
    if (!s.ok()) {
      fail("group not made: " + s.error_message());
      return {};
    }
  }
  kvapi::VirtualDriveCreateRequest vd;
  vd.set_dg_id(dg_made.dg_id());
  vd.set_size(kVdBlocks * kBlock);
  kvapi::VirtualDriveCreateReply vd_made;
  {
    grpc::ClientContext c;
    const grpc::Status s = life.stub()->VirtualDriveCreate(&c, vd, &vd_made);
    if (!s.ok()) {
      fail("virtual drive not made: " + s.error_message());
      return {};
    }
  }
  return test_util::vd_disk_path(life.stub(), dg_made.dg_id(), vd_made.vd_id());
}

// ---- The workload of a life that cuts.

// kJob: while the group's initialisation or resync runs.
enum class CutAt { kWrites, kFlush, kJob };

// Writers on handles of their own write stamped runs of 1-8 blocks at random and now and then
// flush; the ledger hears of each before it goes and of its answer once seen. The power goes
// (the process ends) after a seeded number of the oracle's events and a seeded moment more:
// among writes, a moment after a flush was sent, or, for kJob, among writes while the job has
// not reached its end (else the life reports that the cut missed it). With `pull` (a
// controller), that controller goes halfway to the cut, while the job runs; the group's job
// may stop then.
[[noreturn]] void run_and_cut(Life& life, Ledger& ledger, const std::u16string& disk, CutAt at, uint64_t seed,
                              int pull = -1) {
  std::mt19937_64 rng(seed);
  // First the covered base: each writer's stretch, answered, then a flush that completes.
  {
    HANDLE h = open_disk(disk);
    if (h == INVALID_HANDLE_VALUE) fail("the disk does not open");
    std::vector<uint8_t> data(uint64_t{8} * kBlock);
    const uint64_t base_runs = kVdBlocks / 8 / 4;
    for (uint64_t r = 0; r < base_runs; ++r) {
      const uint64_t block = (rng() % (kVdBlocks / 8)) * 8;
      const uint64_t id = ledger.write_sent(block, 8, 0, data.data());
      ledger.acknowledged(id, disk_io(h, true, block * kBlock, data.data(), static_cast<uint32_t>(data.size())));
    }
    const uint64_t f = ledger.flush_sent();
    ledger.flush_completed(f, FlushFileBuffers(h) != 0);
    CloseHandle(h);
  }
  const uint64_t target = ledger.oracle().events() + 40 + rng() % 300;
  const auto extra = std::chrono::microseconds(rng() % (at == CutAt::kWrites ? 3000 : 400));
  std::atomic<bool> flush_sent{false};
  std::atomic<bool> want_flush{false};
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w, writer_seed = rng()] {
      std::mt19937_64 r(writer_seed);
      HANDLE h = open_disk(disk);
      if (h == INVALID_HANDLE_VALUE) {
        fail("the disk does not open");
        return;
      }
      std::vector<uint8_t> data(uint64_t{8} * kBlock);
      for (;;) {
        if (r() % 32 == 0 || (want_flush.load() && w == 0)) {
          const uint64_t f = ledger.flush_sent();
          if (want_flush.load()) flush_sent.store(true);
          ledger.flush_completed(f, FlushFileBuffers(h) != 0);
        } else {
          const uint32_t count = 1 + static_cast<uint32_t>(r() % 8);
          const uint64_t block = r() % (kVdBlocks - count + 1);
          const uint64_t id = ledger.write_sent(block, count, 1 + w, data.data());
          ledger.acknowledged(id, disk_io(h, true, block * kBlock, data.data(), count * kBlock));
        }
      }
    });
  }
  // During the resync the power goes at the event target or once the resync has passed a
  // seeded share of the group, whichever comes first.
  const double share = 0.1 + 0.5 * static_cast<double>(rng() % 1000) / 1000.0;
  auto passed_share = [&] {
    if (at != CutAt::kJob) return false;
    const Life::Progress p = life.progress();
    return p.dg == 0 && p.total > 0 && static_cast<double>(p.done) >= share * static_cast<double>(p.total);
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  if (pull >= 0) {
    const uint64_t halfway = (ledger.oracle().events() + target) / 2;
    while (ledger.oracle().events() < halfway && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    if (!life.resyncing()) fail("the job ended before the member was pulled; make the members larger");
    life.machine().storage().set_controller_present(static_cast<size_t>(pull), false);
    note("controller " + std::to_string(pull) + " pulled during the job");
  }
  while (ledger.oracle().events() < target && (pull >= 0 || !passed_share()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100us);
  }
  if (at == CutAt::kFlush) {
    want_flush.store(true);
    while (!flush_sent.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  std::this_thread::sleep_for(extra);
  if (at == CutAt::kJob && pull < 0 && !life.resyncing()) {
    const Life::Progress p = life.progress();
    fail("the job ended before the cut (progress of group " + std::to_string(p.dg) + ": " + std::to_string(p.done) +
         " of " + std::to_string(p.total) + "); make the members larger");
  }
  dump_log();
  std::fflush(stderr);
  ::_exit(g_failures.load() == 0 ? kCutExit : 1);
}

// ---- The checks of a life that boots on a cut's leftovers.

struct Before {
  Stored stored;
  std::vector<int> controller;  // by member
  std::vector<Image> image;     // by member; empty for the lost member
};

std::optional<Before> look_before_boot(const Args& args) {
  Before b;
  const std::optional<Stored> s = stored_group(args.root);
  if (!s) {
    fail("the configuration on the root holds no group 0 with virtual drive 0");
    return std::nullopt;
  }
  b.stored = *s;
  if (b.stored.guids.size() != args.members) {
    fail("the stored group has " + std::to_string(b.stored.guids.size()) + " members");
    return std::nullopt;
  }
  for (uint32_t m = 0; m < args.members; ++m) {
    const int c = controller_of(b.stored.guids[m]);
    if (c < 0) {
      fail("no controller for member " + b.stored.guids[m]);
      return std::nullopt;
    }
    b.controller.push_back(c);
    b.image.push_back(static_cast<int>(m) == args.lost ? Image{} : read_image(args.root, c));
  }
  return b;
}

// The member a read of a block not yet resynced is served from: the first copy, or for
// RAID1 the first member present (RAID10: its partner when the first copy's member is lost).
const Place* source_of(const Args& args, const std::vector<Place>& copies) {
  if (args.mode == 2) {
    for (uint32_t m = 0; m < args.members; ++m) {
      if (static_cast<int>(m) == args.lost) continue;
      for (const Place& p : copies) {
        if (p.member == m) return &p;
      }
    }
    return nullptr;
  }
  for (const Place& p : copies) {
    if (static_cast<int>(p.member) != args.lost) return &p;
  }
  return nullptr;
}

uint64_t inconsistent_rows(const Args& args, const std::vector<Image>& image, uint64_t block_num,
                           const std::function<void(const std::string&)>& report);

// Every block of the drive read twice, the second pass after the first; each read must be what
// the oracle allows, both reads alike, and a block read from where the resync copies it from
// (its source copy's bytes before the boot: no read is served from a copy the resync has not
// made yet).
void read_twice(Life& life, const Args& args, const Before& before, const std::u16string& disk,
                const PowerCutOracle& oracle, bool job_expected) {
  HANDLE h = open_disk(disk);
  if (h == INVALID_HANDLE_VALUE) {
    fail("the disk does not open after the boot");
    return;
  }
  const LayoutDecoder decoder(static_cast<uint16_t>(args.mode), args.members, before.stored.block_num);
  const auto where = places(decoder, args.members, before.stored.block_num);
  std::vector<std::vector<uint8_t>> pass(2, std::vector<uint8_t>(kVdBlocks * kBlock));
  // The checks below speak of reads during the job: they must have started while it ran.
  const Life::Progress first_progress = life.progress();
  const bool started_during = life.resyncing();
  bool during = started_during;
  for (int p = 0; p < 2; ++p) {
    for (uint64_t b = 0; b < kVdBlocks; b += kChunkBlocks) {
      during |= life.resyncing();
      if (!disk_io(h, false, b * kBlock, pass[p].data() + b * kBlock, kChunkBlocks * kBlock)) {
        fail("read " + std::to_string(p + 1) + " of blocks " + std::to_string(b) + "+" + std::to_string(kChunkBlocks) +
             " failed");
      }
    }
  }
  CloseHandle(h);
  // What the cut left for the resync.
  const uint64_t split = inconsistent_rows(args, before.image, before.stored.block_num, {});
  if (job_expected && !started_during) {
    fail("the reads started after the group's job had ended: they read nothing during it; make the members larger");
  }
  note(std::string(during ? "the reads ran during the job" : "the reads ran after the job") + " (it had done " +
       std::to_string(first_progress.done) + " of " + std::to_string(first_progress.total) + " when they began); " +
       std::to_string(split) + " rows inconsistent after the cut; " +
       std::to_string(oracle.covered_writes()) + " covered writes");
  for (uint64_t b = 0; b < kVdBlocks; ++b) {
    const uint8_t* first = pass[0].data() + b * kBlock;
    const std::string verdict = judge(oracle, b, first);
    if (!verdict.empty()) fail("read: " + verdict);
    if (std::memcmp(first, pass[1].data() + b * kBlock, kBlock) != 0) {
      fail("block " + std::to_string(b) + " read twice during the resync reads differently");
    }
    const auto found = where.find(before.stored.vd_start + b);
    if (found == where.end()) {
      fail("block " + std::to_string(b) + " has no place on the members");
      continue;
    }
    const Place* source = source_of(args, found->second);
    if (source == nullptr) continue;
    if (std::memcmp(first, image_block(before.image[source->member], source->member_block), kBlock) != 0) {
      fail("block " + std::to_string(b) + " reads other bytes than member " + std::to_string(source->member) +
           " block " + std::to_string(source->member_block) + " held before the boot");
    }
  }
}

// Rows of the group that are not consistent on `image` (by member; empty for a member not
// there): copies that differ, or P that is not the XOR of the data or Q not their GF(2^8) sum
// weighted by 2^k (parity groups with every member there only). The first few are told to
// `report` when given.
uint64_t inconsistent_rows(const Args& args, const std::vector<Image>& image, uint64_t block_num,
                           const std::function<void(const std::string&)>& report) {
  const LayoutDecoder decoder(static_cast<uint16_t>(args.mode), args.members, block_num);
  auto present = [&](uint32_t m) { return static_cast<int>(m) != args.lost; };
  uint64_t inconsistent = 0;
  auto tell = [&](const std::string& what) {
    if (inconsistent++ < 4 && report) report(what);
  };
  if (args.mode == 2 || args.mode == 3) {
    for (const auto& [block, copies] : places(decoder, args.members, block_num)) {
      const Place* first = nullptr;
      for (const Place& p : copies) {
        if (!present(p.member)) continue;
        if (first == nullptr) {
          first = &p;
        } else if (std::memcmp(image_block(image[first->member], first->member_block),
                               image_block(image[p.member], p.member_block), kBlock) != 0) {
          tell("group block " + std::to_string(block) + ": member " + std::to_string(p.member) +
               " differs from member " + std::to_string(first->member));
          break;
        }
      }
    }
    return inconsistent;
  }
  if (args.lost >= 0) return 0;
  const uint32_t w = decoder.width();
  std::vector<uint8_t> p(kBlock), q(kBlock);
  for (uint64_t row = 0; row < block_num / w; ++row) {
    std::fill(p.begin(), p.end(), 0);
    std::fill(q.begin(), q.end(), 0);
    const uint8_t* stored_p = nullptr;
    const uint8_t* stored_q = nullptr;
    for (uint32_t m = 0; m < args.members; ++m) {
      const LayoutDecoder::Cell c = decoder.cell(m, row);
      const uint8_t* bytes = image_block(image[m], row);
      if (c.block == LayoutDecoder::kP) {
        stored_p = bytes;
      } else if (c.block == LayoutDecoder::kQ) {
        stored_q = bytes;
      } else if (c.block >= 0) {
        const uint8_t g = raid::gf_pow2(static_cast<int>(static_cast<uint64_t>(c.block) % w));
        for (uint32_t i = 0; i < kBlock; ++i) {
          p[i] ^= bytes[i];
          q[i] ^= raid::gf_mul(g, bytes[i]);
        }
      }
    }
    const bool p_bad = stored_p == nullptr || std::memcmp(stored_p, p.data(), kBlock) != 0;
    const bool q_bad = args.mode == 5 && (stored_q == nullptr || std::memcmp(stored_q, q.data(), kBlock) != 0);
    if (p_bad || q_bad) tell("row " + std::to_string(row) + ": " + (p_bad ? "P" : "Q") + " does not match the data");
  }
  return inconsistent;
}

// The members' images after the orderly stop: every row of the group consistent on the
// members present, and every block of the drive on them what the oracle allows.
void check_images(const Args& args, const Before& before, const PowerCutOracle& oracle) {
  std::vector<Image> image;
  for (uint32_t m = 0; m < args.members; ++m) {
    image.push_back(static_cast<int>(m) == args.lost ? Image{} : read_image(args.root, before.controller[m]));
  }
  const uint64_t block_num = before.stored.block_num;
  const uint64_t inconsistent = inconsistent_rows(args, image, block_num, fail);
  if (inconsistent > 0) fail(std::to_string(inconsistent) + " rows inconsistent after the resync");
  const LayoutDecoder decoder(static_cast<uint16_t>(args.mode), args.members, block_num);
  const auto where = places(decoder, args.members, block_num);
  for (uint64_t b = 0; b < kVdBlocks; ++b) {
    const auto found = where.find(before.stored.vd_start + b);
    if (found == where.end()) continue;
    for (const Place& p : found->second) {
      if (static_cast<int>(p.member) == args.lost) continue;
      const std::string verdict = judge(oracle, b, image_block(image[p.member], p.member_block));
      if (!verdict.empty()) fail("member " + std::to_string(p.member) + ": " + verdict);
    }
  }
}

template <typename F>
bool wait_for(std::chrono::seconds limit, F f) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::u16string wait_disk(Life& life) { return test_util::vd_disk_path(life.stub(), 0, 0); }

int run(const Args& args) {
  Ledger ledger(args.ledger);
  const uint64_t seed = args.seed;

  if (args.action.rfind("build-cut-", 0) == 0) {
    const json d = machine_description();
    Life life(args, &d);
    if (!life.up()) return 1;
    const bool zero = args.action == "build-cut-init-zero";
    const bool init = zero || args.action == "build-cut-init-parity";
    const std::u16string disk =
        build_group(life, args, zero ? kvapi::DGIT_FOREGROUND : init ? kvapi::DGIT_BACKGROUND : kvapi::DGIT_DEFAULT);
    if (disk.empty()) {
      fail("the virtual drive has no disk");
      return 1;
    }
    run_and_cut(life, ledger, disk,
                init ? CutAt::kJob : args.action == "build-cut-flush" ? CutAt::kFlush : CutAt::kWrites, seed);
  }

  const std::optional<Before> before = look_before_boot(args);
  if (!before) return 1;
  // A member lost with a cut is out of the machine at the boot; one lost in a life's run goes
  // while that life runs, and stays out for the next.
  const bool lost_at_boot = args.lost >= 0 && args.action == "check";
  if (lost_at_boot) pull_controller(args.root, static_cast<uint32_t>(before->controller[args.lost]));
  Life life(args, nullptr);
  if (!life.up()) return 1;
  const bool parity = args.mode == 4 || args.mode == 5;

  if (parity && lost_at_boot) {
    // A parity group that restarts dirty and not optimal is never served: failed, or offline
    // (a member missing that was not being rebuilt) until the member is back and the resync
    // can run.
    const kvapi::DriveGroupState st = life.state();
    if (st != kvapi::DGS_FAILED && st != kvapi::DGS_OFFLINE) {
      fail("the group restarted dirty without a member is in state " + std::to_string(st));
    }
    grpc::ClientContext c;
    kvapi::VirtualDriveDescribeRequest req;
    req.set_dg_id(0);
    req.set_vd_id(0);
    kvapi::VirtualDriveDescribeReply reply;
    if (life.stub()->VirtualDriveDescribe(&c, req, &reply).ok() &&
        reply.virtual_drive().dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0) == 0) {
      fail("the failed group's virtual drive is served as " + reply.virtual_drive().dev_path());
    }
    life.stop();
    for (uint32_t m = 0; m < args.members; ++m) {
      if (static_cast<int>(m) == args.lost) continue;
      const Image now = read_image(args.root, before->controller[m]);
      for (uint64_t mb = 0; mb < before->stored.block_num; ++mb) {
        if (std::memcmp(image_block(now, mb), image_block(before->image[m], mb), kBlock) != 0) {
          fail("member " + std::to_string(m) + " block " + std::to_string(mb) + " changed on a failed group");
          break;
        }
      }
    }
    return g_failures.load() == 0 ? 0 : 1;
  }

  const std::u16string disk = wait_disk(life);
  if (disk.empty()) {
    fail("the group's virtual drive has no disk after the boot (state " + std::to_string(life.state()) + ")");
    life.stop();
    return 1;
  }
  // A life that cuts during the resync writes at once (the reads of the next life judge what
  // this one finds).
  if (args.action == "cut-resync") {
    run_and_cut(life, ledger, disk, CutAt::kJob, seed, args.lost >= 0 ? before->controller[args.lost] : -1);
  }
  // The resync's end, as the kernels publish it, then the worker's pass that completes it.
  // One copy left of a RAID1 has nothing to resync.
  const bool resync_expected = !(args.mode == 2 && args.lost >= 0 && args.members == 2);
  read_twice(life, args, *before, disk, ledger.oracle(), resync_expected);

  if (resync_expected) {
    if (!wait_for(300s, [&] {
          const Life::Progress p = life.progress();
          return (p.dg == 0 && p.total > 0 && p.done == p.total) || life.state() == kvapi::DGS_OPTIMAL ||
                 life.state() == kvapi::DGS_PARTIALLY_DEGRADED;
        })) {
      const Life::Progress p = life.progress();
      fail("the resync did not end: progress of group " + std::to_string(p.dg) + " " + std::to_string(p.done) + " of " +
           std::to_string(p.total) + ", state " + std::to_string(life.state()));
    }
  }
  const kvapi::DriveGroupState settled = args.lost >= 0 ? kvapi::DGS_DEGRADED : kvapi::DGS_OPTIMAL;
  if (!wait_for(60s, [&] {
        const kvapi::DriveGroupState st = life.state();
        return st == settled || st == kvapi::DGS_PARTIALLY_DEGRADED;
      })) {
    fail("the group's state after the resync is " + std::to_string(life.state()));
  }
  life.stop();
  check_images(args, *before, ledger.oracle());
  return g_failures.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kavri

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: power_cut_life <root> <ledger> <action> <mode 2-5> <members> <seed> [<lost member>]\n");
    return 2;
  }
  kavri::test_util::LogCapture log;
  kavri::g_log = &log;
  kavri::Args args;
  args.root = argv[1];
  args.ledger = argv[2];
  args.action = argv[3];
  args.mode = std::atoi(argv[4]);
  args.members = static_cast<uint32_t>(std::atoi(argv[5]));
  args.seed = std::strtoull(argv[6], nullptr, 10);
  if (argc > 7) args.lost = std::atoi(argv[7]);
  if (args.mode < 2 || args.mode > 5 || args.members < 2 || args.members > kavri::power_cut_life::kControllers ||
      args.lost >= static_cast<int>(args.members)) {
    std::fprintf(stderr, "power_cut_life: mode %d of %u members (lost %d) is not a case\n", args.mode, args.members,
                 args.lost);
    return 2;
  }
  const int rc = kavri::run(args);
  kavri::dump_log();
  return rc;
}
