/*
 * Holds the event catalogue compiled into the program and hands it out as a single run of JSON
 * text. Adjacent literals are joined at compile time, so the source lines leave no newlines in the
 * text, and each entry but the last needs its trailing comma. The loader starts from this text and
 * parses it when the catalogue file can't be opened; a file that is read replaces it whole, with
 * no merging of entries. Parsing yields one map keyed by code and another keyed by name, and
 * message rendering later fills the ${...} placeholders from the keys supplied with an event.
 */
#include <string_view>

#include "kavriserver/eventlog/event_catalogue.h"

namespace kavri {
namespace {

// Compact JSON, one type per line of source. The SMART types that a drive reports once
// per condition carry "once_event"; the loader ignores that mark, clients read it.
constexpr char kBuiltinCatalogue[] =
    "{"
    R"("bv.raid.legacy":{"code":0,"severity":"info","messages":{"0":""}},)"
    R"("bv.raid.pd.state_unconfigured_bad":{"code":10000,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."}},)"
    R"("bv.raid.pd.state_failed":{"code":10001,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."}},)"
    R"("bv.raid.pd.state_offline":{"code":10002,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."}},)"
    R"("bv.raid.pd.state_missing":{"code":10003,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."}},)"
    R"("bv.raid.pd.state_online":{"code":10004,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to online."}},)"
    R"("bv.raid.pd.state_rebuild":{"code":10005,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."}},)"
    R"("bv.raid.pd.state_unconfigured_good":{"code":10006,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."}},)"
    R"("bv.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been successfully created."}},)"
    R"("bv.raid.pd.deleted":{"code":10008,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been deleted."}},)"
    R"("bv.raid.pd.hot_plugged":{"code":10009,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been hot-plugged."}},)"
    R"("bv.raid.pd.hot_removed":{"code":10010,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} has been hot-removed."}},)"
    R"("bv.raid.pd.smart_temperature_warning":{"code":10011,"severity":"warning","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},)"
    R"("bv.raid.pd.smart_temperature_critical":{"code":10012,"severity":"critical","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},)"
    R"("bv.raid.pd.smart_falls_below_spare_threshold":{"code":10013,"severity":"critical","messages":{"0":"The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},"once_event":true},)"
    R"("bv.raid.pd.smart_degraded":{"code":10014,"severity":"critical","messages":{"0":"The reliability of Physical Drive ${pd_id} has been degraded by media or internal errors. Critical Warning error code: ${error_code}."},"once_event":true},)"
    R"("bv.raid.pd.smart_read_only":{"code":10015,"severity":"critical","messages":{"0":"The media of Physical Drive ${pd_id} has been placed in read-only mode. Critical Warning error code: ${error_code}."},"once_event":true},)"
    R"("bv.raid.pd.smart_backup_device_failed":{"code":10016,"severity":"critical","messages":{"0":"The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning error code: ${error_code}."},"once_event":true},)"
    R"("bv.raid.pd.smart_persistent_memory_region_read_only":{"code":10017,"severity":"critical","messages":{"0":"The persistent memory region of Physical Drive ${pd_id} has become read-only or unreliable. Critical Warning error code: ${error_code}."},"once_event":true},)"
    R"("bv.raid.pd.smart_wearout_warning":{"code":10018,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning threshold of ${threshold_wearout}."},"once_event":true},)"
    R"("bv.raid.pd.smart_wearout_critical":{"code":10019,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}."},"once_event":true},)"
    R"("bv.raid.dg.state_failed":{"code":20000,"severity":"fatal","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to failed."}},)"
    R"("bv.raid.dg.state_offline":{"code":20001,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to offline."}},)"
    R"("bv.raid.dg.state_degraded":{"code":20002,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."}},)"
    R"("bv.raid.dg.state_rescue":{"code":20003,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."}},)"
    R"("bv.raid.dg.state_partially_degraded":{"code":20004,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."}},)"
    R"("bv.raid.dg.state_optimal":{"code":20005,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."}},)"
    R"("bv.raid.dg.state_recovery":{"code":20006,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."}},)"
    R"("bv.raid.dg.state_init":{"code":20007,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to init."}},)"
    R"("bv.raid.dg.state_resync":{"code":20008,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to resync."}},)"
    R"("bv.raid.dg.created":{"code":20009,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been successfully created."}},)"
    R"("bv.raid.dg.deleted":{"code":20010,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been deleted."}},)"
    R"("bv.raid.dg.cc_aborted_manually":{"code":20011,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been manually aborted."}},)"
    R"("bv.raid.dg.cc_aborted_dg_deletion":{"code":20012,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."}},)"
    R"("bv.raid.dg.cc_aborted_cx_migration":{"code":20013,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the migration from ${cx_old} to ${cx_new}."}},)"
    R"("bv.raid.dg.cc_aborted_dg_inactive":{"code":20014,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."}},)"
    R"("bv.raid.dg.cc_completed_manual":{"code":20015,"severity":"info","messages":{"0":"Manual Consistency Check for Drive Group ${dg_id} has completed."}},)"
    R"("bv.raid.dg.cc_completed_scheduled":{"code":20016,"severity":"info","messages":{"0":"Scheduled Consistency Check for Drive Group ${dg_id} has completed."}},)"
    R"("bv.raid.dg.cc_started_manual":{"code":20017,"severity":"info","messages":{"0":"Manual Consistency Check for Drive Group ${dg_id} has started."}},)"
    R"("bv.raid.dg.cc_started_scheduled":{"code":20018,"severity":"info","messages":{"0":"Scheduled Consistency Check for Drive Group ${dg_id} has started."}},)"
    R"("bv.raid.dg.cc_inconsist_fixed":{"code":20019,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has fixed inconsistencies at ${dg_inters}."}},)"
    R"("bv.raid.dg.cc_inconsist_found":{"code":20020,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has found inconsistencies at ${dg_inters}."}},)"
    R"("bv.raid.dg.cc_aborted_stop_on_error":{"code":20021,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."}},)"
    R"("bv.raid.dg.cc_aborted_inconsist":{"code":20022,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and fixed."}},)"
    R"("bv.raid.dg.jr_started":{"code":20023,"severity":"info","messages":{"0":"Journal replay for Drive Group ${dg_id} has started."}},)"
    R"("bv.raid.dg.jr_done":{"code":20024,"severity":"info","messages":{"0":"Journal replay for Drive Group ${dg_id} has completed with ${replaynr} entries replayed."}},)"
    R"("bv.raid.dg.jr_waited":{"code":20025,"severity":"critical","messages":{"0":"Journal replay for Drive Group ${dg_id} is waiting for Physical Drives ${pd_ids}."}},)"
    R"("bv.raid.dg.jr_corrupted":{"code":20026,"severity":"critical","messages":{"0":"The journal of Drive Group ${dg_id} is corrupted."}},)"
    R"("bv.raid.dg.1_2_x_cc_start":{"code":20027,"severity":"info","messages":{"0":"DG${dg_id} CC has started."}},)"
    R"("bv.raid.dg.1_2_x_inconsist_fixed":{"code":20028,"severity":"info","messages":{"0":"DG${dg_id} inconsistency fixed at block ${dg_offset}"}},)"
    R"("bv.raid.dg.1_2_x_inconsist_found":{"code":20029,"severity":"critical","messages":{"0":"DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"}},)"
    R"("bv.raid.dg.1_2_x_cc_completed":{"code":20030,"severity":"info","messages":{"0":"DG${dg_id} CC has completed."}},)"
    R"("bv.raid.vd.inconsist_fixed":{"code":30000,"severity":"info","messages":{"0":"Inconsistencies of Virtual Drive ${vd_id} for Drive Group ${dg_id} have been fixed at ${vd_offsets}."}},)"
    R"("bv.raid.vd.inconsist_found":{"code":30001,"severity":"critical","messages":{"0":"Inconsistencies of Virtual Drive ${vd_id} for Drive Group ${dg_id} have been found at ${vd_offsets}."}},)"
    R"("bv.raid.vd.created":{"code":30002,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."}},)"
    R"("bv.raid.vd.deleted":{"code":30003,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."}},)"
    R"("bv.raid.vd.stripe_cache_deleted":{"code":30004,"severity":"info","messages":{"0":"The stripe cache of Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."}},)"
    R"("bv.raid.vd.stripe_cache_created":{"code":30005,"severity":"info","messages":{"0":"The stripe cache of Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created."}},)"
    R"("bv.raid.vd.1_2_x_inconsist_fixed":{"code":30006,"severity":"info","messages":{"0":"DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},)"
    R"("bv.raid.vd.1_2_x_inconsist_found":{"code":30007,"severity":"critical","messages":{"0":"DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},)"
    R"("bv.raid.ctlr.temperature_over_gpu_max":{"code":40001,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees."}},)"
    R"("bv.raid.ctlr.temperature_over_mem_max":{"code":40002,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the memory threshold of ${threshold_temp} degrees."}},)"
    R"("bv.raid.ctlr.temperature_over_slowdown":{"code":40003,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the slowdown threshold."}},)"
    R"("bv.raid.ctlr.temperature_over_shutdown":{"code":40004,"severity":"critical","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the shutdown threshold."}},)"
    R"("bv.raid.ctlr.throttle_application_clock_setting":{"code":40005,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling by its application clock setting. Throttle error code: ${error_code}."}},)"
    R"("bv.raid.ctlr.throttle_display_clock_setting":{"code":40006,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling by its display clock setting. Throttle error code: ${error_code}."}},)"
    R"("bv.raid.ctlr.throttle_hw_power_brake_slowdown":{"code":40007,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling and hardware power brake slowdown. Throttle error code: ${error_code}."}},)"
    R"("bv.raid.ctlr.throttle_hw_slowdown":{"code":40008,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling and hardware slowdown. Throttle error code: ${error_code}."}},)"
    R"("bv.raid.ctlr.throttle_hw_thermal_slowdown":{"code":40009,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling and hardware thermal slowdown at ${curr_temp} degrees. Throttle error code: ${error_code}."}},)"
    R"("bv.raid.ctlr.throttle_sw_power_brake_slowdown":{"code":40010,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling and software power brake slowdown. Throttle error code: ${error_code}."}},)"
    R"("bv.raid.ctlr.throttle_sw_thermal_slowdown":{"code":40011,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling and software thermal slowdown at ${curr_temp} degrees. Throttle error code: ${error_code}."}},)"
    R"("bv.raid.ctlr.throttle_sync_boost":{"code":40012,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling by sync boost. Throttle error code: ${error_code}."}})"
    "}";

}  // namespace

// The view points into an array with static storage duration, so it stays valid after the call and
// the caller frees nothing. The text is not checked here: a JSON slip in the table still compiles
// and shows up only when the loader falls back to it, which then returns -22. Codes must stay
// unique, because the parser stores types by code and a repeated one silently keeps the entry
// whose name sorts last. The drive and group state codes are also written out in
// pd_state_event_code and dg_state_event_code, for example 20005 for an optimal group, so
// renumbering means changing both places.
std::string_view builtin_event_catalogue() {
  // sizeof counts the terminating NUL that the compiler appends to the literal, so one is taken
  // off to keep it out of the view: for a literal "{}" sizeof is 3 and the view is 2 characters
  // long. This works only while kBuiltinCatalogue is an array; declared as a pointer, sizeof would
  // give the size of the pointer and cut the text to a few characters. Passing the length also
  // spares a scan for the NUL. The loader copies this view into a string and compares the two
  // after a failed read, so both must cover exactly the same characters.
  return std::string_view(kBuiltinCatalogue, sizeof(kBuiltinCatalogue) - 1);
}

}  // namespace kavri
