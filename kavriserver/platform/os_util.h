#pragma once

#include <cstdint>

#include "port/win32.h"

namespace kavri {

// Sleep on the machine's clock (which tests can run in virtual time). Negative values
// sleep 0.
void sleep_s(int seconds);
void sleep_ms(int milliseconds);

// Closes *handle unless it is null or INVALID_HANDLE_VALUE, and leaves INVALID_HANDLE_VALUE
// behind; otherwise does nothing.
void close_handle(HANDLE* handle);

// Seconds since 1970 (UTC) by the machine's clock; 0 for a clock set before 1970.
int64_t unix_now_seconds();

}  // namespace kavri
