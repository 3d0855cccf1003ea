/*
 * Checks the NVMe helpers at three levels: pure decoders fed with hand-built buffers, path
 * functions run through a simulated storage stack, and discovery over machines with several
 * controllers. Where the real controller model cannot produce a bad reply, ScriptedDevice stands
 * in for it and the tests bend its reply fields one at a time. Tests that touch hardware build
 * their own sim::ScopedMachine, so bindings, faults and written blocks do not carry over. Return
 * codes and error log text are both expected results, so rewording a message in the helpers breaks
 * tests here.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_machine_test_util.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/nvme_storage.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/nvme/controller.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using test_util::LogCapture;

// The simulator names devices in UTF-16, while the functions under test take narrow strings.
std::string narrow_path(const std::u16string& p) { return sim::narrow(p); }

using test_util::nvme_controller;

// Builds a machine description that holds nothing but the given controllers, so indexes into the
// array are also the controller indexes the tests use.
json machine_with(json controllers) { return json{{"format", 1}, {"nvme_controllers", std::move(controllers)}}; }

// --- identity from Identify data --------------------------------------------------------

struct NqnCase {
  const char* name;
  // Copied as four raw bytes to offset 80 of the Identify data; zero makes the decoder ignore the
  // subnqn field.
  uint32_t version;
  std::string subnqn;
  std::string expected;
};

// The subnqn at byte 768 counts only when the version is not zero and something is left after its
// trailing blanks are dropped. Otherwise the NQN is put together from the two ids, the serial and
// the model.
TEST(NvmeIdentityTest, NqnFromIdentifyControllerData) {
  const std::string serial = "S1234               ";                       // 5 + 15 blanks
  const std::string model = "Model X                                 ";    // padded to 40
  // The serial keeps all 20 characters, blanks included, while the model loses its padding.
  // Trimming both, or neither, would give a different NQN for the same drive.
  const std::string built = "nqn.2014.08.org.nvmexpress:144d144d" + serial + "Model X";
  const NqnCase cases[] = {
      {"subnqn", 0x10400, "nqn.2024-01.org.example:a", "nqn.2024-01.org.example:a"},
      {"subnqn with trailing blanks", 0x10400, "nqn.2024-01.org.example:a   ", "nqn.2024-01.org.example:a"},
      {"version 0 ignores subnqn", 0, "nqn.2024-01.org.example:a", built},
      {"blank subnqn", 0x10400, "      ", built},
      {"empty subnqn", 0x10400, "", built},
  };
  for (const NqnCase& c : cases) {
    // Starts at zero, so the bytes after a short subnqn end the string, and the empty case leaves
    // the field entirely zero.
    std::array<uint8_t, 4096> id{};
    // Two little-endian 16-bit ids: the bytes 4D 14 read as 0x144d, which gives "144d144d" in the
    // built name.
    id[0] = 0x4D;
    id[1] = 0x14;
    id[2] = 0x4D;
    id[3] = 0x14;
    // The copies take 20 and 40 bytes whatever the strings hold, so both literals must keep their
    // full padded width.
    std::memcpy(id.data() + 4, serial.data(), 20);
    std::memcpy(id.data() + 24, model.data(), 40);
    std::memcpy(id.data() + 80, &c.version, 4);
    std::memcpy(id.data() + 768, c.subnqn.data(), c.subnqn.size());
    EXPECT_EQ(nvme_nqn_from_identify(id.data()), c.expected) << c.name;
  }
}

// Capacity is the block count shifted left by the format's exponent, with exponent 0 taken as 9:
// 1000 blocks give 512000 bytes. At exponent 9 the limit is 2^55 - 1 blocks, which is 2^64 - 512
// bytes. Exponents of 64 and up are refused, as a 64-bit shift by that much is undefined.
TEST(NvmeIdentityTest, CapacityFollowsTheSelectedLbaFormatAndNeverWraps) {
  constexpr uint64_t k2to55 = uint64_t{1} << 55;
  struct Case {
    uint64_t nsze;
    // Selects a 4-byte format entry in the table at byte 128, whose third byte is the exponent.
    // Format 1 therefore has its exponent at 128 + 4 + 2 = 134.
    uint8_t flbas;
    uint8_t lbads;
    bool ok;
    uint64_t bytes;
  } cases[] = {{1000, 0, 0, true, 512000},
               {1000, 0, 9, true, 512000},
               {1000, 0, 12, true, 4096000},
               {1000, 1, 12, true, 4096000},
               {k2to55 - 1, 0, 9, true, ~uint64_t{0} - 511},  // the largest that fits
               {k2to55, 0, 9, false, 0},                      // 2^64 bytes would wrap to 0
               {k2to55 + 1, 0, 9, false, 0},                  // ... and this one to 512
               {~uint64_t{0}, 0, 9, false, 0},
               {1, 0, 63, true, uint64_t{1} << 63},
               {2, 0, 63, false, 0},
               {0, 0, 63, true, 0},
               {1000, 0, 64, false, 0},
               {1000, 0, 200, false, 0}};
  for (const Case& c : cases) {
    std::array<uint8_t, 4096> ns{};
    std::memcpy(ns.data(), &c.nsze, 8);
    ns[26] = c.flbas;
    ns[128 + 4 * c.flbas + 2] = c.lbads;
    // A start value that no row expects as a capacity, so a refused call that still writes its
    // output is noticed.
    uint64_t bytes = 7;
    EXPECT_EQ(nvme_capacity_from_identify(ns.data(), &bytes), c.ok) << c.nsze << " at " << int(c.lbads);
    EXPECT_EQ(bytes, c.ok ? c.bytes : 7) << c.nsze << " at " << int(c.lbads) << ": written only when it fits";
  }
}

// --- PCI locations -----------------------------------------------------------------------

TEST(PciLocationTest, ParseTable) {
  // Accepted text packs into one number with the function in the low byte, the device from bit 8,
  // the bus from bit 16 and the segment from bit 24. Bus 59, device 31, function 7 gives 0x3B1F07.
  // The match is case-sensitive and covers the whole text, so a trailing ", x" is refused.
  struct Case {
    std::u16string text;
    PciBdf expected;
  } cases[] = {
      {u"PCI bus 3, device 0, function 0", 0x030000},
      {u"PCI bus 59, device 31, function 7", 0x3B1F07},
      {u"PCI segment 1 bus 3, device 2, function 1", (PciBdf{1} << 24) | 0x030201},
      {u"PCI segment 131071 bus 255, device 31, function 7", (PciBdf{0x1FFFF} << 24) | 0xFF1F07},
      {u"PCI bus 300, device 0, function 0", PciBdf{300 & 0xFF} << 16},  // kept to 8 bits
      {u"PCI bus 99999999999, device 0, function 0", 0},                 // beyond 32 bits: refused
      {u"PCI bus 3, device 0", 0},
      {u"PCI bus 3, device 0, function 0, x", 0},
      {u"pci bus 3, device 0, function 0", 0},
      {u"Port_#0001.Hub_#0001", 0},
      {u"none", 0},
      {u"", 0},
      {u"PCI3,0,0", 0},
      {u"PCI0,3,1,2", 0x030102},
  };
  for (const auto& c : cases) {
    // Not zero on purpose: refused text must set the result to 0, not leave it as it was.
    PciBdf bdf = 0xFFFF;
    parse_pci_location(WideString(c.text.begin(), c.text.end()), &bdf);
    EXPECT_EQ(bdf, c.expected) << sim::narrow(c.text);
  }
}

// The segment takes five digits, bus and device two each, and the function one. Device 0x1A with
// function 2 prints as "1a.2".
TEST(PciLocationTest, TextIsZeroFilledLowerCaseHex) {
  EXPECT_EQ(pci_location_text((PciBdf{3} << 24) | (4 << 16) | (0x1A << 8) | 2), "00003:04:1a.2");
  EXPECT_EQ(pci_location_text(0x3B0000), "00000:3b:00.0");
  // Zero, which the parser also yields for refused text, is printed like any other location.
  EXPECT_EQ(format_bdf(0), "00000:00:00.0");
  EXPECT_EQ(pci_location_text((PciBdf{0x1FFFF} << 24) | 0xFF1F07), "1ffff:ff:1f.7");
}

// --- commands through the storage stack --------------------------------------------------

class StorageCommandTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so a cache switched off or blocks
  // deallocated in one test are not seen by the next.
  sim::ScopedMachine m;
  std::string path0() { return narrow_path(m->storage().controller_path(0)); }
};

// The flags are gathered from both the controller's and the namespace's Identify data; the last
// test in the discovery section shows what remains when the second query fails.
TEST_F(StorageCommandTest, SupportFlagsOfTheDefaultController) {
  uint64_t flags = 0;
  ASSERT_EQ(nvme_get_support_by_path(path0(), &flags), 0);
  // ONCS Dataset Management and Write Zeroes, a write cache, deallocated blocks read zero.
  EXPECT_EQ(flags, NVME_SUPPORT_DSM | NVME_SUPPORT_WRITE_ZEROES | NVME_SUPPORT_VWC | NVME_SUPPORT_DEALLOC_ZEROES);
  // Pins the numeric value as well: 0x2E is 0x02 + 0x04 + 0x08 + 0x20. Renumbering the constants
  // would still pass the check above but not this one.
  EXPECT_EQ(flags, 0x2Eu);
}

// The cache starts enabled, so it is switched off first; switching it on first would prove
// nothing. Each change is confirmed by a separate get, which catches a set that returns 0 without
// effect.
TEST_F(StorageCommandTest, WriteCacheFeatureRoundTrip) {
  bool enabled = false;
  ASSERT_EQ(nvme_get_vwc_by_path(path0(), &enabled), 0);
  EXPECT_TRUE(enabled);
  ASSERT_EQ(nvme_set_vwc_by_path(path0(), 0), 0);
  ASSERT_EQ(nvme_get_vwc_by_path(path0(), &enabled), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(nvme_set_vwc_by_path(path0(), 1), 0);
  ASSERT_EQ(nvme_get_vwc_by_path(path0(), &enabled), 0);
  EXPECT_TRUE(enabled);
}

TEST_F(StorageCommandTest, SmartLogComesFromTheController) {
  std::array<uint8_t, 512> log{};
  ASSERT_EQ(nvme_get_smart_by_path(path0(), log.data()), 0);
  // The temperature is little-endian and not aligned, so it is put together by hand: 0x34 and 0x01
  // make 0x0134, which is 308.
  const uint16_t kelvin = static_cast<uint16_t>(log[1] | (log[2] << 8));
  EXPECT_EQ(kelvin, 308);  // the controller model's default temperature
  EXPECT_EQ(log[3], 100);  // available spare
}

// A read (0x02) or write (0x01) of one block at `lba` of namespace 1.
std::array<uint8_t, 64> block_command(uint8_t opcode, uint64_t lba) {
  // Only the opcode, the namespace id and the starting block are filled in. The block count field
  // stays zero, which NVMe reads as one block because it counts from zero.
  std::array<uint8_t, 64> sqe{};
  sqe[0] = opcode;
  const uint32_t nsid = 1;
  std::memcpy(sqe.data() + 4, &nsid, 4);
  std::memcpy(sqe.data() + 40, &lba, 8);
  return sqe;
}

// Writes one block of 0xAB at `lba` of namespace 1.
void write_block(sim::NvmeController& c, uint64_t lba) {
  std::vector<uint8_t> data(512, 0xAB);
  sim::NvmeCompletion done;
  // ASSERT_EQ returns from this helper only. The calling test goes on, with the failure recorded.
  ASSERT_EQ(c.io(block_command(0x01, lba), data, &done), 0);
  ASSERT_EQ(done.status, 0);
}
// The first byte of the block at `lba` of namespace 1.
uint8_t first_byte(sim::NvmeController& c, uint64_t lba) {
  // The filler is neither 0xAB nor 0, so a read that transfers nothing cannot pass for a written
  // or a deallocated block.
  std::vector<uint8_t> data(512, 0x11);
  sim::NvmeCompletion done;
  // EXPECT_EQ is needed here, since the ASSERT forms work only in functions that return void.
  EXPECT_EQ(c.io(block_command(0x02, lba), data, &done), 0);
  return data[0];
}

// Deallocation goes through the path function, but blocks are written and read at the controller
// itself, so the check does not depend on the code under test.
TEST_F(StorageCommandTest, DeallocateWholeDriveOrLeadingSectors) {
  sim::NvmeController& c = m->nvme().controller(0);
  // Blocks 7 and 8 lie on either side of the 8-sector limit: an off-by-one in the range clears 8
  // or keeps 7.
  write_block(c, 0);
  write_block(c, 7);
  write_block(c, 8);
  ASSERT_EQ(nvme_dealloc_by_path(path0(), 8), 0);  // sectors 0..7
  EXPECT_EQ(first_byte(c, 0), 0);
  EXPECT_EQ(first_byte(c, 7), 0);
  EXPECT_EQ(first_byte(c, 8), 0xAB);
  // Without a sector count the whole drive is covered, which block 8, still 0xAB until now, shows.
  ASSERT_EQ(nvme_dealloc_by_path(path0()), 0);
  EXPECT_EQ(first_byte(c, 8), 0);
}

TEST_F(StorageCommandTest, MissingPathGivesMinusTwoFromEveryPathFunction) {
  LogCapture log;
  // Well formed, but no device of the simulated machine has this path, so opening it fails with
  // error 2, the number that ends the logged message.
  const std::string p = "\\\\?\\pci#ven_0000&dev_0000#none#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  uint64_t flags = 99;
  bool enabled = false;
  std::array<uint8_t, 512> smart{};
  // Must be replaced by -1 although the call fails; the value 5 shows that the function writes it.
  int node = 5;
  EXPECT_EQ(nvme_dealloc_by_path(p), -2);
  EXPECT_EQ(nvme_get_support_by_path(p, &flags), -2);
  EXPECT_EQ(nvme_get_smart_by_path(p, smart.data()), -2);
  EXPECT_EQ(nvme_get_vwc_by_path(p, &enabled), -2);
  EXPECT_EQ(nvme_set_vwc_by_path(p, 1), -2);
  EXPECT_EQ(get_numa_node_by_path(p, &node), -2);
  EXPECT_EQ(node, -1);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile " + p + ": 2"));
}

// A device that answers every protocol query with a reply of its own making.
class ScriptedDevice : public sim::DeviceHandler {
 public:
  // Goes into both leading dwords of the reply, version and size alike. The helpers accept 48
  // only.
  uint32_t version = 48;
  // Counted from the start of the record, which begins at byte 8 of the reply. The default of 40
  // therefore puts the data at byte 48, directly behind the descriptor.
  uint32_t data_offset = 40;
  // The number of namespaces, placed at byte 516 of the Identify data.
  uint32_t nn = 1;
  std::optional<uint32_t> data_length;  // else the request's own
  uint32_t dw0 = 1;                     // the completion's dword 0
  std::optional<DWORD> returned;        // else the whole buffer
  // Completes each request with ERROR_GEN_FAILURE, which is the 31 in the logged messages, and
  // writes no output.
  bool fail_requests = false;
  void control(std::shared_ptr<sim::IoRequest> r) override {
    if (fail_requests) {
      r->complete(ERROR_GEN_FAILURE, 0);
      return;
    }
    auto out = r->output();
    const auto in = r->input();
    // The request is echoed first so that the data length it asked for stays in the reply unless
    // data_length replaces it.
    std::memcpy(out.data(), in.data(), std::min(in.size(), out.size()));
    std::memcpy(out.data(), &version, 4);
    std::memcpy(out.data() + 4, &version, 4);
    // Other requests, Set Features among them, and shorter buffers get the echoed input and the
    // two header dwords alone.
    if (r->code() == IOCTL_STORAGE_QUERY_PROPERTY && out.size() >= 48) {
      // The fields follow the 8-byte header: the data offset lands at byte 24, the data length at
      // 28 and the completion's dword at 32.
      std::memcpy(out.data() + 8 + 16, &data_offset, 4);
      if (data_length) std::memcpy(out.data() + 8 + 20, &*data_length, 4);
      std::memcpy(out.data() + 8 + 24, &dw0, 4);
      // True only for buffers of Identify size. SMART and feature buffers are smaller and get no
      // marker bytes.
      if (out.size() >= 48 + 4096) {
        out[48] = 0x56;  // VID
        std::memcpy(out.data() + 48 + 516, &nn, 4);
        out[48 + 4095] = 0x77;  // the last byte of the data
      }
    }
    // A shortened count changes only what is reported. The buffer is already filled in, so a
    // helper that ignores the count would find believable data and fail the test.
    r->complete(0, returned.value_or(static_cast<DWORD>(out.size())));
  }
};

class ScriptedDeviceTest : public ::testing::Test {
 protected:
  // The device has to be registered before the open, and both spellings of the path must agree, or
  // there is nothing to open.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m->device_registry().add(u"\\\\?\\scripted#nvme#0", device, &error)) << error;
    DWORD e = 0;
    handle = open_storage_path(path, &e);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  // Runs before the fixture's members are destroyed, so the handle is closed while the simulated
  // machine still exists.
  void TearDown() override { CloseHandle(handle); }
  sim::ScopedMachine m;
  // The fixture keeps its own pointer so that tests can change the reply fields after the device
  // is registered and opened.
  std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
  const std::string path = "\\\\?\\scripted#nvme#0";
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::array<uint8_t, 4096> data{};
};

TEST_F(ScriptedDeviceTest, DescriptorOtherThan48FailsEveryQueryWithItsOwnMessage) {
  LogCapture log;
  // Changes version and size together; the offset and the data stay valid, so only the header
  // check can refuse these replies.
  device->version = 47;
  uint32_t dw0 = 0;
  EXPECT_EQ(nvme_identify_ctrl(handle, data.data()), -22);
  EXPECT_EQ(nvme_identify_ns(handle, 1, data.data()), -22);
  EXPECT_EQ(nvme_get_smart_log(handle, data.data()), -22);
  EXPECT_EQ(nvme_get_feature(handle, 6, 0, &dw0), -22);
  EXPECT_EQ(nvme_set_feature(handle, 6, 1), -22);
  EXPECT_TRUE(log.has(spdlog::level::err, "Get Identify Controller Data - data descriptor header not valid."));
  EXPECT_TRUE(log.has(spdlog::level::err, "Get Identify Namespace Data - data descriptor header not valid."));
  EXPECT_TRUE(log.has(spdlog::level::err, "Get SMART Data - data descriptor header not valid."));
  EXPECT_TRUE(log.has(spdlog::level::err, "nvme_get_featulre: Data descriptor header not valid."));
  EXPECT_TRUE(log.has(spdlog::level::err, "nvme_set_featulre: Data descriptor header not valid."));
}

TEST_F(ScriptedDeviceTest, DataOffsetOutsideTheReplyIsRefused) {
  LogCapture log;
  // Far beyond the largest reply used here, 48 + 4096 bytes, so the data would start outside any
  // of the buffers.
  device->data_offset = 0x10000;
  EXPECT_EQ(nvme_identify_ctrl(handle, data.data()), -22);
  EXPECT_EQ(nvme_get_smart_log(handle, data.data()), -22);
  EXPECT_EQ(nvme_identify_ns(handle, 1, data.data()), -22);
  EXPECT_TRUE(log.has(spdlog::level::err, "Get Identify Namespace Data - ProtocolData Offset/Length not valid."));
}

TEST(NvmeProtocolReplyTest, DataIsBoundedByTheReplyAndItsDescriptor) {
  // A reply of `size` bytes whose descriptor places `length` bytes at `offset` of the record.
  const auto reply = [](size_t size, uint32_t offset, uint32_t length, uint32_t version = 48) {
    std::vector<uint8_t> r(size);
    for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(i);
    // The size dword stays 48 in every case, so the row with version 47 is refused for its version
    // alone.
    const uint32_t fields[] = {version, 48};
    std::memcpy(r.data(), fields, std::min<size_t>(size, 8));
    if (size >= 32) {
      std::memcpy(r.data() + 24, &offset, 4);
      std::memcpy(r.data() + 28, &length, 4);
    }
    return r;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    NvmeReplyState state;
    // Index from the start of the reply, 8 more than the descriptor's offset: 40 gives 48, and 8
    // gives 16.
    size_t data_at;  // with kData
    size_t data_size;
  };
  // Offset 40 with length 16 needs 8 + 40 + 16 = 64 bytes, so 63 are refused and 64 fit. The
  // offset 0xFFFFFFF8 plus 8 would wrap to 0 in 32 bits and seem to fit, so the sum has to be
  // wider. An offset that points back into the record itself is accepted.
  const Case cases[] = {
      {"empty", {}, NvmeReplyState::kNoDescriptor, 0, 0},
      {"shorter than the header", reply(47, 40, 0), NvmeReplyState::kNoDescriptor, 0, 0},
      {"version 47", reply(64, 40, 16, 47), NvmeReplyState::kNoDescriptor, 0, 0},
      {"shorter than offset + length", reply(63, 40, 16), NvmeReplyState::kDataOutside, 0, 0},
      {"length beyond any buffer", reply(64, 40, 0xFFFFFFFF), NvmeReplyState::kDataOutside, 0, 0},
      {"offset beyond any buffer", reply(64, 0xFFFFFFF8, 16), NvmeReplyState::kDataOutside, 0, 0},
      {"fits exactly", reply(64, 40, 16), NvmeReplyState::kData, 48, 16},
      {"fits with bytes to spare", reply(100, 40, 16), NvmeReplyState::kData, 48, 16},
      {"no data", reply(48, 40, 0), NvmeReplyState::kData, 48, 0},
      {"data over the record", reply(48, 8, 16), NvmeReplyState::kData, 16, 16},
  };
  for (const Case& c : cases) {
    // The result points into c.bytes, so the reply has to outlive it.
    const NvmeProtocolReply r = nvme_protocol_reply(c.bytes);
    EXPECT_EQ(r.state, c.state) << c.name;
    if (c.state != NvmeReplyState::kData) {
      // A refused reply must expose no bytes, so a caller that skips the state check has nothing
      // to read.
      EXPECT_TRUE(r.data.empty()) << c.name;
      continue;
    }
    // Comparing addresses shows that the data is a view of the reply and not a copy.
    EXPECT_EQ(r.data.data(), c.bytes.data() + c.data_at) << c.name;
    EXPECT_EQ(r.data.size(), c.data_size) << c.name;
  }
}

TEST_F(ScriptedDeviceTest, EveryQueryKeepsItsOwnChecksCodesAndMessages) {
  // The values index kNames below, so both must keep the same order.
  enum Query { kCtrl, kNs, kSmart, kFeature };
  const char* const kNames[] = {"identify controller", "identify namespace", "smart", "get features"};
  // Identify Controller and SMART log the same header message for a bad descriptor and for bad
  // data. Identify Namespace and Get Features have a second message for the data.
  const std::string kCtrlHeader = "Get Identify Controller Data - data descriptor header not valid.";
  const std::string kNsHeader = "Get Identify Namespace Data - data descriptor header not valid.";
  const std::string kNsData = "Get Identify Namespace Data - ProtocolData Offset/Length not valid.";
  const std::string kSmartHeader = "Get SMART Data - data descriptor header not valid.";
  const std::string kFeatureHeader = "nvme_get_featulre: Data descriptor header not valid.";
  const std::string kFeatureData =
      "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and offset.";
  // Full reply sizes, descriptor plus data: 4144, 560 and 52 bytes. Rows that subtract one from
  // these report a reply whose last data byte is not covered.
  const DWORD kCtrlSize = 48 + 4096, kSmartSize = 48 + 512, kFeatureSize = 48 + 4;
  struct Case {
    const char* name;
    Query query;
    // Empty reports the whole buffer as returned; a number shortens only the reported count.
    std::optional<DWORD> returned;
    uint32_t offset;
    std::optional<uint32_t> length;
    bool fail_request;
    int rc;
    std::string logged;  // at error level; empty: nothing
  };
  // Each row departs from a good reply in few fields, so the named check decides the result. At
  // offset 36 the namespace data ends at 8 + 36 + 4096 = 4140, within 4144, and is accepted; at
  // offset 44 it would end at 4148. Get Features refuses 36 although its 4 bytes would fit.
  const Case cases[] = {
      // A request the stack refuses: -5 only for Get Features.
      {"request fails", kCtrl, {}, 40, {}, true, -22, "Identify Controller: DeviceIoControl failed: 31"},
      {"request fails", kNs, {}, 40, {}, true, -22, "Identify Namespace: DeviceIoControl failed"},
      {"request fails", kSmart, {}, 40, {}, true, -22, ""},
      {"request fails", kFeature, {}, 40, {}, true, -5, "nvme_get_feature: DeviceIoControl failed: 31"},
      // Fewer bytes than the descriptor.
      {"47 bytes", kCtrl, 47, 40, {}, false, -22, kCtrlHeader},
      {"47 bytes", kNs, 47, 40, {}, false, -22, kNsHeader},
      {"47 bytes", kSmart, 47, 40, {}, false, -22, kSmartHeader},
      {"47 bytes", kFeature, 47, 40, {}, false, -22, kFeatureHeader},
      // The descriptor, but not all the data it describes (VID and NN would still be there).
      {"one byte short", kCtrl, kCtrlSize - 1, 40, {}, false, -22, kCtrlHeader},
      {"600 bytes", kCtrl, 600, 40, {}, false, -22, kCtrlHeader},
      {"one byte short", kNs, kCtrlSize - 1, 40, {}, false, -22, kNsData},
      {"one byte short", kSmart, kSmartSize - 1, 40, {}, false, -22, kSmartHeader},
      {"one byte short", kFeature, kFeatureSize - 1, 40, {}, false, -22, kFeatureData},
      // A length larger than the buffer.
      {"length beyond the buffer", kCtrl, {}, 40, 8192, false, -22, kCtrlHeader},
      {"length beyond the buffer", kNs, {}, 40, 8192, false, -22, kNsData},
      {"length beyond the buffer", kSmart, {}, 40, 1024, false, -22, kSmartHeader},
      {"length beyond the buffer", kFeature, {}, 40, 8, false, -22, kFeatureData},
      // Less data than the query needs.
      {"4092 bytes of data", kCtrl, {}, 40, 4092, false, -22, kCtrlHeader},
      {"4092 bytes of data", kNs, {}, 40, 4092, false, -22, kNsData},
      {"508 bytes of data", kSmart, {}, 40, 508, false, -22, kSmartHeader},
      {"no data", kFeature, {}, 40, 0, false, -22, kFeatureData},
      // The offset rules: Identify Namespace at most 40, Get Features at least 40.
      {"offset 36", kNs, {}, 36, {}, false, 0, ""},
      {"offset 36", kFeature, {}, 36, {}, false, -22, kFeatureData},
      {"offset 44, 4096 bytes", kNs, {}, 44, 4096, false, -22, kNsData},
      {"offset 44, 4 bytes", kFeature, {}, 44, 4, false, -22, kFeatureData},
      // Replies that fit.
      {"fits", kCtrl, {}, 40, {}, false, 0, ""},
      {"fits", kNs, {}, 40, {}, false, 0, ""},
      {"fits", kSmart, {}, 40, {}, false, 0, ""},
      {"fits", kFeature, {}, 40, {}, false, 0, ""},
      {"fits, bytes to spare", kSmart, {}, 36, {}, false, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(kNames[c.query]) + ", " + c.name;
    // Made anew for each row, so the count of exactly one error belongs to this query alone.
    LogCapture log;
    // One device serves the whole table, so all four fields are set for each row; one left out
    // would carry over from the row before.
    device->fail_requests = c.fail_request;
    device->returned = c.returned;
    device->data_offset = c.offset;
    device->data_length = c.length;
    std::array<uint8_t, 4096> out{};
    uint32_t dw0 = 0;
    int rc = 0;
    switch (c.query) {
      case kCtrl: rc = nvme_identify_ctrl(handle, out.data()); break;
      case kNs: rc = nvme_identify_ns(handle, 1, out.data()); break;
      case kSmart: rc = nvme_get_smart_log(handle, out.data()); break;
      case kFeature: rc = nvme_get_feature(handle, 6, 0, &dw0); break;
    }
    EXPECT_EQ(rc, c.rc) << name;
    if (c.logged.empty()) {
      // A failed SMART request comes through here too: it returns -22 but logs nothing at error
      // level.
      EXPECT_EQ(log.count_from(spdlog::level::err), 0u) << name;
    } else {
      EXPECT_TRUE(log.has(spdlog::level::err, c.logged)) << name;
      // Also rules out a second error, such as a general message logged on top of the specific
      // one.
      EXPECT_EQ(log.count_from(spdlog::level::err), 1u) << name;
    }
    if (rc != 0) {
      EXPECT_EQ(out, (std::array<uint8_t, 4096>{})) << name << ": nothing written";
      EXPECT_EQ(dw0, 0u) << name << ": nothing written";
    } else if (c.query == kFeature) {
      EXPECT_EQ(dw0, 1u) << name << ": the completion's dword 0";
    } else if (c.query != kSmart) {
      // The data from the reply's own offset.
      const size_t shift = 40 - c.offset;
      // The device puts its first marker at byte 48. With offset 36 the data starts at byte 44, so
      // the marker appears at out[4], and the copy ends at byte 4139, before the last marker at
      // 4143. That is why out[4095] is then 0.
      EXPECT_EQ(out[shift], 0x56) << name;
      EXPECT_EQ(out[4095], shift == 0 ? 0x77 : 0) << name;
    }
  }
}

TEST_F(ScriptedDeviceTest, SetFeaturesReplyCountsOnlyWithTheBytesReturned) {
  LogCapture log;
  // The device still fills in a valid header, so only the reported count can cause the refusal.
  // Eight bytes, the two header dwords, are enough, as Set Features returns no data to check.
  device->returned = 7;
  EXPECT_EQ(nvme_set_feature(handle, 6, 1), -22);
  EXPECT_TRUE(log.has(spdlog::level::err, "nvme_set_featulre: Data descriptor header not valid."));
  device->returned = 8;
  EXPECT_EQ(nvme_set_feature(handle, 6, 1), 0);
}

TEST_F(ScriptedDeviceTest, ControllerWithoutNamespacesIsNotValid) {
  LogCapture log;
  // The descriptor stays valid, so the reply passes the header check and is refused for its
  // content, with a message of its own.
  device->nn = 0;
  EXPECT_EQ(nvme_identify_ctrl(handle, data.data()), -22);
  EXPECT_TRUE(log.has(spdlog::level::err, "Get Identify Controller Data not valid."));
  // Only this field changes back, which shows that the namespace count alone caused the refusal.
  device->nn = 1;
  EXPECT_EQ(nvme_identify_ctrl(handle, data.data()), 0);
}

// The feature calls report a failed request as -5, while Identify and deallocation report -22.
// Callers can tell a failed request from a bad reply only for the feature calls.
TEST_F(ScriptedDeviceTest, FailedRequests) {
  LogCapture log;
  device->fail_requests = true;
  uint32_t dw0 = 0;
  EXPECT_EQ(nvme_identify_ctrl(handle, data.data()), -22);
  EXPECT_EQ(nvme_get_feature(handle, 6, 0, &dw0), -5);
  EXPECT_EQ(nvme_set_feature(handle, 6, 1), -5);
  EXPECT_EQ(nvme_dealloc(handle), -22);
  EXPECT_TRUE(log.has(spdlog::level::err, "Identify Controller: DeviceIoControl failed: 31"));
  EXPECT_TRUE(log.has(spdlog::level::err, "nvme_dealloc: DeviceIoControl failed"));
}

// --- discovery ---------------------------------------------------------------------------

TEST(NvmeDiscoveryTest, ListsControllersByDriverAndFollowsBinding) {
  // The flag picks the driver: false lists controllers on the inbox driver, true those that have
  // been bound. The steps below need at least two controllers in the default machine.
  sim::ScopedMachine m;
  std::set<std::string> inbox, bound;
  EXPECT_EQ(kavri_os_nvme_list(&inbox, false), 0);
  EXPECT_EQ(kavri_os_nvme_list(&bound, true), 0);
  const size_t controllers = m->nvme().size();
  EXPECT_EQ(inbox.size(), controllers);
  EXPECT_TRUE(bound.empty());

  std::string error;
  ASSERT_TRUE(m->storage().set_bound(1, true, &error)) << error;
  // Emptied so that the counts below rest on the second listing alone.
  inbox.clear();
  bound.clear();
  kavri_os_nvme_list(&inbox, false);
  kavri_os_nvme_list(&bound, true);
  // Binding moves a controller from one list to the other; it must not show up in both or drop out
  // of both.
  EXPECT_EQ(inbox.size(), controllers - 1);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(*bound.begin(), narrow_path(m->storage().controller_path(1)));
  EXPECT_TRUE(m->nvme().bound_to_raid(1));

  // A bound controller keeps answering Identify at its interface.
  std::string nqn, model, serial, fw, transport;
  uint64_t cap = 0;
  EXPECT_EQ(kavri_os_nvme_get_info(*bound.begin(), &nqn, &model, &serial, &fw, &cap, &transport), 0);
  EXPECT_EQ(nqn, m->nvme().nqn(1));

  // An inactive interface is passed over.
  m->devices().set_interface_active(m->storage().controller_path(0), false);
  inbox.clear();
  kavri_os_nvme_list(&inbox, false);
  // Two are gone from the inbox list for different reasons: controller 1 is bound, and controller
  // 0 has no active interface.
  EXPECT_EQ(inbox.size(), controllers - 2);
}

TEST(NvmeDiscoveryTest, IdentityOfAController) {
  sim::ScopedMachine m(machine_with(json::array({nvme_controller(5, "SER5", "nqn.2024-01.org.example:five")})));
  const std::string path = narrow_path(m->storage().controller_path(0));
  std::string nqn, model, serial, fw, transport;
  uint64_t cap = 0;
  NvmeCtrlCaps caps;
  // Start values that are not zero, so the zeros expected below show that the call sets these
  // limits itself.
  caps.mdts = 9;
  caps.timeout_ms = 7;
  ASSERT_EQ(kavri_os_nvme_get_info(path, &nqn, &model, &serial, &fw, &cap, &transport, &caps), 0);
  EXPECT_EQ(nqn, "nqn.2024-01.org.example:five");
  EXPECT_EQ(model.size(), 40u);
  EXPECT_EQ(model.substr(0, 20), "Kavri Simulated NVMe");
  // Serial and firmware text keep the blanks of their fixed-width fields, 4 + 16 = 20 and 3 + 5 =
  // 8 characters, just as the model keeps its 40. Code that compares them has to allow for the
  // padding.
  EXPECT_EQ(serial, std::string("SER5") + std::string(16, ' '));
  EXPECT_EQ(fw, std::string("1.0") + std::string(5, ' '));
  // The namespace has 2048 blocks of 512 bytes, 1048576 bytes in all.
  EXPECT_EQ(cap, 2048u * 512);
  EXPECT_EQ(transport, "pcie");
  EXPECT_EQ(caps.mdts, 0u);
  EXPECT_EQ(caps.timeout_ms, 0u);
  EXPECT_EQ(caps.queue_len, 0xDEADBEEFu);
}

TEST(NvmeDiscoveryTest, LookupsByNqn) {
  // The first argument becomes the PCI bus and the last the NUMA node: 0x3B returns as "3b" in the
  // location and 1 as the node.
  json c0 = nvme_controller(0x3B, "A", "nqn.2024-01.org.example:a", 1);
  json c1 = nvme_controller(0x10, "B", "nqn.2024-01.org.example:b", 0);
  sim::ScopedMachine m(machine_with(json::array({c0, c1})));
  std::string path;
  // Trailing blanks in the name asked for are ignored.
  EXPECT_EQ(get_devpath_by_nqn("nqn.2024-01.org.example:a  ", &path, false), 0);
  EXPECT_EQ(path, narrow_path(m->storage().controller_path(0)));
  // The name exists, but its controller is not bound, so a search among bound controllers gives
  // the same -2 as an unknown name.
  EXPECT_EQ(get_devpath_by_nqn("nqn.2024-01.org.example:a", &path, true), -2);
  EXPECT_EQ(get_devpath_by_nqn("nqn.2024-01.org.example:zz", &path, false), -2);

  PciBdf bdf = 0;
  ASSERT_EQ(get_bdf_by_nqn("nqn.2024-01.org.example:a", &bdf, false), 0);
  EXPECT_EQ(pci_location_text(bdf), "00000:3b:00.0");
  // The slot's location is not the controller's own: this controller is on bus 0x10, but its slot
  // is on bus 0.
  ASSERT_EQ(get_slot_bdf_by_nqn("nqn.2024-01.org.example:b", &bdf, false), 0);
  EXPECT_EQ(pci_location_text(bdf), "00000:00:03.0");  // the second controller's slot
  EXPECT_EQ(get_bdf_by_nqn("nqn.2024-01.org.example:zz", &bdf, false), -2);

  // The NUMA lookup finds a controller on either driver.
  std::string error;
  // The node lookup takes no driver flag, so it has to search both lists. Binding controller 0
  // first makes an inbox-only search fail.
  ASSERT_TRUE(m->storage().set_bound(0, true, &error)) << error;
  int node = -5;
  EXPECT_EQ(get_numa_node_by_nqn("nqn.2024-01.org.example:a", &node), 0);
  EXPECT_EQ(node, 1);
  EXPECT_EQ(get_numa_node_by_nqn("nqn.2024-01.org.example:zz", &node), -2);
}

TEST(NvmeDiscoveryTest, SameNqnFirstPathWinsAndBrokenControllersAreSkipped) {
  // The buses run 2, 1, 3 against the order in the machine, so a lookup that follows machine order
  // returns controller 0 and fails.
  json c0 = nvme_controller(2, "A", "nqn.2024-01.org.example:same");
  json c1 = nvme_controller(1, "B", "nqn.2024-01.org.example:same");
  json c2 = nvme_controller(3, "C", "nqn.2024-01.org.example:c");
  sim::ScopedMachine m(machine_with(json::array({c0, c1, c2})));
  std::string path;
  ASSERT_EQ(get_devpath_by_nqn("nqn.2024-01.org.example:same", &path, false), 0);
  EXPECT_EQ(path, narrow_path(m->storage().controller_path(1)));  // bus 1 sorts first

  LogCapture log;
  // The duplicate that came first no longer answers. The lookup must move on to the next path
  // instead of stopping with an error.
  m->nvme().controller(1).vanish();
  ASSERT_EQ(get_devpath_by_nqn("nqn.2024-01.org.example:same", &path, false), 0);
  EXPECT_EQ(path, narrow_path(m->storage().controller_path(0)));
  // This controller sorts after the broken one, so the search has to pass it even when no
  // duplicate is involved.
  ASSERT_EQ(get_devpath_by_nqn("nqn.2024-01.org.example:c", &path, false), 0);
  EXPECT_EQ(path, narrow_path(m->storage().controller_path(2)));
}

TEST(NvmeDiscoveryTest, NamespaceFailureLeavesControllerFlags) {
  sim::ScopedMachine m;
  // The fault counts requests, and the second is Identify Namespace only while Identify Controller
  // alone comes before it. Another request ahead of them would shift the fault.
  m->faults().fail_nth("DeviceIoControl", 2, ERROR_IO_DEVICE);  // Identify Namespace
  uint64_t flags = 0;
  EXPECT_EQ(nvme_get_support_by_path(narrow_path(m->storage().controller_path(0)), &flags), -22);
  // The flags from the first query stay in the output although the call fails. Only the
  // zero-after-deallocate flag is absent, as it comes from the namespace data.
  EXPECT_EQ(flags, NVME_SUPPORT_DSM | NVME_SUPPORT_WRITE_ZEROES | NVME_SUPPORT_VWC);
}

}  // namespace
}  // namespace kavri
