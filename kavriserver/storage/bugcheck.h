#pragma once

namespace kavri {

// The server's stop for a broken invariant of its own making (never for anything a
// device, a file or a user supplies): logs "BUGCHECK FAILED: <name> : <number>" at error
// level, flushes the default logger and ends the process with exit code 999 (seen as 231
// where exit codes are 8 bits wide). `text` is the failed condition, for the reader of
// the call site. Never returns.
[[noreturn]] void BUGCHECK(const char* text, const char* name, int number);

}  // namespace kavri
