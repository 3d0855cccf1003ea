#include "kavriserver/platform/text_conv.h"

#include <string>

#include <gtest/gtest.h>

#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

class TextConvTest : public ::testing::Test {
 protected:
  sim::ScopedMachine m_;
};

TEST_F(TextConvTest, RoundTrips) {
  struct Case {
    std::string narrow;
    WideString wide;
  } cases[] = {
      {"", u""},
      {"\\\\?\\scsi#disk&ven_nvme#4&1c2b", u"\\\\?\\scsi#disk&ven_nvme#4&1c2b"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"a\xF0\x9F\x98\x80z", u"a\U0001F600z"},  // a pair of surrogates
  };
  for (const auto& c : cases) {
    const WideString wide = to_wide(c.narrow.c_str(), CP_UTF8);
    EXPECT_EQ(wide, c.wide) << c.narrow;
    EXPECT_EQ(to_narrow(wide.c_str(), CP_UTF8), c.narrow) << c.narrow;
  }
  EXPECT_EQ(to_wide("a\xF0\x9F\x98\x80", CP_UTF8).size(), 3u);
  EXPECT_EQ(to_wide(nullptr, CP_UTF8), u"");
  EXPECT_EQ(to_narrow(nullptr, CP_UTF8), "");
}

TEST_F(TextConvTest, InvalidInputIsReplacedAndFailuresGiveEmptyText) {
  EXPECT_EQ(to_wide("ok\xFF\xC3", CP_UTF8), u"ok\uFFFD\uFFFD");
  const WCHAR lone[] = {u'x', 0xDC00, 0};
  EXPECT_EQ(to_narrow(lone, CP_UTF8), "x\xEF\xBF\xBD");

  m_->faults().fail_nth("MultiByteToWideChar", 2, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(to_wide("text", CP_UTF8), u"");
  m_->faults().fail_nth("WideCharToMultiByte", 1, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(to_narrow(u"text", CP_UTF8), "");
  EXPECT_EQ(to_wide("text", 1252), u"") << "a code page the machine does not have";
}

// Device text made valid: well-formed text (NULs and padding included) stays as it is;
// each maximal ill-formed subpart becomes one U+FFFD.
TEST(Utf8Text, IllFormedSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"Model 980 PRO     ", "Model 980 PRO     "},
      {std::string("SN\0\0", 4), std::string("SN\0\0", 4)},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"ab\xFF", "ab" + R},                       // a byte that never starts a sequence
      {"\xC3(", R + "("},                         // a lead without its continuation
      {"\xC0\xAF", R + R},                        // overlong two-byte form
      {"\xE0\x80\xAF", R + R + R},                // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},        // above U+10FFFF
      {"\xF0\x9F\x98", R},                       // truncated at the end: one subpart
      {"\xE2\x82x\xE2\x82\xAC", R + "x\xE2\x82\xAC"},  // truncated, then a whole euro sign
      {"\x80\xBF", R + R},                        // lone continuation bytes
  };
  for (const Case& c : cases) {
    const std::string out = valid_utf8(c.in);
    EXPECT_EQ(out, c.out) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace kavri
