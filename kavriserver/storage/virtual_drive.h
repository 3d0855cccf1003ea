#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "kavriserver/common/kavriapi.pb.h"

namespace kavri {

class KavriDriveGroup;
class KavriWinHandle;
struct KAVRI_VD_CREATE_PARAM;

// The organisation identifier at the head of every virtual drive's EUI-64 and inside its
// NGUID: locally administered (byte 0's low four bits 0x2). It is part of every disk's
// stored identity: never change it once released.
inline constexpr std::array<uint8_t, 3> kVdOrganisationId = {0x02, 0x4B, 0x56};
static_assert((kVdOrganisationId[0] & 0x0F) == 0x02);

// The EUI-64 and NGUID of a virtual drive whose serial reads as the hexadecimal value v:
//   EUI-64  organisation id, then the low 40 bits of v, most significant byte first;
//   NGUID   00 AB CD EF 00, the top 24 bits of v, the organisation id, the low 40 bits.
std::array<uint8_t, 8> vd_eui64(uint64_t serial_value);
std::array<uint8_t, 16> vd_nguid(uint64_t serial_value);
// The serial's hexadecimal value: false when it is empty, longer than 16 digits or holds
// anything but hexadecimal digits.
bool parse_vd_serial(const std::string& serial, uint64_t* value);

// A contiguous range of a drive group's 4 KiB blocks that the miniport presents to the
// system as a disk. Lives by value in its drive group's `vds`, which creates and deletes
// it; every operation runs under the service lock (or in the GPU thread while a kicker
// holding it waits).
//
// State: `started` (the miniport holds the drive) goes false -> true by start() and back
// by stop(), each only when the driver request succeeded. start() and resume() send
// nothing while the drive group is inactive or zero-initialising: the kick starts the
// drive later. `cache_active` (the stripe-cache mapping exists) goes true by
// setup_stripe_cache() and false by remove_stripe_cache(); on this platform the mapping
// commands fail and the removal is not offered (-130), so it stays as it was.
//
// A move (into the drive group's map) carries identity and range and resets `started`,
// `exported`, both cache links and `cache_active`.
class KavriVirtualDrive {
 public:
  KavriVirtualDrive(KavriDriveGroup* dg, const kvapi::VirtualDriveConfig& record,
                    std::shared_ptr<KavriWinHandle> handle);
  KavriVirtualDrive(KavriVirtualDrive&& other) noexcept;
  KavriVirtualDrive& operator=(KavriVirtualDrive&& other) noexcept;
  KavriVirtualDrive(const KavriVirtualDrive&) = delete;
  KavriVirtualDrive& operator=(const KavriVirtualDrive&) = delete;
  ~KavriVirtualDrive();

  // Creates the drive in the miniport (IOCTL_VD_CREATE). 0 also when it is already
  // started, or when the drive group is inactive or zero-initialising (nothing sent);
  // else the request's failure code, `started` unchanged.
  int start();
  // IOCTL_VD_DESTROY. 0 also when not started; else the request's failure code.
  int stop();
  // IOCTL_VD_RESUME with the drive group's new optimal flag. 0 also when not started,
  // or when the group is inactive or zero-initialising (nothing sent).
  int resume();
  // 0 unless the stripe-cache mapping this drive belongs to may be open: -16 when the
  // mapping is active and dmsetup does not report it closed.
  int check();
  // The cache's state when a cache that is not optimal serves this drive, else the drive
  // group's.
  kvapi::DriveGroupState state() const;
  // "\\.\PHYSICALDRIVEn" of the disk whose identifier is the NQN; "N/A" when none.
  std::string disk_path() const;
  // What the drive listing shows as the drive's device path.
  std::string display_devpath() const;
  void warn_if_running() const;

  // Stripe cache (device-mapper command lines through os_exec).
  //   setup_stripe_cache: 0 (also when already active); -22 without a started cache
  //     pair; -19 when a disk is still absent after six rounds one second apart (nothing
  //     written); the wipe's negative code; dmsetup's failure code.
  //   start_cache_flush: 0, or dmsetup's failure code.
  //   flush_progress: 0 and the flushed share (1.0 without a cache); dmsetup's failure
  //     code; -22 for a status of fewer than six fields or with no dirty total.
  //   remove_stripe_cache: 0 when none is active or it was removed; the flush check's
  //     failure, -11 while the flush has not finished; -130 (not offered on this platform),
  //     `cache_active` kept.
  int setup_stripe_cache(bool wipe);
  int start_cache_flush();
  int flush_progress(float* progress);
  int remove_stripe_cache(bool check_flush, float* progress = nullptr);

  // Operations on the drive's own disk once it has arrived; failures are logged.
  void clean_disk();
  void enable_disk_wb();
  void set_disk_readonly();

  KavriDriveGroup* dg = nullptr;
  int32_t dg_id = 0;
  int32_t vd_id = 0;
  uint32_t vd_key = 0;
  uint64_t block_offset = 0;  // first drive-group block, 4 KiB units
  uint64_t block_num = 0;     // 4 KiB blocks
  std::string nqn;
  std::string model;
  std::string serial;
  std::string fw_rev;
  std::shared_ptr<KavriWinHandle> handle;
  bool started = false;
  uint32_t exported = 0;
  uint64_t uuid = 0;
  KavriVirtualDrive* cache_vd = nullptr;    // the drive serving as this drive's stripe cache
  KavriVirtualDrive* cache_user = nullptr;  // the drive this one is the stripe cache of
  bool cache_active = false;

 private:
  // The IOCTL_VD_CREATE payload from this drive and its drive group; -22 for a serial
  // that is not a hexadecimal number.
  int fill_create_param(KAVRI_VD_CREATE_PARAM* param) const;
  // 0 unless this drive's own stripe-cache mapping is active and may be open (-16).
  int examine_mapping() const;
};

}  // namespace kavri
