#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/memory/physical_memory.h"
#include "sim/nvme/completion_ring.h"
#include "sim/nvme/prp.h"

namespace sim {
class StorageStack;
}

namespace sim::raiddrv {

// The I/O queue pairs of one block object of the RAID driver (a SCSI disk, a fabric
// namespace or any block device registered with BLK_CREATE), served like an NVMe
// instance's queues so that the product's GPU kernels treat both alike:
//
// - queue pair q (1..queues) lives in the instance's preallocated physical-drive queue
//   memory, 512 submission entries of 64 bytes and 512 completion entries of 16 bytes;
// - the doorbells are the instance's page with stride 4: q's submission tail at 8q, its
//   completion head at 8q + 4, read with acquire loads;
// - Read, Write and Flush of namespace 1 (Flush also with the broadcast id) in 512-byte
//   sectors, data by PRP1/PRP2 and PRP lists in 4096-byte pages; everything else is
//   Invalid Opcode (Write Zeroes and Dataset Management included), fused commands and SGLs
//   Invalid Field;
// - the disk is looked up by its PDO name in the storage stack for every command; a disk
//   that is gone fails the command with Namespace Not Ready (DNR), a failed transfer with
//   Write Fault or Unrecovered Read Error;
// - a completion is posted only where the host's completion head leaves room; a queue
//   whose completion queue is full is not fetched from.
//
// States: serving (after construction and after reset()) --a doorbell outside its queue,
// or a completion head past the tail--> stopped (nothing is fetched, a log line says why)
// --reset()--> serving.
//
// Not thread-safe: the driver calls it under its block lock; commands() alone may be read
// from any thread.
class BlockQueues {
 public:
  struct QueueMemory {
    DmaRegion sq;
    DmaRegion cq;
  };

  // `queue_memory` holds pair 1 first; `page` is the instance's doorbell page. Starts
  // with every queue empty (as after reset()).
  BlockQueues(const PhysicalMemory& memory, const StorageStack& storage, std::u16string pdo_name, uint32_t instance,
              std::vector<QueueMemory> queue_memory, uint8_t* page);

  // Empties every queue: queue memory zeroed, heads and tails 0, phase tag 1, the
  // doorbells in the page 0.
  void reset();
  // One pass: up to a burst of commands from each queue whose tail moved, each executed
  // and completed. Returns the commands done.
  int serve_once();

  const std::u16string& pdo_name() const { return pdo_name_; }
  // Commands taken from the queues since construction, by opcode, whatever their outcome.
  uint64_t commands(uint8_t opcode) const { return commands_[opcode].load(std::memory_order_relaxed); }
  bool stopped() const { return stopped_; }

 private:
  struct Queue {
    uint8_t* sq = nullptr;
    uint32_t sq_head = 0;
    nvme::CompletionRing cq;
  };

  int serve_queue(uint16_t qid, Queue& q);
  // Executes one submission entry: its status field (0: success).
  uint16_t execute(const uint8_t* sqe);
  uint16_t read_write(const uint8_t* sqe, bool write);
  uint32_t doorbell(uint32_t offset) const;
  void stop(const std::string& why);

  const PhysicalMemory& memory_;
  const StorageStack& storage_;
  const std::u16string pdo_name_;
  const uint32_t instance_;
  const std::vector<QueueMemory> memory_regions_;
  uint8_t* const page_;
  std::vector<Queue> queues_;  // index qid - 1
  bool stopped_ = false;
  std::vector<DmaSegment> segments_;
  std::vector<uint8_t> staging_;
  std::array<std::atomic<uint64_t>, 256> commands_{};
};

}  // namespace sim::raiddrv
