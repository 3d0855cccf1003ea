/*
 * Reads, writes and searches PCI configuration space through one libpci access object shared by
 * the process. Each public operation takes pci_lock, obtains the access object, opens a handle on
 * the location and checks that a device answers before it touches a register. A libpci failure
 * becomes an exception in pci_error_handler; unwinding frees the handle and any scanned devices
 * while the lock is still held, and the operation's own catch turns it into a log line and a
 * failure result.
 */
#include "kavriserver/led/pci_access.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

namespace kavri {

// Never destroyed (see the header): a static initialiser makes it before the program's
// entry, and it stays while anything may still run at exit.
std::mutex& pci_lock = *new std::mutex;

namespace {

pci_access* g_access = nullptr;  // guarded by pci_lock; never released

constexpr unsigned kPcieCapId = 0x10;

// The cut to 32 bits drops anything above bit 55 of the location; 0x10000030000 gives domain
// 0x10000.
int domain_of(PciBdf location) { return static_cast<int>(static_cast<uint32_t>(location >> 24)); }

// Frees, when it goes, whatever pci_scan_bus linked into the access object, so that every
// operation starts and ends with an empty list, also when the scan failed halfway.
class ScannedDevices {
 public:
  explicit ScannedDevices(pci_access* access) : access_(access) {}
  ~ScannedDevices() {
    pci_dev* d = access_->devices;
    access_->devices = nullptr;
    while (d != nullptr) {
      // The link is read before the free, because the record holding it is gone afterwards.
      pci_dev* next = d->next;
      pci_free_dev(d);
      d = next;
    }
  }
  ScannedDevices(const ScannedDevices&) = delete;
  ScannedDevices& operator=(const ScannedDevices&) = delete;

 private:
  pci_access* access_;
};

// Has to be checked before the two helpers below, whose default branch treats every other width as
// 4.
bool supported(int width) { return width == 1 || width == 2 || width == 4; }

uint32_t read_register(pci_dev* dev, int pos, int width) {
  switch (width) {
    case 1:
      return pci_read_byte(dev, pos);
    case 2:
      return pci_read_word(dev, pos);
    default:
      return pci_read_long(dev, pos);
  }
}

int write_register(pci_dev* dev, int pos, int width, uint32_t value) {
  switch (width) {
    case 1:
      return pci_write_byte(dev, pos, static_cast<u8>(value));
    case 2:
      return pci_write_word(dev, pos, static_cast<u16>(value));
    default:
      return pci_write_long(dev, pos, value);
  }
}

}  // namespace

void pci_error_handler(char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  spdlog::error("{}", text);
  // libpci expects its error callback not to return, so leaving by exception is what keeps it from
  // carrying on after a failure.
  throw std::runtime_error(text);
}

pci_access* pci_access_instance() {
  if (g_access == nullptr) {
    pci_access* access = pci_alloc();
    // Set before pci_init, so that a failure during setup throws and does not reach libpci's
    // default handler, which ends the process.
    access->error = pci_error_handler;
    try {
      kavri_pci_prepare(access);
      pci_init(access);
    } catch (...) {
      pci_cleanup(access);
      throw;
    }
    // Stored only after setup has succeeded, so a half-initialised object is never handed out.
    g_access = access;
    return g_access;
  }
  kavri_pci_prepare(g_access);
  return g_access;
}

// pci_get_dev makes a record for a location whether or not a device is there, which is why callers
// test present() before using it.
PciDeviceHandle::PciDeviceHandle(pci_access* access, PciBdf location)
    : dev_(pci_get_dev(access, domain_of(location), static_cast<int>((location >> 16) & 0xFF),
                       static_cast<int>((location >> 8) & 0xFF), static_cast<int>(location & 0xFF))) {}

PciDeviceHandle::~PciDeviceHandle() { pci_free_dev(dev_); }

bool PciDeviceHandle::present() const { return pci_read_word(dev_, PCI_VENDOR_ID) != 0xFFFF; }

int pci_find_pcie_cap(PciBdf location, pci_cap* cap) {
  try {
    std::lock_guard<std::mutex> lock(pci_lock);
    pci_access* access = pci_access_instance();
    // Declared before the scan so that a scan that throws is cleaned up too, and after the lock so
    // that the list is freed under it.
    ScannedDevices scanned(access);
    pci_scan_bus(access);
    PciDeviceHandle dev(access, location);
    if (!dev.present()) return -1;
    const pci_cap* found = pci_find_cap(dev.get(), kPcieCapId, PCI_CAP_NORMAL);
    if (found == nullptr) return -1;
    *cap = *found;
    cap->next = nullptr;
    return 0;
  } catch (const std::runtime_error& e) {
    spdlog::error("{}", e.what());
    return -1;
  }
}

uint32_t pci_config_read(PciBdf location, uint32_t offset, int width) {
  try {
    std::lock_guard<std::mutex> lock(pci_lock);
    pci_access* access = pci_access_instance();
    ScannedDevices scanned(access);
    pci_scan_bus(access);
    PciDeviceHandle dev(access, location);
    if (!supported(width)) {
      spdlog::error("Not a supported width: {}", width);
      return 0;
    }
    if (!dev.present()) {
      spdlog::error("No PCI device at {}", pci_location_text(location));
      return 0;
    }
    return read_register(dev.get(), static_cast<int>(offset), width);
  } catch (const std::runtime_error& e) {
    spdlog::error("{}", e.what());
    return 0;
  }
}

void pci_config_write(PciBdf location, uint32_t offset, uint32_t mask, uint32_t value, int width) {
  try {
    std::lock_guard<std::mutex> lock(pci_lock);
    pci_access* access = pci_access_instance();
    PciDeviceHandle dev(access, location);
    if (!supported(width)) {
      spdlog::error("Not a supported width: {}", width);
      return;
    }
    if (!dev.present()) {
      spdlog::error("No PCI device at {}", pci_location_text(location));
      return;
    }
    const int pos = static_cast<int>(offset);
    // With mask 0x03C0, value 0x0040 and current contents 0x07F1, the kept bits are 0x0431 and
    // 0x0471 is written. The lock covers both the read and the write, so no other operation here
    // can come between them.
    if (static_cast<int32_t>(mask) != -1) value |= read_register(dev.get(), pos, width) & ~mask;
    // libpci's write functions return zero on failure, the reverse of the usual convention.
    if (write_register(dev.get(), pos, width, value) == 0) {
      spdlog::error("Failed to write PCI config of {} at {:#x}", pci_location_text(location), offset);
    }
  } catch (const std::runtime_error& e) {
    spdlog::error("{}", e.what());
  }
}

}  // namespace kavri
