#pragma once

// Internals of the Win32 stand-in: the kinds of objects behind handles, the share-mode
// bookkeeping of open files, standard handles and running fake programs. Not for the
// product; later stand-ins (devices, the RAID driver) build on these.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/machine/handles.h"
#include "sim/machine/programs.h"
#include "sim/win32/device_io.h"
#include "sim/win32/win32.h"

namespace sim {
class Machine;
}

namespace sim::win32 {

// What an open is: which data access it has and what it lets later opens do.
struct ShareMode {
  bool read = false;
  bool write = false;
  bool del = false;
  DWORD share = 0;  // FILE_SHARE_* bits

  static ShareMode of(DWORD desired_access, DWORD share_mode);
  bool has_data_access() const { return read || write || del; }
  // Windows' rule: each side's access must be allowed by the other side's share mode.
  bool conflicts_with(const ShareMode& other) const;
};

// The opens of every file and device, by identity (a host file's device and inode, or a
// device interface), so that each new open can be checked against them. Opens without
// data access neither count nor are checked, as on Windows. The caller holds mutex()
// around check-then-record, so that no other open slips in between.
class ShareTable {
 public:
  struct Key {
    int kind;  // 1 host file, 2 device interface, 3 served device outside the tree
    uint64_t a;
    uint64_t b;
    bool operator<(const Key& o) const {
      return kind != o.kind ? kind < o.kind : a != o.a ? a < o.a : b < o.b;
    }
  };

  std::mutex& mutex() { return mutex_; }
  // With mutex() held.
  bool allows(const Key& key, const ShareMode& mode) const;
  bool is_open(const Key& key) const;
  void record(const Key& key, const void* owner, const ShareMode& mode);
  // Takes the lock itself.
  void forget(const Key& key, const void* owner);

 private:
  struct Open {
    const void* owner;
    ShareMode mode;
  };
  std::mutex mutex_;
  std::map<Key, std::vector<Open>> opens_;  // guarded by mutex_
};

// A file of the machine's drives, open on a host descriptor.
class FileObject : public Object {
 public:
  const char* kind() const override { return "file"; }
  FileObject(int fd, std::string host_path, ShareMode mode, ShareTable::Key key,
             std::shared_ptr<ShareTable> shares);
  ~FileObject() override;
  const int fd;
  const std::string host_path;
  const ShareMode mode;

 private:
  const ShareTable::Key key_;
  const std::shared_ptr<ShareTable> shares_;
  const bool recorded_;
};

// An open device: a device interface of the tree, a served device (sim/win32/device_io.h)
// or both. Reads and writes fail with ERROR_INVALID_FUNCTION; DeviceIoControl reaches the
// handler of a served device. `key` is the share-table identity (kind 2: a tree interface
// by its id, kind 3: a served device that is not in the tree, by its registration).
class DeviceObject : public Object {
 public:
  const char* kind() const override { return "device"; }
  DeviceObject(ShareTable::Key key, std::u16string path, ShareMode mode, bool overlapped,
               std::shared_ptr<ShareTable> shares, uint64_t registration = 0,
               std::shared_ptr<DeviceHandler> handler = nullptr);
  ~DeviceObject() override;
  const std::u16string path;
  const ShareMode mode;
  const bool overlapped;
  const uint64_t registration;                   // DeviceRegistry entry id; 0: not served
  const std::shared_ptr<DeviceHandler> handler;  // null: not served
  std::atomic<uint64_t> position{0};             // ReadFile / WriteFile / SetFilePointer

 private:
  const ShareTable::Key key_;
  const std::shared_ptr<ShareTable> shares_;
};

// One of the standard handles the process started with, on a private copy of its
// descriptor (so it keeps pointing at the console when SetStdHandle moves fd 0, 1 or 2).
class ConsoleObject : public Object {
 public:
  const char* kind() const override { return "console"; }
  explicit ConsoleObject(int fd) : fd(fd) {}
  ~ConsoleObject() override;
  const int fd;
};

// The signalled state of an event, a process or a thread.
class Signal {
 public:
  explicit Signal(bool auto_reset, bool signalled) : auto_reset_(auto_reset), signalled_(signalled) {}
  void set();
  void reset();
  // WAIT_OBJECT_0 or WAIT_TIMEOUT; under virtual time a finite wait that would block
  // moves the clock to its deadline instead.
  DWORD wait(DWORD milliseconds, Clock& clock);

 private:
  const bool auto_reset_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;  // guarded by mutex_
};

class WaitableObject : public Object {
 public:
  explicit WaitableObject(std::shared_ptr<Signal> signal) : signal(std::move(signal)) {}
  const std::shared_ptr<Signal> signal;
};

class EventObject : public WaitableObject {
 public:
  const char* kind() const override { return "event"; }
  using WaitableObject::WaitableObject;
};

struct ProcessState {
  std::shared_ptr<Signal> ended = std::make_shared<Signal>(false, false);
  uint32_t exit_code = 0;  // written before `ended` is set
  uint32_t id = 0;
};

class ProcessObject : public WaitableObject {
 public:
  const char* kind() const override { return "process"; }
  explicit ProcessObject(std::shared_ptr<ProcessState> p) : WaitableObject(p->ended), process(std::move(p)) {}
  const std::shared_ptr<ProcessState> process;
};

class ThreadObject : public WaitableObject {
 public:
  const char* kind() const override { return "thread"; }
  explicit ThreadObject(std::shared_ptr<ProcessState> p) : WaitableObject(p->ended), process(std::move(p)) {}
  const std::shared_ptr<ProcessState> process;
};

// An anonymous pipe: a bounded buffer between its two ends. Each end object stands for
// every handle on it (in the parent and in children that inherited it); the pipe sees an
// end as closed when its object goes.
class Pipe {
 public:
  explicit Pipe(size_t capacity) : capacity_(capacity) {}
  // Blocks until all bytes are in the buffer; ERROR_NO_DATA when the read end closes first.
  DWORD write(const char* data, size_t size, size_t* written);
  // Blocks until a byte is there; ERROR_BROKEN_PIPE when empty and the write end is gone.
  DWORD read(char* data, size_t size, size_t* read);
  void close_reader();
  void close_writer();
  // Both ends gone at once: what ending every process does to a pipe.
  void break_pipe();

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<char> buffer_;  // guarded by mutex_
  bool reader_open_ = true;  // guarded by mutex_
  bool writer_open_ = true;  // guarded by mutex_
};

class PipeReadEnd : public Object {
 public:
  const char* kind() const override { return "pipe read end"; }
  explicit PipeReadEnd(std::shared_ptr<Pipe> p) : pipe(std::move(p)) {}
  ~PipeReadEnd() override { pipe->close_reader(); }
  const std::shared_ptr<Pipe> pipe;
};

class PipeWriteEnd : public Object {
 public:
  const char* kind() const override { return "pipe write end"; }
  explicit PipeWriteEnd(std::shared_ptr<Pipe> p) : pipe(std::move(p)) {}
  ~PipeWriteEnd() override { pipe->close_writer(); }
  const std::shared_ptr<Pipe> pipe;
};

// A SetupAPI device information set: the devices it holds, in order.
class DevInfoSet : public Object {
 public:
  const char* kind() const override { return "device information set"; }
  std::mutex mutex;
  std::vector<uint32_t> devinsts;  // guarded by mutex
  bool contains(uint32_t devinst);
  void add(uint32_t devinst);
};

// Writes to whatever a handle stands for (file, console, pipe write end). 0 or a Windows
// error; *written counts what went out.
DWORD write_to(Object& target, const void* data, size_t size, size_t* written);

// Per-machine state of the Win32 stand-in.
class State {
 public:
  explicit State(Machine& machine);
  ~State();

  std::shared_ptr<ShareTable> shares() const { return shares_; }

  HANDLE std_handle(int index);  // 0 input, 1 output, 2 error
  // Moves descriptor `index` onto the file behind `handle` (nowhere when there is none).
  void set_std_handle(int index, HANDLE handle);

  // Runs a fake program as a process on a thread of its own. `stdout_target` (may be null:
  // output is dropped) receives its output; `inherited` are the objects it holds until it
  // ends.
  std::shared_ptr<ProcessState> start_process(FakeProgram program, std::string command_line,
                                              std::shared_ptr<Object> stdout_target,
                                              std::vector<std::shared_ptr<Object>> inherited);
  // Waits for a process started above to end and joins its thread, so a caller that runs
  // a program to its end leaves no thread behind.
  void wait_process(const std::shared_ptr<ProcessState>& process);

  // Pipes are broken when the machine shuts down, so that no process waits on one.
  void track(const std::shared_ptr<Pipe>& pipe);

  // Closes every handle, breaks every pipe, waits for every process, restores fds 0-2.
  // Idempotent.
  void shut_down();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<ProcessState> process;
  };
  void reap_locked();

  Machine& machine_;
  const std::shared_ptr<ShareTable> shares_ = std::make_shared<ShareTable>();

  std::mutex std_mutex_;
  HANDLE std_[3] = {};         // guarded by std_mutex_
  int saved_fds_[3] = {-1, -1, -1};  // guarded by std_mutex_: fds 0-2 before the first move

  std::mutex pipes_mutex_;
  std::vector<std::weak_ptr<Pipe>> pipes_;  // guarded by pipes_mutex_

  std::mutex process_mutex_;
  std::vector<Running> running_;  // guarded by process_mutex_
  uint32_t next_process_id_ = 1000;  // guarded by process_mutex_
};

// errno of a failed host call -> the Windows error a file call reports.
DWORD error_from_errno(int err);

}  // namespace sim::win32
