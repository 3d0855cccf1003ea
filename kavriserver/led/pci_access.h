#pragma once

// PCI configuration access through libpci: the LED manager reads and writes the Slot
// Control register of the port above each drive slot, the LED files' processor probe
// reads one byte of a processor device.
//
// One libpci access object serves the whole process. pci_lock serialises every libpci
// call on it, its creation included, and is the innermost lock of the LED code: the LED
// manager's mutex and lighter mutex may be held when it is taken, nothing is taken while
// it is held. libpci reports failures through pci_error_handler, which throws; every
// operation here catches them, logs and releases the lock.
//
// Lifetime: pci_lock and the access object are never destroyed, so objects released while
// the process exits (the LED manager's destructor puts the slots back to normal) still
// find them. Each operation frees the devices libpci scanned and its device handle before
// it returns, exceptions included, so nothing piles up from call to call.
//
// Locations are packed PCI locations (PciBdf): domain in bits 24 and up (libpci is given
// bits 24-55), bus in 16-23, device in 8-15, function in 0-7.

#include <cstdint>
#include <mutex>

#include "kavriserver/platform/nvme_discovery.h"
#include "port/pci.h"

namespace kavri {

extern std::mutex& pci_lock;

// The process's libpci access object, created on the first call: its error callback is
// pci_error_handler, and before its creation and each later use the platform points it at
// the machine's configuration spaces (kavri_pci_prepare). The caller holds pci_lock.
// Throws std::runtime_error when libpci cannot be set up; nothing is kept then, and the
// next call tries again.
pci_access* pci_access_instance();

// libpci's error callback: formats the message (at most 1023 characters), logs it at
// error level and throws std::runtime_error with the same text.
// The GNU spelling: it is part of the function type, which libpci's callback member carries.
__attribute__((noreturn)) void pci_error_handler(char* format, ...);

// 0 and the PCI Express capability of the device at `location` (its `next` cleared: the
// record outlives the device's list); -1 when the device has none, nothing answers there,
// or libpci fails (logged). Rescans the buses. Takes pci_lock.
int pci_find_pcie_cap(PciBdf location, pci_cap* cap);

// The register of `width` bytes (1, 2 or 4) at `offset`, zero-extended. 0 after any
// failure: another width ("Not a supported width: {}"), nothing at the location, a libpci
// error (an unaligned offset among them); each logged. Rescans the buses. Takes pci_lock.
uint32_t pci_config_read(PciBdf location, uint32_t offset, int width);

// Writes `value` with `width` bytes at `offset`. Unless `mask` is all ones, the current
// contents are read first and value |= current & ~mask, so bits outside the mask are
// kept; bits of `value` outside the mask are written as they are. Another width, nothing
// at the location or a libpci error: logged, nothing written. No bus scan. Takes pci_lock.
void pci_config_write(PciBdf location, uint32_t offset, uint32_t mask, uint32_t value, int width);

// A libpci handle on the device at one location (no bus scan), freed when the object goes.
// For code that reads through the access object itself. The caller holds pci_lock for the
// object's whole life; construction may throw as libpci does.
class PciDeviceHandle {
 public:
  PciDeviceHandle(pci_access* access, PciBdf location);
  ~PciDeviceHandle();
  PciDeviceHandle(const PciDeviceHandle&) = delete;
  PciDeviceHandle& operator=(const PciDeviceHandle&) = delete;

  pci_dev* get() const { return dev_; }
  // False when nothing answers at the location: its vendor id reads all ones, as every
  // register of an absent device does (libpci reports no error for those reads).
  bool present() const;

 private:
  pci_dev* dev_;
};

}  // namespace kavri
