#pragma once

// The NVMe queue-pair records that the persistent GPU kernels read: one record per
// submission/completion queue pair, in one table shared with device code. Layout only.

#include <cstddef>
#include <cstdint>

namespace kavri {

// 128 bytes, little-endian; the GPU kernels read it, so the layout is binding.
struct NvmeQueuePair {
  uint64_t sq_paddr;    // physical address of the submission queue
  uint64_t sq_db_gpu;   // GPU address of its tail doorbell
  uint64_t sq_db_host;  // host address of the same doorbell
  uint32_t sq_tail;
  uint32_t sq_index2;   // second submission-queue index
  uint64_t cq_paddr;    // physical address of the completion queue
  uint64_t cq_db_gpu;   // GPU address of its head doorbell
  uint64_t cq_db_host;  // host address of the same doorbell
  uint32_t cq_head;
  uint32_t cq_index2;   // second completion-queue index
  uint64_t sq_gpu;
  uint64_t sq_host;
  uint64_t cq_gpu;
  uint64_t cq_host;
  uint16_t qid;         // 1-based
  uint8_t reserved_62;  // keeps the start-up fill
  uint8_t cq_phase;     // expected phase tag of the next completion
  uint8_t reserved_64[28];
};

static_assert(sizeof(NvmeQueuePair) == 128);
static_assert(offsetof(NvmeQueuePair, sq_db_gpu) == 0x08 && offsetof(NvmeQueuePair, sq_db_host) == 0x10 &&
              offsetof(NvmeQueuePair, sq_tail) == 0x18 && offsetof(NvmeQueuePair, cq_paddr) == 0x20 &&
              offsetof(NvmeQueuePair, cq_db_gpu) == 0x28 && offsetof(NvmeQueuePair, cq_db_host) == 0x30 &&
              offsetof(NvmeQueuePair, cq_head) == 0x38 && offsetof(NvmeQueuePair, sq_gpu) == 0x40 &&
              offsetof(NvmeQueuePair, sq_host) == 0x48 && offsetof(NvmeQueuePair, cq_gpu) == 0x50 &&
              offsetof(NvmeQueuePair, cq_host) == 0x58 && offsetof(NvmeQueuePair, qid) == 0x60 &&
              offsetof(NvmeQueuePair, cq_phase) == 0x63 && offsetof(NvmeQueuePair, reserved_64) == 0x64);

// Physical-drive instances 0-31 own 65 records each (queue ids 1-65), from record 0;
// drive groups 0-3 own 128 each (queue ids 1-128), from record 2080.
inline constexpr int kPdQpsPerInstance = 65;
inline constexpr int kMaxPdInstances = 32;
inline constexpr int kDgQpsPerGroup = 128;
inline constexpr int kMaxDgs = 4;
inline constexpr int kDgQpBase = kPdQpsPerInstance * kMaxPdInstances;
inline constexpr int kNvmeQpCount = kDgQpBase + kDgQpsPerGroup * kMaxDgs;

constexpr int pd_qp_index(int instance, int qid) { return instance * kPdQpsPerInstance + qid - 1; }
constexpr int dg_qp_index(int dg_id, int qid) { return kDgQpBase + dg_id * kDgQpsPerGroup + qid - 1; }

static_assert(kDgQpBase == 2080 && kNvmeQpCount == 2592);
static_assert(pd_qp_index(3, 1) == 195 && pd_qp_index(3, 65) == 259);
static_assert(dg_qp_index(2, 1) == 2336 && dg_qp_index(2, 128) == 2463);

// The host copy of the table (331776 bytes). The server run fills it with 0xFF bytes
// before any record is written; whole records are rewritten, never freed.
inline NvmeQueuePair nvme_qps[kNvmeQpCount];

static_assert(sizeof(nvme_qps) == 331776);

}  // namespace kavri
