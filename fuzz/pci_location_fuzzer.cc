// Fuzz target: the PCI location text Windows gives for a device ("PCI bus 3, device 0,
// function 0"). The input is the text as UTF-16 units (little-endian byte pairs); the
// result is compared with the pattern the parser implements by hand,
//   ^PCI[^0-9]*(\d*)[^0-9]+(\d+)[^0-9]+(\d+)[^0-9]+(\d+)$
// on ASCII text, with its numbers of at most 32 bits (an empty segment reads as 0).

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 with the sanitizers warns of uninitialised members inside std::regex's own code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstdint>
#include <regex>
#include <string>

#include "fuzz/fuzz_machine.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/text_conv.h"

namespace {

// Texts longer than this are parsed but not compared: the pattern's backtracking grows
// with the length, and a location text is a few dozen characters.
constexpr size_t kCompareLimit = 200;

kavri::PciBdf expected_bdf(const kavri::WideString& text) {
  std::string narrow;
  for (WCHAR c : text) {
    if (c > 0x7F) return 0;
    narrow.push_back(static_cast<char>(c));
  }
  static const std::regex pattern("^PCI[^0-9]*([0-9]*)[^0-9]+([0-9]+)[^0-9]+([0-9]+)[^0-9]+([0-9]+)$");
  std::smatch match;
  if (!std::regex_match(narrow, match, pattern)) return 0;
  uint64_t v[4] = {};
  for (int i = 0; i < 4; ++i) {
    for (char c : match[i + 1].str()) {
      v[i] = v[i] * 10 + static_cast<uint64_t>(c - '0');
      if (v[i] > 0xFFFFFFFFu) return 0;
    }
  }
  return ((v[0] & 0x1FFFF) << 24) | ((v[1] & 0xFF) << 16) | ((v[2] & 0xFF) << 8) | (v[3] & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavri::fuzz::quiet_logs();
  kavri::WideString text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
  kavri::PciBdf bdf = 12345;
  kavri::parse_pci_location(text, &bdf);
  if (text.size() <= kCompareLimit && bdf != expected_bdf(text)) __builtin_trap();
  (void)kavri::pci_location_text(bdf);
  return 0;
}
