// The machine loading lumport at boot: the description's "lumport" key, the RAID driver's
// service requests reaching the miniport, and the machine without it.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lumport/lumport.h"
#include "sim/machine/description.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/raiddrv/service_sink.h"
#include "sim/storport/lumport_boot.h"
#include "sim/win32/win32.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr DWORD kServiceIoctl = 0x4D038;

// A null argument leaves the "lumport" key out altogether, while an empty object keeps the key
// without any values.
json machine(json lumport) {
  json j{{"format", 1},
         {"product_installed", false},
         {"raid_driver", {{"processors", 2}, {"kernel_pool_pages", 4096}, {"gpu_pool_pages", 16}}}};
  if (!lumport.is_null()) j["lumport"] = std::move(lumport);
  return j;
}

// Lays out a 4-byte code, a 4-byte payload length, the payload and 8 zero bytes. The 16-byte
// payload of dg_create gives 32 bytes in all, with 16 in the length field.
Bytes envelope(uint32_t code, const Bytes& payload) {
  Bytes b(8 + payload.size() + 8, 0);
  const auto length = static_cast<uint32_t>(payload.size());
  std::memcpy(b.data(), &code, 4);
  std::memcpy(b.data() + 4, &length, 4);
  if (!payload.empty()) std::memcpy(b.data() + 8, payload.data(), payload.size());
  return b;
}

// The block count is in bytes 0 to 7 and the id in bytes 8 to 11; the last four bytes stay zero.
Bytes dg_create(uint32_t id, uint64_t blocks) {
  Bytes p(16, 0);
  std::memcpy(p.data(), &blocks, 8);
  std::memcpy(p.data() + 8, &id, 4);
  return p;
}

// DeviceIoControl on the RAID driver's handle: the Windows error (0: success).
DWORD service(sim::Machine& m, const Bytes& in) {
  HANDLE h = CreateFileW(m.raid_driver()->desc().interface_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  Bytes out(in.size());
  DWORD bytes = 0;
  const BOOL ok = DeviceIoControl(h, kServiceIoctl, const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                                  out.data(), static_cast<DWORD>(out.size()), &bytes, nullptr);
  // Read before CloseHandle, which could replace the thread's last error.
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return error;
}

std::string lumport_log(const sim::Machine& m) {
  std::ifstream in(m.root() + "/sim/lumport.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LumportBootTest, DefaultMachineLoadsLumportAndRoutesServiceRequestsToIt) {
  sim::ScopedMachine m;
  auto loaded = sim::storport::loaded_lumport(m.machine());
  // An assertion that ends the test, since the pointer is dereferenced below.
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->adapter->state(), sim::storport::Adapter::State::kStarted);
  EXPECT_NE(lumport_log(m.machine()).find("Adapter found"), std::string::npos);
  EXPECT_EQ(m.machine().raid_driver()->service_sink(), loaded->sink);

  // A drive group made through the RAID driver's handle exists in the miniport; the same
  // again is refused, and a request too short for its envelope gets the buffer error.
  EXPECT_EQ(service(m.machine(), envelope(0x42430, dg_create(0, 1 << 20))), 0u);
  auto* ext = static_cast<ADAPTER_EXTENSION*>(loaded->adapter->device_extension());
  EXPECT_EQ(ext->dgs[0].state, kStateActive);
  EXPECT_NE(service(m.machine(), envelope(0x42430, dg_create(0, 1 << 20))), 0u);
  // These four bytes are the code 0x42430 in little-endian order, with no length field after it.
  EXPECT_EQ(service(m.machine(), Bytes{0x30, 0x24, 0x04, 0x00}), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // At shut-down the driver gets a recording sink back before the adapter goes.
  loaded.reset();
  m.machine().shut_down();
  EXPECT_EQ(sim::storport::loaded_lumport(m.machine()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<sim::RecordingServiceSink>(m.machine().raid_driver()->service_sink()), nullptr);
}

TEST(LumportBootTest, TheKeysValuesAreTheDriversRegistryValues) {
  // One value within the driver's limits and one just above: 3 arrives unchanged, while 2561 comes
  // back as 2560.
  sim::ScopedMachine m(machine({{"CQE_STEP_LIMIT", 3}, {"COUNTER_LIMIT", 2561}}));
  auto loaded = sim::storport::loaded_lumport(m.machine());
  ASSERT_NE(loaded, nullptr);
  auto* ext = static_cast<ADAPTER_EXTENSION*>(loaded->adapter->device_extension());
  EXPECT_EQ(ext->cqe_step_limit, 3u);
  EXPECT_EQ(ext->counter_limit, 2560u);  // clamped by the driver
}

TEST(LumportBootTest, WithoutTheKeyOrUnderATestsOwnSinkTheRequestsStayWithIt) {
  {
    json no_driver = machine(json::object());
    // The "lumport" key stays in the description, but there is no RAID driver for the miniport to
    // serve.
    no_driver.erase("raid_driver");
    sim::ScopedMachine m(no_driver);  // the key alone loads nothing
    EXPECT_EQ(sim::storport::loaded_lumport(m.machine()), nullptr);
  }
  {
    sim::ScopedMachine m(machine(nullptr));
    EXPECT_EQ(sim::storport::loaded_lumport(m.machine()), nullptr);
    auto recording = std::dynamic_pointer_cast<sim::RecordingServiceSink>(m.machine().raid_driver()->service_sink());
    ASSERT_NE(recording, nullptr);
    // The result is ignored; what counts is that the request reached the recording sink.
    service(m.machine(), envelope(0x42430, dg_create(0, 1 << 20)));
    EXPECT_EQ(recording->requests().size(), 1u);
  }
  {
    sim::ScopedMachine m(machine(json::object()));
    // The returned pointer is not kept, so shut_down() below can destroy the loaded miniport.
    ASSERT_NE(sim::storport::loaded_lumport(m.machine()), nullptr);
    auto own = std::make_shared<sim::RecordingServiceSink>();
    // Replaces the adapter's sink after loading, so the next request goes to this one and not to
    // the miniport.
    m.machine().raid_driver()->set_service_sink(own);
    service(m.machine(), envelope(0x42430, dg_create(0, 1 << 20)));
    EXPECT_EQ(own->requests().size(), 1u);
    m.machine().shut_down();
    // The destructor restores a recording sink only if the driver still has the adapter's own, so
    // the one installed here stays.
    EXPECT_EQ(m.machine().raid_driver()->service_sink(), own);
  }
}

TEST(LumportBootTest, KeyThatIsNotRegistryValuesIsRefused) {
  // In turn: an array instead of an object, a negative number, 2^32 (one more than 32 bits can
  // hold), a string, and a value with an empty name.
  const json cases[] = {json::array(), json{{"COUNTER_LIMIT", -1}}, json{{"COUNTER_LIMIT", 4294967296ull}},
                        json{{"COUNTER_LIMIT", "7"}}, json{{"", 1}}};
  for (const json& c : cases) {
    SCOPED_TRACE(c.dump());
    sim::Description d;
    std::string error;
    EXPECT_FALSE(sim::parse_description(machine(c), &d, &error));
    // The message must name the key, so that whoever wrote the description can find the mistake.
    EXPECT_NE(error.find("\"lumport\""), std::string::npos);
  }
  sim::Description d;
  std::string error;
  // 4294967295 is the largest 32-bit value, one below the refused number above, and must come
  // through unchanged.
  ASSERT_TRUE(sim::parse_description(machine({{"BUSY_IO_STEP", 4294967295u}}), &d, &error)) << error;
  EXPECT_EQ(d.lumport->at("BUSY_IO_STEP"), 4294967295u);
}

}  // namespace
