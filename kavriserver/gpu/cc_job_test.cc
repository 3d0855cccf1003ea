// Consistency checks of the drive-group kernels on the CPU grid runner against simulated NVMe
// controllers: corruption planted on member images (a data block, P, Q, one mirror copy, two
// members of a row) is reported as the host decodes the event list (kind; offset in group
// blocks, RAID5/6 rows times the data width), fixed under auto-fix (every row consistent
// afterwards, RAID6 data rebuilt on the member it names) and left alone under stop-on-error,
// which reports the first and stops; the host's side of both handshakes (progress; fetch,
// then clear, of the event list) on a thread of its own loses no record, also with the list
// full; slot input checked.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/gpu/device_signals.h"
#include "kavriserver/gpu/dg_jobs.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/gpu/member_io.h"
#include "kavriserver/gpu/member_test_rig.h"
#include "kavriserver/gpu/raid_layout.h"
#include "kavriserver/gpu/raid_layout_decoder.h"
#include "kavriserver/gpu/raid_math.h"
#include "kavriserver/platform/kavri_handle.h"
#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/controller_test_util.h"

namespace kavri::gpu {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr int kDg = 1;
constexpr uint16_t kDgsOptimal = 2;
constexpr uint8_t kStop = 1, kFix = 2;
constexpr uint8_t kFound = 1, kResynced = 2, kRepaired = 3;

using test::LayoutDecoder;
using test_rig::Member;

// An event as the host's scheduler decodes a record: the kind and the group offset (RAID5/6
// rows multiplied by the data width).
struct Event {
  uint8_t kind;
  uint64_t offset;
  bool operator==(const Event&) const = default;
  bool operator<(const Event& o) const { return offset != o.offset ? offset < o.offset : kind < o.kind; }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{kind " << int{e.kind} << ", offset " << e.offset << "}";
}

// Bytes of a block: a stamp of (seed, block) in every 8 bytes.
void stamp(uint8_t* p, uint64_t seed, uint64_t block) {
  for (uint32_t i = 0; i < kBlock; i += 8) {
    const uint64_t v = seed * 0x9E3779B97F4A7C15ull ^ block << 20 ^ i;
    std::memcpy(p + i, &v, 8);
  }
}

class CcJobTest : public test_rig::KernelRigTest {
 protected:
  CcJobTest() : KernelRigTest({80, 76, 260, 256}) {}

  void SetUp() override {
    KernelRigTest::SetUp();
    gpu_ = GPUDevice::create(open_kernel_interface(), 0);
    ASSERT_TRUE(gpu_);
  }

  void TearDown() override {
    stop_run();
    gpu_.reset();
    members_.clear();
    std::free(page_);
  }

  void restart_fixture() {
    TearDown();
    SetUp();
    events_.clear();
    batches_.clear();
    completed_ = false;
    last_done_ = 0;
  }

  // An optimal group of n NVMe members (instances 0..n-1), its slot carrying `policy` from
  // `pos`; every member image consistent, data block b stamped with b.
  void make_group(uint16_t mode, uint32_t n, uint64_t block_num, uint8_t policy, uint64_t pos = 0,
                  uint32_t ns_blocks = 16 * 1024) {
    mode_ = mode;
    n_ = n;
    block_num_ = block_num;
    IPCDGSlot& slot = page_->dg_slots[kDg];
    slot.mode = mode;
    slot.member_count = static_cast<uint8_t>(n);
    slot.block_num = block_num;
    slot.state = kDgsOptimal;
    slot.rebuild_speed = 16;
    slot.sync_pos = pos;
    slot.cc_policy = policy;
    for (uint32_t m = 0; m < n; ++m) {
      Member mb;
      sim::NvmeControllerConfig cfg;
      cfg.serial = "KVCC" + std::to_string(m);
      cfg.start_thread = false;
      cfg.namespaces[0].blocks = ns_blocks;
      cfg.namespaces[0].lba_shift = 9;
      ASSERT_NO_FATAL_FAILURE(test_rig::make_nvme_member(mem_, cfg, kRigQueues, 64, &mb));
      slot.members[m].instance = static_cast<uint8_t>(m);
      slot.members[m].state = kPdStateOnline;
      slot.members[m].type_flags = 1 | 0x80;
      slot.members[m].qlen_lbashift = static_cast<uint8_t>(6 | 9 << 4);
      slot.members[m].nsid = 1;
      page_->rebuild_pos[m] = ~0ull;
      ASSERT_NO_FATAL_FAILURE(test_rig::put_nvme_member_records(static_cast<int>(m), mb));
      members_.push_back(std::move(mb));
    }
    ASSERT_NO_FATAL_FAILURE(test_rig::write_dg_queues(kDg, dgq_, doorbell(0), false));
    const LayoutDecoder dec(mode, n, block_num);
    total_ = sync_end_pos(mode, n, block_num, false);
    std::vector<uint8_t> buf(kBlock);
    const uint64_t rows = member_blocks(mode, n, block_num);
    for (uint64_t mb = 0; mb < rows; ++mb) {
      if (is_parity_mode(mode)) {
        ASSERT_NO_FATAL_FAILURE(write_parity_row(dec, mb));
        continue;
      }
      for (uint32_t m = 0; m < n; ++m) {
        const auto cell = dec.cell(m, mb);
        if (cell.block < 0) continue;
        stamp(buf.data(), 1, static_cast<uint64_t>(cell.block));
        ASSERT_NO_FATAL_FAILURE(write_block(m, mb, buf.data()));
      }
    }
  }

  void write_parity_row(const LayoutDecoder& dec, uint64_t row) {
    const uint32_t w = dec.width();
    std::vector<std::vector<uint8_t>> blocks(n_, std::vector<uint8_t>(kBlock));
    std::vector<uint8_t*> data(w);
    uint8_t* p = nullptr;
    uint8_t* q = nullptr;
    for (uint32_t m = 0; m < n_; ++m) {
      const auto cell = dec.cell(m, row);
      if (cell.block == LayoutDecoder::kP) p = blocks[m].data();
      if (cell.block == LayoutDecoder::kQ) q = blocks[m].data();
      if (cell.block >= 0) {
        stamp(blocks[m].data(), 1, static_cast<uint64_t>(cell.block));
        data[static_cast<uint64_t>(cell.block) % w] = blocks[m].data();
      }
    }
    ASSERT_EQ(raid::ref::generate(raid::Stripe{static_cast<int>(w), kBlock, data.data(), p, q}), 0);
    for (uint32_t m = 0; m < n_; ++m) ASSERT_NO_FATAL_FAILURE(write_block(m, row, blocks[m].data()));
  }

  void write_block(uint32_t m, uint64_t mb, const uint8_t* bytes) {
    std::vector<uint8_t> copy(bytes, bytes + kBlock);
    sim::NvmeCompletion done{};
    ASSERT_EQ(test_rig::member_block_io(*members_[m].ctrl, sim::nvme::kIoWrite, mb, copy.data(), &done), 0);
    ASSERT_EQ(done.status >> 1, 0);
  }

  std::vector<uint8_t> read_block(uint32_t m, uint64_t mb) {
    std::vector<uint8_t> bytes(kBlock);
    sim::NvmeCompletion done{};
    EXPECT_EQ(test_rig::member_block_io(*members_[m].ctrl, sim::nvme::kIoRead, mb, bytes.data(), &done), 0);
    EXPECT_EQ(done.status >> 1, 0);
    return bytes;
  }

  // Member block mb of member m holds other bytes from now on.
  void corrupt(uint32_t m, uint64_t mb) {
    std::vector<uint8_t> bytes(kBlock);
    stamp(bytes.data(), 99 + m, mb);
    write_block(m, mb, bytes.data());
  }

  // Member m of `row` by its role (a data index, or LayoutDecoder::kP / kQ).
  uint32_t member_of(uint64_t row, int64_t role) const {
    const LayoutDecoder dec(mode_, n_, block_num_);
    for (uint32_t m = 0; m < n_; ++m) {
      const auto cell = dec.cell(m, row);
      if (role < 0 ? cell.block == role : cell.block == static_cast<int64_t>(row * dec.width() + role)) return m;
    }
    ADD_FAILURE() << "no member of role " << role << " in row " << row;
    return 0;
  }

  void start() { start_run(); }

  void stop_run() {
    if (stream1_ == nullptr) return;
    ASSERT_NO_FATAL_FAILURE(test_rig::stop_kernels(page_, &stream1_, &stream2_, 2000, [this] { round(); }));
  }

  void round() {
    sim::gpu::step_round();
    for (Member& m : members_) m.ctrl->poll_once();
  }

  // The host's scheduler, one tick: a batch for the group is taken (fetched, decoded,
  // cleared, the mark set back); the progress read; done = total with no batch waiting
  // completes the check.
  void host_tick() {
    if (std::atomic_ref<int16_t>(page_->progress_dg).load() != kDg) return;
    if (std::atomic_ref<uint16_t>(page_->cc_events_ready).load() != 0) take_batch();
    const uint64_t done = std::atomic_ref<uint64_t>(page_->progress_done).load();
    const uint64_t total = std::atomic_ref<uint64_t>(page_->progress_total).load();
    ASSERT_EQ(total, total_);
    ASSERT_GE(done, last_done_);
    last_done_ = done;
    if (done == total && std::atomic_ref<uint16_t>(page_->cc_events_ready).load() == 0) completed_ = true;
  }

  void take_batch() {
    uint32_t count = 0;
    CCEventRecord* records = nullptr;
    ASSERT_EQ(fetch_event_list(*gpu_, &count, &records), 0);
    const uint64_t width = is_parity_mode(mode_) ? data_members(mode_, n_) : 1;
    for (uint32_t i = 0; i < count; ++i) {
      events_.push_back(Event{static_cast<uint8_t>(records[i] >> 56), (records[i] & ((1ull << 56) - 1)) * width});
    }
    batches_.push_back(count);
    ASSERT_EQ(clear_event_list(*gpu_, count), 0);
    std::atomic_ref<uint16_t>(page_->cc_events_ready).store(0, std::memory_order_release);
  }

  // Rounds with the host ticking until the check completes, or stops (a last record found).
  void run_check(int rounds = 30000) {
    for (int i = 0; i < rounds && !completed_; ++i) {
      round();
      ASSERT_NO_FATAL_FAILURE(host_tick());
      if (!events_.empty() && events_.back().kind == kFound) {
        // The check stops: a few more rounds show nothing more comes.
        for (int k = 0; k < 200; ++k) {
          round();
          ASSERT_NO_FATAL_FAILURE(host_tick());
        }
        return;
      }
    }
  }

  // Every row consistent: copies equal, parity as recomputed.
  void expect_consistent() {
    const LayoutDecoder dec(mode_, n_, block_num_);
    const uint64_t rows = member_blocks(mode_, n_, block_num_);
    if (mode_ == kModeRaid1) {
      for (uint64_t b = 0; b < rows; ++b) {
        const auto first = read_block(0, b);
        for (uint32_t m = 1; m < n_; ++m) ASSERT_EQ(read_block(m, b), first) << "block " << b << " member " << m;
      }
      return;
    }
    if (mode_ == kModeRaid10) {
      const uint64_t h = raid10_half(block_num_, n_);
      for (uint64_t u = 0; u < h; ++u) {
        for (uint32_t m = 0; m < n_; ++m) {
          ASSERT_EQ(read_block(m, u), read_block(n_ - 1 - m, h + u)) << "row " << u << " column " << m;
        }
      }
      return;
    }
    const uint32_t w = dec.width();
    for (uint64_t r = 0; r < rows; ++r) {
      std::vector<std::vector<uint8_t>> blocks(n_);
      std::vector<uint8_t*> data(w);
      uint8_t* p = nullptr;
      uint8_t* q = nullptr;
      for (uint32_t m = 0; m < n_; ++m) {
        blocks[m] = read_block(m, r);
        const auto cell = dec.cell(m, r);
        if (cell.block == LayoutDecoder::kP) p = blocks[m].data();
        if (cell.block == LayoutDecoder::kQ) q = blocks[m].data();
        if (cell.block >= 0) data[static_cast<uint64_t>(cell.block) % w] = blocks[m].data();
      }
      raid::CheckAccum acc;
      ASSERT_EQ(raid::ref::check(raid::Stripe{static_cast<int>(w), kBlock, data.data(), p, q}, &acc), 0);
      ASSERT_EQ(raid::finish(acc, static_cast<int>(w)).verdict, raid::Verdict::kConsistent) << "row " << r;
    }
  }

  std::shared_ptr<GPUDevice> gpu_;
  std::vector<Member> members_;
  uint16_t mode_ = 0;
  uint32_t n_ = 0;
  uint64_t block_num_ = 0;
  uint64_t total_ = 0;
  uint64_t last_done_ = 0;
  bool completed_ = false;
  std::vector<Event> events_;
  std::vector<uint32_t> batches_;
};

// A planted fault: member block `mblock` of the member holding `role` in `row` (RAID1/10: the
// member itself, role unused).
struct Plant {
  uint64_t row;
  int64_t role;      // data index, LayoutDecoder::kP or kQ; RAID1/10: the member
  bool restored;     // auto-fix gives the block its bytes back
};

struct CheckCase {
  const char* name;
  uint16_t mode;
  uint32_t n;
  uint64_t block_num;
  std::vector<Plant> plants;
  std::vector<Event> fixed;  // under auto-fix, in any order
  Event found;               // auto-fix: a last record found (kind 0: none)
  Event first;               // stop-on-error: the one record
};

TEST_F(CcJobTest, PlantedFaultsAreReportedAndFixedByPolicy) {
  constexpr int64_t kP = LayoutDecoder::kP, kQ = LayoutDecoder::kQ;
  // RAID10, four members: H = 400; block b's first copy on member b % 4 at b / 4, its second
  // on member 3 - b % 4 at 400 + b / 4.
  const std::vector<CheckCase> cases = {
      {"RAID1, one copy of two blocks", kModeRaid1, 3, 700,
       {{5, 2, true}, {300, 1, true}},
       {{kResynced, 5}, {kResynced, 300}}, {}, {kFound, 5}},
      {"RAID10, a second copy and a first copy's partner", kModeRaid10, 4, 1600,
       {{400 + 7, 3, true}, {400 + 290, 1, true}},
       {{kResynced, 7 * 4 + 0}, {kResynced, 290 * 4 + 2}}, {}, {kFound, 28}},
      {"RAID5, a data block, P, two members of a row", kModeRaid5, 4, 3 * 600,
       {{3, 1, false}, {280, kP, true}, {450, 0, false}, {450, 2, false}},
       {{kResynced, 3 * 3}, {kResynced, 280 * 3}, {kResynced, 450 * 3}}, {}, {kFound, 9}},
      {"RAID6, a data block, P, Q, then two members of a row", kModeRaid6, 5, 3 * 600,
       {{2, 1, true}, {270, kP, true}, {271, kQ, true}, {500, 0, false}, {500, kQ, false}},
       {{kRepaired, 2 * 3}, {kResynced, 270 * 3}, {kResynced, 271 * 3}}, {kFound, 500 * 3}, {kFound, 6}},
  };
  for (const CheckCase& c : cases) {
    for (uint8_t policy : {kStop, kFix}) {
      SCOPED_TRACE(std::string(c.name) + (policy == kFix ? ", auto-fix" : ", stop on error"));
      restart_fixture();
      ASSERT_NO_FATAL_FAILURE(make_group(c.mode, c.n, c.block_num, policy));
      std::vector<std::pair<uint32_t, uint64_t>> where;
      std::vector<std::vector<uint8_t>> before;
      for (const Plant& p : c.plants) {
        const uint32_t m = is_parity_mode(c.mode) ? member_of(p.row, p.role) : static_cast<uint32_t>(p.role);
        where.emplace_back(m, p.row);
        before.push_back(read_block(m, p.row));
        corrupt(m, p.row);
      }
      std::vector<std::vector<uint8_t>> planted;
      for (const auto& [m, mb] : where) planted.push_back(read_block(m, mb));
      start();
      ASSERT_NO_FATAL_FAILURE(run_check());
      if (policy == kStop) {
        // The first found, nothing else; the check stops where it was, nothing written.
        EXPECT_EQ(events_, std::vector<Event>{c.first});
        EXPECT_FALSE(completed_);
        EXPECT_EQ(page_->progress_dg, kDg);
        EXPECT_LT(page_->progress_done, total_);
        for (size_t i = 0; i < where.size(); ++i) EXPECT_EQ(read_block(where[i].first, where[i].second), planted[i]);
        continue;
      }
      std::vector<Event> got = events_;
      if (c.found.kind != 0) {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), c.found);
        got.pop_back();
        EXPECT_FALSE(completed_);
      } else {
        EXPECT_TRUE(completed_);
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.fixed);
      for (size_t i = 0; i < where.size(); ++i) {
        if (c.plants[i].restored) {
          EXPECT_EQ(read_block(where[i].first, where[i].second), before[i]) << "plant " << i;
        }
      }
      if (c.found.kind == 0) {
        ASSERT_NO_FATAL_FAILURE(expect_consistent());
      }
    }
  }
}

// The slot is host input: a start off a row is rounded down, one at the total completes at
// once (after a flush of what an auto-fix writes), one past it (all ones too) starts at 0; a policy above 2 stops at the first
// inconsistency and writes nothing. Where a check started shows in which planted row it finds.
TEST_F(CcJobTest, SlotInputIsCheckedNotTrusted) {
  struct Case {
    const char* name;
    uint64_t pos;
    uint8_t policy;
    std::vector<Event> events;
    bool completes;
  };
  // RAID5 of four, 40 rows (320 sectors a member); data corrupted in rows 1 and 30.
  const Case cases[] = {
      {"off a row", 13, kStop, {{kFound, 3}}, false},
      {"at a row past the first fault", 16, kStop, {{kFound, 90}}, false},
      {"at the total", 320, kStop, {}, true},
      {"past the total", 321, kStop, {{kFound, 3}}, false},
      {"all ones", ~0ull, kStop, {{kFound, 3}}, false},
      {"policy 3", 0, 3, {{kFound, 3}}, false},
      {"auto-fix past the first fault", 16, kFix, {{kResynced, 90}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_fixture();
    ASSERT_NO_FATAL_FAILURE(make_group(kModeRaid5, 4, 3 * 40, c.policy, c.pos));
    corrupt(member_of(1, 0), 1);
    corrupt(member_of(30, 2), 30);
    const auto row1 = read_block(member_of(1, LayoutDecoder::kP), 1);
    start();
    EXPECT_EQ(page_->progress_dg, kDg);
    EXPECT_EQ(page_->progress_total, 320u);
    ASSERT_NO_FATAL_FAILURE(run_check());
    EXPECT_EQ(events_, c.events);
    EXPECT_EQ(completed_, c.completes);
    // Only an auto-fix writes, and only the rows it checked.
    EXPECT_EQ(read_block(member_of(1, LayoutDecoder::kP), 1), row1);
    if (c.completes && c.policy == kFix) {
      EXPECT_GE(members_[0].ctrl->io_commands(kOpFlush), 1u);
    }
  }
}

// Records of a run that ends before the host takes them go out in the next run's check of the
// same group, which resumes from the published position: every fixed block reported once. The
// end is published only once the host has the last record.
TEST_F(CcJobTest, RecordsHeldAtTheEndOfARunAreSentByTheNext) {
  ASSERT_NO_FATAL_FAILURE(make_group(kModeRaid1, 2, 1500, kFix));
  std::vector<Event> want;
  for (uint64_t b = 3; b < 1500; b += 7) {
    corrupt(1, b);
    want.push_back(Event{kResynced, b});
  }
  start();
  // The host does not take the list: the check fills it and goes on holding records.
  for (int i = 0; i < 30000 && page_->progress_done < 600 * 8; ++i) round();
  ASSERT_GE(page_->progress_done, 600u * 8);
  ASSERT_EQ(page_->cc_events_ready, 1);
  stop_run();
  // The host's next run resumes from the published position.
  page_->dg_slots[kDg].sync_pos = page_->progress_done;
  last_done_ = page_->progress_done;
  start();
  // Still not taken: the check reaches its end but does not publish it while it holds records.
  for (int i = 0; i < 20000; ++i) round();
  EXPECT_LT(page_->progress_done, total_);
  ASSERT_NO_FATAL_FAILURE(run_check());
  EXPECT_TRUE(completed_);
  std::sort(events_.begin(), events_.end());
  EXPECT_EQ(events_, want);
  ASSERT_NO_FATAL_FAILURE(expect_consistent());
}

// The host's scheduler on a thread of its own, as the worker runs it: progress read as
// separate loads; a batch fetched, decoded, cleared, then the mark set back. It holds the
// first batch while the kernels go on: the check waits with the list's worth of records (more
// blocks are wrong than the list holds), then every record arrives once, in batches no larger
// than the list, and done = total comes only after the last of them.
TEST_F(CcJobTest, AHostThreadRacingTheKernelsLosesNoRecord) {
  constexpr uint64_t kBlocks = 9500;
  ASSERT_NO_FATAL_FAILURE(make_group(kModeRaid1, 2, kBlocks, kFix, 0, 80 * 1024));
  for (uint64_t b = 0; b < kBlocks; ++b) corrupt(1, b);
  std::atomic<bool> release{false}, stop{false}, complete{false};
  std::atomic<int> faults{0};
  std::atomic<size_t> taken_at_completion{0};
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> batches;
  std::thread host([&] {
    uint64_t last = 0;
    while (!stop.load() && !complete.load()) {
      if (std::atomic_ref<int16_t>(page_->progress_dg).load() != kDg) continue;
      // The first batch is held until the test lets go.
      if (std::atomic_ref<uint16_t>(page_->cc_events_ready).load() != 0 && release.load()) {
        uint32_t count = 0;
        CCEventRecord* records = nullptr;
        if (fetch_event_list(*gpu_, &count, &records) != 0) {
          faults.fetch_add(1);
          continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
          if ((records[i] >> 56) != kResynced) faults.fetch_add(1);
          offsets.push_back(records[i] & ((1ull << 56) - 1));
        }
        batches.push_back(count);
        if (clear_event_list(*gpu_, count) != 0) faults.fetch_add(1);
        std::atomic_ref<uint16_t>(page_->cc_events_ready).store(0, std::memory_order_release);
      }
      const uint64_t done = std::atomic_ref<uint64_t>(page_->progress_done).load();
      const uint64_t total = std::atomic_ref<uint64_t>(page_->progress_total).load();
      if (total != kBlocks * 8 || done > total || done < last) faults.fetch_add(1);
      last = done;
      if (done == total && std::atomic_ref<uint16_t>(page_->cc_events_ready).load() == 0) {
        taken_at_completion.store(offsets.size());
        complete.store(true);
      }
    }
  });
  start();
  // Rounds until the kernels have posted a batch and filled what they hold behind it.
  int i = 0;
  for (; i < 200000 && std::atomic_ref<uint16_t>(page_->cc_events_ready).load() == 0; ++i) round();
  for (int k = 0; k < 20000; ++k) round();
  EXPECT_LT(std::atomic_ref<uint64_t>(page_->progress_done).load(), kBlocks * 8);
  release.store(true);
  for (; i < 400000 && !complete.load(); ++i) round();
  stop.store(true);
  host.join();
  EXPECT_TRUE(complete.load());
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(taken_at_completion.load(), kBlocks);
  ASSERT_FALSE(batches.empty());
  EXPECT_LE(*std::max_element(batches.begin(), batches.end()), kCcEventCapacity);
  EXPECT_GT(*std::max_element(batches.begin(), batches.end()), kCcEventCapacity - 300);
  std::sort(offsets.begin(), offsets.end());
  ASSERT_EQ(offsets.size(), kBlocks);
  for (uint64_t b = 0; b < kBlocks; ++b) ASSERT_EQ(offsets[b], b);
  ASSERT_NO_FATAL_FAILURE(expect_consistent());
}

// A RAID6 with a member missing is still checked: the missing block is rebuilt from the
// others and the parity left is checked. That parity shows a row wrong but not which block
// is: under auto-fix too the row is reported found and nothing is written, whichever block
// was planted (Q where the missing member holds data, P where it holds Q, a data block where
// it holds P). No row is reported where only the missing member differs.
TEST_F(CcJobTest, ARaid6WithAMemberOutReportsWhatItCannotLocate) {
  constexpr uint32_t kOut = 2;
  // Row r: P on member 4 - r % 5, Q after it; member 2 holds Q in rows r % 5 == 3, P in rows
  // r % 5 == 2 and data in rows r % 5 == 0.
  struct Case {
    const char* name;
    uint64_t row;
    int64_t role;
    int64_t out_role;  // what the member out holds in the row
  };
  const Case cases[] = {
      {"Q wrong, the member out holds data", 10, LayoutDecoder::kQ, 0},
      {"P wrong, the member out holds Q", 13, LayoutDecoder::kP, LayoutDecoder::kQ},
      {"data wrong, the member out holds P", 12, 1, LayoutDecoder::kP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_fixture();
    ASSERT_NO_FATAL_FAILURE(make_group(kModeRaid6, 5, 3 * 200, kFix));
    page_->dg_slots[kDg].members[kOut].state = kPdStateMissing;
    if (c.out_role < 0) {
      ASSERT_EQ(member_of(c.row, c.out_role), kOut);
    } else {
      ASSERT_NE(member_of(c.row, LayoutDecoder::kP), kOut);
      ASSERT_NE(member_of(c.row, LayoutDecoder::kQ), kOut);
    }
    corrupt(kOut, 5);  // the member out is never read
    const uint32_t bad = member_of(c.row, c.role);
    corrupt(bad, c.row);
    std::vector<std::vector<uint8_t>> row_before;
    for (uint32_t m = 0; m < 5; ++m) row_before.push_back(read_block(m, c.row));
    start();
    ASSERT_NO_FATAL_FAILURE(run_check());
    EXPECT_FALSE(completed_);
    EXPECT_EQ(events_, (std::vector<Event>{{kFound, c.row * 3}}));
    for (uint32_t m = 0; m < 5; ++m) EXPECT_EQ(read_block(m, c.row), row_before[m]) << "member " << m;
  }
}

// Mirror copies under auto-fix: of three or more, the bytes a majority of the copies holds
// win, the first copy among the others; with no majority (an even split, or every copy
// different) the block is reported found and no copy is written. Of two, the first copy wins.
TEST_F(CcJobTest, MirrorCopiesAreFixedByMajority) {
  constexpr uint64_t kAt = 37;  // the block planted
  struct Case {
    const char* name;
    uint32_t n;
    std::vector<uint32_t> seeds;  // the bytes each copy holds: 0 the group's, else a stamp of its own
    std::vector<Event> events;
    std::vector<uint32_t> after;  // the bytes each copy holds afterwards, as `seeds`
  };
  const Case cases[] = {
      {"three, the first wrong", 3, {5, 0, 0}, {{kResynced, kAt}}, {0, 0, 0}},
      {"three, the last wrong", 3, {0, 0, 5}, {{kResynced, kAt}}, {0, 0, 0}},
      {"four, split two and two", 4, {5, 0, 5, 0}, {{kFound, kAt}}, {5, 0, 5, 0}},
      {"four, three agreeing against the first", 4, {0, 5, 5, 5}, {{kResynced, kAt}}, {5, 5, 5, 5}},
      {"three, every copy different", 3, {5, 6, 0}, {{kFound, kAt}}, {5, 6, 0}},
      {"two, the first wrong", 2, {5, 0}, {{kResynced, kAt}}, {5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_fixture();
    ASSERT_NO_FATAL_FAILURE(make_group(kModeRaid1, c.n, 300, kFix));
    auto bytes = [](uint32_t seed) {
      std::vector<uint8_t> b(kBlock);
      stamp(b.data(), seed == 0 ? 1 : 1000 + seed, kAt);
      return b;
    };
    for (uint32_t m = 0; m < c.n; ++m) ASSERT_NO_FATAL_FAILURE(write_block(m, kAt, bytes(c.seeds[m]).data()));
    start();
    ASSERT_NO_FATAL_FAILURE(run_check());
    EXPECT_EQ(events_, c.events);
    EXPECT_EQ(completed_, c.events[0].kind != kFound);
    for (uint32_t m = 0; m < c.n; ++m) EXPECT_EQ(read_block(m, kAt), bytes(c.after[m])) << "member " << m;
  }
}

}  // namespace
}  // namespace kavri::gpu
