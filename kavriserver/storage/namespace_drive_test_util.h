#pragma once

// Test support: a physical drive whose blocks live in a simulated NVMe namespace image
// (in memory, or in a sparse file that a later process can open again).

#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/storage/metadata.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/nvme/namespace_image.h"

namespace kavri::testing {

// A field of a little-endian record at `offset` of `bytes`.
template <typename T>
T field_at(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// zlib's CRC-32 of the first `length` bytes, computed apart from the product's own call.
inline uint32_t zlib_crc(const std::string& bytes, size_t length) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(length)));
}

// Bytes past the usable sectors that the metadata blocks need.
inline constexpr uint64_t kMetaAreaBytes =
    kMetaBlocks[KAVRI_META_CONFIG].offset + kMetaBlocks[KAVRI_META_CONFIG].max_size;

class NamespaceDrive : public KavriPhysicalDrive {
 public:
  struct Io {
    uint32_t type;
    uint64_t offset;
    uint64_t length;
    int result;
  };

  // A drive of `sectors` usable 512-byte sectors in state `state`, built from `cfg`, on
  // an image that also holds the metadata area: in memory when `image_path` is empty,
  // else in that host file (reopened with its content when it exists).
  NamespaceDrive(const kvapi::PhysicalDriveConfig& cfg, uint64_t sectors, int32_t drive_state,
                 const std::string& image_path = "")
      : KavriPhysicalDrive(nullptr, nullptr, nullptr, nullptr, nullptr, cfg) {
    sector_num = sectors;
    state = drive_state;
    instance = cfg.pd_id();
    std::string error;
    image_ = sim::NamespaceImage::open(image_path, sectors + kMetaAreaBytes / 512, 9, 0, &error);
    if (!image_) throw std::runtime_error("namespace image: " + error);
  }

  static kvapi::PhysicalDriveConfig record(int pd_id, int pd_type, uint32_t flags = 0) {
    kvapi::PhysicalDriveConfig cfg;
    cfg.set_pd_id(pd_id);
    cfg.set_dg_id(-1);
    cfg.set_guid("nqn.2024-01.test:drive" + std::to_string(pd_id));
    cfg.set_pd_type(static_cast<kvapi::PhysicalDriveType>(pd_type));
    cfg.set_flags(flags);
    cfg.set_rebuild_pos(~uint64_t{0});
    cfg.set_timeout_ms(20000);
    return cfg;
  }

  // Called before every transfer; a non-zero result fails it without touching the image.
  std::function<int(const KAVRI_INTERNAL_IO_PARAM&)> fault;

  std::vector<Io> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }

  // The bytes at [offset, offset + length) of the image, read directly.
  std::string read_bytes(uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    if (transfer(false, offset, length, out.data()) != 0) throw std::runtime_error("image read failed");
    return out;
  }
  std::string read_block(int block, uint64_t length) {
    return read_bytes(sector_num * 512 + static_cast<uint64_t>(kMetaBlocks[block].offset), length);
  }

  DMABuffer get_doorbells() override { return {}; }
  int get_db_stride() override { return 4; }
  bool is_member_flag_set() override { return false; }
  void reset_qps(std::set<int>&) override {}
  int dealloc() override { return -129; }
  int get_vwc(uint8_t* enabled) override {
    *enabled = 0;
    return 0;
  }
  int set_vwc(uint8_t) override { return -129; }
  int hot_plug() override { return -129; }
  int hot_remove() override { return -129; }

  int internal_io(KAVRI_INTERNAL_IO_PARAM& request) override {
    request.pd_id = static_cast<uint32_t>(pd_id);
    request.instance = static_cast<uint32_t>(instance);
    int result = fault ? fault(request) : 0;
    if (result == 0) {
      if (request.type == KAVRI_INTERNAL_IO_WRITE || request.type == KAVRI_INTERNAL_IO_READ) {
        result = transfer(request.type == KAVRI_INTERNAL_IO_WRITE, request.offset, request.length,
                          reinterpret_cast<char*>(request.buffer));
      } else if (request.type != KAVRI_INTERNAL_IO_FLUSH) {
        result = -22;
      }
    }
    std::lock_guard lock(mutex_);
    journal_.push_back({request.type, request.offset, request.length, result});
    return result;
  }

 private:
  // Byte-granular I/O over the block image: whole blocks are read, patched and written.
  int transfer(bool write, uint64_t offset, uint64_t length, char* data) {
    if (length == 0) return 0;
    const uint64_t first = offset / 512;
    const uint64_t count = (offset + length + 511) / 512 - first;
    std::vector<uint8_t> blocks(count * 512);
    if (image_->read(first, count, blocks.data()) != 0) return -5;
    const uint64_t skip = offset - first * 512;
    if (!write) {
      std::memcpy(data, blocks.data() + skip, length);
      return 0;
    }
    std::memcpy(blocks.data() + skip, data, length);
    return image_->write(first, count, blocks.data(), true) == 0 ? 0 : -5;
  }

  std::unique_ptr<sim::NamespaceImage> image_;
  mutable std::mutex mutex_;
  std::vector<Io> journal_;  // guarded by mutex_
};

}  // namespace kavri::testing
