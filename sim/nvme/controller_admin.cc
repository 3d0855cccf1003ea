// The admin command set of the simulated controller.

#include "sim/nvme/controller_internal.h"

namespace sim {

namespace {

// Fills the whole field with spaces first, so a short text ends up padded and a long one is cut at
// width. "FW1" in an 8-byte field becomes "FW1" and five spaces. No terminating NUL is written.
void put_padded(uint8_t* dst, size_t width, const std::string& text) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, text.data(), std::min(width, text.size()));
}

// 64-bit FNV-1a with the salt mixed into the starting value. For a given text each step can be
// undone (an XOR, then a multiplication by an odd number modulo 2^64), so two different salts
// never give the same result.
uint64_t fnv1a(const std::string& text, uint64_t salt) {
  uint64_t h = 0xcbf29ce484222325ull ^ salt;
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 0x100000001b3ull;
  }
  return h;
}

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Rounded up, as the log counts a started unit of 1000 sectors.
uint64_t data_units(uint64_t bytes) { return (bytes / 512 + 999) / 1000; }

NvmeCompletion command_specific(uint8_t sc) {
  return nvme_status(nvme::kSctCommandSpecific, sc, true);
}

}  // namespace

// Dispatches one admin command and returns its completion. Nothing here takes a lock although the
// handlers change the queue tables and features, so the caller has to keep other users out.
// Commands that move data also get the port; the queue and feature commands answer through the
// completion alone.
NvmeCompletion NvmeController::execute_admin_locked(const Command& cmd, DataPort& port) {
  if (cmd.uses_unsupported_flags()) return nvme_invalid_field();
  switch (cmd.opcode) {
    case nvme::kAdminDeleteIoSq:
    case nvme::kAdminCreateIoSq:
    case nvme::kAdminDeleteIoCq:
    case nvme::kAdminCreateIoCq:
      // Only the queue commands depend on ready_. Identify, logs, features and security are
      // dispatched in either state, which is why the tests can identify a controller before
      // enabling it.
      if (!ready_) {
        spdlog::debug("nvme sim {}: queue command {:#x} while not ready", config_.serial,
                      cmd.opcode);
        return nvme_status(nvme::kSctGeneric, nvme::kScCommandSequenceError, true);
      }
      if (cmd.opcode == nvme::kAdminDeleteIoSq) return delete_sq_locked(cmd);
      if (cmd.opcode == nvme::kAdminCreateIoSq) return create_sq_locked(cmd);
      if (cmd.opcode == nvme::kAdminDeleteIoCq) return delete_cq_locked(cmd);
      return create_cq_locked(cmd);
    case nvme::kAdminGetLogPage:
      return get_log_page_locked(cmd, port);
    case nvme::kAdminIdentify:
      return identify_locked(cmd, port);
    case nvme::kAdminSetFeatures:
      return set_features_locked(cmd);
    case nvme::kAdminGetFeatures:
      return get_features_locked(cmd);
    case nvme::kAdminSecuritySend:
    case nvme::kAdminSecurityReceive:
      return security_locked(cmd, port);
    default:
      spdlog::debug("nvme sim {}: invalid admin opcode {:#x}", config_.serial, cmd.opcode);
      return nvme_invalid_opcode();
  }
}

// --- queues ----------------------------------------------------------------------------

NvmeCompletion NvmeController::create_cq_locked(const Command& cmd) {
  // The low half of CDW10 is the queue id and the high half the entry count minus one, so (15 <<
  // 16) | 5 asks for queue 5 with 16 entries.
  const uint32_t qid = cmd.cdw10 & 0xFFFF;
  const uint32_t size = (cmd.cdw10 >> 16) + 1;
  // A grant of 0 means the host has not set the number of queues, and the configured maximum
  // applies. The id is compared with the limit before it indexes cqs_, so the table must have more
  // than limit slots.
  const uint32_t limit = cq_granted_ != 0 ? cq_granted_ : config_.max_io_queues;
  if (qid == 0 || qid > limit || cqs_[qid]) return command_specific(nvme::kScInvalidQueueId);
  // A ring is full with one entry left free, so a single entry could never hold anything. A size
  // field of 0 means one entry and is refused here.
  if (size < 2 || size > config_.max_queue_entries) {
    return command_specific(nvme::kScInvalidQueueSize);
  }
  const uint32_t cc = reg32(nvme::kRegCc);
  // Only physically contiguous queues (CAP.CQR), with 16-byte entries.
  if ((cmd.cdw11 & 1) == 0 || nvme::cc_iocqes(cc) != 4 || (cmd.prp1 & (page_size_ - 1)) != 0) {
    spdlog::debug("nvme sim {}: create CQ {}: not contiguous, CC.IOCQES {} or unaligned",
                  config_.serial, qid, nvme::cc_iocqes(cc));
    return nvme_invalid_field();
  }
  // The whole ring must translate, not just its first byte. Size is widened before the
  // multiplication so that the byte count is computed in 64 bits.
  uint8_t* base = memory_.translate(cmd.prp1, uint64_t{size} * nvme::kCqeSize);
  if (base == nullptr) {
    spdlog::error("nvme sim {}: create CQ {}: {:#x} is outside physical memory", config_.serial,
                  qid, cmd.prp1);
    return nvme_status(nvme::kSctGeneric, nvme::kScDataTransferError, false);
  }
  // The queue is built and stored only after the last check, so a refused command leaves the table
  // as it was.
  auto cq = std::make_unique<CompletionQueue>();
  cq->id = static_cast<uint16_t>(qid);
  cq->size = size;
  cq->base = base;
  cqs_[qid] = std::move(cq);
  // Deleting a queue does not touch its doorbell, so the register may still hold the value of an
  // earlier queue with this id.
  set_reg32(nvme::cq_head_doorbell(static_cast<uint16_t>(qid), doorbell_stride()), 0);
  return {};
}

NvmeCompletion NvmeController::create_sq_locked(const Command& cmd) {
  const uint32_t qid = cmd.cdw10 & 0xFFFF;
  const uint32_t size = (cmd.cdw10 >> 16) + 1;
  // The completion queue is named in the high half of CDW11 and must already exist, so the host
  // has to create it before any submission queue that uses it.
  const uint32_t cqid = cmd.cdw11 >> 16;
  const uint32_t limit = sq_granted_ != 0 ? sq_granted_ : config_.max_io_queues;
  if (qid == 0 || qid > limit || sqs_[qid]) return command_specific(nvme::kScInvalidQueueId);
  if (cqid == 0 || cqid >= cqs_.size() || !cqs_[cqid]) {
    return command_specific(nvme::kScCompletionQueueInvalid);
  }
  if (size < 2 || size > config_.max_queue_entries) {
    return command_specific(nvme::kScInvalidQueueSize);
  }
  const uint32_t cc = reg32(nvme::kRegCc);
  // The entry size is a power of two, so IOSQES 6 stands for 2^6 = 64 bytes. The alignment mask
  // relies on page_size_ being a power of two: with 4096, address 0x1800 leaves 0x800 and is
  // refused.
  if ((cmd.cdw11 & 1) == 0 || nvme::cc_iosqes(cc) != 6 || (cmd.prp1 & (page_size_ - 1)) != 0) {
    spdlog::debug("nvme sim {}: create SQ {}: not contiguous, CC.IOSQES {} or unaligned",
                  config_.serial, qid, nvme::cc_iosqes(cc));
    return nvme_invalid_field();
  }
  uint8_t* base = memory_.translate(cmd.prp1, uint64_t{size} * nvme::kSqeSize);
  if (base == nullptr) {
    spdlog::error("nvme sim {}: create SQ {}: {:#x} is outside physical memory", config_.serial,
                  qid, cmd.prp1);
    return nvme_status(nvme::kSctGeneric, nvme::kScDataTransferError, false);
  }
  auto sq = std::make_unique<SubmissionQueue>();
  sq->id = static_cast<uint16_t>(qid);
  sq->cqid = static_cast<uint16_t>(cqid);
  sq->size = size;
  sq->base = base;
  sqs_[qid] = std::move(sq);
  // sq_count is the number of submission queues that post to this completion queue. It rises here
  // once nothing can fail any more, falls in delete_sq_locked, and delete_cq_locked refuses while
  // it is not zero.
  cqs_[cqid]->sq_count++;
  set_reg32(nvme::sq_tail_doorbell(static_cast<uint16_t>(qid), doorbell_stride()), 0);
  return {};
}

NvmeCompletion NvmeController::delete_sq_locked(const Command& cmd) {
  const uint32_t qid = cmd.cdw10 & 0xFFFF;
  if (qid == 0 || qid >= sqs_.size() || !sqs_[qid]) {
    return command_specific(nvme::kScInvalidQueueId);
  }
  // The count has to fall before the reset, because cqid is read from the queue being destroyed.
  // The completion queue is still there, since it cannot be deleted while this queue is counted.
  cqs_[sqs_[qid]->cqid]->sq_count--;
  sqs_[qid].reset();
  return {};
}

NvmeCompletion NvmeController::delete_cq_locked(const Command& cmd) {
  const uint32_t qid = cmd.cdw10 & 0xFFFF;
  if (qid == 0 || qid >= cqs_.size() || !cqs_[qid]) {
    return command_specific(nvme::kScInvalidQueueId);
  }
  // Submission queues must be deleted first; otherwise their cqid would point at an empty slot.
  if (cqs_[qid]->sq_count != 0) return command_specific(nvme::kScInvalidQueueDeletion);
  cqs_[qid].reset();
  return {};
}

// --- Identify ----------------------------------------------------------------------------

NvmeCompletion NvmeController::identify_locked(const Command& cmd, DataPort& port) {
  const uint8_t cns = cmd.cdw10 & 0xFF;
  if (cns != nvme::kCnsController && cns != nvme::kCnsNamespace) {
    spdlog::debug("nvme sim {}: Identify CNS {:#x} is not supported", config_.serial, cns);
    return nvme_invalid_field();
  }
  NamespaceImage* ns = nullptr;
  if (cns == nvme::kCnsNamespace) {
    // The namespace is looked up before the port is opened, so a bad id fails without touching the
    // data buffer.
    ns = find_namespace(cmd.nsid);
    if (ns == nullptr) return nvme_invalid_namespace();
  }
  uint8_t* d = nullptr;
  // The second argument is false for data going to the host; security_locked passes its send flag
  // there. On this path the result of finish() becomes the command's status.
  if (uint16_t status = port.open(nvme::kIdentifySize, false, &d); status != 0) {
    return {0, status};
  }
  // Fields that are not set below must read as zero, including the upper half of 128-bit values
  // such as TNVMCAP.
  std::memset(d, 0, nvme::kIdentifySize);

  if (cns == nvme::kCnsController) {
    const NvmeControllerConfig& c = config_;
    nvme::put16(d + nvme::kIdCtrlVid, c.vid);
    nvme::put16(d + nvme::kIdCtrlSsvid, c.ssvid);
    put_padded(d + nvme::kIdCtrlSerial, 20, c.serial);
    put_padded(d + nvme::kIdCtrlModel, 40, c.model);
    put_padded(d + nvme::kIdCtrlFirmware, 8, c.firmware);
    d[nvme::kIdCtrlRab] = 6;
    // MDTS is a power of two in units of the minimum page size: 6 with 4 KiB pages means 256 KiB.
    d[nvme::kIdCtrlMdts] = c.mdts;
    nvme::put16(d + nvme::kIdCtrlCntlid, c.cntlid);
    nvme::put32(d + nvme::kIdCtrlVer, c.version);
    d[nvme::kIdCtrlCntrltype] = 1;  // I/O controller
    // Follows security_ at the time of the command, in step with security_locked, which rejects
    // the opcodes when there is no handler.
    nvme::put16(d + nvme::kIdCtrlOacs, security_ ? nvme::kOacsSecurity : 0);
    d[nvme::kIdCtrlAcl] = 3;
    d[nvme::kIdCtrlAerl] = 3;
    d[nvme::kIdCtrlFrmw] = 1 << 1;  // one firmware slot
    // Both thresholds are in kelvin: 343 is about 70 °C and 358 about 85 °C.
    nvme::put16(d + nvme::kIdCtrlWctemp, 343);
    nvme::put16(d + nvme::kIdCtrlCctemp, 358);
    uint64_t total = 0;
    // Blocks shifted by lba_shift give bytes. For 8192 blocks of 512 and 2048 blocks of 4096 the
    // total is 4194304 + 8388608 = 12582912.
    for (const auto& n : namespaces_) total += n->blocks() << n->lba_shift();
    nvme::put64(d + nvme::kIdCtrlTnvmcap, total);
    // The low nibble is the required entry size and the high nibble the largest, both as powers of
    // two: 64 bytes for submission and 16 for completion. They must agree with the 6 and 4
    // demanded when queues are created.
    d[nvme::kIdCtrlSqes] = 0x66;
    d[nvme::kIdCtrlCqes] = 0x44;
    nvme::put32(d + nvme::kIdCtrlNn, static_cast<uint32_t>(namespaces_.size()));
    uint16_t oncs = 0;
    if (c.dataset_management) oncs |= nvme::kOncsDatasetManagement;
    if (c.write_zeroes) oncs |= nvme::kOncsWriteZeroes;
    nvme::put16(d + nvme::kIdCtrlOncs, oncs);
    // Bit 0: a cache is present; bits 2:1 = 11b: Flush takes the broadcast namespace id.
    d[nvme::kIdCtrlVwc] = c.volatile_write_cache ? 0x07 : 0x00;
    std::memcpy(d + nvme::kIdCtrlSubnqn, c.subnqn.data(), c.subnqn.size());
    nvme::put16(d + nvme::kIdCtrlPsd0, 900);  // 9 W
  } else {
    // The index is valid only because find_namespace has already turned away ids without a
    // namespace; an id of 0 would wrap around.
    const NvmeNamespaceConfig& c = config_.namespaces[cmd.nsid - 1];
    // Size, capacity and use are the same block count, so deallocated blocks still count as used.
    nvme::put64(d + nvme::kIdNsNsze, ns->blocks());
    nvme::put64(d + nvme::kIdNsNcap, ns->blocks());
    nvme::put64(d + nvme::kIdNsNuse, ns->blocks());
    // The format count is zero-based, so 0 means one format. FLBAS 0 selects it, and its block
    // size is set at the end of this branch.
    d[nvme::kIdNsNlbaf] = 0;
    d[nvme::kIdNsFlbas] = 0;
    // Bits 2:0 = 001b: deallocated blocks read as zeros.
    d[nvme::kIdNsDlfeat] =
        config_.dataset_management && c.dealloc_reads_zero.value_or(config_.dealloc_reads_zero) ? 0x01 : 0x00;
    nvme::put64(d + nvme::kIdNsNvmcap, ns->blocks() << ns->lba_shift());
    // An NGUID of all zeros counts as not configured. It is then derived from serial and model
    // with the namespace id as salt, so it stays the same for the same configuration and differs
    // between namespaces.
    if (all_zero(c.nguid)) {
      nvme::put64(d + nvme::kIdNsNguid, fnv1a(config_.serial, cmd.nsid));
      nvme::put64(d + nvme::kIdNsNguid + 8, fnv1a(config_.model, cmd.nsid));
    } else {
      std::memcpy(d + nvme::kIdNsNguid, c.nguid.data(), c.nguid.size());
    }
    if (all_zero(c.eui64)) {
      // The salt lies above the 32-bit namespace id range, so it never equals one used for the
      // NGUID, and the EUI-64 does not repeat the NGUID's first half.
      nvme::put64(d + nvme::kIdNsEui64, fnv1a(config_.serial, 0x100000000ull + cmd.nsid));
    } else {
      std::memcpy(d + nvme::kIdNsEui64, c.eui64.data(), c.eui64.size());
    }
    // LBADS is the shift itself: 9 for 512-byte blocks, 12 for 4096.
    d[nvme::kIdNsLbaf0 + nvme::kLbafLbads] = static_cast<uint8_t>(ns->lba_shift());
  }
  return {0, port.finish()};
}

// --- Get Log Page ------------------------------------------------------------------------

NvmeCompletion NvmeController::get_log_page_locked(const Command& cmd, DataPort& port) {
  const uint8_t lid = cmd.cdw10 & 0xFF;
  // The dword count is zero-based and split over two command words. A high half of 127 in CDW10
  // gives 128 dwords, or 512 bytes. The result can reach 2^32, hence the 64-bit arithmetic, and is
  // never 0.
  const uint64_t dwords = ((uint64_t{cmd.cdw11 & 0xFFFF} << 16) | (cmd.cdw10 >> 16)) + 1;
  const uint64_t len = dwords * 4;
  const uint64_t offset = cmd.cdw12 | (uint64_t{cmd.cdw13} << 32);
  if (lid != nvme::kLogSmartHealth) {
    spdlog::debug("nvme sim {}: log page {:#x} is not supported", config_.serial, lid);
    return command_specific(nvme::kScInvalidLogPage);
  }
  // The health log is kept for the whole controller; a namespace id just names the scope.
  if (cmd.nsid != 0 && cmd.nsid != 0xFFFFFFFF && find_namespace(cmd.nsid) == nullptr) {
    return nvme_invalid_namespace();
  }
  // The offset must lie inside the log, or the subtraction that computes n below would wrap. The
  // length may run past the end.
  if ((offset & 3) != 0 || offset >= nvme::kSmartLogSize || len > max_transfer_bytes()) {
    return nvme_invalid_field();
  }
  uint8_t log[nvme::kSmartLogSize] = {};
  log[nvme::kSmartCriticalWarning] = health_.critical_warning;
  nvme::put16(log + nvme::kSmartTemperature, health_.temperature_kelvin);
  log[nvme::kSmartAvailableSpare] = health_.available_spare;
  log[nvme::kSmartSpareThreshold] = health_.spare_threshold;
  log[nvme::kSmartPercentageUsed] = health_.percentage_used;
  // Byte counts become units of 1000 sectors: 8192 bytes are 16 sectors, and (16 + 999) / 1000 =
  // 1. Zero bytes stay at 0.
  nvme::put64(log + nvme::kSmartDataUnitsRead, data_units(bytes_read_.load()));
  nvme::put64(log + nvme::kSmartDataUnitsWritten, data_units(bytes_written_.load()));
  nvme::put64(log + nvme::kSmartHostReads, read_commands_.load());
  nvme::put64(log + nvme::kSmartHostWrites, write_commands_.load());
  // The first power-on counts as one cycle, and each power cut adds both a cycle and an unsafe
  // shutdown.
  nvme::put64(log + nvme::kSmartPowerCycles, 1 + power_cuts_);
  nvme::put64(log + nvme::kSmartUnsafeShutdowns, power_cuts_);
  nvme::put64(log + nvme::kSmartMediaErrors, media_errors_.load());
  nvme::put16(log + nvme::kSmartTemperatureSensor1, health_.temperature_kelvin);

  uint8_t* d = nullptr;
  if (uint16_t status = port.open(len, false, &d); status != 0) return {0, status};
  // Copies what the log still has from the offset and zeroes the rest. Offset 448 with a length of
  // 512 copies 64 bytes and clears 448.
  const uint64_t n = std::min<uint64_t>(len, nvme::kSmartLogSize - offset);
  std::memcpy(d, log + offset, n);
  std::memset(d + n, 0, len - n);
  return {0, port.finish()};
}

// --- features ----------------------------------------------------------------------------

NvmeCompletion NvmeController::get_features_locked(const Command& cmd) {
  const uint8_t fid = cmd.cdw10 & 0xFF;
  // Select: 0 is the current value, 1 the default, 2 the saved value and 3 the capabilities.
  // Nothing can be saved here, so 1 and 2 both answer from the configuration.
  const uint32_t sel = (cmd.cdw10 >> 8) & 7;
  if (sel > 3) return nvme_invalid_field();
  // Only the changeable bit is set. The saveable bit stays clear, in line with set_features_locked
  // refusing the save flag.
  constexpr uint32_t kChangeable = 1u << 2;
  if (fid == nvme::kFeatureVolatileWriteCache) {
    if (!config_.volatile_write_cache) return nvme_invalid_field();
    if (sel == 3) return {kChangeable, 0};
    const bool on = sel == 0 ? write_cache_enabled_.load() : config_.write_cache_enabled;
    return {on ? 1u : 0u, 0};
  }
  if (fid == nvme::kFeatureNumberOfQueues) {
    if (sel == 3) return {kChangeable, 0};
    const uint32_t sqs = sel == 0 && sq_granted_ != 0 ? sq_granted_ : config_.max_io_queues;
    const uint32_t cqs = sel == 0 && cq_granted_ != 0 ? cq_granted_ : config_.max_io_queues;
    // Counts go out minus one, completion queues in the high half: 64 of each gives (63 << 16) |
    // 63.
    return {((cqs - 1) << 16) | (sqs - 1), 0};
  }
  spdlog::debug("nvme sim {}: feature {:#x} is not supported", config_.serial, fid);
  return nvme_invalid_field();
}

NvmeCompletion NvmeController::set_features_locked(const Command& cmd) {
  const uint8_t fid = cmd.cdw10 & 0xFF;
  const bool save = (cmd.cdw10 >> 31) != 0;
  if (fid == nvme::kFeatureVolatileWriteCache) {
    if (!config_.volatile_write_cache) return nvme_invalid_field();
    if (save) return command_specific(nvme::kScFeatureNotSaveable);
    const bool on = (cmd.cdw11 & 1) != 0;
    if (!on) {
      // What the cache held must not be lost by switching it off.
      for (auto& ns : namespaces_) {
        // A failed flush returns before the store below, so the cache stays enabled. Namespaces
        // earlier in the list have been flushed by then.
        if (ns->flush() != 0) {
          return nvme_status(nvme::kSctGeneric, nvme::kScInternalError, false);
        }
      }
    }
    write_cache_enabled_.store(on);
    return {};
  }
  if (fid == nvme::kFeatureNumberOfQueues) {
    if (save) return command_specific(nvme::kScFeatureNotSaveable);
    const uint32_t nsqr = cmd.cdw11 & 0xFFFF;
    const uint32_t ncqr = cmd.cdw11 >> 16;
    if (nsqr == 0xFFFF || ncqr == 0xFFFF) return nvme_invalid_field();
    // The counts are fixed once an I/O queue exists, since a lower grant could leave live queues
    // above the limit. Slot 0 is skipped as it is not an I/O queue. Both tables are walked with
    // one index, so they must have the same length.
    for (size_t qid = 1; qid < sqs_.size(); ++qid) {
      if (sqs_[qid] || cqs_[qid]) {
        return nvme_status(nvme::kSctGeneric, nvme::kScCommandSequenceError, true);
      }
    }
    // Requests are zero-based and capped separately. Asking for 99 means 100 queues; with a
    // maximum of 64 the grant is 64 and the reply says 63.
    sq_granted_ = static_cast<uint16_t>(std::min<uint32_t>(nsqr + 1, config_.max_io_queues));
    cq_granted_ = static_cast<uint16_t>(std::min<uint32_t>(ncqr + 1, config_.max_io_queues));
    return {((cq_granted_ - 1u) << 16) | (sq_granted_ - 1u), 0};
  }
  spdlog::debug("nvme sim {}: feature {:#x} is not supported", config_.serial, fid);
  return nvme_invalid_field();
}

// --- Security Send / Receive -----------------------------------------------------------

NvmeCompletion NvmeController::security_locked(const Command& cmd, DataPort& port) {
  // A drive without security commands does not know the opcodes.
  if (!security_) return nvme_invalid_opcode();
  // CDW10 holds the protocol in its top byte, the protocol-specific value in the middle 16 bits
  // and NSSF in the lowest byte: 0x01000100 gives 1, 1 and 0.
  const uint8_t secp = static_cast<uint8_t>(cmd.cdw10 >> 24);
  const uint16_t spsp = static_cast<uint16_t>(cmd.cdw10 >> 8);
  const uint8_t nssf = static_cast<uint8_t>(cmd.cdw10);
  const uint32_t len = cmd.cdw11;
  if (len > max_transfer_bytes()) return nvme_invalid_field();
  const bool send = cmd.opcode == nvme::kAdminSecuritySend;
  uint8_t* d = nullptr;
  if (uint16_t status = port.open(len, send, &d); status != 0) return {0, status};
  // After open() the host's data is already at d. The handler's status completes the command as it
  // is, and finish() is not called.
  if (send) return {0, security_->security_send(secp, spsp, nssf, {d, len})};
  // Bytes that the handler leaves alone then reach the host as zeros rather than old buffer
  // contents.
  if (len != 0) std::memset(d, 0, len);
  // An error from the handler ends the command before finish().
  if (uint16_t status = security_->security_receive(secp, spsp, nssf, {d, len}); status != 0) {
    return {0, status};
  }
  return {0, port.finish()};
}

}  // namespace sim
