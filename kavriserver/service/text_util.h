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

}  // namespace kavri
