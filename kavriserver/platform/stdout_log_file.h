#pragma once

#include <string>

#include "port/win32.h"

namespace kavri {

// The file behind the process's standard output: "kavri_server.stdout.log" in the install
// folder's "logs". Construction opens it (created when missing, kept when there), appends
// one banner with the local time, "========[2024-01-01.12:00:00]========\n", and makes it
// standard output; standard output is moved even when the open failed, and then goes
// nowhere. Destruction closes the file.
//
// The server has exactly one, built before the program entry runs (see
// stdout_log_file_instance.cc); test programs have none and keep their own output.
class StdoutLogFile {
 public:
  StdoutLogFile();
  ~StdoutLogFile();
  StdoutLogFile(const StdoutLogFile&) = delete;
  StdoutLogFile& operator=(const StdoutLogFile&) = delete;

  HANDLE handle() const { return handle_; }  // INVALID_HANDLE_VALUE when the open failed
  const std::string& path() const { return path_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string path_;
};

}  // namespace kavri
