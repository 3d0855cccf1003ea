#pragma once

// Pieces shared by the two halves of the controller (controller.cc: registers, queues,
// I/O; controller_admin.cc: admin commands).

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "sim/nvme/controller.h"
#include "sim/nvme/nvme_defs.h"
#include "sim/nvme/prp.h"

namespace sim {

// The fields of a submission entry that the controller looks at.
struct NvmeController::Command {
  uint8_t opcode = 0;
  uint8_t flags = 0;
  uint16_t cid = 0;
  uint32_t nsid = 0;
  uint64_t prp1 = 0;
  uint64_t prp2 = 0;
  uint32_t cdw10 = 0;
  uint32_t cdw11 = 0;
  uint32_t cdw12 = 0;
  uint32_t cdw13 = 0;

  static Command parse(const uint8_t* sqe) {
    Command c;
    c.opcode = sqe[nvme::kSqeOpcode];
    c.flags = sqe[nvme::kSqeFlags];
    c.cid = nvme::get16(sqe + nvme::kSqeCid);
    c.nsid = nvme::get32(sqe + nvme::kSqeNsid);
    c.prp1 = nvme::get64(sqe + nvme::kSqePrp1);
    c.prp2 = nvme::get64(sqe + nvme::kSqePrp2);
    c.cdw10 = nvme::get32(sqe + nvme::kSqeCdw10);
    c.cdw11 = nvme::get32(sqe + nvme::kSqeCdw11);
    c.cdw12 = nvme::get32(sqe + nvme::kSqeCdw12);
    c.cdw13 = nvme::get32(sqe + nvme::kSqeCdw13);
    return c;
  }

  // Fused operations and SGLs (FUSE bits 1:0, PSDT bits 7:6) are not supported.
  bool uses_unsupported_flags() const { return (flags & 0xC3) != 0; }
};

// Where a command's data is: PRPs in simulated physical memory, or a buffer of a direct
// caller. A command opens it once, for the whole transfer.
class NvmeController::DataPort {
 public:
  virtual ~DataPort() = default;
  // A buffer for `len` bytes of the command's data; with to_controller it holds the host's
  // bytes. Returns 0 or a status field when the host's buffer cannot hold the transfer.
  virtual uint16_t open(uint64_t len, bool to_controller, uint8_t** buf) = 0;
  // Hands what the controller put in the opened buffer to the host.
  virtual uint16_t finish() = 0;
};

class NvmeController::BufferPort final : public DataPort {
 public:
  explicit BufferPort(std::span<uint8_t> data) : data_(data) {}
  uint16_t open(uint64_t len, bool to_controller, uint8_t** buf) override {
    if (len > data_.size()) {
      spdlog::error("nvme sim: direct command needs {} bytes, its buffer holds {}", len,
                    data_.size());
      return nvme::make_status(nvme::kSctGeneric, nvme::kScDataTransferError, true);
    }
    *buf = data_.data();
    return 0;
  }
  uint16_t finish() override { return 0; }

 private:
  std::span<uint8_t> data_;
};

class NvmeController::PrpPort final : public DataPort {
 public:
  PrpPort(const PhysicalMemory& memory, uint32_t page_size, const Command& cmd,
          std::vector<uint8_t>& staging)
      : memory_(memory), page_size_(page_size), cmd_(cmd), staging_(staging) {}
  uint16_t open(uint64_t len, bool to_controller, uint8_t** buf) override {
    segments_.clear();
    if (uint16_t status =
            resolve_prps(memory_, page_size_, cmd_.prp1, cmd_.prp2, len, &segments_);
        status != 0) {
      spdlog::debug("nvme sim: command {:#x} cid {} has a bad PRP (status {:#x})", cmd_.opcode,
                    cmd_.cid, status);
      return status;
    }
    staging_.resize(len);
    if (to_controller) gather_segments(segments_, staging_.data());
    *buf = staging_.data();
    return 0;
  }
  uint16_t finish() override {
    scatter_segments(segments_, staging_.data());
    return 0;
  }

 private:
  const PhysicalMemory& memory_;
  const uint32_t page_size_;
  const Command& cmd_;
  std::vector<uint8_t>& staging_;
  std::vector<DmaSegment> segments_;
};

inline NvmeCompletion nvme_status(uint8_t sct, uint8_t sc, bool dnr) {
  return NvmeCompletion{0, nvme::make_status(sct, sc, dnr)};
}
inline NvmeCompletion nvme_invalid_field() {
  return nvme_status(nvme::kSctGeneric, nvme::kScInvalidField, true);
}
inline NvmeCompletion nvme_invalid_opcode() {
  return nvme_status(nvme::kSctGeneric, nvme::kScInvalidOpcode, true);
}
inline NvmeCompletion nvme_invalid_namespace() {
  return nvme_status(nvme::kSctGeneric, nvme::kScInvalidNamespace, true);
}

}  // namespace sim
