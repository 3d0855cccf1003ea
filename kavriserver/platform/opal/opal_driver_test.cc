// Discovery and unlock end to end: the client's Windows transport on the RAID driver's
// handle, the driver stand-in's security requests, the simulated NVMe controller's
// Security Send / Receive and the simulated Opal drive behind it; and the SCSI and ATA
// pass-through ways on a drive of the inbox storage stack opened by path.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/opal/opal_command.h"
#include "kavriserver/platform/opal/opal_device.h"
#include "kavriserver/platform/opal/opal_test_support.h"
#include "kavriserver/platform/opal/opal_win_invoker.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/opal/opal_nvme.h"
#include "sim/raiddrv/raid_driver.h"

namespace kavri {
namespace {

using nlohmann::json;
using opal_test::CachingPwdHash;
using opal_test::hasher;
using opal_test::kKey;
using opal_test::prepared_drive;
using opal_test::error_lines;
using test_util::LogCapture;

constexpr int kRaidDrives = 3;  // controllers 0-2 on the RAID driver; controller 3 on the inbox driver

std::string nqn(int i) { return "nqn.2024-01.org.kavri.test:sed" + std::to_string(i); }

json machine() {
  json controllers = json::array();
  for (int i = 0; i <= kRaidDrives; ++i) {
    controllers.push_back({{"serial", "SED" + std::to_string(i)},
                           {"subnqn", nqn(i)},
                           {"binding", i < kRaidDrives ? "raid" : "inbox"},
                           {"namespaces", {{{"blocks", 262144}}}}});
  }
  return json{{"format", 1},
              {"product_installed", false},
              {"nvme_controllers", controllers},
              {"raid_driver", {{"kernel_pool_pages", 256}, {"gpu_pool_pages", 256}}}};
}

class OpalDriverTest : public ::testing::Test {
 protected:
  OpalDriverTest() : m_(machine()) {}
  void SetUp() override {
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    for (int i = 0; i < kRaidDrives; ++i) {
      KAVRI_NVME_QUERY_PARAM q{};
      std::strcpy(q.nqn, nqn(i).c_str());
      ASSERT_EQ(ioctl_pci_nvme_query(handle_, &q), 0);
      instance_[i] = static_cast<int>(q.instance);
    }
  }
  // Makes controller i's drive an Opal drive configured by `config`.
  sim::OpalDrive& attach(int i, const sim::OpalDriveConfig& config = prepared_drive()) {
    drives_[i] = sim::attach_opal_drive(m_->nvme().controller(static_cast<size_t>(i)), config);
    return *drives_[i];
  }
  // sed_unlock on a device built on the driver handle, with the memoising hash.
  int unlock(int i, const std::string& key = kKey) {
    CKavriOpalDevice device(handle_, instance_[i], &hasher());
    return sed_unlock(device, key);
  }

  sim::ScopedMachine m_;
  LogCapture logs_;
  std::shared_ptr<KavriHandle> handle_;
  int instance_[kRaidDrives] = {};
  std::shared_ptr<sim::OpalDrive> drives_[kRaidDrives + 1];
};

TEST_F(OpalDriverTest, RightKeyUnlocksThroughTheDriverAtOnceAndPending) {
  for (sim::RaidCompletion mode : {sim::RaidCompletion::kAtOnce, sim::RaidCompletion::kPending}) {
    SCOPED_TRACE(static_cast<int>(mode));
    m_->raid_driver()->set_completion(mode);
    sim::OpalDrive& drive = attach(0);
    m_->journal().clear();
    bool locked = false;
    ASSERT_EQ(sed_is_locked(handle_, instance_[0], &locked), 0);
    EXPECT_TRUE(locked);
    // The entry point derives the challenge itself.
    ASSERT_EQ(sed_unlock(handle_, instance_[0], kKey), 0);
    EXPECT_FALSE(drive.locked());
    const sim::OpalDriveStats s = drive.stats();
    EXPECT_EQ(s.sessions_started, 1u);
    EXPECT_EQ(s.sessions_ended, 1u);
    EXPECT_EQ(s.sets_applied, 1u);
    EXPECT_FALSE(s.session_open);
    EXPECT_EQ(s.discoveries, 2u);
    // Two discoveries, then three exchanges, each request with its own event.
    EXPECT_EQ(m_->journal().count("DeviceIoControl"), 8u);
    EXPECT_EQ(m_->journal().count("CreateEventW"), 8u);
    ASSERT_EQ(sed_is_locked(handle_, instance_[0], &locked), 0);
    EXPECT_FALSE(locked);
    EXPECT_TRUE(error_lines(logs_).empty());
  }
}

TEST_F(OpalDriverTest, OutcomesOfTheUnlock) {
  struct Case {
    const char* name;
    std::function<void(sim::OpalDriveConfig&)> set;
    const char* key;
    int result;
    const char* error;  // the one error line, or null
    bool locked_after;  // the drive's own state (a drive without an Opal SSC stays locked unseen)
    uint64_t sends;     // commands the drive received
    uint64_t failed_auth;
  };
  const Case cases[] = {
      {"right key", [](sim::OpalDriveConfig&) {}, kKey, 0, nullptr, false, 3, 0},
      {"wrong key", [](sim::OpalDriveConfig&) {}, "wrong key", -13, "UnlockGlobalRange failed(1380) (1)", true, 1, 1},
      {"another salt",
       [](sim::OpalDriveConfig& c) {
         c.admin1_credential = sim::OpalDrive::credential_from_password(kKey, std::array<uint8_t, 20>{});
       },
       kKey, -13, "UnlockGlobalRange failed(1380) (1)", true, 1, 1},
      {"Set refused", [](sim::OpalDriveConfig& c) { c.refuse_set_status = sim::kTcgNotAuthorized; }, kKey, -13,
       "UnlockGlobalRange failed(1359) (1)", true, 3, 0},
      {"already unlocked", [](sim::OpalDriveConfig& c) { c.read_locked = c.write_locked = false; }, "any", 0, nullptr,
       false, 0, 0},
      {"no Opal SSC", [](sim::OpalDriveConfig& c) { c.opal2 = false; }, "any", 0, nullptr, true, 0, 0},
      {"Enterprise-only, locked",
       [](sim::OpalDriveConfig& c) {
         c.opal2 = false;
         c.enterprise = true;
       },
       kKey, -13, "UnlockGlobalRange failed(1380) (12)", true, 1, 0},
      {"busy drive", [](sim::OpalDriveConfig& c) { c.busy_receives = 3; }, kKey, 0, nullptr, false, 3, 0},
      {"TSN equal to the HSN", [](sim::OpalDriveConfig& c) { c.first_tsn = kOpalUnlockHsn; }, kKey, 0, nullptr, false,
       3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    sim::OpalDriveConfig cfg = prepared_drive();
    c.set(cfg);
    sim::OpalDrive& drive = attach(0, cfg);
    EXPECT_EQ(unlock(0, c.key), c.result);
    EXPECT_EQ(error_lines(logs), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    EXPECT_EQ(drive.locked(), c.locked_after);
    const sim::OpalDriveStats s = drive.stats();
    EXPECT_EQ(s.sends, c.sends);
    EXPECT_EQ(s.failed_auth, c.failed_auth);
    EXPECT_FALSE(s.session_open);
  }
}

TEST_F(OpalDriverTest, TransportFailureAtEachTransfer) {
  const auto& cases = opal_test::kTransferFailureCases;
  // A request the driver fails at once, one it fails after ERROR_IO_PENDING, and one whose
  // event cannot be created (never sent).
  enum class How { kAtOnce, kPending, kNoEvent };
  for (How how : {How::kAtOnce, How::kPending, How::kNoEvent}) {
    for (const opal_test::TransferFailureCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << "how " << static_cast<int>(how) << " transfer " << c.nth);
      LogCapture logs;
      sim::OpalDrive& drive = attach(0);
      const auto nth = static_cast<uint64_t>(c.nth);
      switch (how) {
        case How::kAtOnce:
          m_->raid_driver()->add_fault({0, nth, ERROR_GEN_FAILURE, sim::RaidCompletion::kAtOnce});
          break;
        case How::kPending:
          m_->raid_driver()->add_fault({0, nth, ERROR_GEN_FAILURE, sim::RaidCompletion::kPending});
          break;
        case How::kNoEvent:
          m_->faults().fail_nth("CreateEventW", nth, ERROR_GEN_FAILURE);
          break;
      }
      EXPECT_EQ(unlock(0), c.result);
      EXPECT_EQ(drive.locked(), !c.unlocked);
      EXPECT_EQ(drive.stats().sessions_ended, c.ended);
      std::vector<std::string> expect;
      if (how == How::kNoEvent) {
        // The transport's own line comes first: receives are the odd transfers.
        expect.push_back("[" + std::to_string(c.nth % 2 == 1 ? IOCTL_SEC_RECV : IOCTL_SEC_SEND) +
                         "]CreateEvent failed, error31");
      }
      if (c.error != nullptr) expect.push_back(c.error);
      EXPECT_EQ(error_lines(logs), expect);
      m_->faults().clear();
    }
  }
}

TEST_F(OpalDriverTest, EveryMalformedReplyFailsTheUnlock) {
  opal_test::check_every_malformed_reply(prepared_drive(), [&](const sim::OpalDriveConfig& cfg) {
    sim::OpalDrive& drive = attach(0, cfg);
    return std::make_pair(unlock(0), static_cast<const sim::OpalDrive*>(&drive));
  });
}

TEST_F(OpalDriverTest, DrivesUnlockInParallelOnTheOneHandle) {
  m_->raid_driver()->set_completion(sim::RaidCompletion::kPending);
  for (int i = 0; i < kRaidDrives; ++i) attach(i);
  std::vector<int> results(kRaidDrives, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRaidDrives; ++i) {
    threads.emplace_back([&, i] {
      bool locked = false;
      CKavriOpalDevice probe(handle_, instance_[i], &hasher());
      results[i] = sed_is_locked(probe, &locked) == 0 && locked ? unlock(i) : 2;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRaidDrives; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_FALSE(drives_[i]->locked()) << i;
    EXPECT_EQ(drives_[i]->stats().sessions_ended, 1u) << i;
  }
}

TEST_F(OpalDriverTest, ADriveWithoutSecurityCommandsOrThatLeftTheDriver) {
  // No drive model: the controller does not know the security opcodes.
  EXPECT_EQ(unlock(1), -13);
  EXPECT_EQ(error_lines(logs_).back(), "Try SED Discovery0 failed(50)");
  // A controller given back to the inbox driver is no drive of the RAID driver any more.
  attach(2);
  std::string error;
  ASSERT_TRUE(m_->storage().set_bound(2, false, &error)) << error;
  bool locked = false;
  EXPECT_EQ(sed_is_locked(handle_, instance_[2], &locked), -13);
  EXPECT_EQ(error_lines(logs_).back(), "Try SED Discovery0 failed(1167)");
}

// The pass-through ways, on the disk of the controller that stays on the inbox driver.
TEST_F(OpalDriverTest, PassThroughWaysReachTheDriveOfADiskOpenedByPath) {
  constexpr int kInbox = kRaidDrives;
  sim::OpalDrive& drive = attach(kInbox);
  const std::string path = sim::narrow(m_->storage().nvme_disk_path(kInbox));
  struct Way {
    const char* name;
    std::function<DWORD(COpalWinInvoker&, void*, DWORD, uint8_t, uint16_t)> receive, send;
  };
  const Way ways[] = {
      {"SCSI", [](COpalWinInvoker& t, void* b, DWORD n, uint8_t p, uint16_t c) { return t.ScsiSecurityIn(b, n, p, c); },
       [](COpalWinInvoker& t, void* b, DWORD n, uint8_t p, uint16_t c) { return t.ScsiSecurityOut(b, n, p, c); }},
      {"ATA",
       [](COpalWinInvoker& t, void* b, DWORD n, uint8_t p, uint16_t c) { return t.AtaTrustedReceive(b, n, p, c); },
       [](COpalWinInvoker& t, void* b, DWORD n, uint8_t p, uint16_t c) { return t.AtaTrustedSend(b, n, p, c); }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    COpalWinInvoker t{path};
    ASSERT_EQ(t.Open(), 0u);
    const sim::OpalDriveStats before = drive.stats();

    // Level 0 Discovery: the header, then the TPer feature.
    std::vector<uint8_t> d(2048, 0xEE);
    ASSERT_EQ(w.receive(t, d.data(), 2048, 1, 1), 0u);
    const uint32_t length = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
    EXPECT_GT(length, 44u);
    EXPECT_LT(length, 2048u);
    EXPECT_EQ(d[48] << 8 | d[49], 0x0001);
    EXPECT_EQ(d[2047], 0) << "the drive's zero-filled buffer, not the caller's bytes";

    // A command reaches the drive and its reply comes back on the Opal 2.0 ComID.
    CCmdEndSession end(kOpalUnlockHsn, 0x1007, 0x1000);
    std::vector<uint8_t> buf(4096, 0);
    ASSERT_GT(end.Encode(buf.data(), 4096), 0u);
    ASSERT_EQ(w.send(t, buf.data(), 4096, 1, 0x1000), 0u);
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_EQ(w.receive(t, buf.data(), 4096, 1, 0x1000), 0u);
    EXPECT_EQ(buf[6] << 8 | buf[7], 0x0000) << "the ComPacket's extension";
    EXPECT_EQ(buf[4] << 8 | buf[5], 0x1000) << "the reply names the ComID";
    const sim::OpalDriveStats after = drive.stats();
    EXPECT_EQ(after.discoveries, before.discoveries + 1);
    EXPECT_EQ(after.sends, before.sends + 1);
    EXPECT_EQ(after.receives, before.receives + 2);

    // A command the drive refuses is the device's answer, which the transport does not
    // examine: the request itself succeeds.
    EXPECT_EQ(w.receive(t, d.data(), 512, 2, 1), 0u);
  }
}

}  // namespace
}  // namespace kavri
