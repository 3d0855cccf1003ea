#include "kavriserver/service/device_listings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/api_server.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_machine_test_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/service_test_doubles.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using test_util::LogCapture;

// A managed drive as the listings see it: its guid (the service map's key), type and path.
class ListedDrive : public test_util::StubDrive {
 public:
  ListedDrive(const std::string& id, kvapi::PhysicalDriveType type, const std::string& path, int32_t drive_state)
      : StubDrive(record(id, type)) {
    devpath = path;
    state = drive_state;
  }

 private:
  static kvapi::PhysicalDriveConfig record(const std::string& id, kvapi::PhysicalDriveType type) {
    kvapi::PhysicalDriveConfig cfg;
    cfg.set_guid(id);
    cfg.set_pd_type(type);
    cfg.set_dg_id(-1);
    return cfg;
  }
};

void add_managed(PdMap& pds, const std::string& id, kvapi::PhysicalDriveType type, const std::string& path,
                 int32_t drive_state = kvapi::PDS_ONLINE) {
  auto pd = std::make_shared<ListedDrive>(id, type, path, drive_state);
  ASSERT_EQ(pd->guid, id);
  ASSERT_EQ(pd->pd_type, type);
  pds[pd->guid] = pd;
}

// ---- The selection over built inventories ----------------------------------------------------

// A controller entry with namespaces {nsid, WWID}; transport "" means no controller path.
NvmeCtrlInfo ctrl(const std::string& nqn, const std::string& transport,
                  const std::vector<std::pair<int, std::string>>& namespaces) {
  NvmeCtrlInfo info;
  info.nqn = nqn;
  info.model = "model of " + nqn;
  for (const auto& [nsid, wwid] : namespaces) {
    info.namespaces[nsid] = NvmeNsInfo{"ns", nsid, wwid, 1u << 20, "disk:" + wwid};
  }
  if (!transport.empty()) info.paths["ctrl"] = NvmeCtrlPath{"ctrl", "00000:01:00.0", transport, "ctrl:" + nqn, 0};
  return info;
}

NvmeInventory inventory_of(const std::vector<NvmeCtrlInfo>& ctrls) {
  NvmeInventory inventory;
  for (const NvmeCtrlInfo& c : ctrls) {
    inventory.ctrls[c.nqn] = c;
    for (const auto& [nsid, ns] : c.namespaces) inventory.ns_ids[ns.wwid] = {c.nqn, nsid};
  }
  return inventory;
}

// Rows the platform's inventory cannot give (it records one namespace and a "pcie" path per
// controller) are built here: several namespaces, fabric transports, no path at all.
TEST(NvmeSelectionTest, TableOverBuiltInventories) {
  struct Row {
    const char* name;
    std::vector<NvmeCtrlInfo> ctrls;
    std::set<std::string> system;
    std::set<std::string> managed;
    std::vector<std::string> expected;  // "id disk-path", in listing order
  };
  const std::vector<Row> rows = {
      {"empty", {}, {}, {}, {}},
      {"a PCIe controller is named by its NQN; one with two namespaces is never offered",
       {ctrl("nqn.a", "pcie", {{1, "eui.a1"}}), ctrl("nqn.b", "pcie", {{1, "eui.b1"}, {2, "eui.b2"}})},
       {},
       {},
       {"nqn.a disk:eui.a1"}},
      {"a fabric controller with two namespaces gives both, by WWID, in id order",
       {ctrl("nqn.f", "tcp", {{2, "eui.f2"}, {1, "eui.f1"}})},
       {},
       {},
       {"eui.f1 disk:eui.f1", "eui.f2 disk:eui.f2"}},
      {"a controller without any path counts as fabric",
       {ctrl("nqn.n", "", {{1, "eui.n1"}, {2, "eui.n2"}})},
       {},
       {},
       {"eui.n1 disk:eui.n1", "eui.n2 disk:eui.n2"}},
      {"controllers in NQN order",
       {ctrl("nqn.c", "pcie", {{1, "eui.c1"}}), ctrl("nqn.a", "rdma", {{1, "eui.a1"}}),
        ctrl("nqn.b", "pcie", {{1, "eui.b1"}})},
       {},
       {},
       {"eui.a1 disk:eui.a1", "nqn.b disk:eui.b1", "nqn.c disk:eui.c1"}},
      {"the system disk's NQN and WWID are left out",
       {ctrl("nqn.sys", "pcie", {{1, "eui.sys1"}}), ctrl("nqn.a", "pcie", {{1, "eui.a1"}}),
        ctrl("nqn.f", "tcp", {{1, "eui.fsys"}, {2, "eui.f2"}})},
       {"nqn.sys", "eui.sys1", "eui.fsys"},
       {},
       {"nqn.a disk:eui.a1", "eui.f2 disk:eui.f2"}},
      {"a managed NQN or fabric WWID is left out",
       {ctrl("nqn.m", "pcie", {{1, "eui.m1"}}), ctrl("nqn.a", "pcie", {{1, "eui.a1"}}),
        ctrl("nqn.f", "tcp", {{1, "eui.f1"}, {2, "eui.f2"}})},
       {},
       {"nqn.m", "eui.f1"},
       {"nqn.a disk:eui.a1", "eui.f2 disk:eui.f2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const NvmeInventory inventory = inventory_of(row.ctrls);
    PdMap pds;
    for (const std::string& id : row.managed) {
      const bool fabric = id.rfind("eui.", 0) == 0;
      add_managed(pds, id, fabric ? kvapi::PDT_NVME_FABRIC_NS : kvapi::PDT_NVME_PCI, "path of " + id);
    }
    std::vector<std::string> listed;
    for (const NvmeListEntry& e : select_nvme_namespaces(inventory, row.system, pds)) {
      listed.push_back(e.id + " " + e.ns->dev_path);
      // The entry points into the inventory: the controller that holds the namespace.
      EXPECT_EQ(&e.ctrl->namespaces.at(e.ns->nsid), e.ns) << e.id;
      EXPECT_EQ(&inventory.ctrls.at(e.ctrl->nqn), e.ctrl) << e.id;
    }
    EXPECT_EQ(listed, row.expected);
  }
}

// ---- The handlers on a simulated machine, over gRPC ------------------------------------------

constexpr char kSystemWwid[] = "naa.600224800000000000000000000000A1";
constexpr char kDataWwid[] = "naa.6002248000000000000000000000B001";
constexpr char kSpareWwid[] = "naa.6002248000000000000000000000B002";

json scsi_disk(const std::string& product, const std::string& serial, uint64_t blocks, const json& identifiers) {
  return json{{"vendor", "KVSIM"}, {"product", product}, {"serial", serial}, {"blocks", blocks},
              {"identifiers", identifiers}};
}

json naa(const std::string& hex) { return json::array({json{{"type", "naa"}, {"hex", hex}}}); }

// Four NVMe controllers (two offered, one whose NQN a configured drive holds, one bound to the
// RAID driver, so without a disk), the system disk, two data disks, a disk with no usable
// identifier, and a disk of the product's own virtual drives. Every machine of this program
// has the same system disk: its identities are kept for the life of the process.
json listing_machine() {
  json first = test_util::nvme_controller(0x3B, "KVLST0001", "nqn.2024-01.org.kavri.test:list:0001", 1);
  first["model"] = "Kavri Listing NVMe";
  first["firmware"] = "2.5";
  json bound = test_util::nvme_controller(3, "KVLST0003", "nqn.2024-01.org.kavri.test:list:0003");
  bound["binding"] = "raid";
  json own = scsi_disk("Virtual Drive", "KVVD0001", 2048, naa("6002248000000000000000000000c001"));
  own["vendor"] = "KAVRI";
  own["friendly_name"] = "Kavri Virtual Drive SCSI Disk Device";
  return json{
      {"format", 1},
      {"raid_driver", json::object()},
      {"nvme_controllers",
       json::array({first, test_util::nvme_controller(2, "KVLST0002", "nqn.2024-01.org.kavri.test:list:0002"), bound,
                    test_util::nvme_controller(4, "KVLST0004", "nqn.2024-01.org.kavri.test:list:0004")})},
      {"scsi_disks", json::array({scsi_disk("System Disk", "KVSYS0001", 1u << 20, naa("600224800000000000000000000000a1")),
                                  scsi_disk("Data Disk", "KVDAT0001", 8192, naa("6002248000000000000000000000b001")),
                                  scsi_disk("Spare Disk", "KVDAT0002", 4096, naa("6002248000000000000000000000b002")),
                                  scsi_disk("Blank Disk", "KVBLK0001", 2048, json::array()), own})},
      {"volumes", json::array({json{{"guid", "{4b7c2a10-0c1d-4e8f-9a6b-5d3e2f1a0b9c}"},
                                    {"mount_points", json::array({"C:\\"})},
                                    {"extents", json::array({json{{"disk", "scsi:0"},
                                                                  {"offset", 1048576},
                                                                  {"length", 256u << 20}}})}}})}};
}

class DeviceListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first call in the process identifies the system disk (and logs that it is no NVMe
    // disk); from then on its identities are kept.
    ASSERT_EQ(get_system_disk_ids(), std::set<std::string>{kSystemWwid});
    log_.clear();
    service_ = std::make_unique<KavriService>(open_kernel_interface(), std::make_shared<KavriConfig>(), 4,
                                              ServiceDeps{});
    int port = 0;
    server_ = start_api_server(service_.get(), "127.0.0.1:0", &port);
    ASSERT_TRUE(server_);
    stub_ = kvapi::KavriAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    KavriService::destroy(std::move(service_));
    KavriEventDB::release_instance();
  }

  template <class Request, class Reply, class Method>
  grpc::Status call(Method method, Reply* reply) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return (stub_.get()->*method)(&context, Request{}, reply);
  }
  grpc::Status nvme_list(kvapi::NVMeDriveListReply* reply) {
    return call<kvapi::NVMeDriveListRequest>(&kvapi::KavriAPI::Stub::NVMeDriveList, reply);
  }
  grpc::Status nvme_paths(kvapi::NVMeDriveListPathReply* reply) {
    return call<kvapi::NVMeDriveListPathRequest>(&kvapi::KavriAPI::Stub::NVMeDriveListPath, reply);
  }
  grpc::Status scsi_list(kvapi::SCSIDriveListReply* reply) {
    return call<kvapi::SCSIDriveListRequest>(&kvapi::KavriAPI::Stub::SCSIDriveList, reply);
  }

  std::string nvme_disk(size_t i) { return sim::narrow(machine_->storage().nvme_disk_path(i)); }
  std::string scsi_disk_path(size_t i) { return sim::narrow(machine_->storage().scsi_disk_path(i)); }

  sim::ScopedMachine machine_{listing_machine()};
  LogCapture log_;
  std::unique_ptr<KavriService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::KavriAPI::Stub> stub_;
};

// The inbox controllers with one namespace each, less the one a configured drive holds and
// the one on the RAID driver; both NVMe listings in the same order; no SCSI disk among them.
// They answer whether or not the service is initialised or waits for a reboot.
TEST_F(DeviceListingTest, NvmeListingsOfferTheInboxControllersThatNoDriveHolds) {
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    // A configured drive whose controller stayed on the inbox driver (missing).
    add_managed(service_->pds, machine_->nvme().nqn(1), kvapi::PDT_NVME_PCI,
                sim::narrow(machine_->storage().controller_path(1)), kvapi::PDS_MISSING);
  }
  service_->need_reboot.store(true);

  kvapi::NVMeDriveListReply list;
  ASSERT_TRUE(nvme_list(&list).ok());
  ASSERT_EQ(list.nvme_drives_size(), 2);
  std::vector<std::string> nqns, paths;
  for (const kvapi::NVMeDrive& d : list.nvme_drives()) {
    nqns.push_back(d.nqn());
    paths.push_back(d.dev_path());
  }
  EXPECT_EQ(nqns, (std::vector<std::string>{machine_->nvme().nqn(0), machine_->nvme().nqn(3)}));

  const kvapi::NVMeDrive& first = list.nvme_drives(0);
  EXPECT_EQ(first.nqn(), "nqn.2024-01.org.kavri.test:list:0001");
  EXPECT_EQ(first.model(), "Kavri Listing NVMe");
  EXPECT_EQ(first.serial(), "KVLST0001           ");  // as Identify stores it
  EXPECT_EQ(first.fw_rev(), "2.5     ");
  EXPECT_EQ(first.capacity(), 2048u * 512);
  EXPECT_EQ(first.dev_path(), nvme_disk(0));
  EXPECT_FALSE(first.binded());
  EXPECT_EQ(first.nsid(), 1);
  EXPECT_EQ(first.address(), "00000:3b:00.0");
  EXPECT_EQ(first.numa_node(), 1);
  EXPECT_EQ(first.vendor(), "");
  EXPECT_EQ(first.slot_id(), 0);
  EXPECT_EQ(list.nvme_drives(1).address(), "00000:04:00.0");
  EXPECT_EQ(list.nvme_drives(1).dev_path(), nvme_disk(3));

  kvapi::NVMeDriveListPathReply path_reply;
  ASSERT_TRUE(nvme_paths(&path_reply).ok());
  EXPECT_EQ(std::vector<std::string>(path_reply.nvme_paths().begin(), path_reply.nvme_paths().end()), paths);

  // Once the drive is gone its controller is offered again, in NQN order.
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    service_->pds.clear();
  }
  ASSERT_TRUE(nvme_paths(&path_reply).ok());
  EXPECT_EQ(std::vector<std::string>(path_reply.nvme_paths().begin(), path_reply.nvme_paths().end()),
            (std::vector<std::string>{nvme_disk(0), nvme_disk(1), nvme_disk(3)}));
  EXPECT_EQ(log_.count_from(spdlog::level::warn), 0u);
}

// The other disks in path order: not the system disk, not the NVMe disks, not the product's
// own virtual-drive disk; a managed one stays, marked; one whose identity cannot be read is
// skipped with its line.
TEST_F(DeviceListingTest, ScsiListingMarksAManagedDiskAndSkipsAnUnreadableOne) {
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    add_managed(service_->pds, kDataWwid, kvapi::PDT_SCSI, scsi_disk_path(1));
  }
  kvapi::SCSIDriveListReply reply;
  ASSERT_TRUE(scsi_list(&reply).ok());

  struct Expected {
    std::string wwid, model, path;
    uint64_t capacity;
    bool binded;
  };
  std::vector<Expected> expected = {{kDataWwid, "Data Disk", scsi_disk_path(1), 8192u * 512, true},
                                    {kSpareWwid, "Spare Disk", scsi_disk_path(2), 4096u * 512, false}};
  std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) { return a.path < b.path; });
  ASSERT_EQ(reply.scsi_drives_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const kvapi::SCSIDrive& d = reply.scsi_drives(i);
    SCOPED_TRACE(d.dev_path());
    EXPECT_EQ(d.wwid(), expected[i].wwid);
    EXPECT_EQ(d.model(), expected[i].model);
    EXPECT_EQ(d.dev_path(), expected[i].path);
    EXPECT_EQ(d.capacity(), expected[i].capacity);
    EXPECT_EQ(d.binded(), expected[i].binded);
    EXPECT_EQ(d.slot_id(), 0);
  }
  EXPECT_TRUE(log_.has(spdlog::level::warn, "Failed to get info of SCSI disk " + scsi_disk_path(3) + ": -2"));
  for (const auto& line : log_.lines()) {
    if (line.level >= spdlog::level::warn) {
      EXPECT_NE(line.text.find(scsi_disk_path(3)), std::string::npos) << line.text;
    }
  }
}

// Every listing holds the service lock for its whole call: none answers while another
// holder has it.
TEST_F(DeviceListingTest, ListingsWaitForTheServiceLock) {
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  {
    std::lock_guard<std::mutex> busy(service_->service_lock);
    callers.emplace_back([&] {
      kvapi::NVMeDriveListReply r;
      EXPECT_TRUE(nvme_list(&r).ok());
      answered.fetch_add(1);
    });
    callers.emplace_back([&] {
      kvapi::NVMeDriveListPathReply r;
      EXPECT_TRUE(nvme_paths(&r).ok());
      answered.fetch_add(1);
    });
    callers.emplace_back([&] {
      kvapi::SCSIDriveListReply r;
      EXPECT_TRUE(scsi_list(&r).ok());
      answered.fetch_add(1);
    });
    // A call that did not wait would answer well within this time; none may.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(answered.load(), 0);
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(answered.load(), 3);
}

// A failed enumeration fails the call with INTERNAL, its text and one warn line with the
// method's prefix, and an empty reply. The storage stack's listing never fails here, so
// the enumeration is replaced.
TEST_F(DeviceListingTest, AFailedEnumerationAnswersInternalWithItsText) {
  DeviceEnumeration failing;
  failing.list_disk_info = [](NvmeInventory*) { return -5; };
  failing.scsi_list_disks = [](std::set<std::string>*) { return -12; };
  PdMap pds;

  struct Case {
    const char* prefix;
    std::function<int(RpcOutcome&)> run;  // the reply's entry count
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ListNVMe: ",
       [&](RpcOutcome& o) {
         kvapi::NVMeDriveListReply r;
         list_nvme_drives(pds, failing, &r, o);
         return r.nvme_drives_size();
       },
       "Failed to get system NVMe device: -5"},
      {"ListNVMe: ",
       [&](RpcOutcome& o) {
         kvapi::NVMeDriveListPathReply r;
         list_nvme_paths(pds, failing, &r, o);
         return r.nvme_paths_size();
       },
       "Failed to get system NVMe device: -5"},
      {"SCSIDriveList: ",
       [&](RpcOutcome& o) {
         kvapi::SCSIDriveListReply r;
         list_scsi_drives(pds, failing, &r, o);
         return r.scsi_drives_size();
       },
       "Failed to get system SCSI device: -12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log_.clear();
    RpcOutcome outcome(c.prefix);
    EXPECT_EQ(c.run(outcome), 0);
    const grpc::Status status = outcome.status();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), c.text);
    EXPECT_TRUE(log_.has(spdlog::level::warn, c.prefix + c.text));
    EXPECT_EQ(log_.count_from(spdlog::level::warn), 1u);
  }
}

}  // namespace
}  // namespace kavri
