#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sim/machine/clock.h"
#include "sim/machine/device_registry.h"
#include "sim/machine/device_tree.h"
#include "sim/machine/fault_plan.h"
#include "sim/machine/handles.h"
#include "sim/machine/journal.h"
#include "sim/machine/programs.h"
#include "sim/memory/physical_memory.h"

namespace sim {

namespace win32 {
class State;
}
namespace gpu {
class Gpus;
}
class NvmeBus;
class PciConfigSpaces;
class RaidDriver;
class StorageStack;

// The simulated machine: its root folder (the Windows drives and the description live
// there), its devices, the programs it can run, its clock, its handle table, the fault
// plan and the call journal. Every stand-in acts on current().
//
// A machine is made by create() and lives until the last shared_ptr to it goes; its
// destruction closes every handle still open, waits for its running programs and gives
// the process its standard output back.
class Machine {
 public:
  struct Options {
    // Used instead of <root>/sim/machine.json, and written there (replacing a file that
    // is there). Without it the file is loaded, after writing default_description() to it
    // when it is missing.
    const nlohmann::json* description = nullptr;
    bool virtual_time = false;
  };

  // Null with a reason when the root cannot be prepared or the description is not valid.
  static std::shared_ptr<Machine> create(const std::string& root, const Options& options,
                                         std::string* error);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& root() const { return root_; }
  Clock& clock() { return clock_; }
  FaultPlan& faults() { return faults_; }
  Journal& journal() { return journal_; }
  DeviceTree& devices() { return devices_; }
  ProgramTable& programs() { return programs_; }
  HandleTable& handles() { return handles_; }
  win32::State& win32() { return *win32_; }
  // The devices that serve opens and control requests by path (sim/win32/device_io.h).
  DeviceRegistry& device_registry() { return device_registry_; }
  // The physical memory every DMA of the machine's devices goes through.
  PhysicalMemory& memory() { return *memory_; }
  // The NVMe controllers of the description and their bindings.
  NvmeBus& nvme() { return *nvme_; }
  // The outside RAID driver; null on a machine without one.
  RaidDriver* raid_driver() { return raid_driver_.get(); }
  // The storage stack's devices: NVMe controllers, disks, volumes, and driver binding.
  StorageStack& storage() { return *storage_; }
  // The processor brand string CPUID reports (the description's "cpu_brand"); a test may
  // change it (at most kMaxCpuBrand bytes are reported).
  std::string cpu_brand() const;
  void set_cpu_brand(std::string brand);
  // The GPUs of the description, with their memory, streams and grid runner (sim/cuda/).
  gpu::Gpus& gpus() { return *gpus_; }
  // The PCI configuration spaces of the slot ports and the die-variant register, as files
  // under <root>/sim/pci that libpci reads (sim/pci/pci_config.h).
  PciConfigSpaces& pci() { return *pci_; }

  // The host path of a Windows drive path (see map_windows_path); for a path that names
  // no file of the machine, a path under the root that does not exist, so that whoever
  // opens it fails.
  std::string host_path(std::string_view windows_path) const;

  // Stops the served devices (their held requests complete with ERROR_OPERATION_ABORTED),
  // ends the machine's processes and closes its handles (what destruction does first).
  void shut_down();

 private:
  explicit Machine(std::string root, bool virtual_time);

  const std::string root_;
  Clock clock_;
  FaultPlan faults_;
  Journal journal_;
  DeviceTree devices_;
  ProgramTable programs_;
  // The devices come before the handle table: a handle left open holds its device's
  // handler, which uses the memory and the controllers.
  const std::unique_ptr<PhysicalMemory> memory_;
  std::unique_ptr<NvmeBus> nvme_;
  DeviceRegistry device_registry_;
  std::shared_ptr<RaidDriver> raid_driver_;
  std::unique_ptr<StorageStack> storage_;
  std::unique_ptr<gpu::Gpus> gpus_;  // its runner stops before the devices its kernels use go
  std::unique_ptr<PciConfigSpaces> pci_;
  HandleTable handles_;
  mutable std::mutex cpu_mutex_;
  std::string cpu_brand_;                // guarded by cpu_mutex_
  std::unique_ptr<win32::State> win32_;  // last: torn down first
};

// The machine the stand-ins act on: the one a test installed, else the process-wide
// machine on KAVRI_SIM_ROOT (default $HOME/.local/state/kavri-sim), in real time, built on
// first use and kept until the process ends. A default machine that cannot be built ends
// the process with a message on standard error.
std::shared_ptr<Machine> current();

// Makes `machine` the current one (null: back to the process-wide machine) and returns
// the one installed before.
std::shared_ptr<Machine> install(std::shared_ptr<Machine> machine);

// The root of the process-wide machine: KAVRI_SIM_ROOT, else $HOME/.local/state/kavri-sim.
std::string default_root();

// kavri_host_path on this platform: current()->host_path().
std::string host_path(std::string_view windows_path);

}  // namespace sim
