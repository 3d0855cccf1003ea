#pragma once

#include <cstdint>
#include <string>

// Packed software versions, as the configuration stamps them in `kavri_ver`:
// bits 47..40 major, 39..32 minor, 31..16 patch, 15..0 build; bits 63..48 zero.
// 1.2.3 build 0 packs to 0x010200030000 and reads "1.2.3-0".
namespace kavri {

// The version text compiled into this server: major.minor.patch, an optional suffix, a
// dash, the build number and an optional suffix.
const char* kavri_version_text();

// Packs the four parts. Major and minor must be below 256, patch and build below 65536;
// the first part out of range (checked in that order) is a BUGCHECK "kavri_version"
// 35, 36, 37 or 38.
uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);

// "major.minor.patch-build" in decimal; bits 63..48 are ignored.
std::string version_string(uint64_t packed);

// Parses a version text of the form above and packs it. A build number above 65535 is
// clamped to 65535 (with a warning). -1 when the text does not have that form (logged
// at error level). Parts too large to pack end the process (see pack_version).
int64_t get_running_version(const std::string& text);
// The same for kavri_version_text().
int64_t get_running_version();

}  // namespace kavri
