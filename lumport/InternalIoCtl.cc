// Cache flushes of the virtual drives: SYNCHRONIZE CACHE, SHUTDOWN and FLUSH wait in their
// drive's flush list until every write-back write acknowledged before them has completed,
// then become an NVMe flush in the drive group's queue.

#include <string.h>

#include "lumport/lumport.h"

// Runs two request paths. A flush is linked into its drive's flush_list, submitted when
// wb_inflight reads zero and finished by CompleteFlush; a failed submission goes back to the list
// and sets flush_stalled for IssueStalledFlushes to pick up. A MODE SELECT goes through VwcSwitch,
// which either answers at once or queues a work item that sends the setting to the member disks
// and then completes the request. flush_lock guards a drive's flush list and switch_lock the
// adapter's list of switches, while pending_flushes counts a flush from queueing until it
// completes or is drained.
static constexpr char kLogFile[] = "InternalIoCtl";

// The list helpers take no lock themselves; their callers hold flush_lock around them.
static VOID ListInsertTail(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}

static VOID ListInsertHead(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head->Flink;
  entry->Blink = head;
  head->Flink->Blink = entry;
  head->Flink = entry;
}

static LIST_ENTRY* ListRemoveHead(LIST_ENTRY* head) {
  LIST_ENTRY* first = head->Flink;
  if (first == head) return nullptr;
  head->Flink = first->Flink;
  first->Flink->Blink = head;
  first->Flink = first->Blink = first;
  return first;
}

static SRB_EXT* RequestOfLink(LIST_ENTRY* link) {
  return reinterpret_cast<SRB_EXT*>(reinterpret_cast<PUCHAR>(link) - offsetof(SRB_EXT, link));
}

UCHAR QueueFlush(SRB_EXT* ext) {
  VD_RECORD* vd = ext->vd;
  if (SrbGetSrbFunction(ext->srb) == SRB_FUNCTION_EXECUTE_SCSI) {
    const ULONG tag = SrbGetQueueTag(ext->srb);
    if (tag >= 2048) return kSrbInvalidRequest;
    // The tag fills the low 11 bits and the LUN the bits above, so tag 5 on LUN 3 gives 5 | 6144 =
    // 6149. A tag of 2048 would spill into the LUN bits, hence the refusal before anything is
    // queued.
    ext->cid = static_cast<USHORT>(tag | static_cast<ULONG>(ext->lun) << 11);
  } else {
    ext->cid = static_cast<USHORT>(kUntaggedCidTag | static_cast<ULONG>(ext->lun) << 11);
  }
  ext->is_flush = 1;
  ext->arrival = KeQueryPerformanceCounter(nullptr).QuadPart;
  KIRQL irql;
  KeAcquireSpinLock(&vd->flush_lock, &irql);
  InterlockedIncrement(&vd->pending_flushes);
  ListInsertTail(&vd->flush_list, &ext->link);
  KeReleaseSpinLock(&vd->flush_lock, irql);
  // The count is read after the flush is in the list. Read before, it could drop to zero between
  // the check and the insert, and this call would leave the flush waiting with no write in flight.
  if (InterlockedOr(&vd->wb_inflight, 0) == 0) IssueNextFlush(vd);
  return kSrbPending;
}

VOID IssueNextFlush(VD_RECORD* vd) {
  KIRQL irql;
  KeAcquireSpinLock(&vd->flush_lock, &irql);
  LIST_ENTRY* link = ListRemoveHead(&vd->flush_list);
  KeReleaseSpinLock(&vd->flush_lock, irql);
  if (link == nullptr) return;
  SRB_EXT* ext = RequestOfLink(link);
  DG_RECORD* dg = ext->dg;
  // The zero fill also chooses the command, because opcode 0 is Flush in the NVMe command set.
  // That leaves the CID at byte 2 and the namespace at byte 4 to write.
  memset(ext->sqe, 0, sizeof ext->sqe);
  memcpy(ext->sqe + 2, &ext->cid, 2);
  const ULONG nsid = 1;
  memcpy(ext->sqe + 4, &nsid, 4);
  ++ext->submissions;
  if (ext->queue_index < dg->queue_count && dg->queues != nullptr &&
      SubmitNvmeCommand(ext, &dg->queues[ext->queue_index], true) == 0) {
    return;
  }
  // The queue is full (or the CID still taken): it stays first in line for the next
  // retry pass.
  --ext->submissions;
  KeAcquireSpinLock(&vd->flush_lock, &irql);
  // Going back to the head keeps the flushes in arrival order. The flag is raised after relinking:
  // raised earlier, it could be cleared by a retry pass that finds the list empty, and this flush
  // would stay behind.
  ListInsertHead(&vd->flush_list, &ext->link);
  KeReleaseSpinLock(&vd->flush_lock, irql);
  StoreRelease(&vd->flush_stalled, 1);
}

VOID CompleteFlush(SRB_EXT* ext, USHORT status) {
  // Read up front because the drive is still needed after the request is completed, when ext must
  // not be touched.
  VD_RECORD* vd = ext->vd;
  InterlockedDecrement(&vd->pending_flushes);
  // A set wb_fault overrides the NVMe status, so even a flush the device completed well is
  // reported as an error.
  const UCHAR result = LoadAcquire(&vd->wb_fault) ? static_cast<UCHAR>(kSrbError) : NvmeStatusToSrbStatus(status);
  CompleteSrbBySrbStatus(ext, result);
  // A flush queued behind this one has no other point to be issued at.
  if (InterlockedOr(&vd->wb_inflight, 0) == 0) IssueNextFlush(vd);
}

// Answers the flushes still waiting in the list; one already submitted has left it and is not
// affected. The lock is dropped before each completion, so a flush queued meanwhile is drained
// too.
VOID DrainFlushList(VD_RECORD* vd, UCHAR status) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&vd->flush_lock, &irql);
    LIST_ENTRY* link = ListRemoveHead(&vd->flush_list);
    KeReleaseSpinLock(&vd->flush_lock, irql);
    if (link == nullptr) return;
    InterlockedDecrement(&vd->pending_flushes);
    CompleteSrbBySrbStatus(RequestOfLink(link), LoadAcquire(&vd->wb_fault) ? static_cast<UCHAR>(kSrbError) : status);
  }
}

VOID DrainAllFlushLists(ADAPTER_EXTENSION* adapter, UCHAR status) {
  for (ULONG d = 0; d < kMaxDriveGroups; ++d) {
    for (ULONG v = 0; v < kMaxVirtualDrives; ++v) {
      VD_RECORD* vd = &adapter->dgs[d].vds[v];
      const ULONG state = LoadAcquire(&vd->state);
      // Drives being deleted are included and the group's state is not consulted, unlike in the
      // retry pass, so waiting requests get an answer even where no new flush would be issued.
      if (state == kStateActive || state == kStateDeleting) DrainFlushList(vd, status);
    }
  }
}

VOID IssueStalledFlushes(ADAPTER_EXTENSION* adapter) {
  for (ULONG d = 0; d < kMaxDriveGroups; ++d) {
    DG_RECORD* dg = &adapter->dgs[d];
    if (LoadAcquire(&dg->state) != kStateActive) continue;
    for (ULONG v = 0; v < kMaxVirtualDrives; ++v) {
      VD_RECORD* vd = &dg->vds[v];
      if (LoadAcquire(&vd->state) != kStateActive || LoadAcquire(&vd->flush_stalled) == 0) continue;
      if (InterlockedOr(&vd->wb_inflight, 0) != 0) continue;
      // The swap lets just one of several concurrent passes claim the flag. IssueNextFlush sets it
      // again if submission still fails, so a pass tries at most one flush per drive.
      if (CompareSwap(&vd->flush_stalled, 1, 0)) IssueNextFlush(vd);
    }
  }
}

// --- the volatile write cache of the members ------------------------------------------------------------

static constexpr ULONG kWorkTag = pool_tag("GIIO");
static constexpr ULONG kPassThroughCode = 0x4D008;
static constexpr ULONG kNvmePassThrough = 0xE0002018;
static constexpr ULONG kPassThroughLength = 156;

// A MODE SELECT whose switch runs in a work item; a bus reset may complete it first.
struct VWC_WORK {
  SRB_EXT* ext;
  VD_RECORD* vd;  // read by the work item: the request may be completed under it
  UCHAR wce;
  PVOID worker;
  volatile LONG completed;
  LIST_ENTRY link;  // in the adapter's list of switches under way
};

// One pass-through to a member, in pool: a request still pending after the wait completes
// into it later, and then frees it.
struct PASS_THROUGH {
  KEVENT event;
  IO_STATUS_BLOCK status;
  volatile LONG abandoned;  // 1: the waiter gave up; 2: the request has completed
  UCHAR buffer[kPassThroughLength];
};

// Copies the status out before freeing the IRP, and returns STATUS_MORE_PROCESSING_REQUIRED so
// that the I/O manager does not carry on with an IRP that is gone.
static NTSTATUS PassThroughDone(PDEVICE_OBJECT device_object, PIRP irp, PVOID context) {
  auto* pt = static_cast<PASS_THROUGH*>(context);
  pt->status = irp->IoStatus;
  IoFreeIrp(irp);
  if (InterlockedCompareExchange(&pt->abandoned, 2, 0) == 1) {
    ExFreePoolWithTag(pt, kWorkTag);
  } else {
    KeSetEvent(&pt->event, IO_NO_INCREMENT, false);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A 28-byte header plus 128 bytes makes the 156. The NVMe command starts at byte 52, which puts
// CDW10 at 52 + 40 = 92 and CDW11, whose lowest bit carries wce, at 96. The group id takes the
// last four bytes, from 152.
static VOID FillPassThrough(PUCHAR b, ULONG dg_id, UCHAR wce) {
  auto put32 = [b](ULONG at, ULONG v) { memcpy(b + at, &v, 4); };
  memset(b, 0, kPassThroughLength);
  put32(0, 28);
  memcpy(b + 4, "NvmeMini", 8);
  put32(12, 3);
  put32(16, kNvmePassThrough);
  put32(20, 0);
  put32(24, 128);
  b[52] = 0x09;       // Set Features
  put32(52 + 40, 6);  // CDW10: volatile write cache
  put32(52 + 44, wce & 1u);
  put32(132, 1);
  put32(136, 1);
  put32(140, 4);
  put32(144, 0);
  put32(148, kPassThroughLength);
  put32(152, dg_id);
}

// Tries each device found under ids 0 to 31 in turn, without filtering by group here: dg_id just
// travels in the buffer. A failure is remembered but does not end the loop, so an error can mean
// that some members switched and others did not. It blocks, so it needs passive level, which the
// work item provides.
UCHAR BroadcastSetVWCCmd(ULONG dg_id, UCHAR wce) {
  UCHAR result = kSrbSuccess;
  for (ULONG id = 0; id < 32; ++id) {
    PDEVICE_OBJECT device = kavri_get_pd_object_by_id(id);
    if (device == nullptr) continue;
    auto* pt = static_cast<PASS_THROUGH*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PASS_THROUGH), kWorkTag));
    if (pt == nullptr) {
      result = kSrbError;
      kavri_release_pd_object(device);
      continue;
    }
    KeInitializeEvent(&pt->event, NotificationEvent, false);
    pt->abandoned = 0;
    FillPassThrough(pt->buffer, dg_id, wce);
    PIRP irp = IoBuildDeviceIoControlRequest(kPassThroughCode, device, pt->buffer, kPassThroughLength, nullptr, 0,
                                             false, nullptr, nullptr);
    if (irp == nullptr) {
      ExFreePoolWithTag(pt, kWorkTag);
      kavri_release_pd_object(device);
      result = kSrbError;
      continue;
    }
    IoSetCompletionRoutine(irp, PassThroughDone, pt, true, true, true);
    NTSTATUS status = IofCallDriver(device, irp);
    NTSTATUS final_status = status;
    bool keep = false;
    if (status == STATUS_PENDING) {
      LARGE_INTEGER timeout;
      // Negative means relative, in units of 100 ns: 3 seconds per device, or up to 96 seconds if
      // all 32 stay silent.
      timeout.QuadPart = -30000000;
      status = KeWaitForSingleObject(&pt->event, Executive, KernelMode, false, &timeout);
      if (status == STATUS_TIMEOUT && InterlockedCompareExchange(&pt->abandoned, 1, 0) == 0) {
        // It completes into its buffer later and frees it then; the drive counts as failed.
        keep = true;
      } else {
        status = STATUS_SUCCESS;
        final_status = pt->status.Status;
      }
    } else if (NT_SUCCESS(status)) {
      // A call that succeeded without pending has already been through PassThroughDone, so the
      // block holds the final status.
      final_status = pt->status.Status;
    }
    if (status != STATUS_SUCCESS || keep || final_status != STATUS_SUCCESS) {
      LOG_ERROR("Set VWC failed at PD[%d].\n", static_cast<int>(id));
      result = kSrbError;
    }
    if (!keep) ExFreePoolWithTag(pt, kWorkTag);
    kavri_release_pd_object(device);
  }
  return result;
}

// Completes the switch's request once: a bus reset or the work item.
static BOOLEAN TakeSwitch(VWC_WORK* work) { return InterlockedCompareExchange(&work->completed, 1, 0) == 0; }

static VOID SwitchPDVWCWorkItem(PVOID device_extension, PVOID context, PVOID worker) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  auto* work = static_cast<VWC_WORK*>(context);
  SRB_EXT* ext = work->ext;
  VD_RECORD* vd = work->vd;
  const UCHAR wce = work->wce;
  UCHAR status = BroadcastSetVWCCmd(vd->dg_id, wce);
  // Enabling counts as done even if a member refused. Disabling needs every broadcast command to
  // succeed, since reporting the cache off while a member still caches would mislead the host
  // about durability.
  if (status == kSrbSuccess || wce == 1) {
    StoreRelease(&vd->rcd_clear, wce);
    StoreRelease(&vd->wce, wce);
    status = kSrbSuccess;
  } else {
    LOG_ERROR("Set VWC failed!, Roll Back VWC!\n");
    // A failed disable may leave the members in different states, so the cache is turned back on
    // for them; the drive's own wce and rcd_clear stay unchanged.
    BroadcastSetVWCCmd(vd->dg_id, 1);
    status = kSrbError;
  }
  KIRQL irql;
  // Unlinking under the lock waits out a CompleteSwitches walk and hides the entry from later
  // ones, which is what allows work to be freed below.
  KeAcquireSpinLock(&adapter->switch_lock, &irql);
  work->link.Blink->Flink = work->link.Flink;
  work->link.Flink->Blink = work->link.Blink;
  KeReleaseSpinLock(&adapter->switch_lock, irql);
  if (TakeSwitch(work)) CompleteSrbBySrbStatus(ext, status);
  StorPortFreeWorker(adapter, worker);
  ExFreePoolWithTag(work, kWorkTag);
}

VOID CompleteSwitches(ADAPTER_EXTENSION* adapter, UCHAR status) {
  KIRQL irql;
  KeAcquireSpinLock(&adapter->switch_lock, &irql);
  for (LIST_ENTRY* e = adapter->switches.Flink; e != &adapter->switches; e = e->Flink) {
    auto* work = reinterpret_cast<VWC_WORK*>(reinterpret_cast<PUCHAR>(e) - offsetof(VWC_WORK, link));
    // The entry stays linked for its work item to remove, so the walk can go on to its Flink.
    // Winning here keeps the work item from touching ext again.
    if (TakeSwitch(work)) CompleteSrbBySrbStatus(work->ext, status);
  }
  KeReleaseSpinLock(&adapter->switch_lock, irql);
}

UCHAR VwcSwitch(SRB_EXT* ext, UCHAR wce) {
  VD_RECORD* vd = ext->vd;
  DG_RECORD* dg = ext->dg;
  ADAPTER_EXTENSION* adapter = ext->adapter;
  if (wce == 1) {
    // The members are shared by the group's drives, so an active sibling with wce 0 keeps their
    // cache off. With A at 0, enabling B sends nothing and returns success; enabling A later finds
    // B at 1 and broadcasts.
    for (ULONG v = 0; v < kMaxVirtualDrives; ++v) {
      VD_RECORD* sibling = &dg->vds[v];
      if (sibling != vd && LoadAcquire(&sibling->state) == kStateActive && LoadAcquire(&sibling->wce) == 0) {
        return kSrbSuccess;
      }
    }
  }
  auto* work = static_cast<VWC_WORK*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(VWC_WORK), kWorkTag));
  if (work == nullptr) return kSrbInsufficientResources;
  work->ext = ext;
  work->vd = vd;
  work->wce = wce;
  work->completed = 0;
  work->worker = nullptr;
  if (StorPortInitializeWorker(adapter, &work->worker) != STOR_STATUS_SUCCESS) {
    ExFreePoolWithTag(work, kWorkTag);
    return kSrbInsufficientResources;
  }
  KIRQL irql;
  // The entry must be listed before the work item is queued, because the item may run at once and
  // unlinks itself. Once queueing succeeds, work belongs to the item and is not touched here.
  KeAcquireSpinLock(&adapter->switch_lock, &irql);
  work->link.Flink = &adapter->switches;
  work->link.Blink = adapter->switches.Blink;
  adapter->switches.Blink->Flink = &work->link;
  adapter->switches.Blink = &work->link;
  KeReleaseSpinLock(&adapter->switch_lock, irql);
  if (StorPortQueueWorkItem(adapter, SwitchPDVWCWorkItem, work->worker, work) != STOR_STATUS_SUCCESS) {
    KeAcquireSpinLock(&adapter->switch_lock, &irql);
    work->link.Blink->Flink = work->link.Flink;
    work->link.Flink->Blink = work->link.Blink;
    KeReleaseSpinLock(&adapter->switch_lock, irql);
    StorPortFreeWorker(adapter, work->worker);
    ExFreePoolWithTag(work, kWorkTag);
    return kSrbInsufficientResources;
  }
  return kSrbPending;
}

UCHAR SrbHandleModeSelect(SRB_EXT* ext) {
  const UCHAR* cdb = ext->cdb;
  const ULONG length = ext->data == nullptr ? 0 : ext->data_length;
  if (length <= 3) {
    SrbSetDataTransferLength(ext->srb, length);
    return kSrbSuccess;
  }
  if ((cdb[1] & 0x10) == 0) return kSrbInvalidRequest;
  // The walk stays within the parameter list and the data.
  const ULONG limit = cdb[4] < length ? cdb[4] : length;
  const UCHAR* data = ext->data;
  // Skips the 4-byte header and the block descriptors, whose length is in data[3]. With 8
  // descriptor bytes the first page starts at 12, and a caching page of 2 + 10 bytes ends at 24; a
  // limit of 23 ends the walk and changes nothing.
  ULONG at = 4 + (limit > 3 ? data[3] : 0);
  LONG caching = -1;
  while (at + 2 <= limit) {
    const ULONG page_length = data[at + 1];
    if (page_length == 0 || at + 2 + page_length > limit) break;
    if ((data[at] & 0x3F) == 0x08 && page_length == 10) caching = static_cast<LONG>(at);
    at += 2 + page_length;
  }
  if (caching < 0) return kSrbSuccess;
  // One switch for the request: the last caching page says what the cache becomes.
  const UCHAR flags = data[caching + 2];
  const UCHAR wce = (flags >> 2) & 1;
  const UCHAR result = VwcSwitch(ext, wce);
  // Success means no broadcast was needed, so the drive is updated at once: flags 0x05 gives wce 1
  // and rcd_clear 0. On kSrbPending the work item updates the drive once its broadcast is over.
  if (result == kSrbSuccess) {
    StoreRelease(&ext->vd->rcd_clear, static_cast<UCHAR>((flags & 1) ? 0 : 1));
    StoreRelease(&ext->vd->wce, wce);
  }
  return result;
}
