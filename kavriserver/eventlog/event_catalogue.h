#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kavriserver/common/kavriapi.pb.h"

// The event catalogue: every event type the server knows, with its code, severity and
// message templates. It comes from the localisation file under the install folder, or
// from the copy built into the server when that file does not exist. A file that exists
// replaces the built-in copy entirely: types it lacks are unknown to the server.
namespace kavri {

// Where the catalogue file lives. A fixed path, not derived from the Program Files folder.
inline constexpr char kEventCatalogueFile[] = "C:/Program Files/Brennavault/l10n/en-us.json";

// One event type as the recording needs it.
struct EventTypeEntry {
  int32_t severity = 0;          // a kvapi::EventSeverity number: 10, 20, 30, 40 or 50
  uint64_t message_version = 0;  // the highest version among the type's templates
  std::string template_text;     // the template of that version
};

// Event code -> what recording an event of that code needs.
using EventTypeMap = std::map<uint64_t, EventTypeEntry>;
// Event type name (such as "bv.raid.pd.created") -> the type as the EventJson RPC returns it.
using EventCatalogue = std::map<std::string, kvapi::EventJsonEntity>;

// The catalogue compiled into the server: 72 types, one template each under version "0".
std::string_view builtin_event_catalogue();

// Parses catalogue text: one JSON object whose members are the types. Each type needs
// "code" (an unsigned integer), "severity" (text) and "messages" (an object mapping a
// decimal version to a template text); other members are ignored. Types are visited in
// ascending name order, so of two types with the same code the later name wins in *types.
// Returns true and fills both maps (replacing what they held), or false with the reason
// in *error and both maps left unchanged.
bool parse_event_catalogue(std::string_view text, EventTypeMap* types, EventCatalogue* catalogue,
                           std::string* error);

// Loads the catalogue the server runs with: the catalogue file when it can be opened
// (logs "No L10N file found, using built-in EN-US" at info level when it cannot, and
// then uses the built-in one), parsed with parse_event_catalogue.
// 0, or -22 when the text read does not parse or the file could be opened but not read
// (logged as "Parsing L10N json file failed: {}"); the maps are filled only on 0.
int load_event_catalogue(EventTypeMap* types, EventCatalogue* catalogue);

// Replaces every "${name}" (name: one or more characters other than '}') by the value of
// that key, or by "???" when the event carries no such key. One left-to-right pass:
// replaced values are never searched again, so a value may itself hold "${...}".
std::string render_event_message(std::string_view template_text,
                                 const std::map<std::string, std::string>& keys);

// The event recorded when a drive group or physical drive enters `state`; -1 for a state
// that records no event (PDS_HOTSPARE, the unknown states and numbers outside the
// enumeration), which the event database then refuses.
int32_t dg_state_event_code(int state);
int32_t pd_state_event_code(int state);

}  // namespace kavri
