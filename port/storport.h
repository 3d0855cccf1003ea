#pragma once

// The one door from the virtual miniport to StorPort and the kernel: the driver kit on
// Windows, the simulated kernel elsewhere.

#ifdef _WIN32
#include <storport.h>
#else
#include "sim/storport/storport.h"
#endif
