#include "kavriserver/platform/text_conv.h"

#include <climits>
#include <cstring>
#include <vector>

namespace kavri {

WideString to_wide(const char* text, int code_page) {
  if (text == nullptr) return {};
  const size_t length = std::strlen(text);
  if (length == 0 || length > INT_MAX) return {};
  const auto cp = static_cast<UINT>(code_page);
  const int count = static_cast<int>(length);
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
  const int needed = WideCharToMultiByte(cp, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(needed) + 1, 0);
  const int converted = WideCharToMultiByte(cp, 0, text, count, buffer.data(), needed, nullptr, nullptr);
  if (converted <= 0) return {};
  buffer[static_cast<size_t>(converted)] = 0;
  return std::string(buffer.data());
}

}  // namespace kavri
