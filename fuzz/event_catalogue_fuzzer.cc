// Fuzz target: the event catalogue file. The input is the catalogue text; what parses is
// checked against the catalogue's own rules, and every template is rendered with a few
// keys, as recording an event of that type would.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_machine.h"
#include "kavriserver/eventlog/event_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavri::fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
  kavri::EventTypeMap types;
  kavri::EventCatalogue catalogue;
  std::string error;
  if (!kavri::parse_event_catalogue(text, &types, &catalogue, &error)) {
    if (error.empty() || !types.empty() || !catalogue.empty()) __builtin_trap();
    return 0;
  }
  // Every type of the catalogue has its code in the type map (of two types with one code,
  // the later name's entry).
  if (types.size() > catalogue.size()) __builtin_trap();
  for (const auto& [name, entity] : catalogue) {
    if (types.find(entity.code()) == types.end()) __builtin_trap();
  }

  const std::map<std::string, std::string> keys = {
      {"pd_id", "3"}, {"dg_id", "${dg_id}"}, {"", "empty"}, {"}", "brace"}};
  for (const auto& [code, entry] : types) {
    const std::string message = kavri::render_event_message(entry.template_text, keys);
    // Only placeholders are replaced: without "${" nothing changes.
    if (entry.template_text.find("${") == std::string::npos && message != entry.template_text) __builtin_trap();
  }
  return 0;
}
