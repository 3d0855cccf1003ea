#pragma once

// A minimal NVMe host for the controller's tests: it drives the controller through its
// register page and queues in simulated physical memory, decoding everything by byte
// offsets, as a driver would.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/memory/physical_memory.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/nvme_defs.h"

namespace sim::testing {

using Sqe = std::array<uint8_t, 64>;

inline Sqe make_sqe(uint8_t opcode, uint32_t nsid = 0, uint32_t cdw10 = 0, uint32_t cdw11 = 0,
                    uint32_t cdw12 = 0, uint64_t prp1 = 0, uint64_t prp2 = 0) {
  Sqe s{};
  s[nvme::kSqeOpcode] = opcode;
  nvme::put32(s.data() + nvme::kSqeNsid, nsid);
  nvme::put64(s.data() + nvme::kSqePrp1, prp1);
  nvme::put64(s.data() + nvme::kSqePrp2, prp2);
  nvme::put32(s.data() + nvme::kSqeCdw10, cdw10);
  nvme::put32(s.data() + nvme::kSqeCdw11, cdw11);
  nvme::put32(s.data() + nvme::kSqeCdw12, cdw12);
  return s;
}

// Read / Write / Write Zeroes of `blocks` blocks at `lba` of namespace `nsid`.
inline Sqe rw_sqe(uint8_t opcode, uint64_t lba, uint32_t blocks, uint64_t prp1 = 0,
                  uint64_t prp2 = 0, uint32_t cdw12_flags = 0, uint32_t nsid = 1) {
  return make_sqe(opcode, nsid, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba >> 32),
                  (blocks - 1) | cdw12_flags, prp1, prp2);
}

struct Cqe {
  uint32_t dw0 = 0;
  uint16_t sq_head = 0;
  uint16_t sq_id = 0;
  uint16_t cid = 0;
  uint16_t status = 0;
  bool phase = false;
};

class Host {
 public:
  struct Queue {
    uint16_t qid = 0;
    uint32_t sq_size = 0;
    uint32_t cq_size = 0;
    DmaRegion sq;
    DmaRegion cq;
    uint32_t tail = 0;
    uint32_t head = 0;
    bool phase = true;
    uint16_t next_cid = 0;
  };

  // Without `threaded`, every wait step runs one controller pass; with it the controller's
  // own thread does the work and the host only sleeps briefly between looks.
  Host(NvmeController& ctrl, PhysicalMemory& mem, bool threaded)
      : ctrl_(ctrl), mem_(mem), threaded_(threaded) {}

  uint32_t reg32(size_t off) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ctrl_.bar0().host + off))
        .load(std::memory_order_acquire);
  }
  uint64_t reg64(size_t off) const {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ctrl_.bar0().host + off))
        .load(std::memory_order_acquire);
  }
  void set_reg32(size_t off, uint32_t v) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ctrl_.bar0().host + off))
        .store(v, std::memory_order_release);
  }
  void set_reg64(size_t off, uint64_t v) {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ctrl_.bar0().host + off))
        .store(v, std::memory_order_release);
  }

  void step() {
    if (threaded_) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    } else {
      ctrl_.poll_once();
    }
  }

  // Aligned to the memory page the host enabled the controller with.
  DmaRegion buffer(uint64_t bytes) {
    DmaRegion r;
    EXPECT_EQ(mem_.allocate(bytes, &r, page_size_), 0);
    return r;
  }

  // Sets up the admin queue and enables the controller; true once CSTS.RDY is set.
  bool enable(uint32_t admin_entries = 16, uint32_t mps = 0) {
    page_size_ = 4096u << mps;
    admin_ = Queue{};
    admin_.sq_size = admin_.cq_size = admin_entries;
    admin_.sq = buffer(uint64_t{admin_entries} * nvme::kSqeSize);
    admin_.cq = buffer(uint64_t{admin_entries} * nvme::kCqeSize);
    set_reg32(nvme::kRegAqa, ((admin_entries - 1) << 16) | (admin_entries - 1));
    set_reg64(nvme::kRegAsq, admin_.sq.paddr);
    set_reg64(nvme::kRegAcq, admin_.cq.paddr);
    set_reg32(nvme::kRegCc, nvme::kCcEnable | (mps << 7) | (6u << 16) | (4u << 20));
    return wait_csts(nvme::kCstsReady | nvme::kCstsFatal) == nvme::kCstsReady;
  }
  void disable() {
    set_reg32(nvme::kRegCc, 0);
    wait_csts(0);
  }
  // Waits until CSTS & mask is non-zero (mask 0: until RDY and CFS are both clear);
  // returns CSTS & mask.
  uint32_t wait_csts(uint32_t mask) {
    for (int i = 0; i < kMaxSteps; ++i) {
      const uint32_t csts = reg32(nvme::kRegCsts);
      const uint32_t idle = csts & (nvme::kCstsReady | nvme::kCstsFatal);
      if (mask == 0 ? idle == 0 : (csts & mask) != 0) return csts & mask;
      step();
    }
    ADD_FAILURE() << "CSTS did not change";
    return 0;
  }

  Queue& admin_queue() { return admin_; }

  void submit(Queue& q, Sqe sqe) {
    nvme::put16(sqe.data() + nvme::kSqeCid, q.next_cid++);
    std::memcpy(q.sq.host + uint64_t{q.tail} * nvme::kSqeSize, sqe.data(), sqe.size());
    q.tail = (q.tail + 1) % q.sq_size;
    set_reg32(nvme::sq_tail_doorbell(q.qid, ctrl_.doorbell_stride()), q.tail);
  }

  // The next completion when its phase tag says it is new; does not tell the controller.
  std::optional<Cqe> peek(Queue& q) {
    const uint8_t* e = q.cq.host + uint64_t{q.head} * nvme::kCqeSize;
    const uint32_t dw3 = std::atomic_ref<uint32_t>(
                             *reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(e) + nvme::kCqeDw3))
                             .load(std::memory_order_acquire);
    if (((dw3 >> 16) & 1) != (q.phase ? 1u : 0u)) return std::nullopt;
    Cqe c;
    c.dw0 = nvme::get32(e + nvme::kCqeDw0);
    c.sq_head = nvme::get16(e + nvme::kCqeSqHead);
    c.sq_id = nvme::get16(e + nvme::kCqeSqId);
    c.cid = static_cast<uint16_t>(dw3);
    c.phase = ((dw3 >> 16) & 1) != 0;
    c.status = static_cast<uint16_t>(dw3 >> 17);
    q.head = (q.head + 1) % q.cq_size;
    if (q.head == 0) q.phase = !q.phase;
    return c;
  }
  void ring_cq(Queue& q) {
    set_reg32(nvme::cq_head_doorbell(q.qid, ctrl_.doorbell_stride()), q.head);
  }

  // The next completion, consumed and acknowledged.
  Cqe wait(Queue& q) {
    for (int i = 0; i < kMaxSteps; ++i) {
      if (auto c = peek(q)) {
        ring_cq(q);
        return *c;
      }
      step();
    }
    ADD_FAILURE() << "no completion on queue " << q.qid;
    return Cqe{0, 0, 0, 0, 0xFFFF, false};
  }

  Cqe run(Queue& q, const Sqe& sqe) {
    submit(q, sqe);
    return wait(q);
  }
  Cqe run_admin(const Sqe& sqe) { return run(admin_, sqe); }

  // Creates I/O completion queue qid and submission queue qid through the admin queue.
  Queue create_pair(uint16_t qid, uint32_t sq_entries, uint32_t cq_entries = 0) {
    if (cq_entries == 0) cq_entries = sq_entries;
    Queue q;
    q.qid = qid;
    q.sq_size = sq_entries;
    q.cq_size = cq_entries;
    q.sq = buffer(uint64_t{sq_entries} * nvme::kSqeSize);
    q.cq = buffer(uint64_t{cq_entries} * nvme::kCqeSize);
    Cqe c = run_admin(make_sqe(nvme::kAdminCreateIoCq, 0, ((cq_entries - 1) << 16) | qid, 1, 0,
                               q.cq.paddr));
    EXPECT_EQ(c.status, 0) << "create CQ " << qid;
    c = run_admin(make_sqe(nvme::kAdminCreateIoSq, 0, ((sq_entries - 1) << 16) | qid,
                           (uint32_t{qid} << 16) | 1, 0, q.sq.paddr));
    EXPECT_EQ(c.status, 0) << "create SQ " << qid;
    return q;
  }

 private:
  static constexpr int kMaxSteps = 100000;

  NvmeController& ctrl_;
  PhysicalMemory& mem_;
  const bool threaded_;
  uint64_t page_size_ = 4096;
  Queue admin_;
};

// A controller on a temp folder with a fake clock and a recording sleep. Without a thread
// unless the test's config asks for one.
class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("nvme_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    host_.reset();
    ctrl_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Namespace 1: 8192 blocks of 512 bytes; namespace 2: 2048 blocks of 4096 bytes.
  NvmeControllerConfig config() {
    NvmeControllerConfig c;
    c.start_thread = false;
    c.namespaces = {NvmeNamespaceConfig{}, NvmeNamespaceConfig{}};
    c.namespaces[0].blocks = 8192;
    c.namespaces[1].blocks = 2048;
    c.namespaces[1].lba_shift = 12;
    c.now = [this] { return std::chrono::nanoseconds(now_ns_.load()); };
    c.sleep = [this](std::chrono::nanoseconds d) { slept_ns_.fetch_add(d.count()); };
    return c;
  }

  void start(const NvmeControllerConfig& c) {
    host_.reset();
    ctrl_.reset();
    std::string error;
    ctrl_ = NvmeController::create(c, mem_, &error);
    ASSERT_TRUE(ctrl_) << error;
    host_ = std::make_unique<Host>(*ctrl_, mem_, c.start_thread);
  }
  // Started and enabled, with I/O queue pair 1 of 16 entries.
  void start_ready(const NvmeControllerConfig& c) {
    ASSERT_NO_FATAL_FAILURE(start(c));
    ASSERT_TRUE(host_->enable());
    q1_ = host_->create_pair(1, 16);
  }

  NvmeCompletion direct_admin(const Sqe& sqe, std::span<uint8_t> data = {}) {
    NvmeCompletion c;
    EXPECT_EQ(ctrl_->admin(sqe, data, &c), 0);
    return c;
  }
  NvmeCompletion direct_io(const Sqe& sqe, std::span<uint8_t> data = {}) {
    NvmeCompletion c;
    EXPECT_EQ(ctrl_->io(sqe, data, &c), 0);
    return c;
  }
  std::vector<uint8_t> read_direct(uint64_t lba, uint32_t blocks, uint32_t nsid = 1) {
    std::vector<uint8_t> v(uint64_t{blocks} << (nsid == 1 ? 9 : 12), 0xEE);
    EXPECT_EQ(direct_io(rw_sqe(nvme::kIoRead, lba, blocks, 0, 0, 0, nsid), v).status, 0);
    return v;
  }
  void write_direct(uint64_t lba, std::vector<uint8_t> data, uint32_t nsid = 1,
                    uint32_t flags = 0) {
    const uint32_t blocks = static_cast<uint32_t>(data.size() >> (nsid == 1 ? 9 : 12));
    EXPECT_EQ(direct_io(rw_sqe(nvme::kIoWrite, lba, blocks, 0, 0, flags, nsid), data).status, 0);
  }
  // Writes `data` through queue pair 1 from one contiguous buffer.
  NvmeCompletion write_queued(uint64_t lba, const std::vector<uint8_t>& data, uint32_t flags = 0) {
    const DmaRegion buf = host_->buffer(data.size());
    std::memcpy(buf.host, data.data(), data.size());
    const Cqe c = host_->run(q1_, rw_sqe(nvme::kIoWrite, lba, blocks_of(data.size()), buf.paddr,
                                         prp2_of(buf, data.size()), flags));
    mem_.release(buf.paddr);
    return {c.dw0, c.status};
  }
  std::vector<uint8_t> read_queued(uint64_t lba, uint32_t blocks) {
    const uint64_t len = uint64_t{blocks} * 512;
    const DmaRegion buf = host_->buffer(len);
    const Cqe c =
        host_->run(q1_, rw_sqe(nvme::kIoRead, lba, blocks, buf.paddr, prp2_of(buf, len)));
    EXPECT_EQ(c.status, 0);
    std::vector<uint8_t> v(buf.host, buf.host + len);
    mem_.release(buf.paddr);
    return v;
  }

  static std::vector<uint8_t> pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> v(bytes);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng() | 1);  // never all zero
    return v;
  }
  static uint32_t blocks_of(size_t bytes) { return static_cast<uint32_t>(bytes / 512); }
  // PRP2 for a buffer of at most two pages in one region (no list needed).
  static uint64_t prp2_of(const DmaRegion& buf, uint64_t len) {
    return len > 4096 ? buf.paddr + 4096 : 0;
  }

  std::filesystem::path dir_;
  std::atomic<int64_t> now_ns_{0};
  std::atomic<int64_t> slept_ns_{0};
  PhysicalMemory mem_;  // before the controller: it outlives it
  std::unique_ptr<NvmeController> ctrl_;
  std::unique_ptr<Host> host_;
  Host::Queue q1_;
};

}  // namespace sim::testing
