// Fuzz target: what the RAID driver answers to the service's requests. A device on the
// simulated machine stands in for the driver's control device and answers each request
// with the next entry of the input: a byte whose low bit fails the request, then a reply
// (two length bytes and the bytes, cut to the request's output buffer). Every wrapper that
// reads a reply is called in turn through its real transport, then the service requests,
// whose buffer the reply overwrites; the results are checked against the wrappers' own
// ranges.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "port/win32.h"
#include "sim/machine/machine.h"

namespace {

constexpr char16_t kDriverPath[] = u"\\\\?\\root#fuzzdriver#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";

using ScriptedDriver = kavri::fuzz::ScriptedDevice;

struct Driver {
  std::shared_ptr<ScriptedDriver> device = std::make_shared<ScriptedDriver>();
  kavri::KavriHandlePtr handle;
};

Driver& driver() {
  static Driver* d = [] {
    auto* made = new Driver;
    std::string error;
    if (!kavri::fuzz::fuzz_machine()->device_registry().add(kDriverPath, made->device, &error)) __builtin_trap();
    HANDLE h = CreateFileW(kDriverPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) __builtin_trap();
    made->handle = std::make_shared<kavri::KavriWinHandle>(h);
    return made;
  }();
  return *d;
}

using kavri::fuzz::expect;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavri::fuzz::MachineInput machine;
  Driver& d = driver();
  kavri::fuzz::FuzzInput in(data, size);
  d.device->set_input(&in);
  const kavri::KavriHandlePtr& h = d.handle;

  auto pool = std::make_unique<kavri::KAVRI_DMA_Pool>();
  const int pool_rc = kavri::ioctl_dmapool_get(h, pool.get());
  expect(pool_rc == 0 || pool_rc == -5);
  (void)kavri::ioctl_mem_map(h, 0x100000, 0x2000);
  auto table = std::make_unique<kavri::KAVRI_PREALLOC_TABLE>();
  const int table_rc = kavri::ioctl_prealloc_get(h, table.get());
  expect(table_rc == 0 || table_rc == -5);

  kavri::KAVRI_NVME_QUERY_PARAM query{};
  std::memcpy(query.nqn, "nqn.2021-06.test:fuzz", 21);
  const int query_rc = kavri::ioctl_pci_nvme_query(h, &query);
  expect(query_rc == -5 || (query_rc == 0) == (query.sector_num != 0));
  expect(query_rc == 0 || query_rc == -12 || query_rc == -5);

  const int id = kavri::ioctl_id_alloc(h);
  expect(id >= 0 || id == -5);
  const int cpus = kavri::ioctl_cpunr_get(h);
  expect(cpus >= 0 || cpus == -5);

  std::string version = "unchanged";
  const int version_rc = kavri::ioctl_version_get(h, &version);
  if (version_rc == 0) {
    expect(version.size() <= kavri::kVersionTextSize && version.find('\0') == std::string::npos);
  } else {
    expect(version_rc == -5 && version == "unchanged");
  }

  const int dg_rc = kavri::ioctl_dg_create(h, kavri::KAVRI_DG_CREATE_PARAM{1000, 1, 0});
  expect(dg_rc == 0 || dg_rc == -5);
  const int resume_rc = kavri::ioctl_vd_resume(h, kavri::kavri_vd_resume_payload(kavri::kavri_vd_key(1, 0), true));
  expect(resume_rc == 0 || resume_rc == -5);
  d.device->set_input(nullptr);
  return 0;
}
