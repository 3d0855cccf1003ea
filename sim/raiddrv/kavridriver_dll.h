#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sim/memory/physical_memory.h"
#include "sim/raiddrv/kavridriver.h"

namespace sim {
class RaidDriver;
}

namespace sim::raiddrv {

class DmaArena;

// The RAID driver's export library for the virtual miniport (the functions of
// kavridriver.h act on the current machine's instance, RaidDriver::dll()), over the
// driver's DMA arena:
//
// - Queues: drive group d, queue q are the arena's preallocated buffers: SQ at
//   kDgSqIndex + 128d + q - 1, CQ at kDgCqIndex + 128d + q - 1; the doorbell array is the
//   page at kPageIndex + 32 + d.
// - Pages: the kernel pool of each NUMA node less its page table. A ledger per pool knows
//   which pages are out; pages are poisoned when handed out and when given back, so a
//   reader of a page it does not own sees kPoison bytes. Giving back a page that is not
//   out stops the process (a fault of the kernel code, as a bug check would be).
// - Physical address lists: from the ledger for pool pages, from the machine's physical
//   memory (PhysicalMemory::physical) for any other buffer. Lists are counted until freed.
// - Notification: a pass (notify_once()) calls the registered routine once per group of
//   12 queue indexes, with the mask of the queues whose completion queue holds an entry
//   at its CQ head that the engine has written and the miniport not consumed. It keeps no
//   state: the entry at the head is new when its phase bit equals that of the entry before
//   it, except at index 0, where it must differ (a queue set-up zeroes its completion queue
//   and doorbells, so a fresh queue reads as empty). The head is the CQ head doorbell the
//   miniport last wrote. The library's notification thread runs passes while a device is
//   registered (backing off from 20 us to 1 ms when nothing is found); tests stop it with
//   set_auto_notify(false) and call notify_once() themselves. The machine's GPU runner
//   also runs a pass after each of its rounds (notify_if_auto()).
//
// Locks: ledger_mutex_ covers the pool ledgers and the list ledger; notify_mutex_ the
// registration, and is held while the routine runs, so unregistering waits for a running
// notification. Never both.
class KavriDriverDll {
 public:
  static constexpr uint8_t kPoison = 0xA5;
  static constexpr uint32_t kQueueDepth = 1024;

  KavriDriverDll(RaidDriver& driver, PhysicalMemory& memory);
  ~KavriDriverDll();
  KavriDriverDll(const KavriDriverDll&) = delete;
  KavriDriverDll& operator=(const KavriDriverDll&) = delete;

  NTSTATUS register_device(const KAVRI_VIR_DEVICE* device);
  void unregister_device(PDEVICE_OBJECT device_object);
  bool registered() const;

  // Null when the drive group or queue id is out of range or the arena is missing.
  uint8_t* doorbells(uint32_t dg_id);
  const DmaRegion* submission_queue(uint32_t dg_id, uint32_t queue_id);
  const DmaRegion* completion_queue(uint32_t dg_id, uint32_t queue_id);

  NTSTATUS alloc_pages(uint32_t pool_index, uint32_t count, PVOID* pages);
  void free_pages(uint32_t pool_index, uint32_t count, PVOID* pages);
  NTSTATUS list_from_pool(PULONG64* list, uint32_t count, uint32_t pool_index, PVOID* pages);
  NTSTATUS list_by_address(PULONG64* list, PVOID buffer, uint32_t page_count);
  void free_list(PULONG64 list);

  // The ledger, for tests: pages out and pages free of a pool (0 for no such pool), lists
  // not yet freed.
  uint32_t pages_out(uint32_t pool_index);
  uint32_t pages_free(uint32_t pool_index);
  size_t lists_out() const;

  // Where the physical range [paddr, paddr + length) lies as far as the kernel pools go:
  // kNotPool when it touches no kernel pool; kOut when every page it covers is handed out;
  // kNotOut otherwise (a page not handed out, the page table, or running off the pool). For
  // engines that check their DMA.
  enum class PoolRange { kNotPool, kOut, kNotOut };
  PoolRange pool_range(uint64_t paddr, uint64_t length);

  // One notification pass; the number of calls of the routine it made.
  int notify_once();
  // A pass now while passes are automatic, for an engine that may have just written
  // completions (so the miniport hears of them without waiting out the thread's back-off).
  void notify_if_auto();
  void set_auto_notify(bool on);

 private:
  struct PoolLedger {
    uint32_t node = 0;
    uint8_t* host = nullptr;
    uint64_t paddr = 0;
    uint32_t pages = 0;           // pages that may be handed out (the page table excluded)
    uint32_t region_pages = 0;    // the whole pool, page table included
    std::vector<uint32_t> free;   // page numbers; the next handed out is at the back
    std::vector<uint8_t> out;     // by page number
  };

  const DmaArena* arena();
  // The pool's ledger, built on first use; null for no such pool. ledger_mutex_ held.
  PoolLedger* ledger_locked(uint32_t pool_index);
  // The page number of a host address inside the pool, or -1.
  static int64_t page_of(const PoolLedger& pool, const void* page);
  int notify_locked();
  void run_notifications();

  RaidDriver& driver_;
  PhysicalMemory& memory_;
  std::atomic<const DmaArena*> arena_{nullptr};

  mutable std::mutex ledger_mutex_;
  std::vector<PoolLedger> ledgers_;  // guarded by ledger_mutex_
  bool ledgers_built_ = false;       // guarded by ledger_mutex_
  std::set<PULONG64> lists_;         // guarded by ledger_mutex_

  mutable std::mutex notify_mutex_;
  std::condition_variable notify_cv_;
  KAVRI_VIR_DEVICE device_{};  // guarded by notify_mutex_
  bool registered_ = false;    // guarded by notify_mutex_
  bool auto_notify_ = true;    // guarded by notify_mutex_
  bool stop_ = false;          // guarded by notify_mutex_
  std::thread notify_thread_;
};

// Who answers kavri_get_pd_object_by_id and kavri_release_pd_object: the simulated kernel
// installs its drive objects for its lifetime (sim/storport/pd_objects.h); without one the
// library has no drive objects.
struct PdObjectProvider {
  void* context = nullptr;
  PDEVICE_OBJECT (*get)(void* context, ULONG id) = nullptr;
  void (*release)(void* context, PDEVICE_OBJECT device) = nullptr;
};
void set_pd_object_provider(const PdObjectProvider* provider);
const PdObjectProvider* pd_object_provider();

}  // namespace sim::raiddrv
