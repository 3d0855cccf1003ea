#pragma once

// The one door from the virtual miniport to StorPort and the kernel: the driver kit on
// Windows, the simulated kernel and StorPort elsewhere.

#ifdef _WIN32
#include <ntddk.h>
#include <storport.h>
#include <ntddscsi.h>
#include <scsiwmi.h>
#include <srbhelper.h>
#else
#include "sim/storport/storport.h"
#endif
