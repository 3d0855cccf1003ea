#pragma once

// Test support: the machine-description entry of one simulated NVMe controller.

#include <nlohmann/json.hpp>

#include <string>

namespace kavri::test_util {

// A controller in the slot on PCI bus `bus`, with one 1 MiB namespace of 512-byte blocks.
inline nlohmann::json nvme_controller(int bus, const std::string& serial, const std::string& subnqn, int numa = 0) {
  return nlohmann::json{{"serial", serial},
                        {"subnqn", subnqn},
                        {"pci", {{"segment", 0}, {"bus", bus}, {"device", 0}, {"function", 0}}},
                        {"numa_node", numa},
                        {"namespaces", nlohmann::json::array({nlohmann::json{{"blocks", 2048}, {"lba_shift", 9}}})}};
}

}  // namespace kavri::test_util
