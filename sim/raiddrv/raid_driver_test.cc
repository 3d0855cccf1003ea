/*
 * Sends requests to the simulated RAID driver as a user-mode program would and checks the answers
 * and the driver's state. The fixture builds a machine from one JSON description, opens the
 * driver's interface path and lays out request buffers by hand at the wire offsets. An instance id
 * comes first, from a query, an allocation or a block object's creation; resets, I/O and doorbell
 * setup then name it. QueueHost plays the host side of the submission and completion queues that
 * live in the driver's memory. BlockObjectTest puts it on block objects and compares the result
 * with the disk behind them.
 */
#include "sim/raiddrv/raid_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/nvme/nvme_defs.h"
#include "sim/opal/opal_drive.h"
#include "sim/raiddrv/driver_wire.h"
#include "sim/win32/win32.h"

namespace sim {
namespace {

using namespace raiddrv;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Interface class under which the control device is enumerated. Two tests use it: one expects
// exactly one interface of this class, the other expects none on a machine without the driver.
constexpr GUID kControlInterface = {0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};

// Controller 0: bound, 256 MiB of 512-byte blocks in memory. Controller 1: bound, 4 KiB
// blocks, unusual limits, forwarding required. Controller 2: on the inbox driver, so its
// namespace is disk 2 of the storage stack. SCSI disks 0 (512-byte blocks) and 1 (4 KiB
// blocks), 128 MiB each, in memory.
json test_machine() {
  // Expected values throughout the tests are derived from these numbers, so a change here moves
  // them. For controller 1, mdts 6 gives 2^6 = 64 pages, timeout_500ms 30 gives 15000 ms,
  // doorbell_stride_shift 1 gives 4 << 1 = 8 bytes, and 256 queue entries give a shift of 8. Its
  // numa_node 5 adds a second pool node. The 1030 GPU pool pages are just over two table pages of
  // 512 entries, so the table needs a third.
  return json{
      {"format", 1},
      {"product_installed", false},
      {"nvme_controllers",
       {{{"serial", "C0"}, {"subnqn", "nqn.test:c0"}, {"binding", "raid"}, {"namespaces", {{{"blocks", 524288}}}}},
        {{"serial", "C1"},
         {"subnqn", "nqn.test:c1"},
         {"model", "Second Model"},
         {"binding", "raid"},
         {"doorbell_forwarding", true},
         {"doorbell_stride_shift", 1},
         {"mdts", 6},
         {"queue_entries", 256},
         {"io_queues", 100},
         {"timeout_500ms", 30},
         {"numa_node", 5},
         {"namespaces", {{{"blocks", 65536}, {"lba_shift", 12}}}}},
        {{"serial", "C2"}, {"subnqn", "nqn.test:c2"}, {"namespaces", {{{"blocks", 524288}}}}}}},
      {"scsi_disks",
       {{{"vendor", "Acme"}, {"product", "Disk"}, {"serial", "S0"}, {"blocks", 262144}},
        {{"vendor", "Acme"}, {"product", "Disk4k"}, {"serial", "S1"}, {"blocks", 32768}, {"lba_shift", 12}}}},
      {"raid_driver", {{"kernel_pool_pages", 64}, {"gpu_pool_pages", 1030}, {"processors", 24}}}};
}

// Outcome of one request. An error of 0 means success, otherwise it is the GetLastError value;
// bytes is the count DeviceIoControl reported, whichever way the request ended.
struct Reply {
  DWORD error = 0;
  DWORD bytes = 0;
};

// Tells whether the controller looks absent from the bus, where register reads give all ones. Both
// registers are read straight from the simulated BAR memory, without a request to the driver.
bool reg_all_ones(const NvmeController& c) {
  return get32(c.bar0().host + nvme::kRegCsts) == 0xFFFFFFFF && get32(c.bar0().host + nvme::kRegVs) == 0xFFFFFFFF;
}

// Base of the driver tests. googletest constructs a new fixture for each test, so instance ids,
// fault rules, hooks and mappings left by one test do not reach the next, and tests can count on
// the first id being 0.
class RaidDriverTest : public ::testing::Test {
 protected:
  RaidDriverTest() : m_(test_machine()) {}
  // The handle is opened without FILE_FLAG_OVERLAPPED, so ioctl() blocks until its request is
  // complete even when the driver pends it. Tests that must see ERROR_IO_PENDING open a second,
  // overlapped handle.
  void SetUp() override {
    driver_ = m_->raid_driver();
    ASSERT_NE(driver_, nullptr);
    h_ = CreateFileW(driver_->desc().interface_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  // Runs while m_ still exists, because members are destroyed only after TearDown. A derived
  // fixture that overrides this has to call it as well, or the handle stays open.
  void TearDown() override { CloseHandle(h_); }

  // Sends one synchronous request. The size of *out on entry is the output length the driver sees,
  // so callers size it first, and a size that is too small is how they provoke
  // ERROR_INSUFFICIENT_BUFFER. Empty buffers go in as a null pointer with length 0. The input is
  // taken by value, so the caller's copy stays as it was.
  Reply ioctl(uint32_t code, Bytes in, Bytes* out = nullptr) {
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(h_, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                    out && !out->empty() ? out->data() : nullptr,
                                    out ? static_cast<DWORD>(out->size()) : 0, &bytes, nullptr);
    return Reply{ok ? 0 : GetLastError(), bytes};
  }
  // Request of a single 32-bit word, which is the whole input of the requests that name just one
  // id, such as kIdFree, kBlkDestroy and kNvmeDealloc.
  static Bytes u32(uint32_t v) {
    Bytes b(4);
    put32(b.data(), v);
    return b;
  }
  // Request of two 32-bit words. For the two reset requests the drive group comes first and the
  // instance second: pair32(3, 2) puts instance 2 into group 3.
  static Bytes pair32(uint32_t a, uint32_t b) {
    Bytes r(8);
    put32(r.data(), a);
    put32(r.data() + 4, b);
    return r;
  }
  // The zero fill of the input also terminates the name, so nqn has to be shorter than its field.
  // The reply buffer is cleared on each call, so values of an earlier query cannot pass for new
  // ones.
  Reply query(const std::string& nqn, Bytes* out) {
    Bytes in(kQuerySize, 0);
    std::memcpy(in.data() + kQueryNqn, nqn.data(), nqn.size());
    out->assign(kQuerySize, 0);
    return ioctl(kNvmeQuery, in, out);
  }
  // Has a side effect: the first successful query of a bound controller gives it an instance id,
  // and later ones return the same id. The order in which a test calls this therefore decides
  // which numbers the controllers get. A failed query is recorded as a test failure, but the test
  // goes on.
  uint32_t instance_of(const std::string& nqn) {
    Bytes out;
    EXPECT_EQ(query(nqn, &out).error, 0u);
    return get32(out.data() + kQueryInstance);
  }
  // Header of an internal I/O request. Offset and length are in bytes, not blocks, and are taken
  // as given, so tests can also build ranges that the driver must refuse.
  Bytes io_header(uint32_t instance, uint32_t type, uint64_t offset, uint64_t length) {
    Bytes h(kIoHeader, 0);
    put32(h.data() + kIoInstance, instance);
    put32(h.data() + kIoType, type);
    put64(h.data() + kIoOffset, offset);
    put64(h.data() + kIoLength, length);
    return h;
  }
  // The data follow the header directly in the same input buffer, and the length field is taken
  // from their size.
  Reply write_at(uint32_t instance, uint64_t offset, const Bytes& data) {
    Bytes in = io_header(instance, kIoWrite, offset, data.size());
    in.insert(in.end(), data.begin(), data.end());
    return ioctl(kInternalIo, in);
  }
  // The caller sizes *data first: that size is both the length asked for in the header and the
  // room offered for the reply.
  Reply read_at(uint32_t instance, uint64_t offset, Bytes* data) {
    return ioctl(kInternalIo, io_header(instance, kIoRead, offset, data->size()), data);
  }

  // The machine everything else depends on. driver_ is borrowed from it and is not deleted here,
  // and h_ refers to a device of it.
  ScopedMachine m_;
  RaidDriver* driver_ = nullptr;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Finds the control device through SetupAPI and then tries the two simplest requests on it, with a
// short buffer, an unused function code and an unwrapped miniport code as the refusals.
TEST_F(RaidDriverTest, TheControlDeviceIsAnInterfaceOfTheControlClass) {
  HDEVINFO set = SetupDiGetClassDevsW(&kControlInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA itf{};
  // SetupAPI checks cbSize before it fills the structure, so the enumeration fails when it is not
  // set.
  itf.cbSize = sizeof(itf);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kControlInterface, 0, &itf));
  EXPECT_EQ(itf.Flags & SPINT_ACTIVE, SPINT_ACTIVE);
  // Index 1 has to fail, which together with the success at index 0 proves that the class has
  // exactly one interface.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kControlInterface, 1, &itf));
  SetupDiDestroyDeviceInfoList(set);

  // Filled with 0xFF so that the zero expected in the last byte shows that the driver wrote the
  // reply to its end and not just the text.
  Bytes out(kVersionSize, 0xFF);
  ASSERT_EQ(ioctl(kVersionGet, {}, &out).bytes, kVersionSize);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), "3.2.0.0-sim");
  EXPECT_EQ(out.back(), 0);
  out.assign(4, 0);
  ASSERT_EQ(ioctl(kCpuNrGet, {}, &out).error, 0u);
  EXPECT_EQ(get32(out.data()), 24u);
  // The processor count takes 4 bytes, so 3 are one too few.
  out.assign(3, 0);
  EXPECT_EQ(ioctl(kCpuNrGet, {}, &out).error, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(ioctl(code(26), {}).error, ERROR_INVALID_FUNCTION) << "function 0x91A is not used";
  // The 16 bytes are a valid length for this request inside a service envelope, so the refusal
  // comes from the code being sent directly.
  EXPECT_EQ(ioctl(kDgCreate, Bytes(16)).error, ERROR_INVALID_FUNCTION) << "miniport codes come wrapped";
}

// Checks the two tables of physical addresses the driver hands out, the DMA pools per NUMA node
// and the preallocated buffers. Each address is translated back into the simulated memory to prove
// that a region of the right size lies there.
TEST_F(RaidDriverTest, PoolsAndPreallocatedBuffersLieWhereTheTablesSay) {
  // The 0xAA fill makes fields the driver leaves untouched visible; zeros expected further down
  // must have been written.
  Bytes pools(kPoolSize, 0xAA);
  ASSERT_EQ(ioctl(kDmaPoolGet, {}, &pools).bytes, kPoolSize);
  ASSERT_EQ(get32(pools.data() + kPoolNodeNr), 2u) << "node 0 and controller 1's node 5";
  EXPECT_EQ(pools[kPoolNodeId], 0);
  EXPECT_EQ(pools[kPoolNodeId + 1], 5);
  EXPECT_EQ(get32(pools.data() + kPoolKernPages), 64u);
  EXPECT_EQ(get32(pools.data() + kPoolGpuPages), 1030u);
  // Each pool ends with its own page table. The kernel pool's 64 entries of 8 bytes fit one page,
  // so the table starts at page 64 - 1 = 63. The GPU pool's 1030 entries take 8240 bytes, which is
  // 3 pages, so its table starts at 1030 - 3 = 1027.
  EXPECT_EQ(get32(pools.data() + kPoolKernPtStart), 63u);
  EXPECT_EQ(get32(pools.data() + kPoolGpuPtStart), 1027u) << "1030 entries need 3 table pages";
  for (uint32_t node = 0; node < kMaxNodes; ++node) {
    const uint64_t kern = get64(pools.data() + kPoolKernPaddr + 8 * node);
    const uint64_t gpu = get64(pools.data() + kPoolGpuPaddr + 8 * node);
    // Nodes without memory must report zero for both pools. Or-ing the two addresses tests them
    // together, since the result is 0 only when both are.
    if (node != 0 && node != 5) {
      EXPECT_EQ(kern | gpu, 0u) << node;
      continue;
    }
    ASSERT_NE(m_->memory().translate(kern, 64 * 4096), nullptr);
    ASSERT_NE(m_->memory().translate(gpu, 1030 * 4096), nullptr);
    // A range one byte longer than the pool must not translate. This would succeed if the pool
    // were part of a larger region, so it pins the size exactly.
    EXPECT_EQ(m_->memory().translate(gpu, 1030 * 4096 + 1), nullptr) << "the pool is one region of its size";
    const uint64_t pt = get64(pools.data() + kPoolGpuPtPaddr + 8 * node);
    EXPECT_EQ(pt, gpu + 1027 * 4096);
    const uint8_t* table = m_->memory().translate(pt, 3 * 4096);
    ASSERT_NE(table, nullptr);
    // Samples the first, second and last entry. Entry 1029 lies at byte 8232, beyond the first two
    // table pages of 8192 bytes, so it proves that the third page is filled in too. It describes
    // the last page of the pool, which belongs to the table itself.
    for (uint64_t p : {0ull, 1ull, 1029ull}) EXPECT_EQ(get64(table + 8 * p), gpu + p * 4096) << p;
    EXPECT_EQ(get64(pools.data() + kPoolKernPtPaddr + 8 * node), kern + 63 * 4096);
  }

  Bytes table(kPreallocSize, 0xAA);
  ASSERT_EQ(ioctl(kPreallocGet, {}, &table).bytes, kPreallocSize);
  // Collects the addresses seen so far; a failing insert below means that two slots of the table
  // share a buffer.
  std::set<uint64_t> seen;
  for (size_t i = 0; i < kPreallocEntries; ++i) {
    const uint64_t paddr = get64(table.data() + 8 * i);
    // Slots from kUsedEntries up to the end of the table hold no buffer and must read as 0, not as
    // the fill pattern.
    if (i >= kUsedEntries) {
      ASSERT_EQ(paddr, 0u) << i;
      continue;
    }
    ASSERT_TRUE(seen.insert(paddr).second) << i;
    ASSERT_NE(m_->memory().translate(paddr, prealloc_size(i)), nullptr) << i;
    // The buffer must end exactly at its size; if neighbouring buffers shared a region, one byte
    // more would still translate.
    ASSERT_EQ(m_->memory().translate(paddr, prealloc_size(i) + 1), nullptr) << i << ": one region per buffer";
  }
  // Spot checks of the classes by their first and last entries.
  EXPECT_EQ(prealloc_size(0), 4096u);
  // The sizes follow from 512 queue entries: 512 submission entries of 64 bytes are 32 KiB and 512
  // completion entries of 16 bytes are 8 KiB. Instance 31 and queue 65 are the last of each kind,
  // and their two indexes lie 5184 - 3104 = 2080 apart, which is 32 instances times 65 queues.
  EXPECT_EQ(prealloc_size(512), 64u * 1024);
  EXPECT_EQ(prealloc_size(1024), 16u * 1024);
  EXPECT_EQ(prealloc_size(pd_sq_index(31, 65)), 32u * 1024);
  EXPECT_EQ(pd_sq_index(31, 65), 3104u);
  EXPECT_EQ(prealloc_size(pd_cq_index(31, 65)), 8u * 1024);
  EXPECT_EQ(pd_cq_index(31, 65), 5184u);
  EXPECT_EQ(prealloc_size(5220), 4096u);

  // One byte less than the reply needs, to pin the limit itself.
  Bytes small(kPoolSize - 1);
  EXPECT_EQ(ioctl(kDmaPoolGet, {}, &small).error, ERROR_INSUFFICIENT_BUFFER);
}

// Shows that a hook changes the reply on its way to the caller and leaves the driver's own state
// alone.
TEST_F(RaidDriverTest, AReplyHookEditsWhatTheDriverServed) {
  // The hook gets the finished reply and edits it in place. It sees the full record, so it can
  // change one field and keep the rest as the driver served it.
  driver_->set_reply_hook(kDmaPoolGet, [](std::span<uint8_t> reply) {
    ASSERT_EQ(reply.size(), kPoolSize);
    put32(reply.data() + kPoolNodeNr, 129);
  });
  Bytes pools(kPoolSize);
  ASSERT_EQ(ioctl(kDmaPoolGet, {}, &pools).error, 0u);
  EXPECT_EQ(get32(pools.data() + kPoolNodeNr), 129u);
  // Fails just the next pool request. The hook is still installed then, and the request after this
  // one succeeds again.
  driver_->add_fault({kDmaPoolGet, 1, ERROR_GEN_FAILURE});
  EXPECT_EQ(ioctl(kDmaPoolGet, {}, &pools).error, ERROR_GEN_FAILURE) << "a failed request reaches no hook";
  // A null hook removes the one installed. The count then returns to 2, which proves that the
  // edited 129 was not stored anywhere.
  driver_->set_reply_hook(kDmaPoolGet, nullptr);
  ASSERT_EQ(ioctl(kDmaPoolGet, {}, &pools).error, 0u);
  EXPECT_EQ(get32(pools.data() + kPoolNodeNr), 2u);
}

// Maps the same buffer twice and a doorbell page once, then undoes the mappings one by one. The
// driver keeps a record per successful request, and an unmap has to repeat the address, user
// pointer and length of one of them.
TEST_F(RaidDriverTest, MappingsAreCountedAndMustBeUndoneExactly) {
  Bytes table(kPreallocSize);
  ASSERT_EQ(ioctl(kPreallocGet, {}, &table).error, 0u);
  // Sends a map record and returns the error. *user is written on failure as well, from whatever
  // the reply buffer then holds, so it has meaning only when the result is 0.
  auto map = [&](uint64_t paddr, uint64_t length, uint64_t* user) {
    Bytes rec(kMapSize, 0);
    put64(rec.data() + kMapPaddr, paddr);
    put64(rec.data() + kMapUser, 0x1234);  // carries no meaning on the way in
    put64(rec.data() + kMapLength, length);
    Bytes out(kMapSize, 0);
    const Reply r = ioctl(kMemMap, rec, &out);
    *user = get64(out.data() + kMapUser);
    return r.error;
  };
  // Unlike in the map request, the user pointer counts here: it is one of the three values
  // compared with the recorded mapping.
  auto unmap = [&](uint64_t paddr, uint64_t user, uint64_t length) {
    Bytes rec(kMapSize, 0);
    put64(rec.data() + kMapPaddr, paddr);
    put64(rec.data() + kMapUser, user);
    put64(rec.data() + kMapLength, length);
    return ioctl(kMemUnmap, rec).error;
  };
  // Slot 0 of the preallocated table is a buffer of 4096 bytes, which is why 4096 is accepted
  // below and 4097 is not.
  const uint64_t ipc = get64(table.data());
  const uint64_t bar0 = m_->nvme().controller(0).bar0().paddr;
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(map(ipc, 4096, &a), 0u);
  ASSERT_EQ(map(ipc, 4096, &b), 0u);
  ASSERT_EQ(map(bar0 + 0x1000, 0x1000, &c), 0u) << "the doorbell page of a controller";
  // A mapping yields the host address behind the simulated memory, so two mappings of one range
  // give the same pointer. They still count as two: three are recorded although only two addresses
  // differ.
  EXPECT_EQ(a, reinterpret_cast<uintptr_t>(m_->memory().translate(ipc, 4096)));
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, reinterpret_cast<uintptr_t>(m_->nvme().controller(0).bar0().host + 0x1000));
  EXPECT_EQ(driver_->mappings().size(), 3u);

  uint64_t ignored;
  EXPECT_EQ(map(ipc, 4097, &ignored), ERROR_INVALID_PARAMETER) << "beyond the buffer";
  // Physical address 8 lies in none of the driver's regions, so the aligned and short range is
  // refused for its place alone.
  EXPECT_EQ(map(8, 8, &ignored), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(map(ipc, 0, &ignored), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(unmap(ipc, a, 4000), ERROR_INVALID_PARAMETER) << "another length";
  EXPECT_EQ(unmap(ipc, a + 8, 4096), ERROR_INVALID_PARAMETER) << "another address";
  // Removes one of the two identical records. With the doorbell mapping gone too, 3 - 2 = 1
  // remains, and b can still be unmapped although a had the same address.
  EXPECT_EQ(unmap(ipc, a, 4096), 0u);
  EXPECT_EQ(unmap(bar0 + 0x1000, c, 0x1000), 0u);
  EXPECT_EQ(driver_->mappings().size(), 1u);
  EXPECT_EQ(unmap(ipc, b, 4096), 0u);
  EXPECT_TRUE(driver_->mappings().empty());
  EXPECT_EQ(unmap(ipc, b, 4096), ERROR_INVALID_PARAMETER) << "once only";
}

// Follows the query from the fields it derives from the machine's description to the rules for
// giving out ids. Controller 1 is asked first on purpose: it gets id 0, so an id that merely
// repeated the controller's index would show.
TEST_F(RaidDriverTest, QueryDescribesTheBoundControllerByItsNqn) {
  Bytes out;
  ASSERT_EQ(query("nqn.test:c1", &out).error, 0u);
  const NvmeController& c1 = m_->nvme().controller(1);
  EXPECT_EQ(get64(out.data() + kQueryBar0), c1.bar0().paddr);
  // Counted in units of 512 bytes even though this namespace has 4 KiB blocks. 65536 blocks of
  // 4096 bytes are 256 MiB; less the 64 MiB kept back, 192 MiB remain, which is 393216 sectors.
  EXPECT_EQ(get64(out.data() + kQuerySectors), (65536ull * 4096 - (64ull << 20)) / 512);
  EXPECT_EQ(get32(out.data() + kQueryInstance), 0u) << "the first id";
  EXPECT_EQ(get32(out.data() + kQueryQueues), 65u) << "100 offered, 65 per instance";
  // In bytes: the shift of 1 from the description doubles the base stride of 4.
  EXPECT_EQ(get16(out.data() + kQueryDbStride), 8u);
  EXPECT_EQ(get16(out.data() + kQueryDbForward), 1u);
  EXPECT_EQ(get16(out.data() + kQueryQueueShift), 8u) << "256 entries";
  EXPECT_EQ(get16(out.data() + kQueryMdtsPages), 64u);
  EXPECT_EQ(get16(out.data() + kQueryLbaShift), 12u);
  EXPECT_EQ(get16(out.data() + kQueryMpsmin), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + kQueryNqn)), "nqn.test:c1");
  // The model is a fixed field of 40 characters padded with spaces and not terminated, so the
  // comparison takes all 40: 12 letters and 28 spaces.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + kQueryModel), 40), "Second Model" + std::string(28, ' '));
  EXPECT_EQ(get32(out.data() + kQueryTimeoutMs), 15000u);
  EXPECT_EQ(get32(out.data() + kQueryNsid), 1u);

  ASSERT_EQ(query("nqn.test:c0", &out).error, 0u);
  // One MiB is 2048 sectors, hence the shift by 11: 192 << 11 = 393216, the same size as
  // controller 1 reports although the block sizes differ.
  EXPECT_EQ(get64(out.data() + kQuerySectors), (256ull - 64) << 11) << "the namespace less 64 MiB";
  // The controller itself still reports the whole namespace.
  std::array<uint8_t, nvme::kSqeSize> identify{};
  // An Identify Namespace command built by hand and given to the controller directly. It bypasses
  // the driver, so the size it returns is the device's own, 524288 blocks, and not the reduced
  // one.
  identify[nvme::kSqeOpcode] = nvme::kAdminIdentify;
  put32(identify.data() + nvme::kSqeNsid, 1);
  put32(identify.data() + nvme::kSqeCdw10, nvme::kCnsNamespace);
  Bytes id_ns(nvme::kIdentifySize);
  NvmeCompletion done;
  ASSERT_EQ(m_->nvme().controller(0).admin(identify, id_ns, &done), 0);
  ASSERT_TRUE(nvme::status_ok(done.status));
  EXPECT_EQ(get64(id_ns.data() + nvme::kIdNsNsze), 524288u);
  EXPECT_EQ(get32(out.data() + kQueryInstance), 1u);
  EXPECT_EQ(get32(out.data() + kQueryQueues), 64u);
  EXPECT_EQ(get16(out.data() + kQueryDbStride), 4u);
  EXPECT_EQ(get16(out.data() + kQueryDbForward), 0u) << "a setting of the machine, not of the request";
  EXPECT_EQ(get16(out.data() + kQueryQueueShift), 9u) << "1024 entries, 512 fit the queue memory";
  EXPECT_EQ(get16(out.data() + kQueryMdtsPages), 32u);
  ASSERT_EQ(query("nqn.test:c1", &out).error, 0u);
  EXPECT_EQ(get32(out.data() + kQueryInstance), 0u) << "a controller keeps its id";

  EXPECT_EQ(query("nqn.test:c2", &out).error, ERROR_FILE_NOT_FOUND) << "on the inbox driver";
  // This name is a prefix of the bound controllers' names, so the test fails if names are compared
  // only up to the length of the request.
  EXPECT_EQ(query("nqn.test:c", &out).error, ERROR_FILE_NOT_FOUND);
  // Without a zero byte in the whole record the name has no end. The driver must refuse it rather
  // than read on.
  Bytes unterminated(kQuerySize, 'x');
  Bytes reply(kQuerySize);
  EXPECT_EQ(ioctl(kNvmeQuery, unterminated, &reply).error, ERROR_INVALID_PARAMETER);

  // Unbinding gives the id back; binding again gives the lowest free one.
  std::string error;
  // Unbinding controller 1 frees id 0 while controller 0 keeps id 1. Controller 2 is then bound
  // and gets 0, the lowest free id, and not 2.
  ASSERT_TRUE(m_->nvme().set_bound_to_raid(1, false, &error)) << error;
  ASSERT_TRUE(m_->nvme().set_bound_to_raid(2, true, &error)) << error;
  EXPECT_EQ(query("nqn.test:c1", &out).error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(instance_of("nqn.test:c2"), 0u);
  // This controller is gone but still bound, so the answer differs from that for a controller the
  // driver does not have: not connected instead of not found.
  m_->nvme().controller(0).vanish();
  EXPECT_EQ(query("nqn.test:c0", &out).error, ERROR_DEVICE_NOT_CONNECTED);
}

// Allocation, block creation and controller queries draw on one set of 32 ids. The test
// interleaves the three, frees and exhausts the ids, and checks that each kind is released only by
// its own request.
TEST_F(RaidDriverTest, InstanceIdsAreSharedLowestFirstAndZeroIsValid) {
  // Returns the id, or the negated error. Zero is a valid id here, so it cannot serve as the sign
  // of failure.
  auto alloc = [&] {
    Bytes out(4, 0xFF);
    const Reply r = ioctl(kIdAlloc, {}, &out);
    return r.error == 0 ? static_cast<int64_t>(get32(out.data())) : -static_cast<int64_t>(r.error);
  };
  EXPECT_EQ(alloc(), 0);
  EXPECT_EQ(alloc(), 1);
  Bytes blk(kBlkSize, 0);
  // 65 queues is the highest count accepted; the variant with 66 below is refused.
  put32(blk.data() + kBlkQueues, 65);
  const std::u16string pdo = u"\\Device\\00000042";
  // The name is stored as 16-bit units at two bytes each. The rest of the record is zero, which
  // ends the name.
  for (size_t i = 0; i < pdo.size(); ++i) put16(blk.data() + kBlkPdo + 2 * i, pdo[i]);
  Bytes reply(kBlkSize);
  ASSERT_EQ(ioctl(kBlkCreate, blk, &reply).bytes, kBlkSize);
  // The two allocations hold 0 and 1, so the block object gets 2 and the controller queried next
  // gets 3.
  EXPECT_EQ(get32(reply.data() + kBlkInstance), 2u);
  EXPECT_EQ(instance_of("nqn.test:c0"), 3u);
  // Id 0 is freed like any other, and a second attempt fails because nothing owns it any more.
  EXPECT_EQ(ioctl(kIdFree, u32(0)).error, 0u);
  EXPECT_EQ(ioctl(kIdFree, u32(0)).error, ERROR_INVALID_PARAMETER) << "freed already";
  EXPECT_EQ(ioctl(kIdFree, u32(2)).error, ERROR_INVALID_PARAMETER) << "a block drive is not freed as an id";
  EXPECT_EQ(ioctl(kBlkReset, pair32(3, 2)).error, 0u);
  EXPECT_EQ(driver_->instance(2)->dg_id, std::optional<uint32_t>(3));
  EXPECT_EQ(driver_->instance(2)->pdo_name, pdo);
  EXPECT_EQ(alloc(), 0) << "the lowest free id again";
  // At this point 0 and 1 are allocated, 2 is the block object and 3 the controller. That leaves 4
  // to 31; the request after them finds the 32 ids used up.
  for (int i = 4; i < 32; ++i) EXPECT_EQ(alloc(), i);
  EXPECT_EQ(alloc(), -static_cast<int64_t>(ERROR_NO_SYSTEM_RESOURCES));
  EXPECT_EQ(ioctl(kBlkDestroy, u32(2)).error, 0u);
  EXPECT_EQ(ioctl(kBlkDestroy, u32(2)).error, ERROR_INVALID_PARAMETER);
  // Destroying the block object put its id back into the common set, so a plain allocation may
  // have it.
  EXPECT_EQ(alloc(), 2);

  // The refused variants each start from the valid record and change one field, so the error can
  // be put down to that field.
  Bytes bad = blk;
  put32(bad.data() + kBlkQueues, 66);
  EXPECT_EQ(ioctl(kBlkCreate, bad, &reply).error, ERROR_INVALID_PARAMETER);
  bad = blk;
  put16(bad.data() + kBlkPdo, 0);
  EXPECT_EQ(ioctl(kBlkCreate, bad, &reply).error, ERROR_INVALID_PARAMETER) << "no PDO name";
}

// Covers ids dictated by the test instead of the lowest free one, among them ids for which the
// driver has no queue memory.
TEST_F(RaidDriverTest, AChosenIdIsGivenOnceByItsKindOfRequestEvenBeyondTheArena) {
  auto alloc = [&] {
    Bytes out(4, 0xFF);
    const Reply r = ioctl(kIdAlloc, {}, &out);
    // A 64-bit result is needed here: the id 0xFFFFFFFF is 4294967295 and stays positive, whereas
    // in 32 bits it would look like the negated error 1.
    return r.error == 0 ? static_cast<int64_t>(get32(out.data())) : -static_cast<int64_t>(r.error);
  };
  Bytes blk(kBlkSize, 0);
  put32(blk.data() + kBlkQueues, 4);
  const std::u16string pdo = u"\\Device\\00000030";  // SCSI disk 0
  for (size_t i = 0; i < pdo.size(); ++i) put16(blk.data() + kBlkPdo + 2 * i, pdo[i]);
  auto create = [&] {
    Bytes reply(kBlkSize);
    const Reply r = ioctl(kBlkCreate, blk, &reply);
    return r.error == 0 ? static_cast<int64_t>(get32(reply.data() + kBlkInstance)) : -static_cast<int64_t>(r.error);
  };

  // The three choices are made before any request uses them and are kept apart by kind. Creation
  // comes first below and still gets 0xFFFFFFFF, not the 32 chosen earlier for an allocation.
  driver_->choose_instance_id(RaidIdSource::kIdAlloc, 32);
  driver_->choose_instance_id(RaidIdSource::kBlkCreate, 0xFFFFFFFF);
  driver_->choose_instance_id(RaidIdSource::kNvmeQuery, 7);
  EXPECT_EQ(create(), 0xFFFFFFFF) << "each kind of request takes its own chosen id";
  EXPECT_EQ(alloc(), 32);
  EXPECT_EQ(alloc(), 0) << "a chosen id is used once";
  EXPECT_EQ(instance_of("nqn.test:c0"), 7u);
  // Controller 0 already has id 7, so its query leaves this choice untouched. It stays pending
  // until controller 1, which has no id yet, is queried and takes 40.
  driver_->choose_instance_id(RaidIdSource::kNvmeQuery, 40);
  EXPECT_EQ(instance_of("nqn.test:c0"), 7u) << "a controller keeps the id it has";
  EXPECT_EQ(instance_of("nqn.test:c1"), 40u);

  // Ids beyond the arena's have no queue memory: what needs it is refused, the rest works.
  EXPECT_EQ(ioctl(kNvmeReset, pair32(0, 40)).error, ERROR_INVALID_PARAMETER);
  // Instance 40 exists and one queue is a modest count, so what the setup lacks is the doorbell
  // page, which belongs to the queue memory.
  Bytes fw(kFwSize, 0);
  put32(fw.data() + kFwInstance, 40);
  put32(fw.data() + kFwQueues, 1);
  EXPECT_EQ(ioctl(kDblFwSetup, fw).error, ERROR_INVALID_PARAMETER);
  Bytes data(512);
  EXPECT_EQ(read_at(40, 0, &data).error, 0u) << "internal I/O needs no queue memory";
  EXPECT_EQ(ioctl(kBlkReset, pair32(1, 0xFFFFFFFF)).error, 0u);
  // The object with id 0xFFFFFFFF is registered and reset, but without queues there is nothing to
  // fetch, so the pass over the block objects takes no command.
  EXPECT_EQ(driver_->serve_block_queues_once(), 0);
  EXPECT_EQ(ioctl(kIdFree, u32(32)).error, 0u);
  EXPECT_EQ(ioctl(kBlkDestroy, u32(0xFFFFFFFF)).error, 0u);
  EXPECT_FALSE(driver_->instance(32));
  EXPECT_FALSE(driver_->instance(0xFFFFFFFF));
  std::string error;
  // After the unbinding, 0 is held by the earlier allocation and 7 by controller 0. The next
  // allocation gives 1, and instance 40 no longer exists.
  ASSERT_TRUE(m_->storage().set_bound(1, false, &error)) << error;
  EXPECT_EQ(alloc(), 1) << "an unbound controller's chosen id is reclaimed like any other";
  EXPECT_FALSE(driver_->instance(40));

  // A chosen id that is in use fails the request instead of falling back to a free one. The choice
  // is spent all the same, so the next allocation goes back to the lowest free id, which is 2.
  driver_->choose_instance_id(RaidIdSource::kIdAlloc, 7);
  EXPECT_EQ(alloc(), -static_cast<int64_t>(ERROR_NO_SYSTEM_RESOURCES)) << "7 is the query's";
  EXPECT_EQ(alloc(), 2) << "the refused choice is used up";
}

// Takes controllers and disks away and brings them back. In between, new opens fail and handles
// opened before answer with an error; afterwards data, instance id and binding must be what they
// were.
TEST_F(RaidDriverTest, AControllerOrDiskThatLeavesComesBackWithItsIdentityDataAndBinding) {
  auto open = [](const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  // Returns the disk's length in bytes or the negated error, so one call checks both a disk that
  // is there and a handle whose device has gone.
  auto length = [](HANDLE h) {
    GET_LENGTH_INFORMATION info{};
    DWORD bytes = 0;
    return DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &bytes, nullptr)
               ? static_cast<int64_t>(info.Length.QuadPart)
               : -static_cast<int64_t>(GetLastError());
  };
  StorageStack& s = m_->storage();

  // A controller on the driver: its instance, requests and data.
  const uint32_t c0 = instance_of("nqn.test:c0");
  // Written before the controller leaves, so that the read after its return can prove that the
  // namespace kept its contents.
  const Bytes data(4096, 0x3C);
  ASSERT_EQ(write_at(c0, 8192, data).error, 0u);
  // Opened while the controller is present and kept across its absence. The same handle must fail
  // in between and work again afterwards.
  HANDLE port = open(s.controller_path(0));
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(s.set_controller_present(0, false));
  EXPECT_FALSE(s.controller_present(0));
  Bytes back(4096);
  EXPECT_EQ(read_at(c0, 8192, &back).error, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(ioctl(kNvmeReset, pair32(0, c0)).error, ERROR_DEVICE_NOT_CONNECTED);
  Bytes q;
  EXPECT_NE(query("nqn.test:c0", &q).error, 0u);
  EXPECT_EQ(open(s.controller_path(0)), INVALID_HANDLE_VALUE) << "its interface does not open";
  EXPECT_EQ(length(port), -static_cast<int64_t>(ERROR_INVALID_FUNCTION)) << "a port is no disk";
  // A storage property query for NVMe data: 8 bytes of property id and query type, then a 40-byte
  // protocol-specific record. The 1 at offset 16 asks for the Identify Controller page. The data
  // offset of 40 counts from the start of that record, so the 4096 bytes of the answer begin at 8
  // + 40 = 48.
  std::vector<uint8_t> id_query(8 + 40, 0), id_reply(8 + 40 + 4096);
  put32(id_query.data(), StorageAdapterProtocolSpecificProperty);
  put32(id_query.data() + 8, ProtocolTypeNvme);
  put32(id_query.data() + 12, NVMeDataTypeIdentify);
  put32(id_query.data() + 16, 1);
  put32(id_query.data() + 24, 40);
  put32(id_query.data() + 28, 4096);
  DWORD bytes = 0;
  EXPECT_FALSE(DeviceIoControl(port, IOCTL_STORAGE_QUERY_PROPERTY, id_query.data(), 48, id_reply.data(),
                               static_cast<DWORD>(id_reply.size()), &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << "a handle opened before";
  EXPECT_EQ(reg_all_ones(m_->nvme().controller(0)), true);

  ASSERT_TRUE(s.set_controller_present(0, true));
  EXPECT_TRUE(m_->nvme().bound_to_raid(0));
  // The instance outlived the absence, so a holder of the old id can go on using it. This is
  // unlike an unbinding, which gives the id back.
  EXPECT_EQ(instance_of("nqn.test:c0"), c0) << "the same instance id";
  ASSERT_EQ(read_at(c0, 8192, &back).error, 0u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(ioctl(kNvmeReset, pair32(0, c0)).error, 0u) << "powered on, ready to be set up again";
  ASSERT_TRUE(DeviceIoControl(port, IOCTL_STORAGE_QUERY_PROPERTY, id_query.data(), 48, id_reply.data(),
                              static_cast<DWORD>(id_reply.size()), &bytes, nullptr));
  // The page starts at byte 48 of the reply. Its serial number shows that the answer comes from
  // controller 0 and that the old handle reaches it again.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id_reply.data()) + 48 + nvme::kIdCtrlSerial, 2), "C0");
  CloseHandle(port);

  // Disks: controller 2's (inbox) goes with its controller or alone; SCSI disk 0 alone.
  for (int round = 0; round < 3; ++round) {
    // Rounds 0 and 1 use the same NVMe disk, removed with its controller and then on its own;
    // round 2 uses a SCSI disk.
    const std::u16string path = round == 2 ? s.scsi_disk_path(0) : s.nvme_disk_path(2);
    const std::u16string pdo = round == 2 ? u"\\Device\\00000030" : u"\\Device\\00000034";  // disk number 2 + 2
    HANDLE disk = open(path);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << round;
    const int64_t bytes_before = length(disk);
    ASSERT_GT(bytes_before, 0);
    // The fill value changes with the round: 0x40, 0x41, 0x42. Round 1 therefore cannot pass on
    // data that round 0 left on the same disk.
    Bytes block(512, static_cast<uint8_t>(0x40 + round));
    DWORD moved = 0;
    ASSERT_TRUE(WriteFile(disk, block.data(), 512, &moved, nullptr));
    ASSERT_TRUE(round == 0 ? s.set_controller_present(2, false) : s.set_disk_present(path, false));
    EXPECT_EQ(open(path), INVALID_HANDLE_VALUE) << round;
    // The handle from before the removal stays valid as a handle, but requests on it report that
    // the device is not connected.
    EXPECT_EQ(length(disk), -static_cast<int64_t>(ERROR_DEVICE_NOT_CONNECTED)) << round;
    EXPECT_FALSE(ReadFile(disk, block.data(), 512, &moved, nullptr)) << round;
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << round;
    EXPECT_FALSE(s.disk_by_pdo_name(pdo)) << "block objects find no disk: " << round;
    ASSERT_TRUE(round == 0 ? s.set_controller_present(2, true) : s.set_disk_present(path, true));
    // The later checks use a handle opened after the return, which also proves that the disk's
    // path opens again.
    CloseHandle(disk);
    disk = open(path);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << round;
    EXPECT_EQ(length(disk), bytes_before);
    Bytes again(512);
    ASSERT_TRUE(ReadFile(disk, again.data(), 512, &moved, nullptr));
    EXPECT_EQ(again, Bytes(512, static_cast<uint8_t>(0x40 + round))) << round;
    EXPECT_TRUE(s.disk_by_pdo_name(pdo)) << round;
    CloseHandle(disk);
  }
  EXPECT_FALSE(s.set_disk_present(u"\\\\?\\scsi#none", false));
  // Vanishing is permanent, unlike the removal used above, so the attempt to bring the controller
  // back must fail.
  m_->nvme().controller(1).vanish();
  EXPECT_FALSE(s.set_controller_present(1, true)) << "gone for good";
}

// Exercises the requests that move data through the driver by byte offset: unaligned ranges, the
// limits of the namespace, malformed requests, durability, deallocation and errors of the
// controller.
TEST_F(RaidDriverTest, InternalIoReadsAndWritesAnyByteRangeInsideTheNamespace) {
  const uint32_t c0 = instance_of("nqn.test:c0");
  const uint32_t c1 = instance_of("nqn.test:c1");
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Longer than one transfer of either controller: controller 0 takes 32 pages, 131072 bytes, and
  // controller 1 takes 64 pages, 262144 bytes. The request has to be split into several commands.
  Bytes data(300000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Unaligned at both ends and longer than one transfer of either controller.
  for (uint32_t inst : {c0, c1}) {
    // The start, 12388, and the end, 312388, are multiples of neither 512 nor 4096. Both edge
    // blocks have to be read, changed in part and written back.
    ASSERT_EQ(write_at(inst, 4096 * 3 + 100, data).error, 0u);
    Bytes back(data.size());
    ASSERT_EQ(read_at(inst, 4096 * 3 + 100, &back).bytes, data.size());
    EXPECT_TRUE(back == data) << inst;
    // Covers the 100 bytes in front of the write and its first 100. The former share a block with
    // the data and would be damaged if the driver wrote that block without reading it first.
    Bytes around(200);
    ASSERT_EQ(read_at(inst, 4096 * 3, &around).error, 0u);
    EXPECT_EQ(Bytes(around.begin(), around.begin() + 100), Bytes(100, 0)) << "the bytes before stay as they were";
    EXPECT_EQ(Bytes(around.begin() + 100, around.end()), Bytes(data.begin(), data.begin() + 100));
  }

  // The metadata area behind the reported sectors is inside the namespace.
  const uint64_t ns = 256ull << 20;
  const Bytes tail(4096, 0x77);
  EXPECT_EQ(write_at(c0, ns - 4096, tail).error, 0u) << "up to the last byte";
  // 4096 bytes from ns - 4095 end at ns + 1, so the first byte outside is enough for a refusal.
  EXPECT_EQ(write_at(c0, ns - 4095, tail).error, ERROR_INVALID_PARAMETER) << "one byte past the end";
  EXPECT_EQ(write_at(c0, ns, Bytes(1)).error, ERROR_INVALID_PARAMETER);
  Bytes huge(16);
  // Offset plus length overflows: 2^64 - 5 + 16 wraps to 11, which looks like a small end inside
  // the namespace. A range check that simply adds the two would let it through.
  EXPECT_EQ(ioctl(kInternalIo, io_header(c0, kIoRead, ~0ull - 4, 16), &huge).error, ERROR_INVALID_PARAMETER);
  Bytes back(4096);
  ASSERT_EQ(read_at(c0, ns - 4096, &back).error, 0u);
  EXPECT_EQ(back, tail) << "the refused writes changed nothing";

  // A write whose data are missing, a read without room, a type that does not exist.
  Bytes short_write = io_header(c0, kIoWrite, 0, 512);
  // The header announces 512 bytes and 511 follow it.
  short_write.resize(kIoHeader + 511);
  EXPECT_EQ(ioctl(kInternalIo, short_write).error, ERROR_INVALID_PARAMETER);
  Bytes small(511);
  EXPECT_EQ(ioctl(kInternalIo, io_header(c0, kIoRead, 0, 512), &small).error, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(ioctl(kInternalIo, io_header(c0, 3, 0, 0)).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ioctl(kInternalIo, io_header(31, kIoFlush, 0, 0)).error, ERROR_INVALID_PARAMETER) << "no such instance";

  // Flush makes cached writes durable: a power cut loses only what came after it.
  ASSERT_EQ(write_at(c0, 0, Bytes(512, 1)).error, 0u);
  ASSERT_EQ(ioctl(kInternalIo, io_header(c0, kIoFlush, 0, 0)).error, 0u);
  // Written after the flush, so it sits in the cache when the power goes. The sector reads back as
  // zeros afterwards, while the one flushed before keeps its ones.
  ASSERT_EQ(write_at(c0, 512, Bytes(512, 2)).error, 0u);
  m_->nvme().controller(0).power_cut();
  Bytes two(1024);
  ASSERT_EQ(read_at(c0, 0, &two).error, 0u);
  EXPECT_EQ(Bytes(two.begin(), two.begin() + 512), Bytes(512, 1));
  EXPECT_EQ(Bytes(two.begin() + 512, two.end()), Bytes(512, 0));

  // Deallocation of the whole namespace.
  ASSERT_EQ(ioctl(kNvmeDealloc, u32(c0)).error, 0u);
  // Reads the area behind the reported sectors, where the 0x77 pattern was. Finding zeros shows
  // that the deallocation covers the whole namespace and not just the part the query reports.
  ASSERT_EQ(read_at(c0, ns - 4096, &back).error, 0u);
  EXPECT_EQ(back, Bytes(4096, 0));

  // Errors of the controller reach the caller.
  m_->nvme().controller(0).add_fault(NvmeFault{false, nvme::kIoRead, 0, 0, 1, nvme::make_status(2, 0x81, true)});
  EXPECT_EQ(read_at(c0, 0, &back).error, ERROR_IO_DEVICE);
  m_->nvme().controller(0).vanish();
  EXPECT_EQ(read_at(c0, 0, &back).error, ERROR_DEVICE_NOT_CONNECTED);
}

// A host of its own on top of the driver: it submits through the queues in the driver's
// memory, as the product's GPU kernels do, and follows the phase tag around the ring.
class QueueHost {
 public:
  // One completion entry, decoded. sq_head tells how far the controller has fetched, so slots
  // before it can be used again.
  struct Done {
    uint16_t cid = 0;
    uint16_t status = 0;  // nvme::make_status layout
    uint16_t sq_id = 0;
    uint16_t sq_head = 0;
  };
  // Force Unit Access, bit 30 of command dword 12: the write completes only once the data are on
  // the medium and not merely in the cache.
  static constexpr uint32_t kFua = 1u << 30;

  // Borrows both queues and starts at slot 0 with phase 1. That fits only queues that were just
  // created or reset; on a queue in use it would wait at the wrong slot.
  QueueHost(uint8_t* sq, uint8_t* cq, uint16_t qid, uint32_t entries = kPdQueueEntries)
      : sq_(sq), cq_(cq), qid_(qid), entries_(entries) {}

  void submit(uint8_t opcode, uint64_t lba, uint32_t blocks, uint64_t prp1, uint64_t prp2, uint16_t cid,
              uint32_t nsid = 1, uint32_t cdw12_flags = 0) {
    uint8_t* e = sq_ + uint64_t{tail_} * nvme::kSqeSize;
    // Slots are reused once the ring wraps, so fields this command does not set would otherwise
    // keep the values of an old one.
    std::memset(e, 0, nvme::kSqeSize);
    e[nvme::kSqeOpcode] = opcode;
    put16(e + nvme::kSqeCid, cid);
    put32(e + nvme::kSqeNsid, nsid);
    put64(e + nvme::kSqePrp1, prp1);
    put64(e + nvme::kSqePrp2, prp2);
    put32(e + nvme::kSqeCdw10, static_cast<uint32_t>(lba));
    put32(e + nvme::kSqeCdw11, static_cast<uint32_t>(lba >> 32));
    // NVMe counts blocks from zero, so 8 blocks are stored as 7. Commands without blocks, such as
    // a flush, pass 0, and the test for it keeps 0 - 1 from wrapping to 0xFFFFFFFF and setting the
    // flag bits.
    put32(e + nvme::kSqeCdw12, (blocks == 0 ? 0 : blocks - 1) | cdw12_flags);
    // Moves on before the doorbell is rung: the doorbell takes the index behind the last command,
    // so after the first one tail() is 1.
    tail_ = (tail_ + 1) % entries_;
  }
  // Writes one block, whatever its size, with the data in a single page, so PRP2 stays 0.
  void submit_write(uint64_t lba, uint64_t data_paddr, uint16_t cid) {
    submit(nvme::kIoWrite, lba, 1, data_paddr, 0, cid, 1, kFua);
  }
  uint32_t tail() const { return tail_; }
  // The entry at the head when its phase tag says it is new.
  std::optional<Done> peek() const {
    // The dword with the phase tag is loaded first and with acquire order. The queue and head
    // fields read after it then belong to the same completion; read the other way round, they
    // could be left over from the slot's previous use.
    const uint8_t* e = cq_ + uint64_t{head_} * nvme::kCqeSize;
    const uint32_t v = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(e) + nvme::kCqeDw3))
                           .load(std::memory_order_acquire);
    // Bit 16 is the phase. On a cleared queue it is 0 while phase 1 is expected, so an untouched
    // slot counts as not yet written. In the second pass the host expects 0, and the ones of the
    // first pass mark old entries.
    if (((v >> 16) & 1) != (phase_ ? 1u : 0u)) return std::nullopt;
    // The shift by 17 drops the phase bit as well, so the status compares directly with the values
    // of make_status and 0 is success.
    return Done{static_cast<uint16_t>(v & 0xFFFF), static_cast<uint16_t>(v >> 17), get16(e + nvme::kCqeSqId),
                get16(e + nvme::kCqeSqHead)};
  }
  // Waits for the next completion and consumes it; nullopt when none arrived.
  std::optional<Done> next() {
    // Polls up to 200000 times with pauses of 50 microseconds, so it gives up after no less than
    // 10 seconds instead of hanging the test. Without a completion the head stays where it is.
    std::optional<Done> d = peek();
    for (int i = 0; i < 200000 && !d; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      d = peek();
    }
    if (d) {
      head_ = (head_ + 1) % entries_;
      // The controller flips the tag each time it starts over at slot 0, so the expected phase
      // must flip at that same point.
      if (head_ == 0) phase_ = !phase_;
    }
    return d;
  }
  // True when the next completion arrived with success and the CID.
  bool wait_completion(uint16_t cid) {
    const std::optional<Done> d = next();
    return d && d->cid == cid && d->status == 0 && d->sq_id == qid_;
  }
  // The value for the completion queue's head doorbell. Until it is written there, the controller
  // takes the slots as still occupied.
  uint32_t head() const { return head_; }

 private:
  uint8_t* sq_;
  uint8_t* cq_;
  uint16_t qid_;
  uint32_t entries_;
  uint32_t tail_ = 0;
  uint32_t head_ = 0;
  // Starts at true because the queue memory starts cleared and the first pass of the controller
  // writes ones.
  bool phase_ = true;
};

// Rings a doorbell. Release order makes the queue entry written before it visible to the thread
// that sees the new value; without it a command could be fetched half written. The address is a
// number because mappings are returned that way.
void store32(uint64_t address, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(address)).store(v, std::memory_order_release);
}

// Runs commands through real queue pairs in both ways the driver offers: controller 1 with its
// doorbell registers mapped, controller 0 with a forwarded page. It then takes forwarding and the
// queues away again.
TEST_F(RaidDriverTest, ResetBuildsTheQueuesInTheDriversMemoryBehindMappedOrForwardedDoorbells) {
  Bytes q;
  ASSERT_EQ(query("nqn.test:c1", &q).error, 0u);
  const uint32_t c1 = get32(q.data() + kQueryInstance);
  const uint32_t c0 = instance_of("nqn.test:c0");
  const uint16_t stride = get16(q.data() + kQueryDbStride);
  Bytes table(kPreallocSize);
  ASSERT_EQ(ioctl(kPreallocGet, {}, &table).error, 0u);
  // Goes from a slot of the table to its physical address and on to the host memory behind it; the
  // size makes the translation check that the whole queue is there.
  auto host_of = [&](size_t index, uint64_t size) {
    return m_->memory().translate(get64(table.data() + 8 * index), size);
  };
  // The controller reads data by physical address, so they must lie in the simulated memory and
  // not in an ordinary vector.
  DmaRegion data;
  ASSERT_EQ(m_->memory().allocate(4096, &data), 0);

  // The queues do not exist before the reset, so it has to come before the first doorbell. It also
  // records the drive group, 2.
  ASSERT_EQ(ioctl(kNvmeReset, pair32(2, c1)).error, 0u);
  EXPECT_EQ(driver_->instance(c1)->dg_id, std::optional<uint32_t>(2));
  EXPECT_EQ(driver_->instance(c1)->resets, 1u);

  // Doorbells mapped from the register page the query named, on the last queue.
  Bytes rec(kMapSize, 0), out(kMapSize);
  // NVMe places the doorbells at offset 0x1000 of BAR0.
  put64(rec.data() + kMapPaddr, get64(q.data() + kQueryBar0) + 0x1000);
  put64(rec.data() + kMapLength, 0x1000);
  ASSERT_EQ(ioctl(kMemMap, rec, &out).error, 0u);
  const uint64_t doorbells = get64(out.data() + kMapUser);
  const uint16_t last = 65;
  QueueHost mapped(host_of(pd_sq_index(c1, last), 32768), host_of(pd_cq_index(c1, last), 8192), last);
  std::memset(data.host, 0xA1, 4096);
  mapped.submit_write(10, data.paddr, 77);
  // A submission tail lies at 2 * qid * stride and the completion head one stride behind it. For
  // queue 65 and a stride of 8 bytes these are offsets 1040 and 1048.
  store32(doorbells + 2 * last * stride, mapped.tail());
  ASSERT_TRUE(mapped.wait_completion(77));
  store32(doorbells + (2 * last + 1) * stride, mapped.head());
  Bytes back(4096);
  // Block 10 of this controller begins at byte 40960, since its blocks are 4096 bytes; the single
  // block written there fills the buffer.
  ASSERT_EQ(read_at(c1, 10 * 4096, &back).error, 0u);
  EXPECT_EQ(back, Bytes(4096, 0xA1));

  // Forwarded: the host writes its doorbells into the instance's page, stride 4.
  Bytes fw(kFwSize);
  put32(fw.data() + kFwInstance, c0);
  put32(fw.data() + kFwQueues, 64);
  put32(fw.data() + kFwDg, 1);
  EXPECT_EQ(ioctl(kDblFwSetup, fw).error, 0u) << "set up before the reset, and again after it";
  ASSERT_EQ(ioctl(kNvmeReset, pair32(1, c0)).error, 0u);
  ASSERT_EQ(ioctl(kDblFwSetup, fw).error, 0u);
  ASSERT_TRUE(driver_->instance(c0)->forwarding);
  uint8_t* page = host_of(pd_page_index(c0), 4096);
  QueueHost forwarded(host_of(pd_sq_index(c0, 1), 32768), host_of(pd_cq_index(c0, 1), 8192), 1);
  std::memset(data.host, 0xB2, 4096);
  for (uint16_t cid = 1; cid <= 3; ++cid) {
    forwarded.submit_write(20 + cid, data.paddr, cid);
    // The forwarded page has a stride of 4 whatever the controller uses, so queue 1 has its tail
    // at 2 * 1 * 4 = 8 and its head at 12.
    store32(reinterpret_cast<uintptr_t>(page + 8), forwarded.tail());
    ASSERT_TRUE(forwarded.wait_completion(cid)) << cid;
    store32(reinterpret_cast<uintptr_t>(page + 12), forwarded.head());
  }
  Bytes three(3 * 512);
  // The loop wrote blocks 21, 22 and 23, one command each, so a single read of three sectors
  // covers them all.
  ASSERT_EQ(read_at(c0, 21 * 512, &three).error, 0u);
  EXPECT_EQ(three, Bytes(3 * 512, 0xB2));

  // Cleared: writes into the page no longer reach the controller.
  ASSERT_EQ(ioctl(kDblFwClear, u32(c0)).error, 0u);
  EXPECT_FALSE(driver_->instance(c0)->forwarding);
  // A tail that would announce one more command. As forwarding is cleared, the pass below must
  // pass nothing on.
  store32(reinterpret_cast<uintptr_t>(page + 8), forwarded.tail() + 1);
  EXPECT_EQ(driver_->forward_doorbells_once(), 0);
  EXPECT_EQ(ioctl(kDblFwClear, u32(c0)).error, 0u) << "clearing twice is harmless";

  Bytes bad = fw;
  // Drive groups run from 0 to 3, so 4 is the first one out of range.
  put32(bad.data() + kFwDg, 4);
  EXPECT_EQ(ioctl(kDblFwSetup, bad).error, ERROR_INVALID_PARAMETER);
  bad = fw;
  put32(bad.data() + kFwQueues, 65);
  EXPECT_EQ(ioctl(kDblFwSetup, bad).error, ERROR_INVALID_PARAMETER) << "controller 0 has 64 queue pairs";

  // Disabled: not ready, and the queues are gone until the next reset.
  ASSERT_EQ(ioctl(kNvmeCtrlerDisable, u32(c1)).error, 0u);
  // Reads the controller's status register itself instead of trusting the answer of the request:
  // disabling has to clear the ready bit.
  const uint64_t csts = reinterpret_cast<uintptr_t>(m_->nvme().controller(1).bar0().host + nvme::kRegCsts);
  EXPECT_EQ(std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(csts)).load() & nvme::kCstsReady, 0u);
  // A reset after the disable builds the queues anew; the counter at 2 shows that the disable did
  // not count as one.
  ASSERT_EQ(ioctl(kNvmeReset, pair32(0, c1)).error, 0u);
  EXPECT_EQ(driver_->instance(c1)->resets, 2u);
  EXPECT_EQ(ioctl(kNvmeReset, pair32(0, 30)).error, ERROR_INVALID_PARAMETER);
  // The reply of the map request holds the address, user pointer and length, so it can be sent
  // back unchanged as the unmap record.
  ASSERT_EQ(ioctl(kMemUnmap, out).error, 0u);
  m_->memory().release(data.paddr);
}

// Stands in for a drive with security commands: it keeps the arguments of the last call for the
// test to compare and reports success with status 0.
class RecordingHandler : public NvmeSecurityHandler {
 public:
  uint16_t security_send(uint8_t secp, uint16_t spsp, uint8_t nssf, std::span<const uint8_t> data) override {
    last_protocol = secp;
    last_comid = spsp;
    sent.assign(data.begin(), data.end());
    return 0;
  }
  uint16_t security_receive(uint8_t secp, uint16_t spsp, uint8_t nssf, std::span<uint8_t> data) override {
    last_protocol = secp;
    last_comid = spsp;
    received_length = data.size();
    // A ramp modulo 256, which lets the test see that the reply arrived at the right offset: byte
    // 200 must be 200.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    return 0;
  }
  uint8_t last_protocol = 0;
  uint16_t last_comid = 0;
  Bytes sent;
  // Length of the buffer offered in the last receive, which is how the test learns what the driver
  // passed on as allocation length.
  size_t received_length = 0;
};

// Sends and receives through a recording handler and checks that protocol, ComID and data arrive
// as given. The first send runs before the handler is installed and must be refused.
TEST_F(RaidDriverTest, SecurityRequestsReachTheControllersHandler) {
  const uint32_t c0 = instance_of("nqn.test:c0");
  // Four bytes more than the data need. The length field says 5, and the handler must get exactly
  // those 5 and not the rest of the buffer.
  Bytes send(kSecHeader + 5 + 4, 0);
  put32(send.data() + kSecInstance, c0);
  send[kSecProtocol] = 1;
  put16(send.data() + kSecComId, 0x07FE);
  put32(send.data() + kSecLength, 5);
  std::memcpy(send.data() + kSecHeader, "hello", 5);
  EXPECT_EQ(ioctl(kSecSend, send).error, ERROR_NOT_SUPPORTED) << "a drive without security commands";

  auto handler = std::make_shared<RecordingHandler>();
  m_->nvme().controller(0).set_security_handler(handler);
  ASSERT_EQ(ioctl(kSecSend, send).error, 0u);
  EXPECT_EQ(handler->last_protocol, 1);
  EXPECT_EQ(handler->last_comid, 0x07FE);
  EXPECT_EQ(handler->sent, (Bytes{'h', 'e', 'l', 'l', 'o'}));

  // The receive request carries no length of its own; the size of the output buffer decides it.
  Bytes recv(16, 0);
  put32(recv.data() + kSecInstance, c0);
  recv[kSecProtocol] = 2;
  put16(recv.data() + kSecComId, 1);
  Bytes out(2048, 0xFF);
  const Reply r = ioctl(kSecRecv, recv, &out);
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(r.bytes, 2048u);
  EXPECT_EQ(handler->received_length, 2048u) << "the output buffer is the allocation length";
  EXPECT_EQ(handler->last_protocol, 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[200], 200);

  // Announces 6 bytes while the buffer now holds only 5, so the length field exceeds what was
  // sent.
  put32(send.data() + kSecLength, 6);
  send.resize(kSecHeader + 5);
  EXPECT_EQ(ioctl(kSecSend, send).error, ERROR_INVALID_PARAMETER) << "fewer data than announced";
}

// The Opal drive model behind a controller's security commands.
class OpalOnNvme : public NvmeSecurityHandler {
 public:
  // Holds the drive by reference, so the drive has to outlive the handler. The test below takes
  // the handler off the controller before its local drive goes out of scope.
  explicit OpalOnNvme(OpalDrive& drive) : drive_(drive) {}
  uint16_t security_send(uint8_t secp, uint16_t spsp, uint8_t, std::span<const uint8_t> data) override {
    return status(drive_.security_send(secp, spsp, data.data(), static_cast<uint32_t>(data.size())));
  }
  uint16_t security_receive(uint8_t secp, uint16_t spsp, uint8_t, std::span<uint8_t> data) override {
    return status(drive_.security_receive(secp, spsp, data.data(), static_cast<uint32_t>(data.size())));
  }

 private:
  // Folds each refusal of the drive into one NVMe status, Invalid Field with the do-not-retry bit.
  // Through the driver the caller sees it as ERROR_IO_DEVICE.
  static uint16_t status(const OpalSecurityResult& r) {
    return r.status == OpalSecurityResult::Status::kOk ? 0 : nvme::make_status(0, nvme::kScInvalidField, true);
  }
  OpalDrive& drive_;
};

// Connects a drive model to controller 0 and runs Level 0 Discovery, the security receive with
// protocol 1 and ComID 1, all the way through the driver.
TEST_F(RaidDriverTest, AnOpalDriveAnswersDiscoveryThroughTheDriver) {
  OpalDrive opal;
  m_->nvme().controller(0).set_security_handler(std::make_shared<OpalOnNvme>(opal));
  Bytes recv(16, 0);
  put32(recv.data() + kSecInstance, instance_of("nqn.test:c0"));
  recv[kSecProtocol] = 1;
  put16(recv.data() + kSecComId, 1);
  Bytes out(2048, 0xFF);
  ASSERT_EQ(ioctl(kSecRecv, recv, &out).error, 0u);
  EXPECT_EQ(opal.stats().discoveries, 1u);
  // TCG structures are big-endian, unlike the little-endian words of the driver's requests, so the
  // length is assembled by hand.
  const uint32_t length = (uint32_t{out[0]} << 24) | (uint32_t{out[1]} << 16) | (uint32_t{out[2]} << 8) | out[3];
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, 2048u);
  // The discovery header is 48 bytes long, so the first feature descriptor and its two-byte code
  // start right behind it.
  EXPECT_EQ(out[48] << 8 | out[49], 0x0001) << "the TPer feature comes first";
  recv[kSecProtocol] = 2;
  EXPECT_EQ(ioctl(kSecRecv, recv, &out).error, ERROR_IO_DEVICE) << "a protocol the drive refuses";
  // The controller outlives the local drive model, so it must not keep a handler that refers to
  // it.
  m_->nvme().controller(0).set_security_handler(nullptr);
}

// Covers two requests that record something under a name. Both take fixed-size records and refuse
// a name that has no terminator within its field.
TEST_F(RaidDriverTest, NamesAndDriveGroupsAreRecordedWhenTheyFit) {
  Bytes name(kKmemNameSize, 0);
  std::memcpy(name.data(), "nqn.test:c0", 11);
  // Set before either controller has an instance. The flag is kept by name and must show up when
  // the instance is created by the first query below.
  ASSERT_EQ(ioctl(kForceKmemSet, name).error, 0u);
  EXPECT_TRUE(driver_->forced_kernel_memory("nqn.test:c0"));
  EXPECT_FALSE(driver_->forced_kernel_memory("nqn.test:c1"));
  EXPECT_TRUE(driver_->instance(instance_of("nqn.test:c0"))->forced_kernel_memory);
  EXPECT_FALSE(driver_->instance(instance_of("nqn.test:c1"))->forced_kernel_memory);
  EXPECT_EQ(ioctl(kForceKmemSet, Bytes(kKmemNameSize, 'n')).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ioctl(kForceKmemSet, Bytes(20, 0)).error, ERROR_INVALID_PARAMETER);

  Bytes rec(kPdDgSize, 0);
  std::memcpy(rec.data(), "naa.5000c500a1b2c3d4", 20);
  put32(rec.data() + kPdDgId, 3);
  ASSERT_EQ(ioctl(kPdSetDgId, rec).error, 0u);
  // The same name a second time with another group replaces the first record, so the lookup gives
  // 1 and not 3.
  put32(rec.data() + kPdDgId, 1);
  ASSERT_EQ(ioctl(kPdSetDgId, rec).error, 0u);
  EXPECT_EQ(driver_->drive_group_of("naa.5000c500a1b2c3d4"), std::optional<uint32_t>(1));
  std::memset(rec.data(), 'x', kPdDgNameSize);
  EXPECT_EQ(ioctl(kPdSetDgId, rec).error, ERROR_INVALID_PARAMETER);
}

// Service requests are miniport codes wrapped in an envelope of code, length, payload and tail.
// The test sends well-formed and malformed envelopes and compares what reaches the sink.
TEST_F(RaidDriverTest, ServiceRequestsReachTheSinkWhichChecksTheEnvelope) {
  auto sink = std::dynamic_pointer_cast<RecordingServiceSink>(driver_->service_sink());
  ASSERT_TRUE(sink);
  // The announced length and the real payload size are separate arguments, so that a case can make
  // them disagree.
  auto envelope = [](uint32_t inner, uint32_t length, size_t payload) {
    Bytes b(kSvcPayload + payload + kSvcTail, 0);
    put32(b.data() + kSvcCode, inner);
    put32(b.data() + kSvcLength, length);
    // Bytes counting up from 1 show truncation or displacement: in a payload of 392 bytes the last
    // one is 392 modulo 256, or 136.
    for (size_t i = 0; i < payload; ++i) b[kSvcPayload + i] = static_cast<uint8_t>(i + 1);
    // Ids the sink's state words accept: drive group 0, virtual drive 0.
    if (inner == kDgCreate && payload >= kDgCreateSize) put32(b.data() + kSvcPayload + kDgCreateId, 0);
    if (inner == kVdCreate && payload >= kVdCreateSize) {
      put32(b.data() + kSvcPayload + kVdDg, 0);
      put32(b.data() + kSvcPayload + kVdId, 0);
    }
    if ((inner == kVdResume || inner == kVdDestroy || inner == kDgDestroy) && payload >= kIdSize) {
      put32(b.data() + kSvcPayload, 0);
    }
    return b;
  };
  struct Case {
    Bytes buffer;
    DWORD error;
  };
  // The order matters, because the sink keeps state: the group exists before the drive, the drive
  // before its resume, and they are taken down in reverse. The refused ones cover payloads too
  // short for their code, an announced length of 64 with 4 bytes present, an inner code that is no
  // miniport request, and a buffer of 3 bytes that cannot hold a code.
  const Case cases[] = {
      {envelope(kDgCreate, 16, 16), 0},
      {envelope(kVdCreate, 392, 392), 0},
      {envelope(kVdResume, 8, 8), 0},
      {envelope(kVdDestroy, 4, 4), 0},
      {envelope(kDgDestroy, 4, 4), 0},
      {envelope(kDestroyAll, 0, 0), 0},
      {envelope(kDgCreate, 15, 15), ERROR_INVALID_PARAMETER},
      {envelope(kVdResume, 4, 4), ERROR_INVALID_PARAMETER},
      {envelope(kVdCheck, 64, 4), ERROR_INVALID_PARAMETER},
      {envelope(kNvmeQuery, 4, 4), ERROR_INVALID_FUNCTION},
      {Bytes{0x30, 0x24, 0x04}, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    Bytes out(c.buffer.size(), 0);
    const Reply r = ioctl(kMiniportServiceIrp, c.buffer, &out);
    EXPECT_EQ(r.error, c.error) << get32(c.buffer.data());
    if (c.error == 0) {
      EXPECT_EQ(r.bytes, c.buffer.size());
      EXPECT_EQ(out, c.buffer) << "the whole buffer comes back";
    }
  }
  const auto got = sink->requests();
  // Only the six accepted requests are recorded. Those with a bad envelope never became a request
  // for the sink.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].code, kVdCreate);
  EXPECT_EQ(got[1].payload.size(), 392u);
  EXPECT_EQ(got[1].payload[391], static_cast<uint8_t>(392));
  EXPECT_EQ(got[1].tail, Bytes(8, 0));
  // 8 bytes of code and length, 392 of payload and 8 of tail.
  EXPECT_EQ(got[1].buffer_size, 408u);

  // A handle without write access may not send them.
  HANDLE reader = CreateFileW(driver_->desc().interface_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  Bytes buf = envelope(kDgDestroy, 4, 4);
  DWORD bytes = 0;
  // The envelope is 8 + 4 + 8 = 20 bytes and well formed, so the handle's access is what the
  // refusal is about.
  EXPECT_FALSE(DeviceIoControl(reader, kMiniportServiceIrp, buf.data(), 20, buf.data(), 20, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
}

// The sink keeps the miniport's state words: one sequence of requests, each row's answer
// and what the words hold after it.
TEST_F(RaidDriverTest, ServiceSinkKeepsTheStateWordsAndRefusesWhatBreaksThem) {
  auto sink = std::dynamic_pointer_cast<RecordingServiceSink>(driver_->service_sink());
  ASSERT_TRUE(sink);
  // Wraps a payload in an envelope that is always consistent, so the errors in this test come from
  // the sink's state or from the ids in the payload.
  auto request = [&](uint32_t inner, Bytes payload) {
    Bytes b(kSvcPayload + payload.size() + kSvcTail, 0);
    put32(b.data() + kSvcCode, inner);
    put32(b.data() + kSvcLength, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), b.begin() + kSvcPayload);
    Bytes out(b.size(), 0);
    return ioctl(kMiniportServiceIrp, b, &out).error;
  };
  auto dg_create = [](uint32_t id, uint64_t blocks) {
    Bytes p(kDgCreateSize, 0);
    put64(p.data() + kDgCreateBlocks, blocks);
    put32(p.data() + kDgCreateId, id);
    return p;
  };
  auto vd_create = [](uint32_t dg, uint32_t vd) {
    Bytes p(kVdCreateSize, 0);
    put32(p.data() + kVdDg, dg);
    put32(p.data() + kVdId, vd);
    put32(p.data() + kVdOptimal, 1);
    return p;
  };
  // One 64-bit value: the low half is the drive's key, the high half the flag that tells whether
  // its group is optimal.
  auto resume = [](uint32_t key, uint32_t optimal) {
    Bytes p(kResumeSize, 0);
    put64(p.data(), uint64_t{key} | uint64_t{optimal} << 32);
    return p;
  };
  // Win32 error codes that the sink answers with: ERROR_NOT_READY, ERROR_BAD_COMMAND and
  // ERROR_RESOURCE_DATA_NOT_FOUND.
  constexpr DWORD kNotReady = 21, kBadCommand = 22, kDataNotFound = 1812;
  struct Row {
    const char* what;
    uint32_t code;
    Bytes payload;
    DWORD error;
  };
  // Each row builds on the state the rows before it left, so they cannot be reordered. A drive's
  // key is the group in the upper 16 bits and the drive in the lower: 0x10003 is drive 3 of group
  // 1. 0x30007 is the last valid key, and 0x40000 is refused because it names group 4. The check
  // is accepted for a drive that was never created, while a resume is not.
  const Row rows[] = {
      {"drive in a group never created", kVdCreate, vd_create(1, 0), kDataNotFound},
      {"reset of a free group", kDgReset, u32(1), kNotReady},
      {"destroy of a free group", kDgDestroy, u32(1), kNotReady},
      {"group 4", kDgCreate, dg_create(4, 100), ERROR_INVALID_PARAMETER},
      {"group 1", kDgCreate, dg_create(1, 4096), 0},
      {"group 1 twice", kDgCreate, dg_create(1, 8), ERROR_GEN_FAILURE},
      {"reset of an active group", kDgReset, u32(1), 0},
      {"drive 8", kVdCreate, vd_create(1, 8), ERROR_INVALID_PARAMETER},
      {"drive 1/3", kVdCreate, vd_create(1, 3), 0},
      {"drive 1/3 twice", kVdCreate, vd_create(1, 3), ERROR_GEN_FAILURE},
      {"group with a drive", kDgDestroy, u32(1), ERROR_GEN_FAILURE},
      {"resume of a drive never created", kVdResume, resume(0x10002, 1), kBadCommand},
      {"pause", kVdPause, u32(0x10003), 0},
      {"resume, degraded", kVdResume, resume(0x10003, 0), 0},
      {"check of any drive", kVdCheck, u32(0x30007), 0},
      {"check out of range", kVdCheck, u32(0x40000), ERROR_INVALID_PARAMETER},
      {"destroy of a free drive", kVdDestroy, u32(0x10002), ERROR_GEN_FAILURE},
  };
  for (const Row& r : rows) EXPECT_EQ(request(r.code, r.payload), r.error) << r.what;

  EXPECT_EQ(sink->active_groups(), std::vector<uint32_t>{1});
  // The second creation asked for 8 blocks and was refused; the group still has the 4096 of the
  // first.
  EXPECT_EQ(sink->dg_blocks(1), 4096u) << "the refused second creation changed nothing";
  EXPECT_EQ(sink->active_vds(), std::vector<uint32_t>{0x10003});
  const auto words = sink->vd(1, 3);
  EXPECT_FALSE(words.paused) << "resumed";
  // The drive was created with the flag at 1 and resumed with 0, so 0 shows that the resume
  // overwrote it.
  EXPECT_EQ(words.group_optimal, 0u) << "the resume's flag replaced the creation's";
  const auto got = sink->requests();
  // Requests refused for the state they would break are recorded too, each with its error, in
  // contrast to those with a malformed envelope.
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].error, rows[i].error) << rows[i].what;

  // Taking things down in order frees them; DESTROY_ALL frees whatever is left.
  EXPECT_EQ(request(kVdDestroy, u32(0x10003)), 0u);
  EXPECT_EQ(request(kVdResume, resume(0x10003, 1)), kBadCommand) << "a destroyed drive";
  EXPECT_EQ(request(kDgDestroy, u32(1)), 0u);
  EXPECT_EQ(request(kVdCreate, vd_create(1, 0)), kDataNotFound) << "a destroyed group";
  EXPECT_TRUE(sink->active_groups().empty());
  EXPECT_EQ(request(kDgCreate, dg_create(2, 1)), 0u);
  EXPECT_EQ(request(kVdCreate, vd_create(2, 7)), 0u);
  // The group still contains drive 7. A plain group destroy would be refused for that, but this
  // request removes both.
  EXPECT_EQ(request(kDestroyAll, {}), 0u);
  EXPECT_TRUE(sink->active_groups().empty());
  EXPECT_TRUE(sink->active_vds().empty());
}

// Goes through the ways a test can disturb the driver: failing a chosen request, failing several
// in a row, completing later, and holding requests until they are released. It ends with the
// shutdown, which affects the driver for good.
TEST_F(RaidDriverTest, FaultRulesFailPendOrHoldRequests) {
  // An overlapped handle is needed here: on the fixture's synchronous handle a pended request
  // would block the caller instead of returning ERROR_IO_PENDING.
  HANDLE ov_handle =
      CreateFileW(driver_->desc().interface_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(ov_handle, INVALID_HANDLE_VALUE);
  // Auto-reset, so a successful wait clears it for the next request. One event is enough because
  // this handle has at most one request outstanding.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Starts one request and returns at once with the immediate result. *ov and *out must stay alive
  // until the request is complete, since the answer may be written later.
  auto send = [&](OVERLAPPED* ov, Bytes* out) {
    DWORD bytes = 0;
    *ov = OVERLAPPED{};
    ov->hEvent = event;
    const BOOL ok = DeviceIoControl(ov_handle, kCpuNrGet, nullptr, 0, out->data(), 4, &bytes, ov);
    return ok ? 0 : GetLastError();
  };
  OVERLAPPED ov;
  Bytes out(4, 0);
  DWORD bytes = 0;

  // The second field counts matching requests from now on: 2 lets the first pass and fails the
  // second. After that the rule is spent.
  driver_->add_fault(RaidDriverFault{kCpuNrGet, 2, ERROR_GEN_FAILURE, RaidCompletion::kAtOnce});
  EXPECT_EQ(send(&ov, &out), 0u);
  EXPECT_EQ(send(&ov, &out), ERROR_GEN_FAILURE) << "the second one";
  EXPECT_EQ(send(&ov, &out), 0u) << "used up";

  // The first three NVMe queries fail, whatever they ask; the fourth is served.
  driver_->add_fault(RaidDriverFault{kNvmeQuery, 1, ERROR_GEN_FAILURE, RaidCompletion::kAtOnce, 3});
  Bytes q;
  EXPECT_EQ(query("nqn.test:c0", &q).error, ERROR_GEN_FAILURE);
  EXPECT_EQ(query("nqn.test:c1", &q).error, ERROR_GEN_FAILURE);
  EXPECT_EQ(query("nqn.test:c0", &q).error, ERROR_GEN_FAILURE);
  EXPECT_FALSE(driver_->instance(0)) << "a failed query gives no id";
  EXPECT_EQ(query("nqn.test:c0", &q).error, 0u);
  // The three failed queries used up no id, so the first served one still gets 0.
  EXPECT_EQ(get32(q.data() + kQueryInstance), 0u);
  driver_->add_fault(RaidDriverFault{kCpuNrGet, 2, ERROR_GEN_FAILURE, RaidCompletion::kAtOnce, 2});
  EXPECT_EQ(send(&ov, &out), 0u);
  EXPECT_EQ(send(&ov, &out), ERROR_GEN_FAILURE) << "from the second";
  EXPECT_EQ(send(&ov, &out), ERROR_GEN_FAILURE) << "two in a row";
  EXPECT_EQ(send(&ov, &out), 0u);

  // A fault can be combined with late completion: the call itself reports pending, and the error
  // comes out only through GetOverlappedResult.
  driver_->add_fault(RaidDriverFault{kCpuNrGet, 1, ERROR_IO_DEVICE, RaidCompletion::kPending});
  EXPECT_EQ(send(&ov, &out), ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(ov_handle, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);

  driver_->set_completion(RaidCompletion::kPending);
  // Cleared so that the 24 read below must have been written by the late completion and not by an
  // earlier request.
  out.assign(4, 0);
  EXPECT_EQ(send(&ov, &out), ERROR_IO_PENDING);
  ASSERT_TRUE(GetOverlappedResult(ov_handle, &ov, &bytes, TRUE));
  EXPECT_EQ(get32(out.data()), 24u);

  // Held requests of three threads, released newest first: each gets its own answer.
  driver_->set_completion(RaidCompletion::kHeld);
  Bytes outs[3];
  Reply replies[3];
  std::thread threads[3];
  // The threads are started one after the other, each only when the request of the one before is
  // held. Position i in the driver's list therefore belongs to thread i, which the release below
  // relies on.
  for (uint32_t i = 0; i < 3; ++i) {
    outs[i].assign(kMapSize, 0);
    threads[i] = std::thread([&, i] {
      Bytes rec(kMapSize, 0);
      put64(rec.data() + kMapPaddr, m_->nvme().controller(i % 2).bar0().paddr);
      // Gives lengths of 4096, 8192 and 4096. With the two controllers taken in turn, the three
      // requests all differ, so swapped answers can be told apart.
      put64(rec.data() + kMapLength, 4096 * (i + 1) > 8192 ? 4096 : 4096 * (i + 1));
      replies[i] = ioctl(kMemMap, rec, &outs[i]);
    });
    while (driver_->held_count() != i + 1) std::this_thread::yield();
  }
  for (int i = 2; i >= 0; --i) {
    // Going from the newest to the oldest keeps the positions of the requests that remain. The
    // join has to wait for the release, because the thread is blocked in its synchronous call.
    ASSERT_TRUE(driver_->release_held(static_cast<size_t>(i)));
    threads[i].join();
    EXPECT_EQ(replies[i].error, 0u);
    EXPECT_EQ(get64(outs[i].data() + kMapUser),
              reinterpret_cast<uintptr_t>(m_->nvme().controller(static_cast<size_t>(i) % 2).bar0().host));
  }
  EXPECT_FALSE(driver_->release_held(0));

  // Shutting the driver down aborts what it still holds.
  EXPECT_EQ(send(&ov, &out), ERROR_IO_PENDING);
  // The request just sent is still held, because the completion mode was not changed back. The
  // shutdown has to end it, or the wait below would not return.
  driver_->shut_down();
  EXPECT_FALSE(GetOverlappedResult(ov_handle, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  // After the shutdown a new request fails at once and is not held.
  EXPECT_EQ(send(&ov, &out), ERROR_OPERATION_ABORTED);
  CloseHandle(event);
  CloseHandle(ov_handle);
}

// Eight threads share the fixture's handle while the driver completes requests out of order. Each
// reads back what it wrote, so an answer delivered to the wrong request shows as wrong data.
TEST_F(RaidDriverTest, ConcurrentRequestsCompletedOutOfOrderEachGetTheirOwnAnswer) {
  const uint32_t c0 = instance_of("nqn.test:c0");
  driver_->set_completion(RaidCompletion::kPending);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // In any one round the eight threads write different values, since t * 31 stays below 256
        // for t up to 7. The threads also use areas 4096 bytes apart, so they never overwrite one
        // another's data.
        const Bytes mine(512, static_cast<uint8_t>(t * 31 + i));
        // Failures are counted in an atomic and checked after the join, which keeps the assertions
        // on the main thread.
        if (write_at(c0, uint64_t(t) * 4096, mine).error != 0) ++wrong;
        Bytes back(512);
        if (read_at(c0, uint64_t(t) * 4096, &back).error != 0 || back != mine) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Confirms that reordering took place at all; if each request had been completed in turn, the
  // checks above would have proved nothing about it.
  EXPECT_GT(driver_->out_of_order_completions(), 0u);
}

// A description with just the format number gives a machine without the driver.
TEST(RaidDriverMachineTest, AMachineMayHaveNoDriver) {
  ScopedMachine m(json{{"format", 1}});
  EXPECT_EQ(m->raid_driver(), nullptr);
  HDEVINFO set = SetupDiGetClassDevsW(&kControlInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  // A class without devices still yields a valid, empty set. The absence shows only in the
  // enumeration, which ends at index 0 with ERROR_NO_MORE_ITEMS.
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof(dev);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &dev));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SetupDiDestroyDeviceInfoList(set);
}


namespace block {

// The PDO names the storage stack gives its disks: "\Device\" and 0x30 + the disk number.
constexpr char16_t kScsi0[] = u"\\Device\\00000030";
constexpr char16_t kScsi4k[] = u"\\Device\\00000031";
constexpr char16_t kNvmeDisk[] = u"\\Device\\00000034";  // controller 2, after the two SCSI disks

}  // namespace block

// A block object of the driver with a host on its queue pairs, and the disk behind it
// opened through the storage stack's disk path.
class BlockObjectTest : public RaidDriverTest {
 protected:
  // The buffers go back while the machine that owns their memory still exists, and the base class
  // then closes the driver's handle.
  void TearDown() override {
    if (disk_ != INVALID_HANDLE_VALUE) CloseHandle(disk_);
    for (const DmaRegion& r : buffers_) m_->memory().release(r.paddr);
    RaidDriverTest::TearDown();
  }

  // Registers a block object; its instance id, or -(the error).
  int64_t create(std::u16string_view pdo, uint32_t queues) {
    // The name is copied unit by unit, and the zeros behind it end it. Neither the name nor the
    // count is checked here, so tests can register a disk that does not exist.
    Bytes blk(kBlkSize, 0);
    put32(blk.data() + kBlkQueues, queues);
    for (size_t i = 0; i < pdo.size(); ++i) put16(blk.data() + kBlkPdo + 2 * i, pdo[i]);
    Bytes reply(kBlkSize);
    const Reply r = ioctl(kBlkCreate, blk, &reply);
    return r.error == 0 ? static_cast<int64_t>(get32(reply.data() + kBlkInstance)) : -static_cast<int64_t>(r.error);
  }
  // Finds the queue memory through the driver's arena. The result always starts at slot 0 with
  // phase 1, so take it once per queue and again only after a reset.
  QueueHost host(uint32_t instance, uint16_t qid) {
    const DmaArena* arena = driver_->arena();
    return QueueHost(arena->buffer(pd_sq_index(instance, qid)).host, arena->buffer(pd_cq_index(instance, qid)).host,
                     qid);
  }
  uint8_t* page(uint32_t instance) { return driver_->arena()->buffer(pd_page_index(instance)).host; }
  // Tail doorbell of a queue in the object's page. With a stride of 4 it lies at 2 * qid * 4 = 8 *
  // qid, and the completion head follows 4 bytes later.
  void ring(uint32_t instance, uint16_t qid, const QueueHost& h) {
    store32(reinterpret_cast<uintptr_t>(page(instance) + 8 * qid), h.tail());
  }
  void consumed(uint32_t instance, uint16_t qid, const QueueHost& h) {
    store32(reinterpret_cast<uintptr_t>(page(instance) + 8 * qid + 4), h.head());
  }
  // Submits one command, rings, waits for its completion and reports it consumed.
  std::optional<QueueHost::Done> run(uint32_t instance, QueueHost& h, uint16_t qid, uint8_t opcode, uint64_t lba,
                                     uint32_t blocks, uint64_t prp1, uint64_t prp2 = 0, uint32_t nsid = 1) {
    // The command id changes with each call, so a completion of an earlier command cannot be taken
    // for this one. The completion is reported consumed before the next call, which keeps the
    // queue from filling up.
    h.submit(opcode, lba, blocks, prp1, prp2, next_cid_, nsid);
    ring(instance, qid, h);
    const std::optional<QueueHost::Done> d = h.next();
    consumed(instance, qid, h);
    EXPECT_TRUE(d && d->cid == next_cid_ && d->sq_id == qid) << "opcode " << int{opcode};
    ++next_cid_;
    return d;
  }
  // Memory that commands can address physically. It is noted for release in TearDown; the list has
  // no lock, so call this from the test's own thread.
  DmaRegion buffer(uint64_t size) {
    DmaRegion r;
    EXPECT_EQ(m_->memory().allocate(size, &r), 0);
    buffers_.push_back(r);
    return r;
  }
  // Opens the disk by its own path, a way around the driver, so that tests can compare what the
  // queues did with what the disk holds.
  void open_disk(size_t scsi_index) {
    disk_ = CreateFileW(m_->storage().scsi_disk_path(scsi_index).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(disk_, INVALID_HANDLE_VALUE);
  }
  // Sets the handle's file position and then reads. SetFilePointer takes the 64-bit offset in two
  // halves. As the position is shared by all users of the handle, this is for one thread at a
  // time.
  Bytes disk_read(uint64_t offset, size_t size) {
    LONG high = static_cast<LONG>(offset >> 32);
    SetFilePointer(disk_, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
    Bytes out(size);
    DWORD done = 0;
    EXPECT_TRUE(ReadFile(disk_, out.data(), static_cast<DWORD>(size), &done, nullptr));
    EXPECT_EQ(done, size);
    return out;
  }
  void disk_write(uint64_t offset, const Bytes& data) {
    LONG high = static_cast<LONG>(offset >> 32);
    SetFilePointer(disk_, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(disk_, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));
    EXPECT_EQ(done, data.size());
  }
  // The same seed gives the same bytes, and different seeds keep the patterns of one test apart,
  // so old data cannot match by accident.
  static Bytes pattern(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
  }

  HANDLE disk_ = INVALID_HANDLE_VALUE;
  std::vector<DmaRegion> buffers_;
  uint16_t next_cid_ = 1;
};

// Runs commands on the first and last queue of a block object and compares each result with the
// disk's own path. Transfers use one page, two pages and a PRP list; refused commands and the
// counters come last.
TEST_F(BlockObjectTest, QueuesReadAndWriteTheDiskThePdoNameDesignates) {
  const int64_t id = create(block::kScsi0, 65);
  ASSERT_GE(id, 0);
  const uint32_t inst = static_cast<uint32_t>(id);
  open_disk(0);
  QueueHost q1 = host(inst, 1);
  QueueHost q65 = host(inst, 65);

  // Written through queue 1 with PRP1 alone, read back through the disk's path.
  DmaRegion one = buffer(4096);
  const Bytes a = pattern(4096, 1);
  std::memcpy(one.host, a.data(), a.size());
  // 8 blocks of 512 bytes are exactly the one page that PRP1 names. The head of 1 in the
  // completion says that one command was fetched.
  auto d = run(inst, q1, 1, nvme::kIoWrite, 100, 8, one.paddr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 0u);
  EXPECT_EQ(d->sq_head, 1u);
  EXPECT_EQ(disk_read(100 * 512, 4096), a);

  // Written through the disk's path, read through the last queue: the data start inside
  // the first page (PRP1 with an offset), so the second page is PRP2.
  const Bytes b = pattern(2048, 2);
  disk_write(7 * 512, b);
  DmaRegion two = buffer(8192);
  std::memset(two.host, 0xEE, 8192);
  // PRP1 starts at 3072, which leaves 1024 bytes in its page, and the other 1024 come from the
  // page in PRP2. The two pages adjoin, so the result lies in one piece from 3072 to 5120, with
  // the 0xEE bytes on both sides as guards.
  d = run(inst, q65, 65, nvme::kIoRead, 7, 4, two.paddr + 3072, two.paddr + 4096);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 0u);
  EXPECT_EQ(Bytes(two.host + 3072, two.host + 3072 + 2048), b);
  EXPECT_EQ(two.host[3071], 0xEE) << "nothing before the buffer";
  EXPECT_EQ(two.host[3072 + 2048], 0xEE) << "nothing after it";

  // Five pages through a PRP list, both ways.
  DmaRegion data = buffer(5 * 4096);
  DmaRegion list = buffer(4096);
  // 40 blocks are 20480 bytes or five pages. PRP1 holds page 0 and the list pages 1 to 4, so entry
  // p - 1 describes page p. With more than two pages, PRP2 is the address of the list.
  for (uint64_t p = 1; p < 5; ++p) put64(list.host + 8 * (p - 1), data.paddr + p * 4096);
  const Bytes c = pattern(5 * 4096, 3);
  std::memcpy(data.host, c.data(), c.size());
  d = run(inst, q1, 1, nvme::kIoWrite, 1000, 40, data.paddr, list.paddr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 0u);
  EXPECT_EQ(disk_read(1000 * 512, c.size()), c);
  std::memset(data.host, 0, c.size());
  d = run(inst, q1, 1, nvme::kIoRead, 1000, 40, data.paddr, list.paddr);
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(data.host, data.host + c.size()), c);

  // Flush, of namespace 1 and of every namespace.
  for (uint32_t nsid : {1u, 0xFFFFFFFFu}) {
    d = run(inst, q1, 1, nvme::kIoFlush, 0, 0, 0, 0, nsid);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 0u) << nsid;
  }

  // The last sector is inside; the one after it, a bad PRP and what a block disk cannot do
  // are refused with their status, and the data stay as they were.
  const uint64_t sectors = 262144;
  d = run(inst, q1, 1, nvme::kIoWrite, sectors - 1, 1, one.paddr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 0u) << "the last sector";
  // One refused command and the status it must complete with.
  struct Refused {
    uint8_t opcode;
    uint64_t lba;
    uint32_t blocks;
    uint64_t prp1;
    uint32_t nsid;
    uint16_t status;
  };
  // The first row starts on the last sector and runs one past it, so checking the start alone is
  // not enough. An offset that is no multiple of 4 is invalid for a PRP. Address 0x1000 is well
  // formed but has no memory behind it; it is the one case without the do-not-retry bit.
  const Refused refused[] = {
      {nvme::kIoWrite, sectors - 1, 2, one.paddr, 1, nvme::make_status(nvme::kSctGeneric, nvme::kScLbaOutOfRange, true)},
      {nvme::kIoRead, sectors, 1, one.paddr, 1, nvme::make_status(nvme::kSctGeneric, nvme::kScLbaOutOfRange, true)},
      {nvme::kIoWrite, 0, 1, one.paddr + 2, 1, nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidPrpOffset, true)},
      {nvme::kIoWrite, 0, 1, 0x1000, 1, nvme::make_status(nvme::kSctGeneric, nvme::kScDataTransferError, false)},
      {nvme::kIoWrite, 0, 1, one.paddr, 2, nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidNamespace, true)},
      {nvme::kIoWriteZeroes, 0, 1, 0, 1, nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidOpcode, true)},
      {nvme::kIoDatasetManagement, 0, 1, one.paddr, 1,
       nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidOpcode, true)},
      {0x7F, 0, 1, 0, 1, nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidOpcode, true)},
  };
  // The refused writes with a valid range aim at sector 0, so this page would show one that was
  // carried out after all.
  const Bytes before = disk_read(0, 4096);
  for (const Refused& r : refused) {
    d = run(inst, q1, 1, r.opcode, r.lba, r.blocks, r.prp1, 0, r.nsid);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, r.status) << "opcode " << int{r.opcode} << " lba " << r.lba;
  }
  EXPECT_EQ(disk_read(0, 4096), before);
  EXPECT_FALSE(q65.peek()) << "queue 65 completed nothing else";
  // Every command taken counts by its opcode, refused ones too.
  struct Count {
    uint8_t opcode;
    uint64_t n;
  };
  // Writes: three accepted and four refused make 7. Reads: one on queue 65, one through the list
  // and one refused make 3. The counters belong to the whole object and not to one queue.
  for (const Count& c : {Count{nvme::kIoWrite, 7}, Count{nvme::kIoRead, 3}, Count{nvme::kIoFlush, 2},
                         Count{nvme::kIoWriteZeroes, 1}, Count{nvme::kIoDatasetManagement, 1}, Count{0x7F, 1}}) {
    EXPECT_EQ(driver_->block_commands(inst, c.opcode), c.n) << "opcode " << int{c.opcode};
  }
  EXPECT_EQ(driver_->block_commands(inst + 1, nvme::kIoWrite), 0u);
}

// The block object counts in sectors of 512 bytes even when its disk has blocks of 4096, so a
// command may cover parts of blocks and the bytes around it must survive.
TEST_F(BlockObjectTest, SectorsOfADiskWithLargerBlocksAreMergedIntoThem) {
  const int64_t id = create(block::kScsi4k, 1);
  ASSERT_GE(id, 0);
  const uint32_t inst = static_cast<uint32_t>(id);
  open_disk(1);
  const Bytes old = pattern(8192, 4);
  disk_write(0, old);
  QueueHost q = host(inst, 1);
  DmaRegion buf = buffer(4096);
  const Bytes mid = pattern(1024, 5);
  std::memcpy(buf.host, mid.data(), mid.size());
  // Sectors 7 and 8 straddle the disk's blocks 0 and 1.
  auto d = run(inst, q, 1, nvme::kIoWrite, 7, 2, buf.paddr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 0u);
  Bytes expect = old;
  std::memcpy(expect.data() + 7 * 512, mid.data(), mid.size());
  EXPECT_EQ(disk_read(0, 8192), expect);
  std::memset(buf.host, 0, 4096);
  // Begins one sector earlier, so the result joins old data from sector 6 with the new data of
  // sectors 7 and 8.
  d = run(inst, q, 1, nvme::kIoRead, 6, 3, buf.paddr);
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(buf.host, buf.host + 1536), Bytes(expect.begin() + 6 * 512, expect.begin() + 9 * 512));
}

// Fills a queue pair to its limit, wraps it, and then runs four queues in parallel. It covers both
// ends of the flow control: the phase tag for the host and the completion head for the driver.
TEST_F(BlockObjectTest, QueuesWrapWithThePhaseTagAndWaitForTheCompletionHead) {
  const int64_t id = create(block::kScsi0, 2);
  ASSERT_GE(id, 0);
  const uint32_t inst = static_cast<uint32_t>(id);
  QueueHost q = host(inst, 2);
  DmaRegion buf = buffer(4096);
  std::memset(buf.host, 0x5A, 4096);
  // 511 writes fill the submission queue, and their completions the completion queue.
  for (uint16_t cid = 0; cid < 511; ++cid) q.submit(nvme::kIoWrite, cid, 1, buf.paddr, 0, cid);
  ring(inst, 2, q);
  for (uint16_t cid = 0; cid < 511; ++cid) {
    const auto d = q.next();
    ASSERT_TRUE(d && d->cid == cid && d->status == 0) << cid;
  }
  // Five more, while the host has not yet said it consumed any completion: the queue is
  // full, so none is fetched.
  for (uint16_t cid = 511; cid < 516; ++cid) q.submit(nvme::kIoRead, 0, 1, buf.paddr, 0, cid);
  ASSERT_EQ(q.tail(), 4u) << "the submission queue wrapped";
  ring(inst, 2, q);
  EXPECT_EQ(driver_->serve_block_queues_once(), 0);
  EXPECT_FALSE(q.peek());
  // Room: they complete, the first in the last slot, the rest with the phase tag flipped.
  consumed(inst, 2, q);
  for (uint16_t cid = 511; cid < 516; ++cid) {
    const auto d = q.next();
    ASSERT_TRUE(d && d->cid == cid && d->status == 0) << cid;
    // The driver's fetch position wraps as well: command 511 completes with head 0 and command 512
    // with head 1.
    EXPECT_EQ(d->sq_head, (cid + 1) % 512);
  }
  EXPECT_EQ(q.head(), 4u);
  consumed(inst, 2, q);

  // Several queues at once, each with its own host thread.
  const int64_t other = create(block::kScsi0, 4);
  ASSERT_GE(other, 0);
  const uint32_t inst2 = static_cast<uint32_t>(other);
  std::vector<DmaRegion> bufs;
  // Allocated before the threads start, because buffer() appends to a list without a lock.
  for (int t = 0; t < 4; ++t) bufs.push_back(buffer(4096));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (uint16_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a queue and a QueueHost of its own, as the host's positions are kept
      // without synchronisation.
      QueueHost h = host(inst2, static_cast<uint16_t>(t + 1));
      std::memset(bufs[t].host, 0x10 + t, 4096);
      for (uint16_t i = 0; i < 100; ++i) {
        // The ranges are disjoint: a thread covers 100 * 8 = 800 sectors, and the threads start
        // 1000 apart.
        h.submit(nvme::kIoWrite, 10000 + 1000u * t + 8u * i, 8, bufs[t].paddr, 0, i);
        ring(inst2, static_cast<uint16_t>(t + 1), h);
        const auto d = h.next();
        if (!d || d->cid != i || d->status != 0) ++failures;
        consumed(inst2, static_cast<uint16_t>(t + 1), h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  open_disk(0);
  for (uint32_t t = 0; t < 4; ++t) {
    // Looks at the last write of each thread, i = 99. Its fill value names the thread, so data
    // that went to the wrong queue's range would show.
    EXPECT_EQ(disk_read((10000 + 1000ull * t + 8 * 99) * 512, 4096), Bytes(4096, static_cast<uint8_t>(0x10 + t))) << t;
  }
}

// A reset has to put both queues and doorbells back to their start, even after a bad tail; a
// destroyed object must ignore its doorbells.
TEST_F(BlockObjectTest, ResetEmptiesTheQueuesAndDestroyStopsServingThem) {
  const int64_t id = create(block::kScsi0, 1);
  ASSERT_GE(id, 0);
  const uint32_t inst = static_cast<uint32_t>(id);
  DmaRegion buf = buffer(4096);
  QueueHost q = host(inst, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(inst, q, 1, nvme::kIoRead, 0, 1, buf.paddr));

  ASSERT_EQ(ioctl(kBlkReset, pair32(1, inst)).error, 0u);
  EXPECT_EQ(driver_->instance(inst)->resets, 1u);
  const DmaArena* arena = driver_->arena();
  const uint8_t* cq = arena->buffer(pd_cq_index(inst, 1)).host;
  // Completions of the first three reads carry phase 1, the phase a new host expects. If they
  // stayed, it would take them for answers to its own commands.
  EXPECT_EQ(Bytes(cq, cq + 8192), Bytes(8192, 0)) << "no completion of before the reset looks new";
  EXPECT_EQ(get32(page(inst) + 8), 0u);
  EXPECT_EQ(get32(page(inst) + 12), 0u);
  // The old host stands at slot 3, while the queue now starts at slot 0, so a new one is needed.
  QueueHost fresh = host(inst, 1);
  auto d = run(inst, fresh, 1, nvme::kIoRead, 0, 1, buf.paddr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sq_head, 1u) << "the queue starts over at entry 0 with phase 1";

  // A tail beyond the queue stops the object until the next reset.
  store32(reinterpret_cast<uintptr_t>(page(inst) + 8), 600);
  EXPECT_EQ(driver_->serve_block_queues_once(), 0);
  ASSERT_EQ(ioctl(kBlkReset, pair32(1, inst)).error, 0u);
  QueueHost again = host(inst, 1);
  ASSERT_TRUE(run(inst, again, 1, nvme::kIoRead, 0, 1, buf.paddr));

  // Destroyed: a command rung afterwards is never fetched.
  ASSERT_EQ(ioctl(kBlkDestroy, u32(inst)).error, 0u);
  again.submit(nvme::kIoRead, 0, 1, buf.paddr, 0, 99);
  // The page is still memory of the driver, so the write itself works; there is just no object
  // left that looks at it.
  ring(inst, 1, again);
  EXPECT_EQ(driver_->serve_block_queues_once(), 0);
  EXPECT_FALSE(again.peek());
  EXPECT_EQ(ioctl(kBlkReset, pair32(1, inst)).error, ERROR_INVALID_PARAMETER);
}

// Removes the disk behind an object in different ways and checks that commands still complete,
// with an error, instead of staying unanswered.
TEST_F(BlockObjectTest, CommandsOnADiskThatIsGoneFailWithAStatus) {
  const uint16_t not_ready = nvme::make_status(nvme::kSctGeneric, nvme::kScNamespaceNotReady, true);
  DmaRegion buf = buffer(4096);
  // The name to register and the action that makes its disk disappear, which runs only after the
  // object exists.
  struct Case {
    const char16_t* pdo;
    std::function<void()> remove;
  };
  // A SCSI disk whose device is removed, one that is merely not present, an NVMe disk whose
  // controller has vanished, and a name that never had a disk, which needs no action.
  const Case cases[] = {
      {block::kScsi0, [&] { ASSERT_TRUE(m_->devices().remove(m_->storage().scsi_disk_instance_id(0))); }},
      {block::kScsi4k, [&] { ASSERT_TRUE(m_->devices().set_present(m_->storage().scsi_disk_instance_id(1), false)); }},
      {block::kNvmeDisk, [&] { m_->nvme().controller(2).vanish(); }},
      {u"\\Device\\000000ff", [] {}},
  };
  for (const Case& c : cases) {
    const int64_t id = create(c.pdo, 1);
    ASSERT_GE(id, 0) << narrow(c.pdo) << ": registration does not need the disk";
    const uint32_t inst = static_cast<uint32_t>(id);
    QueueHost q = host(inst, 1);
    c.remove();
    // A flush moves no data, but it must fail too: reporting success would tell the host that its
    // writes are durable.
    for (uint8_t opcode : {nvme::kIoRead, nvme::kIoWrite, nvme::kIoFlush}) {
      const auto d = run(inst, q, 1, opcode, 0, 1, buf.paddr);
      ASSERT_TRUE(d) << narrow(c.pdo);
      EXPECT_EQ(d->status, not_ready) << narrow(c.pdo) << " opcode " << int{opcode};
    }
    ASSERT_EQ(ioctl(kBlkDestroy, u32(inst)).error, 0u);
  }
}

// The same path as for a SCSI disk, with a namespace on the inbox driver behind the object. The
// result is checked on the controller itself and not by reading through the queue that wrote it.
TEST_F(BlockObjectTest, AnNvmeDiskOfTheInboxDriverServesLikeAScsiDisk) {
  const int64_t id = create(block::kNvmeDisk, 1);
  ASSERT_GE(id, 0);
  const uint32_t inst = static_cast<uint32_t>(id);
  QueueHost q = host(inst, 1);
  DmaRegion buf = buffer(4096);
  const Bytes a = pattern(4096, 9);
  std::memcpy(buf.host, a.data(), a.size());
  ASSERT_EQ(run(inst, q, 1, nvme::kIoWrite, 64, 8, buf.paddr)->status, 0u);
  ASSERT_EQ(run(inst, q, 1, nvme::kIoFlush, 0, 0, 0)->status, 0u);
  Bytes back(4096);
  // A read built by hand and given straight to controller 2. Block 64 is where the write went, and
  // the zero-based count of 7 stands for 8 blocks, the 4096 bytes of the buffer.
  std::array<uint8_t, nvme::kSqeSize> read{};
  read[nvme::kSqeOpcode] = nvme::kIoRead;
  put32(read.data() + nvme::kSqeNsid, 1);
  put32(read.data() + nvme::kSqeCdw10, 64);
  put32(read.data() + nvme::kSqeCdw12, 7);
  NvmeCompletion done;
  ASSERT_EQ(m_->nvme().controller(2).io(read, back, &done), 0);
  EXPECT_EQ(back, a);
}

}  // namespace
}  // namespace sim
