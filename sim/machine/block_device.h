#pragma once

#include <cstdint>

namespace sim {

// A served disk that moves whole blocks only (ReadFile / WriteFile at block boundaries):
// its block size, for the machine's own tools (the control socket checks a range against
// it before it writes anything).
class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual uint32_t block_bytes() const = 0;
};

}  // namespace sim
