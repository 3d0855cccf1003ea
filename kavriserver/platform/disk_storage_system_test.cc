// The identities of the Windows disk are kept for the life of the process, so this test has
// a program of its own: it needs to make the very first calls.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavriserver/platform/disk_storage.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

TEST(SystemDiskIdsTest, FilledOnceByConcurrentFirstCallsAfterAFailedOne) {
  sim::ScopedMachine m;
  // A first call that cannot find the volume leaves nothing behind; the next tries again.
  m->faults().fail_nth("GetVolumeNameForVolumeMountPointW", 1, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(get_system_disk_ids().empty());
  m->journal().clear();

  constexpr int kThreads = 8;
  std::vector<std::set<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&seen, i] { get_system_disk_ids(&seen[i]); });
  for (std::thread& t : threads) t.join();

  const std::set<std::string> expected{"naa.600224800000000000000000000000A1"};
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], expected) << i;
  EXPECT_EQ(m->journal().count("GetWindowsDirectoryW"), 1u);
  EXPECT_EQ(m->journal().count("GetVolumeNameForVolumeMountPointW"), 1u);

  m->journal().clear();
  EXPECT_EQ(get_system_disk_ids(), expected);
  EXPECT_TRUE(m->journal().entries().empty());  // no system call at all
}

}  // namespace
}  // namespace kavri
