// Fuzz target: the Opal client's exchanges with a drive that answers with the input. The
// drive's Level 0 Discovery reports a locked Opal 2.0 drive (its ComID from the first two
// input bytes), so sed_unlock starts a session, sets the global range and ends the
// session; every later transfer takes the next entry of the input: a byte whose low bit
// fails the transfer, then for a receive the reply (two length bytes and the bytes, cut
// to the receive's length). An empty reply is an empty ComPacket, which the client polls
// again. The client's results are checked against their documented ranges, and no
// exchange may receive more often than its poll limit.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "kavriserver/platform/opal/opal_device.h"
#include "kavriserver/platform/opal/opal_invoker.h"
#include "kavriserver/platform/opal/opal_pwd_hash.h"

namespace {

constexpr DWORD kErrorIoDevice = 1117;
constexpr DWORD kErrorNotSupported = 50;

using kavri::fuzz::expect;

// Level 0 Discovery of a locked Opal 2.0 drive: header, TPer, Locking (enabled, locked),
// Geometry and Opal 2.0 with its base ComID at bytes 0x74..0x75.
std::vector<uint8_t> discovery(uint16_t comid) {
  std::vector<uint8_t> d(0x84, 0);
  d[3] = 0x80;
  d[7] = 0x01;
  const uint8_t features[][5] = {{0x00, 0x01, 0x10, 0x0C, 0x11},
                                 {0x00, 0x02, 0x10, 0x0C, 0x0F},
                                 {0x00, 0x03, 0x10, 0x1C, 0x01},
                                 {0x02, 0x03, 0x10, 0x10, 0x00}};
  const size_t at[] = {0x30, 0x40, 0x50, 0x70};
  for (size_t i = 0; i < 4; ++i) std::memcpy(d.data() + at[i], features[i], 5);
  d[0x74] = static_cast<uint8_t>(comid >> 8);
  d[0x75] = static_cast<uint8_t>(comid);
  return d;
}

class InputDrive : public kavri::COpalInvoker {
 public:
  explicit InputDrive(kavri::fuzz::FuzzInput* input) : in_(input) {}
  DWORD Open() override { return 0; }
  void Close() override {}
  DWORD AtaTrustedSend(void*, DWORD, uint8_t, uint16_t) override { return kErrorNotSupported; }
  DWORD ScsiSecurityOut(void*, DWORD, uint8_t, uint16_t) override { return kErrorNotSupported; }
  DWORD AtaTrustedReceive(void*, DWORD, uint8_t, uint16_t) override { return kErrorNotSupported; }
  DWORD ScsiSecurityIn(void*, DWORD, uint8_t, uint16_t) override { return kErrorNotSupported; }

  DWORD DriverSecuritySend(int, const void*, DWORD, uint8_t, uint16_t) override {
    receives_ = 0;
    return (in_->u8() & 1) != 0 ? kErrorIoDevice : 0;
  }
  DWORD DriverSecurityReceive(int, void* buffer, DWORD length, uint8_t, uint16_t) override {
    if (!discovered_) {
      discovered_ = true;
      const std::vector<uint8_t> d = discovery(in_->u16());
      std::memcpy(buffer, d.data(), std::min<size_t>(length, d.size()));
      return 0;
    }
    expect(++receives_ <= kavri::kOpalReplyPolls);
    if ((in_->u8() & 1) != 0) return kErrorIoDevice;
    const std::vector<uint8_t> reply = in_->chunk();
    if (!reply.empty()) std::memcpy(buffer, reply.data(), std::min<size_t>(length, reply.size()));
    return 0;
  }

 private:
  kavri::fuzz::FuzzInput* in_;
  bool discovered_ = false;
  int receives_ = 0;
};

// The host challenge without 75000 rounds of PBKDF2: the drive here checks no password.
class QuickHash : public kavri::COpalPwdHash {
 public:
  int DeriveKey(const char*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t* out,
                uint32_t out_len) const override {
    std::memset(out, 0x5A, out_len);
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavri::fuzz::MachineInput machine;  // the pauses between polls run on its clock
  kavri::fuzz::FuzzInput in(data, size);
  static const QuickHash hash;
  kavri::CKavriOpalDevice device(std::make_unique<InputDrive>(&in), 0, &hash);
  const int rc = kavri::sed_unlock(device, "fuzz key");
  expect(rc == 0 || rc == -13);
  expect(device.Status() >= 0 && device.Status() <= 0x3F);
  if (rc == 0) expect(device.Status() == 0);
  return 0;
}
