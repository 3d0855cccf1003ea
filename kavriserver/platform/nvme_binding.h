#pragma once

// Moving NVMe controllers between the inbox NVMe driver and the RAID driver.
//
// Every change made through bind_nvme_by_nqn, unbind_nvme_by_path, unbind_nvme_by_nqn and
// unbind_unused_nvme runs under one process-wide bind lock, wrapped in a fixed sequence of
// system commands: "diskperf.exe -N >nul 2>&1", "taskkill /F /IM taskmgr* >nul 2>&1",
// "taskkill /F /IM wmiapsrv* >nul 2>&1", the driver change, "diskperf.exe -Y >nul 2>&1"
// (the commands' results are ignored; the last one runs also after a failed change).
// Two changes therefore never overlap.

#include <string>
#include <vector>

#include "kavriserver/platform/text_conv.h"

namespace kavri {

// Installs the RAID driver (bind) or the inbox driver on the controller whose storage-port
// interface path is given. 0 when done or when the controller already had that driver;
// -2 when the device list cannot be made or the path names no interface; -22 when the
// device, its driver or its driver list cannot be read, when no compatible driver is the
// wanted one (nothing is then installed), or when the install fails. Takes no lock and
// runs no command.
int bind_nvme_ctrl(WideString path, bool bind);

// Binds the inbox controller with that NQN. 0 when bound or already bound (no command is
// run then); -2 when no controller has that NQN; else bind_nvme_ctrl's result.
int bind_nvme_by_nqn(const std::string& nqn);
// Gives the controller at `path` back to the inbox driver; the NQN only names it in the
// log. bind_nvme_ctrl's result.
int unbind_nvme_by_path(const std::string& nqn, const std::string& path);
// Gives the bound controller with that NQN back to the inbox driver. -2 when no bound
// controller has it (no command is run); else bind_nvme_ctrl's result.
int unbind_nvme_by_nqn(const std::string& nqn);
// Gives every bound controller that belongs to none of the configured drives back to the
// inbox driver, under the bind lock for the whole pass. Each bound controller is identified
// once, in that pass, and kept when the NQN it reports is configured (identifiers compared
// without their trailing blanks) or when its identity cannot be read at that moment: it
// may be a configured drive. Returns 0.
int unbind_unused_nvme(const std::vector<std::string>& configured_ids);

}  // namespace kavri
