// Fuzz target: requests through lumport's StartIo. Per input an adapter is started with
// drive group 0 and its virtual drive 0, then each entry of the input becomes one request
// (either request-block form, any function, unit, CDB, data buffer size and position,
// direction and sense buffer), handed to the adapter from either processor; the commands
// that reach the queues are completed by the test engine with statuses from the input.
// Every request must come back completed, a successful one having moved no more than its
// buffer holds, and at the end nothing may stay in flight.
//
// An entry: form/processor/CDB record byte, function byte (below 0xC0: EXECUTE_SCSI),
// unit byte, CDB (length byte mod 17 or 33, as the block can carry it; bytes), buffer size (kind byte, then a byte, two or
// four), buffer offset (two bytes; always a multiple of four, the adapter's alignment), direction byte, sense length byte, buffer contents
// (two length bytes, bytes), and for WMI and PnP requests their fields.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/lumport_rig.h"

namespace {

using kavri::fuzz::expect;
using kavri::fuzz::FuzzInput;
using sim::storport::SrbForm;
using sim::storport::SrbRequest;

constexpr uint32_t kMaxRequests = 16;
constexpr uint32_t kMaxBuffer = 2 * 1024 * 1024 + 8192;

constexpr UCHAR kOtherFunctions[] = {SRB_FUNCTION_IO_CONTROL, SRB_FUNCTION_SHUTDOWN,      SRB_FUNCTION_FLUSH,
                                     SRB_FUNCTION_WMI,        SRB_FUNCTION_PNP,           SRB_FUNCTION_ABORT_COMMAND,
                                     SRB_FUNCTION_RESET_BUS,  SRB_FUNCTION_RESET_DEVICE,  SRB_FUNCTION_RESET_LOGICAL_UNIT,
                                     SRB_FUNCTION_POWER,      SRB_FUNCTION_RECEIVE_EVENT, SRB_FUNCTION_FLUSH_QUEUE};

constexpr GUID kWmiGuids[] = {
    {0xd3b7372e, 0x3e55, 0x4bc7, {0xa0, 0x9d, 0x91, 0x92, 0xc0, 0x80, 0x41, 0xe8}},
    {0x3a3ea458, 0xe9a4, 0x43a0, {0x93, 0x20, 0xd7, 0x9e, 0x0a, 0x13, 0x1a, 0xf6}},
};

uint32_t buffer_size(FuzzInput& in) {
  switch (in.u8() & 3) {
    case 0: return in.u8();
    case 1: return in.u16();
    case 2: return (in.u16() % 1024u) * 4096u;
    default: return in.u32() % kMaxBuffer;
  }
}

SrbRequest next_request(FuzzInput& in, uint32_t* processor) {
  SrbRequest r;
  const uint8_t shape = in.u8();
  r.form = static_cast<SrbForm>(shape % 3);
  *processor = (shape >> 2) & 1;
  constexpr SRBEXDATATYPE kCdbTypes[] = {SrbExDataTypeUnknown, SrbExDataTypeScsiCdb16, SrbExDataTypeScsiCdb32,
                                         SrbExDataTypeScsiCdbVar};
  r.cdb_type = kCdbTypes[(shape >> 3) & 3];
  const uint8_t function = in.u8();
  r.function = function < 0xC0 ? SRB_FUNCTION_EXECUTE_SCSI
                               : kOtherFunctions[(function - 0xC0) % (sizeof kOtherFunctions)];
  const uint8_t unit = in.u8();
  // Mostly the drive that exists; else any target and LUN of the bus.
  r.unit = (unit & 0x80) ? sim::storport::UnitAddress{0, static_cast<UCHAR>(unit & 3), static_cast<UCHAR>((unit >> 2) & 7)}
                         : sim::storport::UnitAddress{0, 0, 0};
  // What the request block can carry: 16 bytes in the SCSI form and the CDB16 record.
  const size_t cdb_room = r.form == SrbForm::kScsiRequestBlock || r.cdb_type == SrbExDataTypeScsiCdb16 ? 16 : 32;
  r.cdb = in.bytes(in.u8() % (cdb_room + 1));
  if (r.function == SRB_FUNCTION_EXECUTE_SCSI && r.cdb.empty()) r.cdb.push_back(0);
  const uint32_t size = buffer_size(in);
  const uint16_t offset = in.u16();
  // Half the buffers end on a page boundary (or as near as the adapter's alignment of four
  // bytes allows), so that a write past their end leaves the page.
  r.data_offset = ((offset & 1) ? (4096 - size % 4096) % 4096 : (offset >> 1) % 4096) & ~3u;
  const uint8_t direction = in.u8();
  r.srb_flags = (direction & 1 ? SRB_FLAGS_DATA_IN : 0) | (direction & 2 ? SRB_FLAGS_DATA_OUT : 0);
  r.sense_length = in.u8();
  r.data.assign(size, 0);
  const std::vector<uint8_t> contents = in.chunk();
  if (!r.data.empty() && !contents.empty()) std::memcpy(r.data.data(), contents.data(), std::min(contents.size(), r.data.size()));
  if (r.function == SRB_FUNCTION_WMI) {
    r.wmi_sub_function = in.u8();
    r.wmi_flags = in.u8();
    const uint8_t g = in.u8();
    r.wmi_guid = kWmiGuids[g & 1];
    if (g & 2) r.wmi_guid.Data1 ^= g;
    // A WMI record is eight-byte aligned, as the system's buffers are.
    r.data_offset &= ~7u;
  } else if (r.function == SRB_FUNCTION_PNP) {
    r.pnp_action = static_cast<STOR_PNP_ACTION>(in.u8());
    r.pnp_flags = in.u32();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  kavri::fuzz::LumportRig rig(true);
  for (uint32_t n = 0; n < kMaxRequests && !in.empty(); ++n) {
    uint32_t processor = 0;
    const SrbRequest request = next_request(in, &processor);
    const auto result = rig.execute(request, processor, in);
    // A request comes back with a status; removal is the only request that ends the adapter.
    expect((result.srb_status & 0x3F) != SRB_STATUS_PENDING);
    // What a request says it moved lies within its buffer.
    if ((result.srb_status & 0x3F) == SRB_STATUS_SUCCESS) expect(result.data_transfer_length <= request.data.size());
    if (LoadAcquire(&rig.extension().removed)) break;
  }
  // Acknowledged writes reach the engine; a removed adapter polls no more, so only they may
  // still be counted there.
  if (!LoadAcquire(&rig.extension().removed)) rig.finish_writes(in);
  LONG write_back = 0;
  for (const DG_RECORD& dg : rig.extension().dgs) {
    for (const VD_RECORD& vd : dg.vds) write_back += LoadAcquire(&vd.wb_inflight);
  }
  expect(rig.extension().inflight == write_back);
  return 0;
}
