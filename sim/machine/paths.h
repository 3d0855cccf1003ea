#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// Where the machine's Windows drives live on the host: drive X is the folder <root>/X,
// so "C:\Program Files\x.conf" is <root>/C/Program Files/x.conf.
//
// Accepted: "X:\a\b", "X:/a/b" (forward slashes too), "\\?\X:\a\b" and "\\.\X:\a\b",
// "\a\b" (drive C) and relative paths (taken from "C:\"). Components "." and ".." are
// resolved lexically and never climb above the drive; trailing dots and blanks of a
// component are dropped, as Windows does. Each existing component is matched without
// regard to case, so a file created as "Kavri.conf" is found as "kavri.conf".
//
// Result: 0 with *host set, or the Windows error a file call gives for the path:
// ERROR_PATH_NOT_FOUND for an empty path, ERROR_BAD_NETPATH for a network path ("\\x\y"),
// ERROR_INVALID_NAME for a character Windows refuses in a name (< > : " | ? * and control
// characters) or for a device path (see is_device_path).
uint32_t map_windows_path(const std::string& root, std::string_view path, std::string* host);

// True for "\\?\..." and "\\.\..." paths that do not continue with a drive ("X:"):
// device interface paths, volumes and physical drives.
bool is_device_path(std::string_view path);

}  // namespace sim
