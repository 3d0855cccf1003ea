#pragma once

// The host's view of the three GPU modules: the kernels it launches and the device
// variables it fills or reads, as the addresses the CUDA runtime's launch and symbol calls
// take. Host code reaches a module only through these tables, so it compiles the same
// with or without nvcc.
//
//   gpu_if     read_ptr (u32*, u32*), set_dbl (u32*, u32): device entry points, never
//              launched by the host
//   gpu_queue  the kernels below and every device variable of this file
//   flush_dma  device functions only (flush_dma.h)
//
// Kernel contract (gpu_queue):
//   f81 ()                 once after init_gpu_resources copied the tables: sets up the
//                          kernels' pools. 4 x 512 threads.
//   f78 (IPCPage*, i32 cpunr)   before each run: the IPC page's GPU address and the
//                          processor count; clears the run's readiness. 4 x 512.
//   f79 (i32 q, i32 n)     before each run: I/O queues per drive, primary block count. 1 x 1.
//   f80 ()                 before each run: checks the current slots (a slot with more than
//                          32 members or a member instance above 31 is not served, with a
//                          printf line), then marks the run ready. 4 x 512.
//   gpu_nvme_main (i32 q)  the primary grid, n x 192 threads; gpu_k2 (i32 cpunr) the
//                          secondary grid, 4 x 1024 threads. Every warp writes 0 into its
//                          watchdog stamp while it runs and returns once requested_version
//                          differs from applied_version or any warp asserted. Kernel-owned
//                          state that is not what the set-up kernels left (gpu_run_state)
//                          makes them assert (kAssert* below).

#include <cstddef>
#include <cstdint>

namespace kavri {

inline constexpr size_t kDmaPoolBytes = 4264;
inline constexpr size_t kAddrOffsBytes = 4096;
inline constexpr size_t kNvmeQpRecordBytes = 128;
inline constexpr size_t kNvmeQpRecords = 2592;
inline constexpr size_t kPaddrTableEntries = 128;
inline constexpr size_t kRaidCmdPoolBytes = 0x404000;
inline constexpr size_t kPjobPoolBytes = 136314904;
// The diagnostic copy: the used count at 0, the command pool at 8, the job pool after it.
inline constexpr size_t kDiagPoolsBytes = 8 + kRaidCmdPoolBytes + kPjobPoolBytes;
static_assert(kDiagPoolsBytes == 140525600);

// The kernels' own state for one run (device variable gpu_run_state), left by the set-up
// kernels and checked by the persistent ones.
struct GpuRunState {
  uint64_t ipc;             // f78: GPU address of the IPC page
  uint32_t cpunr;           // f78
  uint32_t io_queues;       // f79: q
  uint32_t primary_blocks;  // f79: n
  uint32_t served_slots;    // f80: bit i set when slot i is served this run
  uint32_t ready;           // f80: kRunReady once the run is set up; f78 clears it
  uint32_t pools_ready;     // f81: kPoolsReady
};
inline constexpr uint32_t kRunReady = 0x52554E21;
inline constexpr uint32_t kPoolsReady = 0x504F4F4C;

// Assertion codes of the persistent kernels.
inline constexpr uint32_t kAssertRunNotReady = 1;     // the set-up kernels did not finish
inline constexpr uint32_t kAssertPoolsNotReady = 2;   // f81 did not run
inline constexpr uint32_t kAssertGridShape = 3;       // a grid shape other than the run's
inline constexpr uint32_t kAssertRunArgs = 4;         // q or cpunr other than the run's
inline constexpr uint32_t kAssertServedSlots = 5;     // a served-slot mask beyond slot 3

struct GpuQueueSymbols {
  // Kernels.
  const void* f78;
  const void* f79;
  const void* f80;
  const void* f81;
  const void* gpu_nvme_main;
  const void* gpu_k2;
  // Device variables the host touches.
  const void* dma_pool;             // kDmaPoolBytes
  const void* addr_offs;            // kAddrOffsBytes
  const void* nvme_qps;             // kNvmeQpRecords x kNvmeQpRecordBytes
  const void* kern_paddr_tbls;      // u64[128]
  const void* gpu_paddr_tbls;       // u64[128]
  const void* bar1_paddr_base;      // u64
  const void* bar1_gaddr_base;      // u64
  const void* bar1_page_nr;         // u64
  const void* bar1_paddr_tbl;       // u64
  const void* bar1_gaddr_pdprp;     // u64
  const void* bar1_gaddr_pdp2p;     // u64
  const void* bar1_counter_pages;   // u64[3]
  const void* globalPrintfBuffer;   // u64
  const void* printfBufferPtr;      // u64
  const void* printfBufferLength;   // u32
  const void* cc_event_nr;          // u32
  const void* cc_event_list;        // u64[8192]
  const void* raid_pool_used;       // u32
  const void* raid_cmd_pool;        // kRaidCmdPoolBytes
  const void* pjob_pool;            // kPjobPoolBytes
  // Kernel-owned member-queue bookkeeping (member_io.h); tests and diagnostics read it. Not
  // in the diagnostic report, whose buffer holds the two pools only.
  const void* member_cid_map;       // u64[2080 x 512]
  const void* prp_slot_bitmap;      // u32[2048]
  const void* prp_slots_reserved;   // u32
  const void* member_out;           // u32[32]
  // Kernel-owned; the host never writes it (tests do, to break it).
  const void* gpu_run_state;        // GpuRunState
  const void* bg_job;               // BgJob (dg_jobs.h); tests read it between runs
};
const GpuQueueSymbols& gpu_queue_symbols();

struct GpuIfSymbols {
  const void* read_ptr;
  const void* set_dbl;
};
const GpuIfSymbols& gpu_if_symbols();

}  // namespace kavri
