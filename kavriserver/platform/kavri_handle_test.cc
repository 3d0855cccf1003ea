/*
 * Checks how the control device is found and opened, and how one control request reports success
 * and failure, on a simulated machine with a simulated RAID driver. The first group of tests
 * changes the machine's interfaces or makes single API calls fail, then reads the journal to see
 * which paths were opened. The second group opens the device in SetUp and sends requests that the
 * driver completes at once or later. The last test checks handle validity without a device.
 */
#include "kavriserver/platform/kavri_handle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "port/win32.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/utf.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri {
namespace {

using spdlog::level::debug;
using spdlog::level::err;

// The driver's own path in the default machine, and a second one that differs from it in
// one character and sorts after it.
constexpr char16_t kDriverPath[] = u"\\\\?\\root#kavriraid#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";
constexpr char16_t kLaterPath[] = u"\\\\?\\root#kavriraid#0001#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";

class KavriHandleTest : public ::testing::Test {
 protected:
  // A second device with an interface of the control class (nobody serves it).
  void add_control_interface(const std::u16string& path, const std::u16string& instance_id, bool active = true) {
    // The device gets one interface of the control class. If the machine refuses it, the assertion
    // ends only this helper, and the test goes on with the failure recorded.
    sim::DeviceDesc dev;
    dev.instance_id = instance_id;
    dev.interfaces.push_back({KAVRI_CONTROL_INTERFACE_GUID, path, active});
    std::string error;
    ASSERT_TRUE(m_->devices().add(dev, &error)) << error;
  }
  // The paths passed to CreateFileW, in call order, since the journal was last cleared; opens that
  // failed count as well.
  std::vector<std::string> opened() {
    std::vector<std::string> paths;
    for (const auto& e : m_->journal().calls("CreateFileW")) paths.push_back(e.detail);
    return paths;
  }

  sim::ScopedMachine m_;
  test_util::LogCapture log_;
};

TEST_F(KavriHandleTest, OpensTheFirstActivePathInOrderAndNoOther) {
  // Both paths are active and both get logged as found, but only the one that sorts first may be
  // opened.
  add_control_interface(kLaterPath, u"ROOT\\KAVRIRAID\\0001");
  auto handle = open_kernel_interface();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(is_valid_handle(handle));
  EXPECT_EQ(opened(), std::vector<std::string>{sim::narrow(kDriverPath)}) << "the later path is never tried";
  EXPECT_TRUE(log_.has(debug, "found path: " + sim::narrow(kDriverPath)));
  EXPECT_TRUE(log_.has(debug, "found path: " + sim::narrow(kLaterPath)));

  // With the driver's interface inactive the other one is the first and only candidate.
  m_->journal().clear();
  log_.clear();
  // Inactive interfaces are dropped before the paths are sorted, so the later path moves up to
  // first place.
  m_->devices().set_interface_active(kDriverPath, false);
  auto other = open_kernel_interface();
  ASSERT_TRUE(other);
  EXPECT_TRUE(log_.has(debug, "Skip inactive interface"));
  EXPECT_EQ(opened(), std::vector<std::string>{sim::narrow(kLaterPath)});
}

TEST_F(KavriHandleTest, NoPathThatOpensGivesAnEmptyHandle) {
  m_->devices().set_interface_active(kDriverPath, false);
  EXPECT_FALSE(open_kernel_interface());
  EXPECT_TRUE(opened().empty()) << "an inactive interface is never opened";
  EXPECT_TRUE(log_.has(err, "Failed to CreateFile: 259")) << "the enumeration's end is the last error";

  m_->devices().set_interface_active(kDriverPath, true);
  log_.clear();
  // The path is found now but its open is refused, so the logged number is the open's own error,
  // 5.
  m_->faults().fail_always("CreateFileW", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(open_kernel_interface());
  EXPECT_TRUE(log_.has(err, "Failed to CreateFile: 5"));
}

TEST_F(KavriHandleTest, InterfacesWhoseDetailCannotBeReadAreSkipped) {
  // Reading a path takes two detail calls: the first fails on purpose to learn the size, then
  // memory is allocated, and the second fills it. nth picks which call of the function fails, and
  // allocations is the number of GlobalAlloc calls made up to that point.
  struct Case {
    const char* function;
    uint64_t nth;
    DWORD error;
    spdlog::level::level_enum level;
    const char* logged;
    size_t allocations;
  };
  const Case cases[] = {
      {"SetupDiEnumDeviceInterfaces", 1, ERROR_NO_MORE_ITEMS, err, "SetupDiEnumDeviceInterfaces failed", 0},
      // The size query fails for another reason than the missing buffer.
      {"SetupDiGetDeviceInterfaceDetailW", 1, ERROR_INVALID_USER_BUFFER, debug,
       "SetupDiGetDeviceInterfaceDetail failed", 0},
      // It fails as expected but names no size: nothing to allocate by.
      {"SetupDiGetDeviceInterfaceDetailW", 1, ERROR_INSUFFICIENT_BUFFER, debug,
       "SetupDiGetDeviceInterfaceDetail failed", 0},
      {"GlobalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY, err, "Failed to alloc memory for detailed interface data", 1},
      {"SetupDiGetDeviceInterfaceDetailW", 2, ERROR_GEN_FAILURE, debug, "SetupDiGetDeviceInterfaceDetail failed", 1},
  };
  for (const Case& c : cases) {
    // Clears faults, journal and log so that nth and the counts below start from zero for each
    // row.
    m_->faults().clear();
    m_->journal().clear();
    log_.clear();
    m_->faults().fail_nth(c.function, c.nth, c.error);
    EXPECT_FALSE(open_kernel_interface()) << c.function << " " << c.nth;
    EXPECT_TRUE(log_.has(c.level, c.logged)) << c.function << " " << c.nth;
    EXPECT_TRUE(opened().empty()) << c.function << " " << c.nth;
    EXPECT_EQ(m_->journal().count("GlobalAlloc"), c.allocations) << c.function << " " << c.nth;
    // Memory is freed only if it was obtained. The GlobalAlloc row has one call that failed and so
    // no free; the row whose second detail call fails has one of each.
    EXPECT_EQ(m_->journal().count("GlobalFree"), c.allocations > 0 && c.error != ERROR_NOT_ENOUGH_MEMORY ? 1u : 0u);
  }
  m_->faults().clear();
  EXPECT_TRUE(open_kernel_interface()) << "nothing was left behind";
}

// Opens the device once per test and adds access to the driver's simulation, so that a test can
// choose when and with what result a request completes.
class OverlappedIoctlTest : public KavriHandleTest {
 protected:
  void SetUp() override {
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    driver_ = m_->raid_driver();
    // Taken after the device is open, so a larger number at the end of a test means that a request
    // left its event open.
    handles_before_ = m_->handles().size();
    log_.clear();
  }
  // IOCTL_CPUNR_GET: no input, a u32 out.
  BOOL cpunr(uint32_t* count, DWORD* bytes) {
    return overlapped_ioctl(handle_->get_handle(), static_cast<int>(IOCTL_CPUNR_GET), nullptr, 0, count, 4, bytes);
  }

  std::shared_ptr<KavriWinHandle> handle_;
  sim::RaidDriver* driver_ = nullptr;
  size_t handles_before_ = 0;
};

TEST_F(OverlappedIoctlTest, CompletionsAtOnceAndLaterSucceedSilently) {
  uint32_t count = 0;
  DWORD bytes = 0;
  ASSERT_TRUE(cpunr(&count, &bytes));
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(bytes, 4u) << "a request that completed at once reports its count";

  // From here on, requests return ERROR_IO_PENDING first, and the result has to come through
  // GetOverlappedResult.
  driver_->set_completion(sim::RaidCompletion::kPending);
  count = 0;
  ASSERT_TRUE(cpunr(&count, &bytes));
  EXPECT_EQ(count, 16u);
  ASSERT_TRUE(cpunr(&count, nullptr)) << "the count's place may be left out";
  EXPECT_EQ(log_.count_from(err), 0u);
  EXPECT_EQ(m_->handles().size(), handles_before_) << "every event was closed";
}

TEST_F(OverlappedIoctlTest, FailuresAreLoggedWithTheCodeInDecimal) {
  uint32_t count = 0;
  // The fault makes the next request with this code fail at once, which takes the DeviceIoControl
  // branch. The same fault with kPending further down fails during the wait and logs the other
  // message.
  driver_->add_fault(sim::RaidDriverFault{IOCTL_PCI_NVME_QUERY, 1, ERROR_GEN_FAILURE, sim::RaidCompletion::kAtOnce});
  KAVRI_NVME_QUERY_PARAM q{};
  EXPECT_FALSE(overlapped_ioctl(handle_->get_handle(), static_cast<int>(IOCTL_PCI_NVME_QUERY), &q, sizeof(q), &q,
                                sizeof(q), nullptr));
  // The request's error must survive the logging and the closing of the event that come after it.
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(log_.has(err, "[271376]DeviceIoControl failed, error31"));

  driver_->add_fault(sim::RaidDriverFault{IOCTL_PCI_NVME_QUERY, 1, ERROR_IO_DEVICE, sim::RaidCompletion::kPending});
  EXPECT_FALSE(overlapped_ioctl(handle_->get_handle(), static_cast<int>(IOCTL_PCI_NVME_QUERY), &q, sizeof(q), &q,
                                sizeof(q), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_TRUE(log_.has(err, "[271376] GetOverlappedResult failed, error1117"));

  // Without its own event the request is not sent at all.
  m_->journal().clear();
  // The journal was cleared just before, so a count of 0 for DeviceIoControl proves that the
  // request never left.
  m_->faults().fail_nth("CreateEventW", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(cpunr(&count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(log_.has(err, "[271436]CreateEvent failed, error8"));
  EXPECT_EQ(m_->journal().count("DeviceIoControl"), 0u);

  EXPECT_FALSE(
      overlapped_ioctl(handle_->get_handle(), static_cast<int>(IOCTL_CPUNR_GET), nullptr, -1, &count, 4, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(m_->journal().count("DeviceIoControl"), 0u);
  EXPECT_EQ(m_->handles().size(), handles_before_);
}

// Returns the value it was given and closes nothing, so a made-up number can stand for a handle.
// KavriWinHandle would pass that number to CloseHandle on destruction.
class FixedHandle : public KavriHandle {
 public:
  explicit FixedHandle(HANDLE h) : h_(h) {}
  HANDLE get_handle() const override { return h_; }

 private:
  HANDLE h_;
};

TEST(IsValidHandleTest, EmptyNullAndInvalidNativeHandlesAreNotValid) {
  EXPECT_FALSE(is_valid_handle(nullptr));
  EXPECT_FALSE(is_valid_handle(std::make_shared<FixedHandle>(nullptr)));
  EXPECT_FALSE(is_valid_handle(std::make_shared<FixedHandle>(INVALID_HANDLE_VALUE)));
  // 0x104 belongs to no open handle: the check looks at the value alone and does not ask the
  // system.
  EXPECT_TRUE(is_valid_handle(std::make_shared<FixedHandle>(reinterpret_cast<HANDLE>(0x104))));
}

}  // namespace
}  // namespace kavri
