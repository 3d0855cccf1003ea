#pragma once

// For tests: what each member block of a drive group holds, worked out the way raid_layout.h's
// tables read (walking the rows: parity one member down per row, Q after P, data after the
// parity in order, wrapping), never through raid_layout.h's functions, so a test that
// compares the two, or reads members through this decoder, checks the layout itself.

#include <cstdint>

namespace kavri::gpu::test {

class LayoutDecoder {
 public:
  static constexpr int64_t kP = -1;
  static constexpr int64_t kQ = -2;
  static constexpr int64_t kNothing = -3;

  struct Cell {
    int64_t block;  // group block held, kP, kQ, or kNothing
    bool second_copy = false;
  };

  // mode: 1 RAID0, 2 RAID1, 3 RAID10, 4 RAID5, 5 RAID6.
  LayoutDecoder(uint16_t mode, uint32_t n, uint64_t block_num) : mode_(mode), n_(n), block_num_(block_num) {}

  uint32_t width() const {
    switch (mode_) {
      case 1: case 3: return n_;
      case 2: return 1;
      case 4: return n_ - 1;
      case 5: return n_ - 2;
      default: return 0;
    }
  }

  Cell cell(uint32_t member, uint64_t member_block) const {
    switch (mode_) {
      case 1: return in_group(member_block * n_ + member);
      case 2: return in_group(member_block);
      case 3: {
        const uint64_t half = block_num_ / n_;
        if (member_block < half) return in_group(member_block * n_ + member);
        if (member_block >= 2 * half) return Cell{kNothing};
        Cell c = in_group((member_block - half) * n_ + (n_ - 1 - member));
        c.second_copy = true;
        return c;
      }
      case 4:
      case 5: {
        if (member_block >= block_num_ / width()) return Cell{kNothing};
        uint32_t parity_at = n_ - 1;
        for (uint64_t r = 0; r < member_block % n_; ++r) parity_at = parity_at == 0 ? n_ - 1 : parity_at - 1;
        uint32_t at = parity_at;
        if (member == at) return Cell{kP};
        at = (at + 1) % n_;
        if (mode_ == 5) {
          if (member == at) return Cell{kQ};
          at = (at + 1) % n_;
        }
        for (uint32_t k = 0; k < width(); ++k, at = (at + 1) % n_) {
          if (member == at) return Cell{static_cast<int64_t>(member_block * width() + k)};
        }
        return Cell{kNothing};
      }
      default: return Cell{kNothing};
    }
  }

 private:
  Cell in_group(uint64_t b) const {
    const uint32_t w = width();
    const uint64_t whole = mode_ == 3 ? block_num_ / n_ * n_ : block_num_ / w * w;
    return Cell{b < whole ? static_cast<int64_t>(b) : kNothing};
  }

  uint16_t mode_;
  uint32_t n_;
  uint64_t block_num_;
};

}  // namespace kavri::gpu::test
