#pragma once

// The drive-group queues as the kernels serve them: the entries lumport submits, the checks
// every entry passes before anything is touched, the completion entry, the translation of
// pool pages, and the kernels' own positions in a queue's NvmeQueuePair record. Device and
// host functions; the kernels (gpu_queue.cu) drive them.
//
// Queue protocol, one warp per queue (the only reader of its SQ and writer of its CQ):
//   - The host copies a record whenever it set the queue up again, and every byte it copies
//     at 0x62 reads 0xFF (its table starts 0xFF there and is never written there). A warp
//     that finds 0xFF starts the queue over (SQ head 0, CQ tail 0, phase 1, nothing in
//     flight) and clears the byte: from then on the record's positions are the kernels',
//     kept across runs until the host rewrites the record.
//   - Positions in the record: sq_index2 the SQ head (entries taken), cq_index2 the CQ tail
//     (next entry to write), cq_phase the phase of the entries written now, and the u32 at
//     0x64 the commands taken and not yet completed.
//   - Entries are taken from the SQ head up to the tail doorbell (read with acquire), only
//     while every command taken has a CQ entry to complete into: entries in the CQ not yet
//     released by the CQ head doorbell plus commands in flight stay below depth - 1.
//   - An entry is taken by a compare-and-swap of its first word (take_dg_entry), which
//     lumport's withdrawal of the same entry races; a withdrawn entry is completed at once.
//   - A completion entry carries the SQ head as far as entries were taken; its status
//     half-word, with the phase, is stored last (release), so lumport never sees a half-
//     written entry. Each command taken is completed once.
//   - A doorbell at or past the depth, or a record whose addresses are missing, leaves the
//     queue unserved (its entries wait).
//
// PRP addresses: PRP1 and list entries are physical. A PRP2 list page is an address as
// kavri_alloc_pages returned it, with (pool index + 1) in its low 12 bits: the kernels mask
// the tag and translate through that node's addr_offs, assuming (as the simulated export
// library does; nothing fixes what the library returns on Windows) that kavri_alloc_pages
// returns addresses of the mapping addr_offs[1] describes (kernel pool host - physical).
// Pages in the pools are reached through addr_offs[0] / [2] (GPU - physical); pages outside
// them are never touched by the kernels (they pass to member commands untouched).

#include <cstdint>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/gpu_compat.h"
#include "kavriserver/storage/nvme_queue_pair.h"

namespace kavri::gpu {

inline constexpr uint32_t kDgQueueDepth = 1024;
inline constexpr uint32_t kSqEntryBytes = 64;
inline constexpr uint32_t kCqEntryBytes = 16;
inline constexpr uint32_t kMaxCmdBlocks = 512;  // a virtual drive's largest transfer (shift 9)
inline constexpr uint64_t kPageBytes = 4096;

inline constexpr uint8_t kOpFlush = 0x00;
inline constexpr uint8_t kOpWrite = 0x01;
inline constexpr uint8_t kOpRead = 0x02;
inline constexpr uint8_t kOpWriteZeroes = 0x08;
inline constexpr uint8_t kOpDatasetMgmt = 0x09;

// Completion status half-word without the phase bit.
KAVRI_HD constexpr uint16_t nvme_status(uint8_t type, uint8_t code, bool dnr) {
  return static_cast<uint16_t>(code << 1 | (type & 7) << 9 | (dnr ? 1 << 15 : 0));
}
inline constexpr uint16_t kStatusSuccess = 0;
inline constexpr uint16_t kStatusInvalidOpcode = nvme_status(0, 0x01, true);
inline constexpr uint16_t kStatusInvalidField = nvme_status(0, 0x02, true);
inline constexpr uint16_t kStatusDataTransfer = nvme_status(0, 0x04, true);
inline constexpr uint16_t kStatusLbaOutOfRange = nvme_status(0, 0x80, true);
// Without Do Not Retry: lumport retries through bounce pages (a read the kernels must fill,
// into pages outside the pools).
inline constexpr uint16_t kStatusRetryBounced = nvme_status(0, 0x21, false);

KAVRI_HD constexpr bool status_dnr(uint16_t status) { return (status & 0x8000) != 0; }

// One submission entry, as lumport builds it.
struct DgEntry {
  uint8_t opcode;
  uint16_t cid;
  uint64_t prp1;
  uint64_t prp2;
  uint64_t slba;   // drive-group block
  uint32_t cdw12;  // count - 1 in bits 0-15
};

KAVRI_HD inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// `first` is the entry's first word as take_dg_entry found it: the opcode and CID come from
// it, not from the entry again, where lumport's withdrawal may still compare-and-swap.
KAVRI_HD inline DgEntry read_dg_entry(const uint8_t* e, uint32_t first) {
  DgEntry d{};
  d.opcode = static_cast<uint8_t>(first & 0xFFu);
  d.cid = static_cast<uint16_t>(first >> 16);
  d.prp1 = load_le64(e + 24);
  d.prp2 = load_le64(e + 32);
  d.slba = load_le64(e + 40);
  d.cdw12 = static_cast<uint32_t>(load_le64(e + 48) & 0xFFFFFFFFu);
  return d;
}

KAVRI_HD constexpr bool is_data_opcode(uint8_t op) { return op == kOpWrite || op == kOpRead; }
KAVRI_HD constexpr bool is_known_opcode(uint8_t op) {
  return op == kOpFlush || op == kOpWrite || op == kOpRead || op == kOpWriteZeroes || op == kOpDatasetMgmt;
}
KAVRI_HD constexpr uint32_t entry_blocks(const DgEntry& e) { return (e.cdw12 & 0xFFFFu) + 1; }

// Overflow-safe: [slba, slba + blocks) within [0, limit).
KAVRI_HD constexpr bool range_inside(uint64_t slba, uint64_t blocks, uint64_t limit) {
  return slba < limit && blocks <= limit - slba;
}

// The DMA pools' description (the driver's IOCTL_DMAPOOL_GET reply, copied to dma_pool).
struct DmaPoolView {
  uint32_t node_nr;
  uint32_t kern_pt_start;  // pages below it are data pages; the page table follows
  uint32_t gpu_pt_start;
  uint32_t kern_pages;
  uint32_t gpu_pages;
  uint8_t reserved0[16];
  uint8_t node_id[128];
  uint8_t reserved1[4];
  uint64_t kern_paddr[128];  // by node number
  uint64_t gpu_paddr[128];
  uint64_t kern_pt_paddr[128];
  uint64_t gpu_pt_paddr[128];
};
static_assert(sizeof(DmaPoolView) == 4264);

// addr_offs: [0] kernel pool GPU - physical, [1] kernel pool host - physical, [2] GPU pool
// GPU - physical, [3] GPU pool host - physical; all ones for a node not mapped.
struct AddrOffsView {
  uint64_t offs[4][128];
};
static_assert(sizeof(AddrOffsView) == 4096);

// The GPU address of [paddr, paddr + length) when it lies inside the data pages of one
// node's kernel or GPU pool; 0 otherwise (page tables included: they are no data).
KAVRI_HD inline uint64_t pool_gpu_address(const DmaPoolView& pool, const AddrOffsView& offs, uint64_t paddr,
                                          uint64_t length) {
  const uint32_t nodes = pool.node_nr < 128 ? pool.node_nr : 128;
  for (uint32_t i = 0; i < nodes; ++i) {
    const uint8_t node = pool.node_id[i];
    if (node >= 128) continue;
    const uint64_t bases[2] = {pool.kern_paddr[node], pool.gpu_paddr[node]};
    const uint64_t sizes[2] = {uint64_t{pool.kern_pt_start} * kPageBytes, uint64_t{pool.gpu_pt_start} * kPageBytes};
    const uint64_t gpu_offs[2] = {offs.offs[0][node], offs.offs[2][node]};
    for (int k = 0; k < 2; ++k) {
      if (gpu_offs[k] == ~0ull || bases[k] == 0) continue;
      if (paddr >= bases[k] && range_inside(paddr - bases[k], length, sizes[k])) return paddr + gpu_offs[k];
    }
  }
  return 0;
}

// The physical address of a tagged PRP list pointer, or 0 when the tag names no node or the
// page is no data page of that node's kernel pool.
KAVRI_HD inline uint64_t prp_list_paddr(const DmaPoolView& pool, const AddrOffsView& offs, uint64_t prp2) {
  const uint64_t tag = prp2 & (kPageBytes - 1);
  if (tag == 0 || tag > 128) return 0;
  const uint32_t node = static_cast<uint32_t>(tag - 1);
  const uint64_t host_off = offs.offs[1][node];
  if (host_off == ~0ull) return 0;
  const uint64_t paddr = (prp2 & ~(kPageBytes - 1)) - host_off;
  const uint64_t base = pool.kern_paddr[node];
  if (base == 0 || paddr < base || !range_inside(paddr - base, kPageBytes, uint64_t{pool.kern_pt_start} * kPageBytes)) {
    return 0;
  }
  return paddr;
}

// The data pages of a command by its PRPs: visit(paddr, length) for each piece in order,
// stopping at the first false. 0, or the status that refuses the command (a misaligned
// PRP, a list pointer that is no kernel-pool page, a list entry not page aligned).
template <class Visit>
KAVRI_HD uint16_t walk_prps(const DmaPoolView& pool, const AddrOffsView& offs, const DgEntry& e, Visit visit) {
  const uint64_t length = uint64_t{entry_blocks(e)} * kPageBytes;
  if ((e.prp1 & 3) != 0) return kStatusInvalidField;
  const uint64_t first_room = kPageBytes - (e.prp1 & (kPageBytes - 1));
  const uint64_t first = first_room < length ? first_room : length;
  if (!visit(e.prp1, first)) return 0;
  uint64_t left = length - first;
  if (left == 0) return 0;
  if (left <= kPageBytes) {
    if ((e.prp2 & (kPageBytes - 1)) != 0) return kStatusInvalidField;
    visit(e.prp2, left);
    return 0;
  }
  const uint64_t list = prp_list_paddr(pool, offs, e.prp2);
  if (list == 0) return kStatusInvalidField;
  const uint64_t list_gpu = pool_gpu_address(pool, offs, list, kPageBytes);
  if (list_gpu == 0) return kStatusInvalidField;
  const uint64_t entries = (left + kPageBytes - 1) / kPageBytes;
  if (entries > kPageBytes / 8) return kStatusInvalidField;
  const uint64_t* pages = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(list_gpu));
  // Every entry is checked before the first piece is visited past PRP1.
  for (uint64_t i = 0; i < entries; ++i) {
    if ((pages[i] & (kPageBytes - 1)) != 0) return kStatusInvalidField;
  }
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t piece = left < kPageBytes ? left : kPageBytes;
    if (!visit(pages[i], piece)) return 0;
    left -= piece;
  }
  return 0;
}

// The kernels' positions in a drive-group queue's record.
KAVRI_HD inline uint32_t& dg_sq_head(NvmeQueuePair& r) { return r.sq_index2; }
KAVRI_HD inline uint32_t& dg_cq_tail(NvmeQueuePair& r) { return r.cq_index2; }
KAVRI_HD inline uint32_t& dg_inflight(NvmeQueuePair& r) {
  return *reinterpret_cast<uint32_t*>(&r.reserved_64[0]);
}
inline constexpr uint8_t kRecordHostWritten = 0xFF;
inline constexpr uint8_t kRecordKernelOwned = 0x00;

// The first word of an entry (opcode, flags, CID) is the one word both sides change once the
// entry is in the queue: the kernels set kEntryTaken when they take it, lumport sets
// kEntryWithdrawn on one it takes back (a bus reset), each by compare-and-swap, so exactly
// one of them wins. A withdrawn entry is completed with kStatusWithdrawn and moves nothing.
inline constexpr uint32_t kEntryTaken = 0x0400;
inline constexpr uint32_t kEntryWithdrawn = 0x0800;
inline constexpr uint16_t kStatusWithdrawn = nvme_status(0, 0x07, true);

// Takes the entry at `e` unless lumport withdrew it: true when the kernels own it (also when
// they took it on an earlier pass that had to wait for member room). `*word` is the first
// word as it was when taken or found withdrawn.
KAVRI_HD inline bool take_dg_entry(uint8_t* e, uint32_t* word) {
  auto first = shared_ref(*reinterpret_cast<uint32_t*>(e));
  uint32_t seen = first.load();
  while ((seen & kEntryWithdrawn) == 0) {
    if ((seen & kEntryTaken) != 0 || first.compare_exchange(&seen, seen | kEntryTaken)) {
      *word = seen;
      return true;
    }
  }
  *word = seen;
  return false;
}

// Whether a record names a queue the kernels can serve: the queue id it should have and
// every address present (a record never written reads all zeros on the device or all ones
// from the host's fill).
KAVRI_HD inline bool dg_record_usable(const NvmeQueuePair& r, uint32_t qid) {
  auto present = [](uint64_t a) { return a != 0 && a != ~0ull; };
  return r.qid == qid && present(r.sq_gpu) && present(r.cq_gpu) && present(r.sq_db_gpu) && present(r.cq_db_gpu);
}

// Writes completion entry `slot` of a CQ: the SQ head and id, the CID, then the status with
// the phase, last.
KAVRI_HD inline void write_cqe(uint8_t* cq, uint32_t slot, uint16_t sq_head, uint16_t sq_id, uint16_t cid,
                               uint16_t status, uint8_t phase) {
  uint8_t* e = cq + uint64_t{slot} * kCqEntryBytes;
  uint32_t* words = reinterpret_cast<uint32_t*>(e);
  shared_ref(words[0]).store(0, kRelaxed);
  shared_ref(words[1]).store(0, kRelaxed);
  shared_ref(words[2]).store(static_cast<uint32_t>(sq_head) | static_cast<uint32_t>(sq_id) << 16, kRelaxed);
  uint16_t* halves = reinterpret_cast<uint16_t*>(e + 12);
  shared_ref(halves[0]).store(cid, kRelaxed);
  shared_ref(halves[1]).store(static_cast<uint16_t>((status & ~1u) | (phase & 1u)), kRelease);
}

}  // namespace kavri::gpu
