// Virtual drives on the simulated machine: what start, resume and stop send to the miniport
// (decoded by the driver stand-in's recording sink, which keeps the miniport's state
// words), the stripe-cache command lines through a scripted dmsetup, and the operations on
// the drive's own disk as the loaded miniport presents it.
#include "kavriserver/storage/virtual_drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/member_drive_test_util.h"
#include "kavriserver/storage/physical_drive.h"
#include "lumport/test_engine.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/utf.h"
#include "sim/raiddrv/driver_wire.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/raiddrv/service_sink.h"
#include "sim/storport/lumport_boot.h"
#include "sim/storport/virtual_disks.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using Word = sim::RecordingServiceSink::Word;

using test_util::MemberDrive;

// The members' count of a mode's state rule is the test's own: RAID5 and RAID6 data
// members, the rest as given.
std::shared_ptr<KavriDriveGroup> make_group(int32_t dg_id, int32_t mode, int n, std::shared_ptr<KavriWinHandle> handle,
                                            uint32_t flags = 0, int offline = 0, int forced = -1) {
  KavriDriveGroup::Members members;
  // The first `offline` members are made offline and the rest online, so four members with offline
  // = 1 leave only member 0 missing. `forced` picks one index for dblfw_forced; its default -1
  // matches no member, since i starts at 0.
  for (int i = 0; i < n; ++i) {
    auto pd = std::make_shared<MemberDrive>(i, i < offline ? kvapi::PDS_OFFLINE : kvapi::PDS_ONLINE);
    pd->dblfw_forced = i == forced;
    members.push_back(pd);
  }
  return std::make_shared<KavriDriveGroup>(dg_id, mode, uint64_t{1} << 20, std::move(members), nullptr,
                                           std::move(handle), flags, 77, ~uint64_t{0}, kvapi::RBS_HIGH, nullptr);
}

// A record filled in by hand, for drives that do not come out of a KavriConfig. The NQN is prefix,
// model and serial joined with nothing between them, and the tests compare against exactly that
// text. The uuid is fixed so that a moved drive can be checked to have kept it.
kvapi::VirtualDriveConfig vd_record(int32_t dg_id, int32_t vd_id, const std::string& serial,
                                    uint64_t blocks = 4096) {
  kvapi::VirtualDriveConfig r;
  r.set_dg_id(dg_id);
  r.set_vd_id(vd_id);
  r.set_block_offset(0);
  r.set_block_num(blocks);
  r.set_model(kVdModel);
  r.set_serial(serial);
  r.set_fw_rev(kVdFwRev);
  r.set_nqn(std::string(kVdNqnPrefix) + kVdModel + serial);
  r.set_uuid(0x1234);
  return r;
}

// The members' order matters: machine_ is built first and destroyed last, so the fixture's handle
// and sink are let go while the simulated machine still exists.
class VirtualDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink goes in before the kernel interface is opened, so whatever is sent through handle_
    // is recorded from the first call on. If the assertion below fails, gtest does not run the
    // test body.
    machine_->raid_driver()->set_service_sink(sink_);
    handle_ = open_kernel_interface();
    ASSERT_NE(handle_, nullptr);
  }
  // Returns a copy taken at the time of the call: requests sent later do not show up in a vector
  // already fetched.
  std::vector<sim::RecordedServiceRequest> sent() const { return sink_->requests(); }

  sim::ScopedMachine machine_;
  std::shared_ptr<sim::RecordingServiceSink> sink_ = std::make_shared<sim::RecordingServiceSink>();
  std::shared_ptr<KavriWinHandle> handle_;
};

// The creation record, decoded by offset, for the modes and member counts whose transfer
// limit, shift and stripe word the rules fix.
TEST_F(VirtualDriveTest, StartSendsTheCreationRecordEveryModeAndSize) {
  // The limit is 124 KiB per data member for RAID5 and RAID6 and 128 KiB per member for RAID0 and
  // RAID10, up to 2040 and 2048; RAID1 stays at 128. Four RAID5 members have three data members,
  // so 3 * 124 = 372. The shift is the whole part of log2 of the limit in 4 KiB units: 372 / 4 =
  // 93, which lies between 64 and 128, gives 6.
  struct Case {
    int mode;
    int members;
    int offline;  // leading members offline
    int forced;   // member with forced doorbell forwarding, -1 none
    uint32_t optimal;
    uint32_t transfer_kib;
    uint8_t shift;
    uint32_t data_minus_one;
    uint8_t redundant;
  };
  const Case cases[] = {
      {kvapi::DGM_RAID5, 3, 0, -1, 1, 248, 5, 1, 1},     {kvapi::DGM_RAID5, 5, 0, -1, 1, 496, 6, 3, 1},
      {kvapi::DGM_RAID6, 18, 0, -1, 1, 1984, 8, 15, 1},  {kvapi::DGM_RAID6, 32, 0, 31, 1, 2040, 8, 29, 1},
      {kvapi::DGM_RAID0, 1, 0, -1, 1, 128, 5, 0, 0},     {kvapi::DGM_RAID0, 2, 0, -1, 1, 256, 6, 0, 0},
      {kvapi::DGM_RAID0, 32, 0, 0, 1, 2048, 9, 0, 0},    {kvapi::DGM_RAID10, 4, 0, -1, 1, 512, 7, 0, 1},
      {kvapi::DGM_RAID1, 3, 0, -1, 1, 128, 5, 0, 1},     {kvapi::DGM_RAID1, 2, 1, -1, 0, 128, 5, 0, 1},
      {kvapi::DGM_RAID5, 4, 1, -1, 0, 372, 6, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " x " + std::to_string(c.members));
    // Each round starts with an empty record, so the count of two below is this round's group and
    // drive alone.
    sink_->clear();
    auto dg = make_group(1, c.mode, c.members, handle_, 0, c.offline, c.forced);
    ASSERT_EQ(dg->start(), 0);
    KavriVirtualDrive vd(dg.get(), vd_record(1, 3, "0123456789ABCDEF", 1000), handle_);
    // The record said offset 0. Start must send 96, which shows that it takes the offset from the
    // drive object as it stands and not from the record it was built from.
    vd.block_offset = 96;
    ASSERT_EQ(vd.start(), 0);
    EXPECT_TRUE(vd.started);
    const auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, sim::raiddrv::kDgCreate);
    EXPECT_EQ(got[1].code, sim::raiddrv::kVdCreate);
    EXPECT_EQ(got[1].error, 0u);
    ASSERT_EQ(got[1].payload.size(), 392u);
    sim::DecodedVdCreate d;
    ASSERT_TRUE(sim::decode_vd_create(got[1].payload, &d));
    EXPECT_EQ(d.start_block, 96u);
    EXPECT_EQ(d.blocks, 1000u);
    EXPECT_EQ(d.dg_id, 1u);
    EXPECT_EQ(d.vd_id, 3u);
    EXPECT_EQ(d.optimal, c.optimal);
    EXPECT_EQ(d.transfer_kib, c.transfer_kib);
    EXPECT_EQ(d.transfer_shift, c.shift);
    EXPECT_EQ(d.data_minus_one, c.data_minus_one);
    EXPECT_EQ(d.redundant, c.redundant);
    EXPECT_EQ(d.reserved, 0);
    // The field is inverted: 1 means that no member is forced. The two forced cases pick member 31
    // of 32 and member 0 of 32, so a search that missed either end of the member list would fail
    // here.
    EXPECT_EQ(d.no_forced_dblfw, c.forced < 0 ? 1 : 0);
    // Identity: the NQN up to its NUL, the texts padded with blanks.
    EXPECT_TRUE(d.nqn_terminated);
    EXPECT_EQ(d.nqn, "nqn.2021-01.com.kavrilabs:SER00010123456789ABCDEF");
    // The widths are those of the NVMe identify fields: 7 + 33 = 40 for the model, 16 + 4 = 20 for
    // the serial and 4 + 4 = 8 for the firmware revision.
    EXPECT_EQ(d.model, "SER0001" + std::string(33, ' '));
    EXPECT_EQ(d.serial, "0123456789ABCDEF    ");
    EXPECT_EQ(d.fw_rev, "0.01    ");
    EXPECT_EQ(sink_->vd(1, 3).state, Word::kActive);
    // The drive has to stop before its group, because a group that still has a drive refuses to
    // stop.
    ASSERT_EQ(vd.stop(), 0);
    ASSERT_EQ(dg->stop(), 0);
    EXPECT_TRUE(sink_->active_groups().empty());
  }
}

TEST_F(VirtualDriveTest, IdentifiersCarryTheOrganisationAndTheSerial) {
  const auto& o = kVdOrganisationId;
  struct Case {
    const char* serial;
    std::array<uint8_t, 8> eui64;
    std::array<uint8_t, 16> nguid;
  };
  // The serial is read as eight bytes. The EUI-64 is the three organisation bytes and the serial's
  // low five. The NGUID ends with those same eight bytes and holds the serial's high three in
  // bytes 5 to 7, so no part of the serial is lost: 0123456789ABCDEF puts 01 23 45 there and 67 89
  // AB CD EF at the end.
  const Case cases[] = {
      {"000000000000000F",
       {o[0], o[1], o[2], 0, 0, 0, 0, 0x0F},
       {0x00, 0xAB, 0xCD, 0xEF, 0, 0, 0, 0, o[0], o[1], o[2], 0, 0, 0, 0, 0x0F}},
      {"FFFFFFFFFFFFFFFF",
       {o[0], o[1], o[2], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0x00, 0xAB, 0xCD, 0xEF, 0, 0xFF, 0xFF, 0xFF, o[0], o[1], o[2], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"0123456789ABCDEF",
       {o[0], o[1], o[2], 0x67, 0x89, 0xAB, 0xCD, 0xEF},
       {0x00, 0xAB, 0xCD, 0xEF, 0, 0x01, 0x23, 0x45, o[0], o[1], o[2], 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
  };
  // The mask also covers bit 0, which must be clear because it would mark a group address; bit 1
  // is the locally administered one.
  EXPECT_EQ(o[0] & 0x0F, 0x02) << "locally administered";
  auto dg = make_group(0, kvapi::DGM_RAID1, 2, handle_);
  ASSERT_EQ(dg->start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    // This drops the recorded requests but not the group's state word: the group was started once
    // above the loop, and each drive can still start in it.
    sink_->clear();
    KavriVirtualDrive vd(dg.get(), vd_record(0, 0, c.serial), handle_);
    ASSERT_EQ(vd.start(), 0);
    sim::DecodedVdCreate d;
    ASSERT_TRUE(sim::decode_vd_create(sent().at(0).payload, &d));
    EXPECT_EQ(d.eui64, c.eui64);
    EXPECT_EQ(d.nguid, c.nguid);
    ASSERT_EQ(vd.stop(), 0);
  }
  // A serial that is no hexadecimal number yields no identifiers: nothing is sent.
  sink_->clear();
  // The length is the usual 16 characters and only the last two are no hexadecimal digits, so it
  // is the digits that start refuses with -22.
  KavriVirtualDrive bad(dg.get(), vd_record(0, 1, "12345678901234XY"), handle_);
  EXPECT_EQ(bad.start(), -22);
  EXPECT_FALSE(bad.started);
  EXPECT_TRUE(sent().empty());
}

// Resume carries the key and the group's optimal flag; an inactive or zero-initialising
// group gets nothing from start or resume; stop of a drive not started sends nothing.
TEST_F(VirtualDriveTest, ResumeAndTheRequestsThatAreNotSent) {
  auto dg = make_group(2, kvapi::DGM_RAID5, 4, handle_);
  ASSERT_EQ(dg->start(), 0);
  KavriVirtualDrive vd(dg.get(), vd_record(2, 5, "00000000000000AA"), handle_);
  // The key is the group id in the upper 16 bits and the drive id in the lower: 2 << 16 | 5.
  EXPECT_EQ(vd.vd_key, 0x20005u);
  EXPECT_EQ(vd.resume(), 0) << "not started";
  EXPECT_EQ(vd.stop(), 0) << "not started";
  ASSERT_EQ(vd.start(), 0);
  EXPECT_EQ(vd.start(), 0) << "already started";
  // Clearing here leaves out the creation of group and drive, so the two requests counted below
  // are the two resumes.
  sink_->clear();

  ASSERT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  ASSERT_EQ(vd.resume(), 0);
  // The group keeps its state as a stored value. Changing a member has to be followed by
  // update_state, which works the state out again; one of four RAID5 members missing makes it
  // degraded.
  std::static_pointer_cast<MemberDrive>(dg->members[1])->state = kvapi::PDS_OFFLINE;
  dg->update_state();
  ASSERT_EQ(dg->state, kvapi::DGS_DEGRADED);
  ASSERT_EQ(vd.resume(), 0);
  auto got = sent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, sim::raiddrv::kVdResume);
  // The low 32 bits carry the key and bit 32 the optimal flag. The first resume ran in an optimal
  // group and has the bit set; the second ran in a degraded one and sends the bare key.
  EXPECT_EQ(sim::raiddrv::get64(got[0].payload.data()), 0x0000000100020005u);
  EXPECT_EQ(sim::raiddrv::get64(got[1].payload.data()), 0x20005u);
  EXPECT_EQ(sink_->vd(2, 5).group_optimal, 0u);

  // Zero-initialising, then offline: start and resume return 0 and send nothing.
  KavriVirtualDrive other(dg.get(), vd_record(2, 6, "00000000000000AB"), handle_);
  sink_->clear();
  // The group is still degraded here, a state in which resume was sent a moment ago, so the flag
  // alone holds the requests back.
  dg->flags |= kvapi::DGF_ZERO_INIT;
  EXPECT_EQ(vd.resume(), 0);
  EXPECT_EQ(other.start(), 0);
  // The flag is cleared before the members go offline, so that in the second half the offline
  // state is the only thing that can hold the requests back.
  dg->flags &= ~uint32_t{kvapi::DGF_ZERO_INIT};
  for (int i = 0; i < 4; ++i) std::static_pointer_cast<MemberDrive>(dg->members[i])->state = kvapi::PDS_OFFLINE;
  dg->update_state();
  ASSERT_EQ(dg->state, kvapi::DGS_OFFLINE);
  EXPECT_EQ(vd.resume(), 0);
  EXPECT_EQ(other.start(), 0);
  EXPECT_FALSE(other.started);
  EXPECT_TRUE(sent().empty());
  // Stop has no such condition: a drive that was started can be stopped even though its group is
  // offline by now.
  EXPECT_EQ(vd.stop(), 0);
  EXPECT_FALSE(vd.started);
}

// The state words refuse what the miniport would: the wrappers' -5, nothing changed.
TEST_F(VirtualDriveTest, RefusedRequestsLeaveTheDriveAsItWas) {
  auto dg = make_group(3, kvapi::DGM_RAID0, 2, handle_);
  KavriVirtualDrive vd(dg.get(), vd_record(3, 0, "0000000000000001"), handle_);
  EXPECT_EQ(vd.start(), -5) << "the group is not in the miniport";
  EXPECT_FALSE(vd.started);
  ASSERT_EQ(dg->start(), 0);
  // A group does not take a second start as done, unlike a drive, whose second start returns 0 in
  // the test above.
  EXPECT_EQ(dg->start(), -5) << "created twice";
  ASSERT_EQ(vd.start(), 0);
  EXPECT_EQ(dg->stop(), -5) << "a group with a drive";
  EXPECT_EQ(sink_->dg_state(3), Word::kActive);
  // Another drive of the same id (a second object) is refused and stays not started.
  KavriVirtualDrive twin(dg.get(), vd_record(3, 0, "0000000000000001"), handle_);
  // `started` belongs to the object and not to the id. The twin's own flag is false, so its start
  // is not cut short as a repeated start of `vd` would be; it is refused because key 0x30000 is
  // already active.
  EXPECT_EQ(twin.start(), -5);
  EXPECT_FALSE(twin.started);
  // The direct ioctl removes the drive from the state words but leaves vd.started true, so the
  // stop that follows still sends its request and is refused.
  ASSERT_EQ(ioctl_vd_destroy(handle_, vd.vd_key), 0);  // taken away behind its back
  EXPECT_EQ(vd.stop(), -5);
  EXPECT_TRUE(vd.started) << "a failed stop keeps the drive started";
}

TEST_F(VirtualDriveTest, MovingIntoTheMapKeepsIdentityAndResetsState) {
  auto dg = make_group(0, kvapi::DGM_RAID1, 2, handle_);
  KavriVirtualDrive cache(dg.get(), vd_record(0, 1, "0000000000000002"), handle_);
  KavriVirtualDrive vd(dg.get(), vd_record(0, 0, "0000000000000001", 512), handle_);
  // These are set by hand, with nothing sent, only to give each field a value other than its
  // default; otherwise the reset could not be told from a field that was never touched.
  vd.started = true;
  vd.exported = 1;
  vd.cache_vd = &cache;
  vd.cache_active = true;
  std::map<int32_t, KavriVirtualDrive> vds;
  // The move takes the identity along and drops the run-time state. Drives therefore have to be in
  // their final place before they are started or linked to a cache, or that state is lost.
  vds.emplace(0, std::move(vd));
  const KavriVirtualDrive& stored = vds.at(0);
  EXPECT_EQ(stored.dg, dg.get());
  EXPECT_EQ(stored.vd_key, 0u);
  EXPECT_EQ(stored.block_num, 512u);
  EXPECT_EQ(stored.serial, "0000000000000001");
  EXPECT_EQ(stored.uuid, 0x1234u);
  EXPECT_EQ(stored.handle, handle_);
  EXPECT_FALSE(stored.started);
  EXPECT_EQ(stored.exported, 0u);
  EXPECT_EQ(stored.cache_vd, nullptr);
  EXPECT_EQ(stored.cache_user, nullptr);
  EXPECT_FALSE(stored.cache_active);
}

// The configuration's virtual-drive records: the lowest free id, the identity texts and the
// NQN, and what save_vd and save_dg copy back.
TEST_F(VirtualDriveTest, ConfigurationRecordsOfTheGroupAndItsDrives) {
  KavriConfig config;
  auto dg = make_group(1, kvapi::DGM_RAID5, 3, handle_);
  // Indexing creates the entry for group 1. Ids 0 and 1 are then taken by hand, which makes 2 the
  // lowest free one for add_vd.
  auto& vds = *(*config.record().mutable_dg_map())[1].mutable_virtual_drives_map();
  vds[0].set_vd_id(0);
  vds[1].set_vd_id(1);
  kvapi::VirtualDriveConfig* r = config.add_vd(*dg, 96, 5000);
  ASSERT_NE(r, nullptr);
  // The pointer is to the stored record and not to a copy, which is why the effect of the save_vd
  // calls below can be read through `r`.
  EXPECT_EQ(r, &config.record().dg_map().at(1).virtual_drives_map().at(2));
  EXPECT_EQ(r->vd_id(), 2);
  EXPECT_EQ(r->dg_id(), 1);
  EXPECT_EQ(r->block_offset(), 96u);
  EXPECT_EQ(r->block_num(), 5000u);
  EXPECT_EQ(r->model(), "SER0001");
  EXPECT_EQ(r->fw_rev(), "0.01");
  EXPECT_EQ(r->cache_dg_vd_id(), -1);
  // The low six bits of the uuid hold the drive id, here 2.
  EXPECT_EQ(r->uuid() & 0x3F, 2u);
  EXPECT_EQ(r->serial(), dg->make_vd_serial(2, 5000));
  EXPECT_EQ(r->nqn(), "nqn.2021-01.com.kavrilabs:SER0001" + r->serial());
  EXPECT_EQ(std::string(kVdNqnPrefix).size(), 26u);

  // The record builds a drive that starts with exactly that identity.
  ASSERT_EQ(dg->start(), 0);
  KavriVirtualDrive vd(dg.get(), *r, handle_);
  ASSERT_EQ(vd.start(), 0);
  sim::DecodedVdCreate d;
  // The group's creation was recorded just before, so the drive's is the last request and not the
  // first.
  ASSERT_TRUE(sim::decode_vd_create(sent().back().payload, &d));
  EXPECT_EQ(d.nqn, r->nqn());
  EXPECT_EQ(d.serial, r->serial() + "    ");

  KavriVirtualDrive cache(dg.get(), vd_record(1, 3, "0000000000000003"), handle_);
  vd.cache_vd = &cache;
  vd.exported = 1;
  config.save_vd(vd);
  // A cache link is stored as the cache drive's key, 1 << 16 | 3. No cache is stored as -1 and not
  // as 0, because 0 is a real key, that of drive 0 in group 0.
  EXPECT_EQ(r->cache_dg_vd_id(), 0x10003);
  EXPECT_TRUE(r->exported());
  vd.cache_vd = nullptr;
  config.save_vd(vd);
  EXPECT_EQ(r->cache_dg_vd_id(), -1);

  // All three values are changed on the group object after its record was made, so finding them in
  // the record proves that save_dg copied them. The members' GUIDs go along, keyed by member
  // index.
  dg->flags = kvapi::DGF_DIRTY;
  dg->sync_pos = 1234;
  dg->rebuild_speed = kvapi::RBS_NORMAL;
  config.save_dg(*dg);
  const auto& stored = config.record().dg_map().at(1);
  EXPECT_EQ(stored.flags(), static_cast<uint32_t>(kvapi::DGF_DIRTY));
  EXPECT_EQ(stored.sync_pos(), 1234u);
  EXPECT_EQ(stored.rebuild_speed(), kvapi::RBS_NORMAL);
  ASSERT_EQ(stored.physical_drives_map().size(), 3u);
  EXPECT_EQ(stored.physical_drives_map().at(2), dg->members[2]->guid);
  EXPECT_EQ(stored.virtual_drives_map().size(), 3u) << "the drives' records stay";
  ASSERT_EQ(vd.stop(), 0);
}

// A scripted dmsetup: each run's command line is kept, and its answer is chosen by the
// sub-command.
class Dmsetup {
 public:
  // The registered callback holds a pointer to this object, so dmsetup must not be run any more
  // once the object is gone.
  explicit Dmsetup(sim::Machine& m) {
    m.programs().add("dmsetup", sim::FakeProgram{"", 0, [this](sim::ProgramRun& run) {
                                                   std::lock_guard<std::mutex> lock(mutex_);
                                                   lines_.push_back(run.command_line);
                                                   const std::string& c = run.command_line;
                                                   // The blanks on both sides make sure that a whole
                                                   // sub-command is matched and not part of a path. A
                                                   // `message` command matches neither test and leaves
                                                   // the output as it was.
                                                   if (c.find(" status ") != std::string::npos) run.output = status_;
                                                   if (c.find(" info ") != std::string::npos) run.output = info_;
                                                 }});
  }
  // Both answers are replaced at once, so passing an empty text for one of them clears it. The
  // command lines kept so far stay.
  void answer(std::string status, std::string info) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = std::move(status);
    info_ = std::move(info);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string status_;
  std::string info_;
};

TEST_F(VirtualDriveTest, StripeCacheCommandsThroughDmsetup) {
  Dmsetup dmsetup(machine_.machine());
  auto dg = make_group(1, kvapi::DGM_RAID5, 3, handle_);
  ASSERT_EQ(dg->start(), 0);
  KavriVirtualDrive vd(dg.get(), vd_record(1, 0, "0000000000000010"), handle_);
  KavriVirtualDrive cache(dg.get(), vd_record(1, 1, "0000000000000011"), handle_);
  // -1 is no possible progress, so it shows whether a call wrote its result.
  float progress = -1;
  EXPECT_EQ(vd.flush_progress(&progress), 0);
  EXPECT_EQ(progress, 1.0f) << "no cache: everything is flushed";
  // The link goes both ways: the drive finds its cache through cache_vd, and the cache finds the
  // drive whose mapping it belongs to through cache_user.
  vd.cache_vd = &cache;
  cache.cache_user = &vd;

  struct Row {
    const char* status;
    int result;
    float progress;
  };
  // Progress is the last number divided by the one before it, 25 / 100 = 0.25. A missing last
  // number and a total of 0 both give -22, so nothing is divided by zero, and the caller's
  // progress keeps its -1.
  const Row rows[] = {
      {"0 8192 stripecache 2 100 25\n", 0, 0.25f},
      {"0 8192 stripecache 2 100\n", -22, -1},
      {"0 8192 stripecache 2 0 0\n", -22, -1},
      {"0 8192 stripecache 2 40 40\n", 0, 1.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    dmsetup.answer(r.status, "");
    progress = -1;
    EXPECT_EQ(vd.flush_progress(&progress), r.result);
    EXPECT_EQ(progress, r.progress);
  }
  EXPECT_EQ(vd.start_cache_flush(), 0);

  // check: only an active mapping that dmsetup reports closed ("0") passes.
  ASSERT_EQ(vd.start(), 0);
  ASSERT_EQ(cache.start(), 0);
  EXPECT_EQ(vd.check(), 0) << "no mapping yet";
  vd.cache_active = true;
  // An empty or unreadable answer counts as in use, just like "1", so a mapping is never taken as
  // free on a failed query. -16 is -EBUSY.
  const std::pair<const char*, int> opens[] = {{"0\n", 0}, {"1\n", -16}, {"", -16}, {"open\n", -16}};
  for (const auto& [info, result] : opens) {
    dmsetup.answer("", info);
    EXPECT_EQ(vd.check(), result) << info;
    EXPECT_EQ(cache.check(), result) << "the cache asks about its user's mapping: " << info;
  }

  // Removal: an unfinished flush asks to try again; the removal itself is not offered
  // here, and the mapping stays recorded as active.
  dmsetup.answer("0 8192 stripecache 2 100 25\n", "");
  progress = -1;
  // The first argument decides whether an unfinished flush stands in the way. With true, 25 of 100
  // gives -11 (-EAGAIN) and the progress is handed out; with false the same answer from dmsetup is
  // no obstacle and the call gets as far as the removal.
  EXPECT_EQ(vd.remove_stripe_cache(true, &progress), -11);
  EXPECT_EQ(progress, 0.25f);
  EXPECT_EQ(vd.remove_stripe_cache(false), -130);
  EXPECT_TRUE(vd.cache_active);
  // The mapping is named after the group and drive ids. The cache has no path to show, only a
  // text.
  EXPECT_EQ(vd.display_devpath(), "/dev/mapper/dg1vd0");
  EXPECT_EQ(cache.display_devpath(), "= Stripe Cache =");

  // Entries 0 to 3 are the status runs of the four rows, 4 is the flush request and 5 the first
  // open query. The calls made with no cache linked and with no active mapping ran nothing, or
  // these positions would be shifted.
  const auto lines = dmsetup.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "dmsetup status /dev/mapper/dg1vd0");
  EXPECT_EQ(lines[4], "dmsetup message /dev/mapper/dg1vd0 0 cleaner");
  EXPECT_EQ(lines[5], "dmsetup info -c -o open --noheadings /dev/mapper/dg1vd0");
  ASSERT_EQ(vd.stop(), 0);
  ASSERT_EQ(cache.stop(), 0);
}

// The set-up waits for both disks; neither ever arrives here (no miniport behind the
// recording sink): six rounds a second apart on the machine clock, nothing written or run.
TEST_F(VirtualDriveTest, StripeCacheSetUpWaitsSixRoundsForAbsentDisks) {
  Dmsetup dmsetup(machine_.machine());
  auto dg = make_group(0, kvapi::DGM_RAID1, 2, handle_);
  ASSERT_EQ(dg->start(), 0);
  KavriVirtualDrive vd(dg.get(), vd_record(0, 0, "0000000000000001"), handle_);
  KavriVirtualDrive cache(dg.get(), vd_record(0, 1, "0000000000000002"), handle_);
  // The conditions are met one at a time, cache linked, drive started, cache started, so each -22
  // has a different cause.
  EXPECT_EQ(vd.setup_stripe_cache(true), -22) << "no cache linked";
  vd.cache_vd = &cache;
  cache.cache_user = &vd;
  EXPECT_EQ(vd.setup_stripe_cache(true), -22) << "not started";
  ASSERT_EQ(vd.start(), 0);
  EXPECT_EQ(vd.setup_stripe_cache(true), -22) << "cache not started";
  ASSERT_EQ(cache.start(), 0);
  EXPECT_EQ(vd.disk_path(), "N/A");

  // The time is read from the machine's own clock, so the difference can be compared exactly. Six
  // full seconds for six rounds means that the last round is followed by its wait as well. The
  // result, -19, is -ENODEV.
  const auto before = machine_->clock().uptime();
  EXPECT_EQ(vd.setup_stripe_cache(true), -19);
  EXPECT_EQ(machine_->clock().uptime() - before, std::chrono::seconds(6));
  EXPECT_FALSE(vd.cache_active);
  EXPECT_TRUE(dmsetup.lines().empty());
  ASSERT_EQ(vd.stop(), 0);
  ASSERT_EQ(cache.stop(), 0);
}

// Serves the first command that shows up on any queue of group `dg`.
void serve_one(lumport_test::TestEngine& engine, uint32_t dg, uint32_t queues) {
  // The deadline runs on real time, since the command comes from another thread; without it a
  // command that never arrives would hang the test.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Queue ids start at 1 because queue 0 is the admin queue in NVMe.
    for (uint32_t q = 1; q <= queues; ++q) {
      for (const auto& c : engine.fetch(dg, q, 0)) {
        EXPECT_TRUE(engine.transfer(c));
        engine.complete(dg, q, c.cid);
        return;
      }
    }
    std::this_thread::sleep_for(200us);
  }
  ADD_FAILURE() << "no command reached the queues of group " << dg;
}

// With the miniport loaded, a started drive becomes a disk found by its NQN; the three disk
// operations act on it.
TEST(VirtualDriveDiskTest, DiskOperationsOnTheDrivesOwnDisk) {
  sim::ScopedMachine m;
  auto loaded = sim::storport::loaded_lumport(m.machine());
  ASSERT_NE(loaded, nullptr);
  auto handle = open_kernel_interface();
  ASSERT_NE(handle, nullptr);
  auto dg = make_group(0, kvapi::DGM_RAID1, 2, handle);
  ASSERT_EQ(dg->start(), 0);
  constexpr uint64_t kBlocks = 64;
  KavriVirtualDrive vd(dg.get(), vd_record(0, 0, "00000000000000C1", kBlocks), handle);
  EXPECT_EQ(vd.disk_path(), "N/A");
  ASSERT_EQ(vd.start(), 0);
  // The disk shows up after start has returned, so the adapter has to come to rest before the
  // disks are counted.
  loaded->adapter->wait_idle();
  ASSERT_EQ(loaded->disks->disks().size(), 1u);
  const auto disk = loaded->disks->disks()[0];
  // The path is kept in a string of its own because disk_path() goes back to "N/A" once the drive
  // is stopped.
  const std::string path = vd.disk_path();
  EXPECT_EQ(path, sim::narrow(disk.physical_path));
  EXPECT_EQ(vd.display_devpath(), path);

  // The disk identifies itself as one of ours, by the drive's NQN.
  std::string wwid;
  std::string model;
  uint64_t size = 0;
  uint8_t flag = 1;
  ASSERT_EQ(scsi_get_dev_info(path, &wwid, &model, &size, &flag), 0);
  // The vendor field of a T10 designator is eight characters wide, hence three blanks after the
  // five letters.
  EXPECT_EQ(wwid, "t10.Kavri   " + vd.nqn) << "a T10 designator: vendor, then the NQN";
  EXPECT_EQ(size, kBlocks * 4096);

  // Cleaning deletes the layout: the first and the last five blocks become zeros.
  lumport_test::TestEngine engine(m.machine().memory());
  // The image is filled with a value other than zero, so that zeros found later can only come from
  // the cleaning.
  std::fill(engine.image().begin(), engine.image().end(), 0xAA);
  // clean_disk waits for its writes, and this thread is the one that completes them as the engine.
  // Called directly it would wait for itself.
  std::thread clean([&] { vd.clean_disk(); });
  const uint32_t queues = loaded->kernel->processors();
  // Two commands are expected, one for the blocks at the start and one for those at the end.
  serve_one(engine, 0, queues);
  serve_one(engine, 0, queues);
  clean.join();
  // With 64 blocks the cleared ranges are 0 to 4 and 59 to 63. The first byte of each range's
  // outer blocks is looked at, and block 5 must still hold the fill value.
  for (uint64_t b : {uint64_t{0}, uint64_t{4}, kBlocks - 5, kBlocks - 1}) EXPECT_EQ(engine.image()[b * 4096], 0) << b;
  EXPECT_EQ(engine.image()[5 * 4096], 0xAA);

  // Each query opens the disk anew, so the answer is the disk's own state and not something kept
  // with an earlier handle.
  auto control = [&](DWORD code, void* out, DWORD size) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, code, nullptr, 0, out, size, &returned, nullptr);
    CloseHandle(h);
    return ok;
  };
  vd.enable_disk_wb();
  DISK_CACHE_INFORMATION cache{};
  ASSERT_TRUE(control(IOCTL_DISK_GET_CACHE_INFORMATION, &cache, sizeof(cache)));
  EXPECT_TRUE(cache.WriteCacheEnabled);
  EXPECT_TRUE(cache.ReadCacheEnabled);

  // This comes last of the three operations: once the disk is read-only, writes such as those of
  // the cleaning are refused.
  vd.set_disk_readonly();
  GET_DISK_ATTRIBUTES attributes{};
  ASSERT_TRUE(control(IOCTL_DISK_GET_DISK_ATTRIBUTES, &attributes, sizeof(attributes)));
  EXPECT_EQ(attributes.Attributes, DISK_ATTRIBUTE_READ_ONLY);
  std::vector<uint8_t> block(4096, 1);
  EXPECT_EQ(dev_rw_at_offset(path, block.data(), 0, 4096, false), -5) << "read-only";

  ASSERT_EQ(vd.stop(), 0);
  // The disk also goes away after stop has returned, so the lookup has to wait for the adapter
  // again.
  loaded->adapter->wait_idle();
  EXPECT_EQ(vd.disk_path(), "N/A");
  // Without a disk the operations only log.
  vd.clean_disk();
  vd.enable_disk_wb();
  vd.set_disk_readonly();
  ASSERT_EQ(dg->stop(), 0);
}

}  // namespace
}  // namespace kavri
