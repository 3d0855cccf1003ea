#pragma once

// The I/O manager's objects the virtual miniport touches: requests (IRP and its stack
// location, for service requests), device and driver objects (walked when a virtual drive
// is checked for use) and the device property query. x64 layouts; the simulated kernel
// fills only the fields named in the comments, the others stay zero. Included by
// sim/storport/storport.h; include that.

#include <cstddef>

#include "sim/storport/storport.h"

using CSHORT = SHORT;
using CCHAR = CHAR;
using PWCH = WCHAR*;

struct UNICODE_STRING {
  USHORT Length;  // bytes, without a terminator
  USHORT MaximumLength;
  PWCH Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;
static_assert(sizeof(IO_STATUS_BLOCK) == 16);

struct DRIVER_OBJECT;
struct IRP;
using PIRP = IRP*;
struct MDL;
using PMDL = MDL*;
struct FILE_OBJECT;
using PFILE_OBJECT = FILE_OBJECT*;

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_SCSI = IRP_MJ_INTERNAL_DEVICE_CONTROL;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr ULONG IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Device objects: the simulated StorPort makes the adapter's (functional) device object,
// its physical device object and one physical device object per unit it reports, all in
// the miniport's driver object's list (newest first, so the adapter's comes last).
// ReferenceCount counts opens of the device; AttachedDevice is the device object above it
// (a unit's disk), if any.
struct DEVICE_OBJECT {
  CSHORT Type;  // 3
  USHORT Size;
  LONG ReferenceCount;
  DRIVER_OBJECT* DriverObject;
  DEVICE_OBJECT* NextDevice;
  DEVICE_OBJECT* AttachedDevice;
  PIRP CurrentIrp;
  PVOID Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVOID Vpb;
  PVOID DeviceExtension;
  ULONG DeviceType;
  CCHAR StackSize;
  UCHAR Reserved0[3];
  alignas(8) UCHAR Queue[72];
  ULONG AlignmentRequirement;
  alignas(8) UCHAR DeviceQueue[40];
  KDPC Dpc;
  ULONG ActiveThreadCount;
  PVOID SecurityDescriptor;
  KEVENT DeviceLock;
  USHORT SectorSize;
  USHORT Spare1;
  PVOID DeviceObjectExtension;
  PVOID Reserved;
};
static_assert(sizeof(DEVICE_OBJECT) == 328);
static_assert(offsetof(DEVICE_OBJECT, ReferenceCount) == 4 && offsetof(DEVICE_OBJECT, DriverObject) == 8 &&
              offsetof(DEVICE_OBJECT, NextDevice) == 16 && offsetof(DEVICE_OBJECT, AttachedDevice) == 24 &&
              offsetof(DEVICE_OBJECT, DeviceExtension) == 64 && offsetof(DEVICE_OBJECT, Dpc) == 200);

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device_object, PIRP irp);

// The miniport's driver object: DeviceObject heads its device objects' list.
struct DRIVER_OBJECT {
  CSHORT Type;  // 4
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PVOID DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PVOID DriverInit;
  PVOID DriverStartIo;
  PVOID DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};
using PDRIVER_OBJECT = DRIVER_OBJECT*;
static_assert(sizeof(DRIVER_OBJECT) == 336 && offsetof(DRIVER_OBJECT, DeviceObject) == 8 &&
              offsetof(DRIVER_OBJECT, DriverName) == 56 && offsetof(DRIVER_OBJECT, MajorFunction) == 112);

// One stack location; only the device-control parameters are spelled out.
struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ULONG OutputBufferLength;
      alignas(8) ULONG InputBufferLength;
      alignas(8) ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PVOID CompletionRoutine;
  PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
static_assert(sizeof(IO_STACK_LOCATION) == 72 && offsetof(IO_STACK_LOCATION, Parameters) == 8 &&
              offsetof(IO_STACK_LOCATION, DeviceObject) == 40);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 16 &&
              offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24);

// An I/O request. The simulated kernel fills AssociatedIrp.SystemBuffer, IoStatus and the
// current stack location (Tail.Overlay.CurrentStackLocation) for the requests it makes.
struct IRP {
  CSHORT Type;  // 6
  USHORT Size;
  USHORT AllocationProcessorNumber;
  USHORT Reserved;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    IRP* MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  CHAR RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PVOID UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  PVOID CancelRoutine;
  PVOID UserBuffer;
  union {
    struct {
      PVOID DriverContext[4];
      PVOID Thread;
      PCHAR AuxiliaryBuffer;
      LIST_ENTRY ListEntry;
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
    UCHAR Apc[88];
  } Tail;
};
static_assert(sizeof(IRP) == 208 && offsetof(IRP, AssociatedIrp) == 24 && offsetof(IRP, IoStatus) == 48 &&
              offsetof(IRP, Tail) == 120 && offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 184);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }

enum DEVICE_REGISTRY_PROPERTY : int32_t {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyBootConfiguration = 3,
  DevicePropertyBootConfigurationTranslated = 4,
  DevicePropertyClassName = 5,
  DevicePropertyClassGuid = 6,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
};

extern "C" {

// A property of a physical device object made by the simulated StorPort. For a unit's,
// DevicePropertyLocationInformation is the UTF-16 text "Bus Number <path>, Target Id
// <target>, LUN <lun>" with its terminator. STATUS_BUFFER_TOO_SMALL with *result_length
// the size needed when buffer_length is short; STATUS_INVALID_DEVICE_REQUEST for a device
// object the kernel did not make or a property it does not have. At passive level.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device_object, DEVICE_REGISTRY_PROPERTY property, ULONG buffer_length,
                             PVOID buffer, PULONG result_length);


inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016u);
inline constexpr CCHAR IO_NO_INCREMENT_BOOST = 0;

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device_object, PIRP irp, PVOID context);

// A device-control request for `device_object` with one stack location, its buffer the
// system buffer (the larger of input and output, the input copied in). When it completes
// the output is copied to `output`, *status_block gets its status and `event` is set (a
// completion routine that answers STATUS_MORE_PROCESSING_REQUIRED stops that, and frees
// the request with IoFreeIrp). Null when no memory. At most dispatch level.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device_object, PVOID input, ULONG input_length,
                                   PVOID output, ULONG output_length, BOOLEAN internal, PKEVENT event,
                                   PIO_STATUS_BLOCK status_block);
// Hands the request to the dispatch routine of the device's driver for its major function;
// its answer (STATUS_PENDING when it completes later). At most dispatch level.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device_object, PIRP irp);
// The driver that holds the request completes it (from any thread, at most dispatch level).
VOID IofCompleteRequest(PIRP irp, CCHAR priority_boost);
VOID IoFreeIrp(PIRP irp);

}  // extern "C"

inline VOID IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN on_success,
                                   BOOLEAN on_error, BOOLEAN on_cancel) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  stack->CompletionRoutine = reinterpret_cast<PVOID>(routine);
  stack->Context = context;
}
