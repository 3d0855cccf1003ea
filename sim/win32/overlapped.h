#pragma once

#include "sim/machine/machine.h"
#include "sim/win32/win32.h"

namespace sim::win32 {

// How a stand-in that completes requests later (a device) drives an OVERLAPPED:
// overlapped_start() marks it pending and resets its event; overlapped_complete(), from
// any thread, stores the byte count and the outcome and then sets the event.
// GetOverlappedResult reads them back.
//
// Internal holds 0x103 while pending, 0 on success, 0xC0070000 | error on failure (a
// Win32 error in NTSTATUS form). It is accessed atomically: a poller may read it while
// the completing thread writes it.
inline constexpr ULONG_PTR kStatusPending = 0x103;

void overlapped_start(Machine& machine, OVERLAPPED* overlapped);
void overlapped_complete(Machine& machine, OVERLAPPED* overlapped, DWORD error, DWORD bytes);

}  // namespace sim::win32
