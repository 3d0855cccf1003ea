// Power cuts on real drive groups: each life of the machine is a process of its own
// (power_cut_life), the service, its kernels, lumport and the virtual drive's disk in it, on one
// temporary machine root whose members keep their volatile write caches on. A life runs a
// seeded workload of stamped writes and flushes, its answers kept in a ledger outside the root,
// and ends with _exit at a seeded point, which drops every cache; the next boots on what is
// left and checks, through the disk while the resync runs and on the members' images after it,
// that every covered write survived and every block holds its old or a newer value (per member
// sector), that a block read twice reads the same and from where the resync copies it, that
// every row is consistent at the resync's end, and that a parity group that comes back dirty
// without a member is failed and never served. The reads said to run during the resync must
// start while it runs.
//
// Cases: RAID1, RAID10, RAID5, RAID6 x a cut among writes, during a flush, during the resync,
// and a member lost with the cut; a cut during the group's initialisation by parity (mirrors:
// by copy); a member lost while the resync runs, then the cut. (A zeroing initialisation of
// these members' Write Zeroes ends before a cut can land in it; the life can still be run by
// hand with build-cut-init-zero.) One seed per case by default
// (KAVRI_SEED picks it); the stress build sweeps POWER_CUT_SEEDS seeds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/power_cut_life.h"

#ifndef POWER_CUT_SEEDS
#define POWER_CUT_SEEDS 1
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kavri::power_cut_life::kCutExit;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// A case's temporary folder: the machine root and, beside it, the ledger and the lives' output.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kavri-powercut-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = buf.data();
    fs::create_directories(root());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path root() const { return path_ / "root"; }
  fs::path ledger() const { return path_ / "ledger"; }
  fs::path output(int life) const { return path_ / ("life" + std::to_string(life) + ".txt"); }

 private:
  fs::path path_;
};

// Runs one life to its end (killed after `limit`); its exit status, none when it was killed or
// died of a signal.
std::optional<int> run_life(const Folder& folder, int life, const std::vector<std::string>& args, bool cuts,
                            std::chrono::seconds limit) {
  // A life that cuts leaves its threads as they are, by design: the thread build must not
  // count them as leaked.
  std::vector<std::string> env_text;
  bool tsan_options = false;
  for (char** e = environ; *e != nullptr; ++e) {
    env_text.emplace_back(*e);
    if (cuts && env_text.back().rfind("TSAN_OPTIONS=", 0) == 0) {
      env_text.back() += " report_thread_leaks=0";
      tsan_options = true;
    }
  }
  if (cuts && !tsan_options) env_text.emplace_back("TSAN_OPTIONS=report_thread_leaks=0");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> text = {POWER_CUT_LIFE};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = folder.output(life).string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, POWER_CUT_LIFE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << POWER_CUT_LIFE;
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "life " << life << " did not end within " << limit.count() << " s";
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

enum class Kind { kWrites, kFlush, kResync, kLost, kInitParity, kLostInResync };

struct Case {
  const char* name;
  int mode;  // 2 RAID1, 3 RAID10, 4 RAID5, 5 RAID6
  uint32_t members;
  Kind kind;
  int lost = -1;  // the member lost with the cut, or during the resync
  bool in_default = false;
};

const char* name(Kind k) {
  switch (k) {
    case Kind::kWrites: return "a cut among writes";
    case Kind::kFlush: return "a cut during a flush";
    case Kind::kResync: return "a cut during the resync";
    case Kind::kLost: return "a member lost with the cut";
    case Kind::kInitParity: return "a cut during an initialisation by parity";
    case Kind::kLostInResync: return "a member lost during the resync, then a cut";
  }
  return "";
}

// The lives of a case: each that cuts must end in the cut (the ledger then hears of it), the
// last must find every property held.
void run_case(const Case& c, uint64_t seed) {
  SCOPED_TRACE(std::string(c.name) + ", " + name(c.kind) + ", seed " + std::to_string(seed));
  Folder folder;
  std::vector<std::vector<std::string>> lives;
  auto life = [&](const std::string& action, int lost = -1) {
    std::vector<std::string> a = {folder.root().string(), folder.ledger().string(), action, std::to_string(c.mode),
                                  std::to_string(c.members), std::to_string(seed * 7919 + lives.size())};
    if (lost >= 0) a.push_back(std::to_string(lost));
    lives.push_back(a);
  };
  switch (c.kind) {
    case Kind::kFlush: life("build-cut-flush"); break;
    case Kind::kInitParity: life("build-cut-init-parity"); break;
    default: life("build-cut-writes"); break;
  }
  if (c.kind == Kind::kResync) life("cut-resync");
  if (c.kind == Kind::kLostInResync) life("cut-resync", c.lost);
  life("check", c.kind == Kind::kLost || c.kind == Kind::kLostInResync ? c.lost : -1);

  for (size_t i = 0; i < lives.size(); ++i) {
    const bool last = i + 1 == lives.size();
    const std::optional<int> status = run_life(folder, static_cast<int>(i), lives[i], !last, 600s);
    const std::string out = read_text(folder.output(static_cast<int>(i)));
    ASSERT_TRUE(status.has_value()) << "life " << i << " (" << lives[i][2] << ") died:\n" << out;
    ASSERT_EQ(*status, last ? 0 : kCutExit) << "life " << i << " (" << lives[i][2] << "):\n" << out;
    // A life that cuts ends with _exit, which a sanitizer's report does not change: its output
    // tells.
    for (const char* report : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
      ASSERT_EQ(out.find(report), std::string::npos) << "life " << i << " (" << lives[i][2] << "):\n" << out;
    }
    if (!last) std::ofstream(folder.ledger(), std::ios::app) << "X\n";
  }
}

uint64_t first_seed() {
  const char* env = std::getenv("KAVRI_SEED");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 1;
}

void run_cases(const std::vector<Case>& cases) {
  const uint64_t seed = first_seed();
  for (int s = 0; s < POWER_CUT_SEEDS; ++s) {
    for (size_t i = 0; i < cases.size(); ++i) {
      // Each case its own seed, so one run spreads its cut points.
      run_case(cases[i], seed + static_cast<uint64_t>(s) * cases.size() + i);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Every mode and cut. The default run takes the rows marked, one seed each: every mode and
// every cut among writes, flushes and the resync once, the member lost from a parity group,
// which must not be served (about 45 s under ASan). The stress build runs them all (the
// initialisation cuts and the members lost during the resync too), each with
// POWER_CUT_SEEDS seeds.
const Case kCases[] = {
    {"RAID1 of 2", 2, 2, Kind::kWrites, -1, true},
    {"RAID1 of 2", 2, 2, Kind::kFlush},
    {"RAID1 of 2", 2, 2, Kind::kResync},
    {"RAID1 of 3", 2, 3, Kind::kLost, 0},
    {"RAID10 of 4", 3, 4, Kind::kWrites},
    {"RAID10 of 4", 3, 4, Kind::kFlush, -1, true},
    {"RAID10 of 4", 3, 4, Kind::kResync},
    {"RAID10 of 4", 3, 4, Kind::kLost, 1},
    {"RAID5 of 3", 4, 3, Kind::kWrites},
    {"RAID5 of 3", 4, 3, Kind::kFlush, -1, true},
    {"RAID5 of 3", 4, 3, Kind::kResync},
    {"RAID5 of 3", 4, 3, Kind::kLost, 2, true},
    {"RAID6 of 4", 5, 4, Kind::kWrites},
    {"RAID6 of 4", 5, 4, Kind::kFlush},
    {"RAID6 of 4", 5, 4, Kind::kResync, -1, true},
    {"RAID6 of 4", 5, 4, Kind::kLost, 0},
    {"RAID5 of 3", 4, 3, Kind::kInitParity},
    {"RAID6 of 4", 5, 4, Kind::kInitParity},
    {"RAID1 of 3", 2, 3, Kind::kLostInResync, 1},
    {"RAID10 of 4", 3, 4, Kind::kLostInResync, 2},
    {"RAID5 of 3", 4, 3, Kind::kLostInResync, 1},
    {"RAID6 of 4", 5, 4, Kind::kLostInResync, 3},
};

TEST(PowerCutGroupTest, CoveredWritesSurviveAndTheResyncLeavesEveryRowConsistent) {
  std::vector<Case> cases;
  for (const Case& c : kCases) {
    if (c.in_default || POWER_CUT_SEEDS > 1) cases.push_back(c);
  }
  run_cases(cases);
}

}  // namespace
