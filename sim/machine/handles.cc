/*
 * Maps opaque handle values to shared objects, with every access under one mutex. A value from
 * insert resolves through lookup until remove or clear takes it out; after that the lookup yields
 * null. Lookups return their own shared reference, so an object found by one thread survives its
 * removal by another.
 */
#include "sim/machine/handles.h"

#include <utility>

namespace sim {

void* HandleTable::insert(std::shared_ptr<Object> object, bool inheritable) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uintptr_t value = next_;
  // Advanced under the same lock that stores the entry, so no two inserts share a value: the first
  // gets 0x100, the second 0x104.
  next_ += 4;
  entries_.emplace(value, Entry{std::move(object), inheritable});
  return reinterpret_cast<void*>(value);
}

std::shared_ptr<Object> HandleTable::lookup(const void* handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
  return it == entries_.end() ? nullptr : it->second.object;
}

std::shared_ptr<Object> HandleTable::remove(const void* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == entries_.end()) return nullptr;
  // Moved out before the erase, which then destroys only an empty pointer; the last reference can
  // end in the caller, after the unlock.
  auto object = std::move(it->second.object);
  entries_.erase(it);
  return object;
}

bool HandleTable::set_inheritable(const void* handle, bool inheritable) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == entries_.end()) return false;
  it->second.inheritable = inheritable;
  return true;
}

std::vector<std::shared_ptr<Object>> HandleTable::inheritable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Object>> out;
  for (const auto& [value, entry] : entries_) {
    if (entry.inheritable) out.push_back(entry.object);
  }
  return out;
}

size_t HandleTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::vector<std::shared_ptr<Object>> HandleTable::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Object>> out;
  out.reserve(entries_.size());
  for (auto& [value, entry] : entries_) out.push_back(std::move(entry.object));
  entries_.clear();
  return out;
}

}  // namespace sim
