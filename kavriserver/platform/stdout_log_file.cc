/*
 * Opens the log in the constructor body, once path_ is built, writes a start banner at the end of
 * the file and hands the handle to the process as its standard output; the object owns that handle
 * and closes it.
 */
#include "kavriserver/platform/stdout_log_file.h"

#include <cstring>
#include <ctime>

#include "kavriserver/platform/paths.h"

namespace kavri {

namespace {

std::string banner() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  struct tm tm {};
  // tm counts years from 1900 and months from 0, so June 2024 becomes 124 and 5.
  tm.tm_year = now.wYear - 1900;
  tm.tm_mon = now.wMonth - 1;
  tm.tm_mday = now.wDay;
  tm.tm_wday = now.wDayOfWeek;
  tm.tm_hour = now.wHour;
  tm.tm_min = now.wMinute;
  tm.tm_sec = now.wSecond;
  tm.tm_isdst = -1;
  char text[64] = {};
  std::strftime(text, sizeof(text), "========[%Y-%m-%d.%X]========\n", &tm);
  return text;
}

}  // namespace

StdoutLogFile::StdoutLogFile() : path_(program_files_folder() + "\\Brennavault\\logs\\kavri_server.stdout.log") {
  handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  const std::string text = banner();
  if (handle_ != INVALID_HANDLE_VALUE) {
    LONG high = 0;
    // An opened file starts at position 0, so without this move the banner would overwrite the
    // oldest log text.
    SetFilePointer(handle_, 0, &high, FILE_END);
    DWORD written = 0;
    WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, handle_);
}

StdoutLogFile::~StdoutLogFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

}  // namespace kavri
