#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sim {

// The blocks of one simulated namespace: a durable image and a volatile write cache in
// front of it.
//
// The durable image is a sparse file (it survives the controller and the process: the
// same file gives the same data) or, without a path, an anonymous in-memory file that
// lives as long as this object. Both use the same pread/pwrite code; holes read as zero.
//
// Cached writes (write() with durable false) stay in host memory until flush() or until
// the cache would exceed its limit, when everything cached is written back first.
// drop_cache() forgets them, which is what a power cut does. Durable writes, zero() and
// flush() change the image at once. Reads see the cache over the image.
//
// Thread-safe: one mutex covers the cache and orders every operation on the image.
class NamespaceImage {
 public:
  // Opens (creating when missing) `path`, or an anonymous in-memory image when the path is
  // empty, and sets its size to blocks << lba_shift (a larger file is cut, a smaller one
  // grows with a hole). `cache_limit_bytes` 0 means writes are never cached.
  // Null with a reason on failure.
  static std::unique_ptr<NamespaceImage> open(const std::string& path, uint64_t blocks,
                                              uint32_t lba_shift, uint64_t cache_limit_bytes,
                                              std::string* error);
  // Closes the image; cached blocks are not written back (the owner calls flush() for an
  // orderly stop).
  ~NamespaceImage();
  NamespaceImage(const NamespaceImage&) = delete;
  NamespaceImage& operator=(const NamespaceImage&) = delete;

  uint64_t blocks() const { return blocks_; }
  uint32_t lba_shift() const { return lba_shift_; }
  uint32_t block_size() const { return 1u << lba_shift_; }

  // Results: 0; -ERANGE when [lba, lba + count) is not inside the namespace; -EIO (with a
  // log line) when the host file fails.
  //
  // Copies count blocks into dst.
  int read(uint64_t lba, uint64_t count, uint8_t* dst);
  // Stores count blocks from src: in the cache, or in the image when durable (which also
  // drops any older cached copy of those blocks).
  int write(uint64_t lba, uint64_t count, const uint8_t* src, bool durable);
  // Makes the blocks read as zero, durably (deallocation; the file gets a hole).
  int zero(uint64_t lba, uint64_t count);
  // Writes every cached block to the image.
  int flush();

  // Forgets every cached block.
  void drop_cache();
  // With nothing cached, gives back the memory the cache held beyond its first MiB (for an
  // idle drive: the next writes fault it in again).
  void release_idle();
  uint64_t cached_blocks() const;

 private:
  NamespaceImage(int fd, std::string name, uint64_t blocks, uint32_t lba_shift,
                 uint64_t cache_limit_blocks);

  int flush_locked();
  void release_arena_locked();
  int pread_all(uint64_t offset, uint64_t len, uint8_t* dst);
  int pwrite_all(uint64_t offset, uint64_t len, const uint8_t* src);
  int zero_image_locked(uint64_t offset, uint64_t len);
  void drop_cached_range_locked(uint64_t lba, uint64_t count);
  int make_room_locked(uint64_t count);
  uint8_t* arena_block(uint64_t at) const { return arena_ + (at << lba_shift_); }

  // Constant after construction.
  const int fd_;
  const std::string name_;  // the path, or "memory", for log lines
  const uint64_t blocks_;
  const uint32_t lba_shift_;
  const uint64_t cache_limit_blocks_;

  mutable std::mutex mutex_;
  // The cache: runs of consecutive blocks, by first LBA, none overlapping another; each run's
  // data lie in consecutive blocks of one arena of cache_limit_blocks_ blocks (mapped at the
  // first cached write), filled from its start, packed when full of overwritten blocks, and
  // reused from the start once everything is written back. All guarded by mutex_.
  struct Run {
    uint64_t count = 0;
    uint64_t at = 0;  // the arena block of the run's first block
  };
  std::map<uint64_t, Run> cache_;
  uint8_t* arena_ = nullptr;
  uint64_t arena_used_ = 0;  // arena blocks handed out, the overwritten ones included
  uint64_t arena_touched_ = 0;  // arena blocks written since the arena was last given back
  uint64_t cached_ = 0;      // blocks in cache_
  bool punch_unsupported_ = false;  // guarded by mutex_
};

}  // namespace sim
