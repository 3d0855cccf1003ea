/*
 * Runs list_disk_info against simulated machines and checks what ends up in the two maps and what
 * the three record readers make of it. A test describes its machine in JSON, and the ScopedMachine
 * made from that must exist before the listing is called. Expected disk paths are asked of the
 * machine itself, so the checks do not depend on how the simulator spells them. Covered are single
 * and multiple namespaces, a shared NQN and disks that fail a lookup.
 */
#include "kavriserver/platform/nvme_inventory.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_machine_test_util.h"
#include "kavriserver/platform/nvme_binding.h"
#include "sim/machine/description.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using test_util::LogCapture;

using test_util::nvme_controller;

// A description with nothing but its format has no controllers; that is a success with empty maps,
// not an error.
TEST(NvmeInventoryTest, EmptyMachineAndEmptyRecord) {
  sim::ScopedMachine m(json{{"format", 1}});
  NvmeInventory inventory;
  EXPECT_EQ(list_disk_info(&inventory), 0);
  EXPECT_TRUE(inventory.ctrls.empty());
  EXPECT_TRUE(inventory.ns_ids.empty());

  // With no path entry the readers fall back to "" and -1, and the scan for "pcie" finds nothing,
  // which counts as having no PCIe controller.
  const NvmeCtrlInfo none;
  EXPECT_EQ(disk_first_ctrl_name(none), "");
  EXPECT_EQ(disk_first_ctrl_numa(none), -1);
  EXPECT_TRUE(disk_has_no_pcie_ctrl(none));
}

TEST(NvmeInventoryTest, InboxDisksWithTheirControllers) {
  json d = sim::default_description();
  // NUMA node 1 and the 4096-byte blocks set next differ from the helper's 0 and 512, and bus 0x3B
  // has a hexadecimal letter, so a default value or decimal formatting would show up in the checks
  // below.
  d["nvme_controllers"][1] = nvme_controller(0x3B, "KVSIM0002", "nqn.2024-01.org.kavri.sim:nvme:KVSIM0002", 1);
  d["nvme_controllers"][1]["namespaces"][0]["lba_shift"] = 12;
  sim::ScopedMachine m(d);
  ASSERT_EQ(bind_nvme_by_nqn(m->nvme().nqn(3)), 0);  // a bound controller is no disk

  NvmeInventory inventory;
  ASSERT_EQ(list_disk_info(&inventory), 0);
  // One fewer than the machine has, for the controller just bound to the RAID driver. The ns_ids
  // count below is the same because the remaining controllers have one namespace apiece.
  ASSERT_EQ(inventory.ctrls.size(), m->nvme().size() - 1);
  EXPECT_EQ(inventory.ctrls.count(m->nvme().nqn(3)), 0u);
  EXPECT_EQ(inventory.ns_ids.size(), m->nvme().size() - 1);

  const auto it = inventory.ctrls.find(m->nvme().nqn(1));
  ASSERT_NE(it, inventory.ctrls.end());
  const NvmeCtrlInfo& info = it->second;
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.nqn, "nqn.2024-01.org.kavri.sim:nvme:KVSIM0002");
  EXPECT_EQ(info.serial, "KVSIM0002           ");  // as Identify stores it
  EXPECT_EQ(info.serial.size(), 20u);
  EXPECT_EQ(info.fw_rev.size(), 8u);
  EXPECT_FALSE(info.model.empty());
  EXPECT_NE(info.model.back(), ' ');  // the disk's product id replaces the padded model
  ASSERT_EQ(info.namespaces.size(), 1u);
  const NvmeNsInfo& ns = info.namespaces.at(1);
  EXPECT_EQ(ns.kind, "ns");
  EXPECT_EQ(ns.nsid, 1);
  // 2048 blocks with a shift of 12 make 8,388,608 bytes; 512-byte blocks would give 1,048,576.
  EXPECT_EQ(ns.size, 2048u * 4096);
  EXPECT_EQ(ns.dev_path, sim::narrow(m->storage().nvme_disk_path(1)));
  EXPECT_EQ(ns.wwid.rfind("eui.", 0), 0u);
  ASSERT_EQ(info.paths.size(), 1u);
  const NvmeCtrlPath& ctrl = info.paths.at("ctrl");
  EXPECT_EQ(ctrl.kind, "ctrl");
  EXPECT_EQ(ctrl.location, "00000:3b:00.0");
  EXPECT_EQ(ctrl.transport, "pcie");
  // The controller record carries the disk's path, not a controller interface path, because
  // list_disk_info identifies the controller through the disk.
  EXPECT_EQ(ctrl.dev_path, ns.dev_path);
  EXPECT_EQ(ctrl.numa_node, 1);
  EXPECT_EQ(inventory.ns_ids.at(ns.wwid), std::make_pair(info.nqn, 1));

  EXPECT_EQ(disk_first_ctrl_name(info), "00000:3b:00.0");
  EXPECT_EQ(disk_first_ctrl_numa(info), 1);
  EXPECT_FALSE(disk_has_no_pcie_ctrl(info));
  // The copy differs in its transport alone, so the changed answer comes from that field.
  NvmeCtrlInfo fabric = info;
  fabric.paths.at("ctrl").transport = "tcp";
  EXPECT_TRUE(disk_has_no_pcie_ctrl(fabric));
}

// A controller's namespaces are disks of their own: each is filed under the namespace id
// whose EUI-64 its WWID names, whatever order the disks are listed in.
TEST(NvmeInventoryTest, EachNamespaceDiskIsFiledUnderItsOwnId) {
  const std::string nqn = "nqn.2024-01.org.kavri.sim:nvme:three";
  json ctrl = nvme_controller(1, "THREE", nqn);
  // Three different block counts let a disk filed under the wrong id show by its size.
  ctrl["namespaces"] = json::array({json{{"blocks", 2048}}, json{{"blocks", 4096}}, json{{"blocks", 8192}}});
  sim::ScopedMachine m(json{{"format", 1}, {"nvme_controllers", json::array({ctrl})}});
  NvmeInventory inventory;
  ASSERT_EQ(list_disk_info(&inventory), 0);
  ASSERT_EQ(inventory.ctrls.size(), 1u);
  const NvmeCtrlInfo& info = inventory.ctrls.at(nqn);
  ASSERT_EQ(info.namespaces.size(), 3u);
  ASSERT_EQ(inventory.ns_ids.size(), 3u);
  for (int nsid = 1; nsid <= 3; ++nsid) {
    SCOPED_TRACE(nsid);
    const NvmeNsInfo& ns = info.namespaces.at(nsid);
    EXPECT_EQ(ns.nsid, nsid);
    // The shift reproduces the block counts above: 1024 << 1 is 2048, << 2 is 4096 and << 3 is
    // 8192, in blocks of 512 bytes.
    EXPECT_EQ(ns.size, (uint64_t{1024} << nsid) * 512);
    EXPECT_EQ(ns.dev_path, sim::narrow(m->storage().nvme_namespace_disk_path(0, static_cast<uint32_t>(nsid))));
    EXPECT_EQ(inventory.ns_ids.at(ns.wwid), std::make_pair(nqn, nsid));
  }
}

TEST(NvmeInventoryTest, DuplicateNqnsShareOneEntry) {
  const std::string nqn = "nqn.2024-01.org.kavri.sim:nvme:twin";
  sim::ScopedMachine m(json{{"format", 1},
                            {"nvme_controllers", json::array({nvme_controller(1, "TWIN1", nqn), nvme_controller(2, "TWIN2", nqn)})}});
  NvmeInventory inventory;
  ASSERT_EQ(list_disk_info(&inventory), 0);
  // ctrls is keyed by NQN and merges the twins, while ns_ids is keyed by WWID and keeps both
  // disks, which point to the same NQN and namespace 1.
  ASSERT_EQ(inventory.ctrls.size(), 1u);
  ASSERT_EQ(inventory.ns_ids.size(), 2u);
  for (const auto& [wwid, owner] : inventory.ns_ids) EXPECT_EQ(owner, std::make_pair(nqn, 1)) << wwid;
  // The entry holds the namespace of the disk listed last (disk paths in order).
  const std::string last = std::max(sim::narrow(m->storage().nvme_disk_path(0)),
                                    sim::narrow(m->storage().nvme_disk_path(1)));
  const NvmeCtrlInfo& info = inventory.ctrls.at(nqn);
  EXPECT_EQ(info.namespaces.at(1).dev_path, last);
  EXPECT_EQ(info.paths.at("ctrl").dev_path, last);
  EXPECT_EQ(inventory.ns_ids.at(info.namespaces.at(1).wwid), std::make_pair(nqn, 1));
}

TEST(NvmeInventoryTest, ADiskThatCannotBeLocatedOrIdentifiedIsLeftOut) {
  sim::ScopedMachine m(json{{"format", 1},
                            {"nvme_controllers", json::array({nvme_controller(1, "A1", "nqn.2024-01.org.x:a"),
                                                              nvme_controller(2, "B2", "nqn.2024-01.org.x:b"),
                                                              nvme_controller(3, "C3", "nqn.2024-01.org.x:c")})}});
  // Controller 0's location is no text; controller 2's disk does not open.
  m->devices().set_property(m->storage().controller_instance_id(0), DEVPKEY_Device_LocationInfo,
                            sim::PropertyValue{DEVPROP_TYPE_UINT32, {1, 0, 0, 0}});
  m->devices().set_interface_active(m->storage().nvme_disk_path(2), false);
  LogCapture log;
  NvmeInventory inventory;
  ASSERT_EQ(list_disk_info(&inventory), 0);
  ASSERT_EQ(inventory.ctrls.size(), 1u);
  EXPECT_EQ(inventory.ctrls.begin()->first, "nqn.2024-01.org.x:b");
  EXPECT_EQ(inventory.ns_ids.size(), 1u);
  // The two failures log at different levels: a location that cannot be read is a warning, a disk
  // that cannot be identified a debug message.
  EXPECT_TRUE(log.has(spdlog::level::warn, "Failed to get slot bdf: nqn.2024-01.org.x:a"));
  EXPECT_TRUE(log.has(spdlog::level::debug,
                      "Failed to identify nvme ctrl/ns: " + sim::narrow(m->storage().nvme_disk_path(2))));
}

}  // namespace
}  // namespace kavri
