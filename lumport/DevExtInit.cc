// The adapter's device extension: tuning values, processors and their nodes, the
// per-processor blocks, and the two polling timers.

#include <string.h>

#include "lumport/lumport.h"

static constexpr char kLogFile[] = "DevExtInit";

static constexpr ULONG kNodeTag = pool_tag("CPUN");
static constexpr ULONG kBlockTag = pool_tag("DPCT");
static constexpr ULONG kIdlePeriod = 20000;  // 2 ms in 100 ns

// A DWORD value of the driver's parameters; false when absent.
static BOOLEAN ReadDword(ADAPTER_EXTENSION* adapter, const char* name, PULONG value) {
  ULONG length = sizeof(ULONG);
  PUCHAR buffer = StorPortAllocateRegistryBuffer(adapter, &length);
  if (buffer == nullptr) return false;
  // `read` goes in as the size of the buffer and comes back as the size of the value found. A
  // value that is not exactly four bytes long counts as absent.
  ULONG read = length;
  const BOOLEAN found = StorPortRegistryRead(adapter, reinterpret_cast<PUCHAR>(const_cast<char*>(name)), 1,
                                             MINIPORT_REG_DWORD, buffer, &read) &&
                        read == sizeof(ULONG);
  if (found) memcpy(value, buffer, sizeof(ULONG));
  StorPortFreeRegistryBuffer(adapter, buffer);
  return found;
}

static ULONG Clamp(ULONG v, ULONG low, ULONG high) { return v < low ? low : (v > high ? high : v); }

VOID SetTuningDefaults(ADAPTER_EXTENSION* adapter) {
  adapter->counter_limit = 2240;
  adapter->cqe_step_limit = 64;
  adapter->retry_interval = 2;
  adapter->busy_io_step = 1;
  // In units of 100 ns, so 60000 is 6 ms; busy_interval in the same unit is 2 ms. retry_interval
  // is in milliseconds.
  adapter->idle_tolerance = 60000;
  adapter->busy_interval = 20000;
  adapter->adaptive_mode = 1;
}

VOID ReadTuningValues(ADAPTER_EXTENSION* adapter) {
  ULONG v;
  // The defaults go in first, so a value that is absent or unreadable simply leaves its default
  // standing.
  SetTuningDefaults(adapter);
  // Only the upper end is limited here; 0 is accepted as it is.
  if (ReadDword(adapter, "COUNTER_LIMIT", &v)) adapter->counter_limit = v > 2560 ? 2560 : v;
  // At least one entry per queue and pass, or polling would never take any.
  if (ReadDword(adapter, "CQE_STEP_LIMIT", &v)) adapter->cqe_step_limit = Clamp(v, 1, 128);
  if (ReadDword(adapter, "RETRY_INTERVAL", &v)) adapter->retry_interval = Clamp(v, 2, 500);
  if (ReadDword(adapter, "BUSY_IO_STEP", &v)) adapter->busy_io_step = Clamp(v, 1, 10);
  // The parameter is in milliseconds, limited to 2 to 10, and is stored in 100 ns units: 6 becomes
  // 60000, the same as the default.
  if (ReadDword(adapter, "IDLE_TOLERANCE", &v)) adapter->idle_tolerance = static_cast<ULONG64>(Clamp(v, 2, 10)) * 10000;
  if (ReadDword(adapter, "BUSY_INTERVAL", &v)) adapter->busy_interval = Clamp(v, 5000, 20000);
  if (ReadDword(adapter, "ADAPTIVE_MODE", &v)) adapter->adaptive_mode = v;
}

// A queued DPC carries a pointer to its block, so it is taken off the queue before the blocks are
// freed. KeRemoveQueueDpc does not wait for one that is already running; queued_dpcs is what tells
// about those. The pointers are cleared so that a second call does nothing and the polling code
// finds no blocks.
VOID FreeDeviceExtension(ADAPTER_EXTENSION* adapter) {
  if (adapter->blocks != nullptr) {
    for (ULONG i = 0; i < adapter->block_count; ++i) {
      KeRemoveQueueDpc(&adapter->blocks[i].timer_dpc);
      KeRemoveQueueDpc(&adapter->blocks[i].notify_dpc);
    }
    ExFreePoolWithTag(adapter->blocks, kBlockTag);
    adapter->blocks = nullptr;
  }
  if (adapter->cpu_node != nullptr) {
    ExFreePoolWithTag(adapter->cpu_node, kNodeTag);
    adapter->cpu_node = nullptr;
  }
}

static BOOLEAN SetupBlock(ADAPTER_EXTENSION* adapter, CPU_BLOCK* block, ULONG index, PROCESSOR_NUMBER* number) {
  // Both DPCs get their block as context and are then tied to the block's processor, so a block is
  // polled on its own processor whichever one queued the DPC. The notify DPC has high importance
  // and goes to the front of that processor's queue.
  KeInitializeDpc(&block->timer_dpc, CplTimerDpc, block);
  KeInitializeDpc(&block->notify_dpc, CplNotifyDpc, block);
  KeSetImportanceDpc(&block->notify_dpc, HighImportance);
  if (!NT_SUCCESS(KeSetTargetProcessorDpcEx(&block->timer_dpc, number)) ||
      !NT_SUCCESS(KeSetTargetProcessorDpcEx(&block->notify_dpc, number))) {
    return false;
  }
  block->adapter = adapter;
  KeInitializeSpinLock(&block->lock);
  // An empty list is a head that points to itself; the polling loops stop when they are back at
  // the head.
  block->queues.Flink = block->queues.Blink = &block->queues;
  block->counter_limit = adapter->counter_limit;
  block->cqe_step_limit = adapter->cqe_step_limit;
  block->index = index;
  // Twelve blocks share one notify group: the upper four bits are the group and the lower twelve
  // have one bit per block. Index 14 gives group 1 and bit 2, so 0x1004. SetupDgQueue builds a
  // queue's key in the same way, and the two must stay equal.
  block->notify_key = static_cast<USHORT>((index / 12) << 12 | 1u << (index % 12));
  InitializeSListHead(&block->retry_lists[0]);
  InitializeSListHead(&block->retry_lists[1]);
  block->retry_selector = 0;
  // A negative time is relative and counts in 100 ns, so the default of 2 ms becomes -20000.
  block->retry_wait = -10000 * static_cast<LONGLONG>(adapter->retry_interval);
  KeInitializeEvent(&block->retry_event, SynchronizationEvent, false);
  block->affinity.Group = number->Group;
  // The number counts within the processor group, not over the whole machine, so the shift stays
  // inside the mask.
  block->affinity.Mask = static_cast<KAFFINITY>(1) << number->Number;
  return true;
}

BOOLEAN SetupDeviceExtension(ADAPTER_EXTENSION* adapter) {
  // The order is fixed: the memset would wipe the tuning values if it came later, and the blocks
  // take copies of those values when they are set up.
  memset(adapter, 0, sizeof *adapter);
  ReadTuningValues(adapter);
  return SetupProcessorBlocks(adapter);
}

BOOLEAN SetupProcessorBlocks(ADAPTER_EXTENSION* adapter) {
  adapter->cpu_count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
  if (adapter->cpu_count == 0) return false;
  // There is a block for at most kMaxQueues processors, but the node table covers every processor,
  // also those beyond that limit.
  adapter->block_count = adapter->cpu_count < kMaxQueues ? adapter->cpu_count : kMaxQueues;
  adapter->cpu_node = static_cast<PULONG>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ULONG) * static_cast<SIZE_T>(adapter->cpu_count), kNodeTag));
  adapter->blocks = static_cast<CPU_BLOCK*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CPU_BLOCK) * static_cast<SIZE_T>(adapter->block_count), kBlockTag));
  if (adapter->cpu_node == nullptr || adapter->blocks == nullptr) {
    FreeDeviceExtension(adapter);
    return false;
  }
  memset(adapter->cpu_node, 0, sizeof(ULONG) * static_cast<SIZE_T>(adapter->cpu_count));
  memset(adapter->blocks, 0, sizeof(CPU_BLOCK) * static_cast<SIZE_T>(adapter->block_count));

  for (ULONG i = 0; i < kMaxDriveGroups; ++i) {
    adapter->dgs[i].id = i;
    adapter->dgs[i].state = kStateFree;
    adapter->dgs[i].adapter = adapter;
    for (VD_RECORD& vd : adapter->dgs[i].vds) {
      KeInitializeSpinLock(&vd.flush_lock);
      vd.flush_list.Flink = vd.flush_list.Blink = &vd.flush_list;
    }
  }
  // The event starts signalled and lets one waiter through at a time, so it works as a lock that
  // is free at first.
  KeInitializeEvent(&adapter->control_lock, SynchronizationEvent, true);
  KeInitializeSpinLock(&adapter->switch_lock);
  adapter->switches.Flink = adapter->switches.Blink = &adapter->switches;
  adapter->fw_revision = static_cast<ULONG>(KeQueryPerformanceCounter(nullptr).QuadPart / 10000);

  for (ULONG i = 0; i < adapter->cpu_count; ++i) {
    PROCESSOR_NUMBER number{};
    if (!NT_SUCCESS(KeGetProcessorNumberFromIndex(i, &number))) {
      LOG_ERROR("KeGetProcessorNumberFromIndex failed\n");
      FreeDeviceExtension(adapter);
      return false;
    }
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX info{};
    ULONG length = sizeof info;
    if (!NT_SUCCESS(KeQueryLogicalProcessorRelationship(&number, RelationNumaNode, &info, &length))) {
      LOG_ERROR("KeQueryLogicalProcessorRelationship failed\n");
      FreeDeviceExtension(adapter);
      return false;
    }
    adapter->cpu_node[i] = info.NumaNode.NodeNumber;
    // Processors beyond block_count only get their node recorded. A failure part way frees both
    // arrays, so the caller is left with no half-built state.
    if (i < adapter->block_count && !SetupBlock(adapter, &adapter->blocks[i], i, &number)) {
      FreeDeviceExtension(adapter);
      return false;
    }
  }
  return true;
}

// --- polling timers --------------------------------------------------------------------------------

VOID SwitchPollTimer(ADAPTER_EXTENSION* adapter, ULONG type) {
  // Both timers are cancelled before one is set, so no more than one of them is left running by a
  // switch. The type is stored before the timer starts, so the first callback already sees the new
  // one. Type 2 is the busy timer; other values select the idle one.
  if (LoadAcquire(&adapter->removed) || adapter->busy_timer == nullptr || adapter->idle_timer == nullptr) return;
  ExCancelTimer(adapter->busy_timer, nullptr);
  ExCancelTimer(adapter->idle_timer, nullptr);
  StoreRelease(&adapter->timer_type, type);
  if (type == 2) {
    ExSetTimer(adapter->busy_timer, 0, static_cast<LONGLONG>(adapter->busy_interval), &adapter->busy_parameters);
  } else {
    ExSetTimer(adapter->idle_timer, 0, static_cast<LONGLONG>(adapter->idle_period), &adapter->idle_parameters);
  }
}

BOOLEAN SetupPollTimers(ADAPTER_EXTENSION* adapter) {
  LARGE_INTEGER frequency;
  KeQueryPerformanceCounter(&frequency);
  // Ticks per second, which AdaptiveSwitch uses to measure one second without a submission.
  adapter->frequency = frequency.QuadPart;
  adapter->idle_period = kIdlePeriod;
  ExInitializeSetTimerParameters(&adapter->busy_parameters);
  ExInitializeSetTimerParameters(&adapter->idle_parameters);
  adapter->idle_parameters.NoWakeTolerance = static_cast<LONGLONG>(adapter->idle_tolerance);
  adapter->busy_timer = ExAllocateTimer(PollTimerCallback, adapter, EX_TIMER_HIGH_RESOLUTION);
  adapter->idle_timer = ExAllocateTimer(PollTimerCallback, adapter, EX_TIMER_NO_WAKE);
  // Either allocation may have failed alone; DeletePollTimers accepts a null timer and frees the
  // other.
  if (adapter->busy_timer == nullptr || adapter->idle_timer == nullptr) {
    DeletePollTimers(adapter);
    return false;
  }
  // Adaptive mode begins with the idle timer and moves to the busy one when requests come in.
  // Without it the busy timer runs from the start, and the callback never switches.
  SwitchPollTimer(adapter, adapter->adaptive_mode != 0 ? 1 : 2);
  return true;
}

// Cancelling does not wait for a callback that is already running; DeletePollTimers does.
VOID CancelPollTimers(ADAPTER_EXTENSION* adapter) {
  if (adapter->busy_timer != nullptr) ExCancelTimer(adapter->busy_timer, nullptr);
  if (adapter->idle_timer != nullptr) ExCancelTimer(adapter->idle_timer, nullptr);
}

VOID DeletePollTimers(ADAPTER_EXTENSION* adapter) {
  CancelPollTimers(adapter);
  // The two true arguments cancel the timer and wait for a running callback, which still uses the
  // adapter. For that reason this must not be called from the callback itself.
  if (adapter->busy_timer != nullptr) ExDeleteTimer(adapter->busy_timer, true, true, nullptr);
  if (adapter->idle_timer != nullptr) ExDeleteTimer(adapter->idle_timer, true, true, nullptr);
  adapter->busy_timer = nullptr;
  adapter->idle_timer = nullptr;
}
