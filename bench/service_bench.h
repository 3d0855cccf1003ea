#pragma once

// The kavri service in the benchmark's process, with its worker, GPU thread and kernels (the
// CPU grid runner), on a real-time simulated machine: its API served on a free port of
// 127.0.0.1 and the machine's first drives made through it, for the benchmarks that measure
// the service at work.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/service/api_service_test_util.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/clock.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"

namespace bench_service {

// Started at construction; ready() once the service runs and the machine's first `drives`
// NVMe drives are made, else what failed is printed under `name`. stop() ends the service and
// what it installed; a benchmark that leaves the service running never calls it.
class ServiceBench {
 public:
  ServiceBench(const char* name, const nlohmann::json& description, size_t drives)
      : name_(name), machine_(description) {
    using namespace kavri;
    machine_->clock().set_virtual_time(false);
    test_util::bind_test_cc_events();
    shutdown_cleaner.store(&hooks_);
    config_ = KavriConfig::instance();
    service_ = std::make_unique<KavriService>(open_kernel_interface(), config_, 8, product_service_deps());
    if (service_->init() != 0) {
      std::fprintf(stderr, "%s: the service did not start\n", name_);
      return;
    }
    stub_ = test_util::serve_api(service_.get(), &server_);
    kvapi::PhysicalDriveCreateRequest req;
    for (size_t i = 0; i < drives; ++i) req.add_nvme_devs(machine_->nvme().nqn(i));
    grpc::ClientContext context;
    kvapi::PhysicalDriveCreateReply reply;
    const grpc::Status s = stub_->PhysicalDriveCreate(&context, req, &reply);
    for (const auto& r : reply.pds()) {
      if (r.code() == 0) pd_ids_.push_back(static_cast<uint32_t>(r.pd_id()));
    }
    if (!s.ok() || pd_ids_.size() != drives) {
      std::fprintf(stderr, "%s: %zu of %zu drives made: %s\n", name_, pd_ids_.size(), drives,
                   s.error_message().c_str());
      return;
    }
    ready_ = true;
  }
  ServiceBench(const ServiceBench&) = delete;
  ServiceBench& operator=(const ServiceBench&) = delete;

  void stop() {
    if (server_) server_->Shutdown();
    if (service_) service_->stop();
    kavri::KavriService::destroy(std::move(service_));
    config_.reset();
    hooks_.run_all();
    kavri::shutdown_cleaner.store(nullptr);
  }

  bool ready() const { return ready_; }
  sim::Machine& machine() { return machine_.machine(); }

 protected:
  const char* name_;
  sim::ScopedMachine machine_;
  kavri::RollbackList hooks_;
  std::shared_ptr<kavri::KavriConfig> config_;
  std::unique_ptr<kavri::KavriService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::KavriAPI::Stub> stub_;
  std::vector<uint32_t> pd_ids_;
  bool ready_ = false;
};

}  // namespace bench_service
