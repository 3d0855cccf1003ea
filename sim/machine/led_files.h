#pragma once

// The LED files an installation of the product carries for the machine it runs on: under
// the LED folder, vendor.yaml listing the machine's maker (folder "sim"), sim\default.yaml,
// and sim\<model>.yaml with one led_bdf entry per slot port, so the product finds its
// slots. Written only when vendor.yaml is missing (a root keeps the files it has), and
// only for a machine with a maker and a model; files for other servers are not carried.

#include <string>
#include <vector>

#include "sim/machine/storage_description.h"
#include "sim/pci/pci_config.h"

namespace sim {

// False with a reason when a file cannot be written.
bool write_led_files(const std::string& led_conf_dir, const SystemInfoDesc& info,
                     const std::vector<PciAddress>& slot_ports, std::string* error);

}  // namespace sim
