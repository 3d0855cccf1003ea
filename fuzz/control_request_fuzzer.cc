// Fuzz target: the simulated machine's control requests as they arrive on its socket, and
// its replies as a client splits them. A request that parses is written out again and
// must read back the same; one that does not has a reason.
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_input.h"
#include "sim/machine/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavri::fuzz::expect;
  const std::span<const uint8_t> bytes(data, size);
  sim::ControlRequest request;
  std::string error;
  if (sim::parse_control_request(bytes, &request, &error)) {
    expect(size <= sim::kMaxControlRequest);
    const std::string line = sim::format_control_request(request);
    sim::ControlRequest again;
    std::string again_error;
    expect(sim::parse_control_request(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), &again,
                                      &again_error));
    expect(again.command == request.command && again.disk == request.disk && again.offset == request.offset &&
           again.length == request.length && again.seed == request.seed && again.controller == request.controller);
    const bool transfer = request.command == sim::ControlRequest::Command::kWrite ||
                          request.command == sim::ControlRequest::Command::kVerify;
    expect(!transfer || (request.length > 0 && request.offset <= UINT64_MAX - request.length));
  } else {
    expect(!error.empty());
  }
  const sim::ControlReply reply = sim::parse_control_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  expect(reply.ok || !reply.error.empty());
  return 0;
}
