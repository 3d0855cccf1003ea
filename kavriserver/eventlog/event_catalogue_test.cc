/*
 * Tests the event catalogue from its text to the finished message. The built-in text is parsed and
 * compared with a hand-written table of types, small JSON samples then pin down the parsing rules,
 * and rendering and the state-to-code mapping are tested with plain tables of cases. The last
 * group calls load_event_catalogue against a ScopedMachine, so the choice between file and
 * built-in copy runs on files the test controls. The parser's two maps are checked together
 * throughout, since one is keyed by code for recording and the other by name for the RPC.
 */
#include "kavriserver/eventlog/event_catalogue.h"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

// One expected row. The name finds the type in the EventCatalogue and the code finds it in the
// EventTypeMap, so a single row checks both maps and the link between them.
struct ExpectedType {
  const char* name;
  uint64_t code;
  const char* severity;
  std::set<std::string> keys;  // the placeholders its template uses
  // Rows that leave this out get false. The table sets it for codes 10013 to 10019 only.
  bool once_event = false;
};

// Written out from the product's list of event types, independently of the catalogue text.
const std::vector<ExpectedType>& expected_types() {
  // Built on the first call and kept for the rest of the run, so callers may hold the returned
  // reference and the key sets are not rebuilt for each use.
  static const std::vector<ExpectedType> types = {
      {"bv.raid.legacy", 0, "info", {}},
      {"bv.raid.pd.state_unconfigured_bad", 10000, "warning", {"pd_id", "st_old"}},
      {"bv.raid.pd.state_failed", 10001, "critical", {"pd_id", "st_old"}},
      {"bv.raid.pd.state_offline", 10002, "warning", {"pd_id", "st_old"}},
      {"bv.raid.pd.state_missing", 10003, "critical", {"pd_id", "st_old"}},
      {"bv.raid.pd.state_online", 10004, "info", {"pd_id", "st_old"}},
      {"bv.raid.pd.state_rebuild", 10005, "info", {"pd_id", "st_old"}},
      {"bv.raid.pd.state_unconfigured_good", 10006, "info", {"pd_id", "st_old"}},
      {"bv.raid.pd.created", 10007, "info", {"pd_id"}},
      {"bv.raid.pd.deleted", 10008, "info", {"pd_id"}},
      {"bv.raid.pd.hot_plugged", 10009, "info", {"pd_id"}},
      {"bv.raid.pd.hot_removed", 10010, "warning", {"pd_id"}},
      {"bv.raid.pd.smart_temperature_warning", 10011, "warning", {"pd_id", "curr_temp", "threshold_temp", "error_code"}},
      {"bv.raid.pd.smart_temperature_critical", 10012, "critical", {"pd_id", "curr_temp", "threshold_temp", "error_code"}},
      {"bv.raid.pd.smart_falls_below_spare_threshold", 10013, "critical", {"avail_spare", "pd_id", "spare_thresh", "error_code"}, true},
      {"bv.raid.pd.smart_degraded", 10014, "critical", {"pd_id", "error_code"}, true},
      {"bv.raid.pd.smart_read_only", 10015, "critical", {"pd_id", "error_code"}, true},
      {"bv.raid.pd.smart_backup_device_failed", 10016, "critical", {"pd_id", "error_code"}, true},
      {"bv.raid.pd.smart_persistent_memory_region_read_only", 10017, "critical", {"pd_id", "error_code"}, true},
      {"bv.raid.pd.smart_wearout_warning", 10018, "warning", {"pd_id", "wearout", "threshold_wearout"}, true},
      {"bv.raid.pd.smart_wearout_critical", 10019, "critical", {"pd_id", "wearout", "threshold_wearout"}, true},
      {"bv.raid.dg.state_failed", 20000, "fatal", {"dg_id", "st_old"}},
      {"bv.raid.dg.state_offline", 20001, "critical", {"dg_id", "st_old"}},
      {"bv.raid.dg.state_degraded", 20002, "critical", {"dg_id", "st_old"}},
      {"bv.raid.dg.state_rescue", 20003, "warning", {"dg_id", "st_old"}},
      {"bv.raid.dg.state_partially_degraded", 20004, "warning", {"dg_id", "st_old"}},
      {"bv.raid.dg.state_optimal", 20005, "info", {"dg_id", "st_old"}},
      {"bv.raid.dg.state_recovery", 20006, "info", {"dg_id", "st_old"}},
      {"bv.raid.dg.state_init", 20007, "info", {"dg_id", "st_old"}},
      {"bv.raid.dg.state_resync", 20008, "info", {"dg_id", "st_old"}},
      {"bv.raid.dg.created", 20009, "info", {"dg_id"}},
      {"bv.raid.dg.deleted", 20010, "info", {"dg_id"}},
      {"bv.raid.dg.cc_aborted_manually", 20011, "info", {"dg_id"}},
      {"bv.raid.dg.cc_aborted_dg_deletion", 20012, "info", {"dg_id"}},
      {"bv.raid.dg.cc_aborted_cx_migration", 20013, "info", {"dg_id", "cx_old", "cx_new"}},
      {"bv.raid.dg.cc_aborted_dg_inactive", 20014, "info", {"dg_id", "dg_st"}},
      {"bv.raid.dg.cc_completed_manual", 20015, "info", {"dg_id"}},
      {"bv.raid.dg.cc_completed_scheduled", 20016, "info", {"dg_id"}},
      {"bv.raid.dg.cc_started_manual", 20017, "info", {"dg_id"}},
      {"bv.raid.dg.cc_started_scheduled", 20018, "info", {"dg_id"}},
      {"bv.raid.dg.cc_inconsist_fixed", 20019, "info", {"dg_id", "dg_inters"}},
      {"bv.raid.dg.cc_inconsist_found", 20020, "critical", {"dg_id", "dg_inters"}},
      {"bv.raid.dg.cc_aborted_stop_on_error", 20021, "critical", {"dg_id"}},
      {"bv.raid.dg.cc_aborted_inconsist", 20022, "critical", {"dg_id"}},
      {"bv.raid.dg.jr_started", 20023, "info", {"dg_id"}},
      {"bv.raid.dg.jr_done", 20024, "info", {"dg_id", "replaynr"}},
      {"bv.raid.dg.jr_waited", 20025, "critical", {"dg_id", "pd_ids"}},
      {"bv.raid.dg.jr_corrupted", 20026, "critical", {"dg_id"}},
      {"bv.raid.dg.1_2_x_cc_start", 20027, "info", {"dg_id"}},
      {"bv.raid.dg.1_2_x_inconsist_fixed", 20028, "info", {"dg_id", "dg_offset"}},
      {"bv.raid.dg.1_2_x_inconsist_found", 20029, "critical", {"dg_id", "dg_offset"}},
      {"bv.raid.dg.1_2_x_cc_completed", 20030, "info", {"dg_id"}},
      {"bv.raid.vd.inconsist_fixed", 30000, "info", {"vd_id", "dg_id", "vd_offsets"}},
      {"bv.raid.vd.inconsist_found", 30001, "critical", {"vd_id", "dg_id", "vd_offsets"}},
      {"bv.raid.vd.created", 30002, "info", {"vd_id", "dg_id"}},
      {"bv.raid.vd.deleted", 30003, "info", {"vd_id", "dg_id"}},
      {"bv.raid.vd.stripe_cache_deleted", 30004, "info", {"vd_id", "dg_id"}},
      {"bv.raid.vd.stripe_cache_created", 30005, "info", {"vd_id", "dg_id"}},
      {"bv.raid.vd.1_2_x_inconsist_fixed", 30006, "info", {"dg_id", "dg_offset", "vd_id", "vd_offset"}},
      {"bv.raid.vd.1_2_x_inconsist_found", 30007, "critical", {"dg_id", "dg_offset", "vd_id", "vd_offset"}},
      {"bv.raid.ctlr.temperature_over_gpu_max", 40001, "warning", {"ctlr_id", "curr_temp", "threshold_temp"}},
      {"bv.raid.ctlr.temperature_over_mem_max", 40002, "warning", {"ctlr_id", "curr_temp", "threshold_temp"}},
      {"bv.raid.ctlr.temperature_over_slowdown", 40003, "warning", {"ctlr_id", "curr_temp"}},
      {"bv.raid.ctlr.temperature_over_shutdown", 40004, "critical", {"ctlr_id", "curr_temp"}},
      {"bv.raid.ctlr.throttle_application_clock_setting", 40005, "warning", {"ctlr_id", "error_code"}},
      {"bv.raid.ctlr.throttle_display_clock_setting", 40006, "warning", {"ctlr_id", "error_code"}},
      {"bv.raid.ctlr.throttle_hw_power_brake_slowdown", 40007, "warning", {"ctlr_id", "error_code"}},
      {"bv.raid.ctlr.throttle_hw_slowdown", 40008, "warning", {"ctlr_id", "error_code"}},
      {"bv.raid.ctlr.throttle_hw_thermal_slowdown", 40009, "warning", {"ctlr_id", "curr_temp", "error_code"}},
      {"bv.raid.ctlr.throttle_sw_power_brake_slowdown", 40010, "warning", {"ctlr_id", "error_code"}},
      {"bv.raid.ctlr.throttle_sw_thermal_slowdown", 40011, "warning", {"ctlr_id", "curr_temp", "error_code"}},
      {"bv.raid.ctlr.throttle_sync_boost", 40012, "warning", {"ctlr_id", "error_code"}},
  };
  return types;
}

// Gives the number the parser should have stored for a severity word. An unknown word gives -1 and
// not the parser's fallback of 10, so a misspelt word in the table cannot pass as info.
int severity_number(const std::string& word) {
  if (word == "info") return 10;
  if (word == "warning") return 20;
  if (word == "error") return 30;
  if (word == "critical") return 40;
  if (word == "fatal") return 50;
  return -1;
}

// The names between "${" and the next "}".
std::set<std::string> placeholders(const std::string& text) {
  // A set, so a template that names a key twice compares equal to a row that lists it once, and
  // the order of the placeholders does not matter.
  std::set<std::string> names;
  // The search resumes one character after the last "${", not after its closing brace, so an
  // opening nested inside a name is reported as well: "${a${b}" gives both "a${b" and "b".
  // render_event_message would consume that text as one placeholder, so the two agree only on
  // templates without nesting.
  for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 1)) {
    // The name starts two characters after the "$". In "Drive Group ${dg_id}" the "$" is at 12 and
    // the brace at 19, so the name is the 19 - 12 - 2 = 5 characters from 14, "dg_id". An empty
    // "${}" has its brace at exactly at + 2 and is skipped, as is an opening that is never closed.
    const size_t close = text.find('}', at + 2);
    if (close != std::string::npos && close > at + 2) names.insert(text.substr(at + 2, close - at - 2));
  }
  return names;
}

// Compares the built-in text with the table in both directions: equal sizes rule out extra types,
// and looking up each row rules out missing ones. A type added to the built-in text therefore
// needs a new row here and new counts.
TEST(BuiltinCatalogue, HoldsEveryTypeWithItsCodeSeverityAndKeys) {
  EventTypeMap types;
  EventCatalogue catalogue;
  std::string error;
  ASSERT_TRUE(parse_event_catalogue(builtin_event_catalogue(), &types, &catalogue, &error)) << error;
  // Parsed a second time as plain JSON because the parser ignores members such as "once_event",
  // which leaves neither map able to show them. The parse throws on bad text, so it comes after
  // the assertion that the text is well formed.
  const auto raw = nlohmann::json::parse(builtin_event_catalogue());

  // Guards the table itself. The loop below visits only the rows that exist, so a row lost from
  // the table would otherwise go unnoticed.
  ASSERT_EQ(expected_types().size(), 72u);
  EXPECT_EQ(catalogue.size(), 72u);
  // The same count as the catalogue means no two built-in types share a code. Types with one code
  // collapse into a single entry here, while the catalogue keeps both names.
  EXPECT_EQ(types.size(), 72u);
  for (const ExpectedType& want : expected_types()) {
    // Adds the type's name to any failure inside this pass; the expectations below would otherwise
    // not say which row they belong to.
    SCOPED_TRACE(want.name);
    const auto entity = catalogue.find(want.name);
    // Must stop the test, not just record a failure, because the next lines dereference the
    // iterator.
    ASSERT_NE(entity, catalogue.end());
    EXPECT_EQ(entity->second.code(), want.code);
    EXPECT_EQ(entity->second.severity(), want.severity);
    ASSERT_EQ(entity->second.messages().size(), 1u);
    const auto message = entity->second.messages().find("0");
    ASSERT_NE(message, entity->second.messages().end());
    EXPECT_EQ(placeholders(message->second), want.keys);

    const auto type = types.find(want.code);
    ASSERT_NE(type, types.end());
    EXPECT_EQ(type->second.severity, severity_number(want.severity));
    EXPECT_EQ(type->second.message_version, 0u);
    // With a single version per type, the template used for recording has to be the very text the
    // RPC returns under "0".
    EXPECT_EQ(type->second.template_text, message->second);

    // An absent member reads as false, so this also fails when a type carries the flag and its row
    // does not say so.
    EXPECT_EQ(raw.at(want.name).value("once_event", false), want.once_event);
  }
}

// Compares the full wording for the listed codes. Types outside this list have only their
// placeholder names checked, by the test above, so a change to their wording passes unless a case
// is added here.
TEST(BuiltinCatalogue, TemplatesOfTheRecordedTypesReadAsWritten) {
  EventTypeMap types;
  EventCatalogue catalogue;
  std::string error;
  ASSERT_TRUE(parse_event_catalogue(builtin_event_catalogue(), &types, &catalogue, &error)) << error;
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, ""},
      {10000, "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
      {10001, "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."},
      {10002, "Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."},
      {10003, "Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."},
      {10004, "Physical Drive ${pd_id} state has transitioned from ${st_old} to online."},
      {10005, "Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."},
      {10006, "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."},
      {10007, "Physical Drive ${pd_id} has been successfully created."},
      {10008, "Physical Drive ${pd_id} has been deleted."},
      {10009, "Physical Drive ${pd_id} has been hot-plugged."},
      {10010, "Physical Drive ${pd_id} has been hot-removed."},
      {10011, "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the "
              "warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},
      {10012, "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the "
              "critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},
      {10013, "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the "
              "threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},
      {10018, "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the "
              "warning threshold of ${threshold_wearout}."},
      {10019, "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the "
              "critical threshold of ${threshold_wearout}."},
      {20000, "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."},
      {20001, "Drive Group ${dg_id} state has transitioned from ${st_old} to offline."},
      {20002, "Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."},
      {20003, "Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."},
      {20004, "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."},
      {20005, "Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."},
      {20006, "Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."},
      {20007, "Drive Group ${dg_id} state has transitioned from ${st_old} to init."},
      {20008, "Drive Group ${dg_id} state has transitioned from ${st_old} to resync."},
      {20009, "Drive Group ${dg_id} has been successfully created."},
      {20010, "Drive Group ${dg_id} has been deleted."},
      {20011, "Consistency Check for Drive Group ${dg_id} has been manually aborted."},
      {20012, "Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."},
      {20014, "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state "
              "transitioning to ${dg_st}."},
      {20021, "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."},
      {20022, "Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found "
              "and fixed."},
      {20027, "DG${dg_id} CC has started."},
      {20028, "DG${dg_id} inconsistency fixed at block ${dg_offset}"},
      {20029, "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"},
      {20030, "DG${dg_id} CC has completed."},
      {30002, "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."},
      {30003, "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."},
      {30006, "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {30007, "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {40001, "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU "
              "threshold of ${threshold_temp} degrees."},
      {40008, "Controller ${ctlr_id} is currently experiencing throttling and hardware slowdown. Throttle error "
              "code: ${error_code}."},
  };
  for (const auto& [code, text] : cases) {
    const auto type = types.find(code);
    ASSERT_NE(type, types.end()) << code;
    EXPECT_EQ(type->second.template_text, text) << code;
  }
  // The lookup is dereferenced without a check because 20009 is among the cases above, and the
  // loop would already have ended the test if it were missing.
  EXPECT_EQ(render_event_message(types.find(20009)->second.template_text, {{"dg_id", "0"}}),
            "Drive Group 0 has been successfully created.");
}

// Each case is a template, the event's keys and the exact result. In "$${a}}" the first "$" is not
// followed by a brace and stays, "${a}" becomes 1, and the last brace is plain text, giving "$1}".
// In "${a}{b}" the value "$" lands next to "{b}" and forms a new "${b}", which must survive
// although a key "b" exists: a renderer that searched its own output would replace it.
TEST(RenderEventMessage, ReplacesEachPlaceholderOnceLeftToRight) {
  struct Case {
    const char* template_text;
    std::map<std::string, std::string> keys;
    const char* want;
  };
  const Case cases[] = {
      {"PD ${pd_id} and ${x}", {{"pd_id", "3"}}, "PD 3 and ???"},
      {"${a}${b}${a}", {{"a", "1"}, {"b", "2"}}, "121"},
      {"no placeholders", {{"a", "1"}}, "no placeholders"},
      {"", {}, ""},
      // Values are never searched again, whatever they hold.
      {"v=${a} w=${b}", {{"a", "${b}"}, {"b", "x"}}, "v=${b} w=x"},
      {"${a}", {{"a", "${a}"}}, "${a}"},
      {"${a}{b}", {{"a", "$"}, {"b", "no"}}, "${b}"},
      // What is not a placeholder stays as it is.
      {"${}", {{"", "empty"}}, "${}"},
      {"${} ${a}", {{"a", "1"}}, "${} 1"},
      {"${a", {{"a", "1"}}, "${a"},
      {"$${a}}", {{"a", "1"}}, "$1}"},
      {"{a} $a", {{"a", "1"}}, "{a} $a"},
      // The name runs to the first closing brace.
      {"${a${b}", {{"a${b", "nested"}}, "nested"},
      {"${a b}", {{"a b", "spaced"}}, "spaced"},
      {"${pd_id}: \xC3\xA9t\xC3\xA9", {{"pd_id", "\xE2\x82\xAC"}}, "\xE2\x82\xAC: \xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_event_message(c.template_text, c.keys), c.want) << c.template_text;
  }
}

// One text covers four rules: several versions of a type, a type without messages, an unknown
// severity word and two types with the same code. Only the last of these loses an entry, so four
// names end up as three codes.
TEST(ParseEventCatalogue, KeepsEveryVersionAndRecordsTheHighest) {
  EventTypeMap types;
  EventCatalogue catalogue;
  std::string error;
  const char* text = R"({"t.one":{"code":7,"severity":"critical","messages":{"0":"old ${a}","2":"new ${a}","00":"zero"}},
                         "t.none":{"code":8,"severity":"loud","messages":{}},
                         "a.dup":{"code":9,"severity":"info","messages":{"0":"first"}},
                         "z.dup":{"code":9,"severity":"fatal","messages":{"1":"second"}}})";
  // The severity "loud" and the empty "messages" object do not make the parse fail; "messages" has
  // to be present, not filled.
  ASSERT_TRUE(parse_event_catalogue(text, &types, &catalogue, &error)) << error;

  ASSERT_EQ(catalogue.size(), 4u);
  const auto& one = catalogue.at("t.one");
  EXPECT_EQ(one.code(), 7u);
  EXPECT_EQ(one.severity(), "critical");
  ASSERT_EQ(one.messages().size(), 2u);  // "00" is version 0 written back as "0"
  EXPECT_EQ(one.messages().at("2"), "new ${a}");
  // nlohmann::json keeps object members sorted by name, so the order is "0", "00", "2" whatever
  // the text says. Both "0" and "00" are stored under "0", and the later one replaces "old ${a}".
  EXPECT_EQ(one.messages().at("0"), "zero");  // visited after "0"
  EXPECT_EQ(types.at(7).severity, 40);
  EXPECT_EQ(types.at(7).message_version, 2u);
  // The template must come from the same version as message_version. A recorded row stores the
  // version number beside its keys, so a text from another version would not match what the row
  // refers to.
  EXPECT_EQ(types.at(7).template_text, "new ${a}");

  // No messages: version 0, empty template; an unknown severity word grades as info.
  EXPECT_EQ(types.at(8).message_version, 0u);
  EXPECT_EQ(types.at(8).template_text, "");
  EXPECT_EQ(types.at(8).severity, 10);
  // The catalogue keeps the word as written even though recording grades it as 10, so the two maps
  // can differ for a word the parser does not know.
  EXPECT_EQ(catalogue.at("t.none").severity(), "loud");

  // Two names with one code: both stay in the catalogue, the later name records.
  EXPECT_EQ(types.size(), 3u);
  // "a.dup" is visited first and "z.dup" overwrites its entry as a whole, so severity 50 and the
  // text "second" come from the same type.
  EXPECT_EQ(types.at(9).severity, 50);
  EXPECT_EQ(types.at(9).template_text, "second");
  EXPECT_TRUE(catalogue.count("a.dup") && catalogue.count("z.dup"));
}

TEST(ParseEventCatalogue, RefusesMalformedTextAndLeavesTheMapsAlone) {
  // The cases run from text that is no JSON object, comments included, through missing or wrongly
  // typed members, to bad version keys. Signs, spaces, letters and an empty key are all refused as
  // versions. 18446744073709551616 is 2^64, one more than a uint64_t can hold, and must fail
  // instead of wrapping to 0. In the last case the byte C3 opens a two-byte UTF-8 sequence that 28
  // cannot continue.
  const char* cases[] = {
      "",
      "{",
      "not json",
      "[]",
      "{\"t\":{\"code\":1,\"severity\":\"info\",\"messages\":{}}} // comment",
      "/* comment */ {}",
      R"({"t":5})",
      R"({"t":{"severity":"info","messages":{}}})",
      R"({"t":{"code":"1","severity":"info","messages":{}}})",
      R"({"t":{"code":-1,"severity":"info","messages":{}}})",
      R"({"t":{"code":1.5,"severity":"info","messages":{}}})",
      R"({"t":{"code":1,"messages":{}}})",
      R"({"t":{"code":1,"severity":10,"messages":{}}})",
      R"({"t":{"code":1,"severity":"info"}})",
      R"({"t":{"code":1,"severity":"info","messages":["x"]}})",
      R"({"t":{"code":1,"severity":"info","messages":{"v1":"x"}}})",
      R"({"t":{"code":1,"severity":"info","messages":{"-1":"x"}}})",
      R"({"t":{"code":1,"severity":"info","messages":{"+1":"x"}}})",
      R"({"t":{"code":1,"severity":"info","messages":{" 1":"x"}}})",
      R"({"t":{"code":1,"severity":"info","messages":{"":"x"}}})",
      R"({"t":{"code":1,"severity":"info","messages":{"18446744073709551616":"x"}}})",
      R"({"t":{"code":1,"severity":"info","messages":{"0":7}}})",
      "{\"t\":{\"code\":1,\"severity\":\"info\",\"messages\":{\"0\":\"\xC3\x28\"}}}",
  };
  for (const char* text : cases) {
    // Filled afresh for each case, and with code 1 on purpose: the well-formed codes in the cases
    // are also 1, so a parser that wrote before it had finished checking would replace this entry
    // without changing the size. That is why the text is compared below as well as the count.
    EventTypeMap types = {{1, {10, 0, "kept"}}};
    EventCatalogue catalogue;
    catalogue["kept"].set_code(1);
    std::string error;
    EXPECT_FALSE(parse_event_catalogue(text, &types, &catalogue, &error)) << text;
    // The reason is part of the contract, since the caller has nothing else to report when parsing
    // fails.
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(types.size(), 1u);
    EXPECT_EQ(types.at(1).template_text, "kept");
    // The size is enough here: the cases name their type "t", so a partial write would add a
    // second entry beside "kept".
    EXPECT_EQ(catalogue.size(), 1u);
  }
}

// The functions take a plain int, so numbers outside the enumeration can reach them and have to
// give -1. Passed on to insert_event, whose code is a uint64_t, -1 becomes 18446744073709551615.
// The built-in catalogue has no such code, so the event is refused with -2 and no row is written.
TEST(StateEventCodes, MapEveryStateAndRefuseTheRest) {
  const std::pair<int, int32_t> dg[] = {
      {kvapi::DGS_UNKNOWN, -1},   {kvapi::DGS_OFFLINE, 20001},  {kvapi::DGS_OPTIMAL, 20005},
      {kvapi::DGS_DEGRADED, 20002}, {kvapi::DGS_PARTIALLY_DEGRADED, 20004}, {kvapi::DGS_RECOVERY, 20006},
      {kvapi::DGS_FAILED, 20000}, {kvapi::DGS_INIT, 20007},     {kvapi::DGS_RESYNC, 20008},
      {kvapi::DGS_RESCUE, 20003}, {10, -1}, {-1, -1}};
  for (const auto& [state, code] : dg) EXPECT_EQ(dg_state_event_code(state), code) << state;
  const std::pair<int, int32_t> pd[] = {
      {kvapi::PDS_UNKNOWN, -1},  {kvapi::PDS_ONLINE, 10004},  {kvapi::PDS_HOTSPARE, -1},
      {kvapi::PDS_FAILED, 10001}, {kvapi::PDS_OFFLINE, 10002}, {kvapi::PDS_REBUILD, 10005},
      {kvapi::PDS_MISSING, 10003}, {kvapi::PDS_UNCONFIGURED_GOOD, 10006}, {kvapi::PDS_UNCONFIGURED_BAD, 10000},
      {9, -1}, {-7, -1}};
  for (const auto& [state, code] : pd) EXPECT_EQ(pd_state_event_code(state), code) << state;
}

// Loading goes through the simulated machine's files.
class LoadEventCatalogue : public ::testing::Test {
 protected:
  // Puts the text where the server will look, with host() turning the fixed path into one the test
  // can open. Binary mode keeps the bytes as given. The stream closes on return, so the file is
  // complete before the test loads it. A failed assertion here leaves only this helper, not the
  // calling test.
  void write_catalogue_file(const std::string& text) {
    std::ofstream out(machine_.host(kEventCatalogueFile), std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good());
  }

  // GoogleTest builds a new fixture for each test, so each one gets its own ScopedMachine. The
  // test of the built-in copy relies on starting without a catalogue file.
  sim::ScopedMachine machine_;
};

// A missing file is a normal start and not an error: the result is 0 and both maps are full.
TEST_F(LoadEventCatalogue, UsesTheBuiltInCatalogueWithoutAFile) {
  EventTypeMap types;
  EventCatalogue catalogue;
  ASSERT_EQ(load_event_catalogue(&types, &catalogue), 0);
  EXPECT_EQ(catalogue.size(), 72u);
  EXPECT_EQ(types.size(), 72u);
}

// The file's only type has a code and name the built-in copy lacks, so leftovers from a merge
// would show in the sizes.
TEST_F(LoadEventCatalogue, AFileReplacesTheBuiltInCatalogueEntirely) {
  write_catalogue_file(R"({"x.only":{"code":5,"severity":"warning","messages":{"0":"a","2":"b ${k}"}}})");
  EventTypeMap types;
  EventCatalogue catalogue;
  ASSERT_EQ(load_event_catalogue(&types, &catalogue), 0);
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue.at("x.only").messages().size(), 2u);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types.at(5).message_version, 2u);
  EXPECT_EQ(render_event_message(types.at(5).template_text, {{"k", "v"}}), "b v");
  // A built-in code is gone once a file is in use. With such a file, insert_event would answer -2
  // for a created drive group and record nothing.
  EXPECT_EQ(types.count(20009), 0u);
}

// The text breaks off inside the type's object. Falling back to the built-in copy would return 0
// here and hide a damaged file; the failure has to reach the caller, where
// KavriEventDB::instance() closes the database and returns null.
TEST_F(LoadEventCatalogue, AMalformedFileFailsAlthoughTheBuiltInOneExists) {
  write_catalogue_file(R"({"x.only":{"code":5,)");
  EventTypeMap types;
  EventCatalogue catalogue;
  EXPECT_EQ(load_event_catalogue(&types, &catalogue), -22);
  EXPECT_TRUE(types.empty());
  EXPECT_TRUE(catalogue.empty());
}

TEST_F(LoadEventCatalogue, AFileThatOpensButCannotBeReadFails) {
  // The content is the valid built-in text, so it would parse if it could be read. That leaves the
  // read fault below as the only cause of the failure.
  write_catalogue_file(std::string(builtin_event_catalogue()));
  // Makes the first ReadFile call fail while opening the file still works. This separates a file
  // that cannot be read, which is an error, from one that cannot be opened, which selects the
  // built-in copy.
  machine_->faults().fail_nth("ReadFile", 1, 23 /* ERROR_CRC */);
  EventTypeMap types;
  EventCatalogue catalogue;
  EXPECT_EQ(load_event_catalogue(&types, &catalogue), -22);
  EXPECT_TRUE(catalogue.empty());
}

}  // namespace
}  // namespace kavri
