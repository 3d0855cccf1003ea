/*
 * Byte-level helpers that trim and split text, and make text from clients fit for log lines and
 * error messages by escaping control bytes and cutting long values.
 */
#include "kavriserver/service/text_util.h"

#include <algorithm>

namespace kavri {

void rtrim(std::string& text, const std::string& set) {
  const auto last = text.find_last_not_of(set);
  if (last == std::string::npos) {
    text.clear();
  } else {
    text.erase(last + 1);
  }
}

std::string rtrim_copy(const std::string& text) {
  std::string copy = text;
  rtrim(copy, " \t\r\n");
  return copy;
}

void str_split(const std::string& text, const std::string& delims, std::vector<std::string>& out) {
  const auto before = out.size();
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    const auto start = text.find_first_not_of(delims, pos);
    if (start == std::string::npos) break;
    auto end = text.find_first_of(delims, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // With delims ",", the text ",a,,b" gives "a" and "b": the next round skips every delimiter
    // from here on.
    pos = end;
  }
  if (out.size() == before) out.push_back(text);
}

namespace {

bool is_control(char c) {
  // Where char is signed, a byte from 0x80 up would compare as negative and count as a control
  // byte; the cast keeps UTF-8 text intact.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::string log_safe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_control(c)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // High digit first: byte 0x1B becomes \x1b.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string client_value(std::string_view value) {
  if (value.size() <= kClientValueBytes) return std::string(value);
  // Steps back over continuation bytes: if a three-byte character fills bytes 255 to 257 of a
  // 300-byte value, cut goes from 256 to 255 and the result ends in "... (300 bytes)".
  size_t cut = kClientValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "... (" + std::to_string(value.size()) + " bytes)";
}

bool has_control_byte(std::string_view text) { return std::any_of(text.begin(), text.end(), is_control); }

}  // namespace kavri
