/*
 * Checks and repairs UTF-8 by hand, and converts between narrow and UTF-16 text through Windows.
 * is_valid_utf8 and valid_utf8 walk the bytes with the same utf8_sequence, so they agree on what
 * is ill-formed: one stops there, the other puts in U+FFFD and goes on. The two conversions
 * measure first, then convert into a buffer of that size.
 */
#include "kavriserver/platform/text_conv.h"

#include <climits>
#include <cstring>
#include <vector>

namespace kavri {

namespace {

// The length of the well-formed sequence that starts at s[0] (1 to 4), or 0 when none
// does; *subpart is then the length of its maximal subpart (at least 1): the lead byte and
// the continuation bytes that could still have begun a well-formed sequence.
size_t utf8_sequence(const unsigned char* s, size_t n, size_t* subpart) {
  *subpart = 1;
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 are left out, as they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    len = 3;
    lo = 0xA0;  // no overlong forms
  } else if (c >= 0xE1 && c <= 0xEC) {
    len = 3;
  } else if (c == 0xED) {
    len = 3;
    hi = 0x9F;  // no surrogates
  } else if (c >= 0xEE && c <= 0xEF) {
    len = 3;
  } else if (c == 0xF0) {
    len = 4;
    lo = 0x90;  // no overlong forms
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    len = 4;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (k >= n) return 0;
    // Only the second byte has narrowed bounds. For E2 82 78 the second byte passes and sets
    // *subpart to 2, then 78 fails, so the caller replaces two bytes and resumes at 78.
    const unsigned char low = k == 1 ? lo : 0x80;
    const unsigned char high = k == 1 ? hi : 0xBF;
    if (s[k] < low || s[k] > high) return 0;
    *subpart = k + 1;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t subpart = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_sequence(s + i, text.size() - i, &subpart);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  size_t subpart = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_sequence(s + i, text.size() - i, &subpart);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // subpart is at least 1, so the loop moves on even at a byte that can start nothing.
      i += subpart;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

WideString to_wide(const char* text, int code_page) {
  if (text == nullptr) return {};
  const size_t length = std::strlen(text);
  // The Windows call takes an int length and fails on 0.
  if (length == 0 || length > INT_MAX) return {};
  const auto cp = static_cast<UINT>(code_page);
  const int count = static_cast<int>(length);
  // With an explicit length the count has no terminator in it, hence the extra element below:
  // "caf\xC3\xA9" is 5 bytes, needs 4 units and gets a buffer of 5.
  const int needed = MultiByteToWideChar(cp, 0, text, count, nullptr, 0);
  if (needed <= 0) return {};
  std::vector<WCHAR> buffer(static_cast<size_t>(needed) + 1, 0);
  const int converted = MultiByteToWideChar(cp, 0, text, count, buffer.data(), needed);
  if (converted <= 0) return {};
  buffer[static_cast<size_t>(converted)] = 0;
  return WideString(buffer.data());
}

std::string to_narrow(const WCHAR* text, int code_page) {
  if (text == nullptr) return {};
  const size_t length = std::char_traits<WCHAR>::length(text);
  if (length == 0 || length > INT_MAX) return {};
  const auto cp = static_cast<UINT>(code_page);
  const int count = static_cast<int>(length);
  // The last two arguments must be null for CP_UTF8, or the call fails.
  const int needed = WideCharToMultiByte(cp, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(needed) + 1, 0);
  const int converted = WideCharToMultiByte(cp, 0, text, count, buffer.data(), needed, nullptr, nullptr);
  if (converted <= 0) return {};
  buffer[static_cast<size_t>(converted)] = 0;
  return std::string(buffer.data());
}

}  // namespace kavri
