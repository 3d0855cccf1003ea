/*
 * Loads, converts, saves and compares the server's persisted configuration. instance() loads the
 * file once, and load() runs the layout conversion and then the running-version adjustment, saving
 * after each. Saves go through write_impl(), which serialises the record, replaces the file and
 * then, when given a drive map, writes the same bytes to the eligible drives in parallel. saved_
 * keeps the bytes last read from or written to the file, so that rewrite_metadata() can bring
 * drives back in line with it. The free functions near the end compare the file with newer saves
 * found on member drives.
 */
#include "kavriserver/storage/kavri_config.h"

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/platform/files.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/task_group.h"
#include "kavriserver/storage/kavri_version.h"
#include "kavriserver/storage/physical_drive.h"
#include "kavriserver/storage/unique_id.h"

namespace kavri {

namespace {

// Serialises loads also where no program entry created the singleton mutex (tests).
std::mutex load_mutex;
// Guards the pointer only; never held while calling out.
std::mutex instance_mutex;
std::shared_ptr<KavriConfig> the_instance;  // guarded by instance_mutex

// Returns a copy of the pointer taken under the lock, so a caller's configuration stays alive even
// when the shutdown hook empties the_instance meanwhile.
std::shared_ptr<KavriConfig> current_instance() {
  std::lock_guard lock(instance_mutex);
  return the_instance;
}

void set_instance(std::shared_ptr<KavriConfig> config) {
  std::lock_guard lock(instance_mutex);
  the_instance = std::move(config);
}

// Map keys in ascending order: conversions visit records in a fixed order, whatever the
// hash map's iteration order is.
template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

constexpr uint32_t kPdUnhealthy = kvapi::PDF_ERROR | kvapi::PDF_DISABLED | kvapi::PDF_DEGRADED;
constexpr uint32_t kDgNoAdjust = kvapi::DGF_INCONSISTENT | kvapi::DGF_RESCUE | kvapi::DGF_ZERO_INIT;
constexpr uint32_t kDgSyncPending = kvapi::DGF_INIT | kvapi::DGF_RESYNC;
constexpr uint32_t kLegacyTimeoutMs = 120000;

// The drives a save writes the metadata of.
bool carries_metadata(const KavriPhysicalDrive* pd) {
  // The null test comes first because callers pass pd.get() straight from their maps and lists.
  return pd != nullptr && pd->pd_type != kvapi::PDT_FAKE && pd_state_is_good(pd->state) &&
         (pd->flags & kvapi::PDF_NO_METADATA) == 0;
}

}  // namespace

KavriConfig::KavriConfig() : devpath_by_nqn(get_devpath_by_nqn) {}

// Takes the locks in a fixed order: the singleton lock, load_mutex, then instance_mutex briefly
// inside the helpers. A second caller waits for the first one's load and then finds its result. A
// failed load publishes nothing, so the next call tries again from the file.
std::shared_ptr<KavriConfig> KavriConfig::instance() {
  SingletonLock singleton;
  std::lock_guard load_lock(load_mutex);
  if (std::shared_ptr<KavriConfig> config = current_instance()) return config;

  const int64_t running_version = get_running_version();
  if (running_version < 0) return nullptr;

  auto config = std::make_shared<KavriConfig>();
  if (!config->load(running_version)) return nullptr;
  // Published only after load() has succeeded, so no caller can get a half-converted record.
  set_instance(config);
  add_shutdown_hook([] { set_instance(nullptr); });
  spdlog::info("Config UUID: {}", config->uuid_string());
  return config;
}

bool KavriConfig::load(int64_t running_version) {
  const std::string path = kavri_conf_path();
  std::string content;
  const int read = read_whole_file(path, &content, false);
  // -2 means the file does not exist, which is a valid first start. Other errors must end the load
  // here: going on would replace a configuration that exists but could not be read with a new,
  // empty one.
  if (read != 0 && read != -2) {
    spdlog::error("Failed to open config file {}: {}", path, std::strerror(-read));
    return false;
  }

  // Empty content needs its own test because protobuf parses zero bytes successfully as a message
  // of defaults. It would then pass for a version 0 record and go through the conversion.
  if (read == -2 || content.empty()) {
    record_.Clear();
    record_.set_config_ver(KAVRI_CONFIG_VER);
    record_.set_kavri_ver(static_cast<uint64_t>(running_version));
    record_.set_config_epoch(0);
    record_.set_uuid_low(random_u64());
    record_.set_uuid_high(random_u64());
    // Expected at a first start; otherwise the drives' metadata names another configuration
    // and the groups on them are not brought back: the operator has to know.
    spdlog::warn("Configuration file {} is {}: starting a new, empty configuration with UUID {}", path,
                 read == -2 ? "missing" : "empty", uuid_string());
    write();
    return true;
  }

  if (!record_.ParseFromString(content)) {
    spdlog::error("Invalid Kavri config file: {}", path);
    return false;
  }
  // Kept before any conversion, since these are the bytes the file holds now. Only a successful
  // file write replaces them. The move empties content, which is not read again.
  saved_ = std::move(content);

  // The new version is stamped after the conversion because upgrade_config() reads config_ver to
  // choose its steps. Stamped first, the record would skip all of them.
  if (record_.config_ver() < KAVRI_CONFIG_VER) {
    spdlog::info("Detected config of previous version; upgrade config...");
    upgrade_config();
    record_.set_config_ver(KAVRI_CONFIG_VER);
    write();
    spdlog::info("KAVRI config upgrade done");
  } else if (record_.config_ver() > KAVRI_CONFIG_VER) {
    spdlog::error("Detected config of newer version; abort...");
    return false;
  }
  if (record_.uuid_low() == 0 && record_.uuid_high() == 0) {
    // Also after a conversion, whose older layout may carry none. Saved at once: a UUID
    // drawn anew at every start would match no drive's metadata.
    record_.set_uuid_low(random_u64());
    record_.set_uuid_high(random_u64());
    spdlog::info("Config without UUID; new UUID {}", uuid_string());
    write();
  }

  // The cast is sound because instance() has already turned away a negative running version. A
  // record stamped by a newer server is left as it is; its stamp is not lowered.
  if (record_.kavri_ver() < static_cast<uint64_t>(running_version)) {
    spdlog::info("Detected old Kavri version {}; upgrade Kavri version to v{}...",
                 version_string(record_.kavri_ver()), version_string(static_cast<uint64_t>(running_version)));
    upgrade_running_version();
    record_.set_kavri_ver(static_cast<uint64_t>(running_version));
    write();
    spdlog::info("KAVRI running version upgrade done");
  }
  return true;
}

// The steps are cumulative and run oldest first, each guarded by the version found at entry. A
// version 2 record skips the first two blocks and runs the last two; a version 0 record runs all
// four. The order matters, because the last step gives uuids to the drives that the step before it
// puts into pd_map_v3.
bool KavriConfig::upgrade_config() {
  const uint32_t stored_ver = record_.config_ver();
  auto& dgs = *record_.mutable_dg_map();

  if (stored_ver < 1) {
    // Virtual drives tile their group back to back in id order.
    for (const int32_t dg_id : sorted_keys(dgs)) {
      auto& vds = *dgs.find(dg_id)->second.mutable_virtual_drives_map();
      const std::vector<int32_t> vd_ids = sorted_keys(vds);
      for (size_t i = 0; i < vd_ids.size(); ++i) {
        if (vd_ids[i] != static_cast<int32_t>(i)) {
          spdlog::warn("DG{}: virtual-drive ids are not 0..{}; offsets follow their id order", dg_id,
                       vd_ids.size() - 1);
          break;
        }
      }
      // Each drive starts where the one before it ends: sizes of 100, 50 and 25 blocks give
      // offsets 0, 100 and 150. Gaps in the ids do not matter, only their order.
      uint64_t offset = 0;
      for (const int32_t vd_id : vd_ids) {
        kvapi::VirtualDriveConfig& vd = vds.find(vd_id)->second;
        vd.set_block_offset(offset);
        offset += vd.block_num();
      }
    }
  }

  if (stored_ver < 2) {
    for (auto& [dg_id, dg] : dgs) {
      // The field holds dg_id << 16 | vd_id, so 0 would name virtual drive 0 of group 0. -1 stands
      // for no stripe cache.
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_cache_dg_vd_id(-1);
    }
    record_.set_uuid_low(random_u64());
    record_.set_uuid_high(random_u64());
  }

  if (stored_ver < 3) {
    const auto& legacy = record_.pd_map();
    auto& pds = *record_.mutable_pd_map_v3();
    std::set<std::string> moved;
    // Ascending ids make the outcome repeatable when two ids name the same guid: with ids 2 and 5,
    // drive 2 gets the record and 5 is skipped with a warning.
    for (const int32_t pd_id : sorted_keys(record_.pd_id_map())) {
      const std::string& guid = record_.pd_id_map().find(pd_id)->second;
      const auto it = legacy.find(guid);
      // A damaged entry is left behind in pd_map / pd_id_map, which the record keeps.
      if (pd_id < 0 || pd_id > 31) {
        spdlog::warn("Legacy PD{} ({}): id out of range; not converted", pd_id, guid);
        continue;
      }
      if (it == legacy.end()) {
        spdlog::warn("Legacy PD{}: no record for guid {}; not converted", pd_id, guid);
        continue;
      }
      if (!moved.insert(guid).second) {
        spdlog::warn("Legacy PD{}: guid {} already converted; not converted again", pd_id, guid);
        continue;
      }
      // Works on a copy, so the legacy entry stays in pd_map. The id and guid were only map keys
      // or values in the old layout and are now written into the record itself.
      kvapi::PhysicalDriveConfig pd = it->second;
      pd.set_pd_id(pd_id);
      pd.set_guid(guid);
      // This flag makes carries_metadata() false for a drive that has it, so saves leave the
      // metadata area of converted drives untouched.
      pd.set_flags(pd.flags() | kvapi::PDF_NO_METADATA);
      pd.set_pd_type(kvapi::PDT_NVME_PCI);
      pd.set_timeout_ms(kLegacyTimeoutMs);
      pds[pd_id] = std::move(pd);
    }
    for (auto& [dg_id, dg] : dgs) {
      // An initialisation that had already advanced is taken for a background one. With DGF_INIT
      // set, sync_pos 4096 gives DGIT_BACKGROUND and sync_pos 0 gives DGIT_DEFAULT; without
      // DGF_INIT the result is DGIT_DEFAULT whatever the position.
      const bool background = (dg.flags() & kvapi::DGF_INIT) != 0 && dg.sync_pos() != 0;
      dg.set_init_type(background ? kvapi::DGIT_BACKGROUND : kvapi::DGIT_DEFAULT);
    }
  }

  if (stored_ver < 4) {
    auto& pds = *record_.mutable_pd_map_v3();
    for (const int32_t pd_id : sorted_keys(pds)) pds.find(pd_id)->second.set_uuid(make_unique_id(kUniqueIdPd));
    for (const int32_t dg_id : sorted_keys(dgs)) {
      kvapi::DriveGroupConfig& dg = dgs.find(dg_id)->second;
      dg.set_uuid(make_unique_id(kUniqueIdDg));
      auto& vds = *dg.mutable_virtual_drives_map();
      for (const int32_t vd_id : sorted_keys(vds)) vds.find(vd_id)->second.set_uuid(make_unique_id(kUniqueIdVd));
    }
  }
  return true;
}

// Tells whether a group member is healthy by its record and present as an NVMe controller. Both
// are needed before upgrade_running_version() marks a group dirty; a guid without a record counts
// as failed.
bool KavriConfig::member_passes(const std::string& guid) {
  // Records of layouts before 3 are keyed by guid; later ones by id.
  const kvapi::PhysicalDriveConfig* pd = nullptr;
  const auto legacy = record_.pd_map().find(guid);
  if (legacy != record_.pd_map().end()) {
    pd = &legacy->second;
  } else {
    for (const auto& [pd_id, candidate] : record_.pd_map_v3()) {
      if (candidate.guid() == guid) {
        pd = &candidate;
        break;
      }
    }
  }
  if (pd == nullptr) {
    spdlog::warn("No record of member guid: {}", guid);
    return false;
  }
  if (pd->flags() & kPdUnhealthy) return false;
  std::string devpath;
  // Tries the controllers bound to the RAID driver first, then those of the inbox driver, as a
  // member may be under either one. The path itself is not used, only the fact that one was found.
  // With no lookup function set, no member passes.
  if (devpath_by_nqn && (devpath_by_nqn(guid, &devpath, true) == 0 || devpath_by_nqn(guid, &devpath, false) == 0)) {
    return true;
  }
  spdlog::warn("Not found guid: {}", guid);
  return false;
}

bool KavriConfig::upgrade_running_version() {
  // The limit is exclusive: a record stamped exactly 1.2.3-0 is not adjusted.
  if (record_.kavri_ver() >= kRunningVersionAdjustBelow) return true;
  auto& dgs = *record_.mutable_dg_map();
  for (const int32_t dg_id : sorted_keys(dgs)) {
    kvapi::DriveGroupConfig& dg = dgs.find(dg_id)->second;
    if (dg.mode() == kvapi::DGM_RAID0 || (dg.flags() & kDgNoAdjust) != 0) continue;
    // A group with work pending only has its position reset. It is not marked dirty as well,
    // because starting over from 0 already covers the whole group.
    if (dg.flags() & kDgSyncPending) {
      dg.set_sync_pos(0);
      continue;
    }
    bool all_pass = true;
    for (const int32_t index : sorted_keys(dg.physical_drives_map())) {
      // One failing member decides for the group, so the remaining lookups are skipped and the
      // flags stay as they were.
      if (!member_passes(dg.physical_drives_map().find(index)->second)) {
        all_pass = false;
        break;
      }
    }
    if (all_pass) dg.set_flags(dg.flags() | kvapi::DGF_DIRTY);
  }
  return true;
}

// Prints bytes from the least significant up, not the numbers as usually written. With low
// 0x0123456789abcdef and high 0x0011223344556677 the text is efcdab89-6745-2301-7766-554433221100.
std::string KavriConfig::uuid_string() const {
  auto hex = [](uint64_t value, int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) text += fmt::format("{:02x}", (value >> (8 * i)) & 0xFF);
    return text;
  };
  const uint64_t low = record_.uuid_low();
  const uint64_t high = record_.uuid_high();
  return hex(low, 0, 4) + "-" + hex(low, 4, 2) + "-" + hex(low, 6, 2) + "-" + hex(high, 0, 2) + "-" + hex(high, 2, 6);
}

void KavriConfig::restore(const kvapi::KavriConfig& before) {
  // The scheduler's entry stays where it is: taken out, refilled and put back.
  std::unique_ptr<kvapi::CCConfig> cc(record_.has_cc_conf() ? record_.release_cc_conf() : nullptr);
  record_ = before;
  if (cc) {
    *cc = before.cc_conf();
    record_.set_allocated_cc_conf(cc.release());
  }
}

int KavriConfig::rewrite_metadata(const std::vector<std::shared_ptr<KavriPhysicalDrive>>& drives) {
  auto header = std::make_unique<KavriMetaHeader>();
  // Built from saved_, not from the current record, so changes that are not yet in the file do not
  // reach the drives. The division turns 100 ns units into seconds.
  build_meta_header(record_.uuid_low(), record_.uuid_high(), saved_, system_time_100ns() / 10000000, header.get());
  int result = 0;
  for (const auto& pd : drives) {
    if (!carries_metadata(pd.get())) continue;
    const int rc = pd_metadata_durable_write(pd, *header, saved_);
    if (rc != 0) {
      spdlog::error("PD{}: its stored configuration could not be written back: {}", pd->pd_id, rc);
      // Keeps the first failure as the result while the loop goes on, so one bad drive does not
      // leave the others without their metadata.
      if (result == 0) result = rc;
    }
  }
  return result;
}

int KavriConfig::write() { return write_impl(nullptr, nullptr, false); }

int KavriConfig::write(const PdMap& pds, std::set<std::string>* metadata_failed) {
  return write_impl(&pds, metadata_failed, false);
}

int KavriConfig::write_drives_also_unsaved(const PdMap& pds) { return write_impl(&pds, nullptr, true); }

int KavriConfig::write_impl(const PdMap* pds, std::set<std::string>* metadata_failed, bool drives_also_unsaved) {
  // Raised before serialising so that the bytes carry the new number. newer_save_of() relies on
  // this: when the file write fails but the drives are written, their epoch is above the file's.
  record_.set_config_epoch(record_.config_epoch() + 1);
  std::string bytes;
  if (!record_.SerializeToString(&bytes)) {
    spdlog::error("Failed to serialize config");
    return -5;
  }
  const uint64_t limit = kMetaBlocks[KAVRI_META_CONFIG].max_size;
  // Checked before the file is touched, and also for saves without drives. Otherwise the file
  // could hold a configuration that no drive's metadata area can take.
  if (bytes.size() > limit) {
    spdlog::error("The configuration of {} bytes exceeds the drives' metadata area of {} bytes; not saved",
                  bytes.size(), limit);
    return -27;
  }
  const std::string path = kavri_conf_path();
  const int written = write_whole_file(path, bytes);
  if (written < 0) {
    spdlog::error("Failed to write config to file {}", path);
    // An ordinary save stops here, so the drives never get ahead of the file. Only
    // write_drives_also_unsaved() goes on, and the file's error is still returned at the end.
    if (!drives_also_unsaved || pds == nullptr) return written;
  } else {
    // Set only once the file holds these bytes. After a failed write saved_ still matches the old
    // file, which is what rewrite_metadata() has to restore.
    saved_ = bytes;
  }
  if (pds == nullptr) return 0;

  // Shared read-only by the tasks; outlives them (the group below is joined first).
  auto header = std::make_unique<KavriMetaHeader>();
  // Uses bytes rather than saved_, as the two differ when the file write failed and the drives are
  // written all the same.
  build_meta_header(record_.uuid_low(), record_.uuid_high(), bytes, system_time_100ns() / 10000000, header.get());
  const KavriMetaHeader& shared_header = *header;

  // The guids of the drives whose metadata is not known to be on their media.
  std::set<std::string> failed;
  std::mutex failed_mutex;
  {
    // The inner scope ends the group before failed, its mutex, bytes and the header go away, since
    // the tasks hold references to them.
    TaskGroup group;
    for (const auto& entry : *pds) {
      const auto& pd = entry.second;
      if (!carries_metadata(pd.get())) continue;
      // Copies the guid but refers to the set and the mutex, as several tasks may report at the
      // same time.
      const auto note_failure = [&failed, &failed_mutex, guid = pd->guid] {
        std::lock_guard lock(failed_mutex);
        failed.insert(guid);
      };
      try {
        // The shared pointer is captured by value, so the drive stays alive until its task is
        // done. The metadata bytes are shared by reference to avoid a copy for each drive.
        group.add([pd, &shared_header, &bytes, note_failure] {
          const int rc = pd_metadata_durable_write(pd, shared_header, bytes);
          if (rc != 0) note_failure();
          return rc;
        });
      } catch (const std::system_error& e) {
        spdlog::error("PD{}: cannot start its metadata write: {}", pd->pd_id, e.what());
        // A task that could not be started will never report, so the failure is noted here. The
        // loop then goes on with the next drive.
        note_failure();
      }
    }
    try {
      group.wait();
    } catch (const std::exception& e) {
      // The tasks that did not report stay unknown: all of them count as failed.
      spdlog::error("Metadata write failed: {}", e.what());
      for (const auto& entry : *pds) {
        // Inserts the map key where the tasks insert pd->guid, so the drive map has to be keyed by
        // guid for metadata_failed to be consistent.
        if (carries_metadata(entry.second.get())) failed.insert(entry.first);
      }
    }
  }
  if (!failed.empty()) spdlog::error("Failed to write config to the metadata of {} drive(s)", failed.size());
  if (metadata_failed != nullptr) *metadata_failed = std::move(failed);
  // Reports the file's outcome only. Drive failures reach the caller through metadata_failed, so a
  // caller that needs to know about them must pass it.
  return written < 0 ? written : 0;
}

int pd_metadata_durable_write(const std::shared_ptr<KavriPhysicalDrive>& pd, const KavriMetaHeader& header,
                              const std::string& config) {
  int rc = pd_metadata_write_task(pd, header, config);
  // A drive's write cache may be volatile: the metadata is only on the media once flushed.
  if (rc == 0) {
    // Flushes only after both blocks were written. A flush failure counts as a failed write,
    // because the metadata may then be lost with the power.
    rc = pd->flush();
    if (rc != 0) spdlog::error("PD{}: its metadata could not be flushed to the media: {}", pd->pd_id, rc);
  }
  return rc;
}

namespace {

// Whether a drive record shows a member of group `dg_id` in its service: in the group, not
// failed, offline or rebuilding, and not marked for a rebuild on its return.
bool in_service_at_save(const kvapi::PhysicalDriveConfig& record, int32_t dg_id) {
  constexpr uint32_t kOut = kvapi::PDF_ERROR | kvapi::PDF_DISABLED | kvapi::PDF_DEGRADED;
  return record.dg_id() == dg_id && (record.flags() & kvapi::PDF_USED) != 0 && (record.flags() & kOut) == 0 &&
         record.rebuild_pos() != kRebuildMissedWhileOut;
}

// The record of the drive `guid` in `config`, or null.
const kvapi::PhysicalDriveConfig* drive_record(const kvapi::KavriConfig& config, const std::string& guid) {
  const kvapi::PhysicalDriveConfig* found = nullptr;
  // Records are keyed by pd_id, so finding a guid takes a scan. The pointer leads into config and
  // is valid only while that map is unchanged.
  for (const auto& [pd_id, record] : config.pd_map_v3()) {
    if (record.guid() == guid) found = &record;
  }
  return found;
}

// Whether `save` is a save of the configuration `file` holds, made after the file's.
bool newer_save_of(const kvapi::KavriConfig& save, const kvapi::KavriConfig& file) {
  // Epochs can be compared only within one configuration: a drive brought from another one may
  // carry a higher epoch that means nothing here, so both UUID halves must match too.
  return save.config_epoch() > file.config_epoch() && save.uuid_low() == file.uuid_low() &&
         save.uuid_high() == file.uuid_high();
}

}  // namespace

// For each group the file has as running, builds the record a clean stop would have left and
// requires every voting member's save to match it. If the file at epoch 41 has the group dirty,
// members at epoch 42 must hold the same group without DGF_DIRTY and their own drive records
// unchanged. One mismatch is enough to treat the group as not cleanly stopped.
std::set<int32_t> groups_clean_at_stop(const kvapi::KavriConfig& file,
                                       const std::map<std::string, kvapi::KavriConfig>& member_saves) {
  using google::protobuf::util::MessageDifferencer;
  std::set<int32_t> clean;
  for (const auto& [dg_id, dg] : file.dg_map()) {
    if ((dg.flags() & kvapi::DGF_DIRTY) == 0 || (dg.flags() & kvapi::DGF_INCONSISTENT) != 0) continue;
    kvapi::DriveGroupConfig stopped = dg;
    stopped.set_flags(dg.flags() & ~static_cast<uint32_t>(kvapi::DGF_DIRTY));
    int votes = 0;
    bool all_clean = true;
    for (const auto& [index, guid] : dg.physical_drives_map()) {
      const auto save = member_saves.find(guid);
      // A member whose metadata was not read neither confirms nor denies the clean stop.
      if (save == member_saves.end()) continue;
      // A member the file has out of the group's service (failed, offline, rebuilding, or
      // gone while writes went on without it) was not written at the stop: its older save
      // says nothing about how the group stopped.
      const kvapi::PhysicalDriveConfig* in_file = drive_record(file, guid);
      if (in_file != nullptr && !in_service_at_save(*in_file, dg_id)) continue;
      ++votes;
      const kvapi::KavriConfig& newer = save->second;
      const auto group = newer.dg_map().find(dg_id);
      const kvapi::PhysicalDriveConfig* in_save = drive_record(newer, guid);
      // The epoch test also rejects the empty entry that stands for a drive with no newer save,
      // since its epoch is 0. The pointers are tested before they are dereferenced. Comparing
      // whole messages means that any other difference, such as a moved sync position, also denies
      // the clean stop.
      if (!newer_save_of(newer, file) || group == newer.dg_map().end() ||
          !MessageDifferencer::Equals(group->second, stopped) || in_file == nullptr || in_save == nullptr ||
          !MessageDifferencer::Equals(*in_file, *in_save)) {
        all_clean = false;
        break;
      }
    }
    // Without the vote count, a group whose members were all absent or out of service would pass
    // as clean with no evidence.
    if (votes > 0 && all_clean) clean.insert(dg_id);
  }
  return clean;
}

// Picks the newest save first and judges every member by that one alone. With the file at epoch 40
// and saves at 41 and 43, only 43 is consulted, as it knows of departures the save at 41 may
// predate.
std::set<std::string> members_out_in_newer_save(const kvapi::KavriConfig& file,
                                                const std::map<std::string, kvapi::KavriConfig>& member_saves) {
  const kvapi::KavriConfig* newest = nullptr;
  for (const auto& [guid, save] : member_saves) {
    if (newer_save_of(save, file) && (newest == nullptr || save.config_epoch() > newest->config_epoch())) {
      newest = &save;
    }
  }
  std::set<std::string> out;
  if (newest == nullptr) return out;
  for (const auto& [dg_id, dg] : file.dg_map()) {
    for (const auto& [index, guid] : dg.physical_drives_map()) {
      const kvapi::PhysicalDriveConfig* in_file = drive_record(file, guid);
      const kvapi::PhysicalDriveConfig* in_save = drive_record(*newest, guid);
      // A member the file already shows as out needs no report; only a departure the file missed
      // is of interest.
      if (in_file == nullptr || !in_service_at_save(*in_file, dg_id)) continue;
      // A drive whose record is gone from the newer save counts as out too, just like one that is
      // flagged or moved to another group.
      if (in_save == nullptr || !in_service_at_save(*in_save, dg_id)) out.insert(guid);
    }
  }
  return out;
}

// Checks the size before the first write, so a configuration that is too large leaves both blocks
// as they were. A failed header write ends the task before the configuration block is touched.
// Success here does not mean the data is on the media; pd_metadata_durable_write() adds the flush.
int pd_metadata_write_task(const std::shared_ptr<KavriPhysicalDrive>& pd, const KavriMetaHeader& header,
                           const std::string& config) {
  const uint64_t limit = kMetaBlocks[KAVRI_META_CONFIG].max_size;
  if (config.size() > limit) {
    spdlog::error("PD{}: config of {} bytes exceeds the metadata limit of {}; metadata not written", pd->pd_id,
                  config.size(), limit);
    return -132;
  }
  int result = pd->write_metadata(KAVRI_META_HEADER, &header, sizeof(header));
  if (result < 0) {
    spdlog::error("Failed to write meta header to PD{} ", pd->pd_id);
    return result;
  }
  result = pd->write_metadata(KAVRI_META_CONFIG, config.data(), config.size());
  if (result == 0) {
    spdlog::debug("PD{}: metadata updated successfully", pd->pd_id);
  } else {
    spdlog::error("Failed to write config to PD{} ", pd->pd_id);
  }
  return result;
}

}  // namespace kavri
