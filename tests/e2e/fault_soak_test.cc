// A soak of the real kavri_server under member faults: a RAID6 of four, a RAID5 of three, a
// RAID1 of three and a RAID10 of four (the RAID5 initialised in the background and the RAID1
// initialised by copy, both slowly, so that the first faults find them initialising), each
// with a virtual drive that two clients write and verify through the machine's control socket
// with stamped writes (a seed of their own each, so a block that reads another write's bytes,
// an older one's, zeros or a freed page's fill is told apart). Meanwhile the host is
// oversubscribed (a spinning thread per core in this process), member controllers' I/O paths
// stall, some past the kernels' member time-out, members are pulled and put back, a member is
// pulled and replaced by a new drive, and checks run with auto-fix; a member the service
// reports missing while its controller is there is re-seated, as an operator would. Now and
// then the process is killed with writes under way and started again (the groups resync, and
// the faults go on during the resyncs). Writes and reads may fail while a group is out of its
// redundancy; what was acknowledged must read back whenever it is read, except what was
// acknowledged after the last flush before a kill (the drives' volatile caches may lose it).
// The one other exception is lumport's write-back cache: it acknowledges a
// write before the group takes it, and when the group then refuses it (out of service, or a
// member short where parity is not made yet) lumport logs the write's failure and fails the
// drive's flushes from then on. Such a unit is counted apart, not as a failure, when lumport's
// log names its write as failed. At the end the groups are healed, the drives flushed and read
// whole, the process killed and started again, and everything acknowledged reads back once
// more.
//
// Seeded (KAVRI_SOAK_SEED) and bounded: the default run lasts SOAK_SECONDS of faults with a
// stall past the time-out and a pull among them; KAVRI_SOAK_SECONDS sets the length (the
// first kill mid-run comes 20 to 60 s in). Every run prints its figures; a failure prints the
// first divergence, what happened before it and the service's warnings, and keeps the service
// log (its path is printed).

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/kavriapi.pb.h"
#include "sim/machine/control_protocol.h"
#include "sim/machine/description.h"
#include "tests/e2e/e2e_server.h"

#ifndef SOAK_SECONDS
#define SOAK_SECONDS 15
#endif

namespace {

namespace fs = std::filesystem;
using e2e::call;
using e2e::exit_code;
using e2e::kAddress;
using e2e::kStartLimit;
using e2e::kStopLimit;
using e2e::Server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
// 128 MiB drives: the RAID driver keeps 64 MiB, the other 64 MiB go to a group, so a member's
// rebuild is short.
constexpr uint64_t kDriveBytes = 128 * kMiB;
// The groups' members and four devices for replacements.
constexpr size_t kControllers = 18;
constexpr uint64_t kUnit = 64 * kKiB;  // the ledger's grain: writes and reads are whole units
constexpr uint64_t kVdBlock = 4096;  // a virtual drive's block, the unit of lumport's log
constexpr uint32_t kMaxWriteUnits = 16;
constexpr uint32_t kMaxVerifyUnits = 32;
constexpr int kClientsPerDrive = 2;
constexpr uint32_t kStallPastTimeoutMs = 7000;  // the kernels give a member up after 5 s
constexpr uint32_t kMaxStallMs = 10000;
constexpr uint32_t kMaxStallWithinTimeoutMs = 3000;  // with room for a loaded host's delays
// How long the virtual drives' disks may take to arrive: the thread build probes the bus
// several times slower, and more so on a loaded host. How long a group may take to come back
// whole by default: the machine runs one background job at a time, the lowest group first, so
// after a kill the last group's resync and rebuild wait for the three others' syncs, which
// the thread build runs several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kDisksLimit{600};
constexpr uint64_t kHealSeconds = 900;
#else
constexpr std::chrono::seconds kDisksLimit{120};
constexpr uint64_t kHealSeconds = 240;
#endif

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- What happened, in order, for the report of a failure.

class Timeline {
 public:
  explicit Timeline(Clock::time_point t0) : t0_(t0) {}
  void note(const std::string& what) {
    char at[32];
    std::snprintf(at, sizeof at, "%8.2f s  ", seconds_since(t0_));
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(at + what);
  }
  std::string all() const { return last(SIZE_MAX); }
  std::string last(size_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) out += "  " + lines_[i] + "\n";
    return out;
  }

 private:
  Clock::time_point t0_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Figures {
  std::atomic<uint64_t> writes{0}, writes_failed{0}, bytes_acknowledged{0};
  std::atomic<uint64_t> verifies{0}, read_errors{0}, bytes_verified{0};
  std::atomic<uint64_t> flushes{0}, flushes_failed{0};
  std::atomic<uint64_t> stalls{0}, stalls_past_timeout{0}, pulls{0}, reseats{0}, replaces{0}, replaces_refused{0};
  std::atomic<uint64_t> checks{0}, checks_refused{0};
  std::atomic<uint64_t> restarts{0};
  std::atomic<uint64_t> units_unflushed{0};  // acknowledged after the last flush before a kill
  std::atomic<uint64_t> final_bytes{0}, restart_bytes{0}, units_lost{0};
  std::atomic<uint64_t> writeback_lost{0};  // units whose write-back write lumport logged as failed
  std::atomic<uint64_t> unprovoked_missing{0};  // reported missing with no fault on it for a while
};

// Threads pass a gate one step at a time (a client's request, a fault injector's episode).
// close() waits until no step is under way and holds new ones until open(): the restarts
// take the process away from under the clients and the injectors this way.
class Gate {
 public:
  class Pass {
   public:
    explicit Pass(Gate& gate) : gate_(gate) { gate_.enter(); }
    ~Pass() { gate_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    Gate& gate_;
  };
  void close() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;
    cv_.wait(lock, [this] { return inside_ == 0; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  void enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
    ++inside_;
  }
  void leave() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --inside_;
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;  // guarded by mutex_
  int inside_ = 0;    // guarded by mutex_
};

// ---- The machine's control socket, asked directly.

class Control {
 public:
  explicit Control(const fs::path& root) : socket_((root / sim::kControlSocketName).string()) {}
  sim::ControlReply ask(const std::string& line) const {
    sim::ControlReply reply;
    std::string error;
    if (!sim::control_exchange(socket_, line + "\n", &reply, &error)) {
      reply.ok = false;
      reply.error = error;
    }
    return reply;
  }
  // Each controller's index by serial, and the disk of `bytes` bytes.
  std::map<std::string, int> controllers() const { return e2e::controllers(text(ask("list"))); }
  std::string disk_of_size(uint64_t bytes) const { return e2e::disk_of_size(text(ask("list")), bytes); }
  static std::string text(const sim::ControlReply& r) {
    std::string out;
    for (const auto& l : r.lines) out += l + "\n";
    return out;
  }

 private:
  std::string socket_;
};

// ---- The ledger of one virtual drive: per unit, the seed of the last write acknowledged
// whole over it, or nothing known (never written, or a write over it failed).

struct Range {
  uint64_t first = 0;  // unit
  uint64_t count = 0;
};

class Ledger {
 public:
  explicit Ledger(uint64_t units) : units_(units) {}

  // A range of free units, taken for a write or a read; empty when none was found.
  std::optional<Range> take(std::mt19937_64& rng, uint32_t max_units) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int attempt = 0; attempt < 8; ++attempt) {
      const uint64_t count = std::uniform_int_distribution<uint64_t>(1, max_units)(rng);
      const uint64_t first = std::uniform_int_distribution<uint64_t>(0, units_.size() - count)(rng);
      bool free = true;
      for (uint64_t u = first; u < first + count && free; ++u) free = !units_[u].busy;
      if (!free) continue;
      for (uint64_t u = first; u < first + count; ++u) units_[u].busy = true;
      return Range{first, count};
    }
    return std::nullopt;
  }
  // Every unit, waiting for none (the clients have stopped).
  Range all() const { return Range{0, units_.size()}; }

  // A write of `seed` over the range ended: the first `written` bytes acknowledged. `log_at`:
  // the size of lumport's log before the write was sent.
  void wrote(const Range& r, uint64_t seed, uint64_t written, double at, uint64_t log_at) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t u = r.first; u < r.first + r.count; ++u) {
      Unit& unit = units_[u];
      const bool acknowledged = (u - r.first + 1) * kUnit <= written;
      unit.history.push_back({seed, acknowledged, at});
      if (unit.history.size() > 6) unit.history.erase(unit.history.begin());
      unit.known = acknowledged;
      unit.seed = seed;
      unit.log_at = log_at;
      unit.unflushed = true;
      unit.busy = false;
    }
  }
  // The drive was flushed with no write under way: every write acknowledged so far is on the
  // members.
  void flushed() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Unit& unit : units_) unit.unflushed = false;
  }
  // The process was killed: a unit written since the last flush may hold that write or what
  // was there before it, so it is no longer checked until it is written again. Returns how
  // many acknowledged units that takes out of the check.
  uint64_t forget_unflushed() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t forgotten = 0;
    for (Unit& unit : units_) {
      if (!unit.unflushed) continue;
      forgotten += unit.known;
      unit.known = false;
      unit.unflushed = false;
    }
    return forgotten;
  }
  // A unit found wrong: reported once, then no longer checked until it is written again.
  void forget(uint64_t unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    units_[unit].known = false;
  }
  void release(const Range& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t u = r.first; u < r.first + r.count; ++u) units_[u].busy = false;
  }

  // The runs of known units of one seed inside the range: what a read of it can check.
  struct Run {
    uint64_t first, count, seed;
  };
  std::vector<Run> runs(const Range& r) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Run> out;
    for (uint64_t u = r.first; u < r.first + r.count; ++u) {
      const Unit& unit = units_[u];
      if (!unit.known) continue;
      if (!out.empty() && out.back().first + out.back().count == u && out.back().seed == unit.seed) {
        ++out.back().count;
      } else {
        out.push_back({u, 1, unit.seed});
      }
    }
    return out;
  }

  struct Write {
    uint64_t seed;
    bool acknowledged;
    double at;
  };
  std::vector<Write> history(uint64_t unit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_[unit].history;
  }
  uint64_t log_at(uint64_t unit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_[unit].log_at;
  }

 private:
  struct Unit {
    bool busy = false;
    bool known = false;
    uint64_t seed = 0;
    uint64_t log_at = 0;  // lumport's log size before the last write was sent
    bool unflushed = false;  // written since the last flush before a kill
    std::vector<Write> history;
  };
  mutable std::mutex mutex_;
  std::vector<Unit> units_;
};

// ---- One group and its virtual drive.

struct Group {
  std::string name;
  kvapi::DriveGroupMode mode;
  int members;
  int tolerated;  // members that may be out at once
  uint64_t vd_bytes;
  kvapi::DriveGroupInitType init;
  int32_t dg_id = -1;
  int32_t vd_id = -1;  // the group's only virtual drive, from its first block
  std::string disk;
  std::unique_ptr<Ledger> ledger;
  // Out of the run: it went FAILED (reported as a failure);
  // its drive is no longer written or read back at the end.
  bool lost = false;
  bool unhealed = false;  // it did not come back whole within the limit once: not waited for again
  bool killed_dirty = false;  // killed mid-run, and not seen OPTIMAL since
};

// What the service says of every drive at one moment.
struct Drive {
  int32_t pd_id;
  int32_t dg_id;
  kvapi::PhysicalDriveState state;
};

class Soak {
 public:
  Soak(uint64_t seed, std::chrono::seconds duration)
      : seed_(seed), duration_(duration), t0_(Clock::now()), timeline_(t0_), control_(server_.root()) {}

  void run();

 private:
  // Set-up.
  nlohmann::json machine() const;
  void boot();
  void build();
  bool wait_for_disks(std::chrono::seconds limit);

  // The service's view.
  std::map<std::string, Drive> drives();  // by guid
  kvapi::DriveGroupInfo describe(const Group& g);
  std::string states(const Group& g);
  int controller_of(const std::string& guid) const;
  std::string nqn_of(int controller) const;

  // Clients and faults.
  void client(Group& g, int index);
  void verify_range(Group& g, const Range& r, bool final_pass, uint64_t* bytes);
  void verify_whole(Group& g, const char* when, std::atomic<uint64_t>* figure);
  void report_mismatch(Group& g, const Ledger::Run& run, const sim::ControlReply& reply);
  void faults(Group& g, int index);
  void stall(Group& g, std::mt19937_64& rng, const std::vector<std::string>& members, uint32_t min_ms,
             uint32_t max_ms);
  void pull(Group& g, std::mt19937_64& rng, const std::vector<std::string>& members);
  void replace(Group& g, std::mt19937_64& rng, const std::vector<std::string>& members);
  void check(Group& g);
  std::vector<std::string> members(const Group& g);
  bool heal(Group& g, std::chrono::seconds limit);
  void controller(const char* verb, int index, const char* suffix = "");

  // Kills mid-run: the process killed with writes under way and started again, between the
  // injectors' episodes.
  void restarts();
  void restart();
  void heal_before_kill();
  void kill_server(const std::string& why);

  void fail(const std::string& what);
  void finish_report();

  // Lumport's log: its size now, and its line saying that a write-back write over unit `unit`
  // of the group's drive failed, written past offset `from` (empty when there is none).
  uint64_t lumport_log_size() const;
  std::string writeback_failure(const Group& g, uint64_t unit, uint64_t from) const;
  fs::path lumport_log_;  // the live log, then the first run's copy once it was killed

  uint64_t seed_;
  std::chrono::seconds duration_;
  std::chrono::seconds heal_limit_{env_number("KAVRI_SOAK_HEAL_SECONDS", kHealSeconds)};
  Clock::time_point t0_;
  Timeline timeline_;
  Figures figures_;
  Server server_;
  Control control_;
  std::shared_ptr<grpc::Channel> channel_;
  std::map<std::string, int> controller_by_serial_;
  std::vector<Group> groups_;

  // When each controller's last stall or pull ended (the injectors'), to tell a member the
  // host's load alone took out from one a fault did.
  void faulted(int controller, std::chrono::milliseconds lasting);
  bool faulted_lately(int controller);
  std::mutex faulted_mutex_;
  std::map<int, Clock::time_point> fault_end_;  // guarded by faulted_mutex_

  std::mutex pool_mutex_;
  std::deque<int> free_controllers_;  // guarded by pool_mutex_: devices no drive was made of

  size_t lives_ = 0;  // the server's starts so far
  Gate clients_gate_;   // each client request passes it
  Gate episodes_gate_;  // each injector's episode passes it

  std::atomic<pid_t> server_pid_{-1};  // for the watchdog
  std::atomic<bool> stop_faults_{false};
  std::atomic<bool> stop_clients_{false};
  std::atomic<uint64_t> next_seed_{1};
  std::mutex failures_mutex_;
  std::vector<std::string> failures_;        // guarded by failures_mutex_
  std::vector<std::string> writeback_lost_;  // guarded by failures_mutex_: what the figure counts
};

nlohmann::json Soak::machine() const {
  nlohmann::json d = sim::default_description();
  auto& list = d.at("nvme_controllers");
  const nlohmann::json first = list.at(0);
  list = nlohmann::json::array();
  for (size_t i = 0; i < kControllers; ++i) {
    nlohmann::json c = first;
    char serial[16];
    std::snprintf(serial, sizeof serial, "KVSOAK%02zu", i);
    c["serial"] = serial;
    c["subnqn"] = std::string("nqn.2024-01.org.kavri.sim:soak:") + serial;
    c["pci"]["bus"] = static_cast<int>(i + 1);
    c["namespaces"][0]["blocks"] = kDriveBytes / 512;
    c["namespaces"][0]["image"] = "nvme/soak" + std::to_string(i) + ".img";
    list.push_back(c);
  }
  return d;
}

// Lumport appends to its log across the process's lives, so the ledger's offsets into it hold
// until the last start.
void Soak::boot() {
  if (++lives_ == 1) lumport_log_ = server_.root() / "sim" / "lumport.log";
  server_.start({"debug"});
  server_pid_.store(server_.pid());
  ASSERT_TRUE(server_.wait_for_log_count("Server listening on ", lives_, kStartLimit))
      << server_.service_log() << server_.stderr_text();
  channel_ = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
}

uint64_t Soak::lumport_log_size() const {
  std::error_code ec;
  const uintmax_t size = fs::file_size(lumport_log_, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

std::string Soak::writeback_failure(const Group& g, uint64_t unit, uint64_t from) const {
  std::ifstream in(lumport_log_);
  in.seekg(static_cast<std::streamoff>(from));
  // "DG<dg>/VD<vd> write-back write of <blocks> blocks at <group block> failed: ..."
  const std::string key = "DG" + std::to_string(g.dg_id) + "/VD" + std::to_string(g.vd_id) + " write-back write of ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(key);
    if (at == std::string::npos || line.find(" failed: ", at) == std::string::npos) continue;
    std::istringstream words(line.substr(at + key.size()));
    std::string blocks_word, at_word;
    uint64_t blocks = 0, first = 0;
    if (!(words >> blocks >> blocks_word >> at_word >> first)) continue;
    const uint64_t begin = first * kVdBlock, end = (first + blocks) * kVdBlock;
    if (begin < (unit + 1) * kUnit && unit * kUnit < end) return line;
  }
  return {};
}

void Soak::fail(const std::string& what) {
  timeline_.note("FAILURE: " + what);
  std::lock_guard<std::mutex> lock(failures_mutex_);
  if (failures_.empty()) {
    // The first divergence, with what led to it.
    failures_.push_back(what + "\n  what happened before it:\n" + timeline_.last(40));
  } else if (failures_.size() < 20) {
    failures_.push_back(what);
  }
}

std::map<std::string, Drive> Soak::drives() {
  kvapi::PhysicalDriveListRequest req;
  req.set_all(true);
  kvapi::PhysicalDriveListReply reply;
  std::map<std::string, Drive> out;
  if (!call(channel_.get(), "PhysicalDriveList", req, &reply).ok()) return out;
  for (const auto& pd : reply.physical_drives()) out[pd.guid()] = Drive{static_cast<int32_t>(pd.pd_id()), pd.dg_id(), pd.state()};
  return out;
}

kvapi::DriveGroupInfo Soak::describe(const Group& g) {
  kvapi::DriveGroupDescribeRequest req;
  req.set_dg_id(g.dg_id);
  kvapi::DriveGroupDescribeReply reply;
  call(channel_.get(), "DriveGroupDescribe", req, &reply);
  return reply.drive_group();
}

std::vector<std::string> Soak::members(const Group& g) {
  std::vector<std::string> out;
  for (const auto& [guid, d] : drives()) {
    if (d.dg_id == g.dg_id) out.push_back(guid);
  }
  return out;
}

std::string Soak::states(const Group& g) {
  std::string text = kvapi::DriveGroupState_Name(describe(g).state()) + " [";
  for (const auto& [guid, d] : drives()) {
    if (d.dg_id != g.dg_id) continue;
    text += " " + std::to_string(controller_of(guid)) + ":" + kvapi::PhysicalDriveState_Name(d.state);
  }
  return text + " ]";
}

// A drive's guid ends with its controller's serial.
int Soak::controller_of(const std::string& guid) const {
  for (const auto& [serial, index] : controller_by_serial_) {
    if (guid.ends_with(serial)) return index;
  }
  return -1;
}

std::string Soak::nqn_of(int controller) const {
  for (const auto& [serial, index] : controller_by_serial_) {
    if (index == controller) return "nqn.2024-01.org.kavri.sim:soak:" + serial;
  }
  return {};
}

void Soak::controller(const char* verb, int index, const char* suffix) {
  const std::string line = std::string(verb) + " controller " + std::to_string(index) + suffix;
  const sim::ControlReply r = control_.ask(line);
  timeline_.note(line + (r.ok ? "" : " -> " + r.error));
  if (!r.ok) fail(line + ": " + r.error);
}

bool Soak::wait_for_disks(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool all = true;
    for (Group& g : groups_) {
      if (g.lost) continue;
      g.disk = control_.disk_of_size(g.vd_bytes);
      all = all && !g.disk.empty();
    }
    if (all) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Drives of the first controllers, the groups over them and their virtual drives; the other
// controllers stay devices for replacements. A background initialisation of a RAID1 copies
// its first member to the others. The virtual drives' sizes differ: a drive's disk is found
// by its size.
void Soak::build() {
  groups_.push_back({"RAID6", kvapi::DGM_RAID6, 4, 2, 48 * kMiB, kvapi::DGIT_DEFAULT});
  groups_.push_back({"RAID5", kvapi::DGM_RAID5, 3, 1, 40 * kMiB, kvapi::DGIT_BACKGROUND});
  groups_.push_back({"RAID1", kvapi::DGM_RAID1, 3, 2, 32 * kMiB, kvapi::DGIT_BACKGROUND});
  groups_.push_back({"RAID10", kvapi::DGM_RAID10, 4, 1, 56 * kMiB, kvapi::DGIT_DEFAULT});
  int members = 0;
  for (const Group& g : groups_) {
    members += g.members;
    for (const Group& other : groups_) {
      ASSERT_TRUE(&other == &g || other.vd_bytes != g.vd_bytes) << g.name << " and " << other.name;
    }
  }
  ASSERT_LT(members, static_cast<int>(kControllers));
  controller_by_serial_ = control_.controllers();
  const sim::ControlReply listed = control_.ask("list");
  ASSERT_EQ(controller_by_serial_.size(), kControllers) << Control::text(listed) << listed.error;
  kvapi::PhysicalDriveCreateRequest create;
  for (int i = 0; i < members; ++i) create.add_nvme_devs(nqn_of(i));
  for (int i = members; i < static_cast<int>(kControllers); ++i) free_controllers_.push_back(i);
  kvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(call(channel_.get(), "PhysicalDriveCreate", create, &made).ok()) << server_.service_log();
  ASSERT_EQ(made.pds_size(), members);
  std::vector<uint32_t> ids;
  for (const auto& pd : made.pds()) {
    ASSERT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
    ids.push_back(pd.pd_id());
  }
  size_t next = 0;
  for (Group& g : groups_) {
    kvapi::DriveGroupCreateRequest dg;
    dg.set_mode(g.mode);
    dg.set_init_type(g.init);
    for (int i = 0; i < g.members; ++i) dg.add_pd_ids(ids[next++]);
    kvapi::DriveGroupCreateReply dg_made;
    grpc::Status s = call(channel_.get(), "DriveGroupCreate", dg, &dg_made);
    ASSERT_TRUE(s.ok()) << g.name << ": " << s.error_message() << server_.service_log();
    g.dg_id = dg_made.dg_id();
    kvapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(g.dg_id);
    vd.set_size(g.vd_bytes);
    kvapi::VirtualDriveCreateReply vd_made;
    s = call(channel_.get(), "VirtualDriveCreate", vd, &vd_made);
    ASSERT_TRUE(s.ok()) << g.name << ": " << s.error_message() << server_.service_log();
    g.vd_id = vd_made.vd_id();
    g.ledger = std::make_unique<Ledger>(g.vd_bytes / kUnit);
    if (g.init == kvapi::DGIT_BACKGROUND) {
      // Slow, so that the first faults find it initialising.
      kvapi::DriveGroupEditRequest slow;
      slow.set_dg_id(g.dg_id);
      slow.set_attr("rebuild_speed");
      slow.set_val("low");
      kvapi::DriveGroupEditReply edited;
      EXPECT_TRUE(call(channel_.get(), "DriveGroupEdit", slow, &edited).ok());
    }
    timeline_.note(g.name + " DG" + std::to_string(g.dg_id) + " made: " + states(g));
  }
  ASSERT_TRUE(wait_for_disks(kDisksLimit)) << "the virtual drives' disks did not arrive" << server_.service_log();
}

// ---- Clients.

void Soak::verify_range(Group& g, const Range& r, bool final_pass, uint64_t* bytes) {
  uint64_t unreadable = 0;
  std::string first_error;
  for (const Ledger::Run& run : g.ledger->runs(r)) {
    const std::string line = "verify " + g.disk + " " + std::to_string(run.first * kUnit) + " " +
                             std::to_string(run.count * kUnit) + " " + std::to_string(run.seed);
    const sim::ControlReply reply = control_.ask(line);
    if (reply.ok) {
      *bytes += run.count * kUnit;
      continue;
    }
    if (!reply.lines.empty() && reply.lines[0].rfind("mismatch ", 0) == 0) {
      report_mismatch(g, run, reply);
    } else if (final_pass) {
      if (unreadable == 0) first_error = "at " + std::to_string(run.first * kUnit) + ": " + reply.error;
      unreadable += run.count * kUnit;
    } else {
      ++figures_.read_errors;
      timeline_.note(g.name + " read error: " + reply.error);
    }
  }
  if (unreadable != 0) {
    fail(g.name + ": " + std::to_string(unreadable) + " acknowledged bytes cannot be read at the end (the first " +
         first_error + "); " + states(g));
  }
}

void Soak::verify_whole(Group& g, const char* when, std::atomic<uint64_t>* figure) {
  uint64_t bytes = 0;
  verify_range(g, g.ledger->all(), true, &bytes);
  *figure += bytes;
  timeline_.note(g.name + " " + when + ": " + states(g));
}

// The first byte that differs, the write it should hold and which earlier write, if any, the
// unit still holds.
void Soak::report_mismatch(Group& g, const Ledger::Run& run, const sim::ControlReply& reply) {
  std::istringstream words(reply.lines[0]);
  std::string word, got, want;
  uint64_t at = 0;
  words >> word >> at >> got >> want;
  const uint64_t unit = at / kUnit;
  if (const std::string line = writeback_failure(g, unit, g.ledger->log_at(unit)); !line.empty()) {
    ++figures_.writeback_lost;
    g.ledger->forget(unit);
    const std::string note = g.name + " unit " + std::to_string(unit) + ": its acknowledged write of seed " +
                             std::to_string(run.seed) + " was lost in a write-back write lumport reports failed (" +
                             states(g) + "): " + line;
    timeline_.note(note);
    {
      std::lock_guard<std::mutex> lock(failures_mutex_);
      writeback_lost_.push_back(note);
    }
    return;
  }
  std::ostringstream what;
  what << g.name << " (DG" << g.dg_id << ", disk " << g.disk << "): acknowledged byte " << at << " (unit " << unit
       << ") reads " << got << ", the write of seed " << run.seed << " has " << want << "; " << states(g)
       << "\n  the unit's writes (seed, acknowledged, at):";
  std::string holds = "none of them";
  for (const Ledger::Write& w : g.ledger->history(unit)) {
    char at_text[32];
    std::snprintf(at_text, sizeof at_text, "%.2f s", w.at);
    what << " (" << w.seed << ", " << (w.acknowledged ? "yes" : "no") << ", " << at_text << ")";
    const sim::ControlReply again = control_.ask("verify " + g.disk + " " + std::to_string(unit * kUnit) + " " +
                                                 std::to_string(kUnit) + " " + std::to_string(w.seed));
    if (again.ok) holds = "the write of seed " + std::to_string(w.seed);
  }
  if (got == "0xa5") holds += " (0xa5 is the RAID driver library's fill of freed DMA pages)";
  if (got == "0x00") holds += " (zeros)";
  what << "\n  the unit now holds: " << holds;
  ++figures_.units_lost;
  g.ledger->forget(unit);
  fail(what.str());
}

void Soak::client(Group& g, int index) {
  std::mt19937_64 rng(seed_ * 1000003 + static_cast<uint64_t>(g.dg_id) * 101 + static_cast<uint64_t>(index));
  std::uniform_int_distribution<int> pick(0, 99);
  while (!stop_clients_.load()) {
    const Gate::Pass pass(clients_gate_);
    const int op = pick(rng);
    if (op < 4) {
      ++figures_.flushes;
      const sim::ControlReply r = control_.ask("flush " + g.disk);
      if (!r.ok) {
        ++figures_.flushes_failed;
        timeline_.note(g.name + " flush failed: " + r.error);
      }
      continue;
    }
    const bool write = op < 60;
    const std::optional<Range> range = g.ledger->take(rng, write ? kMaxWriteUnits : kMaxVerifyUnits);
    if (!range) continue;
    if (!write) {
      ++figures_.verifies;
      uint64_t bytes = 0;
      verify_range(g, *range, false, &bytes);
      figures_.bytes_verified += bytes;
      g.ledger->release(*range);
      continue;
    }
    // A seed of its own per write, never 0.
    const uint64_t seed = (seed_ << 24) + next_seed_.fetch_add(1);
    const uint64_t log_at = lumport_log_size();
    ++figures_.writes;
    const sim::ControlReply r = control_.ask("write " + g.disk + " " + std::to_string(range->first * kUnit) + " " +
                                             std::to_string(range->count * kUnit) + " " + std::to_string(seed));
    uint64_t written = 0;
    if (r.ok) {
      written = range->count * kUnit;
    } else {
      ++figures_.writes_failed;
      // "written <bytes> <offset> <disk>": the bytes before the failure were acknowledged.
      if (!r.lines.empty()) std::istringstream(r.lines[0].substr(r.lines[0].find(' ') + 1)) >> written;
      timeline_.note(g.name + " write of seed " + std::to_string(seed) + " at " +
                     std::to_string(range->first * kUnit) + " failed after " + std::to_string(written) +
                     " bytes: " + r.error);
    }
    figures_.bytes_acknowledged += written - written % kUnit;
    g.ledger->wrote(*range, seed, written, seconds_since(t0_), log_at);
  }
}

// ---- Faults.

void Soak::stall(Group& g, std::mt19937_64& rng, const std::vector<std::string>& members, uint32_t min_ms,
                 uint32_t max_ms) {
  // RAID6 sometimes loses two at once.
  const int count = g.tolerated > 1 && std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? 2 : 1;
  std::vector<std::string> chosen = members;
  std::shuffle(chosen.begin(), chosen.end(), rng);
  uint32_t longest = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t ms = std::uniform_int_distribution<uint32_t>(min_ms, max_ms)(rng);
    sim::ControlRequest req;
    req.command = sim::ControlRequest::Command::kStallController;
    req.controller = static_cast<uint64_t>(controller_of(chosen[static_cast<size_t>(i)]));
    req.milliseconds = ms;
    std::string line = sim::format_control_request(req);
    line.pop_back();
    const sim::ControlReply r = control_.ask(line);
    timeline_.note(g.name + " " + line + (r.ok ? "" : " -> " + r.error));
    faulted(static_cast<int>(req.controller), std::chrono::milliseconds(ms));
    ++figures_.stalls;
    if (ms > 5000) ++figures_.stalls_past_timeout;
    longest = std::max(longest, ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(longest));
  // A command the kernels took before the stall's end may still be given up.
  std::this_thread::sleep_for(1500ms);
}

void Soak::pull(Group& g, std::mt19937_64& rng, const std::vector<std::string>& members) {
  const int count = g.tolerated > 1 && std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? 2 : 1;
  std::vector<std::string> chosen = members;
  std::shuffle(chosen.begin(), chosen.end(), rng);
  chosen.resize(static_cast<size_t>(count));
  for (const auto& guid : chosen) controller("remove", controller_of(guid));
  figures_.pulls += static_cast<uint64_t>(count);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 6000)(rng)));
  for (const auto& guid : chosen) {
    controller("insert", controller_of(guid));
    faulted(controller_of(guid), 0ms);
  }
}

void Soak::faulted(int controller, std::chrono::milliseconds lasting) {
  std::lock_guard<std::mutex> lock(faulted_mutex_);
  fault_end_[controller] = std::max(fault_end_[controller], Clock::now() + lasting);
}

// A member reported missing longer than this after its last fault was taken out by
// something else (the host's load: the service logs the kernels' reason).
bool Soak::faulted_lately(int controller) {
  std::lock_guard<std::mutex> lock(faulted_mutex_);
  const auto end = fault_end_.find(controller);
  return end != fault_end_.end() && Clock::now() - end->second < 20s;
}

// A member pulled, and replaced by a device no drive was made of once it is reported missing;
// the pulled device comes back as a device of its own for a later replacement.
void Soak::replace(Group& g, std::mt19937_64& rng, const std::vector<std::string>& members) {
  int spare = -1;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (free_controllers_.empty()) return;
    spare = free_controllers_.front();
    free_controllers_.pop_front();
  }
  const std::string old_guid = members[std::uniform_int_distribution<size_t>(0, members.size() - 1)(rng)];
  const int old_controller = controller_of(old_guid);
  controller("remove", old_controller);
  ++figures_.pulls;
  int32_t old_id = -1;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    const auto all = drives();
    const auto found = all.find(old_guid);
    if (found != all.end() && found->second.state == kvapi::PDS_MISSING) {
      old_id = found->second.pd_id;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  grpc::Status s(grpc::StatusCode::DEADLINE_EXCEEDED, "the pulled member was never reported missing");
  if (old_id >= 0) {
    kvapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(old_id);
    req.set_new_dev_id(nqn_of(spare));
    kvapi::PhysicalDriveReplaceReply reply;
    s = call(channel_.get(), "PhysicalDriveReplace", req, &reply);
  }
  timeline_.note(g.name + " replace of controller " + std::to_string(old_controller) + " by " + std::to_string(spare) +
                 ": " + (s.ok() ? "done" : s.error_message()));
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (s.ok()) {
    ++figures_.replaces;
    controller("insert", old_controller, " inbox");
    free_controllers_.push_back(old_controller);
  } else {
    ++figures_.replaces_refused;
    controller("insert", old_controller);
    faulted(old_controller, 0ms);
    free_controllers_.push_back(spare);
  }
}

void Soak::check(Group& g) {
  kvapi::CCStartManualTaskRequest start;
  start.add_dg_ids(static_cast<uint32_t>(g.dg_id));
  start.set_policy(kvapi::CCP_AUTO_FIX);
  kvapi::Void none;
  const grpc::Status s = call(channel_.get(), "CCStartManualTask", start, &none);
  timeline_.note(g.name + " check with auto-fix: " + (s.ok() ? "started" : s.error_message()));
  ++(s.ok() ? figures_.checks : figures_.checks_refused);
}

// Until every member of the group is ONLINE: a member reported missing while its controller
// is in the machine is re-seated (pulled and put back), a failed one replaced by a free
// device; each at most once every 30 s.
bool Soak::heal(Group& g, std::chrono::seconds limit) {
  if (g.lost || g.unhealed) return false;
  const auto deadline = Clock::now() + limit;
  std::map<std::string, Clock::time_point> missing_since, reseated;
  // When the group was first seen FAILED; the clock's epoch while it is not (a plain time
  // point: GCC's TSan build takes an optional one for read uninitialised).
  Clock::time_point failed_since{};
  for (;;) {
    // FAILED is for good: no re-seat or replacement brings the group back, so the run does
    // not wait for it (a moment's grace for a state still settling).
    if (describe(g).state() != kvapi::DGS_FAILED) {
      failed_since = {};
    } else if (failed_since == Clock::time_point{}) {
      failed_since = Clock::now();
    } else if (Clock::now() - failed_since >= 10s) {
      g.lost = true;
      fail(g.name + " went FAILED: " + states(g));
      return false;
    }
    const auto all = drives();
    int online = 0;
    for (const auto& [guid, d] : all) {
      if (d.dg_id != g.dg_id) continue;
      online += d.state == kvapi::PDS_ONLINE;
      const int index = controller_of(guid);
      if (d.state != kvapi::PDS_MISSING) missing_since.erase(guid);
      if (d.state == kvapi::PDS_MISSING) {
        // A member put back just now is still reported missing for a moment.
        const auto since = missing_since.emplace(guid, Clock::now()).first->second;
        const auto last = reseated.find(guid);
        if (Clock::now() - since < 3s || (last != reseated.end() && Clock::now() - last->second < 30s)) continue;
        reseated[guid] = Clock::now();
        const bool unprovoked = !faulted_lately(index);
        if (unprovoked) ++figures_.unprovoked_missing;
        timeline_.note(g.name + " re-seats controller " + std::to_string(index) + ", reported missing" +
                       (unprovoked ? " with no stall or pull on it in the last 20 s" : ""));
        controller("remove", index);
        std::this_thread::sleep_for(1s);
        controller("insert", index);
        ++figures_.reseats;
      } else if (d.state == kvapi::PDS_FAILED || d.state == kvapi::PDS_OFFLINE) {
        const auto last = reseated.find(guid);
        if (last != reseated.end() && Clock::now() - last->second < 30s) continue;
        reseated[guid] = Clock::now();
        int spare = -1;
        {
          std::lock_guard<std::mutex> lock(pool_mutex_);
          if (!free_controllers_.empty()) {
            spare = free_controllers_.front();
            free_controllers_.pop_front();
          }
        }
        if (spare < 0) continue;
        kvapi::PhysicalDriveReplaceRequest req;
        req.set_old_pd(d.pd_id);
        req.set_new_dev_id(nqn_of(spare));
        kvapi::PhysicalDriveReplaceReply reply;
        const grpc::Status s = call(channel_.get(), "PhysicalDriveReplace", req, &reply);
        timeline_.note(g.name + " member " + std::to_string(index) + " " + kvapi::PhysicalDriveState_Name(d.state) +
                       ", replaced by " + std::to_string(spare) + ": " + (s.ok() ? "done" : s.error_message()));
        std::lock_guard<std::mutex> lock(pool_mutex_);
        free_controllers_.push_back(s.ok() ? index : spare);
      }
    }
    if (online == g.members) return true;
    if (Clock::now() >= deadline) {
      g.unhealed = true;
      fail(g.name + " did not come back to all members ONLINE within " + std::to_string(limit.count()) +
           " s: " + states(g));
      return false;
    }
    std::this_thread::sleep_for(250ms);
  }
}

void Soak::faults(Group& g, int index) {
  std::mt19937_64 rng(seed_ * 7919 + static_cast<uint64_t>(index));
  std::uniform_int_distribution<int> pick(0, 99);
  // The first fault is chosen: a stall past the time-out in a group that tolerates two
  // members out, a pull in the others.
  for (int episode = 0; !stop_faults_.load(); ++episode) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 3000)(rng)));
    if (stop_faults_.load()) break;
    const Gate::Pass pass(episodes_gate_);
    // A member the host's load took out meanwhile is brought back first: a fault on top of
    // it would take the group past what it tolerates.
    if (!heal(g, heal_limit_)) return;
    const std::vector<std::string> now = members(g);
    int op = episode == 0 ? (g.tolerated > 1 ? 0 : 50) : pick(rng);
    timeline_.note(g.name + " episode " + std::to_string(episode) + " from " + states(g));
    const kvapi::DriveGroupState state = describe(g).state();
    const bool parity = g.mode == kvapi::DGM_RAID5 || g.mode == kvapi::DGM_RAID6;
    if (state == kvapi::DGS_OPTIMAL) g.killed_dirty = false;
    uint32_t longest_stall = episode == 0 ? kStallPastTimeoutMs : kMaxStallMs;
    if (parity && g.killed_dirty) {
      // A RAID5/6 killed with writes under way cannot trust its parity until its sync after
      // the restart is done, so a member that leaves meanwhile cannot be rebuilt (the service
      // fails the group rather than serve stale blocks): its members stay in, stalling within
      // the time-out.
      op = 0;
      longest_stall = kMaxStallWithinTimeoutMs;
    } else if (parity && (state == kvapi::DGS_INIT || state == kvapi::DGS_RESYNC) && op >= 70 && op < 85) {
      // A RAID5/6 that initialises or resyncs has no trusted parity above its position, so a
      // blank drive put in for a member cannot be given what that member held there: no
      // Replace then.
      op = 85;
    }
    if (op < 45) {
      stall(g, rng, now, std::min(episode == 0 ? kStallPastTimeoutMs : 1000, longest_stall), longest_stall);
    } else if (op < 70) {
      pull(g, rng, now);
    } else if (op < 85) {
      replace(g, rng, now);
    } else {
      check(g);
    }
    if (!heal(g, heal_limit_)) return;
    timeline_.note(g.name + " healed: " + states(g));
  }
}

// Every 60 to 180 s (the first 20 to 60 s in), between the injectors' episodes, with every
// group whole: the drives flushed with no write under way, then the process killed while the
// clients write, and started again.
void Soak::restarts() {
  std::mt19937_64 rng(seed_ * 104729);
  for (int seconds = std::uniform_int_distribution<int>(20, 60)(rng);;
       seconds = std::uniform_int_distribution<int>(60, 180)(rng)) {
    for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
      if (stop_faults_.load()) return;
      std::this_thread::sleep_for(250ms);
    }
    restart();
    if (stop_clients_.load()) return;
  }
}

void Soak::restart() {
  episodes_gate_.close();
  timeline_.note("restart: the injectors' episodes ended");
  heal_before_kill();
  clients_gate_.close();
  for (Group& g : groups_) {
    if (g.lost) continue;
    const sim::ControlReply flushed = control_.ask("flush " + g.disk);
    if (flushed.ok) {
      g.ledger->flushed();
    } else {
      timeline_.note(g.name + " flush before the kill failed: " + flushed.error);
    }
  }
  clients_gate_.open();
  std::mt19937_64 rng(seed_ * 104729 + figures_.restarts.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 3000)(rng)));
  heal_before_kill();
  kill_server("killed mid-run with writes under way");
  // The requests under way when the process went have ended (failed, mostly) once the gate
  // is closed.
  clients_gate_.close();
  for (Group& g : groups_) {
    const uint64_t forgotten = g.ledger->forget_unflushed();
    figures_.units_unflushed += forgotten;
    g.killed_dirty = true;
    timeline_.note(g.name + ": " + std::to_string(forgotten) + " units acknowledged since the flush no longer checked");
  }
  boot();
  if (::testing::Test::HasFatalFailure()) {
    // Nothing left to write to: the run ends and reports.
    for (Group& g : groups_) g.lost = true;
    stop_faults_.store(true);
    stop_clients_.store(true);
  } else {
    wait_for_disks(kDisksLimit);
    for (Group& g : groups_) {
      if (g.lost || !g.disk.empty()) continue;
      g.lost = true;
      fail(g.name + ": after a restart its virtual drive's disk did not arrive; " + states(g));
    }
    ++figures_.restarts;
    std::string after;
    for (Group& g : groups_) after += " " + g.name + " " + states(g);
    timeline_.note("restarted:" + after);
  }
  clients_gate_.open();
  episodes_gate_.open();
}

// A member the host's load took out meanwhile is brought back first: a RAID5/6 killed while
// its parity is not whole (writes under way, an initialisation) and a member is out does not
// come back at the next start (README, "When a group fails though its data is intact").
void Soak::heal_before_kill() {
  for (Group& g : groups_) heal(g, heal_limit_);
}

void Soak::kill_server(const std::string& why) {
  channel_.reset();
  server_.signal(SIGKILL);
  server_.wait_exit(kStopLimit);
  // Killed, the process cannot fail by its exit status on what the thread build found in
  // it; its reports are in its standard error, which the next start overwrites.
  if (const std::string err = server_.stderr_text(); err.find("WARNING: ThreadSanitizer") != std::string::npos) {
    fail("the service killed for a restart had reported a data race:\n" + err);
  }
  timeline_.note(why);
}

// ---- The run.

void Soak::finish_report() {
  const Figures& f = figures_;
  std::printf(
      "soak figures (seed %llu, %lld s of faults): runs of the clients: %llu writes (%llu failed, %.1f MiB "
      "acknowledged), %llu reads (%llu read errors, %.1f MiB verified), %llu flushes (%llu failed); faults: %llu "
      "stalls (%llu past the member time-out), %llu pulls, %llu re-seats, %llu replacements (%llu refused), %llu "
      "checks (%llu refused), %llu kills mid-run and restarts (%llu units acknowledged after the last flush no "
      "longer checked); at the end %.1f MiB verified, after the restart %.1f MiB; %llu units (64 KiB) found "
      "wrong; %llu units lost in write-back writes lumport reported failed; %llu members reported missing with no "
      "stall or pull on them\n",
      static_cast<unsigned long long>(seed_), static_cast<long long>(duration_.count()),
      static_cast<unsigned long long>(f.writes.load()), static_cast<unsigned long long>(f.writes_failed.load()),
      static_cast<double>(f.bytes_acknowledged.load()) / kMiB, static_cast<unsigned long long>(f.verifies.load()),
      static_cast<unsigned long long>(f.read_errors.load()), static_cast<double>(f.bytes_verified.load()) / kMiB,
      static_cast<unsigned long long>(f.flushes.load()), static_cast<unsigned long long>(f.flushes_failed.load()),
      static_cast<unsigned long long>(f.stalls.load()), static_cast<unsigned long long>(f.stalls_past_timeout.load()),
      static_cast<unsigned long long>(f.pulls.load()), static_cast<unsigned long long>(f.reseats.load()),
      static_cast<unsigned long long>(f.replaces.load()), static_cast<unsigned long long>(f.replaces_refused.load()),
      static_cast<unsigned long long>(f.checks.load()), static_cast<unsigned long long>(f.checks_refused.load()),
      static_cast<unsigned long long>(f.restarts.load()), static_cast<unsigned long long>(f.units_unflushed.load()),
      static_cast<double>(f.final_bytes.load()) / kMiB, static_cast<double>(f.restart_bytes.load()) / kMiB,
      static_cast<unsigned long long>(f.units_lost.load()), static_cast<unsigned long long>(f.writeback_lost.load()),
      static_cast<unsigned long long>(f.unprovoked_missing.load()));
  std::lock_guard<std::mutex> lock(failures_mutex_);
  for (const std::string& note : writeback_lost_) std::printf("  %s\n", note.c_str());
  std::fflush(stdout);
  if (failures_.empty()) return;
  // The service's own account: its warnings and errors, and the log kept for reading.
  const std::string log = server_.service_log();
  const fs::path kept = fs::temp_directory_path() / ("kavri-soak-" + std::to_string(seed_) + ".log");
  std::ofstream(kept) << log;
  std::ofstream(kept.string() + ".timeline") << timeline_.all();
  {
    std::error_code ec;
    fs::copy_file(lumport_log_, kept.string() + ".lumport", fs::copy_options::overwrite_existing, ec);
    const fs::path live = server_.root() / "sim" / "lumport.log";
    if (live != lumport_log_) fs::copy_file(live, kept.string() + ".lumport2", fs::copy_options::overwrite_existing, ec);
  }
  // Each kind of line once (its text without the digits), with how often it came.
  std::vector<std::string> firsts;
  std::map<std::string, std::pair<size_t, size_t>> seen;  // kind -> (index in firsts, count)
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[warning]") == std::string::npos && line.find("[error]") == std::string::npos &&
        line.find("[critical]") == std::string::npos) {
      continue;
    }
    std::string kind = line.size() > 26 ? line.substr(26) : line;
    kind.erase(std::remove_if(kind.begin(), kind.end(), [](char c) { return c >= '0' && c <= '9'; }), kind.end());
    const auto [it, fresh] = seen.emplace(kind, std::make_pair(firsts.size(), size_t{0}));
    if (fresh) firsts.push_back(line);
    ++it->second.second;
  }
  std::string warnings;
  for (const auto& [kind, where] : seen) {
    firsts[where.first] += where.second > 1 ? " (" + std::to_string(where.second) + " such lines)" : "";
  }
  for (size_t i = 0; i < firsts.size() && i < 60; ++i) warnings += "  " + firsts[i] + "\n";
  const size_t shown = std::min<size_t>(firsts.size(), 60);
  std::string text;
  for (const auto& f : failures_) text += f + "\n";
  ADD_FAILURE() << "seed " << seed_ << ": " << failures_.size() << " failure(s); the first divergence first:\n"
                << text << "the service's warnings and errors, each kind once (the first " << shown
                << "; the whole log and the run's timeline kept at " << kept.string() << "[.timeline|.lumport|.lumport2]):\n"
                << warnings;
}

void Soak::run() {
  // The host oversubscribed for the whole run: a spinning thread on every core the run may use
  // (all of them unless it was pinned to some).
  std::atomic<bool> spin{true};
  std::vector<std::thread> spinners;
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  const unsigned spinner_count = cores > 0 ? unsigned(cores) : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < spinner_count; ++i) {
    spinners.emplace_back([&spin] {
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  }
  struct StopSpinning {
    std::atomic<bool>& spin;
    std::vector<std::thread>& threads;
    ~StopSpinning() {
      spin.store(false);
      for (auto& t : threads) t.join();
    }
  } stop_spinning{spin, spinners};

  // The watchdog: a run that outlasts its bound (a request the service never answers) has
  // the server killed, which ends every request; the run then reports what it saw.
  std::mutex watch_mutex;
  std::condition_variable watch_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(watch_mutex);
    const auto bound = t0_ + duration_ + std::chrono::seconds(env_number("KAVRI_SOAK_HANG_SECONDS", 600));
    if (watch_cv.wait_until(lock, bound, [&] { return done; })) return;
    fail("the run outlasted its bound of " + std::to_string(duration_.count()) +
         " s of faults and the hang limit (KAVRI_SOAK_HANG_SECONDS): the server is killed");
    if (const pid_t pid = server_pid_.load(); pid > 0) ::kill(pid, SIGKILL);
  });
  struct StopWatching {
    std::mutex& mutex;
    std::condition_variable& cv;
    bool& done;
    std::thread& thread;
    ~StopWatching() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
      }
      cv.notify_all();
      thread.join();
    }
  } stop_watching{watch_mutex, watch_cv, done, watchdog};

  server_.write_description(machine());
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NO_FATAL_FAILURE(build());

  std::vector<std::thread> clients, injectors;
  for (Group& g : groups_) {
    for (int i = 0; i < kClientsPerDrive; ++i) clients.emplace_back([this, &g, i] { client(g, i); });
  }
  for (size_t i = 0; i < groups_.size(); ++i) {
    injectors.emplace_back([this, i] { faults(groups_[i], static_cast<int>(i)); });
  }
  injectors.emplace_back([this] { restarts(); });
  for (const auto until = Clock::now() + duration_; Clock::now() < until && !stop_faults_.load();) {
    std::this_thread::sleep_for(250ms);
  }
  stop_faults_.store(true);
  for (auto& t : injectors) t.join();  // each ends its episode (or restart) and heals its group
  timeline_.note("faults stop");
  stop_clients_.store(true);
  for (auto& t : clients) t.join();

  // Everything acknowledged reads back, flushed, and again after the process is killed.
  for (Group& g : groups_) {
    // A group that went FAILED is a failure already, or the tolerated limitation; one that
    // did not come back whole is still read.
    if (!heal(g, heal_limit_) && g.lost) continue;
    const sim::ControlReply flushed = control_.ask("flush " + g.disk);
    if (!flushed.ok) fail(g.name + ": the last flush failed: " + flushed.error + "; " + states(g));
    verify_whole(g, "at the end", &figures_.final_bytes);
  }
  heal_before_kill();
  kill_server("killed; restarting");
  {
    // The log as the clients' writes left it stays what the offsets in the ledger refer to.
    const fs::path first = server_.root() / "lumport-first-run.log";
    std::error_code ec;
    fs::copy_file(lumport_log_, first, fs::copy_options::overwrite_existing, ec);
    if (!ec) lumport_log_ = first;
  }
  ASSERT_NO_FATAL_FAILURE(boot());
  // Whatever is missing is named below.
  wait_for_disks(kDisksLimit);
  for (Group& g : groups_) {
    if (g.lost) continue;
    if (g.disk.empty()) {
      fail(g.name + ": after the restart its virtual drive's disk did not arrive; " + states(g));
      continue;
    }
    verify_whole(g, "after the restart", &figures_.restart_bytes);
  }
  channel_.reset();
  server_.signal(SIGINT);
  const int code = exit_code(server_.wait_exit(kStopLimit));
  if (code != 0) fail("the orderly stop after the restart exited with " + std::to_string(code));
  finish_report();
}

TEST(FaultSoak, AcknowledgedDataSurvivesStallsPullsReplacesAndChecksUnderLoad) {
  const uint64_t seed = env_number("KAVRI_SOAK_SEED", 33);
  const std::chrono::seconds duration(env_number("KAVRI_SOAK_SECONDS", SOAK_SECONDS));
  std::printf("soak: seed %llu, %lld s of faults (KAVRI_SOAK_SEED, KAVRI_SOAK_SECONDS)\n",
              static_cast<unsigned long long>(seed), static_cast<long long>(duration.count()));
  Soak soak(seed, duration);
  soak.run();
}

}  // namespace
