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
inline constexpr ULONG kWbEntries = 4096;
inline constexpr LONG kWbInflightLimit = 952;
// Words of the range-lock bitmap a transfer of at most 512 blocks touches.
inline constexpr ULONG kMaxLockRecords = 18;
inline constexpr ULONG kBitmapWords = 0x800000;
// An untagged request (SHUTDOWN, FLUSH) uses the tag no tagged request of a unit has.
inline constexpr ULONG kUntaggedCidTag = 0x7FF;

enum : ULONG { kStateFree = 0, kStateCreating = 1, kStateActive = 2, kStateDeleting = 3 };

// The first word of a queue entry (opcode, flags, CID) is the one word both sides change once
// the entry is in the queue: the engine sets kSqeTaken in it when it takes the entry, a bus
// reset sets kSqeWithdrawn in one it takes back, each by compare-and-swap, so exactly one of
// them wins. A withdrawn entry moves no data; the engine still completes it, and its CID stays
// reserved until then.
inline constexpr ULONG kSqeTaken = 0x0400;
inline constexpr ULONG kSqeWithdrawn = 0x0800;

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
struct WB_ENTRY;

// The link of a retry-list entry: a request (kTypeRequest) or a write-back entry.
struct RETRY_LINK {
  SLIST_ENTRY entry;
  ULONG type;
  PVOID owner;
};

// A drive's range locks: bit (b & 31) of word ((b >> 5) & mask) for block b. The bitmap
// stays until the drive is gone and its last entry has let go of its locks.
struct RANGE_BITMAP {
  volatile LONG words[kBitmapWords];
  ULONG word_count;
  ULONG word_mask;
  volatile LONG references;
};

struct RANGE_LOCK {
  volatile LONG* word;
  ULONG mask;
};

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
  // The write-back entry of each CID 0x4000 | index.
  WB_ENTRY* volatile wb_slots[kWbEntries];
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
  RANGE_BITMAP* volatile range_locks;
  volatile ULONG paused;
  KSPIN_LOCK flush_lock;
  LIST_ENTRY flush_list;  // guarded by flush_lock
  volatile LONG pending_flushes;
  volatile ULONG state;
  volatile ULONG wb_fault;
  volatile LONG direct_inflight;
  volatile LONG wb_inflight;
  // Counts creations: entries and requests of an earlier drive of this id are told apart.
  volatile ULONG generation;
  // A flush found its queue full: the next retry pass issues it.
  volatile LONG flush_stalled;
  // Requests in HwStartIo that found the drive active and have not yet placed their command
  // (a queue slot, a retry list, the flush list) or completed: a deletion waits for none.
  volatile LONG starting;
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
  // Requests and write-back entries to submit again; a push goes to lists[0] when the
  // selector is 1, else to lists[1].
  SLIST_HEADER retry_lists[2];
  volatile ULONG retry_selector;
  volatile UCHAR retry_run;
  LONGLONG retry_wait;
  GROUP_AFFINITY affinity;
  PVOID retry_thread;
  KEVENT retry_event;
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
  // Bus resets and deletions under way: the retry threads start no pass meanwhile.
  volatile LONG draining;
  // Retry passes under way; entries in the retry lists.
  volatile LONG retry_passes;
  volatile LONG retry_listed;
  volatile UCHAR retry_threads;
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
  // MODE SELECT requests whose cache switch runs in a work item.
  KSPIN_LOCK switch_lock;
  LIST_ENTRY switches;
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
  // The SQ entry of its last submission.
  USHORT sq_slot;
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
  ULONG vd_generation;
  RETRY_LINK retry_link;
  SCSIWMI_REQUEST_CONTEXT wmi_request;
};

// One write-back write: acknowledged once its data sit in its pages and its command is
// queued; CID 0x4000 | index.
struct WB_ENTRY {
  ULONG type;  // kTypeWriteBack
  RETRY_LINK free_link;
  volatile UCHAR in_use;
  USHORT index;
  USHORT cid;
  UCHAR path;
  UCHAR target;
  UCHAR lun;
  UCHAR sqe[64];
  UCHAR final_status;
  DG_RECORD* dg;
  VD_RECORD* vd;
  ULONG vd_generation;
  RANGE_BITMAP* bitmap;
  ULONG64 dg_lba;
  ULONG block_count;
  ULONG cpu;
  ULONG queue_index;
  CPU_BLOCK* block;
  USHORT queue_id;
  ULONG submissions;
  ULONG pool_index;
  ULONG data_pages;
  ULONG pool_pages_held;
  PVOID pool_pages[kMaxPoolPages];
  RANGE_LOCK locks[kMaxLockRecords];
  ULONG lock_count;
  // Given up (its drive deleted while the engine held it): its entry only frees it.
  volatile UCHAR given_up;
  // Holds one count in its queue; one in its drive's write-back count and the adapter's.
  volatile UCHAR counted;
  volatile UCHAR counted_drive;
  LONGLONG start;
  LONGLONG end;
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

// --- write-back cache and retries (WriteBackCache) ---------------------------------------------

VOID InitWriteBackPool();
ULONG FreeWriteBackEntries();
BOOLEAN WriteBackApplies(SRB_EXT* ext);
UCHAR DoWriteBackIo(SRB_EXT* ext);
BOOLEAN RangeLockAcquire(RANGE_BITMAP* bitmap, ULONG64 block, ULONG count, RANGE_LOCK* records, PULONG record_count);
BOOLEAN RangeLockTest(RANGE_BITMAP* bitmap, ULONG64 block, ULONG count);
VOID RangeLockRelease(RANGE_LOCK* records, ULONG count);
RANGE_BITMAP* AllocRangeBitmap();
// Drops one reference; the last frees the bitmap.
VOID PutRangeBitmap(RANGE_BITMAP* bitmap);
UCHAR SubmitNvmeCommand_WB(WB_ENTRY* entry, DG_QUEUE* queue, BOOLEAN forced);
BOOLEAN CompleteRequest_WB(WB_ENTRY* entry, USHORT status);
VOID PushRetry(CPU_BLOCK* block, RETRY_LINK* link);
// Completions free ranges, pages and queue room: the retry threads with entries look again.
VOID WakeRetryThreads(ADAPTER_EXTENSION* adapter);
BOOLEAN StartRetryThreads(ADAPTER_EXTENSION* adapter);
VOID StopRetryThreads(ADAPTER_EXTENSION* adapter);
VOID ThreadDoRetry(PVOID context);
VOID GiveupAllRetryList(ADAPTER_EXTENSION* adapter);
// The drive's entries: requests complete with `status`, write-back entries are given up;
// the number of write-back entries given up.
ULONG GiveupRetryListByVD(ADAPTER_EXTENSION* adapter, VD_RECORD* vd);
// Gives up the unit's write-back entries the engine holds; the number given up.
ULONG DrainWriteBackSlots(DG_QUEUE* queue, UCHAR path, UCHAR target, UCHAR lun);
// A group reset: the engine dropped the commands; entries are submitted again (given-up
// ones go back to the free list).
VOID ResubmitWriteBackSlots(DG_QUEUE* queue);
VOID BeginDraining(ADAPTER_EXTENSION* adapter);
VOID EndDraining(ADAPTER_EXTENSION* adapter);

// --- cache switch and flushes (InternalIoCtl) -----------------------------------------------------

UCHAR SrbHandleModeSelect(SRB_EXT* ext);
UCHAR VwcSwitch(SRB_EXT* ext, UCHAR wce);
UCHAR BroadcastSetVWCCmd(ULONG dg_id, UCHAR wce);
// A bus reset: MODE SELECT requests whose switch still runs complete with `status`.
VOID CompleteSwitches(ADAPTER_EXTENSION* adapter, UCHAR status);
UCHAR QueueFlush(SRB_EXT* ext);
VOID IssueNextFlush(VD_RECORD* vd);
VOID CompleteFlush(SRB_EXT* ext, USHORT status);
VOID DrainFlushList(VD_RECORD* vd, UCHAR status);
VOID DrainAllFlushLists(ADAPTER_EXTENSION* adapter, UCHAR status);
// Issues the flushes that found their queue full.
VOID IssueStalledFlushes(ADAPTER_EXTENSION* adapter);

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
// Logs that `queue` has no room for another command.
void WarnQueueFull(const DG_QUEUE* queue);
// With the queue's lock held and a free slot at its tail: copies the 64-byte `sqe` there,
// moves the tail to `next` and rings the tail doorbell.
void PlaceSqe(ADAPTER_EXTENSION* adapter, DG_QUEUE* queue, const void* sqe, USHORT next);
UCHAR DoDirectIo(SRB_EXT* ext);
ULONG PollDgCplQueue(DG_QUEUE* queue, ULONG limit);
ULONG PollCpuCplQueues(CPU_BLOCK* block, ULONG limit);
VOID CplNotifyCallback(PVOID context, PVOID reserved, ULONG argument);
VOID CplNotifyDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
VOID CplTimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
VOID PollTimerCallback(PEX_TIMER timer, PVOID context);
BOOLEAN CompleteCqe(SRB_EXT* ext, USHORT status);
// The number of the unit's write-back writes given up (a drive that goes).
ULONG DrainQueuesOfUnit(ADAPTER_EXTENSION* adapter, UCHAR path, UCHAR target, UCHAR lun, UCHAR status);
// Empties every slot of a drive group's queues (a reset): requests complete with bus reset,
// tombstones give their pages back.
VOID DropQueueSlots(DG_QUEUE* queue);
// Takes the request's counts once, gives them back once.
VOID TakeInflight(SRB_EXT* ext, DG_QUEUE* queue);
VOID ReleaseInflight(SRB_EXT* ext, DG_QUEUE* queue);
BOOLEAN BuildPrpForRetryIo(SRB_EXT* ext, PULONG64 prp1, PULONG64 prp2);
// Copies `length` bytes into DMA-pool pages of `pool_index` and builds PRP1/PRP2 over them
// (a list page past two pages); the pages go to `pages`, their count to *held.
BOOLEAN BuildBouncedPrp(ULONG pool_index, const UCHAR* data, ULONG length, BOOLEAN copy_in, PVOID* pages,
                        PULONG held, PULONG data_pages, PULONG64 prp1, PULONG64 prp2);
// Pushes the request onto its block's retry list (pages returned); false when its drive is
// not active.
BOOLEAN QueueForRetry(SRB_EXT* ext);
BOOLEAN RetryDirectIo(SRB_EXT* ext);
// The drive of the request is the one it arrived for and is active.
BOOLEAN RequestDriveActive(const SRB_EXT* ext);
VOID FillIoSqe(SRB_EXT* ext, ULONG64 prp1, ULONG64 prp2);
