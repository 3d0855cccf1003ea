// The miniport's entries that StorPort calls: find adapter, initialise, passive
// initialisation, adapter and unit control, StartIo, bus reset, release; and WMI.

#include <string.h>

#include "lumport/lumport.h"
#include "sim/machine/cost_probe.h"

// Receives the port driver's callbacks for a virtual adapter and turns them into work on the
// drive-group and drive records in the adapter extension. Set-up runs in steps: finding the
// adapter builds the extension, timers and WMI table, initialisation negotiates performance
// options, and the passive step registers the completion callback. After that each request enters
// through StartIo, which fills the SRB's own context, picks a handler by function and completes
// the request unless the handler reports it pending. Acquire loads, interlocked counts and the
// removed flag coordinate requests with deletion and removal. Tear-down first stops outside input,
// then destroys drives, waits for DPCs and frees memory.
static constexpr char kLogFile[] = "virtual_miniport";

// How long a unit start waits for the unit-start guard (1 ms steps).
static constexpr ULONG kUnitStartWaitMs = 1000;

// --- set-up -----------------------------------------------------------------------------------

ULONG LumportFindAdapter(PVOID device_extension, PVOID hw_context, PVOID bus_information, PVOID lower_device,
                         PCHAR argument_string, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
  // The extension is built before the timers, so a timer failure has to free it again. No later
  // step here returns an error, so there is nothing further to undo.
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  if (!SetupDeviceExtension(adapter)) return SP_RETURN_NOT_FOUND;
  if (!SetupPollTimers(adapter)) {
    FreeDeviceExtension(adapter);
    return SP_RETURN_ERROR;
  }
  LumportWmiInit(adapter);
  // Kept because a unit start later rewrites the transfer limits in this same structure.
  adapter->config = config;

  // The adapter has no interrupt; completions are picked up by the timer and notification DPCs of
  // the blocks.
  config->InterruptSynchronizationMode = InterruptSupportNone;
  config->VirtualDevice = true;
  config->ScatterGather = true;
  config->Master = true;
  config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
  config->CachesData = false;
  // A SCSI target is a drive group and a logical unit is a virtual drive, on a single bus. The
  // handlers index the record arrays on this basis after checking the same two maxima.
  config->MaximumNumberOfTargets = kMaxDriveGroups;
  config->SrbType = SRB_TYPE_STORAGE_REQUEST_BLOCK;
  config->ResetTargetSupported = true;
  config->MaximumNumberOfLogicalUnits = kMaxVirtualDrives;
  config->WmiDataProvider = true;
  config->NumberOfBuses = 1;
  // Full duplex lets StartIo run alongside completion handling, so state shared between them needs
  // acquire loads, interlocked counts or a lock of its own.
  config->SynchronizationModel = StorSynchronizeFullDuplex;
  config->MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
  config->AlignmentMask = 3;
  config->AddressType = STORAGE_ADDRESS_TYPE_BTL8;
  config->MaxNumberOfIO = 16376;
  config->MaxIOsPerLun = 2047;
  config->InitialLunQueueDepth = 2047;
  config->FeatureSupport = 4;
  // Starting values for the whole adapter; LumportUnitControl replaces both with limits derived
  // from the drive's transfer shift.
  config->NumberOfPhysicalBreaks = 32;
  config->MaximumTransferLength = 0x20000;

  InitWriteBackPool();
  LOG_INFO("Adapter found\n");
  return SP_RETURN_FOUND;
}

BOOLEAN LumportInitialize(PVOID device_extension) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  PERF_CONFIGURATION_DATA perf;
  memset(&perf, 0, sizeof perf);
  perf.Version = 6;
  perf.Size = 40;
  // The first call, with true, asks which options the system offers; the second, with false, sets
  // them. Masking in between leaves just the flags that are both offered and wanted. Failure of
  // either call does not fail initialisation.
  ULONG status = StorPortInitializePerfOpts(adapter, true, &perf);
  if (status == STOR_STATUS_SUCCESS) {
    const ULONG wanted = STOR_PERF_CONCURRENT_CHANNELS | STOR_PERF_NO_SGL | STOR_PERF_DPC_REDIRECTION |
                         STOR_PERF_DPC_REDIRECTION_CURRENT_CPU | STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO;
    perf.Flags &= wanted;
    // The channel count is filled in only if its flag survived the mask.
    if (perf.Flags & STOR_PERF_CONCURRENT_CHANNELS) perf.ConcurrentChannels = adapter->cpu_count;
    status = StorPortInitializePerfOpts(adapter, false, &perf);
    if (status != STOR_STATUS_SUCCESS) LOG_WARN("Failed to set performance options: %u\n", status);
  }
  StorPortEnablePassiveInitialization(adapter, LumportPassiveInitialize);
  return true;
}

BOOLEAN LumportPassiveInitialize(PVOID device_extension) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  PVOID adapter_object = nullptr;
  PVOID physical_object = nullptr;
  PVOID lower_object = nullptr;
  if (StorPortGetDeviceObjects(adapter, &adapter_object, &physical_object, &lower_object) != STOR_STATUS_SUCCESS) {
    LOG_ERROR("Failed to get PDO pointer\n");
    return false;
  }
  const KAVRI_VIR_DEVICE device{0, CplNotifyCallback, static_cast<PDEVICE_OBJECT>(adapter_object), adapter};
  if (!NT_SUCCESS(kavri_register_vir_device(&device))) {
    LOG_ERROR("Failed to register lumport\n");
    return false;
  }
  // Stored only after registration has succeeded: MarkRemoved takes a non-null adapter_object to
  // mean that there is a registration to withdraw. Both failure paths above leave it unset.
  adapter->adapter_object = static_cast<PDEVICE_OBJECT>(adapter_object);
  adapter->physical_object = static_cast<PDEVICE_OBJECT>(physical_object);
  return true;
}

SCSI_ADAPTER_CONTROL_STATUS LumportAdapterControl(PVOID device_extension, SCSI_ADAPTER_CONTROL_TYPE type,
                                                  PVOID parameters) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  adapter->last_control = static_cast<ULONG>(type);
  if (type == ScsiQuerySupportedControlTypes && parameters != nullptr) {
    auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
    // MaxControlType is the length of the caller's list, so it bounds the writes along with our
    // five types: a value of 3 sets entries 0 to 2 only. Other control types do nothing beyond
    // being recorded in last_control, and still succeed.
    for (ULONG i = 0; i < list->MaxControlType && i < 5; ++i) list->SupportedTypeList[i] = true;
  }
  return ScsiAdapterControlSuccess;
}

SCSI_UNIT_CONTROL_STATUS LumportUnitControl(PVOID device_extension, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  if (type == ScsiQuerySupportedUnitControlTypes) {
    auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
    if (list != nullptr) {
      // A type's value is its index in the list, so an entry is written only when the caller's
      // list is longer than that index.
      if (list->MaxControlType > ScsiQuerySupportedUnitControlTypes) {
        list->SupportedTypeList[ScsiQuerySupportedUnitControlTypes] = true;
      }
      if (list->MaxControlType > ScsiUnitStart) list->SupportedTypeList[ScsiUnitStart] = true;
    }
    return ScsiUnitControlSuccess;
  }
  if (type != ScsiUnitStart) return ScsiUnitControlUnsuccessful;
  auto* address = static_cast<PSTOR_ADDR_BTL8>(parameters);
  // Target and Lun become array indices just below, so the address form and the ranges have to be
  // checked first.
  if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8 || address->Path != 0 ||
      address->Target >= kMaxDriveGroups || address->Lun >= kMaxVirtualDrives) {
    return ScsiUnitControlUnsuccessful;
  }
  DG_RECORD* dg = &adapter->dgs[address->Target];
  VD_RECORD* vd = &dg->vds[address->Lun];
  if (LoadAcquire(&dg->state) != kStateActive || LoadAcquire(&vd->state) != kStateActive) {
    return ScsiUnitControlUnsuccessful;
  }
  // Read now: the drive may go and come back while this start waits.
  const ULONG shift = LoadAcquire(&vd->xfer_shift);
  // The guard keeps the narrowed limits for this unit until its first READ CAPACITY (or
  // its deletion); a unit that holds it already goes on. A holder that never reads its
  // capacity would stop every later unit start: after a bounded wait the guard passes on.
  const LONG holder = static_cast<LONG>((static_cast<ULONG>(address->Target) << 16 | address->Lun) + 1);
  // The holder value is target << 16 | lun, plus one, so DG0/VD0 gives 1 rather than 0 and DG2/VD5
  // gives 0x20006. Each pass looks first for our own value, then tries to move the guard from 0 to
  // 1, then stalls for 1 ms. Winning the guard comes before storing the holder, so two waiting
  // starts cannot both claim a free guard.
  for (ULONG waited = 0; LoadAcquire(&adapter->unit_start_holder) != holder; ++waited) {
    if (CompareSwap(&adapter->unit_start_guard, 0, 1)) {
      StoreRelease(&adapter->unit_start_holder, holder);
      break;
    }
    // Reached after 1000 stalls, about one second. Only the holder is exchanged; the guard stays
    // at 1 and now counts as ours. The log line subtracts the added one before splitting the old
    // value into group and drive.
    if (waited == kUnitStartWaitMs) {
      const LONG previous = ExchangeAcqRel(&adapter->unit_start_holder, holder);
      LOG_WARN("Unit start of DG%d/VD%d took the guard held by DG%d/VD%d\n", address->Target, address->Lun,
               static_cast<int>(static_cast<ULONG>(previous - 1) >> 16), static_cast<int>((previous - 1) & 0xFFFF));
      break;
    }
    StorPortStallExecution(1000);
  }
  // A shift of 5 gives 32 blocks as the largest transfer and 33 physical breaks. The extra break
  // covers a buffer that starts inside a page and so touches one page more.
  if (adapter->config != nullptr) {
    adapter->config->NumberOfPhysicalBreaks = (1u << shift) + 1;
    adapter->config->MaximumTransferLength = (1u << shift) * kBlockSize;
  }
  return ScsiUnitControlSuccess;
}

// Removal (at dispatch level, from StartIo) only stops what would reach the adapter from
// outside; the drives are destroyed, and the blocks freed, at the release (passive level).
static VOID MarkRemoved(ADAPTER_EXTENSION* adapter) {
  // Both a PnP removal and the final release come here; the exchange lets only the first caller do
  // the work. The flag is set first, so StartIo is already turning requests away while the
  // registration and timers are being stopped.
  if (ExchangeAcqRel(&adapter->removed, static_cast<UCHAR>(1)) != 0) return;
  if (adapter->adapter_object != nullptr) kavri_unregister_vir_device(adapter->adapter_object);
  CancelPollTimers(adapter);
}

VOID LumportFreeAdapterResources(PVOID device_extension) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  // Repeats the removal step in case no PnP removal came before. The wait on control_lock has no
  // timeout, so this must run at passive level; the lock is held while the drives are destroyed
  // and the retry threads stopped, and is set again afterwards.
  MarkRemoved(adapter);
  DeletePollTimers(adapter);
  KeWaitForSingleObject(&adapter->control_lock, Executive, KernelMode, false, nullptr);
  kavri_destroy_all(adapter);
  StopRetryThreads(adapter);
  KeSetEvent(&adapter->control_lock, IO_NO_INCREMENT, false);
  // Nothing queues polling DPCs any more (timers deleted, notifications unregistered): take
  // back those still queued and let those running end before their blocks go.
  if (adapter->blocks != nullptr) {
    for (ULONG i = 0; i < adapter->block_count; ++i) {
      // KeRemoveQueueDpc returns true only for a DPC that was still queued and now will not run,
      // so its share of queued_dpcs is given back here. With three counted and two removed, the
      // count drops to 1 and the loop below waits for the last one to finish.
      if (KeRemoveQueueDpc(&adapter->blocks[i].timer_dpc)) InterlockedDecrement(&adapter->queued_dpcs);
      if (KeRemoveQueueDpc(&adapter->blocks[i].notify_dpc)) InterlockedDecrement(&adapter->queued_dpcs);
    }
  }
  while (LoadAcquire(&adapter->queued_dpcs) != 0) StorPortStallExecution(1000);
  FreeDeviceExtension(adapter);
  // SP_UNTAGGED serves as the wildcard for target and unit, so requests still outstanding on bus 0
  // end with link-down status. The adapter pointer remains usable because the port driver owns the
  // extension's own memory.
  StorPortCompleteRequest(adapter, 0, SP_UNTAGGED, SP_UNTAGGED, kSrbLinkDown);
  LOG_INFO("Adapter resource freed\n");
}

BOOLEAN LumportResetBus(PVOID device_extension, ULONG path_id) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  LOG_ERROR("LumportResetBus: PathId: %u\n", path_id);
  // The whole adapter is reset, as there is one bus; path_id is only logged. Requests are cleared
  // from the retry list, the queues (0xFF for path, target and unit), the flush lists and the
  // pending switches. EndDraining must follow BeginDraining on every path, so keep early returns
  // out of this stretch.
  BeginDraining(adapter);
  GiveupAllRetryList(adapter);
  DrainQueuesOfUnit(adapter, 0xFF, 0xFF, 0xFF, kSrbBusReset);
  DrainAllFlushLists(adapter, kSrbBusReset);
  CompleteSwitches(adapter, kSrbBusReset);
  EndDraining(adapter);
  return true;
}

// --- StartIo ---------------------------------------------------------------------------------------

static UCHAR HandlePnp(SRB_EXT* ext) {
  PVOID srb = ext->srb;
  ULONG action;
  ULONG flags;
  // Extended and classic request blocks keep the PnP fields in different places; both branches
  // reduce them to action and flags, so the decisions below are written once.
  if (SrbIsStorageRequestBlock(srb)) {
    auto* pnp = reinterpret_cast<PSRBEX_DATA_PNP>(
        SrbGetSrbExDataByType(static_cast<PSTORAGE_REQUEST_BLOCK>(srb), SrbExDataTypePnP));
    if (pnp == nullptr) return kSrbInvalidRequest;
    action = static_cast<ULONG>(pnp->PnPAction);
    flags = pnp->SrbPnPFlags;
  } else {
    auto* pnp = static_cast<PSCSI_PNP_REQUEST_BLOCK>(srb);
    action = static_cast<ULONG>(pnp->PnPAction);
    flags = pnp->SrbPnPFlags;
  }
  if (flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) {
    if (action == StorRemoveDevice || action == StorSurpriseRemoval) {
      MarkRemoved(ext->adapter);
      return kSrbSuccess;
    }
    return kSrbInvalidRequest;
  }
  // The word to change sits at offset 4 and is four bytes long, hence the minimum of 8 bytes.
  if (action == StorQueryCapabilities && ext->data != nullptr && ext->data_length >= 8) {
    ULONG bits;
    memcpy(&bits, ext->data + 4, 4);
    // Clears the bits in 0x6EF, sets 0x10 and keeps the rest: 0x7FF becomes 0x110.
    bits = (bits & ~0x6EFu) | 0x10u;
    memcpy(ext->data + 4, &bits, 4);
    return kSrbSuccess;
  }
  return kSrbInvalidRequest;
}

static UCHAR HandleIoControl(SRB_EXT* ext) {
  // SRB_IO_CONTROL is 28 bytes long, so the signature and control code may be read only from a
  // buffer of at least that size.
  if (ext->data == nullptr || ext->data_length <= 27) return kSrbBadSrbBlockLength;
  auto* control = reinterpret_cast<PSRB_IO_CONTROL>(ext->data);
  if (memcmp(control->Signature, "FIRMWARE", 8) != 0 || control->ControlCode != IOCTL_SCSI_MINIPORT_FIRMWARE) {
    return kSrbInvalidRequest;
  }
  return SrbHandleFirmware(ext);
}

// A request of an active drive is counted as starting until HwStartIo has placed its
// command or completed it, so that a deletion, once it has seen none starting, finds every
// request of the drive where its waits and drains look (the count is taken before the look
// at the state, the deletion changes the state before it looks at the count).
static BOOLEAN EnterDrive(SRB_EXT* ext, DG_RECORD* dg, VD_RECORD* vd) {
  // True leaves the count raised, and the caller must lower it exactly once. False has already
  // lowered it and leaves dg and vd in the request null, as StartIo cleared them.
  InterlockedIncrement(&vd->starting);
  if (LoadAcquire(&dg->state) != kStateActive || LoadAcquire(&vd->state) != kStateActive) {
    InterlockedDecrement(&vd->starting);
    return false;
  }
  ext->dg = dg;
  ext->vd = vd;
  ext->vd_generation = LoadAcquire(&vd->generation);
  return true;
}

static UCHAR HandleExecuteScsi(SRB_EXT* ext) {
  ADAPTER_EXTENSION* adapter = ext->adapter;
  // An inactive group is reported as a bad target, an inactive drive as a bad unit. A group that
  // stops being active between this look and the one in EnterDrive is reported as a bad unit.
  if (ext->target >= kMaxDriveGroups || LoadAcquire(&adapter->dgs[ext->target].state) != kStateActive) {
    return kSrbInvalidTarget;
  }
  DG_RECORD* dg = &adapter->dgs[ext->target];
  if (ext->lun >= kMaxVirtualDrives) return kSrbInvalidLun;
  VD_RECORD* vd = &dg->vds[ext->lun];
  if (!EnterDrive(ext, dg, vd)) return kSrbInvalidLun;
  const UCHAR status = SrbExecuteScsi(ext);
  // Goes through the local vd, not ext->vd: a pending request may already have been completed
  // elsewhere, and its extension then no longer belongs to us.
  InterlockedDecrement(&vd->starting);
  return status;
}

// SHUTDOWN and FLUSH wait like SYNCHRONIZE CACHE for the drive's write-back writes and a
// flush after them; a unit without a drive has nothing to write.
static UCHAR HandleFlushFunction(SRB_EXT* ext) {
  ADAPTER_EXTENSION* adapter = ext->adapter;
  // Unlike a SCSI command, an address outside the ranges succeeds here.
  if (ext->target >= kMaxDriveGroups || ext->lun >= kMaxVirtualDrives) return kSrbSuccess;
  DG_RECORD* dg = &adapter->dgs[ext->target];
  VD_RECORD* vd = &dg->vds[ext->lun];
  if (!EnterDrive(ext, dg, vd)) return kSrbSuccess;
  const UCHAR status = QueueFlush(ext);
  InterlockedDecrement(&vd->starting);
  return status;
}

BOOLEAN LumportStartIo(PVOID device_extension, PSCSI_REQUEST_BLOCK srb_block) {
  KAVRI_COST_PROBE(kStartIo);
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(device_extension);
  PVOID srb = srb_block;
  auto* ext = static_cast<SRB_EXT*>(SrbGetMiniportContext(srb));
  // The context belongs to the SRB and may hold leftovers of an earlier request. The handlers rely
  // on null pointers and zero counts in whatever is not set below.
  memset(ext, 0, sizeof *ext);
  ext->type = kTypeRequest;
  ext->adapter = adapter;
  ext->srb = srb;
  const ULONG cpu = KeGetCurrentProcessorNumberEx(nullptr);
  ext->cpu_arrival = cpu;
  // The queue index wraps at 128 while the pool index uses the full processor number: processor
  // 130 gets queue 2 but looks up cpu_node[130]. If there are fewer blocks than the index needs,
  // block stays null.
  ext->queue_index = cpu & 0x7F;
  ext->block = (adapter->blocks != nullptr && ext->queue_index < adapter->block_count) ? &adapter->blocks[ext->queue_index]
                                                                                     : nullptr;
  ext->pool_index = (adapter->cpu_node != nullptr && cpu < adapter->cpu_count) ? adapter->cpu_node[cpu] : 0;
  UCHAR path = 0xFF;
  UCHAR target = 0xFF;
  UCHAR lun = 0xFF;
  SrbGetPathTargetLun(srb, &path, &target, &lun);
  ext->path = path;
  ext->target = target;
  ext->lun = lun;
  ext->data = static_cast<PUCHAR>(SrbGetDataBuffer(srb));
  ext->data_length = SrbGetDataTransferLength(srb);
  ext->cdb = SrbGetCdb(srb, &ext->cdb_length);

  UCHAR status;
  if (LoadAcquire(&adapter->removed)) {
    status = kSrbMessageRejected;
  } else {
    const ULONG function = SrbGetSrbFunction(srb);
    switch (function) {
      case SRB_FUNCTION_EXECUTE_SCSI: status = HandleExecuteScsi(ext); break;
      case SRB_FUNCTION_IO_CONTROL: status = HandleIoControl(ext); break;
      case SRB_FUNCTION_SHUTDOWN:
      case SRB_FUNCTION_FLUSH: status = HandleFlushFunction(ext); break;
      case SRB_FUNCTION_WMI: status = LumportWmiSrb(ext); break;
      case SRB_FUNCTION_PNP: status = HandlePnp(ext); break;
      // Refused without a log line, unlike functions that are not listed at all.
      case SRB_FUNCTION_ABORT_COMMAND:
      case SRB_FUNCTION_RESET_BUS:
      case SRB_FUNCTION_RESET_DEVICE:
      case SRB_FUNCTION_RESET_LOGICAL_UNIT:
      case SRB_FUNCTION_POWER: status = kSrbInvalidRequest; break;
      default:
        LOG_WARN("Unsupported function=%x, %u/%u/%u\n", function, path, target, lun);
        status = kSrbInvalidRequest;
        break;
    }
  }
  // Pending means that another path completes the request, perhaps already, so ext must not be
  // touched after that. Any other status completes it here, once. The return value is true either
  // way, because the outcome travels in the SRB.
  if (status != kSrbPending) CompleteSrbBySrbStatus(ext, status);
  return true;
}

// --- WMI -----------------------------------------------------------------------------------------------

static const GUID kWmiBlock0 = {0xd3b7372e, 0x3e55, 0x4bc7, {0xa0, 0x9d, 0x91, 0x92, 0xc0, 0x80, 0x41, 0xe8}};
static const GUID kWmiBlock1 = {0x3a3ea458, 0xe9a4, 0x43a0, {0x93, 0x20, 0xd7, 0x9e, 0x0a, 0x13, 0x1a, 0xf6}};
// The position in this table is the guid_index that the callbacks receive, so reordering it
// changes which block they answer for. Each block has one instance.
static SCSIWMIGUIDREGINFO g_wmi_guids[] = {{&kWmiBlock0, 1, 0}, {&kWmiBlock1, 1, 0}};
static WCHAR g_mof_name[] = u"MofResource";

static UCHAR WmiQueryRegInfo(PVOID context, PSCSIWMI_REQUEST_CONTEXT request, PWCHAR* mof_resource_name) {
  *mof_resource_name = g_mof_name;
  return kSrbSuccess;
}

// The result goes back through ScsiPortWmiPostProcess, as a status and a size, not through the
// return value. A buffer that is too small gets an overrun status with the size needed, so the
// caller can ask again with enough room.
static BOOLEAN WmiQueryDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT request, ULONG guid_index,
                                 ULONG instance_index, ULONG instance_count, PULONG instance_lengths, ULONG buffer_avail,
                                 PUCHAR buffer) {
  if (guid_index == 0) {
    if (buffer_avail < 24) {
      ScsiPortWmiPostProcess(request, kSrbDataOverrun, 24);
      return true;
    }
    const ULONG words[4] = {0x200000, 1, 1, 0};
    const ULONG64 last = 2;
    // Four 32-bit words fill bytes 0 to 15 and the 64-bit value bytes 16 to 23, which makes the 24
    // bytes checked above.
    memcpy(buffer, words, sizeof words);
    memcpy(buffer + 16, &last, 8);
    if (instance_lengths != nullptr) instance_lengths[0] = 24;
    ScsiPortWmiPostProcess(request, kSrbSuccess, 24);
  } else if (guid_index == 1) {
    if (buffer_avail < 4) {
      ScsiPortWmiPostProcess(request, kSrbDataOverrun, 4);
      return true;
    }
    memset(buffer, 0, 4);
    if (instance_lengths != nullptr) instance_lengths[0] = 4;
    ScsiPortWmiPostProcess(request, kSrbSuccess, 4);
  } else {
    ScsiPortWmiPostProcess(request, kSrbError, 0);
  }
  return true;
}

static BOOLEAN WmiExecuteMethod(PVOID context, PSCSIWMI_REQUEST_CONTEXT request, ULONG guid_index,
                                ULONG instance_index, ULONG method_id, ULONG in_size, ULONG out_size, PUCHAR buffer) {
  auto* adapter = static_cast<ADAPTER_EXTENSION*>(context);
  // LumportWmiSrb put the request there before dispatching; it supplies the target and unit for
  // method 2.
  auto* ext = static_cast<SRB_EXT*>(request->UserContext);
  if (guid_index == 1 && method_id == 1) {
    if (out_size < 4) {
      ScsiPortWmiPostProcess(request, kSrbDataOverrun, 4);
      return true;
    }
    const ULONG version = 0x00010001;
    memcpy(buffer, &version, 4);
    ScsiPortWmiPostProcess(request, kSrbSuccess, 4);
    return true;
  }
  if (guid_index == 1 && method_id == 2 && in_size >= 4 && out_size >= 16) {
    ULONG selector;
    // Input and output share one buffer, so the selector has to be read before the result
    // overwrites it. A nonzero selector falls through to the invalid-request answer at the end, as
    // do sizes too small for method 2.
    memcpy(&selector, buffer, 4);
    if (selector == 0) {
      // The ranges are tested before the states, since the state checks use the same numbers as
      // indices.
      if (ext->target >= kMaxDriveGroups || ext->lun >= kMaxVirtualDrives ||
          LoadAcquire(&adapter->dgs[ext->target].state) != kStateActive ||
          LoadAcquire(&adapter->dgs[ext->target].vds[ext->lun].state) != kStateActive) {
        ScsiPortWmiPostProcess(request, kSrbNoDevice, 0);
        return true;
      }
      const ULONG64 capacity = adapter->dgs[ext->target].vds[ext->lun].capacity;
      memcpy(buffer, &capacity, 8);
      memcpy(buffer + 8, &capacity, 8);
      ScsiPortWmiPostProcess(request, kSrbSuccess, 16);
      return true;
    }
  }
  ScsiPortWmiPostProcess(request, kSrbInvalidRequest, 0);
  return true;
}

VOID LumportWmiInit(ADAPTER_EXTENSION* adapter) {
  // Zeroing first leaves the callbacks that are not supplied null. GuidCount must match the number
  // of entries in g_wmi_guids.
  memset(&adapter->wmi, 0, sizeof adapter->wmi);
  adapter->wmi.GuidCount = 2;
  adapter->wmi.GuidList = g_wmi_guids;
  adapter->wmi.QueryWmiRegInfo = WmiQueryRegInfo;
  adapter->wmi.QueryWmiDataBlock = WmiQueryDataBlock;
  adapter->wmi.ExecuteWmiMethod = WmiExecuteMethod;
}

UCHAR LumportWmiSrb(SRB_EXT* ext) {
  PVOID srb = ext->srb;
  UCHAR minor;
  UCHAR flags;
  PVOID data_path;
  if (SrbIsStorageRequestBlock(srb)) {
    auto* wmi = reinterpret_cast<PSRBEX_DATA_WMI>(
        SrbGetSrbExDataByType(static_cast<PSTORAGE_REQUEST_BLOCK>(srb), SrbExDataTypeWmi));
    if (wmi == nullptr) return kSrbError;
    minor = wmi->WMISubFunction;
    flags = wmi->WMIFlags;
    data_path = wmi->DataPath;
  } else {
    auto* wmi = static_cast<PSCSI_WMI_REQUEST_BLOCK>(srb);
    minor = wmi->WMISubFunction;
    flags = wmi->WMIFlags;
    data_path = wmi->DataPath;
  }
  // Only requests addressed to the adapter are served; for others the length is set to zero so
  // that no data is reported as returned.
  if (!(flags & SRB_WMI_FLAGS_ADAPTER_REQUEST)) {
    SrbSetDataTransferLength(srb, 0);
    return kSrbError;
  }
  PSCSIWMI_REQUEST_CONTEXT request = &ext->wmi_request;
  request->UserContext = ext;
  // The dispatcher calls the callbacks above, which record size and status in the request context.
  // Both are read back afterwards, so the SRB reports the bytes produced or needed instead of the
  // buffer length.
  ScsiPortWmiDispatchFunction(&ext->adapter->wmi, minor, ext->adapter, request, data_path, ext->data_length, ext->data);
  SrbSetDataTransferLength(srb, ScsiPortWmiGetReturnSize(request));
  return ScsiPortWmiGetReturnStatus(request);
}
