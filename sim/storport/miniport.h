#pragma once

// StorPort as a miniport sees it: the initialisation record, the port configuration, the
// miniport's routines, adapter and unit control, and the StorPort calls, as the driver kit
// names them, x64 layouts. Implemented by the simulated StorPort (sim/storport/adapter.h).
// Included by sim/storport/storport.h; include that.
//
// Levels, as the simulated StorPort calls the miniport: HwFindAdapter, the passive
// initialisation routine, HwProcessServiceRequest, HwFreeAdapterResources and
// HwUnitControl at passive level; HwInitialize, HwStartIo, HwResetBus, HwAdapterControl and
// HwCompleteServiceIrp at dispatch level (HwStartIo on the processor that submitted the
// request).

#include <cstddef>
#include <cstring>

#include "sim/storport/storport.h"

// --- status values of StorPort's extended functions ------------------------------------------

inline constexpr ULONG STOR_STATUS_SUCCESS = 0x00000000;
inline constexpr ULONG STOR_STATUS_UNSUCCESSFUL = 0xC1000001;
inline constexpr ULONG STOR_STATUS_NOT_IMPLEMENTED = 0xC1000002;
inline constexpr ULONG STOR_STATUS_INSUFFICIENT_RESOURCES = 0xC1000003;
inline constexpr ULONG STOR_STATUS_BUFFER_TOO_SMALL = 0xC1000004;
inline constexpr ULONG STOR_STATUS_ACCESS_DENIED = 0xC1000005;
inline constexpr ULONG STOR_STATUS_INVALID_PARAMETER = 0xC1000006;
inline constexpr ULONG STOR_STATUS_INVALID_DEVICE_REQUEST = 0xC1000007;
inline constexpr ULONG STOR_STATUS_INVALID_IRQL = 0xC1000008;
inline constexpr ULONG STOR_STATUS_INVALID_DEVICE_STATE = 0xC1000009;
inline constexpr ULONG STOR_STATUS_INVALID_BUFFER_SIZE = 0xC100000A;
inline constexpr ULONG STOR_STATUS_UNSUPPORTED_VERSION = 0xC100000B;
inline constexpr ULONG STOR_STATUS_BUSY = 0xC100000C;

inline constexpr NTSTATUS STATUS_REVISION_MISMATCH = static_cast<NTSTATUS>(0xC0000059u);

// --- the miniport's routines ------------------------------------------------------------------

struct PORT_CONFIGURATION_INFORMATION;
using PPORT_CONFIGURATION_INFORMATION = PORT_CONFIGURATION_INFORMATION*;

enum SCSI_ADAPTER_CONTROL_TYPE : int32_t {
  ScsiQuerySupportedControlTypes = 0,
  ScsiStopAdapter = 1,
  ScsiRestartAdapter = 2,
  ScsiSetBootConfig = 3,
  ScsiSetRunningConfig = 4,
  ScsiPowerSettingNotification = 5,
  ScsiAdapterPower = 6,
  ScsiAdapterPoFxPowerRequired = 7,
  ScsiAdapterPoFxPowerActive = 8,
  ScsiAdapterPoFxPowerSetFState = 9,
  ScsiAdapterPoFxPowerControl = 10,
  ScsiAdapterPrepareForBusReScan = 11,
  ScsiAdapterSystemPowerHints = 12,
  ScsiAdapterFilterResourceRequirements = 13,
  ScsiAdapterPoFxMaxOperationalPower = 14,
  ScsiAdapterPoFxSetPerfState = 15,
  ScsiAdapterSurpriseRemoval = 16,
  ScsiAdapterSerialNumber = 17,
  ScsiAdapterCryptoOperation = 18,
  ScsiAdapterQueryFruId = 19,
  ScsiAdapterSetEventLogging = 20,
  ScsiAdapterControlMax = 21,
};
enum SCSI_ADAPTER_CONTROL_STATUS : int32_t { ScsiAdapterControlSuccess = 0, ScsiAdapterControlUnsuccessful = 1 };

enum SCSI_UNIT_CONTROL_TYPE : int32_t {
  ScsiQuerySupportedUnitControlTypes = 0,
  ScsiUnitUsage = 1,
  ScsiUnitStart = 2,
  ScsiUnitPower = 3,
  ScsiUnitPoFxPowerInfo = 4,
  ScsiUnitPoFxPowerRequired = 5,
  ScsiUnitPoFxPowerActive = 6,
  ScsiUnitPoFxPowerSetFState = 7,
  ScsiUnitPoFxPowerControl = 8,
  ScsiUnitRemove = 9,
  ScsiUnitSurpriseRemoval = 10,
  ScsiUnitRichDescription = 11,
  ScsiUnitQueryBusType = 12,
  ScsiUnitQueryFruId = 13,
  ScsiUnitControlMax = 14,
};
enum SCSI_UNIT_CONTROL_STATUS : int32_t { ScsiUnitControlSuccess = 0, ScsiUnitControlUnsuccessful = 1 };

// The parameters of ScsiQuerySupportedControlTypes and ScsiQuerySupportedUnitControlTypes:
// the miniport sets SupportedTypeList[t] for each type t below MaxControlType it handles.
struct SCSI_SUPPORTED_CONTROL_TYPE_LIST {
  ULONG MaxControlType;
  BOOLEAN SupportedTypeList[1];
};
using PSCSI_SUPPORTED_CONTROL_TYPE_LIST = SCSI_SUPPORTED_CONTROL_TYPE_LIST*;
using SCSI_SUPPORTED_UNIT_CONTROL_TYPE_LIST = SCSI_SUPPORTED_CONTROL_TYPE_LIST;
using PSCSI_SUPPORTED_UNIT_CONTROL_TYPE_LIST = SCSI_SUPPORTED_CONTROL_TYPE_LIST*;
static_assert(offsetof(SCSI_SUPPORTED_CONTROL_TYPE_LIST, SupportedTypeList) == 4);

// HwFindAdapter's answers.
inline constexpr ULONG SP_RETURN_NOT_FOUND = 0;
inline constexpr ULONG SP_RETURN_FOUND = 1;
inline constexpr ULONG SP_RETURN_ERROR = 2;
inline constexpr ULONG SP_RETURN_BAD_CONFIG = 3;

using PHW_INITIALIZE = BOOLEAN (*)(PVOID device_extension);
// The request is a SCSI_REQUEST_BLOCK form or, for SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK, a
// STORAGE_REQUEST_BLOCK (srb.h has the helpers for either).
using PHW_STARTIO = BOOLEAN (*)(PVOID device_extension, PSCSI_REQUEST_BLOCK srb);
using PHW_BUILDIO = BOOLEAN (*)(PVOID device_extension, PSCSI_REQUEST_BLOCK srb);
using PHW_INTERRUPT = BOOLEAN (*)(PVOID device_extension);
using PHW_FIND_ADAPTER = ULONG (*)(PVOID device_extension, PVOID hw_context, PVOID bus_information,
                                   PCHAR argument_string, PPORT_CONFIGURATION_INFORMATION config_info,
                                   PBOOLEAN reserved3);
using PVIRTUAL_HW_FIND_ADAPTER = ULONG (*)(PVOID device_extension, PVOID hw_context, PVOID bus_information,
                                           PVOID lower_device, PCHAR argument_string,
                                           PPORT_CONFIGURATION_INFORMATION config_info, PBOOLEAN again);
using PHW_RESET_BUS = BOOLEAN (*)(PVOID device_extension, ULONG path_id);
using PHW_DMA_STARTED = VOID (*)(PVOID device_extension);
using PHW_ADAPTER_STATE = BOOLEAN (*)(PVOID device_extension, PVOID context, BOOLEAN save_state);
using PHW_ADAPTER_CONTROL = SCSI_ADAPTER_CONTROL_STATUS (*)(PVOID device_extension, SCSI_ADAPTER_CONTROL_TYPE control_type,
                                                           PVOID parameters);
using PHW_FREE_ADAPTER_RESOURCES = VOID (*)(PVOID device_extension);
// irp is a PIRP: IRP_MJ_DEVICE_CONTROL with IOCTL_MINIPORT_PROCESS_SERVICE_IRP; the
// miniport completes it with StorPortCompleteServiceIrp.
using PHW_PROCESS_SERVICE_REQUEST = VOID (*)(PVOID device_extension, PVOID irp);
// The adapter goes: complete every service request still held.
using PHW_COMPLETE_SERVICE_IRP = VOID (*)(PVOID device_extension);
using PHW_INITIALIZE_TRACING = VOID (*)(PVOID argument1, PVOID argument2);
using PHW_CLEANUP_TRACING = VOID (*)(PVOID argument1);
using PHW_TRACING_ENABLED = VOID (*)(PVOID device_extension, BOOLEAN enabled);
// parameters: ScsiQuerySupportedUnitControlTypes a PSCSI_SUPPORTED_CONTROL_TYPE_LIST;
// ScsiUnitStart a PSTOR_ADDRESS (STOR_ADDR_BTL8) of the unit.
using PHW_UNIT_CONTROL = SCSI_UNIT_CONTROL_STATUS (*)(PVOID device_extension, SCSI_UNIT_CONTROL_TYPE control_type,
                                                     PVOID parameters);
using PHW_PASSIVE_INITIALIZE_ROUTINE = BOOLEAN (*)(PVOID device_extension);
using PHW_WORKITEM = VOID (*)(PVOID device_extension, PVOID context, PVOID worker);

// --- initialisation ---------------------------------------------------------------------------

enum INTERFACE_TYPE : int32_t {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa = 1,
  Eisa = 2,
  MicroChannel = 3,
  TurboChannel = 4,
  PCIBus = 5,
};

// FeatureSupport of HW_INITIALIZATION_DATA.
inline constexpr ULONG STOR_FEATURE_VIRTUAL_MINIPORT = 0x00000001;
inline constexpr ULONG STOR_FEATURE_ATA_PASS_THROUGH = 0x00000002;
inline constexpr ULONG STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES = 0x00000004;
inline constexpr ULONG STOR_FEATURE_DUMP_POINTERS = 0x00000008;

// SrbTypeFlags of HW_INITIALIZATION_DATA.
inline constexpr ULONG SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK = 0x1;
inline constexpr ULONG SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK = 0x2;

// MapBuffers.
inline constexpr UCHAR STOR_MAP_NO_BUFFERS = 0;
inline constexpr UCHAR STOR_MAP_ALL_BUFFERS = 1;
inline constexpr UCHAR STOR_MAP_NON_READ_WRITE_BUFFERS = 2;
inline constexpr UCHAR STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE = 3;

struct HW_INITIALIZATION_DATA {
  ULONG HwInitializationDataSize;  // sizeof(HW_INITIALIZATION_DATA)
  INTERFACE_TYPE AdapterInterfaceType;
  PHW_INITIALIZE HwInitialize;
  PHW_STARTIO HwStartIo;
  PHW_INTERRUPT HwInterrupt;
  PHW_FIND_ADAPTER HwFindAdapter;
  PHW_RESET_BUS HwResetBus;
  PHW_DMA_STARTED HwDmaStarted;
  PHW_ADAPTER_STATE HwAdapterState;
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  ULONG NumberOfAccessRanges;
  PVOID Reserved;
  UCHAR MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  USHORT VendorIdLength;
  PVOID VendorId;
  union {
    USHORT ReservedUshort;
    USHORT PortVersionFlags;
  };
  USHORT DeviceIdLength;
  PVOID DeviceId;
  PHW_ADAPTER_CONTROL HwAdapterControl;
  PHW_BUILDIO HwBuildIo;
  PHW_FREE_ADAPTER_RESOURCES HwFreeAdapterResources;
  PHW_PROCESS_SERVICE_REQUEST HwProcessServiceRequest;
  PHW_COMPLETE_SERVICE_IRP HwCompleteServiceIrp;
  PHW_INITIALIZE_TRACING HwInitializeTracing;
  PHW_CLEANUP_TRACING HwCleanupTracing;
  PHW_TRACING_ENABLED HwTracingEnabled;
  ULONG FeatureSupport;
  ULONG SrbTypeFlags;
  ULONG AddressTypeFlags;
  ULONG Reserved1;
  PHW_UNIT_CONTROL HwUnitControl;
};
using PHW_INITIALIZATION_DATA = HW_INITIALIZATION_DATA*;
static_assert(sizeof(HW_INITIALIZATION_DATA) == 208);
static_assert(offsetof(HW_INITIALIZATION_DATA, HwFindAdapter) == 32 &&
              offsetof(HW_INITIALIZATION_DATA, DeviceExtensionSize) == 64 &&
              offsetof(HW_INITIALIZATION_DATA, MapBuffers) == 88 && offsetof(HW_INITIALIZATION_DATA, VendorId) == 96 &&
              offsetof(HW_INITIALIZATION_DATA, HwAdapterControl) == 120 &&
              offsetof(HW_INITIALIZATION_DATA, HwProcessServiceRequest) == 144 &&
              offsetof(HW_INITIALIZATION_DATA, FeatureSupport) == 184 &&
              offsetof(HW_INITIALIZATION_DATA, HwUnitControl) == 200);

// The same record for a virtual miniport (FeatureSupport STOR_FEATURE_VIRTUAL_MINIPORT),
// whose HwFindAdapter has the lower device argument. Passed to StorPortInitialize as a
// PHW_INITIALIZATION_DATA.
struct VIRTUAL_HW_INITIALIZATION_DATA {
  ULONG HwInitializationDataSize;  // sizeof(VIRTUAL_HW_INITIALIZATION_DATA)
  INTERFACE_TYPE AdapterInterfaceType;
  PHW_INITIALIZE HwInitialize;
  PHW_STARTIO HwStartIo;
  PHW_INTERRUPT HwInterrupt;
  PVIRTUAL_HW_FIND_ADAPTER HwFindAdapter;
  PHW_RESET_BUS HwResetBus;
  PHW_DMA_STARTED HwDmaStarted;
  PHW_ADAPTER_STATE HwAdapterState;
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  ULONG NumberOfAccessRanges;
  PVOID Reserved;
  UCHAR MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  USHORT VendorIdLength;
  PVOID VendorId;
  union {
    USHORT ReservedUshort;
    USHORT PortVersionFlags;
  };
  USHORT DeviceIdLength;
  PVOID DeviceId;
  PHW_ADAPTER_CONTROL HwAdapterControl;
  PHW_BUILDIO HwBuildIo;
  PHW_FREE_ADAPTER_RESOURCES HwFreeAdapterResources;
  PHW_PROCESS_SERVICE_REQUEST HwProcessServiceRequest;
  PHW_COMPLETE_SERVICE_IRP HwCompleteServiceIrp;
  PHW_INITIALIZE_TRACING HwInitializeTracing;
  PHW_CLEANUP_TRACING HwCleanupTracing;
  PHW_TRACING_ENABLED HwTracingEnabled;
  ULONG FeatureSupport;
  ULONG SrbTypeFlags;
  ULONG AddressTypeFlags;
  ULONG Reserved1;
  PHW_UNIT_CONTROL HwUnitControl;
};
using PVIRTUAL_HW_INITIALIZATION_DATA = VIRTUAL_HW_INITIALIZATION_DATA*;
static_assert(sizeof(VIRTUAL_HW_INITIALIZATION_DATA) == sizeof(HW_INITIALIZATION_DATA) &&
              offsetof(VIRTUAL_HW_INITIALIZATION_DATA, HwUnitControl) == offsetof(HW_INITIALIZATION_DATA, HwUnitControl));

// --- the port configuration -------------------------------------------------------------------

enum KINTERRUPT_MODE : int32_t { LevelSensitive = 0, Latched = 1 };
enum DMA_WIDTH : int32_t { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2, MaximumDmaWidth = 3 };
enum DMA_SPEED : int32_t { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3, TypeF = 4, MaximumDmaSpeed = 5 };
enum STOR_SYNCHRONIZATION_MODEL : int32_t { StorSynchronizeHalfDuplex = 0, StorSynchronizeFullDuplex = 1 };
enum INTERRUPT_SYNCHRONIZATION_MODE : int32_t {
  InterruptSupportNone = 0,
  InterruptSynchronizeAll = 1,
  InterruptSynchronizePerMessage = 2,
};

// SrbType, AddressType, Dma64BitAddresses, FeatureSupport of the port configuration.
inline constexpr UCHAR SRB_TYPE_SCSI_REQUEST_BLOCK = 0;
inline constexpr UCHAR SRB_TYPE_STORAGE_REQUEST_BLOCK = 1;
inline constexpr UCHAR STORAGE_ADDRESS_TYPE_BTL8 = 0;
inline constexpr UCHAR SCSI_DMA64_MINIPORT_SUPPORTED = 0x01;
inline constexpr UCHAR SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED = 0x02;
inline constexpr ULONG STOR_ADAPTER_FEATURE_DEVICE_TELEMETRY = 0x00000001;
inline constexpr ULONG STOR_ADAPTER_FEATURE_STOP_UNIT_DURING_POWER_DOWN = 0x00000002;
inline constexpr ULONG STOR_ADAPTER_UNCACHED_EXTENSION_NUMA_NODE_PREFERRED = 0x00000004;
inline constexpr ULONG STOR_ADAPTER_DMA_V3_PREFERRED = 0x00000008;

struct MEMORY_REGION {
  PUCHAR VirtualBase;
  PHYSICAL_ADDRESS PhysicalBase;
  ULONG Length;
};
static_assert(sizeof(MEMORY_REGION) == 24);

using PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE = BOOLEAN (*)(PVOID device_extension, ULONG message_id);

// The simulated StorPort makes one per adapter and keeps it for the adapter's life, so
// the miniport may keep the pointer (and change the transfer limits later, as units
// start). MaximumTransferLength, NumberOfPhysicalBreaks, MaxNumberOfIO, MaxIOsPerLun and
// InitialLunQueueDepth are read again whenever a request is queued.
struct PORT_CONFIGURATION_INFORMATION {
  ULONG Length;  // sizeof(PORT_CONFIGURATION_INFORMATION)
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  KINTERRUPT_MODE InterruptMode;
  ULONG MaximumTransferLength;
  ULONG NumberOfPhysicalBreaks;
  ULONG DmaChannel;
  ULONG DmaPort;
  DMA_WIDTH DmaWidth;
  DMA_SPEED DmaSpeed;
  ULONG AlignmentMask;
  ULONG NumberOfAccessRanges;
  PVOID AccessRanges;
  PVOID MiniportDumpData;
  UCHAR NumberOfBuses;
  CCHAR InitiatorBusId[8];
  BOOLEAN ScatterGather;
  BOOLEAN Master;
  BOOLEAN CachesData;
  BOOLEAN AdapterScansDown;
  BOOLEAN AtdiskPrimaryClaimed;
  BOOLEAN AtdiskSecondaryClaimed;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN DemandMode;
  UCHAR MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  BOOLEAN RealModeInitialized;
  BOOLEAN BufferAccessScsiPortControlled;
  UCHAR MaximumNumberOfTargets;
  UCHAR SrbType;
  UCHAR AddressType;
  UCHAR ReservedUchars[2];
  ULONG SlotNumber;
  ULONG BusInterruptLevel2;
  ULONG BusInterruptVector2;
  KINTERRUPT_MODE InterruptMode2;
  ULONG DmaChannel2;
  ULONG DmaPort2;
  DMA_WIDTH DmaWidth2;
  DMA_SPEED DmaSpeed2;
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  UCHAR Dma64BitAddresses;
  BOOLEAN ResetTargetSupported;
  UCHAR MaximumNumberOfLogicalUnits;
  BOOLEAN WmiDataProvider;
  STOR_SYNCHRONIZATION_MODEL SynchronizationModel;
  PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
  INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;
  MEMORY_REGION DumpRegion;
  ULONG RequestedDumpBufferSize;
  BOOLEAN VirtualDevice;
  UCHAR DumpMode;
  UCHAR ReservedUchars2[2];
  ULONG ExtendedFlags1;
  ULONG MaxNumberOfIO;
  ULONG MaxIOsPerLun;
  ULONG InitialLunQueueDepth;
  ULONG BusResetHoldTime;
  ULONG FeatureSupport;
};
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 232);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength) == 24 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, AlignmentMask) == 48 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfBuses) == 72 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, ScatterGather) == 81 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, MapBuffers) == 89 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets) == 97 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, SlotNumber) == 104 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, Dma64BitAddresses) == 148 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, SynchronizationModel) == 152 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, InterruptSynchronizationMode) == 168 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, DumpRegion) == 176 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, VirtualDevice) == 204 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, MaxNumberOfIO) == 212 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, FeatureSupport) == 228);

// --- performance options --------------------------------------------------------------------

inline constexpr ULONG STOR_PERF_DPC_REDIRECTION = 0x00000001;
inline constexpr ULONG STOR_PERF_CONCURRENT_CHANNELS = 0x00000002;
inline constexpr ULONG STOR_PERF_INTERRUPT_MESSAGE_RANGES = 0x00000004;
inline constexpr ULONG STOR_PERF_ADV_CONFIG_LOCALITY = 0x00000008;
inline constexpr ULONG STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO = 0x00000010;
inline constexpr ULONG STOR_PERF_DPC_REDIRECTION_CURRENT_CPU = 0x00000020;
inline constexpr ULONG STOR_PERF_NO_SGL = 0x00000040;
inline constexpr ULONG STOR_PERF_VERSION = 6;

struct PERF_CONFIGURATION_DATA {
  ULONG Version;  // STOR_PERF_VERSION
  ULONG Size;     // sizeof(PERF_CONFIGURATION_DATA)
  ULONG Flags;    // a query answers the flags supported; a set asks for these
  ULONG ConcurrentChannels;
  ULONG FirstRedirectionMessageNumber;
  ULONG LastRedirectionMessageNumber;
  ULONG DeviceNode;
  ULONG Reserved;
  PGROUP_AFFINITY MessageTargets;
};
using PPERF_CONFIGURATION_DATA = PERF_CONFIGURATION_DATA*;
static_assert(sizeof(PERF_CONFIGURATION_DATA) == 40 && offsetof(PERF_CONFIGURATION_DATA, MessageTargets) == 32);

// --- notifications and extended functions ---------------------------------------------------

enum SCSI_NOTIFICATION_TYPE : int32_t {
  RequestComplete = 0,
  NextRequest = 1,
  NextLuRequest = 2,
  ResetDetected = 3,
  CallDisableInterrupts = 4,
  CallEnableInterrupts = 5,
  RequestTimerCall = 6,
  BusChangeDetected = 7,
  WMIEvent = 8,
  WMIReregister = 9,
  LinkUp = 10,
  LinkDown = 11,
  QueryTickCount = 12,
  BufferOverrunDetected = 13,
  TraceNotification = 14,
  GetExtendedFunctionTable = 15,
  EnablePassiveInitialization = 0x1000,
  InitializeDpc = 0x1001,
  IssueDpc = 0x1002,
  AcquireSpinLock = 0x1003,
  ReleaseSpinLock = 0x1004,
};

enum STORPORT_FUNCTION_CODE : int32_t {
  ExtFunctionAllocatePool = 0,
  ExtFunctionFreePool = 1,
  ExtFunctionAllocateMdl = 2,
  ExtFunctionFreeMdl = 3,
  ExtFunctionBuildMdlForNonPagedPool = 4,
  ExtFunctionGetSystemAddress = 5,
  ExtFunctionGetOriginalMdl = 6,
  ExtFunctionCompleteServiceIrp = 7,
  ExtFunctionGetDeviceObjects = 8,
  ExtFunctionBuildScatterGatherList = 9,
  ExtFunctionPutScatterGatherList = 10,
  ExtFunctionAcquireMSISpinLock = 11,
  ExtFunctionReleaseMSISpinLock = 12,
  ExtFunctionGetMessageInterruptInformation = 13,
  ExtFunctionInitializePerformanceOptimizations = 14,
  ExtFunctionGetStartIoPerformanceParameters = 15,
  ExtFunctionLogSystemEvent = 16,
  ExtFunctionGetCurrentProcessorNumber = 17,
  ExtFunctionGetActiveGroupCount = 18,
  ExtFunctionGetGroupAffinity = 19,
  ExtFunctionGetActiveNodeCount = 20,
  ExtFunctionGetNodeAffinity = 21,
  ExtFunctionGetHighestNodeNumber = 22,
  ExtFunctionGetLogicalProcessorRelationship = 23,
  ExtFunctionAllocateContiguousMemorySpecifyCacheNode = 24,
  ExtFunctionFreeContiguousMemorySpecifyCache = 25,
  ExtFunctionSetPowerSettingNotificationGuids = 26,
  ExtFunctionInvokeAcpiMethod = 27,
  ExtFunctionGetRequestInfo = 28,
  ExtFunctionInitializeWorker = 29,
  ExtFunctionQueueWorkItem = 30,
  ExtFunctionFreeWorker = 31,
};

// Registry value types of StorPortRegistryRead.
inline constexpr ULONG MINIPORT_REG_SZ = 1;
inline constexpr ULONG MINIPORT_REG_BINARY = 3;
inline constexpr ULONG MINIPORT_REG_DWORD = 4;

extern "C" {

// Registers the miniport: records its initialisation data with its driver object (argument1,
// a PDRIVER_OBJECT of the simulated StorPort) so that adapters can be started. At passive
// level, from DriverEntry. STATUS_REVISION_MISMATCH for a record of another size,
// STATUS_INVALID_PARAMETER without HwFindAdapter, HwInitialize or HwStartIo or, for a
// virtual miniport, without HwFreeAdapterResources, HwProcessServiceRequest or
// HwCompleteServiceIrp.
ULONG StorPortInitialize(PVOID argument1, PVOID argument2, PHW_INITIALIZATION_DATA hw_initialization_data,
                         PVOID hw_context);

// RequestComplete (PSCSI_REQUEST_BLOCK srb): the request is done; completing a request the
// adapter did not hand out, or one already completed, stops the system (a bug check).
// BusChangeDetected (UCHAR path_id): units may have come or gone; StorPort probes them.
// NextRequest, NextLuRequest (path, target, lun), ResetDetected: accepted, nothing to do
// for a full-duplex miniport. Any other type stops the system (not simulated). At most
// dispatch level.
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE notification_type, PVOID hw_device_extension, ...);

// The extended functions by code; the typed wrappers below are what code calls.
// ExtFunctionAllocatePool (ULONG bytes, ULONG tag, PVOID* buffer): non-paged pool in the
//   kernel's ledger under that tag; STOR_STATUS_INSUFFICIENT_RESOURCES when the pool's
//   fault rule fails. ExtFunctionFreePool (PVOID buffer).
// ExtFunctionCompleteServiceIrp (PIRP irp): completes a service request handed to
//   HwProcessServiceRequest with its IoStatus; a second or unknown completion is a bug check.
// ExtFunctionGetDeviceObjects (PVOID* adapter, PVOID* physical, PVOID* lower).
// ExtFunctionInitializePerformanceOptimizations (BOOLEAN query, PPERF_CONFIGURATION_DATA):
//   a query answers the flags supported (every STOR_PERF_* flag above); a set of flags that
//   are not all supported is refused (STOR_STATUS_INVALID_PARAMETER). Version 6 or below
//   and a size of at least 40, else STOR_STATUS_UNSUPPORTED_VERSION / _INVALID_BUFFER_SIZE.
// ExtFunctionGetCurrentProcessorNumber (PPROCESSOR_NUMBER).
// ExtFunctionInitializeWorker (PVOID* worker), ExtFunctionQueueWorkItem (PHW_WORKITEM,
//   PVOID worker, PVOID context): the routine runs once at passive level on a system
//   thread; ExtFunctionFreeWorker (PVOID worker) waits for a queued routine to finish.
// Any other code answers STOR_STATUS_NOT_IMPLEMENTED. Performance options are set from
// HwInitialize only (else STOR_STATUS_INVALID_DEVICE_STATE). Fault rules of the machine's
// plan, whose error is returned as the status: "StorPortAllocatePool",
// "StorPortGetDeviceObjects", "StorPortInitializePerfOpts", "StorPortInitializeWorker",
// "StorPortQueueWorkItem" (and the pool's own rules on "ExAllocatePoolWithTag").
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE function_code, PVOID hw_device_extension, ...);

// From HwInitialize: the routine runs at passive level once HwInitialize has returned
// TRUE; the adapter starts only if it returns TRUE.
BOOLEAN StorPortEnablePassiveInitialization(PVOID hw_device_extension,
                                            PHW_PASSIVE_INITIALIZE_ROUTINE hw_passive_initialize_routine);

// Completes every request the adapter has handed the miniport and not yet had back, for
// the unit (path, target, lun; SP_UNTAGGED 0xFF in any of them matches every one), with
// that SRB status. At most dispatch level.
VOID StorPortCompleteRequest(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun, UCHAR srb_status);

// No new request of the unit (path, target, lun) reaches HwStartIo until
// StorPortResumeDevice or until `timeout` seconds of the machine clock pass (0xFFFFFFFF: no
// time-out); requests submitted meanwhile wait. Requests already handed over are not
// affected. At most dispatch level.
BOOLEAN StorPortPauseDevice(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun, ULONG timeout);
BOOLEAN StorPortResumeDevice(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun);

// The most requests of the unit the adapter hands the miniport at once (at most the port
// configuration's MaxIOsPerLun). FALSE for 0. At most dispatch level.
BOOLEAN StorPortSetDeviceQueueDepth(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun, ULONG depth);

// A value of the driver's Parameters (global) or the adapter's (not global) key, from the
// adapter's registry table (sim::storport::Adapter::set_registry_value). TRUE with the data
// in buffer and its size in *buffer_length when the value exists with that type and fits;
// FALSE otherwise (a value that does not fit sets *buffer_length to its size), also for a
// buffer that StorPortAllocateRegistryBuffer did not make or when the fault plan fails
// "StorPortRegistryRead". value_name is ASCII. At most dispatch level.
BOOLEAN StorPortRegistryRead(PVOID hw_device_extension, PUCHAR value_name, ULONG global, ULONG type, PUCHAR buffer,
                             PULONG buffer_length);
// Zeroed, *length bytes. Null when the fault plan fails "StorPortAllocateRegistryBuffer".
PUCHAR StorPortAllocateRegistryBuffer(PVOID hw_device_extension, PULONG length);
VOID StorPortFreeRegistryBuffer(PVOID hw_device_extension, PUCHAR buffer);

VOID StorPortStallExecution(ULONG microseconds);

}  // extern "C"

inline constexpr UCHAR SP_UNTAGGED = 0xFF;

inline VOID StorPortMoveMemory(PVOID write_buffer, PVOID read_buffer, ULONG length) {
  std::memmove(write_buffer, read_buffer, length);
}

inline ULONG StorPortAllocatePool(PVOID hw_device_extension, ULONG number_of_bytes, ULONG tag, PVOID* buffer_pointer) {
  return StorPortExtendedFunction(ExtFunctionAllocatePool, hw_device_extension, number_of_bytes, tag, buffer_pointer);
}
inline ULONG StorPortFreePool(PVOID hw_device_extension, PVOID buffer_pointer) {
  return StorPortExtendedFunction(ExtFunctionFreePool, hw_device_extension, buffer_pointer);
}
inline ULONG StorPortCompleteServiceIrp(PVOID hw_device_extension, PVOID irp) {
  return StorPortExtendedFunction(ExtFunctionCompleteServiceIrp, hw_device_extension, irp);
}
inline ULONG StorPortGetDeviceObjects(PVOID hw_device_extension, PVOID* adapter_device_object,
                                      PVOID* physical_device_object, PVOID* lower_device_object) {
  return StorPortExtendedFunction(ExtFunctionGetDeviceObjects, hw_device_extension, adapter_device_object,
                                  physical_device_object, lower_device_object);
}
inline ULONG StorPortInitializePerfOpts(PVOID hw_device_extension, BOOLEAN query, PPERF_CONFIGURATION_DATA perf_config_data) {
  return StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations, hw_device_extension, query,
                                  perf_config_data);
}
inline ULONG StorPortGetCurrentProcessorNumber(PVOID hw_device_extension, PPROCESSOR_NUMBER proc_number) {
  return StorPortExtendedFunction(ExtFunctionGetCurrentProcessorNumber, hw_device_extension, proc_number);
}
inline ULONG StorPortInitializeWorker(PVOID hw_device_extension, PVOID* worker) {
  return StorPortExtendedFunction(ExtFunctionInitializeWorker, hw_device_extension, worker);
}
inline ULONG StorPortQueueWorkItem(PVOID hw_device_extension, PHW_WORKITEM work_item_callback, PVOID worker,
                                   PVOID context) {
  return StorPortExtendedFunction(ExtFunctionQueueWorkItem, hw_device_extension, work_item_callback, worker, context);
}
inline ULONG StorPortFreeWorker(PVOID hw_device_extension, PVOID worker) {
  return StorPortExtendedFunction(ExtFunctionFreeWorker, hw_device_extension, worker);
}
