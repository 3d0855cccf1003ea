#pragma once

// The SCSI WMI library a miniport hands its WMI request blocks to, and the WMI records
// (WNODE_*) those requests carry in their data buffers. x64 layouts. Included by
// sim/storport/storport.h; include that.

#include <cstddef>

#include "sim/storport/storport.h"

// --- WMI minor functions (a WMI request block's WMISubFunction) -----------------------------

inline constexpr UCHAR IRP_MN_QUERY_ALL_DATA = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_SINGLE_INSTANCE = 0x01;
inline constexpr UCHAR IRP_MN_CHANGE_SINGLE_INSTANCE = 0x02;
inline constexpr UCHAR IRP_MN_CHANGE_SINGLE_ITEM = 0x03;
inline constexpr UCHAR IRP_MN_ENABLE_EVENTS = 0x04;
inline constexpr UCHAR IRP_MN_DISABLE_EVENTS = 0x05;
inline constexpr UCHAR IRP_MN_ENABLE_COLLECTION = 0x06;
inline constexpr UCHAR IRP_MN_DISABLE_COLLECTION = 0x07;
inline constexpr UCHAR IRP_MN_REGINFO = 0x08;
inline constexpr UCHAR IRP_MN_EXECUTE_METHOD = 0x09;
inline constexpr UCHAR IRP_MN_REGINFO_EX = 0x0B;

// --- WMI records --------------------------------------------------------------------------

inline constexpr ULONG WNODE_FLAG_ALL_DATA = 0x00000001;
inline constexpr ULONG WNODE_FLAG_SINGLE_INSTANCE = 0x00000002;
inline constexpr ULONG WNODE_FLAG_SINGLE_ITEM = 0x00000004;
inline constexpr ULONG WNODE_FLAG_FIXED_INSTANCE_SIZE = 0x00000010;
inline constexpr ULONG WNODE_FLAG_TOO_SMALL = 0x00000020;
inline constexpr ULONG WNODE_FLAG_METHOD_ITEM = 0x00008000;

struct WNODE_HEADER {
  ULONG BufferSize;  // the whole record
  ULONG ProviderId;
  union {
    ULONG64 HistoricalContext;
    struct {
      ULONG Version;
      ULONG Linkage;
    };
  };
  union {
    ULONG CountLost;
    HANDLE KernelHandle;
    LARGE_INTEGER TimeStamp;
  };
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
};
using PWNODE_HEADER = WNODE_HEADER*;
static_assert(sizeof(WNODE_HEADER) == 48 && offsetof(WNODE_HEADER, Guid) == 24 && offsetof(WNODE_HEADER, Flags) == 44);

struct WNODE_TOO_SMALL {
  WNODE_HEADER WnodeHeader;
  ULONG SizeNeeded;  // the whole record that would answer
};
static_assert(offsetof(WNODE_TOO_SMALL, SizeNeeded) == 48);

struct WNODE_SINGLE_INSTANCE {
  WNODE_HEADER WnodeHeader;
  ULONG OffsetInstanceName;
  ULONG InstanceIndex;
  ULONG DataBlockOffset;  // from the record's start
  ULONG SizeDataBlock;
  UCHAR VariableData[1];
};
using PWNODE_SINGLE_INSTANCE = WNODE_SINGLE_INSTANCE*;
static_assert(offsetof(WNODE_SINGLE_INSTANCE, DataBlockOffset) == 56 && offsetof(WNODE_SINGLE_INSTANCE, VariableData) == 64);

struct WNODE_ALL_DATA {
  WNODE_HEADER WnodeHeader;
  ULONG DataBlockOffset;
  ULONG InstanceCount;
  ULONG OffsetInstanceNameOffsets;
  union {
    ULONG FixedInstanceSize;
    struct {
      ULONG OffsetInstanceData;
      ULONG LengthInstanceData;
    } OffsetInstanceDataAndLength[1];
  };
};
using PWNODE_ALL_DATA = WNODE_ALL_DATA*;
static_assert(offsetof(WNODE_ALL_DATA, DataBlockOffset) == 48 && offsetof(WNODE_ALL_DATA, FixedInstanceSize) == 60);

struct WNODE_METHOD_ITEM {
  WNODE_HEADER WnodeHeader;
  ULONG OffsetInstanceName;
  ULONG InstanceIndex;
  ULONG MethodId;
  ULONG DataBlockOffset;  // input on the way in, output on the way out
  ULONG SizeDataBlock;
  UCHAR VariableData[1];
};
using PWNODE_METHOD_ITEM = WNODE_METHOD_ITEM*;
static_assert(offsetof(WNODE_METHOD_ITEM, MethodId) == 56 && offsetof(WNODE_METHOD_ITEM, DataBlockOffset) == 60 &&
              offsetof(WNODE_METHOD_ITEM, SizeDataBlock) == 64);

// --- the library --------------------------------------------------------------------------

struct SCSIWMIGUIDREGINFO {
  LPCGUID Guid;
  ULONG InstanceCount;
  ULONG Flags;
};
using PSCSIWMIGUIDREGINFO = SCSIWMIGUIDREGINFO*;
static_assert(sizeof(SCSIWMIGUIDREGINFO) == 16);

// The state of one request while the library dispatches it; the miniport keeps it in the
// SRB extension and reads the result with ScsiPortWmiGetReturnStatus/-Size.
struct SCSIWMI_REQUEST_CONTEXT {
  PVOID UserContext;
  ULONG BufferSize;
  PUCHAR Buffer;
  UCHAR MinorFunction;
  UCHAR ReturnStatus;  // an SRB status
  ULONG ReturnSize;    // bytes of the data buffer the answer uses
};
using PSCSIWMI_REQUEST_CONTEXT = SCSIWMI_REQUEST_CONTEXT*;
static_assert(sizeof(SCSIWMI_REQUEST_CONTEXT) == 32 && offsetof(SCSIWMI_REQUEST_CONTEXT, ReturnSize) == 28);

enum SCSIWMI_ENABLE_DISABLE_CONTROL : int32_t { ScsiWmiEventControl = 0, ScsiWmiDataBlockControl = 1 };

// Each callback answers by calling ScsiPortWmiPostProcess (status, bytes used or needed)
// before it returns, and returns TRUE when it did.
using PSCSIWMI_QUERY_REGINFO = UCHAR (*)(PVOID device_context, PSCSIWMI_REQUEST_CONTEXT request_context,
                                         PWCHAR* mof_resource_name);
using PSCSIWMI_QUERY_DATABLOCK = BOOLEAN (*)(PVOID context, PSCSIWMI_REQUEST_CONTEXT dispatch_context, ULONG guid_index,
                                             ULONG instance_index, ULONG instance_count, PULONG instance_length_array,
                                             ULONG buffer_avail, PUCHAR buffer);
using PSCSIWMI_SET_DATABLOCK = BOOLEAN (*)(PVOID context, PSCSIWMI_REQUEST_CONTEXT dispatch_context, ULONG guid_index,
                                           ULONG instance_index, ULONG buffer_size, PUCHAR buffer);
using PSCSIWMI_SET_DATAITEM = BOOLEAN (*)(PVOID context, PSCSIWMI_REQUEST_CONTEXT dispatch_context, ULONG guid_index,
                                          ULONG instance_index, ULONG data_item_id, ULONG buffer_size, PUCHAR buffer);
using PSCSIWMI_EXECUTE_METHOD = BOOLEAN (*)(PVOID context, PSCSIWMI_REQUEST_CONTEXT dispatch_context, ULONG guid_index,
                                            ULONG instance_index, ULONG method_id, ULONG in_buffer_size,
                                            ULONG out_buffer_size, PUCHAR buffer);
using PSCSIWMI_FUNCTION_CONTROL = BOOLEAN (*)(PVOID context, PSCSIWMI_REQUEST_CONTEXT dispatch_context, ULONG guid_index,
                                              SCSIWMI_ENABLE_DISABLE_CONTROL function, BOOLEAN enable);

struct SCSI_WMILIB_CONTEXT {
  ULONG GuidCount;
  PSCSIWMIGUIDREGINFO GuidList;
  PSCSIWMI_QUERY_REGINFO QueryWmiRegInfo;
  PSCSIWMI_QUERY_DATABLOCK QueryWmiDataBlock;
  PSCSIWMI_SET_DATABLOCK SetWmiDataBlock;
  PSCSIWMI_SET_DATAITEM SetWmiDataItem;
  PSCSIWMI_EXECUTE_METHOD ExecuteWmiMethod;
  PSCSIWMI_FUNCTION_CONTROL WmiFunctionControl;
};
using PSCSI_WMILIB_CONTEXT = SCSI_WMILIB_CONTEXT*;
static_assert(sizeof(SCSI_WMILIB_CONTEXT) == 64 && offsetof(SCSI_WMILIB_CONTEXT, QueryWmiDataBlock) == 24);

extern "C" {

// Dispatches one WMI request: data_path is the GUID of the data block, buffer the WNODE
// record of the request (buffer_size bytes). Finds the GUID's index in the context's list
// and calls the matching callback with the data part of the record. FALSE when the request
// was not handed to a callback (unknown GUID, instance out of range, a malformed record, a
// missing callback): the request context then holds SRB_STATUS_ERROR and size 0.
BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT wmi_lib_info, UCHAR minor_function, PVOID device_context,
                                    PSCSIWMI_REQUEST_CONTEXT request_context, PVOID data_path, ULONG buffer_size,
                                    PVOID buffer);

// A callback's answer: SRB_STATUS_SUCCESS with the data bytes written, or
// SRB_STATUS_DATA_OVERRUN with the data bytes needed (the record becomes WNODE_TOO_SMALL).
// Completes the WNODE record and sets the request context's status and size.
VOID ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT request_context, UCHAR srb_status, ULONG buffer_used);

}  // extern "C"

inline UCHAR ScsiPortWmiGetReturnStatus(PSCSIWMI_REQUEST_CONTEXT request_context) { return request_context->ReturnStatus; }
inline ULONG ScsiPortWmiGetReturnSize(PSCSIWMI_REQUEST_CONTEXT request_context) { return request_context->ReturnSize; }
