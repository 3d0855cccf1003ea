/*
 * Checks the configuration's record setters and lookups by calling them on a KavriConfig in memory
 * and comparing the protobuf record afterwards; nothing is saved to a file. Refused calls are
 * compared with a copy of the record taken before, which also catches entries created by a mere
 * lookup. The SED key tests follow a key through scrambling, storage, serializing and reading
 * back, and hold the UTF-8 check against the protobuf parser. The drive group tests work out
 * capacities by hand for each mode. Expected error codes are negative numbers such as -22.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kavriserver/platform/text_conv.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/namespace_drive_test_util.h"
#include "kavriserver/storage/unique_id.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::NamespaceDrive;

constexpr uint64_t kAllOnes = ~uint64_t{0};

class RecordsTest : public ::testing::Test {
 protected:
  // make_unique_id runs on the machine's clock.
  sim::ScopedMachine machine_;
  KavriConfig config_;
};

// Runs add_pd on a new configuration per row, so rows do not depend on each other. Between them
// the rows reach each way an id is picked or refused, including both sides of the upper limit, 31
// and 32.
TEST_F(RecordsTest, AddPdIdTable) {
  struct Case {
    const char* name;
    std::vector<int> taken;  // ids recorded before, guid "held<id>"
    std::string guid;
    int pd_id;
    int result;
  };
  std::vector<int> all(32);
  for (int i = 0; i < 32; ++i) all[i] = i;
  const Case cases[] = {
      {"lowest free id", {0, 1, 3}, "new", -1, 2},
      {"first id", {}, "new", -1, 0},
      {"no free id", all, "new", -1, -28},
      {"explicit free id", {0}, "new", 5, 5},
      {"explicit last id", {}, "new", 31, 31},
      {"id held by another drive", {5}, "new", 5, -16},
      {"id held by the same drive", {5}, "held5", 5, 5},
      {"id above 31", {}, "new", 32, -22},
      {"negative id", {}, "new", -2, -22},
      {"guid not UTF-8", {}, std::string("nqn.\xC3(", 6), -1, -22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KavriConfig config;
    for (int id : c.taken) {
      // Recorded with other values than the call under test uses (type, timeout, uuid 77), and
      // then given a group and a flag. In the "held5" row this shows that a refresh overwrites the
      // old contents and does not merge with them.
      ASSERT_EQ(config.add_pd("held" + std::to_string(id), kvapi::PDT_NVME_PCI, 0, id, 1000, 0, 77), id);
      auto& record = config.record().mutable_pd_map_v3()->find(id)->second;
      record.set_dg_id(2);
      record.set_flags(kvapi::PDF_USED);
    }
    // A copy, not a reference: the record it came from is about to be passed through the call.
    const kvapi::KavriConfig before = config.record();
    EXPECT_EQ(config.add_pd(c.guid, kvapi::PDT_SCSI, kvapi::PDF_VWC_OFF, c.pd_id, 20000, 4096, 0), c.result);
    if (c.result < 0) {
      EXPECT_TRUE(MessageDifferencer::Equals(before, config.record())) << "a refusal changes nothing";
      continue;
    }
    const auto it = config.record().pd_map_v3().find(c.result);
    ASSERT_NE(it, config.record().pd_map_v3().end());
    const kvapi::PhysicalDriveConfig& pd = it->second;
    EXPECT_EQ(pd.pd_id(), c.result);
    EXPECT_EQ(pd.guid(), c.guid);
    EXPECT_EQ(pd.dg_id(), -1);
    EXPECT_EQ(pd.rebuild_pos(), kAllOnes);
    EXPECT_EQ(pd.flags(), static_cast<uint32_t>(kvapi::PDF_VWC_OFF));
    EXPECT_EQ(pd.pd_type(), kvapi::PDT_SCSI);
    EXPECT_EQ(pd.timeout_ms(), 20000u);
    EXPECT_EQ(pd.restricted_nr_sects(), 4096u);
    // The low six bits of a unique id tell its kind, which is 0 for a physical drive. The call
    // passed uuid 0, so a value other than 0 must have been drawn.
    EXPECT_EQ(pd.uuid() & 0x3F, 0u);
    EXPECT_NE(pd.uuid(), 0u);
    // A refresh of "held5" reuses its entry; every other accepted row adds one.
    EXPECT_EQ(config.record().pd_map_v3_size(), static_cast<int>(c.taken.size()) + (c.guid == "held5" ? 0 : 1));
  }
}

// Uses two ranges with different keys to show that add_pd takes range 0, and a second guid to show
// that a drive without a key gets "".
TEST_F(RecordsTest, AddPdKeepsAGivenUuidAndPicksUpTheSedKey) {
  ASSERT_EQ(config_.set_sed_key("nqn.a", 0, "secret"), 0);
  ASSERT_EQ(config_.set_sed_key("nqn.a", 1, "other range"), 0);
  ASSERT_EQ(config_.add_pd("nqn.a", kvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0x1234), 0);
  ASSERT_EQ(config_.add_pd("nqn.b", kvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0), 1);
  EXPECT_EQ(config_.record().pd_map_v3().at(0).uuid(), 0x1234u);
  EXPECT_EQ(config_.record().pd_map_v3().at(0).sed_key(), "secret");
  EXPECT_EQ(config_.record().pd_map_v3().at(1).sed_key(), "");

  // Refreshing the record after its key was deleted drops the stale clear key.
  config_.delete_sed_key("nqn.a", 0);
  // Names id 0 outright: with -1 the same guid would be recorded a second time under id 1.
  ASSERT_EQ(config_.add_pd("nqn.a", kvapi::PDT_NVME_PCI, 0, 0, 20000, 0, 0x1234), 0);
  EXPECT_EQ(config_.record().pd_map_v3().at(0).sed_key(), "");
}

// Walks one record through save, lookup and erase. The values chosen include 0, which protobuf
// does not write out for plain fields and which must not be mistaken for "unset".
TEST_F(RecordsTest, SaveAndLookUpDriveRecords) {
  ASSERT_EQ(config_.add_pd("nqn.x", kvapi::PDT_NVME_PCI, 0, 4, 20000, 0, 9), 4);
  NamespaceDrive drive(NamespaceDrive::record(4, kvapi::PDT_NVME_PCI), 64, kvapi::PDS_ONLINE);
  drive.dg_id = 0;  // member of group 0, position 0: both zero values must survive
  drive.flags = kvapi::PDF_USED | kvapi::PDF_DEGRADED;
  drive.rebuild_pos = 0;
  drive.timeout_ms = 123000;
  // The domain is nine bits wide, so a split that kept just one byte of it would give 0x2A and
  // fail.
  drive.slot_location = uint64_t{0x12A} << 24 | 0x3B4C5;  // domain from bit 24 up
  config_.save_pd(drive);
  config_.save_pd_slot(drive);

  const kvapi::PhysicalDriveConfig& pd = config_.record().pd_map_v3().at(4);
  EXPECT_EQ(pd.dg_id(), 0);
  EXPECT_EQ(pd.flags(), static_cast<uint32_t>(kvapi::PDF_USED | kvapi::PDF_DEGRADED));
  EXPECT_EQ(pd.rebuild_pos(), 0u);
  EXPECT_EQ(pd.timeout_ms(), 123000u);
  EXPECT_EQ(pd.backup_slot_domain(), 0x12Au);
  EXPECT_EQ(pd.backup_slot_bdf(), 0x3B4C5u);

  // Not-found slot location (the 32-bit -1) as the record keeps it.
  drive.slot_location = 0xFFFFFFFF;
  // Shifting 0xFFFFFFFF right by 24 leaves 0xFF, because the location is 64 bits wide and not
  // sign-extended.
  config_.save_pd_slot(drive);
  EXPECT_EQ(config_.record().pd_map_v3().at(4).backup_slot_domain(), 0xFFu);
  EXPECT_EQ(config_.record().pd_map_v3().at(4).backup_slot_bdf(), 0xFFFFFFu);

  std::string guid;
  EXPECT_EQ(config_.get_pd_guid(4, &guid), 0);
  EXPECT_EQ(guid, "nqn.x");
  // PD 5 was never recorded, so this shows the not-found code.
  EXPECT_EQ(config_.get_pd_guid(5, &guid), -2);

  // A drive without a record stores nothing and creates nothing.
  NamespaceDrive stranger(NamespaceDrive::record(9, kvapi::PDT_NVME_PCI), 64, kvapi::PDS_ONLINE);
  const kvapi::KavriConfig before = config_.record();
  config_.save_pd(stranger);
  config_.save_pd_slot(stranger);
  // The erase calls are aimed at a drive and a group that do not exist; erase_vd in particular
  // must not create group 3 while looking for its drive.
  config_.erase_pd(9);
  config_.erase_dg(3);
  config_.erase_vd(3, 0);
  EXPECT_TRUE(MessageDifferencer::Equals(before, config_.record()));

  // Done last, as the checks above need the record of PD 4.
  config_.erase_pd(4);
  EXPECT_EQ(config_.record().pd_map_v3_size(), 0);
}

// Erasing drive 7, which the group does not have, must leave drive 0 in place, so the count after
// both calls is 1.
TEST_F(RecordsTest, EraseDriveGroupAndVirtualDrive) {
  auto& dg = (*config_.record().mutable_dg_map())[1];
  dg.set_dg_id(1);
  (*dg.mutable_virtual_drives_map())[0].set_vd_id(0);
  (*dg.mutable_virtual_drives_map())[1].set_vd_id(1);
  config_.erase_vd(1, 1);
  config_.erase_vd(1, 7);
  EXPECT_EQ(config_.record().dg_map().at(1).virtual_drives_map_size(), 1);
  config_.erase_dg(1);
  EXPECT_EQ(config_.record().dg_map_size(), 0);
}

// The two configurations set different fields. A merge would keep "v1" and the bdf of the first,
// and the comparison with the second would fail.
TEST_F(RecordsTest, LedConfigIsReplacedWhole) {
  kvapi::LedConfig first;
  first.set_vendor("v1");
  first.add_led_bdf(7);
  config_.set_led_config(first);
  kvapi::LedConfig second;
  second.set_product("p2");
  config_.set_led_config(second);
  EXPECT_TRUE(MessageDifferencer::Equals(config_.record().led_conf(), second));
}

// The key is seven bytes against a guid of three, so the guid is used twice in full and once in
// part. The second call on the result must return the key, and an empty text stays empty.
TEST(SedScramble, GuidAppliedBackwardsAndRepeated) {
  const std::string key = "0123456";
  const std::string scrambled = sed_scramble(key, "abc");
  const char guid_bytes[] = {'c', 'b', 'a', 'c', 'b', 'a', 'c'};
  ASSERT_EQ(scrambled.size(), key.size());
  for (size_t i = 0; i < key.size(); ++i) EXPECT_EQ(scrambled[i], static_cast<char>(key[i] ^ guid_bytes[i])) << i;
  EXPECT_EQ(sed_scramble(scrambled, "abc"), key);
  EXPECT_EQ(sed_scramble("", "abc"), "");
}

// Range 3 is kept throughout as a witness that replacing or deleting range 0 touches nothing else.
TEST_F(RecordsTest, SedKeysStoreScrambledAndComeBackClear) {
  EXPECT_FALSE(config_.has_sed_key("nqn.d", 0));
  EXPECT_EQ(config_.get_sed_key("nqn.d", 0), "");
  ASSERT_EQ(config_.set_sed_key("nqn.d", 0, "pass word"), 0);
  ASSERT_EQ(config_.set_sed_key("nqn.d", 3, "three"), 0);
  // Looks at the stored bytes directly: get_sed_key alone would also pass if keys were stored
  // clear.
  EXPECT_EQ(config_.record().sed_conf().key_map().at("nqn.d").range_key().at(0), sed_scramble("pass word", "nqn.d"));
  EXPECT_EQ(config_.get_sed_key("nqn.d", 0), "pass word");
  ASSERT_EQ(config_.set_sed_key("nqn.d", 0, "replaced"), 0);
  EXPECT_EQ(config_.get_sed_key("nqn.d", 0), "replaced");

  // The order matters: while range 3 remains the guid's entry must stay, and after the second
  // delete it must go.
  config_.delete_sed_key("nqn.d", 0);
  EXPECT_FALSE(config_.has_sed_key("nqn.d", 0));
  EXPECT_TRUE(config_.has_sed_key("nqn.d", 3));
  config_.delete_sed_key("nqn.d", 3);
  EXPECT_EQ(config_.record().sed_conf().key_map_size(), 0) << "the last range takes its guid along";
  // Deleting for a guid without keys must simply return.
  config_.delete_sed_key("nqn.none", 0);
}

// The rows share one configuration. That works because each of them must be refused before the
// record is touched, which the last check of the loop proves by finding no SED section at all.
TEST_F(RecordsTest, SedKeysThatCouldNotBeReadBackAreRefused) {
  struct Case {
    const char* name;
    std::string guid;
    std::string key;
  };
  const Case cases[] = {
      {"empty guid", "", "key"},
      // 'a' ^ 0xA9 = 0xC8: a lead byte with nothing after it.
      {"scrambled form not UTF-8", "\xC3\xA9", "a"},
      {"key not UTF-8", "nqn.e", "\xFF"},
      {"guid not UTF-8", "nqn.\xFF", "key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_.set_sed_key(c.guid, 0, c.key), -22);
    EXPECT_FALSE(config_.has_sed_key(c.guid, 0));
    EXPECT_FALSE(config_.record().has_sed_conf());
  }
}

// The record's parser refuses any string field that is not UTF-8; the checks above must
// agree with it exactly.
TEST(Utf8, AgreesWithTheRecordParser) {
  // Each encoded length is tried at its lowest and highest code point and just outside them. The
  // entry with a NUL needs its length of 10 given, or the string would end at the NUL.
  const std::vector<std::string> texts = {
      "",
      "plain",
      std::string("nul\0inside", 10),
      "\xC2\x80",                  // U+0080
      "\xDF\xBF",                  // U+07FF
      "\xE0\xA0\x80",              // U+0800
      "\xED\x9F\xBF",              // U+D7FF
      "\xEE\x80\x80",              // U+E000
      "\xEF\xBF\xBF",              // U+FFFF
      "\xF0\x90\x80\x80",          // U+10000
      "\xF4\x8F\xBF\xBF",          // U+10FFFF
      "\xC0\x80",                  // overlong NUL
      "\xC1\xBF",                  // overlong
      "\xE0\x9F\xBF",              // overlong
      "\xF0\x8F\xBF\xBF",          // overlong
      "\xED\xA0\x80",              // surrogate
      "\xED\xBF\xBF",              // surrogate
      "\xF4\x90\x80\x80",          // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\x80",                      // lone continuation
      "\xC2",                      // truncated
      "\xE2\x82",                  // truncated
      "\xF0\x9F\x98",              // truncated
      "\xE2\x28\xA1",              // bad continuation
      "\xFE",
      "\xFF",
      "ok\xC3\xA9ok\xF0\x9F\x98\x80",
  };
  // Serializing lets bad text through and parsing refuses it, so the parser's answer can serve as
  // the expected value for is_valid_utf8.
  for (const std::string& text : texts) {
    kvapi::SedKey key;
    (*key.mutable_range_key())[0] = text;
    std::string bytes;
    ASSERT_TRUE(key.SerializeToString(&bytes));
    kvapi::SedKey parsed;
    EXPECT_EQ(is_valid_utf8(text), parsed.ParseFromString(bytes)) << ::testing::PrintToString(text);
    // Made valid, every text parses.
    (*key.mutable_range_key())[0] = valid_utf8(text);
    ASSERT_TRUE(key.SerializeToString(&bytes));
    EXPECT_TRUE(parsed.ParseFromString(bytes)) << ::testing::PrintToString(text);
  }
}

// Random keys and guids (fixed seed): every accepted key survives a save and a parse of
// the whole record, and comes back clear.
TEST_F(RecordsTest, AcceptedSedKeysAlwaysReadBack) {
  // The seed is fixed so that a failure can be repeated.
  std::mt19937 rng(20240101);
  // Each piece is a whole character of one to four bytes. Guids and keys are therefore valid on
  // their own, and a refusal can come only from their scrambled form.
  const std::vector<std::string> pieces = {"a", "Z", "0", ".", ":", "-", "\xC3\xA9", "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80", "\x7F", std::string(1, '\0')};
  auto random_text = [&](size_t max_pieces, size_t min_pieces) {
    std::string text;
    // Gives between min_pieces and max_pieces pieces, both included.
    const size_t n = min_pieces + rng() % (max_pieces - min_pieces + 1);
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    return text;
  };
  int accepted = 0;
  for (int i = 0; i < 2000; ++i) {
    // A guid has at least one piece, since an empty one is refused; a key may be empty.
    const std::string guid = random_text(6, 1);
    const std::string key = random_text(12, 0);
    // The loop counter is the range, so a guid that comes up twice does not overwrite its earlier
    // key. Refused pairs are skipped; they left nothing behind.
    if (config_.set_sed_key(guid, static_cast<uint32_t>(i), key) != 0) continue;
    ++accepted;
    EXPECT_EQ(config_.get_sed_key(guid, static_cast<uint32_t>(i)), key);
  }
  // Guards against a test that passes because nearly everything was refused.
  EXPECT_GT(accepted, 100);
  std::string bytes;
  ASSERT_TRUE(config_.record().SerializeToString(&bytes));
  kvapi::KavriConfig parsed;
  // Parses all accepted keys together: a single one with bad stored bytes would fail the whole
  // record.
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, config_.record()));
}

// A member that carries another system's member flag.
class FlaggedDrive : public NamespaceDrive {
 public:
  using NamespaceDrive::NamespaceDrive;
  bool is_member_flag_set() override { return true; }
};

// Each row gives the member sizes in sectors and the record add_dg must build from them. The PD
// records are added first, because add_dg saves the members through save_pd, which skips a drive
// that has none.
TEST_F(RecordsTest, AddDgSizesFlagsAndMembersByMode) {
  struct Case {
    const char* name;
    int mode;
    int init_type;
    std::vector<uint64_t> sectors;
    bool flagged;  // the last member carries a member flag
    uint64_t block_num;
    uint32_t flags;
    uint64_t sync_pos;
    int rebuild_speed;
  };
  constexpr uint32_t kSkip = kvapi::DGF_SKIP_HEAD_STRIPE;
  constexpr uint32_t kInit = kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT;
  // 999999 >> 3 is 124999, so RAID0 holds 3 * 124999 blocks and RAID5 holds 2 * 124999 = 249998.
  // The smallest member is in the middle, so neither the first nor the last size can be used by
  // mistake.
  const std::vector<uint64_t> three = {1000000, 999999, 1200000};  // smallest: 124,999 blocks
  // RAID10 gives (124999 >> 1) * 4 = 249996 and RAID6 gives (4 - 2) * 124999 = 249998.
  const std::vector<uint64_t> four = {1000000, 999999, 1200000, 1000000};
  const Case cases[] = {
      {"RAID0", kvapi::DGM_RAID0, kvapi::DGIT_DEFAULT, three, false, 3 * 124999, kSkip, kAllOnes, kvapi::RBS_HIGH},
      {"RAID1", kvapi::DGM_RAID1, kvapi::DGIT_BACKGROUND, three, false, 124999, kInit, 0, kvapi::RBS_HIGH},
      {"RAID10", kvapi::DGM_RAID10, kvapi::DGIT_DEFAULT, four, false, 249996, kInit, 0, kvapi::RBS_HIGH},
      {"RAID5", kvapi::DGM_RAID5, kvapi::DGIT_DEFAULT, three, false, 249998, kInit, 0, kvapi::RBS_HIGH},
      {"RAID6 flagged", kvapi::DGM_RAID6, kvapi::DGIT_DEFAULT, four, true, 249998, kInit, 0, kvapi::RBS_LOW},
      {"RAID5 force clean", kvapi::DGM_RAID5, kvapi::DGIT_FORCE_CLEAN, three, false, 249998, kSkip, kAllOnes,
       kvapi::RBS_HIGH},
      {"RAID0 foreground", kvapi::DGM_RAID0, kvapi::DGIT_FOREGROUND, {8}, true, 1, kSkip, kAllOnes, kvapi::RBS_LOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KavriConfig config;
    std::vector<std::shared_ptr<KavriPhysicalDrive>> members;
    for (size_t i = 0; i < c.sectors.size(); ++i) {
      // PD ids start at 4 while positions in the group start at 0, so mixing up the two shows.
      const int pd_id = static_cast<int>(i) + 4;
      const auto record = NamespaceDrive::record(pd_id, kvapi::PDT_NVME_PCI);
      ASSERT_EQ(config.add_pd(record.guid(), kvapi::PDT_NVME_PCI, 0, pd_id, 20000, 0, 0), pd_id);
      // Only the last member is flagged, which shows that one flag is enough to lower the rebuild
      // speed and that the loop looks at every member.
      const bool flagged = c.flagged && i + 1 == c.sectors.size();
      members.push_back(flagged ? std::make_shared<FlaggedDrive>(record, c.sectors[i], kvapi::PDS_ONLINE)
                                : std::make_shared<NamespaceDrive>(record, c.sectors[i], kvapi::PDS_ONLINE));
      // Set by hand, as a caller must before add_dg. The values differ from those add_pd recorded,
      // so the later check proves that they were copied.
      members.back()->dg_id = 0;
      members.back()->flags = kvapi::PDF_USED;
      members.back()->rebuild_pos = 77;
    }
    const kvapi::DriveGroupConfig* dg = config.add_dg(c.mode, c.init_type, members);
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(dg, &config.record().dg_map().at(0)) << "the record inside dg_map";
    EXPECT_EQ(dg->dg_id(), 0);
    EXPECT_EQ(dg->mode(), c.mode);
    EXPECT_EQ(dg->block_num(), c.block_num);
    EXPECT_EQ(dg->flags(), c.flags);
    EXPECT_EQ(dg->sync_pos(), c.sync_pos);
    EXPECT_EQ(dg->rebuild_speed(), c.rebuild_speed);
    EXPECT_EQ(dg->init_type(), c.init_type);
    // Group ids carry kUniqueIdDg in their low six bits.
    EXPECT_EQ(dg->uuid() & 0x3F, static_cast<uint64_t>(kUniqueIdDg));
    ASSERT_EQ(dg->physical_drives_map().size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(dg->physical_drives_map().at(static_cast<int32_t>(i)), members[i]->guid);
      const auto& pd = config.record().pd_map_v3().at(members[i]->pd_id);
      EXPECT_EQ(pd.dg_id(), 0) << "every member's record saved";
      EXPECT_EQ(pd.flags(), static_cast<uint32_t>(kvapi::PDF_USED));
      EXPECT_EQ(pd.rebuild_pos(), 77u);
    }
  }

  // The lowest free id: 0 and 2 taken give 1.
  KavriConfig config;
  (*config.record().mutable_dg_map())[0].set_dg_id(0);
  (*config.record().mutable_dg_map())[2].set_dg_id(2);
  // This drive has no PD record in the new configuration; save_pd skips it and the group is still
  // made.
  auto drive = std::make_shared<NamespaceDrive>(NamespaceDrive::record(0, kvapi::PDT_NVME_PCI), 4096, kvapi::PDS_ONLINE);
  EXPECT_EQ(config.add_dg(kvapi::DGM_RAID0, kvapi::DGIT_DEFAULT, {drive})->dg_id(), 1);
  // The call before filled the gap at 1, so with 0, 1 and 2 taken the next id is 3.
  EXPECT_EQ(config.add_dg(kvapi::DGM_RAID0, kvapi::DGIT_DEFAULT, {drive})->dg_id(), 3);
}

}  // namespace
}  // namespace kavri
