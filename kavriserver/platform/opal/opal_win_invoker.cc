/*
 * Turns each Opal security transfer into one device control request. The driver, SCSI and ATA
 * builders refuse to run while open_ is false, then fill a zeroed request and end in Ioctl, which
 * waits for completion and answers 0 or an error code. Open and Close decide what handle_ holds,
 * and shared_ decides whether they may change it. The public SCSI and ATA methods only pick the
 * direction for the two private builders.
 */
#include "kavriserver/platform/opal/opal_win_invoker.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "kavriserver/platform/kdrv_records.h"

namespace kavri {

namespace {

constexpr DWORD kSecTail = 4;  // zero bytes after the data of a send and after a receive's header
constexpr DWORD kSecRecvRequest = sizeof(KAVRI_SECURITY_CMD) + kSecTail;

// Layout of the SCSI request: the pass-through structure at offset 0, sense data in bytes 60 to
// 123, zeros up to 256. The transferred data is not part of it.
constexpr DWORD kScsiRequestSize = 256;
constexpr UCHAR kScsiCdbLength = 12;
constexpr UCHAR kScsiSenseLength = 64;
constexpr ULONG kScsiSenseOffset = 60;
constexpr UCHAR kScsiSecurityProtocolIn = 0xA2;
constexpr UCHAR kScsiSecurityProtocolOut = 0xB5;

constexpr UCHAR kAtaTrustedReceive = 0x5C;
constexpr UCHAR kAtaTrustedSend = 0x5E;
constexpr DWORD kAtaBlock = 512;

// The addressing the pass-through requests carry: path 0, target 1, LUN 0.
constexpr UCHAR kPathId = 0;
constexpr UCHAR kTargetId = 1;
constexpr UCHAR kLun = 0;

static_assert(kScsiSenseOffset + kScsiSenseLength <= kScsiRequestSize);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) <= kScsiSenseOffset);

}  // namespace

// shared_ is already set when the body runs, so Open takes its shared branch and only checks the
// handle.
COpalWinInvoker::COpalWinInvoker(std::shared_ptr<KavriHandle> handle) : handle_(std::move(handle)), shared_(true) {
  Open();
}

COpalWinInvoker::COpalWinInvoker(std::string path) : path_(std::move(path)), shared_(false) {}

COpalWinInvoker::~COpalWinInvoker() { Close(); }

DWORD COpalWinInvoker::Open() {
  if (shared_) {
    // A shared handle that is not valid leaves the transport closed, and says so.
    open_ = is_valid_handle(handle_);
    return open_ ? 0 : kOpalErrorNotConnected;
  }
  // A second Open keeps the handle it has, so repeated calls do not open the path again.
  if (is_valid_handle(handle_)) {
    open_ = true;
    return 0;
  }
  if (path_.empty()) {
    open_ = false;
    return kOpalErrorNotConnected;
  }
  // Ioctl passes an OVERLAPPED with every request, so the handle has to be opened for overlapped
  // use.
  HANDLE native = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (native == INVALID_HANDLE_VALUE) {
    open_ = false;
    return GetLastError();
  }
  handle_ = std::make_shared<KavriWinHandle>(native);
  open_ = true;
  return 0;
}

void COpalWinInvoker::Close() {
  // open_ is left alone too, so transfers keep working on a shared handle after Close.
  if (shared_) return;
  handle_.reset();
  open_ = false;
}

// Checks the handle and not open_, so a direct caller is refused only when there is no valid
// handle. The input and output buffers must live until this returns; the builders rely on that for
// their local requests.
DWORD COpalWinInvoker::Ioctl(DWORD code, void* input, DWORD input_size, void* output, DWORD output_size,
                             DWORD* bytes_returned) {
  if (!is_valid_handle(handle_)) return kOpalErrorNotConnected;
  const HANDLE device = handle_->get_handle();
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    // Saved before logging, which could overwrite the thread's last error.
    const DWORD error = GetLastError();
    spdlog::error("[{}]CreateEvent failed, error{}", code, error);
    return error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD at_once = 0;
  BOOL ok = DeviceIoControl(device, code, input, input_size, output, output_size,
                            bytes_returned != nullptr ? bytes_returned : &at_once, &overlapped);
  DWORD error = ok ? 0 : GetLastError();
  // Pending means the request was accepted and is still running. The wait must finish before this
  // function returns, because the OVERLAPPED is on this stack frame. Any other error is final and
  // is not waited for.
  if (!ok && error == ERROR_IO_PENDING) {
    DWORD transferred = 0;
    ok = GetOverlappedResult(device, &overlapped, &transferred, TRUE);
    error = ok ? 0 : GetLastError();
    if (ok && bytes_returned != nullptr) *bytes_returned = transferred;
  }
  // The error code was read above, so closing the event cannot change the result.
  CloseHandle(event);
  if (ok) return 0;
  // A failure must not read as success.
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

DWORD COpalWinInvoker::DriverSecuritySend(int instance, const void* data, DWORD length, uint8_t protocol,
                                          uint16_t comid) {
  if (!open_) return kOpalErrorNotConnected;
  // Keeps the sum below from wrapping in 32 bits: with 16 extra bytes, a length of 0xFFFFFFF0
  // would give size 0. A null pointer is accepted only with length 0.
  if (length > UINT32_MAX - sizeof(KAVRI_SECURITY_CMD) - kSecTail || (length != 0 && data == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  const DWORD size = length + sizeof(KAVRI_SECURITY_CMD) + kSecTail;
  // The trailing parentheses zero the buffer, which supplies the tail; nothrow turns a failed
  // allocation into an error code.
  std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[size]());
  if (!request) return ERROR_NOT_ENOUGH_MEMORY;
  KAVRI_SECURITY_CMD head{};
  head.instance = static_cast<uint32_t>(instance);
  head.protocol = protocol;
  head.comid = comid;
  // Counts the data alone: 4096 here goes with a request of 4112 bytes.
  head.length = length;
  std::memcpy(request.get(), &head, sizeof(head));
  if (length != 0) std::memcpy(request.get() + sizeof(head), data, length);
  return Ioctl(IOCTL_SEC_SEND, request.get(), size, nullptr, 0, nullptr);
}

DWORD COpalWinInvoker::DriverSecurityReceive(int instance, void* buffer, DWORD length, uint8_t protocol,
                                             uint16_t comid) {
  if (!open_) return kOpalErrorNotConnected;
  uint8_t request[kSecRecvRequest] = {};
  KAVRI_SECURITY_CMD head{};
  head.instance = static_cast<uint32_t>(instance);
  head.protocol = protocol;
  head.comid = comid;
  // The room for the reply is told by the output size given to Ioctl, not by the record.
  head.length = 0;
  std::memcpy(request, &head, sizeof(head));
  DWORD returned = 0;
  return Ioctl(IOCTL_SEC_RECV, request, sizeof(request), buffer, length, &returned);
}

DWORD COpalWinInvoker::ScsiSecurity(bool in, void* buffer, DWORD length, uint8_t protocol, uint16_t comid) {
  if (!open_) return kOpalErrorNotConnected;
  std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[kScsiRequestSize]());
  if (!request) return ERROR_NOT_ENOUGH_MEMORY;
  SCSI_PASS_THROUGH_DIRECT spt{};
  spt.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  spt.PathId = kPathId;
  spt.TargetId = kTargetId;
  spt.Lun = kLun;
  spt.CdbLength = kScsiCdbLength;
  spt.SenseInfoLength = kScsiSenseLength;
  spt.DataIn = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  spt.DataTransferLength = length;
  spt.TimeOutValue = kPassThroughTimeoutSeconds;
  // The request carries the caller's pointer, not a copy, so the buffer must stay valid until
  // Ioctl has waited for completion.
  spt.DataBuffer = buffer;
  spt.SenseInfoOffset = kScsiSenseOffset;
  spt.Cdb[0] = in ? kScsiSecurityProtocolIn : kScsiSecurityProtocolOut;
  spt.Cdb[1] = protocol;
  // ComID and length go into the command high byte first: 0x07FE becomes 07 FE, and a length of
  // 1024 becomes 00 00 04 00 in bytes 6 to 9.
  spt.Cdb[2] = static_cast<UCHAR>(comid >> 8);
  spt.Cdb[3] = static_cast<UCHAR>(comid);
  // Cdb[4] bit 7 (INC_512) stays clear: the length counts bytes.
  spt.Cdb[6] = static_cast<UCHAR>(length >> 24);
  spt.Cdb[7] = static_cast<UCHAR>(length >> 16);
  spt.Cdb[8] = static_cast<UCHAR>(length >> 8);
  spt.Cdb[9] = static_cast<UCHAR>(length);
  std::memcpy(request.get(), &spt, sizeof(spt));
  DWORD returned = 0;
  // The same buffer is input and output, so returned sense data lands at its offset in the
  // request.
  return Ioctl(IOCTL_SCSI_PASS_THROUGH_DIRECT, request.get(), kScsiRequestSize, request.get(), kScsiRequestSize,
               &returned);
}

DWORD COpalWinInvoker::AtaTrusted(bool in, void* buffer, DWORD length, uint8_t protocol, uint16_t comid) {
  if (!open_) return kOpalErrorNotConnected;
  // Value-initialised, so the previous task file and the registers not set below are zero.
  std::unique_ptr<ATA_PASS_THROUGH_DIRECT> apt(new (std::nothrow) ATA_PASS_THROUGH_DIRECT());
  if (!apt) return ERROR_NOT_ENOUGH_MEMORY;
  apt->Length = sizeof(ATA_PASS_THROUGH_DIRECT);
  apt->AtaFlags = in ? ATA_FLAGS_DATA_IN : ATA_FLAGS_DATA_OUT;
  apt->PathId = kPathId;
  apt->TargetId = kTargetId;
  apt->Lun = kLun;
  apt->DataTransferLength = length;
  apt->TimeOutValue = kPassThroughTimeoutSeconds;
  apt->DataBuffer = buffer;
  apt->CurrentTaskFile[0] = protocol;                             // Features
  // The byte count above and this block count agree only for multiples of 512 up to 255 blocks:
  // 2048 gives 4.
  apt->CurrentTaskFile[1] = static_cast<UCHAR>(length / kAtaBlock);  // Sector Count
  // Low byte first, the reverse of the SCSI command: 0x07FE puts FE here and 07 in the next
  // register.
  apt->CurrentTaskFile[3] = static_cast<UCHAR>(comid);           // LBA Mid
  apt->CurrentTaskFile[4] = static_cast<UCHAR>(comid >> 8);      // LBA High
  apt->CurrentTaskFile[6] = in ? kAtaTrustedReceive : kAtaTrustedSend;
  DWORD returned = 0;
  return Ioctl(IOCTL_ATA_PASS_THROUGH_DIRECT, apt.get(), sizeof(ATA_PASS_THROUGH_DIRECT), apt.get(),
               sizeof(ATA_PASS_THROUGH_DIRECT), &returned);
}

DWORD COpalWinInvoker::ScsiSecurityOut(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) {
  return ScsiSecurity(false, buffer, length, protocol, comid);
}

DWORD COpalWinInvoker::ScsiSecurityIn(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) {
  return ScsiSecurity(true, buffer, length, protocol, comid);
}

DWORD COpalWinInvoker::AtaTrustedSend(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) {
  return AtaTrusted(false, buffer, length, protocol, comid);
}

DWORD COpalWinInvoker::AtaTrustedReceive(void* buffer, DWORD length, uint8_t protocol, uint16_t comid) {
  return AtaTrusted(true, buffer, length, protocol, comid);
}

}  // namespace kavri
