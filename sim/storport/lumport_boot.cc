/*
 * Builds a machine's kernel, adapter, disks and service sink in load() and takes them down in
 * ~LoadedLumport. A static initialiser registers load() with the boot code, which keeps the result
 * as an untyped pointer that loaded_lumport() casts back.
 */
#include "sim/storport/lumport_boot.h"

#include "lumport/lumport.h"
#include "sim/machine/boot.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/service_sink.h"

namespace sim::storport {

LoadedLumport::~LoadedLumport() {
  // Both are set only after a successful start, so a failed load leaves the RAID driver's sink
  // alone.
  if (machine != nullptr && sink != nullptr) {
    if (RaidDriver* driver = machine->raid_driver(); driver != nullptr && driver->service_sink() == sink) {
      driver->set_service_sink(std::make_shared<RecordingServiceSink>());
    }
  }
  // The disks were built over the adapter, and the adapter over the kernel, so they go in that
  // order.
  disks.reset();
  if (adapter != nullptr && adapter->state() == Adapter::State::kStarted) adapter->remove();
  adapter.reset();
  if (kernel != nullptr) kernel->drain();
  kernel.reset();
}

std::shared_ptr<LoadedLumport> loaded_lumport(Machine& machine) {
  return std::static_pointer_cast<LoadedLumport>(lumport_instance(machine));
}

namespace {

std::shared_ptr<void> load(Machine& machine, const std::map<std::string, uint32_t>& parameters) {
  auto l = std::make_shared<LoadedLumport>();
  l->kernel = std::make_unique<Kernel>(machine);
  Adapter::Options options;
  for (const auto& [name, value] : parameters) options.parameters[name] = RegistryValue::dword(value);
  l->adapter = std::make_unique<Adapter>(*l->kernel, DriverEntry, options);
  l->disks = std::make_unique<VirtualDisks>(machine, *l->adapter);
  if (!l->adapter->start()) {
    // Printed before returning, because the kernel is destroyed together with l.
    l->kernel->print(0, 0, "simulated machine: lumport did not start: " + l->adapter->failure() + "\n");
    return nullptr;
  }
  l->machine = &machine;
  l->sink = std::make_shared<AdapterServiceSink>(*l->adapter);
  machine.raid_driver()->set_service_sink(l->sink);
  return l;
}

// Registers the loader when the program starts.
const bool kRegistered = [] {
  set_lumport_loader(&load);
  return true;
}();

}  // namespace

}  // namespace sim::storport
