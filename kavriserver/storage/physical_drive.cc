#include "kavriserver/storage/physical_drive.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/led/led_control.h"
#include "kavriserver/storage/nvme_queue_pair.h"

#include "kavriserver/storage/metadata.h"

namespace kavri {

KavriPhysicalDrive::KavriPhysicalDrive(std::shared_ptr<KavriWinHandle> handle_in,
                                       std::shared_ptr<DMASpace> dma_in, std::shared_ptr<GPUDevice> gpu_in,
                                       std::shared_ptr<LedControl> led_in, IPCPage* ipc_in,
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

PdLedInfo KavriPhysicalDrive::led_info() const {
  PdLedInfo info;
  info.slot_key = (slot_location & 0xFFFFFFFFu) == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(slot_location);
  info.ctrl_location = ctrl_location;
  info.dev_path = devpath;
  info.state = state;
  return info;
}

bool KavriPhysicalDrive::instance_fits(int64_t id) const {
  if (id >= 0 && id < kMaxPdInstances) return true;
  spdlog::error("PD{}: the driver gave instance {}, outside 0..{}; the drive stays missing", pd_id, id,
                kMaxPdInstances - 1);
  return false;
}

void init_nvme_qp(NvmeQueuePair& record, uint16_t qid, uint32_t stride, const DMABuffer& doorbells,
                  const DMABuffer& sq, const DMABuffer& cq, int kind) {
  const bool drive_queue = kind == 1;
  // The doorbell offsets are computed in 32 bits, as the registers are laid out.
  const uint32_t sq_db = 2u * qid * stride;
  const uint32_t cq_db = (2u * qid + 1u) * stride;
  record.qid = qid;
  record.sq_paddr = sq.phys_addr;
  record.sq_tail = 0;
  record.sq_index2 = 0;
  record.sq_db_gpu = doorbells.gpu_addr + sq_db;
  record.sq_db_host = doorbells.host_addr + sq_db;
  record.sq_gpu = sq.gpu_addr;
  record.sq_host = sq.host_addr;
  if (sq.host_addr != 0) std::memset(reinterpret_cast<void*>(sq.host_addr), 0, drive_queue ? 32 * 1024 : 64 * 1024);
  record.cq_paddr = cq.phys_addr;
  record.cq_head = 0;
  record.cq_index2 = 0;
  record.cq_db_gpu = doorbells.gpu_addr + cq_db;
  record.cq_db_host = doorbells.host_addr + cq_db;
  record.cq_gpu = cq.gpu_addr;
  record.cq_host = cq.host_addr;
  if (cq.host_addr != 0) std::memset(reinterpret_cast<void*>(cq.host_addr), 0, drive_queue ? 8 * 1024 : 16 * 1024);
  record.cq_phase = 1;
}

void KavriPhysicalDrive::reset_qps(std::set<int>& record_indices) {
  if (state == kvapi::PDS_MISSING) {
    spdlog::debug("Cannot reset_qps missing PD");
    return;
  }
  if (nrq == -1) return;
  if (instance < 0 || instance >= kMaxPdInstances || !dma) {
    spdlog::error("PD{}: no queue-pair records for instance {}", pd_id, instance);
    return;
  }
  // The table holds 65 records per instance; a drive reporting more queues uses 65.
  const int queues = std::min<int>(nrq, kPdQpsPerInstance);
  const DMABuffer doorbells = get_doorbells();
  const auto stride = static_cast<uint32_t>(get_db_stride());
  for (int qid = 1; qid <= queues; ++qid) {
    const auto inst = static_cast<uint32_t>(instance);
    const DMABuffer sq = dma->get_pd_sq_mem(inst, static_cast<uint32_t>(qid), dblfw_forced);
    const DMABuffer cq = dma->get_pd_cq_mem(inst, static_cast<uint32_t>(qid), dblfw_forced);
    const int index = pd_qp_index(instance, qid);
    NvmeQueuePair& record = nvme_qps[index];
    init_nvme_qp(record, static_cast<uint16_t>(qid), stride, doorbells, sq, cq, 1);
    record_indices.insert(index);
    spdlog::debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}", instance, qid,
                  record.sq_db_host, record.sq_db_gpu, record.cq_db_host, record.cq_db_gpu, record.cq_paddr);
  }
}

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
