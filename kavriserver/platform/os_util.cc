/*
 * Wraps Win32 sleeping, handle closing and wall-clock time, turning out-of-range input into a
 * defined result.
 */
#include "kavriserver/platform/os_util.h"

#include <algorithm>
#include <cstdint>

namespace kavri {

namespace {

// INFINITE would never return.
constexpr uint64_t kLongestSleepMs = 0xFFFFFFFEu;

DWORD clamp_ms(int64_t ms) { return static_cast<DWORD>(std::clamp<int64_t>(ms, 0, kLongestSleepMs)); }

}  // namespace

// Widened before multiplying: 5,000,000 s would overflow int, but becomes 5,000,000,000 ms and is
// clamped to 4,294,967,294.
void sleep_s(int seconds) { Sleep(clamp_ms(static_cast<int64_t>(seconds) * 1000)); }

void sleep_ms(int milliseconds) { Sleep(clamp_ms(milliseconds)); }

void close_handle(HANDLE* handle) {
  if (handle == nullptr || *handle == nullptr || *handle == INVALID_HANDLE_VALUE) return;
  CloseHandle(*handle);
  *handle = INVALID_HANDLE_VALUE;
}

int64_t unix_now_seconds() {
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ULL;  // 100 ns ticks
  // Comparing first keeps the unsigned subtraction from wrapping. For example, 116444736010000000
  // ticks give 10000000 / 10000000 = 1 second.
  return ticks < kTicksFrom1601To1970 ? 0 : static_cast<int64_t>((ticks - kTicksFrom1601To1970) / 10000000);
}

}  // namespace kavri
