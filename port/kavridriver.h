#pragma once

// The one door from the virtual miniport to the outside RAID driver's export library
// kavridriver_dll: the driver package's export header on Windows, the RAID driver
// stand-in's library elsewhere.

#ifdef _WIN32
#include <kavridriver.h>
#else
#include "sim/raiddrv/kavridriver.h"
#endif
