#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/machine/hardware_description.h"
#include "sim/raiddrv/block_queues.h"
#include "sim/raiddrv/dma_arena.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/service_sink.h"
#include "sim/win32/device_io.h"

namespace sim {

class Machine;

// How the driver completes requests.
enum class RaidCompletion {
  kAtOnce,   // before DeviceIoControl returns
  kPending,  // ERROR_IO_PENDING, then completed by the driver's completion thread, which
             // takes whatever has gathered and completes it in a shuffled order
  kHeld,     // ERROR_IO_PENDING, then completed when a test calls release_held()
};

// A fault rule of the driver. A request matches when its control code equals `code` (0:
// any request; a service request matches by its outer code). nth 0 hits every match; nth
// n only the nth match counted from the rule's addition, or with `times` k > 1 the k
// matches from the nth on (nth 1, times 3: the first three), and then the rule is used up.
// A hit request is not served when `error` is set: it completes with that error, in the
// rule's completion mode (kAtOnce: DeviceIoControl fails at once; kPending / kHeld: the
// caller sees ERROR_IO_PENDING first). Without an error the request is served and only
// its completion follows the rule's mode.
struct RaidDriverFault {
  uint32_t code = 0;
  uint64_t nth = 0;
  DWORD error = 0;
  RaidCompletion completion = RaidCompletion::kAtOnce;
  uint64_t times = 1;  // with nth != 0: how many matches in a row hit
};

// The requests that hand out an instance id.
enum class RaidIdSource { kIdAlloc, kBlkCreate, kNvmeQuery };

// One drive the driver knows by its instance id (0-31, or the id a test chose).
struct RaidInstanceInfo {
  enum class Kind { kNvme, kBlock, kAllocated };
  uint32_t id = 0;
  Kind kind = Kind::kAllocated;
  size_t controller = 0;          // kNvme: index on the machine's NVMe bus
  uint32_t queues = 0;            // kNvme: I/O queue pairs reported; kBlock: as registered
  std::u16string pdo_name;        // kBlock
  std::optional<uint32_t> dg_id;  // the drive group named by the last reset
  uint64_t resets = 0;
  bool forced_kernel_memory = false;  // kNvme: FORCEKMEM_SET named the controller's NQN
  bool forwarding = false;            // doorbell forwarding is set up
  uint32_t forwarding_queues = 0;
  uint32_t forwarding_dg = 0;
};

struct RaidMemoryMapping {
  uint64_t paddr = 0;
  uint64_t user = 0;  // the host address of the range
  uint64_t length = 0;
};

// The outside RAID kernel driver: its control device (a device interface of class
// {952826E2-F467-4F78-BB22-A3EFC86C4A1D} in the device tree, served at that path) and
// every control request of the product. What each request does here:
//
// - DMAPOOL_GET, PREALLOC_GET: the tables of the DMA arena (dma_arena.h), built on first
//   use.
// - MEM_MAP, MEM_UNMAP: any range of physical memory that lies in one region maps to its
//   host address; a ledger counts the mappings, and an unmap must name one exactly.
// - ID_ALLOC, ID_FREE, BLK_CREATE, BLK_DESTROY, BLK_RESET and PCI_NVME_QUERY share one
//   space of instance ids 0-31, lowest free first, unless a test chose the next id
//   (choose_instance_id). A query gives a bound controller an id that it keeps while it
//   stays bound.
// - BLK_CREATE: a block object on the disk its PDO name designates, whose I/O queue pairs
//   (as many as asked for, 1-65) the block thread serves with reads, writes and flushes
//   of that disk (block_queues.h); BLK_RESET empties them; BLK_DESTROY stops serving them
//   before it returns.
// - PCI_NVME_QUERY: the controller bound to this driver whose NQN is at offset 76; the
//   sectors reported are the namespace less 64 MiB, kept for the product's metadata.
// - PCI_NVME_RESET: disables and re-enables the controller and creates its I/O queue pairs
//   in the preallocated physical-drive queue memory of the instance; PCI_NVME_CTRLER_DISABLE
//   disables it; PCI_NVME_DEALLOC deallocates the whole namespace.
// - DBLFW_SETUP / DBLFW_CLEAR: the doorbells the product writes into the instance's page
//   (queue q's tail at 8q, head at 8q + 4) are copied to the controller's doorbell
//   registers by the forwarding thread (forward_doorbells_once() is one pass of it).
// - PCI_INTERNAL_IO: read, write (any byte range; partial blocks are read, merged and
//   written back) and flush of the instance's namespace; ranges past its end are refused.
// - SEC_SEND / SEC_RECV: Security Send / Receive admin commands to the instance's
//   controller, whose security handler answers.
// - FORCEKMEM_SET, PD_SET_DG_ID: recorded; VERSION_GET, CPUNR_GET: from the description.
// - IOCTL_MINIPORT_PROCESS_SERVICE_IRP: handed to the service sink (RecordingServiceSink,
//   which keeps the miniport's state words, until the miniport stand-in replaces it).
// Any other code fails with ERROR_INVALID_FUNCTION; a short input with
// ERROR_INVALID_PARAMETER; a short output with ERROR_INSUFFICIENT_BUFFER; an instance that
// is not of the right kind with ERROR_INVALID_PARAMETER; a controller that left the driver
// or vanished with ERROR_DEVICE_NOT_CONNECTED; a failed NVMe command with ERROR_IO_DEVICE
// (ERROR_NOT_SUPPORTED for an opcode the controller does not know).
//
// Completion: every request completes in the driver's mode (set_completion) unless a
// fault rule names another one. Service requests are the sink's to complete: only fault
// rules with an error apply to them.
//
// Locks: mutex_ covers the instance table, the ledger, the recorded names, the arena and
// the fault rules; controller commands run outside it, serialised per controller by
// controller_mutexes_ where they change the controller's state. completion_mutex_ covers
// the pending and held requests; forward_mutex_ the forwarding table; block_mutex_ the
// block objects' queues, held for a whole pass of the block thread (so a reset or destroy
// waits for the pass). Where two are held, mutex_ is taken first. A request is completed
// with no lock held.
class RaidDriver : public DeviceHandler {
 public:
  // Registers the control device in the machine's device tree and device registry.
  static std::shared_ptr<RaidDriver> create(Machine& machine, const RaidDriverDesc& desc, std::string* error);
  ~RaidDriver() override;

  void control(std::shared_ptr<IoRequest> request) override;
  // Stops both threads and completes every pending or held request with
  // ERROR_OPERATION_ABORTED. Idempotent; later requests fail the same way.
  void shut_down() override;

  const RaidDriverDesc& desc() const { return desc_; }
  // The NUMA nodes it has pools for: the description's, else node 0 and every
  // node of the NVMe controllers.
  const std::vector<uint32_t>& nodes() const { return nodes_; }

  // A test's edit of the driver's replies: runs on the output of every request with this
  // control code that the driver served successfully (the bytes it returns), before the
  // request completes, on the serving thread and without the driver's locks. A null hook
  // removes the one set. Service requests are the sink's and never reach a hook.
  using ReplyHook = std::function<void(std::span<uint8_t> reply)>;
  void set_reply_hook(uint32_t code, ReplyHook hook);

  // The next request of that kind that hands out a new id gives `id` instead of the lowest
  // free one (a query of a controller that already has its id keeps it). Any value, 32 and
  // above too: such an id has no preallocated queue memory, so PCI_NVME_RESET and
  // DBLFW_SETUP refuse it (ERROR_INVALID_PARAMETER) and a block object on it is never
  // served; everything else, ID_FREE and BLK_DESTROY among it, works. Used by one request;
  // a chosen id already in use fails that request with ERROR_NO_SYSTEM_RESOURCES.
  void choose_instance_id(RaidIdSource source, uint32_t id);

  // Faults and completion.
  void add_fault(const RaidDriverFault& fault);
  void clear_faults();
  // The mode of every request that no fault rule hits.
  void set_completion(RaidCompletion mode);
  size_t held_count() const;
  // Completes the held request at `index` (0: the oldest still held). False when there is
  // none.
  bool release_held(size_t index);
  // Completions the completion thread made out of the order of their requests.
  uint64_t out_of_order_completions() const;

  // What the driver holds, for tests.
  std::vector<RaidMemoryMapping> mappings() const;
  std::vector<RaidInstanceInfo> instances() const;
  std::optional<RaidInstanceInfo> instance(uint32_t id) const;
  bool forced_kernel_memory(std::string_view nqn) const;
  std::optional<uint32_t> drive_group_of(std::string_view identifier) const;
  // The arena, built on first use; null when the memory refused it.
  const raiddrv::DmaArena* arena();

  void set_service_sink(std::shared_ptr<ServiceRequestSink> sink);
  std::shared_ptr<ServiceRequestSink> service_sink() const;

  // The export library the virtual miniport links (kavridriver_dll.h), over this driver's
  // arena.
  raiddrv::KavriDriverDll& dll() { return *dll_; }

  // One pass of doorbell forwarding; returns the doorbells it copied.
  int forward_doorbells_once();
  // One pass of the block thread over every block object's queues; returns the commands
  // it executed.
  int serve_block_queues_once();
  // Commands the block object of `instance` took from its queues, by opcode; 0 for an
  // instance without one.
  uint64_t block_commands(uint32_t instance, uint8_t opcode) const;

 private:
  struct Instance {
    RaidInstanceInfo::Kind kind = RaidInstanceInfo::Kind::kAllocated;
    size_t controller = 0;
    uint32_t queues = 0;
    std::u16string pdo_name;
    std::optional<uint32_t> dg_id;
    uint64_t resets = 0;
  };
  struct Forwarding {
    uint32_t instance = 0;
    size_t controller = 0;
    uint32_t queues = 0;
    uint32_t dg = 0;
    uint8_t* page = nullptr;     // the instance's host page
    std::vector<uint32_t> last;  // by doorbell: 2q tail, 2q + 1 head
  };
  struct Outcome {
    DWORD error = 0;
    DWORD bytes = 0;
  };
  struct Deferred {
    std::shared_ptr<IoRequest> request;
    Outcome outcome;
    uint64_t seq = 0;
  };
  struct FaultRule {
    RaidDriverFault fault;
    uint64_t seen = 0;
  };
  struct AdminQueues {
    DmaRegion sq;
    DmaRegion cq;
  };

  RaidDriver(Machine& machine, const RaidDriverDesc& desc);

  // Serving, by request kind. Each returns the outcome; the output is in the request.
  Outcome serve(IoRequest& request);
  Outcome pool_get(IoRequest& r);
  Outcome prealloc_get(IoRequest& r);
  Outcome mem_map(IoRequest& r);
  Outcome mem_unmap(IoRequest& r);
  Outcome nvme_query(IoRequest& r);
  Outcome nvme_dealloc(IoRequest& r);
  Outcome nvme_reset(IoRequest& r);
  Outcome nvme_disable(IoRequest& r);
  Outcome id_alloc(IoRequest& r);
  Outcome id_free(IoRequest& r);
  Outcome blk_create(IoRequest& r);
  Outcome blk_destroy(IoRequest& r);
  Outcome blk_reset(IoRequest& r);
  Outcome dblfw_setup(IoRequest& r);
  Outcome dblfw_clear(IoRequest& r);
  Outcome version_get(IoRequest& r);
  Outcome cpunr_get(IoRequest& r);
  Outcome forcekmem_set(IoRequest& r);
  Outcome internal_io(IoRequest& r);
  Outcome security(IoRequest& r, bool send);
  Outcome pd_set_dg_id(IoRequest& r);

  const raiddrv::DmaArena* arena_locked();
  // A new instance (kAllocated) at the id chosen for `source`, else the lowest free one.
  std::optional<uint32_t> allocate_instance_locked(RaidIdSource source);
  Instance* find_instance_locked(uint32_t id, RaidInstanceInfo::Kind kind);
  void reclaim_unbound_locked();
  // The NVMe controller behind an instance that is still bound and present: 0 with its
  // index (and the queue pairs the query reported), or the error to fail with.
  DWORD nvme_instance(uint32_t id, size_t* controller, uint32_t* queues = nullptr);
  DWORD reset_controller(size_t controller, uint32_t instance, uint32_t queues, uint32_t entries);
  DWORD set_enabled(size_t controller, bool enable);
  void stop_forwarding(uint32_t instance);

  std::optional<RaidDriverFault> match_fault_locked(uint32_t code);
  void finish(std::shared_ptr<IoRequest> request, Outcome outcome, RaidCompletion mode);
  void run_completions();
  void run_forwarding();
  void run_block_queues();

  Machine& machine_;
  const RaidDriverDesc desc_;
  std::vector<uint32_t> nodes_;  // constant after construction

  mutable std::mutex mutex_;
  std::unique_ptr<raiddrv::DmaArena> arena_;                   // guarded by mutex_
  std::map<uint32_t, Instance> instances_;                     // guarded by mutex_
  std::map<RaidIdSource, uint32_t> chosen_ids_;                // guarded by mutex_
  std::list<RaidMemoryMapping> mappings_;                      // guarded by mutex_
  std::set<std::string> forced_kmem_;                          // guarded by mutex_
  std::vector<std::pair<std::string, uint32_t>> dg_of_drive_;  // guarded by mutex_
  std::list<FaultRule> faults_;                                // guarded by mutex_
  std::map<uint32_t, ReplyHook> reply_hooks_;                  // guarded by mutex_
  RaidCompletion mode_ = RaidCompletion::kAtOnce;              // guarded by mutex_
  std::shared_ptr<ServiceRequestSink> sink_;                   // guarded by mutex_
  bool stopped_ = false;                                       // guarded by mutex_

  std::vector<std::unique_ptr<std::mutex>> controller_mutexes_;  // by controller index
  std::vector<std::optional<AdminQueues>> admin_queues_;         // by controller; its controller mutex

  mutable std::mutex completion_mutex_;
  std::condition_variable completion_cv_;
  std::deque<Deferred> pending_;       // guarded by completion_mutex_
  std::deque<Deferred> held_;          // guarded by completion_mutex_
  uint64_t next_seq_ = 1;              // guarded by completion_mutex_
  uint64_t last_completed_seq_ = 0;    // guarded by completion_mutex_
  uint64_t out_of_order_ = 0;          // guarded by completion_mutex_
  bool stop_completions_ = false;      // guarded by completion_mutex_
  std::mt19937_64 shuffle_{20240101};  // completion thread only
  std::thread completion_thread_;

  mutable std::mutex forward_mutex_;
  std::condition_variable forward_cv_;
  std::vector<Forwarding> forwarding_;   // guarded by forward_mutex_
  bool stop_forwarding_thread_ = false;  // guarded by forward_mutex_
  std::thread forward_thread_;

  mutable std::mutex block_mutex_;
  std::condition_variable block_cv_;
  std::map<uint32_t, std::unique_ptr<raiddrv::BlockQueues>> block_queues_;  // by instance; guarded by block_mutex_
  bool stop_block_thread_ = false;                                           // guarded by block_mutex_
  std::thread block_thread_;

  // Last: its notification thread reads the arena, so it goes first.
  std::unique_ptr<raiddrv::KavriDriverDll> dll_;
};

}  // namespace sim
