/*
 * Turns the host's writes to register memory into controller behaviour. Each pass reads CC first,
 * then posts waiting completions, runs held commands that are due and fetches new ones. A fetched
 * command goes through the fault rules, then an executor that sees its data only through a port,
 * then complete_locked(), which posts the result or queues it behind earlier ones. Direct calls
 * share the fault rules and executors but bypass the queues. The controller's thread repeats the
 * pass with a growing idle wait, and callers cut that wait short through rung_ and thread_cv_.
 * Methods ending in _locked need mutex_ held.
 */
#include "sim/nvme/controller.h"

#include <algorithm>
#include <cerrno>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "sim/nvme/controller_internal.h"

namespace sim {

namespace {

// Commands fetched from one submission queue per pass, so that one busy queue cannot
// starve the others.
constexpr int kBurst = 16;

// Idle back-off of the controller thread: from the first to the last wait, doubling.
constexpr std::chrono::microseconds kFirstIdleWait{20};
// Doubling from 20 gives 40, 80, 160, 320, 640, then 1280 capped to 1000. run() compares the wait
// with this value to tell that the back-off has run its full length.
constexpr std::chrono::microseconds kLastIdleWait{1000};
// A controller idle this long gives back its write caches' memory.
constexpr std::chrono::seconds kCacheReleaseIdle{1};

// Returns the first reason found, or an empty string for a valid configuration. The limits also
// bound later arithmetic: with MPSMIN 15 and MDTS 20 the largest transfer is 2^27 << 20 = 2^47
// bytes, which still fits 64 bits.
std::string check_config(const NvmeControllerConfig& c) {
  if (c.serial.size() > 20) return "serial number longer than 20 bytes";
  if (c.model.size() > 40) return "model longer than 40 bytes";
  if (c.firmware.size() > 8) return "firmware revision longer than 8 bytes";
  if (c.subnqn.size() > 255) return "SUBNQN longer than 255 bytes";
  if (c.mdts > 20) return "MDTS above 20";
  if (c.mpsmin > c.mpsmax || c.mpsmax > 15) return "MPSMIN/MPSMAX out of order or above 15";
  if (c.doorbell_stride_shift > 8) return "doorbell stride shift above 8";
  // One slot of a ring stays empty to tell full from empty, so a single entry could hold nothing.
  // At the upper end, 65536 - 1 = 65535 just fits the 16-bit zero-based field in CAP.
  if (c.max_queue_entries < 2 || c.max_queue_entries > 65536) {
    return "queue entries outside 2..65536";
  }
  if (c.max_io_queues < 1) return "no I/O queues";
  if (c.namespaces.empty()) return "no namespace";
  for (const NvmeNamespaceConfig& ns : c.namespaces) {
    if (ns.lba_shift != 9 && ns.lba_shift != 12) return "LBA shift other than 9 or 12";
  }
  return {};
}

}  // namespace

std::unique_ptr<NvmeController> NvmeController::create(NvmeControllerConfig config,
                                                       PhysicalMemory& memory,
                                                       std::string* error) {
  if (std::string why = check_config(config); !why.empty()) {
    *error = "nvme controller " + config.serial + ": " + why;
    return nullptr;
  }
  std::unique_ptr<NvmeController> c(new NvmeController(std::move(config), memory));
  // The parameter has been moved from by now, so everything below reads the controller's own copy.
  const NvmeControllerConfig& cfg = c->config_;
  const uint64_t cache_limit = cfg.volatile_write_cache ? cfg.write_cache_limit : 0;
  for (const NvmeNamespaceConfig& ns : cfg.namespaces) {
    auto image = NamespaceImage::open(ns.image_path, ns.blocks, ns.lba_shift, cache_limit, error);
    // Returning here destroys the half-built controller. Its destructor copes, since it joins only
    // a started thread and releases only an allocated register page.
    if (!image) return nullptr;
    c->namespaces_.push_back(std::move(image));
  }
  // Each queue pair, the admin pair included, has a tail and a head doorbell. With 64 I/O queues
  // and a stride of 4 that is 2 * 65 * 4 = 520 bytes.
  const uint64_t doorbells = 2ull * (cfg.max_io_queues + 1ull) * c->doorbell_stride();
  if (int rc = memory.allocate(nvme::kRegDoorbells + doorbells, &c->bar0_); rc != 0) {
    *error = "nvme controller " + cfg.serial + ": no memory for its registers";
    return nullptr;
  }
  {
    std::lock_guard lock(c->mutex_);
    c->power_on_registers_locked();
  }
  // Started last, because run() uses the registers and namespaces at once. The raw pointer stays
  // valid because the destructor joins the thread before any member goes.
  if (cfg.start_thread) c->thread_ = std::thread([ctrl = c.get()] { ctrl->run(); });
  return c;
}

// config_ is declared ahead of write_cache_enabled_ and health_, so it is already filled when they
// read it. Keep that member order.
NvmeController::NvmeController(NvmeControllerConfig config, PhysicalMemory& memory)
    : config_(std::move(config)),
      memory_(memory),
      write_cache_enabled_(config_.volatile_write_cache && config_.write_cache_enabled),
      health_(config_.health) {}

NvmeController::~NvmeController() {
  {
    // Setting stop_ under the mutex keeps run() from testing it, missing the change and then
    // sleeping through the notification.
    std::lock_guard lock(thread_mutex_);
    stop_ = true;
  }
  thread_cv_.notify_all();
  // The thread must be gone before the flush and the release below, since a pass could still write
  // to the images or touch the registers.
  if (thread_.joinable()) thread_.join();
  for (auto& ns : namespaces_) {
    if (ns->flush() != 0) {
      spdlog::error("nvme sim {}: write cache lost at power-off", config_.serial);
    }
  }
  if (bar0_.host != nullptr) memory_.release(bar0_.paddr);
}

// --- registers -------------------------------------------------------------------------

uint32_t NvmeController::reg32(size_t offset) const {
  // The acquire load pairs with the host's release store: once a new tail is seen here, the queue
  // entries written before it are visible too.
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(bar0_.host + offset))
      .load(std::memory_order_acquire);
}

uint64_t NvmeController::reg64(size_t offset) const {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(bar0_.host + offset))
      .load(std::memory_order_acquire);
}

void NvmeController::set_reg32(size_t offset, uint32_t value) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(bar0_.host + offset))
      .store(value, std::memory_order_release);
}

void NvmeController::set_reg64(size_t offset, uint64_t value) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(bar0_.host + offset))
      .store(value, std::memory_order_release);
}

// Zeroing the page also clears CC, so the next pass sees a disabled controller until the host sets
// CC.EN again. The zeroing comes first because CAP and VS are filled in afterwards. Fault rules,
// SMART counters and health values are left alone.
void NvmeController::power_on_registers_locked() {
  for (size_t off = 0; off < bar0_.size; off += 4) set_reg32(off, 0);
  // The queue size is reported zero-based, so 1024 entries appear as 1023. The page sizes are
  // exponents: MPSMAX 4 means 4096 << 4 = 64 KiB.
  const uint64_t cap = (config_.max_queue_entries - 1ull) | nvme::kCapCqr |
                       (uint64_t{config_.timeout_500ms} << nvme::kCapToShift) |
                       (uint64_t{config_.doorbell_stride_shift} << nvme::kCapDstrdShift) |
                       nvme::kCapCssNvm |
                       (uint64_t{config_.mpsmin} << nvme::kCapMpsminShift) |
                       (uint64_t{config_.mpsmax} << nvme::kCapMpsmaxShift);
  set_reg64(nvme::kRegCap, cap);
  set_reg32(nvme::kRegVs, config_.version);
  reset_queues_locked();
  ready_ = false;
  fatal_ = false;
  shutdown_done_ = false;
  page_size_ = 4096;
  sq_granted_ = 0;
  cq_granted_ = 0;
  write_cache_enabled_.store(config_.volatile_write_cache && config_.write_cache_enabled);
}

// CSTS is rebuilt from the three flags each time, so the flags are the truth and the register only
// mirrors them. Change a flag and the host sees it only after this runs.
void NvmeController::update_csts_locked() {
  uint32_t csts = 0;
  if (ready_) csts |= nvme::kCstsReady;
  if (fatal_) csts |= nvme::kCstsFatal;
  if (shutdown_done_) csts |= nvme::kCstsShutdownComplete;
  set_reg32(nvme::kRegCsts, csts);
}

// --- controller state ------------------------------------------------------------------

int NvmeController::check_cc_locked() {
  const uint32_t cc = reg32(nvme::kRegCc);
  int work = 0;
  // Acts on a change, not on the level: CC.EN left at 1 does nothing more once the controller is
  // ready or fatal. A fatal controller therefore stays fatal until the host clears CC.EN.
  if ((cc & nvme::kCcEnable) != 0 && !ready_ && !fatal_) {
    enable_locked(cc);
    ++work;
  } else if ((cc & nvme::kCcEnable) == 0 && (ready_ || fatal_)) {
    reset_queues_locked();
    ready_ = false;
    fatal_ = false;
    ++work;
  }
  // shutdown_done_ makes one shutdown request flush once, however many passes see it. Clearing the
  // SHN field arms it again. The ready flag is not touched, so a shutdown alone does not remove
  // the queues.
  if (nvme::cc_shn(cc) != 0 && !shutdown_done_) {
    for (auto& ns : namespaces_) ns->flush();
    shutdown_done_ = true;
    ++work;
  } else if (nvme::cc_shn(cc) == 0 && shutdown_done_) {
    shutdown_done_ = false;
    ++work;
  }
  if (work != 0) update_csts_locked();
  return work;
}

// Every check comes before the first change of state, so a rejected set-up leaves no admin queue
// behind and page_size_ as it was.
void NvmeController::enable_locked(uint32_t cc) {
  if (nvme::cc_css(cc) != 0 || nvme::cc_ams(cc) != 0) {
    return fatal_locked("CC selects a command set or arbitration it does not support");
  }
  const uint32_t mps = nvme::cc_mps(cc);
  if (mps < config_.mpsmin || mps > config_.mpsmax) {
    return fatal_locked("CC.MPS " + std::to_string(mps) + " outside MPSMIN..MPSMAX");
  }
  // CC.MPS 0 gives 4096 bytes and 4 gives 65536. The result is a power of two, which the alignment
  // masks below rely on.
  const uint32_t page_size = 4096u << mps;
  const uint32_t aqa = reg32(nvme::kRegAqa);
  // Both AQA sizes are zero-based 12-bit fields: 0x001F001F means 32 entries in each queue.
  const uint32_t sq_size = (aqa & 0xFFF) + 1;
  const uint32_t cq_size = ((aqa >> 16) & 0xFFF) + 1;
  const uint64_t asq = reg64(nvme::kRegAsq);
  const uint64_t acq = reg64(nvme::kRegAcq);
  if (sq_size < 2 || cq_size < 2) return fatal_locked("admin queue of fewer than 2 entries");
  if ((asq & (page_size - 1)) != 0 || (acq & (page_size - 1)) != 0) {
    return fatal_locked("admin queue not aligned to the memory page");
  }
  // The whole ring is translated at once, so later code may index from the base with any head or
  // tail below the size without translating again.
  uint8_t* sq_base = memory_.translate(asq, uint64_t{sq_size} * nvme::kSqeSize);
  uint8_t* cq_base = memory_.translate(acq, uint64_t{cq_size} * nvme::kCqeSize);
  if (sq_base == nullptr || cq_base == nullptr) {
    return fatal_locked("admin queue outside physical memory");
  }
  page_size_ = page_size;
  auto sq = std::make_unique<SubmissionQueue>();
  sq->id = 0;
  sq->cqid = 0;
  sq->size = sq_size;
  sq->base = sq_base;
  auto cq = std::make_unique<CompletionQueue>();
  cq->id = 0;
  cq->size = cq_size;
  cq->base = cq_base;
  cq->sq_count = 1;
  sqs_[0] = std::move(sq);
  cqs_[0] = std::move(cq);
  // The host may have written these while the controller was disabled. The new rings start at
  // index 0, and a leftover tail of 5 would look like five commands.
  set_reg32(nvme::sq_tail_doorbell(0, doorbell_stride()), 0);
  set_reg32(nvme::cq_head_doorbell(0, doorbell_stride()), 0);
  ready_ = true;
}

// Publishes CSTS itself because it is also called deep inside a pass, after the CC check has run.
// ready_ and the queues stay as they are; fatal_ alone stops the serving, and clearing CC.EN then
// drops the queues.
void NvmeController::fatal_locked(const std::string& why) {
  spdlog::error("nvme sim {}: controller fatal status: {}", config_.serial, why);
  fatal_ = true;
  update_csts_locked();
}

void NvmeController::reset_queues_locked() {
  // Held commands refer to their queue by id only, so one kept across a reset could run on a new
  // queue with the same id.
  held_.clear();
  sqs_.clear();
  cqs_.clear();
  // Slots are indexed by queue id, with slot 0 for the admin pair. An empty pointer means the
  // queue does not exist.
  sqs_.resize(config_.max_io_queues + 1ull);
  cqs_.resize(config_.max_io_queues + 1ull);
  // Doorbells are write-only on hardware and start at 0 in a fresh queue; here they are
  // memory, so an old value would otherwise look like new work.
  for (uint64_t off = nvme::kRegDoorbells; off < bar0_.size; off += 4) set_reg32(off, 0);
}

// --- the pass --------------------------------------------------------------------------

int NvmeController::poll_once() {
  // The first test spares a removed controller the lock. The second catches a removal that
  // happened while this call waited for it.
  if (vanished()) return 0;
  std::lock_guard lock(mutex_);
  if (vanished()) return 0;
  int work = check_cc_locked();
  if (!ready_ || fatal_) return work;
  const bool io_stalled = io_stalled_locked();
  // Waiting completions go first, because serve_sq_locked() fetches nothing for a completion queue
  // that still has a backlog.
  work += post_backlogs_locked(io_stalled);
  if (!io_stalled) work += run_held_locked();
  // During a stall only slot 0, the admin queue, is served.
  const size_t queues = io_stalled ? std::min<size_t>(1, sqs_.size()) : sqs_.size();
  for (size_t qid = 0; qid < queues && ready_ && !fatal_; ++qid) {
    if (sqs_[qid]) work += serve_sq_locked(*sqs_[qid]);
  }
  return work;
}

bool NvmeController::io_stalled_locked() const {
  return stalled_until_.count() != 0 && now() < stalled_until_;
}

void NvmeController::stall_io(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    stalled_until_ = duration.count() > 0 ? now() + duration : std::chrono::nanoseconds{0};
    spdlog::info("nvme sim {}: I/O stalled for {} ms", config_.serial,
                 std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  }
  // A stall that ended now: serve what waited.
  std::lock_guard thread_lock(thread_mutex_);
  rung_.store(true, std::memory_order_release);
  thread_cv_.notify_one();
}

int NvmeController::post_backlogs_locked(bool io_stalled) {
  std::optional<std::chrono::nanoseconds> t;
  int work = 0;
  for (auto& cq : cqs_) {
    if (!cq || cq->backlog.empty() || (io_stalled && cq->id != 0)) continue;
    // The clock is read once, and only if something waits, so all queues in this pass are judged
    // against the same moment.
    if (!t) t = now();
    // Only the front is tested, which keeps posting order: if the front is due in 5 ms, an entry
    // behind it that is due now waits as well. Entries without latency have due 0 and wait only
    // for room.
    while (!cq->backlog.empty() && cq->backlog.front().due <= *t && cq_has_room_locked(*cq)) {
      post_locked(*cq, cq->backlog.front());
      cq->backlog.pop_front();
      ++work;
    }
    // The room check may have found a bad head doorbell and made the controller fatal.
    if (fatal_) break;
  }
  return work;
}

int NvmeController::serve_sq_locked(SubmissionQueue& sq) {
  CompletionQueue& cq = *cqs_[sq.cqid];
  // Submission queues that share a completion queue all pause here until its backlog has drained.
  if (!cq.backlog.empty()) return 0;
  const uint32_t tail = reg32(nvme::sq_tail_doorbell(sq.id, doorbell_stride()));
  if (tail >= sq.size) {
    fatal_locked("submission queue " + std::to_string(sq.id) + " tail doorbell " +
                 std::to_string(tail) + " beyond its " + std::to_string(sq.size) + " entries");
    return 0;
  }
  int work = 0;
  // The tail was read once, so commands added during the loop wait for the next pass. The head
  // wraps: with 1024 entries, head 1022 and tail 2, it fetches slots 1022, 1023, 0 and 1.
  while (sq.head != tail && work < kBurst) {
    uint8_t entry[nvme::kSqeSize];
    // Works on a private copy, because the host may reuse the slot once a completion reports a
    // head beyond it.
    std::memcpy(entry, sq.base + uint64_t{sq.head} * nvme::kSqeSize, sizeof entry);
    sq.head = (sq.head + 1) % sq.size;
    const Command cmd = Command::parse(entry);
    if (sq.id != 0) io_commands_[cmd.opcode].fetch_add(1, std::memory_order_relaxed);
    const FaultHit hit = check_faults(sq.id == 0, cmd);
    // A held command leaves before execution and creates no completion, so the backlog stays empty
    // and later commands can overtake it. With a status set, or on the admin queue, the hold is
    // ignored and the latency merely delays the completion.
    if (hit.hold && hit.status == 0 && sq.id != 0) {
      Held held{sq.id, {}, now() + hit.latency};
      std::memcpy(held.entry.data(), entry, sizeof entry);
      // Searching from the end keeps the list sorted by due time and equal times in arrival order:
      // a new 10 goes after an existing 10 and before a 20.
      auto at = held_.end();
      while (at != held_.begin() && (at - 1)->due > held.due) --at;
      held_.insert(at, held);
      ++work;
      continue;
    }
    NvmeCompletion done{0, hit.status};
    if (hit.status == 0) {
      PrpPort port(memory_, page_size_, cmd, staging_);
      done = sq.id == 0 ? execute_admin_locked(cmd, port) : execute_io(cmd, port);
    }
    if (!nvme::status_ok(done.status)) log_failure(sq.id, cmd, done.status);
    // The command has already executed and its data has moved; here the latency holds back only
    // the completion.
    complete_locked(sq, cmd.cid, done, hit.latency);
    ++work;
    // A completion that has to wait for room or time stops fetching, as a controller
    // with nowhere to put completions stops taking commands.
    if (!cq.backlog.empty() || fatal_) break;
  }
  return work;
}

// The held commands that are due, executed and completed in due order; one whose queue is
// gone (deleted, or the controller reset) is dropped.
int NvmeController::run_held_locked() {
  if (held_.empty()) return 0;
  const std::chrono::nanoseconds t = now();
  int work = 0;
  while (!held_.empty() && held_.front().due <= t && ready_ && !fatal_) {
    // Copied and erased before anything else, so a command whose queue is gone is dropped simply
    // by continuing.
    const Held held = held_.front();
    held_.erase(held_.begin());
    ++work;
    if (held.sq_id >= sqs_.size() || !sqs_[held.sq_id]) continue;
    const SubmissionQueue& sq = *sqs_[held.sq_id];
    const Command cmd = Command::parse(held.entry.data());
    PrpPort port(memory_, page_size_, cmd, staging_);
    const NvmeCompletion done = execute_io(cmd, port);
    if (!nvme::status_ok(done.status)) log_failure(sq.id, cmd, done.status);
    // The wait is over, so no latency is added. The completion carries the queue's present head,
    // not the one from when the command was fetched, and still lines up behind any backlog.
    complete_locked(sq, cmd.cid, done, std::chrono::nanoseconds{0});
  }
  return work;
}

std::vector<NvmeController::HeldCommand> NvmeController::held_commands() {
  std::lock_guard lock(mutex_);
  std::vector<HeldCommand> out;
  for (const Held& h : held_) {
    const Command cmd = Command::parse(h.entry.data());
    // The block fields are decoded whatever the opcode, so they mean something only for commands
    // that carry a block range. The count is zero-based: a field of 7 means 8 blocks.
    out.push_back(HeldCommand{h.sq_id, cmd.opcode, cmd.cdw10 | (uint64_t{cmd.cdw11} << 32),
                              (cmd.cdw12 & 0xFFFFu) + 1u});
  }
  return out;
}

bool NvmeController::cq_has_room_locked(CompletionQueue& cq) {
  // Read on every post, not only when the queue looks full, so that a head the host moves
  // past the tail (or backwards) is caught when it happens.
  const uint32_t head = reg32(nvme::cq_head_doorbell(cq.id, doorbell_stride()));
  // With size 8, head 6 and tail 2, four entries are outstanding. A doorbell of 1 consumes three
  // and is taken; a doorbell of 3 would consume five and is fatal.
  if (!cq.take_head(head)) {
    fatal_locked("completion queue " + std::to_string(cq.id) + " head doorbell " +
                 std::to_string(head) + " is not between head " + std::to_string(cq.head) +
                 " and tail " + std::to_string(cq.tail));
    return false;
  }
  return !cq.full();
}

// The caller must have found room first, as the ring itself does not check and would overwrite an
// entry the host has not taken.
void NvmeController::post_locked(CompletionQueue& cq, const PendingCompletion& c) {
  cq.post(c.dw0, c.sq_head, c.sq_id, c.cid, c.status);
}

void NvmeController::complete_locked(const SubmissionQueue& sq, uint16_t cid,
                                     const NvmeCompletion& c,
                                     std::chrono::nanoseconds latency) {
  CompletionQueue& cq = *cqs_[sq.cqid];
  const PendingCompletion p{c.dw0,
                            static_cast<uint16_t>(sq.head),
                            sq.id,
                            cid,
                            c.status,
                            latency.count() > 0 ? now() + latency : std::chrono::nanoseconds{0}};
  // Posting directly is allowed only with an empty backlog, otherwise this completion would
  // overtake earlier ones. The room check comes last because it reads the doorbell and can turn
  // the controller fatal; the completion then goes to the backlog.
  if (cq.backlog.empty() && latency.count() == 0 && cq_has_room_locked(cq)) {
    post_locked(cq, p);
  } else {
    cq.backlog.push_back(p);
  }
}

// --- direct calls ----------------------------------------------------------------------

int NvmeController::admin(std::span<const uint8_t, 64> sqe, std::span<uint8_t> data,
                          NvmeCompletion* out) {
  return direct(true, sqe, data, out);
}

int NvmeController::io(std::span<const uint8_t, 64> sqe, std::span<uint8_t> data,
                       NvmeCompletion* out) {
  return direct(false, sqe, data, out);
}

int NvmeController::direct(bool admin, std::span<const uint8_t, 64> sqe,
                           std::span<uint8_t> data, NvmeCompletion* out) {
  if (vanished()) return -ENODEV;
  const Command cmd = Command::parse(sqe.data());
  if (!admin) io_commands_[cmd.opcode].fetch_add(1, std::memory_order_relaxed);
  const FaultHit hit = check_faults(admin, cmd);
  // Unlike the queue path, the wait here comes before execution, and a hold counts as plain
  // latency. No lock is held while sleeping, so passes go on; the controller may be removed
  // meanwhile, hence the second test.
  if (hit.latency.count() > 0) {
    if (config_.sleep) {
      config_.sleep(hit.latency);
    } else {
      std::this_thread::sleep_for(hit.latency);
    }
    if (vanished()) return -ENODEV;
  }
  // An injected status is a completed command, so the call returns 0 and the failure shows only in
  // the completion.
  if (hit.status != 0) {
    *out = NvmeCompletion{0, hit.status};
    return 0;
  }
  BufferPort port(data);
  if (admin) {
    std::lock_guard lock(mutex_);
    *out = execute_admin_locked(cmd, port);
  } else {
    *out = execute_io(cmd, port);
  }
  if (!nvme::status_ok(out->status)) log_failure(admin ? 0 : 0xFFFF, cmd, out->status);
  return 0;
}

void NvmeController::log_failure(uint16_t queue, const Command& cmd, uint16_t status) const {
  if (queue == 0xFFFF) {
    spdlog::debug("nvme sim {}: direct I/O command {:#04x} failed with status {:#06x}",
                  config_.serial, cmd.opcode, status);
  } else {
    spdlog::debug("nvme sim {}: command {:#04x} cid {} on queue {} failed with status {:#06x}",
                  config_.serial, cmd.opcode, cmd.cid, queue, status);
  }
}

// --- faults, removal, power ------------------------------------------------------------

void NvmeController::add_fault(const NvmeFault& fault) {
  std::lock_guard lock(faults_mutex_);
  faults_.push_back(FaultRule{fault, 0});
}

void NvmeController::clear_faults() {
  std::lock_guard lock(faults_mutex_);
  faults_.clear();
}

// Several rules can hit one command: latencies add up, any hold counts, and the first non-zero
// status in order of addition wins. Rules of 5 ms and of 3 ms with a status give 8 ms and that
// status.
NvmeController::FaultHit NvmeController::check_faults(bool admin, const Command& cmd) {
  FaultHit hit;
  std::lock_guard lock(faults_mutex_);
  for (auto it = faults_.begin(); it != faults_.end();) {
    const NvmeFault& f = it->fault;
    bool match = f.admin == admin && (!f.opcode || *f.opcode == cmd.opcode);
    if (match && f.lba_count != 0) {
      // A rule with a block range cannot match a Flush, a Dataset Management or an admin command.
      const bool ranged = !admin && (cmd.opcode == nvme::kIoRead || cmd.opcode == nvme::kIoWrite ||
                                     cmd.opcode == nvme::kIoWriteZeroes);
      const uint64_t slba = cmd.cdw10 | (uint64_t{cmd.cdw11} << 32);
      const uint64_t nlb = (cmd.cdw12 & 0xFFFF) + 1ull;
      match = ranged && nvme::lba_ranges_overlap(slba, nlb, f.lba_first, f.lba_count);
    }
    // The short-circuit order matters: seen goes up only for a matching command under a rule with
    // nth set. With nth 3, the first two matches pass, and the third hits and erases the rule.
    if (!match || (f.nth != 0 && ++it->seen != f.nth)) {
      ++it;
      continue;
    }
    hit.latency += f.latency;
    hit.hold = hit.hold || f.hold;
    if (hit.status == 0) hit.status = f.status;
    it = f.nth != 0 ? faults_.erase(it) : it + 1;
  }
  return hit;
}

void NvmeController::set_security_handler(std::shared_ptr<NvmeSecurityHandler> handler) {
  std::lock_guard lock(mutex_);
  security_ = std::move(handler);
}

void NvmeController::set_health(const NvmeHealth& health) {
  std::lock_guard lock(mutex_);
  health_ = health;
}

void NvmeController::vanish() {
  // Raised before taking the lock, so new passes and direct calls fail at once even while a
  // running pass still holds mutex_.
  vanished_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  gone_for_good_ = true;
  reset_queues_locked();
  ready_ = false;
  // A removed device answers every register read with all ones.
  for (size_t off = 0; off < bar0_.size; off += 4) set_reg32(off, 0xFFFFFFFF);
  spdlog::info("nvme sim {}: removed", config_.serial);
}

void NvmeController::leave() {
  std::lock_guard lock(mutex_);
  if (vanished()) return;
  // Raised before the flush, so direct writes that start from here on are refused instead of
  // landing in a cache that was just written back.
  vanished_.store(true, std::memory_order_release);
  for (auto& ns : namespaces_) {
    if (ns->flush() != 0) spdlog::error("nvme sim {}: write cache lost at removal", config_.serial);
  }
  reset_queues_locked();
  ready_ = false;
  for (size_t off = 0; off < bar0_.size; off += 4) set_reg32(off, 0xFFFFFFFF);
  spdlog::info("nvme sim {}: left", config_.serial);
}

void NvmeController::come_back() {
  std::lock_guard lock(mutex_);
  if (gone_for_good_ || !vanished()) return;
  // Registers and state are rebuilt while the controller still counts as gone. Clearing vanished_
  // last means nobody is served from a half-restored one.
  power_on_registers_locked();
  stalled_until_ = std::chrono::nanoseconds{0};
  vanished_.store(false, std::memory_order_release);
  spdlog::info("nvme sim {}: came back", config_.serial);
}

void NvmeController::power_cut() {
  std::lock_guard lock(mutex_);
  for (auto& ns : namespaces_) ns->drop_cache();
  ++power_cuts_;
  stalled_until_ = std::chrono::nanoseconds{0};
  // While the controller is gone its registers must keep reading all ones, so only the caches, the
  // count and the stall are handled; come_back() does the power-on later.
  if (!vanished()) power_on_registers_locked();
  spdlog::info("nvme sim {}: power cut", config_.serial);
}

// --- the thread ------------------------------------------------------------------------

std::chrono::nanoseconds NvmeController::now() const {
  // Due times and stalls are measured on this clock. The idle waits in run() use the steady clock
  // directly, whatever clock is configured.
  if (config_.now) return config_.now();
  return std::chrono::steady_clock::now().time_since_epoch();
}

void NvmeController::notice_doorbells() {
  if (vanished()) return;
  // Only tries the lock, since the caller must not wait for a pass that may be executing a whole
  // burst.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A pass (or a host call) holds the queues; it may have read a doorbell before it moved.
    rung_.store(true, std::memory_order_release);
    return;
  }
  bool moved = false;
  // During a stall a pass could do nothing for the I/O queues, so waking the thread would be
  // wasted. The tail check starts at queue 1; admin doorbells are left to the regular passes.
  if (ready_ && !fatal_ && !io_stalled_locked()) {
    for (const auto& cq : cqs_) moved = moved || (cq && !cq->backlog.empty());
    for (size_t qid = 1; qid < sqs_.size() && !moved; ++qid) {
      const SubmissionQueue* sq = sqs_[qid].get();
      moved = sq != nullptr && reg32(nvme::sq_tail_doorbell(sq->id, doorbell_stride())) != sq->head;
    }
  }
  lock.unlock();
  if (!moved) return;
  {
    // Setting the flag under thread_mutex_ closes the gap between run() testing it and going to
    // sleep. mutex_ was released first, so the two are not held together here.
    std::lock_guard thread_lock(thread_mutex_);
    rung_.store(true, std::memory_order_release);
  }
  thread_cv_.notify_one();
}

void NvmeController::run() {
#if defined(__linux__)
  // The idle waits start at tens of microseconds: without this the system adds 50 to each.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
#endif
  std::chrono::microseconds wait = kFirstIdleWait;
  auto busy_at = std::chrono::steady_clock::now();
  bool released = false;
  std::unique_lock lock(thread_mutex_);
  while (!stop_) {
    lock.unlock();
    // Cleared before the pass, not after: a ring that arrives during the pass then survives and
    // makes the wait below return at once.
    rung_.store(false, std::memory_order_relaxed);
    const int work = poll_once();
    if (work != 0 && config_.after_pass) config_.after_pass();
    if (work != 0) {
      busy_at = std::chrono::steady_clock::now();
      released = false;
    } else if (!released && wait == kLastIdleWait && std::chrono::steady_clock::now() - busy_at >= kCacheReleaseIdle) {
      // Done once per idle spell, after the wait has reached its maximum and the idle time has
      // passed. Any later work arms it again.
      for (const auto& ns : namespaces_) ns->release_idle();
      released = true;
    }
    lock.lock();
    if (work != 0) {
      wait = kFirstIdleWait;
      continue;
    }
    // True means a stop or a ring, and the next pass follows at once with the shortest wait
    // restored. False means the time ran out, so the wait doubles.
    if (thread_cv_.wait_for(lock, wait, [this] { return stop_ || rung_.load(std::memory_order_acquire); })) {
      wait = kFirstIdleWait;
      continue;
    }
    wait = std::min(wait * 2, kLastIdleWait);
  }
}

// --- NVM command set -------------------------------------------------------------------

NamespaceImage* NvmeController::find_namespace(uint32_t nsid) const {
  // Namespace ids start at 1, so id 1 is index 0. The broadcast id is larger than the count and
  // gives null, which is why flush() handles it beforehand.
  if (nsid == 0 || nsid > namespaces_.size()) return nullptr;
  return namespaces_[nsid - 1].get();
}

uint64_t NvmeController::max_transfer_bytes() const {
  // Without a reported limit the model still stops at the largest Read or Write there can
  // be (65536 blocks of 4 KiB), so that no length field makes it stage gigabytes.
  if (config_.mdts == 0) return uint64_t{256} << 20;
  // With the defaults, MPSMIN 0 and MDTS 5, this is 4096 << 5 = 128 KiB.
  return (uint64_t{4096} << config_.mpsmin) << config_.mdts;
}

NvmeCompletion NvmeController::execute_io(const Command& cmd, DataPort& port) {
  // Runs with mutex_ held from a pass but without it from a direct call, so nothing reached from
  // here may rely on state that mutex_ guards, except through the port it is given.
  if (cmd.uses_unsupported_flags()) return nvme_invalid_field();
  switch (cmd.opcode) {
    case nvme::kIoFlush:
      return flush(cmd);
    case nvme::kIoWrite:
    case nvme::kIoRead:
      return read_write(cmd, port);
    case nvme::kIoWriteZeroes:
      // A command switched off in the configuration is answered just like an unknown opcode.
      if (!config_.write_zeroes) return nvme_invalid_opcode();
      return write_zeroes(cmd);
    case nvme::kIoDatasetManagement:
      if (!config_.dataset_management) return nvme_invalid_opcode();
      return dataset_management(cmd, port);
    default:
      spdlog::debug("nvme sim {}: invalid I/O opcode {:#x}", config_.serial, cmd.opcode);
      return nvme_invalid_opcode();
  }
}

NvmeCompletion NvmeController::read_write(const Command& cmd, DataPort& port) {
  NamespaceImage* ns = find_namespace(cmd.nsid);
  if (ns == nullptr) return nvme_invalid_namespace();
  const uint64_t slba = cmd.cdw10 | (uint64_t{cmd.cdw11} << 32);
  // The count field is zero-based: 0 means one block and 0xFFFF means 65536, so an empty transfer
  // cannot be expressed.
  const uint64_t nlb = (cmd.cdw12 & 0xFFFF) + 1ull;
  if (!nvme::lba_range_fits(ns->blocks(), slba, nlb)) {
    return nvme_status(nvme::kSctGeneric, nvme::kScLbaOutOfRange, true);
  }
  const uint64_t bytes = nlb << ns->lba_shift();
  if (bytes > max_transfer_bytes()) return nvme_invalid_field();
  const bool write = cmd.opcode == nvme::kIoWrite;
  uint8_t* buf = nullptr;
  if (uint16_t status = port.open(bytes, write, &buf); status != 0) return {0, status};
  if (write) {
    // The write must reach the image itself when the command sets FUA or the write cache is off.
    // The flag is atomic because direct I/O reads it without mutex_.
    const bool durable = (cmd.cdw12 & nvme::kCdw12Fua) != 0 || !write_cache_enabled_.load();
    if (ns->write(slba, nlb, buf, durable) != 0) {
      media_errors_.fetch_add(1);
      return nvme_status(nvme::kSctMedia, nvme::kScWriteFault, false);
    }
    write_commands_.fetch_add(1);
    bytes_written_.fetch_add(bytes);
    return {};
  }
  if (ns->read(slba, nlb, buf) != 0) {
    media_errors_.fetch_add(1);
    return nvme_status(nvme::kSctMedia, nvme::kScUnrecoveredReadError, false);
  }
  read_commands_.fetch_add(1);
  bytes_read_.fetch_add(bytes);
  // Called only after the image has filled the buffer; a failure to deliver the data becomes the
  // command's status.
  return {0, port.finish()};
}

NvmeCompletion NvmeController::flush(const Command& cmd) {
  // The broadcast namespace id flushes every namespace.
  if (cmd.nsid == 0xFFFFFFFF) {
    for (auto& ns : namespaces_) {
      if (ns->flush() != 0) return nvme_status(nvme::kSctMedia, nvme::kScWriteFault, false);
    }
    return {};
  }
  NamespaceImage* ns = find_namespace(cmd.nsid);
  if (ns == nullptr) return nvme_invalid_namespace();
  if (ns->flush() != 0) return nvme_status(nvme::kSctMedia, nvme::kScWriteFault, false);
  return {};
}

NvmeCompletion NvmeController::write_zeroes(const Command& cmd) {
  NamespaceImage* ns = find_namespace(cmd.nsid);
  if (ns == nullptr) return nvme_invalid_namespace();
  const uint64_t slba = cmd.cdw10 | (uint64_t{cmd.cdw11} << 32);
  // No transfer limit is checked, since no data crosses a port; a single command may zero the full
  // 65536 blocks.
  const uint64_t nlb = (cmd.cdw12 & 0xFFFF) + 1ull;
  if (!nvme::lba_range_fits(ns->blocks(), slba, nlb)) {
    return nvme_status(nvme::kSctGeneric, nvme::kScLbaOutOfRange, true);
  }
  if (ns->zero(slba, nlb) != 0) return nvme_status(nvme::kSctMedia, nvme::kScWriteFault, false);
  return {};
}

NvmeCompletion NvmeController::dataset_management(const Command& cmd, DataPort& port) {
  NamespaceImage* ns = find_namespace(cmd.nsid);
  if (ns == nullptr) return nvme_invalid_namespace();
  const uint64_t ranges = (cmd.cdw10 & 0xFF) + 1ull;
  uint8_t* buf = nullptr;
  // The range list is fetched even when it turns out to be only hints, so a bad buffer is reported
  // either way. It holds 1 to 256 ranges, as the count is zero-based.
  if (uint16_t status = port.open(ranges * nvme::kDsmRangeSize, true, &buf); status != 0) {
    return {0, status};
  }
  // Without the deallocate attribute the ranges are only hints about future access.
  if ((cmd.cdw11 & nvme::kDsmDeallocate) == 0) return {};
  // All ranges are checked before the first is zeroed, so one range beyond the namespace fails the
  // command with no block changed.
  for (uint64_t i = 0; i < ranges; ++i) {
    const uint8_t* r = buf + i * nvme::kDsmRangeSize;
    if (!nvme::lba_range_fits(ns->blocks(), nvme::get64(r + nvme::kDsmRangeSlba),
                              nvme::get32(r + nvme::kDsmRangeBlocks))) {
      return nvme_status(nvme::kSctGeneric, nvme::kScLbaOutOfRange, true);
    }
  }
  for (uint64_t i = 0; i < ranges; ++i) {
    const uint8_t* r = buf + i * nvme::kDsmRangeSize;
    // Ranges are zeroed in list order. If the image reports an error, the ranges before the
    // failing one stay zeroed.
    if (ns->zero(nvme::get64(r + nvme::kDsmRangeSlba), nvme::get32(r + nvme::kDsmRangeBlocks)) !=
        0) {
      return nvme_status(nvme::kSctMedia, nvme::kScWriteFault, false);
    }
  }
  return {};
}

}  // namespace sim
