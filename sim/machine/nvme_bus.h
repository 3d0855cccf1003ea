#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/machine/hardware_description.h"
#include "sim/memory/physical_memory.h"
#include "sim/nvme/controller.h"
#include "sim/opal/opal_drive.h"
#include "sim/win32/win32.h"

namespace sim {

// The machine's NVMe controllers, in the order of the description, each a running
// NvmeController over the machine's physical memory and clock, with its namespace images
// under the root (a restart of the machine finds their data again).
//
// Which driver a controller is bound to (the inbox driver or the RAID driver) is machine
// state: it starts as the description says and every change is kept in
// <root>/sim/nvme_bindings.json, by PCI location, so a restart of the machine keeps it.
//
// Thread-safe: the controllers are fixed after create(); the bindings have their own lock.
class NvmeBus {
 public:
  // Null with a reason when a controller cannot be built or the state file is unreadable.
  // `after_pass` goes to every controller (NvmeControllerConfig::after_pass).
  static std::unique_ptr<NvmeBus> create(const std::string& root, std::vector<NvmeControllerDesc> descs,
                                         PhysicalMemory& memory, Clock& clock, std::string* error,
                                         std::function<void()> after_pass = {});
  // Powers every controller off (their caches are written back).
  ~NvmeBus();
  NvmeBus(const NvmeBus&) = delete;
  NvmeBus& operator=(const NvmeBus&) = delete;

  size_t size() const { return controllers_.size(); }
  NvmeController& controller(size_t index) { return *controllers_[index].controller; }
  // The description entry, with namespace image paths made absolute.
  const NvmeControllerDesc& desc(size_t index) const { return controllers_[index].desc; }
  const std::string& nqn(size_t index) const { return controllers_[index].nqn; }
  // The self-encrypting drive the description's "opal" attached to controller i at this
  // boot (a fresh one at every boot, locked as described); null without one.
  std::shared_ptr<OpalDrive> opal_drive(size_t index) const { return controllers_[index].opal; }
  // The first controller with that NQN.
  std::optional<size_t> find(std::string_view nqn) const;

  bool bound_to_raid(size_t index) const;
  // Moves the controller to the RAID driver (true) or back to the inbox driver and saves
  // the machine's bindings. False with a reason when the state cannot be saved; the
  // binding is changed all the same.
  bool set_bound_to_raid(size_t index, bool bound, std::string* error);

 private:
  struct Entry {
    NvmeControllerDesc desc;
    std::string nqn;
    std::string location;  // "sssss:bb:dd.f", the key of the state file
    std::unique_ptr<NvmeController> controller;
    std::shared_ptr<OpalDrive> opal;
  };

  NvmeBus(std::string state_file) : state_file_(std::move(state_file)) {}
  bool save_locked(std::string* error) const;

  const std::string state_file_;
  std::vector<Entry> controllers_;  // constant after create()

  mutable std::mutex mutex_;
  std::vector<bool> bound_;  // guarded by mutex_; by controller index
};

// A command's outcome as a Windows error, as the storage stack and the RAID driver report
// it: 0; ERROR_DEVICE_NOT_CONNECTED for a controller that is gone (-ENODEV);
// ERROR_NOT_SUPPORTED for an opcode the controller does not know; ERROR_IO_DEVICE for any
// other failure.
DWORD nvme_command_error(int rc, const NvmeCompletion& done);

}  // namespace sim
