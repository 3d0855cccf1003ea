/*
 * Checks the admin commands of the simulated controller by the bytes and completion statuses they
 * return. The tests start a controller from a configuration and send commands in two ways:
 * direct_admin takes a plain vector as the data buffer, while host_->run_admin goes through the
 * admin queue with DMA memory and needs an enabled host. Several tests call start again with a
 * changed configuration to see the answers change with it. A fake security handler records what
 * reaches it and returns a status chosen by the test.
 */
#include <gtest/gtest.h>

#include "sim/nvme/controller.h"
#include "sim/nvme/controller_test_util.h"

namespace sim::testing {
namespace {

class NvmeAdminTest : public ControllerFixture {
 protected:
  // Gives each identity field a value of its own, so that swapped fields show up. The strings are
  // shorter than their fields, which makes the space padding visible.
  NvmeControllerConfig identity() {
    NvmeControllerConfig c = config();
    c.vid = 0x1234;
    c.ssvid = 0x5678;
    c.serial = "SER123";
    c.model = "Model X";
    c.firmware = "FW1";
    c.subnqn = "nqn.2024-01.test:ctrl1";
    c.mdts = 6;
    return c;
  }
  // CNS travels in CDW10. The buffer starts as 0xEE, so a byte the controller fails to write
  // cannot pass for a zero field. A failed status is recorded, but the buffer is still returned.
  std::vector<uint8_t> identify(uint8_t cns, uint32_t nsid = 0) {
    std::vector<uint8_t> d(4096, 0xEE);
    EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminIdentify, nsid, cns), d).status, 0);
    return d;
  }
  // Reads a little-endian value of up to 8 bytes, so the bytes 34 12 give 0x1234.
  static uint64_t field(const std::vector<uint8_t>& d, size_t offset, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{d[offset + i]} << (8 * i);
    return v;
  }
  // Returns the field with its padding, so comparisons cover the trailing spaces too.
  static std::string text(const std::vector<uint8_t>& d, size_t offset, size_t width) {
    return std::string(d.begin() + offset, d.begin() + offset + width);
  }
};

TEST_F(NvmeAdminTest, IdentifyControllerFieldsSitAtTheirOffsets) {
  // A fatal assertion inside a helper only leaves the helper; this wrapper also stops the test.
  ASSERT_NO_FATAL_FAILURE(start(identity()));
  const auto d = identify(1);
  struct Field {
    const char* name;
    size_t offset, width;
    uint64_t value;
  };
  // The offsets are written as numbers instead of the constants the controller uses, so a wrong
  // constant cannot cancel itself out. ONCS 0x000C is the sum of the Dataset Management bit (4)
  // and the Write Zeroes bit (8).
  const Field fields[] = {
      {"VID", 0, 2, 0x1234},          {"SSVID", 2, 2, 0x5678},
      {"MDTS", 77, 1, 6},             {"CNTLID", 78, 2, 1},
      {"VER", 80, 4, 0x00010400},     {"OACS", 256, 2, 0},
      {"SQES", 512, 1, 0x66},         {"CQES", 513, 1, 0x44},
      {"NN", 516, 4, 2},              {"ONCS", 520, 2, 0x000C},
      {"VWC", 525, 1, 0x07},          {"WCTEMP", 266, 2, 343},
      {"TNVMCAP", 280, 8, 8192 * 512 + 2048 * 4096},
  };
  for (const Field& f : fields) EXPECT_EQ(field(d, f.offset, f.width), f.value) << f.name;
  EXPECT_EQ(text(d, 4, 20), "SER123              ");
  EXPECT_EQ(text(d, 24, 40), "Model X" + std::string(33, ' '));
  EXPECT_EQ(text(d, 64, 8), "FW1     ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 768)), "nqn.2024-01.test:ctrl1");

  // The same bytes through the admin queue, into a buffer that starts mid-page.
  ASSERT_TRUE(host_->enable());
  const DmaRegion buf = host_->buffer(2 * 4096);
  // The first pointer covers the 2048 bytes from 0x800 to the end of its page, and the second
  // supplies the other 2048 from the next page.
  const Cqe c = host_->run_admin(
      make_sqe(nvme::kAdminIdentify, 0, 1, 0, 0, buf.paddr + 0x800, buf.paddr + 4096));
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.host + 0x800, buf.host + 0x800 + 4096), d);

  // A controller without the optional commands, cache or NQN says so.
  NvmeControllerConfig bare = identity();
  bare.dataset_management = false;
  bare.write_zeroes = false;
  bare.volatile_write_cache = false;
  bare.subnqn.clear();
  ASSERT_NO_FATAL_FAILURE(start(bare));
  const auto b = identify(1);
  EXPECT_EQ(field(b, 520, 2), 0u);
  EXPECT_EQ(field(b, 525, 1), 0u);
  EXPECT_EQ(field(b, 768, 8), 0u);
  // Turning off Dataset Management is enough to clear DLFEAT, whatever the setting for reading
  // zeros says.
  EXPECT_EQ(field(identify(0, 1), 33, 1), 0u) << "DLFEAT";
  // The command itself must be refused as well, not just missing from ONCS.
  EXPECT_EQ(direct_io(rw_sqe(nvme::kIoWriteZeroes, 0, 1)).status,
            nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidOpcode, true));

  // Dataset Management without the promise that deallocated blocks read as zeros.
  NvmeControllerConfig no_dlfeat = identity();
  // This is the controller-wide default, which applies to a namespace that has no value of its
  // own.
  no_dlfeat.dealloc_reads_zero = false;
  ASSERT_NO_FATAL_FAILURE(start(no_dlfeat));
  EXPECT_EQ(field(identify(1), 520, 2) & nvme::kOncsDatasetManagement, nvme::kOncsDatasetManagement);
  EXPECT_EQ(field(identify(0, 1), 33, 1), 0u) << "DLFEAT";
}

TEST_F(NvmeAdminTest, IdentifyNamespaceFieldsSitAtTheirOffsets) {
  ASSERT_NO_FATAL_FAILURE(start(identity()));
  const auto n1 = identify(0, 1);
  const auto n2 = identify(0, 2);
  // The rows refer to n1 and n2 instead of copying them, so both vectors must outlive the table.
  struct Field {
    const char* name;
    const std::vector<uint8_t>& d;
    size_t offset, width;
    uint64_t value;
  };
  // The two namespaces differ in block count and block size: 8192 blocks of 2^9 bytes and 2048 of
  // 2^12. Mixing them up therefore changes several fields.
  const Field fields[] = {
      {"NSZE 1", n1, 0, 8, 8192},   {"NCAP 1", n1, 8, 8, 8192},  {"NUSE 1", n1, 16, 8, 8192},
      {"NLBAF 1", n1, 25, 1, 0},    {"FLBAS 1", n1, 26, 1, 0},   {"DLFEAT 1", n1, 33, 1, 1},
      {"LBAF0 MS 1", n1, 128, 2, 0}, {"LBADS 1", n1, 130, 1, 9}, {"NSZE 2", n2, 0, 8, 2048},
      {"LBADS 2", n2, 130, 1, 12},  {"NVMCAP 2", n2, 48, 8, 2048 * 4096},
  };
  for (const Field& f : fields) EXPECT_EQ(field(f.d, f.offset, f.width), f.value) << f.name;
  // No identifiers are set in this configuration, so these are the derived ones: they must not be
  // zero and must differ between namespaces.
  EXPECT_NE(field(n1, 104, 8), 0u) << "NGUID";
  EXPECT_NE(field(n1, 120, 8), 0u) << "EUI-64";
  EXPECT_NE(text(n1, 104, 16), text(n2, 104, 16)) << "namespaces share an NGUID";
  EXPECT_NE(text(n1, 120, 8), text(n2, 120, 8)) << "namespaces share an EUI-64";

  NvmeControllerConfig given = identity();
  // A configured EUI-64 is copied byte for byte. The little-endian reader therefore sees the first
  // byte, 1, as the lowest and the value as 0x0807060504030201.
  given.namespaces[0].eui64 = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_NO_FATAL_FAILURE(start(given));
  EXPECT_EQ(field(identify(0, 1), 120, 8), 0x0807060504030201u);

  const uint16_t invalid_ns = nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidNamespace, true);
  std::vector<uint8_t> d(4096);
  // Zero, the first id past the two namespaces, and the broadcast id, which Identify Namespace
  // does not accept either.
  for (uint32_t nsid : {0u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminIdentify, nsid, 0), d).status, invalid_ns) << nsid;
  }
  EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminIdentify, 0, 2), d).status,
            nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidField, true))
      << "CNS 2";
}

TEST_F(NvmeAdminTest, FeaturesCacheAndQueueCount) {
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_TRUE(host_->enable());
  // Both helpers return the whole completion, because a feature's value comes back in dw0 and not
  // in a data buffer.
  auto get = [&](uint32_t cdw10) { return direct_admin(make_sqe(nvme::kAdminGetFeatures, 0, cdw10)); };
  auto set = [&](uint32_t cdw10, uint32_t cdw11) {
    return direct_admin(make_sqe(nvme::kAdminSetFeatures, 0, cdw10, cdw11));
  };
  EXPECT_EQ(get(6).dw0, 1u);
  EXPECT_EQ(set(6, 0).status, 0);
  EXPECT_EQ(get(6).dw0, 0u);
  // Bit 8 sets the select field to 1, which asks for the default, so switching the cache off
  // before does not affect it.
  EXPECT_EQ(get(6 | (1u << 8)).dw0, 1u) << "the default stays on";
  EXPECT_EQ(set(6 | (1u << 31), 1).status,
            nvme::make_status(nvme::kSctCommandSpecific, nvme::kScFeatureNotSaveable, true));
  EXPECT_EQ(set(6, 1).status, 0);
  EXPECT_EQ(get(6).dw0, 1u);

  // Nothing has been granted yet, so the configured maximum of 64 is reported, minus one in each
  // half.
  EXPECT_EQ(get(7).dw0, (63u << 16) | 63u);
  // Asks for four completion and six submission queues. Unequal numbers reveal swapped halves.
  const NvmeCompletion granted = set(7, (3u << 16) | 5u);
  EXPECT_EQ(granted.status, 0);
  EXPECT_EQ(granted.dw0, (3u << 16) | 5u);
  EXPECT_EQ(get(7).dw0, (3u << 16) | 5u);
  EXPECT_EQ(set(7, (99u << 16) | 99u).dw0, (63u << 16) | 63u) << "capped at the maximum";
  set(7, (3u << 16) | 3u);
  const DmaRegion mem = host_->buffer(4096);
  // Queue 5 is within the configured 64 but above the four just granted. The request is otherwise
  // well formed: 16 entries and the contiguous bit set.
  EXPECT_EQ(host_->run_admin(make_sqe(nvme::kAdminCreateIoCq, 0, (15u << 16) | 5, 1, 0, mem.paddr))
                .status,
            nvme::make_status(nvme::kSctCommandSpecific, nvme::kScInvalidQueueId, true));
  // Queue 4 is the highest id the grant allows, so this also covers the upper edge of the limit.
  host_->create_pair(4, 16);
  EXPECT_EQ(set(7, 0).status,
            nvme::make_status(nvme::kSctGeneric, nvme::kScCommandSequenceError, true))
      << "queue count changes once queues exist";
  EXPECT_EQ(get(0x0B).status, nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidField, true));

  NvmeControllerConfig no_cache = config();
  no_cache.volatile_write_cache = false;
  // Without a cache the feature does not exist, so reading and writing it both fail, even when the
  // write would switch it on.
  ASSERT_NO_FATAL_FAILURE(start(no_cache));
  EXPECT_EQ(get(6).status, nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidField, true));
  EXPECT_EQ(set(6, 1).status, nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidField, true));
}

TEST_F(NvmeAdminTest, HealthLogReportsValuesAndCounters) {
  ASSERT_NO_FATAL_FAILURE(start_ready(config()));
  // Each write is 4096 bytes, or 8 sectors, so the second starts at block 8. With the single read
  // that follows, the counters differ between reads and writes.
  ASSERT_EQ(write_queued(0, pattern(4096, 1)).status, 0);
  ASSERT_EQ(write_queued(8, pattern(4096, 2)).status, 0);
  read_queued(0, 8);
  // Builds CDW10 from log id 2 and the zero-based dword count, and passes the byte offset in
  // CDW12. The default namespace id is the broadcast one.
  auto log = [&](uint32_t dwords, uint32_t offset, uint32_t nsid = 0xFFFFFFFF) {
    std::vector<uint8_t> d(dwords * 4, 0xEE);
    const NvmeCompletion c = direct_admin(
        make_sqe(nvme::kAdminGetLogPage, nsid, 2 | ((dwords - 1) << 16), 0, offset), d);
    EXPECT_EQ(c.status, 0);
    return d;
  };
  auto d = log(128, 0);
  EXPECT_EQ(d[nvme::kSmartCriticalWarning], 0);
  // The temperature is in kelvin, so 308 is about 35 °C.
  EXPECT_EQ(nvme::get16(d.data() + nvme::kSmartTemperature), 308);
  EXPECT_EQ(d[nvme::kSmartAvailableSpare], 100);
  EXPECT_EQ(d[nvme::kSmartSpareThreshold], 10);
  EXPECT_EQ(d[nvme::kSmartPercentageUsed], 0);
  EXPECT_EQ(nvme::get64(d.data() + nvme::kSmartHostWrites), 2u);
  EXPECT_EQ(nvme::get64(d.data() + nvme::kSmartHostReads), 1u);
  EXPECT_EQ(nvme::get64(d.data() + nvme::kSmartDataUnitsWritten), 1u) << "16 sectors, rounded up";
  EXPECT_EQ(nvme::get64(d.data() + nvme::kSmartPowerCycles), 1u);
  // The last byte of the 512 was 0xEE before the call, so a zero shows that the log was written to
  // its end.
  EXPECT_EQ(d[511], 0);

  // Replaces the health values but not the I/O counters, which come from elsewhere in the
  // controller. The wear figure may exceed 100.
  ctrl_->set_health(NvmeHealth{.critical_warning = 0x02, .temperature_kelvin = 350,
                               .available_spare = 5, .spare_threshold = 10,
                               .percentage_used = 120});
  // Namespace id 0 must be accepted for the controller-wide log just like the broadcast id.
  d = log(128, 0, 0);
  EXPECT_EQ(d[nvme::kSmartCriticalWarning], 0x02);
  EXPECT_EQ(nvme::get16(d.data() + nvme::kSmartTemperature), 350);
  EXPECT_EQ(d[nvme::kSmartPercentageUsed], 120);
  // Offset 64 is where the count of host reads begins, and two dwords cover its low 8 bytes: the
  // one read made above.
  EXPECT_EQ(nvme::get64(log(2, 64).data()), 1u) << "read from an offset";

  // Through the admin queue as well.
  const DmaRegion buf = host_->buffer(4096);
  ASSERT_EQ(host_->run_admin(make_sqe(nvme::kAdminGetLogPage, 0, 2 | (127u << 16), 0, 0,
                                      buf.paddr))
                .status,
            0);
  EXPECT_EQ(nvme::get16(buf.host + nvme::kSmartTemperature), 350);

  std::vector<uint8_t> big(4096);
  EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminGetLogPage, 0, 1 | (127u << 16)), big).status,
            nvme::make_status(nvme::kSctCommandSpecific, nvme::kScInvalidLogPage, true));
  // 512 is the first offset past the log and is refused, even though only one dword is asked for.
  EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminGetLogPage, 0, 2, 0, 512), big).status,
            nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidField, true));
}

// Stands in for a security device. Both calls note the protocol fields and return the status the
// test has set.
class FakeSecurity : public NvmeSecurityHandler {
 public:
  uint16_t security_send(uint8_t secp, uint16_t spsp, uint8_t nssf,
                         std::span<const uint8_t> data) override {
    last = {secp, spsp, nssf};
    // Copied, because the span only refers to the caller's buffer.
    sent.assign(data.begin(), data.end());
    return status;
  }
  uint16_t security_receive(uint8_t secp, uint16_t spsp, uint8_t nssf,
                            std::span<uint8_t> data) override {
    last = {secp, spsp, nssf};
    // Since 3 and 256 have no common factor, 256 bytes in a row are all different, and data
    // shifted by less than that is noticed. The data is filled in even when status is an error.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
    return status;
  }
  std::tuple<uint8_t, uint16_t, uint8_t> last{};
  std::vector<uint8_t> sent;
  uint16_t status = 0;
};

TEST_F(NvmeAdminTest, SecurityCommandsReachTheHandler) {
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_TRUE(host_->enable());
  std::vector<uint8_t> d(2048);
  // No handler is installed yet, so the opcode itself must be unknown, and OACS below must agree.
  EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminSecurityReceive, 0, 1u << 24, 512), d).status,
            nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidOpcode, true));
  EXPECT_EQ(nvme::get16(identify(1).data() + nvme::kIdCtrlOacs) & nvme::kOacsSecurity, 0);

  // Shared ownership lets the test inspect and change the fake while the controller uses it.
  auto fake = std::make_shared<FakeSecurity>();
  ctrl_->set_security_handler(fake);
  // The capability must appear without a restart, as soon as the handler is set.
  EXPECT_EQ(nvme::get16(identify(1).data() + nvme::kIdCtrlOacs) & nvme::kOacsSecurity, 1);

  const DmaRegion buf = host_->buffer(2 * 4096);
  const auto payload = pattern(512, 4);
  std::memcpy(buf.host, payload.data(), payload.size());
  const uint32_t cdw10 = (0x01u << 24) | (0x0001u << 8);  // SECP 1, SP specific 1
  EXPECT_EQ(host_->run_admin(make_sqe(nvme::kAdminSecuritySend, 0, cdw10, 512, 0, buf.paddr))
                .status,
            0);
  // The protocol fields are compared one by one, so a wrong shift in unpacking CDW10 fails here
  // and not in the payload check.
  EXPECT_EQ(fake->last, std::make_tuple(uint8_t{1}, uint16_t{1}, uint8_t{0}));
  EXPECT_EQ(fake->sent, payload);

  // A receive that spans two pages from a mid-page start.
  EXPECT_EQ(host_->run_admin(make_sqe(nvme::kAdminSecurityReceive, 0, cdw10, 2048, 0,
                                      buf.paddr + 3072, buf.paddr + 4096))
                .status,
            0);
  // The first 1024 bytes fill the first page up to 4096. From i = 1024 on they lie in the second
  // page and came through the second pointer.
  for (size_t i = 0; i < 2048; ++i) {
    ASSERT_EQ(buf.host[3072 + i], static_cast<uint8_t>(i * 3 + 1)) << i;
  }

  // The handler's status must come back unchanged as the status of the command.
  fake->status = nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidField, true);
  EXPECT_EQ(direct_admin(make_sqe(nvme::kAdminSecuritySend, 0, cdw10, 16), d).status,
            fake->status);
}

}  // namespace
}  // namespace sim::testing
