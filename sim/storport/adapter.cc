/*
 * Plays StorPort for a miniport driver inside the simulated machine: it loads the driver, calls
 * its Hw* routines at the required interrupt levels and answers the StorPort calls the driver
 * makes. The constructor runs DriverEntry, start() finds and initialises the adapter, and remove()
 * takes it down again. A request goes from submit through its unit's queue, where pump_locked
 * gives it a tag, then through issue and start_io to HwStartIo; its completion leaves a result for
 * wait. mu_ guards the shared queues and states and is released before the miniport is called,
 * since the miniport may call straight back. The C functions at the end find their adapter by its
 * device extension.
 */
#include "sim/storport/adapter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/machine/clock.h"
#include "sim/cuda/gpus.h"
#include "sim/machine/machine.h"

namespace sim::storport {

namespace {

// Timeouts, expired pauses and busy retries are noticed on this beat when nothing else happens, so
// they can be acted on up to half a second late.
constexpr auto kTick = std::chrono::milliseconds(500);
// Bounds the finished requests and the finished service requests separately; a repeated completion
// is recognised only while its request is still among them.
constexpr size_t kRetiredKept = 1024;
constexpr uint64_t kBuffersKept = uint64_t{32} << 20;  // bytes of free data buffers kept for reuse
constexpr ULONG kMaxTag = 2047;           // tags stay below this whatever the depth
// Used as an exclusive limit: the tags given out are 0 to 254, so no tagged request carries the
// untagged value.
constexpr ULONG kMaxScsiFormTag = 0xFF;   // a byte, and 0xFF is SP_UNTAGGED
constexpr ULONG kDefaultLunDepth = 20;
constexpr UCHAR kDefaultTargets = 8;
constexpr UCHAR kDefaultLuns = 1;
// Both the answer to a query and the mask that a setting is checked against in perf_options.
constexpr ULONG kSupportedPerf = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS |
                                 STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO |
                                 STOR_PERF_DPC_REDIRECTION_CURRENT_CPU | STOR_PERF_NO_SGL;

// The machine's processors may still call in while the process's exit handlers run (the
// machine is never torn down), so the adapter maps live to the very end and are never destroyed.
std::mutex& g_mu = *new std::mutex;
// Filled before HwFindAdapter and emptied by the destructor; this is how a StorPort call finds its
// adapter.
std::map<PVOID, Adapter*>& g_by_extension = *new std::map<PVOID, Adapter*>;  // guarded by g_mu
// Holds an adapter only while its DriverEntry runs, because no device extension exists yet at that
// point.
std::map<PVOID, Adapter*>& g_by_driver = *new std::map<PVOID, Adapter*>;     // guarded by g_mu

// Checks an upper bound only: a call at a lower level than max passes.
void require_level(KIRQL max, const char* function) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql > max) {
    bug_check(std::string(function) + " called at IRQL " + std::to_string(irql) + ", above " + std::to_string(max));
  }
}

int64_t now_ns(Kernel& k) { return k.clock().uptime().count(); }

// A fault rule of the machine's plan on `name`: its error, 0 without one.
uint32_t injected(Kernel& k, const char* name) { return k.machine().faults().check(name).error; }

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// SP_UNTAGGED serves as a wildcard in one part of a unit address.
bool matches(UCHAR want, UCHAR have) { return want == SP_UNTAGGED || want == have; }

std::string unit_text(UnitAddress a) {
  return std::to_string(a.path) + "/" + std::to_string(a.target) + "/" + std::to_string(a.lun);
}

}  // namespace

RegistryValue RegistryValue::dword(ULONG v) {
  RegistryValue r;
  r.type = MINIPORT_REG_DWORD;
  r.data.resize(4);
  std::memcpy(r.data.data(), &v, 4);
  return r;
}

// Owned by requests_ from submission until finish_locked moves it to retired_. The unit queues,
// issued_ and busy_ hold plain pointers, so a request must leave them before it is retired.
struct Adapter::Request {
  RequestId id = 0;
  SrbRequest asked;
  bool storage_form = false;
  std::vector<uint64_t> block;      // the request block, 8-byte aligned
  std::vector<uint64_t> extension;  // the SRB extension
  std::vector<uint8_t> sense;
  GUID guid{};
  DmaRegion region{};
  uint8_t* data = nullptr;
  uint32_t length = 0;  // of the data buffer
  uint32_t processor = 0;
  bool tagged = false;
  bool has_tag = false;
  ULONG tag = SP_UNTAGGED;
  // kHeld waits for a tag, kPosted is on its way to a processor, kIssued is with the miniport. A
  // busy answer leads to kBusy and from there back to kPosted. Only posted and issued requests are
  // in issued_.
  enum class Phase { kHeld, kPosted, kIssued, kBusy } phase = Phase::kHeld;
  // Nanoseconds of machine uptime, set when the request is posted, so time spent waiting in the
  // unit's queue does not count.
  int64_t deadline = 0;
  uint32_t busy_reissues = 0;
  bool internal = false;  // StorPort's own (removal), allowed while the adapter goes

  PVOID srb() { return block.data(); }
  // The status byte lies at the same offset in both block forms, so this cast also serves storage
  // request blocks.
  UCHAR srb_status() { return static_cast<SCSI_REQUEST_BLOCK*>(srb())->SrbStatus; }
};

// Made on first mention of an address and then kept in units_. An entry does not mean that a
// device is there; present says so.
struct Adapter::Unit {
  UnitAddress address;
  // Indexed by tag. It grows with the depth and is not shrunk, so tags above a lowered depth can
  // still be given back.
  std::vector<bool> tags;  // in use
  ULONG depth = 0;         // 0: from the port configuration
  bool paused = false;
  // Uptime in nanoseconds; INT64_MAX is a pause without an end.
  int64_t pause_until = 0;
  std::deque<Request*> waiting;
  bool present = false;
  DEVICE_OBJECT* device = nullptr;
  // A probe found it paused: it stays as it was, and its resume probes again.
  bool reprobe = false;
};

// A worker runs its items on one thread of its own, started with its first item and kept
// until the worker is freed or the adapter goes. The machine is never torn down at process
// exit, so a thread per item, finished and never joined, would be left behind there.
struct Adapter::Worker {
  std::thread thread;
  std::condition_variable wake;  // with the adapter's mu_
  // Emptied as soon as the thread picks the item up, while queued stays set until the routine
  // returns.
  PHW_WORKITEM routine = nullptr;  // the item waiting to run; guarded by mu_
  PVOID context = nullptr;
  bool queued = false;  // an item waits or runs
  bool stop = false;    // the thread ends once nothing waits
};

// The IRP, its stack location and its buffer live in one heap object, since the miniport keeps
// pointers to them until it completes the request.
struct Adapter::ServiceIrp {
  IRP irp{};
  IO_STACK_LOCATION stack{};
  std::vector<uint8_t> buffer;
  bool completed = false;
  // The waiter gave up. The completion that arrives later then retires the object in its place.
  bool abandoned = false;
};

// --- life -----------------------------------------------------------------------------------

Adapter::Adapter(Kernel& kernel, DriverEntryRoutine driver_entry) : Adapter(kernel, driver_entry, Options{}) {}

// Runs DriverEntry on the calling thread and only stores its status; start() reports a failure.
// The probe thread already runs by then but sleeps until a probe is queued.
Adapter::Adapter(Kernel& kernel, DriverEntryRoutine driver_entry, Options options)
    : kernel_(kernel), options_(std::move(options)) {
  driver_ = std::make_unique<DRIVER_OBJECT>();
  driver_->Type = 4;
  driver_->Size = sizeof(DRIVER_OBJECT);
  const std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\lumport";
  registry_path_text_.assign(path.begin(), path.end());
  registry_path_text_.push_back(0);
  registry_path_.Buffer = registry_path_text_.data();
  // Both lengths are in bytes. Length leaves out the terminating NUL and MaximumLength includes
  // it.
  registry_path_.Length = static_cast<USHORT>(path.size() * 2);
  registry_path_.MaximumLength = static_cast<USHORT>(registry_path_.Length + 2);
  thread_ = std::thread([this] { run_thread(); });
  require_level(PASSIVE_LEVEL, "DriverEntry");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // StorPortInitialize looks the adapter up here, so the entry must exist before DriverEntry is
    // called.
    g_by_driver[driver_.get()] = this;
  }
  driver_entry_status_ = static_cast<NTSTATUS>(driver_entry(driver_.get(), &registry_path_));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_by_driver.erase(driver_.get());
  }
  // A DriverEntry that reports success without a successful StorPortInitialize has left no
  // callbacks to run, so it counts as failed.
  if (NT_SUCCESS(driver_entry_status_) && !initialized_) driver_entry_status_ = STATUS_UNSUCCESSFUL;
}

// Whatever can still enter the miniport is ended first: removal, timer, probe thread, workers,
// work posted to processors. Only then are the extension's registration and memory given up.
Adapter::~Adapter() {
  if (state() == State::kStarted) remove();
  // Does nothing if remove() already stopped it; this call covers an adapter that did not go
  // through the removal.
  stop_tick();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so the probe thread cannot check its condition and fall asleep between the
    // change and the notification.
    stop_thread_ = true;
  }
  thread_cv_.notify_all();
  thread_.join();
  join_workers();
  kernel_.drain();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // StorPort calls made by the threads ended above still needed this entry.
    g_by_extension.erase(extension_);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Regions do not free themselves. They can be left in unfinished requests, in results nobody
  // waited for and in the reuse pool; retired requests have already passed theirs on.
  PhysicalMemory& memory = kernel_.machine().memory();
  for (auto& [id, r] : requests_) {
    if (r->region.paddr != 0) memory.release(r->region.paddr);
  }
  requests_.clear();
  for (auto& [id, f] : results_) {
    if (f.region.paddr != 0) memory.release(f.region.paddr);
  }
  results_.clear();
  std::lock_guard<std::mutex> pool_lock(pool_mu_);
  for (auto& [size, free] : pool_) {
    for (const DmaRegion& region : free) memory.release(region.paddr);
  }
  pool_.clear();
  std::free(extension_);
}

Adapter::State Adapter::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

std::string Adapter::failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

Adapter* Adapter::by_extension(PVOID extension) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_by_extension.find(extension);
  return it == g_by_extension.end() ? nullptr : it->second;
}

Adapter* Adapter::loading(PVOID driver_object) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_by_driver.find(driver_object);
  return it == g_by_driver.end() ? nullptr : it->second;
}

// Called from within DriverEntry. The size must match exactly, and a virtual miniport must also
// supply the routines for service requests and for freeing its resources.
ULONG Adapter::initialize(PHW_INITIALIZATION_DATA data) {
  if (data == nullptr || data->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
    return static_cast<ULONG>(STATUS_REVISION_MISMATCH);
  }
  const bool is_virtual = (data->FeatureSupport & STOR_FEATURE_VIRTUAL_MINIPORT) != 0;
  if (data->HwFindAdapter == nullptr || data->HwInitialize == nullptr || data->HwStartIo == nullptr) {
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  if (is_virtual && (data->HwFreeAdapterResources == nullptr || data->HwProcessServiceRequest == nullptr ||
                     data->HwCompleteServiceIrp == nullptr)) {
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  // Kept as a copy, so the driver's structure need not outlive DriverEntry.
  init_ = *data;
  initialized_ = true;
  return STATUS_SUCCESS;
}

// The start sequence, on the caller's thread. A failure leaves the state at kFailed with a
// readable reason, and the adapter cannot be started again.
bool Adapter::start() {
  auto fail = [this](std::string why) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kFailed;
    failure_ = std::move(why);
    return false;
  };
  require_level(PASSIVE_LEVEL, "starting an adapter");
  if (state() != State::kLoaded) return fail("the adapter was started before");
  if (!NT_SUCCESS(driver_entry_status_)) {
    char text[64];
    std::snprintf(text, sizeof text, "DriverEntry failed: 0x%X", static_cast<unsigned>(driver_entry_status_));
    return fail(text);
  }
  fdo_ = std::make_unique<DEVICE_OBJECT>();
  fdo_->Type = 3;
  fdo_->Size = sizeof(DEVICE_OBJECT);
  fdo_->DriverObject = driver_.get();
  fdo_->StackSize = 2;
  pdo_ = std::make_unique<DEVICE_OBJECT>();
  pdo_->Type = 3;
  pdo_->Size = sizeof(DEVICE_OBJECT);
  pdo_->StackSize = 1;
  // The adapter's device object sits on top of the physical one, giving a stack of two.
  pdo_->AttachedDevice = fdo_.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    add_device_locked(fdo_.get());
  }

  // aligned_alloc wants a multiple of the alignment: 100 bytes become 112, and a size of 0 becomes
  // 16.
  const size_t extension_size = (std::max<size_t>(init_.DeviceExtensionSize, 16) + 15) & ~size_t{15};
  extension_ = std::aligned_alloc(16, extension_size);
  // The miniport finds its extension zeroed in HwFindAdapter.
  std::memset(extension_, 0, extension_size);
  fdo_->DeviceExtension = extension_;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Must precede HwFindAdapter: a StorPort call made from there with an unknown extension is a
    // bug check.
    g_by_extension[extension_] = this;
  }

  // Defaults that HwFindAdapter may overwrite. The queue limits, the block form and the range of
  // the probe are read from this structure afterwards.
  config_ = std::make_unique<PORT_CONFIGURATION_INFORMATION>();
  PORT_CONFIGURATION_INFORMATION& c = *config_;
  c.Length = sizeof c;
  c.AdapterInterfaceType = init_.AdapterInterfaceType;
  c.InterruptMode = Latched;
  c.MaximumTransferLength = 0x20000;
  c.NumberOfPhysicalBreaks = 33;
  c.NumberOfBuses = 1;
  c.MapBuffers = init_.MapBuffers;
  c.NeedPhysicalAddresses = init_.NeedPhysicalAddresses;
  c.TaggedQueuing = init_.TaggedQueuing;
  c.AutoRequestSense = init_.AutoRequestSense;
  c.MultipleRequestPerLu = init_.MultipleRequestPerLu;
  c.ReceiveEvent = init_.ReceiveEvent;
  c.MaximumNumberOfTargets = kDefaultTargets;
  c.MaximumNumberOfLogicalUnits = kDefaultLuns;
  c.DeviceExtensionSize = init_.DeviceExtensionSize;
  c.SpecificLuExtensionSize = init_.SpecificLuExtensionSize;
  c.SrbExtensionSize = init_.SrbExtensionSize;
  c.SrbType = SRB_TYPE_SCSI_REQUEST_BLOCK;
  c.MaxNumberOfIO = 1000;
  c.MaxIOsPerLun = 0;
  c.InitialLunQueueDepth = kDefaultLunDepth;

  // HwFindAdapter, passive level, this thread.
  BOOLEAN again = FALSE;
  ULONG found;
  // Virtual miniports have a HwFindAdapter with another argument list, so the stored pointer must
  // be cast back to that type before the call.
  if ((init_.FeatureSupport & STOR_FEATURE_VIRTUAL_MINIPORT) != 0) {
    auto find = reinterpret_cast<PVIRTUAL_HW_FIND_ADAPTER>(reinterpret_cast<void (*)()>(init_.HwFindAdapter));
    found = find(extension_, nullptr, nullptr, pdo_.get(), nullptr, config_.get(), &again);
  } else {
    found = init_.HwFindAdapter(extension_, nullptr, nullptr, nullptr, config_.get(), &again);
  }
  require_level(PASSIVE_LEVEL, "HwFindAdapter's return");
  if (found != SP_RETURN_FOUND) return fail("HwFindAdapter answered " + std::to_string(found));
  // From here a failed start gives the miniport back its resources.
  auto fail_found = [&](std::string why) {
    if (init_.HwFreeAdapterResources != nullptr) init_.HwFreeAdapterResources(extension_);
    return fail(std::move(why));
  };
  // HwFindAdapter may switch to storage request blocks only if the initialisation data offered
  // them.
  if (c.SrbType == SRB_TYPE_STORAGE_REQUEST_BLOCK && (init_.SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK) == 0) {
    return fail_found("the port configuration asks for storage request blocks the initialisation data does not offer");
  }
  if (c.SrbType > SRB_TYPE_STORAGE_REQUEST_BLOCK) return fail_found("unknown SrbType " + std::to_string(c.SrbType));
  if (c.NumberOfBuses == 0) c.NumberOfBuses = 1;

  if (init_.HwAdapterControl != nullptr) {
    // The list is a maximum followed by one byte per control type. Only the bytes are kept, so the
    // control type itself is the index.
    std::vector<uint8_t> list(sizeof(ULONG) + ScsiAdapterControlMax);
    reinterpret_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(list.data())->MaxControlType = ScsiAdapterControlMax;
    kernel_.run_on(0, DISPATCH_LEVEL, [&] {
      init_.HwAdapterControl(extension_, ScsiQuerySupportedControlTypes, list.data());
    });
    adapter_controls_.assign(list.begin() + sizeof(ULONG), list.end());
  }

  BOOLEAN initialized = FALSE;
  // Opens the window in which enable_passive_initialization and perf_options accept calls; outside
  // it they refuse.
  in_initialize_ = true;
  kernel_.run_on(0, DISPATCH_LEVEL, [&] { initialized = init_.HwInitialize(extension_); });
  in_initialize_ = false;
  if (!initialized) return fail_found("HwInitialize answered FALSE");
  // Runs here at passive level after HwInitialize has returned at dispatch level, and only if
  // HwInitialize registered a routine.
  if (passive_routine_ != nullptr && !passive_routine_(extension_)) {
    return fail_found("the passive initialisation routine answered FALSE");
  }
  require_level(PASSIVE_LEVEL, "the passive initialisation routine's return");

  if (init_.HwUnitControl != nullptr) {
    // Same layout as the adapter's list. probe() looks in unit_controls_ before it sends a start
    // or a remove; without HwUnitControl the list stays empty.
    std::vector<uint8_t> list(sizeof(ULONG) + ScsiUnitControlMax);
    reinterpret_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(list.data())->MaxControlType = ScsiUnitControlMax;
    init_.HwUnitControl(extension_, ScsiQuerySupportedUnitControlTypes, list.data());
    unit_controls_.assign(list.begin() + sizeof(ULONG), list.end());
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must come before the rescan: the probe thread drops a probe, and submit refuses requests, in
    // any other state.
    state_ = State::kStarted;
  }
  tick_timer_ = kernel_.create_timer(&Adapter::tick_callback, this);
  kernel_.set_timer(tick_timer_, std::chrono::nanoseconds(kTick).count(), std::chrono::nanoseconds(kTick).count());
  // Blocks until the first pass over the units is done or options_.wait has run out.
  if (options_.probe_on_start) rescan();
  return true;
}

// Clearing the handle makes a second call harmless, which remove() followed by the destructor
// relies on.
void Adapter::stop_tick() {
  if (tick_timer_ == nullptr) return;
  kernel_.cancel_timer(tick_timer_);
  kernel_.delete_timer(tick_timer_, true);
  tick_timer_ = nullptr;
}

// Takes a started adapter down in order: refuse new work, let running work end, send the removal
// request, fail what is still held, free the resources. In another state it returns at once.
void Adapter::remove(bool surprise) {
  require_level(PASSIVE_LEVEL, "removing an adapter");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kStarted) return;
    // Changed first and under the lock: from here submit refuses requests and start_io drops those
    // not yet handed over. A second caller sees the new state and leaves.
    state_ = State::kRemoved;
  }
  stop_tick();
  // A probe pass may be under way on its own thread; it ends early once its next request is
  // refused.
  wait_idle();
  // Requests posted to a processor and not yet handed to HwStartIo never reach it now, and
  // the HwStartIo calls under way return before the removal request goes: none may run
  // beside the removal or the release of the adapter's resources.
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Gathered first, because finish_locked erases from requests_ and would invalidate the loop's
    // iterator.
    std::vector<Request*> posted;
    for (auto& [rid, r] : requests_) {
      if (r->phase == Request::Phase::kPosted && !r->internal) posted.push_back(r.get());
    }
    for (Request* r : posted) {
      static_cast<SCSI_REQUEST_BLOCK*>(r->srb())->SrbStatus = SRB_STATUS_NO_DEVICE;
      finish_locked(*r, false);
    }
    // start_io signals cv_ after each call that returns during a removal. The wait is bounded by
    // options_.wait.
    cv_.wait_for(lock, options_.wait, [&] { return in_start_io_ == 0; });
  }
  cv_.notify_all();
  bool held_irps = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Looks for service requests the miniport has not completed yet; if there is one, the miniport
    // is told to complete what it holds.
    for (auto& [irp, s] : irps_) held_irps = held_irps || !s->completed;
  }
  if (held_irps) kernel_.run_on(0, DISPATCH_LEVEL, [&] { init_.HwCompleteServiceIrp(extension_); });

  // The adapter's removal request, through HwStartIo like any other.
  SrbRequest pnp;
  pnp.function = SRB_FUNCTION_PNP;
  pnp.pnp_action = surprise ? StorSurpriseRemoval : StorRemoveDevice;
  pnp.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
  pnp.srb_flags = SRB_FLAGS_NO_DATA_TRANSFER;
  pnp.sense_length = 0;
  // Built and issued as StorPort's own request: the adapter already refuses others.
  auto owned = std::make_unique<Request>();
  Request* r = owned.get();
  r->asked = pnp;
  // start_io lets this request through although the state is already kRemoved.
  r->internal = true;
  build_block(*r);
  RequestId id;
  std::vector<Issue> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    r->id = id = next_id_++;
    requests_[id] = std::move(owned);
    r->phase = Request::Phase::kPosted;
    r->deadline = now_ns(kernel_) + int64_t{pnp.timeout_seconds} * 1'000'000'000;
    // Goes straight into issued_ without a queue or a tag, so neither a paused unit nor a full
    // queue can hold it up.
    issued_[r->srb()] = r;
    out.push_back({r, 0});
  }
  issue(out);
  wait(id);

  // What StorPort still holds never reaches the miniport.
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Request*> held;
    for (auto& [rid, r] : requests_) {
      if (r->phase == Request::Phase::kHeld || r->phase == Request::Phase::kBusy) held.push_back(r.get());
    }
    // The queues hold plain pointers to the requests finished below, so they are emptied first.
    for (auto& [a, u] : units_) u->waiting.clear();
    busy_.clear();
    for (Request* r : held) {
      static_cast<SCSI_REQUEST_BLOCK*>(r->srb())->SrbStatus = SRB_STATUS_NO_DEVICE;
      finish_locked(*r, false);
    }
  }
  cv_.notify_all();

  // After the removal request, since the miniport may still use its resources while handling it.
  if (init_.HwFreeAdapterResources != nullptr) init_.HwFreeAdapterResources(extension_);
  require_level(PASSIVE_LEVEL, "HwFreeAdapterResources's return");
  join_workers();
  kernel_.drain();
}

// --- registry -------------------------------------------------------------------------------

void Adapter::set_parameter(const std::string& name, RegistryValue value, bool global) {
  std::lock_guard<std::mutex> lock(mu_);
  (global ? options_.parameters : options_.device_parameters)[name] = std::move(value);
}

void Adapter::remove_parameter(const std::string& name, bool global) {
  std::lock_guard<std::mutex> lock(mu_);
  (global ? options_.parameters : options_.device_parameters).erase(name);
}

// Reads only into a buffer that came from allocate_registry_buffer, and only a value whose stored
// type equals the asked one; otherwise it fails without touching the buffer.
bool Adapter::registry_read(const char* name, bool global, ULONG type, PUCHAR buffer, PULONG length) {
  if (injected(kernel_, "StorPortRegistryRead") != 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (name == nullptr || length == nullptr || registry_buffers_.count(buffer) == 0) return false;
  const auto& table = global ? options_.parameters : options_.device_parameters;
  auto it = table.find(name);
  if (it == table.end() || it->second.type != type) return false;
  const std::vector<uint8_t>& data = it->second.data;
  // Too small a buffer fails but reports the size needed: a 4-byte value asked for with *length 2
  // returns false and sets *length to 4.
  if (data.size() > *length) {
    *length = static_cast<ULONG>(data.size());
    return false;
  }
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  *length = static_cast<ULONG>(data.size());
  return true;
}

PUCHAR Adapter::allocate_registry_buffer(PULONG length) {
  if (length == nullptr || injected(kernel_, "StorPortAllocateRegistryBuffer") != 0) return nullptr;
  // At least one byte, so a request for length 0 also gets an address of its own to use as the
  // key.
  auto owned = std::make_unique<uint8_t[]>(std::max<ULONG>(*length, 1));
  PUCHAR p = owned.get();
  std::lock_guard<std::mutex> lock(mu_);
  registry_buffers_[p] = std::move(owned);
  return p;
}

void Adapter::free_registry_buffer(PUCHAR buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing the entry frees the memory. An unknown pointer, or one freed before, erases nothing
  // and is a bug check.
  if (registry_buffers_.erase(buffer) == 0) bug_check("StorPortFreeRegistryBuffer of a buffer StorPort did not allocate");
}

// --- requests -------------------------------------------------------------------------------

void Adapter::build_block(Request& r) {
  // Allocates the data buffer, sense buffer and SRB extension and lays out the request block in
  // the chosen form. It runs without mu_, before the request is listed. Later steps rely on the
  // block's address, so it must not be rebuilt.
  const SrbRequest& s = r.asked;
  const PORT_CONFIGURATION_INFORMATION& c = *config_;
  r.storage_form = s.form == SrbForm::kStorageRequestBlock ||
                   (s.form == SrbForm::kAdapterDefault && c.SrbType == SRB_TYPE_STORAGE_REQUEST_BLOCK);
  r.guid = s.wmi_guid;
  // Data come either from the request's own vector or from a caller's buffer; wait() returns them
  // to the same place.
  if (!s.buffer.empty() && !s.data.empty()) bug_check("a request with both a data vector and a caller's buffer");
  r.length = static_cast<uint32_t>(s.buffer.empty() ? s.data.size() : s.buffer.size());
  if (r.length != 0) {
    // The offset is reserved in front of the data: offset 16 with 512 bytes takes 528 bytes, which
    // take_buffer rounds up to whole pages.
    r.region = take_buffer(uint64_t{s.data_offset} + r.length);
    r.data = r.region.host + s.data_offset;
    if (!s.data.empty()) {
      // The vector is copied in whatever the direction; a caller's buffer is read only when the
      // request sends data out.
      std::memcpy(r.data, s.data.data(), s.data.size());
    } else if ((s.srb_flags & SRB_FLAGS_DATA_OUT) != 0) {
      std::memcpy(r.data, s.buffer.data(), s.buffer.size());
    }
  }
  r.sense.assign(s.sense_length, 0);
  // Rounded up to whole 8-byte words (10 bytes take 2) and filled with a nonzero pattern, so a
  // miniport that expects a zeroed extension shows itself. For a size of 0 the miniport is given a
  // null pointer.
  r.extension.assign((std::max<ULONG>(init_.SrbExtensionSize, 1) + 7) / 8, 0xCDCDCDCDCDCDCDCDull);
  PVOID extension = init_.SrbExtensionSize == 0 ? nullptr : r.extension.data();
  const ULONG length = r.length;
  PVOID sense = r.sense.empty() ? nullptr : r.sense.data();

  if (!r.storage_form) {
    // The legacy block has a fixed 16-byte CDB field, and a longer copy would run past it.
    if (s.cdb.size() > 16) bug_check("a CDB of " + std::to_string(s.cdb.size()) + " bytes in a SCSI_REQUEST_BLOCK");
    // The WMI and PnP layouts overlay this same allocation; which fields are valid depends on the
    // function.
    r.block.assign(sizeof(SCSI_REQUEST_BLOCK) / 8, 0);
    if (s.function == SRB_FUNCTION_WMI) {
      auto* w = static_cast<SCSI_WMI_REQUEST_BLOCK*>(r.srb());
      w->Length = sizeof *w;
      w->Function = s.function;
      w->WMISubFunction = s.wmi_sub_function;
      w->PathId = s.unit.path;
      w->TargetId = s.unit.target;
      w->Lun = s.unit.lun;
      w->WMIFlags = s.wmi_flags;
      w->SrbFlags = s.srb_flags;
      w->DataTransferLength = length;
      w->TimeOutValue = s.timeout_seconds;
      w->DataBuffer = r.data;
      // Points into the Request itself, which stays at one heap address from here until it is
      // dropped from retired_.
      w->DataPath = &r.guid;
      w->SrbExtension = extension;
    } else if (s.function == SRB_FUNCTION_PNP) {
      auto* p = static_cast<SCSI_PNP_REQUEST_BLOCK*>(r.srb());
      p->Length = sizeof *p;
      p->Function = s.function;
      p->PathId = s.unit.path;
      p->TargetId = s.unit.target;
      p->Lun = s.unit.lun;
      p->PnPAction = s.pnp_action;
      p->SrbFlags = s.srb_flags;
      p->DataTransferLength = length;
      p->TimeOutValue = s.timeout_seconds;
      p->DataBuffer = r.data;
      p->SenseInfoBuffer = sense;
      p->SrbExtension = extension;
      p->SrbPnPFlags = s.pnp_flags;
    } else {
      auto* b = static_cast<SCSI_REQUEST_BLOCK*>(r.srb());
      b->Length = sizeof *b;
      b->Function = s.function;
      b->PathId = s.unit.path;
      b->TargetId = s.unit.target;
      b->Lun = s.unit.lun;
      // A placeholder for requests that go out untagged; pump_locked overwrites it for queued SCSI
      // commands.
      b->QueueTag = SP_UNTAGGED;
      b->CdbLength = static_cast<UCHAR>(s.cdb.size());
      b->SenseInfoBufferLength = static_cast<UCHAR>(r.sense.size());
      b->SrbFlags = s.srb_flags;
      b->DataTransferLength = length;
      b->TimeOutValue = s.timeout_seconds;
      b->DataBuffer = r.data;
      b->SenseInfoBuffer = sense;
      b->SrbExtension = extension;
      if (!s.cdb.empty()) std::memcpy(b->Cdb, s.cdb.data(), s.cdb.size());
    }
    return;
  }

  // Storage request block: the fixed part and one offset, the BTL8 address, the extended
  // data record of the function.
  SRBEXDATATYPE ex_type = SrbExDataTypeUnknown;
  size_t ex_size = 0;
  if (s.function == SRB_FUNCTION_EXECUTE_SCSI) {
    ex_type = s.cdb_type;
    // Without an explicit type the length decides: 12 bytes use the 16-byte record, 20 bytes the
    // 32-byte one and 40 bytes the variable one.
    if (ex_type == SrbExDataTypeUnknown) {
      ex_type = s.cdb.size() <= 16 ? SrbExDataTypeScsiCdb16
                                   : s.cdb.size() <= 32 ? SrbExDataTypeScsiCdb32 : SrbExDataTypeScsiCdbVar;
    }
    // Reached with an oversized CDB only when the caller named the record type itself.
    if ((ex_type == SrbExDataTypeScsiCdb16 && s.cdb.size() > 16) || (ex_type == SrbExDataTypeScsiCdb32 && s.cdb.size() > 32)) {
      bug_check("a CDB of " + std::to_string(s.cdb.size()) + " bytes in a smaller CDB record");
    }
    ex_size = ex_type == SrbExDataTypeScsiCdb16   ? sizeof(SRBEX_DATA_SCSI_CDB16)
              : ex_type == SrbExDataTypeScsiCdb32 ? sizeof(SRBEX_DATA_SCSI_CDB32)
                                                  : align8(offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) + s.cdb.size());
  } else if (s.function == SRB_FUNCTION_WMI) {
    ex_type = SrbExDataTypeWmi;
    ex_size = sizeof(SRBEX_DATA_WMI);
  } else if (s.function == SRB_FUNCTION_PNP) {
    ex_type = SrbExDataTypePnP;
    ex_size = sizeof(SRBEX_DATA_PNP);
  }
  // Offsets are counted from the start of the block: the address follows the fixed part, and the
  // function's record follows the address. Aligning the first keeps the address structure on an
  // 8-byte boundary.
  const size_t address_offset = align8(offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) + sizeof(ULONG));
  const size_t ex_offset = address_offset + sizeof(STOR_ADDR_BTL8);
  const size_t total = ex_offset + ex_size;
  r.block.assign(total / 8, 0);
  auto* b = static_cast<STORAGE_REQUEST_BLOCK*>(r.srb());
  auto* bytes = reinterpret_cast<PUCHAR>(b);
  b->Length = sizeof(STORAGE_REQUEST_BLOCK);
  // Marks the block as the extended form; the real function is in SrbFunction. Length likewise
  // covers the fixed structure, while SrbLength covers the whole block.
  b->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
  b->Signature = SRB_SIGNATURE;
  b->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
  b->SrbLength = static_cast<ULONG>(total);
  b->SrbFunction = s.function;
  b->SrbFlags = s.srb_flags;
  b->RequestTag = SP_UNTAGGED;
  b->TimeOutValue = s.timeout_seconds;
  b->AddressOffset = static_cast<ULONG>(address_offset);
  b->DataTransferLength = length;
  b->DataBuffer = r.data;
  b->MiniportContext = extension;
  auto* a = reinterpret_cast<STOR_ADDR_BTL8*>(bytes + address_offset);
  a->Type = STOR_ADDRESS_TYPE_BTL8;
  a->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
  a->Path = s.unit.path;
  a->Target = s.unit.target;
  a->Lun = s.unit.lun;
  // Other functions need no record; the count and offset stay zero from the initial fill.
  if (ex_size == 0) return;
  b->NumSrbExData = 1;
  b->SrbExDataOffset[0] = static_cast<ULONG>(ex_offset);
  PUCHAR ex = bytes + ex_offset;
  const UCHAR sense_length = static_cast<UCHAR>(r.sense.size());
  switch (ex_type) {
    case SrbExDataTypeScsiCdb16: {
      auto* d = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(ex);
      d->Type = ex_type;
      d->Length = SRBEX_DATA_SCSI_CDB16_LENGTH;
      d->SenseInfoBufferLength = sense_length;
      d->CdbLength = static_cast<UCHAR>(s.cdb.size());
      d->SenseInfoBuffer = sense;
      if (!s.cdb.empty()) std::memcpy(d->Cdb, s.cdb.data(), s.cdb.size());
      break;
    }
    case SrbExDataTypeScsiCdb32: {
      auto* d = reinterpret_cast<SRBEX_DATA_SCSI_CDB32*>(ex);
      d->Type = ex_type;
      d->Length = SRBEX_DATA_SCSI_CDB32_LENGTH;
      d->SenseInfoBufferLength = sense_length;
      d->CdbLength = static_cast<UCHAR>(s.cdb.size());
      d->SenseInfoBuffer = sense;
      if (!s.cdb.empty()) std::memcpy(d->Cdb, s.cdb.data(), s.cdb.size());
      break;
    }
    case SrbExDataTypeScsiCdbVar: {
      auto* d = reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(ex);
      d->Type = ex_type;
      // The record's length grows with the CDB, unlike the constants used for the two fixed
      // records.
      d->Length = static_cast<ULONG>(SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN + s.cdb.size());
      d->SenseInfoBufferLength = sense_length;
      d->CdbLength = static_cast<ULONG>(s.cdb.size());
      d->SenseInfoBuffer = sense;
      if (!s.cdb.empty()) std::memcpy(d->Cdb, s.cdb.data(), s.cdb.size());
      break;
    }
    case SrbExDataTypeWmi: {
      auto* d = reinterpret_cast<SRBEX_DATA_WMI*>(ex);
      d->Type = ex_type;
      d->Length = SRBEX_DATA_WMI_LENGTH;
      d->WMISubFunction = s.wmi_sub_function;
      d->WMIFlags = s.wmi_flags;
      d->DataPath = &r.guid;
      break;
    }
    case SrbExDataTypePnP: {
      auto* d = reinterpret_cast<SRBEX_DATA_PNP*>(ex);
      d->Type = ex_type;
      d->Length = SRBEX_DATA_PNP_LENGTH;
      d->PnPAction = s.pnp_action;
      d->SrbPnPFlags = s.pnp_flags;
      break;
    }
    default:
      break;
  }
}

// Finds or creates, so it suits callers that change a unit. The const queries use find and leave
// units_ as it is.
Adapter::Unit& Adapter::unit_locked(UnitAddress a) {
  auto& u = units_[a];
  if (!u) {
    u = std::make_unique<Unit>();
    u->address = a;
  }
  return *u;
}

ULONG Adapter::tag_limit_locked(const Unit& u, const Request& r) const {
  const PORT_CONFIGURATION_INFORMATION& c = *config_;
  // The unit's own depth wins, then the port configuration, then the built-in default. For
  // example, a depth of 4096 ends as 2047 for a storage request block and 255 for the legacy form,
  // if MaxIOsPerLun is 0.
  ULONG limit = u.depth != 0 ? u.depth : (c.InitialLunQueueDepth != 0 ? c.InitialLunQueueDepth : kDefaultLunDepth);
  if (c.MaxIOsPerLun != 0) limit = std::min(limit, c.MaxIOsPerLun);
  limit = std::min(limit, r.storage_form ? kMaxTag : kMaxScsiFormTag);
  return limit;
}

// A probe that skipped the unit while it was paused looks at it again.
void Adapter::end_pause_locked(Unit& u) {
  // Only clears the state. The caller pumps the queue afterwards, which sends out what the pause
  // held.
  u.paused = false;
  if (u.reprobe) {
    u.reprobe = false;
    probes_queued_ = 1;
    thread_cv_.notify_all();
  }
}

// Moves waiting requests to issued_ in arrival order while a tag and room in the adapter are left.
// It only collects them in out: the caller must pass out to issue() after releasing mu_, or they
// stay posted without reaching the miniport.
void Adapter::pump_locked(Unit& u, std::vector<Issue>& out) {
  const int64_t now = now_ns(kernel_);
  // A pause that ran out ends like a resume.
  if (u.paused && now >= u.pause_until) end_pause_locked(u);
  while (!u.paused && !u.waiting.empty()) {
    Request* r = u.waiting.front();
    const ULONG limit = tag_limit_locked(u, *r);
    // After a cut from 20 to 4 the vector keeps its 20 entries so that tags in flight can be
    // cleared, but new requests look only at tags 0 to 3.
    if (u.tags.size() < limit) u.tags.resize(limit, false);
    ULONG tag = 0;
    while (tag < limit && u.tags[tag]) ++tag;
    // The lowest free tag is taken. With none free the loop stops rather than trying a later
    // request, which preserves the order.
    if (tag >= limit) break;
    // The adapter-wide cap counts untagged requests too; 0 means no cap.
    if (config_->MaxNumberOfIO != 0 && issued_.size() >= config_->MaxNumberOfIO) break;
    u.waiting.pop_front();
    u.tags[tag] = true;
    r->has_tag = true;
    r->tag = tag;
    if (r->storage_form) {
      static_cast<STORAGE_REQUEST_BLOCK*>(r->srb())->RequestTag = tag;
    } else {
      auto* b = static_cast<SCSI_REQUEST_BLOCK*>(r->srb());
      // The legacy limit keeps the tag below 255, so the cast to a byte loses nothing.
      b->QueueTag = static_cast<UCHAR>(tag);
      b->QueueAction = SRB_SIMPLE_TAG_REQUEST;
      b->SrbFlags |= SRB_FLAGS_QUEUE_ACTION_ENABLE;
    }
    r->phase = Request::Phase::kPosted;
    // The timeout starts now, when the request leaves the queue.
    r->deadline = now + int64_t{r->asked.timeout_seconds} * 1'000'000'000;
    issued_[r->srb()] = r;
    out.push_back({r, r->processor});
  }
}

// Sends out again what the miniport answered busy. These requests kept their tags, so they go
// straight back to issued_ without passing the unit's queue. As with pump_locked, the caller
// issues out after unlocking.
void Adapter::take_busy_locked(std::vector<Issue>& out) {
  const int64_t now = now_ns(kernel_);
  while (!busy_.empty()) {
    Request* r = busy_.front();
    busy_.pop_front();
    auto* b = static_cast<SCSI_REQUEST_BLOCK*>(r->srb());
    // The miniport has written its answer into the block, so status and transfer length are put
    // back to what a fresh request carries.
    b->SrbStatus = SRB_STATUS_PENDING;
    if (r->asked.function != SRB_FUNCTION_WMI && r->asked.function != SRB_FUNCTION_PNP) {
      SrbSetScsiStatus(r->srb(), SCSISTAT_GOOD);
    }
    SrbSetDataTransferLength(r->srb(), r->length);
    ++r->busy_reissues;
    r->phase = Request::Phase::kPosted;
    r->deadline = now + int64_t{r->asked.timeout_seconds} * 1'000'000'000;
    issued_[r->srb()] = r;
    out.push_back({r, r->processor});
  }
}

// Runs on the request's processor, possibly some time after posting, so the first block decides
// again whether the request may still go.
void Adapter::start_io(Request* r, PVOID srb) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = issued_.find(srb);
    // The map is searched before r is touched: a removal may have finished the request meanwhile,
    // and only an entry that still maps srb to r shows that it is current.
    if (it == issued_.end() || it->second != r || r->phase != Request::Phase::kPosted) return;
    if (state_ != State::kStarted && !r->internal) {
      // Posted before the removal began: it never reaches the miniport.
      static_cast<SCSI_REQUEST_BLOCK*>(srb)->SrbStatus = SRB_STATUS_NO_DEVICE;
      finish_locked(*r, false);
      return;
    }
    // Set before the call because the miniport may complete the request inside HwStartIo, and
    // complete_request accepts only issued ones.
    r->phase = Request::Phase::kIssued;
    ++in_start_io_;
  }
  // Called without mu_, since a completion from within would lock it again. The request may be
  // finished when this returns, so r is not used afterwards.
  init_.HwStartIo(extension_, static_cast<PSCSI_REQUEST_BLOCK>(srb));
  // The miniport may have put the request in a queue the GPU's kernels poll.
  kernel_.machine().gpus().ring();
  bool removing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_start_io_;
    // Read under the lock, so the waiters are woken only when a removal is there to wait for them.
    removing = state_ != State::kStarted;
  }
  // A removal waits for the HwStartIo calls under way to return.
  if (removing) cv_.notify_all();
}

// HwStartIo runs on the calling thread when it can take the request's processor there (a
// submitter at passive level), else on that processor's thread: a completion or a tick
// that hands requests over runs at dispatch level already.
void Adapter::issue(const std::vector<Issue>& issues) {
  // Must be called without mu_: start_io may run right here and takes it.
  for (const Issue& i : issues) {
    Request* r = i.request;
    PVOID srb = r->srb();
    if (kernel_.run_here(i.processor, [this, r, srb] { start_io(r, srb); })) continue;
    kernel_.post_to(i.processor, DISPATCH_LEVEL, [this, r, srb] { start_io(r, srb); });
  }
}

// Returns an id in either case. A refused request gets a result with SRB_STATUS_NO_DEVICE, so the
// caller can wait for it as usual.
Adapter::RequestId Adapter::submit(const SrbRequest& request, uint32_t processor) {
  if (processor >= kernel_.processors()) {
    bug_check("a request from processor " + std::to_string(processor) + " of " + std::to_string(kernel_.processors()));
  }
  auto owned = std::make_unique<Request>();
  Request* r = owned.get();
  r->asked = request;
  r->processor = processor;
  // Only SCSI commands go through the unit's queue; other functions carry no tag and are not held
  // back by a pause or the depth.
  r->tagged = request.function == SRB_FUNCTION_EXECUTE_SCSI;
  std::unique_lock<std::mutex> lock(mu_);
  r->id = next_id_++;
  const RequestId id = r->id;
  // Building allocates and copies the data, which would hold up completions if it were done under
  // the lock.
  lock.unlock();
  build_block(*r);
  lock.lock();
  // Known only once built, and accepted by the state of that moment: a removal running
  // meanwhile finishes what it finds held, and must find no request without its block.
  requests_[id] = std::move(owned);
  const bool accepting = state_ == State::kStarted;
  if (!accepting) {
    static_cast<SCSI_REQUEST_BLOCK*>(r->srb())->SrbStatus = SRB_STATUS_NO_DEVICE;
    finish_locked(*r, false);
    return id;
  }
  std::vector<Issue> out;
  if (r->tagged) {
    Unit& u = unit_locked(request.unit);
    u.waiting.push_back(r);
    // Sends the request at once if a tag is free; otherwise it stays queued until a completion, a
    // resume, a new depth or a tick pumps the unit.
    pump_locked(u, out);
  } else {
    r->phase = Request::Phase::kPosted;
    r->deadline = now_ns(kernel_) + int64_t{request.timeout_seconds} * 1'000'000'000;
    issued_[r->srb()] = r;
    out.push_back({r, processor});
  }
  lock.unlock();
  issue(out);
  return id;
}

// Turns a request into a result. The caller holds mu_, has the final status in the block and has
// taken the request out of the waiting and busy queues. Here it leaves issued_ and requests_,
// gives back its tag and wakes its waiter.
void Adapter::finish_locked(Request& r, bool reached_miniport) {
  Finished f;
  SrbResult& res = f.result;
  PVOID srb = r.srb();
  res.srb_status = r.srb_status();
  // WMI and PnP blocks have no SCSI status to read, so theirs is reported as good.
  const bool scsi_fields = r.asked.function != SRB_FUNCTION_WMI && r.asked.function != SRB_FUNCTION_PNP;
  res.scsi_status = scsi_fields ? SrbGetScsiStatus(srb) : SCSISTAT_GOOD;
  res.data_transfer_length = SrbGetDataTransferLength(srb);
  res.sense = r.sense;
  res.queue_tag = r.has_tag ? r.tag : SP_UNTAGGED;
  res.processor = r.processor;
  res.busy_reissues = r.busy_reissues;
  res.reached_miniport = reached_miniport;
  // The data stay in the buffer until wait() takes them: no copy, and no unmapping, under
  // the adapter's lock.
  f.region = r.region;
  f.data = r.data;
  f.length = r.length;
  f.buffer = r.asked.buffer;
  f.data_in = (r.asked.srb_flags & SRB_FLAGS_DATA_IN) != 0;
  // The region now belongs to the result alone; left in both places, it would be released twice.
  r.region = DmaRegion{};
  r.data = nullptr;
  if (r.has_tag) {
    Unit& u = unit_locked(r.asked.unit);
    // Frees the slot but does not refill it; callers that want the queue to move on pump it
    // themselves.
    if (r.tag < u.tags.size()) u.tags[r.tag] = false;
  }
  // Finds nothing for a request that was still held or was refused, which is fine.
  issued_.erase(srb);
  auto it = requests_.find(r.id);
  // owned keeps the request alive, and with it the reference r used below, once its entry in
  // requests_ is gone.
  std::unique_ptr<Request> owned = std::move(it->second);
  requests_.erase(it);
  results_[r.id] = std::move(f);
  // Only the request's own waiter wakes, under the lock, so that it cannot leave (and its
  // condition go) between the result's arrival and the notification.
  if (auto w = waiters_.find(r.id); w != waiters_.end()) w->second->notify_one();
  retired_.push_back(std::move(owned));
  // Drops the oldest; from then on its block's address can turn up again in a new request.
  if (retired_.size() > kRetiredKept) retired_.pop_front();

  // A retired request keeps its block, for telling a second completion apart; its copy of
  // the caller's data goes (a thousand retired moves would otherwise hold ~100 MiB).
  retired_.back()->asked.data = std::vector<uint8_t>();
}

// The miniport's completion of one request, found by the address of its block. It also restarts
// whatever the freed tag or slot was holding up.
void Adapter::complete_request(PVOID srb) {
  require_level(DISPATCH_LEVEL, "StorPortNotification(RequestComplete)");
  std::vector<Issue> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = issued_.find(srb);
    // A request that is posted but not yet handed over cannot be completed either. The retired
    // list serves only to tell which of the two mistakes was made.
    if (it == issued_.end() || it->second->phase != Request::Phase::kIssued) {
      const bool retired =
          std::any_of(retired_.begin(), retired_.end(), [&](const auto& r) { return r->srb() == srb; });
      bug_check(retired ? "a request completed a second time" : "the completion of a request the adapter did not hand out");
    }
    Request* r = it->second;
    // A busy answer is no result: the request leaves issued_, keeps its tag and waits in busy_ for
    // the next ordinary completion, a tick or reissue_busy.
    if (SRB_STATUS(r->srb_status()) == SRB_STATUS_BUSY) {
      issued_.erase(it);
      r->phase = Request::Phase::kBusy;
      busy_.push_back(r);
      return;
    }
    finish_locked(*r, true);
    // All units are pumped, not only this one: under MaxNumberOfIO the freed slot may be what
    // another unit was waiting for.
    for (auto& [a, u] : units_) pump_locked(*u, out);
    take_busy_locked(out);
  }
  issue(out);
}

// Completes what the miniport holds for matching units with one status. Path 0 with target and lun
// 0xFF covers the whole of path 0; queued, posted and busy requests are left alone.
void Adapter::complete_unit_requests(UnitAddress unit, UCHAR srb_status) {
  require_level(DISPATCH_LEVEL, "StorPortCompleteRequest");
  std::vector<Issue> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Gathered before finishing, because finish_locked erases from the map being walked.
    std::vector<Request*> hit;
    for (auto& [srb, r] : issued_) {
      const UnitAddress a = r->asked.unit;
      if (r->phase == Request::Phase::kIssued && matches(unit.path, a.path) && matches(unit.target, a.target) &&
          matches(unit.lun, a.lun)) {
        hit.push_back(r);
      }
    }
    for (Request* r : hit) {
      static_cast<SCSI_REQUEST_BLOCK*>(r->srb())->SrbStatus = srb_status;
      finish_locked(*r, true);
    }
    for (auto& [a, u] : units_) pump_locked(*u, out);
  }
  issue(out);
}

// Blocks until the result arrives or options_.wait runs out, then takes it. A result can be taken
// once, and there can be one waiter per id, because a second would replace the first in waiters_.
// After a timeout the id can still be waited for again.
std::optional<SrbResult> Adapter::wait(RequestId id) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = results_.find(id);
  if (it == results_.end()) {
    // A condition of its own, so that a completion does not wake the waiters of other requests.
    std::condition_variable mine;
    waiters_[id] = &mine;
    mine.wait_for(lock, options_.wait, [&] { return results_.count(id) != 0; });
    // The entry points to a local object and must be gone before this function returns.
    waiters_.erase(id);
    it = results_.find(id);
    if (it == results_.end()) return std::nullopt;
  }
  Finished f = std::move(it->second);
  results_.erase(it);
  // The result is ours now, so the copying below does not hold up other requests.
  lock.unlock();
  if (f.data != nullptr) {
    // Without a caller's buffer the full length is returned in the result. With one, only incoming
    // data are copied back, up to the reported transfer: 512 bytes if the miniport reported 512 of
    // 4096.
    if (f.buffer.empty()) {
      f.result.data.assign(f.data, f.data + f.length);
    } else if (f.data_in) {
      std::memcpy(f.buffer.data(), f.data, std::min<size_t>(f.length, f.result.data_transfer_length));
    }
  }
  // Only after the copy, since the pool may hand the region to another request at once.
  if (f.region.paddr != 0) give_buffer(f.region);
  return std::move(f.result);
}

// Sizes are rounded up to whole pages and double as the pool's keys: 1 byte takes one page,
// kPageSize + 1 bytes take two, and a free region is reused only for exactly its own size.
DmaRegion Adapter::take_buffer(uint64_t bytes) {
  const uint64_t size = (bytes + PhysicalMemory::kPageSize - 1) / PhysicalMemory::kPageSize * PhysicalMemory::kPageSize;
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    auto it = pool_.find(size);
    if (it != pool_.end() && !it->second.empty()) {
      const DmaRegion region = it->second.back();
      it->second.pop_back();
      pool_bytes_ -= region.size;
      return region;
    }
  }
  DmaRegion region{};
  // Allocated outside pool_mu_, so other requests can use the pool meanwhile.
  if (kernel_.machine().memory().allocate(size, &region) != 0) {
    bug_check("no physical memory for a request's data buffer");
  }
  return region;
}

void Adapter::give_buffer(DmaRegion region) {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    // A region that would push the pool past 32 MiB goes back to the machine instead.
    if (pool_bytes_ + region.size <= kBuffersKept) {
      pool_[region.size].push_back(region);
      pool_bytes_ += region.size;
      return;
    }
  }
  kernel_.machine().memory().release(region.paddr);
}

std::optional<SrbResult> Adapter::execute(const SrbRequest& request, uint32_t processor) {
  return wait(submit(request, processor));
}

bool Adapter::done(RequestId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // True once the request has left requests_, whether or not its result was taken, and also for an
  // id that was not given out.
  return requests_.count(id) == 0;
}

size_t Adapter::outstanding() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Includes requests posted to a processor that have not reached HwStartIo yet.
  return issued_.size();
}

size_t Adapter::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  // What is issued is also in requests_, so the difference counts the rest: requests waiting in a
  // unit's queue and those answered busy.
  return requests_.size() - issued_.size();
}

uint64_t Adapter::buffers_kept() const {
  std::lock_guard<std::mutex> lock(pool_mu_);
  return pool_bytes_;
}

void Adapter::reissue_busy() {
  std::vector<Issue> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    take_busy_locked(out);
  }
  issue(out);
}

void Adapter::tick_callback(PEX_TIMER, PVOID context) { static_cast<Adapter*>(context)->tick(); }

// The periodic work: overdue requests lead to a reset of their bus, expired pauses end, and busy
// requests go out again.
void Adapter::tick() {
  // The timer may call at a lower level than the miniport expects, so the work is repeated on
  // processor 0 at dispatch level.
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    kernel_.run_on(0, DISPATCH_LEVEL, [this] { tick(); });
    return;
  }
  std::vector<Issue> out;
  std::vector<UCHAR> paths;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kStarted) return;
    const int64_t now = now_ns(kernel_);
    // Collects each path with an overdue request once, so that ten late requests on one path cause
    // a single reset.
    for (auto& [srb, r] : issued_) {
      if (r->phase == Request::Phase::kIssued && r->deadline <= now &&
          std::find(paths.begin(), paths.end(), r->asked.unit.path) == paths.end()) {
        paths.push_back(r->asked.unit.path);
      }
    }
    // Needed here because without new completions nothing else would notice that a pause has run
    // out.
    for (auto& [a, u] : units_) pump_locked(*u, out);
    take_busy_locked(out);
    bus_resets_ += paths.size();
  }
  issue(out);
  // Without mu_, since the miniport is expected to complete the path's requests from within the
  // reset, and those completions take the lock.
  for (UCHAR path : paths) {
    if (init_.HwResetBus != nullptr) init_.HwResetBus(extension_, path);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) bug_check("HwResetBus returned at another level");
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = now_ns(kernel_);
    for (auto& [srb, r] : issued_) {
      // Requests that survive the reset get their full timeout again; otherwise the same ones
      // would reset the bus on each tick.
      if (r->asked.unit.path == path && r->deadline <= now) {
        r->deadline = now + int64_t{r->asked.timeout_seconds} * 1'000'000'000;
      }
    }
  }
}

// --- units ----------------------------------------------------------------------------------

bool Adapter::pause(UnitAddress unit, ULONG timeout_seconds) {
  // Holds back the unit's queued commands; those already with the miniport go on. A second pause
  // replaces the end time of the first.
  require_level(DISPATCH_LEVEL, "StorPortPauseDevice");
  std::lock_guard<std::mutex> lock(mu_);
  Unit& u = unit_locked(unit);
  u.paused = true;
  // 0xFFFFFFFF means until resumed. The widening comes before the multiplication, since even 10
  // seconds, 10,000,000,000 ns, overflow 32 bits.
  u.pause_until = timeout_seconds == 0xFFFFFFFF ? INT64_MAX
                                                : now_ns(kernel_) + int64_t{timeout_seconds} * 1'000'000'000;
  return true;
}

bool Adapter::resume(UnitAddress unit) {
  require_level(DISPATCH_LEVEL, "StorPortResumeDevice");
  std::vector<Issue> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Unit& u = unit_locked(unit);
    // Must precede the pump, which sends nothing while the unit is marked paused.
    end_pause_locked(u);
    pump_locked(u, out);
  }
  issue(out);
  return true;
}

bool Adapter::set_depth(UnitAddress unit, ULONG depth) {
  require_level(DISPATCH_LEVEL, "StorPortSetDeviceQueueDepth");
  // Zero is refused because in Unit it means that the port configuration decides.
  if (depth == 0) return false;
  std::vector<Issue> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Unit& u = unit_locked(unit);
    u.depth = depth;
    // A larger depth may let waiting requests go at once.
    pump_locked(u, out);
  }
  issue(out);
  return true;
}

bool Adapter::paused(UnitAddress unit) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = units_.find(unit);
  // The flag stays set after the time is up until the unit is next pumped, so the clock is asked
  // as well.
  return it != units_.end() && it->second->paused && now_ns(kernel_) < it->second->pause_until;
}

ULONG Adapter::queue_depth(UnitAddress unit) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = units_.find(unit);
  // A blank request carries only the block form, so the answer goes through the same limits as the
  // pump's.
  Request probe;
  probe.storage_form = config_->SrbType == SRB_TYPE_STORAGE_REQUEST_BLOCK;
  if (it == units_.end()) {
    Unit none;
    return tag_limit_locked(none, probe);
  }
  return tag_limit_locked(*it->second, probe);
}

uint64_t Adapter::bus_changes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bus_changes_;
}

uint64_t Adapter::bus_resets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bus_resets_;
}

// Only leaves a mark for the probe thread, since the miniport may call at dispatch level while a
// probe has to wait for answers. Several changes before the thread wakes cost one pass.
void Adapter::bus_change() {
  require_level(DISPATCH_LEVEL, "StorPortNotification(BusChangeDetected)");
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++bus_changes_;
    probes_queued_ = 1;
  }
  thread_cv_.notify_all();
}

// Asks for a pass and waits for it, up to options_.wait. Units that are paused at that moment are
// skipped until their pause ends.
void Adapter::rescan() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    probes_queued_ = 1;
  }
  thread_cv_.notify_all();
  wait_idle();
}

void Adapter::wait_idle() {
  std::unique_lock<std::mutex> lock(mu_);
  // Both are needed: a pass can be asked for but not begun, or begun with the mark already
  // cleared. run_thread switches from one to the other under a single hold of the lock, so no gap
  // shows.
  cv_.wait_for(lock, options_.wait, [&] { return probes_queued_ == 0 && !probing_; });
}

std::vector<UnitAddress> Adapter::units() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<UnitAddress> out;
  for (const auto& [a, u] : units_) {
    if (u->present) out.push_back(a);
  }
  return out;
}

DEVICE_OBJECT* Adapter::unit_device(UnitAddress unit) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = units_.find(unit);
  // Null for an address that was not seen as well as for a unit that has gone.
  return it == units_.end() || !it->second->present ? nullptr : it->second->device;
}

void Adapter::set_unit_listener(std::function<void(UnitAddress, bool)> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  unit_listener_ = std::move(listener);
}

void Adapter::add_device_locked(DEVICE_OBJECT* d) {
  // Puts the device at the head of the driver's linked list.
  d->NextDevice = driver_->DeviceObject;
  driver_->DeviceObject = d;
}

void Adapter::unlink_device_locked(DEVICE_OBJECT* d) {
  // Walks the links rather than the devices, so the head needs no special case. The object itself
  // stays in devices_, and pointers to it remain valid after the unit has gone.
  for (DEVICE_OBJECT** p = &driver_->DeviceObject; *p != nullptr; p = &(*p)->NextDevice) {
    if (*p == d) {
      *p = d->NextDevice;
      d->NextDevice = nullptr;
      return;
    }
  }
}

// The probe thread. A single thread makes the passes, so two of them cannot overlap.
void Adapter::run_thread() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    thread_cv_.wait(lock, [&] { return stop_thread_ || probes_queued_ != 0; });
    if (stop_thread_) return;
    // Cleared before the pass, so a change reported during it causes another one.
    probes_queued_ = 0;
    if (state_ != State::kStarted) {
      // The mark is gone without a pass, and wait_idle must still learn of it.
      cv_.notify_all();
      continue;
    }
    probing_ = true;
    // The pass submits requests and waits for them, which both need mu_.
    lock.unlock();
    probe();
    lock.lock();
    probing_ = false;
    cv_.notify_all();
  }
}

// A description for the message when a wait ran out. The texts are indexed by Request::Phase and
// must keep its order.
std::string Adapter::request_state(RequestId id) const {
  static constexpr const char* kPhases[] = {"held by StorPort", "posted to its processor", "with the miniport",
                                            "answered busy"};
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  const auto it = requests_.find(id);
  if (it == requests_.end()) {
    // The answer may have arrived between the timeout and this call.
    text = results_.count(id) != 0 ? "completed after the wait" : "unknown";
  } else {
    const Request& r = *it->second;
    text = std::string(kPhases[static_cast<int>(r.phase)]) + ", " + std::to_string(r.busy_reissues) +
           " busy reissues";
    const auto u = units_.find(r.asked.unit);
    if (u != units_.end()) {
      text += std::string(", unit ") + (u->second->paused ? "paused" : "not paused") + " with " +
              std::to_string(u->second->waiting.size()) + " waiting";
    }
  }
  return text + "; " + std::to_string(in_start_io_) + " HwStartIo calls under way, " +
         std::to_string(issued_.size()) + " requests with the miniport, " + std::to_string(busy_.size()) +
         " answered busy";
}

// One pass over every unit the port configuration allows: INQUIRY from processor 0.
void Adapter::probe() {
  // Runs on the probe thread without mu_ and takes it only briefly, as the miniport must be able
  // to complete the INQUIRY meanwhile.
  const UCHAR buses = std::max<UCHAR>(config_->NumberOfBuses, 1);
  const UCHAR targets = config_->MaximumNumberOfTargets;
  const UCHAR luns = config_->MaximumNumberOfLogicalUnits;
  for (UCHAR p = 0; p < buses; ++p) {
    for (UCHAR t = 0; t < targets; ++t) {
      for (UCHAR l = 0; l < luns; ++l) {
        const UnitAddress a{p, t, l};
        {
          // A paused unit would hold the probe (and every later change of the bus) until
          // it is resumed; it keeps its state and is probed again then.
          std::lock_guard<std::mutex> lock(mu_);
          Unit& u = unit_locked(a);
          if (u.paused && now_ns(kernel_) < u.pause_until) {
            u.reprobe = true;
            continue;
          }
        }
        SrbRequest inquiry;
        inquiry.unit = a;
        // An INQUIRY for the 36 bytes of standard data; the fifth byte is the allocation length
        // and matches the buffer below.
        inquiry.cdb = {0x12, 0, 0, 0, 36, 0};
        inquiry.data.assign(36, 0);
        inquiry.srb_flags = SRB_FLAGS_DATA_IN;
        const RequestId id = submit(inquiry, 0);
        const std::optional<SrbResult> r = wait(id);
        // Fatal rather than "no device": an unanswered request would otherwise look like a unit
        // that has gone.
        if (!r) bug_check("the INQUIRY of unit " + unit_text(a) + " did not complete: " + request_state(id));
        // The top three bits of the first byte are the peripheral qualifier, and 0 means that a
        // device is connected. A first byte of 0x7F gives 3, so the unit counts as absent even
        // though the command succeeded.
        const bool present = SRB_STATUS(r->srb_status) == SRB_STATUS_SUCCESS && r->data_transfer_length >= 1 &&
                             (r->data[0] >> 5) == 0;
        std::function<void(UnitAddress, bool)> listener;
        bool changed = false;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Once a removal has begun, requests are refused, and that would read as the unit having
          // left.
          if (state_ != State::kStarted) return;
          Unit& u = unit_locked(a);
          // Only a change goes further, so repeated passes do not start or remove a unit twice.
          if (u.present == present) continue;
          changed = true;
          u.present = present;
          if (present) {
            // Each arrival gets a new device object; the one from an earlier presence is not
            // revived.
            auto d = std::make_unique<DEVICE_OBJECT>();
            d->Type = 3;
            d->Size = sizeof(DEVICE_OBJECT);
            d->DriverObject = driver_.get();
            d->StackSize = 1;
            u.device = d.get();
            devices_.push_back(std::move(d));
            add_device_locked(u.device);
          } else if (u.device != nullptr) {
            unlink_device_locked(u.device);
            u.device = nullptr;
          }
          // Copied under the lock and called after it is released, so the listener may use the
          // adapter.
          listener = unit_listener_;
        }
        if (!changed) continue;
        const SCSI_UNIT_CONTROL_TYPE control = present ? ScsiUnitStart : ScsiUnitRemove;
        // The miniport's own list decides whether it hears of the change, and the bounds check
        // covers the empty list of a miniport without HwUnitControl.
        if (init_.HwUnitControl != nullptr && static_cast<size_t>(control) < unit_controls_.size() &&
            unit_controls_[control]) {
          STOR_ADDR_BTL8 address{};
          address.Type = STOR_ADDRESS_TYPE_BTL8;
          address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
          address.Path = a.path;
          address.Target = a.target;
          address.Lun = a.lun;
          init_.HwUnitControl(extension_, control, &address);
        }
        // Comes after the miniport has been told, so a listener sees a unit whose start or remove
        // call has returned.
        if (listener) listener(a, present);
      }
    }
  }
}

NTSTATUS Adapter::device_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length,
                                  PVOID buffer, PULONG result_length) {
  // Finds the unit that owns the device object under the lock; the text is then built from the
  // copied address.
  UnitAddress found{};
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [a, u] : units_) {
      if (u->device == device) {
        found = a;
        known = true;
      }
    }
  }
  // This status also tells any_device_property to go on to the next adapter.
  if (!known || property != DevicePropertyLocationInformation) return STATUS_INVALID_DEVICE_REQUEST;
  const std::string text = "Bus Number " + std::to_string(found.path) + ", Target Id " + std::to_string(found.target) +
                           ", LUN " + std::to_string(found.lun);
  // In bytes with the terminator: "Bus Number 0, Target Id 1, LUN 0" has 32 characters and needs
  // 66 bytes with a two-byte WCHAR.
  const ULONG needed = static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR));
  // Set before the size check, so a caller whose buffer was too small learns what to allocate.
  if (result_length != nullptr) *result_length = needed;
  if (length < needed || buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<WCHAR*>(buffer);
  // The text is plain ASCII, so widening each character is a full conversion.
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<WCHAR>(text[i]);
  out[text.size()] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS Adapter::any_device_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length,
                                      PVOID buffer, PULONG result_length) {
  // The list is copied first, so g_mu is not held while device_property takes an adapter's own
  // lock.
  std::vector<Adapter*> adapters;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto& [e, a] : g_by_extension) adapters.push_back(a);
  }
  for (Adapter* a : adapters) {
    const NTSTATUS s = a->device_property(device, property, length, buffer, result_length);
    if (s != STATUS_INVALID_DEVICE_REQUEST) return s;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

// --- service requests -----------------------------------------------------------------------

std::optional<ServiceResult> Adapter::service_request(ULONG control_code, std::span<const uint8_t> input,
                                                      ULONG output_length, UCHAR major_function) {
  // Sends one control request to the miniport and waits for its completion. Without a value the
  // wait ran out and the miniport still has the IRP.
  require_level(PASSIVE_LEVEL, "a service request");
  auto owned = std::make_unique<ServiceIrp>();
  ServiceIrp* s = owned.get();
  // One buffer serves both directions, so it takes the larger size: 24 bytes in and 100 out give
  // 100 bytes, zero after the input.
  s->buffer.assign(std::max<size_t>(input.size(), output_length), 0);
  if (!input.empty()) std::memcpy(s->buffer.data(), input.data(), input.size());
  IRP& irp = s->irp;
  irp.Type = 6;
  irp.Size = sizeof(IRP);
  irp.StackCount = 1;
  irp.CurrentLocation = 1;
  irp.AssociatedIrp.SystemBuffer = s->buffer.empty() ? nullptr : s->buffer.data();
  irp.IoStatus.Status = STATUS_PENDING;
  irp.Tail.Overlay.CurrentStackLocation = &s->stack;
  s->stack.MajorFunction = major_function;
  s->stack.Parameters.DeviceIoControl.OutputBufferLength = output_length;
  s->stack.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
  s->stack.Parameters.DeviceIoControl.IoControlCode = control_code;
  s->stack.DeviceObject = fdo_.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // State check and registration share one hold of the lock: a removal either finds this request
    // in irps_ or makes it fail here.
    if (state_ != State::kStarted) return ServiceResult{STATUS_NO_SUCH_DEVICE, 0, {}};
    // Registered before the miniport sees it, since it may complete the IRP inside the call.
    irps_[&irp] = std::move(owned);
  }
  init_.HwProcessServiceRequest(extension_, &irp);
  require_level(PASSIVE_LEVEL, "HwProcessServiceRequest's return");
  std::unique_lock<std::mutex> lock(mu_);
  // s stays valid although irps_ owns it: a completion retires only abandoned requests, and this
  // one is not abandoned yet.
  if (!cv_.wait_for(lock, options_.wait, [&] { return s->completed; })) {
    // The memory stays in irps_, because the miniport may still write to it.
    s->abandoned = true;
    return std::nullopt;
  }
  // The whole buffer is returned; the Information field carries the miniport's own count.
  ServiceResult r{irp.IoStatus.Status, irp.IoStatus.Information, s->buffer};
  retire_irp_locked(&irp);
  return r;
}

// A finished request stays a while, so a second completion is recognised, not a use of
// freed memory.
void Adapter::retire_irp_locked(PIRP irp) {
  // The caller holds mu_, and the request must still be in irps_. Moving the owner leaves the IRP
  // at the same address, which is what a repeated completion is compared with.
  auto it = irps_.find(irp);
  retired_irps_.push_back(std::move(it->second));
  irps_.erase(it);
  if (retired_irps_.size() > kRetiredKept) retired_irps_.pop_front();
}

ULONG Adapter::complete_service_irp(PIRP irp) {
  require_level(DISPATCH_LEVEL, "StorPortCompleteServiceIrp");
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = irps_.find(irp);
    const bool retired = std::any_of(retired_irps_.begin(), retired_irps_.end(),
                                     [&](const auto& s) { return &s->irp == irp; });
    // The entry stays in irps_ until its waiter wakes, so a second completion in that interval is
    // caught by the completed flag instead of the retired list.
    if (it == irps_.end() || it->second->completed) {
      bug_check(it == irps_.end() && !retired ? "the completion of a service request the adapter did not hand out"
                                              : "a service request completed a second time");
    }
    it->second->completed = true;
    // Nobody waits any more, so the request is retired here.
    if (it->second->abandoned) retire_irp_locked(irp);
  }
  // cv_ is shared with other waits, so all are woken and each checks its own condition.
  cv_.notify_all();
  return STOR_STATUS_SUCCESS;
}

// --- initialisation helpers -----------------------------------------------------------------

bool Adapter::enable_passive_initialization(PHW_PASSIVE_INITIALIZE_ROUTINE routine) {
  // Accepted only while HwInitialize runs; start() calls the routine right after it.
  if (!in_initialize_ || routine == nullptr) return false;
  passive_routine_ = routine;
  return true;
}

// Answers or sets the performance options. A query reports what is supported; a setting is taken
// as a whole or refused, leaving the stored flags as they were.
ULONG Adapter::perf_options(bool query, PPERF_CONFIGURATION_DATA data) {
  if (const uint32_t e = injected(kernel_, "StorPortInitializePerfOpts"); e != 0) return e;
  if (data == nullptr) return STOR_STATUS_INVALID_PARAMETER;
  if (data->Version == 0 || data->Version > STOR_PERF_VERSION) return STOR_STATUS_UNSUPPORTED_VERSION;
  if (data->Size < sizeof(PERF_CONFIGURATION_DATA)) return STOR_STATUS_INVALID_BUFFER_SIZE;
  if (!in_initialize_) return STOR_STATUS_INVALID_DEVICE_STATE;
  if (query) {
    data->Flags = kSupportedPerf;
    return STOR_STATUS_SUCCESS;
  }
  // One unsupported flag refuses the whole setting.
  if ((data->Flags & ~kSupportedPerf) != 0) return STOR_STATUS_INVALID_PARAMETER;
  if ((data->Flags & STOR_PERF_CONCURRENT_CHANNELS) != 0 && data->ConcurrentChannels == 0) {
    return STOR_STATUS_INVALID_PARAMETER;
  }
  perf_flags_ = data->Flags;
  return STOR_STATUS_SUCCESS;
}

ULONG Adapter::initialize_worker(PVOID* worker) {
  if (const uint32_t e = injected(kernel_, "StorPortInitializeWorker"); e != 0) return e;
  if (worker == nullptr) return STOR_STATUS_INVALID_PARAMETER;
  // No thread is started yet; the object's address is the handle the miniport passes back.
  auto w = std::make_unique<Worker>();
  *worker = w.get();
  std::lock_guard<std::mutex> lock(mu_);
  workers_.push_back(std::move(w));
  return STOR_STATUS_SUCCESS;
}

ULONG Adapter::queue_work_item(PHW_WORKITEM routine, PVOID worker, PVOID context) {
  if (const uint32_t e = injected(kernel_, "StorPortQueueWorkItem"); e != 0) return e;
  std::lock_guard<std::mutex> lock(mu_);
  // The handle is compared with the listed workers and not dereferenced, so one freed earlier is
  // refused as a parameter error.
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == worker; });
  if (it == workers_.end() || routine == nullptr) return STOR_STATUS_INVALID_PARAMETER;
  Worker* w = it->get();
  // A worker takes one item at a time, and this lasts until the routine has returned: a routine
  // that queues to its own worker also gets busy.
  if (w->queued) return STOR_STATUS_BUSY;
  w->queued = true;
  w->routine = routine;
  w->context = context;
  // The first item starts the thread. The routine is already set, so the new thread finds its work
  // without a notification.
  if (w->thread.joinable()) {
    w->wake.notify_one();
  } else {
    w->thread = std::thread([this, w] { run_worker(w); });
  }
  return STOR_STATUS_SUCCESS;
}

// A worker's thread: each item queued runs, also one queued before the worker was stopped.
void Adapter::run_worker(Worker* w) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    w->wake.wait(lock, [w] { return w->stop || w->routine != nullptr; });
    // The thread ends only when stop is set and nothing is left to run, so a stop does not lose a
    // queued item.
    if (w->routine == nullptr) return;
    const PHW_WORKITEM routine = w->routine;
    const PVOID context = w->context;
    // Taken under the lock and cleared, so the loop does not run the same item again.
    w->routine = nullptr;
    lock.unlock();
    // Without mu_, because the routine may call StorPort, including the freeing of its own worker.
    routine(extension_, context, w);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) bug_check("a StorPort work item returned above passive level");
    lock.lock();
    // Only now can the next item be accepted.
    w->queued = false;
  }
}

// The workers stay listed while they are joined: a work item still running may free its
// own worker (StorPortFreeWorker from its routine) after the adapter began to go.
void Adapter::join_workers() {
  // Stops the workers under the lock but joins them outside it, since each thread needs mu_ to
  // finish its item.
  std::vector<Worker*> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : workers_) {
      w->stop = true;
      w->wake.notify_one();
      if (w->thread.joinable()) running.push_back(w.get());
    }
  }
  // A routine freeing its own worker leaves it listed (see free_worker), so each stays
  // alive until joined here.
  for (Worker* w : running) w->thread.join();
  // Declared before the lock, so the lock is released first and the workers are destroyed after
  // it.
  std::vector<std::unique_ptr<Worker>> workers;
  std::lock_guard<std::mutex> lock(mu_);
  workers.swap(workers_);
}

ULONG Adapter::free_worker(PVOID worker) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == worker; });
  if (it == workers_.end()) bug_check("StorPortFreeWorker of a worker StorPort did not make");
  Worker* w = it->get();
  // A thread cannot join itself.
  if (w->thread.joinable() && w->thread.get_id() == std::this_thread::get_id()) {
    return STOR_STATUS_SUCCESS;  // freed from its own routine: joined when the adapter goes
  }
  // Taken off the list before unlocking, so no new item can be queued to it; one queued already
  // still runs before the join returns.
  std::unique_ptr<Worker> owned = std::move(*it);
  workers_.erase(it);
  owned->stop = true;
  owned->wake.notify_one();
  lock.unlock();
  if (owned->thread.joinable()) owned->thread.join();
  return STOR_STATUS_SUCCESS;
}

}  // namespace sim::storport

// --- the StorPort calls ---------------------------------------------------------------------

using sim::storport::Adapter;
using sim::storport::bug_check;
using sim::storport::UnitAddress;

namespace {

// Turns the device extension of a StorPort call into its adapter; an unknown one is a bug check,
// so callers need no null test.
Adapter& adapter_of(PVOID extension, const char* function) {
  Adapter* a = Adapter::by_extension(extension);
  if (a == nullptr) bug_check(std::string(function) + " with a device extension that is no adapter's");
  return *a;
}

}  // namespace

extern "C" {

ULONG StorPortInitialize(PVOID argument1, PVOID argument2, PHW_INITIALIZATION_DATA hw_initialization_data,
                         PVOID hw_context) {
  sim::storport::require_level(PASSIVE_LEVEL, "StorPortInitialize");
  // The first argument is the driver object, and it is registered only while its DriverEntry runs.
  Adapter* a = Adapter::loading(argument1);
  if (a == nullptr) bug_check("StorPortInitialize outside DriverEntry");
  return a->initialize(hw_initialization_data);
}

VOID StorPortNotification(SCSI_NOTIFICATION_TYPE notification_type, PVOID hw_device_extension, ...) {
  sim::storport::require_level(DISPATCH_LEVEL, "StorPortNotification");
  Adapter& a = adapter_of(hw_device_extension, "StorPortNotification");
  va_list args;
  va_start(args, hw_device_extension);
  switch (notification_type) {
    case RequestComplete: {
      // The argument behind the extension depends on the type; for a completion it is the request
      // block.
      PVOID srb = va_arg(args, PVOID);
      va_end(args);
      a.complete_request(srb);
      return;
    }
    case BusChangeDetected:
      va_end(args);
      a.bus_change();
      return;
    // Accepted without effect: here the queues move on completions, resumes, depth changes and
    // ticks.
    case NextRequest:
    case NextLuRequest:
    case ResetDetected:
      va_end(args);
      return;
    default:
      va_end(args);
      bug_check("StorPortNotification type " + std::to_string(notification_type) + " is not simulated");
  }
}

// One entry point for many calls, told apart by the code. The variable arguments must be read with
// the types and in the order the caller passed them.
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE function_code, PVOID hw_device_extension, ...) {
  sim::storport::require_level(DISPATCH_LEVEL, "StorPortExtendedFunction");
  Adapter& a = adapter_of(hw_device_extension, "StorPortExtendedFunction");
  va_list args;
  va_start(args, hw_device_extension);
  // What a code without a case of its own answers.
  ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
  switch (function_code) {
    case ExtFunctionAllocatePool: {
      const ULONG bytes = va_arg(args, ULONG);
      const ULONG tag = va_arg(args, ULONG);
      PVOID* out = va_arg(args, PVOID*);
      if (out == nullptr) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      // With a fault injected the caller's pointer is still set to null, as when the allocation
      // itself fails.
      if (const uint32_t e = sim::storport::injected(a.kernel(), "StorPortAllocatePool"); e != 0) {
        *out = nullptr;
        status = e;
        break;
      }
      *out = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, tag);
      status = *out == nullptr ? STOR_STATUS_INSUFFICIENT_RESOURCES : STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionFreePool: {
      PVOID p = va_arg(args, PVOID);
      if (p == nullptr) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      ExFreePool(p);
      status = STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionCompleteServiceIrp:
      status = a.complete_service_irp(va_arg(args, PIRP));
      break;
    case ExtFunctionGetDeviceObjects: {
      PVOID* adapter = va_arg(args, PVOID*);
      PVOID* physical = va_arg(args, PVOID*);
      PVOID* lower = va_arg(args, PVOID*);
      if (const uint32_t e = sim::storport::injected(a.kernel(), "StorPortGetDeviceObjects"); e != 0) {
        status = e;
        break;
      }
      // Each output may be left null. The physical and the lower device are the same object, since
      // the adapter's device sits directly on it.
      if (adapter != nullptr) *adapter = a.device_object();
      if (physical != nullptr) *physical = a.physical_device_object();
      if (lower != nullptr) *lower = a.physical_device_object();
      status = STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionInitializePerformanceOptimizations: {
      // A BOOLEAN is promoted to int when passed through variable arguments, so it must be read as
      // one.
      const bool query = va_arg(args, int) != 0;
      status = a.perf_options(query, va_arg(args, PPERF_CONFIGURATION_DATA));
      break;
    }
    case ExtFunctionGetCurrentProcessorNumber: {
      PPROCESSOR_NUMBER n = va_arg(args, PPROCESSOR_NUMBER);
      if (n == nullptr) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      KeGetCurrentProcessorNumberEx(n);
      status = STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionInitializeWorker:
      status = a.initialize_worker(va_arg(args, PVOID*));
      break;
    case ExtFunctionQueueWorkItem: {
      // Read into locals one by one: inside a single call the order of evaluation would not be
      // fixed, and the values could be swapped.
      PHW_WORKITEM routine = va_arg(args, PHW_WORKITEM);
      PVOID worker = va_arg(args, PVOID);
      PVOID context = va_arg(args, PVOID);
      status = a.queue_work_item(routine, worker, context);
      break;
    }
    case ExtFunctionFreeWorker:
      status = a.free_worker(va_arg(args, PVOID));
      break;
    default:
      break;
  }
  va_end(args);
  return status;
}

BOOLEAN StorPortEnablePassiveInitialization(PVOID hw_device_extension,
                                            PHW_PASSIVE_INITIALIZE_ROUTINE hw_passive_initialize_routine) {
  // FALSE when called outside HwInitialize or with a null routine.
  return adapter_of(hw_device_extension, "StorPortEnablePassiveInitialization")
             .enable_passive_initialization(hw_passive_initialize_routine)
             ? TRUE
             : FALSE;
}

VOID StorPortCompleteRequest(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun, UCHAR srb_status) {
  // The level is checked by the adapter's method; the same holds for pause, resume and depth
  // below.
  adapter_of(hw_device_extension, "StorPortCompleteRequest")
      .complete_unit_requests(UnitAddress{path_id, target_id, lun}, srb_status);
}

BOOLEAN StorPortPauseDevice(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun, ULONG timeout) {
  return adapter_of(hw_device_extension, "StorPortPauseDevice").pause(UnitAddress{path_id, target_id, lun}, timeout)
             ? TRUE
             : FALSE;
}

BOOLEAN StorPortResumeDevice(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun) {
  return adapter_of(hw_device_extension, "StorPortResumeDevice").resume(UnitAddress{path_id, target_id, lun}) ? TRUE
                                                                                                             : FALSE;
}

BOOLEAN StorPortSetDeviceQueueDepth(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun, ULONG depth) {
  return adapter_of(hw_device_extension, "StorPortSetDeviceQueueDepth")
             .set_depth(UnitAddress{path_id, target_id, lun}, depth)
             ? TRUE
             : FALSE;
}

BOOLEAN StorPortRegistryRead(PVOID hw_device_extension, PUCHAR value_name, ULONG global, ULONG type, PUCHAR buffer,
                             PULONG buffer_length) {
  sim::storport::require_level(DISPATCH_LEVEL, "StorPortRegistryRead");
  // FALSE can mean a missing value, another type, a foreign buffer or too small a one; only the
  // last changes the length.
  return adapter_of(hw_device_extension, "StorPortRegistryRead")
             .registry_read(reinterpret_cast<const char*>(value_name), global != 0, type, buffer, buffer_length)
             ? TRUE
             : FALSE;
}

PUCHAR StorPortAllocateRegistryBuffer(PVOID hw_device_extension, PULONG length) {
  sim::storport::require_level(DISPATCH_LEVEL, "StorPortAllocateRegistryBuffer");
  return adapter_of(hw_device_extension, "StorPortAllocateRegistryBuffer").allocate_registry_buffer(length);
}

VOID StorPortFreeRegistryBuffer(PVOID hw_device_extension, PUCHAR buffer) {
  sim::storport::require_level(DISPATCH_LEVEL, "StorPortFreeRegistryBuffer");
  adapter_of(hw_device_extension, "StorPortFreeRegistryBuffer").free_registry_buffer(buffer);
}

VOID StorPortStallExecution(ULONG microseconds) {
  // Sleeps instead of spinning and for at most one millisecond: a request for 5000 microseconds
  // waits 1000.
  std::this_thread::sleep_for(std::chrono::microseconds(std::min<ULONG>(microseconds, 1000)));
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device_object, DEVICE_REGISTRY_PROPERTY device_property, ULONG buffer_length,
                             PVOID property_buffer, PULONG result_length) {
  sim::storport::require_level(PASSIVE_LEVEL, "IoGetDeviceProperty");
  // The call names only a device object, so the started adapters are searched for its owner.
  return Adapter::any_device_property(device_object, device_property, buffer_length, property_buffer, result_length);
}

}  // extern "C"
