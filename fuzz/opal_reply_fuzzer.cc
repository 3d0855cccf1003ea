// Fuzz target: every parser the Opal client applies to what a drive sends. The input is
// handed over in a heap buffer of exactly its size, as a ComPacket to both reply parsers,
// as a token stream to the list and method decoders, and as Level 0 Discovery data.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kavriserver/platform/opal/opal_command.h"
#include "kavriserver/platform/opal/opal_data.h"
#include "kavriserver/platform/opal/opal_device.h"

namespace {

// Answers the discovery receive with the fuzz input; nothing else is asked of it.
class InputTransport : public kavri::COpalInvoker {
 public:
  InputTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  DWORD Open() override { return 0; }
  void Close() override {}
  DWORD AtaTrustedSend(void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD ScsiSecurityOut(void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD AtaTrustedReceive(void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD ScsiSecurityIn(void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD DriverSecuritySend(int, const void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD DriverSecurityReceive(int, void* buffer, DWORD length, uint8_t, uint16_t) override {
    if (size_ > 0) std::memcpy(buffer, data_, std::min<size_t>(length, size_));
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size > 8192) return 0;
  const std::vector<uint8_t> copy(input, input + size);
  const uint8_t* data = copy.empty() ? nullptr : copy.data();
  const auto n = static_cast<uint32_t>(size);

  const kavri::COpalSessionResp session(data, n);
  uint32_t tsn = 0;
  if (session.GetTSN(kavri::kOpalUnlockHsn, &tsn) && tsn == 0) __builtin_trap();
  const kavri::COpalMethodResp method(data, n);
  if (session.GetStatus() < 0 || session.GetStatus() > 0x3F || method.GetStatus() < 0 ||
      method.GetStatus() > 0x3F) {
    __builtin_trap();
  }

  kavri::COpalList list;
  if (list.Decode(data, n) > n) __builtin_trap();
  kavri::COpalCmdPayload payload;
  if (payload.Decode(data, n) > n) __builtin_trap();

  kavri::CKavriOpalDevice device(std::make_unique<InputTransport>(data, size), 0);
  if (device.Discovery0() != 0 || device.GetComID() < 0 || device.GetComID() > 0xFFFF) __builtin_trap();
  return 0;
}
