#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/storport/storport.h"

namespace sim {
class Machine;
}

namespace sim::storport {

// The device objects the RAID driver's export library hands out for its drives
// (kavri_get_pd_object_by_id): instance 0-31 of the machine's RAID driver, when that instance
// is an NVMe controller. Each accepts one request, the miniport pass-through (0x4D008) of an
// NVMe command with the "NvmeMini" signature and code 0xE0002018, 156 bytes: Set Features
// (0x09) of the volatile write cache (feature 6, CDW11 bit 0) goes to the controller. A drive
// whose group (the last reset's, none if never reset) is not the id at byte 152 answers
// success and sends nothing. Other commands, codes or short buffers are refused
// (STATUS_INVALID_PARAMETER); a command the controller fails answers STATUS_IO_DEVICE_ERROR.
//
// Knobs per instance: refuse (STATUS_IO_DEVICE_ERROR, nothing sent), delay (pending, answered
// once the machine clock has moved on by the delay), or never complete (pending until
// release_held()). Made by the kernel, which installs it in the library for its lifetime.
class PdObjects {
 public:
  enum class Mode { kServe, kRefuse, kDelay, kNever };

  explicit PdObjects(Machine& machine);
  ~PdObjects();
  PdObjects(const PdObjects&) = delete;
  PdObjects& operator=(const PdObjects&) = delete;

  void set_mode(uint32_t id, Mode mode, std::chrono::nanoseconds delay = {});
  // Set Features commands sent to the instance's controller.
  uint64_t sent(uint32_t id) const;
  // Objects handed out and not released.
  size_t out() const;
  // Pending requests of kNever; release_held() serves and completes them all.
  size_t held() const;
  void release_held();

  PDEVICE_OBJECT get(ULONG id);
  void release(PDEVICE_OBJECT device);

 private:
  struct Drive {
    DEVICE_OBJECT device{};
    uint32_t id = 0;
    Mode mode = Mode::kServe;
    std::chrono::nanoseconds delay{};
    uint64_t sent = 0;
    size_t references = 0;
  };
  static NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);
  // The status the request completes with (sending the command when it should).
  NTSTATUS serve(Drive& drive, PIRP irp);
  void complete(PIRP irp, NTSTATUS status);

  Machine& machine_;
  DRIVER_OBJECT driver_{};
  mutable std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<Drive>> drives_;  // guarded by mutex_
  std::vector<std::pair<Drive*, PIRP>> held_;          // guarded by mutex_
  std::vector<std::thread> delayed_;                   // guarded by mutex_
};

}  // namespace sim::storport
