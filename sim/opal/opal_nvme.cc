/*
 * Passes an NVMe controller's security commands to an OpalDrive and turns its result into an NVMe
 * status.
 */
#include "sim/opal/opal_nvme.h"

#include "sim/nvme/nvme_defs.h"

namespace sim {

namespace {

uint16_t nvme_status(const OpalSecurityResult& r) {
  // The final true sets Do Not Retry, as repeating the same command cannot succeed.
  return r.status == OpalSecurityResult::Status::kOk ? 0 : nvme::make_status(0, nvme::kScInvalidField, true);
}

}  // namespace

uint16_t OpalNvmeSecurity::security_send(uint8_t secp, uint16_t spsp, uint8_t, std::span<const uint8_t> data) {
  return nvme_status(drive_->security_send(secp, spsp, data.data(), static_cast<uint32_t>(data.size())));
}

uint16_t OpalNvmeSecurity::security_receive(uint8_t secp, uint16_t spsp, uint8_t, std::span<uint8_t> data) {
  return nvme_status(drive_->security_receive(secp, spsp, data.data(), static_cast<uint32_t>(data.size())));
}

std::shared_ptr<OpalDrive> attach_opal_drive(NvmeController& controller, const OpalDriveConfig& config) {
  auto drive = std::make_shared<OpalDrive>(config);
  // The handler and the caller share ownership, so the returned drive is the one the controller
  // uses.
  controller.set_security_handler(std::make_shared<OpalNvmeSecurity>(drive));
  return drive;
}

}  // namespace sim
