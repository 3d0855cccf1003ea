// SCSI answers of a virtual drive, byte by byte, and the checks a read or write passes
// before it becomes an NVMe command. Requests go to SrbExecuteScsi as StartIo hands them
// on; the ones that need StorPort's calls (INQUIRY, completion) are tested with the adapter.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumport/lumport.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/kernel.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// The group has 2^40 blocks while the drive has 2^33, so the drive's own end is the first limit a
// request meets, until a test moves start_lba or block_num.
constexpr uint64_t kDgBlocks = uint64_t{1} << 40;

// The adapter, its group and one drive are set up in place, without StorPort's start path. Each
// run() reuses the same srb_ and ext_, and an accepted read or write stays in its queue slot until
// the test takes it out.
class LumportScsiTest : public ::testing::Test {
 protected:
  LumportScsiTest()
      : m_(json{{"format", 1},
                {"product_installed", false},
                {"raid_driver", {{"processors", 1}, {"kernel_pool_pages", 2048}, {"gpu_pool_pages", 16}}}}),
        k_(m_.machine()) {
    m_.machine().raid_driver()->dll().set_auto_notify(false);
    SetTuningDefaults(&adapter_);
    EXPECT_TRUE(SetupProcessorBlocks(&adapter_));
    adapter_.config = &config_;
    Bytes dg(16, 0);
    // The create request carries the block count in its first 8 bytes, in host byte order; the
    // other 8 stay zero.
    std::memcpy(dg.data(), &kDgBlocks, 8);
    EXPECT_EQ(kavri_create_dg(&adapter_, dg.data()), STATUS_SUCCESS);
    // Drive 3 rather than 0, so that the unit number shows up in the command identifier, 5 | 3 <<
    // 11.
    vd_ = &adapter_.dgs[0].vds[3];
    vd_->dg_id = 0;
    vd_->vd_id = 3;
    // A start other than 0 lets the tests tell a block of the drive from a block of the group:
    // block 7 must reach the command as 1007.
    vd_->start_lba = 1000;
    // One more than 32 bits can count, so the short READ CAPACITY answer cannot hold the last
    // block and the 16-byte CDBs are needed to reach the end.
    vd_->capacity = uint64_t{1} << 33;
    // The largest transfer is 2^9 = 512 blocks: a test below passes 512 and has 513 refused.
    vd_->xfer_shift = 9;
    vd_->dg = &adapter_.dgs[0];
    vd_->group_optimal = 1;
    // With rcd_clear these two give the caching page's third byte: both 1 make 0x04, both 0 make
    // 0x01.
    vd_->wce = 1;
    vd_->rcd_clear = 1;
    vd_->state = kStateActive;
    // The largest accepted request names 512 blocks plus 8192 bytes, which is 514 pages, so 520
    // leaves a margin that still belongs to the region.
    EXPECT_EQ(m_.machine().memory().allocate(520 * 4096, &region_), 0);
  }

  ~LumportScsiTest() override {
    // Nothing here completes: the slots are emptied by hand.
    DG_QUEUE& q = adapter_.dgs[0].queues[0];
    // A slot may still point at ext_, which is a member of this fixture, so the slots are cleared
    // before the group that holds them is torn down. The adapter's own memory goes after the
    // group.
    for (auto& slot : q.direct_slots) slot = nullptr;
    kavri_destroy_dg(&adapter_, 0);
    FreeDeviceExtension(&adapter_);
    m_.machine().memory().release(region_.paddr);
  }

  // Runs one CDB with `length` bytes of buffer (null for none); the SRB status.
  UCHAR run(const Bytes& cdb, uint32_t length, bool buffer = true, uint32_t tag = 5) {
    // Both request structures are wiped on every call, so nothing carries over from the last CDB.
    // A command left pending must therefore be taken out of its slot and counts before the next
    // run, while ext_ still describes it.
    std::memset(&srb_, 0, sizeof srb_);
    srb_.Length = sizeof srb_;
    srb_.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb_.TargetId = 0;
    srb_.Lun = 3;
    // This field is one byte: a tag of 2048 would arrive as 0, which is why the large-tag case
    // builds another form of request.
    srb_.QueueTag = static_cast<UCHAR>(tag);
    srb_.CdbLength = static_cast<UCHAR>(cdb.size());
    std::memcpy(srb_.Cdb, cdb.data(), cdb.size());
    srb_.DataBuffer = buffer ? region_.host : nullptr;
    srb_.DataTransferLength = length;
    srb_.SrbExtension = &ext_;
    // The pattern separates bytes the handler zeroed from bytes it never touched. It is written
    // even when the request gets no buffer.
    std::memset(region_.host, 0xEE, 520 * 4096);
    std::memset(&ext_, 0, sizeof ext_);
    ext_.type = kTypeRequest;
    ext_.adapter = &adapter_;
    ext_.srb = &srb_;
    ext_.dg = &adapter_.dgs[0];
    ext_.vd = vd_;
    ext_.lun = 3;
    ext_.data = static_cast<PUCHAR>(srb_.DataBuffer);
    ext_.data_length = length;
    ext_.cdb = srb_.Cdb;
    ext_.cdb_length = srb_.CdbLength;
    return SrbExecuteScsi(&ext_);
  }

  // Relies on the handler having set DataTransferLength to the size of its answer, so it is
  // meaningful only after a run that had a buffer.
  Bytes answer() const { return Bytes(region_.host, region_.host + srb_.DataTransferLength); }

  // Searches every message held by the kernel, so a match does not tell which run wrote it.
  bool logged(const std::string& text) {
    for (const auto& m : k_.messages()) {
      if (m.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // A submission entry is 64 bytes. The index does not wrap, so a test counts its accepted
  // commands from 0.
  const uint8_t* sqe(uint32_t slot) { return adapter_.dgs[0].queues[0].sq + 64 * slot; }

  // Declared before k_, which is built from its machine: members are constructed in this order and
  // destroyed in reverse.
  sim::ScopedMachine m_;
  sim::storport::Kernel k_;
  ADAPTER_EXTENSION adapter_{};
  PORT_CONFIGURATION_INFORMATION config_{};
  VD_RECORD* vd_ = nullptr;
  sim::DmaRegion region_{};
  SCSI_REQUEST_BLOCK srb_{};
  SRB_EXT ext_{};
};

TEST_F(LumportScsiTest, ReadCapacityAnswersWhatFitsAndRestoresTheLimits) {
  vd_->limits_pending = 1;
  // 512 pages with one more break than pages. Both values differ from the ones a successful answer
  // must put back.
  config_.MaximumTransferLength = 512 * 4096;
  config_.NumberOfPhysicalBreaks = 513;
  EXPECT_EQ(run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4), kSrbDataOverrun);
  // The refused request still learns the size it needed, 8 bytes.
  EXPECT_EQ(srb_.DataTransferLength, 8u);
  EXPECT_EQ(config_.MaximumTransferLength, 512u * 4096);  // an answer not given restores nothing

  EXPECT_EQ(run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), kSrbSuccess);
  // The last block, 2^33 - 1, does not fit in 32 bits, so the field is all ones; the block length
  // after it is 0x1000, or 4096.
  EXPECT_EQ(answer(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x10, 0}));
  // 0x20000 bytes are 32 pages of 4096, matching the 32 breaks.
  EXPECT_EQ(config_.MaximumTransferLength, 0x20000u);
  EXPECT_EQ(config_.NumberOfPhysicalBreaks, 32u);
  EXPECT_EQ(vd_->limits_pending, 0);

  vd_->capacity = 1000;
  EXPECT_EQ(run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64), kSrbSuccess);
  // 1000 blocks make the last block 999, or 0x3E7, here in an 8-byte field ahead of the block
  // length.
  EXPECT_EQ(answer(), (Bytes{0, 0, 0, 0, 0, 0, 0x03, 0xE7, 0, 0, 0x10, 0}));

  struct Case {
    uint32_t length;
    uint32_t reported;
  };
  vd_->capacity = uint64_t{1} << 33;
  // The answer is at most 32 bytes: a 12-byte buffer gets the first 12, a 100-byte one gets 32,
  // and an empty one succeeds with nothing.
  for (const Case c : {Case{0, 0}, Case{8, 8}, Case{12, 12}, Case{32, 32}, Case{100, 32}}) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, c.length), kSrbSuccess);
    Bytes full = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x10, 0};
    full.resize(32, 0);
    full.resize(c.reported);
    EXPECT_EQ(answer(), full);
    // Nothing beyond the answer is written, within the buffer the SRB names it is zeroed.
    for (uint32_t i = c.reported; i < c.length; ++i) ASSERT_EQ(region_.host[i], 0) << i;
    // For a length of 100 this looks at byte 100, the first after the buffer; for lengths up to 32
    // it looks at byte 32.
    EXPECT_EQ(region_.host[std::max(c.length, 32u)], 0xEE);
  }
}

TEST_F(LumportScsiTest, UnitStartGuardIsFreedByItsHoldersReadCapacity) {
  adapter_.unit_start_guard = 1;
  adapter_.unit_start_holder = 4;  // drive group 0, drive 3, plus one
  // limits_pending is not set in this test, so the limit seen afterwards was restored because this
  // drive held the guard.
  config_.MaximumTransferLength = 4096;
  EXPECT_EQ(run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 32), kSrbSuccess);
  EXPECT_EQ(adapter_.unit_start_guard, 0);
  EXPECT_EQ(adapter_.unit_start_holder, 0);
  EXPECT_EQ(config_.MaximumTransferLength, 0x20000u);
  // Another unit's answer leaves a guard it does not hold.
  adapter_.unit_start_guard = 1;
  // Drive 3 of group 0 is holder 4, so 9 is some other unit.
  adapter_.unit_start_holder = 9;
  EXPECT_EQ(run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), kSrbSuccess);
  EXPECT_EQ(adapter_.unit_start_guard, 1);
}

TEST_F(LumportScsiTest, ModeSenseCutsPagesAtTheBuffer) {
  struct Case {
    Bytes cdb;
    uint32_t length;
    Bytes expected;
  };
  // The length byte leaves itself out and counts each page that was begun in full: 20 bytes hold
  // the header, the caching page and 4 bytes of the control page, yet it says 4 + 12 + 12 - 1 =
  // 27. With 16 bytes the control page is never begun and it says 15.
  const Bytes header6 = {27, 0, 0, 0};
  // Page 8 with its top bit set, 10 bytes following, and 0x04 for the write cache being on.
  const Bytes caching = {0x88, 0x0A, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes control = {0x0A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<Case> cases = {
      {{0x1A, 0, 0x3F, 0, 255, 0}, 20, cat({header6, caching, Bytes(control.begin(), control.begin() + 4)})},
      {{0x1A, 0, 0x3F, 0, 255, 0}, 16, cat({Bytes{15, 0, 0, 0}, caching})},
      {{0x1A, 0, 0x3F, 0, 255, 0}, 2, Bytes{3, 0}},
      {{0x1A, 0, 0x3F, 0, 255, 0}, 100,
       cat({Bytes{39, 0, 0, 0}, caching, control, Bytes{0x1C, 0x0A, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {{0x1A, 0, 0x10, 0, 255, 0}, 100, Bytes{3, 0, 0, 0}},
      {{0x5A, 0, 0x08, 0, 0, 0, 0, 0, 255, 0}, 100, cat({Bytes{0, 18, 0, 0, 0, 0, 0, 0}, caching})},
      {{0x5A, 0, 0x0A, 0, 0, 0, 0, 0, 255, 0}, 9, Bytes{0, 18, 0, 0, 0, 0, 0, 0, 0x0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << int(c.cdb[2]) << " length " << c.length);
    EXPECT_EQ(run(c.cdb, c.length), kSrbSuccess);
    EXPECT_EQ(answer(), c.expected);
  }
  // The caching byte follows the drive: write cache off, read cache disabled.
  vd_->wce = 0;
  vd_->rcd_clear = 0;
  EXPECT_EQ(run({0x1A, 0, 0x08, 0, 255, 0}, 16), kSrbSuccess);
  // The header takes 4 bytes, so byte 6 is the caching page's third byte.
  EXPECT_EQ(answer()[6], 0x01);
  // A length without a buffer is an error, not an empty answer.
  EXPECT_EQ(run({0x1A, 0, 0x3F, 0, 255, 0}, 16, false), kSrbError);
}

TEST_F(LumportScsiTest, RequestSenseVerifyAndTheRest) {
  // Fixed-format sense data is 8 bytes plus the 10 announced in byte 7, so 18. The runs after it
  // set the descriptor bit, then cut the answer by the CDB's allocation length, then by the
  // buffer.
  EXPECT_EQ(run({0x03, 0, 0, 0, 18, 0}, 64), kSrbSuccess);
  EXPECT_EQ(answer(), (Bytes{0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run({0x03, 1, 0, 0, 255, 0}, 64), kSrbSuccess);
  Bytes descriptor(16, 0);
  descriptor[0] = 0x72;
  EXPECT_EQ(answer(), descriptor);
  EXPECT_EQ(run({0x03, 0, 0, 0, 5, 0}, 64), kSrbSuccess);
  EXPECT_EQ(answer().size(), 5u);
  EXPECT_EQ(run({0x03, 0, 0, 0, 18, 0}, 3), kSrbSuccess);
  EXPECT_EQ(answer(), (Bytes{0x70, 0, 0}));
  EXPECT_EQ(region_.host[3], 0xEE);

  const uint64_t last = (uint64_t{1} << 33) - 1;
  // Block and count go in big-endian, at bytes 2 to 9 and 10 to 13.
  auto verify16 = [](uint64_t block, uint32_t count) {
    Bytes cdb(16, 0);
    cdb[0] = 0x8F;
    for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(block >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
    return cdb;
  };
  EXPECT_EQ(run(verify16(last, 1), 0, false), kSrbSuccess);
  EXPECT_EQ(run(verify16(last, 2), 0, false), kSrbError);
  // In 64 bits this block plus 2 wraps to 1, which a check on the plain sum would take as inside
  // the drive.
  EXPECT_EQ(run(verify16(~uint64_t{0}, 2), 0, false), kSrbError);
  // 65535 blocks are far above the 512 a transfer may have, but a verify moves no data, so only
  // the drive's end matters.
  EXPECT_EQ(run({0x2F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0}, 0, false), kSrbSuccess);

  EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, false), kSrbSuccess);
  EXPECT_EQ(run({0x04, 0, 0, 0, 0, 0}, 0, false), kSrbSuccess);
  EXPECT_EQ(run({0x4D, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12), kSrbError);
  EXPECT_TRUE(logged("[WARN] KAVRI: ScsiHandler: SrbExecuteScsi: Unhandled OP: opcode=4d buf="));
  // A CDB shorter than its operation code says is refused before it is read.
  EXPECT_EQ(run({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4096), kSrbInvalidRequest);
  // A paused drive turns away even TEST UNIT READY, which moves no data.
  vd_->paused = 1;
  EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, false), kSrbAborted);
  EXPECT_TRUE(logged("Got scsi request while VD[3]paused. skip pSrbExt["));
}

// Builds a read or write CDB in the size its operation code calls for. Values too wide for a field
// are cut silently: the 6-byte form keeps 21 bits of block and 8 of count, the 10-byte form 32 and
// 16.
Bytes rw(uint8_t op, uint64_t block, uint32_t count) {
  switch (op) {
    case 0x08:
    case 0x0A:
      return {op, static_cast<uint8_t>(block >> 16 & 0x1F), static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block),
              static_cast<uint8_t>(count), 0};
    case 0x28:
    case 0x2A:
      return {op, 0, static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16), static_cast<uint8_t>(block >> 8),
              static_cast<uint8_t>(block), 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0};
    case 0xA8:
    case 0xAA:
      return {op, 0, static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16), static_cast<uint8_t>(block >> 8),
              static_cast<uint8_t>(block), static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
              static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0};
    default: {
      Bytes cdb(16, 0);
      cdb[0] = op;
      for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(block >> (56 - 8 * i));
      for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
      return cdb;
    }
  }
}

TEST_F(LumportScsiTest, ReadsAndWritesBecomeCommandsInTheGroupsBlocks) {
  struct Case {
    uint8_t op;
    uint64_t block;
    uint32_t count;       // in the CDB
    uint32_t blocks;      // moved
    uint8_t opcode;
  };
  const uint64_t last = (uint64_t{1} << 33) - 1;
  // A count of 0 in the 6-byte form means 256 blocks. The 0x28 case starts at the last 32-bit
  // block, so its end needs 64-bit arithmetic, and the 0x8A case ends exactly on the drive's last
  // block.
  const Case cases[] = {
      {0x08, 0x1FFFFF, 0, 256, 0x02}, {0x0A, 7, 1, 1, 0x01},         {0x28, 0xFFFFFFFF, 512, 512, 0x02},
      {0x2A, 0, 3, 3, 0x01},          {0xA8, 12, 2, 2, 0x02},         {0xAA, 12, 4, 4, 0x01},
      {0x88, last, 1, 1, 0x02},       {0x8A, last - 511, 512, 512, 0x01},
  };
  DG_QUEUE& q = adapter_.dgs[0].queues[0];
  uint32_t slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.op) << " block " << c.block);
    // A buffer larger than the blocks moves the blocks only.
    ASSERT_EQ(run(rw(c.op, c.block, c.count), c.blocks * 4096 + 8192), kSrbPending);
    EXPECT_EQ(srb_.DataTransferLength, c.blocks * 4096);
    const uint8_t* e = sqe(slot++);
    EXPECT_EQ(e[0], c.opcode);
    uint16_t cid;
    std::memcpy(&cid, e + 2, 2);
    // The tag fills the low 11 bits and the unit number sits above them, giving 6149.
    EXPECT_EQ(cid, 5 | 3 << 11);
    uint32_t nsid;
    std::memcpy(&nsid, e + 4, 4);
    EXPECT_EQ(nsid, 1u);
    uint64_t slba;
    std::memcpy(&slba, e + 40, 8);
    EXPECT_EQ(slba, 1000 + c.block);
    uint32_t nlb;
    std::memcpy(&nlb, e + 48, 4);
    // NVMe counts blocks from zero, so 256 blocks are written as 255. All four bytes are compared,
    // so the flag bits above the count must be clear too.
    EXPECT_EQ(nlb, c.blocks - 1);
    uint64_t prp1;
    std::memcpy(&prp1, e + 24, 8);
    // The command points straight at the caller's memory, not at a copy.
    EXPECT_EQ(prp1, region_.paddr);
    EXPECT_EQ(ext_.data_pages, c.blocks);
    // The command holds its slot and counts; give them back as a completion would.
    EXPECT_EQ(q.direct_slots[cid], &ext_);
    // The slot is emptied first; the two releases then read ext_, which the next run wipes.
    q.direct_slots[cid] = nullptr;
    ReleaseInflight(&ext_, &q);
    ReturnPoolPages(&ext_);
  }
  EXPECT_EQ(q.inflight, 0);
  EXPECT_EQ(vd_->direct_inflight, 0);
  EXPECT_EQ(adapter_.inflight, 0);
}

TEST_F(LumportScsiTest, RangeChecksRefuseWithoutWrapping) {
  const uint64_t cap = uint64_t{1} << 33;
  struct Case {
    const char* what;
    Bytes cdb;
    uint32_t length;
    UCHAR status;
  };
  // The wrapping case starts at 2^64 - 16, so adding 32 gives 16, which would look like a valid
  // end.
  const std::vector<Case> cases = {
      {"count 0 at block 0", rw(0x28, 0, 0), 4096, kSrbDataOverrun},
      {"count 0 elsewhere", rw(0x88, 77, 0), 4096, kSrbDataOverrun},
      {"one past the end", rw(0x88, cap - 1, 2), 8192, kSrbDataOverrun},
      {"at the end", rw(0x88, cap, 1), 4096, kSrbDataOverrun},
      {"wraps past 2^64", rw(0x88, ~uint64_t{0} - 15, 32), 32 * 4096, kSrbDataOverrun},
      {"above 2^shift", rw(0xA8, 0, 513), 513 * 4096, kSrbDataOverrun},
      {"less data than blocks", rw(0x2A, 0, 3), 8192, kSrbDataOverrun},
      {"tag of another unit", rw(0x28, 0, 1), 4096, kSrbInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case is recognised by its label, so renaming it there means renaming it here. 2048 is 1
    // << 11, the first tag that would spill into the unit number of the command identifier.
    const uint32_t tag = std::string(c.what) == "tag of another unit" ? 2048 : 5;
    std::memset(&ext_, 0, sizeof ext_);
    // The old request block's tag is a byte; the storage request block's is not.
    if (tag >= 256) {
      // Build the storage request block form for the large tag.
      struct alignas(8) Block {
        STORAGE_REQUEST_BLOCK srb;
        STOR_ADDR_BTL8 address;
        SRBEX_DATA_SCSI_CDB16 cdb;
      } b{};
      // This value marks the newer request layout; the real function then stands in SrbFunction,
      // and RequestTag is wide enough for 2048.
      b.srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
      b.srb.Signature = SRB_SIGNATURE;
      b.srb.SrbLength = sizeof b;
      b.srb.SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
      b.srb.RequestTag = tag;
      b.srb.DataBuffer = region_.host;
      b.srb.DataTransferLength = c.length;
      ext_.adapter = &adapter_;
      ext_.srb = &b.srb;
      ext_.dg = &adapter_.dgs[0];
      ext_.vd = vd_;
      ext_.lun = 3;
      ext_.data = region_.host;
      ext_.data_length = c.length;
      ext_.cdb = const_cast<PUCHAR>(c.cdb.data());
      ext_.cdb_length = static_cast<ULONG>(c.cdb.size());
      EXPECT_EQ(SrbExecuteScsi(&ext_), c.status);
      continue;
    }
    EXPECT_EQ(run(c.cdb, c.length), c.status);
  }
  // The group's end counts too: a drive placed at its group's last blocks.
  vd_->start_lba = kDgBlocks - cap;
  // The drive now ends with its group: start_lba plus cap - 1 is block 2^40 - 1, the group's last,
  // and is accepted.
  EXPECT_EQ(run(rw(0x88, cap - 1, 1), 4096), kSrbPending);
  adapter_.dgs[0].queues[0].direct_slots[5 | 3 << 11] = nullptr;
  ReleaseInflight(&ext_, &adapter_.dgs[0].queues[0]);
  // With the group one block shorter, the same request is still inside the drive but past the
  // group's end.
  adapter_.dgs[0].block_num = kDgBlocks - 1;
  EXPECT_EQ(run(rw(0x88, cap - 1, 1), 4096), kSrbDataOverrun);
  adapter_.dgs[0].block_num = kDgBlocks;

  EXPECT_EQ(run(rw(0x28, 0, 1), 4096, false), kSrbError);
  EXPECT_TRUE(logged("[ERROR] KAVRI: ScsiHandler: SrbHandleReadWrite: CDB off=0, len=0, SrbDataBufLen=4096, No Data buffer\n"));
  vd_->paused = 1;
  ext_.vd = vd_;
  std::memset(&ext_, 0, sizeof ext_);
  ext_.adapter = &adapter_;
  ext_.srb = &srb_;
  ext_.dg = &adapter_.dgs[0];
  ext_.vd = vd_;
  const Bytes cdb = rw(0x28, 0, 1);
  ext_.cdb = const_cast<PUCHAR>(cdb.data());
  ext_.cdb_length = 10;
  ext_.data = region_.host;
  ext_.data_length = 4096;
  // Called directly because SrbExecuteScsi answers a paused drive itself, with kSrbAborted; the
  // handler has its own check, with another status and message.
  EXPECT_EQ(SrbHandleReadWrite(&ext_), kSrbError);
  EXPECT_TRUE(logged("VD[3] is paused. skip pSrbExt["));
}

// The firmware request: SRB_IO_CONTROL, FIRMWARE_REQUEST_BLOCK, then its data.
struct Firmware {
  Bytes buffer;
  Firmware(uint32_t function, uint32_t data_offset, uint32_t data_length, uint32_t total) : buffer(total, 0) {
    SRB_IO_CONTROL control{};
    control.HeaderLength = sizeof control;
    std::memcpy(control.Signature, "FIRMWARE", 8);
    control.ControlCode = IOCTL_SCSI_MINIPORT_FIRMWARE;
    // A value none of the cases expects, so a handler that leaves the return code alone is
    // noticed.
    control.ReturnCode = 0xAA;
    std::memcpy(buffer.data(), &control, std::min<size_t>(sizeof control, total));
    // The control header is 28 bytes and the request block 24, so a buffer below 52 cannot hold
    // both and gets only the header.
    if (total >= 52) {
      FIRMWARE_REQUEST_BLOCK request{};
      request.Version = 1;
      request.Size = sizeof request;
      request.Function = function;
      request.DataBufferOffset = data_offset;
      request.DataBufferLength = data_length;
      std::memcpy(buffer.data() + 28, &request, sizeof request);
    }
  }
  // Offset 20 is the control header's ReturnCode; 28 + 20 is the request block's DataBufferLength.
  // The copy avoids reading through a misaligned pointer.
  uint32_t u32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, buffer.data() + at, 4);
    return v;
  }
};

TEST_F(LumportScsiTest, FirmwareRequestsAnswerInsideTheirBuffer) {
  adapter_.fw_revision = 4321;
  // Only the adapter and the data are set: the firmware handler is run with no SRB, group or
  // drive.
  auto firmware = [&](Firmware& f) {
    std::memset(&ext_, 0, sizeof ext_);
    ext_.adapter = &adapter_;
    ext_.data = f.buffer.data();
    ext_.data_length = static_cast<ULONG>(f.buffer.size());
    return SrbHandleFirmware(&ext_);
  };
  Firmware info(FIRMWARE_FUNCTION_GET_INFO, 56, 48, 56 + 48);
  EXPECT_EQ(firmware(info), kSrbSuccess);
  EXPECT_EQ(info.u32(20), 0u);
  // A 24-byte header and one 24-byte slot entry make the 48 bytes. The slot's revision text starts
  // at byte 32, with 4321 padded to nine digits.
  Bytes expected(48, 0);
  expected[0] = 2;
  expected[4] = 24;
  expected[8] = 1;
  expected[9] = 1;
  expected[11] = 0xFF;
  expected[16] = 1;
  expected[21] = 0x10;
  std::memcpy(expected.data() + 32, "000004321", 9);
  EXPECT_EQ(Bytes(info.buffer.begin() + 56, info.buffer.end()), expected);

  // A data block that runs past the request's buffer gets what fits, and says so.
  Firmware cut(FIRMWARE_FUNCTION_GET_INFO, 80, 48, 100);
  EXPECT_EQ(firmware(cut), kSrbSuccess);
  // Data starting at 80 in a buffer of 100 leaves room for 20 bytes, and the length field is
  // lowered to match.
  EXPECT_EQ(cut.u32(28 + 20), 20u);
  EXPECT_EQ(Bytes(cut.buffer.begin() + 80, cut.buffer.end()), Bytes(expected.begin(), expected.begin() + 20));

  struct Case {
    const char* what;
    Firmware f;
    UCHAR status;
    uint32_t return_code;
  };
  Case cases[] = {
      {"header only", Firmware(1, 52, 48, 40), kSrbBadSrbBlockLength, 5},
      {"info block too small", Firmware(1, 52, 47, 200), kSrbBadSrbBlockLength, 5},
      {"offset past the data", Firmware(1, 500, 48, 200), kSrbBadSrbBlockLength, 5},
      {"activate too small", Firmware(3, 52, 11, 200), kSrbBadSrbBlockLength, 5},
      {"activate", Firmware(3, 52, 12, 200), kSrbSuccess, 0},
      {"unknown function", Firmware(9, 52, 12, 200), kSrbInvalidRequest, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(firmware(c.f), c.status);
    EXPECT_EQ(c.f.u32(20), c.return_code);
  }
  // A data block that is too small has its length field replaced by the size needed: 47 becomes
  // 48, and below 11 becomes 12.
  EXPECT_EQ(cases[1].f.u32(28 + 20), 48u);
  EXPECT_EQ(cases[3].f.u32(28 + 20), 12u);

  Firmware download(FIRMWARE_FUNCTION_DOWNLOAD, 52, 32, 52 + 32);
  download.buffer[52] = 3;
  EXPECT_EQ(firmware(download), kSrbError);
  EXPECT_EQ(download.u32(20), 3u);
  download.buffer[52] = 2;
  EXPECT_EQ(firmware(download), kSrbSuccess);
  // Up by one from 4321, so only the accepted download counted, not the failed one or the earlier
  // activate.
  EXPECT_EQ(adapter_.fw_revision, 4322u);
}

TEST(LumportParseTest, LocationTextGivesTheKey) {
  struct Case {
    std::u16string text;
    bool ok;
    ULONG key;
  };
  // The key holds the target in the upper 16 bits and the LUN in the lower: target 2, LUN 5 gives
  // 0x20005. Both must be present and numeric.
  const Case cases[] = {
      {u"Bus Number 0, Target Id 2, LUN 5", true, 2 << 16 | 5},
      {u"Bus Number 0, Target Id 12, LUN 15", true, 12 << 16 | 15},
      {u"Bus Number 0, Target Id 3, LUN 7", true, 3 << 16 | 7},
      {u"Bus Number 0, LUN 5", false, 0},
      {u"Bus Number 0, Target Id 2", false, 0},
      {u"Target Id x, LUN 1", false, 0},
      {u"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // Starts at a value no case expects, so a success that never writes the key fails the
    // comparison.
    ULONG key = 0xFFFFFFFF;
    // The length passed counts the terminating zero, so even the empty text has length 1.
    EXPECT_EQ(ParseDgVdId(c.text.c_str(), static_cast<ULONG>(c.text.size() + 1), &key), c.ok);
    if (c.ok) {
      EXPECT_EQ(key, c.key);
    }
  }
}

}  // namespace
