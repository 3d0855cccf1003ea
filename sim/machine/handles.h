#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

// Anything a handle can stand for: files, devices, events, pipe ends, processes,
// device information sets. An object lives as long as a handle or an internal holder
// (a child process that inherited it, a pending request) keeps it.
class Object {
 public:
  virtual ~Object() = default;
  // What the object is, for journals and tests: "file", "pipe write end", "process", ...
  virtual const char* kind() const = 0;
};

// The machine's handle table. Handle values are multiples of 4 from 0x100 upward and are
// never reused within one machine, so a stale handle stays invalid. Thread-safe; objects
// removed from the table are handed back, so that their destruction (which may wake
// other threads) happens outside the table's lock.
class HandleTable {
 public:
  void* insert(std::shared_ptr<Object> object, bool inheritable);
  std::shared_ptr<Object> lookup(const void* handle) const;
  template <typename T>
  std::shared_ptr<T> lookup_as(const void* handle) const {
    return std::dynamic_pointer_cast<T>(lookup(handle));
  }
  // Removes the handle; null when it was not in the table.
  std::shared_ptr<Object> remove(const void* handle);
  bool set_inheritable(const void* handle, bool inheritable);
  // The objects behind every inheritable handle (what a child process receives).
  std::vector<std::shared_ptr<Object>> inheritable() const;
  size_t size() const;
  // Empties the table and hands every object back.
  std::vector<std::shared_ptr<Object>> clear();

 private:
  struct Entry {
    std::shared_ptr<Object> object;
    bool inheritable;
  };
  mutable std::mutex mutex_;
  std::map<uintptr_t, Entry> entries_;  // guarded by mutex_
  uintptr_t next_ = 0x100;              // guarded by mutex_
};

}  // namespace sim
