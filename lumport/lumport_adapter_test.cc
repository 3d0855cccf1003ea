// lumport loaded by the simulated StorPort: set-up and release, service requests, the
// disks' answers, and the data path with the test playing the engine behind the queues
// (it takes commands from the submission queues, moves their data through the PRPs and
// writes the completion entries).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumport/lumport.h"
#include "lumport/lumport_test_bytes.h"
#include "lumport/lumport_test_clock.h"
#include "lumport/test_engine.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/adapter.h"
#include "sim/storport/kernel.h"

namespace {

using nlohmann::json;
using sim::storport::Adapter;
using sim::storport::RegistryValue;
using sim::storport::SrbRequest;
using sim::storport::SrbResult;
using sim::storport::UnitAddress;
using lumport_test::TestEngine;
using Bytes = lumport_test::Bytes;
using lumport_test::envelope;
using lumport_test::rw10;
using lumport_test::u32;
using lumport_test::u64;
using lumport_test::while_time_passes;
using namespace std::chrono_literals;

// The outer control code for every service request. What to do travels inside the buffer, as an
// inner code such as 0x42430 (create a group) at its front, so tests vary the inner code and keep
// this one.
constexpr ULONG kServiceIoctl = 0x4D038;
// 1048576 blocks, the size of each group the tests create. The range checks in the drive tests
// count against it: a drive at 1048566 with 11 blocks ends one block past it.
constexpr uint64_t kGroupBlocks = 1 << 20;

// The braces in the default make a JSON array with the single node 0, not the number 0. Passing
// {0, 1} gives the machine two nodes. The pool sizes are fixed here, so a test changes only
// processors and nodes.
json machine_with(uint32_t processors, json nodes = {0}) {
  return json{{"format", 1},
              {"product_installed", false},
              {"raid_driver", {{"processors", processors}, {"numa_nodes", nodes}, {"kernel_pool_pages", 4096},
                               {"gpu_pool_pages", 16}}}};
}

// Sixteen bytes: the block count in the first eight, the group id in the next four, zeros after
// that. The order differs from the argument order.
Bytes dg_create(uint32_t id, uint64_t blocks) {
  Bytes p = u64(blocks);
  Bytes i = u32(id);
  p.insert(p.end(), i.begin(), i.end());
  p.resize(16, 0);
  return p;
}

// The defaults describe a drive that is accepted on an empty group: 4096 blocks from block 0,
// transfers of up to 1 << 9 = 512 blocks, no redundancy. Tests change only the field they are
// about. A second drive on the same group needs its own vd number, and a start of 4096 keeps it
// behind the first.
struct VdParams {
  uint32_t dg = 0;
  uint32_t vd = 0;
  uint64_t start = 0;
  uint64_t capacity = 4096;
  uint8_t shift = 9;
  uint8_t redundant = 0;
  uint32_t optimal = 1;
  uint32_t data_drives_less_one = 0;
  std::string nqn = "nqn.2024-01.org.kavri:vd0";
  std::string serial = "KVD0000000000000001 ";
};

// Builds the 392-byte payload of a drive creation by fixed offsets. The text fields follow each
// other: the nqn takes 223 bytes from 68, the model 40 from 291 and the serial 20 from 331. Bytes
// not written here stay zero, the firmware text among them.
Bytes vd_create(const VdParams& v) {
  Bytes p(392, 0);
  std::memcpy(p.data(), &v.start, 8);
  std::memcpy(p.data() + 8, &v.capacity, 8);
  std::memcpy(p.data() + 16, &v.dg, 4);
  std::memcpy(p.data() + 20, &v.vd, 4);
  std::memcpy(p.data() + 24, &v.optimal, 4);
  std::memcpy(p.data() + 32, &v.data_drives_less_one, 4);
  // Copies the whole string with no terminator, relying on the zeroed buffer for one. The nqn must
  // stay within 223 bytes, since byte 291 already belongs to the model.
  std::memcpy(p.data() + 68, v.nqn.data(), v.nqn.size());
  std::memset(p.data() + 291, ' ', 40);
  std::memcpy(p.data() + 331, v.serial.data(), std::min<size_t>(20, v.serial.size()));
  p[383] = v.shift;
  p[384] = v.redundant;
  return p;
}

// Fixture that stacks machine, kernel, adapter and engine. A test calls boot, then start, then
// usually make_drive, and submits requests while it plays the engine through engine_. TearDown
// takes the stack apart and checks that nothing leaked. Tests that loop over configurations call
// it themselves after each round. The call gtest makes later then finds null pointers and does
// nothing.
class LumportAdapterTest : public ::testing::Test {
 protected:
  // Builds from the bottom up, because each object refers to the one before it. The adapter is
  // only constructed, not started, which leaves room to arm faults between boot and start. Before
  // a second boot in the same test TearDown must run, or the old kernel would outlive the machine
  // it refers to.
  void boot(uint32_t processors = 2, Adapter::Options options = {}, json nodes = {0}) {
    m_ = std::make_unique<sim::ScopedMachine>(machine_with(processors, nodes));
    k_ = std::make_unique<sim::storport::Kernel>(m_->machine());
    a_ = std::make_unique<Adapter>(*k_, DriverEntry, options);
    engine_ = std::make_unique<TestEngine>(m_->machine().memory());
  }

  // A gtest ASSERT returns from the function it stands in, so this helper has to return void, and
  // a failed start ends the helper rather than the test that called it.
  void start() { ASSERT_TRUE(a_->start()) << a_->failure(); }

  // Releases in the reverse order of use and doubles as the leak check of each test: once the
  // adapter is gone and the kernel's queued work has run, no tagged pool block, DMA page of pool 0
  // or list may be left. Draining comes before the checks because queued work can still hold
  // memory.
  void TearDown() override {
    // A test may have removed the adapter itself or never got it started. Only a started one is
    // removed here, so removal does not run twice.
    if (a_ != nullptr && a_->state() == Adapter::State::kStarted) a_->remove();
    a_.reset();
    if (k_ != nullptr) {
      k_->drain();
      EXPECT_TRUE(k_->pool_by_tag().empty());
      EXPECT_EQ(dll().pages_out(0), 0u);
      EXPECT_EQ(dll().lists_out(), 0u);
    }
    engine_.reset();
    k_.reset();
    m_.reset();
  }

  // A view into the driver's own extension, for checks on its internal state. It stays readable
  // after remove() and ends with a_; the removal test relies on that.
  ADAPTER_EXTENSION& ext() { return *static_cast<ADAPTER_EXTENSION*>(a_->device_extension()); }
  sim::raiddrv::KavriDriverDll& dll() { return m_->machine().raid_driver()->dll(); }

  // Wraps the payload in an envelope whose length field matches it and sends it under the outer
  // code. Tests of wrong lengths therefore build their envelope by hand. A request that gives no
  // result fails the test and reads as STATUS_UNSUCCESSFUL, so callers need no separate check.
  NTSTATUS service(uint32_t code, const Bytes& payload) {
    const Bytes b = envelope(code, payload, static_cast<uint32_t>(payload.size()));
    auto r = a_->service_request(kServiceIoctl, b, static_cast<ULONG>(b.size()));
    EXPECT_TRUE(r.has_value());
    return r ? r->status : STATUS_UNSUCCESSFUL;
  }

  // Drive group 0 and one drive on it, its unit found.
  void make_drive(const VdParams& v = {}) {
    // The group has to come first, because a drive on a group that does not exist is refused. The
    // disk appears only after the creation has returned, through a bus scan, hence the wait:
    // without it a first request could find no unit.
    ASSERT_EQ(service(0x42430, dg_create(v.dg, kGroupBlocks)), STATUS_SUCCESS);
    ASSERT_EQ(service(0x42438, vd_create(v)), STATUS_SUCCESS);
    a_->wait_idle();
  }

  // Submits and waits in one step, so it suits requests the miniport answers without the engine. A
  // read or flush that reaches a queue needs submit, then the engine's part, then wait. Otherwise
  // nobody would complete the command.
  SrbResult exec(const SrbRequest& r, uint32_t processor = 0) {
    auto result = a_->execute(r, processor);
    EXPECT_TRUE(result.has_value());
    return result.value_or(SrbResult{});
  }

  // With data given, the buffer is exactly that data and length is ignored, which is why writers
  // pass 0. With none, the buffer is length zero bytes for the answer. The transfer direction is
  // not set here.
  static SrbRequest scsi(UnitAddress unit, Bytes cdb, uint32_t length, Bytes data = {}) {
    SrbRequest r;
    r.unit = unit;
    r.cdb = std::move(cdb);
    r.data = data.empty() ? Bytes(length, 0) : std::move(data);
    return r;
  }

  // MODE SELECT(6) of the caching page: the drive's write cache on or off.
  void set_cache(UnitAddress unit, bool on) {
    // The list is a four-byte mode header followed by the twelve-byte caching page: page code
    // 0x08, page length 0x0A, and the write-cache bit 0x04 in the page's third byte, index 6 of
    // the buffer. The header's zero bytes say that no block descriptor comes between. The CDB
    // passes the same 16 as the list length.
    Bytes data(16, 0);
    data[4] = 0x08;
    data[5] = 0x0A;
    data[6] = on ? 0x04 : 0x00;
    SrbRequest r = scsi(unit, {0x15, 0x10, 0, 0, 16, 0}, 0, data);
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    ASSERT_EQ(exec(r).srb_status, SRB_STATUS_SUCCESS);
  }

  // Waits until the miniport has taken `entries` completion entries of queue 1 of the group
  // (its CQ head doorbell says so).
  void wait_consumed(uint32_t dg, uint32_t entries) {
    // Each queue has eight bytes of doorbells, the submission tail first and the completion head
    // four bytes later, so the head of queue 1 sits at offset 8 + 4 = 12. The value is a ring
    // position, not a running total: it equals the number of entries taken only until the queue
    // wraps at 1024 or its group is reset.
    auto* db = static_cast<uint8_t*>(kavri_vir_get_dbs_vaddr(dg));
    std::atomic_ref<uint32_t> head(*reinterpret_cast<uint32_t*>(db + 8 + 4));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (head.load(std::memory_order_acquire) != entries && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(head.load(std::memory_order_acquire), entries);
  }

  // Hands a request that came back busy over again once StorPort holds it.
  void reissue_when_held() {
    // The busy answer comes from the driver's side at its own time, so a reissue made too early
    // would find nothing to hand over. The loop gives up after 30 seconds, and the wait that
    // follows in the test then shows the failure.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (a_->held() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    a_->reissue_busy();
  }

  // Substring search over everything logged since the kernel was built or its messages were last
  // cleared. An earlier step of the same test can satisfy it, so tests that expect the same text
  // twice clear the messages between cases.
  bool logged(const std::string& text) {
    for (const auto& m : k_->messages()) {
      if (m.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declared in building order. C++ destroys members in reverse, so the engine and the adapter go
  // before the kernel and the machine even when TearDown has not run.
  std::unique_ptr<sim::ScopedMachine> m_;
  std::unique_ptr<sim::storport::Kernel> k_;
  std::unique_ptr<Adapter> a_;
  std::unique_ptr<TestEngine> engine_;
};

// --- set-up -------------------------------------------------------------------------------------

TEST_F(LumportAdapterTest, TuningValuesAreClampedAndFloored) {
  struct Case {
    std::map<std::string, ULONG> values;
    ULONG counter_limit, cqe_step_limit, retry_interval, busy_io_step;
    ULONG64 idle_tolerance, busy_interval;
    ULONG adaptive_mode;
  };
  // The rows show defaults, lower limits and upper limits. IDLE_TOLERANCE is held to 2 through 10
  // and multiplied by 10000: 1 gives 20000, 4 gives 40000, 11 gives 100000, and the default 60000
  // matches a value of 6. COUNTER_LIMIT may be 0, while CQE_STEP_LIMIT 0 is raised to 1 and
  // RETRY_INTERVAL 0 to 2.
  const Case cases[] = {
      {{}, 2240, 64, 2, 1, 60000, 20000, 1},
      {{{"COUNTER_LIMIT", 0}, {"CQE_STEP_LIMIT", 0}, {"RETRY_INTERVAL", 0}, {"BUSY_IO_STEP", 0},
        {"IDLE_TOLERANCE", 0}, {"BUSY_INTERVAL", 0}, {"ADAPTIVE_MODE", 0}},
       0, 1, 2, 1, 20000, 5000, 0},
      {{{"COUNTER_LIMIT", 2561}, {"CQE_STEP_LIMIT", 129}, {"RETRY_INTERVAL", 1000}, {"BUSY_IO_STEP", 11},
        {"IDLE_TOLERANCE", 11}, {"BUSY_INTERVAL", 30000}},
       2560, 128, 500, 10, 100000, 20000, 1},
      {{{"RETRY_INTERVAL", 1}, {"IDLE_TOLERANCE", 1}, {"BUSY_INTERVAL", 4999}}, 2240, 64, 2, 1, 20000, 5000, 1},
      {{{"IDLE_TOLERANCE", 4}, {"CQE_STEP_LIMIT", 3}}, 2240, 3, 2, 1, 40000, 20000, 1},
  };
  for (const Case& c : cases) {
    // The number of values set is enough to name the row, since the five rows set 0, 7, 6, 3 and 2
    // of them.
    SCOPED_TRACE(c.values.size());
    Adapter::Options o;
    for (const auto& [name, v] : c.values) o.parameters[name] = RegistryValue::dword(v);
    boot(2, o);
    start();
    ADAPTER_EXTENSION& e = ext();
    EXPECT_EQ(e.counter_limit, c.counter_limit);
    EXPECT_EQ(e.cqe_step_limit, c.cqe_step_limit);
    EXPECT_EQ(e.retry_interval, c.retry_interval);
    EXPECT_EQ(e.busy_io_step, c.busy_io_step);
    EXPECT_EQ(e.idle_tolerance, c.idle_tolerance);
    EXPECT_EQ(e.busy_interval, c.busy_interval);
    EXPECT_EQ(e.adaptive_mode, c.adaptive_mode);
    // Without the adaptive switch the busy timer runs.
    EXPECT_EQ(e.timer_type, c.adaptive_mode ? 1u : 2u);
    // The polling code works from each block's own copy of the limit, so the value has to arrive
    // there as well as in the extension.
    EXPECT_EQ(e.blocks[1].cqe_step_limit, c.cqe_step_limit);
    EXPECT_TRUE(logged("[INFO] KAVRI: virtual_miniport: LumportFindAdapter: Adapter found\n"));
    TearDown();
  }
}

TEST_F(LumportAdapterTest, ProcessorsNodesAndBlocks) {
  struct Case {
    uint32_t processors;
    json nodes;
    ULONG blocks;
  };
  // Blocks follow the processors up to kMaxQueues. With 200 processors there are 128 blocks, yet
  // the node table still covers all 200.
  for (const Case& c : {Case{6, {0}, 6}, Case{8, {0, 1}, 8}, Case{200, {0, 1}, 128}}) {
    SCOPED_TRACE(c.processors);
    boot(c.processors, {}, c.nodes);
    start();
    ADAPTER_EXTENSION& e = ext();
    EXPECT_EQ(e.cpu_count, c.processors);
    EXPECT_EQ(e.block_count, c.blocks);
    for (uint32_t i = 0; i < c.processors; ++i) ASSERT_EQ(e.cpu_node[i], k_->node_of(i)) << i;
    // The key carries a group number in its top four bits and one bit of twelve below. The last
    // block of 128 has index 127: 127 / 12 = 10 and 127 % 12 = 7, so its key is 0xA080. Block 5
    // has group 0 and the key 0x0020.
    EXPECT_EQ(e.blocks[c.blocks - 1].notify_key, ((c.blocks - 1) / 12) << 12 | 1u << ((c.blocks - 1) % 12));
    EXPECT_EQ(e.adapter_object, a_->device_object());
    EXPECT_TRUE(dll().registered());
    // Removed by hand so that the library's registration and the log can be looked at while
    // machine and kernel still exist. TearDown then finds the adapter no longer started and skips
    // its own removal.
    a_->remove();
    EXPECT_FALSE(dll().registered());
    EXPECT_TRUE(logged("[INFO] KAVRI: virtual_miniport: LumportFreeAdapterResources: Adapter resource freed\n"));
    TearDown();
  }
}

TEST_F(LumportAdapterTest, FailedSetUpLeavesNothingBehind) {
  struct Case {
    const char* rule;
    uint32_t error;
    const char* message;
  };
  // Each row makes one step of set-up fail, from the first allocations to the registration with
  // the library, so each failure has more to undo than a bare start. A null message means the log
  // is not checked for that row.
  const Case cases[] = {
      {"ExAllocatePoolWithTag CPUN", 1, nullptr},
      {"ExAllocatePoolWithTag DPCT", 1, nullptr},
      {"KeGetProcessorNumberFromIndex", static_cast<uint32_t>(STATUS_INVALID_PARAMETER), "KeGetProcessorNumberFromIndex failed"},
      {"KeQueryLogicalProcessorRelationship", static_cast<uint32_t>(STATUS_INVALID_PARAMETER), "KeQueryLogicalProcessorRelationship failed"},
      {"ExAllocateTimer", 1, nullptr},
      {"kavri_register_vir_device", static_cast<uint32_t>(STATUS_DEVICE_ALREADY_ATTACHED),
       "[ERROR] KAVRI: virtual_miniport: LumportPassiveInitialize: Failed to register lumport\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    boot(4);
    // The fault needs the machine that boot has built and must be armed before start, which is
    // where set-up runs. It hits the first call that matches the rule.
    m_->machine().faults().fail_nth(c.rule, 1, c.error);
    EXPECT_FALSE(a_->start());
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
    // Only the adapter goes. The kernel stays alive for the checks below, because its pool record
    // is what shows whether the failed set-up gave its memory back.
    a_.reset();
    k_->drain();
    EXPECT_TRUE(k_->pool_by_tag().empty());
    EXPECT_FALSE(dll().registered());
    TearDown();
  }
}

// --- service requests -----------------------------------------------------------------------

TEST_F(LumportAdapterTest, ServiceRequestEnvelopesAreCheckedBeforeTheyAreRead) {
  boot();
  start();
  struct Case {
    const char* what;
    ULONG code;
    UCHAR major;
    Bytes buffer;
    NTSTATUS status;
    const char* message;
  };
  // The length field claims the 392 bytes of a drive creation while only 92 follow. The row that
  // uses it hands over 100 bytes, so trusting the field would mean reading past the buffer.
  Bytes short_vd = envelope(0x42438, Bytes(92, 0), 392);
  const Case cases[] = {
      {"not a device control", kServiceIoctl, IRP_MJ_INTERNAL_DEVICE_CONTROL, envelope(0x42450, {}, 0),
       STATUS_INVALID_DEVICE_REQUEST, "Function not IRP_MJ_DEVICE_CONTROL"},
      {"another control code", 0x4D008, IRP_MJ_DEVICE_CONTROL, envelope(0x42450, {}, 0), STATUS_INVALID_DEVICE_REQUEST,
       "Unsupported IOCTL 4d008"},
      {"no head", kServiceIoctl, IRP_MJ_DEVICE_CONTROL, Bytes{0x50, 0x24, 0x04, 0}, STATUS_BUFFER_TOO_SMALL,
       "Invalid input buffer"},
      {"half a length", kServiceIoctl, IRP_MJ_DEVICE_CONTROL, Bytes{0x50, 0x24, 0x04, 0, 0, 0}, STATUS_BUFFER_TOO_SMALL,
       "Invalid input buffer"},
      {"length field above the buffer", kServiceIoctl, IRP_MJ_DEVICE_CONTROL,
       Bytes(short_vd.begin(), short_vd.begin() + 100), STATUS_BUFFER_TOO_SMALL, "Buffer length too small"},
      {"length field below the minimum", kServiceIoctl, IRP_MJ_DEVICE_CONTROL, envelope(0x42444, u32(0), 4),
       STATUS_BUFFER_TOO_SMALL, "Buffer length too small"},
      {"unknown inner code", kServiceIoctl, IRP_MJ_DEVICE_CONTROL, envelope(0x4244C, u32(0), 4),
       STATUS_INVALID_DEVICE_REQUEST, "Unknown control: Function=e, ctrlCode=4d038, private ctr=4244c"},
      {"destroy all", kServiceIoctl, IRP_MJ_DEVICE_CONTROL, envelope(0x42450, {}, 0), STATUS_SUCCESS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two rows expect "Invalid input buffer" and two expect "Buffer length too small". Without
    // clearing, the second of each pair would pass on the message of the first.
    k_->clear_messages();
    auto r = a_->service_request(c.code, c.buffer, static_cast<ULONG>(c.buffer.size()), c.major);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    // Success reports the whole buffer as returned, and a refusal reports nothing.
    EXPECT_EQ(r->information, c.status == STATUS_SUCCESS ? c.buffer.size() : 0u);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
  }
}

TEST_F(LumportAdapterTest, DriveRequestsKeepTheirStatesAndRefuseBadDrives) {
  boot();
  start();
  // No group exists yet, so the drive is refused before its own fields matter. The next steps
  // create the group and show that a second creation of it is refused as well.
  EXPECT_EQ(service(0x42438, vd_create({})), static_cast<NTSTATUS>(0xC0000089u));
  EXPECT_TRUE(logged("DG0 already deleted"));
  ASSERT_EQ(service(0x42430, dg_create(0, kGroupBlocks)), STATUS_SUCCESS);
  EXPECT_EQ(service(0x42430, dg_create(0, kGroupBlocks)), static_cast<NTSTATUS>(0xC0000708u));

  struct Case {
    const char* what;
    VdParams v;
  };
  VdParams shift10;
  shift10.shift = 10;
  VdParams empty;
  empty.capacity = 0;
  VdParams beyond;
  // The range is 1048566 + 11 = 1048577, one block more than the group has.
  beyond.start = kGroupBlocks - 10;
  beyond.capacity = 11;
  VdParams wraps;
  wraps.start = 16;
  // The capacity is 2^64 - 9, so start plus capacity wraps round to 7. A check that only compared
  // the sum with the group's size would accept it.
  wraps.capacity = ~uint64_t{0} - 8;
  VdParams bad_id;
  bad_id.vd = 8;
  for (const Case& c : {Case{"shift above 9", shift10}, Case{"no blocks", empty}, Case{"beyond the group", beyond},
                        Case{"wrapping range", wraps}, Case{"drive 8", bad_id}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service(0x42438, vd_create(c.v)), STATUS_INVALID_PARAMETER);
  }
  EXPECT_TRUE(logged("DG0/VD0 refused: start=1048566, capacity=11, shift=9"));
  // A refused creation must leave no trace: the count stays 0 and the slot free, or the valid
  // creation below would find the id in use.
  EXPECT_EQ(ext().vd_count, 0);
  EXPECT_EQ(ext().dgs[0].vds[0].state, kStateFree);

  ASSERT_EQ(service(0x42438, vd_create({})), STATUS_SUCCESS);
  a_->wait_idle();
  // Polling is on from the first drive and off again once the last one is deleted, as the end of
  // this test checks.
  EXPECT_EQ(ext().polling, 1u);
  EXPECT_EQ(a_->units(), (std::vector<UnitAddress>{{0, 0, 0}}));
  EXPECT_EQ(service(0x42438, vd_create({})), static_cast<NTSTATUS>(0xC0000708u));
  EXPECT_TRUE(logged("can't create DG0/VD0, current VD state=2"));
  // A group that still has a drive cannot be destroyed, and the attempt must leave it active. The
  // same request succeeds further down, after the drive is gone.
  EXPECT_EQ(service(0x42434, u32(0)), static_cast<NTSTATUS>(0xC0000708u));
  EXPECT_EQ(ext().dgs[0].state, kStateActive);

  // Pause and resume, the check of a drive without a disk on it.
  EXPECT_EQ(service(0x42440, u32(1)), static_cast<NTSTATUS>(0xC0000184u));
  EXPECT_EQ(service(0x42440, u32(0)), STATUS_SUCCESS);
  EXPECT_TRUE(a_->paused({0, 0, 0}));
  // The key is in the low 32 bits and the flag in the high 32, so 7 << 32 resumes drive 0 and
  // stores 7 in group_optimal.
  EXPECT_EQ(service(0x42444, u64(uint64_t{7} << 32)), STATUS_SUCCESS);
  EXPECT_FALSE(a_->paused({0, 0, 0}));
  EXPECT_EQ(ext().dgs[0].vds[0].group_optimal, 7u);
  // A resume of a drive never paused still resumes and takes the flag.
  EXPECT_EQ(service(0x42444, u64(0)), STATUS_SUCCESS);
  EXPECT_EQ(ext().dgs[0].vds[0].group_optimal, 0u);
  EXPECT_EQ(service(0x42448, u32(0)), STATUS_SUCCESS);
  // Makes the unit look in use: a device object attached to it with a reference count of 1. The
  // check then answers busy for this drive and still succeeds for drive 1, which does not exist.
  // Both fields are put back before the drive is deleted.
  a_->unit_device({0, 0, 0})->AttachedDevice = a_->physical_device_object();
  a_->physical_device_object()->ReferenceCount = 1;
  EXPECT_EQ(service(0x42448, u32(0)), STATUS_DEVICE_BUSY);
  EXPECT_EQ(service(0x42448, u32(1)), STATUS_SUCCESS);
  a_->physical_device_object()->ReferenceCount = 0;
  a_->unit_device({0, 0, 0})->AttachedDevice = nullptr;

  EXPECT_EQ(service(0x4243C, u32(0)), STATUS_SUCCESS);
  a_->wait_idle();
  EXPECT_TRUE(a_->units().empty());
  EXPECT_EQ(ext().polling, 0u);
  EXPECT_EQ(service(0x4243C, u32(0)), static_cast<NTSTATUS>(0xC0000708u));
  EXPECT_EQ(service(0x42434, u32(0)), STATUS_SUCCESS);
  EXPECT_EQ(service(0x42454, u32(0)), static_cast<NTSTATUS>(0xC000009Du));
}

TEST_F(LumportAdapterTest, UnitStartGuardPassesOnByReadCapacityDeletionOrAfterAWait) {
  boot();
  start();
  make_drive();
  ADAPTER_EXTENSION& e = ext();
  // The probe started unit 0, which holds the guard with its limits until it reads its
  // capacity.
  EXPECT_EQ(e.unit_start_guard, 1);
  // The holder is stored as the unit's key plus one, so that 0 can mean nobody. Unit 0 therefore
  // shows as 1, unit 1 as 2 and unit 2 as 3.
  EXPECT_EQ(e.unit_start_holder, 1);
  // The transfer limit is adapter-wide, so the guard lets one starting unit at a time put its own
  // limits there. Shift 9 gives 512 blocks of 4096 bytes. The 513th break is for a buffer that
  // starts inside a page and so touches one page more.
  EXPECT_EQ(a_->config().MaximumTransferLength, 512u * 4096);
  EXPECT_EQ(a_->config().NumberOfPhysicalBreaks, 513u);
  EXPECT_EQ(exec(scsi({0, 0, 0}, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8)).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(e.unit_start_guard, 0);
  // Once the guard is free the configuration falls back to 0x20000 bytes, 32 blocks, whatever the
  // drive's shift was.
  EXPECT_EQ(a_->config().MaximumTransferLength, 0x20000u);

  // Unit 1 starts and never reads its capacity: unit 2 waits, then takes the guard over.
  VdParams one;
  one.vd = 1;
  one.shift = 5;
  ASSERT_EQ(service(0x42438, vd_create(one)), STATUS_SUCCESS);
  a_->wait_idle();
  EXPECT_EQ(e.unit_start_holder, 2);
  VdParams two;
  two.vd = 2;
  two.shift = 6;
  ASSERT_EQ(service(0x42438, vd_create(two)), STATUS_SUCCESS);
  a_->wait_idle();
  EXPECT_EQ(a_->units().size(), 3u);
  EXPECT_TRUE(logged("Unit start of DG0/VD2 took the guard held by DG0/VD1"));
  EXPECT_EQ(e.unit_start_holder, 3);
  // Shift 6 gives 64 blocks, so the limit now comes from unit 2 and no longer from unit 1, whose
  // shift of 5 would give 32.
  EXPECT_EQ(a_->config().MaximumTransferLength, 64u * 4096);
  // The holder's deletion frees it.
  EXPECT_EQ(service(0x4243C, u32(2)), STATUS_SUCCESS);
  EXPECT_EQ(e.unit_start_guard, 0);
  EXPECT_EQ(e.unit_start_holder, 0);
}

// --- the disks' answers ----------------------------------------------------------------------

TEST_F(LumportAdapterTest, InquiryPagesByteByByte) {
  boot();
  start();
  VdParams v;
  // Forty characters make the length bytes of page 0x83 easy to follow: the identifier is the
  // 8-byte vendor text plus 40, or 48, and the page length adds the 4-byte descriptor header, or
  // 52.
  v.nqn = std::string(40, 'q');
  v.data_drives_less_one = 3;
  v.shift = 7;
  make_drive(v);
  const UnitAddress unit{0, 0, 0};
  EXPECT_EQ(a_->queue_depth(unit), 2047u);

  // Byte 4 counts what follows it: 31 = 36 - 5. The text fills the other 28 bytes as vendor (8),
  // product (16) and revision (4), each padded with spaces.
  Bytes standard = {0, 0, 6, 2, 31, 0, 0, 0x42};
  for (char ch : std::string("Kavri   Virtual Drive   0100")) standard.push_back(static_cast<uint8_t>(ch));
  Bytes serial = {0, 0x80, 0, 0x14};
  for (char ch : v.serial) serial.push_back(static_cast<uint8_t>(ch));
  Bytes id = {0, 0x83, 0, 52, 2, 1, 0, 48};
  for (char ch : std::string("Kavri   ") + v.nqn) id.push_back(static_cast<uint8_t>(ch));
  Bytes limits(64, 0);
  limits[1] = 0xB0;
  limits[3] = 0x3C;
  // The drive's parameters show here: data_drives_less_one of 3 becomes a granularity of 4 blocks,
  // and shift 7 becomes 128 blocks in both the maximum and the optimal transfer length. The fields
  // are big-endian, so each value sits in the last byte of its field.
  limits[7] = 4;
  limits[10] = limits[14] = 0;
  limits[11] = limits[15] = 128;
  Bytes rotation(64, 0);
  rotation[1] = 0xB1;
  rotation[3] = 0x3C;
  rotation[5] = 1;
  struct Case {
    Bytes cdb;
    uint32_t length;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {{0x12, 0, 0, 0, 255, 0}, 255, standard},
      {{0x12, 0, 0, 0, 255, 0}, 5, Bytes(standard.begin(), standard.begin() + 5)},
      {{0x12, 1, 0, 0, 255, 0}, 255, Bytes{0, 0, 0, 5, 0, 0x80, 0x83, 0xB0, 0xB1}},
      {{0x12, 1, 0x80, 0, 255, 0}, 255, serial},
      {{0x12, 1, 0x83, 0, 255, 0}, 255, id},
      {{0x12, 1, 0xB0, 0, 255, 0}, 255, limits},
      {{0x12, 1, 0xB1, 0, 255, 0}, 255, rotation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << int(c.cdb[2]) << " length " << c.length);
    const SrbResult r = exec(scsi(unit, c.cdb, c.length));
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    // The returned length must be the size of the answer, not of the buffer. The row with a 5-byte
    // buffer gets the first 5 bytes of the standard data and still succeeds.
    ASSERT_EQ(r.data_transfer_length, c.expected.size());
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + c.expected.size()), c.expected);
  }
  // Refusals carry sense: illegal request, ASC 0x20.
  for (const Bytes& cdb : {Bytes{0x12, 0, 0x80, 0, 255, 0}, Bytes{0x12, 1, 0x81, 0, 255, 0}}) {
    const SrbResult r = exec(scsi(unit, cdb, 255));
    EXPECT_EQ(r.srb_status, SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
    ASSERT_EQ(r.sense.size(), 18u);
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[2], 5);
    EXPECT_EQ(r.sense[7], 11);
    EXPECT_EQ(r.sense[12], 0x20);
  }
  EXPECT_TRUE(logged("SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error."));
  EXPECT_TRUE(logged("SCSIOP_INQUIRY: EVPD bit set; Unknown PageCode"));
  // Sense buffers of any length get what fits.
  for (UCHAR length : {0, 8, 13}) {
    SCOPED_TRACE(int(length));
    SrbRequest r = scsi(unit, {0x12, 0, 0x80, 0, 255, 0}, 255);
    r.sense_length = length;
    const SrbResult res = exec(r);
    EXPECT_EQ(res.sense.size(), length);
    // With no sense buffer the answer cannot carry sense, so the autosense bit is absent and the
    // SCSI status is not CHECK CONDITION.
    if (length == 0) {
      EXPECT_EQ(res.scsi_status, SCSISTAT_CONDITION_MET);
      EXPECT_EQ(res.srb_status, SRB_STATUS_INVALID_REQUEST);
    } else {
      EXPECT_EQ(res.sense[0], 0x70);
      // Byte 7 counts the bytes after itself, so it follows the buffer: 1 for a length of 8 and 6
      // for 13, against 11 for the full 18 bytes.
      EXPECT_EQ(res.sense[7], length - 7);
    }
    if (length == 13) {
      EXPECT_EQ(res.sense[12], 0x20);
    }
  }
  // Units without an active drive.
  EXPECT_EQ(exec(scsi({0, 0, 1}, {0, 0, 0, 0, 0, 0}, 0)).srb_status & 0x3F, SRB_STATUS_INVALID_LUN);
  // The mask drops the flag bits above the status, such as autosense valid. Target 1 has no group
  // and is told apart from a missing drive on an existing group, which answers with an invalid
  // LUN.
  EXPECT_EQ(exec(scsi({0, 1, 0}, {0, 0, 0, 0, 0, 0}, 0)).srb_status & 0x3F, SRB_STATUS_INVALID_TARGET_ID);
  // Answered inside StartIo: nothing reached a queue.
  auto* db = static_cast<uint8_t*>(kavri_vir_get_dbs_vaddr(0));
  for (uint32_t qid = 1; qid <= 2; ++qid) {
    EXPECT_EQ(std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(db + 8 * qid)).load(), 0u) << qid;
  }
  EXPECT_EQ(dll().pages_out(0), 0u);
}

TEST_F(LumportAdapterTest, OtherFunctionsAndPlugAndPlay) {
  boot();
  start();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  SrbRequest r;
  r.unit = unit;
  // SHUTDOWN and FLUSH become a flush of the drive; a unit without one has nothing to write.
  for (UCHAR f : {SRB_FUNCTION_SHUTDOWN, SRB_FUNCTION_FLUSH}) {
    r.function = f;
    // Goes through submit rather than exec, because the flush reaches queue 1 and the test has to
    // complete it. Its CID is the reserved 0x7FF, as these requests carry no tag.
    const auto id = a_->submit(r);
    const auto cmds = engine_->fetch(0, 1);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].opcode, 0x00);
    EXPECT_EQ(cmds[0].cid, 0x7FF);
    engine_->complete(0, 1, cmds[0].cid);
    const auto done = a_->wait(id);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->srb_status, SRB_STATUS_SUCCESS);
    SrbRequest none = r;
    none.unit = {0, 0, 5};
    EXPECT_EQ(exec(none).srb_status, SRB_STATUS_SUCCESS);
  }
  for (UCHAR f : {SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_DEVICE, SRB_FUNCTION_RESET_LOGICAL_UNIT}) {
    r.function = f;
    EXPECT_EQ(exec(r).srb_status & 0x3F, SRB_STATUS_INVALID_REQUEST);
  }
  r.function = SRB_FUNCTION_RECEIVE_EVENT;
  EXPECT_EQ(exec(r).srb_status & 0x3F, SRB_STATUS_INVALID_REQUEST);
  EXPECT_TRUE(logged("Unsupported function=3, 0/0/0"));

  // A unit's capabilities: bits 0x6EF cleared, 0x10 set.
  r.function = SRB_FUNCTION_PNP;
  r.pnp_action = StorQueryCapabilities;
  r.data = Bytes(16, 0);
  const uint32_t bits = 0xFFFFFFFF;
  std::memcpy(r.data.data() + 4, &bits, 4);
  SrbResult res = exec(r);
  EXPECT_EQ(res.srb_status, SRB_STATUS_SUCCESS);
  uint32_t now;
  std::memcpy(&now, res.data.data() + 4, 4);
  EXPECT_EQ(now, (0xFFFFFFFFu & ~0x6EFu) | 0x10u);
  // The capability word occupies bytes 4 to 7, so a buffer of 7 bytes ends inside it and is
  // refused.
  r.data = Bytes(7, 0);
  EXPECT_EQ(exec(r).srb_status & 0x3F, SRB_STATUS_INVALID_REQUEST);

  // The firmware interface through StartIo: the header must be whole and name it.
  SrbRequest io;
  io.function = SRB_FUNCTION_IO_CONTROL;
  // One byte short of the 28-byte SRB_IO_CONTROL header.
  io.data = Bytes(27, 0);
  EXPECT_EQ(exec(io).srb_status & 0x3F, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
  io.data = Bytes(200, 0);
  std::memcpy(io.data.data() + 4, "FIRMWARX", 8);
  EXPECT_EQ(exec(io).srb_status & 0x3F, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(LumportAdapterTest, WmiBlocksAndMethods) {
  boot();
  start();
  make_drive();
  const GUID block0 = {0xd3b7372e, 0x3e55, 0x4bc7, {0xa0, 0x9d, 0x91, 0x92, 0xc0, 0x80, 0x41, 0xe8}};
  const GUID block1 = {0x3a3ea458, 0xe9a4, 0x43a0, {0x93, 0x20, 0xd7, 0x9e, 0x0a, 0x13, 0x1a, 0xf6}};
  for (auto form : {sim::storport::SrbForm::kScsiRequestBlock, sim::storport::SrbForm::kStorageRequestBlock}) {
    SCOPED_TRACE(form == sim::storport::SrbForm::kScsiRequestBlock ? "SCSI form" : "storage form");
    // Builds one WMI request and runs it. The common node header is written first and fill
    // completes the part that depends on the request. The buffer's size matters in itself, since
    // the driver learns from it how much room the answer has.
    auto request = [&](UCHAR minor, const GUID& guid, size_t size, auto fill, UCHAR flags = SRB_WMI_FLAGS_ADAPTER_REQUEST,
                       UnitAddress unit = {0, 0, 0}) {
      SrbRequest r;
      r.form = form;
      r.unit = unit;
      r.function = SRB_FUNCTION_WMI;
      r.wmi_sub_function = minor;
      r.wmi_flags = flags;
      r.wmi_guid = guid;
      r.data.assign(size, 0);
      auto* h = reinterpret_cast<WNODE_HEADER*>(r.data.data());
      h->BufferSize = static_cast<ULONG>(size);
      h->Guid = guid;
      fill(r.data.data());
      return exec(r);
    };
    auto single = [](PUCHAR b) {
      reinterpret_cast<WNODE_SINGLE_INSTANCE*>(b)->DataBlockOffset = offsetof(WNODE_SINGLE_INSTANCE, VariableData);
    };
    // Places the method's input at offset 72, where its output is read back too. The first word is
    // written even when in_size is 0, but then it is not declared as input.
    auto method = [](ULONG id, ULONG in_size, ULONG first) {
      return [=](PUCHAR b) {
        auto* m = reinterpret_cast<WNODE_METHOD_ITEM*>(b);
        m->MethodId = id;
        m->DataBlockOffset = 72;
        m->SizeDataBlock = in_size;
        std::memcpy(b + 72, &first, 4);
      };
    };

    SrbResult r = request(IRP_MN_QUERY_SINGLE_INSTANCE, block0, 88, single);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    const Bytes b0 = {0, 0, 0x20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(r.data.begin() + 64, r.data.begin() + 88), b0);
    // The block needs 64 bytes of node and 24 of data. With only 68 the answer turns into a
    // too-small node that names the 88 bytes required.
    r = request(IRP_MN_QUERY_SINGLE_INSTANCE, block0, 68, single);
    EXPECT_EQ(reinterpret_cast<const WNODE_TOO_SMALL*>(r.data.data())->SizeNeeded, 88u);
    r = request(IRP_MN_QUERY_SINGLE_INSTANCE, block1, 72, single);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<const WNODE_SINGLE_INSTANCE*>(r.data.data())->SizeDataBlock, 4u);

    r = request(IRP_MN_EXECUTE_METHOD, block1, 80, method(1, 0, 0));
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    uint32_t version;
    std::memcpy(&version, r.data.data() + 72, 4);
    EXPECT_EQ(version, 0x00010001u);
    r = request(IRP_MN_EXECUTE_METHOD, block1, 88, method(2, 4, 0));
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    uint64_t capacity[2];
    std::memcpy(capacity, r.data.data() + 72, 16);
    EXPECT_EQ(capacity[0], 4096u);
    EXPECT_EQ(capacity[1], 4096u);
    // The same input word, but addressed to a unit with no drive: the method picks its drive from
    // the request's address. The next request keeps the address of a drive and is refused for its
    // input word of 1.
    r = request(IRP_MN_EXECUTE_METHOD, block1, 88, method(2, 4, 0), SRB_WMI_FLAGS_ADAPTER_REQUEST, {0, 0, 5});
    EXPECT_EQ(r.srb_status & 0x3F, SRB_STATUS_NO_DEVICE);
    r = request(IRP_MN_EXECUTE_METHOD, block1, 88, method(2, 4, 1));
    EXPECT_EQ(r.srb_status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    r = request(IRP_MN_EXECUTE_METHOD, block0, 88, method(1, 0, 0));
    EXPECT_EQ(r.srb_status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    // Requests for a unit do not reach the library.
    r = request(IRP_MN_QUERY_SINGLE_INSTANCE, block0, 88, single, 0);
    EXPECT_EQ(r.srb_status & 0x3F, SRB_STATUS_ERROR);
    EXPECT_EQ(r.data_transfer_length, 0u);
  }
}

// --- the data path ----------------------------------------------------------------------------

TEST_F(LumportAdapterTest, WritesAndReadsGoThroughTheQueues) {
  boot(2);
  start();
  VdParams v;
  v.start = 8;
  make_drive(v);
  const UnitAddress unit{0, 0, 0};
  // With the write cache on, the write would be acknowledged before the engine has moved its data.
  // Off, the completion waits for the engine, so the image can be compared right after it.
  set_cache(unit, false);
  Bytes data(3 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);

  SrbRequest w = scsi(unit, rw10(0x2A, 2, 3), 0, data);
  w.srb_flags = SRB_FLAGS_DATA_OUT;
  const auto wid = a_->submit(w, 1);
  engine_->serve(0, 2);  // processor 1: queue 2
  auto wr = a_->wait(wid);
  ASSERT_TRUE(wr.has_value());
  EXPECT_EQ(wr->srb_status, SRB_STATUS_SUCCESS);
  // The drive starts at group block 8, so its block 2 is block 10 of the image and three blocks
  // reach up to 13.
  EXPECT_EQ(Bytes(engine_->image().begin() + 10 * 4096, engine_->image().begin() + 13 * 4096), data);

  // Read back from processor 0, which uses queue 1, while the write went through queue 2. Both
  // queues have to reach the same blocks.
  const auto rid = a_->submit(scsi(unit, rw10(0x28, 2, 3), 3 * 4096), 0);
  engine_->serve(0, 1);
  auto rr = a_->wait(rid);
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(rr->srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(rr->data, data);

  // A redundant drive's write goes through pool pages; the read of a degraded one too.
  EXPECT_EQ(ext().inflight, 0);
  EXPECT_EQ(ext().dgs[0].queues[0].inflight, 0);
  EXPECT_EQ(ext().dgs[0].vds[0].direct_inflight, 0);
}

// Without notifications the polling timers find completions; the busy timer runs while
// commands are in flight and until a second after the last submission.
TEST_F(LumportAdapterTest, PollingTimersFindCompletionsAndFollowTheLoad) {
  boot(2);
  start();
  make_drive();
  // Leaves the timers as the only way for the driver to notice a completion entry.
  dll().set_auto_notify(false);
  // Lets queued callbacks finish before it looks, because the switch between the timers happens in
  // them. The acquire load matches how the driver shares this word.
  auto timer = [&] {
    k_->drain();
    return std::atomic_ref<ULONG>(const_cast<ULONG&>(ext().timer_type)).load(std::memory_order_acquire);
  };
  EXPECT_EQ(timer(), 1u);
  const auto id = a_->submit(scsi({0, 0, 0}, rw10(0x28, 0, 1), 4096));
  auto cmds = engine_->fetch(0, 1);
  ASSERT_EQ(cmds.size(), 1u);
  k_->advance(2ms);
  EXPECT_EQ(timer(), 2u);
  engine_->transfer(cmds[0]);
  engine_->complete(0, 1, cmds[0].cid);
  k_->advance(2ms);
  auto r = a_->wait(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
  // The simulated clock has moved 504 ms since the submission, so the busy timer must still run.
  // The next step of 600 ms makes it 1104 ms, past the second, and the idle timer takes over.
  k_->advance(500ms);
  EXPECT_EQ(timer(), 2u);
  k_->advance(600ms);
  EXPECT_EQ(timer(), 1u);
}

TEST_F(LumportAdapterTest, QueuesWrapPastTheirEnd) {
  boot(1);
  start();
  make_drive();
  set_cache({0, 0, 0}, false);
  // Each request is completed before the next, so exactly one command at a time moves through the
  // only queue. 1100 of them pass the 1024 entries once and leave both positions at 76.
  for (int i = 0; i < 1100; ++i) {
    const auto id = a_->submit(scsi({0, 0, 0}, rw10(i % 2 ? 0x2A : 0x28, i % 50, 1), 4096));
    engine_->serve(0, 1);
    auto r = a_->wait(id);
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_EQ(r->srb_status, SRB_STATUS_SUCCESS) << i;
  }
  const DG_QUEUE& q = ext().dgs[0].queues[0];
  EXPECT_EQ(q.sq_tail, 1100 - 1024);
  EXPECT_EQ(q.cq_head, 1100 - 1024);
  // The phase bit expected in new entries starts at 1 and flips each time the completion queue
  // wraps. One wrap leaves 0. If it did not flip, old entries would look new.
  EXPECT_EQ(q.phase, 0);
  EXPECT_EQ(q.inflight, 0);
}

TEST_F(LumportAdapterTest, NvmeErrorsAnswerByDoNotRetry) {
  boot(1);
  start();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  // With DNR: an error at once, with sense.
  auto id = a_->submit(scsi(unit, rw10(0x28, 0, 1), 4096));
  auto cmds = engine_->fetch(0, 1);
  ASSERT_EQ(cmds.size(), 1u);
  // Bit 15 is do-not-retry and the status code starts at bit 1, which gives 0x8100. Bit 0 is the
  // entry's phase bit, 1 on the first pass, so the log shows 0x8101.
  engine_->complete(0, 1, cmds[0].cid, 0x8000 | 0x80 << 1);
  auto r = a_->wait(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_TRUE(logged("Got nvme status error code = 0x8101 \n"));
  // Without: the retry thread submits it again, through pool pages.
  id = a_->submit(scsi(unit, rw10(0x28, 0, 1), 4096));
  cmds = engine_->fetch(0, 1);
  ASSERT_EQ(cmds.size(), 1u);
  engine_->complete(0, 1, cmds[0].cid, 0x04 << 1);
  engine_->serve(0, 1);
  r = a_->wait(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
  // The second attempt was the driver's own, so StorPort never saw a busy answer.
  EXPECT_EQ(r->busy_reissues, 0u);
  // Until its sixth submission fails: then busy, and StorPort hands it over again.
  id = a_->submit(scsi(unit, rw10(0x28, 0, 1), 4096));
  // The first submission and five more fail in turn. Since kMaxSubmissions is 5, the failure of
  // the sixth ends the driver's own retries. Each fetch waits for the retry thread to submit
  // again.
  for (int i = 0; i < 6; ++i) {
    cmds = engine_->fetch(0, 1);
    ASSERT_EQ(cmds.size(), 1u) << i;
    engine_->complete(0, 1, cmds[0].cid, 0x04 << 1);
  }
  reissue_when_held();
  engine_->serve(0, 1);
  r = a_->wait(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(r->busy_reissues, 1u);
  EXPECT_TRUE(logged("Got nvme status error code = 0x0009, Retry! \n"));
  // Entries for CIDs nobody waits for are consumed.
  engine_->complete(0, 1, 1234);
  // 0xC001 lies outside both CID ranges, below 0x4000 for requests and 0x4000 to 0x4FFF for
  // write-back entries, so no slot may be looked up for it. The 1234 before it is in range but its
  // slot is empty.
  engine_->complete(0, 1, 0xC001);
  // The twelve are one entry with do-not-retry, two for the retried read, six failures, one
  // success after the reissue and the two stray ones. Entries without an owner must still move the
  // head, or the queue would stop there.
  wait_consumed(0, 12);
  EXPECT_TRUE(logged("CompleteCqe() can't find SrbExt : queue[1] CID=4D2"));
  EXPECT_TRUE(logged("Completion with CID=C001 outside the slots"));
}

TEST_F(LumportAdapterTest, ProcessorsAboveTheBlocksShareQueuesByNumber) {
  boot(200, {}, {0, 1});
  start();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  struct Case {
    uint32_t processor;
    uint32_t qid;
  };
  // Processor 70 has its own block and uses queue 71. Processor 130 is above the 128 blocks and
  // shares block 130 - 128 = 2, which is queue 3. The result must still name processor 130.
  for (const Case c : {Case{70, 71}, Case{130, 3}}) {
    SCOPED_TRACE(c.processor);
    const auto id = a_->submit(scsi(unit, rw10(0x28, 1, 1), 4096), c.processor);
    engine_->serve(0, c.qid);
    auto r = a_->wait(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->processor, c.processor);
  }
}

// Deleting a drive whose command the engine holds: the deletion waits (bounded), then
// completes it as gone; its CID stays reserved and its pages out until the engine's entry.
TEST_F(LumportAdapterTest, DeletionDrainsHeldCommandsBehindATombstone) {
  boot(1);
  start();
  VdParams v;
  v.redundant = 1;  // writes through pool pages
  make_drive(v);
  const UnitAddress unit{0, 0, 0};
  set_cache(unit, false);
  SrbRequest w = scsi(unit, rw10(0x2A, 0, 2), 0, Bytes(8192, 0x5A));
  w.srb_flags = SRB_FLAGS_DATA_OUT;
  const auto id = a_->submit(w);
  auto cmds = engine_->fetch(0, 1);
  ASSERT_EQ(cmds.size(), 1u);
  // 8192 bytes take two pool pages. Two pages fit into PRP1 and PRP2 directly, so no list page is
  // added.
  EXPECT_EQ(dll().pages_out(0), 2u);

  // The engine does not complete it: the deletion drains it once its wait has passed.
  EXPECT_EQ(while_time_passes(*k_, [&] { return service(0x4243C, u32(0)); }), STATUS_SUCCESS);
  auto r = a_->wait(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status & 0x3F, SRB_STATUS_NO_DEVICE);
  // The engine may still move the data: the pages stay out.
  EXPECT_EQ(dll().pages_out(0), 2u);
  // The command's page addresses must still be good although its request has been answered. Had
  // the pages gone back to the pool, this transfer would touch memory that someone else may own.
  EXPECT_TRUE(engine_->transfer(cmds[0]));

  // A new drive's request with the same CID waits for the late entry.
  ASSERT_EQ(service(0x42438, vd_create(v)), STATUS_SUCCESS);
  a_->wait_idle();
  // This read gets CID 0 again, the one the tombstone still occupies. Were it put in the queue,
  // the late entry of the old write would complete it, so the driver holds it back.
  const auto again = a_->submit(scsi(unit, rw10(0x28, 0, 1), 4096));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!logged("CID=0 still held by the engine") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(logged("CID=0 still held by the engine"));
  // The late entry clears the tombstone, which gives back the two pages and frees the CID. Only
  // after that can the read, handed over again by reissue_when_held, go to the queue.
  engine_->complete(0, 1, cmds[0].cid);
  while (dll().pages_out(0) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(dll().pages_out(0), 0u);
  reissue_when_held();
  engine_->serve(0, 1);
  r = a_->wait(again);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(ext().inflight, 0);
}

// A bus reset answers what the engine has not taken, which never runs; what it took
// finishes and answers for itself. A group reset answers everything.
TEST_F(LumportAdapterTest, BusAndGroupResetsCompleteWhatTheEngineHolds) {
  boot(1);
  start();
  make_drive();
  const UnitAddress unit{0, 0, 0};
  engine_->image()[5 * 4096] = 0x5A;
  auto first = a_->submit(scsi(unit, rw10(0x28, 5, 1), 4096));
  auto held = engine_->fetch(0, 1);
  ASSERT_EQ(held.size(), 1u);
  // Never fetched, so the queue holds one entry the engine has taken and one it has not when the
  // reset comes. The wait for a tail doorbell of 2 makes sure this one is really in the queue
  // first.
  auto unfetched = a_->submit(scsi(unit, rw10(0x28, 6, 1), 4096));
  DG_QUEUE& q = ext().dgs[0].queues[0];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (LoadAcquire(q.sq_tail_db) != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  BOOLEAN reset = false;
  k_->run_on(0, DISPATCH_LEVEL, [&] { reset = LumportResetBus(a_->device_extension(), 0); });
  EXPECT_TRUE(reset);
  auto r = a_->wait(unfetched);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status & 0x3F, SRB_STATUS_BUS_RESET);
  EXPECT_FALSE(a_->done(first));
  EXPECT_TRUE(logged("[ERROR] KAVRI: virtual_miniport: LumportResetBus: LumportResetBus: PathId: 0\n"));
  // The withdrawn entry completes as the engine comes to it, running nothing.
  EXPECT_TRUE(engine_->fetch(0, 1, 0).empty());
  // The first completion entry belongs to the withdrawn read, ahead of the older command that is
  // still held. The counts below go on from here: 2 once the held read ends, 3 after the slow one.
  wait_consumed(0, 1);
  ASSERT_TRUE(engine_->transfer(held[0]));
  engine_->complete(0, 1, held[0].cid);
  r = a_->wait(first);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(r->data[0], 0x5A);
  wait_consumed(0, 2);

  // A request the engine keeps past its time-out makes StorPort reset the bus; it finishes
  // when the engine completes it.
  SrbRequest slow = scsi(unit, rw10(0x28, 2, 1), 4096);
  slow.timeout_seconds = 1;
  auto timed = a_->submit(slow);
  held = engine_->fetch(0, 1);
  ASSERT_EQ(held.size(), 1u);
  m_->machine().clock().advance(2s);
  a_->tick();
  EXPECT_EQ(a_->bus_resets(), 1u);
  // The time-out reset finds nothing left to withdraw, since the engine already took the command.
  // The request therefore stays open until its own completion.
  EXPECT_FALSE(a_->done(timed));
  engine_->complete(0, 1, held[0].cid);
  r = a_->wait(timed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
  wait_consumed(0, 3);

  // A group reset drops the queues: what waits completes as a bus reset, tombstones go.
  auto second = a_->submit(scsi(unit, rw10(0x28, 1, 1), 4096));
  ASSERT_EQ(engine_->fetch(0, 1).size(), 1u);
  EXPECT_EQ(service(0x42454, u32(0)), STATUS_SUCCESS);
  // The driver's queues start again from entry 0 after the group reset, so the engine has to
  // forget its positions too, or the third read would not be found.
  engine_->reset(0);
  r = a_->wait(second);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status & 0x3F, SRB_STATUS_BUS_RESET);
  EXPECT_EQ(q.sq_tail, 0);
  EXPECT_EQ(q.inflight, 0);
  // No request and no tombstone may remain: a slot left filled would block its CID for good, as
  // the engine will never complete what it dropped.
  for (PVOID slot : q.direct_slots) ASSERT_EQ(slot, nullptr);
  auto third = a_->submit(scsi(unit, rw10(0x28, 1, 1), 4096));
  engine_->serve(0, 1);
  r = a_->wait(third);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
}

// A drive paused by the service keeps its unit, and does not hold the bus scan a new drive
// starts: the new unit arrives at once, the paused one is probed again when resumed.
TEST_F(LumportAdapterTest, APausedDriveDoesNotHoldTheBusScan) {
  boot(1);
  start();
  make_drive();
  auto present = [&](UnitAddress unit) {
    for (const UnitAddress& u : a_->units()) {
      if (u.path == unit.path && u.target == unit.target && u.lun == unit.lun) return true;
    }
    return false;
  };
  ASSERT_EQ(service(0x42440, u32(0)), STATUS_SUCCESS);
  EXPECT_TRUE(a_->paused({0, 0, 0}));
  // Taken before the creation, so that the comparison below counts only scans started by the new
  // drive while drive 0 is paused.
  const uint64_t scans = a_->bus_changes();
  VdParams v;
  v.vd = 1;
  v.start = 4096;
  ASSERT_EQ(service(0x42438, vd_create(v)), STATUS_SUCCESS);
  a_->wait_idle();
  EXPECT_GT(a_->bus_changes(), scans);
  EXPECT_TRUE(present({0, 0, 1}));
  EXPECT_TRUE(present({0, 0, 0}));
  ASSERT_EQ(service(0x42444, u64(1ull << 32)), STATUS_SUCCESS);
  a_->wait_idle();
  EXPECT_TRUE(present({0, 0, 0}));
  EXPECT_FALSE(a_->paused({0, 0, 0}));
}

TEST_F(LumportAdapterTest, RemovalWithDrivesAndHeldCommandsReleasesEverything) {
  boot(2);
  start();
  make_drive();
  const auto id = a_->submit(scsi({0, 0, 0}, rw10(0x28, 0, 1), 4096));
  // The engine takes the read and never completes it, so the removal has to end it by itself.
  ASSERT_EQ(engine_->fetch(0, 1).size(), 1u);
  a_->remove();
  auto r = a_->wait(id);
  ASSERT_TRUE(r.has_value());
  // The data never moved, so any failure status will do but success may not be reported. That the
  // removal also gave back its memory and pages is left to the checks in TearDown.
  EXPECT_NE(r->srb_status & 0x3F, SRB_STATUS_SUCCESS);
  EXPECT_FALSE(dll().registered());
  EXPECT_EQ(ext().dgs[0].state, kStateFree);
}

}  // namespace
