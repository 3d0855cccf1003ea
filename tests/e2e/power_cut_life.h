#pragma once

// The machine of the power-cut test of drive groups, shared by the test and its life binary
// (power_cut_life.cc): NVMe controllers whose namespaces are image files on the machine root
// (512-byte sectors, the volatile write cache present and on, each of its own size), and what
// the lives agree on.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/service/api_service_test_util.h"

namespace kavri::power_cut_life {

// A life that ends in a cut exits with this; a life that checks, 0 when every property held.
inline constexpr int kCutExit = 42;

inline constexpr uint32_t kControllers = 6;
// 512-byte sectors of a member's namespace: the RAID driver keeps its last 64 MiB, the rest
// (64 MiB, long enough a resync for a life to cut in it) goes to the group.
inline constexpr uint64_t kMemberSectors = 128ull << 11;
inline constexpr uint64_t kMemberDataBytes = 64ull << 20;
inline constexpr uint32_t kSectorBytes = 512;           // a member LBA
inline constexpr uint64_t kVdBlocks = 1024;             // 4 KiB blocks of the virtual drive

inline std::string serial(uint32_t i) { return "PCUT" + std::to_string(i); }
inline std::string nqn(uint32_t i) { return "nqn.2024-01.org.kavri.test:pc:" + serial(i); }
inline std::string image_path(uint32_t i) { return "nvme/pc" + std::to_string(i) + ".img"; }

inline nlohmann::json machine_description() {
  return test_util::gpu_machine_description([](nlohmann::json& d) {
    nlohmann::json ctrls = nlohmann::json::array();
    for (uint32_t i = 0; i < kControllers; ++i) {
      nlohmann::json c = test_util::nvme_controller(0x21 + static_cast<int>(i), serial(i), nqn(i), kMemberSectors, 9);
      c["volatile_write_cache"] = true;
      c["write_cache_enabled"] = true;
      // Each destages under pressure at its own moments, so that a cut finds the copies of a
      // block apart, as drives of one group are.
      c["write_cache_limit"] = (32 + 64 * i) << 10;
      c["namespaces"][0]["image"] = image_path(i);
      ctrls.push_back(c);
    }
    d["nvme_controllers"] = ctrls;
    d["raid_driver"]["processors"] = 8;
    d["raid_driver"]["kernel_pool_pages"] = 16384;
  });
}

// Takes controller `i` out of the description on `root`: a drive pulled while the power was off.
inline void pull_controller(const std::string& root, uint32_t i) {
  const std::filesystem::path path = std::filesystem::path(root) / "sim" / "machine.json";
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  nlohmann::json machine = nlohmann::json::parse(text.str());
  auto& list = machine.at("nvme_controllers");
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->value("serial", "") == serial(i)) {
      list.erase(it);
      break;
    }
  }
  std::ofstream(path) << machine.dump(2);
}

}  // namespace kavri::power_cut_life
