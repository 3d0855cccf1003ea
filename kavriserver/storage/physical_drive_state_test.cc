// The drive's shared operations (state, markers, reset and disable, metadata check) on the
// simulated machine: the IPC page is the real DMA space's, events go to the real event
// database, and the drive's blocks live in a simulated namespace image.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/metadata.h"
#include "kavriserver/storage/namespace_drive_test_util.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

using testing::NamespaceDrive;

// A drive over a namespace image whose reset, disable, cache switch and removal are
// scripted and counted.
class ScriptedDrive : public NamespaceDrive {
 public:
  using NamespaceDrive::NamespaceDrive;

  // Call n takes entry n, so {-16, 0} is busy once and then succeeds.
  std::vector<int> reset_answers;    // one per call; 0 once used up
  std::vector<int> disable_answers;
  int reset_calls = 0;
  int disable_calls = 0;
  int removals = 0;
  int led_updates = 0;
  // The values passed to set_vwc in call order, so a test sees both whether the cache was switched
  // and to what.
  std::vector<int> vwc_sets;

  int do_reset() override { return next(reset_answers, reset_calls); }
  int do_disable() override { return next(disable_answers, disable_calls); }
  void update_led() override { ++led_updates; }
  int set_vwc(uint8_t enabled) override {
    vwc_sets.push_back(enabled);
    return 0;
  }
  // The instance is given up before the state update, so the change to missing cannot be published
  // in the old instance's entry of the IPC page.
  int hot_remove() override {
    ++removals;
    instance = -1;
    update_state(-1);
    return 0;
  }

 private:
  // Shared by reset and disable, each with its own list and counter. The counter also advances
  // once the list is used up, so it gives the real number of calls.
  static int next(const std::vector<int>& answers, int& calls) {
    const int answer = calls < static_cast<int>(answers.size()) ? answers[calls] : 0;
    ++calls;
    return answer;
  }
};

class DriveStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_util::bind_test_cc_events();
    handle_ = open_kernel_interface();
    ASSERT_TRUE(handle_);
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
    dma_ = DMASpace::create(handle_, gpu_);
    ASSERT_TRUE(dma_);
    // The service's view of the page is its host address; tests read back through this pointer
    // what the drives publish.
    ipc_ = reinterpret_cast<IPCPage*>(dma_->get_ipc_page().host_addr);
    ASSERT_NE(ipc_, nullptr);
    // 0xEE is a filler that no expected state or position equals, so an entry that was never
    // published cannot pass for one that was.
    std::memset(ipc_, 0xEE, sizeof(IPCPage));
    db_ = KavriEventDB::instance();
    ASSERT_TRUE(db_);
  }
  // The fixture drops its own reference to the database before the instance is released, and the
  // DMA space before the GPU.
  void TearDown() override {
    db_.reset();
    KavriEventDB::release_instance();
    dma_.reset();
    gpu_.reset();
  }

  // The state is put in as given, without update_state, so a new drive has published nothing,
  // recorded no event and counted no LED update. Tests rely on the instance being equal to pd_id:
  // drive 7 publishes in entry 7. No LED control is attached; the override counts the calls
  // instead.
  std::unique_ptr<ScriptedDrive> drive(int pd_id, int32_t state, uint32_t flags = 0, uint64_t sectors = 4096,
                                       int pd_type = kvapi::PDT_NVME_PCI) {
    auto d = std::make_unique<ScriptedDrive>(NamespaceDrive::record(pd_id, pd_type, flags), sectors, state);
    d->handle = handle_;
    d->dma = dma_;
    d->gpu = gpu_;
    d->ipc = ipc_;
    return d;
  }

  // The events recorded so far: code and keys.
  std::vector<std::pair<uint64_t, std::map<std::string, std::string>>> events() {
    std::vector<EventRow> rows;
    // The upper time bound is 2^63 - 1, the largest value that also fits a signed 64-bit integer.
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(db_->list_events(0, ~uint64_t{0} >> 1, 0, &rows), 0);
    std::vector<std::pair<uint64_t, std::map<std::string, std::string>>> out;
    for (const EventRow& row : rows) out.emplace_back(row.event_type, row.event_keys);
    return out;
  }

  // Members are destroyed in reverse order, so the machine outlives the handle, GPU, DMA space and
  // database declared after it.
  sim::ScopedMachine machine_{test_util::gpu_machine_description()};
  std::shared_ptr<KavriWinHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  IPCPage* ipc_ = nullptr;
  std::shared_ptr<KavriEventDB> db_;
};

// The state follows the flags, first matching rule first; missing is entered by hint -1
// and left only by hint 1. Every call publishes state and rebuild position for the GPU.
TEST_F(DriveStateTest, StateRuleUnderEachHint) {
  // The rows pin this order: disabled gives offline; used with error, failed; used with degraded,
  // rebuild; used alone, online. Without used, error gives unconfigured bad, hot spare gives hot
  // spare, and the rest is unconfigured good. Degraded counts only for a used drive, and hot spare
  // only for an unused one.
  constexpr uint32_t U = kvapi::PDF_USED, E = kvapi::PDF_ERROR, D = kvapi::PDF_DISABLED, G = kvapi::PDF_DEGRADED,
                     H = kvapi::PDF_HOTSPARE;
  struct Case {
    uint32_t flags;
    int32_t from;
    int32_t hint;
    int32_t expected;
  };
  const Case cases[] = {
      {D | U | E | G | H, kvapi::PDS_UNKNOWN, 0, kvapi::PDS_OFFLINE},
      {U | E | G, kvapi::PDS_ONLINE, 0, kvapi::PDS_FAILED},
      {U | G, kvapi::PDS_ONLINE, 0, kvapi::PDS_REBUILD},
      {U | H, kvapi::PDS_UNKNOWN, 0, kvapi::PDS_ONLINE},
      {E | H, kvapi::PDS_HOTSPARE, 0, kvapi::PDS_UNCONFIGURED_BAD},
      {H | G, kvapi::PDS_UNKNOWN, 0, kvapi::PDS_HOTSPARE},
      {0, kvapi::PDS_UNKNOWN, 0, kvapi::PDS_UNCONFIGURED_GOOD},
      {G, kvapi::PDS_UNKNOWN, 0, kvapi::PDS_UNCONFIGURED_GOOD},
      // Missing stays missing under hint 0 whatever the flags; hint 1 lets the flags decide.
      {U, kvapi::PDS_MISSING, 0, kvapi::PDS_MISSING},
      {U, kvapi::PDS_MISSING, 1, kvapi::PDS_ONLINE},
      {0, kvapi::PDS_MISSING, 1, kvapi::PDS_UNCONFIGURED_GOOD},
      {U, kvapi::PDS_ONLINE, -1, kvapi::PDS_MISSING},
      {D, kvapi::PDS_OFFLINE, 1, kvapi::PDS_OFFLINE},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    // The modulo keeps the instance inside the 32 entries of the IPC arrays if rows are added;
    // each of the present 13 rows has an entry of its own.
    auto d = drive(index % 32, c.from, c.flags);
    // A different position per row, so a value left by another row cannot satisfy the check. It is
    // published whatever the state, not only during a rebuild.
    d->rebuild_pos = 1000 + index;
    d->update_state(c.hint);
    EXPECT_EQ(d->state, c.expected);
    EXPECT_EQ(ipc_->pd_state[d->instance], static_cast<uint32_t>(c.expected));
    EXPECT_EQ(ipc_->rebuild_pos[d->instance], 1000u + index);
    ++index;
  }
}

// Change codes and their events: the old state's text travels with the new state's code;
// the hot-spare state records none and logs no warning or error, but still lights the LED.
TEST_F(DriveStateTest, ChangeCodesLightTheLedAndRecordEvents) {
  // Starting from unknown makes the first update a real change, with code 1: neither unknown nor
  // unconfigured good is active.
  auto d = drive(5, kvapi::PDS_UNKNOWN);
  // The steps run in order on one drive, and each starts from the state and flags the previous one
  // left. Marking the drive bad, for example, leaves it degraded, which is why marking it good
  // leads to a rebuild and not straight to online.
  struct Step {
    const char* what;
    // Returns int because the operations differ: set_marker can give negative codes, the others
    // give a uint8_t change code.
    std::function<int()> op;
    int code;
    int32_t state;
    int64_t event;  // -1: none
  };
  const Step steps[] = {
      {"first update", [&] { return d->update_state(0); }, 1, kvapi::PDS_UNCONFIGURED_GOOD, 10006},
      {"same again", [&] { return d->update_state(0); }, 0, kvapi::PDS_UNCONFIGURED_GOOD, -1},
      {"join", [&] { return d->join_dg(2, false); }, 2, kvapi::PDS_ONLINE, 10004},
      {"marker bad", [&] { return d->set_marker(kvapi::PDM_BAD); }, 3, kvapi::PDS_FAILED, 10001},
      {"marker good: degraded, so rebuild", [&] { return d->set_marker(kvapi::PDM_GOOD); }, 2, kvapi::PDS_REBUILD,
       10005},
      {"clear rebuild", [&] { return d->clear_rebuild(); }, 1, kvapi::PDS_ONLINE, 10004},
      {"leave", [&] { return d->leave_dg(); }, 3, kvapi::PDS_UNCONFIGURED_GOOD, 10006},
      {"hot spare", [&] {
         // The flag alone changes nothing; the state follows once update_state recomputes it.
         // Neither side of this change is active, hence code 1.
         d->flags |= kvapi::PDF_HOTSPARE;
         return d->update_state(0);
       }, 1, kvapi::PDS_HOTSPARE, -1},
      {"removed", [&] { return d->update_state(-1); }, 1, kvapi::PDS_MISSING, 10003},
  };
  // The event names the state before the step, so it is remembered here and moved on at the end of
  // each round.
  int32_t previous = d->state;
  test_util::LogCapture log;
  size_t expected_events = 0;
  int expected_leds = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.op(), s.code);
    EXPECT_EQ(d->state, s.state);
    // The LED follows the change code and not the event: the hot-spare step counts here although
    // it records none.
    if (s.code != 0) ++expected_leds;
    EXPECT_EQ(d->led_updates, expected_leds);
    const auto recorded = events();
    // The database keeps the events of all earlier steps, so its size is compared with a running
    // total and the newest row is taken from the end.
    if (s.event >= 0) {
      ++expected_events;
      ASSERT_EQ(recorded.size(), expected_events);
      EXPECT_EQ(recorded.back().first, static_cast<uint64_t>(s.event));
      EXPECT_EQ(recorded.back().second,
                (std::map<std::string, std::string>{{"pd_id", "5"}, {"st_old", pd_state_name(previous)}}));
    } else {
      EXPECT_EQ(recorded.size(), expected_events);
      // No event and no complaint about the missing one either.
      for (const auto& line : log.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text;
    }
    // Cleared for each step, so that a step is judged only by the lines it logged itself.
    log.clear();
    previous = d->state;
  }
  // Leaving the group undid the 2 that join_dg had stored.
  EXPECT_EQ(d->dg_id, -1);
}

TEST_F(DriveStateTest, MarkersAndRebuildBookkeeping) {
  auto d = drive(7, kvapi::PDS_UNKNOWN);
  // Joining with rebuild set puts the drive in rebuild from position 0; without it, a drive goes
  // straight to online.
  d->join_dg(1, true);
  EXPECT_EQ(d->state, kvapi::PDS_REBUILD);
  EXPECT_EQ(d->rebuild_pos, 0u);
  // The position reaches the IPC page at once, with no update_state in between.
  d->set_rebuild_pos(4242);
  EXPECT_EQ(ipc_->rebuild_pos[7], 4242u);

  // Going offline discards the progress of 4242: a later rebuild starts over from 0.
  EXPECT_EQ(d->set_marker(kvapi::PDM_OFFLINE), 3);
  EXPECT_EQ(d->rebuild_pos, 0u);
  EXPECT_EQ(d->set_marker(kvapi::PDM_OFFLINE), -1) << "twice";
  d->set_rebuild_pos(99);  // not rebuilding: nothing stored
  EXPECT_EQ(d->rebuild_pos, 0u);
  EXPECT_EQ(ipc_->rebuild_pos[7], 0u);
  // The drive returns to rebuild, not to online. That counts as active, hence code 2, and
  // clear_rebuild below still has a rebuild to end.
  EXPECT_EQ(d->set_marker(kvapi::PDM_ONLINE), 2);
  EXPECT_EQ(d->set_marker(kvapi::PDM_ONLINE), -1);
  EXPECT_EQ(d->set_marker(kvapi::PDM_GOOD), -1) << "no error to clear";
  EXPECT_EQ(d->set_marker(kvapi::PDM_UNKNOWN), -2);
  // Both the named unknown marker and a number outside the enumeration give -2, which stays
  // distinct from -1 for a known marker whose precondition fails.
  EXPECT_EQ(d->set_marker(9), -2);

  EXPECT_EQ(d->clear_rebuild(), 1);
  EXPECT_EQ(d->state, kvapi::PDS_ONLINE);
  // All ones means nothing is left to rebuild. It is one above kRebuildMissedWhileOut, so the two
  // values must not be mixed up.
  EXPECT_EQ(d->rebuild_pos, ~uint64_t{0});
  EXPECT_EQ(ipc_->rebuild_pos[7], ~uint64_t{0});
  // True means the drive is active and was left as it is.
  EXPECT_TRUE(d->mark_rebuild_if_inactive());
  EXPECT_FALSE(d->flags & kvapi::PDF_DEGRADED);

  // An unused drive marked bad stays unused: no degraded flag, unconfigured bad.
  auto spare = drive(8, kvapi::PDS_UNKNOWN);
  // Moves the drive from unknown to unconfigured good first, so the marker below starts from a
  // settled inactive state and gives code 1.
  spare->update_state(0);
  EXPECT_EQ(spare->set_marker(kvapi::PDM_BAD), 1);
  EXPECT_EQ(spare->state, kvapi::PDS_UNCONFIGURED_BAD);
  EXPECT_FALSE(spare->flags & kvapi::PDF_DEGRADED);
  // False means the drive was inactive and is now marked: degraded is set and the position goes to
  // 0, but the state waits for the next update.
  EXPECT_FALSE(spare->mark_rebuild_if_inactive());
  EXPECT_TRUE(spare->flags & kvapi::PDF_DEGRADED);
  EXPECT_EQ(spare->rebuild_pos, 0u);
  EXPECT_EQ(spare->state, kvapi::PDS_UNCONFIGURED_BAD) << "no state update";
}

// Only the arrays' own entries change: instance 31 is the last one written; an instance
// outside them writes nothing.
TEST_F(DriveStateTest, IpcBytesBeyondTheArraysAreUntouched) {
  // Taken before any drive publishes, so the comparison covers everything the calls below could
  // write.
  std::vector<uint8_t> before(sizeof(IPCPage));
  std::memcpy(before.data(), ipc_, sizeof(IPCPage));
  auto last = drive(31, kvapi::PDS_UNKNOWN);
  // Eight different bytes, so a partly written or reordered position would show.
  last->rebuild_pos = 0x1122334455667788ULL;
  last->update_state(0);
  auto outside = drive(1, kvapi::PDS_UNKNOWN);
  // Without a range check the position would land 256 bytes into rebuild_pos, just past its last
  // entry. All three operations that publish are tried.
  outside->instance = 32;
  outside->join_dg(0, true);
  outside->set_rebuild_pos(77);
  outside->clear_rebuild();

  std::vector<uint8_t> after(sizeof(IPCPage));
  std::memcpy(after.data(), ipc_, sizeof(IPCPage));
  // Entry 31 takes bytes 124 to 127 of the state array and, at eight bytes each, bytes 248 to 255
  // of the position array.
  const size_t state31 = offsetof(IPCPage, pd_state) + 31 * 4;
  const size_t pos31 = offsetof(IPCPage, rebuild_pos) + 31 * 8;
  for (size_t i = 0; i < after.size(); ++i) {
    if ((i >= state31 && i < state31 + 4) || (i >= pos31 && i < pos31 + 8)) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
  EXPECT_EQ(ipc_->pd_state[31], static_cast<uint32_t>(kvapi::PDS_UNCONFIGURED_GOOD));
  EXPECT_EQ(ipc_->rebuild_pos[31], 0x1122334455667788ULL);
}

// Only -16 is retried, and the third call is the last. Another code ends the attempts at once. The
// result is the code of the last call, and a final failure removes the drive.
TEST_F(DriveStateTest, ResetAndDisableRetryWhileBusyThenRemove) {
  struct Case {
    const char* name;
    std::vector<int> answers;
    int result;
    int calls;
    bool removed;
  };
  // In the third row the fourth answer, 0, is never reached: three busy answers already remove the
  // drive and return -16.
  const Case cases[] = {
      {"at once", {0}, 0, 1, false},
      {"busy twice", {-16, -16, 0}, 0, 3, false},
      {"busy three times", {-16, -16, -16, 0}, -16, 3, true},
      {"other failure", {-5}, -5, 1, true},
      {"busy then failure", {-16, -19}, -19, 2, true},
  };
  for (const bool reset : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reset ? "reset " : "disable ") + c.name);
      auto d = drive(3, kvapi::PDS_UNKNOWN, kvapi::PDF_VWC_OFF | kvapi::PDF_USED);
      // Brings the drive to online through its used flag, so a drive that was kept can be told
      // from a removed one, which ends missing.
      d->update_state(0);
      (reset ? d->reset_answers : d->disable_answers) = c.answers;
      EXPECT_EQ(reset ? d->reset() : d->disable(), c.result);
      EXPECT_EQ(reset ? d->reset_calls : d->disable_calls, c.calls);
      EXPECT_EQ(d->removals, c.removed ? 1 : 0);
      EXPECT_EQ(d->state, c.removed ? kvapi::PDS_MISSING : kvapi::PDS_ONLINE);
      // The cache is switched off again once, after the successful call and not after each
      // attempt. A removed drive gets no such call.
      EXPECT_EQ(d->vwc_sets, c.removed ? std::vector<int>{} : std::vector<int>{0}) << "cache off after success";
    }
  }
  auto missing = drive(4, kvapi::PDS_MISSING);
  // A failing answer is prepared so that a call reaching the device would show in the result; 0
  // proves it was skipped.
  missing->reset_answers = {-5};
  EXPECT_EQ(missing->reset(), 0);
  EXPECT_EQ(missing->disable(), 0);
  EXPECT_EQ(missing->reset_calls + missing->disable_calls, 0);

  // Without PDF_VWC_OFF a reset leaves the cache setting alone.
  auto cache_on = drive(4, kvapi::PDS_ONLINE);
  EXPECT_EQ(cache_on->reset(), 0);
  EXPECT_TRUE(cache_on->vwc_sets.empty());
}

TEST_F(DriveStateTest, FlushAndMetadataReadLimits) {
  auto d = drive(2, kvapi::PDS_ONLINE);
  EXPECT_EQ(d->flush(), 0);
  ASSERT_EQ(d->journal().size(), 1u);
  EXPECT_EQ(d->journal()[0].type, KAVRI_INTERNAL_IO_FLUSH);
  // The flush request carries a length of 4096 although it moves no data.
  EXPECT_EQ(d->journal()[0].length, 4096u);

  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t sectors;
    int block;
    uint64_t length;
    int result;
    bool reads;
  };
  // Two limits give -132: the block's own, 0x200000 bytes for the configuration, and the drive's
  // capacity. Seven sectors are 3584 bytes, less than the 4096 asked for; eight are exactly 4096
  // and pass. Length 0 succeeds without a request.
  const Case cases[] = {
      {"header", 0, 2048, KAVRI_META_HEADER, 4096, 0, true},
      {"config at its limit", 0, 8192, KAVRI_META_CONFIG, 0x200000, 0, true},
      {"legacy", kvapi::PDF_NO_METADATA, 2048, KAVRI_META_HEADER, 4096, -1, false},
      {"header too long", 0, 2048, KAVRI_META_HEADER, 4097, -132, false},
      {"config too long", 0, 8192, KAVRI_META_CONFIG, 0x200001, -132, false},
      {"length 0", 0, 2048, KAVRI_META_CONFIG, 0, 0, false},
      {"7 sectors", 0, 7, KAVRI_META_HEADER, 4096, -132, false},
      {"8 sectors", 0, 8, KAVRI_META_HEADER, 4096, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = drive(2, kvapi::PDS_ONLINE, c.flags, c.sectors);
    const std::string data(c.length, 'm');
    // Only rows that reach the device need content; in the others a write could itself be refused.
    if (c.reads) {
      ASSERT_EQ(r->write_metadata(c.block, data.data(), data.size()), 0);
    }
    // Counted after the write, so the difference below is the number of read requests alone.
    const size_t writes = r->journal().size();
    std::string out(c.length, '\0');
    EXPECT_EQ(r->read_metadata(c.block, out.data(), out.size()), c.result);
    const auto journal = r->journal();
    ASSERT_EQ(journal.size(), writes + (c.reads ? 1 : 0));
    if (!c.reads) continue;
    EXPECT_EQ(journal.back().type, KAVRI_INTERNAL_IO_READ);
    // With 2048 sectors the metadata area starts at byte 1048576, and the block's offset is added
    // to that.
    EXPECT_EQ(journal.back().offset, c.sectors * 512 + static_cast<uint64_t>(kMetaBlocks[c.block].offset));
    EXPECT_EQ(out, data);
  }
}

// A wipe zeroes 32 KiB from the start of the metadata area, on drives whose media may be
// written only.
TEST_F(DriveStateTest, WipeZeroesTheMetadataAreaOfGoodDrivesOnly) {
  for (const int32_t state : {kvapi::PDS_ONLINE, kvapi::PDS_HOTSPARE, kvapi::PDS_REBUILD,
                              kvapi::PDS_UNCONFIGURED_GOOD, kvapi::PDS_OFFLINE, kvapi::PDS_FAILED,
                              kvapi::PDS_MISSING, kvapi::PDS_UNCONFIGURED_BAD}) {
    SCOPED_TRACE(pd_state_name(state));
    auto d = drive(2, state);
    // One sector more than a wipe covers, 33280 bytes in all, so a write running past 32 KiB would
    // destroy an 'x'.
    const std::string filled(0x8000 + 512, 'x');
    const uint64_t area = d->sector_num * 512;
    // write_at looks at neither the state nor the end of the usable capacity, so the area can be
    // filled for every state, missing included. Its limit concerns only the length.
    ASSERT_EQ(d->write_at(filled.data(), area, filled.size()), 0);
    const size_t writes = d->journal().size();

    EXPECT_EQ(d->wipe_metadata(), 0);
    const bool good = pd_state_is_good(state);
    ASSERT_EQ(d->journal().size(), writes + (good ? 2 : 0)) << "the zeros, then a flush";
    const std::string after = d->read_bytes(area, filled.size());
    EXPECT_EQ(after.substr(0, 0x8000), good ? std::string(0x8000, '\0') : filled.substr(0, 0x8000));
    EXPECT_EQ(after.substr(0x8000), std::string(512, 'x')) << "nothing past 32 KiB";
  }
  auto failing = drive(3, kvapi::PDS_ONLINE);
  // The first request already fails, and the caller gets its code unchanged.
  failing->fault = [](const KAVRI_INTERNAL_IO_PARAM&) { return -5; };
  EXPECT_EQ(failing->wipe_metadata(), -5);
}

// A drive without a key asks its device nothing about locking; with one, a lock query that
// fails (no such drive in the driver) gives its code and nothing is unlocked.
TEST_F(DriveStateTest, SedUnlockWithoutKeyOrWithAFailedQuery) {
  auto d = drive(4, kvapi::PDS_ONLINE);
  d->instance = 0;
  // Setting up the fixture may have made such calls already, so the count is compared with this
  // starting value and not with zero.
  const size_t before = machine_->journal().calls("DeviceIoControl").size();
  EXPECT_EQ(d->sed_unlock(), 0);
  EXPECT_EQ(machine_->journal().calls("DeviceIoControl").size(), before);

  d->sed_key = "secret";
  EXPECT_EQ(d->sed_unlock(), -13);
  // The code came from a query that reached the driver, not from an early return.
  EXPECT_GT(machine_->journal().calls("DeviceIoControl").size(), before);
}

// ---- check_metadata ----

class CheckMetadataTest : public DriveStateTest {
 protected:
  // The two halves differ, so a check that swapped them would fail.
  static constexpr uint64_t kHigh = 0x1111222233334444ULL;
  static constexpr uint64_t kLow = 0x5555666677778888ULL;
  // The tests around it use 40 as an outdated save and 42 as a newer one.
  static constexpr uint64_t kEpoch = 41;

  // A stored configuration of `epoch` and the header that describes it.
  static std::string config_bytes(uint64_t epoch) {
    kvapi::KavriConfig record;
    record.set_config_epoch(epoch);
    record.set_uuid_high(kHigh);
    record.set_uuid_low(kLow);
    record.set_config_ver(4);
    return record.SerializeAsString();
  }
  static KavriMetaHeader header_for(const std::string& config) {
    KavriMetaHeader header;
    // The low half of the uuid comes first here, whereas check_metadata takes the high half first.
    build_meta_header(kLow, kHigh, config, 1700000000, &header);
    return header;
  }
  // An edited header needs a new checksum, or the check would stop at the checksum and never reach
  // the field under test.
  static void reseal(KavriMetaHeader& header) { header.header_crc = meta_crc32(&header, kMetaHeaderCrcBytes); }

  // An empty configuration leaves its block unwritten. A failed ASSERT in here leaves only this
  // helper, not the calling test.
  void store(ScriptedDrive& d, const KavriMetaHeader& header, const std::string& config) {
    ASSERT_EQ(d.write_metadata(KAVRI_META_HEADER, &header, sizeof(header)), 0);
    if (!config.empty()) {
      ASSERT_EQ(d.write_metadata(KAVRI_META_CONFIG, config.data(), config.size()), 0);
    }
  }
};

// One row per step of the check, one thing broken per row; the drive goes offline only
// where the metadata is foreign or unreadable.
TEST_F(CheckMetadataTest, OneRowPerStep) {
  struct Case {
    const char* name;
    // Runs before anything is stored, so it may change the header, the configuration or the
    // drive's fault hook.
    std::function<void(ScriptedDrive&, KavriMetaHeader&, std::string&)> edit;
    uint32_t flags;
    int32_t state;
    int result;
    bool offline;
  };
  auto nothing = [](ScriptedDrive&, KavriMetaHeader&, std::string&) {};
  const Case cases[] = {
      {"1 legacy", nothing, kvapi::PDF_NO_METADATA, kvapi::PDS_ONLINE, 0, false},
      {"2 not good", [](ScriptedDrive&, KavriMetaHeader& h, std::string&) { h.magic[0] = 'X'; }, 0,
       kvapi::PDS_FAILED, 0, false},
      {"3 header unreadable",
       [](ScriptedDrive& d, KavriMetaHeader&, std::string&) {
         // Writes still succeed; only reads fail.
         d.fault = [](const KAVRI_INTERNAL_IO_PARAM& r) { return r.type == KAVRI_INTERNAL_IO_READ ? -5 : 0; };
       },
       0, kvapi::PDS_ONLINE, -22, true},
      {"4 magic", [](ScriptedDrive&, KavriMetaHeader& h, std::string&) { h.magic[15] = '!'; }, 0, kvapi::PDS_ONLINE,
       -22, true},
      // A header that reads as zeros (never flushed, or the drive deallocated whole): no
      // metadata yet, which costs a drive holding no member's data nothing.
      {"4 zeros, unconfigured",
       [](ScriptedDrive&, KavriMetaHeader& h, std::string&) { std::memset(&h, 0, sizeof(h)); }, 0,
       kvapi::PDS_UNCONFIGURED_GOOD, -22, false},
      {"4 zeros, spare", [](ScriptedDrive&, KavriMetaHeader& h, std::string&) { std::memset(&h, 0, sizeof(h)); },
       kvapi::PDF_HOTSPARE, kvapi::PDS_HOTSPARE, -22, false},
      {"4 zeros, member", [](ScriptedDrive&, KavriMetaHeader& h, std::string&) { std::memset(&h, 0, sizeof(h)); },
       0, kvapi::PDS_ONLINE, -22, true},
      {"4 nearly zeros, unconfigured",
       [](ScriptedDrive&, KavriMetaHeader& h, std::string&) {
         std::memset(&h, 0, sizeof(h));
         // A single non-zero byte is enough: the header no longer counts as absent but as foreign,
         // and even an unconfigured drive goes offline.
         h.zero[4000] = 1;
       },
       0, kvapi::PDS_UNCONFIGURED_GOOD, -22, true},
      {"6 version",
       [](ScriptedDrive&, KavriMetaHeader& h, std::string&) {
         // Resealed, so the version is the only thing wrong.
         h.version = 2;
         reseal(h);
       },
       0, kvapi::PDS_ONLINE, -22, false},
      {"7 header checksum", [](ScriptedDrive&, KavriMetaHeader& h, std::string&) { h.header_crc ^= 1; }, 0,
       kvapi::PDS_ONLINE, -22, false},
      {"8 uuid high",
       [](ScriptedDrive&, KavriMetaHeader& h, std::string&) {
         h.uuid_high ^= 1;
         reseal(h);
       },
       0, kvapi::PDS_UNCONFIGURED_GOOD, -22, true},
      {"8 uuid low",
       [](ScriptedDrive&, KavriMetaHeader& h, std::string&) {
         h.uuid_low ^= 1;
         reseal(h);
       },
       0, kvapi::PDS_HOTSPARE, -22, true},
      {"9 config unreadable",
       [](ScriptedDrive& d, KavriMetaHeader&, std::string&) {
         d.fault = [](const KAVRI_INTERNAL_IO_PARAM& r) {
           // The header is read as 4096 bytes, so a read of another length is the configuration's.
           return r.type == KAVRI_INTERNAL_IO_READ && r.length != 4096 ? -5 : 0;
         };
       },
       0, kvapi::PDS_ONLINE, -22, true},
      {"9 config length above the block",
       [](ScriptedDrive&, KavriMetaHeader& h, std::string&) {
         // One byte above the configuration block's limit of 0x200000.
         h.config_len = 0x200001;
         reseal(h);
       },
       0, kvapi::PDS_ONLINE, -22, true},
      {"10 config checksum", [](ScriptedDrive&, KavriMetaHeader&, std::string& c) { c[c.size() - 1] ^= 1; }, 0,
       kvapi::PDS_ONLINE, -22, false},
      {"11 not a configuration",
       [](ScriptedDrive&, KavriMetaHeader& h, std::string& c) {
         // The header is rebuilt over these bytes, so length and checksum agree and only the
         // parsing can fail.
         c = std::string(40, '\xFF');
         h = header_for(c);
       },
       0, kvapi::PDS_ONLINE, -22, false},
      {"12 outdated",
       [](ScriptedDrive&, KavriMetaHeader& h, std::string& c) {
         // Intact but one save behind: refused, yet the drive stays in its state, since the data
         // is its own configuration and only old.
         c = config_bytes(kEpoch - 1);
         h = header_for(c);
       },
       0, kvapi::PDS_ONLINE, -22, false},
      {"13 newer",
       [](ScriptedDrive&, KavriMetaHeader& h, std::string& c) {
         c = config_bytes(kEpoch + 1);
         h = header_for(c);
       },
       0, kvapi::PDS_REBUILD, -22, false},
      {"14 current", nothing, 0, kvapi::PDS_ONLINE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An active state needs the used flag, or the next recomputation would contradict the state
    // the row starts from.
    const uint32_t used = pd_state_is_active(c.state) ? kvapi::PDF_USED : 0;
    auto d = drive(6, c.state, c.flags | used);
    std::string config = config_bytes(kEpoch);
    KavriMetaHeader header = header_for(config);
    c.edit(*d, header, config);
    // The fault is set aside while the metadata is stored, so it strikes only during the check. A
    // moved-from function has an unspecified value, hence the explicit null after it.
    auto fault = std::move(d->fault);
    d->fault = nullptr;
    store(*d, header, config);
    d->fault = std::move(fault);
    const int32_t state_before = d->state;

    EXPECT_EQ(d->check_metadata(kEpoch, kHigh, kLow), c.result);
    EXPECT_EQ((d->flags & kvapi::PDF_DISABLED) != 0, c.offline);
    EXPECT_EQ(d->state, c.offline ? kvapi::PDS_OFFLINE : state_before);
    if (c.offline) {
      // Taken offline by the check, a drive loses its rebuild position just as with the offline
      // marker.
      EXPECT_EQ(d->rebuild_pos, 0u);
    }
  }
}

// A header of an older server carries the length in bytes 16..23 and nothing else
// meaningful: no version, checksums or identity are checked, the epoch still is.
TEST_F(CheckMetadataTest, OldFormatSkipsVersionChecksumsAndIdentity) {
  // Epoch 41 matches and gives 0; 42 is newer and gives -22, but without taking the drive offline.
  for (const uint64_t epoch : {kEpoch, kEpoch + 1}) {
    auto d = drive(9, kvapi::PDS_ONLINE, kvapi::PDF_USED);
    const std::string config = config_bytes(epoch);
    KavriMetaHeader header{};
    std::memcpy(header.magic, kMetaMagic, sizeof(header.magic));
    header.old_config_len = config.size();
    // This value and the three after it would each be refused in a header of the current format.
    header.version = 77;
    header.uuid_high = 5;
    header.config_crc = 1;
    header.header_crc = 2;
    store(*d, header, config);
    EXPECT_EQ(d->check_metadata(kEpoch, kHigh, kLow), epoch == kEpoch ? 0 : -22);
    EXPECT_FALSE(d->flags & kvapi::PDF_DISABLED);
  }
}

// Lengths from the disk never size a buffer before the block limit refused them: a
// header claiming 2^63 bytes (old format) or 2^32 - 1 is refused, unread, and the drive
// goes offline. Under AddressSanitizer an allocation of that size would abort.
TEST_F(CheckMetadataTest, HugeLengthsAreRefusedWithoutAllocating) {
  for (const bool old_format : {true, false}) {
    SCOPED_TRACE(old_format ? "old format" : "current format");
    auto d = drive(10, kvapi::PDS_ONLINE, kvapi::PDF_USED);
    KavriMetaHeader header = header_for(config_bytes(kEpoch));
    if (old_format) {
      // The low 32 bits of 2^63 are zero, so a length narrowed to 32 bits before the limit check
      // would wrongly look small.
      header.old_config_len = uint64_t{1} << 63;
    } else {
      header.config_len = 0xFFFFFFFFu;
      // With a valid checksum the check gets as far as the length, which must be what it refuses.
      reseal(header);
    }
    // No configuration is stored, as the header must be refused before one is looked for.
    store(*d, header, "");
    const size_t before = d->journal().size();
    EXPECT_EQ(d->check_metadata(kEpoch, kHigh, kLow), -22);
    EXPECT_TRUE(d->flags & kvapi::PDF_DISABLED);
    const auto journal = d->journal();
    ASSERT_EQ(journal.size(), before + 1) << "only the header is read";
  }
}

// What a real save writes passes the check on the next start, whatever the drive type
// that carries it; a fake drive carries none and is skipped.
TEST_F(CheckMetadataTest, ASavedConfigurationIsCurrent) {
  KavriConfig config;
  config.record().set_uuid_high(kHigh);
  config.record().set_uuid_low(kLow);
  config.record().set_config_epoch(kEpoch);
  KavriConfig::PdMap pds;
  std::vector<ScriptedDrive*> drives;
  for (const int type : {kvapi::PDT_NVME_PCI, kvapi::PDT_SCSI, kvapi::PDT_NVME_FABRIC, kvapi::PDT_GENERIC_BLK}) {
    // The type also serves as pd_id, so each drive has its own instance. The map needs a
    // shared_ptr, and its entries keep the raw pointers in `drives` valid.
    std::shared_ptr<ScriptedDrive> d = drive(type, kvapi::PDS_ONLINE, kvapi::PDF_USED, 4096, type);
    drives.push_back(d.get());
    pds[d->guid] = d;
  }
  ASSERT_EQ(config.write(pds), 0);
  // Read back after the save, so the check compares with the epoch that the write left in the
  // record.
  const uint64_t epoch = config.record().config_epoch();
  for (ScriptedDrive* d : drives) {
    SCOPED_TRACE(d->pd_type);
    EXPECT_EQ(d->check_metadata(epoch, kHigh, kLow), 0);
    // Against a later epoch the same metadata is outdated: refused, but no reason to disable the
    // drive.
    EXPECT_EQ(d->check_metadata(epoch + 1, kHigh, kLow), -22);
    EXPECT_FALSE(d->flags & kvapi::PDF_DISABLED);
  }

  auto fake = drive(12, kvapi::PDS_ONLINE, kvapi::PDF_USED, 4096, kvapi::PDT_FAKE);
  // Any request would fail, so the 0 below, together with the empty journal, shows that the check
  // never touched the device.
  fake->fault = [](const KAVRI_INTERNAL_IO_PARAM&) { return -129; };
  EXPECT_EQ(fake->check_metadata(epoch, kHigh, kLow), 0);
  EXPECT_TRUE(fake->journal().empty());
  EXPECT_EQ(fake->state, kvapi::PDS_ONLINE);
}

}  // namespace
}  // namespace kavri
