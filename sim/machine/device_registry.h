#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/win32/device_io.h"

namespace sim {

// The machine's served devices: the stand-in behind each device path that CreateFile can
// open and DeviceIoControl can talk to ("\\?\..." interface paths, "\\.\PHYSICALDRIVEn",
// volume names). Paths compare without regard to ASCII case.
//
// A path that is also an interface of the device tree opens only while that interface is
// active and its device present; a path that is not in the tree opens while registered.
// A handle keeps the registration it was opened on: after remove() its requests fail
// with ERROR_DEVICE_NOT_CONNECTED, even if the same path is registered again.
//
// Thread-safe.
class DeviceRegistry {
 public:
  struct Entry {
    uint64_t id = 0;  // unique within the machine, from 1; never reused
    std::u16string path;
    std::shared_ptr<DeviceHandler> handler;
  };

  // False with a reason when the path is empty or taken, or the handler is null.
  bool add(std::u16string_view path, std::shared_ptr<DeviceHandler> handler, std::string* error);
  // False when nothing is registered there. The handler is not shut down.
  bool remove(std::u16string_view path);
  std::optional<Entry> find(std::u16string_view path) const;
  bool registered(uint64_t id) const;

  // Shuts every handler down (outside the lock) and forgets them. Idempotent.
  void shut_down();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  uint64_t next_id_ = 1;        // guarded by mutex_
};

}  // namespace sim
