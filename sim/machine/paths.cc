/*
 * Translates Windows paths to host paths under a root where each drive is a folder named by its
 * upper-case letter. map_windows_path() strips the prefix and drive, resolves dots and checks
 * names on the text alone, then walks the host folders to find the spelling in use.
 * is_device_path() picks out the prefixed paths without a drive letter, which the mapping refuses.
 * Errors are Windows codes, and the output is written only on success.
 */
#include "sim/machine/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "sim/machine/utf.h"
#include "sim/win32/win32.h"

namespace sim {

namespace {

bool is_drive_letter(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool has_win32_prefix(std::string_view p) {
  return p.size() >= 4 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/') &&
         (p[2] == '?' || p[2] == '.') && (p[3] == '\\' || p[3] == '/');
}

bool valid_component(std::string_view c) {
  // Taken as unsigned so that UTF-8 bytes from 0x80 up are not mistaken for control characters.
  for (unsigned char ch : c) {
    if (ch < 0x20) return false;
    switch (ch) {
      case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The entry of `dir` named `name` without regard to case; `name` itself when the folder
// has no such entry (or cannot be read).
std::string resolve_entry(const std::string& dir, const std::string& name) {
  struct stat st;
  // An exact match wins over an entry that differs only in case, and spares reading the folder.
  if (lstat((dir + "/" + name).c_str(), &st) == 0) return name;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return name;
  while (const dirent* e = readdir(d.get())) {
    if (iequals(std::string_view(e->d_name), name)) return e->d_name;
  }
  return name;
}

}  // namespace

bool is_device_path(std::string_view path) {
  return has_win32_prefix(path) && !is_drive_letter(path.substr(4));
}

uint32_t map_windows_path(const std::string& root, std::string_view path, std::string* host) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (has_win32_prefix(path)) {
    if (!is_drive_letter(path.substr(4))) return ERROR_INVALID_NAME;
    path.remove_prefix(4);
  } else if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
             (path[1] == '\\' || path[1] == '/')) {
    return ERROR_BAD_NETPATH;
  }
  char drive = 'C';
  if (is_drive_letter(path)) {
    // Clearing bit 0x20 makes an ASCII letter upper case: 'c' is 0x63 and becomes 0x43, 'C'.
    drive = static_cast<char>(path[0] & ~0x20);
    path.remove_prefix(2);
  }

  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find_first_of("\\/", pos);
    if (end == std::string_view::npos) end = path.size();
    std::string part(path.substr(pos, end - pos));
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the top of the drive ".." has no effect, so "C:\..\x" maps like "C:\x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    // A name of only dots and spaces, such as "...", is stripped to nothing and skipped.
    if (part.empty()) continue;
    if (!valid_component(part)) return ERROR_INVALID_NAME;
    parts.push_back(std::move(part));
  }

  std::string out = root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  out += '/';
  out += drive;
  bool exists = true;
  for (const auto& part : parts) {
    std::string name = part;
    // Below a missing folder nothing can exist, so the remaining parts keep the caller's spelling
    // without lookups. With root "/r" and a host folder "temp", "c:\Temp\New.txt" becomes
    // "/r/C/temp/New.txt" when the file is new.
    if (exists) {
      name = resolve_entry(out, part);
      struct stat st;
      exists = lstat((out + "/" + name).c_str(), &st) == 0;
    }
    out += '/';
    out += name;
  }
  *host = std::move(out);
  return 0;
}

}  // namespace sim
