/*
 * Creates, deletes and reports physical drives for the RPC service. Creation has two stages: a
 * loop checks the requested devices one by one and reserves a configuration record for each that
 * passes, then a task per reserved record opens the drive, puts it in `pds` and saves it, with
 * `task_mutex` guarding what the tasks share. Deletion runs in reverse: drives leave memory and
 * the record, the configuration is saved, and their metadata is wiped last. Both adjust
 * `pd_io_queue_count`, the queue count common to the drives, and both leave saving to the
 * replacement while `replacing_` is set. The queries read the same maps under `service_lock`.
 */
#include "kavriserver/service/pd_rpcs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/nvme_binding.h"
#include "kavriserver/platform/nvme_inventory.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/request_checks.h"
#include "kavriserver/service/task_group.h"
#include "kavriserver/service/text_util.h"
#include "kavriserver/storage/physical_drive.h"
#include "port/win32.h"

namespace kavri {

namespace {

constexpr uint64_t kEventPdCreated = 10007;
constexpr uint64_t kEventPdDeleted = 10008;
// Starting value of the minimum in smallest_queue_count, and so also its answer when no drive is
// left to count.
constexpr uint32_t kMaxQueueCount = 65;

// Reads an unsigned little-endian number: bytes 0x34 0x12 give 0x1234. Each byte is widened to 64
// bits before the shift, because a promoted int could not hold the upper bytes. `bytes` must not
// exceed 8, and the caller keeps offset + bytes inside the page.
uint64_t le(const uint8_t* page, size_t offset, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{page[offset + i]} << (8 * i);
  return value;
}

// The exponent is reported by the device, so it can be 64 or more, where the shift would be
// undefined; such a value is spelled out instead. 12 gives "4096", 70 gives "2^70".
std::string power_of_two(uint32_t exponent) {
  return exponent < 64 ? std::to_string(uint64_t{1} << exponent) : "2^" + std::to_string(exponent);
}

// Identifiers whose "path" names no disk: nothing to ask the storage stack about.
bool names_a_disk(uint32_t pd_type) { return pd_type != kvapi::PDT_FAKE && pd_type != kvapi::PDT_NVME_FABRIC_NS; }

// The storage stack's number of the disk at `path`; false when the path does not open as a
// disk. Two identifiers of one disk (its WWID and "kavri.blk:" with one of its paths) give
// the same number.
bool disk_number(const std::string& path, uint64_t* number) {
  if (path.empty()) return false;
  // Sharing both read and write lets the open succeed while others have the disk open for writing.
  HANDLE disk =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) return false;
  STORAGE_DEVICE_NUMBER device{};
  DWORD returned = 0;
  // An answer shorter than the structure counts as a failure, so a half-filled number is never
  // compared.
  const bool got = DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &device, sizeof(device),
                                   &returned, nullptr) != FALSE &&
                   returned >= sizeof(device);
  CloseHandle(disk);
  // On failure `*number` keeps its old value. On success the device type fills the upper 32 bits,
  // since a device number is unique only within its type: type 7, number 2 becomes 0x700000002.
  if (!got) return false;
  *number = uint64_t{device.DeviceType} << 32 | device.DeviceNumber;
  return true;
}

// A failed entry of a creation: logged, and its text and code in the result.
void fail_entry(kvapi::PhysicalDriveCreateResult& result, grpc::StatusCode code, const std::string& text) {
  spdlog::warn("PDCreate: {}", log_safe(text));
  result.set_code(static_cast<int32_t>(code));
  result.set_error_message(text);
}

// The fields PhysicalDriveAbstract and PhysicalDriveInfo share.
template <class Message>
void fill_common(KavriPhysicalDrive& pd, const KavriDriveGroup* dg, int16_t progress_dg, Message* out) {
  // All bits set stands for "no position"; 0 would not do, as it is a valid position. It is used
  // when the caller passes no group.
  constexpr uint64_t kNone = ~uint64_t{0};
  out->set_slot_id(pd.slot);
  out->set_pd_id(pd.pd_id);
  out->set_dg_id(pd.dg_id);
  out->set_guid(pd.guid);
  out->set_model(pd.model);
  out->set_sector_num(pd.sector_num);
  out->set_state(static_cast<kvapi::PhysicalDriveState>(pd.state));
  out->set_rebuild_cur_pos(pd.rebuild_pos);
  // This is the one group number the caller read from the shared block, the same for each drive in
  // a reply, and not necessarily the group this drive belongs to.
  out->set_rebuilding_dg_id(progress_dg);
  out->set_dg_state(dg != nullptr ? static_cast<kvapi::DriveGroupState>(dg->state) : kvapi::DGS_UNKNOWN);
  out->set_sync_cur_pos(dg != nullptr ? dg->sync_pos : kNone);
  out->set_sync_end_pos(dg != nullptr ? dg->sync_end_pos() : kNone);
  out->set_devpath(pd.devpath);
  // The rebuild ends at the number of sectors the group needs from a drive, which is not taken
  // from the drive's own `sector_num`.
  out->set_rebuild_end_pos(dg != nullptr ? dg->pd_required_sects() : kNone);
  out->set_numa_node(pd.get_numa_node());
  out->set_uuid(pd.uuid);
}

}  // namespace

// Returns an empty string when the controller is acceptable, otherwise the first reason against
// it, worded to follow the device name in the caller's message.
std::string check_nvme_caps(const NvmeCtrlCaps& caps) {
  // With an unknown queue length none of the limits below is applied and the controller passes.
  if (caps.queue_len == kNvmeCapsUnknownQueueLen) return {};
  // MDTS is a power of two in units of the controller's minimum page size, and 0 means no limit,
  // so 0 passes. A value of 4 (16 pages) is refused, 5 (32 pages) is the smallest limit accepted.
  if (caps.mdts >= 1 && caps.mdts <= 4) return "MDTS is too small: " + power_of_two(caps.mdts) + " pages";
  // MPSMIN 0 means a minimum page of 4 KiB; a higher value would rule out 4 KiB pages.
  if (caps.mpsmin != 0) return "MPSMIN is not supported: " + std::to_string(caps.mpsmin);
  if (caps.queue_len < 256) return "queue len is too small: " + std::to_string(caps.queue_len);
  // The shift is the exponent of the block size: 9 is 512 bytes, 12 is 4096 bytes.
  if (caps.lba_shift != 9 && caps.lba_shift != 12) return "LBA size is not supported: " + power_of_two(caps.lba_shift);
  return {};
}

// Copies the NVMe SMART / Health log page into the reply. `page` must hold at least 232 bytes, as
// the last field read is the four bytes at 228.
void fill_smart_log(const uint8_t* page, int16_t temperature, kvapi::NVMeSMARTLog* log) {
  log->set_critical_warning(page[0]);
  // The temperature comes from the caller, not from bytes 1 and 2 of the page. The cast keeps the
  // 16-bit pattern, so -1 would be sent as 65535.
  log->set_temperature(static_cast<uint16_t>(temperature));
  log->set_available_spare(page[3]);
  log->set_spare_thresh(page[4]);
  log->set_percent_used(page[5]);
  log->set_endurance_group_critical_warning_summary(page[6]);
  // From here to offset 191 the counters are 16 bytes wide, which no protobuf integer can hold, so
  // each is sent as a low and a high half of 8 bytes.
  log->set_data_units_read_low(le(page, 32, 8));
  log->set_data_units_read_high(le(page, 40, 8));
  log->set_data_units_written_low(le(page, 48, 8));
  log->set_data_units_written_high(le(page, 56, 8));
  log->set_host_reads_low(le(page, 64, 8));
  log->set_host_reads_high(le(page, 72, 8));
  log->set_host_writes_low(le(page, 80, 8));
  log->set_host_writes_high(le(page, 88, 8));
  log->set_controller_busy_time_low(le(page, 96, 8));
  log->set_controller_busy_time_high(le(page, 104, 8));
  log->set_power_cycles_low(le(page, 112, 8));
  log->set_power_cycles_high(le(page, 120, 8));
  log->set_power_on_hours_low(le(page, 128, 8));
  log->set_power_on_hours_high(le(page, 136, 8));
  log->set_unsafe_shutdown_low(le(page, 144, 8));
  log->set_unsafe_shutdown_high(le(page, 152, 8));
  log->set_media_errors_low(le(page, 160, 8));
  log->set_media_errors_high(le(page, 168, 8));
  log->set_number_of_error_log_entries_low(le(page, 176, 8));
  log->set_number_of_error_log_entries_high(le(page, 184, 8));
  log->set_warning_composite_temperature_time(static_cast<uint32_t>(le(page, 192, 4)));
  log->set_critical_composite_temperature_time(static_cast<uint32_t>(le(page, 196, 4)));
  // The offset jumps from 200 to 216 because the eight 2-byte temperature sensor readings between
  // them are not reported.
  log->set_thermal_temperature_1_transition_count(static_cast<uint32_t>(le(page, 216, 4)));
  log->set_thermal_temperature_2_transition_count(static_cast<uint32_t>(le(page, 220, 4)));
  log->set_thermal_temperature_1_total_time(static_cast<uint32_t>(le(page, 224, 4)));
  log->set_thermal_temperature_2_total_time(static_cast<uint32_t>(le(page, 228, 4)));
}

// The set is ordered, so -1, which stands for a spare open to all groups, comes first: {-1, 3}
// gives "global, 3". An empty set gives an empty string.
std::string hotspare_text(const std::set<int32_t>& dg_ids) {
  std::string text;
  for (int32_t id : dg_ids) {
    if (!text.empty()) text += ", ";
    text += id == -1 ? std::string("global") : std::to_string(id);
  }
  return text;
}

// ---- Shared by creation and deletion ----------------------------------------------------

bool KavriService::any_dg_holds_vd() const {
  // Creation and deletion both ask this before they change `pd_io_queue_count`; a single virtual
  // drive in one group is enough to freeze it.
  for (const auto& [dg_id, dg] : dgs) {
    if (!dg->vds.empty()) return true;
  }
  return false;
}

// `except` is the drive about to be deleted, which is still in `pds` when this is asked. Missing
// drives do not count either. With counts 16 and 32, leaving out the first gives 32.
uint32_t KavriService::smallest_queue_count(const KavriPhysicalDrive* except) const {
  uint32_t smallest = kMaxQueueCount;
  for (const auto& [guid, pd] : pds) {
    if (pd.get() == except || pd->state == kvapi::PDS_MISSING) continue;
    smallest = std::min(smallest, static_cast<uint32_t>(pd->nrq));
  }
  return smallest;
}

// ---- PhysicalDriveCreate --------------------------------------------------------------------

// A client's `replace` is not trusted: the method always locks and asks whether the disk is
// in use. Only the replacement of a failed drive skips both, through create_pds_lock_held.
grpc::Status KavriService::PhysicalDriveCreate(grpc::ServerContext*, const kvapi::PhysicalDriveCreateRequest* req,
                                               kvapi::PhysicalDriveCreateReply* rep) {
  // The request is checked before the lock is taken, so a malformed one is refused without waiting
  // for a running operation.
  if (auto refused = refuse_request("PDCreate: ", request_refusal(*req))) return *refused;
  std::lock_guard<std::mutex> lock(service_lock);
  return create_pds(*req, rep, /*busy_test=*/true);
}

// The caller must already hold `service_lock`. std::mutex is not recursive, so going through
// PhysicalDriveCreate from there would deadlock.
grpc::Status KavriService::create_pds_lock_held(const kvapi::PhysicalDriveCreateRequest& req,
                                                kvapi::PhysicalDriveCreateReply* rep) {
  return create_pds(req, rep, /*busy_test=*/false);
}

// A failing entry gets its own code and text and the loop moves on, so the call returns OK even if
// no drive was created. Only the state gate fails the call as a whole. Results keep the order of
// the request.
grpc::Status KavriService::create_pds(const kvapi::PhysicalDriveCreateRequest& req,
                                      kvapi::PhysicalDriveCreateReply* rep, bool busy_test) {
  const std::set<std::string> system_ids = get_system_disk_ids();
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  NvmeInventory inventory;
  list_disk_info(&inventory);  // a failed enumeration only leaves identifiers unresolved

  // The disks of the managed drives, by number: another name of one of them is refused.
  std::set<uint64_t> managed_disks;
  // No task has been added yet, so `pds` is read here without `task_mutex`.
  for (const auto& [guid, pd] : pds) {
    uint64_t number = 0;
    // A managed drive whose path cannot be opened adds no number; it is then recognised only by
    // its identifier, in the lookup in `pds` further down.
    if (names_a_disk(static_cast<uint32_t>(pd->pd_type)) && disk_number(pd->devpath, &number)) {
      managed_disks.insert(number);
    }
  }

  std::set<std::string> handled;
  std::set<uint64_t> handled_disks;
  // Guards `pds`, the configuration record, `pd_io_queue_count` and `erased`. The loop takes it as
  // well, since tasks may be running while later entries are still being checked.
  std::mutex task_mutex;
  uint32_t creation_timeout = 0;
  bool erased = false;  // a task erased its record again; guarded by task_mutex
  // Written by this loop and by the tasks (each its own entry); copied into the reply once
  // every task has ended.
  std::vector<kvapi::PhysicalDriveCreateResult> results(static_cast<size_t>(req.nvme_devs_size()));
  // The tasks hold references to `task_mutex`, `erased` and elements of `results`. The vector
  // therefore has its full size from the start and must not grow, and this function must not
  // return before the wait below.
  TaskGroup tasks;
  for (int i = 0; i < req.nvme_devs_size(); ++i) {
    kvapi::PhysicalDriveCreateResult& result = results[static_cast<size_t>(i)];
    const std::string entry = rtrim_copy(req.nvme_devs(i));
    // Stays -1 for an entry that fails; only a task that succeeds replaces it.
    result.set_pd_id(-1);
    result.set_reqname(entry);
    if (const std::string refusal = device_id_refusal(entry); !refusal.empty()) {
      fail_entry(result, grpc::StatusCode::INVALID_ARGUMENT, refusal);
      continue;
    }

    std::string id, path;
    uint32_t pd_type = 0;
    // An entry is either a device path, from which the identifier is probed, or an identifier,
    // from which the path is resolved. Either way `id`, `path` and `pd_type` are set afterwards.
    if (is_win32_device_path(entry)) {
      path = entry;
      if (probe_disk_path(path, &id, &pd_type) < 0) {
        fail_entry(result, grpc::StatusCode::NOT_FOUND, "Invalid device path " + client_value(entry));
        continue;
      }
    } else {
      id = entry;
      if (resolve_pd_guid(id, &path, &pd_type, &inventory) < 0) {
        fail_entry(result, grpc::StatusCode::NOT_FOUND, "Invalid GUID " + client_value(entry));
        continue;
      }
    }
    result.set_guid(id);

    uint64_t disk = 0;
    const bool has_disk = names_a_disk(pd_type) && disk_number(path, &disk);
    // Both inserts are made before the test, so a repeated identifier cannot keep its disk number
    // from being recorded. Entries refused further down stay in the sets too: naming a busy disk
    // twice gives "busy" once and "duplicated operation" once.
    const bool repeated = !handled.insert(id).second;
    const bool repeated_disk = has_disk && !handled_disks.insert(disk).second;
    if (repeated || repeated_disk) {
      fail_entry(result, grpc::StatusCode::FAILED_PRECONDITION,
                 "Device " + client_value(id) + " is being created (duplicated operation).");
      continue;
    }
    if (system_ids.count(id) != 0) {
      fail_entry(result, grpc::StatusCode::FAILED_PRECONDITION, "Device " + client_value(id) + " is used by rootfs.");
      continue;
    }
    // A fake or fabric-namespace identifier names no disk that a volume could be on (and
    // the storage stack counts a disk it cannot open as in use).
    if (busy_test && names_a_disk(pd_type) && is_disk_in_use(path, pd_type)) {
      fail_entry(result, grpc::StatusCode::FAILED_PRECONDITION, "Device " + client_value(id) + " is busy");
      continue;
    }
    if (pd_type == kvapi::PDT_NVME_PCI) {
      std::string nqn, model, serial, firmware, transport;
      uint64_t capacity = 0;
      NvmeCtrlCaps caps;
      // A controller that cannot be queried is refused here, unlike one that answers but leaves
      // its queue length unknown, which check_nvme_caps lets pass.
      if (kavri_os_nvme_get_info(path, &nqn, &model, &serial, &firmware, &capacity, &transport, &caps) != 0) {
        fail_entry(result, grpc::StatusCode::FAILED_PRECONDITION, "Can not get device info for " + client_value(path));
        continue;
      }
      const std::string reason = check_nvme_caps(caps);
      if (!reason.empty()) {
        fail_entry(result, grpc::StatusCode::FAILED_PRECONDITION, "nvme " + client_value(path) + " " + reason);
        continue;
      }
      creation_timeout = caps.timeout_ms;
    }

    // The test for an existing drive and the reservation of its record form one step under the
    // lock, because finishing tasks change both `pds` and the record. The lock is released before
    // a failure is reported, as the result belongs to this entry alone.
    std::unique_lock<std::mutex> guard(task_mutex);
    if (pds.count(id) != 0 || (has_disk && managed_disks.count(disk) != 0)) {
      guard.unlock();
      fail_entry(result, grpc::StatusCode::ALREADY_EXISTS, "Device " + client_value(id) + " has already been created");
      continue;
    }
    if (creation_timeout == 0) creation_timeout = kPdCreateTimeoutMs;
    uint32_t flags = 0;
    if (req.door_bell_forward()) flags |= kvapi::PDF_DBLFWD;
    if (req.no_metadata()) flags |= kvapi::PDF_NO_METADATA;
    // An entry without a wanted id asks for the lowest free one.
    const int32_t wanted = i < req.pd_ids_size() ? req.pd_ids(i) : -1;
    // Reserves the drive number and its record before the drive is opened; the task finds the
    // record by that number. The size limit is divided by 512 and the remainder dropped, so 1000
    // becomes 1.
    const int pd_id = config->add_pd(id, static_cast<int>(pd_type), flags, wanted, creation_timeout,
                                     req.restricted_size() / 512, req.uuid());
    guard.unlock();
    // Must come before the general test for negative values, or a number already taken would be
    // reported as too many drives.
    if (pd_id == -16) {
      fail_entry(result, grpc::StatusCode::ALREADY_EXISTS, "PD" + std::to_string(wanted) + " already exists");
      continue;
    }
    if (pd_id < 0) {
      fail_entry(result, grpc::StatusCode::RESOURCE_EXHAUSTED,
                 "Exceed max PD number: " + std::to_string(kMaxPhysicalDrives));
      continue;
    }
    // `pd_id` and `id` end with this pass of the loop and are captured by value. `result` is bound
    // to the vector element, which outlives the task.
    tasks.add([this, pd_id, id, &task_mutex, &result, &erased] {
      return pd_create_task(pd_id, id, task_mutex, result, erased);
    });
  }
  tasks.wait();
  // Another task's save may have stored a record that was erased afterwards; the next start
  // would look for that drive.
  if (erased && !replacing_) {
    // A failure here is only logged, since the results of the entries are already settled and no
    // longer depend on this write.
    if (const int written = config->write(pds); written != 0) {
      spdlog::error("CreatePD: the configuration file {} still names a drive whose creation failed (error {}): "
                    "the next saved change takes it out, a start before that brings it back as a drive (delete it "
                    "then); free room on the server's root",
                    kavri_conf_path(), -written);
    }
  }
  for (auto& result : results) *rep->add_pds() = std::move(result);
  return grpc::Status::OK;
}

// Opens the drive for a reserved record and then either takes it into service or gives the record
// up. The return value is 0 in both cases; the outcome is in `result` and `erased`.
int KavriService::pd_create_task(int32_t pd_id, const std::string& guid, std::mutex& task_mutex,
                                 kvapi::PhysicalDriveCreateResult& result, bool& erased) {
  kvapi::PhysicalDriveConfig record;
  {
    // The record is copied because other tasks can add or erase records as soon as the lock is
    // released.
    std::lock_guard<std::mutex> guard(task_mutex);
    const auto& records = config->record().pd_map_v3();
    const auto found = records.find(pd_id);
    if (found != records.end()) record = found->second;
  }
  // Runs without the lock, so a slow device does not hold up the other tasks. Without a factory
  // the pointer is null and the entry fails below like a drive that did not open.
  std::shared_ptr<KavriPhysicalDrive> pd =
      deps.create_physical_drive ? deps.create_physical_drive(*this, record) : nullptr;

  // Held from the checks to the end of the save, so that no other task sees or saves a
  // half-registered drive. give_up releases it early, hence a unique_lock.
  std::unique_lock<std::mutex> guard(task_mutex);
  std::string failure;
  if (!pd || pd->state == kvapi::PDS_MISSING) {
    failure = "Failed to create PD with \"" + client_value(guid) + "\"";
  } else if (static_cast<uint32_t>(pd->nrq) < pd_io_queue_count && any_dg_holds_vd()) {
    // The running kernels serve every drive with the same queue count; with a virtual
    // drive in service it cannot be lowered.
    failure = "Failed to prepare PD: too few io queues " + std::to_string(pd->nrq);
  }
  // The drive is not taken: its record goes, and its controller back to Windows.
  const auto give_up = [&](grpc::StatusCode code, const std::string& text) {
    fail_entry(result, code, text);
    config->erase_pd(pd_id);
    erased = true;
    // The rest touches no shared state, so other tasks need not wait for it. The task's reference
    // to the drive is dropped before the controller is unbound from under it.
    guard.unlock();
    pd.reset();
    // A controller that failed after its binding would stay lost to Windows until the
    // next start.
    std::string bound_path;
    if (record.pd_type() == kvapi::PDT_NVME_PCI && get_devpath_by_nqn(guid, &bound_path, true) == 0) {
      unbind_nvme_by_nqn(guid);
    }
    return 0;
  };
  if (!failure.empty()) return give_up(grpc::StatusCode::FAILED_PRECONDITION, failure);

  const uint32_t queues_before = pd_io_queue_count;
  // The common count follows the weakest drive: at 32, a new drive with 16 queues lowers it to 16,
  // while one with 64 leaves it alone. A lowering with a virtual drive in service was refused
  // above.
  if (static_cast<uint32_t>(pd->nrq) < pd_io_queue_count) pd_io_queue_count = static_cast<uint32_t>(pd->nrq);
  config->save_pd(*pd);
  if (pd->pd_type == kvapi::PDT_NVME_PCI) config->save_pd_slot(*pd);
  // The drive has to be in `pds` before the write, which is handed that map.
  pds.emplace(guid, pd);
  std::set<std::string> metadata_failed;
  // Two outcomes come back: the return value for the save itself, and the set of drives whose own
  // metadata failed. Only this drive's entry in the set counts against it.
  const int written = replacing_ ? 0 : config->write(pds, &metadata_failed);
  if (written != 0 || metadata_failed.count(guid) != 0) {
    pds.erase(guid);
    // Undoes the lowering above. If the count was 32 and this drive brought it to 16, it returns
    // to 32; if the drive had more queues than the count, nothing was changed and the test is
    // false.
    if (pd_io_queue_count == static_cast<uint32_t>(pd->nrq)) pd_io_queue_count = queues_before;
    // Without its own metadata on its media the drive would come back offline.
    if (written == 0) {
      return give_up(grpc::StatusCode::UNAVAILABLE,
                     "PD" + std::to_string(pd_id) +
                         " not created: its metadata could not be written to the drive; check the device and "
                         "try again");
    }
    return give_up(save_failure_code(written),
                   "PD" + std::to_string(pd_id) + " not created: the configuration could not be saved (error " +
                       std::to_string(-written) + ")");
  }
  // Logged after the rollback point, so a drive that is given up leaves no creation event.
  if (event_db) event_db->insert_event(kEventPdCreated, {{"pd_id", std::to_string(pd_id)}});
  guard.unlock();
  result.set_code(0);
  result.set_pd_id(pd_id);
  return 0;
}

// ---- PhysicalDriveDelete --------------------------------------------------------------------

grpc::Status KavriService::PhysicalDriveDelete(grpc::ServerContext*, const kvapi::PhysicalDriveDeleteRequest* req,
                                               kvapi::PhysicalDriveDeleteReply* rep) {
  if (auto refused = refuse_request("DeletePD: ", request_refusal(*req))) return *refused;
  std::lock_guard<std::mutex> lock(service_lock);
  return delete_pds(*req, rep);
}

grpc::Status KavriService::delete_pds_lock_held(const kvapi::PhysicalDriveDeleteRequest& req,
                                                kvapi::PhysicalDriveDeleteReply* rep) {
  return delete_pds(req, rep);
}

// Drives that cannot be deleted are listed in `failed_pds` and the others still go. A failed save
// is different: it puts back each drive taken so far and fails the whole call.
grpc::Status KavriService::delete_pds(const kvapi::PhysicalDriveDeleteRequest& req,
                                      kvapi::PhysicalDriveDeleteReply* rep) {
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  // The drives leave memory and the configuration first; only once that is saved (inside a
  // replacement the replacement saves it at its end) is their metadata wiped, which cannot
  // be taken back.
  const kvapi::KavriConfig before = config->snapshot();
  const HotspareTable spares_before = hotspares;
  const uint32_t queues_before = pd_io_queue_count;
  std::vector<int32_t> deleted;
  // Keeps the drive objects alive once they have left `pds`, either for the wipe or for the way
  // back after a failed save.
  std::vector<std::shared_ptr<KavriPhysicalDrive>> taken;
  {
    // Out of memory and the record; their metadata is wiped below, once the record is saved.
    for (uint32_t requested : req.pd_ids()) {
      const auto id = static_cast<int32_t>(requested);
      const auto fail = [&](grpc::StatusCode code, const std::string& text) {
        spdlog::warn("DeletePD: {}", log_safe(text));
        kvapi::FailedIDStatus* failed = rep->add_failed_pds();
        failed->set_id(requested);
        failed->set_code(static_cast<uint32_t>(code));
        failed->set_error_message(text);
      };
      const std::string name = "PD" + std::to_string(id);
      std::string guid;
      // The number leads to the identifier through the record, and the identifier to the drive in
      // `pds`. A number given twice in one request fails here the second time, its record being
      // gone.
      if (config->get_pd_guid(id, &guid) < 0) {
        fail(grpc::StatusCode::NOT_FOUND, name + " not in kavri config");
        continue;
      }
      const auto found = pds.find(guid);
      if (found == pds.end()) {
        fail(grpc::StatusCode::NOT_FOUND, name + " not in physical_drives");
        continue;
      }
      KavriPhysicalDrive& pd = *found->second;
      // Membership in a group blocks deletion; being a hot spare does not, as the drive is simply
      // taken off the spare table below.
      if ((pd.flags & kvapi::PDF_USED) != 0) {
        fail(grpc::StatusCode::FAILED_PRECONDITION, name + " is still used by DG" + std::to_string(pd.dg_id));
        continue;
      }
      // Only a drive that sets the common count can raise it by leaving: with 16, 32 and 32,
      // deleting the first gives 32. While a virtual drive exists the count stays as it is.
      if (!any_dg_holds_vd() && static_cast<uint32_t>(pd.nrq) == pd_io_queue_count) {
        pd_io_queue_count = smallest_queue_count(&pd);
      }
      hotspares.remove_pd(guid);
      config->erase_pd(id);
      deleted.push_back(id);
      // The pointer is moved out before the map entry is erased, so the drive behind `pd` lives
      // on.
      taken.push_back(std::move(found->second));
      pds.erase(found);
      // Puts the shortened spare table into the record, so that the save below stores both changes
      // together.
      hotspares.save(*config);
    }
  }
  if (!replacing_) {
    RpcOutcome outcome("DeletePD: ");
    if (!save_config(outcome, before)) {
      // Nothing has been wiped at this point, so the drives can return to `pds` as they were,
      // along with the earlier spares and queue count.
      for (auto& pd : taken) pds.emplace(pd->guid, std::move(pd));
      hotspares.restore(spares_before);
      pd_io_queue_count = queues_before;
      return outcome.status();
    }
  }
  {
    TaskGroup tasks;
    for (auto& drive : taken) {
      // Each task takes over the reference held in `taken`; `mutable` is needed to move it on out
      // of the capture.
      tasks.add([drive = std::move(drive)]() mutable { return pd_delete_task(std::move(drive)); });
    }
    tasks.wait();
  }
  // Uses the numbers kept in `deleted`, because the pointers in `taken` have been moved away by
  // now.
  for (int32_t id : deleted) {
    if (event_db) event_db->insert_event(kEventPdDeleted, {{"pd_id", std::to_string(id)}});
  }
  return grpc::Status::OK;
}

// The order matters: the wipe needs the drive still open, and the reference is dropped before the
// controller is unbound. The identifier is copied first because it is needed after the drive
// object is released.
int KavriService::pd_delete_task(std::shared_ptr<KavriPhysicalDrive> pd) {
  const std::string guid = pd->guid;
  pd->wipe_metadata();
  pd.reset();
  // Finds nothing (and only logs) for a drive that is no NVMe controller.
  unbind_nvme_by_nqn(guid);
  return 0;
}

// ---- The queries ------------------------------------------------------------------------------

grpc::Status KavriService::PhysicalDriveList(grpc::ServerContext*, const kvapi::PhysicalDriveListRequest* req,
                                             kvapi::PhysicalDriveListReply* rep) {
  std::lock_guard<std::mutex> lock(service_lock);
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  RpcOutcome outcome("PhysicalDriveList: ");
  // The group number is checked only when neither `all` nor `free` is set, so an unknown group is
  // an error rather than an empty list.
  if (!req->all() && !req->free() && dgs.count(req->dg_id()) == 0) {
    outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << "DG" << req->dg_id() << " not found";
    return outcome.status();
  }
  // Read atomically, as the shared block can change without `service_lock`, and just once, so that
  // all drives in the reply show the same value.
  const int16_t progress = std::atomic_ref<int16_t>(ipc->progress_dg).load();
  for (const auto& [guid, pd] : pds) {
    const bool listed = req->all() || (req->free() && pd->dg_id < 0) || pd->dg_id == req->dg_id();
    if (!listed) continue;
    // A drive outside any group finds nothing here, and fill_common then reports an unknown state
    // and no positions.
    const auto dg = dgs.find(pd->dg_id);
    kvapi::PhysicalDriveAbstract* out = rep->add_physical_drives();
    fill_common(*pd, dg == dgs.end() ? nullptr : dg->second.get(), progress, out);
    out->set_is_locating((pd->flags & kvapi::PDF_LOCATING) != 0);
  }
  return outcome.status();
}

grpc::Status KavriService::PhysicalDriveListID(grpc::ServerContext*, const kvapi::PhysicalDriveListIDRequest*,
                                               kvapi::PhysicalDriveListIDReply* rep) {
  std::lock_guard<std::mutex> lock(service_lock);
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  for (const auto& [guid, pd] : pds) rep->add_pd_ids(static_cast<uint32_t>(pd->pd_id));
  return grpc::Status::OK;
}

grpc::Status KavriService::PhysicalDriveDescribe(grpc::ServerContext*, const kvapi::PhysicalDriveDescribeRequest* req,
                                                 kvapi::PhysicalDriveDescribeReply* rep) {
  std::lock_guard<std::mutex> lock(service_lock);
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  RpcOutcome outcome("PhysicalDriveDescribe: ");
  // A number without a record and a record without a drive in `pds` both end as "not found".
  const auto& records = config->record().pd_map_v3();
  const auto record = records.find(req->pd_id());
  const auto found = record == records.end() ? pds.end() : pds.find(record->second.guid());
  if (found == pds.end()) {
    outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << "PD" << req->pd_id() << " not found";
    return outcome.status();
  }
  KavriPhysicalDrive& pd = *found->second;
  const auto dg = dgs.find(pd.dg_id);
  kvapi::PhysicalDriveInfo* out = rep->mutable_physical_drive();
  fill_common(pd, dg == dgs.end() ? nullptr : dg->second.get(), std::atomic_ref<int16_t>(ipc->progress_dg).load(),
              out);
  std::set<int32_t> spare_for;
  // A return of 0 means the drive is a spare for the groups in the set. Otherwise the attribute is
  // still present, but empty.
  const bool spare = hotspares.get_pd_dgs(pd.guid, &spare_for) == 0;
  (*out->mutable_attrs())["hotspare"] = spare ? hotspare_text(spare_for) : std::string();
  (*out->mutable_attrs())["locating"] = (pd.flags & kvapi::PDF_LOCATING) != 0 ? "true" : "false";
  // Uses the page and temperature held in the drive object; no command is sent to the device from
  // here.
  fill_smart_log(pd.smart, pd.temperature, out->mutable_smart_log());
  return outcome.status();
}

}  // namespace kavri
