/*
 * Holds the behaviour that all drive types share: state tracking, queue-pair records, metadata I/O
 * and recovery. The flags are the source of truth: the methods that change a drive's standing
 * mostly edit flags and rebuild_pos, then call update_state, which derives the state, publishes it
 * in the IPC page for the GPU kernels and reports the change. Metadata lies just past the usable
 * sectors and goes through internal_io, which each drive type answers in its own way, as it does
 * do_reset and do_disable. The instance number indexes both the IPC page and the queue-pair table,
 * so it is range-checked before each use there.
 */
#include "kavriserver/storage/physical_drive.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_catalogue.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/led/led_control.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/nvme_storage.h"
#include "kavriserver/platform/opal/opal_device.h"
#include "kavriserver/storage/metadata.h"
#include "kavriserver/storage/nvme_queue_pair.h"

namespace kavri {

// Copies the stored record and shares ownership of the handle, DMA space, GPU and LED control. ipc
// is a plain pointer that must outlive the drive; it may be null, and then nothing is published.
// No device is touched here.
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
  // Only NVMe over PCIe keeps the forwarding flag; a record of another type that carries it loses
  // it here, before anything can act on it.
  if (pd_type != kvapi::PDT_NVME_PCI) flags &= ~static_cast<uint32_t>(kvapi::PDF_DBLFWD);
}

KavriPhysicalDrive::~KavriPhysicalDrive() = default;

PdLedInfo KavriPhysicalDrive::get_led_target() const {
  PdLedInfo info;
  // Only the low 32 bits decide, so 0xFFFFFFFF there means no slot whatever the high half holds.
  // Slot 5 gives key 5.
  info.slot_key = (slot_location & 0xFFFFFFFFu) == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(slot_location);
  info.ctrl_location = ctrl_location;
  info.dev_path = devpath;
  info.state = state;
  return info;
}

// Takes 64 bits so that a large id from the driver is tested before it is narrowed. 31 passes, 32
// and -1 do not.
bool KavriPhysicalDrive::instance_fits(int64_t id) const {
  if (id >= 0 && id < kMaxPdInstances) return true;
  spdlog::error("PD{}: the driver gave instance {}, outside 0..{}; the drive stays missing", pd_id, id,
                kMaxPdInstances - 1);
  return false;
}

// Clears memory that a device may read at the same time, so each 8-byte word is one atomic store
// and never seen half written. The address must be 8-byte aligned, and a remainder of fewer than 8
// bytes is left as it was.
void zero_shared_memory(uint64_t host_addr, size_t bytes) {
  auto* words = reinterpret_cast<uint64_t*>(host_addr);
  for (size_t i = 0; i < bytes / 8; ++i) std::atomic_ref<uint64_t>(words[i]).store(0, std::memory_order_release);
}

// Rewrites one record and clears both rings, so the queue must be idle. Kind 1, which reset_qps
// passes, clears 32 KiB and 8 KiB: 512 submission entries of 64 bytes and 512 completion entries
// of 16. Any other kind clears twice as much.
void init_nvme_qp(NvmeQueuePair& record, uint16_t qid, uint32_t stride, const DMABuffer& doorbells,
                  const DMABuffer& sq, const DMABuffer& cq, int kind) {
  const bool drive_queue = kind == 1;
  // The doorbell offsets are computed in 32 bits, as the registers are laid out.
  const uint32_t sq_db = 2u * qid * stride;
  // Doorbells alternate between submission and completion, starting at queue 0. With qid 3 and a
  // stride of 4 bytes, the tail doorbell is at offset 24 and the head doorbell at 28.
  const uint32_t cq_db = (2u * qid + 1u) * stride;
  record.qid = qid;
  record.sq_paddr = sq.phys_addr;
  record.sq_tail = 0;
  record.sq_index2 = 0;
  record.sq_db_gpu = doorbells.gpu_addr + sq_db;
  record.sq_db_host = doorbells.host_addr + sq_db;
  record.sq_gpu = sq.gpu_addr;
  record.sq_host = sq.host_addr;
  // A host address of 0 means there is no host mapping to write through; the record is still
  // filled, but the ring keeps its contents.
  if (sq.host_addr != 0) zero_shared_memory(sq.host_addr, drive_queue ? 32 * 1024 : 64 * 1024);
  record.cq_paddr = cq.phys_addr;
  record.cq_head = 0;
  record.cq_index2 = 0;
  record.cq_db_gpu = doorbells.gpu_addr + cq_db;
  record.cq_db_host = doorbells.host_addr + cq_db;
  record.cq_gpu = cq.gpu_addr;
  record.cq_host = cq.host_addr;
  if (cq.host_addr != 0) zero_shared_memory(cq.host_addr, drive_queue ? 8 * 1024 : 16 * 1024);
  // The cleared entries carry phase 0 and the first completions arrive with 1, so an empty slot
  // cannot pass for a new completion. This holds only together with the clearing and the zero head
  // above.
  record.cq_phase = 1;
}

// Rebuilds the host records of all the drive's queues and adds their indices to record_indices.
// The set is never cleared here, so a caller can collect several drives in one set. A missing
// drive, or one with nrq -1, adds nothing.
void KavriPhysicalDrive::reset_qps(std::set<int>& record_indices) {
  if (state == kvapi::PDS_MISSING) {
    spdlog::debug("Cannot reset_qps missing PD");
    return;
  }
  if (nrq == -1) return;
  // Without this check a bad instance would overwrite another owner's records: instance 32 with
  // qid 1 gives index 2080, the first drive-group record.
  if (instance < 0 || instance >= kMaxPdInstances || !dma) {
    spdlog::error("PD{}: no queue-pair records for instance {}", pd_id, instance);
    return;
  }
  // The table holds 65 records per instance; a drive reporting more queues uses 65.
  const int queues = std::min<int>(nrq, kPdQpsPerInstance);
  const DMABuffer doorbells = get_doorbells();
  const auto stride = static_cast<uint32_t>(get_db_stride());
  // Queue ids start at 1 because NVMe keeps queue 0 for administration. For instance 3 the loop
  // fills records 195 up to at most 259.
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

// Writes to the block's fixed offset past the last usable sector. A drive flagged as having no
// metadata reports success without writing, so 0 does not prove that data reached the drive. A bad
// block gives -22 and too long a buffer -132.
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
  // Both tests avoid the overflow they look for: the first shows that the product fits in 64 bits
  // before the second computes it.
  if (sector_num > kMax / 512 || sector_num * 512 > kMax - block_offset) {
    spdlog::error("PD{}: metadata area beyond the byte range ({} sectors)", pd_id, sector_num);
    return -22;
  }
  return write_at(buffer, sector_num * 512 + block_offset, length);
}

// Raw write at a byte offset, used for metadata blocks and for wiping. A length of 0 succeeds
// without any I/O.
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

namespace {

// The order of the tests is the priority. Used, degraded and error together give failed; adding
// disabled gives offline. The hot-spare flag counts only on a drive that is neither used nor in
// error.
int32_t state_from_flags(uint32_t flags) {
  const bool used = flags & kvapi::PDF_USED;
  if (flags & kvapi::PDF_DISABLED) return kvapi::PDS_OFFLINE;
  if (used && (flags & kvapi::PDF_ERROR)) return kvapi::PDS_FAILED;
  if (used && (flags & kvapi::PDF_DEGRADED)) return kvapi::PDS_REBUILD;
  if (used) return kvapi::PDS_ONLINE;
  if (flags & kvapi::PDF_ERROR) return kvapi::PDS_UNCONFIGURED_BAD;
  if (flags & kvapi::PDF_HOTSPARE) return kvapi::PDS_HOTSPARE;
  return kvapi::PDS_UNCONFIGURED_GOOD;
}

}  // namespace

// Hint -1 makes the drive missing, and 1 brings a missing drive back by its flags. With any other
// hint a missing drive stays missing whatever its flags say. Returns 0 for no change, 1 for a
// change that leaves activity as it was, 2 when the drive became active and 3 when it stopped
// being active.
uint8_t KavriPhysicalDrive::update_state(int32_t hint) {
  const int32_t old_state = state;
  if (hint == -1) {
    state = kvapi::PDS_MISSING;
  } else if (hint == 1) {
    state = kvapi::PDS_UNKNOWN;  // the flags decide, even for a missing drive
  }
  if (state != kvapi::PDS_MISSING) state = state_from_flags(flags);

  // The GPU kernels read these concurrently: one aligned store each, on every call.
  if (ipc != nullptr && instance >= 0 && instance < kIpcPdInstances) {
    shared_ref(ipc->pd_state[instance]).store(static_cast<uint32_t>(state));
    shared_ref(ipc->rebuild_pos[instance]).store(rebuild_pos);
  }

  uint8_t change = 0;
  if (state != old_state) {
    const bool was_active = pd_state_is_active(old_state);
    const bool is_active = pd_state_is_active(state);
    change = was_active == is_active ? 1 : (is_active ? 2 : 3);
    // The LED and the event log follow changes only, unlike the IPC page, which is written on
    // every call.
    update_led();
    // A state without an event (PDS_HOTSPARE) records nothing: the catalogue has no entry
    // to look up.
    const int32_t code = pd_state_event_code(state);
    // With no event database the change goes unrecorded, but the state is updated all the same.
    auto db = code >= 0 ? KavriEventDB::instance() : nullptr;
    if (db != nullptr) {
      db->insert_event(static_cast<uint64_t>(code),
                       {{"pd_id", std::to_string(pd_id)}, {"st_old", pd_state_name(old_state)}});
    }
  }
  if (state == kvapi::PDS_REBUILD) spdlog::debug("PD{}: rebuild pos {}", pd_id, rebuild_pos);
  return change;
}

// With rebuild set, the drive starts from position 0 and comes out in the rebuild state, unless a
// disabled or error flag outranks it. Otherwise rebuild_pos is kept.
uint8_t KavriPhysicalDrive::join_dg(int32_t dg, bool rebuild) {
  dg_id = dg;
  flags |= kvapi::PDF_USED;
  if (rebuild) {
    rebuild_pos = 0;
    flags |= kvapi::PDF_DEGRADED;
  }
  return update_state(0);
}

// The error and disabled flags survive leaving: a failed drive becomes unconfigured bad, not good.
uint8_t KavriPhysicalDrive::leave_dg() {
  flags &= ~static_cast<uint32_t>(kvapi::PDF_USED | kvapi::PDF_DEGRADED);
  dg_id = -1;
  rebuild_pos = 0;
  return update_state(0);
}

// Applies an administrator's mark. Returns -1 if the drive already carries it and -2 for an
// unknown marker, both with nothing changed; otherwise update_state's code from 0 to 3.
int KavriPhysicalDrive::set_marker(int32_t marker) {
  switch (marker) {
    case kvapi::PDM_OFFLINE:
      if (flags & kvapi::PDF_DISABLED) return -1;
      rebuild_pos = 0;
      flags |= kvapi::PDF_DISABLED;
      break;
    case kvapi::PDM_ONLINE:
      if (!(flags & kvapi::PDF_DISABLED)) return -1;
      flags &= ~static_cast<uint32_t>(kvapi::PDF_DISABLED);
      break;
    case kvapi::PDM_BAD:
      if (flags & kvapi::PDF_ERROR) return -1;
      // An online drive marked bad also becomes degraded, so clearing the error later brings it
      // back as rebuilding, not online. The test reads the state from before this call, so it must
      // come ahead of update_state.
      if (state == kvapi::PDS_ONLINE) flags |= kvapi::PDF_DEGRADED;
      rebuild_pos = 0;
      flags |= kvapi::PDF_ERROR;
      break;
    case kvapi::PDM_GOOD:
      if (!(flags & kvapi::PDF_ERROR)) return -1;
      flags &= ~static_cast<uint32_t>(kvapi::PDF_ERROR);
      break;
    default:
      return -2;
  }
  return update_state(0);
}

// Ends a rebuild: all ones marks the whole drive as done.
uint8_t KavriPhysicalDrive::clear_rebuild() {
  rebuild_pos = ~uint64_t{0};
  if (ipc != nullptr && instance >= 0 && instance < kIpcPdInstances) {
    // Stored before the state changes. update_state writes the state first and the position
    // second, so without this store a kernel could see the drive online with the old, partial
    // position.
    shared_ref(ipc->rebuild_pos[instance]).store(rebuild_pos);
  }
  flags &= ~static_cast<uint32_t>(kvapi::PDF_DEGRADED);
  return update_state(0);
}

// Changes the flag only; it has no part in the state, so update_state is not needed.
void KavriPhysicalDrive::mark_locating(bool on) {
  if (on) {
    flags |= kvapi::PDF_LOCATING;
  } else {
    flags &= ~static_cast<uint32_t>(kvapi::PDF_LOCATING);
  }
}

// Accepted only while the drive is rebuilding, so a late progress report cannot overwrite the
// position of a drive that has since failed or finished.
void KavriPhysicalDrive::set_rebuild_pos(uint64_t pos) {
  if (state != kvapi::PDS_REBUILD) {
    spdlog::error("Update rebuild progress on PD state: {}", pd_state_name(state));
    return;
  }
  rebuild_pos = pos;
  if (ipc != nullptr && instance >= 0 && instance < kIpcPdInstances) {
    shared_ref(ipc->rebuild_pos[instance]).store(pos);
  }
}

// Returns whether the drive was active. An inactive one gets the degraded flag and position 0, but
// its state and the IPC page stay as they are until the next update_state.
bool KavriPhysicalDrive::mark_rebuild_if_inactive() {
  const bool active = pd_state_is_active(state);
  if (!active) {
    flags |= kvapi::PDF_DEGRADED;
    rebuild_pos = 0;
  }
  return active;
}

namespace {

// Calls `op` while it answers busy, three calls at most.
template <typename Op>
int retry_while_busy(Op op) {
  // -16 is the busy answer; any other result, good or bad, ends the loop at once. The calls follow
  // each other without a pause, and a third busy answer is returned, which reset and disable treat
  // as a failure.
  int result = op();
  for (int calls = 1; result == -16 && calls < 3; ++calls) result = op();
  return result;
}

}  // namespace

// A missing drive counts as success, so callers can reset a whole set without sorting it first.
int KavriPhysicalDrive::reset() {
  spdlog::debug("Resetting PD{}", pd_id);
  if (state == kvapi::PDS_MISSING) {
    spdlog::debug("Cannot reset missing PD");
    return 0;
  }
  const int result = retry_while_busy([this] { return do_reset(); });
  if (result < 0) {
    spdlog::error("Failed to reset PD{}: {}", pd_id, result);
    // A drive that cannot be reset is removed. The caller gets the reset's error, not the result
    // of the removal.
    hot_remove();
    return result;
  }
  // A controller reset can return the write cache to its default, so a cache that was switched off
  // is switched off again. The result is ignored, and reset still reports success.
  if (flags & kvapi::PDF_VWC_OFF) set_vwc(0);
  spdlog::debug("Reset PD{} done", pd_id);
  return 0;
}

// Handles missing, busy and failing drives just as reset does, but through do_disable.
int KavriPhysicalDrive::disable() {
  spdlog::debug("Disabling PD{}", pd_id);
  if (state == kvapi::PDS_MISSING) {
    spdlog::debug("Cannot disable missing PD");
    return 0;
  }
  const int result = retry_while_busy([this] { return do_disable(); });
  if (result < 0) {
    spdlog::error("Failed to disable PD{}: {}", pd_id, result);
    hot_remove();
    return result;
  }
  if (flags & kvapi::PDF_VWC_OFF) set_vwc(0);
  spdlog::debug("Disable PD{} done", pd_id);
  return 0;
}

// Disables the drive in a single try and marks it fenced for readers of the IPC page. With gone
// set, a failed disable does not prevent the mark; otherwise the error is returned and no bit is
// set.
int KavriPhysicalDrive::fence(bool gone) {
  if (instance < 0 || instance >= kIpcPdInstances) return -22;
  const int rc = do_disable();
  // -19: the controller has left the bus, which is as good as disabled.
  if (rc < 0 && rc != -19 && !gone) return rc;
  // One bit per instance: instance 5 sets 0x20. fetch_or keeps the bits of other drives, even when
  // several are fenced at once, and the release order makes earlier writes visible to a reader
  // that acquires the bit.
  if (ipc != nullptr) std::atomic_ref<uint32_t>(ipc->pd_fenced).fetch_or(1u << instance, std::memory_order_release);
  return 0;
}

// Carries no data, so the buffer is null; the request type alone makes it a flush.
int KavriPhysicalDrive::flush() {
  KAVRI_INTERNAL_IO_PARAM request{};
  request.type = KAVRI_INTERNAL_IO_FLUSH;
  request.buffer = 0;
  request.offset = 0;
  request.length = 4096;
  return internal_io(request);
}

// The counterpart of write_metadata with the same limits, except that a drive without metadata is
// an error here (-1): there is nothing to hand back. A length of 0 succeeds and leaves the buffer
// untouched.
int KavriPhysicalDrive::read_metadata(int block, void* buffer, uint64_t length) {
  if (flags & kvapi::PDF_NO_METADATA) {
    spdlog::error("PD{}: can not internal read metadata in legacy PD", pd_id);
    return -1;
  }
  if (block < 0 || block >= kMetaBlockCount) {
    spdlog::error("PD{}: no metadata block {}", pd_id, block);
    return -22;
  }
  const MetaBlockInfo& info = kMetaBlocks[block];
  if (length > info.max_size) {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, info.name, length, info.max_size);
    return -132;
  }
  if (length == 0) {
    spdlog::warn("PD{}: Internal read size = 0", pd_id);
    return 0;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (sector_num <= kMax / 512 && length > sector_num * 512) {
    spdlog::error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id, length, sector_num * 512);
    return -132;
  }
  const auto block_offset = static_cast<uint64_t>(info.offset);
  if (sector_num > kMax / 512 || sector_num * 512 > kMax - block_offset) {
    spdlog::error("PD{}: metadata area beyond the byte range ({} sectors)", pd_id, sector_num);
    return -22;
  }
  KAVRI_INTERNAL_IO_PARAM request{};
  request.type = KAVRI_INTERNAL_IO_READ;
  request.buffer = reinterpret_cast<uint64_t>(buffer);
  request.offset = sector_num * 512 + block_offset;
  request.length = length;
  return internal_io(request);
}

// Compares the drive's stored configuration with the running one. 0 means it matches or was not
// checked; every problem gives -22. An unreadable header or configuration, a foreign header or
// another UUID also takes the drive offline, while a wrong version, checksum or epoch, or a record
// that does not parse, leaves its state alone.
int KavriPhysicalDrive::check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low,
                                       kvapi::KavriConfig* newer) {
  // Cleared first, so the caller finds it filled only when the drive really held a newer
  // configuration.
  if (newer != nullptr) newer->Clear();
  if (flags & kvapi::PDF_NO_METADATA) {
    spdlog::debug("PD{}: skip checking metadata in legacy PD", pd_id);
    return 0;
  }
  // A fake drive carries no metadata and answers every read as unsupported: reading it
  // would take it offline at every start.
  if (pd_type == kvapi::PDT_FAKE) {
    spdlog::debug("PD{}: skip checking metadata in fake PD", pd_id);
    return 0;
  }
  if (!pd_state_is_good(state)) {
    spdlog::debug("PD{}: skip checking metadata in {} state", pd_id, pd_state_name(state));
    return 0;
  }
  // Same effect as the PDM_OFFLINE marker. An already disabled drive is left alone, so its rebuild
  // position is not reset again.
  auto mark_offline = [this] {
    if (flags & kvapi::PDF_DISABLED) return;
    rebuild_pos = 0;
    flags |= kvapi::PDF_DISABLED;
    update_state(0);
  };

  auto header = std::make_unique<KavriMetaHeader>();
  std::memset(header.get(), 0, sizeof(KavriMetaHeader));
  if (read_metadata(KAVRI_META_HEADER, header.get(), sizeof(KavriMetaHeader)) != 0) {
    spdlog::error("PD{}: failed to read metadata header; mark offline", pd_id);
    mark_offline();
    return -22;
  }
  if (std::memcmp(header->magic, kMetaMagic, sizeof(header->magic)) != 0) {
    // A header that reads as zeros was never made durable, or the whole drive was just
    // deallocated (a drive group's creation, stopped before the member's first header
    // reached its media). A drive that holds no member's data loses nothing by it: it
    // keeps its place and the next save writes its metadata.
    const bool blank = std::all_of(reinterpret_cast<const uint8_t*>(header.get()),
                                   reinterpret_cast<const uint8_t*>(header.get()) + sizeof(KavriMetaHeader),
                                   [](uint8_t byte) { return byte == 0; });
    if (blank && (flags & kvapi::PDF_USED) == 0) {
      spdlog::warn("PD{}: no metadata on the drive yet (it reads as zeros); it is written at the next save", pd_id);
      return -22;
    }
    spdlog::error("PD{}: invalid metadata header; mark offline", pd_id);
    mark_offline();
    return -22;
  }
  // A non-zero old length marks the old format, for which the version, checksum and UUID checks
  // are all skipped.
  const bool old_format = header->old_config_len != 0;
  uint64_t config_len = header->config_len;
  if (old_format) {
    spdlog::debug("PD{}: detected old metadata format", pd_id);
    config_len = header->old_config_len;
  } else {
    if (header->version != kMetaHeaderVersion) {
      spdlog::warn("PD{}: invalid metadata version", pd_id);
      return -22;
    }
    if (meta_crc32(header.get(), kMetaHeaderCrcBytes) != header->header_crc) {
      spdlog::warn("PD{}: invalid metadata checksum", pd_id);
      return -22;
    }
    // Compared only after the checksum has passed, so a damaged header is not taken for another
    // array's and does not put the drive offline.
    if (header->uuid_high != uuid_high || header->uuid_low != uuid_low) {
      spdlog::error("PD{}: config UUID mismatch; mark offline", pd_id);
      mark_offline();
      return -22;
    }
  }

  // The length comes from the disk: the buffer is sized only once it is within the
  // block's limit; above it read_metadata refuses before touching the (empty) buffer.
  std::string config;
  if (config_len <= kMetaBlocks[KAVRI_META_CONFIG].max_size) config.resize(config_len);
  // A length above the block's limit comes back as -132 and so counts as a failed read, which
  // takes the drive offline.
  if (read_metadata(KAVRI_META_CONFIG, config.data(), config_len) != 0) {
    spdlog::error("PD{}: failed to read config in metadata; mark offline", pd_id);
    mark_offline();
    return -22;
  }
  if (!old_format && meta_crc32(config.data(), config.size()) != header->config_crc) {
    spdlog::warn("PD{}: invalid config checksum in metadata", pd_id);
    return -22;
  }
  kvapi::KavriConfig stored;
  if (!stored.ParseFromString(config)) {
    spdlog::warn("PD{}: failed to parse config in metadata", pd_id);
    return -22;
  }
  // Only an equal epoch passes. If the caller is at 7, a stored 6 is outdated and a stored 8 is
  // newer; both give -22.
  if (stored.config_epoch() < epoch) {
    spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id, stored.config_epoch(), epoch);
    return -22;
  }
  if (stored.config_epoch() > epoch) {
    spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id, stored.config_epoch(), epoch);
    // An old-format configuration is not handed over, because no checksum or UUID has vouched for
    // it.
    if (newer != nullptr && !old_format) *newer = std::move(stored);
    return -22;
  }
  spdlog::debug("PD{}: config in metadata valid and up-to-date", pd_id);
  return 0;
}

// Overwrites the start of the metadata area with zeros. A drive that is not in a good state is
// skipped with 0, so success alone does not prove that anything was erased.
int KavriPhysicalDrive::wipe_metadata() {
  if (!pd_state_is_good(state)) {
    spdlog::info("PD{}: Skip wiping PD metadata in {} state", pd_id, pd_state_name(state));
    return 0;
  }
  constexpr uint64_t kWipeBytes = 0x8000;
  if (sector_num > std::numeric_limits<uint64_t>::max() / 512) {
    spdlog::error("PD{}: metadata area beyond the byte range ({} sectors)", pd_id, sector_num);
    return -22;
  }
  const std::vector<uint8_t> zeros(kWipeBytes, 0);
  // Uses write_at because write_metadata would skip a drive flagged as having none and is limited
  // to one block. This covers 32768 bytes from the end of the usable sectors.
  int rc = write_at(zeros.data(), sector_num * 512, kWipeBytes);
  // Without the flush the zeros might still sit in a volatile cache and be lost with the power. A
  // failed write skips it, so the first error is the one returned.
  if (rc == 0) rc = flush();
  if (rc != 0) spdlog::error("PD{}: its metadata could not be wiped: {}", pd_id, rc);
  return rc;
}

// Does nothing without a stored key, and asks the drive before unlocking, so calling it on an
// unlocked drive is harmless.
int KavriPhysicalDrive::sed_unlock() {
  if (sed_key.empty()) return 0;
  bool locked = false;
  const int queried = kavri::sed_is_locked(handle, instance, &locked);
  if (queried != 0) return queried;
  if (!locked) return 0;
  spdlog::debug("instance {} is locked", instance);
  // The kavri:: prefix is needed: inside the class the plain name would find this method instead
  // of the free function.
  const int unlocked = kavri::sed_unlock(handle, instance, sed_key);
  if (unlocked != 0) return unlocked;
  spdlog::debug("Unlock ({})-({}) successfully", instance, "");
  return 0;
}

// -1 stands for unknown: another drive type, a drive not in a good state, or a failed query.
int KavriPhysicalDrive::get_numa_node() {
  if (pd_type != kvapi::PDT_NVME_PCI || !pd_state_is_good(state)) return -1;
  int node = -1;
  if (get_numa_node_by_path(devpath, &node) < 0) return -1;
  return node;
}

// A drive without a write cache reports it as off, with success and no query. If the query fails,
// *enabled is left unwritten.
int KavriPhysicalDrive::path_get_vwc(uint64_t support, uint8_t* enabled) {
  if ((support & NVME_SUPPORT_VWC) == 0) {
    *enabled = 0;
    return 0;
  }
  bool on = false;
  if (const int rc = nvme_get_vwc_by_path(devpath, &on); rc != 0) {
    spdlog::error("Failed to get VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  *enabled = on ? 1 : 0;
  return 0;
}

// Unlike the query, setting the cache on a drive that has none is refused with -129, even when
// asked to switch it off.
int KavriPhysicalDrive::path_set_vwc(uint64_t support, uint8_t enabled) {
  if ((support & NVME_SUPPORT_VWC) == 0) return -129;
  if (const int rc = nvme_set_vwc_by_path(devpath, enabled); rc != 0) {
    spdlog::error("Failed to disable VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  // Recorded only once the device has accepted the change, so that reset and disable can apply it
  // again.
  if (enabled == 0) flags |= kvapi::PDF_VWC_OFF;
  return 0;
}

}  // namespace kavri
