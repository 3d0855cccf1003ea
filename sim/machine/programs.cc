/*
 * Keeps scripted programs in a map under a reduced form of their name; adding, removing and
 * finding all pass through key(), so different spellings meet at one entry.
 */
#include "sim/machine/programs.h"

#include <utility>

#include "sim/machine/utf.h"

namespace sim {

std::string ProgramTable::key(std::string_view program) {
  const auto slash = program.find_last_of("\\/");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string k = ascii_lower(program);
  // The length test keeps a program named just ".exe" from becoming an empty key.
  if (k.size() > 4 && k.compare(k.size() - 4, 4, ".exe") == 0) k.resize(k.size() - 4);
  return k;
}

void ProgramTable::add(std::string_view name, FakeProgram program) {
  std::lock_guard<std::mutex> lock(mutex_);
  programs_[key(name)] = std::move(program);
}

bool ProgramTable::remove(std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return programs_.erase(key(name)) > 0;
}

std::optional<FakeProgram> ProgramTable::find(std::string_view program) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = programs_.find(key(program));
  if (it == programs_.end()) return std::nullopt;
  // Returns a copy, which stays usable after remove().
  return it->second;
}

}  // namespace sim
