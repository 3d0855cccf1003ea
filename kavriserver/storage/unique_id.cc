#include "kavriserver/storage/unique_id.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>

#include "port/win32.h"

namespace kavri {

namespace {

// FILETIME counts 100 ns units since 1601-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// Seconds since 1970 of 2021-01-01 00:00:00 local time, daylight saving off.
int64_t id_time_base() {
  static const int64_t base = [] {
    std::tm date{};
    date.tm_year = 2021 - 1900;
    date.tm_mon = 0;
    date.tm_mday = 1;
    date.tm_isdst = 0;
    return static_cast<int64_t>(std::mktime(&date));
  }();
  return base;
}

// Milliseconds since the id time base; negative before it.
int64_t id_millis() {
  return (system_time_100ns() - id_time_base() * 10000000LL) / 10000;
}

// The sub-second part of the performance counter in nanoseconds, rounded; a counter that
// cannot be read seeds with whatever it left (any seed will do).
unsigned int counter_seed() {
  LARGE_INTEGER frequency{};
  LARGE_INTEGER counter{};
  if (!QueryPerformanceFrequency(&frequency)) {
    spdlog::error("QueryPerformanceFrequency failed: {}", GetLastError());
  }
  if (!QueryPerformanceCounter(&counter)) {
    spdlog::error("QueryPerformanceCounter failed: {}", GetLastError());
  }
  if (frequency.QuadPart <= 0) return static_cast<unsigned int>(counter.QuadPart);
  const auto freq = static_cast<uint64_t>(frequency.QuadPart);
  const uint64_t rem = static_cast<uint64_t>(counter.QuadPart < 0 ? 0 : counter.QuadPart) % freq;
  constexpr uint64_t kNsPerS = 1000000000;
  uint64_t ns = 0;
  if (rem <= (std::numeric_limits<uint64_t>::max() - freq / 2) / kNsPerS) {
    ns = (rem * kNsPerS + freq / 2) / freq;
  } else {
    // Counters faster than about 18 GHz: only the seed's low digits get less exact.
    ns = static_cast<uint64_t>(static_cast<long double>(rem) * kNsPerS / freq + 0.5L);
  }
  if (ns >= kNsPerS) ns -= kNsPerS;
  return static_cast<unsigned int>(ns);
}

std::mutex id_mutex;
int64_t last_id_ms = 0;  // guarded by id_mutex

}  // namespace

int64_t system_time_100ns() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t since_1601 =
      static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
  return since_1601 - kFileTimeUnixEpoch;
}

uint64_t make_unique_id(int tag) {
  std::lock_guard lock(id_mutex);
  int64_t ms = 0;
  for (;;) {
    const int64_t now = id_millis();
    if (now > last_id_ms) {
      ms = now;
      break;
    }
    if (now == last_id_ms && now > 0) {
      Sleep(1);
      continue;
    }
    // Before 2021, or the clock went back: only the order of ids is left to keep.
    ms = last_id_ms + 1;
    break;
  }
  last_id_ms = ms;

  std::srand(counter_seed());
  const auto r = static_cast<uint64_t>(std::rand());
  return static_cast<uint64_t>(ms) << 22 | (r & 0xFF) << 6 | (static_cast<uint64_t>(tag) & 0x3F);
}

uint64_t random_u64() {
  std::random_device device;
  std::mt19937_64 engine(device());
  std::uniform_int_distribution<uint64_t> dist(uint64_t{1} << 61, uint64_t{1} << 62);
  return dist(engine);
}

}  // namespace kavri
