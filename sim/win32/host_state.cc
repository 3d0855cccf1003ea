/*
 * Keeps one HostState per live Machine and carries messages and service controls between threads.
 * host_state() finds the current machine's entry in a registry that holds machines weakly, and
 * makes one on first use. MessageQueue::send and send_control share a pattern: queue a shared
 * request under the receiver's mutex, wake it, wait for the done flag up to a timeout, and
 * withdraw the request if the wait fails. A thread-local holder kills a thread's queue at thread
 * exit, which wakes the senders still waiting on it.
 */
#include "sim/win32/host_state.h"

#include <algorithm>
#include <utility>

#include "sim/machine/machine.h"

namespace sim::win32 {

namespace {

struct Entry {
  std::weak_ptr<Machine> machine;
  std::shared_ptr<HostState> state;
};

std::mutex g_registry_mutex;
std::vector<Entry> g_registry;  // guarded by g_registry_mutex

// Two pointers share an owner when neither orders before the other by control block. This needs no
// lock() and also works on an expired weak pointer.
bool same_owner(const std::weak_ptr<Machine>& a, const std::shared_ptr<Machine>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Marks the thread's queue dead when the thread ends, so that no sender waits for it.
struct QueueHolder {
  std::shared_ptr<MessageQueue> queue;
  ~QueueHolder() {
    if (queue) queue->kill();
  }
};

thread_local QueueHolder t_queue;

}  // namespace

std::shared_ptr<HostState> host_state() {
  std::shared_ptr<Machine> machine = current();
  // Locals are destroyed in reverse order, so declaring this before the lock guard lets the old
  // states go after the mutex is released.
  std::vector<Entry> expired;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  for (auto it = g_registry.begin(); it != g_registry.end();) {
    if (it->machine.expired()) {
      expired.push_back(std::move(*it));
      it = g_registry.erase(it);
    } else {
      ++it;
    }
  }
  for (const Entry& e : g_registry) {
    if (same_owner(e.machine, machine)) return e.state;
  }
  auto state = std::make_shared<HostState>(machine->root());
  g_registry.push_back(Entry{machine, state});
  return state;
}

std::u16string fold(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

std::shared_ptr<MessageQueue> this_thread_queue() {
  if (!t_queue.queue) t_queue.queue = std::make_shared<MessageQueue>();
  return t_queue.queue;
}

void MessageQueue::post(const MSG& message) {
  std::lock_guard<std::mutex> lock(mutex);
  posted.push_back(message);
  cv.notify_all();
}

bool MessageQueue::send(const std::shared_ptr<SentMessage>& message, WNDPROC proc,
                        std::chrono::milliseconds timeout) {
  message->proc = proc;
  // Queueing here would wait for a thread that is itself blocked in this call. The procedure runs
  // before the mutex is taken, so it can post to this same queue.
  if (t_queue.queue.get() == this) {
    // A thread sending to its own window calls the procedure directly, as Windows does.
    const LRESULT result = proc(message->window, message->message, message->wparam, message->lparam);
    std::lock_guard<std::mutex> lock(mutex);
    message->result = result;
    message->done = message->delivered = true;
    return true;
  }
  std::unique_lock<std::mutex> lock(mutex);
  if (dead) return false;
  sent.push_back(message);
  cv.notify_all();
  cv.wait_for(lock, timeout, [&] { return message->done; });
  // kill() sets done but leaves delivered false, so a sender released by the thread's end gets
  // false.
  if (message->done) return message->delivered;
  // Not taken in time: withdraw it unless the window procedure already runs with it.
  std::erase(sent, message);
  return false;
}

void MessageQueue::kill() {
  std::lock_guard<std::mutex> lock(mutex);
  dead = true;
  for (auto& m : sent) m->done = true;
  sent.clear();
  posted.clear();
  cv.notify_all();
}

namespace {

DWORD accept_flag(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    default: return 0;  // interrogate, device events and user controls always pass
  }
}

}  // namespace

DWORD send_control(const std::shared_ptr<Dispatcher>& dispatcher, DWORD control, DWORD event_type,
                   std::vector<uint8_t> data, std::chrono::milliseconds timeout) {
  if (!dispatcher) return ERROR_SERVICE_NOT_ACTIVE;
  auto request = std::make_shared<ControlRequest>();
  request->control = control;
  request->event_type = event_type;
  request->data = std::move(data);
  std::unique_lock<std::mutex> lock(dispatcher->mutex);
  if (!dispatcher->serving || dispatcher->stopped || dispatcher->handler == nullptr) return ERROR_SERVICE_NOT_ACTIVE;
  const DWORD needed = accept_flag(control);
  // Before the first status report nothing is accepted: STOP is refused, while INTERROGATE needs
  // no flag and is queued.
  const DWORD accepted = dispatcher->status ? dispatcher->status->dwControlsAccepted : 0;
  if (needed != 0 && (accepted & needed) == 0) return ERROR_INVALID_SERVICE_CONTROL;
  dispatcher->queue.push_back(request);
  dispatcher->cv.notify_all();
  dispatcher->cv.wait_for(lock, timeout, [&] { return request->done; });
  if (request->done) return request->result;
  // If the request has already been taken from the queue this removes nothing, and shared
  // ownership keeps it alive for whoever took it.
  std::erase(dispatcher->queue, request);
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

}  // namespace sim::win32
