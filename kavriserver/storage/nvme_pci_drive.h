#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/storage/physical_drive.h"

namespace kavri {

// Seconds of the machine's monotonic clock (the performance counter over its frequency).
uint64_t steady_seconds();

// What the SMART worker shares with its drive. It belongs to the worker as much as to the
// drive: a drive destroyed while a log read hangs leaves the worker behind, and the worker
// ends on its own once the read returns.
struct SmartWorkerState {
  std::mutex smart_mutex;
  std::condition_variable smart_cv;  // wakes the worker early
  // Everything below is guarded by smart_mutex.
  uint32_t smart_stamp = 0;    // steady_seconds() when the current read began (at least 1); 0: none
  bool smart_paused = true;    // the worker skips reads
  bool smart_running = false;  // the worker keeps running
  std::string devpath;         // the drive's device path, copied per read
  uint8_t worker_smart[512] = {};  // the log the worker last read
  bool worker_smart_new = false;   // worker_smart holds a log
  int16_t worker_temperature = 0;  // its composite temperature, degrees Celsius
  int32_t pd_id = 0;               // for the worker's log lines
  // Progress, for whoever watches the worker: the round whose one-second wait is under way
  // (-1 outside a wait), and whether the worker has ended.
  int64_t waiting_round = -1;
  bool ended = false;
};

// An NVMe controller on the PCIe bus, bound to the RAID kernel driver; its guid is the
// controller's NQN. The constructor does the whole set-up: doorbell forwarding, binding,
// the driver's query and its limits, the self-encrypting-drive unlock and the SMART worker.
//
// Threads: everything runs under the service lock or in a per-drive task, except the SMART
// worker, which shares only `smart_state` with the drive (under its mutex).
class NVMePCIDrive : public KavriPhysicalDrive {
 public:
  NVMePCIDrive(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<DMASpace> dma, std::shared_ptr<GPUDevice> gpu,
               std::shared_ptr<LedControl> led, IPCPage* ipc, const kvapi::PhysicalDriveConfig& cfg);
  // A present drive clears its forwarding and queues its mapped doorbell registers for
  // unmapping; every drive releases its LED and stops its SMART worker. The worker is
  // joined unless a log read is under way: then it is left to end when the read returns.
  ~NVMePCIDrive() override;

  DMABuffer get_doorbells() override;
  int get_db_stride() override;
  bool is_member_flag_set() override { return false; }
  void map_doorbell() override;
  void unmap_doorbell() override;
  void update_led() override;
  int do_reset() override;
  int dealloc() override;
  int do_disable() override;
  // The health pass: takes the worker's last log, or removes the drive (true) when a read
  // has hung for more than 60 s.
  bool check_smart() override;
  int get_vwc(uint8_t* enabled) override;
  int set_vwc(uint8_t enabled) override;
  uint32_t get_nsid() override { return nsid; }
  int internal_io(KAVRI_INTERNAL_IO_PARAM& request) override;
  int hot_plug() override;
  int hot_remove() override;

  // Queries the driver (retried for max(20, timeout_ms / 1000 rounded up) attempts, 1 s
  // apart), checks the controller's limits and takes over its identity, size, location
  // and SMART log; `hint` goes to update_state (0 at construction, 1 on hot plug). 0, or
  // the query's code; a controller outside the limits is given back to the inbox driver
  // and the drive is missing, with 0.
  int init_drive(int32_t hint);
  // Lets the worker read again.
  void resume_smart();

  uint32_t nsid = 0xFFFFFFFF;        // namespace id from the driver
  KAVRI_NVME_QUERY_PARAM query{};    // the last query and its reply
  DMABuffer db_map{};                // doorbell registers mapped for the GPU; zero: not mapped
  uint64_t support = 0;              // NVME_SUPPORT_* flags of the controller
  std::shared_ptr<SmartWorkerState> smart_state = std::make_shared<SmartWorkerState>();
  std::thread smart_thread;

 private:
  bool doorbells_mapped() const { return db_map.phys_addr != 0 || db_map.host_addr != 0; }
  void setup_forwarding();
  // The tail of a failed init_drive: the controller goes back to the inbox driver and the
  // drive is missing.
  int init_failed(int rc);
};

}  // namespace kavri
