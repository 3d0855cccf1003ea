#include "kavriserver/platform/console.h"

#include <cstdarg>
#include <cstdio>

namespace kavri {

int console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vprintf(format, args);
  va_end(args);
  // Standard output is a file once start-up has redirected it; without the flush a crash
  // would lose the last lines.
  std::fflush(stdout);
  return written;
}

}  // namespace kavri
