/*
 * Exercises the life of the stored configuration on a simulated machine: creating, loading,
 * converting and saving the file, and copying it to the metadata area of the drives. Most tests
 * write a record straight to the host file, call KavriConfig::instance(), and compare what is in
 * memory with what is on disk. The instance is shared by the whole process, so the ConfigTest
 * fixture drops it through its rollback list to imitate a restart. Injected faults, a killed child
 * and a second process show what remains after an interrupted or failed save. Two table tests
 * check how the file and the saves on the drives are weighed against each other.
 */
#include "kavriserver/storage/kavri_config.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/rollback_list.h"
#include "kavriserver/storage/kavri_version.h"
#include "kavriserver/storage/namespace_drive_test_util.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/scoped_machine.h"

// The environment of this process, handed on to the child started near the end.
extern char** environ;

namespace kavri {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::NamespaceDrive;

constexpr uint64_t kAllOnes = ~uint64_t{0};
// A newly drawn UUID half lies from 2^61 to 2^62. The tests use these bounds to tell a drawn half
// from the small values they store themselves.
constexpr uint64_t kLow = uint64_t{1} << 61;
constexpr uint64_t kHigh = uint64_t{1} << 62;

// Goes to the host file system directly, past the simulated machine, so injected faults do not
// touch it. A file that cannot be opened reads as "".
std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates, so that a shorter record leaves no tail of a longer one behind.
void write_host_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Tests compare these bytes with the file itself, which is stricter than comparing parsed records.
std::string serialize(const kvapi::KavriConfig& record) {
  std::string bytes;
  EXPECT_TRUE(record.SerializeToString(&bytes));
  return bytes;
}

using testing::field_at;
using testing::zlib_crc;

// Equality of whole records, showing both when they differ. (A differencer that reports
// field by field crashes on map fields in the ThreadSanitizer build of the generated code.)
::testing::AssertionResult SameRecord(const kvapi::KavriConfig& expected, const kvapi::KavriConfig& actual) {
  // Equals compares field by field, so the order of map entries does not matter.
  if (MessageDifferencer::Equals(expected, actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected:\n" << expected.DebugString() << "actual:\n" << actual.DebugString();
}

// A version-4 record with every kind of content, zero, -1 and all-ones values included.
kvapi::KavriConfig full_record() {
  kvapi::KavriConfig c;
  c.set_config_ver(4);
  c.set_config_epoch(41);
  c.set_uuid_low(0x1122334455667788ULL);
  c.set_uuid_high(0x99AABBCCDDEEFF00ULL);
  // Stamped with the running version, so that loading neither adjusts the groups nor saves the
  // record again. Tests that count epochs rely on it.
  c.set_kavri_ver(static_cast<uint64_t>(get_running_version()));

  // The other fields are the same for all drives; just what the tests tell apart is passed in. The
  // uuid is different for each id.
  auto add_pd = [&](int id, const std::string& guid, int dg_id, uint32_t flags, uint64_t rebuild_pos) {
    kvapi::PhysicalDriveConfig& pd = (*c.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    pd.set_dg_id(dg_id);
    pd.set_guid(guid);
    pd.set_flags(flags);
    pd.set_rebuild_pos(rebuild_pos);
    pd.set_backup_slot_bdf(0xFFFFFF);
    pd.set_backup_slot_domain(0xFF);
    pd.set_pd_type(kvapi::PDT_NVME_PCI);
    pd.set_sed_key("clear key");
    pd.set_timeout_ms(20000);
    pd.set_restricted_nr_sects(1 << 20);
    pd.set_uuid(0xABC000 + id);
  };
  add_pd(0, "nqn.2024-01.test:a", 0, kvapi::PDF_USED, kAllOnes);  // pd_id 0 and dg_id 0 are not written
  add_pd(1, "nqn.2024-01.test:b", 0, kvapi::PDF_USED | kvapi::PDF_DEGRADED, 0);
  add_pd(2, "nqn.2024-01.test:c", -1, kvapi::PDF_HOTSPARE, kAllOnes);
  add_pd(31, "kavridev:fake31", -1, kvapi::PDF_NO_METADATA | kvapi::PDF_DIRTY, kAllOnes);

  kvapi::DriveGroupConfig& dg = (*c.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(kvapi::DGM_RAID1);
  dg.set_block_num(1000000);
  dg.set_flags(kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_DIRTY);
  (*dg.mutable_physical_drives_map())[0] = "nqn.2024-01.test:a";
  (*dg.mutable_physical_drives_map())[1] = "nqn.2024-01.test:b";
  dg.set_rebuild_speed(kvapi::RBS_HIGH);
  dg.set_sync_pos(kAllOnes);
  dg.set_init_type(kvapi::DGIT_FORCE_CLEAN);
  dg.set_uuid(0xD0001);
  // The two drives lie back to back: drive 0 has 1000 blocks from 256, so drive 1 starts at 1256.
  // Their cache ids are -1 for none and 0 for group 0, drive 0, two values that must not be
  // confused.
  for (int v = 0; v < 2; ++v) {
    kvapi::VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[v];
    vd.set_dg_id(0);
    vd.set_vd_id(v);
    vd.set_nqn("nqn.2021-06.test.kavri:SER0001serial" + std::to_string(v));
    vd.set_model("SER0001");
    vd.set_serial("serial" + std::to_string(v));
    vd.set_fw_rev("0.01");
    vd.set_block_num(1000 + v);
    vd.set_block_offset(v == 0 ? 256 : 1256);
    vd.set_cache_dg_vd_id(v == 0 ? -1 : 0);
    vd.set_uuid(0xE0002 + v);
  }
  (*c.mutable_hotspares())[-1].add_pd_guids("nqn.2024-01.test:c");
  (*c.mutable_hotspares())[0];

  // These sections are filled so that a save which lost any of them would show in the round trip.
  kvapi::LedConfig* led = c.mutable_led_conf();
  led->set_vendor("vendor");
  led->add_led_bdf(0x3A0000);
  (*led->mutable_pwr_state())[kvapi::LS_BLINK] = 7;
  (*led->mutable_special_pattern())[kvapi::LP_LOCATE].add_pattern_steps()->set_ms(125);
  led->set_reset_pattern_before_set("yes");

  (*(*c.mutable_sed_conf()->mutable_key_map())["nqn.2024-01.test:a"].mutable_range_key())[0] = "scrambled";

  kvapi::CCConfig* cc = c.mutable_cc_conf();
  cc->set_schedule_mode(kvapi::CCS_WEEKLY);
  cc->set_base_epoch(1700000000);
  cc->set_policy(kvapi::CCP_AUTO_FIX);
  cc->add_excluded_dgs(3);
  cc->mutable_cur_task()->set_running(true);
  // Negative here, as -1 takes another path through the wire format than small positive numbers
  // do.
  cc->mutable_cur_task()->set_started_epoch(-1);
  kvapi::CCSubTask* sub = cc->mutable_cur_task()->add_sub_tasks();
  sub->set_cur_pos(kAllOnes);
  sub->set_dg_uuid(0xD0001);
  (*cc->mutable_dg_cc_error())[0] = true;

  kvapi::NVMeoFTarget& target = (*c.mutable_target_map())[7];
  target.set_target_id(7);
  target.set_trans_addr("192.0.2.1");
  // All ones, to show that the full 64 bits survive.
  target.set_uuid(kAllOnes);
  kvapi::ExportedTarget& exported = (*c.mutable_exported_map())[-1];
  exported.set_port_id(-1);
  exported.mutable_iface_ip()->set_ip("192.0.2.2");
  (*exported.mutable_subsystems())["sub"].set_vd_id(-1);
  return c;
}

// Gives each test its own machine and a list of shutdown hooks. Records can be put on disk before
// the first instance() and read back after it.
class ConfigTest : public ::testing::Test {
 protected:
  // Must be in place before a test calls instance(), since the instance is later released through
  // this list.
  void SetUp() override { shutdown_cleaner.store(&hooks_); }
  void TearDown() override {
    // Runs while shutdown_cleaner still points at the list, and before the members are destroyed.
    hooks_.run_all();  // releases the process-wide instance
    shutdown_cleaner.store(nullptr);
  }

  // Maps the server's path to the file on the host that stands behind it.
  std::string conf_host() { return machine_.host(kavri_conf_path()); }
  bool conf_exists() { return std::filesystem::exists(conf_host()); }
  std::string conf_bytes() { return read_host_file(conf_host()); }
  void put_conf(const std::string& bytes) { write_host_file(conf_host(), bytes); }
  void put_conf(const kvapi::KavriConfig& record) { put_conf(serialize(record)); }
  // Parses the file anew on each call, so it shows what was saved and not what is in memory.
  kvapi::KavriConfig conf_record() {
    kvapi::KavriConfig record;
    EXPECT_TRUE(record.ParseFromString(conf_bytes()));
    return record;
  }
  // Drops the process-wide instance, as a restart of the server would.
  void restart() { hooks_.run_all(); }

  // Declared before hooks_ and so destroyed after it: the machine outlives the hooks.
  sim::ScopedMachine machine_;
  RollbackList hooks_;
};

// The first start on an empty machine. The new configuration must be on disk when instance()
// returns; its epoch of 1 counts that one save.
TEST_F(ConfigTest, NoFileCreatesAndSavesANewConfiguration) {
  ASSERT_FALSE(conf_exists());
  const std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_NE(config, nullptr);
  const kvapi::KavriConfig& record = config->record();
  EXPECT_EQ(record.config_ver(), 4u);
  EXPECT_EQ(record.kavri_ver(), static_cast<uint64_t>(get_running_version()));
  EXPECT_EQ(record.config_epoch(), 1u);
  EXPECT_GE(record.uuid_low(), kLow);
  EXPECT_LE(record.uuid_low(), kHigh);
  EXPECT_GE(record.uuid_high(), kLow);
  EXPECT_LE(record.uuid_high(), kHigh);
  EXPECT_EQ(record.pd_map_v3_size() + record.dg_map_size() + record.hotspares_size(), 0);
  EXPECT_TRUE(MessageDifferencer::Equals(conf_record(), record));

  // Further calls share the instance; a restart reads the same configuration back.
  EXPECT_EQ(KavriConfig::instance(), config);
  // A copy, because record refers into the first instance. The test's own pointer keeps that
  // object alive across the restart, so its address cannot be reused and the comparison of the two
  // pointers means something.
  const kvapi::KavriConfig saved = record;
  restart();
  const std::shared_ptr<KavriConfig> again = KavriConfig::instance();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, config);
  EXPECT_TRUE(MessageDifferencer::Equals(again->record(), saved));
}

// Separates files that lead to a new configuration (none, or an empty one) from those that must be
// refused and kept. A refused load returns null.
TEST_F(ConfigTest, LoadOutcomes) {
  kvapi::KavriConfig newer = full_record();
  // One above the current layout 4: a layout this server does not know is refused, not read as far
  // as possible.
  newer.set_config_ver(5);
  // Serializing accepts the bad guid, and the parser then rejects the whole record because of that
  // one field.
  kvapi::KavriConfig bad_text = full_record();
  (*bad_text.mutable_pd_map_v3())[0].set_guid(std::string("nqn.\xFF", 5));

  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    bool remove_conf_folder;
    bool loads;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, false, true},
      {"empty file", std::string(), false, true},
      {"unparsable file", std::string("\xFF\xFF\xFF\xFF") + " not a record", false, false},
      {"a text field that is not UTF-8", serialize(bad_text), false, false},
      {"newer layout", serialize(newer), false, false},
      {"missing folder", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A machine for this row alone, so no file is carried over from the row before.
    sim::ScopedMachine machine;
    const std::string host = machine.host(kavri_conf_path());
    if (c.file) write_host_file(host, *c.file);
    // Without the folder the new configuration cannot be saved, and instance() then returns null
    // and does not go on with an unsaved one.
    if (c.remove_conf_folder) std::filesystem::remove_all(std::filesystem::path(host).parent_path());

    // Opened before the load, to catch the warning that is logged during it.
    test_util::LogCapture log;
    const std::shared_ptr<KavriConfig> config = KavriConfig::instance();
    EXPECT_EQ(config != nullptr, c.loads);
    if (c.loads) {
      // A fresh configuration, saved at once, and a warning that says so: on a machine that
      // had one, its drives' groups are not brought back.
      EXPECT_EQ(config->record().config_epoch(), 1u);
      EXPECT_EQ(config->record().pd_map_v3_size(), 0);
      // Compares bytes, so the file must be exactly what the record in memory serializes to.
      EXPECT_EQ(read_host_file(host), serialize(config->record()));
      EXPECT_TRUE(log.has(spdlog::level::warn, "Configuration file " + kavri_conf_path() + " is " +
                                                   (c.file ? "empty" : "missing") +
                                                   ": starting a new, empty configuration with UUID " +
                                                   config->uuid_string()));
    } else if (c.file) {
      EXPECT_EQ(read_host_file(host), *c.file) << "a refused file is left as it was";
    } else {
      EXPECT_FALSE(std::filesystem::exists(host));
    }
    // Releases this row's instance while its machine still exists; otherwise the next row would be
    // handed the same one and load nothing.
    restart();
  }
}

// A null result must not be remembered: once the file is readable the next call loads it, with no
// restart in between.
TEST_F(ConfigTest, AFailedLoadIsRetriedByTheNextCall) {
  put_conf(std::string("\x0A\xFF", 2));
  EXPECT_EQ(KavriConfig::instance(), nullptr);
  put_conf(full_record());
  const std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(MessageDifferencer::Equals(config->record(), full_record()));
}

// Loads a current record, saves it once and loads it again. The only difference allowed is the
// epoch, which goes up by one with each write.
TEST_F(ConfigTest, FullRecordRoundTrip) {
  const kvapi::KavriConfig original = full_record();
  put_conf(original);
  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(MessageDifferencer::Equals(config->record(), original)) << "loaded unchanged";
  EXPECT_EQ(conf_bytes(), serialize(original)) << "a current record is not saved at load";

  // Called without a drive map, so the file is the only thing written.
  ASSERT_EQ(config->write(), 0);
  kvapi::KavriConfig expected = original;
  expected.set_config_epoch(original.config_epoch() + 1);
  // Drops the test's own reference first, so that the restart really destroys the instance.
  config.reset();
  restart();
  config = KavriConfig::instance();
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(SameRecord(expected, config->record()));
  // Values that are zero are not written but read back the same.
  EXPECT_EQ(config->record().pd_map_v3().at(0).pd_id(), 0);
  EXPECT_EQ(config->record().pd_map_v3().at(0).dg_id(), 0);
  EXPECT_EQ(config->record().pd_map_v3().at(2).dg_id(), -1);
}

// A UUID with one half 0 is still a UUID and must be kept. A new one would no longer match what is
// stored on the drives.
TEST_F(ConfigTest, UuidRedrawnOnlyWhenBothHalvesAreZero) {
  struct Case {
    uint32_t layout;  // an older one is converted (and saved) first
    uint64_t low, high;
    bool redrawn;
  };
  // The row with layout 3 has both reasons to save: the conversion writes once and the new UUID
  // writes again, so its epoch rises by 2.
  const Case cases[] = {{4, 0, 0, true}, {4, 0, 5, false}, {4, 5, 0, false}, {3, 0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "layout " << c.layout << ": " << c.low << "/" << c.high);
    kvapi::KavriConfig record = full_record();
    record.set_config_ver(c.layout);
    record.set_uuid_low(c.low);
    record.set_uuid_high(c.high);
    put_conf(record);
    const std::shared_ptr<KavriConfig> config = KavriConfig::instance();
    ASSERT_NE(config, nullptr);
    // Read from the file after the load, to tell a value that was just drawn in memory from one
    // that was saved.
    const kvapi::KavriConfig saved = conf_record();
    if (c.redrawn) {
      EXPECT_GE(config->record().uuid_low(), kLow);
      EXPECT_GE(config->record().uuid_high(), kLow);
      // Saved at once, so the next start sees the same UUID as this one's drives get.
      EXPECT_EQ(saved.uuid_low(), config->record().uuid_low());
      EXPECT_EQ(saved.uuid_high(), config->record().uuid_high());
      EXPECT_EQ(saved.config_epoch(), record.config_epoch() + (c.layout < 4 ? 2 : 1));
    } else {
      EXPECT_EQ(config->record().uuid_low(), c.low);
      EXPECT_EQ(config->record().uuid_high(), c.high);
      // An unchanged epoch proves that nothing was written.
      EXPECT_EQ(saved.config_epoch(), record.config_epoch());
    }
    restart();
  }
}

// The text takes the bytes of each half from the lowest up, low half first. 0x1122334455667788
// gives 88 77 66 55, 44 33, 22 11, and the high half then gives 00 ff and ee dd cc bb aa 99.
TEST_F(ConfigTest, UuidText) {
  KavriConfig config;
  config.record().set_uuid_low(0x1122334455667788ULL);
  config.record().set_uuid_high(0x99AABBCCDDEEFF00ULL);
  EXPECT_EQ(config.uuid_string(), "88776655-4433-2211-00ff-eeddccbbaa99");
  config.record().set_uuid_low(0);
  config.record().set_uuid_high(0);
  EXPECT_EQ(config.uuid_string(), "00000000-0000-0000-0000-000000000000");
}

// Records as servers of layouts 0 to 3 wrote them, each converted to layout 4 at load.
kvapi::KavriConfig legacy_record(uint32_t version) {
  kvapi::KavriConfig c;
  c.set_config_ver(version);
  c.set_config_epoch(10);
  // Older records carry no UUID, so their conversion has to draw one.
  if (version >= 2) {
    c.set_uuid_low(0x51);
    c.set_uuid_high(0x52);
  }
  c.set_kavri_ver(static_cast<uint64_t>(get_running_version()));  // no restamp: one save
  const std::string guids[] = {"nqn.old:a", "nqn.old:b"};
  for (int id = 0; id < 2; ++id) {
    kvapi::PhysicalDriveConfig pd;
    pd.set_pd_id(id);
    pd.set_dg_id(0);
    pd.set_guid(guids[id]);
    pd.set_flags(kvapi::PDF_USED);
    pd.set_rebuild_pos(kAllOnes);
    pd.set_timeout_ms(5000);
    // From layout 3 on drives are keyed by id. Before that the record is keyed by guid, and a
    // second map leads from the id to the guid.
    if (version >= 3) {
      pd.set_pd_type(kvapi::PDT_SCSI);
      pd.set_uuid(0x5000 + id);
      (*c.mutable_pd_map_v3())[id] = pd;
    } else {
      (*c.mutable_pd_map())[guids[id]] = pd;
      (*c.mutable_pd_id_map())[id] = guids[id];
    }
  }
  // Read together with sync_pos, these give three cases: initializing and already at 64,
  // initializing but still at 0, and not initializing. Only the first converts to a background
  // init; the other two become the default.
  const uint32_t dg_flags[] = {kvapi::DGF_INIT, kvapi::DGF_INIT, 0};
  const uint64_t sync_pos[] = {64, 0, 64};
  for (int dg_id = 0; dg_id < 3; ++dg_id) {
    kvapi::DriveGroupConfig& dg = (*c.mutable_dg_map())[dg_id];
    dg.set_dg_id(dg_id);
    dg.set_mode(kvapi::DGM_RAID1);
    dg.set_flags(dg_flags[dg_id]);
    dg.set_sync_pos(sync_pos[dg_id]);
    if (version >= 3) dg.set_init_type(kvapi::DGIT_FOREGROUND);
    if (version >= 4) dg.set_uuid(0x6000 + dg_id);
    if (dg_id == 0) {
      (*dg.mutable_physical_drives_map())[0] = guids[0];
      (*dg.mutable_physical_drives_map())[1] = guids[1];
      // Sizes that differ, so that the offsets worked out from them (0, 10, 30) cannot be right by
      // chance.
      const uint64_t blocks[] = {10, 20, 30};
      for (int v = 0; v < 3; ++v) {
        kvapi::VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[v];
        vd.set_dg_id(0);
        vd.set_vd_id(v);
        vd.set_block_num(blocks[v]);
        // Real offsets start at 100, away from any computed one, so the test can see whether they
        // were kept.
        vd.set_block_offset(version >= 1 ? 100 + v : 0);  // stale in layout 0
        // Drive 2 names group 0, drive 1 as its cache, which packs to the number 1.
        if (version >= 2) vd.set_cache_dg_vd_id(v == 2 ? (0 << 16 | 1) : -1);
      }
    }
  }
  return c;
}

// Converts each older layout in turn. A step must fill in what its layout lacked and leave alone
// what it already had, so most expectations below depend on the version.
TEST_F(ConfigTest, OlderLayoutsAreConvertedAndSaved) {
  for (uint32_t version = 0; version <= 3; ++version) {
    SCOPED_TRACE(::testing::Message() << "layout " << version);
    const kvapi::KavriConfig stored = legacy_record(version);
    put_conf(stored);
    const std::shared_ptr<KavriConfig> config = KavriConfig::instance();
    ASSERT_NE(config, nullptr);
    const kvapi::KavriConfig& record = config->record();
    EXPECT_EQ(record.config_ver(), 4u);
    EXPECT_TRUE(MessageDifferencer::Equals(conf_record(), record)) << "converted record saved";
    // One save for the whole conversion, however many layouts it passes through.
    EXPECT_EQ(record.config_epoch(), stored.config_epoch() + 1);

    const auto& vds = record.dg_map().at(0).virtual_drives_map();
    ASSERT_EQ(vds.size(), 3u);
    // Each offset is the sum of the sizes before it: 0, then 10, then 10 + 20 = 30.
    const uint64_t offsets_v0[] = {0, 10, 30};
    for (int v = 0; v < 3; ++v) {
      EXPECT_EQ(vds.at(v).block_offset(), version < 1 ? offsets_v0[v] : 100u + v) << "vd " << v;
      // Before layout 2 the field was not stored and reads as 0, which would name group 0, drive 0
      // as the cache; the conversion must turn it into -1.
      EXPECT_EQ(vds.at(v).cache_dg_vd_id(), version < 2 || v != 2 ? -1 : 1) << "vd " << v;
    }
    if (version < 2) {
      EXPECT_GE(record.uuid_low(), kLow);
      EXPECT_GE(record.uuid_high(), kLow);
    } else {
      EXPECT_EQ(record.uuid_low(), 0x51u);
      EXPECT_EQ(record.uuid_high(), 0x52u);
    }

    // Drives move to the id-keyed map as legacy drives; the old maps stay as stored.
    if (version < 3) {
      EXPECT_TRUE(MessageDifferencer::Equals(record.pd_map().at("nqn.old:a"), stored.pd_map().at("nqn.old:a")));
    }
    EXPECT_EQ(record.pd_map_size(), stored.pd_map_size());
    EXPECT_EQ(record.pd_id_map_size(), stored.pd_id_map_size());
    ASSERT_EQ(record.pd_map_v3_size(), 2);
    for (int id = 0; id < 2; ++id) {
      const kvapi::PhysicalDriveConfig& pd = record.pd_map_v3().at(id);
      EXPECT_EQ(pd.pd_id(), id);
      EXPECT_EQ(pd.dg_id(), 0);
      if (version < 3) {
        // The flag marks drives taken over from the guid-keyed map, and no metadata is written to
        // a drive that carries it.
        EXPECT_EQ(pd.flags(), static_cast<uint32_t>(kvapi::PDF_USED | kvapi::PDF_NO_METADATA));
        EXPECT_EQ(pd.pd_type(), kvapi::PDT_NVME_PCI);
        // The stored 5000 is replaced for these drives, while a layout 3 record keeps it.
        EXPECT_EQ(pd.timeout_ms(), 120000u);
      } else {
        EXPECT_EQ(pd.flags(), static_cast<uint32_t>(kvapi::PDF_USED));
        EXPECT_EQ(pd.pd_type(), kvapi::PDT_SCSI);
        EXPECT_EQ(pd.timeout_ms(), 5000u);
      }
    }
    const kvapi::DriveGroupInitType init_types_v2[] = {kvapi::DGIT_BACKGROUND, kvapi::DGIT_DEFAULT,
                                                       kvapi::DGIT_DEFAULT};
    for (int dg_id = 0; dg_id < 3; ++dg_id) {
      EXPECT_EQ(record.dg_map().at(dg_id).init_type(), version < 3 ? init_types_v2[dg_id] : kvapi::DGIT_FOREGROUND)
          << "dg " << dg_id;
    }

    // New unique ids everywhere, of the right kind, all different.
    std::set<uint64_t> ids;
    // Checks the kind in the low six bits and that bits 14 to 21 are 0; the insert fails on an id
    // seen before. The uuid 0x5000 of a layout 3 drive has bit 14 set, so the check also shows
    // that such old ids were replaced.
    auto check_id = [&](uint64_t id, uint64_t kind) {
      EXPECT_EQ(id & 0x3F, kind);
      EXPECT_EQ((id >> 14) & 0xFF, 0u);
      EXPECT_TRUE(ids.insert(id).second);
    };
    // One set serves all three kinds, so an id may not be repeated across them either.
    for (const auto& [id, pd] : record.pd_map_v3()) check_id(pd.uuid(), 0);
    for (const auto& [dg_id, dg] : record.dg_map()) {
      check_id(dg.uuid(), 1);
      for (const auto& [vd_id, vd] : dg.virtual_drives_map()) check_id(vd.uuid(), 2);
    }
    restart();
  }
}

// Adds three bad id entries to a layout 0 record: one without a drive record, one with an id out
// of range and one that repeats a drive. The two good drives must be all that is converted.
TEST_F(ConfigTest, DamagedLegacyEntriesAreSkippedNotInvented) {
  kvapi::KavriConfig stored = legacy_record(0);
  (*stored.mutable_pd_id_map())[5] = "nqn.old:without-record";
  (*stored.mutable_pd_id_map())[40] = "nqn.old:a";  // id out of range
  (*stored.mutable_pd_id_map())[6] = "nqn.old:b";   // the same drive twice
  // Leaves a gap in the ids. Drive 2 then follows drive 0 directly and starts at 10, not at 30:
  // only drives that exist take up room.
  auto& vds = *(*stored.mutable_dg_map())[0].mutable_virtual_drives_map();
  vds.erase(1);  // ids 0 and 2 left
  put_conf(stored);

  const std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_NE(config, nullptr);
  const kvapi::KavriConfig& record = config->record();
  // Looking up a missing guid with [] would have added an entry here.
  EXPECT_EQ(record.pd_map_size(), stored.pd_map_size()) << "nothing inserted while converting";
  EXPECT_EQ(record.pd_id_map_size(), stored.pd_id_map_size());
  EXPECT_EQ(record.pd_map_v3_size(), 2);
  EXPECT_TRUE(record.pd_map_v3().contains(0));
  EXPECT_TRUE(record.pd_map_v3().contains(1));
  const auto& converted = record.dg_map().at(0).virtual_drives_map();
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted.at(0).block_offset(), 0u);
  EXPECT_EQ(converted.at(2).block_offset(), 10u);
}

// The adjustment of records stamped by servers before 1.2.3-0.
TEST(RunningVersionAdjustment, Table) {
  // Where the member's drive record is kept; both maps have to be searched.
  enum Where { kLegacyMap, kIdMap, kNoRecord };
  // Which driver holds the member's controller. Under either one the member counts as present.
  enum Found { kBound, kInbox, kNowhere };
  struct Member {
    uint32_t flags;
    Where where;
    Found found;
  };
  struct Case {
    const char* name;
    uint64_t kavri_ver;
    kvapi::DriveGroupMode mode;
    uint32_t flags;
    std::vector<Member> members;
    uint32_t expected_flags;
    uint64_t expected_sync_pos;
  };
  // The number packs the version: one byte each for 1 and 2, then sixteen bits each for the 2 and
  // the build. 1.2.3-0 is 0x010200030000, so 0x01020002FFFF is the highest stamp below it.
  constexpr uint64_t v122 = 0x010200020000ULL;
  constexpr uint32_t kSkip = kvapi::DGF_SKIP_HEAD_STRIPE;
  constexpr uint32_t kDirty = kvapi::DGF_DIRTY;
  // The member most rows use, so that a row differs from the dirty case in one point.
  const Member healthy{kvapi::PDF_USED, kLegacyMap, kBound};
  const Case cases[] = {
      {"resync restarts from 0", v122, kvapi::DGM_RAID5, kSkip | kvapi::DGF_RESYNC, {healthy}, kSkip | kvapi::DGF_RESYNC, 0},
      {"init restarts from 0", v122, kvapi::DGM_RAID6, kvapi::DGF_INIT, {healthy}, kvapi::DGF_INIT, 0},
      {"all members present: dirty", v122, kvapi::DGM_RAID5, kSkip, {healthy, healthy, healthy}, kSkip | kDirty, 500},
      {"member under the inbox driver", v122, kvapi::DGM_RAID1, 0,
       {healthy, {kvapi::PDF_USED, kLegacyMap, kInbox}}, kDirty, 500},
      {"member in the id-keyed map", v122, kvapi::DGM_RAID1, 0, {{kvapi::PDF_USED, kIdMap, kBound}}, kDirty, 500},
      {"no members", v122, kvapi::DGM_RAID10, 0, {}, kDirty, 500},
      {"stamp 0 counts as old", 0, kvapi::DGM_RAID1, 0, {healthy}, kDirty, 500},
      {"last build before 1.2.3", 0x01020002FFFFULL, kvapi::DGM_RAID1, 0, {healthy}, kDirty, 500},
      {"member not found", v122, kvapi::DGM_RAID5, kSkip, {healthy, {kvapi::PDF_USED, kLegacyMap, kNowhere}, healthy},
       kSkip, 500},
      {"member without a record", v122, kvapi::DGM_RAID1, 0, {healthy, {0, kNoRecord, kBound}}, 0, 500},
      {"failed member", v122, kvapi::DGM_RAID1, 0, {{kvapi::PDF_USED | kvapi::PDF_ERROR, kLegacyMap, kBound}}, 0, 500},
      {"offline member", v122, kvapi::DGM_RAID1, 0, {{kvapi::PDF_DISABLED, kLegacyMap, kBound}}, 0, 500},
      {"rebuilding member", v122, kvapi::DGM_RAID1, 0, {{kvapi::PDF_DEGRADED, kLegacyMap, kBound}}, 0, 500},
      {"RAID0", v122, kvapi::DGM_RAID0, kvapi::DGF_INIT, {healthy}, kvapi::DGF_INIT, 500},
      {"inconsistent", v122, kvapi::DGM_RAID5, kvapi::DGF_INCONSISTENT | kvapi::DGF_RESYNC, {healthy},
       kvapi::DGF_INCONSISTENT | kvapi::DGF_RESYNC, 500},
      {"rescue", v122, kvapi::DGM_RAID5, kvapi::DGF_RESCUE, {healthy}, kvapi::DGF_RESCUE, 500},
      {"zero init", v122, kvapi::DGM_RAID5, kvapi::DGF_ZERO_INIT | kvapi::DGF_INIT, {healthy},
       kvapi::DGF_ZERO_INIT | kvapi::DGF_INIT, 500},
      {"stamped 1.2.3-0", 0x010200030000ULL, kvapi::DGM_RAID5, kvapi::DGF_RESYNC, {healthy}, kvapi::DGF_RESYNC, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made directly, without instance(), so that the adjustment runs alone, with no load or save
    // around it.
    KavriConfig config;
    kvapi::KavriConfig& record = config.record();
    record.set_kavri_ver(c.kavri_ver);
    kvapi::DriveGroupConfig& dg = (*record.mutable_dg_map())[2];
    dg.set_dg_id(2);
    dg.set_mode(c.mode);
    dg.set_flags(c.flags);
    // Neither 0 nor all ones, so a restart from 0 shows and so does any other change.
    dg.set_sync_pos(500);
    std::map<std::string, Found> controllers;
    for (size_t i = 0; i < c.members.size(); ++i) {
      const Member& m = c.members[i];
      const std::string guid = "nqn.member" + std::to_string(i);
      (*dg.mutable_physical_drives_map())[static_cast<int>(i)] = guid;
      controllers[guid] = m.found;
      kvapi::PhysicalDriveConfig pd;
      pd.set_guid(guid);
      pd.set_flags(m.flags);
      // A kNoRecord member goes into neither map but stays in the group's list of guids.
      if (m.where == kLegacyMap) (*record.mutable_pd_map())[guid] = pd;
      if (m.where == kIdMap) (*record.mutable_pd_map_v3())[static_cast<int>(i)] = pd;
    }
    std::vector<std::string> lookups;
    // Stands in for the controller lookup and notes each call. A controller is found only when
    // asked for under the driver that holds it, so the inbox row passes only if both are tried.
    config.devpath_by_nqn = [&](const std::string& nqn, std::string* path, bool bound) {
      lookups.push_back(nqn + (bound ? "/bound" : "/inbox"));
      const Found found = controllers.count(nqn) ? controllers[nqn] : kNowhere;
      if ((found == kBound && bound) || (found == kInbox && !bound)) {
        *path = "\\\\?\\pci#" + nqn;
        return 0;
      }
      return -2;
    };
    const int pd_map_size = record.pd_map_size();

    // True also when there was nothing to adjust, as in the row stamped 1.2.3-0.
    EXPECT_TRUE(config.upgrade_running_version());
    EXPECT_EQ(record.dg_map().at(2).flags(), c.expected_flags);
    EXPECT_EQ(record.dg_map().at(2).sync_pos(), c.expected_sync_pos);
    EXPECT_EQ(record.pd_map_size(), pd_map_size) << "looking up members inserts nothing";
    EXPECT_EQ(record.kavri_ver(), c.kavri_ver) << "the stamp is the caller's to set";
    // Going through the lookups afterwards keeps the expectation independent of how many were
    // made. Members outside the guid-keyed map are not judged here.
    for (const std::string& lookup : lookups) {
      // Cuts the driver suffix off again; the guids used here contain no slash.
      const std::string guid = lookup.substr(0, lookup.find('/'));
      const auto member = record.pd_map().find(guid);
      if (member != record.pd_map().end()) {
        EXPECT_EQ(member->second.flags() & (kvapi::PDF_ERROR | kvapi::PDF_DISABLED | kvapi::PDF_DEGRADED), 0u)
            << "unhealthy members end the check before any lookup";
      }
    }
  }
}

// The same adjustment as part of a load, where the new stamp and the save are added to it.
TEST_F(ConfigTest, OldServerStampIsAdjustedAndRestamped) {
  kvapi::KavriConfig stored = full_record();
  stored.set_kavri_ver(0x010200020000ULL);
  kvapi::DriveGroupConfig& dg = (*stored.mutable_dg_map())[1];
  dg.set_dg_id(1);
  dg.set_mode(kvapi::DGM_RAID5);
  dg.set_flags(kvapi::DGF_RESYNC);
  // Has to come back as 0, because this RAID5 group was in the middle of a resync.
  dg.set_sync_pos(12345);
  put_conf(stored);

  const std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->record().kavri_ver(), static_cast<uint64_t>(get_running_version()));
  EXPECT_EQ(config->record().dg_map().at(1).flags(), static_cast<uint32_t>(kvapi::DGF_RESYNC));
  EXPECT_EQ(config->record().dg_map().at(1).sync_pos(), 0u);
  // Group 0's members are not found by this build's controller lookup: left as stored.
  EXPECT_EQ(config->record().dg_map().at(0).flags(), stored.dg_map().at(0).flags());
  EXPECT_TRUE(MessageDifferencer::Equals(conf_record(), config->record()));
  restart();

  // A record stamped by a newer server keeps its stamp and is not saved.
  stored.set_kavri_ver(0x640000000000ULL);
  // Version 100 is newer than the running server. Replacing the stamp would hide from that server
  // that it had written the record.
  put_conf(stored);
  ASSERT_NE(KavriConfig::instance(), nullptr);
  EXPECT_EQ(conf_record().kavri_ver(), 0x640000000000ULL);
  // The epoch shows that the load did not write the file.
  EXPECT_EQ(conf_record().config_epoch(), stored.config_epoch());
}

// ---- Saving with a drive map: the metadata of every eligible drive ----

struct DecodedMeta {
  std::string header;
  std::string config;
};

// Reads in the order a start would: the header first, and then as many bytes of configuration as
// the header states at offset 56. With a damaged header the length is whatever stands there.
DecodedMeta read_meta(NamespaceDrive& drive) {
  DecodedMeta meta;
  meta.header = drive.read_block(KAVRI_META_HEADER, 4096);
  meta.config = drive.read_block(KAVRI_META_CONFIG, field_at<uint32_t>(meta.header, 56));
  return meta;
}

// Adds drives backed by memory, or by a file, that keep a journal of their requests. A test can
// then check what was written and in which order.
class MetadataWriteTest : public ConfigTest {
 protected:
  // Each drive goes into the map under its guid, the key that a save also uses to report failures.
  std::shared_ptr<NamespaceDrive> add_drive(int pd_id, int pd_type, int32_t state, uint32_t flags = 0) {
    auto drive = std::make_shared<NamespaceDrive>(NamespaceDrive::record(pd_id, pd_type, flags), 4096, state);
    pds_[drive->guid] = drive;
    return drive;
  }

  KavriConfig::PdMap pds_;
};

// Rows without metadata differ from the first in type, state or flags, so each shows one reason to
// pass a drive over. The written rows also cover four drive types.
TEST_F(MetadataWriteTest, EligibleDrivesGetHeaderAndConfiguration) {
  struct Case {
    const char* name;
    int pd_type;
    int32_t state;
    uint32_t flags;
    bool written;
  };
  const Case cases[] = {
      {"online", kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE, 0, true},
      {"hot spare", kvapi::PDT_SCSI, kvapi::PDS_HOTSPARE, 0, true},
      {"rebuild", kvapi::PDT_NVME_FABRIC, kvapi::PDS_REBUILD, 0, true},
      {"unconfigured good", kvapi::PDT_GENERIC_BLK, kvapi::PDS_UNCONFIGURED_GOOD, 0, true},
      {"fake", kvapi::PDT_FAKE, kvapi::PDS_ONLINE, 0, false},
      {"legacy", kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE, kvapi::PDF_NO_METADATA, false},
      {"offline", kvapi::PDT_NVME_PCI, kvapi::PDS_OFFLINE, 0, false},
      {"missing", kvapi::PDT_NVME_PCI, kvapi::PDS_MISSING, 0, false},
      {"failed", kvapi::PDT_NVME_PCI, kvapi::PDS_FAILED, 0, false},
      {"unconfigured bad", kvapi::PDT_NVME_PCI, kvapi::PDS_UNCONFIGURED_BAD, 0, false},
      {"unknown state", kvapi::PDT_NVME_PCI, kvapi::PDS_UNKNOWN, 0, false},
  };
  std::vector<std::shared_ptr<NamespaceDrive>> drives;
  for (size_t i = 0; i < std::size(cases); ++i) {
    drives.push_back(add_drive(static_cast<int>(i), cases[i].pd_type, cases[i].state, cases[i].flags));
  }
  // An entry without a drive must be skipped, not dereferenced.
  pds_["nqn.null-entry"] = nullptr;

  KavriConfig config;
  config.record() = full_record();
  // The simulated clock, so the header's time can be compared exactly. It has to be read before
  // the save, whose header holds whole seconds.
  const int64_t now_s = machine_->clock().unix_time_ns() / 1000000000;
  ASSERT_EQ(config.write(pds_), 0);
  const std::string file = conf_bytes();
  EXPECT_EQ(conf_record().config_epoch(), full_record().config_epoch() + 1);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto journal = drives[i]->journal();
    if (!cases[i].written) {
      EXPECT_TRUE(journal.empty());
      continue;
    }
    // Three requests: the header where the drive's 4096 sectors end, the configuration 4096 bytes
    // further on, and a flush.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].offset, 4096u * 512) << "the header first";
    EXPECT_EQ(journal[1].offset, 4096u * 512 + 4096);
    EXPECT_EQ(journal[2].type, KAVRI_INTERNAL_IO_FLUSH) << "then flushed to the media";
    const DecodedMeta meta = read_meta(*drives[i]);
    EXPECT_EQ(meta.header.substr(0, 16), std::string("Kavrilabs Magic\0", 16));
    EXPECT_EQ(field_at<uint64_t>(meta.header, 16), 0u);
    EXPECT_EQ(field_at<uint64_t>(meta.header, 24), 1u);
    EXPECT_EQ(field_at<int64_t>(meta.header, 32), now_s);
    EXPECT_EQ(field_at<uint64_t>(meta.header, 40), config.record().uuid_low());
    EXPECT_EQ(field_at<uint64_t>(meta.header, 48), config.record().uuid_high());
    // Length and CRC describe the configuration, which ties the header to exactly one save.
    EXPECT_EQ(field_at<uint32_t>(meta.header, 56), file.size());
    EXPECT_EQ(field_at<uint32_t>(meta.header, 60), zlib_crc(file, file.size()));
    // The header's own CRC covers the 64 bytes in front of it and is stored right after them, so
    // it has to be computed last.
    EXPECT_EQ(field_at<uint32_t>(meta.header, 64), zlib_crc(meta.header, 64));
    EXPECT_EQ(meta.config, file) << "the same bytes as the file";
  }
}

// One drive fails at each of the three steps and a fourth does not fail at all. write must still
// return 0, because its result speaks for the file, and the set names the drives that were missed.
TEST_F(MetadataWriteTest, DriveFailuresAreLoggedNotReturned) {
  auto header_fails = add_drive(0, kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE);
  auto config_fails = add_drive(1, kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE);
  auto healthy = add_drive(2, kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE);
  auto flush_fails = add_drive(3, kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE);

  // A first save lands everywhere; the second fails on three drives.
  KavriConfig config;
  // This save gives every drive a complete older state, without which the leftovers of the failed
  // one could not be judged.
  config.record() = full_record();
  ASSERT_EQ(config.write(pds_), 0);
  const std::string first = conf_bytes();
  const DecodedMeta before = read_meta(*header_fails);
  header_fails->fault = [](const KAVRI_INTERNAL_IO_PARAM&) { return -5; };
  // Tells the requests apart by length: the header is 4096 bytes and passes, while the
  // configuration has another length and fails.
  config_fails->fault = [](const KAVRI_INTERNAL_IO_PARAM& request) { return request.length == 4096 ? 0 : -5; };
  flush_fails->fault = [](const KAVRI_INTERNAL_IO_PARAM& request) {
    return request.type == KAVRI_INTERNAL_IO_FLUSH ? -5 : 0;
  };
  const size_t writes_before = header_fails->journal().size();

  std::set<std::string> failed;
  // Nothing was changed since the first save, but the epoch went up, so the bytes differ.
  EXPECT_EQ(config.write(pds_, &failed), 0);
  EXPECT_EQ(failed, (std::set<std::string>{header_fails->guid, config_fails->guid, flush_fails->guid}))
      << "a write not flushed is not on the media";
  const std::string second = conf_bytes();
  ASSERT_NE(second, first);
  // Just the failed header was added to the journal. Going on would have put a new configuration
  // under the old header.
  EXPECT_EQ(header_fails->journal().size(), writes_before + 1) << "no configuration after a failed header";

  // The failed header left the drive as the first save wrote it: still consistent.
  const DecodedMeta untouched = read_meta(*header_fails);
  EXPECT_EQ(untouched.header, before.header);
  EXPECT_EQ(untouched.config, first);

  // The failed block 1 left a new, valid header over the old block. Read as the start-up
  // check reads them (length and CRC from the header), the two disagree: the drive's
  // metadata is seen as damaged, never taken for the new configuration.
  const DecodedMeta torn = read_meta(*config_fails);
  EXPECT_EQ(field_at<uint32_t>(torn.header, 64), zlib_crc(torn.header, 64)) << "the header itself is whole";
  // The header speaks of the second save while the block behind it still holds the first.
  EXPECT_EQ(field_at<uint32_t>(torn.header, 56), second.size());
  EXPECT_EQ(field_at<uint32_t>(torn.header, 60), zlib_crc(second, second.size()));
  EXPECT_EQ(config_fails->read_block(KAVRI_META_CONFIG, first.size()), first) << "block 1 not partly overwritten";
  // This mismatch is how a half-finished save is found later.
  EXPECT_NE(zlib_crc(torn.config, torn.config.size()), field_at<uint32_t>(torn.header, 60));

  // The failures of the other drives did not keep this one from being written.
  EXPECT_EQ(read_meta(*healthy).config, second);
}

// The size is checked before anything is written, including the file.
TEST_F(MetadataWriteTest, AConfigurationThatDoesNotFitWritesNoMetadataAtAll) {
  auto drive = add_drive(0, kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE);
  KavriConfig config;
  config.record() = full_record();
  ASSERT_EQ(config.write(), 0);
  const std::string saved = conf_bytes();
  // Needed to get rid of the oversized field again; the failed write leaves the record as it is.
  const kvapi::KavriConfig before = config.snapshot();
  // This field alone is as large as the limit, so together with the rest the configuration is over
  // it.
  config.record().mutable_led_conf()->set_enabled_cmd(std::string(0x200000, 'x'));
  EXPECT_EQ(config.write(pds_), -27);
  EXPECT_EQ(conf_bytes(), saved) << "nor the file: the file and the drives never disagree";
  EXPECT_TRUE(drive->journal().empty()) << "not even the header";
  config.restore(before);
  EXPECT_EQ(config.write(pds_), 0) << "what fits is saved again";
  EXPECT_EQ(drive->journal().size(), 3u);

  // At the boundary, directly: exactly the limit fits; one byte more does not.
  KavriMetaHeader header;
  // Calls the write task directly, since the whole-save check would stop the larger size before it
  // got there.
  for (const size_t size : {size_t{0x200000}, size_t{0x200001}}) {
    SCOPED_TRACE(size);
    auto big = std::make_shared<NamespaceDrive>(NamespaceDrive::record(5, kvapi::PDT_NVME_PCI), 8192,
                                                kvapi::PDS_ONLINE);
    const std::string bytes(size, 'y');
    build_meta_header(1, 2, bytes, 3, &header);
    const int result = pd_metadata_write_task(big, header, bytes);
    EXPECT_EQ(result, size == 0x200000 ? 0 : -132);
    // Two requests, as the task writes the header and the configuration but leaves the flush to
    // its caller.
    EXPECT_EQ(big->journal().size(), size == 0x200000 ? 2u : 0u);
  }
}

// The drives are reached only with a drive map and only after the file was saved.
TEST_F(MetadataWriteTest, WithoutDriveMapOrWhenTheFileFailsNoMetadataIsWritten) {
  auto drive = add_drive(0, kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE);
  KavriConfig config;
  config.record() = full_record();
  EXPECT_EQ(config.write(), 0);
  EXPECT_TRUE(drive->journal().empty());

  const std::string before = conf_bytes();
  // The move puts the new file in the place of the old one, so failing it lets all earlier steps
  // succeed and still leaves the old file.
  machine_->faults().fail_nth("MoveFileExW", 1, 5 /* ERROR_ACCESS_DENIED */);
  EXPECT_LT(config.write(pds_), 0);
  EXPECT_TRUE(drive->journal().empty());
  EXPECT_EQ(conf_bytes(), before) << "the old file is kept";
  // Two saves were tried, one good and one failed, and both moved the epoch. A number that may
  // have been used is not given out twice.
  EXPECT_EQ(config.record().config_epoch(), full_record().config_epoch() + 2) << "counted even when it failed";
}

// The start and the stop write the drives also when the file fails: the drives then hold a
// save newer than the file, and the result is still the file's failure.
TEST_F(MetadataWriteTest, TheStartAndTheStopWriteTheDrivesAlsoWhenTheFileFails) {
  auto drive = add_drive(0, kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE);
  KavriConfig config;
  config.record() = full_record();
  ASSERT_EQ(config.write(pds_), 0);
  const std::string before = conf_bytes();
  // Fails every attempt, so a retry within the save could not succeed either.
  machine_->faults().fail_always("WriteFile", ERROR_DISK_FULL);
  // The result is the Windows error code with its sign turned: ERROR_DISK_FULL is 112.
  EXPECT_EQ(config.write_drives_also_unsaved(pds_), -112);
  // Cleared before the files are looked at, so that nothing further fails.
  machine_->faults().clear();
  EXPECT_EQ(conf_bytes(), before);
  EXPECT_EQ(read_meta(*drive).config, config.record().SerializeAsString()) << "the newer save on the drive";
  EXPECT_EQ(drive->journal().back().type, KAVRI_INTERNAL_IO_FLUSH);
}

// A stored configuration (epoch 7) with a running RAID5 DG0 of drives nqn.a, nqn.b and nqn.c,
// each in service.
kvapi::KavriConfig running_raid5_file() {
  // The starting point of both tables below. DGF_DIRTY is what marks the group as running, and the
  // sync position at all ones means that no sync is under way.
  kvapi::KavriConfig file;
  file.set_config_epoch(7);
  file.set_uuid_low(1);
  file.set_uuid_high(2);
  const std::vector<std::string> guids = {"nqn.a", "nqn.b", "nqn.c"};
  kvapi::DriveGroupConfig& dg = (*file.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(kvapi::DGM_RAID5);
  dg.set_flags(kvapi::DGF_DIRTY | kvapi::DGF_SKIP_HEAD_STRIPE);
  dg.set_sync_pos(~uint64_t{0});
  for (int i = 0; i < 3; ++i) {
    // PD ids and positions in the group agree here, so index 2 is drive nqn.c in both maps.
    kvapi::PhysicalDriveConfig& pd = (*file.mutable_pd_map_v3())[i];
    pd.set_pd_id(i);
    pd.set_guid(guids[static_cast<size_t>(i)]);
    pd.set_dg_id(0);
    pd.set_flags(kvapi::PDF_USED);
    pd.set_rebuild_pos(~uint64_t{0});
    (*dg.mutable_physical_drives_map())[i] = guids[static_cast<size_t>(i)];
  }
  return file;
}

// Which groups the file has running but the members' metadata holds as stopped cleanly: one
// row per thing that makes a member's save speak for a clean stop, or not.
TEST(GroupsCleanAtStopTest, EveryMemberReadMustHoldTheCleanStop) {
  // The file says running and the stop says clean, one epoch later. The result may name group 0
  // only if the saves on the members bear that out.
  const kvapi::KavriConfig file = running_raid5_file();
  kvapi::KavriConfig stop = file;
  stop.set_config_epoch(8);
  (*stop.mutable_dg_map())[0].set_flags(kvapi::DGF_SKIP_HEAD_STRIPE);

  using Saves = std::map<std::string, kvapi::KavriConfig>;
  // The saves are keyed by the guid of the drive they were read from.
  const auto all = [&](const kvapi::KavriConfig& save) { return Saves{{"nqn.a", save}, {"nqn.b", save}, {"nqn.c", save}}; };
  // Changes a copy of the clean stop, so each row states just what is wrong with it.
  const auto edited = [&](std::function<void(kvapi::KavriConfig&)> edit) {
    kvapi::KavriConfig save = stop;
    edit(save);
    return save;
  };
  struct Case {
    const char* name;
    kvapi::KavriConfig file;
    Saves saves;
    bool clean;
  };
  // A clean stop cannot make up for data already known to be inconsistent.
  kvapi::KavriConfig inconsistent = file;
  (*inconsistent.mutable_dg_map())[0].set_flags(kvapi::DGF_DIRTY | kvapi::DGF_INCONSISTENT);
  kvapi::KavriConfig not_running = file;
  (*not_running.mutable_dg_map())[0].set_flags(kvapi::DGF_SKIP_HEAD_STRIPE);
  // The file with member c out of service as the stop left it too; c was not written at the
  // stop (nothing is written to a drive out of service), so it holds nothing newer.
  const auto c_out = [&](std::function<void(kvapi::PhysicalDriveConfig&)> edit) {
    // The same edit is made in the file and in the saves of a and b, so both agree that c is out.
    // The save of c itself is an empty record, which stands for nothing newer.
    kvapi::KavriConfig out = file;
    edit((*out.mutable_pd_map_v3())[2]);
    kvapi::KavriConfig save = stop;
    edit((*save.mutable_pd_map_v3())[2]);
    return std::pair{out, Saves{{"nqn.a", save}, {"nqn.b", save}, {"nqn.c", kvapi::KavriConfig()}}};
  };
  // There are four ways to be out of service: a missed-writes mark in the rebuild position, or the
  // degraded, error or disabled flag.
  const auto missed = c_out([](auto& pd) { pd.set_rebuild_pos(kRebuildMissedWhileOut); });
  const auto rebuilding = c_out([](auto& pd) { pd.set_flags(kvapi::PDF_USED | kvapi::PDF_DEGRADED); });
  const auto failed = c_out([](auto& pd) { pd.set_flags(kvapi::PDF_USED | kvapi::PDF_ERROR); });
  const auto offline = c_out([](auto& pd) { pd.set_flags(kvapi::PDF_USED | kvapi::PDF_DISABLED); });
  // Keeps just the save of the member that is out, so nobody who counts is left to vouch for the
  // stop.
  const auto c_only = [](const std::pair<kvapi::KavriConfig, Saves>& out) {
    return Saves{{"nqn.c", out.second.at("nqn.c")}};
  };
  // The rows that expect true show whose silence is accepted: members out of service and members
  // not read at all. A member that was read and is in service must hold the stop, and one that
  // does not is enough to refuse.
  const Case cases[] = {
      {"a member the file has missed writes does not count", missed.first, missed.second, true},
      {"a member the file has rebuilding does not count", rebuilding.first, rebuilding.second, true},
      {"a member the file has failed does not count", failed.first, failed.second, true},
      {"a member the file has offline does not count", offline.first, offline.second, true},
      {"only a member the file has out read", missed.first, c_only(missed), false},
      {"every member holds the stop", file, all(stop), true},
      {"a member absent at the start does not count", file, Saves{{"nqn.a", stop}, {"nqn.c", stop}}, true},
      {"no member read", file, Saves{}, false},
      {"a member holds nothing newer", file, Saves{{"nqn.a", stop}, {"nqn.b", kvapi::KavriConfig()}, {"nqn.c", stop}},
       false},
      {"a member holds the group running",
       file, Saves{{"nqn.a", stop}, {"nqn.b", stop}, {"nqn.c", edited([](kvapi::KavriConfig& c) {
                                                                  (*c.mutable_dg_map())[0].set_flags(
                                                                      kvapi::DGF_DIRTY | kvapi::DGF_SKIP_HEAD_STRIPE);
                                                                })}},
       false},
      {"the sync moved on since the file",
       file, all(edited([](kvapi::KavriConfig& c) { (*c.mutable_dg_map())[0].set_sync_pos(5); })), false},
      {"a member's record changed since the file",
       file, all(edited([](kvapi::KavriConfig& c) { (*c.mutable_pd_map_v3())[1].set_flags(kvapi::PDF_USED | kvapi::PDF_ERROR); })),
       false},
      {"another configuration", file, all(edited([](kvapi::KavriConfig& c) { c.set_uuid_low(9); })), false},
      {"not newer than the file", file, all(edited([](kvapi::KavriConfig& c) { c.set_config_epoch(7); })), false},
      {"the group gone from the save", file, all(edited([](kvapi::KavriConfig& c) { c.mutable_dg_map()->clear(); })),
       false},
      {"inconsistent in the file", inconsistent, all(stop), false},
      {"stopped cleanly in the file already", not_running, all(stop), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Group 0 is the only group, so the answer is either that one id or nothing.
    EXPECT_EQ(groups_clean_at_stop(c.file, c.saves), c.clean ? std::set<int32_t>{0} : std::set<int32_t>{});
  }
}

// Which members the file has in service that the drives' newest later save has out: a
// member's leaving whose file write failed, the drives still holding it.
TEST(MembersOutInNewerSaveTest, TheNewestLaterSaveTellsWhatTheFileMissed) {
  // In the file all three members are in service; the saves decide whether one of them has left
  // since.
  const kvapi::KavriConfig file = running_raid5_file();
  // A later save with drive c as `edit` leaves it, epoch `epoch`.
  const auto save = [&](uint64_t epoch, std::function<void(kvapi::PhysicalDriveConfig&)> edit) {
    kvapi::KavriConfig later = file;
    later.set_config_epoch(epoch);
    // Passing nullptr leaves c in service, which gives a newer save in which nothing happened to
    // it.
    if (edit) edit((*later.mutable_pd_map_v3())[2]);
    return later;
  };
  const auto missed = [](kvapi::PhysicalDriveConfig& pd) { pd.set_rebuild_pos(kRebuildMissedWhileOut); };
  const auto failed = [](kvapi::PhysicalDriveConfig& pd) { pd.set_flags(kvapi::PDF_USED | kvapi::PDF_ERROR); };
  // A member can also leave by losing its group, with no error flag set.
  const auto left = [](kvapi::PhysicalDriveConfig& pd) {
    pd.set_dg_id(-1);
    pd.set_flags(0);
  };
  // The answer lists only what the file missed, so a member that the file itself has out must not
  // appear.
  kvapi::KavriConfig c_out_in_file = file;
  (*c_out_in_file.mutable_pd_map_v3())[2].set_rebuild_pos(kRebuildMissedWhileOut);
  // The epoch is newer but the UUID is not the same, so it belongs to another configuration and
  // says nothing about this one.
  kvapi::KavriConfig other = save(8, missed);
  other.set_uuid_low(9);
  using Saves = std::map<std::string, kvapi::KavriConfig>;
  struct Case {
    const char* name;
    kvapi::KavriConfig file;
    Saves saves;
    std::set<std::string> out;
  };
  // Two rows hold saves of epochs 8 and 9 that disagree. The one with 9 wins, whether it has c in
  // or out.
  const Case cases[] = {
      {"no later save", file, Saves{{"nqn.a", kvapi::KavriConfig()}, {"nqn.c", kvapi::KavriConfig()}}, {}},
      {"a later save with c missed", file, Saves{{"nqn.a", save(8, missed)}, {"nqn.c", kvapi::KavriConfig()}},
       {"nqn.c"}},
      {"a later save with c failed", file, Saves{{"nqn.b", save(8, failed)}}, {"nqn.c"}},
      {"a later save without c in the group", file, Saves{{"nqn.b", save(8, left)}}, {"nqn.c"}},
      {"the newest save has c back", file, Saves{{"nqn.a", save(9, nullptr)}, {"nqn.b", save(8, missed)}}, {}},
      {"the newest save has c out", file, Saves{{"nqn.a", save(8, nullptr)}, {"nqn.b", save(9, missed)}}, {"nqn.c"}},
      {"the file has c out already", c_out_in_file, Saves{{"nqn.a", save(8, missed)}}, {}},
      {"another configuration's save", file, Saves{{"nqn.a", other}}, {}},
      {"an older save", file, Saves{{"nqn.a", save(6, missed)}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result holds guids, the same keys as the saves.
    EXPECT_EQ(members_out_in_newer_save(c.file, c.saves), c.out);
  }
}

// A change taken back puts the record as it was, the scheduler's settings entry staying where
// the scheduler points; drives whose metadata was wiped get the configuration the file holds
// (not the change in memory), and are flushed.
TEST_F(MetadataWriteTest, RestoreAndRewriteMetadataFollowTheFile) {
  // The fake drive takes no metadata and checks that rewriting follows the same rule as saving.
  auto wiped = add_drive(0, kvapi::PDT_NVME_PCI, kvapi::PDS_ONLINE);
  auto fake = add_drive(1, kvapi::PDT_FAKE, kvapi::PDS_ONLINE);
  KavriConfig config;
  config.record() = full_record();
  ASSERT_EQ(config.write(), 0);
  const std::string file = conf_bytes();

  // The address is kept because the scheduler holds such a pointer: restore has to fill this entry
  // again and must not replace it.
  kvapi::CCConfig* scheduler_entry = config.record().mutable_cc_conf();
  const kvapi::KavriConfig before = config.snapshot();
  scheduler_entry->set_policy(kvapi::CCP_AUTO_FIX);
  scheduler_entry->add_excluded_dgs(2);
  // Removes a group and moves the epoch on, so restore has to bring back a deleted entry as well
  // as a plain number.
  config.record().mutable_dg_map()->erase(config.record().dg_map().begin()->first);
  config.record().set_config_epoch(config.record().config_epoch() + 7);
  config.restore(before);
  EXPECT_EQ(config.record().mutable_cc_conf(), scheduler_entry);
  EXPECT_TRUE(MessageDifferencer::Equals(config.record(), before));

  config.record().mutable_dg_map()->clear();  // a change not saved
  // With the groups cleared in memory only, the drive must still get the bytes of the file.
  // Otherwise it would hold a change that was never saved.
  ASSERT_EQ(config.rewrite_metadata({wiped, fake}), 0);
  EXPECT_EQ(read_meta(*wiped).config, file);
  const auto journal = wiped->journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[2].type, KAVRI_INTERNAL_IO_FLUSH) << "flushed after the write";
  EXPECT_TRUE(fake->journal().empty());
}

// A writer that dies anywhere in a save leaves the old file or the new one.
TEST_F(ConfigTest, AWriterKilledMidSaveLeavesTheOldFile) {
  // The first save gives each killed writer something to lose.
  KavriConfig config;
  config.record() = full_record();
  ASSERT_EQ(config.write(), 0);
  const std::string old_bytes = conf_bytes();

  // The calls a save makes, in order. Death at the last one still leaves the old file, since the
  // hook runs before the move does.
  for (const char* step : {"CreateFileA", "WriteFile", "FlushFileBuffers", "CloseHandle", "MoveFileExW"}) {
    SCOPED_TRACE(step);
    // The child gets a copy of this process's memory but shares the files on disk, so just what it
    // wrote can affect the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Ends the child at the first call of the step, without destructors or buffered output, as a
      // kill would.
      machine_->faults().on_call(step, 1, [] { _exit(42); });
      config.record().mutable_led_conf()->set_vendor("changed");
      config.write();
      _exit(0);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 42 shows that the step was reached. With 0 the old file would prove nothing.
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(conf_bytes(), old_bytes);
  }

  // The parent now saves over whatever the dead writers left behind; their leftovers must not
  // stand in its way.
  config.record().mutable_led_conf()->set_vendor("changed");
  ASSERT_EQ(config.write(), 0);
  EXPECT_EQ(conf_record().led_conf().vendor(), "changed");
}

// ---- Another process on the same machine reads back what this one wrote ----

constexpr char kChildRootEnv[] = "KAVRI_CONFIG_TEST_CHILD_ROOT";

// The test and its child both build this path from the root, so they need to agree only on that.
std::string expected_record_path(const std::string& root) { return root + "/expected-record.bin"; }
std::string drive_image_path(const std::string& root) { return root + "/drive0.img"; }
// Both processes must open the drive with the same size, or they would look for the metadata in
// different places.
constexpr uint64_t kChildDriveSectors = 4096;

// Shows that nothing needed for a load lives only in the memory of the writer. This half writes
// the file and a drive, and the child compares them in the test after it.
TEST_F(ConfigTest, AnotherProcessReadsBackConfigurationAndMetadata) {
  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_NE(config, nullptr);
  // Taken before the record is replaced and put back afterwards, so the configuration keeps the
  // UUID it was created with.
  const uint64_t uuid_low = config->record().uuid_low();
  const uint64_t uuid_high = config->record().uuid_high();
  config->record() = full_record();
  config->record().set_uuid_low(uuid_low);
  config->record().set_uuid_high(uuid_high);
  // Id 3 is free in the full record, which uses 0, 1, 2 and 31.
  ASSERT_EQ(config->add_pd("nqn.2024-01.test:image", kvapi::PDT_NVME_PCI, 0, 3, 20000, 0, 0), 3);

  KavriConfig::PdMap pds;
  // Backed by a file under the machine's root; the other drives of these tests are gone when the
  // process ends.
  pds["nqn.2024-01.test:image"] =
      std::make_shared<NamespaceDrive>(config->record().pd_map_v3().at(3), kChildDriveSectors, kvapi::PDS_UNCONFIGURED_GOOD,
                                       drive_image_path(machine_.root()));
  ASSERT_EQ(config->write(pds), 0);
  // Written after the save, because the save moves the epoch and the child compares that too.
  write_host_file(expected_record_path(machine_.root()), serialize(config->record()));
  // Lets go of the drive before the child opens the same image.
  pds.clear();

  // The child is this test program, running only the test below, on this machine's root.
  const std::string filter = "--gtest_filter=ConfigChild.ReadsBackWhatItsParentWrote";
  const std::string env_root = std::string(kChildRootEnv) + "=" + machine_.root();
  const std::string env_sim_root = "KAVRI_SIM_ROOT=" + machine_.root();
  // Both lists must end with a null pointer. The strings they point to are locals that live until
  // the child has been waited for.
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  // Copies the environment so that the child runs as this process does, with two variables added.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env_root.c_str()));
  envp.push_back(const_cast<char*>(env_sim_root.c_str()));
  envp.push_back(nullptr);
  pid_t child = 0;
  // A new start of the program, not a plain fork, so the child shares no memory and has to load
  // everything from disk.
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child process found a difference (see its output)";
}

// In a normal run the variable is not set and the test is skipped; it would have nothing to
// compare.
TEST(ConfigChild, ReadsBackWhatItsParentWrote) {
  const char* root = std::getenv(kChildRootEnv);
  if (root == nullptr) GTEST_SKIP() << "runs as the child of AnotherProcessReadsBackConfigurationAndMetadata";
  kvapi::KavriConfig expected;
  ASSERT_TRUE(expected.ParseFromString(read_host_file(expected_record_path(root))));

  // The process-wide machine of this process lives on the parent's root.
  const std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  ASSERT_NE(config, nullptr);
  // The load must not have changed anything: the record is current in layout and stamp, so it is
  // neither converted nor saved.
  EXPECT_TRUE(SameRecord(expected, config->record()));

  // Opens the image with the record just loaded, so the drive is found by what the file says about
  // it.
  NamespaceDrive drive(config->record().pd_map_v3().at(3), kChildDriveSectors, kvapi::PDS_UNCONFIGURED_GOOD,
                       drive_image_path(root));
  const DecodedMeta meta = read_meta(drive);
  EXPECT_EQ(field_at<uint64_t>(meta.header, 40), config->record().uuid_low());
  EXPECT_EQ(field_at<uint64_t>(meta.header, 48), config->record().uuid_high());
  // Recomputed here from the bytes read back, not compared with a value passed on by the parent.
  EXPECT_EQ(field_at<uint32_t>(meta.header, 60), zlib_crc(meta.config, meta.config.size()));
  kvapi::KavriConfig on_drive;
  // The metadata alone must be enough to rebuild the whole configuration.
  ASSERT_TRUE(on_drive.ParseFromString(meta.config));
  EXPECT_TRUE(MessageDifferencer::Equals(on_drive, expected));
}

}  // namespace
}  // namespace kavri
