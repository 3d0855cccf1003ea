// The RPC handler frame and the handlers of the service-level methods.
#include <utility>

#include <spdlog/spdlog.h>

#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/storage/kavri_version.h"

namespace kavri {

namespace {

constexpr char kRemoteTargetText[] = "Feature not supported for Windows";
constexpr uint32_t kPingMask = 0xCCCCCCCC;
constexpr int32_t kGpuType = 10;

grpc::Status remote_target_not_supported() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kRemoteTargetText);
}

}  // namespace

// The frame of the handlers that lock. service_lock is taken before anything of the
// service is read and held until the status is built.
template <class Body>
grpc::Status KavriService::locked_call(const char* prefix, bool gated, Body&& body) {
  std::lock_guard<std::mutex> lock(service_lock);
  if (gated) {
    if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  }
  RpcOutcome outcome(prefix);
  body(outcome);
  return outcome.status();
}

// Handlers without lock or gate: they read single flags or stable configuration fields.

grpc::Status KavriService::Version(grpc::ServerContext*, const kvapi::VersionRequest*, kvapi::VersionReply* rep) {
  rep->set_server_version(kavri_version_text());
  rep->set_uuid_low(config->record().uuid_low());
  rep->set_uuid_high(config->record().uuid_high());
  rep->set_gpu_type(kGpuType);
  std::string driver_version;
  if (ioctl_version_get(handle, &driver_version) == 0) rep->set_kmod_version(driver_version);
  return grpc::Status::OK;
}

grpc::Status KavriService::Ping(grpc::ServerContext*, const kvapi::PingRequest* req, kvapi::PingReply* rep) {
  rep->set_seed(req->seed() ^ kPingMask);
  return grpc::Status::OK;
}

grpc::Status KavriService::ServiceStatus(grpc::ServerContext*, const kvapi::ServiceStatusRequest*,
                                         kvapi::ServiceStatusReply* rep) {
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

// The handlers whose work is not in this build: the frame (lock, and the gate when
// `gated`), then the generated base's answer, UNIMPLEMENTED with an empty message.
#define KAVRI_NOT_BUILT(name, request, reply, prefix, gated)                                                     \
  grpc::Status KavriService::name(grpc::ServerContext*, const kvapi::request*, kvapi::reply*) {                  \
    return locked_call(prefix, gated, [](RpcOutcome& outcome) { outcome.fail(grpc::StatusCode::UNIMPLEMENTED, RpcLog::kNone); }); \
  }
KAVRI_NOT_BUILT(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply, "ListNVMe: ", false)
KAVRI_NOT_BUILT(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply, "ListNVMe: ", false)
KAVRI_NOT_BUILT(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply, "SCSIDriveList: ", false)
KAVRI_NOT_BUILT(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply, "PDCreate: ", true)
KAVRI_NOT_BUILT(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply, "PhysicalDriveList: ", true)
KAVRI_NOT_BUILT(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply, "PhysicalDriveListID: ", true)
KAVRI_NOT_BUILT(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply, "PhysicalDriveDescribe: ", true)
KAVRI_NOT_BUILT(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply, "DeletePD: ", true)
KAVRI_NOT_BUILT(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply, "PhysicalDriveEdit: ", true)
KAVRI_NOT_BUILT(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply, "CreateDG: ", true)
KAVRI_NOT_BUILT(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply, "DriveGroupEdit: ", true)
KAVRI_NOT_BUILT(DriveGroupList, DriveGroupListRequest, DriveGroupListReply, "ListDG: ", true)
KAVRI_NOT_BUILT(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply, "DriveGroupListID: ", true)
KAVRI_NOT_BUILT(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply, "DriveGroupDescribe: ", true)
KAVRI_NOT_BUILT(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply, "DeleteDG: ", true)
KAVRI_NOT_BUILT(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply, "CreateVD: ", true)
KAVRI_NOT_BUILT(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply, "EditVD: ", true)
KAVRI_NOT_BUILT(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply, "VirtualDriveList: ", true)
KAVRI_NOT_BUILT(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply, "VirtualDriveListID: ", true)
KAVRI_NOT_BUILT(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply, "VirtualDriveDescribe: ", true)
KAVRI_NOT_BUILT(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply, "DeleteVD: ", true)
KAVRI_NOT_BUILT(ConfigEdit, ConfigEditRequest, ConfigEditReply, "ConfigEdit: ", true)
KAVRI_NOT_BUILT(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply, "ConfigDescribe: ", true)
KAVRI_NOT_BUILT(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply, "ConfigDelete: ", true)
KAVRI_NOT_BUILT(EventList, EventListRequest, EventListReply, "EventList: ", true)
KAVRI_NOT_BUILT(EventDelete, EventDeleteRequest, Void, "EventDelete: ", true)
KAVRI_NOT_BUILT(EventJson, EventJsonRequest, EventJsonReply, "EventJson: ", false)
KAVRI_NOT_BUILT(CCSetScheduleMode, CCSetScheduleModeRequest, Void, "CCSetScheduleMode: ", true)
KAVRI_NOT_BUILT(CCSetPolicy, CCSetPolicyRequest, Void, "CCSetPolicy: ", true)
KAVRI_NOT_BUILT(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void, "CCSetExcludedDGs: ", true)
KAVRI_NOT_BUILT(CCDescribe, Void, CCDescribeReply, "CCDescribe: ", true)
KAVRI_NOT_BUILT(CCStartManualTask, CCStartManualTaskRequest, Void, "CCStartManualTask: ", true)
KAVRI_NOT_BUILT(CCStopCurrentTask, Void, Void, "CCStopCurrentTask: ", true)
#undef KAVRI_NOT_BUILT

// Gated before it takes the lock: the replacement it runs takes the lock for its nested
// creation and deletion.
grpc::Status KavriService::PhysicalDriveReplace(grpc::ServerContext*, const kvapi::PhysicalDriveReplaceRequest*,
                                                kvapi::PhysicalDriveReplaceReply*) {
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  std::lock_guard<std::mutex> lock(service_lock);
  RpcOutcome outcome("PDReplace: ");
  outcome.fail(grpc::StatusCode::UNIMPLEMENTED, RpcLog::kNone);
  return outcome.status();
}

}  // namespace kavri
