#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/gpu/dma_buffer.h"
#include "kavriserver/platform/internal_io_param.h"

namespace kavri {

class KavriWinHandle;
class DMASpace;
class GPUDevice;
class LedControl;
struct IPCPage;
struct NvmeInventory;
struct PdLedInfo;

// One storage device handed to the RAID: an NVMe controller bound to the RAID kernel
// driver, an NVMe-over-Fabrics namespace, a SCSI disk, a generic block device or a fake
// drive. Always held by std::shared_ptr: the service's map by guid, its drive group and
// the hot-spare table share it.
//
// No lock of its own: the service lock serialises every use, except the per-drive tasks
// of a TaskGroup (creation, start-up, metadata writes, ...), each of which touches only
// its own drive.
//
// The metadata area lies just past the usable capacity, at byte sector_num * 512; its
// blocks are those of kMetaBlocks (metadata.h).
struct NvmeQueuePair;

// Zeroes queue or doorbell memory that other agents (the kernels, the RAID driver's library)
// read while the host sets it up, in word stores they may observe one at a time. `bytes` is
// a multiple of 8 at an 8-byte aligned address.
void zero_shared_memory(uint64_t host_addr, size_t bytes);

// Fills one queue-pair record for queue `qid`: the queues' addresses, the doorbells at
// 2 * qid * stride (submission tail) and (2 * qid + 1) * stride (completion head) of the
// doorbell area, indexes 0, phase 1; zeroes both queues through their host addresses
// (32 KiB and 8 KiB for a drive's queue, kind 1; 64 KiB and 16 KiB otherwise).
void init_nvme_qp(NvmeQueuePair& record, uint16_t qid, uint32_t stride, const DMABuffer& doorbells,
                  const DMABuffer& sq, const DMABuffer& cq, int kind);

// The rebuild position of a group member that is out and unmarked and that left while the
// kernels could still acknowledge writes without it: it is rebuilt on its return. Stored with
// the drive, so the mark outlives a restart; no position a rebuild publishes is this value.
inline constexpr uint64_t kRebuildMissedWhileOut = ~uint64_t{1};

class KavriPhysicalDrive {
 public:
  virtual ~KavriPhysicalDrive();
  KavriPhysicalDrive(const KavriPhysicalDrive&) = delete;
  KavriPhysicalDrive& operator=(const KavriPhysicalDrive&) = delete;

  // The virtual operations, in this order for every drive type.
  virtual DMABuffer get_doorbells() = 0;
  virtual int get_db_stride() = 0;  // bytes
  virtual bool is_member_flag_set() = 0;
  // Maps the doorbell registers for the GPU before a kernel launch, and releases them
  // once the kernels have stopped. The base has no registers: nothing.
  virtual void map_doorbell() {}
  virtual void unmap_doorbell() {}
  virtual void update_led() {}
  virtual int do_reset() { return 0; }
  // Rewrites this drive's records of the queue-pair table (instance * 65 + qid - 1 for
  // queues 1 to nrq, at most 65) over its queue memory from the DMA space (host memory
  // with dblfw_forced) and its doorbell area, and adds their indexes to `record_indices`.
  // Nothing for a missing drive, an nrq of -1, or a drive without instance or DMA space.
  // Shared by every drive type.
  virtual void reset_qps(std::set<int>& record_indices);
  virtual int dealloc() = 0;
  virtual int do_disable() { return 0; }
  virtual bool check_smart() { return false; }
  virtual int get_vwc(uint8_t* enabled) = 0;
  virtual int set_vwc(uint8_t enabled) = 0;
  virtual uint32_t get_nsid() { return 1; }
  // Reads, writes or flushes the drive's own blocks. Fills the request's drive ids; the
  // caller fills type, buffer, offset and length. 0, or a negative code.
  virtual int internal_io(KAVRI_INTERNAL_IO_PARAM& request) = 0;
  virtual int hot_plug() = 0;
  virtual int hot_remove() = 0;

  // State. update_state applies a hint (-1 missing, 1 present again, 0 recompute), derives
  // the state from the flags unless missing, publishes state and rebuild position to the
  // IPC page, and on a change lights the LED and records the event. Change code: 0 no
  // change, 1 same activeness, 2 became active, 3 became inactive.
  uint8_t update_state(int32_t hint);
  uint8_t join_dg(int32_t dg, bool rebuild);
  uint8_t leave_dg();
  // kvapi::PhysicalDriveMarker: 0 or a change code; -1 when the precondition fails; -2 for
  // an unknown marker.
  int set_marker(int32_t marker);
  uint8_t clear_rebuild();
  // PDF_LOCATING set or cleared; the state stays (the LED is the caller's).
  void mark_locating(bool on);
  void set_rebuild_pos(uint64_t pos);
  bool mark_rebuild_if_inactive();
  // do_reset / do_disable retried while busy (three calls in all); a drive that keeps
  // failing is removed (hot_remove). 0 for a missing drive.
  int reset();
  int disable();
  // The drive's controller disabled (do_disable, once) so that it moves no data for the
  // commands it holds, and the kernels told so (`pd_fenced`): only then may they give back
  // the member commands they gave up on it. A refusal is returned and nothing is told,
  // unless `gone`: the drive has left the bus (a removal notice), so it moves nothing
  // whether or not its controller answers, and the kernels are told in any case (behind
  // doorbell forwarding they never see it read all ones).
  int fence(bool gone = false);
  int flush();
  int read_metadata(int block, void* buffer, uint64_t length);
  // 0 when the drive's metadata matches the running configuration (or the drive carries
  // none); -22 otherwise, the drive taken offline where the metadata is foreign or
  // unreadable. A header that reads as zeros is no metadata yet (a first header not yet
  // flushed, or a drive deallocated whole): -22, and offline only for a group's member.
  // `newer`, when given, gets the stored configuration when it is a newer save of this
  // configuration than `epoch` (a save whose file write failed), else is left empty.
  int check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low, kvapi::KavriConfig* newer = nullptr);
  // Zeros over the drive's metadata area, flushed to its media. 0; -22 for an area
  // beyond the byte range; the write's or the flush's negative code. 0 for a drive that is
  // not good (nothing written).
  int wipe_metadata();
  int sed_unlock();
  int get_numa_node();

  // The drive's LED address, from its own fields: slot key (-1 while no slot location is
  // known), controller location, device path and state. What the LED manager is handed.
  PdLedInfo get_led_target() const;
  // An id the driver handed out indexes the IPC page's and the queue-pair table's
  // per-instance arrays: true when it is inside them; otherwise logs it and returns false
  // (the caller gives the id back and leaves the drive missing).
  bool instance_fits(int64_t id) const;

  // Writes `length` bytes of `buffer` as metadata block `block` (KAVRI_META_HEADER or
  // KAVRI_META_CONFIG). 0 without writing on a drive flagged PDF_NO_METADATA; -132 for a
  // length above the block's limit; -22 for a block index outside the table or an area
  // beyond the 64-bit byte range; else write_at's result.
  int write_metadata(int block, const void* buffer, uint64_t length);
  // Writes `length` bytes at byte `offset` of the drive through internal_io. 0 for a
  // zero length (nothing written); -132 when the length exceeds the whole capacity
  // (sector_num * 512); else internal_io's result.
  int write_at(const void* buffer, uint64_t offset, uint64_t length);

  // Members, read directly by the service (under its lock).
  std::shared_ptr<KavriWinHandle> handle;  // the RAID kernel driver
  std::shared_ptr<DMASpace> dma;           // queue memory and the doorbell page
  std::shared_ptr<GPUDevice> gpu;          // maps the doorbell registers for the GPU
  std::shared_ptr<LedControl> led;         // slot LED control; none: no LED calls
  IPCPage* ipc = nullptr;                  // per-instance state and rebuild position
  int32_t pd_type = 0;                     // kvapi::PhysicalDriveType
  std::string guid;                        // key of the service's map
  std::string devpath;                     // empty until the type's set-up fills it
  int32_t slot = -1;                       // slot number from the LED manager
  int32_t dg_id = -1;                      // -1: in no drive group
  int32_t pd_id = 0;                       // 0..31, "PD{}" in logs
  int32_t instance = -1;                   // id inside the driver; -1 while it has none
  uint64_t slot_location = 0xFFFFFFFF;     // packed PCI location of the slot; none yet
  std::string model;
  uint64_t sector_num = 0;                 // usable 512-byte sectors, a multiple of 8
  int32_t nrq = 0;                         // I/O queues
  int32_t qlen = 0;                        // log2 of the entries of each I/O queue
  int32_t lba_shift = 0;                   // log2 of the sector size
  uint32_t flags = 0;                      // kvapi::PhysicalDriveFlag bits
  int32_t state = kvapi::PDS_UNKNOWN;      // kvapi::PhysicalDriveState
  uint64_t rebuild_pos = 0;
  std::string sed_key;
  uint32_t timeout_ms = 0;
  uint64_t uuid = 0;
  bool dblfw = false;                      // doorbell forwarding in use
  bool dblfw_forced = false;               // queues come from host memory
  uint64_t restricted_nr_sects = 0;        // non-zero: caps sector_num
  uint64_t ctrl_location = 0;              // packed PCI location of the controller
  uint8_t smart[512] = {};                 // last SMART / health log page
  bool smart_valid = false;
  int16_t temperature = 0;                 // degrees Celsius

 protected:
  // The volatile write cache of the NVMe namespace at `devpath`, for the drive types that
  // reach one by path; `support` holds the namespace's optional-command flags. get: 0 and
  // off when there is no cache. set: -129 without a cache; a 0 written marks PDF_VWC_OFF.
  int path_get_vwc(uint64_t support, uint8_t* enabled);
  int path_set_vwc(uint64_t support, uint8_t enabled);

  // The part of construction every drive type shares: the shared objects, and the
  // identity, flags and positions of the stored record. PDF_DBLFWD survives only on
  // NVMe-over-PCIe drives.
  KavriPhysicalDrive(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<DMASpace> dma,
                     std::shared_ptr<GPUDevice> gpu, std::shared_ptr<LedControl> led, IPCPage* ipc,
                     const kvapi::PhysicalDriveConfig& cfg);
};

// Builds the drive of a stored record by its type; the drive is returned even when its
// set-up failed (then it is missing). None for a type that names no drive class.
std::unique_ptr<KavriPhysicalDrive> create_physical_drive(std::shared_ptr<KavriWinHandle> handle,
                                                          std::shared_ptr<DMASpace> dma,
                                                          std::shared_ptr<GPUDevice> gpu,
                                                          std::shared_ptr<LedControl> led, IPCPage* ipc,
                                                          const kvapi::PhysicalDriveConfig& cfg);

// The device path and drive type of an identifier a user gave. `inventory` may be null:
// one is then built. 0, or a negative code.
int resolve_pd_guid(const std::string& id, std::string* path, uint32_t* pd_type, const NvmeInventory* inventory);

}  // namespace kavri
