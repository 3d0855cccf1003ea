// The RPC handler frame and the handlers of the service-level methods.
#include <utility>

#include <spdlog/spdlog.h>

#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/service/device_listings.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/locked_call.h"
#include "kavriserver/storage/kavri_version.h"

namespace kavri {

namespace {

constexpr char kRemoteTargetText[] = "Feature not supported for Windows";
// XOR with a fixed mask undoes itself, so a client can check the echo by applying the same mask to
// the reply: seed 1 comes back as 0xCCCCCCCD, and masking that again gives 1.
constexpr uint32_t kPingMask = 0xCCCCCCCC;
constexpr int32_t kGpuType = 10;

// Gives the remote-target methods one shared status. Because it is not OK, gRPC delivers the code
// and text to the client and no reply message, so those handlers leave the reply untouched.
grpc::Status remote_target_not_supported() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kRemoteTargetText);
}

}  // namespace

// Handlers without lock or gate: they read single flags or stable configuration fields.

grpc::Status KavriService::Version(grpc::ServerContext*, const kvapi::VersionRequest*, kvapi::VersionReply* rep) {
  rep->set_server_version(kavri_version_text());
  rep->set_uuid_low(config->record().uuid_low());
  rep->set_uuid_high(config->record().uuid_high());
  rep->set_gpu_type(kGpuType);
  std::string driver_version;
  // A failed ioctl does not fail the call: kmod_version keeps its default and the other fields
  // still reach the client with an OK status.
  if (ioctl_version_get(handle, &driver_version) == 0) rep->set_kmod_version(driver_version);
  return grpc::Status::OK;
}

grpc::Status KavriService::Ping(grpc::ServerContext*, const kvapi::PingRequest* req, kvapi::PingReply* rep) {
  rep->set_seed(req->seed() ^ kPingMask);
  return grpc::Status::OK;
}

grpc::Status KavriService::ServiceStatus(grpc::ServerContext*, const kvapi::ServiceStatusRequest*,
                                         kvapi::ServiceStatusReply* rep) {
  // This flag and need_reboot are loaded separately with no lock held, so the reply is not one
  // consistent snapshot, but it can be given while a locked call is running.
  rep->set_service_ready(initialised.load());
  rep->set_controller_available(true);
  rep->set_need_reboot(need_reboot.load());
  return grpc::Status::OK;
}

// The NVMe-over-Fabrics target methods answer OK with an empty reply.
#define KAVRI_EMPTY_OK(name)                                                                                \
  grpc::Status KavriService::name(grpc::ServerContext*, const kvapi::name##Request*, kvapi::name##Reply*) { \
    return grpc::Status::OK;                                                                                \
  }
// The macro pastes the name into the method and both message types, so this entry needs
// NVMeoFTargetCreateRequest and NVMeoFTargetCreateReply in kvapi and a matching declaration in
// KavriService.
KAVRI_EMPTY_OK(NVMeoFTargetCreate)
KAVRI_EMPTY_OK(NVMeoFTargetDelete)
KAVRI_EMPTY_OK(NVMeoFTargetExport)
KAVRI_EMPTY_OK(NVMeoFTargetUnexport)
KAVRI_EMPTY_OK(NVMeoFTargetList)
KAVRI_EMPTY_OK(NVMeoFTargetDescribe)
#undef KAVRI_EMPTY_OK

#define KAVRI_REMOTE_TARGET(name)                                                                           \
  grpc::Status KavriService::name(grpc::ServerContext*, const kvapi::name##Request*, kvapi::name##Reply*) { \
    return remote_target_not_supported();                                                                   \
  }
KAVRI_REMOTE_TARGET(RemoteTargetConnect)
KAVRI_REMOTE_TARGET(RemoteTargetDisconnect)
KAVRI_REMOTE_TARGET(RemoteTargetList)
#undef KAVRI_REMOTE_TARGET

// The device listings: locked, not gated.

grpc::Status KavriService::NVMeDriveList(grpc::ServerContext*, const kvapi::NVMeDriveListRequest*,
                                         kvapi::NVMeDriveListReply* rep) {
  // The lambda captures rep and this by reference, so it must finish before the handler returns.
  // It reports its result through outcome, from which locked_call produces the status.
  return locked_call("ListNVMe: ", /*gated=*/false,
                     [&](RpcOutcome& outcome) { list_nvme_drives(pds, {}, rep, outcome); });
}

grpc::Status KavriService::NVMeDriveListPath(grpc::ServerContext*, const kvapi::NVMeDriveListPathRequest*,
                                             kvapi::NVMeDriveListPathReply* rep) {
  // Shares its text with NVMeDriveList, so that prefix alone does not tell the two calls apart.
  return locked_call("ListNVMe: ", /*gated=*/false,
                     [&](RpcOutcome& outcome) { list_nvme_paths(pds, {}, rep, outcome); });
}

grpc::Status KavriService::SCSIDriveList(grpc::ServerContext*, const kvapi::SCSIDriveListRequest*,
                                         kvapi::SCSIDriveListReply* rep) {
  // Passes the same pds as the NVMe listings; any selection by drive type is left to
  // list_scsi_drives.
  return locked_call("SCSIDriveList: ", /*gated=*/false,
                     [&](RpcOutcome& outcome) { list_scsi_drives(pds, {}, rep, outcome); });
}

}  // namespace kavri
