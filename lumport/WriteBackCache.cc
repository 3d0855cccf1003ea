// The write-back cache: a static pool of entries that carry acknowledged writes, the
// per-drive range locks that keep overlapping I/O apart, and the per-processor retry lists
// with the threads that submit their entries again.

#include <string.h>

#include "lumport/lumport.h"

// Lets a write be acknowledged once its data sits in pool pages and its command is queued.
// DoWriteBackIo takes an entry from the free list, locks its block range, copies the data and
// submits; CompleteRequest_WB later frees the entry, submits it again or puts it on a retry list.
// One thread for each processor block works through that block's two retry lists, which also carry
// direct requests. Each entry remembers which counts, locks and pages it holds, so that each is
// given back once whichever path ends it. The drain and give-up functions empty slots and lists
// when drives go away or queues are reset.
static constexpr char kLogFile[] = "WriteBackCache";

static constexpr ULONG kBitmapTag = pool_tag("RLOK");
// Counts the first submission too, so a failing write gets at most five more from
// CompleteRequest_WB.
static constexpr ULONG kMaxWbSubmissions = 6;

static WB_ENTRY g_wb_pool[kWbEntries];
static SLIST_HEADER g_wb_free;

VOID InitWriteBackPool() {
  InitializeSListHead(&g_wb_free);
  memset(static_cast<void*>(g_wb_pool), 0, sizeof g_wb_pool);
  for (ULONG i = 0; i < kWbEntries; ++i) {
    WB_ENTRY* entry = &g_wb_pool[i];
    entry->type = kTypeWriteBack;
    entry->index = static_cast<USHORT>(i);
    // Entry 5 gets 0x4005. A request's CID is its tag plus the unit shifted by 11, so the two
    // ranges stay apart for units below 8.
    entry->cid = static_cast<USHORT>(0x4000 | i);
    entry->free_link.type = kTypeWriteBack;
    // The same link serves the free list and the retry lists, so an entry may be on only one of
    // them at a time.
    entry->free_link.owner = entry;
    InterlockedPushEntrySList(&g_wb_free, &entry->free_link.entry);
  }
}

ULONG FreeWriteBackEntries() { return QueryDepthSList(&g_wb_free); }

static WB_ENTRY* EntryOfLink(PSLIST_ENTRY link) {
  // The cast works only while the list entry is the first member of RETRY_LINK; the retry code
  // below depends on the same layout.
  return static_cast<WB_ENTRY*>(reinterpret_cast<RETRY_LINK*>(link)->owner);
}

// --- range locks ----------------------------------------------------------------------------------

RANGE_BITMAP* AllocRangeBitmap() {
  auto* bitmap = static_cast<RANGE_BITMAP*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(RANGE_BITMAP), kBitmapTag));
  if (bitmap == nullptr) return nullptr;
  bitmap->word_count = kBitmapWords;
  // Masking replaces a modulo, so kBitmapWords must be a power of two.
  bitmap->word_mask = kBitmapWords - 1;
  // The first reference belongs to the creator. DoWriteBackIo adds one for its entry, so the
  // bitmap outlives its drive until the last entry is freed.
  StoreRelease(&bitmap->references, 1);
  return bitmap;
}

VOID PutRangeBitmap(RANGE_BITMAP* bitmap) {
  if (bitmap != nullptr && InterlockedDecrement(&bitmap->references) == 0) ExFreePoolWithTag(bitmap, kBitmapTag);
}

// The words of a range, one (word, mask) step at a time.
struct RangeWalk {
  ULONG64 block;
  ULONG remaining;
  template <typename F>
  bool each(RANGE_BITMAP* bitmap, F f) {
    while (remaining != 0) {
      const ULONG bit = static_cast<ULONG>(block & 31);
      const ULONG span = 32 - bit < remaining ? 32 - bit : remaining;
      // For block 30 and 40 blocks the steps are 2 bits with mask 0xC0000000, then a full word,
      // then 6 bits with mask 0x3F. The full word is a case of its own because shifting a 32-bit
      // value by 32 is undefined.
      const ULONG mask = span == 32 ? 0xFFFFFFFFu : ((1u << span) - 1) << bit;
      // The index wraps, so blocks that lie kBitmapWords * 32 apart share a bit. That can report a
      // conflict between ranges that do not overlap, but never misses a real one.
      volatile LONG* word = &bitmap->words[(block >> 5) & bitmap->word_mask];
      if (!f(word, mask)) return false;
      block += span;
      remaining -= span;
    }
    return true;
  }
};

// Takes the whole range or nothing, and never waits for another holder. A missing bitmap counts as
// failure, so without one a write cannot go through the cache. The records name the words and bits
// taken, which is all RangeLockRelease needs.
BOOLEAN RangeLockAcquire(RANGE_BITMAP* bitmap, ULONG64 block, ULONG count, RANGE_LOCK* records, PULONG record_count) {
  *record_count = 0;
  if (bitmap == nullptr) return false;
  RangeWalk walk{block, count};
  const bool locked = walk.each(bitmap, [&](volatile LONG* word, ULONG mask) {
    if (*record_count == kMaxLockRecords) return false;
    LONG old = LoadAcquire(word);
    for (;;) {
      // Checked again after each lost exchange: a change to other bits of the word leads to
      // another try, a bit of this range taken meanwhile ends it.
      if (static_cast<ULONG>(old) & mask) return false;
      const LONG desired = static_cast<LONG>(static_cast<ULONG>(old) | mask);
      const LONG seen = InterlockedCompareExchange(word, desired, old);
      if (seen == old) break;
      old = seen;
    }
    records[(*record_count)++] = RANGE_LOCK{word, mask};
    return true;
  });
  if (!locked) {
    // Only the words recorded so far are undone; the word that failed was not changed.
    RangeLockRelease(records, *record_count);
    *record_count = 0;
  }
  return locked;
}

// True when some block of the range is locked, false when there is no bitmap. It takes nothing, so
// the answer can be out of date as soon as it is returned.
BOOLEAN RangeLockTest(RANGE_BITMAP* bitmap, ULONG64 block, ULONG count) {
  if (bitmap == nullptr) return false;
  RangeWalk walk{block, count};
  return !walk.each(bitmap, [](volatile LONG* word, ULONG mask) {
    return (static_cast<ULONG>(InterlockedOr(word, 0)) & mask) == 0;
  });
}

VOID RangeLockRelease(RANGE_LOCK* records, ULONG count) {
  // Clears the recorded bits without checking who holds them. A caller that keeps its records must
  // set its count to zero afterwards, or a second release would drop locks another I/O has taken
  // since.
  for (ULONG i = count; i > 0; --i) InterlockedAnd(records[i - 1].word, static_cast<LONG>(~records[i - 1].mask));
}

// --- entries ------------------------------------------------------------------------------------------

static BOOLEAN SameDrive(const WB_ENTRY* entry) {
  // A drive record can be used again for another drive. The generation tells them apart, so an old
  // entry does not change the counts or the fault flag of the new one.
  return LoadAcquire(&entry->vd->generation) == entry->vd_generation;
}

static BOOLEAN EntryDriveActive(const WB_ENTRY* entry) {
  return SameDrive(entry) && LoadAcquire(&entry->vd->state) == kStateActive;
}

// A drive being deleted still waits for its write-back writes (or refuses to go while they
// stay), so one that fails meanwhile is submitted again like any other.
static BOOLEAN EntryDriveKept(const WB_ENTRY* entry) {
  if (!SameDrive(entry)) return false;
  const ULONG state = LoadAcquire(&entry->vd->state);
  return state == kStateActive || state == kStateDeleting;
}

static DG_QUEUE* EntryQueue(WB_ENTRY* entry) { return &entry->dg->queues[entry->queue_index]; }

static VOID ReturnEntryPages(WB_ENTRY* entry) {
  if (entry->pool_pages_held != 0) kavri_free_pages(entry->pool_index, entry->pool_pages_held, entry->pool_pages);
  // With the count at zero the later call from FreeEntry does nothing, which lets
  // CompleteRequest_WB return the pages early.
  entry->pool_pages_held = 0;
}

// Locks, pages and the bitmap go back; the entry goes onto the free list.
static VOID FreeEntry(WB_ENTRY* entry) {
  RangeLockRelease(entry->locks, entry->lock_count);
  entry->lock_count = 0;
  ReturnEntryPages(entry);
  // Kept in a local because the entry may be taken by another processor as soon as it is pushed.
  // The reference goes last of all, as the lock words released above lie inside the bitmap.
  RANGE_BITMAP* bitmap = entry->bitmap;
  entry->bitmap = nullptr;
  entry->end = KeQueryPerformanceCounter(nullptr).QuadPart;
  StoreRelease(&entry->in_use, static_cast<UCHAR>(0));
  InterlockedPushEntrySList(&g_wb_free, &entry->free_link.entry);
  PutRangeBitmap(bitmap);
}

// The counts of the drive and the adapter; the last write-back write of a drive with
// flushes waiting issues the next (or, under a queue lock, leaves it to the retry pass).
static VOID ReleaseDriveCounts(WB_ENTRY* entry, BOOLEAN issue = true) {
  // The exchange makes the release happen once, even when DrainWriteBackSlots has given the counts
  // back before the command completes.
  if (ExchangeAcqRel(&entry->counted_drive, static_cast<UCHAR>(0)) == 0) return;
  InterlockedDecrement(&entry->dg->adapter->inflight);
  // The adapter's count is given back in either case, the drive's only while the record still
  // stands for the same drive.
  if (!SameDrive(entry)) return;
  VD_RECORD* vd = entry->vd;
  if (InterlockedDecrement(&vd->wb_inflight) == 0 && LoadAcquire(&vd->pending_flushes) != 0) {
    if (issue) {
      IssueNextFlush(vd);
    } else {
      StoreRelease(&vd->flush_stalled, 1);
    }
  }
}

static VOID ReleaseQueueCount(WB_ENTRY* entry) {
  // Kept apart from the drive's counts: a given-up entry leaves its drive at once but goes on
  // filling its queue until the command ends.
  if (ExchangeAcqRel(&entry->counted, static_cast<UCHAR>(0)) != 0) InterlockedDecrement(&EntryQueue(entry)->inflight);
}

static VOID MarkFault(WB_ENTRY* entry) {
  if (SameDrive(entry)) StoreRelease(&entry->vd->wb_fault, 1u);
}

// An acknowledged write that will not reach the drive.
static VOID GiveUpEntry(WB_ENTRY* entry) {
  // The fault is set first, so a flush issued by the release of the drive's count already finds
  // it.
  MarkFault(entry);
  ReleaseDriveCounts(entry);
  ReleaseQueueCount(entry);
  FreeEntry(entry);
}

BOOLEAN WriteBackApplies(SRB_EXT* ext) {
  VD_RECORD* vd = ext->vd;
  // While flushes are pending no new write enters the cache, otherwise wb_inflight might never
  // reach zero and the flush would wait on. Requests that waited for a range or are being retried
  // also stay out, as do writes after a fault.
  return ext->is_write && LoadAcquire(&vd->wce) && !ext->range_wait && !ext->retry && !LoadAcquire(&vd->wb_fault) &&
         LoadAcquire(&vd->pending_flushes) == 0;
}

// On success the command is queued and the data already copied, so the entry no longer needs the
// request or its buffer. Any other result means the entry is back on the free list and the caller
// may send the same write directly.
UCHAR DoWriteBackIo(SRB_EXT* ext) {
  // A processor the group has no queue for (one added after the group was set up) is the
  // direct path's to refuse: nothing is taken or acknowledged here.
  if (ext->queue_index >= ext->dg->queue_count || ext->dg->queues == nullptr) return kSrbBusy;
  PSLIST_ENTRY link = InterlockedPopEntrySList(&g_wb_free);
  if (link == nullptr) {
    LOG_WARN("Out of WBCache entry! Abort...\n");
    return kSrbAborted;
  }
  WB_ENTRY* entry = EntryOfLink(link);
  StoreRelease(&entry->in_use, static_cast<UCHAR>(1));
  entry->path = ext->path;
  entry->target = ext->target;
  entry->lun = ext->lun;
  entry->final_status = 0;
  entry->dg = ext->dg;
  entry->vd = ext->vd;
  entry->vd_generation = ext->vd_generation;
  entry->dg_lba = ext->dg_lba;
  entry->block_count = ext->block_count;
  entry->cpu = ext->cpu_arrival;
  entry->queue_index = ext->queue_index;
  entry->block = ext->block;
  entry->queue_id = 0;
  entry->submissions = 0;
  entry->pool_index = ext->pool_index;
  entry->data_pages = 0;
  // The entry still carries values from its last use. These two counts and the bitmap pointer must
  // be cleared before the first FreeEntry below, which would otherwise release pages, locks or a
  // reference a second time.
  entry->pool_pages_held = 0;
  entry->lock_count = 0;
  StoreRelease(&entry->given_up, static_cast<UCHAR>(0));
  StoreRelease(&entry->counted, static_cast<UCHAR>(0));
  StoreRelease(&entry->counted_drive, static_cast<UCHAR>(0));
  entry->start = KeQueryPerformanceCounter(nullptr).QuadPart;
  ext->arrival = entry->start;
  entry->bitmap = nullptr;

  RANGE_BITMAP* bitmap = LoadAcquire(&ext->vd->range_locks);
  if (bitmap != nullptr) {
    // Taken before the range is locked, because the lock records point into the bitmap for as long
    // as the entry lives.
    InterlockedIncrement(&bitmap->references);
    entry->bitmap = bitmap;
  }
  // An attempt that fails before its command is queued lost nothing: the write goes direct.
  if (!RangeLockAcquire(bitmap, entry->dg_lba, entry->block_count, entry->locks, &entry->lock_count)) {
    LOG_WARN("WriteBackIo RangeLock failed. Abort...\n");
    FreeEntry(entry);
    return kSrbAborted;
  }
  ULONG64 prp1 = 0;
  ULONG64 prp2 = 0;
  if (!BuildBouncedPrp(entry->pool_index, ext->data, ext->data_length, true, entry->pool_pages,
                       &entry->pool_pages_held, &entry->data_pages, &prp1, &prp2)) {
    LOG_WARN("WriteBackIo BuildPrp failed. Abort...\n");
    FreeEntry(entry);
    return kSrbAborted;
  }
  memset(entry->sqe, 0, sizeof entry->sqe);
  // An NVMe write command: opcode 0x01, CID at byte 2, namespace at 4, PRP1 at 24, PRP2 at 32,
  // first block at 40 and block count at 48. The entry keeps it, so a later submission can place
  // it again unchanged.
  entry->sqe[0] = 0x01;
  memcpy(entry->sqe + 2, &entry->cid, 2);
  const ULONG nsid = 1;
  memcpy(entry->sqe + 4, &nsid, 4);
  memcpy(entry->sqe + 24, &prp1, 8);
  memcpy(entry->sqe + 32, &prp2, 8);
  memcpy(entry->sqe + 40, &entry->dg_lba, 8);
  // NVMe counts blocks from zero: a write of 8 blocks stores 7.
  const ULONG nlb = entry->block_count - 1;
  memcpy(entry->sqe + 48, &nlb, 4);
  entry->submissions = 1;
  if (SubmitNvmeCommand_WB(entry, EntryQueue(entry), false) != 0) {
    // A failed submission returns before any count is raised, so freeing the entry is enough here.
    FreeEntry(entry);
    return kSrbBusy;
  }
  return kSrbSuccess;
}

// Returns 0 once the command is in the ring and kSrbBusy when there is no room. A forced call is a
// repeat: it skips the inflight limit and raises no counts, because the entry still holds those of
// its first submission.
UCHAR SubmitNvmeCommand_WB(WB_ENTRY* entry, DG_QUEUE* queue, BOOLEAN forced) {
  ADAPTER_EXTENSION* adapter = entry->dg->adapter;
  // Read outside the lock and raised later, so submitters running side by side can pass the limit
  // slightly. The ring check below is the hard one.
  if (!forced && LoadAcquire(&queue->inflight) >= kWbInflightLimit) {
    WarnQueueFull(queue);
    return kSrbBusy;
  }
  KIRQL old_irql;
  KeAcquireSpinLock(&queue->lock, &old_irql);
  entry->cpu = KeGetCurrentProcessorNumberEx(nullptr);
  // The depth must be a power of two for this mask: at depth 64, tail 63 is followed by 0. One
  // slot stays empty so that a full ring differs from an empty one.
  const USHORT next = static_cast<USHORT>((queue->sq_tail + 1) & (queue->depth - 1));
  if (next == LoadAcquire(&queue->sq_head)) {
    WarnQueueFull(queue);
    KeReleaseSpinLock(&queue->lock, old_irql);
    return kSrbBusy;
  }
  // Counted before the entry is visible in its slot, where its completion may take it.
  if (!forced && CompareSwap(&entry->counted, static_cast<UCHAR>(0), static_cast<UCHAR>(1))) {
    StoreRelease(&entry->counted_drive, static_cast<UCHAR>(1));
    InterlockedIncrement(&queue->inflight);
    InterlockedIncrement(&entry->vd->wb_inflight);
    InterlockedIncrement(&adapter->inflight);
  }
  // The slot is indexed by the entry and not by the ring position, so two entries never share one.
  // It is filled before PlaceSqe, since the completion may follow at once.
  StoreRelease(&queue->wb_slots[entry->index], entry);
  entry->queue_id = queue->queue_id;
  PlaceSqe(adapter, queue, entry->sqe, next);
  KeReleaseSpinLock(&queue->lock, old_irql);
  return 0;
}

// Returns true when the entry has been freed and false when it lives on, submitted again or on a
// retry list. In neither case may the caller go on using it, as another processor may already have
// it.
BOOLEAN CompleteRequest_WB(WB_ENTRY* entry, USHORT status) {
  if (LoadAcquire(&entry->given_up)) {
    // Its drive is gone; the engine has let go of the pages.
    ReleaseQueueCount(entry);
    // The drive's counts are not touched on this path; DrainWriteBackSlots gave them back when it
    // marked the entry.
    FreeEntry(entry);
    return true;
  }
  // Bit 0 is the phase tag and does not belong to the status. Bit 15 is Do Not Retry, so only
  // failures without it are submitted again.
  const BOOLEAN failed = (status & 0x0FFE) != 0;
  if (failed && (status & 0x8000) == 0) {
    LOG_ERROR("[WB] Got nvme status error code = 0x%04X \n", status);
    // A persistent error ends at the sixth failing submission.
    if (entry->submissions < kMaxWbSubmissions && EntryDriveKept(entry)) {
      // Raised before the call because the command may complete before the call returns. A full
      // queue is not a failing submission, so the step is undone before the entry is listed.
      ++entry->submissions;
      if (SubmitNvmeCommand_WB(entry, EntryQueue(entry), true) == 0) return false;
      --entry->submissions;
      if (entry->block != nullptr) {
        entry->free_link.type = kTypeWriteBack;
        entry->free_link.owner = entry;
        PushRetry(entry->block, &entry->free_link);
        return false;
      }
    }
  }
  entry->final_status = failed ? NvmeStatusToSrbStatus(status) : static_cast<UCHAR>(kSrbSuccess);
  if (entry->final_status != kSrbSuccess) {
    LOG_ERROR("DG%u/VD%u write-back write of %u blocks at %llu failed: status=0x%X; flushes fail until re-creation\n",
              entry->dg->id, entry->vd->vd_id, entry->block_count, static_cast<unsigned long long>(entry->dg_lba),
              entry->final_status);
    MarkFault(entry);
  }
  // The locks go before the drive's count: a flush the count issues sees them free.
  RangeLockRelease(entry->locks, entry->lock_count);
  // FreeEntry releases the locks again by this count; at zero it leaves alone the bits another
  // write may hold by now.
  entry->lock_count = 0;
  ReturnEntryPages(entry);
  ReleaseQueueCount(entry);
  ReleaseDriveCounts(entry);
  FreeEntry(entry);
  return true;
}

// --- retry lists and threads ------------------------------------------------------------------------

VOID PushRetry(CPU_BLOCK* block, RETRY_LINK* link) {
  // Selector 1 sends new entries to list 0 and any other value to list 1. RetryPass serves the
  // opposite list after it flips the selector.
  const ULONG which = LoadAcquire(&block->retry_selector) == 1 ? 0 : 1;
  // Counted before the push, and in PopRetry uncounted after the pop, so a listed entry is always
  // covered by the count and WakeRetryThreads does not overlook it.
  InterlockedIncrement(&block->adapter->retry_listed);
  InterlockedPushEntrySList(&block->retry_lists[which], &link->entry);
}

static PSLIST_ENTRY PopRetry(CPU_BLOCK* block, PSLIST_HEADER list) {
  PSLIST_ENTRY e = InterlockedPopEntrySList(list);
  if (e != nullptr) InterlockedDecrement(&block->adapter->retry_listed);
  return e;
}

VOID WakeRetryThreads(ADAPTER_EXTENSION* adapter) {
  if (InterlockedOr(&adapter->retry_listed, 0) == 0 || adapter->blocks == nullptr) return;
  for (ULONG i = 0; i < adapter->block_count; ++i) {
    CPU_BLOCK* block = &adapter->blocks[i];
    if (QueryDepthSList(&block->retry_lists[0]) != 0 || QueryDepthSList(&block->retry_lists[1]) != 0) {
      KeSetEvent(&block->retry_event, IO_NO_INCREMENT, false);
    }
  }
}

// Returns true when the entry has left the caller's hands, submitted or given up, and false when
// the queue was full and it must be listed again.
static BOOLEAN RetryWriteBack(WB_ENTRY* entry) {
  if (EntryDriveActive(entry) && !LoadAcquire(&entry->given_up)) {
    ++entry->submissions;
    if (SubmitNvmeCommand_WB(entry, EntryQueue(entry), true) == 0) return true;
    --entry->submissions;
    return false;
  }
  LOG_ERROR("DG%u/VD%u gone: write-back write of %u blocks at %llu given up\n", entry->dg->id, entry->vd->vd_id,
            entry->block_count, static_cast<unsigned long long>(entry->dg_lba));
  GiveUpEntry(entry);
  return true;
}

static BOOLEAN HandleRetryEntry(RETRY_LINK* link) {
  switch (link->type) {
    case kTypeRequest: return RetryDirectIo(static_cast<SRB_EXT*>(link->owner));
    case kTypeWriteBack: return RetryWriteBack(static_cast<WB_ENTRY*>(link->owner));
    default:
      LOG_ERROR("Unknown I/O type in Retry List.\n");
      return true;
  }
}

static VOID RetryPass(CPU_BLOCK* block) {
  ULONG handled = 0;
  // Two rounds serve each list once. The limit of 65 counts only entries that are done with; those
  // put back do not count, and what is left waits for a later pass.
  for (int served = 0; served < 2 && handled < 65; ++served) {
    // The list that was receiving is served; new entries go to the other.
    const ULONG selector = LoadAcquire(&block->retry_selector);
    const ULONG receiving = selector == 1 ? 0 : 1;
    // With selector 0, new entries went to list 1; after the flip to 1 they go to list 0 while
    // list 1 is served.
    StoreRelease(&block->retry_selector, selector ^ 1u);
    PSLIST_HEADER list = &block->retry_lists[receiving];
    while (handled < 65) {
      PSLIST_ENTRY e = PopRetry(block, list);
      if (e == nullptr) break;
      auto* link = reinterpret_cast<RETRY_LINK*>(e);
      if (HandleRetryEntry(link)) {
        ++handled;
      } else {
        // Goes to the list not being served, so a full queue cannot keep the inner loop turning
        // over the same entry.
        PushRetry(block, link);
      }
    }
  }
  IssueStalledFlushes(block->adapter);
}

VOID ThreadDoRetry(PVOID context) {
  auto* block = static_cast<CPU_BLOCK*>(context);
  ADAPTER_EXTENSION* adapter = block->adapter;
  KeSetSystemGroupAffinityThread(&block->affinity, nullptr);
  while (!LoadAcquire(&adapter->removed) && LoadAcquire(&block->retry_run)) {
    // A pass counts itself before it looks at `draining`, so a drain that sees no pass
    // under way has none starting after it.
    InterlockedIncrement(&adapter->retry_passes);
    if (InterlockedOr(&adapter->draining, 0) == 0) RetryPass(block);
    InterlockedDecrement(&adapter->retry_passes);
    LARGE_INTEGER wait;
    wait.QuadPart = block->retry_wait;
    // The timeout starts another pass even when nobody sets the event, so an entry listed without
    // a wake-up is still served.
    KeWaitForSingleObject(&block->retry_event, Executive, KernelMode, false, &wait);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

BOOLEAN StartRetryThreads(ADAPTER_EXTENSION* adapter) {
  for (ULONG i = 0; i < adapter->block_count; ++i) {
    CPU_BLOCK* block = &adapter->blocks[i];
    // Set before the thread exists, because ThreadDoRetry leaves its loop as soon as it finds the
    // flag at 0.
    StoreRelease(&block->retry_run, static_cast<UCHAR>(1));
    KeClearEvent(&block->retry_event);
    HANDLE handle = nullptr;
    PVOID object = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadDoRetry, block))) {
      LOG_ERROR("Failed to create the retry thread of processor %u\n", i);
      StoreRelease(&block->retry_run, static_cast<UCHAR>(0));
      // Stops the threads already created for earlier blocks; blocks without a thread are skipped,
      // so a failed start leaves none running.
      StopRetryThreads(adapter);
      return false;
    }
    // The object reference outlives the handle closed below. StopRetryThreads waits on it and then
    // drops it.
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(handle);
    block->retry_thread = object;
  }
  StoreRelease(&adapter->retry_threads, static_cast<UCHAR>(1));
  return true;
}

VOID StopRetryThreads(ADAPTER_EXTENSION* adapter) {
  if (adapter->blocks == nullptr) return;
  for (ULONG i = 0; i < adapter->block_count; ++i) {
    CPU_BLOCK* block = &adapter->blocks[i];
    if (block->retry_thread == nullptr) continue;
    // The flag is cleared before the event is set; the other way round the thread could wake,
    // still see it set and go back to sleep. Since the wait has no timeout, a retry thread must
    // not call this function itself.
    StoreRelease(&block->retry_run, static_cast<UCHAR>(0));
    KeSetEvent(&block->retry_event, IO_NO_INCREMENT, false);
    KeWaitForSingleObject(block->retry_thread, Executive, KernelMode, false, nullptr);
    ObDereferenceObject(block->retry_thread);
    block->retry_thread = nullptr;
  }
  StoreRelease(&adapter->retry_threads, static_cast<UCHAR>(0));
}

// A counter and not a flag, so drains may overlap: passes start again only when the last one has
// ended. It does not wait for a pass under way; retry_passes shows that.
VOID BeginDraining(ADAPTER_EXTENSION* adapter) { InterlockedIncrement(&adapter->draining); }

VOID EndDraining(ADAPTER_EXTENSION* adapter) { InterlockedDecrement(&adapter->draining); }

// Every entry of both lists of a block, oldest first.
template <typename F>
static VOID TakeRetryLists(CPU_BLOCK* block, F f) {
  for (ULONG which = 0; which < 2; ++which) {
    // The flush takes the whole list in one step, newest entry first; the loop below turns the
    // chain round.
    PSLIST_ENTRY chain = InterlockedFlushSList(&block->retry_lists[which]);
    PSLIST_ENTRY reversed = nullptr;
    while (chain != nullptr) {
      InterlockedDecrement(&block->adapter->retry_listed);
      PSLIST_ENTRY next = chain->Next;
      chain->Next = reversed;
      reversed = chain;
      chain = next;
    }
    while (reversed != nullptr) {
      // Read before the callback, which may free the entry or use its link for another list.
      PSLIST_ENTRY next = reversed->Next;
      f(reinterpret_cast<RETRY_LINK*>(reversed));
      reversed = next;
    }
  }
}

static VOID GiveUpRequest(SRB_EXT* ext) {
  ext->completion = KeQueryPerformanceCounter(nullptr).QuadPart;
  CompleteSrbBySrbStatus(ext, kSrbAborted);
}

// Requests waiting to be submitted again complete as aborted; write-back writes were
// acknowledged and stay listed.
VOID GiveupAllRetryList(ADAPTER_EXTENSION* adapter) {
  if (adapter->blocks == nullptr) return;
  for (ULONG b = 0; b < adapter->block_count; ++b) {
    CPU_BLOCK* block = &adapter->blocks[b];
    RETRY_LINK* keep = nullptr;
    TakeRetryLists(block, [&](RETRY_LINK* link) {
      switch (link->type) {
        case kTypeRequest: GiveUpRequest(static_cast<SRB_EXT*>(link->owner)); break;
        case kTypeWriteBack:
          // The chain ends up newest first, so pushing it back below leaves the oldest entry on
          // top: A before B is kept as B, A and popped again as A, B.
          link->entry.Next = reinterpret_cast<PSLIST_ENTRY>(keep);
          keep = link;
          break;
        default: LOG_ERROR("Unknown I/O type in Retry List.\n"); break;
      }
    });
    while (keep != nullptr) {
      RETRY_LINK* next = reinterpret_cast<RETRY_LINK*>(keep->entry.Next);
      InterlockedIncrement(&adapter->retry_listed);
      InterlockedPushEntrySList(&block->retry_lists[0], &keep->entry);
      keep = next;
    }
  }
}

// Ends what the lists hold for one drive and puts the rest back. The result counts only write-back
// entries, whose data was acknowledged and is now lost; direct requests complete as aborted and
// are not counted.
ULONG GiveupRetryListByVD(ADAPTER_EXTENSION* adapter, VD_RECORD* vd) {
  if (adapter->blocks == nullptr) return 0;
  ULONG lost = 0;
  for (ULONG b = 0; b < adapter->block_count; ++b) {
    CPU_BLOCK* block = &adapter->blocks[b];
    RETRY_LINK* keep = nullptr;
    TakeRetryLists(block, [&](RETRY_LINK* link) {
      bool mine = false;
      switch (link->type) {
        case kTypeRequest: {
          auto* ext = static_cast<SRB_EXT*>(link->owner);
          mine = ext->vd == vd;
          if (mine) GiveUpRequest(ext);
          break;
        }
        case kTypeWriteBack: {
          auto* entry = static_cast<WB_ENTRY*>(link->owner);
          mine = entry->vd == vd;
          if (mine) {
            GiveUpEntry(entry);
            ++lost;
          }
          break;
        }
        default:
          LOG_ERROR("Unknown I/O type in Retry List.\n");
          mine = true;
          break;
      }
      if (!mine) {
        link->entry.Next = reinterpret_cast<PSLIST_ENTRY>(keep);
        keep = link;
      }
    });
    while (keep != nullptr) {
      RETRY_LINK* next = reinterpret_cast<RETRY_LINK*>(keep->entry.Next);
      InterlockedIncrement(&adapter->retry_listed);
      InterlockedPushEntrySList(&block->retry_lists[0], &keep->entry);
      keep = next;
    }
  }
  return lost;
}

// Called with the queue's block lock and the queue lock held. A given-up entry stays in its
// slot with its pages and locks until the engine's entry for it (or a group reset).
ULONG DrainWriteBackSlots(DG_QUEUE* queue, UCHAR path, UCHAR target, UCHAR lun) {
  // Path, target and unit must all be 0xFF to select every entry; a single 0xFF is compared like
  // any other value.
  const bool all = path == 0xFF && target == 0xFF && lun == 0xFF;
  ULONG lost = 0;
  for (ULONG i = 0; i < kWbEntries; ++i) {
    WB_ENTRY* entry = LoadAcquire(&queue->wb_slots[i]);
    if (entry == nullptr || LoadAcquire(&entry->given_up)) continue;
    if (!all && (entry->path != path || entry->target != target || entry->lun != lun)) continue;
    // Entries already marked are skipped above, so a repeated call neither counts them again nor
    // releases their counts twice. The mark makes CompleteRequest_WB free the entry whatever its
    // status.
    StoreRelease(&entry->given_up, static_cast<UCHAR>(1));
    MarkFault(entry);
    // Passes false because the queue lock is held: the next flush is only noted in flush_stalled,
    // not issued.
    ReleaseDriveCounts(entry, false);
    ++lost;
  }
  return lost;
}

// Called with the block lock and the queue lock held, the queue's indexes not yet reset.
VOID ResubmitWriteBackSlots(DG_QUEUE* queue) {
  for (ULONG i = 0; i < kWbEntries; ++i) {
    // The exchange empties the slot as it reads it, so no other path can take the same entry from
    // there.
    WB_ENTRY* entry = ExchangeAcqRel(&queue->wb_slots[i], static_cast<WB_ENTRY*>(nullptr));
    if (entry == nullptr) continue;
    // These entries end here: one is already given up, the other has no processor block and so no
    // retry list to go to. Only the second still holds its drive's counts, which is why the inner
    // test repeats the flag.
    if (LoadAcquire(&entry->given_up) || entry->block == nullptr) {
      if (!LoadAcquire(&entry->given_up)) {
        MarkFault(entry);
        ReleaseDriveCounts(entry, false);
      }
      ReleaseQueueCount(entry);
      FreeEntry(entry);
      continue;
    }
    entry->free_link.type = kTypeWriteBack;
    entry->free_link.owner = entry;
    // Listed and not submitted here, as the ring cannot take commands until its indexes are reset.
    // The entry keeps its locks, pages and counts, so overlapping I/O stays out and flushes go on
    // waiting for it.
    PushRetry(entry->block, &entry->free_link);
  }
}
