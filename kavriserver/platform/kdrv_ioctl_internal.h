#pragma once

#include <cstddef>

namespace kavri::internal {

// The allocator of the wrappers' request buffers: std::malloc, unless a test puts a
// failing one in place to reach the -12 paths. Returns the one it replaces. Set it while
// no wrapper runs.
using KdrvAlloc = void* (*)(size_t);
KdrvAlloc set_kdrv_alloc(KdrvAlloc alloc);

}  // namespace kavri::internal
