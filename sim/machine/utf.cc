/*
 * Converts text between UTF-8 and UTF-16 and compares or lowers it by ASCII case. Each conversion
 * walks its input once, decodes one code point at a time and writes it in the other encoding, so
 * the checks on ill-formed input sit in the two decoding loops and the append helpers take what
 * they are given. The lenient wrappers run the same loops with strict off, which leaves them no
 * failure to report. The functions share no state.
 */
#include "sim/machine/utf.h"

#include <cstdint>

namespace sim {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Code points from U+10000 up become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
// bits 0x3D give D83D and whose lower ten bits 0x200 give DE00. Surrogates and values above
// U+10FFFF are not checked here, so the caller rules them out.
void append_utf16(std::u16string* out, char32_t cp) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Would write a surrogate value as three bytes like any other, so utf16_to_utf8 replaces lone
// surrogates before it calls this.
void append_utf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool utf8_to_utf16(std::string_view in, std::u16string* out, bool strict) {
  out->clear();
  // No input byte yields more than one UTF-16 unit (four bytes make two), so this one reservation
  // covers the whole output.
  out->reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out->push_back(b0);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte; the later bytes
    // are always 80..BF. These ranges exclude overlong forms, surrogates and values above
    // U+10FFFF, so a mismatch ends the maximal part right before the offending byte.
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in_range(b0, 0xC2, 0xDF)) {
      len = 2;
    } else if (b0 == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (in_range(b0, 0xE1, 0xEC) || in_range(b0, 0xEE, 0xEF)) {
      len = 3;
    } else if (b0 == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
      len = 4, lo = 0x90;
    } else if (in_range(b0, 0xF1, 0xF3)) {
      len = 4;
    } else if (b0 == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      if (strict) return false;
      out->push_back(kReplacement);
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F for a sequence of two bytes, 0x0F
    // for three and 0x07 for four.
    char32_t cp = b0 & (0xFF >> (len + 1));
    int taken = 1;
    bool ok = true;
    for (; taken < len; ++taken) {
      if (i + taken >= n) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(in[i + taken]);
      const unsigned char l = taken == 1 ? lo : 0x80;
      const unsigned char h = taken == 1 ? hi : 0xBF;
      if (!in_range(b, l, h)) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      if (strict) return false;
      out->push_back(kReplacement);
      // Skips the lead byte and the later bytes accepted so far, and leaves the offending byte to
      // be read as a new start: E2 82 41 gives one U+FFFD and then 'A', while ED A0 80 gives
      // three.
      i += taken;
      continue;
    }
    append_utf16(out, cp);
    i += len;
  }
  return true;
}

bool utf16_to_utf8(std::u16string_view in, std::string* out, bool strict) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(in[i + 1]) - 0xDC00);
      append_utf8(out, cp);
      // Steps over the low surrogate; the loop's own increment steps over the high one.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, c);
    }
  }
  return true;
}

std::u16string widen(std::string_view in) {
  std::u16string out;
  utf8_to_utf16(in, &out, false);
  return out;
}

std::string narrow(std::u16string_view in) {
  std::string out;
  utf16_to_utf8(in, &out, false);
  return out;
}

bool iequals(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view in) {
  std::string out(in);
  for (char& c : out) c = fold(c);
  return out;
}

}  // namespace sim
