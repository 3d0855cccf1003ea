// The member rules of a new drive group.
#include "kavriserver/service/dg_rpcs.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/storage/namespace_drive_test_util.h"
#include "kavriserver/storage/physical_drive.h"

namespace kavri {
namespace {

// ---- validate_dg_members ------------------------------------------------------------------------

TEST(ValidateDgMembersTest, CountThenRepeatThenState) {
  constexpr int32_t kGood = kvapi::PDS_UNCONFIGURED_GOOD;
  std::vector<std::shared_ptr<KavriPhysicalDrive>> pool;
  const auto drive = [](int32_t id, int32_t state) {
    return std::make_shared<testing::NamespaceDrive>(testing::NamespaceDrive::record(id, kvapi::PDT_NVME_PCI), 8, state);
  };
  for (int32_t i = 0; i < 6; ++i) pool.push_back(drive(i, kGood));
  pool.push_back(drive(6, kvapi::PDS_ONLINE));
  pool.push_back(drive(7, kvapi::PDS_HOTSPARE));
  struct Row {
    int mode;
    std::vector<int> members;  // indexes into pool
    std::string text;          // empty: accepted
  };
  const std::vector<Row> rows = {
      {kvapi::DGM_RAID0, {}, "Invalid number of PDs for RAID0: 0"},
      {kvapi::DGM_RAID0, {0}, ""},
      {kvapi::DGM_RAID1, {0}, "Invalid number of PDs for RAID1: 1"},
      {kvapi::DGM_RAID1, {0, 1, 2}, ""},
      {kvapi::DGM_RAID10, {0, 1, 2}, "Invalid number of PDs for RAID10: 3"},
      {kvapi::DGM_RAID10, {0, 1, 2, 3}, ""},
      {kvapi::DGM_RAID5, {0, 1}, "Invalid number of PDs for RAID5: 2"},
      {kvapi::DGM_RAID5, {0, 1, 2}, ""},
      {kvapi::DGM_RAID6, {0, 1, 2}, "Invalid number of PDs for RAID6: 3"},
      {kvapi::DGM_RAID6, {0, 1, 2, 3}, ""},
      {0, {0, 1, 2}, "Invalid number of PDs for UNKNOWN: 3"},
      {6, {0, 1, 2}, "Invalid number of PDs for UNKNOWN: 3"},
      // A drive listed twice, also when another member is in a bad state after it.
      {kvapi::DGM_RAID5, {0, 1, 0}, "PD0 listed more than once"},
      {kvapi::DGM_RAID5, {2, 1, 2, 7}, "PD2 listed more than once"},
      // The count before the repeat: RAID1 of one drive twice is a count of two.
      {kvapi::DGM_RAID10, {0, 0, 1}, "Invalid number of PDs for RAID10: 3"},
      // The first member in a bad state.
      {kvapi::DGM_RAID5, {0, 7, 6}, "PD7 guid nqn.2024-01.test:drive7 not in valid state: hotspare"},
      {kvapi::DGM_RAID0, {6}, "PD6 guid nqn.2024-01.test:drive6 not in valid state: online"},
  };
  for (const Row& row : rows) {
    std::vector<std::shared_ptr<KavriPhysicalDrive>> members;
    for (int i : row.members) members.push_back(pool[static_cast<size_t>(i)]);
    std::ostringstream text;
    const bool accepted = validate_dg_members(row.mode, members, text);
    EXPECT_EQ(accepted, row.text.empty()) << row.text;
    EXPECT_EQ(text.str(), row.text);
  }
  // 33 members of RAID0 never reach the GPU slot's 32 entries: one is a repeat.
  std::vector<std::shared_ptr<KavriPhysicalDrive>> many(pool.begin(), pool.begin() + 6);
  while (many.size() < 33) many.push_back(pool[many.size() % 6]);
  std::ostringstream text;
  EXPECT_FALSE(validate_dg_members(kvapi::DGM_RAID0, many, text));
  EXPECT_EQ(text.str(), "PD0 listed more than once");
}

}  // namespace
}  // namespace kavri
