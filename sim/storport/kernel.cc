/*
 * Runs driver code against a simulated Windows kernel built on host threads: interrupt levels,
 * processors with DPC queues, spin locks, events, timers, system threads, tagged pool and
 * device-control requests. One host thread per simulated processor runs queued DPCs ahead of
 * posted work, while a thread-local context holds the caller's IRQL and bound processor, and a
 * token per processor admits one bound thread at a time to dispatch level. The C functions at the
 * end mostly check the IRQL and then act on the current Kernel, so one must exist first. Timers
 * and wait deadlines follow the machine's clock, which advance() moves. A broken kernel rule ends
 * the process through bug_check.
 */
#include "sim/storport/kernel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/machine/machine.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/pd_objects.h"

namespace sim::storport {

namespace {

// Host time run_timers sleeps between two looks at the machine's clock, so with a running clock a
// timer fires at the first look after it is due.
constexpr auto kRealPoll = std::chrono::milliseconds(1);

// The kernel the C functions act on. The constructor swaps itself in and the destructor puts the
// previous one back, so nested kernels must be destroyed in reverse order.
std::atomic<Kernel*> g_current{nullptr};

// What the kernel knows of the calling thread.
struct ThreadContext {
  Kernel* owner = nullptr;  // the kernel whose processor or system thread this is
  int processor = -1;       // bound processor, -1 none
  // Stays at passive level on a host thread until that thread raises it through raise_to.
  KIRQL irql = PASSIVE_LEVEL;
  // True while this thread owns the token of `processor`. A thread without a bound processor
  // reaches dispatch level without a token, so lower_to goes by this flag and not by the level.
  bool holds_processor = false;
};
// What a thread was before Kernel::run_here made it a processor's for a while.
thread_local ThreadContext tls_saved;
// One per host thread. The defaults describe a thread that belongs to no kernel and to no
// processor.
thread_local ThreadContext tls;

// Thrown by PsTerminateSystemThread and caught in create_thread's thread body, so the routine's
// frames unwind and their destructors run.
struct ThreadExit {};

}  // namespace

// Kernel code broke the kernel's rules: on Windows a bug check, here the end of the
// process with the reason.
[[noreturn]] void bug_check(const std::string& what) {
  std::fprintf(stderr, "simulated kernel: bug check: %s\n", what.c_str());
  // abort() need not flush streams, so the reason is pushed out first.
  std::fflush(stderr);
  std::abort();
}

namespace {

// Turns a call made before a Kernel exists into a readable end of the process instead of a null
// dereference.
Kernel& kernel() {
  Kernel* k = g_current.load(std::memory_order_acquire);
  if (k == nullptr) bug_check("a kernel call without a simulated kernel");
  return *k;
}

// The limit is inclusive: at DISPATCH_LEVEL (2) a call with max 2 passes, and one with max
// APC_LEVEL (1) ends the process.
void require_at_most(KIRQL max, const char* function) {
  if (tls.irql > max) {
    bug_check(std::string(function) + " called at IRQL " + std::to_string(tls.irql) + ", above " +
              std::to_string(max));
  }
}

// A fault rule of the machine's plan on `function`: its error as a status.
NTSTATUS injected(const char* function) {
  // Callers go on when this equals STATUS_SUCCESS, so a check that yields error 0 leaves the
  // function to do its normal work.
  return static_cast<NTSTATUS>(kernel().machine().faults().check(function).error);
}

// Reads the tag from its low byte up, the order in which it lies in memory: 0x31626154 gives
// "Tab1". Unprintable bytes become '?', so the text can go into messages and fault rule names.
std::string tag_text(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

}  // namespace

// The token and the mutex are separate because the token stays held for as long as code runs at
// dispatch level, and that code must still be able to queue DPCs here, which needs the mutex.
struct Kernel::Processor {
  uint32_t index = 0;
  std::mutex token;  // held by the context at dispatch level on this processor
  std::mutex mutex;
  std::condition_variable cv;
  // Holds the callers' own KDPC objects, not copies, so each must stay alive while queued. DpcData
  // is non-null for exactly that time.
  std::deque<KDPC*> dpcs;  // guarded by mutex
  struct Work {
    KIRQL irql;
    std::function<void()> fn;
  };
  std::deque<Work> work;  // guarded by mutex
  bool stop = false;      // guarded by mutex
  std::thread thread;
};

// A system thread. Its address serves both as the handle and as the object pointer. release_thread
// frees it, or the kernel's destructor does for one still in the table.
struct KernelThread {
  DISPATCHER_HEADER header{};  // first: waits read the object's type here
  std::thread thread;
  int refs = 1;  // the handle; guarded by the kernel's dispatcher mutex
  // Cleared by ZwClose, so a second close or a new reference through the handle fails even while
  // other references keep the object alive.
  bool handle_open = true;
};

// What a PEX_TIMER points at. Its address is handed to the driver, and it lives until delete_timer
// or its last callback erases it.
struct KernelTimer {
  PEXT_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  bool set = false;  // the rest guarded by the kernel's timer mutex
  // Absolute time on the machine clock's uptime, in nanoseconds.
  int64_t due = 0;
  // In nanoseconds; 0 means the timer fires once.
  int64_t period = 0;
  // Callbacks posted or executing. A periodic timer can have more than one outstanding, and the
  // timer must not be freed before this is 0.
  int running = 0;
  bool deleted = false;
  bool waiter = false;  // a deletion waits for the running callbacks and frees the timer
};

namespace {

// Stored in a thread's header so that KeWaitForSingleObject does not take it for a
// SynchronizationEvent: an ended thread stays signalled for each waiter.
constexpr UCHAR kThreadObject = 6;

// Raises the calling thread's level. Crossing into dispatch level on a bound processor first takes
// that processor's token, so this can block until the code now at dispatch level there is done.
// Raising to the current level is allowed; a lower level is a bug check.
void raise_to(KIRQL irql) {
  if (irql < tls.irql) bug_check("KeRaiseIrql to " + std::to_string(irql) + " below " + std::to_string(tls.irql));
  if (irql >= DISPATCH_LEVEL && tls.irql < DISPATCH_LEVEL && tls.processor >= 0 && !tls.holds_processor) {
    // A thread that belongs to a kernel uses that kernel's processors, even if another Kernel has
    // become the current one since.
    Kernel& k = tls.owner != nullptr ? *tls.owner : kernel();
    k.processor(static_cast<uint32_t>(tls.processor)).token.lock();
    tls.holds_processor = true;
  }
  tls.irql = irql;
}

// The counterpart of raise_to. The token goes back once the level drops below dispatch; lowering
// from dispatch level to dispatch level keeps it.
void lower_to(KIRQL irql) {
  if (irql > tls.irql) bug_check("KeLowerIrql to " + std::to_string(irql) + " above " + std::to_string(tls.irql));
  if (irql < DISPATCH_LEVEL && tls.holds_processor) {
    tls.holds_processor = false;
    Kernel& k = tls.owner != nullptr ? *tls.owner : kernel();
    k.processor(static_cast<uint32_t>(tls.processor)).token.unlock();
  }
  tls.irql = irql;
}

}  // namespace

// --- the kernel object ----------------------------------------------------------------------

namespace {

// Takes the processor count and NUMA nodes from the machine's RAID driver, if it has one. A count
// of 0 becomes 1, and an empty node list leaves the default in place.
Kernel::Options options_of(Machine& machine) {
  Kernel::Options o;
  if (RaidDriver* d = machine.raid_driver()) {
    o.processors = std::max<uint32_t>(1, d->desc().processors);
    if (!d->nodes().empty()) o.nodes = d->nodes();
  }
  return o;
}

}  // namespace

Kernel::Kernel(Machine& machine) : Kernel(machine, options_of(machine)) {}

Kernel::Kernel(Machine& machine, const Options& options) : machine_(machine) {
  const uint32_t n = std::max<uint32_t>(1, options.processors);
  const std::vector<uint32_t> nodes = options.nodes.empty() ? std::vector<uint32_t>{0} : options.nodes;
  // Spreads the processors over the nodes in contiguous runs: 4 processors on nodes {0, 1} get 0,
  // 0, 1, 1. The product is computed in 64 bits so that it cannot overflow.
  for (uint32_t i = 0; i < n; ++i) node_of_.push_back(nodes[uint64_t{i} * nodes.size() / n]);
  log_path_ = machine.root() + "/sim/lumport.log";
  pd_objects_ = std::make_unique<PdObjects>(machine);
  pd_provider_.context = pd_objects_.get();
  // The lambdas capture nothing, because they must convert to plain function pointers; the
  // PdObjects arrives through the context argument.
  pd_provider_.get = [](void* context, ULONG id) { return static_cast<PdObjects*>(context)->get(id); };
  pd_provider_.release = [](void* context, PDEVICE_OBJECT device) { static_cast<PdObjects*>(context)->release(device); };
  previous_provider_ = sim::raiddrv::pd_object_provider();
  sim::raiddrv::set_pd_object_provider(&pd_provider_);
  // Published before the threads start, since code on them finds its kernel through g_current.
  previous_ = g_current.exchange(this);
  for (uint32_t i = 0; i < n; ++i) {
    processors_.push_back(std::make_unique<Processor>());
    processors_.back()->index = i;
  }
  // The threads start after processors_ is complete. run_processor indexes that vector, and
  // growing it under a running thread would move its elements.
  for (uint32_t i = 0; i < n; ++i) processors_[i]->thread = std::thread([this, i] { run_processor(i); });
  // Without this thread a timer fires when advance() or fire_due_timers() is called, or when a
  // timer is set with a due time of 0.
  if (options.timer_thread) timer_thread_ = std::thread([this] { run_timers(); });
}

Kernel::~Kernel() {
  // The provider goes back first, because the registered one points at pd_objects_, which is
  // destroyed next.
  sim::raiddrv::set_pd_object_provider(previous_provider_);
  pd_objects_.reset();
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    // The timer thread ends before the processors do, since it posts callbacks to processor 0.
    stop_timers_ = true;
  }
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  for (auto& p : processors_) {
    {
      std::lock_guard<std::mutex> lock(p->mutex);
      // A processor looks at stop after finding both queues empty, so DPCs and work already queued
      // still run before its thread ends.
      p->stop = true;
    }
    p->cv.notify_all();
  }
  for (auto& p : processors_) p->thread.join();
  std::vector<std::unique_ptr<KernelThread>> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    std::unique_lock<std::mutex> lock(dispatcher_mutex_);
    // Ten seconds of host time, whatever the machine's clock does. Driver code must therefore have
    // told its system threads to end before the kernel is destroyed.
    if (!dispatcher_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return t->header.SignalState != 0; })) {
      bug_check("a system thread still runs when the kernel stops");
    }
    lock.unlock();
    t->thread.join();
  }
  // Done last, because the threads joined above may call kernel() until they end.
  g_current.store(previous_);
}

Kernel* Kernel::current() { return g_current.load(std::memory_order_acquire); }

Clock& Kernel::clock() { return machine_.clock(); }

// A processor's loop. p.mutex is held while the queues are examined and released around the code
// that runs, so that code and other threads can queue more.
void Kernel::run_processor(uint32_t index) {
  Processor& p = *processors_[index];
  tls = ThreadContext{this, static_cast<int>(index), PASSIVE_LEVEL, false};
  // Counts one finished DPC or work item; the last one wakes drain().
  auto done_one = [this] {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    if (--busy_ == 0) idle_cv_.notify_all();
  };
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    p.cv.wait(lock, [&] { return p.stop || !p.dpcs.empty() || !p.work.empty(); });
    if (!p.dpcs.empty()) {
      // The mutex must be free before raise_to waits for the token. A thread inside enter_here may
      // hold the token and want this mutex to queue a DPC, and the two would otherwise block each
      // other.
      lock.unlock();
      raise_to(DISPATCH_LEVEL);
      lock.lock();
      // Tested again because KeRemoveQueueDpc may have emptied the queue while the mutex was
      // released.
      while (!p.dpcs.empty()) {
        KDPC* dpc = p.dpcs.front();
        p.dpcs.pop_front();
        // Everything needed is copied, and DpcData cleared, before the routine runs: the routine
        // may queue the same DPC again or free the memory it lies in.
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID a1 = dpc->SystemArgument1;
        PVOID a2 = dpc->SystemArgument2;
        dpc->DpcData = nullptr;
        lock.unlock();
        routine(dpc, context, a1, a2);
        if (tls.irql != DISPATCH_LEVEL) bug_check("a DPC returned at IRQL " + std::to_string(tls.irql));
        done_one();
        lock.lock();
      }
      lock.unlock();
      // The token is given up after the whole batch, which lets a thread waiting in raise_to take
      // its turn.
      lower_to(PASSIVE_LEVEL);
      lock.lock();
      // Starts over instead of falling through to the work, so DPCs that arrived meanwhile go
      // first.
      continue;
    }
    if (!p.work.empty()) {
      Processor::Work w = std::move(p.work.front());
      p.work.pop_front();
      lock.unlock();
      // Takes the token just when the work asks for dispatch level or above; passive work runs
      // alongside whoever holds it.
      raise_to(w.irql);
      w.fn();
      if (tls.irql != w.irql) bug_check("work on a processor returned at IRQL " + std::to_string(tls.irql));
      lower_to(PASSIVE_LEVEL);
      done_one();
      lock.lock();
      continue;
    }
    if (p.stop) break;
  }
}

// Queues work and returns at once. An index outside the processors is a bug check.
void Kernel::post_to(uint32_t index, KIRQL irql, std::function<void()> fn) {
  if (index >= processors()) bug_check("work for processor " + std::to_string(index) + " of " +
                                       std::to_string(processors()));
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    // Counted before it is queued, so drain() cannot see 0 while the item is on its way, and the
    // processor cannot count it down first.
    ++busy_;
  }
  Processor& p = *processors_[index];
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.work.push_back({irql, std::move(fn)});
  }
  p.cv.notify_all();
}

// Posts the work and blocks until it has run. Calling it from the target processor's own thread,
// or while holding that processor's token for dispatch-level work, would wait for itself.
void Kernel::run_on(uint32_t index, KIRQL irql, std::function<void()> fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post_to(index, irql, [&] {
    fn();
    // Signalled under the mutex, so the waiting call cannot return and destroy m and cv, which
    // live on its stack, before notify_all is done.
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

// Lets the calling thread act as processor `index` at dispatch level, which spares a switch to
// that processor's thread. Answers false, with nothing changed, when the caller is above passive
// level, already holds a processor or belongs to another kernel. May block while the processor is
// busy.
bool Kernel::enter_here(uint32_t index) {
  if (index >= processors()) bug_check("running as processor " + std::to_string(index) + " of " +
                                       std::to_string(processors()));
  if (tls.irql != PASSIVE_LEVEL || tls.holds_processor || (tls.owner != nullptr && tls.owner != this)) return false;
  // One saved context is enough: the caller is at dispatch level from here on, and the test above
  // refuses a nested call.
  tls_saved = tls;
  tls.owner = this;
  tls.processor = static_cast<int>(index);
  raise_to(DISPATCH_LEVEL);
  return true;
}

// Ends what a successful enter_here began; call it on the same thread and at dispatch level.
void Kernel::leave_here() {
  if (tls.irql != DISPATCH_LEVEL) bug_check("code run on its submitter's thread returned at IRQL " + std::to_string(tls.irql));
  // Must come before the context is restored, since lower_to finds the token to unlock through
  // tls.processor.
  lower_to(PASSIVE_LEVEL);
  tls = tls_saved;
}

// Waits until no DPC or work item is queued or running. Called from a DPC or from posted work it
// would wait for its own count. Timers that are not yet due do not count.
void Kernel::drain() {
  std::unique_lock<std::mutex> lock(idle_mutex_);
  idle_cv_.wait(lock, [&] { return busy_ == 0; });
}

// Capped at the limit so that the subtraction in KeQueryDpcWatchdogInformation cannot wrap below
// 0.
void Kernel::set_watchdog_spent(ULONG ticks) { watchdog_spent_.store(std::min(ticks, kWatchdogLimit)); }
ULONG Kernel::watchdog_spent() const { return watchdog_spent_.load(); }

// --- timers ----------------------------------------------------------------------------------

KernelTimer* Kernel::create_timer(PEXT_CALLBACK callback, PVOID context) {
  auto t = std::make_unique<KernelTimer>();
  t->callback = callback;
  t->context = context;
  std::lock_guard<std::mutex> lock(timer_mutex_);
  // The list holds owning pointers, so the address handed out stays valid while other timers are
  // added or erased.
  timers_.push_back(std::move(t));
  return timers_.back().get();
}

// Arms the timer, replacing an earlier due time and period, and answers whether it was set
// already. Times are in nanoseconds from now.
bool Kernel::set_timer(KernelTimer* t, int64_t due_ns, int64_t period_ns) {
  bool was;
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    was = t->set;
    t->set = true;
    t->due = clock().uptime().count() + due_ns;
    t->period = period_ns;
  }
  timer_cv_.notify_all();
  // A due time of 0 fires here, without waiting for the timer thread or for the clock to move.
  // fire_due_timers takes the timer mutex, so this comes after the block that held it.
  if (due_ns == 0) fire_due_timers();
  return was;
}

// Stops future firing and answers whether the timer was set. A callback already posted still runs.
bool Kernel::cancel_timer(KernelTimer* t) {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  const bool was = t->set;
  t->set = false;
  return was;
}

// Frees the timer at one of three points: here at once if no callback is outstanding, here after
// the wait if `wait` is set, or otherwise in the last callback to end. With `wait` it must not be
// called from the timer's own callback, which would wait for itself.
void Kernel::delete_timer(KernelTimer* t, bool wait) {
  std::unique_lock<std::mutex> lock(timer_mutex_);
  t->set = false;
  t->deleted = true;
  if (wait) {
    // This waiter frees the timer; a callback that ends meanwhile must leave it.
    t->waiter = true;
    // The wait releases the timer mutex, which the callbacks need to count themselves down.
    timer_cv_.wait(lock, [&] { return t->running == 0; });
  }
  if (t->running == 0) {
    timers_.erase(std::find_if(timers_.begin(), timers_.end(), [&](const auto& e) { return e.get() == t; }));
  }
}

// The caller holds the timer mutex. Posts a callback for each timer that is due and answers how
// many were posted.
int Kernel::fire_due_timers_locked() {
  const int64_t now = clock().uptime().count();
  int fired = 0;
  for (auto& owned : timers_) {
    KernelTimer* t = owned.get();
    if (!t->set || t->due > now) continue;
    if (t->period > 0) {
      // Keeps the phase when the next period lies ahead, and otherwise merges the missed ones into
      // one callback. Due 100 with period 10: at time 105 the next is 110; at 135 it is not 110
      // but 145.
      t->due += t->period;
      if (t->due <= now) t->due = now + t->period;
    } else {
      t->set = false;
    }
    // Counted before the post, so a deletion that comes before the callback runs already sees it.
    ++t->running;
    ++fired;
    post_to(0, DISPATCH_LEVEL, [this, t] {
      // Runs without the timer mutex, so a callback may set, cancel or create timers.
      t->callback(reinterpret_cast<PEX_TIMER>(t), t->context);
      std::lock_guard<std::mutex> lock(timer_mutex_);
      // The last callback of a deleted timer frees it, unless a deletion is waiting to do so.
      // After the erase t is gone, so nothing below may use it.
      if (--t->running == 0 && t->deleted && !t->waiter) {
        timers_.erase(std::find_if(timers_.begin(), timers_.end(), [&](const auto& e) { return e.get() == t; }));
      }
      timer_cv_.notify_all();
    });
  }
  return fired;
}

int Kernel::fire_due_timers() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  return fire_due_timers_locked();
}

// Moves the machine's clock, then wakes the waits whose deadline may have passed and posts
// callbacks for timers now due. It does not wait for those callbacks; drain() does.
void Kernel::advance(std::chrono::nanoseconds by) {
  clock().advance(by);
  {
    // Taken and released with nothing inside: a waiter that has just checked its deadline holds
    // this mutex until it sleeps, so after this the notify reaches it.
    std::lock_guard<std::mutex> lock(dispatcher_mutex_);
  }
  dispatcher_cv_.notify_all();
  fire_due_timers();
}

void Kernel::run_timers() {
  std::unique_lock<std::mutex> lock(timer_mutex_);
  while (!stop_timers_) {
    fire_due_timers_locked();
    // Gives up the timer mutex while sleeping, so callbacks and timer calls get in between two
    // looks. Setting stop_timers_ ends the sleep early.
    timer_cv_.wait_for(lock, kRealPoll, [&] { return stop_timers_; });
  }
}

// --- pool -------------------------------------------------------------------------------------

PVOID Kernel::pool_allocate(SIZE_T bytes, ULONG tag) {
  // At least one byte, rounded up to a multiple of 16: 0 and 1 become 16, and 17 becomes 32.
  const size_t size = (std::max<SIZE_T>(bytes, 1) + 15) & ~SIZE_T{15};
  // calloc: 16-byte aligned here, and a large block (a drive's range-lock bitmap) is
  // zeroed by the system as it is touched.
  void* p = std::calloc(1, size);
  if (p == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  // Records the size that was asked for, not the rounded one, so pool_by_tag reports the driver's
  // own figures.
  pool_.emplace(p, std::make_pair(tag, static_cast<size_t>(bytes)));
  return p;
}

// Frees a block after checking that it is allocated and, with check_tag, that the tag matches. A
// double free or a foreign pointer is thus a bug check.
void Kernel::pool_free(PVOID p, ULONG tag, bool check_tag) {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    auto it = pool_.find(p);
    if (it == pool_.end()) bug_check("freeing pool that is not allocated");
    if (check_tag && it->second.first != tag) {
      bug_check("freeing pool of tag " + tag_text(it->second.first) + " with tag " + tag_text(tag));
    }
    // The entry must go before the memory does. Otherwise another thread could be given the same
    // address by calloc, and its emplace would find the old entry and change nothing.
    pool_.erase(it);
  }
  std::free(p);
}

// Sums allocations and requested bytes per tag under the pool mutex, so the result is one
// consistent moment.
std::map<ULONG, PoolUse> Kernel::pool_by_tag() const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  std::map<ULONG, PoolUse> out;
  for (const auto& [p, e] : pool_) {
    PoolUse& u = out[e.first];
    ++u.allocations;
    u.bytes += e.second;
  }
  return out;
}

size_t Kernel::pool_allocations() const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return pool_.size();
}

// --- messages ---------------------------------------------------------------------------------

void Kernel::print(ULONG component, ULONG level, std::string text) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  // Opened and closed for each message, so the text has left the process's buffers even if a bug
  // check follows. If the file cannot be opened, the message is still kept in memory.
  if (FILE* f = std::fopen(log_path_.c_str(), "a")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  messages_.push_back({component, level, std::move(text)});
}

std::vector<DbgMessage> Kernel::messages() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return messages_;
}

void Kernel::clear_messages() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  messages_.clear();
}

// --- system threads ---------------------------------------------------------------------------

KernelThread* Kernel::create_thread(PKSTART_ROUTINE routine, PVOID context) {
  auto owned = std::make_unique<KernelThread>();
  KernelThread* t = owned.get();
  t->header.Type = kThreadObject;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // In the table before the thread starts, so the new thread can already be found by its handle.
    threads_.push_back(std::move(owned));
  }
  t->thread = std::thread([this, t, routine, context] {
    tls = ThreadContext{};
    tls.owner = this;
    try {
      routine(context);
    } catch (const ThreadExit&) {
    }
    // Returning from the routine and leaving through PsTerminateSystemThread both end here.
    if (tls.irql != PASSIVE_LEVEL) bug_check("a system thread ended at IRQL " + std::to_string(tls.irql));
    std::lock_guard<std::mutex> lock(dispatcher_mutex_);
    // The thread counts as ended from here. The change is made under the dispatcher mutex so that
    // a waiter between its test and its sleep does not miss it.
    std::atomic_ref<LONG>(const_cast<LONG&>(t->header.SignalState)).store(1);
    dispatcher_cv_.notify_all();
  });
  return t;
}

// Drops one reference; the last one of an ended thread frees it. Dispatcher mutex not held.
void Kernel::release_thread(KernelThread* t) {
  bool free_it = false;
  {
    std::lock_guard<std::mutex> lock(dispatcher_mutex_);
    if (t->refs <= 0) bug_check("a thread object dereferenced more often than referenced");
    // A thread that drops its own last reference cannot join itself, and a running one is not
    // joined here either; such an object stays in the table for the kernel's destructor.
    free_it = --t->refs == 0 && t->header.SignalState != 0 && std::this_thread::get_id() != t->thread.get_id();
  }
  if (!free_it) return;
  // Joined before the erase, because destroying a std::thread that is still joinable terminates
  // the process.
  t->thread.join();
  std::lock_guard<std::mutex> lock(threads_mutex_);
  threads_.erase(std::find_if(threads_.begin(), threads_.end(), [&](const auto& e) { return e.get() == t; }));
}

// Access to the kernel's thread table for the handle functions.
class KernelAccess {
 public:
  // Queues a DPC, or answers 0 if it is queued already, in which case the arguments of the first
  // call stand.
  static BOOLEAN insert(Kernel& k, uint32_t index, KDPC* dpc, PVOID a1, PVOID a2) {
    if (index >= k.processors()) bug_check("a DPC for a processor that does not exist");
    Kernel::Processor& p = *k.processors_[index];
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      if (dpc->DpcData != nullptr) return 0;
      // Any non-null value would mark the DPC as queued; its own address serves.
      dpc->DpcData = dpc;
      dpc->SystemArgument1 = a1;
      dpc->SystemArgument2 = a2;
      if (dpc->Importance == HighImportance) {
        p.dpcs.push_front(dpc);
      } else {
        p.dpcs.push_back(dpc);
      }
      // Counted while the processor's mutex is still held, so the processor cannot run the DPC and
      // count it down first. Lock order is p.mutex, then idle_mutex_.
      std::lock_guard<std::mutex> idle(k.idle_mutex_);
      ++k.busy_;
    }
    p.cv.notify_all();
    return 1;
  }
  static BOOLEAN remove(Kernel& k, uint32_t index, KDPC* dpc) {
    if (index >= k.processors()) return 0;
    Kernel::Processor& p = *k.processors_[index];
    std::lock_guard<std::mutex> lock(p.mutex);
    if (dpc->DpcData == nullptr) return 0;
    p.dpcs.erase(std::find(p.dpcs.begin(), p.dpcs.end(), dpc));
    dpc->DpcData = nullptr;
    std::lock_guard<std::mutex> idle(k.idle_mutex_);
    // A removed DPC does not reach run_processor's count-down, so its share of busy_ is returned
    // here.
    if (--k.busy_ == 0) k.idle_cv_.notify_all();
    return 1;
  }
  // Compares addresses without following the pointer, so an unknown handle gives null rather than
  // a bad read.
  static KernelThread* find_thread(Kernel& k, const void* p) {
    std::lock_guard<std::mutex> lock(k.threads_mutex_);
    for (auto& t : k.threads_) {
      if (t.get() == p) return t.get();
    }
    return nullptr;
  }
};

}  // namespace sim::storport

// --- the kernel functions -------------------------------------------------------------------

using sim::storport::bug_check;
using sim::storport::Kernel;
using sim::storport::KernelAccess;
using sim::storport::KernelThread;
using sim::storport::KernelTimer;

namespace {

using sim::storport::injected;
using sim::storport::kernel;
using sim::storport::lower_to;
using sim::storport::raise_to;
using sim::storport::require_at_most;
using sim::storport::tls;

// Windows gives relative times as negative counts of 100 ns: -10000 becomes 1,000,000 ns, or 1 ms.
int64_t relative_ns(LONGLONG hundreds) { return -hundreds * 100; }

OBJECT_TYPE* g_thread_type = nullptr;

}  // namespace

// Guards the interlocked lists, striped by the list head's address.
namespace {
// The low four address bits are dropped because list heads are 16-byte aligned: 0x1230 gives 0x123
// = 291, stripe 35. Two heads may share a stripe, which costs waiting but not correctness.
std::mutex& slist_lock(const void* head) {
  static std::mutex stripes[64];
  return stripes[(reinterpret_cast<uintptr_t>(head) >> 4) % 64];
}
}  // namespace

extern "C" {

POBJECT_TYPE* PsThreadType = &g_thread_type;

KIRQL KeGetCurrentIrql() { return tls.irql; }

VOID KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
  *old_irql = tls.irql;
  raise_to(new_irql);
}

VOID KeLowerIrql(KIRQL new_irql) { lower_to(new_irql); }

KIRQL KeRaiseIrqlToDpcLevel() {
  const KIRQL old = tls.irql;
  raise_to(DISPATCH_LEVEL);
  return old;
}

// Groups hold 64 processors each. With 100 processors, group 0 has 64, group 1 has 36 and group 2
// has 0.
ULONG KeQueryActiveProcessorCountEx(USHORT group_number) {
  const uint32_t n = kernel().processors();
  if (group_number == ALL_PROCESSOR_GROUPS) return n;
  const uint32_t first = uint32_t{group_number} * 64;
  return first >= n ? 0 : std::min<uint32_t>(64, n - first);
}

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER number) {
  // A thread bound to no processor reports processor 0. Index 70 is group 1, number 6.
  const uint32_t index = tls.processor < 0 ? 0 : static_cast<uint32_t>(tls.processor);
  if (number != nullptr) *number = PROCESSOR_NUMBER{static_cast<USHORT>(index / 64), static_cast<UCHAR>(index % 64), 0};
  return index;
}

NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PPROCESSOR_NUMBER number) {
  if (const NTSTATUS s = injected("KeGetProcessorNumberFromIndex"); s != STATUS_SUCCESS) return s;
  if (index >= kernel().processors()) return STATUS_INVALID_PARAMETER;
  *number = PROCESSOR_NUMBER{static_cast<USHORT>(index / 64), static_cast<UCHAR>(index % 64), 0};
  return STATUS_SUCCESS;
}

NTSTATUS KeQueryLogicalProcessorRelationship(PPROCESSOR_NUMBER processor, LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                             PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX information, PULONG length) {
  if (const NTSTATUS s = injected("KeQueryLogicalProcessorRelationship"); s != STATUS_SUCCESS) return s;
  Kernel& k = kernel();
  if (relationship != RelationNumaNode || processor == nullptr || length == nullptr) return STATUS_NOT_SUPPORTED;
  const uint32_t index = uint32_t{processor->Group} * 64 + processor->Number;
  // A number of 64 or more is refused, since the sum above would otherwise name a processor of the
  // next group.
  if (processor->Number >= 64 || index >= k.processors()) return STATUS_INVALID_PARAMETER;
  const ULONG needed = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX);
  // A null or short buffer gets the needed size in *length, so a caller can ask once for the size
  // and again for the data.
  if (information == nullptr || *length < needed) {
    *length = needed;
    return static_cast<NTSTATUS>(0xC0000004u);  // STATUS_INFO_LENGTH_MISMATCH
  }
  std::memset(information, 0, needed);
  information->Relationship = RelationNumaNode;
  information->Size = needed;
  const uint32_t node = k.node_of(index);
  information->NumaNode.NodeNumber = node;
  information->NumaNode.GroupCount = 1;
  information->NumaNode.GroupMask.Group = processor->Group;
  // The mask covers just the asked processor's group. Processors of the same node in another group
  // do not appear in it.
  for (uint32_t i = uint32_t{processor->Group} * 64; i < k.processors() && i < uint32_t{processor->Group} * 64 + 64; ++i) {
    if (k.node_of(i) == node) information->NumaNode.GroupMask.Mask |= KAFFINITY{1} << (i % 64);
  }
  *length = needed;
  return STATUS_SUCCESS;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  // A 10 MHz counter, so one tick is 100 ns: an uptime of 1 ms reads as 10,000.
  if (frequency != nullptr) frequency->QuadPart = 10'000'000;
  LARGE_INTEGER now;
  now.QuadPart = kernel().clock().uptime().count() / 100;
  return now;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE wait_mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
  require_at_most(APC_LEVEL, "KeDelayExecutionThread");
  if (interval->QuadPart > 0) bug_check("KeDelayExecutionThread with an absolute time, which is not simulated");
  const std::chrono::nanoseconds d(relative_ns(interval->QuadPart));
  sim::Clock& clock = kernel().clock();
  if (clock.virtual_time()) {
    // Under virtual time the sleeper moves the clock itself, which can post timer callbacks and
    // expire other threads' waits, and no host time is spent.
    kernel().advance(d);
  } else {
    std::this_thread::sleep_for(d);
  }
  return STATUS_SUCCESS;
}

// --- spin locks --------------------------------------------------------------------------------

VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

// Spins until the word goes from 0 to 1. The lock does not know its owner, so taking it twice on
// one thread spins for ever.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (tls.irql < DISPATCH_LEVEL) bug_check("KeAcquireSpinLockAtDpcLevel below dispatch level");
  std::atomic_ref<KSPIN_LOCK> word(*lock);
  for (;;) {
    KSPIN_LOCK expected = 0;
    if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
    // The holder is an ordinary host thread that may need this core to go on.
    std::this_thread::yield();
  }
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  if (tls.irql < DISPATCH_LEVEL) bug_check("KeReleaseSpinLockFromDpcLevel below dispatch level");
  std::atomic_ref<KSPIN_LOCK> word(*lock);
  // The old value shows whether the lock was held; releasing a free lock is a bug check.
  if (word.exchange(0, std::memory_order_release) != 1) bug_check("releasing a spin lock that is not held");
}

VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) {
  require_at_most(DISPATCH_LEVEL, "KeAcquireSpinLock");
  *old_irql = tls.irql;
  // Raised before the lock is taken, so a bound thread has its processor's token first and that
  // processor's DPCs cannot spin against a holder they keep waiting.
  raise_to(DISPATCH_LEVEL);
  KeAcquireSpinLockAtDpcLevel(lock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
  if (tls.irql != DISPATCH_LEVEL) bug_check("KeReleaseSpinLock at IRQL " + std::to_string(tls.irql));
  // Released before the level drops, the reverse of the order in KeAcquireSpinLock.
  KeReleaseSpinLockFromDpcLevel(lock);
  lower_to(new_irql);
}

// Uses the plain spin lock, so waiters are not served in order. The handle keeps the lock and the
// old level for the release and must live until then.
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->LockQueue.Next = nullptr;
  handle->LockQueue.Lock = lock;
  KeAcquireSpinLock(lock, &handle->OldIrql);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLock(handle->LockQueue.Lock, handle->OldIrql);
}

// --- DPCs ----------------------------------------------------------------------------------------

VOID KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  std::memset(dpc, 0, sizeof *dpc);
  dpc->Type = 0x13;
  dpc->Importance = MediumImportance;
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC dpc, PPROCESSOR_NUMBER number) {
  const uint32_t index = uint32_t{number->Group} * 64 + number->Number;
  if (number->Number >= 64 || index >= kernel().processors()) return STATUS_INVALID_PARAMETER;
  // Stored as index + 1, because KeInitializeDpc leaves 0 here and 0 means no target: processor 0
  // is stored as 1.
  dpc->Number = static_cast<USHORT>(index + 1);
  return STATUS_SUCCESS;
}

VOID KeSetImportanceDpc(PKDPC dpc, KDPC_IMPORTANCE importance) { dpc->Importance = static_cast<UCHAR>(importance); }

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID system_argument1, PVOID system_argument2) {
  Kernel& k = kernel();
  // A DPC without a target goes to the caller's processor, or to processor 0 when the caller has
  // none.
  const uint32_t index = dpc->Number != 0 ? dpc->Number - 1u : (tls.processor < 0 ? 0u : uint32_t(tls.processor));
  return KernelAccess::insert(k, index, dpc, system_argument1, system_argument2);
}

// Answers 0 also when the routine has already started, since DpcData is cleared before it runs. A
// 0 therefore does not mean the routine has finished.
BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
  Kernel& k = kernel();
  const uint32_t index = dpc->Number != 0 ? dpc->Number - 1u : (tls.processor < 0 ? 0u : uint32_t(tls.processor));
  return KernelAccess::remove(k, index, dpc);
}

NTSTATUS KeQueryDpcWatchdogInformation(PKDPC_WATCHDOG_INFORMATION information) {
  if (const NTSTATUS s = injected("KeQueryDpcWatchdogInformation"); s != STATUS_SUCCESS) return s;
  std::memset(information, 0, sizeof *information);
  information->DpcWatchdogLimit = Kernel::kWatchdogLimit;
  // Reports what is left, not what is used, as set through set_watchdog_spent.
  information->DpcWatchdogCount = Kernel::kWatchdogLimit - kernel().watchdog_spent();
  return STATUS_SUCCESS;
}

// --- events and waits -------------------------------------------------------------------------

VOID KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  std::memset(event, 0, sizeof *event);
  event->Header.Type = static_cast<UCHAR>(type);
  event->Header.SignalState = state ? 1 : 0;
}

// Signals the event and answers its previous state.
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait) {
  require_at_most(DISPATCH_LEVEL, "KeSetEvent");
  Kernel& k = kernel();
  LONG old;
  {
    std::lock_guard<std::mutex> lock(k.dispatcher());
    // Changed under the dispatcher mutex, so a waiter cannot test the state and then sleep past
    // the signal. Once the mutex is free the waiter may return and the event on its stack be gone,
    // so nothing below touches it.
    old = std::atomic_ref<LONG>(const_cast<LONG&>(event->Header.SignalState)).exchange(1);
  }
  k.dispatcher_cv().notify_all();
  return old;
}

VOID KeClearEvent(PKEVENT event) {
  std::lock_guard<std::mutex> lock(kernel().dispatcher());
  std::atomic_ref<LONG>(const_cast<LONG&>(event->Header.SignalState)).store(0);
}

LONG KeReadStateEvent(PKEVENT event) {
  return std::atomic_ref<LONG>(const_cast<LONG&>(event->Header.SignalState)).load();
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
  // A timeout of 0 just polls, which does not block and is therefore allowed at dispatch level.
  const bool test_only = timeout != nullptr && timeout->QuadPart == 0;
  require_at_most(test_only ? DISPATCH_LEVEL : APC_LEVEL, "KeWaitForSingleObject");
  if (timeout != nullptr && timeout->QuadPart > 0) bug_check("KeWaitForSingleObject with an absolute time");
  Kernel& k = kernel();
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  std::atomic_ref<LONG> state(const_cast<LONG&>(header->SignalState));
  // The deadline is on the machine's clock, so under virtual time a wait expires when the clock is
  // advanced; -1 means none.
  const int64_t deadline = timeout == nullptr ? -1 : k.clock().uptime().count() + relative_ns(timeout->QuadPart);
  std::unique_lock<std::mutex> lock(k.dispatcher());
  for (;;) {
    // Tested before the deadline, so an object already signalled wins over an expired timeout.
    if (state.load() != 0) {
      // Resetting it here, under the mutex, lets one signal of a synchronization event release one
      // waiter; other objects stay signalled.
      if (header->Type == SynchronizationEvent) state.store(0);
      return STATUS_SUCCESS;
    }
    if (test_only) return STATUS_TIMEOUT;
    if (deadline >= 0 && k.clock().uptime().count() >= deadline) return STATUS_TIMEOUT;
    // The 1 ms of host time is a poll: a clock that runs by itself passes the deadline without
    // notifying anyone.
    k.dispatcher_cv().wait_for(lock, std::chrono::milliseconds(1));
  }
}

// --- timers -------------------------------------------------------------------------------------

PEX_TIMER ExAllocateTimer(PEXT_CALLBACK callback, PVOID context, ULONG attributes) {
  require_at_most(DISPATCH_LEVEL, "ExAllocateTimer");
  // A fault rule or a missing callback gives null, which the caller must handle as a failed
  // allocation.
  if (injected("ExAllocateTimer") != STATUS_SUCCESS || callback == nullptr) return nullptr;
  return reinterpret_cast<PEX_TIMER>(kernel().create_timer(callback, context));
}

BOOLEAN ExSetTimer(PEX_TIMER timer, LONGLONG due_time, LONGLONG period, PEXT_SET_PARAMETERS parameters) {
  require_at_most(DISPATCH_LEVEL, "ExSetTimer");
  if (due_time > 0) bug_check("ExSetTimer with an absolute time");
  // Both times arrive in units of 100 ns: a period of 10,000,000 becomes one second. A period of 0
  // fires once.
  return kernel().set_timer(reinterpret_cast<KernelTimer*>(timer), relative_ns(due_time), period * 100);
}

BOOLEAN ExCancelTimer(PEX_TIMER timer, PEXT_CANCEL_PARAMETERS parameters) {
  require_at_most(DISPATCH_LEVEL, "ExCancelTimer");
  return kernel().cancel_timer(reinterpret_cast<KernelTimer*>(timer));
}

BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN cancel, BOOLEAN wait, PEXT_DELETE_PARAMETERS parameters) {
  // Waiting is barred at dispatch level because the timer callbacks run at that level on processor
  // 0 and could be held up by the caller.
  require_at_most(wait ? APC_LEVEL : DISPATCH_LEVEL, "ExDeleteTimer");
  KernelTimer* t = reinterpret_cast<KernelTimer*>(timer);
  // Cancelled first to learn whether the timer was still set, which is the answer; after
  // delete_timer it may be freed.
  const bool was = kernel().cancel_timer(t);
  kernel().delete_timer(t, wait != 0);
  if (parameters != nullptr && parameters->DeleteCallback != nullptr) parameters->DeleteCallback(parameters->DeleteContext);
  return was;
}

// --- system threads ------------------------------------------------------------------------------

NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG access, POBJECT_ATTRIBUTES attributes, HANDLE process,
                              PCLIENT_ID client_id, PKSTART_ROUTINE routine, PVOID context) {
  // The handle written below is the thread object's address, which is what find_thread looks up.
  require_at_most(PASSIVE_LEVEL, "PsCreateSystemThread");
  if (const NTSTATUS s = injected("PsCreateSystemThread"); s != STATUS_SUCCESS) return s;
  *handle = kernel().create_thread(routine, context);
  return STATUS_SUCCESS;
}

// Does not return. The exception is meant for create_thread's thread body, so call this just from
// a system thread.
NTSTATUS PsTerminateSystemThread(NTSTATUS status) { throw sim::storport::ThreadExit{}; }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION information) {
  Kernel& k = kernel();
  KernelThread* t = KernelAccess::find_thread(k, handle);
  if (t == nullptr) return STATUS_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(k.dispatcher());
  if (!t->handle_open) return STATUS_INVALID_HANDLE;
  // This reference keeps the object alive after ZwClose and is dropped by ObDereferenceObject.
  ++t->refs;
  *object = t;
  return STATUS_SUCCESS;
}

LONG_PTR ObDereferenceObject(PVOID object) {
  Kernel& k = kernel();
  KernelThread* t = KernelAccess::find_thread(k, object);
  if (t == nullptr) bug_check("ObDereferenceObject of an object the kernel does not know");
  k.release_thread(t);
  // The answer is a fixed 0, not the remaining count.
  return 0;
}

NTSTATUS ZwClose(HANDLE handle) {
  Kernel& k = kernel();
  KernelThread* t = KernelAccess::find_thread(k, handle);
  if (t == nullptr) return STATUS_INVALID_HANDLE;
  {
    // The block ends before release_thread, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(k.dispatcher());
    if (!t->handle_open) return STATUS_INVALID_HANDLE;
    t->handle_open = false;
  }
  k.release_thread(t);
  return STATUS_SUCCESS;
}

VOID KeSetSystemGroupAffinityThread(PGROUP_AFFINITY affinity, PGROUP_AFFINITY previous) {
  require_at_most(APC_LEVEL, "KeSetSystemGroupAffinityThread");
  if (affinity->Mask == 0) bug_check("KeSetSystemGroupAffinityThread with an empty mask");
  // Binds to the lowest processor in the mask: mask 0xC in group 0 gives processor 2. The empty
  // mask is refused above because __builtin_ctzll(0) is undefined.
  const uint32_t index = uint32_t{affinity->Group} * 64 + static_cast<uint32_t>(__builtin_ctzll(affinity->Mask));
  if (index >= kernel().processors()) bug_check("KeSetSystemGroupAffinityThread to a processor that does not exist");
  if (previous != nullptr) {
    *previous = GROUP_AFFINITY{};
    if (tls.processor >= 0) {
      previous->Group = static_cast<USHORT>(tls.processor / 64);
      previous->Mask = KAFFINITY{1} << (tls.processor % 64);
    }
  }
  // Changes just what the kernel records; the host thread itself is not moved.
  tls.processor = static_cast<int>(index);
}

VOID KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY previous) {
  require_at_most(APC_LEVEL, "KeRevertToUserGroupAffinityThread");
  // An empty mask in `previous` means the thread was not bound before.
  tls.processor = previous->Mask == 0 ? -1 : static_cast<int>(previous->Group * 64u + __builtin_ctzll(previous->Mask));
}

// --- pool -----------------------------------------------------------------------------------------

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  require_at_most(type == PagedPool ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  if (injected("ExAllocatePoolWithTag") != STATUS_SUCCESS) return nullptr;
  // A second rule name with the tag in it, such as "ExAllocatePoolWithTag Tab1", lets a fault plan
  // fail the allocations of one tag.
  if (injected(("ExAllocatePoolWithTag " + sim::storport::tag_text(tag)).c_str()) != STATUS_SUCCESS) return nullptr;
  return kernel().pool_allocate(bytes, tag);
}

VOID ExFreePoolWithTag(PVOID p, ULONG tag) {
  require_at_most(DISPATCH_LEVEL, "ExFreePoolWithTag");
  kernel().pool_free(p, tag, true);
}

VOID ExFreePool(PVOID p) {
  require_at_most(DISPATCH_LEVEL, "ExFreePool");
  // Unlike ExFreePoolWithTag, this accepts a block of whatever tag; the block must still be
  // allocated.
  kernel().pool_free(p, 0, false);
}

// --- debug output ------------------------------------------------------------------------------

ULONG DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf, which measures the text, uses up its argument list, so it works on a
  // copy.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size includes the terminator, which lands on the string's own. An empty text or a format
  // error leaves the message empty.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  kernel().print(component_id, level, std::move(text));
  return 0;
}

// --- interlocked lists ------------------------------------------------------------------------

VOID InitializeSListHead(PSLIST_HEADER head) {
  std::lock_guard<std::mutex> lock(slist_lock(head));
  // Alignment holds the address of the first entry and Region the depth; the other list functions
  // keep the two in step under the stripe's lock.
  head->s.Alignment = 0;
  head->s.Region = 0;
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
  std::lock_guard<std::mutex> lock(slist_lock(head));
  auto* first = reinterpret_cast<PSLIST_ENTRY>(head->s.Alignment);
  entry->Next = first;
  head->s.Alignment = reinterpret_cast<ULONGLONG>(entry);
  ++head->s.Region;
  // The former first entry, so null tells the caller that the list was empty.
  return first;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head) {
  std::lock_guard<std::mutex> lock(slist_lock(head));
  auto* first = reinterpret_cast<PSLIST_ENTRY>(head->s.Alignment);
  if (first != nullptr) {
    // Reading first->Next under the lock matters: another thread could otherwise pop that entry
    // and reuse its memory in between.
    head->s.Alignment = reinterpret_cast<ULONGLONG>(first->Next);
    --head->s.Region;
  }
  return first;
}

// Detaches the whole list at once. The entries come back still linked through Next, the last
// pushed first.
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head) {
  std::lock_guard<std::mutex> lock(slist_lock(head));
  auto* first = reinterpret_cast<PSLIST_ENTRY>(head->s.Alignment);
  head->s.Alignment = 0;
  head->s.Region = 0;
  return first;
}

USHORT QueryDepthSList(PSLIST_HEADER head) {
  std::lock_guard<std::mutex> lock(slist_lock(head));
  // Just the low 16 bits fit the return type, so a depth of 65,536 would read as 0.
  return static_cast<USHORT>(head->s.Region);
}

}  // extern "C"

// --- device-control requests to other drivers ------------------------------------------------------

namespace {

// A request the kernel built: the IRP, its one stack location and its system buffer.
struct BuiltIrp {
  // Must stay first: built_of casts an IRP's address straight to the BuiltIrp around it.
  IRP irp;
  IO_STACK_LOCATION stack;
  // Owned by the request, so SystemBuffer is valid until the request is deleted.
  std::vector<uint8_t> buffer;
  PVOID output = nullptr;
  ULONG output_length = 0;
};

// Valid just for requests made by IoBuildDeviceIoControlRequest.
BuiltIrp* built_of(PIRP irp) { return reinterpret_cast<BuiltIrp*>(irp); }

}  // namespace

extern "C" {

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device_object, PVOID input, ULONG input_length,
                                   PVOID output, ULONG output_length, BOOLEAN internal, PKEVENT event,
                                   PIO_STATUS_BLOCK status_block) {
  sim::storport::require_at_most(DISPATCH_LEVEL, "IoBuildDeviceIoControlRequest");
  auto* b = new BuiltIrp{};
  static_assert(offsetof(BuiltIrp, irp) == 0);
  // One zeroed buffer serves both directions: input 64 and output 4096 give 4096 bytes, with those
  // from 64 on zero. It is not resized later, so the pointer taken from it stays good.
  b->buffer.assign(std::max(input_length, output_length), 0);
  if (input != nullptr && input_length != 0) std::memcpy(b->buffer.data(), input, input_length);
  b->output = output;
  b->output_length = output_length;
  b->irp.Type = 6;
  b->irp.Size = sizeof(IRP);
  b->irp.StackCount = 1;
  b->irp.CurrentLocation = 1;
  b->irp.AssociatedIrp.SystemBuffer = b->buffer.empty() ? nullptr : b->buffer.data();
  b->irp.UserIosb = status_block;
  b->irp.UserEvent = event;
  b->irp.Tail.Overlay.CurrentStackLocation = &b->stack;
  b->stack.MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  b->stack.Parameters.DeviceIoControl.IoControlCode = code;
  b->stack.Parameters.DeviceIoControl.InputBufferLength = input_length;
  b->stack.Parameters.DeviceIoControl.OutputBufferLength = output_length;
  b->stack.DeviceObject = device_object;
  return &b->irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT device_object, PIRP irp) {
  sim::storport::require_at_most(DISPATCH_LEVEL, "IofCallDriver");
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  stack->DeviceObject = device_object;
  PDRIVER_DISPATCH dispatch = nullptr;
  if (device_object != nullptr && device_object->DriverObject != nullptr) {
    dispatch = device_object->DriverObject->MajorFunction[stack->MajorFunction];
  }
  if (dispatch == nullptr) {
    // With no dispatch routine the request is completed here as failed, so its completion routine,
    // status block and event are still served. The request may be gone afterwards, hence the
    // constant in the return.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The driver may have completed and freed the request by the time this returns, so a caller
  // should rely on the status and not on the request.
  return dispatch(device_object, irp);
}

// Order matters: completion routine, output, status block, deletion, event. The waiter finds its
// results in place when it wakes.
VOID IofCompleteRequest(PIRP irp, CCHAR priority_boost) {
  sim::storport::require_at_most(DISPATCH_LEVEL, "IofCompleteRequest");
  BuiltIrp* b = built_of(irp);
  if (b->stack.CompletionRoutine != nullptr) {
    auto routine = reinterpret_cast<PIO_COMPLETION_ROUTINE>(b->stack.CompletionRoutine);
    // Returns without touching the request again, because the routine has taken it over and may
    // already have freed it with IoFreeIrp.
    if (routine(b->stack.DeviceObject, irp, b->stack.Context) == STATUS_MORE_PROCESSING_REQUIRED) return;
  }
  if (b->output != nullptr && b->output_length != 0 && NT_SUCCESS(irp->IoStatus.Status)) {
    // Copies what the driver reported, limited to the caller's space: Information 12 with room for
    // 512 copies 12 bytes.
    const size_t n = std::min<size_t>(b->output_length, irp->IoStatus.Information);
    if (n != 0) std::memcpy(b->output, b->buffer.data(), n);
  }
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  // Saved because the request is deleted before the event is set.
  PKEVENT event = irp->UserEvent;
  delete b;
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, false);
}

// For a completion routine that answered STATUS_MORE_PROCESSING_REQUIRED; in other cases
// IofCompleteRequest deletes the request itself.
VOID IoFreeIrp(PIRP irp) { delete built_of(irp); }

}  // extern "C"
