#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/memory/physical_memory.h"
#include "sim/nvme/completion_ring.h"
#include "sim/nvme/namespace_image.h"

namespace sim {

struct NvmeNamespaceConfig {
  uint64_t blocks = 2 * 1024 * 1024;  // NSZE = NCAP = NUSE; 1 GiB at 512-byte blocks
  uint32_t lba_shift = 9;             // 9 or 12
  std::string image_path;             // sparse file; empty: memory, gone with the controller
  std::array<uint8_t, 16> nguid{};    // all zero: derived from the serial and the nsid
  std::array<uint8_t, 8> eui64{};     // all zero: derived from the serial and the nsid
  // DLFEAT of this namespace (with Dataset Management): unset, the controller's
  // dealloc_reads_zero.
  std::optional<bool> dealloc_reads_zero;
};

// SMART / health values that a test may want to change; the counters are kept by the
// controller itself.
struct NvmeHealth {
  uint8_t critical_warning = 0;
  uint16_t temperature_kelvin = 308;  // 35 °C
  uint8_t available_spare = 100;
  uint8_t spare_threshold = 10;
  uint8_t percentage_used = 0;
};

struct NvmeControllerConfig {
  // Identity.
  uint16_t vid = 0x7A56;
  uint16_t ssvid = 0x7A56;
  std::string serial = "KVSIM0000001";          // up to 20 bytes, space padded
  std::string model = "Kavri Simulated NVMe";  // up to 40 bytes
  std::string firmware = "1.0";                // up to 8 bytes
  uint32_t version = 0x00010400;               // VS and Identify VER: 1.4.0
  std::string subnqn;                          // up to 255 bytes; empty: the field is blank
  uint16_t cntlid = 1;

  // Limits. The defaults pass every check the product makes of a drive.
  uint8_t mdts = 5;  // max transfer 2^mdts pages of CAP.MPSMIN; 0: none reported (256 MiB)
  uint8_t mpsmin = 0;                 // CAP.MPSMIN: pages of 4096 << mpsmin bytes
  uint8_t mpsmax = 4;                 // CAP.MPSMAX
  uint8_t doorbell_stride_shift = 0;  // CAP.DSTRD: doorbells 4 << this apart
  uint32_t max_queue_entries = 1024;  // CAP.MQES + 1, 2..65536
  uint8_t timeout_500ms = 20;         // CAP.TO
  uint16_t max_io_queues = 64;        // I/O submission and completion queues each, 1..65535

  // Optional commands.
  bool dataset_management = true;    // ONCS bit 2
  // With Dataset Management: Identify Namespace DLFEAT 1, deallocated blocks read as zeros.
  // False: DLFEAT 0, what they read is not reported (this model still reads zeros).
  bool dealloc_reads_zero = true;
  bool write_zeroes = true;          // ONCS bit 3
  bool volatile_write_cache = true;  // VWC bit 0
  bool write_cache_enabled = true;   // WCE at power-on (with a cache present)
  // Cached data beyond this is written back at once, as a drive destages under pressure.
  uint64_t write_cache_limit = 64ull << 20;

  NvmeHealth health;
  std::vector<NvmeNamespaceConfig> namespaces{NvmeNamespaceConfig{}};

  // Time for added latency: now() is a monotonic time, sleep() waits on the direct path.
  // Unset: the host's steady clock and a real sleep. A machine passes its own clock here.
  std::function<std::chrono::nanoseconds()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;

  // Serve the queues from the controller's own thread. Without it a test calls
  // poll_once() to make the controller act, one deterministic pass at a time.
  bool start_thread = true;
  // Called by the controller's thread after a pass that did something (completions posted),
  // outside the controller's locks, so that whoever polls its completion queues can look
  // now. Unset: nothing.
  std::function<void()> after_pass;
};

// What a command came back with: completion dword 0 and the status field
// (nvme::make_status layout: SC, SCT, CRD, More, DNR).
struct NvmeCompletion {
  uint32_t dw0 = 0;
  uint16_t status = 0;
};

// A fault rule. A command matches when it is on the named kind of queue (the direct
// calls count as such), has the opcode (when given) and, when lba_count is not 0, is a
// Read, Write or Write Zeroes whose blocks overlap [lba_first, lba_first + lba_count).
// nth 0 hits every matching command; nth n hits only the nth matching command counted
// from the rule's addition, and then the rule is used up. A hit command is delayed by
// `latency` and then, with a non-zero status, completes with that status without being
// executed (no data moves). With `hold` (I/O queues only, no status), the command is not
// executed when fetched but held in the controller for `latency`, then executed (its data
// moves then) and completed, while the controller serves every other command, of its queue
// too: a device that keeps one command back and lets later ones overtake it. A reset, a
// removal or a power cut drops what is held, unexecuted.
struct NvmeFault {
  bool admin = false;
  std::optional<uint8_t> opcode;
  uint64_t lba_first = 0;
  uint64_t lba_count = 0;
  uint64_t nth = 0;
  uint16_t status = 0;  // nvme::make_status(sct, sc, dnr)
  std::chrono::nanoseconds latency{0};
  bool hold = false;
};

// The receiver of Security Send and Security Receive (an Opal model plugs in here).
// Called with the controller's admin lock held: it must not call back into the
// controller's admin path. Returns a status field, 0 for success.
class NvmeSecurityHandler {
 public:
  virtual ~NvmeSecurityHandler() = default;
  virtual uint16_t security_send(uint8_t secp, uint16_t spsp, uint8_t nssf,
                                 std::span<const uint8_t> data) = 0;
  // `data` arrives zeroed, sized by the command's allocation length.
  virtual uint16_t security_receive(uint8_t secp, uint16_t spsp, uint8_t nssf,
                                    std::span<uint8_t> data) = 0;
};

// A simulated NVMe controller on the simulated PCIe bus.
//
// The register page (BAR0) is host memory in the machine's physical memory; a driver
// reads and writes it through atomic references (acquire loads, release stores), as it
// would map a real BAR. Admin and I/O queues live in the physical memory too; the
// controller fetches submissions when a tail doorbell moves, moves data by PRP, and posts
// completions with the phase tag stored last (release).
//
// States:
//   disabled  --CC.EN 1, valid AQA/ASQ/ACQ/CC-->  ready (CSTS.RDY)
//   disabled  --CC.EN 1, invalid set-up------->  fatal (CSTS.CFS)
//   ready     --invalid doorbell value-------->  fatal
//   ready / fatal --CC.EN 0------------------->  disabled (every queue is gone)
//   any       --power_cut()------------------->  disabled with power-on registers, the
//                                                write caches dropped
//   any       --vanish()---------------------->  gone: registers read all ones, nothing
//                                                completes, direct calls fail, for good
//   any       --leave()----------------------->  away: as gone, the caches written back
//   away      --come_back()------------------->  disabled with power-on registers
// The transitions driven by CC happen on the next pass (poll_once), as they would after
// the controller noticed the register write.
//
// Direct calls: admin() and io() execute one command with a host buffer instead of PRPs
// (the storage-stack stand-in and the RAID driver stand-in use them). They work whether
// or not the controller is enabled, except that queue creation and deletion need a ready
// controller.
//
// Locks: mutex_ covers the queues, the controller state, the feature values, the health
// values and the security handler; a pass and every admin command hold it. The namespace
// images have their own locks, so direct I/O runs beside a pass. faults_mutex_ covers the
// fault rules and is never held while taking another lock.
class NvmeController {
 public:
  // Builds the controller: opens its namespace images, allocates its register page from
  // `memory` and starts its thread (unless config.start_thread is false). `memory` must
  // outlive the controller. Null with a reason when the configuration is not valid or an
  // image cannot be opened.
  static std::unique_ptr<NvmeController> create(NvmeControllerConfig config,
                                                PhysicalMemory& memory, std::string* error);
  // An orderly power-off: stops the thread, writes the caches back (what a power cut
  // dropped stays lost) and releases the register page.
  ~NvmeController();
  NvmeController(const NvmeController&) = delete;
  NvmeController& operator=(const NvmeController&) = delete;

  const NvmeControllerConfig& config() const { return config_; }
  // The register page: its physical address is what a driver reports as BAR0.
  const DmaRegion& bar0() const { return bar0_; }
  uint32_t doorbell_stride() const { return 4u << config_.doorbell_stride_shift; }

  // Executes one admin command (a 64-byte submission entry) with `data` as its buffer in
  // either direction; the buffer must hold the command's transfer length.
  // 0 with the completion in *out; -ENODEV when the controller has vanished.
  int admin(std::span<const uint8_t, 64> sqe, std::span<uint8_t> data, NvmeCompletion* out);
  // The same for an NVM command set command (Read, Write, Flush, Write Zeroes, Dataset
  // Management).
  int io(std::span<const uint8_t, 64> sqe, std::span<uint8_t> data, NvmeCompletion* out);

  // One pass of the controller: notices CC changes, posts completions that were waiting
  // (for room in their queue or for their latency), then fetches and executes up to a
  // burst of commands from each submission queue. Returns how much it did (0: idle).
  int poll_once();
  // For a device that writes this controller's doorbells without a driver's register
  // access (peer to peer): when a submission queue's tail doorbell moved past what the
  // controller fetched, or a completion waits for room, the controller's thread stops
  // waiting out its idle back-off and passes now. Never blocks; cheap when nothing moved.
  void notice_doorbells();

  void set_security_handler(std::shared_ptr<NvmeSecurityHandler> handler);
  void add_fault(const NvmeFault& fault);
  void clear_faults();
  void set_health(const NvmeHealth& health);

  // NVM command set commands given to the controller, by opcode: from its I/O queues and
  // through io(), counted when taken, whether they executed or a fault completed them.
  uint64_t io_commands(uint8_t opcode) const { return io_commands_[opcode].load(std::memory_order_relaxed); }
  // Data bytes the Reads (false) or Writes (true) that executed moved.
  uint64_t data_bytes(bool written) const { return (written ? bytes_written_ : bytes_read_).load(std::memory_order_relaxed); }
  // Commands a `hold` fault keeps back now, not executed yet.
  struct HeldCommand {
    uint16_t sq_id;
    uint8_t opcode;
    uint64_t slba;
    uint32_t blocks;
  };
  std::vector<HeldCommand> held_commands();

  // Surprise removal.
  void vanish();
  // True while the controller is gone, for good or away.
  bool vanished() const { return vanished_.load(std::memory_order_acquire); }
  // Removal and return of the same device: leave() takes it away as vanish() does, except
  // that what its write caches hold is written to the images first; come_back() puts it
  // back powered on (registers and features at their power-on values, no queues, nothing
  // pending) with its identity, namespaces and their data. Neither acts on a controller
  // that vanished for good; come_back() of one that is present does nothing.
  void leave();
  void come_back();
  // Loss of power and its return: the write caches' contents are lost, every queue and
  // pending completion is gone, registers and features are back at their power-on values.
  void power_cut();
  // A hang of the I/O path for `duration` of the controller's clock from now: its I/O
  // submission queues are not fetched and their completions are not posted until then, so a
  // command submitted meanwhile is read, and its data moved by PRP, only when the stall ends
  // (from whatever the host's memory holds by then). Admin commands, CC and the direct calls
  // go on as usual; a reset by CC.EN 0 drops the queues with what they hold, the stall stays.
  // A later call replaces the end; 0 ends it now. come_back() and power_cut() end it.
  void stall_io(std::chrono::nanoseconds duration);

 private:
  struct SubmissionQueue {
    uint16_t id = 0;
    uint16_t cqid = 0;
    uint32_t size = 0;
    uint8_t* base = nullptr;
    uint32_t head = 0;
  };
  struct PendingCompletion {
    uint32_t dw0;
    uint16_t sq_head;
    uint16_t sq_id;
    uint16_t cid;
    uint16_t status;
    std::chrono::nanoseconds due;
  };
  struct CompletionQueue : nvme::CompletionRing {
    uint16_t id = 0;
    uint32_t sq_count = 0;
    std::deque<PendingCompletion> backlog;  // in posting order
  };
  struct Command;
  class DataPort;
  class BufferPort;
  class PrpPort;
  struct FaultHit {
    uint16_t status = 0;
    std::chrono::nanoseconds latency{0};
    bool hold = false;
  };
  struct Held {
    uint16_t sq_id;
    std::array<uint8_t, 64> entry;
    std::chrono::nanoseconds due;
  };
  struct FaultRule {
    NvmeFault fault;
    uint64_t seen = 0;
  };

  NvmeController(NvmeControllerConfig config, PhysicalMemory& memory);

  // Registers, through atomic references.
  uint32_t reg32(size_t offset) const;
  uint64_t reg64(size_t offset) const;
  void set_reg32(size_t offset, uint32_t value);
  void set_reg64(size_t offset, uint64_t value);
  void power_on_registers_locked();
  void update_csts_locked();
  bool io_stalled_locked() const;

  int check_cc_locked();
  void enable_locked(uint32_t cc);
  void reset_queues_locked();
  void fatal_locked(const std::string& why);
  int post_backlogs_locked(bool io_stalled);
  int serve_sq_locked(SubmissionQueue& sq);
  int run_held_locked();
  bool cq_has_room_locked(CompletionQueue& cq);
  void post_locked(CompletionQueue& cq, const PendingCompletion& c);
  void complete_locked(const SubmissionQueue& sq, uint16_t cid, const NvmeCompletion& c,
                       std::chrono::nanoseconds latency);

  NvmeCompletion execute_admin_locked(const Command& cmd, DataPort& port);
  NvmeCompletion execute_io(const Command& cmd, DataPort& port);
  NvmeCompletion create_cq_locked(const Command& cmd);
  NvmeCompletion create_sq_locked(const Command& cmd);
  NvmeCompletion delete_cq_locked(const Command& cmd);
  NvmeCompletion delete_sq_locked(const Command& cmd);
  NvmeCompletion identify_locked(const Command& cmd, DataPort& port);
  NvmeCompletion get_log_page_locked(const Command& cmd, DataPort& port);
  NvmeCompletion get_features_locked(const Command& cmd);
  NvmeCompletion set_features_locked(const Command& cmd);
  NvmeCompletion security_locked(const Command& cmd, DataPort& port);
  NvmeCompletion read_write(const Command& cmd, DataPort& port);
  NvmeCompletion flush(const Command& cmd);
  NvmeCompletion write_zeroes(const Command& cmd);
  NvmeCompletion dataset_management(const Command& cmd, DataPort& port);

  NamespaceImage* find_namespace(uint32_t nsid) const;
  uint64_t max_transfer_bytes() const;
  FaultHit check_faults(bool admin, const Command& cmd);
  int direct(bool admin, std::span<const uint8_t, 64> sqe, std::span<uint8_t> data,
             NvmeCompletion* out);
  // queue 0xFFFF: a direct I/O command (direct admin commands count as queue 0).
  void log_failure(uint16_t queue, const Command& cmd, uint16_t status) const;
  std::chrono::nanoseconds now() const;
  void run();

  // Constant after construction.
  const NvmeControllerConfig config_;
  PhysicalMemory& memory_;
  DmaRegion bar0_;
  std::vector<std::unique_ptr<NamespaceImage>> namespaces_;  // index nsid - 1

  std::atomic<bool> vanished_{false};
  bool gone_for_good_ = false;  // guarded by mutex_; vanish() was called
  std::atomic<bool> write_cache_enabled_;
  // SMART counters.
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<uint64_t> bytes_written_{0};
  std::atomic<uint64_t> read_commands_{0};
  std::atomic<uint64_t> write_commands_{0};
  std::atomic<uint64_t> media_errors_{0};
  std::array<std::atomic<uint64_t>, 256> io_commands_{};

  std::mutex mutex_;
  bool ready_ = false;                                     // guarded by mutex_
  bool fatal_ = false;                                     // guarded by mutex_
  bool shutdown_done_ = false;                             // guarded by mutex_
  uint32_t page_size_ = 4096;                              // guarded by mutex_; from CC.MPS
  uint16_t sq_granted_ = 0;  // guarded by mutex_; I/O queues granted by Set Features, 0: none
  uint16_t cq_granted_ = 0;  // guarded by mutex_
  uint64_t power_cuts_ = 0;                                // guarded by mutex_
  std::chrono::nanoseconds stalled_until_{0};              // guarded by mutex_; 0: no stall
  NvmeHealth health_;                                      // guarded by mutex_
  std::shared_ptr<NvmeSecurityHandler> security_;          // guarded by mutex_
  std::vector<std::unique_ptr<SubmissionQueue>> sqs_;      // by qid; guarded by mutex_
  std::vector<std::unique_ptr<CompletionQueue>> cqs_;      // by qid; guarded by mutex_
  std::vector<uint8_t> staging_;                           // guarded by mutex_
  std::vector<Held> held_;  // guarded by mutex_; commands a hold fault keeps back, by due time

  std::mutex faults_mutex_;
  std::vector<FaultRule> faults_;  // guarded by faults_mutex_

  std::mutex thread_mutex_;
  std::condition_variable thread_cv_;
  bool stop_ = false;  // guarded by thread_mutex_
  // A doorbell moved (notice_doorbells), or may have while a pass held mutex_: pass again.
  std::atomic<bool> rung_{false};
  std::thread thread_;
};

}  // namespace sim
