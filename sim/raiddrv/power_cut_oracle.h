#pragma once

// For tests: what a power cut may leave in a disk's blocks.
//
// Every 4096-byte block a test writes carries a stamp (the block, the writer, the write's
// sequence), repeated over the whole block so that a block holding parts of two writes shows.
// The test tells the oracle what it sent and what was answered: a write sent, acknowledged
// (with success or not), a flush (SYNCHRONIZE CACHE, SHUTDOWN, FLUSH) sent and completed. A
// write is covered when it was acknowledged with success before a flush was sent that then
// completed with success. After the cut and the restart a block must hold the stamp of its
// newest covered write, or of a write that may have landed after it: never an older stamp,
// a mix, a stamp never written to it, or (once a covered write reached it) nothing.
//
// "Newer" is by what the host could know: a write acknowledged before a covered write was
// sent is older than it; writes in flight together may land in either order. One oracle
// describes one disk (block numbers are the disk's); thread-safe.

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::raiddrv {

class PowerCutOracle {
 public:
  static constexpr uint32_t kBlockSize = 4096;

  struct Stamp {
    uint64_t block = 0;
    uint32_t writer = 0;
    uint64_t sequence = 0;
  };

  // A block of `stamp`: 128 copies of {magic, writer, block, sequence, check}.
  static void encode(const Stamp& stamp, uint8_t* out) {
    uint8_t unit[kUnit];
    const uint32_t magic = kMagic;
    const uint64_t check = check_of(stamp);
    std::memcpy(unit, &magic, 4);
    std::memcpy(unit + 4, &stamp.writer, 4);
    std::memcpy(unit + 8, &stamp.block, 8);
    std::memcpy(unit + 16, &stamp.sequence, 8);
    std::memcpy(unit + 24, &check, 8);
    for (uint32_t i = 0; i < kBlockSize; i += kUnit) std::memcpy(out + i, unit, kUnit);
  }

  // The stamp a block holds; none for a mix, a torn or foreign block, or zeros.
  static std::optional<Stamp> decode(const uint8_t* bytes) {
    for (uint32_t i = kUnit; i < kBlockSize; i += kUnit) {
      if (std::memcmp(bytes, bytes + i, kUnit) != 0) return std::nullopt;
    }
    uint32_t magic = 0;
    Stamp s;
    uint64_t check = 0;
    std::memcpy(&magic, bytes, 4);
    std::memcpy(&s.writer, bytes + 4, 4);
    std::memcpy(&s.block, bytes + 8, 8);
    std::memcpy(&s.sequence, bytes + 16, 8);
    std::memcpy(&check, bytes + 24, 8);
    if (magic != kMagic || check != check_of(s)) return std::nullopt;
    return s;
  }

  // A write of `count` blocks from `block` by `writer` is about to be sent: `out` (count
  // blocks) gets its stamps. Its id, for acknowledged().
  uint64_t write_sent(uint64_t block, uint32_t count, uint32_t writer, uint8_t* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    Write w;
    w.block = block;
    w.count = count;
    w.writer = writer;
    w.sent = ++clock_;
    const uint64_t id = writes_.size() + 1;
    for (uint32_t i = 0; i < count; ++i) {
      encode({block + i, writer, id}, out + uint64_t{i} * kBlockSize);
      by_block_[block + i].push_back(id);
    }
    writes_.push_back(w);
    return id;
  }

  // The write was answered; `good` when it succeeded. Only answers the host saw before the
  // cut count: an answer to a write sent before the last cut arrives after it whatever the
  // caller saw of the power, and is ignored.
  void acknowledged(uint64_t write, bool good) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (write == 0 || write > writes_.size()) return;
    Write& w = writes_[write - 1];
    if (w.sent < last_cut_) return;
    w.acknowledged = ++clock_;
    w.good = good;
  }

  // A flush is about to be sent; its id, for flush_completed().
  uint64_t flush_sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    flushes_.push_back(++clock_);
    return flushes_.size();
  }

  // As for writes, the completion of a flush sent before the last cut is ignored.
  void flush_completed(uint64_t flush, bool good) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!good || flush == 0 || flush > flushes_.size() || flushes_[flush - 1] < last_cut_) return;
    covered_before_ = std::max(covered_before_, flushes_[flush - 1]);
  }

  // The power went: writes still unanswered end here (nothing of them lands after the
  // restart, so a write sent later is newer than each of them), and a write not covered by
  // now never will be (a flush after the restart does not bring it back).
  void power_cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = ++clock_;
    last_cut_ = now;
    for (Write& w : writes_) {
      if (w.acknowledged == kNever) w.acknowledged = now;
      if (!covered(w)) w.good = false;
    }
  }

  // Writes and flushes sent and answered so far.
  uint64_t events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_;
  }

  // Writes covered by a completed flush.
  uint64_t covered_writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = 0;
    for (const Write& w : writes_) n += covered(w) ? 1 : 0;
    return n;
  }

  // Empty when `bytes` (block `block` of the disk after the restart) may be there; else why not.
  std::string check(uint64_t block, const uint8_t* bytes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> covering;  // covered writes of this block
    auto it = by_block_.find(block);
    if (it != by_block_.end()) {
      for (uint64_t id : it->second) {
        if (covered(writes_[id - 1])) covering.push_back(id);
      }
    }
    const std::string where = "block " + std::to_string(block);
    std::string newest;
    if (!covering.empty()) {
      const Write& c = writes_[covering.back() - 1];
      newest = ", whose covered write #" + std::to_string(covering.back()) + " (by writer " + std::to_string(c.writer) +
               ", sent at " + std::to_string(c.sent) + ", acknowledged at " + std::to_string(c.acknowledged) +
               ", flushed by a flush sent at " + std::to_string(covered_before_) + ")";
    }
    bool zeros = true;
    for (uint32_t i = 0; i < kBlockSize && zeros; ++i) zeros = bytes[i] == 0;
    if (zeros) return covering.empty() ? "" : where + " holds nothing" + newest + " is lost";
    const std::optional<Stamp> s = decode(bytes);
    if (!s) return where + " holds a mix of writes or bytes no write carried";
    const std::string stamp = "the stamp of write #" + std::to_string(s->sequence) + " by writer " + std::to_string(s->writer);
    if (s->block != block || s->sequence == 0 || s->sequence > writes_.size()) {
      return where + " holds " + stamp + " for block " + std::to_string(s->block) + ", never written to it";
    }
    const Write& w = writes_[s->sequence - 1];
    if (w.writer != s->writer || block < w.block || block - w.block >= w.count) {
      return where + " holds " + stamp + ", never written to it";
    }
    for (uint64_t id : covering) {
      if (w.acknowledged < writes_[id - 1].sent) {
        return where + " holds " + stamp + ", older than covered write #" + std::to_string(id);
      }
    }
    return "";
  }

  // check() over the disk's blocks [0, blocks), read `per_read` at a time through
  // read(first block, count); the failures.
  std::vector<std::string> check_all(uint64_t blocks, uint32_t per_read,
                                     const std::function<std::vector<uint8_t>(uint64_t, uint32_t)>& read) const {
    std::vector<std::string> out;
    for (uint64_t b = 0; b < blocks; b += per_read) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(per_read, blocks - b));
      const std::vector<uint8_t> bytes = read(b, n);
      if (bytes.size() != uint64_t{n} * kBlockSize) {
        out.push_back("blocks " + std::to_string(b) + "+" + std::to_string(n) + " could not be read");
        continue;
      }
      for (uint32_t i = 0; i < n; ++i) {
        std::string e = check(b + i, bytes.data() + uint64_t{i} * kBlockSize);
        if (!e.empty()) out.push_back(std::move(e));
      }
    }
    return out;
  }

 private:
  static constexpr uint32_t kUnit = 32;
  static constexpr uint32_t kMagic = 0x4B535450;
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  struct Write {
    uint64_t block = 0;
    uint32_t count = 0;
    uint32_t writer = 0;
    uint64_t sent = 0;
    uint64_t acknowledged = kNever;
    bool good = false;
  };

  static uint64_t check_of(const Stamp& s) {
    return (s.block * 0x9E3779B97F4A7C15ull) ^ (s.sequence * 0xC2B2AE3D27D4EB4Full) ^ (uint64_t{s.writer} << 17) ^ 0x5A5A;
  }

  bool covered(const Write& w) const { return w.good && w.acknowledged < covered_before_; }

  mutable std::mutex mutex_;
  uint64_t clock_ = 0;
  uint64_t covered_before_ = 0;  // the send time of the latest flush that completed well
  uint64_t last_cut_ = 0;        // the time of the last power cut
  std::vector<Write> writes_;    // by id - 1
  std::vector<uint64_t> flushes_;  // send times, by id - 1
  std::map<uint64_t, std::vector<uint64_t>> by_block_;
};

}  // namespace sim::raiddrv
