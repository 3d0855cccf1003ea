#pragma once

// The service's handle on the one GPU that runs the RAID kernels.
//
// GPUDevice::create selects the CUDA device, retains its primary context (released by the
// destructor, and by every failed creation step after the retain), checks the device
// (compute capability, stack limit, the consistency-check device variables), records its
// PCI location, UUID and BAR1 capability and sets its compute mode. The object maps
// physical ranges of host memory and device registers into the GPU's address space; a
// mapping is released at once (unmap_host_memory) or queued (queue_unmap) and released
// by the next flush_unmap_queue, which the GPU thread runs after every kernel run. NVML is
// initialised once per process, before its first call, and every NVML operation finds the
// device by its UUID.
//
// Locking: mutex_ covers the mapping map and the unmap queue; mapping, queueing, flushing
// and unmapping may run concurrently from any thread. The current CUDA device is per
// thread: every thread that calls the CUDA runtime calls select() first.
//
// All failures are return values and error-level log lines; nothing throws.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kavriserver/gpu/dma_buffer.h"

namespace kavri {

class KavriWinHandle;

// A consistency-check finding, written by the kernels into cc_event_list: bits 0-55 the
// offset in the drive group in blocks, bits 56-63 a kvapi::CCEvent.
using CCEventRecord = uint64_t;
inline constexpr uint32_t kCcEventListMax = 8192;

// Set by GPUDevice::create, read by the kernel launch: the device's multiprocessor count
// and compute-capability major (0 until a device was created).
extern std::atomic<int> gpu_sm_count;
extern std::atomic<int> gpu_cc_major;

// The host names of the kernels' consistency-check variables (cc_event_nr: u32;
// cc_event_list: CCEventRecord[8192]) for the runtime's symbol calls. The kernels' module
// binds them when the program starts; GPUDevice::create fails while they are unbound.
void bind_cc_event_symbols(const void* cc_event_nr, const void* cc_event_list);

// Reads the GPU's driver model through NVML and switches a WDDM GPU to TCC. True when the
// GPU runs another model (need_reboot false) or has just been switched (need_reboot true;
// the switch takes effect at the next boot); false when the model can be neither read nor
// set.
bool ensure_gpu_tcc_mode(int ordinal, bool* need_reboot);

// "GPU-" and the 16 bytes as lower-case hexadecimal in groups 4-2-2-2-6 joined by "-".
std::string gpu_uuid_string(std::span<const uint8_t, 16> uuid);

class GPUDevice {
 public:
  // A live mapping: the address CUDA registered (the mapping itself, or for a device
  // register range longer than a page its second page), the GPU's address of it, and the
  // length asked for. process_addr is the address the driver mapped the range at, which
  // is what its release names.
  struct Mapping {
    uint64_t host_addr = 0;
    uint64_t gpu_addr = 0;
    uint64_t length = 0;
    uint64_t process_addr = 0;
  };

  // Null after an error-level log line naming the step that failed.
  static std::shared_ptr<GPUDevice> create(std::shared_ptr<KavriWinHandle> handle, int ordinal);
  // Flushes the unmap queue and releases the primary context.
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // Makes the device current on the calling thread. 0; -5.
  int select();
  // The SM clock in MHz; 0 when NVML cannot read it.
  uint32_t get_sm_clock();
  // Locks the GPU clock at mhz (minimum and maximum).
  void set_locked_clock(uint32_t mhz);

  // Maps [phys, phys + len) into the process and the GPU: RAM (is_ram) whole; a device
  // register range whole for the process, but only its page at offset 4096 for the GPU
  // when it is longer than 4096 bytes (the returned host address is then mapping + 4096).
  // Mapping an address again with the same length returns the first mapping and cancels a
  // queued release of it; with another length it fails. A failure returns zeros and leaves
  // nothing mapped.
  DMABuffer map_host_memory(uint64_t phys, uint64_t len, bool is_ram);
  // Releases the mapping of phys now.
  void unmap_host_memory(uint64_t phys, uint64_t len);
  // Queues the mapping of phys for release; it stays usable until flush_unmap_queue.
  void queue_unmap(uint64_t phys, uint64_t len);
  // Releases every queued mapping.
  void flush_unmap_queue();

  int ordinal() const { return ordinal_; }
  uint32_t pci_domain() const { return pci_domain_; }
  uint32_t pci_bus() const { return pci_bus_; }
  uint32_t pci_device() const { return pci_device_; }
  const std::string& uuid() const { return uuid_; }
  bool bar1_support() const { return bar1_support_; }
  uint64_t bar1_base() const { return bar1_base_; }
  uint64_t bar1_size() const { return bar1_size_; }
  const std::shared_ptr<KavriWinHandle>& handle() const { return handle_; }
  // The device addresses of the kernels' consistency-check event count and list.
  uint64_t cc_event_nr_addr() const { return cc_event_nr_addr_; }
  uint64_t cc_event_list_addr() const { return cc_event_list_addr_; }

  // Snapshots, by physical address.
  std::map<uint64_t, Mapping> mappings() const;
  std::map<uint64_t, Mapping> unmap_queue() const;

 private:
  friend int fetch_event_list(GPUDevice& dev, uint32_t* count, CCEventRecord** records);
  friend int clear_event_list(GPUDevice& dev, uint32_t n);

  GPUDevice() = default;
  // Releases one mapping (CUDA's registration, then the driver's mapping); mutex_ held.
  void release_locked(uint64_t phys, const Mapping& m);

  // Constant after construction.
  uint32_t pci_domain_ = 0;
  uint32_t pci_bus_ = 0;
  uint32_t pci_device_ = 0;
  int ordinal_ = 0;
  uint64_t bar1_base_ = 0;
  uint64_t bar1_size_ = 0;
  bool bar1_support_ = false;
  std::shared_ptr<KavriWinHandle> handle_;
  std::string uuid_;
  uint64_t cc_event_nr_addr_ = 0;
  uint64_t cc_event_list_addr_ = 0;

  mutable std::mutex mutex_;
  std::map<uint64_t, Mapping> mappings_;     // guarded by mutex_
  std::map<uint64_t, Mapping> unmap_queue_;  // guarded by mutex_

  // The host copy of the event list; one fetch or clear at a time.
  std::vector<CCEventRecord> events_ = std::vector<CCEventRecord>(kCcEventListMax);
};

// Copies the kernels' event list to the device's host buffer: 0 with the count (1-8192) and
// the records; -5 with count 0 and no records when there are none (silently), the count is
// above 8192, or a CUDA call fails. Runs on a stream of its own, beside the kernels.
int fetch_event_list(GPUDevice& dev, uint32_t* count, CCEventRecord** records);
// Zeroes the first n records and the count on the GPU. 0; -22 for n above 8192 (the GPU is
// not touched); -5.
int clear_event_list(GPUDevice& dev, uint32_t n);

}  // namespace kavri
