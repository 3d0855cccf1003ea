// The drive-group and virtual-drive control requests that the management service sends
// through the RAID driver as miniport service requests.

#include <string.h>

#include "lumport/lumport.h"

// Carries out control requests that make, remove, pause, resume, reset and check drive groups and
// their virtual drives. LumportProcessServiceRequest checks the IRP and the 8-byte head of its
// buffer, takes control_lock, and lets Dispatch compare the payload length with what the private
// code needs before the matching kavri_ function runs. Records live in fixed arrays and go from
// free to creating to active to deleting and back; the compare-and-swap that leaves the free or
// active state claims the record, and its fields are filled or torn down only after that. A group
// has to be active before a drive can be made in it, and its drives have to be gone before it can
// go.
static constexpr char kLogFile[] = "kavri_ioctls";

// The control code of the IRP itself. Which operation is meant stands in the buffer, as one of the
// private codes below.
static constexpr ULONG kServiceIoctl = 0x4D038;
static constexpr NTSTATUS kStatusNoQueueMemory = static_cast<NTSTATUS>(0xC00001ADu);
static constexpr NTSTATUS kStatusWrongState = static_cast<NTSTATUS>(0xC0000708u);
static constexpr NTSTATUS kStatusDgNotActive = static_cast<NTSTATUS>(0xC000009Du);
static constexpr NTSTATUS kStatusDgDeleted = static_cast<NTSTATUS>(0xC0000089u);
static constexpr NTSTATUS kStatusNotActive = static_cast<NTSTATUS>(0xC0000184u);
static constexpr ULONG kQueueTag = pool_tag("DGQS");
static constexpr ULONG kPropertyTag = pool_tag("GBUF");
// How long a deletion waits for a retry pass, then for the commands the engine holds.
static constexpr ULONG kDeletionWaitMs = 5000;

// Private codes, read from the first four bytes of the buffer. A new one needs a case in both
// switches of Dispatch: the first sets its smallest payload, the second calls its function.
enum : ULONG {
  IOCTL_DG_CREATE = 0x42430,
  IOCTL_DG_DESTROY = 0x42434,
  IOCTL_VD_CREATE = 0x42438,
  IOCTL_VD_DESTROY = 0x4243C,
  IOCTL_VD_PAUSE = 0x42440,
  IOCTL_VD_RESUME = 0x42444,
  IOCTL_VD_CHECK = 0x42448,
  IOCTL_DESTROY_ALL = 0x42450,
  IOCTL_DG_RESET = 0x42454,
};

// Copies the bytes, so p needs no alignment. Nothing is checked here: the caller must know that
// four bytes are there, which Dispatch settles before a payload is read.
static ULONG ReadU32(const UCHAR* p) {
  ULONG v;
  memcpy(&v, p, 4);
  return v;
}

static ULONG64 ReadU64(const UCHAR* p) {
  ULONG64 v;
  memcpy(&v, p, 8);
  return v;
}

// The caller holds the lock that guards the list. The old first entry is reached through
// head->Flink, so its Blink has to be set before head->Flink is overwritten.
static VOID ListInsertHead(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head->Flink;
  entry->Blink = head;
  head->Flink->Blink = entry;
  head->Flink = entry;
}

// Leaves the entry pointing at itself, so removing it a second time changes nothing but the entry.
static VOID ListRemove(LIST_ENTRY* entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  entry->Flink = entry->Blink = entry;
}

static VOID Delay(LONGLONG milliseconds) {
  LARGE_INTEGER interval;
  // A negative interval is relative to now and counts in units of 100 ns: 50 ms becomes -500000.
  // The thread sleeps, so this must not be called at DISPATCH_LEVEL or with a spin lock held.
  interval.QuadPart = -10000 * milliseconds;
  KeDelayExecutionThread(KernelMode, false, &interval);
}

// Looks about every millisecond until `done` holds or `milliseconds` of the machine clock
// have passed; what `done` gave last. The bound is the clock's however long the looks take;
// should the clock stand still, the looks end after kMaxWaitLooks.
static constexpr ULONG kMaxWaitLooks = 60000;
template <typename F>
static BOOLEAN WaitFor(ULONG milliseconds, F done) {
  LARGE_INTEGER frequency;
  const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
  // Multiplying before dividing keeps the fraction of a second: at 10,000,000 ticks per second,
  // 5000 ms gives 50,000,000 ticks after start.
  const LONGLONG deadline = start + frequency.QuadPart * milliseconds / 1000;
  for (ULONG looks = 0; looks < kMaxWaitLooks; ++looks) {
    if (done()) return true;
    if (KeQueryPerformanceCounter(nullptr).QuadPart >= deadline) break;
    // Counts in microseconds, and spins rather than sleeps.
    StorPortStallExecution(1000);
  }
  // One more look, so that a condition met during the last stall still counts as met.
  return done();
}

// The holder is kept as key + 1 so that 0 can mean nobody; drive 0 of group 0 is held as 1. The
// guard opens only if this key is the holder, so the end of one drive does not open it for
// another. The holder is cleared before the guard opens, or it could wipe out the entry of the
// next owner.
VOID ReleaseUnitStartGuard(ADAPTER_EXTENSION* adapter, ULONG key) {
  if (CompareSwap(&adapter->unit_start_holder, static_cast<LONG>(key + 1), 0)) {
    StoreRelease(&adapter->unit_start_guard, 0);
  }
}

// --- drive groups ---------------------------------------------------------------------------------

// Unlinks the queues from their blocks' lists and frees them; what the slots still hold
// (requests of drives already gone: none; tombstones) goes too.
static VOID FreeDgQueues(DG_RECORD* dg, ULONG linked) {
  ADAPTER_EXTENSION* adapter = dg->adapter;
  // Queue i hangs in the list of block i. Taking the block's lock keeps the removal apart from
  // others that hold this lock while they walk the list.
  for (ULONG i = 0; i < linked; ++i) {
    CPU_BLOCK* block = &adapter->blocks[i];
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&block->lock, &handle);
    ListRemove(&dg->queues[i].link);
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  // Slots are dropped only after all queues are out of the lists, so they can no longer be reached
  // that way. The queues are one allocation and are freed as a whole.
  for (ULONG i = 0; i < dg->queue_count; ++i) DropQueueSlots(&dg->queues[i]);
  ExFreePoolWithTag(dg->queues, kQueueTag);
  dg->queues = nullptr;
}

// The payload holds the group's size in blocks at 0 and its id at 8. The record is claimed first,
// then the queues are built, then linked, and the active state comes last; if memory runs out the
// record goes back to free.
NTSTATUS kavri_create_dg(ADAPTER_EXTENSION* adapter, const UCHAR* payload) {
  const ULONG64 block_num = ReadU64(payload);
  const ULONG id = ReadU32(payload + 8);
  if (id >= kMaxDriveGroups) {
    LOG_ERROR("Invalid DG ID: %d\n", static_cast<int>(id));
    return STATUS_INVALID_PARAMETER;
  }
  DG_RECORD* dg = &adapter->dgs[id];
  // Only one caller can win this swap. A loser has touched nothing in the record, so a group in
  // use keeps its fields.
  if (!CompareSwap(&dg->state, static_cast<ULONG>(kStateFree), static_cast<ULONG>(kStateCreating))) {
    LOG_WARN("can't create DG%d , current state=%d\n", static_cast<int>(id), static_cast<int>(LoadAcquire(&dg->state)));
    return kStatusWrongState;
  }
  dg->adapter = adapter;
  dg->id = id;
  dg->block_num = block_num;
  StoreRelease(&dg->vd_count, 0);
  dg->doorbells = static_cast<PUCHAR>(kavri_vir_get_dbs_vaddr(id));
  // The count is the smallest of processors, kMaxQueues and blocks. Since queue i is later linked
  // into blocks[i], a larger count would index past the blocks: with 8 processors and 4 blocks
  // there are at most 4 queues.
  dg->queue_count = adapter->cpu_count < kMaxQueues ? adapter->cpu_count : kMaxQueues;
  if (dg->queue_count > adapter->block_count) dg->queue_count = adapter->block_count;
  dg->queues = static_cast<DG_QUEUE*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DG_QUEUE) * static_cast<SIZE_T>(dg->queue_count), kQueueTag));
  if (dg->queues == nullptr) {
    StoreRelease(&dg->state, static_cast<ULONG>(kStateFree));
    return kStatusNoQueueMemory;
  }
  memset(dg->queues, 0, sizeof(DG_QUEUE) * static_cast<SIZE_T>(dg->queue_count));
  for (ULONG i = 0; i < dg->queue_count; ++i) {
    if (!SetupDgQueue(dg, &dg->queues[i], i)) {
      ExFreePoolWithTag(dg->queues, kQueueTag);
      dg->queues = nullptr;
      StoreRelease(&dg->state, static_cast<ULONG>(kStateFree));
      return kStatusNoQueueMemory;
    }
  }
  // Linking waits until all queues are set up, so a failed set-up has no list entries to take
  // back.
  for (ULONG i = 0; i < dg->queue_count; ++i) {
    CPU_BLOCK* block = &adapter->blocks[i];
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&block->lock, &handle);
    ListInsertHead(&block->queues, &dg->queues[i].link);
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  InterlockedIncrement(&adapter->dg_count);
  // Publishes the group. The interlocked exchange is a full barrier, so code that reads the active
  // state with LoadAcquire also sees the queues and the size written before it.
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&dg->state), kStateActive);
  return STATUS_SUCCESS;
}

// Refuses while the group has drives, and puts the state back to active in that case. The caller
// removes the drives first, as kavri_destroy_all does.
NTSTATUS kavri_destroy_dg(ADAPTER_EXTENSION* adapter, ULONG id) {
  if (id >= kMaxDriveGroups) {
    LOG_ERROR("Invalid DG ID: %d\n", static_cast<int>(id));
    return STATUS_INVALID_PARAMETER;
  }
  DG_RECORD* dg = &adapter->dgs[id];
  // The state changes before the drives are counted. kavri_create_vd refuses a group that is not
  // active, so the count cannot grow after it is read.
  if (!CompareSwap(&dg->state, static_cast<ULONG>(kStateActive), static_cast<ULONG>(kStateDeleting))) {
    LOG_ERROR("can't delete DG%d, current state=%d\n", static_cast<int>(id), static_cast<int>(LoadAcquire(&dg->state)));
    return kStatusDgNotActive;
  }
  const LONG vds = LoadAcquire(&dg->vd_count);
  if (vds != 0) {
    LOG_ERROR("Still has %d VDs\n", static_cast<int>(vds));
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&dg->state), kStateActive);
    return kStatusWrongState;
  }
  FreeDgQueues(dg, dg->queue_count);
  InterlockedDecrement(&adapter->dg_count);
  // Comes last: once the record is free, a new creation may claim it and set its own queues
  // pointer.
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&dg->state), kStateFree);
  return STATUS_SUCCESS;
}

// Takes the queues back to their starting point without freeing them; the group stays active and
// its drives stay as they are.
NTSTATUS kavri_reset_dg(ADAPTER_EXTENSION* adapter, ULONG id) {
  if (id >= kMaxDriveGroups) {
    LOG_ERROR("Invalid DG ID: %d\n", static_cast<int>(id));
    return STATUS_INVALID_PARAMETER;
  }
  DG_RECORD* dg = &adapter->dgs[id];
  const ULONG state = LoadAcquire(&dg->state);
  if (state != kStateActive) {
    LOG_WARN("can't reset DG%d, current state=%d\n", static_cast<int>(id), static_cast<int>(state));
    return kStatusDgNotActive;
  }
  for (ULONG i = 0; i < dg->queue_count; ++i) {
    DG_QUEUE* queue = &dg->queues[i];
    CPU_BLOCK* block = &adapter->blocks[i];
    KLOCK_QUEUE_HANDLE handle;
    // The block's lock comes first, the queue's second, and they are released in reverse. The
    // first also raises to DISPATCH_LEVEL, which the DpcLevel acquire on the next line requires.
    KeAcquireInStackQueuedSpinLock(&block->lock, &handle);
    KeAcquireSpinLockAtDpcLevel(&queue->lock);
    // The engine has let go of everything: waiting requests complete as a bus reset does,
    // drained commands give their pages back.
    DropQueueSlots(queue);
    StoreRelease(&queue->sq_head, static_cast<USHORT>(0));
    queue->sq_tail = 0;
    queue->cq_head = 0;
    // The phase expected on the first pass through the completion ring. It belongs with the
    // zeroing below: zeroed entries carry phase 0 and so do not look like new completions.
    queue->phase = 1;
    StoreRelease(queue->sq_tail_db, 0u);
    StoreRelease(queue->cq_head_db, 0u);
    // Completion entries are 16 bytes long. Left as they were, old ones with phase 1 would be
    // taken for new ones after the reset.
    ZeroShared(queue->cq, static_cast<SIZE_T>(kQueueDepth) * 16);
    KeReleaseSpinLockFromDpcLevel(&queue->lock);
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  return STATUS_SUCCESS;
}

// --- virtual drives ---------------------------------------------------------------------------------

static BOOLEAN KeyInRange(ULONG key, ULONG* dg_id, ULONG* vd_id) {
  *dg_id = key >> 16;
  *vd_id = key & 0xFFFF;
  // The group is in the upper 16 bits of the key and the drive in the lower: 0x00020003 is drive 3
  // of group 2. Both ids are written even when the answer is false, so callers must not index with
  // them before looking at it.
  return *dg_id < kMaxDriveGroups && *vd_id < kMaxVirtualDrives;
}

// Checks ids, group and range before it claims the drive's record, so those refusals have nothing
// to undo. The fields read lie at fixed offsets, the last at 384, inside the 392 bytes that
// Dispatch demands.
NTSTATUS kavri_create_vd(ADAPTER_EXTENSION* adapter, const UCHAR* payload) {
  const ULONG64 start_lba = ReadU64(payload);
  const ULONG64 capacity = ReadU64(payload + 8);
  const ULONG dg_id = ReadU32(payload + 16);
  const ULONG vd_id = ReadU32(payload + 20);
  const UCHAR xfer_shift = payload[383];
  if (dg_id >= kMaxDriveGroups || vd_id >= kMaxVirtualDrives) return STATUS_INVALID_PARAMETER;
  DG_RECORD* dg = &adapter->dgs[dg_id];
  if (LoadAcquire(&dg->state) != kStateActive) {
    LOG_ERROR("DG%d already deleted\n", static_cast<int>(dg_id));
    return kStatusDgDeleted;
  }
  // A request carries at most 2^shift blocks in a context of 513 pages; a drive must have
  // blocks and lie inside its group.
  if (xfer_shift > kMaxXferShift || capacity == 0 || start_lba > dg->block_num ||
      capacity > dg->block_num - start_lba) {
    // In a group of 1000 blocks, a drive starting at 900 may have 100 blocks; 101 ends here. The
    // start is compared with the size first, so the subtraction cannot wrap, whereas start_lba +
    // capacity could.
    LOG_ERROR("DG%d/VD%d refused: start=%llu, capacity=%llu, shift=%u, DG blocks=%llu\n", static_cast<int>(dg_id),
              static_cast<int>(vd_id), static_cast<unsigned long long>(start_lba),
              static_cast<unsigned long long>(capacity), xfer_shift, static_cast<unsigned long long>(dg->block_num));
    return STATUS_INVALID_PARAMETER;
  }
  VD_RECORD* vd = &dg->vds[vd_id];
  if (!CompareSwap(&vd->state, static_cast<ULONG>(kStateFree), static_cast<ULONG>(kStateCreating))) {
    LOG_WARN("can't create DG%d/VD%d, current VD state=%d\n", static_cast<int>(dg_id), static_cast<int>(vd_id),
             static_cast<int>(LoadAcquire(&vd->state)));
    return kStatusWrongState;
  }
  vd->dg_id = dg_id;
  vd->vd_id = vd_id;
  vd->limits_pending = 1;
  vd->start_lba = start_lba;
  vd->capacity = capacity;
  memcpy(vd->nqn, payload + 68, sizeof vd->nqn);
  // Ends the name even if the payload fills the whole field. The model, serial and firmware that
  // follow are copied at fixed length and get no terminator.
  vd->nqn[sizeof vd->nqn - 1] = 0;
  memcpy(vd->model, payload + 291, sizeof vd->model);
  memcpy(vd->serial, payload + 331, sizeof vd->serial);
  memcpy(vd->firmware, payload + 351, sizeof vd->firmware);
  // The payload carries the number less one: 3 means 4 data drives.
  vd->data_drives = ReadU32(payload + 32) + 1;
  StoreRelease(&vd->xfer_shift, xfer_shift);
  vd->redundant = payload[384];
  StoreRelease(&vd->group_optimal, ReadU32(payload + 24));
  vd->dg = dg;
  // The record is used again for later drives of the same id, so flags and counters left by an
  // earlier one are set anew from here on.
  StoreRelease(&vd->rcd_clear, static_cast<UCHAR>(1));
  StoreRelease(&vd->wce, static_cast<UCHAR>(1));
  StoreRelease(&vd->paused, 0u);
  StoreRelease(&vd->pending_flushes, 0);
  StoreRelease(&vd->wb_fault, 0u);
  StoreRelease(&vd->direct_inflight, 0);
  StoreRelease(&vd->wb_inflight, 0);
  StoreRelease(&vd->flush_stalled, 0);
  // The flush list and its lock live as long as the adapter: a bus reset may walk them
  // while a drive is made.
  // A fresh bitmap each time: entries of an earlier drive of this id may still hold theirs.
  // Without one the drive never locks, and its writes go direct.
  RANGE_BITMAP* bitmap = AllocRangeBitmap();
  if (bitmap == nullptr) LOG_WARN("DG%d/VD%d has no range-lock bitmap; its writes go direct\n", static_cast<int>(dg_id), static_cast<int>(vd_id));
  StoreRelease(&vd->range_locks, bitmap);
  // The retry threads serve all drives of the adapter and start with the first one. This runs
  // before any count is raised, so a failure only has to give back the bitmap and free the record.
  if (LoadAcquire(&adapter->vd_count) == 0 && !StartRetryThreads(adapter)) {
    StoreRelease(&vd->range_locks, static_cast<RANGE_BITMAP*>(nullptr));
    PutRangeBitmap(bitmap);
    StoreRelease(&vd->state, static_cast<ULONG>(kStateFree));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Grows with each drive made in this record, so a number noted under an earlier drive of the
  // same id no longer matches.
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&vd->generation));
  InterlockedIncrement(&dg->vd_count);
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&vd->state), kStateActive);
  // Polling starts when the count goes from 0 to 1, and kavri_destroy_vd stops it when the count
  // is back at 0. The drive is already active by then.
  if (InterlockedIncrement(&adapter->vd_count) == 1) StoreRelease(&adapter->polling, 1u);
  // Tells the port driver to scan the bus again, which is how the new unit is found.
  StorPortNotification(BusChangeDetected, adapter, 0);
  return STATUS_SUCCESS;
}

// Marks the drive as going, pauses it, and waits for work under way. Then it either backs out with
// STATUS_DEVICE_BUSY, leaving the drive active, or drains what is left and frees the record. The
// three waits may take 5 seconds each, and control_lock is held throughout, so other control
// requests can be kept waiting for about 15 seconds.
NTSTATUS kavri_destroy_vd(ADAPTER_EXTENSION* adapter, ULONG key) {
  ULONG dg_id;
  ULONG vd_id;
  if (!KeyInRange(key, &dg_id, &vd_id)) return STATUS_INVALID_PARAMETER;
  VD_RECORD* vd = &adapter->dgs[dg_id].vds[vd_id];
  if (!CompareSwap(&vd->state, static_cast<ULONG>(kStateActive), static_cast<ULONG>(kStateDeleting))) {
    LOG_WARN("can't delete DG%d/VD%d, current VD state=%d\n", static_cast<int>(dg_id), static_cast<int>(vd_id),
             static_cast<int>(LoadAcquire(&vd->state)));
    return kStatusWrongState;
  }
  // A removed adapter's units go with it: nothing to pause, resume or announce.
  const BOOLEAN removed = LoadAcquire(&adapter->removed);
  // The group id serves as target and the drive id as LUN, on path 0. ParseDgVdId relies on the
  // same mapping.
  if (!removed) StorPortPauseDevice(adapter, 0, static_cast<UCHAR>(dg_id), static_cast<UCHAR>(vd_id), 0xFFFFFFFF);
  // False if the drive was already paused, by kavri_pause_vd for example. Backing out then leaves
  // it paused.
  const bool paused_here = CompareSwap(&vd->paused, 0u, 1u);
  // Each way out from here has to call EndDraining, the busy return included.
  BeginDraining(adapter);
  if (!removed) Delay(50);
  // A retry pass under way finishes with the entries it holds.
  WaitFor(kDeletionWaitMs, [&] { return InterlockedOr(&adapter->retry_passes, 0) == 0; });
  // Requests that found the drive active before it began to go place their commands first,
  // where the waits and drains below find them: one placed after them would reach the engine
  // for a drive that is gone (and a write-back write be acknowledged with nothing to keep it).
  WaitFor(kDeletionWaitMs, [&] { return InterlockedOr(&vd->starting, 0) == 0; });
  // Read again after the wait: a value other than 0 means that time ran out with requests still
  // being started, and the deletion backs out below.
  const LONG starting = InterlockedOr(&vd->starting, 0);
  // Commands the engine holds finish first, so that as few as possible are drained under
  // it; the wait is bounded by the machine clock because the engine may be stopped. After
  // the adapter's removal, or with its group going, nothing serves the queues: no wait.
  const BOOLEAN served = !removed && LoadAcquire(&adapter->dgs[dg_id].state) == kStateActive;
  // With requests still being started the deletion is refused anyway, so waiting for the engine
  // would gain nothing.
  if (served && starting == 0) {
    WaitFor(kDeletionWaitMs, [&] {
      return LoadAcquire(&vd->direct_inflight) <= 0 && InterlockedOr(&vd->wb_inflight, 0) <= 0;
    });
  }
  // Only write-back writes count here. Their requests were already acknowledged, whereas a direct
  // command still has a request that can be failed. Three held writes on a served group make the
  // drive stay; with the group not served the deletion goes on, and what is dropped is reported as
  // lost.
  const LONG held = InterlockedOr(&vd->wb_inflight, 0);
  if (starting > 0 || (served && held > 0)) {
    // Acknowledged writes are not dropped: the drive stays until they are written.
    if (starting > 0) {
      LOG_ERROR("DG%d/VD%d still has %d requests being started; not deleted, try again\n", static_cast<int>(dg_id),
                static_cast<int>(vd_id), static_cast<int>(starting));
    } else {
      LOG_ERROR("DG%d/VD%d still has %d write-back writes in flight; not deleted, try again\n",
                static_cast<int>(dg_id), static_cast<int>(vd_id), static_cast<int>(held));
    }
    // The pause flag and the state are put back before the unit is resumed, so that requests let
    // through by the resume find an active drive.
    if (paused_here) CompareSwap(&vd->paused, 1u, 0u);
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&vd->state), kStateActive);
    EndDraining(adapter);
    if (paused_here) StorPortResumeDevice(adapter, 0, static_cast<UCHAR>(dg_id), static_cast<UCHAR>(vd_id));
    return STATUS_DEVICE_BUSY;
  }

  // Collects the acknowledged writes given up from the retry list and from the queues.
  // DrainFlushList adds nothing to the sum.
  ULONG lost = GiveupRetryListByVD(adapter, vd);
  lost += DrainQueuesOfUnit(adapter, 0, static_cast<UCHAR>(dg_id), static_cast<UCHAR>(vd_id), kSrbNoDevice);
  DrainFlushList(vd, kSrbNoDevice);
  if (lost != 0) {
    LOG_ERROR("DG%d/VD%d deleted while its group is not served: %u acknowledged writes lost\n",
              static_cast<int>(dg_id), static_cast<int>(vd_id), lost);
  }

  InterlockedDecrement(&adapter->dgs[dg_id].vd_count);
  // The pointer is taken out of the record in one step, then the record's hold on the bitmap is
  // dropped. This has to come before the free state, after which a new drive may store its own
  // bitmap here.
  PutRangeBitmap(ExchangeAcqRel(&vd->range_locks, static_cast<RANGE_BITMAP*>(nullptr)));
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&vd->state), kStateFree);
  // A drive that held the start guard when it went would otherwise leave it shut for the others.
  ReleaseUnitStartGuard(adapter, key);
  if (InterlockedDecrement(&adapter->vd_count) == 0) {
    StopRetryThreads(adapter);
    StoreRelease(&adapter->polling, 0u);
  }
  EndDraining(adapter);
  if (!removed) {
    // Resumed whether or not the pause was set here, since the unit is going. Requests held back
    // by the port driver now come through and find no active drive.
    StorPortResumeDevice(adapter, 0, static_cast<UCHAR>(dg_id), static_cast<UCHAR>(vd_id));
    StorPortNotification(BusChangeDetected, adapter, 0);
  }
  return STATUS_SUCCESS;
}

// Both ids must have passed KeyInRange. No reference is taken: the record stays active for the
// caller because control requests run one at a time. A drive whose group is not active counts as
// not active either.
static VD_RECORD* ActiveVd(ADAPTER_EXTENSION* adapter, ULONG dg_id, ULONG vd_id) {
  DG_RECORD* dg = &adapter->dgs[dg_id];
  if (LoadAcquire(&dg->state) != kStateActive) return nullptr;
  VD_RECORD* vd = &dg->vds[vd_id];
  if (LoadAcquire(&vd->state) != kStateActive) return nullptr;
  return vd;
}

NTSTATUS kavri_pause_vd(ADAPTER_EXTENSION* adapter, ULONG key) {
  ULONG dg_id;
  ULONG vd_id;
  if (!KeyInRange(key, &dg_id, &vd_id)) return STATUS_INVALID_PARAMETER;
  VD_RECORD* vd = ActiveVd(adapter, dg_id, vd_id);
  if (vd == nullptr) return kStatusNotActive;
  // Pausing a paused drive succeeds without a second call to the port driver.
  if (CompareSwap(&vd->paused, 0u, 1u)) {
    StorPortPauseDevice(adapter, 0, static_cast<UCHAR>(dg_id), static_cast<UCHAR>(vd_id), 0xFFFFFFFF);
  }
  return STATUS_SUCCESS;
}

// The low half is the key and the high half the new group_optimal: 0x0000000100020003 resumes
// drive 3 of group 2 with the value 1.
NTSTATUS kavri_resume_vd(ADAPTER_EXTENSION* adapter, ULONG64 key_and_flag) {
  ULONG dg_id;
  ULONG vd_id;
  if (!KeyInRange(static_cast<ULONG>(key_and_flag), &dg_id, &vd_id)) return STATUS_INVALID_PARAMETER;
  VD_RECORD* vd = ActiveVd(adapter, dg_id, vd_id);
  if (vd == nullptr) return kStatusNotActive;
  CompareSwap(&vd->paused, 1u, 0u);
  // Stored before the resume, so that requests let through see the new value. It is also stored
  // when the drive was not paused.
  StoreRelease(&vd->group_optimal, static_cast<ULONG>(key_and_flag >> 32));
  StorPortResumeDevice(adapter, 0, static_cast<UCHAR>(dg_id), static_cast<UCHAR>(vd_id));
  return STATUS_SUCCESS;
}

NTSTATUS kavri_destroy_all(ADAPTER_EXTENSION* adapter) {
  for (ULONG d = 0; d < kMaxDriveGroups; ++d) {
    // Drives go before their group, which refuses while it has some. Unused ids are refused by
    // their state and passed over. The counter is signed so that the loop can end below 0.
    for (LONG v = kMaxVirtualDrives - 1; v >= 0; --v) kavri_destroy_vd(adapter, d << 16 | static_cast<ULONG>(v));
    kavri_destroy_dg(adapter, d);
  }
  return STATUS_SUCCESS;
}

// --- the check of a drive in use --------------------------------------------------------------------

// A decimal of one or two characters at text[at]; the second counts when `second` says so.
static BOOLEAN ReadSmallNumber(const WCHAR* text, ULONG length, ULONG at, BOOLEAN two_unless_comma, PULONG value) {
  if (at >= length || text[at] < u'0' || text[at] > u'9') return false;
  ULONG v = static_cast<ULONG>(text[at] - u'0');
  // A zero character or the end of the text leaves a number of one digit.
  if (at + 1 < length && text[at + 1] != 0) {
    const WCHAR second = text[at + 1];
    // With two_unless_comma a comma ends the number, so "5," gives 5 and "12," gives 12. Without
    // it the second character has to be a digit: "7" at the end of the text gives 7, but "7," is
    // refused.
    if (two_unless_comma ? second != u',' : true) {
      if (second < u'0' || second > u'9') return false;
      v = v * 10 + static_cast<ULONG>(second - u'0');
    }
  }
  *value = v;
  return true;
}

// Gives the index just behind the first match, where the number starts, or -1. The length counts
// characters, not bytes, and the text needs no terminator.
static LONG FindText(const WCHAR* text, ULONG length, const char* needle) {
  const ULONG n = static_cast<ULONG>(strlen(needle));
  for (ULONG i = 0; i + n <= length; ++i) {
    ULONG j = 0;
    while (j < n && text[i + j] == static_cast<WCHAR>(needle[j])) ++j;
    if (j == n) return static_cast<LONG>(i + n);
  }
  return -1;
}

// In "Bus Number 0, Target Id 2, LUN 3" the searches give 24 and 31, the places of the 2 and the
// 3, and the key becomes 0x20003. The key is written only on success. The target is followed by a
// comma and the LUN by the end of the text, hence the different flags.
BOOLEAN ParseDgVdId(const WCHAR* text, ULONG length, PULONG key) {
  const LONG target_at = FindText(text, length, "Target Id ");
  const LONG lun_at = FindText(text, length, "LUN ");
  if (target_at < 0 || lun_at < 0) return false;
  ULONG target;
  ULONG lun;
  if (!ReadSmallNumber(text, length, static_cast<ULONG>(target_at), true, &target)) return false;
  if (!ReadSmallNumber(text, length, static_cast<ULONG>(lun_at), false, &lun)) return false;
  *key = target << 16 | lun;
  return true;
}

NTSTATUS GetObjectDgVdId(PDEVICE_OBJECT device_object, PULONG key) {
  ULONG needed = 0;
  // Asked with no buffer first, only to learn the size in bytes; STATUS_BUFFER_TOO_SMALL is
  // therefore the answer that lets the work go on.
  NTSTATUS status = IoGetDeviceProperty(device_object, DevicePropertyLocationInformation, 0, nullptr, &needed);
  if (status != STATUS_BUFFER_TOO_SMALL) return status;
  if (needed < sizeof(WCHAR)) return STATUS_UNSUCCESSFUL;
  auto* text = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, needed, kPropertyTag));
  if (text == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  memset(text, 0, needed);
  status = IoGetDeviceProperty(device_object, DevicePropertyLocationInformation, needed, text, &needed);
  if (!NT_SUCCESS(status)) {
    LOG_ERROR("Failed to get DevicePropertyLocationInformation of %p\n", static_cast<void*>(device_object));
  } else if (!ParseDgVdId(text, needed / sizeof(WCHAR), key)) {
    LOG_ERROR("No Target Id and LUN in the location of %p\n", static_cast<void*>(device_object));
    status = STATUS_INVALID_PARAMETER;
  }
  // Reached on success and on both failures, so the text is freed on each path after the
  // allocation.
  ExFreePoolWithTag(text, kPropertyTag);
  return status;
}

// Answers STATUS_DEVICE_BUSY if the device attached on top of the drive's object still has
// references, and STATUS_SUCCESS if not or if no object has this key. It changes nothing in the
// drive's record.
NTSTATUS kavri_check_vd(ADAPTER_EXTENSION* adapter, ULONG key) {
  PVOID adapter_object = nullptr;
  PVOID physical_object = nullptr;
  PVOID lower_object = nullptr;
  const ULONG status = StorPortGetDeviceObjects(adapter, &adapter_object, &physical_object, &lower_object);
  if (status != STOR_STATUS_SUCCESS) {
    LOG_ERROR("Failed to get device obj\n");
    return static_cast<NTSTATUS>(status);
  }
  PDEVICE_OBJECT first = static_cast<PDEVICE_OBJECT>(adapter_object)->DriverObject->DeviceObject;
  // Ends before the last object of the list. New device objects are put in at the head, so that
  // one is the driver's oldest.
  for (PDEVICE_OBJECT d = first; d != nullptr && d->NextDevice != nullptr; d = d->NextDevice) {
    ULONG object_key = 0;
    const NTSTATUS result = GetObjectDgVdId(d, &object_key);
    if (!NT_SUCCESS(result)) {
      LOG_ERROR("Failed to get DG ID and VD ID, status = %u\n", static_cast<ULONG>(result));
      // An object whose location cannot be read ends the whole check with its error; the drive is
      // not reported as free on a partial look.
      return result;
    }
    // The key built from the location text has the same layout as the caller's, so the two can be
    // compared directly.
    if (object_key == key && d->AttachedDevice != nullptr && LoadAcquire(&d->AttachedDevice->ReferenceCount) != 0) {
      return STATUS_DEVICE_BUSY;
    }
  }
  return STATUS_SUCCESS;
}

// --- the service request ------------------------------------------------------------------------------

static NTSTATUS Dispatch(ADAPTER_EXTENSION* adapter, const UCHAR* buffer, ULONG input_length) {
  // The caller has made sure of the 8 bytes of the head, so both fields can be read here.
  const ULONG code = ReadU32(buffer);
  const ULONG payload_length = ReadU32(buffer + 4);
  ULONG minimum;
  switch (code) {
    case IOCTL_DG_CREATE: minimum = 16; break;
    case IOCTL_DG_DESTROY:
    case IOCTL_VD_DESTROY:
    case IOCTL_VD_PAUSE:
    case IOCTL_VD_CHECK:
    case IOCTL_DG_RESET: minimum = 4; break;
    case IOCTL_VD_CREATE: minimum = 392; break;
    case IOCTL_VD_RESUME: minimum = 8; break;
    case IOCTL_DESTROY_ALL: minimum = 0; break;
    default:
      LOG_WARN("Unknown control: Function=%x, ctrlCode=%x, private ctr=%x\n", IRP_MJ_DEVICE_CONTROL, kServiceIoctl,
               code);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The length claimed in the head and the bytes really received must both be enough. A resume
  // that claims 8 bytes in a buffer of 15 is refused, as 15 - 8 leaves 7. The subtraction cannot
  // wrap, since input_length is at least 8.
  if (payload_length < minimum || input_length - 8 < minimum) {
    LOG_ERROR("Buffer length too small\n");
    return STATUS_BUFFER_TOO_SMALL;
  }
  const UCHAR* payload = buffer + 8;
  switch (code) {
    case IOCTL_DG_CREATE: return kavri_create_dg(adapter, payload);
    case IOCTL_DG_DESTROY: return kavri_destroy_dg(adapter, ReadU32(payload));
    case IOCTL_VD_CREATE: return kavri_create_vd(adapter, payload);
    case IOCTL_VD_DESTROY: return kavri_destroy_vd(adapter, ReadU32(payload));
    case IOCTL_VD_PAUSE: return kavri_pause_vd(adapter, ReadU32(payload));
    case IOCTL_VD_RESUME: return kavri_resume_vd(adapter, ReadU64(payload));
    case IOCTL_VD_CHECK: return kavri_check_vd(adapter, ReadU32(payload));
    case IOCTL_DESTROY_ALL: return kavri_destroy_all(adapter);
    // Only IOCTL_DG_RESET gets here, because the first switch has turned unknown codes away. A
    // code added there but not here would reset a group.
    default: return kavri_reset_dg(adapter, ReadU32(payload));
  }
}

// Each path ends in the completion at the bottom, with the result in the IRP. It may wait and
// sleep, so it must run in a thread at low IRQL.
VOID LumportProcessServiceRequest(PVOID device_extension, PVOID irp_pointer) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  auto* irp = static_cast<PIRP>(irp_pointer);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  ULONG input_length = 0;
  if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
    LOG_ERROR("Function not IRP_MJ_DEVICE_CONTROL\n");
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (stack->Parameters.DeviceIoControl.IoControlCode != kServiceIoctl) {
    LOG_ERROR("Unsupported IOCTL %x\n", stack->Parameters.DeviceIoControl.IoControlCode);
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    const auto* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The head (code and payload length) must be whole before either is read.
    if (buffer == nullptr || input_length < 8) {
      LOG_ERROR("Invalid input buffer\n");
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      // One control request at a time: a drive made while its group goes, or the first and
      // last drive passing each other, would otherwise see half-changed records.
      KeWaitForSingleObject(&adapter->control_lock, Executive, KernelMode, false, nullptr);
      status = Dispatch(adapter, buffer, input_length);
      KeSetEvent(&adapter->control_lock, IO_NO_INCREMENT, false);
    }
  }
  irp->IoStatus.Status = status;
  // Reports the input length for STATUS_SUCCESS alone and 0 otherwise. Both fields are set before
  // the completion, after which the IRP must not be touched.
  irp->IoStatus.Information = status == STATUS_SUCCESS ? input_length : 0;
  StorPortCompleteServiceIrp(adapter, irp);
}

