// PhysicalDriveEdit (marker, hot-spare role, locate LED of one drive) and
// PhysicalDriveReplace (a failed, offline or missing member swapped for a new device).
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/nvme_binding.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/nvme_inventory.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/locked_call.h"
#include "kavriserver/service/pd_rpcs.h"
#include "kavriserver/service/request_checks.h"
#include "kavriserver/service/text_util.h"
#include "kavriserver/storage/block_drives.h"
#include "kavriserver/led/led_control.h"
#include "kavriserver/storage/physical_drive.h"

namespace kavri {

namespace {

// The sectors a drive of the replacing device will offer: its last 64 MiB kept for the
// metadata unless it carries none, whole 4 KiB blocks; none below 128 MiB, which no drive
// type takes.
uint64_t replacement_sectors(uint64_t bytes, bool reserve) {
  if (bytes < 2 * PD_META_RESERVE) return 0;
  const uint64_t usable = reserve ? bytes - PD_META_RESERVE : bytes;
  return (usable / 512) & ~uint64_t{7};
}

// Identifiers whose "path" names no disk that a volume could be on.
bool names_a_disk(uint32_t pd_type) { return pd_type != kvapi::PDT_FAKE && pd_type != kvapi::PDT_NVME_FABRIC_NS; }

}  // namespace

// ---- PhysicalDriveEdit ----------------------------------------------------------------------

grpc::Status KavriService::PhysicalDriveEdit(grpc::ServerContext*, const kvapi::PhysicalDriveEditRequest* req,
                                             kvapi::PhysicalDriveEditReply*) {
  if (auto refused = refuse_request("PhysicalDriveEdit: ", request_refusal(*req))) return *refused;
  std::lock_guard<std::mutex> lock(service_lock);
  spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", req->pd_id(), log_safe(client_value(req->attr())),
                log_safe(client_value(req->val())));
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  RpcOutcome outcome("PhysicalDriveEdit: ");
  const std::string name = "PD" + std::to_string(req->pd_id());
  std::string guid;
  const auto found = config->get_pd_guid(req->pd_id(), &guid) < 0 ? pds.end() : pds.find(guid);
  if (found == pds.end()) {
    outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kWarn) << name << " not found";
    return outcome.status();
  }
  const std::shared_ptr<KavriPhysicalDrive> pd = found->second;
  const auto refuse_state = [&] {
    outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kWarn)
        << name << " not in valid state: " << pd_state_name(pd->state);
  };

  if (req->attr() == "marker") {
    const int marker = pd_marker_from_name(req->val());
    if (marker == 0) {
      outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn) << "Unknown marker";
      return outcome.status();
    }
    const uint32_t flags_before = pd->flags;
    const uint64_t rebuild_before = pd->rebuild_pos;
    const int change = pd->set_marker(marker);
    if (change < 0) {
      refuse_state();
      return outcome.status();
    }
    // A drive-group id that names no group (a damaged record) counts as none.
    const auto group = pd->dg_id < 0 ? dgs.end() : dgs.find(pd->dg_id);
    if (pd->dg_id >= 0 && group == dgs.end()) spdlog::warn("{}: DG{} not found; handled as in no DG", name, pd->dg_id);
    KavriDriveGroup* dg = change == 0 || group == dgs.end() ? nullptr : group->second.get();
    const kvapi::KavriConfig before = config->snapshot();
    const uint64_t sync_before = dg ? dg->sync_pos : 0;
    const bool restart_before = dg ? dg->sync_restart : false;
    if (dg && change == 2) {
      if (dg->state == kvapi::DGS_RESYNC) {
        dg->sync_pos = 0;
        dg->sync_restart = true;
      }
      config->save_dg(*dg);
    }
    config->save_pd(*pd);
    if (!save_config(outcome, before)) {
      pd->flags = flags_before;
      pd->rebuild_pos = rebuild_before;
      pd->update_state(0);
      if (dg) {
        dg->sync_pos = sync_before;
        dg->sync_restart = restart_before;
      }
      return outcome.status();
    }
    if (!dg) return outcome.status();
    if (change == 2) {
      if (pd->reset() == 0) reinit_pds.push_back(pd);
    } else if (change == 3) {
      unmap_pds.push_back(pd);
    }
    kick_gpu_thread(false);
    return outcome.status();
  }

  if (req->attr() == "hotspare") {
    if (pd->state != kvapi::PDS_UNCONFIGURED_GOOD && pd->state != kvapi::PDS_HOTSPARE) {
      refuse_state();
      return outcome.status();
    }
    std::set<int32_t> roles_before;
    const bool was_spare = hotspares.get_pd_dgs(guid, &roles_before) == 0;
    const kvapi::KavriConfig before = config->snapshot();
    hotspares.remove_pd(guid);
    if (req->val() == "global") {
      hotspares.add_pd(pd, {-1});
    } else if (req->val() != "none" && !req->val().empty()) {  // the empty value: none either
      std::vector<std::string> tokens;
      str_split(req->val(), ", ", tokens);
      std::set<int32_t> dg_ids;
      for (const std::string& token : tokens) {
        if (token.empty()) continue;
        // Base 0: decimal, 0x hexadecimal, leading-0 octal (each token is a whole number by
        // now). A number beyond int32 names no group (it must not wrap onto one).
        const long parsed = std::strtol(token.c_str(), nullptr, 0);
        const auto id = parsed < 0 || parsed > INT32_MAX ? -1 : static_cast<int32_t>(parsed);
        if (id < 0 || dgs.count(id) == 0) {
          spdlog::warn("Invalid DG ID for hotspare: {}", log_safe(token));
          continue;
        }
        dg_ids.insert(id);
      }
      hotspares.add_pd(pd, dg_ids);
    }
    hotspares.save(*config);
    if (!save_config(outcome, before)) {
      hotspares.remove_pd(guid);
      if (was_spare) hotspares.add_pd(pd, roles_before);
    }
    return outcome.status();
  }

  if (req->attr() == "locating") {
    const bool start = req->val() == "start";
    if (!start && req->val() != "stop") {
      outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn) << "Unknown value: " << client_value(req->val());
      return outcome.status();
    }
    const uint32_t flags_before = pd->flags;
    const kvapi::KavriConfig before = config->snapshot();
    pd->mark_locating(start);
    config->save_pd(*pd);
    if (!save_config(outcome, before)) {
      pd->flags = flags_before;
      return outcome.status();
    }
    if (start) {
      spdlog::info("{}: Start locating", name);
      if (led_manager) led_manager->locate_pd(pd->get_led_target());
    } else {
      spdlog::info("{}: Stop locating", name);
      if (led_manager) led_manager->set_pd_state_led(pd->get_led_target());
    }
    return outcome.status();
  }

  outcome.fail(grpc::StatusCode::INVALID_ARGUMENT, RpcLog::kWarn) << "Unknown attribute: " << client_value(req->attr());
  return outcome.status();
}

// ---- PhysicalDriveReplace -------------------------------------------------------------------

// Gated before it takes the lock. The nested deletion and creation take no lock of their
// own, do not ask whether the new disk is in use again, and change the configuration in
// memory only: it is written once, after the new drive joined, so that no written
// configuration ever names a member without its drive record. A replacement that fails
// writes nothing: the record, the spares and the old member are put back as the file still
// has them.
grpc::Status KavriService::PhysicalDriveReplace(grpc::ServerContext*, const kvapi::PhysicalDriveReplaceRequest* req,
                                                kvapi::PhysicalDriveReplaceReply*) {
  const std::string new_dev = rtrim_copy(req->new_dev_id());
  if (auto refused = refuse_request("PDReplace: ", request_refusal(*req))) return *refused;
  if (auto refused = gate_status(need_reboot.load(), initialised.load())) return *refused;
  std::lock_guard<std::mutex> lock(service_lock);
  RpcOutcome outcome("PDReplace: ");
  const int32_t old_id = req->old_pd();
  const std::string old_name = "PD" + std::to_string(old_id);

  // The new device.
  std::string id, path;
  uint32_t type = 0;
  if (is_win32_device_path(new_dev)) {
    path = new_dev;
    if (probe_disk_path(path, &id, &type) < 0) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "Not found device path " << client_value(path);
      return outcome.status();
    }
  } else {
    id = new_dev;
    NvmeInventory inventory;
    if (list_disk_info(&inventory) < 0) {
      outcome.fail(grpc::StatusCode::UNAVAILABLE, RpcLog::kError) << "Failed to scan nvme root";
      return outcome.status();
    }
    if (resolve_pd_guid(id, &path, &type, &inventory) < 0) {
      outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "Not found device guid " << client_value(id);
      return outcome.status();
    }
  }
  if (names_a_disk(type) && is_disk_in_use(path, type)) {
    outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kWarn) << "Device " << client_value(id) << " is busy";
    return outcome.status();
  }

  // The old drive.
  const auto& records = config->record().pd_map_v3();
  const auto record = records.find(old_id);
  const auto found = record == records.end() ? pds.end() : pds.find(record->second.guid());
  if (found == pds.end()) {
    outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kNone) << old_name << " not found";
    return outcome.status();
  }
  std::shared_ptr<KavriPhysicalDrive> old_pd = found->second;
  const std::string old_guid = old_pd->guid;
  spdlog::info("{}: Replace with {}", old_name, log_safe(new_dev));
  if (static_cast<int32_t>(type) != old_pd->pd_type) {
    outcome.fail(grpc::StatusCode::UNAVAILABLE, RpcLog::kError)
        << "New device " << client_value(path) << " type " << pd_type_name(static_cast<int>(type)) << " not match PD"
        << old_pd->pd_id << " type " << pd_type_name(old_pd->pd_type);
    return outcome.status();
  }
  const auto group = old_pd->dg_id < 0 ? dgs.end() : dgs.find(old_pd->dg_id);
  if (group == dgs.end()) {
    outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kNone)
        << "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" desired PD";
    return outcome.status();
  }
  const std::shared_ptr<KavriDriveGroup> dg = group->second;
  if (!dg_state_is_active(dg->state)) {
    outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kNone)
        << "DG" << dg->dg_id << " not active; Replacing PD of it does not make sense.";
    return outcome.status();
  }

  // The new device's size as its drive will have it.
  const bool no_metadata = (old_pd->flags & kvapi::PDF_NO_METADATA) != 0;
  uint64_t sectors = 0;
  switch (type) {
    case kvapi::PDT_NVME_PCI: {
      std::string nqn, model, serial, firmware, transport;
      uint64_t capacity = 0;
      NvmeCtrlCaps caps;
      if (kavri_os_nvme_get_info(path, &nqn, &model, &serial, &firmware, &capacity, &transport, &caps) != 0) {
        outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "Failed to get info of " << client_value(path);
        return outcome.status();
      }
      if (const std::string reason = check_nvme_caps(caps); !reason.empty()) {
        outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
            << "New device " << client_value(new_dev) << " " << reason;
        return outcome.status();
      }
      sectors = replacement_sectors(capacity, !no_metadata);
      break;
    }
    case kvapi::PDT_NVME_FABRIC: {
      NvmeInventory inventory;
      if (list_disk_info(&inventory) < 0) {
        outcome.fail(grpc::StatusCode::UNAVAILABLE, RpcLog::kError) << "Failed to scan nvme root";
        return outcome.status();
      }
      uint64_t bytes = 0;
      bool listed = false;
      if (const auto ns = inventory.ns_ids.find(id); ns != inventory.ns_ids.end()) {
        const auto ctrl = inventory.ctrls.find(ns->second.first);
        if (ctrl != inventory.ctrls.end()) {
          const auto info = ctrl->second.namespaces.find(ns->second.second);
          listed = info != ctrl->second.namespaces.end();
          if (listed) bytes = info->second.size;
        }
      }
      if (!listed) {
        outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "Failed to find " << client_value(path);
        return outcome.status();
      }
      sectors = replacement_sectors(bytes, true);
      break;
    }
    case kvapi::PDT_SCSI:
    case kvapi::PDT_GENERIC_BLK: {
      uint64_t bytes = 0;
      if (get_dev_total_size(path, &bytes) < 0) {
        outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kError) << "Failed to get size of " << client_value(path);
        return outcome.status();
      }
      sectors = replacement_sectors(bytes, true);
      break;
    }
    case kvapi::PDT_FAKE:
      sectors = 2147483648ull;
      break;
    default:
      outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
          << "Unknown new device type " << pd_type_name(static_cast<int>(type));
      return outcome.status();
  }
  const uint64_t required = dg->pd_required_sects();
  if (sectors < required) {
    outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError)
        << client_value(new_dev) << " is too small (" << sectors << " < " << required << ")";
    return outcome.status();
  }
  if (pds.count(id) != 0) {
    outcome.fail(grpc::StatusCode::ALREADY_EXISTS, RpcLog::kError)
        << "New device " << client_value(new_dev) << " has already created";
    return outcome.status();
  }
  if (old_pd->state != kvapi::PDS_FAILED && old_pd->state != kvapi::PDS_OFFLINE &&
      old_pd->state != kvapi::PDS_MISSING) {
    outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kNone)
        << old_name << " not in FAILED|OFFLINE|MISSING state";
    return outcome.status();
  }
  if (get_system_disk_ids().count(id) != 0) {
    outcome.fail(grpc::StatusCode::FAILED_PRECONDITION, RpcLog::kError) << "New device " << client_value(new_dev)
                                                                        << " is used by rootfs.";
    return outcome.status();
  }

  // A file system that cannot take the configuration refuses the call before anything
  // changes.
  if (!config_saveable(outcome)) return outcome.status();

  // What the replacement changes, put back whole when it fails at any step: the stored
  // record (the file still holds it, and no later save may store a half-taken-back one),
  // the spares, the queue count and the group's sync state. The old drive's metadata is
  // never wiped here (a drive that is failed, offline or missing is not written), so the
  // old member is whole on its drive too.
  const kvapi::KavriConfig before = config->snapshot();
  const HotspareTable spares_before = hotspares;
  const uint32_t queues_before = pd_io_queue_count;
  const uint64_t sync_before = dg->sync_pos;
  const uint32_t dg_flags_before = dg->flags;
  const bool restart_before = dg->sync_restart;

  // The replacement.
  const int index = dg->remove_pd(old_pd);
  if (index < 0) {
    spdlog::error("DGReplace: Failed to remove {} from DG{}", old_name, dg->dg_id);
    outcome.fail(grpc::StatusCode::NOT_FOUND, RpcLog::kNone) << "Failed to remove " << old_name << " from DG"
                                                             << dg->dg_id;
    return outcome.status();
  }
  const uint32_t old_flags = old_pd->flags;
  const bool old_dblfw = old_pd->dblfw;
  const uint64_t old_uuid = old_pd->uuid;
  old_pd.reset();

  replacing_ = true;
  kvapi::PhysicalDriveDeleteRequest delete_req;
  delete_req.add_pd_ids(static_cast<uint32_t>(old_id));
  delete_req.set_replace(true);
  kvapi::PhysicalDriveDeleteReply delete_rep;
  const grpc::Status deleted = delete_pds_lock_held(delete_req, &delete_rep);
  grpc::Status failure;
  if (!deleted.ok()) {
    spdlog::error("PDReplace: Failed to delete {}", old_name);
    failure = deleted;
  }

  kvapi::PhysicalDriveCreateReply create_rep;
  if (failure.ok()) {
    kvapi::PhysicalDriveCreateRequest create_req;
    create_req.add_nvme_devs(id);
    create_req.add_pd_ids(old_id);
    create_req.set_door_bell_forward(old_dblfw);
    create_req.set_no_metadata((old_flags & kvapi::PDF_NO_METADATA) != 0);
    create_req.set_uuid(old_uuid);
    create_req.set_replace(true);
    const grpc::Status created = create_pds_lock_held(create_req, &create_rep);
    if (!created.ok() || create_rep.pds_size() == 0) {
      spdlog::error("PDReplace: Unexpected error to create PD with new device {}", log_safe(new_dev));
      failure = created.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN, "") : created;
    } else if (create_rep.pds(0).code() != 0) {
      spdlog::error("PDReplace: Failed to create PD with new device {}", log_safe(new_dev));
      failure =
          grpc::Status(static_cast<grpc::StatusCode>(create_rep.pds(0).code()), create_rep.pds(0).error_message());
    } else if (pds.count(id) == 0) {
      failure = grpc::Status(grpc::StatusCode::UNKNOWN, "Cannot find new created PD" + std::to_string(old_id));
      spdlog::error("PDReplace: {}", log_safe(failure.error_message()));
    }
  }
  replacing_ = false;

  // The new drive, once created, carries the configuration the file holds before the save
  // that names it a member: a power cut after that save finds a valid header on it (older
  // than the file, which a start takes), never a blank or foreign one that would take the
  // new member offline.
  std::shared_ptr<KavriPhysicalDrive> pd = failure.ok() ? pds.at(id) : nullptr;
  if (pd && config->rewrite_metadata({pd}) != 0) {
    failure = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                           old_name + " not replaced: the new drive's metadata could not be written to it; check "
                                      "the device; it is back in DG" +
                               std::to_string(dg->dg_id));
    spdlog::error("PDReplace: {}", failure.error_message());
  }

  if (failure.ok()) {
    dg->insert_pd(pd, index);
    dg->restart_sync_for_new_member();
    config->save_dg(*dg);
    std::set<std::string> metadata_failed;
    const int written = config->write(pds, &metadata_failed);
    if (written == 0) {
      reinit_pds.push_back(pd);
      kick_gpu_thread(false);
      if (metadata_failed.count(id) != 0) {
        outcome.fail(grpc::StatusCode::UNAVAILABLE, RpcLog::kError)
            << old_name << " was replaced in DG" << dg->dg_id
            << " but the new drive's metadata could not be written to it: check the device";
        return outcome.status();
      }
      spdlog::info("{}: Replace with {} successfully", old_name, log_safe(new_dev));
      return outcome.status();
    }
    failure = grpc::Status(save_failure_code(written), old_name + " not replaced: " + save_failure_text(written) +
                                                           "; it is back in DG" + std::to_string(dg->dg_id));
    dg->remove_pd(pd);
  }

  // Recovery: everything as it was before the call, the old drive rebuilt from its stored
  // record as a start would build it.
  spdlog::error("PDReplace: Replace failed, trying to recover previous PD {}", old_guid);
  config->restore(before);
  hotspares.restore(spares_before);
  pd_io_queue_count = queues_before;
  dg->sync_pos = sync_before;
  dg->flags = dg_flags_before;
  dg->sync_restart = restart_before;
  if (pd) {
    // The new drive goes again, its controller back to Windows. It held nothing of the
    // group: the configuration written to it names it nowhere.
    pds.erase(id);
    const bool pci = pd->pd_type == kvapi::PDT_NVME_PCI;
    pd.reset();  // released in the driver before its controller goes back
    if (pci) unbind_nvme_by_nqn(id);
  }
  pds.erase(old_guid);  // gone already, unless its deletion was refused
  kvapi::PhysicalDriveConfig old_record;
  if (const auto stored = before.pd_map_v3().find(old_id); stored != before.pd_map_v3().end()) {
    old_record = stored->second;
  }
  old_record.set_sed_key(config->get_sed_key(old_guid, 0));
  std::shared_ptr<KavriPhysicalDrive> back =
      deps.create_physical_drive ? deps.create_physical_drive(*this, old_record) : nullptr;
  if (!back) {
    // The file still names it: the next start builds it again.
    spdlog::error("PDReplace: Failed to build PD{} again; it is back at the next start of the service", old_id);
    return failure;
  }
  pds[old_guid] = back;
  const auto at = std::clamp<ptrdiff_t>(index, 0, static_cast<ptrdiff_t>(dg->members.size()));
  dg->members.insert(dg->members.begin() + at, back);
  if (back->pd_type == kvapi::PDT_NVME_PCI && ioctl_pd_set_dg_id(handle, old_guid, dg->dg_id) < 0) {
    spdlog::warn(
        "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we don't use this PD "
        "any more");
  }
  if (pd_state_is_active(back->state)) reinit_pds.push_back(back);
  return failure;
}

}  // namespace kavri
