#pragma once

#include <string>

namespace kavri {

// Runs `command_line` hidden, with its standard output on a pipe, and returns once the
// program has ended, with everything it wrote in *out. The output is read while the
// program runs, in pieces of up to 64 bytes, and each piece is kept up to its first zero
// byte. The program's exit code is not looked at: callers judge the outcome from *out.
// The buffer is writable because process creation may change it.
//   0     the program ran (whatever its exit code)
//   -40   the pipe could not be made, or the program could not be started (a missing
//         program among them); *out is unchanged. Logged.
int os_exec(char* command_line, std::string* out);

}  // namespace kavri
