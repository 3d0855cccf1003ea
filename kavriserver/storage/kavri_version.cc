/*
 * Converts version text into one 64-bit number and back. A text passes through match_version,
 * which splits it into views, then parse_decimal and the build clamp, and ends in pack_version,
 * which stops the process when a part does not fit its field. Major holds the highest used bits,
 * so comparing packed values as integers orders them by version; the suffix is logged but not
 * packed.
 */
#include "kavriserver/storage/kavri_version.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "kavriserver/storage/bugcheck.h"

namespace kavri {

namespace {

constexpr char kVersionText[] = "1.3.0-0";

// Digits only (the pattern guarantees it); saturates instead of wrapping, so a huge part
// is still seen as out of range.
uint64_t parse_decimal(std::string_view digits) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars leaves value untouched, so without this line an oversized part would
  // read as 0 and pack as valid.
  if (error == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return value;
}

// Views into the text given to match_version, valid only as long as that text is.
struct VersionParts {
  std::string_view major, minor, patch, suffix, build;
};

// Returns 0 when pos is at or past the end, so callers may probe just after a final dash.
size_t digits_at(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end - pos;
}

// The form ^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$ with greedy groups: the
// suffix runs up to the last '-' that is followed by a digit, and the build number is
// every digit after it. No line breaks anywhere.
std::optional<VersionParts> match_version(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  VersionParts parts;
  size_t pos = 0;
  std::string_view* const numbers[] = {&parts.major, &parts.minor, &parts.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t n = digits_at(text, pos);
    if (n == 0) return std::nullopt;
    *numbers[i] = text.substr(pos, n);
    pos += n;
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  // For "1.2.3-rc1-45" pos is 5; the scan from the end stops at the dash at 9, giving suffix
  // "-rc1" and build "45".
  for (size_t dash = text.size(); dash-- > pos;) {
    if (text[dash] == '-' && digits_at(text, dash + 1) > 0) {
      parts.suffix = text.substr(pos, dash - pos);
      parts.build = text.substr(dash + 1, digits_at(text, dash + 1));
      return parts;
    }
  }
  return std::nullopt;
}

}  // namespace

const char* kavri_version_text() { return kVersionText; }

uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  if (major >= 256) BUGCHECK("major < 256", "kavri_version", 35);
  if (minor >= 256) BUGCHECK("minor < 256", "kavri_version", 36);
  if (patch >= 65536) BUGCHECK("patch < 65536", "kavri_version", 37);
  if (build >= 65536) BUGCHECK("build < 65536", "kavri_version", 38);
  return major << 40 | minor << 32 | patch << 16 | build;
}

std::string version_string(uint64_t packed) {
  return fmt::format("{}.{}.{}-{}", (packed >> 40) & 0xFF, (packed >> 32) & 0xFF, (packed >> 16) & 0xFFFF,
                     packed & 0xFFFF);
}

int64_t get_running_version(const std::string& text) {
  const std::optional<VersionParts> parts = match_version(text);
  if (!parts) {
    spdlog::error("Faile to parse Kavri version string: {}", text);
    return -1;
  }
  const uint64_t major = parse_decimal(parts->major);
  const uint64_t minor = parse_decimal(parts->minor);
  const uint64_t patch = parse_decimal(parts->patch);
  uint64_t build = parse_decimal(parts->build);
  spdlog::debug("Kavri running version: {}.{}.{}{}-{}", major, minor, patch, parts->suffix, build);
  // Must come before pack_version, which would stop the process on 65536.
  if (build > 65535) {
    spdlog::warn("Local build number {} detected; Build number set to {}", build, 65535);
    build = 65535;
  }
  // The packed value uses 48 bits, so it is never negative and cannot be mistaken for the -1 of a
  // failed parse.
  return static_cast<int64_t>(pack_version(major, minor, patch, build));
}

int64_t get_running_version() { return get_running_version(kVersionText); }

}  // namespace kavri
