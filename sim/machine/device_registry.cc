/*
 * Maps device paths to shared handlers in a list behind one mutex. Each registration gets a fresh
 * number, so a caller that kept an Entry from find() can ask registered() whether that very
 * registration still stands, even after the path was removed and added again.
 */
#include "sim/machine/device_registry.h"

#include <algorithm>

#include "sim/machine/utf.h"

namespace sim {

bool DeviceRegistry::add(std::u16string_view path, std::shared_ptr<DeviceHandler> handler, std::string* error) {
  if (path.empty()) return *error = "a served device needs a path", false;
  if (!handler) return *error = "no handler for " + narrow(path), false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    if (iequals(e.path, path)) return *error = "the device path " + narrow(path) + " is taken", false;
  }
  entries_.push_back(Entry{next_id_++, std::u16string(path), std::move(handler)});
  return true;
}

bool DeviceRegistry::remove(std::u16string_view path) {
  std::shared_ptr<DeviceHandler> gone;  // let go outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.path, path); });
  if (it == entries_.end()) return false;
  gone = std::move(it->handler);
  entries_.erase(it);
  return true;
}

std::optional<DeviceRegistry::Entry> DeviceRegistry::find(std::u16string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    // The copy shares ownership of the handler, which therefore outlives a remove() for as long as
    // the caller keeps the Entry.
    if (iequals(e.path, path)) return e;
  }
  return std::nullopt;
}

bool DeviceRegistry::registered(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
}

void DeviceRegistry::shut_down() {
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying the list first makes a second call find nothing to shut down.
    entries.swap(entries_);
  }
  for (Entry& e : entries) e.handler->shut_down();
}

}  // namespace sim
