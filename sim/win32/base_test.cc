/*
 * Drives the simulated Win32 calls through their public functions and checks both return values
 * and last errors. The fixture holds one simulated machine per test, and the calls find it as the
 * current machine, also from threads the tests start. Events and overlapped requests are completed
 * from a second thread, so those tests must hold whichever thread gets there first. The rest
 * covers fixed memory, UTF-8 and UTF-16 conversion in both directions, and the processor brand
 * string read through cpuid.
 */
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/machine/description.h"
#include "sim/machine/scoped_machine.h"
#include "sim/win32/overlapped.h"
#include "sim/win32/win32.h"

namespace {

// The test framework builds a new fixture for each test, so handles and planned faults do not
// carry over through the machine.
class Win32BaseTest : public ::testing::Test {
 protected:
  sim::ScopedMachine m_;
};

TEST_F(Win32BaseTest, EventsSignalAsWindowsEventsDo) {
  HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(automatic));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "an auto-reset event is consumed by the wait";
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  // The second wait also succeeds because a manual-reset event stays set after a wait.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);

  // The set may come before or during the wait. Both orders pass, since the event keeps its signal
  // until one wait consumes it.
  std::thread setter([&] { SetEvent(automatic); });
  EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
  setter.join();

  CloseHandle(automatic);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(automatic));
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(manual);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32BaseTest, OverlappedResultsOfRequestsThatCompleteLater) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD bytes = 99;

  sim::win32::overlapped_start(m_.machine(), &ov);
  EXPECT_FALSE(GetOverlappedResult(nullptr, &ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // If the completion wins the race, GetOverlappedResult finds the status already final and never
  // waits; otherwise it blocks on the event.
  std::thread device([&] { sim::win32::overlapped_complete(m_.machine(), &ov, 0, 512); });
  EXPECT_TRUE(GetOverlappedResult(nullptr, &ov, &bytes, TRUE));
  EXPECT_EQ(bytes, 512u);
  device.join();

  // The same OVERLAPPED and event are used again. If the first round finished without waiting, the
  // auto-reset event may still be set, and overlapped_start clears it.
  sim::win32::overlapped_start(m_.machine(), &ov);
  device = std::thread([&] { sim::win32::overlapped_complete(m_.machine(), &ov, ERROR_IO_DEVICE, 8); });
  EXPECT_FALSE(GetOverlappedResult(nullptr, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  // A failed request still delivers its byte count.
  EXPECT_EQ(bytes, 8u);
  device.join();
  // Completed already: no wait.
  EXPECT_FALSE(GetOverlappedResult(nullptr, &ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  CloseHandle(event);
}

TEST_F(Win32BaseTest, FixedMemoryOnly) {
  auto* p = static_cast<unsigned char*>(GlobalAlloc(GMEM_ZEROINIT, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(GlobalFree(p), nullptr);
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 64), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The plan makes the next GlobalAlloc fail, although the flags and size are ones the function
  // accepts.
  m_->faults().fail_nth("GlobalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GlobalAlloc(GPTR, 64), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

// The UTF-16 form of `in`, or nothing with the conversion's error in *error.
std::u16string to_utf16(const std::string& in, DWORD flags = 0, DWORD* error = nullptr) {
  // The first call has no buffer and only asks for the length; the second must write exactly that
  // many units.
  const int n = MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (error) *error = n == 0 ? GetLastError() : 0;
  if (n == 0) return {};
  std::u16string out(static_cast<size_t>(n), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), out.data(), n), n);
  return out;
}

TEST_F(Win32BaseTest, Utf8DecodingReplacesEachIllFormedPart) {
  // A sequence cut short after a valid beginning gives one U+FFFD, as with F0 9F 98. Where the
  // second byte can't follow the first, as in E0 80 80, each byte gets its own: E0 needs A0 to BF
  // next, so three bytes give three replacements.
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"abc", u"abc"},
      {"h\xC3\xA9llo", u"h\u00E9llo"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
      {"\xC3", u"\uFFFD"},                  // cut short
      {"a\x80" "b", u"a\uFFFD" "b"},        // a stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},        // an overlong form
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xF0\x9F\x98" "x", u"\uFFFD" "x"},      // one replacement for the cut sequence
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf16(c.in), c.out) << c.in;
  DWORD error = 0;
  // With MB_ERR_INVALID_CHARS the whole conversion fails, even though the leading "a" is well
  // formed.
  EXPECT_EQ(to_utf16("a\xC3", MB_ERR_INVALID_CHARS, &error), u"");
  EXPECT_EQ(error, ERROR_NO_UNICODE_TRANSLATION);

  // -1 counts the terminator; 0 is refused; a short buffer fails.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", 0, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  WCHAR one[1];
  // Two units are needed and one fits, so the result is 0 rather than a partial count.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", 2, one, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", 2, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Win32BaseTest, Utf16EncodingReplacesLoneSurrogates) {
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  char out[16] = {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, sizeof(out), nullptr, nullptr);
  // Six bytes: "a", three for U+FFFD, "b" and the terminator, which is counted because the input
  // length was -1. The explicit length keeps the final null in the comparison.
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), std::string("a\xEF\xBF\xBD" "b\0", 6));
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, out, sizeof(out), nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  const char16_t pair[] = {0xD83D, 0xDE00};
  // The two units form one code point, U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, 2, nullptr, 0, nullptr, nullptr), 4);
  BOOL used = FALSE;
  // CP_UTF8 does not accept a used-default-character pointer, so even well-formed input is
  // refused.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, 2, out, sizeof(out), nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Win32BaseTest, CpuidCarriesTheMachinesBrandString) {
  // Leaves 0x80000002 to 0x80000004 each give 16 bytes, 48 in all; the 49th byte of the buffer
  // ends the string in any case.
  auto brand = [] {
    int regs[4];
    char text[49] = {};
    for (int i = 0; i < 3; ++i) {
      __cpuid(regs, static_cast<int>(0x80000002u + i));
      std::memcpy(text + 16 * i, regs, 16);
    }
    return std::string(text);
  };
  int regs[4] = {1, 1, 1, 1};
  __cpuid(regs, static_cast<int>(0x80000000u));
  EXPECT_EQ(static_cast<uint32_t>(regs[0]), 0x80000004u);
  __cpuid(regs, 0);
  EXPECT_EQ(regs[0] | regs[1] | regs[2] | regs[3], 0) << "other leaves read as zeros";
  EXPECT_EQ(brand(), sim::kDefaultCpuBrand);

  const std::string longest(sim::kMaxCpuBrand, 'x');
  // The setter cuts an overlong brand to the limit, while a description with one byte too many is
  // rejected with an exception below.
  m_->set_cpu_brand(longest + "beyond");
  EXPECT_EQ(brand(), longest) << "47 bytes and the terminator";

  nlohmann::json d = sim::default_description();
  d["cpu_brand"] = "AMD EPYC 7763 64-Core Processor";
  // The second machine becomes the current one while m_ still exists, so cpuid now reports its
  // brand.
  sim::ScopedMachine epyc(d);
  EXPECT_EQ(brand(), "AMD EPYC 7763 64-Core Processor");
  d["cpu_brand"] = longest + "y";
  EXPECT_THROW(sim::ScopedMachine too_long(d), std::runtime_error);
}

}  // namespace
