/*
 * Runs DMASpace and the code beneath it against a simulated machine, then compares what they
 * return with the simulator's own record of mappings, allocations and log lines. The fixtures
 * build the machine, open the kernel interface and create the GPU, and the tests then build a
 * space, read buffers from it, and drop it or make a chosen step of its creation fail. One fixture
 * has no BAR1 region, so its buffers come from host memory, while the other adds a fake BAR1
 * window and a processor brand that decides which areas move to GPU memory. The rule checked
 * throughout is that a failed or finished space gives back what it mapped, except the IPC page
 * once that has been mapped. Rows of a table share one fixture, so faults, window settings and a
 * kept IPC page carry over unless a loop resets them.
 */
#include "kavriserver/gpu/dma_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "sim/raiddrv/driver_wire.h"

namespace kavri {
namespace {

using test_util::FakeBar1Window;
using test_util::LogCapture;

// The value an address offset holds for a node that has no pool. Zero would not do as a marker,
// since it is a possible offset.
constexpr uint64_t kOnes = ~uint64_t{0};

// Matches only at position 0, because rfind is told to start there. It serves messages whose tail
// holds an address that differs between runs; log.has is used where the whole text is known.
bool has_prefix(const LogCapture& log, spdlog::level::level_enum level, const std::string& prefix) {
  for (const auto& line : log.lines()) {
    if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class DmaSpaceTest : public ::testing::Test {
 protected:
  // The description has to arrive through the constructor because the machine is built from it in
  // the initializer list, before any fixture body runs.
  explicit DmaSpaceTest(const nlohmann::json& description = test_util::gpu_machine_description())
      : m_(description) {
    test_util::bind_test_cc_events();
    handle_ = open_kernel_interface();
  }
  // The handle is opened in the constructor but checked here, because a fatal ASSERT cannot be
  // used in a constructor and a failure in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(handle_);
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
  }
  sim::RaidDriver& driver() { return *m_->raid_driver(); }
  const sim::raiddrv::DmaArena& arena() { return *driver().arena(); }
  // Everything the driver and CUDA hold: only the IPC page may be left.
  void expect_only_ipc_page_mapped() {
    // Three records must agree: the driver's mappings, the GPU's own table and CUDA's host
    // registrations. The size checks are fatal since the next lines read the first element. A
    // fatal failure leaves only this helper, so the calling test carries on.
    const uint64_t ipc = arena().buffer(0).paddr;
    const auto mappings = driver().mappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].paddr, ipc);
    ASSERT_EQ(gpu_->mappings().size(), 1u);
    EXPECT_EQ(gpu_->mappings().begin()->first, ipc);
    EXPECT_EQ(sim::gpu::ledger().host_registrations.size(), 1u);
  }
  // Lets a test change the bytes of the driver's pool reply before DMASpace reads them. The hook
  // keeps its own copy of the edit, so a temporary lambda may be passed. The edit gets a bare
  // pointer with no length and must stay within the reply.
  void edit_pool(std::function<void(uint8_t*)> edit) {
    driver().set_reply_hook(IOCTL_DMAPOOL_GET, [edit](std::span<uint8_t> reply) { edit(reply.data()); });
  }

  // Members are destroyed in reverse order, so the GPU goes first, then the handle, and the
  // simulated machine they both use goes last. Keep this order when adding members.
  sim::ScopedMachine m_;
  std::shared_ptr<KavriWinHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
};

TEST_F(DmaSpaceTest, MapsThePoolsAndEveryBufferAndReleasesAllButTheIpcPage) {
  auto space = DMASpace::create(handle_, gpu_);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->bar1_region(), nullptr);
  EXPECT_EQ(space->pool().node_nr, 1u);
  // Two pool mappings, kernel and GPU, for the single node, plus one mapping for each preallocated
  // buffer.
  EXPECT_EQ(driver().mappings().size(), 2u + kPreallocUsed);

  const auto& pool = arena().pools().at(0);
  const DmaAddrOffs& o = space->addr_offs();
  // An offset is what must be added to a physical address to reach the mapped one. The sum is
  // unsigned 64-bit, so it still works by wrapping when the mapped address is the lower of the
  // two. Row 1 gives host addresses in the kernel pool and row 3 host addresses in the GPU pool.
  EXPECT_EQ(pool.kernel.paddr + o[1][0], reinterpret_cast<uintptr_t>(pool.kernel.host));
  EXPECT_EQ(pool.gpu.paddr + o[3][0], reinterpret_cast<uintptr_t>(pool.gpu.host));
  EXPECT_EQ(o[0][0], o[1][0]) << "GPU addresses of host memory are its host addresses here";
  // Node 1 has no pool, so its column keeps the marker in all four rows.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(o[k][1], kOnes) << k;

  // Getters by the table's indexes; each buffer is the driver's own memory.
  struct Case {
    DMABuffer b;
    size_t index;
  };
  // Drives and groups count from 0 but queues from 1, so an index is base + unit * queues per unit
  // + queue - 1. For drive 31, queue 65 that is 1025 + 31 * 65 + 64 = 3104, the last
  // physical-drive submission queue; the completion queues start right after it at 3105.
  const Case cases[] = {
      {space->get_ipc_page(), 0},
      {space->get_dg_sq_mem(0, 1), 1},
      {space->get_dg_sq_mem(3, 128), 512},
      {space->get_dg_cq_mem(2, 5), 513 + 2 * 128 + 4},
      {space->get_pd_sq_mem(0, 1, false), 1025},
      {space->get_pd_sq_mem(31, 65, true), 3104},
      {space->get_pd_cq_mem(7, 3, false), 3105 + 7 * 65 + 2},
      {space->get_pd_page(31), 5185 + 31},
      {space->get_dg_page(3), 5220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const sim::DmaRegion& r = arena().buffer(c.index);
    EXPECT_EQ(c.b.phys_addr, r.paddr);
    EXPECT_EQ(c.b.host_addr, reinterpret_cast<uintptr_t>(r.host));
    EXPECT_NE(c.b.gpu_addr, 0u);
  }
  // Out of range: zero buffers.
  for (const DMABuffer& b : {space->get_pd_page(32), space->get_pd_sq_mem(32, 1, false), space->get_pd_sq_mem(0, 0, false),
                             space->get_pd_cq_mem(0, 66, false), space->get_dg_sq_mem(4, 1), space->get_dg_cq_mem(0, 129),
                             space->get_dg_cq_mem(0, 0), space->get_dg_page(4)}) {
    // The OR of the three addresses is zero only if each one is zero.
    EXPECT_EQ(b.host_addr | b.gpu_addr | b.phys_addr, 0u);
  }
  // Unmapping happens when the space is destroyed, so the reference must be dropped before the
  // mappings are counted.
  space.reset();
  expect_only_ipc_page_mapped();
}

class DmaSpaceNodesTest : public DmaSpaceTest {
 protected:
  DmaSpaceNodesTest()
      : DmaSpaceTest(test_util::gpu_machine_description(
            [](nlohmann::json& d) { d["raid_driver"]["numa_nodes"] = {0, 5}; })) {}
};

// Node numbers need not be dense: columns 0 and 5 are filled, the rest stay all ones.
TEST_F(DmaSpaceNodesTest, NodesZeroAndFive) {
  auto space = DMASpace::create(handle_, gpu_);
  ASSERT_TRUE(space);
  const DmaAddrOffs& o = space->addr_offs();
  for (uint32_t n = 0; n < 128; ++n) {
    for (int k = 0; k < 4; ++k) {
      // Filled columns use EXPECT to report each bad row, while the other 126 columns use ASSERT
      // so that a table filled wrongly stops at the first entry instead of reporting up to 504.
      if (n == 0 || n == 5) {
        EXPECT_NE(o[k][n], kOnes) << k << " " << n;
      } else {
        ASSERT_EQ(o[k][n], kOnes) << k << " " << n;
      }
    }
  }
  // The column is the node's number, not its place in the list: the second pool is found in column
  // 5, not 1.
  for (const auto& pool : arena().pools()) {
    EXPECT_EQ(pool.kernel.paddr + o[1][pool.node], reinterpret_cast<uintptr_t>(pool.kernel.host));
    EXPECT_EQ(pool.gpu.paddr + o[3][pool.node], reinterpret_cast<uintptr_t>(pool.gpu.host));
  }
  space.reset();
  expect_only_ipc_page_mapped();
}

// A reply with no nodes is valid. Creation succeeds with an empty offset table, and the
// preallocated buffers are still mapped.
TEST_F(DmaSpaceTest, NoNodesMapNoPool) {
  edit_pool([](uint8_t* p) { sim::raiddrv::put32(p + sim::raiddrv::kPoolNodeNr, 0); });
  auto space = DMASpace::create(handle_, gpu_);
  ASSERT_TRUE(space);
  for (const auto& column : space->addr_offs()) {
    for (uint64_t v : column) ASSERT_EQ(v, kOnes);
  }
  EXPECT_EQ(driver().mappings().size(), kPreallocUsed);
}

// The 2000th 32 KiB buffer fails to map: every buffer before it goes, the IPC page stays,
// and both pools go.
TEST_F(DmaSpaceTest, AFailureAtThe2000th32KiBBufferReleasesEverythingButTheIpcPage) {
  // Maps before it: two pools, the IPC page, 512 drive-group pairs, 1999 physical-drive pairs.
  driver().add_fault({IOCTL_MEM_MAP, 2 + 1 + 1024 + 2 * 1999 + 1, ERROR_GEN_FAILURE});
  LogCapture log;
  EXPECT_FALSE(DMASpace::create(handle_, gpu_));
  // Buffers are mapped in submission and completion pairs, so 1999 whole pairs precede this one
  // and the failing map is the submission half of pair 2000, index 1025 + 1999 = 3024.
  EXPECT_TRUE(log.has(spdlog::level::err,
                      fmt::format("Failed to map preallocated buffer {} at {:#x} ({} bytes)", 1025 + 1999,
                                  arena().buffer(1025 + 1999).paddr, 32768)));
  expect_only_ipc_page_mapped();
  // The IPC page is kept for a second attempt, which finds it mapped.
  auto space = DMASpace::create(handle_, gpu_);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->get_ipc_page().phys_addr, arena().buffer(0).paddr);
}

TEST_F(DmaSpaceTest, RequestAndPoolMappingFailuresLeaveNothingButTheIpcPage) {
  struct Case {
    uint32_t code;
    uint64_t nth;
    const char* text;
    // Whether the IPC page is mapped once the row has run. Rows that expect false must come before
    // the first that expects true, because the page then stays for the rest of the loop.
    bool ipc_mapped;
  };
  // Rows follow the order of creation: the pool request, the kernel and GPU pool maps, the address
  // request, then the buffers. Map 3 is therefore buffer 0 and map 4 is buffer 1. In the last row
  // buffer 0 is skipped, so with 5221 buffers in use the final one is map 2 + 5220 = 5222.
  const Case cases[] = {
      {IOCTL_DMAPOOL_GET, 1, "Failed to get DMA pool from kernel", false},
      {IOCTL_MEM_MAP, 1, "Failed to map Kern DMA pools from kernel", false},
      {IOCTL_MEM_MAP, 2, "Failed to map GPU DMA pools from kernel", false},
      {IOCTL_PREALLOC_GET, 1, "Failed to get DMA addrs from kernel", false},
      {IOCTL_MEM_MAP, 3, "Failed to map preallocated buffer 0", false},
      {IOCTL_MEM_MAP, 3 + 1, "Failed to map preallocated buffer 1 ", true},
      // The IPC page stays mapped from the row before: it is not mapped again.
      {IOCTL_MEM_MAP, 2 + kPreallocUsed - 1, "Failed to map preallocated buffer 5220", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    driver().clear_faults();
    driver().add_fault({c.code, c.nth, ERROR_GEN_FAILURE});
    LogCapture log;
    EXPECT_FALSE(DMASpace::create(handle_, gpu_));
    // The trailing space in the row for buffer 1 matters to this prefix match; without it a
    // failure at buffer 10 or 1025 would pass as well.
    EXPECT_TRUE(has_prefix(log, spdlog::level::err, c.text));
    if (c.ipc_mapped) {
      expect_only_ipc_page_mapped();
    } else {
      EXPECT_TRUE(driver().mappings().empty());
    }
  }
}

// The driver's pool reply, each row breaking one thing: refused before anything is mapped,
// with the entry named.
TEST_F(DmaSpaceTest, MalformedPoolRepliesAreRefusedBeforeAnythingIsMapped) {
  using namespace sim::raiddrv;
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> edit;
    const char* text;
  };
  // These read the address the driver put in the reply, so an edit can place a page table relative
  // to the real pool wherever the simulator put it.
  const auto kern = [](uint8_t* p) { return get64(p + kPoolKernPaddr); };
  const auto gpu = [](uint8_t* p) { return get64(p + kPoolGpuPaddr); };
  // Only the first node_nr entries of node_id are looked at, so rows that spoil entry 1 first
  // raise node_nr to 2. A kernel table starting at 64 * 4096 - 4096 + 8 begins 8 bytes into the
  // last page, so even a one-page table ends 8 bytes past the pool. In the last row the pool
  // starts 4096 bytes below 2^64, and its end, 64 pages on, wraps round to 0x3F000; a bounds check
  // that compares wrapped ends could be fooled by that.
  const Case cases[] = {
      {"node_nr 129", [](uint8_t* p) { put32(p + kPoolNodeNr, 129); }, "node_nr 129 is above 128"},
      {"node number 128",
       [](uint8_t* p) {
         put32(p + kPoolNodeNr, 2);
         p[kPoolNodeId + 1] = 128;
       },
       "node_id[1] = 128 is above 127"},
      {"node listed twice",
       [](uint8_t* p) {
         put32(p + kPoolNodeNr, 2);
         p[kPoolNodeId + 1] = 0;
       },
       "node_id[1] = 0 is listed twice"},
      {"kernel page-table start above the pages", [](uint8_t* p) { put32(p + kPoolKernPtStart, 65); },
       "kern_pt_start 65 is above kern_pages 64"},
      {"GPU page-table start above the pages", [](uint8_t* p) { put32(p + kPoolGpuPtStart, 1031); },
       "gpu_pt_start 1031 is above gpu_pages 1030"},
      {"kernel page table before its pool", [kern](uint8_t* p) { put64(p + kPoolKernPtPaddr, kern(p) - 4096); },
       "node_id[0] = 0: kernel pool page table at"},
      {"kernel page table running off its pool",
       [kern](uint8_t* p) { put64(p + kPoolKernPtPaddr, kern(p) + 64 * 4096 - 4096 + 8); },
       "node_id[0] = 0: kernel pool page table at"},
      {"GPU page table in the kernel pool", [kern](uint8_t* p) { put64(p + kPoolGpuPtPaddr, kern(p)); },
       "node_id[0] = 0: GPU pool page table at"},
      {"GPU page table far away", [gpu](uint8_t* p) { put64(p + kPoolGpuPtPaddr, gpu(p) + (uint64_t{1} << 40)); },
       "node_id[0] = 0: GPU pool page table at"},
      {"pool at the top of the address space",
       [](uint8_t* p) {
         put64(p + kPoolKernPaddr, ~uint64_t{0} - 4095);
         put64(p + kPoolKernPtPaddr, ~uint64_t{0} - 4095);
       },
       "node_id[0] = 0: kernel pool page table at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_pool(c.edit);
    LogCapture log;
    EXPECT_FALSE(DMASpace::create(handle_, gpu_));
    EXPECT_TRUE(has_prefix(log, spdlog::level::err, std::string("Refused the DMA pool from kernel: ") + c.text));
    // Empty even of the IPC page, which shows that the reply was refused before the first map
    // call.
    EXPECT_TRUE(driver().mappings().empty());
    EXPECT_TRUE(gpu_->mappings().empty());
  }
}

// A pool larger than 4 GiB: its size is computed in 64 bits (cut to 32 it would be one
// page, which maps); the GPU pool fails to map and the kernel pool mapped before it goes.
TEST_F(DmaSpaceTest, PoolSizesAre64Bit) {
  edit_pool([](uint8_t* p) {
    using namespace sim::raiddrv;
    const uint32_t pages = (1u << 20) + 1;  // x 4096 = 4 GiB + 4096
    put32(p + kPoolGpuPages, pages);
    // Moving the table's start along with the page count keeps the table three pages long, so the
    // reply gets past validation and the failure comes from the mapping itself.
    put32(p + kPoolGpuPtStart, pages - 3);
  });
  LogCapture log;
  EXPECT_FALSE(DMASpace::create(handle_, gpu_));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to map GPU DMA pools from kernel"));
  EXPECT_TRUE(driver().mappings().empty());
  EXPECT_TRUE(gpu_->mappings().empty());
  // Pools are mapped before the buffers, so the IPC page has not been reached and nothing at all
  // may remain.
  EXPECT_TRUE(sim::gpu::ledger().host_registrations.empty());
}

// Calls the validator directly, without a driver, to pin the exact limits: the highest node
// number, an empty table, a table as large as its pool, and one byte too many.
TEST(PoolValidTest, AcceptsWhatTheDriverServesAndEdges) {
  KAVRI_DMA_Pool pool{};
  std::string why;
  EXPECT_TRUE(dma_pool_valid(pool, &why)) << "no nodes";
  pool.node_nr = 1;
  pool.node_id[0] = 127;
  pool.kern_pages = pool.gpu_pages = 4;
  // The table covers the pages from pt_start to the end of the pool, here 4 - 4 = 0. Its address,
  // 0x100000 + 0x4000, equals the pool's end, which is accepted for an empty table.
  pool.kern_pt_start = pool.gpu_pt_start = 4;  // an empty table, at the pool's end
  pool.kern_paddr[127] = 0x100000;
  pool.kern_pt_paddr[127] = 0x100000 + 4 * 4096;
  pool.gpu_paddr[127] = 0x200000;
  pool.gpu_pt_paddr[127] = 0x200000 + 4 * 4096;
  EXPECT_TRUE(dma_pool_valid(pool, &why)) << why;
  pool.gpu_pt_start = 0;  // the whole pool is its table
  pool.gpu_pt_paddr[127] = 0x200000;
  EXPECT_TRUE(dma_pool_valid(pool, &why)) << why;
  // The table is now four pages in a pool of four, so a shift of a single byte puts its end
  // outside.
  pool.gpu_pt_paddr[127] = 0x200000 + 1;
  EXPECT_FALSE(dma_pool_valid(pool, &why));
  pool.gpu_pt_paddr[127] = 0x200000;
  // A count of 128 is within the limit. The refusal comes from the zeroed list: entry 0 is node
  // 127, entry 1 is node 0, and entry 2 is node 0 again.
  pool.node_nr = 128;
  EXPECT_FALSE(dma_pool_valid(pool, &why)) << "unlisted entries are node 0 and then repeat";
}

// --- the processor and the region flags ----------------------------------------------

TEST(Bar1FlagsTest, UnitsByFlag) {
  // The total adds up the areas whose bits are set, in 64 KiB pages: 1040 + 260 + 512 + 1 + 514 +
  // 768 + 256 + 3 = 3354. Dropping the 1040 submission pages and the 514 and 768 page areas leaves
  // 1032; dropping the 260 completion pages as well leaves 772. Bit 3 adds 128, giving 3482.
  EXPECT_EQ(bar1_region_units(0x1F7), 3354u);
  EXPECT_EQ(bar1_region_units(0x196), 1032u);
  EXPECT_EQ(bar1_region_units(0x194), 772u);
  EXPECT_EQ(bar1_region_units(0x1FF), 3482u);
  EXPECT_EQ(bar1_region_units(0), 0u);
}

// The brand text alone decides the flags, and the model number counts as well as the family name:
// a Threadripper PRO 5975WX is accepted but a 7985WX is not, and a Xeon Gold 6338 is accepted but
// a 6248R is not. Processors matching neither predicate get 0x194.
TEST(CpuBrandTest, BrandStringAndItsPredicates) {
  struct Case {
    const char* brand;
    bool amd;
    bool xeon;
    uint32_t flags;
  };
  const Case cases[] = {
      {"AMD EPYC 7763 64-Core Processor", true, false, 0x1F7},
      {"AMD Ryzen Threadripper PRO 3995WX 64-Cores", true, false, 0x1F7},
      {"AMD Ryzen Threadripper PRO 5975WX 32-Cores", true, false, 0x1F7},
      {"AMD Ryzen Threadripper PRO 7985WX 64-Cores", false, false, 0x194},
      {"Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", false, true, 0x196},
      {"Intel(R) Xeon(R) Platinum 8480+", false, true, 0x196},
      {"Intel(R) Xeon(R) Silver 4410Y", false, true, 0x196},
      {"Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz", false, false, 0x194},
      {"Intel(R) Core(TM) i9-13900K", false, false, 0x194},
      {"", false, false, 0x194},
  };
  sim::ScopedMachine m;
  EXPECT_EQ(cpu_brand_string(), sim::kDefaultCpuBrand);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand);
    // The brand changes while the process runs, so the functions under test must read it again on
    // each call; a cached string would fail from the second row on.
    m->set_cpu_brand(c.brand);
    EXPECT_EQ(cpu_brand_string(), c.brand);
    EXPECT_EQ(cpu_is_amd_bar1_platform(), c.amd);
    EXPECT_EQ(cpu_is_xeon_scalable(), c.xeon);
    EXPECT_EQ(bar1_region_flags(), c.flags);
  }
  m->set_cpu_brand("    Intel(R) Xeon(R) Gold 5318Y CPU @ 2.10GHz");
  EXPECT_EQ(cpu_brand_string(), "Intel(R) Xeon(R) Gold 5318Y CPU @ 2.10GHz") << "leading blanks go";
}

// --- the BAR1 window -----------------------------------------------------------------

// A GPU with BAR1 support through a fake window, on a processor that chooses the flags.
class DmaBar1Test : public ::testing::Test {
 protected:
  // The brand is part of the machine description, so it is in place before the GPU and the space
  // are created. A derived fixture changes the flags just by passing another brand.
  explicit DmaBar1Test(const char* brand = "AMD EPYC 7763 64-Core Processor")
      : m_(test_util::gpu_machine_description([brand](nlohmann::json& d) {
          d["gpus"] = {{"driver_version", 12040}, {"devices", {nlohmann::json::object()}}};
          d["cpu_brand"] = brand;
        })) {
    test_util::bind_test_cc_events();
    handle_ = open_kernel_interface();
  }
  void SetUp() override {
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
    // Without BAR1 support the space would have no region, and the tests would dereference a null
    // pointer.
    ASSERT_TRUE(gpu_->bar1_support());
  }
  sim::RaidDriver& driver() { return *m_->raid_driver(); }
  // Looks at both sides of an allocation: the device memory still held and the pages still pinned
  // in the window.
  void expect_nothing_allocated() {
    EXPECT_EQ(sim::gpu::ledger().device_allocations, 0u);
    EXPECT_TRUE(window_.pinned.empty());
  }

  sim::ScopedMachine m_;
  // Declared before the handle and the GPU, so it outlives both of them during teardown.
  FakeBar1Window window_;
  std::shared_ptr<KavriWinHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
};

TEST_F(DmaBar1Test, AnAmdPlatformCarvesEveryAreaAndChoosesBar1Buffers) {
  auto space = DMASpace::create(handle_, gpu_);
  ASSERT_TRUE(space);
  DMABar1Region* r = space->bar1_region();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags(), 0x1F7u);
  ASSERT_EQ(r->units(), 3354u);
  ASSERT_EQ(r->pages().size(), 3354u);
  // The physical addresses handed to the driver must be those of the region's pages, in the same
  // order, since the position in the list is the page number.
  EXPECT_EQ(window_.published, r->page_paddrs());
  EXPECT_EQ(r->gpu_addr() % 65536, 0u);

  const auto& pages = r->pages();
  // Builds the expected buffer from a page and a byte offset. The offset applies equally to the
  // host, GPU and physical address, which holds only within one 64 KiB page.
  auto at = [&](size_t page, uint64_t offset) {
    return DMABuffer{pages[page].host_addr + offset, pages[page].gpu_addr + offset, pages[page].phys_addr + offset};
  };
  auto same = [](const DMABuffer& a, const DMABuffer& b) {
    return a.host_addr == b.host_addr && a.gpu_addr == b.gpu_addr && a.phys_addr == b.phys_addr;
  };
  // Physical-drive submission queues: two per page from page 0; completion queues: eight per
  // page from page 1040; drive-group submission queues: one per page from page 1300; no
  // drive-group completion queues (bit 3); the group pages split page 1812.
  EXPECT_TRUE(same(r->pd_sq(0, 1), at(0, 0)));
  EXPECT_TRUE(same(r->pd_sq(0, 2), at(0, 32768)));
  EXPECT_TRUE(same(r->pd_sq(0, 3), at(1, 0)));
  // Queue 65 of drive 31 is entry 31 * 65 + 64 = 2079. At two per page that is page 1039, second
  // half; at eight per page it is page 259 of the completion area, 1040 + 259 = 1299, last slot.
  EXPECT_TRUE(same(r->pd_sq(31, 65), at(1039, 32768)));
  EXPECT_TRUE(same(r->pd_cq(0, 1), at(1040, 0)));
  EXPECT_TRUE(same(r->pd_cq(0, 8), at(1040, 7 * 8192)));
  EXPECT_TRUE(same(r->pd_cq(31, 65), at(1299, 7 * 8192)));
  EXPECT_TRUE(same(r->dg_sq(0, 1), at(1300, 0)));
  EXPECT_TRUE(same(r->dg_sq(3, 128), at(1811, 0)));
  // A zero buffer means that the region lacks this area, and it makes the space fall back to host
  // memory.
  EXPECT_EQ(r->dg_cq(0, 1).phys_addr, 0u);
  for (uint32_t g = 0; g < 4; ++g) EXPECT_TRUE(same(r->dg_page(g), at(1812, g * 4096))) << g;
  EXPECT_EQ(r->pdprp_base(), pages[1813].gpu_addr);
  EXPECT_EQ(r->pdp2p_base(), pages[1813 + 514].gpu_addr);
  // Here the 514 and 768 page areas are added up: 1813 + 514 + 768 = 3095 for the first big
  // buffer. At one page each, buffer 255 is page 3350, and the three counter pages end at 3353,
  // the last of the 3354.
  EXPECT_TRUE(same(r->big_buffer(0), at(1813 + 514 + 768, 0)));
  EXPECT_TRUE(same(r->big_buffer(255), at(3350, 0)));
  for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(same(r->counter_pages()[c], at(3351 + c, 0))) << c;

  // Counter pages: 11 records of 715 words, words 0-2 one and word 6 two, the rest clear.
  const auto* words = reinterpret_cast<const uint64_t*>(r->counter_pages()[2].host_addr);
  // The records are 715 * 8 = 5720 bytes apart, so 11 of them take 62920 bytes and fit in one 64
  // KiB page. Word 714 is checked as the last of its record, just before the next one starts.
  for (size_t rec = 0; rec < 11; ++rec) {
    const uint64_t* w = words + rec * 715;
    EXPECT_EQ(w[0] + w[1] + w[2], 3u) << rec;
    EXPECT_EQ(w[3] | w[4] | w[5] | w[7] | w[714], 0u) << rec;
    EXPECT_EQ(w[6], 2u) << rec;
  }

  // Buffer choice: BAR1 where the region has the entry, host memory otherwise and for
  // physical-drive queues that must stay in host memory.
  EXPECT_TRUE(same(space->get_pd_sq_mem(5, 9, false), r->pd_sq(5, 9)));
  // The last argument forces host memory even though the region has this queue. The index is 1025
  // + 5 * 65 + 8 = 1358.
  EXPECT_EQ(space->get_pd_sq_mem(5, 9, true).phys_addr, driver().arena()->buffer(1025 + 5 * 65 + 8).paddr);
  EXPECT_TRUE(same(space->get_pd_cq_mem(5, 9, false), r->pd_cq(5, 9)));
  EXPECT_EQ(space->get_pd_cq_mem(5, 9, true).phys_addr, driver().arena()->buffer(3105 + 5 * 65 + 8).paddr);
  EXPECT_TRUE(same(space->get_dg_sq_mem(2, 4), r->dg_sq(2, 4)));
  EXPECT_EQ(space->get_dg_cq_mem(2, 4).phys_addr, driver().arena()->buffer(513 + 2 * 128 + 3).paddr);
  EXPECT_TRUE(same(space->get_dg_page(1), r->dg_page(1)));
  EXPECT_EQ(space->get_pd_page(1).phys_addr, driver().arena()->buffer(5186).paddr);
  // Falling back must not rescue a bad group number: group 4 is out of range in host memory too
  // and gives a zero buffer.
  EXPECT_EQ(space->get_dg_sq_mem(4, 1).phys_addr, 0u);

  // The clock: answered when forced or when the request word moved.
  auto* request = reinterpret_cast<uint64_t*>(r->counter_pages()[0].host_addr + DMABar1Region::kClockRequestOffset);
  auto* answer = reinterpret_cast<uint64_t*>(r->counter_pages()[0].host_addr + DMABar1Region::kClockAnswerOffset);
  r->publish_gpu_clock(true);
  EXPECT_EQ(*answer, 1755u);
  *answer = 0;
  // The answer was cleared by hand, so a zero here proves that nothing was written. The region
  // remembers the request value it last saw and stays silent while that is unchanged.
  r->publish_gpu_clock(false);
  EXPECT_EQ(*answer, 0u) << "the request did not move";
  *request = 7;
  // The request word now differs from the remembered value, so the next unforced call must write,
  // and it must write the clock as it is now, not the one published earlier.
  gpu_->set_locked_clock(1400);
  r->publish_gpu_clock(false);
  EXPECT_EQ(*answer, 1400u);

  space.reset();
  // The hand-over to the driver is taken back exactly once when the space goes.
  EXPECT_EQ(window_.clears, 1);
  expect_nothing_allocated();
}

TEST_F(DmaBar1Test, FlagsOf3425UnitsOrMoreFailBeforeAllocating) {
  LogCapture log;
  EXPECT_FALSE(DMABar1Region::create(gpu_, 0x1FF));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Insufficient BAR1 window: 3482"));
  EXPECT_EQ(window_.pins, 0);
  // Creating the GPU already allocates once to probe BAR1, so a count of one means that the
  // refused region never asked for memory.
  EXPECT_EQ(m_->journal().count("cuMemAlloc_v2"), 1u) << "only the creation's probe";
  // The refusal leaves the GPU usable: a smaller set of areas still succeeds on it, without the
  // physical-drive submission queues that bit 0 selects.
  auto region = DMABar1Region::create(gpu_, 0x194);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->units(), 772u);
  EXPECT_EQ(region->pd_sq(0, 1).phys_addr, 0u);
  EXPECT_NE(region->dg_sq(0, 1).phys_addr, 0u);
}

// Each failure of bar1_dma_alloc leaves nothing allocated or pinned.
TEST_F(DmaBar1Test, EachAllocationFailureIsUnwound) {
  struct Case {
    const char* name;
    uint64_t length;
    std::function<void(sim::Machine&, FakeBar1Window&)> arrange;
    int result;
    const char* text;
  };
  // Four pages are requested so that a fault can hit a later one. With page 3 unmappable, three
  // pages are already mapped and have to be undone. A length of 69632 passes the minimum of 65536
  // but is not a multiple of it. The number ending the CUDA messages is the injected error code,
  // while the result is the function's own negative code.
  const Case cases[] = {
      {"too small", 65535, nullptr, -22, "bar1_dma_alloc: Allocation length is too small: 65535"},
      {"not aligned", 65536 + 4096, nullptr, -22, "bar1_dma_alloc: Allocation length is not aligned: 69632"},
      {"no device memory", 65536 * 4,
       [](sim::Machine& m, FakeBar1Window&) { m.faults().fail_nth("cuMemAlloc_v2", 1, 2); }, -12,
       "bar1_dma_alloc: Failed to allocate device memory: 2"},
      {"attribute refused", 65536 * 4,
       [](sim::Machine& m, FakeBar1Window&) { m.faults().fail_nth("cuPointerSetAttribute", 1, 1); }, -14,
       "bar1_dma_alloc: Failed to set pointer attribute: 1"},
      {"pin refused", 65536 * 4, [](sim::Machine&, FakeBar1Window& w) { w.pin_result = -7; }, -7,
       "bar1_dma_alloc: Failed to pin GPU pages"},
      {"page outside the window", 65536 * 4, [](sim::Machine&, FakeBar1Window& w) { w.outside_page = 2; }, -1,
       "bar1_dma_alloc: Invalid bar1 range: "},
      {"host map refused", 65536 * 4, [](sim::Machine&, FakeBar1Window& w) { w.unmappable_page = 3; }, -1,
       "bar1_dma_alloc: Unable to map bar1 range: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings from the previous row would otherwise still apply. Page 0 is a real page, so -1 is
    // the value for no faulty page.
    m_->faults().clear();
    window_.pin_result = 0;
    window_.outside_page = window_.unmappable_page = -1;
    if (c.arrange) c.arrange(m_.machine(), window_);
    LogCapture log;
    uint64_t addr = 0;
    std::vector<Bar1Page> pages;
    EXPECT_EQ(bar1_dma_alloc(*gpu_, &addr, c.length, &pages), c.result);
    EXPECT_TRUE(has_prefix(log, spdlog::level::err, c.text));
    // On failure the outputs stay as the caller set them, so a caller never sees an address that
    // has already been freed.
    EXPECT_EQ(addr, 0u);
    EXPECT_TRUE(pages.empty());
    expect_nothing_allocated();
  }
  // An un-pin that fails keeps the memory: the device may still reach it.
  window_.unmappable_page = 0;
  // The host map fails on page 0 to force the unwinding, and the un-pin then fails within it.
  window_.unpin_result = -1;
  LogCapture log;
  uint64_t addr = 0;
  std::vector<Bar1Page> pages;
  EXPECT_EQ(bar1_dma_alloc(*gpu_, &addr, 65536, &pages), -1);
  EXPECT_TRUE(log.has(spdlog::level::err, "bar1_dma_alloc: Failed to un-PIN GPU pages"));
  EXPECT_EQ(sim::gpu::ledger().device_allocations, 1u);
}

TEST_F(DmaBar1Test, AFailedWindowOrHandOverUnwindsTheWholeSpace) {
  {
    // The window is set up after the host mappings exist, so this failure must undo the pools and
    // buffers as well.
    window_.pin_result = -5;
    EXPECT_FALSE(DMASpace::create(handle_, gpu_));
    EXPECT_EQ(driver().mappings().size(), 1u) << "the IPC page";
    expect_nothing_allocated();
  }
  window_.pin_result = 0;
  // Pinning and mapping now succeed and only the final hand-over fails, so the whole region has to
  // be unwound too.
  window_.set_addrs_result = -1;
  LogCapture log;
  EXPECT_FALSE(DMASpace::create(handle_, gpu_));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to set DMA bar1 addrs to kernel"));
  EXPECT_EQ(driver().mappings().size(), 1u);
  EXPECT_EQ(window_.clears, 0) << "nothing was handed over";
  expect_nothing_allocated();
}

class DmaBar1IntelTest : public DmaBar1Test {
 protected:
  DmaBar1IntelTest() : DmaBar1Test("Intel(R) Core(TM) i9-13900K") {}
};

TEST_F(DmaBar1IntelTest, OtherProcessorsKeepPhysicalDriveQueuesInHostMemory) {
  auto space = DMASpace::create(handle_, gpu_);
  ASSERT_TRUE(space);
  ASSERT_NE(space->bar1_region(), nullptr);
  EXPECT_EQ(space->bar1_region()->flags(), 0x194u);
  EXPECT_EQ(space->get_pd_sq_mem(0, 1, false).phys_addr, driver().arena()->buffer(1025).paddr);
  EXPECT_EQ(space->get_pd_cq_mem(0, 1, false).phys_addr, driver().arena()->buffer(3105).paddr);
  // Areas are packed without gaps, so with no physical-drive areas in front the drive-group
  // submission queues start at page 0 rather than 1300.
  EXPECT_EQ(space->get_dg_sq_mem(0, 1).phys_addr, space->bar1_region()->pages()[0].phys_addr);
  // A base of zero means that the area is not in the region, so it must not be used as an address.
  EXPECT_EQ(space->bar1_region()->pdprp_base(), 0u);
}

}  // namespace
}  // namespace kavri
