/*
 * Emulates Win32 handle objects on a POSIX host: share-mode checks between opens, signals, pipes,
 * writes to an object, and programs run as threads. File and console objects own a descriptor, so
 * dropping the last reference is what closes it; file and device objects also withdraw their
 * share-table entry then. A started program sends its output through write_to, drops its objects,
 * stores its exit code and then signals its end, which wait_process waits for. shut_down releases
 * handles and breaks pipes before it joins threads, since a thread blocked on a pipe would
 * otherwise never finish.
 */
#include "sim/win32/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/machine/machine.h"

namespace sim::win32 {

// ---------------------------------------------------------------------------------------
// Share modes

ShareMode ShareMode::of(DWORD access, DWORD share_mode) {
  ShareMode m;
  // GENERIC_EXECUTE counts as read access, and GENERIC_ALL sets all three flags. An access mask
  // with none of these bits leaves them false, and such an open takes no part in sharing.
  m.read = (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA)) != 0;
  m.write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  m.del = (access & (DELETE | GENERIC_ALL)) != 0;
  m.share = share_mode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  return m;
}

// The check runs both ways, so the order of the two opens doesn't matter. Example: the first open
// reads and shares only FILE_SHARE_READ, the second wants to write and shares read and write. The
// second denies the first nothing, but the first doesn't share writing, so they conflict.
bool ShareMode::conflicts_with(const ShareMode& o) const {
  auto denies = [](const ShareMode& access, const ShareMode& sharer) {
    return (access.read && !(sharer.share & FILE_SHARE_READ)) ||
           (access.write && !(sharer.share & FILE_SHARE_WRITE)) ||
           (access.del && !(sharer.share & FILE_SHARE_DELETE));
  };
  return denies(*this, o) || denies(o, *this);
}

bool ShareTable::allows(const Key& key, const ShareMode& mode) const {
  if (!mode.has_data_access()) return true;
  const auto it = opens_.find(key);
  if (it == opens_.end()) return true;
  return std::none_of(it->second.begin(), it->second.end(),
                      [&](const Open& o) { return o.mode.conflicts_with(mode); });
}

bool ShareTable::is_open(const Key& key) const {
  const auto it = opens_.find(key);
  return it != opens_.end() && !it->second.empty();
}

// The owner pointer is the only tag by which forget() finds the entry again, so it must be the
// address of the object whose destructor will call it.
void ShareTable::record(const Key& key, const void* owner, const ShareMode& mode) {
  opens_[key].push_back(Open{owner, mode});
}

// Must not be called with mutex() held: the mutex isn't recursive. Destroying a file or device
// object that has data access ends up here, so its last reference must not be dropped under that
// lock either.
void ShareTable::forget(const Key& key, const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = opens_.find(key);
  if (it == opens_.end()) return;
  std::erase_if(it->second, [&](const Open& o) { return o.owner == owner; });
  // Dropping the empty list keeps the map from growing with every file ever opened.
  if (it->second.empty()) opens_.erase(it);
}

// ---------------------------------------------------------------------------------------
// Objects

FileObject::FileObject(int fd, std::string host_path, ShareMode mode, ShareTable::Key key,
                       std::shared_ptr<ShareTable> shares)
    : fd(fd), host_path(std::move(host_path)), mode(mode), key_(key), shares_(std::move(shares)),
      recorded_(mode.has_data_access()) {}

FileObject::~FileObject() {
  // The entry goes before the descriptor. While the descriptor is open, the host can't give the
  // inode number in the key to another file, so a new file never meets this stale entry.
  if (recorded_) shares_->forget(key_, this);
  ::close(fd);
}

DeviceObject::DeviceObject(ShareTable::Key key, std::u16string path, ShareMode mode, bool overlapped,
                           std::shared_ptr<ShareTable> shares, uint64_t registration,
                           std::shared_ptr<DeviceHandler> handler)
    : path(std::move(path)), mode(mode), overlapped(overlapped), registration(registration),
      handler(std::move(handler)), key_(key), shares_(std::move(shares)) {}

DeviceObject::~DeviceObject() {
  if (mode.has_data_access()) shares_->forget(key_, this);
}

ConsoleObject::~ConsoleObject() { ::close(fd); }

// Every waiter wakes, but with auto-reset the first to retake the mutex clears the flag and the
// others go on waiting. With no waiter, the flag stays set for the next wait.
void Signal::set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  cv_.notify_all();
}

void Signal::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

DWORD Signal::wait(DWORD milliseconds, Clock& clock) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [&] { return signalled_; };
  // An infinite wait has no deadline to move a virtual clock to, so it really blocks until set()
  // is called from another thread.
  if (milliseconds == INFINITE) {
    cv_.wait(lock, ready);
  } else if (!ready()) {
    if (clock.virtual_time()) {
      // The mutex is released first so that set() and reset() aren't held up while the clock
      // moves.
      lock.unlock();
      clock.advance(std::chrono::milliseconds(milliseconds));
      return WAIT_TIMEOUT;
    }
    if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) return WAIT_TIMEOUT;
  }
  // Still under the mutex, so one set() of an auto-reset signal releases just one wait.
  if (auto_reset_) signalled_ = false;
  return WAIT_OBJECT_0;
}

// Data larger than the buffer goes through in pieces as the reader drains it. With capacity 4 and
// 10 bytes, a reader that empties the buffer each time gets pieces of 4, 4 and 2. If the reader
// closes midway, *written keeps the count already buffered.
DWORD Pipe::write(const char* data, size_t size, size_t* written) {
  *written = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (*written < size) {
    cv_.wait(lock, [&] { return !reader_open_ || buffer_.size() < capacity_; });
    if (!reader_open_) return ERROR_NO_DATA;
    const size_t n = std::min(size - *written, capacity_ - buffer_.size());
    buffer_.insert(buffer_.end(), data + *written, data + *written + n);
    *written += n;
    // Readers and writers share one condition variable, so waking a single thread could pick one
    // that can't proceed.
    cv_.notify_all();
  }
  return 0;
}

DWORD Pipe::read(char* data, size_t size, size_t* read) {
  *read = 0;
  // A zero-size read returns at once instead of waiting for data.
  if (size == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return !buffer_.empty() || !writer_open_; });
  // Tested after the wait, on the buffer alone: bytes left behind by a closed writer are still
  // delivered, and the error comes only once they are used up.
  if (buffer_.empty()) return ERROR_BROKEN_PIPE;
  const size_t n = std::min(size, buffer_.size());
  std::copy_n(buffer_.begin(), n, data);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  *read = n;
  cv_.notify_all();
  return 0;
}

void Pipe::close_reader() {
  std::lock_guard<std::mutex> lock(mutex_);
  reader_open_ = false;
  cv_.notify_all();
}

void Pipe::close_writer() {
  std::lock_guard<std::mutex> lock(mutex_);
  writer_open_ = false;
  cv_.notify_all();
}

void Pipe::break_pipe() {
  std::lock_guard<std::mutex> lock(mutex_);
  reader_open_ = writer_open_ = false;
  cv_.notify_all();
}

bool DevInfoSet::contains(uint32_t devinst) {
  std::lock_guard<std::mutex> lock(mutex);
  return std::find(devinsts.begin(), devinsts.end(), devinst) != devinsts.end();
}

void DevInfoSet::add(uint32_t devinst) {
  std::lock_guard<std::mutex> lock(mutex);
  // Searches here rather than through contains(), which would lock the same mutex a second time. A
  // duplicate is ignored and keeps its first place.
  if (std::find(devinsts.begin(), devinsts.end(), devinst) == devinsts.end()) devinsts.push_back(devinst);
}

namespace {

// Loops because the host may accept only part of the data. On an error, *written still tells how
// much went out before it.
DWORD write_fd(int fd, const void* data, size_t size, size_t* written) {
  *written = 0;
  const char* p = static_cast<const char*>(data);
  while (*written < size) {
    const ssize_t n = ::write(fd, p + *written, size - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_from_errno(errno);
    }
    *written += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

DWORD write_to(Object& target, const void* data, size_t size, size_t* written) {
  *written = 0;
  if (auto* f = dynamic_cast<FileObject*>(&target)) {
    if (!f->mode.write) return ERROR_ACCESS_DENIED;
    return write_fd(f->fd, data, size, written);
  }
  if (auto* c = dynamic_cast<ConsoleObject*>(&target)) return write_fd(c->fd, data, size, written);
  if (auto* w = dynamic_cast<PipeWriteEnd*>(&target)) {
    return w->pipe->write(static_cast<const char*>(data), size, written);
  }
  if (dynamic_cast<PipeReadEnd*>(&target)) return ERROR_ACCESS_DENIED;
  if (auto* d = dynamic_cast<DeviceObject*>(&target)) {
    if (!d->handler) return ERROR_INVALID_FUNCTION;
    if (!d->mode.write) return ERROR_ACCESS_DENIED;
    const DWORD err = d->handler->write_at(
        d->position.load(), std::span<const uint8_t>(static_cast<const uint8_t*>(data), size), written);
    // Advances by what was reported written, even on an error. From position 512, a write that
    // fails after 256 bytes leaves position 768.
    d->position.fetch_add(*written);
    return err;
  }
  return ERROR_INVALID_HANDLE;
}

// Several host errors share one Windows code, so the mapping can't be reversed. Errors not listed
// become ERROR_GEN_FAILURE.
DWORD error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_IO_DEVICE;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    default: return ERROR_GEN_FAILURE;
  }
}

// ---------------------------------------------------------------------------------------
// State

State::State(Machine& machine) : machine_(machine) {
  for (int i = 0; i < 3; ++i) {
    // The 3 is the lowest number the copy may get, so it can't land on a standard descriptor that
    // happens to be closed.
    const int fd = ::fcntl(i, F_DUPFD_CLOEXEC, 3);
    std::shared_ptr<Object> console;
    if (fd >= 0) console = std::make_shared<ConsoleObject>(fd);
    std_[i] = console ? machine_.handles().insert(std::move(console), false) : INVALID_HANDLE_VALUE;
  }
}

State::~State() { shut_down(); }

HANDLE State::std_handle(int index) {
  std::lock_guard<std::mutex> lock(std_mutex_);
  return std_[index];
}

void State::set_std_handle(int index, HANDLE handle) {
  std::lock_guard<std::mutex> lock(std_mutex_);
  std_[index] = handle;
  int source = -1;
  // Holding the reference keeps the object's descriptor open until dup2 has copied it, even if the
  // handle is closed meanwhile.
  const auto object = machine_.handles().lookup(handle);
  if (auto* f = dynamic_cast<FileObject*>(object.get())) source = f->fd;
  if (auto* c = dynamic_cast<ConsoleObject*>(object.get())) source = c->fd;
  int null_fd = -1;
  // Anything but a file or console, such as a pipe end or an unknown handle, sends the descriptor
  // to /dev/null.
  if (source < 0) source = null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (source < 0) return;
  // Saved on the first move only; a later move would save a redirected target instead of the
  // original.
  if (saved_fds_[index] < 0) saved_fds_[index] = ::fcntl(index, F_DUPFD_CLOEXEC, 3);
  // Text still buffered belongs to the old target, so it must go out before the descriptor moves.
  if (index == 1) std::fflush(stdout);
  if (index == 2) std::fflush(stderr);
  ::dup2(source, index);
  if (null_fd >= 0) ::close(null_fd);
}

std::shared_ptr<ProcessState> State::start_process(FakeProgram program, std::string command_line,
                                                   std::shared_ptr<Object> stdout_target,
                                                   std::vector<std::shared_ptr<Object>> inherited) {
  auto process = std::make_shared<ProcessState>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Held until the entry is in running_, so neither wait_process nor shut_down can miss a thread
  // that has just started.
  std::lock_guard<std::mutex> lock(process_mutex_);
  reap_locked();
  process->id = next_process_id_;
  // Ids run 1000, 1004, 1008 and so on.
  next_process_id_ += 4;
  Machine* machine = &machine_;
  std::thread thread([machine, process, done, program = std::move(program),
                      command_line = std::move(command_line), out = std::move(stdout_target),
                      held = std::move(inherited)]() mutable {
    std::vector<std::string> kinds;
    for (const auto& object : held) kinds.emplace_back(object->kind());
    ProgramRun run{*machine, command_line, program.output, program.exit_code, std::move(kinds)};
    if (program.effect) program.effect(run);
    if (out && !run.output.empty()) {
      size_t written = 0;
      write_to(*out, run.output.data(), run.output.size(), &written);
    }
    // Ending the process closes its handles before anyone sees it ended.
    out.reset();
    held.clear();
    process->exit_code = run.exit_code;
    process->ended->set();
    // Set last, so that reap_locked joins only threads with nothing left to do but return.
    done->store(true, std::memory_order_release);
  });
  running_.push_back(Running{std::move(thread), std::move(done), process});
  return process;
}

void State::wait_process(const std::shared_ptr<ProcessState>& process) {
  process->ended->wait(INFINITE, machine_.clock());
  // The thread is moved out so that the join happens without process_mutex_, leaving other callers
  // free to start processes.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.process == process; });
    if (it == running_.end()) return;  // reaped already
    thread = std::move(it->thread);
    running_.erase(it);
  }
  // The thread sets `ended` as its last act but one: this join is short.
  thread.join();
}

// The caller holds process_mutex_. Programs still running are skipped, so this doesn't wait for
// them.
void State::reap_locked() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

void State::track(const std::shared_ptr<Pipe>& pipe) {
  std::lock_guard<std::mutex> lock(pipes_mutex_);
  // Only weak references are kept, so tracking doesn't hold a pipe open; dead ones are swept here.
  std::erase_if(pipes_, [](const std::weak_ptr<Pipe>& p) { return p.expired(); });
  pipes_.push_back(pipe);
}

void State::shut_down() {
  // Children blocked on a pipe (even one whose other end they hold themselves) give up
  // and end.
  machine_.handles().clear().clear();
  {
    std::lock_guard<std::mutex> lock(pipes_mutex_);
    for (const auto& weak : pipes_) {
      if (auto pipe = weak.lock()) pipe->break_pipe();
    }
    pipes_.clear();
  }
  // A program may start another while it is being joined, so batches are taken until none is left.
  // Joining outside the lock lets that start_process call get through.
  for (;;) {
    std::vector<Running> batch;
    {
      std::lock_guard<std::mutex> lock(process_mutex_);
      batch.swap(running_);
    }
    if (batch.empty()) break;
    for (auto& r : batch) r.thread.join();
  }
  std::lock_guard<std::mutex> lock(std_mutex_);
  for (int i = 0; i < 3; ++i) {
    // Negative means this descriptor was never moved or is already restored, which makes a second
    // call harmless.
    if (saved_fds_[i] < 0) continue;
    if (i == 1) std::fflush(stdout);
    if (i == 2) std::fflush(stderr);
    ::dup2(saved_fds_[i], i);
    ::close(saved_fds_[i]);
    saved_fds_[i] = -1;
  }
}

}  // namespace sim::win32
