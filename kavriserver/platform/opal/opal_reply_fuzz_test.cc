// Random and mutated replies through every parser of the Opal client, from a fixed seed.
// Each input sits in a heap buffer of exactly its size, so any read past it is an ASan
// report; the checks below are the invariants that hold for any input.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <random>
#include <vector>

#include "kavriserver/platform/opal/opal_command.h"
#include "kavriserver/platform/opal/opal_data.h"
#include "kavriserver/platform/opal/opal_device.h"
#include "kavriserver/platform/opal/opal_test_support.h"
#include "sim/opal/opal_drive.h"

namespace kavri {
namespace {

using Bytes = std::vector<uint8_t>;

// Re-encoding what was decoded, and decoding that again, gives the same bytes: the
// decoder keeps what it read and the encoder writes only forms the decoder reads.
void check_round_trip(const COpalData& node, COpalData& scratch) {
  Bytes once(node.GetSize() + 1);
  const uint32_t n = node.Encode(once.data(), static_cast<uint32_t>(once.size()));
  ASSERT_EQ(n, node.GetSize());
  once.resize(n);
  if (n == 0) return;
  ASSERT_EQ(scratch.Decode(once.data(), n), n);
  Bytes twice(scratch.GetSize());
  ASSERT_EQ(scratch.Encode(twice.data(), static_cast<uint32_t>(twice.size())), n);
  EXPECT_EQ(twice, once);
}

void run_parsers(const Bytes& input) {
  const auto size = static_cast<uint32_t>(input.size());
  const uint8_t* data = input.empty() ? nullptr : input.data();

  const COpalSessionResp session(data, size);
  EXPECT_GE(session.GetStatus(), 0);
  EXPECT_LE(session.GetStatus(), kOpalStatusFail);
  uint32_t tsn = 0;
  if (session.GetTSN(kOpalUnlockHsn, &tsn)) {
    EXPECT_NE(tsn, 0u);
    EXPECT_EQ(session.GetStatus(), kOpalStatusSuccess);
  }

  const COpalMethodResp method(data, size);
  EXPECT_GE(method.GetStatus(), 0);
  EXPECT_LE(method.GetStatus(), kOpalStatusFail);

  // The token decoders on the raw bytes and on the bytes after the frame headers.
  for (uint32_t skip : {0u, 56u}) {
    if (skip > size) continue;
    COpalList list;
    COpalList again;
    const uint32_t used = list.Decode(data == nullptr ? nullptr : data + skip, size - skip);
    EXPECT_LE(used, size - skip);
    if (used != 0) check_round_trip(list, again);
    COpalCmdPayload payload;
    EXPECT_LE(payload.Decode(data == nullptr ? nullptr : data + skip, size - skip), size - skip);
  }
}

// Valid replies of the drive model: SyncSession, a method result, the end of a session.
std::vector<Bytes> drive_replies() {
  sim::OpalDriveConfig cfg;
  cfg.tsn_atom_width = 2;
  sim::OpalDrive drive(cfg);
  std::vector<Bytes> out;
  auto exchange = [&](COpalCommand& cmd) {
    Bytes buf(4096, 0);
    const uint32_t n = cmd.Encode(buf.data(), 4096);
    drive.security_send(1, 0x1000, buf.data(), n);
    Bytes reply(4096, 0);
    const sim::OpalSecurityResult r = drive.security_receive(1, 0x1000, reply.data(), 4096);
    reply.resize(r.bytes);
    out.push_back(reply);
  };
  CCmdStartSession start(0x1000);
  EXPECT_EQ(start.SetArgs(kOpalUnlockHsn, kOpalLockingSp, kOpalAnybody, true, nullptr), 0);
  exchange(start);
  uint32_t tsn = 0;
  EXPECT_TRUE(COpalSessionResp(out[0].data(), static_cast<uint32_t>(out[0].size())).GetTSN(kOpalUnlockHsn, &tsn));
  CLockGlobalRange set(kOpalUnlockHsn, tsn, 0x1000);
  set.SetLockState(0, 0);
  exchange(set);
  CCmdEndSession end(kOpalUnlockHsn, tsn, 0x1000);
  exchange(end);
  return out;
}

class OpalReplyFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger()->level();
    spdlog::set_level(spdlog::level::off);  // refusals log a line each
  }
  void TearDown() override { spdlog::set_level(previous_); }
  spdlog::level::level_enum previous_ = spdlog::level::info;
};

TEST_F(OpalReplyFuzz, MutatedDriveReplies) {
  const std::vector<Bytes> seeds = drive_replies();
  ASSERT_EQ(seeds.size(), 3u);
  for (const Bytes& s : seeds) ASSERT_GT(s.size(), 56u);

  std::mt19937 rng(0x0FA1);
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  const uint8_t interesting[] = {0x00, 0x01, 0x3F, 0x40, 0x7F, 0x80, 0x81, 0x82, 0x84, 0x88, 0x89, 0x8F,
                                 0xA0, 0xA8, 0xAF, 0xD0, 0xD1, 0xE0, 0xF0, 0xF1, 0xF2, 0xF3, 0xF8, 0xF9,
                                 0xFA, 0xFF};
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seeds[pick(0, seeds.size() - 1)];
    const size_t edits = pick(1, 4);
    for (size_t e = 0; e < edits; ++e) {
      const bool payload = b.size() > 56;
      switch (pick(0, 4)) {
        case 0:  // a token byte somewhere in the payload
          if (payload) b[pick(56, b.size() - 1)] = interesting[pick(0, sizeof(interesting) - 1)];
          break;
        case 1:  // any byte anywhere
          if (!b.empty()) b[pick(0, b.size() - 1)] = static_cast<uint8_t>(pick(0, 255));
          break;
        case 2:  // insert a token byte
          if (payload) {
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(56, b.size())),
                     interesting[pick(0, sizeof(interesting) - 1)]);
          }
          break;
        case 3:  // drop a byte
          if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(0, b.size() - 1)));
          break;
        default:  // cut the buffer
          b.resize(pick(0, b.size()));
          break;
      }
    }
    SCOPED_TRACE(i);
    run_parsers(b);
    if (HasFatalFailure()) return;
  }
}

TEST_F(OpalReplyFuzz, RandomBytesWithPlausibleFrames) {
  std::mt19937 rng(0x5EED);
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  for (int i = 0; i < 4000; ++i) {
    Bytes b(pick(0, 300));
    for (uint8_t& x : b) x = static_cast<uint8_t>(pick(0, 255));
    // Most inputs get frame lengths that fit, so that the token decoders are reached.
    if (b.size() > 56 && pick(0, 3) != 0) {
      const auto len = static_cast<uint32_t>(b.size() - 20);
      const uint32_t sub = static_cast<uint32_t>(pick(0, len - 36));
      for (int k = 0; k < 4; ++k) {
        b[16 + k] = static_cast<uint8_t>(len >> (24 - 8 * k));
        b[40 + k] = static_cast<uint8_t>((len - 24) >> (24 - 8 * k));
        b[52 + k] = static_cast<uint8_t>(sub >> (24 - 8 * k));
      }
      if (pick(0, 1) == 0) b[56] = kOpalCall;
    }
    SCOPED_TRACE(i);
    run_parsers(b);
    if (HasFatalFailure()) return;
  }
}

// Discovery data is read into the client's own 2048-byte buffer; random descriptor lists
// must never take the walk past it.
TEST_F(OpalReplyFuzz, RandomDiscoveryData) {
  std::mt19937 rng(0xD15C);
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  const uint16_t codes[] = {0x0001, 0x0002, 0x0003, 0x0100, 0x0200, 0x0201, 0x0202, 0x0203, 0xC000};
  for (int i = 0; i < 2000; ++i) {
    Bytes d(2048, 0);
    size_t at = 48;
    while (at + 4 <= d.size() && pick(0, 20) != 0) {
      const uint16_t code = codes[pick(0, std::size(codes) - 1)];
      const size_t len = pick(0, 3) == 0 ? pick(0, 255) : pick(0, 32);
      d[at] = static_cast<uint8_t>(code >> 8);
      d[at + 1] = static_cast<uint8_t>(code);
      d[at + 3] = static_cast<uint8_t>(len);
      for (size_t k = 0; k < len && at + 4 + k < d.size(); ++k) d[at + 4 + k] = static_cast<uint8_t>(pick(0, 255));
      at += 4 + len;
    }
    const auto param = static_cast<uint32_t>(pick(0, 2) == 0 ? pick(0, 0xFFFFFFFF) : at - 4);
    for (int k = 0; k < 4; ++k) d[k] = static_cast<uint8_t>(param >> (24 - 8 * k));

    sim::OpalDrive unused;
    auto log = std::make_shared<opal_test::TransferLog>();
    struct Fixed : opal_test::SimOpalTransport {
      Fixed(sim::OpalDrive* drive, std::shared_ptr<opal_test::TransferLog> log, const Bytes* data)
          : SimOpalTransport(drive, std::move(log)), data_(data) {}
      DWORD DriverSecurityReceive(int, void* buffer, DWORD length, uint8_t, uint16_t) override {
        std::memcpy(buffer, data_->data(), std::min<size_t>(length, data_->size()));
        return 0;
      }
      const Bytes* data_;
    };
    CKavriOpalDevice dev(std::make_unique<Fixed>(&unused, log, &d), 0);
    ASSERT_EQ(dev.Discovery0(), 0u);
    const int comid = dev.GetComID();
    EXPECT_GE(comid, 0);
    EXPECT_LE(comid, 0xFFFF);
    if (dev.IsLocked()) {
      EXPECT_NE(dev.HighestSsc(), 0);
    }
  }
}

}  // namespace
}  // namespace kavri
