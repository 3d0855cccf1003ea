/*
 * Keeps a bounded log of calls under one mutex. Readers receive copies, so a returned list does
 * not change while other threads go on recording.
 */
#include "sim/machine/journal.h"

#include <utility>

namespace sim {

void Journal::record(std::string_view function, std::string detail, uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Dropping the oldest entry before appending holds the size at kCapacity; without a clear, entry
  // 100001 pushes out seq 1.
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(JournalEntry{next_seq_++, std::string(function), std::move(detail), error});
}

std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<JournalEntry> Journal::calls(std::string_view function) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JournalEntry> out;
  for (const auto& e : entries_) {
    if (e.function == function) out.push_back(e);
  }
  return out;
}

size_t Journal::count(std::string_view function) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& e : entries_) {
    if (e.function == function) ++n;
  }
  return n;
}

void Journal::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sequence counter is kept, so entries recorded after a clear continue the numbering.
  entries_.clear();
}

}  // namespace sim
