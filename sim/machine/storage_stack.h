#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/device_notices.h"
#include "sim/machine/storage_description.h"
#include "sim/win32/device_io.h"

namespace sim {

class Machine;
class NvmeController;

// A served device that belongs to a NUMA node (GetNumaNodeNumberFromHandle asks it).
class NumaDevice {
 public:
  virtual ~NumaDevice() = default;
  virtual uint16_t numa_node() const = 0;
};

// What the inbox storage stack makes of the machine's NVMe controllers: for each one a
// slot (its parent port on the PCI bus) and the controller device with its storage-port
// interface, served at the interface path with the storage control codes an NVMe
// controller answers through the inbox driver:
//
// - IOCTL_STORAGE_QUERY_PROPERTY, protocol-specific (adapter or device) with the NVMe
//   protocol: Identify (CNS 1 controller, CNS 0 namespace), Get Log Page, Get Features;
// - IOCTL_STORAGE_SET_PROPERTY: Set Features;
// - IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim: Dataset Management deallocate of
//   namespace 1 (on a namespace's disk: of that namespace), the whole namespace or the
//   byte ranges given.
//
// The driver of a controller shows in DriverDesc / DriverInfPath: "Standard NVM Express
// Controller" / "stornvme.inf" on the inbox driver, "Kavri NVMe Controller" / the RAID
// driver's INF when bound. A bound controller keeps its interface and still answers these
// requests there.
//
// Disks (GUID_DEVINTERFACE_DISK): the SCSI disks of the description, then every namespace
// of every NVMe controller while it is on the inbox driver (binding it to the RAID driver
// takes its disks away, unbinding brings them back; one controller's disks come and go
// together). Disk numbers follow that order (SCSI disk i is number i, the disk of
// namespace 1 of controller c is number <SCSI disks> + c, further namespaces follow all
// of those, by controller and namespace). Reads, writes and flushes of a namespace's disk
// go to its namespace. A disk
// answers StorageDeviceProperty and StorageDeviceIdProperty, IOCTL_DISK_GET_LENGTH_INFO,
// IOCTL_STORAGE_GET_DEVICE_NUMBER and transfers by offset (ReadFile / WriteFile at the
// handle's position, whole blocks only); an NVMe disk also passes the NVMe requests on to
// its controller. Volumes ("\\?\Volume{guid}") answer IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS
// and pass the storage queries on to the disk of their first extent.
// Thread-safe.
class StorageStack {
 public:
  static constexpr char16_t kInboxDriverDesc[] = u"Standard NVM Express Controller";
  static constexpr char16_t kInboxInf[] = u"stornvme.inf";
  static constexpr char16_t kRaidDriverDesc[] = u"Kavri NVMe Controller";
  static constexpr char16_t kRaidInf[] = u"oem42.inf";

  // A driver package that can be installed on a controller (its compatible drivers).
  struct DriverPackage {
    std::u16string description;
    std::u16string provider;
    std::u16string inf_path;  // full path
    std::u16string section;
    std::u16string hardware_id;
    bool raid;
  };
  // The compatible drivers of a device: the inbox driver, then the RAID driver's package,
  // for an NVMe controller; none for any other device.
  std::vector<DriverPackage> compatible_drivers(std::u16string_view instance_id) const;
  // What DiInstallDevice answers in its need-reboot output (false unless set).
  void set_install_needs_reboot(bool needs) { needs_reboot_.store(needs); }
  bool install_needs_reboot() const { return needs_reboot_.load(); }

  // Adds the devices and registers the served paths. Null with a reason on failure.
  static std::unique_ptr<StorageStack> create(Machine& machine, const StorageDescription& description,
                                              std::string* error);
  StorageStack(const StorageStack&) = delete;
  StorageStack& operator=(const StorageStack&) = delete;

  size_t controller_count() const { return controllers_.size(); }
  // The storage-port interface path and the device instance id of controller i.
  const std::u16string& controller_path(size_t index) const { return controllers_[index].interface_path; }
  const std::u16string& controller_instance_id(size_t index) const { return controllers_[index].instance_id; }
  const std::u16string& slot_instance_id(size_t index) const { return controllers_[index].slot_id; }
  std::optional<size_t> controller_by_instance_id(std::u16string_view instance_id) const;

  struct VolumeInfo {
    std::string name;  // "\\?\Volume{...}\"
    std::vector<std::string> mount_points;
  };
  const std::vector<VolumeInfo>& volumes() const { return volumes_; }
  const SystemInfoDesc& system_info() const { return system_info_; }
  static constexpr char kWindowsDirectory[] = "C:\\Windows";

  // The disk interface paths: SCSI disk i, and the disk of controller i.
  const std::u16string& scsi_disk_path(size_t index) const { return scsi_disks_[index].interface_path; }
  const std::u16string& nvme_disk_path(size_t index) const { return controllers_[index].disk.interface_path; }
  // The disk of namespace `nsid` (1 and up) of controller i.
  const std::u16string& nvme_namespace_disk_path(size_t index, uint32_t nsid) const {
    return nsid <= 1 ? nvme_disk_path(index) : controllers_[index].more_disks.at(nsid - 2).interface_path;
  }
  const std::u16string& scsi_disk_instance_id(size_t index) const { return scsi_disks_[index].instance_id; }

  // A disk as a driver above the disk class reaches it by its PDO name ("\Device\00000030"):
  // its size and its handler, whose read_at / write_at move whole blocks at a byte offset.
  struct DiskAccess {
    uint64_t bytes = 0;
    uint32_t lba_shift = 9;
    std::shared_ptr<DeviceHandler> handler;
  };
  // The disk with that PDO name while its device is present; nullopt when there is none,
  // it was removed, or its controller left the inbox driver.
  std::optional<DiskAccess> disk_by_pdo_name(std::u16string_view pdo_name) const;
  // The next `times` IOCTL_DISK_GET_LENGTH_INFO requests on the disk with that interface
  // path (a SCSI disk or an NVMe controller's disk) fail with `error` (replacing what was
  // set before; 0 times: none fail). False when no disk has that path.
  bool fail_length_queries(std::u16string_view disk_path, uint32_t times, DWORD error = ERROR_IO_DEVICE);
  // SMART reads held until a test releases them. While holding is on, every SMART / health
  // log read (IOCTL_STORAGE_QUERY_PROPERTY, NVMe Get Log Page 2) of controller i, through
  // its interface or its disk, is kept: the caller's thread blocks in DeviceIoControl.
  // Turning holding off releases nothing. release_smart_reads serves the oldest `count`
  // held reads at that moment (a controller gone by then fails them as it fails any
  // request) and completes them; it returns how many it released. When the machine shuts
  // down (the end of a ScopedMachine, a restart's destruction of the old machine) every
  // held read completes with ERROR_OPERATION_ABORTED and nothing more is held; a new
  // machine starts without holding. wait_smart_reads_held waits (host time, at most
  // `limit`) until at least `count` reads are held.
  void hold_smart_reads(size_t controller, bool hold);
  size_t held_smart_reads(size_t controller) const;
  bool wait_smart_reads_held(size_t controller, size_t count, std::chrono::milliseconds limit) const;
  size_t release_smart_reads(size_t controller, size_t count = SIZE_MAX);

  // A controller or a disk leaves the machine and comes back (a test's hot removal). A
  // controller that leaves writes its caches back and is
  // gone as a vanished one is (NvmeController::leave: registers all ones, direct calls
  // fail); its device and its disk are not present, so their paths do not open, and
  // requests on handles opened before fail (ERROR_DEVICE_NOT_CONNECTED), through the
  // storage stack and the RAID driver alike (its query and instance requests too). It
  // comes back powered on with its identity, namespace data, binding and RAID-driver
  // instance id. A disk (a SCSI disk's or an NVMe controller's disk interface path) that
  // leaves is not present (its block objects' commands fail with Namespace Not Ready),
  // opens fail, requests and transfers on old handles fail with
  // ERROR_DEVICE_NOT_CONNECTED; it comes back with its data. False for an unknown index
  // or path, or a controller that vanished for good. With `on_inbox`, a controller that
  // comes back bound to the RAID driver comes back on the inbox driver instead (as after
  // a move to another slot); a self-encrypting drive comes back locked when it locks on
  // reset (its power went).
  //
  // Each change is announced as the system would, after the call has returned (see
  // device_notices()): a disk that appears or goes as a disk-interface arrival or removal;
  // a controller bound to the RAID driver that arrives or becomes bound (by anyone) as the
  // driver's custom event 0 with its NQN, one that leaves the machine while bound as event
  // 1; unbinding raises no driver event (its disk's arrival follows).
  bool set_controller_present(size_t index, bool present, bool on_inbox = false);
  bool controller_present(size_t index) const;
  bool set_disk_present(std::u16string_view disk_path, bool present);

  // Writes back what a disk's store holds in a write cache: 0 or a Windows error
  // (ERROR_INVALID_FUNCTION for a handler that is not a disk of this stack).
  static DWORD flush_disk(DeviceHandler& disk);

  // Moves controller i to the RAID driver (true) or to the inbox driver: the machine's
  // binding state (kept across restarts) and the device's driver properties. False with a
  // reason when the state cannot be saved (the binding is changed all the same).
  bool set_bound(size_t index, bool bound, std::string* error);

  // The announcements of the changes above, in order, on a thread of their own: a test
  // waits with device_notices().wait_delivered() until the recipients' handlers have
  // returned. Stopped (what is queued dropped) when the machine shuts down.
  DeviceNotices& device_notices() { return notices_; }
  // The custom-event GUID of the RAID driver's control device.
  static constexpr GUID kRaidEventGuid = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

 private:
  struct Disk {
    std::u16string instance_id;
    std::u16string interface_path;
    std::u16string pdo_name;
    std::shared_ptr<DeviceHandler> handler;
  };
  struct Controller {
    std::u16string instance_id;
    std::u16string slot_id;
    std::u16string interface_path;
    std::shared_ptr<DeviceHandler> device;  // what serves the interface path
    Disk disk;  // namespace 1, while on the inbox driver
    std::vector<Disk> more_disks;  // namespaces 2 and up, present with namespace 1's
    // Every namespace disk, namespace 1's first; none without namespaces.
    std::vector<const Disk*> disks() const {
      std::vector<const Disk*> out;
      if (disk.instance_id.empty()) return out;
      out.push_back(&disk);
      for (const Disk& d : more_disks) out.push_back(&d);
      return out;
    }
  };

  explicit StorageStack(Machine& machine) : machine_(machine) {}
  void set_driver_properties(size_t index, bool bound);
  // Whether controller i's disk is present: on the inbox driver, neither it nor its
  // controller away. Called with mutex_ held (or during create()).
  // Returns whether the disk is present now.
  bool update_nvme_disk_locked(size_t index);
  void post_disk_notice(bool arrival, const std::u16string& path);
  // A notice for each namespace disk of controller i.
  void post_nvme_disk_notices(size_t index, bool arrival);
  void post_raid_event(int32_t code, size_t index);

  Machine& machine_;
  std::vector<Controller> controllers_;  // constant after create()
  std::vector<Disk> scsi_disks_;         // constant after create()
  std::vector<VolumeInfo> volumes_;      // constant after create()
  SystemInfoDesc system_info_;
  mutable std::mutex mutex_;             // serialises binding and presence changes
  std::vector<bool> controller_away_;    // guarded by mutex_; by controller
  std::vector<bool> nvme_disk_away_;     // guarded by mutex_; by controller
  std::atomic<bool> needs_reboot_{false};
  DeviceNotices notices_;
};

// The storage-port interface path of a controller at a PCI location with a vendor id:
// "\\?\pci#ven_7a56&dev_0010#00000010000#{2accfe60-c130-11d2-b082-00a0c91efb8b}".
std::u16string controller_interface_path(uint16_t vid, uint32_t segment, uint32_t bus, uint32_t device,
                                         uint32_t function);

// The answers a disk gives to IOCTL_STORAGE_QUERY_PROPERTY: the STORAGE_DEVICE_DESCRIPTOR
// with its texts after it, and the STORAGE_DEVICE_ID_DESCRIPTOR with its identifiers.
std::vector<uint8_t> storage_device_descriptor(const std::string& vendor, const std::string& product,
                                               const std::string& revision, const std::string& serial,
                                               uint32_t bus_type);
std::vector<uint8_t> storage_id_descriptor(const std::vector<DiskIdentifierDesc>& identifiers);

// The answers every disk gives alike: a query property's descriptor (a short buffer of at
// least 8 bytes gets the beginning; its Size tells what the whole answer needs), the
// length and the device number.
void complete_descriptor(IoRequest& r, const std::vector<uint8_t>& reply);
void complete_length(IoRequest& r, uint64_t bytes);
void complete_device_number(IoRequest& r, uint32_t number);

}  // namespace sim
