/*
 * Answers a RAID driver's control codes in user space, against the simulated NVMe controllers and
 * physical memory of a Machine. A request enters through control(), which applies fault rules and
 * picks a completion mode; serve() runs the handler for the code, and finish() completes the
 * request at once, queues it for the completion thread or holds it. Two more threads poll shared
 * memory, one to copy doorbells to controllers and one to serve block drive queues. mutex_ guards
 * the instance table, arena and settings, and where locks nest it is taken before block_mutex_ or
 * forward_mutex_. An NVMe controller gets its instance id from a query, and reset, forwarding and
 * I/O requests then name it by that id.
 */
#include "sim/raiddrv/raid_driver.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sim/machine/machine.h"
#include "sim/machine/nvme_bus.h"
#include "sim/raiddrv/driver_wire.h"

namespace sim {

namespace {

using namespace raiddrv;
using Sqe = std::array<uint8_t, nvme::kSqeSize>;

// The device interface class of the driver's control device.
constexpr GUID kControlInterface = {0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};
// SCSIAdapter, the setup class of storage drivers.
constexpr GUID kScsiAdapterClass = {0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Empty passes in a row wait 20, 40, 80, 160, 320 and 640 microseconds, then 1000 from the seventh
// on. A pass that finds work goes back to 20.
constexpr std::chrono::microseconds kFirstIdleWait{20};
constexpr std::chrono::microseconds kLastIdleWait{1000};
// How long the completion thread lets a lone pending request wait for company, so that
// completions of concurrent requests can overtake each other.
constexpr std::chrono::microseconds kGatherWait{200};

// Fields that are not passed stay zero. prp1 is for commands that hand over queue memory by
// physical address; the other commands here give their data to admin() or io() as a separate
// buffer.
Sqe make_sqe(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11 = 0, uint32_t cdw12 = 0, uint64_t prp1 = 0) {
  Sqe s{};
  s[nvme::kSqeOpcode] = opcode;
  put32(s.data() + nvme::kSqeNsid, nsid);
  put64(s.data() + nvme::kSqePrp1, prp1);
  put32(s.data() + nvme::kSqeCdw10, cdw10);
  put32(s.data() + nvme::kSqeCdw11, cdw11);
  put32(s.data() + nvme::kSqeCdw12, cdw12);
  return s;
}

// Registers are plain host memory shared with the controller's side, so they are read atomically.
// Acquire order makes what the other side wrote before a release store to the register visible
// here. The offset must be aligned to the register's size.
uint32_t reg32(const NvmeController& c, size_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(c.bar0().host + offset))
      .load(std::memory_order_acquire);
}
uint64_t reg64(const NvmeController& c, size_t offset) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(c.bar0().host + offset))
      .load(std::memory_order_acquire);
}
// Release order publishes earlier writes, such as cleared queue memory or values put in a doorbell
// page, before the new register value can be seen.
void set_reg32(const NvmeController& c, size_t offset, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(c.bar0().host + offset)).store(v, std::memory_order_release);
}
void set_reg64(const NvmeController& c, size_t offset, uint64_t v) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(c.bar0().host + offset)).store(v, std::memory_order_release);
}

// Text of at most `size` bytes at `p` that must end with a NUL inside the field.
bool field_text(const uint8_t* p, size_t size, std::string* out) {
  // The search stops at the field's end, so a full field without a NUL is refused and *out keeps
  // its old value.
  const void* nul = std::memchr(p, 0, size);
  if (nul == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);
  return true;
}

// The loop of a driver thread that polls shared memory: a pass while there is something to
// serve, backing off from the first to the last idle wait while passes find nothing, and
// sleeping on `cv` while there is nothing to serve. Returns when `stop` is set (under `m`).
template <typename HasWork, typename Pass>
void run_polling(std::mutex& m, std::condition_variable& cv, const bool& stop, HasWork has_work, Pass pass) {
  std::chrono::microseconds wait = kFirstIdleWait;
  std::unique_lock<std::mutex> lock(m);
  while (!stop) {
    // has_work() reads state guarded by `m`, so it is called with the lock held, both here and
    // inside the wait.
    if (!has_work()) {
      cv.wait(lock, [&] { return stop || has_work(); });
      continue;
    }
    // The passes used here lock the same mutex themselves, so holding it across the call would
    // deadlock. It also lets request handlers add or remove work between passes.
    lock.unlock();
    const int done = pass();
    lock.lock();
    if (done != 0) {
      wait = kFirstIdleWait;
      continue;
    }
    // Only `stop` ends this wait early. Work added meanwhile is picked up when the wait runs out,
    // at most a millisecond later.
    cv.wait_for(lock, wait, [&] { return stop; });
    wait = std::min(wait * 2, kLastIdleWait);
  }
}

// Rounds down, so 1000 gives 9 and 1024 gives 10. Both 0 and 1 give 0.
uint32_t floor_log2(uint64_t v) {
  uint32_t s = 0;
  while (v > 1) {
    v >>= 1;
    ++s;
  }
  return s;
}

}  // namespace

// --- construction ----------------------------------------------------------------------

std::shared_ptr<RaidDriver> RaidDriver::create(Machine& machine, const RaidDriverDesc& desc, std::string* error) {
  // The threads already run once the constructor returns. If a registration below fails, dropping
  // this pointer runs the destructor, which joins them.
  std::shared_ptr<RaidDriver> driver(new RaidDriver(machine, desc));
  DeviceDesc dev;
  dev.instance_id = desc.instance_id;
  dev.setup_class = kScsiAdapterClass;
  dev.properties.emplace_back(DEVPKEY_Device_DeviceDesc, PropertyValue::string(u"Kavri RAID Driver"));
  dev.interfaces.push_back(DeviceInterfaceDesc{kControlInterface, desc.interface_path, desc.interface_active});
  if (!machine.devices().add(dev, error)) return nullptr;
  if (!machine.device_registry().add(desc.interface_path, driver, error)) return nullptr;
  return driver;
}

RaidDriver::RaidDriver(Machine& machine, const RaidDriverDesc& desc)
    : machine_(machine), desc_(desc), sink_(std::make_shared<RecordingServiceSink>()) {
  NvmeBus& bus = machine_.nvme();
  if (!desc_.numa_nodes.empty()) {
    nodes_ = desc_.numa_nodes;
  } else {
    // Without configured nodes the arena covers node 0 and the node of each controller. The set
    // sorts them and drops duplicates: controllers on nodes 1, 1 and 0 give {0, 1}.
    std::set<uint32_t> nodes{0};
    for (size_t i = 0; i < bus.size(); ++i) nodes.insert(static_cast<uint32_t>(bus.desc(i).numa_node));
    nodes_.assign(nodes.begin(), nodes.end());
  }
  // Mutexes and admin queues are indexed by the controller's place on the bus and sized just once,
  // here, so the bus must hold its controllers before the driver is made.
  for (size_t i = 0; i < bus.size(); ++i) controller_mutexes_.push_back(std::make_unique<std::mutex>());
  admin_queues_.resize(bus.size());
  // Started in the constructor body, when the mutexes, condition variables and stop flags the
  // threads use are already constructed.
  completion_thread_ = std::thread([this] { run_completions(); });
  forward_thread_ = std::thread([this] { run_forwarding(); });
  block_thread_ = std::thread([this] { run_block_queues(); });
  dll_ = std::make_unique<raiddrv::KavriDriverDll>(*this, machine_.memory());
}

RaidDriver::~RaidDriver() {
  // The DLL object refers to this driver, so it goes first. The threads stop next, because they
  // work in the memory released further down.
  dll_.reset();
  shut_down();
  // The controllers outlive the driver: take back every queue they hold in its memory
  // before the memory goes.
  for (size_t c = 0; c < admin_queues_.size(); ++c) {
    std::lock_guard<std::mutex> lock(*controller_mutexes_[c]);
    // A controller that was not reset through this driver has no admin queues here and is left as
    // it is.
    if (!admin_queues_[c]) continue;
    // Unless another driver has set the controller up since.
    if (reg64(machine_.nvme().controller(c), nvme::kRegAsq) == admin_queues_[c]->sq.paddr) set_enabled(c, false);
    // Released after the disable above, so that the controller is not left running on queues in
    // freed memory.
    machine_.memory().release(admin_queues_[c]->sq.paddr);
    machine_.memory().release(admin_queues_[c]->cq.paddr);
  }
  {
    std::lock_guard<std::mutex> lock(block_mutex_);
    // The block queues point into the arena's buffers and must be gone before the arena is.
    block_queues_.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  arena_.reset();
}

// Stops in stages: new requests are refused first, then deferred ones are aborted, then the two
// polling threads end. The joinable() checks let it run a second time without effect on threads
// already joined.
void RaidDriver::shut_down() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  std::deque<Deferred> left;
  {
    // A request that passed the stopped_ check before it was set can still reach finish(). It sees
    // stop_completions_ under this same lock and is aborted there instead of being queued with no
    // thread to complete it.
    std::lock_guard<std::mutex> lock(completion_mutex_);
    stop_completions_ = true;
    left.swap(pending_);
    for (auto& d : held_) left.push_back(std::move(d));
    held_.clear();
  }
  completion_cv_.notify_all();
  // Requests the thread had already taken as a batch complete with their own outcome before the
  // join returns. Those still queued or held are completed as aborted below, outside the lock.
  if (completion_thread_.joinable()) completion_thread_.join();
  for (auto& d : left) d.request->complete(ERROR_OPERATION_ABORTED, 0);
  {
    std::lock_guard<std::mutex> lock(forward_mutex_);
    // Set under the mutex the polling loop waits with, so the thread cannot miss the change
    // between testing the flag and going to sleep.
    stop_forwarding_thread_ = true;
  }
  forward_cv_.notify_all();
  if (forward_thread_.joinable()) forward_thread_.join();
  {
    std::lock_guard<std::mutex> lock(block_mutex_);
    stop_block_thread_ = true;
  }
  block_cv_.notify_all();
  if (block_thread_.joinable()) block_thread_.join();
}

// --- requests ----------------------------------------------------------------------------

void RaidDriver::control(std::shared_ptr<IoRequest> request) {
  RaidCompletion mode;
  std::optional<RaidDriverFault> hit;
  std::shared_ptr<ServiceRequestSink> sink;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped = stopped_;
    mode = mode_;
    // Matching a rule advances its counter, so requests refused after shutdown must not be
    // matched.
    if (!stopped) hit = match_fault_locked(request->code());
    sink = sink_;
  }
  if (stopped) {
    request->complete(ERROR_OPERATION_ABORTED, 0);
    return;
  }
  if (hit) {
    // A rule with error 0 changes just the completion mode and the request is served as usual.
    // With an error the handler is skipped, so the request has no effect on the driver's state.
    mode = hit->completion;
    if (hit->error != 0) {
      spdlog::debug("raid driver sim: request {:#x} fails with {} by a fault rule", request->code(), hit->error);
      return finish(std::move(request), Outcome{hit->error, 0}, mode);
    }
  }
  // The sink completes service requests itself, in its own time.
  if (request->code() == kMiniportServiceIrp) return sink->process_service_request(std::move(request));
  // Handlers fill the output buffer and return an error and byte count. Completing the request is
  // left to finish(), which lets its mode be chosen apart from its result.
  const Outcome outcome = serve(*request);
  if (outcome.error == 0) {
    // The hook is copied under the lock and called outside it, so it can call back into the
    // driver, even to replace itself, without deadlock.
    ReplyHook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto it = reply_hooks_.find(request->code()); it != reply_hooks_.end()) hook = it->second;
    }
    // The hook gets the bytes the reply reports, before the requester sees the completion. The
    // count is capped by the output size, and a reply of 0 bytes gives it an empty span.
    if (hook) hook(request->output().first(std::min<size_t>(outcome.bytes, request->output().size())));
  }
  finish(std::move(request), outcome, mode);
}

void RaidDriver::set_reply_hook(uint32_t code, ReplyHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty hook removes the one set for the code; removing one that is not there does nothing.
  if (hook) {
    reply_hooks_[code] = std::move(hook);
  } else {
    reply_hooks_.erase(code);
  }
}

// Maps a control code to its handler. No lock is held here, and a code without a handler ends with
// ERROR_INVALID_FUNCTION, which still goes through the chosen completion mode.
RaidDriver::Outcome RaidDriver::serve(IoRequest& r) {
  switch (r.code()) {
    case kDmaPoolGet:
      return pool_get(r);
    case kMemMap:
      return mem_map(r);
    case kMemUnmap:
      return mem_unmap(r);
    case kPreallocGet:
      return prealloc_get(r);
    case kNvmeQuery:
      return nvme_query(r);
    case kNvmeDealloc:
      return nvme_dealloc(r);
    case kNvmeReset:
      return nvme_reset(r);
    case kIdAlloc:
      return id_alloc(r);
    case kIdFree:
      return id_free(r);
    case kBlkCreate:
      return blk_create(r);
    case kBlkDestroy:
      return blk_destroy(r);
    case kBlkReset:
      return blk_reset(r);
    case kCpuNrGet:
      return cpunr_get(r);
    case kDblFwSetup:
      return dblfw_setup(r);
    case kDblFwClear:
      return dblfw_clear(r);
    case kVersionGet:
      return version_get(r);
    case kForceKmemSet:
      return forcekmem_set(r);
    case kInternalIo:
      return internal_io(r);
    case kSecSend:
      return security(r, true);
    case kSecRecv:
      return security(r, false);
    case kPdSetDgId:
      return pd_set_dg_id(r);
    case kNvmeCtrlerDisable:
      return nvme_disable(r);
    default:
      spdlog::debug("raid driver sim: control code {:#x} is not served", r.code());
      return {ERROR_INVALID_FUNCTION, 0};
  }
}

namespace {

// Size checks shared by every request: a short input, a short output.
bool short_input(const IoRequest& r, size_t need) {
  // A minimum, not an exact size: longer buffers pass. Callers answer a short input with
  // ERROR_INVALID_PARAMETER and a short output with ERROR_INSUFFICIENT_BUFFER.
  if (r.input().size() >= need) return false;
  spdlog::debug("raid driver sim: request {:#x} has {} input bytes, needs {}", r.code(), r.input().size(), need);
  return true;
}

bool short_output(IoRequest& r, size_t need) {
  if (r.output().size() >= need) return false;
  spdlog::debug("raid driver sim: request {:#x} has {} output bytes, needs {}", r.code(), r.output().size(), need);
  return true;
}

}  // namespace

// Builds the arena at first use, with mutex_ held. A failed attempt leaves arena_ null, so the
// next request tries again. Once built it stays until the destructor, which is why callers may
// keep the pointer after they unlock.
const raiddrv::DmaArena* RaidDriver::arena_locked() {
  if (!arena_) {
    std::string error;
    arena_ = DmaArena::create(machine_.memory(), nodes_, desc_.kernel_pool_pages, desc_.gpu_pool_pages, &error);
    if (!arena_) spdlog::error("raid driver sim: {}", error);
  }
  return arena_.get();
}

// Takes mutex_ itself; code that already holds it must call arena_locked() instead.
const raiddrv::DmaArena* RaidDriver::arena() {
  std::lock_guard<std::mutex> lock(mutex_);
  return arena_locked();
}

RaidDriver::Outcome RaidDriver::pool_get(IoRequest& r) {
  // Checked before the arena is touched, so a request that cannot be answered does not allocate
  // it.
  if (short_output(r, kPoolSize)) return {ERROR_INSUFFICIENT_BUFFER, 0};
  std::lock_guard<std::mutex> lock(mutex_);
  const DmaArena* arena = arena_locked();
  if (arena == nullptr) return {ERROR_NOT_ENOUGH_MEMORY, 0};
  arena->write_pool_table(r.output());
  return {0, kPoolSize};
}

RaidDriver::Outcome RaidDriver::prealloc_get(IoRequest& r) {
  if (short_output(r, kPreallocSize)) return {ERROR_INSUFFICIENT_BUFFER, 0};
  std::lock_guard<std::mutex> lock(mutex_);
  const DmaArena* arena = arena_locked();
  if (arena == nullptr) return {ERROR_NOT_ENOUGH_MEMORY, 0};
  arena->write_prealloc_table(r.output());
  return {0, kPreallocSize};
}

RaidDriver::Outcome RaidDriver::mem_map(IoRequest& r) {
  if (short_input(r, kMapSize)) return {ERROR_INVALID_PARAMETER, 0};
  if (short_output(r, kMapSize)) return {ERROR_INSUFFICIENT_BUFFER, 0};
  const uint64_t paddr = get64(r.input().data() + kMapPaddr);
  const uint64_t length = get64(r.input().data() + kMapLength);
  // A length of 0 is refused without asking for a translation; otherwise the whole range has to
  // translate.
  uint8_t* host = length == 0 ? nullptr : machine_.memory().translate(paddr, length);
  if (host == nullptr) {
    spdlog::debug("raid driver sim: cannot map {:#x}+{:#x}", paddr, length);
    return {ERROR_INVALID_PARAMETER, 0};
  }
  // The user address handed out is the host pointer to the simulated memory itself, so writes
  // through it reach what devices read at `paddr`.
  const uint64_t user = reinterpret_cast<uintptr_t>(host);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Mapping the same range twice records two entries with equal fields, and each needs its own
    // unmap.
    mappings_.push_back(RaidMemoryMapping{paddr, user, length});
  }
  // The reply is the request with its user address field filled in.
  std::memcpy(r.output().data(), r.input().data(), kMapSize);
  put64(r.output().data() + kMapUser, user);
  return {0, kMapSize};
}

RaidDriver::Outcome RaidDriver::mem_unmap(IoRequest& r) {
  if (short_input(r, kMapSize)) return {ERROR_INVALID_PARAMETER, 0};
  const RaidMemoryMapping m{get64(r.input().data() + kMapPaddr), get64(r.input().data() + kMapUser),
                            get64(r.input().data() + kMapLength)};
  std::lock_guard<std::mutex> lock(mutex_);
  // Address, user pointer and length must all match what the map request returned; part of a
  // mapping cannot be unmapped. One entry is removed per call.
  const auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const RaidMemoryMapping& e) {
    return e.paddr == m.paddr && e.user == m.user && e.length == m.length;
  });
  if (it == mappings_.end()) {
    spdlog::debug("raid driver sim: no mapping {:#x}+{:#x} at {:#x} to unmap", m.paddr, m.length, m.user);
    return {ERROR_INVALID_PARAMETER, 0};
  }
  mappings_.erase(it);
  return {0, 0};
}

// --- instances ---------------------------------------------------------------------------

void RaidDriver::reclaim_unbound_locked() {
  // Drops the instances of controllers that are no longer bound to the driver, which frees their
  // ids. It runs at allocation and query, so a stale id can stay listed until then;
  // nvme_instance() checks the binding itself. Needs mutex_ held.
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->second.kind == RaidInstanceInfo::Kind::kNvme && !machine_.nvme().bound_to_raid(it->second.controller)) {
      // Forwarding ends before the id is freed, or a later owner of the id would inherit it. This
      // takes forward_mutex_ inside mutex_, the order instances() uses too.
      stop_forwarding(it->first);
      it = instances_.erase(it);
    } else {
      ++it;
    }
  }
}

RaidDriver::Instance* RaidDriver::find_instance_locked(uint32_t id, RaidInstanceInfo::Kind kind) {
  // An id of another kind counts as not found. The pointer is into the map and holds while mutex_
  // is held and the entry is not erased.
  const auto it = instances_.find(id);
  return it == instances_.end() || it->second.kind != kind ? nullptr : &it->second;
}

std::optional<uint32_t> RaidDriver::allocate_instance_locked(RaidIdSource source) {
  reclaim_unbound_locked();
  // A chosen id is used once, and is used up even when it turns out to be taken and the allocation
  // fails.
  if (const auto chosen = chosen_ids_.find(source); chosen != chosen_ids_.end()) {
    const uint32_t id = chosen->second;
    chosen_ids_.erase(chosen);
    if (instances_.count(id) != 0) {
      spdlog::warn("raid driver sim: the chosen instance id {} is in use", id);
      return std::nullopt;
    }
    // A chosen id is not checked against kInstances, so ids beyond the arena's queue memory can
    // exist. blk_create() and nvme_reset() test for them.
    instances_[id] = Instance{};
    return id;
  }
  // The lowest free id wins: with 0, 1 and 3 in use the next is 2, so freed ids are soon used
  // again.
  for (uint32_t id = 0; id < kInstances; ++id) {
    if (instances_.count(id) == 0) {
      instances_[id] = Instance{};
      return id;
    }
  }
  spdlog::warn("raid driver sim: all {} instance ids are in use", kInstances);
  return std::nullopt;
}

// Turns an id into a bus index, and tells an id that is not a controller (ERROR_INVALID_PARAMETER)
// from a controller that is unbound or vanished (ERROR_DEVICE_NOT_CONNECTED). The lock covers the
// lookup alone; callers then issue commands without mutex_. `queues` may be null.
DWORD RaidDriver::nvme_instance(uint32_t id, size_t* controller, uint32_t* queues) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Instance* inst = find_instance_locked(id, RaidInstanceInfo::Kind::kNvme);
  if (inst == nullptr) {
    spdlog::debug("raid driver sim: instance {} is not an NVMe controller of the driver", id);
    return ERROR_INVALID_PARAMETER;
  }
  *controller = inst->controller;
  if (queues != nullptr) *queues = inst->queues;
  if (!machine_.nvme().bound_to_raid(*controller) || machine_.nvme().controller(*controller).vanished()) {
    spdlog::debug("raid driver sim: the controller of instance {} is gone", id);
    return ERROR_DEVICE_NOT_CONNECTED;
  }
  return 0;
}

RaidDriver::Outcome RaidDriver::id_alloc(IoRequest& r) {
  if (short_output(r, 4)) return {ERROR_INSUFFICIENT_BUFFER, 0};
  std::lock_guard<std::mutex> lock(mutex_);
  // The new entry keeps the default kind, which id_free() relies on; blk_create() and nvme_query()
  // set their own kind after allocating.
  const auto id = allocate_instance_locked(RaidIdSource::kIdAlloc);
  if (!id) return {ERROR_NO_SYSTEM_RESOURCES, 0};
  put32(r.output().data(), *id);
  return {0, 4};
}

RaidDriver::Outcome RaidDriver::id_free(IoRequest& r) {
  if (short_input(r, 4)) return {ERROR_INVALID_PARAMETER, 0};
  const uint32_t id = get32(r.input().data());
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids given to controllers and block drives are refused here, as their queues or forwarding
  // would be left behind.
  if (find_instance_locked(id, RaidInstanceInfo::Kind::kAllocated) == nullptr) {
    spdlog::debug("raid driver sim: id {} was not allocated", id);
    return {ERROR_INVALID_PARAMETER, 0};
  }
  instances_.erase(id);
  return {0, 0};
}

RaidDriver::Outcome RaidDriver::blk_create(IoRequest& r) {
  if (short_input(r, kBlkSize)) return {ERROR_INVALID_PARAMETER, 0};
  if (short_output(r, kBlkSize)) return {ERROR_INSUFFICIENT_BUFFER, 0};
  const uint8_t* in = r.input().data();
  const uint32_t queues = get32(in + kBlkQueues);
  std::u16string pdo;
  size_t i = 0;
  // Reads UTF-16 units up to a terminating zero. If none is found, i ends at kBlkPdoChars and the
  // name is refused below, as is an empty one.
  for (; i < kBlkPdoChars; ++i) {
    const char16_t ch = static_cast<char16_t>(get16(in + kBlkPdo + 2 * i));
    if (ch == 0) break;
    pdo.push_back(ch);
  }
  if (queues == 0 || queues > kPdQueues || pdo.empty() || i == kBlkPdoChars) {
    spdlog::debug("raid driver sim: block drive with {} queues and a PDO name of {} characters refused", queues, i);
    return {ERROR_INVALID_PARAMETER, 0};
  }
  // Held to the end, so other requests see the instance and its queues appear together.
  std::lock_guard<std::mutex> lock(mutex_);
  const DmaArena* arena = arena_locked();
  if (arena == nullptr) return {ERROR_NOT_ENOUGH_MEMORY, 0};
  // The id is allocated after the other checks have passed, so a refused request leaves no
  // instance behind.
  const auto id = allocate_instance_locked(RaidIdSource::kBlkCreate);
  if (!id) return {ERROR_NO_SYSTEM_RESOURCES, 0};
  Instance& inst = instances_[*id];
  inst.kind = RaidInstanceInfo::Kind::kBlock;
  inst.queues = queues;
  // Copied, because the name itself moves into the queue object below.
  inst.pdo_name = pdo;
  // An id beyond the arena's has no queue memory: the object exists, nothing serves it.
  if (*id < kInstances) {
    std::vector<BlockQueues::QueueMemory> memory;
    // I/O queues count from 1, as in NVMe, where queue 0 is the admin queue.
    for (uint32_t q = 1; q <= queues; ++q) {
      memory.push_back({arena->buffer(pd_sq_index(*id, q)), arena->buffer(pd_cq_index(*id, q))});
    }
    {
      // The block thread walks this map under block_mutex_, so an insertion has to wait for a
      // running pass.
      std::lock_guard<std::mutex> block_lock(block_mutex_);
      block_queues_[*id] = std::make_unique<BlockQueues>(machine_.memory(), machine_.storage(), std::move(pdo), *id,
                                                         std::move(memory), arena->buffer(pd_page_index(*id)).host);
    }
    // Wakes the thread if it sleeps because there was no block drive to serve.
    block_cv_.notify_all();
  }
  std::memcpy(r.output().data(), in, kBlkSize);
  put32(r.output().data() + kBlkInstance, *id);
  return {0, kBlkSize};
}

RaidDriver::Outcome RaidDriver::blk_destroy(IoRequest& r) {
  if (short_input(r, 4)) return {ERROR_INVALID_PARAMETER, 0};
  const uint32_t id = get32(r.input().data());
  std::lock_guard<std::mutex> lock(mutex_);
  if (find_instance_locked(id, RaidInstanceInfo::Kind::kBlock) == nullptr) {
    spdlog::debug("raid driver sim: instance {} is not a block drive", id);
    return {ERROR_INVALID_PARAMETER, 0};
  }
  {
    // Waits for a pass in progress. After the erase the thread no longer touches the queue memory,
    // and the id can be given out again.
    std::lock_guard<std::mutex> block_lock(block_mutex_);
    block_queues_.erase(id);
  }
  instances_.erase(id);
  return {0, 0};
}

RaidDriver::Outcome RaidDriver::blk_reset(IoRequest& r) {
  if (short_input(r, kResetSize)) return {ERROR_INVALID_PARAMETER, 0};
  const uint32_t dg = get32(r.input().data() + kResetDg);
  const uint32_t id = get32(r.input().data() + kResetInstance);
  std::lock_guard<std::mutex> lock(mutex_);
  Instance* inst = find_instance_locked(id, RaidInstanceInfo::Kind::kBlock);
  if (inst == nullptr) {
    spdlog::debug("raid driver sim: instance {} is not a block drive", id);
    return {ERROR_INVALID_PARAMETER, 0};
  }
  {
    std::lock_guard<std::mutex> block_lock(block_mutex_);
    // A drive whose id lies beyond the arena has no queues to reset, but its group and reset count
    // are still updated below.
    if (const auto it = block_queues_.find(id); it != block_queues_.end()) it->second->reset();
  }
  inst->dg_id = dg;
  ++inst->resets;
  return {0, 0};
}

// --- NVMe controllers --------------------------------------------------------------------

RaidDriver::Outcome RaidDriver::nvme_query(IoRequest& r) {
  if (short_input(r, kQuerySize)) return {ERROR_INVALID_PARAMETER, 0};
  if (short_output(r, kQuerySize)) return {ERROR_INSUFFICIENT_BUFFER, 0};
  std::string nqn;
  if (!field_text(r.input().data() + kQueryNqn, kQueryNqnSize, &nqn)) {
    spdlog::debug("raid driver sim: NVMe query without a terminated NQN");
    return {ERROR_INVALID_PARAMETER, 0};
  }
  NvmeBus& bus = machine_.nvme();
  std::optional<size_t> found;
  for (size_t i = 0; i < bus.size() && !found; ++i) {
    if (bus.nqn(i) == nqn && bus.bound_to_raid(i)) found = i;
  }
  if (!found) {
    spdlog::debug("raid driver sim: no controller {} is bound to the driver", nqn);
    return {ERROR_FILE_NOT_FOUND, 0};
  }
  NvmeController& ctrl = bus.controller(*found);
  std::vector<uint8_t> id_ctrl(nvme::kIdentifySize);
  std::vector<uint8_t> id_ns(nvme::kIdentifySize);
  NvmeCompletion done;
  int rc = ctrl.admin(make_sqe(nvme::kAdminIdentify, 0, nvme::kCnsController), id_ctrl, &done);
  if (const DWORD err = nvme_command_error(rc, done); err != 0) return {err, 0};
  rc = ctrl.admin(make_sqe(nvme::kAdminIdentify, 1, nvme::kCnsNamespace), id_ns, &done);
  if (const DWORD err = nvme_command_error(rc, done); err != 0) return {err, 0};
  // Number of queues as the controller offers them by default (SEL 2).
  rc = ctrl.admin(make_sqe(nvme::kAdminGetFeatures, 0, nvme::kFeatureNumberOfQueues | (2u << 8)), {}, &done);
  if (const DWORD err = nvme_command_error(rc, done); err != 0) return {err, 0};
  // Both halves are zero-based: submission queues in the low one, completion queues in the high
  // one. A queue pair needs one of each, so the smaller counts: 0x001F000F offers 16 and 32, which
  // gives 16.
  const uint32_t offered = std::min((done.dw0 & 0xFFFF) + 1, (done.dw0 >> 16) + 1);
  const uint32_t queues = std::min(offered, kPdQueues);

  const uint64_t cap = reg64(ctrl, nvme::kRegCap);
  // The queue size in CAP is zero-based too: 0x3FF means 1024 entries, a shift of 10 unless
  // kPdQueueEntries is lower.
  const uint64_t entries = (cap & 0xFFFF) + 1;
  const uint32_t queue_shift = std::min(floor_log2(entries), floor_log2(kPdQueueEntries));
  // The stride field is a power of two times 4 bytes: 0 gives 4, 2 gives 16.
  const uint32_t stride = 4u << ((cap >> nvme::kCapDstrdShift) & 0xF);
  // CAP counts the timeout in units of 500 ms, so 20 becomes 10000.
  const uint32_t timeout_ms = static_cast<uint32_t>((cap >> nvme::kCapToShift) & 0xFF) * 500;
  const uint32_t mpsmin = (cap >> nvme::kCapMpsminShift) & 0xF;
  const uint8_t mdts = id_ctrl[nvme::kIdCtrlMdts];
  // MDTS is a power of two in pages, so 5 means 32. 0 means no limit and is reported as 0xFFFF,
  // and so is 16 or more, which would not fit the reply's 16-bit field.
  const uint32_t mdts_pages = mdts == 0 || mdts >= 16 ? 0xFFFF : std::min(1u << mdts, 0xFFFFu);
  // The low four bits of FLBAS pick the format in use, and each format descriptor takes 4 bytes.
  const uint8_t format = id_ns[nvme::kIdNsFlbas] & 0xF;
  uint32_t lba_shift = id_ns[nvme::kIdNsLbaf0 + 4 * format + nvme::kLbafLbads];
  if (lba_shift == 0) lba_shift = 9;
  const uint64_t nsze = get64(id_ns.data() + nvme::kIdNsNsze);
  // Saturates instead of overflowing: 2^60 blocks with a shift of 12 would need 2^72 bytes and
  // become UINT64_MAX.
  const uint64_t bytes = lba_shift < 64 && nsze <= (UINT64_MAX >> lba_shift) ? nsze << lba_shift : UINT64_MAX;
  // Counted in 512-byte sectors whatever the block size, after the reserve is taken off. A
  // namespace no larger than the reserve reports 0.
  const uint64_t sectors = bytes > kNamespaceReserve ? (bytes - kNamespaceReserve) / 512 : 0;

  uint32_t instance = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reclaim_unbound_locked();
    std::optional<uint32_t> id;
    // A controller has one instance: asking again for the same NQN returns the same id and
    // refreshes its queue count.
    for (const auto& [i, inst] : instances_) {
      if (inst.kind == RaidInstanceInfo::Kind::kNvme && inst.controller == *found) {
        id = i;
        break;
      }
    }
    if (!id) {
      id = allocate_instance_locked(RaidIdSource::kNvmeQuery);
      if (!id) return {ERROR_NO_SYSTEM_RESOURCES, 0};
      instances_[*id].kind = RaidInstanceInfo::Kind::kNvme;
      instances_[*id].controller = *found;
    }
    instances_[*id].queues = queues;
    instance = *id;
  }

  uint8_t* out = r.output().data();
  // The request is echoed first, so fields not set below come back as they were sent.
  std::memcpy(out, r.input().data(), kQuerySize);
  put64(out + kQueryBar0, ctrl.bar0().paddr);
  put64(out + kQuerySectors, sectors);
  put32(out + kQueryInstance, instance);
  put32(out + kQueryQueues, queues);
  put16(out + kQueryDbStride, static_cast<uint16_t>(stride));
  put16(out + kQueryDbForward, bus.desc(*found).doorbell_forwarding ? 1 : 0);
  put16(out + kQueryQueueShift, static_cast<uint16_t>(queue_shift));
  put16(out + kQueryMdtsPages, static_cast<uint16_t>(mdts_pages));
  put16(out + kQueryLbaShift, static_cast<uint16_t>(lba_shift));
  put16(out + kQueryMpsmin, static_cast<uint16_t>(mpsmin));
  std::memcpy(out + kQueryModel, id_ctrl.data() + nvme::kIdCtrlModel, 40);
  put32(out + kQueryTimeoutMs, timeout_ms);
  // Namespace 1 is also the one identified above and the one that internal I/O, flush and
  // deallocate address.
  put32(out + kQueryNsid, 1);
  return {0, kQuerySize};
}

// Deallocates the whole namespace in as many commands as it takes. An error ends the loop, and
// ranges sent by earlier commands stay deallocated. A namespace of 0 blocks sends nothing.
RaidDriver::Outcome RaidDriver::nvme_dealloc(IoRequest& r) {
  if (short_input(r, 4)) return {ERROR_INVALID_PARAMETER, 0};
  size_t c = 0;
  if (const DWORD err = nvme_instance(get32(r.input().data()), &c); err != 0) return {err, 0};
  NvmeController& ctrl = machine_.nvme().controller(c);
  const uint64_t blocks = ctrl.config().namespaces[0].blocks;
  // Ranges of at most 2^32 - 1 blocks, up to 256 of them per command.
  std::vector<uint8_t> ranges;
  uint64_t lba = 0;
  while (lba < blocks) {
    ranges.clear();
    while (lba < blocks && ranges.size() < 256 * nvme::kDsmRangeSize) {
      // The length field has 32 bits: 5,000,000,000 blocks become one range of 4,294,967,295 and
      // one of 705,032,705.
      const uint64_t n = std::min<uint64_t>(blocks - lba, 0xFFFFFFFF);
      uint8_t range[nvme::kDsmRangeSize] = {};
      put32(range + nvme::kDsmRangeBlocks, static_cast<uint32_t>(n));
      put64(range + nvme::kDsmRangeSlba, lba);
      ranges.insert(ranges.end(), range, range + sizeof(range));
      lba += n;
    }
    const uint32_t count = static_cast<uint32_t>(ranges.size() / nvme::kDsmRangeSize);
    NvmeCompletion done;
    // The range count goes out zero-based, so a single range is sent as 0.
    const int rc = ctrl.io(make_sqe(nvme::kIoDatasetManagement, 1, count - 1, nvme::kDsmDeallocate), ranges, &done);
    if (const DWORD err = nvme_command_error(rc, done); err != 0) return {err, 0};
  }
  return {0, 0};
}

// The caller holds the controller's mutex, and for enabling must have set admin_queues_[c]. The
// registers are written in the order NVMe asks for: queue sizes and addresses first, the enable
// bit last.
DWORD RaidDriver::set_enabled(size_t c, bool enable) {
  NvmeController& ctrl = machine_.nvme().controller(c);
  if (ctrl.vanished()) return ERROR_DEVICE_NOT_CONNECTED;
  if (!enable) {
    set_reg32(ctrl, nvme::kRegCc, 0);
    // Lets the controller act on the register right now, in this thread, so the ready bit can be
    // tested at once without a timeout loop.
    ctrl.poll_once();
    return (reg32(ctrl, nvme::kRegCsts) & nvme::kCstsReady) == 0 ? 0 : ERROR_IO_DEVICE;
  }
  const AdminQueues& aq = *admin_queues_[c];
  // Old completions left in the queue could otherwise pass for new ones, since a fresh controller
  // starts again with phase bit 1.
  std::memset(aq.sq.host, 0, aq.sq.size);
  std::memset(aq.cq.host, 0, aq.cq.size);
  constexpr uint32_t kAdminEntries = 16;
  // Both sizes are zero-based, so 16 entries each give 0x000F000F.
  set_reg32(ctrl, nvme::kRegAqa, ((kAdminEntries - 1) << 16) | (kAdminEntries - 1));
  set_reg64(ctrl, nvme::kRegAsq, aq.sq.paddr);
  set_reg64(ctrl, nvme::kRegAcq, aq.cq.paddr);
  // The smallest page size the controller supports, matching the size and alignment
  // reset_controller() gives the admin queues.
  const uint32_t mps = (reg64(ctrl, nvme::kRegCap) >> nvme::kCapMpsminShift) & 0xF;
  // Entry sizes are powers of two: 6 for 64-byte submissions and 4 for 16-byte completions.
  set_reg32(ctrl, nvme::kRegCc, nvme::kCcEnable | (mps << 7) | (6u << 16) | (4u << 20));
  ctrl.poll_once();
  const uint32_t csts = reg32(ctrl, nvme::kRegCsts);
  if ((csts & nvme::kCstsReady) == 0 || (csts & nvme::kCstsFatal) != 0) {
    spdlog::error("raid driver sim: controller {} did not become ready (CSTS {:#x})", ctrl.config().serial, csts);
    return ERROR_IO_DEVICE;
  }
  return 0;
}

// Restarts a controller and gives it `queues` I/O queue pairs in the arena buffers of `instance`.
// On an error it stops where it is; the next reset starts over with the disable. `instance` must
// be below kInstances to have buffers.
DWORD RaidDriver::reset_controller(size_t c, uint32_t instance, uint32_t queues, uint32_t entries) {
  const DmaArena* arena = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // mutex_ is released before the controller's mutex is taken, so a reset does not hold up
    // requests that need just the instance table.
    arena = arena_locked();
  }
  if (arena == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard<std::mutex> lock(*controller_mutexes_[c]);
  NvmeController& ctrl = machine_.nvme().controller(c);
  // The admin queues are allocated at the first reset, reused by later ones and released by the
  // destructor.
  if (!admin_queues_[c]) {
    const uint64_t page = PhysicalMemory::kPageSize << ((reg64(ctrl, nvme::kRegCap) >> nvme::kCapMpsminShift) & 0xF);
    AdminQueues aq;
    if (machine_.memory().allocate(page, &aq.sq, page) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (machine_.memory().allocate(page, &aq.cq, page) != 0) {
      // Nothing is recorded in admin_queues_ yet, so the first page would have no owner if it were
      // not released here.
      machine_.memory().release(aq.sq.paddr);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    admin_queues_[c] = aq;
  }
  // Disabling drops the I/O queues the controller had, so the same queue ids can be created again
  // and their memory cleared below.
  if (const DWORD err = set_enabled(c, false); err != 0) return err;
  if (const DWORD err = set_enabled(c, true); err != 0) return err;
  NvmeCompletion done;
  // The counts have to be agreed before queues are created. They are zero-based in both halves: 4
  // pairs are sent as 0x00030003.
  int rc = ctrl.admin(
      make_sqe(nvme::kAdminSetFeatures, 0, nvme::kFeatureNumberOfQueues, (queues - 1) | ((queues - 1) << 16)), {},
      &done);
  if (const DWORD err = nvme_command_error(rc, done); err != 0) return err;
  for (uint32_t q = 1; q <= queues; ++q) {
    const DmaRegion& sq = arena->buffer(pd_sq_index(instance, q));
    const DmaRegion& cq = arena->buffer(pd_cq_index(instance, q));
    // Cleared before the controller learns of the queues, so neither side finds entries from
    // before the reset.
    std::memset(sq.host, 0, sq.size);
    std::memset(cq.host, 0, cq.size);
    // The completion queue comes first because the submission queue names it. With 256 entries and
    // q = 3, cdw10 is 0x00FF0003. The 1 in cdw11 marks memory that is physically contiguous, with
    // interrupts off.
    rc = ctrl.admin(make_sqe(nvme::kAdminCreateIoCq, 0, ((entries - 1) << 16) | q, 1, 0, cq.paddr), {}, &done);
    if (const DWORD err = nvme_command_error(rc, done); err != 0) return err;
    // The high half of cdw11 ties this queue to the completion queue of the same number:
    // 0x00030001 for q = 3.
    rc = ctrl.admin(make_sqe(nvme::kAdminCreateIoSq, 0, ((entries - 1) << 16) | q, (q << 16) | 1, 0, sq.paddr), {},
                    &done);
    if (const DWORD err = nvme_command_error(rc, done); err != 0) return err;
  }
  return 0;
}

RaidDriver::Outcome RaidDriver::nvme_reset(IoRequest& r) {
  if (short_input(r, kResetSize)) return {ERROR_INVALID_PARAMETER, 0};
  const uint32_t dg = get32(r.input().data() + kResetDg);
  const uint32_t id = get32(r.input().data() + kResetInstance);
  size_t c = 0;
  uint32_t queues = 0;
  if (const DWORD err = nvme_instance(id, &c, &queues); err != 0) return {err, 0};
  if (id >= kInstances) {
    spdlog::debug("raid driver sim: instance {} has no queue memory to reset", id);
    return {ERROR_INVALID_PARAMETER, 0};
  }
  const uint64_t cap = reg64(machine_.nvme().controller(c), nvme::kRegCap);
  // The same calculation as the queue shift in nvme_query(), so the queues get the size the
  // product was told.
  const uint32_t entries = 1u << std::min(floor_log2((cap & 0xFFFF) + 1), floor_log2(kPdQueueEntries));
  if (const DWORD err = reset_controller(c, id, queues, entries); err != 0) {
    spdlog::error("raid driver sim: reset of instance {} failed with {}", id, err);
    return {err, 0};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up again because mutex_ was not held during the reset and the instance may have gone.
  // Group and count change just after a reset that succeeded.
  if (const auto it = instances_.find(id); it != instances_.end()) {
    it->second.dg_id = dg;
    ++it->second.resets;
  }
  return {0, 0};
}

RaidDriver::Outcome RaidDriver::nvme_disable(IoRequest& r) {
  if (short_input(r, 4)) return {ERROR_INVALID_PARAMETER, 0};
  size_t c = 0;
  if (const DWORD err = nvme_instance(get32(r.input().data()), &c); err != 0) return {err, 0};
  // Keeps the disable from falling into the middle of a reset of the same controller. The instance
  // and its admin queues stay, so a later reset can bring it back.
  std::lock_guard<std::mutex> lock(*controller_mutexes_[c]);
  return {set_enabled(c, false), 0};
}

// --- doorbell forwarding -----------------------------------------------------------------

RaidDriver::Outcome RaidDriver::dblfw_setup(IoRequest& r) {
  if (short_input(r, kFwSize)) return {ERROR_INVALID_PARAMETER, 0};
  const uint32_t id = get32(r.input().data() + kFwInstance);
  const uint32_t queues = get32(r.input().data() + kFwQueues);
  const uint32_t dg = get32(r.input().data() + kFwDg);
  size_t c = 0;
  uint32_t offered = 0;
  if (const DWORD err = nvme_instance(id, &c, &offered); err != 0) return {err, 0};
  uint8_t* page = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue count is limited to what nvme_query() reported, and the id to those with a
    // doorbell page in the arena.
    if (dg > 3 || queues == 0 || queues > offered || id >= kInstances) {
      spdlog::debug("raid driver sim: forwarding of {} queues of instance {} to group {} refused", queues, id, dg);
      return {ERROR_INVALID_PARAMETER, 0};
    }
    const DmaArena* arena = arena_locked();
    if (arena == nullptr) return {ERROR_NOT_ENOUGH_MEMORY, 0};
    page = arena->buffer(pd_page_index(id)).host;
  }
  NvmeController& ctrl = machine_.nvme().controller(c);
  // `last` has two slots per queue, indexed 2 * q + head, with the pair for queue 0 unused: 3
  // queues need 8 slots, the highest being 7.
  Forwarding f{id, c, queues, dg, page, std::vector<uint32_t>(2 * (queues + 1), 0)};
  // The page starts from the doorbells as the controller has them, so that nothing is
  // forwarded until the product writes a new value.
  for (uint32_t q = 1; q <= queues; ++q) {
    // head 0 is the submission tail and 1 the completion head. In the page they lie at 8 * q + 4 *
    // head, so queue 2 has its tail at byte 16 and its head at 20.
    for (uint32_t head = 0; head < 2; ++head) {
      const uint64_t reg = head ? nvme::cq_head_doorbell(static_cast<uint16_t>(q), ctrl.doorbell_stride())
                                : nvme::sq_tail_doorbell(static_cast<uint16_t>(q), ctrl.doorbell_stride());
      const uint32_t v = reg32(ctrl, reg);
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(page + 8 * q + 4 * head))
          .store(v, std::memory_order_release);
      f.last[2 * q + head] = v;
    }
  }
  {
    std::lock_guard<std::mutex> lock(forward_mutex_);
    // A second setup for an instance replaces the first, so no doorbell has two sources.
    std::erase_if(forwarding_, [&](const Forwarding& e) { return e.instance == id; });
    forwarding_.push_back(std::move(f));
  }
  forward_cv_.notify_all();
  return {0, 0};
}

// A pass holds the same mutex from start to end, so once this returns nothing more is copied for
// the instance. Does nothing when there was no forwarding.
void RaidDriver::stop_forwarding(uint32_t instance) {
  std::lock_guard<std::mutex> lock(forward_mutex_);
  std::erase_if(forwarding_, [&](const Forwarding& e) { return e.instance == instance; });
}

RaidDriver::Outcome RaidDriver::dblfw_clear(IoRequest& r) {
  if (short_input(r, 4)) return {ERROR_INVALID_PARAMETER, 0};
  const uint32_t id = get32(r.input().data());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checks the kind but not the binding, so forwarding can be cleared for a controller that is
    // already gone.
    if (find_instance_locked(id, RaidInstanceInfo::Kind::kNvme) == nullptr) {
      spdlog::debug("raid driver sim: instance {} is not an NVMe controller of the driver", id);
      return {ERROR_INVALID_PARAMETER, 0};
    }
  }
  stop_forwarding(id);
  return {0, 0};
}

int RaidDriver::forward_doorbells_once() {
  std::lock_guard<std::mutex> lock(forward_mutex_);
  int copied = 0;
  for (Forwarding& f : forwarding_) {
    NvmeController& ctrl = machine_.nvme().controller(f.controller);
    // The entry is kept, but no registers of a vanished controller are touched.
    if (ctrl.vanished()) continue;
    for (uint32_t q = 1; q <= f.queues; ++q) {
      // The head first: a controller that sees new commands should also see the room the
      // host made for their completions.
      for (int head = 1; head >= 0; --head) {
        const uint32_t v = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(f.page + 8 * q + 4 * head))
                               .load(std::memory_order_acquire);
        uint32_t& last = f.last[2 * q + head];
        // Just changes are forwarded. Values the host wrote between two passes are merged into the
        // newest, which loses nothing because a doorbell carries a position, not a count.
        if (v == last) continue;
        last = v;
        const uint64_t reg = head ? nvme::cq_head_doorbell(static_cast<uint16_t>(q), ctrl.doorbell_stride())
                                  : nvme::sq_tail_doorbell(static_cast<uint16_t>(q), ctrl.doorbell_stride());
        set_reg32(ctrl, reg, v);
        ++copied;
      }
    }
  }
  // The count tells run_polling() whether to go on at once or to back off.
  return copied;
}

void RaidDriver::run_forwarding() {
  run_polling(forward_mutex_, forward_cv_, stop_forwarding_thread_, [&] { return !forwarding_.empty(); },
              [&] { return forward_doorbells_once(); });
}

// --- block objects -----------------------------------------------------------------------

int RaidDriver::serve_block_queues_once() {
  // Held for the whole pass, so creating, destroying or resetting a block drive waits until the
  // pass is over.
  std::lock_guard<std::mutex> lock(block_mutex_);
  int done = 0;
  for (auto& [id, queues] : block_queues_) done += queues->serve_once();
  return done;
}

uint64_t RaidDriver::block_commands(uint32_t instance, uint8_t opcode) const {
  std::lock_guard<std::mutex> lock(block_mutex_);
  const auto it = block_queues_.find(instance);
  // An instance without block queues counts 0 commands.
  return it == block_queues_.end() ? 0 : it->second->commands(opcode);
}

void RaidDriver::run_block_queues() {
  run_polling(block_mutex_, block_cv_, stop_block_thread_, [&] { return !block_queues_.empty(); },
              [&] { return serve_block_queues_once(); });
}

// --- internal I/O and security -----------------------------------------------------------

RaidDriver::Outcome RaidDriver::internal_io(IoRequest& r) {
  if (short_input(r, kIoHeader)) return {ERROR_INVALID_PARAMETER, 0};
  const uint8_t* in = r.input().data();
  const uint32_t type = get32(in + kIoType);
  const uint64_t offset = get64(in + kIoOffset);
  const uint64_t length = get64(in + kIoLength);
  size_t c = 0;
  if (const DWORD err = nvme_instance(get32(in + kIoInstance), &c); err != 0) return {err, 0};
  NvmeController& ctrl = machine_.nvme().controller(c);
  NvmeCompletion done;
  // A flush takes no notice of the offset and length fields.
  if (type == kIoFlush) {
    const int rc = ctrl.io(make_sqe(nvme::kIoFlush, 1, 0), {}, &done);
    return {nvme_command_error(rc, done), 0};
  }
  if (type != kIoRead && type != kIoWrite) {
    spdlog::debug("raid driver sim: internal I/O of type {} refused", type);
    return {ERROR_INVALID_PARAMETER, 0};
  }
  const bool write = type == kIoWrite;
  const NvmeNamespaceConfig& ns = ctrl.config().namespaces[0];
  const uint64_t block = uint64_t{1} << ns.lba_shift;
  const uint64_t ns_bytes = ns.blocks << ns.lba_shift;
  // Compares against the space left instead of adding offset and length, whose sum could wrap past
  // 2^64.
  if (offset > ns_bytes || ns_bytes - offset < length) {
    spdlog::debug("raid driver sim: internal I/O of {} bytes at {} runs past the namespace's {} bytes", length, offset,
                  ns_bytes);
    return {ERROR_INVALID_PARAMETER, 0};
  }
  // short_input() has made sure the header is there, so the subtraction cannot go below zero.
  if (write ? r.input().size() - kIoHeader < length : r.output().size() < length) {
    spdlog::debug("raid driver sim: internal I/O of {} bytes without the buffer for them", length);
    return {write ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER, 0};
  }
  const uint8_t* src = in + kIoHeader;
  uint8_t* dst = r.output().data();
  // MDTS counts in minimum pages: 5 with 4096-byte pages gives 131072 bytes. Without a limit,
  // pieces are 1 MiB.
  const uint64_t max_transfer =
      ctrl.config().mdts == 0 ? (1ull << 20) : ((4096ull << ctrl.config().mpsmin) << ctrl.config().mdts);
  // The command's block count is a zero-based 16-bit field, hence the cap of 65536. At least one
  // block is moved even if it exceeds the transfer size.
  const uint64_t chunk_blocks = std::max<uint64_t>(1, std::min<uint64_t>(max_transfer / block, 65536));
  std::vector<uint8_t> bounce;
  uint64_t pos = offset;
  const uint64_t end = offset + length;
  while (pos < end) {
    const uint64_t lba = pos / block;
    // Rounds the end up to whole blocks. With 512-byte blocks, offset 700 and length 1000: the end
    // is 1700, lba is 1 and 3 blocks cover bytes 512 to 2048, with 1000 bytes copied from 188 into
    // the buffer.
    const uint64_t blocks = std::min(chunk_blocks, (end - lba * block + block - 1) / block);
    const uint64_t chunk_start = lba * block;
    const uint64_t chunk_end = chunk_start + blocks * block;
    const uint64_t copy_from = pos - chunk_start;
    const uint64_t copy_len = std::min(end, chunk_end) - pos;
    bounce.assign(blocks * block, 0);
    const auto rw = [&](uint8_t opcode) {
      const int rc = ctrl.io(make_sqe(opcode, 1, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba >> 32),
                                      static_cast<uint32_t>(blocks - 1)),
                             bounce, &done);
      return nvme_command_error(rc, done);
    };
    // A write that covers blocks only in part keeps the rest of them.
    const bool partial = copy_from != 0 || copy_len != bounce.size();
    // Reads fill the buffer here for the copy out; a partial write needs the old contents, or it
    // would write zeros over bytes outside the range.
    if (!write || partial) {
      if (const DWORD err = rw(nvme::kIoRead); err != 0) return {err, 0};
    }
    if (write) {
      std::memcpy(bounce.data() + copy_from, src + (pos - offset), copy_len);
      if (const DWORD err = rw(nvme::kIoWrite); err != 0) return {err, 0};
    } else {
      std::memcpy(dst + (pos - offset), bounce.data() + copy_from, copy_len);
    }
    // Unless this was the last piece, it ended on a block boundary, so just the first piece can
    // start inside a block.
    pos += copy_len;
  }
  return {0, write ? 0 : static_cast<DWORD>(length)};
}

RaidDriver::Outcome RaidDriver::security(IoRequest& r, bool send) {
  if (short_input(r, kSecHeader)) return {ERROR_INVALID_PARAMETER, 0};
  const uint8_t* in = r.input().data();
  const uint8_t protocol = in[kSecProtocol];
  const uint16_t comid = get16(in + kSecComId);
  size_t c = 0;
  if (const DWORD err = nvme_instance(get32(in + kSecInstance), &c); err != 0) return {err, 0};
  NvmeController& ctrl = machine_.nvme().controller(c);
  // Security protocol in bits 24 to 31 and ComID in bits 8 to 23: protocol 1 with ComID 0x07FE
  // gives 0x0107FE00.
  const uint32_t cdw10 = (uint32_t{protocol} << 24) | (uint32_t{comid} << 8);
  NvmeCompletion done;
  if (send) {
    const uint32_t length = get32(in + kSecLength);
    if (r.input().size() - kSecHeader < length) {
      spdlog::debug("raid driver sim: security send of {} bytes in {} input bytes", length, r.input().size());
      return {ERROR_INVALID_PARAMETER, 0};
    }
    std::vector<uint8_t> data(in + kSecHeader, in + kSecHeader + length);
    const int rc = ctrl.admin(make_sqe(nvme::kAdminSecuritySend, 0, cdw10, length), data, &done);
    return {nvme_command_error(rc, done), 0};
  }
  // A receive asks for as many bytes as the output buffer holds and does not look at the request's
  // length field.
  const auto out = r.output();
  const int rc =
      ctrl.admin(make_sqe(nvme::kAdminSecurityReceive, 0, cdw10, static_cast<uint32_t>(out.size())), out, &done);
  const DWORD err = nvme_command_error(rc, done);
  return {err, err == 0 ? static_cast<DWORD>(out.size()) : 0};
}

// --- recorded settings -------------------------------------------------------------------

RaidDriver::Outcome RaidDriver::version_get(IoRequest& r) {
  if (short_output(r, kVersionSize)) return {ERROR_INSUFFICIENT_BUFFER, 0};
  // The field is zeroed and at most kVersionSize - 1 bytes are copied, so a longer version is cut
  // and still ends with a NUL.
  std::memset(r.output().data(), 0, kVersionSize);
  std::memcpy(r.output().data(), desc_.version.data(), std::min(desc_.version.size(), kVersionSize - 1));
  return {0, kVersionSize};
}

RaidDriver::Outcome RaidDriver::cpunr_get(IoRequest& r) {
  if (short_output(r, 4)) return {ERROR_INSUFFICIENT_BUFFER, 0};
  put32(r.output().data(), desc_.processors);
  return {0, 4};
}

RaidDriver::Outcome RaidDriver::forcekmem_set(IoRequest& r) {
  if (short_input(r, kKmemNameSize)) return {ERROR_INVALID_PARAMETER, 0};
  std::string name;
  if (!field_text(r.input().data(), kKmemNameSize, &name)) {
    spdlog::debug("raid driver sim: drive name without its terminator");
    return {ERROR_INVALID_PARAMETER, 0};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept by name, not by instance: it can be set before the controller is queried, and instances()
  // matches it against the NQN. Repeats change nothing.
  forced_kmem_.insert(std::move(name));
  return {0, 0};
}

RaidDriver::Outcome RaidDriver::pd_set_dg_id(IoRequest& r) {
  if (short_input(r, kPdDgSize)) return {ERROR_INVALID_PARAMETER, 0};
  std::string name;
  if (!field_text(r.input().data() + kPdDgName, kPdDgNameSize, &name)) {
    spdlog::debug("raid driver sim: drive identifier without its terminator");
    return {ERROR_INVALID_PARAMETER, 0};
  }
  const uint32_t dg = get32(r.input().data() + kPdDgId);
  std::lock_guard<std::mutex> lock(mutex_);
  // A drive is in one group, so the newest assignment replaces an older one.
  std::erase_if(dg_of_drive_, [&](const auto& e) { return e.first == name; });
  dg_of_drive_.emplace_back(std::move(name), dg);
  return {0, 0};
}

// --- completion ----------------------------------------------------------------------------

std::optional<RaidDriverFault> RaidDriver::match_fault_locked(uint32_t code) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->fault.code != 0 && it->fault.code != code) continue;
    if (it->fault.nth != 0) {
      const uint64_t seen = ++it->seen;
      // Not due yet: the request is counted and later rules get their chance.
      if (seen < it->fault.nth) continue;
      const RaidDriverFault hit = it->fault;
      // With nth 3 and times 2, matches 3 and 4 fire and the rule is erased at the fourth, where 4
      // - 3 + 1 = 2. A times of 0 acts as 1. The rule was copied out above because the erase
      // destroys it.
      if (seen - it->fault.nth + 1 >= std::max<uint64_t>(it->fault.times, 1)) faults_.erase(it);
      return hit;
    }
    return it->fault;
  }
  return std::nullopt;
}

void RaidDriver::finish(std::shared_ptr<IoRequest> request, Outcome outcome, RaidCompletion mode) {
  if (mode != RaidCompletion::kAtOnce) {
    std::lock_guard<std::mutex> lock(completion_mutex_);
    if (!stop_completions_) {
      // Marked before the request is queued and while the lock is held, so another thread cannot
      // complete it first.
      request->mark_pending();
      Deferred d{std::move(request), outcome, next_seq_++};
      if (mode == RaidCompletion::kPending) {
        pending_.push_back(std::move(d));
        completion_cv_.notify_all();
      } else {
        held_.push_back(std::move(d));
      }
      return;
    }
    // Deferred modes are aborted once the completion thread is stopping. A request in the at-once
    // mode keeps its own outcome.
    outcome = Outcome{ERROR_OPERATION_ABORTED, 0};
  }
  request->complete(outcome.error, outcome.bytes);
}

void RaidDriver::run_completions() {
  std::unique_lock<std::mutex> lock(completion_mutex_);
  for (;;) {
    completion_cv_.wait(lock, [&] { return stop_completions_ || !pending_.empty(); });
    // Nothing is lost by leaving: shut_down() emptied pending_ under the same lock that set the
    // flag.
    if (stop_completions_) return;
    if (pending_.size() < 2) {
      completion_cv_.wait_for(lock, kGatherWait, [&] { return stop_completions_ || pending_.size() >= 2; });
      if (stop_completions_) return;
    }
    std::vector<Deferred> batch(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    // The shuffle acts within one batch, so a request cannot be overtaken by one that arrives
    // after its batch was taken.
    std::shuffle(batch.begin(), batch.end(), shuffle_);
    for (const Deferred& d : batch) {
      // Counts requests that complete after a newer one: the order 5, 3, 4 adds 2, for the 3 and
      // the 4.
      if (d.seq < last_completed_seq_) ++out_of_order_;
      last_completed_seq_ = std::max(last_completed_seq_, d.seq);
    }
    // Completing without the lock lets the threads that wake, or a callback, send new requests
    // through finish() meanwhile.
    lock.unlock();
    for (Deferred& d : batch) d.request->complete(d.outcome.error, d.outcome.bytes);
    lock.lock();
  }
}

// --- test hooks --------------------------------------------------------------------------

void RaidDriver::choose_instance_id(RaidIdSource source, uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One id is remembered per source; a second choice before the allocation replaces the first.
  chosen_ids_[source] = id;
}

void RaidDriver::add_fault(const RaidDriverFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The match counter starts at 0, so requests served earlier do not count towards nth.
  faults_.push_back(FaultRule{fault, 0});
}

void RaidDriver::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void RaidDriver::set_completion(RaidCompletion mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

size_t RaidDriver::held_count() const {
  std::lock_guard<std::mutex> lock(completion_mutex_);
  return held_.size();
}

// The index refers to the list as it is now, and later entries move down by one: releasing index 0
// twice completes the two oldest. These completions do not enter the out-of-order count.
bool RaidDriver::release_held(size_t index) {
  Deferred d;
  {
    std::lock_guard<std::mutex> lock(completion_mutex_);
    if (index >= held_.size()) return false;
    d = std::move(held_[index]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  d.request->complete(d.outcome.error, d.outcome.bytes);
  return true;
}

uint64_t RaidDriver::out_of_order_completions() const {
  std::lock_guard<std::mutex> lock(completion_mutex_);
  return out_of_order_;
}

std::vector<RaidMemoryMapping> RaidDriver::mappings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {mappings_.begin(), mappings_.end()};
}

std::vector<RaidInstanceInfo> RaidDriver::instances() const {
  std::vector<RaidInstanceInfo> out;
  // Both locks are held together, so each instance is reported with the forwarding that belongs to
  // it at that moment.
  std::lock_guard<std::mutex> lock(mutex_);
  std::lock_guard<std::mutex> forward_lock(forward_mutex_);
  for (const auto& [id, inst] : instances_) {
    RaidInstanceInfo info;
    info.id = id;
    info.kind = inst.kind;
    info.controller = inst.controller;
    info.queues = inst.queues;
    info.pdo_name = inst.pdo_name;
    info.dg_id = inst.dg_id;
    info.resets = inst.resets;
    info.forced_kernel_memory =
        inst.kind == RaidInstanceInfo::Kind::kNvme && forced_kmem_.count(machine_.nvme().nqn(inst.controller)) != 0;
    for (const Forwarding& f : forwarding_) {
      if (f.instance != id) continue;
      info.forwarding = true;
      info.forwarding_queues = f.queues;
      info.forwarding_dg = f.dg;
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Searches a fresh snapshot and returns a copy, so the result does not follow later changes.
std::optional<RaidInstanceInfo> RaidDriver::instance(uint32_t id) const {
  for (const RaidInstanceInfo& info : instances()) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

bool RaidDriver::forced_kernel_memory(std::string_view nqn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forced_kmem_.count(std::string(nqn)) != 0;
}

std::optional<uint32_t> RaidDriver::drive_group_of(std::string_view identifier) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, dg] : dg_of_drive_) {
    if (name == identifier) return dg;
  }
  return std::nullopt;
}

void RaidDriver::set_service_sink(std::shared_ptr<ServiceRequestSink> sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null sink brings back a recording one, because control() calls the sink without testing it.
  // Requests already under way keep the old sink alive through their own pointer.
  sink_ = sink ? std::move(sink) : std::make_shared<RecordingServiceSink>();
}

std::shared_ptr<ServiceRequestSink> RaidDriver::service_sink() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_;
}

}  // namespace sim
