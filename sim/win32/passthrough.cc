/*
 * Turns a pass-through request that carries a SCSI security command or an ATA trusted command into
 * an admin command on an NVMe controller. The entry function picks the SCSI or ATA path by control
 * code; each path checks the caller's structure, copies it to the output, decodes the command
 * bytes and passes protocol, specific field and data span to one shared helper. Two kinds of
 * failure stay apart: a nonzero return value fails the request itself, while a command the device
 * turns down returns 0 and leaves its answer in the output structure.
 */
#include "sim/win32/passthrough.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "sim/nvme/controller.h"
#include "sim/nvme/nvme_defs.h"

namespace sim {

namespace {

// SCSI_PASS_THROUGH_DIRECT, by byte offsets (x64).
constexpr size_t kSptLength = 0;
constexpr size_t kSptScsiStatus = 2;
constexpr size_t kSptCdbLength = 6;
constexpr size_t kSptSenseLength = 7;
constexpr size_t kSptDataIn = 8;
constexpr size_t kSptTransferLength = 12;
constexpr size_t kSptDataBuffer = 24;
constexpr size_t kSptSenseOffset = 32;
constexpr size_t kSptCdb = 36;
constexpr size_t kSptSize = 56;

// ATA_PASS_THROUGH_DIRECT, by byte offsets (x64).
constexpr size_t kAptLength = 0;
constexpr size_t kAptFlags = 2;
constexpr size_t kAptTransferLength = 8;
constexpr size_t kAptDataBuffer = 24;
constexpr size_t kAptTaskFile = 40;  // CurrentTaskFile
constexpr size_t kAptSize = 48;

constexpr uint8_t kScsiSecurityIn = 0xA2;
constexpr uint8_t kScsiSecurityOut = 0xB5;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;

constexpr uint8_t kAtaTrustedReceive = 0x5C;
constexpr uint8_t kAtaTrustedSend = 0x5E;
constexpr uint8_t kAtaStatusReady = 0x50;  // DRDY | DSC
constexpr uint8_t kAtaStatusError = 0x51;  // DRDY | DSC | ERR
constexpr uint8_t kAtaErrorAbort = 0x04;

constexpr uint8_t kDataOut = 0;  // SCSI_IOCTL_DATA_OUT
constexpr uint8_t kDataIn = 1;   // SCSI_IOCTL_DATA_IN
constexpr uint16_t kAtaDataIn = 0x02;
constexpr uint16_t kAtaDataOut = 0x04;

// Copies the bytes out instead of casting the pointer, so the field may sit at an address not
// aligned for its type. The value is read in host byte order.
uint16_t ld16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t ld32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint8_t* ldptr(const uint8_t* p) {
  uint8_t* v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Security Send / Receive with the caller's data; -ENODEV, an NVMe status, or 0.
int security(NvmeController& controller, bool send, uint8_t protocol, uint16_t spsp, std::span<uint8_t> data,
             uint16_t* status) {
  std::array<uint8_t, 64> sqe{};
  sqe[nvme::kSqeOpcode] = send ? nvme::kAdminSecuritySend : nvme::kAdminSecurityReceive;
  // The protocol fills the top byte and the specific field bits 8 to 23: protocol 0x01 with field
  // 0x1234 gives 0x01123400.
  const uint32_t cdw10 = (uint32_t{protocol} << 24) | (uint32_t{spsp} << 8);
  // Both callers bound the size by a 32-bit transfer length first, so this narrowing loses
  // nothing.
  const auto length = static_cast<uint32_t>(data.size());
  std::memcpy(sqe.data() + nvme::kSqeCdw10, &cdw10, 4);
  std::memcpy(sqe.data() + nvme::kSqeCdw11, &length, 4);
  NvmeCompletion done;
  const int rc = controller.admin(sqe, data, &done);
  *status = done.status;
  return rc;
}

DWORD serve_scsi(IoRequest& r, NvmeController& controller, DWORD* bytes) {
  const auto in = r.input();
  auto out = r.output();
  // The size test must come first: the Length field is read only once the buffer is known to hold
  // it.
  if (in.size() < kSptSize || ld16(in.data() + kSptLength) != kSptSize) return ERROR_INVALID_PARAMETER;
  if (out.size() < kSptSize) return ERROR_INSUFFICIENT_BUFFER;
  // More than the bare structure is copied, because the sense area may lie behind it. An 80-byte
  // input with a 64-byte output gives back 64 bytes.
  const size_t back = std::min(in.size(), out.size());
  std::memcpy(out.data(), in.data(), back);
  *bytes = static_cast<DWORD>(back);

  const uint8_t* cdb = in.data() + kSptCdb;
  const uint8_t sense_length = in[kSptSenseLength];
  const uint32_t sense_offset = ld32(in.data() + kSptSenseOffset);
  auto check_condition = [&](uint8_t asc) {
    out[kSptScsiStatus] = kScsiCheckCondition;
    // Fixed-format sense data, as much as the caller left room for.
    std::array<uint8_t, 18> sense{};
    sense[0] = 0x70;
    sense[2] = kSenseIllegalRequest;
    // Counts the bytes after this one: 18 in total less the first 8.
    sense[7] = 10;
    sense[12] = asc;
    const size_t n = std::min<size_t>(sense_length, sense.size());
    // Testing the offset before subtracting keeps a huge offset from wrapping round. With a
    // 70-byte output and offset 60, 10 bytes remain: a sense length of 10 fits, but for 18 nothing
    // is written, not even a part.
    if (n != 0 && sense_offset <= out.size() && out.size() - sense_offset >= n) {
      std::memcpy(out.data() + sense_offset, sense.data(), n);
    }
    return 0;
  };

  if (in[kSptCdbLength] < 12) return check_condition(kAscInvalidOpcode);
  const bool receive = cdb[0] == kScsiSecurityIn;
  if (!receive && cdb[0] != kScsiSecurityOut) return check_condition(kAscInvalidOpcode);
  // The CDB is big-endian, so bytes 00 00 00 02 mean 2 bytes, or 1024 with INC_512 set. The 64-bit
  // type keeps the multiplied value from overflowing before it is compared with the room.
  uint64_t length = (uint32_t{cdb[6]} << 24) | (uint32_t{cdb[7]} << 16) | (uint32_t{cdb[8]} << 8) | cdb[9];
  if ((cdb[4] & 0x80) != 0) length *= 512;  // INC_512
  const uint32_t room = ld32(in.data() + kSptTransferLength);
  uint8_t* data = ldptr(in.data() + kSptDataBuffer);
  if (length > room || (length != 0 && data == nullptr)) return ERROR_INVALID_PARAMETER;
  // A command without data skips the direction test, just as it may have a null buffer.
  if (length != 0 && in[kSptDataIn] != (receive ? kDataIn : kDataOut)) return ERROR_INVALID_PARAMETER;

  uint16_t status = 0;
  const int rc = security(controller, !receive, cdb[1], static_cast<uint16_t>((cdb[2] << 8) | cdb[3]),
                          {data, static_cast<size_t>(length)}, &status);
  if (rc == -ENODEV) return ERROR_DEVICE_NOT_CONNECTED;
  // Every other failure is reported with the same sense code; the NVMe status itself does not
  // reach the caller.
  if (rc != 0 || !nvme::status_ok(status)) return check_condition(kAscInvalidFieldInCdb);
  out[kSptScsiStatus] = 0;
  return 0;
}

DWORD serve_ata(IoRequest& r, NvmeController& controller, DWORD* bytes) {
  const auto in = r.input();
  auto out = r.output();
  if (in.size() < kAptSize || ld16(in.data() + kAptLength) != kAptSize) return ERROR_INVALID_PARAMETER;
  if (out.size() < kAptSize) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out.data(), in.data(), kAptSize);
  *bytes = kAptSize;

  // The same eight bytes carry the command in and the result out: byte 0 arrives as the protocol
  // and returns as the error register, byte 6 arrives as the command and returns as the status.
  const uint8_t* task = in.data() + kAptTaskFile;
  uint8_t* result = out.data() + kAptTaskFile;
  auto aborted = [&] {
    result[0] = kAtaErrorAbort;
    result[6] = kAtaStatusError;
    return 0;
  };
  const bool receive = task[6] == kAtaTrustedReceive;
  if (!receive && task[6] != kAtaTrustedSend) return aborted();
  // TRANSFER LENGTH in 512-byte blocks: Sector Count, then LBA Low as its high byte.
  const uint64_t length = ((uint32_t{task[2]} << 8) | task[1]) * uint64_t{512};
  const uint32_t room = ld32(in.data() + kAptTransferLength);
  uint8_t* data = ldptr(in.data() + kAptDataBuffer);
  // With a low count byte of 2 and a high one of 1 the command moves 258 blocks, 132096 bytes,
  // which must fit in the caller's buffer.
  if (length > room || (length != 0 && data == nullptr)) return ERROR_INVALID_PARAMETER;
  const uint16_t flags = ld16(in.data() + kAptFlags);
  if (length != 0 && (flags & (receive ? kAtaDataIn : kAtaDataOut)) == 0) return ERROR_INVALID_PARAMETER;

  uint16_t status = 0;
  // Here the low byte comes first, unlike in the CDB: task[3] = 0x34 and task[4] = 0x12 give
  // 0x1234.
  const int rc = security(controller, !receive, task[0], static_cast<uint16_t>((task[4] << 8) | task[3]),
                          {data, static_cast<size_t>(length)}, &status);
  if (rc == -ENODEV) return ERROR_DEVICE_NOT_CONNECTED;
  if (rc != 0 || !nvme::status_ok(status)) return aborted();
  result[0] = 0;
  result[6] = kAtaStatusReady;
  return 0;
}

}  // namespace

bool is_security_pass_through(DWORD code) {
  return code == IOCTL_SCSI_PASS_THROUGH_DIRECT || code == IOCTL_ATA_PASS_THROUGH_DIRECT;
}

// The count starts at zero so that a request refused before its structure is copied reports no
// bytes. Errors found after the copy leave the copied size in place.
DWORD serve_security_pass_through(IoRequest& request, NvmeController& controller, DWORD* bytes) {
  *bytes = 0;
  if (request.code() == IOCTL_SCSI_PASS_THROUGH_DIRECT) return serve_scsi(request, controller, bytes);
  if (request.code() == IOCTL_ATA_PASS_THROUGH_DIRECT) return serve_ata(request, controller, bytes);
  return ERROR_INVALID_FUNCTION;
}

}  // namespace sim
