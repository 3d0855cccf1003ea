#pragma once

#include <string>

// Text names of the data model's enumerations, and the predicates over its states.
// The enumeration-to-text functions take any int: numbers outside a table (negative ones
// included) give that table's fallback text. None of these functions fails or logs.
namespace kavri {

// DriveGroupState: optimal, degraded, partially degraded, recovery, init, resync, rescue.
bool dg_state_is_active(int state);
// PhysicalDriveState: online and rebuild.
bool pd_state_is_active(int state);
// PhysicalDriveState whose media may be read and written: online, hotspare, rebuild,
// unconfigured good.
bool pd_state_is_good(int state);

std::string dg_mode_name(int mode);              // "RAID0".. / "UNKNOWN"
std::string dg_state_name(int state);            // lower case / "unknown"
std::string pd_state_name(int state);            // lower case / "unknown"
std::string pd_type_name(int type);              // upper case / "UNKNOWN"
std::string rebuild_speed_name(int speed);       // "low", "normal", "high" / "(null)"
std::string led_pattern_name(int pattern);       // lower case / "unknown"
std::string led_state_name(int state);           // "OFF", "ON", "BLINK" / "UNKNOWN"
std::string led_type_name(int type);             // "PWR", "ATTN" / "UNKNOWN"

// Exact, case-sensitive; anything else is EVS_INFO.
int event_severity_from_name(const std::string& name);
// ASCII case-insensitive whole-text match; anything else is LP_NORMAL.
int led_pattern_from_name(const std::string& name);
// Only the spellings "on"/"ON"/"On" and "blink"/"BLINK"/"Blink"; anything else is LS_OFF.
int led_state_from_name(const std::string& name);
// ASCII case-insensitive whole-text match; anything else is LT_UNKNOWN.
int led_type_from_name(const std::string& name);
// Lower-cased, then matched exactly; anything else is PDM_UNKNOWN.
int pd_marker_from_name(const std::string& name);

}  // namespace kavri
