// Fuzz target: the service requests lumport takes from the RAID driver (the envelopes of
// HwProcessServiceRequest). Per input an adapter is started, then each entry of the input
// becomes one service request: its major function and control code, the envelope's inner
// code and length field, its payload (a valid record with some bytes changed, or raw
// bytes), the buffer's length and the output length. An entry may also read a block of a
// unit afterwards, so that the drives the requests made, paused or took away are used.
// (A paused unit is not read, and is resumed at the end of its entry: StorPort holds the
// requests of a paused unit, the INQUIRY of a bus scan too.) Each request must complete once with a status, reporting its input as done only on
// success; at the end nothing may stay in flight.
//
// An entry: flags byte, inner code byte (from 0xF0: four raw bytes), payload mode byte,
// then by the mode: pokes or raw payload, length field, buffer cut, output length, unit.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/lumport_rig.h"

namespace {

using kavri::fuzz::expect;
using kavri::fuzz::FuzzInput;

constexpr uint32_t kMaxRequests = 12;
constexpr uint32_t kCodes[] = {0x42430, 0x42434, 0x42438, 0x4243C, 0x42440, 0x42444, 0x42448, 0x42450, 0x42454};

// A drive key (group << 16 | drive), mostly of groups and drives that may exist.
uint32_t key(FuzzInput& in) {
  const uint8_t k = in.u8();
  if (k == 0xFF) return in.u32();
  return static_cast<uint32_t>((k & 7) % 5) << 16 | ((k >> 3) % 9);
}

std::vector<uint8_t> template_payload(uint32_t code, FuzzInput& in) {
  std::vector<uint8_t> p;
  switch (code) {
    case 0x42430: {
      p = kavri::fuzz::lumport_dg_payload();
      const uint32_t id = in.u8() % 5;
      std::memcpy(p.data() + 8, &id, 4);
      break;
    }
    case 0x42438: {
      p = kavri::fuzz::lumport_vd_payload();
      const uint32_t dg = in.u8() % 5;
      const uint32_t vd = in.u8() % 9;
      std::memcpy(p.data() + 16, &dg, 4);
      std::memcpy(p.data() + 20, &vd, 4);
      break;
    }
    case 0x42444: {
      const uint64_t k = key(in) | (uint64_t{in.u8()} << 32);
      p.resize(8);
      std::memcpy(p.data(), &k, 8);
      break;
    }
    case 0x42450: break;
    default: {
      const uint32_t k = code == 0x42434 || code == 0x42454 ? in.u8() % 5 : key(in);
      p.resize(4);
      std::memcpy(p.data(), &k, 4);
      break;
    }
  }
  // Some bytes changed.
  for (uint8_t pokes = in.u8() % 8; pokes > 0 && !p.empty(); --pokes) {
    const uint16_t at = in.u16();
    p[at % p.size()] = in.u8();
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  kavri::fuzz::LumportRig rig(false);
  for (uint32_t n = 0; n < kMaxRequests && !in.empty(); ++n) {
    const uint8_t flags = in.u8();
    const UCHAR major = flags == 0xFF ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    const ULONG control = flags == 0xFE ? in.u32() : kavri::fuzz::kLumportServiceIoctl;
    const uint8_t c = in.u8();
    const uint32_t code = c < 0xF0 ? kCodes[c % (sizeof kCodes / sizeof kCodes[0])] : in.u32();
    const uint8_t mode = in.u8();
    std::vector<uint8_t> payload = (mode & 1) ? in.chunk() : template_payload(code, in);
    std::vector<uint8_t> buffer = kavri::fuzz::lumport_envelope(code, payload);
    if (mode & 2) {
      const uint32_t length = in.u32();
      std::memcpy(buffer.data() + 4, &length, 4);
    }
    if (mode & 4) buffer.resize(in.u16() % (buffer.size() + 1));
    const ULONG output = (mode & 8) ? in.u16() : 0;
    auto r = rig.adapter().service_request(control, buffer, output, major);
    expect(r.has_value());
    expect(r->status != STATUS_PENDING);
    expect(r->information == (r->status == STATUS_SUCCESS ? buffer.size() : 0));
    rig.serviced(buffer, r->status);
    rig.settle();
    if (mode & 0x10) {
      // A read of one block of the unit of a drive key.
      const uint8_t unit = in.u8();
      sim::storport::SrbRequest read;
      read.unit = {0, static_cast<UCHAR>(unit & 3), static_cast<UCHAR>((unit >> 2) & 7)};
      read.cdb = {0x28, 0, 0, 0, 0, static_cast<uint8_t>(unit >> 5), 0, 0, 1, 0};
      read.data.assign(4096, 0);
      // StorPort holds the requests of a paused unit until it is resumed.
      if (rig.adapter().paused(read.unit)) continue;
      const auto result = rig.execute(read, 0, in);
      expect((result.srb_status & 0x3F) != SRB_STATUS_PENDING);
    }
    // A unit stays paused only within its entry: StorPort holds every request of a paused
    // unit, the INQUIRY of a bus scan too, until it is resumed.
    for (const auto& unit : rig.adapter().units()) {
      if (!rig.adapter().paused(unit)) continue;
      const uint64_t resume = (uint64_t{unit.target} << 16 | unit.lun) | uint64_t{1} << 32;
      std::vector<uint8_t> p(8);
      std::memcpy(p.data(), &resume, 8);
      const auto envelope = kavri::fuzz::lumport_envelope(0x42444, p);
      expect(rig.service(envelope) == STATUS_SUCCESS);
      rig.settle();
    }
  }
  expect(rig.extension().inflight == 0);
  return 0;
}
