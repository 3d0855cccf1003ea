#pragma once

// A drive group: a RAID 0, 1, 10, 5 or 6 set of up to 32 physical drives, carved into
// virtual drives laid out back to back in id order. It computes its state from its
// members' states, creates, resets and destroys itself in the RAID kernel driver, and
// describes itself to the GPU kernels through its staged slot of the IPC page and its 128
// queue-pair records.
//
// States: built (create) -> started in the driver (start) -> reset before every kernel
// launch (reset) -> stopped at service stop after its virtual drives (stop), or its members
// taken out (delete_dg) and the object dropped. Destruction sends nothing to the driver.
//
// Locking: no lock of its own. Every operation runs under the service lock, or on the GPU
// thread while a kicker holding it waits. The member tasks of create and flush_vwc run in
// parallel, each touching only its own member, and are waited for before the call goes on.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavriserver/common/kavriapi.pb.h"

namespace kavri {

class CCScheduler;
class DMASpace;
class KavriPhysicalDrive;
class KavriVirtualDrive;
class KavriWinHandle;
struct IPCPage;

class KavriDriveGroup {
 public:
  using Members = std::vector<std::shared_ptr<KavriPhysicalDrive>>;

  // Builds a drive group. Zeroes the members by deallocation when an initialisation from
  // position 0 is due and every member reads zeros after it, then resets the members that
  // are not NVMe-over-PCIe drives. `new_group` is true only for a group the user creates
  // now: a group rebuilt from the configuration is never deallocated (its members may hold
  // data). `cc` is the service's consistency-check scheduler (may be null: no check runs).
  // None for a mode outside 1-5 or a member count the mode does not allow or above 32.
  static std::shared_ptr<KavriDriveGroup> create(int32_t dg_id, int32_t mode, uint64_t block_num, Members members,
                                                 IPCPage* ipc, std::shared_ptr<KavriWinHandle> handle,
                                                 uint32_t flags, uint64_t uuid, uint64_t sync_pos,
                                                 kvapi::DriveGroupInitType init_type, int32_t rebuild_speed,
                                                 bool new_group, CCScheduler* cc);

  // Sets the fields, reserves the head stripe with DGF_SKIP_HEAD_STRIPE and writes the
  // staged IPC slot (which computes the first state). No member tasks, nothing sent.
  KavriDriveGroup(int32_t dg_id, int32_t mode, uint64_t block_num, Members members, IPCPage* ipc,
                  std::shared_ptr<KavriWinHandle> handle, uint32_t flags, uint64_t uuid, uint64_t sync_pos,
                  int32_t rebuild_speed, CCScheduler* cc);
  ~KavriDriveGroup();
  KavriDriveGroup(const KavriDriveGroup&) = delete;
  KavriDriveGroup& operator=(const KavriDriveGroup&) = delete;

  // The drive group in the RAID driver: 0 or the request's failure code (logged).
  int start();
  int stop();
  // lumport starts the group's queues over (waiting requests complete as a bus reset does,
  // write-back writes go out again); 0, or the request's negative code.
  int reset();
  // Takes the members out of the group and clears its slot and its consistency-check
  // error. A group that still holds virtual drives is left untouched (logged).
  void delete_dg();

  // Recomputes the state from the members and flags; records an event on a change.
  int32_t update_state();
  // Whether a RAID5/6 member back from an absence during the group's initialisation or
  // resync is rebuilt below the sync position before the sync goes on (the group recovers):
  // parity is whole below the position, and no write at or above it was taken while a member
  // was out. Not at position 0 (a start-up after an unclean stop or a new member takes the
  // position back there: nothing below it is known to be whole), nor while a zeroing
  // initialisation owes a resync (rows below it may be torn).
  bool rebuilds_before_sync() const;
  // An initialisation, resync or rebuild has reached its end. A zeroing initialisation
  // that owes a resync (DGF_RESYNC with it) becomes that resync, from 0, its rebuilding
  // members still rebuilding.
  void complete_sync();
  // The kernels' progress of the running initialisation or resync, in member sectors (none
  // taken while a restart is due). Rebuilding members of a RAID1 resync or initialisation
  // by copy are written below it, and so hold every block below it.
  void sync_progress(uint64_t done);
  // A new member joins as rebuilding (PhysicalDriveReplace): a sync under way starts again
  // from 0 (a zeroing initialisation goes on and a resync follows it), so that it writes
  // every block of the member.
  void restart_sync_for_new_member();
  // Flushes the members whose volatile write cache is on: 0, or -1 when a flush failed.
  int flush_vwc();

  // Member changes (PhysicalDriveReplace and hot spares).
  void insert_pd(std::shared_ptr<KavriPhysicalDrive> pd, int index);
  // The drive's former member index, or -2 when it is no member.
  int remove_pd(const std::shared_ptr<KavriPhysicalDrive>& pd);
  // 0, -2 when `old_pd` is no member, or the new drive's reset code (then nothing changed).
  int replace_pd(const std::shared_ptr<KavriPhysicalDrive>& old_pd, std::shared_ptr<KavriPhysicalDrive> new_pd);
  std::shared_ptr<KavriPhysicalDrive> find_pd_by_instance(int32_t instance) const;

  // Virtual-drive bookkeeping. create_vd: none when the record is refused (name sizes,
  // offset other than used_blocks, a block count of 0 or above free_blocks, an id stored
  // already); the counters move only for a drive that is stored.
  KavriVirtualDrive* create_vd(const kvapi::VirtualDriveConfig& record);
  // 0, or -1 when absent.
  int delete_vd(int32_t vd_id);
  // The virtual drive's check or stop result; -1 when absent.
  int check_vd(int32_t vd_id);
  int stop_vd(int32_t vd_id);
  KavriVirtualDrive* find_vd(int32_t vd_id);
  // 16 upper-case hexadecimal digits: the 64-bit FNV-1a hash of the decimal mode, every
  // member's guid in member order, the decimal vd_id and the decimal size.
  std::string make_vd_serial(int32_t vd_id, uint64_t size) const;

  // Sizing, all pure reads. A mode outside 1-5 logs and answers -1 / 0.
  int32_t data_pd_count() const;
  uint64_t pd_required_sects() const;
  uint64_t sync_end_pos() const;
  // A size in bytes rounded up to whole stripes, in 4 KiB blocks.
  uint64_t align_vd_size(uint64_t size) const;
  KavriVirtualDrive* find_vd_at(uint64_t block);

  // Queue-pair records and the GPU slot. setup_qps zeroes the group's queue memory and
  // doorbells and rewrites its records (the kernels start the queues over): entries lumport
  // placed before it are wiped, so lumport's reset of the group (reset()) follows it.
  void setup_qps(DMASpace& dma, std::set<int>& record_indices);
  void update_ipc_slot();

  // Fields in declaration order; the handlers and the worker read them directly.
  int32_t dg_id;
  int32_t mode;          // kvapi::DriveGroupMode
  int32_t parity_count;  // 2 RAID6, 1 RAID5, else 0
  uint64_t block_num;    // 4 KiB blocks
  uint64_t free_blocks;
  uint64_t used_blocks = 0;
  int32_t max_vd_id = -1;
  int32_t state = kvapi::DGS_UNKNOWN;  // kvapi::DriveGroupState
  Members members;                     // in RAID layout order
  std::map<int32_t, KavriVirtualDrive> vds;
  IPCPage* ipc;
  std::shared_ptr<KavriWinHandle> handle;  // the RAID kernel driver
  uint32_t flags;                          // kvapi::DriveGroupFlag bits
  int32_t rebuild_speed;                   // kvapi::RebuildSpeed
  uint64_t sync_pos;                       // all ones: nothing due
  bool sync_restart = false;
  bool any_dblfw_forced = false;
  uint64_t uuid;
  CCScheduler* cc;  // the service's consistency-check scheduler; may be null
};

// Whether a group of `n` members is possible in `mode`: RAID0 at least 1, RAID1 2, RAID10
// an even count from 2, RAID5 3, RAID6 4; never for another mode. No upper bound here.
bool dg_member_count_allowed(int32_t mode, size_t n);

// The member tasks, one per member, run through a TaskGroup.
// dealloc of an online member, else -2.
int dg_dealloc_task(const std::shared_ptr<KavriPhysicalDrive>& pd);
// reset of a member that is not an NVMe-over-PCIe drive; always 0.
int dg_reset_member_task(const std::shared_ptr<KavriPhysicalDrive>& pd);
// flush of the member.
int pd_flush_task(std::shared_ptr<KavriPhysicalDrive> pd);

}  // namespace kavri
