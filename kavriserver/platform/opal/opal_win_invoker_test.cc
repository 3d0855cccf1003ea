// The Windows transport of the Opal client, against a device that records every request.

#include "kavriserver/platform/opal/opal_win_invoker.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/opal/opal_device.h"
#include "kavriserver/platform/opal/opal_test_support.h"
#include "sim/machine/scoped_machine.h"
#include "sim/win32/device_io.h"

namespace kavri {
namespace {

using Bytes = std::vector<uint8_t>;

// The same path twice: narrow for CreateFileA, UTF-16 for the simulated machine's device registry.
// Both must name one device, or the opens will not reach the recorder.
constexpr char kPath[] = "\\\\.\\PHYSICALDRIVE9";
constexpr char16_t kPath16[] = u"\\\\.\\PHYSICALDRIVE9";
constexpr DWORD kErrorIoDevice = 1117;
constexpr DWORD kErrorFileNotFound = 2;

// Records each request's code, input and output size, fills the output with 0xA5 and
// completes it at once with `answer`.
class RecordingDevice : public sim::DeviceHandler {
 public:
  // Holds a copy of the input, because the transport frees its request when the transfer returns.
  // Pointers inside a pass-through structure are copied as values, so tests can compare them with
  // their own buffer.
  struct Request {
    DWORD code;
    Bytes input;
    size_t output_size;
  };
  // The output is filled and the request recorded before it completes, since completion releases
  // the waiting transport and the test may look at both straight away.
  void control(std::shared_ptr<sim::IoRequest> r) override {
    if (!r->output().empty()) std::memset(r->output().data(), 0xA5, r->output().size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back({r->code(), Bytes(r->input().begin(), r->input().end()), r->output().size()});
    }
    r->complete(answer, static_cast<DWORD>(r->output().size()));
  }
  // Returns a copy and does not empty the list, so counts add up over a whole test.
  std::vector<Request> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }

  std::mutex mutex;
  std::vector<Request> requests;  // guarded by mutex
  // Error code that later requests complete with; 0 is success. Even with an error the device has
  // received and recorded the request.
  DWORD answer = 0;
};

// Wraps a raw handle value without owning it, so null and INVALID_HANDLE_VALUE can be handed to
// the transport.
class FixedHandle : public KavriHandle {
 public:
  explicit FixedHandle(HANDLE h) : h_(h) {}
  HANDLE get_handle() const override { return h_; }

 private:
  HANDLE h_;
};

class OpalWinInvokerTest : public ::testing::Test {
 protected:
  // The device has to be registered before a test opens the path.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m_->device_registry().add(kPath16, device_, &error)) << error;
  }
  // The device opened as the RAID driver's handle is: shared, overlapped.
  std::shared_ptr<KavriHandle> open_shared() {
    HANDLE h = CreateFileA(kPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::make_shared<KavriWinHandle>(h);
  }
  // Every transfer of the transport; the Level 0 Discovery receive first.
  static std::vector<DWORD> all_transfers(COpalWinInvoker& t) {
    Bytes buf(2048, 0);
    // A braced list is evaluated left to right, so both the requests and the results come in this
    // order.
    return {t.DriverSecurityReceive(0, buf.data(), 2048, 1, 1),
            t.DriverSecuritySend(0, buf.data(), 512, 1, 1),
            t.ScsiSecurityIn(buf.data(), 512, 1, 1),
            t.ScsiSecurityOut(buf.data(), 512, 1, 1),
            t.AtaTrustedReceive(buf.data(), 512, 1, 1),
            t.AtaTrustedSend(buf.data(), 512, 1, 1)};
  }

  // Declared first and so destroyed last, after the log capture and the fixture's reference to the
  // device.
  sim::ScopedMachine m_;
  test_util::LogCapture logs_;
  std::shared_ptr<RecordingDevice> device_ = std::make_shared<RecordingDevice>();
};

// Covers three ways to be invalid: no wrapper at all, a wrapper around null, and one around
// INVALID_HANDLE_VALUE.
TEST_F(OpalWinInvokerTest, SharedHandleThatIsNotValidLeavesTheTransportClosed) {
  const std::shared_ptr<KavriHandle> handles[] = {nullptr, std::make_shared<FixedHandle>(nullptr),
                                                  std::make_shared<FixedHandle>(INVALID_HANDLE_VALUE)};
  for (const auto& h : handles) {
    COpalWinInvoker t(h);
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(t.Open(), kOpalErrorNotConnected);
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(all_transfers(t), std::vector<DWORD>(6, kOpalErrorNotConnected));
    Bytes buf(16);
    // Called directly because Ioctl makes its own handle check, which the transfers above never
    // reach.
    EXPECT_EQ(t.Ioctl(IOCTL_SEC_RECV, buf.data(), 16, buf.data(), 16, nullptr), kOpalErrorNotConnected);

    // Both entry points fail on it, each with the transport's 1167 in the log.
    test_util::LogCapture logs;
    // Starts as true so that a failed query writing false would be noticed.
    bool locked = true;
    EXPECT_EQ(sed_is_locked(h, 0, &locked), -13);
    EXPECT_TRUE(locked) << "the answer is not written";
    EXPECT_EQ(sed_unlock(h, 0, "key"), -13);
    EXPECT_EQ(opal_test::error_lines(logs),
              (std::vector<std::string>{"Try SED Discovery0 failed(1167)", "Try SED Discovery0 failed(1167)"}));
  }
  // Counted over all three handles: each refusal comes before an event is created or a request
  // issued.
  EXPECT_EQ(m_->journal().count("DeviceIoControl"), 0u);
  EXPECT_EQ(m_->journal().count("CreateEventW"), 0u);
}

TEST_F(OpalWinInvokerTest, DriverRequestsCarryTheSecurityRecord) {
  COpalWinInvoker t(open_shared());
  ASSERT_TRUE(t.IsOpen());
  Bytes data(4096);
  // Neighbouring bytes differ by 7 modulo 256, so data copied one byte off would not compare
  // equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(t.DriverSecuritySend(5, data.data(), 4096, 1, 0x1000), 0u);
  Bytes reply(2048, 0);
  ASSERT_EQ(t.DriverSecurityReceive(5, reply.data(), 2048, 1, 1), 0u);
  EXPECT_EQ(reply, Bytes(2048, 0xA5)) << "the receive buffer is the request's output";

  const auto r = device_->taken();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, 0x42474u);
  ASSERT_EQ(r[0].input.size(), 4112u);
  // The record is little-endian: instance 5 in four bytes, protocol 1 and a zero, ComID 0x1000 as
  // 00 10, then length 4096 as 00 10 00 00.
  EXPECT_EQ(Bytes(r[0].input.begin(), r[0].input.begin() + 12),
            (Bytes{5, 0, 0, 0, 1, 0, 0x00, 0x10, 0x00, 0x10, 0, 0}));
  EXPECT_EQ(Bytes(r[0].input.begin() + 12, r[0].input.end() - 4), data);
  EXPECT_EQ(Bytes(r[0].input.end() - 4, r[0].input.end()), Bytes(4, 0));
  EXPECT_EQ(r[0].output_size, 0u);

  EXPECT_EQ(r[1].code, 0x42478u);
  // The length field is zero although the caller's buffer holds 2048 bytes; that size shows up
  // only as the output size below.
  EXPECT_EQ(r[1].input, (Bytes{5, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r[1].output_size, 2048u);
}

TEST_F(OpalWinInvokerTest, PassThroughRequestsOnADeviceOpenedByPath) {
  COpalWinInvoker t{std::string(kPath)};
  EXPECT_FALSE(t.IsOpen());
  ASSERT_EQ(t.Open(), 0u);
  ASSERT_TRUE(t.IsOpen());
  Bytes buf(2048, 0);

  // Both ComIDs have two different bytes, so a swapped byte order would show in the expected
  // commands.
  ASSERT_EQ(t.ScsiSecurityIn(buf.data(), 512, 1, 0x07FE), 0u);
  ASSERT_EQ(t.ScsiSecurityOut(buf.data(), 1024, 2, 0x1000), 0u);
  ASSERT_EQ(t.AtaTrustedReceive(buf.data(), 2048, 1, 0x1000), 0u);
  ASSERT_EQ(t.AtaTrustedSend(buf.data(), 512, 1, 0x07FE), 0u);
  const auto r = device_->taken();
  ASSERT_EQ(r.size(), 4u);

  struct Scsi {
    uint8_t data_in;
    uint32_t length;
    std::array<uint8_t, 12> cdb;
  };
  // Bytes 2 and 3 hold the ComID and bytes 6 to 9 the length, high byte first: 512 is 02 00 at the
  // end, 1024 is 04 00.
  const Scsi scsi[] = {
      {1, 512, {0xA2, 0x01, 0x07, 0xFE, 0, 0, 0, 0, 0x02, 0x00, 0, 0}},
      {0, 1024, {0xB5, 0x02, 0x10, 0x00, 0, 0, 0, 0, 0x04, 0x00, 0, 0}},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Compared with a plain number, so the test does not depend on the macro the transport uses.
    EXPECT_EQ(r[i].code, 0x4D014u);
    ASSERT_EQ(r[i].input.size(), 256u);
    EXPECT_EQ(r[i].output_size, 256u);
    SCSI_PASS_THROUGH_DIRECT s;
    std::memcpy(&s, r[i].input.data(), sizeof(s));
    EXPECT_EQ(s.Length, 56);
    EXPECT_EQ(s.PathId, 0);
    EXPECT_EQ(s.TargetId, 1);
    EXPECT_EQ(s.Lun, 0);
    EXPECT_EQ(s.CdbLength, 12);
    EXPECT_EQ(s.SenseInfoLength, 64);
    EXPECT_EQ(s.DataIn, scsi[i].data_in);
    EXPECT_EQ(s.DataTransferLength, scsi[i].length);
    EXPECT_EQ(s.TimeOutValue, 3u);
    // The device is given the caller's own buffer, not a copy.
    EXPECT_EQ(s.DataBuffer, buf.data());
    EXPECT_EQ(s.SenseInfoOffset, 60u);
    EXPECT_EQ(Bytes(s.Cdb, s.Cdb + 12), Bytes(scsi[i].cdb.begin(), scsi[i].cdb.end()));
    EXPECT_EQ(Bytes(s.Cdb + 12, s.Cdb + 16), Bytes(4, 0));
    // Everything after the 56-byte structure is zero on the way in, including the sense area at 60
    // to 123.
    EXPECT_EQ(Bytes(r[i].input.begin() + 56, r[i].input.end()), Bytes(200, 0));
  }

  struct Ata {
    uint16_t flags;
    uint32_t length;
    std::array<uint8_t, 8> task;
  };
  // 2048 bytes make 4 blocks and 512 make 1. The ComID is low byte first here: 0x1000 is 00 10,
  // 0x07FE is FE 07.
  const Ata ata[] = {
      {2, 2048, {0x01, 0x04, 0, 0x00, 0x10, 0, 0x5C, 0}},
      {4, 512, {0x01, 0x01, 0, 0xFE, 0x07, 0, 0x5E, 0}},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The two ATA requests were sent after the two SCSI ones, so they start at index 2.
    const auto& req = r[2 + i];
    EXPECT_EQ(req.code, 0x4D030u);
    ASSERT_EQ(req.input.size(), 48u);
    EXPECT_EQ(req.output_size, 48u);
    ATA_PASS_THROUGH_DIRECT a;
    std::memcpy(&a, req.input.data(), sizeof(a));
    EXPECT_EQ(a.Length, 48);
    EXPECT_EQ(a.AtaFlags, ata[i].flags);
    EXPECT_EQ(a.PathId, 0);
    EXPECT_EQ(a.TargetId, 1);
    EXPECT_EQ(a.Lun, 0);
    EXPECT_EQ(a.DataTransferLength, ata[i].length);
    EXPECT_EQ(a.TimeOutValue, 3u);
    EXPECT_EQ(a.DataBuffer, buf.data());
    EXPECT_EQ(Bytes(a.PreviousTaskFile, a.PreviousTaskFile + 8), Bytes(8, 0));
    EXPECT_EQ(Bytes(a.CurrentTaskFile, a.CurrentTaskFile + 8), Bytes(ata[i].task.begin(), ata[i].task.end()));
  }

  // Close lets go of the handle the transport opened; Open opens the path again.
  const size_t handles = m_->handles().size();
  t.Close();
  EXPECT_FALSE(t.IsOpen());
  EXPECT_EQ(m_->handles().size(), handles - 1);
  EXPECT_EQ(all_transfers(t), std::vector<DWORD>(6, kOpalErrorNotConnected));
  EXPECT_EQ(t.Open(), 0u);
  EXPECT_EQ(t.ScsiSecurityIn(buf.data(), 512, 1, 1), 0u);

  // Nothing is registered under this path, so the error of CreateFileA must come back unchanged
  // and the transport stay closed.
  COpalWinInvoker missing{std::string("\\\\.\\PHYSICALDRIVE77")};
  EXPECT_EQ(missing.Open(), kErrorFileNotFound);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(all_transfers(missing), std::vector<DWORD>(6, kOpalErrorNotConnected));
}

TEST_F(OpalWinInvokerTest, CloseNeverClosesASharedHandle) {
  const auto handle = open_shared();
  const size_t handles = m_->handles().size();
  {
    COpalWinInvoker t(handle);
    t.Close();
    Bytes buf(16, 0);
    EXPECT_EQ(t.DriverSecurityReceive(0, buf.data(), 16, 1, 1), 0u) << "still open on the shared handle";
  }
  // Checked after the scope ends, so it covers the destructor as well as the explicit Close.
  EXPECT_EQ(m_->handles().size(), handles);
  COpalWinInvoker other(handle);
  Bytes buf(16, 0);
  EXPECT_EQ(other.DriverSecurityReceive(0, buf.data(), 16, 1, 1), 0u);
  // One request from each transport: the second one could still use the handle after the first was
  // destroyed.
  EXPECT_EQ(device_->taken().size(), 2u);
}

TEST_F(OpalWinInvokerTest, FailedRequestsAndAMissingEvent) {
  COpalWinInvoker t(open_shared());
  Bytes buf(2048, 0);
  // Here the requests reach the device and complete with an error, which all six transfers must
  // pass on unchanged.
  device_->answer = kErrorIoDevice;
  EXPECT_EQ(all_transfers(t), std::vector<DWORD>(6, kErrorIoDevice));
  device_->answer = 0;

  // This time the call itself is refused, the path in Ioctl that does not wait for a completion.
  m_->faults().fail_nth("DeviceIoControl", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(t.DriverSecuritySend(0, buf.data(), 512, 1, 1), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Without an event of its own a transfer is not sent: it could only be waited for on the
  // shared handle.
  m_->journal().clear();
  const size_t handles = m_->handles().size();
  const size_t before = device_->taken().size();
  // Stays in force until the faults are cleared, so each of the six transfers meets it.
  m_->faults().fail_always("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(all_transfers(t), std::vector<DWORD>(6, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)));
  EXPECT_EQ(m_->journal().count("DeviceIoControl"), 0u);
  EXPECT_EQ(device_->taken().size(), before);
  m_->faults().clear();
  // Failed transfers do not close the transport: it works again without another Open.
  EXPECT_EQ(t.DriverSecurityReceive(0, buf.data(), 2048, 1, 1), 0u);
  EXPECT_EQ(m_->handles().size(), handles) << "every event is closed";
}

}  // namespace
}  // namespace kavri
