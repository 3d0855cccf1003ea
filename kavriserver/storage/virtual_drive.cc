/*
 * Presents ranges of a drive group as system disks through miniport requests and can put a stripe
 * cache in front of them with dmsetup. start() turns the drive and its group into a create
 * payload; after that vd_key names the drive in stop() and resume(), and the NQN finds the disk
 * that appears. A stripe cache needs two started drives linked by cache_vd and cache_user, and its
 * mapping is named after the drive being cached. `started` and `cache_active` decide which
 * requests are sent at all, and they change only after a request has succeeded, or when another
 * drive is moved in.
 */
#include "kavriserver/storage/virtual_drive.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/files.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/kdrv_records.h"
#include "kavriserver/platform/os_exec.h"
#include "kavriserver/platform/os_util.h"
#include "kavriserver/service/text_util.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/physical_drive.h"
#include "port/win32.h"

namespace kavri {

namespace {

// Rounds the stripe-cache set-up waits for both disks to appear, one second apart.
constexpr int kDiskWaitRounds = 6;
// Device-mapper tables count 512-byte sectors, and a 4 KiB block holds eight.
constexpr uint64_t kSectorsPerBlock = 8;
constexpr uint64_t kCacheWipeBytes = 4096;

// Runs a dmsetup command line; os_exec needs a writable buffer.
int run_command(const std::string& command, std::string* out) {
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  return os_exec(line.data(), out);
}

// DG1/VD2 gives "/dev/mapper/dg1vd2". setup_stripe_cache() and remove_stripe_cache() build the
// same "dg1vd2" name themselves, so the three must change together.
std::string mapper_path(int32_t dg_id, int32_t vd_id) {
  return "/dev/mapper/dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id);
}

// Fixed-width field without a terminator: "ab" in a width of 4 becomes "ab" and two spaces, and a
// longer text is cut at the width.
void copy_padded(char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Opens the drive's disk for reading and writing, shared; INVALID_HANDLE_VALUE (logged)
// when it cannot.
HANDLE open_vd_disk(const std::string& path, int32_t dg_id, int32_t vd_id) {
  // OPEN_EXISTING is what Windows requires for a device path. The caller owns the handle and must
  // close it.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, dg_id, vd_id, GetLastError());
  }
  return h;
}

// Decides the state_flag of the create payload only; whether a drive may start or resume at all is
// asked of dg_state_is_active().
bool is_active_for_io(int32_t state) {
  return state == kvapi::DGS_OPTIMAL || state == kvapi::DGS_INIT || state == kvapi::DGS_RESYNC;
}

}  // namespace

// For v = 0x1122334455667788 the result is 02 4B 56 44 55 66 77 88: the shifts run from 32 down to
// 0, and the cast keeps one byte of each.
std::array<uint8_t, 8> vd_eui64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  std::copy(kVdOrganisationId.begin(), kVdOrganisationId.end(), out.begin());
  for (int i = 0; i < 5; ++i) out[3 + i] = static_cast<uint8_t>(v >> (8 * (4 - i)));
  return out;
}

// For v = 0x1122334455667788 the result is 00 AB CD EF 00 11 22 33 02 4B 56 44 55 66 77 88. Unlike
// the EUI-64 it carries all 64 bits of v, the top three bytes standing before the organisation id.
std::array<uint8_t, 16> vd_nguid(uint64_t v) {
  std::array<uint8_t, 16> out{0x00, 0xAB, 0xCD, 0xEF, 0x00};
  for (int i = 0; i < 3; ++i) out[5 + i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  std::copy(kVdOrganisationId.begin(), kVdOrganisationId.end(), out.begin() + 8);
  for (int i = 0; i < 5; ++i) out[11 + i] = static_cast<uint8_t>(v >> (8 * (4 - i)));
  return out;
}

// Each digit shifts the value by four bits, so the limit of 16 digits fills 64 bits exactly and
// nothing is lost. "1aF" goes 0x1, 0x1A, 0x1AF, which is 431. On failure *value is left untouched.
bool parse_vd_serial(const std::string& serial, uint64_t* value) {
  if (serial.empty() || serial.size() > 16) return false;
  uint64_t v = 0;
  for (const char c : serial) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    v = (v << 4) | static_cast<uint64_t>(digit);
  }
  *value = v;
  return true;
}

// Copies what it needs from the record, so the record may go away afterwards. The group is kept as
// a plain pointer that later calls follow unchecked: it must not be null and must outlive the
// drive.
KavriVirtualDrive::KavriVirtualDrive(KavriDriveGroup* owner, const kvapi::VirtualDriveConfig& record,
                                     std::shared_ptr<KavriWinHandle> kernel)
    : dg(owner),
      dg_id(record.dg_id()),
      vd_id(record.vd_id()),
      vd_key(kavri_vd_key(static_cast<uint32_t>(record.dg_id()), static_cast<uint32_t>(record.vd_id()))),
      block_offset(record.block_offset()),
      block_num(record.block_num()),
      nqn(record.nqn()),
      model(record.model()),
      serial(record.serial()),
      fw_rev(record.fw_rev()),
      handle(std::move(kernel)),
      uuid(record.uuid()) {}

// Members missing from this list take their class initialisers, which is how the running state and
// cache links are reset. The source loses its driver handle, so move a drive before it is started
// or linked.
KavriVirtualDrive::KavriVirtualDrive(KavriVirtualDrive&& other) noexcept
    : dg(other.dg),
      dg_id(other.dg_id),
      vd_id(other.vd_id),
      vd_key(other.vd_key),
      block_offset(other.block_offset),
      block_num(other.block_num),
      nqn(std::move(other.nqn)),
      model(std::move(other.model)),
      serial(std::move(other.serial)),
      fw_rev(std::move(other.fw_rev)),
      handle(std::move(other.handle)),
      uuid(other.uuid) {}

KavriVirtualDrive& KavriVirtualDrive::operator=(KavriVirtualDrive&& other) noexcept {
  // Without this test a self-assignment would clear `started` while the miniport still holds the
  // drive.
  if (this == &other) return *this;
  dg = other.dg;
  dg_id = other.dg_id;
  vd_id = other.vd_id;
  vd_key = other.vd_key;
  block_offset = other.block_offset;
  block_num = other.block_num;
  nqn = std::move(other.nqn);
  model = std::move(other.model);
  serial = std::move(other.serial);
  fw_rev = std::move(other.fw_rev);
  handle = std::move(other.handle);
  uuid = other.uuid;
  // Assignment does not run the class initialisers, so the reset that the move constructor gets
  // for free is written out. A new run-time member needs a line here too.
  started = false;
  exported = 0;
  cache_vd = nullptr;
  cache_user = nullptr;
  cache_active = false;
  return *this;
}

// Sends nothing to the miniport, so a started drive has to be stopped before it is destroyed.
KavriVirtualDrive::~KavriVirtualDrive() = default;

// The serial is checked before anything is written, so a bad one leaves *param as it was. The
// payload is a snapshot of the group's state, mode and members at this moment.
int KavriVirtualDrive::fill_create_param(KAVRI_VD_CREATE_PARAM* param) const {
  uint64_t serial_value = 0;
  if (!parse_vd_serial(serial, &serial_value)) {
    spdlog::error("DG{}: VD{} serial '{}' is not a hexadecimal number; correct its record in the configuration", dg_id,
                  vd_id, serial);
    return -22;
  }
  std::memset(param, 0, sizeof(*param));
  param->block_offset = block_offset;
  param->block_num = block_num;
  param->dg_id = static_cast<uint32_t>(dg_id);
  param->vd_id = static_cast<uint32_t>(vd_id);
  param->state_flag = is_active_for_io(dg->state) ? 1 : 0;
  // The geometry depends on the number of member slots, and slots holding no drive count as well.
  const KavriVdIoGeometry geometry =
      kavri_vd_io_geometry(static_cast<uint32_t>(dg->mode), static_cast<uint32_t>(dg->members.size()));
  param->io_size_kib = geometry.io_size_kib;
  param->stripe_data_minus_one = geometry.stripe_data_minus_one;
  // The copy stops one byte short of the field, so the zero from the memset above ends the NQN.
  // The three fields after it are padded with spaces instead and carry no terminator.
  std::memcpy(param->nqn, nqn.data(), std::min(nqn.size(), sizeof(param->nqn) - 1));
  copy_padded(param->model, sizeof(param->model), model);
  copy_padded(param->serial, sizeof(param->serial), serial);
  copy_padded(param->fw_rev, sizeof(param->fw_rev), fw_rev);
  const auto nguid = vd_nguid(serial_value);
  const auto eui64 = vd_eui64(serial_value);
  std::memcpy(param->nguid, nguid.data(), nguid.size());
  std::memcpy(param->eui64, eui64.data(), eui64.size());
  param->transfer_shift = geometry.transfer_shift;
  param->redundant = dg->mode == kvapi::DGM_RAID0 ? 0 : 1;
  // The flag is inverted: one member with dblfw_forced is enough to send 0, and a group with none
  // sends 1. Empty slots are skipped.
  bool forced = false;
  for (const auto& pd : dg->members) forced = forced || (pd != nullptr && pd->dblfw_forced);
  param->no_forced_dblfw = forced ? 0 : 1;
  return 0;
}

// A return of 0 does not prove that the drive runs, since the skipped cases give 0 too; a caller
// that needs to know must look at `started`.
int KavriVirtualDrive::start() {
  spdlog::info("DG{}: Start VD{} start", dg_id, vd_id);
  if (started) {
    spdlog::warn("DG{}: VD{} already started", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(dg->state)) {
    spdlog::warn("DG{}: Cannot start VD{} in state {}", dg_id, vd_id, dg_state_name(dg->state));
    return 0;
  }
  if ((dg->flags & kvapi::DGF_ZERO_INIT) != 0) {
    spdlog::info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id, vd_id, dg_state_name(dg->state));
    return 0;
  }
  KAVRI_VD_CREATE_PARAM param{};
  int rc = fill_create_param(&param);
  // The request goes out only when the payload could be built, so a bad serial ends here with -22
  // and nothing sent.
  if (rc == 0) rc = ioctl_vd_create(handle, param);
  if (rc != 0) {
    spdlog::error("DG{}: Can not start VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  started = true;
  spdlog::info("DG{}: Start VD{} end, NQN {}", dg_id, vd_id, nqn);
  return 0;
}

// Unlike start() and resume(), this does not look at the group's state, so a drive can also be
// taken out of an inactive group. A stripe-cache mapping is not touched.
int KavriVirtualDrive::stop() {
  spdlog::info("DG{}: Stop VD{} start", dg_id, vd_id);
  if (!started) {
    spdlog::warn("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  const int rc = ioctl_vd_destroy(handle, vd_key);
  if (rc != 0) {
    spdlog::error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  started = false;
  spdlog::info("DG{}: Stop VD{} end", dg_id, vd_id);
  return 0;
}

int KavriVirtualDrive::resume() {
  spdlog::debug("DG{}: Resume VD{} start", dg_id, vd_id);
  if (!started) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(dg->state)) {
    spdlog::warn("DG{}: Cannot resume VD{} in state {}", dg_id, vd_id, dg_state_name(dg->state));
    return 0;
  }
  if ((dg->flags & kvapi::DGF_ZERO_INIT) != 0) {
    spdlog::info("DG{}: Skip resume VD{} in state {}(ZERO)", dg_id, vd_id, dg_state_name(dg->state));
    return 0;
  }
  // Narrower than is_active_for_io(): a group in DGS_RESYNC is created with state_flag 1 but
  // resumed as not optimal.
  const bool optimal = dg->state == kvapi::DGS_OPTIMAL || dg->state == kvapi::DGS_INIT;
  const int rc = ioctl_vd_resume(handle, kavri_vd_resume_payload(vd_key, optimal));
  // Only negative codes count as failure here, whereas start() and stop() reject any code other
  // than 0.
  if (rc < 0) {
    spdlog::error("DG{}: Failed to resume VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  spdlog::debug("DG{}: Resume VD{} end", dg_id, vd_id);
  return 0;
}

// Reads the mapping's open count from dmsetup: "0" gives 0 and "2" gives -16. An answer that
// cannot be had or read also counts as busy, so a mapping is reported closed only on clear
// evidence.
int KavriVirtualDrive::examine_mapping() const {
  if (!cache_active) return 0;
  std::string out;
  const int rc = run_command("dmsetup info -c -o open --noheadings " + mapper_path(dg_id, vd_id), &out);
  // std::stoul would accept leading blanks or a minus sign, so the first character must be a
  // digit.
  if (rc != 0 || out.empty() || !std::isdigit(static_cast<unsigned char>(out[0]))) return -16;
  size_t used = 0;
  unsigned long open_count = 1;
  try {
    open_count = std::stoul(out, &used);
  } catch (const std::exception&) {
    // Reached when the digits do not fit an unsigned long.
    return -16;
  }
  return open_count == 0 ? 0 : -16;
}

int KavriVirtualDrive::check() {
  spdlog::debug("DG{}: Checking VD{}", dg_id, vd_id);
  if (!started) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  // The mapping carries the ids of the cached drive, so a drive serving as a cache has to ask its
  // user instead of itself.
  if (cache_vd != nullptr) return examine_mapping();
  if (cache_user != nullptr) return cache_user->examine_mapping();
  return 0;
}

// A cache that is not optimal hides the state of the drive's own group; with an optimal cache, or
// none, the group's state shows through.
kvapi::DriveGroupState KavriVirtualDrive::state() const {
  if (cache_vd != nullptr) {
    const kvapi::DriveGroupState cache_state = cache_vd->state();
    if (cache_state != kvapi::DGS_OPTIMAL) return cache_state;
  }
  return static_cast<kvapi::DriveGroupState>(dg->state);
}

// Looked up afresh on each call, because the disk appears some time after start(); the waiting
// loop in setup_stripe_cache() depends on that.
std::string KavriVirtualDrive::disk_path() const {
  std::string path;
  get_physical_drive_by_wwid(nqn, &path);
  return path;
}

// The order matters: a drive serving as a cache shows the label even though it has a disk of its
// own. A drive with a cache shows the mapping once that is active, and until then an empty text
// instead of its bare disk.
std::string KavriVirtualDrive::display_devpath() const {
  if (cache_user != nullptr) return "= Stripe Cache =";
  if (cache_vd == nullptr) return disk_path();
  if (started && cache_active) return mapper_path(dg_id, vd_id);
  return "";
}

// Only logs; the drive is not stopped.
void KavriVirtualDrive::warn_if_running() const {
  if (started) spdlog::error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id, vd_id);
}

int KavriVirtualDrive::setup_stripe_cache(bool wipe) {
  if (cache_vd == nullptr) {
    spdlog::error("BUG: cache_vd not set while setting up stripe-cache");
    return -22;
  }
  if (!started) {
    spdlog::error("BUG: VD not started while setting up stripe-cache");
    return -22;
  }
  if (!cache_vd->started) {
    spdlog::error("BUG: Cache VD not started while setting up stripe-cache");
    return -22;
  }
  // Stands before the wipe, so a repeated call with `wipe` set cannot overwrite the start of a
  // cache already in use.
  if (cache_active) return 0;

  // A disk that has not arrived yet answers "N/A": wait for both, never aim at that name.
  std::string cache_path;
  std::string own_path;
  bool present = false;
  for (int round = 0; round < kDiskWaitRounds && !present; ++round) {
    cache_path = cache_vd->disk_path();
    own_path = disk_path();
    present = !cache_path.empty() && cache_path != "N/A" && !own_path.empty() && own_path != "N/A";
    // Sleeps after the last failed round too, so giving up takes about six seconds.
    if (!present) sleep_s(1);
  }
  if (!present) {
    spdlog::error("DG{}: VD{} or its stripe cache has no disk; try again once both disks are present", dg_id, vd_id);
    return -19;
  }
  // The wipe comes after both disks are known and before the mapping exists, so it writes to the
  // cache disk directly.
  if (wipe) {
    const int rc = write_file_at(cache_path, 0, kCacheWipeBytes);
    if (rc < 0) return rc;
  }
  // With 1000 blocks and 4 data drives this reads "0 8000 stripecache 4 <own disk> <cache disk>
  // 0": start sector, length in sectors, target name, then the target's arguments.
  const std::string table = "0 " + std::to_string(block_num * kSectorsPerBlock) + " stripecache " +
                            std::to_string(dg->data_pd_count()) + " " + own_path + " " + cache_path + " 0";
  std::string out;
  // The quotes keep the table, which contains spaces, together as one argument.
  const int rc = run_command("dmsetup create dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id) +
                                 " --table \"" + table + "\"",
                             &out);
  if (rc != 0) {
    spdlog::error("Failed to add stripe cache: {}", rc);
    return rc;
  }
  cache_active = true;
  return 0;
}

// Only asks for the flush and does not wait for it; flush_progress() tells how far it has come.
// The 0 before "cleaner" is the sector argument of dmsetup message.
int KavriVirtualDrive::start_cache_flush() {
  std::string out;
  const int rc = run_command("dmsetup message " + mapper_path(dg_id, vd_id) + " 0 cleaner", &out);
  if (rc != 0) {
    spdlog::error("Failed to start flushing stripe cache: {}", rc);
    return rc;
  }
  return 0;
}

// *progress is written only when 0 is returned. A drive without a cache has nothing to flush and
// counts as finished.
int KavriVirtualDrive::flush_progress(float* progress) {
  if (cache_vd == nullptr) {
    *progress = 1.0f;
    return 0;
  }
  std::string out;
  const int rc = run_command("dmsetup status " + mapper_path(dg_id, vd_id), &out);
  if (rc != 0) {
    spdlog::debug("Failed to check flush progress: {}", rc);
    return rc;
  }
  std::vector<std::string> fields;
  str_split(out, " ", fields);
  // The fifth and sixth fields are the total and the flushed count: "0 8000 stripecache x 200 50"
  // gives 50 / 200 = 0.25.
  if (fields.size() < 6) {
    spdlog::debug("Failed to parse progress string");
    return -22;
  }
  float total = 0.0f;
  float flushed = 0.0f;
  try {
    total = std::stof(fields[4]);
    flushed = std::stof(fields[5]);
  } catch (const std::exception&) {
    spdlog::debug("Failed to parse progress string");
    return -22;
  }
  // Keeps the division below from yielding infinity or NaN.
  if (total == 0.0f) {
    spdlog::debug("Failed to parse total dirty blocks");
    return -22;
  }
  *progress = flushed / total;
  return 0;
}

// With check_flush the mapping is given up only after a complete flush; without it the progress is
// not asked for. *progress stays unwritten when no mapping is active or no check is wanted.
int KavriVirtualDrive::remove_stripe_cache(bool check_flush, float* progress) {
  if (!cache_active) return 0;
  if (check_flush) {
    float value = 0.0f;
    const int rc = flush_progress(&value);
    // Stored before the code is looked at, so a failed query reports 0.0 to the caller.
    if (progress != nullptr) *progress = value;
    if (rc != 0) return rc;
    // Equal counts divide to exactly 1.0, so the comparison needs no tolerance; 50 of 200 gives
    // 0.25 and -11.
    if (value != 1.0f) return -11;
  }
  const std::string name = "dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id);
  const int rc = os_not_supported(name);
  // Returning before `cache_active` is cleared keeps check() asking about the mapping.
  if (rc < 0) {
    spdlog::error("Failed to remove stripe cache: {}", rc);
    return rc;
  }
  cache_active = false;
  return 0;
}

// Deletes the disk's partition layout. Nothing is returned, so a caller cannot tell whether it
// worked; the same holds for the two methods below.
void KavriVirtualDrive::clean_disk() {
  HANDLE h = open_vd_disk(disk_path(), dg_id, vd_id);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    spdlog::debug("Clean VD failed. LastError={}", GetLastError());
  }
  CloseHandle(h);
}

void KavriVirtualDrive::enable_disk_wb() {
  HANDLE h = open_vd_disk(disk_path(), dg_id, vd_id);
  if (h == INVALID_HANDLE_VALUE) return;
  // The request sets the whole structure: fields not named here go out as zero, not as the disk's
  // present values.
  DISK_CACHE_INFORMATION info{};
  info.ParametersSavable = 1;
  info.ReadCacheEnabled = 1;
  info.WriteCacheEnabled = 1;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof(info), nullptr, 0, &returned, nullptr)) {
    spdlog::debug("Enable disk wb failed. LastError={}", GetLastError());
  }
  CloseHandle(h);
}

void KavriVirtualDrive::set_disk_readonly() {
  HANDLE h = open_vd_disk(disk_path(), dg_id, vd_id);
  if (h == INVALID_HANDLE_VALUE) return;
  SET_DISK_ATTRIBUTES attributes{};
  // Windows expects the structure's size as its version.
  attributes.Version = sizeof(SET_DISK_ATTRIBUTES);
  // Zero means the attribute is not kept across a restart.
  attributes.Persist = 0;
  attributes.Attributes = DISK_ATTRIBUTE_READ_ONLY;
  // The mask limits the change to the read-only bit; other attributes of the disk stay as they
  // are.
  attributes.AttributesMask = DISK_ATTRIBUTE_READ_ONLY;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &attributes, sizeof(attributes), nullptr, 0, &returned,
                       nullptr)) {
    spdlog::debug("Set rescue_mode disk to readonly failed. LastError={}", GetLastError());
  }
  CloseHandle(h);
}

}  // namespace kavri
