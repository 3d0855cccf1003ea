/*
 * Stands in for the kernel device objects of NVMe drives behind the RAID driver and answers the
 * pass-through requests sent to them. A caller takes a counted device pointer from get, sends IRPs
 * that arrive at dispatch, and hands the pointer back through release. The drive's mode decides
 * whether dispatch completes an IRP at once, fails it, finishes it later on a thread, or parks it
 * until release_held. One mutex guards the drive map, the counts, the parked IRPs and the thread
 * list.
 */
#include "sim/storport/pd_objects.h"

#include <cstring>

#include "sim/machine/machine.h"
#include "sim/machine/nvme_bus.h"
#include "sim/nvme/controller.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/storport/kernel.h"

namespace sim::storport {

namespace {

constexpr ULONG kPassThroughCode = 0x4D008;
constexpr ULONG kNvmePassThrough = 0xE0002018;
constexpr ULONG kPassThroughLength = 156;
constexpr NTSTATUS kIoDeviceError = static_cast<NTSTATUS>(0xC0000185u);

// Copies through memcpy because the fields it reads sit at arbitrary byte offsets, where a direct
// uint32_t load could be misaligned.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

PdObjects::PdObjects(Machine& machine) : machine_(machine) {
  driver_.Type = 4;
  driver_.Size = sizeof(DRIVER_OBJECT);
  driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = &PdObjects::dispatch;
}

// Parked IRPs are served and completed first, then the delayed threads are joined. The join
// happens outside the lock because those threads take mutex_ in serve; holding it here would
// deadlock. Both steps use drives_, so they must finish before the members go away.
PdObjects::~PdObjects() {
  release_held();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(delayed_);
  }
  for (auto& t : threads) t.join();
}

// Creates the entry if needed, so a mode can be chosen before the first get. Requests already
// dispatched keep the mode and delay they started with.
void PdObjects::set_mode(uint32_t id, Mode mode, std::chrono::nanoseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& d = drives_[id];
  if (d == nullptr) {
    d = std::make_unique<Drive>();
    d->id = id;
  }
  d->mode = mode;
  d->delay = delay;
}

uint64_t PdObjects::sent(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = drives_.find(id);
  return it == drives_.end() ? 0 : it->second->sent;
}

size_t PdObjects::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [id, d] : drives_) n += d->references;
  return n;
}

size_t PdObjects::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// The list is swapped out under the lock and worked through after it, since serve locks the same
// non-recursive mutex.
void PdObjects::release_held() {
  std::vector<std::pair<Drive*, PIRP>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.swap(held_);
  }
  for (auto& [drive, irp] : held) complete(irp, serve(*drive, irp));
}

PDEVICE_OBJECT PdObjects::get(ULONG id) {
  if (id >= 32) return nullptr;
  RaidDriver* raid = machine_.raid_driver();
  if (raid == nullptr) return nullptr;
  const auto info = raid->instance(id);
  if (!info || info->kind != RaidInstanceInfo::Kind::kNvme) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are heap-allocated and stay in the map after the last release, so a device's address
  // remains stable and repeated calls for one id return the same pointer.
  auto& d = drives_[id];
  if (d == nullptr) {
    d = std::make_unique<Drive>();
    d->id = id;
  }
  d->device.Type = 3;
  d->device.Size = sizeof(DEVICE_OBJECT);
  d->device.DriverObject = &driver_;
  d->device.DeviceExtension = this;
  ++d->references;
  return &d->device;
}

// An unknown pointer, or one release more than get handed out, falls through to the bug check.
void PdObjects::release(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, d] : drives_) {
    if (&d->device == device && d->references > 0) {
      --d->references;
      return;
    }
  }
  bug_check("kavri_release_pd_object of an object the library did not hand out");
}

void PdObjects::complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, 0);
}

// Validates the request, forwards its command to the controller and returns the status without
// completing the IRP. The length check covers the furthest read: the group id at offset 152 takes
// 4 bytes, ending at 156.
NTSTATUS PdObjects::serve(Drive& drive, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const auto* b = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (stack->Parameters.DeviceIoControl.IoControlCode != kPassThroughCode || b == nullptr ||
      stack->Parameters.DeviceIoControl.InputBufferLength < kPassThroughLength || std::memcmp(b + 4, "NvmeMini", 8) != 0 ||
      get32(b + 16) != kNvmePassThrough) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint8_t* sqe = b + 52;
  // Only Set Features (opcode 0x09) for feature 6, the volatile write cache, is accepted; the
  // feature id is the low byte of command dword 10, at byte 40.
  if (sqe[0] != 0x09 || (get32(sqe + 40) & 0xFF) != 6) return STATUS_INVALID_PARAMETER;
  RaidDriver* raid = machine_.raid_driver();
  const auto info = raid == nullptr ? std::nullopt : raid->instance(drive.id);
  if (!info || info->kind != RaidInstanceInfo::Kind::kNvme) return kIoDeviceError;
  // Another group's drive, or one never reset: nothing to switch.
  if (!info->dg_id || *info->dg_id != get32(b + 152)) return STATUS_SUCCESS;
  uint8_t command[64];
  std::memcpy(command, sqe, 64);
  uint8_t data[4] = {};
  NvmeCompletion out;
  // Bit 0 of the completion status is masked off, so 0x0001 still counts as success while 0x0002
  // fails.
  if (machine_.nvme().controller(info->controller).admin(std::span<const uint8_t, 64>(command, 64), data, &out) != 0 ||
      (out.status & 0xFFFE) != 0) {
    return kIoDeviceError;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts only commands the controller accepted; the early success for a non-matching group
  // leaves it unchanged.
  ++drive.sent;
  return STATUS_SUCCESS;
}

NTSTATUS PdObjects::dispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* self = static_cast<PdObjects*>(device->DeviceExtension);
  Drive* drive = nullptr;
  Mode mode = Mode::kServe;
  std::chrono::nanoseconds delay{};
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (auto& [id, d] : self->drives_) {
      if (&d->device == device) drive = d.get();
    }
    if (drive != nullptr) {
      mode = drive->mode;
      delay = drive->delay;
    }
  }
  if (drive == nullptr) bug_check("a request for a drive object the library did not hand out");
  switch (mode) {
    case Mode::kServe: {
      // The status is kept in a local because the IRP must not be touched once it has been
      // completed.
      const NTSTATUS status = self->serve(*drive, irp);
      self->complete(irp, status);
      return status;
    }
    case Mode::kRefuse:
      self->complete(irp, kIoDeviceError);
      return kIoDeviceError;
    case Mode::kDelay: {
      Clock& clock = self->machine_.clock();
      const auto due = clock.uptime() + delay;
      std::lock_guard<std::mutex> lock(self->mutex_);
      // The due time is on the machine's clock, so the thread polls it, sleeping 1 ms between
      // looks.
      self->delayed_.emplace_back([self, drive, irp, due, &clock] {
        while (clock.uptime() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        self->complete(irp, self->serve(*drive, irp));
      });
      return STATUS_PENDING;
    }
    case Mode::kNever: {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->held_.emplace_back(drive, irp);
      return STATUS_PENDING;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace sim::storport
