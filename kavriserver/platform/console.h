#pragma once

namespace kavri {

// printf to the process's standard output (from start-up on, the stdout log file) and
// flushes it. Returns what the C runtime returns: the number of characters written, or a
// negative value on an output error.
int console_printf(const char* format, ...);

}  // namespace kavri
