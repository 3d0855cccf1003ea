#pragma once

#include <string>
#include <string_view>

#include "port/win32.h"

namespace kavri {

// Wide (UTF-16) text as the wide Windows calls take it.
using WideString = std::basic_string<WCHAR>;

// Narrow text in `code_page` (every caller passes CP_UTF8) to UTF-16 and back. Text ends at
// its first zero. Ill-formed input becomes U+FFFD; a conversion that fails, and an empty
// text, give an empty result.
WideString to_wide(const char* text, int code_page);
std::string to_narrow(const WCHAR* text, int code_page);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF): what a protobuf parser demands of every string field.
bool is_valid_utf8(std::string_view text);

// `text` made well-formed UTF-8: every ill-formed sequence (each maximal subpart of one,
// as Unicode recommends) becomes U+FFFD; everything else, NULs and padding included, stays.
// For text a device reports (model, serial, firmware, product strings), which reaches API
// replies, the configuration and the log.
std::string valid_utf8(std::string_view text);

}  // namespace kavri
