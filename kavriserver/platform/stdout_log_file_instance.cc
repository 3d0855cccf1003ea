// The server's one stdout log file. Linked into kavri_server only: its construction moves
// the process's standard output into the log file before the program entry runs.

#include "kavriserver/platform/stdout_log_file.h"

namespace kavri {

StdoutLogFile stdout_log_file;

}  // namespace kavri
