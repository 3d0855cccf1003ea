// The setters and lookups of the configuration's per-object records. None of them saves:
// the caller (holding the service lock) calls KavriConfig::write afterwards.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "kavriserver/platform/text_conv.h"
#include "kavriserver/service/text_util.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/physical_drive.h"
#include "kavriserver/storage/virtual_drive.h"
#include "kavriserver/storage/unique_id.h"

namespace kavri {

namespace {

// PD ids run from 0 to 31, both for a free id picked here and for one the caller asks for.
constexpr int kMaxPds = 32;
// Rebuild position of a new record. It is all ones and not 0, because 0 is a real position that a
// member can hold.
constexpr uint64_t kNoRebuild = ~uint64_t{0};

}  // namespace

// Returns the id recorded under, or a negative code: -22 for bad input, -28 when all ids are
// taken, -16 when the id belongs to another guid. Every refusal returns before pds[pd_id] can
// create an entry, so a refused call changes nothing. Calling it again with the same guid and id
// refreshes the record and takes the drive out of its group (dg_id -1).
int KavriConfig::add_pd(const std::string& guid, int pd_type, uint32_t flags, int pd_id, uint32_t timeout_ms,
                        uint64_t restricted_nr_sects, uint64_t uuid) {
  if (!is_valid_utf8(guid)) {
    spdlog::error("Cannot record a PD whose guid is not UTF-8");
    return -22;
  }
  auto& pds = *record_.mutable_pd_map_v3();
  if (pd_id == -1) {
    // The loop stops once pd_id is set, so with ids 0, 1 and 3 taken it settles on 2.
    for (int id = 0; id < kMaxPds && pd_id < 0; ++id) {
      if (pds.find(id) == pds.end()) pd_id = id;
    }
    if (pd_id < 0) {
      spdlog::error("No free PD id for {}", log_safe(guid));
      return -28;
    }
  } else if (pd_id < 0 || pd_id >= kMaxPds) {
    spdlog::error("PD{}: id out of range 0..{} for {}", pd_id, kMaxPds - 1, log_safe(guid));
    return -22;
  } else {
    // Overwriting another drive's record would lose that drive at the next start.
    const auto held = pds.find(pd_id);
    if (held != pds.end() && held->second.guid() != guid) {
      spdlog::error("PD{}: id is held by {}; cannot record {}", pd_id, log_safe(held->second.guid()), log_safe(guid));
      return -16;
    }
  }

  kvapi::PhysicalDriveConfig& pd = pds[pd_id];
  // A uuid of 0 asks for a new one, also when the record already exists; a caller refreshing a
  // drive must pass its old uuid to keep it.
  pd.set_uuid(uuid != 0 ? uuid : make_unique_id(kUniqueIdPd));
  pd.set_pd_id(pd_id);
  pd.set_dg_id(-1);
  pd.set_guid(guid);
  pd.set_flags(flags);
  pd.set_rebuild_pos(kNoRebuild);
  pd.set_pd_type(static_cast<kvapi::PhysicalDriveType>(pd_type));
  pd.set_timeout_ms(timeout_ms);
  pd.set_restricted_nr_sects(restricted_nr_sects);
  // Holds the clear key of range 0, or "" when none is stored, so a refresh also drops a key
  // deleted since.
  pd.set_sed_key(get_sed_key(guid, 0));
  return pd_id;
}

// Splits slot_location at bit 24: 0x12A03B4C5 gives domain 0x12A and bdf 0x3B4C5. A drive without
// a record is ignored, not added.
void KavriConfig::save_pd_slot(const KavriPhysicalDrive& drive) {
  auto& pds = *record_.mutable_pd_map_v3();
  const auto it = pds.find(drive.pd_id);
  if (it == pds.end()) return;
  it->second.set_backup_slot_domain(static_cast<uint32_t>(drive.slot_location >> 24));
  it->second.set_backup_slot_bdf(static_cast<uint32_t>(drive.slot_location & 0xFFFFFF));
}

// Copies just the fields that change while a drive runs; guid, type and uuid stay as add_pd set
// them. find, unlike [], cannot create a half-filled record for an unknown drive.
void KavriConfig::save_pd(const KavriPhysicalDrive& drive) {
  auto& pds = *record_.mutable_pd_map_v3();
  const auto it = pds.find(drive.pd_id);
  if (it == pds.end()) return;
  it->second.set_dg_id(drive.dg_id);
  it->second.set_flags(drive.flags);
  it->second.set_rebuild_pos(drive.rebuild_pos);
  it->second.set_timeout_ms(drive.timeout_ms);
}

void KavriConfig::erase_pd(int pd_id) { record_.mutable_pd_map_v3()->erase(pd_id); }

int KavriConfig::get_pd_guid(int pd_id, std::string* guid) const {
  const auto it = record_.pd_map_v3().find(pd_id);
  if (it == record_.pd_map_v3().end()) return -2;
  *guid = it->second.guid();
  return 0;
}

namespace {

// Fills gaps first: with 0 and 2 taken it returns 1. There is no upper limit here.
template <typename Map>
int32_t lowest_free_id(const Map& map) {
  int32_t id = 0;
  while (map.find(id) != map.end()) ++id;
  return id;
}

}  // namespace

// The members must already carry their new dg_id, flags and rebuild_pos, since save_pd copies them
// into the PD records as they are. The returned pointer leads into dg_map and is valid while that
// entry exists.
kvapi::DriveGroupConfig* KavriConfig::add_dg(int mode, int init_type,
                                             const std::vector<std::shared_ptr<KavriPhysicalDrive>>& members) {
  auto& dgs = *record_.mutable_dg_map();
  const int32_t dg_id = lowest_free_id(dgs);
  // Starts at the maximum so the first member always lowers it; with no members it must be 0, or
  // the capacity would come out huge.
  uint64_t min_sectors = members.empty() ? 0 : ~uint64_t{0};
  bool member_flag = false;
  for (const auto& pd : members) {
    min_sectors = std::min(min_sectors, pd->sector_num);
    member_flag = member_flag || pd->is_member_flag_set();
  }
  // Eight sectors make a block and a partial block is dropped: 999999 sectors give 124999 blocks.
  // The smallest member sets the share of each.
  const uint64_t blocks = min_sectors >> 3;
  const uint64_t n = members.size();
  uint64_t block_num = 0;
  switch (mode) {
    case kvapi::DGM_RAID0:
      block_num = n * blocks;
      break;
    case kvapi::DGM_RAID1:
      block_num = blocks;
      break;
    case kvapi::DGM_RAID10:
      // Halved before multiplying, so that each member gives a whole number of blocks: 124999 on
      // four members makes 62499 * 4 = 249996, not 249998.
      block_num = (blocks >> 1) * n;
      break;
    case kvapi::DGM_RAID5:
      // n is unsigned, so without the test an empty group would wrap around to a huge capacity.
      block_num = n >= 1 ? (n - 1) * blocks : 0;
      break;
    case kvapi::DGM_RAID6:
      block_num = n >= 2 ? (n - 2) * blocks : 0;
      break;
    default:
      spdlog::error("DG{}: unknown mode {}; its capacity is 0", dg_id, mode);
      break;
  }

  kvapi::DriveGroupConfig& dg = dgs[dg_id];
  dg.set_uuid(make_unique_id(kUniqueIdDg));
  dg.set_dg_id(dg_id);
  dg.set_mode(static_cast<kvapi::DriveGroupMode>(mode));
  dg.set_block_num(block_num);
  dg.set_init_type(static_cast<kvapi::DriveGroupInitType>(init_type));
  dg.set_rebuild_speed(member_flag ? kvapi::RBS_LOW : kvapi::RBS_HIGH);
  // RAID0 has no redundancy to bring in line, and a forced clean start skips that work, so the
  // sync position is put at the end. Other groups start at 0 with DGF_INIT.
  if (mode == kvapi::DGM_RAID0 || init_type == kvapi::DGIT_FORCE_CLEAN) {
    dg.set_flags(kvapi::DGF_SKIP_HEAD_STRIPE);
    dg.set_sync_pos(~uint64_t{0});
  } else {
    dg.set_flags(kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT);
    dg.set_sync_pos(0);
  }
  auto& guids = *dg.mutable_physical_drives_map();
  for (size_t i = 0; i < members.size(); ++i) {
    guids[static_cast<int32_t>(i)] = members[i]->guid;
    save_pd(*members[i]);
  }
  return &dg;
}

// Writes the running state of a group and its members; mode, block_num, init_type and uuid are
// left alone. A group without a record gets one.
void KavriConfig::save_dg(const KavriDriveGroup& group) {
  kvapi::DriveGroupConfig& dg = (*record_.mutable_dg_map())[group.dg_id];
  dg.set_dg_id(group.dg_id);
  dg.set_rebuild_speed(static_cast<kvapi::RebuildSpeed>(group.rebuild_speed));
  dg.set_sync_pos(group.sync_pos);
  dg.set_flags(group.flags);
  auto& guids = *dg.mutable_physical_drives_map();
  for (size_t i = 0; i < group.members.size(); ++i) {
    guids[static_cast<int32_t>(i)] = group.members[i]->guid;
    save_pd(*group.members[i]);
  }
}

// The id is chosen before the serial, which is made from it and the size, and the serial in turn
// ends the NQN.
kvapi::VirtualDriveConfig* KavriConfig::add_vd(const KavriDriveGroup& group, uint64_t block_offset,
                                               uint64_t block_num) {
  kvapi::DriveGroupConfig& dg = (*record_.mutable_dg_map())[group.dg_id];
  auto& vds = *dg.mutable_virtual_drives_map();
  const int32_t vd_id = lowest_free_id(vds);
  const std::string serial = group.make_vd_serial(vd_id, block_num);
  kvapi::VirtualDriveConfig& vd = vds[vd_id];
  vd.set_uuid(make_unique_id(kUniqueIdVd));
  vd.set_dg_id(group.dg_id);
  vd.set_vd_id(vd_id);
  vd.set_block_offset(block_offset);
  vd.set_block_num(block_num);
  vd.set_nqn(std::string(kVdNqnPrefix) + kVdModel + serial);
  vd.set_model(kVdModel);
  vd.set_serial(serial);
  vd.set_fw_rev(kVdFwRev);
  vd.set_cache_dg_vd_id(-1);
  return &vd;
}

void KavriConfig::save_vd(const KavriVirtualDrive& drive) {
  kvapi::DriveGroupConfig& dg = (*record_.mutable_dg_map())[drive.dg_id];
  kvapi::VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[drive.vd_id];
  vd.set_dg_id(drive.dg_id);
  vd.set_vd_id(drive.vd_id);
  // Group and drive id share one number: group 2, drive 3 gives 0x20003. No cache has to be -1, as
  // 0 means drive 0 of group 0.
  vd.set_cache_dg_vd_id(drive.cache_vd != nullptr ? (drive.cache_vd->dg_id << 16 | drive.cache_vd->vd_id) : -1);
  vd.set_exported(drive.exported != 0);
}

void KavriConfig::erase_dg(int dg_id) { record_.mutable_dg_map()->erase(dg_id); }

// Looks the group up with find, so that an unknown dg_id does not leave an empty group behind.
void KavriConfig::erase_vd(int dg_id, int vd_id) {
  auto& dgs = *record_.mutable_dg_map();
  const auto it = dgs.find(dg_id);
  if (it == dgs.end()) return;
  it->second.mutable_virtual_drives_map()->erase(vd_id);
}

void KavriConfig::set_led_config(const kvapi::LedConfig& led_conf) { *record_.mutable_led_conf() = led_conf; }

// All checks come before mutable_sed_conf, which would create the section even for a refused key.
// An accepted key replaces the one stored for the same guid and range.
int KavriConfig::set_sed_key(const std::string& guid, uint32_t range, const std::string& key) {
  if (guid.empty()) {
    spdlog::error("Cannot store a SED key without a guid");
    return -22;
  }
  if (!is_valid_utf8(guid) || !is_valid_utf8(key)) {
    spdlog::error("Cannot store the SED key of {}: not UTF-8 text", log_safe(guid));
    return -22;
  }
  std::string stored = sed_scramble(key, guid);
  // XOR of two valid texts need not be valid: 'a' with the byte 0xA9 gives 0xC8, a lone lead byte.
  // Storing it would make the whole record unparsable at the next load.
  if (!is_valid_utf8(stored)) {
    spdlog::error("Cannot store the SED key of {}: this key cannot be kept with this guid", log_safe(guid));
    return -22;
  }
  auto& keys = *record_.mutable_sed_conf()->mutable_key_map();
  (*keys[guid].mutable_range_key())[range] = std::move(stored);
  return 0;
}

// Returns "" for a missing key and for a stored empty one alike; has_sed_key tells them apart.
std::string KavriConfig::get_sed_key(const std::string& guid, uint32_t range) const {
  if (guid.empty() || !record_.has_sed_conf()) return "";
  const auto& keys = record_.sed_conf().key_map();
  const auto entry = keys.find(guid);
  if (entry == keys.end()) return "";
  const auto key = entry->second.range_key().find(range);
  if (key == entry->second.range_key().end()) return "";
  return sed_scramble(key->second, guid);
}

bool KavriConfig::has_sed_key(const std::string& guid, uint32_t range) const {
  if (!record_.has_sed_conf()) return false;
  const auto& keys = record_.sed_conf().key_map();
  const auto entry = keys.find(guid);
  return entry != keys.end() && entry->second.range_key().find(range) != entry->second.range_key().end();
}

void KavriConfig::delete_sed_key(const std::string& guid, uint32_t range) {
  if (!record_.has_sed_conf()) return;
  auto& keys = *record_.mutable_sed_conf()->mutable_key_map();
  const auto entry = keys.find(guid);
  if (entry == keys.end()) return;
  entry->second.mutable_range_key()->erase(range);
  // The guid's entry goes with its last range, so key_map holds no empty entries after a delete.
  if (entry->second.range_key().empty()) keys.erase(entry);
}

// XORs the text with the guid read backwards and repeated: under "abc" the bytes are c, b, a, c
// and so on. The same call undoes it, which is why set_sed_key and get_sed_key share it.
std::string sed_scramble(const std::string& text, const std::string& guid) {
  // Without this an empty guid would lead to a modulo by zero below.
  if (guid.empty()) return text;
  std::string out(text.size(), '\0');
  const size_t g = guid.size();
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] ^ guid[g - 1 - (i % g)]);
  return out;
}

}  // namespace kavri
