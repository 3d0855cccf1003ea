/*
 * Plays the controller side of the NVMe queue pairs of one block instance. A serve_once pass
 * visits the queues in turn, reads their doorbells from the shared page, runs up to kBurst
 * commands per queue and posts a completion for each. Commands go to the disk found by its PDO
 * name at that moment, through a staging buffer sized in the disk's own blocks. A doorbell out of
 * range stops all queues until reset, which also clears the rings and doorbells.
 */
#include "sim/raiddrv/block_queues.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>

#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/nvme/nvme_defs.h"

namespace sim::raiddrv {

namespace {

// Commands taken from one queue per pass, so that a busy queue cannot starve the others.
constexpr int kBurst = 16;
constexpr uint32_t kEntries = 512;
constexpr uint32_t kSectorShift = 9;
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kBroadcastNsid = 0xFFFFFFFF;

constexpr uint16_t status(uint8_t sct, uint8_t sc, bool dnr) { return nvme::make_status(sct, sc, dnr); }
constexpr uint16_t kInvalidOpcode = status(nvme::kSctGeneric, nvme::kScInvalidOpcode, true);
constexpr uint16_t kInvalidField = status(nvme::kSctGeneric, nvme::kScInvalidField, true);
constexpr uint16_t kInvalidNamespace = status(nvme::kSctGeneric, nvme::kScInvalidNamespace, true);
constexpr uint16_t kOutOfRange = status(nvme::kSctGeneric, nvme::kScLbaOutOfRange, true);
constexpr uint16_t kDiskGone = status(nvme::kSctGeneric, nvme::kScNamespaceNotReady, true);

// A disk transfer's Windows error as the status of the command that asked for it.
uint16_t disk_status(DWORD error, bool write) {
  if (error == 0) return 0;
  if (error == ERROR_DEVICE_NOT_CONNECTED) return kDiskGone;
  return status(nvme::kSctMedia, write ? nvme::kScWriteFault : nvme::kScUnrecoveredReadError, false);
}

}  // namespace

BlockQueues::BlockQueues(const PhysicalMemory& memory, const StorageStack& storage, std::u16string pdo_name,
                         uint32_t instance, std::vector<QueueMemory> queue_memory, uint8_t* page)
    : memory_(memory),
      storage_(storage),
      pdo_name_(std::move(pdo_name)),
      instance_(instance),
      memory_regions_(std::move(queue_memory)),
      page_(page) {
  reset();
}

void BlockQueues::reset() {
  queues_.assign(memory_regions_.size(), Queue{});
  for (size_t i = 0; i < memory_regions_.size(); ++i) {
    const QueueMemory& m = memory_regions_[i];
    // The host tells new completions by their phase bit, so leftovers of an earlier run must not
    // stay in the ring.
    std::memset(m.sq.host, 0, m.sq.size);
    std::memset(m.cq.host, 0, m.cq.size);
    queues_[i].sq = m.sq.host;
    queues_[i].cq = nvme::CompletionRing{m.cq.host, kEntries, 0, 0, true};
    const uint32_t qid = static_cast<uint32_t>(i + 1);
    // Queue 1 has its tail doorbell at 8 and its head doorbell at 12, queue 2 at 16 and 20.
    // Numbering starts at 1, so offsets 0 and 4 are left alone.
    for (uint32_t offset : {8 * qid, 8 * qid + 4}) {
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(page_ + offset)).store(0, std::memory_order_release);
    }
  }
  stopped_ = false;
}

uint32_t BlockQueues::doorbell(uint32_t offset) const {
  // Acquire ordering keeps the reads of queue entries from moving ahead of the doorbell that
  // announced them.
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(page_ + offset)).load(std::memory_order_acquire);
}

void BlockQueues::stop(const std::string& why) {
  spdlog::error("raid driver sim: block instance {} stops serving its queues: {}", instance_, why);
  stopped_ = true;
}

int BlockQueues::serve_once() {
  int work = 0;
  for (size_t i = 0; i < queues_.size() && !stopped_; ++i) work += serve_queue(static_cast<uint16_t>(i + 1), queues_[i]);
  return work;
}

int BlockQueues::serve_queue(uint16_t qid, Queue& q) {
  // Read once per pass: commands announced later wait for the next one.
  const uint32_t tail = doorbell(8u * qid);
  if (tail >= kEntries) {
    stop("submission queue " + std::to_string(qid) + " tail doorbell " + std::to_string(tail) + " beyond its " +
         std::to_string(kEntries) + " entries");
    return 0;
  }
  int work = 0;
  // Compared with != because the tail wraps: head 510 and tail 2 mean the four entries 510, 511, 0
  // and 1.
  while (q.sq_head != tail && work < kBurst) {
    // Read again for each command, since the host may free completion entries meanwhile; it has to
    // be taken over before full() is asked.
    const uint32_t head = doorbell(8u * qid + 4);
    if (!q.cq.take_head(head)) {
      stop("completion queue " + std::to_string(qid) + " head doorbell " + std::to_string(head) +
           " is not between head " + std::to_string(q.cq.head) + " and tail " + std::to_string(q.cq.tail));
      break;
    }
    // No room for the completion: the command waits in its queue.
    if (q.cq.full()) break;
    uint8_t entry[nvme::kSqeSize];
    // The command runs from a copy, so a slot the host rewrites cannot change it halfway.
    std::memcpy(entry, q.sq + uint64_t{q.sq_head} * nvme::kSqeSize, sizeof entry);
    q.sq_head = (q.sq_head + 1) % kEntries;
    const uint16_t result = execute(entry);
    if (!nvme::status_ok(result)) {
      spdlog::debug("raid driver sim: block instance {} command {:#04x} cid {} on queue {} failed with status {:#06x}",
                    instance_, entry[nvme::kSqeOpcode], nvme::get16(entry + nvme::kSqeCid), qid, result);
    }
    // Carries the head after this command, which tells the host that the slot is free again: after
    // entry 511 it is 0.
    q.cq.post(0, static_cast<uint16_t>(q.sq_head), qid, nvme::get16(entry + nvme::kSqeCid), result);
    ++work;
  }
  return work;
}

uint16_t BlockQueues::execute(const uint8_t* sqe) {
  const uint8_t opcode = sqe[nvme::kSqeOpcode];
  // Counted before the checks, so refused commands are included.
  commands_[opcode].fetch_add(1, std::memory_order_relaxed);
  const uint32_t nsid = nvme::get32(sqe + nvme::kSqeNsid);
  if (opcode != nvme::kIoRead && opcode != nvme::kIoWrite && opcode != nvme::kIoFlush) return kInvalidOpcode;
  // Fused operations and SGLs (FUSE bits 1:0, PSDT bits 7:6) are not supported.
  if ((sqe[nvme::kSqeFlags] & 0xC3) != 0) return kInvalidField;
  if (nsid != 1 && !(opcode == nvme::kIoFlush && nsid == kBroadcastNsid)) return kInvalidNamespace;
  if (opcode == nvme::kIoFlush) {
    const auto disk = storage_.disk_by_pdo_name(pdo_name_);
    if (!disk) return kDiskGone;
    return disk_status(StorageStack::flush_disk(*disk->handler), true);
  }
  return read_write(sqe, opcode == nvme::kIoWrite);
}

uint16_t BlockQueues::read_write(const uint8_t* sqe, bool write) {
  const auto disk = storage_.disk_by_pdo_name(pdo_name_);
  if (!disk) {
    spdlog::debug("raid driver sim: block instance {}: no disk {} any more", instance_, narrow(pdo_name_));
    return kDiskGone;
  }
  const uint64_t slba = nvme::get32(sqe + nvme::kSqeCdw10) | (uint64_t{nvme::get32(sqe + nvme::kSqeCdw11)} << 32);
  // The count is stored less one: 0 means one sector, 0xFFFF means 65536 of them, or 32 MiB.
  const uint64_t nlb = (nvme::get32(sqe + nvme::kSqeCdw12) & 0xFFFF) + 1ull;
  if (!nvme::lba_range_fits(disk->bytes >> kSectorShift, slba, nlb)) return kOutOfRange;
  const uint64_t offset = slba << kSectorShift;
  const uint64_t length = nlb << kSectorShift;
  segments_.clear();
  if (const uint16_t bad = resolve_prps(memory_, kPageSize, nvme::get64(sqe + nvme::kSqePrp1),
                                        nvme::get64(sqe + nvme::kSqePrp2), length, &segments_);
      bad != 0) {
    return bad;
  }
  // The disk moves whole blocks of its own size: sectors that cover its blocks in part are
  // read with the rest of those blocks, merged and written back.
  const uint64_t block = uint64_t{1} << disk->lba_shift;
  // Widens the range to whole blocks. With 4096-byte blocks, sector 7 and a count of 2 give offset
  // 3584 and length 1024, so `first` is 0, `end` 8192 and `at` 3584.
  const uint64_t first = offset & ~(block - 1);
  const uint64_t end = (offset + length + block - 1) & ~(block - 1);
  const uint64_t at = offset - first;
  staging_.resize(end - first);
  const auto move = [&](bool to_disk) -> DWORD {
    size_t done = 0;
    const DWORD error = to_disk ? disk->handler->write_at(first, staging_, &done)
                                : disk->handler->read_at(first, staging_, &done);
    if (error != 0) return error;
    // A short transfer that reports no error counts as a failed one.
    return done == staging_.size() ? 0 : ERROR_IO_DEVICE;
  };
  // A write that covers whole blocks fills the staging buffer completely and needs no read.
  // Otherwise the old edges must be read first, or the write would put stale buffer contents on
  // the disk.
  if (!write || first != offset || end != offset + length) {
    if (const DWORD error = move(false); error != 0) return disk_status(error, false);
  }
  if (!write) {
    scatter_segments(segments_, staging_.data() + at);
    return 0;
  }
  // Lays the host's data over the buffer from `at` on; edges outside it keep what was just read.
  gather_segments(segments_, staging_.data() + at);
  return disk_status(move(true), true);
}

}  // namespace sim::raiddrv
