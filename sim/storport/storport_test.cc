/*
 * Drives the simulated StorPort end to end with a scripted miniport and checks what both sides
 * saw. TestDriverEntry registers plain callback functions, and these reach the current test's
 * TestPort through g_port, where settings made before the start steer their answers and lists
 * record what happened. A test builds a Fixture, then an Adapter on its kernel, starts it, submits
 * requests or service requests, and compares the results with the records. Requests come back
 * either inside TestStartIo or later, when the test takes them from the held list and completes
 * them on a simulated processor. The Adapter is declared after the Fixture so that it goes first,
 * while g_port still points at live state.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "port/storport.h"
#include "sim/machine/scoped_machine.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/adapter.h"
#include "sim/storport/service_sink.h"
#include "sim/win32/win32.h"

namespace sim::storport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds the machine description for ScopedMachine. The processor count is the one thing tests
// vary; the rest is fixed, with a single NUMA node and small page pools, so each test gets a cheap
// machine of its own.
json machine_with(uint32_t processors) {
  return json{{"format", 1},
              {"product_installed", false},
              {"raid_driver", {{"processors", processors}, {"numa_nodes", {0}}, {"kernel_pool_pages", 64},
                               {"gpu_pool_pages", 16}}}};
}

// pool_tag puts the first character in the lowest byte, so "TSTP" becomes 0x50545354.
// TestFindAdapter allocates under this tag, and the tests look it up in pool_by_tag() to count the
// miniport's allocations.
constexpr ULONG kTag = pool_tag("TSTP");
constexpr GUID kBlockGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
// Must differ from kBlockGuid and stay out of wmi_guids: the WMI test uses it to show that a query
// for an unregistered block is refused.
constexpr GUID kOtherGuid = {0x99999999, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// The one control code TestProcessServiceRequest accepts; a request with another code is completed
// with STATUS_INVALID_DEVICE_REQUEST before its input is looked at.
constexpr ULONG kEchoCode = 0x4D038;

// A small virtual miniport that exercises every path of the simulated StorPort and records
// what StorPort did to it. Behaviour by opcode: INQUIRY answers for the present units;
// 0x00 (TEST UNIT READY) completes at once; 0x01 is held until the test completes it;
// 0x02 answers busy `busy_left` times; READ(10) 0x28 writes the tag and processor into the
// buffer and sense data. Service requests: echo, bus change with a new unit list, pause and
// resume of unit 0/0/0.
struct TestPort {
  // Guards the lists that StartIo and the service callbacks fill from several threads. The
  // callbacks let go of it before they complete a request or notify StorPort: the mutex is not
  // recursive, so a call that led back into StartIo on the same thread would deadlock.
  std::mutex mu;
  // Set by the test before the adapter starts.
  UCHAR srb_type = SRB_TYPE_STORAGE_REQUEST_BLOCK;
  // An answer other than SP_RETURN_FOUND makes TestFindAdapter return before it allocates pool, so
  // such a start leaves nothing for HwFreeAdapterResources to give back.
  ULONG find_answer = SP_RETURN_FOUND;
  BOOLEAN passive_answer = TRUE;
  ULONG init_size = sizeof(VIRTUAL_HW_INITIALIZATION_DATA);
  // Copied to both MaxIOsPerLun and InitialLunQueueDepth. With 2047, a unit's tags run from 0 to
  // 2046.
  ULONG max_ios_per_lun = 2047;
  // Pairs of (target, lun), all on path 0. INQUIRY consults this set at the moment it is asked, so
  // changing the set and then reporting a bus change is enough to make units come and go.
  std::set<std::pair<UCHAR, UCHAR>> present = {{0, 0}, {1, 1}};
  // Shared by all units and counted down under mu, so exactly this many 0x02 requests are answered
  // busy even when several processors send them at once.
  int busy_left = 0;
  bool complete_service_later = false;

  // Recorded.
  std::vector<std::string> calls;
  // For calls that go through record() the latest level replaces earlier ones; StartIo instead
  // keeps the highest level it ever ran at.
  std::map<std::string, KIRQL> levels;
  ULONG registry_dword = 0;
  bool registry_found = false;
  ULONG perf_supported = 0;
  // Starts at a value that is not success, so a start that never made the call cannot pass for one
  // whose call worked.
  ULONG perf_set_status = 0xFFFFFFFF;
  PVOID adapter_object = nullptr;
  PVOID pool = nullptr;
  std::vector<PVOID> held;  // SRBs kept by opcode 0x01
  std::vector<ULONG> tags;
  // One entry per StartIo call whatever the request's function, so the INQUIRYs of a probe are in
  // it too; tests clear it after the start when they compare exact sequences.
  std::vector<uint32_t> startio_processors;
  std::vector<ULONG> reset_paths;
  std::vector<std::pair<SCSI_UNIT_CONTROL_TYPE, std::tuple<UCHAR, UCHAR, UCHAR>>> unit_controls;
  std::vector<STOR_PNP_ACTION> pnp_actions;
  // Room for one deferred request. Whoever completes it takes the pointer and sets this to null
  // under mu in one step, so the test's thread and HwCompleteServiceIrp cannot both complete the
  // same request.
  PIRP service_irp = nullptr;
  // One context serves every WMI request, which works because the tests send them one at a time;
  // overlapping requests would overwrite each other's status and size.
  SCSIWMI_REQUEST_CONTEXT wmi_context{};
  SCSI_WMILIB_CONTEXT wmi_lib{};
  // Lives here and not in TestFindAdapter because wmi_lib.GuidList points at it and the library
  // reads it on later requests.
  SCSIWMIGUIDREGINFO wmi_guids[1]{};
  bool bad_completion = false;  // the request block of a completion was not what StartIo saw

  // Takes mu itself, so it must not be called with the lock held.
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(call);
    levels[call] = KeGetCurrentIrql();
  }
};

// The callbacks are plain functions with no parameter for test state, so they find it here.
// Fixture sets and clears it, which allows one Fixture at a time.
TestPort* g_port = nullptr;
// Set by the latest FindAdapter, for completions made outside a callback, where no extension is
// passed in. When a test starts a second adapter, later completions go to that one.
PVOID g_extension = nullptr;

// Answers eight fixed bytes, or reports the size it needs when there is less room. A 72-byte query
// node leaves 72 - 64 = 8 bytes and succeeds; a 68-byte one leaves 4, and the library turns the
// overrun status into a "too small" node that asks for 72 bytes.
BOOLEAN wmi_query(PVOID context, PSCSIWMI_REQUEST_CONTEXT rc, ULONG guid_index, ULONG instance_index,
                  ULONG instance_count, PULONG lengths, ULONG avail, PUCHAR buffer) {
  const uint8_t answer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  if (avail < sizeof answer) {
    ScsiPortWmiPostProcess(rc, SRB_STATUS_DATA_OVERRUN, sizeof answer);
    return TRUE;
  }
  std::memcpy(buffer, answer, sizeof answer);
  lengths[0] = sizeof answer;
  ScsiPortWmiPostProcess(rc, SRB_STATUS_SUCCESS, sizeof answer);
  return TRUE;
}

// The answer depends on in_size so that the test can see the input length arrive: two bytes of
// input give 0x00010001 + 2 = 0x00010003. Room for the four bytes of output is checked before
// anything is written.
BOOLEAN wmi_method(PVOID context, PSCSIWMI_REQUEST_CONTEXT rc, ULONG guid_index, ULONG instance_index,
                   ULONG method_id, ULONG in_size, ULONG out_size, PUCHAR buffer) {
  if (method_id != 1 || out_size < 4) {
    ScsiPortWmiPostProcess(rc, SRB_STATUS_INVALID_REQUEST, 0);
    return TRUE;
  }
  const ULONG value = 0x00010001 + in_size;
  std::memcpy(buffer, &value, 4);
  ScsiPortWmiPostProcess(rc, SRB_STATUS_SUCCESS, 4);
  return TRUE;
}

UCHAR wmi_reginfo(PVOID context, PSCSIWMI_REQUEST_CONTEXT rc, PWCHAR* mof) {
  // Static because the caller uses the pointer after this function has returned.
  static WCHAR name[] = u"MofResource";
  *mof = name;
  return SRB_STATUS_SUCCESS;
}

// The status has to be in the request before the notification: from RequestComplete on, the
// request belongs to StorPort again and must not be touched.
void complete(PVOID srb, UCHAR status) {
  SrbSetSrbStatus(srb, status);
  StorPortNotification(RequestComplete, g_extension, srb);
}

// Each path through here either completes the request once or parks it in held; returning TRUE
// says no more than that the request was accepted. Results such as the transfer length, SCSI
// status and sense data are written before complete(), because afterwards it is too late.
BOOLEAN TestStartIo(PVOID extension, PSCSI_REQUEST_BLOCK srb_in) {
  PVOID srb = srb_in;
  TestPort& p = *g_port;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    // Keeps the maximum, so a single call above dispatch level would show even if later calls ran
    // lower.
    p.levels["StartIo"] = std::max(p.levels["StartIo"], KeGetCurrentIrql());
    PROCESSOR_NUMBER n{};
    p.startio_processors.push_back(KeGetCurrentProcessorNumberEx(&n));
  }
  UCHAR path = 0, target = 0, lun = 0;
  SrbGetPathTargetLun(srb, &path, &target, &lun);
  switch (SrbGetSrbFunction(srb)) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      break;
    case SRB_FUNCTION_WMI: {
      PVOID data_path;
      UCHAR sub;
      // The two request forms keep the WMI fields in different places: the storage form in an
      // extended data block found by its type, the older form in a request structure of its own.
      // The accessor functions used elsewhere hide this difference, but these fields need the
      // branch.
      if (SrbIsStorageRequestBlock(srb)) {
        auto* w = reinterpret_cast<PSRBEX_DATA_WMI>(
            SrbGetSrbExDataByType(static_cast<PSTORAGE_REQUEST_BLOCK>(srb), SrbExDataTypeWmi));
        data_path = w->DataPath;
        sub = w->WMISubFunction;
      } else {
        auto* w = static_cast<PSCSI_WMI_REQUEST_BLOCK>(srb);
        data_path = w->DataPath;
        sub = w->WMISubFunction;
      }
      PSCSIWMI_REQUEST_CONTEXT rc = &p.wmi_context;
      rc->UserContext = srb;
      const BOOLEAN handled = ScsiPortWmiDispatchFunction(&p.wmi_lib, sub, extension, rc, data_path,
                                                          SrbGetDataTransferLength(srb), SrbGetDataBuffer(srb));
      // The library's size and status mean something only if it handled the request; otherwise the
      // length goes back as 0 so that stale buffer contents are not taken for an answer.
      SrbSetDataTransferLength(srb, handled ? ScsiPortWmiGetReturnSize(rc) : 0);
      complete(srb, handled ? ScsiPortWmiGetReturnStatus(rc) : SRB_STATUS_INVALID_REQUEST);
      return TRUE;
    }
    case SRB_FUNCTION_PNP: {
      STOR_PNP_ACTION action;
      if (SrbIsStorageRequestBlock(srb)) {
        action = reinterpret_cast<PSRBEX_DATA_PNP>(
                     SrbGetSrbExDataByType(static_cast<PSTORAGE_REQUEST_BLOCK>(srb), SrbExDataTypePnP))
                     ->PnPAction;
      } else {
        action = static_cast<PSCSI_PNP_REQUEST_BLOCK>(srb)->PnPAction;
      }
      {
        std::lock_guard<std::mutex> lock(p.mu);
        p.pnp_actions.push_back(action);
      }
      complete(srb, SRB_STATUS_SUCCESS);
      return TRUE;
    }
    default:
      // A flush ends here as well. The pause test sends one and cares that it comes back, not with
      // which status.
      complete(srb, SRB_STATUS_INVALID_REQUEST);
      return TRUE;
  }
  ULONG cdb_length = 0;
  PUCHAR cdb = SrbGetCdb(srb, &cdb_length);
  auto* data = static_cast<PUCHAR>(SrbGetDataBuffer(srb));
  const ULONG length = SrbGetDataTransferLength(srb);
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.tags.push_back(SrbGetQueueTag(srb));
  }
  switch (cdb[0]) {
    case 0x12: {
      bool present;
      {
        std::lock_guard<std::mutex> lock(p.mu);
        // Looked up under the lock because a service request may be replacing the set at the same
        // time. A path other than 0 counts as absent whatever the set holds.
        present = path == 0 && p.present.count({target, lun}) != 0;
      }
      if (!present) {
        // Selection time-out is the usual answer for an address where nothing responds, so the
        // probe takes it to mean that there is no unit.
        complete(srb, SRB_STATUS_SELECTION_TIMEOUT);
        return TRUE;
      }
      // The fifth byte is the length of what follows it: 36 - 5 = 31. The first byte, 0, describes
      // a connected direct-access device.
      uint8_t inquiry[36] = {0, 0, 6, 2, 31};
      // Fills the eight-byte vendor field, "Test" padded with four spaces, and the first four
      // bytes of the product field; the rest stays zero.
      std::memcpy(inquiry + 8, "Test    Unit", 12);
      // A caller may ask for less than the full 36 bytes; the copy and the reported length both
      // stop at its buffer.
      const ULONG n = std::min<ULONG>(length, sizeof inquiry);
      std::memcpy(data, inquiry, n);
      SrbSetDataTransferLength(srb, n);
      complete(srb, SRB_STATUS_SUCCESS);
      return TRUE;
    }
    case 0x00:
      complete(srb, SRB_STATUS_SUCCESS);
      return TRUE;
    case 0x01: {
      std::lock_guard<std::mutex> lock(p.mu);
      // No completion here: the request stays out until release_held, a bus reset or the test
      // itself finishes it.
      p.held.push_back(srb);
      return TRUE;
    }
    case 0x02: {
      bool busy;
      {
        std::lock_guard<std::mutex> lock(p.mu);
        busy = p.busy_left > 0;
        if (busy) --p.busy_left;
      }
      complete(srb, busy ? SRB_STATUS_BUSY : SRB_STATUS_SUCCESS);
      return TRUE;
    }
    case 0x28: {
      const ULONG tag = SrbGetQueueTag(srb);
      PROCESSOR_NUMBER n{};
      const ULONG processor = KeGetCurrentProcessorNumberEx(&n);
      // The tag and processor need eight bytes. A shorter buffer is left as it is, and the loop
      // below then does nothing.
      if (length >= 8) {
        std::memcpy(data, &tag, 4);
        std::memcpy(data + 4, &processor, 4);
      }
      // Inverting what was there, not writing a constant, proves that the caller's data reached
      // the miniport: a byte sent as 100 comes back as 100 ^ 0xFF = 155.
      for (ULONG i = 8; i < length; ++i) data[i] ^= 0xFF;
      auto* sense = static_cast<PUCHAR>(SrbGetSenseInfoBuffer(srb));
      if (sense != nullptr && SrbGetSenseInfoBufferLength(srb) >= 3) {
        sense[0] = 0x70;
        // Reports the command length StartIo saw, so a test can tell that a 32- or 40-byte command
        // arrived whole and was not cut to 16.
        sense[2] = static_cast<UCHAR>(cdb_length);
      }
      SrbSetScsiStatus(srb, SCSISTAT_CHECK_CONDITION);
      // The autosense bit marks the sense buffer as filled in; it is combined with the error
      // status in the same byte.
      complete(srb, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
      return TRUE;
    }
    default:
      complete(srb, SRB_STATUS_INVALID_REQUEST);
      return TRUE;
  }
}

ULONG TestFindAdapter(PVOID extension, PVOID, PVOID, PVOID lower_device, PCHAR, PPORT_CONFIGURATION_INFORMATION c,
                      PBOOLEAN again) {
  TestPort& p = *g_port;
  p.record("FindAdapter");
  g_extension = extension;
  // Four bytes are asked for on purpose: a registry value of eight bytes does not fit and has to
  // be reported as not found.
  ULONG length = 4;
  PUCHAR buffer = StorPortAllocateRegistryBuffer(extension, &length);
  ULONG got = length;
  p.registry_found = StorPortRegistryRead(extension, reinterpret_cast<PUCHAR>(const_cast<char*>("Answer")), 1,
                                          MINIPORT_REG_DWORD, buffer, &got);
  if (p.registry_found) std::memcpy(&p.registry_dword, buffer, 4);
  // Freed before the first return, so the failing starts do not leave the registry buffer behind.
  StorPortFreeRegistryBuffer(extension, buffer);
  if (p.find_answer != SP_RETURN_FOUND) return p.find_answer;
  // The miniport's one pool allocation. It outlives this call and is given back in
  // TestFreeAdapterResources, which makes it the marker for whether a failed start or a removal
  // cleaned up.
  if (StorPortAllocatePool(extension, 64, kTag, &p.pool) != STOR_STATUS_SUCCESS) return SP_RETURN_ERROR;
  c->VirtualDevice = TRUE;
  c->SrbType = p.srb_type;
  c->NumberOfBuses = 1;
  c->MaximumNumberOfTargets = 2;
  c->MaximumNumberOfLogicalUnits = 2;
  c->MaxIOsPerLun = p.max_ios_per_lun;
  c->InitialLunQueueDepth = p.max_ios_per_lun;
  c->MaxNumberOfIO = 16376;
  c->SynchronizationModel = StorSynchronizeFullDuplex;
  p.wmi_guids[0] = SCSIWMIGUIDREGINFO{&kBlockGuid, 1, 0};
  p.wmi_lib.GuidCount = 1;
  p.wmi_lib.GuidList = p.wmi_guids;
  p.wmi_lib.QueryWmiRegInfo = wmi_reginfo;
  p.wmi_lib.QueryWmiDataBlock = wmi_query;
  p.wmi_lib.ExecuteWmiMethod = wmi_method;
  return SP_RETURN_FOUND;
}

BOOLEAN TestPassiveInitialize(PVOID extension) {
  TestPort& p = *g_port;
  p.record("PassiveInitialize");
  PVOID fdo = nullptr, pdo = nullptr;
  // The device objects are asked for here so that the test can compare the functional one with the
  // adapter's own device object.
  if (StorPortGetDeviceObjects(extension, &fdo, &pdo, nullptr) != STOR_STATUS_SUCCESS) return FALSE;
  p.adapter_object = fdo;
  return p.passive_answer;
}

// Queries the performance options first, then sets two of them with four channels, and keeps both
// outcomes for the test. It runs at dispatch level, so work that needs passive level is handed to
// TestPassiveInitialize, which StorPort calls afterwards.
BOOLEAN TestInitialize(PVOID extension) {
  TestPort& p = *g_port;
  p.record("Initialize");
  PERF_CONFIGURATION_DATA perf{};
  perf.Version = STOR_PERF_VERSION;
  perf.Size = sizeof perf;
  if (StorPortInitializePerfOpts(extension, TRUE, &perf) == STOR_STATUS_SUCCESS) p.perf_supported = perf.Flags;
  perf.Flags = STOR_PERF_CONCURRENT_CHANNELS | STOR_PERF_DPC_REDIRECTION;
  perf.ConcurrentChannels = 4;
  p.perf_set_status = StorPortInitializePerfOpts(extension, FALSE, &perf);
  return StorPortEnablePassiveInitialization(extension, TestPassiveInitialize);
}

BOOLEAN TestResetBus(PVOID extension, ULONG path) {
  TestPort& p = *g_port;
  p.record("ResetBus");
  std::vector<PVOID> held;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.reset_paths.push_back(path);
    // The requests leave the held list before they are completed below; left there, a later
    // release_held would complete them a second time, which stops the system.
    held.swap(p.held);
  }
  // SP_UNTAGGED for both target and lun stands for every unit on the path, so this one call
  // finishes all requests outstanding on the bus with the reset status.
  StorPortCompleteRequest(extension, static_cast<UCHAR>(path), SP_UNTAGGED, SP_UNTAGGED, SRB_STATUS_BUS_RESET);
  return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS TestAdapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
  g_port->record("AdapterControl");
  if (type == ScsiQuerySupportedControlTypes) {
    auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
    // Bounded twice: by the caller's MaxControlType, so nothing is written past its list, and by
    // the five types this miniport claims.
    for (ULONG i = 0; i < list->MaxControlType && i < 5; ++i) list->SupportedTypeList[i] = TRUE;
  }
  return ScsiAdapterControlSuccess;
}

SCSI_UNIT_CONTROL_STATUS TestUnitControl(PVOID, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
  TestPort& p = *g_port;
  p.record("UnitControl");
  if (type == ScsiQuerySupportedUnitControlTypes) {
    auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
    list->SupportedTypeList[ScsiQuerySupportedUnitControlTypes] = TRUE;
    // The start and remove entries are written only if the caller's list is long enough to hold
    // them. A query is not added to unit_controls, so the counts the tests check cover real starts
    // and removals alone.
    if (list->MaxControlType > ScsiUnitRemove) {
      list->SupportedTypeList[ScsiUnitStart] = TRUE;
      list->SupportedTypeList[ScsiUnitRemove] = TRUE;
    }
    return ScsiUnitControlSuccess;
  }
  auto* a = static_cast<PSTOR_ADDR_BTL8>(parameters);
  std::lock_guard<std::mutex> lock(p.mu);
  p.unit_controls.push_back({type, {a->Path, a->Target, a->Lun}});
  return ScsiUnitControlSuccess;
}

VOID TestFreeAdapterResources(PVOID extension) {
  TestPort& p = *g_port;
  p.record("FreeAdapterResources");
  if (p.pool != nullptr) StorPortFreePool(extension, p.pool);
  // Cleared after the free so that a repeated call does not free the same block twice.
  p.pool = nullptr;
}

// Echoes the input in place, each byte combined with 0x5A, and reports the input length as the
// size of the answer: 0x10 comes back as 0x4A. Status and length are set first because the request
// is gone once StorPort has it back.
VOID complete_service(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = s->Parameters.DeviceIoControl.InputBufferLength;
  auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  for (ULONG i = 0; i < s->Parameters.DeviceIoControl.InputBufferLength; ++i) buffer[i] ^= 0x5A;
  StorPortCompleteServiceIrp(g_extension, irp);
}

// Input: u32 operation (0 echo, 1 bus change with the unit list that follows as (target,
// lun) byte pairs, 2 pause 0/0/0 for the u32 seconds that follow, 3 resume 0/0/0, 4 answer
// "device busy", 5 complete from a StorPort work item, which frees its worker).
VOID TestProcessServiceRequest(PVOID extension, PVOID irp_in) {
  TestPort& p = *g_port;
  p.record("ProcessServiceRequest");
  auto* irp = static_cast<PIRP>(irp_in);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction != IRP_MJ_DEVICE_CONTROL || s->Parameters.DeviceIoControl.IoControlCode != kEchoCode) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    StorPortCompleteServiceIrp(extension, irp);
    return;
  }
  auto* in = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  const ULONG length = s->Parameters.DeviceIoControl.InputBufferLength;
  // Input shorter than four bytes leaves the operation at 0, which is the plain echo.
  ULONG op = 0;
  if (length >= 4) std::memcpy(&op, in, 4);
  if (op == 1) {
    {
      std::lock_guard<std::mutex> lock(p.mu);
      p.present.clear();
      // Pairs start after the four operation bytes, and an odd last byte is ignored. The input
      // 1,0,0,0, 0,0, 1,0 leaves targets 0 and 1 present, both with lun 0.
      for (ULONG i = 4; i + 1 < length; i += 2) p.present.insert({in[i], in[i + 1]});
    }
    // Sent after the lock is released and the new set is in place, because the probe it causes
    // sends INQUIRYs that take the same lock and must see the new units.
    StorPortNotification(BusChangeDetected, extension, UCHAR{0});
  } else if (op == 2) {
    ULONG seconds = 0;
    std::memcpy(&seconds, in + 4, 4);
    StorPortPauseDevice(extension, 0, 0, 0, seconds);
  } else if (op == 3) {
    StorPortResumeDevice(extension, 0, 0, 0);
  } else if (op == 4) {
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    StorPortCompleteServiceIrp(extension, irp);
    // Returns here because the request is already completed; going on to complete_service below
    // would complete it twice.
    return;
  } else if (op == 5) {
    PVOID worker = nullptr;
    if (StorPortInitializeWorker(extension, &worker) != STOR_STATUS_SUCCESS) return;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the request
    // travels as the context and the worker comes back as the last argument. The worker is freed
    // from inside its own routine, after the request is complete.
    auto routine = [](PVOID ext, PVOID context, PVOID w) {
      g_port->record("WorkItem");
      complete_service(static_cast<PIRP>(context));
      StorPortFreeWorker(ext, w);
    };
    StorPortQueueWorkItem(extension, routine, worker, irp);
    return;
  }
  // Reached by operations 0 to 3 after they have taken effect, so a deferred request has done its
  // work and lacks only its completion.
  if (p.complete_service_later) {
    std::lock_guard<std::mutex> lock(p.mu);
    p.service_irp = irp;
    return;
  }
  complete_service(irp);
}

VOID TestCompleteServiceIrp(PVOID extension) {
  TestPort& p = *g_port;
  p.record("CompleteServiceIrp");
  PIRP irp;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    irp = p.service_irp;
    p.service_irp = nullptr;
  }
  // Null when nothing was deferred, or when the test's thread took the request first; then there
  // is nothing to complete.
  if (irp != nullptr) {
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    StorPortCompleteServiceIrp(extension, irp);
  }
}

ULONG TestDriverEntry(PVOID driver_object, PVOID registry_path) {
  TestPort& p = *g_port;
  p.record("DriverEntry");
  VIRTUAL_HW_INITIALIZATION_DATA d{};
  d.HwInitializationDataSize = p.init_size;
  d.AdapterInterfaceType = Internal;
  d.HwInitialize = TestInitialize;
  d.HwStartIo = TestStartIo;
  d.HwFindAdapter = TestFindAdapter;
  d.HwResetBus = TestResetBus;
  d.DeviceExtensionSize = 256;
  d.SrbExtensionSize = 128;
  // Asks for mapped buffers for reads and writes too, since TestStartIo reaches the data of a 0x28
  // request through a plain pointer.
  d.MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
  d.TaggedQueuing = TRUE;
  d.AutoRequestSense = TRUE;
  d.MultipleRequestPerLu = TRUE;
  d.HwAdapterControl = TestAdapterControl;
  d.HwFreeAdapterResources = TestFreeAdapterResources;
  d.HwProcessServiceRequest = TestProcessServiceRequest;
  d.HwCompleteServiceIrp = TestCompleteServiceIrp;
  d.FeatureSupport = STOR_FEATURE_VIRTUAL_MINIPORT;
  // Offers both request forms; the one in use is chosen later by SrbType in TestFindAdapter.
  d.SrbTypeFlags = SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK | SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
  d.HwUnitControl = TestUnitControl;
  return StorPortInitialize(driver_object, registry_path, reinterpret_cast<PHW_INITIALIZATION_DATA>(&d), nullptr);
}

// A machine, its kernel and the test miniport's state; the adapter is the test's.
struct Fixture {
  // The member order matters: the kernel is built from the machine, so m comes before k, and
  // destruction runs the other way round. The port is public to the test, which may change its
  // settings before it creates an adapter.
  explicit Fixture(uint32_t processors = 4) : m(machine_with(processors)), k(m.machine()) { g_port = &port; }
  ~Fixture() { g_port = nullptr; }
  ScopedMachine m;
  Kernel k;
  TestPort port;
};

Adapter::Options options_with_answer(ULONG answer) {
  Adapter::Options o;
  o.parameters["Answer"] = RegistryValue::dword(answer);
  // A bound on how long the adapter waits for a request, so a lost completion fails the test and
  // does not hang it.
  o.wait = 10s;
  return o;
}

SrbRequest scsi(std::vector<uint8_t> cdb, UnitAddress unit = {0, 0, 0}, size_t data = 0) {
  SrbRequest r;
  r.unit = unit;
  r.cdb = std::move(cdb);
  r.data.assign(data, 0);
  return r;
}

// Completes every request the test miniport holds with `status`, from processor 1.
size_t release_held(Fixture& f, UCHAR status) {
  std::vector<PVOID> held;
  {
    std::lock_guard<std::mutex> lock(f.port.mu);
    // Taken over in one swap and completed without the lock: a completion can hand a waiting
    // request to StartIo, which then needs the lock and may add to held again.
    held.swap(f.port.held);
  }
  f.k.run_on(1, DISPATCH_LEVEL, [&] {
    for (PVOID srb : held) complete(srb, status);
  });
  return held.size();
}

// Waits (bounded) until the test miniport holds `n` requests.
void wait_held(Fixture& f, size_t n) {
  // Polls for at least ten seconds in steps of a millisecond. It accepts more than n, so callers
  // that need an exact count check it themselves. A failure here is recorded but does not end the
  // calling test.
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard<std::mutex> lock(f.port.mu);
      if (f.port.held.size() >= n) return;
    }
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "the miniport never held " << n << " requests";
}

TEST(StorPortTest, AdapterLifeRunsTheMiniportInOrderAtItsLevels) {
  Fixture f;
  std::vector<std::pair<UnitAddress, bool>> heard;
  {
    Adapter a(f.k, TestDriverEntry, options_with_answer(42));
    ASSERT_EQ(a.driver_entry_status(), STATUS_SUCCESS);
    // Set before start(), because the first probe already announces the units it finds.
    a.set_unit_listener([&](UnitAddress u, bool arrived) { heard.push_back({u, arrived}); });
    ASSERT_TRUE(a.start()) << a.failure();
    EXPECT_EQ(f.port.registry_dword, 42u);
    EXPECT_EQ(f.port.adapter_object, a.device_object());
    EXPECT_EQ(f.port.perf_supported, 0x73u);
    EXPECT_EQ(f.port.perf_set_status, STOR_STATUS_SUCCESS);
    EXPECT_EQ(a.config().MaxIOsPerLun, 2047u);
    EXPECT_EQ((f.k.pool_by_tag()[kTag].allocations), 1u);

    // Units 0/0/0 and 0/1/1 answer INQUIRY: each has a device object in the driver's list
    // (before the adapter's), was started, and was announced.
    const std::vector<UnitAddress> expected = {{0, 0, 0}, {0, 1, 1}};
    EXPECT_EQ(a.units(), expected);
    ASSERT_EQ(heard.size(), 2u);
    int listed = 0;
    for (DEVICE_OBJECT* d = a.driver_object()->DeviceObject; d != nullptr; d = d->NextDevice) ++listed;
    EXPECT_EQ(listed, 3);
    EXPECT_EQ(a.driver_object()->DeviceObject->NextDevice->NextDevice, a.device_object());
    ASSERT_EQ(f.port.unit_controls.size(), 2u);
    EXPECT_EQ(f.port.unit_controls[0].first, ScsiUnitStart);

    // The unit's location, two-step as callers ask for it.
    DEVICE_OBJECT* unit = a.unit_device({0, 1, 1});
    ASSERT_NE(unit, nullptr);
    // The first call passes no buffer and learns the size in bytes; a WCHAR takes two, hence the
    // division for the second call.
    ULONG needed = 0;
    EXPECT_EQ(IoGetDeviceProperty(unit, DevicePropertyLocationInformation, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
    std::vector<WCHAR> text(needed / 2);
    ASSERT_EQ(IoGetDeviceProperty(unit, DevicePropertyLocationInformation, needed, text.data(), &needed), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.data()), u"Bus Number 0, Target Id 1, LUN 1");
    EXPECT_EQ(IoGetDeviceProperty(a.device_object(), DevicePropertyLocationInformation, needed, text.data(), &needed),
              STATUS_INVALID_DEVICE_REQUEST);

    // Removing here, before the scope ends, lets the test look at the removed adapter: its state,
    // the freed pool, and how it answers a request that comes too late.
    a.remove();
    EXPECT_EQ(a.state(), Adapter::State::kRemoved);
    ASSERT_EQ(f.port.pnp_actions.size(), 1u);
    EXPECT_EQ(f.port.pnp_actions[0], StorRemoveDevice);
    EXPECT_TRUE(f.k.pool_by_tag().empty());
    // Requests after removal never reach the miniport.
    const std::optional<SrbResult> late = a.execute(scsi({0x00}));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_FALSE(late->reached_miniport);
  }
  const std::vector<std::string> order = {"DriverEntry", "FindAdapter", "AdapterControl", "Initialize",
                                          "PassiveInitialize"};
  ASSERT_GE(f.port.calls.size(), order.size());
  // Only the first five calls have a fixed place. What follows depends on the units found, so the
  // end is checked separately by the last entry.
  EXPECT_EQ(std::vector<std::string>(f.port.calls.begin(), f.port.calls.begin() + 5), order);
  EXPECT_EQ(f.port.calls.back(), "FreeAdapterResources");
  EXPECT_EQ(f.port.levels["DriverEntry"], PASSIVE_LEVEL);
  EXPECT_EQ(f.port.levels["FindAdapter"], PASSIVE_LEVEL);
  EXPECT_EQ(f.port.levels["Initialize"], DISPATCH_LEVEL);
  EXPECT_EQ(f.port.levels["PassiveInitialize"], PASSIVE_LEVEL);
  EXPECT_EQ(f.port.levels["UnitControl"], PASSIVE_LEVEL);
  EXPECT_EQ(f.port.levels["StartIo"], DISPATCH_LEVEL);
  EXPECT_EQ(f.port.levels["FreeAdapterResources"], PASSIVE_LEVEL);
}

TEST(StorPortTest, AFailedStartSaysWhyAndGivesTheMiniportsResourcesBack) {
  struct Case {
    const char* name;
    void (*setup)(TestPort&);
    const char* failure;
    bool freed;  // HwFreeAdapterResources ran
  };
  // The first two cases fail before TestFindAdapter allocates its pool, so HwFreeAdapterResources
  // must not run; the last two fail after the allocation, so it must, and as the last call. In all
  // four no pool may remain.
  const Case cases[] = {
      {"init data of another size", [](TestPort& p) { p.init_size = 200; }, "DriverEntry failed: 0xC0000059", false},
      {"not found", [](TestPort& p) { p.find_answer = SP_RETURN_NOT_FOUND; }, "HwFindAdapter answered 0", false},
      {"passive initialisation refused", [](TestPort& p) { p.passive_answer = FALSE; },
       "the passive initialisation routine answered FALSE", true},
      {"an unknown request-block type", [](TestPort& p) { p.srb_type = 7; }, "unknown SrbType 7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Must come before the adapter exists, since DriverEntry and FindAdapter already read these
    // settings.
    c.setup(f.port);
    Adapter a(f.k, TestDriverEntry, options_with_answer(1));
    EXPECT_FALSE(a.start());
    EXPECT_EQ(a.state(), Adapter::State::kFailed);
    EXPECT_EQ(a.failure(), c.failure);
    EXPECT_EQ(!f.port.calls.empty() && f.port.calls.back() == "FreeAdapterResources", c.freed);
    EXPECT_TRUE(f.k.pool_by_tag().empty());
  }
}

TEST(StorPortTest, RegistryValuesComeFromTheAdaptersTable) {
  struct Case {
    const char* name;
    std::optional<RegistryValue> value;
    bool found;
  };
  RegistryValue wide;
  wide.type = MINIPORT_REG_DWORD;
  wide.data.assign(8, 1);
  RegistryValue text;
  text.type = MINIPORT_REG_SZ;
  // Three bytes, which would fit the four-byte buffer, so the type alone is the reason this value
  // is refused.
  text.data = {'4', '2', 0};
  const Case cases[] = {{"absent", std::nullopt, false},
                        {"a DWORD", RegistryValue::dword(7), true},
                        {"longer than the buffer", wide, false},
                        {"another type", text, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Adapter::Options o;
    if (c.value) o.parameters["Answer"] = *c.value;
    Adapter a(f.k, TestDriverEntry, o);
    ASSERT_TRUE(a.start());
    EXPECT_EQ(f.port.registry_found, c.found);
    if (c.found) {
      EXPECT_EQ(f.port.registry_dword, 7u);
    }
  }
}

TEST(StorPortTest, BothFormsCarryTheRequestToStartIoOnTheSubmittingProcessor) {
  struct Case {
    SrbForm form;
    size_t cdb_length;
  };
  // The older form has room for a 16-byte command, so the 32- and 40-byte ones travel in the
  // storage form alone.
  const Case cases[] = {{SrbForm::kScsiRequestBlock, 10},
                        {SrbForm::kStorageRequestBlock, 10},
                        {SrbForm::kStorageRequestBlock, 32},
                        {SrbForm::kStorageRequestBlock, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cdb_length);
    Fixture f;
    Adapter a(f.k, TestDriverEntry, options_with_answer(1));
    ASSERT_TRUE(a.start());
    // 4196 bytes from offset 512 end at 4708, past the first page, so the buffer spans a page
    // boundary.
    SrbRequest r = scsi(std::vector<uint8_t>(c.cdb_length, 0), {0, 1, 1}, 4096 + 100);
    r.cdb[0] = 0x28;
    r.form = c.form;
    r.data_offset = 512;
    for (size_t i = 0; i < r.data.size(); ++i) r.data[i] = static_cast<uint8_t>(i);
    const std::optional<SrbResult> res = a.execute(r, 3);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(res->scsi_status, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(res->processor, 3u);
    ULONG tag = 0, processor = 0;
    std::memcpy(&tag, res->data.data(), 4);
    std::memcpy(&processor, res->data.data() + 4, 4);
    EXPECT_EQ(tag, res->queue_tag);
    EXPECT_EQ(processor, 3u);
    EXPECT_EQ(res->data[100], static_cast<uint8_t>(100 ^ 0xFF));
    ASSERT_EQ(res->sense.size(), 18u);
    EXPECT_EQ(res->sense[2], c.cdb_length);
  }
}

// A request's data buffer is physical memory of its own while the request is out; once the
// request is taken, the buffer serves the next request of its size (no mapping per request),
// and everything goes when the adapter does.
TEST(StorPortTest, DataBuffersArePhysicalMemoryReusedAndReleasedWithTheAdapter) {
  Fixture f;
  uint64_t paddr = 0;
  {
    Adapter a(f.k, TestDriverEntry, options_with_answer(1));
    ASSERT_TRUE(a.start());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // Opcode 0x01 keeps the request out, which gives the test time to look at its buffer from
      // the miniport's side.
      SrbRequest r = scsi({0x01}, {0, 0, 0}, 8192);
      r.data_offset = 16;
      const Adapter::RequestId id = a.submit(r, 2);
      wait_held(f, 1);
      PVOID srb;
      {
        std::lock_guard<std::mutex> lock(f.port.mu);
        ASSERT_EQ(f.port.held.size(), 1u);
        srb = f.port.held[0];
      }
      PVOID buffer = SrbGetDataBuffer(srb);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 16u);
      const uint64_t at = f.m->memory().physical(buffer, 8192);
      ASSERT_NE(at, 0u);
      // The first round notes the physical address; the second must get the same one, which shows
      // the buffer was reused and not mapped anew.
      if (round == 0) paddr = at;
      EXPECT_EQ(at, paddr);
      EXPECT_EQ(a.outstanding(), 1u);
      EXPECT_FALSE(a.done(id));
      release_held(f, SRB_STATUS_SUCCESS);
      ASSERT_TRUE(a.wait(id));
      EXPECT_EQ(a.outstanding(), 0u);
    }
  }
  // The adapter is gone by now, so its kept buffers must be unmapped and the address must lead
  // nowhere.
  EXPECT_EQ(f.m->memory().translate(paddr, 1), nullptr);
}

// With the caller's own buffer, the data cross once each way they travel: in when the
// request carries data out, back when it carries data in; a write's buffer is never written.
TEST(StorPortTest, ACallersBufferCarriesTheDataOnlyTheWaysTheFlagsSay) {
  struct Case {
    ULONG flags;
    bool goes_in;
    bool comes_back;
  };
  const Case cases[] = {{SRB_FLAGS_DATA_OUT, true, false},
                        {SRB_FLAGS_DATA_IN, false, true},
                        {SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT, true, true}};
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The miniport's read (0x28) inverts the bytes past the first eight of its buffer.
    std::vector<uint8_t> mine(4096);
    for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> before = mine;
    SrbRequest r = scsi(std::vector<uint8_t>(10, 0), {0, 1, 1});
    r.cdb[0] = 0x28;
    // The caller's memory takes the place of r.data, so the result carries no data of its own and
    // what the miniport wrote is looked for in mine.
    r.buffer = mine;
    r.srb_flags = c.flags;
    const std::optional<SrbResult> res = a.execute(r, 1);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->data.empty());
    EXPECT_EQ(res->data_transfer_length, 4096u);
    if (!c.comes_back) {
      EXPECT_EQ(mine, before);
      continue;
    }
    // Starts at 9, which is no processor of this four-processor machine, so the check cannot pass
    // by chance.
    ULONG processor = 9;
    std::memcpy(&processor, mine.data() + 4, 4);
    EXPECT_EQ(processor, 1u);
    // The inverted byte is predictable only if the data went in first: byte 100 is 700 mod 256 =
    // 188 and comes back as 67. For a plain read the miniport's starting contents are not
    // promised, so they are not checked.
    if (c.goes_in) {
      EXPECT_EQ(mine[100], static_cast<uint8_t>(before[100] ^ 0xFF));
    }
  }
}

// The adapter keeps its last thousand completed requests, to tell a second completion of
// one apart; it must not keep their data with them. Measured on the C library's heap: under
// a sanitizer's own allocator both figures stay put and the test proves nothing.
TEST(StorPortTest, CompletedRequestsKeepNoCopyOfTheirData) {
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  // Fewer than the thousand requests the adapter remembers, so if it kept their data, all 512 x 64
  // KiB = 32 MiB would still be there. The limit below is an eighth of that, 4 MiB, which leaves
  // room for the records themselves.
  constexpr size_t kRequests = 512;
  constexpr size_t kBytes = 64 * 1024;
  const auto heap_in_use = [] {
    // Adds the blocks the C library maps directly to those in its ordinary heap, so large buffers
    // count wherever they were placed.
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  const int64_t before = heap_in_use();
  for (size_t i = 0; i < kRequests; ++i) {
    SrbRequest r = scsi({0x00}, {0, 0, 0}, kBytes);
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    const std::optional<SrbResult> res = a.execute(r, static_cast<uint32_t>(i % 4));
    ASSERT_TRUE(res);
  }
  EXPECT_LT(heap_in_use() - before, static_cast<int64_t>(kRequests * kBytes / 8));
}

TEST(StorPortTest, QueueTagsArePerUnitAndStayBelowTheDepth) {
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  // The INQUIRYs of the first probe have left their tags here.
  f.port.tags.clear();
  // 2047 requests fill unit 0/0/0; the 2048th waits; unit 0/1/1 still gets tag 0.
  std::vector<Adapter::RequestId> ids;
  for (int i = 0; i < 2048; ++i) ids.push_back(a.submit(scsi({0x01}), static_cast<uint32_t>(i % 4)));
  const Adapter::RequestId other = a.submit(scsi({0x01}, {0, 1, 1}));
  // 2047 requests of unit 0/0/0 and one of 0/1/1 reach the miniport; the remaining one waits
  // inside StorPort for a free tag.
  wait_held(f, 2048);
  EXPECT_EQ(a.outstanding(), 2048u);
  EXPECT_EQ(a.held(), 1u);
  std::set<ULONG> tags;
  {
    std::lock_guard<std::mutex> lock(f.port.mu);
    for (PVOID srb : f.port.held) {
      UCHAR p = 0, t = 0, l = 0;
      SrbGetPathTargetLun(srb, &p, &t, &l);
      if (t == 0) tags.insert(SrbGetQueueTag(srb));
      if (t == 1) {
        EXPECT_EQ(SrbGetQueueTag(srb), 0u);
      }
    }
  }
  EXPECT_EQ(tags.size(), 2047u);
  EXPECT_EQ(*tags.rbegin(), 2046u);

  // One completion frees a tag for the one waiting.
  PVOID first;
  {
    std::lock_guard<std::mutex> lock(f.port.mu);
    first = f.port.held.front();
    f.port.held.erase(f.port.held.begin());
  }
  // Read before the completion, after which the request block is no longer the test's to look at.
  const ULONG freed = SrbGetQueueTag(first);
  f.k.run_on(0, DISPATCH_LEVEL, [&] { complete(first, SRB_STATUS_SUCCESS); });
  wait_held(f, 2048);
  EXPECT_EQ(a.held(), 0u);
  {
    std::lock_guard<std::mutex> lock(f.port.mu);
    ASSERT_EQ(f.port.held.size(), 2048u);
    // The request that was waiting arrives last and must carry the very tag just given back,
    // because the other 2046 are still in use.
    EXPECT_EQ(SrbGetQueueTag(f.port.held.back()), freed);
  }
  release_held(f, SRB_STATUS_SUCCESS);
  for (Adapter::RequestId id : ids) ASSERT_TRUE(a.wait(id));
  ASSERT_TRUE(a.wait(other));
}

TEST(StorPortTest, TheOlderFormsTagIsAByte) {
  Fixture f;
  f.port.srb_type = SRB_TYPE_SCSI_REQUEST_BLOCK;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  // The miniport asked for 2047, but a one-byte tag has 256 values and 0xFF means untagged, so 255
  // remain.
  EXPECT_EQ(a.queue_depth({0, 0, 0}), 255u);
  std::vector<Adapter::RequestId> ids;
  for (int i = 0; i < 256; ++i) ids.push_back(a.submit(scsi({0x01})));
  wait_held(f, 255);
  EXPECT_EQ(a.outstanding(), 255u);
  EXPECT_EQ(a.held(), 1u);
  // Repeats because the 256th request reaches the miniport only after one of the first 255 has
  // finished, so a single release may miss it.
  while (a.outstanding() != 0 || a.held() != 0) {
    release_held(f, SRB_STATUS_SUCCESS);
    std::this_thread::sleep_for(1ms);
  }
  for (Adapter::RequestId id : ids) ASSERT_TRUE(a.wait(id));
}

TEST(StorPortTest, APausedUnitHoldsItsRequestsUntilResumedOrTimedOut) {
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  auto service = [&](std::vector<uint8_t> in) { return a.service_request(kEchoCode, in, 0); };

  ASSERT_TRUE(service({2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));  // pause, no time-out
  EXPECT_TRUE(a.paused({0, 0, 0}));
  const Adapter::RequestId held = a.submit(scsi({0x00}));
  const std::optional<SrbResult> untagged = a.execute([] {
    SrbRequest r;
    r.function = SRB_FUNCTION_FLUSH;
    return r;
  }());
  ASSERT_TRUE(untagged);  // requests without a tag pass a pause
  EXPECT_EQ(untagged->queue_tag, SP_UNTAGGED);
  // The pause belongs to one unit: a request to 0/1/1 completes while the one to 0/0/0 stays back.
  const std::optional<SrbResult> other = a.execute(scsi({0x00}, {0, 1, 1}));
  ASSERT_TRUE(other);
  EXPECT_FALSE(a.done(held));
  ASSERT_TRUE(service({3, 0, 0, 0}));  // resume
  ASSERT_TRUE(a.wait(held));

  ASSERT_TRUE(service({2, 0, 0, 0, 5, 0, 0, 0}));  // pause for 5 s
  const Adapter::RequestId timed = a.submit(scsi({0x00}));
  // After 4 s the five-second pause still holds; the further 2 s make 6 s, and the tick then ends
  // it.
  f.k.advance(4s);
  a.tick();
  EXPECT_FALSE(a.done(timed));
  f.k.advance(2s);
  a.tick();
  EXPECT_TRUE(a.wait(timed));
  EXPECT_FALSE(a.paused({0, 0, 0}));
}

TEST(StorPortTest, BusyRequestsAreHandedOverAgainOnTheirProcessor) {
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  f.port.busy_left = 2;
  f.port.startio_processors.clear();
  const Adapter::RequestId id = a.submit(scsi({0x02}), 2);
  for (int i = 0; i < 5000 && a.held() == 0; ++i) std::this_thread::sleep_for(1ms);  // back, busy
  EXPECT_FALSE(a.done(id));
  EXPECT_EQ(a.held(), 1u);
  a.execute(scsi({0x00}, {0, 1, 1}), 1);  // another completion hands it over again
  for (int i = 0; i < 5000 && !a.done(id); ++i) {
    a.tick();  // and so does the tick
    std::this_thread::sleep_for(1ms);
  }
  const std::optional<SrbResult> r = a.wait(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(r->busy_reissues, 2u);
  // The first try on processor 2, the other unit's request on 1, then both repeats on 2 again,
  // although the completion that set off the first repeat came from processor 1.
  EXPECT_EQ(f.port.startio_processors, (std::vector<uint32_t>{2, 1, 2, 2}));
}

TEST(StorPortTest, ARequestPastItsTimeOutResetsItsBus) {
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  SrbRequest r = scsi({0x01});
  r.timeout_seconds = 10;
  const Adapter::RequestId id = a.submit(r, 1);
  wait_held(f, 1);  // the time-out runs from when the miniport has it
  f.k.advance(9s);
  a.tick();
  // 9 s is under the ten-second limit, so the tick must leave the bus alone; the next 2 s bring it
  // to 11 s and cause exactly one reset.
  EXPECT_EQ(a.bus_resets(), 0u);
  f.k.advance(2s);  // the tick timer fires on the way
  const std::optional<SrbResult> res = a.wait(id);
  ASSERT_TRUE(res);
  // This status comes from TestResetBus, which completes what is outstanding on the path.
  EXPECT_EQ(res->srb_status, SRB_STATUS_BUS_RESET);
  EXPECT_EQ(a.bus_resets(), 1u);
  EXPECT_EQ(f.port.reset_paths, std::vector<ULONG>{0});
  EXPECT_EQ(f.port.levels["ResetBus"], DISPATCH_LEVEL);
}

TEST(StorPortTest, ABusChangeProbesTheUnitsAgain) {
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  std::vector<std::pair<UnitAddress, bool>> heard;
  a.set_unit_listener([&](UnitAddress u, bool arrived) { heard.push_back({u, arrived}); });
  ASSERT_TRUE(a.start());
  heard.clear();
  f.port.unit_controls.clear();
  // Kept as an address to compare with, never followed: the object behind it goes away with the
  // unit.
  DEVICE_OBJECT* gone = a.unit_device({0, 1, 1});
  // Units 0/0/0 and 0/1/0 now; 0/1/1 goes.
  ASSERT_TRUE(a.service_request(kEchoCode, std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 1, 0}, 0));
  // The probe runs on after the service request has returned, so the unit list is settled only
  // once the adapter is idle.
  a.wait_idle();
  EXPECT_EQ(a.bus_changes(), 1u);
  EXPECT_EQ(a.units(), (std::vector<UnitAddress>{{0, 0, 0}, {0, 1, 0}}));
  ASSERT_EQ(heard.size(), 2u);
  // The new unit is announced before the missing one is reported gone.
  EXPECT_EQ(heard[0].first, (UnitAddress{0, 1, 0}));
  EXPECT_TRUE(heard[0].second);
  EXPECT_EQ(heard[1].first, (UnitAddress{0, 1, 1}));
  EXPECT_FALSE(heard[1].second);
  ASSERT_EQ(f.port.unit_controls.size(), 2u);
  EXPECT_EQ(f.port.unit_controls[0].first, ScsiUnitStart);
  EXPECT_EQ(f.port.unit_controls[1].first, ScsiUnitRemove);
  for (DEVICE_OBJECT* d = a.driver_object()->DeviceObject; d != nullptr; d = d->NextDevice) EXPECT_NE(d, gone);
}

// A unit paused while the bus is probed keeps its state until the pause ends, by a resume or
// by its time-out; either way it is probed again then.
TEST(StorPortTest, AUnitSkippedByAProbeWhilePausedIsProbedWhenItsPauseRunsOut) {
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.service_request(kEchoCode, std::vector<uint8_t>{2, 0, 0, 0, 5, 0, 0, 0}, 0));  // 0/0/0, 5 s
  // Only 0/1/0 is there now.
  ASSERT_TRUE(a.service_request(kEchoCode, std::vector<uint8_t>{1, 0, 0, 0, 1, 0}, 0));
  a.wait_idle();
  EXPECT_EQ(a.units(), (std::vector<UnitAddress>{{0, 0, 0}, {0, 1, 0}})) << "the paused unit keeps its state";
  f.k.advance(6s);
  a.tick();
  EXPECT_FALSE(a.paused({0, 0, 0}));
  a.wait_idle();
  EXPECT_EQ(a.units(), (std::vector<UnitAddress>{{0, 1, 0}}));
}

TEST(StorPortTest, WmiRequestsGoThroughTheLibrary) {
  for (SrbForm form : {SrbForm::kScsiRequestBlock, SrbForm::kStorageRequestBlock}) {
    SCOPED_TRACE(form == SrbForm::kScsiRequestBlock ? "SCSI form" : "storage form");
    Fixture f;
    Adapter a(f.k, TestDriverEntry, options_with_answer(1));
    ASSERT_TRUE(a.start());
    // Builds a WMI request whose data buffer starts with a node header. The size and GUID go into
    // the header as well as the request, then fill adds the fields of the particular node type,
    // and the call waits for the result.
    auto request = [&](UCHAR minor, GUID guid, size_t size, auto fill) {
      SrbRequest r;
      r.form = form;
      r.function = SRB_FUNCTION_WMI;
      r.wmi_sub_function = minor;
      r.wmi_flags = SRB_WMI_FLAGS_ADAPTER_REQUEST;
      r.wmi_guid = guid;
      r.data.assign(size, 0);
      auto* h = reinterpret_cast<WNODE_HEADER*>(r.data.data());
      h->BufferSize = static_cast<ULONG>(size);
      h->Guid = guid;
      fill(r.data.data());
      return a.execute(r);
    };
    auto single = [](PUCHAR b) {
      // The data block starts where the fixed part ends, at byte 64, so the node's size alone
      // decides how much room the answer has.
      reinterpret_cast<WNODE_SINGLE_INSTANCE*>(b)->DataBlockOffset = offsetof(WNODE_SINGLE_INSTANCE, VariableData);
    };

    std::optional<SrbResult> r = request(IRP_MN_QUERY_SINGLE_INSTANCE, kBlockGuid, 72, single);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_transfer_length, 72u);
    const auto* w = reinterpret_cast<const WNODE_SINGLE_INSTANCE*>(r->data.data());
    EXPECT_EQ(w->SizeDataBlock, 8u);
    EXPECT_EQ(r->data[64], 1);
    EXPECT_EQ(r->data[71], 8);

    r = request(IRP_MN_QUERY_SINGLE_INSTANCE, kBlockGuid, 68, single);  // 4 bytes of room
    ASSERT_TRUE(r);
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_transfer_length, sizeof(WNODE_TOO_SMALL));
    const auto* small = reinterpret_cast<const WNODE_TOO_SMALL*>(r->data.data());
    EXPECT_NE(small->WnodeHeader.Flags & WNODE_FLAG_TOO_SMALL, 0u);
    EXPECT_EQ(small->SizeNeeded, 72u);

    // The method's data starts at 72 in an 80-byte node: two bytes go in, and the eight bytes of
    // room are enough for the four-byte answer, which replaces the input at the same offset.
    r = request(IRP_MN_EXECUTE_METHOD, kBlockGuid, 80, [](PUCHAR b) {
      auto* m = reinterpret_cast<WNODE_METHOD_ITEM*>(b);
      m->MethodId = 1;
      m->DataBlockOffset = 72;
      m->SizeDataBlock = 2;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    ULONG value = 0;
    std::memcpy(&value, r->data.data() + 72, 4);
    EXPECT_EQ(value, 0x00010003u);

    r = request(IRP_MN_QUERY_SINGLE_INSTANCE, kOtherGuid, 72, single);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->srb_status, SRB_STATUS_INVALID_REQUEST);

    r = request(IRP_MN_REGINFO, kBlockGuid, 128, [](PUCHAR) {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    ULONG guid_count = 0, name_offset = 0;
    // The registration answer is read by offset: the place of the resource name at 12, the number
    // of GUIDs at 16, the first GUID at 24.
    std::memcpy(&name_offset, r->data.data() + 12, 4);
    std::memcpy(&guid_count, r->data.data() + 16, 4);
    EXPECT_EQ(guid_count, 1u);
    EXPECT_EQ(std::memcmp(r->data.data() + 24, &kBlockGuid, sizeof(GUID)), 0);
    // The name is a counted string: two bytes of length in bytes, then the characters with no
    // terminator, so the length is halved to get the number of characters.
    USHORT name_bytes = 0;
    std::memcpy(&name_bytes, r->data.data() + name_offset, 2);
    std::u16string name(name_bytes / 2, u'\0');
    std::memcpy(name.data(), r->data.data() + name_offset + 2, name_bytes);
    EXPECT_EQ(name, u"MofResource");
  }
}

TEST(StorPortTest, ServiceRequestsReachTheMiniportAtPassiveLevel) {
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  const std::vector<uint8_t> in = {0, 0, 0, 0, 0x10, 0x20};
  std::optional<ServiceResult> r = a.service_request(kEchoCode, in, 16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  // The miniport reports its input length, 6, even though the buffer was sized for 16 bytes of
  // output.
  EXPECT_EQ(r->information, in.size());
  ASSERT_EQ(r->buffer.size(), 16u);
  EXPECT_EQ(r->buffer[4], 0x10 ^ 0x5A);
  EXPECT_EQ(f.port.levels["ProcessServiceRequest"], PASSIVE_LEVEL);

  r = a.service_request(0x12345, in, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_INVALID_DEVICE_REQUEST);

  // A request the miniport completes later, from a processor.
  f.port.complete_service_later = true;
  // A thread of its own, because service_request below blocks until somebody completes the
  // request.
  std::thread later([&] {
    for (int i = 0; i < 5000; ++i) {
      PIRP irp;
      {
        std::lock_guard<std::mutex> lock(f.port.mu);
        irp = f.port.service_irp;
        f.port.service_irp = nullptr;
      }
      if (irp != nullptr) {
        f.k.run_on(2, DISPATCH_LEVEL, [&] { complete_service(irp); });
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  r = a.service_request(kEchoCode, in, 0);
  later.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_SUCCESS);

  // One still held when the adapter goes is completed through HwCompleteServiceIrp.
  Adapter::Options quick = options_with_answer(1);
  // Short on purpose: the next service request is never completed in time, and the test waits this
  // long to see it given up.
  quick.wait = 50ms;
  f.port.complete_service_later = true;
  std::optional<ServiceResult> abandoned;
  {
    a.remove();  // the first adapter goes; a second with a short wait
  }
  Adapter b(f.k, TestDriverEntry, quick);
  ASSERT_TRUE(b.start());
  abandoned = b.service_request(kEchoCode, in, 0);
  // The caller gave up, but the miniport still holds the request, so the removal below has
  // something for HwCompleteServiceIrp to finish.
  EXPECT_FALSE(abandoned);
  b.remove();
  // Looks among the last three calls, since removal makes other calls after this one, such as
  // FreeAdapterResources.
  EXPECT_NE(std::find(f.port.calls.end() - 3, f.port.calls.end(), "CompleteServiceIrp"), f.port.calls.end());
  r = b.service_request(kEchoCode, in, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_NO_SUCH_DEVICE);
}

TEST(StorPortTest, TheRaidDriversServiceRequestsReachTheAdapter) {
  Fixture f;
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  RaidDriver* driver = f.m->raid_driver();
  driver->set_service_sink(std::make_shared<AdapterServiceSink>(a));
  HANDLE h = CreateFileW(driver->desc().interface_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> in = {0, 0, 0, 0, 1, 2, 3, 4};
  // Filled with a recognisable value, so bytes past the reported length show whether the driver
  // left them alone.
  std::vector<uint8_t> out(16, 0xEE);
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, in.data(), 8, out.data(), 16, &bytes, nullptr));
  EXPECT_EQ(bytes, 8u);  // what the miniport reported, not the output's size
  EXPECT_EQ(out[4], 1 ^ 0x5A);
  EXPECT_EQ(out[8], 0xEE);
  EXPECT_EQ(f.port.levels["ProcessServiceRequest"], PASSIVE_LEVEL);

  in = {5, 0, 0, 0};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, in.data(), 4, out.data(), 16, &bytes, nullptr));
  EXPECT_EQ(f.port.levels["WorkItem"], PASSIVE_LEVEL);

  in = {4, 0, 0, 0};
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, in.data(), 4, out.data(), 16, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), 170u);  // ERROR_BUSY
  CloseHandle(h);
  // The sink refers to the adapter, which is destroyed before the machine that owns the driver, so
  // the driver must let go of it first.
  driver->set_service_sink(nullptr);
}

TEST(StorPortTest, ServiceStatusesBecomeWindowsErrors) {
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0, 0},                                      // success
      {0x103, 0},                                  // pending is a success status
      {0xC0000010, ERROR_INVALID_FUNCTION},        // wrong function or control code
      {0xC0000023, ERROR_INSUFFICIENT_BUFFER},     // short buffer
      {0xC000000D, ERROR_INVALID_PARAMETER},       // id out of range
      {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},
      {0xC000009D, 21},                            // wrong state: not ready
      {0xC0000184, 22},                            // inactive drive: bad command
      {0xC0000089, 1812},
      {0x80000011, 170},                           // the drive is in use: busy
      {0xC0000708, ERROR_GEN_FAILURE},             // no mapping of its own
      {0xC00001AD, ERROR_GEN_FAILURE},
  };
  for (const auto& [status, error] : rows) {
    EXPECT_EQ(windows_error_of(static_cast<NTSTATUS>(status)), error) << std::hex << status;
  }
}

// Requests from every processor at once, answered at once or busy, while units are paused
// and resumed and the bus is probed again: every request completes once, every tag comes
// back, nothing stays with StorPort.
TEST(StorPortTest, ConcurrentRequestsPausesAndProbesAllSettle) {
  Fixture f(8);
  Adapter a(f.k, TestDriverEntry, options_with_answer(1));
  ASSERT_TRUE(a.start());
  // Buffers the adapter keeps for reuse are taken out on both sides of the comparison, since their
  // number depends on how many requests happened to be out at once.
  const uint64_t memory_before = f.m->memory().allocated_bytes() - a.buffers_kept();
  // Of the 1600 requests, 800 use opcode 0x02, more than enough to use up all 300 busy answers.
  f.port.busy_left = 300;
  std::atomic<bool> stop{false};
  std::thread control([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Even rounds pause unit 0/0/0 with no time-out and odd rounds resume it; for a resume the
      // extra bytes are ignored.
      a.service_request(kEchoCode, std::vector<uint8_t>{static_cast<uint8_t>(i % 2 == 0 ? 2 : 3), 0, 0, 0, 0xFF, 0xFF,
                                                        0xFF, 0xFF},
                        0);
      // Reports the same two units as before, so the probe runs against the traffic but no unit
      // may disappear.
      if (i % 16 == 0) a.service_request(kEchoCode, std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 1, 1}, 0);
      a.reissue_busy();
      std::this_thread::sleep_for(100us);
    }
    a.service_request(kEchoCode, std::vector<uint8_t>{3, 0, 0, 0}, 0);  // resume for good
  });
  std::vector<std::thread> submitters;
  std::atomic<int> completed{0};
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      std::vector<Adapter::RequestId> ids;
      for (int i = 0; i < 400; ++i) {
        const UnitAddress unit = i % 3 == 0 ? UnitAddress{0, 1, 1} : UnitAddress{0, 0, 0};
        SrbRequest r = scsi({static_cast<uint8_t>(i % 2 == 0 ? 0x00 : 0x02)}, unit, i % 5 == 0 ? 512 : 0);
        r.form = i % 7 == 0 ? SrbForm::kScsiRequestBlock : SrbForm::kStorageRequestBlock;
        // Each thread goes round all eight processors, so requests of one unit are submitted from
        // different processors at the same time.
        ids.push_back(a.submit(r, static_cast<uint32_t>((t * 400 + i) % 8)));
      }
      for (Adapter::RequestId id : ids) {
        if (a.wait(id)) completed.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 30000 && completed.load() < 1600; ++i) {
    a.tick();
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  // Joined before the submitters: its last act is the final resume, without which a request held
  // by a pause could keep a submitter waiting.
  control.join();
  for (auto& s : submitters) s.join();
  a.wait_idle();  // the last probe
  EXPECT_EQ(completed.load(), 1600);
  EXPECT_EQ(f.port.busy_left, 0);
  EXPECT_EQ(a.outstanding(), 0u);
  EXPECT_EQ(a.held(), 0u);
  // Every data buffer went back: only those kept for the next requests are still mapped.
  EXPECT_EQ(f.m->memory().allocated_bytes() - a.buffers_kept(), memory_before);
}

TEST(StorPortDeathTest, MisusedCompletionsStopTheSystem) {
  // The adapters run threads, so the child process starts the test afresh and does not fork from a
  // process with threads in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Fixture f;
        Adapter a(f.k, TestDriverEntry, options_with_answer(1));
        a.start();
        a.submit(scsi({0x01}));
        PVOID srb = nullptr;
        for (int i = 0; i < 5000 && srb == nullptr; ++i) {
          std::this_thread::sleep_for(1ms);
          std::lock_guard<std::mutex> lock(f.port.mu);
          if (!f.port.held.empty()) srb = f.port.held[0];
        }
        f.k.run_on(0, DISPATCH_LEVEL, [&] {
          complete(srb, SRB_STATUS_SUCCESS);
          // The request is no longer outstanding, but the adapter still remembers it, which is why
          // the message can tell a repeat from a stranger.
          complete(srb, SRB_STATUS_SUCCESS);
        });
      },
      "a request completed a second time");
  EXPECT_DEATH(
      {
        Fixture f;
        Adapter a(f.k, TestDriverEntry, options_with_answer(1));
        a.start();
        SCSI_REQUEST_BLOCK stray{};
        f.k.run_on(0, DISPATCH_LEVEL, [&] { complete(&stray, SRB_STATUS_SUCCESS); });
      },
      "the completion of a request the adapter did not hand out");
  // The same stray block as before, but at the highest level: the message about the level shows
  // that it is checked before the request is looked up.
  EXPECT_DEATH(
      {
        Fixture f;
        Adapter a(f.k, TestDriverEntry, options_with_answer(1));
        a.start();
        SCSI_REQUEST_BLOCK stray{};
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        complete(&stray, SRB_STATUS_SUCCESS);
      },
      "StorPortNotification called at IRQL 15");
  EXPECT_DEATH(
      {
        Fixture f;
        Adapter a(f.k, TestDriverEntry, options_with_answer(1));
        a.start();
        f.port.complete_service_later = true;
        std::thread twice([&] {
          for (int i = 0; i < 5000; ++i) {
            PIRP irp;
            {
              std::lock_guard<std::mutex> lock(f.port.mu);
              // Unlike the other takers, this one leaves the pointer in place; the misuse wanted
              // here is the pair of completions below.
              irp = f.port.service_irp;
            }
            if (irp != nullptr) {
              complete_service(irp);
              complete_service(irp);
            }
            std::this_thread::sleep_for(1ms);
          }
        });
        a.service_request(kEchoCode, std::vector<uint8_t>{0, 0, 0, 0}, 0);
        twice.join();
      },
      "a service request completed a second time");
}

}  // namespace
}  // namespace sim::storport
