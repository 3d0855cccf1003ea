// A drive's queue-pair records, written over the real DMA space on the simulated machine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

// A drive whose doorbells are its forwarding page of the DMA space, stride 4.
class PageDrive : public KavriPhysicalDrive {
 public:
  // Only the DMA space is real here; the handle, GPU, LED control and IPC page are null. The state
  // is therefore assigned directly, as update_state would have no IPC page to publish to.
  PageDrive(std::shared_ptr<DMASpace> dma, int32_t inst, int32_t queues)
      : KavriPhysicalDrive(nullptr, std::move(dma), nullptr, nullptr, nullptr, kvapi::PhysicalDriveConfig{}) {
    instance = inst;
    nrq = queues;
    state = kvapi::PDS_ONLINE;
  }
  // The cast turns instance -1 into 4294967295, so the page means something only for a drive that
  // has an instance.
  DMABuffer get_doorbells() override { return dma->get_pd_page(static_cast<uint32_t>(instance)); }
  // Queue q has its doorbells at 8q and 8q + 4, so the last queue, 65, uses bytes 520 and 524 of
  // the page.
  int get_db_stride() override { return 4; }
  bool is_member_flag_set() override { return false; }
  int dealloc() override { return -129; }
  int get_vwc(uint8_t*) override { return -129; }
  int set_vwc(uint8_t) override { return -129; }
  int internal_io(KAVRI_INTERNAL_IO_PARAM&) override { return -129; }
  int hot_plug() override { return -129; }
  int hot_remove() override { return -129; }
};

class ResetQpsTest : public ::testing::Test {
 protected:
  // Order matters: the GPU is created from the handle, and the DMA space from both.
  void SetUp() override {
    test_util::bind_test_cc_events();
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
    dma_ = DMASpace::create(handle_, gpu_);
    ASSERT_TRUE(dma_);
    // With every byte at 0xFF, a field written as 0 differs from one left alone, and an unwritten
    // record shows qid 0xFFFF.
    std::memset(nvme_qps, 0xFF, sizeof(nvme_qps));
  }
  // The DMA space goes before the GPU it was created with.
  void TearDown() override {
    dma_.reset();
    gpu_.reset();
  }

  // Declared first, so the simulated machine is built before the objects that use it and destroyed
  // after them.
  sim::ScopedMachine machine_{test_util::gpu_machine_description()};
  std::shared_ptr<KavriWinHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
};

// Instance 3 writes records 195-259, no more than 65 even when the drive has more queues;
// each record names its queues and its doorbells in the forwarding page (queue 1: 8 and
// 12), zeroes the queues and keeps the bytes it does not own.
TEST_F(ResetQpsTest, ADriveWritesItsOwnRecordsOverItsQueuesAndDoorbells) {
  // The index is 3 * 65 + qid - 1: queue 1 gives 195 and queue 65 gives 259. Queue 66 would give
  // 260, which is the first record of instance 4.
  PageDrive drive(dma_, 3, 70);
  const DMABuffer sq1 = dma_->get_pd_sq_mem(3, 1, false);
  ASSERT_NE(sq1.host_addr, 0u);
  // A non-zero pattern over the whole 32 KiB submission queue makes its zeroing visible down to
  // the last byte.
  std::memset(reinterpret_cast<void*>(sq1.host_addr), 0xAB, 32 * 1024);
  // The 7 put in beforehand must survive: indexes are added to the caller's set, which is not
  // cleared.
  std::set<int> records = {7};
  drive.reset_qps(records);
  std::set<int> expected = {7};
  for (int i = 195; i <= 259; ++i) expected.insert(i);
  EXPECT_EQ(records, expected);

  const DMABuffer page = dma_->get_pd_page(3);
  const NvmeQueuePair& first = nvme_qps[195];
  EXPECT_EQ(first.qid, 1);
  EXPECT_EQ(first.sq_db_host, page.host_addr + 8);
  EXPECT_EQ(first.sq_db_gpu, page.gpu_addr + 8);
  EXPECT_EQ(first.cq_db_host, page.host_addr + 12);
  EXPECT_EQ(first.cq_db_gpu, page.gpu_addr + 12);
  EXPECT_EQ(first.sq_paddr, sq1.phys_addr);
  EXPECT_EQ(first.sq_host, sq1.host_addr);
  EXPECT_EQ(first.cq_paddr, dma_->get_pd_cq_mem(3, 1, false).phys_addr);
  EXPECT_EQ(first.sq_tail, 0u);
  EXPECT_EQ(first.cq_head, 0u);
  EXPECT_EQ(first.cq_phase, 1);
  EXPECT_EQ(first.reserved_62, 0xFF);
  EXPECT_EQ(first.reserved_64[0], 0xFF);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(sq1.host_addr)[32 * 1024 - 1], 0);
  EXPECT_EQ(nvme_qps[259].qid, 65);
  EXPECT_EQ(nvme_qps[259].cq_db_host, page.host_addr + (2 * 65 + 1) * 4);
  EXPECT_EQ(nvme_qps[260].qid, 0xFFFF) << "the next instance's first record is untouched";
}

TEST_F(ResetQpsTest, AMissingDriveOrOneWithoutQueuesOrInstanceWritesNothing) {
  struct Case {
    int32_t instance, nrq, state;
  };
  // Each row breaks one condition and keeps the others valid: state, queue count, no instance, and
  // instance 32, one past the last.
  for (const Case c : {Case{3, 8, kvapi::PDS_MISSING}, Case{3, -1, kvapi::PDS_ONLINE},
                       Case{-1, 8, kvapi::PDS_ONLINE}, Case{32, 8, kvapi::PDS_ONLINE}}) {
    PageDrive drive(dma_, c.instance, c.nrq);
    drive.state = c.state;
    std::set<int> records;
    drive.reset_qps(records);
    EXPECT_TRUE(records.empty()) << c.instance << " " << c.nrq;
  }
}

}  // namespace
}  // namespace kavri
