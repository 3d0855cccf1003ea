// Background jobs of the drive-group kernels (rebuild, initialisation, resync) on the CPU grid
// runner against simulated NVMe controllers, with group I/O running: afterwards every member
// block, decoded with the layout decoder, holds what a byte model of the group says (RAID5/6:
// every row consistent, its parity made from the model's data); the
// progress on the IPC page is played back as the host's worker reads it (a run ended midway
// resumes from the published position, which never passes a unit not yet on every member);
// background member commands stay within each rebuild speed's bound; slot positions off a
// unit, at the total and past it; zero initialisation of NVMe members (Write Zeroes) and of
// block members (pages of zeros).

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/gpu/dg_jobs.h"
#include "kavriserver/gpu/dg_queue.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/gpu/member_io.h"
#include "kavriserver/gpu/member_test_rig.h"
#include "kavriserver/gpu/raid_layout.h"
#include "kavriserver/gpu/raid_layout_decoder.h"
#include "kavriserver/gpu/raid_math.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "port/cuda.h"
#include "sim/cuda/control.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/memory/physical_memory.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/controller_test_util.h"
#include "sim/raiddrv/block_queues.h"
#include "sim/win32/win32.h"

namespace kavri::gpu {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kPoolPages = 80;
constexpr uint32_t kPoolDataPages = 76;
constexpr uint32_t kGpuPoolPages = 260;
constexpr uint32_t kGpuPoolDataPages = 256;  // PRP lists, then scratch for three jobs
constexpr int kDg = 1;
constexpr int32_t kCpus = 2;
constexpr int32_t kQueues = 2;

using test_rig::DgQueue;
using test_rig::Member;

static_assert(kCpus == test_rig::KernelRigTest::kRigCpus && kQueues == test_rig::KernelRigTest::kRigQueues);

class BgJobTest : public test_rig::KernelRigTest {
 protected:
  BgJobTest() : KernelRigTest({kPoolPages, kPoolDataPages, kGpuPoolPages, kGpuPoolDataPages}) {}
  BgJobTest(uint32_t gpu_pages, uint32_t gpu_data_pages)
      : KernelRigTest({kPoolPages, kPoolDataPages, gpu_pages, gpu_data_pages}) {}

  void TearDown() override {
    stop_run();
    members_.clear();
    blocks_.clear();
    std::free(page_);
  }

  // A group of n NVMe members (instances 0..n-1) in `state` with member states `states`.
  void make_group(uint16_t mode, uint64_t block_num, const std::vector<uint8_t>& states, uint16_t state,
                  uint8_t speed = 4, uint8_t zero_init = 0) {
    IPCDGSlot& slot = page_->dg_slots[kDg];
    const uint32_t n = static_cast<uint32_t>(states.size());
    slot.mode = mode;
    slot.member_count = static_cast<uint8_t>(n);
    slot.block_num = block_num;
    slot.state = state;
    slot.rebuild_speed = speed;
    slot.zero_init = zero_init;
    slot.sync_pos = state == kDgsInit || state == kDgsResync ? 0 : ~0ull;
    for (uint32_t m = 0; m < n; ++m) {
      Member mb;
      sim::NvmeControllerConfig cfg;
      cfg.serial = "KVJOB" + std::to_string(m);
      cfg.start_thread = false;
      cfg.now = [this] { return m_->clock().uptime(); };  // the faults' latencies on the test's clock
      cfg.namespaces[0].blocks = 16 * 1024;
      cfg.namespaces[0].lba_shift = 9;
      ASSERT_NO_FATAL_FAILURE(test_rig::make_nvme_member(mem_, cfg, kQueues, 64, &mb));
      slot.members[m].instance = static_cast<uint8_t>(m);
      slot.members[m].state = states[m];
      slot.members[m].type_flags = 1 | 0x80;
      slot.members[m].qlen_lbashift = static_cast<uint8_t>(6 | 9 << 4);
      slot.members[m].nsid = 1;
      page_->rebuild_pos[m] = states[m] == kPdStateRebuild ? 0 : ~0ull;
      ASSERT_NO_FATAL_FAILURE(test_rig::put_nvme_member_records(static_cast<int>(m), mb));
      members_.push_back(std::move(mb));
    }
    // The host's side of each queue goes on from where it was.
    ASSERT_NO_FATAL_FAILURE(test_rig::write_dg_queues(kDg, dgq_, doorbell(0), false));
  }

  // A case of a table on a machine of its own: new pools and group queues (the host's side
  // of them empty too), no progress seen yet.
  void fresh_case(uint64_t total) {
    TearDown();
    members_.clear();
    SetUp();
    for (DgQueue& q : dgq_) {
      q.tail = q.head = 0;
      q.phase = 1;
      q.next_cid = 0;
    }
    expected_total_ = total;
    last_done_ = published_ = 0;
    completed_ = false;
  }

  // The kick: the kernels return once what they took is done; the host then sets
  // progress_dg to -1.
  void stop_run() {
    if (stream1_ == nullptr) return;
    ASSERT_NO_FATAL_FAILURE(test_rig::stop_kernels(page_, &stream1_, &stream2_, 2000, [this] { round(); }));
    host_progress();
    page_->progress_dg = -1;
  }

  void round() {
    sim::gpu::step_round();
    for (Member& m : members_) m.ctrl->poll_once();
    for (BlockMember& b : blocks_) b.queues->serve_once();
  }

  // A RAID1 of the RAID driver's block objects on these disks (instances 0..), initialising.
  void make_block_group(const std::vector<std::pair<uint8_t, std::u16string>>& disks, uint64_t block_num) {
    IPCDGSlot& slot = page_->dg_slots[kDg];
    slot.mode = kModeRaid1;
    slot.member_count = static_cast<uint8_t>(disks.size());
    slot.block_num = block_num;
    slot.state = kDgsInit;
    slot.zero_init = 1;
    slot.rebuild_speed = 4;
    slot.sync_pos = 0;
    for (uint32_t m = 0; m < disks.size(); ++m) {
      BlockMember b;
      ASSERT_EQ(mem_.allocate(4096, &b.page), 0);
      std::vector<sim::raiddrv::BlockQueues::QueueMemory> queues(kQueues);
      for (auto& q : queues) {
        ASSERT_EQ(mem_.allocate(512 * kSqEntryBytes, &q.sq), 0);
        ASSERT_EQ(mem_.allocate(512 * kCqEntryBytes, &q.cq), 0);
      }
      b.queues = std::make_unique<sim::raiddrv::BlockQueues>(mem_, m_->storage(), disks[m].second, m, queues,
                                                              b.page.host);
      slot.members[m].instance = static_cast<uint8_t>(m);
      slot.members[m].state = kPdStateOnline;
      slot.members[m].type_flags = disks[m].first;
      slot.members[m].qlen_lbashift = static_cast<uint8_t>(9 | 9 << 4);
      slot.members[m].nsid = 1;
      page_->rebuild_pos[m] = ~0ull;
      for (uint16_t qid = 1; qid <= kQueues; ++qid) {
        ASSERT_NO_FATAL_FAILURE(test_rig::put_record(
            pd_qp_index(static_cast<int>(m), qid),
            test_rig::block_member_record(b.page.host, queues[qid - 1].sq, queues[qid - 1].cq, qid)));
      }
      blocks_.push_back(std::move(b));
    }
  }

  // One group command of up to 2 blocks, data in kernel-pool pages 0-1 (queue 1) or 2-3
  // (queue 2); submitted, then rounds run (the job moves on meanwhile) until it completes.
  uint16_t run_cmd(uint32_t qid, uint8_t opcode, uint64_t slba, uint32_t blocks) {
    DgQueue& q = dgq_[qid - 1];
    const uint32_t first = (qid - 1) * 2;
    const uint16_t sent = test_rig::put_command(q, doorbell(2 * qid), opcode, kpaddr(first),
                                                blocks == 2 ? kpaddr(first + 1) : 0, slba, blocks - 1);
    for (int i = 0; i < 2000; ++i) {
      round();
      host_progress();
      uint16_t cid = 0, status = 0;
      if (test_rig::take_completion(q, doorbell(2 * qid + 1), &cid, &status)) {
        EXPECT_EQ(cid, sent) << "a completion of another command";
        return status;
      }
    }
    ADD_FAILURE() << "no completion";
    return 0xFFFF;
  }

  // One command of the load that runs beside a job, drawn from `rng`: a write of 1 or 2
  // stamped blocks at a random block below the last placed one, kept in `model` (and marked in
  // `written` when given), or, when `reads`, a read that must return what `model` holds.
  void random_command(std::mt19937_64& rng, uint64_t seed, uint64_t placed, bool reads, uint64_t* version,
                      std::vector<uint8_t>* model, std::vector<bool>* written = nullptr);

  // The host's side of progress, as the worker's progress check reads it: group, done and
  // total as separate loads; the sync position or the members' rebuild positions follow done,
  // and done = total ends the job (the group's state and the members' become the host's,
  // applied at the next run). Also checks what the kernels promise: the total never changes
  // under a published group, done never goes back and never passes the units on the members.
  void host_progress() {
    const int16_t dg = std::atomic_ref<int16_t>(page_->progress_dg).load();
    if (dg < 0) return;
    const uint64_t done = std::atomic_ref<uint64_t>(page_->progress_done).load();
    const uint64_t total = std::atomic_ref<uint64_t>(page_->progress_total).load();
    ASSERT_EQ(dg, kDg);
    ASSERT_EQ(total, expected_total_);
    ASSERT_LE(done, total);
    ASSERT_GE(done, last_done_);
    last_done_ = done;
    published_ = done;
    if (done == total) completed_ = true;
  }

  // What the host stores at a kick: the position it resumes from, and the job's end.
  void host_apply(IPCDGSlot& slot) {
    if (slot.state == kDgsRecovery) {
      for (uint32_t m = 0; m < slot.member_count; ++m) {
        if (slot.members[m].state != kPdStateRebuild) continue;
        if (completed_) {
          slot.members[m].state = kPdStateOnline;
          page_->rebuild_pos[m] = ~0ull;
        } else {
          page_->rebuild_pos[m] = published_;
        }
      }
      if (completed_) slot.state = 2;
    } else {
      slot.sync_pos = completed_ ? ~0ull : published_;
      if (completed_) slot.state = 2;
    }
  }

  void member_io(uint32_t m, uint8_t opcode, uint64_t mblock, uint8_t* bytes) {
    sim::NvmeCompletion done{};
    ASSERT_EQ(test_rig::member_block_io(*members_[m].ctrl, opcode, mblock, bytes, &done), 0);
    ASSERT_EQ(done.status >> 1, 0);
  }

  // Rounds, the host reading the progress after each, until the job is published complete
  // (`rounds` at most).
  void run_until_complete(int rounds) {
    for (int i = 0; i < rounds && !completed_; ++i) {
      round();
      host_progress();
    }
  }

  // Read between runs (a copy from the device waits for the kernels).
  BgJob job() {
    BgJob j{};
    EXPECT_EQ(cudaMemcpyFromSymbol(&j, s().bg_job, sizeof j), cudaSuccess);
    return j;
  }

  std::vector<Member> members_;
  struct BlockMember {
    sim::DmaRegion page;
    std::unique_ptr<sim::raiddrv::BlockQueues> queues;
  };
  std::vector<BlockMember> blocks_;
  uint64_t expected_total_ = 0;
  uint64_t last_done_ = 0;
  uint64_t published_ = 0;
  bool completed_ = false;
};

// Bytes of a block: a stamp of (seed, block, version) in every 8 bytes.
void stamp(uint8_t* p, uint64_t seed, uint64_t block, uint64_t version) {
  for (uint32_t i = 0; i < kBlock; i += 8) {
    const uint64_t v = seed * 0x9E3779B97F4A7C15ull ^ block << 20 ^ version << 8 ^ i;
    std::memcpy(p + i, &v, 8);
  }
}

void BgJobTest::random_command(std::mt19937_64& rng, uint64_t seed, uint64_t placed, bool reads,
                               uint64_t* version, std::vector<uint8_t>* model, std::vector<bool>* written) {
  const uint32_t qid = 1 + static_cast<uint32_t>(rng() % 2);
  const uint32_t blocks = 1 + static_cast<uint32_t>(rng() % 2);
  const uint64_t slba = rng() % (placed - 1);
  uint8_t* data = kpage((qid - 1) * 2);
  if (rng() % 2 == 0) {
    for (uint32_t k = 0; k < blocks; ++k) stamp(data + k * kBlock, seed, slba + k, (*version)++);
    ASSERT_EQ(run_cmd(qid, kOpWrite, slba, blocks), kStatusSuccess) << "write of " << slba;
    std::memcpy(&(*model)[slba * kBlock], data, blocks * kBlock);
    for (uint32_t k = 0; k < blocks && written != nullptr; ++k) (*written)[slba + k] = true;
  } else if (reads) {
    ASSERT_EQ(run_cmd(qid, kOpRead, slba, blocks), kStatusSuccess) << "read of " << slba;
    ASSERT_EQ(std::memcmp(data, &(*model)[slba * kBlock], blocks * kBlock), 0) << "read of " << slba;
  }
}

struct JobCase {
  const char* name;
  uint16_t mode;
  std::vector<uint8_t> states;
  uint16_t dg_state;
  uint8_t zero_init;
};

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

// A case's name as a test name: its words in CamelCase, other characters dropped.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  bool word = true;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch) == 0) {
      word = true;
      continue;
    }
    out += word ? static_cast<char>(std::toupper(ch)) : static_cast<char>(ch);
    word = false;
  }
  return out;
}

constexpr uint8_t kOn = kPdStateOnline, kRb = kPdStateRebuild, kMi = kPdStateMissing;

// Each case of a table is a test of its own (a few seconds each under the sanitizers), so
// that the program's shards share them out.
class BgJobMirrorJobs : public BgJobTest, public ::testing::WithParamInterface<JobCase> {};
class BgJobParityJobs : public BgJobTest, public ::testing::WithParamInterface<JobCase> {};

// The members as a group in `c` holds them before the job: the fixed source (RAID1: the first
// online member; RAID10: each block's first copy when its member is online) holds the model;
// every other copy, and everything before a zeroing initialisation, holds other bytes.
const JobCase kMirrorJobCases[] = {
    {"RAID1 rebuild of one member", kModeRaid1, {kOn, kRb}, kDgsRecovery, 0},
    {"RAID1 rebuild of two members", kModeRaid1, {kRb, kOn, kRb}, kDgsRecovery, 0},
    {"RAID1 resync, rewriting a rebuilding member", kModeRaid1, {kOn, kOn, kRb}, kDgsResync, 0},
    {"RAID1 initialisation by copy", kModeRaid1, {kOn, kOn}, kDgsInit, 0},
    {"RAID1 initialisation by zeroes", kModeRaid1, {kOn, kOn}, kDgsInit, 1},
    {"RAID10 rebuild", kModeRaid10, {kOn, kRb, kOn, kOn}, kDgsRecovery, 0},
    {"RAID10 resync", kModeRaid10, {kOn, kOn, kOn, kOn}, kDgsResync, 0},
    {"RAID10 resync with a rebuilding member", kModeRaid10, {kOn, kOn, kRb, kOn}, kDgsResync, 0},
    {"RAID10 initialisation by zeroes", kModeRaid10, {kOn, kOn, kOn, kOn}, kDgsInit, 1},
};

TEST_P(BgJobMirrorJobs, JobsWithIoRunningLeaveEveryCopyEqualToTheModel) {
  const JobCase& c = GetParam();
  for (uint64_t seed : {1u, 2u}) {
    for (bool kick : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + (kick ? " kicked" : ""));
      fresh_case(0);
      const uint32_t n = static_cast<uint32_t>(c.states.size());
      // 1200 units a member: a job in steps of 32 units publishes its position several times
      // before its end, so a kick finds it under way even after a write waited for it.
      const uint64_t block_num = c.mode == kModeRaid10 ? 4 * 600 + 2 : 1200;
      const uint8_t speed = kick ? 1 : 4;  // a slow job is still running at the kick
      make_group(c.mode, block_num, c.states, c.dg_state, speed, c.zero_init);
      expected_total_ = c.dg_state == kDgsRecovery ? pd_required_sects(c.mode, n, block_num)
                                                    : sync_end_pos(c.mode, n, block_num, c.zero_init != 0);
      const uint64_t placed = placed_blocks(c.mode, n, block_num);
      const test::LayoutDecoder dec(c.mode, n, block_num);
      std::vector<uint8_t> model(placed * kBlock, 0);
      std::vector<uint8_t> buf(kBlock);
      for (uint64_t b = 0; b < placed && c.zero_init == 0; ++b) stamp(&model[b * kBlock], seed, b, 0);
      // The members before the job.
      const uint64_t mblocks = member_blocks(c.mode, n, block_num);
      for (uint32_t m = 0; m < n; ++m) {
        for (uint64_t mb = 0; mb < mblocks; ++mb) {
          const auto cell = dec.cell(m, mb);
          if (cell.block < 0) continue;
          bool source = false;
          if (c.zero_init == 0 && c.states[m] == kOn) {
            if (c.mode == kModeRaid1) {
              source = m == 0 || c.dg_state == kDgsRecovery;
            } else {
              const uint32_t first = static_cast<uint32_t>(cell.block % n);
              const bool first_online = c.states[first] == kOn;
              source = c.dg_state == kDgsRecovery || (cell.second_copy ? !first_online : true);
            }
          }
          if (source) {
            std::memcpy(buf.data(), &model[static_cast<uint64_t>(cell.block) * kBlock], kBlock);
          } else {
            stamp(buf.data(), seed + 100, static_cast<uint64_t>(cell.block), m + 1);
          }
          member_io(m, sim::nvme::kIoWrite, mb, buf.data());
        }
      }
      start_run();
      std::mt19937_64 rng(seed);
      std::vector<bool> written(placed, false);
      uint64_t version = 1;
      bool kicked = false;
      // The host's kick midway, once a position is published: the next run resumes from it.
      auto maybe_kick = [&]() {
        if (!kick || kicked || published_ == 0 || completed_) return;
        kicked = true;
        // The host's kick midway: the next run resumes from what was published.
        stop_run();
        // Every unit below the published position is on every copy already.
        const uint64_t units = published_ / kSectorsPerBlock;
        const uint64_t h = raid10_half(block_num, n);
        for (uint32_t m = 0; m < n; ++m) {
          for (uint64_t mb = 0; mb < mblocks; ++mb) {
            const auto cell = dec.cell(m, mb);
            const bool sync_upper = c.mode == kModeRaid10 && c.dg_state != kDgsRecovery && c.zero_init == 0;
            const uint64_t unit = sync_upper && mb >= h ? mb - h : mb;
            if (cell.block < 0 || unit >= units) continue;
            member_io(m, sim::nvme::kIoRead, mb, buf.data());
            ASSERT_EQ(std::memcmp(buf.data(), &model[static_cast<uint64_t>(cell.block) * kBlock], kBlock), 0)
                << "published " << published_ << ", member " << m << " block " << mb;
          }
        }
        host_apply(page_->dg_slots[kDg]);
        last_done_ = 0;
        start_run();
      };
      for (int i = 0; i < 120 && !completed_; ++i) {
        ASSERT_NO_FATAL_FAILURE(random_command(rng, seed, placed, c.zero_init == 0, &version, &model, &written));
        maybe_kick();
      }
      for (int i = 0; i < 20000 && !completed_; ++i) {
        round();
        host_progress();
        maybe_kick();
      }
      ASSERT_TRUE(completed_) << "published " << published_ << " of " << expected_total_;
      EXPECT_EQ(kicked, kick) << "the job ended before a position was published";
      stop_run();
      const BgJob j = job();
      EXPECT_LE(j.most_inflight, bg_cmd_bound(speed));
      if (!kick) {
        EXPECT_GT(j.most_inflight, 0u);
      }
      if (c.zero_init != 0) {
        uint64_t zeroes = 0;
        for (const Member& mb : members_) zeroes += mb.ctrl->io_commands(kOpWriteZeroes);
        EXPECT_GT(zeroes, 0u) << "NVMe members take Write Zeroes";
      }
      // Every copy of every placed block, as the decoder places it, holds the model.
      for (uint32_t m = 0; m < n; ++m) {
        for (uint64_t mb = 0; mb < mblocks; ++mb) {
          const auto cell = dec.cell(m, mb);
          if (cell.block < 0) continue;
          member_io(m, sim::nvme::kIoRead, mb, buf.data());
          ASSERT_EQ(std::memcmp(buf.data(), &model[static_cast<uint64_t>(cell.block) * kBlock], kBlock), 0)
              << "member " << m << " block " << mb << " (group block " << cell.block << ", written "
              << written[static_cast<uint64_t>(cell.block)] << ")";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BgJobMirrorJobs, ::testing::ValuesIn(kMirrorJobCases),
                         case_name<JobCase>);

// A resync, or an initialisation by copy, with a rebuilding member below the slot's position
// (a drive that replaced a member during it, or one rebuilt partway before) starts no higher
// than that member's position, so the member gets every block before the group's sync ends
// (RAID10: a unit writes both halves of a member, so one rebuilt partway into its lower half
// needs a start at 0). Before the job the copies agree below the slot's position, the
// rebuilding member holds the model below its own, and everything else other bytes; with I/O
// running, every copy ends equal to the model.
TEST_F(BgJobTest, ASyncRewritesEveryRebuildingMemberWhole) {
  struct Case {
    const char* name;
    uint16_t mode;
    std::vector<uint8_t> states;
    uint16_t dg_state;
    uint64_t sync_unit;     // the slot's position
    uint64_t rebuilt_unit;  // the rebuilding member's position, in its own blocks
    uint64_t start_unit;    // where the job must start
  };
  // RAID1 of 700 blocks; RAID10 of four members of 2 x 600 blocks (the upper half from 600).
  const Case cases[] = {
      {"RAID1 resync, a new member", kModeRaid1, {kOn, kOn, kRb}, kDgsResync, 400, 0, 0},
      {"RAID1 resync, a member rebuilt below the position", kModeRaid1, {kRb, kOn, kOn}, kDgsResync, 400, 250, 250},
      {"RAID1 resync, a member rebuilt past the position", kModeRaid1, {kOn, kRb, kOn}, kDgsResync, 300, 500, 300},
      {"RAID1 initialisation by copy, a new member", kModeRaid1, {kOn, kRb}, kDgsInit, 400, 0, 0},
      {"RAID10 resync, a new member", kModeRaid10, {kOn, kOn, kRb, kOn}, kDgsResync, 300, 0, 0},
      {"RAID10 resync, a member rebuilt into its lower half", kModeRaid10, {kOn, kOn, kOn, kRb}, kDgsResync, 300,
       500, 0},
      {"RAID10 resync, a member rebuilt into its upper half", kModeRaid10, {kOn, kRb, kOn, kOn}, kDgsResync, 300,
       700, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case(0);
    const uint32_t n = static_cast<uint32_t>(c.states.size());
    const uint64_t block_num = c.mode == kModeRaid10 ? 4 * 600 + 2 : 700;
    make_group(c.mode, block_num, c.states, c.dg_state);
    uint32_t rebuilding = 0;
    while (c.states[rebuilding] != kRb) ++rebuilding;
    page_->dg_slots[kDg].sync_pos = c.sync_unit * kSectorsPerBlock;
    page_->rebuild_pos[rebuilding] = c.rebuilt_unit * kSectorsPerBlock;
    expected_total_ = sync_end_pos(c.mode, n, block_num, false);
    const uint64_t placed = placed_blocks(c.mode, n, block_num);
    const uint64_t h = raid10_half(block_num, n);
    const test::LayoutDecoder dec(c.mode, n, block_num);
    std::vector<uint8_t> model(placed * kBlock);
    std::vector<uint8_t> buf(kBlock);
    for (uint64_t b = 0; b < placed; ++b) stamp(&model[b * kBlock], 4, b, 0);
    uint32_t first_online = 0;
    while (c.states[first_online] != kOn) ++first_online;
    const uint64_t mblocks = member_blocks(c.mode, n, block_num);
    for (uint32_t m = 0; m < n; ++m) {
      for (uint64_t mb = 0; mb < mblocks; ++mb) {
        const auto cell = dec.cell(m, mb);
        if (cell.block < 0) continue;
        bool model_bytes = false;
        if (m == rebuilding) {
          model_bytes = mb < c.rebuilt_unit;
        } else if (c.mode == kModeRaid1) {
          model_bytes = m == first_online || mb < c.sync_unit;
        } else {
          const bool first_online_copy = c.states[static_cast<uint64_t>(cell.block) % n] == kOn;
          model_bytes = (cell.second_copy ? !first_online_copy : true) || (mb < h ? mb : mb - h) < c.sync_unit;
        }
        if (model_bytes) {
          std::memcpy(buf.data(), &model[static_cast<uint64_t>(cell.block) * kBlock], kBlock);
        } else {
          stamp(buf.data(), 104, static_cast<uint64_t>(cell.block), m + 1);
        }
        member_io(m, sim::nvme::kIoWrite, mb, buf.data());
      }
    }
    start_run();
    EXPECT_EQ(page_->progress_done, c.start_unit * kSectorsPerBlock);
    std::mt19937_64 rng(7);
    uint64_t version = 1;
    for (int i = 0; i < 60 && !completed_; ++i) {
      ASSERT_NO_FATAL_FAILURE(random_command(rng, 4, placed, true, &version, &model));
    }
    run_until_complete(20000);
    ASSERT_TRUE(completed_) << "published " << published_ << " of " << expected_total_;
    stop_run();
    for (uint32_t m = 0; m < n; ++m) {
      for (uint64_t mb = 0; mb < mblocks; ++mb) {
        const auto cell = dec.cell(m, mb);
        if (cell.block < 0) continue;
        member_io(m, sim::nvme::kIoRead, mb, buf.data());
        ASSERT_EQ(std::memcmp(buf.data(), &model[static_cast<uint64_t>(cell.block) * kBlock], kBlock), 0)
            << "member " << m << " block " << mb << " (group block " << cell.block << ")";
      }
    }
  }
}

// What a RAID5/6 member block holds for a byte model of the group: its data block, or the
// row's P or Q made from the model's data.
std::vector<uint8_t> parity_cell(const test::LayoutDecoder& dec, bool raid6, const std::vector<uint8_t>& model,
                                 uint64_t row, int64_t what) {
  const uint32_t w = dec.width();
  std::vector<uint8_t> out(kBlock);
  if (what >= 0) {
    std::memcpy(out.data(), &model[static_cast<uint64_t>(what) * kBlock], kBlock);
    return out;
  }
  std::vector<std::vector<uint8_t>> data(w, std::vector<uint8_t>(kBlock));
  std::vector<uint8_t*> ptrs(w);
  for (uint32_t k = 0; k < w; ++k) {
    std::memcpy(data[k].data(), &model[(row * w + k) * kBlock], kBlock);
    ptrs[k] = data[k].data();
  }
  std::vector<uint8_t> p(kBlock), q(kBlock);
  const raid::Stripe st{static_cast<int>(w), kBlock, ptrs.data(), p.data(), raid6 ? q.data() : nullptr};
  EXPECT_EQ(raid::word::generate(st), 0);
  return what == test::LayoutDecoder::kQ ? q : p;
}

// RAID5/6 jobs with group I/O running, as the mirror test above: before the job the data
// blocks hold the model and parity other bytes (a resync or an initialisation by parity), or
// every online member holds the model and its parity and a rebuilding member other bytes (a
// rebuild: one member, two, or one with another member missing), or everything other bytes
// (an initialisation by zeroes). A rebuilding member holds data, P and Q in turn, row by row.
// Afterwards every row is consistent and its data is the model's, and a kick midway resumes
// from the position published, every row below which is consistent already.
const JobCase kParityJobCases[] = {
    {"RAID5 rebuild", kModeRaid5, {kOn, kOn, kRb, kOn}, kDgsRecovery, 0},
    {"RAID6 rebuild of one member", kModeRaid6, {kRb, kOn, kOn, kOn, kOn}, kDgsRecovery, 0},
    {"RAID6 rebuild of two members", kModeRaid6, {kOn, kRb, kOn, kRb, kOn}, kDgsRecovery, 0},
    {"RAID6 rebuild, another member missing", kModeRaid6, {kOn, kOn, kMi, kOn, kRb}, kDgsRecovery, 0},
    {"RAID5 resync", kModeRaid5, {kOn, kOn, kOn, kOn}, kDgsResync, 0},
    {"RAID6 resync", kModeRaid6, {kOn, kOn, kOn, kOn, kOn}, kDgsResync, 0},
    {"RAID5 initialisation by parity", kModeRaid5, {kOn, kOn, kOn}, kDgsInit, 0},
    {"RAID6 initialisation by zeroes", kModeRaid6, {kOn, kOn, kOn, kOn}, kDgsInit, 1},
    {"RAID5 initialisation by zeroes", kModeRaid5, {kOn, kOn, kOn, kOn}, kDgsInit, 1},
};

TEST_P(BgJobParityJobs, ParityJobsWithIoRunningLeaveEveryRowConsistent) {
  const JobCase& c = GetParam();
  for (uint64_t seed : {1u, 2u}) {
    for (bool kick : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + (kick ? " kicked" : ""));
      fresh_case(0);
      const uint32_t n = static_cast<uint32_t>(c.states.size());
      const uint32_t w = data_members(c.mode, n);
      const uint64_t rows = 600;
      const uint64_t block_num = rows * w + 1;  // a block past the last whole row
      const uint8_t speed = kick ? 1 : 4;
      make_group(c.mode, block_num, c.states, c.dg_state, speed, c.zero_init);
      expected_total_ = rows * kSectorsPerBlock;
      const uint64_t placed = placed_blocks(c.mode, n, block_num);
      const test::LayoutDecoder dec(c.mode, n, block_num);
      std::vector<uint8_t> model(placed * kBlock, 0);
      std::vector<uint8_t> buf(kBlock);
      for (uint64_t b = 0; b < placed && c.zero_init == 0; ++b) stamp(&model[b * kBlock], seed, b, 0);
      // Members checked afterwards: those online or rebuilt.
      auto kept = [&](uint32_t m) { return c.states[m] != kMi; };
      // Every row below `upto` holds the model on the members kept.
      auto check_rows = [&](uint64_t upto, const char* when) {
        for (uint64_t row = 0; row < upto; ++row) {
          for (uint32_t m = 0; m < n; ++m) {
            if (!kept(m)) continue;
            member_io(m, sim::nvme::kIoRead, row, buf.data());
            const int64_t what = dec.cell(m, row).block;
            ASSERT_EQ(buf, parity_cell(dec, c.mode == kModeRaid6, model, row, what))
                << when << ": member " << m << " row " << row << " holds " << what;
          }
        }
      };
      for (uint32_t m = 0; m < n; ++m) {
        for (uint64_t row = 0; row < rows; ++row) {
          const int64_t what = dec.cell(m, row).block;
          const bool model_bytes = c.zero_init == 0 && c.states[m] == kOn &&
                                   (c.dg_state == kDgsRecovery || what >= 0);
          if (model_bytes) {
            buf = parity_cell(dec, c.mode == kModeRaid6, model, row, what);
          } else {
            stamp(buf.data(), seed + 100, row, m + 1);
          }
          member_io(m, sim::nvme::kIoWrite, row, buf.data());
        }
      }
      start_run();
      std::mt19937_64 rng(seed);
      uint64_t version = 1;
      bool kicked = false;
      auto maybe_kick = [&]() {
        if (!kick || kicked || published_ == 0 || completed_) return;
        kicked = true;
        stop_run();
        ASSERT_NO_FATAL_FAILURE(check_rows(published_ / kSectorsPerBlock, "at the kick"));
        host_apply(page_->dg_slots[kDg]);
        last_done_ = 0;
        start_run();
      };
      for (int i = 0; i < 120 && !completed_; ++i) {
        if (kick && !kicked && c.zero_init != 0) {
          // A write ahead of the zeroing waits for it: the kick comes first.
          round();
          host_progress();
          ASSERT_NO_FATAL_FAILURE(maybe_kick());
          continue;
        }
        ASSERT_NO_FATAL_FAILURE(random_command(rng, seed, placed, c.zero_init == 0, &version, &model));
        ASSERT_NO_FATAL_FAILURE(maybe_kick());
      }
      for (int i = 0; i < 40000 && !completed_; ++i) {
        round();
        host_progress();
        ASSERT_NO_FATAL_FAILURE(maybe_kick());
      }
      ASSERT_TRUE(completed_) << "published " << published_ << " of " << expected_total_;
      EXPECT_EQ(kicked, kick) << "the job ended before a position was published";
      stop_run();
      const BgJob j = job();
      EXPECT_LE(j.most_inflight, bg_cmd_bound(speed));
      if (c.zero_init != 0) {
        uint64_t zeroes = 0;
        for (const Member& mb : members_) zeroes += mb.ctrl->io_commands(kOpWriteZeroes);
        EXPECT_GT(zeroes, 0u) << "NVMe members take Write Zeroes";
      }
      ASSERT_NO_FATAL_FAILURE(check_rows(rows, "afterwards"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BgJobParityJobs, ::testing::ValuesIn(kParityJobCases),
                         case_name<JobCase>);

// A RAID5 resync publishes its position and the host keeps it; then a member is lost. Its
// blocks of rows below the position are rebuilt from the others (parity there is made), those
// of rows above it are refused, never rebuilt from the parity the resync has not made yet.
TEST_F(BgJobTest, NoReadRebuildsARowTheResyncHasNotReached) {
  constexpr uint64_t kRows = 600;
  constexpr uint32_t kN = 4;
  const uint64_t block_num = kRows * 3;
  make_group(kModeRaid5, block_num, std::vector<uint8_t>(kN, kPdStateOnline), kDgsResync, 1);
  expected_total_ = kRows * kSectorsPerBlock;
  const test::LayoutDecoder dec(kModeRaid5, kN, block_num);
  std::vector<uint8_t> model(block_num * kBlock);
  std::vector<uint8_t> buf(kBlock);
  for (uint64_t b = 0; b < block_num; ++b) stamp(&model[b * kBlock], 9, b, 0);
  for (uint32_t m = 0; m < kN; ++m) {
    for (uint64_t row = 0; row < kRows; ++row) {
      const int64_t what = dec.cell(m, row).block;
      if (what >= 0) {
        std::memcpy(buf.data(), &model[static_cast<uint64_t>(what) * kBlock], kBlock);
      } else {
        stamp(buf.data(), 99, row, m);  // parity not made yet
      }
      member_io(m, sim::nvme::kIoWrite, row, buf.data());
    }
  }
  start_run();
  for (int i = 0; i < 40000 && published_ == 0; ++i) {
    round();
    host_progress();
  }
  ASSERT_GT(published_, 0u);
  stop_run();
  ASSERT_FALSE(completed_);
  host_apply(page_->dg_slots[kDg]);
  const uint64_t reached = published_ / kSectorsPerBlock;
  // Member 1 is lost before the next run.
  page_->dg_slots[kDg].members[1].state = kPdStateMissing;
  members_[1].ctrl->vanish();
  start_run();
  // Member 1's data block of a row just below the position, and of rows above it.
  auto block_on_1 = [&](uint64_t row) {
    const int64_t what = dec.cell(1, row).block;
    return what >= 0 ? what : dec.cell(1, row + 1).block;
  };
  const int64_t below = block_on_1(reached - 2);
  ASSERT_LT(static_cast<uint64_t>(below) / 3, reached);
  EXPECT_EQ(run_cmd(1, kOpRead, static_cast<uint64_t>(below), 1), kStatusSuccess);
  EXPECT_EQ(std::memcmp(kpage(0), &model[static_cast<uint64_t>(below) * kBlock], kBlock), 0);
  for (uint64_t row : {reached, reached + 1, kRows - 3}) {
    const int64_t above = block_on_1(row);
    SCOPED_TRACE(above);
    EXPECT_EQ(run_cmd(1, kOpRead, static_cast<uint64_t>(above), 1), kStatusNoCopy);
  }
  stop_run();
}

// A RAID5/6 member leaves during an initialisation or resync while writes go on: those to rows
// below the position are served without it, those reaching the position or above are refused
// (DNR), and the job stops (a zeroing initialisation goes on without it). It comes back
// rebuilding and the group recovers: the rebuild ends at the host's position (a kick midway
// resumes it from what was published); meanwhile reads are served, its blocks at and above
// the position as they are, and writes there are taken by every member, the one back too
// (refused where a zeroing initialisation is still to come). Then the sync goes on from the
// position with the member online. The writes below the position hit rows where the member
// holds data and rows where it holds parity. Afterwards every row is consistent and holds
// every acknowledged write.
struct MemberBackCase {
  const char* name;
  uint16_t mode;
  uint32_t n;
  uint16_t dg_state;
  uint8_t zero_init;
  std::vector<uint32_t> leaving;
};

void PrintTo(const MemberBackCase& c, std::ostream* os) { *os << c.name; }

const MemberBackCase kMemberBackCases[] = {
    {"RAID5 initialisation by parity", kModeRaid5, 4, kDgsInit, 0, {1}},
    {"RAID6 initialisation by parity", kModeRaid6, 5, kDgsInit, 0, {3}},
    {"RAID5 initialisation by zeroes", kModeRaid5, 3, kDgsInit, 1, {0}},
    {"RAID6 initialisation by zeroes", kModeRaid6, 4, kDgsInit, 1, {2}},
    {"RAID5 resync", kModeRaid5, 3, kDgsResync, 0, {2}},
    {"RAID6 resync, two members", kModeRaid6, 5, kDgsResync, 0, {0, 3}},
};

// Each case is a test of its own (a few seconds under the sanitizers).
class BgJobMemberBack : public BgJobTest, public ::testing::WithParamInterface<MemberBackCase> {};

TEST_P(BgJobMemberBack, AParityMemberBackDuringASyncIsRebuiltBelowThePosition) {
  constexpr uint64_t kReached = 512;  // rows synced before the member leaves, at least (two publications)
  const MemberBackCase& c = GetParam();
  SCOPED_TRACE(c.name);
  // A zeroing initialisation goes on while the members are out, a step of 32 rows on each
  // member at a time: enough rows that it is still under way when they come back.
  const uint64_t kRows = c.zero_init != 0 ? 2000 : 800;
  fresh_case(kRows * kSectorsPerBlock);
  const uint32_t w = data_members(c.mode, c.n);
  const uint64_t block_num = kRows * w;
  make_group(c.mode, block_num, std::vector<uint8_t>(c.n, kPdStateOnline), c.dg_state, 1, c.zero_init);
  IPCDGSlot& slot = page_->dg_slots[kDg];
  const bool raid6 = c.mode == kModeRaid6;
  const test::LayoutDecoder dec(c.mode, c.n, block_num);
  std::vector<uint8_t> model(block_num * kBlock, 0);
  std::vector<uint8_t> buf(kBlock);
  for (uint64_t b = 0; b < block_num && c.zero_init == 0; ++b) stamp(&model[b * kBlock], 5, b, 0);
  // Data blocks hold the model (nothing before a zeroing), parity other bytes.
  for (uint32_t m = 0; m < c.n; ++m) {
    for (uint64_t row = 0; row < kRows; ++row) {
      const int64_t what = dec.cell(m, row).block;
      if (what >= 0 && c.zero_init == 0) {
        std::memcpy(buf.data(), &model[static_cast<uint64_t>(what) * kBlock], kBlock);
      } else {
        stamp(buf.data(), 55, row, m + 1);
      }
      member_io(m, sim::nvme::kIoWrite, row, buf.data());
    }
  }
  uint64_t version = 1;
  // A write of group block b, kept in the model when it succeeds.
  auto write = [&](uint64_t b) {
    stamp(kpage(0), 5, b, version++);
    const uint16_t status = run_cmd(1, kOpWrite, b, 1);
    if (status == kStatusSuccess) std::memcpy(&model[b * kBlock], kpage(0), kBlock);
    return status;
  };
  auto read_matches = [&](uint64_t b) {
    return run_cmd(2, kOpRead, b, 1) == kStatusSuccess && std::memcmp(kpage(2), &model[b * kBlock], kBlock) == 0;
  };
  auto restart = [&](uint64_t total) {
    stop_run();
    expected_total_ = total;
    last_done_ = published_ = 0;
    completed_ = false;
    start_run();
  };

  // The sync runs until it has published a position; the host keeps it at the kick.
  start_run();
  for (int i = 0; i < 100000 && published_ < kReached * kSectorsPerBlock; ++i) {
    round();
    host_progress();
  }
  ASSERT_GE(published_, kReached * kSectorsPerBlock);
  ASSERT_FALSE(completed_);
  stop_run();
  host_apply(slot);
  const uint64_t reached = slot.sync_pos / kSectorsPerBlock;

  // The members leave (the host found them gone); writes go on.
  last_done_ = 0;
  start_run();
  for (uint32_t m : c.leaving) page_->pd_state[m] = kPdStateMissing;
  for (uint64_t row = reached - 2 * c.n; row < reached; ++row) {
    // The block on the first member leaving where it holds data, else the row's first.
    const int64_t on = dec.cell(c.leaving[0], row).block;
    ASSERT_EQ(write(on >= 0 ? static_cast<uint64_t>(on) : row * w), kStatusSuccess) << "row " << row;
  }
  for (uint64_t row : {reached, reached + 1, kRows - 1}) {
    EXPECT_EQ(write(row * w + (row % w)), kStatusNoCopy) << "row " << row;
  }
  for (uint64_t row = reached - c.n; row < reached; ++row) EXPECT_TRUE(read_matches(row * w)) << "row " << row;
  stop_run();
  host_apply(slot);  // a zeroing initialisation went on without them
  ASSERT_FALSE(completed_);
  const uint64_t position = slot.sync_pos;

  // They come back rebuilding: the group recovers up to the position.
  for (uint32_t m : c.leaving) {
    slot.members[m].state = kPdStateRebuild;
    page_->pd_state[m] = kPdStateRebuild;
    page_->rebuild_pos[m] = 0;
  }
  slot.state = kDgsRecovery;
  restart(position);
  const uint64_t first_above = position / kSectorsPerBlock;
  for (uint64_t row = first_above - c.n; row < first_above; ++row) {
    EXPECT_TRUE(read_matches(row * w + row % w)) << "row " << row;
  }
  if (c.zero_init == 0) {
    for (uint64_t row = first_above; row < first_above + c.n; ++row) {
      EXPECT_TRUE(read_matches(row * w + row % w)) << "row " << row;
    }
  }
  for (uint64_t row = first_above; row < first_above + 2; ++row) {
    const int64_t on = dec.cell(c.leaving[0], row).block;
    const uint64_t b = on >= 0 ? static_cast<uint64_t>(on) : row * w;
    ASSERT_EQ(write(b), c.zero_init == 0 ? kStatusSuccess : kStatusNoCopy) << "row " << row;
    if (c.zero_init == 0) {
      EXPECT_TRUE(read_matches(b)) << "row " << row;
    }
  }
  ASSERT_EQ(write(3 * w + 1), kStatusSuccess);
  // A kick once the rebuild published a position of its own: it resumes from there.
  for (int i = 0; i < 100000 && published_ == 0; ++i) {
    round();
    host_progress();
  }
  ASSERT_GT(published_, 0u);
  if (!completed_) {
    for (uint32_t m : c.leaving) page_->rebuild_pos[m] = published_;
    stop_run();
    last_done_ = 0;
    start_run();
  }
  run_until_complete(100000);
  ASSERT_TRUE(completed_) << "published " << published_ << " of " << expected_total_;

  // Rebuilt: online, and the sync goes on from the position.
  for (uint32_t m : c.leaving) {
    slot.members[m].state = kPdStateOnline;
    page_->pd_state[m] = kPdStateOnline;
    page_->rebuild_pos[m] = ~0ull;
  }
  slot.state = c.dg_state;
  restart(kRows * kSectorsPerBlock);
  std::mt19937_64 rng(c.n);
  for (int i = 0; i < 40 && !completed_; ++i) {
    ASSERT_NO_FATAL_FAILURE(random_command(rng, 5, block_num, c.zero_init == 0, &version, &model));
  }
  run_until_complete(100000);
  ASSERT_TRUE(completed_) << "published " << published_ << " of " << expected_total_;
  stop_run();
  for (uint64_t row = 0; row < kRows; ++row) {
    for (uint32_t m = 0; m < c.n; ++m) {
      member_io(m, sim::nvme::kIoRead, row, buf.data());
      const int64_t what = dec.cell(m, row).block;
      ASSERT_EQ(buf, parity_cell(dec, raid6, model, row, what)) << "member " << m << " row " << row << " holds "
                                                                 << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BgJobMemberBack, ::testing::ValuesIn(kMemberBackCases),
                         case_name<MemberBackCase>);

// The slot's position is host input: off a unit it is rounded down, at the total the job is
// complete once a flush is back, past it (all ones included) the job starts at 0. The
// members differ before the job, so where it started shows in what it wrote: a RAID1 resync
// copies member 0 to member 1, a RAID5 resync (rows of two data blocks) rewrites each row's P.
TEST_F(BgJobTest, SlotPositionsAreCheckedNotTrusted) {
  constexpr uint64_t kUnits = 40;  // 320 sectors a member
  struct Case {
    const char* name;
    uint64_t pos;
    uint64_t first_published;
    uint64_t first_written;  // unit; kUnits: none
  };
  const Case cases[] = {
      {"off a unit", 13, 8, 1},
      {"at a unit", 16, 16, 2},
      {"at the total", 320, 312, kUnits},
      {"past the total", 321, 0, 0},
      {"all ones", ~0ull, 0, 0},
  };
  for (uint16_t mode : {kModeRaid1, kModeRaid5}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == kModeRaid5 ? " RAID5" : " RAID1"));
      fresh_case(320);
      const uint32_t n = mode == kModeRaid5 ? 3 : 2;
      const uint64_t block_num = mode == kModeRaid5 ? 2 * kUnits : kUnits;
      make_group(mode, block_num, std::vector<uint8_t>(n, kPdStateOnline), kDgsResync);
      page_->dg_slots[kDg].sync_pos = c.pos;
      std::vector<uint8_t> buf(kBlock);
      for (uint32_t m = 0; m < n; ++m) {
        for (uint64_t u = 0; u < kUnits; ++u) {
          stamp(buf.data(), 7, u, m);
          member_io(m, sim::nvme::kIoWrite, u, buf.data());
        }
      }
      uint64_t writes_before = 0;
      for (const Member& mb : members_) writes_before += mb.ctrl->io_commands(kOpWrite);
      start_run();
      EXPECT_EQ(page_->progress_dg, kDg);
      EXPECT_EQ(page_->progress_done, c.first_published);
      EXPECT_EQ(page_->progress_total, 320u);
      run_until_complete(5000);
      ASSERT_TRUE(completed_);
      EXPECT_GE(members_[1].ctrl->io_commands(kOpFlush), 1u);
      uint64_t writes = 0;
      for (const Member& mb : members_) writes += mb.ctrl->io_commands(kOpWrite);
      if (c.first_written == kUnits) {
        EXPECT_EQ(writes, writes_before);
      }
      const test::LayoutDecoder dec(mode, n, block_num);
      for (uint64_t u = 0; u < kUnits; ++u) {
        for (uint32_t m = 0; m < n; ++m) {
          std::vector<uint8_t> want(kBlock);
          stamp(want.data(), 7, u, m);
          if (u >= c.first_written && mode == kModeRaid1 && m == 1) stamp(want.data(), 7, u, 0);
          if (u >= c.first_written && mode == kModeRaid5 && dec.cell(m, u).block == test::LayoutDecoder::kP) {
            std::vector<uint8_t> other(kBlock);
            bool first = true;
            for (uint32_t d = 0; d < n; ++d) {
              if (d == m) continue;
              stamp(other.data(), 7, u, d);
              if (first) {
                want = other;
                first = false;
              } else {
                for (uint32_t i = 0; i < kBlock; ++i) want[i] ^= other[i];
              }
            }
          }
          member_io(m, sim::nvme::kIoRead, u, buf.data());
          ASSERT_EQ(buf, want) << "member " << m << " unit " << u;
        }
      }
    }
  }
}

// Background member commands in flight stay within the bound of each rebuild speed, and a
// faster speed uses more of them.
TEST_F(BgJobTest, RebuildSpeedBoundsBackgroundCommands) {
  for (uint8_t speed : {uint8_t{1}, uint8_t{4}, uint8_t{16}}) {
    SCOPED_TRACE(static_cast<int>(speed));
    fresh_case(300 * 8);
    make_group(kModeRaid1, 300, {kPdStateOnline, kPdStateRebuild, kPdStateRebuild}, kDgsRecovery, speed);
    start_run();
    run_until_complete(20000);
    ASSERT_TRUE(completed_);
    stop_run();
    const BgJob j = job();
    EXPECT_LE(j.most_inflight, bg_cmd_bound(speed));
    if (speed == 16) {
      EXPECT_GT(j.most_inflight, bg_cmd_bound(4));
    }
    EXPECT_EQ(page_->rebuild_pd_count, 2);
    EXPECT_EQ(page_->rebuilding_pd[0], 1);
    EXPECT_EQ(page_->rebuilding_pd[1], 2);
  }
}

// A rebuild whose source leaves midway stops: the steps under way wind down, the run still
// ends at the kick, and the position published stays below the total and below what the
// rebuilt member holds (RAID1: the source's bytes; RAID5: each row's block, data or P, of the
// model the other members hold, whose member 0 leaves: one block short of a row, nothing is
// left to rebuild from).
TEST_F(BgJobTest, ARebuildWhoseSourceLeavesStops) {
  struct Case {
    const char* name;
    uint16_t mode;
    std::vector<uint8_t> states;
    uint32_t rebuilt;
  };
  const Case cases[] = {
      {"RAID1", kModeRaid1, {kOn, kRb}, 1},
      {"RAID5", kModeRaid5, {kOn, kOn, kRb, kOn}, 2},
  };
  constexpr uint64_t kUnits = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case(kUnits * 8);
    const uint32_t n = static_cast<uint32_t>(c.states.size());
    const uint64_t block_num = kUnits * data_members(c.mode, n);
    make_group(c.mode, block_num, c.states, kDgsRecovery, 1);
    const test::LayoutDecoder dec(c.mode, n, block_num);
    std::vector<uint8_t> model(block_num * kBlock);
    for (uint64_t b = 0; b < block_num; ++b) stamp(&model[b * kBlock], 3, b, 0);
    auto held = [&](uint32_t m, uint64_t u) {
      return parity_cell(dec, false, model, u, c.mode == kModeRaid1 ? static_cast<int64_t>(u) : dec.cell(m, u).block);
    };
    for (uint32_t m = 0; m < n; ++m) {
      for (uint64_t u = 0; u < kUnits && m != c.rebuilt; ++u) member_io(m, sim::nvme::kIoWrite, u, held(m, u).data());
    }
    start_run();
    for (int i = 0; i < 20000 && published_ == 0; ++i) {
      round();
      host_progress();
    }
    ASSERT_GT(published_, 0u);
    members_[0].ctrl->vanish();
    for (int i = 0; i < 200; ++i) {
      round();
      host_progress();
    }
    stop_run();
    EXPECT_FALSE(completed_);
    EXPECT_EQ(job().state, kBgStopped);
    EXPECT_EQ(page_->pd_state[0], kPdStateMissing);
    std::vector<uint8_t> buf(kBlock);
    for (uint64_t u = 0; u < published_ / kSectorsPerBlock; ++u) {
      member_io(c.rebuilt, sim::nvme::kIoRead, u, buf.data());
      ASSERT_EQ(buf, held(c.rebuilt, u)) << "unit " << u;
    }
  }
}

// The host's worker reads progress on a thread of its own while the kernels run: it sees the
// group only with its job's total, done never goes back, and done = total is the job's end
// (the rebuilt member then holds the source's bytes).
TEST_F(BgJobTest, AHostThreadReadsProgressWhileTheKernelsRun) {
  constexpr uint64_t kBlocks = 700;
  make_group(kModeRaid1, kBlocks, {kPdStateOnline, kPdStateRebuild}, kDgsRecovery);
  expected_total_ = kBlocks * 8;
  std::vector<uint8_t> buf(kBlock);
  for (uint64_t b = 0; b < kBlocks; ++b) {
    stamp(buf.data(), 5, b, 0);
    member_io(0, sim::nvme::kIoWrite, b, buf.data());
  }
  std::atomic<bool> complete{false}, stop{false};
  std::atomic<int> faults{0};
  std::thread host([&] {
    uint64_t last = 0;
    while (!stop.load()) {
      const int16_t dg = std::atomic_ref<int16_t>(page_->progress_dg).load();
      const uint64_t done = std::atomic_ref<uint64_t>(page_->progress_done).load();
      const uint64_t total = std::atomic_ref<uint64_t>(page_->progress_total).load();
      if (dg < 0) continue;
      if (dg != kDg || total != kBlocks * 8 || done > total || done < last) faults.fetch_add(1);
      last = done;
      if (done == total) complete.store(true);
    }
  });
  start_run();
  for (int i = 0; i < 20000 && !complete.load(); ++i) round();
  stop.store(true);
  host.join();
  stop_run();
  EXPECT_TRUE(complete.load());
  EXPECT_EQ(faults.load(), 0);
  std::vector<uint8_t> want(kBlock);
  for (uint64_t b = 0; b < kBlocks; ++b) {
    stamp(want.data(), 5, b, 0);
    member_io(1, sim::nvme::kIoRead, b, buf.data());
    ASSERT_EQ(buf, want) << "block " << b;
  }
}

// Block objects take Read, Write and Flush only: a zeroing initialisation writes them the page
// of zeros, and the disks read zeros where they held other bytes.
TEST_F(BgJobTest, ZeroInitialisationOfBlockMembers) {
  sim::StorageStack& storage = m_->storage();
  constexpr uint64_t kBlocks = 300;
  make_block_group({{kPdTypeScsi, u"\\Device\\00000031"}, {kPdTypeGenericBlock, u"\\Device\\00000032"}}, kBlocks);
  HANDLE disk = CreateFileW(storage.scsi_disk_path(1).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> bytes(kBlocks * kBlock, 0x5A);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(disk, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
  expected_total_ = kBlocks * 8;
  start_run();
  run_until_complete(20000);
  ASSERT_TRUE(completed_);
  stop_run();
  for (const BlockMember& b : blocks_) {
    EXPECT_EQ(b.queues->commands(kOpWriteZeroes), 0u);
    EXPECT_GT(b.queues->commands(kOpWrite), 0u);
    EXPECT_GT(b.queues->commands(kOpFlush), 0u);
  }
  LONG high = 0;
  SetFilePointer(disk, 0, &high, FILE_BEGIN);
  ASSERT_TRUE(ReadFile(disk, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
  CloseHandle(disk);
  EXPECT_EQ(bytes, std::vector<uint8_t>(kBlocks * kBlock, 0));
}

// A GPU pool of 4096 data pages: 1024 of PRP lists, scratch for 47 parity jobs, of which a
// job takes up to 11 records: steps of 32 units, one member command of 128 KiB an item.
class BgJobLargeSteps : public BgJobTest {
 protected:
  BgJobLargeSteps() : BgJobTest(4100, 4096) {}

  uint64_t commands(uint8_t opcode) const {
    uint64_t t = 0;
    for (const Member& mb : members_) t += mb.ctrl->io_commands(opcode);
    return t;
  }
};

// Jobs in steps of 32 units over 100 units (the last step cut at the end of the group): each
// item of a step is one member command of up to 32 blocks, what a member takes at most, so the
// commands are counted in steps, not in blocks or rows. A RAID5 resync writes a member whole
// in a step where its parity changed (its data as read), and nothing where every row's parity
// is right already.
TEST_F(BgJobLargeSteps, MemberCommandsOfWholeSteps) {
  constexpr uint64_t kUnits = 100;
  constexpr uint64_t kSteps = 4;  // 32, 32, 32, 4
  struct Case {
    const char* name;
    uint16_t mode;
    std::vector<uint8_t> states;
    uint16_t dg_state;
    uint8_t zero_init;
    bool consistent;  // RAID5: rows start with their parity right
    uint64_t reads, writes, zeroes;  // member commands, in steps
  };
  const Case cases[] = {
      {"RAID1 rebuild", kModeRaid1, {kPdStateOnline, kPdStateRebuild}, kDgsRecovery, 0, false, 1, 1, 0},
      {"RAID5 rebuild", kModeRaid5, {kPdStateOnline, kPdStateOnline, kPdStateRebuild}, kDgsRecovery, 0, false, 2, 1,
       0},
      {"RAID5 resync, parity wrong", kModeRaid5, std::vector<uint8_t>(3, kPdStateOnline), kDgsResync, 0, false, 3, 3,
       0},
      {"RAID5 resync, parity right", kModeRaid5, std::vector<uint8_t>(3, kPdStateOnline), kDgsResync, 0, true, 3, 0,
       0},
      {"RAID1 zeroing initialisation", kModeRaid1, std::vector<uint8_t>(2, kPdStateOnline), kDgsInit, 1, false, 0, 0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case(kUnits * 8);
    const uint32_t n = static_cast<uint32_t>(c.states.size());
    const uint32_t w = data_members(c.mode, n);
    make_group(c.mode, kUnits * w, c.states, c.dg_state, 4, c.zero_init);
    // Member m's block u: a stamp of (u, m); RAID5 with parity right: member 2 the XOR of the
    // others (P and data alike: any one of three is the XOR of the other two).
    std::vector<uint8_t> buf(kBlock), other(kBlock);
    for (uint64_t u = 0; u < kUnits; ++u) {
      for (uint32_t m = 0; m < n; ++m) {
        stamp(buf.data(), 3, u, m);
        if (c.consistent && m == n - 1) {
          stamp(buf.data(), 3, u, 0);
          stamp(other.data(), 3, u, 1);
          for (uint32_t i = 0; i < kBlock; ++i) buf[i] ^= other[i];
        }
        member_io(m, sim::nvme::kIoWrite, u, buf.data());
      }
    }
    const uint64_t reads0 = commands(kOpRead), writes0 = commands(kOpWrite);
    start_run();
    run_until_complete(20000);
    ASSERT_TRUE(completed_);
    stop_run();
    EXPECT_EQ(job().per_step, kBgStepPages);
    EXPECT_EQ(commands(kOpRead) - reads0, c.reads * kSteps);
    EXPECT_EQ(commands(kOpWrite) - writes0, c.writes * kSteps);
    EXPECT_EQ(commands(kOpWriteZeroes), c.zeroes * kSteps);
    for (uint32_t m = 0; m < n; ++m) EXPECT_EQ(page_->pd_state[m], 0u) << "member " << m;
    // What the members hold: copies equal (zeroes), rows consistent, data as it was.
    const test::LayoutDecoder dec(c.mode, n, kUnits * w);
    for (uint64_t u = 0; u < kUnits; ++u) {
      std::vector<uint8_t> x(kBlock, 0);
      for (uint32_t m = 0; m < n; ++m) {
        member_io(m, sim::nvme::kIoRead, u, buf.data());
        if (c.mode == kModeRaid1) {
          if (c.zero_init != 0) {
            ASSERT_EQ(buf, std::vector<uint8_t>(kBlock, 0)) << "member " << m << " unit " << u;
          } else {
            stamp(other.data(), 3, u, 0);
            ASSERT_EQ(buf, other) << "member " << m << " unit " << u;
          }
          continue;
        }
        for (uint32_t i = 0; i < kBlock; ++i) x[i] ^= buf[i];
        const bool data = dec.cell(m, u).block != test::LayoutDecoder::kP;
        if (data && c.states[m] == kPdStateOnline && !(c.consistent && m == n - 1)) {
          stamp(other.data(), 3, u, m);
          ASSERT_EQ(buf, other) << "data of member " << m << " unit " << u;
        }
      }
      if (c.mode == kModeRaid5) {
        ASSERT_EQ(x, std::vector<uint8_t>(kBlock, 0)) << "row " << u;
      }
    }
  }
}

// A job that stops in the middle of a run (its source fails a read with Do Not Retry, or
// stalls past the member time-out; or the host ends the run) while a slow target member
// still holds one of its steps' writes of the rows' old bytes. A group write, or Write
// Zeroes, to those rows after the stop waits for that write: it is acknowledged only once
// the member executed the held write, and every copy left holds the new bytes. RAID5 takes
// its rows for every write and is the control.
struct ModeCase {
  const char* name;
  uint16_t mode;
  uint32_t n;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

const ModeCase kStoppedJobModes[] = {{"RAID1 of two", kModeRaid1, 2},
                                     {"RAID1 of three", kModeRaid1, 3},
                                     {"RAID10 of four", kModeRaid10, 4},
                                     {"RAID5 of four", kModeRaid5, 4}};

// A mode's cases are a test of their own (about ten, a few seconds under the sanitizers).
class BgJobStoppedJobs : public BgJobTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BgJobStoppedJobs, AStoppedJobKeepsItsRowsUntilItsLastCommandIsBack) {
  enum Cause { kReadFails, kSourceStalls, kHostEndsRun };
  const ModeCase& mc = GetParam();
  const std::pair<uint8_t, const char*> kinds[] = {
      {kJobResync, "resync"}, {kJobInit, "initialisation by copy"}, {kJobCheck, "check with auto-fix"},
      {kJobRebuild, "rebuild"}};
  const std::pair<Cause, const char*> causes[] = {{kReadFails, "the source's read fails (DNR)"},
                                                  {kSourceStalls, "the source stalls past the time-out"},
                                                  {kHostEndsRun, "the host ends the run"}};
  constexpr uint64_t kUnits = 400;
  constexpr uint32_t kSource = 0;
  const auto tick = std::chrono::milliseconds(100);
  const uint16_t read_dnr = sim::nvme::make_status(sim::nvme::kSctMedia, sim::nvme::kScUnrecoveredReadError, true);
  for (const auto& [kind, kind_name] : kinds) {
    for (const auto& [cause, cause_name] : causes) {
      // RAID5 is the control where it can take the write: a rebuild that loses its source
      // leaves two members out, and a row an initialisation or resync has not reached
      // refuses writes with a member out.
      if (mc.mode == kModeRaid5 && (kind == kJobRebuild || cause == kSourceStalls ||
                                    (kind != kJobCheck && cause == kReadFails))) {
        continue;
      }
      for (const uint8_t opcode : {kOpWrite, kOpWriteZeroes}) {
        if (opcode == kOpWriteZeroes && cause != kReadFails) continue;
        SCOPED_TRACE(std::string(mc.name) + ", " + kind_name + ", " + cause_name +
                     (opcode == kOpWrite ? ", a write" : ", Write Zeroes"));
        const uint32_t n = mc.n;
        const uint32_t target = n - 1;
        const uint64_t block_num = kUnits * data_members(mc.mode, n);
        fresh_case(kind == kJobRebuild ? pd_required_sects(mc.mode, n, block_num)
                                       : sync_end_pos(mc.mode, n, block_num, false));
        std::vector<uint8_t> states(n, kPdStateOnline);
        if (kind == kJobRebuild) states[target] = kPdStateRebuild;
        const uint16_t dg_state = kind == kJobRebuild ? kDgsRecovery
                                  : kind == kJobInit  ? kDgsInit
                                  : kind == kJobResync ? kDgsResync
                                                       : uint16_t{2};
        ASSERT_NO_FATAL_FAILURE(make_group(mc.mode, block_num, states, dg_state));
        if (kind == kJobCheck) page_->dg_slots[kDg].cc_policy = 2;  // auto-fix
        // Old bytes everywhere a job reads from; other bytes on the target's copies (and,
        // RAID5, in every parity block), so that the job writes the target.
        const test::LayoutDecoder dec(mc.mode, n, block_num);
        std::vector<uint8_t> buf(kBlock);
        for (uint32_t m = 0; m < n; ++m) {
          for (uint64_t mb = 0; mb < member_blocks(mc.mode, n, block_num); ++mb) {
            const auto cell = dec.cell(m, mb);
            if (cell.block == test::LayoutDecoder::kNothing) continue;
            const bool other = cell.block < 0 || (mc.mode == kModeRaid1 ? m == target : cell.second_copy);
            stamp(buf.data(), other ? 9 : 1, cell.block < 0 ? mb : static_cast<uint64_t>(cell.block), 0);
            member_io(m, sim::nvme::kIoWrite, mb, buf.data());
          }
        }
        sim::NvmeController& held_on = *members_[target].ctrl;
        sim::NvmeFault hold;
        hold.opcode = kOpWrite;
        hold.nth = 1;
        hold.hold = true;
        // Past the source's report at the stall, well inside the target's own time-out otherwise.
        hold.latency = cause == kSourceStalls ? std::chrono::seconds(8) : std::chrono::seconds(3);
        held_on.add_fault(hold);
        start_run();
        for (int i = 0; i < 4000 && held_on.held_commands().empty(); ++i) round();
        const auto held = held_on.held_commands();
        ASSERT_EQ(held.size(), 1u) << "the job never wrote the target";
        // The group block the held write covers (a data block of its row, RAID5).
        const uint64_t held_mblock = held[0].slba / kSectorsPerBlock;
        int64_t block = dec.cell(target, held_mblock).block;
        for (uint32_t m = 1; block < 0 && m < n; ++m) block = dec.cell(m, held_mblock).block;
        ASSERT_GE(block, 0);
        // Heartbeats: group writes through member queue 1 to blocks far from the job's that
        // the target holds a copy of, so the target's queue keeps completing what it is
        // sent while it holds the job's write, as a slow member under load does.
        uint64_t beat = block_num - 1;
        int beats_due = 0;
        auto heartbeat = [&] {
          if (cause != kSourceStalls || ++beats_due % 5 != 0) return;
          uint64_t mb = 0;
          while (!placement_on(mc.mode, n, block_num, beat, target, 0, &mb) &&
                 !placement_on(mc.mode, n, block_num, beat, target, 1, &mb)) {
            --beat;
          }
          stamp(kpage(0), 3, beat, 0);
          test_rig::put_command(dgq_[0], doorbell(2), kOpWrite, kpaddr(0), 0, beat--, 0);
        };
        auto tick_round = [&] {
          heartbeat();
          test_rig::fence_reported_members(page_, members_);
          round();
          m_->clock().advance(tick);
        };
        auto beats_taken = [&] {
          uint16_t cid = 0, status = 0;
          while (test_rig::take_completion(dgq_[0], doorbell(3), &cid, &status)) EXPECT_EQ(status, kStatusSuccess);
        };
        if (cause == kReadFails) {
          sim::NvmeFault f;
          f.opcode = kOpRead;
          f.nth = 1;
          f.status = read_dnr;
          members_[kSource].ctrl->add_fault(f);
          for (int i = 0; i < 4000 && page_->pd_state[kSource] != kPdStateFailed; ++i) round();
          ASSERT_EQ(page_->pd_state[kSource], kPdStateFailed);
        } else if (cause == kSourceStalls) {
          sim::NvmeFault f;
          f.opcode = kOpRead;
          f.nth = 1;
          f.latency = std::chrono::seconds(30);
          members_[kSource].ctrl->add_fault(f);
          for (int i = 0; i < 200 && page_->pd_state[kSource] != kPdStateMissing; ++i) tick_round();
          ASSERT_EQ(page_->pd_state[kSource], kPdStateMissing);
        } else {
          std::atomic_ref<uint64_t>(page_->requested_version).fetch_add(1);
        }
        ASSERT_EQ(held_on.held_commands().size(), 1u) << "the held write is back before the stop";
        // The write to the step's rows, through queue 2 (member queue 2: nothing orders it
        // after the held write on the member).
        std::vector<uint8_t> want(kBlock, 0);
        if (opcode == kOpWrite) stamp(want.data(), 5, static_cast<uint64_t>(block), 0);
        std::memcpy(kpage(2), want.data(), kBlock);
        const uint16_t sent = test_rig::put_command(dgq_[1], doorbell(4), opcode, kpaddr(2), 0,
                                                    static_cast<uint64_t>(block), 0);
        bool acked = false, held_at_ack = false;
        uint16_t status = 0xFFFF;
        for (int i = 0; i < 400 && !acked; ++i) {
          if (cause == kHostEndsRun && stream1_ != nullptr && cudaStreamQuery(stream1_) == cudaSuccess) {
            stop_run();
            start_run();
          }
          tick_round();
          beats_taken();
          uint16_t cid = 0;
          if (test_rig::take_completion(dgq_[1], doorbell(5), &cid, &status)) {
            EXPECT_EQ(cid, sent);
            acked = true;
            held_at_ack = !held_on.held_commands().empty();
          }
        }
        ASSERT_TRUE(acked) << "the write never completed";
        ASSERT_EQ(page_->pd_state[target], 0u) << "the slow target was taken out: the case shows nothing";
        EXPECT_EQ(status, kStatusSuccess);
        EXPECT_FALSE(held_at_ack) << "acknowledged while the job's write of the old bytes was still held";
        // The run ends (the host fences what the kernels report missing meanwhile).
        std::atomic_ref<uint64_t>(page_->requested_version).fetch_add(1);
        for (int i = 0; i < 400 && cudaStreamQuery(stream1_) != cudaSuccess; ++i) {
          tick_round();
          beats_taken();
        }
        ASSERT_EQ(cudaStreamQuery(stream1_), cudaSuccess) << "the run did not end";
        stop_run();
        ASSERT_TRUE(held_on.held_commands().empty());
        // Every copy of the block on a member still in the group holds the new bytes.
        for (uint32_t m = 0; m < n && mc.mode != kModeRaid5; ++m) {
          if (page_->pd_state[m] == kPdStateFailed || page_->pd_state[m] == kPdStateMissing) continue;
          for (uint32_t c = 0; c < 2; ++c) {
            uint64_t mb = 0;
            if (!placement_on(mc.mode, n, block_num, static_cast<uint64_t>(block), m, c, &mb)) continue;
            member_io(m, sim::nvme::kIoRead, mb, buf.data());
            EXPECT_EQ(buf, want) << "member " << m << " copy " << c;
          }
        }
        if (mc.mode == kModeRaid5) {
          // The row is consistent with the new bytes: read back through the group with the
          // member that left marked out.
          for (uint32_t m = 0; m < n; ++m) {
            const uint32_t out = page_->pd_state[m];
            if (out == kPdStateFailed || out == kPdStateMissing) page_->dg_slots[kDg].members[m].state = out;
          }
          completed_ = false;
          start_run();
          ASSERT_EQ(run_cmd(2, kOpRead, static_cast<uint64_t>(block), 1), kStatusSuccess);
          EXPECT_EQ(std::memcmp(kpage(2), want.data(), kBlock), 0);
          stop_run();
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BgJobStoppedJobs, ::testing::ValuesIn(kStoppedJobModes), case_name<ModeCase>);

}  // namespace
}  // namespace kavri::gpu
