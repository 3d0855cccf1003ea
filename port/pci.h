#pragma once

// PCI configuration space through libpci. The product calls kavri_pci_prepare with
// pci_lock held before each use of its one libpci access object, its creation (before
// pci_init) included. On Windows libpci's own method is the right one and nothing is
// done. Here the configuration spaces are the simulated machine's: libpci's Linux sysfs
// method is pointed at the current machine's tree, so the access object follows whatever
// machine is current, and never reaches the host's devices.

extern "C" {
#include <pci/pci.h>
}

#ifdef _WIN32

inline void kavri_pci_prepare(pci_access*) {}

#else

#include <string>

#include "sim/machine/machine.h"
#include "sim/pci/pci_config.h"

inline void kavri_pci_prepare(pci_access* access) {
  access->method = PCI_ACCESS_SYS_BUS_PCI;
  std::string path = sim::current()->pci().sysfs_path();
  char name[] = "sysfs.path";
  // libpci copies the value. Without the parameter libpci would read the host's devices:
  // fail through the access object's error callback (which the caller has set) instead.
  if (pci_set_param(access, name, path.data()) != 0) {
    char format[] = "%s";
    char message[] = "libpci has no sysfs.path parameter";
    access->error(format, message);
  }
}

#endif
