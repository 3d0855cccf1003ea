#pragma once

#include <string>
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

}  // namespace kavri
