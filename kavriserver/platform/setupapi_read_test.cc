#include "kavriserver/platform/setupapi_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/pdo_name.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/utf.h"

namespace kavri {
namespace {

using spdlog::level::debug;
using spdlog::level::err;

constexpr char16_t kPath[] = u"\\\\?\\scsi#disk&ven_acme#7#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr char16_t kInstance[] = u"SCSI\\DISK&VEN_ACME\\7";

// One disk device with one interface, opened in a list of its own.
class SetupApiReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::DeviceDesc dev;
    dev.instance_id = kInstance;
    dev.properties.emplace_back(DEVPKEY_Device_FriendlyName, sim::PropertyValue::string(u"Acme Disk"));
    dev.interfaces.push_back({GUID_DEVINTERFACE_DISK, kPath, true});
    std::string error;
    ASSERT_TRUE(m_->devices().add(dev, &error)) << error;
    set_ = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_NE(set_, INVALID_HANDLE_VALUE);
    itf_.cbSize = sizeof(itf_);
    ASSERT_TRUE(SetupDiOpenDeviceInterfaceW(set_, kPath, 0, &itf_));
    device_.cbSize = sizeof(device_);
    m_->journal().clear();
  }
  void TearDown() override { SetupDiDestroyDeviceInfoList(set_); }

  // The friendly name read through `device`, as a check that it names the disk.
  std::string friendly_name(SP_DEVINFO_DATA* device) {
    WideString name;
    if (read_string_property(set_, device, DEVPKEY_Device_FriendlyName, 512, &name) != ERROR_SUCCESS) return "?";
    return to_narrow(name.c_str(), CP_UTF8);
  }
  void set_property(sim::PropertyValue value) {
    ASSERT_TRUE(m_->devices().set_property(kInstance, DEVPKEY_Device_FriendlyName, std::move(value)));
  }

  sim::ScopedMachine m_;
  test_util::LogCapture log_;
  HDEVINFO set_ = INVALID_HANDLE_VALUE;
  SP_DEVICE_INTERFACE_DATA itf_{};
  SP_DEVINFO_DATA device_{};
};

TEST_F(SetupApiReadTest, PathAndDeviceOfAnInterface) {
  WideString path;
  ASSERT_EQ(read_interface_path(set_, &itf_, &path, &device_), 0u);
  EXPECT_EQ(sim::narrow(std::u16string(path.begin(), path.end())), sim::narrow(kPath));
  EXPECT_EQ(friendly_name(&device_), "Acme Disk");
  EXPECT_EQ(m_->journal().count("GlobalAlloc"), m_->journal().count("GlobalFree"));

  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  ASSERT_EQ(read_interface_device(set_, &itf_, &device), 0u);
  EXPECT_EQ(friendly_name(&device), "Acme Disk");
  EXPECT_EQ(log_.count_from(debug), 0u);
}

TEST_F(SetupApiReadTest, SizeQueriesThatLeaveNothingToTrust) {
  struct Case {
    const char* name;
    DWORD fault;     // of the size query
    DWORD expected;  // the helpers' result
  };
  const Case cases[] = {
      // It must fail for want of a buffer, and nothing else.
      {"another error", ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
      {"invalid user buffer", ERROR_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
      // It fails as expected but names a size below the fixed part (none at all).
      {"no size", ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    m_->journal().clear();
    log_.clear();
    m_->faults().fail_nth("SetupDiGetDeviceInterfaceDetailW", 1, c.fault);
    WideString path = u"unchanged";
    EXPECT_EQ(read_interface_path(set_, &itf_, &path), c.expected) << c.name;
    EXPECT_EQ(path, u"unchanged") << c.name;
    EXPECT_TRUE(log_.has(debug, "SetupDiGetDeviceInterfaceDetail failed")) << c.name;
    EXPECT_EQ(m_->journal().count("GlobalAlloc"), 0u) << c.name << ": nothing allocated by an untrusted size";

    m_->faults().fail_nth("SetupDiGetDeviceInterfaceDetailW", 1, c.fault);
    EXPECT_EQ(read_interface_device(set_, &itf_, &device_), c.expected) << c.name;
    EXPECT_TRUE(log_.has(err, "SetupDiGetDeviceInterfaceDetail failed: " + std::to_string(c.expected))) << c.name;
  }

  // The sized read failing, and no memory for it.
  log_.clear();
  m_->faults().fail_nth("SetupDiGetDeviceInterfaceDetailW", 2, ERROR_GEN_FAILURE);
  WideString path;
  EXPECT_EQ(read_interface_path(set_, &itf_, &path), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(log_.has(debug, "SetupDiGetDeviceInterfaceDetail failed"));
  m_->faults().fail_nth("GlobalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(read_interface_path(set_, &itf_, &path), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE(log_.has(err, "Failed to alloc memory for detailed interface data"));
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(m_->journal().count("GlobalAlloc"), m_->journal().count("GlobalFree") + 1) << "all but the failed one freed";
}

TEST(InterfacePathFromDetailTest, EndsAtItsTerminatorAndNeverBeyondTheBuffer) {
  // cbSize, then "abc", a terminator, and more text after it.
  std::vector<uint8_t> detail(4 + 2 * 6, 0);
  const char16_t text[] = {u'a', u'b', u'c', 0, u'x', u'y'};
  std::memcpy(detail.data() + 4, text, sizeof(text));
  EXPECT_EQ(interface_path_from_detail(detail.data(), detail.size()), u"abc");

  // No terminator inside the buffer: the path is what the buffer holds (ASan guards the end).
  const std::vector<uint8_t> full(detail.begin(), detail.begin() + 4 + 2 * 3);
  EXPECT_EQ(interface_path_from_detail(full.data(), full.size()), u"abc");
  // An odd byte at the end is no character.
  EXPECT_EQ(interface_path_from_detail(detail.data(), 4 + 2 * 2 + 1), u"ab");
  EXPECT_EQ(interface_path_from_detail(detail.data(), 4), u"");
  EXPECT_EQ(interface_path_from_detail(detail.data(), 0), u"");
}

TEST_F(SetupApiReadTest, StringPropertiesEndAtTheirTerminatorInsideWhatCameBack) {
  // The text's bytes without a terminator, exactly filling the 8-byte buffer.
  const std::vector<uint8_t> abcd = {'a', 0, 'b', 0, 'c', 0, 'd', 0};
  struct Case {
    const char* name;
    sim::PropertyValue value;
    size_t max_bytes;
    DWORD expected;
    std::u16string text;
  };
  const Case cases[] = {
      {"a text", sim::PropertyValue::string(u"Acme"), 64, 0, u"Acme"},
      {"with its terminator, exactly the buffer", sim::PropertyValue::string(u"abc"), 8, 0, u"abc"},
      {"no terminator, exactly the buffer", sim::PropertyValue{DEVPROP_TYPE_STRING, abcd}, 8, 0, u"abcd"},
      {"no terminator, shorter than the buffer", sim::PropertyValue{DEVPROP_TYPE_STRING, abcd}, 64, 0, u"abcd"},
      {"an odd byte count", sim::PropertyValue{DEVPROP_TYPE_STRING, {'a', 0, 'b', 0, 'c'}}, 64, 0, u"ab"},
      {"text after the terminator", sim::PropertyValue{DEVPROP_TYPE_STRING, {'a', 0, 0, 0, 'c', 0}}, 64, 0, u"a"},
      {"larger than the buffer", sim::PropertyValue::string(u"abcd"), 8, ERROR_INSUFFICIENT_BUFFER, u"-"},
      {"another type", sim::PropertyValue::uint32(0x00410041), 64, ERROR_INVALID_DATA, u"-"},
  };
  for (const Case& c : cases) {
    set_property(c.value);
    ASSERT_EQ(read_interface_device(set_, &itf_, &device_), 0u);
    WideString text = u"-";
    EXPECT_EQ(read_string_property(set_, &device_, DEVPKEY_Device_FriendlyName, c.max_bytes, &text), c.expected)
        << c.name;
    EXPECT_EQ(std::u16string(text.begin(), text.end()), c.text) << c.name;
  }
  WideString text;
  EXPECT_EQ(read_string_property(set_, &device_, DEVPKEY_Device_PDOName, 64, &text),
            static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(log_.count_from(debug), 0u) << "the callers log";
}

// get_pdo_name, one of the helpers' callers: the size query is trusted only when it fails
// for want of a buffer, and a name that fills the record's field is refused.
TEST_F(SetupApiReadTest, PdoNameTakesOnlyWhatTheHelpersTrust) {
  KAVRI_BLK_CREATE_PARAM blk{};
  const std::string path = sim::narrow(kPath);
  std::memcpy(blk.path, path.c_str(), path.size() + 1);
  ASSERT_TRUE(m_->devices().set_property(kInstance, DEVPKEY_Device_PDOName, sim::PropertyValue::string(u"\\Device\\9")));
  m_->faults().fail_nth("SetupDiGetDeviceInterfaceDetailW", 1, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(get_pdo_name(&blk), -22);
  EXPECT_TRUE(log_.has(err, "SetupDiGetDeviceInterfaceDetail failed: 13"));
  EXPECT_EQ(m_->journal().count("SetupDiGetDevicePropertyW"), 0u);
  ASSERT_EQ(get_pdo_name(&blk), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(blk.pdo_name)), u"\\Device\\9");

  // 256 characters without a terminator: the whole field, with no room for its end.
  std::vector<uint8_t> name(sizeof(blk.pdo_name));
  for (size_t i = 0; i < name.size(); i += 2) name[i] = 'n';
  ASSERT_TRUE(m_->devices().set_property(kInstance, DEVPKEY_Device_PDOName,
                                         sim::PropertyValue{DEVPROP_TYPE_STRING, name}));
  EXPECT_EQ(get_pdo_name(&blk), -22);
  EXPECT_TRUE(log_.has(err, "get_pdo_name: the PDO name of " + path + " does not end inside its 512 bytes"));
}

}  // namespace
}  // namespace kavri
