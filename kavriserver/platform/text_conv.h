#pragma once

#include <string>

#include "port/win32.h"

namespace kavri {

// Wide (UTF-16) text as the wide Windows calls take it.
using WideString = std::basic_string<WCHAR>;

// Narrow text in `code_page` (every caller passes CP_UTF8) to UTF-16 and back. Text ends at
// its first zero. Ill-formed input becomes U+FFFD; a conversion that fails, and an empty
// text, give an empty result.
WideString to_wide(const char* text, int code_page);
std::string to_narrow(const WCHAR* text, int code_page);

}  // namespace kavri
