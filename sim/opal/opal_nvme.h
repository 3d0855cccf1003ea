#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "sim/nvme/controller.h"
#include "sim/opal/opal_drive.h"

namespace sim {

// An Opal drive behind an NVMe controller's Security Send / Receive: the commands'
// SECP, SPSP and data go to the drive; a command the drive refuses (protocol, ComID, no
// security protocol) completes with Invalid Field in Command (DNR). Thread-safe as the
// drive is.
class OpalNvmeSecurity : public NvmeSecurityHandler {
 public:
  explicit OpalNvmeSecurity(std::shared_ptr<OpalDrive> drive) : drive_(std::move(drive)) {}
  uint16_t security_send(uint8_t secp, uint16_t spsp, uint8_t nssf, std::span<const uint8_t> data) override;
  uint16_t security_receive(uint8_t secp, uint16_t spsp, uint8_t nssf, std::span<uint8_t> data) override;
  OpalDrive& drive() { return *drive_; }

 private:
  const std::shared_ptr<OpalDrive> drive_;
};

// Makes the drive of `controller` a self-encrypting drive configured by `config` (locked
// or not, its Admin1 credential, its knobs); every path to the controller's security
// commands then reaches it: the RAID driver's security requests and the storage stack's
// SCSI and ATA pass-through. Returns the drive, for the test to steer and inspect.
std::shared_ptr<OpalDrive> attach_opal_drive(NvmeController& controller, const OpalDriveConfig& config);

}  // namespace sim
