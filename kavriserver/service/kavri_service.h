#pragma once

// The service object: the one object that holds the managed system (physical drives,
// drive groups with their virtual drives, hot spares, GPU device, DMA space, the IPC page,
// the worker and GPU threads), serves kvapi.KavriAPI and receives the device events.
//
// States and transitions:
//   constructed (uninitialised) --init() succeeds--> initialised, both threads running
//   --stop()--> uninitialised, threads ended, drives and drive groups gone --> destroyed.
//   A failed init() leaves it uninitialised with every start-up step undone (need_reboot
//   possibly set); init() while initialised returns -103 and changes nothing.
//   After a GPU assertion stop() changes nothing: the GPU thread never ends, and destroy()
//   keeps the object and its threads until the process exits.
//
// Locking (order: service_lock, then gpu_lock):
//   service_lock guards every member below that is neither atomic nor constant: init()
//     (whole call), prepare_shutdown(), stop() (released only while joining the worker),
//     the handlers that lock (rpc frame), the hot-plug handlers, each worker pass. The GPU
//     thread never takes it; it touches the managed objects only while a kicker, holding
//     service_lock, waits for its acknowledgement.
//   gpu_lock guards the kick handshake (gpu_wake, gpu_ack, gpu_acked_version). A kick
//     takes it first, so the GPU thread holds it only for host work and releases it in
//     every wait on the GPU, each a wait on gpu_wake: idle between runs, the watch of a
//     running kernel, the wait for the kernels to stop after a kick, the park after an
//     assertion. A kick therefore comes in only at those waits and is never missed.
//   need_reboot, initialised, gpu_running, worker_running, gpu_thread_ended are atomics:
//     the ungated handlers, the threads and the host read them without service_lock.
//   handle, config, cpu_count, deps are constant after construction.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/gpu/dma_buffer.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/service/device_events.h"
#include "kavriserver/service/hotspare_table.h"
#include "kavriserver/service/rollback_list.h"
#include "kavriserver/service/rpc_frame.h"
#include "kavriserver/service/service_deps.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/virtual_drive.h"

// The 46 methods with their request and reply types, in the schema's order.
#define KAVRI_API_METHOD_TYPES(X) \
  X(Version,                 VersionRequest,                 VersionReply)                 \
  X(Ping,                    PingRequest,                    PingReply)                    \
  X(ServiceStatus,           ServiceStatusRequest,           ServiceStatusReply)           \
  X(NVMeDriveList,           NVMeDriveListRequest,           NVMeDriveListReply)           \
  X(NVMeDriveListPath,       NVMeDriveListPathRequest,       NVMeDriveListPathReply)       \
  X(SCSIDriveList,           SCSIDriveListRequest,           SCSIDriveListReply)           \
  X(PhysicalDriveCreate,     PhysicalDriveCreateRequest,     PhysicalDriveCreateReply)     \
  X(PhysicalDriveList,       PhysicalDriveListRequest,       PhysicalDriveListReply)       \
  X(PhysicalDriveListID,     PhysicalDriveListIDRequest,     PhysicalDriveListIDReply)     \
  X(PhysicalDriveDescribe,   PhysicalDriveDescribeRequest,   PhysicalDriveDescribeReply)   \
  X(PhysicalDriveDelete,     PhysicalDriveDeleteRequest,     PhysicalDriveDeleteReply)     \
  X(PhysicalDriveReplace,    PhysicalDriveReplaceRequest,    PhysicalDriveReplaceReply)    \
  X(PhysicalDriveEdit,       PhysicalDriveEditRequest,       PhysicalDriveEditReply)       \
  X(DriveGroupCreate,        DriveGroupCreateRequest,        DriveGroupCreateReply)        \
  X(DriveGroupEdit,          DriveGroupEditRequest,          DriveGroupEditReply)          \
  X(DriveGroupList,          DriveGroupListRequest,          DriveGroupListReply)          \
  X(DriveGroupListID,        DriveGroupListIDRequest,        DriveGroupListIDReply)        \
  X(DriveGroupDescribe,      DriveGroupDescribeRequest,      DriveGroupDescribeReply)      \
  X(DriveGroupDelete,        DriveGroupDeleteRequest,        DriveGroupDeleteReply)        \
  X(VirtualDriveCreate,      VirtualDriveCreateRequest,      VirtualDriveCreateReply)      \
  X(VirtualDriveEdit,        VirtualDriveEditRequest,        VirtualDriveEditReply)        \
  X(VirtualDriveList,        VirtualDriveListRequest,        VirtualDriveListReply)        \
  X(VirtualDriveListID,      VirtualDriveListIDRequest,      VirtualDriveListIDReply)      \
  X(VirtualDriveDescribe,    VirtualDriveDescribeRequest,    VirtualDriveDescribeReply)    \
  X(VirtualDriveDelete,      VirtualDriveDeleteRequest,      VirtualDriveDeleteReply)      \
  X(NVMeoFTargetCreate,      NVMeoFTargetCreateRequest,      NVMeoFTargetCreateReply)      \
  X(NVMeoFTargetDelete,      NVMeoFTargetDeleteRequest,      NVMeoFTargetDeleteReply)      \
  X(RemoteTargetConnect,     RemoteTargetConnectRequest,     RemoteTargetConnectReply)     \
  X(RemoteTargetDisconnect,  RemoteTargetDisconnectRequest,  RemoteTargetDisconnectReply)  \
  X(RemoteTargetList,        RemoteTargetListRequest,        RemoteTargetListReply)        \
  X(NVMeoFTargetExport,      NVMeoFTargetExportRequest,      NVMeoFTargetExportReply)      \
  X(NVMeoFTargetUnexport,    NVMeoFTargetUnexportRequest,    NVMeoFTargetUnexportReply)    \
  X(NVMeoFTargetList,        NVMeoFTargetListRequest,        NVMeoFTargetListReply)        \
  X(NVMeoFTargetDescribe,    NVMeoFTargetDescribeRequest,    NVMeoFTargetDescribeReply)    \
  X(ConfigEdit,              ConfigEditRequest,              ConfigEditReply)              \
  X(ConfigDescribe,          ConfigDescribeRequest,          ConfigDescribeReply)          \
  X(ConfigDelete,            ConfigDeleteRequest,            ConfigDeleteReply)            \
  X(EventList,               EventListRequest,               EventListReply)               \
  X(EventDelete,             EventDeleteRequest,             Void)                         \
  X(EventJson,               EventJsonRequest,               EventJsonReply)               \
  X(CCSetScheduleMode,       CCSetScheduleModeRequest,       Void)                         \
  X(CCSetPolicy,             CCSetPolicyRequest,             Void)                         \
  X(CCSetExcludedDGs,        CCSetExcludedDGsRequest,        Void)                         \
  X(CCDescribe,              Void,                           CCDescribeReply)              \
  X(CCStartManualTask,       CCStartManualTaskRequest,       Void)                         \
  X(CCStopCurrentTask,       Void,                           Void)

namespace kavri {

class KavriEventDB;
class KavriPhysicalDrive;

// Drive-group ids whose drive groups the next acknowledged kick destroys in the RAID driver
// (after the kernels that served them have stopped). Guarded by the service lock of the one
// service object.
extern std::vector<int> dg_destroy_list;

// Byte offsets of the IPC page fields the service object reads or writes.
inline constexpr size_t kIpcRequestedVersion = offsetof(IPCPage, requested_version);  // u64
inline constexpr size_t kIpcAppliedVersion = offsetof(IPCPage, applied_version);      // u64
inline constexpr size_t kIpcProgressDg = offsetof(IPCPage, progress_dg);              // i16
inline constexpr size_t kIpcAssertCode = offsetof(IPCPage, assert_code);              // u32
inline constexpr size_t kIpcAssertReported = offsetof(IPCPage, assert_reported);      // u8

class KavriService : public kvapi::KavriAPI::Service, public DeviceEventTarget {
 public:
  // `cpu_count` is the RAID driver's processor count, 0 to 128. The LED manager comes
  // from deps.led_manager.
  KavriService(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<KavriConfig> config, int cpu_count,
               ServiceDeps deps = product_service_deps());
  // Ends the threads when they can be ended (see destroy()) and runs what is left in the
  // undo list while the members its steps release still exist; then releases the members
  // in the reverse order of declaration.
  ~KavriService() override;
  KavriService(const KavriService&) = delete;
  KavriService& operator=(const KavriService&) = delete;

  // Destroys the service, unless its GPU thread can never be joined (a GPU assertion
  // stopped it from acknowledging): then the object and its threads are kept, on purpose,
  // until the process exits, and an error line says so. Returns true when destroyed.
  static bool destroy(std::unique_ptr<KavriService> service);

  // Brings the managed system up from the stored configuration. With caller_holds_lock
  // false it takes service_lock for the whole call; with true the caller holds it.
  // 0; -103 when already initialised; otherwise the code of the step that failed, with
  // every step done so far undone:
  //   -22 event database, consistency-check scheduler, GPU driver model (or a switch to
  //       TCC that needs a reboot: need_reboot is then set), GPU device, and a stored
  //       drive group or virtual drive that cannot be taken as it is (an id outside 0-3,
  //       member index outside the group, a drive twice in one group or in two groups,
  //       record refused, virtual-drive keys not 0..n-1, a stripe cache naming no virtual
  //       drive, the drive itself, or a drive that is already a cache or served by one);
  //   -12 DMA space, GPU resources;
  //   a drive task's negative result; -5 a member guid without a drive; a drive group's
  //   start code. Every drive group started by a failed init is destroyed in the driver
  //   again.
  int init(bool caller_holds_lock = false);

  // Whether the service may stop now. Takes service_lock. True while not initialised;
  // false after a GPU assertion and while a virtual drive is busy (each logged).
  bool prepare_shutdown();

  // The orderly stop: takes service_lock; nothing while not initialised; after a GPU
  // assertion only a warning. Otherwise ends the worker, removes the stripe caches,
  // destroys the started virtual drives (while the kernels still serve them, so that the
  // miniport can finish their acknowledged writes), ends the GPU thread, stops the drive
  // groups, saves their flags (clean, except a group with a virtual drive the miniport kept:
  // that one stays dirty) and the configuration, releases the drives in parallel and runs
  // the undo list. 0, or the negative code of the configuration file's write (logged as an
  // error naming the file; the members' metadata is written all the same, so the next start
  // can tell the groups were stopped cleanly).
  int stop();

  // The GPU-thread handshake: asks the GPU thread to restart the kernels (or, with
  // `shutdown`, to end) and waits for its acknowledgement, its end, or a GPU assertion.
  // The caller holds service_lock. Nothing (0, not logged) while the thread is not running.
  // Acknowledged: destroys the drive groups left in dg_destroy_list, flushes the members'
  // write caches and, on a restart, starts, resumes or stops each virtual drive by its
  // drive group's state and sets the stripe caches up again; 0. After a GPU assertion
  // (seen at the latest at the next 0.1 s re-check of the machine's clock) it only flushes
  // the write caches and keeps dg_destroy_list, since the kernels may still use those
  // queues; -5. Before the kick and while it waits, the members the kernels report missing
  // are fenced (fence_reported_members): a run ends only once the member commands given up
  // on them are resolved, and those on a controller still enabled never are.
  int kick_gpu_thread(bool shutdown);
  // Every member of a group that the kernels report missing and whose controller is not yet
  // disabled in this run: disabled and the kernels told so (fence_member). Caller holds
  // service_lock.
  void fence_reported_members();
  // Member pd, reported missing by the kernels: its controller disabled (logged) unless it
  // is already in this run; true when it is. A controller that refuses is logged once a run
  // and keeps the commands given up on it charged until it completes them or is gone.
  bool fence_member(KavriPhysicalDrive& pd);
  // For the GPU thread, with gpu_lock held: the kicks up to the current requested version
  // are acknowledged.
  void acknowledge_kick();
  // The GPU thread's body (ServiceDeps::gpu_thread in the product): waits for a kick, then
  // restages the drive-group slots, makes them current, resets and sets up the drive groups
  // that become active, prepares the queued drives, runs the kernels until the next kick
  // (ServiceDeps::launch_gpu_kernel) and unmaps the doorbells queued for it. Holds gpu_lock
  // except in its waits on gpu_wake. Ends after a shutdown kick; never after a GPU
  // assertion.
  void gpu_thread();
  // Whether the IPC page shows a GPU assertion (code non-zero or flag set).
  bool gpu_asserted() const;
  // For the worker, outside service_lock: writes the diagnostic report of a GPU assertion
  // once (diag_report.h).
  void make_diag_report();

  // The worker's body (ServiceDeps::worker_thread in the product): one cycle a second, on
  // the machine's clock, until worker_running is false.
  void worker_thread();
  // One cycle: the pass when service_lock is free, or, while it is busy, once more than
  // 3 s went by since `last_pass` (machine seconds, updated by a pass) by waiting for it;
  // then ServiceDeps::diag_report without the lock, a 1 s sleep (cut short when the worker
  // is told to end), and tick + 1.
  void worker_cycle(int64_t& last_pass);
  // One pass, service_lock held: the five duties below in order, every one of them; a
  // restart kick when any reported a change; on every eighth tick the event table kept to
  // its newest 1000 rows.
  void worker_pass();
  // The duties; each answers whether the kernels must be restarted. Drives the kernels
  // report failed get the bad marker; drives they report missing are removed and queued
  // for unmapping (instances 0-31 only, active members only).
  bool check_gpu_pd_state();
  // Follows the job the kernels report: the sync position of an initialisation or resync
  // (unless the group's sync_restart mark keeps it) and its end; the rebuild position of
  // each rebuilding member named (a count outside 0-32 is not read) and the rebuild's end.
  bool check_progress();
  // Puts hot spares in the place of members that are not active in degraded, partially
  // degraded and recovering groups: per group its own spares or else the global ones, in
  // guid order, each re-checked before use (a failed replacement may have removed it).
  bool replace_failed_pds();
  // The consistency-check scheduler's step; writes the configuration when it changed.
  bool cc_tick();
  // Every 32nd tick (tick 0 included): every drive's health check. A member the check
  // removed is queued for unmapping and stored.
  bool check_pd_health();

  // DeviceEventTarget, the hot-plug handlers (hotplug.cc): each takes service_lock for its
  // whole run, does nothing while not initialised, and returns 0.
  //   handle_disk_added: a virtual drive's disk gets the one-time actions of its VD key
  //     (read-only instead while its group is in rescue, the marks kept); a managed drive's
  //     disk goes through handle_pd_added.
  //   handle_disk_removed: the managed drive with that device path goes through
  //     handle_pd_removed (not a fabric one).
  //   handle_pd_event: the RAID driver's events 0 (handle_pd_added) and 1
  //     (handle_pd_removed); 2 and 3 are only logged.
  //   handle_nvme_subsys_added: binds a managed NVMe-over-PCIe drive's controller to the
  //     RAID driver again (its driver event then brings the drive back).
  // Each kicks the GPU thread when a drive group's members changed.
  int handle_pd_event(int code, const std::string& nqn) override;
  int handle_disk_removed(const std::string& path) override;
  int handle_nvme_subsys_added(const std::string& id) override;
  int handle_disk_added(const std::string& path) override;
  // With service_lock held. A missing drive comes back: hot plug, then for an NVMe-over-PCIe
  // drive the self-encrypting-drive unlock, then the queue-count rule (a drive with fewer
  // queues than the kernels run with lowers the count while no virtual drive exists, else
  // stays missing); a failure in any of them leaves it missing, without event. Event 10009,
  // the record and the configuration; a member is queued for re-initialisation (its group
  // restarting a resync from 0). From a disk arrival (`from_driver` false) a drive that is
  // not missing is first removed, a member to come back rebuilding; from the driver it is
  // left alone. An unknown guid's controller goes back to the inbox driver. A drive-group id
  // naming no group counts as none. True when the GPU thread must be kicked.
  bool handle_pd_added(const std::string& guid, bool from_driver);
  // With service_lock held. A drive that is not missing is removed: event 10010, the record
  // and the configuration; a member is queued for unmapping (true: kick).
  bool handle_pd_removed(const std::string& guid);
  // With service_lock held, before a member leaves (hotplug.cc): whether the kernels can go
  // on acknowledging writes of its group without it (the group is served and the members
  // still there hold another copy, or parity enough). Then note_member_left, once it is out,
  // marks it to be rebuilt on its return (stored with it).
  bool writes_go_on_without(const KavriPhysicalDrive& pd) const;
  void note_member_left(KavriPhysicalDrive& pd, bool missed);
  // The save after a member left its group's service (failed or gone), the drive's record
  // saved: the drives hold it also when the file cannot be written, so that the next start
  // still learns the member may have missed writes (members_out_in_newer_save).
  void save_member_left();
  // At start-up, before a stored group is built: a member marked so that is present again is
  // marked to be rebuilt.
  void mark_returned_members(const KavriDriveGroup::Members& members);

  // PhysicalDriveCreate and PhysicalDriveDelete for the replacement of a failed drive: the
  // caller holds service_lock, and the creation does not ask whether the disk is in use
  // (it replaces a member of a drive group). The gRPC methods never take this path: they
  // lock and test whatever the request's `replace` says. Gated like the methods. Inside
  // PhysicalDriveReplace they leave the configuration file alone (see replacing_).
  grpc::Status create_pds_lock_held(const kvapi::PhysicalDriveCreateRequest& req,
                                    kvapi::PhysicalDriveCreateReply* rep);
  grpc::Status delete_pds_lock_held(const kvapi::PhysicalDriveDeleteRequest& req,
                                    kvapi::PhysicalDriveDeleteReply* rep);

  // The RPC handlers, in the schema's order.
#define KAVRI_DECLARE_HANDLER(name, request, reply) \
  grpc::Status name(grpc::ServerContext* context, const kvapi::request* req, kvapi::reply* rep) override;
  KAVRI_API_METHOD_TYPES(KAVRI_DECLARE_HANDLER)
#undef KAVRI_DECLARE_HANDLER

  std::mutex service_lock;
  const ServiceDeps deps;
  std::atomic<bool> need_reboot{false};
  std::atomic<bool> initialised{false};
  RollbackList undo_list;  // start-up steps to undo, newest first
  PdMap pds;
  std::map<int, std::shared_ptr<KavriDriveGroup>> dgs;
  std::shared_ptr<LedControl> led_manager;
  HotspareTable hotspares;
  const std::shared_ptr<KavriWinHandle> handle;
  const std::shared_ptr<KavriConfig> config;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> dma;
  const int cpu_count;
  uint32_t pd_io_queue_count = 65;
  DMABuffer ipc_buffer{};
  IPCPage* ipc = nullptr;
  std::thread gpu_thread_object;
  std::atomic<bool> gpu_running{false};
  std::atomic<bool> gpu_thread_ended{true};
  std::mutex gpu_lock;
  std::condition_variable gpu_wake;
  std::condition_variable gpu_ack;
  uint64_t gpu_acked_version = 0;  // guarded by gpu_lock
  std::thread worker_thread_object;
  std::atomic<bool> worker_running{false};
  // Set when the worker is to end: its 1 s sleep between cycles ends at once.
  HANDLE worker_wake = nullptr;
  std::atomic<uint64_t> tick{0};  // worker cycles since start; written by the worker only
  std::vector<std::shared_ptr<KavriPhysicalDrive>> reinit_pds;
  // The drive groups the start takes for stopped cleanly although the file has them running
  // (groups_clean_at_stop over the drives' metadata); set by init_pds for init_dgs.
  std::set<int32_t> clean_at_stop;
  std::vector<std::shared_ptr<KavriPhysicalDrive>> unmap_pds;
  // Instances whose controller refused to be disabled in this run (logged once); cleared
  // with the page's pd_fenced before each run.
  uint32_t fence_refused = 0;
  std::map<int, KavriVirtualDrive*> cache_users;  // cache VD key -> the virtual drive it serves
  std::map<int, KavriVirtualDrive*> vd_caches;    // served VD key -> its cache virtual drive
  std::shared_ptr<KavriEventDB> event_db;
  std::shared_ptr<CCScheduler> cc_manager;
  // The one-time actions for a virtual drive's disk when it arrives, by VD key: delete its
  // partition layout (clean), turn its write cache on (write_back). VirtualDriveCreate sets
  // both anew, so marks a deleted drive of the same key left never act; the disk's arrival
  // clears each one it acts on.
  struct VdDiskMarks {
    bool clean = false;
    bool write_back = false;
  };
  std::map<uint32_t, VdDiskMarks> vd_disk_marks;

  // The status code and text ("Failed to save the configuration: ...") of a save that
  // failed with `written`, without what the failure means for the call.
  static grpc::StatusCode save_failure_code(int written);
  static std::string save_failure_text(int written);
  // Fails `outcome` with them and "; nothing was changed".
  static void fail_save(RpcOutcome& outcome, int written);

 private:
  // The frame of the handlers that lock: `body(outcome)` runs under service_lock, after
  // the gate when `gated`.
  template <class Body>
  grpc::Status locked_call(const char* prefix, bool gated, Body&& body);

  // Saves the configuration with the drives' metadata. When it cannot be saved, puts
  // `before` (config->snapshot() taken before the call changed anything) back as the
  // record and fails `outcome` with the reason; false then, and the caller takes back what
  // else the call changed.
  bool save_config(RpcOutcome& outcome, const kvapi::KavriConfig& before);
  // For a change that cannot be taken back once made: saves the configuration as it is
  // (the file only) first, so that a file system that cannot take it refuses the call
  // before anything changes. False, with `outcome` failed, when it cannot be saved.
  bool config_saveable(RpcOutcome& outcome);

  // Set while PhysicalDriveReplace runs its nested deletion and creation: they change the
  // configuration in memory only, and the replacement writes it once at its end.
  bool replacing_ = false;
  // The bodies of PhysicalDriveCreate and PhysicalDriveDelete; service_lock held.
  grpc::Status create_pds(const kvapi::PhysicalDriveCreateRequest& req, kvapi::PhysicalDriveCreateReply* rep,
                          bool busy_test);
  grpc::Status delete_pds(const kvapi::PhysicalDriveDeleteRequest& req, kvapi::PhysicalDriveDeleteReply* rep);
  // Builds the recorded drive `pd_id` and, when it is present and fits the queue count,
  // enters it into pds, saves the configuration and records the event; otherwise erases
  // its record and sets `erased`. The outcome goes to `result`; always 0. `task_mutex`
  // guards config, pds, pd_io_queue_count, the event database and `erased` against the
  // call's other tasks.
  int pd_create_task(int32_t pd_id, const std::string& guid, std::mutex& task_mutex,
                     kvapi::PhysicalDriveCreateResult& result, bool& erased);
  // Wipes the drive's metadata, drops the reference and gives its controller back to the
  // inbox driver; 0.
  static int pd_delete_task(std::shared_ptr<KavriPhysicalDrive> pd);
  // The smallest of 65 and the I/O queue counts of the drives other than `except` that are
  // not missing.
  uint32_t smallest_queue_count(const KavriPhysicalDrive* except) const;
  bool any_dg_holds_vd() const;
  // The disk "\\.\PHYSICALDRIVEn" arrived: the one-time actions of the virtual drive it
  // belongs to.
  void vd_disk_arrived(const std::string& disk);

  int init_locked();
  int init_pds();
  int init_dgs();
  int init_dg(const kvapi::DriveGroupConfig& record, std::set<std::string>& grouped);
  int link_stripe_caches();
  void start_threads();
  // Prepares one queued drive before a launch; `records_mutex` guards `records`.
  int pd_prepare_task(KavriPhysicalDrive& pd, std::mutex& records_mutex, std::set<int>& records);
  // One pass of the GPU thread over a kick: everything up to and including the run.
  void gpu_run(std::unique_lock<std::mutex>& lock, std::set<int>& changed_records);
  // Tells the worker to end after its cycle, and wakes it from its sleep.
  void stop_worker();
  // Ends the worker and, unless the GPU asserted, the GPU thread. service_lock not held.
  void end_threads();
  uint8_t* ipc_bytes() const { return reinterpret_cast<uint8_t*>(ipc); }
};

}  // namespace kavri
