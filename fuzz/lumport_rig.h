#pragma once

// The rig of the virtual miniport's fuzz targets: one simulated machine and kernel for the
// whole process, and per input an adapter of lumport loaded by the simulated StorPort,
// started, removed and released at the input's end. After the release the kernel's pool
// ledger and the RAID driver's pages and PRP lists must all be back: each input starts
// from nothing and leaves nothing.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "lumport/lumport.h"
#include "lumport/test_engine.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/kavridriver_dll.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/adapter.h"
#include "sim/storport/kernel.h"

namespace kavri::fuzz {

// The control code of the service requests and the inner codes of their envelopes.
inline constexpr ULONG kLumportServiceIoctl = 0x4D038;
inline constexpr uint32_t kDgCreate = 0x42430;
inline constexpr uint32_t kVdCreate = 0x42438;
inline constexpr uint32_t kDgReset = 0x42454;
inline constexpr uint64_t kRigGroupBlocks = 1 << 20;
inline constexpr uint32_t kRigProcessors = 2;

// An envelope: inner code, length field, payload, and eight spare bytes.
inline std::vector<uint8_t> lumport_envelope(uint32_t code, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(8 + payload.size() + 8, 0);
  const uint32_t length = static_cast<uint32_t>(payload.size());
  std::memcpy(b.data(), &code, 4);
  std::memcpy(b.data() + 4, &length, 4);
  if (!payload.empty()) std::memcpy(b.data() + 8, payload.data(), payload.size());
  return b;
}

// Drive group 0 of kRigGroupBlocks blocks.
inline std::vector<uint8_t> lumport_dg_payload() {
  std::vector<uint8_t> p(16, 0);
  const uint64_t blocks = kRigGroupBlocks;
  std::memcpy(p.data(), &blocks, 8);
  return p;
}

// Virtual drive 0 of drive group 0: 4096 blocks from block 8, transfers up to 2^9 blocks.
inline std::vector<uint8_t> lumport_vd_payload() {
  std::vector<uint8_t> p(392, 0);
  const uint64_t start = 8;
  const uint64_t capacity = 4096;
  const uint32_t optimal = 1;
  std::memcpy(p.data(), &start, 8);
  std::memcpy(p.data() + 8, &capacity, 8);
  std::memcpy(p.data() + 24, &optimal, 4);
  const char nqn[] = "nqn.2024-01.org.kavri:fuzz";
  std::memcpy(p.data() + 68, nqn, sizeof nqn - 1);
  std::memset(p.data() + 291, ' ', 40);
  std::memcpy(p.data() + 331, "KVDFUZZ000000000001 ", 20);
  p[383] = 9;
  return p;
}

class LumportRig {
 public:
  struct Shared {
    sim::ScopedMachine machine{nlohmann::json{
        {"format", 1},
        {"product_installed", false},
        {"raid_driver",
         {{"processors", kRigProcessors}, {"numa_nodes", {0}}, {"kernel_pool_pages", 4096}, {"gpu_pool_pages", 16}}}}};
    sim::storport::Kernel kernel{machine.machine()};
  };
  static Shared& shared() {
    static Shared* s = [] {
      quiet_logs();
      return new Shared;
    }();
    return *s;
  }

  // Starts an adapter; with `drive`, drive group 0 and its virtual drive 0 too.
  explicit LumportRig(bool drive) : s_(shared()) {
    sim::storport::Adapter::Options options;
    options.wait = std::chrono::seconds(20);
    adapter_ = std::make_unique<sim::storport::Adapter>(s_.kernel, DriverEntry, options);
    expect(adapter_->start());
    if (drive) {
      expect(service(lumport_envelope(kDgCreate, lumport_dg_payload())) == STATUS_SUCCESS);
      expect(service(lumport_envelope(kVdCreate, lumport_vd_payload())) == STATUS_SUCCESS);
    }
    engine_ = std::make_unique<lumport_test::TestEngine>(s_.machine.machine().memory());
    settle();
  }

  ~LumportRig() {
    if (adapter_->state() == sim::storport::Adapter::State::kStarted) adapter_->remove();
    adapter_.reset();
    s_.kernel.drain();
    expect(s_.kernel.pool_by_tag().empty());
    expect(dll().pages_out(0) == 0);
    expect(dll().lists_out() == 0);
    expect(!dll().registered());
    s_.kernel.clear_messages();
    s_.machine.machine().journal().clear();
  }
  LumportRig(const LumportRig&) = delete;
  LumportRig& operator=(const LumportRig&) = delete;

  sim::storport::Adapter& adapter() { return *adapter_; }
  ADAPTER_EXTENSION& extension() { return *static_cast<ADAPTER_EXTENSION*>(adapter_->device_extension()); }
  lumport_test::TestEngine& engine() { return *engine_; }
  sim::raiddrv::KavriDriverDll& dll() { return s_.machine.machine().raid_driver()->dll(); }

  // Waits for the probes of the units, then answers what the disk class would: the unit
  // holding the unit-start guard reads its capacity, which frees the guard (else the next
  // unit start waits a second for it).
  void settle() {
    adapter_->wait_idle();
    const LONG holder = LoadAcquire(&extension().unit_start_holder);
    if (holder == 0) return;
    const ULONG key = static_cast<ULONG>(holder - 1);
    sim::storport::SrbRequest read_capacity;
    read_capacity.unit = {0, static_cast<UCHAR>(key >> 16), static_cast<UCHAR>(key & 0xFFFF)};
    read_capacity.cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    read_capacity.data.assign(8, 0);
    if (adapter_->paused(read_capacity.unit)) return;
    FuzzInput none(nullptr, 0);
    execute(read_capacity, 0, none);
  }

  // After a service request: the queues of a drive group made or reset start over.
  void serviced(const std::vector<uint8_t>& buffer, NTSTATUS status) {
    if (status != STATUS_SUCCESS || buffer.size() < 12) return;
    uint32_t code;
    uint32_t id;
    std::memcpy(&code, buffer.data(), 4);
    std::memcpy(&id, buffer.data() + (code == kDgCreate ? 16 : 8), 4);
    if (code == kDgCreate || code == kDgReset) engine_->reset(id);
  }

  NTSTATUS service(const std::vector<uint8_t>& buffer) {
    auto r = adapter_->service_request(kLumportServiceIoctl, buffer, static_cast<ULONG>(buffer.size()));
    expect(r.has_value());
    return r->status;
  }

  // Submits a request and plays the engine until it completes: every command that reaches
  // drive group 0's queues is completed with the next status of `in` (its low byte 0: the
  // data is moved and the command succeeds).
  sim::storport::SrbResult execute(const sim::storport::SrbRequest& request, uint32_t processor, FuzzInput& in) {
    const auto id = adapter_->submit(request, processor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!adapter_->done(id)) {
      if (std::chrono::steady_clock::now() >= deadline) stuck();
      serve_queues(in);
      // A request answered busy (an NVMe error without do-not-retry) goes back to the miniport.
      if (adapter_->held() != 0) adapter_->reissue_busy();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    auto r = adapter_->wait(id);
    expect(r.has_value());
    return *r;
  }

  // Plays the engine until nothing is in flight: write-back writes are acknowledged before
  // they reach the queues' engine.
  void finish_writes(FuzzInput& in) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (LoadAcquire(&extension().inflight) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) stuck();
      serve_queues(in);
      if (adapter_->held() != 0) adapter_->reissue_busy();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

 private:
  // A request that does not come back is a finding: what the miniport logged tells why.
  [[noreturn]] void stuck() {
    std::fprintf(stderr, "request not completed: %zu with the miniport, %zu held by StorPort\n",
                 adapter_->outstanding(), adapter_->held());
    for (const auto& m : s_.kernel.messages()) std::fprintf(stderr, "  %s", m.text.c_str());
    __builtin_trap();
  }

  void serve_queues(FuzzInput& in) {
    for (uint32_t g = 0; g < kMaxDriveGroups; ++g) {
      const DG_RECORD& dg = extension().dgs[g];
      if (LoadAcquire(&dg.state) != kStateActive) continue;
      for (uint32_t qid = 1; qid <= dg.queue_count; ++qid) {
        for (const auto& c : engine_->fetch(g, qid, 0)) {
          const uint16_t status = in.u16();
          if ((status & 0xFF) == 0) {
            engine_->transfer(c);
            engine_->complete(g, qid, c.cid);
          } else {
            engine_->complete(g, qid, c.cid, static_cast<uint16_t>(status & ~1u));
          }
        }
      }
    }
  }

  Shared& s_;
  std::unique_ptr<sim::storport::Adapter> adapter_;
  std::unique_ptr<lumport_test::TestEngine> engine_;
};

}  // namespace kavri::fuzz
