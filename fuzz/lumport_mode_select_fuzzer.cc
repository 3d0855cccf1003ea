// Fuzz target: MODE SELECT(6) parameter lists to a virtual drive of lumport. Per input an
// adapter with one drive is started; each entry is a MODE SELECT with a CDB byte 1, a
// parameter list length and a data buffer of any size and bytes. The answer is one of the
// switch's, never reports more than the buffer, and the drive's caching page afterwards
// (MODE SENSE) says what the drive records.
//
// An entry: CDB byte 1, parameter list length, buffer size (one byte), form byte; the buffer
// bytes (two length bytes, bytes).

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/lumport_rig.h"

namespace {

using kavri::fuzz::expect;
using kavri::fuzz::FuzzInput;

constexpr uint32_t kMaxRequests = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  kavri::fuzz::LumportRig rig(true);
  for (uint32_t n = 0; n < kMaxRequests && !in.empty(); ++n) {
    const uint8_t byte1 = in.u8();
    const uint8_t parameter_length = in.u8();
    const uint8_t buffer_size = in.u8();
    const uint8_t form = in.u8();
    sim::storport::SrbRequest request;
    request.form = static_cast<sim::storport::SrbForm>(form % 3);
    request.unit = {0, 0, 0};
    request.cdb = {0x15, byte1, 0, 0, parameter_length, 0};
    request.data.assign(buffer_size, 0);
    const std::vector<uint8_t> bytes = in.chunk();
    if (!bytes.empty() && !request.data.empty()) {
      std::memcpy(request.data.data(), bytes.data(), std::min(bytes.size(), request.data.size()));
    }
    request.srb_flags = SRB_FLAGS_DATA_OUT;
    const auto result = rig.execute(request, 0, in);
    const UCHAR status = result.srb_status & 0x3F;
    expect(status == SRB_STATUS_SUCCESS || status == SRB_STATUS_INVALID_REQUEST || status == SRB_STATUS_ERROR);
    expect(result.data_transfer_length <= request.data.size());

    sim::storport::SrbRequest sense;
    sense.unit = {0, 0, 0};
    sense.cdb = {0x1A, 0, 0x08, 0, 16, 0};
    sense.data.assign(16, 0);
    const auto page = rig.execute(sense, 0, in);
    expect((page.srb_status & 0x3F) == SRB_STATUS_SUCCESS);
    const VD_RECORD& vd = rig.extension().dgs[0].vds[0];
    expect(LoadAcquire(&vd.wce) <= 1 && LoadAcquire(&vd.rcd_clear) <= 1);
    expect(((page.data[6] >> 2) & 1) == LoadAcquire(&vd.wce));
  }
  return 0;
}
