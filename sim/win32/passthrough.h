#pragma once

// SCSI SECURITY PROTOCOL IN / OUT and ATA TRUSTED RECEIVE / SEND as the inbox storage
// stack carries them to an NVMe controller: IOCTL_SCSI_PASS_THROUGH_DIRECT and
// IOCTL_ATA_PASS_THROUGH_DIRECT on a handle of the controller or of its disk become the
// controller's Security Receive / Send admin commands (and so reach its security handler,
// an Opal drive model for instance).

#include "sim/win32/device_io.h"
#include "sim/win32/win32_passthrough.h"

namespace sim {

class NvmeController;

// The two control codes served here.
bool is_security_pass_through(DWORD code);

// Serves one pass-through request on `controller`; returns the request's error and the
// bytes of the structure given back in *bytes.
//
// The structure is the request's input and output; the data move directly between the
// caller's DataBuffer and the controller (as a port driver maps the caller's pages), so the
// request is finished before this returns. The transfer length is the command's (the CDB's
// ALLOCATION / TRANSFER LENGTH, INC_512 counting blocks; the ATA count in 512-byte blocks),
// at most DataTransferLength. Only those four commands are executed; any other command, and
// a command the controller fails, completes the request successfully with the device's
// answer in the structure: SCSI status CHECK CONDITION with fixed-format sense data
// (ILLEGAL REQUEST: INVALID COMMAND OPERATION CODE or INVALID FIELD IN CDB) at
// SenseInfoOffset, or the ATA status ERR with ABRT in the error register. Request errors:
// ERROR_INVALID_PARAMETER for a structure shorter than its Length or a Length, direction or
// DataBuffer that does not fit the command; ERROR_INSUFFICIENT_BUFFER for an output shorter
// than the structure; ERROR_DEVICE_NOT_CONNECTED once the controller has vanished.
DWORD serve_security_pass_through(IoRequest& request, NvmeController& controller, DWORD* bytes);

}  // namespace sim
