#pragma once

#include <string>

// The path to give a library that opens files itself (SQLite, the log file sinks, YAML
// loads) for a Windows path: the path itself on Windows, the file of the simulated
// machine elsewhere. Everything that goes through port/win32.h maps paths on its own.

#ifdef _WIN32

inline std::string kavri_host_path(const std::string& windows_path) { return windows_path; }

#else

#include "sim/machine/machine.h"

inline std::string kavri_host_path(const std::string& windows_path) { return sim::host_path(windows_path); }

#endif
