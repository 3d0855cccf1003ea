#pragma once

// A test's stand-in for the engine behind the drive groups' queues (not thread-safe: one
// thread drives it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "port/kavridriver.h"
#include "sim/memory/physical_memory.h"

namespace lumport_test {

// The engine behind the queues, as far as a test needs one: takes the commands of a queue,
// moves their data between the PRPs and an image of drive group 0, and completes them.
class TestEngine {
 public:
  struct Command {
    uint8_t opcode = 0;
    uint16_t cid = 0;
    uint64_t prp1 = 0;
    uint64_t prp2 = 0;
    uint64_t slba = 0;
    uint32_t blocks = 0;
  };

  // The flags of an entry's first word, and how a withdrawn entry completes (Command Abort
  // Requested, Do Not Retry).
  static constexpr uint32_t kEntryTaken = 0x0400;
  static constexpr uint32_t kEntryWithdrawn = 0x0800;
  static constexpr uint16_t kWithdrawnStatus = 0x07 << 1 | 1 << 15;

  explicit TestEngine(sim::PhysicalMemory& memory) : memory_(memory), image_(64 * 4096, 0) {}

  // The commands submitted to queue `qid` of drive group `dg` since the last call; waits
  // (bounded) for at least `at_least` (0: looks once).
  std::vector<Command> fetch(uint32_t dg, uint32_t qid, size_t at_least = 1) {
    Queue& q = queues_[{dg, qid}];
    std::vector<Command> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      auto* db = static_cast<uint8_t*>(kavri_vir_get_dbs_vaddr(dg));
      const uint32_t tail = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(db + 8 * qid)).load(std::memory_order_acquire);
      auto* sq = static_cast<uint8_t*>(kavri_vir_get_sq_vaddr(dg, qid));
      while (q.sq_head != tail) {
        uint8_t* e = sq + 64 * q.sq_head;
        // Taken as the engine takes it; one the miniport took back completes at once.
        std::atomic_ref<uint32_t> first(*reinterpret_cast<uint32_t*>(e));
        uint32_t seen = first.load(std::memory_order_acquire);
        while ((seen & kEntryWithdrawn) == 0 &&
               !first.compare_exchange_weak(seen, seen | kEntryTaken, std::memory_order_acq_rel)) {
        }
        if ((seen & kEntryWithdrawn) != 0) {
          q.sq_head = static_cast<uint16_t>((q.sq_head + 1) % 1024);
          complete(dg, qid, static_cast<uint16_t>(seen >> 16), kWithdrawnStatus);
          continue;
        }
        Command c;
        // Opcode and CID from the word as taken: the miniport may still try to take the
        // entry back (a compare-and-swap on that word), so it is not read again plainly.
        c.opcode = static_cast<uint8_t>(seen & 0xFF);
        c.cid = static_cast<uint16_t>(seen >> 16);
        std::memcpy(&c.prp1, e + 24, 8);
        std::memcpy(&c.prp2, e + 32, 8);
        std::memcpy(&c.slba, e + 40, 8);
        uint32_t nlb;
        std::memcpy(&nlb, e + 48, 4);
        c.blocks = nlb + 1;
        out.push_back(c);
        q.sq_head = static_cast<uint16_t>((q.sq_head + 1) % 1024);
      }
      if (out.size() < at_least) std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (out.size() < at_least && std::chrono::steady_clock::now() < deadline);
    return out;
  }

  // The data pages of a command by their PRPs; empty when an address is not memory.
  std::vector<uint8_t*> pages(const Command& c) {
    std::vector<uint64_t> addresses = {c.prp1};
    if (c.blocks == 2) addresses.push_back(c.prp2);
    if (c.blocks > 2) {
      const auto* list = reinterpret_cast<const uint64_t*>(c.prp2 & ~uint64_t{0xFFF});
      for (uint32_t i = 0; i + 1 < c.blocks; ++i) addresses.push_back(list[i]);
    }
    std::vector<uint8_t*> out;
    for (uint64_t a : addresses) {
      uint8_t* host = memory_.translate(a, 4096);
      if (host == nullptr) return {};
      out.push_back(host);
    }
    return out;
  }

  bool transfer(const Command& c) {
    const std::vector<uint8_t*> p = pages(c);
    if (p.size() != c.blocks || (c.slba + c.blocks) * 4096 > image_.size()) return false;
    for (uint32_t i = 0; i < c.blocks; ++i) {
      uint8_t* block = image_.data() + (c.slba + i) * 4096;
      if (c.opcode == 0x01) std::memcpy(block, p[i], 4096);
      if (c.opcode == 0x02) std::memcpy(p[i], block, 4096);
    }
    return true;
  }

  // status: the status field without the phase (SC << 1 | SCT << 9 | DNR << 15).
  void complete(uint32_t dg, uint32_t qid, uint16_t cid, uint16_t status = 0) {
    Queue& q = queues_[{dg, qid}];
    auto* e = static_cast<uint8_t*>(kavri_vir_get_cq_vaddr(dg, qid)) + 16 * q.cq_tail;
    std::memset(e, 0, 14);
    std::memcpy(e + 8, &q.sq_head, 2);
    const uint16_t sqid = static_cast<uint16_t>(qid);
    std::memcpy(e + 10, &sqid, 2);
    std::memcpy(e + 12, &cid, 2);
    std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + 14))
        .store(static_cast<uint16_t>(status | q.phase), std::memory_order_release);
    q.cq_tail = static_cast<uint16_t>((q.cq_tail + 1) % 1024);
    if (q.cq_tail == 0) q.phase ^= 1;
  }

  void serve(uint32_t dg, uint32_t qid, size_t count = 1) {
    for (const Command& c : fetch(dg, qid, count)) {
      transfer(c);
      complete(dg, qid, c.cid);
    }
  }

  // After a drive-group reset the queues start over.
  void reset(uint32_t dg) {
    for (auto& [key, q] : queues_) {
      if (key.first == dg) q = Queue{};
    }
  }

  std::vector<uint8_t>& image() { return image_; }

 private:
  struct Queue {
    uint16_t sq_head = 0;
    uint16_t cq_tail = 0;
    uint16_t phase = 1;
  };
  sim::PhysicalMemory& memory_;
  std::vector<uint8_t> image_;
  std::map<std::pair<uint32_t, uint32_t>, Queue> queues_;
};

}  // namespace lumport_test
