#pragma once

#include <string>
#include <string_view>

namespace sim {

// UTF-8 <-> UTF-16 as the machine's text conversion does it. An ill-formed input becomes
// U+FFFD, one for each maximal part of it that could begin a well-formed sequence (a
// stray byte, a sequence cut short, an encoded surrogate, a lone surrogate); with
// `strict` the conversion fails instead and `out` is left unspecified.
bool utf8_to_utf16(std::string_view in, std::u16string* out, bool strict);
bool utf16_to_utf8(std::u16string_view in, std::string* out, bool strict);

// Lenient forms for the stand-in's own bookkeeping (paths, descriptions, journal).
std::u16string widen(std::string_view in);
std::string narrow(std::u16string_view in);

// ASCII-only case folding, enough for device paths, instance ids and program names.
bool iequals(std::u16string_view a, std::u16string_view b);
bool iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view in);

}  // namespace sim
