#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kavri {

// A byte buffer from calloc or malloc (the storage queries' variable-length records),
// released with free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

}  // namespace kavri
