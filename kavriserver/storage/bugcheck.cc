#include "kavriserver/storage/bugcheck.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace kavri {

void BUGCHECK(const char* text, const char* name, int number) {
  spdlog::error("BUGCHECK FAILED: {} : {}", name, number);
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  // No destructors or exit handlers: the caller may hold locks that they would take, and
  // nothing is left to save in a state that broke an invariant.
  std::_Exit(999);
}

}  // namespace kavri
