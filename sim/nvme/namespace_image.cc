/*
 * Keeps the blocks of a namespace in a file, or in an in-memory file, behind a volatile write
 * cache. Ordinary writes are copied to the end of an arena and indexed in `cache_`, which maps a
 * first LBA to a run of blocks and its arena position; they reach the file on a flush or when the
 * cache is full. Reads take the file's content and lay the cached runs over it, while durable
 * writes and zeroing drop the cached range and go to the file. Public operations on an open image
 * hold `mutex_`, which the `_locked` helpers expect to be held already.
 */
#include "sim/nvme/namespace_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "sim/nvme/nvme_defs.h"

namespace sim {

namespace {

constexpr uint64_t kZeroChunk = 1u << 20;

}  // namespace

// On failure this returns null with the reason in `*error`, so `error` must point to a string. On
// success the object owns the descriptor and closes it.
std::unique_ptr<NamespaceImage> NamespaceImage::open(const std::string& path, uint64_t blocks,
                                                     uint32_t lba_shift,
                                                     uint64_t cache_limit_bytes,
                                                     std::string* error) {
  if (lba_shift < 9 || lba_shift > 16) {
    *error = "block size 2^" + std::to_string(lba_shift) + " is not supported";
    return nullptr;
  }
  // Keeps the byte size at 2^62 or less, so offsets fit a signed `off_t`. With 512-byte blocks the
  // limit is 2^53 blocks.
  if (blocks == 0 || blocks > (uint64_t{1} << (62 - lba_shift))) {
    *error = "namespace of " + std::to_string(blocks) + " blocks is not supported";
    return nullptr;
  }
  int fd;
  std::string name;
  if (path.empty()) {
    fd = memfd_create("kavri-sim-namespace", MFD_CLOEXEC);
    name = "memory";
  } else {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    name = path;
  }
  if (fd < 0) {
    *error = "cannot open namespace image " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  const uint64_t bytes = blocks << lba_shift;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = "cannot stat namespace image " + name + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // A file that already has the right size keeps its content. A new one is empty and grows here,
  // reading as zeros; a longer one loses its tail.
  if (static_cast<uint64_t>(st.st_size) != bytes) {
    if (st.st_size != 0) {
      spdlog::warn("nvme sim: namespace image {} resized from {} to {} bytes", name,
                   static_cast<uint64_t>(st.st_size), bytes);
    }
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      *error = "cannot size namespace image " + name + ": " + std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
  }
  // The cache limit rounds down to whole blocks. A limit below one block becomes 0, which sends
  // every write straight to the file.
  return std::unique_ptr<NamespaceImage>(
      new NamespaceImage(fd, std::move(name), blocks, lba_shift, cache_limit_bytes >> lba_shift));
}

NamespaceImage::NamespaceImage(int fd, std::string name, uint64_t blocks, uint32_t lba_shift,
                               uint64_t cache_limit_blocks)
    : fd_(fd),
      name_(std::move(name)),
      blocks_(blocks),
      lba_shift_(lba_shift),
      cache_limit_blocks_(cache_limit_blocks) {}

NamespaceImage::~NamespaceImage() {
  if (arena_ != nullptr) munmap(arena_, cache_limit_blocks_ << lba_shift_);
  ::close(fd_);
}

// Loops because `pread` may return fewer bytes than asked for.
int NamespaceImage::pread_all(uint64_t offset, uint64_t len, uint8_t* dst) {
  while (len > 0) {
    const ssize_t n = ::pread(fd_, dst, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      spdlog::error("nvme sim: read of {} at {} failed: {}", name_, offset, std::strerror(errno));
      return -EIO;
    }
    if (n == 0) {
      // The file was cut behind our back: what is missing reads as never written.
      std::memset(dst, 0, len);
      return 0;
    }
    dst += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return 0;
}

int NamespaceImage::pwrite_all(uint64_t offset, uint64_t len, const uint8_t* src) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd_, src, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      spdlog::error("nvme sim: write of {} at {} failed: {}", name_, offset,
                    std::strerror(errno));
      return -EIO;
    }
    src += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return 0;
}

// Punching a hole makes the range read as zeros without changing the file size. The first "not
// supported" answer is remembered, so later calls go directly to writing zeros in pieces of at
// most `kZeroChunk`.
int NamespaceImage::zero_image_locked(uint64_t offset, uint64_t len) {
  if (!punch_unsupported_) {
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(len)) == 0) {
      return 0;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
      spdlog::error("nvme sim: deallocation in {} at {} failed: {}", name_, offset,
                    std::strerror(errno));
      return -EIO;
    }
    spdlog::info("nvme sim: {} cannot punch holes; deallocation writes zeros", name_);
    punch_unsupported_ = true;
  }
  const std::vector<uint8_t> zeros(std::min(len, kZeroChunk), 0);
  while (len > 0) {
    const uint64_t n = std::min<uint64_t>(len, zeros.size());
    if (int rc = pwrite_all(offset, n, zeros.data()); rc != 0) return rc;
    offset += n;
    len -= n;
  }
  return 0;
}

// Removes the range from the index and keeps what sticks out on either side. Dropping LBAs 13-14
// from a run of 10 blocks at LBA 10, arena position 0, leaves 3 blocks at LBA 10, position 0, and
// 5 at LBA 15, position 5; `cached_` falls by 2. The arena bytes stay where they are until packing
// or a reset.
void NamespaceImage::drop_cached_range_locked(uint64_t lba, uint64_t count) {
  const uint64_t end = lba + count;
  auto it = cache_.upper_bound(lba);
  // The run starting at or before `lba` may reach into the range, so it is cut too.
  if (it != cache_.begin() && std::prev(it)->first + std::prev(it)->second.count > lba) --it;
  while (it != cache_.end() && it->first < end) {
    const uint64_t first = it->first;
    const Run run = it->second;
    it = cache_.erase(it);
    const uint64_t last = first + run.count;  // one past
    const uint64_t cut_from = std::max(first, lba);
    const uint64_t cut_to = std::min(last, end);
    cached_ -= cut_to - cut_from;
    if (first < lba) cache_.emplace(first, Run{lba - first, run.at});
    if (last > end) it = cache_.emplace(end, Run{last - end, run.at + (end - first)}).first;
  }
}

// Room for `count` more blocks at the arena's end: the arena is mapped at the first cached
// write, and packed (the runs moved to its start in arena order) when overwritten blocks
// fill it.
int NamespaceImage::make_room_locked(uint64_t count) {
  if (arena_ == nullptr) {
    void* p = mmap(nullptr, cache_limit_blocks_ << lba_shift_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      spdlog::error("nvme sim: no memory for the write cache of {}: {}", name_, std::strerror(errno));
      return -EIO;
    }
    arena_ = static_cast<uint8_t*>(p);
  }
  // `arena_used_` also counts overwritten blocks, `cached_` only live ones. The caller has ensured
  // that the live blocks plus `count` fit the limit, so packing frees enough room.
  if (arena_used_ + count <= cache_limit_blocks_) return 0;
  std::vector<Run*> order;
  order.reserve(cache_.size());
  for (auto& [lba, run] : cache_) order.push_back(&run);
  // In arena order each run moves only towards the start, over space already vacated, and never
  // onto a run still waiting. A run may overlap its own old place, hence `memmove`.
  std::sort(order.begin(), order.end(), [](const Run* a, const Run* b) { return a->at < b->at; });
  uint64_t to = 0;
  for (Run* run : order) {
    if (run->at != to) std::memmove(arena_block(to), arena_block(run->at), run->count << lba_shift_);
    run->at = to;
    to += run->count;
  }
  arena_used_ = to;
  return 0;
}

int NamespaceImage::read(uint64_t lba, uint64_t count, uint8_t* dst) {
  if (!nvme::lba_range_fits(blocks_, lba, count)) return -ERANGE;
  std::lock_guard lock(mutex_);
  if (int rc = pread_all(lba << lba_shift_, count << lba_shift_, dst); rc != 0) return rc;
  const uint64_t end = lba + count;
  auto it = cache_.upper_bound(lba);
  if (it != cache_.begin()) --it;
  for (; it != cache_.end() && it->first < end; ++it) {
    const uint64_t from = std::max(it->first, lba);
    const uint64_t to = std::min(it->first + it->second.count, end);
    // The run before `lba` may end before the range starts.
    if (from >= to) continue;
    // For a read at LBA 100 and a run at LBA 96 with arena position 40, copying starts at arena
    // block 44.
    std::memcpy(dst + ((from - lba) << lba_shift_), arena_block(it->second.at + (from - it->first)),
                (to - from) << lba_shift_);
  }
  return 0;
}

int NamespaceImage::write(uint64_t lba, uint64_t count, const uint8_t* src, bool durable) {
  if (!nvme::lba_range_fits(blocks_, lba, count)) return -ERANGE;
  if (count == 0) return 0;
  std::lock_guard lock(mutex_);
  if (!durable && count <= cache_limit_blocks_) {
    if (cached_ + count > cache_limit_blocks_) {
      // A full cache writes everything back, as a drive destages under pressure; what
      // was written back survives a later power cut.
      if (int rc = flush_locked(); rc != 0) return rc;
    }
    // Must precede `make_room_locked`, so packing skips the replaced blocks and runs never overlap
    // in the index.
    drop_cached_range_locked(lba, count);
    if (int rc = make_room_locked(count); rc != 0) return rc;
    std::memcpy(arena_block(arena_used_), src, count << lba_shift_);
    // A write that continues the run before it, in the arena too, extends that run.
    auto before = cache_.lower_bound(lba);
    if (before != cache_.begin()) {
      --before;
      Run& run = before->second;
      // A run of 4 blocks at LBA 10, position 0, followed by a write of 2 at LBA 14 placed at
      // position 4, becomes one run of 6.
      if (before->first + run.count == lba && run.at + run.count == arena_used_) {
        run.count += count;
      } else {
        before = cache_.end();
      }
    } else {
      before = cache_.end();
    }
    if (before == cache_.end()) cache_.emplace(lba, Run{count, arena_used_});
    arena_used_ += count;
    // A high-water mark that a flush leaves alone, so `release_arena_locked` knows how far pages
    // may be resident.
    arena_touched_ = std::max(arena_touched_, arena_used_);
    cached_ += count;
    return 0;
  }
  // Without this, older cached blocks would cover the new data on reads and overwrite it at the
  // next flush.
  drop_cached_range_locked(lba, count);
  return pwrite_all(lba << lba_shift_, count << lba_shift_, src);
}

int NamespaceImage::zero(uint64_t lba, uint64_t count) {
  if (!nvme::lba_range_fits(blocks_, lba, count)) return -ERANGE;
  if (count == 0) return 0;
  std::lock_guard lock(mutex_);
  drop_cached_range_locked(lba, count);
  return zero_image_locked(lba << lba_shift_, count << lba_shift_);
}

int NamespaceImage::flush() {
  std::lock_guard lock(mutex_);
  return flush_locked();
}

// The arena's pages stay resident for the writes that follow (giving them back would fault
// every page in again, at a cost far above the copy); release_idle() gives them back.
int NamespaceImage::flush_locked() {
  // Runs consecutive on the namespace and in the arena go out as one write.
  while (!cache_.empty()) {
    auto first = cache_.begin();
    const uint64_t start = first->first;
    const uint64_t at = first->second.at;
    uint64_t count = 0;
    auto end = first;
    while (end != cache_.end() && end->first == start + count && end->second.at == at + count) {
      count += end->second.count;
      ++end;
    }
    // Runs leave the index only after their write succeeds. On an error the remaining ones stay
    // cached and readable, and a later flush tries them again.
    if (int rc = pwrite_all(start << lba_shift_, count << lba_shift_, arena_block(at)); rc != 0) return rc;
    cache_.erase(first, end);
    cached_ -= count;
  }
  arena_used_ = 0;
  return 0;
}

// Forgets unflushed writes without writing them back, so reads return what the file holds, as
// after a power cut.
void NamespaceImage::drop_cache() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  cached_ = 0;
  arena_used_ = 0;
  release_arena_locked();
}

void NamespaceImage::release_idle() {
  std::lock_guard lock(mutex_);
  if (cached_ == 0) {
    // With no live blocks the arena can still hold overwritten or dropped ones, so filling
    // restarts at its beginning.
    arena_used_ = 0;
    release_arena_locked();
  }
}

// An empty cache keeps its first MiB resident; what a burst of writes filled beyond it goes
// back to the system, so idle drives do not each hold their whole cache limit.
void NamespaceImage::release_arena_locked() {
  constexpr uint64_t kKeptBytes = 1ull << 20;
  const uint64_t touched = arena_touched_ << lba_shift_;
  if (arena_ != nullptr && touched > kKeptBytes) {
    // Discarded pages read as zeros afterwards, so callers must have no cached runs left. With
    // 4096-byte blocks and 1280 touched, 4 MiB go back and the mark drops to 256.
    madvise(arena_ + kKeptBytes, touched - kKeptBytes, MADV_DONTNEED);
    arena_touched_ = kKeptBytes >> lba_shift_;
  }
}

uint64_t NamespaceImage::cached_blocks() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

}  // namespace sim
