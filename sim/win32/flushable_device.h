#pragma once

#include "sim/win32/win32.h"

namespace sim {

// A served device that FlushFileBuffers reaches (the disks of virtual drives): flush()
// writes back what the device caches, 0 or the Windows error FlushFileBuffers fails with.
class FlushableDevice {
 public:
  virtual ~FlushableDevice() = default;
  virtual DWORD flush() = 0;
};

}  // namespace sim
