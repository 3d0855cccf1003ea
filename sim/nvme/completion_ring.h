#pragma once

#include <atomic>
#include <cstdint>

#include "sim/nvme/nvme_defs.h"

namespace sim::nvme {

// The device's side of a completion queue in host memory: where the next entry goes, the
// head the host last reported and the phase tag of the current pass through the ring.
// Shared by the NVMe controller model and the RAID driver's block objects, which serve
// queues of the same layout. Not thread-safe: its owner serialises it.
struct CompletionRing {
  uint8_t* base = nullptr;
  uint32_t size = 0;
  uint32_t tail = 0;
  uint32_t head = 0;
  bool phase = true;

  // Takes the head the host wrote to the queue's doorbell. False, leaving the ring as it
  // was, when the value lies outside the queue or moves past the entries posted (the
  // host's fault).
  bool take_head(uint32_t doorbell) {
    const uint32_t outstanding = (tail + size - head) % size;
    const uint32_t consumed = (doorbell + size - head) % size;
    if (doorbell >= size || consumed > outstanding) return false;
    head = doorbell;
    return true;
  }
  bool full() const { return (tail + 1) % size == head; }

  // Posts one entry. The host takes an entry as new when its phase tag flips, so the dword
  // holding the tag is stored last, with release ordering.
  void post(uint32_t dw0, uint16_t sq_head, uint16_t sq_id, uint16_t cid, uint16_t status) {
    uint8_t* e = base + uint64_t{tail} * kCqeSize;
    put32(e + kCqeDw0, dw0);
    put32(e + 4, 0);
    put16(e + kCqeSqHead, sq_head);
    put16(e + kCqeSqId, sq_id);
    const uint32_t dw3 = cid | (phase ? 1u << 16 : 0u) | (uint32_t{status} << 17);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(e + kCqeDw3)).store(dw3, std::memory_order_release);
    tail = (tail + 1) % size;
    if (tail == 0) phase = !phase;
  }
};

}  // namespace sim::nvme
