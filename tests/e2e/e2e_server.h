#pragma once

// The real kavri_server binary on a simulated machine of its own (a temporary
// KAVRI_SIM_ROOT per run), and a stock gRPC client's unary call, for the end-to-end tests.
// Every wait is bounded: a child that does not do what it should in time is killed and the
// test fails. KAVRI_SERVER_BINARY names the binary.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kStartLimit = 120s;  // generous: sanitizer builds start slowly
inline constexpr auto kStopLimit = 60s;

// The binary's console mode always serves the default port.
inline constexpr char kAddress[] = "127.0.0.1:50056";

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program's argument vector and this process's environment with KAVRI_SIM_ROOT set to
// `root`, as the null-ended arrays posix_spawn takes; they live as long as this object.
class SpawnArgs {
 public:
  SpawnArgs(const fs::path& root, const std::string& binary, const std::vector<std::string>& args) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("KAVRI_SIM_ROOT=", 0) != 0) env_text_.emplace_back(*e);
    }
    env_text_.push_back("KAVRI_SIM_ROOT=" + root.string());
    for (auto& e : env_text_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    arg_text_ = {binary};
    arg_text_.insert(arg_text_.end(), args.begin(), args.end());
    for (auto& a : arg_text_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> env_text_;
  std::vector<std::string> arg_text_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
};

// One run of the binary on a fresh machine root.
class Server {
 public:
  Server() {
    std::string pattern = (fs::temp_directory_path() / "kavri-e2e-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot create a machine root");
    root_ = buf.data();
  }
  ~Server() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  fs::path install_folder() const { return root_ / "C" / "Program Files" / "Brennavault"; }
  std::string service_log() const { return read_file(install_folder() / "logs" / "kavri_server.log"); }
  std::string stdout_log() const { return read_file(install_folder() / "logs" / "kavri_server.stdout.log"); }
  std::string stderr_text() const { return read_file(root_ / "stderr.txt"); }

  // The machine the binary will build, written where it looks for it.
  void write_description(const nlohmann::json& description) const {
    fs::create_directories(root_ / "sim");
    std::ofstream(root_ / "sim" / "machine.json") << description.dump(2);
  }

  // May start again once the previous run has exited: the same machine root, whose logs
  // and configuration the next run appends to and reads.
  void start(const std::vector<std::string>& args) {
    exited_ = false;
    status_ = 0;
    const SpawnArgs spawn(root_, KAVRI_SERVER_BINARY, args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (root_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // As a terminal starts it: SIGINT and SIGTERM neither ignored nor blocked, whatever
    // this process inherited.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = ::posix_spawn(&pid_, KAVRI_SERVER_BINARY, &actions, &attributes, spawn.argv(), spawn.envp());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "cannot start " << KAVRI_SERVER_BINARY;
  }

  // The exit status once the process has ended within `limit`; else it is killed and the
  // result is empty.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll_exit()) return status_;
      std::this_thread::sleep_for(10ms);
    }
    if (poll_exit()) return status_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return std::nullopt;
  }

  // True once the service log holds `line`; false when the process ends or time runs out.
  bool wait_for_log(const std::string& line, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (service_log().find(line) != std::string::npos) return true;
      if (poll_exit()) return service_log().find(line) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // True once the service log holds `line` at least `count` times.
  bool wait_for_log_count(const std::string& line, size_t count, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (occurrences(service_log(), line) >= count) return true;
      if (poll_exit() || std::chrono::steady_clock::now() >= deadline) return occurrences(service_log(), line) >= count;
      std::this_thread::sleep_for(20ms);
    }
  }
  static size_t occurrences(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  // The running child's process id (-1 before the first start).
  pid_t pid() const { return pid_; }

 private:
  bool poll_exit() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    status_ = status;
    return true;
  }

  fs::path root_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Exit code 0..255 of a normal exit, or -1 for a death by signal.
inline int exit_code(const std::optional<int>& status) {
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

// A command-line tool run against a server's machine root (KAVRI_SIM_ROOT), as a shell runs
// it: started, then waited for, or run to its end at once.
class Tool {
 public:
  struct Result {
    int status = -1;  // exit code, -1 when it did not end on its own in time
    std::string out;
    std::string err;
  };

  Tool(const Server& server, std::string binary, std::string name)
      : root_(server.root()), binary_(std::move(binary)), name_(std::move(name)) {}
  ~Tool() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  bool start(const std::vector<std::string>& args) {
    const SpawnArgs spawn(root_, binary_, args);
    const std::string out = (root_ / (name_ + ".out")).string(), err = (root_ / (name_ + ".err")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, spawn.argv(), spawn.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // True while the started run has not ended.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    finish(status);
    return false;
  }

  // The started run's result once it ended within `limit`; else it is killed.
  Result wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        result_ = Result{};
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return result_;
  }

  Result run(const std::vector<std::string>& args, std::chrono::seconds limit = 120s) {
    if (!start(args)) return Result{};
    return wait(limit);
  }

 private:
  void finish(int status) {
    pid_ = -1;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.out = read_file(root_ / (name_ + ".out"));
    result_.err = read_file(root_ / (name_ + ".err"));
  }

  fs::path root_;
  std::string binary_;
  std::string name_;
  pid_t pid_ = -1;
  Result result_;
};

#ifdef KAVRI_SIM_TOOL
// One run of kavri-sim against the server's machine, to its end.
inline Tool::Result kavri_sim(const Server& server, const std::vector<std::string>& args) {
  Tool tool(server, KAVRI_SIM_TOOL, "kavri-sim");
  return tool.run(args);
}
#endif

// From kavri-sim's listing: the path of the disk of `bytes` bytes ("" when none), and each
// NVMe controller's index by serial.
inline std::string disk_of_size(const std::string& listing, uint64_t bytes) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, number, path;
    uint64_t size = 0;
    if (words >> kind >> number >> path >> size && kind == "disk" && size == bytes) return path;
  }
  return {};
}
inline std::map<std::string, int> controllers(const std::string& listing) {
  std::map<std::string, int> by_serial;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, presence, binding, serial;
    int index = -1;
    if (words >> kind >> index >> presence >> binding >> serial && kind == "controller") by_serial[serial] = index;
  }
  return by_serial;
}

// How long one call may take. A call that builds a group starts and resets its members and
// creates their queues; the thread build runs all of that several times slower, and more so
// on a loaded host.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kCallLimit{180};
#else
inline constexpr std::chrono::seconds kCallLimit{30};
#endif

inline grpc::Status unary(grpc::Channel* channel, const std::string& path, const std::string& request, std::string* reply) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  const grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel, grpc::internal::RpcMethod(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &context, req, &resp);
  std::vector<grpc::Slice> slices;
  reply->clear();
  if (status.ok() && resp.Dump(&slices).ok()) {
    for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return status;
}

// One call of a method of the product's API by name, with the reply parsed.
template <class Reply>
grpc::Status call(grpc::Channel* channel, const std::string& method, const google::protobuf::Message& request,
                  Reply* reply) {
  std::string bytes;
  const grpc::Status status = unary(channel, "/kvapi.KavriAPI/" + method, request.SerializeAsString(), &bytes);
  if (status.ok() && !reply->ParseFromString(bytes)) return grpc::Status(grpc::StatusCode::INTERNAL, "bad reply");
  return status;
}

// The ids of the drives a PhysicalDriveCreate reply made, each of its entries expected to
// have succeeded.
template <class CreateReply>
std::vector<uint32_t> made_pd_ids(const CreateReply& made) {
  std::vector<uint32_t> ids;
  for (const auto& pd : made.pds()) {
    EXPECT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message();
    ids.push_back(static_cast<uint32_t>(pd.pd_id()));
  }
  return ids;
}

}  // namespace e2e
