// Fuzz target: firmware requests (SRB_FUNCTION_IO_CONTROL with IOCTL_SCSI_MINIPORT_FIRMWARE)
// to lumport. Per input an adapter is started; each entry of the input is a data buffer
// (an SRB_IO_CONTROL header, a FIRMWARE_REQUEST_BLOCK and what follows, with any fields
// and any size), handled twice: by the firmware handler directly on a heap copy of exactly
// the buffer's size, where the address sanitizer sees any access past its end, and through
// StartIo in either request-block form. Both must give the same status and leave the same
// bytes.
//
// An entry: buffer size (two bytes, mod 8192), form byte, mode byte; raw buffer bytes (two
// length bytes, bytes) or the header's and request block's fields by the mode, then the
// bytes behind the request block.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/lumport_rig.h"

namespace {

using kavri::fuzz::expect;
using kavri::fuzz::FuzzInput;

constexpr uint32_t kMaxRequests = 8;
constexpr uint32_t kHeaders = sizeof(SRB_IO_CONTROL) + sizeof(FIRMWARE_REQUEST_BLOCK);

std::vector<uint8_t> next_buffer(FuzzInput& in, uint8_t mode) {
  std::vector<uint8_t> b(in.u16() % 8192, 0);
  if (mode & 1) {
    const std::vector<uint8_t> raw = in.chunk();
    if (!raw.empty() && !b.empty()) std::memcpy(b.data(), raw.data(), std::min(raw.size(), b.size()));
    return b;
  }
  SRB_IO_CONTROL control{};
  control.HeaderLength = sizeof control;
  std::memcpy(control.Signature, "FIRMWARE", 8);
  if (mode & 2) {
    const std::vector<uint8_t> signature = in.bytes(8);
    if (!signature.empty()) std::memcpy(control.Signature, signature.data(), signature.size());
  }
  control.Timeout = in.u8();
  control.ControlCode = (mode & 4) ? in.u32() : IOCTL_SCSI_MINIPORT_FIRMWARE;
  control.ReturnCode = in.u32();
  control.Length = static_cast<ULONG>(b.size() > sizeof control ? b.size() - sizeof control : 0);
  FIRMWARE_REQUEST_BLOCK request{};
  request.Version = FIRMWARE_REQUEST_BLOCK_STRUCTURE_VERSION;
  request.Size = sizeof request;
  const uint8_t function = in.u8();
  request.Function = function < 0xF0 ? function % 5 : in.u32();
  request.Flags = (mode & 8) ? in.u32() : 0;
  const uint32_t size = static_cast<uint32_t>(b.size());
  switch ((mode >> 4) & 3) {
    case 0: request.DataBufferOffset = kHeaders; break;
    case 1: request.DataBufferOffset = in.u16(); break;
    case 2: request.DataBufferOffset = in.u32(); break;
    default: request.DataBufferOffset = size - in.u8(); break;
  }
  request.DataBufferLength = (mode & 0x40) ? in.u32() : in.u8();
  uint8_t whole[kHeaders];
  std::memcpy(whole, &control, sizeof control);
  std::memcpy(whole + sizeof control, &request, sizeof request);
  if (!b.empty()) std::memcpy(b.data(), whole, std::min<size_t>(kHeaders, b.size()));
  if (b.size() > kHeaders) {
    const std::vector<uint8_t> rest = in.chunk();
    if (!rest.empty()) std::memcpy(b.data() + kHeaders, rest.data(), std::min(rest.size(), b.size() - kHeaders));
  }
  return b;
}

// What StartIo answers for the buffer, the handler called directly when the header names it.
UCHAR direct(std::vector<uint8_t>& buffer, ULONG fw_revision) {
  if (buffer.size() <= 27) return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
  // An exact copy on the heap: the vector's own storage may be larger.
  auto exact = std::make_unique_for_overwrite<uint8_t[]>(buffer.size());
  std::memcpy(exact.get(), buffer.data(), buffer.size());
  SRB_IO_CONTROL control;
  std::memcpy(&control, exact.get(), sizeof control);
  if (std::memcmp(control.Signature, "FIRMWARE", 8) != 0 || control.ControlCode != IOCTL_SCSI_MINIPORT_FIRMWARE) {
    return SRB_STATUS_INVALID_REQUEST;
  }
  static auto* adapter = new ADAPTER_EXTENSION{};
  adapter->fw_revision = fw_revision;
  SRB_EXT ext{};
  ext.type = kTypeRequest;
  ext.adapter = adapter;
  ext.data = exact.get();
  ext.data_length = static_cast<ULONG>(buffer.size());
  const UCHAR status = SrbHandleFirmware(&ext);
  std::memcpy(buffer.data(), exact.get(), buffer.size());
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  kavri::fuzz::LumportRig rig(false);
  for (uint32_t n = 0; n < kMaxRequests && !in.empty(); ++n) {
    const uint8_t form = in.u8();
    const uint8_t mode = in.u8();
    sim::storport::SrbRequest request;
    request.form = static_cast<sim::storport::SrbForm>(form % 3);
    request.function = SRB_FUNCTION_IO_CONTROL;
    request.data = next_buffer(in, mode);
    request.data_offset = (form >> 2) * 16u % 4096u;
    std::vector<uint8_t> expected = request.data;
    const UCHAR status = direct(expected, LoadAcquire(&rig.extension().fw_revision));
    const auto result = rig.execute(request, form >> 7, in);
    expect((result.srb_status & 0x3F) == status);
    expect(result.data == expected);
  }
  return 0;
}
