#include "kavriserver/eventlog/event_catalogue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/platform/files.h"

namespace kavri {
namespace {

using nlohmann::json;

// A message version is a plain unsigned decimal number: no sign, no blanks, no other base.
bool parse_version(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// One member of the catalogue object. False with the reason in *error.
bool parse_type(const std::string& name, const json& type, EventTypeEntry* entry,
                kvapi::EventJsonEntity* entity, std::string* error) {
  if (!type.is_object()) {
    *error = name + ": not an object";
    return false;
  }
  const auto code = type.find("code");
  if (code == type.end() || !code->is_number_unsigned()) {
    *error = name + ": \"code\" is missing or not an unsigned integer";
    return false;
  }
  const auto severity = type.find("severity");
  if (severity == type.end() || !severity->is_string()) {
    *error = name + ": \"severity\" is missing or not a text";
    return false;
  }
  const auto messages = type.find("messages");
  if (messages == type.end() || !messages->is_object()) {
    *error = name + ": \"messages\" is missing or not an object";
    return false;
  }

  entity->set_code(code->get<uint64_t>());
  entity->set_severity(severity->get<std::string>());
  uint64_t highest = 0;
  for (const auto& [version_text, message] : messages->items()) {
    uint64_t version = 0;
    if (!parse_version(version_text, &version)) {
      *error = name + ": message version \"" + version_text + "\" is not a decimal number";
      return false;
    }
    if (!message.is_string()) {
      *error = name + ": message " + version_text + " is not a text";
      return false;
    }
    // Written back in decimal, so "00" and "0" are the same version.
    (*entity->mutable_messages())[std::to_string(version)] = message.get<std::string>();
    highest = std::max(highest, version);
  }

  entry->severity = event_severity_from_name(entity->severity());
  entry->message_version = highest;
  const auto& stored = entity->messages();
  const auto it = stored.find(std::to_string(highest));
  entry->template_text = it != stored.end() ? it->second : std::string();
  return true;
}

}  // namespace

bool parse_event_catalogue(std::string_view text, EventTypeMap* types, EventCatalogue* catalogue,
                           std::string* error) {
  EventTypeMap new_types;
  EventCatalogue new_catalogue;
  try {
    const json root = json::parse(text);
    if (!root.is_object()) {
      *error = "the catalogue is not a JSON object";
      return false;
    }
    // items() walks an object in ascending name order.
    for (const auto& [name, type] : root.items()) {
      EventTypeEntry entry;
      kvapi::EventJsonEntity entity;
      if (!parse_type(name, type, &entry, &entity, error)) return false;
      new_types[entity.code()] = std::move(entry);
      new_catalogue[name] = std::move(entity);
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  *types = std::move(new_types);
  *catalogue = std::move(new_catalogue);
  return true;
}

int load_event_catalogue(EventTypeMap* types, EventCatalogue* catalogue) {
  const std::string_view builtin = builtin_event_catalogue();
  // The file helper replaces the text only once the file is open, so an unchanged text
  // after a failure means the file could not be opened (missing, most often), while a
  // changed one means it was opened and then failed to read: that is a broken catalogue,
  // not a missing one.
  std::string text(builtin);
  const int rc = read_whole_file(kEventCatalogueFile, &text, false);
  if (rc != 0) {
    if (text != builtin) {
      spdlog::error("Parsing L10N json file failed: {}",
                    "cannot read " + std::string(kEventCatalogueFile) + ": error " + std::to_string(rc));
      return -22;
    }
    spdlog::info("No L10N file found, using built-in EN-US");
  }
  std::string error;
  if (!parse_event_catalogue(text, types, catalogue, &error)) {
    spdlog::error("Parsing L10N json file failed: {}", error);
    return -22;
  }
  return 0;
}

std::string render_event_message(std::string_view template_text,
                                 const std::map<std::string, std::string>& keys) {
  std::string out;
  out.reserve(template_text.size());
  size_t pos = 0;  // everything before pos is already in out
  size_t search = 0;
  for (;;) {
    const size_t start = template_text.find("${", search);
    if (start == std::string_view::npos) break;
    const size_t close = template_text.find('}', start + 2);
    if (close == std::string_view::npos) break;  // no '}' left: no placeholder can follow
    if (close == start + 2) {                      // "${}" names nothing
      search = start + 1;
      continue;
    }
    out.append(template_text.substr(pos, start - pos));
    const auto it = keys.find(std::string(template_text.substr(start + 2, close - start - 2)));
    out.append(it != keys.end() ? it->second : std::string("???"));
    pos = search = close + 1;
  }
  out.append(template_text.substr(pos));
  return out;
}

int32_t dg_state_event_code(int state) {
  switch (state) {
    case kvapi::DGS_OFFLINE: return 20001;
    case kvapi::DGS_OPTIMAL: return 20005;
    case kvapi::DGS_DEGRADED: return 20002;
    case kvapi::DGS_PARTIALLY_DEGRADED: return 20004;
    case kvapi::DGS_RECOVERY: return 20006;
    case kvapi::DGS_FAILED: return 20000;
    case kvapi::DGS_INIT: return 20007;
    case kvapi::DGS_RESYNC: return 20008;
    case kvapi::DGS_RESCUE: return 20003;
    default: return -1;
  }
}

int32_t pd_state_event_code(int state) {
  switch (state) {
    case kvapi::PDS_ONLINE: return 10004;
    case kvapi::PDS_FAILED: return 10001;
    case kvapi::PDS_OFFLINE: return 10002;
    case kvapi::PDS_REBUILD: return 10005;
    case kvapi::PDS_MISSING: return 10003;
    case kvapi::PDS_UNCONFIGURED_GOOD: return 10006;
    case kvapi::PDS_UNCONFIGURED_BAD: return 10000;
    default: return -1;  // PDS_HOTSPARE records nothing either
  }
}

}  // namespace kavri
