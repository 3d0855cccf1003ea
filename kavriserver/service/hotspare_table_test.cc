#include "kavriserver/service/hotspare_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/service/service_test_doubles.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/physical_drive.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

// A present, unconfigured drive of `sectors` 512-byte sectors.
class Drive : public test_util::StubDrive {
 public:
  Drive(const std::string& id, uint64_t sectors) {
    guid = id;
    sector_num = sectors;
    update_state(0);
  }
};

std::vector<std::string> guids_of(const kvapi::HotsparePDs& list) {
  return {list.pd_guids().begin(), list.pd_guids().end()};
}

class HotspareTableTest : public ::testing::Test {
 protected:
  void TearDown() override { KavriEventDB::release_instance(); }

  std::shared_ptr<KavriPhysicalDrive> add(const std::string& guid, uint64_t sectors = 1 << 20) {
    auto pd = std::make_shared<Drive>(guid, sectors);
    pds[guid] = pd;
    return pd;
  }
  // Both directions agree and every spare carries the mark.
  void expect_consistent() const {
    EXPECT_EQ(table.spares.size(), table.pd_dgs.size());
    for (const auto& [guid, roles] : table.pd_dgs) {
      ASSERT_EQ(table.spares.count(guid), 1u) << guid;
      EXPECT_NE(table.spares.at(guid)->flags & kvapi::PDF_HOTSPARE, 0u) << guid;
      for (int32_t dg : roles) EXPECT_EQ(table.dg_pds.at(dg).count(guid), 1u) << guid << " in " << dg;
    }
    for (const auto& [dg, guids] : table.dg_pds) {
      for (const std::string& guid : guids) EXPECT_EQ(table.pd_dgs.at(guid).count(dg), 1u) << guid << " in " << dg;
    }
  }

  sim::ScopedMachine machine_;
  test_util::LogCapture log_;
  PdMap pds;
  KavriConfig config;
  HotspareTable table;
};

// The stored lists come back as they were saved, with an empty list kept; a guid that
// names no drive is skipped with an error line and dropped at the next save; a drive whose
// record kept the mark after its role went loses it.
TEST_F(HotspareTableTest, LoadTakesTheStoredListsAndRepairsWhatTheyCannotHold) {
  auto a = add("a");
  auto b = add("b");
  auto c = add("c");
  auto stale = add("stale");
  auto plain = add("plain");
  stale->flags |= kvapi::PDF_HOTSPARE;
  stale->update_state(0);
  ASSERT_EQ(stale->state, kvapi::PDS_HOTSPARE);
  c->update_state(-1);  // absent at start-up: entered and marked, still missing
  auto& stored = *config.record().mutable_hotspares();
  for (const char* g : {"a", "c"}) stored[-1].add_pd_guids(g);
  for (const char* g : {"b", "ghost", "a"}) stored[0].add_pd_guids(g);
  stored[2];

  table.load(pds, config);
  expect_consistent();
  EXPECT_EQ(table.spares.size(), 3u);
  EXPECT_EQ(table.pd_dgs.at("a"), (std::set<int32_t>{-1, 0}));
  EXPECT_TRUE(table.dg_pds.at(2).empty());
  EXPECT_EQ(a->state, kvapi::PDS_HOTSPARE);
  EXPECT_EQ(b->state, kvapi::PDS_HOTSPARE);
  EXPECT_EQ(c->state, kvapi::PDS_MISSING);
  EXPECT_NE(c->flags & kvapi::PDF_HOTSPARE, 0u);
  EXPECT_EQ(stale->flags & kvapi::PDF_HOTSPARE, 0u);
  EXPECT_EQ(stale->state, kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(plain->state, kvapi::PDS_UNCONFIGURED_GOOD);
  size_t skipped = 0;
  for (const auto& line : log_.lines()) skipped += line.text.find("is no configured physical drive") != std::string::npos;
  EXPECT_EQ(skipped, 1u);
  EXPECT_TRUE(log_.has(spdlog::level::err, "hotspare for dg 0: ghost is no configured physical drive; skipped, "
                                           "the next save of the spare lists drops it"));

  table.save(config);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(guids_of(stored.at(-1)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(guids_of(stored.at(0)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stored.at(2).pd_guids_size(), 0);

  // Loading again replaces the table rather than adding to it.
  stored.erase(0);
  table.load(pds, config);
  expect_consistent();
  EXPECT_EQ(table.spares.count("b"), 0u);
  EXPECT_EQ(b->state, kvapi::PDS_UNCONFIGURED_GOOD) << "listed nowhere now";
}

// Roles are added to, removed per drive and per group; a drive loses the mark only with its
// last role; removing what is not there changes nothing.
TEST_F(HotspareTableTest, RolesComeAndGoInBothDirections) {
  auto a = add("a");
  auto b = add("b");
  table.add_pd(a, {0, 1});
  table.add_pd(a, {-1});
  table.add_pd(b, {1});
  expect_consistent();
  std::set<int32_t> roles;
  ASSERT_EQ(table.get_pd_dgs("a", &roles), 0);
  EXPECT_EQ(roles, (std::set<int32_t>{-1, 0, 1}));

  table.remove_dg(1);
  expect_consistent();
  EXPECT_EQ(table.dg_pds.count(1), 0u);
  ASSERT_EQ(table.get_pd_dgs("a", &roles), 0);
  EXPECT_EQ(roles, (std::set<int32_t>{-1, 0}));
  EXPECT_EQ(table.get_pd_dgs("b", &roles), -2) << "its only group went";
  EXPECT_EQ(b->state, kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(a->state, kvapi::PDS_HOTSPARE);

  table.remove_dg(7);
  table.remove_pd("b");
  table.remove_pd("a");
  expect_consistent();
  EXPECT_TRUE(table.spares.empty());
  EXPECT_EQ(a->state, kvapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_EQ(table.dg_pds.size(), 2u) << "the lists of -1 and 0 stay, empty";
  EXPECT_TRUE(table.dg_pds.at(-1).empty() && table.dg_pds.at(0).empty());

  // A spare of no drive group is still a spare.
  table.add_pd(b, {});
  ASSERT_EQ(table.get_pd_dgs("b", &roles), 0);
  EXPECT_TRUE(roles.empty());
  EXPECT_EQ(b->state, kvapi::PDS_HOTSPARE);
}

// Dedicated spares are offered instead of the global ones, never in addition; only present
// spares in the spare state that are large enough are offered.
TEST_F(HotspareTableTest, PickSpareOffersTheGroupsOwnOrElseTheGlobalSpares) {
  const uint64_t need = 1000;
  table.add_pd(add("g1", need), {-1});
  table.add_pd(add("g2", need - 8), {-1});
  auto gone = add("g3", need);
  table.add_pd(gone, {-1});
  gone->update_state(-1);
  auto bad = add("g4", 2 * need);
  table.add_pd(bad, {-1});
  bad->flags |= kvapi::PDF_ERROR;
  bad->update_state(0);
  table.add_pd(add("d0", need - 8), {0});
  table.add_pd(add("d1", 2 * need), {1});
  table.add_pd(add("d1b", 3 * need), {1, -1});
  table.add_pd(add("d2", need), {2});
  table.remove_pd("d2");  // DG2's list stays, empty

  struct Case {
    int32_t dg;
    int result;
    std::set<std::string> offered;
  } cases[] = {
      {3, 0, {"d1b", "g1"}},   // no list of its own: the usable global spares
      {2, 0, {"d1b", "g1"}},   // an empty list of its own counts as none
      {1, 0, {"d1", "d1b"}},   // its own spares only
      {0, -2, {}},             // its own spare is too small: no global one instead
  };
  for (const Case& c : cases) {
    std::set<std::string> offered = {"left over"};
    EXPECT_EQ(table.pick_spare(c.dg, need, &offered), c.result) << "DG" << c.dg;
    if (c.result == 0) {
      EXPECT_EQ(offered, c.offered) << "DG" << c.dg;
    }
  }

  // Without global spares a group without its own gets none.
  HotspareTable empty;
  std::set<std::string> offered;
  EXPECT_EQ(empty.pick_spare(0, 0, &offered), -2);
}

}  // namespace
}  // namespace kavri
