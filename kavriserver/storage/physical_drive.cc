#include "kavriserver/storage/physical_drive.h"

#include <spdlog/spdlog.h>

#include <limits>
#include <utility>

#include "kavriserver/storage/metadata.h"

namespace kavri {

KavriPhysicalDrive::KavriPhysicalDrive(std::shared_ptr<KavriWinHandle> handle_in,
                                       std::shared_ptr<DMASpace> dma_in, std::shared_ptr<GPUDevice> gpu_in,
                                       std::shared_ptr<KavriLedManager> led_in, IPCPage* ipc_in,
                                       const kvapi::PhysicalDriveConfig& cfg)
    : handle(std::move(handle_in)),
      dma(std::move(dma_in)),
      gpu(std::move(gpu_in)),
      led(std::move(led_in)),
      ipc(ipc_in),
      pd_type(cfg.pd_type()),
      guid(cfg.guid()),
      dg_id(cfg.dg_id()),
      pd_id(cfg.pd_id()),
      flags(cfg.flags()),
      rebuild_pos(cfg.rebuild_pos()),
      sed_key(cfg.sed_key()),
      timeout_ms(cfg.timeout_ms()),
      uuid(cfg.uuid()),
      restricted_nr_sects(cfg.restricted_nr_sects()) {
  if (pd_type != kvapi::PDT_NVME_PCI) flags &= ~static_cast<uint32_t>(kvapi::PDF_DBLFWD);
}

KavriPhysicalDrive::~KavriPhysicalDrive() = default;

int KavriPhysicalDrive::write_metadata(int block, const void* buffer, uint64_t length) {
  if (flags & kvapi::PDF_NO_METADATA) {
    spdlog::debug("PD{}: skip internal write metadata in legacy PD", pd_id);
    return 0;
  }
  if (block < 0 || block >= kMetaBlockCount) {
    spdlog::error("PD{}: no metadata block {}", pd_id, block);
    return -22;
  }
  const MetaBlockInfo& info = kMetaBlocks[block];
  if (length > info.max_size) {
    spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, info.name, length,
                 info.max_size);
    return -132;
  }
  // sector_num comes from the device; an area past the 64-bit byte range cannot exist.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const auto block_offset = static_cast<uint64_t>(info.offset);
  if (sector_num > kMax / 512 || sector_num * 512 > kMax - block_offset) {
    spdlog::error("PD{}: metadata area beyond the byte range ({} sectors)", pd_id, sector_num);
    return -22;
  }
  return write_at(buffer, sector_num * 512 + block_offset, length);
}

int KavriPhysicalDrive::write_at(const void* buffer, uint64_t offset, uint64_t length) {
  if (length == 0) {
    spdlog::warn("PD{}: Internal write size = 0", pd_id);
    return 0;
  }
  // The bound is the whole capacity, not the room left past `offset`: metadata lies
  // beyond the usable sectors, and the device checks the exact range itself.
  if (sector_num <= std::numeric_limits<uint64_t>::max() / 512 && length > sector_num * 512) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, length, sector_num * 512);
    return -132;
  }
  KAVRI_INTERNAL_IO_PARAM request{};
  request.type = KAVRI_INTERNAL_IO_WRITE;
  request.buffer = reinterpret_cast<uint64_t>(buffer);
  request.offset = offset;
  request.length = length;
  return internal_io(request);
}

}  // namespace kavri
