/*
 * Runs the SetupAPI calls against a small simulated machine described in JSON and checks both
 * their results and their last-error codes. The description holds a root, a port below it and
 * three controllers that differ in whether they are present and whether their interface is active.
 * Each test opens a device set, takes device or interface data from it and passes that data to the
 * next call, as a real client would. Helpers prepare correctly sized structures and turn a
 * property read into a string, so a failure can be compared like a value.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/machine/scoped_machine.h"
#include "sim/machine/utf.h"
#include "sim/win32/win32.h"

namespace {

using nlohmann::json;

// The text form of GUID_DEVINTERFACE_STORAGEPORT, which the tests use in their queries. The two
// have to agree or the controllers would not be found.
constexpr char kStoragePort[] = "{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}";
constexpr char kSystemClass[] = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";
// Must equal, letter for letter, the path that machine() builds for ctrl0, because the detail test
// compares the returned path exactly.
constexpr char kCtrl0Path[] = "\\\\?\\pci#ven_1b36&dev_0010#ctrl0#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
// Binary form of kSystemClass for use in queries; change both together.
constexpr GUID kSystem = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The order of the devices matters: the tests expect ctrl0 at index 0 and ctrl1 at index 1 of the
// set of present controllers.
json machine() {
  // The controllers get no setup class, so they are found through their interface, and a query for
  // the system class leaves them out. The property with the raw GUID key holds a number, for the
  // test that reads something other than text.
  auto ctrl = [](const char* id, int bus, const char* desc, bool active, bool present) {
    const std::string name = id;
    return json{{"instance_id", "PCI\\VEN_1B36&DEV_0010\\" + name},
                {"parent", "PCI\\VEN_1B36&DEV_000C\\PORT0"},
                {"present", present},
                {"pci", {{"bus", bus}, {"device", 0}, {"function", 0}}},
                {"properties", {{"DriverDesc", desc}, {"DriverInfPath", "oem7.inf"},
                                {"{A45C254E-DF1C-4EFD-8020-67D146A850E0} 99", 7}}},
                {"interfaces",
                 {{{"class", kStoragePort},
                   {"path", "\\\\?\\pci#ven_1b36&dev_0010#" + name + "#{2accfe60-c130-11d2-b082-00a0c91efb8b}"},
                   {"active", active}}}}};
  };
  // ctrl0 is present and active, ctrl1 is present with an inactive interface, and ctrl2 is marked
  // active but absent. Queries for present devices therefore see two controllers, and queries
  // without that limit see three.
  return {{"format", 1},
          {"devices",
           {{{"instance_id", "ACPI\\PNP0A08\\0"}, {"setup_class", kSystemClass}},
            {{"instance_id", "PCI\\VEN_1B36&DEV_000C\\PORT0"},
             {"parent", "ACPI\\PNP0A08\\0"},
             {"setup_class", kSystemClass},
             {"pci", {{"bus", 0}, {"device", 1}, {"function", 0}}}},
            ctrl("ctrl0", 3, "Standard NVM Express Controller", true, true),
            ctrl("ctrl1", 4, "Kavri NVMe Controller", false, true),
            ctrl("ctrl2", 5, "Standard NVM Express Controller", true, false)}}};
}

// The calls refuse a structure whose cbSize is not its exact size, so it is set here once for the
// tests.
SP_DEVINFO_DATA devinfo_data() {
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof(d);
  return d;
}

SP_DEVICE_INTERFACE_DATA interface_data() {
  SP_DEVICE_INTERFACE_DATA d{};
  d.cbSize = sizeof(d);
  return d;
}

// Reads up to the first null character, so the bytes must contain a terminator. The callers pass
// zeroed buffers.
std::u16string text_of(const BYTE* bytes) { return std::u16string(reinterpret_cast<const char16_t*>(bytes)); }

class SetupApiTest : public ::testing::Test {
 protected:
  // The instance ids of the devices of a set, in enumeration order.
  std::vector<std::string> ids(HDEVINFO set) {
    std::vector<std::string> out;
    SP_DEVINFO_DATA d = devinfo_data();
    // Runs until the enumeration fails. The check after the loop makes sure that it failed by
    // reaching the end and not because of a bad handle or structure.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
      BYTE buf[512] = {};
      DEVPROPTYPE type = 0;
      EXPECT_TRUE(SetupDiGetDevicePropertyW(set, &d, &DEVPKEY_Device_InstanceId, &type, buf, sizeof(buf), nullptr, 0));
      out.push_back(sim::narrow(text_of(buf)));
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    return out;
  }
  // Returns the text of a property, or "error N" with the last-error code, or "type N" when the
  // property is not a string. One string comparison can thus cover success and failure alike.
  std::string property(HDEVINFO set, SP_DEVINFO_DATA* d, const DEVPROPKEY& key) {
    BYTE buf[512] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, d, &key, &type, buf, sizeof(buf), nullptr, 0)) return "error " + std::to_string(GetLastError());
    if (type != DEVPROP_TYPE_STRING) return "type " + std::to_string(type);
    return sim::narrow(text_of(buf));
  }

  // GoogleTest creates a new fixture object for each test, so every test starts with the full
  // machine, even after another one has removed a device.
  sim::ScopedMachine m_{machine()};
};

TEST_F(SetupApiTest, ClassSetsHoldTheDevicesOfTheClass) {
  HDEVINFO present = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(present, INVALID_HANDLE_VALUE);
  // ctrl1 is listed although its interface is inactive, because membership depends on the device
  // being present. ctrl2 is absent and drops out.
  EXPECT_EQ(ids(present), (std::vector<std::string>{"PCI\\VEN_1B36&DEV_0010\\ctrl0", "PCI\\VEN_1B36&DEV_0010\\ctrl1"}));
  HDEVINFO all = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  EXPECT_EQ(ids(all).size(), 3u);
  // A class that no device offers gives an empty set, not a failed call.
  HDEVINFO disks = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_TRUE(ids(disks).empty());
  // The root and the port share this setup class. The enumerator leaves out the root, whose id
  // starts with "ACPI\".
  HDEVINFO system = SetupDiGetClassDevsW(&kSystem, u"PCI", nullptr, DIGCF_PRESENT);
  EXPECT_EQ(ids(system), (std::vector<std::string>{"PCI\\VEN_1B36&DEV_000C\\PORT0"}));
  // Without DIGCF_PRESENT the absent ctrl2 is counted too, which makes five.
  HDEVINFO everything = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  EXPECT_EQ(ids(everything).size(), 5u);
  // A null class is accepted only together with DIGCF_ALLCLASSES.
  EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SP_DEVINFO_DATA d = devinfo_data();
  // With a 4-byte Reserved the fields add up to 4 + 16 + 4 + 4 = 28, while the 8-byte Reserved of
  // a 64-bit build gives 32.
  d.cbSize = 28;  // the x86 size
  EXPECT_FALSE(SetupDiEnumDeviceInfo(present, 0, &d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

  for (HDEVINFO set : {present, all, disks, system, everything}) EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, InterfaceDetailTwoCallProtocol) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVINFO_DATA dev = devinfo_data();
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &dev));
  SP_DEVICE_INTERFACE_DATA itf = interface_data();
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &dev, &GUID_DEVINTERFACE_STORAGEPORT, 0, &itf));
  EXPECT_EQ(itf.Flags & SPINT_ACTIVE, SPINT_ACTIVE);
  EXPECT_TRUE(itf.InterfaceClassGuid == GUID_DEVINTERFACE_STORAGEPORT);
  // The controller has a single interface, so index 1 is already past the end.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &dev, &GUID_DEVINTERFACE_STORAGEPORT, 1, &itf));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &dev, &GUID_DEVINTERFACE_STORAGEPORT, 0, &itf));

  // First call: no buffer. It fails with ERROR_INSUFFICIENT_BUFFER, reports the size and
  // still describes the device.
  DWORD required = 0;
  SP_DEVINFO_DATA owner = devinfo_data();
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &required, &owner));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  const std::u16string expected = sim::widen(kCtrl0Path);
  // The path has 70 characters, so the size is 4 + 71 * 2 = 146 bytes.
  EXPECT_EQ(required, 4 + (expected.size() + 1) * 2);
  EXPECT_EQ(owner.DevInst, dev.DevInst);
  EXPECT_EQ(owner.Reserved, dev.Reserved);

  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(GlobalAlloc(GMEM_ZEROINIT, required));
  ASSERT_NE(detail, nullptr);
  detail->cbSize = required;  // must be the structure's own size, not the buffer's
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // Two bytes less is one character short: 144 is enough for the header and a terminator but not
  // for the whole path, so the error is about the size and not about an invalid buffer.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required - 2, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required, nullptr, nullptr));
  EXPECT_EQ(std::u16string(detail->DevicePath), expected);
  EXPECT_EQ(GlobalFree(detail), nullptr);
  // A null buffer is a size query only when the stated size is 0.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 10, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

  // The second device's interface is present but not active.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &dev));
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &dev, &GUID_DEVINTERFACE_STORAGEPORT, 0, &itf));
  EXPECT_EQ(itf.Flags & SPINT_ACTIVE, 0u);
  // Without a device the set's interfaces are enumerated across its devices.
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_STORAGEPORT, 1, &itf));
  // The set holds two controllers with one interface each, so index 1 is the last valid one.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_STORAGEPORT, 2, &itf));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  itf.cbSize = 28;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_STORAGEPORT, 0, &itf));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, PropertiesAreTypedAndSized) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVINFO_DATA dev = devinfo_data();
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &dev));
  EXPECT_EQ(property(set, &dev, DEVPKEY_Device_DriverDesc), "Kavri NVMe Controller");
  // The description gives no location text. The expected string is made up of the bus, device and
  // function numbers in the "pci" entry of ctrl1.
  EXPECT_EQ(property(set, &dev, DEVPKEY_Device_LocationInfo), "PCI bus 4, device 0, function 0");
  EXPECT_EQ(property(set, &dev, DEVPKEY_Device_Parent), "PCI\\VEN_1B36&DEV_000C\\PORT0");
  EXPECT_EQ(property(set, &dev, DEVPKEY_Device_FriendlyName), "error 1168");  // ERROR_NOT_FOUND
  // Same GUID and number as the raw key in machine(). The 7 in the expected result is the property
  // type that the helper reports, not the stored value, which happens to be 7 as well.
  const DEVPROPKEY number = {DEVPKEY_Device_DeviceDesc.fmtid, 99};
  EXPECT_EQ(property(set, &dev, number), "type 7");

  DEVPROPTYPE type = 0;
  DWORD required = 0;
  // Too small on purpose: the description has 21 characters and needs 22 * 2 = 44 bytes. Type and
  // required size must be reported in spite of the failure.
  BYTE small[8];
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &dev, &DEVPKEY_Device_DriverDesc, &type, small, sizeof(small), &required, 0));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(type, DEVPROP_TYPE_STRING);
  EXPECT_EQ(required, (std::strlen("Kavri NVMe Controller") + 1) * 2);
  // The buffer is still too small here, so this also shows that the flags are checked before the
  // size.
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &dev, &DEVPKEY_Device_DriverDesc, &type, small, sizeof(small), &required, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);

  // A device that is not in the set, and a device that has gone.
  HDEVINFO other = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  // The device exists, but this set is empty, so the membership check fails with
  // ERROR_INVALID_PARAMETER, which is 87.
  EXPECT_EQ(property(other, &dev, DEVPKEY_Device_DriverDesc), "error 87");
  // Removing the device from the tree does not take it out of the set. The read passes the
  // membership check and then fails because the device no longer exists.
  ASSERT_TRUE(m_->devices().remove(u"PCI\\VEN_1B36&DEV_0010\\ctrl1"));
  EXPECT_EQ(property(set, &dev, DEVPKEY_Device_DriverDesc), "error " + std::to_string(ERROR_NO_SUCH_DEVINST));
  SetupDiDestroyDeviceInfoList(other);
  SetupDiDestroyDeviceInfoList(set);
}

// Follows the path of a client that knows only an interface path: open it, get its device, read
// the parent's id and open the parent in a second list.
TEST_F(SetupApiTest, OpenByInterfacePathThenByParentInstanceId) {
  HDEVINFO list = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  ASSERT_NE(list, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA itf = interface_data();
  std::u16string upper = sim::widen(kCtrl0Path);
  // Upper-cases the ASCII letters, 'a' (97) becoming 'A' (65), to show that the path is looked up
  // without regard to case.
  for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  // Flags of 0 let the call add the device to the empty list. The detail and property calls below
  // depend on that membership.
  ASSERT_TRUE(SetupDiOpenDeviceInterfaceW(list, upper.c_str(), 0, &itf));
  SP_DEVINFO_DATA dev = devinfo_data();
  // The size query is expected to fail; it is made for the device data, which it fills all the
  // same.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &itf, nullptr, 0, nullptr, &dev));
  ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(property(list, &dev, DEVPKEY_Device_LocationInfo), "PCI bus 3, device 0, function 0");
  const std::string parent = property(list, &dev, DEVPKEY_Device_Parent);
  ASSERT_TRUE(SetupDiDestroyDeviceInfoList(list));

  list = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVINFO_DATA port = devinfo_data();
  // Opening by instance id also adds the port to the new list, so its location can be read through
  // the same list.
  ASSERT_TRUE(SetupDiOpenDeviceInfoW(list, sim::widen(parent).c_str(), nullptr, 0, &port));
  EXPECT_EQ(property(list, &port, DEVPKEY_Device_LocationInfo), "PCI bus 0, device 1, function 0");

  EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(list, u"\\\\?\\nothing", 0, &itf));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVICE_INTERFACE);
  EXPECT_FALSE(SetupDiOpenDeviceInfoW(list, u"PCI\\NOTHING", nullptr, 0, &port));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
  ASSERT_TRUE(SetupDiDestroyDeviceInfoList(list));
}

// Checks that a device set can be released only by its own destroy call, and that this call
// releases nothing else.
TEST_F(SetupApiTest, DeviceInfoSetsAreNotHandles) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  EXPECT_FALSE(CloseHandle(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SP_DEVINFO_DATA dev = devinfo_data();
  // The error code tells the two states apart: a live empty set reports ERROR_NO_MORE_ITEMS, while
  // a destroyed one reports ERROR_INVALID_HANDLE, as checked further down.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &dev));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS) << "the set survived the refused CloseHandle";
  ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &dev));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // An event is a valid handle of another kind, so the destroy call has to reject it by type. It
  // remains open and is closed in the normal way.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

}  // namespace
