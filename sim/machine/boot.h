#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace sim {

class Machine;

// Loading the virtual miniport (lumport) at boot. The simulated kernel and StorPort are
// built over this library, so the machine cannot call them: a loader registers itself
// here instead. The library kavri_sim_lumport_boot (sim/storport/lumport_boot.cc) does so
// from a static initialiser; kavri_server and the tests that want the miniport link it.
// Without a loader the "lumport" key of a description changes nothing.
//
// The machine runs the loader once, when it first becomes the current machine (install(),
// or the process-wide machine of current() being built), so that the driver's calls into
// the stand-ins reach it. The loader gets the key's registry values and returns what keeps
// the driver loaded, or null when the driver did not start (it logs why); the machine
// drops it first when it shuts down.
using LumportLoader = std::shared_ptr<void> (*)(Machine& machine, const std::map<std::string, uint32_t>& parameters);

void set_lumport_loader(LumportLoader loader);
LumportLoader lumport_loader();

// Runs the loader for `machine` if its description asks for lumport, a loader is set and it
// has not run yet (nor the machine shut down); install() and current() call it.
void boot(Machine& machine);
// What the loader returned for `machine`; null when nothing was loaded or it shut down.
std::shared_ptr<void> lumport_instance(Machine& machine);

}  // namespace sim
