#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/storage/metadata.h"

namespace kavri {

class KavriDriveGroup;
class KavriPhysicalDrive;
class KavriVirtualDrive;

// The maker's NQN prefix of every virtual drive's name (then the model and the serial). It
// enters every virtual drive's stored identity: never change it once released.
inline constexpr char kVdNqnPrefix[] = "nqn.2021-01.com.kavrilabs:";
static_assert(sizeof(kVdNqnPrefix) - 1 == 26);
// The model and firmware revision every virtual drive reports.
inline constexpr char kVdModel[] = "SER0001";
inline constexpr char kVdFwRev[] = "0.01";

// The record layout this server reads and writes; older ones are converted at load.
inline constexpr uint32_t KAVRI_CONFIG_VER = 4;
// Records stamped by servers before 1.2.3-0 get their drive groups adjusted at load.
inline constexpr uint64_t kRunningVersionAdjustBelow = 0x010200030000ULL;

// The server's one persisted configuration: every physical drive, drive group, virtual
// drive, hot-spare list, LED, self-encrypting-drive and consistency-check setting, kept
// in the configuration file (kavri_conf_path()) and, on every save with a drive map, in
// the metadata of every eligible drive.
//
// The record is a kvapi::KavriConfig held by value (the generated message classes cannot
// be derived from). One instance per process, from instance(); tests may build their own.
//
// No lock of its own: the service lock serialises every change and save (or start-up
// and stop, before and after the other threads). instance() runs under the process-wide
// singleton mutex. The record is changed in place by the setters and made durable only
// by write(); there is no dirty tracking.
class KavriConfig {
 public:
  using PdMap = std::map<std::string, std::shared_ptr<KavriPhysicalDrive>>;
  // get_devpath_by_nqn: 0 and the device path of the NVMe controller whose NQN is `nqn`
  // among those bound to the RAID driver (`bound` true) or those of the inbox driver;
  // negative when there is none (-2) or the controllers cannot be listed.
  using DevpathLookup = std::function<int(const std::string& nqn, std::string* devpath, bool bound)>;

  // An empty record; devpath_by_nqn is the storage stack's lookup (tests replace it).
  KavriConfig();
  KavriConfig(const KavriConfig&) = delete;
  KavriConfig& operator=(const KavriConfig&) = delete;

  // The process-wide instance, loaded from the configuration file on the first call
  // (and on the first call after a failed load):
  // - no file, or an empty one: a new record (version 4, the running version, a new
  //   UUID) is saved at once;
  // - an older layout is converted and saved; a record of an older server is adjusted,
  //   restamped and saved; a record without UUID (converted or not) gets one and is saved;
  // - empty result when the running version text does not parse, the file cannot be
  //   read (other than "not found": a missing folder fails the load), does not parse,
  //   or has a layout newer than version 4. The server then cannot run (the server run
  //   ends with its configuration exit code).
  // The first successful load registers a release step in the process-wide shutdown-hook
  // list when that list exists; it empties the instance.
  static std::shared_ptr<KavriConfig> instance();

  kvapi::KavriConfig& record() { return record_; }
  const kvapi::KavriConfig& record() const { return record_; }

  // Increments config_epoch (also when a later step fails), serialises the record and
  // replaces the configuration file with it. 0; -5 when serialisation fails; the negative
  // code of the file write (then no metadata is written). With `pds`, then writes the
  // metadata of every eligible drive (not PDT_FAKE, pd_state_is_good, not
  // PDF_NO_METADATA) and flushes it to the drive's media, in parallel, and waits for all
  // of them; their failures are logged and do not change the result (the file holds the
  // record). `metadata_failed`, when given, gets the guids of the drives whose write or
  // flush failed.
  int write();
  int write(const PdMap& pds, std::set<std::string>* metadata_failed = nullptr);
  // As write(pds), but the drives' metadata is written also when the file cannot be (the
  // result is then the file's failure): for the start and the stop, whose record says
  // whether the drive groups run, and for a member's leaving its group, which no one can
  // take back. Their members then hold a newer save than the file, from which the next
  // start can tell a clean stop (groups_clean_at_stop) and a member that may have missed
  // writes (members_out_in_newer_save). Every change a client asks for is acknowledged only
  // once the file holds it.
  int write_drives_also_unsaved(const PdMap& pds);
  // A configuration whose serialised form exceeds what a drive's metadata holds is not
  // saved at all (-27): the file and the drives never disagree about what was acknowledged.

  // Writes the configuration as last saved to the file (or loaded from it) to the metadata
  // of each eligible drive of `drives` and flushes it: for drives whose metadata area was
  // just wiped, so that they match the file again whatever happens next. 0, or the first
  // failure's negative code (every drive is tried, each failure logged).
  int rewrite_metadata(const std::vector<std::shared_ptr<KavriPhysicalDrive>>& drives);

  // The record as it is now, for a change that may have to be taken back.
  const kvapi::KavriConfig& snapshot() const { return record_; }
  // Puts `before` (a copy of an earlier snapshot()) back as the record, config_epoch
  // included; the consistency-check settings are copied into the record's existing entry,
  // which the scheduler keeps a pointer to.
  void restore(const kvapi::KavriConfig& before);

  // Converts a record of config_ver 0..3 to the version-4 content. Leaves config_ver
  // alone. Always true.
  bool upgrade_config();
  // Adjusts the drive groups of a record stamped before 1.2.3-0 (kavri_ver below
  // kRunningVersionAdjustBelow): groups that are not RAID0 and not inconsistent, rescued
  // or zero-initialising restart their pending init or resync from 0, or, when every
  // member is healthy and present, are marked dirty so they resync at their next start.
  // Leaves kavri_ver alone. Always true.
  bool upgrade_running_version();

  // uuid_low then uuid_high, each from its least significant byte, as 32 lower-case
  // hexadecimal digits grouped 8-4-4-4-12.
  std::string uuid_string() const;

  // ---- Physical-drive records (pd_map_v3, keyed by pd_id) ----

  // Records a drive: under `pd_id`, or the lowest free id 0..31 when it is -1. The
  // record gets dg_id -1, rebuild_pos all ones, the given values, uuid = `uuid` or a new
  // unique id when 0, and the clear SED key stored for (guid, range 0) if any.
  // The pd_id, or: -28 no free id; -22 an id outside 0..31 or a guid that is not UTF-8;
  // -16 the id holds another drive's record (a record of the same guid is refreshed).
  int add_pd(const std::string& guid, int pd_type, uint32_t flags, int pd_id, uint32_t timeout_ms,
             uint64_t restricted_nr_sects, uint64_t uuid);
  // Stores the drive's slot location into its record: backup_slot_domain = location >>
  // 24, backup_slot_bdf = location & 0xFFFFFF. Nothing for a drive without a record.
  void save_pd_slot(const KavriPhysicalDrive& pd);
  // Copies dg_id, flags, rebuild_pos and timeout_ms into the drive's record. Nothing for
  // a drive without a record.
  void save_pd(const KavriPhysicalDrive& pd);
  void erase_pd(int pd_id);
  // 0 and the guid, or -2 when no record has `pd_id`.
  int get_pd_guid(int pd_id, std::string* guid) const;

  // ---- Drive-group and virtual-drive records (dg_map) ----

  // Records a new drive group under the lowest free dg_id: block_num from the smallest
  // member (sectors >> 3) by mode (RAID0 n x, RAID1 1 x, RAID10 (blocks >> 1) x n, RAID5
  // (n - 1) x, RAID6 (n - 2) x), a new uuid, rebuild speed low when a member carries
  // another system's member flag (else high); RAID0 and force-clean groups need no
  // initialisation (flags DGF_SKIP_HEAD_STRIPE, sync_pos all ones), the others start one
  // from 0 (DGF_SKIP_HEAD_STRIPE | DGF_INIT). Lists the members' guids in member order and
  // saves every member's record (save_pd). The caller has validated mode and members.
  // The record inside dg_map.
  kvapi::DriveGroupConfig* add_dg(int mode, int init_type, const std::vector<std::shared_ptr<KavriPhysicalDrive>>& members);
  // Copies rebuild speed, sync position, flags and the members' guids into the group's
  // record (created when absent; entries past the member count stay), then each member's
  // record (save_pd).
  void save_dg(const KavriDriveGroup& dg);
  void erase_dg(int dg_id);
  // Records a new virtual drive of the group under its lowest free vd_id: a new uuid, the
  // range, model kVdModel, firmware kVdFwRev, the serial make_vd_serial gives for (vd_id,
  // block_num), the NQN kVdNqnPrefix + model + serial, no stripe cache (-1). The record.
  kvapi::VirtualDriveConfig* add_vd(const KavriDriveGroup& dg, uint64_t block_offset, uint64_t block_num);
  // Stores the drive's stripe-cache child (dg_id << 16 | vd_id, or -1) and its exported
  // mark (both records created when absent).
  void save_vd(const KavriVirtualDrive& vd);
  void erase_vd(int dg_id, int vd_id);

  // ---- LED and self-encrypting-drive settings ----
  void set_led_config(const kvapi::LedConfig& led_conf);
  // Stores `key` for (guid, range), scrambled with the guid (see sed_scramble); replaces
  // a stored key. -22, storing nothing, when the guid is empty or the guid, the key or
  // its scrambled text is not UTF-8 (a stored text that is not would make the whole
  // configuration file unreadable). 0 otherwise.
  int set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
  // The clear key of (guid, range), or "" when none is stored.
  std::string get_sed_key(const std::string& guid, uint32_t range) const;
  bool has_sed_key(const std::string& guid, uint32_t range) const;
  // Removes the key of (guid, range), and the guid's entry when it has no range left.
  void delete_sed_key(const std::string& guid, uint32_t range);

  // The running-version adjustment's way to the NVMe controllers.
  DevpathLookup devpath_by_nqn;

 private:
  int write_impl(const PdMap* pds, std::set<std::string>* metadata_failed, bool drives_also_unsaved);
  // Reads, converts and saves; false when the server cannot run with this file.
  bool load(int64_t running_version);
  bool member_passes(const std::string& guid);

  kvapi::KavriConfig record_;
  std::string saved_;  // the serialised record the file holds
};

// The drive groups `file` (the loaded configuration) holds as running (DGF_DIRTY, not
// DGF_INCONSISTENT) that were stopped cleanly by a stop that could not write the file: every
// member whose metadata the start read (`member_saves`, by guid; a member absent from it
// does not count, nor does one the file has out of the group's service, at least one must be
// in it) holds a newer save of this configuration in which the group is the file's record
// without DGF_DIRTY and each member's drive record is the file's. Each entry of `member_saves` is the drive's stored configuration when it is
// newer than the file, or empty (config_epoch 0) when the drive holds none newer.
std::set<int32_t> groups_clean_at_stop(const kvapi::KavriConfig& file,
                                       const std::map<std::string, kvapi::KavriConfig>& member_saves);

// The members `file` holds in their group's service (in it, not failed, offline or rebuilding,
// not marked kRebuildMissedWhileOut) that the newest save of this configuration among
// `member_saves` (as for groups_clean_at_stop) holds out of it: the file missed their leaving
// (its write failed), so they may have missed writes. By guid; empty when no drive holds a
// save newer than the file.
std::set<std::string> members_out_in_newer_save(const kvapi::KavriConfig& file,
                                                const std::map<std::string, kvapi::KavriConfig>& member_saves);

// Byte i of the result is text[i] XOR guid[G - 1 - (i mod G)], G = guid.size() >= 1: the
// guid applied backwards from its last byte, repeated. Its own inverse. Keeps stored
// keys out of plain sight only; it is not encryption.
std::string sed_scramble(const std::string& text, const std::string& guid);

// One drive's part of a save: writes `header` as block 0, then, when that succeeded,
// `config` as block 1. A `config` above block 1's limit writes neither block (a header
// must never announce a configuration that is not there). 0, or the failing write's
// negative code (-132 for a configuration that does not fit), each failure logged.
int pd_metadata_write_task(const std::shared_ptr<KavriPhysicalDrive>& pd, const KavriMetaHeader& header,
                           const std::string& config);
// pd_metadata_write_task, then a flush of the drive's write cache: 0 once both are on the
// media, or the failing step's negative code (logged).
int pd_metadata_durable_write(const std::shared_ptr<KavriPhysicalDrive>& pd, const KavriMetaHeader& header,
                              const std::string& config);

}  // namespace kavri
