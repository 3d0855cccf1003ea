/*
 * Keeps three maps in step: drive by guid, groups by guid, and guids by group. Changes to a role
 * touch both directions, and a drive's flag is set or cleared as it enters or leaves `spares`,
 * except in `clear`, which leaves the drives as they are. `load` and `save` carry only the
 * group-to-guids direction to and from the configuration; the other two maps are rebuilt from it.
 * `pick_spare` reads the result and changes nothing in the table.
 */
#include "kavriserver/service/hotspare_table.h"

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/physical_drive.h"

namespace kavri {

namespace {

void mark_spare(KavriPhysicalDrive& pd, bool spare) {
  if (spare) {
    pd.flags |= kvapi::PDF_HOTSPARE;
  } else {
    pd.flags &= ~static_cast<uint32_t>(kvapi::PDF_HOTSPARE);
  }
  // Must follow the flag change: `pick_spare` selects by the drive's state, not by the flag.
  pd.update_state(0);
}

}  // namespace

void HotspareTable::load(const PdMap& pds, const KavriConfig& config) {
  clear();
  for (const auto& [dg_id, list] : config.record().hotspares()) {
    // Creates the group's entry even if every guid below is skipped, so an empty list survives a
    // load and save.
    std::set<std::string>& guids = dg_pds[dg_id];
    for (const std::string& guid : list.pd_guids()) {
      const auto found = pds.find(guid);
      if (found == pds.end() || !found->second) {
        spdlog::error("hotspare for dg {}: {} is no configured physical drive; skipped, the next save of the "
                      "spare lists drops it",
                      dg_id, guid);
        continue;
      }
      spdlog::debug("hotpare for dg {}: {}", dg_id, guid);
      guids.insert(guid);
      pd_dgs[guid].insert(dg_id);
      spares[guid] = found->second;
    }
  }
  for (const auto& [guid, pd] : spares) mark_spare(*pd, true);
  // A drive stored while it was a spare keeps the mark in its record after the role went.
  for (const auto& [guid, pd] : pds) {
    if (pd && (pd->flags & kvapi::PDF_HOTSPARE) != 0 && spares.count(guid) == 0) mark_spare(*pd, false);
  }
}

void HotspareTable::add_pd(const std::shared_ptr<KavriPhysicalDrive>& pd, const std::set<int32_t>& dg_ids) {
  // With empty `dg_ids` this still leaves an entry, so `get_pd_dgs` returns 0 with an empty set,
  // while `save`, which walks `dg_pds`, writes nothing for the drive.
  std::set<int32_t>& roles = pd_dgs[pd->guid];
  for (int32_t dg_id : dg_ids) {
    roles.insert(dg_id);
    dg_pds[dg_id].insert(pd->guid);
  }
  spares[pd->guid] = pd;
  mark_spare(*pd, true);
}

void HotspareTable::restore(const HotspareTable& before) {
  // Runs before the maps are overwritten, since only the current `spares` knows the drives added
  // since. The copy shares the drive objects, so their flags did not go back with it.
  for (const auto& [guid, pd] : spares) {
    if (before.spares.count(guid) == 0) mark_spare(*pd, false);
  }
  spares = before.spares;
  pd_dgs = before.pd_dgs;
  dg_pds = before.dg_pds;
  for (const auto& [guid, pd] : spares) {
    if ((pd->flags & kvapi::PDF_HOTSPARE) == 0) mark_spare(*pd, true);
  }
}

void HotspareTable::remove_pd(const std::string& guid) {
  const auto found = spares.find(guid);
  if (found == spares.end()) return;
  for (int32_t dg_id : pd_dgs[guid]) dg_pds[dg_id].erase(guid);
  pd_dgs.erase(guid);
  mark_spare(*found->second, false);
  spares.erase(found);
}

void HotspareTable::remove_dg(int32_t dg_id) {
  const auto list = dg_pds.find(dg_id);
  if (list == dg_pds.end()) return;
  for (const std::string& guid : list->second) {
    const auto roles = pd_dgs.find(guid);
    if (roles == pd_dgs.end()) continue;
    roles->second.erase(dg_id);
    // A drive with roles {0, 1} stays a spare when group 0 goes; one with only {0} is released.
    if (!roles->second.empty()) continue;
    const auto spare = spares.find(guid);
    if (spare != spares.end()) {
      mark_spare(*spare->second, false);
      spares.erase(spare);
    }
    pd_dgs.erase(roles);
  }
  dg_pds.erase(list);
}

int HotspareTable::get_pd_dgs(const std::string& guid, std::set<int32_t>* dg_ids) const {
  const auto found = pd_dgs.find(guid);
  if (found == pd_dgs.end()) return -2;
  *dg_ids = found->second;
  return 0;
}

int HotspareTable::pick_spare(int32_t dg_id, uint64_t required_sects, std::set<std::string>* guids) const {
  const auto own = dg_pds.find(dg_id);
  // An empty own list falls back to -1, but a non-empty one whose drives are all too small gives
  // -2 without trying the global spares.
  const auto list = own != dg_pds.end() && !own->second.empty() ? own : dg_pds.find(-1);
  if (list == dg_pds.end()) return -2;
  guids->clear();
  for (const std::string& guid : list->second) {
    const auto spare = spares.find(guid);
    if (spare == spares.end()) continue;
    const KavriPhysicalDrive& pd = *spare->second;
    spdlog::debug("hotspare {}: state {} sects {} required {}", guid, pd_state_name(pd.state), pd.sector_num,
                  required_sects);
    if (pd.state == kvapi::PDS_HOTSPARE && pd.sector_num >= required_sects) guids->insert(guid);
  }
  return guids->empty() ? -2 : 0;
}

void HotspareTable::save(KavriConfig& config) const {
  auto& stored = *config.record().mutable_hotspares();
  // Drops stored groups that the table no longer has.
  stored.clear();
  for (const auto& [dg_id, guids] : dg_pds) {
    kvapi::HotsparePDs& list = stored[dg_id];
    for (const std::string& guid : guids) list.add_pd_guids(guid);
  }
}

void HotspareTable::clear() {
  spares.clear();
  pd_dgs.clear();
  dg_pds.clear();
}

}  // namespace kavri
