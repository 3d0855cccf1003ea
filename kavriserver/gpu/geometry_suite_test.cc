// The drive-group geometry against a byte model: for each mode, member count and pattern
// of member states a group can be in, random writes, reads and flushes go through the
// kernels (CPU grid runner, simulated NVMe controllers, commands placed in the group queues
// as lumport places them, several in flight on two queues), reads are compared with the
// model, and afterwards every member image is read straight from its controller and decoded
// with raid_layout_decoder.h (not the kernels' placement code): each cell holds what the
// model says it should.
//
// A run: the whole group written with every member online; then the pattern applied
// (members failed or missing, members rebuilding from a position) and random commands.
// Failed and missing members are filled with junk when they go out, so a read served from
// one is seen; a rebuilding member holds the data below its rebuild position and junk from
// it on, so a read served from its unsynced part is seen too. At the end: members out since
// the pattern hold their junk untouched and got no command; members online and rebuilding
// hold every block written since; online members hold the whole model and nothing outside
// the placed area. In a third of the runs a mirror member still online loses its controller
// or fails its writes halfway through: the kernels report it, every command is still served,
// and the members left hold the model.
//
// Built twice: the default run takes the small member counts with a few seeds, the `stress`
// build (KAVRI_GEOMETRY_SWEEP) more member counts, more seeds and longer runs.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/gpu/dg_pools.h"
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
#include "sim/memory/physical_memory.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/controller_test_util.h"

#ifndef KAVRI_GEOMETRY_SWEEP
#define KAVRI_GEOMETRY_SWEEP 0
#endif

namespace kavri::gpu {
namespace {

using test::LayoutDecoder;

constexpr uint32_t kPoolPages = 200;
constexpr uint32_t kPoolDataPages = 196;
constexpr uint32_t kGpuPoolPages = 1104;  // PRP list slots, then the parity jobs' scratch
constexpr uint32_t kGpuPoolDataPages = 1100;
constexpr int kDg = 1;
constexpr int32_t kCpus = 2;
constexpr int32_t kQueues = 2;  // member I/O queues per drive
constexpr uint32_t kMemberDepth = 64;
constexpr uint32_t kInFlight = 4;     // group commands in flight at once, one data slot each
constexpr uint32_t kSlotPages = 41;   // data pages of a slot
constexpr uint32_t kMaxBlocks = 40;   // above 32: member commands split
constexpr uint32_t kBlock = 4096;

constexpr uint8_t kOnline = kPdStateOnline;
constexpr uint8_t kFailed = 3;
constexpr uint8_t kMissing = 6;
constexpr uint8_t kRebuild = kPdStateRebuild;

bool is_out(uint8_t state) { return state == kFailed || state == kMissing; }

// A member lost halfway through the random commands, as the kernels find it: its controller
// gone (reported missing), or every write of its answered with an error that says not to
// retry (reported failed).
enum class Fault { kNone, kVanish, kWriteError };

using test_rig::DgQueue;

struct Member : test_rig::Member {
  uint64_t ns_lbas = 0;
};

// Junk a member holds where nothing valid is: a function of member and member block.
void junk(uint32_t member, uint64_t mblock, uint8_t* out) {
  std::mt19937_64 rng(0x6A756E6Bull ^ (uint64_t{member} << 40) ^ mblock);
  for (uint32_t i = 0; i < kBlock; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out + i, &v, 8);
  }
}

struct Case {
  uint16_t mode;
  uint32_t n;
  uint32_t lba_shift;
};

const char* mode_name(uint16_t mode) {
  switch (mode) {
    case kModeRaid0: return "RAID0";
    case kModeRaid1: return "RAID1";
    case kModeRaid10: return "RAID10";
    case kModeRaid5: return "RAID5";
    case kModeRaid6: return "RAID6";
    default: return "?";
  }
}

// Whether every group block keeps an online copy, or enough online members to rebuild it
// from, under `states` (a rebuilding member counts as lost: above its position it is).
bool served(uint16_t mode, const std::vector<uint8_t>& states) {
  const uint32_t n = static_cast<uint32_t>(states.size());
  if (is_parity_mode(mode)) {
    uint32_t lost = 0;
    for (uint8_t s : states) lost += s != kOnline;
    return lost <= parity_members(mode);
  }
  if (mode == kModeRaid0) {
    for (uint8_t s : states) {
      if (s != kOnline) return false;
    }
    return true;
  }
  if (mode == kModeRaid1) {
    for (uint8_t s : states) {
      if (s == kOnline) return true;
    }
    return false;
  }
  for (uint32_t j = 0; j < n / 2; ++j) {
    if (states[j] != kOnline && states[n - 1 - j] != kOnline) return false;
  }
  return true;
}

// The member-state patterns a group of `mode` and `n` members can be served in: every mix of
// online, out (failed for even members, missing for odd ones) and rebuilding that leaves
// each block an online copy (mirrors) or enough members to rebuild it (RAID5 one lost,
// RAID6 two). RAID0: all online, and each member failed in turn (commands that touch it
// are refused, the others served).
std::vector<std::vector<uint8_t>> patterns(uint16_t mode, uint32_t n) {
  std::vector<std::vector<uint8_t>> out;
  out.emplace_back(n, kOnline);
  if (mode == kModeRaid0) {
    for (uint32_t m = 0; m < n; ++m) {
      out.emplace_back(n, kOnline);
      out.back()[m] = kFailed;
    }
    return out;
  }
  uint32_t codes = 1;
  for (uint32_t m = 0; m < n; ++m) codes *= 3;
  for (uint32_t code = 1; code < codes; ++code) {
    std::vector<uint8_t> states(n);
    uint32_t c = code;
    for (uint32_t m = 0; m < n; ++m, c /= 3) {
      states[m] = c % 3 == 0 ? kOnline : c % 3 == 1 ? (m % 2 == 0 ? kFailed : kMissing) : kRebuild;
    }
    if (served(mode, states)) out.push_back(states);
  }
  return out;
}

std::string pattern_name(const std::vector<uint8_t>& states) {
  std::string s;
  for (uint8_t v : states) s += v == kOnline ? 'o' : v == kRebuild ? 'r' : v == kFailed ? 'f' : 'm';
  return s;
}

static_assert(kCpus == test_rig::KernelRigTest::kRigCpus && kQueues == test_rig::KernelRigTest::kRigQueues);

class GeometrySuite : public test_rig::KernelRigTest {
 protected:
  GeometrySuite() : KernelRigTest({kPoolPages, kPoolDataPages, kGpuPoolPages, kGpuPoolDataPages}) {}

  void TearDown() override {
    stop_run();
    members_.clear();
    std::free(page_);
  }

  // A group of n NVMe members (instances 0..n-1) with their I/O queues, records written as
  // the host writes them, each namespace a little larger than the layout needs.
  void make_group(const Case& c, uint64_t block_num) {
    IPCDGSlot& slot = page_->dg_slots[kDg];
    std::memset(&slot, 0, sizeof slot);
    slot.mode = c.mode;
    slot.member_count = static_cast<uint8_t>(c.n);
    slot.block_num = block_num;
    slot.state = 2;  // optimal
    const uint64_t per_member = member_blocks(c.mode, c.n, block_num) + 4;
    for (uint32_t m = 0; m < c.n; ++m) {
      Member mb;
      sim::NvmeControllerConfig cfg;
      cfg.serial = "KVGEO" + std::to_string(m);
      cfg.start_thread = false;
      mb.ns_lbas = member_lbas(per_member, c.lba_shift);
      cfg.namespaces[0].blocks = mb.ns_lbas;
      cfg.namespaces[0].lba_shift = c.lba_shift;
      ASSERT_NO_FATAL_FAILURE(test_rig::make_nvme_member(mem_, cfg, kQueues, kMemberDepth, &mb));
      slot.members[m].instance = static_cast<uint8_t>(m);
      slot.members[m].state = kOnline;
      slot.members[m].type_flags = 1 | 0x80;
      slot.members[m].qlen_lbashift = static_cast<uint8_t>(6 | c.lba_shift << 4);  // 64 entries
      slot.members[m].nsid = 1;
      test_rig::put_nvme_member_records(static_cast<int>(m), mb);
      members_.push_back(std::move(mb));
    }
    test_rig::write_dg_queues(kDg, dgq_, doorbell(0));
  }

  void stop_run() { test_rig::stop_kernels(page_, &stream1_, &stream2_, 1000, [this] { round(); }); }

  void round() {
    sim::gpu::step_round();
    for (Member& m : members_) m.ctrl->poll_once();
  }

  // A group command as lumport places it: data in slot `slot`'s kernel-pool pages from
  // `offset` bytes into its first page, a PRP list (a tagged pool address) past three pages.
  struct Cmd {
    uint8_t opcode = kOpWrite;
    uint64_t slba = 0;
    uint32_t blocks = 1;
    uint32_t offset = 0;
    uint32_t qid = 1;
    uint32_t slot = 0;
    uint16_t cid = 0;
    uint16_t status = 0xFFFF;
    bool done = false;
  };
  uint8_t* data(const Cmd& c) { return kpage(c.slot * kSlotPages) + c.offset; }

  void submit(Cmd* c) {
    DgQueue& q = dgq_[c->qid - 1];
    const uint32_t first = c->slot * kSlotPages;
    const uint32_t pages = c->opcode == kOpFlush ? 0 : run_pages(c->blocks, c->offset);
    uint64_t prp2 = 0;
    if (pages == 2) prp2 = kpaddr(first + 1);
    if (pages > 2) {
      const uint32_t list_page = kPoolDataPages - 1 - c->slot;
      uint64_t* list = reinterpret_cast<uint64_t*>(kpage(list_page));
      for (uint32_t i = 1; i < pages; ++i) list[i - 1] = kpaddr(first + i);
      prp2 = reinterpret_cast<uintptr_t>(kpage(list_page)) | 1;
    }
    const uint64_t prp1 = c->opcode == kOpFlush ? 0 : kpaddr(first) + c->offset;
    const uint32_t cdw12 = c->opcode == kOpFlush ? 0 : c->blocks - 1;
    const uint64_t slba = c->opcode == kOpFlush ? 0 : c->slba;
    c->cid = test_rig::put_command(q, doorbell(2 * c->qid), c->opcode, prp1, prp2, slba, cdw12);
  }

  // Runs rounds until every command of the batch has its completion; false when some never
  // came.
  bool wait(std::vector<Cmd>& batch) {
    size_t left = batch.size();
    for (int i = 0; i < 2000 && left != 0; ++i) {
      round();
      for (uint32_t qid = 1; qid <= kCpus; ++qid) {
        DgQueue& q = dgq_[qid - 1];
        uint16_t cid = 0, status = 0;
        while (test_rig::take_completion(q, doorbell(2 * qid + 1), &cid, &status)) {
          bool known = false;
          for (Cmd& cmd : batch) {
            if (cmd.qid != qid || cmd.cid != cid || cmd.done) continue;
            cmd.done = known = true;
            cmd.status = status;
            --left;
          }
          EXPECT_TRUE(known) << "a completion for no command: queue " << qid << " cid " << cid;
        }
      }
    }
    return left == 0;
  }

  // Member image access straight through the controller, not through the kernels.
  void member_io(uint32_t m, uint8_t opcode, uint64_t mblock, uint8_t* bytes) {
    sim::NvmeCompletion done{};
    ASSERT_EQ(test_rig::member_block_io(*members_[m].ctrl, opcode, mblock, bytes, &done), 0);
    ASSERT_EQ(done.status >> 1, 0) << "member " << m << " block " << mblock;
  }

  struct Counts {
    std::vector<uint64_t> reads, writes, flushes;
  };
  Counts counts() const {
    Counts c;
    for (const Member& m : members_) {
      c.reads.push_back(m.ctrl->io_commands(kOpRead));
      c.writes.push_back(m.ctrl->io_commands(kOpWrite));
      c.flushes.push_back(m.ctrl->io_commands(kOpFlush));
    }
    return c;
  }

  void run_case(const Case& c, const std::vector<uint8_t>& states, Fault fault, uint64_t seed, int commands);

  std::vector<Member> members_;
};

void GeometrySuite::run_case(const Case& c, const std::vector<uint8_t>& states, Fault fault, uint64_t seed,
                             int commands) {
  std::mt19937_64 rng(seed);
  // A size of 8 to 15 rows and often a part row the layout leaves unplaced.
  const uint32_t unit = std::max<uint32_t>(c.mode == kModeRaid10 ? c.n : data_members(c.mode, c.n), 6);
  const uint64_t block_num = uint64_t{unit} * (8 + rng() % 8) + rng() % unit;
  make_group(c, block_num);
  if (HasFatalFailure()) return;
  const uint64_t placed = placed_blocks(c.mode, c.n, block_num);
  const uint64_t per_member = member_blocks(c.mode, c.n, block_num);
  start_run();

  // Everything written, all members online.
  std::vector<uint8_t> model(placed * kBlock);
  for (uint8_t& b : model) b = static_cast<uint8_t>(rng());
  for (uint64_t at = 0; at < placed;) {
    std::vector<Cmd> batch(1);
    batch[0].slba = at;
    batch[0].blocks = static_cast<uint32_t>(std::min<uint64_t>(32, placed - at));
    std::memcpy(data(batch[0]), &model[at * kBlock], batch[0].blocks * uint64_t{kBlock});
    submit(&batch[0]);
    ASSERT_TRUE(wait(batch));
    ASSERT_EQ(batch[0].status, kStatusSuccess) << "filling from block " << at;
    at += batch[0].blocks;
  }
  const std::vector<uint8_t> before = model;

  // The pattern: members out hold junk; a rebuilding member is in sync below its position
  // (a whole number of member blocks, given in sectors) and holds junk from it on.
  std::vector<uint64_t> rebuild_blocks(c.n, 0);
  std::vector<uint8_t> block(kBlock);
  for (uint32_t m = 0; m < c.n; ++m) {
    if (states[m] == kOnline) continue;
    if (states[m] == kRebuild) rebuild_blocks[m] = rng() % (per_member + 1);
    for (uint64_t mb = rebuild_blocks[m]; mb < per_member; ++mb) {
      junk(m, mb, block.data());
      member_io(m, kOpWrite, mb, block.data());
    }
    page_->rebuild_pos[m] = rebuild_blocks[m] * kSectorsPerBlock;
    // A missing member is written as the host writes a drive it did not find at start-up:
    // of no known kind, without an instance.
    IPCMember& entry = page_->dg_slots[kDg].members[m];
    if (states[m] == kMissing) {
      std::atomic_ref<uint8_t>(entry.type_flags).store(0);
      std::atomic_ref<uint8_t>(entry.instance).store(0xFF);
    }
    std::atomic_ref<uint8_t>(entry.state).store(states[m]);
  }
  if (HasFatalFailure()) return;
  // A member without an instance is known only at a start-up: a new run sees the group so
  // from its start. Other patterns reach the running kernels as the host's updates do.
  if (std::count(states.begin(), states.end(), kMissing) != 0) {
    stop_run();
    start_run();
    if (HasFatalFailure()) return;
  }
  const Counts start = counts();

  // Random commands, up to kInFlight at once over both queues, never overlapping.
  std::vector<bool> rewritten(placed, false);
  uint64_t flushes = 0;
  auto touches_out = [&](uint64_t slba, uint32_t blocks) {
    for (uint64_t b = slba; b < slba + blocks; ++b) {
      const MemberBlock p = place_block(c.mode, c.n, b);
      if (c.mode == kModeRaid0 && is_out(states[p.member])) return true;
    }
    return false;
  };
  // The member a fault takes: one whose loss still leaves every block an online copy.
  int faulted = -1;
  if (fault != Fault::kNone) {
    std::vector<uint32_t> can;
    for (uint32_t m = 0; m < c.n; ++m) {
      std::vector<uint8_t> after = states;
      after[m] = kFailed;
      if (!is_out(states[m]) && served(c.mode, after)) can.push_back(m);
    }
    if (!can.empty()) faulted = static_cast<int>(can[rng() % can.size()]);
  }
  bool injected = false;
  for (int done = 0; done < commands;) {
    if (faulted >= 0 && done >= commands / 2 && !injected) {
      injected = true;
      sim::NvmeController& ctrl = *members_[faulted].ctrl;
      if (fault == Fault::kVanish) {
        ctrl.vanish();
      } else {
        sim::NvmeFault f;
        f.opcode = kOpWrite;
        f.status = sim::nvme::make_status(sim::nvme::kSctGeneric, sim::nvme::kScInternalError, true);
        ctrl.add_fault(f);
      }
    }
    std::vector<Cmd> batch;
    const uint32_t want = 1 + static_cast<uint32_t>(rng() % kInFlight);
    for (uint32_t k = 0; k < want && done < commands; ++k, ++done) {
      Cmd cmd;
      cmd.slot = static_cast<uint32_t>(batch.size());
      cmd.qid = 1 + static_cast<uint32_t>(rng() % kCpus);
      const uint32_t pick = static_cast<uint32_t>(rng() % 20);
      cmd.opcode = pick < 10 ? kOpWrite : pick < 18 ? kOpRead : kOpFlush;
      if (cmd.opcode != kOpFlush) {
        cmd.blocks = 1 + static_cast<uint32_t>(rng() % std::min<uint64_t>(kMaxBlocks, placed));
        cmd.slba = rng() % (placed - cmd.blocks + 1);
        cmd.offset = rng() % 3 == 0 ? 512 * (1 + static_cast<uint32_t>(rng() % 7)) : 0;
        bool overlaps = false;
        for (const Cmd& o : batch) {
          if (o.opcode != kOpFlush && cmd.slba < o.slba + o.blocks && o.slba < cmd.slba + cmd.blocks) overlaps = true;
        }
        if (overlaps) continue;
        if (cmd.opcode == kOpWrite) {
          for (uint64_t i = 0; i < cmd.blocks * uint64_t{kBlock}; ++i) data(cmd)[i] = static_cast<uint8_t>(rng());
        } else {
          std::memset(data(cmd), 0xEE, cmd.blocks * uint64_t{kBlock});
        }
      }
      batch.push_back(cmd);
    }
    for (Cmd& cmd : batch) submit(&cmd);
    ASSERT_TRUE(wait(batch)) << "commands without a completion";
    for (Cmd& cmd : batch) {
      SCOPED_TRACE(std::string(cmd.opcode == kOpWrite ? "write " : cmd.opcode == kOpRead ? "read " : "flush ") +
                   std::to_string(cmd.slba) + "+" + std::to_string(cmd.blocks) + " at offset " +
                   std::to_string(cmd.offset) + " on queue " + std::to_string(cmd.qid));
      if (cmd.opcode == kOpFlush) {
        // A RAID0 with a member out has blocks no member holds: nothing can make them durable.
        const bool whole = served(c.mode, states);
        EXPECT_EQ(cmd.status, whole ? kStatusSuccess : kStatusNoCopy);
        if (whole) ++flushes;
        continue;
      }
      if (touches_out(cmd.slba, cmd.blocks)) {
        EXPECT_EQ(cmd.status, kStatusNoCopy);
        continue;
      }
      ASSERT_EQ(cmd.status, kStatusSuccess);
      uint8_t* at = &model[cmd.slba * kBlock];
      if (cmd.opcode == kOpWrite) {
        std::memcpy(at, data(cmd), cmd.blocks * uint64_t{kBlock});
        for (uint64_t b = cmd.slba; b < cmd.slba + cmd.blocks; ++b) rewritten[b] = true;
      } else {
        for (uint32_t i = 0; i < cmd.blocks; ++i) {
          ASSERT_EQ(std::memcmp(data(cmd) + uint64_t{i} * kBlock, at + uint64_t{i} * kBlock, kBlock), 0)
              << "group block " << cmd.slba + i << " read wrong";
        }
      }
    }
  }
  // A member lost meanwhile has been found out by now: a last pass writes every block.
  if (faulted >= 0) {
    for (uint64_t at = 0; at < placed;) {
      std::vector<Cmd> batch(1);
      batch[0].slba = at;
      batch[0].blocks = static_cast<uint32_t>(std::min<uint64_t>(32, placed - at));
      for (uint64_t i = 0; i < batch[0].blocks * uint64_t{kBlock}; ++i) data(batch[0])[i] = static_cast<uint8_t>(rng());
      std::memcpy(&model[at * kBlock], data(batch[0]), batch[0].blocks * uint64_t{kBlock});
      submit(&batch[0]);
      ASSERT_TRUE(wait(batch));
      ASSERT_EQ(batch[0].status, kStatusSuccess) << "last pass from block " << at;
      for (uint64_t b = at; b < at + batch[0].blocks; ++b) rewritten[b] = true;
      at += batch[0].blocks;
    }
    EXPECT_EQ(std::atomic_ref<uint32_t>(page_->pd_state[faulted]).load(), fault == Fault::kVanish ? 6u : 3u)
        << "member " << faulted << " not reported";
  }
  stop_run();
  if (HasFatalFailure()) return;

  // Who got what since the pattern: members out nothing, every writable member each flush.
  const Counts end = counts();
  for (uint32_t m = 0; m < c.n; ++m) {
    SCOPED_TRACE("member " + std::to_string(m));
    if (static_cast<int>(m) == faulted) continue;
    if (is_out(states[m])) {
      EXPECT_EQ(end.reads[m], start.reads[m]);
      EXPECT_EQ(end.writes[m], start.writes[m]);
      EXPECT_EQ(end.flushes[m], start.flushes[m]);
    } else if (faulted < 0) {
      EXPECT_EQ(end.flushes[m] - start.flushes[m], flushes);
    } else {
      // A flush that met the lost member goes out again to the members left.
      EXPECT_GE(end.flushes[m] - start.flushes[m], flushes);
    }
  }

  // The images, decoded cell by cell. Parity cells hold the parity of their row's data.
  const LayoutDecoder decoder(c.mode, c.n, block_num);
  const uint32_t w = data_members(c.mode, c.n);
  std::vector<uint8_t> expect(kBlock);
  std::vector<uint8_t> p_block(kBlock), q_block(kBlock);
  auto row_parity = [&](uint64_t row, bool q) {
    std::vector<uint8_t*> blocks;
    for (uint32_t k = 0; k < w; ++k) blocks.push_back(&model[(row * w + k) * kBlock]);
    const raid::Stripe stripe{static_cast<int>(w), kBlock, blocks.data(), p_block.data(),
                              c.mode == kModeRaid6 ? q_block.data() : nullptr};
    EXPECT_EQ(raid::ref::generate(stripe), 0);
    return q ? q_block : p_block;
  };
  auto row_rewritten = [&](uint64_t row) {
    for (uint32_t k = 0; k < w; ++k) {
      if (rewritten[row * w + k]) return true;
    }
    return false;
  };
  for (uint32_t m = 0; m < c.n; ++m) {
    if (static_cast<int>(m) == faulted) continue;  // what reached it before is not known
    for (uint64_t mb = 0; mb < per_member + 4; ++mb) {
      member_io(m, kOpRead, mb, block.data());
      if (HasFatalFailure()) return;
      const LayoutDecoder::Cell cell = mb < per_member ? decoder.cell(m, mb) : LayoutDecoder::Cell{LayoutDecoder::kNothing};
      ASSERT_GE(cell.block, LayoutDecoder::kNothing);
      const bool parity = cell.block == LayoutDecoder::kP || cell.block == LayoutDecoder::kQ;
      ASSERT_TRUE(!parity || is_parity_mode(c.mode)) << "parity in a mirror or RAID0";
      const uint64_t b = static_cast<uint64_t>(cell.block);
      if (is_out(states[m]) && mb < per_member) {
        junk(m, mb, expect.data());
      } else if (parity) {
        if (states[m] == kRebuild && !row_rewritten(mb) && mb >= rebuild_blocks[m]) {
          junk(m, mb, expect.data());
        } else {
          expect = row_parity(mb, cell.block == LayoutDecoder::kQ);
        }
      } else if (cell.block == LayoutDecoder::kNothing) {
        std::memset(expect.data(), 0, kBlock);
      } else if (states[m] == kRebuild && !rewritten[b]) {
        if (mb < rebuild_blocks[m]) {
          std::memcpy(expect.data(), &before[b * kBlock], kBlock);
        } else {
          junk(m, mb, expect.data());
        }
      } else {
        std::memcpy(expect.data(), &model[b * kBlock], kBlock);
      }
      ASSERT_EQ(std::memcmp(block.data(), expect.data(), kBlock), 0)
          << "member " << m << " (" << pattern_name(states) << ") block " << mb << " holds "
          << (cell.block == LayoutDecoder::kNothing ? std::string("nothing")
              : cell.block == LayoutDecoder::kP     ? std::string("P")
              : cell.block == LayoutDecoder::kQ     ? std::string("Q")
                                                     : "group block " + std::to_string(cell.block) +
                                                           (cell.second_copy ? " (second copy)" : ""));
    }
  }
}

struct Sweep {
  std::vector<Case> cases;
  int seeds;
  int commands;
};

Sweep sweep() {
  if (KAVRI_GEOMETRY_SWEEP) {
    return Sweep{{{kModeRaid0, 1, 9},
                  {kModeRaid0, 2, 12},
                  {kModeRaid0, 5, 9},
                  {kModeRaid0, 8, 12},
                  {kModeRaid1, 2, 12},
                  {kModeRaid1, 3, 9},
                  {kModeRaid1, 4, 12},
                  {kModeRaid1, 5, 9},
                  {kModeRaid10, 2, 9},
                  {kModeRaid10, 4, 12},
                  {kModeRaid10, 6, 9},
                  {kModeRaid5, 3, 12},
                  {kModeRaid5, 4, 9},
                  {kModeRaid5, 5, 12},
                  {kModeRaid5, 7, 9},
                  {kModeRaid6, 4, 12},
                  {kModeRaid6, 5, 9},
                  {kModeRaid6, 6, 12}},
                 4,
                 60};
  }
  return Sweep{{{kModeRaid0, 1, 9},
                {kModeRaid0, 3, 12},
                {kModeRaid1, 2, 12},
                {kModeRaid1, 3, 9},
                {kModeRaid10, 2, 9},
                {kModeRaid10, 4, 12},
                {kModeRaid5, 3, 9},
                {kModeRaid5, 5, 12},
                {kModeRaid6, 4, 9},
                {kModeRaid6, 5, 12}},
               2,
               24};
}

TEST_F(GeometrySuite, EveryModeMemberCountAndMemberPatternKeepsTheBytes) {
  const Sweep s = sweep();
  for (const Case& c : s.cases) {
    const std::vector<std::vector<uint8_t>> all = patterns(c.mode, c.n);
    for (size_t p = 0; p < all.size(); ++p) {
      for (int seed = 0; seed < s.seeds; ++seed) {
        const uint64_t value = 0x9E0D0000ull + c.mode * 0x1000 + c.n * 0x100 + p * 7 + static_cast<uint64_t>(seed);
        const Fault fault = static_cast<Fault>((p + static_cast<size_t>(seed)) % 3);
        SCOPED_TRACE(std::string(mode_name(c.mode)) + " of " + std::to_string(c.n) + ", LBA shift " +
                     std::to_string(c.lba_shift) + ", members " + pattern_name(all[p]) + ", seed " +
                     std::to_string(value) +
                     (fault == Fault::kVanish ? ", a member vanishes"
                                              : fault == Fault::kWriteError ? ", a member fails its writes" : ""));
        run_case(c, all[p], fault, value, s.commands);
        std::memset(page_->pd_state, 0, sizeof page_->pd_state);
        stop_run();
        members_.clear();
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace kavri::gpu
