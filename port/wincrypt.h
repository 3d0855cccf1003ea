#pragma once

// The door from product code to CryptoAPI: the Windows SDK on Windows, the simulated
// machine's stand-in elsewhere.

#ifdef _WIN32

#include <windows.h>
#include <wincrypt.h>

#else

#include "sim/cryptapi/wincrypt.h"

#endif
