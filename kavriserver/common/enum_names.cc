/*
 * Converts between the numbers of the schema's enumerations and their text, and answers yes/no
 * questions about drive and drive group states. Going to text, a public function scans a constant
 * table through lookup; coming from text, it scans one through lookup_name or lookup_name_icase,
 * which differ in how they treat letter case. A value or text that the table lacks ends in the
 * fallback the public function passes, so no caller learns of a miss. The tables are read-only and
 * nothing else is shared, so the calls need no particular order.
 */
#include "kavriserver/common/enum_names.h"

#include <cstddef>

#include "kavriserver/common/kavriapi.pb.h"

namespace kavri {
namespace {

// The value is a plain int, so one set of lookup templates serves the tables of all the
// enumerations.
struct NameEntry {
  int value;
  const char* name;
};

// N is deduced from the array, so a table can grow without a separate count to keep in step.
template <size_t N>
std::string lookup(const NameEntry (&table)[N], int value, const char* fallback) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return fallback;
}

// The comparison is exact, so "Warning" misses the entry "warning" and gives the fallback.
template <size_t N>
int lookup_name(const NameEntry (&table)[N], const std::string& name, int fallback) {
  for (const auto& entry : table) {
    if (name == entry.name) return entry.value;
  }
  return fallback;
}

// Plain range tests keep the result independent of the locale and leave bytes above 0x7F as they
// are.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole-text match, letter case ignored for ASCII letters only.
bool iequals_ascii(const std::string& text, const char* upper) {
  // Only `text` is folded, so `upper` must already be upper case: a lower-case letter in it could
  // never match.
  size_t i = 0;
  for (; i < text.size() && upper[i] != '\0'; ++i) {
    if (ascii_upper(text[i]) != upper[i]) return false;
  }
  // Both texts must end together: "PWRX" against "PWR" stops at i = 3 with a character left over,
  // so it does not match.
  return i == text.size() && upper[i] == '\0';
}

template <size_t N>
int lookup_name_icase(const NameEntry (&table)[N], const std::string& name, int fallback) {
  for (const auto& entry : table) {
    if (iequals_ascii(name, entry.name)) return entry.value;
  }
  return fallback;
}

const NameEntry kDgModes[] = {
    {kvapi::DGM_RAID0, "RAID0"}, {kvapi::DGM_RAID1, "RAID1"}, {kvapi::DGM_RAID10, "RAID10"},
    {kvapi::DGM_RAID5, "RAID5"}, {kvapi::DGM_RAID6, "RAID6"},
};
const NameEntry kDgStates[] = {
    {kvapi::DGS_OFFLINE, "offline"},   {kvapi::DGS_OPTIMAL, "optimal"},
    {kvapi::DGS_DEGRADED, "degraded"}, {kvapi::DGS_PARTIALLY_DEGRADED, "partially degraded"},
    {kvapi::DGS_RECOVERY, "recovery"}, {kvapi::DGS_FAILED, "failed"},
    {kvapi::DGS_INIT, "init"},         {kvapi::DGS_RESYNC, "resync"},
    {kvapi::DGS_RESCUE, "rescue"},
};
const NameEntry kPdStates[] = {
    {kvapi::PDS_ONLINE, "online"},
    {kvapi::PDS_HOTSPARE, "hotspare"},
    {kvapi::PDS_FAILED, "failed"},
    {kvapi::PDS_OFFLINE, "offline"},
    {kvapi::PDS_REBUILD, "rebuild"},
    {kvapi::PDS_MISSING, "missing"},
    {kvapi::PDS_UNCONFIGURED_GOOD, "unconfigured good"},
    {kvapi::PDS_UNCONFIGURED_BAD, "unconfigured bad"},
};
const NameEntry kPdTypes[] = {
    {kvapi::PDT_NVME_PCI, "NVME_PCI"}, {kvapi::PDT_NVME_FABRIC, "NVME_FABRIC"},
    {kvapi::PDT_SCSI, "SCSI"},         {kvapi::PDT_FAKE, "FAKE"},
    {kvapi::PDT_GENERIC_BLK, "GENERIC_BLK"}, {kvapi::PDT_NVME_FABRIC_NS, "NVME_FABRIC_NS"},
};
// The values are 1, 4 and 16, with gaps between them, which is one reason the tables are searched
// and not indexed.
const NameEntry kRebuildSpeeds[] = {
    {kvapi::RBS_LOW, "low"}, {kvapi::RBS_NORMAL, "normal"}, {kvapi::RBS_HIGH, "high"},
};
// LP_NONE has no entry, so its name is the fallback "unknown".
const NameEntry kLedPatterns[] = {
    {kvapi::LP_NORMAL, "normal"}, {kvapi::LP_FAILURE, "failure"}, {kvapi::LP_REBUILD, "rebuild"},
    {kvapi::LP_LOCATE, "locate"}, {kvapi::LP_HOTSPARE, "hotspare"},
};
// Upper-case twin of kLedPatterns, needed because lookup_name_icase compares against upper-case
// names. A new pattern has to go into both tables to be readable in both directions.
const NameEntry kLedPatternWords[] = {
    {kvapi::LP_NORMAL, "NORMAL"}, {kvapi::LP_FAILURE, "FAILURE"}, {kvapi::LP_REBUILD, "REBUILD"},
    {kvapi::LP_LOCATE, "LOCATE"}, {kvapi::LP_HOTSPARE, "HOTSPARE"},
};
const NameEntry kLedStates[] = {
    {kvapi::LS_OFF, "OFF"}, {kvapi::LS_ON, "ON"}, {kvapi::LS_BLINK, "BLINK"},
};
// Used for parsing only, so a value may repeat. "off" needs no entry, because the fallback of
// led_state_from_name is already LS_OFF.
const NameEntry kLedStateSpellings[] = {
    {kvapi::LS_ON, "on"},       {kvapi::LS_ON, "ON"},       {kvapi::LS_ON, "On"},
    {kvapi::LS_BLINK, "blink"}, {kvapi::LS_BLINK, "BLINK"}, {kvapi::LS_BLINK, "Blink"},
};
const NameEntry kLedTypes[] = {
    {kvapi::LT_PWR, "PWR"}, {kvapi::LT_ATTN, "ATTN"},
};
const NameEntry kEventSeverities[] = {
    {kvapi::EVS_INFO, "info"},         {kvapi::EVS_WARN, "warning"}, {kvapi::EVS_ERROR, "error"},
    {kvapi::EVS_CRITICAL, "critical"}, {kvapi::EVS_FATAL, "fatal"},
};
// The names must stay lower case, since pd_marker_from_name folds its input to lower case before
// the exact comparison.
const NameEntry kPdMarkers[] = {
    {kvapi::PDM_OFFLINE, "offline"}, {kvapi::PDM_ONLINE, "online"},
    {kvapi::PDM_BAD, "bad"},         {kvapi::PDM_GOOD, "good"},
};

}  // namespace

bool dg_state_is_active(int state) {
  // Offline, failed and unknown states reach the default, and so would a newly added state until
  // it is listed here.
  switch (state) {
    case kvapi::DGS_OPTIMAL:
    case kvapi::DGS_DEGRADED:
    case kvapi::DGS_PARTIALLY_DEGRADED:
    case kvapi::DGS_RECOVERY:
    case kvapi::DGS_INIT:
    case kvapi::DGS_RESYNC:
    case kvapi::DGS_RESCUE:
      return true;
    default:
      return false;
  }
}

bool pd_state_is_active(int state) { return state == kvapi::PDS_ONLINE || state == kvapi::PDS_REBUILD; }

bool pd_state_is_good(int state) {
  // A hot spare and an unconfigured good drive count as good although pd_state_is_active refuses
  // them.
  return state == kvapi::PDS_ONLINE || state == kvapi::PDS_HOTSPARE || state == kvapi::PDS_REBUILD ||
         state == kvapi::PDS_UNCONFIGURED_GOOD;
}

std::string dg_mode_name(int mode) { return lookup(kDgModes, mode, "UNKNOWN"); }
std::string dg_state_name(int state) { return lookup(kDgStates, state, "unknown"); }
std::string pd_state_name(int state) { return lookup(kPdStates, state, "unknown"); }
std::string pd_type_name(int type) { return lookup(kPdTypes, type, "UNKNOWN"); }
std::string rebuild_speed_name(int speed) { return lookup(kRebuildSpeeds, speed, "(null)"); }
std::string led_pattern_name(int pattern) { return lookup(kLedPatterns, pattern, "unknown"); }
std::string led_state_name(int state) { return lookup(kLedStates, state, "UNKNOWN"); }
std::string led_type_name(int type) { return lookup(kLedTypes, type, "UNKNOWN"); }

int event_severity_from_name(const std::string& name) {
  return lookup_name(kEventSeverities, name, kvapi::EVS_INFO);
}
int led_pattern_from_name(const std::string& name) {
  return lookup_name_icase(kLedPatternWords, name, kvapi::LP_NORMAL);
}
int led_state_from_name(const std::string& name) {
  return lookup_name(kLedStateSpellings, name, kvapi::LS_OFF);
}
int led_type_from_name(const std::string& name) {
  return lookup_name_icase(kLedTypes, name, kvapi::LT_UNKNOWN);
}
int pd_marker_from_name(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = ascii_lower(c);
  return lookup_name(kPdMarkers, lower, kvapi::PDM_UNKNOWN);
}

}  // namespace kavri
