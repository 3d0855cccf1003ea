#include "kavriserver/platform/os_exec.h"

#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "port/win32.h"

namespace kavri {

namespace {

// Held from the pipe's creation until the parent has closed its write end: a program that
// another thread starts meanwhile would inherit that write end, and the pipe would not
// report its end until that other program ended too.
std::mutex launch_mutex;

constexpr DWORD kPiece = 64;

}  // namespace

int os_exec(char* command_line, std::string* out) {
  if (command_line == nullptr || out == nullptr) {
    spdlog::error("os_exec launch failed. ({})\n", ERROR_INVALID_PARAMETER);
    return -40;
  }
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.lpSecurityDescriptor = nullptr;
  inheritable.bInheritHandle = TRUE;

  HANDLE read_end = INVALID_HANDLE_VALUE;
  HANDLE write_end = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process{};
  {
    std::lock_guard<std::mutex> lock(launch_mutex);
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
      spdlog::error("Create stdout pipe pair failed.({})\n", GetLastError());
      return -40;
    }
    // Only the write end belongs to the child.
    if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
      spdlog::error("Create stdout pipe pair failed.({})\n", GetLastError());
      CloseHandle(read_end);
      CloseHandle(write_end);
      return -40;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdOutput = write_end;
    if (!CreateProcessA(nullptr, command_line, &inheritable, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
      const DWORD error = GetLastError();
      spdlog::debug("os_exec ({})\n", command_line);
      spdlog::error("os_exec launch failed. ({})\n", error);
      CloseHandle(read_end);
      CloseHandle(write_end);
      return -40;
    }
    CloseHandle(write_end);
  }
  CloseHandle(process.hThread);

  out->clear();
  // Reading while the program runs: a program that writes more than the pipe holds would
  // otherwise wait for a reader forever.
  char piece[kPiece + 1];
  for (;;) {
    std::memset(piece, 0, sizeof(piece));
    DWORD read = 0;
    if (!ReadFile(read_end, piece, kPiece, &read, nullptr)) break;
    out->append(piece);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(read_end);
  return 0;
}

}  // namespace kavri
