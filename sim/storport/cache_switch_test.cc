// The write-cache switch of a virtual drive's disk: the disk class's cache information
// becomes MODE SELECT(6), and lumport switches the volatile write cache of the RAID
// driver's NVMe drives of that drive group through the library's drive objects.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "lumport/lumport.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/nvme/controller.h"
#include "sim/raiddrv/dg_queue_consumer.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/lumport_boot.h"
#include "sim/storport/pd_objects.h"
#include "sim/storport/virtual_disks.h"
#include "sim/win32/win32.h"
#include "sim/win32/win32_disk_control.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Mode = sim::storport::PdObjects::Mode;

json controller(int i) {
  const std::string serial = "WC" + std::to_string(i);
  return json{{"serial", serial},
              {"subnqn", "nqn.test:" + serial},
              {"pci", {{"segment", 0}, {"bus", 1 + i}, {"device", 0}, {"function", 0}}},
              {"binding", "raid"},
              {"namespaces", {{{"blocks", 65536}, {"lba_shift", 12}}}}};
}

class CacheSwitchTest : public ::testing::Test {
 protected:
  CacheSwitchTest()
      : m_(json{{"format", 1},
                {"product_installed", false},
                {"nvme_controllers", {controller(0), controller(1), controller(2)}},
                {"raid_driver", {{"processors", 2}, {"kernel_pool_pages", 4096}, {"gpu_pool_pages", 16}}},
                {"lumport", json::object()}}) {}

  void SetUp() override {
    loaded_ = sim::storport::loaded_lumport(m_.machine());
    ASSERT_NE(loaded_, nullptr);
    handle_ = kavri::open_kernel_interface();
    ASSERT_NE(handle_, nullptr);
    // Controllers 0 and 1 are members of group 0, controller 2 of group 1.
    for (int i = 0; i < 3; ++i) {
      kavri::KAVRI_NVME_QUERY_PARAM q{};
      const std::string nqn = "nqn.test:WC" + std::to_string(i);
      std::memcpy(q.nqn, nqn.data(), nqn.size());
      ASSERT_EQ(kavri::ioctl_pci_nvme_query(handle_, &q), 0);
      instance_[i] = q.instance;
      ASSERT_EQ(kavri::ioctl_pci_nvme_reset(handle_, i == 2 ? 1 : 0, q.instance), 0);
    }
    consumer_.run();
    kavri::KAVRI_DG_CREATE_PARAM dg{};
    dg.capacity = 1 << 16;
    ASSERT_EQ(kavri::ioctl_dg_create(handle_, dg), 0);
    kavri::KAVRI_VD_CREATE_PARAM vd{};
    vd.block_num = 1024;
    vd.state_flag = 1;
    vd.io_size_kib = 4;
    std::memcpy(vd.nqn, "nqn.test:vd", 11);
    std::memset(vd.model, ' ', sizeof vd.model);
    std::memset(vd.serial, ' ', sizeof vd.serial);
    std::memset(vd.fw_rev, ' ', sizeof vd.fw_rev);
    vd.transfer_shift = 9;
    ASSERT_EQ(kavri::ioctl_vd_create(handle_, vd), 0);
    loaded_->adapter->wait_idle();
    const auto disks = loaded_->disks->disks();
    ASSERT_EQ(disks.size(), 1u);
    path_ = disks[0].physical_path;
  }

  void TearDown() override { consumer_.halt(); }

  // The controller's volatile write cache, by Get Features.
  bool cache_on(int i) {
    uint8_t sqe[64] = {};
    sqe[0] = 0x0A;
    sqe[40] = 6;
    sim::NvmeCompletion out;
    uint8_t data[4] = {};
    EXPECT_EQ(m_.machine().nvme().controller(static_cast<size_t>(i)).admin(std::span<const uint8_t, 64>(sqe, 64), data, &out), 0);
    return (out.dw0 & 1) != 0;
  }

  // IOCTL_DISK_SET_CACHE_INFORMATION on the virtual drive's disk; the Windows error.
  DWORD set_cache(bool on) {
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DISK_CACHE_INFORMATION info{};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &info, sizeof info, &bytes, nullptr));
    info.WriteCacheEnabled = on;
    const BOOL ok = DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof info, nullptr, 0, &bytes, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    return error;
  }

  // What the service's enable_disk_wb sends: the cache information record alone, savable,
  // both caches on, without reading it first.
  DWORD enable_disk_wb() {
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DISK_CACHE_INFORMATION info{};
    info.ParametersSavable = 1;
    info.ReadCacheEnabled = 1;
    info.WriteCacheEnabled = 1;
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof info, nullptr, 0, &bytes, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    return error;
  }

  const VD_RECORD& vd() {
    return static_cast<ADAPTER_EXTENSION*>(loaded_->adapter->device_extension())->dgs[0].vds[0];
  }

  bool logged(const std::string& text) {
    for (const auto& m : loaded_->kernel->messages()) {
      if (m.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  sim::ScopedMachine m_;
  sim::raiddrv::DgQueueConsumer consumer_{*m_.machine().raid_driver(), m_.machine().memory()};
  std::shared_ptr<sim::storport::LoadedLumport> loaded_;
  kavri::KavriHandlePtr handle_;
  uint32_t instance_[3] = {};
  std::u16string path_;
};

TEST_F(CacheSwitchTest, TheGroupsDrivesFollowTheDisksWriteCache) {
  sim::storport::PdObjects& pd = loaded_->kernel->pd_objects();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache_on(i)) << i;
  EXPECT_EQ(set_cache(false), 0u);
  EXPECT_FALSE(cache_on(0));
  EXPECT_FALSE(cache_on(1));
  EXPECT_TRUE(cache_on(2));  // another group's drive is left alone
  EXPECT_EQ(pd.sent(instance_[2]), 0u);
  EXPECT_EQ(LoadAcquire(&vd().wce), 0);
  EXPECT_EQ(enable_disk_wb(), 0u);
  EXPECT_TRUE(cache_on(0));
  EXPECT_TRUE(cache_on(1));
  EXPECT_EQ(LoadAcquire(&vd().wce), 1);
  EXPECT_EQ(set_cache(false), 0u);
  EXPECT_EQ(set_cache(true), 0u);
  EXPECT_TRUE(cache_on(0));
  EXPECT_EQ(LoadAcquire(&vd().wce), 1);

  // A drive that refuses: switching off is rolled back, every drive on again, and fails.
  pd.set_mode(instance_[1], Mode::kRefuse);
  EXPECT_NE(set_cache(false), 0u);
  EXPECT_TRUE(cache_on(0));
  EXPECT_EQ(LoadAcquire(&vd().wce), 1);
  EXPECT_TRUE(logged("Set VWC failed at PD[" + std::to_string(instance_[1]) + "]."));
  EXPECT_TRUE(logged("Set VWC failed!, Roll Back VWC!"));
  // Switching on never fails for a drive that refuses.
  EXPECT_EQ(set_cache(true), 0u);

  // A pass-through still pending after 3 s counts as failed; it completes later into
  // what lumport kept for it.
  pd.set_mode(instance_[1], Mode::kServe);
  pd.set_mode(instance_[0], Mode::kNever);
  auto switched = std::async(std::launch::async, [&] { return set_cache(false); });
  for (int pending = 1; pending <= 2; ++pending) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pd.held() < static_cast<size_t>(pending) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(pd.held(), static_cast<size_t>(pending));
    loaded_->kernel->advance(3100ms);  // the switch-off, then the roll-back
  }
  EXPECT_NE(switched.get(), 0u);
  EXPECT_EQ(LoadAcquire(&vd().wce), 1);
  pd.release_held();
  EXPECT_EQ(pd.held(), 0u);
  // The released commands complete on the drive's own thread.
  for (int i = 0; i < 10000 && pd.out() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pd.out(), 0u);

  // FlushFileBuffers reaches the drive as SYNCHRONIZE CACHE: the cached write is written and
  // then flushed, so it outlives a power cut of the engine's volatile cache.
  consumer_.set_volatile_cache(true);
  HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> block(4096, 0x5C);
  DWORD moved = 0;
  ASSERT_TRUE(WriteFile(h, block.data(), 4096, &moved, nullptr));
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_EQ(LoadAcquire(&vd().wb_inflight), 0);
  CloseHandle(h);
  EXPECT_EQ(consumer_.read_image(0, 0, 1), block);
  EXPECT_EQ(consumer_.volatile_blocks(), 0u);
  const auto media = consumer_.power_cut();
  ASSERT_EQ(media.groups[0].count(0), 1u);
  EXPECT_EQ(media.groups[0].at(0), block);
}

}  // namespace
