#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/memory/physical_memory.h"

namespace sim {
class RaidDriver;
}

namespace sim::raiddrv {

// The status half-word of a completion entry, without the phase bit.
constexpr uint16_t cqe_status(uint8_t type, uint8_t code, bool dnr) {
  return static_cast<uint16_t>(code << 1 | (type & 7) << 9 | (dnr ? 1 << 15 : 0));
}

// For tests: the engine on the other side of the drive groups' queues (the export library's
// queues, kavridriver_dll.h), serving reads, writes and flushes into an in-memory image per
// drive group (4096-byte blocks; blocks never written read as zeros).
//
// A pass (step()) looks at every queue of the four groups: it takes the entries between its
// SQ head and the SQ tail doorbell, and posts the completions that are due, each only while
// the completion queue has room by the CQ head doorbell; an entry carries the SQ head as far
// as commands have been taken, and its status half-word (with the phase bit) is written last.
// Data move when a command completes, so a delayed or held command's DMA happens late, as an
// engine's would. PRPs are read as the miniport builds them: PRP1 (dword aligned), then PRP2 as
// a data page or, when more than one page remains, a one-page PRP list; a list pointer with
// low bits (pool + 1) is a host address of that node's kernel pool (as kavri_alloc_pages
// gives them), one without them a physical address.
//
// Every DMA range (data pages and list pages) must be live: pages of a kernel pool that the
// export library has handed out, or a live region of physical memory that is not the RAID
// driver's arena (queues, the IPC page, page tables and GPU pools are no data buffers). A
// range that is not, or a malformed PRP, is reported as a fault and the command fails with
// Data Transfer Error (0x04) or PRP Offset Invalid (0x13), both with Do Not Retry, moving
// nothing. A command whose CID is that of a command of the same queue not yet completed is
// reported and served all the same.
//
// An entry is taken by setting kEntryTaken in its first word (opcode, flags, CID) by
// compare-and-swap; one whose first word already carries kEntryWithdrawn (the miniport took
// it back) is completed with kWithdrawn at once, moving nothing.
//
// Queues start at SQ head 0, CQ tail 0, phase 1. A group whose queues are set up again (made,
// deleted and made, or reset) must be announced with reset(), which forgets what the consumer
// held of it.
//
// A volatile write cache (set_volatile_cache) makes a completed write durable only once a
// flush taken after that write completed has completed; power_cut() drops what is not durable
// and hands the durable images over to the consumer of the restarted machine.
//
// Thread-safe: one mutex covers everything, held through a pass; run() serves from a thread
// of its own (backing off from 20 us to 1 ms while idle), step() serves from the caller's.
class DgQueueConsumer {
 public:
  static constexpr uint32_t kDriveGroups = 4;
  static constexpr uint32_t kQueues = 128;
  static constexpr uint32_t kDepth = 1024;
  static constexpr uint32_t kBlockSize = 4096;

  static constexpr uint16_t kDataTransferError = cqe_status(0, 0x04, true);
  static constexpr uint16_t kPrpOffsetInvalid = cqe_status(0, 0x13, true);
  static constexpr uint16_t kInvalidOpcode = cqe_status(0, 0x01, true);
  static constexpr uint16_t kLbaOutOfRange = cqe_status(0, 0x80, true);
  static constexpr uint16_t kWithdrawn = cqe_status(0, 0x07, true);
  static constexpr uint32_t kEntryTaken = 0x0400;
  static constexpr uint32_t kEntryWithdrawn = 0x0800;

  struct Command {
    uint32_t dg = 0;
    uint32_t queue = 0;  // 1-128
    uint16_t slot = 0;   // its SQ entry
    uint16_t cid = 0;
    uint8_t opcode = 0;
    uint64_t prp1 = 0;
    uint64_t prp2 = 0;
    uint64_t slba = 0;
    uint32_t blocks = 0;
  };

  enum class FaultKind {
    kDmaOutside,      // a range outside every live buffer, or inside the arena's own memory
    kDmaNotOut,       // a kernel-pool range with a page not handed out (or the page table)
    kBadPrp,          // misaligned entry, a list pointer of no pool, a list longer than a page
    kReusedCid,       // a CID already outstanding in its queue
    kBadDoorbell,     // an SQ tail at or beyond the queue depth (the queue is not served)
  };
  struct Fault {
    FaultKind kind;
    uint32_t dg = 0;
    uint32_t queue = 0;
    uint16_t cid = 0;
    uint64_t address = 0;
    std::string text;
  };

  // What outlives a power cut: the durable image of every group (block -> its 4096 bytes).
  struct Media {
    std::map<uint64_t, std::vector<uint8_t>> groups[kDriveGroups];
  };

  DgQueueConsumer(RaidDriver& driver, PhysicalMemory& memory);
  // A consumer whose images start as `media` (those of a machine before its power cut).
  DgQueueConsumer(RaidDriver& driver, PhysicalMemory& memory, Media media);
  ~DgQueueConsumer();
  DgQueueConsumer(const DgQueueConsumer&) = delete;
  DgQueueConsumer& operator=(const DgQueueConsumer&) = delete;

  // One pass; the number of completion entries posted.
  int step();
  // Passes from a thread of the consumer's until halt() (the destructor halts too).
  void run();
  void halt();

  // --- controls (each takes effect from the next pass) ---
  // Commands complete no earlier than `steps` passes after the pass that took them.
  void set_delay(uint32_t steps);
  // While on, commands taken are held until released (they still count as outstanding).
  void set_hold(bool on);
  // The commands held, in the order taken.
  std::vector<Command> held() const;
  // Lets the held command at `index` of held() complete at the next pass; false when none.
  bool release(size_t index);
  void release_all();
  // Commands due in one pass complete in an order shuffled by this seed; 0: in order.
  void set_reorder(uint64_t seed);
  // While stopped, passes take no entries and post no completions.
  void set_stopped(bool on);
  // The next `count` commands taken complete with `status` (cqe_status()), moving no data.
  void fail_next(uint16_t status, uint32_t count = 1);
  // Posts at the next pass a completion entry for `cid` that no command carries.
  void inject_completion(uint32_t dg, uint32_t queue, uint16_t cid, uint16_t status = 0);
  // The group's queues were set up again: forget its commands and start at head 0, phase 1.
  void reset(uint32_t dg);

  // --- the volatile cache and the power ---
  // While on, a completed write is seen by reads at once but becomes durable only when a
  // flush taken after its completion completes successfully. Switching it off writes the
  // cache out (every completed write is durable from then on). Off at construction.
  void set_volatile_cache(bool on);
  // The power goes: the serving thread stops; commands taken and not completed, entries not
  // taken and completed writes not yet durable are lost, the images are what was durable, and
  // the consumer serves nothing from then on (its machine restarts without it). The durable
  // images, for the consumer of the restarted machine.
  Media power_cut();
  // Blocks written and not yet durable, of every group.
  size_t volatile_blocks() const;

  // --- what it saw ---
  std::vector<Fault> faults() const;
  std::vector<Fault> take_faults();
  size_t outstanding() const;   // taken, not yet completed (held ones included)
  uint64_t taken() const;       // commands taken since construction
  uint64_t completed() const;   // completion entries of commands posted since construction

  // The image of a group (what reads see): `blocks` blocks from `lba`; write_image takes
  // whole blocks, durable at once.
  std::vector<uint8_t> read_image(uint32_t dg, uint64_t lba, uint32_t blocks) const;
  void write_image(uint32_t dg, uint64_t lba, const std::vector<uint8_t>& bytes);

 private:
  struct Pending {
    Command command;
    uint64_t due = 0;   // pass number
    uint64_t covers = 0;  // a flush: the group's writes completed when it was taken
    bool held = false;
    bool failed = false;  // completes with `status`, moving nothing
    uint16_t status = 0;
  };
  struct Post {
    uint16_t cid = 0;
    uint16_t status = 0;
  };
  struct Queue {
    uint16_t sq_head = 0;
    uint16_t cq_tail = 0;
    uint16_t phase = 1;
    bool bad_doorbell = false;
    std::vector<Pending> pending;   // in the order taken
    std::vector<Post> injected;
  };
  struct Region {
    uint64_t paddr = 0;
    uint64_t end = 0;
  };
  struct Segment {
    uint64_t paddr = 0;
    uint32_t length = 0;
  };
  // A block written into the volatile cache by the group's `sequence`th completed write.
  struct Unflushed {
    uint64_t sequence = 0;
    uint64_t lba = 0;
    std::vector<uint8_t> bytes;
  };

  int step_locked();
  void take_locked(uint32_t dg, uint32_t queue, Queue& q, const uint8_t* doorbells);
  int post_locked(uint32_t dg, uint32_t queue, Queue& q, uint8_t* doorbells);
  // Moves the command's data; the status to complete it with.
  uint16_t execute_locked(const Pending& p);
  // The transfer's pieces by its PRPs; 0, or the status that fails the command.
  uint16_t segments_locked(const Command& c, std::vector<Segment>* out);
  bool live_locked(const Command& c, uint64_t paddr, uint64_t length, const char* what);
  void fault_locked(FaultKind kind, const Command& c, uint64_t address, std::string text);
  void write_cqe(uint32_t dg, uint32_t queue, Queue& q, uint16_t cid, uint16_t status);
  void build_arena_map();
  void serve();

  RaidDriver& driver_;
  PhysicalMemory& memory_;

  mutable std::mutex mutex_;
  std::vector<Region> arena_regions_;  // sorted; built on first use
  bool arena_mapped_ = false;
  Queue queues_[kDriveGroups][kQueues];
  std::map<uint64_t, std::vector<uint8_t>> images_[kDriveGroups];   // what reads see
  std::map<uint64_t, std::vector<uint8_t>> durable_[kDriveGroups];  // what a power cut keeps
  std::vector<Unflushed> unflushed_[kDriveGroups];                   // in completion order
  uint64_t writes_completed_[kDriveGroups] = {};
  bool volatile_cache_ = false;
  bool powered_off_ = false;
  std::vector<Fault> faults_;
  uint64_t pass_ = 0;
  uint32_t delay_ = 0;
  bool hold_ = false;
  bool stopped_ = false;
  uint64_t reorder_seed_ = 0;
  std::mt19937_64 rng_;
  uint16_t fail_status_ = 0;
  uint32_t fail_count_ = 0;
  uint64_t taken_ = 0;
  uint64_t completed_ = 0;

  std::condition_variable cv_;
  bool halting_ = false;
  std::thread thread_;
};

}  // namespace sim::raiddrv
