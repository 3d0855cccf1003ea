/*
 * Builds the storage devices of a simulated Windows machine and answers the control requests and
 * block transfers sent to them. StorageStack::create() registers SCSI disks, then NVMe controllers
 * with a disk for each namespace, then volumes, which refer to disks made before them. A disk
 * answers questions about itself and passes NVMe requests to its controller's device; a volume
 * passes storage queries to its first disk. Afterwards the stack hides or shows devices as
 * controllers leave, return or change driver, working from shared flags under one mutex and
 * posting notices of what changed.
 */
#include "sim/machine/storage_stack.h"

#include "sim/machine/block_device.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>

#include "sim/machine/machine.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/utf.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/namespace_image.h"
#include "sim/nvme/nvme_defs.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/win32/flushable_device.h"
#include "sim/win32/host_events.h"
#include "sim/win32/passthrough.h"

namespace sim {

namespace {

// {4D36E97B-E325-11CE-BFC1-08002BE10318}: the SCSI and storage adapter setup class.
constexpr GUID kScsiAdapterClass = {0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// {4D36E97D-E325-11CE-BFC1-08002BE10318}: the system devices setup class (ports).
constexpr GUID kSystemClass = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Slots are placed under this device when the machine has it; otherwise they get an empty parent.
constexpr char16_t kRootComplex[] = u"ACPI\\PNP0A08\\0";

constexpr size_t kProtocolData = 8;      // the protocol-specific record follows the query head
constexpr size_t kProtocolRecord = 40;   // STORAGE_PROTOCOL_SPECIFIC_DATA
// Set requests use this longer form of the record; queries use the 40-byte one.
constexpr size_t kProtocolRecordExt = 64;
constexpr DWORD kDescriptorSize = 48;    // STORAGE_PROTOCOL_DATA_DESCRIPTOR

// memcpy works at unaligned offsets. There is no bounds check here or in the two helpers below, so
// the caller must have checked the buffer's size first.
uint32_t rd32(std::span<const uint8_t> b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
uint64_t rd64(std::span<const uint8_t> b, size_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}
void wr32(std::span<uint8_t> b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// Builds a 64-byte submission queue entry. What is not given stays zero, and callers that need
// further command dwords write them into the result.
std::array<uint8_t, 64> sqe(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11) {
  std::array<uint8_t, 64> s{};
  s[nvme::kSqeOpcode] = opcode;
  wr32(s, nvme::kSqeNsid, nsid);
  wr32(s, nvme::kSqeCdw10, cdw10);
  wr32(s, nvme::kSqeCdw11, cdw11);
  return s;
}

constexpr uint8_t kOpGetLogPage = 0x02;
constexpr uint8_t kOpIdentify = 0x06;
constexpr uint8_t kOpSetFeatures = 0x09;
constexpr uint8_t kOpGetFeatures = 0x0A;
// The same value as kOpSetFeatures: the queue tells them apart. This one is sent with io(), the
// other with admin().
constexpr uint8_t kOpDatasetManagement = 0x09;  // NVM command set
constexpr uint32_t kDsmDeallocate = 1u << 2;
// 256 ranges of 16 bytes make one 4096-byte list, and 255, the zero-based count, still fits the
// command's 8-bit field.
constexpr size_t kDsmMaxRanges = 256;

// One NVMe controller as the inbox storage stack serves it at its storage-port interface.
class ControllerDevice : public DeviceHandler, public NumaDevice {
 public:
  // The controller is held by reference and must outlive this device. Size and shift of the
  // namespaces are copied, in order, because trims are checked against them.
  ControllerDevice(NvmeController& controller, const NvmeControllerDesc& desc)
      : controller_(controller), numa_(static_cast<uint16_t>(desc.numa_node)) {
    for (const NvmeNamespaceConfig& ns : desc.config.namespaces) namespaces_.emplace_back(ns.blocks, ns.lba_shift);
  }

  // A trim sent to the disk of namespace `nsid`: Dataset Management of that namespace.
  void trim(IoRequest& r, uint32_t nsid) { r.complete(manage_data_set(r, nsid), 0); }

  uint16_t numa_node() const override { return numa_; }

  // Completes the request before returning, except for a SMART read while holding is on: that one
  // is parked, and release_smart_reads() or shut_down() completes it later. The shared pointer
  // keeps a parked request alive.
  void control(std::shared_ptr<IoRequest> request) override {
    if (smart_read(*request)) {
      // The lock ends with this block, so serve() runs without it and a slow command does not
      // block the hold functions.
      std::lock_guard<std::mutex> lock(hold_mutex_);
      if (holding_ && !stopped_) {
        held_.push_back(std::move(request));
        hold_cv_.notify_all();
        return;
      }
    }
    DWORD bytes = 0;
    const DWORD error = serve(*request, &bytes);
    request->complete(error, bytes);
  }

  void shut_down() override {
    std::deque<std::shared_ptr<IoRequest>> left;
    {
      // Setting stopped_ and emptying the queue under one lock leaves no gap in which a read could
      // be parked after the queue was taken. The requests are completed after the lock is
      // released.
      std::lock_guard<std::mutex> lock(hold_mutex_);
      stopped_ = true;
      left.swap(held_);
    }
    hold_cv_.notify_all();
    for (auto& r : left) r->complete(ERROR_OPERATION_ABORTED, 0);
  }

  // Turning the hold off affects new reads only; those already parked wait for
  // release_smart_reads() or shut_down().
  void hold_smart_reads(bool hold) {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    holding_ = hold;
  }
  size_t held_smart_reads() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    return held_.size();
  }
  // Returns true as soon as `count` reads are parked, and false when the limit passes first. The
  // condition is tested before waiting, so reads parked earlier count too.
  bool wait_smart_reads_held(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(hold_mutex_);
    return hold_cv_.wait_for(lock, limit, [&] { return held_.size() >= count; });
  }
  // Serves the oldest `count` held reads now and completes them.
  size_t release_smart_reads(size_t count) {
    // The reads are taken out under the lock but served outside it. Fewer than `count` may be
    // parked, so the result tells how many were really completed.
    std::deque<std::shared_ptr<IoRequest>> released;
    {
      std::lock_guard<std::mutex> lock(hold_mutex_);
      while (!held_.empty() && released.size() < count) {
        released.push_back(std::move(held_.front()));
        held_.pop_front();
      }
    }
    for (auto& r : released) {
      DWORD bytes = 0;
      const DWORD error = serve(*r, &bytes);
      r->complete(error, bytes);
    }
    return released.size();
  }

 private:
  // A Get Log Page 2 (SMART / health) through the NVMe protocol query.
  static bool smart_read(const IoRequest& r) {
    const auto in = r.input();
    // The size test must come first: the reads below reach 20 bytes into the input.
    if (r.code() != IOCTL_STORAGE_QUERY_PROPERTY || in.size() < kProtocolData + kProtocolRecord) return false;
    return protocol_property(rd32(in, 0)) && rd32(in, kProtocolData) == ProtocolTypeNvme &&
           rd32(in, kProtocolData + 4) == NVMeDataTypeLogPage && (rd32(in, kProtocolData + 8) & 0xFF) == 2;
  }

  DWORD serve(IoRequest& r, DWORD* bytes) {
    switch (r.code()) {
      case IOCTL_STORAGE_QUERY_PROPERTY:
        return query(r, bytes);
      case IOCTL_STORAGE_SET_PROPERTY:
        return set(r, bytes);
      case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
        // A trim sent to the controller's own path names no namespace, so it goes to namespace 1.
        // Disks use trim() with their own number instead.
        return manage_data_set(r, 1);
      case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      case IOCTL_ATA_PASS_THROUGH_DIRECT:
        return serve_security_pass_through(r, controller_, bytes);
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

  static bool protocol_property(uint32_t id) {
    return id == StorageAdapterProtocolSpecificProperty || id == StorageDeviceProtocolSpecificProperty;
  }

  // Turns a protocol query into one admin command. The input holds the property id and query type,
  // then at byte 8 the record: protocol, data type, value, sub-value, data offset and data length,
  // 4 bytes each. Nothing is written to the output until the command has succeeded.
  DWORD query(IoRequest& r, DWORD* bytes) {
    const auto in = r.input();
    if (in.size() < kProtocolData) return ERROR_INVALID_PARAMETER;
    if (!protocol_property(rd32(in, 0))) return ERROR_NOT_SUPPORTED;
    if (rd32(in, 4) != PropertyStandardQuery) return ERROR_NOT_SUPPORTED;
    if (in.size() < kProtocolData + kProtocolRecord) return ERROR_INVALID_PARAMETER;
    const size_t p = kProtocolData;
    if (rd32(in, p + 0) != ProtocolTypeNvme) return ERROR_NOT_SUPPORTED;
    const uint32_t type = rd32(in, p + 4);
    const uint32_t value = rd32(in, p + 8);
    const uint32_t sub = rd32(in, p + 12);
    // The offset counts from the start of the record, not of the buffer: offset 40 and length 512
    // need 8 + 40 + 512 = 560 output bytes. The sum below is taken in 64 bits, so that large
    // values cannot wrap.
    const uint32_t offset = rd32(in, p + 16);
    const uint32_t length = rd32(in, p + 20);
    auto out = r.output();
    // The data area the caller described must fit its output buffer.
    if (offset < kProtocolRecord || uint64_t{p} + offset + length > out.size()) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> data(length);
    NvmeCompletion done;
    int rc = 0;
    switch (type) {
      case NVMeDataTypeIdentify:
        // Identify fills a whole 4096-byte page, so a shorter data area is refused. Value 0 asks
        // for a namespace, whose number is the sub-value; value 1 asks for the controller, and the
        // namespace field is then 0.
        if (length < 4096 || (value != 0 && value != 1)) return ERROR_INVALID_PARAMETER;
        data.resize(4096);
        rc = controller_.admin(sqe(kOpIdentify, value == 0 ? sub : 0, value, 0), data, &done);
        break;
      case NVMeDataTypeLogPage: {
        if (length < 4 || length % 4 != 0) return ERROR_INVALID_PARAMETER;
        // The command counts 4-byte words from zero, with the low 16 bits in dword 10 and the rest
        // in dword 11. For 512 bytes of page 2, numd is 127 and dword 10 is 0x007F0002. A length
        // of 0 would wrap here, hence the check above.
        const uint32_t numd = length / 4 - 1;
        rc = controller_.admin(sqe(kOpGetLogPage, 0xFFFFFFFF, (value & 0xFF) | ((numd & 0xFFFF) << 16), numd >> 16),
                               data, &done);
        break;
      }
      case NVMeDataTypeFeature: {
        // The feature's value comes back in dword 0 of the completion, so there is no data buffer.
        // The data area of the reply stays zero.
        std::vector<uint8_t> none;
        rc = controller_.admin(sqe(kOpGetFeatures, 0, value & 0xFF, sub), none, &done);
        break;
      }
      default:
        return ERROR_NOT_SUPPORTED;
    }
    // A transport failure in rc and a bad status in the completion both become one Windows error
    // here.
    if (const DWORD e = nvme_command_error(rc, done); e != 0) return e;
    wr32(out, 0, kDescriptorSize);
    wr32(out, 4, kDescriptorSize);
    // The reply repeats the request's record and then replaces the offset, the length and the
    // returned dword.
    std::memcpy(out.data() + p, in.data() + p, kProtocolRecord);
    wr32(out, p + 16, kProtocolRecord);
    wr32(out, p + 20, length);
    wr32(out, p + 24, done.dw0);
    // The data directly follows the record whatever offset was asked for. As that offset is at
    // least 40, this place lies inside the area checked above. The minimum matters for Identify,
    // which has 4096 bytes even when the caller asked for more.
    std::memcpy(out.data() + p + kProtocolRecord, data.data(), std::min<size_t>(length, data.size()));
    *bytes = static_cast<DWORD>(p + kProtocolRecord + length);
    return 0;
  }

  // Sends Set Features with the feature number from the record's value field and the new setting
  // from its sub-value field. It carries no data buffer.
  DWORD set(IoRequest& r, DWORD* bytes) {
    const auto in = r.input();
    if (in.size() < kProtocolData + kProtocolRecordExt) return ERROR_INVALID_PARAMETER;
    if (!protocol_property(rd32(in, 0)) || rd32(in, 4) != PropertyStandardSet) return ERROR_NOT_SUPPORTED;
    const size_t p = kProtocolData;
    if (rd32(in, p) != ProtocolTypeNvme || rd32(in, p + 4) != NVMeDataTypeFeature) return ERROR_NOT_SUPPORTED;
    auto out = r.output();
    // The output size is checked before the command is sent, so a caller with a short buffer gets
    // an error without having changed the feature.
    if (out.size() < kProtocolData + kProtocolRecordExt) return ERROR_INSUFFICIENT_BUFFER;
    NvmeCompletion done;
    std::vector<uint8_t> none;
    const int rc = controller_.admin(sqe(kOpSetFeatures, 0, rd32(in, p + 8) & 0xFF, rd32(in, p + 12)), none, &done);
    if (const DWORD e = nvme_command_error(rc, done); e != 0) return e;
    // The reply is the request itself, with the head turned into a descriptor's two sizes and the
    // completion's dword 0 put in.
    std::memcpy(out.data(), in.data(), std::min(in.size(), out.size()));
    wr32(out, 0, kDescriptorSize);
    wr32(out, 4, kDescriptorSize);
    wr32(out, p + 24, done.dw0);
    *bytes = static_cast<DWORD>(std::min(in.size(), out.size()));
    return 0;
  }

  // Checks every range and collects them in blocks before the first command is sent, so a bad
  // range fails the request with nothing trimmed. It returns the error and leaves completing the
  // request to the caller.
  DWORD manage_data_set(IoRequest& r, uint32_t nsid) {
    const auto in = r.input();
    if (in.size() < sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES)) return ERROR_INVALID_PARAMETER;
    if (rd32(in, 0) != sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES)) return ERROR_INVALID_PARAMETER;
    if (rd32(in, 4) != DeviceDsmAction_Trim) return ERROR_NOT_SUPPORTED;
    // Namespace numbers start at 1, while the vector starts at 0.
    if (nsid == 0 || nsid > namespaces_.size()) return ERROR_NOT_SUPPORTED;
    const uint64_t ns_blocks = namespaces_[nsid - 1].first;
    const uint32_t ns_shift = namespaces_[nsid - 1].second;
    const uint32_t flags = rd32(in, 8);
    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // first block, count
    // With this flag the range list in the buffer is not read at all.
    if (flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) {
      blocks.emplace_back(0, ns_blocks);
    } else {
      const uint32_t off = rd32(in, 20);
      const uint32_t len = rd32(in, 24);
      // The list must hold at least one whole range and lie inside the input. Adding in 64 bits
      // keeps a large offset from wrapping past the test.
      if (len == 0 || len % sizeof(DEVICE_DATA_SET_RANGE) != 0 || uint64_t{off} + len > in.size()) {
        return ERROR_INVALID_PARAMETER;
      }
      // The low bits that must be zero. With a shift of 12 the mask is 4095: start 8192 and length
      // 4096 pass and become block 2, count 1, while start 512 is refused.
      const uint64_t mask = (uint64_t{1} << ns_shift) - 1;
      for (uint32_t o = off; o < off + len; o += sizeof(DEVICE_DATA_SET_RANGE)) {
        const uint64_t start = rd64(in, o);
        const uint64_t count = rd64(in, o + 8);
        if ((start & mask) != 0 || (count & mask) != 0) return ERROR_INVALID_PARAMETER;
        const uint64_t first = start >> ns_shift;
        const uint64_t n = count >> ns_shift;
        // Comparing with the blocks left after `first` avoids adding two large numbers, which
        // could overflow. A range may end exactly at the namespace's end.
        if (first > ns_blocks || n > ns_blocks - first) return ERROR_INVALID_PARAMETER;
        // Empty ranges are dropped. If nothing else is left, no command is sent and the trim
        // succeeds.
        if (n != 0) blocks.emplace_back(first, n);
      }
    }
    // Dataset Management ranges count blocks in 32 bits: long ranges go in pieces.
    std::vector<uint8_t> ranges;
    // Sends the ranges gathered so far as one command. The list is cleared whatever the outcome,
    // and an empty list counts as success, so the last call is fine right after a full batch.
    auto flush = [&]() -> DWORD {
      if (ranges.empty()) return 0;
      NvmeCompletion done;
      // The count is zero-based: one 16-byte range gives 0 and a full batch gives 255.
      const uint32_t nr = static_cast<uint32_t>(ranges.size() / 16 - 1);
      const int rc = controller_.io(sqe(kOpDatasetManagement, nsid, nr, kDsmDeallocate), ranges, &done);
      ranges.clear();
      return nvme_command_error(rc, done);
    };
    for (auto [first, n] : blocks) {
      while (n > 0) {
        // A range of 2^32 blocks is split into 4294967295 blocks and 1 block.
        const uint64_t piece = std::min<uint64_t>(n, 0xFFFFFFFFu);
        // The first 4 bytes, the context attributes, stay zero; then come the block count in 4
        // bytes and the first block in 8.
        uint8_t range[16] = {};
        const uint32_t nlb = static_cast<uint32_t>(piece);
        std::memcpy(range + 4, &nlb, 4);
        std::memcpy(range + 8, &first, 8);
        ranges.insert(ranges.end(), range, range + 16);
        // A full list is sent at once and the loop goes on with an empty one. If a later batch
        // fails, the earlier ones have already been carried out.
        if (ranges.size() / 16 == kDsmMaxRanges) {
          if (const DWORD e = flush(); e != 0) return e;
        }
        first += piece;
        n -= piece;
      }
    }
    return flush();
  }

  NvmeController& controller_;
  const uint16_t numa_;
  std::vector<std::pair<uint64_t, uint32_t>> namespaces_;  // blocks and LBA shift, by nsid - 1

  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool holding_ = false;                          // guarded by hold_mutex_
  bool stopped_ = false;                          // guarded by hold_mutex_
  std::deque<std::shared_ptr<IoRequest>> held_;  // guarded by hold_mutex_
};

// --- disks ------------------------------------------------------------------------------

struct DiskIdentity {
  std::string vendor;
  std::string product;
  std::string revision;
  std::string serial;
  DWORD bus_type = BusTypeScsi;
  std::vector<DiskIdentifierDesc> identifiers;
};

// Moves whole blocks between a disk's store and a buffer: 0 or a Windows error.
using BlockTransfer = std::function<DWORD(uint64_t lba, uint64_t count, uint8_t* data, bool write)>;
// Writes back what a disk's store caches: 0 or a Windows error.
using BlockFlush = std::function<DWORD()>;

// FlushFileBuffers on a disk handle writes back what the disk's store caches (an NVMe
// disk's controller: a Flush command).
class DiskDevice : public DeviceHandler, public NumaDevice, public BlockDevice, public FlushableDevice {
 public:
  // `controller` and `nsid`: an NVMe disk's controller and namespace (null and 0 for others).
  DiskDevice(uint32_t number, DiskIdentity identity, uint64_t blocks, uint32_t lba_shift, BlockTransfer transfer,
             BlockFlush flush, std::shared_ptr<ControllerDevice> controller, uint32_t nsid, uint16_t numa)
      : number_(number),
        identity_(std::move(identity)),
        blocks_(blocks),
        shift_(lba_shift),
        transfer_(std::move(transfer)),
        flush_(std::move(flush)),
        controller_(std::move(controller)),
        nsid_(nsid),
        numa_(numa) {}

  uint16_t numa_node() const override { return numa_; }
  uint32_t number() const { return number_; }
  // Away: every request and transfer on a handle opened before fails.
  void set_away(bool away) { away_.store(away, std::memory_order_release); }
  bool away() const { return away_.load(std::memory_order_acquire); }
  // For example 2097152 blocks with a shift of 9 make 1073741824 bytes, or 1 GiB.
  uint64_t bytes() const { return blocks_ << shift_; }
  uint32_t lba_shift() const { return shift_; }
  uint32_t block_bytes() const override { return uint32_t{1} << shift_; }
  DWORD flush() override {
    if (away_.load(std::memory_order_acquire)) return ERROR_DEVICE_NOT_CONNECTED;
    return flush_();
  }

  // Answers identity, length and device number from the disk's own fields. Other property queries
  // leave the switch and go on to the controller, if there is one. The away test comes first, so
  // even these plain questions fail on a disk that is gone.
  void control(std::shared_ptr<IoRequest> r) override {
    if (away_.load(std::memory_order_acquire)) {
      r->complete(ERROR_DEVICE_NOT_CONNECTED, 0);
      return;
    }
    const auto in = r->input();
    auto out = r->output();
    switch (r->code()) {
      case IOCTL_STORAGE_QUERY_PROPERTY: {
        if (in.size() < kProtocolData) {
          r->complete(ERROR_INVALID_PARAMETER, 0);
          return;
        }
        const uint32_t id = rd32(in, 0);
        if (id == StorageDeviceProperty || id == StorageDeviceIdProperty) {
          complete_descriptor(*r, id == StorageDeviceProperty ? device_descriptor() : id_descriptor());
          return;
        }
        break;
      }
      case IOCTL_DISK_GET_LENGTH_INFO: {
        if (out.size() < sizeof(GET_LENGTH_INFORMATION)) {
          r->complete(ERROR_INSUFFICIENT_BUFFER, 0);
          return;
        }
        // Taken after the size check, so a query with a short buffer does not use up one of the
        // failures set by fail_length_queries().
        if (const DWORD e = take_length_failure(); e != 0) {
          r->complete(e, 0);
          return;
        }
        complete_length(*r, bytes());
        return;
      }
      case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        complete_device_number(*r, number_);
        return;
      default:
        break;
    }
    // The NVMe requests of an NVMe disk go to its controller; a trim is of its namespace.
    if (controller_ && r->code() == IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES) {
      // Trims skip the controller's control(), which would send them to namespace 1.
      controller_->trim(*r, nsid_);
      return;
    }
    if (controller_ && (r->code() == IOCTL_STORAGE_QUERY_PROPERTY || r->code() == IOCTL_STORAGE_SET_PROPERTY ||
                        is_security_pass_through(r->code()))) {
      // The shared pointer itself is passed on, because the controller may park a SMART read and
      // complete it after this call has returned.
      controller_->control(r);
      return;
    }
    // A property nobody here knows is "not supported"; a control code nobody knows is an "invalid
    // function".
    r->complete(r->code() == IOCTL_STORAGE_QUERY_PROPERTY ? ERROR_NOT_SUPPORTED : ERROR_INVALID_FUNCTION, 0);
  }

  // Makes the next `times` length queries fail with `error`. A new call replaces what was left of
  // the last one, and 0 times ends the failures.
  void fail_length_queries(uint32_t times, DWORD error) {
    std::lock_guard<std::mutex> lock(mutex_);
    length_failures_ = times;
    length_error_ = error;
  }

  DWORD read_at(uint64_t offset, std::span<uint8_t> data, size_t* done) override {
    return move(offset, data.data(), data.size(), false, done);
  }
  DWORD write_at(uint64_t offset, std::span<const uint8_t> data, size_t* done) override {
    // BlockTransfer has one pointer type for both directions, so the const is cast away here; the
    // flag true says that the buffer is the source.
    return move(offset, const_cast<uint8_t*>(data.data()), data.size(), true, done);
  }

 private:
  // Raw disk transfers are whole blocks at block boundaries; a transfer that crosses the
  // end of the disk moves what lies before it.
  DWORD move(uint64_t offset, uint8_t* data, size_t size, bool write, size_t* done) {
    *done = 0;
    if (away_.load(std::memory_order_acquire)) return ERROR_DEVICE_NOT_CONNECTED;
    const uint64_t mask = (uint64_t{1} << shift_) - 1;
    // With 512-byte blocks, offset 1024 and size 4096 pass, but offset 100 or size 700 is refused.
    if ((offset & mask) != 0 || (size & mask) != 0) return ERROR_INVALID_PARAMETER;
    const uint64_t first = offset >> shift_;
    // A transfer starting at or after the end succeeds with *done at 0, which a reader sees as the
    // end of the disk.
    if (first >= blocks_) return 0;
    // On a disk of 100 blocks, a transfer of 8 blocks at block 96 is cut to 4.
    const uint64_t count = std::min<uint64_t>(size >> shift_, blocks_ - first);
    if (count == 0) return 0;
    // After an error *done stays 0, even if the transfer worked in pieces and some of them were
    // moved.
    if (const DWORD e = transfer_(first, count, data, write); e != 0) return e;
    *done = static_cast<size_t>(count << shift_);
    return 0;
  }

  std::vector<uint8_t> device_descriptor() const {
    return storage_device_descriptor(identity_.vendor, identity_.product, identity_.revision, identity_.serial,
                                     identity_.bus_type);
  }

  std::vector<uint8_t> id_descriptor() const { return storage_id_descriptor(identity_.identifiers); }

  const uint32_t number_;
  const DiskIdentity identity_;
  const uint64_t blocks_;
  const uint32_t shift_;
  const BlockTransfer transfer_;
  const BlockFlush flush_;
  // Checks and counts down under one lock, so two queries at the same time cannot both take the
  // last failure.
  DWORD take_length_failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length_failures_ == 0) return 0;
    --length_failures_;
    return length_error_;
  }

  const std::shared_ptr<ControllerDevice> controller_;  // null: not an NVMe disk
  const uint32_t nsid_;
  const uint16_t numa_;
  // Atomic, because requests and transfers read it without taking mutex_ while set_away() may
  // change it.
  std::atomic<bool> away_{false};
  std::mutex mutex_;
  uint32_t length_failures_ = 0;  // guarded by mutex_
  DWORD length_error_ = 0;        // guarded by mutex_
};

// --- volumes ----------------------------------------------------------------------------

struct Extent {
  uint32_t disk_number;
  uint64_t offset;
  uint64_t length;
};

// Serves a volume made of one or more pieces of disks. It answers for its extents and its total
// length itself; volume reads and writes are not handled by this class.
class VolumeDevice : public DeviceHandler {
 public:
  VolumeDevice(std::vector<Extent> extents, std::shared_ptr<DeviceHandler> first_disk)
      : extents_(std::move(extents)), first_disk_(std::move(first_disk)) {}

  void control(std::shared_ptr<IoRequest> r) override {
    if (r->code() == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) {
      auto out = r->output();
      constexpr size_t kHead = offsetof(VOLUME_DISK_EXTENTS, Extents);
      // The structure already contains room for one extent, so 32 bytes are the least accepted
      // even for a volume without extents.
      if (out.size() < sizeof(VOLUME_DISK_EXTENTS)) {
        r->complete(ERROR_INSUFFICIENT_BUFFER, 0);
        return;
      }
      // The full count is written before the room is checked, so a caller with a short buffer
      // learns how many extents to make room for. Two extents need 8 + 2 * 24 = 56 bytes; with 32,
      // the count 2 and the first extent are stored and ERROR_MORE_DATA follows.
      wr32(out, 0, static_cast<uint32_t>(extents_.size()));
      size_t at = kHead;
      for (const Extent& e : extents_) {
        if (at + sizeof(DISK_EXTENT) > out.size()) {
          r->complete(ERROR_MORE_DATA, static_cast<DWORD>(sizeof(VOLUME_DISK_EXTENTS)));
          return;
        }
        // The disk number takes 4 bytes and is followed by 4 bytes of padding, which puts the
        // offset at 8 and the length at 16.
        wr32(out, at, e.disk_number);
        std::memcpy(out.data() + at + 8, &e.offset, 8);
        std::memcpy(out.data() + at + 16, &e.length, 8);
        at += sizeof(DISK_EXTENT);
      }
      r->complete(0, static_cast<DWORD>(at));
      return;
    }
    if (r->code() == IOCTL_DISK_GET_LENGTH_INFO) {
      auto out = r->output();
      if (out.size() < sizeof(GET_LENGTH_INFORMATION)) {
        r->complete(ERROR_INSUFFICIENT_BUFFER, 0);
        return;
      }
      // The length of the volume is the sum over its extents, which may lie on different disks.
      uint64_t total = 0;
      for (const Extent& e : extents_) total += e.length;
      std::memcpy(out.data(), &total, 8);
      r->complete(0, 8);
      return;
    }
    // Storage queries of a volume reach the disk under it.
    if (first_disk_ && r->code() == IOCTL_STORAGE_QUERY_PROPERTY) {
      first_disk_->control(r);
      return;
    }
    r->complete(ERROR_INVALID_FUNCTION, 0);
  }

 private:
  const std::vector<Extent> extents_;
  // Null for a volume without extents; storage queries are then refused.
  const std::shared_ptr<DeviceHandler> first_disk_;
};

constexpr GUID kDiskClass = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr char16_t kDiskInterfaceSuffix[] = u"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr char16_t kScsiAdapter[] = u"ROOT\\KVSCSI\\0000";

// "Virtual Disk" -> "virtual_disk": the form a SCSI path names vendor and product in.
std::string path_word(std::string_view text) {
  std::string out;
  // Bytes outside printable ASCII are dropped, and so are '#' and the backslash, since those
  // separate the parts of interface paths and instance ids. Blanks at the end would become
  // underscores and are cut off afterwards.
  for (char c : text) {
    if (c == ' ') {
      out.push_back('_');
    } else if (static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) < 0x7F && c != '#' && c != '\\') {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Strips the blanks and NULs that pad fixed-width text fields, at the end only.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// Disk numbers are unique, so these names are too: disk 0 is \Device\00000030 and disk 16 is
// \Device\00000040. disk_by_pdo_name() finds disks by them.
std::u16string pdo_name(uint32_t number) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "\\Device\\%08x", 0x30 + number);
  return widen(buf);
}

// The fields have fixed widths for usual values, which keeps locations distinct without
// separators: segment 0, bus 1, device 0, function 0 gives "0000001000".
std::u16string location_digits(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%05x%02x%02x%x", segment, bus, device, function);
  return widen(buf);
}

}  // namespace

std::u16string controller_interface_path(uint16_t vid, uint32_t segment, uint32_t bus, uint32_t device,
                                         uint32_t function) {
  char buf[64];
  // Hexadecimal digits are lower case here, while the instance id built in create() has them in
  // upper case. Lookups compare without regard to case.
  std::snprintf(buf, sizeof(buf), "\\\\?\\pci#ven_%04x&dev_0010#", vid);
  return widen(buf) + location_digits(segment, bus, device, function) + u"#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
}

namespace {

// Identity of a namespace of a controller as the inbox driver reports its disk.
DiskIdentity nvme_disk_identity(NvmeController& controller, const NvmeControllerConfig& config, uint32_t nsid) {
  DiskIdentity id;
  id.vendor = "NVMe";
  id.product = trimmed(config.model);
  id.revision = trimmed(config.firmware);
  id.serial = trimmed(config.serial);
  id.bus_type = BusTypeNvme;
  // This identifier keeps the model and serial as configured, with any padding, unlike the trimmed
  // fields above. The vendor part is "NVMe" filled up to 8 characters.
  std::string vendor_id = "NVMe    " + config.model + " " + config.serial;
  id.identifiers.push_back(DiskIdentifierDesc{StorageIdTypeVendorId, StorageIdCodeSetAscii, 0,
                                              std::vector<uint8_t>(vendor_id.begin(), vendor_id.end())});
  std::vector<uint8_t> data(4096);
  NvmeCompletion done;
  // Asks the controller for the namespace's Identify data to get its EUI-64. If the command fails,
  // the disk is still made, with the vendor identifier alone.
  if (controller.admin(sqe(kOpIdentify, nsid, 0, 0), data, &done) == 0 && nvme::status_ok(done.status)) {
    id.identifiers.push_back(DiskIdentifierDesc{StorageIdTypeEUI64, StorageIdCodeSetBinary, 0,
                                                std::vector<uint8_t>(data.begin() + nvme::kIdNsEui64,
                                                                     data.begin() + nvme::kIdNsEui64 + 8)});
  }
  return id;
}

BlockTransfer nvme_transfer(NvmeController& controller, uint32_t nsid, uint32_t lba_shift) {
  // Blocks per command: 256, or fewer when the controller's largest transfer holds fewer
  // (a namespace of 4096-byte blocks behind 128 KiB).
  const NvmeControllerConfig& config = controller.config();
  // An mdts of 0 means no limit, for which 256 MiB stands in. Otherwise the limit is the smallest
  // page size times 2 to the power of mdts: with mpsmin 0 and mdts 5 it is 128 KiB, or 32 blocks
  // of 4096 bytes. With 512-byte blocks the same limit gives 256.
  const uint64_t max_bytes = config.mdts == 0 ? uint64_t{256} << 20 : (uint64_t{4096} << config.mpsmin) << config.mdts;
  const uint64_t piece_blocks = std::clamp<uint64_t>(max_bytes >> lba_shift, 1, 256);
  // The function keeps a reference to the controller, which must therefore outlive the disk using
  // it. The other values are copied.
  return [&controller, nsid, lba_shift, piece_blocks](uint64_t lba, uint64_t count, uint8_t* data,
                                                     bool write) -> DWORD {
    const uint64_t kPiece = piece_blocks;
    for (uint64_t done = 0; done < count;) {
      // 600 blocks with pieces of 256 go as 256, 256 and 88. The first failing piece ends the
      // transfer, and the pieces before it stay done.
      const uint64_t n = std::min(kPiece, count - done);
      auto cmd = sqe(write ? 0x01 : 0x02, nsid, 0, 0);
      const uint64_t slba = lba + done;
      // The start block is 64 bits wide and fills command dwords 10 and 11 together.
      std::memcpy(cmd.data() + nvme::kSqeCdw10, &slba, 8);
      // The block count is zero-based, so 256 blocks are written as 255.
      wr32(cmd, nvme::kSqeCdw12, static_cast<uint32_t>(n - 1));
      NvmeCompletion c;
      std::span<uint8_t> piece(data + (done << lba_shift), n << lba_shift);
      if (const DWORD e = nvme_command_error(controller.io(cmd, piece, &c), c); e != 0) return e;
      done += n;
    }
    return 0;
  };
}

BlockFlush nvme_flush(NvmeController& controller, uint32_t nsid) {
  return [&controller, nsid]() -> DWORD {
    // A flush carries no data, so the buffer passed is empty; the namespace number is the only
    // argument.
    NvmeCompletion c;
    return nvme_command_error(controller.io(sqe(0x00, nsid, 0, 0), {}, &c), c);
  };
}

}  // namespace

// Adds the devices to the machine in an order in which parents come before children and disks
// before the volumes on them. The first failure ends the work and returns null.
std::unique_ptr<StorageStack> StorageStack::create(Machine& machine, const StorageDescription& description,
                                                   std::string* error) {
  std::unique_ptr<StorageStack> stack(new StorageStack(machine));
  stack->system_info_ = description.system_info;
  NvmeBus& bus = machine.nvme();
  const bool have_root = machine.devices().find_device(kRootComplex).has_value();

  // SCSI disks first: their numbers start at 0.
  if (!description.scsi_disks.empty()) {
    // One adapter is the parent of all SCSI disks, so it has to be in the device tree before them.
    // A machine without SCSI disks has no adapter.
    DeviceDesc adapter;
    adapter.instance_id = kScsiAdapter;
    adapter.setup_class = kScsiAdapterClass;
    adapter.properties.emplace_back(DEVPKEY_Device_DeviceDesc, PropertyValue::string(u"Kavri Simulated SCSI Adapter"));
    if (!machine.devices().add(adapter, error)) return nullptr;
  }
  for (size_t i = 0; i < description.scsi_disks.size(); ++i) {
    const ScsiDiskDesc& desc = description.scsi_disks[i];
    const uint32_t number = static_cast<uint32_t>(i);
    // An empty path is passed on as it is and stands for a disk kept in memory.
    const std::string image = desc.image.empty() ? std::string() : machine.root() + "/" + desc.image;
    if (!image.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(image).parent_path(), ec);
    }
    // Shared, because the transfer and the flush function below both hold the store. It lives as
    // long as the disk that owns them.
    std::shared_ptr<NamespaceImage> store(NamespaceImage::open(image, desc.blocks, desc.lba_shift, 0, error).release());
    if (!store) {
      *error = "scsi_disks[" + std::to_string(i) + "]: " + *error;
      return nullptr;
    }
    DiskIdentity id{desc.vendor, desc.product, desc.revision, desc.serial, BusTypeScsi, desc.identifiers};
    BlockTransfer transfer = [store](uint64_t lba, uint64_t count, uint8_t* data, bool write) -> DWORD {
      const int rc = write ? store->write(lba, count, data, true) : store->read(lba, count, data);
      return rc == 0 ? 0 : ERROR_IO_DEVICE;
    };
    BlockFlush flush = [store]() -> DWORD { return store->flush() == 0 ? 0 : ERROR_IO_DEVICE; };
    char suffix[64];
    // The number makes paths of equal disks differ. For vendor "Msft" and product "Virtual Disk",
    // disk 0 gets the instance id SCSI\DISK&VEN_MSFT&PROD_VIRTUAL_DISK\5&KVSIM&0&000000 and a
    // lower-case interface path with the same parts.
    std::snprintf(suffix, sizeof(suffix), "5&kvsim&0&%06x", number);
    Disk d;
    d.instance_id = widen("SCSI\\DISK&VEN_" + upper(path_word(desc.vendor)) + "&PROD_" + upper(path_word(desc.product)) +
                          "\\" + upper(suffix));
    d.interface_path = widen("\\\\?\\scsi#disk&ven_" + path_word(desc.vendor) + "&prod_" + path_word(desc.product) + "#" +
                             suffix) +
                       kDiskInterfaceSuffix;
    d.pdo_name = pdo_name(number);
    // Without a controller, the disk refuses NVMe queries and trims instead of passing them on.
    d.handler = std::make_shared<DiskDevice>(number, std::move(id), desc.blocks, desc.lba_shift, std::move(transfer),
                                             std::move(flush), nullptr, 0, 0);
    DeviceDesc dev;
    dev.instance_id = d.instance_id;
    dev.parent = kScsiAdapter;
    dev.setup_class = kDiskClass;
    const std::string friendly =
        desc.friendly_name.empty() ? desc.vendor + " " + desc.product + " SCSI Disk Device" : desc.friendly_name;
    dev.properties.emplace_back(DEVPKEY_Device_FriendlyName, PropertyValue::string(widen(friendly)));
    dev.properties.emplace_back(DEVPKEY_Device_PDOName, PropertyValue::string(d.pdo_name));
    dev.interfaces.push_back(DeviceInterfaceDesc{GUID_DEVINTERFACE_DISK, d.interface_path, true});
    if (!machine.devices().add(dev, error)) return nullptr;
    // The device tree and the registry need separate entries: the first lists the disk and its
    // interface, the second ties the path to the handler that serves it.
    if (!machine.device_registry().add(d.interface_path, d.handler, error)) return nullptr;
    stack->scsi_disks_.push_back(std::move(d));
  }

  size_t extra_disks = 0;  // namespaces after the first, numbered after every controller's first
  for (size_t i = 0; i < bus.size(); ++i) {
    const NvmeControllerDesc& desc = bus.desc(i);
    const PciLocation& pci = desc.pci;
    const std::u16string loc = location_digits(pci.segment, pci.bus, pci.device, pci.function);
    Controller c;
    // The slot: the port the controller sits behind, on bus 0 of its segment.
    c.slot_id = u"PCI\\VEN_1B36&DEV_000C&SUBSYS_00001B36&REV_00\\KVSLOT" + loc;
    DeviceDesc slot;
    slot.instance_id = c.slot_id;
    slot.parent = have_root ? kRootComplex : u"";
    slot.setup_class = kSystemClass;
    // Device numbers on a PCI bus run from 0 to 31. This formula stays within 2 to 31: controller
    // 0 gets 2, controller 29 gets 31, and controller 30 starts again at 2.
    slot.pci = PciLocation{pci.segment, 0, static_cast<uint32_t>(2 + i % 30), 0};
    slot.properties.emplace_back(DEVPKEY_Device_DeviceDesc, PropertyValue::string(u"PCI Express Root Port"));
    if (!machine.devices().add(slot, error)) return nullptr;

    char vendor[48];
    std::snprintf(vendor, sizeof(vendor), "PCI\\VEN_%04X&DEV_0010\\", desc.config.vid);
    c.instance_id = widen(vendor) + loc;
    c.interface_path = controller_interface_path(desc.config.vid, pci.segment, pci.bus, pci.device, pci.function);
    DeviceDesc dev;
    dev.instance_id = c.instance_id;
    dev.parent = c.slot_id;
    dev.setup_class = kScsiAdapterClass;
    dev.pci = pci;
    dev.properties.emplace_back(DEVPKEY_Device_DeviceDesc, PropertyValue::string(u"NVM Express Controller"));
    dev.interfaces.push_back(DeviceInterfaceDesc{GUID_DEVINTERFACE_STORAGEPORT, c.interface_path, true});
    if (!machine.devices().add(dev, error)) return nullptr;
    // The handler made here is also given to the controller's disks below, so a SMART read sent
    // through a disk is held and released together with those sent to the controller's path.
    auto handler = std::make_shared<ControllerDevice>(bus.controller(i), desc);
    if (!machine.device_registry().add(c.interface_path, handler, error)) return nullptr;
    c.device = handler;

    // Every namespace as a disk of the inbox driver: namespace 1 numbered after the SCSI
    // disks by controller, the others after every controller's first.
    for (size_t k = 0; k < desc.config.namespaces.size(); ++k) {
      const auto nsid = static_cast<uint32_t>(k + 1);
      // With 2 SCSI disks and 2 controllers, the first namespaces become disks 2 and 3, and the
      // first further namespace becomes 4. The counter moves only for namespaces after the first.
      const uint32_t number = static_cast<uint32_t>(k == 0 ? description.scsi_disks.size() + i
                                                           : description.scsi_disks.size() + bus.size() + extra_disks++);
      const NvmeNamespaceConfig& ns = desc.config.namespaces[k];
      const std::string product = path_word(trimmed(desc.config.model));
      // The first namespace uses the bare location; the second adds "&n2" and so on, which keeps
      // ids and paths of one controller's disks apart.
      const std::u16string at = k == 0 ? loc : loc + widen("&n" + std::to_string(nsid));
      Disk d;
      d.instance_id = widen("SCSI\\DISK&VEN_NVME&PROD_" + upper(product) + "\\5&KVNVME&0&") + at;
      d.interface_path = widen("\\\\?\\scsi#disk&ven_nvme&prod_" + product + "#5&kvnvme&0&") + at +
                         kDiskInterfaceSuffix;
      d.pdo_name = pdo_name(number);
      d.handler = std::make_shared<DiskDevice>(number, nvme_disk_identity(bus.controller(i), desc.config, nsid),
                                               ns.blocks, ns.lba_shift,
                                               nvme_transfer(bus.controller(i), nsid, ns.lba_shift),
                                               nvme_flush(bus.controller(i), nsid), handler, nsid,
                                               static_cast<uint16_t>(desc.numa_node));
      DeviceDesc disk;
      disk.instance_id = d.instance_id;
      disk.parent = c.instance_id;
      disk.setup_class = kDiskClass;
      disk.properties.emplace_back(DEVPKEY_Device_FriendlyName,
                                   PropertyValue::string(widen("NVMe " + trimmed(desc.config.model))));
      disk.properties.emplace_back(DEVPKEY_Device_PDOName, PropertyValue::string(d.pdo_name));
      disk.interfaces.push_back(DeviceInterfaceDesc{GUID_DEVINTERFACE_DISK, d.interface_path, true});
      if (!machine.devices().add(disk, error)) return nullptr;
      if (!machine.device_registry().add(d.interface_path, d.handler, error)) return nullptr;
      (k == 0 ? c.disk : c.more_disks.emplace_back()) = std::move(d);
    }
    // The next calls look the controller up by index, so it must be stored first. The two away
    // flags must likewise exist before update_nvme_disk_locked() reads them. mutex_ is not taken,
    // as the stack has not been handed out yet.
    stack->controllers_.push_back(std::move(c));
    stack->set_driver_properties(i, bus.bound_to_raid(i));
    stack->controller_away_.push_back(false);
    stack->nvme_disk_away_.push_back(false);
    stack->update_nvme_disk_locked(i);
  }

  for (size_t v = 0; v < description.volumes.size(); ++v) {
    const VolumeDesc& desc = description.volumes[v];
    std::vector<Extent> extents;
    std::shared_ptr<DeviceHandler> first;
    for (const VolumeExtentDesc& e : desc.extents) {
      const bool scsi = e.disk.rfind("scsi:", 0) == 0;
      size_t index = 0;
      try {
        // Both prefixes are five characters long, so "nvme:1" leaves "1". stoul throws when there
        // are no digits or the number is too large, and that is reported as a missing disk.
        index = std::stoul(e.disk.substr(5));
      } catch (...) {
        *error = "volumes[" + std::to_string(v) + "]: no disk " + e.disk;
        return nullptr;
      }
      std::shared_ptr<DeviceHandler> disk;
      if (scsi && index < stack->scsi_disks_.size()) disk = stack->scsi_disks_[index].handler;
      // A controller's index stands for its first namespace. A controller without namespaces has a
      // null handler here, which the check below turns into an error.
      if (!scsi && index < stack->controllers_.size()) disk = stack->controllers_[index].disk.handler;
      auto* d = dynamic_cast<DiskDevice*>(disk.get());
      // The length is compared with what remains after the offset, so the sum of two large values
      // is never formed. An extent may end exactly at the disk's end.
      if (d == nullptr || e.offset > d->bytes() || e.length > d->bytes() - e.offset) {
        *error = "volumes[" + std::to_string(v) + "]: no disk " + e.disk + " or the extent lies outside it";
        return nullptr;
      }
      if (!first) first = disk;
      extents.push_back(Extent{d->number(), e.offset, e.length});
    }
    // The device is registered without a closing backslash, while the name kept in volumes_ has
    // one.
    const std::u16string name = u"\\\\?\\Volume" + widen(desc.guid);
    if (!machine.device_registry().add(name, std::make_shared<VolumeDevice>(std::move(extents), first), error)) {
      return nullptr;
    }
    stack->volumes_.push_back(VolumeInfo{narrow(name) + "\\", desc.mount_points});
  }
  return stack;
}

std::optional<size_t> StorageStack::controller_by_instance_id(std::u16string_view instance_id) const {
  for (size_t i = 0; i < controllers_.size(); ++i) {
    if (iequals(controllers_[i].instance_id, instance_id)) return i;
  }
  return std::nullopt;
}

std::optional<StorageStack::DiskAccess> StorageStack::disk_by_pdo_name(std::u16string_view pdo_name) const {
  const Disk* found = nullptr;
  for (const Disk& d : scsi_disks_) {
    if (iequals(d.pdo_name, pdo_name)) found = &d;
  }
  for (const Controller& c : controllers_) {
    for (const Disk* d : c.disks()) {
      if (iequals(d->pdo_name, pdo_name)) found = d;
    }
  }
  if (found == nullptr) return std::nullopt;
  const auto device = machine_.devices().find_device(found->instance_id);
  // Found by name is not enough: a disk that is away, or whose controller is on the RAID driver,
  // is marked absent in the device tree and is not handed out.
  if (!device || !device->present) return std::nullopt;
  // The cast needs no check because create() gives each Disk a DiskDevice as its handler. The
  // result shares ownership of that handler, so it stays valid for the caller.
  const auto* disk = static_cast<const DiskDevice*>(found->handler.get());
  return DiskAccess{disk->bytes(), disk->lba_shift(), found->handler};
}

bool StorageStack::fail_length_queries(std::u16string_view disk_path, uint32_t times, DWORD error) {
  const Disk* found = nullptr;
  for (const Disk& d : scsi_disks_) {
    if (iequals(d.interface_path, disk_path)) found = &d;
  }
  for (const Controller& c : controllers_) {
    for (const Disk* d : c.disks()) {
      if (iequals(d->interface_path, disk_path)) found = d;
    }
  }
  if (found == nullptr) return false;
  // Only this disk is affected. A path that matches no disk returns false above and changes
  // nothing.
  static_cast<DiskDevice*>(found->handler.get())->fail_length_queries(times, error);
  return true;
}

void StorageStack::hold_smart_reads(size_t controller, bool hold) {
  // at() throws std::out_of_range for an index with no controller, here and in the three functions
  // below. The cast relies on create() storing a ControllerDevice for each controller.
  static_cast<ControllerDevice*>(controllers_.at(controller).device.get())->hold_smart_reads(hold);
}

size_t StorageStack::held_smart_reads(size_t controller) const {
  return static_cast<ControllerDevice*>(controllers_.at(controller).device.get())->held_smart_reads();
}

bool StorageStack::wait_smart_reads_held(size_t controller, size_t count, std::chrono::milliseconds limit) const {
  return static_cast<ControllerDevice*>(controllers_.at(controller).device.get())->wait_smart_reads_held(count, limit);
}

size_t StorageStack::release_smart_reads(size_t controller, size_t count) {
  return static_cast<ControllerDevice*>(controllers_.at(controller).device.get())->release_smart_reads(count);
}

DWORD StorageStack::flush_disk(DeviceHandler& disk) {
  // The caller may pass a handler of another kind, so the cast is checked: a volume or a
  // controller gives ERROR_INVALID_FUNCTION.
  auto* d = dynamic_cast<DiskDevice*>(&disk);
  return d == nullptr ? ERROR_INVALID_FUNCTION : d->flush();
}

std::vector<StorageStack::DriverPackage> StorageStack::compatible_drivers(std::u16string_view instance_id) const {
  // Only NVMe controllers have a choice of drivers; other ids get an empty list. The list does not
  // depend on which driver is in use now.
  if (!controller_by_instance_id(instance_id)) return {};
  return {DriverPackage{kInboxDriverDesc, u"Windows", u"C:\\Windows\\INF\\stornvme.inf", u"Stornvme_Inst",
                        u"PCI\\CC_010802", false},
          DriverPackage{kRaidDriverDesc, u"Kavri", u"C:\\Windows\\INF\\oem42.inf", u"KavriNvme_Inst",
                        u"PCI\\CC_010802", true}};
}

// Writes the driver's name and INF path into the device tree. Code that changes a controller's
// binding must call this too, or the tree goes on naming the former driver.
void StorageStack::set_driver_properties(size_t index, bool bound) {
  const std::u16string& id = controllers_[index].instance_id;
  machine_.devices().set_property(id, DEVPKEY_Device_DriverDesc,
                                  PropertyValue::string(bound ? kRaidDriverDesc : kInboxDriverDesc));
  machine_.devices().set_property(id, DEVPKEY_Device_DriverInfPath,
                                  PropertyValue::string(bound ? kRaidInf : kInboxInf));
}

// Works out from the binding and the two away flags whether the controller's disks are present,
// and applies that to all of them. Once the stack is in use the caller must hold mutex_. Returns
// the new state, which callers compare with the old one to decide on notices; a controller without
// namespaces gives false.
bool StorageStack::update_nvme_disk_locked(size_t index) {
  if (controllers_[index].disk.instance_id.empty()) return false;
  // A controller on the RAID driver is no disk of Windows any more.
  const bool present = !machine_.nvme().bound_to_raid(index) && !controller_away_[index] && !nvme_disk_away_[index];
  for (const Disk* disk : controllers_[index].disks()) {
    machine_.devices().set_present(disk->instance_id, present);
    // Being bound to the RAID driver hides the disks but does not count as away, so that alone
    // does not make requests on open handles fail with "not connected".
    static_cast<DiskDevice*>(disk->handler.get())->set_away(controller_away_[index] || nvme_disk_away_[index]);
  }
  return present;
}

void StorageStack::post_nvme_disk_notices(size_t index, bool arrival) {
  for (const Disk* disk : controllers_[index].disks()) post_disk_notice(arrival, disk->interface_path);
}

void StorageStack::post_disk_notice(bool arrival, const std::u16string& path) {
  // Flag and path are captured by copy, since the notice may run after this function has returned.
  notices_.post([arrival, path] {
    win32::broadcast_device_interface(arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_DISK,
                                      path);
  });
}

void StorageStack::post_raid_event(int32_t code, size_t index) {
  // Without a RAID driver on the machine there is no device to raise the event on.
  if (machine_.raid_driver() == nullptr) return;
  // The driver's record: the event code (u32), then the NQN and a NUL.
  std::vector<uint8_t> data(4, 0);
  // The code is stored with its lowest byte first: 1 becomes 01 00 00 00. With the name and its
  // NUL, the record is 5 bytes longer than the NQN.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(static_cast<uint32_t>(code) >> (8 * i));
  const std::string nqn = machine_.nvme().nqn(index);
  data.insert(data.end(), nqn.begin(), nqn.end());
  data.push_back(0);
  const std::u16string device = machine_.raid_driver()->desc().interface_path;
  notices_.post([device, data] { win32::raise_custom_event(device, kRaidEventGuid, data); });
}

// Takes a controller away or brings it back, and announces the difference. Returns false for an
// unknown index or a controller that cannot return. With on_inbox, a controller that was on the
// RAID driver comes back on the inbox driver.
bool StorageStack::set_controller_present(size_t index, bool present, bool on_inbox) {
  if (index >= controllers_.size()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  NvmeController& ctrl = machine_.nvme().controller(index);
  // The old state is read before anything changes, because the notices below depend on comparing
  // it with the new one.
  const bool was_away = controller_away_[index];
  const bool disk_was_present = !controllers_[index].disk.instance_id.empty() && !machine_.nvme().bound_to_raid(index) &&
                                !was_away && !nvme_disk_away_[index];
  if (present) {
    ctrl.come_back();
    // Leaves before the flags and the device tree are touched, so the controller keeps the state
    // it had.
    if (ctrl.vanished()) return false;  // gone for good
    if (was_away) {
      // A return after a real absence counts as a power cycle for the Opal drive. Calling this for
      // a controller that was there all along does not reset it.
      if (const auto opal = machine_.nvme().opal_drive(index)) opal->power_cycle();
      if (on_inbox && machine_.nvme().bound_to_raid(index)) {
        std::string ignored;
        machine_.nvme().set_bound_to_raid(index, false, &ignored);
        set_driver_properties(index, false);
      }
    }
  } else {
    ctrl.leave();
  }
  // The flag must be set before update_nvme_disk_locked(), which reads it.
  controller_away_[index] = !present;
  machine_.devices().set_present(controllers_[index].instance_id, present);
  const bool disk_present = update_nvme_disk_locked(index);
  // For a controller that was there, was_away is false and so is !present when it is asked to be
  // present: equal means nothing happened, and no notice goes out.
  if (was_away == !present) return true;  // no change to announce
  // Read again after a possible change to the inbox driver. A controller returning that way
  // announces its disks, while one still on the RAID driver raises event 0 on return and 1 on
  // leaving.
  const bool bound = machine_.nvme().bound_to_raid(index);
  if (disk_present != disk_was_present) post_nvme_disk_notices(index, disk_present);
  if (bound) post_raid_event(present ? 0 : 1, index);
  return true;
}

bool StorageStack::controller_present(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < controllers_.size() && !controller_away_[index];
}

bool StorageStack::set_disk_present(std::u16string_view disk_path, bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Disk& d : scsi_disks_) {
    if (!iequals(d.interface_path, disk_path)) continue;
    // The device's own flag tells the old state, so repeating a call posts no second notice.
    const bool was_present = !static_cast<DiskDevice*>(d.handler.get())->away();
    machine_.devices().set_present(d.instance_id, present);
    static_cast<DiskDevice*>(d.handler.get())->set_away(!present);
    if (was_present != present) post_disk_notice(present, d.interface_path);
    return true;
  }
  for (size_t i = 0; i < controllers_.size(); ++i) {
    // The path of any of a controller's disks selects the controller, and the flag below then
    // applies to all its disks together.
    const auto disks = controllers_[i].disks();
    if (std::none_of(disks.begin(), disks.end(), [&](const Disk* d) { return iequals(d->interface_path, disk_path); })) {
      continue;
    }
    const bool was_present = !machine_.nvme().bound_to_raid(i) && !controller_away_[i] && !nvme_disk_away_[i];
    nvme_disk_away_[i] = !present;
    // When the two differ, !was_present is the new state. With the controller on the RAID driver,
    // or away itself, the disks are absent before and after, so the flag is kept but no notice is
    // posted.
    if (update_nvme_disk_locked(i) != was_present) post_nvme_disk_notices(i, !was_present);
    return true;
  }
  return false;
}

// Moves a controller between the inbox and the RAID driver. Its disks disappear or come back with
// that, and the notices follow from comparing the state before and after. The index must be valid,
// as it is not checked here.
bool StorageStack::set_bound(size_t index, bool bound, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_bound = machine_.nvme().bound_to_raid(index);
  const bool disk_was_present = !controllers_[index].disk.instance_id.empty() && !was_bound &&
                                !controller_away_[index] && !nvme_disk_away_[index];
  // The result is returned at the end and does not stop the steps below.
  const bool saved = machine_.nvme().set_bound_to_raid(index, bound, error);
  set_driver_properties(index, bound);
  const bool disk_present = update_nvme_disk_locked(index);
  if (disk_present != disk_was_present) post_nvme_disk_notices(index, disk_present);
  // The event marks a controller newly arrived at the RAID driver. One that is away raises it
  // later, when set_controller_present() brings it back.
  if (bound && !was_bound && !controller_away_[index]) post_raid_event(0, index);
  return saved;
}

// Builds the reply as a fixed head followed by the texts, each closed by a NUL, with their offsets
// from the start stored in the head. After a 40-byte head, vendor "Msft" lies at 40 and the
// product at 45.
std::vector<uint8_t> storage_device_descriptor(const std::string& vendor, const std::string& product,
                                             const std::string& revision, const std::string& serial,
                                             uint32_t bus_type) {
  std::vector<uint8_t> d(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);  // the texts follow
  auto put_text = [&](const std::string& text) {
    const uint32_t at = static_cast<uint32_t>(d.size());
    d.insert(d.end(), text.begin(), text.end());
    d.push_back(0);
    return at;
  };
  const uint32_t vendor_at = put_text(vendor);
  const uint32_t product_at = put_text(product);
  const uint32_t revision_at = put_text(revision);
  // Offset 0 tells the reader that there is no serial number. The other texts are stored even when
  // empty.
  const uint32_t serial_at = serial.empty() ? 0 : put_text(serial);
  // Taken only now, because appending texts may move the vector's memory and leave an earlier span
  // dangling.
  std::span<uint8_t> b(d);
  wr32(b, 0, sizeof(STORAGE_DEVICE_DESCRIPTOR));
  wr32(b, 4, static_cast<uint32_t>(d.size()));
  wr32(b, 12, vendor_at);
  wr32(b, 16, product_at);
  wr32(b, 20, revision_at);
  wr32(b, 24, serial_at);
  wr32(b, 28, bus_type);
  return d;
}

// Builds the device identification reply: a 12-byte head, then an entry per identifier in the
// given order. A reader steps from entry to entry by the size stored in each, not by the length of
// its bytes.
std::vector<uint8_t> storage_id_descriptor(const std::vector<DiskIdentifierDesc>& identifiers) {
  std::vector<uint8_t> d(12, 0);
  for (const DiskIdentifierDesc& id : identifiers) {
    const size_t at = d.size();
    // The entry's 16-byte head plus its bytes, rounded up to a multiple of 4: 5 bytes give 24, and
    // 20 bytes give 36. The padding stays zero.
    const size_t next = (16 + id.bytes.size() + 3) & ~size_t{3};
    d.resize(at + next, 0);
    // Made anew for each entry, since the resize above may have moved the buffer.
    std::span<uint8_t> b(d);
    wr32(b, at, id.code_set);
    wr32(b, at + 4, id.type);
    // The true length goes in here and the rounded step into the next field, so the padding is not
    // taken for part of the identifier.
    const uint16_t size = static_cast<uint16_t>(id.bytes.size());
    const uint16_t next16 = static_cast<uint16_t>(next);
    std::memcpy(d.data() + at + 8, &size, 2);
    std::memcpy(d.data() + at + 10, &next16, 2);
    wr32(b, at + 12, id.association);
    std::memcpy(d.data() + at + 16, id.bytes.data(), id.bytes.size());
  }
  std::span<uint8_t> b(d);
  wr32(b, 0, 16);  // sizeof(STORAGE_DEVICE_ID_DESCRIPTOR)
  wr32(b, 4, static_cast<uint32_t>(d.size()));
  wr32(b, 8, static_cast<uint32_t>(identifiers.size()));
  return d;
}

// A short buffer is no error as long as it holds 8 bytes. Those carry the version and the full
// size, so a caller can ask with 8 bytes, read the size, and ask again with enough room.
void complete_descriptor(IoRequest& r, const std::vector<uint8_t>& reply) {
  auto out = r.output();
  if (out.size() < 8) {
    r.complete(ERROR_INSUFFICIENT_BUFFER, 0);
    return;
  }
  const size_t n = std::min(out.size(), reply.size());
  std::memcpy(out.data(), reply.data(), n);
  r.complete(0, static_cast<DWORD>(n));
}

// Shared form of the length reply: the byte count as one 64-bit value. A short buffer completes
// the request with an error and nothing written.
void complete_length(IoRequest& r, uint64_t bytes) {
  auto out = r.output();
  if (out.size() < sizeof(GET_LENGTH_INFORMATION)) {
    r.complete(ERROR_INSUFFICIENT_BUFFER, 0);
    return;
  }
  std::memcpy(out.data(), &bytes, 8);
  r.complete(0, 8);
}

void complete_device_number(IoRequest& r, uint32_t number) {
  auto out = r.output();
  if (out.size() < sizeof(STORAGE_DEVICE_NUMBER)) {
    r.complete(ERROR_INSUFFICIENT_BUFFER, 0);
    return;
  }
  wr32(out, 0, FILE_DEVICE_DISK);
  wr32(out, 4, number);
  // The third field is the partition number, where 0 stands for the whole disk.
  wr32(out, 8, 0);
  r.complete(0, sizeof(STORAGE_DEVICE_NUMBER));
}

}  // namespace sim
