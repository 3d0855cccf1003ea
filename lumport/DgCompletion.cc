// The drive groups' queue pairs: set-up, submission, completion polling from the
// per-processor DPCs and the polling timers, and draining.

#include <string.h>

#include "lumport/lumport.h"
#include "sim/machine/cost_probe.h"

static constexpr char kLogFile[] = "DgCompletion";

static constexpr ULONG kTombstoneTag = pool_tag("TOMB");

// The tombstone of a drained request that held no pages: only the CID stays reserved.
static TOMBSTONE g_bare_tombstone = {kTypeTombstone, 0, 0, {}};

// A slot holds either a request or a tombstone, and both must begin with their type as a ULONG;
// this is the only way to tell them apart.
static ULONG SlotType(PVOID slot) { return *static_cast<const ULONG*>(slot); }

static VOID FreeTombstone(TOMBSTONE* stone) {
  if (stone == &g_bare_tombstone) return;
  if (stone->page_count != 0) kavri_free_pages(stone->pool_index, stone->page_count, stone->pages);
  ExFreePoolWithTag(stone, kTombstoneTag);
}

// A tombstone that takes over the request's pages, which the engine may still reach. When
// no record can be had the pages stay out for good rather than go back under a live DMA.
static TOMBSTONE* MakeTombstone(SRB_EXT* ext) {
  if (ext->pool_pages_held == 0) return &g_bare_tombstone;
  auto* stone = static_cast<TOMBSTONE*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TOMBSTONE), kTombstoneTag));
  if (stone == nullptr) {
    LOG_ERROR("No memory to hold %u pages of drained CID=%X; they stay out\n", ext->pool_pages_held, ext->cid);
    ext->pool_pages_held = 0;
    ext->bounced = 0;
    return &g_bare_tombstone;
  }
  stone->type = kTypeTombstone;
  stone->pool_index = ext->pool_index;
  stone->page_count = ext->pool_pages_held;
  // The page pointers change owner here. Clearing the request's count afterwards keeps the same
  // pages from having two owners when the request is completed.
  memcpy(stone->pages, ext->pool_pages, sizeof(PVOID) * ext->pool_pages_held);
  ext->pool_pages_held = 0;
  ext->bounced = 0;
  return stone;
}

// Queue ids are 1-based and 0 means that the request was never placed in a queue, hence the -1 for
// the array and the null result for 0.
static DG_QUEUE* QueueOf(SRB_EXT* ext) {
  if (ext->dg == nullptr || ext->queue_id == 0 || ext->queue_id > ext->dg->queue_count) return nullptr;
  return &ext->dg->queues[ext->queue_id - 1];
}

// The `counted` flag makes this and ReleaseInflight safe to repeat: the three counters go up once
// per submission however often this is called, and they come down once.
VOID TakeInflight(SRB_EXT* ext, DG_QUEUE* queue) {
  if (ExchangeAcqRel(&ext->counted, static_cast<UCHAR>(1)) != 0) return;
  InterlockedIncrement(&queue->inflight);
  InterlockedIncrement(&ext->vd->direct_inflight);
  InterlockedIncrement(&ext->adapter->inflight);
}

// Completion, retry and drain can all get here for one request. The first one swaps the flag to 0
// and gives the counts back; the others find 0 and leave.
VOID ReleaseInflight(SRB_EXT* ext, DG_QUEUE* queue) {
  if (ExchangeAcqRel(&ext->counted, static_cast<UCHAR>(0)) == 0) return;
  if (queue != nullptr) InterlockedDecrement(&queue->inflight);
  InterlockedDecrement(&ext->vd->direct_inflight);
  InterlockedDecrement(&ext->adapter->inflight);
}

BOOLEAN SetupDgQueue(DG_RECORD* dg, DG_QUEUE* queue, ULONG index) {
  const ULONG qid = index + 1;
  KeInitializeSpinLock(&queue->lock);
  queue->sq = static_cast<PUCHAR>(kavri_vir_get_sq_vaddr(dg->id, qid));
  queue->sq_paddr = kavri_vir_get_sq_paddr(dg->id, qid);
  queue->cq_paddr = kavri_vir_get_cq_paddr(dg->id, qid);
  queue->cq = static_cast<PUCHAR>(kavri_vir_get_cq_vaddr(dg->id, qid));
  if (queue->sq == nullptr || queue->cq == nullptr || queue->sq_paddr == 0 || queue->cq_paddr == 0 ||
      dg->doorbells == nullptr) {
    LOG_ERROR("No queue memory for DG%u queue %u\n", dg->id, qid);
    return false;
  }
  // Each queue has two 4-byte doorbells side by side: queue 1 has its submission tail at offset 8
  // and its completion head at offset 12.
  queue->sq_tail_db = reinterpret_cast<volatile ULONG*>(dg->doorbells + qid * 8);
  queue->cq_head_db = reinterpret_cast<volatile ULONG*>(dg->doorbells + qid * 8 + 4);
  queue->depth = kQueueDepth;
  queue->sq_head = 0;
  queue->sq_tail = 0;
  queue->cq_head = 0;
  queue->queue_id = static_cast<USHORT>(qid);
  queue->phase = 1;
  queue->sqe_shift = 6;
  // The poller takes an entry as new when its phase bit equals queue->phase, which starts at 1.
  // The ring has to be zeroed, or entries left from earlier use could pass as new.
  ZeroShared(queue->cq, static_cast<SIZE_T>(kQueueDepth) * 16);
  memset(const_cast<PVOID*>(queue->direct_slots), 0, sizeof(queue->direct_slots));
  queue->index = index;
  queue->dg_id = dg->id;
  queue->dg = dg;
  // The same split as in the processor blocks, twelve to a group: index 25 gives group 2 and bit
  // 1, so the key is 0x2002.
  queue->notify_group = static_cast<USHORT>(index / 12);
  queue->notify_mask = static_cast<USHORT>(1u << (index % 12));
  queue->notify_key = static_cast<USHORT>(queue->notify_group << 12 | queue->notify_mask);
  queue->inflight = 0;
  StoreRelease(queue->sq_tail_db, 0u);
  StoreRelease(queue->cq_head_db, 0u);
  return true;
}

void WarnQueueFull(const DG_QUEUE* queue) {
  LOG_WARN("DG Queue[%X] too full: sq_tail=%u, cq_head=%u, inflight=%u\n", queue->queue_id, queue->sq_tail,
           queue->cq_head, static_cast<ULONG>(LoadAcquire(&queue->inflight)));
}

// The caller holds the queue's lock, since sq_tail is both read and moved here. The doorbell comes
// last, so the engine is not told of an entry before it is fully written. The time stored in
// last_submit is what keeps the busy timer going in AdaptiveSwitch.
void PlaceSqe(ADAPTER_EXTENSION* adapter, DG_QUEUE* queue, const void* sqe, USHORT next) {
  memcpy(queue->sq + (static_cast<SIZE_T>(queue->sq_tail) << queue->sqe_shift), sqe, 64);
  queue->sq_tail = next;
  LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
  StoreRelease(&adapter->last_submit, static_cast<LONGLONG>(now.QuadPart));
  WriteDoorbell(queue->sq_tail_db, static_cast<ULONG>(next));
}

UCHAR SubmitNvmeCommand(SRB_EXT* ext, DG_QUEUE* queue, BOOLEAN forced) {
  ADAPTER_EXTENSION* adapter = ext->adapter;
  // This check runs without the lock and is only a rough limit; whether the ring really has room
  // is decided below under the lock. Forced requests skip this check and the counting further
  // down.
  if (!forced && LoadAcquire(&queue->inflight) >= kQueueInflightLimit) {
    WarnQueueFull(queue);
    return kSrbBusy;
  }
  KIRQL old_irql;
  KeAcquireSpinLock(&queue->lock, &old_irql);
  ext->cpu_submit = KeGetCurrentProcessorNumberEx(nullptr);
  // The mask works only for a depth that is a power of two: with a depth of 8, tail 7 is followed
  // by 0. One entry always stays unused, because a tail that caught up with the head would look
  // like an empty ring.
  const USHORT next = static_cast<USHORT>((queue->sq_tail + 1) & (queue->depth - 1));
  if (next == LoadAcquire(&queue->sq_head)) {
    WarnQueueFull(queue);
    KeReleaseSpinLock(&queue->lock, old_irql);
    return kSrbBusy;
  }

  // The slot of the CID: a drained command the engine still holds keeps it (busy until its
  // entry arrives); a request still waiting there was overwritten and times out.
  // The counts are taken before the request is visible in its slot, where a drain may
  // take it (and give them back).
  if (!forced) TakeInflight(ext, queue);
  PVOID volatile* slot = &queue->direct_slots[ext->cid];
  PVOID previous = LoadAcquire(slot);
  for (;;) {
    // A flush never overwrites a request: it waits for the slot.
    if (previous != nullptr && (SlotType(previous) == kTypeTombstone || ext->is_flush)) {
      KeReleaseSpinLock(&queue->lock, old_irql);
      ReleaseInflight(ext, queue);
      LOG_WARN("DG Queue[%X] CID=%X still held by the engine\n", queue->queue_id, ext->cid);
      return kSrbBusy;
    }
    if (CompareSwap(slot, previous, static_cast<PVOID>(ext))) break;
    // Completions take requests out of their slots without this queue's lock, so the slot can
    // change between the load and the swap. The new content is judged afresh.
    previous = LoadAcquire(slot);
  }

  // Both are recorded before the doorbell is written: a completion finds the queue through
  // queue_id, and a drain finds the ring entry through sq_slot.
  ext->queue_id = queue->queue_id;
  ext->sq_slot = queue->sq_tail;
  PlaceSqe(adapter, queue, ext->sqe, next);
  KeReleaseSpinLock(&queue->lock, old_irql);

  // The swap made this thread the only owner of the old request, so it can be finished here. That
  // is done after the lock is released, to keep the completion out of the locked part.
  if (previous != nullptr) {
    auto* overwritten = static_cast<SRB_EXT*>(previous);
    ReleaseInflight(overwritten, queue);
    CompleteSrbBySrbStatus(overwritten, kSrbTimeout);
  }
  return 0;
}

// The state alone is not enough: the record may have been given to a new drive since the request
// arrived. The generation taken then must still match.
BOOLEAN RequestDriveActive(const SRB_EXT* ext) {
  return LoadAcquire(&ext->vd->state) == kStateActive && LoadAcquire(&ext->vd->generation) == ext->vd_generation;
}

// False leaves the request with the caller, who must answer it. After true it belongs to the retry
// side and may already be in use there, so it must not be touched. The pool pages go back first,
// so a waiting request holds none.
BOOLEAN QueueForRetry(SRB_EXT* ext) {
  ReturnPoolPages(ext);
  if (ext->block == nullptr || !RequestDriveActive(ext)) return false;
  ext->retry_link.type = kTypeRequest;
  ext->retry_link.owner = ext;
  PushRetry(ext->block, &ext->retry_link);
  return true;
}

// A range some write-back write holds. Tested whenever such writes are in flight, also
// after the write cache went off under them.
static BOOLEAN RangeHeld(SRB_EXT* ext) {
  VD_RECORD* vd = ext->vd;
  // The OR with 0 changes nothing and is a way to read the counter as a full interlocked
  // operation.
  if (!LoadAcquire(&vd->wce) && InterlockedOr(&vd->wb_inflight, 0) == 0) return false;
  return RangeLockTest(LoadAcquire(&vd->range_locks), ext->dg_lba, ext->block_count);
}

// Fills the 64-byte NVMe command by byte offset: opcode at 0, CID at 2, namespace at 4, the two
// PRPs at 24 and 32, first block at 40 and block count at 48. The count is stored less one, so 8
// blocks are written as 7, and block_count must be at least 1.
VOID FillIoSqe(SRB_EXT* ext, ULONG64 prp1, ULONG64 prp2) {
  memset(ext->sqe, 0, sizeof ext->sqe);
  ext->sqe[0] = ext->is_write ? 0x01 : 0x02;
  memcpy(ext->sqe + 2, &ext->cid, 2);
  const ULONG nsid = 1;
  memcpy(ext->sqe + 4, &nsid, 4);
  memcpy(ext->sqe + 24, &prp1, 8);
  memcpy(ext->sqe + 32, &prp2, 8);
  memcpy(ext->sqe + 40, &ext->dg_lba, 8);
  const ULONG nlb = ext->block_count - 1;
  memcpy(ext->sqe + 48, &nlb, 4);
}

// The result is 0 when the command was submitted, kSrbPending when the request waits for the retry
// thread, and kSrbBusy when nothing was done and the request is still the caller's.
UCHAR DoDirectIo(SRB_EXT* ext) {
  ext->arrival = KeQueryPerformanceCounter(nullptr).QuadPart;
  DG_RECORD* dg = ext->dg;
  if (ext->queue_index >= dg->queue_count || dg->queues == nullptr) return kSrbBusy;
  if (RangeHeld(ext)) {
    ext->range_wait = 1;
    return QueueForRetry(ext) ? kSrbPending : kSrbBusy;
  }
  ULONG64 prp1 = 0;
  ULONG64 prp2 = 0;
  if (!BuildPrpForIo(ext, &prp1, &prp2)) return QueueForRetry(ext) ? kSrbPending : kSrbBusy;
  FillIoSqe(ext, prp1, prp2);
  // Counted before the submission, because the completion may run on another processor before
  // SubmitNvmeCommand returns and it compares this number with kMaxSubmissions. A refused
  // submission takes the count back.
  ++ext->submissions;
  const UCHAR status = SubmitNvmeCommand(ext, &dg->queues[ext->queue_index], false);
  if (status != 0) {
    --ext->submissions;
    ReturnPoolPages(ext);
    return kSrbBusy;
  }
  return 0;
}

// True means that the request is dealt with, either submitted or aborted because its drive is
// gone, and must not be touched again. False means that it has to be tried later; it then holds no
// pool pages from a refused submission.
BOOLEAN RetryDirectIo(SRB_EXT* ext) {
  if (!RequestDriveActive(ext)) {
    ext->completion = KeQueryPerformanceCounter(nullptr).QuadPart;
    CompleteSrbBySrbStatus(ext, kSrbAborted);
    return true;
  }
  if (RangeHeld(ext)) return false;
  ULONG64 prp1 = 0;
  ULONG64 prp2 = 0;
  if (!BuildPrpForRetryIo(ext, &prp1, &prp2)) return false;
  FillIoSqe(ext, prp1, prp2);
  ++ext->submissions;
  if (SubmitNvmeCommand(ext, &ext->dg->queues[ext->queue_index], false) != 0) {
    --ext->submissions;
    ReturnPoolPages(ext);
    return false;
  }
  return true;
}

BOOLEAN CompleteCqe(SRB_EXT* ext, USHORT status) {
  // The mask keeps the status code and its type and leaves out bit 0, the phase. A status of
  // 0x0001 is therefore a success. Bit 15 is NVMe's "do not retry".
  const BOOLEAN failed = (status & 0x0FFE) != 0;
  if (failed && (status & 0x8000) == 0 && ext->submissions <= kMaxSubmissions) {
    if (ext->is_flush) {
      CompleteFlush(ext, status);
      return false;
    }
    // Submitted again by the retry thread; each submission is counted and released once.
    ReleaseInflight(ext, QueueOf(ext));
    ext->retry = 1;
    // If the request cannot be queued, control falls through and it is completed with its error.
    // The second ReleaseInflight on that way finds the flag at 0 and does nothing.
    if (QueueForRetry(ext)) return true;
  }
  if (ext->is_flush) {
    CompleteFlush(ext, status);
    return false;
  }
  if (!failed && !ext->is_write && ext->bounced) {
    const ULONG length = ext->data_length;
    for (ULONG i = 0; i < ext->data_pages; ++i) {
      // All pieces are full pages except the last: with 4 KiB pages, 10000 bytes are copied as
      // 4096, 4096 and 1808. This must come before the completion, after which the buffer is no
      // longer the request's.
      const ULONG piece = (i + 1 < ext->data_pages) ? kPageSize : length - i * kPageSize;
      memcpy(ext->data + static_cast<SIZE_T>(i) * kPageSize, ext->pool_pages[i], piece);
    }
  }
  ReleaseInflight(ext, QueueOf(ext));
  CompleteSrbBySrbStatus(ext, NvmeStatusToSrbStatus(status));
  return true;
}

// The caller must keep others from polling the same queue, since cq_head and phase are changed
// without a lock here; PollCpuCplQueues does so by holding its block's lock.
ULONG PollDgCplQueue(DG_QUEUE* queue, ULONG limit) {
  ULONG consumed = 0;
  while (consumed < limit) {
    PUCHAR entry = queue->cq + static_cast<SIZE_T>(queue->cq_head) * 16;
    // The status word is read first and with acquire order. Only when its phase bit says the entry
    // is new may the other fields be read, or they could still be old ones.
    const USHORT status = LoadAcquire(reinterpret_cast<volatile USHORT*>(entry + 14));
    if ((status & 1) != queue->phase) break;
    USHORT sq_head;
    USHORT cid;
    memcpy(&sq_head, entry + 8, 2);
    memcpy(&cid, entry + 12, 2);
    queue->cq_head = static_cast<USHORT>((queue->cq_head + 1) & (queue->depth - 1));
    // The engine inverts the phase bit on each round of the ring, so the expected value flips
    // whenever the head wraps to 0.
    if (queue->cq_head == 0) queue->phase ^= 1;
    ++consumed;
    // This is how SubmitNvmeCommand learns of free room in the submission ring. A head outside the
    // ring is ignored, because the tail could never meet it.
    if (sq_head < queue->depth) StoreRelease(&queue->sq_head, sq_head);

    // Bit 14 with bit 15 clear marks a write-back command, and the rest is its slot: 0x4005 is
    // write-back slot 5. Swapping the slot with null makes this thread the only one to finish the
    // entry.
    if ((cid & 0xC000) == 0x4000) {
      const ULONG index = cid & 0xBFFF;
      WB_ENTRY* entry = index < kWbEntries ? ExchangeAcqRel(&queue->wb_slots[index], static_cast<WB_ENTRY*>(nullptr))
                                           : nullptr;
      if (entry == nullptr) {
        LOG_ERROR("CompleteCqe_WB() can't find WB Entry : queue[%d] cid=%X\n", queue->queue_id, cid);
        continue;
      }
      CompleteRequest_WB(entry, status);
      continue;
    }
    if (cid >= kDirectSlots) {
      LOG_ERROR("Completion with CID=%X outside the slots: queue[%d]; consumed\n", cid, queue->queue_id);
      continue;
    }
    PVOID taken = ExchangeAcqRel(&queue->direct_slots[cid], static_cast<PVOID>(nullptr));
    if (taken == nullptr) {
      LOG_ERROR("CompleteCqe() can't find SrbExt : queue[%d] CID=%X\n", queue->queue_id, cid);
      continue;
    }
    if (SlotType(taken) == kTypeTombstone) {
      // The request itself was answered when it was drained. With this entry the engine is done
      // with the command, so the pages can go back and the CID is free again.
      FreeTombstone(static_cast<TOMBSTONE*>(taken));
      continue;
    }
    CompleteCqe(static_cast<SRB_EXT*>(taken), status);
  }
  // One doorbell write covers the whole batch. It comes after the entries have been read, because
  // it allows the engine to write over them.
  if (consumed != 0) StoreRelease(queue->cq_head_db, static_cast<ULONG>(queue->cq_head));
  return consumed;
}

// More than COUNTER_LIMIT ticks of the running DPC's watchdog budget are spent.
static BOOLEAN BudgetSpent(CPU_BLOCK* block) {
  KDPC_WATCHDOG_INFORMATION info{};
  if (!NT_SUCCESS(KeQueryDpcWatchdogInformation(&info))) return false;
  // DpcWatchdogCount is what is left of the budget. With counter_limit 2240 and a limit of 12800,
  // a count of 10000 gives 12240 and the budget is spent, while 11000 gives 13240 and it is not.
  // If the query fails, polling goes on.
  return static_cast<ULONG64>(block->counter_limit) + info.DpcWatchdogCount < info.DpcWatchdogLimit;
}

ULONG PollCpuCplQueues(CPU_BLOCK* block, ULONG limit) {
  KAVRI_COST_PROBE(kCompletion);
  ADAPTER_EXTENSION* adapter = block->adapter;
  const LONG dg_count = LoadAcquire(&adapter->dg_count);
  ULONG passes = 1;
  if (dg_count > 0) {
    passes = static_cast<ULONG>(dg_count) + 1;
    // The limit is divided among the groups and the passes are increased instead: 64 with four
    // groups becomes 16 entries per queue in up to five passes, so one busy queue does not hold up
    // the others.
    limit /= static_cast<ULONG>(dg_count);
  }
  if (limit == 0) limit = 1;
  ULONG total = 0;
  for (ULONG pass = 0; pass < passes; ++pass) {
    BOOLEAN stop = false;
    KLOCK_QUEUE_HANDLE handle;
    // The lock is taken anew for each pass, which gives others a chance to get at the list of
    // queues in between.
    KeAcquireInStackQueuedSpinLock(&block->lock, &handle);
    for (LIST_ENTRY* e = block->queues.Flink; e != &block->queues; e = e->Flink) {
      total += PollDgCplQueue(QueueOfLink(e), limit);
      if (BudgetSpent(block)) {
        stop = true;
        break;
      }
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    // `total` adds up over all passes, so this ends the work early only when nothing has been
    // found since the first one.
    if (stop || total == 0) break;
  }
  // Completions may have freed the ring room or pages that waiting requests could not get before.
  if (total != 0) WakeRetryThreads(adapter);
  return total;
}

// Queues a block's DPC, counted until it has run (the release waits for the count).
static VOID QueuePollDpc(ADAPTER_EXTENSION* adapter, KDPC* dpc, ULONG limit) {
  // The count goes up before the DPC is queued, since the DPC can run and count down at once. When
  // it is already queued the insert fails, and the extra count is taken back because that DPC will
  // run only once.
  InterlockedIncrement(&adapter->queued_dpcs);
  if (!KeInsertQueueDpc(dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(limit)), nullptr)) {
    InterlockedDecrement(&adapter->queued_dpcs);
  }
}

VOID CplNotifyCallback(PVOID context, PVOID reserved, ULONG argument) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(context);
  if (LoadAcquire(&adapter->removed) || (argument & 0xFFFF) == 0xFFFF || adapter->blocks == nullptr) return;
  ULONG limit = adapter->cqe_step_limit / 2;
  if (limit == 0) limit = 1;
  const ULONG group = (argument >> 12) & 0xF;
  // Starting at the group's first block matters. The test below only asks whether the key's bits
  // are all in the argument, and with argument 0x3001 that would also hold for key 0x1001 of group
  // 1. Later groups have larger numbers, whose bits cannot all be in a smaller one. Argument
  // 0x1005 thus reaches blocks 12 and 14.
  for (ULONG i = group * 12; i < adapter->block_count; ++i) {
    CPU_BLOCK* block = &adapter->blocks[i];
    if ((block->notify_key & argument) == block->notify_key) QueuePollDpc(adapter, &block->notify_dpc, limit);
  }
}

static VOID PollFromDpc(CPU_BLOCK* block, PVOID argument) {
  ADAPTER_EXTENSION* adapter = block->adapter;
  if (!LoadAcquire(&adapter->removed) && !BudgetSpent(block)) {
    PollCpuCplQueues(block, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument)));
  }
  // The block may go once this is counted down.
  InterlockedDecrement(&adapter->queued_dpcs);
}

VOID CplNotifyDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
  PollFromDpc(static_cast<CPU_BLOCK*>(context), argument1);
}

VOID CplTimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
  auto* block = static_cast<CPU_BLOCK*>(context);
  // The timer also serves the requests waiting for a retry, so they go on even when no completion
  // comes in to wake their thread. Either of the two lists may hold some.
  if (QueryDepthSList(&block->retry_lists[0]) != 0 || QueryDepthSList(&block->retry_lists[1]) != 0) {
    KeSetEvent(&block->retry_event, IO_NO_INCREMENT, false);
  }
  PollFromDpc(block, argument1);
}

static VOID AdaptiveSwitch(ADAPTER_EXTENSION* adapter) {
  // Going to the busy timer happens at once, when busy_io_step or more requests are in flight.
  // Going back takes a full second without a submission, so short pauses do not make the timers
  // alternate.
  const BOOLEAN idle = LoadAcquire(&adapter->inflight) < static_cast<LONG>(adapter->busy_io_step);
  const ULONG type = LoadAcquire(&adapter->timer_type);
  if (!idle && type == 1) {
    SwitchPollTimer(adapter, 2);
  } else if (idle && type == 2) {
    const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
    StoreRelease(&adapter->last_read, now);
    if (now - LoadAcquire(&adapter->last_submit) >= adapter->frequency) {
      StoreRelease(&adapter->last_submit, now);
      SwitchPollTimer(adapter, 1);
    }
  }
}

VOID PollTimerCallback(PEX_TIMER timer, PVOID context) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(context);
  if (LoadAcquire(&adapter->removed) || adapter->blocks == nullptr || adapter->block_count == 0) return;
  if (adapter->adaptive_mode != 0) AdaptiveSwitch(adapter);
  if (LoadAcquire(&adapter->polling) == 1) {
    const ULONG limit = adapter->cqe_step_limit == 0 ? 1 : adapter->cqe_step_limit;
    for (ULONG i = 0; i < adapter->block_count; ++i) QueuePollDpc(adapter, &adapter->blocks[i].timer_dpc, limit);
  }
  // Runs on each tick that gets past the first test, also while `polling` is not 1.
  DblFw_DoForward(0);
}

static BOOLEAN OfUnit(const SRB_EXT* ext, UCHAR path, UCHAR target, UCHAR lun) {
  if (path == 0xFF && target == 0xFF && lun == 0xFF) return true;
  return ext->path == path && ext->target == target && ext->lun == lun;
}

// With the queue's lock held: takes the request's entry back unless the engine has taken it.
// The entry is the request's while the request waits in its slot: the SQ wraps onto it only
// after the engine took it, and no other waiting request has its CID.
static BOOLEAN WithdrawEntry(DG_QUEUE* queue, const SRB_EXT* ext) {
  if (ext->queue_id != queue->queue_id || ext->sq_slot >= queue->depth) return false;
  ULONG placed;
  // This first word holds the opcode and the CID. The swap succeeds only while the ring still has
  // it exactly as it was placed; otherwise the entry counts as taken and false is returned.
  memcpy(&placed, ext->sqe, sizeof placed);
  auto* word = reinterpret_cast<volatile ULONG*>(queue->sq + (static_cast<SIZE_T>(ext->sq_slot) << queue->sqe_shift));
  return CompareSwap(word, placed, placed | kSqeWithdrawn);
}

ULONG DrainQueuesOfUnit(ADAPTER_EXTENSION* adapter, UCHAR path, UCHAR target, UCHAR lun, UCHAR status) {
  const BOOLEAN bus_reset = path == 0xFF && target == 0xFF && lun == 0xFF;
  ULONG lost = 0;
  if (adapter->blocks == nullptr) return lost;
  for (ULONG b = 0; b < adapter->block_count; ++b) {
    CPU_BLOCK* block = &adapter->blocks[b];
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&block->lock, &handle);
    for (LIST_ENTRY* e = block->queues.Flink; e != &block->queues; e = e->Flink) {
      DG_QUEUE* queue = QueueOfLink(e);
      // The order is the block's lock and then the queue's. The first has already raised the
      // processor to DPC level, so the second is taken without raising it again. Holding it keeps
      // submissions out of the slots during the scan.
      KeAcquireSpinLockAtDpcLevel(&queue->lock);
      // Write-back writes are acknowledged: only a unit that goes gives them up.
      if (!bus_reset) lost += DrainWriteBackSlots(queue, path, target, lun);
      for (ULONG cid = 0; cid < kDirectSlots; ++cid) {
        PVOID volatile* slot = &queue->direct_slots[cid];
        PVOID held = LoadAcquire(slot);
        if (held == nullptr || SlotType(held) == kTypeTombstone) continue;
        auto* ext = static_cast<SRB_EXT*>(held);
        if (!OfUnit(ext, path, target, lun)) continue;
        // An entry taken back never runs: the request's pages go back with it, only its CID
        // waits for the engine's completion. One the engine took may still move data into
        // the request's buffer or onto its blocks: a bus reset leaves it to finish; for a
        // drive that goes, its pages and CID stay reserved until its completion arrives or
        // the drive group is reset.
        const BOOLEAN withdrawn = WithdrawEntry(queue, ext);
        if (!withdrawn && bus_reset) continue;
        TOMBSTONE* stone = withdrawn ? &g_bare_tombstone : MakeTombstone(ext);
        if (!CompareSwap(slot, held, static_cast<PVOID>(stone))) {
          // Completed meanwhile by the engine's entry; give the pages back to the request.
          if (stone != &g_bare_tombstone) {
            memcpy(ext->pool_pages, stone->pages, sizeof(PVOID) * stone->page_count);
            ext->pool_pages_held = stone->page_count;
            // The pages are the request's again, so the count is cleared to make FreeTombstone
            // release only the record.
            stone->page_count = 0;
            FreeTombstone(stone);
          }
          continue;
        }
        ReleaseInflight(ext, queue);
        // A drained flush does not go through CompleteFlush, so its place in the drive's count is
        // given back here.
        if (ext->is_flush) InterlockedDecrement(&ext->vd->pending_flushes);
        CompleteSrbBySrbStatus(ext, status);
      }
      KeReleaseSpinLockFromDpcLevel(&queue->lock);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  return lost;
}

// Must be called only when the engine no longer works on the queue's commands, because the pages
// held by tombstones are freed without waiting for a completion. Waiting requests are answered
// with a bus reset, while write-back writes are not given up but submitted again at the end.
VOID DropQueueSlots(DG_QUEUE* queue) {
  for (ULONG cid = 0; cid < kDirectSlots; ++cid) {
    PVOID held = ExchangeAcqRel(&queue->direct_slots[cid], static_cast<PVOID>(nullptr));
    if (held == nullptr) continue;
    if (SlotType(held) == kTypeTombstone) {
      FreeTombstone(static_cast<TOMBSTONE*>(held));
      continue;
    }
    auto* ext = static_cast<SRB_EXT*>(held);
    ReleaseInflight(ext, queue);
    if (ext->is_flush) InterlockedDecrement(&ext->vd->pending_flushes);
    CompleteSrbBySrbStatus(ext, kSrbBusReset);
  }
  ResubmitWriteBackSlots(queue);
}
