/*
 * Plays the device side of the drive groups' queues: each pass reads the doorbells, takes new
 * submission entries into a pending list per queue, then completes those that are due. Taking
 * fixes a command's fate (due pass, hold, forced status), while its PRPs are resolved and its data
 * moved only when it is completed. Reads are served from one set of block maps; a second set holds
 * what a power cut keeps, and writes reach it directly or through a list of unflushed blocks. The
 * functions ending in _locked, and write_cqe and build_arena_map, rely on the caller holding the
 * mutex, which is not recursive.
 */
#include "sim/raiddrv/dg_queue_consumer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim/raiddrv/dma_arena.h"
#include "sim/raiddrv/driver_wire.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/raid_driver.h"

namespace sim::raiddrv {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kSqEntry = 64;
constexpr uint32_t kCqEntry = 16;
// Idle waits double from the first value and are capped at the last: 20, 40, 80, 160, 320, 640,
// then 1000 us.
constexpr std::chrono::microseconds kFirstIdleWait{20};
constexpr std::chrono::microseconds kLastIdleWait{1000};

// The acquire load makes the queue entries the host wrote before a release store of the doorbell
// visible here. The const_cast is there because atomic_ref is built over a non-const object;
// nothing is written.
uint32_t load32(const uint8_t* p) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(p)))
      .load(std::memory_order_acquire);
}

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
  return text;
}

std::string where(const DgQueueConsumer::Command& c) {
  char text[64];
  std::snprintf(text, sizeof text, "group %u queue %u CID %#x", c.dg, c.queue, c.cid);
  return text;
}

}  // namespace

DgQueueConsumer::DgQueueConsumer(RaidDriver& driver, PhysicalMemory& memory) : driver_(driver), memory_(memory) {}

// The media become the durable images, and what reads see starts as a copy of them, so nothing
// counts as unflushed at the start.
DgQueueConsumer::DgQueueConsumer(RaidDriver& driver, PhysicalMemory& memory, Media media)
    : driver_(driver), memory_(memory) {
  for (uint32_t dg = 0; dg < kDriveGroups; ++dg) {
    durable_[dg] = std::move(media.groups[dg]);
    images_[dg] = durable_[dg];
  }
}

// The serving thread uses this object's members, and destroying a joinable std::thread terminates
// the process, so it is joined first.
DgQueueConsumer::~DgQueueConsumer() { halt(); }

// --- passes -------------------------------------------------------------------------------

int DgQueueConsumer::step() {
  std::lock_guard<std::mutex> lock(mutex_);
  return step_locked();
}

void DgQueueConsumer::run() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second run() while the thread is there changes nothing. After halt() the member is empty
  // again, so run() can start a new thread, and halting_ has to be cleared for it.
  if (thread_.joinable()) return;
  halting_ = false;
  thread_ = std::thread([this] { serve(); });
}

void DgQueueConsumer::halt() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    halting_ = true;
    // The thread is moved out under the mutex but joined after it is released: serve() needs the
    // mutex to see halting_ and leave, so joining under it would deadlock. A repeated halt() finds
    // nothing to join.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void DgQueueConsumer::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto wait = kFirstIdleWait;
  while (!halting_) {
    const uint64_t before = taken_;
    const int posted = step_locked();
    // Taking an entry counts as work even if nothing was posted, so a delayed command keeps the
    // backoff from growing in the pass that took it.
    if (posted > 0 || taken_ != before) {
      wait = kFirstIdleWait;
      continue;
    }
    // The mutex is released during this wait, which lets the controls and queries in; halt() ends
    // it early through the predicate.
    cv_.wait_for(lock, wait, [this] { return halting_; });
    wait = std::min(wait * 2, kLastIdleWait);
  }
}

int DgQueueConsumer::step_locked() {
  // Passes are counted even while stopped, so a delay measured in passes goes on running out
  // during a stop.
  ++pass_;
  if (stopped_ || powered_off_) return 0;
  KavriDriverDll& dll = driver_.dll();
  int posted = 0;
  for (uint32_t dg = 0; dg < kDriveGroups; ++dg) {
    uint8_t* doorbells = dll.doorbells(dg);
    if (doorbells == nullptr) continue;
    for (uint32_t queue = 1; queue <= kQueues; ++queue) {
      Queue& q = queues_[dg][queue - 1];
      if (q.bad_doorbell) continue;
      // Taking comes before posting, so a command with delay 0 is taken and completed in one pass.
      take_locked(dg, queue, q, doorbells);
      posted += post_locked(dg, queue, q, doorbells);
    }
  }
  return posted;
}

void DgQueueConsumer::take_locked(uint32_t dg, uint32_t queue, Queue& q, const uint8_t* doorbells) {
  const uint32_t tail = load32(doorbells + 8 * queue);
  if (tail == q.sq_head) return;
  const DmaRegion* sq = driver_.dll().submission_queue(dg, queue);
  if (sq == nullptr) return;
  // sq_head wraps at kDepth and could never equal a tail of 1024 or more, so the loop below would
  // not end. The mark lasts until the queue state is replaced, as reset() does.
  if (tail >= kDepth) {
    q.bad_doorbell = true;
    Command c;
    c.dg = dg;
    c.queue = queue;
    fault_locked(FaultKind::kBadDoorbell, c, tail,
                 "SQ tail doorbell " + std::to_string(tail) + " of group " + std::to_string(dg) + " queue " +
                     std::to_string(queue) + " is beyond the queue; the queue is no longer served");
    return;
  }
  while (q.sq_head != tail) {
    uint8_t* e = sq->host + uint64_t{q.sq_head} * kSqEntry;
    std::atomic_ref<uint32_t> first(*reinterpret_cast<uint32_t*>(e));
    uint32_t seen = first.load(std::memory_order_acquire);
    // Either side may win the entry. A failed exchange reloads `seen`, so a withdrawal that got in
    // first ends the loop without kEntryTaken being set. On success `seen` keeps the value before
    // the flag: 0x00050001 is stored as 0x00050401 and still decodes to opcode 1, CID 5.
    while ((seen & kEntryWithdrawn) == 0 &&
           !first.compare_exchange_weak(seen, seen | kEntryTaken, std::memory_order_acq_rel)) {
    }
    const bool withdrawn = (seen & kEntryWithdrawn) != 0;
    Command c;
    c.dg = dg;
    c.queue = queue;
    c.slot = q.sq_head;
    // Opcode and CID from the word as taken: the miniport may still try to take the entry
    // back (a compare-and-swap on that word), so it is not read again plainly.
    c.opcode = static_cast<uint8_t>(seen & 0xFF);
    c.cid = static_cast<uint16_t>(seen >> 16);
    std::memcpy(&c.prp1, e + 24, 8);
    std::memcpy(&c.prp2, e + 32, 8);
    std::memcpy(&c.slba, e + 40, 8);
    uint16_t nlb = 0;
    std::memcpy(&nlb, e + 48, 2);
    // The field is zero-based: 0 means one block, 7 means eight blocks or 32768 bytes.
    c.blocks = uint32_t{nlb} + 1;
    q.sq_head = static_cast<uint16_t>((q.sq_head + 1) % kDepth);
    ++taken_;
    // The new command is not in the list yet, so it can't match itself. A match is only recorded;
    // the command is queued like any other.
    for (const Pending& p : q.pending) {
      if (p.command.cid == c.cid) {
        fault_locked(FaultKind::kReusedCid, c, 0,
                     where(c) + " was submitted again (SQ entry " + std::to_string(c.slot) +
                         ") while its command of SQ entry " + std::to_string(p.command.slot) + " is outstanding");
        break;
      }
    }
    Pending p;
    p.command = c;
    // A flush covers the writes completed by now, not those still pending, even if they were taken
    // just before it in this pass.
    if (c.opcode == 0x00) p.covers = writes_completed_[dg];
    p.due = pass_ + delay_;
    // A withdrawn entry ignores both hold and delay, and it does not use up one of the failures
    // asked for with fail_next(). A forced failure, in contrast, still waits for its delay and its
    // release.
    p.held = hold_ && !withdrawn;
    if (withdrawn) {
      p.due = pass_;
      p.failed = true;
      p.status = kWithdrawn;
    } else if (fail_count_ > 0) {
      --fail_count_;
      p.failed = true;
      p.status = fail_status_;
    }
    q.pending.push_back(p);
  }
}

int DgQueueConsumer::post_locked(uint32_t dg, uint32_t queue, Queue& q, uint8_t* doorbells) {
  if (q.pending.empty() && q.injected.empty()) return 0;
  // One slot stays free, because equal head and tail mean an empty queue: with head 0 and tail
  // 1023 the next tail would be 0, so there is no room. The head is loaded anew for each entry, so
  // slots the host frees during the pass are used.
  auto room = [&] {
    const uint32_t head = load32(doorbells + 8 * queue + 4);
    return (q.cq_tail + 1u) % kDepth != head % kDepth;
  };
  int posted = 0;
  // Injected entries go ahead of real commands, regardless of delay and hold. They count in the
  // pass's result but not in completed_, and those that find no room stay for a later pass.
  while (!q.injected.empty() && room()) {
    write_cqe(dg, queue, q, q.injected.front().cid, q.injected.front().status);
    q.injected.erase(q.injected.begin());
    ++posted;
  }
  // Indices are collected and shuffled rather than the commands themselves, so the pending list
  // keeps the order taken.
  std::vector<size_t> due;
  for (size_t i = 0; i < q.pending.size(); ++i) {
    if (!q.pending[i].held && q.pending[i].due <= pass_) due.push_back(i);
  }
  if (reorder_seed_ != 0) std::shuffle(due.begin(), due.end(), rng_);
  std::vector<bool> done(q.pending.size(), false);
  for (size_t i : due) {
    // Room is checked before the command is executed, since execution moves data and numbers
    // writes and must happen once. What is left over has a due pass in the past and is tried again
    // next pass.
    if (!room()) break;
    const Pending& p = q.pending[i];
    const uint16_t status = p.failed ? p.status : execute_locked(p);
    write_cqe(dg, queue, q, p.command.cid, status);
    done[i] = true;
    ++completed_;
    ++posted;
  }
  // Removal waits until the loop is over, because erasing inside it would shift the indices in
  // `due`. The rest close up in order: of A B C D with B and D done, A C remain.
  size_t kept = 0;
  for (size_t i = 0; i < q.pending.size(); ++i) {
    if (!done[i]) q.pending[kept++] = q.pending[i];
  }
  q.pending.resize(kept);
  return posted;
}

void DgQueueConsumer::write_cqe(uint32_t dg, uint32_t queue, Queue& q, uint16_t cid, uint16_t status) {
  const DmaRegion* cq = driver_.dll().completion_queue(dg, queue);
  if (cq == nullptr) return;
  uint8_t* e = cq->host + uint64_t{q.cq_tail} * kCqEntry;
  std::memset(e, 0, 8);
  // Reports how far entries have been taken, which can be ahead of the command being completed, so
  // the host may reuse those slots.
  std::memcpy(e + 8, &q.sq_head, 2);
  const uint16_t sqid = static_cast<uint16_t>(queue);
  std::memcpy(e + 10, &sqid, 2);
  std::memcpy(e + 12, &cid, 2);
  // The phase bit tells the host that the entry is new, so it is stored last and with release
  // order: whoever sees it with an acquire load also sees the fields above. Bit 0 of `status` is
  // replaced by the phase.
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + 14))
      .store(static_cast<uint16_t>((status & ~1u) | q.phase), std::memory_order_release);
  q.cq_tail = static_cast<uint16_t>((q.cq_tail + 1) % kDepth);
  // Flipping the phase at each wrap makes the entries left from the previous lap look old: the
  // first lap writes 1, the second 0.
  if (q.cq_tail == 0) q.phase ^= 1;
}

// --- commands -----------------------------------------------------------------------------

uint16_t DgQueueConsumer::execute_locked(const Pending& p) {
  const Command& c = p.command;
  if (c.opcode == 0x00) {
    // The writes completed before the flush was taken are durable now.
    std::vector<Unflushed>& cache = unflushed_[c.dg];
    size_t done = 0;
    // The cache is ordered by sequence, so the covered blocks form a prefix. With covers 5 and
    // sequences 4, 4, 6, the first two blocks become durable and the third stays.
    while (done < cache.size() && cache[done].sequence <= p.covers) {
      durable_[c.dg][cache[done].lba] = std::move(cache[done].bytes);
      ++done;
    }
    cache.erase(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(done));
    return 0;
  }
  if (c.opcode != 0x01 && c.opcode != 0x02) return kInvalidOpcode;
  // Rejects only a range that wraps past 2^64; the image is a sparse map with no capacity of its
  // own.
  if (c.slba + c.blocks < c.slba) return kLbaOutOfRange;
  std::vector<Segment> segments;
  if (const uint16_t status = segments_locked(c, &segments); status != 0) return status;
  // Every segment is checked before the first byte is copied, so a bad last page fails the command
  // with the image and the buffers untouched.
  for (const Segment& s : segments) {
    if (!live_locked(c, s.paddr, s.length, "data")) return kDataTransferError;
  }
  // Copy block by block through the segments.
  auto& image = images_[c.dg];
  const bool write = c.opcode == 0x01;
  // All blocks of one write share a number, so a flush covers the whole write or none of it.
  const uint64_t sequence = write ? ++writes_completed_[c.dg] : 0;
  size_t segment = 0;
  uint32_t within = 0;  // within the segment
  // Blocks and segments need not line up. Two blocks at PRP1 page offset 0xE00 give segments of
  // 512, 4096 and 3584 bytes; block 0 takes 512 and 3584 bytes, block 1 the remaining 512 of the
  // second segment and then the third.
  for (uint32_t b = 0; b < c.blocks; ++b) {
    std::vector<uint8_t>& block = image[c.slba + b];  // a block read first reads as zeros
    if (block.empty()) block.assign(kBlockSize, 0);
    uint32_t done = 0;
    while (done < kBlockSize) {
      const Segment& s = segments[segment];
      const uint32_t piece = std::min(kBlockSize - done, s.length - within);
      // A buffer released since it was checked fails the command; one released meanwhile
      // waits for the copy.
      uint8_t* bytes = block.data() + done;
      const bool copied = memory_.access(s.paddr + within, piece, [&](uint8_t* host) {
        if (write) {
          std::memcpy(bytes, host, piece);
        } else {
          std::memcpy(host, bytes, piece);
        }
      });
      if (!copied) {
        fault_locked(FaultKind::kDmaOutside, c, s.paddr + within,
                     where(c) + ": data DMA at " + hex(s.paddr + within) + " lost its buffer during the transfer");
        return kDataTransferError;
      }
      done += piece;
      within += piece;
      if (within == s.length) {
        ++segment;
        within = 0;
      }
    }
    if (!write) continue;
    if (volatile_cache_) {
      // Each write adds its own copy, even for a block already cached. A flush that covers only
      // the earlier of two writes therefore makes the earlier contents durable.
      unflushed_[c.dg].push_back({sequence, c.slba + b, block});
    } else {
      durable_[c.dg][c.slba + b] = block;
    }
  }
  return 0;
}

uint16_t DgQueueConsumer::segments_locked(const Command& c, std::vector<Segment>* out) {
  const uint64_t length = uint64_t{c.blocks} * kBlockSize;
  if ((c.prp1 & 3) != 0) {
    fault_locked(FaultKind::kBadPrp, c, c.prp1, where(c) + ": PRP1 " + hex(c.prp1) + " is not dword aligned");
    return kPrpOffsetInvalid;
  }
  // The first piece runs from PRP1 to the end of its page, or less for a short transfer: at page
  // offset 0xE00 it is at most 512 bytes.
  const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(kPage - (c.prp1 & (kPage - 1)), length));
  out->push_back({c.prp1, first});
  uint64_t left = length - first;
  if (left == 0) return 0;
  // Exactly one page left still goes through PRP2 directly; one byte more turns PRP2 into a list
  // pointer.
  if (left <= kPage) {
    if ((c.prp2 & (kPage - 1)) != 0) {
      fault_locked(FaultKind::kBadPrp, c, c.prp2,
                   where(c) + ": PRP2 " + hex(c.prp2) + " must be a data page here, and is not page aligned");
      return kPrpOffsetInvalid;
    }
    out->push_back({c.prp2, static_cast<uint32_t>(left)});
    return 0;
  }
  // A PRP list: a tagged host address of a kernel-pool page, or a physical address.
  uint64_t list = c.prp2;
  const uint64_t tag = c.prp2 & (kPage - 1);
  // The low bits hold the node plus one, so tag 3 is node 2 and 0 is left to mean a physical
  // address. The host address must lie in that very node's pool; `list` staying 0 signals that no
  // pool matched.
  if (tag != 0) {
    const DmaArena* arena = driver_.arena();
    const uint8_t* host = reinterpret_cast<const uint8_t*>(c.prp2 & ~(kPage - 1));
    list = 0;
    if (arena != nullptr) {
      for (const DmaArena::Pool& p : arena->pools()) {
        if (p.node + 1 == tag && host >= p.kernel.host && host < p.kernel.host + p.kernel.size) {
          list = p.kernel.paddr + static_cast<uint64_t>(host - p.kernel.host);
        }
      }
    }
    if (list == 0) {
      fault_locked(FaultKind::kBadPrp, c, c.prp2,
                   where(c) + ": PRP list pointer " + hex(c.prp2) + " is no page of kernel pool " +
                       std::to_string(tag - 1));
      return kPrpOffsetInvalid;
    }
  }
  const uint64_t entries = (left + kPage - 1) / kPage;
  // An entry takes 8 bytes, so a list at the start of its page describes at most 512 pages. With
  // PRP1 page aligned, 513 blocks fit and 514 do not, as they would need 4104 bytes.
  if (entries * 8 > kPage - (list & (kPage - 1))) {
    fault_locked(FaultKind::kBadPrp, c, c.prp2,
                 where(c) + ": a PRP list of " + std::to_string(entries) + " entries does not fit its page");
    return kPrpOffsetInvalid;
  }
  if (!live_locked(c, list, entries * 8, "PRP list")) return kDataTransferError;
  std::vector<uint64_t> pages(entries);
  // The list is copied out in one access, so the entries checked below are the ones used, even if
  // the host rewrites the page meanwhile.
  if (!memory_.access(list, entries * 8, [&](uint8_t* host) { std::memcpy(pages.data(), host, entries * 8); })) {
    return kDataTransferError;
  }
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t page = pages[i];
    if ((page & (kPage - 1)) != 0) {
      fault_locked(FaultKind::kBadPrp, c, page,
                   where(c) + ": PRP list entry " + std::to_string(i) + " (" + hex(page) + ") is not page aligned");
      return kPrpOffsetInvalid;
    }
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, kPage));
    out->push_back({page, piece});
    left -= piece;
  }
  return 0;
}

bool DgQueueConsumer::live_locked(const Command& c, uint64_t paddr, uint64_t length, const char* what) {
  // The export library answers first for its kernel pools; only addresses outside them go on to
  // the arena and physical memory checks.
  switch (driver_.dll().pool_range(paddr, length)) {
    case KavriDriverDll::PoolRange::kOut:
      return true;
    case KavriDriverDll::PoolRange::kNotOut:
      fault_locked(FaultKind::kDmaNotOut, c, paddr,
                   where(c) + ": " + what + " DMA at " + hex(paddr) + " (" + std::to_string(length) +
                       " bytes) reaches a kernel-pool page that is not handed out");
      return false;
    case KavriDriverDll::PoolRange::kNotPool:
      break;
  }
  build_arena_map();
  const uint64_t last = paddr + (length == 0 ? 0 : length - 1);
  // Finds the last arena region that starts at or before the range's last byte; the two overlap if
  // that region ends after the range begins. For a region 0x1000 to 0x3000 and 0x1000 bytes at
  // 0x2800, the last byte is 0x37ff and 0x3000 is above 0x2800, so the range is refused.
  auto it = std::upper_bound(arena_regions_.begin(), arena_regions_.end(), last,
                             [](uint64_t v, const Region& r) { return v < r.paddr; });
  const bool in_arena = it != arena_regions_.begin() && std::prev(it)->end > paddr;
  // `last >= paddr` turns away a range whose end wraps around.
  if (!in_arena && last >= paddr && memory_.translate(paddr, length) != nullptr) return true;
  fault_locked(FaultKind::kDmaOutside, c, paddr,
               where(c) + ": " + what + " DMA at " + hex(paddr) + " (" + std::to_string(length) + " bytes) " +
                   (in_arena ? "reaches the RAID driver's own memory" : "is outside every live buffer"));
  return false;
}

void DgQueueConsumer::build_arena_map() {
  if (arena_mapped_) return;
  const DmaArena* arena = driver_.arena();
  // Returns without setting arena_mapped_, so the map is tried again at the next check once there
  // is an arena. After it is built it is not refreshed.
  if (arena == nullptr) return;
  for (const DmaArena::Pool& p : arena->pools()) {
    if (p.gpu.size != 0) arena_regions_.push_back({p.gpu.paddr, p.gpu.paddr + p.gpu.size});
  }
  for (size_t i = 0; i < kPreallocEntries; ++i) {
    const DmaRegion& r = arena->buffer(i);
    if (r.size != 0) arena_regions_.push_back({r.paddr, r.paddr + r.size});
  }
  // live_locked() searches this list by bisection, which needs it sorted by address.
  std::sort(arena_regions_.begin(), arena_regions_.end(),
            [](const Region& a, const Region& b) { return a.paddr < b.paddr; });
  arena_mapped_ = true;
}

void DgQueueConsumer::fault_locked(FaultKind kind, const Command& c, uint64_t address, std::string text) {
  faults_.push_back({kind, c.dg, c.queue, c.cid, address, std::move(text)});
}

// --- controls -----------------------------------------------------------------------------

void DgQueueConsumer::set_delay(uint32_t steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The due pass is fixed when a command is taken, so commands already pending keep their old
  // delay.
  delay_ = steps;
}

void DgQueueConsumer::set_hold(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to commands taken from now on; switching it off does not free those already held,
  // which need release() or release_all().
  hold_ = on;
}

std::vector<DgQueueConsumer::Command> DgQueueConsumer::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Command> out;
  // The walk goes by group, then queue, then order taken. release() counts in the same walk, so an
  // index from here fits it as long as the held set is unchanged; after release(0), the former
  // index 1 is 0.
  for (const auto& group : queues_) {
    for (const Queue& q : group) {
      for (const Pending& p : q.pending) {
        if (p.held) out.push_back(p.command);
      }
    }
  }
  return out;
}

bool DgQueueConsumer::release(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& group : queues_) {
    for (Queue& q : group) {
      for (Pending& p : q.pending) {
        if (!p.held) continue;
        if (index-- == 0) {
          p.held = false;
          // Cuts short whatever delay is left, and never postpones a command that is already due.
          p.due = std::min(p.due, pass_ + 1);
          return true;
        }
      }
    }
  }
  return false;
}

void DgQueueConsumer::release_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& group : queues_) {
    for (Queue& q : group) {
      for (Pending& p : q.pending) {
        if (p.held) p.due = std::min(p.due, pass_ + 1);
        p.held = false;
      }
    }
  }
}

void DgQueueConsumer::set_reorder(uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  reorder_seed_ = seed;
  // Reseeding restarts the sequence, so the same seed repeats the same shuffles for the same load.
  rng_.seed(seed);
}

void DgQueueConsumer::set_stopped(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = on;
}

void DgQueueConsumer::fail_next(uint16_t status, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_status_ = status;
  // Replaces a count not yet used up rather than adding to it.
  fail_count_ = count;
}

void DgQueueConsumer::inject_completion(uint32_t dg, uint32_t queue, uint16_t cid, uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dg >= kDriveGroups || queue == 0 || queue > kQueues) return;
  queues_[dg][queue - 1].injected.push_back({cid, status});
}

void DgQueueConsumer::set_volatile_cache(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  volatile_cache_ = on;
  if (on) return;
  for (uint32_t dg = 0; dg < kDriveGroups; ++dg) {
    // Written out in completion order, so for a block cached more than once the latest contents
    // remain.
    for (Unflushed& u : unflushed_[dg]) durable_[dg][u.lba] = std::move(u.bytes);
    unflushed_[dg].clear();
  }
}

DgQueueConsumer::Media DgQueueConsumer::power_cut() {
  // Must come before the lock: halt() takes the mutex itself and waits for a thread that needs it.
  halt();
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing clears this flag, so later passes do no work even if run() is called again.
  powered_off_ = true;
  Media media;
  for (uint32_t dg = 0; dg < kDriveGroups; ++dg) {
    unflushed_[dg].clear();
    images_[dg] = durable_[dg];
    media.groups[dg] = durable_[dg];
    for (Queue& q : queues_[dg]) q = Queue{};
  }
  return media;
}

size_t DgQueueConsumer::volatile_blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& cache : unflushed_) n += cache.size();
  return n;
}

void DgQueueConsumer::reset(uint32_t dg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dg >= kDriveGroups) return;
  // Also drops injected entries and the bad doorbell mark. The images, the unflushed blocks and
  // the counters are kept.
  for (Queue& q : queues_[dg]) q = Queue{};
}

// --- what it saw --------------------------------------------------------------------------

std::vector<DgQueueConsumer::Fault> DgQueueConsumer::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

std::vector<DgQueueConsumer::Fault> DgQueueConsumer::take_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Move construction of the result leaves faults_ empty, so each fault is handed out once.
  return std::move(faults_);
}

size_t DgQueueConsumer::outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& group : queues_) {
    for (const Queue& q : group) n += q.pending.size();
  }
  return n;
}

uint64_t DgQueueConsumer::taken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

uint64_t DgQueueConsumer::completed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

std::vector<uint8_t> DgQueueConsumer::read_image(uint32_t dg, uint64_t lba, uint32_t blocks) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out(uint64_t{blocks} * kBlockSize, 0);
  if (dg >= kDriveGroups) return out;
  for (uint32_t b = 0; b < blocks; ++b) {
    // Looks up with find() rather than [], which would insert; blocks that are absent stay zero in
    // the result, as does everything for a group out of range.
    auto it = images_[dg].find(lba + b);
    if (it != images_[dg].end()) std::memcpy(out.data() + uint64_t{b} * kBlockSize, it->second.data(), kBlockSize);
  }
  return out;
}

void DgQueueConsumer::write_image(uint32_t dg, uint64_t lba, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dg >= kDriveGroups) return;
  // A trailing partial block is padded with zeros, not merged with its old contents: 4097 bytes
  // write two blocks, the second with one byte and 4095 zeros.
  for (uint64_t b = 0; b * kBlockSize < bytes.size(); ++b) {
    std::vector<uint8_t>& block = images_[dg][lba + b];
    block.assign(kBlockSize, 0);
    const uint64_t piece = std::min<uint64_t>(kBlockSize, bytes.size() - b * kBlockSize);
    std::memcpy(block.data(), bytes.data() + b * kBlockSize, piece);
    durable_[dg][lba + b] = block;
  }
}

}  // namespace sim::raiddrv
