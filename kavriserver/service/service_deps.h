#pragma once

// How the service object obtains the objects it is built on (the consistency-check
// scheduler, the GPU device, the DMA space and its GPU resources, the LED manager, the
// physical drives, the bodies of the worker and GPU threads). The GPU
// device, the DMA space and the physical drives are the real classes, and the drive
// groups with their virtual drives are always the real KavriDriveGroup and
// KavriVirtualDrive, built by init from their records;
// the others still to come are seen only through the operations the service calls on
// them, as the interfaces below. Tests hand the service fakes of those.
//
// In the product, a part whose object is not in this build is left empty: the start-up
// step that needs it fails with that step's own result code (see KavriService::init).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/gpu/dma_buffer.h"
#include "kavriserver/led/led_control.h"

namespace kavri {

class DMASpace;
class GPUDevice;
class KavriConfig;
class KavriDriveGroup;
class KavriEventDB;
class KavriPhysicalDrive;
class KavriService;
class KavriWinHandle;
struct IPCPage;

using PdMap = std::map<std::string, std::shared_ptr<KavriPhysicalDrive>>;

// The consistency-check scheduler. Every call runs under the service lock.
class CCScheduler {
 public:
  virtual ~CCScheduler() = default;
  // Copies the current task into the configuration record.
  virtual void save_task() = 0;
  // The running task, or the last one. A drive group's slot carries the task's policy as
  // its cc_policy and the sub-task's cur_pos as its sync_pos when the task is running, the
  // sub-task at cur_idx names the group and has not ended (end_epoch 0), and the group is
  // DGS_OPTIMAL or DGS_PARTIALLY_DEGRADED; otherwise cc_policy is 0.
  virtual const kvapi::CCTask& task() const = 0;
  // The group's consistency-check error mark; false when none is recorded.
  virtual bool get_dg_cc_error(int dg_id) const = 0;
  virtual void clear_dg_cc_error(int dg_id) = 0;
  // A drive group is being deleted (call it before the group leaves the service's map):
  // when its check is the active sub-task, that sub-task ends aborted (event 20012) and the
  // next tick takes up the following one, so a group re-created under the same id never
  // inherits the old position. Its error mark is left to the caller (clear_dg_cc_error).
  virtual void dg_deleted(int dg_id) = 0;
  // One scheduler step, from the worker's pass: true when the task changed so that the
  // caller must write the configuration and restart the kernels. A scheduler without
  // steps of its own answers false.
  virtual bool tick(const std::map<int, std::shared_ptr<KavriDriveGroup>>& dgs, IPCPage* ipc, GPUDevice* gpu) {
    (void)dgs;
    (void)ipc;
    (void)gpu;
    return false;
  }
};

// How the service obtains each part. Every member may be empty; see KavriService::init for
// what an empty one means at each step.
struct ServiceDeps {
  std::function<std::shared_ptr<KavriEventDB>()> event_db;
  std::function<std::shared_ptr<CCScheduler>()> cc_manager;
  // True when the GPU runs the TCC driver model or has just been switched to it (then
  // *need_reboot is set); false when the model can be neither read nor set.
  std::function<bool(int ordinal, std::atomic<bool>* need_reboot)> ensure_gpu_tcc_mode;
  std::function<std::shared_ptr<GPUDevice>(const std::shared_ptr<KavriWinHandle>& handle, int ordinal)> create_gpu;
  std::function<std::shared_ptr<DMASpace>(const std::shared_ptr<KavriWinHandle>& handle,
                                          const std::shared_ptr<GPUDevice>& gpu)>
      create_dma;
  std::function<int(DMASpace& dma)> init_gpu_resources;
  std::function<void()> free_gpu_resources;
  std::function<std::shared_ptr<LedControl>()> led_manager;
  // Fills *config from the LED configuration files. 0, or a negative code.
  std::function<int(kvapi::LedConfig* config)> load_led_config;
  // Builds one configured drive (a missing one in the PDS_MISSING state); null on failure.
  // Runs on a task thread of its own, in parallel with the other drives.
  std::function<std::shared_ptr<KavriPhysicalDrive>(KavriService& service, const kvapi::PhysicalDriveConfig& record)>
      create_physical_drive;
  // Marks a drive whose metadata does not match the configuration; `newer` gets the drive's
  // stored configuration when it is a newer save than `epoch` (else it is left empty).
  std::function<void(KavriPhysicalDrive& pd, uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low,
                     kvapi::KavriConfig* newer)>
      check_metadata;
  // Thread bodies. The GPU thread returns once gpu_running is false and it has been kicked;
  // it acknowledges each kick with KavriService::acknowledge_kick (under gpu_lock). The
  // worker returns once worker_running is false.
  std::function<void(KavriService& service)> gpu_thread;
  std::function<void(KavriService& service)> worker_thread;
  // The diagnostic report of a GPU assertion, which the worker asks for every cycle
  // outside the service lock. Empty: none.
  std::function<void(KavriService& service)> diag_report;
};

// The collaborators of this build: the event database, the consistency-check scheduler,
// the GPU device, the DMA space, the GPU resources, the GPU and worker threads, the
// diagnostic report, and the physical
// drives (create_physical_drive over the service's driver handle, DMA space, GPU device,
// LED manager and IPC page) with their metadata check, and the LED manager.
ServiceDeps product_service_deps();

}  // namespace kavri
