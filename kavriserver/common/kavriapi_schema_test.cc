// Conformance of the API schema: the descriptor that the generated code embeds is walked
// against a golden table written by hand, and a set of messages is checked against golden
// wire bytes. The schema is also the stored configuration format, so a renumbered or
// retyped field must fail here before it corrupts a stored record.

#include "kavriserver/common/kavriapi.pb.h"

#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

// ---------------------------------------------------------------------------------------
// Golden schema.
//
// One entry per message, in declaration order; a nested message follows its parent as
// "Parent.Child". Fields in declaration order, separated by "; ", each
// "<number> <name> <type>", where <type> is a scalar type, an enum or message name, or
// "repeated <type>" or "map<K,V>"; a trailing " in value" marks a member of the oneof
// `value`. Map entry types are not listed: they are checked through their map fields.
constexpr std::string_view kGoldenMessages[] = {
    "Void:",
    "VersionRequest:",
    "VersionReply: 1 server_version string; 2 kmod_version string; 3 uuid_low uint64; "
    "4 uuid_high uint64; 5 gpu_type int32",
    "ServiceStatusRequest:",
    "ServiceStatusReply: 1 service_ready bool; 3 controller_available bool; 4 need_reboot bool",
    "NVMeDrive: 1 nqn string; 2 slot_id int32; 3 vendor string; 4 model string; 5 serial string; "
    "6 fw_rev string; 7 capacity uint64; 8 dev_path string; 9 binded bool; 10 nsid int32; "
    "11 address string; 2047 numa_node int32",
    "NVMeDriveListRequest:",
    "NVMeDriveListReply: 2 nvme_drives repeated NVMeDrive",
    "NVMeDriveListPathRequest:",
    "NVMeDriveListPathReply: 1 nvme_paths repeated string",
    "FailedIDStatus: 1 id uint32; 2 code uint32; 3 error_message string",
    "PortIdStatus: 1 id uint32; 2 code uint32; 3 error_message string",
    "PingRequest: 1 seed uint32",
    "PingReply: 1 seed uint32",
    "SCSIDrive: 1 wwid string; 2 slot_id int32; 3 model string; 4 capacity uint64; "
    "5 dev_path string; 6 binded bool",
    "SCSIDriveListRequest:",
    "SCSIDriveListReply: 2 scsi_drives repeated SCSIDrive",
    "PhysicalDriveConfig: 1 pd_id int32; 2 dg_id int32; 3 guid string; 4 flags uint32; "
    "5 rebuild_pos uint64; 6 backup_slot_bdf uint32; 7 pd_type PhysicalDriveType; "
    "8 sed_key string; 9 timeout_ms uint32; 10 restricted_nr_sects uint64; "
    "11 backup_slot_domain uint32; 13 uuid uint64",
    "PhysicalDriveAbstract: 1 slot_id int32; 2 pd_id uint32; 3 dg_id int32; 4 guid string; "
    "5 model string; 6 sector_num uint64; 7 state PhysicalDriveState; 8 rebuild_cur_pos uint64; "
    "9 rebuilding_dg_id int32; 10 is_locating bool; 11 dg_state DriveGroupState; "
    "12 sync_cur_pos uint64; 13 sync_end_pos uint64; 14 devpath string; "
    "15 rebuild_end_pos uint64; 2046 numa_node int32; 2047 uuid uint64",
    "NVMeSMARTLog: 1 critical_warning uint32; 2 temperature uint32; 3 available_spare uint32; "
    "4 spare_thresh uint32; 5 percent_used uint32; "
    "6 endurance_group_critical_warning_summary uint32; 7 data_units_read_low uint64; "
    "8 data_units_read_high uint64; 9 data_units_written_low uint64; "
    "10 data_units_written_high uint64; 11 host_reads_low uint64; 12 host_reads_high uint64; "
    "13 host_writes_low uint64; 14 host_writes_high uint64; 15 controller_busy_time_low uint64; "
    "16 controller_busy_time_high uint64; 17 power_cycles_low uint64; "
    "18 power_cycles_high uint64; 19 power_on_hours_low uint64; 20 power_on_hours_high uint64; "
    "21 unsafe_shutdown_low uint64; 22 unsafe_shutdown_high uint64; 23 media_errors_low uint64; "
    "24 media_errors_high uint64; 25 number_of_error_log_entries_low uint64; "
    "26 number_of_error_log_entries_high uint64; 27 warning_composite_temperature_time uint32; "
    "28 critical_composite_temperature_time uint32; "
    "29 thermal_temperature_1_transition_count uint32; "
    "30 thermal_temperature_2_transition_count uint32; "
    "31 thermal_temperature_1_total_time uint32; 32 thermal_temperature_2_total_time uint32",
    "PhysicalDriveInfo: 1 slot_id int32; 2 pd_id int32; 3 dg_id int32; 4 guid string; "
    "5 model string; 6 sector_num uint64; 7 state PhysicalDriveState; 8 rebuild_cur_pos uint64; "
    "9 rebuilding_dg_id int32; 10 attrs map<string,string>; 11 dg_state DriveGroupState; "
    "12 sync_cur_pos uint64; 13 sync_end_pos uint64; 14 devpath string; "
    "15 rebuild_end_pos uint64; 21 uuid uint64; 2046 smart_log NVMeSMARTLog; "
    "2047 numa_node int32",
    "PhysicalDriveCreateRequest: 1 nvme_devs repeated string; 2 door_bell_forward bool; "
    "3 replace bool; 4 pd_ids repeated int32; 5 restricted_size uint64; 2046 uuid uint64; "
    "2047 no_metadata bool",
    "PhysicalDriveCreateResult: 1 pd_id int32; 2 guid string; 3 code int32; "
    "4 error_message string; 5 reqname string",
    "PhysicalDriveCreateReply: 1 pds repeated PhysicalDriveCreateResult",
    "PhysicalDriveListRequest: 1 dg_id int32; 2 all bool; 3 free bool",
    "PhysicalDriveListReply: 2 physical_drives repeated PhysicalDriveAbstract",
    "PhysicalDriveListIDRequest:",
    "PhysicalDriveListIDReply: 1 pd_ids repeated uint32",
    "PhysicalDriveDescribeRequest: 1 pd_id int32",
    "PhysicalDriveDescribeReply: 2 physical_drive PhysicalDriveInfo",
    "PhysicalDriveDeleteRequest: 1 pd_ids repeated uint32; 2 replace bool",
    "PhysicalDriveDeleteReply: 1 failed_pds repeated FailedIDStatus",
    "PhysicalDriveReplaceRequest: 1 old_pd int32; 2 new_dev_id string",
    "PhysicalDriveReplaceReply:",
    "PhysicalDriveEditRequest: 1 pd_id int32; 2 attr string; 3 val string",
    "PhysicalDriveEditReply:",
    "DriveGroupConfig: 1 dg_id int32; 2 name string; 3 mode DriveGroupMode; 4 block_num uint64; "
    "5 free_block_num uint64; 6 used_block_num uint64; 7 flags uint32; "
    "8 physical_drives_map map<int32,string>; 9 virtual_drives_map map<int32,VirtualDriveConfig>; "
    "10 description string; 11 rebuild_speed RebuildSpeed; 12 sync_pos uint64; "
    "13 init_type DriveGroupInitType; 29 uuid uint64",
    "DriveGroupInfo: 1 dg_id int32; 2 block_num uint64; 3 free_block_num uint64; "
    "4 used_block_num uint64; 5 mode DriveGroupMode; 6 state DriveGroupState; "
    "7 pd_ids repeated int32; 8 vd_num int32; 9 attrs map<string,string>; "
    "10 sync_cur_pos uint64; 11 sync_end_pos uint64; 12 rebuilding_dg_id int32; "
    "13 cc_running bool; 14 cc_error bool; 29 uuid uint64; 36 is_rescue_mode_enabled bool",
    "DriveGroupAbstract: 1 dg_id int32; 2 block_num uint64; 3 free_block_num uint64; "
    "4 used_block_num uint64; 5 mode DriveGroupMode; 6 state DriveGroupState; "
    "7 pd_ids repeated int32; 8 vd_num int32; 9 sync_cur_pos uint64; 10 sync_end_pos uint64; "
    "11 rebuilding_dg_id int32; 12 cc_running bool; 13 cc_error bool; 17 uuid uint64",
    "DriveGroupCreateRequest: 1 name string; 2 pd_ids repeated uint32; 3 is_nqn bool; "
    "4 mode DriveGroupMode; 5 description string; 8 init_type DriveGroupInitType",
    "DriveGroupCreateReply: 2 dg_id int32",
    "DriveGroupEnableRequest: 1 dev_list repeated string",
    "DriveGroupEnableReply: 1 dev_list repeated string",
    "DriveGroupDisableRequest: 1 dev_list repeated string",
    "DriveGroupDisableReply: 1 dev_list repeated string",
    "DriveGroupEditRequest: 1 dg_id int32; 2 attr string; 3 val string",
    "DriveGroupEditReply:",
    "DriveGroupListRequest: 1 dg_ids repeated int32; 2 all bool",
    "DriveGroupListReply: 2 drive_groups repeated DriveGroupAbstract",
    "DriveGroupListIDRequest:",
    "DriveGroupListIDReply: 1 dg_ids repeated uint32",
    "DriveGroupDescribeRequest: 1 dg_id int32",
    "DriveGroupDescribeReply: 2 drive_group DriveGroupInfo",
    "DriveGroupDeleteRequest: 1 dg_ids repeated uint32",
    "DriveGroupDeleteReply: 1 failed_dgs repeated FailedIDStatus",
    "VirtualDriveConfig: 1 dg_id int32; 2 vd_id int32; 3 name string; 4 nqn string; "
    "5 vender string; 6 model string; 7 serial string; 8 fw_rev string; 9 block_num uint64; "
    "10 dev_path string; 11 state DriveGroupState; 12 description string; "
    "13 block_offset uint64; 14 cache_dg_vd_id int32; 15 exported bool; 19 uuid uint64",
    "VirtualDriveInfo: 1 dg_id int32; 2 vd_id int32; 3 name string; 4 nqn string; "
    "5 vender string; 6 model string; 7 serial string; 8 fw_rev string; 9 block_num uint64; "
    "10 dev_path string; 11 state DriveGroupState; 12 description string; "
    "13 exported_targets repeated ExportedTarget; 17 uuid uint64",
    "VirtualDriveAbstract: 1 dg_id int32; 2 vd_id int32; 3 name string; 4 block_num uint64; "
    "5 dev_path string; 6 state DriveGroupState; 7 exported bool; 10 uuid uint64",
    "VirtualDriveCreateRequest: 1 name string; 2 dg_id int32; 3 size uint64; 4 all_size bool; "
    "5 description string; 6 force_clean bool",
    "VirtualDriveCreateReply: 2 vd_id int32",
    "VirtualDriveEditRequest: 1 dg_id int32; 2 vd_id int32; 3 attr string; 4 value string; "
    "5 force bool",
    "VirtualDriveEditReply:",
    "VirtualDriveListRequest: 1 dg_ids repeated int32; 2 vd_ids repeated int32; 3 all bool",
    "VirtualDriveListReply: 2 virtual_drives repeated VirtualDriveAbstract; "
    "3 failed_vd_ids repeated int32",
    "VirtualDriveListIDRequest: 1 dg_id uint32",
    "VirtualDriveListIDReply: 1 vd_ids repeated uint32",
    "VirtualDriveDescribeRequest: 1 vd_id int32; 2 dg_id int32",
    "VirtualDriveDescribeReply: 2 virtual_drive VirtualDriveInfo",
    "VirtualDriveDeleteRequest: 1 dg_id uint32; 2 vd_ids repeated uint32; 3 force bool",
    "VirtualDriveDeleteReply: 1 failed_vds repeated FailedIDStatus",
    "ExportedTarget: 1 port_id int32; 2 iface_ip ExportedTarget.IfaceIP; 3 trans_type string; "
    "4 addr_fam string; 5 srvc_id string; 6 subsystems map<string,ExportedTarget.Subsystem>",
    "ExportedTarget.IfaceIP: 1 interface string; 2 ip string",
    "ExportedTarget.Subsystem: 1 target_name string; 2 dg_id int32; 3 vd_id int32; "
    "4 enable bool; 5 dev_path string",
    "NVMeoFTargetCreateRequest: 1 target ExportedTarget",
    "NVMeoFTargetCreateReply: 1 port_id int32",
    "NVMeoFTargetDeleteRequest: 1 port_ids repeated int32; 2 force bool",
    "NVMeoFTargetDeleteReply: 1 failed_port_ids repeated FailedIDStatus",
    "NVMeoFTargetListRequest:",
    "NVMeoFTargetListReply: 1 targets repeated ExportedTarget",
    "NVMeoFTargetDescribeRequest: 1 port_id int32",
    "NVMeoFTargetDescribeReply: 1 targets repeated ExportedTarget",
    "NVMeoFTargetExportRequest: 1 dg_id int32; 2 vd_id int32; 3 port_ids repeated int32; "
    "4 all bool",
    "NVMeoFTargetExportReply: 1 port_ids repeated PortIdStatus",
    "NVMeoFTargetUnexportRequest: 1 dg_id int32; 2 vd_id int32; 3 port_ids repeated int32; "
    "4 all bool",
    "NVMeoFTargetUnexportReply: 1 port_ids repeated PortIdStatus",
    "NVMeoFTarget: 1 target_id int32; 2 trans_type string; 3 trans_addr string; "
    "4 addr_fam string; 5 srvc_id string; 6 uuid uint64",
    "RemoteTargetConnectRequest: 1 trans_type string; 2 trans_addr string; 3 addr_fam string; "
    "4 srvc_id string",
    "RemoteTargetConnectReply: 2 target_id int32",
    "RemoteTargetDisconnectRequest: 1 target_ids repeated uint32",
    "RemoteTargetDisconnectReply: 2 failed_target_ids repeated FailedIDStatus",
    "RemoteTargetListRequest:",
    "RemoteTargetListReply: 2 targets repeated NVMeoFTarget",
    "LedReg: 1 addr uint32; 2 mask uint32",
    "LedPairState: 1 pwr LedState; 2 attn LedState",
    "LedPatternStep: 1 type LedType; 2 stat LedState; 3 ms uint32",
    "LedPatternSteps: 1 pattern_steps repeated LedPatternStep",
    "LedConfig: 1 auto_import bool; 2 vendor string; 3 product string; 4 enabled_cmd string; "
    "5 init_all_led bool; 6 led_bdf repeated uint32; 7 pwr_reg LedReg; 8 attn_reg LedReg; "
    "9 pwr_state map<int32,uint32>; 10 attn_state map<int32,uint32>; 11 slot_id_offset uint32; "
    "12 use_conf_addr bool; 13 pattern map<int32,LedPairState>; 14 use_conf_pattern bool; "
    "15 led_domain repeated uint32; 16 special_pattern map<int32,LedPatternSteps>; "
    "19 reset_pattern_before_set string",
    "SedDeleteRequest: 1 flags uint32; 2 guid string; 3 range uint32",
    "SedDescribeReply: 1 guids repeated string",
    "SedKey: 1 range_key map<uint32,string>",
    "SedConfig: 1 key_map map<string,SedKey>",
    "ConfigEditRequest: 1 type ConfigType; 2 led_conf LedConfig in value; "
    "3 sed_conf SedConfig in value",
    "ConfigEditReply:",
    "ConfigDescribeRequest: 1 type ConfigType",
    "ConfigDescribeReply: 1 led_conf LedConfig in value; 2 sed_reply SedDescribeReply in value",
    "ConfigDeleteRequest: 1 type ConfigType; 2 sed_req SedDeleteRequest in value",
    "ConfigDeleteReply:",
    "HotsparePDs: 1 pd_guids repeated string",
    "KavriConfig: 1 pd_map map<string,PhysicalDriveConfig>; 2 pd_id_map map<int32,string>; "
    "3 dg_map map<int32,DriveGroupConfig>; 4 target_map map<int32,NVMeoFTarget>; "
    "5 hotspares map<int32,HotsparePDs>; 6 led_conf LedConfig; 8 config_ver uint32; "
    "9 sed_conf SedConfig; 10 config_epoch uint64; 11 pd_map_v3 map<int32,PhysicalDriveConfig>; "
    "12 exported_map map<int32,ExportedTarget>; 13 cc_conf CCConfig; 14 uuid_low uint64; "
    "15 uuid_high uint64; 16 kavri_ver uint64",
    "EventListRequest: 1 starttime uint64; 2 endtime uint64; 3 severity EventSeverity",
    "EventInfo: 1 id uint64; 2 epoch uint64; 3 severity EventSeverity; 4 message_version uint64; "
    "5 event_type uint64; 6 event_keys map<string,string>",
    "EventListReply: 1 event_list repeated EventInfo",
    "EventDeleteRequest: 1 epoch int64; 2 entries int32",
    "EventJsonEntity: 1 code uint64; 2 severity string; 3 messages map<string,string>",
    "EventJsonRequest:",
    "EventJsonReply: 1 eventjson_map map<string,EventJsonEntity>",
    "CCSetScheduleModeRequest: 1 mode CCScheduleMode; 2 base_epoch uint64",
    "CCSetPolicyRequest: 1 policy CCPolicy",
    "CCSetExcludedDGsRequest: 1 dg_ids repeated uint32",
    "CCDescribeReply: 1 schedule_mode CCScheduleMode; 2 schedule_base_epoch int64; "
    "3 excluded_dgs repeated uint32; 4 cc_policy CCPolicy; 5 next_schedule_epoch int64; "
    "6 cur_task CCTask",
    "CCSubTask: 1 dg_id uint32; 2 cur_pos uint64; 3 end_pos uint64; 4 started_epoch int64; "
    "5 end_epoch int64; 6 aborted bool; 7 nr_cc_errors uint32; 10 dg_uuid uint64",
    "CCTask: 1 running bool; 2 started_epoch int64; 3 end_epoch int64; 4 policy CCPolicy; "
    "5 cur_idx uint32; 6 sub_tasks repeated CCSubTask",
    "CCConfig: 1 schedule_mode CCScheduleMode; 2 base_epoch uint64; 3 policy CCPolicy; "
    "4 excluded_dgs repeated uint32; 5 cur_task CCTask; 6 dg_cc_error map<uint32,bool>",
    "CCStartManualTaskRequest: 1 dg_ids repeated uint32; 2 policy CCPolicy",
    "MDPhysicalDrive: 1 id int32; 2 guid string; 3 dg_id int32; 4 model string; "
    "5 slot_id string; 6 capacity uint64; 7 part_table bytes; 8 md_part_map map<string,uint32>",
    "MDVirtualDrive: 1 id int32; 2 md_uuid string; 3 dg_id int32; 4 capacity uint64",
    "MDDriveGroup: 1 id int32; 2 mode string; 3 pds map<int32,string>; "
    "4 vds map<int32,MDVirtualDrive>; 5 capacity uint64",
    "MDConfig: 1 pd_map map<uint32,MDPhysicalDrive>; 2 dg_map map<uint32,MDDriveGroup>",
};

// One entry per enumeration in declaration order, as "<name>: <VALUE>=<number> ...", with a single
// space between the values. The test cuts the lines at exactly these separators, so an extra space
// would make an empty value and fail the count.
constexpr std::string_view kGoldenEnums[] = {
    "PhysicalDriveState: PDS_UNKNOWN=0 PDS_ONLINE=1 PDS_HOTSPARE=2 PDS_FAILED=3 PDS_OFFLINE=4 "
    "PDS_REBUILD=5 PDS_MISSING=6 PDS_UNCONFIGURED_GOOD=7 PDS_UNCONFIGURED_BAD=8",
    "PhysicalDriveFlag: PDF_ZERO=0 PDF_USED=1 PDF_ERROR=2 PDF_DISABLED=4 PDF_DEGRADED=8 "
    "PDF_VWC_OFF=16 PDF_HOTSPARE=32 PDF_LOCATING=64 PDF_DIRTY=128 PDF_DBLFWD=256 "
    "PDF_NO_METADATA=1073741824",
    "PhysicalDriveType: PDT_UNKNOWN=0 PDT_NVME_PCI=1 PDT_NVME_FABRIC=2 PDT_SCSI=3 PDT_FAKE=4 "
    "PDT_GENERIC_BLK=5 PDT_NVME_FABRIC_NS=6",
    "PhysicalDriveMarker: PDM_UNKNOWN=0 PDM_OFFLINE=1 PDM_ONLINE=2 PDM_BAD=3 PDM_GOOD=4",
    "DriveGroupMode: DGM_UNKNOWN=0 DGM_RAID0=1 DGM_RAID1=2 DGM_RAID10=3 DGM_RAID5=4 DGM_RAID6=5",
    "DriveGroupState: DGS_UNKNOWN=0 DGS_OFFLINE=1 DGS_OPTIMAL=2 DGS_DEGRADED=3 "
    "DGS_PARTIALLY_DEGRADED=4 DGS_RECOVERY=5 DGS_FAILED=6 DGS_INIT=7 DGS_RESYNC=8 DGS_RESCUE=9",
    "DriveGroupFlag: DGF_ZERO=0 DGF_INCONSISTENT=1 DGF_INIT=2 DGF_RESYNC=4 DGF_DIRTY=8 "
    "DGF_RESCUE=16 DGF_ZERO_INIT=32 DGF_SKIP_HEAD_STRIPE=65536",
    "RebuildSpeed: RBS_PLACE_HOLDER=0 RBS_LOW=1 RBS_NORMAL=4 RBS_HIGH=16",
    "DriveGroupInitType: DGIT_DEFAULT=0 DGIT_BACKGROUND=1 DGIT_FOREGROUND=2 DGIT_FORCE_CLEAN=3",
    "VirtualDriveFlag: VDF_ZERO=0 VDF_DISABLED=1",
    "LedType: LT_PWR=0 LT_ATTN=1 LT_UNKNOWN=2",
    "LedState: LS_OFF=0 LS_ON=1 LS_BLINK=2",
    "LedPattern: LP_NORMAL=0 LP_FAILURE=1 LP_REBUILD=2 LP_LOCATE=3 LP_HOTSPARE=4 LP_NONE=5",
    "ConfigType: CT_LED=0 CT_SED=1 CT_KAVRI=2",
    "EventSeverity: EVS_ALL=0 EVS_INFO=10 EVS_WARN=20 EVS_ERROR=30 EVS_CRITICAL=40 EVS_FATAL=50",
    "CCScheduleMode: CCS_OFF=0 CCS_CONTINUOUSLY=1 CCS_HOURLY=2 CCS_DAILY=3 CCS_WEEKLY=4 "
    "CCS_MONTHLY=5",
    "CCPolicy: CCP_NONE=0 CCP_STOP_ON_ERROR=1 CCP_AUTO_FIX=2",
    "CCEvent: CCE_NONE=0 CCE_FOUND_INCONSISTENT=1 CCE_FORCE_RESYNCED=2 CCE_REPAIRED=3",
};

// "<method> <request> <reply>", in declaration order; every method is unary.
constexpr std::string_view kGoldenMethods[] = {
    "Version VersionRequest VersionReply",
    "Ping PingRequest PingReply",
    "ServiceStatus ServiceStatusRequest ServiceStatusReply",
    "NVMeDriveList NVMeDriveListRequest NVMeDriveListReply",
    "NVMeDriveListPath NVMeDriveListPathRequest NVMeDriveListPathReply",
    "SCSIDriveList SCSIDriveListRequest SCSIDriveListReply",
    "PhysicalDriveCreate PhysicalDriveCreateRequest PhysicalDriveCreateReply",
    "PhysicalDriveList PhysicalDriveListRequest PhysicalDriveListReply",
    "PhysicalDriveListID PhysicalDriveListIDRequest PhysicalDriveListIDReply",
    "PhysicalDriveDescribe PhysicalDriveDescribeRequest PhysicalDriveDescribeReply",
    "PhysicalDriveDelete PhysicalDriveDeleteRequest PhysicalDriveDeleteReply",
    "PhysicalDriveReplace PhysicalDriveReplaceRequest PhysicalDriveReplaceReply",
    "PhysicalDriveEdit PhysicalDriveEditRequest PhysicalDriveEditReply",
    "DriveGroupCreate DriveGroupCreateRequest DriveGroupCreateReply",
    "DriveGroupEdit DriveGroupEditRequest DriveGroupEditReply",
    "DriveGroupList DriveGroupListRequest DriveGroupListReply",
    "DriveGroupListID DriveGroupListIDRequest DriveGroupListIDReply",
    "DriveGroupDescribe DriveGroupDescribeRequest DriveGroupDescribeReply",
    "DriveGroupDelete DriveGroupDeleteRequest DriveGroupDeleteReply",
    "VirtualDriveCreate VirtualDriveCreateRequest VirtualDriveCreateReply",
    "VirtualDriveEdit VirtualDriveEditRequest VirtualDriveEditReply",
    "VirtualDriveList VirtualDriveListRequest VirtualDriveListReply",
    "VirtualDriveListID VirtualDriveListIDRequest VirtualDriveListIDReply",
    "VirtualDriveDescribe VirtualDriveDescribeRequest VirtualDriveDescribeReply",
    "VirtualDriveDelete VirtualDriveDeleteRequest VirtualDriveDeleteReply",
    "NVMeoFTargetCreate NVMeoFTargetCreateRequest NVMeoFTargetCreateReply",
    "NVMeoFTargetDelete NVMeoFTargetDeleteRequest NVMeoFTargetDeleteReply",
    "RemoteTargetConnect RemoteTargetConnectRequest RemoteTargetConnectReply",
    "RemoteTargetDisconnect RemoteTargetDisconnectRequest RemoteTargetDisconnectReply",
    "RemoteTargetList RemoteTargetListRequest RemoteTargetListReply",
    "NVMeoFTargetExport NVMeoFTargetExportRequest NVMeoFTargetExportReply",
    "NVMeoFTargetUnexport NVMeoFTargetUnexportRequest NVMeoFTargetUnexportReply",
    "NVMeoFTargetList NVMeoFTargetListRequest NVMeoFTargetListReply",
    "NVMeoFTargetDescribe NVMeoFTargetDescribeRequest NVMeoFTargetDescribeReply",
    "ConfigEdit ConfigEditRequest ConfigEditReply",
    "ConfigDescribe ConfigDescribeRequest ConfigDescribeReply",
    "ConfigDelete ConfigDeleteRequest ConfigDeleteReply",
    "EventList EventListRequest EventListReply",
    "EventDelete EventDeleteRequest Void",
    "EventJson EventJsonRequest EventJsonReply",
    "CCSetScheduleMode CCSetScheduleModeRequest Void",
    "CCSetPolicy CCSetPolicyRequest Void",
    "CCSetExcludedDGs CCSetExcludedDGsRequest Void",
    "CCDescribe Void CCDescribeReply",
    "CCStartManualTask CCStartManualTaskRequest Void",
    "CCStopCurrentTask Void Void",
};

// These totals are written separately from the tables above, so a line dropped from or added to a
// table fails against them before the schema is blamed. Adding a message, map field, enumeration
// or method to the schema means changing both the table and the total.
constexpr int kTopLevelMessages = 126;
constexpr int kDeclaredNestedMessages = 2;
// Map fields appear inside the message lines, so this total is compared with the sum of what the
// CheckMessage calls return.
constexpr int kMapFields = 27;
constexpr int kEnums = 18;
constexpr int kMethods = 46;

// ---------------------------------------------------------------------------------------
// Parsing of the golden text.

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  // Pieces are returned as they stand, without trimming, and two separators in a row give an empty
  // piece between them.
  std::vector<std::string> out;
  // Without this an empty text would give one empty piece, and a message without fields, such as
  // "Void:", would seem to have a field that cannot be parsed.
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // No further separator: what remains is the last piece, so a text without any separator comes
    // back whole.
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    // The whole separator is skipped, which for "; " also drops the blank in front of the next
    // field.
    start = pos + sep.size();
  }
}

// One field as the golden line gives it; the type stays text, because FieldType renders the
// descriptor's type into the same form for comparison.
struct GoldenField {
  int number = 0;
  std::string name;
  std::string type;  // "uint64", "repeated EventInfo", "map<int32,string>", ...
  // True for fields whose golden text ends in " in value"; the suffix itself is not part of
  // `type`.
  bool in_value_oneof = false;
};

// The fields keep the order of the golden line, which CheckMessage compares with the declaration
// order.
struct GoldenMessage {
  std::string name;  // "ExportedTarget.IfaceIP" for a nested message
  std::vector<GoldenField> fields;
};

// Turns one golden line into its parts. For "PingRequest: 1 seed uint32" the name is "PingRequest"
// and the only field has number 1, name "seed" and type "uint32". The line must hold a colon; the
// table is trusted to follow its format, and the totals catch a lost line but not a misspelt one,
// which fails later against the descriptor.
GoldenMessage ParseGoldenMessage(std::string_view line) {
  GoldenMessage m;
  size_t colon = line.find(':');
  m.name = std::string(line.substr(0, colon));
  std::string_view body = line.substr(colon + 1);
  while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
  // Splitting at "; " is enough because neither names nor types contain a semicolon.
  for (const std::string& item : Split(body, "; ")) {
    GoldenField f;
    std::string rest = item;
    constexpr std::string_view kOneof = " in value";
    // The oneof mark has to go before the text is cut at blanks. The type is everything after the
    // second blank, so "3 sed_conf SedConfig in value" would otherwise give the type "SedConfig in
    // value".
    if (rest.size() > kOneof.size() &&
        rest.compare(rest.size() - kOneof.size(), kOneof.size(), kOneof) == 0) {
      f.in_value_oneof = true;
      rest.resize(rest.size() - kOneof.size());
    }
    // Only the first two blanks separate parts; the type may hold a blank of its own. In "2
    // nvme_drives repeated NVMeDrive" sp1 is 1 and sp2 is 13, which leaves "repeated NVMeDrive" as
    // the type.
    size_t sp1 = rest.find(' ');
    size_t sp2 = rest.find(' ', sp1 + 1);
    // std::stoi throws when the text does not start with a number, so a malformed entry stops the
    // test instead of passing as field 0.
    f.number = std::stoi(rest.substr(0, sp1));
    f.name = rest.substr(sp1 + 1, sp2 - sp1 - 1);
    f.type = rest.substr(sp2 + 1);
    m.fields.push_back(std::move(f));
  }
  return m;
}

// ---------------------------------------------------------------------------------------
// Rendering of the descriptor in the golden's terms.

std::string LocalName(const std::string& full_name) {
  // The golden tables leave out the package, so it is removed here. "kvapi.ExportedTarget.IfaceIP"
  // becomes "ExportedTarget.IfaceIP", keeping the parent's name; a name from another package stays
  // complete and therefore shows up as a mismatch.
  constexpr std::string_view kPrefix = "kvapi.";
  return full_name.rfind(kPrefix, 0) == 0 ? full_name.substr(kPrefix.size()) : full_name;
}

// Gives the type of one element, without its label. Messages and enumerations need their own
// names, because type_name() would say just "message" or "enum" for them and a field that changed
// from one message type to another would go unnoticed.
std::string ElementType(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return LocalName(f->message_type()->full_name());
    case pb::FieldDescriptor::TYPE_ENUM:
      return LocalName(f->enum_type()->full_name());
    default:
      return f->type_name();
  }
}

// Renders a field's type as the golden table writes it, for instance "map<int32,string>" or
// "repeated uint32".
std::string FieldType(const pb::FieldDescriptor* f) {
  // Maps must be tested first: a map field is also a repeated field of its entry message, and
  // would otherwise be rendered as "repeated" with the entry type's name.
  if (f->is_map()) {
    const pb::Descriptor* entry = f->message_type();
    return "map<" + ElementType(entry->map_key()) + "," + ElementType(entry->map_value()) + ">";
  }
  return f->is_repeated() ? "repeated " + ElementType(f) : ElementType(f);
}

// "event_keys" -> "EventKeysEntry", the entry type name that protoc derives for a map.
std::string MapEntryName(const std::string& field_name) {
  std::string out;
  bool upper = true;
  for (char c : field_name) {
    // The underscore is dropped and raises the next character, so "pd_map_v3" gives
    // "PdMapV3Entry". A digit after an underscore passes through toupper unchanged.
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out + "Entry";
}

// Counts the options set on a descriptor. Unknown fields are added to the known ones, so an option
// that this program has no definition for is still counted. Callers expect 0, or 1 where one
// option belongs there.
int SetFieldCount(const pb::Message& options) {
  std::vector<const pb::FieldDescriptor*> set;
  options.GetReflection()->ListFields(options, &set);
  return static_cast<int>(set.size()) +
         options.GetReflection()->GetUnknownFields(options).field_count();
}

// Checks the entry type that a map field implies: its name, place, option and fields.
void CheckMapEntry(const pb::Descriptor* owner, const pb::FieldDescriptor* f) {
  const std::string where = owner->full_name() + "." + f->name();
  const pb::Descriptor* entry = f->message_type();
  // A fatal assertion leaves only this helper. CheckMessage goes on with the next field, so one
  // broken map does not hide the others.
  ASSERT_NE(entry, nullptr) << where;
  // Together with the name check this ties the entry type to its own field, and keeps an ordinary
  // message elsewhere from standing in for it.
  EXPECT_EQ(entry->containing_type(), owner) << where << ": entry type not nested in its owner";
  EXPECT_EQ(entry->name(), MapEntryName(f->name())) << where;
  EXPECT_TRUE(entry->options().map_entry()) << where;
  // The one option allowed is map_entry itself.
  EXPECT_EQ(SetFieldCount(entry->options()), 1) << where << ": entry type has extra options";
  // Must be fatal, because the lines below read fields 0 and 1 by index.
  ASSERT_EQ(entry->field_count(), 2) << where;
  // On the wire a map is a repeated message with the key in field 1 and the value in field 2. The
  // hand-written bytes in the wire cases further down rest on this layout.
  EXPECT_EQ(entry->field(0)->name(), "key") << where;
  EXPECT_EQ(entry->field(0)->number(), 1) << where;
  EXPECT_EQ(entry->field(1)->name(), "value") << where;
  EXPECT_EQ(entry->field(1)->number(), 2) << where;
}

// Compares one message descriptor with its golden line: field by field, then the oneofs,
// options, reserved ranges and nested types. Returns the number of map fields it holds.
int CheckMessage(const pb::Descriptor* d, const GoldenMessage& golden,
                 const std::vector<std::string>& golden_nested) {
  // The fatal assertions of gtest need a function returning void, so this one records failures and
  // steps over what it cannot check.
  const std::string msg = d->full_name();
  int maps = 0;

  for (size_t i = 0; i < golden.fields.size(); ++i) {
    const GoldenField& g = golden.fields[i];
    // Fields are looked up by number, since the number is what the wire and stored records carry.
    // A renamed field is thus reported as a wrong name under its number, not as a missing field.
    const pb::FieldDescriptor* f = d->FindFieldByNumber(g.number);
    if (f == nullptr) {
      // Without a descriptor there is nothing more to compare for this entry, so the loop moves on
      // to the next one.
      ADD_FAILURE() << msg << ": no field number " << g.number << " (want " << g.name << ")";
      continue;
    }
    const std::string where = msg + "." + g.name + " (" + std::to_string(g.number) + ")";
    EXPECT_EQ(f->name(), g.name) << msg << ": field number " << g.number << " has the wrong name";
    EXPECT_EQ(FieldType(f), g.type) << where << ": wrong type or label";
    // The table may list more fields than the message has, and field() must not be called with an
    // index past the end.
    if (i < static_cast<size_t>(d->field_count())) {
      const pb::FieldDescriptor* at = d->field(static_cast<int>(i));
      // This is a separate check of the declaration order: a field can be right by number and
      // still stand in the wrong place.
      EXPECT_TRUE(at->number() == g.number && at->name() == g.name)
          << msg << ": declared field #" << i + 1 << " is " << at->name() << " = "
          << at->number() << ", want " << g.name << " = " << g.number;
    }
    // Required fields, explicit optional and explicit defaults would change when a field is
    // written or what a reader sees when it is absent. The golden format has no notation for them,
    // so they are refused outright.
    EXPECT_NE(f->label(), pb::FieldDescriptor::LABEL_REQUIRED) << where;
    EXPECT_FALSE(f->has_optional_keyword()) << where << ": explicit optional";
    EXPECT_FALSE(f->has_default_value()) << where << ": explicit default";
    EXPECT_EQ(SetFieldCount(f->options()), 0) << where << ": field options";
    // Strings, bytes and messages cannot be packed, and CPPTYPE_STRING covers both strings and
    // bytes. What remains are the numbers, booleans and enumerations, where losing the packing
    // would change the bytes that are written.
    if (f->is_repeated() && !f->is_map() && f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING &&
        f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      EXPECT_TRUE(f->is_packed()) << where << ": repeated numeric field not packed";
    }
    const pb::OneofDescriptor* oneof = f->containing_oneof();
    // Moving a field into or out of a oneof keeps its number and type, so the earlier checks would
    // not notice it, but setting it would then clear its siblings.
    if (g.in_value_oneof) {
      EXPECT_TRUE(oneof != nullptr && oneof->name() == "value")
          << where << ": not a member of the oneof value";
    } else {
      // The text after << is evaluated only when the check fails, which is exactly when oneof is
      // not null, so reading its name here does not dereference a null pointer.
      EXPECT_EQ(oneof, nullptr) << where << ": member of oneof " << oneof->name();
    }
    if (f->is_map()) {
      // Counted from the descriptor and not from the golden text; the total serves both the entry
      // type check below and the caller's sum.
      ++maps;
      CheckMapEntry(d, f);
    }
  }
  // The loop above walks the golden fields only, so a field added to the schema is caught by this
  // count.
  EXPECT_EQ(d->field_count(), static_cast<int>(golden.fields.size()))
      << msg << ": field count differs from the golden table";

  // The golden format knows a single oneof, named `value`, so a message has one oneof if any of
  // its fields carries the mark and none otherwise.
  bool has_oneof_member = false;
  for (const GoldenField& g : golden.fields) has_oneof_member |= g.in_value_oneof;
  EXPECT_EQ(d->oneof_decl_count(), has_oneof_member ? 1 : 0) << msg << ": oneof count";
  // protoc wraps each explicit optional field in a synthetic oneof that the real count leaves out.
  // Equal counts mean that there is none.
  EXPECT_EQ(d->real_oneof_decl_count(), d->oneof_decl_count()) << msg << ": synthetic oneof";
  EXPECT_EQ(SetFieldCount(d->options()), 0) << msg << ": message options";
  // The golden line cannot express reserved or extension ranges or nested enumerations, so their
  // appearance has to fail here and not slip by unseen.
  EXPECT_EQ(d->reserved_range_count(), 0) << msg << ": reserved ranges";
  EXPECT_EQ(d->reserved_name_count(), 0) << msg << ": reserved names";
  EXPECT_EQ(d->extension_range_count(), 0) << msg << ": extension ranges";
  EXPECT_EQ(d->extension_count(), 0) << msg << ": extensions";
  EXPECT_EQ(d->enum_type_count(), 0) << msg << ": nested enums";

  // Nested types: the declared ones in order, plus one entry type per map field.
  std::vector<std::string> declared;
  int entries = 0;
  for (int i = 0; i < d->nested_type_count(); ++i) {
    const pb::Descriptor* n = d->nested_type(i);
    // The generated entry types of maps are listed among the nested types, mixed with the declared
    // ones. Only the declared ones are compared by name, since CheckMapEntry has already looked at
    // the others.
    if (n->options().map_entry()) {
      ++entries;
    } else {
      declared.push_back(LocalName(n->full_name()));
    }
  }
  EXPECT_EQ(declared, golden_nested) << msg << ": declared nested messages or their order";
  // CheckMapEntry starts from the fields; this count works the other way and finds an entry type
  // that no map field uses.
  EXPECT_EQ(entries, maps) << msg << ": map entry types do not match the map fields";
  return maps;
}

// Any message of the schema leads to the file that declares it; Void merely serves as the way in.
const pb::FileDescriptor* SchemaFile() { return kvapi::Void::descriptor()->file(); }

// Walks the embedded descriptor from the file header through messages, enumerations and the
// service to its methods. Most differences are non-fatal, so one run reports as many as it can; an
// assertion ends the test where the following steps would index or compare the wrong thing.
TEST(KavriApiSchemaTest, DescriptorMatchesGoldenSchema) {
  const pb::FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);

  // File header.
  EXPECT_EQ(file->name(), "kavriapi.proto");
  EXPECT_EQ(file->package(), "kvapi");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // The generated pool must hand out the very same object, which shows that the file is registered
  // under this name and that lookups by name below search the schema being tested.
  EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindFileByName("kavriapi.proto"), file);
  EXPECT_EQ(file->dependency_count(), 0) << "imports";
  EXPECT_EQ(file->extension_count(), 0) << "extensions";
  EXPECT_EQ(file->options().go_package(), "kavrictl/internal/kvapi");
  // Taken with the line above, the single option that is set has to be go_package, so any other
  // file option fails.
  EXPECT_EQ(SetFieldCount(file->options()), 1) << "file options other than go_package";

  // Messages: top-level order and nested ones.
  std::vector<GoldenMessage> top;
  // A map of vectors keeps the golden order of the nested names per parent, which CheckMessage
  // compares with the order of declaration.
  std::map<std::string, std::vector<std::string>> nested_of;  // parent -> nested names
  std::map<std::string, GoldenMessage> nested_golden;
  for (std::string_view line : kGoldenMessages) {
    GoldenMessage g = ParseGoldenMessage(line);
    // A dot in the name marks a nested message: "ExportedTarget.IfaceIP" is filed under the parent
    // "ExportedTarget".
    size_t dot = g.name.find('.');
    if (dot == std::string::npos) {
      top.push_back(std::move(g));
    } else {
      // The name is stored before g is moved from on the next line. There the key is copied when
      // the map slot is made, and only the assignment after it empties g.
      nested_of[g.name.substr(0, dot)].push_back(g.name);
      nested_golden[g.name] = std::move(g);
    }
  }
  // Fatal, because the loop below indexes `top` up to kTopLevelMessages.
  ASSERT_EQ(static_cast<int>(top.size()), kTopLevelMessages) << "golden table itself";
  ASSERT_EQ(static_cast<int>(nested_golden.size()), kDeclaredNestedMessages)
      << "golden table itself";

  EXPECT_EQ(file->message_type_count(), kTopLevelMessages);
  int maps = 0;
  int declared_nested = 0;
  // Both bounds are needed: the descriptor may hold fewer messages than the table, and the count
  // check above does not stop the test.
  for (int i = 0; i < kTopLevelMessages && i < file->message_type_count(); ++i) {
    const pb::Descriptor* d = file->message_type(i);
    const GoldenMessage& g = top[static_cast<size_t>(i)];
    if (d->name() != g.name) {
      // A message out of place is reported once and then looked up by name, so its fields are
      // still compared with the right golden line. Otherwise one inserted message would make all
      // those after it fail field by field.
      ADD_FAILURE() << "message #" << i + 1 << " is " << d->name() << ", want " << g.name;
      d = file->FindMessageTypeByName(g.name);
      if (d == nullptr) {
        ADD_FAILURE() << "message " << g.name << " missing";
        continue;
      }
    }
    // operator[] makes an empty list for a parent without nested messages, which is just what
    // CheckMessage should then expect.
    const std::vector<std::string>& nested = nested_of[g.name];
    maps += CheckMessage(d, g, nested);
    for (const std::string& n : nested) {
      // The pool wants the full name, package and parent included, for example
      // "kvapi.ExportedTarget.IfaceIP".
      const pb::Descriptor* nd = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
          "kvapi." + n);
      if (nd == nullptr) {
        ADD_FAILURE() << "nested message " << n << " missing";
        continue;
      }
      ++declared_nested;
      // The empty list says that a nested message holds no further declared messages. Its map
      // fields count towards the file's total too.
      maps += CheckMessage(nd, nested_golden[n], {});
    }
  }
  EXPECT_EQ(declared_nested, kDeclaredNestedMessages);
  // A map that appears in or disappears from both a message and its golden line still needs this
  // total changed by hand.
  EXPECT_EQ(maps, kMapFields) << "map fields in the whole file";

  // Enumerations.
  ASSERT_EQ(std::size(kGoldenEnums), static_cast<size_t>(kEnums)) << "golden table itself";
  EXPECT_EQ(file->enum_type_count(), kEnums);
  for (int i = 0; i < kEnums && i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    std::string_view line = kGoldenEnums[i];
    const std::string name(line.substr(0, line.find(':')));
    // Fatal, unlike a misplaced message, because there is no lookup by name here and the values
    // would be compared with those of another enumeration.
    ASSERT_EQ(e->name(), name) << "enum #" << i + 1 << " is out of order";
    EXPECT_EQ(SetFieldCount(e->options()), 0) << name << ": options (aliases?)";
    EXPECT_EQ(e->reserved_range_count(), 0) << name;
    EXPECT_EQ(e->reserved_name_count(), 0) << name;
    // The offset skips the name and the ": " after it. For "LedType: LT_PWR=0 LT_ATTN=1
    // LT_UNKNOWN=2" the name has 7 characters, so the values start at 9 and give three pieces.
    std::vector<std::string> values = Split(line.substr(name.size() + 2), " ");
    EXPECT_EQ(e->value_count(), static_cast<int>(values.size())) << name << ": value count";
    std::set<int> numbers;
    for (int v = 0; v < e->value_count(); ++v) {
      const pb::EnumValueDescriptor* ev = e->value(v);
      // insert reports false for a number that was seen before, which means that two names share
      // one value. Text tables that go from number to name rely on there being one name for each.
      EXPECT_TRUE(numbers.insert(ev->number()).second) << name << "." << ev->name() << ": alias";
      EXPECT_EQ(SetFieldCount(ev->options()), 0) << name << "." << ev->name() << ": options";
      // The descriptor may hold more values than the golden line. Those beyond it still go through
      // the alias and option checks, while the count above reports the difference.
      if (v < static_cast<int>(values.size())) {
        // Name and number are compared as one text such as "RBS_NORMAL=4", so a changed number, a
        // changed name and a changed order all show in the same message.
        EXPECT_EQ(ev->name() + "=" + std::to_string(ev->number()), values[static_cast<size_t>(v)])
            << name << ": value #" << v;
      }
    }
  }

  // Service.
  ASSERT_EQ(file->service_count(), 1);
  const pb::ServiceDescriptor* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "kvapi.KavriAPI");
  EXPECT_EQ(SetFieldCount(svc->options()), 0) << "service options";
  ASSERT_EQ(std::size(kGoldenMethods), static_cast<size_t>(kMethods)) << "golden table itself";
  EXPECT_EQ(svc->method_count(), kMethods);
  for (int i = 0; i < kMethods && i < svc->method_count(); ++i) {
    const pb::MethodDescriptor* m = svc->method(i);
    // Rebuilds the golden form from the descriptor, for example "EventDelete EventDeleteRequest
    // Void". A method that changes its request or reply type fails even if its name and place stay
    // the same.
    const std::string got = m->name() + " " + LocalName(m->input_type()->full_name()) + " " +
                            LocalName(m->output_type()->full_name());
    EXPECT_EQ(got, std::string(kGoldenMethods[i])) << "method #" << i + 1;
    // The golden line has no mark for streaming, so both directions are checked on their own.
    EXPECT_FALSE(m->client_streaming()) << m->name();
    EXPECT_FALSE(m->server_streaming()) << m->name();
    EXPECT_EQ(SetFieldCount(m->options()), 0) << m->name() << ": method options";
  }

  // The embedded file descriptor, as reflection clients receive it.
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_EQ(proto.dependency_size(), 0);
  EXPECT_EQ(proto.extension_size(), 0);
  EXPECT_EQ(proto.syntax(), "proto3");
}

// ---------------------------------------------------------------------------------------
// Wire format.

std::string FromHex(std::string_view hex) {
  // Tokens are separated by any white space, so a trailing blank does no harm, and literals joined
  // over several lines may each end in one. An empty text gives no bytes. Each token must be a
  // hexadecimal number up to FF; std::stoi throws on a token such as "XX" that has no hexadecimal
  // digit.
  std::string out;
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

// The reverse of FromHex, with upper-case digits and single blanks, since the results are compared
// as text with the golden strings and must match them to the character.
std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned char keeps the shift and the mask within 0 to 15; a signed 0xFF
  // would give a negative index.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Varints carry seven bits per byte. A negative int32 is first extended to 64 bits, so -1 needs
// nine full groups (63 bits) and one last bit, which is the 01 at the end. An all-ones uint64 has
// the same bytes.
constexpr std::string_view kMinusOne = "FF FF FF FF FF FF FF FF FF 01";  // ten-byte varint

// One message and the exact bytes it must serialise to; the same bytes have to parse back into an
// equal message.
struct WireCase {
  std::string what;  // printed with the message type on failure
  // A factory, because the cases hold different message types and pb::Message itself is abstract
  // and cannot be stored by value.
  std::function<std::unique_ptr<pb::Message>()> build;
  std::string hex;
};

// M cannot be deduced from a lambda argument, so each case names its message type explicitly.
template <typename M>
std::function<std::unique_ptr<pb::Message>()> Build(std::function<void(M&)> fill) {
  // `fill` is captured by value, since the returned function runs long after this call and its
  // parameter are gone.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<pb::Message>(std::move(m));
  };
}

// Each tag in the bytes is the field number times 8 plus the wire type, which is 0 for varints and
// 2 for anything with a length. Field 5 as a varint gives 5 * 8 = 40, hence the 28 in front of the
// all-ones rebuild_pos.
std::vector<WireCase> GoldenWireCases() {
  using namespace kvapi;
  // A std::string, because the cases join it with literals by +, which a string_view does not
  // offer here.
  const std::string m1(kMinusOne);
  return {
      {"empty message", Build<Void>([](Void&) {}), ""},
      {"pd_id 0 and dg_id 0 are not written",
       Build<PhysicalDriveConfig>([](PhysicalDriveConfig& m) {
         // Plain proto3 scalars are left out when they equal the default, even if they were set. A
         // reader therefore cannot tell an id of 0 from an id that is absent.
         m.set_pd_id(0);
         m.set_dg_id(0);
       }),
       ""},
      {"int32 dg_id -1 takes ten bytes",
       Build<PhysicalDriveConfig>([](PhysicalDriveConfig& m) { m.set_dg_id(-1); }), "10 " + m1},
      {"all-ones rebuild_pos",
       Build<PhysicalDriveConfig>([](PhysicalDriveConfig& m) { m.set_rebuild_pos(~0ULL); }),
       "28 " + m1},
      {"port_id -1",
       Build<NVMeoFTargetCreateReply>([](NVMeoFTargetCreateReply& m) { m.set_port_id(-1); }),
       "08 " + m1},
      {"entries -1",
       Build<EventDeleteRequest>([](EventDeleteRequest& m) { m.set_entries(-1); }), "10 " + m1},
      {"dg_id 1, vd_id 2, port_ids [1, 2], all false",
       Build<NVMeoFTargetExportRequest>([](NVMeoFTargetExportRequest& m) {
         // Tags 08 and 10 are fields 1 and 2 as varints. 1A is field 3 with a length (3 * 8 + 2),
         // followed by the length 2 and both ids in one packed run. The flag `all` stays false and
         // adds nothing.
         m.set_dg_id(1);
         m.set_vd_id(2);
         m.add_port_ids(1);
         m.add_port_ids(2);
       }),
       "08 01 10 02 1A 02 01 02"},
      {"same bytes as the export request",
       Build<NVMeoFTargetUnexportRequest>([](NVMeoFTargetUnexportRequest& m) {
         // The two requests share their numbers and types, so the bytes alone do not tell an
         // export from an unexport; only the method called does.
         m.set_dg_id(1);
         m.set_vd_id(2);
         m.add_port_ids(1);
         m.add_port_ids(2);
       }),
       "08 01 10 02 1A 02 01 02"},
      {"port_ids [3], force true",
       Build<NVMeoFTargetDeleteRequest>([](NVMeoFTargetDeleteRequest& m) {
         // In this message port_ids is field 1, not 3, so its tag is 0A, and `force` follows as
         // field 2.
         m.add_port_ids(3);
         m.set_force(true);
       }),
       "0A 01 03 10 01"},
      {"target_ids [7, 300]",
       Build<RemoteTargetDisconnectRequest>([](RemoteTargetDisconnectRequest& m) {
         // 300 does not fit into seven bits: its low seven are 2C, written as AC with the
         // continuation bit, and 300 >> 7 = 2 follows. With the 7 in front the packed run is three
         // bytes long, not two.
         m.add_target_ids(7);
         m.add_target_ids(300);
       }),
       "0A 03 07 AC 02"},
      {"target_id is field 2",
       Build<RemoteTargetConnectReply>([](RemoteTargetConnectReply& m) { m.set_target_id(5); }),
       "10 05"},
      {"one subsystems entry \"k\" with dg_id 1",
       Build<ExportedTarget>([](ExportedTarget& m) {
         (*m.mutable_subsystems())["k"].set_dg_id(1);
       }),
       "32 07 0A 01 6B 12 02 10 01"},
      {"empty iface_ip in field 2",
       Build<ExportedTarget>([](ExportedTarget& m) { m.mutable_iface_ip(); }), "12 00"},
      {"empty drive_group in field 2",
       Build<DriveGroupDescribeReply>([](DriveGroupDescribeReply& m) { m.mutable_drive_group(); }),
       "12 00"},
      {"empty physical_drive in field 2",
       Build<PhysicalDriveDescribeReply>(
           [](PhysicalDriveDescribeReply& m) { m.mutable_physical_drive(); }),
       "12 00"},
      {"oneof member: empty sed_req in field 2",
       Build<ConfigDeleteRequest>([](ConfigDeleteRequest& m) { m.mutable_sed_req(); }), "12 00"},
      {"type CT_SED with empty sed_conf",
       Build<ConfigEditRequest>([](ConfigEditRequest& m) {
         // A oneof member has presence, so sed_conf is written as 1A 00 even though it is empty.
         // That is how a reader can tell which member was chosen.
         m.set_type(CT_SED);
         m.mutable_sed_conf();
       }),
       "08 01 1A 00"},
      {"2046 numa_node int32 -1, 2047 uuid uint64 1",
       Build<PhysicalDriveAbstract>([](PhysicalDriveAbstract& m) {
         // 2046 * 8 = 16368 has the low seven bits 70 and 127 above them, so the tag is F0 7F;
         // 2047 gives F8 7F in the same way. Both tags take two bytes.
         m.set_numa_node(-1);
         m.set_uuid(1);
       }),
       "F0 7F " + m1 + " F8 7F 01"},
      {"2046 empty smart_log message, 2047 numa_node 1",
       Build<PhysicalDriveInfo>([](PhysicalDriveInfo& m) {
         // The same two numbers mean other things here than in PhysicalDriveAbstract: 2046 is a
         // message, so its tag ends in wire type 2 (F2 7F) and a zero length follows, and 2047 is
         // numa_node.
         m.mutable_smart_log();
         m.set_numa_node(1);
       }),
       "F2 7F 00 F8 7F 01"},
      {"2046 uuid 300, 2047 no_metadata true",
       Build<PhysicalDriveCreateRequest>([](PhysicalDriveCreateRequest& m) {
         // A third use of 2046 and 2047, this time both varints, so only the value 300 as AC 02
         // and the boolean 01 differ from the plain case.
         m.set_uuid(300);
         m.set_no_metadata(true);
       }),
       "F0 7F AC 02 F8 7F 01"},
      {"2047 numa_node -1", Build<NVMeDrive>([](NVMeDrive& m) { m.set_numa_node(-1); }),
       "F8 7F " + m1},
      {"vd_id is field 1 and dg_id field 2",
       Build<VirtualDriveDescribeRequest>([](VirtualDriveDescribeRequest& m) {
         // Different values are used so that exchanging the two field numbers would change the
         // bytes; most of the schema's messages put dg_id first.
         m.set_vd_id(1);
         m.set_dg_id(2);
       }),
       "08 01 10 02"},
      {"sync_cur_pos 9, uuid 17",
       Build<DriveGroupAbstract>([](DriveGroupAbstract& m) {
         // Field 9 still fits a one-byte tag (72 = 48), while field 17 gives 136 and needs two, 88
         // 01. The largest number with a one-byte tag is 15.
         m.set_sync_cur_pos(1);
         m.set_uuid(1);
       }),
       "48 01 88 01 01"},
      {"sync_cur_pos 10, uuid 29, is_rescue_mode_enabled 36, pd_ids [-1, 2] packed",
       Build<DriveGroupInfo>([](DriveGroupInfo& m) {
         // The ids form one packed run of 0B = 11 bytes: ten for -1 and one for 2. The tags after
         // it are 50 for field 10, E8 01 for field 29 (232) and A0 02 for field 36 (288).
         m.add_pd_ids(-1);
         m.add_pd_ids(2);
         m.set_sync_cur_pos(1);
         m.set_uuid(1);
         m.set_is_rescue_mode_enabled(true);
       }),
       "3A 0B " + m1 + " 02 50 01 E8 01 01 A0 02 01"},
      {"seed 0xCCCCCCCC",
       Build<PingReply>([](PingReply& m) { m.set_seed(0xCCCCCCCCu); }), "08 CC 99 B3 E6 0C"},
      {"one event_keys entry a=b",
       Build<EventInfo>([](EventInfo& m) { (*m.mutable_event_keys())["a"] = "b"; }),
       "32 06 0A 01 61 12 01 62"},
      {"undeclared severity 7 is kept",
       Build<EventInfo>([](EventInfo& m) { m.set_severity(static_cast<EventSeverity>(7)); }),
       "18 07"},
      {"dg_uuid is field 10",
       Build<CCSubTask>([](CCSubTask& m) { m.set_dg_uuid(1); }), "50 01"},
      {"int64 schedule_base_epoch -1",
       Build<CCDescribeReply>([](CCDescribeReply& m) { m.set_schedule_base_epoch(-1); }),
       "10 " + m1},
      {"config_ver 4, kavri_ver 1.2.3-0 in field 16",
       Build<KavriConfig>([](KavriConfig& m) {
         // kavri_ver holds 1 from bit 40, 2 from bit 32 and 3 from bit 16. Its seven-bit groups
         // from the low end are 0, 0, 0C, 0, 20 and 20, which with the continuation bits give the
         // six bytes after the tag 80 01.
         m.set_config_ver(4);
         m.set_kavri_ver(0x010200030000ULL);
       }),
       "40 04 80 01 80 80 8C 80 A0 20"},
      {"pd_map_v3 {3: pd_id 3, dg_id -1}",
       Build<KavriConfig>([](KavriConfig& m) {
         // The entry is a message within field 11: key 3 as 08 03, then the value under tag 12.
         // The value takes 0D = 13 bytes, two for pd_id and eleven for dg_id, and the whole entry
         // 11 hex = 17 bytes.
         PhysicalDriveConfig& pd = (*m.mutable_pd_map_v3())[3];
         pd.set_pd_id(3);
         pd.set_dg_id(-1);
       }),
       "5A 11 08 03 12 0D 08 03 10 " + m1},
  };
}

// Tests both directions against the same hand-written bytes. A round trip alone would not do,
// because a renumbered field still reads back what it wrote itself.
TEST(KavriApiSchemaTest, GoldenWireBytes) {
  for (const WireCase& c : GoldenWireCases()) {
    std::unique_ptr<pb::Message> built = c.build();
    // The trace names the message type and the case in each failure of this round, since the loop
    // gives them all the same source line.
    SCOPED_TRACE(built->GetTypeName() + ": " + c.what);
    std::string bytes;
    ASSERT_TRUE(built->SerializeToString(&bytes));
    EXPECT_EQ(ToHex(bytes), c.hex);

    // New() makes an empty message of the same concrete type, although only the base class is
    // known here.
    std::unique_ptr<pb::Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(FromHex(c.hex)));
    EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *built)) << parsed->DebugString();
    // A number that the message does not declare would land among the unknown fields; zero shows
    // that the top-level fields in the bytes are declared ones.
    EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
  }
}

// Parse cases where the bytes that come back differ from the bytes that went in, or where
// the parse must keep or refuse something.
struct ParseCase {
  std::string what;
  // Makes an empty message for the parse; unlike WireCase::build it sets nothing, because the
  // content has to come from the bytes.
  std::function<std::unique_ptr<pb::Message>()> fresh;
  std::string in_hex;
  // When false the parse must fail, and out_hex is not looked at.
  bool parses;
  std::string out_hex;  // serialised again after the parse (when it parses)
};

// Like Build, M is named by the caller. The conversion to a base pointer is spelt out so that the
// lambda returns the type that std::function expects.
template <typename M>
std::function<std::unique_ptr<pb::Message>()> Fresh() {
  return [] { return std::unique_ptr<pb::Message>(std::make_unique<M>()); };
}

TEST(KavriApiSchemaTest, ParseRules) {
  using namespace kvapi;
  // The less obvious inputs: in the dg_map case A0 01 is the tag of field 20 (160), inside a value
  // of 3 bytes. In the mixed case 3A 01 05 is a packed run with 5 and 38 06 a single 6 of the same
  // field 7; they are joined in order and come back as one run of two. In the truncated string the
  // length says 5 but one byte follows.
  const std::vector<ParseCase> cases = {
      // Unknown field numbers are kept and written back.
      {"field 1 is unknown", Fresh<RemoteTargetConnectReply>(), "08 05", true, "08 05"},
      {"field 9 is unknown", Fresh<PingRequest>(), "08 01 48 07", true, "08 01 48 07"},
      {"unknown field 20 inside a map value", Fresh<KavriConfig>(), "1A 07 08 01 12 03 A0 01 07",
       true, "1A 07 08 01 12 03 A0 01 07"},
      // Unpacked and mixed encodings of repeated numerics are read, and written packed.
      {"unpacked uint32", Fresh<CCSetExcludedDGsRequest>(), "08 01 08 02", true, "0A 02 01 02"},
      {"unpacked int32", Fresh<NVMeoFTargetDeleteRequest>(), "08 03", true, "0A 01 03"},
      {"packed then unpacked int32", Fresh<DriveGroupInfo>(), "3A 01 05 38 06", true,
       "3A 02 05 06"},
      {"unpacked led_bdf", Fresh<LedConfig>(), "30 80 86 60 30 01", true, "32 04 80 86 60 01"},
      // A bytes field takes what a string field refuses (see Utf8).
      {"0xFF in the bytes field", Fresh<MDPhysicalDrive>(), "3A 01 FF", true, "3A 01 FF"},
      // Later values win: singular scalars, map keys and oneof members.
      {"second seed wins", Fresh<PingRequest>(), "08 01 08 02", true, "08 02"},
      {"later oneof member wins", Fresh<ConfigDescribeReply>(), "0A 00 12 00", true, "12 00"},
      // Malformed wire data.
      {"truncated length-delimited field", Fresh<VersionReply>(), "0A 05 61", false, ""},
      {"truncated varint", Fresh<PingRequest>(), "08 FF", false, ""},
  };
  for (const ParseCase& c : cases) {
    std::unique_ptr<pb::Message> m = c.fresh();
    SCOPED_TRACE(m->GetTypeName() + ": " + c.what);
    EXPECT_EQ(m->ParseFromString(FromHex(c.in_hex)), c.parses);
    // There is nothing to compare after a refused parse, as the content of the message is then not
    // defined by the case.
    if (!c.parses) continue;
    std::string out;
    ASSERT_TRUE(m->SerializeToString(&out));
    EXPECT_EQ(ToHex(out), c.out_hex);
  }
}

// Every string, map keys and values included, must be UTF-8 for the whole message to parse.
// Each case holds one text byte, XX: as 'a' it parses, as 0xFF it does not.
TEST(KavriApiSchemaTest, NonUtf8StringFailsTheParse) {
  using namespace kvapi;
  // This test sets its own expectation for both variants, so the last two members of each case are
  // only fillers.
  const std::vector<ParseCase> cases = {
      {"string field", Fresh<VersionReply>(), "0A 01 XX", false, ""},
      {"map key", Fresh<EventInfo>(), "32 05 0A 01 XX 12 00", false, ""},
      {"map value", Fresh<EventJsonEntity>(), "1A 05 0A 00 12 01 XX", false, ""},
      {"string of a nested message in a map value", Fresh<ExportedTarget>(),
       "32 08 0A 01 6B 12 03 2A 01 XX", false, ""},
      {"guid of a stored drive", Fresh<KavriConfig>(), "5A 07 08 01 12 03 1A 01 XX", false, ""},
      {"string map key of a legacy type", Fresh<MDPhysicalDrive>(), "42 03 0A 01 XX", false, ""},
      {"repeated string", Fresh<HotsparePDs>(), "0A 01 61 0A 01 XX", false, ""},
  };
  for (const ParseCase& c : cases) {
    std::unique_ptr<pb::Message> m = c.fresh();
    SCOPED_TRACE(m->GetTypeName() + ": " + c.what);
    // A copy, because the loop variable is const and the placeholder is overwritten below.
    std::string hex = c.in_hex;
    const size_t at = hex.find("XX");
    ASSERT_NE(at, std::string::npos);
    // This parse comes first to show that the tags and lengths of the case are right. The failure
    // on the next line can then only come from the byte that was changed.
    EXPECT_TRUE(m->ParseFromString(FromHex(hex.replace(at, 2, "61"))));
    // replace works in place, and "61" is as long as "XX", so the same position now holds the
    // first variant and is overwritten with the second.
    EXPECT_FALSE(m->ParseFromString(FromHex(hex.replace(at, 2, "FF"))));
  }
}

// target_id is field 2 in this message, so a value sent as field 1 must not end up in it. The
// parse still succeeds, and the value can be seen only among the unknown fields.
TEST(KavriApiSchemaTest, UnknownFieldIsVisibleAndKnownFieldStaysDefault) {
  kvapi::RemoteTargetConnectReply reply;
  ASSERT_TRUE(reply.ParseFromString(FromHex("08 05")));
  EXPECT_EQ(reply.target_id(), 0);
  const pb::UnknownFieldSet& unknown = reply.GetReflection()->GetUnknownFields(reply);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  // The unknown field keeps its wire type as well as its number, so the 5 can be read back as a
  // varint.
  EXPECT_EQ(unknown.field(0).varint(), 5u);
}

// Writing and reading differ here: serialising accepts a string that is not UTF-8 and merely logs
// it, while parsing the result is refused. Code that fills string fields from outside text
// therefore has to check it beforehand, or it can write a record that cannot be loaded again.
TEST(KavriApiSchemaTest, NonUtf8StringIsWrittenUnchangedAndNamedInTheLog) {
  kvapi::VersionReply reply;
  reply.set_server_version("\xFF");
  std::string bytes;
  // The capture must start before the call that logs, and reading it ends the capture, so each of
  // the two calls below gets one of its own.
  testing::internal::CaptureStderr();
  const bool ok = reply.SerializeToString(&bytes);
  const std::string serialize_log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_EQ(ToHex(bytes), "0A 01 FF");
  // Only the field's full name is searched for, so the wording around it may change without
  // failing the test.
  EXPECT_NE(serialize_log.find("kvapi.VersionReply.server_version"), std::string::npos)
      << serialize_log;

  kvapi::EventInfo info;
  testing::internal::CaptureStderr();
  // The bytes hold one map entry whose key is the single byte FF. The log is expected to name the
  // entry type and `key`, not just the map field.
  EXPECT_FALSE(info.ParseFromString(FromHex("32 05 0A 01 FF 12 00")));
  const std::string parse_log = testing::internal::GetCapturedStderr();
  EXPECT_NE(parse_log.find("kvapi.EventInfo.EventKeysEntry.key"), std::string::npos)
      << parse_log;
}

// A map is sent as a list of entries, so the same key may occur twice; parsing keeps the last one
// and drops the earlier value completely.
TEST(KavriApiSchemaTest, MapLaterEntryWins) {
  // "1"->"a", "2"->"b", then "1"->"c" again.
  kvapi::EventJsonEntity parsed;
  // Each line is one entry of field 3 with 6 bytes: the key under 0A and the value under 12, each
  // one character long.
  ASSERT_TRUE(parsed.ParseFromString(FromHex("1A 06 0A 01 31 12 01 61 "
                                             "1A 06 0A 01 32 12 01 62 "
                                             "1A 06 0A 01 31 12 01 63")));
  // The expected map is built through the API, so the comparison does not depend on the order in
  // which map entries are stored or written.
  kvapi::EventJsonEntity want;
  (*want.mutable_messages())["1"] = "c";
  (*want.mutable_messages())["2"] = "b";
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, want)) << parsed.DebugString();

  // Entries without key or value read as the zero key and the default value.
  kvapi::KavriConfig config;
  // 12 00 is an entry of pd_id_map with no content at all, which reads as key 0 with an empty
  // text. 1A 02 08 01 is an entry of dg_map with key 1 and no value.
  ASSERT_TRUE(config.ParseFromString(FromHex("12 00 1A 02 08 01")));
  ASSERT_EQ(config.pd_id_map().size(), 1u);
  // The entry exists although nothing was sent for it, so a reader of the map sees an id 0 that
  // points to an empty text. at() is used because it does not insert a missing key.
  EXPECT_EQ(config.pd_id_map().at(0), "");
  ASSERT_EQ(config.dg_map().size(), 1u);
  // A serialised size of 0 means that no field of the value is set.
  EXPECT_EQ(config.dg_map().at(1).ByteSizeLong(), 0u);
}

// A stored record with every map holding several entries, including the maps that nothing
// in the system writes, survives a save and a load unchanged.
TEST(KavriApiSchemaTest, StoredRecordRoundTrip) {
  kvapi::KavriConfig cfg;
  // Key 0 is included on purpose, as it equals the default of the key's type and must still come
  // back as an entry of its own.
  for (int id : {0, 1, 7}) {
    kvapi::PhysicalDriveConfig& pd = (*cfg.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    // Mixes 0, which is not written at all, with -1, which takes ten bytes.
    pd.set_dg_id(id == 7 ? -1 : 0);
    pd.set_guid("nqn.2014-08.org.example:drive" + std::to_string(id));
    // The second flag is bit 30, so the sum 1073741825 uses nearly the whole width of the uint32
    // field.
    pd.set_flags(kvapi::PDF_USED | kvapi::PDF_NO_METADATA);
    pd.set_rebuild_pos(~0ULL);
    pd.set_pd_type(kvapi::PDT_NVME_PCI);
    // The last field to be set before the record is copied into pd_map by guid, so both maps hold
    // complete and equal records.
    pd.set_uuid(0x1234567890ULL + static_cast<uint64_t>(id));
    (*cfg.mutable_pd_map())[pd.guid()] = pd;
    (*cfg.mutable_pd_id_map())[id] = pd.guid();
  }
  // `g` and `v` refer to the values inside the maps, so the setters below change the stored record
  // directly and nothing has to be put back.
  for (int dg : {0, 3}) {
    kvapi::DriveGroupConfig& g = (*cfg.mutable_dg_map())[dg];
    g.set_dg_id(dg);
    g.set_mode(kvapi::DGM_RAID5);
    // DGF_SKIP_HEAD_STRIPE is bit 16, so the flags do not fit into 16 bits.
    g.set_flags(kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT);
    g.set_rebuild_speed(kvapi::RBS_HIGH);
    g.set_sync_pos(~0ULL);
    g.set_init_type(kvapi::DGIT_FORCE_CLEAN);
    (*g.mutable_physical_drives_map())[0] = "a";
    (*g.mutable_physical_drives_map())[1] = "b";
    // Covers a map inside a map's value: each group holds two virtual drives of its own.
    for (int vd : {0, 1}) {
      kvapi::VirtualDriveConfig& v = (*g.mutable_virtual_drives_map())[vd];
      v.set_dg_id(dg);
      v.set_vd_id(vd);
      v.set_model("SER0001");
      v.set_cache_dg_vd_id(-1);
      // Gives 0 for the first drive and 100 for the second; the 0 is left out of the bytes and has
      // to come back as 0.
      v.set_block_offset(100u * static_cast<uint64_t>(vd));
    }
  }
  // Negative keys are valid for int32 maps and are written as ten-byte varints; target_map below
  // uses -5 for the same purpose.
  for (int key : {-1, 0}) (*cfg.mutable_hotspares())[key].add_pd_guids("g" + std::to_string(key));
  for (int key : {1, -5}) (*cfg.mutable_target_map())[key].set_trans_addr("10.0.0.1");
  // The two subsystems each set a different field, so a mix-up of the entries would show in the
  // comparison.
  for (int key : {2, 9}) {
    kvapi::ExportedTarget& t = (*cfg.mutable_exported_map())[key];
    t.set_port_id(-1);
    t.mutable_iface_ip()->set_ip("10.0.0.2");
    (*t.mutable_subsystems())["s1"].set_dg_id(1);
    (*t.mutable_subsystems())["s2"].set_enable(true);
  }
  kvapi::LedConfig* led = cfg.mutable_led_conf();
  // Fills pwr_state with 3, 2 and 1 and attn_state with 0, 40 and 80 hex. The zero value under key
  // 0 has to survive as an entry, not vanish like a plain zero field.
  for (int s : {0, 1, 2}) {
    (*led->mutable_pwr_state())[s] = 3u - static_cast<uint32_t>(s);
    (*led->mutable_attn_state())[s] = 0x40u * static_cast<uint32_t>(s);
  }
  (*led->mutable_pattern())[kvapi::LP_LOCATE].set_pwr(kvapi::LS_ON);
  (*led->mutable_pattern())[kvapi::LP_FAILURE].set_attn(kvapi::LS_BLINK);
  (*led->mutable_special_pattern())[kvapi::LP_REBUILD].add_pattern_steps()->set_ms(125);
  (*led->mutable_special_pattern())[kvapi::LP_HOTSPARE].add_pattern_steps()->set_ms(250);
  // The value needs three varint bytes (80 86 60), so the packed run holds more than single-byte
  // numbers.
  led->add_led_bdf(0x180300);
  led->add_led_domain(0x10001);
  (*(*cfg.mutable_sed_conf()->mutable_key_map())["guid-a"].mutable_range_key())[0] = "k0";
  (*(*cfg.mutable_sed_conf()->mutable_key_map())["guid-b"].mutable_range_key())[3] = "k3";
  // In dg_cc_error below, key 2 maps to false, and that entry must come back as present: a lost
  // key would differ from a key whose value is false.
  kvapi::CCConfig* cc = cfg.mutable_cc_conf();
  cc->set_schedule_mode(kvapi::CCS_WEEKLY);
  cc->set_base_epoch(1700000000);
  cc->add_excluded_dgs(1);
  cc->add_excluded_dgs(3);
  (*cc->mutable_dg_cc_error())[0] = true;
  (*cc->mutable_dg_cc_error())[2] = false;
  cc->mutable_cur_task()->add_sub_tasks()->set_end_pos(~0ULL);
  cfg.set_config_ver(4);
  cfg.set_config_epoch(42);
  // The two halves carry different bit patterns, so that exchanging them would be seen.
  cfg.set_uuid_low(0x0123456789ABCDEFULL);
  cfg.set_uuid_high(0xFEDCBA9876543210ULL);
  cfg.set_kavri_ver(0x010200030000ULL);

  std::string bytes;
  ASSERT_TRUE(cfg.SerializeToString(&bytes));
  kvapi::KavriConfig loaded;
  // The messages are compared and not their bytes, because the order in which map entries are
  // serialised is not fixed.
  ASSERT_TRUE(loaded.ParseFromString(bytes));
  std::string diff;
  MessageDifferencer differ;
  // Has to be set before Compare runs, as the text is collected during the comparison. The static
  // Equals would give the same answer without saying which field differs.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(cfg, loaded)) << diff;

  // The same holds for the legacy metadata types, whose maps are keyed differently.
  kvapi::MDConfig md;
  // These maps have uint32 keys where those of KavriConfig use int32 or strings, so negative keys
  // are not possible here.
  for (uint32_t id : {0u, 5u}) {
    kvapi::MDPhysicalDrive& pd = (*md.mutable_pd_map())[id];
    // The length is given because the data starts with a zero byte, and building the string from
    // the literal alone would give an empty one. FF and 80 are not valid UTF-8, which is allowed
    // since part_table is a bytes field.
    pd.set_part_table(std::string("\x00\xFF\x80", 3));
    (*pd.mutable_md_part_map())["p1"] = 1;
    (*pd.mutable_md_part_map())["p2"] = 2;
    kvapi::MDDriveGroup& dg = (*md.mutable_dg_map())[id];
    dg.set_mode("raid5");
    (*dg.mutable_pds())[0] = "x";
    (*dg.mutable_pds())[1] = "y";
    (*dg.mutable_vds())[0].set_md_uuid("u0");
    (*dg.mutable_vds())[1].set_capacity(1);
  }
  // The buffer from the first half can be used again, because SerializeToString replaces its
  // content and does not append.
  ASSERT_TRUE(md.SerializeToString(&bytes));
  kvapi::MDConfig md_loaded;
  ASSERT_TRUE(md_loaded.ParseFromString(bytes));
  EXPECT_TRUE(MessageDifferencer::Equals(md, md_loaded)) << md_loaded.DebugString();
}

}  // namespace
