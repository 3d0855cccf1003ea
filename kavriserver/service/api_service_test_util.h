#pragma once

// What the tests of the service behind its API share: NVMe controllers of a machine
// description, the service's dependencies without its worker, its API served on a free port
// of 127.0.0.1, and drives made through it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/service_deps.h"

namespace kavri {
namespace test_util {

// An NVMe controller at `bus` of segment 0, bound to the inbox driver, with one namespace of
// `blocks` blocks of 2^lba_shift bytes.
inline nlohmann::json nvme_controller(int bus, const std::string& serial, const std::string& subnqn,
                                      uint64_t blocks = 524288, int lba_shift = 9) {
  return nlohmann::json{
      {"serial", serial},
      {"subnqn", subnqn},
      {"pci", {{"segment", 0}, {"bus", bus}, {"device", 0}, {"function", 0}}},
      {"binding", "inbox"},
      {"namespaces", nlohmann::json::array({nlohmann::json{{"blocks", blocks}, {"lba_shift", lba_shift}}})}};
}

// A SCSI disk of 524288 512-byte blocks, its naa identifier `naa_hex`.
inline nlohmann::json scsi_disk(const std::string& product, const std::string& serial, const std::string& naa_hex) {
  return nlohmann::json{{"vendor", "KVSIM"},
                        {"product", product},
                        {"serial", serial},
                        {"blocks", 524288},
                        {"identifiers", nlohmann::json::array({nlohmann::json{{"type", "naa"}, {"hex", naa_hex}}})}};
}

// The machine of the data path's runs: `count` NVMe controllers of `blocks` 4 KiB blocks,
// controller i at bus 0x21 + i with serial `serial_prefix` + i and subsystem name
// `nqn_prefix` + serial, and a RAID driver of 8 processors and 16384 kernel pool pages.
inline nlohmann::json data_path_machine(size_t count, const std::string& serial_prefix, const std::string& nqn_prefix,
                                        uint64_t blocks) {
  return gpu_machine_description([&](nlohmann::json& d) {
    nlohmann::json ctrls = nlohmann::json::array();
    for (size_t i = 0; i < count; ++i) {
      const std::string serial = serial_prefix + std::to_string(i);
      ctrls.push_back(nvme_controller(0x21 + static_cast<int>(i), serial, nqn_prefix + serial, blocks, 12));
    }
    d["nvme_controllers"] = ctrls;
    d["raid_driver"]["processors"] = 8;
    d["raid_driver"]["kernel_pool_pages"] = 16384;
  });
}

// The server run's dependencies with `leds` as the LED control and no worker: its cycles
// would run the machine's virtual clock on by a second each.
inline ServiceDeps deps_without_worker(std::shared_ptr<LedControl> leds) {
  ServiceDeps deps = product_service_deps();
  deps.worker_thread = nullptr;
  deps.led_manager = [leds = std::move(leds)]() -> std::shared_ptr<LedControl> { return leds; };
  return deps;
}

// Serves the service's API on a free port of 127.0.0.1 into `server` (null when it did not
// start); answers a stub that calls it.
inline std::unique_ptr<kvapi::KavriAPI::Stub> serve_api(KavriService* service, std::unique_ptr<grpc::Server>* server) {
  int port = 0;
  *server = start_api_server(service, "127.0.0.1:0", &port);
  return kvapi::KavriAPI::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// Makes `devs` managed drives in one call; the test fails unless each is made. Their pd_ids,
// in order, go into `ids` when it is given.
inline void create_drives(kvapi::KavriAPI::Stub* stub, const std::vector<std::string>& devs,
                          std::vector<uint32_t>* ids = nullptr) {
  kvapi::PhysicalDriveCreateRequest req;
  for (const auto& dev : devs) req.add_nvme_devs(dev);
  grpc::ClientContext context;
  kvapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(stub->PhysicalDriveCreate(&context, req, &reply).ok());
  for (const auto& r : reply.pds()) {
    ASSERT_EQ(r.code(), 0) << r.reqname() << ": " << r.error_message();
    if (ids != nullptr) ids->push_back(static_cast<uint32_t>(r.pd_id()));
  }
}

// The disk path (\\.\PHYSICALDRIVEn) of virtual drive `vd_id` of group `dg_id` once the
// drive's description shows one, asked every 20 ms up to 300 times; empty when it never does.
inline std::u16string vd_disk_path(kvapi::KavriAPI::Stub* stub, int32_t dg_id, int32_t vd_id) {
  for (int i = 0; i < 300; ++i) {
    grpc::ClientContext context;
    kvapi::VirtualDriveDescribeRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    kvapi::VirtualDriveDescribeReply reply;
    const grpc::Status s = stub->VirtualDriveDescribe(&context, req, &reply);
    const std::string& path = reply.virtual_drive().dev_path();
    if (s.ok() && path.rfind("\\\\.\\PHYSICALDRIVE", 0) == 0) return std::u16string(path.begin(), path.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// The service's drive of `guid`, or none.
inline std::shared_ptr<KavriPhysicalDrive> managed_drive(KavriService& service, const std::string& guid) {
  std::lock_guard<std::mutex> lock(service.service_lock);
  const auto found = service.pds.find(guid);
  return found == service.pds.end() ? nullptr : found->second;
}

// True when the NVMe subsystem `nqn` is bound to the inbox driver.
inline bool on_inbox(const std::string& nqn) {
  std::string path;
  return get_devpath_by_nqn(nqn, &path, false) == 0;
}

}  // namespace test_util
}  // namespace kavri
