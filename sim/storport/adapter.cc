// The simulated StorPort: the calls of miniport.h, io.h and scsiwmi.h. The adapter itself
// comes in the next step; until then these calls stop the system as not simulated.

#include <cstdarg>

#include "sim/storport/kernel.h"

namespace sim::storport {
namespace {
[[noreturn]] void not_yet(const char* what) { bug_check(std::string(what) + " is not simulated yet"); }
}  // namespace
}  // namespace sim::storport

using sim::storport::not_yet;

extern "C" {

ULONG StorPortInitialize(PVOID, PVOID, PHW_INITIALIZATION_DATA, PVOID) { not_yet("StorPortInitialize"); }
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE, PVOID, ...) { not_yet("StorPortNotification"); }
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE, PVOID, ...) { not_yet("StorPortExtendedFunction"); }
BOOLEAN StorPortEnablePassiveInitialization(PVOID, PHW_PASSIVE_INITIALIZE_ROUTINE) {
  not_yet("StorPortEnablePassiveInitialization");
}
VOID StorPortCompleteRequest(PVOID, UCHAR, UCHAR, UCHAR, UCHAR) { not_yet("StorPortCompleteRequest"); }
BOOLEAN StorPortPauseDevice(PVOID, UCHAR, UCHAR, UCHAR, ULONG) { not_yet("StorPortPauseDevice"); }
BOOLEAN StorPortResumeDevice(PVOID, UCHAR, UCHAR, UCHAR) { not_yet("StorPortResumeDevice"); }
BOOLEAN StorPortSetDeviceQueueDepth(PVOID, UCHAR, UCHAR, UCHAR, ULONG) { not_yet("StorPortSetDeviceQueueDepth"); }
BOOLEAN StorPortRegistryRead(PVOID, PUCHAR, ULONG, ULONG, PUCHAR, PULONG) { not_yet("StorPortRegistryRead"); }
PUCHAR StorPortAllocateRegistryBuffer(PVOID, PULONG) { not_yet("StorPortAllocateRegistryBuffer"); }
VOID StorPortFreeRegistryBuffer(PVOID, PUCHAR) { not_yet("StorPortFreeRegistryBuffer"); }
VOID StorPortStallExecution(ULONG) {}
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT, DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) {
  not_yet("IoGetDeviceProperty");
}
BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT, UCHAR, PVOID, PSCSIWMI_REQUEST_CONTEXT, PVOID, ULONG, PVOID) {
  not_yet("ScsiPortWmiDispatchFunction");
}
VOID ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT, UCHAR, ULONG) { not_yet("ScsiPortWmiPostProcess"); }

}  // extern "C"
