// Fuzz target: what the Windows storage stack answers to the NVMe and SCSI queries. A
// device on the simulated machine answers each request with the next entry of the input:
// a byte whose low bit fails the request, then a reply (two length bytes and the bytes,
// cut to the request's output buffer; the returned count is the reply's length). The
// queries run through their real transport, by path as their callers use them: the
// support flags (Identify Controller and Namespace), the health log, the write-cache
// feature (Get and Set), then a SCSI disk's identity (device identifiers, model, size).
// The results are checked against the queries' documented codes; then the rest of the
// input is one whole reply for the three decoders of replies.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/nvme_storage.h"
#include "port/win32.h"
#include "sim/machine/machine.h"

namespace {

constexpr char16_t kDiskPath16[] = u"\\\\?\\scsi#disk&ven_fuzz#0000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr char kDiskPath[] = "\\\\?\\scsi#disk&ven_fuzz#0000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

using ScriptedDisk = kavri::fuzz::ScriptedDevice;

ScriptedDisk& disk() {
  static ScriptedDisk* d = [] {
    auto device = std::make_shared<ScriptedDisk>();
    std::string error;
    if (!kavri::fuzz::fuzz_machine()->device_registry().add(kDiskPath16, device, &error)) __builtin_trap();
    return device.get();  // the registry keeps it for the process
  }();
  return *d;
}

using kavri::fuzz::expect;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavri::fuzz::MachineInput machine;
  ScriptedDisk& device = disk();
  kavri::fuzz::FuzzInput in(data, size);
  device.set_input(&in);

  uint64_t flags = ~uint64_t{0};
  const int support_rc = kavri::nvme_get_support_by_path(kDiskPath, &flags);
  expect(support_rc == 0 || support_rc == -22);
  expect((flags & ~uint64_t{0x3F}) == 0);

  uint8_t smart[512];
  const int smart_rc = kavri::nvme_get_smart_by_path(kDiskPath, smart);
  expect(smart_rc == 0 || smart_rc == -22);

  bool enabled = false;
  const int get_rc = kavri::nvme_get_vwc_by_path(kDiskPath, &enabled);
  expect(get_rc == 0 || get_rc == -22 || get_rc == -5);
  const int set_rc = kavri::nvme_set_vwc_by_path(kDiskPath, 1);
  expect(set_rc == 0 || set_rc == -22 || set_rc == -5);

  std::string wwid = "unchanged";
  std::string model;
  uint64_t bytes = 0;
  uint8_t flag = 1;
  const int info_rc = kavri::scsi_get_dev_info(kDiskPath, &wwid, &model, &bytes, &flag);
  expect(info_rc == 0 || info_rc == -2 || info_rc == -5 || info_rc == -22);
  expect(flag == 0);
  if (info_rc == 0) expect(!wwid.empty() && wwid.size() <= 255 && wwid != "unchanged");

  // The decoders once more on the rest of the input as one whole reply, in a heap buffer
  // of exactly its size.
  const std::vector<uint8_t> reply = in.rest();
  const kavri::NvmeProtocolReply decoded = kavri::nvme_protocol_reply(reply);
  if (decoded.state == kavri::NvmeReplyState::kData) {
    expect(decoded.data.size() == decoded.data_length);
    expect(decoded.data.data() >= reply.data() &&
           decoded.data.data() + decoded.data.size() <= reply.data() + reply.size());
  } else {
    expect(decoded.data.empty());
  }
  std::string text;
  const int model_rc = kavri::model_from_device_descriptor(reply.data(), reply.size(), &text);
  expect(model_rc == 0 || model_rc == -2 || model_rc == -22);
  if (model_rc == 0) expect(text.size() < reply.size() && text.find('\0') == std::string::npos);
  const int walk_rc = kavri::wwid_from_id_descriptor(reply.data(), reply.size(), &text);
  expect(walk_rc == 0 || walk_rc == -2 || walk_rc == -22);
  if (walk_rc == 0) expect(!text.empty() && text.size() <= 255);
  device.set_input(nullptr);
  return 0;
}
