// The wrappers against the outside RAID driver's stand-in: every request end to end.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "port/win32.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using spdlog::level::err;

constexpr char kNqn0[] = "nqn.2024-01.org.kavri.test:d0";
constexpr char kNqnSmall[] = "nqn.2024-01.org.kavri.test:small";

// Two controllers bound to the driver: a 256 MiB one with its image under the root, and
// one of 64 MiB in memory that leaves nothing once the driver's reserve is taken.
json machine() {
  // The block counts are in 512-byte units: 524288 blocks make 256 MiB and 131072 make 64 MiB. The
  // pool sizes at the end are what the DMA pool test below expects back as kern_pages.
  return json{
      {"format", 1},
      {"product_installed", false},
      {"nvme_controllers",
       {{{"serial", "D0"},
         {"subnqn", kNqn0},
         {"model", "Model D0"},
         {"binding", "raid"},
         {"namespaces", {{{"blocks", 524288}, {"image", "nvme/d0.img"}}}}},
        {{"serial", "D1"}, {"subnqn", kNqnSmall}, {"binding", "raid"}, {"namespaces", {{{"blocks", 131072}}}}}}},
      {"raid_driver", {{"kernel_pool_pages", 256}, {"gpu_pool_pages", 256}}}};
}

class KdrvDriverTest : public ::testing::Test {
 protected:
  KdrvDriverTest() : m_(machine()) {}
  // The handle comes from the same open call the server code uses. A failed assertion here makes
  // gtest skip the test body, so the tests may use handle_ and driver_ without checking them.
  void SetUp() override {
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    driver_ = m_->raid_driver();
  }
  // The record starts zeroed, so everything after the NQN's text goes out as zero. It is returned
  // even when the query fails, so look at *rc before using its fields.
  KAVRI_NVME_QUERY_PARAM query(const char* nqn, int* rc) {
    KAVRI_NVME_QUERY_PARAM q{};
    std::strcpy(q.nqn, nqn);
    *rc = ioctl_pci_nvme_query(handle_, &q);
    return q;
  }
  // The request carries the address of the vector's own storage, so the vector must keep its size
  // until the call returns. A read fills exactly data->size() bytes; a flush passes an empty
  // vector and so a length of 0.
  int io(uint32_t instance, uint32_t type, uint64_t offset, Bytes* data) {
    KAVRI_INTERNAL_IO_PARAM p{};
    p.pd_id = 4;
    p.instance = instance;
    p.type = type;
    p.buffer = reinterpret_cast<uintptr_t>(data->data());
    p.offset = offset;
    p.length = data->size();
    return ioctl_pci_internal_io(handle_, &p);
  }

  // Members are destroyed in reverse order, so the handle is released while the simulated machine
  // still exists. Keep m_ first. driver_ is a plain pointer into the machine and owns nothing.
  sim::ScopedMachine m_;
  test_util::LogCapture log_;
  KavriHandlePtr handle_;
  sim::RaidDriver* driver_ = nullptr;
};

TEST_F(KdrvDriverTest, ControllerRequestsReachTheBoundController) {
  int rc = 0;
  const KAVRI_NVME_QUERY_PARAM q = query(kNqn0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(q.bar0_paddr, m_->nvme().controller(0).bar0().paddr);
  // One MiB holds 2048 sectors of 512 bytes. The driver keeps 64 MiB of the 256 back, which leaves
  // 192 * 2048 = 393216 sectors to report.
  EXPECT_EQ(q.sector_num, (256ull - 64) * 2048);
  EXPECT_EQ(q.instance, 0u);
  EXPECT_EQ(q.nr_io_queues, 64u);
  EXPECT_EQ(q.db_stride, 4u);
  EXPECT_EQ(q.dblfw_forced, 0u);
  EXPECT_EQ(q.qlen_shift, 9u);
  EXPECT_EQ(q.mdts_pages, 32u);
  EXPECT_EQ(q.lba_shift, 9u);
  EXPECT_EQ(q.mpsmin, 0u);
  // The model field is 40 characters padded with spaces and is not relied on to have a NUL, hence
  // the explicit length: 8 characters of text and 32 spaces.
  EXPECT_EQ(std::string(q.model, 40), "Model D0" + std::string(32, ' '));
  EXPECT_EQ(q.timeout_ms, 10000u);
  EXPECT_EQ(q.nsid, 1u);
  query(kNqnSmall, &rc);
  EXPECT_EQ(rc, -12) << "64 MiB leave no capacity behind the reserve";
  query("nqn.2024-01.org.kavri.test:none", &rc);
  EXPECT_EQ(rc, -5);

  const uint32_t inst = q.instance;
  ASSERT_EQ(ioctl_forcekmem_set(handle_, kNqn0), 0);
  EXPECT_TRUE(driver_->forced_kernel_memory(kNqn0));
  // The drive group given with the reset must show up on the driver's instance record, which
  // proves that the two 32-bit arguments were not swapped on the way.
  ASSERT_EQ(ioctl_pci_nvme_reset(handle_, 2, inst), 0);
  EXPECT_EQ(driver_->instance(inst)->dg_id, std::optional<uint32_t>(2));
  ASSERT_EQ(ioctl_dblfw_setup(handle_, KAVRI_DBLFW_SETUP_PARAM{inst, q.nr_io_queues, 2}), 0);
  EXPECT_TRUE(driver_->instance(inst)->forwarding);
  ASSERT_EQ(ioctl_dblfw_clear(handle_, inst), 0);
  EXPECT_FALSE(driver_->instance(inst)->forwarding);
  ASSERT_EQ(ioctl_pci_nvme_ctrler_disable(handle_, inst), 0);
  ASSERT_EQ(ioctl_pci_nvme_reset(handle_, 2, inst), 0);

  // Internal I/O where the product keeps its metadata: right behind the reported sectors.
  Bytes header(4096, 0x4B);
  // Offsets are in bytes: 393216 sectors * 512 = 201326592, the 192 MiB mark, where the driver's
  // reserve begins.
  ASSERT_EQ(io(inst, KAVRI_INTERNAL_IO_WRITE, q.sector_num * 512, &header), 0);
  // 1000 bytes is no multiple of the sector size, so this also shows that internal I/O takes
  // unaligned lengths. It starts right where the header ends, so one read of 4096 + 1000 = 5096
  // bytes gets both back.
  Bytes config(1000, 0x2C);
  ASSERT_EQ(io(inst, KAVRI_INTERNAL_IO_WRITE, q.sector_num * 512 + 4096, &config), 0);
  Bytes flush;
  ASSERT_EQ(io(inst, KAVRI_INTERNAL_IO_FLUSH, 0, &flush), 0);
  Bytes back(5096);
  ASSERT_EQ(io(inst, KAVRI_INTERNAL_IO_READ, q.sector_num * 512, &back), 0);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 4096), header);
  EXPECT_EQ(Bytes(back.begin() + 4096, back.end()), config);
  // Flushed: the bytes are in the namespace image.
  std::ifstream image(m_.root() + "/nvme/d0.img", std::ios::binary);
  // The image file is read directly, bypassing the driver. A byte offset in the namespace is the
  // same offset in the image.
  image.seekg(static_cast<std::streamoff>(q.sector_num * 512 + 4096));
  Bytes on_disk(1000);
  image.read(reinterpret_cast<char*>(on_disk.data()), 1000);
  EXPECT_EQ(on_disk, config);
  Bytes past(512);
  // The 512 bytes start 511 before the end of the namespace, so just the last one lies outside.
  // The whole request must fail, with error 87 (ERROR_INVALID_PARAMETER).
  EXPECT_EQ(io(inst, KAVRI_INTERNAL_IO_READ, (256ull << 20) - 511, &past), -5) << "never a short transfer";
  EXPECT_TRUE(log_.has(err, "IOCTL_PCI_INTERNAL_IO with error 87"));

  // Deallocation covers the reserve as well as the reported sectors: the header and config written
  // above must read back as zeros. The buffer still holds the old bytes, so a read that changed
  // nothing would be noticed.
  ASSERT_EQ(ioctl_pci_nvme_dealloc(handle_, inst), 0);
  ASSERT_EQ(io(inst, KAVRI_INTERNAL_IO_READ, q.sector_num * 512, &back), 0);
  EXPECT_EQ(back, Bytes(5096, 0));

  // No controller or disk was given instance 17, so the driver refuses the request.
  EXPECT_EQ(ioctl_pci_nvme_reset(handle_, 0, 17), -5);
  EXPECT_TRUE(log_.has(err, "IOCTL_PCI_NVME_RESET with error 87"));
}

TEST_F(KdrvDriverTest, IdsDrivesGroupsAndSettings) {
  int rc = 0;
  EXPECT_EQ(ioctl_id_alloc(handle_), 0) << "0 is a valid id";
  // Controllers and explicitly allocated ids draw from one number space: 0 is taken by the call
  // above, so the query binds the controller to 1 and the next allocation yields 2.
  EXPECT_EQ(query(kNqn0, &rc).instance, 1u);
  EXPECT_EQ(ioctl_id_alloc(handle_), 2);
  EXPECT_EQ(ioctl_id_free(handle_, 0), 0);
  // Freeing an id twice must fail. Id 0 stays free from here on, and the disk registered below
  // picks it up.
  EXPECT_EQ(ioctl_id_free(handle_, 0), -5);
  EXPECT_TRUE(log_.has(err, "Failed to free ID"));
  EXPECT_EQ(ioctl_cpunr_get(handle_), 16);
  std::string version;
  ASSERT_EQ(ioctl_version_get(handle_, &version), 0);
  EXPECT_EQ(version, "3.2.0.0-sim");
  ASSERT_EQ(ioctl_pd_set_dg_id(handle_, kNqn0, 3), 0);
  EXPECT_EQ(driver_->drive_group_of(kNqn0), std::optional<uint32_t>(3));

  sim::DeviceDesc disk;
  disk.instance_id = u"SCSI\\DISK&VEN_ACME\\7";
  disk.properties.emplace_back(DEVPKEY_Device_PDOName, sim::PropertyValue::string(u"\\Device\\00000071"));
  disk.interfaces.push_back({GUID_DEVINTERFACE_DISK, u"\\\\?\\scsi#disk&ven_acme#7#{53f56307}", true});
  std::string error;
  // The disk has to be known to the simulated machine before it is registered with the driver,
  // because ioctl_blk_create looks up its PDO name by the interface path. The path in the record
  // must therefore match the one in this description.
  ASSERT_TRUE(m_->devices().add(disk, &error)) << error;
  KAVRI_BLK_CREATE_PARAM blk{};
  blk.queues = 65;
  std::strcpy(blk.path, "\\\\?\\scsi#disk&ven_acme#7#{53f56307}");
  ASSERT_EQ(ioctl_blk_create(handle_, &blk), 0);
  EXPECT_EQ(blk.instance, 0u) << "the lowest free id";
  EXPECT_EQ(driver_->instance(0)->pdo_name, u"\\Device\\00000071");
  EXPECT_EQ(ioctl_blk_reset(handle_, 1, 0), 0);
  EXPECT_EQ(ioctl_blk_destroy(handle_, 0), 0);
  EXPECT_EQ(ioctl_blk_destroy(handle_, 0), -5);
  EXPECT_TRUE(log_.has(err, "IOCTL_BLK_DESTROY with error 87"));

  // Service requests reach the recording sink whole.
  KAVRI_VD_CREATE_PARAM vd{};
  // The record was zeroed first, reserved bytes included. The wrapper sends those bytes as zero,
  // so the memcmp over the whole structure further down can only match if they are zero here too.
  vd.block_num = 1024;
  vd.dg_id = 1;
  vd.vd_id = 2;
  std::strcpy(vd.nqn, "nqn.2024-01.org.kavri:vd12");
  vd.no_forced_dblfw = 1;
  ASSERT_EQ(ioctl_dg_create(handle_, KAVRI_DG_CREATE_PARAM{0x100000, 1, 0}), 0);
  ASSERT_EQ(ioctl_vd_create(handle_, vd), 0);
  ASSERT_EQ(ioctl_vd_resume(handle_, kavri_vd_resume_payload(kavri_vd_key(1, 2), true)), 0);
  ASSERT_EQ(ioctl_vd_destroy(handle_, kavri_vd_key(1, 2)), 0);
  ASSERT_EQ(ioctl_dg_reset(handle_, 1), 0);
  ASSERT_EQ(ioctl_dg_destroy(handle_, 1), 0);
  // Only the recording kind of sink keeps what it receives; the cast yields null for another kind,
  // and the test stops there.
  auto sink = std::dynamic_pointer_cast<sim::RecordingServiceSink>(driver_->service_sink());
  ASSERT_TRUE(sink);
  const auto got = sink->requests();
  ASSERT_EQ(got.size(), 6u);
  // The codes stand in the order of the six calls above, so a request that was lost, doubled or
  // reordered shows up as a mismatch.
  const uint32_t codes[] = {IOCTL_DG_CREATE,  IOCTL_VD_CREATE, IOCTL_VD_RESUME,
                            IOCTL_VD_DESTROY, IOCTL_DG_RESET,  IOCTL_DG_DESTROY};
  // These are payload sizes without the envelope's 8-byte head and 8-byte tail, so dg_create's 16
  // bytes travel as 32.
  const size_t sizes[] = {16, 392, 8, 4, 4, 4};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].code, codes[i]) << i;
    EXPECT_EQ(got[i].payload.size(), sizes[i]) << i;
    EXPECT_EQ(got[i].tail, Bytes(8, 0)) << i;
  }
  EXPECT_EQ(got[1].payload[386], 1);
  EXPECT_EQ(std::memcmp(got[1].payload.data(), &vd, sizeof(vd)), 0);
  // Little-endian, the key 0x00010002 (group 1, drive 2) gives 2, 0, 1, 0, and the flag passed as
  // true is the low bit of the upper half, giving 1, 0, 0, 0.
  EXPECT_EQ(got[2].payload, (Bytes{2, 0, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(log_.count_from(err), 4u) << "the two refusals above, each with the transport's line";
}

TEST_F(KdrvDriverTest, EveryPreallocatedBufferMapsAndTheLedgerEndsEmpty) {
  KAVRI_DMA_Pool pool;
  ASSERT_EQ(ioctl_dmapool_get(handle_, &pool), 0);
  ASSERT_EQ(pool.node_nr, 1u);
  EXPECT_EQ(pool.node_id[0], 0);
  EXPECT_EQ(pool.kern_pages, 256u);
  // The page table occupies the last of the pool's 256 pages, numbered 0 to 255.
  EXPECT_EQ(pool.kern_pt_start, 255u);
  const uint64_t kern = ioctl_mem_map(handle_, pool.kern_paddr[0], uint64_t{pool.kern_pages} * 4096);
  ASSERT_NE(kern, 0u);
  // The pool's page table lists its own pages.
  const auto* table = reinterpret_cast<const uint64_t*>(kern + uint64_t{pool.kern_pt_start} * 4096);
  EXPECT_EQ(table[0], pool.kern_paddr[0]);
  // The pool is contiguous, so entry n is the start plus n * 4096. The last entry is the page that
  // holds the table itself.
  EXPECT_EQ(table[255], pool.kern_paddr[0] + 255 * 4096);
  EXPECT_EQ(pool.kern_pt_paddr[0], pool.kern_paddr[0] + 255 * 4096);

  auto prealloc = std::make_unique<KAVRI_PREALLOC_TABLE>();
  ASSERT_EQ(ioctl_prealloc_get(handle_, prealloc.get()), 0);
  struct Mapped {
    uint64_t paddr, user, size;
  };
  std::vector<Mapped> maps;
  for (size_t i = 0; i < KAVRI_PREALLOC_TABLE::kPages + 36; ++i) {
    // The tests run from the lowest index up, so each constant is the first index that gets the
    // next size: index kDgCq - 1 maps 65536 bytes, kDgCq maps 16384. The order of the branches
    // must follow the order of the constants.
    const uint64_t size = i == 0                             ? 4096
                          : i < KAVRI_PREALLOC_TABLE::kDgCq  ? 65536
                          : i < KAVRI_PREALLOC_TABLE::kPdSq  ? 16384
                          : i < KAVRI_PREALLOC_TABLE::kPdCq  ? 32768
                          : i < KAVRI_PREALLOC_TABLE::kPages ? 8192
                                                             : 4096;
    const uint64_t user = ioctl_mem_map(handle_, prealloc->paddr[i], size);
    ASSERT_NE(user, 0u) << i;
    maps.push_back({prealloc->paddr[i], user, size});
  }
  // An entry without a buffer behind it holds address 0.
  EXPECT_EQ(prealloc->paddr[5221], 0u);
  // The IPC page is the same memory whether reached by the mapping or by the simulated
  // devices' address.
  std::memset(reinterpret_cast<void*>(maps[0].user), 0x5E, 4096);
  EXPECT_EQ(*m_->memory().translate(maps[0].paddr, 1), 0x5E);
  // The extra mapping is the DMA pool's, made before the loop and still in place.
  EXPECT_EQ(driver_->mappings().size(), maps.size() + 1);
  for (const Mapped& mp : maps) EXPECT_TRUE(ioctl_mem_unmap(handle_, mp.paddr, mp.user, mp.size));
  EXPECT_TRUE(ioctl_mem_unmap(handle_, pool.kern_paddr[0], kern, uint64_t{pool.kern_pages} * 4096));
  EXPECT_TRUE(driver_->mappings().empty());
  // Unmapping the same range again returns 0, since its ledger entry went with the first unmap.
  EXPECT_FALSE(ioctl_mem_unmap(handle_, maps[0].paddr, maps[0].user, 4096)) << "nothing left to unmap";
  EXPECT_EQ(ioctl_mem_map(handle_, 0x1000, 4096), 0u) << "no memory there";
}

// Many threads share the one handle while the driver completes their requests out of
// order: each must get its own answer, and nothing may be left mapped.
TEST_F(KdrvDriverTest, SixteenThreadsOfAThousandRequestsCompletedOutOfOrder) {
  int rc = 0;
  const KAVRI_NVME_QUERY_PARAM q = query(kNqn0, &rc);
  ASSERT_EQ(rc, 0);
  auto prealloc = std::make_unique<KAVRI_PREALLOC_TABLE>();
  ASSERT_EQ(ioctl_prealloc_get(handle_, prealloc.get()), 0);
  // Set only after the set-up requests. From here on the driver leaves requests pending and
  // completes them later, so the wrappers really have to wait.
  driver_->set_completion(sim::RaidCompletion::kPending);

  constexpr int kThreads = 16;
  constexpr int kRequests = 1000;
  // The threads count mismatches here instead of asserting, and the total is checked once they
  // have all been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes 4096 bytes at its own multiple of 8192, so the ranges do not overlap
      // and what a thread reads back can only be its own data.
      const uint64_t offset = uint64_t(t) * 8192;
      // Each thread also has a page of its own, taken from the 4096-byte entries behind kPages. An
      // answer meant for another thread would thus carry a different address.
      const uint64_t paddr = prealloc->paddr[KAVRI_PREALLOC_TABLE::kPages + t];
      const uint64_t expected_user = reinterpret_cast<uintptr_t>(m_->memory().translate(paddr, 4096));
      uint64_t user = 0;
      Bytes mine(4096);
      for (int i = 0; i < kRequests; ++i) {
        switch (i % 4) {
          case 0:
            // The pattern varies with thread and round. In the same round two threads differ by at
            // most 15 * 13 = 195, below 256, so their bytes never coincide at the same position.
            for (size_t k = 0; k < mine.size(); ++k) mine[k] = static_cast<uint8_t>(t * 13 + i + k);
            if (io(q.instance, KAVRI_INTERNAL_IO_WRITE, offset, &mine) != 0) ++wrong;
            break;
          case 1: {
            Bytes back(4096);
            if (io(q.instance, KAVRI_INTERNAL_IO_READ, offset, &back) != 0 || back != mine) ++wrong;
            break;
          }
          case 2:
            // The address is kept for the next round, which unmaps it. 1000 rounds are a multiple
            // of 4, so every thread ends on an unmap and the ledger can be empty afterwards.
            user = ioctl_mem_map(handle_, paddr, 4096);
            if (user != expected_user) ++wrong;
            break;
          default:
            if (!ioctl_mem_unmap(handle_, paddr, user, 4096)) ++wrong;
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(driver_->mappings().empty());
  // Without this the test could pass although the driver had answered everything in order.
  EXPECT_GT(driver_->out_of_order_completions(), 0u);
  EXPECT_EQ(log_.count_from(err), 0u);
}

}  // namespace
}  // namespace kavri
