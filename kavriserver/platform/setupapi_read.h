#pragma once

// The two reads every SetupAPI user here needs, with one set of checks: the detail of a
// device interface (its device path, or only its device) and a string property of a
// device. Nothing read is trusted beyond what the call reported.

#include <cstddef>
#include <cstdint>

#include "kavriserver/platform/text_conv.h"
#include "port/win32.h"

namespace kavri {

// The device path of an interface by the two-call detail read: the size query must fail
// with ERROR_INSUFFICIENT_BUFFER and name at least the fixed part of the detail
// structure; the path is then read into a zero-filled buffer of that size and taken up to
// its terminator, never beyond the buffer. `device` (may be null) receives the
// interface's device. 0, or the Windows error after logging "SetupDiGetDeviceInterfaceDetail
// failed" (debug; ERROR_INVALID_DATA for a size query that gave no size to trust) or
// "Failed to alloc memory for detailed interface data" (error).
DWORD read_interface_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* itf, WideString* path,
                          SP_DEVINFO_DATA* device = nullptr);

// The device of an interface: the size query alone, with the same checks (it fills
// SP_DEVINFO_DATA, whose cbSize the caller has set). 0, or the Windows error (as above)
// after logging "SetupDiGetDeviceInterfaceDetail failed: {}" with it (error).
DWORD read_interface_device(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* itf, SP_DEVINFO_DATA* device);

// A string property of a device, read into a zero-filled buffer of `max_bytes`: the call
// must succeed with DEVPROP_TYPE_STRING, and the text ends at its terminator, never beyond
// the bytes the call reported or the buffer. 0, or the call's Windows error
// (ERROR_INVALID_DATA for another type). Logs nothing: each caller has its own message.
DWORD read_string_property(HDEVINFO set, SP_DEVINFO_DATA* device, const DEVPROPKEY& key, size_t max_bytes,
                           WideString* text);

// The device path in the first `size` bytes of an interface detail record: up to its
// terminator, never beyond `size`; empty when `size` does not reach the path.
WideString interface_path_from_detail(const uint8_t* detail, size_t size);

}  // namespace kavri
