#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavri {

// Removes in place every trailing byte of `text` that occurs in `set`.
void rtrim(std::string& text, const std::string& set);

// A copy of `text` without trailing blanks, tabs, carriage returns and line feeds.
std::string rtrim_copy(const std::string& text);

// Appends to `out` every non-empty field of `text` cut at any byte of `delims` (the
// field rules of strtok). A text with no field at all (empty, or delimiters only) is
// appended once, unchanged.
void str_split(const std::string& text, const std::string& delims, std::vector<std::string>& out);

// `text` for a log line: every control byte (below 0x20, and 0x7F) written as \n, \r, \t
// or \xHH, so that text a client sent can never start a line of its own.
std::string log_safe(std::string_view text);

// The longest client value an error text repeats whole, in bytes: the longest NVMe
// qualified name (223 bytes) and any device path fit.
inline constexpr size_t kClientValueBytes = 256;

// `value` as an error text repeats it: whole up to kClientValueBytes, else its first bytes
// up to there (never part of a UTF-8 character) followed by "... (N bytes)". A status
// message travels in a header that stock clients cap at a few KiB; a longer one reaches
// them as a transport error instead of the refusal.
std::string client_value(std::string_view value);

// Whether `text` holds a control byte (below 0x20, or 0x7F), which no device identifier,
// path or name of this system does.
bool has_control_byte(std::string_view text);

}  // namespace kavri
