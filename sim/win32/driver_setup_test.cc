/*
 * Drives the driver list calls and DiInstallDevice against a simulated machine, as a client
 * program would. One test walks the whole protocol on a controller: enumerate before a build,
 * build, enumerate with details, try a forged entry, destroy. The other installs drivers, shuts
 * the machine down and starts a new one on the same root to see which bindings were kept. Both
 * reach devices through a small holder that opens a set from an interface path, and the
 * Windows-style calls act on whichever machine is currently installed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/description.h"
#include "sim/machine/machine.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/win32/win32.h"

namespace sim {
namespace {

// A device information set holding the device of one interface path.
struct OpenDevice {
  // The detail call passes no buffer, since it is made just to fill `device`; its result is not
  // looked at. `ok` reports the opening of the interface alone, so tests assert it before using
  // the device.
  explicit OpenDevice(const std::u16string& path) {
    set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof(itf);
    ok = SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &itf) != FALSE;
    device.cbSize = sizeof(device);
    SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, nullptr, &device);
  }
  ~OpenDevice() { SetupDiDestroyDeviceInfoList(set); }
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA device{};
  bool ok = false;
};

// Relies on the zero that ends Description.
std::string description_of(const SP_DRVINFO_DATA_W& d) { return narrow(std::u16string(d.Description)); }

TEST(DriverSetupTest, CompatibleDriverListProtocol) {
  ScopedMachine m;
  OpenDevice c(m->storage().controller_path(0));
  ASSERT_TRUE(c.ok);
  SP_DRVINFO_DATA_W driver{};
  driver.cbSize = sizeof(driver);
  // No list yet.
  EXPECT_FALSE(SetupDiEnumDriverInfoW(c.set, &c.device, SPDIT_COMPATDRIVER, 0, &driver));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(SetupDiBuildDriverInfoList(c.set, &c.device, SPDIT_COMPATDRIVER));
  // The list exists now, so the size is the one thing wrong and the error must name it.
  driver.cbSize = 100;
  EXPECT_FALSE(SetupDiEnumDriverInfoW(c.set, &c.device, SPDIT_COMPATDRIVER, 0, &driver));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

  std::vector<std::string> names;
  std::vector<std::string> infs;
  driver.cbSize = sizeof(driver);
  // The structure is reused from one index to the next, which works because the call restores
  // cbSize. The error checked after the loop is that of the enumeration call that ended it.
  for (DWORD i = 0; SetupDiEnumDriverInfoW(c.set, &c.device, SPDIT_COMPATDRIVER, i, &driver); ++i) {
    names.push_back(description_of(driver));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(c.set, &c.device, &driver, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // 13 characters plus two terminators make 15 WCHARs.
    const DWORD hwid = static_cast<DWORD>((std::strlen("PCI\\CC_010802") + 2) * sizeof(WCHAR));
    EXPECT_EQ(required, offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + hwid);
    // The bare structure: the fixed part, and the hardware ids do not fit.
    std::vector<uint8_t> storage(required, 0xEE);
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(storage.data());
    // The buffer is large enough here; just the declared structure size is off.
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W) - 8;
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(c.set, &c.device, &driver, detail, required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    // Large enough for the structure but not for the id, so the call fails and yet must have
    // filled the description checked below.
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(c.set, &c.device, &driver, detail, sizeof(*detail), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(narrow(std::u16string(detail->DrvDescription)), names.back());
    ASSERT_TRUE(SetupDiGetDriverInfoDetailW(c.set, &c.device, &driver, detail, required, nullptr));
    infs.push_back(narrow(std::u16string(detail->InfFileName)));
    EXPECT_EQ(narrow(std::u16string(detail->HardwareID)), "PCI\\CC_010802");
    // The buffer started as 0xEE bytes, so a zero here was written by the call.
    EXPECT_EQ(detail->HardwareID[std::strlen("PCI\\CC_010802") + 1], 0);  // the list's end
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{"Standard NVM Express Controller", "Kavri NVMe Controller"}));
  EXPECT_EQ(infs, (std::vector<std::string>{"C:\\Windows\\INF\\stornvme.inf", "C:\\Windows\\INF\\oem42.inf"}));

  // A driver the list does not hold is not installed.
  SP_DRVINFO_DATA_W forged = driver;
  // The enumeration that ended the loop left the structure alone, so it still holds the second
  // entry. 7 lies beyond the two drivers of the list.
  forged.Reserved = 7;
  // Starts as TRUE to show that the failing call clears it.
  BOOL reboot = TRUE;
  EXPECT_FALSE(DiInstallDevice(nullptr, c.set, &c.device, &forged, 0, &reboot));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(reboot);

  ASSERT_TRUE(SetupDiDestroyDriverInfoList(c.set, &c.device, SPDIT_COMPATDRIVER));
  EXPECT_FALSE(SetupDiEnumDriverInfoW(c.set, &c.device, SPDIT_COMPATDRIVER, 0, &driver));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

  // A disk has no compatible driver here.
  OpenDevice disk(m->storage().scsi_disk_path(0));
  ASSERT_TRUE(disk.ok);
  // Building succeeds for a device without drivers; the empty list shows at the first enumeration.
  ASSERT_TRUE(SetupDiBuildDriverInfoList(disk.set, &disk.device, SPDIT_COMPATDRIVER));
  EXPECT_FALSE(SetupDiEnumDriverInfoW(disk.set, &disk.device, SPDIT_COMPATDRIVER, 0, &driver));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SetupDiDestroyDriverInfoList(disk.set, &disk.device, SPDIT_COMPATDRIVER);
}

// Installs the compatible driver at `index` on controller `c`.
void install(Machine& m, size_t c, DWORD index, BOOL* reboot) {
  OpenDevice d(m.storage().controller_path(c));
  // A fatal assertion leaves this helper but not the test that called it, so the caller's own
  // checks still run afterwards.
  ASSERT_TRUE(d.ok);
  ASSERT_TRUE(SetupDiBuildDriverInfoList(d.set, &d.device, SPDIT_COMPATDRIVER));
  SP_DRVINFO_DATA_W driver{};
  driver.cbSize = sizeof(driver);
  ASSERT_TRUE(SetupDiEnumDriverInfoW(d.set, &d.device, SPDIT_COMPATDRIVER, index, &driver));
  ASSERT_TRUE(DiInstallDevice(nullptr, d.set, &d.device, &driver, 0, reboot));
  SetupDiDestroyDriverInfoList(d.set, &d.device, SPDIT_COMPATDRIVER);
}

// The device and its description property must exist, as neither lookup is checked, and the
// property's bytes must be zero-terminated UTF-16.
std::string driver_desc(Machine& m, size_t c) {
  const auto info = m.devices().find_device(m.storage().controller_instance_id(c));
  const auto v = m.devices().property(info->devinst, DEVPKEY_Device_DriverDesc);
  return narrow(std::u16string(reinterpret_cast<const char16_t*>(v->bytes.data())));
}

TEST(DriverSetupTest, AnInstalledDriverSurvivesARestart) {
  std::string root;
  {
    // Lends its root as a unique name; the test works in a folder of its own beside it, which it
    // removes at the end.
    ScopedMachine first;
    root = first.root() + "-restart";
    std::filesystem::create_directories(root);
  }
  Machine::Options options;
  options.description = &default_description();
  options.virtual_time = true;
  std::string error;
  {
    auto m = Machine::create(root, options, &error);
    ASSERT_TRUE(m) << error;
    // The qualified sim::install makes m the current machine and returns the previous one, to be
    // put back later. The unqualified install below is the helper that installs a driver.
    auto previous = sim::install(m);
    BOOL reboot = TRUE;
    // Entry 1 is the second compatible driver, the one that binds the controller to raid.
    install(*m, 2, 1, &reboot);
    EXPECT_FALSE(reboot);
    EXPECT_TRUE(m->nvme().bound_to_raid(2));
    EXPECT_EQ(driver_desc(*m, 2), "Kavri NVMe Controller");
    m->storage().set_install_needs_reboot(true);
    install(*m, 3, 1, &reboot);
    EXPECT_TRUE(reboot);
    // Controller 3 changes twice, so the restart must show the last binding and not the first.
    install(*m, 3, 0, &reboot);  // and back
    m->shut_down();
    sim::install(previous);
  }
  {
    // Starts again from the same root without passing default_description(), after the first
    // machine was shut down.
    auto m = Machine::create(root, Machine::Options{nullptr, true}, &error);
    ASSERT_TRUE(m) << error;
    auto previous = sim::install(m);
    EXPECT_TRUE(m->nvme().bound_to_raid(2));
    EXPECT_FALSE(m->nvme().bound_to_raid(3));
    EXPECT_EQ(driver_desc(*m, 2), "Kavri NVMe Controller");
    EXPECT_EQ(driver_desc(*m, 3), "Standard NVM Express Controller");
    // Its disk is still gone.
    const auto itf = m->devices().find_interface(m->storage().nvme_disk_path(2));
    ASSERT_TRUE(itf.has_value());
    // The interface of the disk behind controller 2 is still known, but marked as not present.
    EXPECT_FALSE(itf->device_present);
    m->shut_down();
    sim::install(previous);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace sim
