#pragma once

// The kernel services and the StorPort calls that the virtual miniport makes, as the
// driver kit names them, with x64 layouts; implemented by the simulated kernel
// (sim/storport/kernel.h) and the simulated StorPort (sim/storport/adapter.h). Kernel code
// reaches this through port/storport.h. The rest comes with this header: the I/O
// manager's objects (io.h), request blocks (srb.h), StorPort's records and calls
// (miniport.h) and the SCSI WMI library (scsiwmi.h); include this one, not those.
//
// Levels are checked: a call made at a level its documentation forbids, a spin lock
// released at the wrong level, or a level lowered above itself ends the process with the
// reason (a bug check).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sim/storport/ntdef.h"

// --- levels and processors ------------------------------------------------------------------

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

using KAFFINITY = ULONG_PTR;
inline constexpr USHORT ALL_PROCESSOR_GROUPS = 0xFFFF;

struct PROCESSOR_NUMBER {
  USHORT Group;
  UCHAR Number;
  UCHAR Reserved;
};
using PPROCESSOR_NUMBER = PROCESSOR_NUMBER*;
static_assert(sizeof(PROCESSOR_NUMBER) == 4);

struct GROUP_AFFINITY {
  KAFFINITY Mask;
  USHORT Group;
  USHORT Reserved[3];
};
using PGROUP_AFFINITY = GROUP_AFFINITY*;
static_assert(sizeof(GROUP_AFFINITY) == 16);

enum LOGICAL_PROCESSOR_RELATIONSHIP : int32_t {
  RelationProcessorCore = 0,
  RelationNumaNode = 1,
  RelationCache = 2,
  RelationProcessorPackage = 3,
  RelationGroup = 4,
  RelationAll = 0xFFFF,
};

struct NUMA_NODE_RELATIONSHIP {
  ULONG NodeNumber;
  UCHAR Reserved[18];
  USHORT GroupCount;
  GROUP_AFFINITY GroupMask;
};
static_assert(sizeof(NUMA_NODE_RELATIONSHIP) == 40 && offsetof(NUMA_NODE_RELATIONSHIP, GroupMask) == 24);

// The record KeQueryLogicalProcessorRelationship fills; only the NUMA node relation here.
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
  LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
  ULONG Size;
  union {
    NUMA_NODE_RELATIONSHIP NumaNode;
    UCHAR Reserved[72];
  };
};
using PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX = SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*;
static_assert(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, NumaNode) == 8);

extern "C" {

KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
VOID KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();

// Processors of all groups (ALL_PROCESSOR_GROUPS) or of one group.
ULONG KeQueryActiveProcessorCountEx(USHORT group_number);
ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER number);
NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PPROCESSOR_NUMBER number);
// RelationNumaNode only; *length in, the bytes needed or written out.
NTSTATUS KeQueryLogicalProcessorRelationship(PPROCESSOR_NUMBER processor, LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                             PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX information, PULONG length);

// --- time ---------------------------------------------------------------------------------

// 100-ns ticks of the machine's uptime; the frequency is 10 MHz.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);

using KPROCESSOR_MODE = CHAR;
inline constexpr KPROCESSOR_MODE KernelMode = 0;

// interval: negative = relative, in 100 ns (positive absolute times are not supported).
// At most APC level.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE wait_mode, BOOLEAN alertable, PLARGE_INTEGER interval);

}  // extern "C"

// --- spin locks -----------------------------------------------------------------------------

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

struct KSPIN_LOCK_QUEUE {
  KSPIN_LOCK_QUEUE* volatile Next;
  PKSPIN_LOCK volatile Lock;
};
struct KLOCK_QUEUE_HANDLE {
  KSPIN_LOCK_QUEUE LockQueue;
  KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;
static_assert(sizeof(KLOCK_QUEUE_HANDLE) == 24);

extern "C" {

VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
// Raise to dispatch level and spin; at most dispatch level.
VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);

}  // extern "C"

// --- DPCs -----------------------------------------------------------------------------------

struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = VOID (*)(KDPC* dpc, PVOID deferred_context, PVOID system_argument1,
                                    PVOID system_argument2);

struct SINGLE_LIST_ENTRY {
  SINGLE_LIST_ENTRY* Next;
};

// Fields as the kernel has them; the simulated kernel keeps the target processor's index
// in Number (+1, 0 meaning "the processor that queues it") and whether the DPC is queued
// in DpcData.
struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  volatile USHORT Number;
  SINGLE_LIST_ENTRY DpcListEntry;
  KAFFINITY ProcessorHistory;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;
};
static_assert(sizeof(KDPC) == 64 && offsetof(KDPC, DeferredRoutine) == 24);

enum KDPC_IMPORTANCE : int32_t { LowImportance = 0, MediumImportance = 1, HighImportance = 2 };

struct KDPC_WATCHDOG_INFORMATION {
  ULONG DpcTimeLimit;
  ULONG DpcTimeCount;
  ULONG DpcWatchdogLimit;
  ULONG DpcWatchdogCount;
  ULONG Reserved;
};
using PKDPC_WATCHDOG_INFORMATION = KDPC_WATCHDOG_INFORMATION*;
static_assert(sizeof(KDPC_WATCHDOG_INFORMATION) == 20);

extern "C" {

VOID KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
NTSTATUS KeSetTargetProcessorDpcEx(PKDPC dpc, PPROCESSOR_NUMBER number);
VOID KeSetImportanceDpc(PKDPC dpc, KDPC_IMPORTANCE importance);
// TRUE when queued, FALSE when it already was. High importance goes to the front.
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID system_argument1, PVOID system_argument2);
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);
// The running DPC's watchdog budget: DpcWatchdogCount falls from DpcWatchdogLimit as the
// budget is used (the simulated kernel's Kernel::set_watchdog_spent). At dispatch level.
NTSTATUS KeQueryDpcWatchdogInformation(PKDPC_WATCHDOG_INFORMATION information);

}  // extern "C"

// --- events and waits ---------------------------------------------------------------------

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};

struct DISPATCHER_HEADER {
  UCHAR Type;  // 0 notification event, 1 synchronization event, 6 thread (here)
  UCHAR Signalling;
  UCHAR Size;
  UCHAR Reserved1;
  volatile LONG SignalState;
  LIST_ENTRY WaitListHead;
};
static_assert(sizeof(DISPATCHER_HEADER) == 24);

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

enum EVENT_TYPE : int32_t { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON : int32_t { Executive = 0 };
using KPRIORITY = LONG;
inline constexpr KPRIORITY IO_NO_INCREMENT = 0;

extern "C" {

VOID KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
VOID KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);
// An event or a thread object. timeout: null waits for ever; negative is relative, in
// 100 ns; 0 only tests. STATUS_SUCCESS or STATUS_TIMEOUT. A wait that may block needs at
// most APC level, a test at most dispatch level. A timed wait ends when the machine clock
// reaches its deadline; on a machine in virtual time the waiter does not move the clock.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);

}  // extern "C"

// --- timers ---------------------------------------------------------------------------------

struct EX_TIMER;
using PEX_TIMER = EX_TIMER*;
using PEXT_CALLBACK = VOID (*)(PEX_TIMER timer, PVOID context);
using PEXT_DELETE_CALLBACK = VOID (*)(PVOID context);
inline constexpr ULONG EX_TIMER_HIGH_RESOLUTION = 0x4;
inline constexpr ULONG EX_TIMER_NO_WAKE = 0x8;

struct EXT_SET_PARAMETERS {
  ULONG Version;
  ULONG Reserved;
  LONGLONG NoWakeTolerance;
};
using PEXT_SET_PARAMETERS = EXT_SET_PARAMETERS*;
static_assert(sizeof(EXT_SET_PARAMETERS) == 16);

struct EXT_CANCEL_PARAMETERS {
  ULONG Version;
  ULONG Reserved;
  ULONGLONG Reserved1[4];
};
using PEXT_CANCEL_PARAMETERS = EXT_CANCEL_PARAMETERS*;

struct EXT_DELETE_PARAMETERS {
  ULONG Version;
  ULONG Reserved;
  PEXT_DELETE_CALLBACK DeleteCallback;
  PVOID DeleteContext;
};
using PEXT_DELETE_PARAMETERS = EXT_DELETE_PARAMETERS*;

inline VOID ExInitializeSetTimerParameters(PEXT_SET_PARAMETERS parameters) { *parameters = EXT_SET_PARAMETERS{}; }

extern "C" {

// The callback runs at dispatch level, on processor 0, when the machine clock reaches the
// due time and then every period. Null when the fault plan fails "ExAllocateTimer".
PEX_TIMER ExAllocateTimer(PEXT_CALLBACK callback, PVOID context, ULONG attributes);
// due_time: 0 now, negative relative (100 ns); period 0: once. TRUE when the timer was set
// before (this cancels it).
BOOLEAN ExSetTimer(PEX_TIMER timer, LONGLONG due_time, LONGLONG period, PEXT_SET_PARAMETERS parameters);
// TRUE when it was set. A callback already on its way still runs.
BOOLEAN ExCancelTimer(PEX_TIMER timer, PEXT_CANCEL_PARAMETERS parameters);
// With wait (at most APC level), returns after every callback of the timer has returned.
BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN cancel, BOOLEAN wait, PEXT_DELETE_PARAMETERS parameters);

}  // extern "C"

// --- system threads -------------------------------------------------------------------------

using HANDLE = void*;
using PHANDLE = HANDLE*;
using ACCESS_MASK = ULONG;
inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x100000;
using PKSTART_ROUTINE = VOID (*)(PVOID context);
struct OBJECT_ATTRIBUTES;
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;
struct CLIENT_ID;
using PCLIENT_ID = CLIENT_ID*;
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
struct OBJECT_HANDLE_INFORMATION;
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

extern "C" {

extern POBJECT_TYPE* PsThreadType;

// A thread of the simulated kernel at passive level; *handle until ZwClose. At passive
// level. Fails when the fault plan fails "PsCreateSystemThread".
NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG access, POBJECT_ATTRIBUTES attributes, HANDLE process,
                              PCLIENT_ID client_id, PKSTART_ROUTINE routine, PVOID context);
// Ends the calling system thread.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS status);
// The thread object of a thread handle, referenced (one ObDereferenceObject each).
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION information);
LONG_PTR ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);
// Binds the calling thread to the one processor of the affinity (its lowest bit); at most
// APC level. The previous affinity goes to *previous when given.
VOID KeSetSystemGroupAffinityThread(PGROUP_AFFINITY affinity, PGROUP_AFFINITY previous);
VOID KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY previous);

}  // extern "C"

// --- pool -----------------------------------------------------------------------------------

enum POOL_TYPE : int32_t { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

extern "C" {

// Zero-filled here (the kernel promises nothing); 16-byte aligned. Non-paged pool at most
// dispatch level, paged pool at most APC level. Null when the fault plan fails
// "ExAllocatePoolWithTag" or "ExAllocatePoolWithTag <tag>".
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// The tag must be the allocation's; freeing what is not allocated stops the system.
VOID ExFreePoolWithTag(PVOID p, ULONG tag);
VOID ExFreePool(PVOID p);

}  // extern "C"

// A pool tag as kernel code writes it: 'CPUN' reads "CPUN" in a dump.
inline constexpr ULONG pool_tag(const char (&t)[5]) {
  return ULONG(uint8_t(t[0])) | ULONG(uint8_t(t[1])) << 8 | ULONG(uint8_t(t[2])) << 16 | ULONG(uint8_t(t[3])) << 24;
}

// --- debug output -------------------------------------------------------------------------

extern "C" {

// Every message goes to the simulated kernel's capture and to <root>/sim/lumport.log.
ULONG DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...) __attribute__((format(printf, 3, 4)));

}  // extern "C"

// --- interlocked operations and lists -----------------------------------------------------

template <typename T>
inline T kernel_atomic_exchange(volatile T* target, T value) {
  return std::atomic_ref<T>(const_cast<T&>(*target)).exchange(value, std::memory_order_seq_cst);
}

inline LONG InterlockedIncrement(volatile LONG* target) {
  return std::atomic_ref<LONG>(const_cast<LONG&>(*target)).fetch_add(1) + 1;
}
inline LONG InterlockedDecrement(volatile LONG* target) {
  return std::atomic_ref<LONG>(const_cast<LONG&>(*target)).fetch_sub(1) - 1;
}
inline LONG InterlockedExchange(volatile LONG* target, LONG value) { return kernel_atomic_exchange(target, value); }
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
  return std::atomic_ref<LONG>(const_cast<LONG&>(*target)).fetch_add(value);
}
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  std::atomic_ref<LONG>(const_cast<LONG&>(*target)).compare_exchange_strong(comparand, exchange);
  return comparand;
}
inline LONG InterlockedOr(volatile LONG* target, LONG value) {
  return std::atomic_ref<LONG>(const_cast<LONG&>(*target)).fetch_or(value);
}
inline LONG InterlockedAnd(volatile LONG* target, LONG value) {
  return std::atomic_ref<LONG>(const_cast<LONG&>(*target)).fetch_and(value);
}
inline LONG64 InterlockedOr64(volatile LONG64* target, LONG64 value) {
  return std::atomic_ref<LONG64>(const_cast<LONG64&>(*target)).fetch_or(value);
}
inline LONG64 InterlockedAnd64(volatile LONG64* target, LONG64 value) {
  return std::atomic_ref<LONG64>(const_cast<LONG64&>(*target)).fetch_and(value);
}
inline LONG64 InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange, LONG64 comparand) {
  std::atomic_ref<LONG64>(const_cast<LONG64&>(*target)).compare_exchange_strong(comparand, exchange);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return std::atomic_ref<PVOID>(const_cast<PVOID&>(*target)).exchange(value);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
  std::atomic_ref<PVOID>(const_cast<PVOID&>(*target)).compare_exchange_strong(comparand, exchange);
  return comparand;
}

struct alignas(16) SLIST_ENTRY {
  SLIST_ENTRY* Next;
};
using PSLIST_ENTRY = SLIST_ENTRY*;

// The simulated kernel keeps the first entry in Alignment and the depth in Region.
union alignas(16) SLIST_HEADER {
  struct {
    ULONGLONG Alignment;
    ULONGLONG Region;
  } s;
};
using PSLIST_HEADER = SLIST_HEADER*;
static_assert(sizeof(SLIST_HEADER) == 16 && sizeof(SLIST_ENTRY) == 16);

extern "C" {

VOID InitializeSListHead(PSLIST_HEADER head);
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);  // the previous first entry
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head);  // the whole chain, newest first
USHORT QueryDepthSList(PSLIST_HEADER head);

}  // extern "C"

// --- the rest of the kit --------------------------------------------------------------------

#include "sim/storport/io.h"
#include "sim/storport/srb.h"
#include "sim/storport/miniport.h"
#include "sim/storport/scsiwmi.h"
