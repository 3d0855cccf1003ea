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

}  // namespace
}  // namespace kavri
