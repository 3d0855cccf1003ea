#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One stand-in call as the machine saw it.
struct JournalEntry {
  uint64_t seq = 0;       // 1, 2, 3, ... in the order the calls ended
  std::string function;   // the Windows name ("CreateFileA", "crt_system", ...)
  std::string detail;     // what the call was about: a path, a command line, a duration
  uint32_t error = 0;     // the Windows error the call failed with, 0 when it succeeded
};

// The machine's record of stand-in calls, for tests to read. Keeps the newest
// kCapacity entries. Thread-safe.
class Journal {
 public:
  static constexpr size_t kCapacity = 100000;

  void record(std::string_view function, std::string detail, uint32_t error);

  std::vector<JournalEntry> entries() const;
  // The entries of one function, oldest first.
  std::vector<JournalEntry> calls(std::string_view function) const;
  size_t count(std::string_view function) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<JournalEntry> entries_;  // guarded by mutex_
  uint64_t next_seq_ = 1;             // guarded by mutex_
};

}  // namespace sim
