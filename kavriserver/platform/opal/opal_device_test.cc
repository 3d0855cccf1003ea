/*
 * Drives the unlock sequence against simulated Opal drives and checks three sides of it: the
 * result and log line, the drive's own state and counters, and the recorded transfers. The fixture
 * puts a device on a simulated transport whose transfer log can also inject failures. A successful
 * unlock is seven transfers: one discovery receive, then a send and a receive for StartSession,
 * Set and EndSession. The last part replaces the drive with hand-built discovery bytes to test the
 * descriptor walk alone.
 */
#include "kavriserver/platform/opal/opal_device.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kavriserver/platform/opal/opal_command.h"
#include "kavriserver/platform/opal/opal_test_support.h"
#include "sim/machine/scoped_machine.h"
#include "sim/opal/opal_drive.h"

namespace kavri {
namespace {

using opal_test::CachingPwdHash;
using opal_test::hasher;
using opal_test::kKey;
using opal_test::prepared_drive;
using test_util::LogCapture;
using opal_test::error_lines;
using opal_test::SimOpalTransport;
using opal_test::TransferLog;

// Not 0, so that an instance number lost between the device and its transport would show in the
// recorded transfers.
constexpr int kInstance = 3;
constexpr DWORD kErrorGenFailure = 31;

class OpalDeviceTest : public ::testing::Test {
 protected:
  // A device on a transport to `drive`; the transfers are recorded in log_.
  std::unique_ptr<CKavriOpalDevice> device(sim::OpalDrive& drive, const COpalPwdHash* hash = &hasher()) {
    // A new log for the new device: counts read from log_ cover the latest device only, not
    // earlier calls in the same test. Sharing it with the transport keeps it readable after the
    // device is gone.
    log_ = std::make_shared<TransferLog>();
    return std::make_unique<CKavriOpalDevice>(std::make_unique<SimOpalTransport>(&drive, log_), kInstance, hash);
  }
  // The device is a temporary that dies with the statement, so each call starts from a new object
  // and repeats the discovery.
  int unlock(sim::OpalDrive& drive, const std::string& key = kKey) { return sed_unlock(*device(drive), key); }

  // Error lines captured since the test began; they accumulate over several calls, so tests that
  // compare the whole vector count on every earlier one.
  std::vector<std::string> errors() const { return error_lines(logs_); }
  std::string last_error() const {
    const std::vector<std::string> e = errors();
    // back() on an empty vector is undefined, so a missing line becomes an empty string and fails
    // the comparison instead.
    return e.empty() ? std::string() : e.back();
  }

  sim::ScopedMachine machine_;
  LogCapture logs_;
  // Null until device() has been called, and replaced by every further call.
  std::shared_ptr<TransferLog> log_;
};

TEST_F(OpalDeviceTest, RightKeyUnlocksInOneSession) {
  sim::OpalDrive drive(prepared_drive());
  bool locked = false;
  ASSERT_EQ(sed_is_locked(*device(drive), &locked), 0);
  EXPECT_TRUE(locked);

  // Taken after the sed_is_locked call, so the time measured below belongs to the unlock alone.
  const auto start = machine_->clock().uptime();
  ASSERT_EQ(unlock(drive), 0);
  EXPECT_FALSE(drive.locked());
  const sim::OpalDriveStats s = drive.stats();
  EXPECT_EQ(s.sessions_started, 1u);
  EXPECT_EQ(s.sessions_ended, 1u);
  EXPECT_EQ(s.sets_applied, 1u);
  EXPECT_EQ(s.failed_auth, 0u);
  EXPECT_FALSE(s.session_open);
  EXPECT_TRUE(errors().empty());

  // Discovery, then three exchanges of whole 4096-byte buffers on the Opal 2.0 ComID.
  const auto transfers = log_->transfers();
  // The log is that of the unlock's device; the earlier sed_is_locked had its own. 1 discovery + 3
  // exchanges * 2 transfers = 7.
  ASSERT_EQ(transfers.size(), 7u);
  EXPECT_FALSE(transfers[0].send);
  EXPECT_EQ(transfers[0].comid, 1);
  EXPECT_EQ(transfers[0].length, 2048u);
  for (size_t i = 1; i < transfers.size(); ++i) {
    // Index 0 is the discovery, so sends fall on 1, 3 and 5 and their replies on 2, 4 and 6.
    EXPECT_EQ(transfers[i].send, i % 2 == 1);
    EXPECT_EQ(transfers[i].comid, 0x1000);
    EXPECT_EQ(transfers[i].length, 4096u);
  }
  for (const auto& t : transfers) {
    EXPECT_EQ(t.instance, kInstance);
    EXPECT_EQ(t.protocol, 1);
  }
  // The three pauses ran on the machine's clock.
  EXPECT_GE(machine_->clock().uptime() - start, std::chrono::milliseconds(150));

  ASSERT_EQ(sed_is_locked(*device(drive), &locked), 0);
  EXPECT_FALSE(locked);

  // After a power cycle the drive is locked again and unlocks again in a new session.
  drive.power_cycle();
  ASSERT_EQ(unlock(drive), 0);
  EXPECT_FALSE(drive.locked());
  // The drive's counters run on through the power cycle: one session from each unlock.
  EXPECT_EQ(drive.stats().sessions_ended, 2u);
}

TEST_F(OpalDeviceTest, WrongKeyIsRefusedAndCounted) {
  sim::OpalDrive drive(prepared_drive());
  EXPECT_EQ(unlock(drive, "wrong key"), -13);
  EXPECT_TRUE(drive.locked());
  EXPECT_EQ(drive.stats().failed_auth, 1u);
  EXPECT_EQ(drive.stats().tries, 1u);
  EXPECT_EQ(drive.stats().set_calls, 0u);
  EXPECT_EQ(log_->sends(), 1u);  // StartSession only: a refused session is not ended
  // The first number is the result of UnlockGlobalRange, here the refused session; the second is
  // the method status the drive answered with.
  EXPECT_EQ(errors(), std::vector<std::string>{"UnlockGlobalRange failed(1380) (1)"});
}

TEST_F(OpalDeviceTest, DriveSetUpWithAnotherSaltDoesNotUnlock) {
  sim::OpalDriveConfig c = prepared_drive();
  const std::array<uint8_t, 20> other_salt{};
  // The same password under another salt gives another credential, so the challenge derived with
  // kOpalPasswordSalt cannot match although the key is right.
  c.admin1_credential = sim::OpalDrive::credential_from_password(kKey, other_salt);
  sim::OpalDrive drive(c);
  EXPECT_EQ(unlock(drive), -13);
  EXPECT_TRUE(drive.locked());
}

TEST_F(OpalDeviceTest, RefusedSetStillEndsTheSession) {
  sim::OpalDriveConfig c = prepared_drive();
  c.refuse_set_status = sim::kTcgNotAuthorized;
  sim::OpalDrive drive(c);
  EXPECT_EQ(unlock(drive), -13);
  EXPECT_TRUE(drive.locked());
  EXPECT_EQ(drive.stats().sessions_ended, 1u);
  EXPECT_FALSE(drive.stats().session_open);
  // 1359 stands for the failed method where a refused session gives 1380. The status is still that
  // of the Set, because the reply to EndSession is fetched without being examined.
  EXPECT_EQ(errors(), std::vector<std::string>{"UnlockGlobalRange failed(1359) (1)"});
}

// A result of 0 here means that the discovery reported no lock to remove, so the key is not used.
// It does not prove the drive open: without an SSC, IsLocked() is false whatever the Locking flags
// say.
TEST_F(OpalDeviceTest, DrivesNotLockedGetOnlyTheDiscovery) {
  struct Case {
    const char* name;
    std::function<void(sim::OpalDriveConfig&)> set;
  };
  const Case cases[] = {
      {"unlocked", [](sim::OpalDriveConfig& c) { c.read_locked = c.write_locked = false; }},
      {"no Opal SSC", [](sim::OpalDriveConfig& c) { c.opal2 = false; }},
      {"locking not enabled", [](sim::OpalDriveConfig& c) { c.locking_enabled = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::OpalDriveConfig cfg = prepared_drive();
    c.set(cfg);
    sim::OpalDrive drive(cfg);
    // Starts as the opposite of the expected answer, so a call that returned 0 without writing it
    // would be noticed.
    bool locked = true;
    ASSERT_EQ(sed_is_locked(*device(drive), &locked), 0);
    EXPECT_FALSE(locked);
    EXPECT_EQ(unlock(drive, "any key"), 0);
    EXPECT_EQ(log_->transfers().size(), 1u);
    EXPECT_EQ(drive.stats().sends, 0u);
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(OpalDeviceTest, ComIdOfTheHighestSsc) {
  struct Case {
    const char* name;
    bool opal1, opal2, enterprise;
    uint16_t comid;
  };
  const Case cases[] = {
      {"Opal 1.0 only", true, false, false, 0x07FE},
      {"Opal 1.0 and 2.0", true, true, false, 0x1000},
      {"Enterprise and Opal 2.0", false, true, true, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::OpalDriveConfig cfg = prepared_drive();
    cfg.opal1 = c.opal1;
    cfg.opal2 = c.opal2;
    cfg.enterprise = c.enterprise;
    sim::OpalDrive drive(cfg);
    auto dev = device(drive);
    ASSERT_EQ(dev->Discovery0(), 0u);
    EXPECT_EQ(dev->GetComID(), c.comid);
    EXPECT_EQ(unlock(drive), 0);
    // unlock() built a second device and log; its last transfer is the reply to EndSession, which
    // shows that the chosen ComID is kept to the end of the session.
    EXPECT_EQ(log_->transfers().back().comid, c.comid);
  }
}

// An Enterprise SSC is enough for IsLocked() and supplies a ComID, so StartSession is sent and
// refused. The drive does not count that as a failed authentication, which sets this case apart
// from a wrong key.
TEST_F(OpalDeviceTest, LockedEnterpriseOnlyDriveCannotBeUnlocked) {
  sim::OpalDriveConfig cfg = prepared_drive();
  cfg.opal2 = false;
  cfg.enterprise = true;
  sim::OpalDrive drive(cfg);
  bool locked = false;
  ASSERT_EQ(sed_is_locked(*device(drive), &locked), 0);
  EXPECT_TRUE(locked);
  EXPECT_EQ(unlock(drive), -13);
  EXPECT_TRUE(drive.locked());
  EXPECT_EQ(drive.stats().failed_auth, 0u);
  EXPECT_EQ(log_->transfers()[1].comid, 0x0FFE);
  EXPECT_EQ(last_error(), "UnlockGlobalRange failed(1380) (12)");
}

TEST_F(OpalDeviceTest, TransportFailureAtEachTransfer) {
  const auto& cases = opal_test::kTransferFailureCases;
  for (const opal_test::TransferFailureCase& c : cases) {
    SCOPED_TRACE(c.nth);
    // One capture per case, so that the comparison below sees this case's lines only.
    LogCapture logs;
    sim::OpalDrive drive(prepared_drive());
    auto dev = device(drive);
    // Must follow device(), which replaces log_: a failure planted before it would sit in a log
    // that the transport does not use.
    log_->fail_nth(static_cast<uint64_t>(c.nth), kErrorGenFailure);
    EXPECT_EQ(sed_unlock(*dev, kKey), c.result);
    EXPECT_EQ(drive.locked(), !c.unlocked);
    EXPECT_EQ(drive.stats().sessions_ended, c.ended);
    const std::vector<std::string> expect = c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{};
    EXPECT_EQ(error_lines(logs), expect);
    // Nothing is sent after a failed StartSession; EndSession follows a Set in any case.
    const auto t = log_->transfers();
    // Indexed by the failing transfer, counted from 1; entry 0 only fills the place. A failed Set
    // send (4) skips its receive and goes on to EndSession's two transfers: 4 + 2 = 6. A failed
    // Set receive (5) gives 5 + 2 = 7. Failures 6 and 7 hit EndSession itself, which is the last
    // exchange.
    const size_t expect_transfers[] = {0, 1, 2, 3, 6, 7, 6, 7};
    EXPECT_EQ(t.size(), expect_transfers[c.nth]);
  }
}

TEST_F(OpalDeviceTest, DriveWithoutSecurityCommandsOrClosedTransport) {
  sim::OpalDriveConfig cfg = prepared_drive();
  cfg.no_security_protocol = true;
  sim::OpalDrive drive(cfg);
  bool locked = true;
  EXPECT_EQ(sed_is_locked(*device(drive), &locked), -13);
  EXPECT_TRUE(locked);  // not written
  EXPECT_EQ(unlock(drive), -13);
  EXPECT_EQ(errors(), (std::vector<std::string>{"Try SED Discovery0 failed(1117)", "Try SED Discovery0 failed(1117)"}));

  sim::OpalDrive ready(prepared_drive());
  auto log = std::make_shared<TransferLog>();
  // The last argument makes the transport a closed one. The discovery then fails with 1167 before
  // the drive is reached, as its receive count of 0 confirms.
  CKavriOpalDevice closed(std::make_unique<SimOpalTransport>(&ready, log, false), kInstance, &hasher());
  EXPECT_EQ(sed_unlock(closed, kKey), -13);
  EXPECT_EQ(last_error(), "Try SED Discovery0 failed(1167)");
  EXPECT_EQ(ready.stats().receives, 0u);
}

TEST_F(OpalDeviceTest, BusyDriveIsPolledABoundedNumberOfTimes) {
  sim::OpalDriveConfig cfg = prepared_drive();
  cfg.busy_receives = 3;
  sim::OpalDrive drive(cfg);
  EXPECT_EQ(unlock(drive), 0);
  EXPECT_FALSE(drive.locked());
  // 1 + 3 * 4 = 13. The discovery is not polled; the three empty replies come anew in each
  // exchange.
  EXPECT_EQ(drive.stats().receives, 1u + 3 * 4);  // discovery, then 3 empty + 1 reply per exchange

  // Far more empty replies than kOpalReplyPolls allows, so StartSession gives up after 20
  // receives: 1 + 20 = 21 with the discovery, and at least 20 * 50 = 1000 ms on the machine's
  // clock. The last empty reply is refused by the parser, hence status 63 and no Set.
  cfg.busy_receives = 1000;
  sim::OpalDrive stuck(cfg);
  const auto start = machine_->clock().uptime();
  EXPECT_EQ(unlock(stuck), -13);
  EXPECT_EQ(stuck.stats().receives, 1u + kOpalReplyPolls);
  EXPECT_EQ(last_error(), "UnlockGlobalRange failed(1380) (63)");
  EXPECT_GE(machine_->clock().uptime() - start, std::chrono::milliseconds(kOpalReplyPolls * kOpalReplyPauseMs));
}

TEST_F(OpalDeviceTest, EveryMalformedReplyFailsTheUnlock) {
  // Declared outside the callback because the callback returns a pointer to the drive: it has to
  // stay valid after the return, until the next configuration replaces it.
  std::unique_ptr<sim::OpalDrive> drive;
  opal_test::check_every_malformed_reply(prepared_drive(), [&](const sim::OpalDriveConfig& cfg) {
    drive = std::make_unique<sim::OpalDrive>(cfg);
    return std::make_pair(unlock(*drive), static_cast<const sim::OpalDrive*>(drive.get()));
  });
}

// The TPer session number arrives as an integer whose width the drive chooses, so the client must
// read it by its encoded length and not assume one size. Eight bytes are still accepted, nine are
// not.
TEST_F(OpalDeviceTest, TsnEncodingsOfSyncSession) {
  struct Case {
    uint32_t width;  // 0: shortest
    uint32_t tsn;
    int result;
  };
  const Case cases[] = {
      {2, 0x1007, 0}, {4, 0x1007, 0}, {8, 0x1007, 0}, {0, 5, 0},
      {4, kOpalUnlockHsn, 0},  // a TSN equal to the HSN
      {8, 0xFFFFFFFF, 0},
      {9, 0x1007, -13},  // wider than the client reads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << " tsn " << c.tsn);
    sim::OpalDriveConfig cfg = prepared_drive();
    cfg.tsn_atom_width = c.width;
    cfg.first_tsn = c.tsn;
    sim::OpalDrive drive(cfg);
    EXPECT_EQ(unlock(drive), c.result);
    // The drive only accepts the Set in the session it opened: success proves the TSN.
    EXPECT_EQ(drive.locked(), c.result != 0);
  }

  // A session whose number cannot be read cannot be ended: the drive keeps it open and
  // answers the next StartSession with SP_BUSY until it is power-cycled.
  sim::OpalDriveConfig cfg = prepared_drive();
  cfg.tsn_atom_width = 9;
  sim::OpalDrive drive(cfg);
  EXPECT_EQ(unlock(drive), -13);
  EXPECT_TRUE(drive.stats().session_open);
  EXPECT_EQ(unlock(drive), -13);
  EXPECT_EQ(last_error(), "UnlockGlobalRange failed(1380) (3)");
  // Both steps are needed: the power cycle closes the stranded session, and the readable width
  // keeps the next StartSession from leaving another one behind.
  cfg.tsn_atom_width = 4;
  drive.configure(cfg);
  drive.power_cycle();
  EXPECT_EQ(unlock(drive), 0);
}

TEST_F(OpalDeviceTest, FailedKeyDerivationSendsNoChallenge) {
  sim::OpalDrive drive(prepared_drive());
  // The failure is in the platform's key derivation, so the device below is given no hasher and
  // falls back to COpalPwdHash_Win32; a cached challenge could bypass the fault.
  machine_->faults().fail_always("CryptAcquireContextA", 0x80090020);
  auto dev = device(drive, nullptr);  // the platform hasher, not the cache
  EXPECT_EQ(sed_unlock(*dev, kKey), -13);
  EXPECT_EQ(drive.stats().sends, 0u);
  EXPECT_EQ(drive.stats().failed_auth, 0u);
  // 6000 is the device's own error for a challenge that could not be derived, not the code planted
  // above. The status is 63 because no reply has been parsed yet.
  EXPECT_EQ(last_error(), "UnlockGlobalRange failed(6000) (63)");
}

TEST_F(OpalDeviceTest, DrivesUnlockInParallel) {
  constexpr int kDrives = 8;
  std::vector<std::unique_ptr<sim::OpalDrive>> drives;
  for (int i = 0; i < kDrives; ++i) drives.push_back(std::make_unique<sim::OpalDrive>(prepared_drive()));
  // Tells three outcomes apart after the join: 1 if a thread stored nothing, 2 if the drive was
  // not reported locked, otherwise the result of sed_unlock.
  std::vector<int> results(kDrives, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDrives; ++i) {
    threads.emplace_back([&, i] {
      // Built by hand because device() assigns the fixture's log_, which the threads would race
      // on. What they share is the hasher; each writes only its own element of results.
      auto log = std::make_shared<TransferLog>();
      CKavriOpalDevice dev(std::make_unique<SimOpalTransport>(drives[i].get(), log), i, &hasher());
      bool locked = false;
      results[i] = sed_is_locked(dev, &locked) == 0 && locked ? sed_unlock(dev, kKey) : 2;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDrives; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_FALSE(drives[i]->locked()) << i;
  }
}

// ---------------------------------------------------------------------------------------
// Level 0 Discovery parsing, on hand-made discovery data.
// ---------------------------------------------------------------------------------------

// Answers the discovery receive with fixed bytes; fails everything else.
class DiscoveryTransport : public COpalInvoker {
 public:
  explicit DiscoveryTransport(std::vector<uint8_t> data) : data_(std::move(data)) {}
  DWORD Open() override { return 0; }
  void Close() override {}
  // Discovery0 is expected to use the driver receive; if it took one of these ways, the nonzero
  // code would fail the test's assertion.
  DWORD AtaTrustedSend(void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD ScsiSecurityOut(void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD AtaTrustedReceive(void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD ScsiSecurityIn(void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD DriverSecuritySend(int, const void*, DWORD, uint8_t, uint16_t) override { return 50; }
  DWORD DriverSecurityReceive(int, void* buffer, DWORD length, uint8_t, uint16_t) override {
    // Copies no more than the shorter of the two sizes, so neither the caller's buffer nor data_
    // is overrun.
    std::memcpy(buffer, data_.data(), std::min<size_t>(length, data_.size()));
    return 0;
  }

 private:
  std::vector<uint8_t> data_;
};

// One descriptor for discovery() to encode. Its length field is a single byte, so data must stay
// below 256 bytes.
struct Feature {
  uint16_t code;
  std::vector<uint8_t> data;
};

// Builds a 2048-byte discovery reply: a 48-byte header, then for each feature a 4-byte descriptor
// header and its data. length_adjust falsifies the parameter length without moving any descriptor.
std::vector<uint8_t> discovery(const std::vector<Feature>& features, int64_t length_adjust = 0) {
  std::vector<uint8_t> d(48, 0);
  for (const Feature& f : features) {
    d.push_back(static_cast<uint8_t>(f.code >> 8));
    d.push_back(static_cast<uint8_t>(f.code));
    d.push_back(0x10);
    d.push_back(static_cast<uint8_t>(f.data.size()));
    d.insert(d.end(), f.data.begin(), f.data.end());
  }
  // The parameter length does not count its own 4 bytes. A Locking (4 + 12) and an SSC descriptor
  // (4 + 16) make 48 + 16 + 20 = 84 bytes, so it is 80. Adjusted by -20 it is 60, which ends the
  // data at byte 64, just after the Locking descriptor.
  const auto length = static_cast<uint32_t>(static_cast<int64_t>(d.size()) - 4 + length_adjust);
  // Big-endian: the most significant byte goes into d[0].
  for (int k = 0; k < 4; ++k) d[k] = static_cast<uint8_t>(length >> (24 - 8 * k));
  d.resize(2048, 0);
  return d;
}

// Data of an SSC descriptor: the base ComID in its first two bytes, high byte first.
std::vector<uint8_t> ssc(uint16_t comid) {
  std::vector<uint8_t> v(16, 0);
  v[0] = static_cast<uint8_t>(comid >> 8);
  v[1] = static_cast<uint8_t>(comid);
  return v;
}
// Data of the Locking descriptor. In the flags byte 0x02 is LockingEnabled and 0x04 is Locked, so
// 0x07 has both while 0x03 and 0x05 lack one each.
std::vector<uint8_t> locking(uint8_t flags) {
  std::vector<uint8_t> v(12, 0);
  v[0] = flags;
  return v;
}

TEST(OpalDiscovery, DescriptorWalk) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool locked;
    int comid;
  };
  std::vector<uint8_t> past_end = discovery({{2, locking(0x07)}, {0x203, ssc(0x1000)}});
  // The Locking descriptor fills bytes 48 to 63, so the SSC descriptor starts at 64 and its length
  // byte is at 67. With 255 it would end at 64 + 4 + 255 = 323, beyond the 84 bytes that the
  // parameter length covers.
  past_end[48 + 16 + 3] = 0xFF;  // the SSC descriptor claims more bytes than follow
  std::vector<uint8_t> full(2048, 0);
  full[0] = 0xFF;  // parameter length far beyond the buffer
  // Packs 16-byte Locking descriptors up to the end: (2048 - 48) / 16 = 125, the last at 2032.
  // With the oversized parameter length, only the buffer's size can stop the walk.
  for (size_t at = 48; at + 4 + 12 <= 2048; at += 16) {
    full[at + 1] = 0x02;
    full[at + 3] = 12;
    full[at + 4] = 0x07;
  }
  // Where a walk stops early, the SSC behind the stop stays unseen, so the ComID is 0 and the
  // drive counts as not locked even with flags 0x07. The one-byte SSC descriptor supplies only the
  // ComID's high byte; the low byte stays 0, giving 0x1200.
  const Case cases[] = {
      {"locked 0x07", discovery({{2, locking(0x07)}, {0x203, ssc(0x1000)}}), true, 0x1000},
      {"enabled, not locked 0x03", discovery({{2, locking(0x03)}, {0x203, ssc(0x1000)}}), false, 0x1000},
      {"locked, not enabled 0x05", discovery({{2, locking(0x05)}, {0x203, ssc(0x1000)}}), false, 0x1000},
      {"no SSC", discovery({{1, std::vector<uint8_t>(12, 0x11)}, {2, locking(0x07)}}), false, 0},
      {"unknown codes are skipped", discovery({{0xC001, std::vector<uint8_t>(40, 0xFF)}, {2, locking(0x07)}, {0x200, ssc(0x07FE)}}),
       true, 0x07FE},
      {"Opal 1.0 and 2.0", discovery({{2, locking(0x07)}, {0x200, ssc(0x07FE)}, {0x203, ssc(0x1000)}}), true, 0x1000},
      {"Enterprise and Opal 2.0", discovery({{2, locking(0x07)}, {0x100, ssc(0x0FFE)}, {0x203, ssc(0x1000)}}), true, 0x1000},
      {"stops at a length of 0", discovery({{2, locking(0x07)}, {0x100, {}}, {0x203, ssc(0x1000)}}), false, 0},
      {"first descriptor of length 0", discovery({{2, {}}, {0x203, ssc(0x1000)}}), false, 0},
      {"parameter length ends the walk", discovery({{2, locking(0x07)}, {0x203, ssc(0x1000)}}, -20), false, 0},
      {"descriptor past the end", past_end, false, 0},
      {"short SSC descriptor keeps what it has", discovery({{2, locking(0x07)}, {0x203, {0x12}}}), true, 0x1200},
      {"descriptors up to the last byte", full, false, 0},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No hasher is given because only the discovery runs here and no challenge is derived.
    CKavriOpalDevice dev(std::make_unique<DiscoveryTransport>(c.data), 0);
    ASSERT_EQ(dev.Discovery0(), 0u);
    EXPECT_EQ(dev.IsLocked(), c.locked);
    EXPECT_EQ(dev.GetComID(), c.comid);
  }
}

}  // namespace
}  // namespace kavri
