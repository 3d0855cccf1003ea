#pragma once

// The hot-spare table: which unused drives stand ready to replace a failed member, and for
// which drive groups (-1: global spares, for any group). Kept in both directions; every
// drive of `spares` carries PDF_HOTSPARE (state PDS_HOTSPARE while it is present and good).
// Stored in the configuration's `hotspares` map (drive-group id -> the spares' guids).
//
// No lock of its own: every call runs under the service lock. The table shares the drives
// with the service's map; the service empties it before it releases its drives.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kavriserver/service/service_deps.h"

namespace kavri {

class KavriConfig;
class KavriPhysicalDrive;

class HotspareTable {
 public:
  // Fills the table from the configuration's stored lists, replacing what it held. A
  // listed guid that names no drive of `pds` is skipped with an error line (the next save
  // drops it). Every listed drive is marked as a spare; a drive that still carries the
  // mark but is listed nowhere (a record saved while it was a spare) loses it.
  void load(const PdMap& pds, const KavriConfig& config);
  // The drive becomes a spare of each group of `dg_ids` (kept roles stay); with an empty
  // set, a spare of no drive group.
  void add_pd(const std::shared_ptr<KavriPhysicalDrive>& pd, const std::set<int32_t>& dg_ids);
  // The drive stops being a spare; nothing when it is none. A group's list stays, maybe
  // empty.
  void remove_pd(const std::string& guid);
  // Every spare role for drive group `dg_id` ends and its list goes; a drive left with no
  // role stops being a spare. Nothing when the group has no list.
  void remove_dg(int32_t dg_id);
  // 0 and the drive groups the drive is a spare for (-1: global); -2 when it is none.
  int get_pd_dgs(const std::string& guid, std::set<int32_t>* dg_ids) const;
  // The usable spares for drive group `dg_id`: its own spares when it has any, otherwise
  // the global ones (never both), each present as PDS_HOTSPARE with at least
  // `required_sects` sectors. 0 with *guids filled; -2 when none is usable.
  int pick_spare(int32_t dg_id, uint64_t required_sects, std::set<std::string>* guids) const;
  // Puts back `before`, a copy of this table taken earlier (a change that could not be
  // saved): its spares carry the mark again, drives that became spares since lose it.
  void restore(const HotspareTable& before);
  // Rewrites the configuration's hot-spare lists from the table, an empty list kept as an
  // entry without guids (the caller writes the configuration).
  void save(KavriConfig& config) const;
  // Forgets every spare without touching the drives (the service is releasing them).
  void clear();

  std::map<std::string, std::shared_ptr<KavriPhysicalDrive>> spares;  // guid -> drive
  std::map<std::string, std::set<int32_t>> pd_dgs;                    // guid -> its groups
  std::map<int32_t, std::set<std::string>> dg_pds;                    // group -> its spares
};

}  // namespace kavri
