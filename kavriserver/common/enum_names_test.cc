/*
 * Checks the enumeration names and state predicates against tables of plain numbers and literal
 * texts. Because the numbers are written out and not taken from the enumerators, renumbering a
 * value in the schema fails here as well as changing a name. The cases go beyond each table's ends
 * to pin the fallbacks, and cover near misses in letter case, spacing and length. A last test
 * sends values to text and back to show that the two directions agree.
 */
#include "kavriserver/common/enum_names.h"

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavri {
namespace {

struct NameCase {
  int value;
  const char* name;
};

// The function's name is passed along because a std::function cannot tell it; with the value it
// identifies the failing case.
void expect_names(const char* fn_name, const std::function<std::string(int)>& fn,
                  const std::vector<NameCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(fn(c.value), c.name) << fn_name << "(" << c.value << ")";
  }
}

// Most lists run from 0 to one past the last named value and add a negative number, so both sides
// of each table reach the fallback.
TEST(EnumNamesTest, ToText) {
  expect_names("dg_mode_name", dg_mode_name,
               {{0, "UNKNOWN"}, {1, "RAID0"}, {2, "RAID1"}, {3, "RAID10"}, {4, "RAID5"},
                {5, "RAID6"}, {6, "UNKNOWN"}, {-1, "UNKNOWN"}});
  expect_names("dg_state_name", dg_state_name,
               {{0, "unknown"}, {1, "offline"}, {2, "optimal"}, {3, "degraded"},
                {4, "partially degraded"}, {5, "recovery"}, {6, "failed"}, {7, "init"},
                {8, "resync"}, {9, "rescue"}, {10, "unknown"}, {INT_MIN, "unknown"}});
  expect_names("pd_state_name", pd_state_name,
               {{0, "unknown"}, {1, "online"}, {2, "hotspare"}, {3, "failed"}, {4, "offline"},
                {5, "rebuild"}, {6, "missing"}, {7, "unconfigured good"},
                {8, "unconfigured bad"}, {9, "unknown"}, {-1, "unknown"}});
  expect_names("pd_type_name", pd_type_name,
               {{0, "UNKNOWN"}, {1, "NVME_PCI"}, {2, "NVME_FABRIC"}, {3, "SCSI"}, {4, "FAKE"},
                {5, "GENERIC_BLK"}, {6, "NVME_FABRIC_NS"}, {7, "UNKNOWN"}, {-3, "UNKNOWN"}});
  // The gaps matter here: 2 and 8 lie between the speeds 1, 4 and 16 and must give "(null)", not a
  // neighbour's name.
  expect_names("rebuild_speed_name", rebuild_speed_name,
               {{0, "(null)"}, {1, "low"}, {2, "(null)"}, {4, "normal"}, {8, "(null)"},
                {16, "high"}, {-1, "(null)"}});
  expect_names("led_pattern_name", led_pattern_name,
               {{0, "normal"}, {1, "failure"}, {2, "rebuild"}, {3, "locate"}, {4, "hotspare"},
                {5, "unknown"}, {-1, "unknown"}});
  expect_names("led_state_name", led_state_name,
               {{0, "OFF"}, {1, "ON"}, {2, "BLINK"}, {3, "UNKNOWN"}, {-1, "UNKNOWN"}});
  expect_names("led_type_name", led_type_name,
               {{0, "PWR"}, {1, "ATTN"}, {2, "UNKNOWN"}, {-1, "UNKNOWN"}});
}

TEST(EnumNamesTest, Predicates) {
  // value: {dg_state_is_active, pd_state_is_active, pd_state_is_good}
  struct Case {
    // One number is fed to all three predicates, although it stands for a drive group state in the
    // first and a physical drive state in the other two.
    int value;
    bool dg_active, pd_active, pd_good;
  };
  // Row 2 shows the difference: as a group state it is optimal and active, while as a drive state
  // it is a hot spare, which is good but not active.
  const Case cases[] = {
      {-1, false, false, false}, {0, false, false, false}, {1, false, true, true},
      {2, true, false, true},    {3, true, false, false},  {4, true, false, false},
      {5, true, true, true},     {6, false, false, false}, {7, true, false, true},
      {8, true, false, false},   {9, true, false, false},  {10, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dg_state_is_active(c.value), c.dg_active) << c.value;
    EXPECT_EQ(pd_state_is_active(c.value), c.pd_active) << c.value;
    EXPECT_EQ(pd_state_is_good(c.value), c.pd_good) << c.value;
  }
}

TEST(EnumNamesTest, FromText) {
  struct Case {
    // All the parsers share this signature, so one loop can run them.
    std::function<int(const std::string&)> fn;
    const char* fn_name;
    const char* text;
    int expected;
  };
  // The same kind of variation gives different results by design: "hotSpare" is accepted as a
  // pattern, but "oN" is refused as a state. Trailing blanks are not trimmed, so "rebuild " and
  // "good " give the fallbacks.
  const Case cases[] = {
      {event_severity_from_name, "severity", "info", 10},
      {event_severity_from_name, "severity", "warning", 20},
      {event_severity_from_name, "severity", "error", 30},
      {event_severity_from_name, "severity", "critical", 40},
      {event_severity_from_name, "severity", "fatal", 50},
      {event_severity_from_name, "severity", "Warning", 10},
      {event_severity_from_name, "severity", "warn", 10},
      {event_severity_from_name, "severity", "", 10},
      {led_pattern_from_name, "pattern", "locate", 3},
      {led_pattern_from_name, "pattern", "Locate", 3},
      {led_pattern_from_name, "pattern", "LOCATE", 3},
      {led_pattern_from_name, "pattern", "hotSpare", 4},
      {led_pattern_from_name, "pattern", "failure", 1},
      {led_pattern_from_name, "pattern", "rebuild ", 0},
      {led_pattern_from_name, "pattern", "none", 0},
      {led_pattern_from_name, "pattern", "", 0},
      {led_state_from_name, "state", "on", 1},
      {led_state_from_name, "state", "ON", 1},
      {led_state_from_name, "state", "On", 1},
      {led_state_from_name, "state", "oN", 0},
      {led_state_from_name, "state", "blink", 2},
      {led_state_from_name, "state", "BLINK", 2},
      {led_state_from_name, "state", "Blink", 2},
      {led_state_from_name, "state", "bLink", 0},
      {led_state_from_name, "state", "off", 0},
      {led_type_from_name, "type", "attn", 1},
      {led_type_from_name, "type", "Pwr", 0},
      {led_type_from_name, "type", "", 2},
      {led_type_from_name, "type", "PWRX", 2},
      {pd_marker_from_name, "marker", "GOOD", 4},
      {pd_marker_from_name, "marker", "Good", 4},
      {pd_marker_from_name, "marker", "good ", 0},
      {pd_marker_from_name, "marker", "Offline", 1},
      {pd_marker_from_name, "marker", "ONLINE", 2},
      {pd_marker_from_name, "marker", "bad", 3},
      {pd_marker_from_name, "marker", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(c.text), c.expected) << c.fn_name << "(\"" << c.text << "\")";
  }
  // A non-ASCII byte never matches an ASCII letter by case folding.
  EXPECT_EQ(led_type_from_name("\xC4TTN"), 2);
}

TEST(EnumNamesTest, NamesParseBack) {
  // The range stops at 4 because 5 is named "unknown", which would read back as 0.
  for (int p = 0; p <= 4; ++p) EXPECT_EQ(led_pattern_from_name(led_pattern_name(p)), p);
  // "OFF" is not among the accepted spellings; it returns to 0 only because the fallback is
  // LS_OFF.
  for (int s = 0; s <= 2; ++s) EXPECT_EQ(led_state_from_name(led_state_name(s)), s);
  for (int t = 0; t <= 1; ++t) EXPECT_EQ(led_type_from_name(led_type_name(t)), t);
}

}  // namespace
}  // namespace kavri
