#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/memory/physical_memory.h"
#include "sim/storport/kernel.h"

namespace sim::storport {

// A miniport's DriverEntry: (driver object, registry path) → NTSTATUS.
using DriverEntryRoutine = ULONG (*)(PVOID driver_object, PVOID registry_path);

struct RegistryValue {
  ULONG type = MINIPORT_REG_DWORD;
  std::vector<uint8_t> data;

  static RegistryValue dword(ULONG v);
};

struct UnitAddress {
  UCHAR path = 0;
  UCHAR target = 0;
  UCHAR lun = 0;
  auto operator<=>(const UnitAddress&) const = default;
};

enum class SrbForm {
  kAdapterDefault,       // the form the port configuration's SrbType asks for
  kScsiRequestBlock,     // SCSI_REQUEST_BLOCK (its WMI and PnP forms for those functions)
  kStorageRequestBlock,  // STORAGE_REQUEST_BLOCK with a BTL8 address and extended data
};

// A request as the disk class or the system hands it to StorPort; the adapter builds the
// request block of the chosen form from it.
struct SrbRequest {
  SrbForm form = SrbForm::kAdapterDefault;
  UCHAR function = SRB_FUNCTION_EXECUTE_SCSI;
  UnitAddress unit;
  std::vector<uint8_t> cdb;  // SRB_FUNCTION_EXECUTE_SCSI
  // Storage form: the CDB record; Unknown picks CDB16 up to 16 bytes, CDB32 up to 32,
  // the variable record above.
  SRBEXDATATYPE cdb_type = SrbExDataTypeUnknown;
  // The data buffer's bytes; its size is DataTransferLength. Empty: no buffer. The buffer is
  // a region of the machine's physical memory of its own, starting `data_offset` bytes into
  // its first page, and is released when the request completes.
  std::vector<uint8_t> data;
  // Instead of `data` (which then stays empty): the caller's own buffer, whose size is
  // DataTransferLength. Its bytes go into the request's data buffer at submit() when
  // SRB_FLAGS_DATA_OUT is set, and the bytes the miniport transferred come back into it when
  // wait() takes the result and SRB_FLAGS_DATA_IN is set; SrbResult::data stays empty. It must
  // stay valid until wait() returns.
  std::span<uint8_t> buffer;
  uint32_t data_offset = 0;
  ULONG srb_flags = SRB_FLAGS_DATA_IN;
  UCHAR sense_length = 18;  // 0: no sense buffer
  ULONG timeout_seconds = 10;
  // SRB_FUNCTION_WMI: the minor function, SRB_WMI_FLAGS_ADAPTER_REQUEST or 0, the data
  // block's GUID (DataPath points to a copy); `data` holds the WNODE record.
  UCHAR wmi_sub_function = 0;
  UCHAR wmi_flags = 0;
  GUID wmi_guid{};
  // SRB_FUNCTION_PNP.
  STOR_PNP_ACTION pnp_action = StorStartDevice;
  ULONG pnp_flags = 0;
};

// How a request came back.
struct SrbResult {
  UCHAR srb_status = 0;  // as completed, SRB_STATUS_AUTOSENSE_VALID included
  UCHAR scsi_status = 0;
  ULONG data_transfer_length = 0;  // as the miniport left it
  std::vector<uint8_t> data;       // the whole data buffer at completion
  std::vector<uint8_t> sense;      // the whole sense buffer at completion
  ULONG queue_tag = SP_UNTAGGED;
  uint32_t processor = 0;
  uint32_t busy_reissues = 0;  // times it came back busy and was handed over again
  bool reached_miniport = true;  // false: completed by the port (adapter removed)
};

struct ServiceResult {
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
  std::vector<uint8_t> buffer;  // the system buffer at completion
};

// The simulated StorPort for one adapter of a (virtual) miniport on the simulated kernel.
// Tests and the machine drive it; the miniport reaches it through the StorPort calls of
// miniport.h, which find it by the device extension.
//
// Life: the constructor runs DriverEntry (passive level, the calling thread), whose
// StorPortInitialize records the miniport's routines; start() makes the device objects and
// the port configuration and calls HwFindAdapter (passive), HwAdapterControl's query
// (dispatch), HwInitialize (dispatch, processor 0), the passive initialisation routine if
// HwInitialize enabled one (passive), HwUnitControl's query (passive), then probes the units;
// remove() sends the adapter's Plug and Play removal request through HwStartIo, completes
// held service requests (HwCompleteServiceIrp), then calls HwFreeAdapterResources at passive
// level. The destructor removes a started adapter.
//
// Requests: submit() queues a request from a processor; StorPort hands it to HwStartIo at
// dispatch level on that processor once its unit is not paused and has a free queue tag.
// EXECUTE_SCSI requests get a tag, the lowest free one of their unit below its depth
// (StorPortSetDeviceQueueDepth, else the port configuration's InitialLunQueueDepth, capped
// by MaxIOsPerLun, and 255 for the SCSI_REQUEST_BLOCK form whose tag is a byte); other
// requests go untagged (SP_UNTAGGED) and are not held by a pause. A request completed busy
// is handed over again, on the same processor, when another request completes, at the next
// tick or on reissue_busy(). A request still with the miniport past its TimeOutValue makes
// StorPort reset its bus (HwResetBus at dispatch level, processor 0) at the next tick (every
// 500 ms of the machine clock); what the reset leaves outstanding gets a new time-out.
// Completing a request that is not with the miniport (unknown, or already completed) stops
// the system, as does a StorPort call at a level above what it allows.
//
// Units: a bus change (StorPortNotification BusChangeDetected) or rescan() sends INQUIRY to
// every path, target and LUN the port configuration allows, from StorPort's own thread;
// a unit whose answer succeeds with peripheral qualifier 0 is present: it gets a physical
// device object in the driver object's list, ScsiUnitStart (when the miniport supports it),
// and the unit listener hears of it; a unit that stops answering so is removed the same way
// (ScsiUnitRemove).
class Adapter {
 public:
  struct Options {
    // Values of the driver's Parameters key (StorPortRegistryRead, global) and of the
    // adapter's own key (not global), by name. The machine description's `lumport` key will
    // fill the first.
    std::map<std::string, RegistryValue> parameters;
    std::map<std::string, RegistryValue> device_parameters;
    // Real-time bound on every wait for the miniport, so a test fails instead of hanging.
    std::chrono::milliseconds wait = std::chrono::seconds(30);
    bool probe_on_start = true;
  };
  enum class State { kLoaded, kStarted, kFailed, kRemoved };
  using RequestId = uint64_t;

  Adapter(Kernel& kernel, DriverEntryRoutine driver_entry);
  Adapter(Kernel& kernel, DriverEntryRoutine driver_entry, Options options);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  NTSTATUS driver_entry_status() const { return driver_entry_status_; }
  // True when the adapter started; else state() is kFailed and failure() says why.
  bool start();
  void remove(bool surprise = false);
  State state() const;
  std::string failure() const;

  Kernel& kernel() { return kernel_; }
  PVOID device_extension() { return extension_; }
  PORT_CONFIGURATION_INFORMATION& config() { return *config_; }
  const HW_INITIALIZATION_DATA& init_data() const { return init_; }
  DRIVER_OBJECT* driver_object() { return driver_.get(); }
  DEVICE_OBJECT* device_object() { return fdo_.get(); }
  DEVICE_OBJECT* physical_device_object() { return pdo_.get(); }

  void set_parameter(const std::string& name, RegistryValue value, bool global = true);
  void remove_parameter(const std::string& name, bool global = true);

  // --- requests ---------------------------------------------------------------------------
  RequestId submit(const SrbRequest& request, uint32_t processor = 0);
  // Waits (bounded by Options::wait) for the request; nullopt when it did not complete.
  std::optional<SrbResult> wait(RequestId id);
  std::optional<SrbResult> execute(const SrbRequest& request, uint32_t processor = 0);
  bool done(RequestId id) const;
  size_t outstanding() const;  // with the miniport
  size_t held() const;         // with StorPort: paused unit, no free tag, or busy
  uint64_t buffers_kept() const;  // bytes of free data buffers kept for the next requests
  void reissue_busy();
  // Runs the tick now: time-outs, pauses that ran out, busy requests.
  void tick();

  // --- service requests -------------------------------------------------------------------
  // An IRP (major function, control code) whose system buffer holds `input` and is
  // max(input, output_length) bytes long, handed to HwProcessServiceRequest at passive level
  // on the calling thread; waits (bounded) for StorPortCompleteServiceIrp.
  std::optional<ServiceResult> service_request(ULONG control_code, std::span<const uint8_t> input,
                                               ULONG output_length, UCHAR major_function = IRP_MJ_DEVICE_CONTROL);

  // --- units ------------------------------------------------------------------------------
  // Probes the units now and waits for it.
  void rescan();
  // Waits until StorPort's thread has no probe queued or running.
  void wait_idle();
  std::vector<UnitAddress> units() const;
  DEVICE_OBJECT* unit_device(UnitAddress unit) const;
  void set_unit_listener(std::function<void(UnitAddress unit, bool arrived)> listener);
  bool paused(UnitAddress unit) const;
  ULONG queue_depth(UnitAddress unit) const;
  uint64_t bus_changes() const;
  uint64_t bus_resets() const;

  // --- for the StorPort calls -------------------------------------------------------------
  static Adapter* by_extension(PVOID extension);  // null when no adapter has it
  static Adapter* loading(PVOID driver_object);
  ULONG initialize(PHW_INITIALIZATION_DATA data);
  void complete_request(PVOID srb);
  void complete_unit_requests(UnitAddress unit, UCHAR srb_status);
  void bus_change();
  bool pause(UnitAddress unit, ULONG timeout_seconds);
  bool resume(UnitAddress unit);
  bool set_depth(UnitAddress unit, ULONG depth);
  bool registry_read(const char* name, bool global, ULONG type, PUCHAR buffer, PULONG length);
  PUCHAR allocate_registry_buffer(PULONG length);
  void free_registry_buffer(PUCHAR buffer);
  ULONG complete_service_irp(PIRP irp);
  bool enable_passive_initialization(PHW_PASSIVE_INITIALIZE_ROUTINE routine);
  ULONG perf_options(bool query, PPERF_CONFIGURATION_DATA data);
  ULONG initialize_worker(PVOID* worker);
  ULONG queue_work_item(PHW_WORKITEM routine, PVOID worker, PVOID context);
  ULONG free_worker(PVOID worker);
  void join_workers();
  NTSTATUS device_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                           PULONG result_length);
  static NTSTATUS any_device_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length,
                                      PVOID buffer, PULONG result_length);

  struct Request;
  struct Unit;
  struct Worker;
  struct ServiceIrp;

 private:
  void run_worker(Worker* w);
  struct Issue {
    Request* request;
    uint32_t processor;
  };
  Unit& unit_locked(UnitAddress a);
  ULONG tag_limit_locked(const Unit& u, const Request& r) const;
  void end_pause_locked(Unit& u);
  void pump_locked(Unit& u, std::vector<Issue>& out);
  void issue(const std::vector<Issue>& issues);
  void start_io(Request* r, PVOID srb);
  void build_block(Request& r);
  void finish_locked(Request& r, bool reached_miniport);
  void take_busy_locked(std::vector<Issue>& out);
  void run_thread();
  void probe();
  // Where a request stands, for a bug check that names why it did not complete.
  std::string request_state(RequestId id) const;
  void add_device_locked(DEVICE_OBJECT* d);
  void unlink_device_locked(DEVICE_OBJECT* d);
  void stop_tick();
  // Request data buffers: regions of physical memory kept for reuse once their request is
  // taken, so that a request maps nothing. Neither is called under mu_.
  DmaRegion take_buffer(uint64_t bytes);
  void give_buffer(DmaRegion region);
  struct Finished {
    SrbResult result;  // all but the data
    DmaRegion region;  // the data buffer, until wait() takes it
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    std::span<uint8_t> buffer;  // the caller's, or empty: the data go into result.data
    bool data_in = false;
  };
  void retire_irp_locked(PIRP irp);
  static void tick_callback(PEX_TIMER timer, PVOID context);

  Kernel& kernel_;
  Options options_;
  NTSTATUS driver_entry_status_ = STATUS_UNSUCCESSFUL;
  HW_INITIALIZATION_DATA init_{};
  bool initialized_ = false;  // StorPortInitialize accepted init_
  std::unique_ptr<DRIVER_OBJECT> driver_;
  std::vector<char16_t> registry_path_text_;
  UNICODE_STRING registry_path_{};
  std::unique_ptr<DEVICE_OBJECT> fdo_;
  std::unique_ptr<DEVICE_OBJECT> pdo_;
  std::unique_ptr<PORT_CONFIGURATION_INFORMATION> config_;
  PVOID extension_ = nullptr;
  bool in_initialize_ = false;
  PHW_PASSIVE_INITIALIZE_ROUTINE passive_routine_ = nullptr;
  std::vector<BOOLEAN> unit_controls_;     // supported unit control types
  std::vector<BOOLEAN> adapter_controls_;  // supported adapter control types
  ULONG perf_flags_ = 0;
  KernelTimer* tick_timer_ = nullptr;

  mutable std::mutex mu_;
  // Waits for the adapter's state (removal, probes, service requests); a request's waiter
  // waits on its own condition in waiters_, woken by that request's completion alone.
  std::condition_variable cv_;
  std::map<RequestId, std::condition_variable*> waiters_;  // guarded by mu_
  int in_start_io_ = 0;  // HwStartIo calls under way
  State state_ = State::kLoaded;    // guarded by mu_
  std::string failure_;             // guarded by mu_
  RequestId next_id_ = 1;           // guarded by mu_
  std::map<RequestId, std::unique_ptr<Request>> requests_;  // guarded by mu_
  std::map<PVOID, Request*> issued_;                        // by SRB; guarded by mu_
  std::map<RequestId, Finished> results_;                   // until wait() takes them; guarded by mu_
  std::deque<std::unique_ptr<Request>> retired_;            // completed, blocks kept a while; guarded by mu_
  std::deque<Request*> busy_;                               // guarded by mu_
  std::map<UnitAddress, std::unique_ptr<Unit>> units_;      // guarded by mu_
  std::vector<std::unique_ptr<DEVICE_OBJECT>> devices_;     // unit devices, kept for the adapter's life
  std::map<PIRP, std::unique_ptr<ServiceIrp>> irps_;        // guarded by mu_
  std::deque<std::unique_ptr<ServiceIrp>> retired_irps_;    // completed, kept a while; guarded by mu_
  std::map<PUCHAR, std::unique_ptr<uint8_t[]>> registry_buffers_;  // guarded by mu_
  std::vector<std::unique_ptr<Worker>> workers_;            // guarded by mu_
  std::function<void(UnitAddress, bool)> unit_listener_;    // guarded by mu_
  uint64_t bus_changes_ = 0;                                // guarded by mu_
  uint64_t bus_resets_ = 0;                                 // guarded by mu_

  mutable std::mutex pool_mu_;
  std::map<uint64_t, std::vector<DmaRegion>> pool_;  // free data buffers by size; guarded by pool_mu_
  uint64_t pool_bytes_ = 0;                          // guarded by pool_mu_

  // StorPort's own thread: probes.
  std::thread thread_;
  std::condition_variable thread_cv_;  // with mu_: a probe queued, or the thread to stop
  size_t probes_queued_ = 0;  // guarded by mu_
  bool probing_ = false;      // guarded by mu_
  bool stop_thread_ = false;  // guarded by mu_
};

}  // namespace sim::storport
