#pragma once

// lumport: the virtual miniport that shows each virtual drive of the RAID system as a disk
// (path 0, target = drive-group id 0-3, LUN = virtual-drive id 0-7) and turns its reads and
// writes into NVMe commands in the drive groups' queues.
//
// Kernel code: no exceptions, no heap but non-paged pool with four-letter tags, no
// threads of its own; it reaches the system only through port/storport.h and the RAID
// driver's export library (port/kavridriver.h).
//
// Shared words (states, flags, counts) are read with acquire and written with release
// (lumport_atomic.h); state words change only by interlocked compare-and-swap.

#include <stddef.h>

#include "lumport/lumport_atomic.h"
#include "port/kavridriver.h"
#include "port/storport.h"

// --- log ------------------------------------------------------------------------------------

inline constexpr ULONG kLumportComponent = 77;

// Each source file defines kLogFile (its stem); the function name is the caller's.
#define LUMPORT_LOG(level, tag, fmt, ...) \
  DbgPrintEx(kLumportComponent, level, tag " KAVRI: %s: %s: " fmt, kLogFile, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(fmt, ...) LUMPORT_LOG(0, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(fmt, ...) LUMPORT_LOG(2, "[WARN]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(fmt, ...) LUMPORT_LOG(1, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)

// --- constants --------------------------------------------------------------------------------

inline constexpr ULONG kMaxDriveGroups = 4;
inline constexpr ULONG kMaxVirtualDrives = 8;
inline constexpr ULONG kMaxQueues = 128;
inline constexpr USHORT kQueueDepth = 1024;
inline constexpr ULONG kBlockSize = 4096;
inline constexpr ULONG kPageSize = 4096;
inline constexpr ULONG kMaxXferShift = 9;
inline constexpr ULONG kMaxPoolPages = 513;  // 512 data pages and one PRP list page
inline constexpr ULONG kDirectSlots = 0x4000;
inline constexpr LONG kQueueInflightLimit = 1016;
inline constexpr ULONG kMaxSubmissions = 5;

enum : ULONG { kStateFree = 0, kStateCreating = 1, kStateActive = 2, kStateDeleting = 3 };

// What a slot of a queue holds: a request context (type 1) or a tombstone (type 3).
enum : ULONG { kTypeRequest = 1, kTypeWriteBack = 2, kTypeTombstone = 3 };

// SRB statuses the driver answers with.
enum : UCHAR {
  kSrbPending = 0x00,
  kSrbSuccess = 0x01,
  kSrbAborted = 0x02,
  kSrbError = 0x04,
  kSrbBusy = 0x05,
  kSrbInvalidRequest = 0x06,
  kSrbNoDevice = 0x08,
  kSrbTimeout = 0x09,
  kSrbMessageRejected = 0x0D,
  kSrbBusReset = 0x0E,
  kSrbDataOverrun = 0x12,
  kSrbBadSrbBlockLength = 0x15,
  kSrbInvalidLun = 0x20,
  kSrbInvalidTarget = 0x21,
  kSrbLinkDown = 0x25,
  kSrbInsufficientResources = 0x26,
  kSrbAutosenseValid = 0x80,
};

struct ADAPTER_EXTENSION;
struct CPU_BLOCK;
struct DG_RECORD;
struct SRB_EXT;

// --- records ----------------------------------------------------------------------------------

// One queue pair of a drive group, served by the per-processor block of its index.
struct DG_QUEUE {
  LIST_ENTRY link;  // in its block's queue list
  KSPIN_LOCK lock;
  PUCHAR sq;
  ULONG64 sq_paddr;
  ULONG64 cq_paddr;
  PUCHAR cq;
  volatile ULONG* sq_tail_db;
  volatile ULONG* cq_head_db;
  USHORT depth;
  USHORT sq_head;
  USHORT sq_tail;
  USHORT cq_head;
  USHORT queue_id;
  UCHAR phase;
  UCHAR sqe_shift;
  // The request (or tombstone) waiting for each CID below 0x4000.
  PVOID volatile direct_slots[kDirectSlots];
  ULONG index;
  ULONG dg_id;
  DG_RECORD* dg;
  USHORT notify_key;
  USHORT notify_group;
  USHORT notify_mask;
  volatile LONG inflight;
};

// A drained request whose command the engine may still hold: its DMA pages stay out until
// the engine's entry for the CID arrives or the drive group is reset.
struct TOMBSTONE {
  ULONG type;  // kTypeTombstone
  ULONG pool_index;
  ULONG page_count;
  PVOID pages[kMaxPoolPages];
};

struct VD_RECORD {
  ULONG dg_id;
  ULONG vd_id;
  volatile UCHAR limits_pending;
  ULONG64 start_lba;
  ULONG64 capacity;
  CHAR nqn[223];
  CHAR model[40];
  CHAR serial[20];
  CHAR firmware[8];
  ULONG data_drives;
  volatile UCHAR xfer_shift;
  UCHAR redundant;
  volatile ULONG group_optimal;
  DG_RECORD* dg;
  volatile UCHAR rcd_clear;
  volatile UCHAR wce;
  PVOID range_locks;  // write-back range locks: none yet
  volatile ULONG paused;
  volatile LONG pending_flushes;
  volatile ULONG state;
  volatile ULONG wb_fault;
  volatile LONG direct_inflight;
  volatile LONG wb_inflight;
};

static_assert(offsetof(DG_QUEUE, link) == 0);

struct DG_RECORD {
  ULONG id;
  ULONG64 block_num;
  PUCHAR doorbells;
  ULONG queue_count;
  DG_QUEUE* queues;
  VD_RECORD vds[kMaxVirtualDrives];
  volatile ULONG state;
  volatile LONG vd_count;
  ADAPTER_EXTENSION* adapter;
};

// One per processor index below block_count: the polling DPCs and the queues they poll.
struct CPU_BLOCK {
  KDPC timer_dpc;
  KDPC notify_dpc;
  ADAPTER_EXTENSION* adapter;
  KSPIN_LOCK lock;  // in-stack queued; guards queues
  LIST_ENTRY queues;
  ULONG counter_limit;
  ULONG cqe_step_limit;
  ULONG index;
  USHORT notify_key;
  GROUP_AFFINITY affinity;
};

struct ADAPTER_EXTENSION {
  PPORT_CONFIGURATION_INFORMATION config;
  ULONG cpu_count;
  PULONG cpu_node;
  PDEVICE_OBJECT adapter_object;
  PDEVICE_OBJECT physical_object;
  DG_RECORD dgs[kMaxDriveGroups];
  ULONG last_control;
  CPU_BLOCK* blocks;
  ULONG block_count;
  ULONG counter_limit;
  ULONG cqe_step_limit;
  ULONG retry_interval;
  SCSI_WMILIB_CONTEXT wmi;
  volatile ULONG fw_revision;
  volatile UCHAR removed;
  volatile UCHAR draining;
  volatile ULONG polling;
  ULONG adaptive_mode;
  volatile ULONG timer_type;  // 1 idle, 2 busy
  ULONG64 busy_interval;
  ULONG64 idle_period;
  ULONG64 idle_tolerance;
  PEX_TIMER busy_timer;
  PEX_TIMER idle_timer;
  EXT_SET_PARAMETERS busy_parameters;
  EXT_SET_PARAMETERS idle_parameters;
  volatile LONGLONG last_submit;
  volatile LONGLONG last_read;
  LONGLONG frequency;
  ULONG busy_io_step;
  volatile LONG vd_count;
  volatile LONG dg_count;
  volatile LONG unit_start_guard;
  volatile LONG inflight;
  // Which unit holds the unit-start guard: its key + 1, 0 for none.
  volatile LONG unit_start_holder;
  // Serialises the control requests (a synchronization event, signalled when free).
  KEVENT control_lock;
  // Polling DPCs queued or running; the release waits for them before the blocks go.
  volatile LONG queued_dpcs;
};

// The request context in the SRB extension, zeroed for every request.
struct SRB_EXT {
  ULONG type;  // kTypeRequest
  LIST_ENTRY link;
  ULONG cpu_arrival;
  ULONG cpu_submit;
  ULONG queue_index;
  CPU_BLOCK* block;
  ULONG pool_index;
  ADAPTER_EXTENSION* adapter;
  PVOID srb;
  DG_RECORD* dg;
  VD_RECORD* vd;
  ULONG data_length;
  PUCHAR data;
  PUCHAR cdb;
  ULONG cdb_length;
  ULONG data_pages;
  ULONG pool_pages_held;
  PVOID pool_pages[kMaxPoolPages];
  UCHAR is_write;
  UCHAR is_flush;
  UCHAR bounced;
  USHORT queue_id;
  LONGLONG arrival;
  LONGLONG completion;
  UCHAR sqe[64];
  ULONG submissions;
  UCHAR range_wait;
  UCHAR retry;
  ULONG64 dg_lba;
  ULONG block_count;
  // Set while the request holds one count in its queue, its drive and the adapter.
  volatile UCHAR counted;
  USHORT cid;
  UCHAR path;
  UCHAR target;
  UCHAR lun;
  SCSIWMI_REQUEST_CONTEXT wmi_request;
};

// The queue of a link in a block's queue list.
inline DG_QUEUE* QueueOfLink(LIST_ENTRY* link) { return reinterpret_cast<DG_QUEUE*>(link); }

// --- the miniport's entries (StorPort calls them) ----------------------------------------------

extern "C" {
ULONG DriverEntry(PVOID driver_object, PVOID registry_path);
}
ULONG LumportFindAdapter(PVOID device_extension, PVOID hw_context, PVOID bus_information, PVOID lower_device,
                         PCHAR argument_string, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again);
BOOLEAN LumportInitialize(PVOID device_extension);
BOOLEAN LumportPassiveInitialize(PVOID device_extension);
BOOLEAN LumportStartIo(PVOID device_extension, PSCSI_REQUEST_BLOCK srb);
BOOLEAN LumportResetBus(PVOID device_extension, ULONG path_id);
SCSI_ADAPTER_CONTROL_STATUS LumportAdapterControl(PVOID device_extension, SCSI_ADAPTER_CONTROL_TYPE type,
                                                  PVOID parameters);
SCSI_UNIT_CONTROL_STATUS LumportUnitControl(PVOID device_extension, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
VOID LumportFreeAdapterResources(PVOID device_extension);
VOID LumportProcessServiceRequest(PVOID device_extension, PVOID irp);
VOID LumportCompleteServiceIrp(PVOID device_extension);

// --- set-up (DevExtInit) -------------------------------------------------------------------------

BOOLEAN SetupDeviceExtension(ADAPTER_EXTENSION* adapter);
VOID FreeDeviceExtension(ADAPTER_EXTENSION* adapter);
VOID SetTuningDefaults(ADAPTER_EXTENSION* adapter);
VOID ReadTuningValues(ADAPTER_EXTENSION* adapter);
// The processors, their nodes and the per-processor blocks, with the tuning values read.
BOOLEAN SetupProcessorBlocks(ADAPTER_EXTENSION* adapter);
BOOLEAN SetupPollTimers(ADAPTER_EXTENSION* adapter);
VOID SwitchPollTimer(ADAPTER_EXTENSION* adapter, ULONG type);
VOID CancelPollTimers(ADAPTER_EXTENSION* adapter);
VOID DeletePollTimers(ADAPTER_EXTENSION* adapter);
VOID LumportWmiInit(ADAPTER_EXTENSION* adapter);
UCHAR LumportWmiSrb(SRB_EXT* ext);

// --- control requests (kavri_ioctls) --------------------------------------------------------------

NTSTATUS kavri_create_dg(ADAPTER_EXTENSION* adapter, const UCHAR* payload);
NTSTATUS kavri_destroy_dg(ADAPTER_EXTENSION* adapter, ULONG dg_id);
NTSTATUS kavri_create_vd(ADAPTER_EXTENSION* adapter, const UCHAR* payload);
NTSTATUS kavri_destroy_vd(ADAPTER_EXTENSION* adapter, ULONG key);
NTSTATUS kavri_pause_vd(ADAPTER_EXTENSION* adapter, ULONG key);
NTSTATUS kavri_resume_vd(ADAPTER_EXTENSION* adapter, ULONG64 key_and_flag);
NTSTATUS kavri_check_vd(ADAPTER_EXTENSION* adapter, ULONG key);
NTSTATUS kavri_destroy_all(ADAPTER_EXTENSION* adapter);
NTSTATUS kavri_reset_dg(ADAPTER_EXTENSION* adapter, ULONG dg_id);
NTSTATUS GetObjectDgVdId(PDEVICE_OBJECT device_object, PULONG key);
// Parses the location text of a unit ("... Target Id 2, LUN 5"); false without both.
BOOLEAN ParseDgVdId(const WCHAR* text, ULONG length, PULONG key);
// Frees the unit-start guard when `key` holds it (READ CAPACITY, deletion).
VOID ReleaseUnitStartGuard(ADAPTER_EXTENSION* adapter, ULONG key);

// --- SCSI (ScsiHandler) -----------------------------------------------------------------------------

UCHAR SrbExecuteScsi(SRB_EXT* ext);
UCHAR SrbHandleInquiry(SRB_EXT* ext);
UCHAR SrbHandleModeSense6(SRB_EXT* ext);
UCHAR SrbHandleModeSense10(SRB_EXT* ext);
UCHAR SrbHandleRequestSense(SRB_EXT* ext);
UCHAR SrbHandleReadCapacity10(SRB_EXT* ext);
UCHAR SrbHandleReadCapacity16(SRB_EXT* ext);
UCHAR SrbHandleReadWrite(SRB_EXT* ext);
UCHAR SrbHandleFirmware(SRB_EXT* ext);

// --- completion (SrbCompletion) -----------------------------------------------------------------------

VOID CompleteSrbBySrbStatus(SRB_EXT* ext, UCHAR status);
UCHAR NvmeStatusToSrbStatus(USHORT status);
VOID ReturnPoolPages(SRB_EXT* ext);

// --- submission and polling (PrpTranslate, DgCompletion) --------------------------------------------

BOOLEAN BuildPrpForIo(SRB_EXT* ext, PULONG64 prp1, PULONG64 prp2);
// false when the library gives no memory or doorbells for it.
BOOLEAN SetupDgQueue(DG_RECORD* dg, DG_QUEUE* queue, ULONG index);
UCHAR SubmitNvmeCommand(SRB_EXT* ext, DG_QUEUE* queue, BOOLEAN forced);
UCHAR DoDirectIo(SRB_EXT* ext);
ULONG PollDgCplQueue(DG_QUEUE* queue, ULONG limit);
ULONG PollCpuCplQueues(CPU_BLOCK* block, ULONG limit);
VOID CplNotifyCallback(PVOID context, PVOID reserved, ULONG argument);
VOID CplNotifyDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
VOID CplTimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
VOID PollTimerCallback(PEX_TIMER timer, PVOID context);
BOOLEAN CompleteCqe(SRB_EXT* ext, USHORT status);
VOID DrainQueuesOfUnit(ADAPTER_EXTENSION* adapter, UCHAR path, UCHAR target, UCHAR lun, UCHAR status);
// Empties every slot of a drive group's queues (a reset): requests complete with bus reset,
// tombstones give their pages back.
VOID DropQueueSlots(DG_QUEUE* queue);
// Takes the request's counts once, gives them back once.
VOID TakeInflight(SRB_EXT* ext, DG_QUEUE* queue);
VOID ReleaseInflight(SRB_EXT* ext, DG_QUEUE* queue);
