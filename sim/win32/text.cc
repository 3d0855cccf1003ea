// MultiByteToWideChar / WideCharToMultiByte for UTF-8 (CP_UTF8, and CP_ACP, which is
// UTF-8 on the simulated machine).

#include <cstring>
#include <string>

#include "sim/machine/utf.h"
#include "sim/win32/call.h"
#include "sim/win32/win32.h"

using sim::win32::Call;

// Converts UTF-8 to UTF-16 in a local string and copies it out only if it fits, so a failed call
// leaves the caller's buffer untouched; WideCharToMultiByte mirrors this the other way. Results
// count output units, and 0 means failure.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH multi_byte, int multi_byte_count, LPWSTR wide,
                        int wide_count) {
  Call call("MultiByteToWideChar", std::to_string(multi_byte_count));
  if (call.faulted()) return 0;
  if (code_page != CP_UTF8 && code_page != CP_ACP) return call.fail(ERROR_INVALID_PARAMETER, 0);
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return call.fail(ERROR_INVALID_FLAGS, 0);
  if (!multi_byte || multi_byte_count == 0 || multi_byte_count < -1 || wide_count < 0 ||
      (wide_count > 0 && !wide)) {
    return call.fail(ERROR_INVALID_PARAMETER, 0);
  }
  // With -1 the terminator is converted and counted: "abc" gives 4. An explicit count adds no
  // terminator to the output.
  const size_t length = multi_byte_count == -1 ? std::strlen(multi_byte) + 1 : static_cast<size_t>(multi_byte_count);
  std::u16string out;
  if (!sim::utf8_to_utf16(std::string_view(multi_byte, length), &out, (flags & MB_ERR_INVALID_CHARS) != 0)) {
    return call.fail(ERROR_NO_UNICODE_TRANSLATION, 0);
  }
  // The size query comes after the conversion, so text rejected under MB_ERR_INVALID_CHARS fails
  // here too instead of yielding a size.
  if (wide_count == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(wide_count)) return call.fail(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH wide, int wide_count, LPSTR multi_byte,
                        int multi_byte_count, LPCCH default_char, LPBOOL used_default_char) {
  Call call("WideCharToMultiByte", std::to_string(wide_count));
  if (call.faulted()) return 0;
  if (code_page != CP_UTF8 && code_page != CP_ACP) return call.fail(ERROR_INVALID_PARAMETER, 0);
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return call.fail(ERROR_INVALID_FLAGS, 0);
  // UTF-8 has no default character: every text has a form.
  if (default_char || used_default_char) return call.fail(ERROR_INVALID_PARAMETER, 0);
  // A null output buffer is accepted only with a count of 0, the size query.
  if (!wide || wide_count == 0 || wide_count < -1 || multi_byte_count < 0 || (multi_byte_count > 0 && !multi_byte)) {
    return call.fail(ERROR_INVALID_PARAMETER, 0);
  }
  size_t length = static_cast<size_t>(wide_count);
  if (wide_count == -1) {
    length = 0;
    while (wide[length] != 0) ++length;
    // Steps past the terminator so that it is converted too: u"ab" gives a length of 3.
    ++length;
  }
  std::string out;
  if (!sim::utf16_to_utf8(std::u16string_view(wide, length), &out, (flags & WC_ERR_INVALID_CHARS) != 0)) {
    return call.fail(ERROR_NO_UNICODE_TRANSLATION, 0);
  }
  if (multi_byte_count == 0) return static_cast<int>(out.size());
  // The limit is in bytes, not characters: U+00E9 is one WCHAR but two UTF-8 bytes, so a count of
  // 1 fails. An exact fit passes.
  if (out.size() > static_cast<size_t>(multi_byte_count)) return call.fail(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(multi_byte, out.data(), out.size());
  return static_cast<int>(out.size());
}
