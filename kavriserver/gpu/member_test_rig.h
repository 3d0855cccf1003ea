#pragma once

// For the tests that run the drive-group kernels on the CPU grid runner: the IPC page, the
// DMA pools and group queues set up as the RAID driver and the host set them up, the queue
// records the host writes (group queues, NVMe members, block members of the RAID driver),
// the kernel launch and stop, a group command put in a group queue and its completion
// taken, member blocks read and written straight through a member's controller, and a base
// fixture holding the machine and all of that.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/dg_queue.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/gpu/member_io.h"
#include "kavriserver/gpu/raid_layout.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/machine/scoped_machine.h"
#include "sim/memory/physical_memory.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/controller_test_util.h"

namespace kavri::gpu::test_rig {

inline const GpuQueueSymbols& syms() { return gpu_queue_symbols(); }

// A zeroed printf ring of kPrintfRingBytes in device memory, named to the kernels' printf
// symbols; *device_ring is the allocation, its address returned in *address.
inline void install_printf_ring(void** device_ring, uint64_t* address) {
  ASSERT_EQ(cudaMalloc(device_ring, kPrintfRingBytes), cudaSuccess);
  ASSERT_EQ(cudaMemset(*device_ring, 0, kPrintfRingBytes), cudaSuccess);
  const uint64_t ring = reinterpret_cast<uintptr_t>(*device_ring);
  const uint32_t length = kPrintfRingBytes;
  ASSERT_EQ(cudaMemcpyToSymbol(syms().globalPrintfBuffer, &ring, 8), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol(syms().printfBufferPtr, &ring, 8), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol(syms().printfBufferLength, &length, 4), cudaSuccess);
  *address = ring;
}

// A simulated NVMe controller as a member, with the host's I/O queues on it.
struct Member {
  std::unique_ptr<sim::NvmeController> ctrl;
  std::unique_ptr<sim::testing::Host> host;
  std::vector<sim::testing::Host::Queue> queues;
};

// A group queue as the host drives it.
struct DgQueue {
  sim::DmaRegion sq, cq;
  uint32_t tail = 0, head = 0;
  uint8_t phase = 1;
  uint16_t next_cid = 0;
};

// A zeroed IPC page with no group's progress published; free it with std::free.
inline IPCPage* new_ipc_page() {
  auto* page = static_cast<IPCPage*>(std::aligned_alloc(4096, sizeof(IPCPage)));
  std::memset(page, 0, sizeof(IPCPage));
  page->progress_dg = -1;
  return page;
}

// Page counts of the kernel and GPU pools; the pages from the *_data_pages on hold the
// pools' page tables.
struct PoolPages {
  uint32_t kern_pages, kern_data_pages, gpu_pages, gpu_data_pages;
};

// The pools, the doorbell page and the group queues' rings allocated, the pools and their
// address offsets published to the kernels, every queue record the host's 0xFF fill, and
// the kernels' one-time set-up run. Call under ASSERT_NO_FATAL_FAILURE.
inline void set_up_pools(sim::PhysicalMemory& mem, const PoolPages& p, sim::DmaRegion* kpool, sim::DmaRegion* gpool,
                         sim::DmaRegion* doorbells, std::span<DgQueue> dgq) {
  ASSERT_EQ(mem.allocate(p.kern_pages * 4096ull, kpool), 0);
  ASSERT_EQ(mem.allocate(p.gpu_pages * 4096ull, gpool), 0);
  ASSERT_EQ(mem.allocate(4096, doorbells), 0);
  for (auto& q : dgq) {
    ASSERT_EQ(mem.allocate(kDgQueueDepth * kSqEntryBytes, &q.sq), 0);
    ASSERT_EQ(mem.allocate(kDgQueueDepth * kCqEntryBytes, &q.cq), 0);
  }
  KAVRI_DMA_Pool pool{};
  pool.node_nr = 1;
  pool.kern_pt_start = p.kern_data_pages;
  pool.kern_pages = p.kern_pages;
  pool.gpu_pt_start = p.gpu_data_pages;
  pool.gpu_pages = p.gpu_pages;
  pool.kern_paddr[0] = kpool->paddr;
  pool.gpu_paddr[0] = gpool->paddr;
  uint64_t offs[4][128];
  std::memset(offs, 0xFF, sizeof offs);
  offs[0][0] = offs[1][0] = reinterpret_cast<uintptr_t>(kpool->host) - kpool->paddr;
  offs[2][0] = offs[3][0] = reinterpret_cast<uintptr_t>(gpool->host) - gpool->paddr;
  ASSERT_EQ(cudaMemcpyToSymbol(syms().dma_pool, &pool, sizeof pool), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol(syms().addr_offs, offs, sizeof offs), cudaSuccess);
  // Every record starts as the host's 0xFF fill.
  std::vector<NvmeQueuePair> fill(kNvmeQpCount);
  std::memset(fill.data(), 0xFF, fill.size() * sizeof(NvmeQueuePair));
  ASSERT_EQ(cudaMemcpyToSymbol(syms().nvme_qps, fill.data(), fill.size() * sizeof(NvmeQueuePair)), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(syms().f81, dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// A queue record as the host writes it: the rings at these addresses, these doorbells, the
// queue empty.
inline NvmeQueuePair queue_record(uint16_t qid, uint64_t sq_paddr, uint64_t cq_paddr, const void* sq, const void* cq,
                                  uint64_t sq_db, uint64_t cq_db) {
  NvmeQueuePair r;
  std::memset(&r, 0xFF, sizeof r);
  r.qid = qid;
  r.sq_paddr = sq_paddr;
  r.cq_paddr = cq_paddr;
  r.sq_gpu = r.sq_host = reinterpret_cast<uintptr_t>(sq);
  r.cq_gpu = r.cq_host = reinterpret_cast<uintptr_t>(cq);
  r.sq_db_gpu = r.sq_db_host = sq_db;
  r.cq_db_gpu = r.cq_db_host = cq_db;
  r.sq_tail = r.sq_index2 = r.cq_head = r.cq_index2 = 0;
  r.cq_phase = 1;
  return r;
}

// The record of I/O queue `qid` of an NVMe member (its doorbells in the controller's BAR0).
inline NvmeQueuePair nvme_member_record(const sim::NvmeController& ctrl, const sim::testing::Host::Queue& q,
                                        uint16_t qid) {
  const uint64_t db = reinterpret_cast<uintptr_t>(ctrl.bar0().host) + 0x1000;
  const uint32_t stride = ctrl.doorbell_stride();
  return queue_record(qid, q.sq.paddr, q.cq.paddr, q.sq.host, q.cq.host, db + 2u * qid * stride,
                      db + (2u * qid + 1) * stride);
}

// The record of queue `qid` of a block member of the RAID driver (its doorbells in the
// block object's page).
inline NvmeQueuePair block_member_record(const void* page, const sim::DmaRegion& sq, const sim::DmaRegion& cq,
                                         uint16_t qid) {
  const uint64_t db = reinterpret_cast<uintptr_t>(page);
  return queue_record(qid, sq.paddr, cq.paddr, sq.host, cq.host, db + 8u * qid, db + 8u * qid + 4);
}

// The record of group queue `qid`, its doorbells in `doorbells` (the host's page, two a
// queue).
inline NvmeQueuePair dg_queue_record(const DgQueue& q, uint32_t* doorbells, uint32_t qid) {
  return queue_record(static_cast<uint16_t>(qid), q.sq.paddr, q.cq.paddr, q.sq.host, q.cq.host,
                      reinterpret_cast<uintptr_t>(doorbells + 2 * qid),
                      reinterpret_cast<uintptr_t>(doorbells + 2 * qid + 1));
}

// Writes record `index` of the kernels' queue-record table.
inline void put_record(int index, const NvmeQueuePair& r) {
  ASSERT_EQ(cudaMemcpyToSymbol(syms().nvme_qps, &r, sizeof r, index * sizeof r), cudaSuccess);
}

// The records of NVMe member `m`'s I/O queues, as the host writes them.
inline void put_nvme_member_records(int m, const Member& mb) {
  for (uint16_t qid = 1; qid <= mb.queues.size(); ++qid) {
    ASSERT_NO_FATAL_FAILURE(put_record(pd_qp_index(m, qid), nvme_member_record(*mb.ctrl, mb.queues[qid - 1], qid)));
  }
}

// A member controller made from `cfg` (run by the test's rounds, no thread of its own),
// enabled, with I/O queues 1..queues of `depth` entries.
inline void make_nvme_member(sim::PhysicalMemory& mem, const sim::NvmeControllerConfig& cfg, int32_t queues,
                             uint32_t depth, Member* mb) {
  std::string error;
  mb->ctrl = sim::NvmeController::create(cfg, mem, &error);
  ASSERT_NE(mb->ctrl, nullptr) << error;
  mb->host = std::make_unique<sim::testing::Host>(*mb->ctrl, mem, false);
  ASSERT_TRUE(mb->host->enable());
  for (uint16_t qid = 1; qid <= queues; ++qid) mb->queues.push_back(mb->host->create_pair(qid, depth));
}

// Group queues 1..n (rings in dgq[0..n-1]) of group `dg` emptied, their doorbells zeroed and
// their records written; `reset` also starts the host's side of each queue afresh.
inline void write_dg_queues(int dg, std::span<DgQueue> dgq, uint32_t* doorbells, bool reset = true) {
  for (uint32_t qid = 1; qid <= dgq.size(); ++qid) {
    DgQueue& q = dgq[qid - 1];
    std::memset(q.sq.host, 0, q.sq.size);
    std::memset(q.cq.host, 0, q.cq.size);
    if (reset) {
      q.tail = q.head = 0;
      q.phase = 1;
    }
    doorbells[2 * qid] = doorbells[2 * qid + 1] = 0;
    ASSERT_NO_FATAL_FAILURE(put_record(dg_qp_index(dg, static_cast<int>(qid)), dg_queue_record(q, doorbells, qid)));
  }
}

// The kernels' set-up launches, then the two persistent kernels on streams of their own (one
// block of the primary one).
inline void launch_kernels(IPCPage* page, int32_t cpus, int32_t queues, cudaStream_t* stream1,
                           cudaStream_t* stream2) {
  IPCPage* ipc = page;
  int32_t blocks = 1;
  page->pd_fenced = 0;  // as the host before each run
  void* f78_args[] = {&ipc, &cpus};
  void* f79_args[] = {&queues, &blocks};
  ASSERT_EQ(cudaLaunchKernel(syms().f78, dim3(1), dim3(32), f78_args, 0, nullptr), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(syms().f79, dim3(1), dim3(1), f79_args, 0, nullptr), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(syms().f80, dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(stream1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(stream2), cudaSuccess);
  void* primary[] = {&queues};
  void* secondary[] = {&cpus};
  ASSERT_EQ(cudaLaunchKernel(syms().gpu_nvme_main, dim3(1), dim3(192), primary, 8, *stream1), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(syms().gpu_k2, dim3(4), dim3(1024), secondary, 8, *stream2), cudaSuccess);
}

// The kick: the version asked for moves on, `round` runs (at most `rounds` times) until the
// primary kernel returns, both streams are waited for and destroyed, and the host marks the
// version applied. Nothing when no run is on.
inline void stop_kernels(IPCPage* page, cudaStream_t* stream1, cudaStream_t* stream2, int rounds,
                         const std::function<void()>& round) {
  if (*stream1 == nullptr) return;
  std::atomic_ref<uint64_t>(page->requested_version).fetch_add(1);
  for (int i = 0; i < rounds && cudaStreamQuery(*stream1) != cudaSuccess; ++i) round();
  ASSERT_EQ(cudaStreamSynchronize(*stream1), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(*stream2), cudaSuccess);
  cudaStreamDestroy(*stream1);
  cudaStreamDestroy(*stream2);
  *stream1 = *stream2 = nullptr;
  page->applied_version = page->requested_version;
}

// The host's part of a kick for members the kernels report missing (instance i is
// members[i]): each controller not yet fenced is disabled (it drops its queues with what
// they hold) and the page says so, after which the kernels may give back the member
// commands they gave up on it.
inline void fence_reported_members(IPCPage* page, std::span<Member> members) {
  for (size_t i = 0; i < members.size() && i < static_cast<size_t>(kIpcPdInstances); ++i) {
    const uint32_t bit = 1u << i;
    if (std::atomic_ref<uint32_t>(page->pd_state[i]).load() != kPdStateMissing) continue;
    if ((std::atomic_ref<uint32_t>(page->pd_fenced).load() & bit) != 0) continue;
    if (members[i].ctrl->vanished()) continue;  // refuses; reads all ones
    members[i].host->disable();
    std::atomic_ref<uint32_t>(page->pd_fenced).fetch_or(bit);
  }
}

// Puts one group command in `q` and rings its submission doorbell; its CID.
inline uint16_t put_command(DgQueue& q, uint32_t* sq_doorbell, uint8_t opcode, uint64_t prp1, uint64_t prp2,
                            uint64_t slba, uint32_t cdw12) {
  uint8_t* e = q.sq.host + q.tail * kSqEntryBytes;
  std::memset(e, 0, kSqEntryBytes);
  e[0] = opcode;
  const uint16_t cid = q.next_cid++;
  std::memcpy(e + 2, &cid, 2);
  std::memcpy(e + 24, &prp1, 8);
  std::memcpy(e + 32, &prp2, 8);
  std::memcpy(e + 40, &slba, 8);
  std::memcpy(e + 48, &cdw12, 4);
  q.tail = (q.tail + 1) % kDgQueueDepth;
  std::atomic_ref<uint32_t>(*sq_doorbell).store(q.tail, std::memory_order_release);
  return cid;
}

// Takes the next completion of `q` when one is there (its head moved on, the completion
// doorbell rung): its CID and status with the phase bit cleared; false when none is.
inline bool take_completion(DgQueue& q, uint32_t* cq_doorbell, uint16_t* cid, uint16_t* status) {
  uint8_t* c = q.cq.host + q.head * kCqEntryBytes;
  const uint16_t s = std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(c + 14)).load();
  if ((s & 1) != q.phase) return false;
  std::memcpy(cid, c + 12, 2);
  *status = static_cast<uint16_t>(s & ~1u);
  q.head = (q.head + 1) % kDgQueueDepth;
  if (q.head == 0) q.phase ^= 1;
  std::atomic_ref<uint32_t>(*cq_doorbell).store(q.head, std::memory_order_release);
  return true;
}

// Member block `mblock` (one layout block) of an NVMe member read or written straight
// through its controller, not through the kernels: the controller's answer, the completion
// in `done`.
inline int member_block_io(sim::NvmeController& ctrl, uint8_t opcode, uint64_t mblock, uint8_t* bytes,
                           sim::NvmeCompletion* done) {
  const uint32_t shift = ctrl.config().namespaces[0].lba_shift;
  const sim::testing::Sqe sqe =
      sim::testing::rw_sqe(opcode, member_lba(mblock, shift), static_cast<uint32_t>(member_lbas(1, shift)));
  return ctrl.io(sqe, std::span<uint8_t>(bytes, uint64_t{1} << kLayoutBlockShift), done);
}

// A fixture's machine, IPC page, pools and two group queues (one a CPU), kernels run with
// two member I/O queues a drive; the fixture adds its members, rounds and the end of a run.
class KernelRigTest : public ::testing::Test {
 public:
  static constexpr int32_t kRigCpus = 2;
  static constexpr int32_t kRigQueues = 2;

 protected:
  explicit KernelRigTest(const PoolPages& pools) : pools_(pools) {}

  void SetUp() override {
    sim::gpu::set_deterministic(true);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    page_ = new_ipc_page();
    ASSERT_NO_FATAL_FAILURE(set_up_pools(mem_, pools_, &kpool_, &gpool_, &doorbells_, dgq_));
  }

  static const GpuQueueSymbols& s() { return syms(); }
  static void put_record(int index, const NvmeQueuePair& r) { test_rig::put_record(index, r); }

  uint32_t* doorbell(uint32_t i) { return reinterpret_cast<uint32_t*>(doorbells_.host) + i; }
  uint8_t* kpage(uint32_t p) { return kpool_.host + uint64_t{p} * 4096; }
  uint64_t kpaddr(uint32_t p) const { return kpool_.paddr + uint64_t{p} * 4096; }

  void start_run() { launch_kernels(page_, kRigCpus, kRigQueues, &stream1_, &stream2_); }

  PoolPages pools_;
  sim::ScopedMachine m_;
  sim::PhysicalMemory mem_;
  IPCPage* page_ = nullptr;
  sim::DmaRegion kpool_, gpool_, doorbells_;
  DgQueue dgq_[kRigCpus];
  cudaStream_t stream1_ = nullptr;
  cudaStream_t stream2_ = nullptr;
};

}  // namespace kavri::gpu::test_rig
