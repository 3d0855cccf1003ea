/*
 * Serves the kernel export library on top of the RAID driver's DMA arena. The exported queue, page
 * and registration functions at the end find the current machine's library object and pass the
 * call on, some of them after asking the fault plan. That object resolves drive-group queues and
 * doorbells to arena regions, keeps a ledger of kernel pool pages and address lists, and polls the
 * completion queues from its own thread to call the registered notify routine. Registration and
 * notification share notify_mutex_; ledgers and lists share ledger_mutex_.
 */
#include "sim/raiddrv/kavridriver_dll.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/machine/machine.h"
#include "sim/raiddrv/dma_arena.h"
#include "sim/raiddrv/driver_wire.h"
#include "sim/raiddrv/raid_driver.h"

namespace sim::raiddrv {

namespace {

constexpr uint64_t kPage = PhysicalMemory::kPageSize;
constexpr uint32_t kDrivegroups = 4;
constexpr uint32_t kNotifyGroup = 12;
constexpr std::chrono::microseconds kFirstIdleWait{20};
constexpr std::chrono::microseconds kLastIdleWait{1000};

// A kernel pool page's state in its ledger.
constexpr uint8_t kPageFree = 0;
constexpr uint8_t kPageOut = 1;
constexpr uint8_t kPageFreeing = 2;  // being poisoned on its way back

// Kernel code broke the library's contract: on Windows a bug check, here the end of the
// process with the reason.
[[noreturn]] void bug_check(const std::string& what) {
  std::fprintf(stderr, "kavridriver_dll: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

uint32_t load32(const uint8_t* p) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(p)))
      .load(std::memory_order_acquire);
}

uint16_t load16(const uint8_t* p) {
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(p)))
      .load(std::memory_order_acquire);
}

}  // namespace

KavriDriverDll::KavriDriverDll(RaidDriver& driver, PhysicalMemory& memory) : driver_(driver), memory_(memory) {
  notify_thread_ = std::thread([this] { run_notifications(); });
}

KavriDriverDll::~KavriDriverDll() {
  {
    // Set under the mutex: the thread could otherwise test its condition, miss both the change and
    // the wake-up, and sleep on while join() waits.
    std::lock_guard<std::mutex> lock(notify_mutex_);
    stop_ = true;
  }
  notify_cv_.notify_all();
  notify_thread_.join();
}

const DmaArena* KavriDriverDll::arena() {
  // A null answer is asked for again on the next call, while a found arena is kept for good and so
  // must stay in place as long as this object uses it.
  const DmaArena* a = arena_.load(std::memory_order_acquire);
  if (a == nullptr) {
    a = driver_.arena();
    arena_.store(a, std::memory_order_release);
  }
  return a;
}

// --- registration -----------------------------------------------------------------------

NTSTATUS KavriDriverDll::register_device(const KAVRI_VIR_DEVICE* device) {
  if (device == nullptr || device->NotifyRoutine == nullptr || device->DeviceObject == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  {
    std::lock_guard<std::mutex> lock(notify_mutex_);
    if (registered_) return STATUS_DEVICE_ALREADY_ATTACHED;
    device_ = *device;
    registered_ = true;
  }
  notify_cv_.notify_all();
  return STATUS_SUCCESS;
}

void KavriDriverDll::unregister_device(PDEVICE_OBJECT device_object) {
  // notify_locked() calls the routine with this mutex held, so taking it waits out a running
  // notification, and none can start once the registration is cleared. For the same reason the
  // routine must not call this function itself: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(notify_mutex_);
  if (!registered_ || device_.DeviceObject != device_object) {
    spdlog::debug("kavridriver_dll: unregistering a device object that is not registered");
    return;
  }
  registered_ = false;
  device_ = {};
}

bool KavriDriverDll::registered() const {
  std::lock_guard<std::mutex> lock(notify_mutex_);
  return registered_;
}

// --- queues -----------------------------------------------------------------------------

uint8_t* KavriDriverDll::doorbells(uint32_t dg_id) {
  const DmaArena* a = arena();
  if (a == nullptr || dg_id >= kDrivegroups) return nullptr;
  // The drive groups' doorbell pages follow the kInstances per-drive pages: group 0 is entry 5185
  // + 32 = 5217, group 3 is 5220, the last used entry.
  return a->buffer(kPageIndex + kInstances + dg_id).host;
}

const DmaRegion* KavriDriverDll::submission_queue(uint32_t dg_id, uint32_t queue_id) {
  const DmaArena* a = arena();
  if (a == nullptr || dg_id >= kDrivegroups || queue_id == 0 || queue_id > kDgQueues) return nullptr;
  // Queue ids start at 1, hence the - 1: group 0 queue 1 is entry 1, group 1 queue 1 is entry 129,
  // group 3 queue 128 is entry 512, just before the completion queues.
  return &a->buffer(kDgSqIndex + size_t{kDgQueues} * dg_id + queue_id - 1);
}

const DmaRegion* KavriDriverDll::completion_queue(uint32_t dg_id, uint32_t queue_id) {
  const DmaArena* a = arena();
  if (a == nullptr || dg_id >= kDrivegroups || queue_id == 0 || queue_id > kDgQueues) return nullptr;
  return &a->buffer(kDgCqIndex + size_t{kDgQueues} * dg_id + queue_id - 1);
}

// --- pages ------------------------------------------------------------------------------

KavriDriverDll::PoolLedger* KavriDriverDll::ledger_locked(uint32_t pool_index) {
  // The caller holds ledger_mutex_. The ledgers are built once, on first use, so a returned
  // pointer stays good afterwards; without an arena the flag stays false and the next call tries
  // again.
  if (!ledgers_built_) {
    const DmaArena* a = arena();
    if (a == nullptr) return nullptr;
    for (const DmaArena::Pool& p : a->pools()) {
      PoolLedger l;
      l.node = p.node;
      l.host = p.kernel.host;
      l.paddr = p.kernel.paddr;
      const uint32_t all = static_cast<uint32_t>(p.kernel.size / kPage);
      // The page table at the region's end is kept out of circulation: of 1024 pages, 2 hold the
      // table and 0 to 1021 can be handed out.
      l.pages = all - DmaArena::page_table_pages(all);
      l.region_pages = all;
      l.out.assign(l.pages, kPageFree);
      l.free.reserve(l.pages);
      // Pushed from the top down, because allocation takes from the back: the first pages out are
      // 0, 1, 2, and the page given back last is reused first.
      for (uint32_t page = l.pages; page > 0; --page) l.free.push_back(page - 1);
      ledgers_.push_back(std::move(l));
    }
    ledgers_built_ = true;
  }
  for (PoolLedger& l : ledgers_) {
    if (l.node == pool_index) return &l;
  }
  return nullptr;
}

// Turns a host address into a page number, or -1 when it lies outside the pages that can be handed
// out or not on a page start. Testing against the base first keeps the subtraction from wrapping.
int64_t KavriDriverDll::page_of(const PoolLedger& pool, const void* page) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(page);
  const uintptr_t base = reinterpret_cast<uintptr_t>(pool.host);
  if (address < base || address - base >= uint64_t{pool.pages} * kPage || (address - base) % kPage != 0) return -1;
  return static_cast<int64_t>((address - base) / kPage);
}

NTSTATUS KavriDriverDll::alloc_pages(uint32_t pool_index, uint32_t count, PVOID* pages) {
  if (pages == nullptr) return STATUS_INVALID_PARAMETER;
  // Written before the count is looked at, so the array needs room for one entry even when count
  // is 0.
  pages[0] = nullptr;
  if (count == 0) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(ledger_mutex_);
    PoolLedger* pool = ledger_locked(pool_index);
    if (pool == nullptr) return STATUS_INVALID_PARAMETER;
    if (pool->free.size() < count) return STATUS_INSUFFICIENT_RESOURCES;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t page = pool->free.back();
      pool->free.pop_back();
      pool->out[page] = kPageOut;
      pages[i] = pool->host + uint64_t{page} * kPage;
    }
  }
  // The pages are the caller's from here on, so their poisoning needs no lock: other
  // callers' allocations and frees go on meanwhile.
  for (uint32_t i = 0; i < count; ++i) std::memset(pages[i], kPoison, kPage);
  return STATUS_SUCCESS;
}

void KavriDriverDll::free_pages(uint32_t pool_index, uint32_t count, PVOID* pages) {
  if (count == 0) return;
  if (pages == nullptr) bug_check("kavri_free_pages without a page array");
  // Three steps, so that the poisoning runs without the lock: the pages are checked and
  // marked as being freed (a second free of one of them meanwhile fails the check, and no
  // DMA range accepts them), poisoned, then given back.
  std::vector<uint32_t> index(count);
  {
    std::lock_guard<std::mutex> lock(ledger_mutex_);
    PoolLedger* pool = ledger_locked(pool_index);
    if (pool == nullptr) bug_check("kavri_free_pages: no pool " + std::to_string(pool_index));
    for (uint32_t i = 0; i < count; ++i) {
      const int64_t page = page_of(*pool, pages[i]);
      // The page < 0 test must come first, as it guards the index. A page listed twice in one call
      // fails too: its first mention has already set kPageFreeing.
      if (page < 0 || pool->out[page] != kPageOut) {
        char text[160];
        std::snprintf(text, sizeof text, "kavri_free_pages: page %u of %u (%p) is not out from pool %u", i, count,
                      pages[i], pool_index);
        bug_check(text);
      }
      pool->out[page] = kPageFreeing;
      index[i] = static_cast<uint32_t>(page);
    }
  }
  for (uint32_t i = 0; i < count; ++i) std::memset(pages[i], kPoison, kPage);
  // Only now do the pages reach the free list; earlier, another caller could be given a page and
  // have its data overwritten by the poison.
  std::lock_guard<std::mutex> lock(ledger_mutex_);
  PoolLedger* pool = ledger_locked(pool_index);
  for (const uint32_t page : index) {
    pool->out[page] = kPageFree;
    pool->free.push_back(page);
  }
}

NTSTATUS KavriDriverDll::list_from_pool(PULONG64* list, uint32_t count, uint32_t pool_index, PVOID* pages) {
  if (list == nullptr) return STATUS_INVALID_PARAMETER;
  *list = nullptr;
  if (count == 0 || pages == nullptr) return STATUS_INVALID_PARAMETER;
  // Held from the check to the insertion, so no page can be freed between being found out and the
  // list being built.
  std::lock_guard<std::mutex> lock(ledger_mutex_);
  const PoolLedger* pool = ledger_locked(pool_index);
  if (pool == nullptr) return STATUS_INVALID_PARAMETER;
  std::vector<uint64_t> addresses(count);
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t page = page_of(*pool, pages[i]);
    if (page < 0 || pool->out[page] != kPageOut) {
      spdlog::debug("kavridriver_dll: page {} of {} is not out from pool {}", i, count, pool_index);
      return STATUS_INVALID_PARAMETER;
    }
    addresses[i] = pool->paddr + uint64_t(page) * kPage;
  }
  PULONG64 out = new ULONG64[count];
  std::copy(addresses.begin(), addresses.end(), out);
  lists_.insert(out);
  *list = out;
  return STATUS_SUCCESS;
}

NTSTATUS KavriDriverDll::list_by_address(PULONG64* list, PVOID buffer, uint32_t page_count) {
  if (list == nullptr) return STATUS_INVALID_PARAMETER;
  *list = nullptr;
  if (buffer == nullptr || page_count == 0) return STATUS_INVALID_PARAMETER;
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  std::vector<uint64_t> addresses(page_count);
  for (uint32_t i = 0; i < page_count; ++i) {
    // Only the first page keeps the buffer's offset: from 0x10234 the pieces are 0x10234 with the
    // 0xDCC bytes left in its page, then 0x11000 and 0x12000 in full.
    const uintptr_t address = i == 0 ? start : (start & ~(kPage - 1)) + uint64_t{i} * kPage;
    const uint64_t paddr = memory_.physical(reinterpret_cast<const void*>(address), kPage - address % kPage);
    // One buffer is one region: a page that translates through a neighbouring region
    // (whose host memory happens to follow) is past the buffer's end.
    if (paddr == 0 || (i > 0 && paddr != addresses[0] + (address - start))) {
      spdlog::debug("kavridriver_dll: page {} of the buffer at {:#x} has no physical address", i, start);
      return STATUS_INVALID_PARAMETER;
    }
    addresses[i] = paddr;
  }
  PULONG64 out = new ULONG64[page_count];
  std::copy(addresses.begin(), addresses.end(), out);
  std::lock_guard<std::mutex> lock(ledger_mutex_);
  lists_.insert(out);
  *list = out;
  return STATUS_SUCCESS;
}

void KavriDriverDll::free_list(PULONG64 list) {
  if (list == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(ledger_mutex_);
    // Taken out of the set before the delete: once freed, the address could be given to a new
    // list, whose entry would then be erased instead. A second free of the same list finds no
    // entry and stops the process.
    if (lists_.erase(list) == 0) bug_check("FreePhyAddrList of a list the library did not build");
  }
  delete[] list;
}

uint32_t KavriDriverDll::pages_out(uint32_t pool_index) {
  std::lock_guard<std::mutex> lock(ledger_mutex_);
  const PoolLedger* pool = ledger_locked(pool_index);
  // Pages still being poisoned on their way back count as out, since they are not on the free list
  // yet.
  return pool == nullptr ? 0 : pool->pages - static_cast<uint32_t>(pool->free.size());
}

uint32_t KavriDriverDll::pages_free(uint32_t pool_index) {
  std::lock_guard<std::mutex> lock(ledger_mutex_);
  const PoolLedger* pool = ledger_locked(pool_index);
  return pool == nullptr ? 0 : static_cast<uint32_t>(pool->free.size());
}

size_t KavriDriverDll::lists_out() const {
  std::lock_guard<std::mutex> lock(ledger_mutex_);
  return lists_.size();
}

// Judges a physical range against the kernel pools. kNotPool means it touches none of them,
// kNotOut that it touches one without lying wholly in pages that are out, or that it wraps around.
// A zero length is judged as one byte.
KavriDriverDll::PoolRange KavriDriverDll::pool_range(uint64_t paddr, uint64_t length) {
  std::lock_guard<std::mutex> lock(ledger_mutex_);
  ledger_locked(0);
  const uint64_t last = paddr + (length == 0 ? 0 : length - 1);
  if (last < paddr) return PoolRange::kNotOut;
  for (const PoolLedger& l : ledgers_) {
    const uint64_t end = l.paddr + uint64_t{l.region_pages} * kPage;
    if (last < l.paddr || paddr >= end) continue;
    // The overlap was found with region_pages but the limit is pages, so a range reaching into the
    // page table is refused.
    if (paddr < l.paddr || last >= l.paddr + uint64_t{l.pages} * kPage) return PoolRange::kNotOut;
    for (uint64_t page = (paddr - l.paddr) / kPage; page <= (last - l.paddr) / kPage; ++page) {
      if (l.out[page] != kPageOut) return PoolRange::kNotOut;
    }
    return PoolRange::kOut;
  }
  return PoolRange::kNotPool;
}

// --- notification -------------------------------------------------------------------------

int KavriDriverDll::notify_locked() {
  // The caller holds notify_mutex_. A round only looks and consumes nothing, so a queue with
  // entries is reported again next round until its head moves past them.
  if (!registered_) return 0;
  const DmaArena* a = arena();
  if (a == nullptr) return 0;
  // 128 queues in groups of 12 make 11 masks, the last with 8 queues. The four drive groups share
  // them, so a set bit does not say which drive group has the entry.
  uint32_t masks[(kDgQueues + kNotifyGroup - 1) / kNotifyGroup] = {};
  for (uint32_t d = 0; d < kDrivegroups; ++d) {
    const uint8_t* db = a->buffer(kPageIndex + kInstances + d).host;
    for (uint32_t q = 1; q <= kDgQueues; ++q) {
      const uint32_t head = load32(db + 8 * q + 4);
      // The head is read from the doorbell page; a value past the queue's end would put the reads
      // below outside its region.
      if (head >= kQueueDepth) continue;
      const uint8_t* cq = a->buffer(kDgCqIndex + size_t{kDgQueues} * d + q - 1).host;
      const uint32_t before = (head + kQueueDepth - 1) % kQueueDepth;
      // The phase bit flips with every pass over the queue, so the entry before the head, already
      // consumed, shows the phase to expect. At head 5, an entry 5 with the phase of entry 4 is
      // new. At head 0 the neighbour is the last entry, written a pass earlier, so a new entry
      // differs from it; on a zeroed queue both bits are 0 and nothing is reported.
      const bool same = (load16(cq + 16 * head + 14) & 1) == (load16(cq + 16 * before + 14) & 1);
      if (same == (head != 0)) masks[(q - 1) / kNotifyGroup] |= 1u << ((q - 1) % kNotifyGroup);
    }
  }
  int calls = 0;
  for (uint32_t g = 0; g < std::size(masks); ++g) {
    if (masks[g] == 0) continue;
    // Queue 14 has index 13, so group 1, bit 1, which gives 0x1002. Groups end at 10, so the
    // "nothing" value 0xFFFF cannot arise.
    device_.NotifyRoutine(device_.Context, nullptr, g << 12 | masks[g]);
    ++calls;
  }
  return calls;
}

int KavriDriverDll::notify_once() {
  std::lock_guard<std::mutex> lock(notify_mutex_);
  return notify_locked();
}

void KavriDriverDll::notify_if_auto() {
  std::lock_guard<std::mutex> lock(notify_mutex_);
  if (auto_notify_ && !stop_) notify_locked();
}

void KavriDriverDll::set_auto_notify(bool on) {
  {
    std::lock_guard<std::mutex> lock(notify_mutex_);
    auto_notify_ = on;
  }
  notify_cv_.notify_all();
}

void KavriDriverDll::run_notifications() {
  std::chrono::microseconds wait = kFirstIdleWait;
  std::unique_lock<std::mutex> lock(notify_mutex_);
  while (!stop_) {
    if (!registered_ || !auto_notify_) {
      notify_cv_.wait(lock, [&] { return stop_ || (registered_ && auto_notify_); });
      wait = kFirstIdleWait;
      continue;
    }
    // A round with calls is followed by 20 us of sleep; idle rounds stretch it to 40, 80, 160,
    // 320, 640 and then 1000 us.
    wait = notify_locked() != 0 ? kFirstIdleWait : std::min(wait * 2, kLastIdleWait);
    // The wait gives up the mutex, which lets others register and unregister between rounds. Only
    // stopping cuts it short.
    notify_cv_.wait_for(lock, wait, [&] { return stop_; });
  }
}

namespace {
// One provider for the whole process, not one per machine. Only the pointer is kept, so the
// provider must outlive its use.
std::atomic<const PdObjectProvider*> g_pd_provider{nullptr};
}  // namespace

void set_pd_object_provider(const PdObjectProvider* provider) { g_pd_provider.store(provider); }

const PdObjectProvider* pd_object_provider() { return g_pd_provider.load(); }

}  // namespace sim::raiddrv

// --- the exported functions ----------------------------------------------------------------

namespace {

using sim::raiddrv::KavriDriverDll;

// The library of the current machine's RAID driver; null without one. The machine stays
// alive while kernel code runs on it.
KavriDriverDll* dll() {
  sim::RaidDriver* driver = sim::current()->raid_driver();
  return driver == nullptr ? nullptr : &driver->dll();
}

// A fault rule of the machine's plan on `function`: its error is the status returned.
NTSTATUS injected(const char* function) {
  return static_cast<NTSTATUS>(sim::current()->faults().check(function).error);
}

}  // namespace

extern "C" {

NTSTATUS kavri_register_vir_device(const KAVRI_VIR_DEVICE* device) {
  NTSTATUS status = injected("kavri_register_vir_device");
  if (status == STATUS_SUCCESS) {
    KavriDriverDll* d = dll();
    status = d == nullptr ? STATUS_NO_SUCH_DEVICE : d->register_device(device);
  }
  char detail[32];
  std::snprintf(detail, sizeof detail, "%p", device == nullptr ? nullptr : static_cast<void*>(device->DeviceObject));
  sim::current()->journal().record("kavri_register_vir_device", detail, static_cast<uint32_t>(status));
  return status;
}

VOID kavri_unregister_vir_device(PDEVICE_OBJECT device_object) {
  if (KavriDriverDll* d = dll()) d->unregister_device(device_object);
  char detail[32];
  std::snprintf(detail, sizeof detail, "%p", static_cast<void*>(device_object));
  sim::current()->journal().record("kavri_unregister_vir_device", detail, 0);
}

PVOID kavri_vir_get_dbs_vaddr(ULONG dg_id) {
  KavriDriverDll* d = dll();
  return d == nullptr ? nullptr : d->doorbells(dg_id);
}

PVOID kavri_vir_get_sq_vaddr(ULONG dg_id, ULONG queue_id) {
  KavriDriverDll* d = dll();
  const sim::DmaRegion* r = d == nullptr ? nullptr : d->submission_queue(dg_id, queue_id);
  return r == nullptr ? nullptr : r->host;
}

ULONG64 kavri_vir_get_sq_paddr(ULONG dg_id, ULONG queue_id) {
  KavriDriverDll* d = dll();
  const sim::DmaRegion* r = d == nullptr ? nullptr : d->submission_queue(dg_id, queue_id);
  return r == nullptr ? 0 : r->paddr;
}

PVOID kavri_vir_get_cq_vaddr(ULONG dg_id, ULONG queue_id) {
  KavriDriverDll* d = dll();
  const sim::DmaRegion* r = d == nullptr ? nullptr : d->completion_queue(dg_id, queue_id);
  return r == nullptr ? nullptr : r->host;
}

ULONG64 kavri_vir_get_cq_paddr(ULONG dg_id, ULONG queue_id) {
  KavriDriverDll* d = dll();
  const sim::DmaRegion* r = d == nullptr ? nullptr : d->completion_queue(dg_id, queue_id);
  return r == nullptr ? 0 : r->paddr;
}

NTSTATUS kavri_alloc_pages(ULONG pool_index, ULONG count, PVOID* pages) {
  if (const NTSTATUS status = injected("kavri_alloc_pages"); status != STATUS_SUCCESS) {
    // This path ends before alloc_pages() is reached, so it must itself keep the promise that
    // pages[0] is null on failure.
    if (pages != nullptr) pages[0] = nullptr;
    return status;
  }
  KavriDriverDll* d = dll();
  if (d == nullptr) {
    if (pages != nullptr) pages[0] = nullptr;
    return STATUS_NO_SUCH_DEVICE;
  }
  return d->alloc_pages(pool_index, count, pages);
}

VOID kavri_free_pages(ULONG pool_index, ULONG count, PVOID* pages) {
  if (KavriDriverDll* d = dll()) d->free_pages(pool_index, count, pages);
}

NTSTATUS BuildPhyAddrListFromDmaPool(PULONG64* list, ULONG count, ULONG pool_index, PVOID* pages) {
  if (const NTSTATUS status = injected("BuildPhyAddrListFromDmaPool"); status != STATUS_SUCCESS) {
    if (list != nullptr) *list = nullptr;
    return status;
  }
  KavriDriverDll* d = dll();
  if (d == nullptr) {
    if (list != nullptr) *list = nullptr;
    return STATUS_NO_SUCH_DEVICE;
  }
  return d->list_from_pool(list, count, pool_index, pages);
}

NTSTATUS BuildPhyAddrListByVa(PULONG64* list, PVOID buffer, ULONG page_count, BOOLEAN write) {
  if (const NTSTATUS status = injected("BuildPhyAddrListByVa"); status != STATUS_SUCCESS) {
    if (list != nullptr) *list = nullptr;
    return status;
  }
  KavriDriverDll* d = dll();
  if (d == nullptr) {
    if (list != nullptr) *list = nullptr;
    return STATUS_NO_SUCH_DEVICE;
  }
  return d->list_by_address(list, buffer, page_count);
}

VOID FreePhyAddrList(PULONG64 list) {
  if (KavriDriverDll* d = dll()) d->free_list(list);
}

PDEVICE_OBJECT kavri_get_pd_object_by_id(ULONG pd_id) {
  const sim::raiddrv::PdObjectProvider* p = sim::raiddrv::pd_object_provider();
  return p == nullptr ? nullptr : p->get(p->context, pd_id);
}

// The provider is looked up again here, so an object must be released while the provider that gave
// it is still installed. Without a provider, null is ignored and anything else stops the process.
VOID kavri_release_pd_object(PDEVICE_OBJECT device_object) {
  if (const sim::raiddrv::PdObjectProvider* p = sim::raiddrv::pd_object_provider(); p != nullptr) {
    p->release(p->context, device_object);
    return;
  }
  if (device_object != nullptr) {
    std::fprintf(stderr, "kavridriver_dll: kavri_release_pd_object of an object the library never handed out\n");
    std::abort();
  }
}

VOID DblFw_DoForward(ULONG reserved) {
  if (sim::RaidDriver* driver = sim::current()->raid_driver()) driver->forward_doorbells_once();
}

}  // extern "C"
