#include "kavriserver/service/dg_rpcs.h"

#include <memory>
#include <set>
#include <vector>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/storage/physical_drive.h"

namespace kavri {

bool validate_dg_members(int mode, const std::vector<std::shared_ptr<KavriPhysicalDrive>>& members,
                         std::ostream& text) {
  const size_t n = members.size();
  bool fits = false;
  switch (mode) {
    case kvapi::DGM_RAID0: fits = n >= 1; break;
    case kvapi::DGM_RAID1: fits = n >= 2; break;
    case kvapi::DGM_RAID10: fits = n >= 2 && n % 2 == 0; break;
    case kvapi::DGM_RAID5: fits = n >= 3; break;
    case kvapi::DGM_RAID6: fits = n >= 4; break;
    default: fits = false; break;
  }
  if (!fits) {
    text << "Invalid number of PDs for " << dg_mode_name(mode) << ": " << n;
    return false;
  }
  std::set<const KavriPhysicalDrive*> seen;
  for (const auto& pd : members) {
    if (!seen.insert(pd.get()).second) {
      text << "PD" << pd->pd_id << " listed more than once";
      return false;
    }
  }
  for (const auto& pd : members) {
    if (pd->state != kvapi::PDS_UNCONFIGURED_GOOD) {
      text << "PD" << pd->pd_id << " guid " << pd->guid << " not in valid state: " << pd_state_name(pd->state);
      return false;
    }
  }
  return true;
}

}  // namespace kavri
