/*
 * Brings up one CUDA device for the kernels, maps physical memory so that the GPU can reach it,
 * and moves the kernels' event list between device and host. The symbols of the event list must be
 * bound before GPUDevice::create, which turns them into the device addresses that fetch_event_list
 * and clear_event_list copy from and to. Mappings live in a table keyed by physical address under
 * the device's mutex; an unmap either happens at once or waits in a queue until it is flushed, and
 * mapping the address again before then takes it back off. The destructor flushes that queue and
 * then gives up the primary context that create retained.
 */
#include "kavriserver/gpu/gpu_device.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "kavriserver/gpu/bar1_requests.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "port/cuda.h"

namespace kavri {

// Process-wide, not per device: create overwrites both values, so they describe the device it
// handled last. They are 0 until then.
std::atomic<int> gpu_sm_count{0};
std::atomic<int> gpu_cc_major{0};

namespace {

// Serves both as the offset of the register page given to the GPU and as the most that is
// registered from there.
constexpr uint64_t kRegisterPage = 4096;
// Drivers up to this version release pinned pages wrongly; BAR1 stays off with them.
constexpr int kDriverPageReleaseFixed = 11039;
// A floor, not a fixed setting: create raises a smaller stack limit to this and leaves a larger
// one alone.
constexpr size_t kStackLimit = 4096;
constexpr unsigned int kDriverModelForce = 1;

// Host-side symbols of the device variables, not device addresses; create resolves them with
// cudaGetSymbolAddress. Null means nothing has been bound yet, and create then fails.
std::atomic<const void*> g_cc_event_nr{nullptr};
std::atomic<const void*> g_cc_event_list{nullptr};

const void* ptr(uint64_t address) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(address)); }

// NVML is initialised before its first use. A failed initialisation is tried again by the
// next use, and so is one that NVML no longer knows (it was shut down under us).
std::mutex g_nvml_mutex;
bool g_nvml_ready = false;  // guarded by g_nvml_mutex

// The caller holds g_nvml_mutex. Success is remembered, so later calls skip nvmlInit_v2; a failure
// leaves the flag false and the next call tries again.
bool nvml_init_locked() {
  if (!g_nvml_ready) {
    const nvmlReturn_t rc = nvmlInit_v2();
    g_nvml_ready = rc == NVML_SUCCESS;
    if (!g_nvml_ready) spdlog::error("Failed to initialize NVML: {}", static_cast<int>(rc));
  }
  return g_nvml_ready;
}

// The NVML device with this UUID; false after "Failed to get NVML Device".
bool nvml_device(const std::string& uuid, nvmlDevice_t* device) {
  std::lock_guard<std::mutex> lock(g_nvml_mutex);
  // A failed initialisation is given the same code NVML uses for a lost one, but it leaves
  // g_nvml_ready false. The retry below therefore runs only when NVML itself answered
  // "uninitialized" although it had been initialised here, and it runs once.
  nvmlReturn_t rc = nvml_init_locked() ? nvmlDeviceGetHandleByUUID(uuid.c_str(), device) : NVML_ERROR_UNINITIALIZED;
  if (rc == NVML_ERROR_UNINITIALIZED && g_nvml_ready) {
    g_nvml_ready = false;
    if (nvml_init_locked()) rc = nvmlDeviceGetHandleByUUID(uuid.c_str(), device);
  }
  if (rc != NVML_SUCCESS) {
    spdlog::error("Failed to get NVML Device");
    return false;
  }
  return true;
}

std::string uuid_of(const cudaDeviceProp& prop) {
  // The copy makes the bytes unsigned. CUDA declares them as char, and where char is signed a byte
  // such as 0xF0 would shift to a negative index in gpu_uuid_string.
  uint8_t bytes[16];
  std::memcpy(bytes, prop.uuid.bytes, sizeof(bytes));
  return gpu_uuid_string(std::span<const uint8_t, 16>(bytes));
}

// Releases the primary context of `device` unless dismissed.
class PrimaryContextGuard {
 public:
  // Takes over a reference already retained, so it is constructed right after
  // cuDevicePrimaryCtxRetain succeeds. From there each early return of create drops the reference,
  // until dismiss leaves the release to ~GPUDevice.
  explicit PrimaryContextGuard(CUdevice device) : device_(device) {}
  ~PrimaryContextGuard() {
    if (armed_) cuDevicePrimaryCtxRelease_v2(device_);
  }
  void dismiss() { armed_ = false; }

 private:
  CUdevice device_;
  bool armed_ = true;
};

// Step 4 of creation: whether the driver and the device can pin GPU pages for BAR1.
bool probe_bar1_support() {
  int version = 0;
  if (const cudaError_t rc = cudaDriverGetVersion(&version); rc != cudaSuccess) {
    spdlog::error("Failed to get driver version: {}", static_cast<int>(rc));
    return false;
  }
  // The bound itself is refused: 11039 ends here, 11040 goes on to the allocation.
  if (version <= kDriverPageReleaseFixed) {
    spdlog::info("Driver have page release bug: {}", version);
    return false;
  }
  // The version alone does not settle it, so a small allocation is asked for its peer-to-peer
  // tokens. The tokens are thrown away; only whether the driver hands them out counts. The memory
  // is freed before the result is looked at, so both outcomes release it.
  CUdeviceptr probe = 0;
  if (const CUresult rc = cuMemAlloc_v2(&probe, 1024); rc != CUDA_SUCCESS) {
    spdlog::error("Failed to allocate device memory: {}", static_cast<int>(rc));
    return false;
  }
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  const CUresult rc = cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, probe);
  cuMemFree_v2(probe);
  return rc == CUDA_SUCCESS;
}

}  // namespace

// Has to run before GPUDevice::create, which reads both symbols once and keeps the resolved
// addresses in the device. Binding again later does not change devices that already exist.
void bind_cc_event_symbols(const void* cc_event_nr, const void* cc_event_list) {
  g_cc_event_nr.store(cc_event_nr);
  g_cc_event_list.store(cc_event_list);
}

// Gives the text form NVML looks devices up by: two lower-case hex digits a byte, with a hyphen
// before bytes 4, 6, 8 and 10, so the groups are 8-4-4-4-12 digits long. A byte 0x3A becomes "3a".
std::string gpu_uuid_string(std::span<const uint8_t, 16> uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "GPU-";
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[uuid[i] >> 4];
    s += kHex[uuid[i] & 0xF];
  }
  return s;
}

// Returns true with *need_reboot false when the device is not under WDDM, and true with
// *need_reboot true when the switch was accepted but waits for a restart. False means a query or
// the switch failed, and *need_reboot is then false too.
bool ensure_gpu_tcc_mode(int ordinal, bool* need_reboot) {
  *need_reboot = false;
  cudaDeviceProp prop{};
  if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) {
    spdlog::error("Failed to get CUDA device properties");
    return false;
  }
  nvmlDevice_t device{};
  if (!nvml_device(uuid_of(prop), &device)) return false;
  nvmlDriverModel_t current{};
  nvmlDriverModel_t pending{};
  if (nvmlDeviceGetDriverModel(device, &current, &pending) != NVML_SUCCESS) {
    spdlog::error("Failed to Get DriverModel!");
    return false;
  }
  // Only the model in force decides. If a switch is already pending, the current model is still
  // WDDM, so the switch is requested again and the caller is told again to restart.
  if (current != NVML_DRIVER_WDDM) return true;
  spdlog::debug("Current not run at TCC mode.");
  // NVML calls the TCC model NVML_DRIVER_WDM; it differs from NVML_DRIVER_WDDM, tested above, by
  // one letter.
  if (nvmlDeviceSetDriverModel(device, NVML_DRIVER_WDM, kDriverModelForce) != NVML_SUCCESS) {
    spdlog::error("Failed to set TCC Mode.");
    return false;
  }
  spdlog::info("Set TCC mode success, Please rebbot OS.");
  *need_reboot = true;
  return true;
}

// Returns null after logging the reason when a required step fails. Compute mode and BAR1 are
// optional: without them creation goes on.
std::shared_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<KavriWinHandle> handle, int ordinal) {
  if (cudaSetDevice(ordinal) != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device");
    return nullptr;
  }
  // The flags go to the calling thread's current device, which is why the device is selected
  // first. cudaDeviceMapHost is what lets map_host_memory obtain device pointers for host memory.
  if (const cudaError_t rc = cudaSetDeviceFlags(cudaDeviceMapHost); rc != cudaSuccess) {
    spdlog::error("Failed to set device flag: {}", cudaGetErrorString(rc));
    return nullptr;
  }
  if (cudaSetDevice(ordinal) != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device");
    return nullptr;
  }
  CUdevice cu_device{};
  if (cuDeviceGet(&cu_device, ordinal) != CUDA_SUCCESS) {
    spdlog::error("Failed to get CUdevice");
    return nullptr;
  }
  CUcontext context{};
  if (cuDevicePrimaryCtxRetain(&context, cu_device) != CUDA_SUCCESS) {
    spdlog::error("Failed to retain primary context");
    return nullptr;
  }
  PrimaryContextGuard retained(cu_device);

  cudaDeviceProp prop{};
  if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) {
    spdlog::error("Failed to get CUDA device properties");
    return nullptr;
  }
  // CUDA reports no PCI function number, so function 0 is written. Domain 0, bus 0x3b, device 0
  // gives "0000:3b:00.0"; the text is used for the log only.
  const std::string pci = fmt::format("{:04x}:{:02x}:{:02x}.0", static_cast<uint32_t>(prop.pciDomainID),
                                      static_cast<uint32_t>(prop.pciBusID), static_cast<uint32_t>(prop.pciDeviceID));
  const std::string uuid = uuid_of(prop);
  nvmlDevice_t nvml{};
  if (!nvml_device(uuid, &nvml)) return nullptr;

  // Exclusive-process mode keeps other processes from creating a context on this GPU. A refusal is
  // logged and accepted.
  if (nvmlDeviceSetComputeMode(nvml, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS) != NVML_SUCCESS) {
    spdlog::info("Failed to set Exclusive Process Compute Mode");
  }

  bool bar1 = probe_bar1_support();
  spdlog::info("GPU BAR1 support: {}", bar1);
  uint64_t bar1_base = 0;
  uint64_t bar1_size = 0;
  // setup is reached only if the probe passed. When it fails, base and size go back to zero along
  // with the flag, so the device never carries a BAR1 range while reporting no support.
  if (bar1 && bar1_requests().setup(handle, static_cast<uint32_t>(prop.pciDomainID),
                                    static_cast<uint32_t>(prop.pciBusID), static_cast<uint32_t>(prop.pciDeviceID),
                                    &bar1_base, &bar1_size) != 0) {
    spdlog::warn("Failed to setup bar1 support, disable bar1 support");
    bar1 = false;
    bar1_base = bar1_size = 0;
  }

  gpu_sm_count.store(prop.multiProcessorCount);
  gpu_cc_major.store(prop.major);
  // Major versions 6, 7 and 8 are accepted. The globals above are already stored by now, so a
  // device refused here still leaves its values in them.
  if (prop.major < 6 || prop.major > 8) {
    spdlog::error("Unsupported compute capability: {}.{}", prop.major, prop.minor);
    return nullptr;
  }

  size_t stack = 0;
  if (cudaDeviceGetLimit(&stack, cudaLimitStackSize) != cudaSuccess) {
    spdlog::error("Unable to get Stack Size");
    return nullptr;
  }
  // The limit is set only when it is too small: 1024 is raised to 4096, while 8192 stays as it is.
  if (stack < kStackLimit && cudaDeviceSetLimit(cudaLimitStackSize, kStackLimit) != cudaSuccess) {
    spdlog::error("Unable to set Stack Size");
    return nullptr;
  }

  void* nr_addr = nullptr;
  void* list_addr = nullptr;
  const void* nr_symbol = g_cc_event_nr.load();
  const void* list_symbol = g_cc_event_list.load();
  // Checked before the CUDA call so that a missing bind_cc_event_symbols gets its own message
  // rather than a CUDA error.
  if (nr_symbol == nullptr) {
    spdlog::error("Unable to get symbol address of cc_event_nr, {}", "the kernels' module is not loaded");
    return nullptr;
  }
  if (const cudaError_t rc = cudaGetSymbolAddress(&nr_addr, nr_symbol); rc != cudaSuccess) {
    spdlog::error("Unable to get symbol address of cc_event_nr, {}", cudaGetErrorString(rc));
    return nullptr;
  }
  if (list_symbol == nullptr) {
    spdlog::error("Unable to get symbol address of cc_event_list, {}", "the kernels' module is not loaded");
    return nullptr;
  }
  if (const cudaError_t rc = cudaGetSymbolAddress(&list_addr, list_symbol); rc != cudaSuccess) {
    spdlog::error("Unable to get symbol address of cc_event_list, {}", cudaGetErrorString(rc));
    return nullptr;
  }

  spdlog::info("GPU PCI Device: {}", pci);
  std::shared_ptr<GPUDevice> dev(new GPUDevice);
  dev->pci_domain_ = static_cast<uint32_t>(prop.pciDomainID);
  dev->pci_bus_ = static_cast<uint32_t>(prop.pciBusID);
  dev->pci_device_ = static_cast<uint32_t>(prop.pciDeviceID);
  dev->ordinal_ = ordinal;
  dev->bar1_base_ = bar1_base;
  dev->bar1_size_ = bar1_size;
  dev->bar1_support_ = bar1;
  dev->handle_ = std::move(handle);
  dev->uuid_ = uuid;
  dev->cc_event_nr_addr_ = reinterpret_cast<uintptr_t>(nr_addr);
  dev->cc_event_list_addr_ = reinterpret_cast<uintptr_t>(list_addr);
  // From here the device owns the context reference. No return with an error may follow this line,
  // or the guard would no longer release it.
  retained.dismiss();
  return dev;
}

// The queued mappings go first, while the primary context they were registered under is still
// retained. The context reference is given up last.
GPUDevice::~GPUDevice() {
  flush_unmap_queue();
  CUdevice device{};
  if (cuDeviceGet(&device, ordinal_) != CUDA_SUCCESS) {
    spdlog::error("Failed to get CUdevice");
    return;
  }
  spdlog::debug("GPUDevice releasing primary ctx");
  cuDevicePrimaryCtxRelease_v2(device);
}

// CUDA's current device belongs to the calling thread, so each thread selects for itself before it
// makes CUDA calls for this device. Returns 0, or -5 on failure.
int GPUDevice::select() {
  if (const cudaError_t rc = cudaSetDevice(ordinal_); rc != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device: {}", cudaGetErrorString(rc));
    return -5;
  }
  return 0;
}

// In MHz; 0 stands for a failed query.
uint32_t GPUDevice::get_sm_clock() {
  nvmlDevice_t device{};
  if (!nvml_device(uuid_, &device)) return 0;
  unsigned int mhz = 0;
  if (nvmlDeviceGetClockInfo(device, NVML_CLOCK_SM, &mhz) != NVML_SUCCESS) {
    spdlog::error("Failed to get GPU clock");
    return 0;
  }
  return mhz;
}

void GPUDevice::set_locked_clock(uint32_t mhz) {
  nvmlDevice_t device{};
  if (!nvml_device(uuid_, &device)) return;
  // The same value as lower and upper bound pins the clock instead of giving it a range.
  if (nvmlDeviceSetGpuLockedClocks(device, mhz, mhz) != NVML_SUCCESS) spdlog::error("Failed to set GPU clock");
}

// Returns an empty DMABuffer on failure. There is no use count: mapping the same address and
// length twice returns the same mapping, and one unmap ends it for both callers. The mutex is held
// throughout, so two threads cannot both map an address that is not yet in the table.
DMABuffer GPUDevice::map_host_memory(uint64_t phys, uint64_t len, bool is_ram) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = mappings_.find(phys); it != mappings_.end()) {
    if (it->second.length == len) {
      spdlog::debug("GPUDevice: {}~{} already mapped", ptr(phys), len);
      // The address may be waiting in the unmap queue. Taking it off keeps the next flush from
      // releasing a mapping that has just been handed out again.
      unmap_queue_.erase(phys);
      return DMABuffer{it->second.host_addr, it->second.gpu_addr, phys};
    }
    spdlog::error("GPUDevice: {}~{} already mapped with different len {}", ptr(phys), it->second.length, len);
    return {};
  }
  const uint64_t user = ioctl_mem_map(handle_, phys, len);
  if (user == 0) {
    spdlog::error("GPUDevice: failed to mmap {}", ptr(phys));
    return {};
  }
  // Device registers longer than a page: the GPU gets the page at offset 4096 only.
  uint64_t reg = user;
  uint64_t reg_len = len;
  unsigned int flags = cudaHostRegisterPortable | cudaHostRegisterMapped;
  if (!is_ram) {
    flags |= cudaHostRegisterIoMemory;
    if (len > kRegisterPage) {
      // For a 16384-byte register range the GPU gets bytes 4096 to 8191; for 6144 bytes it gets
      // the remaining 2048. A range of exactly 4096 bytes does not come here and is registered
      // whole, from offset 0.
      reg = user + kRegisterPage;
      reg_len = std::min(kRegisterPage, len - kRegisterPage);
    }
  }
  void* device_ptr = nullptr;
  bool ok = false;
  if (const cudaError_t rc = cudaHostRegister(reinterpret_cast<void*>(static_cast<uintptr_t>(reg)), reg_len, flags);
      rc != cudaSuccess) {
    spdlog::error("Can not register host address: {}, rc = {}", ptr(reg), static_cast<int>(rc));
  } else if (const cudaError_t rc2 =
                 cudaHostGetDevicePointer(&device_ptr, reinterpret_cast<void*>(static_cast<uintptr_t>(reg)), 0);
             rc2 != cudaSuccess) {
    cudaHostUnregister(reinterpret_cast<void*>(static_cast<uintptr_t>(reg)));
    spdlog::error("Failed to get device pointer for: {}, rc = {}", ptr(reg), static_cast<int>(rc2));
  } else {
    ok = true;
  }
  if (!ok) {
    spdlog::error("GPUDevice: failed to register host mem {}: phy={}, len={}", ptr(reg), ptr(phys), len);
    // Undoes the driver mapping with the address and length it was made with, not with the part
    // offered to CUDA. Nothing has entered the table yet, so a later call can try again.
    ioctl_mem_unmap(handle_, phys, user, len);
    return {};
  }
  const uint64_t gpu = reinterpret_cast<uintptr_t>(device_ptr);
  // Keeps both addresses: reg is what cudaHostUnregister needs, user is what the driver needs. For
  // long register ranges the returned host and GPU addresses lie one page past phys, while phys
  // still names the start of the range.
  mappings_[phys] = Mapping{reg, gpu, len, user};
  return DMABuffer{reg, gpu, phys};
}

// The caller holds mutex_ and erases the table entry afterwards. CUDA lets go of the pages first,
// because the address has to be still mapped in the process when it is unregistered.
void GPUDevice::release_locked(uint64_t phys, const Mapping& m) {
  cudaHostUnregister(reinterpret_cast<void*>(static_cast<uintptr_t>(m.host_addr)));
  // The driver's mapping is named by its own address and length, whatever part CUDA saw.
  ioctl_mem_unmap(handle_, phys, m.process_addr, m.length);
}

void GPUDevice::unmap_host_memory(uint64_t phys, uint64_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = mappings_.find(phys);
  if (it == mappings_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  // A wrong length does not stop the unmapping: the stored length is used, and the whole mapping
  // goes.
  if (it->second.length != len) {
    spdlog::warn("GPUDevice: {}~{} unmapped with len {}", ptr(phys), it->second.length, len);
  }
  release_locked(phys, it->second);
  mappings_.erase(it);
  unmap_queue_.erase(phys);
}

// Only marks the mapping: it stays in mappings_ and usable until flush_unmap_queue. Queueing an
// address twice leaves one entry, so it is released once. The length is used for the log only.
void GPUDevice::queue_unmap(uint64_t phys, uint64_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = mappings_.find(phys);
  if (it == mappings_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  unmap_queue_[phys] = it->second;
  spdlog::debug("GPUDevice: {}~{} queued for unmapping", ptr(phys), len);
}

void GPUDevice::flush_unmap_queue() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [phys, queued] : unmap_queue_) {
    // unmap_host_memory takes an entry off the queue, so each queued one is still mapped.
    const auto it = mappings_.find(phys);
    if (it == mappings_.end()) continue;
    // Releases what the table holds now; the queued copy supplies only the length for the log.
    // Erasing from mappings_ does not disturb the loop, which walks unmap_queue_.
    release_locked(phys, it->second);
    mappings_.erase(it);
    spdlog::debug("GPUDevice: {}~{} unmapped", ptr(phys), queued.length);
  }
  unmap_queue_.clear();
}

// Returns a copy taken under the lock, so the caller can walk it while other threads map and
// unmap. The same holds for unmap_queue below.
std::map<uint64_t, GPUDevice::Mapping> GPUDevice::mappings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mappings_;
}

std::map<uint64_t, GPUDevice::Mapping> GPUDevice::unmap_queue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unmap_queue_;
}

namespace {

// Synchronises and destroys the stream of a failed event-list operation.
int fail_stream(cudaStream_t stream) {
  // Waits first, because destroying a stream does not wait for its work, and a copy still under
  // way could go on using dev.events_ after the caller has returned.
  cudaStreamSynchronize(stream);
  cudaStreamDestroy(stream);
  return -5;
}

}  // namespace

// On success *records points into dev.events_, not to memory of the caller's own. The next fetch
// or clear on this device overwrites it, so the records must be used before then, and calls for
// one device must not overlap.
int fetch_event_list(GPUDevice& dev, uint32_t* count, CCEventRecord** records) {
  *count = 0;
  *records = nullptr;
  if (const int rc = dev.select(); rc != 0) {
    spdlog::error("{} Failed to select device", "fetch_event_list");
    return rc;
  }
  cudaStream_t stream{};
  if (const cudaError_t rc = cudaStreamCreate(&stream); rc != cudaSuccess) {
    spdlog::error("{} Failed to create copy stream, {}", "fetch_event_list", cudaGetErrorString(rc));
    return -5;
  }
  uint32_t n = 0;
  // A device-to-host copy into pageable memory has finished when the call returns.
  if (const cudaError_t rc = cudaMemcpyAsync(&n, ptr(dev.cc_event_nr_addr()), sizeof(n), cudaMemcpyDeviceToHost,
                                             stream);
      rc != cudaSuccess) {
    spdlog::error("Unable to zero out cc_event_nr, {}", cudaGetErrorString(rc));
    return fail_stream(stream);
  }
  // An empty list leaves by the same exit as a failure: the result is -5, with *count 0 and
  // *records null.
  if (n == 0) return fail_stream(stream);
  // The count comes from device memory and sizes the next copy, so it is bounded before it is
  // used.
  if (n > kCcEventListMax) {
    spdlog::error("Reported invalid event number: {}", n);
    return fail_stream(stream);
  }
  if (const cudaError_t rc = cudaMemcpyAsync(dev.events_.data(), ptr(dev.cc_event_list_addr()),
                                             size_t{n} * sizeof(CCEventRecord), cudaMemcpyDeviceToHost, stream);
      rc != cudaSuccess) {
    spdlog::error("Unable to zero out cc_event_list, {}", cudaGetErrorString(rc));
    return fail_stream(stream);
  }
  if (const cudaError_t rc = cudaStreamSynchronize(stream); rc != cudaSuccess) {
    spdlog::error("Failed to synchronize stream after fetch event list, {}", cudaGetErrorString(rc));
    return fail_stream(stream);
  }
  cudaStreamDestroy(stream);
  *count = n;
  *records = dev.events_.data();
  return 0;
}

// Wipes the first n records and sets the device's count to 0, whatever the count was; records from
// n on keep their contents. Pass the count that fetch_event_list returned. Returns -22 for an n
// above the maximum, before anything is touched.
int clear_event_list(GPUDevice& dev, uint32_t n) {
  if (n > kCcEventListMax) {
    spdlog::error("Invalid event number: {}", n);
    return -22;
  }
  if (const int rc = dev.select(); rc != 0) {
    spdlog::error("{} Failed to select device", "clear_event_list");
    return rc;
  }
  cudaStream_t stream{};
  if (const cudaError_t rc = cudaStreamCreate(&stream); rc != cudaSuccess) {
    spdlog::error("{} Failed to create copy stream, {}", "clear_event_list", cudaGetErrorString(rc));
    return -5;
  }
  // The host buffer doubles as the source of zeros, which ends the life of the records returned by
  // the last fetch.
  std::fill(dev.events_.begin(), dev.events_.end(), CCEventRecord{0});
  // Static, so that the source of the asynchronous copy does not depend on this call's stack
  // frame.
  static const uint32_t kZero = 0;
  if (const cudaError_t rc = cudaMemcpyAsync(const_cast<void*>(ptr(dev.cc_event_list_addr())), dev.events_.data(),
                                             size_t{n} * sizeof(CCEventRecord), cudaMemcpyHostToDevice, stream);
      rc != cudaSuccess) {
    spdlog::error("Unable to zero out cc_event_list, {}", cudaGetErrorString(rc));
    return fail_stream(stream);
  }
  // Both copies use one stream and so run in order: the count drops to 0 only after the records
  // have been wiped.
  if (const cudaError_t rc = cudaMemcpyAsync(const_cast<void*>(ptr(dev.cc_event_nr_addr())), &kZero, sizeof(kZero),
                                             cudaMemcpyHostToDevice, stream);
      rc != cudaSuccess) {
    spdlog::error("Unable to zero out cc_event_nr, {}", cudaGetErrorString(rc));
    return fail_stream(stream);
  }
  if (const cudaError_t rc = cudaStreamSynchronize(stream); rc != cudaSuccess) {
    spdlog::error("Failed to synchronize stream after fetch event list, {}", cudaGetErrorString(rc));
    return fail_stream(stream);
  }
  cudaStreamDestroy(stream);
  return 0;
}

}  // namespace kavri
