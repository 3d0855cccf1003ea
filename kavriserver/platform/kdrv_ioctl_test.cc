/*
 * Checks what each wrapper puts on the wire and how it turns the answer into a result, a log line
 * or an untouched output. The main fixture registers a recording device with the simulated
 * machine, opens it as the driver handle and passes that to the wrappers. A test scripts the
 * device's reply or error, makes the call and then inspects the recorded request. Script and
 * recordings both persist between calls, so a test must reset them before it counts requests or
 * expects another answer. The last parts check the I/O geometry of virtual drives, and the PDO
 * name lookup against the simulated device tree.
 */
#include "kavriserver/platform/kdrv_ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kavriserver/platform/kdrv_ioctl_internal.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/pdo_name.h"
#include "port/win32.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri {
namespace {

using Bytes = std::vector<uint8_t>;
using spdlog::level::err;

// Little-endian bytes of a value, for expected records.
template <typename T>
Bytes le(T v) {
  Bytes b(sizeof(T));
  // Widening to 64 bits first keeps the shift defined for every byte of the value.
  // le<uint32_t>(0x20005) gives 05 00 02 00.
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}
// Joins the parts without padding, so gaps and reserved fields of a record must be spelled out as
// zero parts.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A device that records every request as it arrives and answers with a scripted output
// or error: the wrappers' bytes are checked here, independently of the driver stand-in.
class CaptureDevice : public sim::DeviceHandler {
 public:
  struct Seen {
    DWORD code;
    Bytes input;
    size_t output_size;
  };
  // The request is recorded before it is completed, so its entry is already there when the blocked
  // wrapper returns. The input is copied, because its buffer belongs to the wrapper and need not
  // outlive the call.
  void control(std::shared_ptr<sim::IoRequest> request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen.push_back(
        Seen{request->code(), Bytes(request->input().begin(), request->input().end()), request->output().size()});
    // The reply is cut to the room the request offers, and the number of bytes copied is reported
    // as the transfer length. For a 24-byte output, a reply of 65536 bytes counts as 24 and one of
    // 23 as 23, a short answer.
    const size_t n = std::min(reply.size(), request->output().size());
    if (n > 0) std::memcpy(request->output().data(), reply.data(), n);
    request->complete(error, static_cast<DWORD>(n));
  }
  std::mutex mutex_;
  std::vector<Seen> seen;
  // Both stay in force for every later request until a test changes them. An empty reply completes
  // with 0 bytes.
  Bytes reply;
  DWORD error = 0;
};

constexpr char16_t kCapturePath[] = u"\\\\?\\root#capture#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";

class KdrvIoctlBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The fixture keeps its own reference to the registered device, which lets a test change the
    // reply or error between calls.
    ASSERT_TRUE(m_->device_registry().add(kCapturePath, device_, &error)) << error;
    // The wrappers send overlapped requests, so the handle must be opened with
    // FILE_FLAG_OVERLAPPED.
    HANDLE h = CreateFileW(kCapturePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    handle_ = std::make_shared<KavriWinHandle>(h);
  }
  // Needs at least one recorded request. The reference ends with the next request or with clearing
  // `seen`, both of which change the vector it points into.
  const CaptureDevice::Seen& last() { return device_->seen.back(); }

  sim::ScopedMachine m_;
  test_util::LogCapture log_;
  std::shared_ptr<CaptureDevice> device_ = std::make_shared<CaptureDevice>();
  KavriHandlePtr handle_;
};

TEST_F(KdrvIoctlBytesTest, DirectRequestsSendTheirRecordsByteForByte) {
  struct Case {
    const char* name;
    std::function<int(const KavriHandlePtr&)> call;
    DWORD code;
    Bytes input;
    size_t output_size;
  };
  // The name field takes 222 bytes of text and a NUL. Everything behind the text must go out as
  // zero, so the expected record starts as zeros.
  Bytes name223(223, 0);
  std::memcpy(name223.data(), "nqn.x", 5);
  Bytes dg_rec(228, 0);
  std::memcpy(dg_rec.data(), "naa.1", 5);
  // The identifier field fills the first 224 bytes; the group number follows as a 32-bit value,
  // 228 bytes in all.
  dg_rec[224] = 2;
  KAVRI_DMA_Pool pool;
  KAVRI_PREALLOC_TABLE table;
  KAVRI_NVME_QUERY_PARAM query{};
  std::string version;
  // Each lambda turns the outcome expected for an all-zero reply into 0, so one check in the loop
  // fits all. The mapping returns address 0, the query answers -12 because its capacity is 0, and
  // the unmap's nonzero success is mapped to 0. Requests without an output have size 0 in the last
  // column.
  const Case cases[] = {
      {"dmapool", [&](auto& h) { return ioctl_dmapool_get(h, &pool); }, 0x42400, {}, 4264},
      {"mem_map", [](auto& h) { return static_cast<int>(ioctl_mem_map(h, 0x1000, 0x2000)); }, 0x42404,
       cat({le<uint64_t>(0x1000), le<uint64_t>(0), le<uint64_t>(0x2000)}), 24},
      {"mem_unmap", [](auto& h) { return ioctl_mem_unmap(h, 1, 2, 3) ? 0 : -1; }, 0x42408,
       cat({le<uint64_t>(1), le<uint64_t>(2), le<uint64_t>(3)}), 0},
      {"prealloc", [&](auto& h) { return ioctl_prealloc_get(h, &table); }, 0x4240C, {}, 43840},
      {"query", [&](auto& h) { return ioctl_pci_nvme_query(h, &query) == -12 ? 0 : -1; }, 0x42410, Bytes(384, 0), 384},
      {"dealloc", [](auto& h) { return ioctl_pci_nvme_dealloc(h, 7); }, 0x42414, le<uint32_t>(7), 0},
      {"reset", [](auto& h) { return ioctl_pci_nvme_reset(h, 2, 5); }, 0x42418, cat({le<uint32_t>(2), le<uint32_t>(5)}),
       0},
      {"id_alloc", [](auto& h) { return ioctl_id_alloc(h); }, 0x4241C, {}, 4},
      {"id_free", [](auto& h) { return ioctl_id_free(h, 3); }, 0x42420, le<uint32_t>(3), 0},
      {"blk_destroy", [](auto& h) { return ioctl_blk_destroy(h, 4); }, 0x42428, le<uint32_t>(4), 0},
      {"blk_reset", [](auto& h) { return ioctl_blk_reset(h, 1, 4); }, 0x4242C, cat({le<uint32_t>(1), le<uint32_t>(4)}),
       0},
      {"cpunr", [](auto& h) { return ioctl_cpunr_get(h); }, 0x4244C, {}, 4},
      {"dblfw_setup",
       [](auto& h) {
         return ioctl_dblfw_setup(h, KAVRI_DBLFW_SETUP_PARAM{3, 16, 2});
       },
       0x42458, cat({le<uint32_t>(3), le<uint32_t>(16), le<uint32_t>(2)}), 0},
      {"dblfw_clear", [](auto& h) { return ioctl_dblfw_clear(h, 3); }, 0x4245C, le<uint32_t>(3), 0},
      {"version", [&](auto& h) { return ioctl_version_get(h, &version); }, 0x42460, {}, 64},
      {"forcekmem", [](auto& h) { return ioctl_forcekmem_set(h, "nqn.x"); }, 0x42464, name223, 0},
      {"pd_set_dg_id", [](auto& h) { return ioctl_pd_set_dg_id(h, "naa.1", 2); }, 0x4247C, dg_rec, 0},
      {"disable", [](auto& h) { return ioctl_pci_nvme_ctrler_disable(h, 9); }, 0x42480, le<uint32_t>(9), 0},
  };
  // 65536 exceeds the largest output in the table, 43840 bytes, and the device cuts it to size.
  device_->reply = Bytes(65536, 0);  // every reply whole
  for (const Case& c : cases) {
    device_->seen.clear();
    EXPECT_EQ(c.call(handle_), 0) << c.name;
    // Exactly one request per call also shows that the wrapper neither retries nor asks for
    // anything beforehand.
    ASSERT_EQ(device_->seen.size(), 1u) << c.name;
    EXPECT_EQ(last().code, c.code) << c.name;
    EXPECT_EQ(last().input, c.input) << c.name;
    EXPECT_EQ(last().output_size, c.output_size) << c.name;
  }
  EXPECT_EQ(log_.count_from(err), 0u);
}

// A reply shorter than what the wrapper reads of it fails: the rest of the caller's record
// would otherwise be taken as the driver's answer (an empty ID_ALLOC reply as id 0).
TEST_F(KdrvIoctlBytesTest, ShortRepliesFail) {
  KAVRI_DMA_Pool pool;
  KAVRI_PREALLOC_TABLE table;
  KAVRI_NVME_QUERY_PARAM query{};
  std::string version = "before";
  Bytes read_into(4096, 0);
  KAVRI_INTERNAL_IO_PARAM io{};
  io.type = KAVRI_INTERNAL_IO_READ;
  io.buffer = reinterpret_cast<uintptr_t>(read_into.data());
  io.length = read_into.size();
  struct Case {
    const char* name;
    std::function<int()> call;
    // For the version this is 1, since any text of at least one byte is accepted; its short reply
    // is therefore empty.
    size_t whole;  // the reply's full size
    int failed;    // the answer to a reply one byte short
  };
  const Case cases[] = {
      {"dmapool", [&] { return ioctl_dmapool_get(handle_, &pool); }, sizeof(pool), -5},
      {"mem_map", [&] { return static_cast<int>(ioctl_mem_map(handle_, 1, 2)); }, 24, 0},
      {"prealloc", [&] { return ioctl_prealloc_get(handle_, &table); }, sizeof(table), -5},
      {"query", [&] { return ioctl_pci_nvme_query(handle_, &query); }, sizeof(query), -5},
      {"id_alloc", [&] { return ioctl_id_alloc(handle_); }, 4, -5},
      {"cpunr", [&] { return ioctl_cpunr_get(handle_); }, 4, -5},
      {"internal read", [&] { return ioctl_pci_internal_io(handle_, &io); }, 4096, -5},
      {"version", [&] { return ioctl_version_get(handle_, &version); }, 1, -5},
  };
  for (const Case& c : cases) {
    // The filler is nonzero, so a wrapper that ignored the length would return a plausible value
    // instead of the failure code.
    device_->reply = Bytes(c.whole - 1, 0x41);
    EXPECT_EQ(c.call(), c.failed) << c.name;
    // Bytes of 1 keep a whole reply apart from each failure code: the id becomes 0x01010101, and
    // both the mapped address and the query's capacity are nonzero.
    device_->reply = Bytes(c.whole, 0x01);
    EXPECT_NE(c.call(), c.failed) << c.name << ": a whole reply is taken";
  }
  // The transport puts the request code in brackets in decimal, so 0x4241C appears as 271388.
  EXPECT_TRUE(log_.has(err, "[" + std::to_string(0x4241C) + "]the driver answered 3 bytes; the reply holds 4"));
  // The version is as long as the reply, up to a NUL within it.
  device_->reply = {'1', '.', '2'};
  ASSERT_EQ(ioctl_version_get(handle_, &version), 0);
  EXPECT_EQ(version, "1.2");
}

TEST_F(KdrvIoctlBytesTest, InternalIoSizesFollowTheType) {
  Bytes data(4096);
  // The bytes change from one position to the next, so data sent from a shifted start would not
  // compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  KAVRI_INTERNAL_IO_PARAM p{};
  p.reserved = 0xEEEEEEEE;  // junk the wrapper does not send
  p.pd_id = 3;
  p.instance = 5;
  p.buffer = reinterpret_cast<uintptr_t>(data.data());
  p.offset = 0x10000;
  p.length = 4096;
  // The header is four 32-bit and three 64-bit fields, 16 + 24 = 40 bytes. The fourth is the
  // reserved one and must be 0 although the caller left 0xEEEEEEEE in it.
  const Bytes head = cat({le<uint32_t>(3), le<uint32_t>(5), le<uint32_t>(KAVRI_INTERNAL_IO_READ), le<uint32_t>(0),
                          le<uint64_t>(p.buffer), le<uint64_t>(0x10000), le<uint64_t>(4096)});

  device_->reply = Bytes(4096, 0x3C);
  p.type = KAVRI_INTERNAL_IO_READ;
  ASSERT_EQ(ioctl_pci_internal_io(handle_, &p), 0);
  EXPECT_EQ(last().input, head);
  // A read sends the bare header and offers the caller's length as output.
  EXPECT_EQ(last().output_size, 4096u);
  EXPECT_EQ(data, Bytes(4096, 0x3C)) << "a read lands in the caller's buffer";

  // The read has overwritten the buffer, so the pattern is restored before the write is checked.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  p.type = KAVRI_INTERNAL_IO_WRITE;
  ASSERT_EQ(ioctl_pci_internal_io(handle_, &p), 0);
  // A write appends its data to the header in one input buffer: 40 + 4096 = 4136 bytes, with the
  // type at offset 8 and the data from offset 40.
  ASSERT_EQ(last().input.size(), 4136u);
  EXPECT_EQ(last().input[8], KAVRI_INTERNAL_IO_WRITE);
  EXPECT_EQ(Bytes(last().input.begin() + 40, last().input.end()), data);
  EXPECT_EQ(last().output_size, 0u);

  // The length is still 4096 here, but a flush moves no data: only the header goes out and no
  // output is offered.
  p.type = KAVRI_INTERNAL_IO_FLUSH;
  ASSERT_EQ(ioctl_pci_internal_io(handle_, &p), 0);
  EXPECT_EQ(last().input.size(), 40u);
  EXPECT_EQ(last().output_size, 0u);

  // Lengths the request's int sizes cannot carry are refused, never cut.
  device_->seen.clear();
  p.type = KAVRI_INTERNAL_IO_READ;
  // One more than the largest int, 0x7FFFFFFF.
  p.length = 0x80000000ull;
  EXPECT_EQ(ioctl_pci_internal_io(handle_, &p), -22);
  p.type = KAVRI_INTERNAL_IO_WRITE;
  // A write's input includes the 40-byte header, so its limit is lower than a read's: 0x7FFFFFFF -
  // 39 + 40 = 0x80000000, one byte too many.
  p.length = 0x7FFFFFFFull - 39;
  EXPECT_EQ(ioctl_pci_internal_io(handle_, &p), -22);
  // The low 32 bits are 0x1000, a perfectly valid 4096. A length narrowed before the check would
  // slip through and write the wrong amount.
  p.length = 0x1'0000'1000ull;
  EXPECT_EQ(ioctl_pci_internal_io(handle_, &p), -22) << "not taken as its low 32 bits";
  EXPECT_TRUE(device_->seen.empty());
}

TEST_F(KdrvIoctlBytesTest, ServiceRequestEnvelopesAreExactAndCarryNoStrayBytes) {
  // The caller's records hold junk wherever nothing is to be set.
  KAVRI_DG_CREATE_PARAM dg;
  // The fill comes before the fields are set, so every byte a caller might leave uninitialised
  // holds 0xEE and can be recognised if it is sent.
  std::memset(&dg, 0xEE, sizeof(dg));
  dg.capacity = 0x100000;
  dg.dg_id = 1;
  KAVRI_VD_CREATE_PARAM vd;
  std::memset(&vd, 0xEE, sizeof(vd));
  // Seven bytes, so the NUL is copied too; the junk behind it stays in the caller's record.
  std::memcpy(vd.nqn, "nqn.vd", 7);
  vd.no_forced_dblfw = 1;

  struct Case {
    const char* name;
    std::function<int()> call;
    uint32_t inner;
    // The whole envelope: an 8-byte head, the payload and an 8-byte tail. For vd_create that is 8
    // + 392 + 8 = 408.
    size_t size;
  };
  const Case cases[] = {
      {"dg_create", [&] { return ioctl_dg_create(handle_, dg); }, 0x42430, 32},
      {"vd_create", [&] { return ioctl_vd_create(handle_, vd); }, 0x42438, 408},
      {"vd_resume", [&] { return ioctl_vd_resume(handle_, kavri_vd_resume_payload(kavri_vd_key(2, 5), true)); },
       0x42444, 24},
      {"dg_destroy", [&] { return ioctl_dg_destroy(handle_, 1); }, 0x42434, 20},
      {"vd_destroy", [&] { return ioctl_vd_destroy(handle_, kavri_vd_key(2, 5)); }, 0x4243C, 20},
      {"dg_reset", [&] { return ioctl_dg_reset(handle_, 3); }, 0x42454, 20},
  };
  for (const Case& c : cases) {
    device_->seen.clear();
    ASSERT_EQ(c.call(), 0) << c.name;
    ASSERT_EQ(device_->seen.size(), 1u);
    // The outer control code is the same for all service requests; just the inner code in the head
    // tells the miniport which one it is.
    EXPECT_EQ(last().code, IOCTL_MINIPORT_PROCESS_SERVICE_IRP) << c.name;
    ASSERT_EQ(last().input.size(), c.size) << c.name;
    EXPECT_EQ(last().output_size, c.size) << c.name << ": the buffer goes out as the output too";
    // The head holds the inner code and then the payload's length without head and tail, so 20
    // bytes in all leave a length of 4.
    EXPECT_EQ(Bytes(last().input.begin(), last().input.begin() + 8),
              cat({le<uint32_t>(c.inner), le<uint32_t>(c.size - 16)}))
        << c.name;
    EXPECT_EQ(Bytes(last().input.end() - 8, last().input.end()), Bytes(8, 0)) << c.name << ": the tail";
  }

  device_->seen.clear();
  ASSERT_EQ(ioctl_dg_create(handle_, dg), 0);
  // The last 12 zero bytes are the record's 4 reserved bytes, which held 0xEE in the caller's
  // copy, and the 8-byte tail.
  EXPECT_EQ(last().input,
            cat({le<uint32_t>(0x42430), le<uint32_t>(16), le<uint64_t>(0x100000), le<uint32_t>(1), Bytes(12, 0)}));
  ASSERT_EQ(ioctl_vd_resume(handle_, kavri_vd_resume_payload(kavri_vd_key(2, 5), false)), 0);
  // The lower half of the payload is the drive key, group 2 in the upper 16 bits and drive 5 in
  // the lower: 0x20005. The upper half carries the flag, 0 here and 1 below.
  EXPECT_EQ(Bytes(last().input.begin() + 8, last().input.begin() + 16), cat({le<uint32_t>(0x20005), le<uint32_t>(0)}));
  ASSERT_EQ(ioctl_vd_resume(handle_, kavri_vd_resume_payload(kavri_vd_key(2, 5), true)), 0);
  EXPECT_EQ(Bytes(last().input.begin() + 8, last().input.begin() + 16), cat({le<uint32_t>(0x20005), le<uint32_t>(1)}));

  ASSERT_EQ(ioctl_vd_create(handle_, vd), 0);
  const Bytes& sent = last().input;
  // Skips the 8-byte head, so the offsets below count from the start of the 392-byte record.
  const Bytes payload(sent.begin() + 8, sent.begin() + 8 + 392);
  // Bytes 36 to 67 go out as zero even though the caller's record was full of 0xEE there.
  EXPECT_EQ(Bytes(payload.begin() + 36, payload.begin() + 68), Bytes(32, 0)) << "device name";
  EXPECT_EQ(Bytes(payload.begin() + 387, payload.end()), Bytes(5, 0)) << "bytes 387-391";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data() + 68)), "nqn.vd");
  // The NQN field spans bytes 68 to 290, 223 in all. The text and its NUL take 7, and the
  // remaining 216 must be cleared.
  EXPECT_EQ(Bytes(payload.begin() + 68 + 7, payload.begin() + 291), Bytes(223 - 7, 0)) << "after the NQN's NUL";
  EXPECT_EQ(payload[386], 1) << "no member has forwarding forced";
  EXPECT_EQ(payload[383], 0xEE) << "the caller's own fields pass unchanged";
}

TEST(KdrvGeometryTest, IoSizeAndShiftFollowModeAndMembers) {
  struct Case {
    uint32_t mode;
    uint32_t members;
    uint32_t io_size;
    uint8_t shift;
    uint32_t stripe;
  };
  // In the RAID 5 and 6 rows the last column is the number of data members minus one, and the I/O
  // size is a whole multiple of the data members: 19 members in RAID 6 leave 17, and 17 * 120 =
  // 2040. The shift follows the size in 4 KiB units, rounded down to a power of two: 496 / 4 = 124
  // gives 6. It stays at 5 or above, as the 124 KiB row shows, where 31 units alone would give 4.
  const Case cases[] = {
      {KAVRI_RAID5, 5, 496, 6, 3},    {KAVRI_RAID6, 6, 496, 6, 3},    {KAVRI_RAID0, 4, 512, 7, 0},
      {KAVRI_RAID0, 20, 2048, 9, 0},  {KAVRI_RAID1, 2, 128, 5, 0},    {KAVRI_RAID10, 8, 1024, 8, 0},
      {KAVRI_RAID0, 1, 128, 5, 0},    {KAVRI_RAID5, 3, 248, 5, 1},    {KAVRI_RAID5, 17, 1984, 8, 15},
      {KAVRI_RAID6, 19, 2040, 8, 16}, {KAVRI_RAID5, 33, 2048, 9, 31}, {KAVRI_RAID0, 32, 2048, 9, 0},
      {KAVRI_RAID5, 2, 124, 5, 0},    {KAVRI_RAID6, 4, 248, 5, 1},
  };
  for (const Case& c : cases) {
    const KavriVdIoGeometry g = kavri_vd_io_geometry(c.mode, c.members);
    EXPECT_EQ(g.io_size_kib, c.io_size) << c.mode << "/" << c.members;
    EXPECT_EQ(g.transfer_shift, c.shift) << c.mode << "/" << c.members;
    EXPECT_EQ(g.stripe_data_minus_one, c.stripe) << c.mode << "/" << c.members;
  }
  // Checked at compile time, so both helpers have to remain constexpr.
  static_assert(kavri_vd_key(2, 5) == 0x20005);
  static_assert(kavri_vd_resume_payload(0x20005, true) == 0x1'0002'0005ull);
}

// The wrapper's own line with the Windows error put in for "{}".
std::string with_error(const char* text, DWORD error) {
  std::string s = text;
  // Only the first placeholder is replaced, and text without one comes back unchanged.
  // "IOCTL_DG_RESET with error {}" and 1117 give "IOCTL_DG_RESET with error 1117".
  if (const size_t at = s.find("{}"); at != std::string::npos) s.replace(at, 2, std::to_string(error));
  return s;
}

// Every wrapper answers a failed request the same way whether the driver failed it or the
// request's own event could not be made (and nothing was sent).
TEST_F(KdrvIoctlBytesTest, EachFailureIsReportedAsTheWrapperSays) {
  KAVRI_DMA_Pool pool;
  KAVRI_PREALLOC_TABLE table;
  KAVRI_NVME_QUERY_PARAM query{};
  std::string version = "before";
  KAVRI_INTERNAL_IO_PARAM io{};
  // A flush needs no data buffer, so the zeroed record is a valid request and the failure can come
  // only from the device or the event.
  io.type = KAVRI_INTERNAL_IO_FLUSH;
  struct Case {
    std::function<int()> call;
    int result;
    const char* logged;  // the wrapper's own line, or null
  };
  // Mapping and unmapping signal failure with 0 rather than -5. A null text marks wrappers that
  // add no line of their own and leave the reporting to the transport.
  const Case cases[] = {
      {[&] { return ioctl_dmapool_get(handle_, &pool); }, -5, "Failed to get DMA pool\n"},
      {[&] { return static_cast<int>(ioctl_mem_map(handle_, 1, 2)); }, 0, nullptr},
      {[&] { return ioctl_mem_unmap(handle_, 1, 2, 3); }, 0, nullptr},
      {[&] { return ioctl_prealloc_get(handle_, &table); }, -5, "Failed to get prealloc memory\n"},
      {[&] { return ioctl_pci_nvme_query(handle_, &query); }, -5, nullptr},
      {[&] { return ioctl_pci_nvme_dealloc(handle_, 1); }, -5, "IOCTL_PCI_NVME_DEALLOC with error {}"},
      {[&] { return ioctl_pci_nvme_reset(handle_, 0, 1); }, -5, "IOCTL_PCI_NVME_RESET with error {}"},
      {[&] { return ioctl_id_alloc(handle_); }, -5, "Failed to alloc ID"},
      {[&] { return ioctl_id_free(handle_, 1); }, -5, "Failed to free ID"},
      {[&] { return ioctl_blk_destroy(handle_, 1); }, -5, "IOCTL_BLK_DESTROY with error {}"},
      {[&] { return ioctl_blk_reset(handle_, 0, 1); }, -5, "IOCTL_BLK_RESET with error {}"},
      {[&] { return ioctl_dg_create(handle_, KAVRI_DG_CREATE_PARAM{}); }, -5, "IOCTL_DG_CREATE with error {}"},
      {[&] { return ioctl_dg_destroy(handle_, 0); }, -5, "IOCTL_DG_DESTROY with error {}"},
      {[&] { return ioctl_vd_create(handle_, KAVRI_VD_CREATE_PARAM{}); }, -5, "IOCTL_VD_CREATE with error {}"},
      {[&] { return ioctl_vd_destroy(handle_, 0); }, -5, "IOCTL_VD_DESTROY with error {}"},
      {[&] { return ioctl_vd_resume(handle_, 0); }, -5, "IOCTL_VD_RESUME with error {}"},
      {[&] { return ioctl_dg_reset(handle_, 0); }, -5, "IOCTL_DG_RESET with error {}"},
      {[&] { return ioctl_cpunr_get(handle_); }, -5, "Failed to get cpu nr\n"},
      {[&] { return ioctl_dblfw_setup(handle_, KAVRI_DBLFW_SETUP_PARAM{}); }, -5, "IOCTL_DBLFW_SETUP with error {}"},
      {[&] { return ioctl_dblfw_clear(handle_, 1); }, -5, "IOCTL_DBLFW_CLEAR with error {}"},
      {[&] { return ioctl_version_get(handle_, &version); }, -5, nullptr},
      {[&] { return ioctl_forcekmem_set(handle_, "n"); }, -5, "IOCTL_FORCEKMEM_SET with error {}"},
      {[&] { return ioctl_pci_internal_io(handle_, &io); }, -5, "IOCTL_PCI_INTERNAL_IO with error {}"},
      {[&] { return ioctl_pd_set_dg_id(handle_, "n", 0); }, -5, nullptr},
      {[&] { return ioctl_pci_nvme_ctrler_disable(handle_, 1); }, -5, "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}"},
  };
  struct Way {
    const char* name;
    DWORD error;
    const char* transport;  // the transport's line, after the code in brackets
    // Tells the two ways apart: a refusal by the device is recorded once, whereas a missing event
    // stops the request before it leaves.
    size_t sent;            // requests that reach the device per call
  };
  const Way ways[] = {
      {"the driver fails the request", ERROR_IO_DEVICE, "]DeviceIoControl failed, error1117", 1},
      {"no event for the request", ERROR_NOT_ENOUGH_MEMORY, "]CreateEvent failed, error8", 0},
  };
  for (const Way& way : ways) {
    // Both sources of failure are reset first, so that each round fails for its own reason alone.
    m_->faults().clear();
    device_->error = 0;
    if (way.sent == 0) {
      // The device's error stays 0 in this round; a request that reached it despite the missing
      // event would succeed and be caught by the result check.
      m_->faults().fail_always("CreateEventW", way.error);
    } else {
      device_->error = way.error;
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
      log_.clear();
      device_->seen.clear();
      EXPECT_EQ(cases[i].call(), cases[i].result) << way.name << " " << i;
      EXPECT_EQ(device_->seen.size(), way.sent) << way.name << " " << i;
      const auto lines = log_.lines();
      // The count is exact, so an extra message fails the test as surely as a missing one.
      ASSERT_EQ(lines.size(), cases[i].logged ? 2u : 1u) << way.name << " " << i;
      EXPECT_EQ(lines[0].level, err);
      EXPECT_NE(lines[0].text.find(way.transport), std::string::npos) << way.name << ": the transport first";
      if (cases[i].logged) {
        EXPECT_EQ(lines[1].text, with_error(cases[i].logged, way.error)) << way.name << " " << i;
      }
    }
  }
  // Two failed version requests have run by now, and neither may have touched the caller's string.
  EXPECT_EQ(version, "before");
}

void* no_memory(size_t) { return nullptr; }

TEST_F(KdrvIoctlBytesTest, WhatDoesNotFitOrCannotBeAllocatedIsNeverSent) {
  // The allocator is shared by all wrappers in the process, so the previous one is kept and put
  // back before the requests further down that need real buffers.
  const auto previous = internal::set_kdrv_alloc(&no_memory);
  KAVRI_INTERNAL_IO_PARAM io{};
  io.type = KAVRI_INTERNAL_IO_FLUSH;
  EXPECT_EQ(ioctl_dg_create(handle_, KAVRI_DG_CREATE_PARAM{}), -12);
  EXPECT_EQ(ioctl_vd_resume(handle_, 1), -12);
  // Even a flush without data needs a buffer for its header.
  EXPECT_EQ(ioctl_pci_internal_io(handle_, &io), -12);
  EXPECT_TRUE(log_.has(err, "Failed to alloc buffer"));
  internal::set_kdrv_alloc(previous);

  // 223 characters and a NUL need 224 bytes, one more than the name field has. The identifier
  // below needs 225 in a field of 224.
  EXPECT_EQ(ioctl_forcekmem_set(handle_, std::string(223, 'n')), -22);
  EXPECT_EQ(ioctl_pd_set_dg_id(handle_, std::string(224, 'n'), 1), -22);
  KAVRI_BLK_CREATE_PARAM blk;
  std::memset(&blk, 'p', sizeof(blk));
  EXPECT_EQ(ioctl_blk_create(handle_, &blk), -22) << "a path without its NUL in the field";
  // Nothing has been cleared since the test began, so this covers the three failed allocations as
  // well as the three texts that did not fit.
  EXPECT_TRUE(device_->seen.empty());

  // The longest texts that fit go out whole, with their terminator.
  ASSERT_EQ(ioctl_forcekmem_set(handle_, std::string(222, 'n')), 0);
  EXPECT_EQ(last().input.size(), 223u);
  EXPECT_EQ(last().input[221], 'n');
  EXPECT_EQ(last().input[222], 0);
  ASSERT_EQ(ioctl_pd_set_dg_id(handle_, std::string(223, 'n'), 1), 0);
  EXPECT_EQ(last().input[222], 'n');
  EXPECT_EQ(last().input[223], 0);

  // A query that succeeds without a capacity is not valid yet; any capacity is.
  KAVRI_NVME_QUERY_PARAM q{};
  device_->reply = Bytes(384, 0);
  EXPECT_EQ(ioctl_pci_nvme_query(handle_, &q), -12);
  // Byte 16 is the lowest byte of the sector count, so the reply now reports a capacity of one
  // sector, the smallest that counts as valid.
  device_->reply[16] = 1;
  EXPECT_EQ(ioctl_pci_nvme_query(handle_, &q), 0);
  EXPECT_EQ(q.sector_num, 1u);
  // Zero is a valid id.
  device_->reply = le<uint32_t>(0);
  EXPECT_EQ(ioctl_id_alloc(handle_), 0);
  // A version text that fills its 64 bytes without a terminator is taken whole, no more.
  device_->reply = Bytes(64, 'v');
  std::string version;
  ASSERT_EQ(ioctl_version_get(handle_, &version), 0);
  EXPECT_EQ(version, std::string(64, 'v'));

  EXPECT_EQ(os_not_supported("dg0vd1"), -130);
  EXPECT_EQ(kdrv_not_supported(), -1);
  EXPECT_EQ(kdrv_not_supported(0, 3, 0, nullptr, nullptr), -1);
}

TEST_F(KdrvIoctlBytesTest, BlockRegistrationSendsThePdoNameAndAnEmptyPath) {
  const std::u16string disk = u"\\\\?\\scsi#disk&ven_acme#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  sim::DeviceDesc dev;
  dev.instance_id = u"SCSI\\DISK&VEN_ACME\\1";
  dev.properties.emplace_back(DEVPKEY_Device_PDOName, sim::PropertyValue::string(u"\\Device\\0000004a"));
  // The lookup finds the disk by this interface path, so the narrow copy in the record below must
  // spell the same text.
  dev.interfaces.push_back({GUID_DEVINTERFACE_DISK, disk, true});
  std::string error;
  ASSERT_TRUE(m_->devices().add(dev, &error)) << error;

  KAVRI_BLK_CREATE_PARAM blk{};
  blk.queues = 65;
  std::strcpy(blk.path, "\\\\?\\scsi#disk&ven_acme#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  // The record is 4 bytes of instance, 4 of queues, 256 of path and 512 of PDO name, 776 in all.
  // The 9 in byte 0 is thus the instance id handed back.
  device_->reply = Bytes(776, 0);
  device_->reply[0] = 9;
  ASSERT_EQ(ioctl_blk_create(handle_, &blk), 0);
  EXPECT_EQ(blk.instance, 9u);
  ASSERT_EQ(last().code, IOCTL_BLK_CREATE);
  const Bytes& sent = last().input;
  ASSERT_EQ(sent.size(), 776u);
  EXPECT_EQ(sent[4], 65);
  EXPECT_EQ(sent[8], 0) << "the path goes out empty";
  const std::u16string pdo = u"\\Device\\0000004a";
  // The name is UTF-16 with the low byte first, so character i sits at 264 + 2 * i. The text is
  // ASCII, which lets the low byte be compared with the whole character.
  for (size_t i = 0; i < pdo.size(); ++i) EXPECT_EQ(sent[264 + 2 * i], pdo[i]);
  // What is left of the 512-byte name field must be zero.
  EXPECT_EQ(Bytes(sent.begin() + 264 + 2 * pdo.size(), sent.end()), Bytes(512 - 2 * pdo.size(), 0));

  // A disk the machine does not know: nothing is sent, the lookup's code comes back.
  device_->seen.clear();
  // Same form of path, but no such disk was added, so the lookup fails before any request is built
  // for the driver.
  std::strcpy(blk.path, "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(ioctl_blk_create(handle_, &blk), -2);
  EXPECT_TRUE(
      log_.has(err, "Failed to get PDO name of \\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"));
  EXPECT_TRUE(device_->seen.empty());
}

TEST(PdoNameTest, EveryFailureHasItsCode) {
  sim::ScopedMachine m;
  test_util::LogCapture log;
  sim::DeviceDesc dev;
  dev.instance_id = u"SCSI\\DISK\\2";
  dev.interfaces.push_back({GUID_DEVINTERFACE_DISK, u"\\\\?\\scsi#disk#2#{d}", true});
  std::string error;
  ASSERT_TRUE(m->devices().add(dev, &error)) << error;
  KAVRI_BLK_CREATE_PARAM blk{};
  std::strcpy(blk.path, "\\\\?\\scsi#disk#2#{d}");
  // The interface itself is found, but the device has no PDO name property yet; Windows reports
  // that as 1168 (ERROR_NOT_FOUND).
  EXPECT_EQ(get_pdo_name(&blk), -22) << "no PDO name";
  EXPECT_TRUE(log.has(err, "SetupDiGetDeviceProperty failed: 1168"));
  m->devices().set_property(u"SCSI\\DISK\\2", DEVPKEY_Device_PDOName, sim::PropertyValue::string(u"\\Device\\7"));
  // Filled with ones so that the check of the last element shows the lookup clears the whole field
  // and not just the part the name needs.
  std::memset(blk.pdo_name, 0xFF, sizeof(blk.pdo_name));
  ASSERT_EQ(get_pdo_name(&blk), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(blk.pdo_name)), u"\\Device\\7");
  EXPECT_EQ(blk.pdo_name[255], 0) << "the field is zero filled";

  // The same lookup has just succeeded, so the injected fault is the sole cause of this failure.
  // It hits the next call only.
  m->faults().fail_nth("SetupDiGetDeviceInterfaceDetailW", 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(get_pdo_name(&blk), -22);
  EXPECT_TRUE(log.has(err, "SetupDiGetDeviceInterfaceDetail failed: 31"));
  // Failing to create the list or to open the interface gives -2; once the interface is open,
  // later failures give -22.
  m->faults().fail_nth("SetupDiCreateDeviceInfoList", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(get_pdo_name(&blk), -2);
  EXPECT_TRUE(log.has(err, "SetupDiCreateDeviceInfoList failed: 8"));
  // No interface with this path was added. The error is a SetupAPI code with its high bits set,
  // 0xE0000221, and is logged as an unsigned decimal.
  std::strcpy(blk.path, "\\\\?\\scsi#disk#3#{d}");
  EXPECT_EQ(get_pdo_name(&blk), -2);
  EXPECT_TRUE(log.has(err, "SetupDiOpenDeviceInterface failed: 3758096929"));
}

}  // namespace
}  // namespace kavri
