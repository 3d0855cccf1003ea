#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "sim/machine/control_protocol.h"

namespace sim {

class Machine;

// The control socket of a machine (the protocol: control_protocol.h), served by a thread
// of its own, each connection on a thread of its own (a write to a disk that does not
// answer keeps only its own connection). The process-wide machine serves one at
// <root>/sim/control.sock for as long as it lives; a test may serve its own machine.
//
// Requests act through the stand-ins, which act on current(): the machine served must be
// the current one while requests arrive (a request otherwise gets an error).
class ControlServer {
 public:
  // Binds `socket_path` (a stale socket file left by a process that ended is replaced)
  // and starts serving. Null with a reason when the path is too long for a socket, another
  // process serves it, or the socket cannot be made.
  static std::unique_ptr<ControlServer> start(Machine& machine, const std::string& socket_path, std::string* error);
  // stop().
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& path() const { return path_; }

  // Takes no more connections, lets the requests in hand finish and removes the socket
  // file. Idempotent.
  void stop();
  // For a process that exits: takes no more connections, removes the socket file and
  // gives the requests in hand up to `limit` (host time) to finish; those that do not
  // (a transfer to a disk that does not answer) are left running.
  void stop_for_exit(std::chrono::milliseconds limit);

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  ControlServer(Machine& machine, std::string path, int listen_fd, int wake_read, int wake_write);
  void accept_loop();
  void serve(int fd);
  void stop_accepting();
  void reap(bool all);

  Machine& machine_;
  const std::string path_;
  const int listen_fd_;
  const int wake_read_;
  const int wake_write_;
  std::thread acceptor_;
  std::mutex mutex_;
  bool accepting_stopped_ = false;                      // guarded by mutex_
  std::list<std::unique_ptr<Connection>> connections_;  // touched by the acceptor, then by stop()
};

// The whole answer of `machine` to one request as it arrived (the text a client reads).
std::string answer_control_request(Machine& machine, std::span<const uint8_t> request);

}  // namespace sim
