#pragma once

#include "sim/machine/machine.h"
#include "sim/raiddrv/service_sink.h"
#include "sim/storport/adapter.h"
#include "sim/storport/virtual_disks.h"

namespace sim::storport {

// The virtual miniport a machine loaded at boot (sim/machine/boot.h): its kernel and its
// adapter, whose AdapterServiceSink serves the RAID driver's service requests. Linking the
// library kavri_sim_lumport_boot registers the loader; every machine whose description has
// a "lumport" key then loads the miniport when it first becomes current, with the key's
// values as the driver's Parameters (StorPortRegistryRead). The adapter starts on a kernel
// over the machine (processors and nodes of its RAID driver, messages in
// <root>/sim/lumport.log); one that does not start is logged there and the RAID driver keeps
// its RecordingServiceSink. Its units become disks (VirtualDisks). At shut-down the RAID
// driver gets a RecordingServiceSink back (unless a test installed a sink of its own
// meanwhile), the disks go without a broadcast, then the adapter is removed.
struct LoadedLumport {
  std::unique_ptr<Kernel> kernel;
  std::unique_ptr<Adapter> adapter;
  std::shared_ptr<ServiceRequestSink> sink;
  std::unique_ptr<VirtualDisks> disks;  // the disk class over its units
  Machine* machine = nullptr;
  ~LoadedLumport();
};

// The miniport `machine` loaded; null when it loaded none.
std::shared_ptr<LoadedLumport> loaded_lumport(Machine& machine);

}  // namespace sim::storport
