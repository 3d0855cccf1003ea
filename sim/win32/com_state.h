#pragma once

// The COM stand-in's side for tests.

#include <cstdint>

namespace sim {

// COM objects (WMI locators, services, enumerators, class objects) alive in this process.
int64_t com_live_objects();
// Successful CoInitializeEx calls not yet matched by CoUninitialize, on the current
// machine, over all threads.
int64_t com_initialised_count();

}  // namespace sim
